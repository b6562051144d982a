/*
 * Keeps an editable list of UTF-16 lines, each with an untyped object pointer, and converts it to
 * and from text, streams, files and stored properties. TkrWideStrings builds its operations on a
 * few primitives such as Insert, Delete and wsGetString, which TkrWideStringList supplies over an
 * array of items. Text is run through the transformer before it is stored or searched for, and the
 * comparer decides equality and order. Inserts, deletions and replacements are bracketed by
 * Changing and Changed, which stay silent while the update count is above zero.
 */
#include "engine/foundation/wide_string_list.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/foundation/locales.h"
#include "engine/foundation/text_utils.h"
#include "engine/foundation/typed_values.h"
#include "platform/codepage.h"
#include "platform/collation.h"
#include "platform/file_stream.h"
#include "platform/string_list.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace kr {

namespace {

[[noreturn]] void RaiseListError(std::u16string aMessage) { throw os::EStringListError(std::move(aMessage)); }

[[noreturn]] void RaiseIndexError(int32_t aIndex) {
    RaiseListError(u"List index out of bounds (" + os::AsciiToUtf16(std::to_string(aIndex)) + u")");
}

[[noreturn]] void RaiseSortedError() { RaiseListError(u"Operation not allowed on sorted list"); }

uint32_t CodePageOf(uint16_t aCodePage) {
    return aCodePage == krWideStringsDefaultCodePage ? krDefaultUserCodePage : aCodePage;
}

TkrWideString FromBytes(std::string_view aBytes, uint16_t aCodePage) {
    return krStringToWideString(aBytes, static_cast<uint16_t>(CodePageOf(aCodePage)));
}

// Besides CR and LF, this takes in NUL, vertical tab, form feed and the Unicode line and paragraph
// separators.
bool IsLineBreak(char16_t c) { return c == 0 || (c >= 0x0A && c <= 0x0D) || c == 0x2028 || c == 0x2029; }

// Holds BeginUpdate for its lifetime.
class UpdateScope {
  public:
    // Scopes may nest because BeginUpdate counts. The destructor lowers the count even when an
    // exception leaves the block.
    explicit UpdateScope(TkrWideStrings& aList) : fList(aList) { fList.BeginUpdate(); }
    ~UpdateScope() { fList.EndUpdate(); }

  private:
    TkrWideStrings& fList;
};

}  // namespace

// ---- Comparers and transformers ----

