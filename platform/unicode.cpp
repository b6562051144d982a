/*
 * Maps, folds, normalises and classifies Unicode text, with ICU supplying the character data and
 * the rules. String functions go through IcuStringCall, which sizes the result, while ASCII text
 * takes shortcuts that avoid the library. Width conversion works from tables built once, on first
 * use, and composes or splits voiced kana around them. FoldString and MapString check their flags
 * first and then apply the single steps in a fixed order. ICU failures in the string functions
 * surface as EConvertError; the in-place functions keep the number of units.
 */
#include "platform/unicode.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <climits>
#include <utility>
#include <vector>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace kr::os {

namespace {

// Primary language numbers, without the sublanguage, so that one constant covers each regional
// variant of the language.
constexpr uint16_t kLangGreek = 0x08;
constexpr uint16_t kLangTurkish = 0x1F;
constexpr uint16_t kLangLithuanian = 0x27;
constexpr uint16_t kLangAzerbaijani = 0x2C;

// A locale whose primary language is 0 names no language itself, so the default locale's language
// takes its place. Case mapping for such a locale therefore depends on the default locale.
uint16_t PrimaryLanguage(LCID lcid) {
    uint16_t primary = PrimaryLangId(LangIdFromLcid(lcid));
    if (primary == 0) primary = PrimaryLangId(LangIdFromLcid(DefaultLocale()));  // a designator
    return primary;
}

// The languages whose case rules differ from the root rules; ICU looks at the language alone.
const char* CaseLocale(LCID lcid) {
    switch (PrimaryLanguage(lcid)) {
        case kLangTurkish:
            return "tr";
        case kLangAzerbaijani:
            return "az";
        case kLangLithuanian:
            return "lt";
        case kLangGreek:
            return "el";
        default:
            return "";
    }
}

// These languages pair i with U+0130 and U+0131 with I, so even plain ASCII letters need other
// mappings there.
bool IsTurkic(LCID lcid) {
    const uint16_t primary = PrimaryLanguage(lcid);
    return primary == kLangTurkish || primary == kLangAzerbaijani;
}

// ICU takes lengths as int32_t and reads -1 as "ends at a NUL". A larger size must be stopped
// here, before the cast could turn it negative.
int32_t CheckedLength(size_t length) {
    if (length > static_cast<size_t>(INT32_MAX)) throw EConvertError(u"Text too long for Unicode mapping");
    return static_cast<int32_t>(length);
}

// Runs an ICU string function that measures on overflow: first into a buffer of `estimate` units, then,
// when that was too small, into one of the measured size.
template <typename Fn>
std::u16string IcuStringCall(size_t estimate, Fn fn) {
    std::u16string out(estimate, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    // On overflow ICU still returns the full length needed, which sizes the second attempt. The
    // function is thus called up to twice and must give the same result both times.
    int32_t length = fn(out.data(), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<size_t>(length));
        // ICU functions return at once when the status passed in is already a failure, so it has
        // to be reset before the second call.
        status = U_ZERO_ERROR;
        // The buffer now fits exactly, without room for a terminating NUL. ICU reports that as a
        // warning, which U_FAILURE does not count as an error.
        length = fn(out.data(), static_cast<int32_t>(out.size()), &status);
    }
    if (U_FAILURE(status))
        throw EConvertError(u"Unicode mapping failed: " + AsciiToUtf16(u_errorName(status)));
    // Cuts off the unused part of the estimate; after a second call the size is already right.
    out.resize(static_cast<size_t>(length));
    return out;
}

bool IsAsciiText(std::u16string_view text) {
    // A unit of 0x80 or more leaves a high bit set in the union, so one comparison at the end
    // answers for the whole text. Empty text counts as ASCII.
    char16_t seen = 0;
    for (const char16_t c : text) seen |= c;
    return seen < 0x80;
}

// u_strToUpper and u_strToLower under the locale's case rules.
using CaseMapFunction = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);
// The upper argument must agree with map: the ASCII path follows upper, the ICU path follows map.
std::u16string MapCase(CaseMapFunction map, bool upper, std::u16string_view text, LCID lcid) {
    if (text.empty()) return {};
    // ASCII text maps letter by letter under every locale's rules but the Turkic ones (the other special
    // rules all involve characters beyond ASCII), without a call into ICU.
    if (!IsTurkic(lcid) && IsAsciiText(text)) {
        std::u16string out(text);
        // ASCII letters of either case differ in bit 0x20 alone: a is 0x61 and A is 0x41. The
        // range test keeps digits and punctuation from being flipped.
        for (char16_t& c : out)
            if (upper ? c >= u'a' && c <= u'z' : c >= u'A' && c <= u'Z') c ^= 0x20;
        return out;
    }
    const int32_t length = CheckedLength(text.size());
    const char* locale = CaseLocale(lcid);
    // Case mapping can lengthen text, as when ß becomes SS. The 8 spare units absorb a little
    // growth without a second call.
    return IcuStringCall(text.size() + 8, [&](char16_t* out, int32_t capacity, UErrorCode* status) {
        return map(out, capacity, text.data(), length, locale, status);
    });
}

