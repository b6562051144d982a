#pragma once
// Transactions of the local engine. A server transaction is a storage transaction that also knows which
// root tables each of its levels has locked, and how: one table link (shared or exclusive; pending,
// pending upgrade, granted or failed) per table and level, queued on the root table (root_table.h).
// TkrServerTransContext is the transaction context of the engine interface; it owns at most one
// transaction at a time.
//
// Contracts:
// - Committing a nested level hands its links to the level below (an upgrade whose shared link is now
//   on the same level replaces it, and the cursors follow); committing the outermost level writes the
//   blocks and releases every link: exclusive tables are held in their commit bracket while the buffer
//   manager commits, and released before the files are flushed, so that waiting transactions proceed
//   during the flush.
// - Rolling back a level releases its links (an upgrade gives the table back to the shared link it
//   upgraded) and rolls the tables' per-transaction engine state back (the record engines drop their
//   cached heap tables); a counted nesting of a no-more-nested level cannot be rolled back alone: its
//   level becomes corrupted.
// - The end of a level (commit, rollback, the rollback of a deadlock or a forced one) reaches the BLOB
//   handlers of the context's table cursors when one of them keeps changes aside inside that level.
// - A fail-safe transaction (or every transaction when the engine forces it and the caller does not
//   override) commits through a journal of the configured journal class, created by the transaction
//   manager of the folder of its written tables (a journal keeps one folder's files: a commit that writes
//   tables of several folders goes without one).
// - A start with cursors (TransactionStartWith) locks the cursors' tables in the new level, in order,
//   exclusively unless the transaction is a snapshot: a writer that names its tables up front never waits
//   to upgrade a shared link. The first refusal takes that level back and is the answer.
// Codes: 10257 without a transaction; 8455 "The current transaction level is in use. Can't commit or
// rollback"; 15443 for a failed context or a corrupted transaction; 10255 for a deadlocked one; 9990 for a
// cursor of another context or one that is not a table cursor; 10249 when a link wait ends without the grant.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/foundation/events.h"
#include "engine/foundation/padlock.h"
#include "engine/server/engine_interface.h"
#include "engine/storage/lock_failure_reason.h"
#include "engine/storage/storage_transaction.h"
#include "platform/string_list.h"

namespace kr {

class TkrBaseBlobHandler;
class TkrServerRootTable;
class TkrServerTransaction;
class TkrServerTransContext;
class TkrSqlAbstractCursor;

// Where the wake-up of a decided link stands: none owed, queued on the table (under its padlock), or taken
// by the thread that sends it once it has let go of the padlock.
enum TkrServerTransactionLevelTableLinkSignal : uint8_t { ttlssNone, ttlssQueued, ttlssSending };

enum TkrServerTransactionLevelTableLinkState : uint8_t {
    ttlsPending,
    ttlsPendingUpgrade,
    ttlsGranted,
    ttlsFailed
};

class TkrServerTransactionLevel;

class TkrServerTransactionLevelTableLink final : public TkrObject {
  public:
    // Asks the table at once: granted, pending (waiting in the table's queue) or failed. With
    // aConvertFrom the link upgrades that shared link of the same transaction and table.
    static TkrServerTransactionLevelTableLink* Create(TkrServerTransactionLevel* aTransactionLevel,
                                                      TkrServerRootTable* aTable, bool aExclusive,
                                                      TkrServerTransactionLevelTableLink* aConvertFrom,
                                                      TkrLockFailureReason* aReason);
    // Leaves transaction, level and table; the cursors lose the link.
    void Destroy() noexcept;
    // The same by the transaction's own thread: the link (with its event) serves the transaction's next
    // lock instead of going back to the heap.
    void Recycle() noexcept;
    // Waits (the thread's time left; not at all without aWait) for a pending link: 0 when granted, else
    // 10249, and the link has left the table's queue.
    uint32_t WaitFor(bool aWait = true);

    // The transaction never changes, so other sessions may ask for it under the table's link padlock;
    // the level is the owning thread's own (a nested commit moves the link outwards).
    TkrServerTransaction* Transaction() const noexcept { return ttlTransaction; }
    TkrServerTransactionLevel* Level() const noexcept { return ttlTransactionLevel; }
    TkrServerRootTable* Table() const noexcept { return ttlTable; }
    bool Granted() const noexcept { return ttlState == ttlsGranted; }
    const std::vector<TkrSqlAbstractCursor*>& Cursors() const noexcept { return ttlCursors; }
    bool HasCursor(const TkrSqlAbstractCursor* aCursor) const noexcept {
        return std::find(ttlCursors.begin(), ttlCursors.end(), aCursor) != ttlCursors.end();
    }
    void ttlAddCursor(TkrSqlAbstractCursor* aCursor) { ttlCursors.push_back(aCursor); }
    void ttlRemoveCursor(TkrSqlAbstractCursor* aCursor) { std::erase(ttlCursors, aCursor); }

