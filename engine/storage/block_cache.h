#pragma once
// The block cache of the buffer manager. Every block that a storage engine reads or writes passes
// through the one TkrBufferManager of the server: it owns the block objects, the memory behind them at
// one of three levels (mapped, allocated, stored in temporary storage), the lists in which blocks wait
// for reuse, the memory budget and its enforcement, scratch blocks and the statistics.
//
// Files join the cache and blocks are looked up by number in buffer_manager_file.h; transactions make,
// commit and roll back modified copies and snapshot images in storage_transaction.h. The three form one
// cluster: the fields below marked "cluster state" are shared between them and guarded by the
// buffer-manager lock.
//
// The lock is split into shards. Blocks are spread over the block shards by file and by run of 16
// block numbers; every block object (committed block, its copies, its snapshot images) and its memory
// belong to its block's shard, which holds their lists, the counters and the freeing lists of its
// blocks. Shard 0 holds no blocks: it stands for the whole cluster. Lock order: the whole
// lock (Lock, TkrBufferManagerLock) takes every shard, shard 0 first and then in ascending order; it
// guards everything (transactions, levels, copies, snapshot ids and links, files, budgets). A thread
// that holds one block shard alone (TkrCacheShardLock) takes no other shard and may not take the whole
// lock; work that spans several shards takes them one after the other, letting each go before the next.
// A shard alone serves a plain read, a transaction's fetch or allocation of a block of a file it has
// joined (joining a file takes the whole lock), the commit of its nested levels (block by block) and the
// freeing of what a level-0 commit left waiting in its blocks' shards: the transaction's lists, levels and
// block map are changed only by its own thread, and a thread that holds the whole lock excludes every
// shard holder. Files whose transactions commit when their blocks would spill (write-through) are changed
// under the whole lock, where such a commit can run. A hold of a block shard alone is one epoch bracket
// (epoch_reclaim.h): the lock-free walks of block tables under it nest in it at no cost. The whole lock,
// which a large commit holds for long, opens none, so that what it retires can go meanwhile. Inside a shard
// or the whole lock only leaf locks follow: a file's block-table lock (taken only to make or take out a
// container, and inside it the lock of the cache's list of files), the temporary storage's lock, the session
// statistics, the event pool and the engine heap; a pass over one shard may also try (never wait for) other
// block shards. Budgets are for the whole cache: each shard's eviction pass frees its own least recently used
// blocks while the cache as a whole is over its budget, and then those of block shards free at once. A shard
// held alone keeps its page count changes until it is let go (its own passes count them in), and a miss runs
// its shard's pass before it lets go of the shard for the read, so that a miss, which adds one block and
// evicts another, leaves the cache-wide counters alone. Objects that a pass takes out of a shard's retire
// list are freed once the thread let go of the shard. Bulk loading (a cold cache with physical memory)
// reads under the whole lock.
//
// Every image handed out (committed image, snapshot image, a transaction's copy) carries its own reference
// count, and the release method names the image it gives back. Memory with references is never moved
// or freed: a commit swaps new memory in, and an image replaced while readers hold it lives on as an
// orphan until its last reader lets go (the next eviction pass frees it).
//
// Lock-free hits: a block object whose memory is mapped publishes it (boFastImage): the committed image
// for every reader, a copy for its transaction. A reader takes a reference on the image and checks that
// it is still published, without taking the buffer-manager lock; whoever moves the memory withdraws it
// first and checks for references after. The hit is recorded on the object and folded into the lists
// and statistics the next time a lock holder meets it. Block objects, published images and block-table
// containers are freed through an epoch retire list, so such a reader never touches freed memory. The block
// table's entry of a committed block also hints at the image last published and its memory, so that a hit
// starts loading them beside the block object instead of one after the other; hints are only prefetched,
// never read through, and one out of date costs a wasted load. A transaction takes its own copies this way
// only while it has joined no write-through file: then no other thread changes its copies or its block map.
#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/dictionary/data_layer_types.h"
#include "engine/foundation/events.h"
#include "engine/foundation/heap.h"
#include "engine/foundation/objects.h"
#include "engine/foundation/padlock.h"
#include "engine/storage/block_encryption.h"
#include "engine/storage/epoch_reclaim.h"
#include "engine/storage/temporary_storage.h"

namespace kr {

class TkrBaseFile;
class TkrBaseTransaction;
class TkrBaseTransactionLevel;
struct TkrLevelImage;
class TkrBaseReplicationLog;
class TkrBlockSnapShotLink;
class TkrFileSnapShotLink;
class TkrBufferManager;
class TkrFlushList;
class TkrReadOnlyBlock;
class TkrModifiedBlock;
class TkrBlockSnapShot;
struct TkrLoadWaiter;
struct TkrLockHolds;

using TkrBlockNumber = uint32_t;
// "No block" in every chain and root field.
inline constexpr TkrBlockNumber krNoBlockNumber = 0xFFFFFFFFu;
// Log sequence number of a storage transaction.
using TkrLSN = int64_t;

enum TkrCacheBlockState : uint8_t { cbsStored, cbsAllocated, cbsMapped };
// Set of TkrCacheBlockState: bit n = state n.
using TkrCacheBlockStates = uint8_t;
// erBusy: the object could not go now because it is in use (referenced, loading, unwritten, pinned).
enum TkrEvictResult : uint8_t { erNone, erThis, erMany, erBusy };
enum TkrWasBulkLoaded : uint8_t { wblNo, wblYes, wblYesTrigger };

// Bytes and 4 KB pages of a block size.
inline constexpr uint32_t krBlockBytes(TkrBlockSizeAll aSize) {
    return aSize == krbs4M ? 4194304u : 4096u << aSize;
}
inline constexpr int32_t krBlockPages(TkrBlockSizeAll aSize) {
    return static_cast<int32_t>(krBlockBytes(aSize) / 4096);
}

// The objects the cache keeps for its blocks, each a size class of the engine heap, count against the
// budget as the pages do. A block whose memory is mapped has its memory object (64 bytes) and its owner (the
// committed block's 192, the largest); counted per 4 KB page, as for the smallest blocks, whose objects weigh
// most.
inline constexpr int64_t krResidentPageObjectBytes = 64 + 192;
// An image in the temporary storage keeps its memory object and its owner (a copy's 160) in memory, per 4 KB
// it holds there.
inline constexpr int64_t krStoredPageObjectBytes = 64 + 160;
// A block that a transaction changed keeps, besides the objects of its images, its committed block's object
// (192: a new block's has no memory, a spilled block's none in memory), its place in the file's block table
// (8; the 16 of its image hint are left out, as the place of a block that is only cached is) and its entry
// in the transaction's block map (a 32-byte slot in a table a quarter to a half full: 96 on the mean).
inline constexpr int64_t krTransBlockBookkeepingBytes = 192 + 8 + 96;

// Every block size, the scratch size included.
inline constexpr int krBlockSizeAllCount = krbs4M + 1;

// Offsets of the common block header that the cache itself reads and writes.
inline constexpr uint32_t krBlockHeaderNumberOffset = 4;
inline constexpr uint32_t krBlockHeaderLSNOffset = 8;
TkrLSN krBlockLSN(const void* aBlock);
void krSetBlockLSN(void* aBlock, TkrLSN aLSN);
TkrBlockNumber krBlockNumberOf(const void* aBlock);

class TkrBlockObject;
struct TkrCacheShard;

// Shards of the buffer-manager lock: shard 0 (the whole cluster; scratch blocks) and the block shards. Eight
// threads that miss at once meet on a block shard seldom enough with 32 of them: a miss holds its block's
// shard once (to file the block, run the pass and take the caller's reference; the read and the end of the
// load take no lock), and a holder that the system preempts stalls every thread whose next block falls in
// its shard. A single-record
// transaction takes the whole lock (each shard) twice, to join its file and for its level-0 commit; its
// nested levels end under their blocks' shards and its eviction checks take only theirs, so that 32 block
// shards cost it some 1,300 instructions more than 16 (a thirtieth), against some 5,000 when each of its
// four whole locks and the checks went over every shard.
inline constexpr int krCacheShardCount = 33;
// A set of shards by index (the shards a commit's blocks belong to).
using TkrCacheShardSet = std::bitset<krCacheShardCount>;
// Blocks go to the block shards in runs of 16 numbers (aligned): every block of a run is guarded by one
// shard.
inline constexpr int krCacheShardRunShift = 4;
inline constexpr uint32_t krCacheShardRunBlocks = 1u << krCacheShardRunShift;

// The memory of one block at one level.
class TkrCacheBlock final : public TkrObject {
  public:
    static constexpr TkrBlockTmpNum kNoTempNum = 0xFFFFFFFFu;

    // Every miss makes a cache block and a block object, and the eviction that makes room frees two:
    // their memory is kept per thread (a few dozen of each), so that the next miss of the thread that
    // freed them takes it back while it is still in that thread's caches, and nothing goes through the
    // engine heap, whose items would travel between the threads that make and free them.
    static void* operator new(std::size_t aSize);
    static void operator delete(void* aP) noexcept;
    // Gives the memory the calling thread keeps for cache blocks and block objects back to the engine heap.
    static void ReleaseKeptMemory() noexcept;

    // Over a mappable block already acquired: starts allocated.
    TkrCacheBlock(TkrBlockSizeAll aSize, TkrBaseTempStorage* aTempStore, TkrBlockObject* aValidate,
                  TkrMapableBlockHandle aHandle);
    // New mapped memory (contents undefined).
    TkrCacheBlock(TkrBlockSizeAll aSize, TkrBaseTempStorage* aTempStore, TkrBlockObject* aValidate);
    // New mapped memory filled from aSource at whatever level it is; a stored source keeps its stored copy.
    TkrCacheBlock(TkrCacheBlock& aSource, TkrBaseTempStorage* aTempStore, TkrBlockObject* aValidate);
    // Gives back the stored copy or the mappable block.
    ~TkrCacheBlock() override;

