/*
 * Keeps an ordered list of UTF-16 strings, each paired with a caller's pointer, and reads lines as
 * name and value around a separator. Edits are bracketed by Changing and Changed, which call the
 * handlers only while no update is open. While the list is sorted, Find searches by halves and
 * AddObject inserts where Find points, so the items must stay in the order CompareStrings gives;
 * InsertObject, SetString and Move therefore refuse a sorted list, and a change of case
 * sensitivity sorts again. Loading decodes bytes and hands them to SetText, and saving encodes
 * what Text builds.
 */
#include "platform/string_list.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/exceptions.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace kr::os {

namespace {

constexpr std::u16string_view kLineBreak = u"\r\n";

[[noreturn]] void RaiseSortedError() { throw EStringListError(u"Operation not allowed on sorted list"); }

// Brings the result of a string compare, which may be any positive or negative number, to the -1,
// 0 and 1 that CaseFoldCompare answers.
int Sign(int value) noexcept { return (value > 0) - (value < 0); }

// Splits a line at its first separator; false (and both parts empty) when it has none.
bool SplitLine(std::u16string_view line, char16_t separator, std::u16string_view& name,
               std::u16string_view& value) noexcept {
    // Only the first separator counts: with '=', "a=b=c" gives the name "a" and the value "b=c".
    // Both parts are views into the line and last no longer than it does.
    const size_t at = line.find(separator);
    if (at == std::u16string_view::npos) {
        name = value = {};
        return false;
    }
    name = line.substr(0, at);
    value = line.substr(at + 1);
    return true;
}

// The text converters work on at most 2^31 - 1 units of input and three times as much output.
constexpr int64_t kMaxConvertedBytes = INT32_MAX;
// One UTF-16 unit takes at most three bytes in UTF-8, so 715,827,882 units give at most
// 2,147,483,646 bytes, just within the limit.
constexpr size_t kMaxConvertedUnits = INT32_MAX / 3;

}  // namespace

namespace detail {

std::u16string ListIndexMessage(int64_t index) {
    return u"List index out of bounds (" + AsciiToUtf16(std::to_string(index)) + u")";
}

}  // namespace detail

namespace {

// The length of the code units both texts begin with, ended before a lead surrogate whose trail differs
// so that it stays a whole code point. Compared four units at a time.
size_t CommonPrefix(std::u16string_view a, std::u16string_view b) noexcept {
    const size_t n = std::min(a.size(), b.size());
    size_t k = 0;
    // The copies through memcpy allow any alignment of the texts. A block that differs is left to
    // the unit loop below, which finds the exact place in it.
    for (; k + 4 <= n; k += 4) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a.data() + k, sizeof x);
        std::memcpy(&y, b.data() + k, sizeof y);
        if (x != y) break;
    }
    while (k < n && a[k] == b[k]) ++k;
    // U+10400 and U+10428 differ only in case and share the lead D801. Stopping between lead and
    // trail would compare bare trails, which do not fold; stepping back to the lead lets the whole
    // code points be folded and found equal.
    if (k > 0 && U16_IS_LEAD(a[k - 1])) --k;
    return k;
}

}  // namespace

