#pragma once
// Full-text descriptors. A table is full-text indexed when its custom descriptors hold a
// TkrFulltextDescriptor named "Fulltext". For each full-text index of the table the tree says which text
// is taken from a record (token extractors), how that text is cut up and normalised into tokens (token
// filters) and where the tokens are kept (token indices, token_index_descriptors.h). The full-text
// descriptor also owns the BLOB descriptor ("Fulltext$Blob") and the token indices descriptor
// ("Fulltext$Indices") in which bit-array token indices keep their data.
//
// A full-text index owns three hubs: extractors, filters and token indices. A hub keeps its members in
// insertion order as (name, member) pairs; a member's number is its position and its name the hub's name
// at that position. Every extractor and every token index owns a filter hub of its own. A full-text index
// names a location index: a main index that does not allow all duplicates and whose key is one Word32 or
// AutoInc field, whose value identifies a record in the token indices. Location indices and extracted
// fields follow the index and field lists through their change notifications and refuse their removal
// (15502).
//
// Every change checks the dictionary's read-only state (15500). Equality compares every setting that
// shapes the tokens and their indices (filter settings included); names of hub members and of full-text
// indices are labels and are not compared.
//
// Stream bodies after each base class's part (values of the dictionary stream; every version Integer is
// 1 unless noted, anything else raises 15498; unknown class names raise 15499 "%s class is not
// supported: %s"):
// - TkrFulltextDescriptor: Integer 1; list of (String class, String name, Integer location index number,
//   the index); end of list; Boolean has BLOB descriptor [String class, body]; Boolean has token indices
//   descriptor [String class, body].
// - full-text items: Integer 1, or Integer 2 followed by the locale slot when the item carries a locale of
//   its own (so that the locale survives the stream).
// - TkrFulltextIndexDescriptor: Integer 1; the extractor hub; the filter hub; the token index hub.
// - index items: Integer 1. Numbered items: Integer 1; Integer number (must equal the member's position).
// - token sources: Integer 1. Extractors: Integer 1; the own filter hub. Filters: Integer 1.
// - hubs: Integer 1; list of (String member name, String class, the member); end of list.
// - field extractor: Integer 1; Integer field number.
// - separators: Integer 1; Integer distance; then Integer 1; Integer character (wide-character
//   separator) or Integer 1; 7 raw bytes of the category set, least significant first.
// - locale mapping and fold filters: Integer 1; the custom ones Integer 1; Integer flags.
// - string replace: Integer 1; Integer count n; list of n items (String old, String new, Integer kind,
//   Boolean ignore case); end of list.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/character_categories.h"

