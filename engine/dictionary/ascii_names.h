#pragma once
// Names of the data layer (class names, SQL type names, file extensions, field names) compare with only
// the ASCII letters A-Z folded; every other character compares as it is.
#include <cstddef>
#include <string>
#include <string_view>

namespace kr {

constexpr char16_t krAsciiUpper(char16_t c) noexcept {
    return c >= u'a' && c <= u'z' ? c - (u'a' - u'A') : c;
}
constexpr char16_t krAsciiLower(char16_t c) noexcept {
    return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c;
}

// -1, 0 or 1.
constexpr int krCompareAsciiNames(std::u16string_view a, std::u16string_view b) noexcept {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const char16_t ca = krAsciiUpper(a[i]), cb = krAsciiUpper(b[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

constexpr bool krSameAsciiNames(std::u16string_view a, std::u16string_view b) noexcept {
    return a.size() == b.size() && krCompareAsciiNames(a, b) == 0;
}

inline std::u16string krAsciiLowerCase(std::u16string_view aText) {
    std::u16string lower(aText);
    for (char16_t& c : lower) c = krAsciiLower(c);
    return lower;
}

}  // namespace kr
