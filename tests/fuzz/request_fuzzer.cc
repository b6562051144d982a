// libFuzzer harness for the request buffers the engine's table cursors take from clients: insert-batch
// streams, search keys (direct keys and record buffers with field counts and partial lengths) for
// SetToKey, RecordGetForKey, RangeSet and CompareKeys, bookmarks for SetToBookmark, CompareBookmarks and
// BookmarkAsVariant, and BLOB field numbers, BLOB numbers, offsets and lengths. Build it like
// reader_fuzzer.cc, with <build>/libkr_server.a before the storage library and
// tests/crash/crash_engine.cc beside tests/crash/crash_store.cc.
//
// At start an engine store of three tables (crash_engine.h) is built in a folder of its own and filled by
// the crash workload. The first input byte chooses the request kind (KR_FUZZ_ONLY=<n> fixes it), the
// second the table; KR_FUZZ_SEEDS=<folder> writes valid seed inputs there. Every request runs in a
// transaction that is rolled back. A request the engine refuses must change nothing: the record count
// and each index's key count stay, and a refused BLOB change leaves the BLOB's length. Every few thousand
// inputs the whole store is read back and compared with the workload's model. Any engine answer other
// than success or an error code (an exception, a sanitizer report, a change after a refusal) is a
// finding.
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
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/bulk_test_support.h"
#include "engine/server/root_table.h"
#include "engine/server/server_database.h"
#include "engine/server/server_table_cursor.h"
#include "engine/storage/index_engine.h"
#include "platform/exceptions.h"
#include "tests/crash/crash_engine.h"

