/*
 * Exercises the built-in functions through the lookup and call entry points, so that name
 * resolution, argument checks and evaluation are tested together. Small helpers build typed
 * arguments, Call finds a definition and evaluates it, and ErrorOf turns a raised exception into
 * its message text. Functions of plain values run without a context, while those that report
 * statement state get a TkrSqlContext, first without a database and in the last test with a real
 * session and database proxy. The context tests depend on the order of their steps, because they
 * change the state between calls and read the change back.
 */
#include "engine/sql/routines/builtin_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/dictionary/bcd.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/sql_test_support.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/tree_test_support.h"
#include "platform/date_time.h"

namespace kr {
namespace {

using os::Variant;

// The argument has no locale. A test that needs one sets it on the returned copy, as the German
// case mapping does.
TkrBuiltinArg Arg(Variant aValue, TkrFieldType aType) {
    return TkrBuiltinArg{std::move(aValue), aType, nullptr, 0};
}
// The value is narrowed to 32 bits, so a 64-bit argument such as INT64_MIN has to be built with
// Arg and krtInt64.
TkrBuiltinArg I(int64_t v) { return Arg(Variant::FromInt32(static_cast<int32_t>(v)), krtInt32); }
TkrBuiltinArg D(double v) { return Arg(Variant::FromDouble(v), krtDouble); }
TkrBuiltinArg S(const char16_t* v) { return Arg(Variant::FromString(v), krtNullString); }
// A NULL still carries a declared type, because type checks look at the declaration and not at the
// value.
TkrBuiltinArg N(TkrFieldType aType = krtInt32) { return Arg(Variant::Null(), aType); }

Variant Call(std::u16string_view aName, std::vector<TkrBuiltinArg> aArgs, TkrSqlContext* aContext = nullptr) {
    const TkrBuiltinFunctionDef* def = krFindBuiltinFunction(aName);
    if (def == nullptr) ADD_FAILURE() << "no function";
    return krCallBuiltin(*def, aArgs, aContext);
}
// Runs without a context, so a function that reads one shows its behaviour for a null context
// here.
std::u16string ErrorOf(std::u16string_view aName, std::vector<TkrBuiltinArg> aArgs) {
    return test::MessageOf([&] { Call(aName, aArgs); });
}

TEST(BuiltinFunctions, Results) {
    EXPECT_EQ(Call(u"ABS", {I(-5)}).AsInt64(), 5);
    EXPECT_EQ(Call(u"abs", {D(-2.5)}).AsDouble(), 2.5);
    // The decimal goes in and comes back as BCD, and its text has no trailing zero: -12.50 gives
    // 12.5.
    EXPECT_EQ(
        krFmtBcdToText(VarToBcd(Call(u"ABS", {Arg(krFmtBcdToVariant(krStrToFmtBcd(u"-12.50")), krtFmtBCD)}))),
        u"12.5");
    // The remainder takes the sign of the dividend: -7 = 3 * -2 - 1, and 7 = -3 * -2 + 1.
    EXPECT_EQ(Call(u"MOD", {I(-7), I(3)}).AsInt32(), -1);
    EXPECT_EQ(Call(u"MOD", {I(7), I(-3)}).AsInt32(), 1);
    // A fractional operand is rounded to a whole number first: 7.6 becomes 8 and 8 mod 3 is 2,
    // where truncation to 7 would give 1.
    EXPECT_EQ(Call(u"MOD", {D(7.6), I(3)}).AsInt32(), 2);
    // The quotient of INT64_MIN and -1 does not fit in 64 bits, so a plain C++ remainder would be
    // undefined; the expected result is 0.
    EXPECT_EQ(Call(u"MOD", {Arg(Variant::FromInt64(INT64_MIN), krtInt64), I(-1)}).AsInt64(), 0);
    // ROUND moves a half away from zero, while BROUND moves it to the even neighbour, so 2.5 gives
    // 3 with one and 2 with the other.
    EXPECT_EQ(Call(u"ROUND", {D(-2.5)}).AsDouble(), -3);
    EXPECT_EQ(Call(u"ROUND", {D(2.5)}).AsDouble(), 3);
    EXPECT_EQ(Call(u"BROUND", {D(2.5)}).AsInt64(), 2);
    EXPECT_EQ(Call(u"BROUND", {D(3.5)}).AsInt64(), 4);
    // Truncation would give 2 and -2 for these two calls, so they tell real ceiling and floor from
    // a plain cast.
    EXPECT_EQ(Call(u"CEILING", {D(2.1)}).AsInt32(), 3);
    EXPECT_EQ(Call(u"FLOOR", {D(-2.1)}).AsInt32(), -3);
    // The base is the first argument: the logarithm of 8 to base 2 is 3.
    EXPECT_DOUBLE_EQ(Call(u"LOG", {I(2), I(8)}).AsDouble(), 3);
    EXPECT_DOUBLE_EQ(Call(u"POWER", {I(2), I(10)}).AsDouble(), 1024);
    EXPECT_DOUBLE_EQ(Call(u"ATN2", {I(1), I(1)}).AsDouble(), std::atan2(1.0, 1.0));
    EXPECT_DOUBLE_EQ(Call(u"PI", {}).AsDouble(), 3.141592653589793);
    const double r = Call(u"RAND", {}).AsDouble();
    EXPECT_TRUE(r >= 0 && r < 1);
    EXPECT_EQ(Call(u"TOSTRING", {N()}).AsString(), u"<null>");
    // The text is cut to the given length, and a negative length gives an empty text, not an
    // error.
    EXPECT_EQ(Call(u"TOSTRINGLEN", {S(u"abcdef"), I(3)}).AsString(), u"abc");
    EXPECT_EQ(Call(u"TOSTRINGLEN", {S(u"abcdef"), I(-1)}).AsString(), u"");
    EXPECT_EQ(Call(u"TOSTRING", {Arg(Variant::FromBytes({0x0A, 0xFF}), krtBlob)}).AsString(), u"[0AFF]");
    EXPECT_EQ(Call(u"TOSTRING", {Arg(Variant::FromDate(os::EncodeDate(2024, 3, 5)), krtDate)}).AsString(),
              u"2024-03-05");
    // The fraction of a date value is the part of the day, so 0.5 is noon. The declared type
    // decides whether the time is printed.
    EXPECT_EQ(
        Call(u"TOSTRING", {Arg(Variant::FromDate(os::EncodeDate(2024, 3, 5) + 0.5), krtDateTime)}).AsString(),
        u"2024-03-05 12:00:00.000");
    EXPECT_EQ(Call(u"NCHR", {I(65)}).AsString(), u"A");
    // NCHR accepts 0 and gives a text of one zero unit. The expected value is built by count,
    // since a literal would end at the zero.
    EXPECT_EQ(Call(u"NCHR", {I(0)}).AsString(), std::u16string(1, u'\0'));
    // CHR uses the low byte of its argument: 321 = 256 + 65, and 65 is the letter A.
    EXPECT_EQ(Call(u"CHR", {I(321)}).AsString(), u"A");
    EXPECT_EQ(Call(u"ORD", {S(u"A")}).AsInt32(), 65);
    // Two NULLs count as equivalent, one NULL does not match a value, and numbers of different
    // types compare by value.
    EXPECT_TRUE(Call(u"EQUIVALENT", {N(), N()}).AsBoolean());
    EXPECT_FALSE(Call(u"EQUIVALENT", {I(1), N()}).AsBoolean());
    EXPECT_TRUE(Call(u"EQUIVALENT", {I(1), D(1.0)}).AsBoolean());
    EXPECT_TRUE(Call(u"ODD", {I(7)}).AsBoolean());
    EXPECT_EQ(Call(u"UPPER", {S(u"abcä")}).AsString(), u"ABCä");  // ASCII only without a locale
    EXPECT_EQ(Call(u"LOWER", {S(u"ABC")}).AsString(), u"abc");
    // Under a locale every letter maps, from a UTF-16 text or any other value's text.
    TkrLocaleDescriptor german(nullptr);
    german.SetLocale(1031);
    struct Case {
        const char16_t* name;
        Variant value;
        const char16_t* mapped;
    };
    for (const Case& c : {Case{u"UPPER", Variant::FromString(u"abc\u00e4"), u"ABC\u00c4"},
                          Case{u"LOWER", Variant::FromString(u"\u00c4BC"), u"\u00e4bc"},
                          Case{u"UPPER", Variant::FromAnsiString("abc"), u"ABC"},
                          Case{u"UPPER", Variant::FromInt32(12), u"12"}}) {
        // Every case is declared as text, even the integer, so the value's own kind is what varies
        // here.
        TkrBuiltinArg arg = Arg(c.value, krtNullString);
        arg.Locale = &german;
        EXPECT_EQ(Call(c.name, {arg}).AsString(), c.mapped) << os::Utf16ToUtf8(c.name);
    }
}

// Without a locale exactly the ASCII letters map, whatever the other units and the text's length.
TEST(BuiltinFunctions, CaseMappingWithoutLocaleMovesAsciiLettersAlone) {
    std::u16string every;
    // The counter is wider than 16 bits because a char16_t would wrap from 0xFFFF to 0 and the
    // loop would not end.
    for (uint32_t unit = 0; unit <= 0xFFFF; ++unit) every.push_back(static_cast<char16_t>(unit));
    for (const bool upper : {true, false}) {
        const char16_t first = upper ? u'a' : u'A';
        // The lengths lie below, at and above 8, and 23 is 2 * 8 + 7, so an implementation working
        // on groups of units is tested with leftovers too.
        for (const size_t length :
             {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{23}, every.size()}) {
            // Texts starting at each of a few places, so that letters fall at every place of a run.
            for (const size_t from : {size_t{0}, size_t{0x3B}, size_t{0x5F}, size_t{0xFFF0}}) {
                // From 0x3B the letter A (0x41) is at index 6, the last unit of a text of length
                // 7. From 0xFFF0 only 16 units remain, so longer requests are cut short.
                const std::u16string text = every.substr(from, length);
                std::u16string expected = text;
                for (char16_t& c : expected)
                    if (c >= first && c < first + 26) c = static_cast<char16_t>(upper ? c - 32 : c + 32);
                EXPECT_EQ(Call(upper ? u"UPPER" : u"LOWER", {Arg(Variant::FromString(text), krtNullString)})
                              .AsString(),
                          expected)
                    << upper << " " << length << " " << from;
            }
        }
    }
}

TEST(BuiltinFunctions, NullArgumentsGiveNullBeforeAnyCheck) {
    // The NULL is declared as text, so a type check made first would raise the numeric argument
    // message for functions such as ABS.
    for (const char16_t* name : {u"ABS", u"ATAN", u"CEILING", u"SQRT", u"ORD", u"NCHR", u"CHR", u"UPPER"}) {
        EXPECT_TRUE(Call(name, {N(krtNullString)}).IsNull()) << os::Variant::FromString(name).AsAnsiString();
    }
    EXPECT_TRUE(Call(u"MOD", {I(1), N()}).IsNull());
}

TEST(BuiltinFunctions, Errors) {
    struct Case {
        const char16_t* name;
        std::vector<TkrBuiltinArg> args;
        const char16_t* message;
    };
    // The range cases lie outside their limits: 3000000000 is above 2147483647 and 65536 is one
    // above 65535. ORD is tried with a text too long, an empty text and a number, since the number
    // has a message of its own.
    const Case cases[] = {
        {u"ATAN", {S(u"x")}, u"The ARCTAN function only accepts numeric argument values"},
        {u"MOD", {I(1), S(u"x")}, u"The MOD function only accepts numeric argument values"},
        {u"CEILING",
         {D(3000000000.0)},
         u"The CEILING function only accepts argument values in the INTEGER range"},
        {u"NCHR", {I(65536)}, u"The NCHR function only accepts argument values in the WORD range"},
        {u"CHR", {I(0)}, u"The CHR function does not accept 0 as an argument."},
        {u"SQRT", {I(-1)}, u"The SQRT function only accepts argument values greater or equal to zero"},
        {u"ORD", {S(u"AB")}, u"Error in argument to ORD standard function. A string with length 1 expected"},
        {u"ORD", {S(u"")}, u"Error in argument to ORD standard function. A string with length 1 expected"},
        {u"ORD", {I(5)}, u"Error in argument to ORD standard function. String type expected"},
        {u"MOD", {I(5), I(0)}, u"Division by zero"},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.name, c.args), c.message);
}

TEST(BuiltinFunctions, ReparseAllText) {
    const Variant text = Call(u"SYS_REPARSEALL", {});
    EXPECT_EQ(text.AsString().size(), 1855u);
    // 81 lines joined by CR LF, no line break of another kind.
    size_t breaks = 0;
    for (size_t at = text.AsString().find(u'\n'); at != std::u16string::npos;
         at = text.AsString().find(u'\n', at + 1)) {
        ++breaks;
        EXPECT_EQ(text.AsString()[at - 1], u'\r');
    }
    // 81 lines need 80 separators, because the last line ends with a semicolon and not with a
    // break.
    EXPECT_EQ(breaks, 80u);
    // 58 units are the 56 of the first line and its CR LF.
    EXPECT_EQ(text.AsString().substr(0, 58), u"CREATE OR ALTER FUNCTION SYS_REPARSEALL_IMPLEMENTATION()\r\n");
    EXPECT_EQ(text.AsString().back(), u';');
}

TEST(BuiltinFunctions, ReturnSizesBelongToTheCall) {
    const TkrBuiltinFunctionDef& len = *krFindBuiltinFunction(u"TOSTRINGLEN");
    const std::vector<TkrBuiltinArg> three{S(u"abcdef"), I(3)};
    const std::vector<TkrBuiltinArg> seven{S(u"abcdef"), I(7)};
    EXPECT_EQ(krBuiltinReturnSize(len, three, false), 3);
    EXPECT_EQ(krBuiltinReturnSize(len, seven, false), 7);
    // The first question is asked again after the call with 7, which shows that the size of one
    // call does not stay behind in the shared definition.
    EXPECT_EQ(krBuiltinReturnSize(len, three, false), 3);
    const TkrBuiltinFunctionDef& str = *krFindBuiltinFunction(u"TOSTRING");
    // A constant argument is measured by its text, and 12345 has 5 digits. Otherwise the size
    // comes from the type alone, so the value 1 still gives 40.
    EXPECT_EQ(krBuiltinReturnSize(str, std::vector<TkrBuiltinArg>{I(12345)}, true), 5);
    EXPECT_EQ(krBuiltinReturnSize(str, std::vector<TkrBuiltinArg>{I(1)}, false), 40);
    EXPECT_EQ(krBuiltinReturnSize(str, std::vector<TkrBuiltinArg>{D(1)}, false), 40);
}

TEST(BuiltinFunctions, ValuesOfTheContext) {
    EXPECT_EQ(krBuiltinFunctionDefs().size(), 50u);
    const os::DateTime start = os::EncodeDate(2024, 3, 5) + os::EncodeTime(10, 20, 30, 400);
    TkrSqlContext context(nullptr, start, nullptr);
    EXPECT_DOUBLE_EQ(Call(u"CURRENT_DATE", {}, &context).AsDouble(), os::EncodeDate(2024, 3, 5));
    // Splitting the time from a day count loses low bits of the double, hence a tolerance: 1e-9
    // days is about 0.09 milliseconds.
    for (const char16_t* name : {u"CURRENT_TIME", u"LOCALTIME"})
        EXPECT_NEAR(Call(name, {}, &context).AsDouble(), os::EncodeTime(10, 20, 30, 400), 1e-9);
    for (const char16_t* name :
         {u"CURRENT_TIMESTAMP", u"LOCALTIMESTAMP", u"current_datetime", u"LOCALDATETIME"})
        EXPECT_DOUBLE_EQ(Call(name, {}, &context).AsDouble(), start);
    EXPECT_EQ(Call(u"@@FETCH_STATUS", {}, &context).AsInt32(), -1);
    context.FetchStatus = 1;
    EXPECT_EQ(Call(u"@@FETCH_STATUS", {}, &context).AsInt32(), 1);
    context.SetTriggerAction(taUpdating);
    EXPECT_TRUE(Call(u"UPDATING", {}, &context).AsBoolean());
    EXPECT_FALSE(Call(u"INSERTING", {}, &context).AsBoolean());
    EXPECT_FALSE(Call(u"DELETING", {}, &context).AsBoolean());
    EXPECT_EQ(ErrorOf(u"ERROR_MESSAGE", {}),
              u"The ERROR_MESSAGE function may only be called from within a CATCH phrase");
    EXPECT_EQ(Call(u"ERROR_CODE", {}, &context).AsInt64(), 0);
    context.SetExceptionMessage(u"A SIGNAL has been raised");
    // The code has its top bit set and must come back as 4294967280, not as a negative number.
    context.SetExceptionErrorCode(0xFFFFFFF0u);
    EXPECT_EQ(Call(u"ERROR_MESSAGE", {}, &context).AsString(), u"A SIGNAL has been raised");
    EXPECT_EQ(Call(u"ERROR_CODE", {}, &context).AsInt64(), 0xFFFFFFF0);
    context.SetRowsAffected(3);
    context.SetRowsRead(7);
    EXPECT_EQ(Call(u"ROWSAFFECTED", {}, &context).AsInt64(), 3);
    EXPECT_EQ(Call(u"ROWSREAD", {}, &context).AsInt64(), 7);
    // No database: no user, no auto-increment value, no options.
    EXPECT_TRUE(Call(u"IDENTITY", {}, &context).IsNull());
    EXPECT_TRUE(Call(u"USER", {}, &context).IsNull());
    EXPECT_EQ(Call(u"OPTION", {S(u"X")}, &context).AsString(), u"");
    const std::u16string guid = Call(u"NEWGUID", {}).AsString();
    // 38 units are 32 hexadecimal digits, 4 hyphens and 2 braces; the digits above 9 are upper
    // case.
    EXPECT_EQ(guid.size(), 38u);
    EXPECT_EQ(guid.front(), u'{');
    EXPECT_EQ(guid.find_first_of(u"abcdef"), std::u16string::npos);
    EXPECT_NE(Call(u"NEWGUID", {}).AsString(), guid);
}

// The user, auto-increment value and options come from the session and database of the statement.
class SessionFunctionsTest : public test_sql::SqlEngineFixture {};

TEST_F(SessionFunctionsTest, UserIdentityAndOptions) {
    TkrSqlDatabaseProxyRef proxy = krAcquireDatabaseProxy(Db, 2048, dmDisabled);
    TkrSqlContext context(proxy.get(), os::Now(), nullptr);
    for (const char16_t* name : {u"CURRENT_USER", u"SESSION_USER", u"USER"})
        EXPECT_EQ(Call(name, {}, &context).AsString(), u"u");
    EXPECT_TRUE(Call(u"LASTAUTOINC", {}, &context).IsNull());
    // With a value set on the database alone the function gives 5; once the proxy is given 9, it
    // gives 9.
    Db->SetLastAutoInc(5);
    EXPECT_EQ(Call(u"IDENTITY", {}, &context).AsInt64(), 5);
    proxy->SetLastAutoInc(9);
    EXPECT_EQ(Call(u"LASTAUTOINC", {}, &context).AsInt64(), 9);
    EXPECT_EQ(Session->OptionSet(u"MYOPTION", u"yes"), 0u);
    EXPECT_EQ(Call(u"OPTION", {S(u"MYOPTION")}, &context).AsString(), u"yes");
    EXPECT_EQ(Call(u"OPTION", {S(u"NOSUCHOPTION")}, &context).AsString(), u"");
    // An unknown option gives an empty text, but a NULL name raises an exception instead of giving
    // NULL.
    EXPECT_THROW(Call(u"OPTION", {N(krtNullString)}, &context), os::Exception);  // a NULL name
}

}  // namespace
}  // namespace kr
