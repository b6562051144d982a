/*
 * Runs a server transport over local socket pairs, with either hand-built frames or a real client
 * transport at the other end, and checks answers, error codes, counters and the session
 * notifications that reach the handler. The base fixture replaces the server's clock with a
 * counter, so a test moves time by adding to it and then runs the supervision step itself; a
 * second fixture adds a client transport. Frames are served on other threads, so the tests
 * synchronise by receiving an answer or by polling a counter for a bounded time. The tests of
 * threads and settings build their own components because they need other options before the
 * start.
 */
#include "engine/transport/pooled_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "engine/foundation/memory_stream.h"
#include "engine/foundation/settings.h"
#include "engine/foundation/typed_values.h"
#include "engine/transport/compressors.h"
#include "engine/transport/pooled_test_support.h"
#include "engine/transport/session_callbacks.h"

namespace kr {
namespace {

using namespace test_support;

class PooledServer : public ::testing::Test {
  protected:
    void SetUp() override {
        Handler->SetName(u"Handler");
        Server->SetName(u"Server");
        Server->SetCommandHandler(Handler.get());
        Server->SetWatchdogInterval(0);  // supervision is driven by the tests
        // Supervision reads this counter instead of real time, so a limit can be hit to the exact
        // millisecond however slow the machine is.
        Server->SetClock([this] { return Clock.load(); });
        Server->SetState(krsStarted);
        // A failed start leaves its reason in LastStartError. The UTF-16 text is narrowed unit by
        // unit for the message, which keeps ASCII text readable.
        ASSERT_EQ(Server->State(), krsStarted)
            << std::string(Server->LastStartError().begin(), Server->LastStartError().end());
    }
    // Stopping has to join the threads and free connections and client records before it returns:
    // the three counts are read at once, without polling. This ends each test of the fixture, so a
    // leaked record shows up even where the test itself does not look.
    void TearDown() override {
        Server->SetState(krsInactive);
        EXPECT_EQ(Server->ServerThreadCount(), 0u);
        EXPECT_EQ(Server->RemoteTransportCount(), 0u);
        EXPECT_EQ(Server->ServerConnectionCount(), 0u);
    }
    // A connected and logged-in client.
    std::unique_ptr<ScriptedClient> LoggedIn(uint32_t aHeartbeat = 10000) {
        // aHeartbeat is the interval in ms the client announces on connecting; the server later
        // allows twice that much silence. The checks here are EXPECT because ASSERT can be used
        // only in functions that return void.
        auto client = std::make_unique<ScriptedClient>(Server->Connect());
        EXPECT_NE(client->Connect(aHeartbeat), 0u);
        auto answer = client->Login(u"admin", u"pw");
        EXPECT_TRUE(answer && answer->Header.bhErrorCode == 0);
        return client;
    }

    // Atomic because one thread can read it while the test adds to it. It and Handler are declared
    // before Server, so Server is destroyed first and the clock function and handler pointer it
    // was given stay valid for its whole life.
    std::atomic<uint64_t> Clock{1000000};
    TkrComponentOwned<ScriptedHandler> Handler = krNewComponent<ScriptedHandler>();
    TkrComponentOwned<SocketPairServer> Server = krNewComponent<SocketPairServer>();
};

// Takes one session through its whole life on two connections. The steps build on each other: the
// transport id and marker come from the connect, the session from the login, and the last step
// closes that session.
TEST_F(PooledServer, ConnectAttachLoginRequestsAndClose) {
    ScriptedClient first(Server->Connect());
    const TkrTransportID id = first.Connect();
    ASSERT_NE(id, 0u);
    // 0 and 0xFFFFFFFF are reserved handles that lookups refuse, so neither may be given to a
    // client.
    EXPECT_NE(id, 0xFFFFFFFFu);
    EXPECT_NE(first.Marker, 0u);

    // A second connection attaches with the marker; a wrong marker is refused.
    ScriptedClient second(Server->Connect());
    uint8_t wrong[4];
    // Flipping the lowest bit gives a value that differs from the real marker whatever that marker
    // is.
    krPutLE32(wrong, first.Marker ^ 1);
    second.Send(krMsgAttach, id, 0, 0, wrong, 4);
    auto refused = second.Receive();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Header.bhMsgType, krMsgConnectAnswer);
    EXPECT_EQ(refused->Header.bhErrorCode, DBIERR_INVALIDHNDL);
    uint8_t marker[4];
    krPutLE32(marker, first.Marker);
    // The refusal left the connection open and unbound, so the same connection can try again with
    // the right marker.
    second.Send(krMsgAttach, id, 0, 0, marker, 4);
    auto attached = second.Receive();
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->Header.bhErrorCode, 0);
    EXPECT_EQ(attached->Header.bhTransportID, id);
    EXPECT_EQ(attached->Header.bhVersion, krClientHeaderVersion)
        << "the server answers in the client's version";

    // Login, then requests of each kind.
    auto login = first.Login(u"admin", u"pw");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->Header.bhMsgType, krMsgLoginAnswer);
    ASSERT_EQ(login->Header.bhErrorCode, 0);
    // The payload is two 4-byte fields. The second, at offset 4, is a version number in
    // little-endian order: 45015 here.
    ASSERT_EQ(login->Payload.size(), 8u);
    EXPECT_EQ(login->Header.bhSessionID, first.Session);
    EXPECT_EQ(krGetLE32(login->Payload.data() + 4), 45015u);
    EXPECT_EQ(Handler->Added.size(), 1u);

    auto echo = first.Request(kEcho, "ping");
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->Header.bhMsgType, krMsgReply);
    EXPECT_EQ(echo->Header.bhSessionID, first.Session);
    EXPECT_EQ(echo->Text(), "ping");

    // A request that gets no reply from the handler is still answered, with an error code, so the
    // client's wait ends.
    auto silent = first.Request(kSilent);
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->Header.bhErrorCode, DBIERR_KR_UNKNOWNMSG);

    auto raised = first.Request(kRaise);
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->Header.bhErrorCode, DBIERR_INVALIDPARAM);
    EXPECT_NE(raised->Header.bhFlags & mhfErrorMessage, 0) << "the error text travels with its code";

    auto twice = first.Request(kTwice);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->Text(), "one");
    // The first reply can reach the client before the handler has tried its second one on the
    // server thread, so the counter is polled for up to 100 * 5 = 500 ms.
    for (int i = 0; i < 100 && Handler->SecondReplyErrors.load() == 0; ++i) os::Sleep(5);
    EXPECT_EQ(Handler->SecondReplyErrors.load(), 1) << "a request is answered once";

    // The other connection serves the same session.
    second.Transport = id;
    second.Session = first.Session;
    auto across = second.Request(kEcho, "x");
    ASSERT_TRUE(across);
    EXPECT_EQ(across->Text(), "x");

    // A post to an unknown session is answered 9990, though posts are otherwise never answered.
    first.Send(krMsgPost, id, first.Session ^ 0x5A5A, kEcho, "p", 1);
    auto unknown = first.Receive();
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->Header.bhMsgType, krMsgReply);
    EXPECT_EQ(unknown->Header.bhErrorCode, DBIERR_INVALIDHNDL);

    // Header version 3 and an unknown type get error frames.
    first.Send(krMsgRequest, id, first.Session, kEcho, "v", 1, 3);
    auto version = first.Receive();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->Header.bhMsgType, krMsgError);
    EXPECT_EQ(version->Header.bhErrorCode, DBIERR_SERVERVERSION);
    // The bad version just before did not cost the connection: this frame goes out on the same one
    // and gets its own error.
    first.Send(77, id, first.Session, kEcho);
    auto type = first.Receive();
    ASSERT_TRUE(type);
    EXPECT_EQ(type->Header.bhMsgType, krMsgError);
    EXPECT_EQ(type->Header.bhErrorCode, DBIERR_NOTSUPPORTED);

    // Closing the session removes it; its handle is then unknown.
    first.Send(krMsgCloseSession, id, first.Session, 0);
    auto after = first.Request(kEcho, "late");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Header.bhErrorCode, DBIERR_INVALIDHNDL);
    // An orderly close tells the handler that the session was removed, but not that it failed.
    EXPECT_EQ(Handler->Removed, Handler->Added);
    EXPECT_TRUE(Handler->Failed.empty());
}

