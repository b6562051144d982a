/*
 * Evaluates the built-in SQL functions through one constant table, in which a row ties a name and
 * its declared result to an evaluator. A caller finds the row by name, may ask for the size of the
 * result, and then calls through krCallBuiltin, which checks the argument count before it jumps to
 * the evaluator. Evaluators share one signature: the row itself (for names in messages), the
 * arguments and the statement's context, which may be null. The numeric ones first answer NULL for
 * a NULL argument and then convert through AsDouble, ToInt32 or ToInt64, whose rounding and range
 * errors they inherit. The context functions each have a fallback for a missing context.
 */
#include "engine/sql/routines/builtin_functions.h"

#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <numbers>
#include <random>
#include <type_traits>

#include "engine/dictionary/bcd.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/foundation/assertions.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/expr/aggregate_counters.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_node.h"
#include "platform/date_time.h"
#include "platform/format.h"
#include "platform/guid.h"
#include "platform/unicode.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"krSqlStandardFunctions";

using Args = std::span<const TkrBuiltinArg>;
using os::Variant;

// aName fills the %s of aFormat. Being noreturn, it lets callers go on without an else branch
// after a failed check.
[[noreturn]] void Raise(std::u16string_view aFormat, std::u16string_view aName) {
    throw EkrInternalSQLException(std::u16string(aFormat), {aName});
}

// The declared type of the argument must be numeric.
void CheckNumeric(const TkrBuiltinFunctionDef& aDef, const TkrBuiltinArg& aArg) {
    // The declared type is tested, not the value. Callers test for NULL first, so a NULL of a text
    // type gives NULL and not this error. krtRecRev is accepted in addition to the types
    // IsNumberType knows.
    if (!IsNumberType(aArg.Type) && aArg.Type != krtRecRev)
        Raise(u"The %s function only accepts numeric argument values", aDef.MessageName);
}

// An empty variant counts as NULL here, and an empty argument list contains no NULL.
bool AnyNull(Args aArgs) {
    for (const TkrBuiltinArg& a : aArgs)
        if (a.Value.IsEmptyOrNull()) return true;
    return false;
}

// Decimals held as BCD need their own conversion. The result has the precision of a double, so the
// last digits of a long decimal can be lost.
double AsDouble(const Variant& aValue) {
    return krVarIsFmtBcd(aValue) ? krFmtBcdToDouble(VarToBcd(aValue)) : aValue.AsDouble();
}

// A fractional value rounded half to even; values outside 32 bits are a range error.
int32_t ToInt32(const Variant& aValue) {
    // With the default rounding mode 2.5 becomes 2 and 3.5 becomes 4. The range is tested after
    // rounding: 2147483647.4 passes as 2147483647, while 2147483647.5 rounds up to 2147483648 and
    // raises.
    const double d = std::nearbyint(AsDouble(aValue));
    if (d < -2147483648.0 || d > 2147483647.0) throw EkrInternalSQLException(u"Range check error");
    return static_cast<int32_t>(d);
}

int64_t ToInt64(const Variant& aValue) {
    // A 64-bit integer must not pass through a double, which is exact for whole numbers only up to
    // 2^53: 9007199254740993 would come back as 9007199254740992.
    if (aValue.Type() == os::varInt64) return aValue.AsInt64();
    const double d = std::nearbyint(AsDouble(aValue));
    // The upper bound is exclusive because 2^63 is exact as a double but one more than the largest
    // int64_t. The negated form also rejects NaN, for which both comparisons are false.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        throw EkrInternalSQLException(u"Range check error");
    return static_cast<int64_t>(d);
}

// --- Numeric functions ------------------------------------------------------------------------------------

Variant AbsOfInteger(int64_t aValue) {
    // The smallest 64-bit integer has no positive counterpart, so negating it would overflow.
    if (aValue == INT64_MIN) throw os::EVariantOverflowError(u"Arithmetic overflow");
    return Variant::FromInt64(aValue < 0 ? -aValue : aValue);
}

Variant AbsOfFloat(double aValue) { return Variant::FromDouble(std::fabs(aValue)); }

// ABS of the number a column of the stored type T holds at aData: as Abs gives for the value read from
// it (an integer of 32 bits or fewer cannot be the one integer without an absolute value).
template <typename T>
Variant AbsOfStored(const uint8_t* aData) {
    // T is the stored width; the number is widened to double or int64_t so that stored columns and
    // variants share the same two helpers.
    const T value = krLoadLE<T>(aData);
    if constexpr (std::is_floating_point_v<T>)
        return AbsOfFloat(static_cast<double>(value));
    else
        return AbsOfInteger(static_cast<int64_t>(value));
}

// Chooses the instantiation of AbsOfStored for a column type, so the returned function needs no
// type test of its own. A type that is not a stored number gives nullptr.
TkrOfStoredNumber AbsOfStoredNumber(TkrFieldType aStoredType) {
    return krVisitStoredNumberType(
        aStoredType, []<typename T>() -> TkrOfStoredNumber { return &AbsOfStored<T>; },
        []() -> TkrOfStoredNumber { return nullptr; });
}

