/*
 * Runs both ends of the message protocol inside one test process. SocketPairClient asks its
 * SocketPairServer for a socket, the server keeps the other end, and frames read there reach
 * ScriptedHandler, whose answer depends on the message id. ScriptedClient replaces the client
 * transport where a test must control the bytes itself: Connect stores the transport id, Login
 * stores the session, and Request uses both, so they are called in that order. ReplayHostileFrames
 * builds on it with frames made by RawFrame and Encode. Handler counters and recorded sessions are
 * written on server threads while the test reads them, hence the atomics and locks.
 */
#pragma once
// Pooled transports over socketpair connections, a command handler with scripted answers and a client
// that writes frames by hand: what the pooled-transport tests build on.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/foundation/cipher_blowfish_rc4.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/settings.h"
#include "engine/transport/compressors.h"
#include "engine/transport/message_frame.h"
#include "engine/transport/pooled_transport.h"
#include "engine/transport/server_discovery.h"
#include "engine/transport/stream_connections.h"
#include "engine/transport/wire_bytes.h"
#include "platform/sockets.h"
#include "platform/thread.h"

namespace kr::test_support {

// Message ids the command handler knows.
inline constexpr TkrMsgID kEcho = 0x100;    // answers its payload
inline constexpr TkrMsgID kSilent = 0x101;  // answers nothing
inline constexpr TkrMsgID kRaise = 0x102;   // raises 9986 "bad thing"
inline constexpr TkrMsgID kTwice = 0x103;   // answers twice
inline constexpr TkrMsgID kSlow = 0x104;    // answers after 300 ms
// Asks the peer back through the session callback: a direct request kEcho with the payload (answered
// with the peer's answer) and a post kEcho.
inline constexpr TkrMsgID kAskBack = 0x105;
inline constexpr TkrMsgID kGated = 0x106;  // answers once the handler's gate opens (at most 10 s)

// Session ids a handler records on the transport's threads while the test reads them: every access takes
// the lock and reads answer copies.
class RecordedSessions {
  public:
    void push_back(TkrSessionID aID) {
        std::lock_guard guard(rsLock);
        rsItems.push_back(aID);
    }
    // Returns a copy, so a caller can walk the ids without holding the lock while a server thread
    // adds more. Two calls in a row may give different lists.
    std::vector<TkrSessionID> Items() const {
        std::lock_guard guard(rsLock);
        return rsItems;
    }
    size_t size() const { return Items().size(); }
    bool empty() const { return Items().empty(); }
    // Uses at() on the copy, so an index past the end raises std::out_of_range instead of reading
    // foreign memory.
    TkrSessionID operator[](size_t aIndex) const { return Items().at(aIndex); }
    TkrSessionID back() const { return Items().back(); }
    friend bool operator==(const RecordedSessions& a, const RecordedSessions& b) {
        // Each side is copied under its own lock, one after the other. The two locks are not held
        // together, so comparing a with b on one thread and b with a on another cannot deadlock.
        return a.Items() == b.Items();
    }
    friend bool operator==(const RecordedSessions& a, const std::vector<TkrSessionID>& b) {
        return a.Items() == b;
    }
    // GoogleTest finds this function by argument lookup and uses it to show the ids when an
    // expectation on the list fails.
    friend void PrintTo(const RecordedSessions& aValue, std::ostream* aOut) {
        *aOut << ::testing::PrintToString(aValue.Items());
    }

  private:
    // Mutable because the const readers must lock it too.
    mutable std::mutex rsLock;
    std::vector<TkrSessionID> rsItems;
};

class ScriptedHandler : public TkrBaseCommandHandler {
    KR_OS_CLASS(ScriptedHandler, TkrBaseCommandHandler)
  public:
    explicit ScriptedHandler(os::Component* aOwner) : TkrBaseCommandHandler(aOwner) {}
    // Guards UserNames and keeps it in step with Added, which has a lock of its own but is filled
    // in the same block. A test that reads UserNames while logins may still arrive has to take it.
    std::mutex Lock;
    RecordedSessions Added, Failed, Removed;
    std::vector<std::u16string> UserNames;
    // The first accepted login gets session 100, the next 101. These are engine session ids; a
    // client of the pooled transport sees the session handle instead.
    std::atomic<uint32_t> NextSession{100};
    std::atomic<int> SecondReplyErrors{0};
    std::atomic<int> SlowStarted{0};
    std::atomic<int> Processed{0};
    std::atomic<int> GatedStarted{0};
    os::Event Gate{true, false};