// Orders by folded code points, and a text that runs out first is the smaller. The folding maps
// one code point to one, so "ß" does not equal "ss". Supplementary characters sort after U+FF21
// here, whereas the case-sensitive compare goes by code units and puts their surrogates before it;
// the two orders differ in more than case.
int CaseFoldCompare(std::u16string_view a, std::u16string_view b) noexcept {
    // Equal code units fold alike: the folding starts where the texts first differ.
    size_t i = CommonPrefix(a, b);
    size_t j = i;
    while (i < a.size() && j < b.size()) {
        const char16_t x = a[i];
        const char16_t y = b[j];
        if (x < 0x80 && y < 0x80) {  // ASCII on both sides: fold inline
            const char16_t fx = (x >= u'A' && x <= u'Z') ? static_cast<char16_t>(x + 32) : x;
            const char16_t fy = (y >= u'A' && y <= u'Z') ? static_cast<char16_t>(y + 32) : y;
            if (fx != fy) return fx < fy ? -1 : 1;
            ++i;
            ++j;
            continue;
        }
        UChar32 cx;
        UChar32 cy;
        // Moves the index by one or two units and yields a whole code point; an unpaired surrogate
        // comes back as itself, so malformed text still compares.
        U16_NEXT(a.data(), i, a.size(), cx);
        U16_NEXT(b.data(), j, b.size(), cy);
        cx = u_foldCase(cx, U_FOLD_CASE_DEFAULT);
        cy = u_foldCase(cy, U_FOLD_CASE_DEFAULT);
        if (cx != cy) return cx < cy ? -1 : 1;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

StringList::StringList(bool sorted, DuplicatesMode duplicates, bool case_sensitive)
    : sorted_(sorted), duplicates_(duplicates), case_sensitive_(case_sensitive) {}

StringList::~StringList() {
    on_change_ = nullptr;
    on_changing_ = nullptr;
}

size_t StringList::CheckIndex(int index) const {
    // The cast turns a negative index into a huge one (-1 becomes 4294967295), so a single
    // comparison refuses both ends of the range.
    if (static_cast<unsigned>(index) >= items_.size())
        throw EStringListError(detail::ListIndexMessage(index));
    return static_cast<size_t>(index);
}

int StringList::CompareStrings(std::u16string_view a, std::u16string_view b) const {
    return case_sensitive_ ? Sign(a.compare(b)) : CaseFoldCompare(a, b);
}

void StringList::Changed() {
    if (update_count_ == 0 && on_change_) on_change_(*this);
}

void StringList::Changing() {
    if (update_count_ == 0 && on_changing_) on_changing_(*this);
}

void StringList::BeginUpdate() {
    // Has to run before the count goes up, since Changing stays silent once an update is open.
    if (update_count_ == 0) Changing();
    ++update_count_;
}

void StringList::EndUpdate() {
    // An EndUpdate without its BeginUpdate is ignored, so the count cannot drop below 0. Of nested
    // updates only the outermost one reports the change.
    if (update_count_ == 0) return;
    if (--update_count_ == 0) Changed();
}

// Does not check the index: the callers ensure that it lies between 0 and the count, the count
// itself meaning an append.
void StringList::InsertItem(size_t index, std::u16string value, void* object) {
    Changing();
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), Item{std::move(value), object});
    Changed();
}

int StringList::AddObject(std::u16string value, void* object) {
    // An unsorted list appends at this index without searching. In a sorted one Find replaces it
    // with the place to insert: "b" goes to index 1 of {"a", "c"}. The duplicates mode therefore
    // matters only while sorted; when it ignores a duplicate, the index of the existing item is
    // answered and the new object is not stored.
    int index = Count();
    if (sorted_ && Find(value, index)) {
        if (duplicates_ == dupIgnore) return index;
        if (duplicates_ == dupError) throw EStringListError(u"String list does not allow duplicates");
    }
    InsertItem(static_cast<size_t>(index), std::move(value), object);
    return index;
}

void StringList::InsertObject(int index, std::u16string value, void* object) {
    if (sorted_) RaiseSortedError();
    // An index equal to the count is allowed here and appends, which is why CheckIndex is not
    // used.
    if (static_cast<unsigned>(index) > items_.size()) throw EStringListError(detail::ListIndexMessage(index));
    InsertItem(static_cast<size_t>(index), std::move(value), object);
}

void StringList::SetString(int index, std::u16string value) {
    if (sorted_) RaiseSortedError();
    // Checked before Changing, so that a bad index raises without announcing a change that never
    // comes.
    const size_t i = CheckIndex(index);
    Changing();
    items_[i].string = std::move(value);
    Changed();
}

// Allowed on a sorted list too, since the object plays no part in the order.
void StringList::SetObject(int index, void* object) {
    const size_t i = CheckIndex(index);
    Changing();
    items_[i].object = object;
    Changed();
}

void StringList::Delete(int index) {
    const size_t i = CheckIndex(index);
    Changing();
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    Changed();
}

