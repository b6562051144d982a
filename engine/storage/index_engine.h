#pragma once
// Index engines: how a table keeps its indexes. Two kinds of sub-engine work together:
// - one indices engine per table (TkrBaseIndicesEngine) owns one index engine per index of the table's
//   dictionary, keeps every index in step with each record insert, delete and update, and keeps the
//   per-index bookkeeping (root block, page count, key count) that index engines reach through a short-
//   lived index header access;
// - an index engine (TkrBaseIndexEngine) keeps the keys of one index and answers searches and walks on
//   index paths: a position inside the index that a cursor keeps between calls and can hand out as a
//   bookmark (the bookmark layout is the bookmark handler's, bookmark_handler.h).
//
// Contracts:
// - Key maintenance answers 0 or an error code and raises only for damage; a duplicate key answers
//   9729 "Key violation." with the thread's pending message naming the operation, the file, the index,
//   the key and the RefNr. A failure that would leave the indexes out of step marks the storage
//   transaction corrupted, which forces its rollback.
// - Engines are created by name ("kr1xDefault" names the B*-tree index engine and the simple indices
//   engine); an unknown name raises 15503 "Unknown index engine" / "Unknown indices engine".
// - Index engine n has index number n; AddIndex and RemoveIndex keep that true.
// - A header access lives for one operation; freeing it releases every block it holds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/dictionary/data_layer_types.h"
#include "engine/storage/block_cache.h"
#include "engine/storage/storage_engine_registry.h"

namespace kr {

class TkrBaseIndicesDescriptor;
class TkrIndexDescriptor;
class TkrBaseKeyEngine;
class TkrBookmarkHandler;
class TkrBaseFilterEngine;
class TkrBaseRecordEngine;
class TkrBaseIndexEngine;
class TkrBaseIndexPath;
class TkrBaseBulkBuilder;
class TkrBaseIndexHeaderAccess;

KR_DECLARE_EXCEPTION(EkrBaseIndicesEngineException, EkrBaseSubEngineException);
KR_DECLARE_EXCEPTION(EkrBaseIndexEngineException, EkrBaseSubEngineException);
KR_DECLARE_EXCEPTION(EkrBaseBulkBuilder, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrBaseIndexBulkBuilder, EkrBaseBulkBuilder);

// The block number that means "none" in root and chain fields.
inline constexpr TkrBlockNumber krNoBlock = 0xFFFFFFFFu;

// What one index keeps between the inserts of a run of records: the caller makes one for each index for
// a run of inserts in one transaction, with the table held and nothing else changing the indexes between
// them, and drops them after the run. Engines that have no use for it insert as without it.
struct TkrIndexAppendHint {
    // The tree's last leaf, which took the key before (krNoBlock: not known).
    TkrBlockNumber ihLeaf = krNoBlock;
    // The keys do not arrive in the index's order: plain inserts for the rest of the run.
    bool ihOff = false;
    // The index engine's own: ihLeaf held for change between the keys of the run, so that the next key
    // need not fetch it again; it serves only while it is what a fetch for change would hand out.
    // Released with the hint, which the run resets or drops before its transaction level ends.
    TkrHeldBlock ihHeld;
};

// One end of a key range. riFieldCount 0 compares all key fields; riPartitial is the length of a
// partial compare of the last field (0: none); riValid false leaves the range open at this end.
struct TkrRangeInfo {
    const uint8_t* riKey = nullptr;
    int32_t riFieldCount = 0;
    int32_t riPartitial = 0;
    bool riExclusive = false;
    bool riValid = false;
};

class TkrBaseKeyEngine;
// Whether aKey lies beyond aBound for a walk that goes towards it: before the range start going backward
// (aBackward), after the range end going forward. A key equal to an exclusive bound lies beyond it.
bool krKeyBeyondBound(const TkrBaseKeyEngine& aKeys, const TkrRangeInfo& aBound, bool aBackward,
                      const uint8_t* aKey);
// A number that names one value of a range bound for TkrBaseIndexEngine::StepBeyondBound, never 0 and
// never handed out twice in the process.
uint64_t krNewRangeStamp() noexcept;

enum TkrKeyErrorType : uint8_t { etInsert, etDelete, etModifyDelete, etModifyInsert, etBulkCreate };

// The files of a table by file number (shared with the table's other sub-engines).
using TkrIndexFiles = std::span<TkrBlockAccess* const>;

// ---- indices engines ----

class TkrBaseIndicesEngine : public TkrBaseSubEngine {
  public:
    using Class = TkrSubEngineClassOf<TkrBaseIndicesEngine, TkrBaseIndicesDescriptor*, TkrIndexFiles,
                                      TkrBaseRecordEngine*, TkrBaseTransaction*, bool>;
    static const Class ClassInfo;
    static TkrSubEngineRegistry* GetList();
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }

    ~TkrBaseIndicesEngine() override;

    // No descriptor gives no engine; else the class registered under the descriptor's IndicesEngine,
    // constructed (15503 "indices" for an unknown name).
    static std::unique_ptr<TkrBaseIndicesEngine> CreateEngine(TkrBaseIndicesDescriptor* aDescriptor,
                                                              TkrIndexFiles aFiles,
                                                              TkrBaseRecordEngine* aRecordEngine,
                                                              TkrBaseTransaction* aTransaction,
                                                              bool aAddToExisting);
    // The table descriptor's indices descriptor.
    static std::unique_ptr<TkrBaseIndicesEngine> CreateEngine(TkrBaseTableDescriptor& aTable,
                                                              TkrIndexFiles aFiles,
                                                              TkrBaseRecordEngine* aRecordEngine,
                                                              TkrBaseTransaction* aTransaction,
                                                              bool aAddToExisting);
    // The kind's class check of a table: the named indices engine's check of the indices descriptor.
    static void CheckValidTable(TkrBaseTableDescriptor& aTable);
    // Finds the class named by the descriptor (15503 "indices") and lets it check the descriptor.
    static void CheckValidBaseFromDescriptor(TkrBaseIndicesDescriptor& aDescriptor);

    TkrBaseIndicesDescriptor* Descriptor() const noexcept { return biseDescriptor; }
    TkrIndexFiles Files() const noexcept { return biseFiles; }
    int32_t FileCount() const noexcept { return static_cast<int32_t>(biseFiles.size()); }
    int32_t IndexCount() const noexcept { return static_cast<int32_t>(biseIndices.size()); }
    TkrBaseIndexEngine& Indices(int32_t aIndex) const { return *biseIndices.at(static_cast<size_t>(aIndex)); }
    TkrBaseRecordEngine* RecordEngine() const noexcept { return biseRecordEngine; }
    bool NLSVersionChanged() const noexcept { return biseNLSVersionChanged; }
    bool ContainsExtended() const noexcept { return biseContainsExtended; }

    // Nothing here; the simple indices engine keeps the index's header entry.
    virtual void IndexAdded(TkrBaseTransaction* aTransaction, int32_t aIndexNumber);
    virtual void IndexRemoved(TkrBaseTransaction* aTransaction, int32_t aIndexNumber);
    // A header access of the engine's class for one operation on one index.
    virtual std::unique_ptr<TkrBaseIndexHeaderAccess> CreateHeaderAccess(
        TkrBaseTransaction* aTransaction, TkrBaseIndexEngine* aIndex, bool aFileMarkDirty,
        bool aIndexMarkDirty, int32_t aFieldCount, int32_t aPartialLen) = 0;
    // The same access constructed in aRoom (aSize bytes, aligned for any object; the caller destroys it
    // in place), or nullptr when it does not fit there; nullptr in the base.
    virtual TkrBaseIndexHeaderAccess* PlaceHeaderAccess(void* aRoom, size_t aSize,
                                                        TkrBaseTransaction* aTransaction,
                                                        TkrBaseIndexEngine* aIndex, bool aFileMarkDirty,
                                                        bool aIndexMarkDirty, int32_t aFieldCount,
                                                        int32_t aPartialLen);
    // No builder without indexes, the index's own with one, else a hub over all of them.
    virtual std::unique_ptr<TkrBaseBulkBuilder> CreateBulkBuilder(TkrBaseTransaction* aTransaction);
    // Around the key inserts of one record by aTransaction: an engine whose indexes share a header block
    // may hold it for them all, so that each index's insert need not fetch it again. Nothing in the base;
    // each BeginKeyRow has its EndKeyRow (one alone ends any hold). The pair may also enclose the key
    // inserts of several records when nothing else runs between them in that transaction (no other level
    // starts or ends there).
    virtual void BeginKeyRow(TkrBaseTransaction* aTransaction);
    virtual void EndKeyRow() noexcept;