    TkrCacheBlockState State() const noexcept { return cbState; }
    // Moves the memory to another level (writes to or reads from the temporary storage as needed).
    void SetState(TkrCacheBlockState aState);
    // Maps the memory and answers its address.
    void* Block();
    // One level down: mapped to allocated when the allocated level is used (and not forced during a
    // physical-memory emergency), else to stored when the temporary storage has room. False when
    // nothing could be done; a temporary storage that fails to take the block answers false too (the
    // memory stays as it was), so eviction never raises.
    bool Evict(bool aUseAllocated, bool aForceOut);
    // Readers that hold this image now.
    bool HasReferences() const noexcept { return cbRefCount.load(std::memory_order_seq_cst) != 0; }
    // Gives the memory back (the object stays, holding nothing).
    void ReleaseMemory() noexcept;

    // The pointers first and the small fields packed after them: one object per block in the cache or the
    // temporary storage, so its size counts (64 bytes).
    TkrBaseTempStorage* cbTempStore;
    TkrBlockObject* cbValidate;  // the owner whose ValidateImage checks a restored image
    TkrMapableBlockHandle cbHandle = nullptr;
    void* cbBlock = nullptr;
    TkrCacheShard* cbShard;  // the shard of the owner it was made for, which frees it
    TkrBlockTmpNum cbTempNum = kNoTempNum;
    std::atomic<int32_t> cbRefCount{0};  // pointers handed out and not given back
    TkrBlockSizeAll cbSize;
    TkrCacheBlockState cbState = cbsStored;
    bool cbWriteProtected = true;
    bool cbPublished = false;  // lock-free readers may have seen the object: freed by epoch

  private:
    void AcquireMapped();
};

// Anything that owns a cache block and sits in the cache lists.
class TkrBlockObject : public TkrObject {
  public:
    // aShard: the shard of the block the object belongs to.
    TkrBlockObject(TkrBufferManager* aBufferManager, TkrBlockSizeAll aSize, TkrCacheShard* aShard);
    // Leaves every list and frees the cache block (under the buffer-manager lock).
    ~TkrBlockObject() override;

    // Checks a block image that belongs to this object; nothing in the base.
    virtual void ValidateImage(void* aBlock);
    // Where aImage, this object's memory, may go when it leaves memory instead of the temporary storage: its
    // file's in-place store (TkrBaseFile::InPlaceStore), or nullptr (the base).
    virtual TkrBaseTempStorage* InPlaceStoreFor(const void* aImage) noexcept;
    virtual TkrEvictResult CheckedEvict(bool aForce) = 0;
    // Brings the memory in when the object has none; nothing in the base.
    virtual void CacheBlockNeeded();
    // Called before the object's memory changes its address or level: withdraws it from lock-free
    // readers (a withdrawal counts as a change of the shard's images, see TkrCacheShard::ImagesChanging).
    inline void MemoryChanging() noexcept;
    // Whether an eviction pass with the shard's pass number aPass (never 0) should pass over the object: it
    // was used without the lock since the pass number moved on last but kSparedPasses (it goes to the tail
    // when the use is new, where the walk meets it again).
    static constexpr uint8_t kSparedPasses = 4;
    bool SecondChance(uint8_t aPass) {
        if (FoldFastHits(true)) {
            boSparedInPass = aPass;
            return true;
        }
        return boSparedInPass != 0 && static_cast<uint8_t>(aPass - boSparedInPass) < kSparedPasses;
    }
    // Publishes the object's memory for lock-free readers (it must be mapped, its contents ready).
    void PublishFastImage() noexcept;
    // Moves hits recorded by lock-free readers into the lists and counters; true when there were any.
    bool FoldFastHits(bool aMoveToTail);

    // Re-files the object after its memory changed level or was used; aCount counts hits, misses and
    // evictions. An object about to leave the cache (aLeaving) is not tracked at the level it left.
    void UpdateBlockList(bool aCount, bool aLeaving = false);
    // Takes the object out of the tracked list of aLevel.
    void StopTracking(TkrCacheBlockState aLevel);
    // Moves the memory one step down; true when it moved.
    bool Evict(bool aForce);
    // Detaches the cache block (re-filed with or without counting) and hands it to the caller.
    TkrCacheBlock* ReleaseCacheBlock(bool aCount, bool aLeaving = false);
    // Frees the cache block (re-filed with or without counting); memory readers hold lives on as an orphan.
    void FreeCacheBlock(bool aCount, bool aLeaving = false);
    // A fresh mapped copy of aOther's memory.
    void CopyFrom(TkrBlockObject& aOther);
    // Takes aOther's cache block over.
    void MoveFrom(TkrBlockObject& aOther);
    // Frees the old cache block, adopts aBlock and re-files without counting.
    void SetCacheBlock(TkrCacheBlock* aBlock);
    // The image for one reading (under the object's shard): memory in the temporary storage is copied
    // into aScratch (a block of the object's size) and checked there, and stays stored, so that a pass
    // over the blocks of a transaction larger than the cache (its commit's journal and flush) does not
    // bring them all back into memory; other memory is mapped where it is. nullptr without memory.
    const void* ImageForRead(void* aScratch);
    TkrCacheBlock* CacheBlock() const noexcept { return boCacheBlock; }
    TkrCacheBlockState MemoryLevel() const noexcept {
        return boCacheBlock ? boCacheBlock->cbState : cbsStored;
    }

    // The buffer manager the object's shard belongs to.
    TkrBufferManager* BufferManager() const noexcept;

    // Cluster state (guarded by the object's shard). Every block in the cache, and every block that a
    // transaction keeps in the temporary storage, has its objects: their size counts (this base is 88 bytes).
    TkrCacheShard* boShard;
    TkrCacheBlock* boCacheBlock = nullptr;
    // The links in the lists of the two memory levels (the stored level has none): [ListSlot(level)].
    TkrBlockObject* boBlockNext[2] = {};
    TkrBlockObject* boBlockPrev[2] = {};
    static constexpr int ListSlot(TkrCacheBlockState aLevel) noexcept { return aLevel - cbsAllocated; }
    TkrCacheBlockStates boBlockTracked = 0;
    TkrCacheBlockStates boTrackedFrequent = 0;  // of the tracked levels, those on the frequent side
    TkrCacheBlockState boBlockState = cbsStored;
    bool boBlockFreqUse = false;
    TkrWasBulkLoaded boWasBulkLoaded = wblNo;
    TkrBlockSizeAll boBlockSize;
    bool boTouched = false;      // folded hits that the eviction pass has not yet honoured
    uint8_t boSparedInPass = 0;  // the number of the shard's pass that last passed over it for its hits
    uint32_t boBlockCacheHit[3] = {};
    // Lock-free use: the memory while lock-free readers may take it (a reader counts a reference on it,
    // then checks that it is still published; whoever changes the memory withdraws it first and checks
    // the references after), and the hits they made that the lists have not seen yet.
    std::atomic<uint32_t> boFastHits{0};
    std::atomic<TkrCacheBlock*> boFastImage{nullptr};
};

// How a caller gives back a block pointer it was handed: clears the pointer and drops the reference on the
// image it points into (none for the shared empty block). Call it exactly once per pointer.
class TkrReleaseMethod {
  public:
    TkrReleaseMethod() noexcept = default;
    TkrReleaseMethod(TkrReadOnlyBlock* aBlock, TkrCacheBlock* aImage) noexcept
        : rmBlock(aBlock), rmImage(aImage) {}
    void operator()(void*& aBlock);
    template <class T>
    void operator()(T*& aBlock) {
        void* p = const_cast<void*>(static_cast<const void*>(aBlock));
        (*this)(p);
        aBlock = nullptr;
    }
    explicit operator bool() const noexcept { return rmBlock != nullptr; }
    TkrReadOnlyBlock* Owner() const noexcept { return rmBlock; }
    TkrCacheBlock* Image() const noexcept { return rmImage; }
    void Clear() noexcept {
        rmBlock = nullptr;
        rmImage = nullptr;
    }

  private:
    TkrReadOnlyBlock* rmBlock = nullptr;
    TkrCacheBlock* rmImage = nullptr;
};

// What a committed block keeps for snapshot transactions: its old images, their links to the transactions
// and the links by snapshot id.
struct TkrBlockSnapShots {
    TkrBlockSnapShotLink* LinkHead = nullptr;
    TkrBlockSnapShotLink* LinkTail = nullptr;
    TkrBlockSnapShot* ImageHead = nullptr;
    TkrBlockSnapShot* ImageTail = nullptr;
    std::vector<TkrBlockSnapShotLink*> Links;
    // The image that took over the committed memory at the commit whose write is queued, for a commit that
    // fails before the block is written (with the block's other pre-commit state).
    TkrBlockSnapShot* PreCommit = nullptr;
};

// The committed image of one block of one file.
class TkrReadOnlyBlock final : public TkrBlockObject {
  public:
    TkrReadOnlyBlock(TkrBufferManager* aBufferManager, TkrBaseFile* aFile, TkrBlockNumber aBlockNum,
                     bool aNew);
    ~TkrReadOnlyBlock() override;
    // Memory kept per thread, as for cache blocks.
    static void* operator new(std::size_t aSize);
    static void operator delete(void* aP) noexcept;

