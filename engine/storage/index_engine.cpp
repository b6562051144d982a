/*
 * Keeps the indexes of a table in step with its records. For a record the indices engine builds
 * one key per index into buffers it owns, then inserts, deletes or replaces the keys index by
 * index, and takes earlier inserts back when a later index refuses. Engine classes are looked up
 * by name in two registries; the indices engine owns the index engines, and those own their key
 * engines. Paths hold a position in an index and convert it to and from bookmarks, and bulk
 * builders fill empty indexes. The key buffers run parallel to the index list, so AddIndex and
 * RemoveIndex free them before the list changes and allocate them again afterwards.
 */
#include "engine/storage/index_engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "engine/dictionary/bookmark_handler.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_data.h"
#include "engine/storage/storage_transaction.h"

namespace kr {

namespace {
TkrSubEngineRegistry gIndicesEngines;
TkrSubEngineRegistry gIndexEngines;

void CheckIndicesTable(TkrBaseTableDescriptor& aTable) { TkrBaseIndicesEngine::CheckValidTable(aTable); }
// Validation goes down level by level: the table check leads to the indices descriptor, this one
// to each index, and the index check to the key descriptor. A class whose CheckValidDescriptor is
// null ends the descent.
void CheckIndicesDescriptor(TkrDictionaryItem& aDescriptor) {
    auto& indices = static_cast<TkrBaseIndicesDescriptor&>(aDescriptor);
    for (int32_t i = 0; i < indices.IndexCount(); ++i)
        TkrBaseIndexEngine::CheckValidBaseFromDescriptor(indices.IndexDescriptor(i));
}
void CheckIndexDescriptor(TkrDictionaryItem& aDescriptor) {
    TkrBaseKeyEngine::CheckValidBaseFromDescriptor(
        static_cast<TkrIndexDescriptor&>(aDescriptor).KeyDescriptor());
}

std::u16string DecimalText(int64_t aValue) {
    const std::string text = std::to_string(aValue);
    // Digits and the minus sign are ASCII, so widening char by char gives correct UTF-16.
    return std::u16string(text.begin(), text.end());
}

// GetKeyError indexes this table directly with the error type, so the order has to follow the
// values of TkrKeyErrorType.
constexpr std::u16string_view kOperationTexts[] = {u"Insert", u"Delete", u"Modify/Delete", u"Modify/Insert",
                                                   u"BulkCreate"};
}  // namespace

// ---- indices engines ----

const TkrBaseIndicesEngine::Class TkrBaseIndicesEngine::ClassInfo{
    {u"TkrBaseIndicesEngine", &TkrBaseSubEngine::ClassInfo, &TkrBaseIndicesEngine::GetList,
     &CheckIndicesTable, &CheckIndicesDescriptor},
    nullptr};

TkrSubEngineRegistry* TkrBaseIndicesEngine::GetList() { return &gIndicesEngines; }

std::unique_ptr<TkrBaseIndicesEngine> TkrBaseIndicesEngine::CreateEngine(
    TkrBaseIndicesDescriptor* aDescriptor, TkrIndexFiles aFiles, TkrBaseRecordEngine* aRecordEngine,
    TkrBaseTransaction* aTransaction, bool aAddToExisting) {
    // A table without an indices descriptor gets no engine; that is not an error.
    if (aDescriptor == nullptr) return nullptr;
    const auto* cls = static_cast<const Class*>(ClassInfo.FindEngineClass(aDescriptor->IndicesEngine()));
    // A class that is registered without a Create function, as the base class is, counts as
    // unknown here.
    if (cls == nullptr || cls->Create == nullptr)
        krRaiseUnknownEngine<EkrBaseIndicesEngineException>(u"indices", aDescriptor->IndicesEngine());
    return cls->Create(aDescriptor, aFiles, aRecordEngine, aTransaction, aAddToExisting);
}

std::unique_ptr<TkrBaseIndicesEngine> TkrBaseIndicesEngine::CreateEngine(TkrBaseTableDescriptor& aTable,
                                                                         TkrIndexFiles aFiles,
                                                                         TkrBaseRecordEngine* aRecordEngine,
                                                                         TkrBaseTransaction* aTransaction,
                                                                         bool aAddToExisting) {
    return CreateEngine(aTable.IndicesDescriptor(), aFiles, aRecordEngine, aTransaction, aAddToExisting);
}

void TkrBaseIndicesEngine::CheckValidTable(TkrBaseTableDescriptor& aTable) {
    // A table without indices is valid.
    if (aTable.IndicesDescriptor() != nullptr) CheckValidBaseFromDescriptor(*aTable.IndicesDescriptor());
}

void TkrBaseIndicesEngine::CheckValidBaseFromDescriptor(TkrBaseIndicesDescriptor& aDescriptor) {
    const TkrSubEngineClass* cls = ClassInfo.FindEngineClass(aDescriptor.IndicesEngine());
    if (cls == nullptr)
        krRaiseUnknownEngine<EkrBaseIndicesEngineException>(u"indices", aDescriptor.IndicesEngine());
    if (cls->CheckValidDescriptor != nullptr) cls->CheckValidDescriptor(aDescriptor);
}

TkrBaseIndicesEngine::TkrBaseIndicesEngine(TkrBaseIndicesDescriptor* aDescriptor, TkrIndexFiles aFiles,
                                           TkrBaseRecordEngine* aRecordEngine)
    : biseDescriptor(aDescriptor), biseFiles(aFiles.begin(), aFiles.end()), biseRecordEngine(aRecordEngine) {
    bseID = aDescriptor->ID();
    // The first file decides the version, and every index engine copies it from here. Without an
    // open first file it is 0.
    bseTableVersion =
        !biseFiles.empty() && biseFiles[0] != nullptr ? biseFiles[0]->_File()->fiKorvidVersion : 0;
}

TkrBaseIndicesEngine::~TkrBaseIndicesEngine() {
    // The key engines free the buffers they allocated, so this must come before the index engines
    // go.
    FreeKeys();
    while (!biseIndices.empty()) biseIndices.pop_back();
}

void TkrBaseIndicesEngine::CreateIndexEngines() {
    for (int32_t i = 0; i < biseDescriptor->IndexCount(); ++i)
        AddIndexEngine(biseDescriptor->IndexDescriptor(i));
    // Once, after the loop, because the buffers are sized by the final number of indexes.
    AllocKeys();
}

void TkrBaseIndicesEngine::AddIndexEngine(TkrIndexDescriptor& aDescriptor) {
    // The index number doubles as the position in biseIndices, so an index may only be added at
    // the end.
    if (aDescriptor.Number() != IndexCount()) krAssertionFailure(u"krseIndexEngine", __LINE__);
    biseIndices.push_back(TkrBaseIndexEngine::CreateEngine(this, &aDescriptor));
    // One index is enough to set these flags for the whole engine.
    if (biseIndices.back()->NLSVersionChanged()) biseNLSVersionChanged = true;
    if (biseIndices.back()->ContainsExtended()) biseContainsExtended = true;
}

// Gives each index one buffer for a new key and one for an old key, each from that index's own key
// engine. The vectors are shared by the key operations, so one engine can work on only one record
// at a time.
void TkrBaseIndicesEngine::AllocKeys() {
    FreeKeys();
    const size_t count = biseIndices.size();
    biseNewKeys.assign(count, nullptr);
    biseOldKeys.assign(count, nullptr);
    biseNewKeysValid.assign(count, false);
    biseNewKeyResults.assign(count, 0);
    biseOldKeysValid.assign(count, false);
    biseComp.assign(count, 0);
    // Set before the first allocation: if an AllocKey throws, FreeKeys still releases the buffers
    // obtained so far and skips the null entries.
    biseKeysAllocated = true;
    for (size_t i = 0; i < count; ++i) {
        biseNewKeys[i] = biseIndices[i]->KeyEngine().AllocKey();
        biseOldKeys[i] = biseIndices[i]->KeyEngine().AllocKey();
    }
}

// Buffer i goes back to the key engine of index i, so the index list must still be the one
// AllocKeys saw. A second call finds the flag cleared and does nothing.
void TkrBaseIndicesEngine::FreeKeys() noexcept {
    if (!biseKeysAllocated) return;
    for (size_t i = 0; i < biseNewKeys.size() && i < biseIndices.size(); ++i) {
        if (biseNewKeys[i] != nullptr) biseIndices[i]->KeyEngine().FreeKey(biseNewKeys[i]);
        if (biseOldKeys[i] != nullptr) biseIndices[i]->KeyEngine().FreeKey(biseOldKeys[i]);
    }
    biseNewKeys.clear();
    biseOldKeys.clear();
    biseNewKeysValid.clear();
    biseNewKeyResults.clear();
    biseOldKeysValid.clear();
    biseComp.clear();
    biseKeysAllocated = false;
}

// Null says that nothing was placed in the caller's room; TkrIndexHeaderScope then creates the
// access on the heap.
TkrBaseIndexHeaderAccess* TkrBaseIndicesEngine::PlaceHeaderAccess(void*, size_t, TkrBaseTransaction*,
                                                                  TkrBaseIndexEngine*, bool, bool, int32_t,
                                                                  int32_t) {
    return nullptr;
}

void TkrBaseIndicesEngine::IndexAdded(TkrBaseTransaction*, int32_t) {}
void TkrBaseIndicesEngine::IndexRemoved(TkrBaseTransaction*, int32_t) {}

// No index gives null, which the caller must expect; one index gives its own builder, and only
// several need the hub that passes each record on to all of them.
std::unique_ptr<TkrBaseBulkBuilder> TkrBaseIndicesEngine::CreateBulkBuilder(
    TkrBaseTransaction* aTransaction) {
    if (biseIndices.empty()) return nullptr;
    if (biseIndices.size() == 1) return biseIndices[0]->CreateBulkBuilder(aTransaction);
    std::vector<TkrBaseIndexEngine*> engines;
    for (auto& engine : biseIndices) engines.push_back(engine.get());
    return std::make_unique<TkrBulkBuilderHub>(aTransaction, engines);
}

uint32_t TkrBaseIndicesEngine::InsertKeys(TkrBaseTransaction* aTransaction, int64_t aRefNr,
                                          const uint8_t* aRecord, TkrBaseIndexPath* aPath) {
    return InsertKeysPrim(aTransaction, aRefNr, aRecord, aPath, nullptr);
}

uint32_t TkrBaseIndicesEngine::InsertKeys(TkrBaseTransaction* aTransaction, int64_t aRefNr,
                                          const uint8_t* aRecord, std::span<TkrIndexAppendHint> aHints) {
    // The hints are addressed by index number, so there must be exactly one per index.
    if (aHints.size() != biseIndices.size()) krAssertionFailure(u"krseIndexEngine", __LINE__);
    return InsertKeysPrim(aTransaction, aRefNr, aRecord, nullptr, aHints.data());
}

// By default a row of keys needs no bracket. EndKeyRow is noexcept because it runs from a
// destructor.
void TkrBaseIndicesEngine::BeginKeyRow(TkrBaseTransaction*) {}
void TkrBaseIndicesEngine::EndKeyRow() noexcept {}

// Inserts one record's key into every index, all or nothing: when an index refuses, the keys
// already inserted are deleted again and the error code is returned. A BuildKey result of 1 means
// that the index holds no key for this record, which is no error.
uint32_t TkrBaseIndicesEngine::InsertKeysPrim(TkrBaseTransaction* aTransaction, int64_t aRefNr,
                                              const uint8_t* aRecord, TkrBaseIndexPath* aPath,
                                              TkrIndexAppendHint* aHints) {
    const int32_t count = IndexCount();
    struct RowScope {
        TkrBaseIndicesEngine* Engine;
        ~RowScope() {
            if (Engine != nullptr) Engine->EndKeyRow();
        }
    };
    // BeginKeyRow runs before the scope exists, so if it throws, EndKeyRow is not called. With a
    // single index both are left out.
    if (count > 1) BeginKeyRow(aTransaction);
    const RowScope row{count > 1 ? this : nullptr};
    // Several keys of one record: each index first looks where its key goes, so that the loads of the
    // indexes overlap instead of following each other; what they found serves this call alone.
    const bool ahead = count > 1 && aHints == nullptr && aTransaction != nullptr;
    struct AheadScope {
        TkrBaseIndicesEngine* Engine;
        ~AheadScope() {
            if (Engine != nullptr)
                for (const auto& index : Engine->biseIndices) index->ForgetInsertKey();
        }
    };
    // Drops the prepared places on every way out, the error return and exceptions included. Being
    // declared after the row scope it is destroyed first, so the places are forgotten before
    // EndKeyRow runs.
    const AheadScope aheadScope{ahead ? this : nullptr};
    if (ahead) {
        // The indexes (of the first 64) whose preparation has a second stage.
        uint64_t second = 0;
        for (size_t n = 0; n < static_cast<size_t>(count); ++n) {
            // All keys are built up front here; the results are kept because the insert loop below
            // uses them and does not build again.
            const uint32_t r = biseIndices[n]->KeyEngine().BuildKey(aRecord, biseNewKeys[n], aRefNr, false);
            biseNewKeyResults[n] = r;
            // Stage 0 runs for every index that has a key. Only the note about the second stage is
            // limited to 64 indexes, the width of the mask; a later index merely goes without it
            // and is inserted as usual.
            if (r == 0 && biseIndices[n]->PrepareInsertKey(aTransaction, biseNewKeys[n], aRefNr, 0) && n < 64)
                second |= uint64_t{1} << n;
        }
        // If indexes 0 and 2 asked for a second stage, the mask is 5: the loop calls them at n = 0
        // and n = 2, skips 1, and ends once the shifted mask is 0.
        for (size_t n = 0; second != 0; ++n, second >>= 1)
            if ((second & 1) != 0) biseIndices[n]->PrepareInsertKey(aTransaction, biseNewKeys[n], aRefNr, 1);
    }
    for (int32_t i = 0; i < count; ++i) {
        const auto n = static_cast<size_t>(i);
        TkrBaseIndexEngine& index = *biseIndices[n];
        uint8_t* const key = biseNewKeys[n];
        uint32_t r = ahead ? biseNewKeyResults[n] : index.KeyEngine().BuildKey(aRecord, key, aRefNr, false);
        // Stays false for an index that holds no key for this record, so that the undo below
        // passes it over.
        biseNewKeysValid[n] = r == 0;
        if (r == 0 && !(aHints != nullptr ? index.InsertKeyInRun(aTransaction, key, aRefNr, aHints[n])
                                          : index.InsertKey(aTransaction, key, aRefNr, aPath)))
            r = index.GetKeyError(etInsert, key, aRefNr);
        // No key for this index, so there is nothing to insert and the next index follows.
        if (r == 1) r = 0;
        if (r == 0) continue;
        // Take back what the earlier indexes received; that changes their trees, so no hint holds.
        if (aHints != nullptr)
            for (int32_t j = 0; j < count; ++j) aHints[j] = TkrIndexAppendHint{};
        // Index i refused its key, so the undo starts below it. With three indexes and a refusal
        // by index 2, the keys of 1 and then 0 are deleted.
        for (int32_t j = i - 1; j >= 0; --j) {
            if (!biseNewKeysValid[static_cast<size_t>(j)]) continue;
            if (!biseIndices[static_cast<size_t>(j)]->DeleteKey(
                    aTransaction, biseNewKeys[static_cast<size_t>(j)], aRefNr, aPath)) {
                // The indexes no longer agree with each other, so the transaction is marked; the
                // caller still gets the error of the first refusal.
                if (aTransaction != nullptr) aTransaction->MarkCorrupted();
                break;
            }
        }
        return r;
    }
    return 0;
}

// Deletes the record's key from every index, using the old-key buffers. Unlike an insert, a
// failure is not undone: the keys deleted so far stay out and the transaction is marked corrupted.
uint32_t TkrBaseIndicesEngine::DeleteKeys(TkrBaseTransaction* aTransaction, int64_t aRefNr,
                                          const uint8_t* aRecord, TkrBaseIndexPath* aPath) {
    const int32_t count = IndexCount();
    for (int32_t i = 0; i < count; ++i) {
        TkrBaseIndexEngine& index = *biseIndices[static_cast<size_t>(i)];
        uint8_t* key = biseOldKeys[static_cast<size_t>(i)];
        uint32_t r = index.KeyEngine().BuildKey(aRecord, key, aRefNr, false);
        if (r == 0 && !index.DeleteKey(aTransaction, key, aRefNr, aPath))
            r = index.GetKeyError(etDelete, key, aRefNr);
        // The index never held a key for this record, so nothing is missing.
        if (r == 1) r = 0;
        if (r != 0) {
            if (aTransaction != nullptr) aTransaction->MarkCorrupted();
            return r;
        }
    }
    return 0;
}

// Replaces the keys of one record, touching only the indexes where the key or the record number
// differs. If an index refuses the new key, the work on this and the earlier indexes is reversed.
uint32_t TkrBaseIndicesEngine::UpdateKeys(TkrBaseTransaction* aTransaction, int64_t aOldRefNr,
                                          const uint8_t* aOldRecord, int64_t aNewRefNr,
                                          const uint8_t* aNewRecord, TkrBaseIndexPath* aPath) {
    const int32_t count = IndexCount();
    for (int32_t i = 0; i < count; ++i) {
        const auto n = static_cast<size_t>(i);
        TkrBaseIndexEngine& index = *biseIndices[n];
        const TkrBaseKeyEngine& keys = index.KeyEngine();
        uint32_t r = keys.BuildKey(aOldRecord, biseOldKeys[n], aOldRefNr, false);
        // False only when the index holds no key for the old record. With a real error the flag is
        // true as well, but then r ends the call before the flag is used.
        biseOldKeysValid[n] = r != 1;
        if (r == 1) r = 0;
        if (r == 0) {
            r = keys.BuildKey(aNewRecord, biseNewKeys[n], aNewRefNr, false);
            biseNewKeysValid[n] = r != 1;
            if (r == 1) r = 0;
        }
        if (r == 0) {
            bool changes = false;
            // A record can enter or leave an index through the change. With only the old key valid
            // the entry is just deleted, with only the new one valid it is just inserted, and with
            // neither there is nothing to compare.
            if (biseOldKeysValid[n] != biseNewKeysValid[n])
                changes = true;
            else if (biseOldKeysValid[n])
                changes = keys.CompareKey(biseOldKeys[n], biseNewKeys[n], 0, 0) != 0;
            // An entry carries the record number too, so an equal key still has to be replaced
            // when the record moves, say from 5 to 9.
            if (!changes) changes = aOldRefNr != aNewRefNr;
            // Remembered for each index because the undo below must leave the untouched ones
            // alone.
            biseComp[n] = changes ? 1 : 0;
            if (changes) {
                // The old key goes first; otherwise a unique index would meet the record's own old
                // entry when the key stays equal and only the record number changes.
                if (biseOldKeysValid[n] && !index.DeleteKey(aTransaction, biseOldKeys[n], aOldRefNr, aPath)) {
                    r = index.GetKeyError(etModifyDelete, biseOldKeys[n], aOldRefNr);
                    // A key that should be there was not found, so index and record already
                    // disagree; nothing is put back.
                    if (aTransaction != nullptr) aTransaction->MarkCorrupted();
                } else if (biseNewKeysValid[n] &&
                           !index.InsertKey(aTransaction, biseNewKeys[n], aNewRefNr, aPath)) {
                    r = index.GetKeyError(etModifyInsert, biseNewKeys[n], aNewRefNr);
                    // Put back what this update changed, this index's old key included.
                    for (int32_t j = i; j >= 0; --j) {
                        const auto m = static_cast<size_t>(j);
                        if (biseComp[m] == 0) continue;
                        TkrBaseIndexEngine& back = *biseIndices[m];
                        bool ok = true;
                        if (j != i && biseNewKeysValid[m])
                            ok = back.DeleteKey(aTransaction, biseNewKeys[m], aNewRefNr, aPath);
                        if (ok && biseOldKeysValid[m])
                            ok = back.InsertKey(aTransaction, biseOldKeys[m], aOldRefNr, aPath);
                        if (!ok) {
                            if (aTransaction != nullptr) aTransaction->MarkCorrupted();
                            break;
                        }
                    }
                }
            }
        }
        if (r != 0) return r;
    }
    return 0;
}

void TkrBaseIndicesEngine::RaiseIndexOutOfRange(int32_t aNumber) const {
    throw EkrBaseIndicesEngineException(DBIERR_KR_BADINDEX,
                                        u"Index number passed to routine is out of range [%d]", {aNumber});
}

void TkrBaseIndicesEngine::AddIndex(TkrBaseTransaction* aTransaction, int32_t aNumber) {
    // The descriptor must have been extended before this call. With two engines open, the number
    // has to be 2 and the descriptor count 3.
    if (biseDescriptor->IndexCount() != aNumber + 1 || aNumber != IndexCount()) RaiseIndexOutOfRange(aNumber);
    // The buffers are freed while list and buffers still have the same length; IndexAdded below
    // therefore runs without any key buffers.
    FreeKeys();
    AddIndexEngine(biseDescriptor->IndexDescriptor(aNumber));
    IndexAdded(aTransaction, aNumber);
    AllocKeys();
}

void TkrBaseIndicesEngine::RemoveIndex(TkrBaseTransaction* aTransaction, int32_t aNumber) {
    // Here the descriptor has already lost the index, so there is exactly one engine more than
    // descriptors: three engines against two, for example.
    if (aNumber < 0 || aNumber >= IndexCount() || IndexCount() != biseDescriptor->IndexCount() + 1)
        RaiseIndexOutOfRange(aNumber);
    // The keys are deleted while the engine still stands at its old number, which IndexRemoved
    // also receives.
    biseIndices[static_cast<size_t>(aNumber)]->DeleteAllKeys(aTransaction);
    IndexRemoved(aTransaction, aNumber);
    // Must precede the erase. Afterwards the engines behind the gap would have moved down, and
    // buffers would go back to the wrong key engine.
    FreeKeys();
    biseIndices.erase(biseIndices.begin() + aNumber);
    // Closes the gap in the numbers: after removing index 1 of four, index 2 becomes 1 and index 3
    // becomes 2.
    for (int32_t i = aNumber; i < IndexCount(); ++i) {
        TkrBaseIndexEngine& moved = *biseIndices[static_cast<size_t>(i)];
        moved.Renumber(i);
        // The bookmark handler has a copy of the number, so it has to follow the renumbering.
        if (moved.BookmarkHandler().IndexID() != moved.IndexNumber())
            krAssertionFailure(u"krseIndexEngine", __LINE__);
    }
    AllocKeys();
}

// ---- index header access ----

TkrBaseIndexHeaderAccess::TkrBaseIndexHeaderAccess(TkrBaseTransaction* aTransaction,
                                                   TkrBaseIndexEngine* aIndex, bool aFileMarkDirty,
                                                   bool aIndexMarkDirty, int32_t aFieldCount,
                                                   int32_t aPartialLen)
    : bhaTrans(aTransaction),
      bhaFileMarkDirty(aFileMarkDirty),
      bhaIndexMarkDirty(aIndexMarkDirty),
      bhaID(aIndex->IndicesEngine()->bseID),
      bhaIndex(aIndex),
      bhaFieldCount(aFieldCount),
      bhaPartialLen(aPartialLen) {}

TkrBaseIndexHeaderAccess::~TkrBaseIndexHeaderAccess() = default;

// Offers its own room to the indices engine so that a header access can be placed there without a
// heap allocation. If the engine declines with null, the index creates one on the heap, and
// fOnHeap owns it.
TkrIndexHeaderScope::TkrIndexHeaderScope(TkrBaseIndexEngine& aIndex, TkrBaseTransaction* aTransaction,
                                         bool aFileMarkDirty, bool aIndexMarkDirty, int32_t aFieldCount,
                                         int32_t aPartialLen, TkrHeldBlock* aKeptHeader)
    : fAccess(aIndex.IndicesEngine()->PlaceHeaderAccess(fRoom, sizeof fRoom, aTransaction, &aIndex,
                                                        aFileMarkDirty, aIndexMarkDirty, aFieldCount,
                                                        aPartialLen)) {
    if (fAccess == nullptr) {
        fOnHeap = aIndex.CreateHeaderAccess(aTransaction, aFileMarkDirty, aIndexMarkDirty, aFieldCount,
                                            aPartialLen);
        fAccess = fOnHeap.get();
    }
    if (aKeptHeader != nullptr) fAccess->KeepHeaderIn(aKeptHeader);
}

TkrIndexHeaderScope::~TkrIndexHeaderScope() {
    // An access placed in fRoom has no owning pointer, so its destructor is called by hand; one on
    // the heap is destroyed by fOnHeap.
    if (!fOnHeap) fAccess->~TkrBaseIndexHeaderAccess();
}

// The file header is opened at the first call only and kept for the life of this access, with the
// dirty flag given to the constructor.
TkrBaseFileHeaderAccess& TkrBaseIndexHeaderAccess::FileHeader() {
    if (!bhaFileHeader) bhaFileHeader = bhaIndex->IndexFile()->HeaderAccess(bhaTrans, bhaFileMarkDirty);
    return *bhaFileHeader;
}

// ---- index engines ----

void TkrBaseIndexEngine::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrBaseSubEngine::GetExceptionData(aContainer, aFlag);
    aContainer.AddValue(u"IndexNumber", bieIndexNumber);
    aContainer.AddValue(u"IndexName", bieIndexName);
    aContainer.AddValue(u"Dups", bieDups);
    aContainer.AddValue(u"DupsNullOnly", bieDupsNullOnly);
    aContainer.AddValue(u"KeysAreRefs", bieKeysAreRefs);
    if (bieKeyEngine) bieKeyEngine->GetExceptionData(*aContainer.AddContainer(u"KeyEngine"));
}

