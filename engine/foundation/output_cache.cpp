#include "engine/foundation/output_cache.h"

#include "platform/file_stream.h"
#include "platform/string_list.h"
#include "platform/variant.h"

namespace kr {

void TkrSimpleOutputCache::Write(const os::Variant& aText) {
    if (aText.Type() == os::varUString || aText.Type() == os::varOleStr)
        socText += aText.StringRef();  // no copy of the text on the common path
    else
        socText += os::VarToStr(aText);
}

void TkrSimpleOutputCache::WriteLn(const os::Variant& aText) {
    Write(aText);
    socText += u"\r\n";
}

void TkrSimpleOutputCache::Flush() {
    // The handler gets the text out of the buffer, so that it may write to this cache meanwhile.
    std::u16string text;
    text.swap(socText);
    if (socOnWrite) {
        try {
            socOnWrite(*this, text);
        } catch (...) {
            text += socText;
            socText.swap(text);
            throw;
        }
    }
    if (socText.empty()) {
        text.clear();
        socText.swap(text);  // keeps the buffer's room for the next output
    }
}

void TkrSimpleOutputCache::SaveToFile(const std::filesystem::path& aFileName) const {
    os::StringList lines;
    lines.SetText(socText);
    os::FileStream file(aFileName, os::faWrite, os::fcCreateAlways, os::fsDenyWrite);
    lines.SaveToStream(file, os::TextEncoding::Utf8, true);
}

}  // namespace kr
