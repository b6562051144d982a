/*
 * Generates a repeatable workload from a seed and drives three table files through the storage
 * engines directly, without the engine's public layer. NextTransaction changes a Model in memory
 * and answers the same changes as a list; Store::Apply makes them on disk in one journaled
 * transaction, and ReadAll reads the tables back into StoreRows that Difference can compare with
 * the model. A Store needs Create or Open before Apply or ReadAll. Its tables share one cache, and
 * each keeps a Rows map from record id to record and BLOB position, which must stay in step with
 * what is on disk: Apply puts the old maps back whenever its transaction does not commit.
 */
#include "tests/crash/crash_store.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <utility>

#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/storage/bstar_tree.h"
#include "engine/storage/deadline.h"
#include "engine/storage/journal.h"
#include "engine/storage/segmented_blob_engine.h"
#include "engine/storage/storage_engine_registry.h"
#include "engine/storage/table_header.h"
#include "engine/storage/test_transaction.h"
#include "platform/stream.h"

namespace kr::crash {

namespace {

// The fixed properties of a table. Its position in kTables is the table number used everywhere
// else, as in Change::Table and fTables.
struct TableSpec {
    const char* Name;
    bool HeapRecords;
    bool Enciphered;
    TkrBlockSize BlockSize;
};
constexpr TableSpec kTables[kTableCount] = {{"orders.kr", false, false, krbs4k},
                                            {"notes.kr", true, false, krbs8k},
                                            {"vault.kr", false, true, krbs4k}};

// Field numbers follow the order of the AddField calls in DescribeTable: Id is 0 and the BLOB
// number is 3. Moving a field there without moving it here makes RecordOf and the readers use the
// wrong field.
enum Field : int32_t { fId, fSeq, fText, fBlobNr };

// splitmix64: a small, good generator whose sequence depends only on its seed.
struct Random {
    uint64_t State;
    uint64_t Next() {
        // Unsigned arithmetic wraps modulo 2^64, so overflow is part of the sequence and not an
        // error.
        uint64_t z = (State += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Answers 0 to aLimit - 1 and uses up one number of the sequence. aLimit must not be 0, as it
    // is a divisor.
    uint32_t Below(uint32_t aLimit) { return static_cast<uint32_t>(Next() % aLimit); }
};

// Seven of eight values have 0 to 2999 bytes, so an empty BLOB is an ordinary case; the others
// start at 4000 to 63999 bytes.
Bytes BlobBytes(Random& aRandom) {
    // Mostly small values (inline, one segment), now and then values of many segments, and seldom one
    // large enough for its whole blocks to skip the cache.
    uint32_t length = aRandom.Below(8) == 0 ? 4000 + aRandom.Below(60000) : aRandom.Below(3000);
    // The first test holds only for the larger branch, since small values end at 2999; they draw
    // no extra number here. A length of 4000 becomes 266144.
    if (length >= 4000 && aRandom.Below(8) == 0) length += 262144;
    Bytes bytes(length);
    const uint64_t seed = aRandom.Next();
    // The shift is at most 56, which leaves a full byte of the 64-bit seed. The two terms with i
    // vary the pattern by position, the last one stepping every 512 bytes, so the content is not
    // one short block repeated.
    for (uint32_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>((seed >> (i % 57)) + i * 31 + (i >> 9));
    return bytes;
}

// Id and transaction number lead the text, so a mismatch reported by Difference shows which
// transaction wrote the row; id 12 in transaction 7 starts with "r12-7-". Rows of one transaction
// share Seq and are told apart by the id in the text. At most 39 letters follow, so the text fits
// kTextLength while the two numbers have no more than 19 digits together.
Row NewRow(Random& aRandom, int64_t aId, uint32_t aSeq) {
    Row row;
    row.Seq = static_cast<int32_t>(aSeq);
    row.Text = "r" + std::to_string(aId) + "-" + std::to_string(aSeq) + "-";
    row.Text.append(aRandom.Below(40), static_cast<char>('a' + aRandom.Below(26)));
    row.Blob = BlobBytes(aRandom);
    return row;
}

// Being noreturn, it lets callers go on as if the tested condition were settled, as ApplyChange
// does with its iterator.
[[noreturn]] void Fault(const std::string& aText) { throw CrashStoreFault(aText); }

// DescribeTable answers a descriptor only for heap records, so fixed slots get no compression. The
// BLOB field is a plain Int64 because the store calls the BLOB engine itself and keeps the number
// in the record.
std::unique_ptr<TkrServerDataDict> MakeDictionary(const TableSpec& aSpec) {
    auto d = std::make_unique<TkrServerDataDict>();
    if (TkrHeapRecordDescriptor* record = DescribeTable(*d, krtInt64, aSpec.HeapRecords))
        record->AddRecordCompressionDescriptor().SetRecordCompressionEngine(u"Smart");
    auto& blob = static_cast<TkrHeapBlobDescriptor&>(d->AddBlobDescriptor());
    blob.SetBlobEngine(u"kr1xDefault");
    blob.AddHeapDescriptor().AddBlockHeapDescriptor();
    return d;
}

// Rolls the engines' own state back with the transaction; a failure there is left to the caller's error.
struct RollbackGuard {
    // Must outlive the guard: Apply declares the transaction first, so the guard is destroyed
    // before it.
    test::TestTransaction& Trans;
    // One pair per table; a null engine is skipped.
    std::array<std::pair<TkrBaseRecordEngine*, TkrBaseBlobEngine*>, kTableCount> Engines;
    // Set once the transaction has finished, which turns the destructor into a no-op.
    bool Done = false;
    ~RollbackGuard() {
        if (Done) return;
        // The destructor may run while another exception is under way, and one leaving it would
        // end the process.
        try {
            // The engines roll back while the transaction still exists and has not been rolled
            // back itself.
            for (auto& [records, blobs] : Engines) {
                if (records != nullptr) records->Rollback(&Trans);
                if (blobs != nullptr) blobs->Rollback(&Trans);
            }
            Trans.Rollback();
        } catch (...) {
        }
    }
};

}  // namespace

TkrHeapRecordDescriptor* DescribeTable(TkrDataDictionary& aDictionary, TkrFieldType aBlobField,
                                       bool aHeapRecords) {
    TkrFieldsDescriptor& fields = aDictionary.FieldsDescriptor();
    fields.AddField(u"Id", u"", krtInt64, 0, 0, true);
    fields.AddField(u"Seq", u"", krtInt32, 0, 0, false);
    fields.AddField(u"Text", u"", krtNullString, kTextLength, 0, false);
    // Only the name and type of the fourth field vary; its number stays 3 either way.
    fields.AddField(aBlobField == krtBlob ? u"Doc" : u"BlobNr", u"", aBlobField, 0, 0, false);
    TkrHeapRecordDescriptor* record = nullptr;
    if (aHeapRecords) {
        record = &static_cast<TkrHeapRecordDescriptor&>(
            aDictionary.AddRecordDescriptor(&TkrHeapRecordDescriptor::ClassInfo));
        record->SetRecordEngine(u"Variable");
        record->AddHeapDescriptor().AddBlockHeapDescriptor();
    }
    TkrMainIndicesDescriptor& indices = aDictionary.EnsureIndicesDescriptor();
    static_cast<TkrCompKeyDescriptor&>(indices.AddIndex(u"ById", 0, idNone, u"").KeyDescriptor()).Add(u"Id");
    auto& bySeq =
        static_cast<TkrCompKeyDescriptor&>(indices.AddIndex(u"BySeqText", 0, idAll, u"").KeyDescriptor());
    bySeq.Add(u"Seq");
    bySeq.Add(u"Text");
    return record;
}

// ---- the workload ---------------------------------------------------------------------------------------

std::vector<Change> NextTransaction(Model& aModel, uint64_t aSeed) {
    // Transactions count from 1: a fresh model has 0 and the first call makes number 1.
    const uint32_t number = ++aModel.Transactions;
    // Each transaction starts a generator of its own from seed and number, so its draws do not
    // depend on how many numbers earlier ones used. The result still depends on the model's
    // contents, so two processes agree only if both went through the same transactions.
    Random random{aSeed * 0x2545F4914F6CDD1Dull + number};
    // Mostly short transactions, every fourth one up to 100 changes.
    const uint32_t count = 1 + (random.Below(4) == 0 ? random.Below(100) : random.Below(8));
    std::vector<Change> changes;
    // Each change is chosen from the model as the earlier changes left it. A record inserted by
    // the first change can be updated or deleted by the second, so the list must be applied in
    // order.
    for (uint32_t i = 0; i < count; ++i) {
        Change c;
        c.Table = static_cast<int>(random.Below(kTableCount));
        TableRows& rows = aModel.Tables[static_cast<size_t>(c.Table)];
        const uint32_t roll = random.Below(10);
        // With 20 rows, rolls 0 to 4 insert, 5 to 7 update, and 8 and 9 delete. With 150 rows, 0
        // to 4 become updates too, so a table never grows past 150. An empty table always gets an
        // insert, as there is nothing to change.
        c.Kind = rows.empty() || (roll < 5 && rows.size() < 150) ? ckInsert : roll < 8 ? ckUpdate : ckDelete;
        if (c.Kind == ckInsert) {
            // All tables draw from one counter and a deleted id is not used again, so an id names
            // one record for the whole workload.
            c.Id = aModel.NextId++;
            c.NewRow = NewRow(random, c.Id, number);
            rows[c.Id] = c.NewRow;
        } else {
            // The table cannot be empty here, so Below gets a nonzero limit. The map is ordered by
            // id, so the same draw on the same contents picks the same record.
            auto it = std::next(rows.begin(), random.Below(static_cast<uint32_t>(rows.size())));
            c.Id = it->first;
            if (c.Kind == ckUpdate) {
                c.NewRow = NewRow(random, c.Id, number);
                it->second = c.NewRow;
            } else {
                rows.erase(it);
            }
        }
        changes.push_back(std::move(c));
    }
    return changes;
}

// The changes themselves are dropped; only the model matters. A model already at or past
// aTransactions is left as it is, since there is no way back.
void AdvanceTo(Model& aModel, uint64_t aSeed, uint32_t aTransactions) {
    while (aModel.Transactions < aTransactions) NextTransaction(aModel, aSeed);
}

// Transaction 1 gets a rollback journal, transaction 2 a commit journal. The kind follows from the
// number alone, so another process can work it out.
int32_t JournalKindOf(uint32_t aNumber) {
    return aNumber % 2 == 0 ? krJournalKindCommit : krJournalKindRollback;
}

std::string Difference(const StoreRows& aExpected, const StoreRows& aActual) {
    for (int t = 0; t < kTableCount; ++t) {
        const TableRows& e = aExpected[static_cast<size_t>(t)];
        const TableRows& a = aActual[static_cast<size_t>(t)];
        const std::string table = Store::TableName(t);
        // With equal sizes, finding every expected id below also proves that the actual table
        // holds no extra record.
        if (e.size() != a.size())
            return table + ": " + std::to_string(a.size()) + " records, expected " + std::to_string(e.size());
        for (const auto& [id, row] : e) {
            const auto it = a.find(id);
            if (it == a.end()) return table + ": record " + std::to_string(id) + " missing";
            if (it->second.Seq != row.Seq || it->second.Text != row.Text)
                return table + ": record " + std::to_string(id) + " holds \"" + it->second.Text +
                       "\", expected \"" + row.Text + "\"";
            // The message gives lengths only, so BLOBs of equal length with different content show
            // the same number twice.
            if (it->second.Blob != row.Blob)
                return table + ": BLOB of record " + std::to_string(id) + " differs (" +
                       std::to_string(it->second.Blob.size()) + " bytes, expected " +
                       std::to_string(row.Blob.size()) + ")";
        }
    }
    return {};
}

// Needs only the folder, so it can run before any Store exists.
void RecoverFolder(const std::filesystem::path& aFolder) { Tkr1xJournalEngine::Check(u"Crash", aFolder); }

// ---- the store ------------------------------------------------------------------------------------------

const char* Store::TableName(int aTable) { return kTables[aTable].Name; }

void Store::Recover(const std::filesystem::path& aFolder) { RecoverFolder(aFolder); }

Store::Store(const std::filesystem::path& aFolder) : fFolder(aFolder) {
    // Registration comes before any table is created or opened, because the engines are made later
    // from the names in the dictionary and file settings. It runs for every Store.
    krRegisterTableHeaderFormats();
    krRegisterStorageSubEngines();
    krSetThreadDeadline(0, true);
    // fCache is declared before fTables, so the tables' members are destroyed first and the cache
    // outlives them.
    fCache = std::make_unique<TkrBufferManager>(aFolder);
}

Store::~Store() {
    // Each table has its own try, so a failure in one does not keep the others from being closed.
    for (Table& table : fTables) {
        try {
            CloseTable(table);
        } catch (...) {
        }
    }
}

// Takes the table down in reverse order of construction: the index engine was built on Records,
// and all three engines on Access through Files. On a table already closed it does nothing, so
// Close followed by the destructor is fine.
void Store::CloseTable(Table& aTable) {
    aTable.Indices.reset();
    aTable.Blobs.reset();
    aTable.Records.reset();
    aTable.Access.reset();
    aTable.Files.clear();
    aTable.Rows.clear();
    if (aTable.File) {
        // Ownership moves out first, so the table counts as closed even if a step below raises,
        // and the file object is still freed.
        std::unique_ptr<TkrBaseFile> file = std::move(aTable.File);
        fCache->RemoveFile(file.get());
        // The file may never have been opened: OpenFile stores it in the table before opening it.
        if (file->FileIsOpen()) file->CloseFile();
    }
}

void Store::Close() {
    // A raise stops the loop and leaves the later tables open; the destructor then closes them.
    for (Table& table : fTables) CloseTable(table);
}

// Brings a table as far as its block access; the engines are up to the caller. Without aCreate
// only the file's name is taken from the spec.
void Store::OpenFile(int aTable, bool aCreate) {
    const TableSpec& spec = kTables[aTable];
    Table& table = fTables[static_cast<size_t>(aTable)];
    table.File = TkrBaseFile::Alloc(true, fFolder / spec.Name, fCache.get());
    TkrBaseFile* file = table.File.get();
    if (aCreate) {
        // These settings must be in place before OpenFile creates the file.
        file->fiBlockSize = spec.BlockSize;
        file->fiKorvidVersion = krTableFormatVersion;
        file->fiEncryptionEngineName = spec.Enciphered ? u"kr1xDefault" : u"";
        file->fiStreamEngineName = u"kr1xDefault";
    }
    file->OpenFile(omReadWrite, smExclusive, false, aCreate);
    // An existing file joins the cache here with its header; a new one has no header until Create
    // adds it.
    if (!aCreate) {
        TkrHeldBlock header;
        bool readOnly = false;
        if (const uint32_t code = fCache->AddFile(file, nullptr, {}, false, header.ReleaseSlot(),
                                                  header.PointerSlot(), readOnly))
            krRaiseError(code);
    }
    table.Access = std::make_unique<TkrBlockAccess>(file, nullptr, u"Crash", 0);
    // Files holds a plain pointer to Access, so CloseTable clears it along with Access.
    table.Files = {table.Access.get()};
}

// Leaves the tables open with empty Rows, so Apply can follow without Open. Each table commits on
// its own: a failure in the second leaves the first in place.
void Store::Create() {
    for (int t = 0; t < kTableCount; ++t) {
        OpenFile(t, true);
        Table& table = fTables[static_cast<size_t>(t)];
        table.Dictionary = MakeDictionary(kTables[t]);
        test::TestTransaction trans(fCache.get());
        // The header comes first, then the dictionary through the stream engine, then the engines
        // that are built from that dictionary.
        if (const uint32_t code = table.File->AddHeader(&trans, {}, krSignatureKR2)) krRaiseError(code);
        auto streams = TkrBaseStreamEngine::CreateEngine(*table.Dictionary, table.Access.get(), &trans);
        table.Dictionary->WriteToFile(*streams, &trans);
        table.Records = TkrBaseRecordEngine::CreateEngine(*table.Dictionary, table.Files, &trans);
        table.Blobs = TkrBaseBlobEngine::CreateEngine(*table.Dictionary, table.Files, &trans);
        table.Indices = TkrBaseIndicesEngine::CreateEngine(*table.Dictionary, table.Files,
                                                           table.Records.get(), &trans, false);
        trans.Commit();
    }
}

void Store::Open() {
    for (int t = 0; t < kTableCount; ++t) {
        OpenFile(t, false);
        Table& table = fTables[static_cast<size_t>(t)];
        // No dictionary can be passed yet, because it is this stream engine that reads it from the
        // file.
        auto streams = TkrBaseStreamEngine::CreateEngine(nullptr, table.Access.get(), nullptr);
        table.Dictionary = std::make_unique<TkrServerDataDict>();
        // From here on the stored dictionary decides which engines are made, not kTables.
        table.Dictionary->ReadFromFile(*streams, nullptr);
        table.Records = TkrBaseRecordEngine::CreateEngine(*table.Dictionary, table.Files, nullptr);
        table.Blobs = TkrBaseBlobEngine::CreateEngine(*table.Dictionary, table.Files, nullptr);
        table.Indices = TkrBaseIndicesEngine::CreateEngine(*table.Dictionary, table.Files,
                                                           table.Records.get(), nullptr, false);
        // Where every record and its BLOB live.
        const TkrFieldsDescriptor& fields = table.Dictionary->FieldsDescriptor();
        Bytes record(table.Records->RecordLength());
        int64_t ref = 0;
        for (;;) {
            // ref is both the position to go on from and the result: 0 starts the scan, and 0
            // coming back ends it.
            table.Records->ReadNextRecord(nullptr, ref, ref, record.data());
            if (ref == 0) break;
            int64_t id = 0;
            int64_t blobNr = 0;
            bool isNull = false;
            fields.GetRecordField(fId, record.data(), isNull, &id);
            fields.GetRecordField(fBlobNr, record.data(), isNull, &blobNr);
            table.Rows[id] = {ref, blobNr};
        }
    }
}

// Builds the record image for both inserts and updates, so the same row always gives the same
// fields; the BLOB goes in only by its number.
Bytes Store::RecordOf(const Table& aTable, int64_t aId, const Row& aRow, int64_t aBlobNr) const {
    const TkrFieldsDescriptor& fields = aTable.Dictionary->FieldsDescriptor();
    Bytes record(static_cast<size_t>(fields.RecordLength()));
    fields.InitRecord(record.data());
    int32_t seq = aRow.Seq;
    // The extra zeroed byte keeps the text terminated at full length: of 70 characters the first
    // 61 are copied and text[61] stays 0.
    char text[kTextLength + 1] = {};
    std::memcpy(text, aRow.Text.data(), std::min<size_t>(aRow.Text.size(), kTextLength));
    fields.SetRecordField(fId, record.data(), &aId);
    fields.SetRecordField(fSeq, record.data(), &seq);
    fields.SetRecordField(fText, record.data(), text);
    fields.SetRecordField(fBlobNr, record.data(), &aBlobNr);
    return record;
}

// Makes one change in BLOB, record and indices and keeps Rows in step. It undoes nothing on
// failure; Apply's guard and its saved maps do that.
void Store::ApplyChange(TkrBaseTransaction* aTrans, const Change& aChange) {
    Table& table = fTables[static_cast<size_t>(aChange.Table)];
    const auto size = static_cast<uint32_t>(aChange.NewRow.Blob.size());
    if (aChange.Kind == ckInsert) {
        Where where;
        // The order follows the references: the record stores the BLOB's number, and the keys
        // store the record's position. An empty BLOB is still added, so every record owns one.
        table.Blobs->AddBlob(aTrans, where.BlobNr);
        if (size > 0) table.Blobs->Write(aTrans, where.BlobNr, 0, size, aChange.NewRow.Blob.data());
        const Bytes record = RecordOf(table, aChange.Id, aChange.NewRow, where.BlobNr);
        table.Records->AddRecord(aTrans, where.RefNr, record.data());
        if (const uint32_t code = table.Indices->InsertKeys(aTrans, where.RefNr, record.data(), nullptr))
            krRaiseError(code);
        table.Rows[aChange.Id] = where;
        return;
    }
    const auto it = table.Rows.find(aChange.Id);
    if (it == table.Rows.end()) Fault("change of an unknown record " + std::to_string(aChange.Id));
    const Where where = it->second;
    Bytes old(table.Records->RecordLength());
    // Read before anything is overwritten, because the index engine needs the old record to find
    // the old keys.
    table.Records->ReadRecord(aTrans, where.RefNr, old.data());
    if (aChange.Kind == ckUpdate) {
        // Overwrite, then cut to the new length: both the in-place and the truncating paths run.
        if (size > 0) table.Blobs->Write(aTrans, where.BlobNr, 0, size, aChange.NewRow.Blob.data());
        // Going from 2000 to 500 bytes, the write replaces the first 500 and this drops the rest.
        // For a new length of 0 nothing is written and this alone empties the BLOB.
        table.Blobs->Truncate(aTrans, where.BlobNr, size);
        const Bytes record = RecordOf(table, aChange.Id, aChange.NewRow, where.BlobNr);
        // Record and BLOB keep their positions, so Rows needs no change after an update.
        table.Records->UpdateRecord(aTrans, where.RefNr, record.data(), nullptr);
        if (const uint32_t code = table.Indices->UpdateKeys(aTrans, where.RefNr, old.data(), where.RefNr,
                                                            record.data(), nullptr))
            krRaiseError(code);
    } else {
        // Keys go first, then the BLOB, then the record they refer to; the Rows entry goes last,
        // once all of that has succeeded.
        if (const uint32_t code = table.Indices->DeleteKeys(aTrans, where.RefNr, old.data(), nullptr))
            krRaiseError(code);
        table.Blobs->DeleteBlob(aTrans, where.BlobNr);
        table.Records->DeleteRecord(aTrans, where.RefNr);
        table.Rows.erase(it);
    }
}

// aNumber chooses the journal's kind and file name and should be the number NextTransaction gave
// these changes. The Rows maps are put back here, while the engines and the transaction are rolled
// back by the guard as the function is left.
void Store::Apply(const std::vector<Change>& aChanges, uint32_t aNumber, bool aCommit) {
    InCommit = false;
    // What the record positions were, for a transaction that does not commit.
    std::array<std::map<int64_t, Where>, kTableCount> before;
    for (int t = 0; t < kTableCount; ++t)
        before[static_cast<size_t>(t)] = fTables[static_cast<size_t>(t)].Rows;
    test::TestTransaction trans(fCache.get());
    // Declared after trans so that it is destroyed first, while the transaction can still be
    // rolled back.
    RollbackGuard guard{trans, {}};
    for (int t = 0; t < kTableCount; ++t)
        guard.Engines[static_cast<size_t>(t)] = {fTables[static_cast<size_t>(t)].Records.get(),
                                                 fTables[static_cast<size_t>(t)].Blobs.get()};
    // The journal is attached before the first change is made.
    const auto journal = krJournalFileName(fFolder, aNumber);
    if (JournalKindOf(aNumber) == krJournalKindCommit)
        trans.SetJournal(std::make_unique<Tkr1xCommitJournalEngine>(os::PathToText(journal)));
    else
        trans.SetJournal(std::make_unique<Tkr1xRollbackJournalEngine>(os::PathToText(journal)));
    try {
        for (const Change& change : aChanges) ApplyChange(&trans, change);
        if (!aCommit) {
            for (int t = 0; t < kTableCount; ++t)
                fTables[static_cast<size_t>(t)].Rows = before[static_cast<size_t>(t)];
            return;  // the guard rolls back
        }
        // Set just before the commit and not cleared after it, so it has a meaning only when Apply
        // has raised: false for a failed change, true for a failed commit.
        InCommit = true;
        trans.Commit();
        // If Commit raises, this line is skipped and Done stays false, so the guard rolls back
        // once the handler has restored Rows.
        guard.Done = trans.Finished;
    } catch (...) {
        for (int t = 0; t < kTableCount; ++t)
            fTables[static_cast<size_t>(t)].Rows = before[static_cast<size_t>(t)];
        throw;
    }
}

// Scans all records with their BLOBs first, then holds every index against the records found. It
// relies on the files alone and not on Rows.
TableRows Store::ReadTable(int aTable) {
    Table& table = fTables[static_cast<size_t>(aTable)];
    const std::string name = kTables[aTable].Name;
    const TkrFieldsDescriptor& fields = table.Dictionary->FieldsDescriptor();
    TableRows rows;
    // The raw records are kept because the index check below builds every key again from them.
    std::map<int64_t, Bytes> records;  // by RefNr
    Bytes record(table.Records->RecordLength());
    int64_t ref = 0;
    for (;;) {
        table.Records->ReadNextRecord(nullptr, ref, ref, record.data());
        if (ref == 0) break;
        // Also ends a scan that runs in a circle, which would otherwise never reach 0.
        if (!records.emplace(ref, record).second) Fault(name + ": the record scan visits a record twice");
        int64_t id = 0;
        int64_t blobNr = 0;
        bool isNull = false;
        Row row;
        char text[kTextLength + 8] = {};  // a damaged record may hold a text without its terminating zero
        fields.GetRecordField(fId, record.data(), isNull, &id);
        fields.GetRecordField(fSeq, record.data(), isNull, &row.Seq);
        fields.GetRecordField(fText, record.data(), isNull, text);
        fields.GetRecordField(fBlobNr, record.data(), isNull, &blobNr);
        // Stops at kTextLength if there is no zero, so a damaged text shows up as a difference and
        // is not read past its end.
        row.Text.assign(text, strnlen(text, kTextLength));
        uint32_t length = 0;
        if (const uint32_t code = table.Blobs->GetBlobLength(nullptr, blobNr, {}, length)) krRaiseError(code);
        os::BytesStream stream;
        if (const uint32_t code = table.Blobs->Read(nullptr, blobNr, 0, length, {}, stream))
            krRaiseError(code);
        row.Blob = stream.TakeBytes();
        if (row.Blob.size() != length) Fault(name + ": a BLOB reads back shorter than its length");
        // Checked here as well as through the unique index, because a map would silently drop the
        // second record.
        if (!rows.emplace(id, std::move(row)).second)
            Fault(name + ": two records hold id " + std::to_string(id));
    }
    uint32_t count = 0;
    table.Records->GetRecordCount(nullptr, count);
    if (count != records.size())
        Fault(name + ": record count " + std::to_string(count) + ", the scan finds " +
              std::to_string(records.size()));

    // Every index holds exactly one key per record, built from that record.
    struct Keys {
        // Position and key of each entry, in the order of the walk.
        std::vector<std::pair<int64_t, Bytes>> Seen;
        uint16_t Length;
        // Static, so that it can be passed as a plain function pointer; the Keys object comes back
        // through aCookie. The key bytes are copied, as they are compared only after the walk has
        // ended.
        static TkrKeyIteratorResult On(void* aCookie, int64_t aRefNr, const uint8_t* aKey) {
            auto* keys = static_cast<Keys*>(aCookie);
            keys->Seen.emplace_back(aRefNr, Bytes(aKey, aKey + keys->Length));
            return kirContinue;
        }
    };
    for (int32_t n = 0; n < table.Indices->IndexCount(); ++n) {
        TkrBaseIndexEngine& index = table.Indices->Indices(n);
        const std::string what = name + ", index " + std::to_string(n);
        uint32_t keyCount = 0;
        index.GetKeyCount(nullptr, keyCount);
        if (keyCount != count)
            Fault(what + ": " + std::to_string(keyCount) + " keys for " + std::to_string(count) + " records");
        // Only this index class has the structure check; for another class the cast gives null and
        // the checks below still run.
        if (auto* tree = dynamic_cast<TkrStaticKeyBstarTreeIndexEngine*>(&index))
            tree->CheckTree(nullptr, false);
        Keys keys{{}, index.KeyEngine().KeyLength()};
        auto path = index.CreateIndexPath();
        // Default-built and used for both ends, so the walk has no bounds; the count test after it
        // relies on that.
        const TkrRangeInfo open;
        index.Iterate(nullptr, *path, nullptr, &Keys::On, nullptr, &keys, open, open, nullptr, nullptr);
        if (keys.Seen.size() != count)
            Fault(what + ": the walk finds " + std::to_string(keys.Seen.size()) + " keys for " +
                  std::to_string(count) + " records");
        // As many keys as records, each naming an existing record and no two the same one, means
        // each record has exactly one key. With 3 records, keys for 1, 2 and 2 pass the count but
        // fail here.
        std::set<int64_t> refs;
        Bytes built(keys.Length);
        for (const auto& [keyRef, key] : keys.Seen) {
            const auto it = records.find(keyRef);
            if (it == records.end()) Fault(what + ": a key names a missing record");
            if (!refs.insert(keyRef).second) Fault(what + ": two keys name one record");
            if (const uint32_t code =
                    index.KeyEngine().BuildKey(it->second.data(), built.data(), keyRef, true))
                krRaiseError(code);
            // Compares the full key length, so a key left over from before an update is found even
            // though it names the right record.
            if (built != key) Fault(what + ": a key differs from the key of its record");
        }
    }
    return rows;
}

// The table must be open. The cast is to a reference, so a BLOB engine of another class raises
// std::bad_cast.
int32_t Store::BlobOwner(int aTable) const {
    const auto& blobs = dynamic_cast<TkrSegmentedBlobEngine&>(*fTables[static_cast<size_t>(aTable)].Blobs);
    return blobs.HeapEngine().bseID;
}

StoreRows Store::ReadAll() {
    StoreRows rows;
    // The first fault ends the whole read, so later tables are then not checked.
    for (int t = 0; t < kTableCount; ++t) rows[static_cast<size_t>(t)] = ReadTable(t);
    return rows;
}

}  // namespace kr::crash
