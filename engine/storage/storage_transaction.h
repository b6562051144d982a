#pragma once
// Storage transactions with nested levels. Every change to a block goes through a transaction, which
// keeps a private modified copy of the block at its current level while other readers keep seeing the
// committed image. A nested level commits into the enclosing one or rolls back alone, exactly: what it
// changed vanishes and the enclosing levels see what they saw before it started. A block that a level
// further out holds a copy of is changed in that copy once the level has kept the copy's before-image
// (TkrLevelImage), rather than through a copy of its own: cheaper for the short levels every record
// change runs in, and rolled back just as exactly. Committing level 0
// makes the copies the committed images, writes the journal first when one is attached, stamps the
// transaction's LSN into block 0 of every touched file and writes the blocks in the files' fixed order.
// Snapshot transactions see every file as it was when they first touched it: each commit keeps the old
// image of a block for every snapshot transaction that still needs it.
//
// The owner (the server engine) derives its transaction, level and manager classes from these and calls
// them in the order that CommitInnermost and RollbackInnermost implement.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/foundation/persistent.h"
#include "engine/storage/block_cache.h"
#include "engine/storage/session_counters.h"
#include "engine/storage/storage_errors.h"

namespace kr {

enum TkrTransactionState : uint8_t { tsFailsafe, tsSnapshot };
using TkrTransactionStates = uint8_t;  // bit n = state n
enum TkrTransactionLevelState : uint8_t { tlsCorrupted, tlsDeadlocked, tlsNoMoreNested };
using TkrTransactionLevelStates = uint8_t;  // bit n = state n

// The message of a refused flush after a fatal error.
inline constexpr std::u16string_view krFatalErrorSuspendedText =
    u"A fatal error has occurred. Server operations are suspended until the server is restarted. Check "
    u"exception log at server for further information";

// Refuses the operation once a fatal failure has suspended the engine.
inline void krRaiseIfSuspended() {
    if (krFatalException.load()) throw EkrServerException(DBIERR_KR_CORRUPTTRANS, krFatalErrorSuspendedText);
}

KR_DECLARE_EXCEPTION(EkrBaseJournalEngineException, EkrServerException);

// The journal of a fail-safe transaction (the file format is the journal engine's).
class TkrBaseJournalEngine : public TkrPersistent {
  public:
    explicit TkrBaseJournalEngine(std::u16string_view aFileName) : bjeFileName(aFileName) {}
    // A journal class ends its journal (deletes the file) when it is freed, unless it was kept for
    // recovery.
    ~TkrBaseJournalEngine() override = default;

    virtual void PrepareJournal() = 0;
    virtual void AddBlock(TkrBaseTransaction* aTransaction, TkrReadOnlyBlock* aBlock) = 0;
    // The journal is complete on disk when this returns.
    virtual void FinalizeJournal() = 0;
    // A flush failed after the journal was finalized: the journal file must stay on disk for the
    // recovery at the next start. Destruction afterwards closes it without ending it.
    virtual void KeepForRecovery() { bjeKeepForRecovery = true; }
    // Every file of the commit was flushed: the journal file goes, durably (raises when that fails).
    virtual void EndJournal() {}
    // True for a journal whose finished records stand for the table writes of the commit once they are
    // durable (MakeDurable): the flush then writes the table files without flushing them.
    virtual bool DefersTableFlush() const noexcept { return false; }
    // Writes what FinalizeJournal left to be written once the buffer-manager lock is let go (called then,
    // and by MakeDurable for a journal whose commit did not call it).
    virtual void WriteFinished() {}
    // Returns once the finished journal is durable (outside the buffer-manager lock).
    virtual void MakeDurable() {}
    // Called before a level-0 commit takes the buffer-manager lock: may wait until the journal has room.
    virtual void WaitForRoom() {}
    // The commit that called WaitForRoom failed before its journal was prepared: what WaitForRoom holds
    // for it is given back at once, not when the transaction ends.
    virtual void LeaveRoom() noexcept {}
    // True for a journal whose AddBlock reads every copy it is given from where it lies (the temporary
    // storage too) and checks it as the block's image, raising before the commit changed anything: the
    // commit then need not read a copy in the temporary storage beforehand.
    virtual bool ChecksCopies() const noexcept { return false; }
    // True for a journal whose replay after a crash writes the commit's blocks once it is finished (the
    // commit then stands before the table files are flushed); false for one of before-images alone.
    virtual bool ReplaysCommit() const noexcept { return true; }
    bool KeptForRecovery() const noexcept { return bjeKeepForRecovery; }

    std::u16string bjeFileName;