    void bchProcess(const TkrDataMessage& aMessage) override {
        // Counts before the switch, so messages that raise or stay unanswered are included.
        Processed.fetch_add(1);
        switch (aMessage.dmMsg) {
            case kEcho:
                TkrBaseTransport::Reply(aMessage.dmMsg, 0, aMessage.dmData,
                                        static_cast<uint32_t>(aMessage.dmDataLen));
                return;
            case kRaise:
                // Leaves the handler without a reply. btPayloadReceived catches the exception and,
                // for a request, answers with the converted error code.
                throw EkrBaseException(DBIERR_INVALIDPARAM, u"bad thing");
            case kTwice:
                TkrBaseTransport::Reply(aMessage.dmMsg, 0, "one", 3);
                try {
                    // The first reply has already turned the frame's header from a request into a
                    // reply, so btInternalReply raises DBIERR_INVALIDHNDL here. Catching it keeps
                    // the test thread's view simple: SecondReplyErrors rises by one, and another
                    // error code leaves it unchanged.
                    TkrBaseTransport::Reply(aMessage.dmMsg, 0, "two", 3);
                } catch (const EkrBaseException& e) {
                    if (e.GetErrorCode() == DBIERR_INVALIDHNDL) SecondReplyErrors.fetch_add(1);
                }
                return;
            case kAskBack: {
                Ref<IkrSessionCallback> callback = TkrBaseTransport::GetSessionCallback();
                Ref<IkrSessionRequests> requests = krQueryInterface<IkrSessionRequests>(callback.get());
                // Without a callback that supports direct requests there is nobody to ask, so the
                // sender gets an error rather than an empty answer.
                if (!requests) krRaiseError(DBIERR_INVALIDHNDL);
                TkrMemoryStream answer;
                // Starts at -1 so that a call that leaves it untouched cannot pass for an empty
                // answer: the stream size would be 0, and the check below compares the two.
                int32_t length = -1;
                const auto length32 = static_cast<int32_t>(aMessage.dmDataLen);
                const uint32_t error = requests->ProcessRequestDirect(0, kEcho, 1000, aMessage.dmData,
                                                                      length32, &answer, &length, krrtStream);
                // Posted before the reply goes out, so the peer is sent the post while its own
                // request is still open.
                requests->ProcessPost(nullptr, 0, kEcho, 1000, aMessage.dmData, length32);
                if (length != answer.Size32()) krRaiseError(DBIERR_INVALIDPARAM);
                // Passes the peer's error code on together with its data, so a failed ask-back
                // shows up in the answer to the original request.
                TkrBaseTransport::Reply(aMessage.dmMsg, error, answer.Memory(), answer.Size32());
                return;
            }
            case kGated:
                GatedStarted.fetch_add(1);
                // The result of the wait is not looked at: the answer "open" goes out when the
                // gate opens and also when ten seconds have passed, so a forgotten gate delays a
                // test but does not hang it.
                Gate.WaitFor(10000);
                TkrBaseTransport::Reply(aMessage.dmMsg, 0, "open", 4);
                return;
            case kSlow:
                SlowStarted.fetch_add(1);
                os::Sleep(300);
                TkrBaseTransport::Reply(aMessage.dmMsg, 0, "late", 4);
                return;
            default:
                TkrBaseCommandHandler::bchProcess(aMessage);
        }
    }
    uint32_t bchAddSession(TkrBaseTransport*, const std::u16string& aUserName,
                           const std::u16string& aPassword, const std::u16string&, int32_t, int32_t,
                           TkrSessionID& aSessionID, int32_t& aServerVersion) override {
        // btEstablishConnection counts this error code as a failed login for the client's address,
        // so a test that repeats a wrong password runs into the login delay after the third
        // failure. Refused logins are not recorded in Added or UserNames.
        if (aPassword != u"pw") return DBIERR_INVALIDUSRPASS;
        // One lock around both lists keeps the entry at a given index in Added and UserNames for
        // the same login, even when several server threads add sessions at once.
        std::lock_guard guard(Lock);
        aSessionID = NextSession.fetch_add(1);
        aServerVersion = 45015;
        Added.push_back(aSessionID);
        UserNames.push_back(aUserName);
        return 0;
    }
    uint32_t bchRemoveSession(TkrBaseTransport*, TkrSessionID aSessionID) override {
        std::lock_guard guard(Lock);
        Removed.push_back(aSessionID);
        return 0;
    }
    void bchSessionFailed(TkrBaseTransport*, TkrSessionID aSessionID) override {
        std::lock_guard guard(Lock);
        Failed.push_back(aSessionID);
    }
    std::u16string bchGetServerName() override { return u"ScriptedServer"; }
};

// A listening pooled transport whose connections are socketpair ends handed to Accept.
class SocketPairServer : public TkrBasePooledTransport {
    KR_OS_CLASS(SocketPairServer, TkrBasePooledTransport)
  public:
    // Listen mode has to be set before any frame arrives, because the pooled transport looks
    // sessions up by the bound remote transport in this mode only.
    explicit SocketPairServer(os::Component* aOwner) : TkrBasePooledTransport(aOwner) { SetMode(krtmListen); }
    std::u16string GetName() override { return u"SocketPair"; }
    // The client end of a new connection.
    int Connect(std::u16string aAddress = u"10.0.0.1") {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw EkrBaseException(DBIERR_SERVERNOTFOUND);
        // The server side takes fds[0]; the other end belongs to the caller, who has to close it,
        // as ScriptedClient does in its destructor.
        TkrStreamServerConnection::Accept(this, fds[0], std::move(aAddress));
        AddServerThread();
        return fds[1];
    }
    // One more server thread unless one is waiting (a new connection's frames are served at once).
    void AddServerThread() {
        // A thread that is already waiting will pick up the new connection, so repeated connects
        // do not pile up threads.
        if (WaitingThreads() <= 0) btAddServerThread();
    }