    // The image aTransaction may see, with a reference taken; aRelease is set to give it back.
    void* Block(TkrBaseTransaction* aTransaction, bool aMarkDirty, TkrReleaseMethod& aRelease);
    // Drops the reference on aImage (any thread, no lock).
    static void Release(TkrCacheBlock* aImage, void*& aBlock) noexcept;
    // PublishFastImage, and the image noted as the hint of the block's entry in its file's block table.
    void PublishCommittedImage() noexcept;
    // Loads the block from its file (the lock is released during the read).
    void CacheBlockNeeded() override { Load(nullptr); }
    // The same. With aPassShard (the block's shard, which a plain read holds alone) the shard's eviction pass
    // runs once the new memory is filed and before the lock is let go for the read: the block that comes in
    // and the one it pushes out change the page counts within one hold, which leaves the cache-wide counters
    // alone. A pass that raises undoes the load.
    void Load(TkrCacheShard* aPassShard);
    // The load of a plain read that holds aShard, the block's shard, alone (once): Load's first part, with
    // the reference for the caller taken, then the lock let go for the read and not taken again. The loader
    // ends the load without the lock: it publishes the image (release) and wakes the threads that wait for
    // it. Answers the image, aRelease set to give it back. A failed read takes the shard again to undo the
    // load, hands the failure to every thread that waited for it, and raises it; the shard is let go then
    // too.
    void* LoadAndHandOut(TkrCacheShard& aShard, TkrReleaseMethod& aRelease);
    TkrEvictResult CheckedEvict(bool aForce) override;
    // Checks the block number in the image's header against the block's own.
    void ValidateImage(void* aBlock) override;

  private:
    // Load's part under the block's shard: the memory, filed (counted as a miss), the shard's pass with
    // aPassShard, the read counted and, with aHandOut, the caller's reference; then lets go of the lock for
    // the read. A pass that raises undoes the load (the lock still held).
    TkrLockHolds StartLoad(TkrCacheShard* aPassShard, bool aHandOut);
    // After a failed pass or read, under the shard (again): the memory freed, the read no longer counted, the
    // waiters given aFailure (none: they look again) and woken, and the object out of the cache when nobody
    // needs it.
    void UndoLoad(std::exception_ptr aFailure);
    // After a read filled aImage, the block's memory: the read counted for the session, the image
    // write-protected and its LSN taken.
    void MarkFilled(TkrCacheBlock& aImage);

  public:
    // Transaction side.
    // The block's first copy of aTransaction goes to aFirstLevel when given (a level further out than the
    // innermost: a block that level made outside the cache, TkrBaseTransaction::btInPlaceBlocks).
    void MakeDirty(TkrBaseTransaction* aTransaction, TkrBaseTransactionLevel* aFirstLevel = nullptr);
    bool Commit(bool aForce, bool aWriteThrough);
    void Rollback(TkrBaseTransaction* aTransaction);
    void RollbackTransLevel(TkrBaseTransactionLevel* aLevel);
    // For block 0 of a file its transaction changes: the used-block count the transaction sees is read
    // again from the header it now sees.
    void ReadTransUsedBlocks();
    void RollbackUnwritten();
    // aWrites queued writes reached the file; after the last the state kept for a failed commit goes.
    void Written(uint16_t aWrites = 1);
    // Loads and checks, before a commit changes anything, what committing the block will need: the
    // committed image when snapshot images are due (pinned), and the newest copy, checked. A copy in the
    // temporary storage is checked through aScratch and stays there (the commit hands it to the committed
    // block as it is; the journal and the flush read it from there), unless it is block 0's, which the
    // commit reads; a journal that checks the copies itself (JournalChecksCopy) spares that read, and so does
    // a caller that checked the stored copy already under the same hold of the lock (aStoredCopyChecked).
    // False when the buffer-manager lock was let go meanwhile (the caller looks at every block again).
    bool PrepareCommit(std::vector<uint8_t>& aScratch, bool aStoredCopyChecked = false);
    // Whether the journal of the block's transaction reads and checks its copy before the commit changes
    // anything.
    bool JournalChecksCopy() const noexcept;

    TkrBaseTransaction* Trans() const noexcept { return robTrans.load(std::memory_order_relaxed); }
    // Whether pointers into the committed image are out.
    bool HasReferences() const noexcept { return boCacheBlock != nullptr && boCacheBlock->HasReferences(); }
    // Withdraws the image from lock-free readers first, then answers whether pointers into it are out: the
    // answer stays true until the memory is changed under the lock.
    bool Referenced() noexcept {
        MemoryChanging();
        return HasReferences();
    }
    // No copies, no modifying transaction, no snapshot images, nothing waiting, referring to it or pinning
    // it.
    bool IsIdle() const noexcept;
    // Takes the object out of the cache (file table and list, transaction list, in-use list) and retires
    // it. Its copies and images must be gone.
    void LeaveCache();
    // Leaves the cache when it holds nothing worth keeping (no memory, copies, transaction or images).
    void LeaveCacheIfIdle();
    // Whether a load fills the committed image now. Under the block's shard: a load that ends meanwhile
    // (its loader ends it without the lock) is seen ended with everything it filled in (acquire).
    bool Loading() const noexcept { return robLoadState.load(std::memory_order_acquire) != 0; }
    // Starts a load (under the lock): until EndLoad or the loader's own end the block is loading.
    void BeginLoad() noexcept;
    // Ends a load under the lock: the threads that wait for it get aFailure (none: they look again, as after
    // a read-ahead that did not reach the block) and are woken.
    void EndLoad(std::exception_ptr aFailure = nullptr) noexcept;

    // Cluster state. What an eviction reads to see whether the object is idle follows the base at once, in
    // the base's second line and the next; what transactions, commits, snapshots and encryption use comes
    // after it. (192 bytes in all, a size class of the engine heap: every block in the cache has one, and so
    // does every block that a transaction keeps in the temporary storage. What few blocks need is made
    // apart: the snapshot state and the encryption cookie.)
    TkrBaseFile* robFile;
    TkrBlockNumber robBlockNum;
    int32_t robPinned = 0;   // a commit needs the committed image to stay: not evicted, not left
    int32_t robWaiting = 0;  // threads waiting for a load (in WaitForLoad)
    bool robNew;
    bool robPreCommitNew = false;  // (with the pre-commit state below; here, where it takes no room)
    // Writes of the block that commits queued and that have not reached the file yet: one per commit
    // whose write is pending (commits of a file may queue the block again before an earlier one wrote it).
    uint16_t robUnwritten = 0;
    // The load state: kLoading while a load fills the committed image, with kLoadWaited once a thread waits
    // for it (the word it sleeps on), 0 otherwise. Set under the shard; a plain read's loader clears it
    // without the lock once the image is filled and published.
    static constexpr uint32_t kLoading = 1;
    static constexpr uint32_t kLoadWaited = 2;
    std::atomic<uint32_t> robLoadState{0};
    std::atomic<TkrBaseTransaction*> robTrans{nullptr};
    TkrModifiedBlock* robBlockListTail = nullptr;
    std::unique_ptr<TkrBlockSnapShots> robSnapShots;  // made with the block's first snapshot image
    TkrLSN robLastLSN = 0;
    TkrReadOnlyBlock* robTransNext = nullptr;
    TkrReadOnlyBlock* robTransPrev = nullptr;
    uint32_t robSnapShotCounter = 0;
    // The state before the commit whose write is queued, for a commit that fails before the block is
    // written: the committed memory (or, when that became a snapshot image, the image: PreCommitSnapShot),
    // whether the block was new (robPreCommitNew) and, for block 0, the file's used blocks.
    uint32_t robPreCommitUsedBlocks = 0;
    TkrCacheBlock* robPreCommitImage = nullptr;
    // What the encryption engine keeps of the block between its read and its write, made when first needed
    // (as the snapshot state is): few blocks need it, and every block in the cache (and every one a large
    // transaction keeps in the temporary storage) carries the pointer.
    std::unique_ptr<std::vector<uint8_t>> robEncryptionCookie;

    // The snapshot state, made when needed (before anything that cannot fail changes); kept until the
    // block leaves the cache.
    TkrBlockSnapShots& SnapShots() {
        if (!robSnapShots) robSnapShots = std::make_unique<TkrBlockSnapShots>();
        return *robSnapShots;
    }
    TkrBlockSnapShotLink* SnapShotLinkHead() const noexcept {
        return robSnapShots ? robSnapShots->LinkHead : nullptr;
    }
    TkrBlockSnapShot* SnapShotBlockHead() const noexcept {
        return robSnapShots ? robSnapShots->ImageHead : nullptr;
    }
    // The snapshot image a failed commit goes back to, or nullptr.
    TkrBlockSnapShot* PreCommitSnapShot() const noexcept {
        return robSnapShots ? robSnapShots->PreCommit : nullptr;
    }
    // Records it; an image (made with the snapshot state) or none. Cannot fail.
    void SetPreCommitSnapShot(TkrBlockSnapShot* aImage) noexcept {
        if (robSnapShots) robSnapShots->PreCommit = aImage;
    }
    TkrBlockSnapShot* TakePreCommitSnapShot() noexcept {
        return robSnapShots ? std::exchange(robSnapShots->PreCommit, nullptr) : nullptr;
    }
    // The link of snapshot id aID, or nullptr.
    TkrBlockSnapShotLink* SnapShotLink(int32_t aID) const noexcept {
        const auto id = static_cast<size_t>(aID);
        return robSnapShots && id < robSnapShots->Links.size() ? robSnapShots->Links[id] : nullptr;
    }
    std::vector<uint8_t>& EncryptionCookie() {
        if (!robEncryptionCookie) robEncryptionCookie = std::make_unique<std::vector<uint8_t>>();
        return *robEncryptionCookie;
    }
};

// An uncommitted copy of a block at one transaction level.
class TkrModifiedBlock : public TkrBlockObject {
  public:
    // Becomes the block's newest copy at aLevel (see storage_transaction.cpp for the memory rules).
    TkrModifiedBlock(TkrReadOnlyBlock* aReadOnlyBlock, TkrBaseTransactionLevel* aLevel);
    // Leaves its level's list; must be the newest copy of its block.
    ~TkrModifiedBlock() override;

