#pragma once
// Bulk building of a B*-tree index: when an index is created over existing records, or all indexes of a
// table are rebuilt, the keys are not inserted one by one. The builder collects the key of every record
// into key containers (4 MB scratch blocks of the buffer manager, which may move unlocked containers to
// temporary storage), sorts each container in memory (unless its keys arrived in order), merges the sorted
// containers and streams the keys in order into a tree builder, which writes the leaves and internal nodes
// bottom-up in one pass, each filled to about 80 per cent, the keys of each leaf centred so that later
// inserts find free slots at both ends.
//
// Contracts:
// - The index must be empty when the builder is made (15511 "Index is not empty.").
// - InsertKey answers 0 (also for a record the index filter leaves out) or the key engine's error.
// - Finalize answers 0; a duplicate entry raises EkrBaseBulkBuilder 9729 "Key violation." whose text
//   names the operation "BulkCreate", the file, the index, the key and the RefNr; nothing is committed by
//   the builder itself, the caller rolls its transaction back.
// - Containers whose key ranges follow one another form one run without merging (input in key order is
//   one run); of more than two runs the two shortest are merged first; the last two merge straight into
//   the tree. At most three containers are locked at a time.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/block_cache.h"
#include "engine/storage/bstar_tree.h"

namespace kr {

class TkrStaticKeyBstarTreeIndexBulkBuilder;

// Entries of one key container: slots of S bytes, the key (key engine layout) at the start and the
// record's RefNr (signed 64 bits) in the last 8 bytes.
class TkrKeyContainer : public TkrObject {
  public:
    // Creates the container's 4 MB scratch block and locks it.
    explicit TkrKeyContainer(TkrStaticKeyBstarTreeIndexBulkBuilder* aBulkIndexer);
    ~TkrKeyContainer() override;
    TkrKeyContainer(const TkrKeyContainer&) = delete;
    TkrKeyContainer& operator=(const TkrKeyContainer&) = delete;

    // Whether the entries must be sorted when the container is finished (merged output needs not).
    virtual bool MustSort() const noexcept { return true; }

    // Locking puts the current pointer on the first slot.
    void Lock();
    void Unlock();
    bool Locked() const noexcept { return kcScratchPointer != nullptr; }
    // Builds the record's key into the next slot: 0 stores it, 1 (filtered out) answers 0 and stores
    // nothing, any other result is answered and stores nothing.
    uint32_t InsertKey(const int64_t* aRefNr, const uint8_t* aRecord);
    // Appends an entry taken from another container.
    void InsertMergedKey(const uint8_t* aEntry);
    // Sorts (when it must and the entries did not arrive in order) and checks the entries, keeps copies of
    // the first and the last and unlocks.
    void Finish();

    int32_t KeyCount() const noexcept { return kcKeyCount; }
    bool Full() const noexcept;
    const uint8_t* FirstKey() const noexcept { return kcFirstKey.data(); }
    const uint8_t* LastKey() const noexcept { return kcLastKey.data(); }
    // Reading a locked container in order: the entry at the current pointer, and a step past it (false
    // past the last entry).
    const uint8_t* Current() const noexcept { return kcCurrentPointer; }
    bool Next() noexcept;

  private:
    void Sort();
    // Raises 9729 for the first neighbours in order that are duplicates.
    void CheckNeighbours() const;

    TkrStaticKeyBstarTreeIndexBulkBuilder* kcBulkIndexer;
    TkrScratchBlockHandle kcScratchHandle;
    uint8_t* kcScratchPointer = nullptr;
    uint8_t* kcCurrentPointer = nullptr;
    int32_t kcKeyCount = 0;
    // Whether every entry so far follows the one before it (key, then RefNr), and whether two neighbours
    // had equal keys (only those can be duplicates).
    bool kcInOrder = true;
    bool kcEqualKeys = false;
    std::vector<uint8_t> kcFirstKey;
    std::vector<uint8_t> kcLastKey;
};

// Merged output: entries arrive in order.
class TkrPreSortedKeyContainer : public TkrKeyContainer {
  public:
    using TkrKeyContainer::TkrKeyContainer;
    bool MustSort() const noexcept override { return false; }
};

// Writes the sorted entries as a tree, bottom-up, with a header access for change.
class TkrTreeBuilder : public TkrObject {
  public:
    // Plans the leaves and internal levels for the builder's collected key count.
    TkrTreeBuilder(TkrStaticKeyBstarTreeIndexBulkBuilder* aBulkIndexer, TkrBaseTransaction* aTransaction);
    ~TkrTreeBuilder() override;
    // The next entry in key order.
    void InsertKey(const uint8_t* aEntry);
    // Sets the root and the key count; every planned node and key must have been placed.
    void Finalize();