  protected:
    TkrBaseClientConnection* btCreateClientConnection() override {
        // This transport only accepts; a connection towards a client is one that the client opened
        // and handed over as a callback connection.
        throw EkrBaseException(DBIERR_NOTSUPPORTED);
    }
    void scStarting() override {
        TkrBasePooledTransport::scStarting();
        // There is no listening socket to open, so the started flag is set here directly. It comes
        // before the thread: btMessageReceived answers DBIERR_SERVERCOMMLOST to every frame in
        // listen mode while the flag is false.
        btSetServerStarted(true);
        btAddServerThread();
    }
};

// A sending pooled transport whose connections go to a SocketPairServer.
class SocketPairClient : public TkrBasePooledTransport {
    KR_OS_CLASS(SocketPairClient, TkrBasePooledTransport)
  public:
    explicit SocketPairClient(os::Component* aOwner) : TkrBasePooledTransport(aOwner) {}
    // Not owned. The test sets it before the first request and keeps the server alive for as long
    // as this client may open connections.
    SocketPairServer* Server = nullptr;
    std::u16string GetName() override { return u"SocketPairClient"; }

  protected:
    TkrBaseClientConnection* btCreateClientConnection() override {
        // btGetClientConnection tries once more after this error, then marks the client transport
        // as failed, so a server started later does not revive it by itself.
        if (Server == nullptr || Server->State() != krsStarted) throw EkrBaseException(DBIERR_SERVERNOTFOUND);
        return new TkrStreamClientConnection(this, Server->Connect(u"10.0.0.2"));
    }
};

// What a reply callback was called with.
struct Reply {
    // Raised last by Collect, after Error and Data are stored, so a thread that waits until Calls
    // is no longer zero may then read both fields.
    std::atomic<int> Calls{0};
    uint32_t Error = 0;
    std::string Data;
};
// The cookie must point to a Reply that is still alive when the callback runs. A second call
// overwrites the error and data of the first, and only Calls shows that there were two.
inline void Collect(TkrMsgID, uint32_t aError, const void* aData, uint32_t aLength, void* aCookie) {
    auto& reply = *static_cast<Reply*>(aCookie);
    reply.Error = aError;
    reply.Data.assign(static_cast<const char*>(aData), aLength);
    reply.Calls.fetch_add(1);
}

inline uint16_t FreePort() { return os::FreeLoopbackPort(); }

// Payload holds the bytes as they came, without expansion, so Text is readable only for frames
// sent uncompressed.
struct Frame {
    TkrBaseHeader Header;
    std::vector<uint8_t> Payload;
    std::string Text() const { return std::string(Payload.begin(), Payload.end()); }
};

// Writes and reads frames by hand on one socket.
class ScriptedClient {
  public:
    explicit ScriptedClient(int aFd) : fFd(aFd) {}
    // Closing the socket is also how a test tells the server that this client has gone, for
    // example in the middle of a frame.
    ~ScriptedClient() { ::close(fFd); }
    int Fd() const { return fFd; }

