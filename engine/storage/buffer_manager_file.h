#pragma once
// Files in the buffer manager. Every file the engine keeps in blocks (table files, their extra files,
// temporary in-memory tables) is a TkrBaseFile that joins the buffer manager and from then on is read
// and written block by block through it. This header holds the file object as the cache sees it (its
// block table, header block creation and checks), the block access through which every storage engine
// reaches the blocks of one file, and the abstract header formats with their registry by signature.
// The operating-system side of a file is block_file.h.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/engine_version.h"
#include "engine/storage/block_cache.h"
#include "engine/storage/storage_errors.h"
#include "platform/file.h"

namespace kr {

class TkrDataDictionary;
class TkrBaseFileHeaderAccess;
class TkrBaseFileHeaderAccessFactory;
class TkrBlockAccess;
struct TkrBlockChangeRanges;
class TkrFileSnapShotLink;

// A journal that holds after-images of a file's commits which the file itself has been written but not
// flushed for: before the file is closed, or written by anything but such a journal, the journal makes
// the file durable and stops replaying into it (ReleaseFile).
class TkrFileJournalLog {
  public:
    // Waits for the file's write batches and writes its deferred header itself (see
    // TkrBaseFile::WriteDeferredHeader), then makes the file durable and stops replaying into it.
    virtual void ReleaseFile(TkrBaseFile* aFile) = 0;
    // The file goes without having been released: the journal no longer names it.
    virtual void ForgetFile(TkrBaseFile* aFile) noexcept = 0;

  protected:
    ~TkrFileJournalLog() = default;
};

// File errors.
KR_DECLARE_EXCEPTION(EkrBaseFileException, EkrServerOSException);
// Header format errors.
KR_DECLARE_EXCEPTION(EkrFileHeaderAccessException, EkrServerException);

// krfaWorkFile: a file of a table that a task builds and deletes when anything fails (a restructure's
// target); a failed write of it fails the task only, and does not suspend the engine.
enum TkrFileAttribute : uint8_t {
    krfaTemporary,
    krfaMemTable,
    krfaTransWriteThrough,
    krfaReplicationLog,
    krfaWorkFile
};
// Set of TkrFileAttribute: bit n = attribute n.
using TkrFileAttributes = uint8_t;
inline constexpr TkrFileAttributes krFileAttr(TkrFileAttribute aAttribute) {
    return static_cast<TkrFileAttributes>(1u << aAttribute);
}

enum TkrBlockIteratorResult : uint8_t { birContinue, birStop };
// aBlock is nullptr when the block could not be read.
using TkrBlockIterator = TkrBlockIteratorResult (*)(void* aCookie, TkrBlockNumber aBlockNum,
                                                    const void* aBlock);
using TkrBlockCookieIterator = TkrBlockIteratorResult (*)(void* aCookie, TkrBlockNumber aBlockNum,
                                                          const void* aBlock,
                                                          const std::vector<uint8_t>& aEncryptionCookie);

// One node of a file's block table: a three-level radix tree over the block number's bytes, most
// significant first below fiBlocks; the third level holds the block objects.
struct alignas(64) TkrBlockContainer {
    // The count of a container that is being taken out of the table: no entry may be added to it.
    static constexpr int32_t kLeaving = -(1 << 30);
    // First and on a cache line of their own: each run of krCacheShardRunBlocks entries, which one shard
    // guards, fills whole lines, so that a shard's misses and evictions never write a line that another
    // shard's readers of the same container read.
    std::atomic<void*> bcBlocks[256];
    // Of a third-level container: for each entry, where its block's image and that image's memory were when
    // the image was last published for lock-free readers, so that a reader starts loading both beside the
    // block object rather than one after the other. Hints for prefetching only, never read through: a hint
    // out of date (the image withdrawn, replaced or freed since) costs a wasted load and nothing else.
    // Written under the entry's shard; a run's hints fill whole lines, as its entries do.
    struct ImageHint {
        std::atomic<const void*> Image;
        std::atomic<const void*> Memory;
    };
    ImageHint bcHints[256];
    TkrBlockContainer* bcNext;
    TkrBlockContainer* bcPrev;
    // Non-empty entries of a first- or second-level container. A third-level container counts its runs
    // with entries instead (the krCacheShardRunBlocks entries that one shard guards): an entry that joins
    // or leaves a run with other entries changes no count, so that the misses and evictions of the shards
    // that share the container do not all write one line. The holder of a run's shard sees by its entries
    // whether the run is empty. The count changes without the block-table lock; it reaches 0 and is taken
    // out only under that lock. It never falls below the runs a reader can see entries in: a run is
    // counted before its first entry is stored and uncounted after its last is cleared.
    std::atomic<int32_t> bcCount;
    // The block number of entry 0 of a third-level container (set once, before it joins the table).
    TkrBlockNumber bcFirstBlock;
    // Whether the container is of the third level, holding block objects.
    bool bcHoldsBlocks;
    // The pool item the container was placed in (at its first line boundary).
    void* bcAllocation;
};
static_assert(krCacheShardRunBlocks * sizeof(void*) % 64 == 0, "a run of entries fills whole cache lines");
static_assert(krCacheShardRunBlocks * sizeof(TkrBlockContainer::ImageHint) % 64 == 0,
              "a run of hints fills whole cache lines");

// The engine's own format version (4.5015); files stamped higher are refused.
inline constexpr int32_t krEngineFileVersion = krVersionNumber;

// Whether aStore is a file's in-place store (TkrBaseFile::InPlaceStore), whose numbers are block numbers.
bool krIsInPlaceStore(const TkrBaseTempStorage* aStore) noexcept;
// The new blocks of a large write that skip the cache (TkrBaseTransaction::btInPlaceBlocks), in a file's
// in-place store: aBuild makes block aBlockNum's bytes straight in the store's write run (the run it
// replaces is written first, which may raise); aChange changes a block the run still holds (false, with
// nothing done, when the run holds it no more); a reclaimed block is copied out of the run (which forgets
// it once the cache holds a copy) or read from the file; forgotten blocks are never written; the run is
// written whole before a commit makes the file durable.
void krBuildInPlaceBlock(TkrBaseTempStorage* aStore, TkrBlockNumber aBlockNum,
                         void (*aBuild)(void* aContext, uint8_t* aBlock), void* aContext);
bool krChangeInPlaceBlock(TkrBaseTempStorage* aStore, TkrBlockNumber aBlockNum,
                          void (*aChange)(void* aContext, uint8_t* aBlock), void* aContext);
void krReclaimInPlaceBlock(TkrBaseTempStorage* aStore, TkrBlockNumber aBlockNum, void* aBlock);
void krForgetInPlaceBlocks(TkrBaseTempStorage* aStore, TkrBlockNumber aFirst, uint32_t aCount) noexcept;
void krWriteInPlaceRun(TkrBaseTempStorage* aStore);

class TkrBaseFile : public TkrObject {
  public:
    using FileClass = std::unique_ptr<TkrBaseFile> (*)();