TEST_F(PooledServer, LoginRecordsAreChecked) {
    ScriptedClient client(Server->Connect());
    ASSERT_NE(client.Connect(), 0u);
    // A login made with a different key gets the same code as a wrong password and no payload, so
    // the answer does not tell the two cases apart.
    auto otherKey = client.Login(u"admin", u"pw", 45015, std::string(64, 'k'));
    ASSERT_TRUE(otherKey);
    EXPECT_EQ(otherKey->Header.bhErrorCode, DBIERR_INVALIDUSRPASS);
    EXPECT_TRUE(otherKey->Payload.empty());
    // One byte short of a full record. The length is judged before the credentials, hence
    // DBIERR_INVALIDPARAM and not DBIERR_INVALIDUSRPASS.
    uint8_t record[krLoginRecordSize - 1] = {};
    client.Send(krMsgLogin, client.Transport, 0, 1, record, sizeof record);
    auto shortRecord = client.Receive();
    ASSERT_TRUE(shortRecord);
    EXPECT_EQ(shortRecord->Header.bhErrorCode, DBIERR_INVALIDPARAM);
    auto ansi = client.Login(u"J\u00FCrgen", u"pw", 30899);
    ASSERT_TRUE(ansi);
    EXPECT_EQ(ansi->Header.bhErrorCode, 0);
    auto utf8 = client.Login(u"J\u00FCrgen", u"pw", 30900);
    ASSERT_TRUE(utf8);
    // The two refused logins left no entry, so index 0 belongs to the login at 30899 and index 1
    // to the one at 30900.
    ASSERT_EQ(Handler->UserNames.size(), 2u);
    EXPECT_NE(Handler->UserNames[0], u"J\u00FCrgen");
    EXPECT_EQ(Handler->UserNames[1], u"J\u00FCrgen");
}

TEST_F(PooledServer, FailedLoginsFromOneAddressWaitLongerEachTime) {
    ScriptedClient client(Server->Connect());
    ASSERT_NE(client.Connect(), 0u);
    // Clock stands still through the whole loop and the attempt after it, so the wait cannot run
    // out by itself on a slow machine.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(client.Login(u"admin", u"wrong")->Header.bhErrorCode, DBIERR_INVALIDUSRPASS);
    // The third failure imposes a wait: even the right password is refused until it has passed.
    EXPECT_EQ(client.Login(u"admin", u"pw")->Header.bhErrorCode, DBIERR_INVALIDUSRPASS);
    EXPECT_TRUE(Handler->Added.empty());
    // 500 ms on the server's clock are enough for the wait to pass, even though the refused fourth
    // attempt came in between.
    Clock += 500;
    EXPECT_EQ(client.Login(u"admin", u"pw")->Header.bhErrorCode, 0);
}

// Handles alone give no access. Each frame is checked against the binding of the connection it
// arrives on, and the three cases differ in what the sender gets back.
TEST_F(PooledServer, FramesMustNameTheTransportTheirConnectionIsBoundTo) {
    auto owner = LoggedIn();
    // An unbound connection that sends anything but connect or attach is dropped.
    ScriptedClient stranger(Server->Connect());
    // Both handles in this frame are valid, but the connection has no binding, so it is closed
    // without an answer and Receive comes back empty.
    stranger.Send(krMsgRequest, owner->Transport, owner->Session, kEcho, "x", 1);
    EXPECT_FALSE(stranger.Receive());
    // A connection bound to another client cannot use the owner's session.
    ScriptedClient other(Server->Connect());
    ASSERT_NE(other.Connect(), 0u);
    other.Send(krMsgRequest, owner->Transport, owner->Session, kEcho, "x", 1);
    // A bound connection gets an error and stays open, unlike the unbound one above: the next
    // connect frame is sent on it.
    auto refused = other.Receive();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Header.bhErrorCode, DBIERR_INVALIDHNDL);
    // A second connect on a bound connection names the existing binding.
    other.Send(krMsgConnect, 0, 0, 0);
    auto again = other.Receive();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Header.bhErrorCode, DBIERR_INVALIDHNDL);
    EXPECT_EQ(again->Header.bhTransportID, other.Transport);
    // None of the refused frames disturbed the real owner's session.
    EXPECT_EQ(owner->Request(kEcho, "still")->Text(), "still");
}

