#pragma once
// The workload of crash_store.h through the engine's public operations: a local engine, one session and
// one database on a folder (the engine set to keep journals), three tables (fixed slots, heap records,
// enciphered with a password), each with a unique index on the record's id and an index with duplicates on
// (sequence, text), and a BLOB field. A transaction is one fail-safe engine transaction
// (TransactionStart(true, false) ... Commit) of cursor inserts, modifies and deletes; the BLOB of a record is
// written through the cursor.
//
// EngineStore::ReadAll reads every table through cursors and checks it: each index read through a cursor
// holds every record once with the record's own values and in the index's order, the record counts
// (direct, per index, and the record-count task) agree, and the checksum task verifies every file; a
// fault raises CrashStoreFault. A failing engine call raises EkrBaseException with its code.
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/dictionary/data_layer_types.h"
#include "tests/crash/crash_store.h"

namespace kr {
class TkrServerEngine;
class TkrAbstractSession;
class TkrServerDatabase;
class TkrServerTableCursor;
}  // namespace kr

namespace kr::crash {

// The field number of the BLOB field of the engine's tables.
inline constexpr int32_t kDocField = 3;

class EngineStore {
  public:
    // The engine's table names, by table (the files are these with ".kr"); the tables of set n > 0 of a
    // folder add "_n".
    static const char* TableName(int aTable);
    // Opening the folder runs the recovery: nothing to do before.
    static void Recover(const std::filesystem::path&) {}

    // Starts an engine with a session; opens no folder yet. Several stores may share a folder, each with a
    // set of tables of its own (aSet), and one engine: aEngineOf's, which must outlive this one, with a
    // session of this store's own.
    explicit EngineStore(const std::filesystem::path& aFolder, int aSet = 0,
                         EngineStore* aEngineOf = nullptr);
    // Frees the session and the engine; a failure while closing is swallowed.
    ~EngineStore();
    EngineStore(const EngineStore&) = delete;
    EngineStore& operator=(const EngineStore&) = delete;

    // Opens the database and builds the three tables.
    void Create();
    // Opens the database (the folder's recovery runs) and a cursor on each table.
    void Open();
    // Frees the database and its cursors, then the session and the engine (raises what closing raises).
    void Close();
    // Applies the changes of a transaction in one fail-safe engine transaction; on failure rolls back and
    // raises. Without aCommit the changes are made and rolled back.
    void Apply(const std::vector<Change>& aChanges, uint32_t aNumber, bool aCommit = true);
    // Reads and checks everything (see above).
    StoreRows ReadAll();

    TkrServerTableCursor* Cursor(int aTable) const { return fCursors[static_cast<size_t>(aTable)]; }
    // Opens another cursor on a table (the database frees it).
    TkrServerTableCursor* OpenCursor(int aTable, TkrOpenMode aMode);
    TkrServerDatabase* Database() const { return fDatabase; }
    // Whether the last failure came from the commit itself.
    bool InCommit = false;
    // The engine's journal engine class for the stores made from now on (the engine's default, none,
    // leaves a commit torn by a crash without a repair).
    static inline const char16_t* JournalClass = u"Tkr1xJournalEngine";
    // The engine's cache budget in megabytes for the stores made from now on.
    static inline int32_t MaxRAM = 64;

  private:
    struct EngineDeleter {
        void operator()(TkrServerEngine* aEngine) const;
    };
    void OpenDatabase();
    void OpenCursors();
    std::u16string Name(int aTable) const;
    void ApplyChange(const Change& aChange);
    TableRows ReadTable(int aTable);

    std::filesystem::path fFolder;
    int fSet = 0;
    std::unique_ptr<TkrServerEngine, EngineDeleter> fEngine;  // none when the engine is another store's
    TkrAbstractSession* fSession = nullptr;
    TkrServerDatabase* fDatabase = nullptr;
    std::array<TkrServerTableCursor*, kTableCount> fCursors{};
};

}  // namespace kr::crash