    TkrBaseFile();
    // Frees the snapshot links (under the buffer-manager lock), the encryption engine and the factory.
    ~TkrBaseFile() override;

    // The classes Alloc makes: table files and all others. Unset classes are filled with the block-file
    // classes on first use.
    static FileClass DefaultFileInfoClass();
    static FileClass TableFileInfoClass();
    // With aOnlyIfUnset, a class set before stays.
    static void SetDefaultFileInfoClass(FileClass aClass, bool aOnlyIfUnset = false);
    static void SetTableFileInfoClass(FileClass aClass, bool aOnlyIfUnset = false);
    // A new file object of the class for aForTable, named aName, joined to aBufMgr.
    static std::unique_ptr<TkrBaseFile> Alloc(bool aForTable, std::filesystem::path aName,
                                              TkrBufferManager* aBufMgr);

    // ---- operations of the file implementation ----
    // An absolute name is kept; any other is put under the file's folder.
    virtual std::filesystem::path ExpandRelativeFileName(const std::filesystem::path& aName);
    virtual void CloseFile() = 0;
    virtual bool FileIsOpen() = 0;
    virtual void PrepareFlushFile() = 0;
    virtual void FlushFile(bool aFailSafe, TkrBaseReplicationLog* aReplicationLog) = 0;
    virtual void OpenFile(TkrOpenMode aOpenMode, TkrShareMode aShareMode, bool aWriteThru, bool aCreate) = 0;
    virtual int64_t PositionFileEOF() = 0;
    virtual int64_t FileSize() = 0;
    virtual uint32_t ReadFile(uint32_t aCount, void* aBuffer) = 0;
    virtual void ReadFileExact(uint32_t aCount, void* aBuffer) = 0;
    virtual uint32_t ReadFileAt(int64_t aOffset, uint32_t aCount, void* aBuffer) = 0;
    // Reads the bytes at aOffset into the buffers one after another; answers the bytes read (fewer than
    // the buffers hold only at the end of the file). The base reads buffer by buffer.
    virtual uint32_t ReadFileAtV(int64_t aOffset, std::span<const os::IoBuffer> aBuffers);
    virtual void ReadFileExactAt(int64_t aOffset, uint32_t aCount, void* aBuffer) = 0;
    virtual void WriteFileExact(uint32_t aCount, const void* aBuffer) = 0;
    virtual void WriteFileExactAt(int64_t aOffset, uint32_t aCount, const void* aBuffer) = 0;
    virtual int64_t CalcMaxFileSize() = 0;
    virtual void ReadDecryptFileExactAt(int64_t aOffset, uint32_t aCount, void* aBuffer,
                                        std::vector<uint8_t>& aCookie) = 0;
    virtual void WriteEncryptFileExactAt(int64_t aOffset, uint32_t aCount, void* aBuffer,
                                         std::vector<uint8_t>& aCookie) = 0;
    virtual void ReadBlock(TkrReadOnlyBlock* aBlock) = 0;
    virtual void WriteBlock(TkrReadOnlyBlock* aBlock) = 0;
    virtual void RollbackUnwritten() = 0;
    // False from creating the file until its name is durable (a flush of its folder).
    virtual bool NameIsDurable() const { return true; }
    // Where the cache may keep a transaction's only copy of a new block at or past the committed used
    // blocks while the copy is out of memory: at the block's own place in the file, which the committed
    // state does not use (a crash before the commit leaves bytes there that nothing names). nullptr: the
    // copy goes to the temporary storage (the file's blocks are encrypted or logged, or it is temporary).
    virtual TkrBaseTempStorage* InPlaceStore() noexcept { return nullptr; }
    // Makes what was written to the file durable (no queued blocks are written).
    virtual void SyncFile() { FlushFile(true, nullptr); }
    // Write batches: a commit whose journal stands for its table writes once durable takes the blocks it
    // queued out of the file's queue (under the buffer manager's lock, after PrepareFlushFile) and writes
    // them after the journal is durable, while later commits of the file queue their own (a batch never
    // holds blocks of a later commit, whose records may not be durable yet when it is written; with a
    // replication log too, which receives each commit's batch in its transaction). TakeWriteQueue
    // answers false for a file that keeps one queue (its flush writes it). FlushWriteQueue writes a taken
    // batch as FlushFile writes the queue, one write pass of the file at a time (each pass writes the
    // newest committed images, so a later pass never leaves an older image behind), and ends the batch,
    // also when it raises; EndWriteQueue ends a batch that is not written. WaitForWriteQueues returns once
    // no batch of the file is pending: before the file is released by its journal, closed or removed.
    virtual bool TakeWriteQueue(std::vector<TkrReadOnlyBlock*>&) { return false; }
    virtual void FlushWriteQueue(std::vector<TkrReadOnlyBlock*>&, bool, TkrBaseReplicationLog*) {}
    // Block 0, which every commit changes (its LSN), of a file whose commits a journal log holds: a batch
    // written after the log made its commit durable may leave block 0 out (FlushWriteQueue), and the block
    // then waits in the cache, counted as one write still to come (robUnwritten), until
    // WriteDeferredHeader writes its newest committed image: the log's checkpoint before it flushes the
    // file, the file's release by the log and the cache's removal of the file call it. A crash meanwhile
    // replays block 0 from the log. A failed write suspends the engine (the log still holds the commits).
    virtual void WriteDeferredHeader() {}
    // WriteDeferredHeader for a caller that holds a cache's whole lock (the log's checkpoint): a write pass
    // of the file under way may wait for a shard of that cache, so the header is written only when no pass
    // holds the file; false (nothing done, the write still due) when one does.
    virtual bool TryWriteDeferredHeader() { return true; }
    // Set (with the write counted) and cleared under block 0's shard; see WriteDeferredHeader.
    std::atomic<bool> fiHeaderWriteDeferred{false};
    // The write of block 0 that the file's deferred header counts (0 or 1), for the block's commits.
    uint16_t DeferredHeaderWrites() const noexcept {
        return fiHeaderWriteDeferred.load(std::memory_order_relaxed) ? 1 : 0;
    }
    virtual void EndWriteQueue() noexcept {}
    virtual void WaitForWriteQueues() {}
    // A write-through commit flushes its files (and so lets their journal go of them) under the cache's
    // whole lock, where it must wait neither for a write pass of the file nor for a pending batch: each may
    // want a shard of that cache. It holds the file's write pass first, taken only when free at once and
    // with no batch pending (false, nothing held, otherwise: the commit gives way and is run again); the
    // holder's own passes of the file then run in it until LetGoWritePass.
    virtual bool TryHoldWritePass() { return true; }
    virtual void LetGoWritePass() noexcept {}
    // A write pass of a commit that no journal log stands for is under way (FlushReleasedFile; set when it
    // takes the queue, under the cache's lock). It writes the newest committed images: a commit through
    // the log gives way to it (under the cache's lock, before it commits anything), or the pass would
    // write the log commit's images, block 0 among them, before its records are durable, and a power cut
    // would keep them where no replay reaches.
    virtual bool WritePassWithoutLog() const noexcept { return false; }
    // Everything of the file's commits still to reach it: the batches waited for, then block 0's deferred
    // write (which the batches leave out).
    void WriteOutstanding() {
        WaitForWriteQueues();
        WriteDeferredHeader();
    }
    // Whether a batch of the file is pending (a momentary answer).
    virtual bool WriteQueuesPending() { return false; }