int8_t TkrWideStringByteComparer::Compare(std::u16string_view a, std::u16string_view b) {
    // Orders strings as memcmp would order their UTF-16LE bytes: in the first differing unit the
    // low byte decides before the high one. U+0100 (bytes 00 01) therefore sorts before U+0041
    // (bytes 41 00).
    size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        if (a[i] == b[i]) continue;
        uint8_t lowA = a[i] & 0xFF;
        uint8_t lowB = b[i] & 0xFF;
        if (lowA != lowB) return lowA < lowB ? -1 : 1;
        return (a[i] >> 8) < (b[i] >> 8) ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

int8_t TkrWideStringCompareStringWComparer::Compare(std::u16string_view a, std::u16string_view b) {
    // Empty strings are settled by length, so the system comparison is given text on both sides.
    if (a.empty() || b.empty()) return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    return static_cast<int8_t>(os::CompareString(bwscscLocale, bwscscFlags, a, b));
}

TkrWideString TkrWideStringFoldStringTransformer::Transform(std::u16string_view aInput) {
    if (aInput.empty()) return {};
    try {
        return os::FoldString(wsfstFlags, aInput);
    } catch (const os::EConvertError&) {
        errno = EINVAL;
        throw krCreateOSError(0, u"TkrWideStringFoldStringTransformer.Transform/FoldStringW/1");
    }
}

TkrLocaleMappingFlagsCheck::TkrLocaleMappingFlagsCheck(uint32_t aFlags) {
    // A sort key is a run of bytes and not UTF-16 text, so Transform could not return it as a
    // string.
    if ((aFlags & os::LCMAP_SORTKEY) != 0) {
        throw EkrWideStringLocaleMappingTransformerException(
            12289, u"LCMAP_SORTKEY is not supported by TkrWideStringLocaleMappingTransformer");
    }
}

// The flag check is a base class, so it throws before any member of this class is set.
TkrWideStringLocaleMappingTransformer::TkrWideStringLocaleMappingTransformer(os::LCID aLocale,
                                                                             uint32_t aFlags)
    : TkrLocaleMappingFlagsCheck(aFlags), wslmtLocale(aLocale), wslmtFlags(aFlags) {}

TkrWideString TkrWideStringLocaleMappingTransformer::Transform(std::u16string_view aInput) {
    return krBstrLCMapStringW(aInput, wslmtLocale, wslmtFlags);
}

TkrWideString TkrWideStringTruncateTransformer::Transform(std::u16string_view aInput) {
    size_t length = std::min(aInput.size(), static_cast<size_t>(wsttMaxLength));
    // The cut must not split a surrogate pair. With a limit of 2, "A" followed by U+1F600 would
    // end in a high surrogate, so the length drops to 1. An input within the limit also loses a
    // lone high surrogate at its end.
    if (length > 0 && os::IsHighSurrogate(aInput[length - 1])) --length;
    return TkrWideString(aInput.substr(0, length));
}

TkrWideString TkrWideStringTransformerHub::Transform(std::u16string_view aInput) {
    TkrWideString value(aInput);
    // Each transformer gets the result of the one before it, so their order matters. Without
    // transformers the input comes back unchanged.
    for (const Ref<IkrWideStringTransformer>& transformer : wsthTransformers)
        value = transformer->Transform(value);
    return value;
}

// ---- TkrWideStrings ----

TkrWideStrings::TkrWideStrings(Ref<IkrWideStringComparer> aComparer,
                               Ref<IkrWideStringTransformer> aTransformer)
    : wsComparer(aComparer ? std::move(aComparer) : krMakeRef<TkrWideStringByteComparer>()),
      wsTransformer(aTransformer ? std::move(aTransformer) : krMakeRef<TkrWideStringNullTransformer>()) {}

TkrWideStrings::~TkrWideStrings() = default;

// Appends through Insert, so a list that refuses Insert, as a sorted one does, needs its own Add.
int32_t TkrWideStrings::Add(std::u16string_view aValue) {
    int32_t index = GetCount();
    Insert(index, aValue);
    return index;
}

int32_t TkrWideStrings::Add(std::string_view aBytes, uint16_t aCodePage) {
    return Add(FromBytes(aBytes, aCodePage));
}

int32_t TkrWideStrings::AddObject(std::u16string_view aValue, void* aObject) {
    int32_t index = Add(aValue);
    // The index comes from Add because a sorted list chooses the place itself. With dupIgnore it
    // may be that of an existing line, whose object is then replaced.
    wsPutObject(index, aObject);
    return index;
}

int32_t TkrWideStrings::AddObject(std::string_view aBytes, uint16_t aCodePage, void* aObject) {
    return AddObject(FromBytes(aBytes, aCodePage), aObject);
}

void TkrWideStrings::Insert(int32_t aIndex, std::string_view aBytes, uint16_t aCodePage) {
    Insert(aIndex, FromBytes(aBytes, aCodePage));
}

void TkrWideStrings::InsertObject(int32_t aIndex, std::u16string_view aValue, void* aObject) {
    Insert(aIndex, aValue);
    wsPutObject(aIndex, aObject);
}

void TkrWideStrings::InsertObject(int32_t aIndex, std::string_view aBytes, uint16_t aCodePage,
                                  void* aObject) {
    InsertObject(aIndex, FromBytes(aBytes, aCodePage), aObject);
}

void TkrWideStrings::AddStrings(const os::StringList& aStrings) {
    UpdateScope update(*this);
    for (int i = 0; i < aStrings.Count(); ++i) AddObject(aStrings[i], aStrings.Objects(i));
}

void TkrWideStrings::AddStrings(const TkrWideStrings& aStrings) {
    UpdateScope update(*this);
    // A list added to itself adds its lines once.
    int32_t count = aStrings.GetCount();
    for (int32_t i = 0; i < count; ++i) AddObject(aStrings.wsGetString(i), aStrings.wsGetObject(i));
}

void TkrWideStrings::Exchange(int32_t aIndex1, int32_t aIndex2) {
    UpdateScope update(*this);
    // The first line is saved because the next steps overwrite it.
    TkrWideString string1 = wsGetString(aIndex1);
    void* object1 = wsGetObject(aIndex1);
    wsPutString(aIndex1, wsGetString(aIndex2));
    wsPutObject(aIndex1, wsGetObject(aIndex2));
    wsPutString(aIndex2, string1);
    wsPutObject(aIndex2, object1);
}

// aNewIndex is the position after the removal: in A B C D, Move(0, 2) first leaves B C D and then
// gives B C A D.
void TkrWideStrings::Move(int32_t aCurIndex, int32_t aNewIndex) {
    if (aCurIndex == aNewIndex) return;
    UpdateScope update(*this);
    TkrWideString string = wsGetString(aCurIndex);
    void* object = wsGetObject(aCurIndex);
    Delete(aCurIndex);
    InsertObject(aNewIndex, string, object);
}

TkrWideString TkrWideStrings::GetSeparatedText(std::u16string_view aSeparators) const {
    TkrWideString text;
    for (int32_t i = 0; i < GetCount(); ++i) {
        if (i > 0) text.append(aSeparators);
        text.append(wsGetString(i));
    }
    return text;
}

void TkrWideStrings::SetText(std::u16string_view aValue) {
    // One scope covers the Clear and all the Adds, so the list reports a single change.
    UpdateScope update(*this);
    Clear();
    size_t start = 0;
    for (size_t i = 0; i < aValue.size(); ++i) {
        if (!IsLineBreak(aValue[i])) continue;
        Add(aValue.substr(start, i - start));
        // CR LF is one break, while LF CR counts as two and leaves an empty line between them.
        if (aValue[i] == u'\r' && i + 1 < aValue.size() && aValue[i + 1] == u'\n') ++i;
        start = i + 1;
    }
    // A break at the very end does not open another line: "a\n" gives just "a", while "a\n\n"
    // gives "a" and an empty line.
    if (start < aValue.size()) Add(aValue.substr(start));
}

int32_t TkrWideStrings::IndexOf(std::u16string_view aValue) const {
    // Stored lines have already been transformed, so only the key still needs it.
    TkrWideString key = wsTransform(aValue);
    for (int32_t i = 0; i < GetCount(); ++i) {
        if (wsCompareStrings(wsGetString(i), key) == 0) return i;
    }
    return -1;
}

int32_t TkrWideStrings::IndexOfObject(const void* aObject) const {
    for (int32_t i = 0; i < GetCount(); ++i) {
        if (wsGetObject(i) == aObject) return i;
    }
    return -1;
}

bool TkrWideStrings::Equals(const TkrWideStrings& aStrings) const {
    if (GetCount() != aStrings.GetCount()) return false;
    for (int32_t i = 0; i < GetCount(); ++i) {
        // Objects are not compared, and it is this list's comparer that decides, not the other
        // one's.
        if (wsCompareStrings(wsGetString(i), aStrings.wsGetString(i)) != 0) return false;
    }
    return true;
}

TkrWideString TkrWideStrings::wsGetName(int32_t aIndex) const {
    TkrWideString line = wsGetString(aIndex);
    // The first equals sign ends the name, so "a=b=c" has the name "a". A line without one gives
    // an empty name.
    size_t at = line.find(u'=');
    return at == TkrWideString::npos ? TkrWideString() : line.substr(0, at);
}

int32_t TkrWideStrings::IndexOfName(std::u16string_view aName) const {
    TkrWideString key = wsTransform(aName);
    for (int32_t i = 0; i < GetCount(); ++i) {
        TkrWideString line = wsGetString(i);
        size_t at = line.find(u'=');
        if (at != TkrWideString::npos && wsCompareStrings(std::u16string_view(line).substr(0, at), key) == 0)
            return i;
    }
    return -1;
}

TkrWideString TkrWideStrings::wsGetValue(std::u16string_view aName) const {
    int32_t index = IndexOfName(aName);
    if (index < 0) return {};
    TkrWideString line = wsGetString(index);
    return line.size() > aName.size() + 1 ? line.substr(aName.size() + 1) : TkrWideString();
}

void TkrWideStrings::wsSetValue(std::u16string_view aName, std::u16string_view aValue) {
    int32_t index = IndexOfName(aName);
    // An empty value means removal, so no "name=" line is created here. If the name is missing as
    // well, nothing happens.
    if (aValue.empty()) {
        if (index >= 0) Delete(index);
        return;
    }
    TkrWideString line(aName);
    line.push_back(u'=');
    line.append(aValue);
    if (index < 0) {
        Add(line);
    } else {
        wsPutString(index, line);
    }
}

void TkrWideStrings::LoadFromStream(os::Stream& aStream, bool aForceUnicode, uint16_t aCodePage) {
    UpdateScope update(*this);
    // Only the part from the current position to the end is loaded, so a list can follow other
    // data in the stream.
    int64_t size = aStream.Size() - aStream.Position();
    if (size < 0) size = 0;
    uint8_t mark[2] = {0, 0};
    int64_t got = size >= 2 ? aStream.Read(mark, 2) : 0;
    bool littleEndian = got == 2 && mark[0] == 0xFF && mark[1] == 0xFE;
    bool bigEndian = got == 2 && mark[0] == 0xFE && mark[1] == 0xFF;
    if (littleEndian || bigEndian || aForceUnicode) {
        // Without a mark these two bytes are already text, so the stream steps back over them.
        if (!littleEndian && !bigEndian && got > 0) aStream.Seek(-got, os::SeekOrigin::Current);
        // The mark is not part of the text. With a mark and 5 more bytes, size is 7 and rest is 5,
        // so two units are read and the odd byte is left in the stream.
        int64_t rest = littleEndian || bigEndian ? size - 2 : size;
        TkrWideString text(static_cast<size_t>(rest / 2), u'\0');
        aStream.ReadBuffer(text.data(), static_cast<int64_t>(text.size()) * 2);
        // Only a big-endian mark leads to a swap; forced Unicode without a mark is used as read.
        if (bigEndian) krSwapWordBytes(text.data(), static_cast<int32_t>(text.size()));
        SetText(text);
        return;
    }
    if (got > 0) aStream.Seek(-got, os::SeekOrigin::Current);
    std::string bytes(static_cast<size_t>(size), '\0');
    aStream.ReadBuffer(bytes.data(), size);
    SetText(FromBytes(bytes, aCodePage));
}

void TkrWideStrings::SaveToStream(os::Stream& aStream, bool aUnicode, bool aWithBOM,
                                  uint16_t aCodePage) const {
    TkrWideString text = GetText();
    if (aUnicode) {
        // The mark written here is the one LoadFromStream recognises as little-endian. In the code
        // page branch below aWithBOM has no effect.
        if (aWithBOM) {
            const uint8_t mark[2] = {0xFF, 0xFE};
            aStream.WriteBuffer(mark, 2);
        }
        aStream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()) * 2);
        return;
    }
    std::string bytes = krWideStringToString(text, static_cast<uint16_t>(CodePageOf(aCodePage)));
    aStream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TkrWideStrings::LoadFromFile(const std::filesystem::path& aFileName, bool aForceUnicode,
                                  uint16_t aCodePage) {
    os::FileStream stream(aFileName, os::faRead, os::fcOpenExisting, os::fsDenyNone);
    LoadFromStream(stream, aForceUnicode, aCodePage);
}