// The instances belong to ICU and are shared, so callers must not close them.
const UNormalizer2* Normalizer(const UNormalizer2* (*get_instance)(UErrorCode*)) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = get_instance(&status);
    if (U_FAILURE(status)) throw EConvertError(u"Unicode normalisation data is not available");
    return normalizer;
}

const UNormalizer2* Nfc() { return Normalizer(unorm2_getNFCInstance); }
const UNormalizer2* Nfd() { return Normalizer(unorm2_getNFDInstance); }
const UNormalizer2* Nfkc() { return Normalizer(unorm2_getNFKCInstance); }
const UNormalizer2* Nfkd() { return Normalizer(unorm2_getNFKDInstance); }

// Works on the whole text, because composition and the ordering of marks depend on neighbouring
// characters.
std::u16string Normalize(const UNormalizer2* normalizer, std::u16string_view text) {
    if (text.empty()) return {};
    const int32_t length = CheckedLength(text.size());
    return IcuStringCall(text.size() + 8, [&](char16_t* out, int32_t capacity, UErrorCode* status) {
        return unorm2_normalize(normalizer, text.data(), length, out, capacity, status);
    });
}

// Appends the normalised form of one code point.
void AppendNormalized(const UNormalizer2* normalizer, char32_t c, std::u16string& out) {
    // One code point takes at most two units. The longest compatibility mapping, that of U+FDFA,
    // has 18 units and so fits the 32 below.
    char16_t source[2];
    int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, c);
    char16_t buffer[32];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = unorm2_normalize(normalizer, source, source_length, buffer, 32, &status);
    if (U_SUCCESS(status)) {
        out.append(buffer, static_cast<size_t>(length));
    } else {
        // When ICU reports an error the code point is kept as it was instead of being lost.
        out.append(source, static_cast<size_t>(source_length));
    }
}

void AppendCodePoint(char32_t c, std::u16string& out) {
    if (c <= 0xFFFF) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        out.push_back(U16_LEAD(c));
        out.push_back(U16_TRAIL(c));
    }
}

// Calls `fn(code_point)` for each code point of the text.
template <typename Fn>
void ForEachCodePoint(std::u16string_view text, Fn fn) {
    // A lone surrogate arrives as a code point of its own with one unit, so nothing is skipped and
    // the loop advances at each step.
    for (size_t i = 0; i < text.size();) {
        size_t units = 1;
        const char32_t c = CodePointAt(text, i, &units);
        fn(c);
        i += units;
    }
}

// --- Width tables -----------------------------------------------------------------------------------

using CharPairs = std::vector<std::pair<char16_t, char16_t>>;

// Binary search: the pairs must be sorted by their first member. 0 means "not found", so callers
// can test the result directly.
char16_t FindPair(const CharPairs& pairs, char16_t key) {
    auto it =
        std::lower_bound(pairs.begin(), pairs.end(), key,
                         [](const std::pair<char16_t, char16_t>& p, char16_t k) { return p.first < k; });
    return (it != pairs.end() && it->first == key) ? it->second : 0;
}

// Links ordinary characters with their wide and narrow forms in both directions. The content comes
// from ICU's decomposition data, plus a few pairs that the scanned range does not provide. The
// constructor throws when the normalisation data cannot be loaded.
struct WidthTables {
    std::array<char16_t, 0xF0> plain{};  // U+FF00..U+FFEF: the ordinary character of a wide or narrow form
    char16_t ideographic_space = 0x0020;
    CharPairs to_full;  // ordinary character -> its full-width form
    CharPairs to_half;  // ordinary character -> its half-width form