    // The journal that replays into the file after a crash (see TkrFileJournalLog), kept alive by the
    // file; set, read and cleared under krFileJournalLogLock.
    std::shared_ptr<TkrFileJournalLog> fiJournalLog;
    // Whether fiJournalLog names a journal, for a look without krFileJournalLogLock; both change together
    // in SetJournalLog.
    std::atomic<bool> fiJournalLogSet{false};
    // Under krFileJournalLogLock: the journal that holds the file from now on (nullptr: none).
    void SetJournalLog(std::shared_ptr<TkrFileJournalLog> aLog) noexcept {
        fiJournalLogSet.store(aLog != nullptr, std::memory_order_seq_cst);
        fiJournalLog = std::move(aLog);
    }
    // Hands the file over to its journal, if any, which makes it durable first (see TkrFileJournalLog).
    void ReleaseJournalLog();
    // Whether a journal holds the file (a momentary answer).
    bool HeldByJournalLog() const noexcept { return fiJournalLogSet.load(std::memory_order_seq_cst); }
    // FlushFile for a commit that is not its journal's, after ReleaseJournalLog: a commit through the
    // journal may have held the file again since, and its queue may hold blocks of a later commit that has
    // not let the journal go of it yet; written while the journal holds the file, a crash would replay the
    // journal's older images (block 0 among them) under them. The write begins only while no journal holds
    // the file, which is released again first when one does.
    virtual void FlushReleasedFile(bool aFailSafe, TkrBaseReplicationLog* aReplicationLog) {
        FlushFile(aFailSafe, aReplicationLog);
    }

