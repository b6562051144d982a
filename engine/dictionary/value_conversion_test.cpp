/*
 * Tests that turn values into the native bytes of each tested field type and back, comparing
 * bytes, variant kinds and failure texts. Most of them are tables: a row gives the field
 * description, the input and the expected outcome, and one loop runs the conversion inside a
 * scoped trace that names the row. Writes into a field go through Write, which frames the buffer
 * with guard bytes, and CheckWrites, which decides between comparing bytes and expecting an error.
 * Formatted-BCD values have their own helpers and tables because they follow other rounding and
 * sign rules than numbers do. The byte-array form is tested apart from the field form, since the
 * two differ in size, in padding and in the byte for true.
 */
#include "engine/dictionary/value_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/dictionary/bcd.h"
#include "engine/dictionary/core_descriptor_test_support.h"
#include "platform/format.h"
#include "platform/variant.h"

namespace kr {
namespace {

using Bytes = std::vector<uint8_t>;
using os::Variant;

// Copies the object's own memory, so the result is little-endian on a little-endian host, which is
// what the native forms require. The type argument fixes the byte count, so the rows spell it out:
// LE<int16_t>(-12) gives the two bytes F4 FF, while a plain int would give four. T must be
// trivially copyable.
template <class T>
Bytes LE(T aValue) {
    Bytes bytes(sizeof aValue);
    std::memcpy(bytes.data(), &aValue, sizeof aValue);
    return bytes;
}

// Zero-fills aSize bytes and copies at most that many from the text. Text("abc", 11) is three
// letters and eight zeros, the stored form of a ten-character zero-ended field. A text of aSize
// bytes or more leaves no zero at the end.
Bytes Text(std::string_view aText, size_t aSize) {
    Bytes bytes(aSize, 0);
    std::memcpy(bytes.data(), aText.data(), std::min(aText.size(), aSize));
    return bytes;
}

// One write into a field. Length is the size of the field in bytes, not in characters: ten units
// of NullString take 11 with the closing zero, five of ShortString take 6 with the length byte,
// two of WideString take 6 with the zero unit. A non-empty Error turns the row into an expected
// failure, and Expected is then not looked at.
struct WriteCase {
    const char* Name;
    TkrFieldType Type;
    int32_t Units, DecPl;
    uint16_t CodePage;
    Variant Value;
    int32_t Length;
    bool Truncate;
    Bytes Expected;             // when no error is expected
    std::u16string Error = {};  // the message of the expected failure
};

// Writes into a buffer of the field's length (framed by guard bytes that must stay untouched).
Bytes Write(const WriteCase& c) {
    // Four guard bytes go on either side of the field. The field itself starts as 0xCC too, so a
    // conversion that left the tail of a short text unwritten would return CC bytes where the rows
    // expect zeros.
    Bytes buffer(static_cast<size_t>(c.Length) + 8, 0xCC);
    // Calls the full form with invariant settings, so that texts such as 2.5 or 12:00:00 parse the
    // same whatever the locale of the machine. This is also the overload that takes the truncate
    // flag.
    VariantToNative(os::FormatSettings::Invariant(), c.Type, c.CodePage, c.Units, c.DecPl, c.Value,
                    buffer.data() + 4, c.Length, c.Truncate);
    // Index i walks the front guard while its mirror walks the back one. The loop is reached after
    // a write that returned; a refused value leaves the function through its exception.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(buffer[i], 0xCC);
        EXPECT_EQ(buffer[buffer.size() - 1 - i], 0xCC);
    }
    // Strips both guards, leaving exactly Length bytes to compare.
    return Bytes(buffer.begin() + 4, buffer.end() - 4);
}

// Each case writes its bytes, or fails with a message that holds its error text.
void CheckWrites(std::span<const WriteCase> aCases) {
    for (const WriteCase& c : aCases) {
        SCOPED_TRACE(c.Name);
        // A row without an error text must succeed and match byte for byte, including the zeros
        // behind a short value.
        if (c.Error.empty()) {
            EXPECT_EQ(Write(c), c.Expected);
            continue;
        }
        // The write has to throw. If it returns, ADD_FAILURE records that; an exception that is
        // not an os::Exception is not caught here and fails the test through the framework.
        try {
            Write(c);
            ADD_FAILURE() << "no failure";
        } catch (const os::Exception& e) {
            // Searches for the text instead of comparing the whole message, so a row may give just
            // a part, as the formatted-BCD row with "Value out of range" does.
            EXPECT_NE(e.Message().find(c.Error), std::u16string::npos)
                << std::string(e.Message().begin(), e.Message().end());
        }
    }
}

// Covers plain values written into a field of fixed size. Kinds that the target type does not hold
// directly are converted first, so the rows fix both the conversion and the moment at which a
// value counts as unfit.
TEST(ValueConversion, VariantToNativeByFieldType) {
    // Day 730120 is 2000-01-01: variant dates count from 1899-12-30, which is day 693594, and
    // 693594 + 36526 = 730120. A day has 86400000 milliseconds, so the noon row adds 43200000.
    const double dateTime2000 = 730120.0 * 86400000.0;
    // Integer fields cut toward zero (2.9 gives 2, -12.9 gives -12), but Currency rounds: 1.23456
    // becomes 12346. BCD rounds to the field's decimals with ties to the even digit: 12.345 gives
    // 12.34, stored as 123400, and 12.355 gives 12.36. FmtBCD cuts, 99.999 to 99.99. In a date
    // before 1899-12-30 the fraction still counts forward from midnight: -1.25 is day 693594 - 1 =
    // 693593, and -36522.5 is noon of day 657072. The number 0 is refused as a timestamp, while
    // the date 0 is valid.
    const WriteCase cases[] = {
        {"bool true", krtBoolean, 0, 0, 0, Variant(true), 1, false, {1}},
        {"bool from zero", krtBoolean, 0, 0, 0, Variant(0), 1, false, {0}},
        {"bool from text", krtBoolean, 0, 0, 0, Variant(u"TRUE"), 1, false, {1}},
        {"char", krtChar, 1, 0, 0, Variant(u"A"), 1, false, {'A'}},
        {"char from int", krtChar, 1, 0, 0, Variant(0x142), 1, false, {0x42}},
        {"char 1251", krtChar, 1, 0, 1251, Variant(u"\u0416"), 1, false, {0xC6}},
        {"char too long",
         krtChar,
         1,
         0,
         0,
         Variant(u"AB"),
         1,
         false,
         {},
         u"Invalid char format (length must be exactly 1)"},
        {"char from double",
         krtChar,
         1,
         0,
         0,
         Variant(1.0),
         1,
         false,
         {},
         u"Invalid char format (length must be exactly 1)"},
        {"wide char", krtWideChar, 1, 0, 0, Variant(u"\u0416"), 2, false, {0x16, 0x04}},
        {"wide char empty",
         krtWideChar,
         1,
         0,
         0,
         Variant(u""),
         2,
         false,
         {},
         u"Invalid char format (length must be exactly 1)"},
        {"byte", krtByte, 3, 0, 0, Variant(255), 1, false, {0xFF}},
        {"byte cut", krtByte, 3, 0, 0, Variant(2.9), 1, false, {2}},
        {"byte 300",
         krtByte,
         3,
         0,
         0,
         Variant(300),
         1,
         false,
         {},
         u"Value out of range for the target column type: 300"},
        {"byte -1",
         krtByte,
         3,
         0,
         0,
         Variant(-1),
         1,
         false,
         {},
         u"Value out of range for the target column type: -1"},
        {"int8", krtInt8, 3, 0, 0, Variant(-128), 1, false, {0x80}},
        {"int8 128",
         krtInt8,
         3,
         0,
         0,
         Variant(128),
         1,
         false,
         {},
         u"Value out of range for the target column type: 128"},
        {"word16", krtWord16, 5, 0, 0, Variant(65535), 2, false, {0xFF, 0xFF}},
        {"int16 cut", krtInt16, 5, 0, 0, Variant(-12.9), 2, false, LE<int16_t>(-12)},
        {"int16 text", krtInt16, 5, 0, 0, Variant(u"42"), 2, false, LE<int16_t>(42)},
        {"word32", krtWord32, 10, 0, 0, Variant::FromUInt32(4000000000u), 4, false,
         LE<uint32_t>(4000000000u)},
        {"word32 -1",
         krtWord32,
         10,
         0,
         0,
         Variant(-1),
         4,
         false,
         {},
         u"Value out of range for the target column type: -1"},
        {"int32", krtInt32, 10, 0, 0, Variant(-5), 4, false, LE<int32_t>(-5)},
        {"int32 text", krtInt32, 10, 0, 0, Variant(u"42"), 4, false, LE<int32_t>(42)},
        {"int32 3e9",
         krtInt32,
         10,
         0,
         0,
         Variant(3e9),
         4,
         false,
         {},
         u"Value out of range for the target column type: 3000000000"},
        {"int64 currency", krtInt64, 20, 0, 0, Variant(os::Currency{129999}), 8, false, LE<int64_t>(12)},
        {"int64 double", krtInt64, 20, 0, 0, Variant(-2.5), 8, false, LE<int64_t>(-2)},
        {"int64 text", krtInt64, 20, 0, 0, Variant(u"123456789012"), 8, false, LE<int64_t>(123456789012)},
        {"autoinc", krtAutoInc, 10, 0, 0, Variant(5), 4, false, LE<uint32_t>(5)},
        {"autoinc -1",
         krtAutoInc,
         10,
         0,
         0,
         Variant(-1),
         4,
         false,
         {},
         u"Value out of range for the target column type: -1"},
        {"recrev 2^32",
         krtRecRev,
         10,
         0,
         0,
         Variant(int64_t{1} << 32),
         4,
         false,
         {},
         u"Value out of range for the target column type: 4294967296"},
        {"single", krtSingle, 0, 0, 0, Variant(1.5), 4, false, LE<float>(1.5f)},
        {"single overflow", krtSingle, 0, 0, 0, Variant(1e300), 4, false, {}, u"Floating point overflow"},
        {"double text", krtDouble, 0, 0, 0, Variant(u"2.5"), 8, false, LE<double>(2.5)},
        {"double from bool",
         krtDouble,
         0,
         0,
         0,
         Variant(true),
         8,
         false,
         {},
         u"'True' is not a valid floating point value"},
        {"extended", krtExtended, 0, 0, 0, Variant(1), 10, false, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
        {"currency", krtCurrency, 20, 4, 0, Variant(1.23456), 8, false, LE<int64_t>(12346)},
        {"date", krtDate, 0, 0, 0, Variant::FromDate(0), 4, false, LE<int32_t>(693594)},
        {"date text", krtDate, 0, 0, 0, Variant(u"2000-01-01"), 4, false, LE<int32_t>(730120)},
        {"date with time", krtDate, 0, 0, 0, Variant::FromDate(-1.25), 4, false, LE<int32_t>(693593)},
        {"time", krtTime, 0, 0, 0, Variant::FromDate(1.75), 4, false, LE<int32_t>(64800000)},
        {"time text", krtTime, 0, 0, 0, Variant(u"12:00:00"), 4, false, LE<int32_t>(43200000)},
        {"datetime", krtDateTime, 0, 0, 0, Variant::FromDate(0), 8, false, LE<double>(59926521600000.0)},
        {"datetime noon", krtDateTime, 0, 0, 0, Variant::FromDate(36526.5), 8, false,
         LE<double>(dateTime2000 + 43200000.0)},
        {"datetime before 1899", krtDateTime, 0, 0, 0, Variant::FromDate(-36522.5), 8, false,
         LE<double>(657072.0 * 86400000.0 + 43200000.0)},
        {"datetime zero",
         krtDateTime,
         0,
         0,
         0,
         Variant(0),
         8,
         false,
         {},
         u"0 (zero) is not a valid timestamp"},
        {"datetime day 0",
         krtDateTime,
         0,
         0,
         0,
         Variant::FromDate(-693594),
         8,
         false,
         {},
         u"'0.0' is not a valid timestamp"},
        {"nullstring padded", krtNullString, 10, 10, 0, Variant(u"abc   "), 11, false, Text("abc", 11)},
        {"nullstring blanks beyond", krtNullString, 10, 0, 0, Variant(u"abcdefghij   "), 11, false,
         Text("abcdefghij", 11)},
        {"nullstring too wide",
         krtNullString,
         10,
         0,
         0,
         Variant(u"abcdefghijkl"),
         11,
         false,
         {},
         u"Source string data is too wide (12) for the target field (10)"},
        {"nullstring cut", krtNullString, 10, 0, 0, Variant(u"abcdefghijkl"), 11, true,
         Text("abcdefghij", 11)},
        {"nullstring from number", krtNullString, 10, 0, 0, Variant(12.5), 11, false, Text("12.5", 11)},
        {"nullstring code page",
         krtNullString,
         3,
         0,
         1251,
         Variant(u"\u0416\u0416"),
         4,
         false,
         {0xC6, 0xC6, 0, 0}},
        {"nullstring code page too wide",
         krtNullString,
         3,
         0,
         65001,
         Variant(u"\u0416\u0416"),
         4,
         false,
         {},
         u"Source string data is too wide for the target field (3)"},
        {"blobmemo", krtBlobMemo, 0, 0, 0, Variant(u"memo"), 5, false, Text("memo", 5)},
        {"shortstring", krtShortString, 5, 0, 0, Variant(u"hello"), 6, false, {5, 'h', 'e', 'l', 'l', 'o'}},
        {"shortstring too wide",
         krtShortString,
         5,
         0,
         0,
         Variant(u"hello!"),
         6,
         false,
         {},
         u"Source string data is too wide for the target field (5)"},
        {"shortstring fixed", krtShortString, 5, 5, 0, Variant(u"hi   "), 6, false, {2, 'h', 'i', 0, 0, 0}},
        {"shortstring fixed cut",
         krtShortString,
         5,
         5,
         0,
         Variant(u"hello!"),
         6,
         true,
         {5, 'h', 'e', 'l', 'l', 'o'}},
        {"shortstring number", krtShortString, 5, 0, 0, Variant(7), 6, false, {1, '7', 0, 0, 0, 0}},
        {"widestring", krtWideString, 2, 0, 0, Variant(u"ab"), 6, false, {'a', 0, 'b', 0, 0, 0}},
        {"widestring too wide",
         krtWideString,
         10,
         0,
         0,
         Variant(u"abcdefghijk"),
         22,
         false,
         {},
         u"Source string data is too wide (22) for the target field (20)"},
        {"widestring fixed", krtWideString, 2, 2, 0, Variant(u"a "), 6, false, {'a', 0, 0, 0, 0, 0}},
        {"bytearray", krtByteArray, 4, 0, 0, Variant(Bytes{1, 2, 3}), 4, false, {1, 2, 3, 0}},
        {"bytearray too wide",
         krtByteArray,
         4,
         0,
         0,
         Variant(Bytes{1, 2, 3, 4, 5}),
         4,
         false,
         {},
         u"Source string data is too wide (5) for the target field (4)"},
        {"bytearray cut", krtByteArray, 4, 0, 0, Variant(Bytes{1, 2, 3, 4, 5}), 4, true, {1, 2, 3, 4}},
        {"guid",
         krtGuid,
         0,
         0,
         0,
         Variant(u"{00112233-4455-6677-8899-AABBCCDDEEFF}"),
         16,
         false,
         {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"guid invalid",
         krtGuid,
         0,
         0,
         0,
         Variant(u"nope"),
         16,
         false,
         {},
         u"'nope' is not a valid GUID value"},
        {"bcd", krtBCD, 4, 2, 0, Variant(12.345), 8, false, LE<int64_t>(123400)},
        {"bcd text", krtBCD, 4, 2, 0, Variant(u"12.355"), 8, false, LE<int64_t>(123600)},
        {"bcd overflow", krtBCD, 4, 2, 0, Variant(100), 8, false, {}, u"BCD overflow"},
        {"fmtbcd", krtFmtBCD, 4, 2, 0, Variant(99.999), 4, false, {4, 2, 0x99, 0x99}},
        {"fmtbcd negative", krtFmtBCD, 5, 2, 0, Variant(-1.5), 5, false, {5, 0x82, 0x00, 0x15, 0x00}},
    };
    // Widths in the messages follow the type. WideString counts bytes, so eleven units against ten
    // read as 22 and 20. An 8-bit text is measured after encoding: two Cyrillic letters fit three
    // units in code page 1251 but need four bytes in 65001. Trailing blanks beyond the width are
    // dropped without an error, even where truncation is off.
    CheckWrites(cases);
}

// A byte-array field takes byte arrays; a text is not encoded into it, even one that would fit, as
// these three characters in four bytes would.
TEST(ValueConversion, ByteArrayFieldRefusesOtherKinds) {
    uint8_t buffer[4];
    EXPECT_THROW(VariantToNative(krtByteArray, 0, 4, 0, Variant(u"abc"), buffer, 4), os::EVariantError);
}

TEST(ValueConversion, TypesThatDoNotConvert) {
    // Eight bytes are enough for the numeric forms, so the refusals in the loop come from the type
    // and not from the size.
    uint8_t buffer[8] = {};
    // These types have no field form that a value could be written to. Blobs are asymmetric: the
    // read table below does take a krtBlob.
    for (TkrFieldType type : {krtInterval, krtBlob, krtBlobGraphic})
        EXPECT_THROW(VariantToNative(type, 0, 0, 0, Variant(1), buffer, 8), EAssertionFailed);
    EXPECT_THROW(VariantFromNative(krtInterval, 0, 0, 0, buffer, 8), EAssertionFailed);
    // The cast brings in a raw type number, and the read must stop with an assertion instead of
    // returning some default value.
    EXPECT_THROW(VariantFromNative(static_cast<TkrFieldType>(31), 0, 0, 0, buffer, 8), EAssertionFailed);
    // A buffer shorter than the type's native form is never written past.
    EXPECT_THROW(VariantToNative(krtInt64, 0, 0, 0, Variant(1), buffer, 4), EAssertionFailed);
}

// One read. The size of Data is passed as the field length, so a row sets the limit of the read
// simply by how many bytes it lists.
struct ReadCase {
    const char* Name;
    TkrFieldType Type;
    int32_t Units, DecPl;
    uint16_t CodePage;
    Bytes Data;
    // Checked on its own because Variant::Compare looks at values across kinds: a formatted-BCD
    // 99.99 compares equal to the currency 999900, so a wrong kind could pass a comparison of
    // values.
    os::TVarType ExpectedType;
    Variant Expected;
};

// Reads stored bytes, among them some that a write would not produce, such as a Boolean of 7 or a
// ShortString whose length byte exceeds the field.
TEST(ValueConversion, VariantFromNativeByFieldType) {
    // Unsigned 32-bit values stay varInteger up to 2147483647 and become doubles above it, because
    // the integer kind is signed. A zero Char is a text of one zero character, not an empty text.
    // Text reads stay inside the field: an unterminated NullString ends at the data's end, and a
    // ShortString length of 200 is reduced to the five bytes present. Dates subtract 693594, so
    // day 1 gives -693593. For noon of day 657072 the result is -36522.5, the fraction again being
    // the time of day and not a part of the negative number.
    const ReadCase cases[] = {
        {"bool", krtBoolean, 0, 0, 0, {7}, os::varBoolean, Variant(true)},
        {"char", krtChar, 1, 0, 0, {0xE9}, os::varOleStr, Variant(u"\u00e9")},
        {"char 1251", krtChar, 1, 0, 1251, {0xC6}, os::varOleStr, Variant(u"\u0416")},
        {"char zero", krtChar, 1, 0, 0, {0}, os::varOleStr, Variant(std::u16string(1, u'\0'))},
        {"wide char", krtWideChar, 1, 0, 0, {0x16, 0x04}, os::varOleStr, Variant(u"\u0416")},
        {"byte", krtByte, 3, 0, 0, {0xFF}, os::varInteger, Variant(255)},
        {"int8", krtInt8, 3, 0, 0, {0xFF}, os::varInteger, Variant(-1)},
        {"word16", krtWord16, 5, 0, 0, {0xFF, 0xFF}, os::varInteger, Variant(65535)},
        {"int16", krtInt16, 5, 0, 0, {0xFE, 0xFF}, os::varInteger, Variant(-2)},
        {"word32 small", krtWord32, 10, 0, 0, LE<uint32_t>(2147483647u), os::varInteger, Variant(2147483647)},
        {"word32 large", krtWord32, 10, 0, 0, LE<uint32_t>(4000000000u), os::varDouble,
         Variant(4000000000.0)},
        {"autoinc large", krtAutoInc, 10, 0, 0, LE<uint32_t>(0x80000000u), os::varDouble,
         Variant(2147483648.0)},
        {"int64", krtInt64, 20, 0, 0, LE<int64_t>(-5), os::varInt64, Variant(int64_t{-5})},
        {"single", krtSingle, 0, 0, 0, LE<float>(0.5f), os::varDouble, Variant(0.5)},
        {"extended",
         krtExtended,
         0,
         0,
         0,
         {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F},
         os::varDouble,
         Variant(1.0)},
        {"currency", krtCurrency, 20, 4, 0, LE<int64_t>(15000), os::varCurrency,
         Variant(os::Currency{15000})},
        {"bcd", krtBCD, 10, 2, 0, LE<int64_t>(-2500), os::varCurrency, Variant(os::Currency{-2500})},
        {"date", krtDate, 0, 0, 0, LE<int32_t>(1), os::varDate, Variant::FromDate(-693593)},
        {"time", krtTime, 0, 0, 0, LE<int32_t>(64800000), os::varDate, Variant::FromDate(0.75)},
        {"datetime", krtDateTime, 0, 0, 0, LE<double>(59926521600000.0 + 43200000.0), os::varDate,
         Variant::FromDate(0.5)},
        {"datetime before 1899", krtDateTime, 0, 0, 0, LE<double>(657072.0 * 86400000.0 + 43200000.0),
         os::varDate, Variant::FromDate(-36522.5)},
        {"blob", krtBlob, 0, 0, 0, {1, 2, 3}, os::varByteArray, Variant(Bytes{1, 2, 3})},
        {"nullstring", krtNullString, 3, 0, 0, {'a', 'b', 0, 'x'}, os::varOleStr, Variant(u"ab")},
        {"nullstring unterminated", krtNullString, 3, 0, 0, {'a', 'b', 'c'}, os::varOleStr, Variant(u"abc")},
        {"nullstring padded", krtNullString, 10, 10, 0, Text("abc", 11), os::varOleStr,
         Variant(u"abc       ")},
        // Texts around the length that still converts on the stack, padded short and long.
        {"nullstring 256", krtNullString, 256, 0, 0, Text(std::string(256, 'q'), 257), os::varOleStr,
         Variant(std::u16string(256, u'q'))},
        {"nullstring 300", krtNullString, 300, 0, 0, Text(std::string(300, 'q'), 301), os::varOleStr,
         Variant(std::u16string(300, u'q'))},
        {"nullstring 300 padded", krtNullString, 310, 310, 0, Text(std::string(300, 'q'), 311), os::varOleStr,
         Variant(std::u16string(300, u'q') + std::u16string(10, u' '))},
        {"nullstring padded past 256", krtNullString, 400, 400, 0, Text("ab", 401), os::varOleStr,
         Variant(u"ab" + std::u16string(398, u' '))},
        {"nullstring empty padded", krtNullString, 4, 4, 0, Text("", 5), os::varOleStr, Variant(u"    ")},
        {"nullstring 1251",
         krtNullString,
         3,
         0,
         1251,
         {0xC6, 0xC7, 0, 0},
         os::varOleStr,
         Variant(u"\u0416\u0417")},
        {"shortstring",
         krtShortString,
         5,
         0,
         0,
         {3, 'a', 'b', 'c', 'd', 'e'},
         os::varOleStr,
         Variant(u"abc")},
        {"shortstring bad length",
         krtShortString,
         5,
         0,
         0,
         {200, 'a', 'b', 'c', 'd', 'e'},
         os::varOleStr,
         Variant(u"abcde")},
        {"widestring", krtWideString, 2, 0, 0, {'a', 0, 'b', 0, 0, 0}, os::varOleStr, Variant(u"ab")},
        {"widestring padded",
         krtWideString,
         3,
         3,
         0,
         {'a', 0, 0, 0, 0, 0, 0, 0},
         os::varOleStr,
         Variant(u"a  ")},
        {"guid",
         krtGuid,
         0,
         0,
         0,
         {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
         os::varOleStr,
         Variant(u"{00112233-4455-6677-8899-AABBCCDDEEFF}")},
        {"fmtbcd", krtFmtBCD, 4, 2, 0, {4, 2, 0x99, 0x99}, os::varFMTBcd, Variant(os::Currency{999900})},
        {"fmtbcd zero bytes", krtFmtBCD, 4, 2, 0, {0, 0, 0, 0}, os::varFMTBcd, Variant(0)},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The plain read builds a new variant. Its result is checked first, so a later mismatch
        // points at the path that reuses a variant.
        const Variant v = VariantFromNative(c.Type, c.CodePage, c.Units, c.DecPl, c.Data.data(),
                                            static_cast<int32_t>(c.Data.size()));
        EXPECT_EQ(v.Type(), c.ExpectedType);
        EXPECT_EQ(Variant::Compare(v, c.Expected), 0)
            << std::string(os::VarToStr(v).begin(), os::VarToStr(v).end());
        // Read into a variant that held a longer text, a number or an array: the same value.
        for (Variant into :
             {Variant(std::u16string(500, u'z')), Variant(42), Variant::ArrayOf({Variant(1)})}) {
            // The loop variable is a copy, so a start value is unaffected by earlier rows. The 500
            // letters are longer than the longest expected text, which has 400 characters, so a
            // missing cut would leave z characters visible.
            VariantFromNativeInto(into, c.Type, c.CodePage, c.Units, c.DecPl, c.Data.data(),
                                  static_cast<int32_t>(c.Data.size()));
            // The old kind has to be replaced completely: an array or a number must become text,
            // and a text must become a number.
            EXPECT_EQ(into.Type(), c.ExpectedType);
            EXPECT_EQ(Variant::Compare(into, c.Expected), 0);
        }
    }
}

// Checks the promise that a text read reuses the variant's buffer, which spares an allocation for
// each value when many records are read into one variant.
TEST(ValueConversion, TextReadIntoAVariantKeepsItsBuffer) {
    // Four UTF-16 units, a, b and two zeros: room for three characters and the closing zero unit,
    // matching the unit count of 3 passed below.
    const std::vector<uint8_t> wide = {'a', 0, 'b', 0, 0, 0, 0, 0};
    for (const TkrFieldType type : {krtNullString, krtShortString, krtWideString}) {
        SCOPED_TRACE(static_cast<int>(type));
        // Forty characters give the buffer far more room than the two-character result needs, so
        // the read has no reason to allocate.
        Variant value(std::u16string(40, u'z'));
        // Taken before the read and afterwards compared as an address, not read through.
        const char16_t* buffer = value.StringRef().data();
        // The same text in the layout of the type: a length byte of 2 in front for ShortString, a
        // zero behind for NullString, two bytes per character for WideString.
        const std::vector<uint8_t> data = type == krtWideString    ? wide
                                          : type == krtShortString ? std::vector<uint8_t>{2, 'a', 'b', 0}
                                                                   : Text("ab", 4);
        VariantFromNativeInto(value, type, 0, 3, 0, data.data(), static_cast<int32_t>(data.size()));
        EXPECT_EQ(value.StringRef(), u"ab");
        // Equal text alone would also hold after a new allocation; the unchanged address is what
        // proves the reuse.
        EXPECT_EQ(value.StringRef().data(), buffer);
    }
}

TEST(ValueConversion, InvalidStoredTimestamps) {
    // Day numbers begin at 1, so a stored value below 86400000 falls on day 0 and is invalid even
    // with a time of day: 3600000 is one hour into day 0. The negative value is five days and
    // seven milliseconds before zero.
    const double zero = 0, negative = -5.0 * 86400000.0 - 7, dayZero = 3600000;
    EXPECT_EQ(testing::MessageOf([&] { VariantFromNative(krtDateTime, 0, 0, 0, &zero, 8); }),
              u"'0.0' is not a valid timestamp");
    // The message shows the day and the milliseconds on both sides of a dot. Both parts carry the
    // sign, since the split goes toward zero: -432000007 gives -5 and -7.
    EXPECT_EQ(testing::MessageOf([&] { VariantFromNative(krtDateTime, 0, 0, 0, &negative, 8); }),
              u"'-5.-7' is not a valid timestamp");
    EXPECT_EQ(testing::MessageOf([&] { VariantFromNative(krtDateTime, 0, 0, 0, &dayZero, 8); }),
              u"'0.3600000' is not a valid timestamp");
}

TEST(ValueConversion, FixedTextRoundTrip) {
    // Ten characters and the closing zero.
    uint8_t field[11];
    // Decimals of 10 make this a fixed-length field. The form without format settings and truncate
    // flag is used here.
    VariantToNative(krtNullString, 0, 10, 10, Variant(u"abc"), field, 11);
    EXPECT_EQ(Bytes(field, field + 11), Text("abc", 11));
    // The stored bytes hold three letters; the read adds seven blanks. Whether the value was
    // written with or without trailing blanks can therefore not be told from the field.
    EXPECT_EQ(VariantFromNative(krtNullString, 0, 10, 10, field, 11).AsString(), u"abc       ");
}

// The transport form sizes the array to the value, so it has no padding behind short texts and no
// field length that a value could exceed.
TEST(ValueConversion, ByteArrayForm) {
    // Has no length member, because the size of the result is part of what is being tested.
    struct Case {
        const char* Name;
        TkrFieldType Type;
        int32_t Units, DecPl;
        Variant Value;
        Bytes Expected;
    };
    // Differences from the field form: true is FF instead of 1, Null gives no bytes at all, and a
    // short text brings just its own bytes with its terminator or length byte. The blank in "ab "
    // survives in a variable-length field and is dropped when the decimals are positive. FmtBCD
    // still depends on the precision: four digits take two header bytes and two packed bytes, and
    // 1.5 with two decimals is 0150, packed as 01 50.
    const Case cases[] = {
        {"null", krtInt32, 0, 0, Variant::Null(), {}},
        {"bool", krtBoolean, 0, 0, Variant(true), {0xFF}},
        {"byte", krtByte, 3, 0, Variant(2.5), {2}},  // the 32-bit conversion rounds half to even
        {"int16", krtInt16, 5, 0, Variant(-1), {0xFF, 0xFF}},
        {"int32 from uint32", krtInt32, 10, 0, Variant::FromUInt32(7), LE<int32_t>(7)},
        {"double", krtDouble, 0, 0, Variant(2), LE<double>(2.0)},
        {"date text", krtDate, 0, 0, Variant(u"2000-01-01"), LE<int32_t>(730120)},
        {"time text", krtTime, 0, 0, Variant(u"06:00:00"), LE<int32_t>(21600000)},
        {"timestamp text", krtDateTime, 0, 0, Variant(u"1899-12-30 06:00:00"),
         LE<double>(693594.0 * 86400000.0 + 21600000.0)},
        {"nullstring", krtNullString, 10, 0, Variant(u"ab "), {'a', 'b', ' ', 0}},
        {"nullstring fixed", krtNullString, 10, 10, Variant(u"ab "), {'a', 'b', 0}},
        {"nullstring empty", krtNullString, 10, 0, Variant(u""), {0}},
        {"shortstring", krtShortString, 10, 0, Variant(u"ab"), {2, 'a', 'b'}},
        {"shortstring empty", krtShortString, 10, 0, Variant(u""), {0}},
        {"widestring", krtWideString, 10, 0, Variant(u"ab"), {'a', 0, 'b', 0, 0, 0}},
        {"bytearray", krtByteArray, 10, 0, Variant(Bytes{9, 8}), {9, 8}},
        {"bcd", krtBCD, 4, 2, Variant(12.345), LE<int64_t>(123400)},
        {"fmtbcd", krtFmtBCD, 4, 2, Variant(1.5), {4, 2, 0x01, 0x50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Starts with a stray byte, so an array that was not replaced, or not emptied for Null,
        // shows up in the comparison.
        Bytes bytes{0xEE};
        VariantToNative(c.Type, 0, c.Units, c.DecPl, c.Value, bytes);
        EXPECT_EQ(bytes, c.Expected);
    }
    // For krtBlob this form neither throws nor touches the array, whereas the field form stops
    // with an assertion. A caller must not take the array's content as the converted value here.
    Bytes untouched{1, 2, 3};
    VariantToNative(krtBlob, 0, 0, 0, Variant(u"x"), untouched);
    EXPECT_EQ(untouched, (Bytes{1, 2, 3}));
    // Shared by the refused calls below and checked at the end.
    Bytes bytes;
    EXPECT_EQ(testing::MessageOf([&] { VariantToNative(krtDateTime, 0, 0, 0, Variant(0), bytes); }),
              u"0 (zero) is not a valid timestamp");
    // The limit of 255 comes from the single length byte, not from the field's units, which are
    // passed as 0. So 256 characters are the shortest text to fail.
    EXPECT_EQ(testing::MessageOf([&] {
                  VariantToNative(krtShortString, 0, 0, 0, Variant(std::u16string(256, u'x')), bytes);
              }),
              u"Source string data is too wide (256) for the target field (255)");
    EXPECT_EQ(testing::MessageOf([&] { VariantToNative(krtByte, 0, 0, 0, Variant(300), bytes); }),
              u"Value out of range for the target column type: 300");
    // The year-first date in the table parses, while this day-first text is refused with its own
    // message instead of being read as another day.
    EXPECT_EQ(testing::MessageOf([&] { VariantToNative(krtDate, 0, 0, 0, Variant(u"31.01.2024"), bytes); }),
              u"Invalid date format 31.01.2024");
    EXPECT_THROW(VariantToNative(krtInterval, 0, 0, 0, Variant(1), bytes), EAssertionFailed);
    // After five refused values the array is still empty, so no partial result was left in it.
    EXPECT_TRUE(bytes.empty());
}

// Bytes of a formatted-BCD field of precision p: precision, sign and scale, then the digits (a sign in
// front when negative), packed two a byte.
Bytes FmtBcdField(int aPrecision, int aScale, std::string_view aDigits) {
    // The length follows from the precision: the two header bytes plus one byte for two digits, so
    // precision 5 gives 5 bytes and precision 64 gives 34. The zero fill matters, because the
    // digits are merged in by OR.
    Bytes bytes(static_cast<size_t>(krFmtBcdFieldLength(aPrecision)), 0);
    bytes[0] = static_cast<uint8_t>(aPrecision);
    bytes[1] = static_cast<uint8_t>(aScale);
    // The sign shares the second byte with the scale: minus with two decimals is 0x82. The minus
    // is then removed so that the digit positions start at 0; otherwise the digits would be
    // shifted by half a byte.
    if (!aDigits.empty() && aDigits[0] == '-') {
        bytes[1] |= krFmtBcdSignBit;
        aDigits.remove_prefix(1);
    }
    // Even positions go to the upper half of a byte, odd ones to the lower: 12345 packs as 12 34
    // 50, the last half staying zero. The text must hold decimal digits and no more of them than
    // the precision, since nothing here checks it.
    for (size_t i = 0; i < aDigits.size(); ++i)
        bytes[2 + i / 2] |= static_cast<uint8_t>((aDigits[i] - '0') << (i % 2 ? 0 : 4));
    return bytes;
}

// Goes from text straight to the packed form, without a double in between, so values of up to 64
// digits arrive exactly.
Variant FmtBcd(std::u16string_view aText) { return krFmtBcdToVariant(krStrToFmtBcd(aText)); }

TEST(ValueConversion, FmtBcdFieldRoundTrip) {
    // Digits lists the stored digits in full, leading zeros included, because position decides the
    // value: with precision 10 and scale 2, -0000000001 is -0.01. The rows reach the limits of one
    // and 64 digits and a scale of 63.
    const struct {
        int P, S;
        std::string Digits;
        std::u16string Text;
    } cases[] = {
        {1, 0, "9", u"9"},
        {1, 0, "0", u"0"},
        {2, 1, "-99", u"-9.9"},
        {5, 2, "12345", u"123.45"},
        {10, 2, "-0000000001", u"-0.01"},
        {64, 0, std::string(64, '9'), std::u16string(64, u'9')},
        {64, 0, "-" + std::string(64, '9'), u"-" + std::u16string(64, u'9')},
        {64, 63, std::string(64, '9'), u"9." + std::u16string(63, u'9')},
        {64, 63, "-" + std::string(63, '0') + "1", u"-0." + std::u16string(62, u'0') + u"1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Digits);
        const Bytes stored = FmtBcdField(c.P, c.S, c.Digits);
        const int32_t length = static_cast<int32_t>(stored.size());
        const Variant v = VariantFromNative(krtFmtBCD, 0, c.P, c.S, stored.data(), length);
        ASSERT_EQ(v.Type(), os::varFMTBcd);
        // The text form drops the padding zeros that the stored digits carry, so 0000000001 does
        // not show them.
        EXPECT_EQ(v.AsString(), c.Text);
        // Filled with 0xEE so that the unused half byte of an odd precision is checked as well: a
        // single 9 must be stored as 90.
        Bytes written(stored.size(), 0xEE);
        VariantToNative(krtFmtBCD, 0, c.P, c.S, v, written.data(), length);
        EXPECT_EQ(written, stored);
        // Starts empty, yet must come out as long as the field. For this type the size follows the
        // precision and not the number of significant digits.
        Bytes transported;
        VariantToNative(krtFmtBCD, 0, c.P, c.S, v, transported);
        EXPECT_EQ(transported, stored);
    }
    // A record the kind cannot hold is an error, never a value.
    for (const Bytes& bad : {Bytes{65, 0, 0x12}, Bytes{2, 0, 0x1A}}) {
        Bytes field = bad;
        // 34 bytes are the full size for 64 digits, so the refusal is due to the content: a
        // precision of 65 in the first record, a half byte of A, which is no decimal digit, in the
        // second.
        field.resize(34, 0);
        EXPECT_EQ(testing::ErrorCodeOf([&] { VariantFromNative(krtFmtBCD, 0, 64, 0, field.data(), 34); }),
                  9985u);
    }
    const Bytes claimsTooMuch = {64, 0, 0x12, 0x34};  // 64 digits in a field of four
    // The record's own precision byte must not lead the read past the data: four bytes hold two
    // header bytes and four digits, not the 64 that it states.
    EXPECT_EQ(testing::ErrorCodeOf([&] { VariantFromNative(krtFmtBCD, 0, 4, 0, claimsTooMuch.data(), 4); }),
              9985u);
}

// The same targets as in the tables above, but with a formatted-BCD source, whose results differ
// on purpose in several rows.
TEST(ValueConversion, FmtBcdValuesTakeTheirOwnBranches) {
    // Currency is cut, so 1.23456 gives 12345 where a double gives 12346. BCD keeps 12.345 as
    // 123450 in spite of two decimals, where a double is rounded to 123400. Integers drop the
    // fraction before the range check, so 2147483647.9 still fits Int32. One above the Int64
    // maximum is reported as an invalid integer and not as out of range. In the FmtBCD field of
    // precision 4 and scale 2 there are two places before the point, so 100 overflows. Date 1.5 is
    // day 693594 + 1.
    const WriteCase cases[] = {
        {"bool -1", krtBoolean, 0, 0, 0, FmtBcd(u"-1"), 1, false, {0}},  // greater than zero, not non-zero
        {"bool 0.5", krtBoolean, 0, 0, 0, FmtBcd(u"0.5"), 1, false, {1}},
        {"bool 0", krtBoolean, 0, 0, 0, FmtBcd(u"0"), 1, false, {0}},
        {"int16 integral part", krtInt16, 5, 0, 0, FmtBcd(u"-12.7"), 2, false, LE<int16_t>(-12)},
        {"byte range", krtByte, 3, 0, 0, FmtBcd(u"300"), 1, false, {}, u"Value out of range"},
        {"int32", krtInt32, 10, 0, 0, FmtBcd(u"2147483647.9"), 4, false, LE<int32_t>(2147483647)},
        {"int64", krtInt64, 19, 0, 0, FmtBcd(u"-9223372036854775807"), 8, false, LE<int64_t>(-INT64_MAX)},
        {"int64 too large",
         krtInt64,
         19,
         0,
         0,
         FmtBcd(u"9223372036854775808"),
         8,
         false,
         {},
         u"'9223372036854775808' is not a valid integer value"},
        {"autoinc", krtAutoInc, 10, 0, 0, FmtBcd(u"7.9"), 4, false, LE<uint32_t>(7)},
        {"double", krtDouble, 0, 0, 0, FmtBcd(u"-0.125"), 8, false, LE<double>(-0.125)},
        {"currency cut", krtCurrency, 20, 4, 0, FmtBcd(u"1.23456"), 8, false, LE<int64_t>(12345)},
        {"currency overflow", krtCurrency, 20, 4, 0, FmtBcd(u"1e20"), 8, false, {}, u"BCD overflow"},
        {"bcd without rounding", krtBCD, 4, 2, 0, FmtBcd(u"12.345"), 8, false, LE<int64_t>(123450)},
        {"fmtbcd", krtFmtBCD, 4, 2, 0, FmtBcd(u"-99.999"), 4, false, {4, 0x82, 0x99, 0x99}},
        {"fmtbcd overflow", krtFmtBCD, 4, 2, 0, FmtBcd(u"100"), 4, false, {}, u"BCD overflow"},
        {"nullstring", krtNullString, 10, 0, 0, FmtBcd(u"-1.50"), 11, false, Text("-1.5", 11)},
        {"widestring", krtWideString, 3, 0, 0, FmtBcd(u"2"), 8, false, {'2', 0, 0, 0, 0, 0, 0, 0}},
        {"date", krtDate, 0, 0, 0, FmtBcd(u"1.5"), 4, false, LE<int32_t>(693595)},
    };
    CheckWrites(cases);
    // The byte-array form: Booleans the same way, the listed conversions of the variant otherwise.
    Bytes bytes;
    // The sign rule holds here too: -1 is not greater than zero and gives 0, while 2 gives FF, the
    // true byte of this form.
    VariantToNative(krtBoolean, 0, 0, 0, FmtBcd(u"-1"), bytes);
    EXPECT_EQ(bytes, Bytes{0});
    VariantToNative(krtBoolean, 0, 0, 0, FmtBcd(u"2"), bytes);
    EXPECT_EQ(bytes, Bytes{0xFF});
    // The fraction is cut toward zero, as in the field form.
    VariantToNative(krtInt64, 0, 19, 0, FmtBcd(u"-12.7"), bytes);
    EXPECT_EQ(bytes, LE<int64_t>(-12));
    VariantToNative(krtCurrency, 0, 20, 4, FmtBcd(u"1.5"), bytes);
    EXPECT_EQ(bytes, LE<int64_t>(15000));
}

TEST(ValueConversion, SmallServices) {
    EXPECT_TRUE(krVarIsEmpty(Variant()));
    EXPECT_TRUE(krVarIsEmpty(Variant::Null()));
    EXPECT_FALSE(krVarIsEmpty(Variant(0)));
    // An empty text is a value; only the absence of one, Empty or Null, counts as empty.
    EXPECT_FALSE(krVarIsEmpty(Variant(u"")));
    EXPECT_TRUE(krVariantIsTrue(Variant(true)));
    // The test is on the kind as well as the value: neither the number 1 nor the text True passes,
    // although a Boolean field accepts the text TRUE when written.
    EXPECT_FALSE(krVariantIsTrue(Variant(1)));
    EXPECT_FALSE(krVariantIsTrue(Variant(u"True")));

    // The limits belong to the range: 255 passes and 256 fails, -32768 passes, -129 fails for the
    // signed byte. The 64-bit parameter lets values such as 4294967295 and 2147483648 arrive
    // unwrapped.
    EXPECT_TRUE(CheckByteRange(255, true));
    EXPECT_FALSE(CheckByteRange(256, false));
    EXPECT_FALSE(CheckWordRange(-1, false));
    EXPECT_TRUE(CheckDWordRange(4294967295LL, false));
    EXPECT_FALSE(CheckShortintRange(-129, false));
    EXPECT_TRUE(CheckSmallintRange(-32768, false));
    EXPECT_FALSE(CheckIntegerRange(2147483648LL, false));
    // With the raise flag the same failure becomes an exception that carries the refused number.
    EXPECT_EQ(testing::MessageOf([] { CheckSmallintRange(40000, true); }),
              u"Value out of range for the target column type: 40000");

    // The byte E9 becomes the character U+00E9 directly, without any code page taking part.
    EXPECT_EQ(VariantBlobToString(Variant(Bytes{'a', 0xE9})), u"a\u00e9");
}

// A text read in a code page that cannot be used fails as that code page's failure, for every 8-bit text
// type (an empty text asks for no code page); a usable one decodes its bytes.
TEST(ValueConversion, TextReadInAnUnusableCodePage) {
    // A number that the conversion is expected to reject as a code page.
    constexpr uint16_t kUnusable = 12345;
    for (const TkrFieldType type : {krtShortString, krtNullString}) {
        SCOPED_TRACE(static_cast<int>(type));
        // The text ab in both layouts, with a length byte in front or with zeros behind, four
        // bytes each to match the three units passed below.
        const Bytes text = type == krtShortString ? Bytes{2, 'a', 'b', 0} : Bytes{'a', 'b', 0, 0};
        const auto read = [type](const Bytes& aData, uint16_t aCodePage) {
            return VariantFromNative(type, aCodePage, 3, 0, aData.data(), static_cast<int32_t>(aData.size()));
        };
        const std::u16string message = testing::MessageOf([&] { read(text, kUnusable); });
        // Both types report the same origin in the message, so the ShortString read names the
        // NullString routine as well.
        EXPECT_TRUE(testing::Contains(message, u"VariantFromNullStringPtr/MultiByteToWideChar"))
            << std::string(message.begin(), message.end());
        EXPECT_EQ(testing::ErrorCodeOf([&] { read(text, kUnusable); }), 11047u);
        EXPECT_EQ(read(text, 1252).StringRef(), u"ab");
        // Four zero bytes are an empty text in either layout: a length of 0, or a terminator at
        // the start. No conversion is needed, so the unusable code page goes unnoticed.
        EXPECT_EQ(read(Bytes{0, 0, 0, 0}, kUnusable).StringRef(), u"");
    }
    // The letters a and b look alike in many code pages, so they cannot show that one was applied.
    // A byte above 7F can: E9 in 1252 is U+00E9. The length byte of 1 keeps the last byte out of
    // the text.
    const Bytes high = {1, 0xE9, 0};
    EXPECT_EQ(VariantFromNative(krtShortString, 1252, 2, 0, high.data(), 3).StringRef(), u"\u00e9");
}

}  // namespace
}  // namespace kr
