/*
 * Runs a transport without a network: a subclass records the replies that would go out, so tests
 * can check dispatch, sessions, server names and settings streams. A message enters through
 * btProcess, passes through the command handler to its plug-ins, and an answering plug-in's Reply
 * ends in the transport's btInternalReply. The fixture holds one handler and one transport but
 * leaves them apart; a test that needs dispatch must first call SetCommandHandler. The free
 * functions for direct callbacks and throttling are tested without the fixture.
 */
#include "engine/transport/transport_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/foundation/heap.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/settings.h"
#include "engine/transport/message_frame.h"
#include "engine/transport/null_transport_test_support.h"

namespace kr {
namespace {

// A transport that records what it would answer.
class RecordingTransport : public test_support::NullTransport {
    KR_OS_CLASS(RecordingTransport, test_support::NullTransport)
  public:
    explicit RecordingTransport(os::Component* aOwner) : NullTransport(aOwner) { DisplayName = u"Recording"; }
    struct Answer {
        TkrMsgID Msg;
        uint32_t Error;
        std::string Data;
    };
    std::vector<Answer> Answers;

    using TkrBaseTransport::btAddSession;
    using TkrBaseTransport::btChooseServer;

    // Servers that answer every broadcast at once.
    std::vector<std::u16string> Answering;
    // Hands over the replies before the base class begins its own broadcast, so a caller with a
    // short timeout still gets them. Repeated names are passed on as they stand; dropping them is
    // left to the caller.
    Ref<IkrActiveBroadcast> BeginBroadcast(const Ref<IkrBroadcastReplyHandler>& aHandler,
                                           uint32_t aInterval) override {
        for (const std::u16string& name : Answering) {
            // The empty ID text reads as a zero Guid.
            Ref<TkrBroadcastReply> reply = krMakeRef<TkrBroadcastReply>(name, u"", u"45015");
            aHandler->ReplyReceived(Ref<IkrBroadcastReply>(reply.get()));
        }
        return TkrBaseTransport::BeginBroadcast(aHandler, aInterval);
    }

  protected:
    // Copies the bytes, because the data belongs to whoever replies and may be gone when the test
    // looks at Answers.
    void btInternalReply(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aData, uint32_t aLen) override {
        Answers.push_back({aMsgID, aErrorCode, std::string(static_cast<const char*>(aData), aLen)});
    }
};

// Answers a single message ID with its Tag, so the recorded Data tells which plug-in replied.
class AnsweringPlugin : public TkrBasePluginCommandHandler {
    KR_OS_CLASS(AnsweringPlugin, TkrBasePluginCommandHandler)
  public:
    explicit AnsweringPlugin(os::Component* aOwner) : TkrBasePluginCommandHandler(aOwner) {}
    std::string Tag;
    TkrMsgID Handles = 0;
    std::vector<TkrSessionID> Failed;
    void bpchProcess(const TkrDataMessage& aMessage, bool& aHandled) override {
        // aHandled stays untouched here, which lets the message go on: 0x5001 passes "second" and
        // "third" this way before "other" takes it.
        if (aMessage.dmMsg != Handles) return;
        // The call names no transport; it is made while btProcess is still running, and the answer
        // arrives at the transport that is processing.
        TkrBaseTransport::Reply(aMessage.dmMsg, 0, Tag.data(), static_cast<uint32_t>(Tag.size()));
        aHandled = true;
    }
    void bpchSessionFailed(TkrBaseTransport*, TkrSessionID aSessionID) override {
        if (Tag == "throws") throw EkrBaseException(DBIERR_INVALIDHNDL);
        Failed.push_back(aSessionID);
    }
};

// Members are destroyed in reverse order, so the transport goes before the handler it points to;
// plug-ins are locals of a test and go before both.
class TransportBase : public ::testing::Test {
  protected:
    TkrComponentOwned<TkrBaseCommandHandler> Handler = krNewComponent<TkrBaseCommandHandler>();
    TkrComponentOwned<RecordingTransport> Transport = krNewComponent<RecordingTransport>();

