#include "engine/storage/block_cache.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/interlocked.h"
#include "engine/storage/block_encryption.h"
#include "engine/storage/block_file.h"
#include "engine/storage/buffer_manager_file.h"
#include "engine/storage/session_counters.h"
#include "engine/storage/storage_transaction.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace kr {

namespace {

constexpr char16_t kUnit[] = u"krsrBufferManager";
constexpr uint32_t kSaturated = 0xFFFFFFFFu;
constexpr int kRecent = 0;
constexpr int kFrequent = 1;
constexpr int kTracked = 0;
constexpr int kResident = 1;

uint64_t Now() { return os::TickCount64(); }

void Saturate(uint32_t& aCounter) {
    if (aCounter != kSaturated) ++aCounter;
}

// Address-space emergency: the heap drew on its emergency reserve of chunks.
bool ChunkEmergencySet() {
    for (TkrListHead* head : {krChunkEmergencyCommitted(), krChunkEmergencyPhysical()}) {
        if (head != nullptr &&
            std::atomic_ref<TkrListEntry*>(head->lhFirst).load(std::memory_order_relaxed) != nullptr)
            return true;
    }
    return false;
}

// How long a reading of the system's memory serves: a reading opens, reads and parses three files (tens
// of microseconds, more than a small hash join that asks for it takes), and the figures it gives move
// little in a tenth of a second.
constexpr uint64_t kMemoryReadingLifeMs = 100;

bool SystemMemoryStatus(TkrCacheMemoryStatus& aStatus) {
    struct Reading {
        std::mutex Lock;  // a leaf: taken under the buffer manager's lock
        TkrCacheMemoryStatus Status;
        uint64_t TakenAt = 0;
        bool Valid = false;
    };
    static Reading last;
    const uint64_t now = Now();
    {
        std::lock_guard guard(last.Lock);
        if (last.Valid && now - last.TakenAt < kMemoryReadingLifeMs) {
            aStatus = last.Status;
            return true;
        }
    }
    try {
        const os::MemoryStatus status = os::GetMemoryStatus();
        aStatus.TotalPhysical = status.total_physical;
        aStatus.AvailablePhysical = status.available_physical;
        aStatus.TotalVirtual = status.total_virtual;
        aStatus.AvailableVirtual = status.available_virtual;
    } catch (const std::exception&) {
        return false;
    }
    std::lock_guard guard(last.Lock);
    last.Status = aStatus;
    last.TakenAt = now;
    last.Valid = true;
    return true;
}

std::atomic<TkrCacheMemoryStatusSource> gMemoryStatusSource{&SystemMemoryStatus};

// A temporary storage has no lock of its own, and the shards of the cache reach it at the same time:
// every call goes through this wrapper's lock (a leaf lock). A null storage holds nothing to guard. The
// wrapper also keeps the buffer manager's count of bytes held in its storages up to date, which the budget
// reads without this lock.
class TkrLockedTempStorage final : public TkrBaseTempStorage {
  public:
    TkrLockedTempStorage(std::unique_ptr<TkrBaseTempStorage> aStore, std::atomic<int64_t>& aStoredBytes,
                         std::function<void()> aStoredBytesChanged)
        : ltStore(std::move(aStore)),
          ltNull(ltStore->ClassType() == TkrNullTempStorage::ClassRef()),
          ltStoredBytes(aStoredBytes),
          ltStoredBytesChanged(std::move(aStoredBytesChanged)) {}
    ~TkrLockedTempStorage() override { ltStoredBytes.fetch_sub(ltCounted, std::memory_order_relaxed); }

    int64_t Size() const override {
        std::lock_guard guard(ltLock);
        return ltStore->Size();
    }
    int64_t InUse() const override {
        std::lock_guard guard(ltLock);
        return ltStore->InUse();
    }
    bool HasSpaceFor(TkrBlockSizeAll aBlockSize) override {
        if (ltNull) return false;
        std::lock_guard guard(ltLock);
        return ltStore->HasSpaceFor(aBlockSize);
    }
    void ReadBlock(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize, void* aBlock) override {
        std::lock_guard guard(ltLock);
        const Counting counting{*this};
        ltStore->ReadBlock(aBlockNum, aBlockSize, aBlock);
    }
    void PeekBlock(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize, void* aBlock) override {
        std::lock_guard guard(ltLock);
        ltStore->PeekBlock(aBlockNum, aBlockSize, aBlock);
    }
    void ReleaseBlock(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize) override {
        std::lock_guard guard(ltLock);
        const Counting counting{*this};
        ltStore->ReleaseBlock(aBlockNum, aBlockSize);
    }
    TkrBlockTmpNum WriteBlock(const void* aBlock, TkrBlockSizeAll aBlockSize) override {
        std::lock_guard guard(ltLock);
        const Counting counting{*this};
        return ltStore->WriteBlock(aBlock, aBlockSize);
    }
    TkrBaseTempStorageClass ClassType() const override { return ltStore->ClassType(); }
    void GetStatsValues(std::vector<std::u16string>& aList) const override {
        std::lock_guard guard(ltLock);
        ltStore->GetStatsValues(aList);
    }

  private:
    // Passes the change of the bytes in use to the buffer manager's count when a call ends, raising or not.
    struct Counting {
        TkrLockedTempStorage& Storage;
        ~Counting() {
            const int64_t inUse = Storage.ltStore->InUse();
            if (inUse == Storage.ltCounted) return;
            Storage.ltStoredBytes.fetch_add(inUse - Storage.ltCounted, std::memory_order_relaxed);
            Storage.ltCounted = inUse;
            Storage.ltStoredBytesChanged();
        }
    };
    std::unique_ptr<TkrBaseTempStorage> ltStore;
    bool ltNull;
    mutable std::mutex ltLock;
    std::atomic<int64_t>& ltStoredBytes;
    std::function<void()> ltStoredBytesChanged;  // told after ltStoredBytes changed
    int64_t ltCounted = 0;                       // of the bytes in use, those in ltStoredBytes
};

// Identifies the calling thread to the shards it holds.
const void* ThreadToken() noexcept {
    static thread_local char token;
    return &token;
}

// The blocks of a file spread over the block shards by runs of 16 block numbers: every shard gets its
// part of every file, hot and cold alike, so each shard's least recently used blocks stand for the
// cache's.
int ShardIndexFor(const TkrBaseFile* aFile, TkrBlockNumber aBlockNum) noexcept {
    uint64_t h = (reinterpret_cast<uintptr_t>(aFile) >> 4) ^
                 (uint64_t{aBlockNum >> krCacheShardRunShift} * 0x9E3779B97F4A7C15ull);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return 1 + static_cast<int>(h % (krCacheShardCount - 1));
}

std::u16string Number(int64_t aValue) { return os::AsciiToUtf16(std::to_string(aValue)); }
std::u16string KByte(int64_t aPages) { return Number(aPages * 4) + u" kbyte"; }

}  // namespace

// ---- block header fields ----

TkrLSN krBlockLSN(const void* aBlock) {
    TkrLSN lsn;
    std::memcpy(&lsn, static_cast<const uint8_t*>(aBlock) + krBlockHeaderLSNOffset, sizeof(lsn));
    return lsn;
}

void krSetBlockLSN(void* aBlock, TkrLSN aLSN) {
    std::memcpy(static_cast<uint8_t*>(aBlock) + krBlockHeaderLSNOffset, &aLSN, sizeof(aLSN));
}

TkrBlockNumber krBlockNumberOf(const void* aBlock) {
    TkrBlockNumber number;
    std::memcpy(&number, static_cast<const uint8_t*>(aBlock) + krBlockHeaderNumberOffset, sizeof(number));
    return number;
}

// ---- memory of cache blocks and block objects, objects freed after the lock ----

namespace {

// Freed objects of one class that a thread keeps for its next ones, up to a bound; what is beyond it goes
// back to the engine heap. Items are of the class's size (the classes are final); a request of another size
// goes to the heap. Plain thread data, usable to the thread's very end: once the thread's closer has run,
// freed memory goes straight back to the heap.
struct KeptItem {
    KeptItem* Next;
};
struct KeptList {
    KeptItem* Head = nullptr;
    int32_t Count = 0;
    bool Closed = false;
};
// Enough for the objects a shard's retire list frees at once.
constexpr int32_t kMaxKept = 64;
enum KeptKind { kKeptCacheBlocks, kKeptReadOnlyBlocks, kKeptKinds };
thread_local KeptList tKept[kKeptKinds];

void ReleaseKept(KeptList& aList) noexcept {
    while (aList.Head != nullptr) TkrObject::operator delete(std::exchange(aList.Head, aList.Head->Next));
    aList.Count = 0;
}

// Gives a thread's kept memory back when the thread ends.
struct KeptCloser {
    ~KeptCloser() {
        for (KeptList& list : tKept) {
            ReleaseKept(list);
            list.Closed = true;
        }
    }
};

void* TakeKept(KeptKind aKind, std::size_t aSize, std::size_t aItemSize) {
    KeptList& list = tKept[aKind];
    if (list.Head == nullptr || aSize != aItemSize) return TkrObject::operator new(aSize);
    --list.Count;
    return std::exchange(list.Head, list.Head->Next);
}

void Keep(KeptKind aKind, void* aP) noexcept {
    if (aP == nullptr) return;
    KeptList& list = tKept[aKind];
    if (list.Count >= kMaxKept || list.Closed) {
        TkrObject::operator delete(aP);
        return;
    }
    static thread_local KeptCloser closer;
    (void)closer;
    list.Head = ::new (aP) KeptItem{list.Head};
    ++list.Count;
}

// What the calling thread took out of the shards' retire lists, freed once it let go of its shards.
TkrFreeList& TakenObjects() noexcept {
    static thread_local TkrFreeList list;
    return list;
}

// What waits for the calling thread to let go of its shards: objects to free.
void AfterLastUnlock() noexcept {
    TkrFreeList& taken = TakenObjects();
    if (!taken.Empty()) taken.Free();
}

}  // namespace

void* TkrCacheBlock::operator new(std::size_t aSize) {
    return TakeKept(kKeptCacheBlocks, aSize, sizeof(TkrCacheBlock));
}

void TkrCacheBlock::operator delete(void* aP) noexcept { Keep(kKeptCacheBlocks, aP); }

void TkrCacheBlock::ReleaseKeptMemory() noexcept {
    for (KeptList& list : tKept) ReleaseKept(list);
}

// ---- TkrCacheBlock ----

TkrCacheBlock::TkrCacheBlock(TkrBlockSizeAll aSize, TkrBaseTempStorage* aTempStore, TkrBlockObject* aValidate,
                             TkrMapableBlockHandle aHandle)
    : cbTempStore(aTempStore),
      cbValidate(aValidate),
      cbHandle(aHandle),
      cbShard(aValidate->boShard),
      cbSize(aSize),
      cbState(cbsAllocated) {}

TkrCacheBlock::TkrCacheBlock(TkrBlockSizeAll aSize, TkrBaseTempStorage* aTempStore, TkrBlockObject* aValidate)
    : cbTempStore(aTempStore), cbValidate(aValidate), cbShard(aValidate->boShard), cbSize(aSize) {
    AcquireMapped();
}

TkrCacheBlock::TkrCacheBlock(TkrCacheBlock& aSource, TkrBaseTempStorage* aTempStore,
                             TkrBlockObject* aValidate)
    : cbTempStore(aTempStore != nullptr ? aTempStore->SpillStore() : nullptr),
      cbValidate(aValidate),
      cbShard(aValidate->boShard),
      cbSize(aSource.cbSize) {
    AcquireMapped();
    try {
        cbWriteProtected = false;
        switch (aSource.cbState) {
            case cbsMapped:
                std::memcpy(cbBlock, aSource.cbBlock, krBlockBytes(cbSize));
                break;
            case cbsAllocated: {
                void* p = krPinMappingBlock(aSource.cbHandle);
                std::memcpy(cbBlock, p, krBlockBytes(cbSize));
                krUnpinMappingBlock(aSource.cbHandle, p);
                break;
            }
            case cbsStored:
                if (aSource.cbTempNum == kNoTempNum) krAssertionFailure(kUnit, __LINE__);
                aSource.cbTempStore->PeekBlock(aSource.cbTempNum, cbSize, cbBlock);
                break;
        }
        cbWriteProtected = true;
    } catch (...) {
        krUnpinMappingBlock(cbHandle, cbBlock);
        krReleaseMappingBlock(cbHandle);
        throw;
    }
}

TkrCacheBlock::~TkrCacheBlock() { ReleaseMemory(); }

void TkrCacheBlock::ReleaseMemory() noexcept {
    try {
        if (cbState == cbsStored) {
            if (cbTempNum != kNoTempNum) cbTempStore->ReleaseBlock(cbTempNum, cbSize);
        } else if (cbHandle != nullptr) {
            if (cbState == cbsMapped) krUnpinMappingBlock(cbHandle, cbBlock);
            krReleaseMappingBlock(cbHandle);
        }
    } catch (const std::exception&) {
        // The memory manager or the temporary storage refused its own block: nothing left to give back.
    }
    cbState = cbsStored;
    cbTempNum = kNoTempNum;
    cbHandle = nullptr;
    cbBlock = nullptr;
}