const TkrBaseIndexEngine::Class TkrBaseIndexEngine::ClassInfo{
    {u"TkrBaseIndexEngine", &TkrBaseSubEngine::ClassInfo, &TkrBaseIndexEngine::GetList, nullptr,
     &CheckIndexDescriptor},
    nullptr};

TkrSubEngineRegistry* TkrBaseIndexEngine::GetList() { return &gIndexEngines; }

std::unique_ptr<TkrBaseIndexEngine> TkrBaseIndexEngine::CreateEngine(TkrBaseIndicesEngine* aIndicesEngine,
                                                                     TkrIndexDescriptor* aDescriptor) {
    const auto* cls = static_cast<const Class*>(ClassInfo.FindEngineClass(aDescriptor->IndexEngine()));
    if (cls == nullptr || cls->Create == nullptr)
        krRaiseUnknownEngine<EkrBaseIndexEngineException>(u"index", aDescriptor->IndexEngine());
    return cls->Create(aIndicesEngine, aDescriptor);
}

void TkrBaseIndexEngine::CheckValidBaseFromDescriptor(TkrIndexDescriptor& aDescriptor) {
    const TkrSubEngineClass* cls = ClassInfo.FindEngineClass(aDescriptor.IndexEngine());
    if (cls == nullptr)
        krRaiseUnknownEngine<EkrBaseIndexEngineException>(u"index", aDescriptor.IndexEngine());
    if (cls->CheckValidDescriptor != nullptr) cls->CheckValidDescriptor(aDescriptor);
}

