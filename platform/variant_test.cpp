/*
 * Exercises the Variant value type of kr::os: its type numbers, conversions, arrays, copying,
 * ordering and unary operators, first for the built-in kinds and then for a custom kind defined
 * here. Conversion rows for both groups go through one checker, which compares the result's kind
 * and value, or the error's class and text. The custom kind plugs into Variant through a handler
 * object that has to be registered before values of it can be made. Its counter of live payloads
 * is shared by the whole process, so tests compare it with a reading taken at their start rather
 * than with zero.
 */
#include "platform/variant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace kr::os {
namespace {

// Converts to UTF-8 so that texts can be compared with narrow literals and streamed into failure
// messages.
std::string U8(std::u16string_view text) { return Utf16ToUtf8(text); }

// A member or alignment change that alters the size stops the build here, before any test runs.
static_assert(sizeof(Variant) == 40, "variants stay compact");
// The numbers are pinned because other code may store or compare them. Array kinds are the
// varArray flag plus the element's number: 0x2000 + 17 (varByte) is 0x2011, and 0x2000 + 12
// (varVariant) is 0x200C.
static_assert(varEmpty == 0 && varNull == 1 && varSmallint == 2 && varInteger == 3 && varSingle == 4 &&
              varDouble == 5 && varCurrency == 6 && varDate == 7 && varOleStr == 8 && varBoolean == 11 &&
              varVariant == 12 && varShortInt == 16 && varByte == 17 && varWord == 18 && varLongWord == 19 &&
              varInt64 == 20 && varUInt64 == 21 && varString == 0x100 && varUString == 0x102 &&
              varArray == 0x2000 && varByteArray == 0x2011 && varVariantArray == 0x200C);

// The constructor overload picks the kind from the C++ type of its argument, so 1, 1u and
// int64_t{1} give three different kinds, and a single u'x' is a text rather than a number. Kinds
// that share a C++ type with another, such as a date with a double, need a named factory.
TEST(VariantTest, KindsReportTheirTypeNumbers) {
    const struct {
        Variant value;
        TVarType type;
    } cases[] = {
        {Variant(), varEmpty},
        {Variant::Null(), varNull},
        {Variant::FromInt8(-1), varShortInt},
        {Variant::FromInt16(-1), varSmallint},
        {Variant(1), varInteger},
        {Variant(int64_t{1}), varInt64},
        {Variant::FromUInt8(1), varByte},
        {Variant::FromUInt16(1), varWord},
        {Variant(1u), varLongWord},
        {Variant(uint64_t{1}), varUInt64},
        {Variant(1.5f), varSingle},
        {Variant(1.5), varDouble},
        {Variant(Currency{1}), varCurrency},
        {Variant::FromDate(1.5), varDate},
        {Variant(true), varBoolean},
        {Variant(u"x"), varUString},
        {Variant(u'x'), varUString},
        {Variant::FromOleStr(u"x"), varOleStr},
        {Variant::FromAnsiString("x"), varString},
        {Variant(std::vector<uint8_t>{1, 2}), varByteArray},
        {Variant::ArrayOf({Variant(1), Variant(u"a")}), varVariantArray},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.Type(), c.type) << U8(VarTypeAsText(c.type));
    EXPECT_EQ(U8(VarTypeAsText(varInteger)), "Integer");
    EXPECT_EQ(U8(VarTypeAsText(varUString)), "UnicodeString");
    EXPECT_EQ(U8(VarTypeAsText(varString)), "String");
    EXPECT_EQ(U8(VarTypeAsText(varByteArray)), "Array Byte");
    // A number without a name is shown as a dollar sign and four hex digits, so 15 gives $000F
    // instead of an error.
    EXPECT_EQ(U8(VarTypeAsText(static_cast<TVarType>(0x0F))), "$000F");
}

// One conversion: a source value, the target kind, and the expected result or error text.
struct ConversionCase {
    // Rows that expect an error leave the expected value as {}, an Empty variant which the checker
    // does not look at.
    Variant source;
    TVarType target;
    Variant expected;        // checked when `error` is empty
    const char* error = "";  // the EVariantError text
    bool overflow = false;   // EVariantOverflowError rather than EVariantTypeCastError
};

// Runs each row under a trace naming its source and target kinds, so a failure can be traced to
// its row. A failed expectation is recorded and the loop goes on to the next row; an exception of
// another class escapes and ends the test.
void CheckConversions(const std::vector<ConversionCase>& cases) {
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(U8(VarTypeAsText(c.source.Type()) + u" -> " + VarTypeAsText(c.target)));
        if (*c.error == 0) {
            const Variant result = c.source.ChangeType(c.target);
            // The kind needs its own check because == also matches across kinds: Variant(1) equals
            // Variant(1.0), so a result of the wrong kind would pass the next line.
            EXPECT_EQ(result.Type(), c.expected.Type());
            EXPECT_TRUE(result == c.expected) << U8(VarToStr(result));
            continue;
        }
        try {
            c.source.ChangeType(c.target);
            // Reached when the conversion returns normally. ADD_FAILURE records the failure
            // without throwing, so neither handler below runs for it.
            ADD_FAILURE() << "no error";
        } catch (const EVariantOverflowError& e) {
            // The flag ties the row to an exception class as well as a text, so an overflow
            // reported as a type cast error fails even if its message matches.
            EXPECT_TRUE(c.overflow);
            EXPECT_EQ(U8(e.Message()), c.error);
        } catch (const EVariantTypeCastError& e) {
            EXPECT_FALSE(c.overflow);
            EXPECT_EQ(U8(e.Message()), c.error);
        }
    }
}

