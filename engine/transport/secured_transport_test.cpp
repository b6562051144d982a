/*
 * Runs one secured transport against another over a plain client and server, and tests a single
 * transport's secrets and envelopes on their own. In the paired tests a request passes from
 * ClientSecured through Client, Server and SecuredHandler to ServerSecured and ends in Handler,
 * and its reply returns along the same chain. Handler records the sessions it added and removed,
 * and the tests compare those records with the connection counts at both ends. Secrets are set
 * while a transport is inactive, and a carrier is started before the client side that uses it.
 * Where an effect reaches the other end without a reply, the test polls for up to a second.
 */
#include "engine/transport/secured_transport.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/foundation/engine_version.h"
#include "engine/foundation/errors.h"
#include "engine/transport/blowfish_secured_transport.h"
#include "engine/transport/pooled_test_support.h"

namespace kr {
namespace {

using namespace test_support;

// SecuredHandler expects this user and ClientSecured sends it, so both must be set from the same
// constants for a tunnel to open.
constexpr char16_t kTunnelUser[] = u"tunnel-user";
constexpr char16_t kTunnelPassword[] = u"tunnel-password";
// Separate from the tunnel login: with matching credentials but different keys, the login inside
// the envelope still fails.
constexpr char kKey[] = "a key both ends share";

// Sets all three secrets a secured transport needs to start. Call it only on an inactive
// transport, because SetKey raises on an active one.
void Configure(TkrBlowfishRC4SecuredTransport& aTransport, std::string_view aKey = kKey) {
    aTransport.SetTunnelUserName(kTunnelUser);
    aTransport.SetTunnelPassword(kTunnelPassword);
    aTransport.SetKey(aKey);
}

// Server: a plain pooled transport whose command handler is the secured handler; its secured transport
// (listen) serves the scripted handler. Client: a secured transport in send mode over a pooled client.
class SecuredPair : public ::testing::Test {
  protected:
    // Starts the server chain but only wires the client chain, so a test can still install
    // client-side handlers or change secrets before it calls StartClient. A failed ASSERT here
    // skips the test body, while TearDown still runs.
    void SetUp() override {
        Configure(*ServerSecured);
        ServerSecured->SetName(u"ServerSecured");
        ServerSecured->SetMode(krtmListen);
        ServerSecured->SetCommandHandler(Handler.get());
        SecuredHandler->SetTunnelUserName(kTunnelUser);
        SecuredHandler->SetTunnelPassword(kTunnelPassword);
        SecuredHandler->SetSecuredTransport(ServerSecured.get());
        Server->SetCommandHandler(SecuredHandler.get());
        Server->SetWatchdogInterval(0);
        Server->SetServerName(u"ScriptedServer");
        // Started ahead of Server: while this transport is inactive, SecuredHandler answers tunnel
        // logins with DBIERR_NOSERVERSW.
        ServerSecured->SetState(krsStarted);
        ASSERT_EQ(ServerSecured->State(), krsStarted);
        Server->SetState(krsStarted);
        ASSERT_EQ(Server->State(), krsStarted);

        Client->Server = Server.get();
        Client->SetServerName(u"ScriptedServer");
        Client->SetHeartbeatInterval(0);
        Configure(*ClientSecured);
        ClientSecured->SetTransport(Client.get());
        // The value is arbitrary, since a secured transport turns any server name into "Tunnel";
        // the first test checks that.
        ClientSecured->SetServerName(u"anything");
    }
    // The wrapped transport starts first because the tunnel session is opened on it. A failed
    // ASSERT leaves only this helper, not the calling test.
    void StartClient() {
        Client->SetState(krsStarted);
        ASSERT_EQ(Client->State(), krsStarted);
        ClientSecured->SetState(krsStarted);
        ASSERT_EQ(ClientSecured->State(), krsStarted);
    }
    // Stops the client end before the server end, and the tunnel before its carrier on the client.
    // Some tests have already stopped a few of these, so setting krsInactive a second time has to
    // be harmless.
    void TearDown() override {
        ClientSecured->SetState(krsInactive);
        Client->SetState(krsInactive);
        Server->SetState(krsInactive);
        ServerSecured->SetState(krsInactive);
    }
    // Logs in the real user with transport id 0, the id that later requests on the session must
    // also use. Failure comes back as an error code, and aSession means something only when the
    // result is 0.
    uint32_t Login(const std::u16string& aPassword, TkrSessionID& aSession) {
        int32_t version = 0;
        return ClientSecured->EstablishConnection(0, u"admin", aPassword, 3000, krVersionNumber, version,
                                                  aSession);
    }

