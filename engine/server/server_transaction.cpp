#include "engine/server/server_transaction.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <new>
#include <typeinfo>
#include <utility>
#include <vector>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/server/blob_handlers.h"
#include "engine/server/root_table.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_folder.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/server/transaction_manager.h"
#include "engine/storage/block_cache.h"
#include "engine/storage/deadline.h"
#include "engine/storage/intrusive_links.h"
#include "engine/storage/lock_failure_reason.h"
#include "platform/format.h"
#include "platform/sync.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"krsrServerEngine";

[[noreturn]] void Assertion(int aLine) { krAssertionFailure(kUnit, aLine); }

// How long a thread whose table link waits watches for the decision before it sleeps: a commit hands
// its tables on within a few dozen microseconds, less than a sleeping thread may take to run again
// once woken.
constexpr std::chrono::microseconds kGrantWatch{50};

// Watches aState for a decision (granted or failed) for at most aFor; answers whether it came.
bool WatchForDecision(const std::atomic<TkrServerTransactionLevelTableLinkState>& aState,
                      std::chrono::microseconds aFor) noexcept {
    const auto until = std::chrono::steady_clock::now() + aFor;
    do {
        for (int i = 0; i < 64; ++i) {
            const TkrServerTransactionLevelTableLinkState state = aState.load(std::memory_order_acquire);
            if (state == ttlsGranted || state == ttlsFailed) return true;
            os::CpuRelax();
        }
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// The room a context offers the outermost level of the transaction it makes on this thread: the storage
// transaction makes that level in its constructor, before the server transaction knows its context.
thread_local void* tOfferedLevelRoom = nullptr;

class LevelRoomOffer {
  public:
    explicit LevelRoomOffer(void* aRoom) noexcept { tOfferedLevelRoom = aRoom; }
    ~LevelRoomOffer() { tOfferedLevelRoom = nullptr; }
    LevelRoomOffer(const LevelRoomOffer&) = delete;
    LevelRoomOffer& operator=(const LevelRoomOffer&) = delete;
};

TkrBaseTransactionLevel* NewServerLevel(TkrBaseTransaction* aTransaction) {
    if (void* room = std::exchange(tOfferedLevelRoom, nullptr))
        return ::new (room) TkrServerTransactionLevel(aTransaction);
    // A nested level (the outermost one is made while the server transaction may still be under
    // construction).
    if (aTransaction->TransLevel() != nullptr) {
        auto* transaction = static_cast<TkrServerTransaction*>(aTransaction);
        if (void* room = transaction->stTakeLevelRoom()) {
            auto* level = ::new (room) TkrServerTransactionLevel(aTransaction);
            transaction->stLevelRoomTaken();
            return level;
        }
    }
    return new TkrServerTransactionLevel(aTransaction);
}

// A short list kept in place (a commit's tables and links: usually one or two), on the heap only beyond N.
template <class T, size_t N>
class InlineList {
  public:
    void push_back(T aValue) {
        if (ilSpill.empty() && ilCount < N) {
            ilInline[ilCount++] = aValue;
            return;
        }
        if (ilSpill.empty()) ilSpill.assign(ilInline, ilInline + ilCount);
        ilSpill.push_back(aValue);
    }
    const T* begin() const noexcept { return ilSpill.empty() ? ilInline : ilSpill.data(); }
    const T* end() const noexcept {
        return ilSpill.empty() ? ilInline + ilCount : ilSpill.data() + ilSpill.size();
    }

  private:
    T ilInline[N] = {};
    size_t ilCount = 0;
    std::vector<T> ilSpill;
};

// The key of a table's link in its transaction's list ("<folder path>\\<table name>"), built into the calling
// thread's own string: every lock and its end ask, and no string is made for them once it is large enough.
// Good until the thread's next call.
const std::u16string& LinkKey(const TkrServerRootTable* aTable) {
    thread_local std::u16string key;
    key.assign(aTable->Folder()->Path());
    key += u'\\';
    key += aTable->Name();
    return key;
}

// The event a waiting link of aTransaction waits on: the one its last wait left, else a new one.
std::unique_ptr<TkrEvent> TakeWaitEvent(TkrServerTransaction* aTransaction) {
    if (aTransaction->stSpareEvent) return std::move(aTransaction->stSpareEvent);
    return std::make_unique<TkrEvent>();
}

uint32_t LevelInUse() {
    return EkrBaseException::krSetMessage(
        DBIERR_REENTERED, u"The current transaction level is in use. Can't commit or rollback");
}

}  // namespace

// --- links ---

TkrServerTransactionLevelTableLink* TkrServerTransactionLevelTableLink::Create(
    TkrServerTransactionLevel* aTransactionLevel, TkrServerRootTable* aTable, bool aExclusive,
    TkrServerTransactionLevelTableLink* aConvertFrom, TkrLockFailureReason* aReason) {
    // The transaction's own thread asks: the link it gave up last serves again.
    TkrServerTransactionLevelTableLink* link =
        std::exchange(aTransactionLevel->Transaction()->stSpareLink, nullptr);
    if (link == nullptr) link = new TkrServerTransactionLevelTableLink();
    link->ttlTransaction = aTransactionLevel->Transaction();
    link->ttlTransactionLevel = aTransactionLevel;
    link->ttlTable = aTable;
    link->ttlExclusive = aExclusive;
    link->ttlReason = aReason;
    TkrServerTransaction* transaction = link->ttlTransaction;
    std::lock_guard guard(aTable->srtTransLinksPadlock);
    if (transaction->IsSnapshot() && aTable->TableScope() != tsTempUnnamed) {
        if (aExclusive) Assertion(__LINE__);
        link->ttlState = ttlsGranted;
        link->ttlSnapshot = true;
        link->ttlAddToTransaction();
        link->ttlAddToLevel();
        link->ttlAddToTable();
        return link;
    }
    if (aConvertFrom != nullptr) {
        if (aConvertFrom->ttlTable != aTable || aConvertFrom->Transaction() != transaction ||
            aConvertFrom->ttlTransactionLevel->tlLevel > aTransactionLevel->tlLevel ||
            aConvertFrom->ttlConvertTo != nullptr)
            Assertion(__LINE__);
        link->ttlConvertFrom = aConvertFrom;
        aConvertFrom->ttlConvertTo = link;
        link->ttlState = ttlsPendingUpgrade;
        switch (aTable->srtCheckLinkConflict(link)) {
            case 0:
                link->ttlState = ttlsGranted;
                link->ttlCompleteConversion();
                break;
            case 1:
                link->ttlEvent = TakeWaitEvent(transaction);
                link->ttlAddToTable();
                break;
            default:
                link->ttlState = ttlsFailed;
                break;
        }
        return link;
    }
    switch (aTable->srtCheckNewLinkConflict(link)) {
        case 0:
            link->ttlState = ttlsGranted;
            break;
        case 1:
            link->ttlState = ttlsPending;
            link->ttlEvent = TakeWaitEvent(transaction);
            break;
        default:
            link->ttlState = ttlsFailed;
            return link;
    }
    link->ttlAddToTransaction();
    link->ttlAddToLevel();
    link->ttlAddToTable();
    return link;
}

TkrServerTransactionLevelTableLink::~TkrServerTransactionLevelTableLink() = default;

void TkrServerTransactionLevelTableLink::Destroy() noexcept {
    ttlLeave();
    delete this;
}

void TkrServerTransactionLevelTableLink::Recycle() noexcept {
    ttlLeave();
    TkrServerTransaction* transaction = ttlTransaction;
    // Every signal of a wait was taken before the link is given up: the event is clear.
    if (ttlEvent && !transaction->stSpareEvent) transaction->stSpareEvent = std::move(ttlEvent);
    if (transaction->stSpareLink != nullptr) {
        delete this;
        return;
    }
    // As made new (the class's own initializers), with the room of its cursor list kept. No other thread
    // reaches the link once it left its table.
    std::vector<TkrSqlAbstractCursor*> cursors = std::move(ttlCursors);
    cursors.clear();
    this->~TkrServerTransactionLevelTableLink();
    auto* fresh = ::new (static_cast<void*>(this)) TkrServerTransactionLevelTableLink();
    fresh->ttlCursors = std::move(cursors);
    transaction->stSpareLink = fresh;
}

void TkrServerTransactionLevelTableLink::FreeSpare(TkrServerTransaction* aTransaction) noexcept {
    delete std::exchange(aTransaction->stSpareLink, nullptr);
}

void TkrServerTransactionLevelTableLink::ttlLeave() noexcept {
    {
        // Other sessions test the table's waiting links under its padlock: the link leaves the table
        // before anything of it changes.
        std::lock_guard guard(ttlTable->srtTransLinksPadlock);
        ttlRemoveFromTable();
        ttlCursors.clear();
        if (ttlConvertFrom != nullptr) ttlConvertFrom->ttlConvertTo = nullptr;
        if (ttlConvertTo != nullptr) ttlConvertTo->ttlConvertFrom = nullptr;
        ttlConvertFrom = ttlConvertTo = nullptr;
    }
    ttlRemoveFromTransaction();
    ttlRemoveFromLevel();
}

const std::u16string& TkrServerTransactionLevelTableLink::ttlKey() const { return LinkKey(ttlTable); }

void TkrServerTransactionLevelTableLink::ttlAddToTransaction() {
    if (ttlTransactionAdded) return;
    Transaction()->stTableLinks.AddObject(std::u16string(ttlKey()), this);
    ttlTransactionAdded = true;
}

void TkrServerTransactionLevelTableLink::ttlRemoveFromTransaction() noexcept {
    if (!ttlTransactionAdded) return;
    ttlTransactionAdded = false;
    os::StringList& links = Transaction()->stTableLinks;
    int index = 0;
    try {
        if (links.Find(ttlKey(), index) && links.Objects(index) == this) links.Delete(index);
    } catch (...) {
    }
}

void TkrServerTransactionLevelTableLink::ttlAddToLevel() {
    if (ttlTransactionLevelAdded) return;
    krLinkAppend(ttlTransactionLevel->stlTableLinksHead, ttlTransactionLevel->stlTableLinksTail, this,
                 &TkrServerTransactionLevelTableLink::ttlTransactionLevelNext,
                 &TkrServerTransactionLevelTableLink::ttlTransactionLevelPrev);
    ttlTransactionLevelAdded = true;
}

void TkrServerTransactionLevelTableLink::ttlRemoveFromLevel() noexcept {
    if (!ttlTransactionLevelAdded) return;
    krLinkRemove(ttlTransactionLevel->stlTableLinksHead, ttlTransactionLevel->stlTableLinksTail, this,
                 &TkrServerTransactionLevelTableLink::ttlTransactionLevelNext,
                 &TkrServerTransactionLevelTableLink::ttlTransactionLevelPrev);
    ttlTransactionLevelAdded = false;
}

void TkrServerTransactionLevelTableLink::ttlAddToTable() {
    if (ttlTableAdded) return;
    TkrServerRootTable& t = *ttlTable;
    constexpr auto next = &TkrServerTransactionLevelTableLink::ttlTableNext;
    constexpr auto prev = &TkrServerTransactionLevelTableLink::ttlTablePrev;
    switch (ttlState) {
        case ttlsPending:
            krLinkAppend(t.srtTransLinksPendingHead, t.srtTransLinksPendingTail, this, next, prev);
            break;
        case ttlsPendingUpgrade:
            if (t.srtTransLinksPendingUpgrade != nullptr) Assertion(__LINE__);
            t.srtTransLinksPendingUpgrade = this;
            break;
        case ttlsGranted:
            if (ttlSnapshot)
                krLinkAppend(t.srtTransLinksSnapshotGrantedHead, t.srtTransLinksSnapshotGrantedTail, this,
                             next, prev);
            else
                krLinkAppend(t.srtTransLinksGrantedHead, t.srtTransLinksGrantedTail, this, next, prev);
            break;
        case ttlsFailed:
            return;
    }
    ttlTableAdded = true;
}

void TkrServerTransactionLevelTableLink::ttlRemoveFromTable() noexcept {
    if (!ttlTableAdded) return;
    TkrServerRootTable& t = *ttlTable;
    constexpr auto next = &TkrServerTransactionLevelTableLink::ttlTableNext;
    constexpr auto prev = &TkrServerTransactionLevelTableLink::ttlTablePrev;
    switch (ttlState) {
        case ttlsPending:
            krLinkRemove(t.srtTransLinksPendingHead, t.srtTransLinksPendingTail, this, next, prev);
            break;
        case ttlsPendingUpgrade:
            if (t.srtTransLinksPendingUpgrade == this) t.srtTransLinksPendingUpgrade = nullptr;
            break;
        case ttlsGranted:
            if (ttlSnapshot)
                krLinkRemove(t.srtTransLinksSnapshotGrantedHead, t.srtTransLinksSnapshotGrantedTail, this,
                             next, prev);
            else
                krLinkRemove(t.srtTransLinksGrantedHead, t.srtTransLinksGrantedTail, this, next, prev);
            break;
        case ttlsFailed:
            break;
    }
    ttlTableAdded = false;
}

void TkrServerTransactionLevelTableLink::ttlTakeCursors(TkrServerTransactionLevelTableLink* aFrom) {
    for (TkrSqlAbstractCursor* cursor : aFrom->ttlCursors) ttlCursors.push_back(cursor);
    aFrom->ttlCursors.clear();
}

void TkrServerTransactionLevelTableLink::ttlCompleteConversion() {
    TkrServerTransactionLevelTableLink* old = ttlConvertFrom;
    old->ttlRemoveFromTransaction();
    old->ttlRemoveFromTable();
    if (old->ttlTransactionLevel == ttlTransactionLevel) {
        old->ttlRemoveFromLevel();
        ttlTakeCursors(old);
        ttlConvertFrom = nullptr;
        old->ttlConvertTo = nullptr;
        delete old;
    }
    ttlAddToTransaction();
    ttlAddToLevel();
    ttlAddToTable();
}

void TkrServerTransactionLevelTableLink::ttlRecordReason(TkrServerTransactionLevelTableLink* aConflict,
                                                         bool aSameSession) {
    if (ttlReason == nullptr || ttlReasonRecorded) return;
    ttlReasonRecorded = true;
    TkrLockFailureReason& reason = *ttlReason;
    reason.Clear();
    const std::u16string request = ttlExclusive ? u"exclusive" : u"shared";
    const std::u16string upgrade = ttlConvertFrom != nullptr ? u" upgrade " : u" ";
    const std::u16string name = ttlTable->FullName();
    const auto flag = [](bool aValue) { return std::u16string_view(aValue ? u"1" : u"0"); };
    bool multiple = false;
    if (aConflict != nullptr) {
        multiple = (aConflict->ttlTablePrev != nullptr && aConflict->ttlTablePrev != ttlConvertFrom) ||
                   (aConflict->ttlTableNext != nullptr && aConflict->ttlTableNext != ttlConvertFrom);
        const std::u16string conflict = aConflict->ttlExclusive ? u"exclusive" : u"shared";
        reason.Add(u"The requested " + request + u" transaction lock" + upgrade + u"for table \"" + name +
                   u"\" could not be granted due to " +
                   (multiple ? u"multiple conflicting " + conflict + u" locks."
                             : u"a conflicting " + conflict + u" transaction lock.") +
                   kreCustomInfo(u"LockError.Type", u"transaction") +
                   kreCustomInfo(u"LockError.RequestExclusive", flag(ttlExclusive)) +
                   kreCustomInfo(u"LockError.ConflictExclusive", flag(aConflict->ttlExclusive)) +
                   kreCustomInfo(u"LockError.ConflictMultiple", flag(multiple)));
    } else {
        reason.Add(u"The requested " + request + u" transaction lock" + upgrade + u"for table \"" + name +
                   u"\" could not be granted." + kreCustomInfo(u"LockError.Type", u"transaction") +
                   kreCustomInfo(u"LockError.RequestExclusive", flag(ttlExclusive)));
    }
    reason.Add(u"");
    TkrAbstractSession* session = aConflict != nullptr ? aConflict->Transaction()->Session() : nullptr;
    if (session == nullptr) {
        reason.Add(u"The conflict occurred with an unknown session." +
                   kreCustomInfo(u"LockError.UnknownSession", u"1"));
    } else if (aSameSession) {
        reason.Add(kreCustomInfo(u"LockError.SameSession", u"1"));
        reason.SameSession = true;
    } else {
        reason.Add(multiple ? u"One of the conflicting Sessions is:"
                            : u"The conflict occurred with the following session:");
        os::StringList info;
        session->GetUserInfoFor(info, Transaction()->Session());
        for (int i = 0; i < info.Count(); ++i) reason.Add(info[i]);
    }
}

uint32_t TkrServerTransactionLevelTableLink::WaitFor(bool aWait) {
    // A new link (not an upgrade, whose grant goes on to convert the transaction's links) is the waiting
    // thread's once granted: the grant is final, and everything else of the link or the table that the
    // thread touches next it touches under the padlock. The woken thread does not queue for the padlock
    // behind the thread that granted it: the grant's signal goes out once the granter has let go of it.
    const bool plainWait = ttlState.load(std::memory_order_acquire) == ttlsPending;
    if (!ttlEvent) {
        // Decided when it was made: no signal is owed.
        if (ttlState.load(std::memory_order_acquire) == ttlsGranted) return 0;
    } else {
        bool signalled = false;
        // A decision seen while watching is taken as one whose signal did not come: its signal is taken
        // back or awaited below, as after a wait that timed out.
        const bool decided = aWait && plainWait && WatchForDecision(ttlState, kGrantWatch);
        if (aWait && !decided) {
            const uint32_t left = krThreadTimeLeft();
            // The event resets itself: a decision between the check and the wait is not lost.
            if (left > 5) signalled = ttlEvent->WaitForQuietly(left) == krWaitObject0;
        }
        if (!signalled) {
            // No signal yet. A decision whose signal is still queued takes it back; one whose signal is on
            // its way waits for it (it comes at once), so that no signal reaches the link after it is given
            // up.
            bool sending = false;
            {
                std::lock_guard guard(ttlTable->srtTransLinksPadlock);
                sending = ttlSignalState == ttlssSending ||
                          (ttlSignalState == ttlssQueued && !ttlTable->srtWithdrawSignal(this));
                if (!sending && ttlSignalState == ttlssNone && ttlState != ttlsGranted &&
                    ttlState != ttlsFailed) {
                    // Undecided: the link leaves the table's queue, so that no other session grants it (and
                    // converts this transaction's links) while this thread gives up.
                    ttlEvent.reset();
                    ttlRemoveFromTable();
                    ttlState = ttlsFailed;
                    return DBIERR_LOCKTIMEOUT;
                }
            }
            if (sending) ttlEvent->WaitForQuietly(0);
        }
        ttlSignalState = ttlssNone;
        ttlSignalNext = nullptr;
        if (plainWait && ttlState.load(std::memory_order_acquire) == ttlsGranted) return 0;
    }
    // Decided under the padlock: granted, or failed by another session.
    std::lock_guard guard(ttlTable->srtTransLinksPadlock);
    if (ttlState == ttlsGranted) return 0;
    ttlEvent.reset();
    ttlRemoveFromTable();
    ttlState = ttlsFailed;
    return DBIERR_LOCKTIMEOUT;
}

// --- levels ---

TkrServerTransaction* TkrServerTransactionLevel::Transaction() const noexcept {
    return static_cast<TkrServerTransaction*>(tlTransaction);
}

TkrServerTransactionLevel::~TkrServerTransactionLevel() { stlReleaseTableLinks(); }

void TkrServerTransactionLevel::stlReleaseTableLinks() noexcept {
    TkrServerTransaction* transaction = Transaction();
    while (TkrServerTransactionLevelTableLink* link = stlTableLinksHead) {
        TkrServerRootTable* table = link->ttlTable;
        if (TkrServerTransactionLevelTableLink* old = link->ttlConvertFrom) {
            link->ttlRemoveFromTransaction();
            old->ttlConvertTo = nullptr;
            old->ttlAddToTransaction();
            {
                std::lock_guard guard(table->srtTransLinksPadlock);
                link->ttlRemoveFromTable();
                old->ttlAddToTable();
                table->srtProcessPendingLinks();
            }
            table->srtSignalDecided();
            old->ttlTakeCursors(link);
            link->ttlConvertFrom = nullptr;
        } else {
            {
                std::lock_guard guard(table->srtTransLinksPadlock);
                try {
                    table->sbtRollback(transaction);
                    table->sbtEndTransaction(transaction);
                } catch (...) {
                }
                link->ttlRemoveFromTable();
                table->srtProcessPendingLinks();
            }
            table->srtSignalDecided();
        }
        link->Recycle();
    }
    // The outer levels' tables drop their per-transaction state of what this level did (a committed level
    // left them seeing what they saw: their state stays good).
    if (tlCommitted) return;
    for (auto* level = static_cast<TkrServerTransactionLevel*>(tlPrev); level != nullptr;
         level = static_cast<TkrServerTransactionLevel*>(level->tlPrev)) {
        for (auto* link = level->stlTableLinksHead; link != nullptr; link = link->ttlTransactionLevelNext) {
            try {
                link->ttlTable->sbtRollback(transaction);
            } catch (...) {
            }
        }
    }
}

void TkrServerTransactionLevel::stlRollbackDeadlocked() {
    MarkDeadlock();
    // The levels go with the rollback, this one last.
    TkrServerTransaction* transaction = Transaction();
    const int32_t level = Level();
    transaction->RollbackDeadlockedTo(this);
    transaction->stLevelEnded(level, false);
}

// --- transactions ---

TkrServerTransaction::TkrServerTransaction(TkrBufferManager* aBufferManager, TkrAbstractSession* aSession,
                                           bool aSnapshot, bool aFailSafe, bool aOverrideForceFailsafe)
    : TkrBaseTransaction(aBufferManager, aSession != nullptr ? aSession->SimpleLock() : nullptr, aSnapshot,
                         aFailSafe, &NewServerLevel),
      stSession(aSession),
      stFailSafe(aFailSafe),
      stOverrideForceFailsafe(aOverrideForceFailsafe) {}

TkrServerTransaction::~TkrServerTransaction() {
    while (TransLevel() != nullptr) RollbackInnermost();
    stForgetAsideHandlers();
    TkrServerTransactionLevelTableLink::FreeSpare(this);
}

bool TkrServerTransaction::stRestart(bool aFailSafe, bool aOverrideForceFailsafe) {
    if (!stReusable() || stTableLinks.Count() != 0 || !Restart()) return false;
    stTablesHearLevels = false;
    // Only the session's own thread reads and changes the count: a plain store does.
    stForceNested.store(0, std::memory_order_relaxed);
    stAsideDepth = 0;
    stForgetAsideHandlers();
    stFailSafe = aFailSafe;
    stOverrideForceFailsafe = aOverrideForceFailsafe;
    return true;
}

void TkrServerTransaction::FreeLevel(TkrBaseTransactionLevel* aLevel) noexcept {
    auto* level = static_cast<TkrServerTransactionLevel*>(aLevel);
    if (stContext != nullptr && stContext->stcHoldsLevel(level)) {
        // The room's level (outermost) with no link left releases nothing in its destructor, and holds
        // nothing else: it is unlinked, and the room's next level is built over it.
        if (level->stlTableLinksHead == nullptr && level->tlPrev == nullptr &&
            level->tlModifiedBlocksHead == nullptr)
            level->UnlinkEmpty();
        else
            level->~TkrServerTransactionLevel();
        return;
    }
    if (stLevelRoomsInUse != 0 && static_cast<void*>(level) == stLevelRooms[stLevelRoomsInUse - 1]->Bytes) {
        level->~TkrServerTransactionLevel();
        --stLevelRoomsInUse;
        return;
    }
    TkrBaseTransaction::FreeLevel(aLevel);
}

void* TkrServerTransaction::stTakeLevelRoom() {
    if (stLevelRoomsInUse == stLevelRooms.size()) {
        if (stLevelRooms.size() == kLevelRooms) return nullptr;
        stLevelRooms.push_back(std::make_unique<TkrLevelRoom>());
    }
    return stLevelRooms[stLevelRoomsInUse]->Bytes;
}

void TkrServerTransaction::stReleaseKeptMemory() noexcept {
    ReleaseKeptMemory();
    if (Finished() && stLevelRoomsInUse == 0) std::vector<std::unique_ptr<TkrLevelRoom>>().swap(stLevelRooms);
}

TkrServerTransactionLevel* TkrServerTransaction::CurrentLevel() const noexcept {
    return static_cast<TkrServerTransactionLevel*>(TransLevel());
}

TkrServerTransactionLevelTableLink* TkrServerTransaction::FindLink(TkrServerRootTable* aTable) const {
    // Every record change and read asks: a transaction holds few tables, so they are first looked for by
    // the table itself, without building the key. A table keeps its name while linked (the link is removed
    // by that key), so a link of the table is the one its key finds.
    const int count = stTableLinks.Count();
    if (count <= 16) {
        for (int i = 0; i < count; ++i) {
            auto* link = static_cast<TkrServerTransactionLevelTableLink*>(stTableLinks.Objects(i));
            if (link->ttlTable == aTable) return link;
        }
    }
    int index = 0;
    if (!stTableLinks.Find(LinkKey(aTable), index)) return nullptr;
    return static_cast<TkrServerTransactionLevelTableLink*>(stTableLinks.Objects(index));
}

uint32_t TkrServerTransaction::LockTable(TkrServerRootTable* aTable, bool aExclusive,
                                         TkrLockFailureReason* aReason) {
    // A deadlock rolled every level back: only the owner's rollback ends the transaction now.
    if (CurrentLevel() == nullptr) return DBIERR_DEADLOCK;
    if (const uint32_t code = CheckState()) return code;
    TkrServerTransactionLevelTableLink* existing = FindLink(aTable);
    if (existing != nullptr && (existing->ttlExclusive || !aExclusive)) return 0;
    if (aExclusive && IsSnapshot() && aTable->TableScope() != tsTempUnnamed) return DBIERR_TABLEREADONLY;
    TkrServerTransactionLevelTableLink* link = nullptr;
    {
        std::lock_guard guard(aTable->srtTransLinksPadlock);
        // At most one link of a table may wait for its upgrade: a second upgrade would wait forever.
        if (existing == nullptr || aTable->srtTransLinksPendingUpgrade == nullptr)
            link = TkrServerTransactionLevelTableLink::Create(CurrentLevel(), aTable, aExclusive, existing,
                                                              aReason);
    }
    if (link == nullptr) {
        existing->Level()->stlRollbackDeadlocked();
        return DBIERR_DEADLOCK;
    }
    const uint32_t result = link->ttlState == ttlsFailed ? DBIERR_LOCKED : link->WaitFor();
    if (result != 0) {
        // A refused or timed-out request leaves nothing behind; an upgrade gives back the shared link.
        if (existing != nullptr) {
            std::lock_guard guard(aTable->srtTransLinksPadlock);
            link->ttlRemoveFromTable();
            existing->ttlConvertTo = nullptr;
            link->ttlConvertFrom = nullptr;
        }
        link->Recycle();
        {
            std::lock_guard guard(aTable->srtTransLinksPadlock);
            aTable->srtProcessPendingLinks();
        }
        aTable->srtSignalDecided();
    }
    return result;
}

void TkrServerTransaction::stAttachJournal() {
    TkrServerFolder* folder = nullptr;
    bool severalFolders = false;
    for (auto* link = CurrentLevel()->stlTableLinksHead; link != nullptr;
         link = link->ttlTransactionLevelNext) {
        if (!link->ttlExclusive || link->ttlTable->TableScope() != tsPersistent) continue;
        if (folder != nullptr && folder != link->ttlTable->Folder()) severalFolders = true;
        folder = link->ttlTable->Folder();
    }
    if (folder == nullptr) return;
    if (!stFailSafe && (stOverrideForceFailsafe || !folder->ServerEngine()->HasOption(seoForceFailSafe)))
        return;
    // A fail-safe commit is on the disk when it returns: through a journal where the engine keeps them (a
    // journal keeps the files of one folder and also makes the commit whole across its files), otherwise by
    // flushing every file the commit wrote.
    if (!severalFolders) {
        if (auto journal = folder->TransManager()->stmCreateJournalEngine(static_cast<uint32_t>(LSN()))) {
            SetJournal(std::move(journal));
            return;
        }
    }
    SetDurableCommit(true);
}

void TkrServerTransaction::Commit() {
    TkrServerTransactionLevel* level = CurrentLevel();
    if (level == nullptr) Assertion(__LINE__);
    const int32_t levelNumber = level->Level();
    if (Nested()) {
        if (level->tlNestingCount == 0) {
            auto* outer = static_cast<TkrServerTransactionLevel*>(level->tlPrev);
            while (TkrServerTransactionLevelTableLink* link = level->stlTableLinksHead) {
                link->ttlRemoveFromLevel();
                {
                    // The table's links are read under its padlock (the grants decide on them).
                    std::lock_guard guard(link->ttlTable->srtTransLinksPadlock);
                    link->ttlTransactionLevel = outer;
                }
                link->ttlAddToLevel();
                if (TkrServerTransactionLevelTableLink* old = link->ttlConvertFrom;
                    old != nullptr && old->ttlTransactionLevel == outer) {
                    old->ttlRemoveFromLevel();
                    link->ttlTakeCursors(old);
                    old->ttlConvertTo = nullptr;
                    link->ttlConvertFrom = nullptr;
                    old->Destroy();
                }
            }
        }
        CommitInnermost();
        stLevelEnded(levelNumber, true);
        return;
    }
    // Outermost: shared and pending links go first; exclusive tables enter their commit bracket.
    for (auto* link = level->stlTableLinksHead; link != nullptr;) {
        auto* next = link->ttlTransactionLevelNext;
        if (link->ttlExclusive && link->ttlState == ttlsGranted) {
            link->ttlTable->srtBeginCommit();
            link->ttlCommitBegun = true;
        } else {
            {
                std::lock_guard guard(link->ttlTable->srtTransLinksPadlock);
                // A shared link's table may still name this transaction as the owner of its content (a
                // change of an inner level that was rolled back, after its upgrade was given back).
                link->ttlTable->sbtEndTransaction(this);
                link->ttlRemoveFromTable();
                link->ttlTable->srtProcessPendingLinks();
            }
            link->ttlTable->srtSignalDecided();
            link->Recycle();
        }
        link = next;
    }
    auto endCommits = [&] {
        for (auto* link = level->stlTableLinksHead; link != nullptr; link = link->ttlTransactionLevelNext) {
            if (!link->ttlCommitBegun) continue;
            TkrServerRootTable* table = link->ttlTable;
            table->srtEndCommit(this);
            link->ttlCommitBegun = false;
            {
                std::lock_guard guard(table->srtTransLinksPadlock);
                link->ttlRemoveFromTable();
                table->srtProcessPendingLinks();
            }
            table->srtSignalDecided();
        }
    };
    InlineList<TkrServerRootTable*, 4> bracketed;
    for (auto* link = level->stlTableLinksHead; link != nullptr; link = link->ttlTransactionLevelNext)
        bracketed.push_back(link->ttlTable);
    // A commit whose table writes wait for its journal gives the tables' commit padlocks back before its
    // flush: the next commit of a table may then enter its bracket and share the journal's flush.
    bool flushing = false;
    auto endBrackets = [&] {
        for (TkrServerRootTable* table : bracketed) {
            if (flushing)
                table->srtFlushDone();
            else
                table->srtCommitDone();
        }
    };
    try {
        stAttachJournal();
        // The level's links are freed with the level, after the flush (its destructor sees none left).
        InlineList<TkrServerTransactionLevelTableLink*, 4> done;
        const auto bookkeeping = [&] {
            endCommits();
            while (TkrServerTransactionLevelTableLink* link = level->stlTableLinksHead) {
                link->ttlRemoveFromLevel();
                link->ttlRemoveFromTransaction();
                done.push_back(link);
            }
            if (btWritesWait) {
                for (TkrServerRootTable* table : bracketed) table->srtFlushBegins();
                flushing = true;
            }
        };
        // By reference: the function holds no copy of the captures on the heap.
        CommitInnermost(std::cref(bookkeeping));
        endBrackets();
        for (TkrServerTransactionLevelTableLink* link : done) link->Recycle();
        stLevelEnded(levelNumber, true);
    } catch (...) {
        // The tables leave their commit bracket; the links stay for the rollback.
        for (auto* link = level->stlTableLinksHead; link != nullptr; link = link->ttlTransactionLevelNext) {
            if (link->ttlCommitBegun) {
                link->ttlTable->srtContentPortal.EndWrite();
                link->ttlCommitBegun = false;
            }
        }
        endBrackets();
        throw;
    }
}

void TkrServerTransaction::Rollback() {
    const int32_t level = TransLevel() != nullptr ? TransLevel()->Level() : 0;
    RollbackInnermost();
    stLevelEnded(level, false);
}

void TkrServerTransaction::stLevelEnded(int32_t aLevel, bool aCommitted) {
    if (stTablesHearLevels && stContext != nullptr) stContext->stcTablesLevelEnded(this, aLevel, aCommitted);
    // What was kept aside inside the level now belongs to the enclosing one, or is gone.
    if (stAsideDepth > aLevel) {
        stAsideDepth = aLevel;
        std::lock_guard guard(stAsidePadlock);
        for (TkrBaseBlobHandler* handler : stAsideHandlers) {
            if (aCommitted)
                handler->TransactionCommitted(aLevel);
            else
                handler->TransactionRolledBack(aLevel);
        }
    }
    if (Finished()) stForgetAsideHandlers();
}

void TkrServerTransaction::stNoteAsideHandler(TkrBaseBlobHandler& aHandler) {
    if (aHandler.bhAsideTransaction == this) return;
    // A handler hears one transaction: its context has no other open.
    if (aHandler.bhAsideTransaction != nullptr) aHandler.bhAsideTransaction->stForgetAsideHandler(aHandler);
    std::lock_guard guard(stAsidePadlock);
    stAsideHandlers.push_back(&aHandler);
    aHandler.bhAsideTransaction = this;
}

void TkrServerTransaction::stForgetAsideHandler(TkrBaseBlobHandler& aHandler) noexcept {
    std::lock_guard guard(stAsidePadlock);
    if (aHandler.bhAsideTransaction != this) return;
    std::erase(stAsideHandlers, &aHandler);
    aHandler.bhAsideTransaction = nullptr;
}

void TkrServerTransaction::stForgetAsideHandlers() noexcept {
    // Only the owner's thread notes handlers.
    if (stAsideHandlers.empty()) return;
    std::lock_guard guard(stAsidePadlock);
    for (TkrBaseBlobHandler* handler : stAsideHandlers) handler->bhAsideTransaction = nullptr;
    // The room stays for the context's next transaction.
    stAsideHandlers.clear();
}

int32_t krAsideChangeDepth(TkrBaseTransaction* aTrans, bool aCountOwnLevel, TkrBaseBlobHandler* aHandler) {
    // The exact class (nothing derives from it), which is cheaper to ask than a cast: every BLOB change
    // asks.
    if (aTrans == nullptr || typeid(*aTrans) != typeid(TkrServerTransaction)) return 0;
    auto* transaction = static_cast<TkrServerTransaction*>(aTrans);
    if (transaction->CurrentLevel() == nullptr) return 0;
    const TkrServerTransactionLevel* level = transaction->CurrentLevel();
    const int32_t depth = level->Level() + (level->stlCursorChange && !aCountOwnLevel ? 0 : 1);
    transaction->stAsideDepth = std::max(transaction->stAsideDepth, depth);
    if (aHandler != nullptr) transaction->stNoteAsideHandler(*aHandler);
    return depth;
}

// --- transaction context ---

TkrServerTransContext::TkrServerTransContext(TkrAbstractSession* aSession, uint32_t aTimeout)
    : TkrAbstractTransContext(aSession, aTimeout) {}

TkrServerTransContext::~TkrServerTransContext() {
    stcFreeTransaction();
    stcDestroyIdle();
}

void TkrServerTransContext::stcFreeTransaction() noexcept {
    // As the owner of a heap object would: the pointer goes first, then the object.
    TkrServerTransaction* open = std::exchange(stcTransaction, nullptr);
    if (open == nullptr) return;
    if (open->Finished() && open->stReusable()) {
        open->stReleaseKeptMemory();
        stcIdleBuilt = true;
        return;
    }
    open->~TkrServerTransaction();
}

void TkrServerTransContext::stcDestroyIdle() noexcept {
    if (!std::exchange(stcIdleBuilt, false)) return;
    std::launder(reinterpret_cast<TkrServerTransaction*>(stcTransactionRoom))->~TkrServerTransaction();
}

void TkrServerTransContext::stcFreeIfFinished() {
    TkrServerTransaction* open = Transaction();
    if (open == nullptr || !open->Finished()) return;
    stcFreeTransaction();
}

uint32_t TkrServerTransContext::stcCheckLevelInUse() const {
    TkrBaseTransactionLevel* level = Transaction()->TransLevel();
    return level != nullptr && level->LockCount() > 0 && level->tlNestingCount == 0 ? LevelInUse() : 0;
}

uint32_t TkrServerTransContext::stcTransactionStart(bool aFailSafe, bool aSnapShot,
                                                    bool aOverrideForceFailsafe, bool aNoMoreNested,
                                                    bool aForceNested) {
    const uint32_t result = stcStartLevel(aFailSafe, aSnapShot, aOverrideForceFailsafe, aForceNested);
    if (result != 0) return result;
    stcStarted(aFailSafe, aSnapShot, aNoMoreNested, aForceNested);
    return 0;
}

uint32_t TkrServerTransContext::stcStartLevel(bool aFailSafe, bool aSnapShot, bool aOverrideForceFailsafe,
                                              bool aForceNested) {
    uint32_t result = 0;
    if (TkrServerTransaction* open = Transaction()) {
        if (IsFailed()) open->MarkCorrupted();
        result = open->CheckState();
        if (result != 0) return result;
        const TkrNotifyArg args[] = {aFailSafe, aSnapShot, static_cast<TkrObject*>(open), aForceNested};
        if ((result = NotifyExtenders(eaTransactionStart, true, args)) != 0) return result;
        // An extender that failed the context (on this thread: see Failed) rolled the transaction back.
        if (IsFailed()) return DBIERR_KR_CORRUPTTRANS;
        open->StartNested(aForceNested);
        return 0;
    }
    if (IsFailed()) return DBIERR_KR_CORRUPTTRANS;
    const TkrNotifyArg before[] = {aFailSafe, aSnapShot, static_cast<TkrObject*>(nullptr), aForceNested};
    if ((result = NotifyExtenders(eaTransactionStart, true, before)) != 0) return result;
    // An extender may have failed the context meanwhile (on this thread: see Failed).
    if (IsFailed()) return DBIERR_KR_CORRUPTTRANS;
    auto* engine = static_cast<TkrServerEngine*>(Session()->ServerEngine());
    const LevelRoomOffer offer(stcLevelRoom);
    // The transaction the room keeps from the session's last one starts again as a new one would.
    if (stcIdleBuilt && !aSnapShot) {
        auto* idle = std::launder(reinterpret_cast<TkrServerTransaction*>(stcTransactionRoom));
        if (idle->TransBufferManager() == engine->BufferManager() &&
            idle->stRestart(aFailSafe, aOverrideForceFailsafe)) {
            stcIdleBuilt = false;
            stcTransaction = idle;
            return 0;
        }
    }
    stcDestroyIdle();
    auto* built = ::new (static_cast<void*>(stcTransactionRoom)) TkrServerTransaction(
        engine->BufferManager(), Session(), aSnapShot, aFailSafe, aOverrideForceFailsafe);
    built->stContext = this;
    stcTransaction = built;
    return 0;
}

void TkrServerTransContext::stcStarted(bool aFailSafe, bool aSnapShot, bool aNoMoreNested,
                                       bool aForceNested) {
    const TkrNotifyArg after[] = {aFailSafe, aSnapShot, static_cast<TkrObject*>(Transaction()), aForceNested};
    NotifyExtenders(eaTransactionStart, false, after);
    if (aNoMoreNested) Transaction()->MarkNoMoreNested();
}

uint32_t TkrServerTransContext::stcTransactionStartWith(bool aFailSafe, bool aSnapShot,
                                                        std::span<TkrAbstractCursor* const> aCursors,
                                                        bool aOverrideForceFailsafe, bool aNoMoreNested,
                                                        bool aForceNested) {
    for (TkrAbstractCursor* cursor : aCursors) {
        if (dynamic_cast<TkrServerBaseCursor*>(cursor) == nullptr || cursor->Database() == nullptr ||
            cursor->Database()->TransContext() != this)
            return DBIERR_INVALIDHNDL;
    }
    if (const uint32_t result = stcStartLevel(aFailSafe, aSnapShot, aOverrideForceFailsafe, aForceNested))
        return result;
    // The level the cursors' tables are locked in; a failure takes back this level and nothing else.
    const TkrBaseTransactionLevel* level = Transaction()->TransLevel();
    const int32_t nesting = level->tlNestingCount;
    uint32_t result = 0;
    for (TkrAbstractCursor* cursor : aCursors) {
        auto* tableCursor = dynamic_cast<TkrServerTableCursor*>(cursor);
        // A writer takes its tables exclusively at once, and so never waits to upgrade a shared link.
        result = tableCursor == nullptr ? uint32_t{DBIERR_INVALIDHNDL}
                                        : tableCursor->sbcBeginContentLock(!aSnapShot, false);
        if (result != 0) break;
    }
    if (result != 0) {
        // A deadlock may have rolled the level back already (and the levels out to the one it hit).
        TkrServerTransaction* open = Transaction();
        if (open != nullptr && open->TransLevel() == level && level->tlNestingCount == nesting)
            open->Rollback();
        stcFreeIfFinished();
        return result;
    }
    stcStarted(aFailSafe, aSnapShot, aNoMoreNested, aForceNested);
    return 0;
}

uint32_t TkrServerTransContext::stcTransactionCommit() {
    TkrServerTransaction* open = Transaction();
    if (open == nullptr) return DBIERR_NOACTIVETRAN;
    if (const uint32_t inUse = stcCheckLevelInUse()) return inUse;
    if (IsFailed()) open->MarkCorrupted();
    uint32_t result = open->CheckState();
    if (result != 0) return result;
    if ((result = NotifyExtenders(eaTransactionCommit, true)) != 0) return result;
    // Only the outermost level's commit ends the transaction.
    const bool outermost = !open->Nested();
    open->Commit();
    if (outermost) stcFreeIfFinished();
    NotifyExtenders(eaTransactionCommit, false);
    return 0;
}

uint32_t TkrServerTransContext::stcTransactionRollback() {
    TkrServerTransaction* open = Transaction();
    if (open == nullptr) return DBIERR_NOACTIVETRAN;
    // A deadlock may have rolled every level back already: the rollback the client was asked for ends it.
    if (open->Finished()) {
        stcFreeIfFinished();
        return 0;
    }
    if (const uint32_t inUse = stcCheckLevelInUse()) return inUse;
    NotifyExtenders(eaTransactionRollback, true);
    open->Rollback();
    stcFreeIfFinished();
    NotifyExtenders(eaTransactionRollback, false);
    return 0;
}

void TkrServerTransContext::stcTablesLevelEnded(const TkrBaseTransaction* aTransaction, int32_t aLevel,
                                                bool aCommitted) {
    ForEachDatabase([&](TkrAbstractDatabase* aDatabase) {
        aDatabase->ForEachCursor([&](TkrAbstractCursor* aCursor) {
            if (auto* cursor = dynamic_cast<TkrServerTableCursor*>(aCursor))
                cursor->Root()->srtLevelEnded(aTransaction, aLevel, aCommitted);
        });
    });
}

uint32_t TkrServerTransContext::stcTransactionMarkCorrupted() {
    TkrServerTransaction* open = Transaction();
    if (open == nullptr) return DBIERR_NOACTIVETRAN;
    open->MarkCorrupted();
    return 0;
}

uint32_t TkrServerTransContext::TransactionStart(bool aFailSafe, bool aSnapShot) {
    krSetThreadDeadline(Timeout());
    return atoLocked([&] { return stcTransactionStart(aFailSafe, aSnapShot, false, false, false); });
}

uint32_t TkrServerTransContext::TransactionStartWith(bool aFailSafe, bool aSnapShot,
                                                     std::span<TkrAbstractCursor* const> aCursors) {
    krSetThreadDeadline(Timeout());
    return atoLocked(
        [&] { return stcTransactionStartWith(aFailSafe, aSnapShot, aCursors, false, false, false); });
}

uint32_t TkrServerTransContext::TransactionCommit() {
    krSetThreadDeadline(Timeout());
    return atoLocked([&] { return stcTransactionCommit(); });
}

uint32_t TkrServerTransContext::TransactionRollback() {
    krSetThreadDeadline(Timeout());
    return atoLocked([&] { return stcTransactionRollback(); });
}

uint32_t TkrServerTransContext::TransactionCorrupted() {
    krSetThreadDeadline(Timeout());
    return atoLocked([&] { return stcTransactionMarkCorrupted(); });
}

uint32_t TkrServerTransContext::TransactionGetLevel(int32_t& aTransLevel) {
    krSetThreadDeadline(Timeout());
    return atoLocked([&]() -> uint32_t {
        aTransLevel = 0;
        TkrServerTransaction* open = Transaction();
        if (open == nullptr || open->TransLevel() == nullptr) return DBIERR_NOACTIVETRAN;
        aTransLevel = open->TransLevel()->Level();
        return 0;
    });
}

void TkrServerTransContext::Failed() {
    TkrAbstractTransContext::Failed();
    if (TkrServerTransaction* open = Transaction()) open->Failed();
}

void TkrServerTransContext::atcForceRollback() {
    TkrAbstractTransContext::atcForceRollback();
    while (TkrServerTransaction* open = Transaction()) {
        if (open->Finished()) break;
        open->Rollback();
    }
    stcFreeTransaction();
}

}  // namespace kr