    WidthTables() {
        const UNormalizer2* nfkd = Nfkd();
        // For U+FF21, the wide A, this sets plain[0x21] to A and adds the pair (A, U+FF21) to
        // to_full.
        auto record = [&](char16_t form, char16_t ordinary, bool wide) {
            if (form >= 0xFF00) plain[form - 0xFF00] = ordinary;
            (wide ? to_full : to_half).emplace_back(ordinary, form);
        };
        for (char16_t form = 0xFF00; form <= 0xFFEF; ++form) {
            const int32_t type = u_getIntPropertyValue(form, UCHAR_DECOMPOSITION_TYPE);
            // The block also holds unassigned positions; they keep 0 in plain, which reads as "no
            // ordinary character".
            if (type != U_DT_WIDE && type != U_DT_NARROW) continue;
            char16_t mapping[4];
            UErrorCode status = U_ZERO_ERROR;
            // Takes a single decomposition step. A full one would go too far: U+FFE3 leads to
            // U+00AF, which would itself fall apart into a space and a combining macron.
            const int32_t length = unorm2_getRawDecomposition(nfkd, form, mapping, 4, &status);
            if (U_SUCCESS(status) && length == 1) record(form, mapping[0], type == U_DT_WIDE);
        }
        // The ideographic space lies outside the scanned block, so its pair is added by hand;
        // Plain treats it separately for the way back.
        to_full.emplace_back(u' ', 0x3000);
        to_half.emplace_back(0x309B, 0xFF9E);  // the spacing voiced sound marks as well as the combining ones
        to_half.emplace_back(0x309C, 0xFF9F);
        // FindPair needs sorted keys. Pairs sort by form within the same key, so where a character
        // has several forms the one with the lowest code stays.
        for (CharPairs* pairs : {&to_full, &to_half}) {
            std::sort(pairs->begin(), pairs->end());
            pairs->erase(std::unique(pairs->begin(), pairs->end(),
                                     [](const auto& a, const auto& b) { return a.first == b.first; }),
                         pairs->end());
        }
    }

    // The ordinary character of a wide or narrow form, or 0.
    char16_t Plain(char16_t unit) const {
        if (unit == 0x3000) return ideographic_space;
        return unit >= 0xFF00 && unit <= 0xFFEF ? plain[unit - 0xFF00] : 0;
    }
};

const WidthTables& Widths() {
    // Built at the first call, and C++ makes concurrent first calls wait for it. If the
    // constructor throws, the next call tries again.
    static const WidthTables tables;
    return tables;
}

// Half-width voiced marks map to these combining marks, which follow their base kana. Their
// presence tells the width functions that the result must be composed.
bool IsCombiningVoicedMark(char16_t unit) { return unit == 0x3099 || unit == 0x309A; }

// Ligatures that expand to more than one letter: the compatibility ones through their decomposition,
// the rest by this table.
struct Ligature {
    char16_t ligature;
    const char16_t* expansion;
};
// Unicode gives these letters no compatibility decomposition, so NFKC would leave them unchanged.
constexpr Ligature kLigatures[] = {
    {0x00C6, u"AE"}, {0x00DF, u"ss"}, {0x00E6, u"ae"}, {0x0152, u"OE"}, {0x0153, u"oe"},
};

bool IsCompatibilityLigature(char32_t c) {
    // Characters whose NFKC form has several letters: U+FB03 becomes ffi and U+0132 becomes IJ.
    return c == 0x0132 || c == 0x0133 || (c >= 0x01C4 && c <= 0x01CC) || (c >= 0x01F1 && c <= 0x01F3) ||
           (c >= 0xFB00 && c <= 0xFB06) || (c >= 0xFB13 && c <= 0xFB17);
}

