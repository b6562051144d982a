#pragma once
// Token index descriptors: where a full-text index keeps its tokens. The members of a full-text index's
// token index hub are of two kinds:
// - a bit-array token index keeps its keys in B*-tree indices of the full-text descriptor's token indices
//   descriptor, named "<full-text index>$<token index>" and, for the reverse index,
//   "<full-text index>$<token index>$Reverse"; each key points at a BLOB holding a bit array of record
//   locations, kept by its storage handler;
// - a main-index token index keeps one key (token, location) per token and record in a main index of the
//   table whose key descriptor is a TkrMainIndexTokenKeyDescriptor.
// The two token key descriptors fix the key sizes (the key engines build and compare the keys):
// bit-array: 16-bit segment, 16-bit length, MaxTokenSize UTF-16 units, with PerFieldIndex a 16-bit
// extractor number (2 x MaxTokenSize + 4, + 2 with PerFieldIndex); main index: 16-bit length, MaxTokenSize
// units, with IncludeLocation the 32-bit location (2 x MaxTokenSize + 2, + 4 with IncludeLocation). Token
// keys never contain nulls.
//
// Checking a token index completes it: the keys take the locale and compare flags of the token index's
// used locale (a case-ignoring main-index token index adds flag 1), a bit-array token index with an
// index gets a storage handler, and the handler makes sure the full-text descriptor has its BLOB
// descriptor. Equality compares every setting, IgnoreCase included.
//
// Stream bodies after each base class's part (every version Integer is 1 unless noted; others raise
// 15498):
// - token indices: Integer 1; the own filter hub. The hub: Integer 1; list of (String member name, String
//   class, the member); end of list.
// - bit-array token index: Integer 1; Integer MaxTokenSize (read as stored); Boolean PerFieldIndex;
//   Boolean PerLocationIndex; Boolean SegmentIndex. The storage handler is not streamed.
// - main-index token index: Integer 1; Integer MainIndexNumber; Boolean IgnoreCase.
// - bit-array token key (after the key descriptor's part): Integer 1; Integer MaxTokenSize; Boolean
//   PerFieldIndex; Boolean Reverse; Integer Locale; Integer Flags.
// - main-index token key: Integer 2 with IncludeLocation (refused for peers below 20700 with 12039), else
//   1; Integer MaxTokenSize; Integer Locale; Integer Flags; in version 2 Boolean IncludeLocation.
// A key descriptor refuses a token size below 1 or one whose key would not fit the 16-bit key lengths of
// the key engines (krMaxTokenKeySize): setting it raises 10004, reading it 15498.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/dictionary/fulltext_descriptors.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrTokenKeyDescriptorException, EkrBaseKeyDescriptorException);
KR_DECLARE_EXCEPTION(EkrBitArrayStorageHandlerDescriptorException, EkrBaseFulltextDictionaryItemException);

// The first peer version that reads main-index token keys that carry the location.
inline constexpr int32_t krClientVersion20700 = 20700;
// Bounds of a token's size in UTF-16 code units.
inline constexpr int32_t krMinTokenSize = 1;
inline constexpr int32_t krMaxTokenSize = 1024;
inline constexpr int32_t krDefaultTokenSize = 20;
// The largest token size a token key descriptor takes: its longest key still fits 16 bits.
inline constexpr int32_t krMaxTokenKeySize = (65535 - 6) / 2;
// The compare flag that a case-ignoring main-index token index adds.
inline constexpr uint32_t krTokenFlagIgnoreCase = 1;
inline constexpr std::u16string_view krReverseIndexSuffix = u"Reverse";

// --- Token indices --------------------------------------------------------------------------------------

class TkrBaseTokenIndexDescriptor : public TkrNumberedFulltextIndexDictionaryItem,
                                    public TkrTokenFilterHubOwner {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseTokenIndexDescriptor, TkrDescriptorOwner*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    ~TkrBaseTokenIndexDescriptor() override;

    // The own filter hub's members (-1: the hub) and their names.
    TkrBaseTokenFilterDescriptor& btidGetTokenFilter(int32_t aIndex) const { return TokenFilter(aIndex); }
    std::u16string btidGetTokenFilterName(int32_t aIndex) const { return TokenFilterName(aIndex); }

    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    explicit TkrBaseTokenIndexDescriptor(TkrDescriptorOwner* aParent);
    // The used locale's id and compare flags, 0 and 0 without one.
    void UsedLocaleAndFlags(uint32_t& aLocale, uint32_t& aFlags) const;
};

extern template class TkrFulltextHub<TkrBaseTokenIndexDescriptor>;

// Token indices in order; an empty name on add becomes "Default".
class TkrTokenIndexHubDescriptor : public TkrFulltextHub<TkrBaseTokenIndexDescriptor> {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrTokenIndexHubDescriptor(TkrDescriptorOwner* aParent);
    ~TkrTokenIndexHubDescriptor() override;

