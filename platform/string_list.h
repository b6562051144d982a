#pragma once
// A list of UTF-16 strings, each with an optional object pointer: optionally sorted (with a rule for
// duplicates), optionally case-sensitive, with "name=value" access, its lines as one text, and change
// notifications that can be suspended during a batch of changes.
//
// Comparisons: case-sensitive lists compare by UTF-16 code unit; case-insensitive lists (the default)
// compare the simple Unicode case foldings of the code points, so "STRASSE" and "strasse" are equal but
// "Straße" and "strasse" are not. Neither depends on a locale. Subclasses may replace CompareStrings.
//
// Errors raise EStringListError: "List index out of bounds (<index>)", "Operation not allowed on sorted
// list", "String list does not allow duplicates", "List capacity out of bounds (<capacity>)".
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/component.h"

namespace kr::os {

class Stream;

// Three-way comparison of the simple case foldings of two texts, code point by code point: a negative
// number, 0 or a positive number.
int CaseFoldCompare(std::u16string_view a, std::u16string_view b) noexcept;
inline bool CaseFoldEquals(std::u16string_view a, std::u16string_view b) noexcept {
    return CaseFoldCompare(a, b) == 0;
}
// Ordering for maps keyed by names without regard to case; accepts string views as keys.
struct CaseFoldLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const noexcept {
        return CaseFoldCompare(a, b) < 0;
    }
};

// What a sorted list does when a string equal to one already listed is added.
enum DuplicatesMode : uint8_t {
    dupIgnore = 0,  // nothing is added; Add answers the index of the string already listed
    dupAccept = 1,  // the string is added next to its equal
    dupError = 2,   // EStringListError "String list does not allow duplicates"
};

// Encodings of LoadFromStream and SaveToStream.
enum class TextEncoding : uint8_t { Utf8, Utf16LE };

class StringList : public Persistent {
    KR_OS_CLASS(StringList, Persistent)

  public:
    using NotifyEvent = std::function<void(StringList& sender)>;

    StringList() = default;
    explicit StringList(bool sorted, DuplicatesMode duplicates = dupIgnore, bool case_sensitive = false);
    // Fires no notifications.
    ~StringList() override;

    int Count() const noexcept { return static_cast<int>(items_.size()); }
    bool IsEmpty() const noexcept { return items_.empty(); }

    const std::u16string& Strings(int index) const { return items_[CheckIndex(index)].string; }
    const std::u16string& operator[](int index) const { return Strings(index); }
    // Replaces a string; not allowed on a sorted list.
    void SetString(int index, std::u16string value);
    void* Objects(int index) const { return items_[CheckIndex(index)].object; }
    template <class T>
    T* ObjectAs(int index) const {
        return static_cast<T*>(Objects(index));
    }
    void SetObject(int index, void* object);

    // Appends (unsorted) or inserts in order (sorted, subject to Duplicates); answers the string's index.
    int Add(std::u16string value) { return AddObject(std::move(value), nullptr); }
    int AddObject(std::u16string value, void* object);
    // Inserts at `index` (0 to Count); not allowed on a sorted list.
    void Insert(int index, std::u16string value) { InsertObject(index, std::move(value), nullptr); }
    void InsertObject(int index, std::u16string value, void* object);
    void Delete(int index);
    // Removes every string; the objects are not the list's and stay alive.
    void Clear();
    // Swaps two entries (also on a sorted list, whose order the caller then answers for).
    void Exchange(int index1, int index2);
    // Moves an entry to another index (both below Count); not allowed on a sorted list.
    void Move(int current_index, int new_index);
    // Adds every line of `other` with its object.
    void AddStrings(const StringList& other);
    // From another StringList: its lines, objects, Sorted, Duplicates, CaseSensitive and name-value
    // separator (re-sorted with this list's comparison when sorted). Other sources as Persistent::Assign.
    void Assign(const Persistent* source) override;
    // Same count and the same strings, code unit by code unit, in the same order.
    bool Equals(const StringList& other) const noexcept;

    // The index of a string equal to `value`, or -1.
    int IndexOf(std::u16string_view value) const;
    int IndexOfObject(const void* object) const noexcept;
    // Sorted lists: binary search; `index` is the string's index, or where it would be inserted.
    // Unsorted lists: linear search; `index` is the first equal string's index, or Count.
    bool Find(std::u16string_view value, int& index) const;

