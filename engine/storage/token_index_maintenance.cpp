/*
 * Keeps token indices in step with record changes. The tokens of a record's old and new versions
 * are gathered into sorted lists without duplicates, and each token to take out or put in goes to
 * the engine's ProcessToken. Where both versions share the same place in the index, the lists are
 * merged and only the differing tokens touch it; otherwise all old tokens are removed before the
 * new ones are added. One engine keeps a bit per location in bit arrays reached through a forward
 * index, a reverse index or both; the other keeps one key per token in a main index. Create must
 * run before an update, since it prepares the comparer, the transformer, the key buffers and the
 * index paths.
 */
#include "engine/storage/token_index_maintenance.h"

#include <algorithm>
#include <cstring>

#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/token_index_descriptors.h"
#include "engine/dictionary/token_key_engines.h"
#include "engine/foundation/errors.h"

namespace kr {

// --- Containers -----------------------------------------------------------------------------------------

TkrUniqueTokenContainer::TkrUniqueTokenContainer(TkrBaseTokenSourceCursorEngine& aTokenSource,
                                                 Ref<IkrWideStringComparer> aComparer,
                                                 Ref<IkrWideStringTransformer> aTransformer, bool aCombined,
                                                 bool aPerField)
    : utcComparer(std::move(aComparer)), utcTransformer(std::move(aTransformer)) {
    Fill(aTokenSource, aCombined, aPerField);
}

TkrUniqueTokenContainer::~TkrUniqueTokenContainer() = default;

// DiffLists relies on both properties set here: it walks two lists in step, so they must be sorted
// by the same comparer and hold each token once.
std::unique_ptr<TkrWideStringList> TkrUniqueTokenContainer::NewList() const {
    auto list = std::make_unique<TkrWideStringList>(utcComparer, utcTransformer);
    list->SetDuplicates(dupIgnore);
    list->SetSorted(true);
    return list;
}

// With aPerField the tokens go to their field's list first, and the combined list is made from
// those afterwards. With neither flag set the source is read to its end and nothing is kept.
void TkrUniqueTokenContainer::Fill(TkrBaseTokenSourceCursorEngine& aTokenSource, bool aCombined,
                                   bool aPerField) {
    if (aCombined) utcCombined = NewList();
    aTokenSource.Reset();
    while (PkrToken token = aTokenSource.NextToken()) {
        if (aPerField) {
            // The cast through uint16_t keeps a negative field number from turning into an
            // enormous index: -1 becomes 65535.
            const auto field = static_cast<size_t>(static_cast<uint16_t>(token->GetField()));
            // The vector reaches only to the highest field that had a token, and fields without
            // tokens stay null. Tokens in fields 2 and 5 give six entries, of which 0, 1, 3 and 4
            // are null.
            if (utcPerField.size() <= field) utcPerField.resize(field + 1);
            if (!utcPerField[field]) utcPerField[field] = NewList();
            utcPerField[field]->Add(token->GetToken());
        } else if (aCombined) {
            utcCombined->Add(token->GetToken());
        }
    }
    // A token found in several fields is added once per field here, and dupIgnore keeps one of
    // them: a word in fields 1 and 3 ends up in two field lists but once in the combined list.
    if (aCombined && aPerField) {
        for (const auto& list : utcPerField) {
            if (!list) continue;
            for (int32_t i = 0; i < list->Count(); ++i) utcCombined->Add(list->Strings(i));
        }
    }
}

// --- Processing engines ---------------------------------------------------------------------------------

void TkrBaseProcessingTokenIndexCursorEngine::RaiseKeyViolation() {
    // Raised when the index disagrees with the change asked for: a key to be added is refused, or
    // one to be removed is not there.
    throw EkrBaseTokenIndexCursorEngineException(DBIERR_KEYVIOL);
}

// Call this at the end of Create: GetMaxTokenSize reads the key engines that the derived class
// sets up there.
void TkrBaseProcessingTokenIndexCursorEngine::SetUpComparison() {
    const TkrLocaleDescriptor* locale =
        bticeTokenIndexTableEngine->TokenIndexDescriptor().UsedLocaleDescriptor();
    // Tokens are cut to what a key can hold before they are compared. Two long tokens that differ
    // only beyond that limit then count as one, where they would otherwise lead to the same key
    // being inserted twice.
    auto truncate = Ref<IkrWideStringTransformer>(new TkrWideStringTruncateTransformer(GetMaxTokenSize()));
    if (locale != nullptr) {
        bpticeComparer = Ref<IkrWideStringComparer>(
            new TkrWideStringCompareStringWComparer(locale->Locale(), locale->Flags() | GetCompareFlags()));
        bpticeTransformer = std::move(truncate);
    } else {
        // Without a locale the texts are compared byte by byte, which tells a composed character
        // from the same character written as base letter and accent. Hence the extra transformer,
        // which the locale branch does without.
        bpticeComparer = Ref<IkrWideStringComparer>(new TkrWideStringByteComparer());
        bpticeTransformer = Ref<IkrWideStringTransformer>(new TkrWideStringTransformerHub(
            {Ref<IkrWideStringTransformer>(new TkrWideStringPreComposeTransformer()), std::move(truncate)}));
    }
}

// Every container of this engine shares one comparer and transformer, which is what allows the old
// and the new container to be merged.
std::unique_ptr<TkrUniqueTokenContainer> TkrBaseProcessingTokenIndexCursorEngine::NewContainer(
    TkrBaseTokenSourceCursorEngine& aSource, bool aCombined, bool aPerField) const {
    return std::make_unique<TkrUniqueTokenContainer>(aSource, bpticeComparer, bpticeTransformer, aCombined,
                                                     aPerField);
}

void TkrBaseProcessingTokenIndexCursorEngine::ProcessList(TkrBaseTransaction* aTransaction,
                                                          const TkrWideStringList* aList, uint16_t aField,
                                                          uint32_t aLocation, bool aAdd) {
    // A null list stands for a field without tokens, or for a kind of list the index does not use.
    if (aList == nullptr) return;
    for (int32_t i = 0; i < aList->Count(); ++i)
        ProcessToken(aTransaction, aList->Strings(i), aField, aLocation, aAdd);
}

void TkrBaseProcessingTokenIndexCursorEngine::ProcessAll(TkrBaseTransaction* aTransaction,
                                                         const TkrUniqueTokenContainer& aContainer,
                                                         uint32_t aLocation, bool aAdd) {
    // 0xFFFF takes the place of a field number for the combined list; the bit-array key receives
    // it as -1.
    ProcessList(aTransaction, aContainer.Combined(), 0xFFFF, aLocation, aAdd);
    for (int32_t i = 0; i < aContainer.PerFieldCount(); ++i)
        ProcessList(aTransaction, aContainer.PerField(i), static_cast<uint16_t>(i), aLocation, aAdd);
}

// Merges two sorted lists and passes on only the differences. Old {a, c, d} and new {b, c}: a is
// removed, b is added, c is in both and left alone, and d, left over at the end, is removed.
void TkrBaseProcessingTokenIndexCursorEngine::DiffLists(TkrBaseTransaction* aTransaction,
                                                        const TkrWideStringList* aOld,
                                                        const TkrWideStringList* aNew, uint16_t aField,
                                                        uint32_t aLocation) {
    // With one list missing there is nothing to compare: the other is removed or added whole. With
    // both missing nothing happens.
    if (aOld == nullptr || aNew == nullptr) {
        ProcessList(aTransaction, aOld, aField, aLocation, false);
        ProcessList(aTransaction, aNew, aField, aLocation, true);
        return;
    }
    int32_t i = 0;
    int32_t j = 0;
    while (i < aOld->Count() && j < aNew->Count()) {
        const TkrWideString oldText = aOld->Strings(i);
        const TkrWideString newText = aNew->Strings(j);
        // This has to be the comparer the lists were sorted with. Under another order the walk
        // could step past a common token and both remove and add it. Texts that compare equal
        // leave the existing entry untouched.
        const int8_t order = bpticeComparer->Compare(oldText, newText);
        if (order < 0) {
            ProcessToken(aTransaction, oldText, aField, aLocation, false);
            ++i;
        } else if (order > 0) {
            ProcessToken(aTransaction, newText, aField, aLocation, true);
            ++j;
        } else {
            ++i;
            ++j;
        }
    }
    for (; i < aOld->Count(); ++i) ProcessToken(aTransaction, aOld->Strings(i), aField, aLocation, false);
    for (; j < aNew->Count(); ++j) ProcessToken(aTransaction, aNew->Strings(j), aField, aLocation, true);
}

void TkrBaseProcessingTokenIndexCursorEngine::ProcessDifferences(TkrBaseTransaction* aTransaction,
                                                                 const TkrUniqueTokenContainer& aOld,
                                                                 const TkrUniqueTokenContainer& aNew,
                                                                 uint32_t aLocation) {
    DiffLists(aTransaction, aOld.Combined(), aNew.Combined(), 0xFFFF, aLocation);
    // The two versions may have different numbers of field lists, as each container grows only to
    // its highest field with tokens. With 3 old and 5 new lists, fields 0 to 2 are compared and
    // fields 3 and 4 are added whole; at most one of the two last loops has work.
    const int32_t common = std::min(aOld.PerFieldCount(), aNew.PerFieldCount());
    for (int32_t i = 0; i < common; ++i)
        DiffLists(aTransaction, aOld.PerField(i), aNew.PerField(i), static_cast<uint16_t>(i), aLocation);
    for (int32_t i = common; i < aOld.PerFieldCount(); ++i)
        ProcessList(aTransaction, aOld.PerField(i), static_cast<uint16_t>(i), aLocation, false);
    for (int32_t i = common; i < aNew.PerFieldCount(); ++i)
        ProcessList(aTransaction, aNew.PerField(i), static_cast<uint16_t>(i), aLocation, true);
}

// The location is the record field on which the fulltext index's location index is keyed. That key
// must have exactly one field, or the location would not be a single number; anything else raises
// DBIERR_INVALIDDESC.
void TkrBaseProcessingTokenIndexCursorEngine::FindLocationField() {
    TkrFulltextIndexDescriptor& index =
        bticeParentFulltextIndexCursorEngine->FulltextIndexTableEngine().FulltextIndexDescriptor();
    bpticeFieldsDescriptor = index.FindRelated<TkrFieldsDescriptor>();
    auto& key = krFulltextAs<TkrCompKeyDescriptor>(index.LocationIndex().KeyDescriptor());
    if (bpticeFieldsDescriptor == nullptr || key.KeyFieldCount() != 1)
        throw EkrBaseTokenIndexCursorEngineException(DBIERR_INVALIDDESC);
    bpticeLocationField = &bpticeFieldsDescriptor->FieldDescriptor(key.KeyFields(0).FieldNumber());
}

// Answers false, with the location set to 0, for a missing record, a null field, or an engine that
// never looked up its location field.
bool TkrBaseProcessingTokenIndexCursorEngine::LocationOf(const uint8_t* aRecord, uint32_t& aLocation) const {
    aLocation = 0;
    if (aRecord == nullptr || bpticeLocationField == nullptr ||
        bpticeFieldsDescriptor->IsRecordFieldNull(bpticeLocationField->Number(), aRecord))
        return false;
    // Copied rather than read through a cast pointer, because the field's offset in the record
    // need not be aligned for a 32-bit value.
    std::memcpy(&aLocation, aRecord + bpticeLocationField->Offset(), sizeof aLocation);
    return true;
}

// --- Bit-array token indices ----------------------------------------------------------------------------

void TkrBitArrayTokenIndexCursorEngine::Side::Open(TkrBaseIndexEngine* aIndex) {
    Index = aIndex;
    // A side without an index stays closed, with no key buffer or path, so callers test Index
    // before using it.
    if (Index == nullptr) return;
    Keys = &krFulltextAs<const TkrBitArrayTokenKeyEngine>(Index->KeyEngine());
    Key.assign(Keys->KeyLength(), 0);
    Path = Index->CreateIndexPath();
}

// The key returned lies in the side's own buffer and lasts until the next Build on that side. The
// forward and reverse sides have separate buffers, so ProcessOn can hold a key of each at once.
uint8_t* TkrBitArrayTokenIndexCursorEngine::Side::Build(uint16_t aSegment, const TkrWideString& aText,
                                                        uint16_t aField) {
    // The buffer is reused from token to token; clearing it keeps bytes of an earlier, longer
    // token out of the key.
    Keys->ClearKey(Key.data());
    Keys->InternalBuildKey(aSegment, aText, static_cast<int16_t>(aField), Key.data());
    return Key.data();
}

TkrBitArrayTokenIndexCursorEngine::~TkrBitArrayTokenIndexCursorEngine() {
    baticeForward.Path.reset();
    baticeReverse.Path.reset();
}

void TkrBitArrayTokenIndexCursorEngine::Create(TkrFulltextIndexCursorEngine* aParent,
                                               TkrTokenIndexHubCursorEngine* aHub,
                                               TkrBaseTokenIndexTableEngine& aTableEngine,
                                               TkrBaseTokenSourceCursorEngine* aSourceOld,
                                               TkrBaseTokenSourceCursorEngine* aSourceNew) {
    TkrBaseProcessingTokenIndexCursorEngine::Create(aParent, aHub, aTableEngine, aSourceOld, aSourceNew);
    baticeTokenIndexTableEngine = &krFulltextAs<TkrBitArrayTokenIndexTableEngine>(aTableEngine);
    const TkrBitArrayTokenIndexDescriptor& descriptor =
        baticeTokenIndexTableEngine->BitArrayTokenIndexDescriptor();
    FindLocationField();
    baticePerFieldIndex = descriptor.PerFieldIndex();
    baticePerLocationIndex = descriptor.PerLocationIndex();
    baticeSegmentIndex = descriptor.SegmentIndex();
    // If the index is neither per field nor per location, no side is opened and no storage handler
    // is fetched, and bticeUpdateIndex then returns at once.
    if (baticePerFieldIndex || baticePerLocationIndex) {
        baticeForward.Open(baticeTokenIndexTableEngine->IndexEngine());
        baticeReverse.Open(baticeTokenIndexTableEngine->ReverseIndexEngine());
        if (baticeForward.Index != nullptr || baticeReverse.Index != nullptr)
            baticeStorageHandler = baticeTokenIndexTableEngine->BitArrayStorageHandlerTableEngine();
    }
    // Only now are the sides open, and the token limit comes from their key engines.
    SetUpComparison();
}

// When both sides exist the forward limit decides for both, as the same cut text builds both keys.
int32_t TkrBitArrayTokenIndexCursorEngine::GetMaxTokenSize() const {
    if (baticeForward.Keys != nullptr) return baticeForward.Keys->MaxTokenSize();
    if (baticeReverse.Keys != nullptr) return baticeReverse.Keys->MaxTokenSize();
    return 0;
}

// The reference numbers are ignored: an entry here is identified by the record's location alone.
uint32_t TkrBitArrayTokenIndexCursorEngine::bticeUpdateIndex(TkrBaseTransaction* aTransaction,
                                                             const uint8_t* aOldRecord, int64_t,
                                                             const uint8_t* aNewRecord, int64_t) {
    if (baticeStorageHandler == nullptr) return 0;
    uint32_t oldLocation = 0;
    uint32_t newLocation = 0;
    // A version without a record or with a null location has no entries. An insert thus has only
    // the new side, a delete only the old one.
    const bool hasOld = LocationOf(aOldRecord, oldLocation);
    const bool hasNew = LocationOf(aNewRecord, newLocation);
    std::unique_ptr<TkrUniqueTokenContainer> oldTokens;
    std::unique_ptr<TkrUniqueTokenContainer> newTokens;
    if (hasOld) oldTokens = NewContainer(*bticeTokenSourceOld, baticePerLocationIndex, baticePerFieldIndex);
    if (hasNew) newTokens = NewContainer(*bticeTokenSourceNew, baticePerLocationIndex, baticePerFieldIndex);
    // At an unchanged location the bits of common tokens are already right. At a new location
    // every token's bit changes, so the lists are not compared.
    if (hasOld && hasNew && oldLocation == newLocation) {
        ProcessDifferences(aTransaction, *oldTokens, *newTokens, newLocation);
    } else {
        if (oldTokens) ProcessAll(aTransaction, *oldTokens, oldLocation, false);
        if (newTokens) ProcessAll(aTransaction, *newTokens, newLocation, true);
    }
    return 0;
}

// Sets or clears one bit for one token, finding the bit array through aFirst and keeping aSecond's
// keys in step. The answer tells ProcessToken whether to go on to the segment level: true only if
// the key itself came or went and the index has that level.
bool TkrBitArrayTokenIndexCursorEngine::ProcessOn(TkrBaseTransaction* aTransaction, Side& aFirst,
                                                  Side* aSecond, uint16_t aSegment,
                                                  const TkrWideString& aText, uint16_t aField, uint32_t aBit,
                                                  bool aAdd) {
    const uint8_t* key = aFirst.Build(aSegment, aText, aField);
    if (!aFirst.Index->FindKey(aTransaction, key, 0, 0, 0, *aFirst.Path, skaEqualFirst, nullptr)) {
        if (!aAdd) RaiseKeyViolation();
        // The token's first bit under this segment: a new array is made with it, and both indices
        // get a key carrying the same array number.
        const int64_t blob = baticeStorageHandler->CreateNew(aTransaction, aBit);
        if (!aFirst.Index->InsertKey(aTransaction, key, blob, aFirst.Path.get())) RaiseKeyViolation();
        if (aSecond != nullptr &&
            !aSecond->Index->InsertKey(aTransaction, aSecond->Build(aSegment, aText, aField), blob,
                                       aSecond->Path.get()))
            RaiseKeyViolation();
        return baticeSegmentIndex;
    }
    const int64_t blob = aFirst.Path->RefNr;
    // With the key already there, adding changes only the array. The other index refers to the
    // same array and the segment level already knows this segment, so neither is touched.
    if (aAdd) {
        baticeStorageHandler->SetBit(aTransaction, blob, aBit);
        return false;
    }
    // The keys stay until ClearBit answers true; only then are they deleted from both sides.
    if (!baticeStorageHandler->ClearBit(aTransaction, blob, aBit)) return false;
    if (!aFirst.Index->DeleteKey(aTransaction, key, blob, aFirst.Path.get())) RaiseKeyViolation();
    if (aSecond != nullptr) {
        // The second index needs a search of its own before the deletion, since the path found
        // above belongs to the first index.
        const uint8_t* other = aSecond->Build(aSegment, aText, aField);
        if (!aSecond->Index->FindKey(aTransaction, other, 0, 0, 0, *aSecond->Path, skaEqualFirst, nullptr) ||
            !aSecond->Index->DeleteKey(aTransaction, other, blob, aSecond->Path.get()))
            RaiseKeyViolation();
    }
    return baticeSegmentIndex;
}

void TkrBitArrayTokenIndexCursorEngine::ProcessToken(TkrBaseTransaction* aTransaction,
                                                     const TkrWideString& aText, uint16_t aField,
                                                     uint32_t aLocation, bool aAdd) {
    // A location splits into a segment and a bit within it. With N locations per segment, location
    // 2N + 5 is bit 5 of segment 2.
    auto segment = static_cast<uint16_t>(aLocation / krLocationsPerSegment);
    uint32_t bit = aLocation % krLocationsPerSegment;
    for (;;) {
        bool again = false;
        // The forward side leads if it exists and takes the reverse side along; a reverse side on
        // its own leads without a second.
        if (baticeForward.Index != nullptr)
            again = ProcessOn(aTransaction, baticeForward,
                              baticeReverse.Index != nullptr ? &baticeReverse : nullptr, segment, aText,
                              aField, bit, aAdd);
        else if (baticeReverse.Index != nullptr)
            again = ProcessOn(aTransaction, baticeReverse, nullptr, segment, aText, aField, bit, aAdd);
        // The second test ends the loop after at most two rounds, since the segment level has no
        // level above it.
        if (!again || segment == krSegmentLevel) return;
        // The second round records which segments hold the token: the segment number becomes the
        // bit, in the array filed under krSegmentLevel. When a token's first location in segment 2
        // arrives, bit 2 is set there; when its last one goes, bit 2 is cleared.
        bit = segment;
        segment = krSegmentLevel;
    }
}

// --- Main-index token indices ---------------------------------------------------------------------------

TkrMainIndexTokenIndexCursorEngine::~TkrMainIndexTokenIndexCursorEngine() { miticeIndexPath.reset(); }

void TkrMainIndexTokenIndexCursorEngine::Create(TkrFulltextIndexCursorEngine* aParent,
                                                TkrTokenIndexHubCursorEngine* aHub,
                                                TkrBaseTokenIndexTableEngine& aTableEngine,
                                                TkrBaseTokenSourceCursorEngine* aSourceOld,
                                                TkrBaseTokenSourceCursorEngine* aSourceNew) {
    TkrBaseProcessingTokenIndexCursorEngine::Create(aParent, aHub, aTableEngine, aSourceOld, aSourceNew);
    miticeTokenIndexTableEngine = &krFulltextAs<TkrMainIndexTokenIndexTableEngine>(aTableEngine);
    miticeIndexEngine = &miticeTokenIndexTableEngine->MainIndexEngine();
    miticeIndexPath = miticeIndexEngine->CreateIndexPath();
    miticeKeyEngine = &krFulltextAs<const TkrMainIndexTokenKeyEngine>(miticeIndexEngine->KeyEngine());
    miticeKeyBuffer.assign(miticeKeyEngine->KeyLength(), 0);
    // Without a location in the key no field is looked up, so the location reads as 0 for every
    // record and never makes two versions differ.
    if (miticeKeyEngine->IncludeLocation()) FindLocationField();
    SetUpComparison();
}

uint32_t TkrMainIndexTokenIndexCursorEngine::GetCompareFlags() const {
    return miticeTokenIndexTableEngine->MainIndexTokenIndexDescriptor().IgnoreCase() ? krTokenFlagIgnoreCase
                                                                                     : 0;
}

int32_t TkrMainIndexTokenIndexCursorEngine::GetMaxTokenSize() const {
    return miticeKeyEngine->MaxTokenSize();
}

// Tells whether this version of the record has entries in the index: it needs a reference number
// other than 0, a record, and a match with the index's filter if there is one. An update that
// makes a record start to match therefore has only a new version, and all its tokens are added.
bool TkrMainIndexTokenIndexCursorEngine::VersionOf(const uint8_t* aRecord, int64_t aRefNr,
                                                   uint32_t& aLocation) const {
    aLocation = 0;
    if (aRefNr == 0 || aRecord == nullptr) return false;
    if (TkrBaseFilterEngine* filter = miticeKeyEngine->Filter();
        filter != nullptr && !filter->MatchesBuffer(aRecord))
        return false;
    // The answer is ignored on purpose of the key: unlike in the bit-array engine, a record with a
    // null location is still indexed, under location 0.
    LocationOf(aRecord, aLocation);
    return true;
}

uint32_t TkrMainIndexTokenIndexCursorEngine::bticeUpdateIndex(TkrBaseTransaction* aTransaction,
                                                              const uint8_t* aOldRecord, int64_t aOldRefNr,
                                                              const uint8_t* aNewRecord, int64_t aNewRefNr) {
    uint32_t oldLocation = 0;
    uint32_t newLocation = 0;
    const bool hasOld = VersionOf(aOldRecord, aOldRefNr, oldLocation);
    const bool hasNew = VersionOf(aNewRecord, aNewRefNr, newLocation);
    std::unique_ptr<TkrUniqueTokenContainer> oldTokens;
    std::unique_ptr<TkrUniqueTokenContainer> newTokens;
    // Only the combined list is built, because the keys of this index carry no field number.
    if (hasOld) oldTokens = NewContainer(*bticeTokenSourceOld, true, false);
    if (hasNew) newTokens = NewContainer(*bticeTokenSourceNew, true, false);
    // The lists can be compared only if a common token would give the very same entry, which takes
    // an equal reference number as well as an equal location.
    if (hasOld && hasNew && aOldRefNr == aNewRefNr && oldLocation == newLocation) {
        // ProcessToken has no parameter for the reference number and takes it from this member, so
        // it must be set before each pass: the old number for removals, the new one for additions.
        miticeRefNr = aNewRefNr;
        ProcessDifferences(aTransaction, *oldTokens, *newTokens, newLocation);
        return 0;
    }
    if (oldTokens) {
        miticeRefNr = aOldRefNr;
        ProcessAll(aTransaction, *oldTokens, oldLocation, false);
    }
    if (newTokens) {
        miticeRefNr = aNewRefNr;
        ProcessAll(aTransaction, *newTokens, newLocation, true);
    }
    return 0;
}

void TkrMainIndexTokenIndexCursorEngine::ProcessToken(TkrBaseTransaction* aTransaction,
                                                      const TkrWideString& aText, uint16_t,
                                                      uint32_t aLocation, bool aAdd) {
    // One buffer serves all tokens, so it is cleared before each key is built.
    miticeKeyEngine->ClearKey(miticeKeyBuffer.data());
    miticeKeyEngine->InternalBuildKey(aText, aLocation, miticeKeyBuffer.data());
    const bool done = aAdd ? miticeIndexEngine->InsertKey(aTransaction, miticeKeyBuffer.data(), miticeRefNr,
                                                          miticeIndexPath.get())
                           : miticeIndexEngine->DeleteKey(aTransaction, miticeKeyBuffer.data(), miticeRefNr,
                                                          miticeIndexPath.get());
    // Either call answering false means the index did not hold what the record's old version
    // implied, and the update stops there.
    if (!done) RaiseKeyViolation();
}

void krRegisterTokenIndexCursorEngines() {
    TkrRegisterableClasses::Register<TkrBitArrayTokenIndexCursorEngine>();
    TkrRegisterableClasses::Register<TkrMainIndexTokenIndexCursorEngine>();
}

}  // namespace kr