    // Key maintenance (0 or an error code); aPath is used only by the index engine it belongs to.
    uint32_t InsertKeys(TkrBaseTransaction* aTransaction, int64_t aRefNr, const uint8_t* aRecord,
                        TkrBaseIndexPath* aPath);
    // The same for one record of a run, with one hint per index (aHints.size() == IndexCount()); a failure
    // forgets every hint.
    uint32_t InsertKeys(TkrBaseTransaction* aTransaction, int64_t aRefNr, const uint8_t* aRecord,
                        std::span<TkrIndexAppendHint> aHints);
    uint32_t DeleteKeys(TkrBaseTransaction* aTransaction, int64_t aRefNr, const uint8_t* aRecord,
                        TkrBaseIndexPath* aPath);
    uint32_t UpdateKeys(TkrBaseTransaction* aTransaction, int64_t aOldRefNr, const uint8_t* aOldRecord,
                        int64_t aNewRefNr, const uint8_t* aNewRecord, TkrBaseIndexPath* aPath);
    // The dictionary gained index aNumber as its last one / lost index aNumber (15425 otherwise).
    void AddIndex(TkrBaseTransaction* aTransaction, int32_t aNumber);
    void RemoveIndex(TkrBaseTransaction* aTransaction, int32_t aNumber);

  private:
    uint32_t InsertKeysPrim(TkrBaseTransaction* aTransaction, int64_t aRefNr, const uint8_t* aRecord,
                            TkrBaseIndexPath* aPath, TkrIndexAppendHint* aHints);

  protected:
    TkrBaseIndicesEngine(TkrBaseIndicesDescriptor* aDescriptor, TkrIndexFiles aFiles,
                         TkrBaseRecordEngine* aRecordEngine);
    // Creates the index engines of every index descriptor and the key arrays (the derived constructor
    // calls it at its point of the construction).
    void CreateIndexEngines();

  private:
    void AddIndexEngine(TkrIndexDescriptor& aDescriptor);
    void AllocKeys();
    void FreeKeys() noexcept;
    [[noreturn]] void RaiseIndexOutOfRange(int32_t aNumber) const;

    TkrBaseIndicesDescriptor* biseDescriptor;
    std::vector<TkrBlockAccess*> biseFiles;
    std::vector<std::unique_ptr<TkrBaseIndexEngine>> biseIndices;
    TkrBaseRecordEngine* biseRecordEngine;
    bool biseKeysAllocated = false;
    std::vector<uint8_t*> biseNewKeys;
    std::vector<bool> biseNewKeysValid;
    std::vector<uint32_t> biseNewKeyResults;  // BuildKey's answers of the row's keys built ahead
    std::vector<uint8_t*> biseOldKeys;
    std::vector<bool> biseOldKeysValid;
    std::vector<int32_t> biseComp;
    bool biseNLSVersionChanged = false;
    bool biseContainsExtended = false;
};

// ---- index header access ----

class TkrBaseIndexHeaderAccess : public TkrObject {
  public:
    TkrBaseIndexHeaderAccess(TkrBaseTransaction* aTransaction, TkrBaseIndexEngine* aIndex,
                             bool aFileMarkDirty, bool aIndexMarkDirty, int32_t aFieldCount,
                             int32_t aPartialLen);
    ~TkrBaseIndexHeaderAccess() override;