  protected:
    bool bjeKeepForRecovery = false;
};

// Receives every block a flush writes (installed on the buffer manager by whoever wants it).
class TkrBaseReplicationLog : public TkrObject {
  public:
    virtual void BeginTrans(TkrLSN aLSN) = 0;
    virtual void EndTrans() = 0;
    virtual void BeginFile(std::u16string_view aAlias, std::u16string_view aTable, std::u16string_view aFile,
                           TkrBlockSize aBlockSize) = 0;
    virtual void EndFile() = 0;
    virtual void WriteBlock(TkrBlockNumber aBlockNum, TkrLSN aOldLSN, const void* aBlock) = 0;
};

class TkrBaseTransactionLevel;

// The byte ranges of a block that one change writes, and nothing else of the block, declared by the writer
// around the fetch that hands the block out for the change (TkrDeclaredBlockChange).
struct TkrBlockChangeRanges {
    static constexpr uint32_t kMax = 3;
    uint32_t Count = 0;  // 0 to kMax
    uint32_t From[kMax] = {};
    uint32_t To[kMax] = {};  // past the range's last byte
    // Adds [aFrom, aTo) (an empty one adds nothing); the ranges may overlap.
    void Add(uint32_t aFrom, uint32_t aTo) noexcept {
        if (aFrom >= aTo) return;
        From[Count] = aFrom;
        To[Count] = aTo;
        ++Count;
    }
};

// Copies aLength (> 0) bytes between buffers that do not overlap: up to 64 by moves of a word or two from
// each end that may overlap each other, more by memcpy.
inline void krCopyFewBytes(uint8_t* aTo, const uint8_t* aFrom, uint32_t aLength) noexcept {
    const auto two = [&]<class Word>(Word) {
        Word head, tail;
        std::memcpy(&head, aFrom, sizeof(Word));
        std::memcpy(&tail, aFrom + aLength - sizeof(Word), sizeof(Word));
        std::memcpy(aTo, &head, sizeof(Word));
        std::memcpy(aTo + aLength - sizeof(Word), &tail, sizeof(Word));
    };
    struct Wide {
        uint64_t Low, High;
    };
    if (aLength > 64) {
        std::memcpy(aTo, aFrom, aLength);
    } else if (aLength > 32) {
        two(Wide{});
        std::memcpy(aTo + 16, aFrom + 16, 16);
        std::memcpy(aTo + aLength - 32, aFrom + aLength - 32, 16);
    } else if (aLength > 16) {
        two(Wide{});
    } else if (aLength >= 8)
        two(uint64_t{});
    else if (aLength >= 4)
        two(uint32_t{});
    else if (aLength >= 2)
        two(uint16_t{});
    else
        *aTo = *aFrom;
}

// What a nested level keeps of a copy of a level further out before it first changes that copy: the copy's
// bytes (or that it was discarded). The level then changes the copy in place instead of making a copy of
// its own; its rollback writes the bytes back, and its commit hands the image to the enclosing level unless
// that level owns the copy or holds an image of it already. The images are the transaction's own memory
// (TkrBaseTransaction::kLevelImageBytes at most): only its thread uses them.
// A level whose enclosing level owns the copy keeps only the ranges its changes declared while every change
// declares its ranges: the other bytes of the copy are as they were when the level started. A change that
// declares nothing (or more ranges than an image keeps) first completes the image from the copy; so does a
// committed inner level's whole image. Images handed outward are always whole.
struct TkrLevelImage {
    static constexpr uint32_t kMaxRanges = 6;
    TkrModifiedBlock* tliCopy = nullptr;          // the copy changed in place; nullptr once it went
    TkrBaseTransactionLevel* tliLevel = nullptr;  // the level that holds the image
    TkrLevelImage* tliCopyPrev = nullptr;         // the copy's image of the next level further out
    TkrLevelImage* tliLevelNext = nullptr;        // the level's list
    bool tliDiscarded = false;
    bool tliWhole = true;  // else only the ranges below hold the copy's bytes
    uint32_t tliRangeCount = 0;
    uint32_t tliFrom[kMaxRanges] = {};  // ascending, disjoint and not adjacent
    uint32_t tliTo[kMaxRanges] = {};
    uint32_t tliSize = 0;  // the block's size, also of a partial image
    std::unique_ptr<uint8_t[]> tliBytes;
    // Checked builds: the whole block as the level found it, beside a partial image; the rollback compares
    // the block it restores with it, so that a change that wrote outside the ranges it declared fails there.
    std::unique_ptr<uint8_t[]> tliFound;

    bool Covers(const TkrBlockChangeRanges* aRanges) const noexcept;
    // Copies the bytes of [aFrom, aTo) that the image does not hold yet from aCopyBytes, and holds them.
    // Answers false when that would take more ranges than an image keeps (nothing is copied then).
    // Mostly a range past every held one or right after the last (a change declares its ranges in the order
    // of their offsets, a record's fields one after the other): those are held inline.
    bool Add(uint32_t aFrom, uint32_t aTo, const uint8_t* aCopyBytes) noexcept {
        aTo = std::min(aTo, tliSize);
        if (tliWhole || aFrom >= aTo) return true;
        const uint32_t count = tliRangeCount;
        if (count == 0 || aFrom > tliTo[count - 1]) {
            if (count == kMaxRanges) return false;
            CopyBytes(aFrom, aTo, aCopyBytes);
            tliFrom[count] = aFrom;
            tliTo[count] = aTo;
            tliRangeCount = count + 1;
            return true;
        }
        if (aFrom == tliTo[count - 1]) {
            CopyBytes(aFrom, aTo, aCopyBytes);
            tliTo[count - 1] = aTo;
            return true;
        }
        for (uint32_t i = 0; i < count; ++i)
            if (tliFrom[i] <= aFrom && aTo <= tliTo[i]) return true;
        return Merge(aFrom, aTo, aCopyBytes);
    }
    // Copies every byte the image does not hold yet from aCopyBytes: the image is whole.
    void Complete(const uint8_t* aCopyBytes) noexcept;