// Two failures are kept apart. A source that cannot be read as the target kind, such as "abc",
// Null or an array, gives a type cast error. A readable number outside the target's range gives an
// overflow: 300 does not fit a Byte, and 9.3e18 is above the Int64 maximum of about 9.22e18. For
// an array turned into bytes the message names the kinds of the element, Integer and Byte, not
// those of the arrays.
TEST(VariantTest, ConversionTable) {
    // NaN is a number without an integer value, and its row expects the overflow error, not the
    // type cast error.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Currency counts ten-thousandths: 25000 is 2.5 and rounds to 2, 35000 is 3.5 and rounds to 4,
    // and -15001 is just past -1.5 and gives -2. The integer 9007199254740993 is 2^53 + 1, which a
    // double cannot hold, so its text comes out right only if it is not passed through one. True
    // becomes Byte 255, the low eight bits of -1, although the Integer -1 overflows a LongWord.
    const std::vector<ConversionCase> cases = {
        // floating values and currency round half to even
        {Variant(2.5), varInteger, Variant(2)},
        {Variant(3.5), varInteger, Variant(4)},
        {Variant(-2.5), varInteger, Variant(-2)},
        {Variant(Currency{25000}), varInteger, Variant(2)},
        {Variant(Currency{35000}), varInteger, Variant(4)},
        {Variant(Currency{-15001}), varInt64, Variant(int64_t{-2})},
        {Variant::FromDate(1.75), varInteger, Variant(2)},
        // texts
        {Variant(u"42"), varInteger, Variant(42)},
        {Variant(u" 42 "), varInteger, Variant(42)},
        {Variant(u"$1F"), varByte, Variant::FromUInt8(31)},
        {Variant(u"1.5"), varInteger, Variant(2)},
        {Variant(u"18446744073709551615"), varUInt64, Variant(UINT64_MAX)},
        {Variant(u"9223372036854775807"), varInt64, Variant(INT64_MAX)},
        {Variant(u"abc"),
         varInteger,
         {},
         "Could not convert variant of type (UnicodeString) into type (Integer)"},
        {Variant(u""),
         varInteger,
         {},
         "Could not convert variant of type (UnicodeString) into type (Integer)"},
        {Variant::FromOleStr(u"x"),
         varDouble,
         {},
         "Could not convert variant of type (OleStr) into type (Double)"},
        {Variant(u"1.5"), varDouble, Variant(1.5)},
        {Variant(u"1e300"),
         varCurrency,
         {},
         "Overflow while converting variant of type (UnicodeString) into type (Currency)",
         true},
        {Variant(u"1.23455"), varCurrency, Variant(Currency{12346})},
        {Variant(u"True"), varBoolean, Variant(true)},
        {Variant(u"FALSE"), varBoolean, Variant(false)},
        {Variant(u"0"), varBoolean, Variant(false)},
        {Variant(u"2"), varBoolean, Variant(true)},
        {Variant(u"maybe"),
         varBoolean,
         {},
         "Could not convert variant of type (UnicodeString) into type (Boolean)"},
        {Variant(u"2024-01-31 10:00:00"), varDate, Variant::FromDate(EncodeDate(2024, 1, 31) + 10.0 / 24)},
        {Variant(u"31.01.2024"),
         varDate,
         {},
         "Could not convert variant of type (UnicodeString) into type (Date)"},
        // ranges
        {Variant(300),
         varByte,
         {},
         "Overflow while converting variant of type (Integer) into type (Byte)",
         true},
        {Variant(-1),
         varLongWord,
         {},
         "Overflow while converting variant of type (Integer) into type (LongWord)",
         true},
        {Variant(128),
         varShortInt,
         {},
         "Overflow while converting variant of type (Integer) into type (ShortInt)",
         true},
        {Variant(-32768), varSmallint, Variant::FromInt16(-32768)},
        // integers held in other widths: the edges of each target, one past them
        {Variant::FromInt64(INT32_MIN), varInteger, Variant(INT32_MIN)},
        {Variant::FromInt64(int64_t{INT32_MAX} + 1),
         varInteger,
         {},
         "Overflow while converting variant of type (Int64) into type (Integer)",
         true},
        {Variant::FromUInt64(UINT32_MAX), varLongWord, Variant::FromUInt32(UINT32_MAX)},
        {Variant::FromUInt64(uint64_t{INT32_MAX} + 1),
         varInteger,
         {},
         "Overflow while converting variant of type (UInt64) into type (Integer)",
         true},
        {Variant::FromInt64(-1),
         varWord,
         {},
         "Overflow while converting variant of type (Int64) into type (Word)",
         true},
        {Variant::FromInt16(-128), varShortInt, Variant::FromInt8(-128)},
        {Variant::FromInt64(-1),
         varUInt64,
         {},
         "Overflow while converting variant of type (Int64) into type (UInt64)",
         true},
        {Variant(1e10),
         varInteger,
         {},
         "Overflow while converting variant of type (Double) into type (Integer)",
         true},
        {Variant(nan),
         varInt64,
         {},
         "Overflow while converting variant of type (Double) into type (Int64)",
         true},
        {Variant(9.3e18),
         varInt64,
         {},
         "Overflow while converting variant of type (Double) into type (Int64)",
         true},
        {Variant(UINT64_MAX),
         varInt64,
         {},
         "Overflow while converting variant of type (UInt64) into type (Int64)",
         true},
        {Variant(int64_t{1'000'000'000'000'000}),
         varCurrency,
         {},
         "Overflow while converting variant of type (Int64) into type (Currency)",
         true},
        {Variant(1e300),
         varCurrency,
         {},
         "Overflow while converting variant of type (Double) into type (Currency)",
         true},
        {Variant(1e39),
         varSingle,
         {},
         "Overflow while converting variant of type (Double) into type (Single)",
         true},
        // Booleans are -1 and 0 as numbers
        {Variant(true), varInteger, Variant(-1)},
        {Variant(true), varByte, Variant::FromUInt8(255)},
        {Variant(false), varDouble, Variant(0.0)},
        {Variant(true), varCurrency, Variant(Currency{-10000})},
        {Variant(7), varBoolean, Variant(true)},
        {Variant(0.0), varBoolean, Variant(false)},
        // Empty is zero, Null is nothing
        {Variant(), varInteger, Variant(0)},
        {Variant(), varUString, Variant(u"")},
        {Variant(), varBoolean, Variant(false)},
        {Variant(), varDate, Variant::FromDate(0)},
        {Variant::Null(), varInteger, {}, "Could not convert variant of type (Null) into type (Integer)"},
        {Variant::Null(),
         varUString,
         {},
         "Could not convert variant of type (Null) into type (UnicodeString)"},
        {Variant::Null(), varDate, {}, "Could not convert variant of type (Null) into type (Date)"},
        {Variant::Null(), varBoolean, {}, "Could not convert variant of type (Null) into type (Boolean)"},
        {Variant::Null(), varNull, Variant::Null()},
        {Variant::Null(), varEmpty, Variant()},
        // to text
        {Variant(true), varUString, Variant(u"True")},
        {Variant(-42), varUString, Variant(u"-42")},
        {Variant(UINT64_MAX), varUString, Variant(u"18446744073709551615")},
        {Variant(int64_t{9007199254740993}), varUString, Variant(u"9007199254740993")},
        {Variant(1.5), varUString, Variant(u"1.5")},
        {Variant(0.1f), varUString, Variant(u"0.1")},
        {Variant(Currency{123400}), varUString, Variant(u"12.34")},
        {Variant::FromDate(EncodeDate(2024, 3, 5) + 0.5), varUString, Variant(u"2024-03-05 12:00:00")},
        {Variant(std::vector<uint8_t>{1}),
         varUString,
         {},
         "Could not convert variant of type (Array Byte) into type (UnicodeString)"},
        {Variant::ArrayOf({Variant(1)}),
         varInteger,
         {},
         "Could not convert variant of type (Array Variant) into type (Integer)"},
        // byte arrays
        {Variant::ArrayOf({Variant(1), Variant(255)}), varByteArray, Variant(std::vector<uint8_t>{1, 255})},
        {Variant::ArrayOf({Variant(256)}),
         varByteArray,
         {},
         "Overflow while converting variant of type (Integer) into type (Byte)",
         true},
        {Variant::FromAnsiString("ab"), varByteArray, Variant(std::vector<uint8_t>{'a', 'b'})},
        {Variant(u"ab"),
         varByteArray,
         {},
         "Could not convert variant of type (UnicodeString) into type (Array Byte)"},
        {Variant(std::vector<uint8_t>{7}), varVariantArray, Variant::ArrayOf({Variant::FromUInt8(7)})},
    };
    CheckConversions(cases);
}

// Each accessor converts as ChangeType would, so a text can be read as a number directly.
TEST(VariantTest, AccessorsAgreeWithChangeType) {
    const Variant v(u"17");
    EXPECT_EQ(v.AsInt8(), 17);
    EXPECT_EQ(v.AsInt16(), 17);
    EXPECT_EQ(v.AsInt32(), 17);
    EXPECT_EQ(v.AsInt64(), 17);
    EXPECT_EQ(v.AsUInt8(), 17);
    EXPECT_EQ(v.AsUInt16(), 17);
    EXPECT_EQ(v.AsUInt32(), 17u);
    EXPECT_EQ(v.AsUInt64(), 17u);
    EXPECT_EQ(v.AsSingle(), 17.0f);
    EXPECT_EQ(v.AsDouble(), 17.0);
    // 17 units are 17 * 10000 = 170000 in the scaled form.
    EXPECT_EQ(v.AsCurrency().Scaled, 170000);
    EXPECT_TRUE(v.AsBoolean());
    EXPECT_EQ(Variant(-1).ChangeType(varInt64).AsInt64(), -1);
    EXPECT_THROW(Variant::Null().AsInt32(), EVariantTypeCastError);
    // VarToStr and AsString differ on Null: the first gives an empty text and the second throws.
    // Callers that may meet Null have to choose between them.
    EXPECT_EQ(U8(VarToStr(Variant::Null())), "");
    EXPECT_THROW(Variant::Null().AsString(), EVariantTypeCastError);
}

// The settings reach both directions, number to text and text to number, and also ChangeType.
TEST(VariantTest, SettingsGovernTextConversions) {
    FormatSettings comma;
    comma.DecimalSeparator = u',';
    EXPECT_EQ(U8(Variant(1.5).AsString(comma)), "1,5");
    EXPECT_EQ(Variant(u"2,5").AsDouble(comma), 2.5);
    EXPECT_EQ(Variant(u"2,5").AsCurrency(comma).Scaled, 25000);
    // The text is read as 2.5 with the comma and then rounded half to even, which gives 2.
    EXPECT_EQ(Variant(u"2,5").ChangeType(varInteger, comma).AsInt32(), 2);
    // Without the settings a comma is not taken as the decimal separator, and the text is refused
    // as a whole rather than read up to the comma as 2.
    EXPECT_THROW(Variant(u"2,5").AsDouble(), EVariantTypeCastError);
}

// The expectations hold for a process whose code page is 1252; under another one the same bytes
// would stand for other characters.
TEST(VariantTest, AnsiTextUsesTheProcessCodePage) {
    const Variant ansi = Variant::FromAnsiString("caf\xE9 \x80");  // cp1252: é and the euro sign
    EXPECT_EQ(ansi.AsString(), u"caf\u00E9 \u20AC");
    EXPECT_EQ(Variant(u"caf\u00E9 \u20AC").AsAnsiString(), "caf\xE9 \x80");
    // A character the code page lacks turns into a question mark without an error, so going
    // through an ANSI text can lose data silently.
    EXPECT_EQ(Variant(u"\u4E2D").AsAnsiString(), "?");
    // The reference gives the stored bytes, not a text converted to UTF-16 and back.
    EXPECT_EQ(ansi.AnsiStringRef(), "caf\xE9 \x80");
    EXPECT_EQ(Variant::FromAnsiString("12").AsInt32(), 12);
}

TEST(VariantTest, ArraysHaveBounds) {
    // Both bounds are inclusive, so 1 to 3 makes three elements, and each access takes an index
    // counted from the lower bound.
    Variant array = Variant::CreateArray(1, 3);
    EXPECT_EQ(array.ArrayLowBound(), 1);
    EXPECT_EQ(array.ArrayHighBound(), 3);
    EXPECT_TRUE(array.ArrayElement(2).IsEmpty());
    array.SetArrayElement(2, Variant(u"two"));
    EXPECT_EQ(array.ArrayElement(2).AsString(), u"two");
    EXPECT_THROW(array.ArrayElement(0), EVariantError);
    EXPECT_THROW(array.ArrayElement(4), EVariantError);
    // The index is chosen for the range check: INT32_MIN minus the lower bound 1 does not fit in
    // 32 bits, so a check that subtracts in that width could wrap round to a valid-looking offset.
    EXPECT_THROW(array.SetArrayElement(INT32_MIN, Variant(1)), EVariantError);
    EXPECT_EQ(Variant::CreateArray(5, 4).ArrayHighBound(), 4);  // empty

    // A variant made from a byte vector starts at index 0, so two bytes have the high bound 1.
    // Elements are read as Byte variants and converted to Byte when written, which is why 255 is
    // stored and 256 overflows.
    Variant bytes(std::vector<uint8_t>{9, 8});
    EXPECT_EQ(bytes.ArrayHighBound(), 1);
    EXPECT_EQ(bytes.ArrayElement(1).Type(), varByte);
    EXPECT_EQ(bytes.ArrayElement(1).AsInt32(), 8);
    bytes.SetArrayElement(0, Variant(255));
    EXPECT_EQ(bytes.BytesRef()[0], 255);
    EXPECT_THROW(bytes.SetArrayElement(0, Variant(256)), EVariantOverflowError);
    try {
        Variant(5).ArrayLowBound();
        ADD_FAILURE();
    } catch (const EVariantError& e) {
        EXPECT_EQ(U8(e.Message()), "Variant is not an array");
    }
    // StringRef refers to stored text and does not convert, so a number is refused here even
    // though AsString would turn it into text.
    EXPECT_THROW(Variant(5).StringRef(), EVariantTypeCastError);
}

TEST(VariantTest, CopyAndMoveKeepValuesApart) {
    // The text is longer than the inline buffer of the usual string implementations, so copying
    // and moving have to deal with a heap block.
    Variant text(u"some text that is long enough to live on the heap");
    Variant copy = text;
    EXPECT_EQ(copy.StringRef(), text.StringRef());
    Variant moved = std::move(text);
    EXPECT_TRUE(text.IsEmpty());  // a moved-from variant is empty
    EXPECT_EQ(moved.StringRef(), copy.StringRef());

    // The inner array's lower bound is 7, so its two elements have the indices 7 and 8 for
    // ArrayElement. ArrayRef gives the underlying container, where the same elements are at 0 and
    // 1.
    Variant nested = Variant::ArrayOf({Variant(u"a"), Variant::ArrayOf({Variant(1), Variant(2)}, 7)});
    Variant nested_copy = nested;
    // Writes through two levels of the original. The copy still reads 1, which shows that nested
    // arrays are copied in depth and not shared.
    nested.ArrayRef()[1].ArrayRef()[0] = Variant(99);
    EXPECT_EQ(nested_copy.ArrayElement(1).ArrayElement(7).AsInt32(), 1);
    EXPECT_EQ(nested_copy.ArrayElement(1).ArrayLowBound(), 7);

    Variant self(u"x");
    const Variant& alias = self;
    // Source and target are the same object here, so an assignment that freed the old text before
    // copying would read freed memory.
    self = alias;
    EXPECT_EQ(self.AsString(), u"x");
    self = Variant(3);  // string to number and back
    EXPECT_EQ(self.AsInt32(), 3);
    self = Variant::FromAnsiString("y");
    EXPECT_EQ(self.AsString(), u"y");
}

// Every kind of value copied and moved over every kind of target: inline numbers over owned texts and
// arrays and the other way round, text over text (which keeps the target's buffer).
TEST(VariantTest, AssignmentAcrossKinds) {
    // Covers kinds stored as plain numbers, kinds that own text and kinds that own arrays. Both
    // loops run over this list, which gives 12 * 12 = 144 pairs, each kind over itself included.
    const std::vector<Variant> values = {
        Variant(),
        Variant::Null(),
        Variant(7),
        Variant(2.5),
        Variant(true),
        Variant::FromDate(45000.25),
        Variant(Currency{123456}),
        Variant(u"short"),
        Variant::FromOleStr(u"an OLE text long enough for the heap of its own"),
        Variant::FromAnsiString("ansi"),
        Variant::FromBytes({1, 2, 3}),
        Variant::ArrayOf({Variant(u"in an array"), Variant(4)}, 3),
    };
    for (const Variant& source : values) {
        for (const Variant& target : values) {
            SCOPED_TRACE(U8(VarTypeAsText(target.Type())) + " <- " + U8(VarTypeAsText(source.Type())));
            // The list is const and used again for later pairs, so assignments work on fresh
            // copies of both source and target.
            Variant copied = target;
            copied = source;
            EXPECT_EQ(copied.Type(), source.Type());
            EXPECT_EQ(Variant::Compare(copied, source), 0);
            // Type and value do not show by themselves that the lower bound came along, so arrays
            // have it checked directly; the last value starts at 3.
            if (source.IsArray()) {
                EXPECT_EQ(copied.ArrayLowBound(), source.ArrayLowBound());
            }

            Variant from = source;
            Variant moved = target;
            moved = std::move(from);
            EXPECT_TRUE(from.IsEmpty());
            EXPECT_EQ(moved.Type(), source.Type());
            EXPECT_EQ(Variant::Compare(moved, source), 0);

            // Moving on from a variant that was itself just filled by a move shows that the target
            // took full ownership and that move construction empties its source too.
            Variant constructed(std::move(moved));
            EXPECT_TRUE(moved.IsEmpty());
            EXPECT_EQ(Variant::Compare(constructed, source), 0);
        }
    }
}

// A value taken from inside the target itself: the element must be read before the array is freed.
TEST(VariantTest, ResetToTextHandsOutAnEmptyTextOfTheKind) {
    // From a text the buffer stays; from any other kind the old value is freed first.
    Variant text(std::u16string(100, u'x'));
    // A text of 100 characters lies on the heap in the usual string implementations, so an
    // unchanged address later means the same block was used again.
    const char16_t* buffer = text.StringRef().data();
    // With no argument the kind becomes OleStr, whatever text kind was held before. The returned
    // reference points into the variant, so writing to it sets the variant's text.
    std::u16string& same = text.ResetToText();
    EXPECT_EQ(text.Type(), varOleStr);
    EXPECT_TRUE(same.empty());
    // Five characters fit the capacity kept from the 100, so the assignment does not allocate and
    // the address checked next stays the same.
    same = u"short";
    EXPECT_EQ(text.StringRef().data(), buffer);
    EXPECT_EQ(text.AsString(), u"short");
    for (Variant v :
         {Variant(5), Variant::Null(), Variant::FromBytes({1, 2}),
          Variant::ArrayOf({Variant(u"a long element text"), Variant(2)}), Variant::FromAnsiString("a")}) {
        // The old value has to be released before the text is set up: the list holds numbers,
        // Null, bytes, an array that owns a text, and an ANSI text.
        v.ResetToText(varUString) = u"t";
        EXPECT_EQ(v.Type(), varUString);
        EXPECT_EQ(v.AsString(), u"t");
        Variant copy(v);
        EXPECT_EQ(copy, v);
    }
    // An ANSI text is stored as narrow bytes, so no UTF-16 string reference can be given for that
    // kind. The refusal must come before the variant is touched, as the unchanged text on the next
    // line shows.
    EXPECT_THROW(text.ResetToText(varString), EVariantError);
    EXPECT_EQ(text.AsString(), u"short");
}

TEST(VariantTest, NumberSettersGiveTheValueOfTheConstructors) {
    // Whatever the variant held (a text, an array with a lower bound, a number), each setter leaves the
    // value its constructor makes: the same kind, value and copy.
    struct Case {
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*Set)(Variant&);
        Variant Expected;
    };
    const Case cases[] = {
        {[](Variant& v) { v.SetNull(); }, Variant::Null()},
        {[](Variant& v) { v.SetBoolean(true); }, Variant(true)},
        {[](Variant& v) { v.SetInt32(-7); }, Variant::FromInt32(-7)},
        {[](Variant& v) { v.SetInt64(INT64_MIN); }, Variant::FromInt64(INT64_MIN)},
        {[](Variant& v) { v.SetDouble(-0.25); }, Variant::FromDouble(-0.25)},
        {[](Variant& v) { v.SetCurrency(Currency{-12345}); }, Variant::FromCurrency(Currency{-12345})},
    };
    // Each of the six setters runs over four starting values: a long text, an array starting at 3,
    // a byte array and a double. A setter that left old storage or an old bound behind would show
    // in the kind, the comparison or the copy.
    for (const Case& c : cases)
        for (Variant v : {Variant(std::u16string(40, u'x')), Variant::ArrayOf({Variant(u"element")}, 3),
                          Variant::FromBytes({1, 2}), Variant(2.5)}) {
            c.Set(v);
            EXPECT_EQ(v.Type(), c.Expected.Type());
            EXPECT_EQ(Variant::Compare(v, c.Expected), 0);
            // Null has no text and AsString throws for it, so the text check is skipped there.
            if (!c.Expected.IsNull()) {
                EXPECT_EQ(v.AsString(), c.Expected.AsString());
            }
            const Variant copy(v);
            EXPECT_EQ(copy, c.Expected);
        }
    Variant integer = Variant::FromInt32(-7);
    EXPECT_EQ(integer.SignedBits(), -7);
    EXPECT_EQ(Variant(-0.25).DoubleBits(), -0.25);
}

TEST(VariantTest, AssigningAnElementOfItselfKeepsTheElement) {
    // Builds a new array for each use, because the assignments below replace the array with one of
    // its own elements. The three elements cover a heap text, a plain number and a nested array.
    const auto make = [] {
        return Variant::ArrayOf({Variant(u"an element text long enough for the heap"), Variant(42),
                                 Variant::ArrayOf({Variant(u"inner")}, 5)});
    };
    for (int32_t index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        const Variant expected = make().ArrayElement(index);
        Variant copied = make();
        // The right side refers into the array that the assignment is about to destroy. The
        // element therefore has to be taken out before the old array is released, or it would be
        // read after being freed.
        copied = copied.ArrayRef()[static_cast<size_t>(index)];
        EXPECT_EQ(Variant::Compare(copied, expected), 0);
        Variant moved = make();
        // The move has the same hazard: emptying the element and freeing the array must happen in
        // an order that keeps the element's value.
        moved = std::move(moved.ArrayRef()[static_cast<size_t>(index)]);
        EXPECT_EQ(Variant::Compare(moved, expected), 0);
    }
    Variant self(u"kept");
    Variant& alias = self;
    // A move normally leaves its source Empty. When source and target are one object the value
    // must survive, so the text is still there.
    self = std::move(alias);
    EXPECT_EQ(self.AsString(), u"kept");
}
TEST(VariantTest, CompareIsATotalOrder) {
    std::vector<Variant> values = {
        Variant(u"b"),
        Variant(2),
        Variant(),
        Variant::Null(),
        Variant(std::numeric_limits<double>::quiet_NaN()),
        Variant(1.5),
        Variant(true),
        Variant::FromAnsiString("a"),
        Variant(std::vector<uint8_t>{1}),
        Variant(int64_t{-5}),
        Variant(std::numeric_limits<double>::infinity()),
        Variant::ArrayOf({Variant(1)}),
        Variant(UINT64_MAX),
    };
    // std::sort needs a strict weak ordering, and a broken one is undefined behavior. The NaN in
    // the list is the critical value, because plain < makes it neither less nor greater than any
    // number.
    std::sort(values.begin(), values.end(),
              [](const Variant& a, const Variant& b) { return Variant::Compare(a, b) < 0; });
    std::vector<std::string> order;
    for (const Variant& v : values)
        order.push_back(U8(VarTypeAsText(v.Type())) + ":" + (v.IsArray() ? "?" : U8(VarToStr(v))));
    // Kinds come in groups: Empty, Null, numbers, texts, byte arrays, variant arrays. Numbers are
    // ordered by value whatever their kind, with NaN after infinity. True counts as 1 here, so it
    // lies between -5 and 1.5, although it converts to the Integer -1.
    EXPECT_EQ(order, (std::vector<std::string>{"Empty:", "Null:", "Int64:-5", "Boolean:True", "Double:1.5",
                                               "Integer:2", "UInt64:18446744073709551615", "Double:INF",
                                               "Double:NAN", "String:a", "UnicodeString:b", "Array Byte:?",
                                               "Array Variant:?"}))
        << "arrays have no text; their names show";
}

TEST(VariantTest, EqualityAcrossKinds) {
    EXPECT_TRUE(Variant(1) == Variant(int64_t{1}));
    EXPECT_TRUE(Variant(1) == Variant(1.0));
    EXPECT_TRUE(Variant(1) == Variant(Currency{10000}));
    EXPECT_TRUE(Variant(true) == Variant(1));  // Booleans order as 0 and 1
    EXPECT_TRUE(Variant(u"a") == Variant::FromOleStr(u"a"));
    EXPECT_TRUE(Variant(u"a") == Variant::FromAnsiString("a"));
    // Comparison does not parse texts: numbers and texts are separate groups, so 1 and "1" differ.
    EXPECT_FALSE(Variant(1) == Variant(u"1"));
    EXPECT_FALSE(Variant() == Variant::Null());
    // Unlike IEEE comparison, NaN equals NaN, which sorting and searching need.
    EXPECT_TRUE(Variant(std::numeric_limits<double>::quiet_NaN()) == Variant(std::nan("")));
    EXPECT_LT(Variant::Compare(Variant(INT64_MAX), Variant(UINT64_MAX)), 0);
    // Converting both sides to unsigned would turn -1 into the largest value, so the signs have to
    // be considered first.
    EXPECT_LT(Variant::Compare(Variant(-1), Variant(uint64_t{0})), 0);
    EXPECT_LT(Variant::Compare(Variant(Currency{1}), Variant(1)), 0);
    // When one array is the beginning of the other, the shorter comes first. When the elements are
    // equal, as in the next check, the lower bound decides.
    EXPECT_LT(Variant::Compare(Variant(std::vector<uint8_t>{1}), Variant(std::vector<uint8_t>{1, 0})), 0);
    EXPECT_LT(Variant::Compare(Variant::ArrayOf({Variant(1)}, 0), Variant::ArrayOf({Variant(1)}, 1)), 0);
}

// Negation keeps the kind where the result fits and widens otherwise: Int8 -128 becomes Int64 128.
// Unsigned values become Int64, so 2^63 just fits as INT64_MIN while UINT64_MAX overflows. True is
// -1 as a number, so its negation is the Integer 1. Inversion flips the bits within the kind, 0x0F
// to 0xF0 for a Byte. A double is rounded first: 2.4 becomes 2, and inverting 2 gives -3. The text
// "5" gives Int64 -6, while "true" is read as a Boolean and gives False.
TEST(VariantTest, UnaryOperators) {
    const struct {
        Variant value;
        TVarOp op;
        Variant expected;
        const char* error = "";
    } cases[] = {
        {Variant(5), opNegate, Variant(-5)},
        {Variant::FromInt8(-128), opNegate, Variant(int64_t{128})},  // widened where the kind is too small
        {Variant::FromInt16(7), opNegate, Variant::FromInt16(-7)},
        {Variant(INT64_MIN),
         opNegate,
         {},
         "Overflow while converting variant of type (Int64) into type (Int64)"},
        {Variant(7u), opNegate, Variant(int64_t{-7})},
        {Variant(uint64_t{1} << 63), opNegate, Variant(INT64_MIN)},
        {Variant(UINT64_MAX),
         opNegate,
         {},
         "Overflow while converting variant of type (UInt64) into type (Int64)"},
        {Variant(1.5f), opNegate, Variant(-1.5f)},
        {Variant(1.5), opNegate, Variant(-1.5)},
        {Variant::FromDate(1.5), opNegate, Variant::FromDate(-1.5)},
        {Variant(Currency{1}), opNegate, Variant(Currency{-1})},
        {Variant(Currency{INT64_MIN}),
         opNegate,
         {},
         "Overflow while converting variant of type (Currency) into type (Currency)"},
        {Variant(true), opNegate, Variant(1)},
        {Variant(u"2.5"), opNegate, Variant(-2.5)},
        {Variant(), opNegate, Variant()},
        {Variant::Null(), opNegate, Variant::Null()},
        {Variant(std::vector<uint8_t>{1}), opNegate, {}, "Invalid variant operation"},
        {Variant(true), opNot, Variant(false)},
        {Variant(0), opNot, Variant(-1)},
        {Variant::FromUInt8(0x0F), opNot, Variant::FromUInt8(0xF0)},
        {Variant(uint64_t{0}), opNot, Variant(UINT64_MAX)},
        {Variant(u"5"), opNot, Variant(int64_t{-6})},
        {Variant(u"true"), opNot, Variant(false)},
        {Variant(2.4), opNot, Variant(int64_t{-3})},
        {Variant::Null(), opNot, Variant::Null()},
        {Variant::ArrayOf({Variant(1)}), opNot, {}, "Invalid variant operation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(VarTypeAsText(c.value.Type())) + (c.op == opNegate ? " negated" : " inverted"));
        // UnaryOp changes its operand in place, so it works on a copy of the const row.
        Variant v = c.value;
        if (*c.error != 0) {
            try {
                v.UnaryOp(c.op);
                ADD_FAILURE() << "no error";
            } catch (const EVariantError& e) {
                EXPECT_EQ(U8(e.Message()), c.error);
            }
            continue;
        }
        v.UnaryOp(c.op);
        // The kind is checked apart from the value because Compare finds equal numbers of
        // different kinds equal, which would hide a missing or needless widening.
        EXPECT_EQ(v.Type(), c.expected.Type());
        EXPECT_EQ(Variant::Compare(v, c.expected), 0) << U8(VarToStr(v));
    }
}

// ---------------------------------------------------------------------------------------------------
// Custom kinds, with a kind of the test's own: a number in thousandths held out of line, which counts
// its live payloads.

constexpr TVarType varMilli = static_cast<TVarType>(varFirstCustom + 1);

// Handler for the custom kind. The object holds no value itself: each value is an int64_t on the
// heap, passed in as an untyped payload, and 1500 stands for 1.5. Payloads are created in Make and
// freed in Destroy, so the counter is exact as long as nothing bypasses the two.
class MilliType final : public CustomVariantType {
  public:
    // The constructor is constexpr so that the global handler can be initialized at compile time.
    // The type parameter lets a test build a handler with a number outside the custom range.
    explicit constexpr MilliType(TVarType type = varMilli) noexcept : CustomVariantType(type) {}
    static inline std::atomic<int> live{0};
    // Records the kind of the latest right-hand operand, which shows in what form Variant passes
    // other values to the handler.
    static inline TVarType last_compared = varEmpty;

    // The caller owns the result until it is handed to a variant, which then releases it through
    // Destroy.
    static void* Make(int64_t thousandths) {
        ++live;
        return new int64_t(thousandths);
    }
    static int64_t Of(const void* payload) { return *static_cast<const int64_t*>(payload); }

    std::u16string_view Name() const noexcept override { return u"Milli"; }
    void* Copy(const void* payload) const override { return Make(Of(payload)); }
    // The pointer has to be cast back to the type Make allocated, since deleting through void* is
    // undefined.
    void Destroy(void* payload) const noexcept override {
        --live;
        delete static_cast<int64_t*>(payload);
    }
    // Formats by way of the double, so the decimal separator in the settings applies: 1500 gives
    // "1.5", or "1,5" with a comma.
    std::u16string ToText(const void* payload, const FormatSettings& settings) const override {
        return FloatToStr(ToDouble(payload), settings);
    }
    double ToDouble(const void* payload) const override { return static_cast<double>(Of(payload)) / 1000; }
    // Hands back a magnitude and a sign, and leaves the range check to the conversion that called
    // it: 300000 gives 300, which is then refused for a Byte.
    bool ToInteger(const void* payload, VarWholeNumber& value) const override {
        // In the default rounding mode nearbyint rounds halves to even, matching the built-in
        // kinds: 2500 is 2.5 and gives 2, 3500 gives 4, and -1500 gives -2, returned as magnitude
        // 2 with the negative flag set.
        const double rounded = std::nearbyint(ToDouble(payload));
        // A small negative value such as -0.25 rounds to -0.0, which is not below zero, so the
        // result is a plain zero without the negative flag.
        value = {static_cast<uint64_t>(std::fabs(rounded)), rounded < 0};
        return true;
    }
    bool ToCurrency(const void* payload, Currency& value) const override {
        // Thousandths become ten-thousandths by multiplying by 10. The limits are tested by
        // division beforehand because signed overflow is undefined; false makes the conversion
        // fail as an overflow.
        if (Of(payload) > INT64_MAX / 10 || Of(payload) < INT64_MIN / 10) return false;
        value.Scaled = Of(payload) * 10;
        return true;
    }
    // Tests the stored count and not the rounded number, so -1, which is -0.001, is true although
    // it rounds to 0.
    bool ToBoolean(const void* payload) const override { return Of(payload) != 0; }
    void* FromVariant(const Variant& source, const FormatSettings& settings) const override {
        // The source is read as a double under the given settings, so "1.25" gives 1250. AsDouble
        // is evaluated before Make runs, so a source it refuses leaves no payload behind.
        return Make(std::llround(source.AsDouble(settings) * 1000));
    }
    int Compare(const void* payload, const Variant& other) const override {
        last_compared = other.Type();
        const double a = ToDouble(payload);
        const double b = other.AsDouble();
        // NaN has to be caught first: both comparisons below are false for it, which would report
        // it as equal. Returning -1 puts this value before NaN, in line with the order of the
        // built-in numbers.
        if (std::isnan(b)) return -1;
        return a < b ? -1 : a > b ? 1 : 0;
    }
    void UnaryOp(Variant& operand, TVarOp op) const override {
        if (op != opNegate) throw EVariantError(u"Invalid variant operation");
        // CustomRef gives the operand's own payload after checking that it belongs to this
        // handler. The number is changed in place, so no payload is made or freed.
        int64_t& value = *static_cast<int64_t*>(operand.CustomRef(*this));
        value = -value;
    }
};

// The registry hands out this object's address, so it must live as long as the registered kind is
// in use. constinit makes it ready before any dynamic initialization, whatever the order of the
// source files.
constinit const MilliType kMilli;

// Registers first because FromCustom refuses a handler that is not registered. Repeating this on
// each call does no harm, and it lets tests run alone or in any order.
Variant Milli(int64_t thousandths) {
    RegisterCustomVariantType(kMilli);
    return Variant::FromCustom(kMilli, MilliType::Make(thousandths));
}

TEST(VariantCustomKind, RegistrationAndNames) {
    RegisterCustomVariantType(kMilli);
    RegisterCustomVariantType(kMilli);  // again: nothing happens
    EXPECT_EQ(FindCustomVariantType(varMilli), &kMilli);
    EXPECT_EQ(FindCustomVariantType(varDouble), nullptr);
    EXPECT_EQ(U8(VarTypeAsText(varMilli)), "Milli");
    EXPECT_EQ(U8(VarTypeAsText(static_cast<TVarType>(varLastCustom))), "$014E");  // not registered

    static const MilliType rival;  // same number, another handler
    // One past the last custom number, so it is refused for its range, while the handler above is
    // refused because its number is already taken.
    static const MilliType outside(static_cast<TVarType>(varLastCustom + 1));
    EXPECT_THROW(RegisterCustomVariantType(rival), EVariantError);
    EXPECT_THROW(RegisterCustomVariantType(outside), EVariantError);
    // The refused attempts must leave the first registration in place.
    EXPECT_EQ(FindCustomVariantType(varMilli), &kMilli);

    // A value of an unregistered handler is refused, and its payload freed.
    const int before = MilliType::live;
    EXPECT_THROW(Variant::FromCustom(rival, MilliType::Make(1)), EVariantError);
    EXPECT_EQ(MilliType::live, before);

    const Variant v = Milli(1);
    // A custom value counts as numeric but not as ordinal, so code that asks for an ordinal does
    // not treat it as a whole number.
    EXPECT_TRUE(v.IsCustom());
    EXPECT_TRUE(v.IsNumeric());
    EXPECT_FALSE(v.IsOrdinal());
    EXPECT_EQ(v.CustomType(), &kMilli);
    EXPECT_EQ(Variant(1.5).CustomType(), nullptr);
    // The other handler carries the same type number and is still refused, so the check goes by
    // handler object and not by number. That matters because the payload is untyped and each
    // handler casts it in its own way.
    EXPECT_THROW(v.CustomRef(rival), EVariantTypeCastError);
    EXPECT_THROW(Variant(1).CustomRef(kMilli), EVariantTypeCastError);
}

TEST(VariantCustomKind, ConversionsGoThroughTheHandler) {
    // Rows into built-in kinds use the handler's To... methods, and rows into varMilli use
    // FromVariant, so 2 becomes 2000. INT64_MAX thousandths cannot be multiplied by 10, which
    // gives the Currency overflow. The last row targets a custom number without a handler, so its
    // message shows $014E in place of a name.
    const std::vector<ConversionCase> cases = {
        {Milli(2500), varInteger, Variant(2)},
        {Milli(3500), varInteger, Variant(4)},
        {Milli(-1500), varInt64, Variant(int64_t{-2})},
        {Milli(300000),
         varByte,
         {},
         "Overflow while converting variant of type (Milli) into type (Byte)",
         true},
        {Milli(-1000),
         varLongWord,
         {},
         "Overflow while converting variant of type (Milli) into type (LongWord)",
         true},
        {Milli(1500), varDouble, Variant(1.5)},
        {Milli(1500), varSingle, Variant(1.5f)},
        {Milli(1500), varUString, Variant(u"1.5")},
        {Milli(1500), varString, Variant::FromAnsiString("1.5")},
        {Milli(0), varBoolean, Variant(false)},
        {Milli(-1), varBoolean, Variant(true)},
        {Milli(1500), varCurrency, Variant(Currency{15000})},
        {Milli(INT64_MAX),
         varCurrency,
         {},
         "Overflow while converting variant of type (Milli) into type (Currency)",
         true},
        {Milli(1500), varDate, Variant::FromDate(1.5)},
        {Milli(1), varByteArray, {}, "Could not convert variant of type (Milli) into type (Array Byte)"},
        {Variant(2), varMilli, Milli(2000)},
        {Variant(u"1.25"), varMilli, Milli(1250)},
        {Milli(5), varMilli, Milli(5)},
        {Variant::Null(), varMilli, {}, "Could not convert variant of type (Null) into type (Milli)"},
        {Variant::ArrayOf({Variant(1)}),
         varMilli,
         {},
         "Could not convert variant of type (Array Variant) into type (Milli)"},
        {Milli(5),
         static_cast<TVarType>(varLastCustom),
         {},
         "Could not convert variant of type (Milli) into type ($014E)"},
    };
    CheckConversions(cases);
    FormatSettings comma;
    comma.DecimalSeparator = u',';
    EXPECT_EQ(U8(Milli(1500).AsString(comma)), "1,5");
    // The settings are passed on to FromVariant, which reads the comma text as 2.5 and stores
    // 2500.
    EXPECT_EQ(Variant(u"2,5").ChangeType(varMilli, comma) == Milli(2500), true);
    EXPECT_EQ(U8(VarToStr(Milli(-250))), "-0.25");
}

TEST(VariantCustomKind, LifeCycleOwnsPayloads) {
    // The baseline covers payloads that are alive elsewhere in the process when the test starts.
    const int before = MilliType::live;
    {
        Variant a = Milli(1000);
        Variant copy = a;  // a payload of its own
        EXPECT_EQ(MilliType::live, before + 2);
        // Negates the copy's payload in place. The original still reads 1, which proves that the
        // two do not share one.
        copy.UnaryOp(opNegate);
        EXPECT_EQ(a.AsInt32(), 1);
        EXPECT_EQ(copy.AsInt32(), -1);

        Variant moved = std::move(a);  // the payload moves
        EXPECT_TRUE(a.IsEmpty());
        EXPECT_EQ(MilliType::live, before + 2);

        moved = copy;  // copy-assign over a custom value frees the old payload
        // The count stays at two because the payload taken over in the move is freed when the copy
        // of the other one replaces it.
        EXPECT_EQ(MilliType::live, before + 2);
        EXPECT_EQ(moved.AsInt32(), -1);
        const Variant& alias = moved;
        moved = alias;
        EXPECT_EQ(moved.AsInt32(), -1);
        moved = Milli(7000);  // move-assign
        // The payload of the temporary is taken over and the former one freed, so again two
        // remain, one in each variable.
        EXPECT_EQ(MilliType::live, before + 2);
        moved = Variant(u"text");  // a built-in kind replaces it
        // A text needs no custom payload, so just the one in copy is left.
        EXPECT_EQ(MilliType::live, before + 1);
        copy = std::move(copy);
        EXPECT_EQ(copy.AsInt32(), -1);

        Variant array = Variant::ArrayOf({Milli(1), Milli(2), Variant(3)});
        Variant array_copy = array;
        // Two payloads in each array and the one in copy make five; the temporaries used to build
        // the array are gone by the end of that statement.
        EXPECT_EQ(MilliType::live, before + 5);
        array.SetArrayElement(0, Variant(0));
        // Replacing an element frees its payload in this array, while the copied array keeps its
        // own, as the next check shows.
        EXPECT_EQ(MilliType::live, before + 4);
        EXPECT_TRUE(array_copy.ArrayElement(0) == Milli(1));
        std::vector<Variant> many(100, Milli(42));
        many.resize(1000);  // reallocation moves them
        // The four from before plus 100 in the vector. The 900 elements added by resize are Empty
        // and own nothing.
        EXPECT_EQ(MilliType::live, before + 104);
    }
    // After the scope has closed the count is back at the baseline: a higher count would be a
    // leak, a lower one a payload destroyed twice.
    EXPECT_EQ(MilliType::live, before);
}

TEST(VariantCustomKind, ComparesWithNumbers) {
    const Variant m = Milli(1500);
    EXPECT_TRUE(m == Variant(1.5));
    EXPECT_TRUE(m == Milli(1500));
    EXPECT_EQ(Variant::Compare(m, Variant(2)), -1);
    // The handler compares with its own payload on the left, so with the operands swapped its -1
    // for 1.5 against 2 has to be reversed into 1.
    EXPECT_EQ(Variant::Compare(Variant(2), m), 1);  // the handler answers for the right side too
    EXPECT_EQ(Variant::Compare(m, Variant(true)), 1);
    // This holds right after the Boolean comparison, since each call of the handler overwrites the
    // record. Passing the Integer 1 keeps True at 1 in the ordering; converted as a number it
    // would be -1.
    EXPECT_EQ(MilliType::last_compared, varInteger) << "a Boolean arrives as the Integer 1";
    EXPECT_EQ(Variant::Compare(m, Variant(std::numeric_limits<double>::quiet_NaN())), -1);
    // Custom numbers take the place of numbers among the groups: after Null and before texts, even
    // an empty one.
    EXPECT_EQ(Variant::Compare(Variant::Null(), m), -1);
    EXPECT_EQ(Variant::Compare(m, Variant(u"")), -1);  // numbers before texts
}

}  // namespace
}  // namespace kr::os