namespace kr {

class TkrFulltextDescriptor;
class TkrFulltextIndexDescriptor;
class TkrTokenExtractorHubDescriptor;
class TkrTokenFilterHubDescriptor;
class TkrTokenIndexHubDescriptor;
class TkrBaseTokenIndexDescriptor;
class TkrFieldTokenExtractorDescriptor;
class TkrTokenIndicesDescriptor;
class TkrNumberedFulltextIndexDictionaryItem;

KR_DECLARE_EXCEPTION(EkrFulltextDescriptorException, EkrBaseCustomDescriptorException);
KR_DECLARE_EXCEPTION(EkrBaseFulltextDictionaryItemException, EkrLocaleizedDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrFulltextIndexDescriptorException, EkrBaseFulltextDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrTokenExtractorDescriptorException, EkrBaseFulltextDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrTokenFilterDescriptorException, EkrBaseFulltextDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrTokenIndexDescriptorException, EkrBaseFulltextDictionaryItemException);

// The name of the custom descriptor that holds a table's full text.
inline constexpr std::u16string_view krFulltextDescriptorName = u"Fulltext";
inline constexpr std::string_view krFulltextBlobHeaderSection = "Fulltext$Blob";
inline constexpr std::string_view krFulltextIndicesHeaderSection = "Fulltext$Indices";
// The name that an empty filter, token index or full-text index name becomes.
inline constexpr std::u16string_view krFulltextDefaultName = u"Default";

// The separator categories of a new category separator: space, line and paragraph separators, opening,
// closing, quoting and other punctuation, segment separators, white space and other spaces.
inline constexpr TkrCharacterCategories krDefaultSeparatorCategories = 0x20300003E00E00;

// Raises EConvertError "Invalid class typecast".
[[noreturn]] void krRaiseInvalidFulltextClass();

// The class an add operation of the full-text tree creates: aClass, or aDefault when none; it must be
// creatable and be aRequired or derive from it (else krRaiseInvalidFulltextClass).
template <class ClassT>
const ClassT& krFulltextClassToCreate(const ClassT* aClass, const ClassT& aDefault,
                                      const TkrDescriptorClass& aRequired) {
    const ClassT& cls = aClass != nullptr ? *aClass : aDefault;
    if (cls.Create == nullptr || !cls.InheritsFrom(aRequired)) krRaiseInvalidFulltextClass();
    return cls;
}

// A main-index number kept by aItem (a location index, the index of a main-index token index) follows an
// index change told to aItem: removing that index is refused before the change (15502, naming the index),
// other changes renumber it afterwards. A negative number follows nothing.
void krFulltextFollowIndexChange(const TkrDictionaryItem& aItem, int32_t& aNumber, bool aBefore, int32_t aOld,
                                 int32_t aNew);

// --- Bases ----------------------------------------------------------------------------------------------

// Every item of the full-text tree may carry a locale; otherwise it uses the nearest one above.
class TkrBaseFulltextDictionaryItem : public TkrLocalizedDictionaryItem {
  public:
    static const TkrDescriptorClass ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    explicit TkrBaseFulltextDictionaryItem(TkrDescriptorOwner* aParent);
};

class TkrBaseFulltextIndexDictionaryItem : public TkrBaseFulltextDictionaryItem {
  public:
    static const TkrDescriptorClass ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    explicit TkrBaseFulltextIndexDictionaryItem(TkrDescriptorOwner* aParent);
};

// The members of a hub: (name, member) pairs in order, each member numbered by its position. Names are
// unique ignoring case. Not a descriptor itself: each hub descriptor keeps one.
class TkrFulltextHubMembers {
  public:
    // aEmptyIsDefault: an empty name on add becomes "Default" (else it fails the identifier check);
    // aRemoveEmptyName: removing by an empty name removes a member of that name (else it does nothing).
    TkrFulltextHubMembers(bool aEmptyIsDefault, bool aRemoveEmptyName) noexcept
        : fEmptyIsDefault(aEmptyIsDefault), fRemoveEmptyName(aRemoveEmptyName) {}
    TkrFulltextHubMembers(const TkrFulltextHubMembers&) = delete;
    TkrFulltextHubMembers& operator=(const TkrFulltextHubMembers&) = delete;
    ~TkrFulltextHubMembers() { Clear(); }

    int32_t Count() const noexcept { return static_cast<int32_t>(fMembers.size()); }
    // 9999 "Index out of bounds: %d" for a bad position.
    TkrNumberedFulltextIndexDictionaryItem& At(int32_t aIndex) const;
    const std::u16string& NameAt(int32_t aIndex) const;
    // The name of aMember, which must sit at its number ("Assertion failure" otherwise).
    const std::u16string& NameOf(const TkrNumberedFulltextIndexDictionaryItem& aMember) const;
    // Position of the first member of that name (ASCII case ignored), or -1.
    int32_t IndexOfName(std::u16string_view aName) const noexcept;

    // The name a new member gets: trimmed of nothing, "Default" for an empty one where the hub says so;
    // 10068 for a name that fails the identifier check, 10009 for a name present.
    std::u16string NewMemberName(std::u16string_view aName) const;
    // Appends aMember under aName (from NewMemberName) and numbers it.
    TkrNumberedFulltextIndexDictionaryItem& Append(
        std::u16string aName, std::unique_ptr<TkrNumberedFulltextIndexDictionaryItem> aMember);
    // Out of range, not held or not found: nothing. Later members are renumbered.
    void RemoveAt(int32_t aIndex);
    void Remove(const TkrDictionaryItem* aMember);
    void RemoveNamed(std::u16string_view aName);
    // Frees the members, the last first.
    void Clear() noexcept;