  private:
    // Add of a range that meets or lies before held ones (aFrom < aTo <= tliSize).
    bool Merge(uint32_t aFrom, uint32_t aTo, const uint8_t* aCopyBytes) noexcept;
    // Copies [aFrom, aTo) of aCopyBytes into the image (aFrom < aTo): the few bytes of a field without a
    // call.
    void CopyBytes(uint32_t aFrom, uint32_t aTo, const uint8_t* aCopyBytes) noexcept {
        krCopyFewBytes(tliBytes.get() + aFrom, aCopyBytes + aFrom, aTo - aFrom);
    }
};

using TkrTransLevelClass = TkrBaseTransactionLevel* (*)(TkrBaseTransaction* aTransaction);

// The blocks a transaction has modified, by file and block number (open addressing, linear probing):
// the transaction finds its own blocks without the file's block table. Kept with the transaction's block
// list and guarded like it: by the transaction's own thread while it holds a shard of the cache, or by
// the whole lock. Every block a transaction changed has an entry for as long as the transaction lasts,
// also while its copy lies in the temporary storage, so an entry is kept small (32 bytes): the file is
// known by its number in the map's short list of files.
class TkrTransBlockMap {
  public:
    TkrTransBlockMap() noexcept = default;
    ~TkrTransBlockMap() { Clear(); }
    TkrTransBlockMap(const TkrTransBlockMap&) = delete;
    TkrTransBlockMap& operator=(const TkrTransBlockMap&) = delete;

    TkrReadOnlyBlock* Find(const TkrBaseFile* aFile, TkrBlockNumber aBlockNum) const noexcept;
    // Find, and starts loading the block's objects as they were when last handed out (hints that may be
    // stale: they are only prefetched, never followed), so that their loads overlap.
    TkrReadOnlyBlock* FindAndPrefetch(const TkrBaseFile* aFile, TkrBlockNumber aBlockNum) const noexcept;
    // Starts loading the slot where a lookup of the block begins; reads nothing of the table.
    void PrefetchHome(const TkrBaseFile* aFile, TkrBlockNumber aBlockNum) const noexcept;
    // Records what a block's hand-out went through (its newest copy and that copy's memory object), for
    // the next FindAndPrefetch.
    void SetHints(const TkrReadOnlyBlock* aBlock, const void* aCopy, const void* aImage) noexcept;
    // Makes room for one more entry of a block of aFile, so that the Insert after cannot fail.
    void Reserve(const TkrBaseFile* aFile);
    void Insert(TkrReadOnlyBlock* aBlock) noexcept;
    void Erase(const TkrReadOnlyBlock* aBlock) noexcept;
    // Whether taking most entries out at once (Refill) costs less than an Erase each: the table is then
    // swept once rather than probed at random for every block.
    bool RefillPays() const noexcept { return tmCount >= kRefillMin && tmCount * 8 >= tmSlotCount; }
    // Empties the table, keeping its room, and enters the blocks of the list from aHead on (robTransNext)
    // again; with no list, as Clear. Cannot fail: the list holds no more blocks than the table held, all
    // of files it knows.
    void Refill(TkrReadOnlyBlock* aHead) noexcept;
    size_t Count() const noexcept { return tmCount; }
    // Empties the map and gives its memory back: as a new map.
    void Clear() noexcept;
    bool HoldsMemory() const noexcept { return tmSlots != nullptr || tmFiles.capacity() != 0; }

  private:
    struct Slot {
        TkrReadOnlyBlock* Block;  // nullptr: empty
        TkrBlockNumber BlockNum;
        uint32_t FileNumber;   // FileNumber(the block's file)
        const void* Hints[2];  // the newest copy and its memory object when last handed out
    };
    static_assert(sizeof(Slot) == 32);
    // 1 + the index of aFile in tmFiles; 0 when it is not there.
    // FileNumber and FindSlot are inlined: every hand-out of a transaction's own block runs them.
    [[gnu::always_inline]] uint32_t FileNumber(const TkrBaseFile* aFile) const noexcept;
    size_t Home(uint32_t aFileNumber, TkrBlockNumber aBlockNum) const noexcept;
    [[gnu::always_inline]] const Slot* FindSlot(const TkrBaseFile* aFile,
                                                TkrBlockNumber aBlockNum) const noexcept;
    // Tables of kMappedSlots slots and more are pages of their own: a table that grows gives the old one's
    // pages back step by step as their entries move (at its peak the map holds the new table and a step of
    // the old, not both whole), and the table of an ended transaction goes back to the system at once.
    static constexpr size_t kMappedSlots = 2048;  // 64 KB
    static constexpr size_t kHugePageBytes = size_t{2} << 20;
    static constexpr size_t kFirstSlots = 16;
    static constexpr size_t kRefillMin = 256;
    // A table of empty slots; raises std::bad_alloc.
    static Slot* NewSlots(size_t aCount);
    static void FreeSlots(Slot* aSlots, size_t aCount) noexcept;
    Slot* tmSlots = nullptr;  // tmSlotCount slots, a power of two, at most half full
    size_t tmSlotCount = 0;
    size_t tmCount = 0;
    // The files of the entries (and of reservations), emptied with the map.
    std::vector<const TkrBaseFile*> tmFiles;
    mutable uint32_t tmLastFile = 0;  // the number FileNumber found last
    // The slot FindSlot found last: a block is mostly looked up again soon after (read, then fetched for a
    // change; found, then its hints set). Only a hint: a slot is taken from it when it holds the very entry.
    mutable std::atomic<size_t> tmLastSlot{0};
};

class TkrBaseTransaction : public TkrObject {
  public:
    // Opens level 0 (of aLevelClass; the base class when none) and takes the next LSN; a snapshot
    // transaction takes a snapshot id. A transaction is fail-safe through the journal its owner attaches.
    TkrBaseTransaction(TkrBufferManager* aBufferManager, TkrObject* aOwningSession, bool aSnapshot,
                       bool aFailSafe, TkrTransLevelClass aLevelClass = nullptr);
    // Frees its snapshot links (under the lock), gives its snapshot id back and frees the journal. Levels
    // still open are rolled back and freed.
    ~TkrBaseTransaction() override;

