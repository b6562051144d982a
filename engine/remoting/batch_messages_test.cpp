// Record batches, counts and BLOB messages over the harness transport and a local engine.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/remoting/remoting_test_support.h"
#include "engine/server/engine_interface.h"

namespace kr::test_remoting {
namespace {

// Gives each test a new table T, made and opened through messages, with a BLOB field B after the
// fields of the base dictionary. CursorID goes into message bodies, while Cur is the same cursor
// reached directly, for what the tests set up or decode without a message.
class BatchMessages : public DatabaseFixture {
  protected:
    BatchMessages() {
        auto dictionary = Dictionary();
        // B comes last and is field number 2 in the BLOB messages below; K, the first field, is
        // index 0 in the descriptor calls.
        dictionary->FieldsDescriptor().AddField(u"B", u"", krtBlob, 0, 0, false);
        // The order of the writes is the body's format: database id, a flag, the table name, then
        // the dictionary. The server reads the values back in sequence, so a value moved or left
        // out would shift those after it.
        const std::string build = Tagged([&](TkrWriter& w) {
            w.WriteInteger(static_cast<int32_t>(Db));
            w.WriteBoolean(false);
            w.WriteString(u"T");
            dictionary->WriteToWriter(w, krEngineVersionNumber);
        });
        EXPECT_EQ(Send(0x211, build).Error, 0u);
        const Answer answer = Send(0x231, Body().U32(Db).SStr("T").U8(omReadWrite).U8(smShared).U32(0));
        EXPECT_EQ(answer.Error, 0u);
        CursorID = ReplyReader(answer.Data)->ReadInteger();
        // The engine runs in this process, so the id from the reply can be resolved to the object
        // itself. The fixture does not delete Cur.
        EXPECT_EQ(TkrAbstractServerObject::LookupByID(Session, CursorID, Cur), 0u);
        // The length comes from the open table's own descriptor, so the sizes and offsets the
        // tests compute follow the dictionary when its fields change.
        RecordSize = static_cast<uint32_t>(Cur->acGetTableDescriptor()->FieldsDescriptor().RecordLength());
    }
    std::string Record(int32_t aK) { return RecordOf(Cur, aK); }
    // An insert batch of records without BLOBs.
    std::string InsertBatch(const std::vector<int32_t>& aKeys) {
        // Layout: cursor id, record count, then for each record a four-byte length and its bytes.
        // Three records take 8 + 3 * (4 + RecordSize) bytes. The length equals RecordSize exactly
        // because no BLOB items follow the record.
        Body body;
        body.U32(CursorID).U32(static_cast<uint32_t>(aKeys.size()));
        for (int32_t k : aKeys) body.U32(RecordSize).Raw(Record(k));
        return body;
    }
    uint32_t Count() {
        const Answer answer = Send(0x3D1, Body().U32(CursorID));
        EXPECT_EQ(answer.Error, 0u);
        return Le32(answer.Data);
    }

