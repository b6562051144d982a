/*
 * Supplies the ordinal comparison that decides both order and duplicates in these lists, and their
 * clearing with attached objects.
 */
#include "engine/foundation/fast_string_list.h"

#include "engine/foundation/objects.h"

namespace kr {

std::unique_ptr<TkrFastStringList> TkrFastStringList::CreateSorted(os::DuplicatesMode aDups) {
    auto list = std::make_unique<TkrFastStringList>();
    list->SetDuplicates(aDups);
    list->SetSorted(true);
    return list;
}

void TkrFastStringList::Clear(bool aFreeObjects) {
    // The objects go first, because clearing drops the pointers to them; each one must be a
    // TkrObject.
    if (aFreeObjects)
        for (int i = 0; i < Count(); ++i) krFree(static_cast<TkrObject*>(Objects(i)));
    Clear();
}

int TkrFastStringList::CompareStrings(std::u16string_view a, std::u16string_view b) const {
    // Letters fold upwards, so without case "_" (0x5F) sorts after "z", compared as 0x5A.
    const auto fold = [this](char16_t c) -> char16_t {
        return !CaseSensitive() && c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
    };
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t x = fold(a[i]), y = fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace kr
