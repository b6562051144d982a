/*
 * Runs the shared-memory transport end to end: most tests start a listening server and a client in
 * one process, exchange frames through channels in /dev/shm, and look at the connection counts,
 * error codes and file modes that result. RawClient bypasses the client transport and does the
 * handshake by hand, so a test can send parts that a real client would not. Two tests put one side
 * in a forked child and kill it, then check that the survivor notices. Shared memory names are
 * visible across the machine, so servers take random names, and the tests that kill a child also
 * remove what it left behind.
 */
#include "engine/transport/shared_memory_transport.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "engine/foundation/errors.h"
#include "engine/transport/message_frame.h"
#include "engine/transport/pooled_test_support.h"
#include "engine/transport/server_discovery.h"
#include "platform/os_test_support.h"
#include "platform/string_list.h"

namespace kr {
namespace {

using namespace test_support;

// Two runs on one machine see the same /dev/shm and use the same port, so a fixed name would make
// their listen channels collide. Copying char by char into UTF-16 is correct only for ASCII name
// parts.
std::u16string UniqueServerName() {
    const std::string part = os::RandomNamePart();
    return u"Main" + std::u16string(part.begin(), part.end());
}

// Removes the channels a killed process could not remove.
void RemoveChannelsOf(pid_t aProcess) {
    // The trailing underscore ends the process number: the prefix for process 12 must not match a
    // channel of process 123. Listen channels are named from port and server name instead, so a
    // caller has to unlink those separately.
    const std::string prefix = os::SharedObjectName(os::SharedScope::Global, "TkrSharedMemoryServer_") +
                               std::to_string(aProcess) + "_";
    // With an error code the iterator does not throw when the directory cannot be opened; the loop
    // then runs zero times.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored))
        if (("/" + entry.path().filename().string()).starts_with(prefix))
            ::shm_unlink(("/" + entry.path().filename().string()).c_str());
}

// A client that speaks only the channel handshake: its request and reply channels.
struct RawClient {
    // The reply channel must exist before its name is sent, because the server opens it by that
    // name. The server's first part on it carries the name of the request channel, which this side
    // then opens.
    RawClient(uint16_t aPort, const std::u16string& aServerName) {
        auto listen = TkrSharedMemoryChannel::Open(os::SharedScope::Global,
                                                   krSharedMemoryListenName(aPort, aServerName), true);
        const std::string name = krSharedMemoryGeneratedName();
        Reply = TkrSharedMemoryChannel::Create(os::SharedScope::Global, name);
        std::string text = name;
        text.push_back('\0');
        // All clients write into the one listen channel, so the writer lock keeps one client's
        // name from mixing with another's.
        listen->LockWriters();
        listen->WritePart(text.data(), static_cast<uint32_t>(text.size()));
        listen->UnlockWriters();
        uint32_t length = 0;
        // Waits up to 3000 ms for the answer. The name is copied out before Unlock, and strnlen
        // stops at the part's length if there is no terminating zero.
        const uint8_t* part = Reply->ReadPart(length, 3000);
        const std::string request(reinterpret_cast<const char*>(part),
                                  strnlen(reinterpret_cast<const char*>(part), length));
        Reply->Unlock();
        Request = TkrSharedMemoryChannel::Open(os::SharedScope::Global, request);
    }
    std::unique_ptr<TkrSharedMemoryChannel> Reply, Request;
};

class SharedMemoryPair : public TransportPair<TkrSharedMemoryTransport> {
  protected:
    // Only the server is started here. The client gets its name and is left for each test to
    // start, so a test can still change its settings first.
    void SetUp() override {
        Name = UniqueServerName();
        Server->SetName(u"Server");
        Server->SetMode(krtmListen);
        Server->SetServerName(Name);
        Server->SetRespondToBroadcasts(true);
        Server->SetCommandHandler(Handler.get());
        Server->SetWatchdogInterval(0);
        Server->SetState(krsStarted);
        // A fatal failure in SetUp keeps the test body from running against a server that did not
        // start.
        ASSERT_EQ(Server->State(), krsStarted);
        Client->SetServerName(Name);
        Client->SetHeartbeatInterval(0);
    }
    // Polls for at most 600 * 5 ms = 3 s and returns without a word if the count is never reached,
    // so callers must check the count afterwards.
    void WaitForConnections(size_t aCount) {
        for (int i = 0; i < 600 && Server->ServerConnectionCount() != aCount; ++i) os::Sleep(5);
    }