// The kind of the value decides the kind of the result: floats give a double, currency stays
// currency, decimals stay in BCD until krFmtBcdToVariant, and integers give a 64-bit integer.
Variant Abs(const TkrBuiltinFunctionDef& aDef, Args aArgs, TkrSqlContext*) {
    if (AnyNull(aArgs)) return Variant::Null();
    CheckNumeric(aDef, aArgs[0]);
    const Variant& v = aArgs[0].Value;
    // The kinds held in the variant itself first: none of them is a decimal.
    switch (v.Type()) {
        case os::varSingle:
        case os::varDouble:
            return AbsOfFloat(v.AsDouble());
        case os::varCurrency: {
            // Works on the scaled integer inside the currency, which keeps all its decimals exact;
            // a detour through double could change them.
            const int64_t c = v.AsCurrency().Scaled;
            if (c == INT64_MIN) throw os::EVariantOverflowError(u"Arithmetic overflow");
            return Variant::FromCurrency(os::Currency::FromScaled(c < 0 ? -c : c));
        }
        case os::varInteger:
        case os::varInt64:
            return AbsOfInteger(v.AsInt64());
        default:
            break;
    }
    if (krVarIsFmtBcd(v)) {
        TkrFmtBcd bcd = VarToBcd(v);
        // Clears the sign bit alone. The same byte holds other information about the number, which
        // must survive.
        bcd.SignSpecialPlaces &= static_cast<uint8_t>(~krFmtBcdSignBit);
        return krFmtBcdToVariant(bcd);
    }
    return AbsOfInteger(v.AsInt64());
}

// Fn is a template argument, so each table row gets an evaluator of its own with the plain
// signature the table needs.
template <double (*Fn)(double)>
Variant OneFloat(const TkrBuiltinFunctionDef& aDef, Args aArgs, TkrSqlContext*) {
    if (AnyNull(aArgs)) return Variant::Null();
    CheckNumeric(aDef, aArgs[0]);
    return Variant::FromDouble(Fn(AsDouble(aArgs[0].Value)));
}

// A NULL in either argument gives NULL before the type of either one is checked.
template <double (*Fn)(double, double)>
Variant TwoFloat(const TkrBuiltinFunctionDef& aDef, Args aArgs, TkrSqlContext*) {
    if (AnyNull(aArgs)) return Variant::Null();
    CheckNumeric(aDef, aArgs[0]);
    CheckNumeric(aDef, aArgs[1]);
    return Variant::FromDouble(Fn(AsDouble(aArgs[0].Value), AsDouble(aArgs[1].Value)));
}

double Atan(double x) { return std::atan(x); }
// The ordinate comes first, as in std::atan2: ATAN2(1, 0) is pi/2, about 1.5708.
double Atan2(double y, double x) { return std::atan2(y, x); }
double Cos(double x) { return std::cos(x); }
double Sin(double x) { return std::sin(x); }
double Exp(double x) { return std::exp(x); }
double Ln(double x) { return std::log(x); }
// The base is the first SQL argument: LOG(2, 8) is ln 8 / ln 2, which is 3.
double LogBase(double aBase, double x) { return std::log(x) / std::log(aBase); }
double Power(double x, double y) { return std::pow(x, y); }

// The range is tested on the result of Fn, not on the argument: for 2147483647.5 FLOOR gives
// 2147483647 and passes, while CEILING gives 2147483648 and raises. For -2.5 they give -3 and -2.
template <double (*Fn)(double)>
Variant IntegerPart(const TkrBuiltinFunctionDef& aDef, Args aArgs, TkrSqlContext*) {
    if (AnyNull(aArgs)) return Variant::Null();
    CheckNumeric(aDef, aArgs[0]);
    const double d = Fn(AsDouble(aArgs[0].Value));
    if (d < -2147483648.0 || d > 2147483647.0)
        Raise(u"The %s function only accepts argument values in the INTEGER range", aDef.MessageName);
    return Variant::FromInt32(static_cast<int32_t>(d));
}
double Ceil(double x) { return std::ceil(x); }
double Floor(double x) { return std::floor(x); }

Variant Sqrt(const TkrBuiltinFunctionDef& aDef, Args aArgs, TkrSqlContext*) {
    if (AnyNull(aArgs)) return Variant::Null();
    CheckNumeric(aDef, aArgs[0]);
    const double d = AsDouble(aArgs[0].Value);
    // Tested here so that a negative argument raises an error that names the function, where
    // std::sqrt would return NaN.
    if (d < 0)
        Raise(u"The %s function only accepts argument values greater or equal to zero", aDef.MessageName);
    return Variant::FromDouble(std::sqrt(d));
}

Variant Mod(const TkrBuiltinFunctionDef& aDef, Args aArgs, TkrSqlContext*) {
    if (AnyNull(aArgs)) return Variant::Null();
    CheckNumeric(aDef, aArgs[0]);
    CheckNumeric(aDef, aArgs[1]);
    Variant a = aArgs[0].Value;
    const Variant& b = aArgs[1].Value;
    // A double too large for 32 bits is turned into a 64-bit integer, which steers the calculation
    // into the branch below: MOD(3000000000.0, 7) gives 4 where ToInt32 would raise a range error.
    if (a.Type() == os::varDouble && a.AsDouble() > 2147483647.0) a = Variant::FromInt64(ToInt64(a));
    auto division_by_zero = [] { throw EkrInternalSQLException(u"Division by zero"); };
    // One 64-bit operand is enough to calculate in 64 bits. ToInt64 rounds a fractional partner
    // half to even before the division.
    if (a.Type() == os::varInt64 || b.Type() == os::varInt64) {
        const int64_t x = ToInt64(a), y = ToInt64(b);
        if (y == 0) division_by_zero();
        if (y == -1) return Variant::FromInt64(0);  // INT64_MIN % -1 would trap
        return Variant::FromInt64(x % y);
    }
    // Fractions are rounded before dividing, so MOD(7.5, 2) is 8 % 2 = 0. The remainder takes the
    // sign of the left operand: MOD(-7, 3) is -1.
    const int32_t x = ToInt32(a), y = ToInt32(b);
    if (y == 0) division_by_zero();
    if (y == -1) return Variant::FromInt32(0);
    return Variant::FromInt32(x % y);
}