    uint32_t CursorID = 0;
    TkrAbstractCursor* Cur = nullptr;
    uint32_t RecordSize = 0;
};

// Follows one set of three records through insertion, the batch reads with their two limits, the
// counts and the final emptying. Later steps rely on the records inserted first, so the order
// matters.
TEST_F(BatchMessages, InsertBatchThenReadBatchesOfEachShape) {
    ASSERT_EQ(Send(0x382, InsertBatch({1, 2, 3})).Error, 0u)
        << os::Utf16ToUtf8(test_local::ThreadErrorText());
    EXPECT_EQ(Count(), 3u);
    // Puts the cursor back before the first record. A batch read starts at the cursor's position
    // and moves it, so each read below that expects the first records needs this step again.
    ASSERT_EQ(Send(0x301, Body().U32(CursorID)).Error, 0u);
    // The reply opens with a four-byte status and a four-byte record count. Reaching the end of
    // the table is told by that inner status, DBIERR_EOF, while the message itself still answers
    // 0.
    Answer answer = Send(0x381, Body().U32(CursorID).U32(0x7FFFFFFF).U8(0));
    ASSERT_EQ(answer.Error, 0u);
    EXPECT_EQ(Le32(answer.Data, 0), DBIERR_EOF);
    EXPECT_EQ(Le32(answer.Data, 4), 3u);
    EXPECT_EQ(answer.Data.size(), 8 + 3 * (4 + RecordSize));
    ASSERT_EQ(Send(0x301, Body().U32(CursorID)).Error, 0u);
    // A limit of 8 bytes is used up by the status and the count, so no record fits. Both are 0 and
    // the reply is eight zero bytes, without an end-of-table status.
    answer = Send(0x381, Body().U32(CursorID).U32(8).U8(0));
    EXPECT_EQ(answer.Data, std::string(8, '\0'));
    ASSERT_EQ(Send(0x301, Body().U32(CursorID)).Error, 0u);
    // This form adds a limit on the number of records. Two of the three are returned, and the
    // status is 0 because the batch stopped at that limit and not at the end.
    answer = Send(0x385, Body().U32(CursorID).U32(0x7FFFFFFF).U32(2).U8(0));
    ASSERT_EQ(answer.Error, 0u);
    EXPECT_EQ(Le32(answer.Data, 0), 0u);
    EXPECT_EQ(Le32(answer.Data, 4), 2u);
    // The cursor now stands after the second record, yet the answer is 3: the count does not start
    // from the current position.
    answer = Send(0x3D3, Body().U32(CursorID).U8(0x82));
    EXPECT_EQ(answer.Error, 0u);
    EXPECT_EQ(Le32(answer.Data), 3u);
    answer = Send(0x3D4, Body().U32(CursorID).U8(0));
    ASSERT_EQ(answer.Error, 0u);
    EXPECT_NE(Le32(answer.Data), 0u) << "a task id";
    EXPECT_EQ(Send(0x381, Body().U32(CursorID + 90).U32(100).U8(0)).Data, "")
        << "an unknown cursor: no batch";
    // The body names just the cursor, no keys, and the count falls from 3 to 0.
    EXPECT_EQ(Send(0x384, Body().U32(CursorID)).Error, 0u);
    EXPECT_EQ(Count(), 0u);
}

// Writes a 40-byte BLOB, reads it with requests larger than its content, then sends writes and
// reads whose bodies do not hold what they announce. The last read shows that the content outlived
// the refused messages.
TEST_F(BatchMessages, BlobReadsAreSizedByTheBlobNotByTheRequest) {
    Answer answer = Send(0x891, Tagged([&](TkrWriter& w) {
                             w.WriteInteger(static_cast<int32_t>(CursorID));
                             w.WriteInteger(2);
                         }));
    ASSERT_EQ(answer.Error, 0u) << os::Utf16ToUtf8(test_local::ThreadErrorText());
    ASSERT_EQ(answer.Data.size(), 8u);
    // The BLOB number arrives as two 32-bit halves, low half first. The high half is widened
    // before the shift, since shifting a 32-bit value by 32 is undefined in C++.
    const int64_t blob = static_cast<int64_t>(Le32(answer.Data) | uint64_t{Le32(answer.Data, 4)} << 32);
    const std::string bytes(40, 'b');
    // Body of a tagged write: cursor, field number, BLOB number, offset, length, then the raw
    // bytes. The length has to agree with the bytes that follow it.
    ASSERT_EQ(Send(0x896, Tagged([&](TkrWriter& w) {
                       w.WriteInteger(static_cast<int32_t>(CursorID));
                       w.WriteInteger(2);
                       w.WriteInteger(blob);
                       w.WriteInteger(0);
                       w.WriteInteger(40);
                       w.Write(bytes.data(), 40);
                   }))
                  .Error,
              0u);
    // Reads from offset 0 with a chosen length, so the cases below differ in nothing but the size
    // the client asks for.
    const auto read2 = [&](uint32_t aLen) {
        return Send(0x895, Tagged([&](TkrWriter& w) {
                        w.WriteInteger(static_cast<int32_t>(CursorID));
                        w.WriteInteger(2);
                        w.WriteInteger(blob);
                        w.WriteInteger(0);
                        w.WriteInteger(static_cast<int32_t>(aLen));
                        w.WriteBoolean(false);
                    }));
    };
    answer = read2(100);
    ASSERT_EQ(answer.Error, 0u);
    EXPECT_EQ(answer.Data, bytes);
    // The largest positive 32-bit length still yields 40 bytes, the same as the request for 100.
    answer = read2(0x7FFFFFFF);
    EXPECT_EQ(answer.Data.size(), 40u) << "no buffer of the client's size";
    answer = Send(0x89A, Tagged([&](TkrWriter& w) {
                      w.WriteInteger(static_cast<int32_t>(CursorID));
                      w.WriteInteger(2);
                      w.WriteInteger(blob);
                      w.WriteBoolean(false);
                  }));
    EXPECT_EQ(answer.Error, 0u);
    EXPECT_EQ(Le32(answer.Data), 40u);
    // The first form passes no field number.
    answer = Send(0x395, Body().U32(CursorID).I64(blob).U32(0).U32(0xFFFFFFFF));
    // Either outcome is accepted, but each has a fixed shape. Success carries a four-byte length
    // and the content, 4 + 40 = 44 bytes; a refusal carries no data at all.
    if (answer.Error == 0) {
        EXPECT_EQ(answer.Data.size(), 44u);
        EXPECT_EQ(Le32(answer.Data), 40u);
    } else {
        EXPECT_TRUE(answer.Data.empty());
    }
    // Hostile writes: Len beyond the body.
    EXPECT_EQ(Send(0x396, Body().U32(CursorID).I64(blob).U32(0).U32(1000).Raw("abc")).Error,
              DBIERR_INVALIDPARAM);
    // The tagged write gets the same treatment as the packed one above: it announces 1000 bytes,
    // three follow, and the answer is DBIERR_INVALIDPARAM instead of a partial write.
    EXPECT_EQ(Send(0x896, Tagged([&](TkrWriter& w) {
                       w.WriteInteger(static_cast<int32_t>(CursorID));
                       w.WriteInteger(2);
                       w.WriteInteger(blob);
                       w.WriteInteger(0);
                       w.WriteInteger(1000);
                       w.Write("abc", 3);
                   }))
                  .Error,
              DBIERR_INVALIDPARAM);
    // These two bodies end early, one after the offset and one after the BLOB number, and are
    // refused before any default could stand in for the absent values.
    EXPECT_EQ(Send(0x395, Body().U32(CursorID).I64(blob).U32(0)).Error, DBIERR_INVALIDPARAM);
    EXPECT_EQ(Send(0x397, Body().U32(CursorID).I64(blob)).Error, DBIERR_INVALIDPARAM);
    EXPECT_EQ(read2(100).Data, bytes) << "the BLOB keeps its 40 bytes";
}

// A batch that is wrong in any of the listed ways must be refused as a whole. The count afterwards
// matters as much as the error code, because a good first record must not stay behind when a later
// one fails.
TEST_F(BatchMessages, HostileInsertBatchesInsertNothing) {
    const std::string good = InsertBatch({5, 6});
    // In order: a header cut to 7 of its 8 bytes; a count of 0x40000000 with two records behind
    // it; a last record one byte short; a record one byte smaller than RecordSize; and a length of
    // 0xFFFFFFF0, which plus 16 is 0 in 32-bit arithmetic and so could slip past a check on a
    // wrapped sum.
    const struct Case {
        std::string Body;
    } cases[] = {
        {good.substr(0, 7)},
        {Body().U32(CursorID).U32(0x40000000).Raw(good.substr(8))},
        {good.substr(0, good.size() - 1)},
        {Body().U32(CursorID).U32(1).U32(RecordSize - 1).Raw(Record(1).substr(0, RecordSize - 1))},
        {Body().U32(CursorID).U32(1).U32(0xFFFFFFF0u).Raw(Record(1))},
    };
    for (const Case& c : cases) EXPECT_EQ(Send(0x382, c.Body).Error, DBIERR_INVALIDPARAM);
    EXPECT_EQ(Count(), 0u);
    // Bodies of fixed layout. Four of them lack a last value: the flag of 0x381 and 0x385, the
    // filter id of 0x363, the field number of 0x891. The others are complete but hold a refused
    // value, such as -5 as a size, which travels as 0xFFFFFFFB, or one cursor as both source and
    // destination.
    const struct Fixed {
        TkrMsgID Msg;
        std::string Body;
    } fixed[] = {
        {0x381, Body().U32(CursorID).U32(100)},
        {0x381, Body().U32(CursorID).U32(static_cast<uint32_t>(-5)).U8(0)},
        {0x383, Body().U32(CursorID).U32(CursorID).U8(1)},
        {0x385, Body().U32(CursorID).U32(100).U32(1)},
        {0x3D3, Body().U32(CursorID).U8(0x45)},
        {0x363, Body().U32(CursorID)},
        {0x891, Tagged([&](TkrWriter& w) { w.WriteInteger(static_cast<int32_t>(CursorID)); })},
    };
    // The message number is printed in hex on failure, since the cases share one check and could
    // not be told apart otherwise.
    for (const Fixed& c : fixed)
        EXPECT_EQ(Send(c.Msg, c.Body).Error, DBIERR_INVALIDPARAM) << std::hex << c.Msg;
    EXPECT_EQ(Count(), 0u);
}

}  // namespace
}  // namespace kr::test_remoting