    void Send(uint8_t aType, TkrTransportID aTransport, TkrSessionID aSession, TkrMsgID aMsg,
              const void* aData = nullptr, uint32_t aLength = 0, uint8_t aVersion = krClientHeaderVersion) {
        krWriteFrame(fFd, aVersion, aTransport, aSession, 0, aMsg, aType, 0, 0, 0, aData, aLength);
    }
    void SendRaw(const std::vector<uint8_t>& aBytes) {
        // MSG_NOSIGNAL turns a write to a socket the server has closed into an error result
        // instead of a SIGPIPE that would end the test process. The error is ignored because a
        // server may drop a bad frame before all of it is written.
        if (::send(fFd, aBytes.data(), aBytes.size(), MSG_NOSIGNAL) < 0) {
        }
    }
    // The next frame, or nothing when the server closed the connection (or nothing came in 5 s).
    std::optional<Frame> Receive() {
        uint8_t header[krHeaderSize];
        if (!ReceiveAll(header, krHeaderSize)) return std::nullopt;
        Frame frame;
        frame.Header = krDecodeHeader(header);
        // The length in the header counts the header itself, so a frame with a 4-byte payload
        // states krHeaderSize + 4 and the subtraction leaves 4.
        frame.Payload.resize(frame.Header.bhLength - krHeaderSize);
        if (!ReceiveAll(frame.Payload.data(), frame.Payload.size())) return std::nullopt;
        return frame;
    }
    // Connect: answers the transport handle and keeps the marker.
    TkrTransportID Connect(uint32_t aHeartbeat = 10000) {
        uint8_t interval[4];
        // The heartbeat interval travels as exactly four little-endian bytes; btRequestTransport
        // takes a payload of another size as interval 0.
        krPutLE32(interval, aHeartbeat);
        Send(krMsgConnect, 0, 0, 0, interval, 4);
        auto answer = Receive();
        if (!answer || answer->Header.bhMsgType != krMsgConnectAnswer || answer->Payload.size() != 4)
            return 0;
        // An attach from a further connection must show this marker together with the transport
        // id, so both are kept.
        Marker = krGetLE32(answer->Payload.data());
        return Transport = answer->Header.bhTransportID;
    }
    // Login: answers the answer frame.
    std::optional<Frame> Login(std::u16string aUser, std::u16string aPassword, int32_t aVersion = 45015,
                               std::string_view aKey = krDefaultConnectionKey()) {
        // The default key equals the one a new pooled transport starts with. A test passes another
        // key to see how a record is received that the server's cipher does not match.
        TkrBlowFishRC4 cipher(aKey);
        uint8_t record[krLoginRecordSize];
        krBuildLoginRecord(cipher, aUser, aPassword, 3000, aVersion, record);
        // The message id is 1, as in TkrBasePooledTransport::EstablishConnection. The server
        // passes the id from the header on when it opens the record.
        Send(krMsgLogin, Transport, 0, 1, record, krLoginRecordSize);
        auto answer = Receive();
        // A good answer is eight bytes: the session handle in the first four and the server
        // version in the last four. On any other answer Session keeps its former value, and the
        // caller judges the frame itself.
        if (answer && answer->Header.bhErrorCode == 0 && answer->Payload.size() == 8)
            Session = krGetLE32(answer->Payload.data());
        return answer;
    }
    std::optional<Frame> Request(TkrMsgID aMsg, std::string aData = {}) {
        // Takes the next frame on the socket as the answer without comparing message ids, so
        // nothing else may be outstanding on this connection.
        Send(krMsgRequest, Transport, Session, aMsg, aData.data(), static_cast<uint32_t>(aData.size()));
        return Receive();
    }
    TkrTransportID Transport = 0;
    uint32_t Marker = 0;
    TkrSessionID Session = 0;

