// The session family over the harness transport and a local engine.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/foundation/object_registry.h"
#include "engine/remoting/remoting_test_support.h"
#include "engine/server/engine_interface.h"

namespace kr::test_remoting {
namespace {

using SessionMessages = HandlerFixture;

// Narrow text for the fixed bodies, whose slots hold single-byte characters; the tagged bodies
// take the path through test_local::Text instead.
std::string Ansi(const std::filesystem::path& aPath) { return aPath.string(); }

// Writes the fields in the order in which SessionDatabaseOpen2 reads them: alias type, alias,
// context, open mode, share mode, timeout. An aContext of 0 asks for a database with its own
// transaction context.
std::string Open2(const std::u16string& aAliasType, const std::u16string& aAlias, int32_t aContext) {
    return Tagged([&](TkrWriter& w) {
        w.WriteString(aAliasType);
        w.WriteString(aAlias);
        w.WriteInteger(aContext);
        w.WriteInteger(int32_t{omReadWrite});
        w.WriteInteger(int32_t{smShared});
        w.WriteInteger(int32_t{5000});
    });
}

TEST_F(SessionMessages, DatabaseOpenByPathAnswersTheDatabaseId) {
    const Answer answer =
        Send(0x121, Body().SStr("Path").SStr(Ansi(Dir.Path())).U8(omReadWrite).U8(smShared).U32(5000));
    ASSERT_EQ(answer.Error, 0u);
    ASSERT_EQ(answer.Data.size(), 4u);
    const uint32_t id = Le32(answer.Data);
    EXPECT_NE(id, 0u);
    TkrAbstractDatabase* database = nullptr;
    // A nonzero number proves little, so the id is also looked up as a database of this session.
    EXPECT_EQ(TkrAbstractServerObject::LookupByID(Session, id, database), 0u);
}

TEST_F(SessionMessages, DatabaseOpen2WithAndWithoutATransactionContext) {
    Answer answer = Send(0x122, Open2(u"Path", test_local::Text(Dir.Path()), 0));
    ASSERT_EQ(answer.Error, 0u);
    {
        ReplyReader reply(answer.Data);
        // The first byte is checked raw, because the Boolean is carried by the tag itself: 0x09
        // for true here, 0x08 for false in the second half.
        EXPECT_EQ(answer.Data[0], '\x09') << "own context: true";
        reply->ReadBoolean();
        const auto context = static_cast<uint32_t>(reply->ReadInteger());
        const auto database = static_cast<uint32_t>(reply->ReadInteger());
        TkrAbstractDatabase* db = nullptr;
        ASSERT_EQ(TkrAbstractServerObject::LookupByID(Session, database, db), 0u);
        // The id in the reply must be that of the context the database really uses.
        EXPECT_EQ(db->TransContext()->RemoteID(), context);
    }
    // Now a context is created first and named in the open request, which turns the leading
    // Boolean to false.
    answer = Send(0x151, Body().U32(3000));
    ASSERT_EQ(answer.Error, 0u);
    const uint32_t context = Le32(answer.Data);
    answer = Send(0x122, Open2(u"Path", test_local::Text(Dir.Path()), static_cast<int32_t>(context)));
    ASSERT_EQ(answer.Error, 0u);
    ReplyReader reply(answer.Data);
    EXPECT_EQ(answer.Data[0], '\x08');
    reply->ReadBoolean();
    TkrAbstractDatabase* db = nullptr;
    ASSERT_EQ(TkrAbstractServerObject::LookupByID(Session, static_cast<uint32_t>(reply->ReadInteger()), db),
              0u);
    EXPECT_EQ(db->TransContext()->RemoteID(), context);
    // Nothing may follow the database id: with a context named by the client, its id is not sent
    // back.
    EXPECT_EQ(reply->Position(), static_cast<int64_t>(answer.Data.size()));
    // A context id that is no live context: nothing is opened.
    const int32_t before = [this] {
        TkrAbstractSession* s = nullptr;
        TkrAbstractSession::LookupByID(Session, s);
        return s->DatabaseCount();
    }();
    // Offsetting a live id by 999 gives one that names no context.
    answer = Send(0x122, Open2(u"Path", test_local::Text(Dir.Path()), static_cast<int32_t>(context + 999)));
    EXPECT_EQ(answer.Error, DBIERR_INVALIDHNDL);
    EXPECT_TRUE(answer.Data.empty());
    TkrAbstractSession* s = nullptr;
    TkrAbstractSession::LookupByID(Session, s);
    // The count is the same as before the call, so the request was refused without opening a
    // database.
    EXPECT_EQ(s->DatabaseCount(), before);
}

TEST_F(SessionMessages, AClientFromAnotherHostOpensPathsOnlyInsideTheDataRoots) {
    // The address passed to Login makes this session count as one from another host.
    const TkrSessionID remote = Login(u"10.1.2.3");
    std::filesystem::path outside = std::filesystem::temp_directory_path();
    Answer answer = Transport->Send(remote, 0x122, Open2(u"Path", test_local::Text(outside), 0));
    EXPECT_EQ(answer.Error, DBIERR_NOTSUFFTABLERIGHTS);
    answer = Transport->Send(remote, 0x121,
                             Body().SStr("Path").SStr(Ansi(outside)).U8(omReadWrite).U8(smShared).U32(1));
    EXPECT_EQ(answer.Error, DBIERR_NOTSUFFTABLERIGHTS);
    // The fixed form sends its four bytes even when refused; they must hold no id.
    EXPECT_EQ(answer.Data, std::string(4, '\0'));
    // The same client and message succeed with the test directory, so it was the path that was
    // refused, not the host.
    answer = Transport->Send(remote, 0x122, Open2(u"Path", test_local::Text(Dir.Path()), 0));
    EXPECT_EQ(answer.Error, 0u);
}

TEST_F(SessionMessages, AliasPathsInBothForms) {
    std::filesystem::path deep = Dir.Path();
    while (deep.string().size() < 300) deep /= std::string(40, 'd');
    // The loop above adds 41 characters a round, 40 letters and a separator, until the path has at
    // least 300, well past what a fixed slot can hold.
    std::filesystem::create_directories(deep);
    const std::u16string path = test_local::Text(deep);
    Answer answer = Send(0x106, Tagged([&](TkrWriter& w) {
                             w.WriteString(u"Deep");
                             w.WriteString(path);
                             w.WriteBoolean(false);
                         }));
    ASSERT_EQ(answer.Error, 0u);
    answer = Send(0x105, Body().SStr("Deep"));
    ASSERT_EQ(answer.Error, 0u);
    ASSERT_EQ(answer.Data.size(), 256u);
    // The length byte is at its limit and the text is the first 255 characters of the path; the
    // tagged request below must return all of it.
    EXPECT_EQ(static_cast<uint8_t>(answer.Data[0]), 255);
    EXPECT_EQ(answer.Data.substr(1), deep.string().substr(0, 255));
    answer = Send(0x109, Tagged([](TkrWriter& w) { w.WriteString(u"Deep"); }));
    ASSERT_EQ(answer.Error, 0u);
    EXPECT_EQ(ReplyReader(answer.Data)->ReadString(), path);
    // The list, then a fixed-form add, modify and delete.
    answer = Send(0x101, Body().SStr("Short").SStr(Ansi(Dir.Path())));
    ASSERT_EQ(answer.Error, 0u);
    answer = Send(0x103, Body().SStr("Short").SStr("Renamed").SStr(Ansi(Dir.Path())));
    ASSERT_EQ(answer.Error, 0u);
    answer = Send(0x104);
    ASSERT_EQ(answer.Error, 0u);
    ReplyReader list(answer.Data);
    list->ReadListBegin();
    std::vector<std::u16string> names;
    while (!list->EndOfList()) {
        names.push_back(list->ReadString());
        // Aliases come as pairs, so the path is read and dropped to reach the next name.
        list->ReadString();
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Deep", u"Renamed"}));
    EXPECT_EQ(Send(0x102, Body().SStr("Renamed")).Error, 0u);
    EXPECT_EQ(Send(0x107, Tagged([](TkrWriter& w) { w.WriteString(u"Deep"); })).Error, 0u);
    // The fixed form answers an unknown alias with its full 256 bytes, all zero.
    answer = Send(0x105, Body().SStr("Deep"));
    EXPECT_NE(answer.Error, 0u);
    EXPECT_EQ(answer.Data, std::string(256, '\0'));
    EXPECT_EQ(Send(0x104).Data, std::string("\x01\x00", 2)) << "no aliases: the two list tags";
}

// The steps share one session and build on each other. The failure message has to come last for
// it, as the session serves nothing afterwards.
TEST_F(SessionMessages, OptionsPasswordsTimeoutAndFailure) {
    EXPECT_EQ(Send(0x1F4, Tagged([](TkrWriter& w) {
                       w.WriteString(u"Colour");
                       w.WriteString(u"Blue");
                   }))
                  .Error,
              0u);
    Answer answer = Send(0x1F5, Tagged([](TkrWriter& w) { w.WriteString(u"Colour"); }));
    ASSERT_EQ(answer.Error, 0u);
    EXPECT_EQ(ReplyReader(answer.Data)->ReadString(), u"Blue");
    // The routine reads no body, so stray bytes must not make it fail.
    answer = Send(0x1F7, "ignored bytes");
    ASSERT_EQ(answer.Error, 0u);
    ReplyReader list(answer.Data);
    list->ReadListBegin();
    ASSERT_FALSE(list->EndOfList());
    // Looks for the name alone, so the test does not depend on how name and value are joined in an
    // entry.
    EXPECT_NE(list->ReadAnsiString().find("Colour"), std::string::npos);
    EXPECT_EQ(Send(0x1F3, Tagged([](TkrWriter& w) { w.WriteString(u"Colour"); })).Error, 0u);
    answer = Send(0x1F5, Tagged([](TkrWriter& w) { w.WriteString(u"Colour"); }));
    // Reading a cleared option may succeed or fail; only for a failure is something asked, namely
    // that no data comes with it.
    if (answer.Error != 0) {
        EXPECT_TRUE(answer.Data.empty()) << "a refused option answers no value";
    }
    EXPECT_EQ(Send(0x141, Tagged([](TkrWriter& w) { w.WriteString(u"pw"); })).Error, 0u);
    EXPECT_NE(Send(0x141, Tagged([](TkrWriter& w) { w.WriteString(u"pw"); })).Error, 0u)
        << "a duplicate password";
    EXPECT_EQ(Send(0x142, Tagged([](TkrWriter& w) { w.WriteString(u"pw"); })).Error, 0u);
    // The one password is gone already, so this also shows that removing all from an empty set
    // succeeds.
    EXPECT_EQ(Send(0x143).Error, 0u);
    EXPECT_EQ(Send(0x1F0, Body().U32(1234)).Error, 0u);
    TkrAbstractSession* session = nullptr;
    ASSERT_EQ(TkrAbstractSession::LookupByID(Session, session), 0u);
    // Read from the session object itself, which shows that the value arrived and not just that
    // the request answered 0.
    EXPECT_EQ(session->Timeout(), 1234u);
    answer = Send(0x131, Body().U8(setEncryptionEngines));
    ASSERT_EQ(answer.Error, 0u);
    EXPECT_NE(answer.Data.find("krsAesCcm256"), std::string::npos);
    EXPECT_EQ(Send(0x111).Error, 0u);
    EXPECT_EQ(Send(0x112).Error, 0u);
    EXPECT_EQ(Send(0x1F1).Error, 0u);
    // A failed session serves no more; a permanently failed one is gone.
    EXPECT_NE(Send(0x1F7).Error, 0u);
    // The first session has failed, so the permanent failure needs a fresh one, shown to work
    // before it is failed.
    const TkrSessionID other = Login(u"");
    ASSERT_EQ(Transport->Send(other, 0x1F7, {}).Error, 0u);
    EXPECT_EQ(Transport->Send(other, 0x1F2, {}).Error, 0u);
    EXPECT_EQ(Transport->Send(other, 0x1F7, {}).Error, DBIERR_INVALIDHNDL);
}

// A permanently failed session has had its cleanup: whatever it opened afterwards would stay registered
// past its removal, pointing at the freed session.
TEST_F(SessionMessages, APermanentlyFailedSessionOpensNothingThatOutlivesIt) {
    // One case for each message that creates an object. The reply of 0x122 begins with a Boolean,
    // so IdFirst is false for it.
    const struct Case {
        TkrMsgID Msg;
        std::string Body;
        bool IdFirst;  // the reply starts with the new object's id (4 bytes)
    } cases[] = {
        {0x151, Body().U32(3000), true},
        {0x121, Body().SStr("Path").SStr(Ansi(Dir.Path())).U8(omReadWrite).U8(smShared).U32(5000), true},
        {0x122, Open2(u"Path", test_local::Text(Dir.Path()), 0), false},
    };
    for (const Case& c : cases) {
        // Each case needs a session of its own, as it is failed and then removed.
        const TkrSessionID dead = Login(u"");
        ASSERT_EQ(Transport->Send(dead, 0x1F2, {}).Error, 0u);
        const Answer answer = Transport->Send(dead, c.Msg, c.Body);
        EXPECT_EQ(answer.Error, DBIERR_INVALIDHNDL) << std::hex << c.Msg;
        // A session that failed permanently can still be removed, with result 0.
        EXPECT_EQ(Handler->bchRemoveSession(Transport.get(), dead), 0u);
        // The counts are those of the whole engine. The fixture's own session has opened nothing
        // yet, so anything above 0 would come from the dead one.
        EXPECT_EQ(Engine->TransContextCount(), 0) << std::hex << c.Msg;
        EXPECT_EQ(Engine->DatabaseCount(), 0) << std::hex << c.Msg;
        // The id a reply may have carried names nothing any more.
        if (c.IdFirst && answer.Data.size() >= 4) {
            // A refused fixed request still carries four zero bytes, so the lookup takes place
            // even when no object was made.
            EXPECT_EQ(TkrObjectRegistry::Instance().Find(Le32(answer.Data)), nullptr) << std::hex << c.Msg;
        }
    }
    // The live session still opens both.
    EXPECT_EQ(Send(0x151, Body().U32(3000)).Error, 0u);
    EXPECT_EQ(Send(0x122, Open2(u"Path", test_local::Text(Dir.Path()), 0)).Error, 0u);
    // Two contexts, because the database opened without a named one brought its own beside the one
    // made by 0x151.
    EXPECT_EQ(Engine->TransContextCount(), 2);
    EXPECT_EQ(Engine->DatabaseCount(), 1);
}

TEST_F(SessionMessages, HostileBodiesAnswerInvalidParameterAndChangeNothing) {
    // This alias is the witness: the requests below try to rename it, and it must be the sole
    // entry at the end.
    ASSERT_EQ(Send(0x101, Body().SStr("Kept").SStr(Ansi(Dir.Path()))).Error, 0u);
    // Two strings without the Boolean that SessionAliasAdd3 reads after them.
    const std::string cut = Tagged([](TkrWriter& w) {
        w.WriteString(u"Alias");
        w.WriteString(u"/tmp");
    });
    // The fixed bodies fall short of their layout: 0x101 has 511 of 512 bytes, 0x102 has 255 of
    // 256, 0x103 has 513 of 768, 0x121 has 517 of 518, and 0x151 has 3 of 4. The tagged ones are
    // empty, broken off or of the wrong type.
    const struct Case {
        TkrMsgID Msg;
        std::string Body;
    } cases[] = {
        {0x101, Body().SStr("Evil").Raw(std::string(255, 'x'))},
        {0x102, Body().Raw(std::string(255, '\4'))},
        {0x103, Body().SStr("Kept").SStr("Gone").Raw("x")},
        {0x105, {}},
        {0x106, cut},
        {0x107, {}},
        {0x108, Tagged([](TkrWriter& w) {
             w.WriteString(u"Kept");
             // An integer stands where the new name, a string, is expected.
             w.WriteInteger(7);
         })},
        {0x109, std::string("\x0c\xff\xff\xff\x7f", 5)},
        {0x121, Body().SStr("Path").SStr(Ansi(Dir.Path())).U8(2).U8(1).Raw("\1\2\3")},
        {0x122, Open2(u"Path", test_local::Text(Dir.Path()), 0).substr(0, 12)},
        {0x131, {}},
        {0x141, std::string("\x06\x09pw", 4)},
        {0x151, "\1\2\3"},
        {0x1F0, "\1"},
        {0x1F4, Tagged([](TkrWriter& w) { w.WriteString(u"Name"); })},
        {0x1F5, std::string("\x02", 1)},
    };
    TkrAbstractSession* session = nullptr;
    ASSERT_EQ(TkrAbstractSession::LookupByID(Session, session), 0u);
    for (const Case& c : cases) {
        const Answer answer = Send(c.Msg, c.Body);
        EXPECT_EQ(answer.Error, DBIERR_INVALIDPARAM) << std::hex << c.Msg;
        // Exactly one reply: a body that cannot be read must neither leave the client waiting nor
        // be answered twice.
        EXPECT_EQ(answer.Replies, 1) << std::hex << c.Msg;
    }
    const Answer list = Send(0x104);
    ASSERT_EQ(list.Error, 0u);
    ReplyReader reader(list.Data);
    reader->ReadListBegin();
    EXPECT_EQ(reader->ReadString(), u"Kept");
    reader->ReadString();
    EXPECT_TRUE(reader->EndOfList()) << "no alias added, renamed or removed";
    // The cut open requests and the short 0x151 must have left no object in the session.
    EXPECT_EQ(session->DatabaseCount(), 0);
    EXPECT_EQ(session->TransContextCount(), 0);
}

TEST_F(SessionMessages, RemovingASessionClosesIt) {
    const TkrSessionID other = Login(u"");
    EXPECT_EQ(Handler->bchRemoveSession(Transport.get(), other), 0u);
    EXPECT_EQ(Transport->Send(other, 0x1F7, {}).Error, DBIERR_INVALIDHNDL);
    // Removing the same id a second time is an error, not a silent success.
    EXPECT_EQ(Handler->bchRemoveSession(Transport.get(), other), DBIERR_INVALIDHNDL);
    // Taking the engine away comes last, as no session can be added after it: the login now
    // answers DBIERR_NOSERVERSW.
    Handler->SetServerEngine(nullptr);
    TkrSessionID id = 0;
    int32_t version = 0;
    EXPECT_EQ(Handler->bchAddSession(Transport.get(), u"u", u"", u"", 1, 1, id, version), DBIERR_NOSERVERSW);
}

}  // namespace
}  // namespace kr::test_remoting
