#pragma once
// Packed decimal numbers: the 34-byte TkrFmtBcd record of formatted-BCD fields, its normalisation to a
// field's precision and scale with exact reporting of lost digits, and the conversions between BCD,
// currency (int64 x 10000), 64-bit integers, doubles, decimal text and variants.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/exceptions.h"

namespace kr::os {
class Variant;
class CustomVariantType;
}  // namespace kr::os

namespace kr {

// Precision (1..64 digits), sign bit 7 / special bit 6 / scale bits 0-5, then the digits packed two a
// byte, most significant first, high nibble first; digits past the precision are zero.
struct TkrFmtBcd {
    uint8_t Precision;
    uint8_t SignSpecialPlaces;
    uint8_t Fraction[32];
};
static_assert(sizeof(TkrFmtBcd) == 34, "TkrFmtBcd is a 34-byte stored record");

inline constexpr int krFmtBcdMaxDigits = 64;
inline constexpr int krFmtBcdMaxScale = 63;
inline constexpr uint8_t krFmtBcdSignBit = 0x80;
inline constexpr uint8_t krFmtBcdSpecialBit = 0x40;
inline constexpr uint8_t krFmtBcdScaleMask = 0x3F;

inline int krFmtBcdScale(const TkrFmtBcd& a) noexcept { return a.SignSpecialPlaces & krFmtBcdScaleMask; }
inline bool krFmtBcdIsNegative(const TkrFmtBcd& a) noexcept {
    return (a.SignSpecialPlaces & krFmtBcdSignBit) != 0;
}
// Digit i (0 = most significant) of the record.
inline int krFmtBcdDigit(const TkrFmtBcd& a, int i) noexcept {
    const uint8_t b = a.Fraction[i >> 1];
    return (i & 1) ? (b & 0x0F) : (b >> 4);
}
inline void krFmtBcdSetDigit(TkrFmtBcd& a, int i, int aDigit) noexcept {
    uint8_t& b = a.Fraction[i >> 1];
    b = (i & 1) ? static_cast<uint8_t>((b & 0xF0) | aDigit)
                : static_cast<uint8_t>((b & 0x0F) | (aDigit << 4));
}
// Bytes a formatted-BCD field of the precision occupies: (precision + 1) div 2 + 2.
constexpr int krFmtBcdFieldLength(int aPrecision) noexcept { return (aPrecision + 1) / 2 + 2; }

// What a normalisation dropped: tiLeading a non-zero digit above the target precision (overflow),
// tiTrailing a non-zero digit below the target scale (truncation).
enum TkrBcdTruncInfo : uint8_t { tiLeading, tiTrailing };
using TkrBcdTruncInfos = uint8_t;  // set of TkrBcdTruncInfo, bit n = member n
constexpr TkrBcdTruncInfos krBcdTruncSet(TkrBcdTruncInfo a) noexcept { return TkrBcdTruncInfos(1u << a); }
inline constexpr TkrBcdTruncInfos krBcdTruncNone = 0;
inline constexpr TkrBcdTruncInfos krBcdTruncLeading = 1u << tiLeading;
inline constexpr TkrBcdTruncInfos krBcdTruncTrailing = 1u << tiTrailing;

// Every BCD overflow: code 9985, "BCD overflow".
class EkrBcdException : public EkrBaseException {
  public:
    using EkrBaseException::EkrBaseException;
    const char* ClassName() const noexcept override { return "EkrBcdException"; }
};
class EkrBcdOverflow : public EkrBcdException {
  public:
    using EkrBcdException::EkrBcdException;
    const char* ClassName() const noexcept override { return "EkrBcdOverflow"; }
};
[[noreturn]] void krRaiseBcdOverflow();

// Moves the digits of aSource to aTarget's precision and scale without rounding and answers what was
// lost. Precision must be 1..64 and scale 0..63 on both sides, else BCD overflow.
TkrBcdTruncInfos krNormalizeBcd(const TkrFmtBcd& aSource, TkrFmtBcd& aTarget, int aPrecision, int aScale);
// The same, failing with BCD overflow when something outside aAllowed was lost.
TkrFmtBcd krNormalizeBcd(const TkrFmtBcd& aSource, int aPrecision, int aScale, TkrBcdTruncInfos aAllowed);

// A currency value (int64 counting ten-thousandths) as BCD of the given precision and scale.
TkrBcdTruncInfos krCurrencyToFmtBcd(int64_t aValue, TkrFmtBcd& aBcd, int aPrecision, int aScale);
TkrFmtBcd krCurrencyToFmtBcd(int64_t aValue, int aPrecision, int aScale, TkrBcdTruncInfos aAllowed);
// BCD to currency: digits below 1/10000 are cut (toward zero); a value beyond the int64 range is
// BCD overflow.
int64_t krFmtBcdToCurrency(const TkrFmtBcd& aBcd);

// BCD to a 64-bit integer: with aTruncate the fraction is dropped first; a fraction left in place or a
// value beyond the int64 range raises the platform's integer conversion error.
int64_t krFmtBcdToInt64(const TkrFmtBcd& aBcd, bool aTruncate);
// An integer as BCD of as many digits as it needs (at least one), scale 0.
TkrFmtBcd krInt64ToFmtBcd(int64_t aValue);

// Decimal text of a BCD: leading zeros dropped, trailing fraction zeros dropped, "0" for zero, "-" in
// front of negative values. Precision 0 or above 64 is BCD overflow.
std::u16string krFmtBcdToText(const TkrFmtBcd& aBcd, char16_t aDecimalSeparator = u'.');
double krFmtBcdToDouble(const TkrFmtBcd& aBcd);
// A double through its general text with 15 significant digits.
TkrFmtBcd krDoubleToFmtBcd(double aValue);
// -1, 0 or 1 by value (negative zero equals zero).
int krFmtBcdCompare(const TkrFmtBcd& a, const TkrFmtBcd& b) noexcept;

// Decimal text to BCD: blanks around, an optional sign, digits with one decimal separator and an
// optional exponent; at most 64 significant digits. The Try forms answer false for invalid text, the
// others raise "%s is not a valid BCD value".
bool krTryStrToFmtBcdDS(std::u16string_view aText, char16_t aDecimalSeparator, TkrFmtBcd& aBcd) noexcept;
bool krTryStrToFmtBcd(std::u16string_view aText, TkrFmtBcd& aBcd) noexcept;
TkrFmtBcd krStrToFmtBcdDS(std::u16string_view aText, char16_t aDecimalSeparator);
TkrFmtBcd krStrToFmtBcd(std::u16string_view aText);

// The float-to-decimal digit record: 0.d1...dn x 10^Exponent, Digits zero-ended (n = 0 means zero).
struct TkrFloatDigits {
    int16_t Exponent;
    bool Negative;
    char Digits[21];
};
// Raises BCD overflow when the value needs more than 64 digit positions or a scale above 63.
TkrFmtBcd krFloatDigitsToFmtBcd(const TkrFloatDigits& aDigits);

// Variants. A formatted-BCD variant is of the kind os::varFMTBcd and holds a copy of the record out of
// line. Its conversions: text with the settings' decimal separator (krFmtBcdToText); double through that
// text; integers rounded half to even; currency cut toward zero below 1/10000 (krFmtBcdToCurrency);
// Boolean true when not zero. It compares by value with every numeric kind (exactly with integers and
// currency, as doubles with floating kinds), and its only unary operator is negation, which flips the
// sign in place; the others raise "Invalid variant operation".
//
// The handler of the kind, registered with the platform on the first call (never from a static
// initialiser). Every operation below registers it; code that asks the variant for
// ChangeType(os::varFMTBcd) before using any of them calls this first.
const kr::os::CustomVariantType& krFmtBcdVariantType();
// True when the value is a formatted-BCD variant.
bool krVarIsFmtBcd(const kr::os::Variant& aValue) noexcept;
// A formatted-BCD variant holding a copy of the record. A record the kind cannot hold (precision 0 or
// above 64, a digit nibble above 9) is BCD overflow.
kr::os::Variant krFmtBcdToVariant(const TkrFmtBcd& aBcd);
// A formatted-BCD variant as it is; any other value converted as ChangeType(os::varFMTBcd) does:
// Empty is 0, integers, Booleans (-1 / 0) and currency exactly, floating kinds and dates through their
// 15-digit text, text parsed with the default decimal separator or ".". Invalid text raises
// "%s is not a valid BCD value", Null and arrays EVariantTypeCastError.
TkrFmtBcd VarToBcd(const kr::os::Variant& aValue);
// The stored form of a krtBCD field (currency, rounded half to even to aScale decimals); BCD overflow
// when the integral part does not fit aPrecision - aScale digits.
int64_t krVariantToBcd(const kr::os::Variant& aValue, int aPrecision, int aScale);
// The first aSize bytes of the value normalised to (aPrecision, aScale); lost fraction digits are cut,
// lost leading digits or too small a size are BCD overflow.
void krVariantToFmtBcd(const kr::os::Variant& aValue, int aPrecision, int aScale, int aSize, void* aBuffer);

}  // namespace kr