void TkrWideStrings::SaveToFile(const std::filesystem::path& aFileName, bool aUnicode, bool aWithBOM,
                                uint16_t aCodePage) const {
    os::FileStream stream(aFileName, os::faWrite, os::fcCreateAlways, os::fsDenyWrite);
    SaveToStream(stream, aUnicode, aWithBOM, aCodePage);
}

bool TkrWideStrings::StoresWideStringsProperty(const TkrObject* aAncestor) const {
    // Without an ancestor, a list is stored when it has lines. With one, it is stored only when
    // the lines differ, and an ancestor of another class counts as different.
    if (aAncestor == nullptr) return GetCount() > 0;
    const auto* ancestor = dynamic_cast<const TkrWideStrings*>(aAncestor);
    return ancestor == nullptr || !Equals(*ancestor);
}

void TkrWideStrings::WriteWideStringsProperty(TkrWriter& aWriter) const {
    // The list is stored as one string that ReadWideStringsProperty splits again, so the objects
    // are not kept.
    aWriter.WriteWideString(GetText());
}

void TkrWideStrings::ReadWideStringsProperty(TkrReader& aReader) { SetText(aReader.ReadString()); }

void TkrWideStrings::BeginUpdate() {
    // The state changes while the count is still 0, so that the list's Changing fires once.
    if (wsUpdateCount == 0) SetUpdateState(true);
    ++wsUpdateCount;
}