// The key engine comes from the key descriptor; file, flags and bookmark handler follow in the
// body. The index files are those of the indices engine, so the descriptor's file number is
// checked against that list before it is used.
TkrBaseIndexEngine::TkrBaseIndexEngine(TkrBaseIndicesEngine* aIndicesEngine, TkrIndexDescriptor* aDescriptor)
    : bieIndicesEngine(aIndicesEngine),
      bieKeyEngine(TkrBaseKeyEngine::CreateFor(aDescriptor->KeyDescriptor())),
      bieIndexNumber(aDescriptor->Number()),
      bieIndexName(aDescriptor->Name()) {
    bseID = aDescriptor->ID();
    bseTableVersion = aIndicesEngine->bseTableVersion;
    const int32_t file = aDescriptor->FileNumber();
    if (file < 0 || file >= aIndicesEngine->FileCount() ||
        aIndicesEngine->Files()[static_cast<size_t>(file)] == nullptr)
        throw EkrBaseIndexEngineException(DBIERR_INVALIDDESC, u"The index file %d is not open", {file});
    bieIndexFile = aIndicesEngine->Files()[static_cast<size_t>(file)];
    const TkrBaseKeyDescriptor& key = aDescriptor->KeyDescriptor();
    bieKeysAreRefs = dynamic_cast<const TkrRefKeyDescriptor*>(&key) != nullptr;
    const TkrIndexDups dups = aDescriptor->Dups();
    // idAll permits duplicates outright. idNull permits them only for null keys: if the key can
    // contain nulls, both flags become true; if it cannot, both stay false and the index behaves
    // as a unique one.
    bieDups = dups == idAll || (dups == idNull && key.CanContainNulls());
    bieDupsNullOnly = dups == idNull && key.CanContainNulls();
    bieMaxFieldCount = bieKeyEngine->MaxFieldCount();
    // The handler holds a plain pointer to the key engine, so it is created after that engine and
    // dropped before it in the destructor.
    bieBookmarkHandler = std::make_unique<TkrBookmarkHandler>(bieIndexNumber, bieKeyEngine.get());
}

