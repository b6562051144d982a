#pragma once
// The store the crash and fault tests work on: three table files in one folder, each with a stored data
// dictionary, a record engine (fixed slots, heap records, or fixed slots in an enciphered file), a
// segmented BLOB engine and an indices engine with a unique index on the record's id and an index with
// duplicates on (sequence, text). Every record owns one BLOB.
//
// A workload is a sequence of numbered transactions, each of 1 to 100 inserts, updates and deletes that a
// seeded generator derives from the model of the store's contents, so a parent process can compute what a
// child process committed. Every transaction commits fail-safe with a journal in the folder.
//
// Store::ReadAll reads the whole store through the engines and checks it: the record count, every index
// against the records (key count, each key built again from its record, the B*-tree's invariants) and
// every BLOB; a fault raises CrashStoreFault with a description.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/storage/blob_engine.h"
#include "engine/storage/buffer_manager_file.h"
#include "engine/storage/index_engine.h"
#include "engine/storage/named_streams.h"
#include "engine/storage/record_engine.h"

namespace kr::crash {

using Bytes = std::vector<uint8_t>;

inline constexpr int kTableCount = 3;
// The length of the Text field.
inline constexpr int32_t kTextLength = 61;

struct Row {
    int32_t Seq = 0;
    std::string Text;
    Bytes Blob;
    bool operator==(const Row&) const = default;
};

using TableRows = std::map<int64_t, Row>;  // by id
using StoreRows = std::array<TableRows, kTableCount>;

// What the store holds after Transactions transactions of a workload.
struct Model {
    StoreRows Tables;
    int64_t NextId = 1;
    uint32_t Transactions = 0;
};

enum ChangeKind : uint8_t { ckInsert, ckUpdate, ckDelete };

struct Change {
    int Table = 0;
    ChangeKind Kind = ckInsert;
    int64_t Id = 0;
    Row NewRow;  // inserts and updates
};

// Adds the fields of a table of the workload to aDictionary - Id (Int64, required), Seq (Int32), Text
// (a zero-terminated string of kTextLength) and the record's BLOB (an Int64 BLOB number, or a BLOB field)
// - with the unique index ById and the index BySeqText with duplicates; heap records when asked (their
// descriptor is answered, else nullptr).
TkrHeapRecordDescriptor* DescribeTable(TkrDataDictionary& aDictionary, TkrFieldType aBlobField,
                                       bool aHeapRecords);
// The changes of the next transaction of the workload aSeed; aModel advances over them.
std::vector<Change> NextTransaction(Model& aModel, uint64_t aSeed);
// aModel advanced to aTransactions transactions.
void AdvanceTo(Model& aModel, uint64_t aSeed, uint32_t aTransactions);
// The journal kind of transaction aNumber: commit and rollback journals take turns.
int32_t JournalKindOf(uint32_t aNumber);
// A short description of the first difference of two states ("" when equal).
std::string Difference(const StoreRows& aExpected, const StoreRows& aActual);

class CrashStoreFault : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Store {
  public:
    // The table files of the store, by table.
    static const char* TableName(int aTable);
    // Runs the journal check of aFolder (the recovery before the store opens).
    static void Recover(const std::filesystem::path& aFolder);

    // A cache over aFolder; no table open yet.
    explicit Store(const std::filesystem::path& aFolder);
    // Closes what is open; a failure while closing is swallowed (Close reports it).
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Creates the three tables (each in a committed transaction).
    void Create();
    // Opens the three tables and learns where each record and BLOB lives.
    void Open();
    // Closes every table (raises what closing raises).
    void Close();
    // Applies the changes of transaction aNumber in one fail-safe transaction with a journal of the kind
    // JournalKindOf(aNumber); on failure rolls back and raises. InCommit tells whether the last failure
    // came from the commit itself. Without aCommit the changes are made and rolled back.
    void Apply(const std::vector<Change>& aChanges, uint32_t aNumber, bool aCommit = true);
    // Reads and checks everything (see above).
    StoreRows ReadAll();

    TkrBufferManager& Cache() { return *fCache; }
    // The open file of a table.
    TkrBaseFile* FileOf(int aTable) const { return fTables[static_cast<size_t>(aTable)].File.get(); }
    // The owner ID of the heap blocks of a table's BLOB engine.
    int32_t BlobOwner(int aTable) const;
    bool InCommit = false;

  private:
    struct Where {
        int64_t RefNr = 0;
        int64_t BlobNr = 0;
    };
    struct Table {
        std::unique_ptr<TkrBaseFile> File;
        std::unique_ptr<TkrBlockAccess> Access;
        std::vector<TkrBlockAccess*> Files;
        std::unique_ptr<TkrServerDataDict> Dictionary;
        std::unique_ptr<TkrBaseRecordEngine> Records;
        std::unique_ptr<TkrBaseBlobEngine> Blobs;
        std::unique_ptr<TkrBaseIndicesEngine> Indices;
        std::map<int64_t, Where> Rows;
    };

    void OpenFile(int aTable, bool aCreate);
    void CloseTable(Table& aTable);
    Bytes RecordOf(const Table& aTable, int64_t aId, const Row& aRow, int64_t aBlobNr) const;
    void ApplyChange(TkrBaseTransaction* aTrans, const Change& aChange);
    TableRows ReadTable(int aTable);

    std::filesystem::path fFolder;
    std::unique_ptr<TkrBufferManager> fCache;
    std::array<Table, kTableCount> fTables;
};

// Runs the journal check of aFolder (the recovery at open).
void RecoverFolder(const std::filesystem::path& aFolder);

}  // namespace kr::crash
