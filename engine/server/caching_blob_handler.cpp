/*
 * Keeps a client's pending BLOB changes apart from the stored BLOBs until the record that holds
 * them is written. Changing a stored BLOB makes a working copy in temporary storage and deleting
 * one only leaves a note, while a new BLOB goes to the engine at once and is noted as created. The
 * record hooks then compare these notes with the record's BLOB numbers and carry them out in the
 * engine. Notes are stacked per transaction level, so a rollback can bring back what an outer
 * level had set. BeginChange must set the current level before an entry is changed.
 */
#include "engine/server/caching_blob_handler.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/server/server_transaction.h"
#include "engine/storage/deadline.h"
#include "engine/storage/storage_transaction.h"
#include "engine/storage/temporary_storage.h"
#include "platform/stream.h"

namespace kr {

// The working copy of one BLOB: its bytes in 64 KB blocks of a temporary storage. A block is rewritten
// whole (read back, changed, written as a new block); the copy gives its blocks back when it ends.
class TkrBlobWorkingCopy {
  public:
    // Must equal the size of a krbs64k block, since offsets are split into page and position by
    // it.
    static constexpr uint32_t kPage = 65536;

    // The storage is held by reference and must outlive the copy, whose destructor still gives
    // blocks back to it.
    explicit TkrBlobWorkingCopy(TkrBaseTempStorage& aStore) : wcStore(aStore) {}
    TkrBlobWorkingCopy(const TkrBlobWorkingCopy&) = delete;
    TkrBlobWorkingCopy& operator=(const TkrBlobWorkingCopy&) = delete;
    ~TkrBlobWorkingCopy() {
        for (const TkrBlockTmpNum page : wcPages) Release(page);
    }

    uint32_t Length() const noexcept { return wcLength; }

    // A copy of its own, in blocks of its own.
    std::unique_ptr<TkrBlobWorkingCopy> Duplicate() {
        auto copy = std::make_unique<TkrBlobWorkingCopy>(wcStore);
        // With the room made first, recording a block number cannot fail after the block was
        // written. If a later page fails, the half-made copy's destructor releases the blocks it
        // already has.
        copy->wcPages.reserve(wcPages.size());
        uint8_t* block = Scratch();
        for (const TkrBlockTmpNum page : wcPages) {
            wcStore.PeekBlock(page, krbs64k, block);
            copy->wcPages.push_back(wcStore.WriteBlock(block, krbs64k));
        }
        copy->wcLength = wcLength;
        return copy;
    }

    // As the engines: an offset beyond the end raises 9998, a length past 4 GB - 1 raises 15490. The
    // written pages go to new blocks and replace the old ones only when all of them are written, so that a
    // write that fails part-way leaves the copy as it was.
    void Write(uint32_t aOffset, uint32_t aLen, const void* aData) {
        // An offset equal to the length is allowed and appends. As gaps are refused, every byte
        // below wcLength has been written at some time, and bytes past it in the last block are
        // never read.
        if (aOffset > wcLength)
            throw EkrBaseBlobEngineException(DBIERR_INVALIDBLOBOFFSET,
                                             u"Write offset is beyond the end of the BLOB");
        // Added in 64 bits: offset 4294967295 plus 2 would wrap to 1 in 32 bits and slip past the
        // size check.
        const uint64_t end = static_cast<uint64_t>(aOffset) + aLen;
        if (end > UINT32_MAX) throw EkrBaseBlobEngineException(DBIERR_KR_BLOBTOOBIG);
        const auto* from = static_cast<const uint8_t*>(aData);
        std::vector<std::pair<size_t, TkrBlockTmpNum>> written;  // page, new block
        try {
            uint64_t at = aOffset;
            while (at < end) {
                const size_t page = static_cast<size_t>(at / kPage);
                const auto inPage = static_cast<uint32_t>(at % kPage);
                // A piece ends at the page border or at the end of the write. 100 bytes at offset
                // 65500 become 36 bytes at position 65500 of page 0 and 64 bytes at position 0 of
                // page 1.
                const auto count = static_cast<uint32_t>(std::min<uint64_t>(kPage - inPage, end - at));
                uint8_t* block = Scratch();
                if (page < wcPages.size()) {
                    // The block keeps what the write does not cover: read it unless it is all replaced.
                    const uint64_t pageStart = static_cast<uint64_t>(page) * kPage;
                    // With a length of 70000, writing 4464 bytes at 65536 reaches the end, so the
                    // old block need not be read. Writing 4000 bytes there stops at 69536 and
                    // would lose the last 464 bytes without the read.
                    const bool whole =
                        inPage == 0 && pageStart + count >= std::min<uint64_t>(wcLength, pageStart + kPage);
                    if (!whole) wcStore.PeekBlock(wcPages[page], krbs64k, block);
                }
                std::memcpy(block + inPage, from, count);
                written.emplace_back(page, wcStore.WriteBlock(block, krbs64k));
                from += count;
                at += count;
            }
        } catch (...) {
            // The page list has not been touched yet, so giving back the new blocks undoes the
            // write.
            for (const auto& [page, number] : written) Release(number);
            throw;
        }
        // Pages were written in ascending order, so those past the old end are appended at exactly
        // the index that is their page number.
        for (const auto& [page, number] : written) {
            if (page < wcPages.size()) {
                Release(wcPages[page]);
                wcPages[page] = number;
            } else {
                wcPages.push_back(number);
            }
        }
        // Overwriting bytes inside the BLOB does not shorten it, and an empty write leaves the
        // length alone.
        wcLength = std::max(wcLength, static_cast<uint32_t>(end));
    }