// Two limits are tested to the millisecond. A client without connections fails once more than
// 10000 ms have passed since the loss; a connected one fails after more than 2 * 10000 ms of
// silence. Both comparisons are strict, so the exact limit still passes.
TEST_F(PooledServer, SilentClientsFailAfterTwiceTheirHeartbeatAndLostOnesAfterTheTimeout) {
    auto silent = LoggedIn(10000);
    auto lost = LoggedIn(0);
    // Added is in login order, so index 0 is the silent client's session and index 1 the lost
    // one's.
    const TkrSessionID silentSession = Handler->Added[0];
    const TkrSessionID lostSession = Handler->Added[1];
    ::shutdown(lost->Fd(), SHUT_RDWR);
    // The loss is noticed on a server thread, so it has to be waited for. Clock does not move
    // meanwhile, which puts the loss at the same time as the logins; advancing it earlier would
    // shift the limit checked below.
    for (int i = 0; i < 200 && Server->ServerConnectionCount() > 1; ++i) os::Sleep(10);
    ASSERT_EQ(Server->ServerConnectionCount(), 1u);

    Clock += 10000;
    Server->btCheckHeartbeat();
    EXPECT_TRUE(Handler->Failed.empty()) << "lost for exactly LostConnectionTimeout";
    Clock += 1;
    Server->btCheckHeartbeat();
    EXPECT_EQ(Handler->Failed, std::vector<TkrSessionID>{lostSession});
    EXPECT_EQ(Handler->Removed, std::vector<TkrSessionID>{lostSession});

    // 10001 ms have passed so far. Adding 9999 makes exactly 20000 since the silent client's last
    // frame, which is not yet too long.
    Clock += 20000 - 10001;
    Server->btCheckHeartbeat();
    EXPECT_EQ(Handler->Failed.size(), 1u) << "silent for exactly 20000 ms";
    Clock += 1;
    Server->btCheckHeartbeat();
    // The second check finds nothing more to do: a failed client is reported once, not at each
    // tick.
    Server->btCheckHeartbeat();
    EXPECT_EQ(Handler->Failed, (std::vector<TkrSessionID>{lostSession, silentSession}));
    EXPECT_EQ(Handler->Removed, (std::vector<TkrSessionID>{lostSession, silentSession}));
    EXPECT_FALSE(silent->Receive()) << "the failed client's connections are closed";
    EXPECT_EQ(Server->RemoteTransportCount(), 0u);
}

// A server connection whose peer goes the moment the connection is watched as an idle callback
// connection (in service, the loss comes from another server thread at any moment).
class LostWhenWatched : public TkrStreamServerConnection {
  public:
    using TkrStreamServerConnection::TkrStreamServerConnection;
    // Makes a socket pair, gives one end to a new server connection and returns the other for the
    // test's client, or -1 if no pair could be made. The connection object is not kept here; the
    // test sees that it has gone through ServerConnectionCount.
    static int Accept(TkrBasePooledTransport* aTransport) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
        (new LostWhenWatched(aTransport, fds[0], u"10.0.0.9"))->Start();
        return fds[1];
    }
    // The base call comes first so that the connection is already being watched when the loss is
    // reported. Reporting it here, inside the call, makes a rare overlap between threads happen on
    // each run.
    void bscWatchIdle() override {
        TkrStreamServerConnection::bscWatchIdle();
        ConnectionLost();
    }
};

TEST_F(PooledServer, CallbackConnectionLostWhileItGoesBackLeavesItsClientRecordToTheLastHolder) {
    // The loss takes the client's last connection and so frees the record (the client has no
    // sessions); the connection still going back must not touch the record after that (ASan shows it).
    ScriptedClient client(LostWhenWatched::Accept(Server.get()));
    // This connection did not come through Server->Connect(), so the test asks for a server thread
    // itself.
    Server->AddServerThread();
    ASSERT_NE(client.Connect(10000), 0u);
    // The connection turns into a callback connection and goes idle after the answer, which is the
    // point where the overridden bscWatchIdle reports the loss. The answer therefore still
    // arrives, and the Receive after it finds the connection closed.
    client.Send(krMsgSetAsCallback, client.Transport, 0, 0);
    auto answer = client.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Header.bhMsgType, krMsgSetAsCallbackAnswer);
    EXPECT_EQ(answer->Header.bhErrorCode, 0);
    EXPECT_FALSE(client.Receive()) << "the lost connection is closed";
    // The client can see the close before the server has dropped its record and connection, so
    // both counts are polled, for up to 300 * 2 = 600 ms.
    for (int i = 0; i < 300 && (Server->RemoteTransportCount() > 0 || Server->ServerConnectionCount() > 0);
         ++i)
        os::Sleep(2);
    EXPECT_EQ(Server->RemoteTransportCount(), 0u);
    EXPECT_EQ(Server->ServerConnectionCount(), 0u);
}

TEST_F(PooledServer, HeartbeatsKeepAClientAlive) {
    auto client = LoggedIn(10000);
    for (int i = 0; i < 3; ++i) {
        // Each step stays below the limit of 20000 ms, but three of them make 45000. The client
        // survives only if each heartbeat starts the count afresh.
        Clock += 15000;
        client->Send(krMsgHeartbeat, client->Transport, 0, 0);
        // The heartbeat has no answer: an echo behind it shows it was taken.
        EXPECT_EQ(client->Request(kEcho, "x")->Text(), "x");
        Server->btCheckHeartbeat();
    }
    EXPECT_TRUE(Handler->Failed.empty());
}

TEST_F(PooledServer, AClientIsNotJudgedSilentWhileTheServerHasNotHeardWhatItSent) {
    // One server thread: a request of one client holds it while the others' heartbeats wait in the
    // queue. None of them is silent: the one is being served, the others' heartbeats arrived in time.
    Server->SetState(krsInactive);
    Server->SetMaxServerThreads(1);
    Server->SetState(krsStarted);
    auto busy = LoggedIn(10000);
    auto waiting = LoggedIn(10000);
    auto late = LoggedIn(10000);
    // The late client is heard at 15000 ms after the logins and the other two are not, which gives
    // the three clients different amounts of silence.
    Clock += 15000;
    late->Send(krMsgHeartbeat, late->Transport, 0, 0);
    EXPECT_EQ(late->Request(kEcho, "x")->Text(), "x");
    busy->Send(krMsgRequest, busy->Transport, busy->Session, kGated);
    // The only server thread must be inside the gated request before the next heartbeat is sent;
    // otherwise it would serve the heartbeat at once and nothing would be left in the queue.
    for (int i = 0; i < 500 && Handler->GatedStarted.load() == 0; ++i) os::Sleep(2);
    ASSERT_EQ(Handler->GatedStarted.load(), 1);
    waiting->Send(krMsgHeartbeat, waiting->Transport, 0, 0);
    // Waits until the heartbeat has really arrived in the queue. Moving the clock earlier would
    // test a heartbeat that came too late.
    for (int i = 0; i < 500 && Server->CompletionQueue().Pending() == 0; ++i) os::Sleep(2);
    ASSERT_EQ(Server->CompletionQueue().Pending(), 1u);
    Clock += 5001;  // 20001 ms after the logins, 5001 ms after the late client's heartbeat

    // The tick waits for the queued heartbeat; the time it waits is silence of none of them (the late
    // client's next heartbeat would have waited behind).
    std::thread tick([&] { Server->btWatchdogTick(); });
    // The tick runs on its own thread because it blocks until the queue is served, and this thread
    // has to open the gate. The pause lets it begin waiting, so that the jump of the clock below
    // falls within its wait.
    os::Sleep(50);
    // Counted as silence, this jump would give the late client 5001 + 20000 = 25001 ms and the
    // others 40001, and all three would fail.
    Clock += 20000;
    Handler->Gate.Set();
    tick.join();
    auto opened = busy->Receive();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->Text(), "open");
    EXPECT_TRUE(Handler->Failed.empty());

    // Silence counts again from the moment the server could hear them.
    late->Send(krMsgHeartbeat, late->Transport, 0, 0);
    EXPECT_EQ(busy->Request(kEcho, "x")->Text(), "x");
    // The echo's answer arrives before the thread is back in its wait. Once it is waiting again,
    // nothing of the two frames is left to handle when the clock jumps.
    for (int i = 0; i < 500 && Server->WaitingThreads() == 0; ++i) os::Sleep(2);  // done with it
    Clock += 20000;
    Server->btCheckHeartbeat();
    EXPECT_TRUE(Handler->Failed.empty());
    // The waiting client has sent nothing since the gate opened, yet it fails at the same
    // millisecond as the others: all three pass at exactly 20000 ms and fail at 20001.
    Clock += 1;
    Server->btCheckHeartbeat();
    EXPECT_EQ(Handler->Failed.size(), 3u);
}

