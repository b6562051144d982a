#pragma once
// UTF-16 text routines shared across the engine: searching and copying 0-terminated texts, splitting,
// string arrays, bounded comparisons and the multi-line adjustment of exception messages.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr::os {
class StringList;
}

namespace kr {

// A growable array of strings.
using TkrStringArray = std::vector<std::u16string>;

// Lower-cases a 0-terminated UTF-16 text in place under the default locale, character for character
// (the length never changes).
void krWideStrLower(char16_t* p);
// Address of the first occurrence of the 0-terminated `aSub` in the 0-terminated `aText`, or nullptr;
// nullptr when either is empty or missing.
const char16_t* WideStrPos(const char16_t* aText, const char16_t* aSub);
// 0 when `aSub` occurs in `aText`, -1 when not.
int32_t krWideStrPos(const char16_t* aText, const char16_t* aSub);
// Copies min(n, length) units and a terminating 0 unit (so the buffer holds n + 1 units); nothing when
// the buffer is missing or n is negative.
void krCopyStringToWideBuffer(std::u16string_view aString, char16_t* aBuffer, int32_t n);
// At the first character below 256 that is one of the bytes of `aSeparators`, `aLeft` gets the part
// before it and `aRight` the part after; without one `aLeft` is the whole string and `aRight` empty.
void krStrSplit(std::u16string_view aString, std::string_view aSeparators, std::u16string& aLeft,
                std::u16string& aRight);
// Each of `n` bytes becomes one UTF-16 unit of the same value.
void krWidenBytes(const uint8_t* aSrc, char16_t* aDst, int32_t n);
// Swaps the two bytes of each of `n` 16-bit units in place.
void krSwapWordBytes(char16_t* p, int32_t n);

// The list's lines; an empty array for no list or an empty one.
TkrStringArray krStringsToArray(const os::StringList* aList);
// Clears the list and adds the array's strings, with change notifications suspended meanwhile.
void krStringArrayToList(const TkrStringArray& aArray, os::StringList& aList);
// An array holding `s`, or an empty array when `s` is empty.
TkrStringArray krStringArrayOf(std::u16string_view s);
void krAppendToStringArray(TkrStringArray& a, std::u16string_view s);
// Returns element i and removes it; an index outside the array raises kr::os::EListError.
std::u16string krExtractFromStringArray(TkrStringArray& a, int32_t i);

// Compares at most n units of two 0-terminated texts, stopping after a terminating 0: the difference of
// the first differing units, 0 when equal.
int32_t krStrLCompW(const char16_t* a, const char16_t* b, int32_t n);
// As krStrLCompW with the ASCII letters a to z folded to upper case.
int32_t krStrLICompW(const char16_t* a, const char16_t* b, int32_t n);

// True when `aName` begins with "$SQL$" (case-sensitive).
bool krHasSqlSystemPrefix(std::u16string_view aName);

// Multi-line adjustment of exception messages: lines split at CR LF, CR or LF; trailing lines that are
// blank (only characters up to U+0020) are dropped; two or more lines are joined each followed by CR LF,
// with one more CR LF at the end; a single line loses its trailing blanks and control characters; no
// line gives the empty text.
std::u16string krAddLineBreakForMultiLine(std::u16string_view aText);

// Removes leading / trailing blanks and control characters (code units up to U+0020).
std::u16string_view krTrimLeft(std::u16string_view aText);
std::u16string_view krTrimRight(std::u16string_view aText);
std::u16string_view krTrim(std::u16string_view aText);

}  // namespace kr
