#pragma once
// Locale-aware string comparison and sort keys, by LCID and the platform's comparison flags, and the
// collation version that stands for the platform's sort version.
//
// The order is ICU's collation of the locale. What the engine relies on holds: comparisons are total and
// stable for one collation version, and the sort keys of two strings order exactly as the strings
// compare. Text keys built under another collation version must be rebuilt (the engine stores
// CollationVersion with them).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locale_id.h"

namespace kr::os {

// Comparison flags (the values the engine stores in its dictionaries).
inline constexpr uint32_t NORM_IGNORECASE = 0x00000001;
inline constexpr uint32_t NORM_IGNORENONSPACE = 0x00000002;         // ignore accents and other diacritics
inline constexpr uint32_t NORM_IGNORESYMBOLS = 0x00000004;          // ignore blanks, punctuation and symbols
inline constexpr uint32_t SORT_DIGITSASNUMBERS = 0x00000008;        // "a2" before "a10"
inline constexpr uint32_t LINGUISTIC_IGNORECASE = 0x00000010;       // taken as NORM_IGNORECASE
inline constexpr uint32_t LINGUISTIC_IGNOREDIACRITIC = 0x00000020;  // taken as NORM_IGNORENONSPACE
inline constexpr uint32_t SORT_STRINGSORT = 0x00001000;      // punctuation is significant like any character
inline constexpr uint32_t NORM_IGNOREKANATYPE = 0x00010000;  // hiragana equals katakana
inline constexpr uint32_t NORM_IGNOREWIDTH = 0x00020000;     // half-width equals full-width
inline constexpr uint32_t NORM_LINGUISTIC_CASING = 0x08000000;  // accepted; casing is always linguistic

// How the flags shape a comparison:
// - no flag: every difference counts; hyphens, apostrophes, blanks and other punctuation weigh least
//   (word sort), so "coop" and "co-op" sort next to each other but are not equal;
// - SORT_STRINGSORT: punctuation weighs like other characters, before digits and letters;
// - NORM_IGNORECASE: case does not count (nor, as a consequence of the collation levels, width and kana
//   type); word sort then falls back to string sort, which keeps punctuation significant;
// - NORM_IGNORENONSPACE: accents do not count (nor width and kana type); case does unless ignored too;
// - NORM_IGNORESYMBOLS: blanks, punctuation and symbols are not looked at at all;
// - NORM_IGNOREKANATYPE, NORM_IGNOREWIDTH: the strings are folded (katakana to hiragana, full-width and
//   half-width forms to their common form) before comparing.

// Compares two strings under a locale (designators resolved to the default locale; 0 included) and
// flags; answers -1, 0 or 1. An unknown locale or a flag outside the list raises EConvertError.
// Collators are built once per (locale, flags) and shared by all threads; a comparison takes no lock.
int CompareString(LCID lcid, uint32_t flags, std::u16string_view a, std::u16string_view b);

// The same for 8-bit text in `code_page` (0: the locale's ANSI code page, or the process's one when the
// locale has none).
int CompareAnsiString(LCID lcid, uint32_t flags, std::string_view a, std::string_view b,
                      uint32_t code_page = 0);

// The sort key of a string: comparing two keys bytewise (memcmp, then length) orders them exactly as
// CompareString orders the strings, and equal keys mean CompareString answers 0. The key ends with a
// 0 byte that is part of it.
std::vector<uint8_t> GetSortKey(LCID lcid, uint32_t flags, std::u16string_view text);
// Into a caller's buffer: answers the key's length; when that is more than `capacity` the buffer holds an
// incomplete key.
size_t GetSortKey(LCID lcid, uint32_t flags, std::u16string_view text, uint8_t* key, size_t capacity);

// The version of the locale's collation (designators resolved), packed as four bytes major to minor.
// It changes when the collation data or code changes; keys built under another version must be rebuilt.
uint32_t CollationVersion(LCID lcid);
// The version of the Unicode Collation Algorithm data beneath all locales, packed the same way.
uint32_t UnicodeCollationVersion();

}  // namespace kr::os
