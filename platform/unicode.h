#pragma once
// Unicode services on UTF-16 text: case mapping by locale, case folding, normalisation (NFC, NFD), the
// platform's string folding and locale mapping, kana and width conversion, character categories and the
// small character tests the engine needs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/locale_id.h"

namespace kr::os {

// --- Surrogates and code points -------------------------------------------------------------------------

inline constexpr bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline constexpr bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
inline constexpr bool IsSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// The code point that starts at `index` (a lone surrogate stands for itself); `units`, when given, gets
// the number of UTF-16 units it takes (1 or 2). `index` must be inside the text.
char32_t CodePointAt(std::u16string_view text, size_t index, size_t* units = nullptr);

// --- Case -----------------------------------------------------------------------------------------------

// Full case mapping under the locale's rules (designators resolved): Turkish and Azerbaijani dotted and
// dotless i, Lithuanian dots, Greek accents in upper case. The result may be longer than the input
// ("ß" becomes "SS").
std::u16string ToUpper(std::u16string_view text, LCID lcid = LOCALE_INVARIANT);
std::u16string ToLower(std::u16string_view text, LCID lcid = LOCALE_INVARIANT);
// Full case folding for caseless matching ("ß" folds to "ss").
std::u16string FoldCase(std::u16string_view text);
// FoldCase(a) == FoldCase(b), without copies while both texts are ASCII.
bool SameFolding(std::u16string_view a, std::u16string_view b);

// Simple one-to-one mappings that keep the length, for hot paths.
char32_t UpperChar(char32_t c);
char32_t LowerChar(char32_t c);
char32_t FoldCaseChar(char32_t c);
// In place over a buffer, each code point by its simple mapping; for Turkish and Azerbaijani locales
// "i" and "ı" upper-case to "İ" and "I", and "I" and "İ" lower-case to "ı" and "i".
void ToUpperSimple(char16_t* text, size_t length, LCID lcid = LOCALE_INVARIANT);
void ToLowerSimple(char16_t* text, size_t length, LCID lcid = LOCALE_INVARIANT);

// --- Normalisation and folding ----------------------------------------------------------------------------

std::u16string ToNfc(std::u16string_view text);  // canonical composition
std::u16string ToNfd(std::u16string_view text);  // canonical decomposition
bool IsNfc(std::u16string_view text);

// Flags of FoldString.
inline constexpr uint32_t MAP_FOLDCZONE = 0x0010;    // compatibility-zone characters to their standard form
inline constexpr uint32_t MAP_PRECOMPOSED = 0x0020;  // compose (NFC)
inline constexpr uint32_t MAP_COMPOSITE = 0x0040;    // decompose (NFD)
inline constexpr uint32_t MAP_FOLDDIGITS = 0x0080;   // every decimal digit to 0-9
inline constexpr uint32_t MAP_EXPAND_LIGATURES = 0x2000;  // "æ" to "ae", "ﬁ" to "fi"

// Folds text by the flags, applied in this order: compatibility zone, digits, ligatures, then composition
// or decomposition. No flag, an unknown flag or a contradictory pair (compose and decompose, ligatures and
// compose) raises EConvertError.
std::u16string FoldString(uint32_t flags, std::u16string_view text);

// Flags of MapString.
inline constexpr uint32_t LCMAP_LOWERCASE = 0x00000100;
inline constexpr uint32_t LCMAP_UPPERCASE = 0x00000200;
inline constexpr uint32_t LCMAP_SORTKEY = 0x00000400;  // not a text mapping: use GetSortKey
inline constexpr uint32_t LCMAP_BYTEREV = 0x00000800;
inline constexpr uint32_t LCMAP_HIRAGANA = 0x00100000;
inline constexpr uint32_t LCMAP_KATAKANA = 0x00200000;
inline constexpr uint32_t LCMAP_HALFWIDTH = 0x00400000;
inline constexpr uint32_t LCMAP_FULLWIDTH = 0x00800000;
inline constexpr uint32_t LCMAP_LINGUISTIC_CASING = 0x01000000;    // accepted; casing is always linguistic
inline constexpr uint32_t LCMAP_SIMPLIFIED_CHINESE = 0x02000000;   // not supported
inline constexpr uint32_t LCMAP_TRADITIONAL_CHINESE = 0x04000000;  // not supported

// Maps text under a locale: case (ToUpper, ToLower), kana, width, then byte reversal of each unit.
// No mapping flag, an unsupported flag (sort key, Chinese conversion) or a contradictory pair raises
// EConvertError. An empty text maps to an empty text.
std::u16string MapString(LCID lcid, uint32_t flags, std::u16string_view text);

// Katakana to hiragana and back (the iteration marks too); other characters are kept. Keeps the length.
std::u16string ToHiragana(std::u16string_view text);
std::u16string ToKatakana(std::u16string_view text);
void ToHiraganaInPlace(char16_t* text, size_t length);
// Full-width forms (U+FF01 to U+FF5E, the ideographic space, the full-width signs) to their ordinary
// characters and half-width forms (katakana, Hangul, symbols) to their ordinary ones, composing voiced
// kana: the form in which two texts that differ only in width become equal. `out` is replaced.
void FoldWidth(std::u16string_view text, std::u16string& out);
std::u16string FoldWidth(std::u16string_view text);
// Directed conversions: ASCII and the other characters that have full-width forms to those forms (and
// half-width forms to ordinary ones), or ordinary characters to their half-width forms where they exist.
std::u16string ToFullWidth(std::u16string_view text);
std::u16string ToHalfWidth(std::u16string_view text);

// --- Character categories -----------------------------------------------------------------------------

// Unicode general categories, in the order the engine numbers them (stable; stored in dictionaries).
enum class UnicodeCategory : uint8_t {
    LetterUppercase,
    LetterLowercase,
    LetterTitlecase,
    MarkNonSpacing,
    MarkSpacingCombining,
    MarkEnclosing,
    NumberDecimalDigit,
    NumberLetter,
    NumberOther,
    SeparatorSpace,
    SeparatorLine,
    SeparatorParagraph,
    OtherControl,
    OtherFormat,
    OtherSurrogate,
    OtherPrivate,
    OtherUnassigned,
    LetterModifier,
    LetterOther,
    PunctuationConnector,
    PunctuationDash,
    PunctuationOpen,
    PunctuationClose,
    PunctuationInitialQuote,
    PunctuationFinalQuote,
    PunctuationOther,
    SymbolMath,
    SymbolCurrency,
    SymbolModifier,
    SymbolOther,
};

UnicodeCategory GeneralCategory(char32_t c);

// The engine's character-category set of a code point as a 64-bit mask (bit n = category ordinal n):
// ordinals 0 to 29 are the general categories above (bit 16, unassigned, is never set: the engine's
// category data has no such record); 30 to 46 the bidirectional classes left-to-right, left-to-right
// embedding, left-to-right override, right-to-left, right-to-left Arabic, right-to-left embedding,
// right-to-left override, pop directional format, European number, European separator, European
// terminator, Arabic number, common separator, boundary neutral, segment separator, white space, other
// neutral; 47 "composed" (has a canonical decomposition); 54 "assigned". Ordinals 48 to 53 are never set,
// and an unassigned code point is in no category at all.
inline constexpr int kCategoryBidiFirst = 30;
inline constexpr int kCategoryComposed = 47;
inline constexpr int kCategoryAssigned = 54;
uint64_t CharacterCategories(char32_t c);

// Character tests (Unicode properties).
bool IsLetter(char32_t c);  // general category L*
bool IsDigit(char32_t c);   // decimal digit (Nd)
bool IsLetterOrDigit(char32_t c);
bool IsWhiteSpace(char32_t c);  // the White_Space property
bool IsUpper(char32_t c);
bool IsLower(char32_t c);

}  // namespace kr::os
