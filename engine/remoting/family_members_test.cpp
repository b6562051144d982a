// The members every family shares (the six option messages), for an object of each family and for the
// session, over the harness transport and a local engine.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/remoting/remoting_test_support.h"
#include "engine/remoting/statement_test_support.h"

namespace kr::test_remoting {
namespace {

struct Member {
    const char* Family;
    TkrMsgID High;  // the family's high byte, shifted
    uint32_t ID;
};

// Each test gets one live object of every family, all opened in the same session. The constructor
// uses EXPECT because ASSERT needs a void function, so a failed step leaves its id at 0 and the
// constructor carries on.
class FamilyMembers : public DatabaseFixture {
  protected:
    FamilyMembers() {
        EXPECT_EQ(Send(0x211, BuildBody(u"T")).Error, 0u);
        EXPECT_EQ(Send(0x211, BuildBody(u"U")).Error, 0u);
        // The cursor stays open on T, while the restructure below works on U. This reply is a
        // tagged value, read through a reader; the context and task replies are plain 32-bit
        // little-endian ids.
        Answer answer = Send(0x231, Body().U32(Db).SStr("T").U8(omReadWrite).U8(smShared).U32(0));
        EXPECT_EQ(answer.Error, 0u);
        CursorID = static_cast<uint32_t>(ReplyReader(answer.Data)->ReadInteger());
        answer = Send(0x151, Body().U32(3000));
        EXPECT_EQ(answer.Error, 0u);
        ContextID = Le32(answer.Data);
        TkrAbstractDatabase* database = nullptr;
        EXPECT_EQ(TkrAbstractServerObject::LookupByID(Session, Db, database), 0u);
        StatementID =
            krNewServerObject<StandInStatement>(dynamic_cast<TkrSqlAbstractDatabase*>(database), 1000u)
                ->RemoteID();
        auto dictionary = Dictionary();
        answer = Send(0x214, Tagged([&](TkrWriter& w) {
                          w.WriteInteger(static_cast<int32_t>(Db));
                          w.WriteString(u"U");
                          dictionary->WriteToWriter(w, krEngineVersionNumber);
                          w.WriteListBegin();
                          w.WriteListEnd();
                      }));
        EXPECT_EQ(answer.Error, 0u);
        TaskID = Le32(answer.Data);
    }
    // Polls the task for at most 500 times 10 ms, about 5 seconds, so a stuck task cannot hang the
    // run.
    ~FamilyMembers() override {
        // The restructure runs on a thread of its own: it has ended before the folder goes.
        for (int i = 0; i < 500; ++i) {
            const Answer status = Send(0x501, Body().U32(TaskID));
            // An error reply also ends the wait. The size is compared before byte 25, the last of
            // the 26, is read, so a shorter reply is never indexed.
            if (status.Error != 0 || (status.Data.size() == 26 && status.Data[25] != 0)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // A tagged body: the object's id (none for the session) and the texts.
    static std::string Named(const Member& aMember, std::initializer_list<std::u16string_view> aTexts) {
        return Tagged([&](TkrWriter& w) {
            if (aMember.High != 0x100) w.WriteInteger(static_cast<int32_t>(aMember.ID));
            for (std::u16string_view text : aTexts) w.WriteString(text);
        });
    }
    // The option lines of a list reply.
    static std::vector<std::string> Lines(const Answer& aAnswer) {
        // The reader keeps its own copy of the data and the lines are returned by value, so a
        // temporary answer may be passed in.
        std::vector<std::string> lines;
        ReplyReader reader(aAnswer.Data);
        reader->ReadListBegin();
        while (!reader->EndOfList()) lines.push_back(reader->ReadAnsiString());
        return lines;
    }

    uint32_t CursorID = 0, ContextID = 0, StatementID = 0, TaskID = 0;
};

TEST_F(FamilyMembers, OptionsAreSetReadListedAndClearedOnEveryFamily) {
    // Stops here if the restructure gave no task, since the task row below would then carry id 0.
    ASSERT_NE(TaskID, 0u);
    const Member members[] = {{"session", 0x100, 0},       {"database", 0x200, Db},
                              {"cursor", 0x300, CursorID}, {"statement", 0x400, StatementID},
                              {"task", 0x500, TaskID},     {"transaction context", 0x900, ContextID}};
    for (const Member& m : members) {
        SCOPED_TRACE(m.Family);
        // The message is the family's high byte with the option's low byte: for a cursor 0x300 |
        // 0xF4 gives 0x3F4.
        EXPECT_EQ(Send(m.High | 0xF4, Named(m, {u"Size", u"7"})).Error, 0u);
        // Both read messages must give the same value for the option just set.
        for (TkrMsgID get : {m.High | 0xF5, m.High | 0xF6}) {
            const Answer answer = Send(get, Named(m, {u"Size"}));
            ASSERT_EQ(answer.Error, 0u) << std::hex << get;
            EXPECT_EQ(ReplyReader(answer.Data)->ReadString(), u"7");
        }
        // The session's list request has an empty body; the other families send just the object's
        // id.
        const std::string listBody = m.High == 0x100 ? std::string() : Named(m, {});
        for (TkrMsgID list : {m.High | 0xF7, m.High | 0xF8}) {
            const Answer answer = Send(list, listBody);
            ASSERT_EQ(answer.Error, 0u) << std::hex << list;
            const std::vector<std::string> lines = Lines(answer);
            EXPECT_NE(std::find(lines.begin(), lines.end(), "Size=7"), lines.end()) << std::hex << list;
        }
        EXPECT_EQ(Send(m.High | 0xF3, Named(m, {u"Size"})).Error, 0u);
        const Answer cleared = Send(m.High | 0xF5, Named(m, {u"Size"}));
        EXPECT_NE(cleared.Error, 0u) << "cleared";
        EXPECT_TRUE(cleared.Data.empty()) << "a missing option answers no value";
        const std::vector<std::string> left = Lines(Send(m.High | 0xF7, listBody));
        EXPECT_EQ(std::find(left.begin(), left.end(), "Size=7"), left.end());
        // A session request carries no id, so there is no wrong one to send.
        if (m.High == 0x100) continue;
        // The id of another family's object is an invalid handle, and nothing is set on it.
        const Member stranger{m.Family, m.High, m.High == 0x300 ? Db : CursorID};
        EXPECT_EQ(Send(m.High | 0xF4, Named(stranger, {u"Size", u"8"})).Error, DBIERR_INVALIDHNDL);
    }
}

}  // namespace
}  // namespace kr::test_remoting
