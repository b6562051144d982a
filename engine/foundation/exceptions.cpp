/*
 * Builds the engine's exceptions and the text markers that carry extra details inside their
 * messages. A constructor passes its text to beInit, which takes out the custom-info blocks and
 * decodes an OS error or exception data from them; beComposeMessage then builds the final message
 * from what is left. Each thread also holds one converted error, stored by krSetMessage and used
 * up by the next exception built through beInit on that thread. The remaining routines write
 * markers, raise OS errors and keep the exception-hook state, part of it per thread and part
 * shared under a lock or as atomics.
 */
#include "engine/foundation/exceptions.h"

#include <map>
#include <mutex>

#include "engine/foundation/errors.h"
#include "engine/foundation/exception_data.h"
#include "engine/foundation/interlocked.h"
#include "engine/foundation/text_utils.h"
#include "platform/format.h"
#include "platform/string_list.h"

namespace kr {

namespace {

// Protocol version from which peers read the current forms of the markers.
constexpr int32_t kCurrentMarkerVersion = 41200;

// The old opening marker begins with the current one, and the old closing marker ends with it. A
// search for the current form therefore also hits old blocks, which fixes the order of the two
// passes in ExtractCustomInfos.
constexpr std::u16string_view kInfoOpen = u"<[--!";
constexpr std::u16string_view kInfoClose = u"!--]>";
constexpr std::u16string_view kOldInfoOpen = u"<[--!\u00FE";
constexpr std::u16string_view kOldInfoClose = u"\u00FE!--]>";
constexpr std::u16string_view kOrgMarker = u"<[!Org!]>";
constexpr std::u16string_view kOldOrgMarker = u"<[!\u00FEOrg\u00FE!>";

constexpr std::u16string_view kOSErrorInfo = u"OSError";
constexpr std::u16string_view kActionInfo = u"Action";
constexpr std::u16string_view kExceptionDataInfo = u"$ExceptionData$";

// The thread's last converted exception.
thread_local uint32_t tLastConvertedCode = 0;
// An empty text means that nothing is pending, whatever the stored code says.
thread_local std::u16string tLastConvertedText;

// Holds a borrowed pointer: it is stored and returned here but not freed, so the object has to
// outlive its registration.
thread_local TkrExceptionHookInfo* tExceptionHookInfo = nullptr;

std::mutex gHookModeNameLock;
std::u16string gHookModeName;

// Digits come out lowest first and are appended in reverse. Sixteen places hold any 64-bit value,
// and the do-while makes zero print as "0". No leading zeros are added: 12289 gives "3001".
void AppendHex(std::u16string& aOut, uint64_t aValue) {
    char16_t digits[16];
    int n = 0;
    do {
        digits[n++] = u"0123456789ABCDEF"[aValue & 15];
        aValue >>= 4;
    } while (aValue != 0);
    while (n > 0) aOut += digits[--n];
}

void AppendDecimal(std::u16string& aOut, uint64_t aValue) {
    // Twenty digits are enough for the largest 64-bit value, 18446744073709551615.
    char16_t digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char16_t>(u'0' + aValue % 10);
        aValue /= 10;
    } while (aValue != 0);
    while (n > 0) aOut += digits[--n];
}

// A decimal number, or 0 when the text is not one.
uint32_t DecimalOrZero(std::u16string_view aText) {
    int64_t value = 0;
    bool negative = !aText.empty() && aText.front() == u'-';
    if (negative) aText.remove_prefix(1);
    // Ten digits are all a 32-bit value needs, and the limit keeps the sum below from overflowing
    // 64 bits. A lone "-" is empty by now and gives 0.
    if (aText.empty() || aText.size() > 10) return 0;
    for (char16_t c : aText) {
        if (c < u'0' || c > u'9') return 0;
        value = value * 10 + (c - u'0');
    }
    // "4294967295" passes, "4294967296" gives 0. A negative number wraps into the unsigned range:
    // "-1" returns 4294967295.
    if (value > 0xFFFFFFFFll) return 0;
    return static_cast<uint32_t>(negative ? -value : value);
}

// Takes every block between aOpen and aClose out of aText (an unclosed block runs to the end) and hands
// name and value of each to aSetValue. One pass over the text: a peer's message may hold any number of
// blocks.
template <class F>
void ExtractBlocks(std::u16string& aText, std::u16string_view aOpen, std::u16string_view aClose,
                   F&& aSetValue) {
    // Worked example: in "a<[--!X=1!--]>b" the block starts at 1, its content at 6 and its closing
    // marker at 9. The scan goes on at 14, the callback gets "X" and "1", and "ab" remains.
    std::size_t start = aText.find(aOpen);
    if (start == std::u16string::npos) return;
    std::u16string rest;  // the text without its blocks
    rest.reserve(aText.size());
    // Index of the first character not yet dealt with. Everything before it has been copied to
    // `rest` or belongs to a removed block.
    std::size_t copied = 0;
    for (; start != std::u16string::npos; start = aText.find(aOpen, copied)) {
        rest.append(aText, copied, start - copied);
        const std::size_t contentStart = start + aOpen.size();
        const std::size_t close = aText.find(aClose, contentStart);
        const std::size_t contentEnd = close == std::u16string::npos ? aText.size() : close;
        // A view into aText, which is why aText must stay unchanged until the loop is done and why
        // the callback has to copy what it keeps.
        const std::u16string_view content(aText.data() + contentStart, contentEnd - contentStart);
        const std::size_t equals = content.find(u'=');
        // Splits at the first "=", so a value may contain more of them: "X=QQ==" yields the value
        // "QQ==", as Base64 padding needs. A block without "=", without a name or without a value
        // is still removed from the text but not reported.
        if (equals != std::u16string_view::npos && equals > 0 && equals + 1 < content.size())
            aSetValue(content.substr(0, equals), content.substr(equals + 1));
        // After an unclosed block this is the end of the text, so the next search finds nothing
        // and the final append adds nothing.
        copied = close == std::u16string::npos ? aText.size() : close + aClose.size();
    }
    rest.append(aText, copied);
    aText = std::move(rest);
}

}  // namespace