void StringList::Clear() {
    // Clearing an empty list changes nothing and calls no handler.
    if (items_.empty()) return;
    Changing();
    items_.clear();
    Changed();
}

void StringList::Exchange(int index1, int index2) {
    const size_t a = CheckIndex(index1);
    const size_t b = CheckIndex(index2);
    Changing();
    std::swap(items_[a], items_[b]);
    Changed();
}

void StringList::Move(int current_index, int new_index) {
    if (current_index == new_index) return;
    const size_t from = CheckIndex(current_index);
    const size_t to = CheckIndex(new_index);
    if (sorted_) RaiseSortedError();
    Changing();
    const auto first = items_.begin();
    // Rotating only the range between the two places shifts the items in between by one. In {a, b,
    // c, d}, moving 0 to 2 gives {b, c, a, d}, and moving 3 to 1 gives {a, d, b, c}.
    if (from < to) {
        std::rotate(first + static_cast<std::ptrdiff_t>(from), first + static_cast<std::ptrdiff_t>(from) + 1,
                    first + static_cast<std::ptrdiff_t>(to) + 1);
    } else {
        std::rotate(first + static_cast<std::ptrdiff_t>(to), first + static_cast<std::ptrdiff_t>(from),
                    first + static_cast<std::ptrdiff_t>(from) + 1);
    }
    Changed();
}

void StringList::AddStrings(const StringList& other) {
    if (&other == this) {  // adding a list to itself: copy first, the loop would never end
        std::vector<Item> copy = items_;
        UpdateScope update(*this);
        for (Item& item : copy) AddObject(std::move(item.string), item.object);
        return;
    }
    // Each item goes through AddObject, so this list's own order and duplicates mode apply and
    // fewer items than the other list holds may arrive.
    UpdateScope update(*this);
    for (const Item& item : other.items_) AddObject(item.string, item.object);
}

void StringList::Assign(const Persistent* source) {
    const auto* list = dynamic_cast<const StringList*>(source);
    // A null source and a source of another type both end up here and are left to the base class.
    if (list == nullptr) {
        Persistent::Assign(source);
        return;
    }
    if (list == this) return;
    UpdateScope update(*this);
    // Copies the items as they are, past AddObject and its duplicates check. The object pointers
    // are shared with the source, and the handlers of this list stay its own.
    items_ = list->items_;
    sorted_ = list->sorted_;
    duplicates_ = list->duplicates_;
    case_sensitive_ = list->case_sensitive_;
    separator_ = list->separator_;
    if (sorted_) SortItems();
}

// Compares the strings exactly, whatever the case sensitivity of either list, and leaves the
// objects out.
bool StringList::Equals(const StringList& other) const noexcept {
    if (items_.size() != other.items_.size()) return false;
    for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].string != other.items_[i].string) return false;
    }
    return true;
}

bool StringList::Find(std::u16string_view value, int& index) const {
    if (!sorted_) {
        for (size_t i = 0; i < items_.size(); ++i) {
            if (CompareStrings(items_[i].string, value) == 0) {
                index = static_cast<int>(i);
                return true;
            }
        }
        // A failed search still sets the index, here to the place where an append would go.
        index = Count();
        return false;
    }
    int low = 0;
    // This is -1 for an empty list, so the loop does not run and the index becomes 0.
    int high = Count() - 1;
    while (low <= high) {
        const int middle = low + (high - low) / 2;
        const int order = CompareStrings(items_[static_cast<size_t>(middle)].string, value);
        if (order < 0) {
            low = middle + 1;
        } else if (order > 0) {
            high = middle - 1;
        } else {
            // Among equal items this is the one the halving meets first, not necessarily the first
            // in the list: in {a, a, a} it is index 1.
            index = middle;
            return true;
        }
    }
    // Everything before `low` is smaller than the value and everything from it on is larger, so
    // inserting here keeps the order.
    index = low;
    return false;
}

int StringList::IndexOf(std::u16string_view value) const {
    // The answer of Find decides, not the index, which is also set when nothing was found.
    int index = -1;
    return Find(value, index) ? index : -1;
}

