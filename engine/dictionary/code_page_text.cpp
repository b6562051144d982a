#include "engine/dictionary/code_page_text.h"

#include <cerrno>

#include "engine/foundation/exceptions.h"
#include "platform/codepage.h"

namespace kr {

namespace {

uint32_t UsableCodePage(uint32_t aCodePage, std::u16string_view aContext) {
    const uint32_t resolved = os::ResolveCodePage(aCodePage);
    if (!os::IsValidCodePage(resolved)) {
        errno = EINVAL;
        krRaiseLastOSError(aContext, 0);
    }
    return resolved;
}

}  // namespace

void krCheckCodePage(uint32_t aCodePage, std::u16string_view aContext) {
    UsableCodePage(aCodePage, aContext);
}

uint32_t krCodePageMaxCharSize(uint32_t aCodePage, std::u16string_view aContext) {
    os::CodePageInfo info;
    if (!os::GetCodePageInfo(UsableCodePage(aCodePage, aContext), info)) {
        errno = EINVAL;
        krRaiseLastOSError(aContext, 0);
    }
    return info.max_char_size;
}

std::u16string krCodePageToWide(std::string_view aBytes, uint32_t aCodePage, std::u16string_view aContext) {
    const uint32_t codePage = UsableCodePage(aCodePage, aContext);
    return aBytes.empty() ? std::u16string() : os::CodePageToUtf16(aBytes, codePage);
}

std::string krWideToCodePage(std::u16string_view aText, uint32_t aCodePage, std::u16string_view aContext) {
    const uint32_t codePage = UsableCodePage(aCodePage, aContext);
    return aText.empty() ? std::string() : os::Utf16ToCodePage(aText, codePage);
}

size_t krCodePageToWideInto(std::string_view aBytes, uint32_t aCodePage, char16_t* aOut, size_t aCapacity,
                            std::u16string_view aContext) {
    if (aBytes.empty()) {
        UsableCodePage(aCodePage, aContext);
        return 0;
    }
    const uint32_t resolved = os::ResolveCodePage(aCodePage);
    // A designator that resolves to none is refused before any conversion.
    if (resolved <= os::CP_THREAD_ACP) UsableCodePage(aCodePage, aContext);
    // Every text of a record comes here: the conversion looks the code page up once, and only a failed
    // one asks whether the code page was usable at all (then the failure is the unusable code page's).
    try {
        return os::CodePageToUtf16(aBytes, resolved, aOut, aCapacity);
    } catch (const os::EConvertError&) {
        UsableCodePage(aCodePage, aContext);
        throw;
    }
}

size_t krWideToCodePageInto(std::u16string_view aText, uint32_t aCodePage, char* aOut, size_t aCapacity,
                            std::u16string_view aContext) {
    const uint32_t codePage = UsableCodePage(aCodePage, aContext);
    return aText.empty() ? 0 : os::Utf16ToCodePage(aText, codePage, aOut, aCapacity);
}

}  // namespace kr