    // Every name passes the identifier check (10068), then every member checks itself.
    void CheckValid(bool aForBuild) const;
    // Same count, members pairwise equal; names are not compared.
    bool IsEqual(const TkrFulltextHubMembers& aOther) const;
    void Write(TkrWriter& aWriter, int32_t aClientVersion) const;
    // Reads what Write wrote: per member its name, then aAdd(name) reads the class name, adds the member
    // with the rules of adding and answers it; the member then reads its body.
    static void Read(TkrReader& aReader,
                     const std::function<TkrDictionaryItem&(const std::u16string&)>& aAdd);

  private:
    struct Member {
        std::u16string Name;
        std::unique_ptr<TkrNumberedFulltextIndexDictionaryItem> Item;
    };
    void Renumber(int32_t aFrom) noexcept;

    std::vector<Member> fMembers;
    bool fEmptyIsDefault;
    bool fRemoveEmptyName;
};

// An item held by a hub: its number is its position there, its name the hub's name for it.
class TkrNumberedFulltextIndexDictionaryItem : public TkrBaseFulltextIndexDictionaryItem {
  public:
    static const TkrDescriptorClass ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    int32_t Number() const noexcept { return nfidiNumber; }
    // Empty for an item that is not a member of a hub.
    std::u16string Name() const;

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    // The stored number must equal the item's number (15498).
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    explicit TkrNumberedFulltextIndexDictionaryItem(TkrDescriptorOwner* aParent);

  private:
    friend class TkrFulltextHubMembers;

    int32_t nfidiNumber = 0;
    const TkrFulltextHubMembers* nfidiHub = nullptr;
};

class TkrBaseTokenSourceDescriptor : public TkrNumberedFulltextIndexDictionaryItem {
  public:
    static const TkrDescriptorClass ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    explicit TkrBaseTokenSourceDescriptor(TkrDescriptorOwner* aParent);
};

// What the three hubs share over their base Base (the filter, extractor or token index base): the
// members, their check, equality and stream part (Integer 1; list of (String member name, String class,
// the member); end of list), and removing with the read-only check.
template <class Base>
class TkrFulltextHub : public Base {
  public:
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    // Clears the hub and adds the members read, each with the rules of adding.
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    TkrFulltextHub(TkrDescriptorOwner* aParent, bool aEmptyIsDefault, bool aRemoveEmptyName);
    ~TkrFulltextHub() override;
    // Reads the class of the member named aName and adds it.
    virtual TkrDictionaryItem& fhReadMember(TkrReader& aReader, const std::u16string& aName) = 0;
    void fhRemove(const TkrDictionaryItem* aMember);
    void fhRemoveAt(int32_t aIndex);
    void fhRemoveNamed(std::u16string_view aName);
    void fhClear();

    TkrFulltextHubMembers fhMembers;
};

// --- Filters --------------------------------------------------------------------------------------------

class TkrBaseTokenFilterDescriptor : public TkrBaseTokenSourceDescriptor {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseTokenFilterDescriptor, TkrDescriptorOwner*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    explicit TkrBaseTokenFilterDescriptor(TkrDescriptorOwner* aParent);
};

extern template class TkrFulltextHub<TkrBaseTokenFilterDescriptor>;

// Filters in order; an empty name on add becomes "Default".
class TkrTokenFilterHubDescriptor : public TkrFulltextHub<TkrBaseTokenFilterDescriptor> {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrTokenFilterHubDescriptor(TkrDescriptorOwner* aParent);
    ~TkrTokenFilterHubDescriptor() override;

    int32_t TokenFilterCount() const noexcept { return fhMembers.Count(); }
    TkrBaseTokenFilterDescriptor& TokenFilter(int32_t aIndex) const;
    const std::u16string& TokenFilterName(int32_t aIndex) const { return fhMembers.NameAt(aIndex); }
    int32_t IndexOfTokenFilter(std::u16string_view aName) const noexcept {
        return fhMembers.IndexOfName(aName);
    }
    // aClass defaults to TkrWideCharSeparatorTokenFilterDescriptor.
    TkrBaseTokenFilterDescriptor& AddTokenFilter(std::u16string_view aName, const Class* aClass = nullptr);
    void RemoveTokenFilter(const TkrBaseTokenFilterDescriptor* aFilter);
    void RemoveTokenFilter(int32_t aIndex);
    // An empty name does nothing.
    void RemoveTokenFilter(std::u16string_view aName);
    void Clear();

