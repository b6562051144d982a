#pragma once
// Test support for the remote engine: a client transport that hands every request to a command handler
// over a local engine in this process (the handler's test transport answers), counting what it sends;
// a fake server can answer in its place. Over it a started remote engine.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/client/remote_server_engine.h"
#include "engine/remoting/remoting_test_support.h"

namespace kr::test_client {

class LoopbackTransport : public TkrBaseDirectTransport {
    KR_OS_CLASS(LoopbackTransport, TkrBaseDirectTransport)

  public:
    using TkrBaseDirectTransport::TkrBaseDirectTransport;

    test_remoting::HarnessTransport* Server = nullptr;
    TkrServerCommandHandler* Handler = nullptr;
    // The message ids of every request sent, in order.
    std::vector<TkrMsgID> Sent;
    // When set, the protocol version the server announces at login.
    int32_t ServerVersion = 0;
    // A fake server: answers a request when it returns true.
    std::function<bool(TkrMsgID aMsg, const std::string& aBody, test_remoting::Answer& aAnswer)> Fake;

    uint32_t EstablishConnection(TkrTransportID, const std::u16string& aUserName,
                                 const std::u16string& aPassword, int32_t aTimeOut, int32_t aClientVersion,
                                 int32_t& aServerVersion, TkrSessionID& aSessionID) override {
        const uint32_t result = Handler->bchAddSession(Server, aUserName, aPassword, u"", aTimeOut,
                                                       aClientVersion, aSessionID, aServerVersion);
        if (ServerVersion != 0) aServerVersion = ServerVersion;
        return result;
    }
    void Request(TkrTransportID, TkrSessionID aSessionID, int32_t, TkrMsgID aMsgID, uint32_t,
                 const void* aData, uint32_t aLen, TkrReplyCallback aCallback, void* aCookie) override {
        Sent.push_back(aMsgID);
        if (Silent) return;
        const std::string body(static_cast<const char*>(aData), aData != nullptr ? aLen : 0);
        test_remoting::Answer answer;
        if (!(Fake && Fake(aMsgID, body, answer))) answer = Server->Send(aSessionID, aMsgID, body);
        aCallback(answer.Msg, answer.Error, answer.Data.data(), static_cast<uint32_t>(answer.Data.size()),
                  aCookie);
    }
    void Post(TkrTransportID, TkrSessionID aSessionID, int32_t, TkrMsgID aMsgID, const void* aData,
              uint32_t aLen, uint32_t) override {
        Sent.push_back(aMsgID);
        Server->Send(aSessionID, aMsgID,
                     std::string(static_cast<const char*>(aData), aData != nullptr ? aLen : 0));
    }
    void Broadcast(TkrMsgID, int32_t, const void*, uint32_t, uint32_t) override {}
    void TerminateConnection(TkrTransportID, TkrSessionID aSessionID, uint32_t) override {
        Terminated.push_back(aSessionID);
        Handler->bchRemoveSession(Server, aSessionID);
    }
    bool IsConnected() override { return true; }
    int32_t ConnectionCount() override { return 1; }
    std::u16string GetName() override { return u"Loopback"; }

    std::vector<TkrSessionID> Terminated;
    // The transport returns without calling back.
    bool Silent = false;
};

// A local engine with a command handler, and a started remote engine whose transport reaches it.
class RemoteFixture : public test_remoting::HandlerFixture {
  protected:
    RemoteFixture() {
        Client->SetServerName(u"Loopback");
        Client->Server = Transport.get();
        Client->Handler = Handler.get();
        Remote->SetTransport(Client.get());
        Client->SetActive(true);
        Remote->SetActive(true);
        Log->SetEnabled(false);
    }
    ~RemoteFixture() override {
        Remote.reset();
        Client.reset();
    }

    // A remote session, and a database on the fixture's folder.
    TkrAbstractSession* OpenSession() {
        TkrAbstractSession* session = nullptr;
        EXPECT_EQ(Remote->SessionOpen(session, u"user", u"", u"", 10000), 0u);
        return session;
    }
    TkrAbstractDatabase* OpenDatabase(TkrAbstractSession* aSession) {
        TkrAbstractDatabase* database = nullptr;
        EXPECT_EQ(aSession->DatabaseOpen(database, u"Path", test_local::Text(Dir.Path()), nullptr,
                                         omReadWrite, smShared, 10000),
                  0u);
        return database;
    }
    // A table "T" (K Int32 with the unique index ByK, Name) with keys aFirst .. aLast, and a cursor on it.
    TkrAbstractCursor* OpenTable(TkrAbstractDatabase* aDatabase, int32_t aFirst, int32_t aLast) {
        if (aDatabase->TableBuild(false, u"T", u"", Dictionary().get(), tsPersistent, false) != 0)
            return nullptr;
        TkrAbstractCursor* cursor = nullptr;
        EXPECT_EQ(aDatabase->CursorOpen(cursor, u"T", u"", omReadWrite, smShared, 5000, false), 0u);
        if (cursor == nullptr) return nullptr;
        EXPECT_EQ(cursor->SwitchToIndex(u"ByK", -1, false), 0u);
        PkrByteArray buffer = cursor->RecordBufferAlloc();
        for (int32_t k = aFirst; k <= aLast; ++k) {
            cursor->RecordBufferClear(buffer);
            cursor->SetFieldAsVariantSelf(buffer, 0, os::Variant(k));
            EXPECT_EQ(cursor->RecordInsert(krltNoLock, buffer), 0u);
        }
        cursor->RecordBufferFree(buffer);
        return cursor;
    }
    static std::unique_ptr<TkrDataDictionary> Dictionary() {
        auto dictionary = std::make_unique<TkrDataDictionary>();
        dictionary->FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, false);
        dictionary->FieldsDescriptor().AddField(u"Name", u"", krtShortString, 20, 0, false);
        TkrIndexDescriptor& index = dictionary->EnsureIndicesDescriptor().AddIndex(u"ByK", 0, idNone, u"");
        static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"K");
        return dictionary;
    }
    // Messages sent since the last call.
    std::vector<TkrMsgID> TakeSent() {
        std::vector<TkrMsgID> sent = std::move(Client->Sent);
        Client->Sent.clear();
        return sent;
    }

    TkrComponentOwned<LoopbackTransport> Client = krNewComponent<LoopbackTransport>();
    TkrComponentOwned<TkrRemoteServerEngine> Remote = krNewComponent<TkrRemoteServerEngine>();
};

}  // namespace kr::test_client
