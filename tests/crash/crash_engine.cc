#include "tests/crash/crash_engine.h"

#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/root_table.h"
#include "engine/server/server_database.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_session.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/table_tasks.h"
#include "engine/storage/table_header.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace kr::crash {

namespace {

struct EngineTableSpec {
    const char* Name;
    bool HeapRecords;
    const char16_t* Password;
};
constexpr EngineTableSpec kEngineTables[kTableCount] = {
    {"orders", false, u""}, {"notes", true, u""}, {"vault", false, u"Crash-Vault-1"}};

enum Field : int32_t { fId, fSeq, fText, fDoc = kDocField };
constexpr uint32_t kTimeout = 5000;

[[noreturn]] void Fault(const std::string& aText) { throw CrashStoreFault(aText); }

// Raises the engine's answer when it is an error.
void Check(uint32_t aCode) {
    if (aCode != 0) throw EkrBaseException(aCode);
}

std::unique_ptr<TkrDataDictionary> EngineDictionary(const EngineTableSpec& aSpec) {
    auto d = std::make_unique<TkrDataDictionary>();
    DescribeTable(*d, krtBlob, aSpec.HeapRecords);
    return d;
}

void MachineFacts(int64_t& aTotalMB, int64_t& aFree, int64_t& aMaxFile, const std::filesystem::path&) {
    aTotalMB = 4096;
    aFree = int64_t{1} << 34;
    aMaxFile = INT64_MAX;
}

Bytes NewRecord(const TkrFieldsDescriptor& aFields) {
    Bytes record(static_cast<size_t>(aFields.RecordLength()) + 8, 0);
    aFields.InitRecord(record.data());
    return record;
}

void SetValues(const TkrFieldsDescriptor& aFields, Bytes& aRecord, int64_t aId, const Row& aRow) {
    aFields.SetRecordField(fId, aRecord.data(), &aId);
    int32_t seq = aRow.Seq;
    aFields.SetRecordField(fSeq, aRecord.data(), &seq);
    char text[kTextLength + 1] = {};
    std::memcpy(text, aRow.Text.data(), std::min<size_t>(aRow.Text.size(), kTextLength));
    aFields.SetRecordField(fText, aRecord.data(), text);
}

struct Values {
    int64_t Id = 0;
    int32_t Seq = 0;
    std::string Text;
    int64_t BlobNr = 0;
    bool BlobNull = true;
};

Values ValuesOf(const TkrFieldsDescriptor& aFields, const Bytes& aRecord) {
    Values v;
    bool isNull = false;
    aFields.GetRecordField(fId, aRecord.data(), isNull, &v.Id);
    aFields.GetRecordField(fSeq, aRecord.data(), isNull, &v.Seq);
    char text[kTextLength + 8] = {};
    aFields.GetRecordField(fText, aRecord.data(), isNull, text);
    v.Text.assign(text, strnlen(text, kTextLength));
    aFields.GetRecordField(fDoc, aRecord.data(), v.BlobNull, &v.BlobNr);
    return v;
}

// Calls aOn with the values of each record aCursor reads through aIndex from its beginning.
template <class F>
void ForEachRecord(TkrServerTableCursor* aCursor, const char16_t* aIndex, F&& aOn) {
    const TkrFieldsDescriptor& fields = *aCursor->Table()->FieldsDescriptor();
    Bytes record = NewRecord(fields);
    Check(aCursor->SwitchToIndex(aIndex, 0, false));
    Check(aCursor->SetToBegin());
    for (;;) {
        const uint32_t code = aCursor->RecordGetNext(krltNoLock, record.data());
        if (code == DBIERR_EOF) return;
        Check(code);
        aOn(ValuesOf(fields, record));
    }
}

}  // namespace

const char* EngineStore::TableName(int aTable) { return kEngineTables[aTable].Name; }

void EngineStore::EngineDeleter::operator()(TkrServerEngine* aEngine) const { aEngine->Free(); }

std::u16string EngineStore::Name(int aTable) const {
    const std::string name = kEngineTables[aTable].Name;
    return os::Utf8ToUtf16(fSet == 0 ? name : name + "_" + std::to_string(fSet));
}

EngineStore::EngineStore(const std::filesystem::path& aFolder, int aSet, EngineStore* aEngineOf)
    : fFolder(aFolder), fSet(aSet) {
    TkrServerEngine* engine = nullptr;
    if (aEngineOf != nullptr) {
        engine = aEngineOf->fEngine.get();
    } else {
        krRegisterTableHeaderFormats();
        TkrServerEngine::SetMachineFacts(&MachineFacts);
        fEngine.reset(krNewComponent<TkrServerEngine>().release());
        fEngine->SetMaxRAM(MaxRAM);
        fEngine->SetJournalEngineClass(JournalClass);
        fEngine->SetActive(true);
        engine = fEngine.get();
    }
    TkrAbstractSession* session = nullptr;
    Check(engine->SessionOpen(session, u"crash" + os::Utf8ToUtf16(std::to_string(aSet)), u"", u"", kTimeout));
    fSession = session;
    for (int t = 0; t < kTableCount; ++t)
        if (*kEngineTables[t].Password != u'\0') Check(fSession->PasswordAdd(kEngineTables[t].Password));
}