    // Makes a transaction that ended (no level left) new again, for its owner's next transaction: level 0
    // opens and the next LSN is taken, and every other state is a newly constructed non-snapshot one's.
    // False, with nothing changed, for a snapshot transaction or one that still holds a journal, a level,
    // a block or a file.
    bool Restart();
    // An ended transaction gives back the memory it keeps for further levels (its block map's room and
    // the images that went): an idle one holds none.
    void ReleaseKeptMemory() noexcept {
        if (btTransLevelsTail == nullptr && (btBlockMap.HoldsMemory() || !btLevelImages.empty()))
            DropKeptMemory();
    }
    // The class of the levels StartNested creates.
    virtual TkrTransLevelClass TransLevelClass() const { return btLevelClass; }
    // Frees a level that ended (FreeInnermostLevel): a transaction whose level class makes some levels
    // elsewhere than on the heap takes those back here.
    virtual void FreeLevel(TkrBaseTransactionLevel* aLevel) noexcept;
    virtual void Failed() { btFailed = true; }
    // A new innermost level, or (unless forced) one more counted nesting of a level marked
    // tlsNoMoreNested.
    virtual void StartNested(bool aForce);
    virtual void Commit() = 0;
    virtual void Rollback() = 0;

    TkrTransactionStates State() const noexcept { return btState; }
    bool IsSnapshot() const noexcept { return (btState & (1u << tsSnapshot)) != 0; }
    TkrLSN LSN() const noexcept { return btLSN; }
    void SetLSN(TkrLSN aLSN) noexcept { btLSN = aLSN; }
    TkrBaseJournalEngine* Journal() const noexcept { return btJournal.get(); }
    void SetJournal(std::unique_ptr<TkrBaseJournalEngine> aJournal);
    // The commit of level 0 flushes every file it wrote to the disk before it returns, also without a
    // journal (a fail-safe commit of an engine that keeps no journals).
    void SetDurableCommit(bool aValue) noexcept { btDurableCommit = aValue; }
    bool Nested() const noexcept;
    TkrBaseTransactionLevel* TransLevel() const noexcept { return btTransLevelsTail; }
    uint32_t BlockCount() const noexcept { return btBlockCount; }
    TkrObject* OwningSession() const noexcept { return btOwningSession; }
    bool IsLocked() const noexcept;
    TkrBufferManager* TransBufferManager() const noexcept { return btBufferManager; }
    void Lock();
    void Unlock();
    // 15443 when failed or the innermost level is corrupted, 10255 when it is deadlocked, else 0. Inline
    // (below the level's class): every change of a record asks it several times.
    uint32_t CheckState() const noexcept;
    void MarkCorrupted();
    void MarkDeadlock();
    void MarkNoMoreNested();

    // The owner's calling order. Commits the innermost level (a nested level merges into the enclosing
    // one; level 0 commits to the files, running aBookkeeping between the cache commit and the flush) and
    // frees it, then runs a write-through commit that became due. Answers true when no level is left:
    // the owner then frees the transaction.
    bool CommitInnermost(const std::function<void()>& aBookkeeping = {});
    // Rolls the innermost level back and frees it; a counted nesting only ends and corrupts its level.
    // Answers true when no level is left.
    bool RollbackInnermost();
    // After a deadlock: rolls back and frees every level from the innermost out to aLevel.
    bool RollbackDeadlockedTo(TkrBaseTransactionLevel* aLevel);

    // Before the first change of aCopy (a copy of a level further out) at the innermost level: true when
    // that level keeps an image of it now and so changes the copy in place; false when it must make a copy
    // of its own (the images' memory is spent). aBytes: the copy's memory, nullptr when the copy is
    // discarded. Only the transaction's thread calls these.
    // A level that holds a partial image of aCopy completes it here, or adds the declared ranges to it.
    bool KeepLevelImage(TkrModifiedBlock* aCopy, const void* aBytes);
    // Whether the innermost level is nested in another one: changes of copies of the levels further out
    // then keep before-images, which hold only the declared ranges of a copy of the enclosing level.
    bool InNestedLevel() const noexcept;
    // Whether the innermost level's image of aCopy already holds what the change under way may write.
    bool LevelImageCovers(const TkrModifiedBlock* aCopy) const noexcept {
        const TkrLevelImage* image = aCopy->mbLevelImages;
        return image != nullptr && image->tliLevel == btTransLevelsTail &&
               (image->tliWhole || image->Covers(btDeclaredChange));
    }
    // The ranges the change under way declared (TkrDeclaredBlockChange); nullptr: the whole block.
    const TkrBlockChangeRanges* btDeclaredChange = nullptr;
    // The change under way makes new blocks of a large write (TkrNewBlocksInPlace).
    bool btNewBlocksInPlace = false;

