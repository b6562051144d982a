// The remote engine end to end: a data server in a child process (this program run with --serve: the
// local engine and the command handler behind one transport: TCP, the pipe stand-in, shared memory or
// the secured tunnel over TCP), remote engines in this process and, for the client killed or frozen
// inside a transaction, in a second child (--client, over TCP). Short lost-connection and watchdog
// intervals; every wait is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/client/cursor_operations_test_support.h"
#include "engine/client/remote_server_engine.h"
#include "engine/foundation/errors.h"
#include "engine/remoting/command_handler.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/transport/pooled_test_support.h"
#include "platform/thread.h"
#include "tests/child_process_test_support.h"
#include "tests/transport_kinds_test_support.h"

namespace kr {
namespace {

using test_child::Child;
using test_child::Kind;
using test_child::TunnelSecrets;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLostConnectionTimeout = 600;
constexpr uint32_t kWatchdogInterval = 200;
// A shared-memory connection keeps a server thread while it lives: enough for the 32 clients and more.
constexpr uint32_t kMaxServerThreads = 48;

// The tunnel secrets travel to the server child as the first line of its stdin: "<user>\t<password>\t<key>".
std::string SecretsLine(const TunnelSecrets& aSecrets) {
    return std::string(aSecrets.UserName.begin(), aSecrets.UserName.end()) + "\t" +
           std::string(aSecrets.Password.begin(), aSecrets.Password.end()) + "\t" + aSecrets.Key + "\n";
}

TunnelSecrets ReadSecretsLine() {
    std::string line;
    char c;
    while (::read(0, &c, 1) == 1 && c != '\n') line += c;
    TunnelSecrets secrets;
    const size_t first = line.find('\t'), second = line.find('\t', first + 1);
    if (first == std::string::npos || second == std::string::npos) return secrets;
    const std::string user = line.substr(0, first), password = line.substr(first + 1, second - first - 1);
    secrets.UserName.assign(user.begin(), user.end());
    secrets.Password.assign(password.begin(), password.end());
    secrets.Key = line.substr(second + 1);
    return secrets;
}

// Made up for each run: 24 random hexadecimal digits.
std::string RandomSecret() {
    std::random_device random;
    std::string text;
    for (int i = 0; i < 24; ++i) text += "0123456789abcdef"[random() % 16];
    return text;
}

// ---- The server child ----

int Serve(Kind aKind, uint16_t aPort, const std::string& aFolder) {
    const TunnelSecrets secrets = aKind == Kind::Secured ? ReadSecretsLine() : TunnelSecrets{};
    TkrServerEngine::SetMachineFacts(&test_local::SmallMachine);
    auto engine = krNewComponent<TkrServerEngine>();
    auto handler = krNewComponent<TkrServerCommandHandler>();
    auto server = test_child::NewTransport(aKind, aPort, krtmListen);
    auto secured = krNewComponent<TkrBlowfishRC4SecuredTransport>();
    auto securedHandler = krNewComponent<TkrSecuredCommandHandler>();
    auto sql = krNewComponent<test_client::CursorStatementEngine>();
    try {
        engine->SetMaxRAM(64);
        engine->SetSqlEngine(sql.get());
        engine->SetDataRoots(os::Utf8ToUtf16(aFolder));
        engine->SetActive(true);
        handler->SetServerEngine(engine.get());
        server->SetLostConnectionTimeout(kLostConnectionTimeout);
        server->SetWatchdogInterval(kWatchdogInterval);
        server->SetMaxServerThreads(kMaxServerThreads);
        if (aKind == Kind::Secured) {
            // The tunnel: the TCP listener hands tunnel messages to the secured transport, whose own
            // handler is the real one.
            test_child::Configure(*secured, secrets);
            secured->SetMode(krtmListen);
            secured->SetCommandHandler(handler.get());
            securedHandler->SetTunnelUserName(secrets.UserName);
            securedHandler->SetTunnelPassword(secrets.Password);
            securedHandler->SetSecuredTransport(secured.get());
            server->SetCommandHandler(securedHandler.get());
            secured->SetState(krsStarted);
        } else {
            server->SetCommandHandler(handler.get());
        }
        handler->SetActive(true);
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
    const int result = test_child::ServeUntilStdinCloses(*server);
    secured->SetState(krsInactive);
    server.reset();
    securedHandler.reset();
    secured.reset();
    handler.reset();
    engine.reset();
    sql.reset();
    return result;
}

// ---- Clients ----

// A remote engine over its own transport of aKind (for the tunnel, a secured transport over its own TCP
// transport).
struct RemoteClient {
    RemoteClient(Kind aKind, uint16_t aPort, const TunnelSecrets& aSecrets = {})
        : Transport(test_child::NewTransport(aKind, aPort, krtmSend)) {
        Transport->SetTimeout(5000);
        Transport->SetHeartbeatInterval(200);
        TkrBaseTransport* outer = Transport.get();
        if (aKind == Kind::Secured) {
            Secured = krNewComponent<TkrBlowfishRC4SecuredTransport>();
            test_child::Configure(*Secured, aSecrets);
            Secured->SetTransport(Transport.get());
            Secured->SetServerName(u"E2E");
            Secured->SetTimeout(5000);
            outer = Secured.get();
        }
        Engine->SetTransport(outer);
        Transport->SetActive(true);
        if (Secured) Secured->SetActive(true);
        Engine->SetActive(true);
    }
    ~RemoteClient() {
        Engine.reset();
        Secured.reset();
        Transport.reset();
    }
    TkrAbstractSession* Open() {
        TkrAbstractSession* session = nullptr;
        EXPECT_EQ(Engine->SessionOpen(session, u"user", u"", u"", 5000), 0u);
        return session;
    }
    TkrComponentOwned<TkrBasePooledTransport> Transport;
    TkrComponentOwned<TkrBlowfishRC4SecuredTransport> Secured;
    TkrComponentOwned<TkrRemoteServerEngine> Engine = krNewComponent<TkrRemoteServerEngine>();
};

// The accounts table: K (unique index ByK) and Amount.
std::unique_ptr<TkrDataDictionary> Accounts() {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    dictionary->FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, false);
    dictionary->FieldsDescriptor().AddField(u"Amount", u"", krtInt32, 0, 0, false);
    TkrIndexDescriptor& index = dictionary->EnsureIndicesDescriptor().AddIndex(u"ByK", 0, idNone, u"");
    static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"K");
    return dictionary;
}

// A cursor on the accounts (by K) with a record buffer.
struct Accounts_ {
    Accounts_(TkrAbstractDatabase* aDb, uint32_t aLockTimeout) {
        EXPECT_EQ(aDb->CursorOpen(C, u"A", u"", omReadWrite, smShared, aLockTimeout, false), 0u);
        if (C == nullptr) return;
        EXPECT_EQ(C->SwitchToIndex(u"ByK", -1, false), 0u);
        Buf = C->RecordBufferAlloc();
        Key = C->RecordBufferAlloc();
    }
    ~Accounts_() {
        if (C == nullptr) return;
        C->RecordBufferFree(Buf);
        C->RecordBufferFree(Key);
        C->Free();
    }
    // Positions on account aK and reads it with aLock.
    uint32_t Get(int32_t aK, TkrLockType aLock) {
        C->RecordBufferClear(Key);
        C->SetFieldAsVariantSelf(Key, 0, os::Variant(aK));
        uint32_t result = C->SetToKey(skaGreaterEqual, 1, 0, false, Key);
        if (result == 0) result = C->RecordGetNext(aLock, Buf);
        if (result == DBIERR_EOF || (result == 0 && C->GetFieldAsVariantSelf(Buf, 0).AsInt32() != aK)) {
            if (result == 0 && aLock != krltNoLock) C->RecordLockRelease(false);
            return DBIERR_RECNOTFOUND;
        }
        return result;
    }
    int32_t Amount() { return C->GetFieldAsVariantSelf(Buf, 1).AsInt32(); }
    void Set(int32_t aK, int32_t aAmount) {
        C->RecordBufferClear(Buf);
        C->SetFieldAsVariantSelf(Buf, 0, os::Variant(aK));
        C->SetFieldAsVariantSelf(Buf, 1, os::Variant(aAmount));
    }
    int64_t Total(int32_t& aCount) {
        int64_t total = 0;
        aCount = 0;
        C->SetToBegin();
        while (C->RecordGetNext(krltNoLock, Buf) == 0) {
            total += Amount();
            ++aCount;
        }
        return total;
    }
    TkrAbstractCursor* C = nullptr;
    PkrByteArray Buf = nullptr;
    PkrByteArray Key = nullptr;
};

// The client that dies inside a transaction: inserts account 100, changes account 1 and keeps its lock,
// says "ready" and waits.
int RunClient(uint16_t aPort, const std::string& aFolder) {
    RemoteClient client(Kind::Tcp, aPort);
    TkrAbstractSession* session = client.Open();
    if (session == nullptr) return 1;
    TkrAbstractDatabase* db = nullptr;
    if (session->DatabaseOpen(db, u"Path", os::Utf8ToUtf16(aFolder), nullptr, omReadWrite, smShared, 5000) !=
        0)
        return 2;
    Accounts_ accounts(db, 1000);
    if (db->TransactionStart(false, false) != 0) return 3;
    accounts.Set(100, 5);
    if (accounts.C->RecordInsert(krltNoLock, accounts.Buf) != 0) return 4;
    if (accounts.Get(1, krltWriteLock) != 0) return 5;
    accounts.Set(1, 999);
    if (accounts.C->RecordModify(accounts.Buf, false) != 0) return 6;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) os::Sleep(1000);
}

