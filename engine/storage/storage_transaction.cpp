#include "engine/storage/storage_transaction.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/storage/buffer_manager_file.h"
#include "engine/storage/intrusive_links.h"
#include "engine/storage/session_counters.h"
#include "platform/virtual_memory.h"

namespace kr {

namespace {

constexpr char16_t kUnit[] = u"krsrBufferManager";
// Checked builds (and a build that asks for it) keep the whole block beside each partial level image and
// check each rollback against it.
#if !defined(NDEBUG) || defined(KR_CHECK_LEVEL_IMAGES)
constexpr bool kCheckLevelImages = true;
#else
constexpr bool kCheckLevelImages = false;
#endif

TkrBaseTransactionLevel* NewBaseLevel(TkrBaseTransaction* aTransaction) {
    return new TkrBaseTransactionLevel(aTransaction);
}

TkrBaseTempStorage* StoreOf(const TkrReadOnlyBlock* aBlock) {
    return aBlock->robFile->fiTempStore != nullptr ? aBlock->robFile->fiTempStore
                                                   : aBlock->BufferManager()->bmTempStore;
}

void SetBit(std::vector<uint8_t>& aFlags, int32_t aID) {
    const size_t byte = static_cast<size_t>(aID) >> 3;
    if (aFlags.size() <= byte) aFlags.resize(byte + 1, 0);
    aFlags[byte] = static_cast<uint8_t>(aFlags[byte] | (1u << (aID & 7)));
}

void ClearBit(std::vector<uint8_t>& aFlags, int32_t aID) {
    const size_t byte = static_cast<size_t>(aID) >> 3;
    if (byte < aFlags.size()) aFlags[byte] = static_cast<uint8_t>(aFlags[byte] & ~(1u << (aID & 7)));
}

template <class T>
void SetSlot(std::vector<T*>& aSlots, int32_t aID, T* aValue) {
    const auto index = static_cast<size_t>(aID);
    if (aSlots.size() <= index) aSlots.resize(index + 1, nullptr);
    if (aValue != nullptr && aSlots[index] != nullptr) krAssertionFailure(kUnit, __LINE__);
    aSlots[index] = aValue;
}

// A level-0 commit that gives way (CommitTransaction answers false: a write pass of one of its files is
// under way that it must not run beside) comes back once that pass had a moment to end.
void CommitGivingWay(TkrBufferManager& aBufferManager, TkrBaseTransaction* aTransaction,
                     TkrFlushList* aFlushList, bool aWriteThroughCommit) {
    while (!aBufferManager.CommitTransaction(aTransaction, aFlushList, aWriteThroughCommit))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// The image of a block that its modifying transaction sees (the newest copy or the committed image).
const void* TransactionImage(TkrReadOnlyBlock* aBlock) {
    if (TkrModifiedBlock* copy = aBlock->robBlockListTail) return copy->mbGetBlock(false);
    if (aBlock->boCacheBlock == nullptr) aBlock->CacheBlockNeeded();
    return aBlock->boCacheBlock != nullptr ? aBlock->boCacheBlock->Block() : EmptyBlock();
}

}  // namespace

// ---- TkrModifiedBlock ----

TkrModifiedBlock::TkrModifiedBlock(TkrReadOnlyBlock* aReadOnlyBlock, TkrBaseTransactionLevel* aLevel)
    : TkrBlockObject(aReadOnlyBlock->BufferManager(), aReadOnlyBlock->boBlockSize, aReadOnlyBlock->boShard),
      mbReadOnlyBlock(aReadOnlyBlock) {
    TkrModifiedBlock* older = aReadOnlyBlock->robBlockListTail;
    const TkrFileAttributes kinds =
        aReadOnlyBlock->robFile->fiAttributes &
        (krFileAttr(krfaTemporary) | krFileAttr(krfaMemTable) | krFileAttr(krfaTransWriteThrough));
    if (older != nullptr) {
        mbDiscarded = older->mbDiscarded;
        if (!mbDiscarded) CopyFrom(*older);
    } else if (aReadOnlyBlock->robNew) {
        mbDiscarded = true;
    } else {
        if (aReadOnlyBlock->boCacheBlock == nullptr) krAssertionFailure(kUnit, __LINE__);
        // Memory that readers still hold is copied, never taken away from under them.
        if (kinds == krFileAttr(krfaTransWriteThrough) && !aReadOnlyBlock->Referenced())
            MoveFrom(*aReadOnlyBlock);
        else
            CopyFrom(*aReadOnlyBlock);
    }
    mbPrev = older;
    boShard->ChangeImages([&] { aReadOnlyBlock->robBlockListTail = this; });
    LinkToLevel(aLevel);
}

TkrModifiedBlock::~TkrModifiedBlock() {
    for (TkrLevelImage* image = mbLevelImages; image != nullptr; image = image->tliCopyPrev)
        image->tliCopy = nullptr;
    TkrModifiedBlock** link = &mbReadOnlyBlock->robBlockListTail;
    while (*link != nullptr && *link != this) link = &(*link)->mbPrev;
    if (*link == this) boShard->ChangeImages([&] { *link = mbPrev; });
    UnlinkFromLevel();
}

void TkrModifiedBlock::LinkToLevel(TkrBaseTransactionLevel* aLevel) {
    mbTransLevel = aLevel;
    krLinkAppend(aLevel->tlModifiedBlocksHead, aLevel->tlModifiedBlocksTail, this,
                 &TkrModifiedBlock::mbTransLevelNext, &TkrModifiedBlock::mbTransLevelPrev);
    ++aLevel->tlBlockCount;
}

void TkrModifiedBlock::UnlinkFromLevel() {
    if (mbTransLevel == nullptr) return;
    krLinkRemove(mbTransLevel->tlModifiedBlocksHead, mbTransLevel->tlModifiedBlocksTail, this,
                 &TkrModifiedBlock::mbTransLevelNext, &TkrModifiedBlock::mbTransLevelPrev);
    --mbTransLevel->tlBlockCount;
    mbTransLevel = nullptr;
}

void* TkrModifiedBlock::mbGetBlock(bool aMarkDirty) {
    if (mbDiscarded) {
        if (!aMarkDirty) return const_cast<void*>(EmptyBlock());
        boShard->ChangeImages([this] { mbDiscarded = false; });
        SetCacheBlock(new TkrCacheBlock(boBlockSize, StoreOf(mbReadOnlyBlock), this));
        std::memset(boCacheBlock->cbBlock, 0, krBlockBytes(boBlockSize));
    }
    boCacheBlock->cbWriteProtected = false;
    void* block = boCacheBlock->Block();
    UpdateBlockList(true);
    // The transaction's next fetches of the copy take no lock while it stays mapped where it is.
    PublishFastImage();
    return block;
}

void TkrModifiedBlock::DecreaseTransLevel() {
    TkrBaseTransactionLevel* outer = mbTransLevel != nullptr ? mbTransLevel->tlPrev : nullptr;
    if (outer == nullptr) krAssertionFailure(kUnit, __LINE__);
    UnlinkFromLevel();
    LinkToLevel(outer);
}

void TkrModifiedBlock::Discard() {
    boShard->ChangeImages([this] { mbDiscarded = true; });
    if (mbReadOnlyBlock->robFile->HasAttribute(krfaTemporary)) FreeCacheBlock(false);
}

TkrEvictResult TkrModifiedBlock::CheckedEvict(bool aForce) {
    TkrReadOnlyBlock* block = mbReadOnlyBlock;
    if (boCacheBlock != nullptr && boCacheBlock->HasReferences()) return erBusy;
    TkrBufferManager* bm = BufferManager();
    const TkrCacheBlockState level = MemoryLevel();
    const bool toStored =
        level == cbsAllocated || !bm->bmUseAllocated || (aForce && boShard->csPhysicalEmergencyNow);
    if (toStored && level != cbsStored && block->robFile->HasAttribute(krfaTransWriteThrough) &&
        block->robBlockListTail == this) {
        // A pass that holds one shard alone leaves the transaction alone: a pass under the whole lock
        // commits.
        if (!bm->HoldsAll()) return erBusy;
        TkrBaseTransaction* transaction = block->Trans();
        if (transaction->Nested()) {
            transaction->btWriteThroughCommit = true;
        } else {
            // A commit that gives way to a write pass of its files is made by a later pass.
            return bm->CommitTransaction(transaction, nullptr, true) ? erMany : erBusy;
        }
    }
    return Evict(aForce) ? erThis : erNone;
}

TkrBaseTempStorage* TkrModifiedBlock::InPlaceStoreFor(const void* aImage) noexcept {
    // Under the block's shard: the block's copies, its queued writes and its new state change only there,
    // and the committed used blocks under the whole lock. A copy below other copies, or with one above it,
    // shares the block's place with them, so it goes to the temporary storage; so does one whose block an
    // earlier commit has still to write (that write would land on it), and a block the committed state
    // may use.
    const TkrReadOnlyBlock* block = mbReadOnlyBlock;
    if (!mbInPlace || mbDiscarded || mbPrev != nullptr || block->robBlockListTail != this || !block->robNew ||
        block->robUnwritten != 0 || block->robBlockNum == 0 ||
        krBlockNumberOf(aImage) != block->robBlockNum ||
        block->robBlockNum < block->robFile->fiUsedBlocks.load(std::memory_order_relaxed))
        return nullptr;
    return block->robFile->InPlaceStore();
}

// ---- TkrBlockSnapShot ----

TkrBlockSnapShot::TkrBlockSnapShot(TkrReadOnlyBlock* aBlock)
    : TkrBlockObject(aBlock->BufferManager(), aBlock->boBlockSize, aBlock->boShard),
      bssReadOnlyBlock(aBlock) {
    // Made first: what may fail fails before the committed memory moves.
    TkrBlockSnapShots& snapShots = aBlock->SnapShots();
    // Readers that hold the committed image keep reading it as it was: it becomes this image (which
    // therefore outlives its links while pointers to the block are out, see ~TkrBlockSnapShotLink).
    MoveFrom(*aBlock);
    if (int32_t* counter = aBlock->robFile->fiSnapshotBlockCount)
        std::atomic_ref<int32_t>(*counter).fetch_add(1, std::memory_order_relaxed);
    krLinkAppend(snapShots.ImageHead, snapShots.ImageTail, this, &TkrBlockSnapShot::bssBlockNext,
                 &TkrBlockSnapShot::bssBlockPrev);
}

TkrBlockSnapShot::~TkrBlockSnapShot() {
    TkrReadOnlyBlock* block = bssReadOnlyBlock;
    if (block->PreCommitSnapShot() == this) block->SetPreCommitSnapShot(nullptr);
    krLinkRemove(block->robSnapShots->ImageHead, block->robSnapShots->ImageTail, this,
                 &TkrBlockSnapShot::bssBlockNext, &TkrBlockSnapShot::bssBlockPrev);
    if (int32_t* counter = block->robFile->fiSnapshotBlockCount)
        std::atomic_ref<int32_t>(*counter).fetch_sub(1, std::memory_order_relaxed);
}

// ---- snapshot links ----

TkrBlockSnapShotLink::TkrBlockSnapShotLink(TkrBlockSnapShot* aImage, TkrBaseTransaction* aTransaction)
    : bsslBlockSnapShot(aImage), bsslBlock(aImage->bssReadOnlyBlock), bsslTrans(aTransaction) {
    TkrBlockSnapShots& snapShots = bsslBlock->SnapShots();
    SetSlot(snapShots.Links, aTransaction->btSnapshotID, this);
    krLinkAppend(snapShots.LinkHead, snapShots.LinkTail, this, &TkrBlockSnapShotLink::bsslBlockNext,
                 &TkrBlockSnapShotLink::bsslBlockPrev);
    krLinkAppend(aTransaction->btBlockSnapShotLinksHead, aTransaction->btBlockSnapShotLinksTail, this,
                 &TkrBlockSnapShotLink::bsslTransNext, &TkrBlockSnapShotLink::bsslTransPrev);
    ++aImage->bssLinkRefCount;
}

TkrBlockSnapShotLink::~TkrBlockSnapShotLink() {
    // Memory of the image that readers still hold lives on as an orphan; an image a failed commit may need
    // back stays until the commit's write is done.
    TkrBlockSnapShot* image = bsslBlockSnapShot;
    if (--image->bssLinkRefCount == 0 && bsslBlock->PreCommitSnapShot() != image) delete image;
    TkrBlockSnapShots& snapShots = *bsslBlock->robSnapShots;
    if (bsslBlock->SnapShotLink(bsslTrans->btSnapshotID) == this)
        snapShots.Links[static_cast<size_t>(bsslTrans->btSnapshotID)] = nullptr;
    krLinkRemove(snapShots.LinkHead, snapShots.LinkTail, this, &TkrBlockSnapShotLink::bsslBlockNext,
                 &TkrBlockSnapShotLink::bsslBlockPrev);
    krLinkRemove(bsslTrans->btBlockSnapShotLinksHead, bsslTrans->btBlockSnapShotLinksTail, this,
                 &TkrBlockSnapShotLink::bsslTransNext, &TkrBlockSnapShotLink::bsslTransPrev);
}

TkrFileSnapShotLink::TkrFileSnapShotLink(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction)
    : fsslFile(aFile), fsslTrans(aTransaction) {
    const int32_t id = aTransaction->btSnapshotID;
    if (krSnapShotBit(aFile->fiSnapShotFlags, id)) krAssertionFailure(kUnit, __LINE__);
    SetSlot(aFile->fiSnapShotLinks, id, this);
    SetBit(aFile->fiSnapShotFlags, id);
    fsslFileCounter = ++aFile->fiSnapShotCounter;
    fsslUsedBlocks = aFile->fiUsedBlocks;
    krLinkAppend(aFile->fiSnapShotLinkHead, aFile->fiSnapShotLinkTail, this,
                 &TkrFileSnapShotLink::fsslFileNext, &TkrFileSnapShotLink::fsslFilePrev);
    krLinkAppend(aTransaction->btFileSnapShotLinksHead, aTransaction->btFileSnapShotLinksTail, this,
                 &TkrFileSnapShotLink::fsslTransNext, &TkrFileSnapShotLink::fsslTransPrev);
}

TkrFileSnapShotLink::~TkrFileSnapShotLink() {
    const int32_t id = fsslTrans->btSnapshotID;
    ++fsslFile->fiSnapShotCounter;
    ClearBit(fsslFile->fiSnapShotFlags, id);
    if (static_cast<size_t>(id) < fsslFile->fiSnapShotLinks.size()) fsslFile->fiSnapShotLinks[id] = nullptr;
    krLinkRemove(fsslFile->fiSnapShotLinkHead, fsslFile->fiSnapShotLinkTail, this,
                 &TkrFileSnapShotLink::fsslFileNext, &TkrFileSnapShotLink::fsslFilePrev);
    krLinkRemove(fsslTrans->btFileSnapShotLinksHead, fsslTrans->btFileSnapShotLinksTail, this,
                 &TkrFileSnapShotLink::fsslTransNext, &TkrFileSnapShotLink::fsslTransPrev);
}

// ---- TkrReadOnlyBlock: transaction side ----

void TkrReadOnlyBlock::MakeDirty(TkrBaseTransaction* aTransaction, TkrBaseTransactionLevel* aFirstLevel) {
    if (aTransaction == nullptr)
        krAssertionFailure(kUnit, __LINE__);  // a block is only modified in a transaction
    for (;;) {
        // A reader may be filling the committed image: its memory is not ready to copy.
        if (Loading()) {
            BufferManager()->WaitForLoad(this);
            continue;
        }
        TkrBaseTransaction* owner = Trans();
        if (owner != nullptr && owner != aTransaction) krAssertionFailure(kUnit, __LINE__);
        TkrBaseTransactionLevel* innermost = aTransaction->btTransLevelsTail;
        if (TkrModifiedBlock* copy = robBlockListTail) {
            // A copy of a level further out is changed in place once the level keeps an image of it.
            if (copy->mbTransLevel->Level() < innermost->Level() && !aTransaction->LevelImageCovers(copy) &&
                !aTransaction->KeepLevelImage(copy, copy->mbDiscarded ? nullptr : copy->mbGetBlock(false)))
                new TkrModifiedBlock(this, innermost);
            return;
        }
        // The committed image is needed for the copy; loading lets go of the lock, so look again after.
        if (!robNew && boCacheBlock == nullptr) {
            CacheBlockNeeded();
            continue;
        }
        TkrBaseFile* file = robFile;
        if (file->fiTrans == nullptr)
            aTransaction->JoinFile(file);
        else if (file->fiTrans != aTransaction)
            krAssertionFailure(kUnit, __LINE__);
        aTransaction->btBlockMap.Reserve(file);
        auto* copy = new TkrModifiedBlock(this, aFirstLevel != nullptr ? aFirstLevel : innermost);
        copy->mbInPlace = robNew && aTransaction->btNewBlocksInPlace;
        boShard->ChangeImages([&] { robTrans.store(aTransaction, std::memory_order_relaxed); });
        aTransaction->AppendBlock(this);
        krSetBlockLSN(copy->mbGetBlock(true), aTransaction->btLSN);
        return;
    }
}

bool TkrReadOnlyBlock::Commit(bool aForce, bool aWriteThrough) {
    TkrModifiedBlock* copy = robBlockListTail;
    if (copy == nullptr) krAssertionFailure(kUnit, __LINE__);
    TkrBaseTransaction* transaction = Trans();
    if (!aForce && copy->mbTransLevel != transaction->btTransLevelsTail) return false;
    if (TkrModifiedBlock* older = copy->mbPrev) {
        if (older->mbTransLevel == copy->mbTransLevel->tlPrev) {
            boShard->ChangeImages([&] { older->mbDiscarded = copy->mbDiscarded; });
            older->SetCacheBlock(copy->ReleaseCacheBlock(false));
            delete copy;
        } else {
            copy->DecreaseTransLevel();
        }
        return false;
    }
    if (copy->mbTransLevel->tlLevel > 0) {
        copy->DecreaseTransLevel();
        return false;
    }

    // Everything this needs was loaded before the commit's first block (PrepareCommit): nothing here lets
    // go of the lock, so no reader sees the commit half done.
    TkrBaseFile* file = robFile;
    if (Loading()) krAssertionFailure(kUnit, __LINE__);
    // Old images for the snapshot transactions that have seen the file since this block last kept one.
    TkrBlockSnapShot* image = nullptr;
    if (!robNew) {
        const bool plainTemporary = file->HasAttribute(krfaTemporary) && !file->HasAttribute(krfaMemTable);
        if (robSnapShotCounter < file->fiSnapShotCounter && !plainTemporary) {
            for (TkrFileSnapShotLink* link = file->fiSnapShotLinkTail;
                 link != nullptr && robSnapShotCounter < link->fsslFileCounter; link = link->fsslFilePrev) {
                if (image == nullptr) {
                    if (boCacheBlock == nullptr) krAssertionFailure(kUnit, __LINE__);
                    image = new TkrBlockSnapShot(this);
                }
                new TkrBlockSnapShotLink(image, link->fsslTrans);
            }
            robSnapShotCounter = file->fiSnapShotCounter;
        } else if (robSnapShotCounter >= file->fiSnapShotCounter) {
            robLastLSN = 0;
        }
    }

    // New memory is swapped in; readers of the memory before keep it (an orphan once nobody owns it). A
    // write-through commit keeps a copy that pointers are out to, and commits a fresh copy of it.
    const bool discarded = copy->mbDiscarded;
    const bool keepCopy =
        aWriteThrough && copy->boCacheBlock != nullptr && copy->boCacheBlock->HasReferences();
    const bool queued = !discarded && !file->HasAttribute(krfaTemporary);
    TkrCacheBlock* before = ReleaseCacheBlock(false);
    // A header whose write the journal log deferred counts that write (it holds a durable commit's image).
    const uint16_t deferred = robBlockNum == 0 ? file->DeferredHeaderWrites() : 0;
    if (queued && robUnwritten == deferred) {
        // The first commit since the block was last written: what a failed write goes back to.
        robPreCommitNew = robNew;
        SetPreCommitSnapShot(image);
        robPreCommitImage = std::exchange(before, nullptr);
        if (robBlockNum == 0) robPreCommitUsedBlocks = file->fiUsedBlocks;
    } else if (queued && file->WriteQueuesPending()) {
        // An earlier commit's write of the block may still be to come: that commit may write this
        // commit's image, so a failure of this commit cannot take the block back to what the file holds.
        transaction->btCommitOverlaps = true;
    }
    BufferManager()->DisposeCacheBlock(before);
    if (!discarded) {
        if (keepCopy)
            SetCacheBlock(new TkrCacheBlock(*copy->boCacheBlock, copy->boCacheBlock->cbTempStore, this));
        else
            SetCacheBlock(copy->ReleaseCacheBlock(false));
        boCacheBlock->cbWriteProtected = true;
    }
    if (!keepCopy) {
        delete copy;
        transaction->RemoveBlock(this);
    }

    if (!discarded) {
        // A discarded block has no contents worth writing: its file image stays as it was.
        if (queued) file->WriteBlock(this);
        robNew = false;
        if (robBlockNum == 0 && file->fiHeaderAccessFactory)
            file->fiUsedBlocks = file->fiHeaderAccessFactory->GetUsedBlocks(boCacheBlock->Block());
    } else {
        robNew = true;
    }
    return true;
}

bool TkrReadOnlyBlock::JournalChecksCopy() const noexcept {
    // The commit journals the blocks of every file but temporary ones.
    const TkrBaseTransaction* transaction = Trans();
    return transaction != nullptr && transaction->btJournal && transaction->btJournal->ChecksCopies() &&
           !robFile->HasAttribute(krfaTemporary);
}

bool TkrReadOnlyBlock::PrepareCommit(std::vector<uint8_t>& aScratch, bool aStoredCopyChecked) {
    TkrBufferManager* bm = BufferManager();
    if (Loading()) {
        bm->WaitForLoad(this);
        return false;
    }
    if (TkrModifiedBlock* copy = robBlockListTail; copy != nullptr && !copy->mbDiscarded) {
        TkrCacheBlock* memory = copy->boCacheBlock;
        if (memory->State() == cbsStored && robBlockNum != 0) {
            // Read once to be sure it can be (a failing read fails the commit before anything changed);
            // it stays out of memory, so that a transaction larger than the cache commits within budget.
            // A journal that reads and checks it before anything changes does so in its place: the copy is
            // then read twice in all (journal, flush), not three times.
            // A copy at its own place in the file is left there: the flush does not read it.
            if (!aStoredCopyChecked && !krIsInPlaceStore(memory->cbTempStore) && !JournalChecksCopy()) {
                aScratch.resize(krBlockBytes(memory->cbSize));
                copy->ImageForRead(aScratch.data());
                ValidateImage(aScratch.data());
            }
        } else {
            if (memory->State() != cbsMapped) {
                copy->MemoryChanging();
                memory->Block();
                copy->UpdateBlockList(false);
            }
            ValidateImage(memory->cbBlock);
        }
    }
    const TkrBaseFile* file = robFile;
    const bool plainTemporary = file->HasAttribute(krfaTemporary) && !file->HasAttribute(krfaMemTable);
    const TkrFileSnapShotLink* newest = file->fiSnapShotLinkTail;
    const bool imageDue =
        !robNew && !plainTemporary && newest != nullptr && robSnapShotCounter < newest->fsslFileCounter;
    if (!imageDue && robBlockNum != 0) return true;
    // The committed image must be there (and stay) when the commit makes snapshot images of it, or, for
    // block 0, stamps the commit's LSN into it.
    robPinned = 1;
    if (robBlockListTail == nullptr || imageDue) {
        if (!robNew && boCacheBlock == nullptr) {
            CacheBlockNeeded();
            return false;
        }
        if (boCacheBlock != nullptr && boCacheBlock->State() != cbsMapped) {
            MemoryChanging();
            boCacheBlock->Block();
            UpdateBlockList(false);
        }
    }
    return true;
}

void TkrReadOnlyBlock::Rollback(TkrBaseTransaction* aTransaction) {
    RollbackTransLevel(aTransaction->btTransLevelsTail);
}

void TkrReadOnlyBlock::RollbackTransLevel(TkrBaseTransactionLevel* aLevel) {
    TkrModifiedBlock* copy = robBlockListTail;
    if (copy == nullptr) krAssertionFailure(kUnit, __LINE__);
    if (copy->mbTransLevel != aLevel) return;
    TkrBaseTransaction* transaction = Trans();
    delete copy;
    ReadTransUsedBlocks();
    if (robBlockListTail == nullptr) {
        // A new block leaves the cache, unless readers, old images or its file's write queue still need the
        // object (a block that a commit discarded is new again, may keep images from before, and may still
        // wait in the queue of an earlier commit).
        if (robNew && SnapShotBlockHead() == nullptr && !robUnwritten && !Referenced()) {
            LeaveCache();
            return;
        }
        transaction->RemoveBlock(this);
    }
    LeaveCacheIfIdle();
}

void TkrReadOnlyBlock::ReadTransUsedBlocks() {
    // The used-block count the transaction sees goes back to the header it now sees: its newest copy, or
    // the committed header without one.
    TkrBaseTransaction* transaction = Trans();
    TkrBaseFile* file = robFile;
    if (robBlockNum == 0 && transaction != nullptr && !transaction->IsSnapshot() &&
        file->fiTrans == transaction && file->fiHeaderAccessFactory) {
        file->fiTransUsedBlocks = robBlockListTail != nullptr
                                      ? file->fiHeaderAccessFactory->GetUsedBlocks(TransactionImage(this))
                                      : file->fiUsedBlocks.load();
    }
}

void TkrReadOnlyBlock::RollbackUnwritten() {
    // The file still holds the image from before the commit: the cache goes back to it. Readers of the
    // committed memory keep what they were handed.
    TkrBufferManager* bm = BufferManager();
    // A header's write that the journal log deferred is still to come (for a durable commit's image).
    robUnwritten = robBlockNum == 0 ? robFile->DeferredHeaderWrites() : 0;
    TkrCacheBlock* restored = std::exchange(robPreCommitImage, nullptr);
    if (TkrBlockSnapShot* image = TakePreCommitSnapShot();
        image != nullptr && image->boCacheBlock != nullptr) {
        try {
            restored = new TkrCacheBlock(*image->boCacheBlock, image->boCacheBlock->cbTempStore, this);
        } catch (const std::exception&) {
            // No copy of the image: the next reader reads the block from the file.
        }
        if (image->bssLinkRefCount == 0) delete image;
    }
    FreeCacheBlock(false);
    if (restored != nullptr) SetCacheBlock(restored);
    robNew = robPreCommitNew;
    if (robBlockNum == 0) robFile->fiUsedBlocks = robPreCommitUsedBlocks;
    (void)bm;
    LeaveCacheIfIdle();
}

void TkrReadOnlyBlock::Written(uint16_t aWrites) {
    robUnwritten = static_cast<uint16_t>(robUnwritten > aWrites ? robUnwritten - aWrites : 0);
    // A commit whose write is still to come after this one cannot go back to an image before it (it
    // counts as overlapping): the state kept for a failed commit goes with the first write.
    BufferManager()->DisposeCacheBlock(std::exchange(robPreCommitImage, nullptr));
    if (TkrBlockSnapShot* image = TakePreCommitSnapShot(); image && image->bssLinkRefCount == 0) delete image;
    // Another commit's write of the block still needs its image.
    if (robUnwritten != 0) return;
    // An image that a transaction larger than the cache committed from the temporary storage is in the file
    // now: it leaves the storage (the next reader reads the file), and an idle object leaves the cache.
    if (boCacheBlock != nullptr && boCacheBlock->State() == cbsStored &&
        !robFile->HasAttribute(krfaTemporary)) {
        const bool leaving = IsIdle();
        FreeCacheBlock(false, leaving);
        if (leaving) LeaveCache();
    }
}

// ---- TkrBaseTransaction ----

TkrBaseTransaction::TkrBaseTransaction(TkrBufferManager* aBufferManager, TkrObject* aOwningSession,
                                       bool aSnapshot, bool, TkrTransLevelClass aLevelClass)
    : btBufferManager(aBufferManager),
      btOwningSession(aOwningSession),
      btLevelClass(aLevelClass != nullptr ? aLevelClass : &NewBaseLevel) {
    if (aSnapshot) {
        TkrBufferManagerLock guard(*aBufferManager);
        TkrBufferManager& bm = *aBufferManager;
        ++bm.bmActiveSnapShotCount;
        const int32_t bits = static_cast<int32_t>(bm.bmSnapShotFlags.size() * 8);
        int32_t id = 0;
        if (bits < bm.bmActiveSnapShotCount) {
            id = bits;
        } else {
            while (krSnapShotBit(bm.bmSnapShotFlags, id)) ++id;
        }
        SetBit(bm.bmSnapShotFlags, id);
        SetSlot(bm.bmSnapShotTrans, id, static_cast<TkrBaseTransaction*>(this));
        btSnapshotID = id;
        btState |= static_cast<TkrTransactionStates>(1u << tsSnapshot);
    }
    StartNested(false);
    btLSN = aBufferManager->NextLSN();
}

TkrBaseTransaction::~TkrBaseTransaction() {
    // A transaction that ended (no level left), holds no journal and is no snapshot (only snapshots have
    // snapshot links, which other threads' commits add) leaves nothing shared behind: no lock for it.
    if (btTransLevelsTail == nullptr && !btJournal && !IsSnapshot()) {
        WithdrawBlockCount();
        return;
    }
    TkrBufferManagerLock guard(*btBufferManager);
    // Levels the owner left open are rolled back, so that no block keeps a copy of a dead transaction.
    try {
        while (btTransLevelsTail != nullptr) {
            btBufferManager->RollbackTransactionLevel(btTransLevelsTail);
            btTransLevelsTail->tlLockCount = 0;
            delete btTransLevelsTail;
        }
    } catch (const std::exception&) {
        while (TkrBaseTransactionLevel* level = btTransLevelsTail) {
            while (TkrLevelImage* image = level->tlImagesHead) {
                level->tlImagesHead = image->tliLevelNext;
                if (image->tliCopy != nullptr) image->tliCopy->mbLevelImages = image->tliCopyPrev;
                ReleaseLevelImage(image);
            }
            delete level;
        }
    }
    while (btBlockSnapShotLinksHead != nullptr) {
        TkrReadOnlyBlock* block = btBlockSnapShotLinksHead->bsslBlock;
        delete btBlockSnapShotLinksHead;
        block->LeaveCacheIfIdle();
    }
    while (btFileSnapShotLinksHead != nullptr) delete btFileSnapShotLinksHead;
    if (IsSnapshot()) {
        TkrBufferManager& bm = *btBufferManager;
        SetSlot(bm.bmSnapShotTrans, btSnapshotID, static_cast<TkrBaseTransaction*>(nullptr));
        ClearBit(bm.bmSnapShotFlags, btSnapshotID);
        --bm.bmActiveSnapShotCount;
        while (!bm.bmSnapShotFlags.empty() && bm.bmSnapShotFlags.back() == 0) bm.bmSnapShotFlags.pop_back();
    }
    btJournal.reset();
    WithdrawBlockCount();
}

bool TkrBaseTransaction::Restart() {
    if (btTransLevelsTail != nullptr || btJournal || IsSnapshot() || btTransBlockListHead != nullptr ||
        btTransFileListHead != nullptr || btBlockSnapShotLinksHead != nullptr ||
        btFileSnapShotLinksHead != nullptr || btBlockMap.Count() != 0 || btWriteThroughFiles != 0)
        return false;
    WithdrawBlockCount();
    const bool lsnUnused = std::exchange(btLSNUnused, false);
    btFailed = false;
    btState = 0;
    btSnapshotID = -1;
    btBlockCount = 0;
    btWriteThroughCommit = false;
    btDurableCommit = false;
    btCommitOverlaps = false;
    btWritesWait = false;
    btDeclaredChange = nullptr;
    ForgetTreeTails();
    ReleaseKeptMemory();
    StartNested(false);
    // An unused LSN that is still the latest one taken stands for a start now as well as a new number
    // would: nothing carries it, and every transaction started since the load gets a later one.
    if (!lsnUnused || btBufferManager->CurrentLSN() != btLSN) btLSN = btBufferManager->NextLSN();
    return true;
}

void TkrBaseTransaction::DropKeptMemory() noexcept {
    if (btBlockMap.Count() == 0) btBlockMap.Clear();
    // No level is left: every image is free.
    btFreeLevelImages = nullptr;
    std::vector<std::unique_ptr<TkrLevelImage>>().swap(btLevelImages);
    btLevelImageBytes = 0;
}

void TkrBaseTransaction::WithdrawBlockCount() noexcept {
    if (btPublishedBlockCount == 0) return;
    btBufferManager->bmTransBlocks.fetch_sub(btPublishedBlockCount, std::memory_order_relaxed);
    btPublishedBlockCount = 0;
    btBufferManager->RefreshMappedBudget();
}

void TkrBaseTransaction::StartNested(bool aForce) {
    // A level started without a restart may stamp the LSN.
    btLSNUnused = false;
    TkrBaseTransactionLevel* innermost = btTransLevelsTail;
    if (!aForce && innermost != nullptr && innermost->HasState(tlsNoMoreNested)) {
        ++innermost->tlNestingCount;
        return;
    }
    TransLevelClass()(this);
}

void TkrBaseTransaction::SetJournal(std::unique_ptr<TkrBaseJournalEngine> aJournal) {
    btJournal = std::move(aJournal);
    if (btJournal)
        btState |= static_cast<TkrTransactionStates>(1u << tsFailsafe);
    else
        btState &= static_cast<TkrTransactionStates>(~(1u << tsFailsafe));
}

bool TkrBaseTransaction::Nested() const noexcept {
    const TkrBaseTransactionLevel* innermost = btTransLevelsTail;
    return innermost != nullptr && (innermost->Level() > 0 || innermost->tlNestingCount > 0);
}

bool TkrBaseTransaction::IsLocked() const noexcept {
    const TkrBaseTransactionLevel* innermost = btTransLevelsTail;
    return innermost != nullptr && innermost->tlLockCount != 0 && innermost->tlNestingCount == 0;
}

void TkrBaseTransaction::Lock() {
    if (btTransLevelsTail == nullptr) krAssertionFailure(kUnit, __LINE__);
    ++btTransLevelsTail->tlLockCount;
}

void TkrBaseTransaction::Unlock() {
    if (btTransLevelsTail == nullptr || btTransLevelsTail->tlLockCount == 0)
        krAssertionFailure(kUnit, __LINE__);
    --btTransLevelsTail->tlLockCount;
}

void TkrBaseTransaction::MarkCorrupted() {
    if (btTransLevelsTail != nullptr) btTransLevelsTail->MarkCorrupted();
}

void TkrBaseTransaction::MarkDeadlock() {
    if (btTransLevelsTail != nullptr) btTransLevelsTail->MarkDeadlock();
}

void TkrBaseTransaction::MarkNoMoreNested() {
    if (btTransLevelsTail != nullptr) btTransLevelsTail->MarkNoMoreNested();
}

void TkrBaseTransaction::FreeInnermostLevel() {
    TkrBaseTransactionLevel* innermost = btTransLevelsTail;
    if (innermost->tlModifiedBlocksHead != nullptr || innermost->tlImagesHead != nullptr ||
        innermost->tlLockCount != 0)
        krAssertionFailure(kUnit, __LINE__);
    FreeLevel(innermost);
}

void TkrBaseTransaction::FreeLevel(TkrBaseTransactionLevel* aLevel) noexcept { delete aLevel; }

bool TkrBaseTransaction::CommitInnermost(const std::function<void()>& aBookkeeping) {
    if (btTransLevelsTail == nullptr) krAssertionFailure(kUnit, __LINE__);
    if (Nested()) {
        if (btTransLevelsTail->StopNested()) {
            btBufferManager->CommitTransaction(this, nullptr, false);
            btTransLevelsTail->tlCommitted = true;
            FreeInnermostLevel();
        }
    } else {
        if (btJournal) btJournal->WaitForRoom();
        TkrFlushList flushList;
        try {
            // Gives way to a write pass without the journal log of one of its files (see CommitTransaction).
            CommitGivingWay(*btBufferManager, this, &flushList, false);
        } catch (...) {
            // Still the transaction's when the commit failed before its journal was prepared.
            if (btJournal) btJournal->LeaveRoom();
            throw;
        }
        // A commit whose table writes wait for its journal hands its tables on before it writes its last
        // records: the journal makes no later commit durable before they are written, and a failed write
        // with a commit behind it fails that one too.
        btWritesWait = flushList.WritesWait();
        if (!btWritesWait) flushList.WriteJournal();
        if (aBookkeeping) aBookkeeping();
        if (btWritesWait) flushList.WriteJournal();
        btWritesWait = false;
        flushList.Flush(btDurableCommit);
        btTransLevelsTail->tlCommitted = true;
        FreeInnermostLevel();
        btBufferManager->RemoveExcessBlocksAfterCommit(flushList.Shards());
    }
    if (btTransLevelsTail == nullptr) return true;
    if (btWriteThroughCommit && !Nested()) {
        btWriteThroughCommit = false;
        // The commit gives way while a write pass of one of its files is under way (one that wants a shard
        // of the cache).
        CommitGivingWay(*btBufferManager, this, nullptr, true);
    }
    return false;
}

bool TkrBaseTransaction::RollbackInnermost() {
    TkrBaseTransactionLevel* innermost = btTransLevelsTail;
    if (innermost == nullptr) krAssertionFailure(kUnit, __LINE__);
    if (!innermost->StopNested()) {
        innermost->MarkCorrupted();
        return false;
    }
    btBufferManager->RollbackTransaction(this);
    FreeInnermostLevel();
    return btTransLevelsTail == nullptr;
}

bool TkrBaseTransaction::RollbackDeadlockedTo(TkrBaseTransactionLevel* aLevel) {
    while (TkrBaseTransactionLevel* innermost = btTransLevelsTail) {
        btBufferManager->RollbackTransactionLevel(innermost);
        innermost->tlLockCount = 0;
        FreeInnermostLevel();
        if (innermost == aLevel) break;
    }
    return btTransLevelsTail == nullptr;
}

bool TkrLevelImage::Covers(const TkrBlockChangeRanges* aRanges) const noexcept {
    if (aRanges == nullptr) return false;
    for (uint32_t r = 0; r < aRanges->Count; ++r) {
        bool held = false;
        for (uint32_t i = 0; i < tliRangeCount && !held; ++i)
            held = tliFrom[i] <= aRanges->From[r] && aRanges->To[r] <= tliTo[i];
        if (!held) return false;
    }
    return true;
}

bool TkrLevelImage::Merge(uint32_t aFrom, uint32_t aTo, const uint8_t* aCopyBytes) noexcept {
    // The held ranges that [aFrom, aTo) meets or touches become one with it.
    uint32_t first = 0;
    while (first < tliRangeCount && tliTo[first] < aFrom) ++first;
    uint32_t last = first;
    while (last < tliRangeCount && tliFrom[last] <= aTo) ++last;
    if (first == last && tliRangeCount == kMaxRanges) return false;
    uint32_t at = aFrom;
    for (uint32_t i = first; i < last; ++i) {
        if (tliFrom[i] > at) std::memcpy(tliBytes.get() + at, aCopyBytes + at, tliFrom[i] - at);
        at = std::max(at, tliTo[i]);
    }
    if (at < aTo) std::memcpy(tliBytes.get() + at, aCopyBytes + at, aTo - at);
    const uint32_t from = first < last ? std::min(aFrom, tliFrom[first]) : aFrom;
    const uint32_t to = first < last ? std::max(aTo, tliTo[last - 1]) : aTo;
    const uint32_t removed = last - first;  // ranges merged into the new one
    if (removed == 0) {
        for (uint32_t i = tliRangeCount; i > first; --i) {
            tliFrom[i] = tliFrom[i - 1];
            tliTo[i] = tliTo[i - 1];
        }
        ++tliRangeCount;
    } else {
        for (uint32_t i = last; i < tliRangeCount; ++i) {
            tliFrom[i - removed + 1] = tliFrom[i];
            tliTo[i - removed + 1] = tliTo[i];
        }
        tliRangeCount -= removed - 1;
    }
    tliFrom[first] = from;
    tliTo[first] = to;
    return true;
}

void TkrLevelImage::Complete(const uint8_t* aCopyBytes) noexcept {
    if (tliWhole) return;
    uint32_t at = 0;
    for (uint32_t i = 0; i < tliRangeCount; ++i) {
        std::memcpy(tliBytes.get() + at, aCopyBytes + at, tliFrom[i] - at);
        at = tliTo[i];
    }
    std::memcpy(tliBytes.get() + at, aCopyBytes + at, tliSize - at);
    tliWhole = true;
    tliRangeCount = 0;
}

TkrLevelImage* TkrBaseTransaction::TakeLevelImage(uint32_t aSize) {
    for (;;) {
        for (TkrLevelImage** at = &btFreeLevelImages; *at != nullptr; at = &(*at)->tliLevelNext) {
            if ((*at)->tliSize == aSize || aSize == 0) {
                TkrLevelImage* image = *at;
                *at = image->tliLevelNext;
                return image;
            }
        }
        if (aSize <= kLevelImageBytes - std::min(btLevelImageBytes, kLevelImageBytes)) break;
        // Room for this one is made only from free images of another size.
        TkrLevelImage* other = btFreeLevelImages;
        if (other == nullptr) return nullptr;
        btFreeLevelImages = other->tliLevelNext;
        btLevelImageBytes -= other->tliSize;
        std::erase_if(btLevelImages, [other](const std::unique_ptr<TkrLevelImage>& aImage) {
            return aImage.get() == other;
        });
    }
    auto made = std::make_unique<TkrLevelImage>();
    if (aSize != 0) made->tliBytes = std::make_unique_for_overwrite<uint8_t[]>(aSize);
    made->tliSize = aSize;
    btLevelImages.push_back(std::move(made));
    btLevelImageBytes += aSize;
    return btLevelImages.back().get();
}

bool TkrBaseTransaction::KeepLevelImage(TkrModifiedBlock* aCopy, const void* aBytes) {
    TkrBaseTransactionLevel* innermost = btTransLevelsTail;
    const TkrBlockChangeRanges* declared = btDeclaredChange;
    if (TkrLevelImage* held = aCopy->mbLevelImages; held != nullptr && held->tliLevel == innermost) {
        // A partial image (of a copy that is not discarded, or its image would be whole): the bytes it
        // lacks are still as the level found them.
        const auto* bytes = static_cast<const uint8_t*>(aBytes);
        if (bytes == nullptr) krAssertionFailure(kUnit, __LINE__);
        bool added = declared != nullptr;
        for (uint32_t r = 0; added && r < declared->Count; ++r)
            added = held->Add(declared->From[r], declared->To[r], bytes);
        if (!added) held->Complete(bytes);
        return true;
    }
    const uint32_t size = aBytes != nullptr ? krBlockBytes(aCopy->boBlockSize) : 0;
    // Mostly the first free image fits (the images of a transaction's blocks are all of one size).
    TkrLevelImage* image = btFreeLevelImages;
    if (image != nullptr && (image->tliSize == size || size == 0))
        btFreeLevelImages = image->tliLevelNext;
    else if ((image = TakeLevelImage(size)) == nullptr)
        return false;
    image->tliWhole = true;
    image->tliRangeCount = 0;
    image->tliFound.reset();
    if (aBytes != nullptr) {
        // Only the declared ranges of a copy of the enclosing level: its images are never handed outward.
        bool partial = declared != nullptr && aCopy->mbTransLevel == innermost->tlPrev;
        if (partial) {
            image->tliWhole = false;
            const auto* bytes = static_cast<const uint8_t*>(aBytes);
            if constexpr (kCheckLevelImages) {
                image->tliFound = std::make_unique_for_overwrite<uint8_t[]>(size);
                std::memcpy(image->tliFound.get(), bytes, size);
            }
            for (uint32_t r = 0; partial && r < declared->Count; ++r)
                partial = image->Add(declared->From[r], declared->To[r], bytes);
            if (!partial) image->Complete(bytes);
        } else {
            std::memcpy(image->tliBytes.get(), aBytes, size);
        }
    }
    TkrBaseTransactionLevel* level = innermost;
    image->tliCopy = aCopy;
    image->tliLevel = level;
    image->tliDiscarded = aBytes == nullptr;
    image->tliCopyPrev = aCopy->mbLevelImages;
    aCopy->mbLevelImages = image;
    image->tliLevelNext = level->tlImagesHead;
    level->tlImagesHead = image;
    return true;
}

void TkrBaseTransaction::DeclareHeldChange(const TkrReleaseMethod& aRelease, const void* aBytes,
                                           const TkrBlockChangeRanges* aRanges) noexcept {
    const TkrReadOnlyBlock* owner = aRelease.Owner();
    if (owner == nullptr || owner->Trans() != this) return;
    TkrModifiedBlock* copy = owner->robBlockListTail;
    TkrLevelImage* image = copy != nullptr ? copy->mbLevelImages : nullptr;
    if (image == nullptr || image->tliLevel != btTransLevelsTail || image->tliWhole) return;
    // The held bytes are the copy's: what the image lacks is still as the level found it.
    const auto* bytes = static_cast<const uint8_t*>(aBytes);
    bool added = aRanges != nullptr;
    for (uint32_t r = 0; added && r < aRanges->Count; ++r)
        added = image->Add(aRanges->From[r], aRanges->To[r], bytes);
    if (!added) image->Complete(bytes);
}

void TkrBaseTransaction::ReleaseLevelImage(TkrLevelImage* aImage) noexcept {
    aImage->tliCopy = nullptr;
    aImage->tliLevel = nullptr;
    aImage->tliCopyPrev = nullptr;
    aImage->tliLevelNext = btFreeLevelImages;
    btFreeLevelImages = aImage;
}

void TkrBaseTransaction::CommitLevelImages(TkrBaseTransactionLevel* aLevel) noexcept {
    // The images are the newest of their copies (the levels inside this one have ended). The enclosing
    // level needs one only for a copy further out than itself that it has no image of yet: the copy then
    // looks as it did when the enclosing level started, had this level not changed it. Mostly the
    // enclosing level owns the copy, and the image goes.
    TkrBaseTransactionLevel* outer = aLevel->tlPrev;
    TkrLevelImage* image = aLevel->tlImagesHead;
    aLevel->tlImagesHead = nullptr;
    while (image != nullptr) {
        TkrLevelImage* next = image->tliLevelNext;
        if (TkrModifiedBlock* copy = image->tliCopy) {
            TkrLevelImage* further = image->tliCopyPrev;
            copy->mbLevelImages = further;
            if (outer != nullptr && copy->mbTransLevel != outer) {
                if (further == nullptr || further->tliLevel != outer) {
                    image->tliLevel = outer;
                    image->tliLevelNext = outer->tlImagesHead;
                    outer->tlImagesHead = image;
                    copy->mbLevelImages = image;
                    image = next;
                    continue;
                }
                // A partial image of the enclosing level lacks what this level changed outside its
                // ranges: this level's image is whole (its copy is further out than the enclosing level)
                // and holds those bytes as the enclosing level found them, since that level wrote only its
                // ranges.
                if (image->tliBytes && !image->tliDiscarded) further->Complete(image->tliBytes.get());
            }
        }
        ReleaseLevelImage(image);
        image = next;
    }
}

void TkrBaseTransaction::RollbackLevelImages(TkrBaseTransactionLevel* aLevel) {
    while (TkrLevelImage* image = aLevel->tlImagesHead) {
        if (TkrModifiedBlock* copy = image->tliCopy) {
            // The copy's memory and lists are its shard's (held already under the whole lock).
            TkrCacheShardLock guard(*btBufferManager, *copy->boShard);
            try {
                if (image->tliDiscarded) {
                    if (!copy->mbDiscarded) copy->Discard();
                } else if (image->tliWhole) {
                    std::memcpy(copy->mbGetBlock(true), image->tliBytes.get(), image->tliSize);
                } else {
                    if (copy->mbDiscarded) krAssertionFailure(kUnit, __LINE__);  // a discard completes
                    auto* bytes = static_cast<uint8_t*>(copy->mbGetBlock(true));
                    for (uint32_t i = 0; i < image->tliRangeCount; ++i)
                        krCopyFewBytes(bytes + image->tliFrom[i], image->tliBytes.get() + image->tliFrom[i],
                                       image->tliTo[i] - image->tliFrom[i]);
                }
                if (image->tliFound && !image->tliDiscarded &&
                    std::memcmp(copy->mbGetBlock(false), image->tliFound.get(), image->tliSize) != 0)
                    krAssertionFailure(kUnit, __LINE__);  // a change wrote outside the ranges it declared
            } catch (...) {
                // The copy keeps what the level wrote: the transaction can only end by its rollback.
                Failed();
                throw;
            }
            copy->mbLevelImages = image->tliCopyPrev;
            copy->mbReadOnlyBlock->ReadTransUsedBlocks();
        }
        aLevel->tlImagesHead = image->tliLevelNext;
        ReleaseLevelImage(image);
    }
}

void TkrBaseTransaction::AppendBlock(TkrReadOnlyBlock* aBlock) {
    btBlockMap.Reserve(aBlock->robFile);
    btBlockMap.Insert(aBlock);
    krLinkAppend(btTransBlockListHead, btTransBlockListTail, aBlock, &TkrReadOnlyBlock::robTransNext,
                 &TkrReadOnlyBlock::robTransPrev);
    ++btBlockCount;
    PublishBlockCount();
}

void TkrBaseTransaction::RemoveBlock(TkrReadOnlyBlock* aBlock) {
    krLinkRemove(btTransBlockListHead, btTransBlockListTail, aBlock, &TkrReadOnlyBlock::robTransNext,
                 &TkrReadOnlyBlock::robTransPrev);
    --btBlockCount;
    if (!btBlockMapRefillDue) btBlockMap.Erase(aBlock);
    aBlock->boShard->ChangeImages([aBlock] { aBlock->robTrans.store(nullptr, std::memory_order_relaxed); });
    PublishBlockCount();
}

void TkrBaseTransaction::PublishBlockCount() noexcept {
    // The cache-wide count moves in steps, so that a transaction's blocks cost no shared write each; an
    // emptied list is published at once.
    const uint32_t published = btPublishedBlockCount;
    if (btBlockCount == published) return;
    const uint32_t step = btBlockCount > published ? btBlockCount - published : published - btBlockCount;
    if (step < kPublishedBlockStep && btBlockCount != 0) return;
    btBufferManager->bmTransBlocks.fetch_add(int64_t{btBlockCount} - published, std::memory_order_relaxed);
    btPublishedBlockCount = btBlockCount;
    btBufferManager->RefreshMappedBudget();
}

void TkrBaseTransaction::SetTreeTail(const TkrTreeTail& aTail) noexcept {
    auto* entry = const_cast<TkrTreeTail*>(TreeTail(aTail.Tree));
    if (entry == nullptr) entry = const_cast<TkrTreeTail*>(TreeTail(0));
    if (entry == nullptr) {
        entry = &btTreeTails[btNextTreeTail];
        btNextTreeTail = (btNextTreeTail + 1) % kTreeTails;
    }
    *entry = aTail;
}

// ---- TkrBaseTransaction: whole blocks of a large write that skip the cache ----

namespace {

bool InPlaceRangeBefore(const TkrBaseFile* aFile, TkrBlockNumber aBlockNum,
                        const TkrBaseTransaction::TkrInPlaceRange& aRange) noexcept {
    return std::less<const TkrBaseFile*>()(aFile, aRange.File) ||
           (aFile == aRange.File && aBlockNum < aRange.First);
}

}  // namespace

std::vector<TkrBaseTransaction::TkrInPlaceRange>::const_iterator TkrBaseTransaction::FindInPlaceRange(
    const TkrBaseFile* aFile, TkrBlockNumber aBlockNum) const noexcept {
    // The last range that starts at or before the block.
    auto found = std::upper_bound(btInPlaceBlocks.begin(), btInPlaceBlocks.end(), aBlockNum,
                                  [aFile](TkrBlockNumber aNumber, const TkrInPlaceRange& aRange) {
                                      return InPlaceRangeBefore(aFile, aNumber, aRange);
                                  });
    if (found == btInPlaceBlocks.begin()) return btInPlaceBlocks.end();
    --found;
    return found->File == aFile && aBlockNum - found->First < found->Count ? found : btInPlaceBlocks.cend();
}

void TkrBaseTransaction::AddInPlaceBlock(TkrBaseFile* aFile, TkrBlockNumber aBlockNum,
                                         TkrBaseTransactionLevel* aLevel) {
    TkrBaseTransactionLevel* level = aLevel != nullptr ? aLevel : btTransLevelsTail;
    auto at = btInPlaceBlocks.end();
    if (!btInPlaceBlocks.empty() && InPlaceRangeBefore(aFile, aBlockNum, btInPlaceBlocks.back()))
        at = std::upper_bound(btInPlaceBlocks.begin(), btInPlaceBlocks.end(), aBlockNum,
                              [aFile](TkrBlockNumber aNumber, const TkrInPlaceRange& aRange) {
                                  return InPlaceRangeBefore(aFile, aNumber, aRange);
                              });
    if (at != btInPlaceBlocks.begin()) {
        TkrInPlaceRange& before = *(at - 1);
        if (before.File == aFile && before.Level == level && before.First + before.Count == aBlockNum) {
            ++before.Count;
            return;
        }
    }
    btInPlaceBlocks.insert(at, {aFile, aBlockNum, 1, level});
}

TkrBaseTransactionLevel* TkrBaseTransaction::TakeInPlaceBlock(const TkrBaseFile* aFile,
                                                              TkrBlockNumber aBlockNum) {
    const auto found = FindInPlaceRange(aFile, aBlockNum);
    if (found == btInPlaceBlocks.end()) return nullptr;
    const auto i = found - btInPlaceBlocks.cbegin();
    TkrInPlaceRange& range = btInPlaceBlocks[static_cast<size_t>(i)];
    TkrBaseTransactionLevel* level = range.Level;
    const uint32_t before = aBlockNum - range.First;
    const uint32_t after = range.Count - before - 1;
    if (before == 0 || after == 0) {
        range.First += before == 0 ? 1 : 0;
        range.Count -= 1;
        if (range.Count == 0) btInPlaceBlocks.erase(btInPlaceBlocks.begin() + i);
    } else {
        range.Count = before;
        const TkrInPlaceRange rest{range.File, aBlockNum + 1, after, level};
        btInPlaceBlocks.insert(btInPlaceBlocks.begin() + i + 1, rest);
    }
    return level;
}

void TkrBaseTransaction::CommitInPlaceLevel(TkrBaseTransactionLevel* aLevel) noexcept {
    for (TkrInPlaceRange& range : btInPlaceBlocks)
        if (range.Level == aLevel) range.Level = aLevel->tlPrev;
}

void TkrBaseTransaction::RollbackInPlaceLevel(TkrBaseTransactionLevel* aLevel) noexcept {
    const bool all = aLevel->tlLevel == 0;
    std::erase_if(btInPlaceBlocks, [&](const TkrInPlaceRange& aRange) {
        if (!all && aRange.Level != aLevel) return false;
        krForgetInPlaceBlocks(aRange.File->InPlaceStore(), aRange.First, aRange.Count);
        return true;
    });
}

void TkrBaseTransaction::ForgetInPlaceBlocksOf(const TkrBaseFile* aFile) noexcept {
    std::erase_if(btInPlaceBlocks, [&](const TkrInPlaceRange& aRange) {
        if (aRange.File != aFile) return false;
        krForgetInPlaceBlocks(aRange.File->InPlaceStore(), aRange.First, aRange.Count);
        return true;
    });
}

void TkrBaseTransaction::CommitInPlaceBlocks() {
    // Each file once: the ranges of a file mostly follow each other.
    std::vector<TkrBaseFile*> files;
    for (const TkrInPlaceRange& range : btInPlaceBlocks)
        if (std::find(files.begin(), files.end(), range.File) == files.end()) files.push_back(range.File);
    for (TkrBaseFile* file : files) {
        TkrBaseTempStorage* store = file->InPlaceStore();
        if (store == nullptr) krAssertionFailure(kUnit, __LINE__);
        krWriteInPlaceRun(store);
        // A journal that replays the commit stands for it before the file is flushed: the blocks, which it
        // does not hold, are durable first. Otherwise the commit's flush of the file makes them durable
        // with its other blocks (a crash before it goes back to the committed state).
        if (btJournal && btJournal->ReplaysCommit()) file->SyncFile();
    }
    // A reader that followed a reference past the used blocks may have made an object for one of the blocks
    // (with the bytes the file held then): such a block becomes an ordinary copy of the transaction,
    // read back from the file, which the commit makes the committed image. Objects made after this look
    // read the blocks as written.
    TkrBufferManager* bm = btInPlaceBlocks.front().File->fiBufMgr;
    if (bm->bmObjectsPastEnd.load() != btObjectsPastEndSeen) {
        std::vector<std::pair<TkrBaseFile*, TkrBlockNumber>> met;
        {
            TkrEpochReader reader;
            for (const TkrInPlaceRange& range : btInPlaceBlocks)
                for (uint32_t i = 0; i < range.Count; ++i)
                    if (range.File->LookupBlockInBracket(range.First + i) != nullptr)
                        met.emplace_back(range.File, range.First + i);
        }
        for (const auto& [file, number] : met) bm->ReclaimInPlaceBlock(file, this, number);
    }
    btInPlaceBlocks.clear();
}

bool TkrBaseTransaction::ModifiesFile(const TkrBaseFile* aFile) const noexcept {
    auto& owner = const_cast<TkrBaseTransaction*&>(aFile->fiTrans);
    return std::atomic_ref<TkrBaseTransaction*>(owner).load(std::memory_order_relaxed) == this;
}

// ---- TkrTransBlockMap ----

inline uint32_t TkrTransBlockMap::FileNumber(const TkrBaseFile* aFile) const noexcept {
    // A transaction changes a few files, and mostly one after another.
    if (tmLastFile != 0 && tmLastFile <= tmFiles.size() && tmFiles[tmLastFile - 1] == aFile)
        return tmLastFile;
    for (size_t i = 0; i < tmFiles.size(); ++i)
        if (tmFiles[i] == aFile) return tmLastFile = static_cast<uint32_t>(i + 1);
    return 0;
}

size_t TkrTransBlockMap::Home(uint32_t aFileNumber, TkrBlockNumber aBlockNum) const noexcept {
    uint64_t h = (uint64_t{aFileNumber} << 32 | aBlockNum) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    return static_cast<size_t>(h) & (tmSlotCount - 1);
}

inline const TkrTransBlockMap::Slot* TkrTransBlockMap::FindSlot(const TkrBaseFile* aFile,
                                                                TkrBlockNumber aBlockNum) const noexcept {
    if (tmCount == 0) return nullptr;
    const uint32_t file = FileNumber(aFile);
    if (file == 0) return nullptr;
    // A block has one entry: the slot found last serves when it holds the block's.
    const auto matches = [&](const Slot& aSlot) {
        return aSlot.Block != nullptr && aSlot.BlockNum == aBlockNum && aSlot.FileNumber == file;
    };
    if (const size_t last = tmLastSlot.load(std::memory_order_relaxed);
        last < tmSlotCount && matches(tmSlots[last]))
        return &tmSlots[last];
    const size_t mask = tmSlotCount - 1;
    for (size_t i = Home(file, aBlockNum);; i = (i + 1) & mask) {
        const Slot& slot = tmSlots[i];
        if (slot.Block == nullptr) return nullptr;
        if (matches(slot)) {
            tmLastSlot.store(i, std::memory_order_relaxed);
            return &slot;
        }
    }
}

TkrReadOnlyBlock* TkrTransBlockMap::Find(const TkrBaseFile* aFile, TkrBlockNumber aBlockNum) const noexcept {
    const Slot* slot = FindSlot(aFile, aBlockNum);
    return slot != nullptr ? slot->Block : nullptr;
}

TkrReadOnlyBlock* TkrTransBlockMap::FindAndPrefetch(const TkrBaseFile* aFile,
                                                    TkrBlockNumber aBlockNum) const noexcept {
    const Slot* slot = FindSlot(aFile, aBlockNum);
    if (slot == nullptr) return nullptr;
    __builtin_prefetch(slot->Block);
    for (const void* hint : slot->Hints) __builtin_prefetch(hint);
    return slot->Block;
}

void TkrTransBlockMap::PrefetchHome(const TkrBaseFile* aFile, TkrBlockNumber aBlockNum) const noexcept {
    if (tmCount == 0) return;
    if (const uint32_t file = FileNumber(aFile); file != 0)
        __builtin_prefetch(&tmSlots[Home(file, aBlockNum)]);
}

void TkrBaseTransaction::PrefetchOwnBlock(const TkrBaseFile* aFile, TkrBlockNumber aBlockNum,
                                          bool aChase) const noexcept {
    // The cases in which a fetch takes the transaction's own block without a lock (TryOwnBlock): in the
    // others the map is not this thread's alone, or the fetch does not look there first.
    if (IsSnapshot() || btWriteThroughFiles != 0 || btBlockMapRefillDue || !btInPlaceBlocks.empty() ||
        !ModifiesFile(aFile))
        return;
    if (aChase)
        btBlockMap.FindAndPrefetch(aFile, aBlockNum);
    else
        btBlockMap.PrefetchHome(aFile, aBlockNum);
}

void TkrTransBlockMap::SetHints(const TkrReadOnlyBlock* aBlock, const void* aCopy,
                                const void* aImage) noexcept {
    // Mostly right after the FindAndPrefetch that found the block: its slot is the one found last.
    Slot* slot = nullptr;
    if (const size_t last = tmLastSlot.load(std::memory_order_relaxed);
        last < tmSlotCount && tmSlots[last].Block == aBlock)
        slot = &tmSlots[last];
    else
        slot = const_cast<Slot*>(FindSlot(aBlock->robFile, aBlock->robBlockNum));
    if (slot != nullptr) {
        slot->Hints[0] = aCopy;
        slot->Hints[1] = aImage;
    }
}

TkrTransBlockMap::Slot* TkrTransBlockMap::NewSlots(size_t aCount) {
    if (aCount < kMappedSlots) return new Slot[aCount]();
    const size_t bytes = aCount * sizeof(Slot);
    // A large table is probed at random, a page for nearly every probe: on huge pages (where the system
    // grants them) its probes stop missing the address translation cache as well.
    const bool huge = bytes >= kHugePageBytes;
    void* memory = os::Reserve(bytes, false, huge ? kHugePageBytes : os::kAllocationGranularity);
    if (memory == nullptr) throw std::bad_alloc();
    if (!os::Commit(memory, bytes)) {
        os::Release(memory, bytes);
        throw std::bad_alloc();
    }
    if (huge) os::AdviseHugePages(memory, bytes, true);
    // Fresh pages read as zeros: empty slots. The table is about to take every entry of the one it
    // replaces, spread over all of its pages: they come in one call rather than a page fault each.
    os::Populate(memory, bytes);
    return static_cast<Slot*>(memory);
}

void TkrTransBlockMap::FreeSlots(Slot* aSlots, size_t aCount) noexcept {
    if (aSlots == nullptr) return;
    if (aCount < kMappedSlots)
        delete[] aSlots;
    else
        os::Release(aSlots, aCount * sizeof(Slot));
}

void TkrTransBlockMap::Reserve(const TkrBaseFile* aFile) {
    if (FileNumber(aFile) == 0) tmFiles.push_back(aFile);
    if ((tmCount + 1) * 2 <= tmSlotCount) return;
    const size_t count = std::max(tmSlotCount * 2, kFirstSlots);
    Slot* const old = std::exchange(tmSlots, NewSlots(count));
    const size_t oldCount = std::exchange(tmSlotCount, count);
    const size_t mask = count - 1;
    for (size_t i = 0; i < oldCount; ++i) {
        if (const Slot& slot = old[i]; slot.Block != nullptr) {
            size_t j = Home(slot.FileNumber, slot.BlockNum);
            while (tmSlots[j].Block != nullptr) j = (j + 1) & mask;
            tmSlots[j] = slot;
        }
        if (oldCount >= kMappedSlots && (i + 1) % kMappedSlots == 0)
            os::Decommit(old + (i + 1 - kMappedSlots), kMappedSlots * sizeof(Slot));
    }
    FreeSlots(old, oldCount);
}

void TkrTransBlockMap::Insert(TkrReadOnlyBlock* aBlock) noexcept {
    const uint32_t file = FileNumber(aBlock->robFile);
    if (file == 0 || (tmCount + 1) * 2 > tmSlotCount)
        krAssertionFailure(kUnit, __LINE__);  // no Reserve for the block's file
    const size_t mask = tmSlotCount - 1;
    size_t i = Home(file, aBlock->robBlockNum);
    while (tmSlots[i].Block != nullptr) i = (i + 1) & mask;
    tmSlots[i] = Slot{aBlock, aBlock->robBlockNum, file, {}};
    ++tmCount;
}

void TkrTransBlockMap::Clear() noexcept {
    FreeSlots(std::exchange(tmSlots, nullptr), std::exchange(tmSlotCount, 0));
    tmCount = 0;
    std::vector<const TkrBaseFile*>().swap(tmFiles);
    tmLastFile = 0;
    tmLastSlot.store(0, std::memory_order_relaxed);
}

void TkrTransBlockMap::Refill(TkrReadOnlyBlock* aHead) noexcept {
    // Nothing left (the transaction ended): the table goes, as its restart would let it go.
    if (aHead == nullptr) {
        Clear();
        return;
    }
    std::memset(static_cast<void*>(tmSlots), 0, tmSlotCount * sizeof(Slot));
    tmCount = 0;
    tmLastSlot.store(0, std::memory_order_relaxed);
    for (TkrReadOnlyBlock* b = aHead; b != nullptr; b = b->robTransNext) Insert(b);
    // Emptied, as by the last Erase: the map forgets its files.
    if (tmCount == 0) {
        tmFiles.clear();
        tmLastFile = 0;
    }
}

void TkrTransBlockMap::Erase(const TkrReadOnlyBlock* aBlock) noexcept {
    if (tmCount == 0) return;
    const uint32_t file = FileNumber(aBlock->robFile);
    if (file == 0) return;
    const size_t mask = tmSlotCount - 1;
    size_t i = Home(file, aBlock->robBlockNum);
    while (tmSlots[i].Block != aBlock) {
        if (tmSlots[i].Block == nullptr) return;
        i = (i + 1) & mask;
    }
    // Entries after the hole move back when their home lies at or before it (cyclically), so that no
    // probe meets an empty slot before its entry.
    for (size_t j = (i + 1) & mask; tmSlots[j].Block != nullptr; j = (j + 1) & mask) {
        const size_t home = Home(tmSlots[j].FileNumber, tmSlots[j].BlockNum);
        if (((j - home) & mask) >= ((j - i) & mask)) {
            tmSlots[i] = tmSlots[j];
            i = j;
        }
    }
    tmSlots[i] = Slot{};
    // An empty map forgets its files: a transaction that lives on does not collect them.
    if (--tmCount == 0) {
        tmFiles.clear();
        tmLastFile = 0;
    }
}

void TkrBaseTransaction::LeaveFilesJoinedAt(TkrBaseTransactionLevel* aLevel) {
    for (TkrBaseFile* f = btTransFileListHead; f != nullptr;) {
        TkrBaseFile* next = f->fiTransNext;
        if (f->fiTransLevel == aLevel) LeaveFile(f);
        f = next;
    }
}

void TkrBaseTransaction::JoinFile(TkrBaseFile* aFile) {
    // Joining a file takes the whole lock: the file may be joined by another transaction's thread too.
    if (!btBufferManager->HoldsAll()) krAssertionFailure(kUnit, __LINE__);
    aFile->fiTransLevel = btTransLevelsTail;
    std::atomic_ref<TkrBaseTransaction*>(aFile->fiTrans).store(this, std::memory_order_relaxed);
    if (aFile->HasAttribute(krfaTransWriteThrough))
        btBufferManager->ChangeEveryImage([this] { ++btWriteThroughFiles; });
    krLinkAppend(btTransFileListHead, btTransFileListTail, aFile, &TkrBaseFile::fiTransNext,
                 &TkrBaseFile::fiTransPrev);
    aFile->fiTransUsedBlocks = aFile->fiUsedBlocks.load();
}

void TkrBaseTransaction::LeaveFile(TkrBaseFile* aFile) {
    krLinkRemove(btTransFileListHead, btTransFileListTail, aFile, &TkrBaseFile::fiTransNext,
                 &TkrBaseFile::fiTransPrev);
    std::atomic_ref<TkrBaseTransaction*>(aFile->fiTrans).store(nullptr, std::memory_order_relaxed);
    aFile->fiTransLevel = nullptr;
    if (aFile->HasAttribute(krfaTransWriteThrough)) --btWriteThroughFiles;
}

// ---- TkrBaseTransactionLevel ----

TkrBaseTransactionLevel::TkrBaseTransactionLevel(TkrBaseTransaction* aTransaction)
    : tlPrev(aTransaction->btTransLevelsTail),
      tlLevel(aTransaction->btTransLevelsTail != nullptr ? aTransaction->btTransLevelsTail->tlLevel + 1 : 0),
      tlTransaction(aTransaction) {
    aTransaction->btTransLevelsTail = this;
}

TkrBaseTransactionLevel::~TkrBaseTransactionLevel() {
    while (tlModifiedBlocksHead != nullptr) {
        // Only reached when a level is torn down after a failure: the copies go with it.
        TkrModifiedBlock* copy = tlModifiedBlocksHead;
        TkrReadOnlyBlock* block = copy->mbReadOnlyBlock;
        delete copy;
        if (block->robBlockListTail == nullptr && block->Trans() != nullptr)
            block->Trans()->RemoveBlock(block);
    }
    if (tlTransaction->btTransLevelsTail == this) tlTransaction->btTransLevelsTail = tlPrev;
}

void TkrBaseTransactionLevel::MarkFrom(TkrTransactionLevelState aState, int64_t TkrBufferManager::*aCounter,
                                       TkrSessionStatsCounter aStat) {
    const bool already = HasState(aState);
    for (TkrBaseTransactionLevel* level = tlTransaction->btTransLevelsTail; level != nullptr;
         level = level->tlPrev) {
        level->tlState |= static_cast<TkrTransactionLevelStates>(1u << aState);
        if (level == this) break;
    }
    if (already) return;
    TkrBufferManager* bm = tlTransaction->btBufferManager;
    {
        TkrBufferManagerLock guard(*bm);
        ++(bm->*aCounter);
    }
    krCountSessionStat(aStat, 1);
}

void TkrBaseTransactionLevel::MarkCorrupted() {
    MarkFrom(tlsCorrupted, &TkrBufferManager::bmTransCorruptedCount, sscTransCorrupted);
}

void TkrBaseTransactionLevel::MarkDeadlock() {
    MarkFrom(tlsDeadlocked, &TkrBufferManager::bmTransDeadlockCount, sscTransDeadlock);
}

bool TkrBaseTransactionLevel::StopNested() noexcept {
    if (tlNestingCount > 0) {
        --tlNestingCount;
        return false;
    }
    return true;
}

// ---- TkrFlushList ----

TkrFlushList::~TkrFlushList() {
    if (flPrepared && !flFlushed && !flFlushFailed) {
        if (flOverlaps) {
            // An earlier commit may write this commit's images: the cache cannot go back to what the files
            // hold. Nothing more is committed until a restart has recovered the files from the journal.
            krFatalException.store(true);
        } else {
            // Prepared but never written: the cache goes back to what the files hold. The list is mostly
            // dropped by a commit that holds no lock (a flush refused by a suspended engine, a journal that
            // failed), and the blocks' images change under the whole lock only.
            try {
                for (size_t i = 0; i < flList.size(); ++i) {
                    if (i < flTaken.size() && flTaken[i]) {
                        RollbackBatch(flList[i], flBatches[i]);
                    } else {
                        TkrBufferManagerLock guard(*flList[i]->fiBufMgr);
                        flList[i]->RollbackUnwritten();
                    }
                }
            } catch (const std::exception&) {
            }
        }
    }
    for (size_t i = 0; i < flBatches.size(); ++i)
        if (!flBatches[i].empty()) flList[i]->EndWriteQueue();
    if (flJournal) {
        if (flFlushFailed) flJournal->KeepForRecovery();
        flJournal.reset();
    }
}

void TkrFlushList::RollbackBatch(TkrBaseFile* aFile, const std::vector<TkrReadOnlyBlock*>& aBlocks) {
    TkrBufferManagerLock guard(*aFile->fiBufMgr);
    // A block queued twice stands twice in a row and is rolled back once.
    const TkrReadOnlyBlock* last = nullptr;
    for (TkrReadOnlyBlock* block : aBlocks) {
        if (block == last) continue;
        last = block;
        if (block->robUnwritten != 0) block->RollbackUnwritten();
    }
}

void TkrFlushList::Prepare(TkrBaseTransaction* aTransaction, bool aWriteThroughCommit) {
    TkrBufferManager* bm = aTransaction->btBufferManager;
    TkrBufferManagerLock guard(*bm);
    flLSN = aTransaction->btLSN;
    // The writes wait for a journal that stands for them once durable; they are taken into batches of
    // this commit so that the files' queues are free for the next commit meanwhile, and so that its write
    // writes no block that only a later commit queued, whose records may not be durable yet.
    const bool batches = !aWriteThroughCommit && flJournal != nullptr && flJournal->DefersTableFlush();
    try {
        for (TkrBaseFile* file = aTransaction->btTransFileListHead; file != nullptr;
             file = file->fiTransNext) {
            if (file->HasAttribute(krfaTemporary)) continue;
            // Block 0 carries the LSN of the last transaction that changed the file.
            TkrReadOnlyBlock* zero = bm->FindBlock(file, 0);
            if (zero != nullptr) {
                if (zero->robBlockListTail == nullptr && !zero->robNew && zero->boCacheBlock == nullptr)
                    zero->CacheBlockNeeded();
                const TkrLSN lsn =
                    zero->boCacheBlock != nullptr ? krBlockLSN(zero->boCacheBlock->Block()) : 0;
                if (zero->robBlockListTail != nullptr || lsn < aTransaction->btLSN) {
                    flShards.set(static_cast<size_t>(zero->boShard->csIndex));
                    zero->MakeDirty(aTransaction);
                    if (krBlockLSN(zero->robBlockListTail->mbGetBlock(false)) != aTransaction->btLSN)
                        krAssertionFailure(kUnit, __LINE__);
                    // A write-through commit runs while engines may hold the header: its copy stays then.
                    zero->Commit(false, aWriteThroughCommit);
                }
            } else {
                TkrReleaseMethod release;
                void* header = bm->GetBlock(file, aTransaction, 0, true, release);
                release(header);
                TkrReadOnlyBlock* created = file->fiBlockZero.load(std::memory_order_relaxed);
                flShards.set(static_cast<size_t>(created->boShard->csIndex));
                created->Commit(false, aWriteThroughCommit);
            }
            file->PrepareFlushFile();
            flList.push_back(file);
        }
        if (batches) {
            flBatches.resize(flList.size());
            flTaken.resize(flList.size());
        }
    } catch (...) {
        if (aTransaction->btCommitOverlaps) {
            // See the destructor: the cache cannot go back to what the files hold.
            krFatalException.store(true);
        } else {
            for (TkrBaseFile* file = aTransaction->btTransFileListHead; file != nullptr;
                 file = file->fiTransNext)
                file->RollbackUnwritten();
        }
        flList.clear();
        flBatches.clear();
        flTaken.clear();
        throw;
    }
    flOverlaps = aTransaction->btCommitOverlaps;
    flPrepared = true;
    if (batches) {
        // With a replication log the writes do not wait (WritesWait): the table's commit bracket lasts
        // until they are done, so that the log receives the commits of a table in their order.
        flBatched = flReplicationLog == nullptr;
        for (size_t i = 0; i < flList.size(); ++i) {
            flTaken[i] = flList[i]->TakeWriteQueue(flBatches[i]);
            flBatched = flBatched && flTaken[i];
        }
    }
    if (!aWriteThroughCommit) {
        while (aTransaction->btTransFileListHead != nullptr)
            aTransaction->LeaveFile(aTransaction->btTransFileListHead);
    }
}

void TkrFlushList::WriteJournal() {
    // A failed write has suspended the engine, as every failed write of a file does; the list is never
    // written then, so the cache goes back to what the files hold (see the destructor), and the journal
    // either took its commit back or keeps anything behind it from being made durable.
    if (flJournal) flJournal->WriteFinished();
}

void TkrFlushList::Flush(bool aForceFailSafe) {
    krRaiseIfSuspended();
    // With a journal that defers the table files' flush, the commit stands once the journal is durable;
    // the files are written after that and made durable by the journal later. Any other write of a file
    // whose commits such a journal still holds makes the file durable and ends the journal's hold first,
    // or a replay would write older images over it.
    const bool deferred = flJournal != nullptr && flJournal->DefersTableFlush();
    if (flReplicationLog != nullptr) flReplicationLog->BeginTrans(flLSN);
    try {
        if (deferred) {
            flJournal->MakeDurable();
        } else {
            for (TkrBaseFile* file : flList) file->ReleaseJournalLog();
        }
        for (size_t i = 0; i < flList.size(); ++i) {
            TkrBaseFile* file = flList[i];
            // A created file is found by the replay only once its name is durable.
            const bool failSafe = deferred ? !file->NameIsDurable() : aForceFailSafe || flJournal != nullptr;
            if (i < flTaken.size() && flTaken[i]) {
                // The file's own queue may hold a later commit's writes by now: only the batch is written.
                std::vector<TkrReadOnlyBlock*> blocks = std::move(flBatches[i]);
                flBatches[i].clear();
                file->FlushWriteQueue(blocks, failSafe, flReplicationLog);
            } else if (!deferred) {
                file->FlushReleasedFile(failSafe, flReplicationLog);
            } else {
                file->FlushFile(failSafe, flReplicationLog);
            }
        }
        // Another commit's pass or batch may have taken this commit's queued blocks and failed without
        // writing them (a failed batch also puts the cache back to what the files hold, this commit's
        // images with it); each such failure suspended the engine before this commit's pass went on.
        // Whether the blocks reached the file is not known here, so the commit does not report success. A
        // commit through the log stands once the log is durable, whatever follows.
        if (!deferred) krRaiseIfSuspended();
    } catch (...) {
        // Files may be half written: nothing more is committed until a restart has recovered them from the
        // journal, which therefore stays on disk. Work files alone, without a journal, are thrown away by
        // their task.
        flFlushFailed = true;
        const bool workFilesOnly =
            flJournal == nullptr && std::all_of(flList.begin(), flList.end(), [](const TkrBaseFile* aFile) {
                return aFile->HasAttribute(krfaWorkFile);
            });
        if (!workFilesOnly) krFatalException.store(true);
        if (flReplicationLog != nullptr) {
            try {
                flReplicationLog->EndTrans();
            } catch (const std::exception&) {
            }
        }
        if (flJournal) flJournal->KeepForRecovery();
        throw;
    }
    if (flReplicationLog != nullptr) flReplicationLog->EndTrans();
    if (flJournal) {
        try {
            flJournal->EndJournal();
        } catch (...) {
            // The files are written, but the journal may stay or come back: it must not be ended again,
            // and nothing may be committed until a restart has dealt with it.
            flFlushFailed = true;
            krFatalException.store(true);
            flJournal->KeepForRecovery();
            throw;
        }
    }
    flFlushed = true;
    flJournal.reset();
}

// ---- TkrBufferManager: transaction side ----

// The LSN counter is one atomic: every transaction takes the next number at its start, and no other state
// goes with the number, so the whole lock is not needed for it.
TkrLSN TkrBufferManager::NextLSN() { return bmCurrentLSN.fetch_add(1, std::memory_order_relaxed) + 1; }

void TkrBufferManager::SetNextLSN(TkrLSN aValue) { RaiseLSN(aValue); }

void TkrBufferManager::RaiseLSN(TkrLSN aValue) noexcept {
    TkrLSN current = bmCurrentLSN.load(std::memory_order_relaxed);
    while (current < aValue &&
           !bmCurrentLSN.compare_exchange_weak(current, aValue, std::memory_order_relaxed)) {
    }
}

TkrLSN TkrBufferManager::CurrentLSN() { return bmCurrentLSN.load(std::memory_order_relaxed); }

namespace {

// While it lives, the blocks that leave the transaction (a level-0 commit or rollback takes most of them)
// stay in its block map, and when it ends the map is refilled with those that are left (none, mostly;
// copies a write-through commit keeps, or the rest of a commit that failed on the way): one sweep of the
// table instead of a probe at random for each block.
class BlockMapRefill {
  public:
    explicit BlockMapRefill(TkrBaseTransaction& aTransaction) noexcept
        : bmrTransaction(aTransaction.btBlockMap.RefillPays() ? &aTransaction : nullptr) {
        if (bmrTransaction != nullptr) bmrTransaction->btBlockMapRefillDue = true;
    }
    ~BlockMapRefill() { Finish(); }
    BlockMapRefill(const BlockMapRefill&) = delete;
    BlockMapRefill& operator=(const BlockMapRefill&) = delete;
    // Refills the map now (before anything may look blocks up in it again).
    void Finish() noexcept {
        TkrBaseTransaction* transaction = std::exchange(bmrTransaction, nullptr);
        if (transaction == nullptr) return;
        transaction->btBlockMapRefillDue = false;
        transaction->btBlockMap.Refill(transaction->btTransBlockListHead);
    }