    TkrEvictResult CheckedEvict(bool aForce) override;
    // A copy made for a large write's new block (mbInPlace) that is the block's only copy, of a block at or
    // past its file's committed used blocks with no write of an earlier commit to come, is kept at its own
    // place in the file while it is out of memory: the committed state uses nothing there.
    TkrBaseTempStorage* InPlaceStoreFor(const void* aImage) noexcept override;
    // The copy's memory: mapped and writable; a discarded copy reads as zeros, and with aMarkDirty
    // stops being discarded and gets zero-filled memory.
    void* mbGetBlock(bool aMarkDirty);
    // Moves the copy to the enclosing level's list.
    void DecreaseTransLevel();
    // Marks the contents dropped; a temporary file's copy frees its memory at once.
    void Discard();

    bool mbDiscarded = false;  // (144 bytes in all, in the engine heap's size class of 160)
    // Made while its transaction declared that its new blocks may stay in place (TkrNewBlocksInPlace).
    bool mbInPlace = false;
    TkrModifiedBlock* mbTransLevelPrev = nullptr;
    TkrModifiedBlock* mbTransLevelNext = nullptr;
    TkrReadOnlyBlock* mbReadOnlyBlock;
    TkrModifiedBlock* mbPrev = nullptr;
    TkrBaseTransactionLevel* mbTransLevel = nullptr;
    // The before-image of the innermost level that changes this copy in place (older ones of levels
    // further out follow through tliCopyPrev); see TkrLevelImage.
    TkrLevelImage* mbLevelImages = nullptr;

  private:
    void LinkToLevel(TkrBaseTransactionLevel* aLevel);
    void UnlinkFromLevel();
};

// An old committed image of a block, kept for snapshot transactions.
class TkrBlockSnapShot : public TkrBlockObject {
  public:
    // Takes over aBlock's committed memory.
    explicit TkrBlockSnapShot(TkrReadOnlyBlock* aBlock);
    ~TkrBlockSnapShot() override;
    TkrEvictResult CheckedEvict(bool aForce) override;

    int32_t bssLinkRefCount = 0;
    TkrReadOnlyBlock* bssReadOnlyBlock;
    TkrBlockSnapShot* bssBlockNext = nullptr;
    TkrBlockSnapShot* bssBlockPrev = nullptr;
};

// Memory not backed by any file (bulk index building).
class TkrScratchBlock : public TkrBlockObject {
  public:
    TkrScratchBlock(TkrBufferManager* aBufferManager, TkrBlockSizeAll aSize, uint32_t aID);
    TkrEvictResult CheckedEvict(bool aForce) override;

    uint32_t sbID;
    int32_t sbRefCount = 0;
};

struct TkrScratchBlockHandle {
    TkrScratchBlock* sbhScratchBlock = nullptr;
    uint32_t sbhID = 0;
};

// Block pointers with their release methods, given back all at once.
class TkrReleaseList : public TkrObject {
  public:
    ~TkrReleaseList() override { Release(); }
    void Add(void* aBlock, const TkrReleaseMethod& aMethod) { rlItems.push_back({aBlock, aMethod}); }
    // Calls every method with its pointer and empties the list.
    void Release();
    int32_t Count() const noexcept { return static_cast<int32_t>(rlItems.size()); }

  private:
    struct Item {
        void* Block;
        TkrReleaseMethod Method;
    };
    std::vector<Item> rlItems;
};

// What a held image's last "current" answer was given under (TkrBufferManager::HeldImageCurrent): the even
// change count of the block's shard read before the check looked, the shard, the block and the
// transaction the answer was for. Shard 0 holds no blocks: a stamp of shard 0 is no stamp.
struct TkrHeldImageStamp {
    uint64_t Changes = 0;
    const TkrBaseTransaction* Transaction = nullptr;
    TkrBlockNumber BlockNum = 0;
    int32_t Shard = 0;
};

// A block pointer that gives itself back when it goes out of scope.
class TkrHeldBlock {
  public:
    TkrHeldBlock() noexcept = default;
    ~TkrHeldBlock() { Reset(); }
    TkrHeldBlock(TkrHeldBlock&& aOther) noexcept
        : hbBlock(std::exchange(aOther.hbBlock, nullptr)),
          hbRelease(aOther.hbRelease),
          hbStamp(std::exchange(aOther.hbStamp, {})) {}
    TkrHeldBlock& operator=(TkrHeldBlock&& aOther) noexcept {
        if (this != &aOther) {
            Reset();
            hbBlock = std::exchange(aOther.hbBlock, nullptr);
            hbRelease = aOther.hbRelease;
            hbStamp = std::exchange(aOther.hbStamp, {});
        }
        return *this;
    }
    TkrHeldBlock(const TkrHeldBlock&) = delete;
    TkrHeldBlock& operator=(const TkrHeldBlock&) = delete;

    void* Get() const noexcept { return hbBlock; }
    uint8_t* Bytes() const noexcept { return static_cast<uint8_t*>(hbBlock); }
    explicit operator bool() const noexcept { return hbBlock != nullptr; }
    // Where a call that hands out a block stores the pointer and the release method (a new image has no
    // stamp).
    void*& PointerSlot() noexcept {
        hbStamp = {};
        return hbBlock;
    }
    TkrReleaseMethod& ReleaseSlot() noexcept {
        hbStamp = {};
        return hbRelease;
    }
    const TkrReleaseMethod& Release() const noexcept { return hbRelease; }
    void Reset() noexcept {
        if (hbBlock != nullptr && hbRelease) hbRelease(hbBlock);
        hbBlock = nullptr;
        hbStamp = {};
    }
    // Hands the pointer and its release method to the caller; holds nothing after.
    void* Take(TkrReleaseMethod& aRelease) noexcept {
        aRelease = hbRelease;
        hbRelease.Clear();
        hbStamp = {};
        return std::exchange(hbBlock, nullptr);
    }
    // Kept by TkrBufferManager::HeldImageCurrent for the image held now.
    const TkrHeldImageStamp& Stamp() const noexcept { return hbStamp; }
    void SetStamp(const TkrHeldImageStamp& aStamp) noexcept { hbStamp = aStamp; }

  private:
    void* hbBlock = nullptr;
    TkrReleaseMethod hbRelease;
    TkrHeldImageStamp hbStamp;
};

// The memory status the budgets are computed from; tests replace the source.
struct TkrCacheMemoryStatus {
    uint64_t TotalPhysical = 0;
    uint64_t AvailablePhysical = 0;
    uint64_t TotalVirtual = 0;
    uint64_t AvailableVirtual = 0;
};
using TkrCacheMemoryStatusSource = bool (*)(TkrCacheMemoryStatus& aStatus);

// The lock word of one shard. A waiting thread first watches the word without writing it (test and
// test-and-set), pausing longer after each look, and then sleeps on it in the kernel at once (it spun
// enough: yielding the processor again and again before sleeping only delays it when the machine is
// busy); the holder wakes one sleeper when it lets go. Not re-entrant: the shard keeps its holder and depth
// itself.
class TkrShardMutex {
  public:
    void Lock() noexcept {
        uint32_t expected = kFree;
        if (!smState.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                             std::memory_order_relaxed))
            LockContended();
    }
    bool TryLock() noexcept {
        uint32_t expected = kFree;
        return smState.load(std::memory_order_relaxed) == kFree &&
               smState.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                               std::memory_order_relaxed);
    }
    void Unlock() noexcept {
        if (smState.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) WakeOne();
    }

  private:
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kHeld = 1;
    static constexpr uint32_t kHeldWithSleepers = 2;
    void LockContended() noexcept;
    void WakeOne() noexcept;
    std::atomic<uint32_t> smState{kFree};
};

// One shard of the buffer-manager lock with the cache state of its blocks. The shard passes from thread to
// thread with its lock, and with it every line of it that a hold writes: what a miss touches is packed into
// few lines (the lock's first, then the retire list, the spare memory, the mapped level's lists and the
// counters a miss and an eviction count on), and what only passes read lies apart.
struct alignas(64) TkrCacheShard {
    // ---- the lock and the state every hold touches ----
    TkrShardMutex csMutex;
    int32_t csDepth = 0;                          // the holds of the thread in csOwner
    std::atomic<const void*> csOwner{nullptr};    // the thread that holds csMutex
    TkrBufferManager* csBufferManager = nullptr;  // the one it belongs to
    int32_t csIndex = 0;
    // Held alone (not as part of the whole lock): page count changes wait in the lists' Pending counts and
    // reach the cache-wide counts when the shard is let go, so that a miss, which adds a block and evicts
    // one, leaves the shared counters alone.
    bool csAlone = false;
    bool csPending = false;
    bool csPhysicalEmergencyNow = false;  // a physical-memory emergency was reported at this pass's start
    int32_t csEmergencyCountdown = 64;
    // The number of its removal passes (1 .. 255, then 1 again), which moves on after a pass that freed
    // something.
    uint8_t csPassNumber = 0;
    bool csPassFreed = false;
    std::atomic<int64_t> csBlocksRead{0};  // blocks its loads read (changed under the shard)

    TkrRetireList csRetired;  // block objects and containers unlinked while lock-free readers may see them
    std::vector<TkrCacheBlock*> csOrphans;  // images replaced while readers held them
    // The threads that wait for loads of the shard's blocks (WaitForLoad); a failed load hands its failure
    // to its block's waiters and takes them out, a waiter of a load that ended well takes itself out.
    TkrLoadWaiter* csLoadWaiters = nullptr;