void TkrWideStrings::EndUpdate() {
    // The count must reach 0 before the state changes, since Changed does nothing while it is
    // higher.
    if (--wsUpdateCount == 0) SetUpdateState(false);
}

// ---- TkrWideStringList ----

TkrWideStringList::~TkrWideStringList() {
    // The handlers go first so that Clear does not call them with a list that is being destroyed.
    wslOnChange = nullptr;
    wslOnChanging = nullptr;
    Clear();
}

size_t TkrWideStringList::CheckIndex(int32_t aIndex) const {
    // The cast turns a negative index into a huge number, so one comparison covers both ends.
    if (static_cast<uint32_t>(aIndex) >= static_cast<uint32_t>(wslCount)) RaiseIndexError(aIndex);
    return static_cast<size_t>(aIndex);
}

void TkrWideStringList::Changed() {
    if (wsUpdateCount == 0 && wslOnChange) wslOnChange(*this);
}

void TkrWideStringList::Changing() {
    if (wsUpdateCount == 0 && wslOnChanging) wslOnChanging(*this);
}

void TkrWideStringList::SetUpdateState(bool aUpdating) {
    if (aUpdating) {
        Changing();
    } else {
        Changed();
    }
}

void TkrWideStringList::SetCapacity(int32_t aValue) {
    if (aValue < 0) aValue = 0;
    // The size of wslList is the capacity and wslCount the number of slots in use. A capacity
    // below the count drops the last lines.
    if (aValue < wslCount) wslCount = aValue;
    wslList.resize(static_cast<size_t>(aValue));
}