    // ---- header block ----
    // Builds block 0 of a new file inside aTransaction; 0 or an error code.
    uint32_t AddHeader(TkrBaseTransaction* aTransaction, TkrPasswords aPasswords,
                       const TkrBlockSignature& aSignature);
    // Reads and checks block 0 of an existing file; 0 or an error code (its text set for the thread).
    uint32_t ReadHeader(TkrPasswords aPasswords, bool& aReadOnly);
    // Stores the table checksum into the header block.
    void fiUpdateTableChecksum(void* aHeader);

    // "(memory)" for a temporary file, else the folder and the file part of the name.
    std::u16string FileName() const;
    uint32_t PhysicalBlockCount();
    // Reads every block of the file past the cache (decrypted; nullptr for a block that failed).
    TkrBlockIteratorResult IterateBlocks(void* aCookie, TkrBlockIterator aIterator);
    TkrBlockIteratorResult IterateBlocksRaw(void* aCookie, TkrBlockIterator aIterator);
    TkrBlockIteratorResult IterateBlockCookies(void* aCookie, TkrBlockCookieIterator aIterator);

    bool HasAttribute(TkrFileAttribute aAttribute) const noexcept {
        return (fiAttributes & krFileAttr(aAttribute)) != 0;
    }
    uint32_t BlockBytes() const noexcept { return krBlockBytes(fiBlockSize); }
    int64_t BlockOffset(TkrBlockNumber aBlockNum) const noexcept {
        return static_cast<int64_t>(aBlockNum) << krBlockSizeShift[fiBlockSize];
    }

    // ---- block table (cluster state: an entry belongs to its block's shard) ----
    // The cached object of a block or nullptr. The walk is bracketed as a lock-free reader's; a caller
    // without the block's shard keeps its own bracket while it uses the object.
    TkrReadOnlyBlock* LookupBlock(TkrBlockNumber aBlockNum) const noexcept;
    // LookupBlock for a caller already inside an epoch bracket (the walk takes none of its own).
    TkrReadOnlyBlock* LookupBlockInBracket(TkrBlockNumber aBlockNum) const noexcept {
        if (aBlockNum == 0) return fiBlockZero.load(std::memory_order_acquire);
        const TkrBlockContainer* third = ContainersOf(aBlockNum).Third;
        if (third == nullptr) return nullptr;
        return static_cast<TkrReadOnlyBlock*>(
            third->bcBlocks[aBlockNum & 255].load(std::memory_order_acquire));
    }
    // LookupBlockInBracket that also starts loading the block's published image and the head and the end of
    // its memory where its entry's hint names them, while the block object loads.
    TkrReadOnlyBlock* LookupBlockPrefetching(TkrBlockNumber aBlockNum) const noexcept {
        if (aBlockNum == 0) return fiBlockZero.load(std::memory_order_acquire);
        const TkrBlockContainer* third = ContainersOf(aBlockNum).Third;
        if (third == nullptr) return nullptr;
        const TkrBlockContainer::ImageHint& hint = third->bcHints[aBlockNum & 255];
        const auto* memory = static_cast<const uint8_t*>(hint.Memory.load(std::memory_order_relaxed));
        if (memory != nullptr) {
            __builtin_prefetch(hint.Image.load(std::memory_order_relaxed));
            __builtin_prefetch(memory);
            // The owner mark past the usable bytes, which the file format's check of every fetch reads.
            __builtin_prefetch(memory + std::min(fiBlockSizeBytes, BlockBytes() - 1));
        }
        return static_cast<TkrReadOnlyBlock*>(
            third->bcBlocks[aBlockNum & 255].load(std::memory_order_acquire));
    }
    // Starts loading aLength bytes from aOffset of a block's memory where its entry's hint names it (nothing
    // when it names none): bytes a read of the block goes to next, which then load beside the block object,
    // its image and the head of its memory. Only a prefetch: nothing is held or read.
    void PrefetchHintedBytes(TkrBlockNumber aBlockNum, uint32_t aOffset, uint32_t aLength) const noexcept;
    // Sets the hint of aBlock's entry (see TkrBlockContainer::bcHints) to aImage, its image just published;
    // under the block's shard.
    void NoteImageHint(const TkrReadOnlyBlock& aBlock, const TkrCacheBlock* aImage) noexcept;
    // Enters a new object (block 0 goes to fiBlockZero; a second one is an assertion failure), under its
    // shard. An entry into a container that exists takes no lock; making a container takes the block-table
    // lock.
    void EnterBlock(TkrReadOnlyBlock* aBlock);
    // Removes an object's entry; empty containers are retired level by level (under the block-table lock).
    void RemoveBlockEntry(TkrReadOnlyBlock* aBlock);
    // The cached blocks of the file by block number, found in the table (the whole lock keeps them as
    // they are). Only the file's own containers are visited, so an empty or small table costs little.
    std::vector<TkrReadOnlyBlock*> CachedBlocks() const;
    // Retires every container and clears the table.
    void ClearBlockTable();
    // Blocks of the file in the cache (block 0 included), counted in the table: a momentary value.
    int32_t CachedBlockCount() const noexcept;
    // The buffer manager whose list of files in the cache holds the file (nullptr: none).
    std::atomic<TkrBufferManager*> fiInCacheOf{nullptr};

