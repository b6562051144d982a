/*
 * Decides how SQL values are promoted, compared, hashed, searched as text and sorted, and also
 * shifts times and stores the string comparison options. A comparison of two column values enters
 * through CompareFieldValues, which settles NULLs, binary values, locales and trailing blanks,
 * then goes to CompareByRelOp, which applies the tolerances for equality, and ends in
 * krCompareVariants, which yields a krCmp code. Hashing follows the numeric and text rules so that
 * equal numbers of different kinds meet. The functions work on their arguments alone; the one
 * value kept between calls is the date tolerance, computed once.
 */
#include "engine/sql/expr/value_rules.h"

#include <cmath>
#include <cstring>

#include "engine/dictionary/locale_descriptor.h"
#include "engine/foundation/assertions.h"
#include "engine/sql/expr/variant_arithmetic.h"
#include "engine/sql/tree/psm_stream.h"
#include "platform/collation.h"

namespace kr {

namespace {
constexpr std::u16string_view kUnit = u"krsqlCondExp";

// Tests the exact type without masking, so a type that carries extra flag bits is not text here.
bool IsText(os::TVarType aType) noexcept {
    return aType == os::varOleStr || aType == os::varUString || aType == os::varString;
}

// The integer kinds compared by value across widths.
bool IsIntegerKind(os::TVarType aType) noexcept { return krIsIntegerKind(aType); }

// Needs only operator<. If one side is a NaN, both tests are false and the answer is krCmpEqual.
template <class T>
int ThreeWay(T a, T b) noexcept {
    return a < b ? krCmpLess : (b < a ? krCmpGreater : krCmpEqual);
}

// The text of a string variant without copying where it is UTF-16 already.
std::u16string_view TextOf(const os::Variant& aValue, std::u16string& aScratch) {
    // The returned view points either into aScratch or into the variant itself, so both have to
    // outlive it. Callers need a separate scratch string for each operand.
    if (aValue.Type() == os::varString) {
        aScratch = aValue.AsString();
        return aScratch;
    }
    return aValue.StringRef();
}
}  // namespace

double krDateTolerance() {
    // One millisecond as a fraction of a day, about 1.16e-8, taken as the difference of two
    // encoded times. The static is initialised on the first call only.
    static const double tolerance = os::EncodeTime(0, 0, 0, 2) - os::EncodeTime(0, 0, 0, 1);
    return tolerance;
}

// --- Promotion ----------------------------------------------------------------------------------------

TkrFieldType CommonNumericType(TkrFieldType a, TkrFieldType b) noexcept {
    // Two integers widen to Int64 whatever their widths. This test must stand before a == b, so
    // that Int32 with Int32 also gives Int64. An integer with a non-integer takes the other type,
    // and two different non-integers meet in Double.
    const bool intA = IsIntegerType(a);
    const bool intB = IsIntegerType(b);
    if (intA && intB) return krtInt64;
    if (a == b) return a;
    if (intA) return b;
    if (intB) return a;
    return krtDouble;
}

// Looks the pair up with a as the row and b as the column. The table is not symmetric, so operand
// order matters: Char with ShortString gives NullString, while ShortString with Char gives
// ShortString. Wide text with narrow text always ends wide, and a memo with a non-memo stays a
// memo.
TkrFieldType CommonCharacterType(TkrFieldType a, TkrFieldType b) noexcept {
    // Rows and columns: Char, WideChar, BlobMemo, ShortString, NullString, WideString, BlobWideMemo.
    static constexpr TkrFieldType kOrder[7] = {krtChar,       krtWideChar,   krtBlobMemo,    krtShortString,
                                               krtNullString, krtWideString, krtBlobWideMemo};
    constexpr TkrFieldType C = krtChar, W = krtWideString, M = krtBlobMemo, N = krtNullString,
                           S = krtShortString, WM = krtBlobWideMemo;
    (void)C;
    static constexpr TkrFieldType kTable[7][7] = {{N, W, M, N, N, W, WM},         // Char
                                                  {W, W, WM, W, W, W, WM},        // WideChar
                                                  {M, WM, M, M, M, WM, WM},       // BlobMemo
                                                  {S, W, M, S, N, W, WM},         // ShortString
                                                  {N, W, M, N, N, W, WM},         // NullString
                                                  {W, W, WM, W, W, W, WM},        // WideString
                                                  {WM, WM, WM, WM, WM, WM, WM}};  // BlobWideMemo
    // -1 marks a type that is not in kOrder. If either one is missing, the first type is returned
    // unchanged and the table is not touched.
    int row = -1, col = -1;
    for (int i = 0; i < 7; ++i) {
        if (kOrder[i] == a) row = i;
        if (kOrder[i] == b) col = i;
    }
    if (row < 0 || col < 0) return a;
    return kTable[row][col];
}

// Types of different families have no common type, so the first one simply stands.
TkrFieldType CommonFieldType(TkrFieldType a, TkrFieldType b) noexcept {
    if (IsNumberType(a) && IsNumberType(b)) return CommonNumericType(a, b);
    if (IsCharacterType(a) && IsCharacterType(b)) return CommonCharacterType(a, b);
    return a;
}

bool SecondTypePropagates(TkrFieldType a1, TkrFieldType a2) noexcept {
    // More than a shortcut: two Int32 have the common type Int64, which differs from a1, so
    // without this line equal types would count as propagating.
    if (a1 == a2) return false;
    // Asks whether the second type changes the result. Int32 then Double gives Double, which is
    // not a1, so true; Double then Int32 stays Double, so false.
    if ((IsNumberType(a1) && IsNumberType(a2)) || (IsCharacterType(a1) && IsCharacterType(a2)))
        return CommonFieldType(a1, a2) != a1;
    return false;
}

// --- Ordering -----------------------------------------------------------------------------------------

int CompareWideOrdinal(std::u16string_view aLeft, std::u16string_view aRight) noexcept {
    // The first differing UTF-16 code unit decides. If one text is the beginning of the other, the
    // shorter is less, as with "ab" and "abc".
    const size_t n = std::min(aLeft.size(), aRight.size());
    for (size_t i = 0; i < n; ++i)
        if (aLeft[i] != aRight[i]) return aLeft[i] < aRight[i] ? krCmpLess : krCmpGreater;
    if (aLeft.size() < aRight.size()) return krCmpLess;
    if (aLeft.size() > aRight.size()) return krCmpGreater;
    return krCmpEqual;
}

int CompareVariantsGeneric(const os::Variant& aLeft, const os::Variant& aRight) {
    // Has to come first: krCmpNull is a fourth answer beside less, equal and greater, and the
    // operators rely on it to reject NULL.
    if (aLeft.IsNull() || aRight.IsNull()) return krCmpNull;
    const int c = os::Variant::Compare(aLeft, aRight);
    return c < 0 ? krCmpLess : (c > 0 ? krCmpGreater : krCmpEqual);
}

// Tries the cheap and exact routes first: two texts, then two values of the same kind, then two
// integers of different widths. Whatever is left, including text against a number or a NULL, goes
// to the generic comparison.
int krCompareVariants(const os::Variant& aLeft, const os::Variant& aRight, uint32_t aLocale,
                      uint32_t aFlags) {
    const os::TVarType lt = aLeft.Type();
    const os::TVarType rt = aRight.Type();
    if (IsText(lt) && IsText(rt)) {
        std::u16string s1, s2;
        const std::u16string_view a = TextOf(aLeft, s1);
        const std::u16string_view b = TextOf(aRight, s2);
        // Without a locale, text is compared by code unit, so case and accents count.
        if (aLocale == 0) return CompareWideOrdinal(a, b);
        // The added one turns the answer of os::CompareString into a krCmp code, so the values of
        // krCmpLess, krCmpEqual and krCmpGreater must keep matching that shift.
        return os::CompareString(aLocale, aFlags, a, b) + 1;
    }
    if (lt == rt) {
        switch (lt) {
            case os::varSmallint:
                return ThreeWay(aLeft.AsInt16(), aRight.AsInt16());
            case os::varInteger:
                return ThreeWay(aLeft.AsInt32(), aRight.AsInt32());
            case os::varSingle:
                return ThreeWay(aLeft.AsSingle(), aRight.AsSingle());
            case os::varDouble:
                return ThreeWay(aLeft.AsDouble(), aRight.AsDouble());
            case os::varDate:
                return ThreeWay(aLeft.AsDate(), aRight.AsDate());
            case os::varBoolean:
                // FALSE is below TRUE.
                return ThreeWay(aLeft.AsBoolean() ? 1 : 0, aRight.AsBoolean() ? 1 : 0);
            case os::varWord:
                return ThreeWay(aLeft.AsUInt16(), aRight.AsUInt16());
            case os::varShortInt:
                return ThreeWay(aLeft.AsInt8(), aRight.AsInt8());
            case os::varByte:
                return ThreeWay(aLeft.AsUInt8(), aRight.AsUInt8());
            case os::varLongWord:
                return ThreeWay(aLeft.AsUInt32(), aRight.AsUInt32());
            case os::varInt64:
                return ThreeWay(aLeft.AsInt64(), aRight.AsInt64());
            // Also taken by two NULLs, which have the same type; the generic comparison answers
            // krCmpNull for them.
            default:
                return CompareVariantsGeneric(aLeft, aRight);
        }
    }
    // Every integer kind here fits a signed 64-bit value.
    if (IsIntegerKind(lt) && IsIntegerKind(rt)) return ThreeWay(aLeft.AsInt64(), aRight.AsInt64());
    return CompareVariantsGeneric(aLeft, aRight);
}

int krCompareVariantsNullsEqual(const os::Variant& aLeft, const os::Variant& aRight, uint32_t aLocale,
                                uint32_t aFlags) {
    // Only a pair of NULLs is treated as equal. A single NULL still gives krCmpNull, so a caller
    // has to expect all four codes.
    if (aLeft.IsNull() && aRight.IsNull()) return krCmpEqual;
    return krCompareVariants(aLeft, aRight, aLocale, aFlags);
}

// --- Relational operators -------------------------------------------------------------------------------

bool CompareByRelOp(TkrSqlRelOp aOp, const os::Variant& aLeft, const os::Variant& aRight, uint32_t aLocale,
                    uint32_t aFlags) {
    // The mask strips flag bits, so the tolerance and boolean cases below look at the bare kind.
    const auto lt = static_cast<os::TVarType>(aLeft.Type() & os::varTypeMask);
    const auto rt = static_cast<os::TVarType>(aRight.Type() & os::varTypeMask);
    // The tolerance tests: answers whether the pair is one of the toleranced kinds, and if so aEqual.
    auto tolerantEqual = [&](bool& aEqual) {
        // Tolerance applies only between two values of the same kind. A Double against an Int32,
        // for example, is compared without it.
        if (lt != rt) return false;
        switch (lt) {
            case os::varDouble:
                aEqual = std::fabs(aLeft.AsDouble() - aRight.AsDouble()) < krDoubleTolerance;
                return true;
            case os::varDate:
                aEqual = std::fabs(aLeft.AsDate() - aRight.AsDate()) < krDateTolerance();
                return true;
            case os::varSingle:
                aEqual = std::fabs(static_cast<double>(aLeft.AsSingle()) -
                                   static_cast<double>(aRight.AsSingle())) < krDoubleTolerance;
                return true;
            case os::varCurrency:
                // Scaled holds the amount times 10000, so the tolerance is multiplied by the same
                // factor instead of dividing both amounts.
                aEqual =
                    std::fabs(static_cast<double>(aLeft.AsCurrency().Scaled - aRight.AsCurrency().Scaled)) <
                    krDoubleTolerance * 10000;
                return true;
            default:
                return false;
        }
    };
    // Meaningful only after tolerantEqual has returned true. Just equality and the default case
    // consult it; the four ordering operators compare exactly.
    bool equal = false;
    switch (aOp) {
        case roEQ:
            // Against a Boolean only the number 1 counts as TRUE and every other number as FALSE:
            // TRUE = 1 holds, TRUE = 5 does not, and FALSE = 5 does. The next test is the same
            // with the sides exchanged.
            if (lt == os::varBoolean && rt == os::varInt64)
                return !aLeft.IsNull() && aLeft.AsBoolean() == (aRight.AsInt64() == 1);
            if (lt == os::varInt64 && rt == os::varBoolean)
                return !aRight.IsNull() && aRight.AsBoolean() == (aLeft.AsInt64() == 1);
            if (tolerantEqual(equal)) return equal;
            return krCompareVariants(aLeft, aRight, aLocale, aFlags) == krCmpEqual;
        case roLE: {
            const int c = krCompareVariants(aLeft, aRight, aLocale, aFlags);
            return c == krCmpLess || c == krCmpEqual;
        }
        case roL:
            return krCompareVariants(aLeft, aRight, aLocale, aFlags) == krCmpLess;
        case roG:
            return krCompareVariants(aLeft, aRight, aLocale, aFlags) == krCmpGreater;
        case roGE: {
            const int c = krCompareVariants(aLeft, aRight, aLocale, aFlags);
            return c == krCmpEqual || c == krCmpGreater;
        }
        // Handles inequality. It asks for less or greater instead of "not equal", because
        // krCmpNull is not equal either and would otherwise make NULL <> 1 true.
        default: {
            if (tolerantEqual(equal)) return !equal;
            const int c = krCompareVariants(aLeft, aRight, aLocale, aFlags);
            return c == krCmpLess || c == krCmpGreater;
        }
    }
}

bool krPrepareDoubleComparison(TkrSqlRelOp aOp, const os::Variant& aRight, TkrDoubleComparison& aComparison) {
    // Accepts only the six plain relational operators. When the answer is false, aComparison has
    // not been written and must not be used.
    if (aOp != roEQ && aOp != roNE && aOp != roL && aOp != roLE && aOp != roG && aOp != roGE) return false;
    const os::TVarType type = aRight.Type();
    // The condition under which CompareByRelOp applies its tolerance to a Double on the left,
    // recorded because the right value is turned into a double and its kind is lost.
    const bool sameKind = type == os::varDouble;
    if (!sameKind && !IsIntegerKind(type) && type != os::varUInt64) return false;
    aComparison = {aOp, aRight.AsDouble(), sameKind};
    return true;
}

bool CompareBinaryValues(bool aLeftIsBinary, bool aRightIsBinary, TkrSqlRelOp aOp, const os::Variant& aLeft,
                         const os::Variant& aRight) {
    // A side that is not binary takes part with the bytes of its ANSI text, so a binary column can
    // be compared with a string.
    auto bytesOf = [](bool aBinary, const os::Variant& aValue) {
        if (aBinary) return aValue.BytesRef();
        const std::string ansi = aValue.AsAnsiString();
        return std::vector<uint8_t>(ansi.begin(), ansi.end());
    };
    const std::vector<uint8_t> a = bytesOf(aLeftIsBinary, aLeft);
    const std::vector<uint8_t> b = bytesOf(aRightIsBinary, aRight);
    const size_t n = std::min(a.size(), b.size());
    // memcmp is not called for a length of 0, since data() of an empty vector may be null.
    int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    // With an equal common part the shorter value is less: bytes 1, 2 come before 1, 2, 0.
    if (c == 0) c = a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    switch (aOp) {
        case roEQ:
            return c == 0;
        case roLE:
            return c <= 0;
        case roL:
            return c < 0;
        case roG:
            return c > 0;
        case roGE:
            return c >= 0;
        default:
            return c != 0;
    }
}

namespace {
bool CompareFieldValuesImpl(TkrSqlRelOp aOp, const os::Variant& aLeft, const os::Variant& aRight,
                            const TkrLocaleDescriptor* aLeftDesc, const TkrLocaleDescriptor* aRightDesc,
                            bool aPadLeft, bool aPadRight, bool aLocalesChecked, bool aAlwaysPad) {
    // A NULL makes every operator false, <> included. Callers that need UNKNOWN must test for NULL
    // before they call.
    if (aLeft.IsNull() || aRight.IsNull()) return false;
    if (aOp == roNone) krAssertionFailure(kUnit, __LINE__);
    const bool leftBinary = (aLeft.Type() & 0x2FFF) == os::varByteArray;
    const bool rightBinary = (aRight.Type() & 0x2FFF) == os::varByteArray;
    // Ahead of the locale check and the trimming, as neither applies to bytes: blanks at the end
    // of a binary value count.
    if (leftBinary || rightBinary) return CompareBinaryValues(leftBinary, rightBinary, aOp, aLeft, aRight);
    // A caller that has already established that the descriptors fit together passes
    // aLocalesChecked and saves the test for each row.
    if (!aLocalesChecked && !CanCompareLocaleDescs(aLeftDesc, aRightDesc))
        throw EkrInternalSQLException(u"Incompatible locales");
    // The pad flags describe the column, but only text can be trimmed, so they are dropped for any
    // other kind of value.
    const bool padLeft = aPadLeft && IsText(aLeft.Type());
    const bool padRight = aPadRight && IsText(aRight.Type());
    uint32_t locale = 0, flags = 0;
    // Chooses a locale without checking that the two agree, which is why the check stands before
    // it.
    ResolveCompareLocale(aLeftDesc, aRightDesc, locale, flags);
    if (padLeft || padRight || aAlwaysPad) {
        // Padding is handled by removing trailing blanks, not by adding them: 'ab  ' with aPadLeft
        // equals 'ab'. A side whose flag is not set keeps its blanks.
        const os::Variant left = padLeft ? os::Variant(TrimTrailingBlanks(aLeft.AsString())) : aLeft;
        const os::Variant right = padRight ? os::Variant(TrimTrailingBlanks(aRight.AsString())) : aRight;
        return CompareByRelOp(aOp, left, right, locale, flags);
    }
    return CompareByRelOp(aOp, aLeft, aRight, locale, flags);
}
}  // namespace

bool CompareFieldValues(TkrSqlRelOp aOp, const os::Variant& aLeft, const os::Variant& aRight,
                        const TkrLocaleDescriptor* aLeftDesc, const TkrLocaleDescriptor* aRightDesc,
                        bool aPadLeft, bool aPadRight, bool aLocalesChecked) {
    return CompareFieldValuesImpl(aOp, aLeft, aRight, aLeftDesc, aRightDesc, aPadLeft, aPadRight,
                                  aLocalesChecked, false);
}

bool CompareFieldValuesPadded(TkrSqlRelOp aOp, const os::Variant& aLeft, const os::Variant& aRight,
                              const TkrLocaleDescriptor* aLeftDesc, const TkrLocaleDescriptor* aRightDesc,
                              bool aPadLeft, bool aPadRight, bool aLocalesChecked) {
    return CompareFieldValuesImpl(aOp, aLeft, aRight, aLeftDesc, aRightDesc, aPadLeft, aPadRight,
                                  aLocalesChecked, true);
}

// --- Locales --------------------------------------------------------------------------------------------

bool CanCompareLocaleDescs(const TkrLocaleDescriptor* aD1, const TkrLocaleDescriptor* aD2) {
    // A missing descriptor fits anything, and so does the default locale of string literals, which
    // lets a literal be compared with a column of any locale.
    if (aD1 == nullptr || aD2 == nullptr) return true;
    if (aD1->IsCompareable(*aD2)) return true;
    return aD1->IsDefaultStringLiteralLocale() || aD2->IsDefaultStringLiteralLocale();
}

bool ChooseLocaleDesc(const TkrLocaleDescriptor* aD1, const TkrLocaleDescriptor* aD2,
                      const TkrLocaleDescriptor*& aChosen) {
    if (!CanCompareLocaleDescs(aD1, aD2)) return false;
    // An explicit locale wins over that of a literal, and the first wins if both are explicit. If
    // aD1 is missing or a literal's, aD2 is taken as it is, even when null. On a false answer
    // aChosen is left untouched.
    aChosen = (aD1 != nullptr && !aD1->IsDefaultStringLiteralLocale()) ? aD1 : aD2;
    return true;
}

void ResolveCompareLocale(const TkrLocaleDescriptor* aD1, const TkrLocaleDescriptor* aD2, uint32_t& aLocale,
                          uint32_t& aFlags) {
    const TkrLocaleDescriptor* taken = aD1;
    // Order of preference: an explicit aD1, an explicit aD2, a literal's aD1, and then aD2, which
    // may be null. Unlike ChooseLocaleDesc, a literal's aD1 is kept when aD2 is null.
    if (aD1 == nullptr || aD1->IsDefaultStringLiteralLocale()) {
        if (aD2 != nullptr && !aD2->IsDefaultStringLiteralLocale())
            taken = aD2;
        else if (aD1 == nullptr)
            taken = aD2;
    }
    // With no descriptor at all the locale is 0, which krCompareVariants takes as the order to
    // compare by code unit.
    aLocale = taken != nullptr ? taken->Locale() : 0;
    aFlags = taken != nullptr ? taken->Flags() : 0;
}

std::u16string TrimTrailingBlanks(std::u16string_view aText) {
    // Removes only the blank character itself, not tabs or other white space. A text of nothing
    // but blanks becomes empty.
    size_t n = aText.size();
    while (n > 0 && aText[n - 1] == u' ') --n;
    return std::u16string(aText.substr(0, n));
}

// --- Hashing --------------------------------------------------------------------------------------------

uint32_t RotateXorHash(const uint8_t* aBytes, size_t aLength) noexcept {
    uint32_t h = 0;
    // Rotates left by one bit, then mixes in the next byte: bytes 5 and 1 give 5, then 10 xor 1 =
    // 11. A zero byte ends the loop even before aLength, so bytes behind it have no influence.
    for (size_t i = 0; i < aLength && aBytes[i] != 0; ++i) h = ((h << 1) | (h >> 31)) ^ aBytes[i];
    return h;
}

// Turns the descriptor into a locale and flags and calls the overload below; a null descriptor
// becomes 0 for both.
uint32_t HashWideText(std::u16string_view aText, const TkrLocaleDescriptor* aDesc, uint8_t* aBuffer,
                      size_t aBufferLength) {
    return HashWideText(aText, aDesc != nullptr ? aDesc->Locale() : 0u,
                        aDesc != nullptr ? aDesc->Flags() : 0u, aBuffer, aBufferLength);
}

uint32_t HashWideText(std::u16string_view aText, uint32_t locale, uint32_t flags, uint8_t* aBuffer,
                      size_t aBufferLength) {
    // Hashes the sort key, not the characters, so texts with the same key in this locale hash
    // alike. The caller's buffer saves an allocation for each value.
    if (aBuffer != nullptr && aBufferLength > 0) {
        const size_t length = os::GetSortKey(locale, flags, aText, aBuffer, aBufferLength);
        // The length is clipped so that reading stays inside the buffer. A key longer than the
        // buffer may therefore hash differently than on the path below, which uses the whole key;
        // values that are to meet have to be hashed with the same buffer length.
        return RotateXorHash(aBuffer, std::min(length, aBufferLength));
    }
    const std::vector<uint8_t> key = os::GetSortKey(locale, flags, aText);
    return RotateXorHash(key.data(), key.size());
}

uint32_t HashVariantValue(const os::Variant& aValue, const TkrLocaleDescriptor* aDesc, uint8_t* aBuffer,
                          size_t aBufferLength) {
    // Mixes both halves: 5000000000 is 0x12A05F200, so 0x2A05F200 xor 1 gives 0x2A05F201.
    auto fold64 = [](uint64_t v) { return static_cast<uint32_t>(v) ^ static_cast<uint32_t>(v >> 32); };
    // Numbers hash by value, whatever their kind, so that equal values of two kinds (an Int32 and an
    // Int64 -14, 14 and 14.0) hash alike: a value that fits 32 bits as its 32 bits, a larger one folded.
    auto integer = [&](int64_t v) {
        // -14 fits and gives 0xFFFFFFF2 whether it came as Int32 or Int64. Folding it as 64 bits
        // would mix in the sign half and give something else.
        return v >= INT32_MIN && v <= INT32_MAX ? static_cast<uint32_t>(static_cast<int32_t>(v))
                                                : fold64(static_cast<uint64_t>(v));
    };
    auto real = [&](double d) {
        // Whole numbers take the integer route, so 14.0 hashes like 14 and -0.0 like 0. The bound
        // keeps the cast inside the Int64 range, and the finite test keeps out infinities and NaN.
        // Others, such as 1.5, fold their bits, here to 0x3FF80000.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18)
            return integer(static_cast<int64_t>(d));
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        return fold64(bits);
    };
    switch (static_cast<os::TVarType>(aValue.Type() & os::varTypeMask)) {
        case os::varBoolean:
            return aValue.AsBoolean() ? 0xFFFFFFFFu : 0u;
        case os::varSmallint:
        case os::varInteger:
        case os::varShortInt:
        case os::varByte:
        case os::varWord:
        case os::varLongWord:
        case os::varInt64:
            return integer(aValue.AsInt64());
        case os::varUInt64: {
            // Values up to INT64_MAX hash like the signed integers of the same value; larger ones
            // have no signed counterpart.
            const uint64_t v = aValue.AsUInt64();
            return v <= INT64_MAX ? integer(static_cast<int64_t>(v)) : fold64(v);
        }
        case os::varSingle:
            return real(static_cast<double>(aValue.AsSingle()));
        case os::varDouble:
            return real(aValue.AsDouble());
        case os::varCurrency: {
            // 12.0000 is stored as 120000 and hashes like the integer 12. 12.5 is stored as 125000
            // and goes through real as 12.5, so it meets a Double of that value.
            const int64_t scaled = aValue.AsCurrency().Scaled;
            return scaled % 10000 == 0 ? integer(scaled / 10000)
                                       : real(static_cast<double>(scaled) / 10000.0);
        }
        // Hashes the raw bits and not through real, so a date without a time does not take the
        // integer route.
        case os::varDate: {
            const double d = aValue.AsDate();
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            return fold64(bits);
        }
        case os::varOleStr:
        case os::varUString:
            return HashWideText(aValue.StringRef(), aDesc, aBuffer, aBufferLength);
        // Converted to UTF-16 first, so the same text hashes alike in either string kind.
        case os::varString:
            return HashWideText(aValue.AsString(), aDesc, aBuffer, aBufferLength);
        default:
            // Decimals (the custom kinds) hash by their value as the other numbers do.
            if (aValue.IsCustom() && aValue.IsNumeric()) {
                // A number that cannot be converted to double hashes to 0 instead of stopping the
                // statement. NULL ends at 0 too, through the return below.
                try {
                    return real(aValue.AsDouble());
                } catch (const os::Exception&) {
                    return 0;
                }
            }
            return 0;
    }
}

// --- Time ---------------------------------------------------------------------------------------------

os::DateTime AddTimeOffset(os::DateTime aValue, int32_t aHours, int32_t aMinutes, int32_t aSeconds,
                           int32_t aMilliseconds) {
    // Splits off the time of day and carries from milliseconds up to days. 23:59:59.900 plus 200
    // ms gives 1100 ms, so 100 remain and each larger unit carries in turn: the result is
    // 00:00:00.100 with days at 1.
    uint16_t hh, mm, ss, zz;
    os::DecodeTime(aValue, hh, mm, ss, zz);
    int64_t h = hh, m = mm, s = ss, ms = zz;
    int64_t seconds = static_cast<int64_t>(aSeconds) + aMilliseconds / 1000;
    // The remainder keeps the sign of the offset and is below 1000 in size, so ms ends between
    // -999 and 1998 and one borrow or carry is enough. The test must precede the seconds, which
    // take over that carry.
    ms += aMilliseconds % 1000;
    if (ms < 0) {
        ms += 1000;
        --s;
    } else if (ms > 999) {
        ms -= 1000;
        ++s;
    }
    s += seconds % 60;
    m += seconds / 60;
    if (s < 0) {
        s += 60;
        --m;
    } else if (s > 59) {
        s -= 60;
        ++m;
    }
    m += aMinutes % 60;
    h += aMinutes / 60;
    if (m < 0) {
        m += 60;
        --h;
    } else if (m > 59) {
        m -= 60;
        ++h;
    }
    // Whole days are taken out of the hours, with both parts keeping the sign. At 00:30, minus 25
    // hours gives h = -1 and days = -1, which becomes 23 and -2: 23:30 two days earlier.
    h += aHours % 24;
    int64_t days = aHours / 24;
    if (h < 0) {
        h += 24;
        --days;
    } else if (h > 23) {
        h -= 24;
        ++days;
    }
    const os::DateTime time =
        os::EncodeTime(static_cast<int>(h), static_cast<int>(m), static_cast<int>(s), static_cast<int>(ms));
    // Truncates towards zero, because the fraction of a negative value is the time of day: -1.25
    // is day -1 at 06:00. Rounding down would give day -2.
    const double day = std::trunc(aValue) + static_cast<double>(days);
    // Before the base day the time of day counts backwards from the day number.
    return day < 0 ? day - time : day + time;
}

// --- Text helpers ---------------------------------------------------------------------------------------

int32_t WideCharIndex(char16_t aChar, std::u16string_view aText) noexcept {
    // Positions count from 1 as in SQL, which leaves 0 free for "not found".
    const size_t p = aText.find(aChar);
    return p == std::u16string_view::npos ? 0 : static_cast<int32_t>(p) + 1;
}

int32_t WideTextIndex(std::u16string_view aSub, std::u16string_view aText) noexcept {
    // An empty text is found at position 1, even in an empty aText.
    if (aSub.empty()) return 1;
    const size_t p = aText.find(aSub);
    return p == std::u16string_view::npos ? 0 : static_cast<int32_t>(p) + 1;
}

bool MatchSegmentAt(const char16_t* aSegment, int32_t aSegLen, const char16_t* aText, int32_t aTextLen,
                    int32_t aOffset) noexcept {
    // Rejects any offset at which the segment would not lie wholly inside the text, so the loop
    // cannot read past the end. An empty segment matches at each offset from 0 to aTextLen.
    if (aTextLen < aSegLen || aOffset < 0 || aOffset + aSegLen > aTextLen) return false;
    for (int32_t i = 0; i < aSegLen; ++i)
        if (aSegment[i] != aText[aOffset + i]) return false;
    return true;
}

bool MatchMaskedSegmentAt(const char16_t* aSegment, const char16_t* aMask, int32_t aSegLen,
                          const char16_t* aText, int32_t aTextLen, int32_t aOffset) noexcept {
    if (aTextLen < aSegLen || aOffset < 0 || aOffset + aSegLen > aTextLen) return false;
    // aMask runs parallel to aSegment, and a '_' in the mask accepts any one code unit. Because
    // the wildcard is read from the mask, a '_' in the segment alone is compared literally.
    for (int32_t i = 0; i < aSegLen; ++i)
        if (aMask[i] != u'_' && aSegment[i] != aText[aOffset + i]) return false;
    return true;
}

int32_t FindExactSegment(const char16_t* aSegment, int32_t aSegLen, const char16_t* aText, int32_t aTextLen,
                         int32_t aStart) {
    // The caller has to make sure that the segment still fits behind aStart; a text that is too
    // short is an assertion failure, not a -1.
    if (aTextLen - aStart < aSegLen) krAssertionFailure(kUnit, __LINE__);
    // Returns the position behind the match, where a search for the next segment can go on: "ab"
    // in "xxab" from 0 is found at 2 and gives 4.
    for (int32_t at = aStart; aTextLen - at >= aSegLen; ++at)
        if (MatchSegmentAt(aSegment, aSegLen, aText, aTextLen, at)) return at + aSegLen;
    return -1;
}

int32_t FindMaskedSegment(const char16_t* aSegment, const char16_t* aMask, int32_t aSegLen,
                          const char16_t* aText, int32_t aTextLen, int32_t aStart) {
    // The same precondition and the same kind of result as in FindExactSegment.
    if (aTextLen - aStart < aSegLen) krAssertionFailure(kUnit, __LINE__);
    for (int32_t at = aStart; aTextLen - at >= aSegLen; ++at)
        if (MatchMaskedSegmentAt(aSegment, aMask, aSegLen, aText, aTextLen, at)) return at + aSegLen;
    return -1;
}

// --- Sorting --------------------------------------------------------------------------------------------

namespace {
// Sorts the inclusive range aLow to aHigh in place. A range with aLow >= aHigh, such as 0 to -1
// for an empty vector, is left alone. Equal elements may change their order.
template <class T, class Less, class Store>
void QuickSort(std::vector<T>& a, int32_t aLow, int32_t aHigh, Less less, Store store) {
    while (aLow < aHigh) {
        // p is the index of the pivot, not a copy of it, so it has to be corrected whenever a swap
        // moves that element.
        int32_t i = aLow, j = aHigh, p = (aLow + aHigh) / 2;
        do {
            while (less(a[i], a[p])) ++i;
            while (less(a[p], a[j])) --j;
            if (i <= j) {
                if (i != j) {
                    T moved = a[i];
                    a[i] = a[j];
                    a[j] = std::move(moved);
                    // Lets the caller rewrite the element just moved to the upper place. It may
                    // change the representation but not the order, since the partition goes on
                    // comparing with it.
                    store(a[j]);
                }
                // Follows the pivot. In {3, 1, 2} the pivot is the 1 at index 1; swapping it with
                // the 3 moves it to index 0, and p must become 0 or the next comparisons would use
                // the 3.
                if (p == i)
                    p = j;
                else if (p == j)
                    p = i;
                // Both indexes move even when i == j and nothing was swapped; otherwise the loop
                // would not end.
                ++i;
                --j;
            }
        } while (i <= j);
        // Recurses into the lower part only; the upper part, from i on, is done by the next turn
        // of the outer loop.
        if (aLow < j) QuickSort(a, aLow, j, less, store);
        aLow = i;
    }
}
}  // namespace

// Both bounds are inclusive, so a whole vector is sorted with 0 and size - 1. The store step has
// nothing to do here.
void SortDoubles(std::vector<double>& aArray, int32_t aLow, int32_t aHigh) {
    QuickSort(
        aArray, aLow, aHigh, [](double x, double y) { return x < y; }, [](double&) {});
}

// Orders with Variant::Compare, so numbers of different kinds can stand in one list. Elements that
// the sort moves up are stored back as Doubles, so the kinds in the list may change.
void SortNumericVariants(std::vector<os::Variant>& aArray, int32_t aLow, int32_t aHigh) {
    QuickSort(
        aArray, aLow, aHigh,
        [](const os::Variant& x, const os::Variant& y) { return os::Variant::Compare(x, y) < 0; },
        [](os::Variant& v) { v = os::Variant(v.AsDouble()); });
}

// --- TkrSqlCompareFlags -----------------------------------------------------------------------------------

void TkrSqlCompareFlags::Assign(const TkrSqlNode& aSource) {
    // Checks the class before the cast, which does not do so itself.
    if (!aSource.Is<TkrSqlCompareFlags>()) RaiseNotCompatible(aSource);
    const auto& s = static_cast<const TkrSqlCompareFlags&>(aSource);
    FIgnoreSymbols = s.FIgnoreSymbols;
    FIgnoreNonSpace = s.FIgnoreNonSpace;
    FIgnoreWidth = s.FIgnoreWidth;
    FIgnoreKanaType = s.FIgnoreKanaType;
    FUseStringSort = s.FUseStringSort;
}

bool TkrSqlCompareFlags::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlCompareFlags>()) return false;
    const auto& o = static_cast<const TkrSqlCompareFlags&>(aNode);
    return FIgnoreSymbols == o.FIgnoreSymbols && FIgnoreNonSpace == o.FIgnoreNonSpace &&
           FIgnoreWidth == o.FIgnoreWidth && FIgnoreKanaType == o.FIgnoreKanaType &&
           FUseStringSort == o.FUseStringSort;
}