    // Mapped memory of evicted blocks and of images that went to the temporary storage, kept for the next
    // miss or copy of the shard, per block size: 32 KB of each size (one block of the larger ones), so that
    // the block shards together keep 1 MB of each size (32 blocks of the larger ones) outside the budget.
    // Memory given back to the memory manager stays resident until its cleanup gives its pages to the
    // system, a second or two later; a shard whose passes evict as fast as its blocks come in takes that
    // memory back at once instead.
    struct Spares {
        static constexpr int kMax = 8;
        static constexpr int32_t MaxFor(TkrBlockSizeAll aSize) noexcept {
            return aSize < krbs4M ? std::max(1, kMax >> aSize) : 1;
        }
        struct {
            TkrMapableBlockHandle Handle;
            void* Address;
        } Memory[kMax] = {};
        int32_t Count = 0;
    };
    alignas(64) Spares csSpares[krBlockSizeAllCount];
    // Keeps mapped memory of a size as a spare; false when the shard has enough.
    bool KeepSpare(TkrBlockSizeAll aSize, TkrMapableBlockHandle aHandle, void* aAddress) noexcept {
        Spares& spares = csSpares[aSize];
        if (spares.Count >= Spares::MaxFor(aSize)) return false;
        spares.Memory[spares.Count].Handle = aHandle;
        spares.Memory[spares.Count].Address = aAddress;
        ++spares.Count;
        return true;
    }
    // Takes spare memory of a size; false when there is none.
    bool TakeSpare(TkrBlockSizeAll aSize, TkrMapableBlockHandle& aHandle, void*& aAddress) noexcept {
        Spares& spares = csSpares[aSize];
        if (spares.Count == 0) return false;
        --spares.Count;
        aHandle = spares.Memory[spares.Count].Handle;
        aAddress = spares.Memory[spares.Count].Address;
        return true;
    }
    // Resident pages of the whole cache when a pass over this shard last could free nothing at a level
    // (0: it did free, or never ran); a cache well over its budget passes again once it grew past this.
    int32_t csFailedAtPages[3] = {};
    // Objects appended to a level's resident lists (either side), and that count (plus one) and the pass
    // number when the shard's last pass over the level that spares objects in use found nothing else in both
    // lists, walked whole (0: no such pass since). While neither moved on, such a pass would find the same:
    // every object it meets it spared before, for the same pass number, and is spared again (new lock-free
    // hits only spare more), so it is skipped (a transaction's new blocks that leave memory as fast as they
    // come leave such shards over and over).
    uint32_t csResidentAppends[3] = {};
    uint32_t csAllSparedAt[3] = {};
    uint8_t csAllSparedPass[3] = {};

    // The lists of a memory level (the stored level has none): [side: 0 recent, 1 frequent][list: 0 tracked,
    // 1 resident], their page counts, and the changes of those not yet in the cache-wide counts.
    struct Lists {
        TkrBlockObject* Head[2][2] = {};
        TkrBlockObject* Tail[2][2] = {};
        int32_t Count[2][2] = {};
        int32_t Pending[2][2] = {};
    };
    Lists csLists[3];
    // [level][side][bulk loaded]; a miss counts at [stored][recent][0], its eviction at [mapped][recent][0],
    // which share a line.
    alignas(64) int64_t csBlockCacheEvict[3][2][2] = {};
    int64_t csBlockCacheHit[3][2][2] = {};

    // ---- the change count that readers of held images watch (a line of its own: only changes write it) ----
    // Whether a held image is still the one a fetch would hand out (TkrBufferManager::HeldImageCurrent)
    // depends on state of the image's block that only the holder of its shard changes: the block's entry
    // in its file's block table, the fast images of the block and of its copies, the copy list and its
    // modifying transaction, a copy's discarded flag, and the write-through files of the transactions. Each
    // change of it is bracketed by ImagesChanging and ImagesChanged, which make the count odd while the
    // change is made and even, one step on, once it is made (a seqlock whose writers the shard's lock
    // serializes). A reader reads the count (acquire) before it checks a held image and keeps an even count
    // with a "current" answer; while the count stays at that value, nothing the answer depends on has
    // changed, and the answer stands without looking again. A count read odd is never kept.
    alignas(64) std::atomic<uint64_t> csImageChanges{0};
    // Both under the shard (the calling thread holds it alone or with the whole lock); not nested.
    void ImagesChanging() noexcept;
    void ImagesChanged() noexcept;
    // Runs aChange bracketed by the two.
    template <class F>
    void ChangeImages(F&& aChange) noexcept {
        ImagesChanging();
        aChange();
        ImagesChanged();
    }
};

inline TkrBufferManager* TkrBlockObject::BufferManager() const noexcept { return boShard->csBufferManager; }

inline void TkrBlockObject::MemoryChanging() noexcept {
    // Under the object's shard, which every store to the fast image holds: nothing to withdraw is no change.
    if (boFastImage.load(std::memory_order_relaxed) == nullptr) return;
    boShard->ChangeImages([this] { boFastImage.store(nullptr, std::memory_order_seq_cst); });
}

// The holds of the calling thread on the shards, given up around a read or a wait.
struct TkrLockHolds {
    int32_t Depth[krCacheShardCount] = {};
    int32_t WholeNested = 0;  // the whole lock's holds beyond its first
    int32_t Alone = 0;        // the shard held alone, when not the whole lock
    bool All = false;         // the whole lock was held
};

namespace detail {
// The calling thread's slot number in every TkrThreadSlotCount; negative until it takes one, and when it
// has none.
extern __attribute__((tls_model("initial-exec"))) constinit thread_local int32_t tThreadSlot;
}  // namespace detail

// A count that any thread adds to without a locked instruction: a thread adds to a slot of its own, which
// no other thread writes meanwhile (a relaxed load and store), and a read sums the slots. A thread hands
// its slot number back when it ends and a later thread goes on from what it left; threads beyond the
// slots share one atomic count. A read includes every addition that happened before it.
class TkrThreadSlotCount {
  public:
    void Add(int64_t aCount) noexcept {
        const int32_t slot = detail::tThreadSlot;
        if (slot < 0) [[unlikely]]
            return AddWithoutSlot(aCount);
        // The slot's one writer: this thread, until it ends.
        std::atomic<int64_t>& value = tscSlots[slot].Value;
        value.store(value.load(std::memory_order_relaxed) + aCount, std::memory_order_relaxed);
    }
    int64_t Load() const noexcept;

    static constexpr int kSlots = 64;

  private:
    struct alignas(64) Slot {
        std::atomic<int64_t> Value{0};
    };
    // Takes the thread's slot number first, when it has none yet; else adds to the shared count.
    void AddWithoutSlot(int64_t aCount) noexcept;

    Slot tscSlots[kSlots];
    std::atomic<int64_t> tscShared{0};
};

class TkrBufferManager : public TkrObject {
  public:
    explicit TkrBufferManager(const std::filesystem::path& aTempDir);
    // No read-only block may be left.
    ~TkrBufferManager() override;

    // The whole lock: every shard in order. A thread that holds a block shard alone may not take it.
    void Lock();
    void Unlock() noexcept;
    // The whole lock when every shard is free at once (else false, nothing held): for a caller that holds
    // another cache's whole lock, which may take this one only out of order.
    bool TryLock() noexcept;
    // One shard alone (a thread that holds the whole lock holds it already).
    void LockShard(TkrCacheShard& aShard);
    void UnlockShard(TkrCacheShard& aShard) noexcept;
    // Takes a shard alone when it is free at once (the calling thread must not hold it).
    bool TryLockShardAlone(TkrCacheShard& aShard) noexcept;
    // Whether the calling thread holds the whole lock.
    bool HoldsAll() const noexcept;
    // The shard of a block of a file.
    TkrCacheShard& ShardFor(const TkrBaseFile* aFile, TkrBlockNumber aBlockNum) noexcept;
    TkrCacheShard& Shard(int aIndex) noexcept { return bmShards[aIndex]; }

    // ---- cache side ----
    int32_t MaxRAM() const noexcept { return bmMaxRAM; }
    // Sets the budget in megabytes and computes the page targets.
    void SetMaxRAM(int32_t aMegabytes);
    int32_t TempStoreSize();
    // 0: a null storage; above 0: a storage of the registered class on the temporary folder. The storage
    // before is kept until the buffer manager goes (blocks may lie in it).
    void SetTempStoreSize(int32_t aMegabytes);
    TkrBaseTempStorage* TempStore() const noexcept { return bmTempStore; }
    const std::filesystem::path& TempDir() const noexcept { return bmTempDir; }
    // Memory the cache could still take, in bytes.
    int64_t AvailableRAM();
    // Reads ahead for a sequential reader: the blocks aFirst .. aFirst + aCount - 1 of aFile that are in
    // use and not in the cache come in with one file read per stretch (at most krReadAheadBytes each).
    // Nothing for an encrypted or temporary file, in an emergency, or while the cache is well over its
    // budget. Answers the blocks read; blocks whose read failed are left to their ordinary loads.
    uint32_t ReadAhead(TkrBaseFile* aFile, TkrBlockNumber aFirst, uint32_t aCount);
    static constexpr uint32_t krReadAheadBytes = 1048576;
    // Reads blocks aFirst .. aFirst + aCount - 1 of aFile straight from the file into aBuffer, past the
    // cache, for a reader that sees the committed state; an encrypted file's blocks are deciphered there.
    // Answers how many leading blocks it read (0 for a temporary or memory file, beyond the blocks in use,
    // and when the read fails; up to the first block that fails to decipher: the ordinary loads report
    // what fails). It looks nothing up: a block read so is taken only once StillPastCache,
    // asked after the read with the count of block writes taken before it (BlocksWritten), answers that it
    // held its committed image; a reader asks for the blocks it takes, when it takes them. Takes no lock.
    uint32_t ReadPastCache(TkrBaseFile* aFile, TkrBlockNumber aFirst, uint32_t aCount, void* aBuffer);
    // How many leading blocks of aFirst .. aFirst + aCount - 1 of aFile still hold in the file the committed
    // image that a read past the cache found there, aWritten being the count of block writes taken before
    // that read began: none of them is in the cache now and the count did not move since. Takes no lock:
    // a block's image in the file changes only while its object is in the block table, which it leaves
    // only after the count took its write in, and the count takes a write in once its bytes are in the
    // file (the table's release stores order the two for a reader that finds the entry gone).
    uint32_t StillPastCache(TkrBaseFile* aFile, TkrBlockNumber aFirst, uint32_t aCount,
                            int64_t aWritten) const noexcept;
    // The count of commits that published their blocks, odd while one publishes them (a commit hands its
    // blocks' committed images to the readers one after the other). A reader of the committed state that
    // finds a structure of several blocks that does not fit together (a parent's image of before a commit,
    // a child's of after it) tells a commit that went on meanwhile, when the count moved or was odd, from
    // damage. Takes no lock. Level-0 commits publish under the whole lock, one at a time, which the odd and
    // even counts rely on: a commit that published under less would need a count of its own.
    uint64_t CommitsPublished() const noexcept { return bmCommitsPublished.load(std::memory_order_acquire); }

