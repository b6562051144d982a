#pragma once
// Pooled transports over socketpair connections, a command handler with scripted answers and a client
// that writes frames by hand: what the pooled-transport tests build on.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/foundation/cipher_blowfish_rc4.h"
#include "engine/foundation/errors.h"
#include "engine/transport/message_frame.h"
#include "engine/transport/pooled_transport.h"
#include "engine/transport/stream_connections.h"
#include "engine/transport/wire_bytes.h"
#include "platform/thread.h"

namespace kr::test_support {

// Message ids the command handler knows.
inline constexpr TkrMsgID kEcho = 0x100;         // answers its payload
inline constexpr TkrMsgID kSilent = 0x101;       // answers nothing
inline constexpr TkrMsgID kRaise = 0x102;        // raises 9986 "bad thing"
inline constexpr TkrMsgID kTwice = 0x103;        // answers twice
inline constexpr TkrMsgID kSlow = 0x104;         // answers after 300 ms

class ScriptedHandler : public TkrBaseCommandHandler {
    KR_OS_CLASS(ScriptedHandler, TkrBaseCommandHandler)
  public:
    explicit ScriptedHandler(os::Component* aOwner) : TkrBaseCommandHandler(aOwner) {}
    std::mutex Lock;
    std::vector<TkrSessionID> Added, Failed, Removed;
    std::vector<std::u16string> UserNames;
    std::atomic<uint32_t> NextSession{100};
    std::atomic<int> SecondReplyErrors{0};
    std::atomic<int> SlowStarted{0};
    std::atomic<int> Processed{0};

