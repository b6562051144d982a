#pragma once
// Token index maintenance: the token index cursor engines that bring the stored tokens of a record from
// its old version to its new one, inside the record operation's transaction.
//
// Each version's tokens become sets of distinct texts (TkrUniqueTokenContainer), ordered and matched
// the way the index's keys are: under the token index's locale and compare flags, or without a locale by
// their bytes after pre-composition; every text is cut to the key's token size. Only what differs
// between the two sets is applied when the record keeps its location (and, for a main index, its
// reference): an unchanged text costs no index or BLOB access.
// - Bit-array token index: one key per (segment, text, field) whose reference is a bit array of the
//   record locations of that segment holding the text (segments of 524,288 locations, location =
//   segment * 524288 + bit). With SegmentIndex, the keys of segment 0xFFFF refer to arrays of the
//   segment numbers in which the text occurs. The field part is the extractor number with PerFieldIndex
//   (and -1 for the combined entries of PerLocationIndex).
// - Main-index token index: one key (text, location) per text and record in a main index of the table,
//   referring to the record itself; a version its index filter refuses counts as absent.
// A key to remove that is missing, a bit to clear that is not set, a bit to set that is set, and a
// refused key insert or delete are key violations (9729): the record operation fails with nothing of it
// stored (its transaction level is taken back).
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/fulltext_cursor_engines.h"

namespace kr {

class TkrBitArrayTokenKeyEngine;
class TkrMainIndexTokenKeyEngine;

// The distinct texts of one token stream: all of them (combined) and per extractor.
class TkrUniqueTokenContainer : public TkrObject {
  public:
    TkrUniqueTokenContainer(TkrBaseTokenSourceCursorEngine& aTokenSource,
                            Ref<IkrWideStringComparer> aComparer, Ref<IkrWideStringTransformer> aTransformer,
                            bool aCombined, bool aPerField);
    ~TkrUniqueTokenContainer() override;

    // None without combined entries.
    TkrWideStringList* Combined() const noexcept { return utcCombined.get(); }
    int32_t PerFieldCount() const noexcept { return static_cast<int32_t>(utcPerField.size()); }
    // None for an extractor without tokens.
    TkrWideStringList* PerField(int32_t aField) const noexcept {
        return utcPerField[static_cast<size_t>(aField)].get();
    }

  private:
    std::unique_ptr<TkrWideStringList> NewList() const;
    void Fill(TkrBaseTokenSourceCursorEngine& aTokenSource, bool aCombined, bool aPerField);

    std::unique_ptr<TkrWideStringList> utcCombined;
    std::vector<std::unique_ptr<TkrWideStringList>> utcPerField;
    Ref<IkrWideStringComparer> utcComparer;
    Ref<IkrWideStringTransformer> utcTransformer;
};

// A token index that keeps texts: fills containers and applies them text by text.
class TkrBaseProcessingTokenIndexCursorEngine : public TkrBaseTokenIndexCursorEngine {
    KR_OS_CLASS(TkrBaseProcessingTokenIndexCursorEngine, TkrBaseTokenIndexCursorEngine)

  public:
    virtual uint32_t GetCompareFlags() const { return 0; }
    virtual int32_t GetMaxTokenSize() const = 0;
    // Adds (aAdd) or removes one text of the record at aLocation; aField -1 (0xFFFF) is the combined entry.
    virtual void ProcessToken(TkrBaseTransaction* aTransaction, const TkrWideString& aText, uint16_t aField,
                              uint32_t aLocation, bool aAdd) = 0;

  protected:
    // The comparer and the transformer of the containers (the subclass has its key engines by then).
    void SetUpComparison();
    std::unique_ptr<TkrUniqueTokenContainer> NewContainer(TkrBaseTokenSourceCursorEngine& aSource,
                                                          bool aCombined, bool aPerField) const;
    // Every text of the container: the combined ones with field -1, then each extractor's.
    void ProcessAll(TkrBaseTransaction* aTransaction, const TkrUniqueTokenContainer& aContainer,
                    uint32_t aLocation, bool aAdd);
    // Only what differs between the two versions of a record at aLocation.
    void ProcessDifferences(TkrBaseTransaction* aTransaction, const TkrUniqueTokenContainer& aOld,
                            const TkrUniqueTokenContainer& aNew, uint32_t aLocation);
    // The location field's value in aRecord (a 32-bit unsigned field); false when it is null.
    bool LocationOf(const uint8_t* aRecord, uint32_t& aLocation) const;
    // The location index's key field.
    void FindLocationField();
    [[noreturn]] static void RaiseKeyViolation();

    Ref<IkrWideStringComparer> bpticeComparer;
    Ref<IkrWideStringTransformer> bpticeTransformer;
    TkrFieldsDescriptor* bpticeFieldsDescriptor = nullptr;
    TkrFieldDescriptor* bpticeLocationField = nullptr;