    // A length above the current one raises 10029.
    void Truncate(uint32_t aLen) {
        if (aLen > wcLength)
            throw EkrBaseBlobEngineException(DBIERR_INVALIDBLOBLEN,
                                             u"Truncate length is greater than length of BLOB");
        // Rounds up: 65536 bytes keep one page, 65537 keep two, and 0 keeps none.
        const size_t pages = (static_cast<size_t>(aLen) + kPage - 1) / kPage;
        while (wcPages.size() > pages) {
            Release(wcPages.back());
            wcPages.pop_back();
        }
        // The last block is not cleared behind the new end. Those old bytes stay out of reach,
        // because reads stop at wcLength and a later write has to start at or before it.
        wcLength = aLen;
    }

    // Appends up to aLen bytes from aOffset (nothing from beyond the end).
    void Read(uint32_t aOffset, uint32_t aLen, os::Stream& aStream) {
        uint64_t at = aOffset;
        // Cut to the length: reading 10000 bytes at 65000 from a BLOB of 70000 gives 536 bytes of
        // page 0 and 4464 of page 1. An offset at or past the end gives nothing and is no error.
        const uint64_t end = std::min<uint64_t>(wcLength, static_cast<uint64_t>(aOffset) + aLen);
        while (at < end) {
            const size_t page = static_cast<size_t>(at / kPage);
            const auto inPage = static_cast<uint32_t>(at % kPage);
            const auto count = static_cast<uint32_t>(std::min<uint64_t>(kPage - inPage, end - at));
            uint8_t* block = Scratch();
            wcStore.PeekBlock(wcPages[page], krbs64k, block);
            aStream.WriteBuffer(block + inPage, count);
            at += count;
        }
    }

  private:
    // Blocks of a storage that failed are gone with its file; nothing to give back then.
    void Release(TkrBlockTmpNum aPage) noexcept {
        // Runs in the destructor and while another exception is being handled, so a failed release
        // must not raise; at worst the block stays taken.
        try {
            wcStore.ReleaseBlock(aPage, krbs64k);
        } catch (const EkrBaseException&) {
        }
    }
    uint8_t* Scratch() {
        // One buffer per copy, made on first use. Each user overwrites it, so its content counts
        // only until the next call that moves a block.
        if (!wcScratch) wcScratch = std::make_unique<uint8_t[]>(kPage);
        return wcScratch.get();
    }