  protected:
    TkrDictionaryItem& fhReadMember(TkrReader& aReader, const std::u16string& aName) override;
};

// The owner of a filter hub of its own (extractors, token indices and full-text indices): the hub's
// operations on it.
class TkrTokenFilterHubOwner {
  public:
    TkrTokenFilterHubDescriptor& TokenFilterHub() const noexcept { return *fTokenFilterHub; }
    int32_t TokenFilterCount() const noexcept { return fTokenFilterHub->TokenFilterCount(); }
    // -1 answers the hub itself.
    TkrBaseTokenFilterDescriptor& TokenFilter(int32_t aIndex) const;
    std::u16string TokenFilterName(int32_t aIndex) const;
    TkrBaseTokenFilterDescriptor& AddTokenFilter(
        std::u16string_view aName, const TkrBaseTokenFilterDescriptor::Class* aClass = nullptr) {
        return fTokenFilterHub->AddTokenFilter(aName, aClass);
    }
    void RemoveTokenFilter(const TkrBaseTokenFilterDescriptor* aFilter) {
        fTokenFilterHub->RemoveTokenFilter(aFilter);
    }
    void RemoveTokenFilter(int32_t aIndex) { fTokenFilterHub->RemoveTokenFilter(aIndex); }
    void RemoveTokenFilter(std::u16string_view aName) { fTokenFilterHub->RemoveTokenFilter(aName); }
    void ClearTokenFilter() { fTokenFilterHub->Clear(); }

  protected:
    explicit TkrTokenFilterHubOwner(TkrDictionaryItem* aOwner);
    ~TkrTokenFilterHubOwner();
    void DestroyTokenFilterHub() noexcept { fTokenFilterHub.reset(); }

  private:
    std::unique_ptr<TkrTokenFilterHubDescriptor> fTokenFilterHub;
};

// Cuts text at separators. A separator's distance is how far the token after it stands from the one
// before.
class TkrBaseSeparatorTokenFilterDescriptor : public TkrBaseTokenFilterDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    int32_t SeparatorDistance() const noexcept { return bstfsSeparatorDistance; }
    void SetSeparatorDistance(int32_t aValue);

    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    explicit TkrBaseSeparatorTokenFilterDescriptor(TkrDescriptorOwner* aParent);

  private:
    int32_t bstfsSeparatorDistance = 1;
};

class TkrWideCharSeparatorTokenFilterDescriptor : public TkrBaseSeparatorTokenFilterDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrWideCharSeparatorTokenFilterDescriptor(TkrDescriptorOwner* aParent);

    char16_t SeparatorChar() const noexcept { return wcstfsSeparatorChar; }
    void SetSeparatorChar(char16_t aValue);

    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    char16_t wcstfsSeparatorChar = u' ';
};

class TkrCategorySeparatorTokenFilterDescriptor : public TkrBaseSeparatorTokenFilterDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrCategorySeparatorTokenFilterDescriptor(TkrDescriptorOwner* aParent);

    TkrCharacterCategories SeparatorCategories() const noexcept { return cstfsSeparatorCategories; }
    // Bits beyond the 56 that the stream keeps are dropped.
    void SetSeparatorCategories(TkrCharacterCategories aValue);

    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    TkrCharacterCategories cstfsSeparatorCategories = krDefaultSeparatorCategories;
};

// Maps tokens through the locale's case mapping with the flags of the class (256 lower, 512 upper case).
class TkrBaseLocaleMappingTokenFilterDescriptor : public TkrBaseTokenFilterDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    uint32_t Flags() const { return blmtfdGetFlags(); }
    virtual uint32_t blmtfdGetFlags() const = 0;

    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    explicit TkrBaseLocaleMappingTokenFilterDescriptor(TkrDescriptorOwner* aParent);
};

