// The session's pairing of replies with requests, and replies that do not have the form their request
// expects.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>

#include "engine/client/client_test_support.h"
#include "engine/client/cursor_operations_test_support.h"
#include "engine/client/remote_cursor.h"
#include "engine/client/remote_database.h"
#include "engine/client/remote_statement.h"
#include "engine/remoting/statement_test_support.h"
#include "engine/transport/data_message_queue.h"
#include "platform/thread.h"

namespace kr {
namespace {

using test_client::RemoteFixture;
using test_remoting::Answer;

class RemoteQueue : public RemoteFixture {
  protected:
    RemoteQueue() {
        Session = OpenSession();
        Db = OpenDatabase(Session);
        C = OpenTable(Db, 1, 5);
        EXPECT_EQ(Db->CursorOpen(C2, u"T", u"", omReadWrite, smShared, 5000, false), 0u);
        Buffer = C->RecordBufferAlloc();
        int32_t index = -1;
        C->GetIndexID(index);
        Mark.assign(krBookmarkSizeFor(*C->acGetTableDescriptor(), index), 0);
        TakeSent();
    }
    ~RemoteQueue() override {
        C->RecordBufferFree(Buffer);
        Session->Free();
    }

  public:
    int32_t K() { return C->GetFieldAsVariantSelf(Buffer, 0).AsInt32(); }
    uint32_t Bookmark() { return C->GetBookmark(Mark.data(), static_cast<uint32_t>(Mark.size())); }

