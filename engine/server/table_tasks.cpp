/*
 * Carries out long work on a table cursor as session tasks: each Execute brackets its work between
 * ttExecuteStarted and ttExecuteFinished and turns exceptions from that work into result codes for
 * the final snapshot. Walks over records and blocks use callbacks that reach their state through a
 * cookie and leave an error code there, since their return value only says continue or stop. The
 * rebuild makes its passes inside one transaction, the count runs under the session lock, and the
 * checksum check adds up progress file by file. Cursors and databases are freed by some of the
 * tasks only, and then cursor first.
 */
#include "engine/server/table_tasks.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/server/root_table.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/server_transaction.h"
#include "engine/storage/block_cache.h"
#include "engine/storage/buffer_manager_file.h"
#include "engine/storage/deadline.h"
#include "engine/storage/index_engine.h"
#include "engine/storage/record_engine.h"
#include "engine/storage/token_index_maintenance.h"

namespace kr {

// Whole megabytes are taken before the conversion to blocks, so the division by 3 rounds down: a
// 100 MB cache gives 33 MB, which is 4224 blocks of 8192 bytes. A negative cache counts as 0, and
// a cache below 3 MB gives 0 blocks.
uint32_t krRebuildMaxTransSize(int32_t aCacheMB, uint32_t aBlockBytes) {
    const int64_t megabytes = std::min<int64_t>(std::max(aCacheMB, 0) / 3, 256);
    if (aBlockBytes == 0) return 0;
    return static_cast<uint32_t>(megabytes * 1048576 / aBlockBytes);
}

namespace {

// Called while the task's base class is being initialised, so it may use only the cursor and no
// member of the task.
uint32_t TableRecordCount(TkrServerTableCursor* aCursor) {
    uint32_t count = 0;
    aCursor->Table()->RecordEngine()->GetRecordCount(aCursor->GetActiveTrans(), count);
    return count;
}

// Sums in 64 bits and clamps at UINT32_MAX, so that many large files cannot wrap the task's 32-bit
// total round to a small number. Null entries in the file list are skipped.
uint32_t UsedBlocks(TkrServerTableCursor* aCursor) {
    uint64_t total = 0;
    for (const auto& file : aCursor->Root()->Files())
        if (file) total += file->fiUsedBlocks;
    return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

// The walk over one file's blocks of a checksum check.
struct ChecksumWalk {
    TkrBaseFile* File;
    TkrBaseEncryptionEngine* Engine;
    std::vector<uint8_t> Checksum;
    // A number of blocks, not the last block number: the blocks in use are 0 to Used - 1.
    uint32_t Used;
    // Holds the reason for a birStop; 0 after the walk means it ended normally. vctiCheckFile
    // reads it when the iteration is over.
    uint32_t Error;
    TkrServerTaskInfo* Task;
    // Adds one block (not block 0, the header) through aAdd; stops after the last used block.
    template <class Add>
    TkrBlockIteratorResult Take(TkrBlockNumber aBlockNum, const void* aBlock, Add&& aAdd) {
        // Covers a file with no used blocks, where even block 0 lies past the end. With Used = 5,
        // block 0 is passed over, blocks 1 to 4 are added, and block 4 itself answers birStop
        // because 4 + 1 >= 5.
        if (aBlockNum >= Used) return birStop;
        if (aBlockNum != 0) {
            if (aBlock == nullptr) {
                Error = DBIERR_READERR;
                return birStop;
            }
            // An exception is turned into a code here, so that it does not travel through the
            // file's iteration.
            try {
                aAdd();
            } catch (...) {
                Error = Task->asoConvertException(std::current_exception());
                return birStop;
            }
        }
        return aBlockNum + 1 >= Used ? birStop : birContinue;
    }
};

// Snapshots of a rebuild come every this many records.
constexpr uint32_t kRebuildSnapshotStep = 10;

}  // namespace

// --- rebuild index ----------------------------------------------------------------------------------------

TkrBaseServerRebuildIndexTaskInfo::TkrBaseServerRebuildIndexTaskInfo(TkrServerTableCursor* aCursor,
                                                                     int32_t aIndexID)
    : TkrServerTaskInfo(aCursor->Session(), TableRecordCount(aCursor), os::kThreadPriorityNormal),
      riiDatabase(aCursor->Database()),
      riiCursor(aCursor),
      riiIndexID(aIndexID) {}

void TkrBaseServerRebuildIndexTaskInfo::Execute() {
    ttExecuteStarted();
    try {
        riiError = riiRebuild();
    } catch (...) {
        riiError = asoConvertException(std::current_exception());
    }
    // A cancellation overrides whatever code riiRebuild gave.
    if (Cancelled()) riiError = DBIERR_UPDATEABORT;
    // Runs before the final snapshot, so the cursor and database of the owning subclass are
    // already released when the task reports its end. From here on riiCursor may be null; only the
    // task's own counters and code are used.
    riiExecuteDone();
    ttExecuteFinished(riiRecordsRead, riiRecordsWritten, riiError);
}

uint32_t TkrBaseServerRebuildIndexTaskInfo::riiRebuild() {
    riiRecordsRead = 0;
    riiRecordsWritten = 0;
    TkrServerBaseTable* table = riiCursor->Table();
    TkrBaseIndicesEngine* indices = table->IndicesEngine();
    // Checked before the transaction starts, so these answers need no rollback. Valid numbers run
    // from 0 to IndexCount() - 1.
    if (indices == nullptr || riiIndexID < 0 || riiIndexID >= indices->IndexCount())
        return DBIERR_NOSUCHINDEX;
    const int32_t cacheMB = table->Root()->Engine() != nullptr && table->Root()->Engine()->BufferManager()
                                ? table->Root()->Engine()->BufferManager()->MaxRAM()
                                : 0;
    riiMaxTransSize =
        krRebuildMaxTransSize(cacheMB, indices->Indices(riiIndexID).IndexFile()->fiBlockSizeBytes());

    TkrServerTransContext* context = riiCursor->TransContext();
    uint32_t code = context->stcTransactionStart(false, false, false, false, false);
    if (code != 0) return code;
    // Set only once the start has succeeded; it decides whether the rollback at the end runs.
    riiTransactionStarted = true;
    try {
        code = riiCursor->sbcBeginContentLock(true, false);
        if (code == 0) {
            TkrBaseTransaction* trans = context->Transaction();
            // The rebuilt index is not the cursor's while its keys are missing.
            riiCursor->sbcSwitchToIndex({}, -1, false);
            riiCursor->sbcSetToBegin();
            TkrBaseIndexEngine& index = indices->Indices(riiIndexID);
            index.DeleteAllKeys(trans);
            // Deleting keeps the key count for the next insert; the builder starts from an empty index.
            index.CreateHeaderAccess(trans, true, true, 0, 0)->SetIndexKeyCount(0);
            // The builder lives only in this block, so it is destroyed before the level is
            // committed or rolled back.
            std::unique_ptr<TkrBaseBulkBuilder> builder = index.CreateBulkBuilder(trans);
            // The callback captures nothing: the task, builder, transaction and result code reach
            // it through the cookie.
            struct Step {
                TkrBaseServerRebuildIndexTaskInfo* Task;
                TkrBaseBulkBuilder* Builder;
                TkrBaseTransaction* Trans;
                uint32_t Code;
            } step{this, builder.get(), trans, 0};
            int64_t refNr = 0;
            uint8_t* record = nullptr;
            table->RecordEngine()->Iterate(
                trans, refNr, &record,
                [](void* aCookie, int64_t aRefNr, const uint8_t* aRecord) {
                    auto& s = *static_cast<Step*>(aCookie);
                    TkrBaseServerRebuildIndexTaskInfo& task = *s.Task;
                    ++task.riiRecordsRead;
                    s.Code = s.Builder->InsertKey(&aRefNr, aRecord, s.Trans);
                    // Code 1 from InsertKey does not count as a failure here; left as it is, it
                    // would stop the walk and roll the rebuild back.
                    if (s.Code == 1) s.Code = 0;
                    // Reports after records 10, 20, 30 and so on. A true answer from MakeSnapshot
                    // ends the walk with DBIERR_UPDATEABORT, which leads to the rollback below;
                    // records written stay at 0 until the commit.
                    if (s.Code == 0 && task.riiRecordsRead % kRebuildSnapshotStep == 0 &&
                        task.MakeSnapshot(task.riiRecordsRead, task.riiRecordsWritten, 0))
                        s.Code = DBIERR_UPDATEABORT;
                    return s.Code == 0 ? rirContinue : rirStop;
                },
                &step, nullptr);
            code = step.Code;
            // The new tree is written here; a duplicate key in a unique index raises 9729.
            if (code == 0) code = builder->Finalize(trans);
            // The keys of full-text tokens come from the records' texts, not from the records' keys.
            if (code == 0) code = riiAddTokenKeys(trans, index);
        }
    } catch (...) {
        code = asoConvertException(std::current_exception());
    }
    if (code == 0) {
        code = context->stcTransactionCommit();
        // Only a successful commit clears the flag. After a failed one it is still set, so the
        // rollback below runs as well, and records written remain 0.
        if (code == 0) {
            riiRecordsWritten = riiRecordsRead;
            riiTransactionStarted = false;
        }
    }
    if (riiTransactionStarted) {
        context->stcTransactionRollback();
        riiTransactionStarted = false;
    }
    return code;
}

// Makes a second pass over the records, in the transaction of riiRebuild and after the builder has
// written the tree. Tables without a full-text engine, and indices that hold no token keys, answer
// 0 without reading a record.
uint32_t TkrBaseServerRebuildIndexTaskInfo::riiAddTokenKeys(TkrBaseTransaction* aTransaction,
                                                            TkrBaseIndexEngine& aIndex) {
    TkrServerBaseTable* table = riiCursor->Table();
    if (table->FulltextEngine() == nullptr) return 0;
    std::unique_ptr<TkrBaseFulltextCursorEngine> fulltext =
        TkrBaseFulltextCursorEngine::CreateFor(table->FulltextEngine(), riiCursor->sbcEngineCursor());
    struct Step {
        std::vector<TkrMainIndexTokenIndexCursorEngine*> TokenIndices;
        TkrBaseServerRebuildIndexTaskInfo* Task;
        TkrBaseTransaction* Trans;
        uint32_t Code;
    } step{krMainIndexTokenIndicesIn(*fulltext, aIndex), this, aTransaction, 0};
    if (step.TokenIndices.empty()) return 0;
    int64_t refNr = 0;
    uint8_t* record = nullptr;
    table->RecordEngine()->Iterate(
        aTransaction, refNr, &record,
        [](void* aCookie, int64_t aRefNr, const uint8_t* aRecord) {
            auto& s = *static_cast<Step*>(aCookie);
            try {
                // One record may give keys to several token indices. After the first failure the
                // rest are skipped and the walk stops, so that code is the one returned.
                for (TkrMainIndexTokenIndexCursorEngine* tokenIndex : s.TokenIndices)
                    if (s.Code == 0) s.Code = tokenIndex->AddRecordKeys(s.Trans, aRecord, aRefNr);
            } catch (...) {
                s.Code = s.Task->asoConvertException(std::current_exception());
            }
            return s.Code == 0 ? rirContinue : rirStop;
        },
        &step, nullptr);
    return step.Code;
}

// After a run riiExecuteDone has left riiDatabase null, so nothing is freed twice; only a task
// that never got that far still has a database to free.
TkrServerRebuildIndexTaskInfo::~TkrServerRebuildIndexTaskInfo() {
    // A database frees its cursors with it.
    if (riiDatabase != nullptr) riiDatabase->Free();
}

// The cursor goes first: freeing the database frees its cursors too, so the reverse order would
// leave riiCursor pointing at a freed object.
void TkrServerRebuildIndexTaskInfo::riiExecuteDone() {
    if (riiCursor != nullptr) riiCursor->Free();
    riiCursor = nullptr;
    if (riiDatabase != nullptr) riiDatabase->Free();
    riiDatabase = nullptr;
}

// --- record count -----------------------------------------------------------------------------------------

TkrServerGetRecCountTaskInfo::TkrServerGetRecCountTaskInfo(TkrRecordCountOption aOption,
                                                           uint32_t aRecordCount,
                                                           TkrServerTableCursor* aCursor)
    : TkrServerTaskInfo(aCursor->Session(), aRecordCount, os::kThreadPriorityNormal),
      rciDatabase(aCursor->Database()),
      rciCursor(aCursor),
      rciOption(aOption),
      rciTotal(aRecordCount) {
    // A finished task stays with its session (and its client) but is no longer the cursor's: it lets go
    // of the cursor, which may be freed before it.
    if (TkrServerTaskInfo* previous = aCursor->sbcTaskInfo) {
        // Thrown before the registration below, so the cursor keeps naming the running task.
        if (previous->Executing())
            throw EkrBaseException(DBIERR_KR_DICT_OBJINUSE,
                                   u"A record count is already running on the cursor");
        if (auto* count = dynamic_cast<TkrServerGetRecCountTaskInfo*>(previous)) {
            count->rciCursor = nullptr;
            count->rciDatabase = nullptr;
        }
    }
    aCursor->sbcTaskInfo = this;
}

TkrServerGetRecCountTaskInfo::~TkrServerGetRecCountTaskInfo() { rciUnregister(); }

void TkrServerGetRecCountTaskInfo::PrepareDestroy() {
    TkrServerTaskInfo::PrepareDestroy();
    rciUnregister();
}

// Clears the cursor's entry only if it still names this task, since a later count may have taken
// its place. Both PrepareDestroy and the destructor call it; the second call finds nothing to do,
// and so does a task that had to let go of its cursor.
void TkrServerGetRecCountTaskInfo::rciUnregister() noexcept {
    if (rciCursor != nullptr && rciCursor->sbcTaskInfo == this) rciCursor->sbcTaskInfo = nullptr;
}

void TkrServerGetRecCountTaskInfo::Execute() {
    uint32_t result = 0;
    uint32_t count = 0;
    ttExecuteStarted();
    krSetThreadDeadline(0, true);
    // The thread that started the task still holds the session lock until it has answered its client:
    // the lock is taken as soon as it is free (a cancellation, from a cursor being closed meanwhile,
    // ends the wait).
    const Ref<IkrSimpleLock> lock(rciCursor->SessionLock());
    // A cursor without a session lock counts as locked: the wait is skipped, and so is the unlock
    // after the walk.
    bool locked = lock == nullptr;
    while (!locked && !Cancelled()) {
        try {
            lock->Lock();
            locked = true;
        } catch (const EkrBaseException& e) {
            // DBIERR_REENTERED means that the lock is still held, so the loop sleeps a millisecond
            // and tries again after looking at the cancellation. Any other failure ends the task
            // with its code.
            if (e.GetErrorCode() != DBIERR_REENTERED) {
                result = asoConvertException(std::current_exception());
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } catch (...) {
            result = asoConvertException(std::current_exception());
            break;
        }
    }
    if (locked) {
        // The step is about one percent of the estimate: 5000 records give 50. Below 100 the
        // division gives 0, which is raised to 1.
        const uint32_t step = std::max<uint32_t>(1, rciTotal / 100);
        const bool keepFilters =
            rciOption == rcoServerFilteredKeyCount || rciOption == rcoClientFilteredKeyCount;
        try {
            result = rciCursor->stcWalkCount(keepFilters, false, this, step, count);
        } catch (...) {
            result = asoConvertException(std::current_exception());
        }
        if (lock != nullptr) {
            // Unlock gets a copy, so the walk's own code stays in result. A failure to unlock is
            // reported only if the walk succeeded.
            uint32_t unlockResult = result;
            try {
                lock->Unlock(unlockResult);
            } catch (...) {
                if (result == 0) result = asoConvertException(std::current_exception());
            }
        }
    } else if (result == 0) {
        result = DBIERR_UPDATEABORT;
    }
    ttExecuteFinished(count, count, result);
}

// --- verify checksum --------------------------------------------------------------------------------------

TkrServerVerifyChecksumTaskInfo::TkrServerVerifyChecksumTaskInfo(TkrServerTableCursor* aCursor, bool aRaw,
                                                                 bool aForceRecheck, bool aOwnsDatabase)
    : TkrServerTaskInfo(aCursor->Session(), UsedBlocks(aCursor), os::kThreadPriorityNormal),
      vctiDatabase(aOwnsDatabase ? aCursor->Database() : nullptr),
      vctiRaw(aRaw),
      vctiForceRecheck(aForceRecheck),
      vctiCursor(aCursor),
      vctiTable(aCursor->Root()) {
    // Plain pointers to files the table owns, null entries included; Execute skips those. The
    // table has to outlive the run, which is why the cursor is kept until the destructor.
    for (const auto& file : vctiTable->Files()) vctiFiles.push_back(file.get());
}

TkrServerVerifyChecksumTaskInfo::~TkrServerVerifyChecksumTaskInfo() {
    if (vctiCursor != nullptr) vctiCursor->Free();
    if (vctiDatabase != nullptr) vctiDatabase->Free();
}

void TkrServerVerifyChecksumTaskInfo::Execute() {
    ttExecuteStarted();
    krSetThreadDeadline(86400000, true);
    // Paired with krReleaseDeadlineHold after the loop. The loop is left by break and not by
    // return, so that the release is reached.
    krHoldThreadDeadline();
    for (TkrBaseFile* file : vctiFiles) {
        if (file == nullptr) continue;
        uint32_t code = 0;
        try {
            code = vctiCheckFile(*file);
        } catch (...) {
            code = asoConvertException(std::current_exception());
        }
        // The first file that fails ends the check; the files after it are not read.
        if (code != 0 && vctiError == 0) vctiError = code;
        if (Cancelled() || vctiError != 0) break;
        if (MakeSnapshot(vctiCount, vctiCount, vctiError)) break;
    }
    krReleaseDeadlineHold();
    ttExecuteFinished(vctiCount, vctiCount, vctiError);
}

uint32_t TkrServerVerifyChecksumTaskInfo::vctiCheckFile(TkrBaseFile& aFile) {
    const uint32_t used = aFile.fiUsedBlocks;
    TkrBaseEncryptionEngine* engine = aFile.fiEncryptionEngine.get();
    // A skipped file still adds its blocks to the progress: with files of 100 and 50 used blocks
    // the count ends at 150 even if one of them keeps no checksum.
    if (aFile.fiCheckSumSize == 0 || engine == nullptr || (aFile.fiCheckSumVerified && !vctiForceRecheck)) {
        vctiCount += used;
        return 0;
    }
    // The values follow the field order of ChecksumWalk. The sum starts as zeros in the stored
    // checksum's size, and the engine adds each block to it.
    ChecksumWalk step{&aFile, engine, std::vector<uint8_t>(aFile.fiCheckSumSize, 0), used, 0, this};
    // The raw walk sums the block bytes themselves, the other one only each block's encryption
    // cookie. Both go through Take, so they cover the same blocks and fail alike on a null block.
    if (vctiRaw) {
        aFile.IterateBlocksRaw(&step, [](void* aCookie, TkrBlockNumber aBlockNum, const void* aBlock) {
            auto& s = *static_cast<ChecksumWalk*>(aCookie);
            return s.Take(aBlockNum, aBlock, [&] {
                s.Engine->beeAddChecksumForBlock(aBlock, s.File->BlockBytes(), aBlockNum, s.Checksum);
            });
        });
    } else {
        aFile.IterateBlockCookies(&step, [](void* aCookie, TkrBlockNumber aBlockNum, const void* aBlock,
                                            const std::vector<uint8_t>& aEncryptionCookie) {
            auto& s = *static_cast<ChecksumWalk*>(aCookie);
            return s.Take(aBlockNum, aBlock, [&] {
                s.Engine->beeAddChecksumForCookie(aEncryptionCookie, aBlockNum, s.Checksum);
            });
        });
    }
    // The progress counts the blocks of a checked file as well, so that a finished task is at 100 %.
    vctiCount += used;
    // Returns before the comparison, since a partial sum says nothing about the file; its verified
    // flag stays as it was.
    if (step.Error != 0) return step.Error;
    // The flag is kept on the file, so a later check without a forced recheck skips a file that
    // matched, while a mismatch has it summed again.
    aFile.fiCheckSumVerified = step.Checksum == aFile.fiChecksum;
    if (!aFile.fiCheckSumVerified)
        return EkrBaseException::krSetMessage(DBIERR_HEADERCORRUPT, u"The checksum of %s does not match",
                                              {aFile.FileName()});
    return 0;
}

}  // namespace kr