  private:
    TkrBaseTransaction* bmrTransaction;
};

// A snapshot transaction that has seen one of the files a commit touches keeps seeing all of them as
// they were before the commit: the touched files are linked to every snapshot transaction that has seen
// any of them.
void LinkSnapshotsAcrossFiles(TkrBufferManager& aBm, TkrBaseTransaction* aTransaction) {
    if (aBm.bmActiveSnapShotCount == 0 ||
        aTransaction->btTransFileListHead == aTransaction->btTransFileListTail)
        return;
    std::vector<uint8_t> seen;
    for (TkrBaseFile* f = aTransaction->btTransFileListHead; f != nullptr; f = f->fiTransNext) {
        if (seen.size() < f->fiSnapShotFlags.size()) seen.resize(f->fiSnapShotFlags.size(), 0);
        for (size_t i = 0; i < f->fiSnapShotFlags.size(); ++i) seen[i] |= f->fiSnapShotFlags[i];
    }
    while (!seen.empty() && seen.back() == 0) seen.pop_back();
    for (TkrBaseFile* f = aTransaction->btTransFileListHead; f != nullptr && !seen.empty();
         f = f->fiTransNext) {
        for (int32_t id = 0; id < static_cast<int32_t>(seen.size() * 8); ++id) {
            if (krSnapShotBit(seen, id) && !krSnapShotBit(f->fiSnapShotFlags, id))
                new TkrFileSnapShotLink(f, aBm.bmSnapShotTrans[static_cast<size_t>(id)]);
        }
    }
}

// The blocks a level-0 commit pinned; unpinned when the commit ends, however it ends.
class CommitPins {
  public:
    ~CommitPins() {
        for (TkrReadOnlyBlock* block : cpBlocks) {
            block->robPinned = 0;
            block->LeaveCacheIfIdle();
        }
    }
    // Reads and checks the copies of aTransaction's blocks that lie in the temporary storage (but block 0's,
    // and those its journal checks itself), in the order they lie there: they were spilled in eviction
    // order, so that reading them in the order of the block list would read here and there. The round of
    // Prepare calls that follows under the same hold of the lock takes them as checked.
    void CheckStoredCopies(TkrBaseTransaction* aTransaction) {
        cpChecked.clear();
        std::vector<StoredCopy> stored;
        for (TkrReadOnlyBlock* b = aTransaction->btTransBlockListHead; b != nullptr; b = b->robTransNext) {
            const TkrModifiedBlock* copy = b->robBlockListTail;
            if (copy == nullptr || copy->mbDiscarded || b->robBlockNum == 0) continue;
            const TkrCacheBlock* memory = copy->boCacheBlock;
            if (memory->State() == cbsStored && !krIsInPlaceStore(memory->cbTempStore) &&
                !b->JournalChecksCopy())
                stored.push_back({memory->cbTempStore, memory->cbTempNum, b});
        }
        // A handful is read as it comes.
        if (stored.size() < kSortedCheckMin) return;
        std::sort(stored.begin(), stored.end(), [](const StoredCopy& aLeft, const StoredCopy& aRight) {
            return std::less<>()(aLeft.Store, aRight.Store) ||
                   (aLeft.Store == aRight.Store && aLeft.Number < aRight.Number);
        });
        for (const StoredCopy& s : stored) {
            TkrModifiedBlock* copy = s.Block->robBlockListTail;
            cpScratch.resize(krBlockBytes(copy->boCacheBlock->cbSize));
            copy->ImageForRead(cpScratch.data());
            s.Block->ValidateImage(cpScratch.data());
            cpChecked.push_back({copy->boCacheBlock, s.Number});
        }
        std::sort(cpChecked.begin(), cpChecked.end());
    }
    // Runs PrepareCommit on aBlock and remembers a pin it took; false when the lock was let go.
    bool Prepare(TkrReadOnlyBlock* aBlock) {
        const bool wasPinned = aBlock->robPinned != 0;
        bool stable = false;
        try {
            stable = aBlock->PrepareCommit(cpScratch, StoredCopyChecked(aBlock));
        } catch (...) {
            Remember(aBlock, wasPinned);
            throw;
        }
        Remember(aBlock, wasPinned);
        return stable;
    }

