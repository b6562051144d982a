#include "engine/storage/block_cache.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/interlocked.h"
#include "engine/storage/buffer_manager_file.h"
#include "engine/storage/intrusive_links.h"
#include "engine/storage/session_counters.h"
#include "engine/storage/storage_transaction.h"
#include "platform/clock.h"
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

bool SystemMemoryStatus(TkrCacheMemoryStatus& aStatus) {
    try {
        const os::MemoryStatus status = os::GetMemoryStatus();
        aStatus.TotalPhysical = status.total_physical;
        aStatus.AvailablePhysical = status.available_physical;
        aStatus.TotalVirtual = status.total_virtual;
        aStatus.AvailableVirtual = status.available_virtual;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::atomic<TkrCacheMemoryStatusSource> gMemoryStatusSource{&SystemMemoryStatus};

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

// ---- TkrCacheBlock ----

TkrCacheBlock::TkrCacheBlock(TkrBlockSizeAll aSize, TkrBaseTempStorage* aTempStore, TkrBlockObject* aValidate,
                             TkrMapableBlockHandle aHandle)
    : cbTempStore(aTempStore),
      cbSize(aSize),
      cbValidate(aValidate),
      cbState(cbsAllocated),
      cbHandle(aHandle) {}

TkrCacheBlock::TkrCacheBlock(TkrBlockSizeAll aSize, TkrBaseTempStorage* aTempStore, TkrBlockObject* aValidate)
    : cbTempStore(aTempStore), cbSize(aSize), cbValidate(aValidate) {
    AcquireMapped();
}

TkrCacheBlock::TkrCacheBlock(TkrCacheBlock& aSource, TkrBaseTempStorage* aTempStore,
                             TkrBlockObject* aValidate)
    : cbTempStore(aTempStore), cbSize(aSource.cbSize), cbValidate(aValidate) {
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
            const TkrBlockTmpNum number = cbTempStore->WriteBlock(cbBlock, cbSize);
            krUnpinMappingBlock(cbHandle, cbBlock);
            cbBlock = nullptr;
            krReleaseMappingBlock(cbHandle);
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
                TkrMapableBlockHandle handle = krAcquireMappingBlock(cbSize, false);
                void* p = nullptr;
                try {
                    p = krPinMappingBlock(handle);
                    cbTempStore->ReadBlock(cbTempNum, cbSize, p);
                } catch (...) {
                    if (p != nullptr) krUnpinMappingBlock(handle, p);
                    krReleaseMappingBlock(handle);
                    throw;
                }
                cbHandle = handle;
                cbBlock = p;
                cbTempNum = kNoTempNum;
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

TkrBlockObject::TkrBlockObject(TkrBufferManager* aBufferManager, TkrBlockSizeAll aSize)
    : boBufferManager(aBufferManager), boBlockSize(aSize) {}

TkrBlockObject::~TkrBlockObject() {
    TkrBufferManager* bm = boBufferManager;
    if (boBlockState != cbsStored) bm->ListRemove(this, boBlockState, boBlockFreqUse, kResident);
    for (int level = cbsAllocated; level <= cbsMapped; ++level)
        StopTracking(static_cast<TkrCacheBlockState>(level));
    bm->DisposeCacheBlock(std::exchange(boCacheBlock, nullptr));
}

void TkrBlockObject::ValidateImage(void*) {}

void TkrBlockObject::CacheBlockNeeded() {}

void TkrBlockObject::UpdateBlockList(bool aCount) {
    TkrBufferManager* bm = boBufferManager;
    const TkrCacheBlockState level = MemoryLevel();
    const uint32_t hits = boBlockCacheHit[level];
    const int side = hits >= kSaturated - 1 ? kFrequent : kRecent;
    const TkrCacheBlockState recorded = boBlockState;
    const int recordedSide = boBlockFreqUse ? kFrequent : kRecent;

    if (level == recorded && side == recordedSide && level != cbsStored &&
        bm->bmBlockListTail[level][side][kResident] == this)
        return;

    if (recorded != cbsStored) bm->ListRemove(this, recorded, recordedSide, kResident);
    StopTracking(level);

    // The page counts move with the object in ListRemove and ListAppend.
    if (level != cbsStored) boBlockSize = boCacheBlock->cbSize;

    if (aCount) {
        if (recorded < level) {
            int32_t* targets = bm->bmMaxPages[level];
            const int32_t part = (targets[0] + targets[1]) / 500;
            const int from = hits == kSaturated ? kRecent : kFrequent;
            if (part < targets[from]) {
                targets[from] -= part;
                targets[1 - from] += part;
            }
        }
        const int bulk = boWasBulkLoaded == wblYes ? 1 : 0;
        if (level == cbsMapped) {
            Saturate(boBlockCacheHit[recorded]);
            if (boWasBulkLoaded != wblYesTrigger) ++bm->bmBlockCacheHit[recorded][recordedSide][bulk];
            boWasBulkLoaded = wblNo;
        } else if (level < recorded) {
            Saturate(boBlockCacheEvict[recorded]);
            if (boWasBulkLoaded != wblYesTrigger) ++bm->bmBlockCacheEvict[recorded][recordedSide][bulk];
            boWasBulkLoaded = wblNo;
        }
    }

    if (level < recorded && boBlockCacheHit[recorded] >= 1) {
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
    boBufferManager->ListRemove(this, aLevel, (boTrackedFrequent & bit) != 0 ? kFrequent : kRecent, kTracked);
    boBlockTracked &= static_cast<TkrCacheBlockStates>(~bit);
    boTrackedFrequent &= static_cast<TkrCacheBlockStates>(~bit);
}

bool TkrBlockObject::Evict(bool aForce) {
    if (boCacheBlock == nullptr) return false;
    MemoryChanging();
    TkrBufferManager* bm = boBufferManager;
    if (!boCacheBlock->Evict(bm->bmUseAllocated, aForce && bm->bmPhysicalEmergencyNow)) return false;
    UpdateBlockList(true);
    return true;
}

TkrCacheBlock* TkrBlockObject::ReleaseCacheBlock(bool aCount) {
    MemoryChanging();
    TkrCacheBlock* block = std::exchange(boCacheBlock, nullptr);
    UpdateBlockList(aCount);
    if (block != nullptr) block->cbValidate = nullptr;
    return block;
}

void TkrBlockObject::FreeCacheBlock(bool aCount) { boBufferManager->DisposeCacheBlock(ReleaseCacheBlock(aCount)); }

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
    boBufferManager->DisposeCacheBlock(old);
    UpdateBlockList(false);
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
    : TkrBlockObject(aBufferManager, aFile->fiBlockSize),
      robFile(aFile),
      robBlockNum(aBlockNum),
      robNew(aNew) {}

TkrReadOnlyBlock::~TkrReadOnlyBlock() = default;

void TkrReadOnlyBlock::Release(TkrCacheBlock* aImage, void*& aBlock) noexcept {
    aBlock = nullptr;
    if (aImage != nullptr) aImage->cbRefCount.fetch_sub(1, std::memory_order_release);
}

void TkrReadOnlyBlock::MemoryChanging() { robFastImage.store(nullptr, std::memory_order_seq_cst); }

void TkrReadOnlyBlock::PublishFastImage() noexcept {
    if (boCacheBlock != nullptr && boCacheBlock->cbState == cbsMapped && !robLoading) {
        boCacheBlock->cbPublished = true;
        robFastImage.store(boCacheBlock, std::memory_order_release);
    }
}

bool TkrReadOnlyBlock::FoldFastHits(bool aMoveToTail) {
    const uint32_t hits = robFastHits.exchange(0, std::memory_order_relaxed);
    if (hits != 0) {
        TkrBufferManager* bm = boBufferManager;
        uint32_t& counter = boBlockCacheHit[cbsMapped];
        counter = hits > kSaturated - counter ? kSaturated : counter + hits;
        bm->bmBlockCacheHit[cbsMapped][boBlockFreqUse ? kFrequent : kRecent][0] += hits;
        robTouched = true;
    }
    if (!aMoveToTail || !robTouched) return false;
    robTouched = false;
    if (boBlockState != cbsStored) {
        const int side = boBlockFreqUse ? kFrequent : kRecent;
        boBufferManager->ListRemove(this, boBlockState, side, kResident);
        boBufferManager->ListAppend(this, boBlockState, side, kResident);
    }
    return true;
}

bool TkrReadOnlyBlock::SecondChance() { return FoldFastHits(true); }

bool TkrReadOnlyBlock::IsIdle() const noexcept {
    return !HasReferences() && robWaiting == 0 && robPinned == 0 && !robLoading && !robUnwritten && robBlockListTail == nullptr && Trans() == nullptr &&
           robSnapShotBlockHead == nullptr && robSnapShotLinkHead == nullptr;
}

void TkrReadOnlyBlock::LeaveCache() {
    TkrBufferManager* bm = boBufferManager;
    MemoryChanging();
    if (robBlockListTail != nullptr || robSnapShotBlockHead != nullptr) krAssertionFailure(kUnit, __LINE__);
    if (TkrBaseTransaction* trans = Trans()) trans->RemoveBlock(this);
    robFile->RemoveBlockEntry(this);
    bm->InUseRemove(this);
    FreeCacheBlock(false);
    for (int level = cbsAllocated; level <= cbsMapped; ++level)
        StopTracking(static_cast<TkrCacheBlockState>(level));
    if (boBlockState != cbsStored) krAssertionFailure(kUnit, __LINE__);
    bm->bmRetired.Retire(this, [](void* aObject) { delete static_cast<TkrReadOnlyBlock*>(aObject); });
}

void TkrReadOnlyBlock::LeaveCacheIfIdle() {
    if (boCacheBlock == nullptr && IsIdle()) LeaveCache();
}

void TkrReadOnlyBlock::ValidateImage(void* aBlock) {
    if (robFile->fiHeaderAccessFactory) robFile->fiHeaderAccessFactory->ValidateBlock(aBlock, robBlockNum);
}

void TkrReadOnlyBlock::CacheBlockNeeded() {
    if (boCacheBlock != nullptr || robNew) return;
    TkrBufferManager* bm = boBufferManager;
    TkrBaseTempStorage* store = robFile->fiTempStore != nullptr ? robFile->fiTempStore : bm->bmTempStore;
    MemoryChanging();
    boCacheBlock = new TkrCacheBlock(robFile->fiBlockSize, store, this);
    // A miss: counted at level stored, where an object without memory is filed.
    UpdateBlockList(true);
    robLoading = krAcquireManualEvent();
    boCacheBlock->cbWriteProtected = false;
    const int32_t depth = bm->ReleaseLockFully();
    try {
        robFile->ReadBlock(this);
    } catch (...) {
        bm->ReacquireLock(depth);
        // The unfilled memory must not stay as the block's image, and nobody may wait for it for ever.
        Ref<IkrManualEvent> loading = std::move(robLoading);
        FreeCacheBlock(false);
        loading->SignalEvent();
        if (IsIdle()) LeaveCache();
        throw;
    }
    bm->ReacquireLock(depth);
    boCacheBlock->cbWriteProtected = true;
    Ref<IkrManualEvent> loading = std::move(robLoading);
    robLastLSN = krBlockLSN(boCacheBlock->cbBlock);
    loading->SignalEvent();
}

TkrEvictResult TkrReadOnlyBlock::CheckedEvict(bool aForce) {
    // Lock-free readers see the image withdrawn before the references are checked.
    MemoryChanging();
    if (HasReferences() || robWaiting > 0 || robPinned > 0 || robLoading) return erBusy;
    TkrBufferManager* bm = boBufferManager;
    const TkrCacheBlockState level = MemoryLevel();
    if (robUnwritten) {
        if (bm->bmUseAllocated && level == cbsMapped) return Evict(aForce) ? erThis : erNone;
        return erBusy;
    }
    if (robFile->HasAttribute(krfaTemporary) && !robNew) return Evict(aForce) ? erThis : erNone;
    if (level == cbsAllocated || (level == cbsMapped && !bm->bmUseAllocated) ||
        (aForce && bm->bmPhysicalEmergencyNow && level != cbsStored)) {
        FreeCacheBlock(true);
        if (IsIdle()) LeaveCache();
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
        if (block->robPreCommitSnapShot == this) return erBusy;
        delete this;
        block->LeaveCacheIfIdle();
        return erThis;
    }
    return Evict(aForce) ? erThis : erNone;
}

TkrScratchBlock::TkrScratchBlock(TkrBufferManager* aBufferManager, TkrBlockSizeAll aSize, uint32_t aID)
    : TkrBlockObject(aBufferManager, aSize), sbID(aID) {}

TkrEvictResult TkrScratchBlock::CheckedEvict(bool aForce) {
    if (sbRefCount > 0) return erBusy;
    return Evict(aForce) ? erThis : erNone;
}

// ---- TkrBufferManager: life, lists, lock ----

TkrBufferManager::TkrBufferManager(const std::filesystem::path& aTempDir) : bmTempDir(aTempDir) {
    SetMaxRAM(10);
    SetTempStoreSize(0);
    bmCacheIsColdCheckState = cbsAllocated;
    bmCacheIsCold = true;
}

TkrBufferManager::~TkrBufferManager() {
    Lock();
    // Every file should have been removed; whatever is left is dropped so that no memory is lost.
    while (bmInUseListHead != nullptr)
        bmInUseListHead->robFile->fiBufMgr->RemoveFile(bmInUseListHead->robFile);
    for (TkrScratchBlock* block : bmScratchBlocks) delete block;
    bmScratchBlocks.clear();
    // Orphans still referenced belong to readers that outlived the cache: their memory goes anyway.
    for (TkrCacheBlock* orphan : bmOrphans) orphan->cbRefCount.store(0);
    FreeOrphans();
    bmRetired.Collect();
    Unlock();
}

void TkrBufferManager::DisposeCacheBlock(TkrCacheBlock* aBlock) noexcept {
    if (aBlock == nullptr) return;
    aBlock->cbValidate = nullptr;
    if (aBlock->HasReferences()) {
        bmOrphans.push_back(aBlock);
        return;
    }
    if (!aBlock->cbPublished) {
        delete aBlock;
        return;
    }
    // A lock-free reader may still be about to count a reference on it: the memory goes now, the object
    // when no such reader is left.
    aBlock->ReleaseMemory();
    bmRetired.Retire(aBlock, [](void* aObject) { delete static_cast<TkrCacheBlock*>(aObject); });
}

void TkrBufferManager::FreeOrphans() noexcept {
    if (bmOrphans.empty()) return;
    std::vector<TkrCacheBlock*> orphans;
    orphans.swap(bmOrphans);
    for (TkrCacheBlock* orphan : orphans) DisposeCacheBlock(orphan);
}

void TkrBufferManager::ListAppend(TkrBlockObject* aObject, TkrCacheBlockState aLevel, int aSide, int aKind) {
    TkrBlockObject*& tail = bmBlockListTail[aLevel][aSide][aKind];
    aObject->boBlockPrev[aLevel] = tail;
    aObject->boBlockNext[aLevel] = nullptr;
    if (tail != nullptr)
        tail->boBlockNext[aLevel] = aObject;
    else
        bmBlockListHead[aLevel][aSide][aKind] = aObject;
    tail = aObject;
    bmBlockListCount[aLevel][aSide][aKind] += krBlockPages(aObject->boBlockSize);
    if (aLevel == cbsMapped && aKind == kResident)
        bmMappedResident.fetch_add(krBlockPages(aObject->boBlockSize), std::memory_order_relaxed);
}

void TkrBufferManager::ListRemove(TkrBlockObject* aObject, TkrCacheBlockState aLevel, int aSide, int aKind) {
    TkrBlockObject* prev = aObject->boBlockPrev[aLevel];
    TkrBlockObject* next = aObject->boBlockNext[aLevel];
    if (prev != nullptr)
        prev->boBlockNext[aLevel] = next;
    else
        bmBlockListHead[aLevel][aSide][aKind] = next;
    if (next != nullptr)
        next->boBlockPrev[aLevel] = prev;
    else
        bmBlockListTail[aLevel][aSide][aKind] = prev;
    aObject->boBlockPrev[aLevel] = aObject->boBlockNext[aLevel] = nullptr;
    bmBlockListCount[aLevel][aSide][aKind] -= krBlockPages(aObject->boBlockSize);
    if (aLevel == cbsMapped && aKind == kResident)
        bmMappedResident.fetch_sub(krBlockPages(aObject->boBlockSize), std::memory_order_relaxed);
}

void TkrBufferManager::InUseAppend(TkrReadOnlyBlock* aBlock) {
    krLinkAppend(bmInUseListHead, bmInUseListTail, aBlock, &TkrReadOnlyBlock::robInUseNext,
                 &TkrReadOnlyBlock::robInUsePrev);
    ++bmInUseCount;
}

void TkrBufferManager::InUseRemove(TkrReadOnlyBlock* aBlock) {
    krLinkRemove(bmInUseListHead, bmInUseListTail, aBlock, &TkrReadOnlyBlock::robInUseNext,
                 &TkrReadOnlyBlock::robInUsePrev);
    --bmInUseCount;
}

int32_t TkrBufferManager::ReleaseLockFully() noexcept {
    const int32_t depth = bmLockDepth;
    bmLockDepth = 0;
    for (int32_t i = 0; i < depth; ++i) bmPadlock.Unlock();
    return depth;
}

void TkrBufferManager::ReacquireLock(int32_t aDepth) {
    for (int32_t i = 0; i < aDepth; ++i) bmPadlock.Lock();
    bmLockDepth = aDepth;
}

void TkrBufferManager::WaitForLoad(TkrReadOnlyBlock* aBlock) {
    Ref<IkrManualEvent> loading = aBlock->robLoading;
    if (!loading) return;
    ++aBlock->robWaiting;
    const int32_t depth = ReleaseLockFully();
    loading->WaitFor();
    ReacquireLock(depth);
    --aBlock->robWaiting;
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
    bmMaxPages[cbsMapped][kRecent] = bmMaxPages[cbsMapped][kFrequent] = static_cast<int32_t>(mapped * 128);
    bmMaxPages[cbsAllocated][kRecent] = bmMaxPages[cbsAllocated][kFrequent] =
        static_cast<int32_t>(allocated * 128);
    bmUseAllocated = allocated > 0;
    bmMappedBudget.store(bmMaxPages[cbsMapped][kRecent] + bmMaxPages[cbsMapped][kFrequent],
                         std::memory_order_relaxed);
    bmCacheIsColdCheckState = allocated > 0 ? cbsAllocated : cbsMapped;
}

int64_t TkrBufferManager::AvailableRAM() {
    TkrBufferManagerLock guard(*this);
    TkrCacheMemoryStatus status;
    if (!gMemoryStatusSource.load()(status)) return 0;
    auto unused = [this](TkrCacheBlockState aLevel) {
        return static_cast<int64_t>(bmMaxPages[aLevel][0] + bmMaxPages[aLevel][1] - ResidentPages(aLevel)) *
               4096;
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
    for (TkrReadOnlyBlock* b = bmInUseListHead; b != nullptr; b = b->robInUseNext) {
        if (b->robFile->fiTempStore == old) b->robFile->fiTempStore = bmTempStore;
        retarget(b);
        for (TkrModifiedBlock* copy = b->robBlockListTail; copy != nullptr; copy = copy->mbPrev) retarget(copy);
        for (TkrBlockSnapShot* image = b->robSnapShotBlockHead; image != nullptr; image = image->bssBlockNext)
            retarget(image);
        if (b->robPreCommitImage != nullptr && b->robPreCommitImage->cbTempStore == old &&
            b->robPreCommitImage->cbState != cbsStored)
            b->robPreCommitImage->cbTempStore = bmTempStore;
    }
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
    for (TkrReadOnlyBlock* b = bmInUseListHead; b != nullptr; b = b->robInUseNext) b->FoldFastHits(false);
}

void TkrBufferManager::GetStatsValues(std::vector<std::u16string>& aList) {
    TkrBufferManagerLock guard(*this);
    FoldAllFastHits();
    const uint64_t now = Now();
    auto recent = [now](uint64_t aTick) { return aTick != 0 && now - aTick < 5000; };
    StatsValues values;
    values[0] = AweEditionText();
    values[1] = KByte(bmMaxPages[cbsAllocated][0] + bmMaxPages[cbsAllocated][1]);
    values[2] = KByte(ResidentPages(cbsAllocated)) +
                (recent(bmPhysicalEmergency) ? u" <physical memory limit reached>" : u"");
    values[3] = KByte(bmMaxPages[cbsMapped][0] + bmMaxPages[cbsMapped][1]);
    values[4] = KByte(ResidentPages(cbsMapped)) +
                (recent(bmChunkEmergency) ? u" <address space limit reached>" : u"");
    // Rows 5 to 17: the counters, recent side.
    const int64_t counters[] = {bmBlockCacheHit[cbsStored][0][0],
                                bmBlockCacheHit[cbsAllocated][0][0],
                                bmBlockCacheHit[cbsAllocated][0][1],
                                bmBlockCacheHit[cbsMapped][0][0],
                                bmBlockCacheEvict[cbsMapped][0][0],
                                bmBlockCacheEvict[cbsAllocated][0][0],
                                bmBlockCacheEvict[cbsAllocated][0][1],
                                bmTransCommitCount,
                                bmTransNestedCommitCount,
                                bmTransRollbackCount,
                                bmTransNestedRollbackCount,
                                bmTransDeadlockCount,
                                bmTransCorruptedCount};
    for (int i = 0; i < 13; ++i) values[5 + i] = Number(counters[i]);
    values[18] = bmCacheIsCold ? u"Active" : u"Inactive";
    values[19] = Number(bmBulkBlockLoad);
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
    const auto& h = bmBlockCacheHit[aLevel];
    return h[0][0] + h[0][1] + h[1][0] + h[1][1];
}

int64_t TkrBufferManager::EvictCount(TkrCacheBlockState aLevel) {
    TkrBufferManagerLock guard(*this);
    const auto& e = bmBlockCacheEvict[aLevel];
    return e[0][0] + e[0][1] + e[1][0] + e[1][1];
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

bool TkrBufferManager::EmergencyFor(TkrCacheBlockState aLevel) {
    const bool emergency = bmPhysicalEmergencyNow || (aLevel == cbsMapped && ChunkEmergencySet());
    // While an emergency lasts, the memory manager gets a chance to clean up every 64 tests.
    if (emergency && --bmEmergencyCountdown <= 0) {
        krForceCleanup();
        bmEmergencyCountdown = 64;
    }
    return emergency;
}

bool TkrBufferManager::LevelInExcess(TkrCacheBlockState aLevel) {
    return ResidentPages(aLevel) > bmMaxPages[aLevel][0] + bmMaxPages[aLevel][1] || EmergencyFor(aLevel);
}

bool TkrBufferManager::SideInExcess(TkrCacheBlockState aLevel, int aSide) {
    return bmBlockListCount[aLevel][aSide][kResident] > bmMaxPages[aLevel][aSide] || EmergencyFor(aLevel);
}

void TkrBufferManager::bmRemoveExcessBlocks(bool aForceMapped, bool aForceAllocated) {
    TkrBufferManagerLock guard(*this);
    const uint64_t now = Now();
    bmEmergencyCountdown = 64;
    bmPhysicalEmergencyNow = false;
    if (aForceMapped && ChunkEmergencySet()) bmChunkEmergency = now;
    if (aForceAllocated && krRunPhysicalReserveHook()) {
        bmPhysicalEmergency = now;
        bmPhysicalEmergencyNow = true;
    }
    if (aForceAllocated && bmPhysicalEmergencyNow) {
        RemovalPass(cbsAllocated, true);
        bmPhysicalEmergencyNow = krRunPhysicalReserveHook();
        if (bmPhysicalEmergencyNow)
            aForceMapped = true;
        else
            aForceAllocated = false;
    }
    RemovalPass(cbsMapped, aForceMapped);
    RemovalPass(cbsAllocated, aForceAllocated);
    TrimTrackedLists(cbsMapped);
    TrimTrackedLists(cbsAllocated);
    bmPhysicalEmergencyNow = false;
    FreeOrphans();
    bmRetired.Collect();
}

void TkrBufferManager::RemoveExcessBlocksIfOverBudget() noexcept {
    if (bmMappedResident.load(std::memory_order_relaxed) <= bmMappedBudget.load(std::memory_order_relaxed))
        return;
    // Hits never wait for the lock: another thread that holds it is about to run a pass itself.
    if (!bmPadlock.TryLock()) return;
    ++bmLockDepth;
    try {
        bmRemoveExcessBlocks(false, false);
    } catch (const std::exception&) {
        // Eviction does not raise; a hit that was served stays served.
    }
    Unlock();
}

bool TkrBufferManager::WellOverBudget(TkrCacheBlockState aLevel) {
    const int64_t budget = int64_t{bmMaxPages[aLevel][0]} + bmMaxPages[aLevel][1];
    return ResidentPages(aLevel) * int64_t{20} > budget * 21;
}

void TkrBufferManager::RemovalPass(TkrCacheBlockState aLevel, bool aForce) {
    uint64_t now = Now();
    // After a pass that could free nothing, unforced passes wait a second, unless the cache is well over
    // its budget: then every chance to get back within it is taken.
    if (!aForce && bmLastCheckFailed[aLevel] != 0 && now - bmLastCheckFailed[aLevel] <= 1000 &&
        !WellOverBudget(aLevel))
        return;
    if (!LevelInExcess(aLevel)) {
        if (krPhysicalMemoryPossible() && !bmCacheIsCold && aLevel == bmCacheIsColdCheckState &&
            !AnyEmergency() && now - bmChunkEmergency > 5000 && now - bmPhysicalEmergency > 5000 &&
            ResidentPages(aLevel) < bmMaxPages[aLevel][0] + bmMaxPages[aLevel][1])
            bmCacheIsCold = true;
        return;
    }
    if (krPhysicalMemoryPossible() && aLevel == bmCacheIsColdCheckState) bmCacheIsCold = false;
    const uint64_t start = std::max<uint64_t>(now, 1);
    // Objects that lock-free readers used since the last pass get one more round at the recent end.
    int64_t secondChances = ResidentPages(aLevel);
    for (;;) {
        // Objects that are only busy (held by readers, unwritten, loading) make no failed pass: they are
        // free again soon.
        bool refused = false;
        bool freed = false;
        for (int side = kRecent; side <= kFrequent; ++side) {
            TkrBlockObject* object = bmBlockListHead[aLevel][side][kResident];
            while (object != nullptr && SideInExcess(aLevel, side)) {
                TkrBlockObject* next = object->boBlockNext[aLevel];
                if (secondChances > 0) {
                    if (object->SecondChance()) {
                        --secondChances;
                        object = next;
                        continue;
                    }
                }
                const TkrEvictResult result = object->CheckedEvict(aForce);
                if (result == erThis) {
                    freed = true;
                    bmLastCheckFailed[aLevel] = 0;
                    if (!aForce && Now() - start > 150) return;
                    if (!LevelInExcess(aLevel)) return;
                } else if (result == erMany) {
                    bmLastCheckFailed[aLevel] = 0;
                    if (!aForce) return;
                    freed = true;
                    break;
                } else if (result == erNone) {
                    refused = true;
                }
                object = next;
            }
        }
        if (freed) continue;
        if (refused) bmLastCheckFailed[aLevel] = start;
        break;
    }
}

void TkrBufferManager::TrimTrackedLists(TkrCacheBlockState aLevel) {
    for (int side = kRecent; side <= kFrequent; ++side) {
        while (bmBlockListCount[aLevel][side][kTracked] > bmMaxPages[aLevel][1 - side]) {
            TkrBlockObject* object = bmBlockListHead[aLevel][side][kTracked];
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
    Ref<IkrManualEvent> loading = krAcquireManualEvent();
    TkrReadOnlyBlock* created[krMappingBlockRun] = {};
    bool used[krMappingBlockRun] = {};
    for (int i = 0; i < krMappingBlockRun; ++i) {
        const TkrBlockNumber number = first + static_cast<TkrBlockNumber>(i);
        if (cached(number)) continue;
        auto* block = new TkrReadOnlyBlock(this, aFile, number, false);
        block->SetCacheBlock(new TkrCacheBlock(aFile->fiBlockSize, store, block, handles[i]));
        used[i] = true;
        block->robLoading = loading;
        block->boWasBulkLoaded = wblYes;
        InUseAppend(block);
        aFile->EnterBlock(block);
        created[i] = block;
    }

    uint32_t bytes = 0;
    std::exception_ptr failure;
    const int32_t depth = ReleaseLockFully();
    try {
        bytes = aFile->ReadFileAt(aFile->BlockOffset(first), blockBytes * krMappingBlockRun, run);
    } catch (...) {
        failure = std::current_exception();
    }
    ReacquireLock(depth);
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
        block->robLoading = nullptr;
        if (i < read) {
            if (first + static_cast<TkrBlockNumber>(i) == aBlockNum) requested = block;
        } else {
            block->FreeCacheBlock(false);
            if (block->IsIdle()) block->LeaveCache();
        }
    }
    if (requested != nullptr) {
        requested->boWasBulkLoaded = wblYesTrigger;
        ++bmBlockCacheHit[cbsStored][requested->boBlockFreqUse ? kFrequent : kRecent][0];
    }
    ++bmBulkBlockLoad;
    loading->SignalEvent();
    if (failure) std::rethrow_exception(failure);
    return requested;
}

}  // namespace kr
