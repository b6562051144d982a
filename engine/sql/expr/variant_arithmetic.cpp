/*
 * Computes sums, differences, products, quotients, zero tests and byte joins over variants whose
 * types are known only at run time. KindOf sorts each operand into a Kind, and Arith tests the
 * pair of kinds in a fixed order, so an earlier test decides the result type over a later one.
 * Exact work on currency and BCD goes through Decimal: ToDecimal reads an operand, Align brings
 * two of them to one scale, and FromDecimal writes BCD back. No state is kept between calls.
 */
#include "engine/sql/expr/variant_arithmetic.h"

#include <cmath>

#include "engine/dictionary/bcd.h"
#include "platform/exceptions.h"

namespace kr {

namespace {

using int128 = __int128;

[[noreturn]] void RaiseOverflow() { throw os::EVariantOverflowError(u"Arithmetic overflow"); }

enum class Kind { Integer, Currency, Bcd, Float, Date, Text, Other };

Kind KindOf(const os::Variant& aValue) noexcept {
    if (krVarIsInteger(aValue)) return Kind::Integer;
    switch (aValue.Type()) {
        case os::varBoolean:
        case os::varEmpty:
            return Kind::Integer;
        // Values above INT64_MAX do not fit the signed 64-bit path, so an unsigned 64-bit operand
        // is computed as a double, which holds every integer exactly only up to 2^53.
        case os::varUInt64:
            return Kind::Float;
        case os::varCurrency:
            return Kind::Currency;
        case os::varSingle:
        case os::varDouble:
            return Kind::Float;
        case os::varDate:
            return Kind::Date;
        case os::varOleStr:
        case os::varUString:
        case os::varString:
            return Kind::Text;
        default:
            // BCD is recognised by asking about the value, not by a case label. Whatever is left
            // becomes Other, which Arith and krVarDiv reject with an exception.
            return krVarIsFmtBcd(aValue) ? Kind::Bcd : Kind::Other;
    }
}

// True counts as -1, so True + True gives -2 and True * True gives 1.
int64_t AsInteger(const os::Variant& aValue) {
    if (aValue.Type() == os::varBoolean) return aValue.AsBoolean() ? -1 : 0;
    return aValue.AsInt64();
}

// An exact decimal: Value / 10^Scale, while it fits 38 digits.
struct Decimal {
    // 12.34 is held as Value 1234 with Scale 2.
    int128 Value = 0;
    int Scale = 0;
};

constexpr int128 Pow10(int aExponent) noexcept {
    int128 p = 1;
    for (int i = 0; i < aExponent; ++i) p *= 10;
    return p;
}
// 10^38 still fits a signed 128-bit integer, whose maximum is about 1.7 * 10^38; 10^39 would not.
// The bound is exclusive: a magnitude below it has at most 38 digits.
const int128 kDecimalLimit = Pow10(38);

// Gives false, leaving aResult untouched, for a kind with no exact decimal form here and for BCD
// of more than 38 digits. Currency is already an integer count of ten-thousandths, so 1.5 becomes
// 15000 with scale 4.
bool ToDecimal(const os::Variant& aValue, Decimal& aResult) {
    switch (KindOf(aValue)) {
        case Kind::Integer:
            aResult = {AsInteger(aValue), 0};
            return true;
        case Kind::Currency:
            aResult = {aValue.AsCurrency().Scaled, 4};
            return true;
        case Kind::Bcd: {
            const TkrFmtBcd bcd = VarToBcd(aValue);
            if (bcd.Precision > 38) return false;
            int128 v = 0;
            // Digits are read most significant first, the decimal point ignored: 1, 2, 3, 4 build
            // up 1234, and the scale stored next to it puts the point back.
            for (int i = 0; i < bcd.Precision; ++i) v = v * 10 + krFmtBcdDigit(bcd, i);
            aResult = {krFmtBcdIsNegative(bcd) ? -v : v, krFmtBcdScale(bcd)};
            return true;
        }
        default:
            return false;
    }
}

os::Variant FromDecimal(Decimal aValue) {
    // Drop trailing fraction zeros beyond what the digits need, keeping the precision within 64.
    const bool negative = aValue.Value < 0;
    int128 magnitude = negative ? -aValue.Value : aValue.Value;
    char digits[40];
    int count = 0;
    // Collects digits from the least significant end. The test comes last so that zero still
    // yields one digit.
    do {
        digits[count++] = static_cast<char>(magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count <= aValue.Scale) digits[count++] = 0;  // at least one integral digit
    TkrFmtBcd bcd{};
    bcd.Precision = static_cast<uint8_t>(count);
    // The high bit carries the sign and the low bits the number of fraction digits.
    bcd.SignSpecialPlaces = static_cast<uint8_t>((negative ? 0x80 : 0) | aValue.Scale);
    // The digits were gathered in reverse, so they are written back to front. For 0.05 (Value 5,
    // Scale 2) the array is 5, 0, 0 after padding, and the BCD gets 0, 0, 5 with precision 3.
    for (int i = 0; i < count; ++i) krFmtBcdSetDigit(bcd, i, digits[count - 1 - i]);
    return krFmtBcdToVariant(bcd);
}

bool Align(Decimal& a, Decimal& b) {
    while (a.Scale < b.Scale) {
        if (a.Value >= kDecimalLimit / 10 || a.Value <= -kDecimalLimit / 10) return false;
        a.Value *= 10;
        ++a.Scale;
    }
    while (b.Scale < a.Scale) {
        if (b.Value >= kDecimalLimit / 10 || b.Value <= -kDecimalLimit / 10) return false;
        b.Value *= 10;
        ++b.Scale;
    }
    return true;
}

bool Fits(int128 aValue) noexcept { return aValue < kDecimalLimit && aValue > -kDecimalLimit; }

enum class Op { Add, Sub, Mul };

int64_t IntegerResult(int64_t a, int64_t b, Op aOp) {
    int64_t result;
    // The builtins report overflow instead of running into undefined signed arithmetic: INT64_MAX
    // + 1 raises here and does not wrap.
    const bool overflow = aOp == Op::Add   ? __builtin_add_overflow(a, b, &result)
                          : aOp == Op::Sub ? __builtin_sub_overflow(a, b, &result)
                                           : __builtin_mul_overflow(a, b, &result);
    if (overflow) RaiseOverflow();
    return result;
}

os::Variant IntegerArith(int64_t a, int64_t b, Op aOp) {
    return os::Variant::FromInt64(IntegerResult(a, b, aOp));
}

// The kinds that integer columns and literals answer, taken before the kinds are sorted out.
bool IsPlainInteger(os::TVarType aType) noexcept { return aType == os::varInteger || aType == os::varInt64; }

os::Variant Arith(const os::Variant& aLeft, const os::Variant& aRight, Op aOp) {
    if (IsPlainInteger(aLeft.Type()) && IsPlainInteger(aRight.Type()))
        return IntegerArith(aLeft.AsInt64(), aRight.AsInt64(), aOp);
    const Kind l = KindOf(aLeft), r = KindOf(aRight);
    // Only addition joins texts. Subtracting or multiplying two texts falls through to the double
    // branch below and works on their numeric values.
    if (aOp == Op::Add && l == Kind::Text && r == Kind::Text)
        return os::Variant(aLeft.AsString() + aRight.AsString());
    if (l == Kind::Other || r == Kind::Other) throw os::EVariantError(u"Invalid variant operation");
    // Dates: date +/- number is a date; date - date is a number of days.
    if (l == Kind::Date || r == Kind::Date) {
        // Dates are tested before floats, so that a date plus 1.5 stays a date and does not turn
        // into a plain Double.
        const double a = l == Kind::Date ? aLeft.AsDate() : aLeft.AsDouble();
        const double b = r == Kind::Date ? aRight.AsDate() : aRight.AsDouble();
        switch (aOp) {
            case Op::Add:
                return os::Variant::FromDate(a + b);
            case Op::Sub:
                return l == Kind::Date && r == Kind::Date ? os::Variant(a - b) : os::Variant::FromDate(a - b);
            default:
                return os::Variant(a * b);
        }
    }
    if (l == Kind::Float || r == Kind::Float || l == Kind::Text || r == Kind::Text) {
        const double a = aLeft.AsDouble(), b = aRight.AsDouble();
        return os::Variant(aOp == Op::Add ? a + b : aOp == Op::Sub ? a - b : a * b);
    }
    // Reached by the narrower integer types, Booleans and empty values, which the test at the top
    // does not take.
    if (l == Kind::Integer && r == Kind::Integer)
        return IntegerArith(AsInteger(aLeft), AsInteger(aRight), aOp);
    Decimal a, b;
    // Only integers, currency and BCD get this far, with at least one side not an integer, so a
    // failure here means a BCD operand with more than 38 digits.
    const bool exact = ToDecimal(aLeft, a) && ToDecimal(aRight, b);
    if (exact) {
        Decimal result;
        bool ok = true;
        if (aOp == Op::Mul) {
            int128 p = 0;
            // Multiplying adds the scales: 1.5 * 0.25 is 15 * 25 = 375 at scale 3, or 0.375. The
            // scale test comes first and skips the multiplication when the result would need more
            // than 38 places.
            ok = a.Scale + b.Scale <= 38 && !__builtin_mul_overflow(a.Value, b.Value, &p) && Fits(p);
            result = {p, a.Scale + b.Scale};
        } else {
            ok = Align(a, b);
            result = {aOp == Op::Add ? a.Value + b.Value : a.Value - b.Value, a.Scale};
            ok = ok && Fits(result.Value);
        }
        if (ok) {
            if (l != Kind::Bcd && r != Kind::Bcd) {
                // Currency with currency or integers stays currency.
                while (result.Scale > 4) {
                    // Currency times currency has scale 8, and the extra digits are cut toward
                    // zero, not rounded: 0.0001 * 0.5 is 5000 at scale 8, which becomes 0.
                    result.Value /= 10;
                    --result.Scale;
                }
                while (result.Scale < 4) {
                    result.Value *= 10;
                    ++result.Scale;
                }
                if (result.Value > INT64_MAX || result.Value < INT64_MIN) RaiseOverflow();
                return os::Variant(os::Currency{static_cast<int64_t>(result.Value)});
            }
            return FromDecimal(result);
        }
        if (l != Kind::Bcd && r != Kind::Bcd) RaiseOverflow();
    }
    // With BCD involved, a result too long for exact work is not an error. It is computed in
    // doubles, with about 15 to 17 significant digits, and still returned as BCD so that the
    // result type does not depend on the values.
    const double x = aLeft.AsDouble(), y = aRight.AsDouble();
    const double d = aOp == Op::Add ? x + y : aOp == Op::Sub ? x - y : x * y;
    return krFmtBcdToVariant(krDoubleToFmtBcd(d));
}

void ArithInPlace(os::Variant& aLeft, const os::Variant& aRight, Op aOp) {
    if (IsPlainInteger(aLeft.Type()) && IsPlainInteger(aRight.Type()))
        aLeft.SetInt64(IntegerResult(aLeft.SignedBits(), aRight.SignedBits(), aOp));
    else
        aLeft = Arith(aLeft, aRight, aOp);
}

}  // namespace

bool krVarIsZero(const os::Variant& aValue) {
    switch (KindOf(aValue)) {
        case Kind::Integer:
            return AsInteger(aValue) == 0;
        case Kind::Currency:
            return aValue.AsCurrency().Scaled == 0;
        case Kind::Bcd: {
            const TkrFmtBcd bcd = VarToBcd(aValue);
            // Sign and scale play no part: a BCD is zero when no digit differs from 0, so 0.00 and
            // a negative zero both count.
            for (int i = 0; i < bcd.Precision; ++i)
                if (krFmtBcdDigit(bcd, i) != 0) return false;
            return true;
        }
        case Kind::Other:
            return false;
        default:
            // Floats, dates and texts are judged by their value as a double.
            return aValue.AsDouble() == 0.0;
    }
}

os::Variant krVarAdd(const os::Variant& aLeft, const os::Variant& aRight) {
    return Arith(aLeft, aRight, Op::Add);
}
os::Variant krVarSub(const os::Variant& aLeft, const os::Variant& aRight) {
    return Arith(aLeft, aRight, Op::Sub);
}
os::Variant krVarMul(const os::Variant& aLeft, const os::Variant& aRight) {
    return Arith(aLeft, aRight, Op::Mul);
}

void krVarAddTo(os::Variant& aLeft, const os::Variant& aRight) { ArithInPlace(aLeft, aRight, Op::Add); }
void krVarSubFrom(os::Variant& aLeft, const os::Variant& aRight) { ArithInPlace(aLeft, aRight, Op::Sub); }
void krVarMulBy(os::Variant& aLeft, const os::Variant& aRight) { ArithInPlace(aLeft, aRight, Op::Mul); }

os::Variant krVarDiv(const os::Variant& aLeft, const os::Variant& aRight) {
    if (KindOf(aLeft) == Kind::Other || KindOf(aRight) == Kind::Other)
        throw os::EVariantError(u"Invalid variant operation");
    // Operands are divided as doubles even when both are integers, so 7 / 2 gives 3.5. BCD changes
    // only the type of the result, not the precision of the division.
    const double q = aLeft.AsDouble() / aRight.AsDouble();
    if (KindOf(aLeft) == Kind::Bcd || KindOf(aRight) == Kind::Bcd)
        return krFmtBcdToVariant(krDoubleToFmtBcd(q));
    return os::Variant(q);
}

os::Variant krVarIntDiv(const os::Variant& aLeft, const os::Variant& aRight) {
    const int64_t a = aLeft.AsInt64(), b = aRight.AsInt64();
    // The one quotient that cannot be represented: -2^63 / -1 is 2^63, one above INT64_MAX, and
    // undefined behaviour if the division were run.
    if (b == -1 && a == INT64_MIN) RaiseOverflow();
    return os::Variant::FromInt64(a / b);
}

os::Variant ConcatBinaryValues(const os::Variant& aLeft, const os::Variant& aRight) {
    std::vector<uint8_t> bytes;
    for (const os::Variant* side : {&aLeft, &aRight}) {
        if (side->IsByteArray()) {
            const std::vector<uint8_t>& b = side->BytesRef();
            bytes.insert(bytes.end(), b.begin(), b.end());
        } else {
            const std::string ansi = side->AsAnsiString();
            bytes.insert(bytes.end(), ansi.begin(), ansi.end());
        }
    }
    return os::Variant(std::move(bytes));
}

}  // namespace kr