    TkrBaseTempStorage& wcStore;
    // The index is the page number, and the list has as many entries as wcLength needs pages,
    // rounded up.
    std::vector<TkrBlockTmpNum> wcPages;
    uint32_t wcLength = 0;
    std::unique_ptr<uint8_t[]> wcScratch;
};

namespace {

// Holds the thread's deadline for the length of a handler call.
class DeadlineHold {
  public:
    DeadlineHold() { krHoldThreadDeadline(); }
    ~DeadlineHold() { krReleaseDeadlineHold(); }
    DeadlineHold(const DeadlineHold&) = delete;
    DeadlineHold& operator=(const DeadlineHold&) = delete;
};

[[noreturn]] void RaiseBlobError() { throw EkrBaseBlobEngineException(DBIERR_BLOBERR); }

}  // namespace

TkrCachingBlobHandler::TkrCachingBlobHandler(TkrExtendableServerObject* aOwner, TkrBaseBlobEngine* aEngine,
                                             TkrBaseBlobLinkHandler* aLinkHandler,
                                             const TkrFieldsDescriptor* aFields,
                                             std::filesystem::path aTempDir)
    : TkrBaseBlobHandler(aOwner),
      cbhBlobEngine(aEngine),
      cbhBlobLinkHandler(aLinkHandler),
      cbhBlobFields(aFields),
      cbhTempDir(std::move(aTempDir)) {}

TkrCachingBlobHandler::~TkrCachingBlobHandler() {
    // The copies give their blocks back before their storage goes.
    cbhCache.clear();
}

template <class F>
uint32_t TkrCachingBlobHandler::Run(int32_t aFieldNo, F&& aCall) {
    // A wrong field number is answered before the deadline is held or the call runs. The hooks
    // pass -1 because they work on the whole record.
    if (const uint32_t code = cbhBlobFields.CheckField(aFieldNo)) return code;
    const DeadlineHold hold;
    return krGuardedBlobCall(this, std::forward<F>(aCall));
}

// Shared frame of the record hooks: runs aPerField for the BLOB fields in turn and stops at the
// first error code.
template <class F>
uint32_t TkrCachingBlobHandler::RunHook(TkrBaseTransaction* aTrans, F&& aPerField) {
    const uint32_t result = Run(-1, [&] {
        // With an empty cache no entry can be found or changed below, so the level is not needed.
        if (!cbhCache.empty()) BeginChange(aTrans, true);
        for (const int32_t field : cbhBlobFields.Fields())
            if (const uint32_t code = aPerField(field)) return code;
        return 0u;
    });
    // Earlier fields may already have been changed in the engine when a later one fails, so the
    // transaction is marked rather than left looking whole.
    if (result != 0 && aTrans != nullptr) aTrans->MarkCorrupted();
    return result;
}

// For hooks that may still alter the record: passes on the fields that name a BLOB and turns
// number 0 into a proper null.
template <class F>
uint32_t TkrCachingBlobHandler::RunNewRecordHook(TkrBaseTransaction* aTrans, uint8_t* aRecord, F&& aPerBlob) {
    return RunHook(aTrans, [&](int32_t aField) {
        const int64_t number = cbhBlobFields.BlobNumber(aRecord, aField);
        if (number != 0) return aPerBlob(aField, number);
        // BLOB number 0 names no BLOB.
        cbhBlobFields.SetNull(aRecord, aField);
        return 0u;
    });
}

void TkrCachingBlobHandler::BeginChange(TkrBaseTransaction* aTrans, bool aRecordHook) {
    // LevelFrame and AddEntry file their changes under this depth. With a depth left from an
    // earlier call, a rollback would undo too much or too little.
    cbhDepth = krAsideChangeDepth(aTrans, aRecordHook, this);
}

// Answers null both for a number without a slot and for one whose current frame records a removal;
// callers treat the two alike and go to the stored BLOB.
TkrCachingBlobHandler::Entry* TkrCachingBlobHandler::Lookup(int32_t aFieldNo, int64_t aBlobNr) {
    const auto found = cbhCache.find(aBlobNr);
    if (found == cbhCache.end() || !found->second.Top.Present) return nullptr;
    Entry& entry = found->second.Top.Value;
    // A number named under another field is not this field's BLOB.
    if (aFieldNo != -1 && entry.FieldNo != -1 && entry.FieldNo != aFieldNo) RaiseBlobError();
    return &entry;
}

// Out of line: a slot's entries hold working copies, whose type only this file knows.
void TkrCachingBlobHandler::ListSlot(CacheNode& aSlot) noexcept {
    // Slots at depth 0 are not listed, since the end of a level settles lists from depth 1
    // upwards.
    if (cbhListed && aSlot.second.Top.Depth > 0) ListListed(aSlot);
}

void TkrCachingBlobHandler::UnlistSlot(CacheNode& aSlot) noexcept {
    if (aSlot.second.LevelIndex != kUnlisted) UnlistListed(aSlot);
}

// Gives the frame that changes of the current level may write to. A frame of this depth is used as
// it is, a deeper one is brought down to it, and above a shallower one a new frame is stacked,
// leaving the old value for a rollback. With aKeepValue the new frame starts with the old value,
// otherwise it starts empty.
TkrCachingBlobHandler::Frame& TkrCachingBlobHandler::LevelFrame(CacheIterator aSlot, bool aKeepValue) {
    Slot& slot = aSlot->second;
    Frame& top = slot.Top;
    if (top.Depth == cbhDepth) return top;
    if (top.Depth > cbhDepth) {
        // Deeper levels that ended unannounced: what they set stands for this level.
        ReserveListing(cbhDepth, 1);
        while (!slot.Outer.empty() && slot.Outer.back().Depth >= cbhDepth) slot.Outer.pop_back();
        // The list is found through Top.Depth, so the slot must leave it before the depth changes.
        // With frames 1, 3 and 4 and a current depth of 2, frame 3 is dropped and frame 4 becomes
        // the frame of depth 2 above frame 1.
        UnlistSlot(*aSlot);
        top.Depth = cbhDepth;
        ListSlot(*aSlot);
        return top;
    }
    // Built completely before the slot is touched, because duplicating a working copy can fail and
    // must leave the entry as it was.
    Frame next;
    next.Depth = cbhDepth;
    if (aKeepValue && top.Present) {
        next.Present = true;
        next.Value.State = top.Value.State;
        next.Value.FieldNo = top.Value.FieldNo;
        next.Value.HoldsBytes = top.Value.HoldsBytes;
        // A real duplicate, not a shared one: writes of the inner level must not reach the bytes
        // that a rollback returns to.
        if (top.Value.Copy) next.Value.Copy = top.Value.Copy->Duplicate();
    }
    // Room first, so that nothing fails once the frames moved.
    ReserveListing(cbhDepth, 1);
    slot.Outer.push_back(std::move(top));
    UnlistSlot(*aSlot);
    slot.Top = std::move(next);
    ListSlot(*aSlot);
    return slot.Top;
}

TkrCachingBlobHandler::Entry& TkrCachingBlobHandler::ChangeEntry(int64_t aBlobNr) {
    const auto found = cbhCache.find(aBlobNr);
    // Callers have just found the entry with Lookup, so a missing slot is an error in the calling
    // code, not in the client's request.
    if (found == cbhCache.end()) throw std::out_of_range("TkrCachingBlobHandler::ChangeEntry");
    return LevelFrame(found, true).Value;
}

// Sets the number's entry for the current level and replaces one that is there. An outer level's
// entry stays beneath it.
void TkrCachingBlobHandler::AddEntry(int32_t aFieldNo, int64_t aBlobNr, TkrBlobState aState,
                                     std::unique_ptr<TkrBlobWorkingCopy> aCopy, bool aHoldsBytes) {
    auto slot = cbhCache.find(aBlobNr);
    const bool fresh = slot == cbhCache.end();
    // A node kept by Forget is given the new number and put back, which saves allocating one for
    // each short-lived entry.
    if (fresh && !cbhSpareNodes.empty()) {
        auto node = std::move(cbhSpareNodes.back());
        cbhSpareNodes.pop_back();
        node.key() = aBlobNr;
        slot = cbhCache.insert(std::move(node)).position;
    } else if (fresh) {
        slot = cbhCache.try_emplace(aBlobNr).first;
    }
    if (fresh) {
        try {
            ReserveListing(cbhDepth, 1);
        } catch (...) {
            // Without this, a failure would leave a slot that names no entry and has no level.
            Forget(slot);
            throw;
        }
        slot->second.Top.Depth = cbhDepth;
        ListSlot(*slot);
        // Comes after the depth is set, so that the new slot is counted and listed with the
        // others.
        if (!cbhListed && cbhCache.size() > kWalkedSlots) ListAll();
    }
    // The value is replaced as a whole below, so copying the outer one would be wasted work.
    Frame& frame = fresh ? slot->second.Top : LevelFrame(slot, false);
    frame.Present = true;
    frame.Value = Entry{aState, aFieldNo, std::move(aCopy), aHoldsBytes};
}

// Removes the entry as seen from the current level. If it was created at depth 1 and is removed at
// depth 2, a frame without an entry at depth 2 hides the one at depth 1. Rolling back to level 1
// shows it again, while committing into level 1 drops the slot.
void TkrCachingBlobHandler::RemoveEntry(int64_t aBlobNr) {
    const auto found = cbhCache.find(aBlobNr);
    if (found == cbhCache.end()) return;
    Frame& frame = LevelFrame(found, false);
    frame.Present = false;
    frame.Value = Entry{};
    // Without an outer level's entry to hide, nothing needs to be remembered.
    if (found->second.Outer.empty()) Forget(found);
}

// Changes from walking all slots to lists by depth. It counts first, then makes room, then lists,
// because listing itself must not fail. Depths 0, 2 and 2 give the counts 1, 0 and 2, so list 2
// gets room for two and the slot at depth 0 is left out.
void TkrCachingBlobHandler::ListAll() noexcept {
    try {
        cbhTargetCounts.clear();
        for (const auto& [number, slot] : cbhCache) {
            const auto depth = static_cast<size_t>(std::max(slot.Top.Depth, 0));
            if (depth >= cbhTargetCounts.size()) cbhTargetCounts.resize(depth + 1);
            ++cbhTargetCounts[depth];
        }
        cbhListed = true;
        for (size_t depth = 1; depth < cbhTargetCounts.size(); ++depth)
            ReserveListing(static_cast<int32_t>(depth), cbhTargetCounts[depth]);
    } catch (const std::bad_alloc&) {
        // Without the room the level ends keep walking every entry.
        cbhListed = false;
        return;
    }
    for (auto& node : cbhCache) ListSlot(node);
}

void TkrCachingBlobHandler::ReserveListed(int32_t aDepth, size_t aCount) {
    if (static_cast<size_t>(aDepth) >= cbhLevelSlots.size())
        cbhLevelSlots.resize(static_cast<size_t>(aDepth) + 1);
    std::vector<CacheNode*>& list = cbhLevelSlots[static_cast<size_t>(aDepth)];
    // Grows at least twofold, so that asking for one more place at a time does not move the list
    // each time: a full list of 8 gets room for 16, not 9.
    if (list.size() + aCount > list.capacity()) list.reserve(std::max(list.size() + aCount, 2 * list.size()));
}

void TkrCachingBlobHandler::ListListed(CacheNode& aSlot) noexcept {
    const int32_t depth = aSlot.second.Top.Depth;
    std::vector<CacheNode*>& list = cbhLevelSlots[static_cast<size_t>(depth)];
    // The list stores the address of the map's node, which stays the same while other entries come
    // and go.
    list.push_back(&aSlot);  // within the room ReserveListing made
    aSlot.second.LevelIndex = static_cast<uint32_t>(list.size() - 1);
}

void TkrCachingBlobHandler::UnlistListed(CacheNode& aSlot) noexcept {
    Slot& slot = aSlot.second;
    // Top.Depth must still be the depth the slot was listed under, so callers change it
    // afterwards.
    std::vector<CacheNode*>& list = cbhLevelSlots[static_cast<size_t>(slot.Top.Depth)];
    const uint32_t index = slot.LevelIndex;
    slot.LevelIndex = kUnlisted;
    // The last slot of the list takes the place.
    CacheNode* last = list.back();
    list.pop_back();
    // Removal without shifting: taking a out of a, b, c moves c to index 0 and tells c so. If the
    // slot was itself the last one, the pop has done everything.
    if (last != &aSlot) {
        list[index] = last;
        last->second.LevelIndex = index;
    }
}

// Takes a slot out of the cache and answers the one after it. Pointers to its entry must not be
// used afterwards, since the node is either destroyed or emptied for later use.
TkrCachingBlobHandler::CacheIterator TkrCachingBlobHandler::Forget(CacheIterator aSlot) {
    UnlistSlot(*aSlot);
    // The last entry gone, the few that come next are walked again (every list is empty now).
    if (cbhCache.size() == 1) cbhListed = false;
    if (cbhSpareNodes.size() >= kSpareNodes) return cbhCache.erase(aSlot);
    // Taken beforehand, because aSlot no longer belongs to the map once its node is extracted.
    const CacheIterator next = std::next(aSlot);
    // Kept as a new entry starts: no outer frames, nothing present; the room of the outer frames stays
    // for the levels of the next entry.
    cbhSpareNodes.push_back(cbhCache.extract(aSlot));
    Slot& kept = cbhSpareNodes.back().mapped();
    // Drops the working copy now, so that its blocks are not held by a node waiting for reuse.
    kept.Top = Frame{};
    kept.Outer.clear();
    return next;
}

size_t TkrCachingBlobHandler::CacheCount() const noexcept {
    size_t count = 0;
    // Slots that merely hide an outer entry do not count.
    for (const auto& [number, slot] : cbhCache) count += slot.Top.Present ? 1 : 0;
    return count;
}

template <class R, class F>
void TkrCachingBlobHandler::SettleDeeperThan(int32_t aLevel, R&& aReserve, F&& aSettle) {
    if (!cbhListed) {
        // Few entries: each is looked at.
        for (auto slot = cbhCache.begin(); slot != cbhCache.end();) {
            const CacheIterator settled = slot++;  // the settled slot may go
            aSettle(settled);
        }
        return;
    }
    // Depth 0 is the lowest level, so even a negative aLevel starts at list 1.
    const size_t from = static_cast<size_t>(std::max(aLevel, 0)) + 1;
    if (from >= cbhLevelSlots.size()) return;
    // Room is made before the lists are taken apart; a failure here leaves them complete.
    aReserve(from);
    // From the deepest list down. Settled slots move to aLevel or below, so the lists still to be
    // visited do not grow meanwhile.
    for (size_t depth = cbhLevelSlots.size(); depth-- > from;) {
        if (cbhLevelSlots[depth].empty()) continue;
        cbhSettling.clear();
        // The list is emptied into a separate one first, because settling may list or forget
        // slots. The swap also keeps the memory of both for later use.
        std::swap(cbhSettling, cbhLevelSlots[depth]);
        // Their positions refer to the list just emptied; left in place, Forget would try to
        // remove them from it.
        for (CacheNode* node : cbhSettling) node->second.LevelIndex = kUnlisted;
        for (CacheNode* node : cbhSettling) aSettle(cbhCache.find(node->first));
    }
}

void TkrCachingBlobHandler::TransactionRolledBack(int32_t aLevel) {
    // Room for each slot under the depth of the outer frame that becomes its current one.
    const auto reserve = [&](size_t aFrom) {
        cbhTargetCounts.assign(aFrom, 0);
        for (size_t depth = aFrom; depth < cbhLevelSlots.size(); ++depth) {
            for (const CacheNode* node : cbhLevelSlots[depth]) {
                const std::vector<Frame>& outer = node->second.Outer;
                // Searches from the innermost outer frame for the first one that survives the
                // rollback. With outer frames 1 and 3 and a rollback to level 2, frame 3 is passed
                // over and one place is counted for depth 1.
                for (auto frame = outer.rbegin(); frame != outer.rend(); ++frame) {
                    if (frame->Depth > aLevel) continue;
                    if (frame->Depth > 0) ++cbhTargetCounts[static_cast<size_t>(frame->Depth)];
                    break;
                }
            }
        }
        for (size_t depth = 1; depth < aFrom; ++depth)
            if (cbhTargetCounts[depth] != 0)
                ReserveListing(static_cast<int32_t>(depth), cbhTargetCounts[depth]);
    };
    SettleDeeperThan(aLevel, reserve, [&](CacheIterator aSlot) {
        Slot& s = aSlot->second;
        // Uncovers outer frames until one belongs to a level that still stands. Assigning over Top
        // destroys the working copy of the level that was rolled back.
        while (s.Top.Depth > aLevel) {
            if (s.Outer.empty()) {
                // Set first inside the rolled-back levels: a BLOB created there went with them.
                Forget(aSlot);
                return;
            }
            s.Top = std::move(s.Outer.back());
            s.Outer.pop_back();
        }
        // A removal with no outer entry left to hide has nothing more to say.
        if (!s.Top.Present && s.Outer.empty())
            Forget(aSlot);
        else
            ListSlot(*aSlot);
    });
}

void TkrCachingBlobHandler::TransactionCommitted(int32_t aLevel) {
    // Every slot goes under aLevel, unless it goes.
    const auto reserve = [&](size_t aFrom) {
        size_t count = 0;
        for (size_t depth = aFrom; depth < cbhLevelSlots.size(); ++depth)
            count += cbhLevelSlots[depth].size();
        ReserveListing(aLevel, count);
    };
    SettleDeeperThan(aLevel, reserve, [&](CacheIterator aSlot) {
        Slot& s = aSlot->second;
        // The enclosing level's own frame is hidden for good.
        while (!s.Outer.empty() && s.Outer.back().Depth >= aLevel) s.Outer.pop_back();
        s.Top.Depth = aLevel;
        if (!s.Top.Present && s.Outer.empty())
            Forget(aSlot);
        else
            ListSlot(*aSlot);
    });
}

std::unique_ptr<TkrBlobWorkingCopy> TkrCachingBlobHandler::MakeCopy(TkrBaseTransaction* aTrans,
                                                                    int64_t aBlobNr, uint32_t aMaxLength) {
    // A length of 0 skips this test, so a link or file BLOB can be cut to nothing although it
    // cannot be written to.
    if (aMaxLength > 0) {
        std::u16string name;
        int64_t source = 0;
        if (cbhBlobEngine->IsBlobLink(aTrans, aBlobNr, name, source) ||
            cbhBlobEngine->IsFileBlob(aTrans, aBlobNr, name))
            throw EkrBaseBlobEngineException(DBIERR_READONLYFLD,
                                             u"A BLOB link or file BLOB cannot be written");
    }
    uint32_t length = 0;
    if (const uint32_t code =
            cbhBlobEngine->GetBlobLength(aTrans, aBlobNr, krBlobLinkMeasurer(cbhBlobLinkHandler), length))
        throw EkrBaseBlobEngineException(code);
    // The storage is made for the first working copy and shared by later ones; a handler that
    // changes no stored BLOB makes none.
    if (!cbhStore) cbhStore = krDefaultTempStorageClass()->Create(cbhTempDir);
    auto copy = std::make_unique<TkrBlobWorkingCopy>(*cbhStore);
    // Bytes beyond aMaxLength are not fetched: truncating a large BLOB to 100 copies 100 bytes,
    // while a write passes UINT32_MAX and gets the full content.
    const uint32_t total = std::min(length, aMaxLength);
    const TkrBlobLinkRead reader = krBlobLinkReader(cbhBlobLinkHandler);
    os::BytesStream piece;
    for (uint32_t at = 0; at < total;) {
        piece.Clear();
        const uint32_t want = std::min(TkrBlobWorkingCopy::kPage, total - at);
        if (const uint32_t code = cbhBlobEngine->Read(aTrans, aBlobNr, at, want, reader, piece))
            throw EkrBaseBlobEngineException(code);
        // A short read would otherwise be taken for content and written back later.
        if (piece.Bytes().size() != want) RaiseBlobError();
        copy->Write(at, want, piece.Bytes().data());
        at += want;
    }
    return copy;
}

// Makes the stored BLOB equal to the working copy. With 200000 bytes stored and a copy of 70000,
// it truncates to 70000 and then writes pieces of 65536 and 4464.
void TkrCachingBlobHandler::WriteBack(TkrBaseTransaction* aTrans, int64_t aBlobNr,
                                      TkrBlobWorkingCopy& aCopy) {
    uint32_t stored = 0;
    if (const uint32_t code = cbhBlobEngine->GetBlobLength(aTrans, aBlobNr, {}, stored))
        throw EkrBaseBlobEngineException(code);
    // Shorten first, so that a copy cut to 0 also turns a link or file BLOB into an empty one.
    if (stored > aCopy.Length()) cbhBlobEngine->Truncate(aTrans, aBlobNr, aCopy.Length());
    os::BytesStream piece;
    // Ascending pieces let a longer copy extend the stored BLOB without a write starting past its
    // end.
    for (uint32_t at = 0; at < aCopy.Length();) {
        piece.Clear();
        const uint32_t count = std::min(TkrBlobWorkingCopy::kPage, aCopy.Length() - at);
        aCopy.Read(at, count, piece);
        cbhBlobEngine->Write(aTrans, aBlobNr, at, count, piece.Bytes().data());
        at += count;
    }
}

// ---- BLOB operations ----

template <class F>
uint32_t TkrCachingBlobHandler::RunCreate(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t& aBlobNr,
                                          F&& aAdd, bool aHoldsBytes) {
    // Cleared first, so that a call refused for its field number does not leave an old number with
    // the caller.
    aBlobNr = 0;
    return Run(aFieldNo, [&] {
        BeginChange(aTrans);
        aAdd(aBlobNr);
        // The content is already in the engine, so the entry carries no copy. It records that the
        // BLOB is the client's own until a record takes it.
        AddEntry(aFieldNo, aBlobNr, bsCreated, nullptr, aHoldsBytes);
        return 0u;
    });
}

uint32_t TkrCachingBlobHandler::BlobCreate(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t& aBlobNr) {
    return RunCreate(aTrans, aFieldNo, aBlobNr, [&](int64_t& aNr) { cbhBlobEngine->AddBlob(aTrans, aNr); });
}

uint32_t TkrCachingBlobHandler::BlobCreateWithData(TkrBaseTransaction* aTrans, int32_t aFieldNo,
                                                   uint32_t aLen, const void* aBlob, int64_t& aBlobNr) {
    return RunCreate(
        aTrans, aFieldNo, aBlobNr,
        [&](int64_t& aNr) { cbhBlobEngine->AddBlobWithData(aTrans, aLen, aBlob, aNr); }, aLen != 0);
}

uint32_t TkrCachingBlobHandler::BlobCreateFile(TkrBaseTransaction* aTrans, int32_t aFieldNo,
                                               std::u16string_view aFileName, bool aRemoteCaller,
                                               int64_t& aBlobNr) {
    return RunCreate(aTrans, aFieldNo, aBlobNr, [&](int64_t& aNr) {
        cbhBlobEngine->AddFileBlob(aTrans, aFileName, aNr, aRemoteCaller);
    });
}

uint32_t TkrCachingBlobHandler::BlobCreateLink(TkrBaseTransaction* aTrans, int32_t aFieldNo,
                                               std::u16string_view aTableName, int64_t aTableBlobNr,
                                               int64_t& aBlobNr) {
    return RunCreate(aTrans, aFieldNo, aBlobNr, [&](int64_t& aNr) {
        cbhBlobEngine->AddBlobLink(aTrans, aTableName, aTableBlobNr, aNr);
    });
}

uint32_t TkrCachingBlobHandler::BlobDelete(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr) {
    return Run(aFieldNo, [&] {
        BeginChange(aTrans);
        Entry* entry = Lookup(aFieldNo, aBlobNr);
        // A stored BLOB is only marked here; the engine deletes it in AfterModify when the record
        // drops it. A pending working copy is given up.
        if (entry == nullptr || entry->State == bsModified) {
            AddEntry(aFieldNo, aBlobNr, bsDeleted, nullptr);
        } else if (entry->State == bsCreated) {
            // The entry goes once the BLOB is gone: one the engine cannot delete stays the client's.
            cbhBlobEngine->DeleteBlob(aTrans, aBlobNr);
            RemoveEntry(aBlobNr);
        } else {
            // The BLOB is already marked as deleted, so a second delete is an error.
            RaiseBlobError();
        }
        return 0u;
    });
}

uint32_t TkrCachingBlobHandler::BlobFree(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                         bool& aBlobDeleted) {
    aBlobDeleted = false;
    return Run(aFieldNo, [&] {
        BeginChange(aTrans);
        if (Entry* entry = Lookup(aFieldNo, aBlobNr)) {
            // Remembered now, because RemoveEntry may destroy the entry that the pointer refers
            // to.
            const bool created = entry->State == bsCreated;
            RemoveEntry(aBlobNr);
            // A BLOB the client created goes; a stored one only loses its pending change.
            if (created) {
                cbhBlobEngine->DeleteBlob(aTrans, aBlobNr);
                aBlobDeleted = true;
            }
        }
        return 0u;
    });
}

uint32_t TkrCachingBlobHandler::BlobTruncate(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                             uint32_t aBlobLength) {
    return Run(aFieldNo, [&] {
        BeginChange(aTrans);
        Entry* entry = Lookup(aFieldNo, aBlobNr);
        // First change to a stored BLOB. The length is checked before copying, so a bad request
        // costs no reads and leaves no entry.
        if (entry == nullptr) {
            uint32_t length = 0;
            if (const uint32_t code = cbhBlobEngine->GetBlobLength(
                    aTrans, aBlobNr, krBlobLinkMeasurer(cbhBlobLinkHandler), length))
                return code;
            if (aBlobLength > length)
                throw EkrBaseBlobEngineException(DBIERR_INVALIDBLOBLEN,
                                                 u"Truncate length is greater than length of BLOB");
            AddEntry(aFieldNo, aBlobNr, bsModified, MakeCopy(aTrans, aBlobNr, aBlobLength));
        } else if (entry->State == bsCreated) {
            cbhBlobEngine->Truncate(aTrans, aBlobNr, aBlobLength);
            // The BLOB may be empty now: the record hooks ask the engine again.
            if (entry->HoldsBytes) ChangeEntry(aBlobNr).HoldsBytes = false;
        } else if (entry->State == bsModified) {
            // ChangeEntry is used instead of the entry found above, so that an outer level's copy
            // keeps its length for a rollback.
            ChangeEntry(aBlobNr).Copy->Truncate(aBlobLength);
        } else {
            RaiseBlobError();
        }
        return 0u;
    });
}

uint32_t TkrCachingBlobHandler::BlobWrite(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                          uint32_t aOffset, uint32_t aLen, const void* aBlob) {
    return Run(aFieldNo, [&] {
        BeginChange(aTrans);
        Entry* entry = Lookup(aFieldNo, aBlobNr);
        if (entry == nullptr) {
            // The entry is made once the write into the new copy succeeded.
            std::unique_ptr<TkrBlobWorkingCopy> copy = MakeCopy(aTrans, aBlobNr, UINT32_MAX);
            copy->Write(aOffset, aLen, aBlob);
            AddEntry(aFieldNo, aBlobNr, bsModified, std::move(copy));
            return 0u;
        }
        if (entry->State == bsCreated)
            cbhBlobEngine->Write(aTrans, aBlobNr, aOffset, aLen, aBlob);
        else if (entry->State == bsModified)
            ChangeEntry(aBlobNr).Copy->Write(aOffset, aLen, aBlob);
        else
            RaiseBlobError();
        return 0u;
    });
}

uint32_t TkrCachingBlobHandler::BlobGetLength(TkrBaseTransaction* aTrans, int32_t aFieldNo, bool aReadOld,
                                              int64_t aBlobNr, uint32_t& aLength) {
    aLength = 0;
    return Run(aFieldNo, [&] {
        // With aReadOld the pending changes are passed by and the engine's stored value is
        // measured. A created BLOB also ends up there, as its entry has no copy.
        if (Entry* entry = aReadOld ? nullptr : Lookup(aFieldNo, aBlobNr)) {
            if (entry->State == bsDeleted) RaiseBlobError();
            if (entry->State == bsModified) {
                aLength = entry->Copy->Length();
                return 0u;
            }
        }
        return cbhBlobEngine->GetBlobLength(aTrans, aBlobNr, krBlobLinkMeasurer(cbhBlobLinkHandler), aLength);
    });
}

bool TkrCachingBlobHandler::BlobIsLink(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                       std::u16string& aSrcTableName, int64_t& aSrcTableBlobNr) {
    aSrcTableName.clear();
    aSrcTableBlobNr = 0;
    bool link = false;
    // A BLOB that cannot be read is no link; the reason stays set for the thread.
    Run(aFieldNo, [&] {
        const Entry* entry = Lookup(aFieldNo, aBlobNr);
        // A working copy holds bytes, never a link; a deleted BLOB is none.
        if (entry == nullptr || entry->State == bsCreated)
            link = cbhBlobEngine->IsBlobLink(aTrans, aBlobNr, aSrcTableName, aSrcTableBlobNr);
        return 0u;
    });
    return link;
}

uint32_t TkrCachingBlobHandler::BlobRead(TkrBaseTransaction* aTrans, int32_t aFieldNo, bool aReadOld,
                                         int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                         os::Stream& aStream) {
    return Run(aFieldNo, [&] {
        // Chooses its source as BlobGetLength does, so a length and the bytes read for it agree.
        if (Entry* entry = aReadOld ? nullptr : Lookup(aFieldNo, aBlobNr)) {
            if (entry->State == bsDeleted) RaiseBlobError();
            if (entry->State == bsModified) {
                entry->Copy->Read(aOffset, aLen, aStream);
                return 0u;
            }
        }
        return cbhBlobEngine->Read(aTrans, aBlobNr, aOffset, aLen, krBlobLinkReader(cbhBlobLinkHandler),
                                   aStream);
    });
}

uint32_t TkrCachingBlobHandler::BlobModified(TkrBaseTransaction*, int32_t aFieldNo, int64_t aBlobNr,
                                             bool& aChanged) {
    aChanged = false;
    return Run(aFieldNo, [&] {
        // A created or deleted BLOB counts as changed too, not just one with a working copy.
        aChanged = Lookup(aFieldNo, aBlobNr) != nullptr;
        return 0u;
    });
}

void TkrCachingBlobHandler::BlobRewritten(TkrBaseTransaction* aTrans, int64_t aBlobNr) {
    const Entry* entry = Lookup(-1, aBlobNr);
    // Leaves early when there is nothing to clear, so that no frame is stacked for an unchanged
    // entry.
    if (entry == nullptr || !entry->HoldsBytes) return;
    BeginChange(aTrans);
    // The content may be empty after the rewrite. With the flag gone, the next record hook asks
    // the engine before it keeps the BLOB.
    ChangeEntry(aBlobNr).HoldsBytes = false;
}

// ---- record hooks ----

uint32_t TkrCachingBlobHandler::BeforeInsert(TkrBaseTransaction* aTrans, uint8_t* aRecord) {
    if (!NeedNested()) return 0;
    return RunNewRecordHook(aTrans, aRecord, [&](int32_t aField, int64_t number) {
        const Entry* entry = Lookup(aField, number);
        // A new record may not take over a BLOB that is marked as modified or deleted, since those
        // marks belong to a stored one.
        if (entry != nullptr && entry->State != bsCreated) return DBIERR_BLOBERR;
        // An empty BLOB is not kept: the field becomes null. One created with bytes is not empty.
        if ((entry == nullptr || !entry->HoldsBytes) && cbhBlobEngine->FreeBlob(aTrans, number))
            cbhBlobFields.SetNull(aRecord, aField);
        // The BLOB now belongs to the record or has been freed, so the client's note on it ends.
        if (entry != nullptr) RemoveEntry(number);
        return 0u;
    });
}

uint32_t TkrCachingBlobHandler::BeforeModify(TkrBaseTransaction* aTrans, uint8_t* aRecord) {
    if (!NeedNested()) return 0;
    return RunNewRecordHook(aTrans, aRecord, [&](int32_t aField, int64_t number) {
        const Entry* entry = Lookup(aField, number);
        if (entry == nullptr || entry->State == bsCreated) {
            // A created BLOB with content keeps its entry here, because AfterModify accepts a new
            // number only while it is still noted as created.
            if ((entry == nullptr || !entry->HoldsBytes) && cbhBlobEngine->FreeBlob(aTrans, number)) {
                cbhBlobFields.SetNull(aRecord, aField);
                if (entry != nullptr) RemoveEntry(number);
            }
        } else if (entry->State == bsModified) {
            // A copy cut to nothing: the BLOB goes when the record is written.
            if (entry->Copy->Length() == 0) {
                // Leaves the state AfterModify expects when the old record has a number and the
                // new one is null, so that the stored BLOB is deleted there.
                AddEntry(aField, number, bsDeleted, nullptr);
                cbhBlobFields.SetNull(aRecord, aField);
            }
        } else {
            return DBIERR_BLOBERR;
        }
        return 0u;
    });
}

uint32_t TkrCachingBlobHandler::AfterModify(TkrBaseTransaction* aTrans, const uint8_t* aOldRecord,
                                            uint8_t* aNewRecord) {
    if (!NeedNested()) return 0;
    return RunHook(aTrans, [&](int32_t aField) {
        // The pair of numbers decides the case. Old 7 and new 0 delete BLOB 7, 7 and 7 write its
        // copy back, 7 and 9 delete 7 and take over 9, and 0 and 9 just take over 9. Two zeros
        // need nothing.
        const int64_t o = cbhBlobFields.BlobNumber(aOldRecord, aField);
        const int64_t n = cbhBlobFields.BlobNumber(aNewRecord, aField);
        if (o != 0 && n == 0) {
            // The record dropped its BLOB.
            const Entry* entry = Lookup(aField, o);
            // No entry is accepted as well as a deleted one; a created or modified one contradicts
            // a record that dropped the BLOB.
            if (entry != nullptr && entry->State != bsDeleted) return DBIERR_BLOBERR;
            cbhBlobEngine->DeleteBlob(aTrans, o);
            RemoveEntry(o);
        } else if (o != 0 && n == o) {
            // The same BLOB: its working copy becomes its value.
            Entry* entry = Lookup(aField, o);
            // Without an entry the BLOB was not changed, and the stored bytes stand.
            if (entry == nullptr) return 0u;
            if (entry->State != bsModified) return DBIERR_BLOBERR;
            WriteBack(aTrans, o, *entry->Copy);
            // Only after the write, since removing the entry may destroy the copy being written.
            RemoveEntry(o);
        } else if (o != 0 && n != 0) {
            // Another BLOB: the old one must have been deleted, the new one created.
            const Entry* old = Lookup(aField, o);
            if (old == nullptr || old->State != bsDeleted) return DBIERR_BLOBERR;
            cbhBlobEngine->DeleteBlob(aTrans, o);
            RemoveEntry(o);
            const Entry* created = Lookup(aField, n);
            if (created == nullptr || created->State != bsCreated) return DBIERR_BLOBERR;
            RemoveEntry(n);
        } else if (n != 0) {
            const Entry* created = Lookup(aField, n);
            if (created == nullptr || created->State != bsCreated) return DBIERR_BLOBERR;
            RemoveEntry(n);
        }
        return 0u;
    });
}

uint32_t TkrCachingBlobHandler::AfterDelete(TkrBaseTransaction* aTrans, const uint8_t* aRecord) {
    return RunHook(aTrans, [&](int32_t aField) {
        if (const int64_t number = cbhBlobFields.BlobNumber(aRecord, aField)) {
            // Pending changes are pointless once the record is gone. Fields with number 0 have no
            // BLOB to delete.
            RemoveEntry(number);
            cbhBlobEngine->DeleteBlob(aTrans, number);
        }
        return 0u;
    });
}

}  // namespace kr