    // Joins a plug-in to Handler; the order of these calls is the order in which plug-ins are
    // asked. The caller must keep the returned owner, since freeing it takes the plug-in off the
    // list.
    TkrComponentOwned<AnsweringPlugin> Plugin(std::string aTag, TkrMsgID aHandles, bool aStart = true) {
        auto plugin = krNewComponent<AnsweringPlugin>();
        plugin->Tag = std::move(aTag);
        plugin->Handles = aHandles;
        plugin->SetCommandHandler(Handler.get());
        if (aStart) plugin->SetState(krsStarted);
        return plugin;
    }
    // Sends a bare message: apart from the ID, the defaults stand, so there is no payload and the
    // session is 0.
    void Process(TkrMsgID aMsg) {
        TkrDataMessage message;
        message.dmMsg = aMsg;
        Transport->btProcess(message);
    }
};

TEST_F(TransportBase, PluginsAnswerInTheOrderTheyJoinedAndStoppedOnesAreSkipped) {
    Transport->SetCommandHandler(Handler.get());
    // Joins first and handles the same ID as the next two, so it would be the one to answer if its
    // state were ignored.
    auto stopped = Plugin("stopped", 0x5000, false);
    auto second = Plugin("second", 0x5000);
    auto third = Plugin("third", 0x5000);
    auto other = Plugin("other", 0x5001);
    Process(0x5000);
    Process(0x5001);
    // Nobody handles this ID. It is still counted, hence three messages but two answers.
    Process(0x5002);
    ASSERT_EQ(Transport->Answers.size(), 2u);
    EXPECT_EQ(Transport->Answers[0].Data, "second");
    EXPECT_EQ(Transport->Answers[1].Data, "other");
    EXPECT_EQ(Transport->MsgCount(), 3);
    // The stopped plug-in is included: joining puts it on the list, not starting.
    EXPECT_EQ(Handler->Plugins().size(), 4u);
    other.reset();
    EXPECT_EQ(Handler->Plugins().size(), 3u) << "a freed plug-in leaves the list";
}

TEST_F(TransportBase, ChannelMessagesGoToTheHookWhenOneIsSet) {
    Transport->SetCommandHandler(Handler.get());
    auto plugin = Plugin("handler", krChannelMessageID);
    // Static, so that the lambda below can count without a capture; reset separately because it
    // keeps its value if the test runs again in the same process.
    static int hooked;
    hooked = 0;
    krChannelMessageHook = [](const TkrDataMessage&) { ++hooked; };
    Process(krChannelMessageID);
    // The hook is global: left set, it would also take the channel messages of later tests.
    krChannelMessageHook = nullptr;
    Process(krChannelMessageID);
    EXPECT_EQ(hooked, 1);
    ASSERT_EQ(Transport->Answers.size(), 1u);
    EXPECT_EQ(Transport->Answers[0].Data, "handler");
}

TEST_F(TransportBase, SessionFailureReachesEveryStartedPluginEvenWhenOneThrows) {
    Transport->SetCommandHandler(Handler.get());
    // Joins before the listener, so the listener hears of the failure only if this plug-in's
    // exception does not end the round.
    auto thrower = Plugin("throws", 0);
    auto listener = Plugin("listens", 0);
    Transport->btSessionFailed(77);
    EXPECT_EQ(listener->Failed, std::vector<TkrSessionID>{77});
}

TEST_F(TransportBase, AddingSessionsNeedsAnEventOrAHandler) {
    TkrSessionID id = 0;
    int32_t version = 0;
    try {
        Transport->btAddSession(u"u", u"p", u"addr", 0, 45015, id, version);
        FAIL();
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_NOTSUPPORTED);
    }
    Transport->SetCommandHandler(Handler.get());
    // A plain TkrBaseCommandHandler is not enough; the call still throws.
    EXPECT_THROW(Transport->btAddSession(u"u", u"p", u"addr", 0, 45015, id, version), EkrBaseException);
    // The event now decides, although a handler is joined: its return value becomes the result of
    // btAddSession, and the ID it sets reaches the caller.
    Transport->SetOnAddSession([](TkrBaseTransport&, const std::u16string& aUser, const std::u16string&,
                                  int32_t, int32_t, TkrSessionID& aID, int32_t& aVersion) {
        aID = aUser == u"u" ? 9 : 0;
        aVersion = 45015;
        return 0u;
    });
    EXPECT_EQ(Transport->btAddSession(u"u", u"p", u"addr", 0, 45015, id, version), 0u);
    EXPECT_EQ(id, 9u);
}

TEST(DirectCallback, DeliversIntoTheCallersVariables) {
    TkrDirectCallbackInfo info;
    void* block = nullptr;
    uint32_t length = 99;
    info.dciMsgID = 0x301;
    info.dciReply = &block;
    info.dciReplyLen = &length;
    // The ID differs from the awaited 0x301, so an error is stored and the length keeps its 99.
    TransportRequestDirectCallback(0x302, 0, "x", 1, &info);
    EXPECT_EQ(info.dciError, DBIERR_KR_UNKNOWNMSG);
    EXPECT_EQ(length, 99u);
    // An empty reply still writes the length, 0, but allocates no block.
    TransportRequestDirectCallback(0x301, 0, nullptr, 0, &info);
    EXPECT_EQ(info.dciError, 0u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(block, nullptr);
    // An error code does not hold back the data. The block is allocated for the caller, who must
    // release it with krFreeMem.
    TransportRequestDirectCallback(0x301, 5, "abc", 3, &info);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(block), 3), "abc");
    krFreeMem(block);
    TkrMemoryStream stream;
    // With nmdStream, dciReply is the stream itself instead of the address of a pointer. The
    // stream comes back at position 0, ready to be read.
    info.dciReply = &stream;
    info.dciReplyType = nmdStream;
    TransportRequestDirectCallback(0x301, 0, "abcd", 4, &info);
    EXPECT_EQ(stream.Size32(), 4);
    EXPECT_EQ(stream.Position(), 0);
}