EngineStore::~EngineStore() {
    try {
        Close();
    } catch (...) {
    }
}

void EngineStore::Close() {
    fCursors = {};
    fDatabase = nullptr;  // freed with the session
    if (fSession != nullptr) {
        TkrAbstractSession* session = fSession;
        fSession = nullptr;
        session->Free();
    }
    fEngine.reset();
}

void EngineStore::OpenDatabase() {
    TkrAbstractDatabase* database = nullptr;
    Check(fSession->DatabaseOpen(database, u"Path", os::Utf8ToUtf16(fFolder.string()), nullptr, omReadWrite,
                                 smShared, kTimeout));
    fDatabase = static_cast<TkrServerDatabase*>(database);
}

TkrServerTableCursor* EngineStore::OpenCursor(int aTable, TkrOpenMode aMode) {
    TkrAbstractCursor* cursor = nullptr;
    Check(fDatabase->CursorOpen(cursor, Name(aTable), kEngineTables[aTable].Password, aMode, smShared,
                                kTimeout, false));
    auto* table = dynamic_cast<TkrServerTableCursor*>(cursor);
    if (table == nullptr) Fault("a table opens without a table cursor");
    return table;
}

void EngineStore::OpenCursors() {
    for (int t = 0; t < kTableCount; ++t) {
        fCursors[static_cast<size_t>(t)] = OpenCursor(t, omReadWrite);
        Check(fCursors[static_cast<size_t>(t)]->SwitchToIndex(u"ById", 0, false));
    }
}

void EngineStore::Create() {
    OpenDatabase();
    for (int t = 0; t < kTableCount; ++t) {
        auto dictionary = EngineDictionary(kEngineTables[t]);
        Check(fDatabase->TableBuild(false, Name(t), kEngineTables[t].Password, dictionary.get(), tsPersistent,
                                    false));
    }
    OpenCursors();
}

void EngineStore::Open() {
    OpenDatabase();
    OpenCursors();
}

void EngineStore::ApplyChange(const Change& aChange) {
    TkrServerTableCursor* cursor = Cursor(aChange.Table);
    const TkrFieldsDescriptor& fields = *cursor->Table()->FieldsDescriptor();
    const Bytes& blob = aChange.NewRow.Blob;
    const auto size = static_cast<uint32_t>(blob.size());
    Bytes record = NewRecord(fields);
    if (aChange.Kind == ckInsert) {
        int64_t blobNr = 0;
        Check(cursor->BlobCreate(fDoc, blobNr));
        if (size > 0) Check(cursor->BlobWrite(fDoc, blobNr, 0, size, blob.data()));
        SetValues(fields, record, aChange.Id, aChange.NewRow);
        fields.SetRecordField(fDoc, record.data(), &blobNr);
        Check(cursor->RecordInsert(krltNoLock, record.data()));
        return;
    }
    Bytes key = NewRecord(fields);
    fields.SetRecordField(fId, key.data(), &aChange.Id);
    Check(cursor->RecordGetForKey(1, 0, false, key.data(), record.data(), true, true));
    if (aChange.Kind == ckDelete) {
        Check(cursor->RecordDelete(nullptr));
        return;
    }
    // Overwrite the record's BLOB, then cut it to the new length; a null BLOB field gets a new BLOB.
    const Values old = ValuesOf(fields, record);
    int64_t blobNr = old.BlobNr;
    if (old.BlobNull) Check(cursor->BlobCreate(fDoc, blobNr));
    if (size > 0) Check(cursor->BlobWrite(fDoc, blobNr, 0, size, blob.data()));
    Check(cursor->BlobTruncate(fDoc, blobNr, size));
    SetValues(fields, record, aChange.Id, aChange.NewRow);
    fields.SetRecordField(fDoc, record.data(), &blobNr);
    Check(cursor->RecordModify(record.data(), true));
}