// A server child on a free port over the run's transport (TCP unless a parameterised test says other).
class RemoteEndToEnd : public ::testing::Test {
  protected:
    virtual Kind RunKind() const { return Kind::Tcp; }
    void SetUp() override {
        Port = test_support::FreePort();
        if (RunKind() == Kind::Pipe) {
            std::filesystem::create_directory(test_child::PipeRunFolder(Port));
            std::filesystem::permissions(test_child::PipeRunFolder(Port), std::filesystem::perms::owner_all);
        }
        if (RunKind() == Kind::Secured)
            Secrets = {os::Utf8ToUtf16(RandomSecret()), os::Utf8ToUtf16(RandomSecret()), RandomSecret()};
        Server = std::make_unique<Child>("--serve=" + std::to_string(Port) + ":" +
                                         std::to_string(static_cast<int>(RunKind())) + ":" +
                                         ServerDir.Path().string());
        if (RunKind() == Kind::Secured) {
            ASSERT_TRUE(Server->Write(SecretsLine(Secrets)));
        }
        ASSERT_EQ(Server->Line(10000), "ready");
    }
    ~RemoteEndToEnd() override {
        Server.reset();
        std::error_code ignored;
        if (Port != 0) std::filesystem::remove_all(test_child::PipeRunFolder(Port), ignored);
    }
    std::unique_ptr<RemoteClient> NewClient() {
        return std::make_unique<RemoteClient>(RunKind(), Port, Secrets);
    }
    std::u16string Folder() const { return test_local::Text(ServerDir.Path()); }
    // The accounts 1 .. aCount, 100 each, committed.
    void MakeAccounts(RemoteClient& aClient, int32_t aCount) {
        TkrAbstractSession* session = aClient.Open();
        TkrAbstractDatabase* db = nullptr;
        ASSERT_EQ(session->DatabaseOpen(db, u"Path", Folder(), nullptr, omReadWrite, smShared, 5000), 0u);
        ASSERT_EQ(db->TableBuild(false, u"A", u"", Accounts().get(), tsPersistent, false), 0u);
        {
            Accounts_ accounts(db, 1000);
            for (int32_t k = 1; k <= aCount; ++k) {
                accounts.Set(k, 100);
                ASSERT_EQ(accounts.C->RecordInsert(krltNoLock, accounts.Buf), 0u);
            }
        }
        session->Free();
    }