Variant Pi(const TkrBuiltinFunctionDef&, Args, TkrSqlContext*) {
    return Variant::FromDouble(std::numbers::pi);
}

Variant Rand(const TkrBuiltinFunctionDef&, Args, TkrSqlContext*) {
    // One generator per thread, seeded when the thread first calls RAND, so no lock is needed and
    // calls on different threads do not disturb each other. Results start at 0.0 and stay below
    // 1.0.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return Variant::FromDouble(std::uniform_real_distribution<double>(0.0, 1.0)(generator));
}

// Rounds half to even through ToInt64, so 2.5 gives 2 and 3.5 gives 4. A value outside 64 bits
// raises the range error.
Variant BRound(const TkrBuiltinFunctionDef& aDef, Args aArgs, TkrSqlContext*) {
    if (AnyNull(aArgs)) return Variant::Null();
    CheckNumeric(aDef, aArgs[0]);
    return Variant::FromInt64(ToInt64(aArgs[0].Value));
}

Variant Round(const TkrBuiltinFunctionDef& aDef, Args aArgs, TkrSqlContext*) {
    if (AnyNull(aArgs)) return Variant::Null();
    CheckNumeric(aDef, aArgs[0]);
    const double x = AsDouble(aArgs[0].Value);
    // Halves go away from zero, unlike BRound: 2.5 becomes trunc(3.0) = 3 and -2.5 becomes
    // -trunc(3.0) = -3. The result stays a double, so no integer range applies.
    return Variant::FromDouble(x >= 0 ? std::trunc(x + 0.5) : -std::trunc(0.5 - x));
}

Variant Odd(const TkrBuiltinFunctionDef&, Args aArgs, TkrSqlContext*) {
    if (AnyNull(aArgs)) return Variant::Null();
    // Testing the lowest bit works for negative numbers too: -3 & 1 is 1, while -3 % 2 would be
    // -1. A fraction is rounded first, so 2.5 counts as 2 and is not odd.
    return Variant::FromBoolean((ToInt64(aArgs[0].Value) & 1) != 0);
}

// --- Characters and texts
// -------------------------------------------------------------------------------------

Variant Chr(const TkrBuiltinFunctionDef& aDef, Args aArgs, TkrSqlContext*) {
    if (AnyNull(aArgs)) return Variant::Null();
    const int32_t code = ToInt32(aArgs[0].Value);
    if (code <= 0) Raise(u"The %s function does not accept 0 as an argument.", aDef.MessageName);
    // The low 8 bits alone form the character: 321 is 0x141 and gives 0x41, "A". The byte goes
    // through an ANSI string so that the variant's own conversion decides which UTF-16 character
    // it becomes.
    return Variant::FromString(
        Variant::FromAnsiString(std::string(1, static_cast<char>(code & 0xFF))).AsString());
}

Variant NChr(const TkrBuiltinFunctionDef& aDef, Args aArgs, TkrSqlContext*) {
    if (AnyNull(aArgs)) return Variant::Null();
    const int64_t code = ToInt64(aArgs[0].Value);
    // The code becomes one UTF-16 unit as it stands, without the ANSI conversion of Chr, so 0 is
    // accepted here.
    if (code < 0 || code > 65535)
        Raise(u"The %s function only accepts argument values in the WORD range", aDef.MessageName);
    return Variant::FromString(std::u16string(1, static_cast<char16_t>(code)));
}

Variant Ord(const TkrBuiltinFunctionDef&, Args aArgs, TkrSqlContext*) {
    if (AnyNull(aArgs)) return Variant::Null();
    const Variant& v = aArgs[0].Value;
    // Looks at the kind of the value itself; a number is not converted to text first.
    if (!v.IsString())
        throw EkrInternalSQLException(u"Error in argument to ORD standard function. String type expected");
    const std::u16string text = v.AsString();
    // The length counts UTF-16 units, so one character outside the basic plane, stored as two
    // units, is refused as well.
    if (text.size() != 1)
        throw EkrInternalSQLException(
            u"Error in argument to ORD standard function. A string with length 1 expected");
    return Variant::FromInt32(text[0]);
}