inline constexpr uint32_t krLocaleMapLowercase = 256;
inline constexpr uint32_t krLocaleMapUppercase = 512;
inline constexpr uint32_t krFoldPrecomposed = 32;
inline constexpr uint32_t krFoldComposite = 64;

class TkrLowercaseLocaleMappingTokenFilterDescriptor : public TkrBaseLocaleMappingTokenFilterDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }
    explicit TkrLowercaseLocaleMappingTokenFilterDescriptor(TkrDescriptorOwner* aParent);
    uint32_t blmtfdGetFlags() const override { return krLocaleMapLowercase; }
};

class TkrUppercaseLocaleMappingTokenFilterDescriptor : public TkrBaseLocaleMappingTokenFilterDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }
    explicit TkrUppercaseLocaleMappingTokenFilterDescriptor(TkrDescriptorOwner* aParent);
    uint32_t blmtfdGetFlags() const override { return krLocaleMapUppercase; }
};

class TkrCustomLocaleMappingTokenFilterDescriptor : public TkrBaseLocaleMappingTokenFilterDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrCustomLocaleMappingTokenFilterDescriptor(TkrDescriptorOwner* aParent);
    uint32_t blmtfdGetFlags() const override { return clmtfdFlags; }
    void SetFlags(uint32_t aValue);

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    uint32_t clmtfdFlags = 0;
};

// Folds tokens with the flags of the class (32 pre-composed, 64 composite forms).
class TkrBaseFoldStringTokenFilterDescriptor : public TkrBaseTokenFilterDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    uint32_t Flags() const { return bfstfdGetFlags(); }
    virtual uint32_t bfstfdGetFlags() const = 0;

    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    explicit TkrBaseFoldStringTokenFilterDescriptor(TkrDescriptorOwner* aParent);
};

class TkrPreComposeFoldStringTokenFilterDescriptor : public TkrBaseFoldStringTokenFilterDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }
    explicit TkrPreComposeFoldStringTokenFilterDescriptor(TkrDescriptorOwner* aParent);
    uint32_t bfstfdGetFlags() const override { return krFoldPrecomposed; }
};

class TkrDecomposeFoldStringTokenFilterDescriptor : public TkrBaseFoldStringTokenFilterDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }
    explicit TkrDecomposeFoldStringTokenFilterDescriptor(TkrDescriptorOwner* aParent);
    uint32_t bfstfdGetFlags() const override { return krFoldComposite; }
};

class TkrCustomFoldStringTokenFilterDescriptor : public TkrBaseFoldStringTokenFilterDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrCustomFoldStringTokenFilterDescriptor(TkrDescriptorOwner* aParent);
    uint32_t bfstfdGetFlags() const override { return cfstfdFlags; }
    void SetFlags(uint32_t aValue);

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    uint32_t cfstfdFlags = 0;
};

// How a replace item replaces: the whole token when it equals the pattern, the first occurrence, every
// occurrence.
enum TkrStringReplaceKind : uint8_t { srkWhole = 0, srkOne = 1, srkAll = 2 };

struct TkrStringReplaceTokenFilterItem {
    std::u16string srtfiOldPattern;
    std::u16string srtfiNewPattern;
    TkrStringReplaceKind srtfiReplaceKind = srkWhole;
    bool srtfiIgnoreCase = false;

    bool operator==(const TkrStringReplaceTokenFilterItem&) const = default;
};
using TkrStringReplaceTokenFilterItems = std::vector<TkrStringReplaceTokenFilterItem>;