// The order here is the stored format and differs from the order in Assign. It has to match
// SaveToStream exactly: all five are plain booleans, so an exchanged pair would load without an
// error and switch the wrong options.
void TkrSqlCompareFlags::LoadFromStream(TkrSqlPSMReader& aStream) {
    FIgnoreKanaType = aStream.ReadBool();
    FIgnoreNonSpace = aStream.ReadBool();
    FIgnoreSymbols = aStream.ReadBool();
    FIgnoreWidth = aStream.ReadBool();
    FUseStringSort = aStream.ReadBool();
}

void TkrSqlCompareFlags::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteBool(FIgnoreKanaType);
    aStream.WriteBool(FIgnoreNonSpace);
    aStream.WriteBool(FIgnoreSymbols);
    aStream.WriteBool(FIgnoreWidth);
    aStream.WriteBool(FUseStringSort);
}

// Each part starts with a blank, so the text can be appended directly to what precedes it; with no
// option set it is empty.
std::u16string TkrSqlCompareFlags::ToString() const {
    std::u16string text;
    if (FIgnoreKanaType) text += u" IGNORE KANA TYPE";
    if (FIgnoreNonSpace) text += u" IGNORE NON-SPACE";
    if (FIgnoreSymbols) text += u" IGNORE SYMBOLS";
    if (FIgnoreWidth) text += u" IGNORE WIDTH";
    if (FUseStringSort) text += u" USE STRING SORT";
    return text;
}

// Does nothing at all: the callback is not called, not even for this node.
void TkrSqlCompareFlags::Traverse(const TkrSqlCallback&, void*, bool) {}

}  // namespace kr