// The text in upper or lower case: by the locale's rules, else the ASCII letters alone.
template <bool aUpper>
Variant MapCaseText(std::u16string_view aText, const TkrLocaleDescriptor* aLocale) {
    // The locale rules apply only when the argument brings a locale with a non-zero identifier.
    // The code after this return leaves letters such as "é" unchanged.
    if (aLocale != nullptr && aLocale->Locale() != 0)
        return Variant::FromString(aUpper ? os::ToUpper(aText, aLocale->Locale())
                                          : os::ToLower(aText, aLocale->Locale()));
    // ASCII mapping replaces unit by unit, so the result has the length of the source and can be
    // sized up front for writing by index.
    std::u16string text(aText.size(), u'\0');
    constexpr char16_t kFirst = aUpper ? u'a' : u'A';
    const char16_t* from = aText.data();
    char16_t* to = text.data();
    const size_t n = aText.size();
    size_t i = 0;
#if defined(__SSE2__)
    // Eight units at a time: a unit u is a letter to map when u - kFirst, as an unsigned number, is
    // below 26 (subtracting 25 with saturation leaves 0).
    const __m128i first = _mm_set1_epi16(static_cast<int16_t>(kFirst)), last = _mm_set1_epi16(25),
                  shift = _mm_set1_epi16(32), zero = _mm_setzero_si128();
    // Stops when fewer than eight units are left; i carries on into the plain loop below, which
    // finishes the rest or, without SSE2, does all the work. The unaligned load and store are
    // needed because text may start at an address that is not a multiple of 16.
    for (; i + 8 <= n; i += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        // For upper case, "z" - "a" is 25 and saturates to 0, a letter; "{" gives 26 and leaves 1,
        // not a letter. A unit below "a" wraps round to a large number and is ruled out by the
        // same single test.
        const __m128i letter = _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(units, first), last), zero);
        // The mask is all ones for a letter and zero otherwise, so this yields 32 or 0, the
        // distance between the cases, without a branch.
        const __m128i moved = _mm_and_si128(letter, shift);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                         aUpper ? _mm_sub_epi16(units, moved) : _mm_add_epi16(units, moved));
    }
#endif
    for (; i < n; ++i) {
        const char16_t c = from[i];
        // The same test for one unit: the cast back to char16_t makes a unit below kFirst wrap to
        // a large number. Without it the negative int would pass as less than 26.
        const int moved = static_cast<char16_t>(c - kFirst) < 26 ? 32 : 0;
        to[i] = static_cast<char16_t>(aUpper ? c - moved : c + moved);
    }
    return Variant::FromString(std::move(text));
}

template <bool aUpper>
Variant MapCase(const TkrBuiltinFunctionDef&, Args aArgs, TkrSqlContext*) {
    if (AnyNull(aArgs)) return Variant::Null();
    const Variant& value = aArgs[0].Value;
    // A UTF-16 text is read where it stands, without a conversion.
    if (value.Type() == os::varUString || value.Type() == os::varOleStr)
        return MapCaseText<aUpper>(value.StringRef(), aArgs[0].Locale);
    // Other kinds are converted into a temporary string, which lives until the call has returned.
    return MapCaseText<aUpper>(value.AsString(), aArgs[0].Locale);
}

Variant Equivalent(const TkrBuiltinFunctionDef&, Args aArgs, TkrSqlContext*) {
    const bool n1 = aArgs[0].Value.IsEmptyOrNull(), n2 = aArgs[1].Value.IsEmptyOrNull();
    // The answer is TRUE or FALSE even with NULLs: two NULLs are equivalent, and a NULL and a
    // value are not. They must be settled before the comparison, which is reached with two real
    // values.
    if (n1 || n2) return Variant::FromBoolean(n1 && n2);
    return Variant::FromBoolean(CompareFieldValues(roEQ, aArgs[0].Value, aArgs[1].Value, aArgs[0].Locale,
                                                   aArgs[1].Locale, false, false, false));
}

// There is no NULL test on purpose of the result: krToStringText turns NULL into the text
// "<null>".
Variant ToStringFn(const TkrBuiltinFunctionDef&, Args aArgs, TkrSqlContext*) {
    return Variant::FromString(krToStringText(aArgs[0].Value, aArgs[0].Type));
}