// Replaces patterns in tokens. Every position is checked (9999 "Index out of bounds: %d"); every change
// checks the read-only state.
class TkrStringReplaceTokenFilterDescriptor : public TkrBaseTokenFilterDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrStringReplaceTokenFilterDescriptor(TkrDescriptorOwner* aParent);

    int32_t ItemCount() const noexcept { return static_cast<int32_t>(srtfdItems.size()); }
    const TkrStringReplaceTokenFilterItem& Item(int32_t aIndex) const;
    // Appends and answers the new position.
    int32_t AddItem(std::u16string_view aOldPattern, std::u16string_view aNewPattern,
                    TkrStringReplaceKind aReplaceKind, bool aIgnoreCase);
    // Exchanges the items at the two positions.
    void MoveItem(int32_t aFrom, int32_t aTo);
    void RemoveItem(int32_t aIndex);
    void SetOldPattern(int32_t aIndex, std::u16string_view aValue);
    void SetNewPattern(int32_t aIndex, std::u16string_view aValue);
    void SetReplaceKind(int32_t aIndex, TkrStringReplaceKind aValue);
    void SetIgnoreCase(int32_t aIndex, bool aValue);

    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    // A stored kind outside srkWhole .. srkAll raises 15498.
    void LoadFromReader(TkrReader& aReader) override;

  private:
    void srtfdValidateIndex(int32_t aIndex) const;
    TkrStringReplaceTokenFilterItem& ItemForChange(int32_t aIndex);

    TkrStringReplaceTokenFilterItems srtfdItems;
};

// --- Extractors -----------------------------------------------------------------------------------------

class TkrBaseTokenExtractorDescriptor : public TkrBaseTokenSourceDescriptor, public TkrTokenFilterHubOwner {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseTokenExtractorDescriptor, TkrDescriptorOwner*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    ~TkrBaseTokenExtractorDescriptor() override;

    // The own filter hub's members (-1: the hub) and their names.
    TkrBaseTokenFilterDescriptor& btedGetTokenFilter(int32_t aIndex) const { return TokenFilter(aIndex); }
    std::u16string btedGetTokenFilterName(int32_t aIndex) const { return TokenFilterName(aIndex); }

    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    explicit TkrBaseTokenExtractorDescriptor(TkrDescriptorOwner* aParent);
};

extern template class TkrFulltextHub<TkrBaseTokenExtractorDescriptor>;

// Extractors in order; an empty name on add is refused (10068).
class TkrTokenExtractorHubDescriptor : public TkrFulltextHub<TkrBaseTokenExtractorDescriptor> {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrTokenExtractorHubDescriptor(TkrDescriptorOwner* aParent);
    ~TkrTokenExtractorHubDescriptor() override;

    int32_t TokenExtractorCount() const noexcept { return fhMembers.Count(); }
    TkrBaseTokenExtractorDescriptor& TokenExtractor(int32_t aIndex) const;
    const std::u16string& TokenExtractorName(int32_t aIndex) const { return fhMembers.NameAt(aIndex); }
    int32_t IndexOfTokenExtractor(std::u16string_view aName) const noexcept {
        return fhMembers.IndexOfName(aName);
    }
    // aClass defaults to TkrFieldTokenExtractorDescriptor.
    TkrBaseTokenExtractorDescriptor& AddTokenExtractor(std::u16string_view aName,
                                                       const Class* aClass = nullptr);
    // An empty name (after trimming) takes the name of the field, which must exist (9999 "Invalid field
    // number: %d"); aClass must be a field extractor. A field number the extractor refuses leaves none
    // behind.
    TkrFieldTokenExtractorDescriptor& AddFieldTokenExtractor(int32_t aFieldNumber, std::u16string_view aName,
                                                             const Class* aClass = nullptr);
    // aClass (default this class) must be an extractor hub.
    TkrTokenExtractorHubDescriptor& AddTokenExtractorHub(std::u16string_view aName,
                                                         const Class* aClass = nullptr);
    void RemoveTokenExtractor(const TkrBaseTokenExtractorDescriptor* aExtractor);
    void RemoveTokenExtractor(int32_t aIndex);
    void RemoveTokenExtractor(std::u16string_view aName);
    void Clear();

  protected:
    TkrDictionaryItem& fhReadMember(TkrReader& aReader, const std::u16string& aName) override;
};