    // Cluster state (see the field table of the file object).
    TkrBaseTransaction* fiTrans = nullptr;
    TkrBaseTransactionLevel* fiTransLevel = nullptr;
    TkrBaseFile* fiTransNext = nullptr;
    TkrBaseFile* fiTransPrev = nullptr;
    std::vector<uint8_t> fiSnapShotFlags;
    std::vector<TkrFileSnapShotLink*> fiSnapShotLinks;
    TkrFileSnapShotLink* fiSnapShotLinkHead = nullptr;
    TkrFileSnapShotLink* fiSnapShotLinkTail = nullptr;
    uint32_t fiSnapShotCounter = 0;
    std::filesystem::path fiName;
    std::filesystem::path fiPath;  // with a trailing separator
    TkrOpenMode fiOpenMode = omNone;
    TkrShareMode fiShareMode = smExclusive;
    bool fiWriteThru = false;
    bool fiIsLink = false;
    TkrBlockSignature fiHeaderSignature{};
    std::u16string fiEncryptionEngineName;
    std::u16string fiStreamEngineName;
    int32_t fiKorvidVersion = 0;
    uint32_t fiCheckSumSize = 0;
    std::vector<uint8_t> fiChecksum;
    bool fiCheckSumVerified = false;
    TkrFileAttributes fiAttributes = 0;
    bool fiForServer = false;
    std::unique_ptr<TkrBaseEncryptionEngine> fiEncryptionEngine;
    TkrBaseTempStorage* fiTempStore = nullptr;
    TkrBufferManager* fiBufMgr = nullptr;
    std::unique_ptr<TkrBaseFileHeaderAccessFactory> fiHeaderAccessFactory;
    TkrBlockSize fiBlockSize = krbs4k;
    uint32_t fiBlockSizeBytes = 0;
    uint32_t fiMaxBlocks = 0;
    // Written under the buffer manager's lock (the commit, the owning transaction); read without it by the
    // step limits of chain walks and by tasks, hence atomic.
    std::atomic<uint32_t> fiUsedBlocks{0};
    std::atomic<uint32_t> fiTransUsedBlocks{0};
    // The bound of a walk over chains of this file: no chain is longer than the file has blocks, counting
    // those a transaction added.
    uint32_t ChainStepLimit() const noexcept {
        return std::max(fiUsedBlocks.load(), fiTransUsedBlocks.load());
    }
    TkrGrowSize fiInitialSize = 1;
    TkrGrowSize fiGrowSize = 1;
    std::atomic<TkrReadOnlyBlock*> fiBlockZero{nullptr};
    TkrBlockContainer* fiBlockContainerList = nullptr;
    std::atomic<TkrBlockContainer*> fiBlocks[256] = {};
    int32_t* fiSnapshotBlockCount = nullptr;
    int32_t fiMaxID = 2147483647;
    std::u16string fiLogAlias;
    std::u16string fiLogTable;
    std::u16string fiLogFile;