  private:
    struct StoredCopy {
        const TkrBaseTempStorage* Store;
        TkrBlockTmpNum Number;
        TkrReadOnlyBlock* Block;
    };
    static constexpr size_t kSortedCheckMin = 16;
    void Remember(TkrReadOnlyBlock* aBlock, bool aWasPinned) {
        if (!aWasPinned && aBlock->robPinned != 0) cpBlocks.push_back(aBlock);
    }
    // Whether CheckStoredCopies checked aBlock's newest copy where it lies now.
    bool StoredCopyChecked(const TkrReadOnlyBlock* aBlock) const {
        const TkrModifiedBlock* copy = aBlock->robBlockListTail;
        if (cpChecked.empty() || copy == nullptr || copy->boCacheBlock == nullptr ||
            copy->boCacheBlock->State() != cbsStored)
            return false;
        const std::pair<const TkrCacheBlock*, TkrBlockTmpNum> key{copy->boCacheBlock,
                                                                  copy->boCacheBlock->cbTempNum};
        return std::binary_search(cpChecked.begin(), cpChecked.end(), key);
    }
    std::vector<TkrReadOnlyBlock*> cpBlocks;
    std::vector<uint8_t> cpScratch;  // where copies in the temporary storage are checked
    // The stored copies CheckStoredCopies checked in this round (their memory and where it lies), sorted.
    std::vector<std::pair<const TkrCacheBlock*, TkrBlockTmpNum>> cpChecked;
};

// Loads and checks everything the commit loop and the flush preparation will need, so that neither lets
// go of the lock nor fails for want of an image: repeated until one round ran without letting go of the
// lock (snapshot transactions may have come meanwhile).
void PrepareLevelZeroCommit(TkrBufferManager& aBm, TkrBaseTransaction* aTransaction, CommitPins& aPins) {
    for (;;) {
        LinkSnapshotsAcrossFiles(aBm, aTransaction);
        aPins.CheckStoredCopies(aTransaction);
        bool stable = true;
        for (TkrReadOnlyBlock* b = aTransaction->btTransBlockListHead; b != nullptr && stable;
             b = b->robTransNext)
            stable = aPins.Prepare(b);
        for (TkrBaseFile* f = aTransaction->btTransFileListHead; f != nullptr && stable; f = f->fiTransNext) {
            if (f->HasAttribute(krfaTemporary)) continue;
            TkrReadOnlyBlock* zero = f->LookupBlock(0);
            if (zero == nullptr) {
                aBm.FindOrCreateBlock(f, 0, false);
                stable = false;
            } else {
                stable = aPins.Prepare(zero);
            }
        }
        if (stable) break;
    }
    if (!aTransaction->btJournal) return;
    // The journal holds every block the flush will write, block 0 of each file with the commit's LSN among
    // them: block 0 joins the commit here, before the journal is written, rather than when the flush is
    // prepared. Its committed image is loaded and pinned (above), so this lets go of no lock.
    for (TkrBaseFile* f = aTransaction->btTransFileListHead; f != nullptr; f = f->fiTransNext) {
        if (f->HasAttribute(krfaTemporary)) continue;
        TkrReadOnlyBlock* zero = f->LookupBlock(0);
        if (zero == nullptr || zero->robNew || zero->robBlockListTail != nullptr) continue;
        const TkrLSN lsn = zero->boCacheBlock != nullptr ? krBlockLSN(zero->boCacheBlock->Block()) : 0;
        if (lsn >= aTransaction->btLSN) continue;
        zero->MakeDirty(aTransaction);
        if (!aPins.Prepare(zero)) krAssertionFailure(kUnit, __LINE__);
    }
}

// The write passes of a write-through commit's files, held for its flush and let go of at the scope's end.
class HeldWritePasses {
  public:
    HeldWritePasses() = default;
    HeldWritePasses(const HeldWritePasses&) = delete;
    HeldWritePasses& operator=(const HeldWritePasses&) = delete;
    ~HeldWritePasses() {
        for (TkrBaseFile* file : hwpFiles) file->LetGoWritePass();
    }
    // False when a file's pass is not free at once (those held so far are let go of at the scope's end).
    bool TryHold(TkrBaseTransaction* aTransaction) {
        for (TkrBaseFile* file = aTransaction->btTransFileListHead; file != nullptr;
             file = file->fiTransNext) {
            if (file->HasAttribute(krfaTemporary)) continue;
            if (!file->TryHoldWritePass()) return false;
            hwpFiles.push_back(file);
        }
        return true;
    }

