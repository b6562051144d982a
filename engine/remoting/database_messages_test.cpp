// The database family over the harness transport and a local engine.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/dictionary/data_dictionary.h"
#include "engine/remoting/remoting_test_support.h"
#include "engine/server/engine_interface.h"

namespace kr::test_remoting {
namespace {

using DatabaseMessages = DatabaseFixture;

// Builds two tables through the two body forms of 0x211, then reads them back through the requests
// that ask for existence, list, cursor and dictionary. The steps lean on each other: the lookups
// find Plain and Scoped only because both builds were asserted first. Most questions are also put
// for the name Nothing, so that a handler giving one fixed answer would fail.
TEST_F(DatabaseMessages, BuildThenExistsListAndOpen) {
    ASSERT_EQ(Send(0x211, BuildBody(u"Plain")).Error, 0u) << os::Utf16ToUtf8(test_local::ThreadErrorText());
    // This form has a boolean, a storage type and an empty string between the database id and the
    // table name, with the dictionary last. The reader takes the values in the order they were
    // written, so a new field must be added at the same place on both sides.
    const std::string scoped = Tagged([&](TkrWriter& w) {
        w.WriteInteger(static_cast<int32_t>(Db));
        w.WriteBoolean(false);
        w.WriteInteger(int32_t{tsPersistent});
        w.WriteString(u"");
        w.WriteString(u"Scoped");
        Dictionary()->WriteToWriter(w, krEngineVersionNumber);
    });
    ASSERT_EQ(Send(0x211, scoped).Error, 0u);
    Answer answer = Send(0x221, Body().U32(Db).SStr("Plain"));
    ASSERT_EQ(answer.Error, 0u);
    EXPECT_EQ(answer.Data, std::string("\x01", 1));
    answer = Send(0x221, Body().U32(Db).SStr("Nothing"));
    // The explicit length of 1 matters here: built from the literal alone, the string would stop
    // at the zero byte and be empty. The expected answer "no" is one zero byte, not an empty
    // reply.
    EXPECT_EQ(answer.Data, std::string("\x00", 1));
    answer = Send(0x721, TableBody(u"Scoped"));
    EXPECT_EQ(answer.Data, std::string("\x01", 1));
    const std::vector<std::u16string> tables = Tables();
    EXPECT_NE(std::find(tables.begin(), tables.end(), u"Plain"), tables.end());
    EXPECT_NE(std::find(tables.begin(), tables.end(), u"Scoped"), tables.end());

    // 0x232: the cursor id, its index id and the dictionary.
    answer = Send(0x232, Tagged([&](TkrWriter& w) {
                      w.WriteInteger(static_cast<int32_t>(Db));
                      w.WriteString(u"Plain");
                      w.WriteString(u"");
                      w.WriteInteger(int32_t{omReadWrite});
                      w.WriteInteger(int32_t{smShared});
                      w.WriteInteger(int32_t{5000});
                  }));
    ASSERT_EQ(answer.Error, 0u);
    ReplyReader reader(answer.Data);
    // Tagged integers are signed while object ids are unsigned, hence the cast here and the
    // opposite one wherever Db is written.
    const auto cursorID = static_cast<uint32_t>(reader->ReadInteger());
    TkrAbstractCursor* cursor = nullptr;
    // The engine runs in the test's own process, so the id from the reply can be turned back into
    // the live cursor, and the index id in the reply compared with what the cursor itself reports.
    ASSERT_EQ(TkrAbstractServerObject::LookupByID(Session, cursorID, cursor), 0u);
    int32_t index = -1;
    ASSERT_EQ(cursor->GetIndexID(index), 0u);
    EXPECT_EQ(reader->ReadInteger(), index);
    TkrDataDictionary dictionary;
    dictionary.ReadFromReader(*reader);
    EXPECT_EQ(dictionary.FieldsDescriptor().FieldCount(), 2);
    // Ending exactly at the end of the data shows that nothing follows the dictionary. The reads
    // above must stay in reply order for this to hold.
    EXPECT_EQ(reader->Position(), static_cast<int64_t>(answer.Data.size()));
    // 0x231 answers the same layout; 0x222 and 0x722 the dictionary.
    answer = Send(0x231, Body().U32(Db).SStr("Plain").U8(omReadOnly).U8(smShared).U32(5000));
    ASSERT_EQ(answer.Error, 0u);
    // Offset 1 skips the tag byte in front of the integer, so the cursor id is taken from bytes 1
    // to 4. Replies that carry a bare id, such as that of 0x151, are read from offset 0.
    EXPECT_NE(Le32(answer.Data, 1), 0u);
    answer = Send(0x222, Body().U32(Db).SStr("Plain"));
    ASSERT_EQ(answer.Error, 0u);
    TkrDataDictionary fetched;
    fetched.ReadFromReader(*ReplyReader(answer.Data));
    EXPECT_EQ(fetched.FieldsDescriptor().FieldCount(), 2);
    EXPECT_EQ(Send(0x722, TableBody(u"Nothing")).Data, "") << "a failure sends no dictionary";
    // An unknown table opens nothing.
    answer = Send(0x231, Body().U32(Db).SStr("Nothing").U8(omReadOnly).U8(smShared).U32(5000));
    EXPECT_NE(answer.Error, 0u);
    EXPECT_TRUE(answer.Data.empty());
}

// Takes one table through its life: built as Old, renamed to New, emptied, asked for its
// auto-increment value and deleted. Each step after the rename uses the new name, so the order
// can't be changed.
TEST_F(DatabaseMessages, RenameEmptyDeleteAndAutoInc) {
    ASSERT_EQ(Send(0x211, BuildBody(u"Old")).Error, 0u);
    ASSERT_EQ(Send(0x217, Body().U32(Db).SStr("Old").SStr("New")).Error, 0u);
    EXPECT_EQ(Send(0x221, Body().U32(Db).SStr("New")).Data, std::string("\x01", 1));
    EXPECT_EQ(Send(0x219, Body().U32(Db).SStr("New")).Error, 0u);
    // Unlike the other tagged bodies here, this one starts with a string and has the database id
    // second.
    const Answer answer = Send(0x224, Tagged([&](TkrWriter& w) {
                                   w.WriteString(u"");
                                   w.WriteInteger(static_cast<int32_t>(Db));
                                   w.WriteString(u"New");
                               }));
    EXPECT_EQ(answer.Error, 0u);
    EXPECT_EQ(answer.Data.size(), 4u);
    EXPECT_EQ(Send(0x718, TableBody(u"New")).Error, 0u);
    EXPECT_EQ(Send(0x221, Body().U32(Db).SStr("New")).Data, std::string("\x00", 1));
}

// Table T is never built in this test, so the refusal can't depend on the table being there.
TEST_F(DatabaseMessages, RecoverInTheOldFormIsRefusedWithItsText) {
    const Answer answer = Send(0x21A, Body().U32(Db).SStr("T"));
    EXPECT_EQ(answer.Error, DBIERR_NOTSUPPORTED);
    EXPECT_EQ(test_local::ThreadErrorText(),
              u"krnmDatabaseTableRecover is not supported, use krnmDatabaseTableRecover2 instead");
    // With an unknown database the handle error wins over the "not supported" one, so the database
    // id is checked before the old form is refused.
    EXPECT_EQ(Send(0x21A, Body().U32(Db + 77).SStr("T")).Error, DBIERR_INVALIDHNDL);
}

// Level() is -1 when no transaction is open and 0 inside the first one. Each start is therefore
// checked by a step from -1 to 0, and each rollback or commit by the step back.
TEST_F(DatabaseMessages, TransactionsAndTheirCursorList) {
    ASSERT_EQ(Send(0x201, Body().U32(Db).U8(0).U8(0)).Error, 0u);
    EXPECT_EQ(Level(), 0);
    ASSERT_EQ(Send(0x204, Body().U32(Db)).Error, 0u);
    EXPECT_EQ(Level(), -1);
    const std::string unknownCursor = Tagged([&](TkrWriter& w) {
        w.WriteInteger(static_cast<int32_t>(Db));
        w.WriteBoolean(false);
        w.WriteBoolean(false);
        // A count comes first, then that many cursor ids: here 1, followed by an id that no cursor
        // has. The successful request below sends a count of 0 and so no ids.
        w.WriteInteger(1);
        w.WriteInteger(987654);
    });
    EXPECT_EQ(Send(0x202, unknownCursor).Error, DBIERR_INVALIDHNDL);
    EXPECT_EQ(Level(), -1) << "no transaction starts";
    ASSERT_EQ(Send(0x202, Tagged([&](TkrWriter& w) {
                       w.WriteInteger(static_cast<int32_t>(Db));
                       w.WriteBoolean(false);
                       w.WriteBoolean(false);
                       w.WriteInteger(0);
                   }))
                  .Error,
              0u);
    EXPECT_EQ(Level(), 0);
    EXPECT_EQ(Send(0x203, Body().U32(Db)).Error, 0u);
    EXPECT_EQ(Level(), -1);
}

// The requests that need an open database come first, because the test closes Db near its end and
// then checks what a closed id answers.
TEST_F(DatabaseMessages, PathsFreeSpaceStatementsAndMembers) {
    Answer answer = Send(0x252, Body().U32(Db));
    ASSERT_EQ(answer.Error, 0u);
    EXPECT_NE(answer.Data.find(Dir.Path().filename().string()), std::string::npos);
    const Answer wide = Send(0x253, Body().U32(Db));
    ASSERT_EQ(wide.Error, 0u);
    // The same path is answered with one byte per character by 0x252 and with two by 0x253, so 30
    // bytes in the first reply would mean 60 in the second.
    EXPECT_EQ(wide.Data.size(), 2 * answer.Data.size());
    answer = Send(0x251, Body().U32(Db));
    EXPECT_EQ(answer.Error, 0u);
    EXPECT_EQ(answer.Data.size(), 8u);
    answer = Send(0x241, Body().U32(Db).U32(1000));
    EXPECT_EQ(answer.Data.size(), 4u);
    // Either outcome of 0x241 is accepted, but the reply has four bytes in both cases. On failure
    // they must be zero, so that a client can't take leftover bytes for a statement id.
    if (answer.Error != 0) {
        EXPECT_EQ(Le32(answer.Data), 0u) << "no statement id on failure";
    }
    EXPECT_EQ(Send(0x2F4, Tagged([&](TkrWriter& w) {
                       w.WriteInteger(static_cast<int32_t>(Db));
                       w.WriteString(u"Colour");
                       w.WriteString(u"Red");
                   }))
                  .Error,
              0u);
    answer = Send(0x2F5, Tagged([&](TkrWriter& w) {
                      w.WriteInteger(static_cast<int32_t>(Db));
                      w.WriteString(u"Colour");
                  }));
    ASSERT_EQ(answer.Error, 0u);
    EXPECT_EQ(ReplyReader(answer.Data)->ReadString(), u"Red");
    // The body is two 32-bit values, the object's id and the timeout, eight bytes in all. The next
    // line changes only the id, so its error can come from nothing but the lookup.
    EXPECT_EQ(Send(0x2F0, Body().U32(Db).U32(777)).Error, 0u);
    EXPECT_EQ(Send(0x2F0, Body().U32(Db + 99).U32(777)).Error, DBIERR_INVALIDHNDL);
    // This request closes the database: the 0x2FF after it finds the id gone. Anything that needs
    // Db open has to stay above this line.
    EXPECT_EQ(Send(0x21FF, Body().U32(Db)).Error, 0u);
    EXPECT_EQ(Send(0x2FF, Body().U32(Db)).Error, DBIERR_INVALIDHNDL) << "closed already";
    // Even for a closed database the reply keeps its four bytes, filled with zeros.
    EXPECT_EQ(Send(0x206, Body().U32(Db)).Data, std::string(4, '\0'));
}

TEST_F(DatabaseMessages, TaggedMaintenanceFormsChangedTablesAndCorruptedTransactions) {
    ASSERT_EQ(Send(0x211, BuildBody(u"T")).Error, 0u);
    // Polls the task until byte 25 of its 26-byte status is set, up to 500 times with 5 ms
    // between, so about 2.5 seconds plus the requests themselves. The size is tested before the
    // byte is read, since a shorter reply has no byte 25. The last status is returned however the
    // loop ends.
    const auto waitFor = [&](uint32_t aTask) {
        std::string status;
        for (int i = 0; i < 500 && !(status.size() == 26 && status[25] != 0); ++i) {
            status = Send(0x501, Body().U32(aTask)).Data;
            if (!(status.size() == 26 && status[25] != 0))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status;
    };
    const auto index = [&](std::u16string_view aIndex, int32_t aID) {
        return Tagged([&](TkrWriter& w) {
            w.WriteInteger(static_cast<int32_t>(Db));
            w.WriteString(u"T");
            w.WriteString(u"");
            w.WriteString(aIndex);
            w.WriteInteger(aID);
        });
    };
    // An exclusive operation right after another one may find the table still open for a moment (the
    // engine lets tables go behind the request): such a request is repeated, for at most a second.
    const auto exclusive = [&](TkrMsgID aMsg, const std::string& aBody) {
        Answer answer;
        for (int i = 0; i < 100; ++i) {
            answer = Send(aMsg, aBody);
            // Only the two "table in use" errors are worth another try. Success or a different
            // error ends the loop at once, and after the hundredth try the last refusal goes back
            // to the caller.
            if (answer.Error != DBIERR_TABLEOPEN && answer.Error != DBIERR_NEEDEXCLACCESS) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return answer;
    };
    EXPECT_EQ(exclusive(0x719, TableBody(u"T")).Error, 0u);
    EXPECT_EQ(exclusive(0x713, index(u"ByK", 0)).Error, 0u);
    EXPECT_NE(Send(0x713, index(u"NoSuchIndex", 0)).Error, 0u);
    // Pack and recover run as tasks: the answer is the task's id.
    for (TkrMsgID task : {0x712u, 0x71Au}) {
        const Answer answer = exclusive(task, TableBody(u"T"));
        ASSERT_EQ(answer.Error, 0u) << std::hex << task << " "
                                    << os::Utf16ToUtf8(test_local::ThreadErrorText());
        ASSERT_EQ(answer.Data.size(), 4u);
        // Waiting here also keeps the tasks apart: the pack has to be done with T before the
        // recover asks for it.
        const std::string status = waitFor(Le32(answer.Data));
        ASSERT_EQ(status.size(), 26u);
        // The error in the first reply covers only the start of the task. How the work itself went
        // is in the four status bytes from offset 20.
        EXPECT_EQ(Le32(status, 20), 0u) << std::hex << task << ": the task's code";
    }
    // The reindex of ByK above needs the index, so the drop comes after it. The same 0x713 request
    // that succeeded before must now fail.
    EXPECT_EQ(exclusive(0x716, index(u"ByK", 0)).Error, 0u);
    EXPECT_NE(Send(0x713, index(u"ByK", 0)).Error, 0u) << "dropped";
    EXPECT_NE(Send(0x719, TableBody(u"Nothing")).Error, 0u);
    // The tables changed since the last question: a list, answered on success only.
    Answer answer = Send(0x226, Body().U32(Db));
    ASSERT_EQ(answer.Error, 0u);
    ReplyReader reader(answer.Data);
    // The names are read and thrown away; what counts is that the list is well formed and fills
    // the whole reply.
    reader->ReadListBegin();
    while (!reader->EndOfList()) reader->ReadString();
    reader->ReadListEnd();
    EXPECT_EQ(reader->Position(), static_cast<int64_t>(answer.Data.size()));
    EXPECT_EQ(Send(0x226, Body().U32(Db + 77)).Data, "") << "an unknown database";
    // A transaction marked corrupted can only be rolled back, in a database and in a context alike.
    answer = Send(0x151, Body().U32(3000));
    ASSERT_EQ(answer.Error, 0u);
    const uint32_t context = Le32(answer.Data);
    for (uint32_t high : {0x200u, 0x900u}) {
        // The low byte picks the operation and the high part the family: 0x200 | 0x05 is 0x205 for
        // the database, 0x900 | 0x05 is 0x905 for the context. Each family needs its own kind of
        // id.
        const uint32_t id = high == 0x200 ? Db : context;
        ASSERT_EQ(Send(high | 0x01, Body().U32(id).U8(0).U8(0)).Error, 0u);
        EXPECT_EQ(Send(high | 0x05, Body().U32(id)).Error, 0u);
        EXPECT_NE(Send(high | 0x03, Body().U32(id)).Error, 0u) << std::hex << high << ": a corrupted commit";
        EXPECT_EQ(Send(high | 0x04, Body().U32(id)).Error, 0u);
        // The refused commit leaves the transaction open, so the rollback before this line is what
        // ends it; 0x06 then reports that none is active.
        EXPECT_EQ(Send(high | 0x06, Body().U32(id)).Error, DBIERR_NOACTIVETRAN);
        // A second transaction on the same object must commit normally, which shows that the
        // corrupted mark went away with the first.
        ASSERT_EQ(Send(high | 0x01, Body().U32(id).U8(0).U8(0)).Error, 0u);
        EXPECT_EQ(Send(high | 0x03, Body().U32(id)).Error, 0u) << std::hex << high << ": a sound commit";
    }
}

// Sends bodies that are cut short, carry impossible counts or lack fields, and then checks that
// the database is as it was. Kept is built first so that a request carried out in spite of its
// body would have something to change.
TEST_F(DatabaseMessages, HostileBodiesAnswerInvalidParameterAndChangeNothing) {
    ASSERT_EQ(Send(0x211, BuildBody(u"Kept")).Error, 0u);
    const std::string build = BuildBody(u"Evil");
    const auto db = static_cast<int32_t>(Db);
    const struct Case {
        TkrMsgID Msg;
        // This member hides the helper of the same name only inside the struct; in the
        // initialisers below, Body() is still the helper.
        std::string Body;
    } cases[] = {
        {0x201, Body().U32(Db).U8(1)},
        {0x202, Tagged([&](TkrWriter& w) {
             w.WriteInteger(db);
             w.WriteBoolean(false);
             w.WriteBoolean(false);
             // A negative cursor count must be refused before it is used as a size or a loop
             // bound.
             w.WriteInteger(-1);
         })},
        {0x202, Tagged([&](TkrWriter& w) {
             w.WriteInteger(db);
             w.WriteBoolean(false);
             w.WriteBoolean(false);
             // The largest positive count with no ids behind it: the handler can't trust the
             // number and reserve room for it, as the body ends right here.
             w.WriteInteger(0x7FFFFFFF);
         })},
        {0x203, "\1\2\3"},
        {0x206, {}},
        {0x211, build.substr(0, build.size() - 3)},
        {0x211, Tagged([&](TkrWriter& w) {
             w.WriteInteger(db);
             w.WriteBoolean(true);
             // The 9 stands where the first test writes tsPersistent, and the body stops after the
             // name, without a dictionary.
             w.WriteInteger(9);
             w.WriteString(u"");
             w.WriteString(u"Kept");
         })},
        {0x212, Body().U32(Db).Raw("\4Ke")},
        {0x213, Body().U32(Db).SStr("Kept").SStr("ByK").Raw("\1\2\3")},
        {0x214, Tagged([&](TkrWriter& w) {
             w.WriteInteger(db);
             w.WriteString(u"Kept");
             // The list is opened but has neither items nor an end, so reading it runs into the
             // end of the body.
             w.WriteListBegin();
         })},
        {0x215, Tagged([&](TkrWriter& w) {
             w.WriteInteger(db);
             w.WriteString(u"Kept");
             w.WriteInteger(5);
         })},
        {0x216, Body().U32(Db).SStr("Kept").SStr("ByK")},
        {0x217, Body().U32(Db).SStr("Kept").Raw(std::string(255, 'x'))},
        {0x218, Body().U32(Db).Raw(std::string(255, '\4'))},
        {0x219, Body().Raw("\1")},
        {0x21B, Tagged([&](TkrWriter& w) {
             w.WriteInteger(db);
             w.WriteString(u"Kept");
             w.WriteString(u"old");
         })},
        {0x21C, Tagged([&](TkrWriter& w) {
             w.WriteInteger(db);
             w.WriteString(u"Kept");
             w.WriteString(u"");
         })},
        {0x21D, Tagged([&](TkrWriter& w) {
             w.WriteInteger(db);
             w.WriteString(u"Kept");
             w.WriteString(u"");
             w.WriteBoolean(true);
         })},
        {0x221, Body().U32(Db)},
        {0x224, Tagged([&](TkrWriter& w) {
             w.WriteString(u"");
             w.WriteInteger(db);
         })},
        {0x231, Body().U32(Db).SStr("Kept").U8(2).U8(1).Raw("\1")},
        {0x232, Tagged([&](TkrWriter& w) {
             w.WriteInteger(db);
             w.WriteString(u"Kept");
             w.WriteString(u"");
             // The body ends after the open mode; the share mode and the timeout that a full 0x232
             // carries are absent.
             w.WriteInteger(2);
         })},
        {0x241, Body().U32(Db).Raw("\1")},
        {0x714, Tagged([&](TkrWriter& w) {
             w.WriteInteger(db);
             w.WriteString(u"Kept");
             w.WriteString(u"");
             w.WriteBinary("junk", 4);
         })},
        {0x717, Tagged([&](TkrWriter& w) {
             w.WriteInteger(db);
             w.WriteString(u"Kept");
             w.WriteString(u"Gone");
         })},
        {0x718, std::string("\x12\xff\xff\xff\x7f", 5)},
        {0x2F0, Body().U32(Db).Raw("\1\2")},
        {0x2F4, Tagged([&](TkrWriter& w) { w.WriteString(u"x"); })},
        {0x2FF, "\1"},
    };
    // The cases share one database and session, so a refused request must also leave the
    // connection fit for the next. EXPECT lets the loop go on after a mismatch, and the message
    // number in the output tells which case it was.
    for (const Case& c : cases) {
        const Answer answer = Send(c.Msg, c.Body);
        EXPECT_EQ(answer.Error, DBIERR_INVALIDPARAM) << std::hex << c.Msg;
        // Exactly one reply is due: with none the client would be left waiting, and a second could
        // be taken for the answer to a later request.
        EXPECT_EQ(answer.Replies, 1) << std::hex << c.Msg;
    }
    // The exact comparison covers several cases at once: Evil was not built from its shortened
    // body, and Kept was neither deleted nor renamed.
    EXPECT_EQ(Tables(), std::vector<std::u16string>{u"Kept"});
    EXPECT_EQ(Level(), -1);
    TkrAbstractDatabase* database = nullptr;
    // Finding the database also shows that the one-byte 0x2FF did not close it. The count after it
    // shows that the refused open requests left no cursor behind.
    ASSERT_EQ(TkrAbstractServerObject::LookupByID(Session, Db, database), 0u);
    EXPECT_EQ(database->CursorCount(), 0);
    const Answer answer = Send(0x222, Body().U32(Db).SStr("Kept"));
    ASSERT_EQ(answer.Error, 0u);
    TkrDataDictionary kept;
    kept.ReadFromReader(*ReplyReader(answer.Data));
    ASSERT_NE(kept.IndicesDescriptor(), nullptr);
    EXPECT_EQ(kept.IndicesDescriptor()->IndexCount(), 2)
        << "the sequential index and ByK, none added or dropped";
}

}  // namespace
}  // namespace kr::test_remoting