    std::u16string Name;
};

TEST_F(SharedMemoryPair, SessionsLogInAndFramesOfEverySizeGoBothWays) {
    const TkrSessionID session = LogIn();
    ASSERT_NE(session, 0u);
    EXPECT_EQ(Handler->Added.size(), 1u);
    // The sizes sit around the part boundary: with its header, the third payload fills exactly one
    // part, the fourth spills a single byte into a second part, and the last needs more than three
    // parts.
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{krSharedMemoryPartSize - krHeaderSize},
          size_t{krSharedMemoryPartSize - krHeaderSize + 1}, size_t{3 * krSharedMemoryPartSize + 7}}) {
        std::string data(size, '\0');
        // The letters cycle from 'a' to 'w' (i = 22 gives 'w', i = 23 gives 'a' again), so
        // neighbouring bytes differ and a dropped or shifted byte shows in the comparison.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
        EXPECT_EQ(Echo(session, data), data) << size << " bytes";
    }
    Client->TerminateConnection(0, session, 3000);
}

TEST_F(SharedMemoryPair, OneListenerPerPortAndNameAndNoServerIsNotFound) {
    // No port is set on this transport, so only a clash with the fixture's server on the same
    // default port and name can satisfy the expected throw.
    auto second = krNewComponent<TkrSharedMemoryTransport>();
    second->SetMode(krtmListen);
    second->SetServerName(Name);
    second->SetCommandHandler(Handler.get());
    EXPECT_THROW(second->SetState(krsStarted), EkrBaseException);
    EXPECT_NE(second->State(), krsStarted);
    // The listen channel is owner-only.
    struct stat info {};
    const std::string object =
        "/dev/shm" + os::SharedObjectName(os::SharedScope::Global, krSharedMemoryListenName(16000, Name));
    ASSERT_EQ(::stat(object.c_str(), &info), 0) << object;
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto nowhere = krNewComponent<TkrSharedMemoryTransport>();
    nowhere->SetServerName(u"NoSuchServer");
    // Caught by hand instead of with EXPECT_THROW because the error code is checked too.
    // ADD_FAILURE records the missing throw and lets the test run on.
    try {
        nowhere->SetState(krsStarted);
        ADD_FAILURE() << "started without a server";
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_SERVERNOTFOUND);
    }
}

TEST_F(SharedMemoryPair, ANamedGroupMayUseTheSectionsAndAnUnknownOneFailsTheStart) {
    const std::u16string group = OwnGroupName();
    ASSERT_FALSE(group.empty());
    // The listen channel gets its mode and group when it is created, so the server is stopped,
    // given the group and started again.
    Server->SetState(krsInactive);
    Server->SetAccessGroup(group);
    Server->SetState(krsStarted);
    ASSERT_EQ(Server->State(), krsStarted);
    struct stat info {};
    const std::string object =
        "/dev/shm" + os::SharedObjectName(os::SharedScope::Global, krSharedMemoryListenName(16000, Name));
    ASSERT_EQ(::stat(object.c_str(), &info), 0) << object;
    // Masking with 0777 drops the file type bits and leaves the permissions: read and write for
    // owner and group, where the default without a group is 0600.
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_EQ(info.st_gid, ::getegid());
    Client->SetAccessGroup(group);
    EXPECT_EQ(Echo(LogIn(), "group"), "group");
    MemoryConfiguration config;
    Server->SaveConfig(config);
    auto copy = krNewComponent<TkrSharedMemoryTransport>();
    copy->LoadConfig(config);
    EXPECT_EQ(copy->AccessGroup(), group);

    ExpectAnUnknownGroupToFailTheStart();
}