TEST_F(PooledServer, StatisticsAndSettings) {
    auto client = LoggedIn();
    client->Request(kEcho, std::string(1000, 'a'));
    os::StringList captions;
    os::StringList values;
    Server->GetStatsCaptions(captions);
    Server->GetStatsValues(values);
    ASSERT_EQ(captions.Count(), values.Count());
    ASSERT_GE(captions.Count(), 12);
    // The lines checked are the last twelve, counted from the end, so lines that come ahead of
    // them do not shift the indexes.
    const int base = captions.Count() - 12;
    EXPECT_EQ(captions[base], u"Local Address");
    EXPECT_EQ(captions[base + 1], u"Total Connections");
    EXPECT_EQ(values[base + 2], u"1");
    EXPECT_EQ(values[base + 3], u"1");
    EXPECT_EQ(captions[base + 7], u"Ratio sent");
    // The ratio is formatted with two decimals. 1.00 means that compression saved nothing on the
    // bytes sent: the 1000-byte echo went back plain, like its request.
    EXPECT_EQ(values[base + 7], u"1.00");

    // The server is running here, so the port cannot be changed. The compress limit set next has
    // no such restriction.
    EXPECT_THROW(Server->SetPort(17000), EkrBaseException) << "only while Inactive";
    Server->SetCompressLimit(100);  // always allowed
    EXPECT_EQ(Server->CompressLimit(), 100u);
}

TEST(PooledTransportSettings, OlderStreamsLeaveTheRestAtItsDefaults) {
    struct Case {
        int32_t Version;
        bool Refused;
    };
    // Versions 1 and 2 load, while 0 and 4 lie just outside the range from 1 to 3 that the reader
    // accepts.
    for (const Case c : {Case{1, false}, Case{2, false}, Case{0, true}, Case{4, true}}) {
        SCOPED_TRACE(c.Version);
        auto source = krNewComponent<SocketPairServer>();
        source->SetName(u"T");
        TkrMemoryStream stream;
        {
            TkrWriter writer(stream);
            // The qualified call writes the base class's part alone. The rest is written by hand,
            // since the transport's own method would write the current layout.
            source->TkrBaseTransport::SaveSettingsToStream(writer);
            writer.WriteInteger(c.Version);
            writer.WriteInteger(int32_t{777});
            // Version 1 ends after the compress limit. Version 2 goes on with three more values,
            // the first being the port and the last the priority by name.
            if (c.Version >= 2) {
                writer.WriteInteger(int32_t{17002});
                writer.WriteInteger(int32_t{4});
                writer.WriteString(u"tpLower");
            }
            // The writer buffers its output, so the stream would be incomplete if it were read
            // before the flush.
            writer.FlushBuffer();
        }
        auto target = krNewComponent<SocketPairServer>();
        target->SetName(u"T");
        // Set before loading so that a value missing from the stream can be told from one that was
        // loaded: 1234 has to survive.
        target->SetWatchdogInterval(1234);
        stream.SetPosition(0);
        TkrReader reader(stream);
        if (c.Refused) {
            EXPECT_THROW(target->LoadSettingsFromStream(reader), EkrBaseException);
            continue;
        }
        target->LoadSettingsFromStream(reader);
        EXPECT_EQ(target->CompressLimit(), 777u);
        // With version 1 the port is not in the stream and stays at 16000, the value of a new
        // transport; with version 2 it becomes 17002.
        EXPECT_EQ(target->Port(), c.Version >= 2 ? 17002 : 16000);
        EXPECT_EQ(target->ServerThreadPriority(), c.Version >= 2 ? os::kThreadPriorityBelowNormal : 0);
        EXPECT_EQ(target->WatchdogInterval(), 1234u) << "kept: only version 3 carries it";
    }
}

TEST(PooledTransportSettings, StreamVersions) {
    auto source = krNewComponent<SocketPairServer>();
    source->SetName(u"T");
    // Each setting gets a value of its own, so that two fields swapped between saving and loading
    // would show up.
    source->SetPort(17001);
    source->SetCompressLimit(1024);
    source->SetConcurrentIOCPThreads(8);
    source->SetServerThreadPriority(os::kThreadPriorityHighest);
    source->SetWatchdogInterval(2500);
    TkrMemoryStream stream;
    {
        TkrWriter writer(stream);
        source->SaveSettingsToStream(writer);
        writer.FlushBuffer();
    }
    auto target = krNewComponent<SocketPairServer>();
    target->SetName(u"T");
    stream.SetPosition(0);
    {
        TkrReader reader(stream);
        target->LoadSettingsFromStream(reader);
    }
    EXPECT_EQ(target->Port(), 17001);
    EXPECT_EQ(target->CompressLimit(), 1024u);
    EXPECT_EQ(target->ConcurrentIOCPThreads(), 8);
    EXPECT_EQ(target->ServerThreadPriority(), os::kThreadPriorityHighest);
    EXPECT_EQ(target->WatchdogInterval(), 2500u);
    const std::u16string_view name = u"tpHighest";
    const auto* bytes = static_cast<const char*>(stream.Memory());
    // The name is pure ASCII, so copying it unit by unit gives the exact bytes to look for in the
    // stream.
    const std::string ascii(name.begin(), name.end());
    EXPECT_NE(std::string(bytes, static_cast<size_t>(stream.Size32())).find(ascii), std::string::npos)
        << "priorities travel by their enumeration names";
}