// Zero and negative lengths give 0, and larger ones are capped before the cast: 3000000000 becomes
// 2147483647 and does not wrap to a negative number.
int32_t LengthArgument(const Variant& aValue) {
    const int64_t n = aValue.AsInt64();  // a NULL length is the value layer's conversion error
    return n <= 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

Variant ToStringLen(const TkrBuiltinFunctionDef&, Args aArgs, TkrSqlContext*) {
    std::u16string text = krToStringText(aArgs[0].Value, aArgs[0].Type);
    const size_t n = static_cast<size_t>(LengthArgument(aArgs[1].Value));
    // Cuts by UTF-16 units and does not pad a shorter text. A NULL value is cut like other text:
    // TOSTRINGLEN(NULL, 3) gives "<nu".
    if (text.size() > n) text.resize(n);
    return Variant::FromString(std::move(text));
}

// Returns the text of the script; running it is left to the caller.
Variant ReparseAll(const TkrBuiltinFunctionDef&, Args, TkrSqlContext*) {
    return Variant::FromString(std::u16string(krReparseAllText()));
}

// --- Values of the statement's context and database (NULL without a context) --------------------------

TkrSqlDatabaseProxy* DatabaseOf(TkrSqlContext* aContext) {
    return aContext != nullptr ? aContext->DatabaseProxy() : nullptr;
}

// The session that owns the database of the statement, nullptr when there is none.
TkrAbstractSession* SessionOf(TkrSqlContext* aContext) {
    // Each step may end the chain: no context, no proxy, no server database, or a parent that is
    // not a session. The dynamic_cast turns that last case into nullptr too.
    TkrSqlDatabaseProxy* proxy = DatabaseOf(aContext);
    TkrSqlAbstractDatabase* database = proxy != nullptr ? proxy->ServerDatabase() : nullptr;
    return database != nullptr ? dynamic_cast<TkrAbstractSession*>(database->Parent()) : nullptr;
}

enum TkrStartPart { spDate, spTime, spDateTime };

template <TkrStartPart aPart>
Variant StartOf(const TkrBuiltinFunctionDef&, Args, TkrSqlContext* aContext) {
    if (aContext == nullptr) return Variant::Null();
    // The time is taken from the context, not from the clock. All three parts are returned as the
    // same kind of variant, so krToStringText later needs the declared type to tell a date from a
    // time.
    const os::DateTime start = aContext->StartDateTime();
    return Variant::FromDate(aPart == spDate   ? os::DateOf(start)
                             : aPart == spTime ? os::TimeOf(start)
                                               : start);
}

Variant FetchStatus(const TkrBuiltinFunctionDef&, Args, TkrSqlContext* aContext) {
    // -1 stands for no context. The reparse script below loops while this value is 0.
    return Variant::FromInt32(aContext != nullptr ? aContext->FetchStatus : -1);
}

template <TkrSqlTriggerAction aAction>
Variant TriggerActionIs(const TkrBuiltinFunctionDef&, Args, TkrSqlContext* aContext) {
    // Without a context the answer is FALSE, not NULL, for all three trigger actions.
    return Variant::FromBoolean(aContext != nullptr && aContext->TriggerAction() == aAction);
}

Variant ErrorMessage(const TkrBuiltinFunctionDef&, Args, TkrSqlContext* aContext) {
    // An empty message is taken to mean that no exception is being handled.
    if (aContext == nullptr || aContext->ExceptionMessage().empty())
        throw EkrInternalSQLException(
            u"The ERROR_MESSAGE function may only be called from within a CATCH phrase");
    return Variant::FromString(aContext->ExceptionMessage());
}

Variant ErrorCode(const TkrBuiltinFunctionDef&, Args, TkrSqlContext* aContext) {
    // Unlike ErrorMessage this does not raise without a context; it returns 0.
    return Variant::FromUInt32(aContext != nullptr ? aContext->ExceptionErrorCode() : 0u);
}

Variant Identity(const TkrBuiltinFunctionDef&, Args, TkrSqlContext* aContext) {
    TkrSqlDatabaseProxy* proxy = DatabaseOf(aContext);
    if (proxy == nullptr) return Variant::Null();
    // The proxy's own last value wins; the server database is asked when the proxy has none. 0
    // means no value was generated and is returned as NULL.
    uint32_t value = proxy->LastAutoInc();
    if (value == 0 && proxy->ServerDatabase() != nullptr) value = proxy->ServerDatabase()->LastAutoInc();
    return value == 0 ? Variant::Null() : Variant::FromUInt32(value);
}

Variant NewGuid(const TkrBuiltinFunctionDef&, Args, TkrSqlContext*) {
    return Variant::FromString(os::Guid::Create().ToString());
}

template <bool aRead>
Variant RowsOf(const TkrBuiltinFunctionDef&, Args, TkrSqlContext* aContext) {
    // A missing context counts as no rows, so the result is 0 and not NULL.
    if (aContext == nullptr) return Variant::FromInt64(0);
    return Variant::FromInt64(aRead ? aContext->RowsRead() : aContext->RowsAffected());
}

Variant CurrentUser(const TkrBuiltinFunctionDef&, Args, TkrSqlContext* aContext) {
    TkrAbstractSession* session = SessionOf(aContext);
    return session != nullptr ? Variant::FromString(session->UserName()) : Variant::Null();
}

// The effective value of a session option; an unknown option (or no session) gives the empty text.
Variant OptionValue(const TkrBuiltinFunctionDef&, Args aArgs, TkrSqlContext* aContext) {
    const std::u16string name = aArgs[0].Value.AsString();  // a NULL name is the conversion error
    std::u16string value;
    // The text is cleared when the lookup reports an error, so nothing it may have left in value
    // reaches the result.
    if (TkrAbstractSession* session = SessionOf(aContext))
        if (session->OptionGetEffective(name, value) != 0) value.clear();
    return Variant::FromString(std::move(value));
}

// Names must be in upper case, because krFindBuiltinFunction compares them exactly with the
// upper-cased search name. The second text is the name shown in messages and may differ: ATAN
// reports itself as ARCTAN. Evaluators index their arguments unchecked, so the argument count of a
// row must cover what its evaluator reads. Aliases such as IDENTITY and LASTAUTOINC are separate
// rows with the same evaluator.
constexpr TkrBuiltinFunctionDef kFunctions[] = {
    {u"ABS", u"ABS", 1, rttAsArg1x, krtInt32, 0, 0, Abs, AbsOfStoredNumber},
    {u"ATAN", u"ARCTAN", 1, rttExplicit, krtDouble, 5, 0, OneFloat<Atan>},
    {u"ATAN2", u"ARCTAN2", 2, rttExplicit, krtDouble, 5, 0, TwoFloat<Atan2>},
    {u"ATN2", u"ARCTAN2", 2, rttExplicit, krtDouble, 5, 0, TwoFloat<Atan2>},
    {u"CEILING", u"CEILING", 1, rttAsArg1x, krtInt32, 0, 0, IntegerPart<Ceil>},
    {u"CHR", u"CHR", 1, rttExplicit, krtChar, 0, 1, Chr},
    {u"CURRENT_DATE", u"CURRENT_DATE", 0, rttExplicit, krtDate, 0, 0, StartOf<spDate>},
    {u"CURRENT_TIME", u"CURRENT_TIME", 0, rttExplicit, krtTime, 0, 0, StartOf<spTime>},
    {u"@@FETCH_STATUS", u"@@FETCH_STATUS", 0, rttExplicit, krtInt32, 0, 0, FetchStatus},
    {u"LOCALTIME", u"LOCALTIME", 0, rttExplicit, krtTime, 0, 0, StartOf<spTime>},
    {u"CURRENT_TIMESTAMP", u"CURRENT_TIMESTAMP", 0, rttExplicit, krtDateTime, 0, 0, StartOf<spDateTime>},
    {u"LOCALTIMESTAMP", u"LOCALTIMESTAMP", 0, rttExplicit, krtDateTime, 0, 0, StartOf<spDateTime>},
    {u"CURRENT_DATETIME", u"CURRENT_DATETIME", 0, rttExplicit, krtDateTime, 0, 0, StartOf<spDateTime>},
    {u"LOCALDATETIME", u"LOCALDATETIME", 0, rttExplicit, krtDateTime, 0, 0, StartOf<spDateTime>},
    {u"CURRENT_USER", u"CURRENT_USER", 0, rttExplicit, krtNullString, 0, 256, CurrentUser},
    {u"COS", u"COS", 1, rttExplicit, krtDouble, 5, 0, OneFloat<Cos>},
    {u"DELETING", u"DELETING", 0, rttExplicit, krtBoolean, 0, 0, TriggerActionIs<taDeleting>},
    {u"EQUIVALENT", u"EQUIVALENT", 2, rttExplicit, krtBoolean, 0, 0, Equivalent},
    {u"ERROR_MESSAGE", u"ERROR_MESSAGE", 0, rttExplicit, krtNullString, 0, 256, ErrorMessage},
    {u"ERROR_CODE", u"ERROR_CODE", 0, rttExplicit, krtInt32, 0, 0, ErrorCode},
    {u"EXP", u"EXP", 1, rttExplicit, krtDouble, 5, 0, OneFloat<Exp>},
    {u"FLOOR", u"FLOOR", 1, rttAsArg1x, krtInt32, 0, 0, IntegerPart<Floor>},
    {u"IDENTITY", u"IDENTITY", 0, rttExplicit, krtWord32, 0, 0, Identity},
    {u"LASTAUTOINC", u"LASTAUTOINC", 0, rttExplicit, krtWord32, 0, 0, Identity},
    {u"INSERTING", u"INSERTING", 0, rttExplicit, krtBoolean, 0, 0, TriggerActionIs<taInserting>},
    {u"LN", u"LN", 1, rttExplicit, krtDouble, 5, 0, OneFloat<Ln>},
    {u"LOG", u"LOG", 2, rttExplicit, krtDouble, 5, 0, TwoFloat<LogBase>},
    {u"LOWER", u"LOWER", 1, rttAsArg1x, krtNullString, 0, 0, MapCase<false>, nullptr, MapCaseText<false>},
    {u"MOD", u"MOD", 2, rttAsArg2x, krtInt32, 0, 0, Mod},
    {u"NCHR", u"NCHR", 1, rttExplicit, krtWideChar, 0, 2, NChr},
    {u"NEWGUID", u"NEWGUID", 0, rttExplicit, krtGuid, 0, 38, NewGuid},
    {u"ODD", u"ODD", 1, rttExplicit, krtBoolean, 0, 0, Odd},
    {u"ORD", u"ORD", 1, rttExplicit, krtInt32, 0, 0, Ord},
    {u"PI", u"PI", 0, rttExplicit, krtDouble, 5, 0, Pi},
    {u"POWER", u"POWER", 2, rttExplicit, krtDouble, 5, 0, TwoFloat<Power>},
    {u"RAND", u"RAND", 0, rttExplicit, krtDouble, 5, 0, Rand},
    {u"BROUND", u"BROUND", 1, rttAsArg1x, krtInt64, 0, 0, BRound},
    {u"ROUND", u"ROUND", 1, rttAsArg1x, krtDouble, 0, 0, Round},
    {u"ROWSAFFECTED", u"ROWSAFFECTED", 0, rttExplicit, krtInt64, 0, 0, RowsOf<false>},
    {u"ROWSREAD", u"ROWSREAD", 0, rttExplicit, krtInt64, 0, 0, RowsOf<true>},
    {u"SESSION_USER", u"SESSION_USER", 0, rttExplicit, krtNullString, 0, 256, CurrentUser},
    {u"SIN", u"SIN", 1, rttExplicit, krtDouble, 5, 0, OneFloat<Sin>},
    {u"SQRT", u"SQRT", 1, rttExplicit, krtDouble, 5, 0, Sqrt},
    {u"TOSTRING", u"TOSTRING", 1, rttExplicit, krtNullString, 0, 8192, ToStringFn},
    {u"TOSTRINGLEN", u"TOSTRINGLEN", 2, rttExplicit, krtNullString, 0, 8192, ToStringLen},
    {u"UPPER", u"UPPER", 1, rttAsArg1x, krtNullString, 0, 0, MapCase<true>, nullptr, MapCaseText<true>},
    {u"UPDATING", u"UPDATING", 0, rttExplicit, krtBoolean, 0, 0, TriggerActionIs<taUpdating>},
    {u"USER", u"USER", 0, rttExplicit, krtNullString, 0, 256, CurrentUser},
    {u"OPTION", u"OPTION", 1, rttExplicit, krtNullString, 0, 8192, OptionValue},
    {u"SYS_REPARSEALL", u"SYS_REPARSEALL", 0, rttExplicit, krtBlobWideMemo, 0, 0, ReparseAll},
};

// Collects the source of procedures, functions and triggers and executes each again. SUBSTRING
// from 7 drops the six letters of the leading CREATE, so "CREATE PROCEDURE P" becomes "CREATE OR
// ALTER PROCEDURE P"; a source must therefore begin with that word. The TRY stands inside the
// loop, so a routine that fails is recorded with its message and the next one still runs.
// ERROR_MESSAGE is read inside the CATCH because it raises an error elsewhere.
constexpr std::u16string_view kReparseAll =
    u"CREATE OR ALTER FUNCTION SYS_REPARSEALL_IMPLEMENTATION()\r\n"
    u"RETURNS TABLE\r\n"
    u"MODIFIES SQL DATA\r\n"
    u"BEGIN\r\n"
    u"  CREATE TABLE #ROUTINES (\r\n"
    u"    TYPE      NVARCHAR(9),\r\n"
    u"    NAME      NVARCHAR(255),\r\n"
    u"    SOURCE    NCLOB,\r\n"
    u"    SUCCESS   BOOLEAN,\r\n"
    u"    ERROR_MSG NCLOB,\r\n"
    u"    PRIMARY KEY (TYPE, NAME)\r\n"
    u"  );\r\n"
    u"\r\n"
    u"  INSERT INTO #ROUTINES (TYPE, NAME, SOURCE)\r\n"
    u"  (\r\n"
    u"    SELECT\r\n"
    u"      'PROCEDURE' AS TYPE,\r\n"
    u"      PROCEDURE_NAME AS NAME,\r\n"
    u"      PROCEDURE_SOURCE AS SOURCE\r\n"
    u"    FROM #PROCEDURES\r\n"
    u"  );\r\n"
    u"\r\n"
    u"  INSERT INTO #ROUTINES (TYPE, NAME, SOURCE)\r\n"
    u"  (\r\n"
    u"    SELECT\r\n"
    u"      'FUNCTION' AS TYPE,\r\n"
    u"      FUNCTION_NAME AS NAME,\r\n"
    u"      FUNCTION_SOURCE AS SOURCE\r\n"
    u"    FROM #FUNCTIONS\r\n"
    u"  );\r\n"
    u"\r\n"
    u"  INSERT INTO #ROUTINES (TYPE, NAME, SOURCE)\r\n"
    u"  (\r\n"
    u"    SELECT\r\n"
    u"      'TRIGGER' AS TYPE,\r\n"
    u"      TRIGGER_NAME AS NAME,\r\n"
    u"      TRIGGER_SOURCE AS SOURCE\r\n"
    u"    FROM #TRIGGERS\r\n"
    u"  );\r\n"
    u"\r\n"
    u"  DECLARE lTYPE NVARCHAR(9);\r\n"
    u"  DECLARE lNAME NVARCHAR(255);\r\n"
    u"  DECLARE lSOURCE NCLOB;\r\n"
    u"  DECLARE lSOURCEAlter NCLOB;\r\n"
    u"  DECLARE lSUCCESS BOOLEAN;\r\n"
    u"  DECLARE lERROR_MSG NCLOB;\r\n"
    u"  DECLARE cRoutines CURSOR FOR SELECT TYPE, NAME, SOURCE FROM #ROUTINES ORDER BY TYPE, NAME;\r\n"
    u"\r\n"
    u"  OPEN cRoutines;\r\n"
    u"\r\n"
    u"  FETCH FIRST FROM cRoutines INTO lTYPE, lNAME, lSOURCE;\r\n"
    u"  WHILE @@FETCH_STATUS = 0 DO\r\n"
    u"\r\n"
    u"    SET lSOURCEAlter = 'CREATE OR ALTER' || SUBSTRING(lSOURCE FROM 7);\r\n"
    u"\r\n"
    u"    SET lSUCCESS=NULL;\r\n"
    u"    SET lERROR_MSG=NULL;\r\n"
    u"    TRY\r\n"
    u"      EXECUTE IMMEDIATE lSOURCEAlter;\r\n"
    u"      SET lSUCCESS=TRUE;\r\n"
    u"    CATCH TRUE\r\n"
    u"      SET lSUCCESS=FALSE;\r\n"
    u"      SET lERROR_MSG=ERROR_MESSAGE;\r\n"
    u"    END;\r\n"
    u"\r\n"
    u"    UPDATE #ROUTINES SET\r\n"
    u"      SUCCESS = lSUCCESS,\r\n"
    u"      ERROR_MSG = lERROR_MSG\r\n"
    u"    WHERE\r\n"
    u"          TYPE = lTYPE\r\n"
    u"      AND NAME = lNAME;\r\n"
    u"\r\n"
    u"    FETCH NEXT FROM cRoutines INTO lTYPE, lNAME, lSOURCE;\r\n"
    u"  END WHILE;\r\n"
    u"\r\n"
    u"  CLOSE cRoutines;\r\n"
    u"\r\n"
    u"  RETURN SELECT * FROM #ROUTINES;\r\n"
    u"END;\r\n"
    u"\r\n"
    u"SELECT * FROM TABLE(SYS_REPARSEALL_IMPLEMENTATION()) AS R;";

// The precision in the format adds leading zeros, so Pad(7, 3) gives "007"; a longer number is not
// cut. The width comes before the value in the argument list.
std::u16string Pad(int aValue, int aWidth) { return os::Format(u"%.*d", {aWidth, aValue}); }

}  // namespace