    // New blocks of a large write that skip the cache. A large BLOB's data segment that fills a new
    // block by itself, in a block appended past the file's committed used blocks, is built by its engine
    // straight in the file's in-place store (krBuildInPlaceBlock): block header, heap directory and the
    // caller's bytes go into the store's 64 KB write run, which goes to the block's own place in the file
    // once full. No cache object, copy or memory object is made for it: the transaction keeps only this
    // list of ranges of such blocks, by file and by the level that made them. Nothing committed names
    // them until the commit (the header's used-block count and the BLOB's segments, which are ordinary
    // copies of the transaction, do), so no other transaction can reach them, and the cache holds no
    // object for them (asserted when one is built).
    // - A fetch of one by the transaction (a stream reading back what it wrote, a later write into it, a
    //   free of it) takes it out of the list first (TkrBufferManager::GetBlock): it becomes an ordinary
    //   new block with a copy of the level that made it, its bytes copied out of the run or read back
    //   from the file, and follows the ordinary path from then on.
    // - A nested level's commit hands its ranges to the enclosing level; a level's rollback forgets its
    //   ranges and drops their blocks from the run (the header change that appended them rolls back as
    //   any copy does, so their numbers are used again). A crash or power cut before the commit leaves
    //   bytes past the committed blocks that nothing names, as the written-behind copies do.
    // - The commit of level 0 (and a write-through commit) writes the runs before anything else of the
    //   commit is journaled or written, and with a journal whose replay writes the commit's blocks makes
    //   the files durable then too: that journal stands for the commit before the files are flushed, and
    //   its replay (of the header and segments naming them) never names a block that is not on disk. They
    //   are not journaled. A journal of before-images, or none, leaves them to the commit's flush of the
    //   file, which makes them durable with its other blocks, as it does for written-behind copies.
    // - The partly filled last block of a write's piece is built there too, and the next piece of the
    //   write appends to it where it lies (TkrBufferManager::ChangeInPlaceBlock) while the run still holds
    //   it and the level that made it is the innermost one; anything else fetches it as above. Its room is
    //   recorded in the heap's management blocks as any block's is, so an allocation that chooses it
    //   fetches it first.
    // The engine builds them only where the file has an in-place store (so not for encrypted,
    // checksummed, replication-logged, write-through or temporary files) and the transaction has joined
    // the file.
    struct TkrInPlaceRange {
        TkrBaseFile* File;
        TkrBlockNumber First;
        uint32_t Count;
        TkrBaseTransactionLevel* Level;
    };
    std::vector<TkrInPlaceRange> btInPlaceBlocks;
    // TkrBufferManager::bmObjectsPastEnd when the list took its first block.
    uint64_t btObjectsPastEndSeen = 0;
    // Adds block aBlockNum of aFile, made by aLevel (the innermost level unless given); raises
    // std::bad_alloc only, and nothing when the list has room for one more range.
    void AddInPlaceBlock(TkrBaseFile* aFile, TkrBlockNumber aBlockNum,
                         TkrBaseTransactionLevel* aLevel = nullptr);
    // Room for aCount more ranges, so that adding them raises nothing.
    void ReserveInPlaceRanges(size_t aCount) {
        const size_t need = btInPlaceBlocks.size() + aCount;
        if (need > btInPlaceBlocks.capacity()) btInPlaceBlocks.reserve(std::max<size_t>(need, 2 * need));
    }
    // Ordered by file and first block (a large write appends its blocks in order): found by a binary search.
    std::vector<TkrInPlaceRange>::const_iterator FindInPlaceRange(const TkrBaseFile* aFile,
                                                                  TkrBlockNumber aBlockNum) const noexcept;
    bool HoldsInPlaceBlock(const TkrBaseFile* aFile, TkrBlockNumber aBlockNum) const noexcept {
        return FindInPlaceRange(aFile, aBlockNum) != btInPlaceBlocks.end();
    }
    // Whether block aBlockNum of aFile is listed as made by the innermost level (which may then change it
    // where it lies, as nothing of an enclosing level has to come back on a rollback).
    bool InnermostMadeInPlaceBlock(const TkrBaseFile* aFile, TkrBlockNumber aBlockNum) const noexcept {
        const auto found = FindInPlaceRange(aFile, aBlockNum);
        return found != btInPlaceBlocks.end() && found->Level == btTransLevelsTail;
    }
    // Takes block aBlockNum of aFile out of the list: the level that made it, or nullptr when it is none.
    // Raises nothing when the list has room for one more range.
    TkrBaseTransactionLevel* TakeInPlaceBlock(const TkrBaseFile* aFile, TkrBlockNumber aBlockNum);
    // A nested level aLevel committed: its blocks become the enclosing level's.
    void CommitInPlaceLevel(TkrBaseTransactionLevel* aLevel) noexcept;
    // Level aLevel rolled back: its blocks (every block at level 0) are forgotten.
    void RollbackInPlaceLevel(TkrBaseTransactionLevel* aLevel) noexcept;
    // aFile leaves the cache with the transaction's changes of it: its blocks are forgotten (at every level).
    void ForgetInPlaceBlocksOf(const TkrBaseFile* aFile) noexcept;
    // Level 0 commits: the blocks' runs are written (and made durable when the journal replays the commit);
    // the list empties.
    void CommitInPlaceBlocks();
    // Before a writer that fetched aHeld for change with a declaration writes more of it: what it writes
    // now besides what it declared then (aRanges; nullptr: anything in the block).
    void DeclareHeldChange(const TkrHeldBlock& aHeld, const TkrBlockChangeRanges* aRanges) noexcept {
        DeclareHeldChange(aHeld.Release(), aHeld.Bytes(), aRanges);
    }
    // The same for a block held as aBytes with aRelease (as a header access holds its header).
    void DeclareHeldChange(const TkrReleaseMethod& aRelease, const void* aBytes,
                           const TkrBlockChangeRanges* aRanges) noexcept;
    // The images of the innermost level when it commits: handed to the enclosing level or dropped.
    void CommitLevelImages(TkrBaseTransactionLevel* aLevel) noexcept;
    // The images of aLevel when it rolls back: written back into their copies (under the lock).
    void RollbackLevelImages(TkrBaseTransactionLevel* aLevel);
    // The most memory the images of one transaction take.
    static constexpr uint32_t kLevelImageBytes = 1048576;

