#pragma once
// TkrSimpleOutputCache: the text buffer that scripts write their output to. The host reads it, hands
// it on with Flush (the OnFlush handler receives the text) or saves it to a file. One thread uses a
// cache at a time.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/foundation/component.h"

namespace kr::os {
class Variant;
}

namespace kr {

class TkrSimpleOutputCache;

// Receives the buffered text on Flush.
using TkrSimpleOutputCacheEvent =
    std::function<void(TkrSimpleOutputCache& aSender, std::u16string_view aText)>;

class TkrSimpleOutputCache : public TkrComponent {
    KR_OS_CLASS(TkrSimpleOutputCache, TkrComponent)

  public:
    using TkrComponent::TkrComponent;

    // Appends the value's text (that of the process's default format settings; Empty and Null write
    // nothing).
    void Write(const os::Variant& aText);
    // The same followed by CR LF.
    void WriteLn(const os::Variant& aText);
    // Text without a Variant around it.
    template <class Text>
    requires std::is_convertible_v<const Text&, std::u16string_view>
    void Write(const Text& aText) { socText.append(std::u16string_view(aText)); }
    template <class Text>
    requires std::is_convertible_v<const Text&, std::u16string_view>
    void WriteLn(const Text& aText) {
        socText.append(std::u16string_view(aText));
        socText.append(u"\r\n");
    }
    void Clear() noexcept { socText.clear(); }
    // Hands the buffered text to OnFlush (when set) and empties the buffer. When the handler raises,
    // the text stays buffered (ahead of anything the handler wrote) and the error passes on.
    void Flush();
    // Writes the buffered text as lines, each ended by CR LF, in UTF-8 with a byte-order mark; the file is
    // created or replaced. The buffer is kept. Failures raise the platform's file errors.
    void SaveToFile(const std::filesystem::path& aFileName) const;

    const std::u16string& Text() const noexcept { return socText; }
    const TkrSimpleOutputCacheEvent& OnFlush() const noexcept { return socOnWrite; }
    void SetOnFlush(TkrSimpleOutputCacheEvent aHandler) { socOnWrite = std::move(aHandler); }

  private:
    TkrSimpleOutputCacheEvent socOnWrite;
    std::u16string socText;
};

}  // namespace kr