// A client transport against the server, both over socketpairs.
class PooledPair : public PooledServer {
  protected:
    // The client is set up but not started, because the tests still choose its compression,
    // handler or callback threads before they start it.
    void SetUp() override {
        PooledServer::SetUp();
        Client->SetName(u"Client");
        // The client reaches the server through this plain pointer. Setting it to null in a test
        // means that no further connection can be made.
        Client->Server = Server.get();
        Client->SetServerName(u"ScriptedServer");
        Client->SetHeartbeatInterval(0);
    }
    void TearDown() override {
        // The client goes first so that it closes its connections while the server still runs; the
        // base class then stops the server and checks that nothing is left.
        Client->SetState(krsInactive);
        PooledServer::TearDown();
    }
    // A member of the derived class is destroyed before those of the base, so the client goes
    // before the server it points to.
    TkrComponentOwned<SocketPairClient> Client = krNewComponent<SocketPairClient>();
};

TEST_F(PooledPair, ClientLogsInAndRequestsWithCompression) {
    std::atomic<uint64_t> ticks{0};
    // An operation timed by one reading before and one after it always lasts 1 ms. That makes the
    // times below exact: one compression and one expansion count 1 each.
    Client->SetClock([&] { return ticks.fetch_add(1); });  // every reading of the clock is a millisecond
    Client->SetCompressType(6);
    Client->SetState(krsStarted);
    ASSERT_EQ(Client->State(), krsStarted);
    int32_t serverVersion = 0;
    TkrSessionID session = 0;
    ASSERT_EQ(Client->EstablishConnection(0, u"admin", u"pw", 3000, 45015, serverVersion, session), 0u);
    EXPECT_NE(session, 0u);
    EXPECT_EQ(Client->EstablishConnection(0, u"admin", u"nope", 3000, 45015, serverVersion, session),
              DBIERR_INVALIDUSRPASS);
    // The refused login was given the same session variable, so a new login fills it again before
    // it is used.
    ASSERT_EQ(Client->EstablishConnection(0, u"admin", u"pw", 3000, 45015, serverVersion, session), 0u);
    const std::string big(5000, 'q');
    Reply reply;
    const int64_t sentBefore = Client->ActualBytesSent();
    Client->Request(0, session, 0, kEcho, 0, big.data(), static_cast<uint32_t>(big.size()), Collect, &reply);
    EXPECT_EQ(reply.Calls.load(), 1);
    EXPECT_EQ(reply.Error, 0u);
    EXPECT_EQ(reply.Data, big);
    // Taking the difference leaves out the bytes of the logins. 5000 equal characters shrink to a
    // few bytes, so request and header together stay below 100.
    EXPECT_LT(Client->ActualBytesSent() - sentBefore, 100) << "the request went compressed";
    // This is the server's total since its start, login answers included. A plain echo of 5000
    // bytes would already exceed 1000.
    EXPECT_LT(Server->ActualBytesSent(), 1000) << "the reply went compressed as the request asked";
    EXPECT_EQ(Client->CompressTime(), 1) << "one compression, timed";
    EXPECT_EQ(Client->UncompressTime(), 1) << "one expansion, timed";
    Client->ClearStats();
    EXPECT_EQ(Client->CompressTime(), 0);
    // Payloads up to CompressLimit (512) go plain, longer ones compressed.
    for (const auto& [size, compressed] : {std::pair{512, false}, std::pair{513, true}}) {
        const std::string data(static_cast<size_t>(size), 'q');
        const int64_t before = Client->ActualBytesSent();
        Reply echoed;
        Client->Request(0, session, 0, kEcho, 0, data.data(), static_cast<uint32_t>(size), Collect, &echoed);
        EXPECT_EQ(echoed.Data, data);
        // Below 100 bytes means compressed: 512 plain bytes cannot fit, while 513 equal ones
        // shrink far below that.
        EXPECT_EQ(Client->ActualBytesSent() - before < 100, compressed) << size << " bytes";
    }
    Reply raised;
    Client->Request(0, session, 0, kRaise, 0, nullptr, 0, Collect, &raised);
    EXPECT_EQ(raised.Error, DBIERR_INVALIDPARAM);
    uint32_t code = 0;
    std::u16string text;
    // The callback delivers just the error code. The text is fetched separately, right after the
    // request, before another converted error can take its place.
    EkrBaseException::GetLastConvertedException(code, text);
    EXPECT_EQ(code, DBIERR_INVALIDPARAM);
    EXPECT_NE(text.find(u"bad thing"), std::u16string::npos) << "the server's text arrives with its code";
}