int StringList::IndexOfObject(const void* object) const noexcept {
    for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].object == object) return static_cast<int>(i);
    }
    return -1;
}

// A line without the separator has an empty name; the whole line is not taken as one.
std::u16string_view StringList::Names(int index) const {
    std::u16string_view name, value;
    SplitLine(Strings(index), separator_, name, value);
    return name;
}

std::u16string_view StringList::ValueFromIndex(int index) const {
    std::u16string_view name, value;
    SplitLine(Strings(index), separator_, name, value);
    return value;
}

// Goes through all lines even when the list is sorted, and answers the first match. Names are
// compared under the list's case sensitivity.
int StringList::IndexOfName(std::u16string_view name) const {
    std::u16string_view line_name, line_value;
    for (size_t i = 0; i < items_.size(); ++i) {
        if (SplitLine(items_[i].string, separator_, line_name, line_value) &&
            CompareStrings(line_name, name) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// An empty answer can mean a missing name or a name with an empty value; IndexOfName tells the two
// apart.
std::u16string_view StringList::Values(std::u16string_view name) const {
    const int index = IndexOfName(name);
    return index < 0 ? std::u16string_view() : ValueFromIndex(index);
}

// SetString refuses a sorted list, so there the line is removed and added again to find its new
// place. Its index may change, and its object becomes null, whereas an unsorted list keeps both.
void StringList::ReplaceLine(int index, std::u16string line) {
    if (!sorted_) {
        SetString(index, std::move(line));
        return;
    }
    UpdateScope update(*this);
    Delete(index);
    AddObject(std::move(line), nullptr);
}

void StringList::SetValue(std::u16string_view name, std::u16string_view value) {
    const int index = IndexOfName(name);
    // An empty value removes the line, and for a name that is not there nothing happens.
    if (value.empty()) {
        if (index >= 0) Delete(index);
        return;
    }
    std::u16string line;
    line.reserve(name.size() + 1 + value.size());
    line.append(name).push_back(separator_);
    line.append(value);
    if (index < 0) {
        Add(std::move(line));
    } else {
        ReplaceLine(index, std::move(line));
    }
}

void StringList::SetValueFromIndex(int index, std::u16string_view value) {
    if (value.empty()) {
        Delete(index);
        return;
    }
    // Copies the name out first, because the line it comes from is about to be replaced.
    std::u16string line(Names(index));
    line.push_back(separator_);
    line.append(value);
    ReplaceLine(index, std::move(line));
}

// Equal items keep their relative order, such as "A" and "a" when case is ignored. No handler is
// called here; that is left to the callers.
void StringList::SortItems() {
    std::stable_sort(items_.begin(), items_.end(),
                     [this](const Item& a, const Item& b) { return CompareStrings(a.string, b.string) < 0; });
}

void StringList::Sort() {
    if (sorted_ || items_.size() < 2) return;
    Changing();
    SortItems();
    Changed();
}

void StringList::SetSorted(bool sorted) {
    if (sorted == sorted_) return;
    // Has to come before the flag is set, as Sort returns at once on a list marked sorted.
    // Switching the flag off moves nothing.
    if (sorted) Sort();
    sorted_ = sorted;
}

void StringList::SetCaseSensitive(bool case_sensitive) {
    if (case_sensitive == case_sensitive_) return;
    case_sensitive_ = case_sensitive;
    // The search by halves needs the order of the comparison now in force: "B" comes before "a"
    // with case and after it without. Items that have become equal all stay.
    if (sorted_ && items_.size() > 1) {
        Changing();
        SortItems();
        Changed();
    }
}

std::u16string StringList::Text() const {
    size_t length = 0;
    for (const Item& item : items_) length += item.string.size() + kLineBreak.size();
    std::u16string text;
    text.reserve(length);
    for (size_t i = 0; i < items_.size(); ++i) {
        text.append(items_[i].string);
        // {"a", "b"} gives "a\r\nb\r\n" with the trailing break and "a\r\nb" without.
        if (trailing_line_break_ || i + 1 < items_.size()) text.append(kLineBreak);
    }
    return text;
}

// The text must not be a view into this list's own strings, since the items are cleared before it
// is read.
void StringList::SetText(std::u16string_view text) {
    UpdateScope update(*this);
    Clear();
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c != u'\r' && c != u'\n') continue;
        Add(std::u16string(text.substr(start, i - start)));
        // Takes CR LF as one break, while a lone CR or LF also ends a line: "a\r\n\nb" becomes
        // "a", an empty line and "b".
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        start = i + 1;
    }
    // A break at the very end starts no further line, so "a\r\n" loads as one line and Text gives
    // the same back.
    if (start < text.size()) Add(std::u16string(text.substr(start)));
}

void StringList::LoadFromStream(Stream& stream, TextEncoding encoding) {
    // Reads from the current position, not from the start. A position at or beyond the end counts
    // as empty text, which clears the list. The items are touched only in SetText, so a failed
    // read leaves them as they were.
    const int64_t available = stream.Size() - stream.Position();
    if (available > kMaxConvertedBytes) throw EReadError(u"The text is too large to load into a string list");
    std::string bytes;
    if (available > 0) {
        bytes.resize(static_cast<size_t>(available));
        stream.ReadBuffer(bytes.data(), available);
    }
    std::string_view data = bytes;
    bool big_endian = false;
    // A byte order mark overrides the encoding asked for and is not kept as text.
    if (data.starts_with("\xEF\xBB\xBF")) {
        encoding = TextEncoding::Utf8;
        data.remove_prefix(3);
    } else if (data.starts_with("\xFF\xFE")) {
        encoding = TextEncoding::Utf16LE;
        data.remove_prefix(2);
    } else if (data.starts_with("\xFE\xFF")) {
        encoding = TextEncoding::Utf16LE;
        big_endian = true;
        data.remove_prefix(2);
    }
    if (encoding == TextEncoding::Utf8) {
        SetText(Utf8ToUtf16(data));
        return;
    }
    // An odd last byte is dropped: 5 bytes give 2 units.
    std::u16string text(data.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        // Going through uint8_t matters because char may be signed, and a byte such as 0xE9 would
        // otherwise spread its sign over the upper half of the unit.
        const auto first = static_cast<uint8_t>(data[2 * i]);
        const auto second = static_cast<uint8_t>(data[2 * i + 1]);
        text[i] = big_endian ? static_cast<char16_t>(first << 8 | second)
                             : static_cast<char16_t>(second << 8 | first);
    }
    SetText(text);
}

void StringList::SaveToStream(Stream& stream, TextEncoding encoding, bool with_bom) const {
    const std::u16string text = Text();
    if (encoding == TextEncoding::Utf8) {
        // Checked before the mark is written, so a text that is too large leaves the stream
        // untouched.
        if (text.size() > kMaxConvertedUnits) throw EWriteError(u"The text is too large to save as UTF-8");
        if (with_bom) stream.WriteBuffer("\xEF\xBB\xBF", 3);
        const std::string utf8 = Utf16ToUtf8(text);
        stream.WriteBuffer(utf8.data(), static_cast<int64_t>(utf8.size()));
        return;
    }
    if (with_bom) stream.WriteBuffer("\xFF\xFE", 2);
    // The units already lie in memory in the byte order of the file here; elsewhere each one is
    // split with its low byte first.
    if constexpr (std::endian::native == std::endian::little) {
        stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size() * 2));
    } else {
        std::string bytes(text.size() * 2, '\0');
        for (size_t i = 0; i < text.size(); ++i) {
            bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
            bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
        }
        stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
}

void StringList::SetCapacity(int capacity) {
    // This refuses negative values as well, since the count is never below 0. A capacity smaller
    // than the present one passes but frees nothing, because reserve does not shrink.
    if (capacity < Count()) {
        throw EStringListError(u"List capacity out of bounds (" + AsciiToUtf16(std::to_string(capacity)) +
                               u")");
    }
    items_.reserve(static_cast<size_t>(capacity));
}

}  // namespace kr::os