TkrBaseIndexEngine::~TkrBaseIndexEngine() {
    bieBookmarkHandler.reset();
    bieKeyEngine.reset();
}

bool TkrBaseIndexEngine::NLSVersionChanged() const { return bieKeyEngine->NLSVersionChanged(); }
bool TkrBaseIndexEngine::ContainsExtended() const { return bieKeyEngine->ContainsExtended(); }

// The number is fixed in a bookmark handler, so a new handler is made; the key engine stays the
// same.
void TkrBaseIndexEngine::Renumber(int32_t aNumber) {
    bieIndexNumber = aNumber;
    bieBookmarkHandler = std::make_unique<TkrBookmarkHandler>(aNumber, bieKeyEngine.get());
}

std::unique_ptr<TkrBaseIndexHeaderAccess> TkrBaseIndexEngine::CreateHeaderAccess(
    TkrBaseTransaction* aTransaction, bool aFileMarkDirty, bool aIndexMarkDirty, int32_t aFieldCount,
    int32_t aPartialLen) {
    return bieIndicesEngine->CreateHeaderAccess(aTransaction, this, aFileMarkDirty, aIndexMarkDirty,
                                                aFieldCount, aPartialLen);
}

// By default nothing is prepared. False also tells InsertKeysPrim not to come back with stage 1.
bool TkrBaseIndexEngine::PrepareInsertKey(TkrBaseTransaction*, const uint8_t*, int64_t, int32_t) {
    return false;
}
void TkrBaseIndexEngine::ForgetInsertKey() noexcept {}