    TkrBaseTransaction* Transaction() const noexcept { return bhaTrans; }
    int32_t FieldCount() const noexcept { return bhaFieldCount; }
    int32_t PartialLen() const noexcept { return bhaPartialLen; }
    // The compare depth of the searches made through this access.
    void SetCompareDate(int32_t aFieldCount, int32_t aPartialLen) noexcept {
        bhaFieldCount = aFieldCount;
        bhaPartialLen = aPartialLen;
    }
    // The index file's header access (fetched for change when the file is marked dirty), made on first use.
    TkrBaseFileHeaderAccess& FileHeader();
    // A caller that reads the header again and again keeps its block in aKept between the accesses: a read
    // access (neither marked dirty) takes the block from there while it is still the image a fetch would
    // hand out, and leaves the block it fetched there at its end.
    void KeepHeaderIn(TkrHeldBlock* aKept) noexcept {
        if (!bhaFileMarkDirty && !bhaIndexMarkDirty) bhaKept = aKept;
    }

    virtual TkrBlockNumber IndexRoot() = 0;
    virtual void SetIndexRoot(TkrBlockNumber aValue) = 0;
    virtual uint32_t IndexPageCount() = 0;
    virtual void SetIndexPageCount(uint32_t aValue) = 0;
    virtual uint32_t IndexKeyCount() = 0;
    virtual void SetIndexKeyCount(uint32_t aValue) = 0;
    virtual TkrLSN IndexLSN() = 0;

  protected:
    TkrBaseTransaction* bhaTrans;
    bool bhaFileMarkDirty;
    bool bhaIndexMarkDirty;
    int32_t bhaID;
    TkrBaseIndexEngine* bhaIndex;
    std::unique_ptr<TkrBaseFileHeaderAccess> bhaFileHeader;
    int32_t bhaFieldCount;
    int32_t bhaPartialLen;
    TkrHeldBlock* bhaKept = nullptr;
};

// The header access of one operation, made without the heap where the indices engine can place it in the
// room kept here (the simple indices engine can), else on the heap; ending the scope frees the access.
class TkrIndexHeaderScope {
  public:
    // aKeptHeader (a read access only): TkrBaseIndexHeaderAccess::KeepHeaderIn.
    TkrIndexHeaderScope(TkrBaseIndexEngine& aIndex, TkrBaseTransaction* aTransaction, bool aFileMarkDirty,
                        bool aIndexMarkDirty, int32_t aFieldCount, int32_t aPartialLen,
                        TkrHeldBlock* aKeptHeader = nullptr);
    ~TkrIndexHeaderScope();
    TkrIndexHeaderScope(const TkrIndexHeaderScope&) = delete;
    TkrIndexHeaderScope& operator=(const TkrIndexHeaderScope&) = delete;

    TkrBaseIndexHeaderAccess& operator*() const noexcept { return *fAccess; }
    TkrBaseIndexHeaderAccess* operator->() const noexcept { return fAccess; }

  private:
    alignas(std::max_align_t) std::byte fRoom[192];
    TkrBaseIndexHeaderAccess* fAccess = nullptr;
    std::unique_ptr<TkrBaseIndexHeaderAccess> fOnHeap;
};

// ---- index engines ----