    static void GetStatsCaptions(std::vector<std::u16string>& aList);
    void GetStatsValues(std::vector<std::u16string>& aList);
    static void GetStatsValuesStatic(std::vector<std::u16string>& aList);

    TkrScratchBlockHandle CreateScratchBlock(TkrBlockSizeAll aSize);
    void* LockScratchBlock(const TkrScratchBlockHandle& aHandle);
    void UnlockScratchBlock(const TkrScratchBlockHandle& aHandle, void* aBlock);
    void FreeScratchBlock(const TkrScratchBlockHandle& aHandle);

    // The eviction entry point: passes over every shard (takes the whole lock).
    void bmRemoveExcessBlocks(bool aForceMapped, bool aForceAllocated);
    // Removes excess blocks, forced as the memory manager's emergencies say (whole lock).
    void RemoveExcessBlocksAsNeeded();
    // The same over one shard, whose lock the caller holds: its own least recently used blocks go while
    // the cache is over budget. A pass that holds one shard alone commits no transaction.
    void RemoveExcessBlocksInShard(TkrCacheShard& aShard, bool aForceMapped, bool aForceAllocated);
    // Passes over aShard alone when the caller holds it alone, else over every shard.
    void RemoveExcessBlocksAsNeededFor(TkrCacheShard& aShard);
    // Whether the memory manager reports an emergency of either kind now.
    bool AnyEmergency();

    // ---- file and block side (buffer_manager_file.cpp) ----
    // The files with blocks in the cache, which the whole cache's walks (statistics, a new temporary
    // storage, the end) go through. A file joins when its block table gets its first entry (under the
    // table's lock) and leaves when it is removed from the cache or destroyed.
    void AttachFile(TkrBaseFile* aFile);
    void DetachFile(TkrBaseFile* aFile) noexcept;
    // Calls aVisit with every file in the cache (under the list's lock, which aVisit must not need).
    template <class F>
    void ForEachFile(F&& aVisit);
    uint32_t AddFile(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction, TkrPasswords aPasswords,
                     bool aMarkHeaderDirty, TkrReleaseMethod& aRelease, void*& aHeaderBlock, bool& aReadOnly);
    void RemoveFile(TkrBaseFile* aFile);
    void* GetBlock(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction, TkrBlockNumber aBlockNum,
                   bool aMarkDirty, TkrReleaseMethod& aRelease);
    void* AddBlock(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction, TkrBlockNumber aBlockNum,
                   TkrReleaseMethod& aRelease);
    void DirtyBlock(TkrBaseFile* aFile, TkrBlockNumber aBlockNum, TkrBaseTransaction* aTransaction,
                    void*& aModifiable);
    void DiscardBlock(TkrBaseFile* aFile, TkrBlockNumber aBlockNum, TkrBaseTransaction* aTransaction);
    // Whether the image aRelease holds (handed out for a read of aFile's block aBlockNum by aTransaction) is
    // still the one such a read would be handed now: the committed image published to lock-free readers
    // and not changed by aTransaction, or aTransaction's newest copy. A reader of several records of one
    // block then reads them from the image it holds instead of fetching the block for each. False whenever
    // this cannot be told without a lock (a snapshot transaction, memory not published, a transaction that
    // has joined a write-through file, an empty or discarded block). On the reading thread only.
    bool HeldImageCurrent(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction, TkrBlockNumber aBlockNum,
                          const TkrReleaseMethod& aRelease) const noexcept;
    // The same for the image aHeld holds, which keeps the answer with it (TkrHeldImageStamp): while the
    // change count of the block's shard stays where it was read before a "true", a reader that asks again
    // for the same block and transaction gets its "true" back after one load of the count, without a
    // lookup or an epoch bracket.
    bool HeldImageCurrent(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction, TkrBlockNumber aBlockNum,
                          TkrHeldBlock& aHeld) const noexcept {
        if (StampCurrent(aHeld.Stamp(), aTransaction, aBlockNum)) return true;
        return CheckHeldImage(aFile, aTransaction, aBlockNum, aHeld);
    }
    // Whether the "true" that aStamp was kept with (a stamp of a held image, for aTransaction's read of block
    // aBlockNum) still stands, after one load of the shard's change count: the image is still the one
    // such a read would be handed, even when nobody holds it any longer. A committed image keeps its bytes
    // while it stands (it leaves its readers, and only then may its memory change, through a change the
    // count takes in), so that a reader of the committed state may take again what it made of them (a
    // parsed form) instead of fetching the block; a transaction's own copy may have been changed by that
    // transaction. On the reading thread only.
    bool StampCurrent(const TkrHeldImageStamp& aStamp, const TkrBaseTransaction* aTransaction,
                      TkrBlockNumber aBlockNum) const noexcept {
        return aStamp.Shard != 0 && aStamp.BlockNum == aBlockNum && aStamp.Transaction == aTransaction &&
               bmShards[aStamp.Shard].csImageChanges.load(std::memory_order_acquire) == aStamp.Changes;
    }

    // ---- transaction side (storage_transaction.cpp) ----
    // The next LSN (stored); SetNextLSN raises the current LSN to aValue when it is lower. None of the
    // three takes the lock.
    TkrLSN NextLSN();
    void SetNextLSN(TkrLSN aValue);
    TkrLSN CurrentLSN();
    void RaiseLSN(TkrLSN aValue) noexcept;
    // A level-0 commit loads and checks every image it needs first, then commits every block under the
    // lock without letting go of it; a failure once the first block is committed suspends the engine.
    // The eviction pass of a level-0 commit runs after its flush (RemoveExcessBlocksAfterCommit).
    // False (nothing done) only for a write-through commit that gave way to a write pass of one of its
    // files (see TkrBaseFile::TryHoldWritePass), or a commit through a journal log that gave way to a write
    // pass without the log (see TkrBaseFile::WritePassWithoutLog); it is to be run again.
    bool CommitTransaction(TkrBaseTransaction* aTransaction, TkrFlushList* aFlushList,
                           bool aWriteThroughCommit);
    // Commits a nested level that has nothing to merge (no copies, no files joined at it) without the lock;
    // false when the level needs the locked commit.
    bool NestedCommitWithoutLock(TkrBaseTransaction* aTransaction);
    // Commits a nested level block by block under each block's shard in turn (a transaction that has joined
    // no write-through file, called without the lock); false when the level needs the whole lock.
    bool NestedCommitInShards(TkrBaseTransaction* aTransaction);
    // Rolls a nested level back the same way; false when the level needs the whole lock (a file joined at
    // it leaves the transaction).
    bool NestedRollbackInShards(TkrBaseTransaction* aTransaction);
    // The nested level's commit and rollback themselves, block by block under each block's shard (a depth
    // count under the whole lock); with the emergency pass a nested level's end answers.
    void CommitNestedLevel(TkrBaseTransaction* aTransaction);
    void RollbackNestedLevel(TkrBaseTransaction* aTransaction);
    // The forced eviction pass after a commit was flushed; it cannot fail the commit. It asks the published
    // counts first, without the lock: when no pass is due, only the shards of the commit's blocks (aShards)
    // are taken, one at a time, to free what the commit left waiting there (replaced images, retired
    // objects); a pass that is due takes the whole lock.
    void RemoveExcessBlocksAfterCommit(const TkrCacheShardSet& aShards) noexcept;
    void RollbackTransaction(TkrBaseTransaction* aTransaction);
    void RollbackTransactionLevel(TkrBaseTransactionLevel* aLevel);