void TkrCacheBlock::AcquireMapped() {
    // Memory a block of the shard gave up lately is mapped already.
    if (cbShard->TakeSpare(cbSize, cbHandle, cbBlock)) {
        cbState = cbsMapped;
        return;
    }
    cbHandle = krAcquireMappingBlock(cbSize, false);
    try {
        cbBlock = krPinMappingBlock(cbHandle);
    } catch (...) {
        krReleaseMappingBlock(cbHandle);
        throw;
    }
    cbState = cbsMapped;
}

void TkrCacheBlock::SetState(TkrCacheBlockState aState) {
    if (aState == cbState) return;
    switch (aState) {
        case cbsStored: {
            if (cbState == cbsAllocated) cbBlock = krPinMappingBlock(cbHandle);
            cbState = cbsMapped;
            TkrBaseTempStorage* inPlace =
                cbValidate != nullptr ? cbValidate->InPlaceStoreFor(cbBlock) : nullptr;
            TkrBaseTempStorage* store = inPlace != nullptr ? inPlace : cbTempStore->SpillStore();
            const TkrBlockTmpNum number = store->WriteBlock(cbBlock, cbSize);
            cbTempStore = store;
            // The next image the shard maps takes the memory over (under the shard, as every eviction).
            if (!cbShard->KeepSpare(cbSize, cbHandle, cbBlock)) {
                krUnpinMappingBlock(cbHandle, cbBlock);
                krReleaseMappingBlock(cbHandle);
            }
            cbBlock = nullptr;
            cbHandle = nullptr;
            cbTempNum = number;
            cbState = cbsStored;
            break;
        }
        case cbsAllocated:
            if (cbState == cbsStored) SetState(cbsMapped);
            krUnpinMappingBlock(cbHandle, cbBlock);
            cbBlock = nullptr;
            cbState = cbsAllocated;
            break;
        case cbsMapped:
            if (cbState == cbsStored) {
                if (cbTempNum == kNoTempNum) krAssertionFailure(kUnit, __LINE__);
                TkrMapableBlockHandle handle = nullptr;
                void* p = nullptr;
                if (!cbShard->TakeSpare(cbSize, handle, p)) handle = krAcquireMappingBlock(cbSize, false);
                try {
                    if (p == nullptr) p = krPinMappingBlock(handle);
                    cbTempStore->ReadBlock(cbTempNum, cbSize, p);
                } catch (...) {
                    if (p == nullptr || !cbShard->KeepSpare(cbSize, handle, p)) {
                        if (p != nullptr) krUnpinMappingBlock(handle, p);
                        krReleaseMappingBlock(handle);
                    }
                    throw;
                }
                cbHandle = handle;
                cbBlock = p;
                cbTempNum = kNoTempNum;
                cbTempStore = cbTempStore->SpillStore();
                cbState = cbsMapped;
                if (cbValidate != nullptr) cbValidate->ValidateImage(cbBlock);
            } else {
                cbBlock = krPinMappingBlock(cbHandle);
                cbState = cbsMapped;
            }
            break;
    }
}

void* TkrCacheBlock::Block() {
    if (cbState != cbsMapped) SetState(cbsMapped);
    return cbBlock;
}