// Falls back to a plain insert and leaves the hint as it is; an engine that can append in runs
// overrides this.
bool TkrBaseIndexEngine::InsertKeyInRun(TkrBaseTransaction* aTransaction, const uint8_t* aKey, int64_t aRefNr,
                                        TkrIndexAppendHint&) {
    return InsertKey(aTransaction, aKey, aRefNr, nullptr);
}

std::unique_ptr<TkrBaseBulkBuilder> TkrBaseIndexEngine::CreateBulkBuilder(TkrBaseTransaction* aTransaction) {
    return std::make_unique<TkrDefaultIndexBulkBuilder>(aTransaction, this);
}

// Tells whether a key lies past the end of a range in the direction of travel. The bound is the
// first operand, so c < 0 means that the key is larger. With an inclusive bound of 10, going
// forward stops at 11 and going backward at 9; the key 10 itself is beyond only if the bound is
// exclusive.
bool krKeyBeyondBound(const TkrBaseKeyEngine& aKeys, const TkrRangeInfo& aBound, bool aBackward,
                      const uint8_t* aKey) {
    const int c = aKeys.CompareKey(aBound.riKey, aKey, aBound.riFieldCount, aBound.riPartitial);
    return c == 0 ? aBound.riExclusive : aBackward ? c > 0 : c < 0;
}