  private:
    // The containers on the way to a block number (nullptr from the first level the table lacks); the
    // caller is inside an epoch bracket.
    struct ContainerPath {
        TkrBlockContainer* First = nullptr;
        TkrBlockContainer* Second = nullptr;
        TkrBlockContainer* Third = nullptr;
    };
    ContainerPath ContainersOf(TkrBlockNumber aBlockNum) const noexcept {
        ContainerPath path;
        path.First = fiBlocks[aBlockNum >> 24].load(std::memory_order_acquire);
        if (path.First == nullptr) return path;
        path.Second = static_cast<TkrBlockContainer*>(
            path.First->bcBlocks[(aBlockNum >> 16) & 255].load(std::memory_order_acquire));
        if (path.Second == nullptr) return path;
        path.Third = static_cast<TkrBlockContainer*>(
            path.Second->bcBlocks[(aBlockNum >> 8) & 255].load(std::memory_order_acquire));
        return path;
    }
    TkrBlockContainer* NewContainer(bool aHoldsBlocks = false, TkrBlockNumber aFirstBlock = 0);
    void RetireContainer(TkrBlockContainer* aContainer, TkrRetireList& aRetired);
    // Enters aBlock under the block-table lock, making containers as needed.
    void EnterBlockLocked(TkrReadOnlyBlock* aBlock);
    // Calls aVisit with every third-level container of the table; the caller is inside an epoch bracket.
    template <class F>
    void ForEachThirdContainer(F&& aVisit) const;
    TkrBlockIteratorResult Iterate(void* aCookie, bool aDecrypt, TkrBlockIterator aIterator,
                                   TkrBlockCookieIterator aCookieIterator);
    // Guards making and taking out the block table's containers and their list, which the shards of the
    // file's blocks share (a leaf lock, taken inside a shard).
    TkrPadlock fiBlockTableLock{true};
};

// The class of a header access: how to make one.
// Guards TkrBaseFile::fiJournalLog of every file; held only to read or change it.
std::mutex& krFileJournalLogLock() noexcept;

struct TkrFileHeaderAccessClass {
    std::u16string_view ClassName;
    std::unique_ptr<TkrBaseFileHeaderAccess> (*Construct)(TkrBaseTransaction* aTransaction,
                                                          TkrBlockAccess* aBlockAccess, bool aMarkDirty);
    // Constructs the access in aRoom (aSize bytes, aligned for any type) without fetching; nullptr when
    // it does not fit (or the class places none).
    TkrBaseFileHeaderAccess* (*Place)(void* aRoom, size_t aSize, TkrBaseTransaction* aTransaction,
                                      TkrBlockAccess* aBlockAccess, bool aMarkDirty) = nullptr;
    // Constructs and fetches the header (and the main engine's header first).
    std::unique_ptr<TkrBaseFileHeaderAccess> Create(TkrBaseTransaction* aTransaction,
                                                    TkrBlockAccess* aBlockAccess, bool aMarkDirty) const;
};

template <class T>
const TkrFileHeaderAccessClass* krHeaderAccessClassOf(std::u16string_view aClassName) {
    static const TkrFileHeaderAccessClass cls{
        aClassName,
        [](TkrBaseTransaction* aTransaction, TkrBlockAccess* aBlockAccess,
           bool aMarkDirty) -> std::unique_ptr<TkrBaseFileHeaderAccess> {
            return std::make_unique<T>(aTransaction, aBlockAccess, aMarkDirty);
        },
        [](void* aRoom, size_t aSize, TkrBaseTransaction* aTransaction, TkrBlockAccess* aBlockAccess,
           bool aMarkDirty) -> TkrBaseFileHeaderAccess* {
            static_assert(alignof(T) <= alignof(std::max_align_t));
            if (aSize < sizeof(T)) return nullptr;
            return ::new (aRoom) T(aTransaction, aBlockAccess, aMarkDirty);
        }};
    return &cls;
}

// One open view of a header section, living for one operation of one storage engine.
class TkrBaseFileHeaderAccess : public TkrObject {
  public:
    // Stores the arguments; the class's Create then calls Initialize.
    TkrBaseFileHeaderAccess(TkrBaseTransaction* aTransaction, TkrBlockAccess* aBlockAccess, bool aMarkDirty);
    // Releases the held block and frees the main engine's header access.
    ~TkrBaseFileHeaderAccess() override;
    // Fetches the header. The main engine's header access (of aClass, when there is a main engine) is made
    // only when an operation needs it: most operations of a sub-engine read and change their own header
    // alone, and fetching block 0 besides cost as much as the operation.
    void Initialize(TkrBaseTransaction* aTransaction, const TkrFileHeaderAccessClass* aClass);

    virtual uint32_t UsedBlocks() = 0;
    virtual uint32_t AvailableBlocks() = 0;
    // Header = the block access's header block, fetched for modification when dirty.
    virtual void FetchHeader(TkrBaseTransaction* aTransaction);
    // Allocates a block for an owner.
    virtual void* GetNewBlock(TkrBaseTransaction* aTransaction, int32_t aID, TkrReleaseMethod& aRelease) = 0;
    // A block appended past the used blocks for an owner that makes it outside the cache
    // (TkrBufferManager::BuildInPlaceBlock): its number, with the offset of its owner ID in aOwnerAt (0: it
    // carries none), when the header has no freed block to give first; else 0 and nothing changed
    // (GetNewBlock serves).
    virtual TkrBlockNumber AppendBlockOutsideCache(TkrBaseTransaction*, uint32_t& aOwnerAt) {
        aOwnerAt = 0;
        return 0;
    }
    // Frees a block.
    virtual void DeleteBlock(TkrBaseTransaction* aTransaction, void* aBlock) = 0;
    virtual uint16_t RegisterHeaderSection(std::string_view aName, uint8_t aSize, bool aCreate,
                                           bool aOverwrite) = 0;
    // Looks the named section up without creating it: its offset, or nothing when the header has no such
    // section (or keeps no sections of its own). A damaged directory or another size raises as the
    // lookup through RegisterHeaderSection does. The base asks RegisterHeaderSection.
    virtual std::optional<uint16_t> FindHeaderSection(std::string_view aName, uint8_t aSize);
    // Raises 12289 in the base.
    virtual void ChangePassword(std::u16string_view aNewPassword);

