/*
 * Converts text between UTF-8, UTF-16 and ASCII and compares UTF-16 text without regard to ASCII
 * case. The UTF conversions try a plain copy first and give the whole text to ICU once a non-ASCII
 * unit turns up; ICU puts U+FFFD in place of ill-formed input. Buffers are sized for the worst
 * case beforehand and cut to the real length afterwards, so ICU runs only once per text.
 */
#include "platform/text.h"

#include <unicode/ustring.h>

#include <limits>
#include <type_traits>

#include "platform/exceptions.h"

namespace kr::os {

namespace {
// ICU measures text in int32_t; longer text is refused rather than silently cut.
int32_t CheckedLength(size_t length) {
    if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw EConvertError(u"Text too long to convert");
    return static_cast<int32_t>(length);
}

// Pure ASCII text (names, keywords, numbers: most of what is converted) is copied unit for unit, in one
// pass; text with any other character goes to ICU whole.
template <typename Out, typename In>
bool CopiedIfAscii(In in, Out& out) {
    // On a false answer, out has this size but only its ASCII prefix is filled; the callers resize
    // it and write it again from the start.
    out.resize(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const auto unit =
            static_cast<uint32_t>(static_cast<std::make_unsigned_t<typename In::value_type>>(in[i]));
        if (unit >= 0x80) return false;
        out[i] = static_cast<typename Out::value_type>(unit);
    }
    return true;
}
}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
    if (utf8.empty()) return {};
    std::u16string out;
    const int32_t source_length = CheckedLength(utf8.size());
    if (CopiedIfAscii(utf8, out)) return out;
    out.resize(utf8.size());  // UTF-16 never needs more units than UTF-8 has bytes
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), source_length, &length, utf8.data(), source_length, 0xFFFD, nullptr,
                         &status);
    // Output that fills the buffer exactly leaves no room for a NUL. ICU reports that as a
    // warning, which U_FAILURE lets pass.
    if (U_FAILURE(status)) throw EConvertError(u"UTF-8 to UTF-16 conversion failed");
    out.resize(static_cast<size_t>(length));
    return out;
}

// Writes no terminator and answers the byte count. The caller must provide three bytes per UTF-16
// unit unless the text is known to be ASCII, which takes one each.
size_t Utf16ToUtf8Into(std::u16string_view utf16, char* aOut) {
    const int32_t source_length = CheckedLength(utf16.size());
    size_t i = 0;
    for (; i < utf16.size() && utf16[i] < 0x80; ++i) aOut[i] = static_cast<char>(utf16[i]);
    if (i == utf16.size()) return i;
    // A surrogate pair takes 4 bytes for its 2 units, within the 6 allowed. Non-ASCII text above
    // 715827882 units is refused, as its capacity would not fit int32_t.
    const int32_t capacity = CheckedLength(utf16.size() * 3);  // at most 3 bytes per UTF-16 unit
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // Starts again at the beginning of aOut, over the ASCII prefix copied above.
    u_strToUTF8WithSub(aOut, capacity, &length, utf16.data(), source_length, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) throw EConvertError(u"UTF-16 to UTF-8 conversion failed");
    return static_cast<size_t>(length);
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    if (utf16.empty()) return {};
    std::string out;
    if (CopiedIfAscii(utf16, out)) return out;
    out.resize(utf16.size() * 3);
    out.resize(Utf16ToUtf8Into(utf16, out.data()));
    return out;
}

std::u16string AsciiToUtf16(std::string_view ascii) {
    std::u16string out(ascii.size(), u'\0');
    // Going through unsigned char keeps a byte such as 0xE9 at U+00E9; a signed char would extend
    // to 0xFFE9.
    for (size_t i = 0; i < ascii.size(); ++i) out[i] = static_cast<unsigned char>(ascii[i]);
    return out;
}

std::string Utf16ToAscii(std::u16string_view utf16) {
    std::string out(utf16.size(), '\0');
    // Works unit by unit, so the length is kept and a surrogate pair becomes two question marks.
    for (size_t i = 0; i < utf16.size(); ++i) out[i] = utf16[i] < 0x80 ? static_cast<char>(utf16[i]) : '?';
    return out;
}

bool SameTextIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        // Only a to z are folded, 97 to 65 for the first letter; accented letters must match
        // exactly.
        if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
        if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace kr::os