uint64_t krNewRangeStamp() noexcept {
    static std::atomic<uint64_t> last{0};
    // The first stamp is 1. Relaxed order is enough, because the numbers only have to differ
    // between threads and no other data is published with them.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Judges by the key in the path, so the path must hold a valid one. The stamp is not needed for
// this plain comparison.
bool TkrBaseIndexEngine::StepBeyondBound(TkrBaseIndexPath& aPath, bool aBackward, const TkrRangeInfo& aBound,
                                         uint64_t) {
    return krKeyBeyondBound(KeyEngine(), aBound, aBackward, aPath.Key);
}

// 0 means that no numbers are known ahead; the output array is left untouched.
size_t TkrBaseIndexEngine::UpcomingRefNrs(TkrBaseTransaction*, const TkrBaseIndexPath&, bool, int64_t*,
                                          size_t) noexcept {
    return 0;
}

// Does not throw: it puts a text with operation, file, index, key and record number together,
// stores it through krSetMessage and returns the code for the caller to pass on. Refused inserts
// and keys not found on deletion share DBIERR_KEYVIOL, so the operation line is what tells them
// apart.
uint32_t TkrBaseIndexEngine::GetKeyError(TkrKeyErrorType aType, const uint8_t* aKey, int64_t aRefNr) const {
    std::u16string text(krcOrgMessageMarker());
    text += u"\r\nOperation: ";
    text += kOperationTexts[aType];
    text += u"\r\nFile: \"";
    text += bieIndexFile->fiName();
    text += u"\"\r\nIndex: \"";
    text += bieIndexName;
    text += u"\"\r\nKey: ";
    text += bieKeyEngine->KeyAsString(aKey);
    text += u"\r\nRefNr: ";
    text += DecimalText(aRefNr);
    return EkrBaseException::krSetMessage(DBIERR_KEYVIOL, text);
}

// ---- index paths ----

TkrBaseIndexPath::TkrBaseIndexPath(TkrBaseIndexEngine* aIndexEngine)
    : bipIndexEngine(aIndexEngine),
      bipBookmarkHandler(aIndexEngine != nullptr ? &aIndexEngine->BookmarkHandler()
                                                 : &krNullBookmarkHandler()) {
    // The buffer belongs to this index's key engine, which also frees it in the destructor, so the
    // index engine has to outlive its paths. A path without an engine has no key buffer.
    if (aIndexEngine != nullptr) Key = aIndexEngine->KeyEngine().AllocKey();
}

TkrBaseIndexPath::~TkrBaseIndexPath() {
    if (Key != nullptr) bipIndexEngine->KeyEngine().FreeKey(Key);
}

namespace {
// A path that belongs to no index: it carries position and record number, and its bookmarks go
// through the null handler.
class TkrStandaloneIndexPath : public TkrBaseIndexPath {
  public:
    TkrStandaloneIndexPath() : TkrBaseIndexPath(nullptr) {}
};
}  // namespace

std::unique_ptr<TkrBaseIndexPath> TkrBaseIndexPath::CreateStandalone() {
    return std::make_unique<TkrStandaloneIndexPath>();
}

// The copy is made by the index engine, so it has the path type of that index and a key buffer of
// its own; freeing one path does not touch the other.
std::unique_ptr<TkrBaseIndexPath> TkrBaseIndexPath::Duplicate() const {
    std::unique_ptr<TkrBaseIndexPath> copy =
        bipIndexEngine != nullptr ? bipIndexEngine->CreateIndexPath() : CreateStandalone();
    copy->AssignPath(*this);
    return copy;
}

int32_t TkrBaseIndexPath::BookmarkSize() const noexcept { return bipBookmarkHandler->BookmarkSize(); }

void TkrBaseIndexPath::AssignPath(const TkrBaseIndexPath& aSource) {
    // Keys can be copied only between paths of the same index, since the key engine determines
    // their layout.
    if (aSource.bipIndexEngine != bipIndexEngine) krAssertionFailure(u"krseIndexEngine", __LINE__);
    RefNr = aSource.RefNr;
    Position = aSource.Position;
    KeyValid = aSource.KeyValid;
    // An invalid key is not copied. The target then keeps old bytes in its buffer, and KeyValid
    // says that they must not be used.
    if (KeyValid && Key != nullptr) bipIndexEngine->KeyEngine().CopyKey(aSource.Key, Key);
    Deleted = aSource.Deleted;
}

void TkrBaseIndexPath::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    // The names stand in the order of the position values; a value past the end is shown as "?".
    static constexpr const char16_t* kPositions[] = {u"ippUnknown",      u"ippBof",   u"ippOnCrackBefore",
                                                     u"ippOnCrackAfter", u"ippOnKey", u"ippEof"};
    TkrPersistent::GetExceptionData(aContainer, aFlag);
    if (bipIndexEngine != nullptr)
        bipIndexEngine->GetExceptionData(*aContainer.AddContainer(u"IndexEngine"), aFlag);
    aContainer.AddValue(u"RefNr", RefNr);
    aContainer.AddValue(u"KeyValid", KeyValid);
    if (KeyValid && bipIndexEngine != nullptr && Key != nullptr)
        bipIndexEngine->KeyEngine().KeyAsExceptionData(Key, *aContainer.AddContainer(u"Key"));
    aContainer.AddValue(u"Position", Position < std::size(kPositions) ? kPositions[Position] : u"?");
    aContainer.AddValue(u"Deleted", Deleted);
}