    os::test_support::TempFolder ServerDir;
    uint16_t Port = 0;
    TunnelSecrets Secrets;
    std::unique_ptr<Child> Server;
};

// The cursor operations over each transport.
class RemoteEachTransport : public RemoteEndToEnd, public ::testing::WithParamInterface<Kind> {
  protected:
    Kind RunKind() const override { return GetParam(); }
};

TEST_P(RemoteEachTransport, EveryCursorOperationMatchesTheLocalEngine) {
    std::vector<std::string> expected;
    {
        os::test_support::TempFolder localDir;
        TkrServerEngine::SetMachineFacts(&test_local::SmallMachine);
        auto sql = krNewComponent<test_client::CursorStatementEngine>();
        auto engine = krNewComponent<TkrServerEngine>();
        engine->SetMaxRAM(64);
        engine->SetSqlEngine(sql.get());
        engine->SetDataRoots(test_local::Text(localDir.Path()));
        engine->SetActive(true);
        TkrAbstractSession* local = nullptr;
        ASSERT_EQ(engine->SessionOpen(local, u"user", u"", u"", 10000), 0u);
        expected = test_client::RunCursorOperations(local, test_local::Text(localDir.Path()));
        local->Free();
        engine.reset();
        TkrServerEngine::SetMachineFacts(nullptr);
    }
    auto client = NewClient();
    TkrAbstractSession* remote = client->Open();
    ASSERT_NE(remote, nullptr);
    const std::vector<std::string> seen = test_client::RunCursorOperations(remote, Folder());
    remote->Free();
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], expected[i]);
}

