#pragma once
// The caching BLOB handler: the handler of cursors of clients of version 20000 and later. Changes to the
// BLOBs of existing records stay aside until the record itself is written:
// - a BLOB the client creates is made in the engine at once and remembered as created (state 0);
// - a BLOB the client deletes is only marked (state 1);
// - the first write to or truncation of a stored BLOB makes a working copy (state 2); later reads, lengths,
//   writes and truncations of that BLOB use the copy, while reads of the old value (aReadOld) still reach
//   the engine;
// - the record hooks settle the entries: BeforeInsert and BeforeModify free the empty BLOBs the record
//   names and refuse BLOBs marked deleted (11896); AfterModify deletes the BLOBs the record dropped and
//   writes the working copies back into their BLOBs; AfterDelete deletes the record's BLOBs. A failing hook
//   marks the transaction corrupted. NeedNested is true while entries exist, so that the cursor runs the
//   record operation in a nested level and the hooks' engine work rolls back with it.
// A BLOB in a state that the operation does not allow answers 11896 "General BLOB error.", and so does a
// BLOB number used under another field than the one it was first used with.
//
// Entries live in memory, one per BLOB number; working copies live in a temporary storage of the default
// class (64 KB blocks) that the handler makes in its folder on first need and deletes with itself.
// Entries follow the cursor's transaction: each remembers the client level it was set in (0 outside a
// transaction: never undone); the first change of an entry in a deeper level keeps what it held before (a
// working copy is duplicated then), so that the rollback of that level brings it back. A rollback drops
// what the rolled-back levels set (a BLOB they created went with the engine's rollback); a commit hands it
// to the enclosing level. The levels a cursor opens around its own changes do not count, but for the
// record hooks: what they settle comes back when the record change fails and its level rolls back. A stored
// BLOB that is a link or a file BLOB cannot be written (10502), as in the engine; truncating one to 0 makes
// it an empty ordinary BLOB when the record is modified. A handler is used by its cursor alone, under the
// cursor's lock; every operation and hook holds the thread's deadline while it runs.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/server/blob_handlers.h"

namespace kr {

class TkrBaseTempStorage;
class TkrBlobWorkingCopy;

class TkrCachingBlobHandler : public TkrBaseBlobHandler {
    KR_OS_CLASS(TkrCachingBlobHandler, TkrBaseBlobHandler)

  public:
    enum TkrBlobState : uint8_t { bsCreated = 0, bsDeleted = 1, bsModified = 2 };

    // aEngine, aLinkHandler (may be nullptr) and aFields outlive the handler; working copies go to aTempDir.
    TkrCachingBlobHandler(TkrExtendableServerObject* aOwner, TkrBaseBlobEngine* aEngine,
                          TkrBaseBlobLinkHandler* aLinkHandler, const TkrFieldsDescriptor* aFields,
                          std::filesystem::path aTempDir);
    ~TkrCachingBlobHandler() override;

    uint32_t BlobCreate(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t& aBlobNr) override;
    uint32_t BlobCreateWithData(TkrBaseTransaction* aTrans, int32_t aFieldNo, uint32_t aLen,
                                const void* aBlob, int64_t& aBlobNr) override;
    uint32_t BlobCreateFile(TkrBaseTransaction* aTrans, int32_t aFieldNo, std::u16string_view aFileName,
                            bool aRemoteCaller, int64_t& aBlobNr) override;
    uint32_t BlobCreateLink(TkrBaseTransaction* aTrans, int32_t aFieldNo, std::u16string_view aTableName,
                            int64_t aTableBlobNr, int64_t& aBlobNr) override;
    uint32_t BlobDelete(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr) override;
    uint32_t BlobFree(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                      bool& aBlobDeleted) override;
    uint32_t BlobTruncate(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                          uint32_t aBlobLength) override;
    uint32_t BlobWrite(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset,
                       uint32_t aLen, const void* aBlob) override;
    uint32_t BlobGetLength(TkrBaseTransaction* aTrans, int32_t aFieldNo, bool aReadOld, int64_t aBlobNr,
                           uint32_t& aLength) override;
    bool BlobIsLink(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                    std::u16string& aSrcTableName, int64_t& aSrcTableBlobNr) override;
    uint32_t BlobRead(TkrBaseTransaction* aTrans, int32_t aFieldNo, bool aReadOld, int64_t aBlobNr,
                      uint32_t aOffset, uint32_t aLen, os::Stream& aStream) override;
    uint32_t BlobModified(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                          bool& aChanged) override;
    uint32_t AfterDelete(TkrBaseTransaction* aTrans, const uint8_t* aRecord) override;
    uint32_t BeforeInsert(TkrBaseTransaction* aTrans, uint8_t* aRecord) override;
    uint32_t BeforeModify(TkrBaseTransaction* aTrans, uint8_t* aRecord) override;
    uint32_t AfterModify(TkrBaseTransaction* aTrans, const uint8_t* aOldRecord, uint8_t* aNewRecord) override;
    bool NeedNested() override { return !cbhCache.empty(); }
    void TransactionRolledBack(int32_t aLevel) override;
    void TransactionCommitted(int32_t aLevel) override;
    void BlobRewritten(TkrBaseTransaction* aTrans, int64_t aBlobNr) override;