namespace {

using namespace kr;
namespace fs = std::filesystem;
using crash::Bytes;

enum Target : uint8_t { tInsertBatch, tKeys, tBookmarks, tBlobs, tTargetCount };

constexpr uint64_t kStoreSeed = 23;
constexpr const char16_t* kIndexes[] = {u"ById", u"BySeqText"};

struct Fixture {
    fs::path Folder;
    std::unique_ptr<crash::EngineStore> Store;
    // The cursors the requests go to: cursors of their own, so that BLOB changes a cursor keeps aside
    // for its record's next modify do not show in the store's check, which reads through the store's.
    std::array<TkrServerTableCursor*, crash::kTableCount> Cursors{};
    crash::Model Model;
    uint64_t Inputs = 0;
};

// Never freed: the engine would end after the statics it uses when the process exits.
Fixture& State() {
    static auto* fixture = new Fixture;
    return *fixture;
}

[[noreturn]] void Finding(const std::string& aWhat) {
    std::fprintf(stderr, "finding: %s\n", aWhat.c_str());
    std::abort();
}

// Reads little-endian numbers from the front of the input; zero once it is used up.
struct Input {
    const uint8_t* At;
    size_t Left;
    template <class T>
    T Take() {
        T value{};
        const size_t n = std::min(sizeof(T), Left);
        std::memcpy(&value, At, n);
        At += n;
        Left -= n;
        return value;
    }
    // The next aCount bytes (fewer when the input ends), copied into a buffer of exactly aSize bytes so
    // that a read past the size a request promises is seen by the sanitizer.
    Bytes Buffer(size_t aCount, size_t aSize) {
        Bytes bytes(aSize, 0);
        const size_t n = std::min({aCount, Left, aSize});
        if (n > 0) std::memcpy(bytes.data(), At, n);
        At += n;
        Left -= n;
        return bytes;
    }
    Bytes Rest() { return Buffer(Left, Left); }
};

// What a refused request must leave as it was.
struct Counts {
    uint32_t Records = 0;
    uint32_t Keys[2] = {};
    bool operator==(const Counts&) const = default;
};

Counts CountsOf(TkrServerTableCursor* aCursor) {
    Counts counts;
    int32_t current = 0;
    aCursor->GetIndexID(current);
    if (const uint32_t code = aCursor->GetRecordCountEx(rcoTotalRecordCount, counts.Records, false))
        Finding("the record count answers " + std::to_string(code));
    for (int i = 0; i < 2; ++i) {
        uint32_t code = aCursor->SwitchToIndex(kIndexes[i], 0, false);
        if (code == 0) code = aCursor->GetRecordCountEx(rcoTotalKeyCount, counts.Keys[i], false);
        if (code != 0) Finding("the key count answers " + std::to_string(code));
    }
    aCursor->SwitchToIndex({}, current, false);
    return counts;
}

void ExpectUnchanged(uint32_t aCode, const Counts& aBefore, TkrServerTableCursor* aCursor,
                     const char* aWhat) {
    if (aCode == 0) return;
    if (!(CountsOf(aCursor) == aBefore)) Finding(std::string("a refused ") + aWhat + " changed the table");
}

size_t KeyLength(TkrServerTableCursor* aCursor) {
    return static_cast<size_t>(aCursor->IndexEngine()->KeyEngine().KeyLength());
}
size_t RecordLength(TkrServerTableCursor* aCursor) { return static_cast<size_t>(aCursor->RecordLength()); }

// ---- the requests -------------------------------------------------------------------------------------

void InsertBatch(TkrServerTableCursor* aCursor, Input& aInput) {
    const Counts before = CountsOf(aCursor);
    const Bytes bytes = aInput.Rest();
    auto stream = test_bulk::BatchWriter::StreamOf(bytes);
    ExpectUnchanged(aCursor->RecordInsertBatch(*stream), before, aCursor, "insert batch");
}

// A search key: a direct key of the index's key length or a record buffer of the record length (the
// sizes the requests promise), with the field count and partial length the input gives.
struct Key {
    int32_t FieldCount;
    int32_t PartialLen;
    bool Direct;
    Bytes Data;
};

Key TakeKey(TkrServerTableCursor* aCursor, Input& aInput) {
    Key key;
    const auto flags = aInput.Take<uint8_t>();
    key.Direct = (flags & 1) != 0;
    // Mostly small counts and lengths, now and then any 32-bit value.
    key.FieldCount = (flags & 2) != 0 ? aInput.Take<int32_t>() : aInput.Take<int8_t>();
    key.PartialLen = (flags & 4) != 0 ? aInput.Take<int32_t>() : aInput.Take<int8_t>();
    const size_t size = key.Direct ? KeyLength(aCursor) : RecordLength(aCursor);
    key.Data = aInput.Buffer(aInput.Take<uint8_t>() * 4u, size);
    return key;
}

void Keys(TkrServerTableCursor* aCursor, Input& aInput) {
    const auto op = aInput.Take<uint8_t>();
    if (aCursor->SwitchToIndex(kIndexes[op & 1], 0, false) != 0) Finding("switch index");
    Key key = TakeKey(aCursor, aInput);
    const Counts before = CountsOf(aCursor);
    Bytes record(RecordLength(aCursor) + 8);
    uint32_t code = 0;
    switch ((op >> 1) % 4) {
        case 0:
            code = aCursor->SetToKey(static_cast<TkrSearchKeyAction>(aInput.Take<uint8_t>() % 5),
                                     key.FieldCount, key.PartialLen, key.Direct, key.Data.data());
            if (code == 0) aCursor->RecordGetNext(krltNoLock, record.data());
            break;
        case 1:
            code = aCursor->RecordGetForKey(key.FieldCount, key.PartialLen, key.Direct, key.Data.data(),
                                            record.data(), (op & 0x10) != 0, true);
            break;
        case 2: {
            Key high = TakeKey(aCursor, aInput);
            code = aCursor->RangeSet(key.FieldCount, key.PartialLen, key.Direct, key.Data.data(),
                                     (op & 0x10) != 0, high.FieldCount, high.PartialLen, high.Direct,
                                     high.Data.data(), (op & 0x20) != 0);
            if (code == 0) {
                aCursor->SetToBegin();
                for (int i = 0; i < 4 && aCursor->RecordGetNext(krltNoLock, record.data()) == 0; ++i) {
                }
            }
            aCursor->RangeReset();
            break;
        }
        default: {
            const bool direct2 = (op & 0x10) != 0;
            Bytes other = aInput.Buffer(aInput.Left, direct2 ? KeyLength(aCursor) : RecordLength(aCursor));
            TkrValueRelationship relation{};
            code = aCursor->CompareKeys(key.FieldCount, key.PartialLen, key.Direct, key.Data.data(), direct2,
                                        other.data(), relation);
            break;
        }
    }
    ExpectUnchanged(code, before, aCursor, "key request");
}

// The size of the current index's bookmarks (the smallest buffer GetBookmark fills).
uint32_t BookmarkSize(TkrServerTableCursor* aCursor) {
    Bytes buffer(4096);
    for (uint32_t size = 1; size <= buffer.size(); ++size)
        if (aCursor->GetBookmark(buffer.data(), size) == 0) return size;
    Finding("no bookmark size");
}

void Bookmarks(TkrServerTableCursor* aCursor, Input& aInput) {
    const auto op = aInput.Take<uint8_t>();
    if (aCursor->SwitchToIndex(kIndexes[op & 1], 0, false) != 0) Finding("switch index");
    aCursor->SetToBegin();
    Bytes record(RecordLength(aCursor) + 8);
    aCursor->RecordGetNext(krltNoLock, record.data());
    // Mostly the true size; sometimes one the input claims (the buffer then has exactly that size).
    uint32_t size = BookmarkSize(aCursor);
    if ((op & 2) != 0) size = aInput.Take<uint16_t>() % 600u;
    Bytes first = aInput.Buffer(size, size);
    Bytes second = aInput.Buffer(size, size);
    const Counts before = CountsOf(aCursor);
    uint32_t code = 0;
    switch ((op >> 2) % 3) {
        case 0:
            code = aCursor->SetToBookmark(first.data(), size);
            if (code == 0) aCursor->RecordGet(krltNoLock, record.data());
            break;
        case 1: {
            TkrValueRelationship relation{};
            code = aCursor->CompareBookmarks(first.data(), second.data(), size, relation);
            break;
        }
        default: {
            os::Variant value;
            code = aCursor->BookmarkAsVariant(first.data(), size, value);
            break;
        }
    }
    ExpectUnchanged(code, before, aCursor, "bookmark request");
}

void Blobs(TkrServerTableCursor* aCursor, Input& aInput) {
    const auto op = aInput.Take<uint8_t>();
    const int32_t field = (op & 1) != 0 ? aInput.Take<int8_t>() : 3;
    // A BLOB number of a record of the table, moved by the input now and then, or any number.
    int64_t blobNr = 0;
    if ((op & 2) != 0) {
        blobNr = aInput.Take<int64_t>();
    } else {
        if (aCursor->SwitchToIndex(kIndexes[0], 0, false) != 0) Finding("switch index");
        aCursor->SetToBegin();
        Bytes record(RecordLength(aCursor) + 8);
        for (int skip = aInput.Take<uint8_t>() % 8; skip >= 0; --skip)
            if (aCursor->RecordGetNext(krltNoLock, record.data()) != 0) break;
        bool isNull = false;
        aCursor->Table()->FieldsDescriptor()->GetRecordField(3, record.data(), isNull, &blobNr);
        blobNr += aInput.Take<int8_t>() / 32;
    }
    const auto offset = (op & 4) != 0 ? aInput.Take<uint32_t>() : aInput.Take<uint16_t>();
    const auto length = (op & 8) != 0 ? aInput.Take<uint32_t>() : aInput.Take<uint16_t>();
    uint32_t lengthBefore = 0;
    const bool known = aCursor->BlobGetLength(field, blobNr, lengthBefore, false) == 0;
    const Counts before = CountsOf(aCursor);
    uint32_t code = 0;
    switch ((op >> 4) % 4) {
        case 0: {
            TkrMemoryStream stream;
            code = aCursor->BlobRead(field, blobNr, offset, length, stream, (op & 0x40) != 0);
            if (code == 0 && static_cast<uint64_t>(stream.Size()) > length)
                Finding("a BLOB read gave more than it was asked");
            break;
        }
        case 1: {
            // The data buffer holds the length the request names (at most 1 MB here).
            const uint32_t n = std::min<uint32_t>(length, 1u << 20);
            const Bytes data = aInput.Buffer(n, n);
            code = aCursor->BlobWrite(field, blobNr, offset, n, data.data());
            break;
        }
        case 2:
            code = aCursor->BlobTruncate(field, blobNr, length);
            break;
        default: {
            uint32_t value = 0;
            code = aCursor->BlobGetLength(field, blobNr, value, (op & 0x40) != 0);
            break;
        }
    }
    ExpectUnchanged(code, before, aCursor, "BLOB request");
    uint32_t lengthAfter = 0;
    if (code != 0 && known &&
        (aCursor->BlobGetLength(field, blobNr, lengthAfter, false) != 0 || lengthAfter != lengthBefore))
        Finding("a refused BLOB request changed the BLOB's length");
}

// ---- seeds ---------------------------------------------------------------------------------------------

void WriteSeed(const char* aFolder, Target aTarget, int aNumber, const Bytes& aPayload) {
    std::ofstream out(
        std::string(aFolder) + "/seed-" + std::to_string(aTarget) + "-" + std::to_string(aNumber),
        std::ios::binary);
    out.put(static_cast<char>(aTarget));
    out.put(static_cast<char>(aNumber % crash::kTableCount));
    out.write(reinterpret_cast<const char*>(aPayload.data()), static_cast<std::streamsize>(aPayload.size()));
}

void WriteSeeds(const char* aFolder) {
    Fixture& state = State();
    for (int t = 0; t < crash::kTableCount; ++t) {
        TkrServerTableCursor* cursor = state.Cursors[static_cast<size_t>(t)];
        const TkrFieldsDescriptor& fields = *cursor->Table()->FieldsDescriptor();
        // An insert batch of three records, two with BLOBs.
        test_bulk::BatchWriter writer(fields, cursor->Table()->BlobFields());
        for (int64_t k = 0; k < 3; ++k) {
            Bytes record(RecordLength(cursor) + 8, 0);
            fields.InitRecord(record.data());
            const int64_t id = 1000000 + k;
            fields.SetRecordField(0, record.data(), &id);
            std::optional<Bytes> blob;
            if (k != 1) blob = Bytes(static_cast<size_t>(10 + k * 100), static_cast<uint8_t>(k));
            writer.Add(record, {blob});
        }
        WriteSeed(aFolder, tInsertBatch, t, writer.Data());
        // A record buffer that finds the first record, by ById and by BySeqText, each request kind.
        cursor->SwitchToIndex(kIndexes[0], 0, false);
        cursor->SetToBegin();
        Bytes record(RecordLength(cursor) + 8);
        cursor->RecordGetNext(krltNoLock, record.data());
        for (uint8_t op = 0; op < 8; ++op) {
            Bytes payload{op, 0, 1, 0, static_cast<uint8_t>((RecordLength(cursor) + 3) / 4)};
            payload.insert(payload.end(), record.begin(),
                           record.begin() + static_cast<std::ptrdiff_t>(RecordLength(cursor)));
            payload.push_back(static_cast<uint8_t>(op % 5));
            WriteSeed(aFolder, tKeys, t * 8 + op, payload);
        }
        // A true bookmark for each request kind.
        const uint32_t size = BookmarkSize(cursor);
        Bytes bookmark(size);
        cursor->GetBookmark(bookmark.data(), size);
        for (uint8_t op = 0; op < 12; op += 4) {
            Bytes payload{op};
            payload.insert(payload.end(), bookmark.begin(), bookmark.end());
            payload.insert(payload.end(), bookmark.begin(), bookmark.end());
            WriteSeed(aFolder, tBookmarks, t * 3 + op / 4, payload);
        }
        // Each BLOB request on the first record's BLOB.
        for (uint8_t op = 0; op < 64; op += 16)
            WriteSeed(aFolder, tBlobs, t * 4 + op / 16, {op, 0, 0, 5, 0, 20, 0, 'a', 'b', 'c'});
    }
}

void Run(Target aTarget, int aTable, Input& aInput) {
    Fixture& state = State();
    TkrServerTableCursor* cursor = state.Cursors[static_cast<size_t>(aTable)];
    TkrAbstractTransContext* context = state.Store->Database()->TransContext();
    if (context->TransactionStart(false, false) != 0) Finding("transaction start");
    try {
        switch (aTarget) {
            case tInsertBatch:
                InsertBatch(cursor, aInput);
                break;
            case tKeys:
                Keys(cursor, aInput);
                break;
            case tBookmarks:
                Bookmarks(cursor, aInput);
                break;
            default:
                Blobs(cursor, aInput);
        }
    } catch (...) {
        context->TransactionRollback();
        throw;
    }
    if (context->TransactionRollback() != 0) Finding("rollback");
    cursor->RangeReset();
    // Now and then the whole store is read back: the rolled-back requests left it as the model says.
    if (++state.Inputs % 5000 == 0) {
        const std::string difference = crash::Difference(state.Model.Tables, state.Store->ReadAll());
        if (!difference.empty()) Finding("the store changed: " + difference);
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
        state.Cursors[static_cast<size_t>(t)] = cursor;
    }
    if (const char* folder = std::getenv("KR_FUZZ_SEEDS")) WriteSeeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
    if (aSize < 2) return 0;
    static const char* only = std::getenv("KR_FUZZ_ONLY");
    const auto target = static_cast<Target>((only != nullptr ? std::atoi(only) : aData[0]) % tTargetCount);
    Input input{aData + 2, aSize - 2};
    try {
        Run(target, aData[1] % crash::kTableCount, input);
    } catch (const EkrBaseException&) {
        // The cursor calls answer codes; an exception out of the harness's own reads is a refusal too.
    } catch (const os::Exception&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "finding: %s: %s\n", typeid(e).name(), e.what());
        std::abort();
    }
    return 0;
}
