// libFuzzer harness for the request buffers the engine's table cursors take from clients: insert-batch
// streams, search keys (direct keys and record buffers with field counts and partial lengths) for
// SetToKey, RecordGetForKey, RangeSet and CompareKeys, bookmarks for SetToBookmark, CompareBookmarks and
// BookmarkAsVariant, and BLOB field numbers, BLOB numbers, offsets and lengths. `make fuzz` builds it
// (build-fuzz/request_fuzzer); its seed corpus is tests/fuzz/corpus/request_fuzzer.
//
// At start an engine store of three tables (crash_engine.h) is built in a folder of its own and filled by
// the crash workload. The first input byte chooses the request kind (KR_FUZZ_ONLY=<n> fixes it), the
// second the table, the rest is the request as hostile_requests.h reads it (each request in a transaction
// that is rolled back; a refused one must change nothing); KR_FUZZ_SEEDS=<folder> writes valid seed
// inputs there.
//
// The last kind is whole messages as a client sends them: the rest of the input is a byte stream of
// frames that a connection's frame reader takes apart; each request or post (its error text and
// compression handled as the transport does) goes through the server command handler, against an engine
// of its own with one logged-in session (a frame with session 0 is sent for that session, any other
// session id as it is, except one of the store's sessions, which no client of this engine could reach) and a database with one table. Every few thousand inputs the whole store is read back
// and compared with the workload's model. Any outcome other than success or an error code (an exception, a
// sanitizer report, a change after a refusal) is a finding.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/typed_values.h"
#include "engine/remoting/command_handler.h"
#include "engine/server/bulk_test_support.h"
#include "engine/server/root_table.h"
#include "engine/server/server_database.h"
#include "engine/server/server_table_cursor.h"
#include "engine/storage/index_engine.h"
#include "engine/transport/compressors.h"
#include "engine/transport/message_frame.h"
#include "engine/transport/null_transport_test_support.h"
#include "engine/transport/wire_bytes.h"
#include "platform/exceptions.h"
#include "tests/crash/crash_engine.h"
#include "tests/hostile_requests.h"

namespace {

using namespace kr;
namespace fs = std::filesystem;
using namespace kr::hostile;

constexpr uint64_t kStoreSeed = 23;
// The kind of whole messages, after the kinds of hostile_requests.h.
constexpr int kMessageKind = rkKindCount;
constexpr int kKindCount = rkKindCount + 1;
// The largest frame or expanded payload a message input may bring.
constexpr uint64_t kMaxMessageSize = uint64_t{1} << 20;

// A transport that hands each request to the command handler and counts the answers (as a listening
// transport does: an escaping exception is answered with its converted code, an unanswered request with
// 15522). More than one answer to a request is a finding.
class MessageTransport : public test_support::NullTransport {
    KR_OS_CLASS(MessageTransport, test_support::NullTransport)
  public:
    using NullTransport::NullTransport;

    // The answer the request got (0 when it was a post).
    uint32_t Process(const TkrDataMessage& aMessage, bool aRequest) {
        fAnswers = 0;
        fError = 0;
        try {
            btProcess(aMessage);
        } catch (const std::exception&) {
            // The transport turns what escapes into an error answer.
            if (aRequest) btInternalReply(aMessage.dmMsg, ConvertCurrentException(), nullptr, 0);
        }
        if (aRequest && fAnswers == 0) btInternalReply(aMessage.dmMsg, DBIERR_KR_UNKNOWNMSG, nullptr, 0);
        if (aRequest && fAnswers != 1) Finding("a request answered more than once");
        return fError;
    }
    // The body of the last answer.
    const Bytes& LastReply() const noexcept { return fReply; }

  protected:
    void btInternalReply(TkrMsgID, uint32_t aErrorCode, const void* aData, uint32_t aLength) override {
        if (++fAnswers > 1) return;
        fError = aErrorCode;
        const auto* bytes = static_cast<const uint8_t*>(aData);
        fReply.assign(bytes, bytes + (bytes != nullptr ? aLength : 0));
    }