  private:
    bool ReceiveAll(uint8_t* aData, size_t aLength) {
        // One recv may give only part of what was asked for, and a payload of 100000 bytes usually
        // takes several rounds. A length of 0 returns true at once, which is what a frame without
        // payload needs.
        while (aLength > 0) {
            pollfd p{fFd, POLLIN, 0};
            // The five seconds apply to each wait, not to the whole frame, so a slow but steady
            // sender is read to the end.
            if (::poll(&p, 1, 5000) <= 0) return false;
            const ssize_t n = ::recv(fFd, aData, aLength, 0);
            // Zero means the peer closed the connection; a frame that ends early is therefore
            // reported as no frame at all.
            if (n <= 0) return false;
            aData += n;
            aLength -= static_cast<size_t>(n);
        }
        return true;
    }
    int fFd;
};

// Describes one frame that may contradict itself. The setters are const and return a changed copy,
// so a shared default can start many chains, such as f.Type(x).Payload(y), and stay as it was.
struct RawFrame {
    uint8_t fType = krMsgRequest;
    uint8_t fVersion = krClientHeaderVersion;
    uint8_t fFlags = 0;
    uint8_t fCompressType = 0;
    uint32_t fUncompressedSize = 0;
    std::vector<uint8_t> fPayload;
    // Signed and 64 bits wide, so that every 32-bit length, 0 and 0xFFFFFFFF included, can be put
    // in the header while -1 still means the real one.
    int64_t fLength = -1;  // the header's length when not the real one
    size_t fCutAfter = 0;  // bytes sent (0: all)
    bool fUseSession = true;