  private:
    std::vector<TkrBaseFile*> hwpFiles;
};

}  // namespace

bool TkrBufferManager::NestedCommitWithoutLock(TkrBaseTransaction* aTransaction) {
    // A nested level that holds no copy and joined no file has nothing to hand to the enclosing level. Only
    // the transaction's own thread changes its levels and files while it has joined no write-through file.
    TkrBaseTransactionLevel* innermost = aTransaction->btTransLevelsTail;
    if (innermost->tlLevel == 0 || innermost->tlModifiedBlocksHead != nullptr ||
        aTransaction->btWriteThroughFiles != 0)
        return false;
    for (const TkrBaseFile* f = aTransaction->btTransFileListHead; f != nullptr; f = f->fiTransNext)
        if (f->fiTransLevel == innermost) return false;
    aTransaction->CommitInPlaceLevel(innermost);
    aTransaction->CommitLevelImages(innermost);
    bmTransNestedCommitCount.fetch_add(1, std::memory_order_relaxed);
    krCountSessionStat(sscTransNestedCommit, 1);
    if (AnyEmergency()) RemoveExcessBlocksAsNeeded();
    return true;
}

bool TkrBufferManager::CommitTransaction(TkrBaseTransaction* aTransaction, TkrFlushList* aFlushList,
                                         bool aWriteThroughCommit) {
    if (aTransaction == nullptr) return true;
    if (!aWriteThroughCommit && (NestedCommitWithoutLock(aTransaction) || NestedCommitInShards(aTransaction)))
        return true;
    // The whole blocks of a large write are on disk before anything of the commit names them; written
    // without the lock where the transaction's own thread commits.
    if ((aWriteThroughCommit || aTransaction->btTransLevelsTail->tlLevel == 0) &&
        !aTransaction->btInPlaceBlocks.empty())
        aTransaction->CommitInPlaceBlocks();
    // A nested level of a transaction that other threads may commit (it has joined a write-through file),
    // and every level-0 commit, take the whole lock: a level-0 commit changes what every reader sees at once
    // (no reader finds it half done), stamps and queues block 0 of its files, joins its journal, keeps old
    // images for the snapshot transactions and lets its files go, state that is the whole cluster's.
    TkrBufferManagerLock guard(*this);
    TkrBaseTransactionLevel* innermost = aTransaction->btTransLevelsTail;
    if (innermost->tlLevel > 0) {
        if (!aWriteThroughCommit)
            CommitNestedLevel(aTransaction);
        else if (AnyEmergency())
            RemoveExcessBlocksAsNeeded();
        return true;
    }
    // A write-through commit flushes its files under the lock: it holds their write passes first, or gives
    // way while one is taken (see TkrBaseFile::TryHoldWritePass). Let go of before the lock.
    HeldWritePasses passes;
    if (aWriteThroughCommit && !passes.TryHold(aTransaction)) return false;
    // A commit whose journal log stands for its writes gives way to a write pass without the log of one of
    // its files (see TkrBaseFile::WritePassWithoutLog): it comes back once that pass had a moment to end.
    if (!aWriteThroughCommit && aTransaction->btJournal != nullptr &&
        aTransaction->btJournal->DefersTableFlush())
        for (const TkrBaseFile* file = aTransaction->btTransFileListHead; file != nullptr;
             file = file->fiTransNext)
            if (file->WritePassWithoutLog()) return false;

    std::unique_ptr<TkrFlushList> ownList;
    aTransaction->btCommitOverlaps = false;
    {
        CommitPins pins;
        PrepareLevelZeroCommit(*this, aTransaction, pins);
        if (!aTransaction->IsSnapshot()) {
            ++bmTransCommitCount;
            krCountSessionStat(sscTransCommit, 1);
        }
        if (TkrBaseJournalEngine* journal = aTransaction->btJournal.get()) {
            journal->PrepareJournal();
            for (TkrReadOnlyBlock* b = aTransaction->btTransBlockListHead; b != nullptr; b = b->robTransNext)
                if (!b->robFile->HasAttribute(krfaTemporary)) journal->AddBlock(aTransaction, b);
            journal->FinalizeJournal();
        }
        TkrFlushList* flushList = aFlushList;
        if (flushList == nullptr) {
            ownList = std::make_unique<TkrFlushList>();
            flushList = ownList.get();
        }
        flushList->flReplicationLog = bmReplicationLog.get();
        bool committed = false;
        // Odd while the blocks' committed images go to the readers, even again after (when a commit raises
        // too).
        struct Publishing {
            std::atomic<uint64_t>& Count;
            explicit Publishing(std::atomic<uint64_t>& aCount) : Count(aCount) {
                Count.fetch_add(1, std::memory_order_seq_cst);
            }
            ~Publishing() { Count.fetch_add(1, std::memory_order_release); }
        } publishing(bmCommitsPublished);
        BlockMapRefill refill(*aTransaction);
        try {
            for (TkrReadOnlyBlock* b = aTransaction->btTransBlockListHead; b != nullptr;) {
                TkrReadOnlyBlock* next = b->robTransNext;
                flushList->flShards.set(static_cast<size_t>(b->boShard->csIndex));
                committed = b->Commit(false, aWriteThroughCommit) || committed;
                if (b->robFile->HasAttribute(krfaTemporary) && b->robNew && b->Trans() == nullptr)
                    b->CheckedEvict(false);
                b = next;
            }
            refill.Finish();
        } catch (const std::exception&) {
            refill.Finish();
            // The journal's place in the log is written whatever the commit comes to: the log makes no later
            // commit durable before it is.
            if (TkrBaseJournalEngine* journal = aTransaction->btJournal.get()) {
                try {
                    journal->WriteFinished();
                } catch (const std::exception&) {
                    // The engine is suspended; the journal took the commit back or retired its log.
                }
            }
            if (!committed) throw;
            // Part of the transaction is committed in the cache and part is not: nothing may be written
            // any more, and the next commit must not carry the half into the files (unless they are work
            // files alone, which their task deletes).
            bool workFilesOnly = aTransaction->btJournal == nullptr;
            for (TkrReadOnlyBlock* b = aTransaction->btTransBlockListHead; workFilesOnly && b != nullptr;
                 b = b->robTransNext)
                workFilesOnly = b->robFile->HasAttribute(krfaWorkFile);
            if (workFilesOnly) throw;
            krFatalException.store(true);
            throw EkrServerException(DBIERR_KR_CORRUPTTRANS, krFatalErrorSuspendedText);
        }
        flushList->flJournal = std::move(aTransaction->btJournal);
        flushList->Prepare(aTransaction, aWriteThroughCommit);
    }
    if (ownList) {
        ownList->Flush(false);
        RemoveExcessBlocksAfterCommit(ownList->Shards());
    }
    return true;
}

bool TkrBufferManager::NestedCommitInShards(TkrBaseTransaction* aTransaction) {
    // The level's copies go to the enclosing level block by block, each under its block's shard alone, one
    // shard at a time (so the lock order holds). What other threads see of a copy (its memory, its place in
    // the shard's lists, the block's list of copies and the images published to lock-free readers) is its
    // shard's and changes only under it; the levels, their lists of copies, the levels at which the files
    // were joined and the level images are the transaction's own, which only its thread changes while it has
    // joined no write-through file (else an eviction pass under the whole lock may commit it). The
    // committed state does not change: no other transaction can tell the commit half done. A caller that
    // holds the whole lock commits under it.
    TkrBaseTransactionLevel* innermost = aTransaction->btTransLevelsTail;
    if (innermost->tlLevel == 0 || aTransaction->btWriteThroughFiles != 0 || HoldsAll()) return false;
    CommitNestedLevel(aTransaction);
    return true;
}

void TkrBufferManager::CommitNestedLevel(TkrBaseTransaction* aTransaction) {
    TkrBaseTransactionLevel* innermost = aTransaction->btTransLevelsTail;
    bmTransNestedCommitCount.fetch_add(1, std::memory_order_relaxed);
    krCountSessionStat(sscTransNestedCommit, 1);
    while (TkrModifiedBlock* copy = innermost->tlModifiedBlocksHead) {
        TkrReadOnlyBlock* block = copy->mbReadOnlyBlock;
        TkrCacheShardLock guard(*this, *block->boShard);
        block->Commit(false, false);
    }
    for (TkrBaseFile* f = aTransaction->btTransFileListHead; f != nullptr; f = f->fiTransNext)
        if (f->fiTransLevel == innermost) f->fiTransLevel = innermost->tlPrev;
    aTransaction->CommitInPlaceLevel(innermost);
    aTransaction->CommitLevelImages(innermost);
    // A nested level ends with every record change: a pass over every shard here would cost more than the
    // change itself. Block hand-outs trim a cache over budget; here only an emergency is answered, as for a
    // nested rollback.
    if (AnyEmergency()) RemoveExcessBlocksAsNeeded();
}

void TkrBufferManager::RemoveExcessBlocksAfterCommit(const TkrCacheShardSet& aShards) noexcept {
    // The commit stands whatever happens here; eviction itself does not raise, and a write-through commit
    // of another transaction that fails on the way has suspended the engine already.
    try {
        // The published counts, read without the lock (shard 0 is never held alone, so it has no counts
        // waiting): a commit under the whole lock published its own. Counts that threads holding a shard
        // alone still keep are theirs to act on: each runs its shard's pass before it lets go. A caller under
        // the whole lock passes under it as before.
        if (HoldsAll() || PassNeeded(bmShards[0], true)) {
            bmRemoveExcessBlocks(true, true);
            return;
        }
        // Within budget a forced pass only frees what waits to be freed: the commit left that in the shards
        // of its blocks (the images it replaced, the objects it retired, the state its writes ended).
        for (size_t i = 1; i < aShards.size(); ++i) {
            if (!aShards.test(i)) continue;
            TkrCacheShard& shard = bmShards[i];
            TkrCacheShardLock guard(*this, shard);
            ReleaseWaiting(shard);
        }
    } catch (const std::exception&) {
    }
}

void TkrBufferManager::RollbackTransaction(TkrBaseTransaction* aTransaction) {
    // The trees go back to what they were when the level started: their tails of the level may be gone.
    aTransaction->ForgetTreeTails();
    TkrBaseTransactionLevel* innermost = aTransaction->btTransLevelsTail;
    // A transaction that joined no file and changed no block has nothing to take back and added nothing
    // to the cache. Its lists are changed only by its own thread, so they are read here without the lock;
    // the lock is taken only for the pass an emergency asks of every transaction's end.
    if (innermost->tlLevel == 0 && aTransaction->btTransBlockListHead == nullptr &&
        aTransaction->btTransFileListHead == nullptr && !aTransaction->btJournal) {
        if (!aTransaction->IsSnapshot()) {
            bmTransRollbackCount.Add(1);
            krCountSessionStat(sscTransRollback, 1);
        }
        aTransaction->btLSNUnused = true;
        if (AnyEmergency()) {
            TkrBufferManagerLock guard(*this);
            RemoveExcessBlocksAsNeeded();
        }
        return;
    }
    if (innermost->tlLevel > 0 && NestedRollbackInShards(aTransaction)) return;
    TkrBufferManagerLock guard(*this);
    if (innermost->tlLevel > 0) {
        RollbackNestedLevel(aTransaction);
        return;
    }
    if (!aTransaction->IsSnapshot()) {
        bmTransRollbackCount.Add(1);
        krCountSessionStat(sscTransRollback, 1);
    }
    aTransaction->btJournal.reset();
    RollbackTransactionLevel(innermost);
    if (AnyEmergency()) RemoveExcessBlocksAsNeeded();
}

bool TkrBufferManager::NestedRollbackInShards(TkrBaseTransaction* aTransaction) {
    // As a nested commit (NestedCommitInShards): block by block, each under its block's shard alone. A
    // level at which a file was joined lets the file go, which only the whole lock does (another
    // transaction's thread may join it then).
    TkrBaseTransactionLevel* innermost = aTransaction->btTransLevelsTail;
    if (aTransaction->btWriteThroughFiles != 0 || HoldsAll()) return false;
    for (const TkrBaseFile* f = aTransaction->btTransFileListHead; f != nullptr; f = f->fiTransNext)
        if (f->fiTransLevel == innermost) return false;
    RollbackNestedLevel(aTransaction);
    return true;
}

void TkrBufferManager::RollbackNestedLevel(TkrBaseTransaction* aTransaction) {
    TkrBaseTransactionLevel* innermost = aTransaction->btTransLevelsTail;
    bmTransNestedRollbackCount.fetch_add(1, std::memory_order_relaxed);
    krCountSessionStat(sscTransNestedRollback, 1);
    while (TkrModifiedBlock* copy = innermost->tlModifiedBlocksHead) {
        TkrReadOnlyBlock* block = copy->mbReadOnlyBlock;
        TkrCacheShardLock guard(*this, *block->boShard);
        block->Rollback(aTransaction);
    }
    aTransaction->RollbackInPlaceLevel(innermost);
    aTransaction->RollbackLevelImages(innermost);
    // Files joined at the level leave the transaction: only under the whole lock (NestedRollbackInShards
    // takes no level that joined one).
    aTransaction->LeaveFilesJoinedAt(innermost);
    if (AnyEmergency()) RemoveExcessBlocksAsNeeded();
}

void TkrBufferManager::RollbackTransactionLevel(TkrBaseTransactionLevel* aLevel) {
    TkrBufferManagerLock guard(*this);
    TkrBaseTransaction* transaction = aLevel->tlTransaction;
    transaction->ForgetTreeTails();
    transaction->RollbackInPlaceLevel(aLevel);
    if (aLevel->tlLevel > 0) {
        while (TkrModifiedBlock* copy = aLevel->tlModifiedBlocksHead)
            copy->mbReadOnlyBlock->RollbackTransLevel(aLevel);
        transaction->RollbackLevelImages(aLevel);
        transaction->LeaveFilesJoinedAt(aLevel);
        return;
    }
    {
        BlockMapRefill refill(*transaction);
        for (TkrReadOnlyBlock* b = transaction->btTransBlockListHead; b != nullptr;) {
            TkrReadOnlyBlock* next = b->robTransNext;
            if (b->robBlockListTail != nullptr) {
                b->RollbackTransLevel(aLevel);
            } else {
                transaction->RemoveBlock(b);
                b->LeaveCacheIfIdle();
            }
            b = next;
        }
    }
    while (transaction->btTransFileListHead != nullptr)
        transaction->LeaveFile(transaction->btTransFileListHead);
    bmRemoveExcessBlocks(true, true);
}

}  // namespace kr