    int32_t TokenIndexCount() const noexcept { return fhMembers.Count(); }
    TkrBaseTokenIndexDescriptor& tihdGetTokenIndex(int32_t aIndex) const;
    const std::u16string& tihdGetTokenIndexName(int32_t aIndex) const { return fhMembers.NameAt(aIndex); }
    int32_t IndexOfTokenIndex(std::u16string_view aName) const noexcept {
        return fhMembers.IndexOfName(aName);
    }
    // aClass defaults to TkrBitArrayTokenIndexDescriptor.
    TkrBaseTokenIndexDescriptor& AddTokenIndex(std::u16string_view aName, const Class* aClass = nullptr);
    void RemoveTokenIndex(const TkrBaseTokenIndexDescriptor* aTokenIndex);
    void RemoveTokenIndex(int32_t aIndex);
    void RemoveTokenIndex(std::u16string_view aName);
    void Clear();

  protected:
    TkrDictionaryItem& fhReadMember(TkrReader& aReader, const std::u16string& aName) override;
};

// --- Bit-array storage handlers -------------------------------------------------------------------------

// A handler is not streamed, so it stays out of the dictionary's numbering: it takes no descriptor ID
// (the check after reading makes it again without moving the ID counter, and a dictionary reads back to
// the bytes it was written from) and is no child of its token index; searches from it (read-only state,
// the full-text descriptor above) go through its owner, the token index.
class TkrBaseBitArrayStorageHandlerDescriptor : public TkrBaseFulltextIndexDictionaryItem {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseBitArrayStorageHandlerDescriptor, TkrDescriptorOwner*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrDescriptorOwner* GetOwner() const noexcept override { return bbashdOwner; }

  protected:
    // aParent: the token index.
    explicit TkrBaseBitArrayStorageHandlerDescriptor(TkrDescriptorOwner* aParent);
    // The full-text descriptor above the token index, or nullptr.
    TkrFulltextDescriptor* OwningFulltext() const;

  private:
    TkrDescriptorOwner* bbashdOwner;
};

// Keeps each bit array in a BLOB of the full-text descriptor's BLOB descriptor.
class TkrSimpleBitArrayStorageHandlerDescriptor : public TkrBaseBitArrayStorageHandlerDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrSimpleBitArrayStorageHandlerDescriptor(TkrDescriptorOwner* aParent);

    // Gives the full-text descriptor a BLOB descriptor of the default class when it has none.
    void CheckValid(bool aForBuild) override;
};

// --- Bit-array token index ------------------------------------------------------------------------------

class TkrBitArrayTokenIndexDescriptor : public TkrBaseTokenIndexDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrBitArrayTokenIndexDescriptor(TkrDescriptorOwner* aParent);
    // Removes its index and reverse index from the token indices descriptor.
    ~TkrBitArrayTokenIndexDescriptor() override;

    int32_t MaxTokenSize() const noexcept { return batidMaxTokenSize; }
    // Clamped to 1 .. 1024.
    void SetMaxTokenSize(int32_t aValue);
    bool PerFieldIndex() const noexcept { return batidPerFieldIndex; }
    void SetPerFieldIndex(bool aValue);
    bool PerLocationIndex() const noexcept { return batidPerLocationIndex; }
    void SetPerLocationIndex(bool aValue);
    bool SegmentIndex() const noexcept { return batidSegmentIndex; }
    void SetSegmentIndex(bool aValue);

    // "<full-text index>$<token index>", and "$<suffix>" when a suffix is given.
    std::u16string batidBuildIndexName(std::u16string_view aSuffix = {}) const;
    // Replaces the index (or the reverse index) by a new one on aFileNumber (aKeyClass default
    // TkrBitArrayTokenKeyDescriptor, aIndexClass the token indices descriptor's default).
    TkrIndexDescriptor& AddIndex(int32_t aFileNumber, const TkrBaseKeyDescriptor::Class* aKeyClass = nullptr,
                                 const TkrIndexDescriptor::Class* aIndexClass = nullptr);
    TkrIndexDescriptor& AddReverseIndex(int32_t aFileNumber,
                                        const TkrBaseKeyDescriptor::Class* aKeyClass = nullptr,
                                        const TkrIndexDescriptor::Class* aIndexClass = nullptr);
    void RemoveIndex();
    void RemoveReverseIndex();
    // The index descriptor of that name in the token indices descriptor, or nullptr.
    TkrIndexDescriptor* IndexDescriptor() const;
    TkrIndexDescriptor* ReverseIndexDescriptor() const;

    TkrBaseBitArrayStorageHandlerDescriptor* BitArrayStorageHandler() const noexcept {
        return batidBitArrayStorageHandler.get();
    }
    // aClass defaults to TkrSimpleBitArrayStorageHandlerDescriptor.
    TkrBaseBitArrayStorageHandlerDescriptor& AddBitArrayStorageHandler(
        const TkrBaseBitArrayStorageHandlerDescriptor::Class* aClass = nullptr);
    void RemoveBitArrayStorageHandler();

    // Brings the key descriptors of the indices in line (10004 "Invalid descriptor." for a key of another
    // class) and adds the storage handler an index needs.
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    TkrIndexDescriptor& batidAddIndex(std::u16string_view aSuffix, int32_t aFileNumber,
                                      const TkrBaseKeyDescriptor::Class* aKeyClass,
                                      const TkrIndexDescriptor::Class* aIndexClass);
    void RemoveNamedIndex(std::u16string_view aSuffix);
    TkrIndexDescriptor* NamedIndex(std::u16string_view aSuffix) const;
    TkrTokenIndicesDescriptor* TokenIndices() const;
    void AlignKey(TkrIndexDescriptor& aIndex, bool aReverse, uint32_t aLocale, uint32_t aFlags);

    std::unique_ptr<TkrBaseBitArrayStorageHandlerDescriptor> batidBitArrayStorageHandler;
    int32_t batidMaxTokenSize = krDefaultTokenSize;
    bool batidPerFieldIndex = false;
    bool batidPerLocationIndex = true;
    bool batidSegmentIndex = false;
};