    RawFrame Type(uint8_t a) const {
        RawFrame f = *this;
        f.fType = a;
        return f;
    }
    RawFrame Version(uint8_t a) const {
        RawFrame f = *this;
        f.fVersion = a;
        return f;
    }
    RawFrame Flags(uint8_t a) const {
        RawFrame f = *this;
        f.fFlags = a;
        return f;
    }
    // Sets both fields because the receiver expands a payload only when type and uncompressed size
    // are both non-zero.
    RawFrame Compressed(uint8_t aType, uint32_t aSize) const {
        RawFrame f = *this;
        f.fCompressType = aType;
        f.fUncompressedSize = aSize;
        return f;
    }
    RawFrame Payload(std::vector<uint8_t> a) const {
        RawFrame f = *this;
        f.fPayload = std::move(a);
        return f;
    }
    RawFrame Length(int64_t a) const {
        RawFrame f = *this;
        f.fLength = a;
        return f;
    }
    RawFrame Cut(size_t a) const {
        RawFrame f = *this;
        f.fCutAfter = a;
        return f;
    }
    RawFrame NoSession() const {
        RawFrame f = *this;
        f.fUseSession = false;
        return f;
    }
};

// Builds the bytes without any check, which is the point: header fields, payload and real size
// need not agree. The message id is kEcho, so a frame that gets through to the handler would be
// echoed.
inline std::vector<uint8_t> Encode(const RawFrame& aFrame, TkrTransportID aTransport, TkrSessionID aSession) {
    TkrBaseHeader h;
    h.bhTransportID = aTransport;
    h.bhSessionID = aFrame.fUseSession ? aSession : 0;
    h.bhVersion = aFrame.fVersion;
    h.bhFlags = aFrame.fFlags;
    h.bhMsgID = kEcho;
    h.bhMsgType = aFrame.fType;
    h.bhCompressType = aFrame.fCompressType;
    h.bhUncompressedSize = aFrame.fUncompressedSize;
    h.bhLength = aFrame.fLength >= 0 ? static_cast<uint32_t>(aFrame.fLength)
                                     : static_cast<uint32_t>(krHeaderSize + aFrame.fPayload.size());
    std::vector<uint8_t> bytes(krHeaderSize);
    krEncodeHeader(h, bytes.data());
    bytes.insert(bytes.end(), aFrame.fPayload.begin(), aFrame.fPayload.end());
    // Cuts after the header has been encoded, so the header still states the full length. With a
    // payload of 100 bytes and Cut(60), the receiver gets 60 bytes in total and waits for the
    // others.
    if (aFrame.fCutAfter != 0) bytes.resize(aFrame.fCutAfter);
    return bytes;
}

// Sends each hostile frame on a new connection from aConnect (a started server with a ScriptedHandler
// behind it): each gets its error answer or loses its connection, and a good client is served after them.
inline void ReplayHostileFrames(const std::function<int()>& aConnect) {
    // How far the client goes before the frame is sent. It matters because the server checks in
    // this order: an unbound connection may send only connect or attach, and a request needs a
    // bound transport before its session is looked up.
    enum Stage { sUnbound, sBound, sLoggedIn };
    struct Case {
        const char* What;
        Stage At;
        RawFrame Frame;
        // A negative value marks a frame that is sent and not read back; the client then closes
        // the connection on it.
        int AnswerType;  // 0: the connection is dropped
        uint32_t Error;
    };
    const std::vector<uint8_t> rleOverflow{0x83, 0xFF, 0x41};
    std::vector<uint8_t> zipped(64);
    const std::string plain(200, 'z');
    // 200 equal characters pack well within the 64-byte buffer. The cases declare these bytes with
    // a wrong size, for example 199 where they expand to 200.
    const uint32_t zippedSize = TkrZipCompressorLevels[5].Compress(plain.data(), zipped.data(), 200);
    zipped.resize(zippedSize);
    const RawFrame f;
    const std::vector<Case> cases = {
        {"length below the header", sUnbound, f.Length(31), 0, 0},
        {"length 0", sBound, f.Length(0), 0, 0},
        {"request before connect", sUnbound, f.Payload({1, 2}), 0, 0},
        {"heartbeat before connect", sUnbound, f.Type(krMsgHeartbeat), 0, 0},
        {"large frame before login", sBound, f.Length(70000), 0, 0},
        {"frame above the maximum", sLoggedIn, f.Length(0xFFFFFFFF), 0, 0},
        {"error text longer than the frame", sLoggedIn,
         f.Flags(mhfErrorMessage).Payload({0xFF, 0xFF, 0, 0, 'a'}), krMsgError, DBIERR_SERVERCOMMLOST},
        {"error text count cut", sLoggedIn, f.Flags(mhfErrorMessage).Payload({1, 0}), krMsgError,
         DBIERR_SERVERCOMMLOST},
        {"unknown compress type", sLoggedIn, f.Compressed(11, 10).Payload({1, 2, 3}), 0, 0},
        {"run-length run past its buffer", sLoggedIn, f.Compressed(10, 10).Payload(rleOverflow), 0, 0},
        {"zlib of another length", sLoggedIn, f.Compressed(6, 199).Payload(zipped), 0, 0},
        {"uncompressed size above the maximum", sLoggedIn, f.Compressed(6, 0xFFFFFFF0).Payload(zipped), 0, 0},
        {"header version 3", sLoggedIn, f.Version(3), krMsgError, DBIERR_SERVERVERSION},
        {"unknown message type", sBound, f.Type(99), krMsgError, DBIERR_NOTSUPPORTED},
        {"login record of 535 bytes", sBound, f.Type(krMsgLogin).Payload(std::vector<uint8_t>(535)),
         krMsgLoginAnswer, DBIERR_INVALIDPARAM},
        {"login record of garbage", sBound, f.Type(krMsgLogin).Payload(std::vector<uint8_t>(536, 0x55)),
         krMsgLoginAnswer, DBIERR_INVALIDPARAM},
        {"request without a session", sBound, f.Payload({1}).NoSession(), krMsgReply, DBIERR_INVALIDHNDL},
        {"post to an unknown session", sBound, f.Type(krMsgPost).Payload({1}), krMsgReply,
         DBIERR_INVALIDHNDL},
        {"attach without marker", sUnbound, f.Type(krMsgAttach), krMsgConnectAnswer, DBIERR_INVALIDHNDL},
        {"set as callback before connect", sUnbound, f.Type(krMsgSetAsCallback), 0, 0},
        {"header cut short", sBound, f.Cut(20), -1, 0},
        {"payload cut short", sLoggedIn, f.Payload(std::vector<uint8_t>(100)).Cut(60), -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Each case gets its own connection, since a frame may cost the client the one it was sent
        // on.
        ScriptedClient client(aConnect());
        // Ids no one handed out, used as they are by the cases that stop before connect or login.
        // They are not zero, so the server has to look them up and fail.
        TkrTransportID transport = 0x12345678;
        TkrSessionID session = 0x9ABCDEF0;
        if (c.At != sUnbound) {
            transport = client.Connect();
            ASSERT_NE(transport, 0u);
        }
        if (c.At == sLoggedIn) {
            ASSERT_EQ(client.Login(u"admin", u"pw")->Header.bhErrorCode, 0);
            session = client.Session;
        }
        client.SendRaw(Encode(c.Frame, transport, session));
        if (c.AnswerType < 0) continue;  // a frame cut short waits for the rest
        auto answer = client.Receive();
        if (c.AnswerType == 0) {
            EXPECT_FALSE(answer) << "answered type " << int(answer->Header.bhMsgType) << " error "
                                 << answer->Header.bhErrorCode;
            continue;
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Header.bhMsgType, c.AnswerType);
        EXPECT_EQ(answer->Header.bhErrorCode, c.Error);
    }
    // Shows that the frames above did not take the server down or use up its threads: a normal
    // client still connects, logs in and gets its echo.
    ScriptedClient good(aConnect());
    ASSERT_NE(good.Connect(), 0u);
    ASSERT_EQ(good.Login(u"admin", u"pw")->Header.bhErrorCode, 0);
    EXPECT_EQ(good.Request(kEcho, "fine")->Text(), "fine");
    // A frame above 64 KiB is taken after a login, in a buffer that goes with it.
    const std::string large(100000, 'L');
    // 100000 bytes pass here, while a frame with a stated length of 70000 before login loses its
    // connection.
    EXPECT_EQ(good.Request(kEcho, large)->Text(), large);
}

// A configuration held in memory: values and streams by name.
class MemoryConfiguration : public TkrBaseComponentConfiguration {
  public:
    MemoryConfiguration() : TkrBaseComponentConfiguration(nullptr) {}
    std::map<std::u16string, os::Variant> Values;
    std::map<std::u16string, std::vector<uint8_t>> Streams;
    void SetValue(std::u16string_view aName, const os::Variant& aValue) override {
        Values[std::u16string(aName)] = aValue;
    }
    os::Variant GetValue(std::u16string_view aName, const os::Variant& aDefault) override {
        auto it = Values.find(std::u16string(aName));
        // Only a missing name gives the default; a value that was stored as empty is returned as
        // stored.
        return it == Values.end() ? aDefault : it->second;
    }
    void SetValueStream(std::u16string_view aName, os::Stream& aStream) override {
        auto& bytes = Streams[std::u16string(aName)];
        bytes.resize(static_cast<size_t>(aStream.Size()));
        // The caller may pass a stream that it has just written, with the position at the end, so
        // reading starts from 0 to match the size taken above.
        aStream.SetPosition(0);
        if (!bytes.empty()) aStream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
    void GetValueStream(std::u16string_view aName, os::Stream& aStream) override {
        auto it = Streams.find(std::u16string(aName));
        // A missing name and an empty stream both write nothing, so the caller cannot tell them
        // apart from the target stream.
        if (it != Streams.end() && !it->second.empty())
            aStream.WriteBuffer(it->second.data(), static_cast<int64_t>(it->second.size()));
    }
};

// The name of this process's effective group (for the access-group settings of the local transports).
inline std::u16string OwnGroupName() {
    const group* entry = ::getgrgid(::getegid());
    // getgrgid gives a pointer to storage that a later call may overwrite, so the name is copied
    // at once. A group without an entry gives an empty name.
    const std::string name = entry != nullptr ? entry->gr_name : "";
    // Widens byte by byte, which is right for ASCII group names.
    return std::u16string(name.begin(), name.end());
}

// A listening and a sending transport of class T over the scripted handler: a session logs in and echoes.
template <class T>
class TransportPair : public ::testing::Test {
  protected:
    void TearDown() override {
        // The client stops first, while the server is still there to take whatever the client
        // sends on closing.
        Client->SetState(krsInactive);
        Server->SetState(krsInactive);
    }
    TkrSessionID LogIn() {
        // Only the client is started here; the test must have started the server already.
        Client->SetState(krsStarted);
        int32_t version = 0;
        TkrSessionID session = 0;
        EXPECT_EQ(Client->EstablishConnection(0, u"admin", u"pw", 3000, 45015, version, session), 0u);
        return session;
    }
    // Both sides stop; the server, given a group that does not exist, fails to start.
    void ExpectAnUnknownGroupToFailTheStart() {
        Client->SetState(krsInactive);
        Server->SetState(krsInactive);
        Server->SetAccessGroup(u"kr-no-such-group");
        try {
            Server->SetState(krsStarted);
            // Reached only when the start did not raise. ADD_FAILURE records the failure and goes
            // on, and the state check below still runs.
            ADD_FAILURE() << "started with an unknown group";
        } catch (const EkrBaseException& e) {
            EXPECT_EQ(e.GetErrorCode(), DBIERR_INVALIDPARAM);
        }
        EXPECT_NE(Server->State(), krsStarted);
    }
    std::string Echo(TkrSessionID aSession, const std::string& aData) {
        // Lives on the stack and is read straight after the call, so this relies on Request having
        // run the callback by the time it returns. Transport id 0 is the one a sending pooled
        // transport accepts.
        Reply reply;
        Client->Request(0, aSession, 0, kEcho, 3000, aData.data(), static_cast<uint32_t>(aData.size()),
                        Collect, &reply);
        EXPECT_EQ(reply.Error, 0u);
        return reply.Data;
    }

    // Members are destroyed in reverse order, so the handler, declared first, outlives both
    // transports that may still call it.
    TkrComponentOwned<ScriptedHandler> Handler = krNewComponent<ScriptedHandler>();
    TkrComponentOwned<T> Server = krNewComponent<T>();
    TkrComponentOwned<T> Client = krNewComponent<T>();
};

// A broadcast reply handler; tests override ReplyReceived.
struct ReplyHandlerBase : TkrInterfacedObject, IkrBroadcastReplyHandler {
    // Both bases declare the interface methods, so each is overridden once and forwarded to
    // TkrInterfacedObject. That leaves one reference count whichever base a pointer refers to.
    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override {
        // The cast picks the subobject of the requested interface. Returning the object's other
        // base here would give the caller a pointer with the wrong method table.
        if (aIID == IkrBroadcastReplyHandler::IID) return static_cast<IkrBroadcastReplyHandler*>(this);
        return TkrInterfacedObject::ioFindInterface(aIID);
    }
};

}  // namespace kr::test_support