    // List helpers.
    void ttlAddToTransaction();
    void ttlRemoveFromTransaction() noexcept;
    void ttlAddToLevel();
    void ttlRemoveFromLevel() noexcept;
    void ttlAddToTable();
    void ttlRemoveFromTable() noexcept;
    void ttlCompleteConversion();
    // Moves the cursors of aFrom to this link.
    void ttlTakeCursors(TkrServerTransactionLevelTableLink* aFrom);
    // The refusal text for a conflict with aConflict (nullptr: unknown), once per link.
    void ttlRecordReason(TkrServerTransactionLevelTableLink* aConflict, bool aSameSession);

    TkrLockFailureReason* ttlReason = nullptr;
    bool ttlReasonRecorded = false;
    bool ttlTransactionAdded = false;
    bool ttlTransactionLevelAdded = false;
    TkrServerTransaction* ttlTransaction = nullptr;
    TkrServerTransactionLevel* ttlTransactionLevel = nullptr;
    TkrServerTransactionLevelTableLink* ttlTransactionLevelPrev = nullptr;
    TkrServerTransactionLevelTableLink* ttlTransactionLevelNext = nullptr;
    bool ttlTableAdded = false;
    TkrServerRootTable* ttlTable = nullptr;
    TkrServerTransactionLevelTableLink* ttlTablePrev = nullptr;
    TkrServerTransactionLevelTableLink* ttlTableNext = nullptr;
    // Written under the table's link padlock; the waiting thread reads it without it.
    std::atomic<TkrServerTransactionLevelTableLinkState> ttlState{ttlsPending};
    bool ttlExclusive = false;
    bool ttlSnapshot = false;
    TkrServerTransactionLevelTableLink* ttlConvertFrom = nullptr;
    TkrServerTransactionLevelTableLink* ttlConvertTo = nullptr;
    std::unique_ptr<TkrEvent> ttlEvent;
    // The wake-up owed to the owner of a decided link (under the table's padlock).
    TkrServerTransactionLevelTableLinkSignal ttlSignalState = ttlssNone;
    TkrServerTransactionLevelTableLink* ttlSignalNext = nullptr;
    // The link a refusal names and whether it belongs to the same session.
    TkrServerTransactionLevelTableLink* ttlConflict = nullptr;
    bool ttlSameSession = false;
    // Set between the table's srtBeginCommit and srtEndCommit of an outermost commit.
    bool ttlCommitBegun = false;

    // Frees the transaction's spare link (its destructor).
    static void FreeSpare(TkrServerTransaction* aTransaction) noexcept;

  private:
    TkrServerTransactionLevelTableLink() = default;
    ~TkrServerTransactionLevelTableLink() override;
    // Leaves transaction, level and table (see Destroy).
    void ttlLeave() noexcept;
    // See LinkKey: good until the thread's next key.
    const std::u16string& ttlKey() const;
    std::vector<TkrSqlAbstractCursor*> ttlCursors;
};

// Its members, and those of its base, are plain values and pointers: the context's room level ends without
// its destructor when it holds no link (see TkrServerTransaction::FreeLevel). A member that needs its
// destructor must end that.
class TkrServerTransactionLevel : public TkrBaseTransactionLevel {
  public:
    explicit TkrServerTransactionLevel(TkrBaseTransaction* aTransaction)
        : TkrBaseTransactionLevel(aTransaction) {}
    // Links still held are released as a rollback releases them.
    ~TkrServerTransactionLevel() override;

    TkrServerTransaction* Transaction() const noexcept;
    // Releases every link of the level (after a rollback of its blocks).
    void stlReleaseTableLinks() noexcept;
    // Marks the level deadlocked and rolls back every level from the innermost out to this one.
    void stlRollbackDeadlocked();