    TkrAbstractSession* Session = nullptr;
    TkrAbstractDatabase* Db = nullptr;
    TkrAbstractCursor* C = nullptr;
    TkrAbstractCursor* C2 = nullptr;
    PkrByteArray Buffer = nullptr;
    std::vector<uint8_t> Mark;
};

TEST_F(RemoteQueue, TheBookmarkOfAFetchComesWithIt) {
    ASSERT_EQ(C->SetToBegin(), 0u);
    ASSERT_EQ(C->RecordGetNext(krltNoLock, Buffer), 0u);
    ASSERT_EQ(C->RecordGetNext(krltNoLock, nullptr), 0u);
    EXPECT_EQ(Bookmark(), 0u);
    EXPECT_EQ(TakeSent(), (std::vector<TkrMsgID>{0x301, 0x322, 0x322}));
    // The bookmark is the second record's: positioned there, the first record is the one before.
    ASSERT_EQ(C->SetToBookmark(Mark.data(), static_cast<uint32_t>(Mark.size())), 0u);
    ASSERT_EQ(C->RecordGet(krltNoLock, Buffer), 0u);
    EXPECT_EQ(K(), 2);
    EXPECT_EQ(Bookmark(), 0u);
    EXPECT_EQ(TakeSent(), (std::vector<TkrMsgID>{0x313, 0x321}));
    // Asked again, it costs a request (a queued part is used once).
    EXPECT_EQ(Bookmark(), 0u);
    EXPECT_EQ(TakeSent(), (std::vector<TkrMsgID>{0x311}));
    // Bookmarks are compared and shown on the client.
    std::vector<uint8_t> first(Mark.size());
    ASSERT_EQ(C->SetToBegin(), 0u);
    ASSERT_EQ(C->RecordGetNext(krltNoLock, nullptr), 0u);
    ASSERT_EQ(C->GetBookmark(first.data(), static_cast<uint32_t>(first.size())), 0u);
    TakeSent();
    TkrValueRelationship relation = 0;
    EXPECT_EQ(C->CompareBookmarks(first.data(), Mark.data(), static_cast<uint32_t>(Mark.size()), relation),
              0u);
    EXPECT_EQ(relation, -1);
    os::Variant value;
    EXPECT_EQ(C->BookmarkAsVariant(Mark.data(), static_cast<uint32_t>(Mark.size()), value), 0u);
    EXPECT_EQ(value.AsInt32(), 2);
    EXPECT_EQ(TakeSent(), std::vector<TkrMsgID>{});
}

TEST_F(RemoteQueue, AnotherRequestOfTheSessionDropsTheQueuedParts) {
    ASSERT_EQ(C->SetToBegin(), 0u);
    ASSERT_EQ(C->RecordGetNext(krltNoLock, nullptr), 0u);
    ASSERT_EQ(C2->SetToEnd(), 0u);
    TakeSent();
    EXPECT_EQ(Bookmark(), 0u);
    EXPECT_EQ(TakeSent(), (std::vector<TkrMsgID>{0x311}));
}

TEST_F(RemoteQueue, AChangeBringsTheStoredRecordAndItsBookmark) {
    C->RecordBufferClear(Buffer);
    C->SetFieldAsVariantSelf(Buffer, 0, os::Variant(int32_t{42}));
    ASSERT_EQ(C->RecordInsert(krltNoLock, Buffer), 0u);
    C->RecordBufferClear(Buffer);
    ASSERT_EQ(C->RecordGet(krltNoLock, Buffer), 0u);
    EXPECT_EQ(K(), 42);
    EXPECT_EQ(Bookmark(), 0u);
    EXPECT_EQ(TakeSent(), (std::vector<TkrMsgID>{0x331}));
    // A RecordGet without buffer meets the whole stored record: it is taken and dropped.
    C->SetFieldAsVariantSelf(Buffer, 1, os::Variant(std::u16string(u"x")));
    ASSERT_EQ(C->RecordModify(Buffer, true), 0u);
    EXPECT_EQ(C->RecordGet(krltNoLock, nullptr), 0u);
    EXPECT_EQ(Bookmark(), 0u);
    EXPECT_EQ(TakeSent(), (std::vector<TkrMsgID>{0x332}));
    // A lock is the server's to take: a locking RecordGet after a change goes out.
    C->SetFieldAsVariantSelf(Buffer, 1, os::Variant(std::u16string(u"y")));
    ASSERT_EQ(C->RecordModify(Buffer, true), 0u);
    ASSERT_EQ(C->RecordGet(krltWriteLock, Buffer), 0u);
    TkrLockPresent present = lpNotAtAll;
    ASSERT_EQ(C->RecordIsLocked(krltWriteLock, present), 0u);
    EXPECT_EQ(present, lpYesByUs);
    EXPECT_EQ(TakeSent(), (std::vector<TkrMsgID>{0x332, 0x321, 0x341}));
}

TEST_F(RemoteQueue, RepliesThatAnswerNothingOrSomethingElse) {
    // A reply with another message id: 15522, and nothing of it stays.
    Client->Fake = [](TkrMsgID, const std::string&, Answer& aAnswer) {
        aAnswer.Msg = 0x999;
        return true;
    };
    EXPECT_EQ(C->SetToBegin(), DBIERR_KR_UNKNOWNMSG);
    Client->Fake = nullptr;
    EXPECT_EQ(C->SetToBegin(), 0u);
    // No reply at all: 10756.
    Client->Silent = true;
    EXPECT_EQ(C->SetToBegin(), DBIERR_NA);
    Client->Silent = false;
    // A multipart reply whose first part failed: only that part counts, the request answers its code.
    Client->Fake = [](TkrMsgID aMsg, const std::string&, Answer& aAnswer) {
        std::string body(24, '\0');
        krWriteSubMessage(reinterpret_cast<uint8_t*>(body.data()), aMsg, DBIERR_EOF, nullptr, 0);
        krWriteSubMessage(reinterpret_cast<uint8_t*>(body.data()) + 12, 0x311, 0, nullptr, 0);
        aAnswer.Msg = krMultipartMessageID;
        aAnswer.Data = body;
        return true;
    };
    EXPECT_EQ(C->RecordGetNext(krltNoLock, nullptr), DBIERR_EOF);
    // A multipart reply cut inside a part: refused by the queue with its code, not an exception.
    Client->Fake = [](TkrMsgID aMsg, const std::string&, Answer& aAnswer) {
        std::string body(52, '\0');
        krWriteSubMessage(reinterpret_cast<uint8_t*>(body.data()), aMsg, 0, nullptr, 40);
        aAnswer.Msg = krMultipartMessageID;
        aAnswer.Data = body.substr(0, 20);
        return true;
    };
    EXPECT_EQ(C->RecordGetNext(krltNoLock, nullptr), DBIERR_SERVERCOMMLOST);
    Client->Fake = nullptr;
    TakeSent();
    EXPECT_EQ(Bookmark(), 0u);
    EXPECT_EQ(TakeSent(), (std::vector<TkrMsgID>{0x311}));
}

// Replies of the wrong form: each answers 15498 and nothing of it reaches the caller.
struct Malformed {
    const char* Name;
    TkrMsgID Msg;
    std::string Reply;
    std::function<uint32_t(RemoteQueue&)> Call;
};

std::string Le(uint32_t aValue) {
    std::string bytes(4, '\0');
    krPutLE32(reinterpret_cast<uint8_t*>(bytes.data()), aValue);
    return bytes;
}

template <class Write>
std::string TaggedReply(Write&& aWrite) {
    return test_remoting::Tagged(aWrite);
}

class MalformedReplies : public RemoteQueue, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedReplies, AnswerIncompatibleStream) {
    const Malformed& c = GetParam();
    bool used = false;
    Client->Fake = [&](TkrMsgID aMsg, const std::string&, Answer& aAnswer) {
        if (aMsg != c.Msg || used) return false;
        used = true;
        aAnswer.Msg = aMsg;
        aAnswer.Data = c.Reply;
        return true;
    };
    EXPECT_EQ(c.Call(*this), DBIERR_KR_INCOMPATSTREAM) << c.Name;
    EXPECT_TRUE(used) << c.Name;
    Client->Fake = nullptr;
    // The session goes on.
    EXPECT_EQ(C->SetToBegin(), 0u);
}

const Malformed kMalformed[] = {
    {"bookmark one byte short", 0x311, std::string(27, 'b'),
     [](RemoteQueue& t) { return t.C->GetBookmark(t.Mark.data(), static_cast<uint32_t>(t.Mark.size())); }},
    {"record one byte short", 0x322, std::string(27, 'r'),
     [](RemoteQueue& t) { return t.C->RecordGetNext(krltNoLock, t.Buffer); }},
    {"parameters cut short", 0x404, TaggedReply([](TkrWriter& w) { w.WriteInteger(int32_t{2}); }),
     [](RemoteQueue& t) {
         auto* statement =
             krNewServerObject<TkrRemoteStatement>(static_cast<TkrRemoteDatabase*>(t.Db), 1000u, 77u);
         TkrSqlParamList params = test_client::InAndOutParams();
         const uint32_t r = statement->GetParams(params, nullptr);
         statement->Free();
         return params[1].piData.empty() ? r : 0u;
     }},
    {"record where none was asked", 0x322, std::string(3, 'r'),
     [](RemoteQueue& t) { return t.C->RecordGetNext(krltNoLock, nullptr); }},
    {"record by key too long", 0x374, std::string(200, 'r'),
     [](RemoteQueue& t) {
         std::vector<uint8_t> key(64, 0);
         return t.C->RecordGetForKey(1, 0, false, key.data(), t.Buffer, true, true);
     }},
    {"record number of 3 bytes", 0x316, "abc",
     [](RemoteQueue& t) {
         uint32_t n = 7;
         const uint32_t r = t.C->RecNoGet(n, false);
         return n == 0 ? r : 0u;
     }},
    {"auto-increment of 5 bytes", 0x351, "abcde",
     [](RemoteQueue& t) {
         uint32_t n = 0;
         return t.C->AutoIncGet(n);
     }},
    {"lock presence out of range", 0x341, std::string(1, '\x07'),
     [](RemoteQueue& t) {
         TkrLockPresent p = lpNotAtAll;
         return t.C->RecordIsLocked(krltWriteLock, p);
     }},
    {"key relation out of range", 0x377, std::string(1, '\x05'),
     [](RemoteQueue& t) {
         TkrValueRelationship v = 0;
         std::vector<uint8_t> key(64, 0);
         return t.C->CompareKeys(1, 0, false, key.data(), false, key.data(), v);
     }},
    {"duplicate of 7 bytes", 0x3C1, std::string(7, '\0'),
     [](RemoteQueue& t) {
         TkrAbstractCursor* copy = nullptr;
         return t.C->Duplicate(omReadOnly, copy);
     }},
    {"index id beyond the table's", 0x378, TaggedReply([](TkrWriter& w) { w.WriteInteger(int32_t{99}); }),
     [](RemoteQueue& t) { return t.C->SwitchToIndex(u"ByK", -1, false); }},
    {"count of 2 bytes", 0x3D1, "ab",
     [](RemoteQueue& t) {
         uint32_t n = 0;
         return t.C->GetRecordCount(n, false);
     }},
    {"batch announcing more records than it holds", 0x381, Le(0) + Le(1000) + Le(4),
     [](RemoteQueue& t) {
         TkrMemoryStream out;
         return t.C->RecordGetBatch(1 << 16, 0, out, 0, true);
     }},
    {"BLOB number of 4 bytes", 0x891, "abcd",
     [](RemoteQueue& t) {
         int64_t n = 0;
         return t.C->BlobCreate(1, n);
     }},
    {"BLOB read longer than asked", 0x895, std::string(11, 'x'),
     [](RemoteQueue& t) {
         os::BytesStream s;
         const uint32_t r = t.C->BlobRead(1, 1, 0, 10, s, false);
         return s.Size() == 0 ? r : 0u;
     }},
    {"table stream list without its end", 0x3A7, TaggedReply([](TkrWriter& w) {
         w.WriteListBegin();
         w.WriteString(u"A");
     }),
     [](RemoteQueue& t) {
         os::StringList names;
         return t.C->TableStreamGetList(names);
     }},
    {"exists of no byte", 0x721, "",
     [](RemoteQueue& t) {
         bool e = false;
         return t.Db->TableExists(u"T", u"", e, false);
     }},
    {"table list with trailing bytes", 0x223, TaggedReply([](TkrWriter& w) {
         w.WriteListBegin();
         w.WriteListEnd();
         w.WriteInteger(int32_t{1});
     }),
     [](RemoteQueue& t) {
         os::StringList names;
         return t.Db->TableGetList(names);
     }},
    {"cursor with a broken dictionary", 0x232, TaggedReply([](TkrWriter& w) {
         w.WriteInteger(int32_t{77});
         w.WriteInteger(int32_t{0});
         w.WriteString(u"not a dictionary");
     }),
     [](RemoteQueue& t) {
         TkrAbstractCursor* c = nullptr;
         return t.Db->CursorOpen(c, u"T", u"", omReadWrite, smShared, 5000, false);
     }},
    {"transaction level of 2 bytes", 0x906, "ab",
     [](RemoteQueue& t) {
         int32_t level = 0;
         return t.Db->TransactionGetLevel(level);
     }},
    {"free space of 4 bytes", 0x251, "abcd",
     [](RemoteQueue& t) {
         int64_t n = 0;
         return t.Db->GetFreespace(n);
     }},
    {"task id of 3 bytes", 0x712, "abc",
     [](RemoteQueue& t) {
         TkrAbstractTaskInfo* task = nullptr;
         return t.Db->TablePack(u"T", u"", task);
     }},
    {"execute-direct outputs overrunning the reply", 0x242, std::string(1, '\x03') + Le(1000),
     [](RemoteQueue& t) {
         TkrAbstractCursor* c = nullptr;
         TkrStatementExecDirectPhase phase = sedAlloc;
         os::BytesStream a, b, e;
         const uint32_t r = t.Db->StatementExecDirect(1000, stQuery, u"select", &a, {}, &b, c, omReadOnly, &e,
                                                      nullptr, phase);
         return phase == sedAlloc ? r : 0u;
     }},
    {"transaction context id of 3 bytes", 0x151, "abc",
     [](RemoteQueue& t) {
         TkrAbstractTransContext* context = nullptr;
         return t.Session->TransContextCreate(context, 1000);
     }},
    {"database open cut short", 0x122, TaggedReply([](TkrWriter& w) { w.WriteBoolean(true); }),
     [](RemoteQueue& t) {
         TkrAbstractDatabase* d = nullptr;
         return t.Session->DatabaseOpen(d, u"Path", u"/nowhere", nullptr, omReadWrite, smShared, 1000);
     }},
    {"option with trailing bytes", 0x1F5, TaggedReply([](TkrWriter& w) {
         w.WriteString(u"v");
         w.WriteString(u"w");
     }),
     [](RemoteQueue& t) {
         std::u16string v;
         const uint32_t r = t.Session->OptionGet(u"X", v);
         return v.empty() ? r : 0u;
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, MalformedReplies, ::testing::ValuesIn(kMalformed));

TEST_F(RemoteQueue, ACursorTheClientCannotReadIsClosedOnTheServer) {
    Client->Fake = [](TkrMsgID aMsg, const std::string&, Answer& aAnswer) {
        if (aMsg != 0x232) return false;
        aAnswer.Msg = aMsg;
        aAnswer.Data = TaggedReply([](TkrWriter& w) {
            w.WriteInteger(int32_t{77});
            w.WriteInteger(int32_t{0});
        });
        return true;
    };
    TkrAbstractCursor* c = nullptr;
    EXPECT_EQ(Db->CursorOpen(c, u"T", u"", omReadWrite, smShared, 5000, false), DBIERR_KR_INCOMPATSTREAM);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(TakeSent(), (std::vector<TkrMsgID>{0x232, 0x3FF}));
}

TEST_F(RemoteQueue, StatementsRelayPrepareParametersAndTheirErrorText) {
    TkrAbstractDatabase* server = nullptr;
    ASSERT_EQ(TkrAbstractServerObject::LookupByID(Session->RemoteID(), Db->RemoteID(), server), 0u);
    auto* standIn = krNewServerObject<test_remoting::StandInStatement>(
        dynamic_cast<TkrSqlAbstractDatabase*>(server), 1000u);
    auto* statement = krNewServerObject<TkrRemoteStatement>(static_cast<TkrRemoteDatabase*>(Db), 1000u,
                                                            standIn->RemoteID());
    os::BytesStream stream;
    EXPECT_EQ(statement->Prepare(stQuery, u"select 1", &stream), 0u);
    EXPECT_EQ(standIn->Text, u"select 1");
    EXPECT_EQ(statement->Prepare(stQuery, u"bad", &stream), DBIERR_INVALIDPARAM);
    EXPECT_EQ(std::string(stream.Bytes().begin() + 4, stream.Bytes().end()), "Syntax error");
    TkrSqlParamList params = test_client::InAndOutParams();
    EXPECT_EQ(statement->SetParams(params, &stream), 0u);
    ASSERT_EQ(standIn->Params.size(), 2u);
    EXPECT_EQ(standIn->Params[0].piData, params[0].piData);
    EXPECT_EQ(statement->GetParams(params, &stream), 0u);
    EXPECT_EQ(params[1].piData, (std::vector<uint8_t>{0x2A, 0, 0, 0}));
    statement->Free();
}

// The statement's parameters and open modes as the server's version and replies have them: reading back
// no parameters sends nothing; a reply for other parameters answers 9986 and empties the caller's stream;
// only parameters that give values back take them, and outputs send none; omNone reaches a server before
// version 45000 as omReadOnly.
TEST_F(RemoteQueue, StatementsReadBackOnlyTheirOwnParametersAndSendOpenModesTheServerKnows) {
    std::string execBody, setBody;
    int32_t replyCount = 2;
    Client->Fake = [&](TkrMsgID aMsg, const std::string& aBody, Answer& aAnswer) {
        aAnswer.Msg = aMsg;
        if (aMsg == 0x403) {
            setBody = aBody;
            return true;
        }
        if (aMsg == 0x402) {
            execBody = aBody;
            aAnswer.Data = Le(0) + Le(0) + Le(0) + Le(0);  // no result cursor, no log lines
            return true;
        }
        if (aMsg != 0x404) return false;
        aAnswer.Data = TaggedReply([&](TkrWriter& w) {
            w.WriteInteger(replyCount);
            w.WriteInteger(int32_t{krtInt32});
            w.WriteInteger(int32_t{0});
            w.WriteInteger(int32_t{krtInt32});
            w.WriteInteger(int32_t{4});
            w.WriteListBegin();
            w.Write("\x2A\0\0\0", 4);
            w.WriteListEnd();
        });
        return true;
    };
    auto* statement = krNewServerObject<TkrRemoteStatement>(static_cast<TkrRemoteDatabase*>(Db), 1000u, 77u);
    TakeSent();
    os::BytesStream stream("old", 3);
    TkrSqlParamList none;
    EXPECT_EQ(statement->GetParams(none, &stream), 0u);
    EXPECT_TRUE(TakeSent().empty());
    TkrSqlParamList params = test_client::InAndOutParams();
    EXPECT_EQ(statement->GetParams(params, &stream), 0u);
    EXPECT_EQ(params[0].piData, (std::vector<uint8_t>{1, 2, 3, 4})) << "an input keeps its value";
    EXPECT_EQ(params[1].piData, (std::vector<uint8_t>{0x2A, 0, 0, 0}));
    // An output's value stays here.
    EXPECT_EQ(statement->SetParams(params, &stream), 0u);
    const std::string withValue = setBody;
    params[1].piData.clear();
    EXPECT_EQ(statement->SetParams(params, &stream), 0u);
    EXPECT_EQ(withValue, setBody);
    replyCount = 3;
    params[1].piData.clear();
    EXPECT_EQ(statement->GetParams(params, &stream), DBIERR_INVALIDPARAM);
    EXPECT_EQ(stream.Bytes().size(), 0u);
    EXPECT_TRUE(params[1].piData.empty());
    params[1].piParamType = krptInput;  // a value for a parameter that gives none back
    replyCount = 2;
    EXPECT_EQ(statement->GetParams(params, &stream), DBIERR_INVALIDPARAM);
    TkrAbstractCursor* cursor = nullptr;
    EXPECT_EQ(statement->Exec(cursor, omNone, &stream), 0u);
    EXPECT_EQ(static_cast<uint8_t>(execBody.at(4)), uint8_t{omNone});
    statement->Free();
    // A session with a server of version 44000.
    Client->ServerVersion = 44000;
    TkrAbstractSession* older = OpenSession();
    TkrAbstractDatabase* db = OpenDatabase(older);
    statement = krNewServerObject<TkrRemoteStatement>(static_cast<TkrRemoteDatabase*>(db), 1000u, 77u);
    EXPECT_EQ(statement->Exec(cursor, omNone, &stream), 0u);
    EXPECT_EQ(static_cast<uint8_t>(execBody.at(4)), uint8_t{omReadOnly});
    EXPECT_EQ(statement->Exec(cursor, omReadWrite, &stream), 0u);
    EXPECT_EQ(static_cast<uint8_t>(execBody.at(4)), uint8_t{omReadWrite});
    statement->Free();
    // A direct execution's open mode is its request's last integer.
    std::string directBody;
    Client->Fake = [&](TkrMsgID aMsg, const std::string& aBody, Answer& aAnswer) {
        if (aMsg != 0x242) return false;
        directBody = aBody;
        aAnswer.Msg = aMsg;
        aAnswer.Error = DBIERR_INVALIDPARAM;
        return true;
    };
    TkrStatementExecDirectPhase phase = sedAlloc;
    for (const auto& [target, sent] : {std::pair{Db, omNone}, std::pair{db, omReadOnly}}) {
        EXPECT_EQ(target->StatementExecDirect(1000, stQuery, u"x", nullptr, {}, nullptr, cursor, omNone,
                                              nullptr, nullptr, phase),
                  DBIERR_INVALIDPARAM);
        EXPECT_TRUE(directBody.ends_with(TaggedReply([&](TkrWriter& w) {
            w.WriteInteger(static_cast<int32_t>(sent));
        }))) << sent;
    }
    older->Free();
    Client->ServerVersion = 0;
    Client->Fake = nullptr;
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

// Every reader of replies meets seeded mutations of the server's real answers (bytes flipped, the
// reply cut short or lengthened): each call ends with a code in bounded time and the session goes on.
TEST_F(RemoteQueue, MutatedRepliesEndInACode) {
    struct Target {
        TkrMsgID Msg;
        std::function<uint32_t()> Call;
    };
    TkrAbstractTaskInfo* task = nullptr;
    const std::vector<Target> targets = {
        {0x122,
         [&] {
             TkrAbstractDatabase* d = nullptr;
             const uint32_t r = Session->DatabaseOpen(d, u"Path", test_local::Text(Dir.Path()), nullptr,
                                                      omReadWrite, smShared, 1000);
             if (d != nullptr) d->Free();
             return r;
         }},
        {0x232,
         [&] {
             TkrAbstractCursor* c = nullptr;
             const uint32_t r = Db->CursorOpen(c, u"T", u"", omReadWrite, smShared, 1000, false);
             if (c != nullptr) c->Free();
             return r;
         }},
        {0x722,
         [&] {
             TkrDataDictionary d;
             return Db->TableGetDictionary(u"T", u"", &d);
         }},
        {0x223,
         [&] {
             os::StringList l;
             return Db->TableGetList(l);
         }},
        {0x1F7,
         [&] {
             os::StringList l;
             return Session->OptionList(l);
         }},
        {0x322,
         [&] {
             C->SetToBegin();
             return C->RecordGetNext(krltNoLock, Buffer);
         }},
        {0x311, [&] { return Bookmark(); }},
        {0x381,
         [&] {
             TkrMemoryStream out;
             C->SetToBegin();
             return C->RecordGetBatch(1 << 16, 0, out, 0, true);
         }},
        {0x503,
         [&] {
             TkrAbstractTaskInfo* t = nullptr;
             const uint32_t r = C->GetRecordCountAsync(t);
             if (r != 0) return r;
             bool done = false;
             TkrTaskStatus status;
             const uint32_t s = t->GetStatus(done, status);
             t->Free();
             return s;
         }},
    };
    (void)task;
    std::mt19937 random(2026);
    for (const Target& target : targets) {
        for (int round = 0; round < 150; ++round) {
            Client->Fake = [&](TkrMsgID aMsg, const std::string& aBody, Answer& aAnswer) {
                if (aMsg != target.Msg) return false;
                aAnswer = Transport->Send(Session->RemoteID(), aMsg, aBody);
                std::string& data = aAnswer.Data;
                switch (random() % 4) {
                    case 0:
                        if (!data.empty())
                            data[random() % data.size()] ^= static_cast<char>(1 + random() % 255);
                        break;
                    case 1:
                        data.resize(random() % (data.size() + 1));
                        break;
                    case 2:
                        for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>(random()));
                        break;
                    default:
                        if (data.size() >= 4) std::memset(&data[random() % (data.size() - 3)], 0xFF, 4);
                }
                return true;
            };
            const auto start = std::chrono::steady_clock::now();
            target.Call();
            Client->Fake = nullptr;
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
                << std::hex << target.Msg;
            ASSERT_EQ(C->SetToBegin(), 0u) << std::hex << target.Msg << " round " << round;
        }
    }
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

bool EvenK(void* aCursor, const uint8_t* aRecord) {
    return static_cast<TkrAbstractCursor*>(aCursor)->GetFieldAsVariantSelf(aRecord, 0).AsInt32() % 2 == 0;
}

bool SlowNone(void*, const uint8_t*) {
    os::Sleep(200);
    return false;
}

TEST_F(RemoteQueue, AFilterTheServerCannotTakeIsEvaluatedByTheClient) {
    TkrFilterID id = 0;
    ASSERT_EQ(C->FilterAddCallback(C, &EvenK, id), 0u);
    ASSERT_EQ(C->FilterActivate(id), 0u);
    ASSERT_EQ(C->SetToBegin(), 0u);
    std::vector<int32_t> keys;
    while (C->RecordGetNext(krltWriteLock, Buffer) == 0) keys.push_back(K());
    EXPECT_EQ(keys, (std::vector<int32_t>{2, 4}));
    // A record found by key that the filter rejects is not found.
    PkrByteArray key = C->RecordBufferAlloc();
    C->SetFieldAsVariantSelf(key, 0, os::Variant(int32_t{3}));
    EXPECT_EQ(C->RecordGetForKey(1, 0, false, key, Buffer, true, true), DBIERR_RECNOTFOUND);
    C->SetFieldAsVariantSelf(key, 0, os::Variant(int32_t{4}));
    EXPECT_EQ(C->RecordGetForKey(1, 0, false, key, Buffer, true, true), 0u);
    EXPECT_EQ(K(), 4);
    C->RecordBufferFree(key);
    ASSERT_EQ(C->RecordLockRelease(true), 0u);
    uint32_t count = 0;
    EXPECT_EQ(C->GetRecordCount(count, false), 0u);
    EXPECT_EQ(count, 2u);
    // What the server would do over unfiltered records is refused, with the reason.
    uint32_t recNo = 0;
    EXPECT_EQ(C->RecNoGet(recNo, false), DBIERR_NOTSUPPORTED);
    EXPECT_EQ(test_local::ThreadErrorText().find(
                  u"RecNoGet is not supported by TkrRemoteCursor when a local filter is active") !=
                  std::u16string::npos,
              true);
    TkrMemoryStream batch;
    EXPECT_EQ(C->RecordGetBatch(1 << 16, 0, batch, 0, true), DBIERR_NOTSUPPORTED);
    EXPECT_EQ(C->DeleteRecords(), DBIERR_NOTSUPPORTED);
    // A record the filter rejects cannot be inserted locked.
    C->RecordBufferClear(Buffer);
    C->SetFieldAsVariantSelf(Buffer, 0, os::Variant(int32_t{7}));
    EXPECT_EQ(C->RecordInsert(krltWriteLock, Buffer), DBIERR_RECLOCKFAILED);
    // The copy of the cursor filters alike.
    TkrAbstractCursor* copy = nullptr;
    ASSERT_EQ(C->Duplicate(omReadOnly, copy), 0u);
    EXPECT_EQ(copy->GetRecordCount(count, false), 0u);
    EXPECT_EQ(count, 2u);
    copy->Free();
    EXPECT_EQ(C->FilterRemove(0), 0u);
    ASSERT_EQ(C->SetToBegin(), 0u);
    ASSERT_EQ(C->RecordGetNext(krltNoLock, nullptr), 0u);
    EXPECT_EQ(C->RecNoGet(recNo, false), 0u);
    EXPECT_EQ(recNo, 1u);
}

TEST_F(RemoteQueue, AClientScanEndsAtTheFilterTimeout) {
    TkrFilterID id = 0;
    ASSERT_EQ(C->FilterAddCallback(nullptr, &SlowNone, id), 0u);
    ASSERT_EQ(C->FilterActivate(id), 0u);
    ASSERT_EQ(C->SetToBegin(), 0u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(C->RecordGetNext(krltNoLock, Buffer), DBIERR_KR_FILTERTIMEOUT);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::milliseconds(900));
    // Without a time-out the scan runs to the end.
    ASSERT_EQ(C->FilterSetTimeout(0), 0u);
    ASSERT_EQ(C->SetToBegin(), 0u);
    EXPECT_EQ(C->RecordGetNext(krltNoLock, Buffer), DBIERR_EOF);
}

}  // namespace
}  // namespace kr