TEST_F(SharedMemoryPair, HandshakesThatFailLeaveNoConnectionBehind) {
    // A client that names a reply channel that does not exist: the server's connection cannot be made.
    {
        auto listen = TkrSharedMemoryChannel::Open(os::SharedScope::Global,
                                                   krSharedMemoryListenName(16000, Name), true);
        // The name is well formed, but no channel is ever created under it.
        std::string text = krSharedMemoryGeneratedName();
        text.push_back('\0');
        listen->LockWriters();
        listen->WritePart(text.data(), static_cast<uint32_t>(text.size()));
        listen->UnlockWriters();
    }
    // A refused handshake gives nothing to wait for, and the count is 0 beforehand as well, so a
    // fixed pause gives the server time to handle the name before the check.
    os::Sleep(200);
    EXPECT_EQ(Server->ServerConnectionCount(), 0u);
    EXPECT_EQ(Echo(LogIn(), "after"), "after");

    // A server that takes the client's channel name and never answers: the client's connection cannot
    // be made either; the client stops cleanly.
    const std::u16string mute = UniqueServerName();
    // The test owns this listen channel itself and never reads it, which makes a server that can
    // be found but stays silent.
    auto listen =
        TkrSharedMemoryChannel::Create(os::SharedScope::Global, krSharedMemoryListenName(16000, mute), true);
    auto lonely = krNewComponent<TkrSharedMemoryTransport>();
    lonely->SetServerName(mute);
    // Keeps the wait for the missing answer short.
    lonely->SetTimeout(300);
    EXPECT_THROW(lonely->SetState(krsStarted), EkrBaseException);
    EXPECT_EQ(lonely->ClientConnectionCount(), 0u);
    lonely->SetState(krsInactive);
}

TEST_F(SharedMemoryPair, HostilePartCountsDropTheConnectionAndOthersAreServed) {
    const TkrSessionID session = LogIn();
    // Builds the first part of a frame: an encoded header followed by zeros. The buffer holds at
    // least a whole header and at most one part, while aLength and aParts go into the header
    // unchanged, so they may contradict each other.
    auto header = [](uint32_t aLength, uint32_t aParts) {
        TkrBaseHeader h;
        h.bhMsgType = krMsgConnect;
        h.bhLength = aLength;
        h.bhParts = aParts;
        std::vector<uint8_t> bytes(
            std::min<uint32_t>(std::max(aLength, krHeaderSize), krSharedMemoryPartSize), 0);
        krEncodeHeader(h, bytes.data());
        return bytes;
    };
    // This header is consistent by itself: part size + 10 bytes need two parts. After the full
    // first part 10 bytes remain, so the 30-byte part that follows in its case is too long.
    std::vector<uint8_t> full = header(krSharedMemoryPartSize + 10, 2);
    struct Case {
        const char* Name;
        std::vector<std::vector<uint8_t>> Parts;
    };
    const std::vector<Case> cases = {
        {"parts not matching the length", {header(40, 2)}},
        {"zero parts", {header(40, 0)}},
        {"a later part longer than the rest", {full, std::vector<uint8_t>(30, 'y')}},
        {"a large frame before a login",
         {header(2 * krSharedMemoryPartSize, 2), std::vector<uint8_t>(krSharedMemoryPartSize, 'y')}},
    };
    for (const Case& c : cases) {
        RawClient raw(16000, Name);
        // The server may drop the connection between two parts, which makes the next write throw.
        // That is an accepted outcome; the verdict comes from the Disconnected poll below, which
        // lasts at most 2 s.
        try {
            for (const auto& part : c.Parts)
                raw.Request->WritePart(part.data(), static_cast<uint32_t>(part.size()), 2000);
        } catch (const EkrBaseException&) {
        }
        for (int i = 0; i < 400 && !raw.Request->Disconnected(); ++i) os::Sleep(5);
        EXPECT_TRUE(raw.Request->Disconnected()) << c.Name;
    }
    // This session logged in before the bad connections were made, so its echo shows that dropping
    // them did not disturb it.
    EXPECT_EQ(Echo(session, "still served"), "still served");
}

TEST_F(SharedMemoryPair, AClientKilledMidConnectionEndsTheServersRead) {
    // The object is deliberately never deleted: its destructor would close the channels in an
    // orderly way, and the server must see a client that just disappears.
    const pid_t child = os::test_support::StartForkedChild([&] { new RawClient(16000, Name); });
    ASSERT_GT(child, 0);
    WaitForConnections(1);
    EXPECT_EQ(Server->ServerConnectionCount(), 1u);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been reaped by now, so it can create no further channels while these are being
    // removed.
    RemoveChannelsOf(child);
    WaitForConnections(0);
    EXPECT_EQ(Server->ServerConnectionCount(), 0u) << "the server's read ended with the client";
}