// Expects a value that is already transformed and an index from 0 to wslCount; Insert and Add see
// to both.
void TkrWideStringList::InsertItem(int32_t aIndex, TkrWideString aValue) {
    Changing();
    if (wslCount == GetCapacity()) {
        int32_t capacity = GetCapacity();
        // Growth is by 4 up to a capacity of 8, by 16 up to 64 and by a quarter beyond that: 0, 4,
        // 8, 12, 28, 44, 60, 76, 95.
        int32_t delta = capacity > 64 ? capacity / 4 : (capacity > 8 ? 16 : 4);
        wslList.resize(static_cast<size_t>(capacity + delta));
    }
    // The tail moves up from its last item, so no item is overwritten before it has been moved.
    std::move_backward(wslList.begin() + aIndex, wslList.begin() + wslCount, wslList.begin() + wslCount + 1);
    wslList[static_cast<size_t>(aIndex)] = TkrWideStringItem{std::move(aValue), nullptr};
    ++wslCount;
    Changed();
}

void TkrWideStringList::Insert(int32_t aIndex, std::u16string_view aValue) {
    // A position picked by the caller could break the order that Find depends on.
    if (wslSorted) RaiseSortedError();
    // An index equal to the count is valid and appends.
    if (static_cast<uint32_t>(aIndex) > static_cast<uint32_t>(wslCount)) RaiseIndexError(aIndex);
    InsertItem(aIndex, wsTransform(aValue));
}

int32_t TkrWideStringList::Add(std::u16string_view aValue) {
    // Duplicates are only looked for in a sorted list; an unsorted one takes every value.
    if (!wslSorted) return TkrWideStrings::Add(aValue);
    int32_t index = 0;
    if (Find(aValue, index)) {
        if (wslDuplicates == dupIgnore) return index;
        if (wslDuplicates == dupError) RaiseListError(u"String list does not allow duplicates");
    }
    // After a miss, index is the place that keeps the order. After a hit with duplicates allowed,
    // the new line goes directly before the equal one found.
    InsertItem(index, wsTransform(aValue));
    return index;
}

// A binary search, valid only while the lines are in the comparer's order. Among equal lines it
// may return any of them, not necessarily the first.
bool TkrWideStringList::Find(std::u16string_view aValue, int32_t& aIndex) const {
    TkrWideString key = wsTransform(aValue);
    int32_t lo = 0;
    int32_t hi = wslCount - 1;
    while (lo <= hi) {
        int32_t middle = lo + (hi - lo) / 2;
        int8_t order = wsCompareStrings(wslList[static_cast<size_t>(middle)].wsiString, key);
        if (order < 0) {
            lo = middle + 1;
        } else if (order > 0) {
            hi = middle - 1;
        } else {
            aIndex = middle;
            return true;
        }
    }
    // Lines before lo sort below the key and lines from lo on sort above it, so inserting here
    // keeps the order.
    aIndex = lo;
    return false;
}