// Callback connections let the server start an exchange itself. The test uses them for requests,
// posts and a login in the opposite direction, then takes the client away.
TEST_F(PooledPair, ServerPostsRequestsAndLogsInOverCallbackConnections) {
    Client->SetCallbackThreadCount(2);
    // The client needs a handler of its own to serve what the server sends. It is local to the
    // test, so the client is stopped further down, before the handler goes out of scope.
    auto clientHandler = krNewComponent<ScriptedHandler>();
    Client->SetCommandHandler(clientHandler.get());
    Client->SetState(krsStarted);
    ASSERT_EQ(Client->State(), krsStarted)
        << std::string(Client->LastStartError().begin(), Client->LastStartError().end());
    int32_t serverVersion = 0;
    TkrSessionID session = 0;
    ASSERT_EQ(Client->EstablishConnection(0, u"admin", u"pw", 3000, 45015, serverVersion, session), 0u);
    // The server addresses the session by the id its own handler was given, not by the value the
    // client received.
    const TkrSessionID engineSession = Handler->Added.back();

    // A request to the engine session reaches the client over a callback connection.
    Reply reply;
    Server->Request(0, engineSession, 0, kEcho, 1000, "back", 4, Collect, &reply);
    EXPECT_EQ(reply.Calls.load(), 1);
    EXPECT_EQ(reply.Error, 0u);
    EXPECT_EQ(reply.Data, "back");
    // A post arrives without an answer.
    const int before = clientHandler->Processed.load();
    Server->Post(0, engineSession, 0, kEcho, "p", 1, 1000);
    for (int i = 0; i < 200 && clientHandler->Processed.load() == before; ++i) os::Sleep(5);
    EXPECT_EQ(clientHandler->Processed.load(), before + 1);

    // Each end asks the other back through its session callback while it serves a request: a direct
    // request whose answer comes back as the reply, and a post.
    Reply askedBack;
    const int clientBefore = clientHandler->Processed.load();
    Client->Request(0, session, 0, kAskBack, 0, "round", 5, Collect, &askedBack);
    EXPECT_EQ(askedBack.Error, 0u);
    EXPECT_EQ(askedBack.Data, "round");
    // The reply can arrive before the post has been served, so the count is polled. It rises by 2
    // on the end that is asked back.
    for (int i = 0; i < 200 && clientHandler->Processed.load() < clientBefore + 2; ++i) os::Sleep(5);
    EXPECT_EQ(clientHandler->Processed.load(), clientBefore + 2) << "the direct request and the post";
    Reply fromServer;
    const int serverBefore = Handler->Processed.load();
    Server->Request(0, engineSession, 0, kAskBack, 1000, "trip", 4, Collect, &fromServer);
    EXPECT_EQ(fromServer.Error, 0u);
    EXPECT_EQ(fromServer.Data, "trip");
    for (int i = 0; i < 200 && Handler->Processed.load() < serverBefore + 2; ++i) os::Sleep(5);
    EXPECT_EQ(Handler->Processed.load(), serverBefore + 2);

    // The server opens a session of its own on the client, uses it and closes it.
    TkrBaseRemoteTransport* record = nullptr;
    ASSERT_EQ(TkrBaseRemoteTransport::LookupByID(Client->ClientTransportID(), record), 0u);
    // A successful lookup holds the record until it is unlocked. The test needed to know only that
    // it exists, and a hold left behind would keep it from being freed.
    record->Unlock();
    int32_t clientVersion = 0;
    TkrSessionID onClient = 0;
    ASSERT_EQ(Server->EstablishConnection(Client->ClientTransportID(), u"server", u"pw", 3000, 45015,
                                          clientVersion, onClient),
              0u);
    EXPECT_NE(onClient, 0u);
    // The roles are now reversed: the client's handler receives the login and counts the session.
    EXPECT_EQ(clientHandler->Added.size(), 1u);
    TkrSessionID refused = 0;
    EXPECT_EQ(Server->EstablishConnection(Client->ClientTransportID(), u"server", u"bad", 3000, 45015,
                                          clientVersion, refused),
              DBIERR_INVALIDUSRPASS);
    Server->TerminateConnection(Client->ClientTransportID(), onClient, 1000);
    for (int i = 0; i < 200 && clientHandler->Removed.empty(); ++i) os::Sleep(5);
    // Equal lists also show that the refused login left no session behind.
    EXPECT_EQ(clientHandler->Removed, clientHandler->Added);

    // Once the client has gone for longer than LostConnectionTimeout, its session fails.
    Client->SetState(krsInactive);
    for (int i = 0; i < 300 && Server->ServerConnectionCount() > 0; ++i) os::Sleep(10);
    // One more than the 10000 ms allowed without a connection. The clock moves only after the
    // server has noticed the loss, so the whole time counts.
    Clock += 10001;
    Server->btCheckHeartbeat();
    EXPECT_EQ(Handler->Failed, std::vector<TkrSessionID>{engineSession});
}

TEST_F(PooledPair, ClientWithoutServerFailsToStart) {
    Client->Server = nullptr;
    try {
        Client->SetState(krsStarted);
        FAIL();
    } catch (const EkrBaseException& e) {
        // The reason for the failure comes in two ways: as the code of the exception and as text
        // in LastStartError.
        EXPECT_EQ(e.GetErrorCode(), DBIERR_SERVERNOTFOUND);
    }
    EXPECT_NE(Client->State(), krsStarted);
    EXPECT_NE(Client->LastStartError().find(u"Cannot locate"), std::u16string::npos);
    // A failed start leaves no half-made connection behind.
    EXPECT_EQ(Client->ConnectionCount(), 0);
}

// Hears the notifications of the components it depends on.
class Listener : public TkrComponent {
    KR_OS_CLASS(Listener, TkrComponent)
  public:
    using TkrComponent::TkrComponent;
    std::vector<uintptr_t> Lost;
    // Passes the notification on to the base class, then keeps the parameter of each lost
    // connection as a number. The parameter carries a session id, with 0 standing for all
    // sessions.
    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override {
        TkrComponent::krcNotification(aSender, aOp, aParam);
        if (aOp == krn_ConnectionLost) Lost.push_back(reinterpret_cast<uintptr_t>(aParam));
    }
};

TEST_F(PooledPair, LosingTheServerIsReportedOnceToTheEventAndTheDependents) {
    std::vector<TkrSessionID> events;
    Client->SetOnConnectionLost([&](TkrBaseTransport& aSender, TkrSessionID aSession) {
        EXPECT_EQ(&aSender, Client.get());
        events.push_back(aSession);
    });
    auto listener = krNewComponent<Listener>();
    // Registers for the client's notifications. It is undone at the end of the test, while both
    // components still exist.
    listener->krcAddDependingOn(Client.get());
    Client->SetState(krsStarted);
    int32_t serverVersion = 0;
    TkrSessionID session = 0;
    ASSERT_EQ(Client->EstablishConnection(0, u"admin", u"pw", 3000, 45015, serverVersion, session), 0u);
    Reply fine;
    Client->Request(0, session, 0, kEcho, 0, "a", 1, Collect, &fine);
    EXPECT_EQ(fine.Error, 0u);
    // A request that works reports nothing, so whatever arrives later comes from the loss.
    EXPECT_TRUE(events.empty());

    Client->Server = nullptr;  // no new connection can be made
    Server->SetState(krsInactive);
    // Each of the four requests gets its own error, but the loss behind them is reported a single
    // time. One request would not show the difference.
    for (int i = 0; i < 4; ++i) {
        Reply lost;
        Client->Request(0, session, 0, kEcho, 0, "a", 1, Collect, &lost);
        EXPECT_EQ(lost.Error, DBIERR_SERVERCOMMLOST);
    }
    EXPECT_EQ(events, std::vector<TkrSessionID>{0}) << "every session, once";
    EXPECT_EQ(listener->Lost, std::vector<uintptr_t>{0});
    listener->krcRemoveDependingOn(Client.get());
}