  private:
    void ProcessList(TkrBaseTransaction* aTransaction, const TkrWideStringList* aList, uint16_t aField,
                     uint32_t aLocation, bool aAdd);
    void DiffLists(TkrBaseTransaction* aTransaction, const TkrWideStringList* aOld,
                   const TkrWideStringList* aNew, uint16_t aField, uint32_t aLocation);
};

class TkrBitArrayTokenIndexCursorEngine : public TkrBaseProcessingTokenIndexCursorEngine {
    KR_OS_CLASS(TkrBitArrayTokenIndexCursorEngine, TkrBaseProcessingTokenIndexCursorEngine)

  public:
    ~TkrBitArrayTokenIndexCursorEngine() override;
    void Create(TkrFulltextIndexCursorEngine* aParent, TkrTokenIndexHubCursorEngine* aHub,
                TkrBaseTokenIndexTableEngine& aTableEngine, TkrBaseTokenSourceCursorEngine* aSourceOld,
                TkrBaseTokenSourceCursorEngine* aSourceNew) override;
    // The reference numbers are not used: records are known by their locations.
    uint32_t bticeUpdateIndex(TkrBaseTransaction* aTransaction, const uint8_t* aOldRecord, int64_t aOldRefNr,
                              const uint8_t* aNewRecord, int64_t aNewRefNr) override;
    int32_t GetMaxTokenSize() const override;
    void ProcessToken(TkrBaseTransaction* aTransaction, const TkrWideString& aText, uint16_t aField,
                      uint32_t aLocation, bool aAdd) override;

  private:
    // One of the two indices: its engine, key engine, key buffer and path.
    struct Side {
        TkrBaseIndexEngine* Index = nullptr;
        const TkrBitArrayTokenKeyEngine* Keys = nullptr;
        std::vector<uint8_t> Key;
        std::unique_ptr<TkrBaseIndexPath> Path;

        void Open(TkrBaseIndexEngine* aIndex);
        uint8_t* Build(uint16_t aSegment, const TkrWideString& aText, uint16_t aField);
    };
    // The step of ProcessToken on the index aFirst (and aSecond beside it, when there is one); whether
    // the segment level is to follow.
    bool ProcessOn(TkrBaseTransaction* aTransaction, Side& aFirst, Side* aSecond, uint16_t aSegment,
                   const TkrWideString& aText, uint16_t aField, uint32_t aBit, bool aAdd);

    TkrBitArrayTokenIndexTableEngine* baticeTokenIndexTableEngine = nullptr;
    TkrBaseBitArrayStorageHandlerTableEngine* baticeStorageHandler = nullptr;
    Side baticeForward;
    Side baticeReverse;
    bool baticePerFieldIndex = false;
    bool baticePerLocationIndex = false;
    bool baticeSegmentIndex = false;
};

class TkrMainIndexTokenIndexCursorEngine : public TkrBaseProcessingTokenIndexCursorEngine {
    KR_OS_CLASS(TkrMainIndexTokenIndexCursorEngine, TkrBaseProcessingTokenIndexCursorEngine)

  public:
    ~TkrMainIndexTokenIndexCursorEngine() override;
    void Create(TkrFulltextIndexCursorEngine* aParent, TkrTokenIndexHubCursorEngine* aHub,
                TkrBaseTokenIndexTableEngine& aTableEngine, TkrBaseTokenSourceCursorEngine* aSourceOld,
                TkrBaseTokenSourceCursorEngine* aSourceNew) override;
    uint32_t bticeUpdateIndex(TkrBaseTransaction* aTransaction, const uint8_t* aOldRecord, int64_t aOldRefNr,
                              const uint8_t* aNewRecord, int64_t aNewRefNr) override;
    // Ignore case (1) with the descriptor's IgnoreCase.
    uint32_t GetCompareFlags() const override;
    int32_t GetMaxTokenSize() const override;
    void ProcessToken(TkrBaseTransaction* aTransaction, const TkrWideString& aText, uint16_t aField,
                      uint32_t aLocation, bool aAdd) override;

  private:
    // Whether a version is present for the index, and its location.
    bool VersionOf(const uint8_t* aRecord, int64_t aRefNr, uint32_t& aLocation) const;

    TkrMainIndexTokenIndexTableEngine* miticeTokenIndexTableEngine = nullptr;
    TkrBaseIndexEngine* miticeIndexEngine = nullptr;
    const TkrMainIndexTokenKeyEngine* miticeKeyEngine = nullptr;
    std::vector<uint8_t> miticeKeyBuffer;
    std::unique_ptr<TkrBaseIndexPath> miticeIndexPath;
    // The record whose texts are processed.
    int64_t miticeRefNr = 0;
};

// Registers the bit-array and main-index token index cursor engines (krRegisterStorageSubEngines calls
// it once).
void krRegisterTokenIndexCursorEngines();

}  // namespace kr