namespace kr::test_remoting {
namespace {

// Stores, lists, reads and deletes named streams of a table, mixing packed and tagged messages on
// the same streams to show that both forms reach the same data.
TEST_F(BatchMessages, TableStreamsInBothForms) {
    for (const char16_t* name : {u"A", u"B"}) {
        ASSERT_EQ(Send(0x3A2, Tagged([&](TkrWriter& w) {
                           w.WriteInteger(static_cast<int32_t>(CursorID));
                           w.WriteString(name);
                           w.WriteInteger(3);
                           w.Write("xyz", 3);
                       }))
                      .Error,
                  0u)
            << os::Utf16ToUtf8(test_local::ThreadErrorText());
    }
    // The packed list is plain text with a line break after every name, the last one included.
    // DICT is there without having been written by the test.
    Answer answer = Send(0x3A1, Body().U32(CursorID));
    ASSERT_EQ(answer.Error, 0u);
    EXPECT_EQ(answer.Data, "A\r\nB\r\nDICT\r\n") << "the table keeps its dictionary as a stream too";
    answer = Send(0x3A7, Body().U32(CursorID));
    ASSERT_EQ(answer.Error, 0u);
    // For the other list form just the first and last byte are compared, 1 and 0; the names
    // between them are not.
    EXPECT_EQ(answer.Data.front(), '\x01');
    EXPECT_EQ(answer.Data.back(), '\x00');
    answer = Send(0x3A3, Body().U32(CursorID).SStr("A"));
    EXPECT_EQ(answer.Data, "xyz");
    // Deletes with a tagged body what a packed body read just before. The list that follows must
    // lose A and keep B.
    EXPECT_EQ(Send(0x3A5, Tagged([&](TkrWriter& w) {
                       w.WriteInteger(static_cast<int32_t>(CursorID));
                       w.WriteString(u"A");
                   }))
                  .Error,
              0u);
    EXPECT_EQ(Send(0x3A1, Body().U32(CursorID)).Data, "B\r\nDICT\r\n");
    // A size beyond the body writes nothing.
    EXPECT_EQ(Send(0x3A2, Tagged([&](TkrWriter& w) {
                       w.WriteInteger(static_cast<int32_t>(CursorID));
                       w.WriteString(u"C");
                       w.WriteInteger(1000);
                       w.Write("xyz", 3);
                   }))
                  .Error,
              DBIERR_INVALIDPARAM);
    // The unchanged list shows that the refused write did not even leave an empty stream C behind.
    EXPECT_EQ(Send(0x3A1, Body().U32(CursorID)).Data, "B\r\nDICT\r\n");
}

// Covers descriptors that name an unknown class, are cut short or are absent. The first two kinds
// differ in their code: DBIERR_NOTSUPPORTED for a class that cannot be found, DBIERR_INVALIDPARAM
// for a body that cannot be read.
TEST_F(BatchMessages, FilterDescriptorsThatCannotBeBuiltLeaveTheCursorAlone) {
    // The byte before the class name is its length, 7 for "Nothing". The error still comes with
    // four zero bytes where the filter id would be, so a client reading the reply finds id 0.
    const Answer unknown = Send(0x361, Body().U32(CursorID).U8(7).Raw("Nothing"));
    EXPECT_EQ(unknown.Error, DBIERR_NOTSUPPORTED);
    EXPECT_EQ(unknown.Data, std::string(4, '\0'));
    // The length byte promises 30 characters and six follow.
    EXPECT_EQ(Send(0x361, Body().U32(CursorID).U8(30).Raw("TkrSql")).Error, DBIERR_INVALIDPARAM)
        << "a cut class name";
    EXPECT_EQ(Send(0x304, Body().U32(CursorID).U8(7).Raw("Nothing")).Error, DBIERR_NOTSUPPORTED);
    EXPECT_EQ(Send(0x36A, Body().U32(CursorID)).Error, DBIERR_INVALIDPARAM);
    // Two bytes cannot hold even the four-byte cursor id.
    EXPECT_EQ(Send(0x361, "\1\2").Error, DBIERR_INVALIDPARAM);
}

}  // namespace
}  // namespace kr::test_remoting