    // Whether the transaction has joined aFile (any thread, no lock: a hint, certain only for the
    // transaction's own thread while it holds a shard of the cache).
    bool ModifiesFile(const TkrBaseFile* aFile) const noexcept;
    // Starts loading what a fetch of its own block aBlockNum of aFile will go through, where that fetch
    // looks the block up without a lock: the block map's slot alone, or (aChase, once that slot had
    // time to arrive) the slot and the objects it names. Only prefetches; the transaction's own thread.
    void PrefetchOwnBlock(const TkrBaseFile* aFile, TkrBlockNumber aBlockNum, bool aChase) const noexcept;

    // The last leaf of an index tree (known by its engine's serial) that took the transaction's latest key
    // of that tree at its end, with the tree's root and the leaf's change counter then: where the next key
    // past the tree's last one goes, without a descent, while the root and the leaf's counter are still
    // those. Only a hint, which the engine checks against the tree before it follows it; a level that rolls
    // back forgets every tail, as does the transaction's restart. Only the transaction's thread uses them.
    struct TkrTreeTail {
        uint64_t Tree = 0;  // 0: an empty entry
        TkrBlockNumber Root = 0;
        TkrBlockNumber Leaf = 0;
        uint64_t Counter = 0;
    };
    const TkrTreeTail* TreeTail(uint64_t aTree) const noexcept {
        for (const TkrTreeTail& tail : btTreeTails)
            if (tail.Tree == aTree) return &tail;
        return nullptr;
    }
    void SetTreeTail(const TkrTreeTail& aTail) noexcept;
    void ForgetTreeTail(uint64_t aTree) noexcept {
        for (TkrTreeTail& tail : btTreeTails)
            if (tail.Tree == aTree) tail = TkrTreeTail{};
    }
    void ForgetTreeTails() noexcept {
        for (TkrTreeTail& tail : btTreeTails) tail = TkrTreeTail{};
    }

    // Cluster state.
    TkrBufferManager* btBufferManager;
    TkrObject* btOwningSession;
    bool btFailed = false;
    TkrTransactionStates btState = 0;
    TkrLSN btLSN = 0;
    std::unique_ptr<TkrBaseJournalEngine> btJournal;
    int32_t btSnapshotID = -1;
    TkrBlockSnapShotLink* btBlockSnapShotLinksHead = nullptr;
    TkrBlockSnapShotLink* btBlockSnapShotLinksTail = nullptr;
    TkrFileSnapShotLink* btFileSnapShotLinksHead = nullptr;
    TkrFileSnapShotLink* btFileSnapShotLinksTail = nullptr;
    TkrBaseTransactionLevel* btTransLevelsTail = nullptr;
    TkrReadOnlyBlock* btTransBlockListHead = nullptr;
    TkrReadOnlyBlock* btTransBlockListTail = nullptr;
    TkrBaseFile* btTransFileListHead = nullptr;
    TkrBaseFile* btTransFileListTail = nullptr;
    uint32_t btBlockCount = 0;
    bool btWriteThroughCommit = false;
    bool btDurableCommit = false;
    // The level-0 commit under way queued a block whose write by an earlier commit is still to come.
    bool btCommitOverlaps = false;
    // The level-0 commit under way writes its table files after its journal is durable, from write
    // batches of its own (TkrFlushList::WritesWait): set before its bookkeeping runs.
    bool btWritesWait = false;
    // The transaction ended by a level-0 rollback that had nothing to take back: its LSN stamped no
    // block, journal or commit, and a restart may keep it while no other transaction took a later one.
    bool btLSNUnused = false;
    TkrTransBlockMap btBlockMap;  // the blocks of the block list, by file and number
    // A level-0 commit or rollback under way takes the blocks out of the map all at once when it ends
    // (TkrTransBlockMap::Refill): RemoveBlock leaves their entries until then, and nothing looks them up.
    bool btBlockMapRefillDue = false;
    // Files of the file list whose transactions commit when their blocks would spill: while there are
    // any, other threads may commit this transaction (and change its lists) from an eviction pass.
    int32_t btWriteThroughFiles = 0;

    // Helpers of the cluster (under the lock).
    void AppendBlock(TkrReadOnlyBlock* aBlock);
    void RemoveBlock(TkrReadOnlyBlock* aBlock);
    void JoinFile(TkrBaseFile* aFile);
    void LeaveFile(TkrBaseFile* aFile);
    void LeaveFilesJoinedAt(TkrBaseTransactionLevel* aLevel);