// Leaves the bytes in the key buffer alone; only KeyValid marks them as unusable.
void TkrBaseIndexPath::Clear() {
    RefNr = 0;
    KeyValid = false;
    Position = ippUnknown;
    Deleted = false;
}

void TkrBaseIndexPath::SetToEof() {
    Clear();
    Position = ippEof;
}

void TkrBaseIndexPath::SetToBof() {
    Clear();
    Position = ippBof;
}

void TkrBaseIndexPath::SetToCrackBefore() {
    // Moves only a path that is on a key or beside one; the beginning, the end and an unknown
    // position stay as they are. Dropping Deleted changes the answer of CheckCurrentState from
    // DBIERR_RECDELETED to DBIERR_NOCURRREC.
    if (Position == ippOnCrackBefore || Position == ippOnCrackAfter || Position == ippOnKey) {
        Position = ippOnCrackBefore;
        Deleted = false;
    }
}

void TkrBaseIndexPath::SetToCrackAfter() {
    if (Position == ippOnCrackBefore || Position == ippOnCrackAfter || Position == ippOnKey) {
        Position = ippOnCrackAfter;
        Deleted = false;
    }
}

void TkrBaseIndexPath::SetToDeleted() {
    // Works only from a position on a key. Key and record number remain, so the path still knows
    // where the deleted entry was.
    if (Position == ippOnKey) {
        Position = ippOnCrackBefore;
        Deleted = true;
    }
}

// Puts the path on a record without searching the index: the key is built from the record data. If
// building fails, the path stays cleared and the code is returned.
uint32_t TkrBaseIndexPath::SetToRecord(const uint8_t* aRecord, int64_t aRefNr) {
    Clear();
    uint32_t result = 0;
    if (bipIndexEngine != nullptr) {
        result = bipIndexEngine->KeyEngine().BuildKey(aRecord, Key, aRefNr, true);
        KeyValid = result == 0;
        // A record from which no key can be built in this way is still a position: the path stands
        // on it by record number, with KeyValid false.
        if (result == DBIERR_INVALIDPARAM) result = 0;
    }
    if (result == 0) {
        RefNr = aRefNr;
        Position = ippOnKey;
    }
    return result;
}

uint32_t TkrBaseIndexPath::CheckCurrentState() const noexcept {
    // Comes before the position, because a deleted entry leaves the path on a crack, which alone
    // would give DBIERR_NOCURRREC.
    if (Deleted) return DBIERR_RECDELETED;
    switch (Position) {
        case ippBof:
            return DBIERR_BOF;
        case ippOnKey:
            return 0;
        case ippEof:
            return DBIERR_EOF;
        default:
            return DBIERR_NOCURRREC;
    }
}