TEST_F(SharedMemoryPair, TheDictionaryListsTheServerWhileItListens) {
    os::StringList names;
    Client->GetServerNames(names, 0);
    EXPECT_GE(names.IndexOf(Name), 0);
    // A broadcast reports it at once, with its GUID, and again every interval.
    struct Recorder : ReplyHandlerBase {
        void ReplyReceived(const Ref<IkrBroadcastReply>& aReply) override {
            if (aReply->GetServerName() == Name && aReply->GetServerID() == ID) Seen.fetch_add(1);
        }
        std::u16string Name;
        os::Guid ID;
        std::atomic<int> Seen{0};
    };
    Ref<Recorder> recorder = krMakeRef<Recorder>();
    // Both fields must be set before BeginBroadcast, as replies may arrive from that call on.
    recorder->Name = Name;
    recorder->ID = Server->ServerGUID();
    Ref<IkrActiveBroadcast> broadcast = Client->BeginBroadcast(
        Ref<IkrBroadcastReplyHandler>(static_cast<IkrBroadcastReplyHandler*>(recorder.get())), 50);
    // With an interval of 50 ms, the limit of 100 * 10 ms = 1 s leaves ample room for the
    // immediate reply and one repeat.
    for (int i = 0; i < 100 && recorder->Seen.load() < 2; ++i) os::Sleep(10);
    broadcast->Stop();
    EXPECT_GE(recorder->Seen.load(), 2);
    Server->SetState(krsInactive);
    Client->GetServerNames(names, 0);
    EXPECT_LT(names.IndexOf(Name), 0);
}

// The server runs in a child that is killed: the client's next request answers 11276 within Timeout, and
// the dictionary no longer lists it.
TEST(SharedMemoryServerKilled, TheClientsNextCallAnswersCommunicationLost) {
    const std::u16string name = UniqueServerName();
    const pid_t child = os::test_support::StartForkedChild([&] {
        // Handler and server are released from their owners so that leaving the lambda does not
        // destroy them; the server has to live until the child is killed.
        auto* handler = krNewComponent<ScriptedHandler>().release();
        auto* server = krNewComponent<TkrSharedMemoryTransport>().release();
        server->SetMode(krtmListen);
        server->SetServerName(name);
        server->SetRespondToBroadcasts(true);
        server->SetCommandHandler(handler);
        server->SetState(krsStarted);
    });
    ASSERT_GT(child, 0);
    auto client = krNewComponent<TkrSharedMemoryTransport>();
    client->SetServerName(name);
    client->SetHeartbeatInterval(0);
    client->SetTimeout(2000);
    client->SetState(krsStarted);
    os::StringList names;
    client->GetServerNames(names, 0);
    EXPECT_GE(names.IndexOf(name), 0);
    int32_t version = 0;
    TkrSessionID session = 0;
    ASSERT_EQ(client->EstablishConnection(0, u"admin", u"pw", 3000, 45015, version, session), 0u);
    Reply before;
    // A successful request first proves that the session worked, so the later error can only come
    // from the kill.
    client->Request(0, session, 0, kEcho, 2000, "x", 1, Collect, &before);
    EXPECT_EQ(before.Error, 0u);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto started = std::chrono::steady_clock::now();
    Reply after;
    client->Request(0, session, 0, kEcho, 2000, "x", 1, Collect, &after);
    // The callback must run exactly once: a lost server still answers the request, and does not
    // answer it twice.
    EXPECT_EQ(after.Calls.load(), 1);
    EXPECT_EQ(after.Error, DBIERR_SERVERCOMMLOST);
    // The 2000 ms timeout plus 500 ms of slack for scheduling.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000 + 500));
    // Listed before the leftover channels are removed, so the name must disappear without help
    // from the test's own cleanup.
    client->GetServerNames(names, 0);
    EXPECT_LT(names.IndexOf(name), 0) << "a killed server leaves the dictionary";
    client->SetState(krsInactive);
    // What the killed server could not remove.
    RemoveChannelsOf(child);
    ::shm_unlink(
        os::SharedObjectName(os::SharedScope::Global, krSharedMemoryListenName(16000, name)).c_str());
}

}  // namespace
}  // namespace kr