    // Keep this declaration order. Each component is pointed to by one declared later
    // (ServerSecured uses Handler, SecuredHandler uses ServerSecured, and so on), and members are
    // destroyed in reverse, so the user goes before what it uses.
    TkrComponentOwned<ScriptedHandler> Handler = krNewComponent<ScriptedHandler>();
    TkrComponentOwned<TkrBlowfishRC4SecuredTransport> ServerSecured =
        krNewComponent<TkrBlowfishRC4SecuredTransport>();
    TkrComponentOwned<TkrSecuredCommandHandler> SecuredHandler = krNewComponent<TkrSecuredCommandHandler>();
    TkrComponentOwned<SocketPairServer> Server = krNewComponent<SocketPairServer>();
    TkrComponentOwned<SocketPairClient> Client = krNewComponent<SocketPairClient>();
    TkrComponentOwned<TkrBlowfishRC4SecuredTransport> ClientSecured =
        krNewComponent<TkrBlowfishRC4SecuredTransport>();
};

TEST_F(SecuredPair, SessionsTravelThroughTheTunnelAndEndWithIt) {
    StartClient();
    EXPECT_EQ(ClientSecured->ServerName(), u"Tunnel") << "every server name of a tunnel is Tunnel";
    TkrSessionID session = 0;
    ASSERT_EQ(Login(u"pw", session), 0u);
    EXPECT_NE(session, 0u);
    EXPECT_EQ(ClientSecured->ConnectionCount(), 1);
    EXPECT_EQ(ServerSecured->ConnectionCount(), 1);
    // ConnectionCount covers every linked proxy, IncomingCount just those whose real login
    // succeeded; after a good login the two agree.
    EXPECT_EQ(ServerSecured->IncomingCount(), 1);
    ASSERT_EQ(Handler->Added.size(), 1u) << "one real session, logged in inside the envelope";
    EXPECT_EQ(Handler->UserNames.at(0), u"admin");

    // 70000 bytes is more than a 16-bit length can express (65535), so a length cut short anywhere
    // on the way would spoil the echo.
    const std::string big(70000, 'q');
    Reply echo;
    ClientSecured->Request(0, session, 0, kEcho, 3000, big.data(), static_cast<uint32_t>(big.size()), Collect,
                           &echo);
    // Checked without waiting: Request returns only after the reply callback has run.
    EXPECT_EQ(echo.Calls.load(), 1);
    EXPECT_EQ(echo.Error, 0u);
    EXPECT_EQ(echo.Data, big);

    Reply raised;
    ClientSecured->Request(0, session, 0, kRaise, 3000, nullptr, 0, Collect, &raised);
    EXPECT_EQ(raised.Error, DBIERR_INVALIDPARAM);
    uint32_t code = 0;
    std::u16string text;
    // The callback receives just the error code; the text is fetched separately, before another
    // request can replace it.
    EkrBaseException::GetLastConvertedException(code, text);
    EXPECT_EQ(code, DBIERR_INVALIDPARAM);
    EXPECT_NE(text.find(u"bad thing"), std::u16string::npos) << "the error text travels inside the envelope";

    Reply again;
    // Message 0 is the login step only while the tunnel has no real session. Now that one exists,
    // it travels on like any other message and the real handler does not know it.
    ClientSecured->Request(0, session, 0, 0, 3000, nullptr, 0, Collect, &again);
    EXPECT_EQ(again.Error, DBIERR_KR_UNKNOWNMSG) << "a second login envelope is not answered by the tunnel";
    EXPECT_EQ(Handler->Added.size(), 1u);

    Reply stranger;
    // XOR with a non-zero constant always yields a different handle, and with one live proxy no
    // other handle can match.
    ClientSecured->Request(0, session ^ 0x5A5A5A5A, 0, kEcho, 3000, "x", 1, Collect, &stranger);
    EXPECT_EQ(stranger.Error, DBIERR_SERVERCOMMLOST) << "an unknown proxy handle";
    Reply foreign;
    ClientSecured->Request(7, session, 0, kEcho, 3000, "x", 1, Collect, &foreign);
    EXPECT_EQ(foreign.Error, DBIERR_SERVERCOMMLOST) << "a proxy handle with a transport id";

    ClientSecured->TerminateConnection(0, session, 3000);
    EXPECT_EQ(ClientSecured->ConnectionCount(), 0);
    // The client's count drops at once, but the removal reaches the real handler on the server's
    // side later. The loop allows 200 waits of 5 ms, about a second.
    for (int i = 0; i < 200 && Handler->Removed.size() < 1; ++i) os::Sleep(5);
    EXPECT_EQ(Handler->Removed, Handler->Added) << "closing the tunnel removes the real session";
    EXPECT_EQ(ServerSecured->ConnectionCount(), 0);
}

TEST_F(SecuredPair, StoppingTheServerSideRemovesEveryRealSession) {
    StartClient();
    TkrSessionID first = 0, second = 0;
    ASSERT_EQ(Login(u"pw", first), 0u);
    ASSERT_EQ(Login(u"pw", second), 0u);
    EXPECT_EQ(ServerSecured->ConnectionCount(), 2);
    // The carrier stops first, so no new tunnel can arrive while ServerSecured drops its two. The
    // client never terminates its sessions here; the removals come from the server side alone, and
    // are complete when SetState returns.
    Server->SetState(krsInactive);
    ServerSecured->SetState(krsInactive);
    EXPECT_EQ(ServerSecured->ConnectionCount(), 0);
    EXPECT_EQ(ServerSecured->IncomingCount(), 0);
    EXPECT_EQ(Handler->Removed.size(), 2u);
}

// Fails a login at three successive points: the real password, the tunnel user and the envelope
// key. None of them may leave a session in Handler->Added.
TEST_F(SecuredPair, FailedLoginsLeaveNoTunnel) {
    StartClient();
    TkrSessionID session = 0;
    EXPECT_EQ(Login(u"wrong", session), DBIERR_INVALIDUSRPASS) << "the real login's error";
    EXPECT_EQ(ClientSecured->ConnectionCount(), 0);
    EXPECT_FALSE(ClientSecured->IsConnected());
    // Here the tunnel did open before the real login failed, so its closing has to be waited for.
    for (int i = 0; i < 200 && ServerSecured->ConnectionCount() != 0; ++i) os::Sleep(5);
    EXPECT_EQ(ServerSecured->ConnectionCount(), 0) << "the tunnel session was closed again";

    // Tunnel credentials and key can change only while the transport is inactive, hence the stop
    // and restart around each change.
    ClientSecured->SetState(krsInactive);
    ClientSecured->SetTunnelUserName(u"someone-else");
    ClientSecured->SetState(krsStarted);
    EXPECT_EQ(Login(u"pw", session), DBIERR_INVALIDUSRPASS) << "a wrong tunnel user";
    // The error code equals the one for a wrong real password. The count, read without waiting,
    // tells the cases apart: this login was refused before a proxy existed.
    EXPECT_EQ(ServerSecured->ConnectionCount(), 0) << "no proxy was made";

    ClientSecured->SetState(krsInactive);
    ClientSecured->SetTunnelUserName(kTunnelUser);
    ClientSecured->SetKey("another key");
    ClientSecured->SetState(krsStarted);
    EXPECT_NE(Login(u"pw", session), 0u) << "the server drops a login sealed with another key";
    EXPECT_EQ(Handler->Added.size(), 0u);
}

TEST_F(SecuredPair, TheHandlerRefusesTunnelsWhileItsSecuredTransportIsInactive) {
    TkrSessionID session = 0;
    int32_t version = 0;
    // Calls the handler directly, with no client started. The password is right and only the user
    // is wrong, so one matching half is not enough.
    EXPECT_EQ(SecuredHandler->bchAddSession(Server.get(), u"nobody", kTunnelPassword, u"here", 1000, 45015,
                                            session, version),
              DBIERR_INVALIDUSRPASS);
    ServerSecured->SetState(krsInactive);
    // The credentials are now correct, which leaves the inactive secured transport as the sole
    // reason for refusal.
    EXPECT_EQ(SecuredHandler->bchAddSession(Server.get(), kTunnelUser, kTunnelPassword, u"here", 1000, 45015,
                                            session, version),
              DBIERR_NOSERVERSW);
    EXPECT_EQ(DBIERR_NOSERVERSW, 11114u);
}

// Mirrors the server chain on the client: a call from the server passes through Client,
// clientSecuredHandler and ClientSecured to clientHandler.
TEST_F(SecuredPair, TheServerCallsTheClientBackThroughTheTunnel) {
    auto clientHandler = krNewComponent<ScriptedHandler>();
    auto clientSecuredHandler = krNewComponent<TkrSecuredCommandHandler>();
    clientSecuredHandler->SetTunnelUserName(kTunnelUser);
    clientSecuredHandler->SetTunnelPassword(kTunnelPassword);
    clientSecuredHandler->SetSecuredTransport(ClientSecured.get());
    ClientSecured->SetCommandHandler(clientHandler.get());
    Client->SetCommandHandler(clientSecuredHandler.get());
    // The server calls back while this thread is still waiting for its kAskBack reply, so other
    // threads must serve that call.
    Client->SetCallbackThreadCount(2);
    StartClient();
    TkrSessionID session = 0;
    ASSERT_EQ(Login(u"pw", session), 0u);
    Reply asked;
    ClientSecured->Request(0, session, 0, kAskBack, 3000, "hello", 5, Collect, &asked);
    EXPECT_EQ(asked.Error, 0u);
    EXPECT_EQ(asked.Data, "hello") << "the client's echo, through the tunnel both ways";
    // The post has no reply to wait for and may arrive after the request has returned.
    for (int i = 0; i < 200 && clientHandler->Processed.load() < 2; ++i) os::Sleep(5);
    EXPECT_EQ(clientHandler->Processed.load(), 2) << "the request and the post reached the client";
    ClientSecured->TerminateConnection(0, session, 3000);
    // The two handlers are locals and are destroyed before TearDown runs. Both transports must be
    // stopped and detached from them first, or they would keep pointers to dead handlers.
    ClientSecured->SetState(krsInactive);
    Client->SetState(krsInactive);
    Client->SetCommandHandler(nullptr);
    ClientSecured->SetCommandHandler(nullptr);
}

TEST(SecuredTransport, NamesAndBroadcasts) {
    auto wrapped = krNewComponent<SocketPairClient>();
    auto secured = krNewComponent<TkrBlowfishRC4SecuredTransport>();
    os::StringList names;
    secured->GetServerNames(names, 10);
    EXPECT_EQ(names.Count(), 0);
    secured->SetTransport(wrapped.get());
    secured->GetServerNames(names, 10);
    ASSERT_EQ(names.Count(), 1);
    EXPECT_EQ(names[0], u"Tunnel");
    EXPECT_EQ(secured->GetName(), u"Base Secured Transport");
    // Caught by hand, since EXPECT_THROW could not check the code and text. The message names the
    // concrete class, not the base class that raises it.
    try {
        secured->Broadcast(1, 0, nullptr, 0, 0);
        ADD_FAILURE() << "a tunnel has no broadcast";
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_NOTSUPPORTED);
        EXPECT_NE(e.Message().find(u"Broadcast is not supported by TkrBlowfishRC4SecuredTransport"),
                  std::u16string::npos);
    }
}

// Each of the three secrets must be set before a secured transport starts, and the handler needs both
// tunnel credentials.
TEST(SecuredTransport, RefusesToStartWithoutItsSecrets) {
    struct Case {
        const char16_t* User;
        const char16_t* Password;
        const char* Key;
    };
    // Each case leaves exactly one secret empty, so every refusal can be traced to that one.
    for (const Case& c : {Case{u"", u"p", "k"}, Case{u"u", u"", "k"}, Case{u"u", u"p", ""}}) {
        auto secured = krNewComponent<TkrBlowfishRC4SecuredTransport>();
        // A listening transport with all three secrets starts without a wrapped transport, as the
        // Envelopes fixture shows, so the missing secret is what stops it here.
        secured->SetMode(krtmListen);
        secured->SetTunnelUserName(c.User);
        secured->SetTunnelPassword(c.Password);
        secured->SetKey(c.Key);
        EXPECT_THROW(secured->SetState(krsStarted), EkrBaseException);
        EXPECT_NE(secured->State(), krsStarted);
    }
    auto handler = krNewComponent<TkrSecuredCommandHandler>();
    handler->SetTunnelUserName(u"u");
    EXPECT_THROW(handler->SetState(krsStarted), EkrBaseException);
    EXPECT_NE(handler->State(), krsStarted);
    handler->SetTunnelPassword(u"p");
    // Both credentials are enough to start; no secured transport has been set on this handler.
    handler->SetState(krsStarted);
    EXPECT_EQ(handler->State(), krsStarted);
    handler->SetState(krsInactive);
}

TEST(SecuredTransport, SecretsAreStoredSealedAndNeverQueryable) {
    auto source = krNewComponent<TkrBlowfishRC4SecuredTransport>();
    source->SetName(u"Secured");
    source->SetTunnelUserName(u"TunnelUser1");
    source->SetTunnelPassword(u"TunnelPassword1");
    source->SetKey("TheKeyText");
    MemoryConfiguration config;
    source->SaveConfig(config);
    for (const char16_t* name : {u"TunnelUserName", u"TunnelPassword", u"Key"}) {
        ASSERT_TRUE(config.Streams.count(name)) << "stored as a sealed stream";
        const std::vector<uint8_t>& bytes = config.Streams[name];
        const std::string raw(bytes.begin(), bytes.end());
        EXPECT_EQ(raw.find("TunnelPassword1"), std::string::npos);
        EXPECT_EQ(raw.find("TheKeyText"), std::string::npos);
        // The secrets must not appear a second time among the plain values.
        EXPECT_EQ(config.Values.count(name), 0u);
    }
    TkrSettings settings;
    source->GetConfigSettings(settings);
    for (const char16_t* name : {u"TunnelUserName", u"TunnelPassword", u"Key"}) {
        const TkrBaseSetting* setting = nullptr;
        for (int32_t i = 0; i < settings.Count(); ++i)
            if (settings.Setting(i).Name() == name) setting = &settings.Setting(i);
        ASSERT_NE(setting, nullptr) << std::string(name, name + std::char_traits<char16_t>::length(name));
        EXPECT_TRUE(setting->NotQueryable());
        EXPECT_EQ(setting->DefaultValue().AsString(), u"") << "no built-in value";
    }

    auto target = krNewComponent<TkrBlowfishRC4SecuredTransport>();
    target->LoadConfig(config);
    // Only the user name can be read back; the key is proved below by use.
    EXPECT_EQ(target->TunnelUserName(), u"TunnelUser1");
    // The loaded secrets work: the key seals an envelope the source opens.
    source->SetMode(krtmListen);
    target->SetMode(krtmListen);
    source->SetState(krsStarted);
    target->SetState(krsStarted);
    ASSERT_EQ(target->State(), krsStarted);
    std::vector<uint8_t> envelope = target->Seal(5, 0, "abc", 3, nullptr);
    TkrSecuredEnvelope inner;
    ASSERT_TRUE(source->Open(envelope.data(), static_cast<uint32_t>(envelope.size()), inner));
    EXPECT_EQ(inner.seMsgID, 5u);
    EXPECT_THROW(source->SetKey("changed while active"), EkrBaseException);

    TkrMemoryStream stream;
    {
        // The inner scope ends the writer before the stream's bytes are examined.
        TkrWriter writer(stream);
        source->SaveSettingsToStream(writer);
    }
    const std::string raw(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
    EXPECT_EQ(raw.find("TheKeyText"), std::string::npos) << "the settings stream holds the key sealed";
    source->SetState(krsInactive);
    target->SetState(krsInactive);
    target->SetName(u"Secured");
    // Overwrites the key loaded earlier, so the later Open can succeed only if the stream restored
    // the right one.
    target->SetKey("other");
    stream.SetPosition(0);
    {
        TkrReader reader(stream);
        target->LoadSettingsFromStream(reader);
    }
    target->SetState(krsStarted);
    source->SetState(krsStarted);
    envelope = target->Seal(6, 0, nullptr, 0, nullptr);
    EXPECT_TRUE(source->Open(envelope.data(), static_cast<uint32_t>(envelope.size()), inner))
        << "the key came back from the stream";
    source->SetState(krsInactive);
    target->SetState(krsInactive);
}

// One listening transport both seals and opens, so these tests need neither a peer nor a carrier.
class Envelopes : public ::testing::Test {
  protected:
    void SetUp() override {
        Configure(*Transport);
        Transport->SetMode(krtmListen);
        Transport->SetState(krsStarted);
        ASSERT_EQ(Transport->State(), krsStarted);
    }
    void TearDown() override { Transport->SetState(krsInactive); }
    TkrComponentOwned<TkrBlowfishRC4SecuredTransport> Transport =
        krNewComponent<TkrBlowfishRC4SecuredTransport>();
};

// The sizes follow from 28 fixed bytes plus the contents, rounded up to a multiple of 8: 4 data
// bytes give 32, 5 give 33 and so 40. A text adds a 4-byte count and 2 bytes per character: 3 data
// bytes with "abc" make 28 + 3 + 10 = 41, filled up to 48.
TEST_F(Envelopes, SizesAreFieldsAndDataFilledUpToEightBytes) {
    struct Case {
        uint32_t Data;
        // Null means no text at all, while an empty text still writes its zero count. Both come to
        // 32 bytes, as 28 and 28 + 4 round to the same size.
        const std::u16string* Text;
        size_t Size;
    };
    const std::u16string none, one(u"x"), three(u"abc");
    const std::string data(64, 'd');
    for (const Case& c :
         {Case{0, nullptr, 32}, Case{4, nullptr, 32}, Case{5, nullptr, 40}, Case{8, nullptr, 40},
          Case{0, &none, 32}, Case{0, &one, 40}, Case{2, &one, 40}, Case{3, &three, 48}}) {
        std::vector<uint8_t> envelope = Transport->Seal(9, 77, data.data(), c.Data, c.Text);
        EXPECT_EQ(envelope.size(), c.Size) << c.Data << " data bytes";
        TkrSecuredEnvelope inner;
        ASSERT_TRUE(Transport->Open(envelope.data(), static_cast<uint32_t>(envelope.size()), inner));
        EXPECT_EQ(inner.seMsgID, 9u);
        EXPECT_EQ(inner.seField, 77u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(inner.seData), inner.seLength),
                  data.substr(0, c.Data));
        if (c.Text != nullptr) {
            // At least, not exactly: the rest may also include the filling bytes after the text.
            ASSERT_GE(inner.seRestLength, 4u + 2 * c.Text->size());
            // The first byte of the count is enough for texts this short; the characters start
            // after all four.
            EXPECT_EQ(inner.seRest[0], c.Text->size());
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(inner.seRest + 4), c.Text->size()),
                      *c.Text);
        }
    }
}