    // Fetches the header again for modification when it is not yet dirty.
    void MarkDirty(TkrBaseTransaction* aTransaction);
    TkrBlockAccess* BlockAccess() const noexcept { return bfhaBlockAccess; }
    bool IsDirty() const noexcept { return bfhaIsDirty; }
    // The LSN in the held block's header.
    TkrLSN CurrentLSN() const noexcept { return krBlockLSN(Header); }
    // The main engine's header access, made at the first call in this access's transaction and mode
    // (nullptr for the main engine's own access).
    TkrBaseFileHeaderAccess* MainHeader();

    TkrBaseFile* bfhaHeaderFile;
    bool bfhaIsDirty;
    TkrReleaseMethod bfhaRelease;
    TkrBlockAccess* bfhaBlockAccess;
    void* Header = nullptr;

  private:
    std::unique_ptr<TkrBaseFileHeaderAccess> bfhaMainHeader;
    TkrBaseTransaction* bfhaTransaction = nullptr;
    const TkrFileHeaderAccessClass* bfhaClass = nullptr;
};

// The class of a header format: construction and the class-level operations.
class TkrFileHeaderAccessFactoryClass {
  public:
    virtual ~TkrFileHeaderAccessFactoryClass() = default;
    virtual std::u16string_view ClassName() const = 0;
    // The format's constructor: formats (new file) or reads the header and sets the file's fields.
    virtual std::unique_ptr<TkrBaseFileHeaderAccessFactory> Create(const TkrBlockSignature& aSignature,
                                                                   void* aHeaderBlock,
                                                                   TkrBaseFile* aFile) const = 0;
    // Objections of the format to a dictionary; none in the base.
    virtual void CheckDictionary(TkrDataDictionary* aDictionary, bool aForBuild) const;
    // Bytes the format reserves at the end of every block; 0 in the base.
    virtual int32_t GetAdditionalReservedSpace() const;
};

// The header format of one file.
class TkrBaseFileHeaderAccessFactory : public TkrObject {
  public:
    TkrBaseFileHeaderAccessFactory(const TkrBlockSignature& aSignature, void* aHeaderBlock,
                                   TkrBaseFile* aFile);

    virtual const TkrFileHeaderAccessClass* HeaderAccessClass() const = 0;
    // Called after the file's encryption engine was set up; nothing in the base.
    virtual void EncryptionReady(void* aHeaderBlock, bool aForCreate);
    // A header access of HeaderAccessClass; aBlockAccess must belong to this file.
    std::unique_ptr<TkrBaseFileHeaderAccess> CreateFileHeaderAccess(TkrBaseTransaction* aTransaction,
                                                                    bool aMarkDirty,
                                                                    TkrBlockAccess* aBlockAccess);
    // 8962 unless the block's header names aBlockNum (or aID is 0 and it names block 0).
    virtual void VerifyID(const void* aBlock, TkrBlockNumber aBlockNum, int32_t aID);
    // 8962 unless the block's header names aBlockNum.
    virtual void ValidateBlock(const void* aBlock, TkrBlockNumber aBlockNum);
    virtual int32_t GetID(const void* aBlock);
    // Sets a block's owner ID where the format keeps one; nothing in the base.
    virtual void SetID(void* aBlock, int32_t aID);
    virtual uint32_t GetUsedBlocks(const void* aHeaderBlock) = 0;
    // The header's encryption area; empty in the base.
    virtual TkrEncryptionHeader GetEncryptionEngineHeader(void* aHeaderBlock);
    // Where the table checksum lies in the header; nullptr in the base.
    virtual uint8_t* GetTableChecksum(void* aHeaderBlock);

    TkrBaseFile* bfhafFile;

    // ---- registry by signature ----
    // A second registration of a signature raises.
    static void Register(const TkrBlockSignature& aSignature, const TkrFileHeaderAccessFactoryClass* aClass);
    // Removes every signature of the class.
    static void UnRegister(const TkrFileHeaderAccessFactoryClass* aClass);
    // The format for aSignature (all zero: the signature is the first four bytes of the header).
    static std::unique_ptr<TkrBaseFileHeaderAccessFactory> CreateFactory(const TkrBlockSignature& aSignature,
                                                                         void* aHeaderBlock,
                                                                         TkrBaseFile* aFile);
    static void CheckValid(const TkrBlockSignature& aSignature, TkrDataDictionary* aDictionary,
                           bool aForBuild);
    static int32_t GetAdditionalReservedSpace(const TkrBlockSignature& aSignature);

  protected:
    [[noreturn]] void RaiseWrongBlock(TkrBlockNumber aAsked, TkrBlockNumber aFound) const;
    // VerifyID's check of the block number, inline for the formats' own VerifyID: it runs at every block
    // hand-out.
    void CheckBlockNumber(const void* aBlock, TkrBlockNumber aBlockNum, int32_t aID) const {
        TkrBlockNumber found;
        std::memcpy(&found, static_cast<const uint8_t*>(aBlock) + krBlockHeaderNumberOffset, sizeof found);
        if (found != aBlockNum && (aID != 0 || found != 0)) RaiseWrongBlock(aBlockNum, found);
    }
};

// The per-engine handle through which sub-engines fetch, change and allocate blocks of one file.
class TkrBlockAccess : public TkrObject {
  public:
    TkrBlockAccess(TkrBaseFile* aFile, TkrBlockAccess* aMain, std::u16string_view aBaseName, int32_t aID);