void EngineStore::Apply(const std::vector<Change>& aChanges, uint32_t aNumber, bool aCommit) {
    InCommit = false;
    TkrAbstractTransContext* context = fDatabase->TransContext();
    Check(context->TransactionStart(true, false));
    try {
        // Every third transaction makes its changes in nested levels: its first change once in a level
        // that rolls back (onto blocks that earlier commits changed, such as block 0 whose write the log
        // defers), then each change in a level of its own that commits.
        const bool nested = aNumber % 3 == 1;
        if (nested && !aChanges.empty()) {
            Check(context->TransactionStart(true, false));
            ApplyChange(aChanges.front());
            Check(context->TransactionRollback());
        }
        for (const Change& change : aChanges) {
            if (nested) Check(context->TransactionStart(true, false));
            ApplyChange(change);
            if (nested) Check(context->TransactionCommit());
        }
        if (!aCommit) {
            Check(context->TransactionRollback());
            return;
        }
        InCommit = true;
        Check(context->TransactionCommit());
    } catch (...) {
        int32_t level = -1;
        while (context->TransactionGetLevel(level) == 0 && level >= 0)
            if (context->TransactionRollback() != 0) break;
        throw;
    }
}

TableRows EngineStore::ReadTable(int aTable) {
    TkrServerTableCursor* cursor = Cursor(aTable);
    const std::string name = kEngineTables[aTable].Name;

    // Through ById: every record once, ascending ids, its BLOB read whole.
    TableRows rows;
    ForEachRecord(cursor, u"ById", [&](const Values& v) {
        if (!rows.empty() && rows.rbegin()->first >= v.Id)
            Fault(name + ": index ById visits id " + std::to_string(v.Id) + " after " +
                  std::to_string(rows.rbegin()->first));
        Row row{v.Seq, v.Text, {}};
        if (!v.BlobNull) {
            uint32_t length = 0;
            Check(cursor->BlobGetLength(fDoc, v.BlobNr, length, false));
            TkrMemoryStream stream;
            if (length > 0) Check(cursor->BlobRead(fDoc, v.BlobNr, 0, length, stream, false));
            const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
            row.Blob.assign(bytes, bytes + stream.Size());
            if (row.Blob.size() != length) Fault(name + ": a BLOB reads back shorter than its length");
        }
        rows.emplace(v.Id, std::move(row));
    });

    // Through BySeqText: the same records, each once, with the same values, ascending sequence.
    std::set<int64_t> seen;
    int32_t lastSeq = INT32_MIN;
    ForEachRecord(cursor, u"BySeqText", [&](const Values& v) {
        const auto it = rows.find(v.Id);
        if (it == rows.end())
            Fault(name + ": index BySeqText shows id " + std::to_string(v.Id) + ", ById not");
        if (!seen.insert(v.Id).second)
            Fault(name + ": index BySeqText visits id " + std::to_string(v.Id) + " twice");
        if (it->second.Seq != v.Seq || it->second.Text != v.Text)
            Fault(name + ": record " + std::to_string(v.Id) + " reads differently through BySeqText");
        if (v.Seq < lastSeq) Fault(name + ": index BySeqText is out of order");
        lastSeq = v.Seq;
    });
    if (seen.size() != rows.size())
        Fault(name + ": BySeqText holds " + std::to_string(seen.size()) + " records, ById " +
              std::to_string(rows.size()));

    // The counts: the record engine's, each index's keys, and the record-count task's.
    const auto expected = static_cast<uint32_t>(rows.size());
    uint32_t count = 0;
    Check(cursor->GetRecordCountEx(rcoTotalRecordCount, count, false));
    if (count != expected)
        Fault(name + ": record count " + std::to_string(count) + ", the index finds " +
              std::to_string(expected));
    for (const char16_t* index : {u"ById", u"BySeqText"}) {
        Check(cursor->SwitchToIndex(index, 0, false));
        Check(cursor->GetRecordCountEx(rcoTotalKeyCount, count, false));
        if (count != expected)
            Fault(name + ": " + os::Utf16ToUtf8(index) + " counts " + std::to_string(count) + " keys for " +
                  std::to_string(expected) + " records");
    }
    Check(cursor->SwitchToIndex(u"ById", 0, false));
    {
        auto* task = krNewServerObject<TkrServerGetRecCountTaskInfo>(rcoTotalRecordCount, expected, cursor);
        task->Execute();
        bool completed = false;
        TkrTaskStatus status;
        const uint32_t code = task->GetStatus(completed, status);
        task->Free();
        Check(code);
        Check(status.tsErrorCode);
        if (!completed || status.tsRecsRead != expected)
            Fault(name + ": the record-count task counts " + std::to_string(status.tsRecsRead) + " of " +
                  std::to_string(expected));
    }

    // The checksum task over the table's files (it owns a cursor of its own).
    auto* verify =
        krNewServerObject<TkrServerVerifyChecksumTaskInfo>(OpenCursor(aTable, omReadOnly), true, true);
    verify->Execute();
    const uint32_t verified = verify->Error();
    verify->Free();
    if (verified != 0) Fault(name + ": the checksum task answers " + std::to_string(verified));
    return rows;
}

StoreRows EngineStore::ReadAll() {
    StoreRows rows;
    for (int t = 0; t < kTableCount; ++t) rows[static_cast<size_t>(t)] = ReadTable(t);
    return rows;
}

}  // namespace kr::crash
