/*
 * Checks the typed-value format from both ends: values written through a TkrWriter are compared
 * with literal bytes, and literal or freshly written bytes are read back through a TkrReader.
 * Written runs a write callback over a memory stream and returns the resulting bytes, while
 * ExpectReaderError and its two wrappers run a read callback and compare the error message. Since
 * a reader keeps its place between values, several tests read one stream in sequence, so their
 * reads must stay in the order of the bytes. Later tests cover stream positions, the request
 * writer with a stand-alone send routine, and variants, including a custom kind defined here.
 */
#include "engine/foundation/typed_values.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>

#include "engine/foundation/assertions.h"
#include "engine/foundation/sanitizer_build.h"
#include "platform/exceptions.h"
#include "platform/string_list.h"
#include "platform/text.h"

namespace kr {
namespace {

using Bytes = std::vector<uint8_t>;

// Exceptions from the callback pass through to the caller, which is what lets the tests wrap a
// call in EXPECT_THROW for values the writer refuses.
Bytes Written(const std::function<void(TkrWriter&)>& write) {
    os::BytesStream stream;
    {
        TkrWriter writer(stream);
        write(writer);
        // Flushed explicitly because the destructor cannot report a failed write; the inner scope
        // then ends the writer before the bytes are taken from the stream it refers to.
        writer.FlushBuffer();
    }
    return stream.TakeBytes();
}

// The head is taken by value and extended in place, so a short tag-and-length prefix can be
// written as a braced list: {0x06, 0xFF} plus 255 characters gives 257 bytes.
Bytes Concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Runs a read over the bytes and expects the reader's error with the message.
void ExpectReaderError(const Bytes& bytes, const std::function<void(TkrReader&)>& read,
                       std::u16string_view message) {
    os::BytesStream stream(bytes);
    // Built outside the try block, so only errors raised by the read itself are compared. An
    // exception of another type is not caught here and fails the test that called.
    TkrReader reader(stream);
    try {
        read(reader);
        ADD_FAILURE() << "no error";
    } catch (const os::EReadError& e) {
        EXPECT_EQ(e.Message(), message);
    }
}

// For values that are present but unacceptable: a wrong tag, a length that does not suit the
// request, or a negative length where none is allowed.
void ExpectInvalidValue(const Bytes& bytes, const std::function<void(TkrReader&)>& read) {
    ExpectReaderError(bytes, read, u"Invalid property value");
}

// For streams that end before the value does, including lengths that claim more than is left.
void ExpectReadError(const Bytes& bytes, const std::function<void(TkrReader&)>& read) {
    ExpectReaderError(bytes, read, u"Stream read error");
}

TEST(TypedValues, StringsTakeTheirSmallestForm) {
    struct Case {
        std::u16string text;
        Bytes bytes;
    };
    // The form follows from the byte counts. A lone U+00E9 needs 2 bytes either way, and the tie
    // goes to vaWString; with an "a" before it the count is 3 against 4, so UTF-8 wins. Three CJK
    // characters need 9 bytes in UTF-8 but 6 in UTF-16. For ASCII the length decides: 255 is the
    // last that fits the one-byte length, and 300 is 0x012C, stored as 2C 01 00 00.
    const Case cases[] = {
        {u"abc", {0x06, 0x03, 0x61, 0x62, 0x63}},
        {u"", {0x12, 0x00, 0x00, 0x00, 0x00}},
        {u"\u00E9", {0x12, 0x01, 0x00, 0x00, 0x00, 0xE9, 0x00}},
        {u"a\u00E9", {0x14, 0x03, 0x00, 0x00, 0x00, 0x61, 0xC3, 0xA9}},
        {u"\u4E2D\u6587\u5B57", {0x12, 0x03, 0x00, 0x00, 0x00, 0x2D, 0x4E, 0x87, 0x65, 0x57, 0x5B}},
        {std::u16string(300, u'x'), Concat({0x0C, 0x2C, 0x01, 0x00, 0x00}, Bytes(300, 'x'))},
        {std::u16string(255, u'y'), Concat({0x06, 0xFF}, Bytes(255, 'y'))},
        // A character beyond the BMP: 4 UTF-8 bytes against 2 UTF-16 units, so UTF-8 only with company.
        {u"\U0001F600", {0x12, 0x02, 0x00, 0x00, 0x00, 0x3D, 0xD8, 0x00, 0xDE}},
        {u"a\U0001F600", {0x14, 0x05, 0x00, 0x00, 0x00, 0x61, 0xF0, 0x9F, 0x98, 0x80}},
    };
    for (const Case& c : cases) {
        Bytes bytes = Written([&](TkrWriter& w) { w.WriteString(c.text); });
        EXPECT_EQ(bytes, c.bytes) << c.text.size();
        os::BytesStream stream(bytes);
        TkrReader reader(stream);
        EXPECT_EQ(reader.ReadString(), c.text);
    }
    // The wide form is kept even for ASCII, where WriteString would choose vaString; the length 3
    // counts UTF-16 units, not the 6 bytes that follow.
    EXPECT_EQ(Written([](TkrWriter& w) { w.WriteWideString(u"abc"); }),
              (Bytes{0x12, 0x03, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0}));
    EXPECT_EQ(Written([](TkrWriter& w) { w.WriteChar(u'Z'); }), (Bytes{0x06, 0x01, 'Z'}));
    // 8-bit text is not examined: 0xE9 is no ASCII character, yet it goes out unchanged under
    // vaString because only the length matters here.
    EXPECT_EQ(Written([](TkrWriter& w) { w.WriteAnsiString("\xE9"); }), (Bytes{0x06, 0x01, 0xE9}));
    // 256 is the first length that no longer fits in one byte, so the tag changes to vaLString and
    // the length becomes 00 01 00 00.
    EXPECT_EQ(Written([](TkrWriter& w) { w.WriteAnsiString(std::string(256, 'q')); }),
              Concat({0x0C, 0x00, 0x01, 0x00, 0x00}, Bytes(256, 'q')));
}

// Text that is not well-formed UTF-16 (a lone surrogate, as cutting a string inside a pair leaves) has no
// UTF-8 form: the UTF-8 forms would replace the surrogate with U+FFFD, so it must travel as vaWString
// to read back unchanged. Disabled until the writer takes the UTF-16 form for such text.
TEST(TypedValues, IllFormedTextTravelsUnchanged) {
    // The surrogates are appended as numeric char16_t values because a universal character name in
    // a literal may not denote a surrogate.
    std::u16string highAtEnd = u"abc";
    highAtEnd.push_back(char16_t{0xD800});
    // By size alone UTF-8 would win for both texts. With 3 bytes for each replaced surrogate, the
    // first takes 6 bytes against 8 in UTF-16 and this one 10 against 14, so only well-formedness
    // can call for vaWString.
    std::u16string lowInside = u"abc";
    lowInside.push_back(char16_t{0xDC00});
    lowInside.append(u"\u00E9de");
    for (const std::u16string& text : {highAtEnd, lowInside}) {
        Bytes bytes = Written([&](TkrWriter& w) { w.WriteString(text); });
        // Stops this test before bytes[0] is read from an empty vector.
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes[0], vaWString);
        os::BytesStream stream(bytes);
        TkrReader reader(stream);
        EXPECT_EQ(reader.ReadString(), text);
    }
}

TEST(TypedValues, NumbersAndOtherValuesAreByteExact) {
    struct Case {
        std::function<void(TkrWriter&)> write;
        Bytes bytes;
    };
    // The integers sit on the edges of the forms: 128 as one byte would read back as -128, so it
    // moves to vaInt16, and -32769 is one below what vaInt16 holds. A 64-bit -2 still shrinks to
    // vaInt8, since the value and not the C++ type decides. The currency 12345 is 0x3039 and means
    // 1.2345. In the GUID the first three fields are little-endian and the last eight bytes keep
    // their printed order. The 80-bit 1.0 shows its explicit leading mantissa bit as 0x80 before
    // the exponent 0x3FFF.
    const Case cases[] = {
        {[](TkrWriter& w) { w.WriteInteger(127); }, {0x02, 0x7F}},
        {[](TkrWriter& w) { w.WriteInteger(-128); }, {0x02, 0x80}},
        {[](TkrWriter& w) { w.WriteInteger(128); }, {0x03, 0x80, 0x00}},
        {[](TkrWriter& w) { w.WriteInteger(255); }, {0x03, 0xFF, 0x00}},
        {[](TkrWriter& w) { w.WriteInteger(-32769); }, {0x04, 0xFF, 0x7F, 0xFF, 0xFF}},
        {[](TkrWriter& w) { w.WriteInteger(int64_t{1} << 32); }, {0x13, 0, 0, 0, 0, 1, 0, 0, 0}},
        {[](TkrWriter& w) { w.WriteInteger(int64_t{-2}); }, {0x02, 0xFE}},
        {[](TkrWriter& w) { w.WriteFloat(1.0); }, {0x05, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
        {[](TkrWriter& w) { w.WriteDouble(1.0); }, {0x15, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {[](TkrWriter& w) { w.WriteSingle(1.0f); }, {0x0F, 0, 0, 0x80, 0x3F}},
        {[](TkrWriter& w) { w.WriteCurrency(12345); }, {0x10, 0x39, 0x30, 0, 0, 0, 0, 0, 0}},
        {[](TkrWriter& w) { w.WriteDate(2.0); }, {0x11, 0, 0, 0, 0, 0, 0, 0, 0x40}},
        {[](TkrWriter& w) { w.WriteBoolean(true); }, {0x09}},
        {[](TkrWriter& w) { w.WriteBoolean(false); }, {0x08}},
        {[](TkrWriter& w) { w.WriteIdent(u"TRUE"); }, {0x09}},
        {[](TkrWriter& w) { w.WriteIdent(u"false"); }, {0x08}},
        {[](TkrWriter& w) { w.WriteIdent(u"NULL"); }, {0x00}},
        {[](TkrWriter& w) { w.WriteIdent(u"Nil"); }, {0x0D}},
        {[](TkrWriter& w) { w.WriteIdent(u"Name"); }, {0x07, 0x04, 'N', 'a', 'm', 'e'}},
        {[](TkrWriter& w) {
             // An empty list is just its begin and end tags; no count is stored, so a reader finds
             // the end only by meeting vaNull.
             w.WriteListBegin();
             w.WriteListEnd();
         },
         {0x01, 0x00}},
        {[](TkrWriter& w) { w.WriteBytes(Bytes{}); }, {0x0A, 0, 0, 0, 0}},
        {[](TkrWriter& w) { w.WriteBinary("ab", 2); }, {0x0A, 2, 0, 0, 0, 'a', 'b'}},
        {[](TkrWriter& w) { w.WriteGuid(os::GuidLiteral("{46D1D328-F233-4A87-A3E1-A174196EB260}")); },
         {0x0A, 0x10, 0,    0,    0,    0x28, 0xD3, 0xD1, 0x46, 0x33, 0xF2,
          0x87, 0x4A, 0xA3, 0xE1, 0xA1, 0x74, 0x19, 0x6E, 0xB2, 0x60}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Written(cases[i].write), cases[i].bytes) << i;
    EXPECT_THROW(Written([](TkrWriter& w) { w.WriteIdent(std::u16string(256, u'i')); }), os::EWriteError);
}

// A name goes as its UTF-8 form behind a one-byte length, except the four words (in any ASCII case) that
// have a tag of their own; text UTF-8 cannot carry is replaced, and the limit is on bytes, not units.
TEST(TypedValues, WritesIdentifiersByteForByte) {
    struct Case {
        std::u16string name;
        Bytes bytes;
    };
    // The near misses show that the whole word must match: "Nill" is longer, "Tru" shorter, and
    // U+0131 (dotless i) does not fold to "i". Each lone surrogate becomes EF BF BD, so a, D83D,
    // b, DE00, D800 gives 1 + 3 + 1 + 3 + 3 = 11 bytes, the 0x0B in the length. DBFF DFFF is a
    // proper pair, U+10FFFF, and takes 4 bytes.
    const Case cases[] = {
        {u"fALSE", {0x08}},
        {u"tRuE", {0x09}},
        {u"nULL", {0x00}},
        {u"NIL", {0x0D}},
        {u"Nill", {0x07, 0x04, 'N', 'i', 'l', 'l'}},
        {u"Tru", {0x07, 0x03, 'T', 'r', 'u'}},
        {u"Fals\u00E9", {0x07, 0x06, 'F', 'a', 'l', 's', 0xC3, 0xA9}},
        {u"n\u0131l", {0x07, 0x04, 'n', 0xC4, 0xB1, 'l'}},
        {u"", {0x07, 0x00}},
        {u"\u00E4\u20AC\U0001F600", {0x07, 0x09, 0xC3, 0xA4, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}},
        {std::u16string{u'a', char16_t(0xD83D), u'b', char16_t(0xDE00), char16_t(0xD800)},
         {0x07, 0x0B, 'a', 0xEF, 0xBF, 0xBD, 'b', 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}},
        {std::u16string{char16_t(0xDBFF), char16_t(0xDFFF)}, {0x07, 0x04, 0xF4, 0x8F, 0xBF, 0xBF}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Written([&](TkrWriter& w) { w.WriteIdent(c.name); }), c.bytes) << os::Utf16ToUtf8(c.name);
    }

    // 255 bytes fit, one more does not, however few units they take.
    Bytes longest = Written([](TkrWriter& w) { w.WriteIdent(std::u16string(85, u'\u20AC')); });
    // 85 euro signs of 3 bytes each make 255 bytes; with the tag and the length byte that is 257.
    ASSERT_EQ(longest.size(), 257u);
    EXPECT_EQ(longest[1], 255);
    // Only 86 units, but 256 bytes, which a one-byte length cannot express.
    EXPECT_THROW(Written([](TkrWriter& w) { w.WriteIdent(std::u16string(85, u'\u20AC') + u"a"); }),
                 os::EWriteError);
    EXPECT_EQ(Written([](TkrWriter& w) { w.WriteIdent(std::u16string(255, u'i')); }).size(), 257u);

    // A name that crosses the end of the writer's buffer arrives whole.
    Bytes crossing = Written([](TkrWriter& w) {
        // Raw filler without a tag leaves 3 free bytes in the buffer, while the identifier needs
        // 10: tag, length and 8 letters. It therefore has to span a flush.
        w.Write(std::string(TkrWriter::kBufferSize - 3, 'x').data(), TkrWriter::kBufferSize - 3);
        w.WriteIdent(u"Crossing");
    });
    EXPECT_EQ(Bytes(crossing.end() - 10, crossing.end()),
              (Bytes{0x07, 0x08, 'C', 'r', 'o', 's', 's', 'i', 'n', 'g'}));
}

TEST(TypedValues, ReadsBackWhatWasWritten) {
    os::Guid guid = os::GuidLiteral("{46D1D328-F233-4A87-A3E1-A174196EB260}");
    // The second line holds a character outside ASCII that the ANSI code page has, so it can
    // survive all three list forms below, the 8-bit one included.
    os::StringList lines;
    lines.Add(u"one");
    lines.Add(u"zw\u00F6lf");
    Bytes bytes = Written([&](TkrWriter& w) {
        w.WriteInteger(-5);
        w.WriteInteger(int64_t{1} << 40);
        // -0.1 has no exact binary form, but each double fits exactly into the wider 80-bit
        // mantissa, so comparing for equality is sound.
        w.WriteFloat(-0.1);
        w.WriteSingle(2.5f);
        w.WriteCurrency(-99);
        w.WriteDate(45000.25);
        w.WriteIdent(u"Ident\u00E4");
        w.WriteGuid(guid);
        w.WriteStrings(lines);
        w.WriteWideStrings(lines);
        w.WriteAnsiStrings(lines);
        // Larger than the 4096-byte buffers of both classes, so the payload cannot pass through
        // either in one piece.
        w.WriteBytes(Bytes(5000, 7));
        w.WriteAnsiChar('\xE9');
    });
    os::BytesStream stream(bytes);
    TkrReader reader(stream);
    // The reads follow the writes one by one. There is no resynchronising: a read that consumed
    // too much or too little would upset those after it.
    EXPECT_EQ(reader.ReadInteger(), -5);
    EXPECT_EQ(reader.ReadInt64(), int64_t{1} << 40);
    EXPECT_EQ(reader.ReadFloat(), -0.1);
    EXPECT_EQ(reader.ReadSingle(), 2.5f);
    EXPECT_EQ(reader.ReadCurrency(), -99);
    EXPECT_EQ(reader.ReadDate(), 45000.25);
    EXPECT_EQ(reader.ReadIdent(), u"Ident\u00E4");
    EXPECT_EQ(reader.ReadGuid(), guid);
    // The same call reads the three list forms in turn, because each element carries its own
    // string tag and ReadStrings accepts them all.
    for (int i = 0; i < 3; ++i) {
        os::StringList read;
        // A line already in the list must be gone afterwards, which shows that reading replaces
        // the content instead of appending to it.
        read.Add(u"stale");
        reader.ReadStrings(read);
        EXPECT_TRUE(read.Equals(lines)) << i;
    }
    EXPECT_EQ(reader.ReadBytes(), Bytes(5000, 7));
    EXPECT_EQ(reader.ReadAnsiChar(), '\xE9');
    // Position counts consumed bytes and not the read-ahead, so it equals the total only once the
    // last value has been read; the next tag then meets the end of the stream.
    EXPECT_EQ(reader.Position(), static_cast<int64_t>(bytes.size()));
    EXPECT_THROW(reader.ReadValue(), os::EReadError);
}

TEST(TypedValues, ReaderAcceptanceRules) {
    // The 64-bit integer form is no 32-bit integer, but every integer form is a 64-bit one.
    ExpectInvalidValue({0x13, 0, 0, 0, 0, 1, 0, 0, 0}, [](TkrReader& r) { r.ReadInteger(); });
    ExpectInvalidValue({0x06, 0x01, 'x'}, [](TkrReader& r) { r.ReadInteger(); });
    ExpectInvalidValue({0x02, 0x01}, [](TkrReader& r) { r.ReadBoolean(); });
    ExpectInvalidValue({0x06, 0x02, 'a', 'b'}, [](TkrReader& r) { r.ReadChar(); });
    ExpectInvalidValue({0x0A, 0, 0, 0, 0}, [](TkrReader& r) { r.ReadString(); });
    ExpectInvalidValue({0x06, 0x01, 'x'}, [](TkrReader& r) { r.ReadIdent(); });
    ExpectInvalidValue({0x15, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, [](TkrReader& r) { r.ReadSingle(); });
    // A reserved tag and an unknown one carry no known payload length, so there is nothing to skip
    // by and the reader has to raise.
    ExpectInvalidValue({0x0B}, [](TkrReader& r) { r.SkipValue(); });
    ExpectInvalidValue({0x42}, [](TkrReader& r) { r.SkipValue(); });
    ExpectInvalidValue({0x02, 0x7F}, [](TkrReader& r) { r.ReadListBegin(); });

    // One value after another: F6 is -10; 00 80 is -32768, read as a float; 0x10 is 16, which as
    // currency becomes 16 * 10000 = 160000; then 7 as a date, an empty string, the tags for True,
    // nil and Null, and finally 3.
    os::BytesStream stream(Bytes{0x02, 0xF6, 0x03, 0x00, 0x80, 0x04, 0x10, 0, 0, 0, 0x02, 0x07, 0x06, 0x00,
                                 0x09, 0x0D, 0x00, 0x02, 0x03});
    TkrReader reader(stream);
    EXPECT_EQ(reader.ReadInt64(), -10);
    EXPECT_EQ(reader.ReadFloat(), -32768.0);
    EXPECT_EQ(reader.ReadCurrency(), 160000);
    EXPECT_EQ(reader.ReadDate(), 7.0);
    EXPECT_EQ(reader.ReadChar(), u'\0');
    EXPECT_EQ(reader.ReadIdent(), u"True");
    EXPECT_EQ(reader.ReadIdent(), u"nil");
    // EndOfList only looks at the tag, so the same vaNull byte is still there for ReadIdent to
    // consume as "Null".
    EXPECT_TRUE(reader.EndOfList());
    EXPECT_EQ(reader.ReadIdent(), u"Null");
    EXPECT_EQ(reader.NextValue(), vaInt8);
    EXPECT_EQ(reader.ReadSingle(), 3.0f);
}

TEST(TypedValues, AnsiTextIsReadInTheAnsiCodePage) {
    os::BytesStream stream(Bytes{0x06, 0x02, 0xE9, 0x80, 0x0C, 0x01, 0, 0, 0, 0xE4});
    TkrReader reader(stream);
    EXPECT_EQ(reader.ReadString(), u"\u00E9\u20AC");  // windows-1252
    EXPECT_EQ(reader.ReadAnsiString(), "\xE4");
}

TEST(TypedValues, ExpectedTagMismatchSkipsTheWholeValue) {
    // Three values that do not suit the reads below, then the integer 0x2A. The binary value has
    // 15 bytes, one short of a GUID. The list holds 5 and an inner list with "x", so two closing
    // zeros must be matched before its end.
    os::BytesStream stream(Bytes{0x0A, 0x0F, 0,    0,    0,    1,    2,   3,    4,    5,
                                 6,    7,    8,    9,    10,   11,   12,  13,   14,   15,  // 15 bytes
                                 0x01, 0x02, 0x05, 0x01, 0x06, 0x01, 'x', 0x00, 0x00,      // a nested list
                                 0x0A, 0x02, 0,    0,    0,    'a',  'b', 0x02, 0x2A});
    TkrReader reader(stream);
    EXPECT_THROW(reader.ReadGuid(), os::EReadError);
    EXPECT_THROW(reader.ReadBytes(), os::EReadError);  // a list where binary data was expected
    uint8_t three[3];
    EXPECT_THROW(reader.ReadBinary(three, 3), os::EReadError);  // wrong length: skipped as well
    // 42 is reached only if each failed read consumed its whole value; stopping early would leave
    // payload bytes to be taken for tags.
    EXPECT_EQ(reader.ReadInteger(), 42);
}

TEST(TypedValues, SkipValueHandlesEveryFormAndDeepNesting) {
    Bytes bytes = Written([](TkrWriter& w) {
        w.WriteListBegin();
        w.WriteString(u"a\u00E9");
        w.WriteString(u"");
        w.WriteString(std::u16string(300, u'x'));
        w.WriteIdent(u"x");
        w.WriteFloat(2);
        w.WriteInteger(int64_t{1} << 40);
        w.WriteInteger(70000);
        w.WriteInteger(700);
        w.WriteCurrency(1);
        w.WriteSingle(1);
        w.WriteBytes(Bytes(10, 1));
        w.WriteBoolean(true);
        // Written as nil because the identifier "Null" has the same tag as the end of a list and
        // would close this one early.
        w.WriteIdent(u"nil");
        w.WriteListEnd();
        // A skip that called itself for each level would go 200000 calls deep here and could
        // exhaust the stack, so the nesting has to be counted instead.
        for (int i = 0; i < 200000; ++i) w.WriteListBegin();
        for (int i = 0; i < 200000; ++i) w.WriteListEnd();
        w.WriteInteger(9);
    });
    os::BytesStream stream(bytes);
    TkrReader reader(stream);
    // The first call takes the mixed list, the second the entire nest; the 9 that follows shows
    // that both stopped at the right closing tag.
    reader.SkipValue();
    reader.SkipValue();
    EXPECT_EQ(reader.ReadInteger(), 9);
}

TEST(TypedValues, TruncatedAndHostileLengthsAreRejected) {
    auto read_string = [](TkrReader& r) { r.ReadString(); };
    ExpectReadError({0x06, 0x05, 'a', 'b'}, read_string);
    ExpectReadError({0x0C, 0x05, 0, 0, 0, 'a'}, read_string);
    ExpectReadError({0x14, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}, read_string);
    // 0x3FFFFFFF units are 0x7FFFFFFE bytes, which still fits in 32 signed bits. The next case
    // claims 0x7FFFFFFF units, whose byte count does not, so the check must hold without a wrapped
    // product.
    ExpectReadError({0x12, 0xFF, 0xFF, 0xFF, 0x3F, 'a', 0}, read_string);
    ExpectReadError({0x12, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0}, read_string);
    ExpectReadError({0x12, 0x02, 0, 0, 0, 'a', 0, 'b'}, read_string);  // an odd byte short
    ExpectReadError({0x0A, 0xFF, 0xFF, 0xFF, 0x7F}, [](TkrReader& r) { r.ReadBytes(); });
    ExpectReadError({0x0A, 0xFF, 0xFF, 0xFF, 0x7F}, [](TkrReader& r) { r.SkipValue(); });
    ExpectReadError({0x01, 0x06, 0x01, 'x'}, [](TkrReader& r) { r.SkipValue(); });  // list without its end
    ExpectReadError({0x13, 1, 2, 3}, [](TkrReader& r) { r.ReadInt64(); });
    // Nine of the ten payload bytes are present, so even a fixed-size value must be checked
    // against the end of the stream.
    ExpectReadError({0x05, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF}, [](TkrReader& r) { r.ReadFloat(); });
    ExpectReadError({0x07, 0x03, 'a'}, [](TkrReader& r) { r.ReadIdent(); });
    ExpectReadError({}, [](TkrReader& r) { r.NextValue(); });
    ExpectInvalidValue({0x0C, 0xFF, 0xFF, 0xFF, 0xFF}, read_string);  // negative lengths
    ExpectInvalidValue({0x0A, 0xFE, 0xFF, 0xFF, 0xFF}, [](TkrReader& r) { r.SkipValue(); });

    // SkipValue rejects the length -2 just above, but ReadBytes takes it as empty and consumes
    // only the tag and the length, so the integer directly behind it is read next.
    os::BytesStream negative(Bytes{0x0A, 0xFE, 0xFF, 0xFF, 0xFF, 0x02, 0x01});
    TkrReader reader(negative);
    EXPECT_TRUE(reader.ReadBytes().empty());  // a length of 0 or less is an empty array
    EXPECT_EQ(reader.ReadInteger(), 1);
}

#if !KR_UNDER_SANITIZER
// Under a small address-space limit a reader that believed a hostile length would fail to allocate
// instead of reporting the read error.
TEST(TypedValuesDeathTest, HostileLengthsAllocateNothing) {
    // Runs in the child process of EXPECT_EXIT, so the lowered limit and the exit do not touch the
    // other tests.
    auto run = [] {
        rlimit limit{512u << 20, 512u << 20};
        setrlimit(RLIMIT_AS, &limit);
        // Each length claims about 2 GiB, the first as 0x3FFFFFFF two-byte units, and so cannot be
        // allocated under the 512 MiB limit.
        const Bytes hostile[] = {{0x12, 0xFF, 0xFF, 0xFF, 0x3F, 'a', 0},
                                 {0x14, 0xFF, 0xFF, 0xFF, 0x7F, 'a'},
                                 {0x0C, 0xFF, 0xFF, 0xFF, 0x7F, 'a'},
                                 {0x0A, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}};
        int read_errors = 0;
        for (const Bytes& bytes : hostile) {
            try {
                os::BytesStream stream(bytes);
                TkrReader reader(stream);
                // ReadString would refuse the binary tag with the same exception class, and the
                // error would be counted without the length being tested.
                if (bytes[0] == vaBinary) {
                    reader.ReadBytes();
                } else {
                    reader.ReadString();
                }
            } catch (const os::EReadError&) {
                ++read_errors;
            } catch (const std::bad_alloc&) {
                // The exit codes tell the outcomes apart: 2 for a failed allocation, 1 for a wrong
                // number of read errors, 0 when all four inputs raised one.
                std::_Exit(2);
            }
        }
        std::_Exit(read_errors == 4 ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(TypedValues, ReaderPutsTheStreamBackAfterTheLastValue) {
    Bytes bytes = Written([](TkrWriter& w) {
        w.WriteInteger(1);
        w.WriteString(u"two");
        w.WriteInteger(3);
    });
    os::BytesStream stream(bytes);
    {
        // The scope matters: the stream is put back only when the reader is destroyed. Until then
        // it may stand further on because of the read-ahead.
        TkrReader reader(stream);
        EXPECT_EQ(reader.ReadInteger(), 1);
        EXPECT_EQ(reader.Position(), 2);
        EXPECT_EQ(reader.ReadString(), u"two");
    }
    // 2 bytes for the integer and 5 for "two"; the second reader starts here and finds the 3.
    EXPECT_EQ(stream.Position(), 7);
    TkrReader again(stream);
    EXPECT_EQ(again.ReadInteger(), 3);
    // Going back works only because the read-ahead is dropped; otherwise the old buffer would
    // still supply the next value.
    again.SetPosition(0);
    EXPECT_EQ(again.ReadInteger(), 1);
}

TEST(TypedValues, WriterBuffersAndReportsPosition) {
    os::BytesStream stream;
    TkrWriter writer(stream);
    writer.WriteInteger(1);
    EXPECT_EQ(writer.Position(), 2);
    EXPECT_EQ(stream.Size(), 0);  // still buffered
    Bytes big(10000, 0xAB);
    writer.WriteBytes(big);
    // Here UTF-8 and UTF-16 need 10000 bytes each, so the tie gives vaWString, and the size below
    // counts 5 + 10000 for it.
    writer.WriteString(std::u16string(5000, u'\u00E9'));
    // Offset 1 is the payload of the first integer. The tag written next replaces its value 1 with
    // 2 and leaves the stream size as it was.
    writer.SetPosition(1);  // flushes
    writer.WriteValue(vaInt8);
    writer.FlushBuffer();
    EXPECT_EQ(stream.Size(), 2 + 5 + 10000 + 5 + 10000);
    // The reader gets a stream of its own, because the writer still refers to the first one and
    // has moved its position.
    os::BytesStream copy(stream.Bytes());
    TkrReader reader(copy);
    EXPECT_EQ(reader.ReadValue(), vaInt8);
    EXPECT_EQ(reader.ReadValue(), vaInt8);  // the overwritten payload byte
    EXPECT_EQ(reader.ReadBytes(), big);
    EXPECT_EQ(reader.ReadString(), std::u16string(5000, u'\u00E9'));
}

TEST(TypedValues, RequestWriterSendsAndWrapsTheReply) {
    // These must outlive the writer, whose send routine captures them by reference.
    Bytes sent;
    uint32_t sentId = 0;
    bool replyWanted = false;
    TkrRequestWriter writer([&](TkrMsgID id, TkrMemoryStream& request, os::Stream* reply) -> uint32_t {
        sentId = id;
        request.SetPosition(request.Size());  // the whole stream counts, whatever its position
        const auto* p = static_cast<const uint8_t*>(request.Memory());
        sent.assign(p, p + request.Size());
        replyWanted = reply != nullptr;
        if (reply != nullptr) {
            TkrWriter answer(*reply);
            answer.WriteString(u"pong");
            // Must come before the position is reset: bytes still buffered would otherwise be
            // written by the destructor afterwards, leaving the reply positioned behind its
            // content instead of at its first byte.
            answer.FlushBuffer();
            reply->SetPosition(0);
        }
        // A non-zero code makes it visible that the result is passed on unchanged, and that
        // Request still wraps the reply when the code is not success.
        return 7;
    });
    writer.WriteString(u"ping");
    uint32_t result = 0;
    TkrReplyReader& reply = writer.Request(0x1201, result);
    EXPECT_EQ(result, 7u);
    EXPECT_EQ(sentId, 0x1201u);
    EXPECT_EQ(sent, (Bytes{0x06, 0x04, 'p', 'i', 'n', 'g'}));
    EXPECT_EQ(reply.ReadString(), u"pong");

    EXPECT_THROW(writer.Request(1, result), EAssertionFailed);  // the reply is still held
    EXPECT_THROW(writer.RequestNoReply(1), EAssertionFailed);
    // Ownership moves to the caller, which clears the way for further requests; a second release
    // has nothing left to give and answers null.
    std::unique_ptr<TkrReplyReader> released = writer.ReleaseReply();
    ASSERT_NE(released, nullptr);
    EXPECT_EQ(writer.ReleaseReply(), nullptr);

    EXPECT_EQ(writer.RequestNoReply(2), 7u);
    EXPECT_FALSE(replyWanted);
    os::BytesStream into;
    EXPECT_EQ(writer.RequestIntoStream(3, into), 7u);
    EXPECT_TRUE(replyWanted);
    EXPECT_EQ(into.Bytes(), (Bytes{0x06, 0x04, 'p', 'o', 'n', 'g'}));
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

TEST(TypedValues, VariantsTravelInTheirForms) {
    struct Case {
        os::Variant value;
        Bytes bytes;
        // The type expected after reading, which may differ from the one written, since the format
        // keeps the smallest integer form and not the source type.
        os::TVarType readType;
    };
    // 200 does not fit in a signed byte and returns as a 16-bit integer; 0xFFFFFFFF exceeds the
    // signed 32-bit range and returns as 64-bit, while a 64-bit -1 shrinks to 8 bits. The 8-bit
    // string is converted to UTF-16 first, and as a lone U+00E9 it then takes the wide form.
    const Case cases[] = {
        {os::Variant(), {0x0D}, os::varEmpty},
        {os::Variant::Null(), {0x00}, os::varNull},
        {os::Variant::FromUInt8(200), {0x03, 0xC8, 0x00}, os::varSmallint},
        {os::Variant::FromUInt32(0xFFFFFFFFu), {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, os::varInt64},
        {os::Variant::FromInt64(-1), {0x02, 0xFF}, os::varShortInt},
        {os::Variant::FromInt32(100000), {0x04, 0xA0, 0x86, 0x01, 0x00}, os::varInteger},
        {os::Variant::FromSingle(1.0f), {0x0F, 0, 0, 0x80, 0x3F}, os::varSingle},
        {os::Variant::FromDouble(1.0), {0x05, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}, os::varDouble},
        {os::Variant::FromCurrency(os::Currency::FromScaled(5)),
         {0x10, 5, 0, 0, 0, 0, 0, 0, 0},
         os::varCurrency},
        {os::Variant::FromDate(2.0), {0x11, 0, 0, 0, 0, 0, 0, 0, 0x40}, os::varDate},
        {os::Variant::FromBoolean(true), {0x09}, os::varBoolean},
        {os::Variant(u"ab"), {0x06, 0x02, 'a', 'b'}, os::varUString},
        {os::Variant::FromAnsiString("\xE9"), {0x12, 0x01, 0, 0, 0, 0xE9, 0x00}, os::varUString},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Bytes bytes = Written([&](TkrWriter& w) { w.WriteVariant(cases[i].value); });
        EXPECT_EQ(bytes, cases[i].bytes) << i;
        os::BytesStream stream(bytes);
        TkrReader reader(stream);
        os::Variant back = reader.ReadVariant();
        EXPECT_EQ(back.Type(), cases[i].readType) << i;
        // Compared as text because the types may differ; for empty and null the type check above
        // already says everything.
        if (!cases[i].value.IsEmptyOrNull()) {
            EXPECT_EQ(back.AsString(), cases[i].value.AsString()) << i;
        }
    }
    // The largest unsigned value has no signed 64-bit equivalent, so the conversion fails and
    // surfaces as a write error instead of a wrapped -1.
    EXPECT_THROW(Written([](TkrWriter& w) { w.WriteVariant(os::Variant::FromUInt64(UINT64_MAX)); }),
                 os::EWriteError);
    EXPECT_THROW(Written([](TkrWriter& w) {
                     w.WriteVariant(os::Variant::ArrayOf({1, 2}));
                 }),
                 os::EWriteError);
    EXPECT_THROW(Written([](TkrWriter& w) { w.WriteVariant(os::Variant(std::vector<uint8_t>{1})); }),
                 os::EWriteError);
    // Lists and binary values are valid in the format but have no variant counterpart, so
    // ReadVariant refuses their tags.
    ExpectInvalidValue({0x01, 0x00}, [](TkrReader& r) { r.ReadVariant(); });
    ExpectInvalidValue({0x0A, 0, 0, 0, 0}, [](TkrReader& r) { r.ReadVariant(); });
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

// A variant kind of the test's own, a number in tenths held out of line, stands for the kinds the writer
// has no form of its own for (the formatted BCD among them): they travel as their text.
class TenthsType final : public os::CustomVariantType {
  public:
    // Being constexpr, the constructor allows the constinit instance below.
    constexpr TenthsType() noexcept : CustomVariantType(static_cast<os::TVarType>(os::varFirstCustom + 3)) {}
    // The payload points to a heap int64_t that counts tenths, so 420 stands for 42.0.
    static int64_t Of(const void* payload) { return *static_cast<const int64_t*>(payload); }

    std::u16string_view Name() const noexcept override { return u"Tenths"; }
    // Each copy gets a block of its own, which Destroy deletes; sharing the pointer would free it
    // twice.
    void* Copy(const void* payload) const override { return new int64_t(Of(payload)); }
    void Destroy(void* payload) const noexcept override { delete static_cast<int64_t*>(payload); }
    std::u16string ToText(const void* payload, const os::FormatSettings& settings) const override {
        return os::FloatToStr(ToDouble(payload), settings);
    }
    double ToDouble(const void* payload) const override { return static_cast<double>(Of(payload)) / 10; }
    bool ToInteger(const void* payload, os::VarWholeNumber& value) const override {
        // Magnitude and sign are passed separately, and the division drops the tenths: -25 gives 2
        // with the negative flag set.
        value = {static_cast<uint64_t>(Of(payload) < 0 ? -Of(payload) : Of(payload)) / 10, Of(payload) < 0};
        return true;
    }
    bool ToCurrency(const void* payload, os::Currency& value) const override {
        // Currency counts ten-thousandths, so a tenth is 1000 of them: 420 becomes 420000, which
        // is 42.0000.
        value.Scaled = Of(payload) * 1000;
        return true;
    }
    bool ToBoolean(const void* payload) const override { return Of(payload) != 0; }
    void* FromVariant(const os::Variant& source, const os::FormatSettings& settings) const override {
        // The cast cuts towards zero, so 4.29 is stored as 42 tenths.
        return new int64_t(static_cast<int64_t>(source.AsDouble(settings) * 10));
    }
    int Compare(const void* payload, const os::Variant& other) const override {
        const double a = ToDouble(payload);
        const double b = other.AsDouble();
        // When neither value is less than the other the answer is 0, which also holds if one is
        // NaN.
        return a < b ? -1 : a > b ? 1 : 0;
    }
    void UnaryOp(os::Variant&, os::TVarOp) const override {
        throw os::EVariantError(u"Invalid variant operation");
    }
};

// Initialised at compile time and alive for the whole run, so variants that refer to the type by
// reference do not depend on initialisation order.
constinit const TenthsType kTenths;

TEST(TypedValues, VariantsOfOtherKindsTravelAsTheirText) {
    os::RegisterCustomVariantType(kTenths);
    const os::Variant value = os::Variant::FromCustom(kTenths, new int64_t(420));
    const Bytes bytes = Written([&](TkrWriter& w) { w.WriteVariant(value); });
    EXPECT_EQ(bytes, (Bytes{0x06, 0x02, '4', '2'}));  // the text "42", not the integer 42
    os::BytesStream stream(bytes);
    TkrReader reader(stream);
    // The custom kind does not survive the trip: the format has no tag for it, so the reader sees
    // an ordinary string.
    const os::Variant back = reader.ReadVariant();
    ASSERT_EQ(back.Type(), os::varUString);
    EXPECT_EQ(back.StringRef(), u"42");
}

}  // namespace
}  // namespace kr