    TkrBaseFile* _File() const noexcept { return baFile; }
    TkrBlockNumber HeaderBlock() const noexcept { return baHeaderBlock; }
    void SetHeaderBlock(TkrBlockNumber aBlockNum) noexcept { baHeaderBlock = aBlockNum; }
    int32_t ID() const noexcept { return baID; }
    TkrBlockAccess* Main() const noexcept { return baMain; }
    std::u16string fiName() const { return baFile->FileName(); }
    const std::u16string& BaseName() const noexcept { return baBaseName; }
    uint32_t fiBlockSizeBytes() const noexcept { return baFile->fiBlockSizeBytes; }

    // The file format's header access; the caller owns it.
    std::unique_ptr<TkrBaseFileHeaderAccess> HeaderAccess(TkrBaseTransaction* aTransaction, bool aMarkDirty);
    // HeaderAccess made in aRoom (see TkrFileHeaderAccessClass::Place), its header fetched; nullptr (and
    // nothing fetched) when the format's access does not fit. The caller destroys it in place.
    TkrBaseFileHeaderAccess* PlaceHeaderAccess(void* aRoom, size_t aSize, TkrBaseTransaction* aTransaction,
                                               bool aMarkDirty);
    // The buffer manager's GetBlock, then the format's VerifyID (a failure releases the block first).
    void* GetBlock(TkrBaseTransaction* aTransaction, TkrBlockNumber aBlockNum, int32_t aID, bool aMarkDirty,
                   TkrReleaseMethod& aRelease);
    void DirtyBlock(TkrBlockNumber aBlockNum, TkrBaseTransaction* aTransaction, void*& aModifiable);
    // The owner ID a block of this file carries (0 where the format keeps none), and its change (of a
    // block held for change).
    int32_t OwnerOf(const void* aBlock) const;
    void SetOwnerOf(void* aBlock, int32_t aID) const;
    // Whether the block number lies within the blocks the transaction sees in use.
    // Inline for a read outside any transaction (the file's count) and for the transaction that changes
    // the file (its own count), as sub-engines check every block number they follow.
    bool ValidBlock(TkrBlockNumber aBlockNum, TkrBaseTransaction* aTransaction) {
        if (aBlockNum == 0) return false;
        if (aTransaction == nullptr) return aBlockNum < baFile->fiUsedBlocks.load();
        if (std::atomic_ref<TkrBaseTransaction*>(baFile->fiTrans).load(std::memory_order_relaxed) ==
            aTransaction)
            return aBlockNum < baFile->fiTransUsedBlocks;
        return aBlockNum < VisibleBlocks(aTransaction);
    }
    // The number of blocks the transaction sees in use: its own count when it changes the file, its
    // snapshot's in a snapshot (a commit may change the file's count meanwhile), else the file's.
    uint32_t VisibleBlocks(TkrBaseTransaction* aTransaction);
    bool ValidBlock(TkrBlockNumber aBlockNum, TkrBaseFileHeaderAccess* aHeaderAccess);
    void ChangePassword(TkrBaseTransaction* aTransaction, std::u16string_view aNewPassword);
    TkrLSN baGetCurrentLSN(TkrBaseTransaction* aTransaction);

    TkrBaseFile* baFile;
    TkrBlockNumber baHeaderBlock = 0;
    int32_t baID;
    TkrBlockAccess* baMain;
    std::u16string baBaseName;
};

// The file header access of one operation, made in the room kept here where the format's access fits (the
// formats' accesses do), else on the heap; ending the scope frees the access. For the operations that take
// the header once per record: an insert then allocates nothing for it.
class TkrFileHeaderScope {
  public:
    static constexpr size_t kRoom = 160;
    // aDeclared (for a fetch for change in aTransaction): the ranges of the header block the operation
    // changes, declared for the header's fetch alone (TkrDeclaredBlockChange).
    TkrFileHeaderScope(TkrBlockAccess& aBlockAccess, TkrBaseTransaction* aTransaction, bool aMarkDirty,
                       const TkrBlockChangeRanges* aDeclared = nullptr);
    ~TkrFileHeaderScope();
    TkrFileHeaderScope(const TkrFileHeaderScope&) = delete;
    TkrFileHeaderScope& operator=(const TkrFileHeaderScope&) = delete;

    TkrBaseFileHeaderAccess& operator*() const noexcept { return *fAccess; }
    TkrBaseFileHeaderAccess* operator->() const noexcept { return fAccess; }

  private:
    alignas(std::max_align_t) std::byte fRoom[kRoom];
    TkrBaseFileHeaderAccess* fAccess = nullptr;
    std::unique_ptr<TkrBaseFileHeaderAccess> fOnHeap;
};

}  // namespace kr