// --- TkrCustomInfos ---------------------------------------------------------------------------------

int TkrCustomInfos::IndexOfName(std::u16string_view aName) const noexcept {
    // A linear search that ignores case and returns the first match.
    for (std::size_t i = 0; i < fItems.size(); ++i)
        if (os::CaseFoldEquals(fItems[i].first, aName)) return static_cast<int>(i);
    return -1;
}

// Returns an empty view for an unknown name; use IndexOfName to tell a missing entry from an empty
// value. The view points into the stored item and is valid until that item changes or goes away.
std::u16string_view TkrCustomInfos::Values(std::u16string_view aName) const noexcept {
    const int index = IndexOfName(aName);
    return index < 0 ? std::u16string_view() : std::u16string_view(fItems[index].second);
}

// Replaces the value in place when the name exists in any letter case. The entry then keeps its
// position and the spelling it was first stored with.
void TkrCustomInfos::SetValue(std::u16string_view aName, std::u16string_view aValue) {
    const int index = IndexOfName(aName);
    if (index >= 0)
        fItems[index].second.assign(aValue);
    else
        fItems.emplace_back(std::u16string(aName), std::u16string(aValue));
}

std::u16string TkrCustomInfos::Text() const {
    std::u16string text;
    for (const auto& [name, value] : fItems) {
        text.append(name).append(u"=").append(value).append(u"\r\n");
    }
    return text;
}

// --- EkrBaseException -------------------------------------------------------------------------------

EkrBaseException::EkrBaseException(uint32_t aErrorCode) : os::Exception(std::u16string()) {
    // Passing no text lets beInit pick up the thread's converted message for this code. It must
    // run before beComposeMessage, which reads the fields it sets.
    beInit(true, aErrorCode, nullptr);
    beComposeMessage();
}

EkrBaseException::EkrBaseException(uint32_t aErrorCode, std::u16string_view aAltMsg)
    : os::Exception(std::u16string()) {
    const std::u16string text(aAltMsg);
    beInit(true, aErrorCode, &text);
    beComposeMessage();
}

EkrBaseException::EkrBaseException(uint32_t aErrorCode, std::u16string_view aAltMsg, FormatArgs aArgs)
    : os::Exception(std::u16string()) {
    // Formatting comes before beInit, so blocks that arrive inside an argument are extracted as
    // well.
    const std::u16string text = krFormatText(aAltMsg, aArgs);
    beInit(true, aErrorCode, &text);
    beComposeMessage();
}