std::span<const TkrBuiltinFunctionDef> krBuiltinFunctionDefs() { return kFunctions; }

// Ignores case by upper-casing the search name and scanning the table in order. The result points
// into the constant table and stays valid; an unknown name gives nullptr.
const TkrBuiltinFunctionDef* krFindBuiltinFunction(std::u16string_view aName) {
    const std::u16string key = os::ToUpper(aName);
    for (const TkrBuiltinFunctionDef& def : kFunctions)
        if (key == def.Name) return &def;
    return nullptr;
}

os::Variant krCallBuiltin(const TkrBuiltinFunctionDef& aDef, std::span<const TkrBuiltinArg> aArgs,
                          TkrSqlContext* aContext) {
    // The one place where the count is checked; the evaluators rely on it when they read aArgs[0]
    // or aArgs[1].
    if (static_cast<int32_t>(aArgs.size()) != aDef.ArgumentCount) krAssertionFailure(kUnit, __LINE__);
    return aDef.Evaluate(aDef, aArgs, aContext);
}

// aArgs must already have the length the row asks for, since it is indexed here without a check.
// aConstant tells that the first argument's value is already known and can be measured.
int32_t krBuiltinReturnSize(const TkrBuiltinFunctionDef& aDef, std::span<const TkrBuiltinArg> aArgs,
                            bool aConstant) {
    const std::u16string_view name = aDef.Name;
    // LengthArgument raises an error on NULL, so NULL is answered with 0 here. A length of 20
    // gives size 20, and a negative one gives 0.
    if (name == u"TOSTRINGLEN") return aArgs[1].Value.IsEmptyOrNull() ? 0 : LengthArgument(aArgs[1].Value);
    if (name == u"LOWER" || name == u"UPPER") return aArgs[0].Size;
    if (name == u"TOSTRING") {
        const TkrBuiltinArg& a = aArgs[0];
        // The real text is built and measured: the constant 123 gives 3, and NULL gives 6 for
        // "<null>".
        if (aConstant) return static_cast<int32_t>(krToStringText(a.Value, a.Type).size());
        if (IsCharacterType(a.Type)) return a.Size;
        if (IsNumberType(a.Type)) return 40;
        // The longest text krToStringText builds for a date with a time, such as "2024-01-31
        // 12:30:45.123", has 23 characters and fits. Types not handled here fall through to the
        // size in the table.
        if (IsTemporalType(a.Type)) return 30;
    }
    return aDef.Size;
}