INSTANTIATE_TEST_SUITE_P(EachTransport, RemoteEachTransport,
                         ::testing::Values(Kind::Tcp, Kind::Pipe, Kind::SharedMemory, Kind::Secured),
                         [](const ::testing::TestParamInfo<Kind>& aInfo) {
                             return test_child::KindName(aInfo.param);
                         });

// A client lost inside a transaction (killed, or frozen so that its connection falls silent): the
// server rolls its transaction back and frees its lock within the lost-connection time and a watchdog
// round; every committed row stays.
void LostClientRollsBack(RemoteEndToEnd& aTest, RemoteClient& aClient, bool aFreeze,
                         const std::u16string& aFolder, uint16_t aPort, const std::string& aDir) {
    Child lost("--client=" + std::to_string(aPort) + ":" + aDir);
    ASSERT_EQ(lost.Line(10000), "ready");
    TkrAbstractSession* session = aClient.Open();
    TkrAbstractDatabase* db = nullptr;
    ASSERT_EQ(session->DatabaseOpen(db, u"Path", aFolder, nullptr, omReadWrite, smShared, 5000), 0u);
    {
        Accounts_ accounts(db, 50);
        // Held by the other client meanwhile.
        EXPECT_EQ(accounts.Get(1, krltWriteLock), DBIERR_LOCKED);
        if (aFreeze)
            ::kill(lost.Pid(), SIGSTOP);
        else
            lost.Kill();
        const auto lostAt = Clock::now();
        uint32_t result = DBIERR_LOCKED;
        while (result == DBIERR_LOCKED && Clock::now() - lostAt < std::chrono::seconds(10)) {
            result = accounts.Get(1, krltWriteLock);
            if (result == DBIERR_LOCKED) os::Sleep(20);
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lostAt).count();
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(accounts.Amount(), 100) << "the change was rolled back";
        EXPECT_LE(took, kLostConnectionTimeout + kWatchdogInterval + 400);
        std::printf("lock free after %lld ms\n", static_cast<long long>(took));
        EXPECT_EQ(accounts.C->RecordLockRelease(true), 0u);
        EXPECT_EQ(accounts.Get(100, krltNoLock), DBIERR_RECNOTFOUND) << "the insert was rolled back";
        int32_t count = 0;
        EXPECT_EQ(accounts.Total(count), 10 * 100);
        EXPECT_EQ(count, 10);
    }
    session->Free();
    if (aFreeze) lost.Kill();
    (void)aTest;
}

TEST_F(RemoteEndToEnd, AKilledClientsTransactionIsRolledBackAndItsLocksFreed) {
    RemoteClient client(Kind::Tcp, Port);
    MakeAccounts(client, 10);
    LostClientRollsBack(*this, client, false, Folder(), Port, ServerDir.Path().string());
}

TEST_F(RemoteEndToEnd, AClientWhoseConnectionFallsSilentIsRolledBackToo) {
    RemoteClient client(Kind::Tcp, Port);
    MakeAccounts(client, 10);
    LostClientRollsBack(*this, client, true, Folder(), Port, ServerDir.Path().string());
}