EkrBaseException::EkrBaseException(std::u16string_view aMsg) : os::Exception(std::u16string()) {
    const std::u16string text(aMsg);
    // Without a code the message ends in "[no error code]".
    beInit(false, 0, &text);
    beComposeMessage();
}

EkrBaseException::EkrBaseException(std::u16string_view aMsg, FormatArgs aArgs)
    : os::Exception(std::u16string()) {
    const std::u16string text = krFormatText(aMsg, aArgs);
    beInit(false, 0, &text);
    beComposeMessage();
}

// Runs neither beInit nor beComposeMessage, so the message stays empty and a pending converted
// text stays pending until further steps are taken.
EkrBaseException::EkrBaseException(DeferMessage) : os::Exception(std::u16string()) {}

EkrBaseException::EkrBaseException(const EkrBaseException&) = default;
EkrBaseException::EkrBaseException(EkrBaseException&&) noexcept = default;
EkrBaseException& EkrBaseException::operator=(const EkrBaseException&) = default;
EkrBaseException& EkrBaseException::operator=(EkrBaseException&&) noexcept = default;
EkrBaseException::~EkrBaseException() = default;

// Sets the code and text and splits the details off the text. The composed message is left to the
// caller. A null aText means that no text was supplied, which differs from an empty one: an empty
// text still marks the message as extended.
void EkrBaseException::beInit(bool aHasCode, uint32_t aErrorCode, const std::u16string* aText) {
    beHasCode = aHasCode;
    beErrorCode = aErrorCode;
    std::u16string stored;
    // The stored text is used when the exception has a code, brings no text of its own and the
    // code matches. After krSetMessage(10255, u"disk full"), EkrBaseException(10255) reports "disk
    // full".
    if (aText == nullptr && aHasCode && aErrorCode == tLastConvertedCode && !tLastConvertedText.empty()) {
        stored = std::move(tLastConvertedText);
        aText = &stored;
    }
    // Cleared even when the text was not used, so that it cannot attach itself to a later,
    // unrelated exception with the same code. It also empties the string after the move above.
    tLastConvertedText.clear();
    if (aText == nullptr) return;

    beExtendedMsg = true;
    beErrorString = *aText;
    // Works on the stored copy in place: from here on beErrorString is free of blocks and the
    // details live in beCustomInfos.
    ExtractCustomInfos(beErrorString, beCustomInfos);
    if (beCustomInfos.IsEmpty()) return;
    const int osError = beCustomInfos.IndexOfName(kOSErrorInfo);
    // The OS error stays in the list as well as in the field, unlike the exception data, which is
    // removed once it has been handled.
    if (osError >= 0) beOSError = DecimalOrZero(beCustomInfos.ValueFromIndex(osError));
    const int data = beCustomInfos.IndexOfName(kExceptionDataInfo);
    if (data >= 0) {
        // Data from a peer that cannot be read must not replace the error being reported: it is dropped.
        try {
            beExceptionData = krDecodeExceptionDataContainer(beCustomInfos.ValueFromIndex(data));
        } catch (const std::exception&) {
            beExceptionData = nullptr;
        }
        // Removed whether or not decoding worked. The index is still right because nothing has
        // changed the list since the lookup.
        beCustomInfos.Delete(data);
    }
}

void EkrBaseException::ExtractCustomInfos(std::u16string& aText, TkrCustomInfos& aInfos) {
    // SetValue, with the names indexed once the first block turns up, so that many blocks cost no more
    // than a sort of their names.
    std::map<std::u16string, std::size_t, os::CaseFoldLess> index;
    bool indexed = false;
    auto setValue = [&](std::u16string_view aName, std::u16string_view aValue) {
        auto& items = aInfos.fItems;
        // Entries that were in aInfos beforehand are indexed too, so a block can overwrite them.
        // emplace keeps the first of several equal names, the same one IndexOfName would find.
        if (!indexed) {
            for (std::size_t i = 0; i < items.size(); ++i) index.emplace(items[i].first, i);
            indexed = true;
        }
        // items.size() is the position the new entry will get if the name is unknown. Items are
        // appended and not removed during the passes, so the stored positions stay right.
        const auto [at, added] = index.try_emplace(std::u16string(aName), items.size());
        if (added)
            items.emplace_back(std::u16string(aName), std::u16string(aValue));
        else
            items[at->second].second.assign(aValue);
    };
    ExtractBlocks(aText, kOldInfoOpen, kOldInfoClose, setValue);
    ExtractBlocks(aText, kInfoOpen, kInfoClose, setValue);
}