TEST_F(PooledPair, StopWithRequestsInFlightAnswersEveryWaiter) {
    Client->SetState(krsStarted);
    int32_t serverVersion = 0;
    TkrSessionID session = 0;
    ASSERT_EQ(Client->EstablishConnection(0, u"admin", u"pw", 3000, 45015, serverVersion, session), 0u);
    constexpr int kWaiters = 4;
    Reply replies[kWaiters];
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back(
            [&, i] { Client->Request(0, session, 0, kSlow, 0, nullptr, 0, Collect, &replies[i]); });
    // Stopping earlier could catch requests that are still on their way. With all four inside the
    // handler, the stop meets four waiters that have no answer yet.
    for (int i = 0; i < 200 && Handler->SlowStarted.load() < kWaiters; ++i) os::Sleep(5);
    ASSERT_EQ(Handler->SlowStarted.load(), kWaiters);
    Server->SetState(krsStopped);
    for (auto& w : waiters) w.join();
    for (const Reply& r : replies) {
        // Exactly one call each: no waiter is left hanging, and a handler that finishes during the
        // stop does not cause a second answer.
        EXPECT_EQ(r.Calls.load(), 1);
        EXPECT_EQ(r.Error, DBIERR_SERVERCOMMLOST);
    }
    EXPECT_EQ(Server->ServerThreadCount(), 0u);
    // The four requests share one session, so its failure and its removal are each reported once.
    EXPECT_EQ(Handler->Failed.size(), 1u);
    EXPECT_EQ(Handler->Removed.size(), 1u);
    Reply after;
    Client->Request(0, session, 0, kEcho, 0, nullptr, 0, Collect, &after);
    EXPECT_EQ(after.Error, DBIERR_SERVERCOMMLOST);
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using namespace test_support;

TEST_F(PooledServer, HostileFramesGetAnErrorOrLoseTheirConnectionAndOthersAreStillServed) {
    // The replay gets a function that opens connections, not a single connection, because a bad
    // frame may cost the one it was sent on.
    ReplayHostileFrames([this] { return Server->Connect(); });
}

TEST(RemoteRecords, LookupsRefuseReservedAndUnknownHandles) {
    TkrBaseRemoteTransport* record = nullptr;
    // The first two values are reserved and the third was never given out; all three get the same
    // error code and no crash.
    for (TkrTransportID id : {0u, 0xFFFFFFFFu, 0x1234u})
        EXPECT_EQ(TkrBaseRemoteTransport::LookupByID(id, record), DBIERR_INVALIDHNDL);
    TkrBaseRemoteSession* session = nullptr;
    for (TkrSessionID id : {0u, 0xFFFFFFFFu, 0x1234u})
        EXPECT_EQ(TkrBaseRemoteSession::LookupByID(nullptr, id, session), DBIERR_INVALIDHNDL);
}

// Freeing a record and destroying it are separate steps: the first makes it impossible to find,
// the second waits until the last holder lets go.
TEST_F(PooledServer, RecordsAreFreedOnceAndHeldRecordsStayUntilUnlocked) {
    ScriptedClient client(Server->Connect());
    const TkrTransportID id = client.Connect(0);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(client.Login(u"admin", u"pw")->Header.bhErrorCode, 0);
    TkrBaseRemoteTransport* record = nullptr;
    ASSERT_EQ(TkrBaseRemoteTransport::LookupByID(id, record), 0u);
    TkrBaseRemoteSession* session = nullptr;
    // The session exists, but the lookup also compares the owner, and null is not the client it
    // belongs to.
    EXPECT_EQ(TkrBaseRemoteSession::LookupByID(nullptr, client.Session, session), DBIERR_INVALIDHNDL)
        << "a session of another client transport";
    ASSERT_EQ(TkrBaseRemoteSession::LookupByID(record, client.Session, session), 0u);
    // The second Free has no effect. The lookup above still holds the session, so the handler has
    // not been told of a removal yet.
    session->Free();
    session->Free();
    EXPECT_EQ(Handler->Removed.size(), 0u) << "held by the lookup";
    TkrBaseRemoteSession* again = nullptr;
    // The object is still in memory, but a freed session can no longer be looked up, so no new
    // holder can appear.
    EXPECT_EQ(TkrBaseRemoteSession::LookupByID(record, client.Session, again), DBIERR_INVALIDHNDL);
    // This was the last hold, so the session is destroyed inside the call and the pointer must not
    // be used afterwards.
    session->Unlock();
    EXPECT_EQ(Handler->Removed.size(), 1u) << "destroyed once, at the last unlock";
    record->Unlock();
}

TEST_F(PooledServer, SessionCallbacksKeepDataAndGoQuietWhenDisconnected) {
    auto client = LoggedIn();
    TkrBaseRemoteTransport* record = nullptr;
    ASSERT_EQ(TkrBaseRemoteTransport::LookupByID(client->Transport, record), 0u);
    TkrBaseRemoteSession* session = nullptr;
    ASSERT_EQ(TkrBaseRemoteSession::LookupByID(record, client->Session, session), 0u);
    // The reference keeps the callback alive on its own, so session and client record can be
    // unlocked at once, and the callback can still be called after the session has gone.
    Ref<IkrSessionCallback> callback = session->GetSessionCallback();
    session->Unlock();
    record->Unlock();
    ASSERT_TRUE(callback);
    Ref<IkrSessionDataStore> store = krQueryInterface<IkrSessionDataStore>(callback.get());
    Ref<IkrSessionInfo> info = krQueryInterface<IkrSessionInfo>(callback.get());
    ASSERT_TRUE(store && info);
    EXPECT_EQ(info->GetSessionID(), Handler->Added[0]);
    EXPECT_FALSE(store->GetData(u"a"));
    EXPECT_FALSE(store->RemoveData(u"a"));
    Ref<IInterface> first(info.get());
    Ref<IInterface> second(store.get());
    // AddData returns what was already stored under the name. Null means that the new object was
    // taken; otherwise the old one stays and is returned.
    EXPECT_FALSE(store->AddData(u"a", first));
    EXPECT_EQ(store->AddData(u"a", second).get(), first.get()) << "the stored one stays";
    EXPECT_EQ(store->GetData(u"a").get(), first.get());
    EXPECT_EQ(store->RemoveData(u"a").get(), first.get());
    EXPECT_FALSE(store->GetData(u"a"));
    first = nullptr;
    second = nullptr;
    // Without callback connections a request answers 11276 and a post sends nothing.
    Reply reply;
    // The client is connected but has offered no callback connection, so there is no way to reach
    // it. The error comes through the reply callback, as it would for a request that was sent.
    callback->Request(0, kEcho, 100, "x", 1, Collect, &reply);
    EXPECT_EQ(reply.Error, DBIERR_SERVERCOMMLOST);
    callback->Post(0, kEcho, "x", 1, 100);
    // Once the session goes, every send finds nothing.
    client->Send(krMsgCloseSession, client->Transport, client->Session, 0);
    // The close has no answer, so this request behind it shows that the session has gone before
    // the callback is tried again.
    EXPECT_EQ(client->Request(kEcho, "sync")->Header.bhErrorCode, DBIERR_INVALIDHNDL);
    Reply gone;
    callback->Request(0, kEcho, 100, "x", 1, Collect, &gone);
    EXPECT_EQ(gone.Error, DBIERR_SERVERCOMMLOST);
    Ref<IkrSessionRequests> requests = krQueryInterface<IkrSessionRequests>(callback.get());
    int32_t length = 0;
    void* data = nullptr;
    // These two forms return the error directly. The output pointer stays null, so the caller has
    // no buffer to release.
    EXPECT_EQ(requests->ProcessRequest(nullptr, 0, kEcho, 100, "x", 1, &data, &length, krrtBuffer),
              DBIERR_SERVERCOMMLOST);
    EXPECT_EQ(requests->ProcessRequestDirect(0, kEcho, 100, "x", 1, &data, &length, krrtBuffer),
              DBIERR_SERVERCOMMLOST);
    EXPECT_EQ(data, nullptr);
    // A post has no result to report. It simply has to return, although the session no longer
    // exists.
    requests->ProcessPost(nullptr, 0, kEcho, 100, "x", 1);
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using namespace test_support;

TEST(PooledThreads, ServerThreadsGrowUpToTheirCapAndAreAllJoined) {
    auto handler = krNewComponent<ScriptedHandler>();
    auto server = krNewComponent<SocketPairServer>();
    server->SetName(u"Server");
    server->SetCommandHandler(handler.get());
    // Set before the start, which is why the fixture with its running server is not used here.
    server->SetMaxServerThreads(2);
    server->SetState(krsStarted);
    std::vector<std::unique_ptr<ScriptedClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<ScriptedClient>(server->Connect()));
        ASSERT_NE(clients.back()->Connect(0), 0u);
        ASSERT_EQ(clients.back()->Login(u"admin", u"pw")->Header.bhErrorCode, 0);
    }
    // Four slow requests at once: two threads take them, the others wait their turn.
    for (auto& c : clients) c->Send(krMsgRequest, c->Transport, c->Session, kSlow);
    // Each client has its own socket, so a reply waits there until it is read, and the order in
    // which the threads serve the requests does not matter.
    for (auto& c : clients) {
        auto reply = c->Receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Text(), "late");
    }
    // Exactly 2: the load made the pool grow to its cap and no further. The threads stay after the
    // work is done and are joined by the stop below.
    EXPECT_EQ(server->ServerThreadCount(), 2u);
    server->SetState(krsInactive);
    EXPECT_EQ(server->ServerThreadCount(), 0u);
}