TEST(Throttle, DelaysByTheDocumentedRule) {
    struct Case {
        // Last and Now are in milliseconds and share a second when their thousands agree. 5100 and
        // 5400 do, so 2500 + 1000 bytes count together; 4900 and 5400 do not, so the earlier 5000
        // are dropped although only 500 ms have passed.
        uint32_t Counter, Last, Bytes, Now, Max, Ping, Delay;
    };
    const Case cases[] = {
        {2500, 5100, 1000, 5400, 1000, 0, 2400},  // 3500 bytes in one second at 400 ms
        {0, 5100, 500, 5400, 1000, 0, 0},         // under the limit
        {5000, 4900, 5000, 5400, 1000, 0, 0},     // a new second starts from 0
        {0, 5100, 10, 5400, 1000, 300, 150},      // half the ping time at least
        {0, 5100, 10, 5400, 0, 300, 0},           // no limit: the ping time does nothing
    };
    for (const Case& c : cases) {
        uint32_t counter = c.Counter;
        uint32_t last = c.Last;
        EXPECT_EQ(krThrottleDelay(counter, last, c.Bytes, c.Now, c.Max, c.Ping), c.Delay)
            << c.Counter << " " << c.Now;
    }
}

TEST_F(TransportBase, SettingsStreamOfAnotherVersionIsRefused) {
    Transport->SetName(u"Transport1");
    Transport->SetRespondToBroadcasts(true);
    TkrMemoryStream stream;
    {
        TkrWriter writer(stream);
        Transport->SaveSettingsToStream(writer);
        // Buffered bytes must be in the stream before a reader starts on it.
        writer.FlushBuffer();
    }
    auto copy = krNewComponent<RecordingTransport>();
    copy->SetName(u"Transport1");
    stream.SetPosition(0);
    {
        TkrReader reader(stream);
        copy->LoadSettingsFromStream(reader);
    }
    EXPECT_TRUE(copy->RespondToBroadcasts());
    // The transport's version is the last integer before the Boolean: make it 2.
    auto* bytes = static_cast<uint8_t*>(stream.Memory());
    const int32_t size = stream.Size32();
    // The two checks pin the layout, so that the patch below changes the version and not some
    // other byte if the format ever grows.
    ASSERT_EQ(bytes[size - 1], 0x09) << "true";
    ASSERT_EQ(bytes[size - 2], 1);
    bytes[size - 2] = 2;
    stream.SetPosition(0);
    TkrReader reader(stream);
    try {
        copy->LoadSettingsFromStream(reader);
        FAIL();
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_KR_INCOMPATSTREAM);
    }
}