  private:
    int fAnswers = 0;
    uint32_t fError = 0;
    Bytes fReply;
};

// The engine, handler and session whole messages go to.
struct MessageTarget {
    TkrComponentOwned<TkrServerEngine> Engine = krNewComponent<TkrServerEngine>();
    TkrComponentOwned<TkrServerCommandHandler> Handler = krNewComponent<TkrServerCommandHandler>();
    TkrComponentOwned<MessageTransport> Transport = krNewComponent<MessageTransport>();
    std::string Folder;
    TkrSessionID Session = 0;
    uint32_t Database = 0;
    uint64_t Inputs = 0;
};

struct Fixture {
    fs::path Folder;
    std::unique_ptr<crash::EngineStore> Store;
    // The cursors the requests go to: cursors of their own, so that BLOB changes a cursor keeps aside
    // for its record's next modify do not show in the store's check, which reads through the store's.
    std::array<RequestTable, crash::kTableCount> Tables;
    crash::Model Model;
    uint64_t Inputs = 0;
    std::unique_ptr<MessageTarget> Messages;
};

// Never freed: the engine would end after the statics it uses when the process exits.
Fixture& State() {
    static auto* fixture = new Fixture;
    return *fixture;
}

// ---- whole messages ------------------------------------------------------------------------------------

// One frame as a client writes it (header version 2, no error text, not compressed).
Bytes Frame(uint8_t aType, TkrSessionID aSession, TkrMsgID aMsg, const Bytes& aBody) {
    TkrBaseHeader header;
    header.bhSessionID = aSession;
    header.bhVersion = krClientHeaderVersion;
    header.bhMsgID = aMsg;
    header.bhLength = krHeaderSize + static_cast<uint32_t>(aBody.size());
    header.bhMsgType = aType;
    Bytes frame(krHeaderSize);
    krEncodeHeader(header, frame.data());
    frame.insert(frame.end(), aBody.begin(), aBody.end());
    return frame;
}

template <class Write>
Bytes TaggedBody(Write&& aWrite) {
    TkrMemoryStream stream;
    {
        TkrWriter writer(stream);
        aWrite(writer);
        writer.FlushBuffer();
    }
    const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
    return Bytes(bytes, bytes + stream.Size32());
}

Bytes Le32Body(std::initializer_list<uint32_t> aValues) {
    Bytes body;
    for (uint32_t value : aValues) {
        uint8_t b[4];
        krPutLE32(b, value);
        body.insert(body.end(), b, b + 4);
    }
    return body;
}

// A fixed 0x121 body: "Path" and the folder as 256-byte short strings, modes and a time-out.
Bytes OpenDatabaseBody(const std::string& aFolder) {
    Bytes body;
    for (const std::string& text : {std::string("Path"), aFolder}) {
        Bytes field(256, 0);
        field[0] = static_cast<uint8_t>(std::min<size_t>(text.size(), 255));
        std::copy_n(text.begin(), field[0], field.begin() + 1);
        body.insert(body.end(), field.begin(), field.end());
    }
    body.push_back(omReadWrite);
    body.push_back(smShared);
    const Bytes timeout = Le32Body({5000});
    body.insert(body.end(), timeout.begin(), timeout.end());
    return body;
}

// Takes the input apart into frames and puts every request and post through the command handler.
void RunMessages(MessageTarget& aTarget, const uint8_t* aData, size_t aSize) {
    TkrFrameReader reader(kMaxMessageSize);
    reader.SetLargeFramesAllowed(true);
    reader.Feed(aData, aSize, [&](TkrFrameReader& aReader) {
        const TkrBaseHeader& header = aReader.Header();
        const uint8_t* payload = aReader.Payload();
        uint64_t length = aReader.PayloadLength();
        if (header.bhMsgType != krMsgRequest && header.bhMsgType != krMsgPost) return;
        if (header.bhVersion >= 1 && (header.bhFlags & mhfErrorMessage) != 0 &&
            !krReadErrorTextBlock(header.bhErrorCode, payload, length,
                                  (header.bhFlags & mhfErrorMessageIsUnicode) != 0))
            return;
        Bytes expanded;
        if (header.bhUncompressedSize != 0 && header.bhCompressType != 0) {
            krExpandPayload(header.bhCompressType, payload, length, header.bhUncompressedSize,
                            kMaxMessageSize, expanded);
            payload = expanded.data();
            length = expanded.size();
        }
        // A transport hands the handler only frames of its own client's sessions: a session of another
        // engine of this process (the request tables' store) is out of a client's reach.
        if (header.bhSessionID != 0) {
            TkrAbstractSession* session = nullptr;
            if (TkrAbstractSession::LookupByID(header.bhSessionID, session) == 0 &&
                session->ServerEngine() != aTarget.Engine.get())
                return;
        }
        TkrDataMessage message;
        message.dmMsg = header.bhMsgID;
        message.dmSessionID = header.bhSessionID == 0 ? aTarget.Session : header.bhSessionID;
        message.dmErrorCode = header.bhErrorCode;
        message.dmData = length > 0 ? const_cast<uint8_t*>(payload) : nullptr;
        message.dmDataLen = static_cast<std::ptrdiff_t>(length);
        aTarget.Transport->Process(message, header.bhMsgType == krMsgRequest);
    });
}

// Logs the session in and opens its database (what the inputs built goes with the previous session).
void OpenSession(MessageTarget& aTarget, const std::string& aFolder) {
    if (aTarget.Session != 0) aTarget.Handler->bchRemoveSession(aTarget.Transport.get(), aTarget.Session);
    int32_t version = 0;
    if (aTarget.Handler->bchAddSession(aTarget.Transport.get(), u"fuzz", u"", u"", 10000,
                                       krEngineVersionNumber, aTarget.Session, version) != 0)
        std::abort();
    TkrDataMessage open;
    Bytes body = OpenDatabaseBody(aFolder);
    open.dmMsg = 0x121;
    open.dmSessionID = aTarget.Session;
    open.dmData = body.data();
    open.dmDataLen = static_cast<std::ptrdiff_t>(body.size());
    if (aTarget.Transport->Process(open, true) != 0 || aTarget.Transport->LastReply().size() < 4)
        std::abort();
    aTarget.Database = krGetLE32(aTarget.Transport->LastReply().data());
}

// Starts the engine of the message kind with its session and database.
std::unique_ptr<MessageTarget> StartMessages(const fs::path& aFolder) {
    fs::create_directories(aFolder);
    auto target = std::make_unique<MessageTarget>();
    const std::string folder = aFolder.string();
    target->Folder = folder;
    target->Engine->SetMaxRAM(64);
    target->Engine->SetDataRoots(std::u16string(folder.begin(), folder.end()));
    target->Engine->SetActive(true);
    target->Handler->SetServerEngine(target->Engine.get());
    target->Transport->SetCommandHandler(target->Handler.get());
    OpenSession(*target, folder);
    return target;
}

// Whole-message seeds: a table built in the session's database, a cursor opened and used, then closed
// (opening a database takes long: the seeds use the one open). The frames run once here, so that the
// seeds name the ids the engine gives.
std::vector<Bytes> MessageSeeds(MessageTarget& aTarget) {
    TkrDataDictionary dictionary;
    dictionary.FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, false);
    dictionary.FieldsDescriptor().AddField(u"Name", u"", krtShortString, 20, 0, false);
    const uint32_t db = aTarget.Database;
    const Bytes build = Frame(krMsgRequest, 0, 0x211, TaggedBody([&](TkrWriter& w) {
                                  w.WriteInteger(static_cast<int32_t>(db));
                                  w.WriteBoolean(false);
                                  w.WriteString(u"T");
                                  dictionary.WriteToWriter(w, krEngineVersionNumber);
                              }));
    Bytes cursor(Frame(krMsgRequest, 0, 0x231, {}));
    {
        Bytes body = Le32Body({db});
        Bytes name(256, 0);
        name[0] = 1;
        name[1] = 'T';
        body.insert(body.end(), name.begin(), name.end());
        body.push_back(omReadWrite);
        body.push_back(smShared);
        const Bytes index = Le32Body({0});
        body.insert(body.end(), index.begin(), index.end());
        cursor = Frame(krMsgRequest, 0, 0x231, body);
    }
    RunMessages(aTarget, build.data(), build.size());
    RunMessages(aTarget, cursor.data(), cursor.size());
    uint32_t id = 0;
    if (aTarget.Transport->LastReply().size() > 0) {
        Bytes reply = aTarget.Transport->LastReply();
        TkrStaticMemoryStream stream(reply.data(), static_cast<int32_t>(reply.size()));
        TkrReader reader(stream);
        id = static_cast<uint32_t>(reader.ReadInteger());
    }
    Bytes read = Le32Body({id});
    read.insert(read.end(), {krltNoLock, 0, 0, 0, 0});
    std::vector<Bytes> seeds;
    Bytes all;
    for (const Bytes& frame :
         {build, cursor, Frame(krMsgRequest, 0, 0x223, Le32Body({db})),
          Frame(krMsgRequest, 0, 0x301, Le32Body({id})), Frame(krMsgRequest, 0, 0x321, read),
          Frame(krMsgPost, 0, 0x1F0, Le32Body({3000})), Frame(krMsgRequest, 0, 0x3FF, Le32Body({id}))}) {
        all.insert(all.end(), frame.begin(), frame.end());
        seeds.push_back(frame);
    }
    seeds.push_back(all);
    return seeds;
}