    // Entries held (BLOBs created, deleted or modified and not yet settled).
    size_t CacheCount() const noexcept;

  private:
    struct Entry {
        TkrBlobState State = bsCreated;
        int32_t FieldNo = -1;
        std::unique_ptr<TkrBlobWorkingCopy> Copy;  // state 2 only
        // State 0: the BLOB was created holding bytes and has not been truncated since, so it is known not
        // to be empty without asking the engine. False tells nothing.
        bool HoldsBytes = false;
    };
    // The entry of a BLOB number as a client level set it: Depth counts the client levels open then;
    // Present is false where the level removed the entry an outer level holds.
    struct Frame {
        int32_t Depth = 0;
        bool Present = false;
        Entry Value;
    };
    // The current frame of a BLOB number, and the frames of outer levels it hides (outermost first).
    struct Slot {
        Frame Top;
        std::vector<Frame> Outer;
        // The slot's place in cbhLevelSlots[Top.Depth] while it is listed there (kUnlisted: not listed).
        uint32_t LevelIndex = kUnlisted;
    };
    static constexpr uint32_t kUnlisted = UINT32_MAX;

    // Takes the client depth of a change in aTrans for the operation that starts; a record hook counts the
    // level of its record change, so that a record change that fails gives the entries back.
    void BeginChange(TkrBaseTransaction* aTrans, bool aRecordHook = false);
    // The entry of aBlobNr or nullptr; 11896 raised when it belongs to another field than aFieldNo (-1:
    // any field).
    Entry* Lookup(int32_t aFieldNo, int64_t aBlobNr);
    using CacheIterator = std::unordered_map<int64_t, Slot>::iterator;
    // The frame of the running change's depth, the outer frame kept below it; with aKeepValue a new frame
    // starts as a copy of the current one.
    Frame& LevelFrame(CacheIterator aSlot, bool aKeepValue);
    // The present entry of aBlobNr, to be changed in place.
    Entry& ChangeEntry(int64_t aBlobNr);
    void AddEntry(int32_t aFieldNo, int64_t aBlobNr, TkrBlobState aState,
                  std::unique_ptr<TkrBlobWorkingCopy> aCopy, bool aHoldsBytes = false);
    void RemoveEntry(int64_t aBlobNr);
    // Lists the slot under the depth of its current frame (nothing at depth 0, which no level end
    // reaches), and takes it off that list again.
    // ListSlot cannot fail once ReserveListing made room for aCount more slots of depth aDepth. Both do
    // nothing while the slots are not listed (cbhListed).
    void ReserveListing(int32_t aDepth, size_t aCount) {
        if (cbhListed && aDepth > 0) ReserveListed(aDepth, aCount);
    }
    void ReserveListed(int32_t aDepth, size_t aCount);
    // Lists every slot, once the entries outgrow kWalkedSlots (left unlisted when the room fails).
    void ListAll() noexcept;
    using CacheNode = std::unordered_map<int64_t, Slot>::value_type;
    void ListSlot(CacheNode& aSlot) noexcept;
    void UnlistSlot(CacheNode& aSlot) noexcept;
    void ListListed(CacheNode& aSlot) noexcept;
    void UnlistListed(CacheNode& aSlot) noexcept;
    // Takes the slots set by levels deeper than aLevel off their lists, deepest first, and runs
    // aSettle(slot) on each: the end of level aLevel reaches those slots alone. aReserve(aLevel + 1) first
    // makes the room of the lists (of levels up to aLevel) that aSettle lists the slots in again. While
    // the slots are not listed, aSettle runs on every slot and leaves those of outer levels as they are.
    template <class R, class F>
    void SettleDeeperThan(int32_t aLevel, R&& aReserve, F&& aSettle);
    // Erases the slot (its node kept for a new entry while there are few), answering the next one.
    CacheIterator Forget(CacheIterator aSlot);
    // A working copy of at most aMaxLength bytes of the stored BLOB (10502 for links and file BLOBs unless
    // aMaxLength is 0).
    std::unique_ptr<TkrBlobWorkingCopy> MakeCopy(TkrBaseTransaction* aTrans, int64_t aBlobNr,
                                                 uint32_t aMaxLength);
    // Writes the copy's bytes into the stored BLOB, which then has the copy's length.
    void WriteBack(TkrBaseTransaction* aTrans, int64_t aBlobNr, TkrBlobWorkingCopy& aCopy);
    // Runs a BLOB operation on field aFieldNo (checked first) under a deadline hold, turning exceptions
    // into codes.
    template <class F>
    uint32_t Run(int32_t aFieldNo, F&& aCall);
    // Runs a creation of field aFieldNo: aAdd(aBlobNr) makes the BLOB in the engine, which then has the
    // entry of a BLOB this handler created.
    // aHoldsBytes: the new BLOB is known to hold bytes.
    template <class F>
    uint32_t RunCreate(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t& aBlobNr, F&& aAdd,
                       bool aHoldsBytes = false);
    // Runs a record hook over the BLOB fields; a non-zero end marks the transaction corrupted.
    template <class F>
    uint32_t RunHook(TkrBaseTransaction* aTrans, F&& aPerField);
    // RunHook over the BLOBs a new record names: a BLOB field holding 0 becomes null, the others go to
    // aPerBlob(field, BLOB number).
    template <class F>
    uint32_t RunNewRecordHook(TkrBaseTransaction* aTrans, uint8_t* aRecord, F&& aPerBlob);