// The text of one field of the table.
class TkrFieldTokenExtractorDescriptor : public TkrBaseTokenExtractorDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrFieldTokenExtractorDescriptor(TkrDescriptorOwner* aParent);
    ~TkrFieldTokenExtractorDescriptor() override;

    int32_t FieldNumber() const noexcept { return ftedFieldNumber; }
    // -1, any number without reachable fields, or the number of a field; else 9999.
    void SetFieldNumber(int32_t aValue);
    // The field at that number, or nullptr.
    TkrFieldDescriptor* Field() const;

    // Removing the field is refused (15502); other changes renumber.
    void diFieldChangeNotify(bool aBefore, int32_t aOldField, int32_t aNewField) override;
    // With reachable fields the number must name one (9999), so an extractor still at -1 fails.
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    int32_t ftedFieldNumber = -1;
};

// --- Full-text indices ----------------------------------------------------------------------------------

class TkrFulltextIndexDescriptor : public TkrBaseFulltextDictionaryItem, public TkrTokenFilterHubOwner {
  public:
    using Class =
        TkrDescriptorClassOf<TkrFulltextIndexDescriptor, TkrDescriptorOwner*, std::u16string_view, int32_t>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    // The name must pass the identifier check (10068); a negative location index number picks a valid
    // one; without a valid location index 10004 "Invalid location index (%d)".
    TkrFulltextIndexDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName,
                               int32_t aLocationIndexNumber);
    ~TkrFulltextIndexDescriptor() override;

    const std::u16string& Name() const noexcept { return fidName; }
    int32_t LocationIndexNumber() const noexcept { return fidLocationIndexNumber; }
    // Negative: a valid one is picked; a different value must be valid (10004).
    void SetLocationIndexNumber(int32_t aValue);
    // The main index at the location index number (10004 when it is not a valid one).
    TkrIndexDescriptor& LocationIndex() const;
    // A main index that does not allow all duplicates and whose key is one Word32 or AutoInc field.
    bool fidIsValidLocationIndex(int32_t aIndex) const;
    // The default index when valid, else the lowest valid number, else -1.
    int32_t fidFindValidLocationIndex() const;
    void fidCheckValidLocationIndex(int32_t aIndex) const;

    TkrTokenExtractorHubDescriptor& TokenExtractorHub() const noexcept { return *fidTokenExtractorHub; }
    TkrTokenIndexHubDescriptor& TokenIndexHub() const noexcept { return *fidTokenIndexHub; }
    int32_t TokenExtractorCount() const noexcept;
    int32_t TokenIndexCount() const noexcept;
    // -1 answers the hub itself.
    TkrBaseTokenExtractorDescriptor& fidGetTokenExtractor(int32_t aIndex) const;
    std::u16string fidGetTokenExtractorName(int32_t aIndex) const;
    TkrBaseTokenFilterDescriptor& fidGetTokenFilter(int32_t aIndex) const { return TokenFilter(aIndex); }
    std::u16string fidGetTokenFilterName(int32_t aIndex) const { return TokenFilterName(aIndex); }
    TkrBaseTokenIndexDescriptor& fidGetTokenIndex(int32_t aIndex) const;
    std::u16string fidGetTokenIndexName(int32_t aIndex) const;

    TkrBaseTokenExtractorDescriptor& AddTokenExtractor(
        std::u16string_view aName, const TkrBaseTokenExtractorDescriptor::Class* aClass = nullptr);
    TkrFieldTokenExtractorDescriptor& AddFieldTokenExtractor(
        int32_t aFieldNumber, std::u16string_view aName = {},
        const TkrBaseTokenExtractorDescriptor::Class* aClass = nullptr);
    TkrTokenExtractorHubDescriptor& AddTokenExtractorHub(
        std::u16string_view aName, const TkrBaseTokenExtractorDescriptor::Class* aClass = nullptr);
    void RemoveTokenExtractor(const TkrBaseTokenExtractorDescriptor* aExtractor);
    void RemoveTokenExtractor(int32_t aIndex);
    void RemoveTokenExtractor(std::u16string_view aName);
    void ClearTokenExtractor();
    // aClass defaults to TkrBitArrayTokenIndexDescriptor.
    TkrBaseTokenIndexDescriptor& AddTokenIndex(
        std::u16string_view aName,
        const TkrDescriptorClassOf<TkrBaseTokenIndexDescriptor, TkrDescriptorOwner*>* aClass = nullptr);
    void RemoveTokenIndex(const TkrBaseTokenIndexDescriptor* aTokenIndex);
    void RemoveTokenIndex(int32_t aIndex);
    void RemoveTokenIndex(std::u16string_view aName);
    void ClearTokenIndex();

    // Removing the location index is refused (15502); other changes renumber.
    void diIndexChangeNotify(bool aBefore, int32_t aOldIndex, int32_t aNewIndex) override;
    void CheckValid(bool aForBuild) override;
    // Location index number and hubs; the name is not compared.
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    TkrMainIndicesDescriptor* MainIndices() const;

    std::u16string fidName;
    int32_t fidLocationIndexNumber = -1;
    std::unique_ptr<TkrTokenExtractorHubDescriptor> fidTokenExtractorHub;
    std::unique_ptr<TkrTokenIndexHubDescriptor> fidTokenIndexHub;
};