void MapKana(char16_t* text, size_t length, bool to_hiragana) {
    // The two kana blocks run parallel at a distance of 0x60: U+30AB and U+304B are the same
    // syllable. Katakana without a partner at that distance, such as U+30F7, and the long vowel
    // mark U+30FC stay as they are.
    for (size_t i = 0; i < length; ++i) {
        const char16_t unit = text[i];
        if (to_hiragana) {
            if ((unit >= 0x30A1 && unit <= 0x30F6) || unit == 0x30FD || unit == 0x30FE) text[i] = unit - 0x60;
        } else if ((unit >= 0x3041 && unit <= 0x3096) || unit == 0x309D || unit == 0x309E) {
            text[i] = unit + 0x60;
        }
    }
}

// Maps each code point by `map`, in place, where the mapping keeps the number of units.
template <typename Map>
void MapSimple(char16_t* text, size_t length, Map map) {
    for (size_t i = 0; i < length;) {
        const size_t start = i;
        char32_t c;
        // Moves i past the code point, so start and i enclose its one or two units.
        U16_NEXT(text, i, length, c);
        const char32_t mapped = map(c);
        // A mapping that needs another number of units is dropped and the original stays.
        // Otherwise it would overwrite the following text or leave a stale unit behind.
        if (mapped != c && U16_LENGTH(mapped) == static_cast<int32_t>(i - start)) {
            // The macro advances its index, so it gets a copy; i already points to the next code
            // point.
            size_t at = start;
            U16_APPEND_UNSAFE(text, at, mapped);
        }
    }
}

std::u16string NumberHex(uint32_t value) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::u16string text = u"$";
    // Goes from the highest digit down and keeps leading zeros: 0x30 gives $00000030.
    for (int shift = 28; shift >= 0; shift -= 4)
        text.push_back(static_cast<char16_t>(kDigits[(value >> shift) & 0xF]));
    return text;
}

[[noreturn]] void RaiseInvalidFlags(const char16_t* function, uint32_t flags) {
    throw EConvertError(std::u16string(function) + u": invalid flags " + NumberHex(flags));
}

}  // namespace

// The index must lie inside the text. D83D DE00 at the index gives U+1F600 and 2 units, whereas a
// surrogate without its partner is returned unchanged with 1 unit. The units pointer may be null.
char32_t CodePointAt(std::u16string_view text, size_t index, size_t* units) {
    char32_t c = text[index];
    size_t count = 1;
    if (IsHighSurrogate(text[index]) && index + 1 < text.size() && IsLowSurrogate(text[index + 1])) {
        c = U16_GET_SUPPLEMENTARY(text[index], text[index + 1]);
        count = 2;
    }
    if (units != nullptr) *units = count;
    return c;
}

// Uses the full mappings, so the result may differ in length from the text; ToUpperSimple is the
// variant that keeps the length.
std::u16string ToUpper(std::u16string_view text, LCID lcid) {
    return MapCase(u_strToUpper, true, text, lcid);
}
std::u16string ToLower(std::u16string_view text, LCID lcid) {
    return MapCase(u_strToLower, false, text, lcid);
}

// Takes no locale: the folding is the same for each user, which makes it fit for comparing names
// but not for display.
std::u16string FoldCase(std::u16string_view text) {
    if (text.empty()) return {};
    // Names are nearly always ASCII, whose default folding is the plain lower case: no library call.
    std::u16string folded(text.size(), u'\0');
    size_t i = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i];
        // The partial result is then given up and ICU folds the text from its start.
        if (c >= 0x80) break;
        folded[i] = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
    }
    // The loop reached the end, so the whole text was ASCII and folded is complete.
    if (i == text.size()) return folded;
    const int32_t length = CheckedLength(text.size());
    return IcuStringCall(text.size() + 8, [&](char16_t* out, int32_t capacity, UErrorCode* status) {
        return u_strFoldCase(out, capacity, text.data(), length, U_FOLD_CASE_DEFAULT, status);
    });
}

bool SameFolding(std::u16string_view a, std::u16string_view b) {
    // An ASCII character folds to one character: up to the first other one, both foldings run in step.
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        const char16_t x = a[i];
        const char16_t y = b[i];
        // Beyond ASCII the positions may no longer match: ß folds to ss, and the Kelvin sign
        // U+212A folds to the ASCII letter k. Both texts are therefore folded whole, even if one
        // of them is ASCII.
        if (x >= 0x80 || y >= 0x80) return FoldCase(a) == FoldCase(b);
        const auto lower = [](char16_t c) {
            return c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c;
        };
        if (lower(x) != lower(y)) return false;
    }
    // What is left of the longer text folds to at least one character for each.
    return a.size() == b.size();
}