bool TkrCacheBlock::Evict(bool aUseAllocated, bool aForceOut) {
    if (cbState == cbsMapped && aUseAllocated && !aForceOut) {
        SetState(cbsAllocated);
        return true;
    }
    if (cbState != cbsStored && cbTempStore != nullptr && cbTempStore->HasSpaceFor(cbSize)) {
        // A storage that cannot take the block (its disk is full, say) leaves the memory where it was.
        try {
            SetState(cbsStored);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }
    return false;
}

// ---- TkrBlockObject ----

TkrBlockObject::TkrBlockObject(TkrBufferManager* aBufferManager, TkrBlockSizeAll aSize, TkrCacheShard* aShard)
    : boShard(aShard), boBlockSize(aSize) {
    if (aShard->csBufferManager != aBufferManager) krAssertionFailure(kUnit, __LINE__);
}

TkrBlockObject::~TkrBlockObject() {
    TkrBufferManager* bm = BufferManager();
    if (boBlockState != cbsStored) bm->ListRemove(this, boBlockState, boBlockFreqUse, kResident);
    for (int level = cbsAllocated; level <= cbsMapped; ++level)
        StopTracking(static_cast<TkrCacheBlockState>(level));
    bm->DisposeCacheBlock(std::exchange(boCacheBlock, nullptr));
}

void TkrBlockObject::ValidateImage(void*) {}

TkrBaseTempStorage* TkrBlockObject::InPlaceStoreFor(const void*) noexcept { return nullptr; }

const void* TkrBlockObject::ImageForRead(void* aScratch) {
    TkrCacheBlock* memory = boCacheBlock;
    if (memory == nullptr) return nullptr;
    if (memory->State() == cbsStored) {
        if (memory->cbTempNum == TkrCacheBlock::kNoTempNum) krAssertionFailure(kUnit, __LINE__);
        memory->cbTempStore->PeekBlock(memory->cbTempNum, memory->cbSize, aScratch);
        ValidateImage(aScratch);
        return aScratch;
    }
    if (memory->State() != cbsMapped) {
        MemoryChanging();
        memory->Block();
        UpdateBlockList(false);
    }
    return memory->cbBlock;
}

void TkrBlockObject::CacheBlockNeeded() {}

void TkrBlockObject::UpdateBlockList(bool aCount, bool aLeaving) {
    TkrBufferManager* bm = BufferManager();
    const TkrCacheBlockState level = MemoryLevel();
    const uint32_t hits = boBlockCacheHit[level];
    const int side = hits >= kSaturated - 1 ? kFrequent : kRecent;
    const TkrCacheBlockState recorded = boBlockState;
    const int recordedSide = boBlockFreqUse ? kFrequent : kRecent;

    // Nothing moves: the object stays at the tail of its list, or out of memory (where it is in no list,
    // and no level below tracks it), as a written-behind block's copy and its commit move it.
    if (level == recorded && side == recordedSide &&
        (level == cbsStored || boShard->csLists[level].Tail[side][kResident] == this))
        return;

    if (recorded != cbsStored) bm->ListRemove(this, recorded, recordedSide, kResident);
    StopTracking(level);

    // The page counts move with the object in ListRemove and ListAppend.
    if (level != cbsStored) boBlockSize = boCacheBlock->cbSize;

    if (aCount) {
        if (recorded < level) {
            // The targets are the whole cache's; a side gives pages only while it has more than the part.
            std::atomic<int32_t>* targets = bm->bmMaxPages[level];
            const int from = hits == kSaturated ? kRecent : kFrequent;
            const int32_t fromTarget = targets[from].load(std::memory_order_relaxed);
            const int32_t part = (fromTarget + targets[1 - from].load(std::memory_order_relaxed)) / 500;
            if (part < fromTarget) {
                targets[from].fetch_sub(part, std::memory_order_relaxed);
                targets[1 - from].fetch_add(part, std::memory_order_relaxed);
            }
        }
        const int bulk = boWasBulkLoaded == wblYes ? 1 : 0;
        if (level == cbsMapped) {
            Saturate(boBlockCacheHit[recorded]);
            if (boWasBulkLoaded != wblYesTrigger) ++boShard->csBlockCacheHit[recorded][recordedSide][bulk];
            boWasBulkLoaded = wblNo;
        } else if (level < recorded) {
            if (boWasBulkLoaded != wblYesTrigger) ++boShard->csBlockCacheEvict[recorded][recordedSide][bulk];
            boWasBulkLoaded = wblNo;
        }
    }

    // The tracked lists remember objects that come back; one that leaves the cache does not.
    if (level < recorded && boBlockCacheHit[recorded] >= 1 && !aLeaving) {
        const int trackedSide = boBlockCacheHit[recorded] == kSaturated ? kFrequent : kRecent;
        bm->ListAppend(this, recorded, trackedSide, kTracked);
        boBlockTracked |= static_cast<TkrCacheBlockStates>(1u << recorded);
        if (trackedSide == kFrequent)
            boTrackedFrequent |= static_cast<TkrCacheBlockStates>(1u << recorded);
        else
            boTrackedFrequent &= static_cast<TkrCacheBlockStates>(~(1u << recorded));
    }

    boBlockState = level;
    boBlockFreqUse = side == kFrequent;
    if (level != cbsStored) bm->ListAppend(this, level, side, kResident);
}

void TkrBlockObject::StopTracking(TkrCacheBlockState aLevel) {
    const auto bit = static_cast<TkrCacheBlockStates>(1u << aLevel);
    if ((boBlockTracked & bit) == 0) return;
    BufferManager()->ListRemove(this, aLevel, (boTrackedFrequent & bit) != 0 ? kFrequent : kRecent, kTracked);
    boBlockTracked &= static_cast<TkrCacheBlockStates>(~bit);
    boTrackedFrequent &= static_cast<TkrCacheBlockStates>(~bit);
}

namespace {

// Moves aObject's memory down with aMove (true when it moved) and re-files the object, counted as an
// eviction. Withdrawn first, then the references checked: a lock-free reader either sees it withdrawn or is
// counted.
template <class Move>
bool EvictMemory(TkrBlockObject& aObject, Move&& aMove) {
    TkrCacheBlock* memory = aObject.boCacheBlock;
    if (memory == nullptr) return false;
    aObject.MemoryChanging();
    if (memory->HasReferences() || !aMove(*memory)) return false;
    aObject.UpdateBlockList(true);
    return true;
}

}  // namespace

bool TkrBlockObject::Evict(bool aForce) {
    const bool useAllocated = BufferManager()->bmUseAllocated;
    const bool forceOut = aForce && boShard->csPhysicalEmergencyNow;
    return EvictMemory(*this, [&](TkrCacheBlock& aMemory) { return aMemory.Evict(useAllocated, forceOut); });
}

void TkrBufferManager::WriteBehindNewBlock(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction,
                                           TkrBlockNumber aBlockNum) noexcept {
    // A write-through file's copy leaves memory only through an eviction pass, which commits first.
    if (aFile->HasAttribute(krfaTransWriteThrough)) return;
    TkrCacheShardLock lock(*this, ShardFor(aFile, aBlockNum));
    TkrReadOnlyBlock* block = aFile->LookupBlock(aBlockNum);
    if (block == nullptr || block->Loading() || block->Trans() != aTransaction) return;
    TkrModifiedBlock* copy = block->robBlockListTail;
    const TkrCacheBlock* memory = copy != nullptr ? copy->boCacheBlock : nullptr;
    if (memory == nullptr || memory->State() != cbsMapped ||
        copy->InPlaceStoreFor(memory->cbBlock) == nullptr)
        return;
    // To the block's place in the file (SetState asks InPlaceStoreFor again); a failed write leaves it.
    EvictMemory(*copy, [](TkrCacheBlock& aMemory) {
        try {
            aMemory.SetState(cbsStored);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    });
}

TkrCacheBlock* TkrBlockObject::ReleaseCacheBlock(bool aCount, bool aLeaving) {
    MemoryChanging();
    TkrCacheBlock* block = std::exchange(boCacheBlock, nullptr);
    UpdateBlockList(aCount, aLeaving);
    if (block != nullptr) block->cbValidate = nullptr;
    return block;
}

void TkrBlockObject::FreeCacheBlock(bool aCount, bool aLeaving) {
    BufferManager()->DisposeCacheBlock(ReleaseCacheBlock(aCount, aLeaving));
}

void TkrBlockObject::CopyFrom(TkrBlockObject& aOther) {
    if (aOther.boCacheBlock == nullptr) krAssertionFailure(kUnit, __LINE__);
    SetCacheBlock(new TkrCacheBlock(*aOther.boCacheBlock, aOther.boCacheBlock->cbTempStore, this));
}

void TkrBlockObject::MoveFrom(TkrBlockObject& aOther) { SetCacheBlock(aOther.ReleaseCacheBlock(false)); }

void TkrBlockObject::SetCacheBlock(TkrCacheBlock* aBlock) {
    MemoryChanging();
    TkrCacheBlock* old = std::exchange(boCacheBlock, aBlock);
    if (aBlock != nullptr) aBlock->cbValidate = this;
    if (old != nullptr) old->cbValidate = nullptr;
    BufferManager()->DisposeCacheBlock(old);
    UpdateBlockList(false);
}

bool TkrBufferManager::HeldImageCurrent(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction,
                                        TkrBlockNumber aBlockNum,
                                        const TkrReleaseMethod& aRelease) const noexcept {
    const TkrCacheBlock* image = aRelease.Image();
    if (image == nullptr || (aTransaction != nullptr && aTransaction->IsSnapshot())) return false;
    // The held owner is only compared, never followed: the block found now is the live one.
    TkrEpochReader reader;
    const TkrReadOnlyBlock* block = aFile->LookupBlockInBracket(aBlockNum);
    if (block == nullptr || block != aRelease.Owner()) return false;
    if (aTransaction != nullptr && block->Trans() == aTransaction) {
        // The transaction's own copy, whose list only its own thread changes while it has joined no
        // write-through file (as its lock-free hits do).
        if (aTransaction->btWriteThroughFiles != 0) return false;
        const TkrModifiedBlock* copy = block->robBlockListTail;
        return copy != nullptr && !copy->mbDiscarded &&
               copy->boFastImage.load(std::memory_order_acquire) == image;
    }
    return block->boFastImage.load(std::memory_order_acquire) == image;
}

bool TkrBufferManager::CheckHeldImage(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction,
                                      TkrBlockNumber aBlockNum, TkrHeldBlock& aHeld) const noexcept {
    aHeld.SetStamp({});
    const int shard = ShardIndexFor(aFile, aBlockNum);
    // Read before the check looks at anything: a change that the check does not see is made after it (or
    // while the count is odd), and moves the count on.
    const uint64_t changes = bmShards[shard].csImageChanges.load(std::memory_order_acquire);
    if (!HeldImageCurrent(aFile, aTransaction, aBlockNum, aHeld.Release())) return false;
    if ((changes & 1) == 0) aHeld.SetStamp({changes, aTransaction, aBlockNum, shard});
    return true;
}

// ---- TkrCacheShard: the change count of held images ----

void TkrCacheShard::ImagesChanging() noexcept {
    if (csOwner.load(std::memory_order_relaxed) != ThreadToken()) krAssertionFailure(kUnit, __LINE__);
    const uint64_t changes = csImageChanges.load(std::memory_order_relaxed);
    if ((changes & 1) != 0) krAssertionFailure(kUnit, __LINE__);  // brackets do not nest
    // Odd before anything changes: whoever sees a change (through the release that publishes it, or the
    // shard's lock) sees the count moved.
    csImageChanges.store(changes + 1, std::memory_order_relaxed);
}

void TkrCacheShard::ImagesChanged() noexcept {
    // Even once it is made: a reader that reads this count sees the change.
    csImageChanges.store(csImageChanges.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// ---- TkrReleaseMethod, TkrReleaseList ----

void TkrReleaseMethod::operator()(void*& aBlock) {
    if (rmBlock == nullptr) krAssertionFailure(kUnit, __LINE__);
    TkrReadOnlyBlock::Release(rmImage, aBlock);
}

void TkrReleaseList::Release() {
    std::vector<Item> items;
    items.swap(rlItems);
    for (Item& item : items) item.Method(item.Block);
}

// ---- TkrReadOnlyBlock (cache side) ----

TkrReadOnlyBlock::TkrReadOnlyBlock(TkrBufferManager* aBufferManager, TkrBaseFile* aFile,
                                   TkrBlockNumber aBlockNum, bool aNew)
    : TkrBlockObject(aBufferManager, aFile->fiBlockSize, &aBufferManager->ShardFor(aFile, aBlockNum)),
      robFile(aFile),
      robBlockNum(aBlockNum),
      robNew(aNew) {}

TkrReadOnlyBlock::~TkrReadOnlyBlock() = default;

void* TkrReadOnlyBlock::operator new(std::size_t aSize) {
    return TakeKept(kKeptReadOnlyBlocks, aSize, sizeof(TkrReadOnlyBlock));
}

void TkrReadOnlyBlock::operator delete(void* aP) noexcept { Keep(kKeptReadOnlyBlocks, aP); }

void TkrReadOnlyBlock::Release(TkrCacheBlock* aImage, void*& aBlock) noexcept {
    aBlock = nullptr;
    if (aImage != nullptr) aImage->cbRefCount.fetch_sub(1, std::memory_order_release);
}

void TkrBlockObject::PublishFastImage() noexcept {
    if (boCacheBlock != nullptr && boCacheBlock->cbState == cbsMapped) {
        boCacheBlock->cbPublished = true;
        // Publishing where nothing was, or the same image again, makes no held image stale; another image in
        // place of a published one is a change.
        const TkrCacheBlock* before = boFastImage.load(std::memory_order_relaxed);
        if (before != nullptr && before != boCacheBlock)
            boShard->ChangeImages([this] { boFastImage.store(boCacheBlock, std::memory_order_release); });
        else
            boFastImage.store(boCacheBlock, std::memory_order_release);
    }
}

void TkrReadOnlyBlock::PublishCommittedImage() noexcept {
    PublishFastImage();
    const TkrCacheBlock* image = boFastImage.load(std::memory_order_relaxed);
    if (image != nullptr) robFile->NoteImageHint(*this, image);
}

bool TkrBlockObject::FoldFastHits(bool aMoveToTail) {
    TkrBufferManager* bm = BufferManager();
    // Looked at before it is taken: a pass walks objects that nobody used, whose lines it need not claim.
    const uint32_t hits = boFastHits.load(std::memory_order_relaxed) != 0
                              ? boFastHits.exchange(0, std::memory_order_relaxed)
                              : 0;
    if (hits != 0) {
        uint32_t& counter = boBlockCacheHit[cbsMapped];
        counter = hits > kSaturated - counter ? kSaturated : counter + hits;
        boShard->csBlockCacheHit[cbsMapped][boBlockFreqUse ? kFrequent : kRecent][0] += hits;
        boTouched = true;
    }
    if (!aMoveToTail || !boTouched) return false;
    boTouched = false;
    if (boBlockState != cbsStored)
        bm->ListMoveToTail(this, boBlockState, boBlockFreqUse ? kFrequent : kRecent, kResident);
    return true;
}

// One of each per block in the cache and per block a transaction keeps in the temporary storage: each fills
// a size class of the engine heap, and a field more takes the next one (32 bytes a block more).
static_assert(sizeof(TkrReadOnlyBlock) <= 192);
static_assert(sizeof(TkrModifiedBlock) <= 160);

bool TkrReadOnlyBlock::IsIdle() const noexcept {
    return !HasReferences() && robWaiting == 0 && robPinned == 0 && !Loading() && !robUnwritten &&
           robBlockListTail == nullptr && Trans() == nullptr && SnapShotBlockHead() == nullptr &&
           SnapShotLinkHead() == nullptr;
}

void TkrReadOnlyBlock::LeaveCache() {
    TkrBufferManager* bm = BufferManager();
    MemoryChanging();
    if (robBlockListTail != nullptr || SnapShotBlockHead() != nullptr) krAssertionFailure(kUnit, __LINE__);
    if (TkrBaseTransaction* trans = Trans()) trans->RemoveBlock(this);
    robFile->RemoveBlockEntry(this);
    FreeCacheBlock(false);
    for (int level = cbsAllocated; level <= cbsMapped; ++level)
        StopTracking(static_cast<TkrCacheBlockState>(level));
    if (boBlockState != cbsStored) krAssertionFailure(kUnit, __LINE__);
    (void)bm;
    boShard->csRetired.Retire(this, [](void* aObject) { delete static_cast<TkrReadOnlyBlock*>(aObject); });
}

void TkrReadOnlyBlock::LeaveCacheIfIdle() {
    if (boCacheBlock == nullptr && IsIdle()) LeaveCache();
}

void TkrReadOnlyBlock::ValidateImage(void* aBlock) {
    if (robFile->fiHeaderAccessFactory) robFile->fiHeaderAccessFactory->ValidateBlock(aBlock, robBlockNum);
}

// A thread that waits for a block's load (on its own stack, in its shard's list while it waits): a load that
// fails leaves its failure here.
struct TkrLoadWaiter {
    const TkrReadOnlyBlock* Block;
    std::exception_ptr Failure;
    TkrLoadWaiter* Next;
};

namespace {

// A copy of aFailure as the first of the classes E, Rest... it is of (most derived first), or nullptr.
template <class E, class... Rest>
std::exception_ptr CopyAsFirstOf(const std::exception_ptr& aFailure) {
    try {
        std::rethrow_exception(aFailure);
    } catch (const E& e) {
        return std::make_exception_ptr(e);
    } catch (...) {
    }
    if constexpr (sizeof...(Rest) != 0)
        return CopyAsFirstOf<Rest...>(aFailure);
    else
        return nullptr;
}

// A copy of a failed read's exception for one of the threads that waited for the read, of the class the
// read raised (those a read raises; another engine error as the engine's base class, with its code, text and
// details): each thread handles an object of its own, which the others do not see change or go. nullptr
// stays nullptr; what cannot be copied is shared.
std::exception_ptr CopyOfFailure(const std::exception_ptr& aFailure) noexcept {
    if (!aFailure) return nullptr;
    try {
        if (std::exception_ptr copy =
                CopyAsFirstOf<EkrPositionalPosixFileException, EkrBasePosixFileException,
                              EkrBaseFileException, EkrFileHeaderAccessException, EkrServerOSException,
                              EkrServerException, EkrBaseException, std::bad_alloc, std::runtime_error>(
                    aFailure))
            return copy;
    } catch (...) {
        // No memory for the copy: the waiters share the one object.
    }
    return aFailure;
}

// Takes the waiters of aBlock out of aShard's list, each given aFailure.
void TakeOutWaiters(TkrCacheShard& aShard, const TkrReadOnlyBlock* aBlock,
                    const std::exception_ptr& aFailure) noexcept {
    for (TkrLoadWaiter** at = &aShard.csLoadWaiters; *at != nullptr;) {
        TkrLoadWaiter* waiter = *at;
        if (waiter->Block != aBlock) {
            at = &waiter->Next;
            continue;
        }
        waiter->Failure = CopyOfFailure(aFailure);
        *at = waiter->Next;
    }
}

}  // namespace

void TkrReadOnlyBlock::BeginLoad() noexcept {
    // Waiters of the block still listed waited for a load that ended well: this load's failure is not theirs.
    if (boShard->csLoadWaiters != nullptr) TakeOutWaiters(*boShard, this, nullptr);
    robLoadState.store(kLoading, std::memory_order_relaxed);
}

void TkrReadOnlyBlock::EndLoad(std::exception_ptr aFailure) noexcept {
    if (boShard->csLoadWaiters != nullptr) TakeOutWaiters(*boShard, this, aFailure);
    if ((robLoadState.exchange(0, std::memory_order_release) & kLoadWaited) != 0) robLoadState.notify_all();
}

TkrLockHolds TkrReadOnlyBlock::StartLoad(TkrCacheShard* aPassShard, bool aHandOut) {
    TkrBufferManager* bm = BufferManager();
    TkrCacheShard& shard = *boShard;
    // The pass below starts at the least recent blocks of the shard, whose objects another thread touched
    // last: their loads start now, to overlap with the new memory and its filing.
    if (aPassShard != nullptr)
        for (int side = kRecent; side <= kFrequent; ++side)
            if (const TkrBlockObject* oldest = aPassShard->csLists[cbsMapped].Head[side][kResident])
                __builtin_prefetch(oldest, 1);
    TkrBaseTempStorage* store = robFile->fiTempStore != nullptr ? robFile->fiTempStore : bm->bmTempStore;
    MemoryChanging();
    boCacheBlock = new TkrCacheBlock(robFile->fiBlockSize, store, this);
    // A miss: counted at level stored, where an object without memory is filed.
    UpdateBlockList(true);
    BeginLoad();
    TkrCacheBlock* memory = boCacheBlock;
    memory->cbWriteProtected = false;
    // Counted under the shard; a failed pass or read takes it back.
    shard.csBlocksRead.store(shard.csBlocksRead.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
    try {
        // The pass passes over this block: it is loading.
        if (aPassShard != nullptr) bm->RemoveExcessBlocksAsNeededFor(*aPassShard);
    } catch (...) {
        UndoLoad(nullptr);
        throw;
    }
    if (aHandOut) {
        // The loader publishes the image without the lock: it is freed through the epoch, as every
        // published one. The entry's hint may name it now (hints are only prefetched).
        memory->cbPublished = true;
        memory->cbRefCount.fetch_add(1, std::memory_order_seq_cst);
        robFile->NoteImageHint(*this, memory);
    }
    return bm->ReleaseLockFully(shard);
}

void TkrReadOnlyBlock::UndoLoad(std::exception_ptr aFailure) {
    TkrCacheShard& shard = *boShard;
    shard.csBlocksRead.store(shard.csBlocksRead.load(std::memory_order_relaxed) - 1,
                             std::memory_order_relaxed);
    // The unfilled memory must not stay as the block's image; whoever waited gets the failure.
    FreeCacheBlock(false);
    EndLoad(aFailure);
    if (IsIdle()) LeaveCache();
}

void TkrReadOnlyBlock::Load(TkrCacheShard* aPassShard) {
    if (boCacheBlock != nullptr || robNew) return;
    TkrBufferManager* bm = BufferManager();
    const TkrLockHolds holds = StartLoad(aPassShard, false);
    try {
        robFile->ReadBlock(this);
    } catch (...) {
        bm->ReacquireLock(holds);
        UndoLoad(std::current_exception());
        throw;
    }
    bm->ReacquireLock(holds);
    MarkFilled(*boCacheBlock);
    EndLoad();
}

void TkrReadOnlyBlock::MarkFilled(TkrCacheBlock& aImage) {
    krCountSessionStat(sscBlocksRead, 1);
    aImage.cbWriteProtected = true;
    robLastLSN = krBlockLSN(aImage.cbBlock);
}

void* TkrReadOnlyBlock::LoadAndHandOut(TkrCacheShard& aShard, TkrReleaseMethod& aRelease) {
    TkrBufferManager* bm = BufferManager();
    TkrLockHolds holds;
    try {
        holds = StartLoad(&aShard, true);
    } catch (...) {
        bm->UnlockShard(aShard);
        throw;
    }
    // Nobody but the loader changes the memory of a loading block, or the object's memory: both are read
    // without the lock.
    TkrCacheBlock* image = boCacheBlock;
    try {
        robFile->ReadBlock(this);
    } catch (...) {
        bm->ReacquireLock(holds);
        image->cbRefCount.fetch_sub(1, std::memory_order_release);
        UndoLoad(std::current_exception());
        bm->UnlockShard(aShard);
        throw;
    }
    MarkFilled(*image);
    // Published before the load ends (release, both): a shard holder that sees the load ended, and a
    // lock-free reader that finds the image, see what the read filled in. A pass that withdrew the image
    // meanwhile (it found it loading, and referenced) only makes the next reader publish it again under the
    // lock. The reference taken for the caller keeps the object in the cache until it gives the image back,
    // the waiters woken here included.
    boFastImage.store(image, std::memory_order_release);
    if ((robLoadState.exchange(0, std::memory_order_release) & kLoadWaited) != 0) robLoadState.notify_all();
    aRelease = TkrReleaseMethod(this, image);
    return image->cbBlock;
}

TkrEvictResult TkrReadOnlyBlock::CheckedEvict(bool aForce) {
    // Lock-free readers see the image withdrawn before the references are checked.
    MemoryChanging();
    if (HasReferences() || robWaiting > 0 || robPinned > 0 || Loading()) return erBusy;
    TkrBufferManager* bm = BufferManager();
    const TkrCacheBlockState level = MemoryLevel();
    if (robUnwritten) {
        if (bm->bmUseAllocated && level == cbsMapped) return Evict(aForce) ? erThis : erNone;
        return erBusy;
    }
    if (robFile->HasAttribute(krfaTemporary) && !robNew) return Evict(aForce) ? erThis : erNone;
    if (level == cbsAllocated || (level == cbsMapped && !bm->bmUseAllocated) ||
        (aForce && boShard->csPhysicalEmergencyNow && level != cbsStored)) {
        // Without its memory an idle object leaves (the references were checked above).
        const bool leaving = IsIdle();
        FreeCacheBlock(true, leaving);
        if (leaving) LeaveCache();
        return erThis;
    }
    if (level == cbsMapped) return Evict(aForce) ? erThis : erNone;
    return erNone;
}

// ---- TkrBlockSnapShot, TkrScratchBlock (cache side) ----

TkrEvictResult TkrBlockSnapShot::CheckedEvict(bool aForce) {
    TkrReadOnlyBlock* block = bssReadOnlyBlock;
    if (boCacheBlock != nullptr && boCacheBlock->HasReferences()) return erBusy;
    if (bssLinkRefCount == 0) {
        // Its snapshot transactions are gone; it stays only while a failed commit may need it back.
        if (block->PreCommitSnapShot() == this) return erBusy;
        delete this;
        block->LeaveCacheIfIdle();
        return erThis;
    }
    return Evict(aForce) ? erThis : erNone;
}

TkrScratchBlock::TkrScratchBlock(TkrBufferManager* aBufferManager, TkrBlockSizeAll aSize, uint32_t aID)
    : TkrBlockObject(aBufferManager, aSize, &aBufferManager->Shard(0)), sbID(aID) {}

TkrEvictResult TkrScratchBlock::CheckedEvict(bool aForce) {
    if (sbRefCount > 0) return erBusy;
    return Evict(aForce) ? erThis : erNone;
}

// ---- TkrShardMutex ----

void TkrShardMutex::WakeOne() noexcept { os::WakeOneOnAddress(smState); }

void TkrShardMutex::LockContended() noexcept {
    // Shard locks are held for short stretches (a read from the file happens outside): watch the word a
    // while, reading only, with pauses that double up to a bound, so that waiting threads do not take the
    // cache line from the holder.
    constexpr int kRounds = 12;
    constexpr uint32_t kMaxPause = 128;
    uint32_t pause = 1;
    for (int round = 0; round < kRounds; ++round) {
        for (uint32_t i = 0; i < pause; ++i) os::CpuRelax();
        if (pause < kMaxPause) pause <<= 1;
        if (smState.load(std::memory_order_relaxed) == kFree) {
            uint32_t expected = kFree;
            if (smState.compare_exchange_weak(expected, kHeld, std::memory_order_acquire,
                                              std::memory_order_relaxed))
                return;
        }
    }
    // Then sleep; a word marked as having sleepers makes the holder wake one as it lets go.
    while (smState.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree)
        os::WaitOnAddress(smState, kHeldWithSleepers);
}

// ---- TkrBufferManager: life, lists, lock ----

TkrBufferManager::TkrBufferManager(const std::filesystem::path& aTempDir) : bmTempDir(aTempDir) {
    for (int i = 0; i < krCacheShardCount; ++i) {
        bmShards[i].csIndex = i;
        bmShards[i].csBufferManager = this;
    }
    SetMaxRAM(10);
    SetTempStoreSize(0);
    bmCacheIsColdCheckState = cbsAllocated;
    bmCacheIsCold = true;
}

template <class F>
void TkrBufferManager::ForEachFile(F&& aVisit) {
    std::lock_guard guard(bmFilesLock);
    for (TkrBaseFile* file : bmFiles) aVisit(file);
}

TkrBufferManager::~TkrBufferManager() {
    Lock();
    // Every file should have been removed; whatever is left is dropped so that no memory is lost.
    std::vector<TkrBaseFile*> files;
    ForEachFile([&files](TkrBaseFile* aFile) { files.push_back(aFile); });
    for (TkrBaseFile* file : files) {
        if (file->CachedBlockCount() != 0)
            RemoveFile(file);
        else
            DetachFile(file);
    }
    for (TkrScratchBlock* block : bmScratchBlocks) delete block;
    bmScratchBlocks.clear();
    for (TkrCacheShard& shard : bmShards) {
        // Orphans still referenced belong to readers that outlived the cache: their memory goes anyway.
        for (TkrCacheBlock* orphan : shard.csOrphans) orphan->cbRefCount.store(0);
        FreeOrphans(shard);
        shard.csRetired.Collect();
        ReleaseSpares(shard);
    }
    Unlock();
}

void TkrBufferManager::Lock() {
    const void* me = ThreadToken();
    if (bmShards[0].csOwner.load(std::memory_order_relaxed) == me) {
        // Held already (shard 0 is only ever taken with all the others): one more hold of the whole.
        ++bmWholeNested;
        return;
    }
    // Lock order: shard 0 first, then the block shards in ascending order; a thread that holds one block
    // shard alone would take the others out of order.
    for (int i = 1; i < krCacheShardCount; ++i)
        if (bmShards[i].csOwner.load(std::memory_order_relaxed) == me) krAssertionFailure(kUnit, __LINE__);
    for (TkrCacheShard& shard : bmShards) LockShard(shard);
}

bool TkrBufferManager::TryLock() noexcept {
    const void* me = ThreadToken();
    if (bmShards[0].csOwner.load(std::memory_order_relaxed) == me) {
        ++bmWholeNested;
        return true;
    }
    // In the order of Lock: shard 0 first, so every shard counts as part of the whole lock.
    int taken = 0;
    for (; taken < krCacheShardCount; ++taken) {
        TkrCacheShard& shard = bmShards[taken];
        if (!shard.csMutex.TryLock()) break;
        shard.csOwner.store(me, std::memory_order_relaxed);
        shard.csDepth = 1;
        shard.csAlone = false;
    }
    if (taken == krCacheShardCount) return true;
    while (taken > 0) UnlockShard(bmShards[--taken]);
    return false;
}

void TkrBufferManager::Unlock() noexcept {
    if (bmWholeNested > 0) {
        --bmWholeNested;
        return;
    }
    for (int i = krCacheShardCount - 1; i >= 0; --i) UnlockShard(bmShards[i]);
}

void TkrBufferManager::LockShard(TkrCacheShard& aShard) {
    const void* me = ThreadToken();
    if (aShard.csOwner.load(std::memory_order_relaxed) == me) {
        ++aShard.csDepth;
        return;
    }
    aShard.csMutex.Lock();
    aShard.csOwner.store(me, std::memory_order_relaxed);
    aShard.csDepth = 1;
    // Taken as part of the whole lock (shard 0 is held already, or is this one): counts go straight to the
    // cache-wide counters.
    aShard.csAlone = bmShards[0].csOwner.load(std::memory_order_relaxed) != me;
    if (aShard.csAlone) krEpochEnter();
}

void TkrBufferManager::UnlockShard(TkrCacheShard& aShard) noexcept {
    if (--aShard.csDepth > 0) return;
    PublishPages(aShard);
    // The last hold of the thread goes with a shard held alone, or with shard 0, the whole lock's last.
    const bool alone = aShard.csAlone;
    const bool last = alone || aShard.csIndex == 0;
    aShard.csAlone = false;
    aShard.csOwner.store(nullptr, std::memory_order_relaxed);
    aShard.csMutex.Unlock();
    if (alone) krEpochLeave();
    if (last) AfterLastUnlock();
}

bool TkrBufferManager::TryLockShardAlone(TkrCacheShard& aShard) noexcept {
    if (!aShard.csMutex.TryLock()) return false;
    aShard.csOwner.store(ThreadToken(), std::memory_order_relaxed);
    aShard.csDepth = 1;
    aShard.csAlone = true;
    krEpochEnter();
    return true;
}

void TkrBufferManager::PublishPages(TkrCacheShard& aShard) noexcept {
    if (!aShard.csPending) return;
    aShard.csPending = false;
    for (int level = 0; level < 3; ++level)
        for (int side = 0; side < 2; ++side)
            for (int kind = 0; kind < 2; ++kind)
                if (int32_t& pages = aShard.csLists[level].Pending[side][kind]; pages != 0) {
                    bmBlockListCount[level][side][kind].fetch_add(pages, std::memory_order_relaxed);
                    pages = 0;
                }
}

bool TkrBufferManager::HoldsAll() const noexcept {
    // Shard 0 is only ever taken as part of the whole lock.
    return bmShards[0].csOwner.load(std::memory_order_relaxed) == ThreadToken();
}

TkrCacheShard& TkrBufferManager::ShardFor(const TkrBaseFile* aFile, TkrBlockNumber aBlockNum) noexcept {
    return bmShards[ShardIndexFor(aFile, aBlockNum)];
}

int64_t TkrBufferManager::BlocksRead() const noexcept {
    int64_t read = bmBlocksRead.load(std::memory_order_relaxed);
    for (const TkrCacheShard& shard : bmShards) read += shard.csBlocksRead.load(std::memory_order_relaxed);
    return read;
}

int32_t TkrBufferManager::InUseCount() {
    int32_t count = 0;
    ForEachFile([&count](TkrBaseFile* aFile) { count += aFile->CachedBlockCount(); });
    return count;
}

void TkrBufferManager::DisposeCacheBlock(TkrCacheBlock* aBlock) noexcept {
    if (aBlock == nullptr) return;
    TkrCacheShard& shard = *aBlock->cbShard;
    aBlock->cbValidate = nullptr;
    if (aBlock->HasReferences()) {
        shard.csOrphans.push_back(aBlock);
        return;
    }
    // Nobody holds the memory (a lock-free reader that saw the image published finds it withdrawn before
    // it reads a byte of it), so the shard's next miss may take it over.
    KeepSpare(shard, aBlock);
    if (!aBlock->cbPublished) {
        delete aBlock;
        return;
    }
    // A lock-free reader may still be about to count a reference on it: the memory goes now, the object
    // when no such reader is left.
    aBlock->ReleaseMemory();
    shard.csRetired.Retire(aBlock, [](void* aObject) { delete static_cast<TkrCacheBlock*>(aObject); });
}

bool TkrBufferManager::KeepSpare(TkrCacheShard& aShard, TkrCacheBlock* aBlock) noexcept {
    if (aBlock->cbState != cbsMapped || aBlock->cbHandle == nullptr) return false;
    if (!aShard.KeepSpare(aBlock->cbSize, aBlock->cbHandle, aBlock->cbBlock)) return false;
    aBlock->cbHandle = nullptr;
    aBlock->cbBlock = nullptr;
    aBlock->cbState = cbsStored;
    aBlock->cbTempNum = TkrCacheBlock::kNoTempNum;
    return true;
}

void TkrBufferManager::ReleaseSpares(TkrCacheShard& aShard) noexcept {
    TkrCacheBlock::ReleaseKeptMemory();
    for (int size = 0; size < krBlockSizeAllCount; ++size) {
        TkrMapableBlockHandle handle;
        void* address;
        while (aShard.TakeSpare(static_cast<TkrBlockSizeAll>(size), handle, address)) {
            try {
                krUnpinMappingBlock(handle, address);
                krReleaseMappingBlock(handle);
            } catch (const std::exception&) {
                // The memory manager refused its own block: nothing left to give back.
            }
        }
    }
}

void TkrBufferManager::FreeOrphans(TkrCacheShard& aShard) noexcept {
    if (aShard.csOrphans.empty()) return;
    std::vector<TkrCacheBlock*> orphans;
    orphans.swap(aShard.csOrphans);
    for (TkrCacheBlock* orphan : orphans) DisposeCacheBlock(orphan);
}

namespace {

// The links of one list of a shard, without its page count.
void LinkAtTail(TkrCacheShard& aShard, TkrBlockObject* aObject, TkrCacheBlockState aLevel, int aSide,
                int aKind) {
    const int slot = TkrBlockObject::ListSlot(aLevel);
    TkrBlockObject*& tail = aShard.csLists[aLevel].Tail[aSide][aKind];
    aObject->boBlockPrev[slot] = tail;
    aObject->boBlockNext[slot] = nullptr;
    if (tail != nullptr)
        tail->boBlockNext[slot] = aObject;
    else
        aShard.csLists[aLevel].Head[aSide][aKind] = aObject;
    tail = aObject;
}

void Unlink(TkrCacheShard& aShard, TkrBlockObject* aObject, TkrCacheBlockState aLevel, int aSide, int aKind) {
    const int slot = TkrBlockObject::ListSlot(aLevel);
    TkrBlockObject* prev = aObject->boBlockPrev[slot];
    TkrBlockObject* next = aObject->boBlockNext[slot];
    if (prev != nullptr)
        prev->boBlockNext[slot] = next;
    else
        aShard.csLists[aLevel].Head[aSide][aKind] = next;
    if (next != nullptr)
        next->boBlockPrev[slot] = prev;
    else
        aShard.csLists[aLevel].Tail[aSide][aKind] = prev;
    aObject->boBlockPrev[slot] = aObject->boBlockNext[slot] = nullptr;
}

}  // namespace

void TkrBufferManager::CountPages(TkrCacheShard& aShard, TkrCacheBlockState aLevel, int aSide, int aKind,
                                  int32_t aPages) noexcept {
    aShard.csLists[aLevel].Count[aSide][aKind] += aPages;
    if (aShard.csAlone) {
        aShard.csLists[aLevel].Pending[aSide][aKind] += aPages;
        aShard.csPending = true;
    } else {
        bmBlockListCount[aLevel][aSide][aKind].fetch_add(aPages, std::memory_order_relaxed);
    }
}

void TkrBufferManager::ListAppend(TkrBlockObject* aObject, TkrCacheBlockState aLevel, int aSide, int aKind) {
    TkrCacheShard& shard = *aObject->boShard;
    LinkAtTail(shard, aObject, aLevel, aSide, aKind);
    CountPages(shard, aLevel, aSide, aKind, krBlockPages(aObject->boBlockSize));
    if (aKind == kResident) ++shard.csResidentAppends[aLevel];
}

void TkrBufferManager::ListRemove(TkrBlockObject* aObject, TkrCacheBlockState aLevel, int aSide, int aKind) {
    TkrCacheShard& shard = *aObject->boShard;
    Unlink(shard, aObject, aLevel, aSide, aKind);
    CountPages(shard, aLevel, aSide, aKind, -krBlockPages(aObject->boBlockSize));
}

void TkrBufferManager::ListMoveToTail(TkrBlockObject* aObject, TkrCacheBlockState aLevel, int aSide,
                                      int aKind) {
    TkrCacheShard& shard = *aObject->boShard;
    if (shard.csLists[aLevel].Tail[aSide][aKind] == aObject) return;
    // The page counts stay as they are.
    Unlink(shard, aObject, aLevel, aSide, aKind);
    LinkAtTail(shard, aObject, aLevel, aSide, aKind);
}

TkrLockHolds TkrBufferManager::ReleaseLockFully(TkrCacheShard& aShard) noexcept {
    TkrLockHolds holds;
    const bool all = HoldsAll();
    holds.All = all;
    const auto release = [&holds, this](TkrCacheShard& aHeld) {
        holds.Depth[aHeld.csIndex] = aHeld.csDepth;
        PublishPages(aHeld);
        const bool alone = aHeld.csAlone;
        aHeld.csAlone = false;
        aHeld.csDepth = 0;
        aHeld.csOwner.store(nullptr, std::memory_order_relaxed);
        aHeld.csMutex.Unlock();
        if (alone) krEpochLeave();
    };
    if (all) {
        holds.WholeNested = bmWholeNested;
        bmWholeNested = 0;
        for (int i = krCacheShardCount - 1; i >= 0; --i) release(bmShards[i]);
    } else {
        // One block shard held alone: the others are not looked at (every miss comes here twice).
        holds.Alone = aShard.csIndex;
        release(aShard);
    }
    AfterLastUnlock();
    return holds;
}

void TkrBufferManager::ReacquireLock(const TkrLockHolds& aHolds) {
    const auto reacquire = [&aHolds, this](int aIndex) {
        if (aHolds.Depth[aIndex] == 0) return;
        TkrCacheShard& shard = bmShards[aIndex];
        shard.csMutex.Lock();
        shard.csOwner.store(ThreadToken(), std::memory_order_relaxed);
        shard.csDepth = aHolds.Depth[aIndex];
        shard.csAlone = !aHolds.All;
        if (shard.csAlone) krEpochEnter();
    };
    if (!aHolds.All) {
        reacquire(aHolds.Alone);
        return;
    }
    for (int i = 0; i < krCacheShardCount; ++i) reacquire(i);
    bmWholeNested = aHolds.WholeNested;
}

void TkrBufferManager::WaitForLoad(TkrReadOnlyBlock* aBlock) {
    std::atomic<uint32_t>& state = aBlock->robLoadState;
    // Marked as waited for, so that the loader wakes the sleepers as it ends the load (a plain read's loader
    // ends it without the lock); a load that ended meanwhile is not waited for.
    uint32_t seen = state.load(std::memory_order_acquire);
    while (seen != 0 && (seen & TkrReadOnlyBlock::kLoadWaited) == 0 &&
           !state.compare_exchange_weak(seen, seen | TkrReadOnlyBlock::kLoadWaited, std::memory_order_acquire,
                                        std::memory_order_acquire)) {
    }
    if (seen == 0) return;
    // Listed and counted: the object stays in the cache, and a failed load leaves its failure here.
    TkrCacheShard& shard = *aBlock->boShard;
    TkrLoadWaiter waiter{aBlock, nullptr, shard.csLoadWaiters};
    shard.csLoadWaiters = &waiter;
    ++aBlock->robWaiting;
    const TkrLockHolds holds = ReleaseLockFully(shard);
    for (uint32_t now = state.load(std::memory_order_acquire); now != 0;
         now = state.load(std::memory_order_acquire))
        state.wait(now, std::memory_order_acquire);
    ReacquireLock(holds);
    --aBlock->robWaiting;
    for (TkrLoadWaiter** at = &shard.csLoadWaiters; *at != nullptr; at = &(*at)->Next)
        if (*at == &waiter) {
            *at = waiter.Next;
            break;
        }
    if (waiter.Failure) {
        // The last waiter of a failed load takes the object out (the loader left it to its waiters).
        aBlock->LeaveCacheIfIdle();
        std::rethrow_exception(waiter.Failure);
    }
}

// ---- budgets ----

TkrCacheMemoryStatusSource TkrBufferManager::SetMemoryStatusSource(TkrCacheMemoryStatusSource aSource) {
    return gMemoryStatusSource.exchange(aSource != nullptr ? aSource : &SystemMemoryStatus);
}

void TkrBufferManager::SetMaxRAM(int32_t aMegabytes) {
    TkrBufferManagerLock guard(*this);
    TkrCacheMemoryStatus status;
    if (!gMemoryStatusSource.load()(status)) SystemMemoryStatus(status);
    const int64_t physicalMB = static_cast<int64_t>(status.TotalPhysical / 1048576);
    int64_t maxRAM = aMegabytes;
    const bool physical = krPhysicalMemoryPossible();
    if (physical) {
        maxRAM = std::min<int64_t>(maxRAM, (physicalMB - 512) * 9 / 10);
        if (maxRAM < 1) throw os::Exception(u"Not enough memory for AWE support.");
    } else {
        maxRAM = std::min<int64_t>(maxRAM, physicalMB * 8 / 10);
    }
    maxRAM = std::max<int64_t>(maxRAM, 0);
    const int64_t virtualMB =
        std::max<int64_t>(static_cast<int64_t>(status.TotalVirtual / 1048576) - 1024, 16);
    const int64_t mapped = std::min<int64_t>(maxRAM, physical ? virtualMB / 6 : virtualMB);
    const int64_t allocated = physical ? maxRAM - mapped : 0;
    bmMaxRAM = static_cast<int32_t>(maxRAM);
    for (int side = kRecent; side <= kFrequent; ++side) {
        bmMaxPages[cbsMapped][side].store(static_cast<int32_t>(mapped * 128), std::memory_order_relaxed);
        bmMaxPages[cbsAllocated][side].store(static_cast<int32_t>(allocated * 128),
                                             std::memory_order_relaxed);
    }
    RefreshMappedBudget();
    bmUseAllocated = allocated > 0;
    bmCacheIsColdCheckState = allocated > 0 ? cbsAllocated : cbsMapped;
}

int64_t TkrBufferManager::AvailableRAM() {
    TkrBufferManagerLock guard(*this);
    TkrCacheMemoryStatus status;
    if (!gMemoryStatusSource.load()(status)) return 0;
    auto unused = [this](TkrCacheBlockState aLevel) {
        return static_cast<int64_t>(BudgetPages(aLevel) - ResidentPages(aLevel)) * 4096;
    };
    const int64_t unusedMapped = unused(cbsMapped);
    const int64_t unusedAllocated = krPhysicalMemoryPossible() ? unused(cbsAllocated) : 0;
    const int64_t byVirtual =
        std::max<int64_t>(static_cast<int64_t>(status.AvailableVirtual) - unusedMapped - 268435456, 0);
    const int64_t byPhysical = std::max<int64_t>(
        static_cast<int64_t>(status.AvailablePhysical) - unusedMapped - unusedAllocated - 33554432, 0);
    return std::min(byVirtual, byPhysical);
}

// ---- temporary storage ----

int32_t TkrBufferManager::TempStoreSize() {
    TkrBufferManagerLock guard(*this);
    return static_cast<int32_t>(bmTempStore->Size() / 1048576);
}

void TkrBufferManager::SetTempStoreSize(int32_t aMegabytes) {
    TkrBufferManagerLock guard(*this);
    TkrBaseTempStorage* old = bmTempStore;
    std::unique_ptr<TkrBaseTempStorage> store;
    TkrBaseTempStorageClass cls = krDefaultTempStorageClass();
    std::exception_ptr failure;
    if (aMegabytes > 0 && cls != nullptr) {
        try {
            store = cls->Create(bmTempDir);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!store) store = std::make_unique<TkrNullTempStorage>();
    store = std::make_unique<TkrLockedTempStorage>(std::move(store), bmStoredBytes,
                                                   [this] { RefreshMappedBudget(); });
    bmTempStore = store.get();
    // The storages before stay until the buffer manager goes: blocks stored there keep their place, and
    // a file that is not in the cache now may still name one. Files in the cache move to the new one.
    bmTempStores.push_back(std::move(store));
    // Memory that is not stored in the old storage spills to the new one from now on.
    auto retarget = [&](TkrBlockObject* aObject) {
        TkrCacheBlock* memory = aObject->boCacheBlock;
        if (memory != nullptr && memory->cbTempStore == old && memory->cbState != cbsStored)
            memory->cbTempStore = bmTempStore;
    };
    ForEachFile([&](TkrBaseFile* aFile) {
        if (aFile->fiTempStore == old) aFile->fiTempStore = bmTempStore;
        for (TkrReadOnlyBlock* b : aFile->CachedBlocks()) {
            retarget(b);
            for (TkrModifiedBlock* copy = b->robBlockListTail; copy != nullptr; copy = copy->mbPrev)
                retarget(copy);
            for (TkrBlockSnapShot* image = b->SnapShotBlockHead(); image != nullptr;
                 image = image->bssBlockNext)
                retarget(image);
            if (b->robPreCommitImage != nullptr && b->robPreCommitImage->cbTempStore == old &&
                b->robPreCommitImage->cbState != cbsStored)
                b->robPreCommitImage->cbTempStore = bmTempStore;
        }
    });
    for (TkrScratchBlock* block : bmScratchBlocks) retarget(block);
    if (failure) std::rethrow_exception(failure);
}

// ---- statistics ----

namespace {

// The temporary-storage class whose rows the statistics show: the registered one, or the null storage.
TkrBaseTempStorageClass StatsTempStorageClass() {
    TkrBaseTempStorageClass cls = krDefaultTempStorageClass();
    return cls != nullptr ? cls : TkrNullTempStorage::ClassRef();
}

std::u16string AweEditionText() {
    return krPhysicalMemoryPossible() ? u"Yes, Active" : krPhysicalMemoryReady() ? u"Yes, Inactive" : u"No";
}

// The value of each statistics row, by row number.
using StatsValues = std::array<std::u16string, 22>;

// The rows of the statistics (caption and row number); rows marked AWE only with physical memory.
template <class TAdd>
void StatsRows(TAdd&& aAdd) {
    const bool awe = krPhysicalMemoryPossible();
    const std::u16string m = awe ? u" Mapped " : u" ";
    aAdd(u"AWE Edition", 0);
    if (awe) {
        aAdd(u"Block Cache Allocated Available", 1);
        aAdd(u"Block Cache Allocated Used", 2);
    }
    aAdd(u"Block Cache" + m + u"Available", 3);
    aAdd(u"Block Cache" + m + u"Used", 4);
    aAdd(u"Block Cache Miss", 5);
    if (awe) {
        aAdd(u"Block Cache Hit Allocated", 6);
        aAdd(u"Block Cache Hit Allocated (Bulk Loaded)", 7);
    }
    aAdd(u"Block Cache Hit" + m, 8);
    aAdd(u"Block Cache Eviction" + m, 9);
    if (awe) {
        aAdd(u"Block Cache Eviction Allocated", 10);
        aAdd(u"Block Cache Eviction Allocated (Bulk Loaded)", 11);
    }
    aAdd(u"Transactions Commited", 12);
    aAdd(u"Transactions Commited Nested", 13);
    aAdd(u"Transactions Rolledback", 14);
    aAdd(u"Transactions Rolledback Nested", 15);
    aAdd(u"Transactions Deadlocked", 16);
    aAdd(u"Transactions Corrupted", 17);
    if (awe) {
        aAdd(u"Bulk Block Loading", 18);
        aAdd(u"Bulk Block Loads", 19);
    }
    aAdd(u"Blocks Read", 20);
    aAdd(u"Blocks Written", 21);
}

}  // namespace

void TkrBufferManager::GetStatsCaptions(std::vector<std::u16string>& aList) {
    StatsRows([&](std::u16string aCaption, int) { aList.push_back(std::move(aCaption)); });
    StatsTempStorageClass()->GetStatsCaptions(aList);
}

void TkrBufferManager::GetStatsValuesStatic(std::vector<std::u16string>& aList) {
    StatsValues values;
    values.fill(u"0");
    values[0] = AweEditionText();
    for (int row = 1; row <= 4; ++row) values[row] = u"0 kbyte";
    values[18] = u"Inactive";
    StatsRows([&](const std::u16string&, int aRow) { aList.push_back(values[aRow]); });
    StatsTempStorageClass()->GetStatsValuesStatic(aList);
}

void TkrBufferManager::FoldAllFastHits() {
    ForEachFile([](TkrBaseFile* aFile) {
        for (TkrReadOnlyBlock* b : aFile->CachedBlocks()) {
            b->FoldFastHits(false);
            for (TkrModifiedBlock* copy = b->robBlockListTail; copy != nullptr; copy = copy->mbPrev)
                copy->FoldFastHits(false);
        }
    });
}

namespace {

// The slot numbers of TkrThreadSlotCount that live threads hold, one bit each. A number is taken with an
// acquire and handed back with a release, so a thread that takes one sees everything the thread before
// it added to that slot of every count.
std::atomic<uint64_t> gThreadSlotsTaken{0};
static_assert(TkrThreadSlotCount::kSlots == 64);

constexpr int32_t kNoThreadSlot = -1;      // not taken yet
constexpr int32_t kSharedThreadSlot = -2;  // none was free, or the thread is ending: the shared count

}  // namespace

constinit thread_local int32_t detail::tThreadSlot = kNoThreadSlot;

namespace {
using detail::tThreadSlot;

// Hands the thread's slot number back when the thread ends; the thread counts in the shared count after.
struct ThreadSlotOwner {
    int32_t slot = kNoThreadSlot;
    ~ThreadSlotOwner() {
        tThreadSlot = kSharedThreadSlot;
        if (slot >= 0) gThreadSlotsTaken.fetch_and(~(uint64_t{1} << slot), std::memory_order_release);
    }
};
thread_local ThreadSlotOwner tThreadSlotOwner;

[[gnu::noinline]] int32_t TakeThreadSlot() noexcept {
    uint64_t taken = gThreadSlotsTaken.load(std::memory_order_relaxed);
    int32_t slot = kSharedThreadSlot;
    while (taken != ~uint64_t{0}) {
        const int32_t free = __builtin_ctzll(~taken);
        if (gThreadSlotsTaken.compare_exchange_weak(taken, taken | (uint64_t{1} << free),
                                                    std::memory_order_acquire, std::memory_order_relaxed)) {
            slot = free;
            break;
        }
    }
    tThreadSlotOwner.slot = slot;
    tThreadSlot = slot;
    return slot;
}

}  // namespace

void TkrThreadSlotCount::AddWithoutSlot(int64_t aCount) noexcept {
    if (tThreadSlot == kNoThreadSlot && TakeThreadSlot() >= 0) return Add(aCount);
    tscShared.fetch_add(aCount, std::memory_order_relaxed);
}

int64_t TkrThreadSlotCount::Load() const noexcept {
    int64_t sum = tscShared.load(std::memory_order_relaxed);
    for (const Slot& s : tscSlots) sum += s.Value.load(std::memory_order_relaxed);
    return sum;
}

namespace {

// A counter of every shard added up: [level][side][bulk loaded].
int64_t SumShards(const TkrCacheShard* aShards, int64_t const (TkrCacheShard::*aCounter)[3][2][2],
                  TkrCacheBlockState aLevel, int aSide, int aBulk) {
    int64_t sum = 0;
    for (int i = 0; i < krCacheShardCount; ++i) sum += (aShards[i].*aCounter)[aLevel][aSide][aBulk];
    return sum;
}

}  // namespace

void TkrBufferManager::GetStatsValues(std::vector<std::u16string>& aList) {
    TkrBufferManagerLock guard(*this);
    FoldAllFastHits();
    const uint64_t now = Now();
    auto recent = [now](uint64_t aTick) { return aTick != 0 && now - aTick < 5000; };
    StatsValues values;
    values[0] = AweEditionText();
    values[1] = KByte(BudgetPages(cbsAllocated));
    values[2] = KByte(ResidentPages(cbsAllocated)) +
                (recent(bmPhysicalEmergency) ? u" <physical memory limit reached>" : u"");
    values[3] = KByte(BudgetPages(cbsMapped));
    values[4] = KByte(ResidentPages(cbsMapped)) +
                (recent(bmChunkEmergency) ? u" <address space limit reached>" : u"");
    // Rows 5 to 17: the counters, recent side.
    auto hit = [this](TkrCacheBlockState aLevel, int aBulk) {
        return SumShards(bmShards, &TkrCacheShard::csBlockCacheHit, aLevel, 0, aBulk);
    };
    auto evict = [this](TkrCacheBlockState aLevel, int aBulk) {
        return SumShards(bmShards, &TkrCacheShard::csBlockCacheEvict, aLevel, 0, aBulk);
    };
    const int64_t counters[] = {hit(cbsStored, 0),
                                hit(cbsAllocated, 0),
                                hit(cbsAllocated, 1),
                                hit(cbsMapped, 0),
                                evict(cbsMapped, 0),
                                evict(cbsAllocated, 0),
                                evict(cbsAllocated, 1),
                                bmTransCommitCount,
                                bmTransNestedCommitCount.load(),
                                bmTransRollbackCount.Load(),
                                bmTransNestedRollbackCount.load(),
                                bmTransDeadlockCount,
                                bmTransCorruptedCount};
    for (int i = 0; i < 13; ++i) values[5 + i] = Number(counters[i]);
    values[18] = bmCacheIsCold ? u"Active" : u"Inactive";
    values[19] = Number(bmBulkBlockLoad.load());
    values[20] = Number(BlocksRead());
    values[21] = Number(BlocksWritten());
    StatsRows([&](const std::u16string&, int aRow) { aList.push_back(values[aRow]); });
    if (bmTempStore->ClassType() == krDefaultTempStorageClass())
        bmTempStore->GetStatsValues(aList);
    else
        StatsTempStorageClass()->GetStatsValuesStatic(aList);
}

int64_t TkrBufferManager::HitCount(TkrCacheBlockState aLevel) {
    TkrBufferManagerLock guard(*this);
    FoldAllFastHits();
    int64_t sum = 0;
    for (int side = 0; side < 2; ++side)
        for (int bulk = 0; bulk < 2; ++bulk)
            sum += SumShards(bmShards, &TkrCacheShard::csBlockCacheHit, aLevel, side, bulk);
    return sum;
}

int64_t TkrBufferManager::EvictCount(TkrCacheBlockState aLevel) {
    TkrBufferManagerLock guard(*this);
    int64_t sum = 0;
    for (int side = 0; side < 2; ++side)
        for (int bulk = 0; bulk < 2; ++bulk)
            sum += SumShards(bmShards, &TkrCacheShard::csBlockCacheEvict, aLevel, side, bulk);
    return sum;
}

// ---- scratch blocks ----

TkrScratchBlockHandle TkrBufferManager::CreateScratchBlock(TkrBlockSizeAll aSize) {
    TkrBufferManagerLock guard(*this);
    RemoveExcessBlocksAsNeeded();
    auto* block = new TkrScratchBlock(this, aSize, os::TickCount());
    try {
        block->SetCacheBlock(new TkrCacheBlock(aSize, bmTempStore, block));
        bmScratchBlocks.push_back(block);
    } catch (...) {
        delete block;
        throw;
    }
    return TkrScratchBlockHandle{block, block->sbID};
}

TkrScratchBlock* TkrBufferManager::LookupScratch(const TkrScratchBlockHandle& aHandle) {
    const auto it = std::find(bmScratchBlocks.begin(), bmScratchBlocks.end(), aHandle.sbhScratchBlock);
    if (it == bmScratchBlocks.end() || (*it)->sbID != aHandle.sbhID) krAssertionFailure(kUnit, __LINE__);
    return *it;
}

void* TkrBufferManager::LockScratchBlock(const TkrScratchBlockHandle& aHandle) {
    TkrBufferManagerLock guard(*this);
    if (AnyEmergency()) RemoveExcessBlocksAsNeeded();
    TkrScratchBlock* block = LookupScratch(aHandle);
    block->boCacheBlock->cbWriteProtected = false;
    void* p = block->boCacheBlock->Block();
    block->UpdateBlockList(true);
    ++block->sbRefCount;
    return p;
}

void TkrBufferManager::UnlockScratchBlock(const TkrScratchBlockHandle& aHandle, void* aBlock) {
    TkrBufferManagerLock guard(*this);
    TkrScratchBlock* block = LookupScratch(aHandle);
    TkrCacheBlock* memory = block->boCacheBlock;
    if (block->sbRefCount <= 0 || memory->cbState != cbsMapped || memory->cbBlock != aBlock)
        krAssertionFailure(kUnit, __LINE__);
    if (--block->sbRefCount == 0) memory->cbWriteProtected = true;
    if (AnyEmergency()) RemoveExcessBlocksAsNeeded();
}

void TkrBufferManager::FreeScratchBlock(const TkrScratchBlockHandle& aHandle) {
    TkrBufferManagerLock guard(*this);
    TkrScratchBlock* block = LookupScratch(aHandle);
    if (block->sbRefCount != 0) krAssertionFailure(kUnit, __LINE__);
    std::erase(bmScratchBlocks, block);
    delete block;
    if (AnyEmergency()) RemoveExcessBlocksAsNeeded();
}

// ---- eviction ----

bool TkrBufferManager::AnyEmergency() { return ChunkEmergencySet() || krRunPhysicalReserveHook(); }

void TkrBufferManager::RemoveExcessBlocksAsNeeded() {
    bmRemoveExcessBlocks(ChunkEmergencySet(), krRunPhysicalReserveHook());
}

void TkrBufferManager::RemoveExcessBlocksAsNeededFor(TkrCacheShard& aShard) {
    if (HoldsAll())
        RemoveExcessBlocksAsNeeded();
    else
        RemoveExcessBlocksInShard(aShard, ChunkEmergencySet(), krRunPhysicalReserveHook());
}

bool TkrBufferManager::EmergencyFor(TkrCacheShard& aShard, TkrCacheBlockState aLevel) {
    const bool emergency = aShard.csPhysicalEmergencyNow || (aLevel == cbsMapped && ChunkEmergencySet());
    // While an emergency lasts, the memory manager gets a chance to clean up every 64 tests.
    if (emergency && --aShard.csEmergencyCountdown <= 0) {
        krForceCleanup();
        aShard.csEmergencyCountdown = 64;
    }
    return emergency;
}

bool TkrBufferManager::LevelInExcess(TkrCacheShard& aShard, TkrCacheBlockState aLevel) {
    return ResidentPagesSeenBy(aShard, aLevel) > BudgetPages(aLevel) || EmergencyFor(aShard, aLevel);
}

bool TkrBufferManager::SideInExcess(TkrCacheShard& aShard, TkrCacheBlockState aLevel, int aSide) {
    return Pages(aShard, aLevel, aSide, kResident) > TargetPages(aLevel, aSide) ||
           EmergencyFor(aShard, aLevel);
}

void TkrBufferManager::RemoveExcessBlocksInShard(TkrCacheShard& aShard, bool aForceMapped,
                                                 bool aForceAllocated) {
    // The clock is read when a pass needs it (most passes of a miss do not).
    const uint64_t now = 0;
    // Within budget (as every new block of a transaction finds, mostly far from it) there is nothing to
    // evict here nor in other shards: the budget and the counts are the cache's, not the shard's.
    if (!PassNeeded(aShard, aForceAllocated)) {
        ReleaseWaiting(aShard);
        return;
    }
    const bool spared = EvictInShard(aShard, aForceMapped, aForceAllocated, now, true);
    if (HoldsAll()) {
        if (spared) PassOverShard(aShard, aForceMapped, aForceAllocated, now, false);
        return;
    }
    // The shard alone could not bring the cache within its budget (its blocks are busy, or few): the other
    // block shards that are free at once give up theirs. Trying never waits, so the lock order holds.
    // Slightly over budget, the other shards' own reads bring the cache back: their locks are left alone,
    // so that readers of different shards do not pass each other's locks back and forth.
    if (!WellOverBudget(aShard, cbsMapped) && !WellOverBudget(aShard, cbsAllocated)) return;
    PublishPages(aShard);
    for (int k = 1; k < krCacheShardCount - 1; ++k) {
        if (!WellOverBudget(aShard, cbsMapped) && !WellOverBudget(aShard, cbsAllocated)) return;
        TkrCacheShard& other = bmShards[1 + (aShard.csIndex - 1 + k) % (krCacheShardCount - 1)];
        if (!TryLockShardAlone(other)) continue;
        PassOverShard(other, false, false, now);
        UnlockShard(other);
    }
    // Still well over: the blocks in use of this shard go too.
    if (spared && (WellOverBudget(aShard, cbsMapped) || WellOverBudget(aShard, cbsAllocated)))
        PassOverShard(aShard, aForceMapped, aForceAllocated, now, false);
}

bool TkrBufferManager::PassNeeded(const TkrCacheShard& aShard, bool aForceAllocated) noexcept {
    // A forced pass differs from an unforced one only over a level in excess or in an emergency: within
    // budget both free just what waits to be freed. So a forced pass costs a transaction's end nothing
    // more than the check, unless the physical reserve (which only forced passes answer) is short.
    if (krPhysicalMemoryPossible() || ChunkEmergencySet()) return true;
    if (aForceAllocated && krRunPhysicalReserveHook()) return true;
    // Every new block of a transaction asks: one reading of the targets and of the bookkeeping serves the
    // mapped level's budget and both of its sides' targets (BudgetPages is the sum of the sides' targets).
    const int64_t bookkeeping = BookkeepingBytes();
    for (TkrCacheBlockState level : {cbsMapped, cbsAllocated}) {
        int32_t targets[2];
        for (int side = kRecent; side <= kFrequent; ++side)
            targets[side] = level == cbsMapped ? MappedTargetPages(side, bookkeeping)
                                               : bmMaxPages[level][side].load(std::memory_order_relaxed);
        if (ResidentPagesSeenBy(aShard, level) > targets[kRecent] + targets[kFrequent]) return true;
        for (int side = kRecent; side <= kFrequent; ++side)
            if (Pages(aShard, level, side, kTracked) > targets[1 - side]) return true;
    }
    return false;
}

bool TkrBufferManager::PassOverShard(TkrCacheShard& aShard, bool aForceMapped, bool aForceAllocated,
                                     uint64_t aNow, bool aSpareUsed) {
    // Within budget and without an emergency there is nothing to evict: only what waits to be freed goes.
    if (!PassNeeded(aShard, aForceAllocated)) {
        ReleaseWaiting(aShard);
        return false;
    }
    return EvictInShard(aShard, aForceMapped, aForceAllocated, aNow, aSpareUsed);
}

bool TkrBufferManager::EvictInShard(TkrCacheShard& aShard, bool aForceMapped, bool aForceAllocated,
                                    uint64_t aNow, bool aSpareUsed) {
    const uint64_t now = aNow;
    aShard.csEmergencyCountdown = 64;
    aShard.csPhysicalEmergencyNow = false;
    if (aForceMapped && ChunkEmergencySet())
        bmChunkEmergency.store(now != 0 ? now : Now(), std::memory_order_relaxed);
    if (aForceAllocated && krRunPhysicalReserveHook()) {
        bmPhysicalEmergency.store(now != 0 ? now : Now(), std::memory_order_relaxed);
        aShard.csPhysicalEmergencyNow = true;
    }
    if (aShard.csPhysicalEmergencyNow || (aForceMapped && ChunkEmergencySet())) ReleaseSpares(aShard);
    if (aForceAllocated && aShard.csPhysicalEmergencyNow) {
        RemovalPass(aShard, cbsAllocated, true, now, false);
        aShard.csPhysicalEmergencyNow = krRunPhysicalReserveHook();
        if (aShard.csPhysicalEmergencyNow)
            aForceMapped = true;
        else
            aForceAllocated = false;
    }
    bool spared = RemovalPass(aShard, cbsMapped, aForceMapped, now, aSpareUsed);
    spared |= RemovalPass(aShard, cbsAllocated, aForceAllocated, now, aSpareUsed);
    TrimTrackedLists(aShard, cbsMapped);
    TrimTrackedLists(aShard, cbsAllocated);
    aShard.csPhysicalEmergencyNow = false;
    FreeOrphans(aShard);
    // The memory of retired objects went back already; the objects themselves go in batches, once the
    // thread let go of the shard.
    aShard.csRetired.CollectIfDue(TakenObjects());
    return spared;
}

void TkrBufferManager::ReleaseWaiting(TkrCacheShard& aShard) noexcept {
    FreeOrphans(aShard);
    if (aShard.csRetired.Count() != 0) aShard.csRetired.Collect(TakenObjects());
}

void TkrBufferManager::bmRemoveExcessBlocks(bool aForceMapped, bool aForceAllocated) {
    TkrBufferManagerLock guard(*this);
    // Whether anything is to be evicted is one question for the whole cache: asked once, not per shard,
    // because every block fetch inside a transaction comes here.
    if (!PassNeeded(bmShards[0], aForceAllocated)) {
        for (TkrCacheShard& shard : bmShards) ReleaseWaiting(shard);
        return;
    }
    // Each pass starts at the next shard, so that no shard gives up its blocks first every time.
    const int start = bmNextShard;
    bmNextShard = (bmNextShard + 1) % krCacheShardCount;
    const uint64_t now = Now();
    std::bitset<krCacheShardCount> spared;  // bit n: shard n spared blocks in use
    for (int k = 0; k < krCacheShardCount; ++k) {
        const int index = (start + k) % krCacheShardCount;
        if (PassOverShard(bmShards[index], aForceMapped, aForceAllocated, now)) spared.set(index);
    }
    // The other shards could not bring the cache within its budget: the blocks in use go too.
    for (int k = 0; k < krCacheShardCount && spared.any(); ++k) {
        TkrCacheShard& shard = bmShards[(start + k) % krCacheShardCount];
        if (!spared.test(shard.csIndex)) continue;
        spared.reset(shard.csIndex);
        if (LevelInExcess(shard, cbsMapped) || LevelInExcess(shard, cbsAllocated))
            PassOverShard(shard, aForceMapped, aForceAllocated, now, false);
    }
}

void TkrBufferManager::RemoveExcessBlocksIfOverBudget(TkrCacheShard& aShard) noexcept {
    // Before the shard is taken only the published counts can be read.
    const int32_t resident = ResidentPages(cbsMapped);
    if (!MappedMayBeOverBudget(resident) || resident <= BudgetPages(cbsMapped)) return;
    // Hits never wait for a lock: another thread that holds it is about to run a pass itself.
    if (aShard.csOwner.load(std::memory_order_relaxed) == ThreadToken()) {
        ++aShard.csDepth;
    } else if (!TryLockShardAlone(aShard)) {
        return;
    }
    try {
        if (HoldsAll())
            bmRemoveExcessBlocks(false, false);
        else
            RemoveExcessBlocksInShard(aShard, false, false);
    } catch (const std::exception&) {
        // Eviction does not raise; a hit that was served stays served.
    }
    UnlockShard(aShard);
}

bool TkrBufferManager::WellOverBudget(const TkrCacheShard& aShard, TkrCacheBlockState aLevel) {
    return ResidentPagesSeenBy(aShard, aLevel) * int64_t{20} > int64_t{BudgetPages(aLevel)} * 21;
}

bool TkrBufferManager::RemovalPass(TkrCacheShard& aShard, TkrCacheBlockState aLevel, bool aForce,
                                   uint64_t aNow, bool aSpareUsed) {
    // The clock is read only where a decision needs it (aNow 0: not read yet): most passes (one per miss)
    // evict one block and stop.
    uint64_t now = aNow;
    auto clock = [&now] { return now != 0 ? now : (now = std::max<uint64_t>(Now(), 1)); };
    // One mark for the whole cache: a pass of any shard that frees something clears it.
    std::atomic<uint64_t>& lastFailed = bmLastCheckFailed[aLevel];
    auto clearFailed = [&lastFailed, &aShard, aLevel] {
        if (lastFailed.load(std::memory_order_relaxed) != 0) lastFailed.store(0, std::memory_order_relaxed);
        aShard.csFailedAtPages[aLevel] = 0;
    };
    // After a pass that could free nothing, unforced passes wait a second, unless the cache is well over
    // its budget: then every chance to get back within it is taken, but a shard whose own pass failed
    // walks its lists again only once the cache grew by an eighth since. Objects that cannot go (a large
    // transaction's copies with no temporary storage) would otherwise be walked at every block fetch.
    const uint64_t failed = lastFailed.load(std::memory_order_relaxed);
    if (!aForce && failed != 0 && clock() <= failed + 1000) {
        if (!WellOverBudget(aShard, aLevel)) return false;
        const int32_t failedAt = aShard.csFailedAtPages[aLevel];
        if (failedAt != 0 &&
            ResidentPagesSeenBy(aShard, aLevel) <= failedAt + std::max(failedAt, BudgetPages(aLevel)) / 8)
            return false;
    }
    if (!LevelInExcess(aShard, aLevel)) {
        if (krPhysicalMemoryPossible() && !bmCacheIsCold && aLevel == bmCacheIsColdCheckState &&
            !AnyEmergency() && clock() - bmChunkEmergency > 5000 && clock() - bmPhysicalEmergency > 5000 &&
            ResidentPagesSeenBy(aShard, aLevel) < BudgetPages(aLevel))
            bmCacheIsCold = true;
        return false;
    }
    if (krPhysicalMemoryPossible() && aLevel == bmCacheIsColdCheckState) bmCacheIsCold = false;
    // Objects that lock-free readers used since the shard's last pass that freed something are passed over
    // (they go to the tail), so that a shard whose other blocks are gone keeps those in use while other
    // shards can give; passes that free nothing (a hit's pass in a shard of busy blocks) keep sparing them.
    if (aShard.csPassFreed || aShard.csPassNumber == 0) {
        aShard.csPassFreed = false;
        if (++aShard.csPassNumber == 0) aShard.csPassNumber = 1;
    }
    const uint8_t pass = aShard.csPassNumber;
    // The lists are as the last pass that spared all of them left them (see csAllSparedAt).
    const uint32_t appends = aShard.csResidentAppends[aLevel];
    if (aSpareUsed && aShard.csAllSparedAt[aLevel] == appends + 1 && aShard.csAllSparedPass[aLevel] == pass)
        return LevelInExcess(aShard, aLevel);
    // Pass numbers start at 1: a count that wrapped to meet a cleared mark never matches.
    aShard.csAllSparedAt[aLevel] = 0;
    aShard.csAllSparedPass[aLevel] = 0;
    bool spared = false;
    uint32_t evicted = 0;
    for (;;) {
        // Objects that are only busy (held by readers, unwritten, loading) make no failed pass: they are
        // free again soon.
        bool refused = false;
        bool freed = false;
        bool sparedAll = aSpareUsed;  // every object of both lists met and spared
        for (int side = kRecent; side <= kFrequent; ++side) {
            TkrBlockObject* object = aShard.csLists[aLevel].Head[side][kResident];
            while (object != nullptr && SideInExcess(aShard, aLevel, side)) {
                TkrBlockObject* next = object->boBlockNext[TkrBlockObject::ListSlot(aLevel)];
                if (aSpareUsed && object->SecondChance(pass)) {
                    spared = true;
                    object = next;
                    continue;
                }
                sparedAll = false;
                const TkrEvictResult result = object->CheckedEvict(aForce);
                if (result == erThis || result == erMany) aShard.csPassFreed = true;
                if (result == erThis) {
                    freed = true;
                    clearFailed();
                    if (!LevelInExcess(aShard, aLevel)) return false;
                    // An unforced pass stops after 150 ms; the clock is read once 16 objects went (a miss's
                    // pass, which frees one, reads none).
                    if (!aForce && (++evicted & 15) == 0) {
                        const uint64_t started = clock();
                        if (Now() - started > 150) return false;
                    }
                } else if (result == erMany) {
                    clearFailed();
                    if (!aForce) return false;
                    freed = true;
                    break;
                } else if (result == erNone) {
                    refused = true;
                }
                object = next;
            }
            if (object != nullptr) sparedAll = false;
        }
        if (freed) continue;
        // A second chance moves the object within its list, which appends nothing.
        if (sparedAll && spared && !refused && aShard.csResidentAppends[aLevel] == appends) {
            aShard.csAllSparedAt[aLevel] = appends + 1;
            aShard.csAllSparedPass[aLevel] = pass;
        }
        if (refused) {
            lastFailed.store(clock(), std::memory_order_relaxed);
            aShard.csFailedAtPages[aLevel] = std::max(ResidentPagesSeenBy(aShard, aLevel), 1);
        }
        break;
    }
    return spared && LevelInExcess(aShard, aLevel);
}

void TkrBufferManager::TrimTrackedLists(TkrCacheShard& aShard, TkrCacheBlockState aLevel) {
    for (int side = kRecent; side <= kFrequent; ++side) {
        while (Pages(aShard, aLevel, side, kTracked) > TargetPages(aLevel, 1 - side)) {
            TkrBlockObject* object = aShard.csLists[aLevel].Head[side][kTracked];
            if (object == nullptr) break;
            object->StopTracking(aLevel);
            object->boBlockCacheHit[aLevel] = 0;
        }
    }
}

// ---- bulk loading ----

TkrReadOnlyBlock* TkrBufferManager::TryBulkLoad(TkrBaseFile* aFile, TkrBlockNumber aBlockNum) {
    if (!krPhysicalMemoryPossible() || !bmCacheIsCold || ChunkEmergencySet() || krRunPhysicalReserveHook() ||
        aFile->fiEncryptionEngine || aFile->HasAttribute(krfaTemporary))
        return nullptr;
    const TkrBlockNumber first = aBlockNum & 0xFFFFFF00u;
    auto cached = [aFile](TkrBlockNumber aNumber) {
        return aNumber == 0 ? aFile->fiBlockZero.load(std::memory_order_relaxed) != nullptr
                            : aFile->LookupBlock(aNumber) != nullptr;
    };
    int count = 0;
    for (int i = 0; i < krMappingBlockRun; ++i) count += cached(first + i) ? 1 : 0;
    if (count > 64) return nullptr;

    TkrMapableBlockHandle handles[krMappingBlockRun];
    krAcquireMappingBlocks(handles, aFile->fiBlockSize);
    void* run = nullptr;
    try {
        run = krPinMappingBlocks(handles);
    } catch (...) {
        for (TkrMapableBlockHandle h : handles) krReleaseMappingBlock(h);
        throw;
    }
    const uint32_t blockBytes = aFile->BlockBytes();
    TkrBaseTempStorage* store = aFile->fiTempStore != nullptr ? aFile->fiTempStore : bmTempStore;
    TkrReadOnlyBlock* created[krMappingBlockRun] = {};
    bool used[krMappingBlockRun] = {};
    // Only blocks in use: past them the file may hold bytes that nothing committed names, or not yet the
    // blocks that a transaction of the file builds outside the cache (TkrBaseTransaction::btInPlaceBlocks),
    // which must never stand in the cache under an image read before they were written.
    const uint32_t inUse = aFile->fiUsedBlocks.load(std::memory_order_relaxed);
    for (int i = 0; i < krMappingBlockRun; ++i) {
        const TkrBlockNumber number = first + static_cast<TkrBlockNumber>(i);
        if (cached(number) || number >= inUse) continue;
        auto* block = new TkrReadOnlyBlock(this, aFile, number, false);
        block->SetCacheBlock(new TkrCacheBlock(aFile->fiBlockSize, store, block, handles[i]));
        used[i] = true;
        block->BeginLoad();
        block->boWasBulkLoaded = wblYes;
        aFile->EnterBlock(block);
        created[i] = block;
    }

    uint32_t bytes = 0;
    std::exception_ptr failure;
    const TkrLockHolds holds = ReleaseLockFully(ShardFor(aFile, aBlockNum));
    try {
        bytes = aFile->ReadFileAt(aFile->BlockOffset(first), blockBytes * krMappingBlockRun, run);
    } catch (...) {
        failure = std::current_exception();
    }
    ReacquireLock(holds);
    const int read = failure ? 0 : static_cast<int>(bytes / blockBytes);
    for (int i = 0; i < read; ++i)
        if (created[i] != nullptr)
            created[i]->robLastLSN = krBlockLSN(static_cast<uint8_t*>(run) + i * blockBytes);
    krUnpinMappingBlocks(handles, run);
    bmBlocksRead.fetch_add(read, std::memory_order_relaxed);
    krCountSessionStat(sscBlocksRead, read);

    TkrReadOnlyBlock* requested = nullptr;
    for (int i = 0; i < krMappingBlockRun; ++i) {
        TkrReadOnlyBlock* block = created[i];
        if (!used[i]) {
            krReleaseMappingBlock(handles[i]);
            continue;
        }
        // Waiters of a block that was not read look again (the requested block's failure is raised).
        block->EndLoad();
        if (i < read) {
            if (first + static_cast<TkrBlockNumber>(i) == aBlockNum) requested = block;
        } else {
            block->FreeCacheBlock(false);
            if (block->IsIdle()) block->LeaveCache();
        }
    }
    if (requested != nullptr) {
        requested->boWasBulkLoaded = wblYesTrigger;
        ++requested->boShard->csBlockCacheHit[cbsStored][requested->boBlockFreqUse ? kFrequent : kRecent][0];
    }
    ++bmBulkBlockLoad;
    if (failure) std::rethrow_exception(failure);
    return requested;
}

// ---- read-ahead ----

uint32_t TkrBufferManager::ReadAhead(TkrBaseFile* aFile, TkrBlockNumber aFirst, uint32_t aCount) {
    if (aCount < 2 || aFile->fiEncryptionEngine || aFile->HasAttribute(krfaTemporary)) return 0;
    TkrBufferManagerLock guard(*this);
    // Under the whole lock every count is published: any shard sees them all.
    if (AnyEmergency() || WellOverBudget(bmShards[0], cbsMapped)) return 0;
    const uint32_t blockBytes = aFile->BlockBytes();
    // A read-ahead takes no more than an eighth of the budget, so that it does not push out its own blocks.
    const auto budget = static_cast<uint32_t>(BudgetPages(cbsMapped) / 8 / krBlockPages(aFile->fiBlockSize));
    const uint32_t stretchMax = std::max<uint32_t>(krReadAheadBytes / blockBytes, 2);
    const uint64_t end =
        std::min<uint64_t>({uint64_t{aFirst} + aCount, aFile->fiUsedBlocks, uint64_t{aFirst} + budget});
    TkrBaseTempStorage* store = aFile->fiTempStore != nullptr ? aFile->fiTempStore : bmTempStore;
    std::vector<TkrReadOnlyBlock*> created;
    std::vector<os::IoBuffer> memory;
    uint32_t total = 0;
    uint64_t number = std::max<TkrBlockNumber>(aFirst, 1);
    while (number < end) {
        // The next stretch of blocks that are not in the cache; a single block is left to its own load.
        while (number < end && aFile->LookupBlock(static_cast<TkrBlockNumber>(number)) != nullptr) ++number;
        const auto first = static_cast<TkrBlockNumber>(number);
        while (number < end && number - first < stretchMax &&
               aFile->LookupBlock(static_cast<TkrBlockNumber>(number)) == nullptr)
            ++number;
        if (number - first < 2) continue;
        created.clear();
        memory.clear();
        try {
            for (TkrBlockNumber n = first; n < number; ++n) {
                auto* block = new TkrReadOnlyBlock(this, aFile, n, false);
                try {
                    block->SetCacheBlock(new TkrCacheBlock(aFile->fiBlockSize, store, block));
                    aFile->EnterBlock(block);
                } catch (...) {
                    delete block;
                    throw;
                }
                block->BeginLoad();
                block->boWasBulkLoaded = wblYes;
                block->boCacheBlock->cbWriteProtected = false;
                created.push_back(block);
                memory.push_back({block->boCacheBlock->cbBlock, blockBytes});
            }
        } catch (const os::EOutOfMemory&) {
            // Short of memory: the blocks made so far are read, the rest is left to the ordinary loads.
            number = end;
        } catch (const std::bad_alloc&) {
            number = end;
        }
        const auto count = static_cast<uint32_t>(created.size());
        uint32_t read = 0;
        if (count != 0) {
            const TkrLockHolds holds = ReleaseLockFully(ShardFor(aFile, first));
            try {
                read = aFile->ReadFileAtV(aFile->BlockOffset(first), memory) / blockBytes;
            } catch (...) {
                // Reading ahead is only a help: the ordinary loads of the blocks report what fails.
                read = 0;
            }
            ReacquireLock(holds);
        }
        for (uint32_t i = 0; i < count; ++i) {
            TkrReadOnlyBlock* block = created[i];
            block->EndLoad();
            if (i < read) {
                block->boCacheBlock->cbWriteProtected = true;
                block->robLastLSN = krBlockLSN(memory[i].data);
                block->PublishCommittedImage();
            } else {
                // Beyond the end of the file, or the read failed: whoever waits loads the block itself.
                block->FreeCacheBlock(false);
                if (block->IsIdle()) block->LeaveCache();
            }
        }
        bmBlocksRead.fetch_add(read, std::memory_order_relaxed);
        krCountSessionStat(sscBlocksRead, read);
        total += read;
        if (read < count) break;
    }
    if (total != 0) RemoveExcessBlocksAsNeeded();
    return total;
}

namespace {
// How many leading blocks of aFirst .. aFirst + aCount - 1 of aFile are in use and not in the cache, looked
// up without a lock.
uint32_t UncachedBlocks(const TkrBaseFile* aFile, TkrBlockNumber aFirst, uint32_t aCount) noexcept {
    const uint64_t end = std::min<uint64_t>(uint64_t{aFirst} + aCount, aFile->fiUsedBlocks.load());
    uint32_t n = 0;
    TkrEpochReader reader;
    while (aFirst + n < end && aFile->LookupBlockInBracket(aFirst + n) == nullptr) ++n;
    return n;
}
}  // namespace

uint32_t TkrBufferManager::ReadPastCache(TkrBaseFile* aFile, TkrBlockNumber aFirst, uint32_t aCount,
                                         void* aBuffer) {
    if (aCount == 0 || aFirst == 0 || aFile->HasAttribute(krfaTemporary) || aFile->HasAttribute(krfaMemTable))
        return 0;
    // No look-ups before the read: what a block of the file held during the read is known only by the
    // looks after it (StillPastCache), which the reader makes for each block just before it takes it.
    const uint64_t used = aFile->fiUsedBlocks.load();
    if (aFirst >= used) return 0;
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(aCount, used - aFirst));
    const uint32_t blockBytes = aFile->BlockBytes();
    uint32_t read = 0;
    try {
        read = static_cast<uint32_t>(
            aFile->ReadFileAt(aFile->BlockOffset(aFirst), count * blockBytes, aBuffer) / blockBytes);
    } catch (const std::exception&) {
        return 0;
    }
    TkrBaseEncryptionEngine* cipher = aFile->fiEncryptionEngine.get();
    if (cipher == nullptr) return read;
    // An enciphered file's blocks are deciphered where they were read, as a load into the cache does; the
    // blocks up to one whose check fails are answered (its ordinary load reports the failure). The
    // cookies only matter to a block that is written back, which a block read so never is.
    thread_local std::vector<uint8_t> cookie;
    auto* blocks = static_cast<uint8_t*>(aBuffer);
    for (uint32_t i = 0; i < read; ++i) {
        try {
            cipher->DecodeBlockEx(blocks + size_t{i} * blockBytes, blockBytes, aFirst + i, cookie);
        } catch (const std::exception&) {
            return i;
        }
    }
    return read;
}

uint32_t TkrBufferManager::StillPastCache(TkrBaseFile* aFile, TkrBlockNumber aFirst, uint32_t aCount,
                                          int64_t aWritten) const noexcept {
    const uint32_t n = UncachedBlocks(aFile, aFirst, aCount);
    // After the look-ups (acquire loads): a block found gone took its write into the count before.
    if (n == 0 || bmBlocksWritten.load(std::memory_order_acquire) != aWritten) return 0;
    return n;
}

}  // namespace kr