  private:
    // Brings the buffer manager's TransBlocks up to btBlockCount when it moved a step from what was
    // published last (or the list emptied); Withdraw takes what was published back.
    void PublishBlockCount() noexcept;
    void WithdrawBlockCount() noexcept;
    static constexpr uint32_t kPublishedBlockStep = 256;
    uint32_t btPublishedBlockCount = 0;
    void FreeInnermostLevel();
    void DropKeptMemory() noexcept;
    void ReleaseLevelImage(TkrLevelImage* aImage) noexcept;
    // A free image of aSize bytes (any when 0), else a new one, for which free images of other sizes give
    // up their memory once the images' memory is spent; nullptr when even those leave too little.
    [[gnu::noinline]] TkrLevelImage* TakeLevelImage(uint32_t aSize);
    TkrTransLevelClass btLevelClass;
    // Every image the transaction made, kept for its levels to come: a level takes its images from those
    // that went (listed through tliLevelNext), so that starting and ending a level allocates nothing.
    std::vector<std::unique_ptr<TkrLevelImage>> btLevelImages;
    TkrLevelImage* btFreeLevelImages = nullptr;
    uint32_t btLevelImageBytes = 0;  // memory of the images, free ones too
    static constexpr size_t kTreeTails = 4;
    TkrTreeTail btTreeTails[kTreeTails];
    uint32_t btNextTreeTail = 0;  // the entry a new tree takes when none is empty
};

class TkrBaseTransactionLevel : public TkrObject {
  public:
    // Links itself as the transaction's innermost level.
    explicit TkrBaseTransactionLevel(TkrBaseTransaction* aTransaction);
    // Makes the enclosing level the innermost; no copies may remain and the lock count must be 0.
    ~TkrBaseTransactionLevel() override;
    // All the destructor does for a level that holds no copies: makes the enclosing level the innermost.
    // The owner of a level whose class holds nothing else may reuse its memory after this instead of
    // destroying it.
    void UnlinkEmpty() noexcept {
        if (tlTransaction->btTransLevelsTail == this) tlTransaction->btTransLevelsTail = tlPrev;
    }

    int32_t Level() const noexcept { return tlLevel + tlNestingCount; }
    uint32_t BlockCount() const noexcept { return tlBlockCount; }
    TkrTransactionLevelStates State() const noexcept { return tlState; }
    int32_t LockCount() const noexcept { return tlLockCount; }
    bool HasState(TkrTransactionLevelState aState) const noexcept { return (tlState & (1u << aState)) != 0; }

    // Marks this level and every level inside it corrupted (counted once per level chain).
    void MarkCorrupted();
    void MarkDeadlock();
    void MarkNoMoreNested() noexcept { tlState |= 1u << tlsNoMoreNested; }
    // False when a counted nesting ended (the level stays); true when the level itself ends.
    bool StopNested() noexcept;

    TkrBaseTransactionLevel* tlPrev;
    int32_t tlLevel;
    TkrBaseTransaction* tlTransaction;
    TkrModifiedBlock* tlModifiedBlocksHead = nullptr;
    TkrModifiedBlock* tlModifiedBlocksTail = nullptr;
    uint32_t tlBlockCount = 0;
    int32_t tlLockCount = 0;
    TkrTransactionLevelStates tlState = 0;
    int32_t tlNestingCount = 0;
    TkrLevelImage* tlImagesHead = nullptr;  // before-images of copies of levels further out
    // Set when the level ends by its commit (the enclosing levels see exactly what they saw before it).
    bool tlCommitted = false;

  private:
    void MarkFrom(TkrTransactionLevelState aState, int64_t TkrBufferManager::*aCounter,
                  TkrSessionStatsCounter aStat);
};

inline uint32_t TkrBaseTransaction::CheckState() const noexcept {
    if (btFailed) return DBIERR_KR_CORRUPTTRANS;
    const TkrBaseTransactionLevel* innermost = btTransLevelsTail;
    if (innermost == nullptr) return 0;
    if (innermost->HasState(tlsDeadlocked)) return DBIERR_DEADLOCK;
    if (innermost->HasState(tlsCorrupted)) return DBIERR_KR_CORRUPTTRANS;
    return 0;
}

class TkrBaseTransactionMgr : public TkrObject {
  public:
    explicit TkrBaseTransactionMgr(TkrBufferManager* aBufferManager) : btmBufferManager(aBufferManager) {}
    // The journal of a fail-safe transaction numbered aNumber, or none (in-memory or read-only folders).
    virtual std::unique_ptr<TkrBaseJournalEngine> CreateJournal(uint32_t aNumber) = 0;

    TkrPadlock btmPadlock;
    TkrBufferManager* btmBufferManager;
    TkrBaseTransaction* btmSnapShotListHead = nullptr;
    TkrBaseTransaction* btmSnapShotListTail = nullptr;
};

inline bool TkrBaseTransaction::InNestedLevel() const noexcept {
    return btTransLevelsTail != nullptr && btTransLevelsTail->tlPrev != nullptr;
}

// The files a level-0 commit flushes, with the journal and replication log of the commit.
class TkrFlushList : public TkrObject {
  public:
    TkrFlushList() = default;
    // A journal still held (its flush failed or never ran) is kept for recovery when a flush failed,
    // else ended.
    ~TkrFlushList() override;

    // Stamps block 0 of every touched file with the transaction's LSN, orders and grows the files and
    // lists them; unless write-through the files leave the transaction. A failure gives back every
    // queued write of the transaction's files.
    void Prepare(TkrBaseTransaction* aTransaction, bool aWriteThroughCommit);
    // Writes what the journal left for after the buffer-manager lock. A failure suspends the engine (as
    // every failed write does) and leaves the list unwritten.
    void WriteJournal();
    // Writes the listed files (refused with 15443 after a fatal error), then ends the journal. A
    // failure marks the engine failed and keeps the journal for recovery.
    void Flush(bool aForceFailSafe);
    // The cache goes back to what the file holds for the blocks of one batch.
    static void RollbackBatch(TkrBaseFile* aFile, const std::vector<TkrReadOnlyBlock*>& aBlocks);