// Maps one code point to one code point, so a character whose upper case has several letters, such
// as ß, comes back unchanged.
char32_t UpperChar(char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); }
char32_t LowerChar(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }
char32_t FoldCaseChar(char32_t c) {
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

void ToUpperSimple(char16_t* text, size_t length, LCID lcid) {
    if (IsTurkic(lcid)) {
        MapSimple(text, length, [](char32_t c) { return c == u'i' ? char32_t{0x0130} : UpperChar(c); });
    } else {
        MapSimple(text, length, UpperChar);
    }
}

void ToLowerSimple(char16_t* text, size_t length, LCID lcid) {
    if (IsTurkic(lcid)) {
        MapSimple(text, length, [](char32_t c) { return c == u'I' ? char32_t{0x0131} : LowerChar(c); });
    } else {
        MapSimple(text, length, LowerChar);
    }
}

std::u16string ToNfc(std::u16string_view text) { return Normalize(Nfc(), text); }
std::u16string ToNfd(std::u16string_view text) { return Normalize(Nfd(), text); }

// An error during the check itself answers false, whereas missing normalisation data or text
// beyond INT32_MAX units raises EConvertError.
bool IsNfc(std::u16string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const bool result = unorm2_isNormalized(Nfc(), text.data(), CheckedLength(text.size()), &status);
    return U_SUCCESS(status) && result;
}

std::u16string FoldString(uint32_t flags, std::u16string_view text) {
    constexpr uint32_t kKnown =
        MAP_FOLDCZONE | MAP_PRECOMPOSED | MAP_COMPOSITE | MAP_FOLDDIGITS | MAP_EXPAND_LIGATURES;
    const bool compose = flags & MAP_PRECOMPOSED;
    const bool decompose = flags & MAP_COMPOSITE;
    const bool ligatures = flags & MAP_EXPAND_LIGATURES;
    // Needs at least one known flag. Composing excludes decomposing, and expanding ligatures
    // excludes both.
    if (flags == 0 || (flags & ~kKnown) != 0 || (compose && decompose) ||
        (ligatures && (compose || decompose))) {
        RaiseInvalidFlags(u"FoldString", flags);
    }
    std::u16string result(text);
    if (flags & (MAP_FOLDCZONE | MAP_FOLDDIGITS | MAP_EXPAND_LIGATURES)) {
        const UNormalizer2* nfkc = Nfkc();
        std::u16string folded;
        folded.reserve(result.size());
        // The first rule that matches decides, and each return ends the work on this code point
        // alone. The order is compatibility zone, digits, ligatures, then unchanged.
        ForEachCodePoint(result, [&](char32_t c) {
            // Precedes the digit and ligature rules, but NFKC gives the same kind of result there:
            // U+FF15 becomes 5 and U+FB01 becomes fi.
            if ((flags & MAP_FOLDCZONE) && c >= 0xF900 && c <= 0xFFEF) {
                AppendNormalized(nfkc, c, folded);
                return;
            }
            if (flags & MAP_FOLDDIGITS) {
                const int32_t type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
                const double value = u_getNumericValue(static_cast<UChar32>(c));
                // The type test admits digits such as superscript two, which becomes 2, and leaves
                // out fractions such as U+00BD. The value test ensures that one character from 0
                // to 9 can stand for it.
                if ((type == U_NT_DECIMAL || type == U_NT_DIGIT) && value >= 0 && value <= 9 &&
                    value == static_cast<int>(value)) {
                    folded.push_back(static_cast<char16_t>(u'0' + static_cast<int>(value)));
                    return;
                }
            }
            if (ligatures) {
                for (const Ligature& entry : kLigatures) {
                    if (entry.ligature == c) {
                        folded.append(entry.expansion);
                        return;
                    }
                }
                if (IsCompatibilityLigature(c)) {
                    AppendNormalized(nfkc, c, folded);
                    return;
                }
            }
            AppendCodePoint(c, folded);
        });
        result = std::move(folded);
    }
    // Runs after the folding, over the whole text, so that characters produced above combine with
    // their neighbours too.
    if (compose) return ToNfc(result);
    if (decompose) return ToNfd(result);
    return result;
}

std::u16string ToHiragana(std::u16string_view text) {
    std::u16string out(text);
    ToHiraganaInPlace(out.data(), out.size());
    return out;
}

std::u16string ToKatakana(std::u16string_view text) {
    std::u16string out(text);
    MapKana(out.data(), out.size(), false);
    return out;
}

void ToHiraganaInPlace(char16_t* text, size_t length) { MapKana(text, length, true); }

// Clears out before reading, so text must not be a view of out. The caller's string can be reused
// from call to call to save allocations.
void FoldWidth(std::u16string_view text, std::u16string& out) {
    const WidthTables& tables = Widths();
    out.clear();
    out.reserve(text.size());
    bool compose = false;
    for (char16_t unit : text) {
        const char16_t plain = tables.Plain(unit);
        if (plain != 0) {
            compose |= IsCombiningVoicedMark(plain);
            unit = plain;
        }
        out.push_back(unit);
    }
    // U+FF76 U+FF9E was mapped to U+30AB U+3099, which NFC joins to U+30AC. Composition covers the
    // whole text, but text without such a mark is not normalised at all.
    if (compose) out = ToNfc(out);
}

std::u16string FoldWidth(std::u16string_view text) {
    std::u16string out;
    FoldWidth(text, out);
    return out;
}

std::u16string ToFullWidth(std::u16string_view text) {
    const WidthTables& tables = Widths();
    std::u16string out;
    out.reserve(text.size());
    bool compose = false;
    for (char16_t unit : text) {
        // An ordinary character with a wide form takes it. Otherwise a narrow form goes back to
        // its ordinary character: U+FF76 becomes U+30AB. A form that is already wide stays,
        // because its ordinary character has an entry in to_full.
        const char16_t full = FindPair(tables.to_full, unit);
        if (full != 0) {
            unit = full;
        } else if (const char16_t plain = tables.Plain(unit);
                   plain != 0 && FindPair(tables.to_full, plain) == 0) {
            compose |= IsCombiningVoicedMark(plain);  // a half-width form: back to the ordinary character
            unit = plain;
        }
        out.push_back(unit);
    }
    return compose ? ToNfc(out) : out;
}

// The result can be longer than the text, since a voiced kana turns into two units.
std::u16string ToHalfWidth(std::u16string_view text) {
    const WidthTables& tables = Widths();
    const UNormalizer2* nfd = Nfd();
    std::u16string out;
    out.reserve(text.size());
    for (char16_t unit : text) {
        // The wide A becomes a plain A here, as to_half has no entry for it. A form that is
        // already narrow has one, so it passes through unchanged.
        if (const char16_t plain = tables.Plain(unit); plain != 0 && FindPair(tables.to_half, plain) == 0) {
            unit = plain;  // a full-width form: back to the ordinary character
        }
        if (const char16_t half = FindPair(tables.to_half, unit); half != 0) {
            out.push_back(half);
            continue;
        }
        // Voiced kana have no half-width form of their own: the base and the voiced mark have.
        char16_t parts[4];
        UErrorCode status = U_ZERO_ERROR;
        // U+30AC splits into U+30AB and U+3099, written as U+FF76 U+FF9E. Both parts need a narrow
        // form: é also splits in two but is kept whole, as neither part has one.
        const int32_t length = unorm2_getRawDecomposition(nfd, unit, parts, 4, &status);
        if (U_SUCCESS(status) && length == 2 && FindPair(tables.to_half, parts[0]) != 0 &&
            FindPair(tables.to_half, parts[1]) != 0) {
            out.push_back(FindPair(tables.to_half, parts[0]));
            out.push_back(FindPair(tables.to_half, parts[1]));
            continue;
        }
        out.push_back(unit);
    }
    return out;
}

std::u16string MapString(LCID lcid, uint32_t flags, std::u16string_view text) {
    constexpr uint32_t kKnown = LCMAP_LOWERCASE | LCMAP_UPPERCASE | LCMAP_BYTEREV | LCMAP_HIRAGANA |
                                LCMAP_KATAKANA | LCMAP_HALFWIDTH | LCMAP_FULLWIDTH | LCMAP_LINGUISTIC_CASING;
    const bool lower = flags & LCMAP_LOWERCASE;
    const bool upper = flags & LCMAP_UPPERCASE;
    // Requires at least one flag besides linguistic casing, which by itself asks for nothing and
    // needs a case to apply to. Opposite directions of case, kana or width exclude each other.
    if ((flags & ~kKnown) != 0 || (flags & ~LCMAP_LINGUISTIC_CASING) == 0 || (lower && upper) ||
        ((flags & LCMAP_HIRAGANA) && (flags & LCMAP_KATAKANA)) ||
        ((flags & LCMAP_HALFWIDTH) && (flags & LCMAP_FULLWIDTH)) ||
        ((flags & LCMAP_LINGUISTIC_CASING) && !lower && !upper)) {
        RaiseInvalidFlags(u"MapString", flags);
    }
    // Comes after the check, so invalid flags are reported even for empty text.
    if (text.empty()) return {};
    std::u16string result = lower ? ToLower(text, lcid) : upper ? ToUpper(text, lcid) : std::u16string(text);
    if (flags & (LCMAP_HIRAGANA | LCMAP_KATAKANA))
        MapKana(result.data(), result.size(), flags & LCMAP_HIRAGANA);
    // Width follows kana because hiragana has no narrow form: with LCMAP_KATAKANA, U+3042 first
    // becomes U+30A2 and then U+FF71.
    if (flags & LCMAP_HALFWIDTH) result = ToHalfWidth(result);
    if (flags & LCMAP_FULLWIDTH) result = ToFullWidth(result);
    if (flags & LCMAP_BYTEREV) {
        // Has to be the last step, since the swapped units no longer stand for their characters:
        // 0x3042 becomes 0x4230.
        for (char16_t& unit : result) unit = static_cast<char16_t>((unit << 8) | (unit >> 8));
    }
    return result;
}

// Translates ICU's categories by name, so the two enumerations need not share their numbering.
// CharacterCategories uses the resulting values as bit positions, so they matter beyond this
// function.
UnicodeCategory GeneralCategory(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
            return UnicodeCategory::LetterUppercase;
        case U_LOWERCASE_LETTER:
            return UnicodeCategory::LetterLowercase;
        case U_TITLECASE_LETTER:
            return UnicodeCategory::LetterTitlecase;
        case U_MODIFIER_LETTER:
            return UnicodeCategory::LetterModifier;
        case U_OTHER_LETTER:
            return UnicodeCategory::LetterOther;
        case U_NON_SPACING_MARK:
            return UnicodeCategory::MarkNonSpacing;
        case U_ENCLOSING_MARK:
            return UnicodeCategory::MarkEnclosing;
        case U_COMBINING_SPACING_MARK:
            return UnicodeCategory::MarkSpacingCombining;
        case U_DECIMAL_DIGIT_NUMBER:
            return UnicodeCategory::NumberDecimalDigit;
        case U_LETTER_NUMBER:
            return UnicodeCategory::NumberLetter;
        case U_OTHER_NUMBER:
            return UnicodeCategory::NumberOther;
        case U_SPACE_SEPARATOR:
            return UnicodeCategory::SeparatorSpace;
        case U_LINE_SEPARATOR:
            return UnicodeCategory::SeparatorLine;
        case U_PARAGRAPH_SEPARATOR:
            return UnicodeCategory::SeparatorParagraph;
        case U_CONTROL_CHAR:
            return UnicodeCategory::OtherControl;
        case U_FORMAT_CHAR:
            return UnicodeCategory::OtherFormat;
        case U_PRIVATE_USE_CHAR:
            return UnicodeCategory::OtherPrivate;
        case U_SURROGATE:
            return UnicodeCategory::OtherSurrogate;
        case U_DASH_PUNCTUATION:
            return UnicodeCategory::PunctuationDash;
        case U_START_PUNCTUATION:
            return UnicodeCategory::PunctuationOpen;
        case U_END_PUNCTUATION:
            return UnicodeCategory::PunctuationClose;
        case U_CONNECTOR_PUNCTUATION:
            return UnicodeCategory::PunctuationConnector;
        case U_OTHER_PUNCTUATION:
            return UnicodeCategory::PunctuationOther;
        case U_INITIAL_PUNCTUATION:
            return UnicodeCategory::PunctuationInitialQuote;
        case U_FINAL_PUNCTUATION:
            return UnicodeCategory::PunctuationFinalQuote;
        case U_MATH_SYMBOL:
            return UnicodeCategory::SymbolMath;
        case U_CURRENCY_SYMBOL:
            return UnicodeCategory::SymbolCurrency;
        case U_MODIFIER_SYMBOL:
            return UnicodeCategory::SymbolModifier;
        case U_OTHER_SYMBOL:
            return UnicodeCategory::SymbolOther;
        default:
            return UnicodeCategory::OtherUnassigned;
    }
}

