#pragma once
// Locales of text: a TkrLocaleDescriptor holds the locale (LCID) and comparison flags under which text
// compares and the code page in which 8-bit text is stored, and records the sorting version under which
// a table's text keys were built. It can hang below any localized item (table, field, key field); an
// item without one uses the locale of the nearest localized item above it.
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/dictionary/dictionary_item.h"
#include "engine/foundation/locales.h"

namespace kr {

// The command-line switch Disable30900LocaleFixes, read once: dictionaries stay at version 3, locale
// descriptors are written in version 1 and record no sorting versions.
bool krDisable30900LocaleFixes();
// Overrides the switch (for programs that take it from elsewhere, and for tests).
void krSetDisable30900LocaleFixes(bool aDisabled);

// The comparison flag bits.
inline constexpr uint32_t krLocaleFlagIgnoreNonSpace = 0x2;
inline constexpr uint32_t krLocaleFlagIgnoreSymbols = 0x4;
inline constexpr uint32_t krLocaleFlagUseStringSort = 0x1000;
inline constexpr uint32_t krLocaleFlagIgnoreKanaType = 0x10000;
inline constexpr uint32_t krLocaleFlagIgnoreWidth = 0x20000;

class TkrLocaleDescriptor : public TkrDictionaryItem {
  public:
    using Class = TkrDescriptorClassOf<TkrLocaleDescriptor, TkrDescriptorOwner*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    // The locale starts as the default locale.
    explicit TkrLocaleDescriptor(TkrDescriptorOwner* aParent);
    ~TkrLocaleDescriptor() override;

    int32_t Version() const noexcept { return ldVersion; }
    uint32_t Locale() const noexcept { return ldLocale; }
    // A non-zero value is stored with designators and neutral ids made specific; 0 means no locale.
    void SetLocale(uint32_t aValue);
    uint32_t Flags() const noexcept;
    // Each flag takes its bit of aValue; other bits are ignored.
    void SetFlags(uint32_t aValue);
    bool IgnoreKanaType() const noexcept { return ldIgnoreKanaType; }
    bool IgnoreNonSpace() const noexcept { return ldIgnoreNonSpace; }
    bool IgnoreSymbols() const noexcept { return ldIgnoreSymbols; }
    bool IgnoreWidth() const noexcept { return ldIgnoreWidth; }
    bool UseStringSort() const noexcept { return ldUseStringSort; }
    void SetIgnoreKanaType(bool aValue);
    void SetIgnoreNonSpace(bool aValue);
    void SetIgnoreSymbols(bool aValue);
    void SetIgnoreWidth(bool aValue);
    void SetUseStringSort(bool aValue);
    uint16_t OverrideStorageCodepage() const noexcept { return ldOverrideStorageCodepage; }
    void SetOverrideStorageCodepage(uint16_t aValue);
    // The locale the server uses for string literals (not streamed, not compared).
    bool IsDefaultStringLiteralLocale() const noexcept { return ldIsDefaultStringLiteralLocale; }
    void SetIsDefaultStringLiteralLocale(bool aValue) noexcept { ldIsDefaultStringLiteralLocale = aValue; }

    // 0 without a locale, else the locale's ANSI code page.
    uint16_t CompareCodepage() const;
    // The override when set, else the compare code page.
    uint16_t StorageCodepage() const;
    // The sorting version recorded when the table was built, or nullptr.
    const TNLSVersionInfoEx* BuildVersion() const noexcept { return ldNLSVersionInfoBuild.get(); }
    // False when the table's text keys were built under another sorting version than the current one.
    // Safe to call from many threads on a read-only dictionary.
    bool CurrentLocaleVersionEqualToBuildVersion() const;

    // Same locale and flags: the two order text alike (the storage code page does not matter).
    bool IsCompareable(const TkrLocaleDescriptor& aLocale) const;

    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    int32_t ldVersion = 2;
    uint32_t ldLocale = 0;
    bool ldIgnoreKanaType = false;
    bool ldIgnoreNonSpace = false;
    bool ldIgnoreSymbols = false;
    bool ldIgnoreWidth = false;
    bool ldUseStringSort = false;
    uint16_t ldOverrideStorageCodepage = 0;
    bool ldIsDefaultStringLiteralLocale = false;
    // Filled on first need and published once; never refreshed.
    mutable std::atomic<TNLSVersionInfoEx*> ldNLSVersionInfoCurrent{nullptr};
    std::unique_ptr<TNLSVersionInfoEx> ldNLSVersionInfoBuild;
};

// Base of the items that may carry a locale of their own: table, field and key-field descriptors.
class TkrLocalizedDictionaryItem : public TkrDictionaryItem {
  public:
    static const TkrDescriptorClass ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrLocalizedDictionaryItem(TkrDescriptorOwner* aParent);
    ~TkrLocalizedDictionaryItem() override;

    // The item's own locale, or nullptr.
    TkrLocaleDescriptor* LocaleDescriptor() const noexcept { return ldiLocaleDescriptor.get(); }
    // Replaces the own locale by a new one of aClass (default TkrLocaleDescriptor).
    TkrLocaleDescriptor& AddLocaleDescriptor(const TkrLocaleDescriptor::Class* aClass = nullptr);
    void RemoveLocaleDescriptor();
    // The locale in force: the own one, else the nearest one above; nullptr when there is none.
    TkrLocaleDescriptor* UsedLocaleDescriptor() const { return ldiOuterGetUsedLocaleDescriptor(); }
    // The used locale's storage code page, 0 without one.
    uint16_t UsedStorageCodePage() const;

    virtual TkrLocaleDescriptor* ldiOuterGetUsedLocaleDescriptor() const;
    virtual TkrLocaleDescriptor* ldiGetUsedLocaleDescriptor() const;
    // The locale slot of the item's stream record.
    virtual void ldiSaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const;
    virtual void ldiLoadFromReader(TkrReader& aReader);

    void diActivateCaching() override;
    bool FindRelatedDescriptorOfType(const TkrDescriptorClass& aClass, TkrDictionaryItem*& aDescriptor,
                                     TkrDictionaryItem* aFrom = nullptr) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;

  private:
    std::unique_ptr<TkrLocaleDescriptor> ldiLocaleDescriptor;
    TkrLocaleDescriptor* ldiCachedLocaleDescriptor = nullptr;
    uint16_t ldiCachedStorageCodePage = 0;
};

}  // namespace kr