    // ---- statistics (read without the lock: momentary values) ----
    int64_t BlocksRead() const noexcept;
    // An acquire load: a reader past the cache takes it before its read (ReadPastCache), which the load
    // keeps after it.
    int64_t BlocksWritten() const noexcept { return bmBlocksWritten.load(std::memory_order_acquire); }
    int64_t HitCount(
        TkrCacheBlockState aLevel);  // both sides, bulk and not, hits of lock-free readers folded
    int64_t EvictCount(TkrCacheBlockState aLevel);  // both sides, bulk and not
    int32_t ResidentPages(TkrCacheBlockState aLevel) const noexcept {
        return bmBlockListCount[aLevel][0][1].load(std::memory_order_relaxed) +
               bmBlockListCount[aLevel][1][1].load(std::memory_order_relaxed);
    }
    // The mapped level's targets leave room for the objects of the cache's blocks and the bookkeeping of
    // the blocks that transactions hold (BookkeepingBytes), down to a quarter of the budget: the memory the
    // cache keeps for its blocks, in memory or in the temporary storage, counts against the budget as their
    // pages do. An empty cache has the whole budget for its pages.
    int32_t TargetPages(TkrCacheBlockState aLevel, int aSide) const noexcept {
        if (aLevel != cbsMapped) return bmMaxPages[aLevel][aSide].load(std::memory_order_relaxed);
        return MappedTargetPages(aSide, BookkeepingBytes());
    }
    // The mapped level's target of a side with aBookkeeping bytes kept besides the pages.
    int32_t MappedTargetPages(int aSide, int64_t aBookkeeping) const noexcept {
        const int64_t budget = int64_t{bmMaxPages[cbsMapped][0].load(std::memory_order_relaxed)} +
                               bmMaxPages[cbsMapped][1].load(std::memory_order_relaxed);
        return CutTarget(bmMaxPages[cbsMapped][aSide].load(std::memory_order_relaxed), budget, aBookkeeping);
    }
    // aTarget, a side's target of the mapped level whose sides hold aBudget pages together, less its share of
    // aBookkeeping bytes kept besides the pages.
    static int32_t CutTarget(int32_t aTarget, int64_t aBudget, int64_t aBookkeeping) noexcept {
        if (aBookkeeping <= 0 || aBudget <= 0) return aTarget;
        const int64_t cut = std::min(aBookkeeping / 4096, aBudget * 3 / 4);
        return static_cast<int32_t>(aTarget - aTarget * cut / aBudget);
    }
    // The memory the cache keeps for its blocks besides their pages (momentary, without the lock): the
    // objects of the mapped pages and of the images in the temporary storage, and the bookkeeping of the
    // blocks transactions hold.
    int64_t BookkeepingBytes() const noexcept { return BookkeepingBytes(ResidentPages(cbsMapped)); }
    // The same with aMappedPages mapped.
    int64_t BookkeepingBytes(int64_t aMappedPages) const noexcept {
        const int64_t storedPages = bmStoredBytes.load(std::memory_order_relaxed) / 4096;
        const int64_t blocks = bmTransBlocks.load(std::memory_order_relaxed);
        return std::max<int64_t>(aMappedPages, 0) * krResidentPageObjectBytes +
               std::max<int64_t>(storedPages, 0) * krStoredPageObjectBytes +
               std::max<int64_t>(blocks, 0) * krTransBlockBookkeepingBytes;
    }
    // The blocks transactions hold, as they last published them (TkrBaseTransaction::AppendBlock).
    int64_t TransBlocks() const noexcept { return bmTransBlocks.load(std::memory_order_relaxed); }
    // Whether the mapped level may be over its budget, as a single compare with a floor of the budget
    // computed when a target, the published blocks of the transactions or the bytes of the temporary
    // storages last changed (a concurrent change may leave it a step behind: the passes themselves decide
    // on the exact counts). The budget shrinks as the mapped pages grow (their objects count against it):
    // the floor is the budget with as many pages mapped as the targets hold, which no count of mapped pages
    // up to the targets goes below, so that below the floor the cache is within its budget.
    bool MappedMayBeOverBudget(int32_t aResidentPages) const noexcept {
        return aResidentPages > bmMappedBudgetPages.load(std::memory_order_relaxed);
    }
    // Computes the floor MappedMayBeOverBudget compares with, after its targets, bmTransBlocks or
    // bmStoredBytes changed.
    void RefreshMappedBudget() noexcept {
        const int64_t targets = int64_t{bmMaxPages[cbsMapped][0].load(std::memory_order_relaxed)} +
                                bmMaxPages[cbsMapped][1].load(std::memory_order_relaxed);
        const int64_t bookkeeping = BookkeepingBytes(targets);
        bmMappedBudgetPages.store(MappedTargetPages(0, bookkeeping) + MappedTargetPages(1, bookkeeping),
                                  std::memory_order_relaxed);
    }
    // Block objects in the cache (the whole lock).
    int32_t InUseCount();

    // Replaces the memory status source (nullptr: the system's); answers the one before.
    static TkrCacheMemoryStatusSource SetMemoryStatusSource(TkrCacheMemoryStatusSource aSource);

    // ---- cluster state (guarded by the whole lock unless atomic or in a shard) ----
    TkrCacheShard bmShards[krCacheShardCount];
    int32_t bmMaxRAM = 0;
    std::filesystem::path bmTempDir;
    TkrBaseTempStorage* bmTempStore = nullptr;
    // Bytes that the cache's temporary storages hold, kept by their wrappers (any thread; read without lock).
    std::atomic<int64_t> bmStoredBytes{0};
    std::vector<std::unique_ptr<TkrBaseTempStorage>> bmTempStores;  // the current one last
    TkrCacheBlockState bmCacheIsColdCheckState = cbsAllocated;
    std::atomic<bool> bmCacheIsCold{true};
    std::atomic<uint64_t> bmChunkEmergency{0};
    std::atomic<uint64_t> bmPhysicalEmergency{0};
    // Pages in the lists of every shard: [level][side: 0 recent, 1 frequent][list: 0 tracked, 1 resident]
    std::atomic<int32_t> bmBlockListCount[3][2][2] = {};
    // The blocks of every transaction's block list, published by each in steps (TkrBaseTransaction).
    std::atomic<int64_t> bmTransBlocks{0};
    std::atomic<int64_t> bmBulkBlockLoad{0};
    int64_t bmTransCommitCount = 0;
    std::atomic<uint64_t> bmCommitsPublished{0};         // CommitsPublished; changed under the lock
    TkrThreadSlotCount bmTransRollbackCount;             // also counted without the lock
    std::atomic<int64_t> bmTransNestedCommitCount{0};    // also counted without the lock
    std::atomic<int64_t> bmTransNestedRollbackCount{0};  // also counted without the lock
    int64_t bmTransDeadlockCount = 0;
    int64_t bmTransCorruptedCount = 0;
    // When a pass over a level last freed nothing (0: it did).
    std::atomic<uint64_t> bmLastCheckFailed[3] = {};
    // Page targets per level and side; the sides trade pages as blocks move up (any shard).
    std::atomic<int32_t> bmMaxPages[3][2] = {};
    std::atomic<int32_t> bmMappedBudgetPages{0};  // BudgetPages(cbsMapped) when last refreshed
    bool bmUseAllocated = false;
    // Taken by transactions without the lock (NextLSN); raised to what file headers carry (RaiseLSN).
    std::atomic<TkrLSN> bmCurrentLSN{0};
    std::vector<uint8_t> bmSnapShotFlags;
    std::vector<TkrBaseTransaction*> bmSnapShotTrans;
    int32_t bmActiveSnapShotCount = 0;
    std::atomic<int64_t> bmBlocksRead{0};  // by bulk loads and read-ahead; the shards count single loads
    std::atomic<int64_t> bmBlocksWritten{0};
    // Block objects made for a reader at numbers past their file's used blocks (a reference that led
    // there): such an object may stand for a whole block of a large write made outside the cache, which
    // its commit then takes into the cache (TkrBaseTransaction::CommitInPlaceBlocks) when the count moved.
    std::atomic<uint64_t> bmObjectsPastEnd{0};
    std::unique_ptr<TkrBaseReplicationLog> bmReplicationLog;
    // The files in the cache; a leaf lock of its own, taken inside a file's block-table lock.
    std::vector<TkrBaseFile*> bmFiles;
    TkrPadlock bmFilesLock;

    // Frees a cache block that left its owner (under its shard): one with readers is kept as an orphan
    // until the last lets go, one lock-free readers may have seen goes through the retire list.
    void DisposeCacheBlock(TkrCacheBlock* aBlock) noexcept;
    // Frees the orphans of a shard whose readers let go.
    void FreeOrphans(TkrCacheShard& aShard) noexcept;
    // Keeps the mapped memory of a cache block that is being freed as a spare of its shard; false when the
    // shard has enough (or the memory is not mapped).
    bool KeepSpare(TkrCacheShard& aShard, TkrCacheBlock* aBlock) noexcept;
    // Gives a shard's spare memory back to the memory manager, and the memory the calling thread keeps for
    // block objects to the engine heap.
    void ReleaseSpares(TkrCacheShard& aShard) noexcept;