namespace kr::test_remoting {
namespace {

// Sends a record together with its BLOB content in one insert batch and reads both back in one
// read batch, so the BLOB needs no messages of its own.
TEST_F(BatchMessages, BlobsTravelInsideBothBatches) {
    // An insert batch of one record whose BLOB field points at a 10-byte item behind it.
    PkrByteArray buffer = Cur->RecordBufferAlloc();
    Cur->SetFieldAsVariantSelf(buffer, 0, os::Variant(int32_t{9}));
    // The offset counts from the start of the message body: 8 bytes of header, 4 of record length,
    // then the record. With a RecordSize of 20 the item would start at 32.
    const int64_t itemAt = 8 + 4 + RecordSize;
    // The BLOB field of a travelling record holds this offset instead of a BLOB number. The call
    // counts fields from 1, so B is 2, while the call above took index 0 for K.
    Cur->acGetTableDescriptor()->FieldsDescriptor().SetRecordField(2, buffer, &itemAt);
    // Copies the record out before the buffer is freed; the batch is built from the copy.
    const std::string record(reinterpret_cast<const char*>(buffer), RecordSize);
    Cur->RecordBufferFree(buffer);
    // The length given for the record covers the BLOB item too: 4 bytes of item length plus 10 of
    // content make the 14 added to RecordSize.
    const std::string batch =
        Body().U32(CursorID).U32(1).U32(RecordSize + 14).Raw(record).U32(10).Raw("0123456789");
    ASSERT_EQ(Send(0x382, batch).Error, 0u) << os::Utf16ToUtf8(test_local::ThreadErrorText());
    ASSERT_EQ(Send(0x301, Body().U32(CursorID)).Error, 0u);
    const Answer answer = Send(0x381, Body().U32(CursorID).U32(0x7FFFFFFF).U8(1));  // gboBlobs
    ASSERT_EQ(answer.Error, 0u);
    EXPECT_EQ(Le32(answer.Data, 0), DBIERR_EOF);
    ASSERT_EQ(Le32(answer.Data, 4), 1u);
    EXPECT_EQ(Le32(answer.Data, 8), RecordSize + 14) << "the record and a 14-byte item";
    EXPECT_EQ(answer.Data.size(), 12 + RecordSize + 14);
    // The record starts at byte 12 of the reply, after status, count and length. The item follows
    // it, and its own four-byte length is skipped to reach the content.
    EXPECT_EQ(answer.Data.substr(12 + RecordSize + 4), "0123456789");
}

// Takes one BLOB through creation, writing, measuring, truncation and release, checks which packed
// messages are refused for want of a field, and ends with BLOBs backed by files. The steps build
// on each other, as the truncation to 10 is what makes the later release fail.
TEST_F(BatchMessages, BlobLifeInBothFormsAndFileBlobsStayInTheTablesFolder) {
    // Tagged bodies of the second form: cursor, field number, then the rest.
    const auto second = [&](std::initializer_list<int64_t> aRest, const std::u16string* aText = nullptr) {
        return Tagged([&](TkrWriter& w) {
            w.WriteInteger(static_cast<int32_t>(CursorID));
            w.WriteInteger(2);
            if (aText != nullptr) w.WriteString(*aText);
            bool first = true;
            // The width of each value is part of the format, and the overload of WriteInteger
            // picks it. For {blob, 10} the number is written as 64-bit and the 10 as 32-bit.
            for (int64_t value : aRest) {
                if (first)
                    w.WriteInteger(value);  // the BLOB number is 64-bit
                else
                    w.WriteInteger(static_cast<int32_t>(value));
                first = false;
            }
        });
    };
    const auto blobOf = [](const Answer& aAnswer) {
        return static_cast<int64_t>(Le32(aAnswer.Data) | uint64_t{Le32(aAnswer.Data, 4)} << 32);
    };
    Answer answer = Send(0x891, second({}));
    ASSERT_EQ(answer.Error, 0u);
    const int64_t blob = blobOf(answer);
    const std::string bytes(30, 'z');
    ASSERT_EQ(Send(0x896, Tagged([&](TkrWriter& w) {
                       w.WriteInteger(static_cast<int32_t>(CursorID));
                       w.WriteInteger(2);
                       w.WriteInteger(blob);
                       w.WriteInteger(0);
                       w.WriteInteger(30);
                       w.Write(bytes.data(), 30);
                   }))
                  .Error,
              0u);
    // The first form's lengths (no field number) and the second's agree.
    for (const std::string& body :
         {std::string(Body().U32(CursorID).I64(blob)), std::string(Body().U32(CursorID).I64(blob).U8(1))}) {
        // The body's size picks the message: 4 bytes of cursor and 8 of BLOB number make 12 for
        // 0x398, and the extra flag byte makes 13 for 0x39A.
        answer = Send(body.size() == 12 ? 0x398 : 0x39A, body);
        ASSERT_EQ(answer.Error, 0u);
        EXPECT_EQ(Le32(answer.Data), 30u);
    }
    EXPECT_EQ(Send(0x897, second({blob, 10})).Error, 0u);
    answer = Send(0x89A, Tagged([&](TkrWriter& w) {
                      w.WriteInteger(static_cast<int32_t>(CursorID));
                      w.WriteInteger(2);
                      w.WriteInteger(blob);
                      w.WriteBoolean(false);
                  }));
    EXPECT_EQ(Le32(answer.Data), 10u) << "truncated";
    EXPECT_EQ(Send(0x894, second({blob})).Error, DBIERR_BLOBMODIFIED) << "a changed BLOB is not just let go";
    // The refused 0x894 left the BLOB in place, so this message can still act on the same number.
    EXPECT_EQ(Send(0x893, second({blob})).Error, 0u);
    // The first form addresses no field: creating answers the cursor's code with a zeroed number.
    answer = Send(0x391, Body().U32(CursorID));
    EXPECT_EQ(answer.Error, DBIERR_INVALIDDESCNUM);
    EXPECT_EQ(answer.Data, std::string(8, '\0'));
    EXPECT_EQ(Send(0x392, Body().U32(CursorID).SStr("b.bin")).Error, DBIERR_INVALIDDESCNUM);
    EXPECT_EQ(Send(0x393, Body().U32(CursorID).I64(blob)).Error, DBIERR_INVALIDDESCNUM);
    EXPECT_EQ(Send(0x394, Body().U32(CursorID).I64(blob)).Error, DBIERR_INVALIDDESCNUM);

    // A file BLOB reads a file named relative to the table's folder; a name that leads elsewhere is
    // refused, whether absolute or through "..".
    os::test_support::TempFolder outside;
    // Both folders get a file of the same name and content. The refusals below therefore come from
    // where the name leads and not from a file that is absent.
    for (const std::filesystem::path& folder : {Dir.Path(), outside.Path()}) {
        std::FILE* file = std::fopen((folder / "b.bin").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("file bytes", file);
        std::fclose(file);
    }
    const std::u16string inside = u"b.bin";
    const std::u16string elsewhere = test_local::Text(outside.Path() / "b.bin");
    // Climbs out of the table's folder and down into its sibling. The name reaches the second file
    // when both temporary folders have the same parent.
    const std::u16string upwards = u"../" + test_local::Text(outside.Path().filename()) + u"/b.bin";
    answer = Send(0x892, second({}, &inside));
    ASSERT_EQ(answer.Error, 0u) << os::Utf16ToUtf8(test_local::ThreadErrorText());
    const int64_t fileBlob = blobOf(answer);
    answer = Send(0x895, Tagged([&](TkrWriter& w) {
                      w.WriteInteger(static_cast<int32_t>(CursorID));
                      w.WriteInteger(2);
                      w.WriteInteger(fileBlob);
                      w.WriteInteger(0);
                      w.WriteInteger(100);
                      w.WriteBoolean(false);
                  }));
    EXPECT_EQ(answer.Data, "file bytes");
    for (const std::u16string* name : {&elsewhere, &upwards}) {
        // Both names are refused with the same code and a zeroed BLOB number, so no usable number
        // comes with the error.
        answer = Send(0x892, second({}, name));
        EXPECT_EQ(answer.Error, DBIERR_KR_FILEBLOBOPEN) << os::Utf16ToUtf8(*name);
        EXPECT_EQ(answer.Data, std::string(8, '\0'));
    }
}

// Starts a count as a background task and waits for its end, then writes, reads and deletes a
// stream through the message forms the stream test above leaves out.
TEST_F(BatchMessages, CountsAsTasksAndTheStreamFormsNotTestedElsewhere) {
    ASSERT_EQ(Send(0x382, InsertBatch({1, 2})).Error, 0u);
    const Answer task = Send(0x3D2, Body().U32(CursorID));
    ASSERT_EQ(task.Error, 0u);
    ASSERT_EQ(task.Data.size(), 4u);
    EXPECT_NE(Le32(task.Data), 0u) << "a task id";
    // The count runs on a thread of its own; it ends before the table goes.
    std::string status;
    // Asks for the task's status up to 500 times with 5 ms between, about 2.5 seconds in all. Byte
    // 25 of the 26-byte status is nonzero once the task has ended; the size is tested first so
    // that a shorter reply is not indexed.
    for (int i = 0; i < 500 && !(status.size() == 26 && status[25] != 0); ++i) {
        status = Send(0x501, Body().U32(Le32(task.Data))).Data;
        if (!(status.size() == 26 && status[25] != 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Stops the test here when the status has another size, as the next line reads byte 25.
    ASSERT_EQ(status.size(), 26u);
    EXPECT_NE(status[25], 0) << "the task ended";
    ASSERT_EQ(Send(0x3A2, Tagged([&](TkrWriter& w) {
                       w.WriteInteger(static_cast<int32_t>(CursorID));
                       w.WriteString(u"S");
                       w.WriteInteger(2);
                       w.Write("ok", 2);
                   }))
                  .Error,
              0u);
    // The same body is sent twice, before and after the deletion, so the second answer can differ
    // just because the stream is gone.
    const std::string read3 = Tagged([&](TkrWriter& w) {
        w.WriteInteger(static_cast<int32_t>(CursorID));
        w.WriteString(u"S");
    });
    EXPECT_EQ(Send(0x3A6, read3).Data, "ok");
    EXPECT_EQ(Send(0x3A4, Body().U32(CursorID).SStr("S")).Error, 0u);
    EXPECT_NE(Send(0x3A6, read3).Error, 0u) << "deleted";
    EXPECT_EQ(Send(0x3A1, Body().U32(CursorID)).Data, "DICT\r\n");
}

// Accepts the records whose first field (K) is 2.
bool OnlyTwo(void* aCookie, const uint8_t* aRecord) {
    // The cookie is the cursor that was handed over when the filter was added; its descriptor is
    // needed to decode the raw record.
    auto* cursor = static_cast<TkrAbstractCursor*>(aCookie);
    return cursor->acGetTableDescriptor()
               ->FieldsDescriptor()
               .GetFieldByIndexAsVariant(aRecord, 0)
               .AsInt32() == 2;
}

// Switches filters on and off by message and watches which keys the cursor then yields, and
// afterwards copies the records into a second table with the same fields.
TEST_F(BatchMessages, FilterSwitchesAndCopiesBetweenCursors) {
    ASSERT_EQ(Send(0x382, InsertBatch({1, 2, 3})).Error, 0u);
    // Rewinds the given cursor and reads forward until a message fails, which at the end of the
    // table is the normal way out. The limit of 10 rounds keeps a cursor that never ends from
    // hanging the test.
    const auto keys = [&](uint32_t aCursor) {
        std::vector<int32_t> seen;
        EXPECT_EQ(Send(0x301, Body().U32(aCursor)).Error, 0u);
        for (int i = 0; i < 10; ++i) {
            // The record size is sent as two bytes, low one first: 300, or 0x12C, would go as 0x2C
            // and 0x01.
            const Answer answer = Send(
                0x322,
                Body().U32(aCursor).U8(krltNoLock).U8(RecordSize & 0xFF).U8(RecordSize >> 8).U8(0).U8(0));
            if (answer.Error != 0) break;
            std::string record = answer.Data;
            // Sets the buffer to a fixed size, filling with zeros if the reply was short, so that
            // decoding the field stays inside it.
            record.resize(RecordSize + 8);
            // Decodes with the descriptor of the first table even for records of the copy, which
            // works because both tables are built from the same fields.
            seen.push_back(Cur->acGetTableDescriptor()
                               ->FieldsDescriptor()
                               .GetFieldByIndexAsVariant(reinterpret_cast<const uint8_t*>(record.data()), 0)
                               .AsInt32());
        }
        return seen;
    };
    TkrFilterID filter = 0;
    // A callback is an address in this process and cannot travel in a message, so the filter is
    // added on the cursor itself. The messages then address it by the id returned here.
    ASSERT_EQ(Cur->FilterAddCallback(Cur, &OnlyTwo, filter), 0u);
    EXPECT_EQ(Send(0x362, Body().U32(CursorID).U32(100)).Error, 0u);
    // Adding the filter and switching it on are separate steps. From here until 0x364 the cursor
    // yields key 2 alone; 0x365 then removes the filter, after which its id is refused.
    EXPECT_EQ(Send(0x363, Body().U32(CursorID).U32(filter)).Error, 0u);
    EXPECT_EQ(keys(CursorID), std::vector<int32_t>{2});
    EXPECT_EQ(Send(0x364, Body().U32(CursorID).U32(filter)).Error, 0u);
    EXPECT_EQ(keys(CursorID), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(Send(0x365, Body().U32(CursorID).U32(filter)).Error, 0u);
    EXPECT_NE(Send(0x363, Body().U32(CursorID).U32(filter)).Error, 0u) << "removed";
    TkrKeyFilterID keyFilter = 0;
    // Key filters have ids and messages of their own but go through the same steps: on, off,
    // removed, then refused.
    ASSERT_EQ(Cur->KeyFilterAddCallback(Cur, &OnlyTwo, keyFilter), 0u);
    EXPECT_EQ(Send(0x36B, Body().U32(CursorID).U32(keyFilter)).Error, 0u);
    EXPECT_EQ(Send(0x36C, Body().U32(CursorID).U32(keyFilter)).Error, 0u);
    EXPECT_EQ(Send(0x36D, Body().U32(CursorID).U32(keyFilter)).Error, 0u);
    EXPECT_NE(Send(0x36B, Body().U32(CursorID).U32(keyFilter)).Error, 0u) << "removed";
    EXPECT_EQ(keys(CursorID), (std::vector<int32_t>{1, 2, 3}));

    // Copies into a second table, with and without checking the validations.
    EXPECT_EQ(Send(0x211, Tagged([&](TkrWriter& w) {
                       w.WriteInteger(static_cast<int32_t>(Db));
                       w.WriteBoolean(false);
                       w.WriteString(u"Copy");
                       auto dictionary = Dictionary();
                       dictionary->FieldsDescriptor().AddField(u"B", u"", krtBlob, 0, 0, false);
                       dictionary->WriteToWriter(w, krEngineVersionNumber);
                   }))
                  .Error,
              0u);
    Answer answer = Send(0x231, Body().U32(Db).SStr("Copy").U8(omReadWrite).U8(smShared).U32(0));
    ASSERT_EQ(answer.Error, 0u);
    const auto copy = static_cast<uint32_t>(ReplyReader(answer.Data)->ReadInteger());
    // Source cursor first, destination second. The copy's keys match the source in number and
    // order.
    EXPECT_EQ(Send(0x386, Body().U32(CursorID).U32(copy).U8(0).U32(0).U8(1)).Error, 0u);
    EXPECT_EQ(keys(copy), (std::vector<int32_t>{1, 2, 3}));
    // Db is a live id, but of a database. It is refused as a handle of the wrong kind, not as an
    // unknown number.
    EXPECT_EQ(Send(0x386, Body().U32(CursorID).U32(Db).U8(0).U32(0).U8(0)).Error, DBIERR_INVALIDHNDL)
        << "the destination is no cursor";
    EXPECT_EQ(Send(0x386, Body().U32(CursorID).U32(copy).U8(9).U32(0).U8(0)).Error, DBIERR_INVALIDPARAM)
        << "no such BLOB copy mode";
    EXPECT_EQ(keys(copy), (std::vector<int32_t>{1, 2, 3})) << "the refused copies added nothing";
}

}  // namespace
}  // namespace kr::test_remoting