    // Lines of the form "name=value" (the separator can be changed). The views stay valid until the
    // list changes.
    char16_t NameValueSeparator() const noexcept { return separator_; }
    void SetNameValueSeparator(char16_t separator) noexcept { separator_ = separator; }
    // The part before the first separator; empty when the line has none.
    std::u16string_view Names(int index) const;
    // The part after the first separator; empty when the line has none.
    std::u16string_view ValueFromIndex(int index) const;
    // The first line with a separator whose name compares equal to `name`, or -1.
    int IndexOfName(std::u16string_view name) const;
    // The value of `name`; empty when there is no such line.
    std::u16string_view Values(std::u16string_view name) const;
    // Sets the value of `name`: a non-empty value replaces the line (or adds one), an empty value deletes
    // it. On a sorted list the new line takes its place in the order.
    void SetValue(std::u16string_view name, std::u16string_view value);
    void SetValueFromIndex(int index, std::u16string_view value);

    bool Sorted() const noexcept { return sorted_; }
    // Turning sorting on sorts the list; existing duplicates stay.
    void SetSorted(bool sorted);
    DuplicatesMode Duplicates() const noexcept { return duplicates_; }
    void SetDuplicates(DuplicatesMode duplicates) noexcept { duplicates_ = duplicates; }
    bool CaseSensitive() const noexcept { return case_sensitive_; }
    // A sorted list is sorted again under the new comparison.
    void SetCaseSensitive(bool case_sensitive);
    // Sorts an unsorted list once (stable: equal strings keep their order); a sorted list is left alone.
    void Sort();

    // All lines, each followed by CR LF (TrailingLineBreak, the default) or with CR LF between them.
    std::u16string Text() const;
    // Replaces the lines; a line ends at CR LF, LF or CR. A final line break adds no empty line.
    void SetText(std::u16string_view text);
    bool TrailingLineBreak() const noexcept { return trailing_line_break_; }
    void SetTrailingLineBreak(bool trailing) noexcept { trailing_line_break_ = trailing; }

    // Reads the lines from the stream's position to its end. A byte-order mark decides the encoding (UTF-8,
    // UTF-16 little- or big-endian); without one the text is taken as `encoding`. Ill-formed UTF-8 becomes
    // U+FFFD; an odd last byte of UTF-16 text is ignored.
    void LoadFromStream(Stream& stream, TextEncoding encoding = TextEncoding::Utf8);
    // Writes Text in `encoding`, with a byte-order mark first when asked.
    void SaveToStream(Stream& stream, TextEncoding encoding = TextEncoding::Utf8,
                      bool with_bom = false) const;

    // OnChanging fires before and OnChange after every change, except between BeginUpdate and the
    // matching EndUpdate: then OnChanging fires once at the outermost BeginUpdate and OnChange once at
    // the outermost EndUpdate.
    void BeginUpdate();
    void EndUpdate();
    int UpdateCount() const noexcept { return update_count_; }
    void SetOnChange(NotifyEvent handler) { on_change_ = std::move(handler); }
    void SetOnChanging(NotifyEvent handler) { on_changing_ = std::move(handler); }

    int Capacity() const noexcept { return static_cast<int>(items_.capacity()); }
    // Reserves room for `capacity` entries; below Count raises EStringListError.
    void SetCapacity(int capacity);

    // Holds BeginUpdate for its lifetime.
    class UpdateScope {
      public:
        explicit UpdateScope(StringList& list) : list_(list) { list_.BeginUpdate(); }
        ~UpdateScope() { list_.EndUpdate(); }
        UpdateScope(const UpdateScope&) = delete;
        UpdateScope& operator=(const UpdateScope&) = delete;

      private:
        StringList& list_;
    };

  protected:
    // Three-way comparison used for sorting and every search.
    virtual int CompareStrings(std::u16string_view a, std::u16string_view b) const;
    // Fire OnChange / OnChanging unless an update is under way.
    virtual void Changed();
    virtual void Changing();

  private:
    struct Item {
        std::u16string string;
        void* object;
    };

    size_t CheckIndex(int index) const;
    void InsertItem(size_t index, std::u16string value, void* object);
    void SortItems();
    // Stores `line` in place of entry `index`, keeping a sorted list in order.
    void ReplaceLine(int index, std::u16string line);

    std::vector<Item> items_;
    NotifyEvent on_change_;
    NotifyEvent on_changing_;
    int update_count_ = 0;
    bool sorted_ = false;
    DuplicatesMode duplicates_ = dupIgnore;
    bool case_sensitive_ = false;
    bool trailing_line_break_ = true;
    char16_t separator_ = u'=';
};

namespace detail {
// "List index out of bounds (<index>)".
std::u16string ListIndexMessage(int64_t index);
}  // namespace detail

}  // namespace kr::os