std::u16string krToStringText(const os::Variant& aValue, TkrFieldType aType) {
    if (aValue.IsEmptyOrNull()) return u"<null>";
    if (aValue.IsByteArray()) {
        static constexpr char16_t kHex[] = u"0123456789ABCDEF";
        // Two hexadecimal digits per byte, high half first: the bytes 10 and 255 give "[0AFF]",
        // and an empty array gives "[]".
        std::u16string text = u"[";
        for (uint8_t b : aValue.BytesRef()) {
            text += kHex[b >> 4];
            text += kHex[b & 15];
        }
        return text + u"]";
    }
    if (aValue.Type() == os::varDate) {
        const double d = aValue.AsDouble();
        uint16_t y, m, day, h, n, s, ms;
        os::DecodeDate(d, y, m, day);
        os::DecodeTime(d, h, n, s, ms);
        // The time separator follows the current format settings, while the dashes and the point
        // before the milliseconds are fixed.
        const char16_t sep = os::DefaultFormatSettings().TimeSeparator;
        const std::u16string date = Pad(y, 4) + u'-' + Pad(m, 2) + u'-' + Pad(day, 2);
        const std::u16string time = Pad(h, 2) + sep + Pad(n, 2) + sep + Pad(s, 2) + u'.' + Pad(ms, 3);
        // A date, a time and a timestamp arrive as the same kind of variant, so the declared type
        // decides which parts are shown. Another declared type gives an empty text.
        switch (aType) {
            case krtDate:
                return date;
            case krtTime:
                return time;
            case krtDateTime:
                return date + u' ' + time;
            default:
                return u"";
        }
    }
    // Decimals are written from their BCD digits, without passing through a double.
    if (krVarIsFmtBcd(aValue)) return krFmtBcdToText(VarToBcd(aValue));
    return os::VarToStr(aValue);
}

// The view refers to a constant with static storage, so callers may keep it.
std::u16string_view krReparseAllText() { return kReparseAll; }

}  // namespace kr