std::u16string EkrBaseException::beMsgForErrorCode(uint32_t aErrorCode) const {
    return std::u16string(krGetErrorString(aErrorCode));
}

// Chooses between the exception's own text and the standard text of its code. Own text without a
// marker is used as it is, and an empty one is replaced by the standard text. With a marker, the
// standard text takes the marker's place: with "File missing" as the standard text, "Open failed:
// <[!Org!]> Retry" becomes "Open failed: File missing. Retry".
std::u16string EkrBaseException::GetProcessedErrorString() const {
    const std::u16string_view text = krTrim(beErrorString);
    // The marker looked for depends on the thread's protocol version, so the text must have been
    // written under a version that uses the same form.
    const std::u16string_view marker = krcOrgMessageMarker();
    const std::size_t at = text.find(marker);
    if (at == std::u16string_view::npos && !text.empty()) return std::u16string(text);
    std::u16string result(at == std::u16string_view::npos ? std::u16string_view() : text.substr(0, at));
    result += beMsgForErrorCode(beErrorCode);
    if (at == std::u16string_view::npos) return result;
    // Adds a full stop between the standard text and what follows, unless one is already there or
    // there is next to nothing in front.
    if (result.size() > 1 && result.back() != u'.') result += u'.';
    result += text.substr(at + marker.size());
    return result;
}

// Rebuilds the whole message from the current fields, so repeated calls do not pile up prefixes.
// For code 12289 and the text "Failed" the result is "KorvidDB: Failed [$3001/12289]". aInsert
// goes between the prefix and the text.
void EkrBaseException::beComposeMessage(std::u16string_view aInsert) {
    std::u16string message(u"KorvidDB: ");
    message += aInsert;
    message += krAddLineBreakForMultiLine(GetProcessedErrorString());
    if (beHasCode) {
        message += u" [$";
        AppendHex(message, beErrorCode);
        message += u'/';
        AppendDecimal(message, beErrorCode);
        message += u']';
    } else {
        message += u" [no error code]";
    }
    SetMessage(std::move(message));
}

Ref<IkrExceptionDataContainer> EkrBaseException::GetExceptionData() {
    // Created on first use and kept, so later calls add to the same container. ExceptionDataIfAny
    // is the way to look without creating one.
    if (!beExceptionData) beExceptionData = krCreateExceptionDataContainer(u"ExceptionData", nullptr, {});
    return beExceptionData;
}

void EkrBaseException::SetExceptionData(const Ref<IkrExceptionDataContainer>& aData) {
    // Shares the container instead of copying its values. After a null reference, the next
    // GetExceptionData starts an empty one.
    beExceptionData = aData;
}

// Stores the number twice: as a field, and in decimal among the details, the form beInit reads
// back from a message. The message composed earlier does not change.
void EkrBaseException::SetOSErrorInfo(uint32_t aOSError, std::u16string_view aAction) {
    beOSError = aOSError;
    std::u16string number;
    AppendDecimal(number, aOSError);
    beCustomInfos.SetValue(kOSErrorInfo, number);
    beCustomInfos.SetValue(kActionInfo, aAction);
}

// Returns the code it was given, so a caller can store the text and pass the code on in one
// expression. The exception has to be built on the same thread to find the text.
uint32_t EkrBaseException::krSetMessage(uint32_t aErrorCode, std::u16string_view aAltMsg) {
    SetLastConvertedException(aErrorCode, aAltMsg);
    return aErrorCode;
}

uint32_t EkrBaseException::krSetMessage(uint32_t aErrorCode, std::u16string_view aAltMsg, FormatArgs aArgs) {
    SetLastConvertedException(aErrorCode, krFormatText(aAltMsg, aArgs));
    return aErrorCode;
}

// There is one slot per thread, so a second call replaces a text that has not been used yet.
void EkrBaseException::SetLastConvertedException(uint32_t aErrorCode, std::u16string_view aCustomMessage) {
    tLastConvertedCode = aErrorCode;
    tLastConvertedText.assign(aCustomMessage);
}

