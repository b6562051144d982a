/*
 * Pins the exact bytes of the SQL replies, the stream position left behind, and what the readers
 * make of them. Expected replies are put together from Int32Bytes and Concat and not by the
 * writers, so a mistake shared by writer and reader still shows. Replies are then read back from
 * the same stream without a rewind in the test. The last test feeds damaged replies and expects an
 * exception for each.
 */
#include "engine/server/sql_reply_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/foundation/exceptions.h"
#include "platform/stream.h"

namespace kr {
namespace {

using Bytes = std::vector<uint8_t>;

// Built by shifts on any machine, apart from the code under test: 7 gives 07 00 00 00 and -1 gives
// FF FF FF FF.
Bytes Int32Bytes(int32_t aValue) {
    const auto v = static_cast<uint32_t>(aValue);
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

Bytes Concat(std::initializer_list<Bytes> aParts) {
    Bytes all;
    for (const Bytes& part : aParts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Takes the dictionary's own output as given: the tests show that it stands unchanged inside the
// reply, not that its layout is right.
Bytes DictionaryBytes(const TkrDataDictionary& aDictionary, int32_t aClientVersion) {
    os::BytesStream stream;
    aDictionary.WriteToStream(stream, aClientVersion);
    return stream.TakeBytes();
}

void BuildDictionary(TkrDataDictionary& aDictionary) {
    aDictionary.FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, false);
    aDictionary.FieldsDescriptor().AddField(u"Name", u"", krtWideString, 20, 0, false);
}

// A stream whose writes take at most 3 bytes each.
class Trickle : public os::Stream {
  public:
    int64_t Read(void* aBuffer, int64_t aCount) override { return fInner.Read(aBuffer, aCount); }
    int64_t Write(const void* aBuffer, int64_t aCount) override {
        // A writer that took one call of Write for the whole header would leave out 13 of its 16
        // bytes here.
        return fInner.Write(aBuffer, std::min<int64_t>(aCount, 3));
    }
    int64_t Seek(int64_t aOffset, os::SeekOrigin aOrigin) override { return fInner.Seek(aOffset, aOrigin); }
    Bytes Written() const { return Bytes(fInner.Bytes().begin(), fInner.Bytes().end()); }

  private:
    os::BytesStream fInner;
};

TEST(SqlReplyStream, NoCursorFormBytesAndPosition) {
    struct Case {
        int32_t RowsAffected, RecordsRead;
        std::vector<std::u16string> Lines;
        Bytes Expected;
    };
    // The first two cases have no lines and take the writer's short path with the header alone;
    // the third goes through the path that remembers the position, with a negative count and the
    // largest int32_t.
    const Case cases[] = {
        {0, 0, {}, Concat({Int32Bytes(0), Int32Bytes(0), Int32Bytes(0), Int32Bytes(0)})},
        {3, 7, {}, Concat({Int32Bytes(0), Int32Bytes(3), Int32Bytes(7), Int32Bytes(0)})},
        // Lines go out in the ANSI code page (1252): "ü" is one byte, a character it cannot hold is '?'.
        {-1,
         2147483647,
         {u"ab", u"", u"\u00fc\u4e2d"},
         Concat({Int32Bytes(0),
                 Int32Bytes(-1),
                 Int32Bytes(2147483647),
                 Int32Bytes(3),
                 Int32Bytes(2),
                 {'a', 'b'},
                 Int32Bytes(0),
                 Int32Bytes(2),
                 {0xFC, '?'}})},
    };
    for (const Case& c : cases) {
        TkrSqlExecuteReply reply;
        reply.CursorID = 99;  // not looked at by the no-cursor form
        reply.RowsAffected = c.RowsAffected;
        reply.RecordsRead = c.RecordsRead;
        reply.LogLines = c.Lines;
        os::BytesStream stream;
        krWriteSqlExecuteReply(stream, reply);
        EXPECT_EQ(stream.Bytes(), c.Expected);
        EXPECT_EQ(stream.Position(), 4) << "stands at the rows-affected field";

        TkrDataDictionary untouched;
        // The stream still stands at 4, so this also shows that the reader rewinds. The version
        // has no effect in this form, as only the cursor branch looks at it.
        const TkrSqlExecuteReply read = krReadSqlExecuteReply(stream, untouched, u"T", 45015);
        EXPECT_EQ(read.CursorID, 0);
        EXPECT_EQ(read.RowsAffected, c.RowsAffected);
        EXPECT_EQ(read.RecordsRead, c.RecordsRead);
        EXPECT_EQ(read.LogLines.size(), c.Lines.size());
        EXPECT_EQ(untouched.FieldsDescriptor().FieldCount(), 0);

        // A stream that takes a few bytes a write, with bytes of its own before the reply: the same bytes
        // follow them, and the stream stands 4 bytes into the reply.
        Trickle trickle;
        trickle.WriteBuffer("pre", 3);
        // Without lines, Write takes 3 header bytes and WriteBuffer the other 13; the stream ends
        // at 3 + 16 = 19 and steps back 12 to 7. With lines, the position is set to 3 + 4 = 7.
        krWriteSqlExecuteReply(trickle, reply);
        EXPECT_EQ(trickle.Written(), Concat({{'p', 'r', 'e'}, c.Expected}));
        EXPECT_EQ(trickle.Position(), 7);
    }
}

TEST(SqlReplyStream, CursorFormCarriesIndexNumberFromClientVersion20000) {
    TkrDataDictionary dictionary;
    BuildDictionary(dictionary);
    struct Case {
        int32_t ClientVersion;
        bool Live;
        bool HasIndexNumber;
    };
    // 19999 and 20000 lie on both sides of the version limit, and Live takes both values.
    for (const Case c : {Case{19999, false, false}, Case{20000, true, true}, Case{45015, false, true}}) {
        TkrSqlExecuteReply reply;
        // Four different bytes, so that a wrong byte order cannot go unseen.
        reply.CursorID = 0x01020304;
        reply.Live = c.Live;
        reply.IndexID = -1;
        reply.RecordsRead = 5;
        reply.LogLines = {u"Result is live"};
        os::BytesStream stream;
        krWriteSqlExecuteReply(stream, reply, dictionary, c.ClientVersion);

        const Bytes dict = DictionaryBytes(dictionary, c.ClientVersion);
        Bytes expected = Concat({Int32Bytes(0x01020304), dict, {static_cast<uint8_t>(c.Live ? 1 : 0)}});
        if (c.HasIndexNumber) expected = Concat({expected, Int32Bytes(-1)});
        const std::string line = "Result is live";
        expected = Concat({expected, Int32Bytes(5), Int32Bytes(1),
                           Int32Bytes(static_cast<int32_t>(line.size())), Bytes(line.begin(), line.end())});
        EXPECT_EQ(stream.Bytes(), expected) << c.ClientVersion;
        EXPECT_EQ(stream.Position(), static_cast<int64_t>(4 + dict.size())) << "stands at the live flag";

        TkrDataDictionary read;
        const TkrSqlExecuteReply back = krReadSqlExecuteReply(stream, read, u"T", c.ClientVersion);
        EXPECT_EQ(back.CursorID, 0x01020304);
        EXPECT_EQ(back.Live, c.Live);
        // -1 in each case, but by two ways: read from the stream from version 20000 on, and the
        // default of TkrSqlExecuteReply for 19999.
        EXPECT_EQ(back.IndexID, -1);
        EXPECT_EQ(back.RecordsRead, 5);
        ASSERT_EQ(back.LogLines.size(), 1u);
        EXPECT_EQ(back.LogLines[0], u"Result is live");
        ASSERT_EQ(read.FieldsDescriptor().FieldCount(), 2);
        EXPECT_EQ(read.FieldsDescriptor().FieldDescriptor(1).Name(), u"Name");
    }
}

TEST(SqlReplyStream, FailureFormEmptiesTheStreamOnExecuteAndAppendsOnPrepare) {
    const std::u16string text =
        u"Explicit transaction already in progress - nested transactions are not supported";
    os::BytesStream stream;
    // Leaves 16 bytes and the position at 4, both of which krWriteSqlFailureReply has to undo.
    krWriteSqlExecuteReply(stream, TkrSqlExecuteReply{});
    krWriteSqlFailureReply(stream, text);
    // Copying unit by unit is enough, as the text is plain ASCII.
    const std::string ansi(text.begin(), text.end());
    EXPECT_EQ(stream.Bytes(),
              Concat({Int32Bytes(static_cast<int32_t>(ansi.size())), Bytes(ansi.begin(), ansi.end())}));
    EXPECT_EQ(krReadSqlFailureReply(stream), text);

    os::BytesStream prepared;
    // A byte that must survive: the result is 55, then 01 00 00 00, then 78.
    const uint8_t before = 0x55;
    prepared.WriteBuffer(&before, 1);
    krAppendSqlFailureText(prepared, u"x");
    EXPECT_EQ(prepared.Bytes(), Concat({{0x55}, Int32Bytes(1), {'x'}}));
}

TEST(SqlReplyStream, MalformedRepliesAreRefused) {
    const Bytes replies[] = {
        {},                                                                     // nothing
        Concat({Int32Bytes(0), Int32Bytes(1)}),                                 // ends after rows affected
        Concat({Int32Bytes(0), Int32Bytes(1), Int32Bytes(2), Int32Bytes(-1)}),  // negative line count
        Concat(
            {Int32Bytes(0), Int32Bytes(1), Int32Bytes(2), Int32Bytes(0x7FFFFFFF)}),  // count beyond the bytes
        Concat({Int32Bytes(0), Int32Bytes(1), Int32Bytes(2), Int32Bytes(1), Int32Bytes(100), {'a'}}),  // long
                                                                                                       // line
        Concat({Int32Bytes(7), {1, 2, 3}}),  // a cursor without a readable dictionary
    };
    // The reply with a line length of 100 passes the count check, since 5 bytes left allow one
    // line, and is refused in ReadText, where only 1 byte is left.
    for (const Bytes& bytes : replies) {
        os::BytesStream stream(bytes);
        TkrDataDictionary dictionary;
        EXPECT_THROW(krReadSqlExecuteReply(stream, dictionary, u"T", 45015), EkrBaseException)
            << bytes.size();
    }
    // Too short for a length, a negative length, and a length of 4 with only 2 bytes behind it.
    for (const Bytes& bytes : {Bytes{1, 0}, Concat({Int32Bytes(-5)}), Concat({Int32Bytes(4), {'a', 'b'}})}) {
        os::BytesStream stream(bytes);
        EXPECT_THROW(krReadSqlFailureReply(stream), EkrBaseException);
    }
}

}  // namespace
}  // namespace kr
