#pragma once
// Test support for the command handler: a transport that hands requests to btProcess and keeps the
// reply (answering as a listening transport does: an escaping exception becomes its converted code,
// a request nobody answered 15522), over a started local engine in a temporary folder, with a request
// log kept in memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/event_log_test_support.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/typed_values.h"
#include "engine/remoting/command_handler.h"
#include "engine/server/engine_interface.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/transport/null_transport_test_support.h"
#include "engine/transport/wire_bytes.h"

namespace kr::test_remoting {

struct Answer {
    TkrMsgID Msg = 0;
    uint32_t Error = 0;
    std::string Data;
    int Replies = 0;  // how many replies the request got (the wire carries one)
};

class HarnessTransport : public test_support::NullTransport {
    KR_OS_CLASS(HarnessTransport, test_support::NullTransport)
  public:
    explicit HarnessTransport(os::Component* aOwner) : NullTransport(aOwner) {
        Connected = true;
        Connections = 1;
        DisplayName = u"Harness";
    }

    // Processes one request of session aSession and answers what the client would receive.
    Answer Send(TkrSessionID aSession, TkrMsgID aMsg, const std::string& aBody) {
        fAnswer = Answer{};
        std::string body = aBody;  // a copy the handler may not write past
        TkrDataMessage message;
        message.dmMsg = aMsg;
        message.dmSessionID = aSession;
        message.dmData = body.empty() ? nullptr : body.data();
        message.dmDataLen = static_cast<std::ptrdiff_t>(body.size());
        try {
            btProcess(message);
        } catch (const std::exception&) {
            const uint32_t code = ConvertCurrentException();
            btInternalReply(aMsg, code, nullptr, 0);
        }
        if (fAnswer.Replies == 0) btInternalReply(aMsg, DBIERR_KR_UNKNOWNMSG, nullptr, 0);
        return fAnswer;
    }

  protected:
    void btInternalReply(TkrMsgID aMsgID, uint32_t aErrorCode, const void* aData, uint32_t aLen) override {
        if (fAnswer.Replies++ > 0) return;
        fAnswer.Msg = aMsgID;
        fAnswer.Error = aErrorCode;
        fAnswer.Data.assign(static_cast<const char*>(aData), aData != nullptr ? aLen : 0);
    }

  private:
    Answer fAnswer;
};

// Builders of request bodies.
class Body {
  public:
    Body& U8(uint8_t aValue) {
        fBytes.push_back(static_cast<char>(aValue));
        return *this;
    }
    Body& U32(uint32_t aValue) {
        uint8_t b[4];
        krPutLE32(b, aValue);
        fBytes.append(reinterpret_cast<char*>(b), 4);
        return *this;
    }
    Body& I64(int64_t aValue) {
        return U32(static_cast<uint32_t>(aValue))
            .U32(static_cast<uint32_t>(static_cast<uint64_t>(aValue) >> 32));
    }
    Body& SStr(std::string_view aAnsi) {
        std::string s(256, '\0');
        s[0] = static_cast<char>(aAnsi.size());
        s.replace(1, aAnsi.size(), aAnsi);
        fBytes += s;
        return *this;
    }
    Body& Raw(std::string_view aBytes) {
        fBytes += aBytes;
        return *this;
    }
    const std::string& Bytes() const { return fBytes; }
    operator const std::string&() const { return fBytes; }

  private:
    std::string fBytes;
};

// A tagged body written with the foundation's writer.
template <class Write>
std::string Tagged(Write&& aWrite) {
    TkrMemoryStream stream;
    {
        TkrWriter writer(stream);
        aWrite(writer);
        writer.FlushBuffer();
    }
    return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size32()));
}

// A reader over a reply body.
class ReplyReader {
  public:
    explicit ReplyReader(const std::string& aData)
        : fData(aData), fStream(fData.data(), static_cast<int32_t>(fData.size())), fReader(fStream) {}
    TkrReader& operator*() { return fReader; }
    TkrReader* operator->() { return &fReader; }

  private:
    std::string fData;
    TkrStaticMemoryStream fStream;
    TkrReader fReader;
};

inline uint32_t Le32(const std::string& aData, size_t aOffset = 0) {
    return krGetLE32(reinterpret_cast<const uint8_t*>(aData.data()) + aOffset);
}

class HandlerFixture : public test_local::EngineFixture {
  protected:
    HandlerFixture() {
        Engine->SetDataRoots(test_local::Text(Dir.Path()));
        Start();
        Handler->SetServerEngine(Engine.get());
        Transport->SetCommandHandler(Handler.get());
        Log->SetEnabled(true);
        Handler->SetEventLog(Log.get());
        Session = Login(u"");
    }
    ~HandlerFixture() override {
        Transport.reset();
        Handler.reset();
    }