// 32 clients, each in a session of its own, move amounts between accounts in transactions that collide:
// the total holds, and every refusal is a lock conflict, a lock wait that timed out, or a deadlock.
TEST_F(RemoteEndToEnd, ThirtyTwoClientsMovingAmountsKeepTheTotal) {
    constexpr int kClients = 32, kMoves = 40, kAccounts = 48;
    RemoteClient setup(Kind::Tcp, Port);
    MakeAccounts(setup, kAccounts);
    RemoteClient client(Kind::Tcp, Port);
    std::atomic<int> committed{0}, refused{0}, unclear{0};
    std::vector<std::string> unclearCodes(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&, c] {
            TkrAbstractSession* session = client.Open();
            if (session == nullptr) {
                unclear.fetch_add(1);
                return;
            }
            TkrAbstractDatabase* db = nullptr;
            if (session->DatabaseOpen(db, u"Path", Folder(), nullptr, omReadWrite, smShared, 5000) != 0) {
                unclear.fetch_add(1);
                session->Free();
                return;
            }
            {
                Accounts_ accounts(db, 100);
                std::mt19937 random(static_cast<uint32_t>(c));
                for (int m = 0; m < kMoves; ++m) {
                    const int32_t from = 1 + static_cast<int32_t>(random() % kAccounts);
                    const int32_t to =
                        1 + static_cast<int32_t>((from + random() % (kAccounts - 1)) % kAccounts);
                    const int32_t amount = 1 + static_cast<int32_t>(random() % 10);
                    uint32_t result = db->TransactionStart(false, false);
                    for (const auto& [k, delta] : {std::pair{from, -amount}, std::pair{to, amount}}) {
                        if (result != 0) break;
                        result = accounts.Get(k, krltWriteLock);
                        if (result != 0) break;
                        const int32_t now = accounts.Amount();
                        accounts.C->SetFieldAsVariantSelf(accounts.Buf, 1, os::Variant(now + delta));
                        result = accounts.C->RecordModify(accounts.Buf, false);
                    }
                    if (result == 0) result = db->TransactionCommit();
                    accounts.C->RecordLockRelease(true);
                    if (result == 0) {
                        committed.fetch_add(1);
                        continue;
                    }
                    db->TransactionRollback();
                    if (result == DBIERR_LOCKED || result == DBIERR_DEADLOCK ||
                        result == DBIERR_LOCKTIMEOUT) {
                        refused.fetch_add(1);
                        os::Sleep(random() % 20);
                    } else {
                        unclear.fetch_add(1);
                        unclearCodes[static_cast<size_t>(c)] += std::to_string(result) + " ";
                    }
                }
            }
            session->Free();
        });
    for (auto& t : threads) t.join();
    for (const std::string& codes : unclearCodes) EXPECT_EQ(codes, "");
    EXPECT_EQ(unclear.load(), 0);
    EXPECT_GT(committed.load(), 0);
    std::printf("committed %d, refused %d\n", committed.load(), refused.load());
    TkrAbstractSession* session = client.Open();
    TkrAbstractDatabase* db = nullptr;
    ASSERT_EQ(session->DatabaseOpen(db, u"Path", Folder(), nullptr, omReadWrite, smShared, 5000), 0u);
    {
        Accounts_ accounts(db, 1000);
        int32_t count = 0;
        EXPECT_EQ(accounts.Total(count), int64_t{kAccounts} * 100);
        EXPECT_EQ(count, kAccounts);
    }
    session->Free();
}

}  // namespace
}  // namespace kr

int main(int argc, char** argv) {
    // "<port>:<rest>": the port, and the rest after the colon.
    auto split = [](const char* aText, uint16_t& aPort) {
        const char* colon = std::strchr(aText, ':');
        aPort = static_cast<uint16_t>(std::atoi(aText));
        return colon != nullptr ? std::string(colon + 1) : std::string();
    };
    uint16_t port = 0;
    if (argc > 1 && std::strncmp(argv[1], "--serve=", 8) == 0) {
        // "<port>:<kind>:<folder>"
        const std::string rest = split(argv[1] + 8, port);
        const size_t colon = rest.find(':');
        const auto kind = static_cast<kr::test_child::Kind>(std::atoi(rest.c_str()));
        return kr::Serve(kind, port, colon != std::string::npos ? rest.substr(colon + 1) : std::string());
    }
    if (argc > 1 && std::strncmp(argv[1], "--client=", 9) == 0) {
        const std::string folder = split(argv[1] + 9, port);
        return kr::RunClient(port, folder);
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
