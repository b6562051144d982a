#pragma once
// The rules every expression node shares about values: which field types are character, numeric,
// integer, temporal or addable; the result type two operands promote to; the three-way ordering of two
// variants (0 less, 1 equal, 2 greater, 3 NULL); a relational operator evaluated on two values with
// their locales, padding and the float and date tolerances; hashing for hash joins and DISTINCT lists;
// the time-offset arithmetic of intervals; and small text and sort helpers of LIKE and the aggregates.
//
// One collation: text comparison with a locale, sort keys and text hashes all go through
// os::CompareString / os::GetSortKey with the same locale id and flags, so two strings that compare equal
// have equal sort keys and hash alike (the hash is taken over the sort key). Locale id 0 compares by
// UTF-16 code unit.
//
// Everything here is re-entrant; nothing is shared between threads except the two tolerances.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/field_types.h"
#include "engine/sql/tree/sql_node.h"
#include "platform/date_time.h"
#include "platform/variant.h"

namespace kr {

class TkrLocaleDescriptor;

// The relational operator of comparisons and key relations.
enum TkrSqlRelOp : uint8_t {
    roNone,
    roEQ,
    roLE,
    roL,
    roG,
    roGE,
    roNE,
    roBeginsWith,
    roDoesNotBeginWith,
    roInList,
    roNotInList
};

// Three-way results.
inline constexpr int krCmpLess = 0;
inline constexpr int krCmpEqual = 1;
inline constexpr int krCmpGreater = 2;
inline constexpr int krCmpNull = 3;

// Equality tolerance of doubles and singles.
inline constexpr double krDoubleTolerance = 1e-10;
// Equality tolerance of date-time values: one millisecond in days, as the calendar code computes it.
double krDateTolerance();

// --- Type sets (mask tests over the type's ordinal) ---------------------------------------------------
constexpr bool krInTypeMask(uint32_t aMask, TkrFieldType aType) noexcept {
    return static_cast<unsigned>(aType) < 32 && (aMask >> static_cast<unsigned>(aType) & 1u) != 0;
}
constexpr bool IsCharacterType(TkrFieldType a) noexcept { return krInTypeMask(0x23900006u, a); }
constexpr bool IsCharacterOrBlobType(TkrFieldType a) noexcept { return krInTypeMask(0x23B80006u, a); }
constexpr bool IsNumberType(TkrFieldType a) noexcept { return krInTypeMask(0x54007FF8u, a); }
constexpr bool IsIntegerType(TkrFieldType a) noexcept { return krInTypeMask(0x040007F8u, a); }
constexpr bool IsTemporalType(TkrFieldType a) noexcept { return a >= krtDate && a <= krtDateTime; }
constexpr bool IsAddableType(TkrFieldType a) noexcept { return krInTypeMask(0x7793FFFEu, a); }
constexpr bool IsAddendType(TkrFieldType a) noexcept { return krInTypeMask(0x77907FFEu, a); }

// --- Promotion ----------------------------------------------------------------------------------------
// Two integers: Int64 (also for equal types); equal types: that type; one integer: the other; else Double.
TkrFieldType CommonNumericType(TkrFieldType a, TkrFieldType b) noexcept;
// The character promotion table (not symmetric: ShortString with Char stays ShortString, Char with
// ShortString is NullString). Callers pass two character types; any other pair answers a.
TkrFieldType CommonCharacterType(TkrFieldType a, TkrFieldType b) noexcept;
// Numbers: CommonNumericType; characters: CommonCharacterType; else a.
TkrFieldType CommonFieldType(TkrFieldType a, TkrFieldType b) noexcept;
// Of two operand types, whether the second one's operand is the one whose type wins (the first when
// both types are equal or not of one family).
bool SecondTypePropagates(TkrFieldType a1, TkrFieldType a2) noexcept;

// --- Ordering -----------------------------------------------------------------------------------------
// Three-way comparison, 3 when either side is NULL. Same kinds by value (texts under the locale and
// flags, by code unit with locale 0); integer kinds of different widths by value; everything else by
// the variant ordering of the values layer.
int krCompareVariants(const os::Variant& aLeft, const os::Variant& aRight, uint32_t aLocale, uint32_t aFlags);
// The same, with two NULLs equal (1).
int krCompareVariantsNullsEqual(const os::Variant& aLeft, const os::Variant& aRight, uint32_t aLocale,
                                uint32_t aFlags);
int CompareVariantsGeneric(const os::Variant& aLeft, const os::Variant& aRight);
// By UTF-16 code unit, 0..2.
int CompareWideOrdinal(std::u16string_view aLeft, std::u16string_view aRight) noexcept;

// --- Relational operators -------------------------------------------------------------------------------
// The operator on two values as predicates and joins evaluate it: NULL on either side is false; byte
// arrays compare by bytes; the locales must be comparable unless aLocalesChecked ("Incompatible
// locales"); a text marked for padding loses its trailing blanks first.
bool CompareFieldValues(TkrSqlRelOp aOp, const os::Variant& aLeft, const os::Variant& aRight,
                        const TkrLocaleDescriptor* aLeftDesc, const TkrLocaleDescriptor* aRightDesc,
                        bool aPadLeft, bool aPadRight, bool aLocalesChecked);
bool CompareFieldValuesPadded(TkrSqlRelOp aOp, const os::Variant& aLeft, const os::Variant& aRight,
                              const TkrLocaleDescriptor* aLeftDesc, const TkrLocaleDescriptor* aRightDesc,
                              bool aPadLeft, bool aPadRight, bool aLocalesChecked);
// Equality and inequality of doubles, singles, dates and currency with their tolerances; the order
// operators exactly.
bool CompareByRelOp(TkrSqlRelOp aOp, const os::Variant& aLeft, const os::Variant& aRight, uint32_t aLocale,
                    uint32_t aFlags);
// A Double compared with a number fixed ahead, without variants: the answers CompareByRelOp gives for a
// Double variant on the left. A Double on the right compares with the equality tolerance and with NaN
// equal to everything in the order; an integer kind on the right compares as its double, exactly, with
// NaN above every number.
struct TkrDoubleComparison {
    TkrSqlRelOp Op = roNone;
    double Right = 0;
    bool SameKind = false;
};
// False (aComparison untouched) when aOp is not one of the six ordering operators or aRight is neither
// a Double nor an integer kind (Boolean, Single, Currency, decimals and the rest keep the variant path).
bool krPrepareDoubleComparison(TkrSqlRelOp aOp, const os::Variant& aRight, TkrDoubleComparison& aComparison);
inline bool krCompareDouble(const TkrDoubleComparison& aComparison, double aLeft) noexcept {
    const double r = aComparison.Right;
    if (aComparison.SameKind) {
        switch (aComparison.Op) {
            case roEQ:
                return std::fabs(aLeft - r) < krDoubleTolerance;
            case roNE:
                return !(std::fabs(aLeft - r) < krDoubleTolerance);
            case roL:
                return aLeft < r;
            case roLE:
                return !(r < aLeft);
            case roG:
                return r < aLeft;
            default:
                return !(aLeft < r);
        }
    }
    switch (aComparison.Op) {
        case roEQ:
            return aLeft == r;
        case roNE:
            return !(aLeft == r);
        case roL:
            return aLeft < r;
        case roLE:
            return aLeft <= r;
        case roG:
            return std::isnan(aLeft) || aLeft > r;
        default:
            return std::isnan(aLeft) || aLeft >= r;
    }
}
// Byte arrays as their bytes, the other side as its text in the process's ANSI code page; compared
// byte by byte (shorter prefix first).
bool CompareBinaryValues(bool aLeftIsBinary, bool aRightIsBinary, TkrSqlRelOp aOp, const os::Variant& aLeft,
                         const os::Variant& aRight);

// --- Locales of a comparison ------------------------------------------------------------------------------
bool CanCompareLocaleDescs(const TkrLocaleDescriptor* aD1, const TkrLocaleDescriptor* aD2);
// False when not comparable; else aChosen is aD1 unless it is missing or the string-literal default.
bool ChooseLocaleDesc(const TkrLocaleDescriptor* aD1, const TkrLocaleDescriptor* aD2,
                      const TkrLocaleDescriptor*& aChosen);
// The locale id and comparison flags a comparison of the two sides uses (0 and 0 without either).
void ResolveCompareLocale(const TkrLocaleDescriptor* aD1, const TkrLocaleDescriptor* aD2, uint32_t& aLocale,
                          uint32_t& aFlags);
// The text without trailing U+0020 (other blanks stay).
std::u16string TrimTrailingBlanks(std::u16string_view aText);

// --- Hashing --------------------------------------------------------------------------------------------
// h := rotl(h, 1) xor byte for each byte up to the first zero byte (or aLength bytes).
uint32_t RotateXorHash(const uint8_t* aBytes, size_t aLength) noexcept;
// The hash of the text's sort key under the descriptor's locale and flags (0 and 0 without one). With a
// buffer the key is built there (a key longer than the buffer is hashed over what the buffer holds);
// without one a buffer of the key's size is taken for the call.
uint32_t HashWideText(std::u16string_view aText, const TkrLocaleDescriptor* aDesc, uint8_t* aBuffer,
                      size_t aBufferLength);
// The same under a locale id and comparison flags (those a comparison resolved).
uint32_t HashWideText(std::u16string_view aText, uint32_t aLocale, uint32_t aFlags, uint8_t* aBuffer,
                      size_t aBufferLength);
// By kind: 16-bit kinds sign- or zero-extended, 32-bit kinds as they are, 64-bit kinds low xor high,
// texts through HashWideText, every other kind (NULL included) 0. Equal values under
// krCompareVariants with the same locale hash alike.
uint32_t HashVariantValue(const os::Variant& aValue, const TkrLocaleDescriptor* aDesc, uint8_t* aBuffer,
                          size_t aBufferLength);

// --- Time ---------------------------------------------------------------------------------------------
// The value moved by the offsets, with one carry per component into the next one and into the day.
os::DateTime AddTimeOffset(os::DateTime aValue, int32_t aHours, int32_t aMinutes, int32_t aSeconds,
                           int32_t aMilliseconds);

// --- Text helpers of LIKE and POSITION (1-based positions, 0 when absent) ----------------------------------
int32_t WideCharIndex(char16_t aChar, std::u16string_view aText) noexcept;
int32_t WideTextIndex(std::u16string_view aSub, std::u16string_view aText) noexcept;
// Pattern segments: a mask of the segment's length marks with '_' positions that match any character.
bool MatchSegmentAt(const char16_t* aSegment, int32_t aSegLen, const char16_t* aText, int32_t aTextLen,
                    int32_t aOffset) noexcept;
bool MatchMaskedSegmentAt(const char16_t* aSegment, const char16_t* aMask, int32_t aSegLen,
                          const char16_t* aText, int32_t aTextLen, int32_t aOffset) noexcept;
// The offset just behind the first match at aStart or later, -1 when none; less than the segment's
// length left at aStart is an internal assertion.
int32_t FindExactSegment(const char16_t* aSegment, int32_t aSegLen, const char16_t* aText, int32_t aTextLen,
                         int32_t aStart);
int32_t FindMaskedSegment(const char16_t* aSegment, const char16_t* aMask, int32_t aSegLen,
                          const char16_t* aText, int32_t aTextLen, int32_t aStart);

// --- Sorting helpers of the median aggregates (inclusive bounds) -----------------------------------------
void SortDoubles(std::vector<double>& aArray, int32_t aLow, int32_t aHigh);
// Elements are compared as variants; every element that moves up is stored as a double.
void SortNumericVariants(std::vector<os::Variant>& aArray, int32_t aLow, int32_t aHigh);

// The collation switches of IGNORE KANA TYPE, IGNORE NON-SPACE, IGNORE SYMBOLS, IGNORE WIDTH and USE
// STRING SORT clauses.
class TkrSqlCompareFlags : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlCompareFlags, TkrSqlNode)

    explicit TkrSqlCompareFlags(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}

    bool FIgnoreSymbols = false;
    bool FIgnoreNonSpace = false;
    bool FIgnoreWidth = false;
    bool FIgnoreKanaType = false;
    bool FUseStringSort = false;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Five Booleans: kana type, non-space, symbols, width, string sort.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
};

}  // namespace kr