    TkrServerTransactionLevelTableLink* stlTableLinksHead = nullptr;
    TkrServerTransactionLevelTableLink* stlTableLinksTail = nullptr;
    // A level a cursor opened around one change of its own (its write guard), not one of the client's.
    bool stlCursorChange = false;
};

class TkrServerTransaction : public TkrBaseTransaction {
  public:
    // aSession (nullptr: none) owns the transaction; the storage layer knows it by the session's lock.
    TkrServerTransaction(TkrBufferManager* aBufferManager, TkrAbstractSession* aSession, bool aSnapshot,
                         bool aFailSafe, bool aOverrideForceFailsafe);
    ~TkrServerTransaction() override;
    // Whether an ended transaction may serve its context's next one (Restart): not a snapshot, no journal.
    bool stReusable() const noexcept { return !IsSnapshot() && Journal() == nullptr; }
    // Makes the ended transaction new again (TkrBaseTransaction::Restart) for the context's next
    // non-snapshot transaction: false, with nothing changed, when it cannot be.
    bool stRestart(bool aFailSafe, bool aOverrideForceFailsafe);

    void Commit() override;
    void Rollback() override;
    // The outermost level its context keeps room for ends there, a nested level in the room it took
    // (stTakeLevelRoom); the others go to the heap.
    void FreeLevel(TkrBaseTransactionLevel* aLevel) noexcept override;
    // The room of the next nested level (a record change opens and ends one every time, which then costs no
    // heap allocation), nullptr when the level goes to the heap; stLevelRoomTaken once it is built there.
    void* stTakeLevelRoom();
    void stLevelRoomTaken() noexcept { ++stLevelRoomsInUse; }
    // An ended transaction gives back its level rooms with the other memory it kept for further levels.
    void stReleaseKeptMemory() noexcept;
    // No level left: the owner frees the transaction.
    bool Finished() const noexcept { return TransLevel() == nullptr; }
    TkrServerTransactionLevel* CurrentLevel() const noexcept;
    // The transaction's current link on aTable, or nullptr.
    TkrServerTransactionLevelTableLink* FindLink(TkrServerRootTable* aTable) const;
    // Takes a shared or exclusive lock on aTable at the current level (upgrading a shared link the
    // transaction holds); waits for it within the thread's time. 0, 10249, or 10241 with the reason;
    // 10255 for a deadlocked transaction (the level whose upgrade would wait behind another is rolled
    // back), 15443 for a failed or corrupted one, 10256 for an exclusive lock in a snapshot.
    uint32_t LockTable(TkrServerRootTable* aTable, bool aExclusive, TkrLockFailureReason* aReason = nullptr);
    bool FailSafeRequested() const noexcept { return stFailSafe; }
    TkrAbstractSession* Session() const noexcept { return stSession; }

    // Tells the BLOB handlers that keep changes aside in the transaction (by level) that level aLevel
    // ended, when one of them noted a change inside it; the end of the transaction forgets them.
    void stLevelEnded(int32_t aLevel, bool aCommitted);
    // aHandler keeps changes aside in the transaction's levels (krAsideChangeDepth): the ends of levels
    // reach it, until the transaction ends or stForgetAsideHandler.
    void stNoteAsideHandler(TkrBaseBlobHandler& aHandler);
    // aHandler goes (it hears no more level ends).
    void stForgetAsideHandler(TkrBaseBlobHandler& aHandler) noexcept;

    // A result table of the context stored its dictionary inside a level: its tables hear level ends.
    bool stTablesHearLevels = false;

    os::StringList stTableLinks{true, os::dupError, false};
    std::atomic<int32_t> stForceNested{0};
    // The deepest client level (krAsideChangeDepth) a cursor of the context keeps changes aside for.
    int32_t stAsideDepth = 0;
    // The context that owns the transaction (nullptr: none).
    TkrServerTransContext* stContext = nullptr;
    // A link given up by the transaction's own thread, and the event of a wait, kept for its next lock.
    TkrServerTransactionLevelTableLink* stSpareLink = nullptr;
    std::unique_ptr<TkrEvent> stSpareEvent;

  private:
    void stAttachJournal();
    void stForgetAsideHandlers() noexcept;
    // The handlers stNoteAsideHandler noted: a level end reaches these and no other cursor. Changed and
    // walked under stAsidePadlock, since a forced rollback ends the levels on another thread.
    std::vector<TkrBaseBlobHandler*> stAsideHandlers;
    TkrPadlock stAsidePadlock;
    // Room i holds the nested level i + 1 while it is open (levels end innermost first); deeper levels
    // than the rooms go to the heap.
    struct TkrLevelRoom {
        alignas(TkrServerTransactionLevel) unsigned char Bytes[sizeof(TkrServerTransactionLevel)];
    };
    static constexpr size_t kLevelRooms = 8;
    std::vector<std::unique_ptr<TkrLevelRoom>> stLevelRooms;
    size_t stLevelRoomsInUse = 0;
    TkrAbstractSession* stSession;
    bool stFailSafe;
    bool stOverrideForceFailsafe;
};

class TkrServerTransContext : public TkrAbstractTransContext {
    KR_OS_CLASS(TkrServerTransContext, TkrAbstractTransContext)