uint32_t TkrBaseIndexPath::GetBookmark(uint8_t* aBookmark, int32_t aSize) const {
    // A larger buffer is accepted; only one that is too small is refused, before anything is
    // written.
    if (aSize < BookmarkSize()) return DBIERR_INVALIDPARAM;
    bipBookmarkHandler->MakeBookmark(aBookmark, Position, KeyValid, Deleted, RefNr, KeyValid ? Key : nullptr);
    return 0;
}

uint32_t TkrBaseIndexPath::CheckBookmark(const uint8_t* aBookmark, int32_t aSize) const {
    return bipBookmarkHandler->CheckBookmark(aBookmark, aSize);
}

uint32_t TkrBaseIndexPath::CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2,
                                            int32_t aSize, int& aResult) const {
    return bipBookmarkHandler->CompareBookmarks(aBookmark1, aBookmark2, aSize, aResult);
}

uint32_t TkrBaseIndexPath::SetToBookmark(const uint8_t* aBookmark, int32_t aSize) {
    // Checked before Clear, so a refused bookmark leaves the path where it was.
    const uint32_t result = CheckBookmark(aBookmark, aSize);
    if (result != 0) return result;
    Clear();
    // The offsets are the bookmark's layout: position in byte 8, key flag in 9, deleted flag in
    // 10, the record number from 12, and the key after the header. They must agree with what
    // MakeBookmark writes.
    Position = static_cast<TkrIndexPathPosition>(aBookmark[8]);
    KeyValid = aBookmark[9] != 0;
    Deleted = aBookmark[10] != 0;
    // memcpy, because a bookmark is a plain byte buffer and need not be aligned for a 64-bit read.
    std::memcpy(&RefNr, aBookmark + 12, sizeof RefNr);
    if (bipIndexEngine != nullptr) {
        if (KeyValid)
            bipIndexEngine->KeyEngine().CopyKey(aBookmark + krBookmarkHeaderSize, Key);
        else
            bipIndexEngine->KeyEngine().ClearKey(Key);
    }
    return 0;
}

uint32_t TkrBaseIndexPath::BookmarkAsVariant(const uint8_t* aBookmark, int32_t aSize,
                                             os::Variant& aValue) const {
    return bipBookmarkHandler->BookmarkAsVariant(aBookmark, aSize, aValue);
}

// ---- bulk builders ----

TkrBulkBuilderHub::TkrBulkBuilderHub(TkrBaseTransaction* aTransaction,
                                     std::span<TkrBaseIndexEngine* const> aIndexEngines) {
    // Creating a builder throws if its index already has keys, so the hub comes into being only
    // when every index is empty.
    for (TkrBaseIndexEngine* engine : aIndexEngines)
        bbhBulkBuilders.push_back(engine->CreateBulkBuilder(aTransaction));
}

// Hands the record to the builders in index order and stops at the first error. Keys that earlier
// builders took stay in; there is no undo here as in InsertKeys.
uint32_t TkrBulkBuilderHub::InsertKey(const int64_t* aRefNr, const uint8_t* aRecord,
                                      TkrBaseTransaction* aTransaction) {
    for (auto& builder : bbhBulkBuilders) {
        const uint32_t result = builder->InsertKey(aRefNr, aRecord, aTransaction);
        if (result != 0) return result;
    }
    return 0;
}

uint32_t TkrBulkBuilderHub::Finalize(TkrBaseTransaction* aTransaction) {
    for (auto& builder : bbhBulkBuilders) {
        const uint32_t result = builder->Finalize(aTransaction);
        if (result != 0) return result;
    }
    return 0;
}

TkrBaseIndexBulkBuilder::TkrBaseIndexBulkBuilder(TkrBaseTransaction* aTransaction,
                                                 TkrBaseIndexEngine* aIndexEngine)
    : bibbIndexEngine(aIndexEngine), bibbKeyEngine(&aIndexEngine->KeyEngine()) {
    // Bulk building assumes an empty tree: no root block, no pages and no keys. One of these being
    // different is enough to throw from the constructor.
    auto header = aIndexEngine->CreateHeaderAccess(aTransaction, false, true, 0, 0);
    if (header->IndexRoot() != krNoBlock || header->IndexPageCount() != 0 || header->IndexKeyCount() != 0)
        throw EkrBaseIndexBulkBuilder(DBIERR_KR_INDEXNOTEMPTY);
}

// The base class is built first and sets bibbKeyEngine, which the key buffer needs. If the base
// throws because the index is not empty, no buffer has been allocated yet.
TkrDefaultIndexBulkBuilder::TkrDefaultIndexBulkBuilder(TkrBaseTransaction* aTransaction,
                                                       TkrBaseIndexEngine* aIndexEngine)
    : TkrBaseIndexBulkBuilder(aTransaction, aIndexEngine), dibbKey(bibbKeyEngine->AllocKey()) {}

TkrDefaultIndexBulkBuilder::~TkrDefaultIndexBulkBuilder() { bibbKeyEngine->FreeKey(dibbKey); }

// Inserts each key straight into the index through one buffer that is reused from record to
// record.
uint32_t TkrDefaultIndexBulkBuilder::InsertKey(const int64_t* aRefNr, const uint8_t* aRecord,
                                               TkrBaseTransaction* aTransaction) {
    uint32_t result = bibbKeyEngine->BuildKey(aRecord, dibbKey, *aRefNr, false);
    if (result == 0 && !bibbIndexEngine->InsertKey(aTransaction, dibbKey, *aRefNr, nullptr)) {
        result = bibbIndexEngine->GetKeyError(etInsert, dibbKey, *aRefNr);
        // Other indexes may already hold this record's key, and nothing takes it back, so the
        // transaction is marked.
        if (aTransaction != nullptr) aTransaction->MarkCorrupted();
    }
    // 1 means that the record has no key in this index, which counts as success.
    return result == 1 ? 0 : result;
}

// Each key is already in the index when InsertKey returns, so nothing is left to write.
uint32_t TkrDefaultIndexBulkBuilder::Finalize(TkrBaseTransaction*) { return 0; }

}  // namespace kr