TEST(PooledThreads, HeartbeatAndWatchdogThreadsKeepTheirClientsApart) {
    auto handler = krNewComponent<ScriptedHandler>();
    auto server = krNewComponent<SocketPairServer>();
    server->SetName(u"Server");
    server->SetCommandHandler(handler.get());
    // Here supervision runs by itself every 20 ms on real time, unlike in the tests that move a
    // counter.
    server->SetWatchdogInterval(20);
    server->SetState(krsStarted);
    // A client whose transport sends heartbeats every 150 ms survives; a hand-made one that announced
    // 40 ms and stays silent is failed by the watchdog. (The client's 300 ms leave room for the
    // scheduling of its heartbeat thread on a loaded machine.)
    auto client = krNewComponent<SocketPairClient>();
    client->SetName(u"Client");
    client->Server = server.get();
    client->SetServerName(u"ScriptedServer");
    client->SetHeartbeatInterval(150);
    client->SetState(krsStarted);
    int32_t version = 0;
    TkrSessionID session = 0;
    ASSERT_EQ(client->EstablishConnection(0, u"admin", u"pw", 3000, 45015, version, session), 0u);
    ScriptedClient silent(server->Connect());
    // An announced 40 ms allows 80 ms of silence, which a client that sends nothing more soon
    // exceeds.
    ASSERT_NE(silent.Connect(40), 0u);
    ASSERT_EQ(silent.Login(u"admin", u"pw")->Header.bhErrorCode, 0);
    // Waits up to 3 s for the first failure. The pause after it gives a wrong second failure time
    // to appear.
    for (int i = 0; i < 300 && handler->Failed.empty(); ++i) os::Sleep(10);
    os::Sleep(600);  // two of the client's supervision windows
    {
        // The watchdog is still running and may add to these lists, so they are read under the
        // handler's lock.
        std::lock_guard guard(handler->Lock);
        ASSERT_EQ(handler->Failed.size(), 1u);
        // The client transport logged in first, so index 1 is the hand-made client.
        EXPECT_EQ(handler->Failed[0], handler->Added[1]) << "only the silent client";
    }
    EXPECT_FALSE(silent.Receive());
    client->SetState(krsInactive);
    server->SetState(krsInactive);
}

TEST(PooledTransportSettings, ConnectionKeyIsStoredSealedAndBothEndsMustShareIt) {
    const std::string key(64, '#');
    auto source = krNewComponent<SocketPairServer>();
    // A key of the wrong length is rejected at once, when it is set, and not at the first login.
    EXPECT_THROW(source->SetConnectionKey("short"), EkrBaseException);
    source->SetConnectionKey(key);
    MemoryConfiguration config;
    source->SaveConfig(config);
    const std::vector<uint8_t>& sealed = config.Streams[u"ConnectionKey"];
    ASSERT_FALSE(sealed.empty());
    // The key repeats one character, so its first 16 bytes match any run of 16 such characters in
    // the stored stream; none may be found.
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), key.begin(), key.begin() + 16), sealed.end())
        << "the key is not stored in the clear";

    auto handler = krNewComponent<ScriptedHandler>();
    auto server = krNewComponent<SocketPairServer>();
    server->SetName(u"Server");
    // The server gets its key only from the stored configuration. The login that succeeds below
    // therefore shows that the sealed form opens to the same 64 characters.
    server->LoadConfig(config);
    server->SetCommandHandler(handler.get());
    server->SetState(krsStarted);
    ScriptedClient defaultKey(server->Connect());
    // Connecting does not depend on the key; the mismatch shows at the login, with the code for a
    // wrong password.
    ASSERT_NE(defaultKey.Connect(), 0u);
    EXPECT_EQ(defaultKey.Login(u"admin", u"pw")->Header.bhErrorCode, DBIERR_INVALIDUSRPASS);
    ScriptedClient sameKey(server->Connect());
    ASSERT_NE(sameKey.Connect(), 0u);
    EXPECT_EQ(sameKey.Login(u"admin", u"pw", 45015, key)->Header.bhErrorCode, 0);
    server->SetState(krsInactive);
}

}  // namespace
}  // namespace kr