    int32_t InternalNodeKeyCount() const noexcept { return tbInternalNodeKeyCount; }
    int32_t LeafNodeKeyCount() const noexcept { return tbLeafNodeKeyCount; }
    int32_t LeafNodeFirstKey() const noexcept { return tbLeafNodeFirstKey; }
    uint32_t TotalLeafNodes() const noexcept { return tbTotalLeafNodes; }

  private:
    // One internal level, from just above the leaves upward.
    struct Level {
        TkrHeldBlock tbciNode;
        TkrBlockNumber tbciBlock = krNoBlock;
        TkrBlockNumber tbciPrev = krNoBlock;
        uint64_t tbciTotalNodes = 0;
        uint64_t tbciTotalKeys = 0;
        uint64_t tbciNodes = 0;
        uint64_t tbciKeys = 0;
        int32_t tbciNodeKeys = 0;
    };
    void AddSeparator(size_t aLevel, TkrBlockNumber aLeft, const uint8_t* aSeparator, TkrBlockNumber aRight);

    TkrStaticKeyBstarTreeIndexBulkBuilder* tbBulkIndexer;
    TkrStaticKeyBstarTreeIndexEngine* tbIndexEngine;
    std::unique_ptr<TkrBaseIndexHeaderAccess> tbIndexHeaderAccess;
    int32_t tbInternalNodeKeyCount;
    int32_t tbLeafNodeKeyCount;
    int32_t tbInternalNodeFirstKey = 0;
    int32_t tbLeafNodeFirstKey;
    TkrHeldBlock tbCurrentLeafNode;
    TkrBlockNumber tbCurrentLeafBlock = krNoBlock;
    int32_t tbCurrentLeafCount = 0;
    uint64_t tbTotalKeys;
    uint64_t tbTotalLeafNodes;
    uint64_t tbCurrentLeafNodes = 0;
    uint64_t tbCurrentLeafKeys = 0;
    std::vector<Level> tbCurrentInternal;
    std::vector<uint8_t> tbSeparator;
};

class TkrStaticKeyBstarTreeIndexBulkBuilder : public TkrBaseIndexBulkBuilder {
  public:
    // The bytes of one key container.
    static constexpr uint32_t ContainerBytes = 4194304;

    // aKeysPerContainer: fewer entries per container than fit its 4 MB (0: as many as fit), so that tests
    // show many containers with few keys.
    TkrStaticKeyBstarTreeIndexBulkBuilder(TkrBaseTransaction* aTransaction,
                                          TkrStaticKeyBstarTreeIndexEngine* aIndexEngine,
                                          int32_t aKeysPerContainer = 0);
    ~TkrStaticKeyBstarTreeIndexBulkBuilder() override;

    uint32_t InsertKey(const int64_t* aRefNr, const uint8_t* aRecord,
                       TkrBaseTransaction* aTransaction) override;
    uint32_t Finalize(TkrBaseTransaction* aTransaction) override;

    TkrBufferManager* BufferManager() const noexcept { return bsibbBufferManager; }
    TkrStaticKeyBstarTreeIndexEngine* IndexEngine() const noexcept { return bsibbIndexEngine; }
    // The slot size S: the key length plus 8, rounded up to a multiple of 16.
    int32_t KeyLength() const noexcept { return bsibbKeyLength; }
    int32_t KeysPerContainer() const noexcept { return bsibbKeysPerContainer; }
    uint32_t TotalKeyCount() const noexcept { return bsibbTotalKeyCount; }

    static int64_t EntryRefNr(const uint8_t* aEntry, int32_t aSlotSize) noexcept;
    // The order of entries (key, then RefNr); no duplicate check.
    int OrderEntries(const uint8_t* aEntry1, const uint8_t* aEntry2) const;
    // The order of two different entries that raises 9729 "BulkCreate" for a duplicate: equal keys in a
    // unique index, equal keys without nulls where only keys with nulls may repeat, or equal RefNrs. An
    // entry compared with itself is equal.
    int CompareEntries(const uint8_t* aEntry1, const uint8_t* aEntry2) const;

  private:
    using Run = std::vector<std::unique_ptr<TkrKeyContainer>>;
    // Merges two runs into aOutput (pre-sorted containers) or, without one, into the tree builder.
    void MergeRuns(Run& aFirst, Run& aSecond, Run* aOutput);
    void Emit(const uint8_t* aEntry, Run* aOutput);
    [[noreturn]] void RaiseDuplicate(const uint8_t* aEntry) const;

    TkrBufferManager* bsibbBufferManager;
    TkrStaticKeyBstarTreeIndexEngine* bsibbIndexEngine;
    Run bsibbContainers;  // in creation order; the last is the head being filled
    int32_t bsibbKeyLength;
    int32_t bsibbKeysPerContainer;
    uint32_t bsibbTotalKeyCount = 0;
    std::unique_ptr<TkrTreeBuilder> bsibbTreeBuilder;
};

}  // namespace kr