// --- Main-index token index -----------------------------------------------------------------------------

class TkrMainIndexTokenIndexDescriptor : public TkrBaseTokenIndexDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrMainIndexTokenIndexDescriptor(TkrDescriptorOwner* aParent);
    ~TkrMainIndexTokenIndexDescriptor() override;

    int32_t MainIndexNumber() const noexcept { return mitidMainIndexNumber; }
    // A value of 0 or more must pass mitidCheckValidMainIndex; negative values are stored as they are.
    void SetMainIndexNumber(int32_t aValue);
    bool IgnoreCase() const noexcept { return mitidIgnoreCase; }
    void SetIgnoreCase(bool aValue);
    // The main index at MainIndexNumber after mitidCheckValidMainIndex.
    TkrIndexDescriptor& MainIndex() const;
    // With reachable main indices: 9997 for a bad number, 10004 for an index whose key is not a
    // TkrMainIndexTokenKeyDescriptor.
    void mitidCheckValidMainIndex(int32_t aIndex) const;

    // Removing the main index is refused (15502); other changes renumber.
    void diIndexChangeNotify(bool aBefore, int32_t aOldIndex, int32_t aNewIndex) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    TkrMainIndicesDescriptor* MainIndices() const;

    int32_t mitidMainIndexNumber = -1;
    bool mitidIgnoreCase = true;
};

// --- Token key descriptors ------------------------------------------------------------------------------

class TkrBitArrayTokenKeyDescriptor : public TkrBaseKeyDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrBitArrayTokenKeyDescriptor(TkrDescriptorOwner* aParent);

    int32_t MaxTokenSize() const noexcept { return batkdMaxTokenSize; }
    // Outside 1 .. krMaxTokenKeySize: 10004.
    void SetMaxTokenSize(int32_t aValue);
    bool PerFieldIndex() const noexcept { return batkdPerFieldIndex; }
    void SetPerFieldIndex(bool aValue);
    bool Reverse() const noexcept { return batkdReverse; }
    void SetReverse(bool aValue);
    uint32_t Locale() const noexcept { return batkdLocale; }
    void SetLocale(uint32_t aValue);
    uint32_t Flags() const noexcept { return batkdFlags; }
    void SetFlags(uint32_t aValue);

    uint32_t bkdGetKeyLen() const override;
    bool CanContainNulls() const override { return false; }

    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    int32_t batkdMaxTokenSize = krDefaultTokenSize;
    bool batkdPerFieldIndex = false;
    bool batkdReverse = false;
    uint32_t batkdLocale = 0;
    uint32_t batkdFlags = 0;
};

class TkrMainIndexTokenKeyDescriptor : public TkrBaseKeyDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrMainIndexTokenKeyDescriptor(TkrDescriptorOwner* aParent);

    int32_t MaxTokenSize() const noexcept { return mitkdMaxTokenSize; }
    // Outside 1 .. krMaxTokenKeySize: 10004.
    void SetMaxTokenSize(int32_t aValue);
    bool IncludeLocation() const noexcept { return mitkdIncludeLocation; }
    void SetIncludeLocation(bool aValue);
    uint32_t Locale() const noexcept { return mitkdLocale; }
    void SetLocale(uint32_t aValue);
    uint32_t Flags() const noexcept { return mitkdFlags; }
    void SetFlags(uint32_t aValue);

    uint32_t bkdGetKeyLen() const override;
    bool CanContainNulls() const override { return false; }

    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    int32_t mitkdMaxTokenSize = krDefaultTokenSize;
    bool mitkdIncludeLocation = false;
    uint32_t mitkdLocale = 0;
    uint32_t mitkdFlags = 0;
};

// --- The token indices descriptor -----------------------------------------------------------------------

// The B*-tree indices of the bit-array token indices of a table (header section "Fulltext$Indices").
class TkrTokenIndicesDescriptor : public TkrBaseIndicesDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrTokenIndicesDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection);

    const TkrBaseKeyDescriptor::Class& bidDefaultKeyClass() const noexcept override;
    // Without indices only the item's own check (the token indices that had indices were removed).
    void CheckValid(bool aForBuild) override;
};

}  // namespace kr