    void bchProcess(const TkrDataMessage& aMessage) override {
        Processed.fetch_add(1);
        switch (aMessage.dmMsg) {
            case kEcho:
                TkrBaseTransport::Reply(aMessage.dmMsg, 0, aMessage.dmData, static_cast<uint32_t>(aMessage.dmDataLen));
                return;
            case kRaise:
                throw EkrBaseException(DBIERR_INVALIDPARAM, u"bad thing");
            case kTwice:
                TkrBaseTransport::Reply(aMessage.dmMsg, 0, "one", 3);
                try {
                    TkrBaseTransport::Reply(aMessage.dmMsg, 0, "two", 3);
                } catch (const EkrBaseException& e) {
                    if (e.GetErrorCode() == DBIERR_INVALIDHNDL) SecondReplyErrors.fetch_add(1);
                }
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
    uint32_t bchAddSession(TkrBaseTransport*, const std::u16string& aUserName, const std::u16string& aPassword,
                           const std::u16string&, int32_t, int32_t, TkrSessionID& aSessionID,
                           int32_t& aServerVersion) override {
        if (aPassword != u"pw") return DBIERR_INVALIDUSRPASS;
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
    explicit SocketPairServer(os::Component* aOwner) : TkrBasePooledTransport(aOwner) { SetMode(krtmListen); }
    std::u16string GetName() override { return u"SocketPair"; }
    // The client end of a new connection.
    int Connect(std::u16string aAddress = u"10.0.0.1") {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw EkrBaseException(DBIERR_SERVERNOTFOUND);
        TkrStreamServerConnection::Accept(this, fds[0], std::move(aAddress));
        if (WaitingThreads() <= 0) btAddServerThread();
        return fds[1];
    }

  protected:
    TkrBaseClientConnection* btCreateClientConnection() override { throw EkrBaseException(DBIERR_NOTSUPPORTED); }
    void scStarting() override {
        TkrBasePooledTransport::scStarting();
        btSetServerStarted(true);
        btAddServerThread();
    }
};

// A sending pooled transport whose connections go to a SocketPairServer.
class SocketPairClient : public TkrBasePooledTransport {
    KR_OS_CLASS(SocketPairClient, TkrBasePooledTransport)
  public:
    explicit SocketPairClient(os::Component* aOwner) : TkrBasePooledTransport(aOwner) {}
    SocketPairServer* Server = nullptr;
    std::u16string GetName() override { return u"SocketPairClient"; }

  protected:
    TkrBaseClientConnection* btCreateClientConnection() override {
        if (Server == nullptr || Server->State() != krsStarted) throw EkrBaseException(DBIERR_SERVERNOTFOUND);
        return new TkrStreamClientConnection(this, Server->Connect(u"10.0.0.2"));
    }
};

// What a reply callback was called with.
struct Reply {
    std::atomic<int> Calls{0};
    uint32_t Error = 0;
    std::string Data;
};
inline void Collect(TkrMsgID, uint32_t aError, const void* aData, uint32_t aLength, void* aCookie) {
    auto& reply = *static_cast<Reply*>(aCookie);
    reply.Error = aError;
    reply.Data.assign(static_cast<const char*>(aData), aLength);
    reply.Calls.fetch_add(1);
}

struct Frame {
    TkrBaseHeader Header;
    std::vector<uint8_t> Payload;
    std::string Text() const { return std::string(Payload.begin(), Payload.end()); }
};

// Writes and reads frames by hand on one socket.
class ScriptedClient {
  public:
    explicit ScriptedClient(int aFd) : fFd(aFd) {}
    ~ScriptedClient() { ::close(fFd); }
    int Fd() const { return fFd; }

    void Send(uint8_t aType, TkrTransportID aTransport, TkrSessionID aSession, TkrMsgID aMsg, const void* aData = nullptr,
              uint32_t aLength = 0, uint8_t aVersion = krClientHeaderVersion) {
        krWriteFrame(fFd, aVersion, aTransport, aSession, 0, aMsg, aType, 0, 0, 0, aData, aLength);
    }
    void SendRaw(const std::vector<uint8_t>& aBytes) {
        if (::send(fFd, aBytes.data(), aBytes.size(), MSG_NOSIGNAL) < 0) {
        }
    }
    // The next frame, or nothing when the server closed the connection (or nothing came in 5 s).
    std::optional<Frame> Receive() {
        uint8_t header[krHeaderSize];
        if (!ReceiveAll(header, krHeaderSize)) return std::nullopt;
        Frame frame;
        frame.Header = krDecodeHeader(header);
        frame.Payload.resize(frame.Header.bhLength - krHeaderSize);
        if (!ReceiveAll(frame.Payload.data(), frame.Payload.size())) return std::nullopt;
        return frame;
    }
    // Connect: answers the transport handle and keeps the marker.
    TkrTransportID Connect(uint32_t aHeartbeat = 10000) {
        uint8_t interval[4];
        krPutLE32(interval, aHeartbeat);
        Send(krMsgConnect, 0, 0, 0, interval, 4);
        auto answer = Receive();
        if (!answer || answer->Header.bhMsgType != krMsgConnectAnswer || answer->Payload.size() != 4) return 0;
        Marker = krGetLE32(answer->Payload.data());
        return Transport = answer->Header.bhTransportID;
    }
    // Login: answers the answer frame.
    std::optional<Frame> Login(std::u16string aUser, std::u16string aPassword, int32_t aVersion = 45015,
                               std::string_view aKey = krDefaultConnectionKey()) {
        TkrBlowFishRC4 cipher(aKey);
        uint8_t record[krLoginRecordSize];
        krBuildLoginRecord(cipher, aUser, aPassword, 3000, aVersion, record);
        Send(krMsgLogin, Transport, 0, 1, record, krLoginRecordSize);
        auto answer = Receive();
        if (answer && answer->Header.bhErrorCode == 0 && answer->Payload.size() == 8)
            Session = krGetLE32(answer->Payload.data());
        return answer;
    }
    std::optional<Frame> Request(TkrMsgID aMsg, std::string aData = {}) {
        Send(krMsgRequest, Transport, Session, aMsg, aData.data(), static_cast<uint32_t>(aData.size()));
        return Receive();
    }
    TkrTransportID Transport = 0;
    uint32_t Marker = 0;
    TkrSessionID Session = 0;

  private:
    bool ReceiveAll(uint8_t* aData, size_t aLength) {
        while (aLength > 0) {
            pollfd p{fFd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return false;
            const ssize_t n = ::recv(fFd, aData, aLength, 0);
            if (n <= 0) return false;
            aData += n;
            aLength -= static_cast<size_t>(n);
        }
        return true;
    }
    int fFd;
};

}  // namespace kr::test_support