class TkrBaseIndexEngine : public TkrBaseSubEngine {
  public:
    using Class = TkrSubEngineClassOf<TkrBaseIndexEngine, TkrBaseIndicesEngine*, TkrIndexDescriptor*>;
    static const Class ClassInfo;
    static TkrSubEngineRegistry* GetList();
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }

    ~TkrBaseIndexEngine() override;

    // The class registered under the descriptor's index engine name, constructed (15503 "index").
    static std::unique_ptr<TkrBaseIndexEngine> CreateEngine(TkrBaseIndicesEngine* aIndicesEngine,
                                                            TkrIndexDescriptor* aDescriptor);
    // Finds the class (15503 "index") and lets it check the descriptor.
    static void CheckValidBaseFromDescriptor(TkrIndexDescriptor& aDescriptor);

    TkrBaseIndicesEngine* IndicesEngine() const noexcept { return bieIndicesEngine; }
    TkrBaseKeyEngine& KeyEngine() const noexcept { return *bieKeyEngine; }
    const TkrBookmarkHandler& BookmarkHandler() const noexcept { return *bieBookmarkHandler; }
    TkrBlockAccess* IndexFile() const noexcept { return bieIndexFile; }
    int32_t IndexNumber() const noexcept { return bieIndexNumber; }
    const std::u16string& IndexName() const noexcept { return bieIndexName; }
    bool Dups() const noexcept { return bieDups; }
    bool DupsNullOnly() const noexcept { return bieDupsNullOnly; }
    bool KeysAreRefs() const noexcept { return bieKeysAreRefs; }
    int32_t MaxFieldCount() const noexcept { return bieMaxFieldCount; }
    bool NLSVersionChanged() const;
    bool ContainsExtended() const;
    // The index moved to another number (the indices engine lost an index before it).
    void Renumber(int32_t aNumber);

    std::unique_ptr<TkrBaseIndexHeaderAccess> CreateHeaderAccess(TkrBaseTransaction* aTransaction,
                                                                 bool aFileMarkDirty, bool aIndexMarkDirty,
                                                                 int32_t aFieldCount, int32_t aPartialLen);
    virtual std::unique_ptr<TkrBaseIndexPath> CreateIndexPath() = 0;
    virtual void ValidateIndexPath(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath) = 0;
    // A default (key by key) builder unless the engine has a better one.
    virtual std::unique_ptr<TkrBaseBulkBuilder> CreateBulkBuilder(TkrBaseTransaction* aTransaction);

    virtual void DeleteAllKeys(TkrBaseTransaction* aTransaction) = 0;
    virtual bool DeleteKey(TkrBaseTransaction* aTransaction, const uint8_t* aKey, int64_t aRefNr,
                           TkrBaseIndexPath* aPath) = 0;
    virtual bool InsertKey(TkrBaseTransaction* aTransaction, const uint8_t* aKey, int64_t aRefNr,
                           TkrBaseIndexPath* aPath) = 0;
    // Before the keys of one record go into the table's indexes one after the other: the index may look
    // where aKey will go and start loading that (aStage 0), and then what that names (aStage 1, asked
    // only where stage 0 answered true), so that the loads of the row's indexes overlap. What it finds
    // serves only the next InsertKey of this very key (the same buffer and reference) by aTransaction,
    // until ForgetInsertKey; a tree that raises errors keeps them for that insert. Nothing in the base.
    virtual bool PrepareInsertKey(TkrBaseTransaction* aTransaction, const uint8_t* aKey, int64_t aRefNr,
                                  int32_t aStage);
    virtual void ForgetInsertKey() noexcept;
    // InsertKey of one key of a run (TkrIndexAppendHint); the base inserts as InsertKey without a path.
    virtual bool InsertKeyInRun(TkrBaseTransaction* aTransaction, const uint8_t* aKey, int64_t aRefNr,
                                TkrIndexAppendHint& aHint);
    virtual bool FindKey(TkrBaseTransaction* aTransaction, const uint8_t* aKey, int32_t aFieldCount,
                         int32_t aPartialLen, int64_t aRefNr, TkrBaseIndexPath& aPath,
                         TkrSearchKeyAction aAction, TkrBaseFilterEngine* aKeyFilter) = 0;
    virtual bool NextKey(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath,
                         TkrBaseFilterEngine* aKeyFilter) = 0;
    virtual bool PrevKey(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath,
                         TkrBaseFilterEngine* aKeyFilter) = 0;
    virtual void GetKeyCount(TkrBaseTransaction* aTransaction, uint32_t& aCount) = 0;
    // For read-ahead: the record reference numbers of up to aMax keys that follow the path in the walk's
    // direction, as far as the engine knows them without a search (none in the base); answers how many it
    // wrote. A hint: it never raises and never moves the path.
    virtual size_t UpcomingRefNrs(TkrBaseTransaction* aTransaction, const TkrBaseIndexPath& aPath,
                                  bool aBackward, int64_t* aRefNrs, size_t aMax) noexcept;
    // Whether the key a step of a walk towards the valid bound aBound just put the path on lies beyond it
    // (krKeyBeyondBound). aBoundStamp (krNewRangeStamp, 0: none) names aBound's value: an engine may keep
    // what it learnt of the bound in the path under that name, the base compares every key.
    virtual bool StepBeyondBound(TkrBaseIndexPath& aPath, bool aBackward, const TkrRangeInfo& aBound,
                                 uint64_t aBoundStamp);
    // aRecord: nullptr, a pointer to nullptr (the record engine's buffer is handed out) or a caller's buffer.
    virtual void Iterate(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath, uint8_t** aRecord,
                         TkrKeyIterator aKeyIterator, TkrRecordIterator aRecordIterator, void* aCookie,
                         const TkrRangeInfo& aRangeStart, const TkrRangeInfo& aRangeEnd,
                         TkrBaseFilterEngine* aFilter, TkrBaseFilterEngine* aKeyFilter) = 0;
    virtual void IterateBackward(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath, uint8_t** aRecord,
                                 TkrKeyIterator aKeyIterator, TkrRecordIterator aRecordIterator,
                                 void* aCookie, const TkrRangeInfo& aRangeStart,
                                 const TkrRangeInfo& aRangeEnd, TkrBaseFilterEngine* aFilter,
                                 TkrBaseFilterEngine* aKeyFilter) = 0;
    virtual uint32_t RecNoGet(TkrBaseTransaction* aTransaction, TkrBaseIndexPath& aPath,
                              const TkrRangeInfo& aRangeStart, const TkrRangeInfo& aRangeEnd,
                              TkrBaseFilterEngine* aFilter, TkrBaseFilterEngine* aKeyFilter, uint32_t& aRecNo,
                              bool aFlipOrder) = 0;
    virtual uint32_t RecNoSet(TkrBaseTransaction* aTransaction, uint32_t aRecNo, TkrBaseIndexPath& aPath,
                              const TkrRangeInfo& aRangeStart, const TkrRangeInfo& aRangeEnd,
                              TkrBaseFilterEngine* aFilter, TkrBaseFilterEngine* aKeyFilter,
                              bool aFlipOrder) = 0;
    virtual uint32_t EstimateRecordCount(TkrBaseTransaction* aTransaction, const TkrRangeInfo& aRangeStart,
                                         const TkrRangeInfo& aRangeEnd, uint32_t& aCount,
                                         bool aFlipOrder) = 0;
    // The inherited data, "IndexNumber", "IndexName", "Dups", "DupsNullOnly", "KeysAreRefs" and the key
    // engine's data under "KeyEngine".
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;
    // Records the key-violation text as the thread's pending message for 9729 and answers 9729.
    uint32_t GetKeyError(TkrKeyErrorType aType, const uint8_t* aKey, int64_t aRefNr) const;

  protected:
    // Fills the fields from the descriptor and creates the key engine and the bookmark handler.
    TkrBaseIndexEngine(TkrBaseIndicesEngine* aIndicesEngine, TkrIndexDescriptor* aDescriptor);

    TkrBaseIndicesEngine* bieIndicesEngine;
    std::unique_ptr<TkrBaseKeyEngine> bieKeyEngine;
    std::unique_ptr<TkrBookmarkHandler> bieBookmarkHandler;
    TkrBlockAccess* bieIndexFile;
    int32_t bieIndexNumber;
    std::u16string bieIndexName;
    bool bieDups;
    bool bieDupsNullOnly;
    bool bieKeysAreRefs;
    int32_t bieMaxFieldCount;
};

