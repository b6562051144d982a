#include "platform/variant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace kr::os {
namespace {

std::string U8(std::u16string_view text) { return Utf16ToUtf8(text); }

static_assert(sizeof(Variant) <= 40, "variants stay compact");
static_assert(varEmpty == 0 && varNull == 1 && varSmallint == 2 && varInteger == 3 && varSingle == 4 &&
              varDouble == 5 && varCurrency == 6 && varDate == 7 && varOleStr == 8 && varBoolean == 11 &&
              varVariant == 12 && varShortInt == 16 && varByte == 17 && varWord == 18 && varLongWord == 19 &&
              varInt64 == 20 && varUInt64 == 21 && varString == 0x100 && varUString == 0x102 &&
              varArray == 0x2000 && varByteArray == 0x2011 && varVariantArray == 0x200C);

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
    EXPECT_EQ(U8(VarTypeAsText(static_cast<TVarType>(0x0F))), "$000F");
}

// One conversion: a source value, the target kind, and the expected result or error text.
struct ConversionCase {
    Variant source;
    TVarType target;
    Variant expected;        // checked when `error` is empty
    const char* error = "";  // the EVariantError text
    bool overflow = false;   // EVariantOverflowError rather than EVariantTypeCastError
};

TEST(VariantTest, ConversionTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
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
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(U8(VarTypeAsText(c.source.Type()) + u" -> " + VarTypeAsText(c.target)));
        if (*c.error == 0) {
            const Variant result = c.source.ChangeType(c.target);
            EXPECT_EQ(result.Type(), c.expected.Type());
            EXPECT_TRUE(result == c.expected) << U8(VarToStr(result));
            continue;
        }
        try {
            c.source.ChangeType(c.target);
            ADD_FAILURE() << "no error";
        } catch (const EVariantOverflowError& e) {
            EXPECT_TRUE(c.overflow);
            EXPECT_EQ(U8(e.Message()), c.error);
        } catch (const EVariantTypeCastError& e) {
            EXPECT_FALSE(c.overflow);
            EXPECT_EQ(U8(e.Message()), c.error);
        }
    }
}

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
    EXPECT_EQ(v.AsCurrency().Scaled, 170000);
    EXPECT_TRUE(v.AsBoolean());
    EXPECT_EQ(Variant(-1).ChangeType(varInt64).AsInt64(), -1);
    EXPECT_THROW(Variant::Null().AsInt32(), EVariantTypeCastError);
    EXPECT_EQ(U8(VarToStr(Variant::Null())), "");
    EXPECT_THROW(Variant::Null().AsString(), EVariantTypeCastError);
}

TEST(VariantTest, SettingsGovernTextConversions) {
    FormatSettings comma;
    comma.DecimalSeparator = u',';
    EXPECT_EQ(U8(Variant(1.5).AsString(comma)), "1,5");
    EXPECT_EQ(Variant(u"2,5").AsDouble(comma), 2.5);
    EXPECT_EQ(Variant(u"2,5").AsCurrency(comma).Scaled, 25000);
    EXPECT_EQ(Variant(u"2,5").ChangeType(varInteger, comma).AsInt32(), 2);
    EXPECT_THROW(Variant(u"2,5").AsDouble(), EVariantTypeCastError);
}

TEST(VariantTest, AnsiTextUsesTheProcessCodePage) {
    const Variant ansi = Variant::FromAnsiString("caf\xE9 \x80");  // cp1252: é and the euro sign
    EXPECT_EQ(ansi.AsString(), u"caf\u00E9 \u20AC");
    EXPECT_EQ(Variant(u"caf\u00E9 \u20AC").AsAnsiString(), "caf\xE9 \x80");
    EXPECT_EQ(Variant(u"\u4E2D").AsAnsiString(), "?");
    EXPECT_EQ(ansi.AnsiStringRef(), "caf\xE9 \x80");
    EXPECT_EQ(Variant::FromAnsiString("12").AsInt32(), 12);
}

TEST(VariantTest, ArraysHaveBounds) {
    Variant array = Variant::CreateArray(1, 3);
    EXPECT_EQ(array.ArrayLowBound(), 1);
    EXPECT_EQ(array.ArrayHighBound(), 3);
    EXPECT_TRUE(array.ArrayElement(2).IsEmpty());
    array.SetArrayElement(2, Variant(u"two"));
    EXPECT_EQ(array.ArrayElement(2).AsString(), u"two");
    EXPECT_THROW(array.ArrayElement(0), EVariantError);
    EXPECT_THROW(array.ArrayElement(4), EVariantError);
    EXPECT_THROW(array.SetArrayElement(INT32_MIN, Variant(1)), EVariantError);
    EXPECT_EQ(Variant::CreateArray(5, 4).ArrayHighBound(), 4);  // empty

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
    EXPECT_THROW(Variant(5).StringRef(), EVariantTypeCastError);
}

TEST(VariantTest, CopyAndMoveKeepValuesApart) {
    Variant text(u"some text that is long enough to live on the heap");
    Variant copy = text;
    EXPECT_EQ(copy.StringRef(), text.StringRef());
    Variant moved = std::move(text);
    EXPECT_TRUE(text.IsEmpty());  // a moved-from variant is empty
    EXPECT_EQ(moved.StringRef(), copy.StringRef());

    Variant nested = Variant::ArrayOf({Variant(u"a"), Variant::ArrayOf({Variant(1), Variant(2)}, 7)});
    Variant nested_copy = nested;
    nested.ArrayRef()[1].ArrayRef()[0] = Variant(99);
    EXPECT_EQ(nested_copy.ArrayElement(1).ArrayElement(7).AsInt32(), 1);
    EXPECT_EQ(nested_copy.ArrayElement(1).ArrayLowBound(), 7);

    Variant self(u"x");
    const Variant& alias = self;
    self = alias;
    EXPECT_EQ(self.AsString(), u"x");
    self = Variant(3);  // string to number and back
    EXPECT_EQ(self.AsInt32(), 3);
    self = Variant::FromAnsiString("y");
    EXPECT_EQ(self.AsString(), u"y");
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
    std::sort(values.begin(), values.end(),
              [](const Variant& a, const Variant& b) { return Variant::Compare(a, b) < 0; });
    std::vector<std::string> order;
    for (const Variant& v : values)
        order.push_back(U8(VarTypeAsText(v.Type())) + ":" + (v.IsArray() ? "?" : U8(VarToStr(v))));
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
    EXPECT_FALSE(Variant(1) == Variant(u"1"));
    EXPECT_FALSE(Variant() == Variant::Null());
    EXPECT_TRUE(Variant(std::numeric_limits<double>::quiet_NaN()) == Variant(std::nan("")));
    EXPECT_LT(Variant::Compare(Variant(INT64_MAX), Variant(UINT64_MAX)), 0);
    EXPECT_LT(Variant::Compare(Variant(-1), Variant(uint64_t{0})), 0);
    EXPECT_LT(Variant::Compare(Variant(Currency{1}), Variant(1)), 0);
    EXPECT_LT(Variant::Compare(Variant(std::vector<uint8_t>{1}), Variant(std::vector<uint8_t>{1, 0})), 0);
    EXPECT_LT(Variant::Compare(Variant::ArrayOf({Variant(1)}, 0), Variant::ArrayOf({Variant(1)}, 1)), 0);
}

}  // namespace
}  // namespace kr::os
