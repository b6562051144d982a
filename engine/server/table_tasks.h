#pragma once
// The background tasks that work on one open table cursor: rebuilding an index, counting the records a
// cursor visits, and verifying the stored checksums of a table's files. Each follows the protocol of
// server_tasks.h (start event, snapshots, a final snapshot with the result; cancelling gives 13062).
//
// Rebuild index: the index's keys are built anew from every record of the table in one transaction
// level of the cursor's context, under the exclusive content lock: the old keys are deleted, the records
// are read in storage order and their keys go to the index engine's bulk builder, which sorts them
// outside the transaction and writes the new tree when the last record is read; the level is committed
// only when the whole index is built. A duplicate key in a unique index (9729), or any other failure,
// rolls the level back, so the old index stays whole; readers never see a half-built index. The SQL
// layer also runs the rebuild on its own thread (Execute called directly).
//
// Record count: counts the records the cursor visits from its beginning when neither the index nor the
// record engine can tell (ranges or filters in force). It takes the session lock as soon as the thread
// that started it lets go and holds it for the whole run, so other requests of the session are refused
// meanwhile (a cancellation ends the wait for the lock), and hands the cursor back at its old position
// with its filters. One count task may run on a cursor at a time (15502 "Object is currently in use"
// for a second while the first runs).
//
// Verify checksum: for each file of the table that keeps a table checksum, the checksum is computed again
// over the used blocks (block 0, the header, never counts), raw or over the per-block cookies of the
// encryption engine, and compared with the stored one; a mismatch marks the file not verified and ends
// with 8961. A file already verified is skipped unless a recheck is forced.
#include <cstdint>
#include <vector>

#include "engine/dictionary/data_layer_types.h"
#include "engine/server/server_tasks.h"

namespace kr {

class TkrServerTableCursor;
class TkrServerRootTable;
class TkrAbstractDatabase;
class TkrBaseFile;
class TkrBaseTransaction;
class TkrBaseIndexEngine;

// Blocks one transaction level of a rebuild may hold: min(cache MB div 3, 256) MB in blocks of
// aBlockBytes (a 2048 MB cache and 4 KB blocks give 65 536).
uint32_t krRebuildMaxTransSize(int32_t aCacheMB, uint32_t aBlockBytes);

class TkrBaseServerRebuildIndexTaskInfo : public TkrServerTaskInfo {
    KR_OS_CLASS(TkrBaseServerRebuildIndexTaskInfo, TkrServerTaskInfo)

  public:
    // A task of aCursor's session over index aIndexID of the cursor's table; the total is the table's
    // record count. Owns neither cursor nor database.
    TkrBaseServerRebuildIndexTaskInfo(TkrServerTableCursor* aCursor, int32_t aIndexID);

    void Execute() override;

    uint32_t Error() const noexcept { return riiError; }
    uint32_t RecordsRead() const noexcept { return riiRecordsRead; }
    uint32_t RecordsWritten() const noexcept { return riiRecordsWritten; }
    uint32_t MaxTransSize() const noexcept { return riiMaxTransSize; }

  protected:
    ~TkrBaseServerRebuildIndexTaskInfo() override = default;
    // The work of Execute between the start and the final snapshot; answers the result.
    uint32_t riiRebuild();
    // The keys that the table's main-index token indices keep in aIndex, made from every record's texts.
    uint32_t riiAddTokenKeys(TkrBaseTransaction* aTransaction, TkrBaseIndexEngine& aIndex);
    // The end of Execute (the subclass frees what it owns).
    virtual void riiExecuteDone() {}

    TkrAbstractDatabase* riiDatabase;
    TkrServerTableCursor* riiCursor;
    int32_t riiIndexID;
    uint32_t riiError = 0;
    bool riiTransactionStarted = false;
    uint32_t riiMaxTransSize = 0;
    uint32_t riiRecordsRead = 0;
    uint32_t riiRecordsWritten = 0;
};

// The rebuild task of the database's index rebuild: it owns the cursor and the private database the
// database operation opened for it, and frees both when its work is done (the database, freed with its
// cursors, also when the task is freed before it ran).
class TkrServerRebuildIndexTaskInfo : public TkrBaseServerRebuildIndexTaskInfo {
    KR_OS_CLASS(TkrServerRebuildIndexTaskInfo, TkrBaseServerRebuildIndexTaskInfo)

  public:
    using TkrBaseServerRebuildIndexTaskInfo::TkrBaseServerRebuildIndexTaskInfo;

  protected:
    ~TkrServerRebuildIndexTaskInfo() override;
    void riiExecuteDone() override;
};

class TkrServerGetRecCountTaskInfo : public TkrServerTaskInfo {
    KR_OS_CLASS(TkrServerGetRecCountTaskInfo, TkrServerTaskInfo)

  public:
    // Registers with aCursor as its running task (15502 while another one runs); aRecordCount is
    // the estimate the progress is measured against.
    TkrServerGetRecCountTaskInfo(TkrRecordCountOption aOption, uint32_t aRecordCount,
                                 TkrServerTableCursor* aCursor);

    void Execute() override;
    TkrServerTableCursor* Cursor() const noexcept { return rciCursor; }

  protected:
    // Unregisters from the cursor.
    ~TkrServerGetRecCountTaskInfo() override;
    void PrepareDestroy() override;

  private:
    void rciUnregister() noexcept;

    TkrAbstractDatabase* rciDatabase;
    TkrServerTableCursor* rciCursor;
    TkrRecordCountOption rciOption;
    uint32_t rciTotal;
};

class TkrServerVerifyChecksumTaskInfo : public TkrServerTaskInfo {
    KR_OS_CLASS(TkrServerVerifyChecksumTaskInfo, TkrServerTaskInfo)

  public:
    // Owns aCursor (freed with the task) and, with aOwnsDatabase, the cursor's database (a private one
    // opened for the task); the total is the sum of the used blocks of the table's files.
    TkrServerVerifyChecksumTaskInfo(TkrServerTableCursor* aCursor, bool aRaw, bool aForceRecheck,
                                    bool aOwnsDatabase = false);

    void Execute() override;
    uint32_t Error() const noexcept { return vctiError; }
    uint32_t Count() const noexcept { return vctiCount; }

  protected:
    // Frees the cursor (after a running Execute has ended).
    ~TkrServerVerifyChecksumTaskInfo() override;

  private:
    // Checks one file: 0, 8961 for a mismatch, or the failure's code.
    uint32_t vctiCheckFile(TkrBaseFile& aFile);

    TkrAbstractDatabase* vctiDatabase;
    bool vctiRaw;
    bool vctiForceRecheck;
    TkrServerTableCursor* vctiCursor;
    TkrServerRootTable* vctiTable;
    std::vector<TkrBaseFile*> vctiFiles;
    uint32_t vctiError = 0;
    uint32_t vctiCount = 0;
};

}  // namespace kr