// Builds a bit set: one bit for the general category, one for "assigned", at most one for the
// bidirectional class and one for characters with a canonical decomposition.
uint64_t CharacterCategories(char32_t c) {
    const UChar32 code_point = static_cast<UChar32>(c);
    const UnicodeCategory category = GeneralCategory(c);
    if (category == UnicodeCategory::OtherUnassigned) return 0;  // in no category at all
    uint64_t mask = (uint64_t{1} << static_cast<int>(category)) | (uint64_t{1} << kCategoryAssigned);
    // Bidirectional classes in the engine's order; paragraph separators and non-spacing marks have none.
    int bidi = -1;
    // The numbers are offsets from kCategoryBidiFirst and must keep this order. The isolate
    // controls U+2066 to U+2069 also reach the default and get no bit.
    switch (u_charDirection(code_point)) {
        case U_LEFT_TO_RIGHT:
            bidi = 0;
            break;
        case U_LEFT_TO_RIGHT_EMBEDDING:
            bidi = 1;
            break;
        case U_LEFT_TO_RIGHT_OVERRIDE:
            bidi = 2;
            break;
        case U_RIGHT_TO_LEFT:
            bidi = 3;
            break;
        case U_RIGHT_TO_LEFT_ARABIC:
            bidi = 4;
            break;
        case U_RIGHT_TO_LEFT_EMBEDDING:
            bidi = 5;
            break;
        case U_RIGHT_TO_LEFT_OVERRIDE:
            bidi = 6;
            break;
        case U_POP_DIRECTIONAL_FORMAT:
            bidi = 7;
            break;
        case U_EUROPEAN_NUMBER:
            bidi = 8;
            break;
        case U_EUROPEAN_NUMBER_SEPARATOR:
            bidi = 9;
            break;
        case U_EUROPEAN_NUMBER_TERMINATOR:
            bidi = 10;
            break;
        case U_ARABIC_NUMBER:
            bidi = 11;
            break;
        case U_COMMON_NUMBER_SEPARATOR:
            bidi = 12;
            break;
        case U_BOUNDARY_NEUTRAL:
            bidi = 13;
            break;
        case U_SEGMENT_SEPARATOR:
            bidi = 14;
            break;
        case U_WHITE_SPACE_NEUTRAL:
            bidi = 15;
            break;
        case U_OTHER_NEUTRAL:
            bidi = 16;
            break;
        default:
            break;
    }
    // The digit 5 is a European number, so it sets bit kCategoryBidiFirst + 8.
    if (bidi >= 0) mask |= uint64_t{1} << (kCategoryBidiFirst + bidi);
    char16_t decomposition[8];
    UErrorCode status = U_ZERO_ERROR;
    // ICU returns a negative length when there is no decomposition. é yields 2, for e and its
    // accent, and so counts as composed.
    if (unorm2_getRawDecomposition(Nfd(), code_point, decomposition, 8, &status) > 0) {
        mask |= uint64_t{1} << kCategoryComposed;
    }
    return mask;
}

bool IsLetter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }
// Accepts decimal digits of every script, so a true result does not mean that c lies between 0 and
// 9 in ASCII.
bool IsDigit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)); }
bool IsLetterOrDigit(char32_t c) { return u_isalnum(static_cast<UChar32>(c)); }
// Follows the Unicode White_Space property, which includes the no-break space U+00A0.
bool IsWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool IsUpper(char32_t c) { return u_isupper(static_cast<UChar32>(c)); }
bool IsLower(char32_t c) { return u_islower(static_cast<UChar32>(c)); }

}  // namespace kr::os