  public:
    TkrServerTransContext(TkrAbstractSession* aSession, uint32_t aTimeout);

    uint32_t TransactionStart(bool aFailSafe, bool aSnapShot) override;
    uint32_t TransactionStartWith(bool aFailSafe, bool aSnapShot,
                                  std::span<TkrAbstractCursor* const> aCursors) override;
    uint32_t TransactionCommit() override;
    uint32_t TransactionRollback() override;
    uint32_t TransactionCorrupted() override;
    uint32_t TransactionGetLevel(int32_t& aTransLevel) override;
    void Failed() override;
    void atcForceRollback() override;

    uint32_t stcTransactionStart(bool aFailSafe, bool aSnapShot, bool aOverrideForceFailsafe,
                                 bool aNoMoreNested, bool aForceNested);
    uint32_t stcTransactionStartWith(bool aFailSafe, bool aSnapShot,
                                     std::span<TkrAbstractCursor* const> aCursors,
                                     bool aOverrideForceFailsafe, bool aNoMoreNested, bool aForceNested);
    uint32_t stcTransactionCommit();
    uint32_t stcTransactionRollback();
    uint32_t stcTransactionMarkCorrupted();

    // The open transaction, or nullptr.
    TkrServerTransaction* Transaction() const noexcept { return stcTransaction; }
    // Whether aLevel is the level made in the context's own room.
    bool stcHoldsLevel(const TkrServerTransactionLevel* aLevel) const noexcept {
        return static_cast<const void*>(aLevel) == stcLevelRoom;
    }
    // Tells the root tables of the context's cursors that aTransaction's level aLevel ended.
    void stcTablesLevelEnded(const TkrBaseTransaction* aTransaction, int32_t aLevel, bool aCommitted);

  protected:
    ~TkrServerTransContext() override;

  private:
    // A start up to the after-notification: a new transaction or a nested level (the before-notification
    // may veto it).
    uint32_t stcStartLevel(bool aFailSafe, bool aSnapShot, bool aOverrideForceFailsafe, bool aForceNested);
    // The after-notification of a start, and the no-more-nested mark.
    void stcStarted(bool aFailSafe, bool aSnapShot, bool aNoMoreNested, bool aForceNested);
    uint32_t stcCheckLevelInUse() const;
    void stcFreeIfFinished();
    // Ends the open transaction; the context reads no transaction while it goes. An
    // ended reusable one stays built in the room, idle, for the next start; any other one is destroyed.
    void stcFreeTransaction() noexcept;
    // Destroys the idle transaction of the room.
    void stcDestroyIdle() noexcept;

    // The open transaction lives in the context's own room: a session starts and ends transactions
    // all the time, and none of them costs a heap allocation. Only a thread that may touch the context's
    // transactions reads or writes it (see TkrAbstractTransContext::Failed): the thread inside the session,
    // or its cleanup once nobody is inside, which the session lock orders after the last holder.
    TkrServerTransaction* stcTransaction = nullptr;
    // The room holds a built transaction that is not open (idle): the next non-snapshot start restarts
    // it instead of building one.
    bool stcIdleBuilt = false;
    alignas(TkrServerTransaction) unsigned char stcTransactionRoom[sizeof(TkrServerTransaction)];
    // The outermost level of the transaction made in stcTransactionRoom lives here (free whenever no
    // transaction is open: a transaction ends after its last level).
    alignas(TkrServerTransactionLevel) unsigned char stcLevelRoom[sizeof(TkrServerTransactionLevel)];
};

// The client levels open around a change a cursor makes now in aTrans: 0 outside a client transaction
// (also for a transaction that is not a server transaction), else the number of the client's innermost
// level + 1; a level a cursor opened around its own change is not the client's, unless aCountOwnLevel
// (the innermost level then counts whoever opened it). A depth above 0 is noted in the transaction, and
// so is aHandler (when given), so that the end of each level inside it reaches the handler.
int32_t krAsideChangeDepth(TkrBaseTransaction* aTrans, bool aCountOwnLevel = false,
                           TkrBaseBlobHandler* aHandler = nullptr);

}  // namespace kr