TEST_F(TransportBase, ServersAreFoundAndChosen) {
    Transport->SetTimeout(20);
    Transport->Answering = {u"B@10.0.0.2", u"A@10.0.0.1", u"B@10.0.0.2"};
    os::StringList names(true);
    // B answers first and twice, yet the list has two entries with A in front: names come out
    // sorted and without repeats.
    Transport->GetServerNames(names, 20);
    ASSERT_EQ(names.Count(), 2) << "each server once";
    EXPECT_EQ(names[0], u"A@10.0.0.1");
    std::u16string chosen;
    Transport->btChooseServer(chosen);
    EXPECT_EQ(chosen, u"A@10.0.0.1") << "the first without a chooser";
    Transport->SetOnChooseServer(
        [](TkrBaseTransport&, const os::StringList& aNames, std::u16string& aName, bool& aResult) {
            aName = aNames[1];
            aResult = true;
        });
    Transport->btChooseServer(chosen);
    EXPECT_EQ(chosen, u"B@10.0.0.2");
    // A sending transport without a name takes the one it finds when it starts.
    Transport->SetState(krsStopped);
    // The chooser set above is still in place, which is why this is B and not A.
    EXPECT_EQ(Transport->ServerName(), u"B@10.0.0.2");
    Transport->SetState(krsInactive);
    Transport->Answering.clear();
    // The name found by the last start was kept, so it has to be cleared along with the answers to
    // force a new search that finds nothing.
    Transport->SetServerName(u"");
    try {
        Transport->SetState(krsStopped);
        FAIL();
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_SERVERNOTFOUND);
    }
}

// Stands for the server engine: a component of that class name that saves its "ServerName" setting.
class TkrServerEngine : public TkrComponent {
    KR_OS_CLASS(TkrServerEngine, TkrComponent)
  public:
    using TkrComponent::TkrComponent;
    std::u16string Name = u"Detected";
    // The transport learns the engine's name from these saved settings. MaxRAM comes first, so the
    // name has to be found by its key, not by its position.
    void SaveConfig(TkrBaseComponentConfiguration& aConfig) override {
        aConfig.SetValue(u"MaxRAM", os::Variant(int32_t{7}));
        aConfig.SetValue(u"ServerName", os::Variant(Name));
    }
};

TEST_F(TransportBase, ListeningTransportTakesTheNameOfTheServerEngineAmongItsDependents) {
    // A listening transport does not search by broadcast; without a name it needs an engine that
    // depends on it.
    Transport->SetMode(krtmListen);
    try {
        Transport->SetState(krsStopped);
        FAIL() << "no name and no engine";
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_KR_SERVERNAMENOTSET);
    }
    Transport->SetState(krsInactive);
    // A dependent of another class joins first, so the search has to pass over it to reach the
    // engine.
    auto other = krNewComponent<RecordingTransport>();
    other->krcAddDependingOn(Transport.get());
    auto engine = krNewComponent<TkrServerEngine>();
    engine->krcAddDependingOn(Transport.get());
    Transport->SetState(krsStopped);
    EXPECT_EQ(Transport->State(), krsStopped);
    EXPECT_EQ(Transport->ServerName(), u"Detected");
    Transport->SetState(krsInactive);
    // A name given is kept.
    Transport->SetServerName(u"Given");
    // A fresh lookup would now give "Other", so "Given" below shows that none replaced the name.
    engine->Name = u"Other";
    Transport->SetState(krsStopped);
    EXPECT_EQ(Transport->ServerName(), u"Given");
    Transport->SetState(krsInactive);
}

TEST(BroadcastReply, TextsAreReadLeniently) {
    // Text that is no number gives version 0 instead of an exception.
    Ref<TkrBroadcastReply> reply = krMakeRef<TkrBroadcastReply>(u"S", u"", u"abc");
    EXPECT_EQ(reply->GetServerVersion(), 0);
    EXPECT_EQ(reply->GetServerID(), os::Guid{});
    reply = krMakeRef<TkrBroadcastReply>(u"S", u"{A62E7C83-AD20-4BF1-BB24-0E4B9ABF4105}", u"45015");
    EXPECT_EQ(reply->GetServerVersion(), 45015);
    EXPECT_EQ(reply->GetServerID(), os::GuidLiteral("{A62E7C83-AD20-4BF1-BB24-0E4B9ABF4105}"));
}

TEST_F(TransportBase, ThreadPriorityIsLimited) {
    // With no maximum set, values are cut to the range -15 to 15.
    EXPECT_EQ(Transport->btLimitThreadPriority(20), 15);
    EXPECT_EQ(Transport->btLimitThreadPriority(-20), -15);
    // A lower maximum cuts 5 to 2, while 1 is already below it and passes unchanged.
    Transport->SetThreadPriorityMax(2);
    EXPECT_EQ(Transport->btLimitThreadPriority(5), 2);
    EXPECT_EQ(Transport->btLimitThreadPriority(1), 1);
}

}  // namespace
}  // namespace kr