    int32_t Count() const noexcept { return static_cast<int32_t>(flList.size()); }
    TkrBaseJournalEngine* Journal() const noexcept { return flJournal.get(); }
    // Whether the files' writes were taken into batches of this commit (its journal stands for them once
    // durable) and no replication log receives them: the next commit of the files may then run its own
    // before this one is written, and the commits may share the journal's flush.
    bool WritesWait() const noexcept { return flBatched; }
    // The shards of the blocks the commit committed (block 0 of each file among them), whose waiting
    // objects the eviction check after the flush frees.
    const TkrCacheShardSet& Shards() const noexcept { return flShards; }

    TkrCacheShardSet flShards;

    TkrLSN flLSN = 0;
    std::vector<TkrBaseFile*> flList;
    // The writes of each listed file that were taken into a batch (flTaken) and are not yet written.
    std::vector<std::vector<TkrReadOnlyBlock*>> flBatches;
    std::vector<bool> flTaken;
    std::unique_ptr<TkrBaseJournalEngine> flJournal;
    TkrBaseReplicationLog* flReplicationLog = nullptr;
    bool flPrepared = false;
    bool flFlushed = false;
    bool flFlushFailed = false;
    bool flBatched = false;  // every listed file's writes were taken, and no replication log receives them
    // The commit queued blocks whose write by an earlier commit is still to come: it cannot be rolled
    // back to what the files hold.
    bool flOverlaps = false;
};

// Declares, for the fetches for change of aTransaction while it lives, that the change writes only aRanges
// of the block it fetches: a writer that changes one block in a few places and nothing else puts it around
// exactly that block's fetch, and writes nothing else of the block in the level unless it fetches the block
// for change again.
class TkrDeclaredBlockChange {
  public:
    TkrDeclaredBlockChange(TkrBaseTransaction* aTransaction, const TkrBlockChangeRanges& aRanges) noexcept
        : dbcTransaction(aTransaction) {
        if (dbcTransaction != nullptr) dbcTransaction->btDeclaredChange = &aRanges;
    }
    ~TkrDeclaredBlockChange() {
        if (dbcTransaction != nullptr) dbcTransaction->btDeclaredChange = nullptr;
    }
    TkrDeclaredBlockChange(const TkrDeclaredBlockChange&) = delete;
    TkrDeclaredBlockChange& operator=(const TkrDeclaredBlockChange&) = delete;

  private:
    TkrBaseTransaction* dbcTransaction;
};

// Declares, for the new blocks aTransaction makes while it lives, that they hold the bytes of a large write,
// which the transaction does not read again soon: when they leave memory before the commit, their copies
// stay at the blocks' own places in the file (TkrModifiedBlock::InPlaceStoreFor) rather than go to the
// temporary storage, and the commit finds them written.
class TkrNewBlocksInPlace {
  public:
    explicit TkrNewBlocksInPlace(TkrBaseTransaction* aTransaction) noexcept : nbTransaction(aTransaction) {
        if (nbTransaction != nullptr) nbBefore = std::exchange(nbTransaction->btNewBlocksInPlace, true);
    }
    ~TkrNewBlocksInPlace() {
        if (nbTransaction != nullptr) nbTransaction->btNewBlocksInPlace = nbBefore;
    }
    TkrNewBlocksInPlace(const TkrNewBlocksInPlace&) = delete;
    TkrNewBlocksInPlace& operator=(const TkrNewBlocksInPlace&) = delete;

  private:
    TkrBaseTransaction* nbTransaction;
    bool nbBefore = false;
};

// Links a block's old image to one snapshot transaction.
class TkrBlockSnapShotLink : public TkrObject {
  public:
    TkrBlockSnapShotLink(TkrBlockSnapShot* aImage, TkrBaseTransaction* aTransaction);
    // Lowers the image's count (freeing it at 0), clears the block's slot and unlinks.
    ~TkrBlockSnapShotLink() override;

    TkrBlockSnapShot* bsslBlockSnapShot;
    TkrReadOnlyBlock* bsslBlock;
    TkrBlockSnapShotLink* bsslBlockPrev = nullptr;
    TkrBlockSnapShotLink* bsslBlockNext = nullptr;
    TkrBaseTransaction* bsslTrans;
    TkrBlockSnapShotLink* bsslTransPrev = nullptr;
    TkrBlockSnapShotLink* bsslTransNext = nullptr;
};

// Links a file to a snapshot transaction that has seen it.
class TkrFileSnapShotLink : public TkrObject {
  public:
    TkrFileSnapShotLink(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction);
    ~TkrFileSnapShotLink() override;

    TkrBaseFile* fsslFile;
    TkrFileSnapShotLink* fsslFilePrev = nullptr;
    TkrFileSnapShotLink* fsslFileNext = nullptr;
    uint32_t fsslFileCounter = 0;
    uint32_t fsslUsedBlocks = 0;
    TkrBaseTransaction* fsslTrans;
    TkrFileSnapShotLink* fsslTransPrev = nullptr;
    TkrFileSnapShotLink* fsslTransNext = nullptr;
};

// Bit helpers for the snapshot-id bit arrays (8 ids a byte, id 0 in bit 0 of byte 0).
inline bool krSnapShotBit(const std::vector<uint8_t>& aFlags, int32_t aID) noexcept {
    const size_t byte = static_cast<size_t>(aID) >> 3;
    return byte < aFlags.size() && ((aFlags[byte] >> (aID & 7)) & 1) != 0;
}

}  // namespace kr