    // Helpers of the cluster (under the object's shard).
    void ListAppend(TkrBlockObject* aObject, TkrCacheBlockState aLevel, int aSide, int aKind);
    // Adds pages to a list count of a shard and the cache's (at once under the whole lock, when the shard
    // is let go when it is held alone).
    void CountPages(TkrCacheShard& aShard, TkrCacheBlockState aLevel, int aSide, int aKind,
                    int32_t aPages) noexcept;
    // Moves a shard's waiting page counts to the cache-wide counters.
    void PublishPages(TkrCacheShard& aShard) noexcept;
    // A cache-wide page count as the holder of aShard sees it: with the shard's counts not yet published.
    // (Inline: every pass asks a few dozen times.)
    int32_t Pages(const TkrCacheShard& aShard, TkrCacheBlockState aLevel, int aSide,
                  int aKind) const noexcept {
        return bmBlockListCount[aLevel][aSide][aKind].load(std::memory_order_relaxed) +
               aShard.csLists[aLevel].Pending[aSide][aKind];
    }
    int32_t ResidentPagesSeenBy(const TkrCacheShard& aShard, TkrCacheBlockState aLevel) const noexcept {
        return Pages(aShard, aLevel, 0, 1) + Pages(aShard, aLevel, 1, 1);
    }
    void ListRemove(TkrBlockObject* aObject, TkrCacheBlockState aLevel, int aSide, int aKind);
    // Moves an object to the most recent end of its list.
    void ListMoveToTail(TkrBlockObject* aObject, TkrCacheBlockState aLevel, int aSide, int aKind);
    // Waits (locks released, then taken back) until aBlock is no longer loading; raises the failure of a
    // load that failed (every thread that waited for it gets it; the next reader reads again).
    void WaitForLoad(TkrReadOnlyBlock* aBlock);
    // Releases the calling thread's holds: of the whole lock, or else of aShard; Reacquire takes them back
    // in lock order.
    TkrLockHolds ReleaseLockFully(TkrCacheShard& aShard) noexcept;
    void ReacquireLock(const TkrLockHolds& aHolds);
    // The block object for aBlockNum, created when missing (aNew: a new block); waits for a load. Unless
    // aPassFirst is false (the caller runs its own pass once the block is in), a miss runs an eviction
    // pass before the object is made.
    TkrReadOnlyBlock* FindOrCreateBlock(TkrBaseFile* aFile, TkrBlockNumber aBlockNum, bool aNew,
                                        bool aPassFirst = true);
    // The cached object or nullptr (waits for a block that is loading).
    TkrReadOnlyBlock* FindBlock(TkrBaseFile* aFile, TkrBlockNumber aBlockNum);
    // Tries a bulk load around aBlockNum; the requested object or nullptr.
    TkrReadOnlyBlock* TryBulkLoad(TkrBaseFile* aFile, TkrBlockNumber aBlockNum);
    // GetBlock under the block's shard alone; nullptr when the request needs the whole lock (a change to a
    // file the transaction has not joined). aMayOwn: the transaction has joined the file. aOwnCopyOnly: a
    // change is handed out only when it goes into the transaction's mapped copy of its innermost level, which
    // takes no memory (a change to a write-through file that needs a new copy or memory takes the whole lock,
    // under which the pass after it may commit the transaction).
    void* GetBlockInShard(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction, TkrBlockNumber aBlockNum,
                          bool aMarkDirty, TkrReleaseMethod& aRelease, TkrCacheShard& aShard, bool aMayOwn,
                          bool aOwnCopyOnly = false);
    // Hands out aBlock's image (under its shard) and runs an eviction pass over the shard after, when
    // aAlways or when the hand-out mapped memory; a failing pass gives the image back.
    void* HandOutWithPass(TkrReadOnlyBlock* aBlock, TkrBaseTransaction* aTransaction, bool aMarkDirty,
                          TkrReleaseMethod& aRelease, TkrCacheShard& aShard, bool aAlways);
    // Lock-free hit of a transaction on its own copy (a transaction that has joined no write-through file,
    // whose blocks and map no other thread touches); nullptr when a locked path must serve the request.
    // Inlined into GetBlock, whose most frequent path it is.
    [[gnu::always_inline]] void* TryOwnBlock(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction,
                                             TkrBlockNumber aBlockNum, bool aMarkDirty,
                                             TkrReleaseMethod& aRelease);
    // Lock-free hit on a committed image; nullptr when the locked path must serve the request.
    void* TryFastBlock(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction, TkrBlockNumber aBlockNum,
                       TkrReleaseMethod& aRelease);
    // Runs an eviction pass over aShard when the mapped level is over its budget and the shard is free at
    // once (the lock-free hit path calls it).
    void RemoveExcessBlocksIfOverBudget(TkrCacheShard& aShard) noexcept;
    // Write-behind of a large write's new block aBlockNum of aFile that the write has filled: when
    // aTransaction's copy is the block's only copy and may stay at its own place in the file
    // (TkrModifiedBlock::InPlaceStoreFor), it goes there now, as an eviction would take it, and its memory
    // serves the next new block of the shard instead of fresh memory. Nothing when the copy does not qualify,
    // is in use or its write fails: it stays in memory. Takes the block's shard.
    void WriteBehindNewBlock(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction,
                             TkrBlockNumber aBlockNum) noexcept;
    // A new block of a large write that skips the cache (TkrBaseTransaction::btInPlaceBlocks): block
    // aBlockNum of aFile, appended by aTransaction past the committed used blocks, is made by aBuild
    // straight in the file's in-place store and listed with the transaction. The file must have one
    // (InPlaceBlocksFor). False, with nothing done, when the cache holds an object for the number: the block
    // is then made through the cache. Raises when the store's run cannot be written; the block is then not
    // listed.
    bool BuildInPlaceBlock(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction, TkrBlockNumber aBlockNum,
                           void (*aBuild)(void* aContext, uint8_t* aBlock), void* aContext);
    // Changes block aBlockNum of aFile, one of aTransaction's blocks outside the cache, with aChange where
    // it lies in the in-place store's run: only when the innermost level made it and the run still holds
    // it; else false, with nothing done (a fetch then makes it an ordinary copy).
    bool ChangeInPlaceBlock(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction, TkrBlockNumber aBlockNum,
                            void (*aChange)(void* aContext, uint8_t* aBlock), void* aContext);
    // The in-place store that aTransaction may build new blocks of aFile in, or nullptr.
    TkrBaseTempStorage* InPlaceBlocksFor(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction) noexcept;
    // Before aTransaction fetches block aBlockNum of aFile: a block of its list becomes an ordinary new
    // block with a copy of the level that made it, holding the bytes written.
    void ReclaimInPlaceBlock(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction, TkrBlockNumber aBlockNum);
    // Adds the pending lock-free hits of every block to the counters.
    void FoldAllFastHits();
    // HeldImageCurrent when the stamp does not answer: checks the image and stamps a "true" given under an
    // even change count.
    bool CheckHeldImage(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction, TkrBlockNumber aBlockNum,
                        TkrHeldBlock& aHeld) const noexcept;
    // Runs aChange, which may make any held image stale (a file's block table cleared, a transaction joining
    // a write-through file), bracketed on every shard (under the whole lock).
    template <class F>
    void ChangeEveryImage(F&& aChange) {
        for (TkrCacheShard& shard : bmShards) shard.ImagesChanging();
        // Closed when aChange raises too.
        struct Closing {
            TkrCacheShard (&Shards)[krCacheShardCount];
            ~Closing() {
                for (TkrCacheShard& shard : Shards) shard.ImagesChanged();
            }
        } closing{bmShards};
        aChange();
    }

  private:
    // Whether a pass may have anything to do: an emergency (of the physical reserve only when
    // aForceAllocated), or a level or tracked list over its target (counted as aShard's holder sees the
    // counts).
    bool PassNeeded(const TkrCacheShard& aShard, bool aForceAllocated) noexcept;
    // The eviction pass over one shard's lists.
    // aNow: the tick when the pass over the cache began (one clock reading for all its shards), or 0 when
    // the pass reads the clock itself only if a decision needs it.
    // Blocks used since the pass before are passed over (aSpareUsed) while others can go; true when the
    // shard's pass left a level in excess with only such blocks to evict (the caller looks at other
    // shards first and passes again without sparing them if the cache is still over its budget).
    bool PassOverShard(TkrCacheShard& aShard, bool aForceMapped, bool aForceAllocated, uint64_t aNow,
                       bool aSpareUsed = true);
    // PassOverShard once PassNeeded said yes.
    bool EvictInShard(TkrCacheShard& aShard, bool aForceMapped, bool aForceAllocated, uint64_t aNow,
                      bool aSpareUsed);
    // Frees what waits to be freed in a shard (orphaned cache blocks, retired objects) and nothing else.
    void ReleaseWaiting(TkrCacheShard& aShard) noexcept;
    // One level of PassOverShard; true when it left the level in excess for blocks it spared.
    bool RemovalPass(TkrCacheShard& aShard, TkrCacheBlockState aLevel, bool aForce, uint64_t aNow,
                     bool aSpareUsed);
    bool LevelInExcess(TkrCacheShard& aShard, TkrCacheBlockState aLevel);
    // More than 5 % over the level's budget.
    bool WellOverBudget(const TkrCacheShard& aShard, TkrCacheBlockState aLevel);
    bool SideInExcess(TkrCacheShard& aShard, TkrCacheBlockState aLevel, int aSide);
    bool EmergencyFor(TkrCacheShard& aShard, TkrCacheBlockState aLevel);
    void TrimTrackedLists(TkrCacheShard& aShard, TkrCacheBlockState aLevel);
    // The pages a level may keep, both sides; the mapped level's sides from one reading of the targets and
    // of the bookkeeping (the passes ask often, inside their shard).
    int32_t BudgetPages(TkrCacheBlockState aLevel) const noexcept {
        const int32_t target0 = bmMaxPages[aLevel][0].load(std::memory_order_relaxed);
        const int32_t target1 = bmMaxPages[aLevel][1].load(std::memory_order_relaxed);
        if (aLevel != cbsMapped) return target0 + target1;
        const int64_t bookkeeping = BookkeepingBytes();
        const int64_t budget = int64_t{target0} + target1;
        return CutTarget(target0, budget, bookkeeping) + CutTarget(target1, budget, bookkeeping);
    }
    int bmNextShard = 1;  // where the next pass over every shard starts
    // The holds of the whole lock beyond its first, by its holder: a nested hold counts here instead of
    // once in every shard.
    int32_t bmWholeNested = 0;
    TkrScratchBlock* LookupScratch(const TkrScratchBlockHandle& aHandle);
    std::vector<TkrScratchBlock*> bmScratchBlocks;
};

// Holds one shard of the buffer-manager lock for a scope.
class TkrCacheShardLock {
  public:
    TkrCacheShardLock(TkrBufferManager& aBufferManager, TkrCacheShard& aShard)
        : slBufferManager(aBufferManager), slShard(aShard) {
        aBufferManager.LockShard(aShard);
    }
    ~TkrCacheShardLock() {
        if (slHeld) slBufferManager.UnlockShard(slShard);
    }
    TkrCacheShardLock(const TkrCacheShardLock&) = delete;
    TkrCacheShardLock& operator=(const TkrCacheShardLock&) = delete;
    // The hold was handed to a call that lets go of the shard itself: the scope's end leaves it.
    void Dismiss() noexcept { slHeld = false; }

  private:
    TkrBufferManager& slBufferManager;
    TkrCacheShard& slShard;
    bool slHeld = true;
};

// Holds the whole buffer-manager lock for a scope.
class TkrBufferManagerLock {
  public:
    explicit TkrBufferManagerLock(TkrBufferManager& aBufferManager) : blBufferManager(aBufferManager) {
        aBufferManager.Lock();
    }
    // Takes the lock only when it is free at once (TkrBufferManager::TryLock); see Held.
    TkrBufferManagerLock(TkrBufferManager& aBufferManager, std::try_to_lock_t)
        : blBufferManager(aBufferManager), blHeld(aBufferManager.TryLock()) {}
    ~TkrBufferManagerLock() {
        if (blHeld) blBufferManager.Unlock();
    }
    TkrBufferManagerLock(const TkrBufferManagerLock&) = delete;
    TkrBufferManagerLock& operator=(const TkrBufferManagerLock&) = delete;
    bool Held() const noexcept { return blHeld; }

  private:
    TkrBufferManager& blBufferManager;
    bool blHeld = true;
};

}  // namespace kr