    TkrBaseBlobEngine* cbhBlobEngine;
    TkrBaseBlobLinkHandler* cbhBlobLinkHandler;
    TkrRecordBlobFields cbhBlobFields;
    std::filesystem::path cbhTempDir;
    std::unique_ptr<TkrBaseTempStorage> cbhStore;  // created with the first working copy
    std::unordered_map<int64_t, Slot> cbhCache;
    // Nodes of entries that went, taken again by the next new ones: a row's new BLOB gets its entry at its
    // creation and loses it when the record is inserted, so that a stream of inserts allocates no node.
    std::vector<std::unordered_map<int64_t, Slot>::node_type> cbhSpareNodes;
    static constexpr size_t kSpareNodes = 8;
    int32_t cbhDepth = 0;  // the client depth of the running change
    // The slots whose current frame a client level set, by that level's depth (1 and
    // more): a level's end settles the slots of the levels inside it without walking every entry, which
    // would make a transaction that keeps many BLOBs aside quadratic in their count.
    // The slots are held by address, which a node keeps while it is in the map (also across its growth).
    std::vector<std::vector<CacheNode*>> cbhLevelSlots;
    std::vector<CacheNode*> cbhSettling;  // the room of the list a level end takes
    std::vector<size_t> cbhTargetCounts;
    // Up to kWalkedSlots entries (a row's BLOBs between their creation and the insert) a level end walks
    // them all, cheaper than keeping the lists; past that the slots are listed until no entry is left.
    static constexpr size_t kWalkedSlots = 16;
    bool cbhListed = false;
};

}  // namespace kr