int32_t TkrWideStringList::IndexOf(std::u16string_view aValue) const {
    if (!wslSorted) return TkrWideStrings::IndexOf(aValue);
    int32_t index = 0;
    return Find(aValue, index) ? index : -1;
}

void TkrWideStringList::Delete(int32_t aIndex) {
    size_t index = CheckIndex(aIndex);
    Changing();
    std::move(wslList.begin() + static_cast<std::ptrdiff_t>(index) + 1, wslList.begin() + wslCount,
              wslList.begin() + static_cast<std::ptrdiff_t>(index));
    --wslCount;
    // Deleting the last line moves nothing, so this reset is what releases its text. In other
    // cases it clears the leftover of the move.
    wslList[static_cast<size_t>(wslCount)] = TkrWideStringItem{};
    Changed();
}

void TkrWideStringList::Exchange(int32_t aIndex1, int32_t aIndex2) {
    // Both indexes are checked before Changing, so a bad one throws without a notification.
    size_t a = CheckIndex(aIndex1);
    size_t b = CheckIndex(aIndex2);
    Changing();
    std::swap(wslList[a], wslList[b]);
    Changed();
}

TkrWideString TkrWideStringList::wsGetString(int32_t aIndex) const {
    return wslList[CheckIndex(aIndex)].wsiString;
}

void TkrWideStringList::wsPutString(int32_t aIndex, std::u16string_view aValue) {
    if (wslSorted) RaiseSortedError();
    size_t index = CheckIndex(aIndex);
    Changing();
    wslList[index].wsiString = wsTransform(aValue);
    Changed();
}

void* TkrWideStringList::wsGetObject(int32_t aIndex) const { return wslList[CheckIndex(aIndex)].wsiObject; }

void TkrWideStringList::wsPutObject(int32_t aIndex, void* aObject) {
    size_t index = CheckIndex(aIndex);
    Changing();
    wslList[index].wsiObject = aObject;
    Changed();
}

void TkrWideStringList::Clear() {
    // An empty list sends no notification and keeps its spare capacity.
    if (wslCount == 0) return;
    Changing();
    wslList.clear();
    wslList.shrink_to_fit();
    wslCount = 0;
    Changed();
}

// Splits the range around a pivot, recurses into the left part and continues with the right part
// in the loop. The sort is not stable, so equal lines may swap places along with their objects.
void TkrWideStringList::QuickSort(int32_t aLeft, int32_t aRight) {
    while (aLeft < aRight) {
        int32_t i = aLeft;
        int32_t j = aRight;
        // The pivot is held as an index, which avoids copying its string but means it has to
        // follow the item through swaps.
        int32_t pivot = aLeft + (aRight - aLeft) / 2;
        while (i <= j) {
            while (wsCompareStrings(wslList[static_cast<size_t>(i)].wsiString,
                                    wslList[static_cast<size_t>(pivot)].wsiString) < 0) {
                ++i;
            }
            while (wsCompareStrings(wslList[static_cast<size_t>(j)].wsiString,
                                    wslList[static_cast<size_t>(pivot)].wsiString) > 0) {
                --j;
            }
            if (i <= j) {
                if (i != j) std::swap(wslList[static_cast<size_t>(i)], wslList[static_cast<size_t>(j)]);
                // The pivot moves with the swap.
                if (pivot == i) {
                    pivot = j;
                } else if (pivot == j) {
                    pivot = i;
                }
                ++i;
                --j;
            }
        }
        if (aLeft < j) QuickSort(aLeft, j);
        aLeft = i;
    }
}

void TkrWideStringList::Sort() {
    if (wslSorted || wslCount < 2) return;
    Changing();
    QuickSort(0, wslCount - 1);
    Changed();
}

void TkrWideStringList::SetSorted(bool aValue) {
    if (aValue == wslSorted) return;
    // Sorting comes before the flag is set, because Sort returns at once on a list already marked
    // as sorted. Clearing the flag leaves the lines where they are.
    if (aValue) Sort();
    wslSorted = aValue;
}

}  // namespace kr