TEST_F(Envelopes, EveryFlippedBitFromTheCodeOnIsRefusedAndShortOrRaggedOnesToo) {
    const std::vector<uint8_t> good = Transport->Seal(0x100, 3000, "payload!", 8, nullptr);
    // Starts at byte 8; flips in the first eight bytes are not tested. The envelope has 40 bytes
    // (28 + 8, rounded up), so 32 * 8 = 256 single-bit changes are tried.
    for (size_t bit = 8 * 8; bit < good.size() * 8; ++bit) {
        std::vector<uint8_t> bad = good;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        TkrSecuredEnvelope inner;
        EXPECT_FALSE(Transport->Open(bad.data(), static_cast<uint32_t>(bad.size()), inner)) << "bit " << bit;
    }
    std::vector<uint8_t> copy = good;
    TkrSecuredEnvelope inner;
    EXPECT_FALSE(Transport->Open(copy.data(), 24, inner)) << "shorter than the fields";
    // 36 is above the 32-byte minimum, so only the multiple-of-8 rule can refuse it on size.
    EXPECT_FALSE(Transport->Open(copy.data(), 36, inner)) << "not a multiple of 8";
    // An envelope that announces more data than it holds, sealed properly.
    std::vector<uint8_t> liar = Transport->Seal(1, 0, "12345678", 8, nullptr);
    // Cut from 40 to 32 bytes, which is a valid size in itself, so the refusal has to come from
    // the contents.
    liar.resize(32);  // the code no longer matches either way
    EXPECT_FALSE(Transport->Open(liar.data(), 32, inner));

    // Two envelopes of one message differ in every enciphered byte but the rare equal one.
    const std::vector<uint8_t> again = Transport->Seal(0x100, 3000, "payload!", 8, nullptr);
    int equal = 0;
    // Compares the last 24 of 40 bytes. Unrelated bytes match once in 256, about 0.1 matches here
    // on average, so a limit of 3 leaves ample room for chance.
    for (size_t i = 16; i < good.size(); ++i) equal += good[i] == again[i];
    EXPECT_LE(equal, 3);
}

}  // namespace
}  // namespace kr