// ---- seeds ---------------------------------------------------------------------------------------------

void WriteSeed(const char* aFolder, const std::string& aName, int aKind, int aTable, const Bytes& aBytes) {
    std::ofstream out(std::string(aFolder) + "/" + aName, std::ios::binary);
    out.put(static_cast<char>(aKind));
    out.put(static_cast<char>(aTable));
    out.write(reinterpret_cast<const char*>(aBytes.data()), static_cast<std::streamsize>(aBytes.size()));
}

void WriteSeeds(const char* aFolder) {
    Fixture& state = State();
    const std::vector<Bytes> messages = MessageSeeds(*state.Messages);
    for (size_t i = 0; i < messages.size(); ++i)
        WriteSeed(aFolder, "seed-message-" + std::to_string(i), kMessageKind, 0, messages[i]);
    for (int t = 0; t < crash::kTableCount; ++t) {
        const RequestTable& table = state.Tables[static_cast<size_t>(t)];
        const TkrFieldsDescriptor& fields = *table.Cursor->Table()->FieldsDescriptor();
        std::vector<Bytes> records;
        for (int64_t id = 1000000; id < 1000003; ++id) {
            Bytes record(static_cast<size_t>(table.Cursor->RecordLength()) + 8, 0);
            fields.InitRecord(record.data());
            fields.SetRecordField(0, record.data(), &id);
            records.push_back(record);
        }
        for (int kind = 0; kind < rkKindCount; ++kind) {
            const std::vector<Bytes> seeds = RequestSeeds(static_cast<RequestKind>(kind), table, records);
            for (size_t i = 0; i < seeds.size(); ++i)
                WriteSeed(aFolder,
                          "seed-" + std::to_string(kind) + "-" + std::to_string(t) + "-" + std::to_string(i),
                          kind, t, seeds[i]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fixture& state = State();
    std::string pattern = (fs::temp_directory_path() / "kr_rfuzz_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    state.Folder = pattern;
    state.Store = std::make_unique<crash::EngineStore>(state.Folder);
    state.Store->Create();
    for (int i = 0; i < 12; ++i) {
        const auto changes = crash::NextTransaction(state.Model, kStoreSeed);
        state.Store->Apply(changes, state.Model.Transactions);
    }
    for (int t = 0; t < crash::kTableCount; ++t) {
        TkrServerTableCursor* cursor = state.Store->OpenCursor(t, omReadWrite);
        // A bulk change runs in a level of its own, so that a refused one leaves the transaction usable
        // (in the running level, its failure would mark the whole transaction corrupted).
        cursor->RequestNestedTransactions();
        state.Tables[static_cast<size_t>(t)] = {cursor, {u"ById", u"BySeqText"}, crash::kDocField};
    }
    state.Messages = StartMessages(state.Folder / "messages");
    if (const char* folder = std::getenv("KR_FUZZ_SEEDS")) WriteSeeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
    if (aSize < 2) return 0;
    static const char* only = std::getenv("KR_FUZZ_ONLY");
    const int kind = (only != nullptr ? std::atoi(only) : aData[0]) % kKindCount;
    Fixture& state = State();
    try {
        if (kind == kMessageKind) {
            // The objects inputs open stay with the session: now and then it is replaced.
            if (++state.Messages->Inputs % 2000 == 0) OpenSession(*state.Messages, state.Messages->Folder);
            RunMessages(*state.Messages, aData + 2, aSize - 2);
        } else {
            RunRequest(static_cast<RequestKind>(kind), state.Tables[aData[1] % crash::kTableCount], aData + 2,
                       aSize - 2);
        }
        // Now and then the whole store is read back through the store's own cursors: the rolled-back
        // requests left it as the model says.
        if (++state.Inputs % 5000 == 0) {
            const std::string difference = crash::Difference(state.Model.Tables, state.Store->ReadAll());
            if (!difference.empty()) Finding("the store changed: " + difference);
        }
    } catch (const EkrBaseException&) {
        // The cursor calls answer codes; an exception out of the harness's own reads is a refusal too.
    } catch (const os::Exception&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "finding: %s: %s\n", typeid(e).name(), e.what());
        std::abort();
    }
    return 0;
}