// Reads without using up: the text stays pending for the next exception.
void EkrBaseException::GetLastConvertedException(uint32_t& aErrorCode, std::u16string& aCustomMessage) {
    aErrorCode = tLastConvertedCode;
    aCustomMessage = tLastConvertedText;
}

// --- Free routines ----------------------------------------------------------------------------------

void krRaiseError(uint32_t aErrorCode) { throw EkrBaseException(aErrorCode); }

// Uses the form the thread's minimum peer version can read; versions below 41200 get the old
// markers. The name must not contain "=" and the value must not contain the closing marker, since
// ExtractBlocks cuts at the first of each.
std::u16string kreCustomInfo(std::u16string_view aName, std::u16string_view aValue) {
    const bool old = krGetCurrentThreadKrMinVersion() < kCurrentMarkerVersion;
    std::u16string block(old ? kOldInfoOpen : kInfoOpen);
    block.append(aName).append(u"=").append(aValue).append(old ? kOldInfoClose : kInfoClose);
    return block;
}

// Has to make the same choice of version as kreCustomInfo, so that one message does not mix old
// and current forms.
std::u16string_view krcOrgMessageMarker() {
    return krGetCurrentThreadKrMinVersion() < kCurrentMarkerVersion ? kOldOrgMarker : kOrgMarker;
}

std::u16string krFormatText(std::u16string_view aFormat, std::initializer_list<os::FormatArg> aArgs) {
    return os::Format(aFormat, aArgs);
}

std::u16string krOSErrorText(int aOSError, std::u16string_view aContext) {
    // Zero means that the system reported no code, so a general sentence is used. For error 2 in
    // "open" the text reads "Operating system error in open: ", the system's own message, then
    // "($2/2)".
    if (aOSError != 0) {
        const std::u16string system = os::SysErrorMessage(aOSError);
        if (!aContext.empty())
            return os::Format(u"Operating system error in %s: %s ($%x/%d)",
                              {aContext, system, aOSError, aOSError});
        return os::Format(u"Operating system error: %s ($%x/%d)", {system, aOSError, aOSError});
    }
    if (!aContext.empty()) return os::Format(u"A call to an OS function failed in %s", {aContext});
    return u"A call to an OS function failed.";
}

void krRaiseLastOSError(bool aSilent, std::u16string_view aContext, uint32_t aErrorCode) {
    // Silent mode gives up the details: it throws a bare EAbort when errno is set and returns
    // normally when errno is 0, so code after a silent call can still run.
    if (!aSilent) throw krCreateOSError(aErrorCode, aContext);
    if (errno != 0) throw os::EAbort(u"Operation aborted");
}

void krRaiseLastOSError(std::u16string_view aContext, uint32_t aErrorCode) {
    throw krCreateOSError(aErrorCode, aContext);
}

void krRaiseLastOSError() { krRaiseLastOSError(u"[unknown]", 0); }

void krRaiseLastOSError(bool aSilent, uint32_t aErrorCode) {
    krRaiseLastOSError(aSilent, u"[unknown]", aErrorCode);
}

bool krCheckOSResult(bool aResult, std::u16string_view aContext) {
    // This call throws, so the function returns only for a true result, and a caller need not test
    // it again.
    if (!aResult) krRaiseLastOSError(aContext, 0);
    return aResult;
}

// --- Shared state -----------------------------------------------------------------------------------

std::atomic<bool> krHasExceptionHook{false};
std::atomic<bool> krFatalException{false};

std::u16string krExceptionHookModeName() {
    // The name is returned as a copy made under the lock; a reference could be read while another
    // thread assigns a new name.
    std::lock_guard guard(gHookModeNameLock);
    return gHookModeName;
}

void krSetExceptionHookModeName(std::u16string_view aName) {
    std::lock_guard guard(gHookModeNameLock);
    gHookModeName.assign(aName);
}

void krSetExceptionHookInfo(TkrExceptionHookInfo* aInfo) {
    // Without a hook the pointer is dropped and null is stored, so krCurrentHookInfo can return
    // null even after a call with a valid object. The flag must be set before a thread registers,
    // because it is not looked at again afterwards.
    tExceptionHookInfo = krHasExceptionHook.load(std::memory_order_acquire) ? aInfo : nullptr;
}

TkrExceptionHookInfo* krCurrentHookInfo() { return tExceptionHookInfo; }

}  // namespace kr