// ---- index paths ----

class TkrBaseIndexPath : public TkrPersistent {
  public:
    // Takes the engine's key engine (a key buffer) and bookmark handler.
    explicit TkrBaseIndexPath(TkrBaseIndexEngine* aIndexEngine);
    ~TkrBaseIndexPath() override;
    // A path without engine (unindexed access) under the process-wide handler.
    static std::unique_ptr<TkrBaseIndexPath> CreateStandalone();
    // A path of the same class on the same engine, assigned from this one.
    std::unique_ptr<TkrBaseIndexPath> Duplicate() const;

    TkrBaseIndexEngine* IndexEngine() const noexcept { return bipIndexEngine; }
    int32_t BookmarkSize() const noexcept;

    // The inherited data, the engine's under "IndexEngine", "RefNr", "KeyValid", the key's fields under
    // "Key" (when valid and the path has an engine), "Position" by name ("ippOnKey") and "Deleted".
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;
    // From a path of the same engine: RefNr, Position, KeyValid, the key and Deleted.
    virtual void AssignPath(const TkrBaseIndexPath& aSource);
    virtual void Clear();
    // Whether the path may keep the index block it stands in from one step to the next, for a caller's
    // run of steps (it lets go of it when told false); the base keeps nothing.
    virtual void KeepBlockBetweenSteps(bool) {}
    void SetToEof();
    void SetToBof();
    void SetToCrackBefore();
    void SetToCrackAfter();
    void SetToDeleted();
    // Builds the key of the record (filter ignored); 0 puts the path on it.
    uint32_t SetToRecord(const uint8_t* aRecord, int64_t aRefNr);
    bool IsOnKey() const noexcept { return Position == ippOnKey; }
    bool IsOnCrack() const noexcept { return Position == ippOnCrackBefore || Position == ippOnCrackAfter; }
    bool IsEof() const noexcept { return Position == ippEof; }
    bool IsBof() const noexcept { return Position == ippBof; }
    bool IsDeleted() const noexcept { return Deleted; }
    // 8708 deleted, 8705 BOF, 0 on a key, 8706 EOF, else 8709.
    uint32_t CheckCurrentState() const noexcept;
    // 9986 when aSize is below BookmarkSize.
    uint32_t GetBookmark(uint8_t* aBookmark, int32_t aSize) const;
    uint32_t CheckBookmark(const uint8_t* aBookmark, int32_t aSize) const;
    uint32_t CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2, int32_t aSize,
                              int& aResult) const;
    uint32_t SetToBookmark(const uint8_t* aBookmark, int32_t aSize);
    uint32_t BookmarkAsVariant(const uint8_t* aBookmark, int32_t aSize, os::Variant& aValue) const;

    int64_t RefNr = 0;
    bool KeyValid = false;
    uint8_t* Key = nullptr;
    TkrIndexPathPosition Position = ippUnknown;
    bool Deleted = false;

  protected:
    TkrBaseIndexEngine* bipIndexEngine;
    const TkrBookmarkHandler* bipBookmarkHandler;
};