    // A session as a transport opens it for a client at aRemoteAddress ("" for this host).
    TkrSessionID Login(const std::u16string& aRemoteAddress) {
        TkrSessionID id = 0;
        int32_t version = 0;
        EXPECT_EQ(Handler->bchAddSession(Transport.get(), u"user", u"", aRemoteAddress, 10000,
                                         krEngineVersionNumber, id, version),
                  0u);
        return id;
    }
    Answer Send(TkrMsgID aMsg, const std::string& aBody = {}) {
        return Transport->Send(Session, aMsg, aBody);
    }

    // Every line the request log received since the last call.
    std::vector<std::u16string> TakeLog() {
        std::vector<std::u16string> lines;
        for (const auto& entry : Log->fEntries) lines.push_back(entry->GetMsg());
        Log->fEntries.clear();
        return lines;
    }

    TkrComponentOwned<test_support::MemoryLog> Log = krNewComponent<test_support::MemoryLog>();
    TkrComponentOwned<TkrServerCommandHandler> Handler = krNewComponent<TkrServerCommandHandler>();
    TkrComponentOwned<HarnessTransport> Transport = krNewComponent<HarnessTransport>();
    TkrSessionID Session = 0;
};

// A record of aCursor's table whose first field is aK, as the client sends it (the record length).
inline std::string RecordOf(TkrAbstractCursor* aCursor, int32_t aK) {
    const auto size = static_cast<size_t>(aCursor->acGetTableDescriptor()->FieldsDescriptor().RecordLength());
    PkrByteArray buffer = aCursor->RecordBufferAlloc();
    aCursor->SetFieldAsVariantSelf(buffer, 0, os::Variant(aK));
    std::string bytes(reinterpret_cast<const char*>(buffer), size);
    aCursor->RecordBufferFree(buffer);
    return bytes;
}

// A handler fixture with a database open on the temporary folder.
class DatabaseFixture : public HandlerFixture {
  protected:
    DatabaseFixture() {
        const Answer answer =
            Send(0x121, Body().SStr("Path").SStr(Dir.Path().string()).U8(omReadWrite).U8(smShared).U32(5000));
        EXPECT_EQ(answer.Error, 0u);
        Db = Le32(answer.Data);
    }

    static std::unique_ptr<TkrDataDictionary> Dictionary() {
        auto dictionary = std::make_unique<TkrDataDictionary>();
        TkrFieldsDescriptor& fields = dictionary->FieldsDescriptor();
        fields.AddField(u"K", u"", krtInt32, 0, 0, false);
        fields.AddField(u"Name", u"", krtShortString, 20, 0, false);
        TkrIndexDescriptor& index = dictionary->IndicesDescriptor()->AddIndex(u"ByK", 0, idAll, u"");
        static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"K");
        return dictionary;
    }
    // 0x211 in the form without scope and password.
    std::string BuildBody(std::u16string_view aTable) const {
        return Tagged([&](TkrWriter& w) {
            w.WriteInteger(static_cast<int32_t>(Db));
            w.WriteBoolean(false);
            w.WriteString(aTable);
            Dictionary()->WriteToWriter(w, krEngineVersionNumber);
        });
    }
    std::string TableBody(std::u16string_view aTable) const {
        return Tagged([&](TkrWriter& w) {
            w.WriteInteger(static_cast<int32_t>(Db));
            w.WriteString(aTable);
            w.WriteString(u"");
        });
    }
    std::vector<std::u16string> Tables() {
        const Answer answer = Send(0x223, Body().U32(Db));
        EXPECT_EQ(answer.Error, 0u);
        ReplyReader reader(answer.Data);
        std::vector<std::u16string> names;
        reader->ReadListBegin();
        while (!reader->EndOfList()) names.push_back(reader->ReadString());
        return names;
    }
    // The transaction level, -1 outside a transaction (the engine answers 10257 there, with a zeroed record).
    int32_t Level() {
        const Answer answer = Send(0x206, Body().U32(Db));
        EXPECT_EQ(answer.Data.size(), 4u);
        if (answer.Error == DBIERR_NOACTIVETRAN) {
            EXPECT_EQ(Le32(answer.Data), 0u);
            return -1;
        }
        EXPECT_EQ(answer.Error, 0u);
        return static_cast<int32_t>(Le32(answer.Data));
    }

    uint32_t Db = 0;
};

}  // namespace kr::test_remoting