// --- The custom descriptor ------------------------------------------------------------------------------

class TkrFulltextDescriptor : public TkrBaseCustomDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrFulltextDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName);
    ~TkrFulltextDescriptor() override;

    int32_t FulltextIndexCount() const noexcept { return static_cast<int32_t>(ftdFulltextIndices.size()); }
    // 9999 "Index out of bounds: %d" for a bad position.
    TkrFulltextIndexDescriptor& FulltextIndex(int32_t aIndex) const;
    // Position of the index of that name (ASCII case ignored), or -1.
    int32_t IndexOfFulltextIndex(std::u16string_view aName) const noexcept;
    // An empty name becomes "Default"; a name present raises 10009; aClass defaults to
    // TkrFulltextIndexDescriptor.
    TkrFulltextIndexDescriptor& AddFulltextIndex(std::u16string_view aName,
                                                 const TkrFulltextIndexDescriptor::Class* aClass = nullptr,
                                                 int32_t aLocationIndexNumber = -1);
    // An index not held, a position out of range or an unknown name does nothing.
    void RemoveFulltextIndex(const TkrFulltextIndexDescriptor* aIndex);
    void RemoveFulltextIndex(int32_t aIndex);
    void RemoveFulltextIndex(std::u16string_view aName);

    TkrBaseBlobDescriptor* BlobDescriptor() const noexcept { return ftdBlobDescriptor.get(); }
    TkrTokenIndicesDescriptor* IndicesDescriptor() const noexcept { return ftdIndicesDescriptor.get(); }
    // Replace the slot by a new descriptor (defaults TkrHeapBlobDescriptor, TkrTokenIndicesDescriptor).
    TkrBaseBlobDescriptor& AddBlobDescriptor(const TkrBaseBlobDescriptor::Class* aClass = nullptr);
    TkrTokenIndicesDescriptor& AddIndicesDescriptor(const TkrBaseIndicesDescriptor::Class* aClass = nullptr);
    void RemoveBlobDescriptor();
    void RemoveIndicesDescriptor();
    // The token indices descriptor, created with the default class when there is none.
    TkrTokenIndicesDescriptor& ftdForceIndicesDescriptor();
    TkrTokenIndicesDescriptor& ForceIndicesDescriptor() { return ftdForceIndicesDescriptor(); }

    // A search for the token indices or the BLOB descriptor class answers the own slot (even empty).
    bool FindRelatedDescriptorOfType(const TkrDescriptorClass& aClass, TkrDictionaryItem*& aDescriptor,
                                     TkrDictionaryItem* aFrom = nullptr) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    void ClearFulltextIndices() noexcept;

    std::vector<std::unique_ptr<TkrFulltextIndexDescriptor>> ftdFulltextIndices;
    std::unique_ptr<TkrBaseBlobDescriptor> ftdBlobDescriptor;
    std::unique_ptr<TkrTokenIndicesDescriptor> ftdIndicesDescriptor;
};

// The "Fulltext" custom descriptor of aTable, or nullptr when it has none. A custom descriptor of that
// name that is not of aClass (default TkrFulltextDescriptor) raises EConvertError "Invalid class
// typecast".
TkrFulltextDescriptor* LookupFulltextDescriptor(const TkrBaseTableDescriptor& aTable,
                                                const TkrDescriptorClass* aClass = nullptr);

}  // namespace kr