// ---- bulk builders ----

class TkrBaseBulkBuilder : public TkrObject {
  public:
    virtual uint32_t InsertKey(const int64_t* aRefNr, const uint8_t* aRecord,
                               TkrBaseTransaction* aTransaction) = 0;
    virtual uint32_t Finalize(TkrBaseTransaction* aTransaction) = 0;
};

// One builder per index, called in index order.
class TkrBulkBuilderHub : public TkrBaseBulkBuilder {
  public:
    TkrBulkBuilderHub(TkrBaseTransaction* aTransaction, std::span<TkrBaseIndexEngine* const> aIndexEngines);
    uint32_t InsertKey(const int64_t* aRefNr, const uint8_t* aRecord,
                       TkrBaseTransaction* aTransaction) override;
    uint32_t Finalize(TkrBaseTransaction* aTransaction) override;

  private:
    std::vector<std::unique_ptr<TkrBaseBulkBuilder>> bbhBulkBuilders;
};

class TkrBaseIndexBulkBuilder : public TkrBaseBulkBuilder {
  public:
    // 15511 "Index is not empty." unless the index has no root, no pages and no keys.
    TkrBaseIndexBulkBuilder(TkrBaseTransaction* aTransaction, TkrBaseIndexEngine* aIndexEngine);

  protected:
    TkrBaseIndexEngine* bibbIndexEngine;
    TkrBaseKeyEngine* bibbKeyEngine;
};

// Key by key through the index engine's InsertKey.
class TkrDefaultIndexBulkBuilder : public TkrBaseIndexBulkBuilder {
  public:
    TkrDefaultIndexBulkBuilder(TkrBaseTransaction* aTransaction, TkrBaseIndexEngine* aIndexEngine);
    ~TkrDefaultIndexBulkBuilder() override;
    uint32_t InsertKey(const int64_t* aRefNr, const uint8_t* aRecord,
                       TkrBaseTransaction* aTransaction) override;
    uint32_t Finalize(TkrBaseTransaction* aTransaction) override;

  private:
    uint8_t* dibbKey = nullptr;
};

// Registers the indices and index kinds and their "kr1xDefault" engines (krRegisterStorageSubEngines
// calls it).
void krRegisterIndexSubEngines();

}  // namespace kr
