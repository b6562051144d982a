// The task and transaction-context families, and the restructure task they follow.
#include <gtest/gtest.h>

#include <thread>

#include "engine/remoting/remoting_test_support.h"
#include "engine/server/engine_interface.h"

namespace kr::test_remoting {
namespace {

// Adds two ways of looking at the engine to the database fixture: through messages, as a client
// does, and directly through the engine objects behind Session and Db.
class TaskMessages : public DatabaseFixture {
  protected:
    // Polls 0x501 until the task has finished (at most ten seconds); answers the last fixed status.
    std::string WaitFor(uint32_t aTask) {
        std::string status;
        for (int i = 0; i < 1000; ++i) {
            const Answer answer = Send(0x501, Body().U32(aTask));
            EXPECT_EQ(answer.Error, 0u);
            status = answer.Data;
            // The size is tested first because byte 25, the finished flag, exists only in a full
            // reply. Running out of rounds is not a failure here; the caller has to check the
            // status it gets.
            if (status.size() == 26 && status[25] != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status;
    }
    // Goes past the messages and opens the table in the engine itself. The caller closes the
    // cursor.
    TkrAbstractCursor* Cursor(std::u16string_view aTable) {
        TkrAbstractDatabase* database = nullptr;
        EXPECT_EQ(TkrAbstractServerObject::LookupByID(Session, Db, database), 0u);
        TkrAbstractCursor* cursor = nullptr;
        EXPECT_EQ(database->CursorOpen(cursor, aTable, u"", omReadWrite, smShared, 0, false), 0u);
        return cursor;
    }
};

TEST_F(TaskMessages, RestructureMapsTheNamedSourceFieldAndItsTaskIsFollowed) {
    ASSERT_EQ(Send(0x211, BuildBody(u"T")).Error, 0u);
    {
        // The value 42 in the only row is what the end of the test looks for under the new field
        // name.
        TkrAbstractCursor* cursor = Cursor(u"T");
        PkrByteArray record = cursor->RecordBufferAlloc();
        cursor->SetFieldAsVariantSelf(record, 0, os::Variant(int32_t{42}));
        ASSERT_EQ(cursor->RecordInsert(krltNoLock, record), 0u);
        cursor->RecordBufferFree(record);
        cursor->Close();
    }
    auto dictionary = std::make_unique<TkrDataDictionary>();
    // The new definition has no field called K, so the value can reach Renamed only through the
    // mapping sent below.
    dictionary->FieldsDescriptor().AddField(u"Renamed", u"", krtInt32, 0, 0, false);
    dictionary->RemoveIndicesDescriptor();
    const std::string body = Tagged([&](TkrWriter& w) {
        w.WriteInteger(static_cast<int32_t>(Db));
        w.WriteString(u"T");
        dictionary->WriteToWriter(w, krEngineVersionNumber);
        w.WriteListBegin();
        // An entry reads new field first, source field second: Renamed is filled from K.
        w.WriteString(u"Renamed=K");
        w.WriteListEnd();
    });
    Answer answer = Send(0x214, body);
    ASSERT_EQ(answer.Error, 0u) << os::Utf16ToUtf8(test_local::ThreadErrorText());
    // The restructure answers a task id at once and the work goes on in that task, hence the
    // polling before any result is checked.
    const uint32_t task = Le32(answer.Data);
    ASSERT_NE(task, 0u);
    const std::string fixed = WaitFor(task);
    ASSERT_EQ(fixed.size(), 26u);
    EXPECT_EQ(Le32(fixed, 20), 0u) << "tsErrorCode";
    // The tagged status carries the same eight values and the message.
    answer = Send(0x503, Tagged([&](TkrWriter& w) { w.WriteInteger(static_cast<int32_t>(task)); }));
    ASSERT_EQ(answer.Error, 0u);
    ReplyReader status(answer.Data);
    // Compares the tagged values with the fixed ones at offsets 0, 4 and so on up to 20. This
    // relies on the status standing still once the task has finished.
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(static_cast<uint32_t>(status->ReadInt64()), Le32(fixed, 4 * i)) << i;
    // The cast through uint8_t keeps a byte of 128 or more from turning negative where char is
    // signed.
    EXPECT_EQ(status->ReadInteger(), static_cast<uint8_t>(fixed[24]));
    EXPECT_TRUE(status->ReadBoolean());
    status->ReadString();
    // The reader standing at the end of the data shows that nothing follows the message text.
    EXPECT_EQ(status->Position(), static_cast<int64_t>(answer.Data.size()));
    // After 0x5FF the id is dead. The fixed status still answers its 26 bytes, all zero, while the
    // tagged one answers no body.
    EXPECT_EQ(Send(0x5FF, Body().U32(task)).Error, 0u);
    answer = Send(0x501, Body().U32(task));
    EXPECT_EQ(answer.Error, DBIERR_INVALIDHNDL);
    EXPECT_EQ(answer.Data, std::string(26, '\0'));
    EXPECT_TRUE(
        Send(0x503, Tagged([&](TkrWriter& w) { w.WriteInteger(static_cast<int32_t>(task)); })).Data.empty());

    TkrAbstractCursor* cursor = Cursor(u"T");
    PkrByteArray record = cursor->RecordBufferAlloc();
    ASSERT_EQ(cursor->RecordGetNext(krltNoLock, record), 0u);
    EXPECT_EQ(cursor->GetFieldAsVariantSelf(record, 0).AsInt32(), 42) << "old field K arrived in Renamed";
    cursor->RecordBufferFree(record);
    cursor->Close();
}

TEST_F(TaskMessages, TransactionContextFamily) {
    Answer answer = Send(0x151, Body().U32(3000));
    ASSERT_EQ(answer.Error, 0u);
    const uint32_t context = Le32(answer.Data);
    // 0x901 starts a transaction on the context and 0x904 ends it; 0x906 tells the two states
    // apart by its error code.
    ASSERT_EQ(Send(0x901, Body().U32(context).U8(0).U8(0)).Error, 0u);
    answer = Send(0x906, Body().U32(context));
    EXPECT_EQ(answer.Error, 0u);
    EXPECT_EQ(answer.Data, std::string(4, '\0'));
    EXPECT_EQ(Send(0x904, Body().U32(context)).Error, 0u);
    EXPECT_EQ(Send(0x906, Body().U32(context)).Error, DBIERR_NOACTIVETRAN);
    // The tagged start names an id, 424242, that matches no object. It has to fail as a whole,
    // which the next 0x906 confirms by finding no active transaction.
    EXPECT_EQ(Send(0x902, Tagged([&](TkrWriter& w) {
                       w.WriteInteger(static_cast<int32_t>(context));
                       w.WriteBoolean(false);
                       w.WriteBoolean(false);
                       w.WriteInteger(1);
                       w.WriteInteger(424242);
                   }))
                  .Error,
              DBIERR_INVALIDHNDL);
    EXPECT_EQ(Send(0x906, Body().U32(context)).Error, DBIERR_NOACTIVETRAN) << "no transaction started";
    EXPECT_EQ(Send(0x9F0, Body().U32(context).U32(50)).Error, 0u);
    EXPECT_EQ(Send(0x9F4, Tagged([&](TkrWriter& w) {
                       w.WriteInteger(static_cast<int32_t>(context));
                       w.WriteString(u"A");
                       w.WriteString(u"B");
                   }))
                  .Error,
              0u);
    EXPECT_EQ(Send(0x9FF, Body().U32(context)).Error, 0u);
    // The context was released by 0x9FF, so its id no longer resolves, although the body is the
    // one accepted at the start.
    EXPECT_EQ(Send(0x901, Body().U32(context).U8(0).U8(0)).Error, DBIERR_INVALIDHNDL);
    EXPECT_EQ(Send(0x5F0, Body().U32(1).U32(1)).Error, DBIERR_KR_UNKNOWNMSG) << "tasks have no timeout";
}

TEST_F(TaskMessages, HostileBodiesAnswerInvalidParameter) {
    // The bodies are too short, empty or wrongly tagged. Ids such as 1 need not exist: the body
    // must be refused before the lookup, or the answer would be DBIERR_INVALIDHNDL instead.
    const struct Case {
        TkrMsgID Msg;
        std::string Body;
    } cases[] = {
        {0x501, "\1\2\3"},
        {0x502, {}},
        {0x503, std::string("\x13\1\0\0\0\0\0\0\0", 9)},
        {0x5F4, Tagged([](TkrWriter& w) {
             // One string is missing here; the 0x9F4 message in the test above carries an id and
             // two strings.
             w.WriteInteger(1);
             w.WriteString(u"A");
         })},
        {0x5FF, "\1"},
        {0x901, Body().U32(1).U8(0)},
        {0x902, Tagged([](TkrWriter& w) {
             w.WriteInteger(1);
             w.WriteBoolean(false);
             w.WriteBoolean(false);
             // Announces 100000 entries and then ends, so the count must not be believed before
             // the entries have been read.
             w.WriteInteger(100000);
         })},
        {0x906, "\1\2"},
        {0x9F0, Body().U32(1)},
        {0x9F7, {}},
    };
    for (const Case& c : cases) {
        const Answer answer = Send(c.Msg, c.Body);
        EXPECT_EQ(answer.Error, DBIERR_INVALIDPARAM) << std::hex << c.Msg;
        // A refused body is answered exactly once, neither left without a reply nor answered a
        // second time by the handler.
        EXPECT_EQ(answer.Replies, 1) << std::hex << c.Msg;
    }
}

}  // namespace
}  // namespace kr::test_remoting
