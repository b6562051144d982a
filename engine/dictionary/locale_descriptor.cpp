/*
 * Holds the locale settings of dictionary items and the rules by which they are set, validated,
 * compared, streamed and inherited. CheckValid for a build records the sorting version in force,
 * and CurrentLocaleVersionEqualToBuildVersion later sets that record against the version it
 * obtains on first need and shares between threads through an atomic pointer. An item without a
 * locale of its own searches the items above it, until caching is activated and the answer found
 * beforehand is returned instead. A process-wide switch, read lazily from the command line, stops
 * the recording and selects stream version 1.
 */
#include "engine/dictionary/locale_descriptor.h"

#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/dictionary_messages.h"
#include "engine/foundation/command_line.h"
#include "engine/foundation/typed_values.h"
#include "platform/locale_id.h"

namespace kr {

namespace {

// -1: not read yet; 0 / 1: the switch's state.
std::atomic<int> gDisable30900LocaleFixes{-1};

// ClassInfo below takes only the address of this function, so its initializer does not need the
// registry, which in turn lists ClassInfo, to exist first.
TkrDescriptorRegistry& LocaleDescriptorRegistry() {
    return krFamilyRegistry<TkrLocaleDescriptor>({{&TkrLocaleDescriptor::ClassInfo}});
}

// One differing field is enough for false, so a changed custom GUID counts as another sorting
// version even when the numbers agree.
bool SameVersion(const TNLSVersionInfoEx& a, const TNLSVersionInfoEx& b) noexcept {
    return a.dwNLSVersion == b.dwNLSVersion && a.dwDefinedVersion == b.dwDefinedVersion &&
           a.dwEffectiveId == b.dwEffectiveId && a.guidCustomVersion == b.guidCustomVersion;
}

}  // namespace

// Several threads may find the state at -1 and read the command line together; they all return
// whichever value was stored first.
bool krDisable30900LocaleFixes() {
    int state = gDisable30900LocaleFixes.load(std::memory_order_acquire);
    if (state < 0) {
        state = krFindCmdLineSwitch(u"Disable30900LocaleFixes") ? 1 : 0;
        int expected = -1;
        // The exchange succeeds only while the state is still -1, so a value set meanwhile by
        // krSetDisable30900LocaleFixes is kept. On failure expected receives that stored value,
        // which becomes the answer here too.
        if (!gDisable30900LocaleFixes.compare_exchange_strong(expected, state)) state = expected;
    }
    return state != 0;
}

// Once this has stored 0 or 1, the state is no longer negative and the command line is not
// consulted again. Later calls may still change the value.
void krSetDisable30900LocaleFixes(bool aDisabled) { gDisable30900LocaleFixes.store(aDisabled ? 1 : 0); }

// --- TkrLocaleDescriptor ----------------------------------------------------------------------------

const TkrLocaleDescriptor::Class TkrLocaleDescriptor::ClassInfo{
    {u"TkrLocaleDescriptor", &TkrDictionaryItem::ClassInfo, &LocaleDescriptorRegistry},
    &TkrLocaleDescriptor::Class::Make<TkrLocaleDescriptor>};

// LOCALE_SYSTEM_DEFAULT is a designator (0x0800), not a real LCID. Converting it here makes
// ldLocale hold the specific locale, which is what gets compared and streamed.
TkrLocaleDescriptor::TkrLocaleDescriptor(TkrDescriptorOwner* aParent)
    : TkrDictionaryItem(aParent), ldLocale(os::ConvertDefaultLocale(os::LOCALE_SYSTEM_DEFAULT)) {}

TkrLocaleDescriptor::~TkrLocaleDescriptor() {
    // This object owns the version published by CurrentLocaleVersionEqualToBuildVersion. The
    // pointer is null if that comparison never needed it, and deleting null does nothing.
    delete ldNLSVersionInfoCurrent.load(std::memory_order_acquire);
}

void TkrLocaleDescriptor::SetLocale(uint32_t aValue) {
    CheckReadOnly();
    // Zero means no locale, so it bypasses the conversion and stays 0. Whether the locale exists
    // is not tested here but in CheckValid.
    ldLocale = aValue != 0 ? os::ConvertDefaultLocale(aValue) : 0;
}

// Builds the mask from the separate booleans: IgnoreNonSpace and IgnoreKanaType alone give 0x2 |
// 0x10000 = 0x10002.
uint32_t TkrLocaleDescriptor::Flags() const noexcept {
    return (ldIgnoreNonSpace ? krLocaleFlagIgnoreNonSpace : 0) |
           (ldIgnoreSymbols ? krLocaleFlagIgnoreSymbols : 0) |
           (ldUseStringSort ? krLocaleFlagUseStringSort : 0) |
           (ldIgnoreKanaType ? krLocaleFlagIgnoreKanaType : 0) |
           (ldIgnoreWidth ? krLocaleFlagIgnoreWidth : 0);
}

// Replaces the whole set rather than adding to it: a flag whose bit is missing from aValue is
// switched off, so SetFlags(0) clears all five.
void TkrLocaleDescriptor::SetFlags(uint32_t aValue) {
    CheckReadOnly();
    ldIgnoreNonSpace = (aValue & krLocaleFlagIgnoreNonSpace) != 0;
    ldIgnoreSymbols = (aValue & krLocaleFlagIgnoreSymbols) != 0;
    ldUseStringSort = (aValue & krLocaleFlagUseStringSort) != 0;
    ldIgnoreKanaType = (aValue & krLocaleFlagIgnoreKanaType) != 0;
    ldIgnoreWidth = (aValue & krLocaleFlagIgnoreWidth) != 0;
}

void TkrLocaleDescriptor::SetIgnoreKanaType(bool aValue) {
    CheckReadOnly();
    ldIgnoreKanaType = aValue;
}
void TkrLocaleDescriptor::SetIgnoreNonSpace(bool aValue) {
    CheckReadOnly();
    ldIgnoreNonSpace = aValue;
}
void TkrLocaleDescriptor::SetIgnoreSymbols(bool aValue) {
    CheckReadOnly();
    ldIgnoreSymbols = aValue;
}
void TkrLocaleDescriptor::SetIgnoreWidth(bool aValue) {
    CheckReadOnly();
    ldIgnoreWidth = aValue;
}
void TkrLocaleDescriptor::SetUseStringSort(bool aValue) {
    CheckReadOnly();
    ldUseStringSort = aValue;
}
void TkrLocaleDescriptor::SetOverrideStorageCodepage(uint16_t aValue) {
    CheckReadOnly();
    ldOverrideStorageCodepage = aValue;
}

uint16_t TkrLocaleDescriptor::CompareCodepage() const {
    return ldLocale == 0 ? 0 : static_cast<uint16_t>(os::LocaleAnsiCodePage(ldLocale));
}

// The override does not depend on the locale: with locale 0 and override 65001 the result is
// 65001, while CompareCodepage gives 0.
uint16_t TkrLocaleDescriptor::StorageCodepage() const {
    return ldOverrideStorageCodepage != 0 ? ldOverrideStorageCodepage : CompareCodepage();
}

bool TkrLocaleDescriptor::CurrentLocaleVersionEqualToBuildVersion() const {
    // With no locale or no recorded version there is nothing to compare, and that counts as equal.
    if (ldLocale == 0 || !ldNLSVersionInfoBuild) return true;
    TNLSVersionInfoEx* current = ldNLSVersionInfoCurrent.load(std::memory_order_acquire);
    if (current == nullptr) {
        auto fresh = std::make_unique<TNLSVersionInfoEx>();
        GetNLSVersionCompareString(ldLocale, *fresh);
        TNLSVersionInfoEx* expected = nullptr;
        // Only one thread's object is published. The winner gives up ownership after the exchange
        // has succeeded, since other threads may use the pointer from then on; a loser finds the
        // published pointer in expected, and its own object is freed by fresh.
        if (ldNLSVersionInfoCurrent.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
            current = fresh.release();
        else
            current = expected;  // another thread published first; ours goes
    }
    return SameVersion(*ldNLSVersionInfoBuild, *current);
}

bool TkrLocaleDescriptor::IsCompareable(const TkrLocaleDescriptor& aLocale) const {
    return diIsSameClass(aLocale) && ldLocale == aLocale.ldLocale && Flags() == aLocale.Flags();
}

// More than a check when aForBuild is true: it also replaces or drops the recorded sorting
// version. With aForBuild false the record is left as it is.
void TkrLocaleDescriptor::CheckValid(bool aForBuild) {
    TkrDictionaryItem::CheckValid(aForBuild);
    // The locale is tested before the code page, so when both are invalid the locale is the one
    // reported. Zero skips either test, because it stands for no locale or no override.
    if (ldLocale != 0 && !krIsValidLocale(ldLocale))
        krRaiseDictionary<EkrLocaleDescriptorException>(DBIERR_INVALIDLANGDRV, krsdLocaleNotSupported,
                                                        {static_cast<int64_t>(ldLocale)});
    if (ldOverrideStorageCodepage != 0 && !krIsValidCodepage(ldOverrideStorageCodepage))
        krRaiseDictionary<EkrLocaleDescriptorException>(DBIERR_INVALIDLANGDRV, krsdInvalidCodepage,
                                                        {static_cast<int>(ldOverrideStorageCodepage)});
    if (!aForBuild) return;
    if (!krDisable30900LocaleFixes() && ldLocale != 0) {
        if (!ldNLSVersionInfoBuild) ldNLSVersionInfoBuild = std::make_unique<TNLSVersionInfoEx>();
        GetNLSVersionCompareString(ldLocale, *ldNLSVersionInfoBuild);
    } else {
        // Dropping the record matters when a descriptor is built again after its locale was set to
        // 0 or the switch was turned on; otherwise the earlier version would still be compared and
        // streamed.
        ldNLSVersionInfoBuild.reset();
    }
}

// The recorded sorting version, the stream version and the string-literal mark are left out, so a
// descriptor just built can equal one that has no record.
bool TkrLocaleDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrDictionaryItem::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrLocaleDescriptor&>(aItem);
    return ldLocale == other.ldLocale && Flags() == other.Flags() &&
           ldOverrideStorageCodepage == other.ldOverrideStorageCodepage;
}

void TkrLocaleDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    if (aClientVersion < krClientVersion20000)
        krRaiseDictionary<EkrLocaleDescriptorException>(DBIERR_SERVERVERSION);
    // The condition covers both tests: either an older client or the switch selects version 1.
    // ldVersion plays no part, so a descriptor loaded from version 1 can be written as version 2.
    const int32_t version = aClientVersion < krClientVersion30900 || krDisable30900LocaleFixes() ? 1 : 2;
    aWriter.WriteInteger(version);
    // The locale and the sorting version are Integers of the stream: their 32-bit patterns, never the
    // 64-bit form (a collation version has its top bit set).
    aWriter.WriteInteger(static_cast<int32_t>(ldLocale));
    aWriter.WriteBoolean(ldIgnoreKanaType);
    aWriter.WriteBoolean(ldIgnoreNonSpace);
    aWriter.WriteBoolean(ldIgnoreSymbols);
    aWriter.WriteBoolean(ldIgnoreWidth);
    aWriter.WriteBoolean(ldUseStringSort);
    aWriter.WriteInteger(int32_t{ldOverrideStorageCodepage});
    if (version >= 2) {
        // The presence mark is written even when there is no record, because the reader expects a
        // Boolean here in version 2.
        aWriter.WriteBoolean(ldNLSVersionInfoBuild != nullptr);
        if (ldNLSVersionInfoBuild) {
            aWriter.WriteInteger(static_cast<int32_t>(ldNLSVersionInfoBuild->dwNLSVersion));
            aWriter.WriteInteger(static_cast<int32_t>(ldNLSVersionInfoBuild->dwDefinedVersion));
            aWriter.WriteInteger(static_cast<int32_t>(ldNLSVersionInfoBuild->dwEffectiveId));
            aWriter.WriteGuid(ldNLSVersionInfoBuild->guidCustomVersion);
        }
    }
}

// Reads the fields in exactly the order SaveToWriter writes them; a change to one must be made in
// the other.
void TkrLocaleDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    const int32_t version = krReadVersion<EkrLocaleDescriptorException>(aReader, 1, 2);
    ldVersion = version;
    // A 32-bit pattern with its top bit set arrives as a negative number, and the cast keeps its
    // low 32 bits. 0x99780000 read as 0xFFFFFFFF99780000 becomes 0x99780000 again. The sorting
    // version fields below rely on the same cast.
    ldLocale = static_cast<uint32_t>(aReader.ReadInt64());
    ldIgnoreKanaType = aReader.ReadBoolean();
    ldIgnoreNonSpace = aReader.ReadBoolean();
    ldIgnoreSymbols = aReader.ReadBoolean();
    ldIgnoreWidth = aReader.ReadBoolean();
    ldUseStringSort = aReader.ReadBoolean();
    ldOverrideStorageCodepage = static_cast<uint16_t>(aReader.ReadInteger());
    // The version test must come first: version 1 has no presence mark, and reading one would
    // consume data that belongs to whatever follows.
    if (version >= 2 && aReader.ReadBoolean()) {
        if (!ldNLSVersionInfoBuild) ldNLSVersionInfoBuild = std::make_unique<TNLSVersionInfoEx>();
        ldNLSVersionInfoBuild->dwNLSVersion = static_cast<uint32_t>(aReader.ReadInt64());
        ldNLSVersionInfoBuild->dwDefinedVersion = static_cast<uint32_t>(aReader.ReadInt64());
        ldNLSVersionInfoBuild->dwEffectiveId = static_cast<uint32_t>(aReader.ReadInt64());
        ldNLSVersionInfoBuild->guidCustomVersion = aReader.ReadGuid();
    } else {
        // Loading into a descriptor that already holds a record must not leave the old one behind.
        ldNLSVersionInfoBuild.reset();
    }
}

// --- TkrLocalizedDictionaryItem ---------------------------------------------------------------------

const TkrDescriptorClass TkrLocalizedDictionaryItem::ClassInfo{u"TkrLocalizedDictionaryItem",
                                                               &TkrDictionaryItem::ClassInfo, nullptr};

TkrLocalizedDictionaryItem::TkrLocalizedDictionaryItem(TkrDescriptorOwner* aParent)
    : TkrDictionaryItem(aParent) {}

// Frees the own locale in the destructor body, while the other members are still alive and virtual
// calls still reach this class.
TkrLocalizedDictionaryItem::~TkrLocalizedDictionaryItem() { ldiLocaleDescriptor.reset(); }

TkrLocaleDescriptor& TkrLocalizedDictionaryItem::AddLocaleDescriptor(
    const TkrLocaleDescriptor::Class* aClass) {
    CheckReadOnly();
    // The old descriptor is destroyed before its successor is created, so references to it end
    // here. If creation throws, the item is left without a locale of its own.
    ldiLocaleDescriptor.reset();
    ldiLocaleDescriptor = (aClass != nullptr ? *aClass : TkrLocaleDescriptor::ClassInfo).Create(this);
    return *ldiLocaleDescriptor;
}

void TkrLocalizedDictionaryItem::RemoveLocaleDescriptor() {
    CheckReadOnly();
    ldiLocaleDescriptor.reset();
}

uint16_t TkrLocalizedDictionaryItem::UsedStorageCodePage() const {
    if (CacheActive()) return ldiCachedStorageCodePage;
    const TkrLocaleDescriptor* used = ldiOuterGetUsedLocaleDescriptor();
    return used != nullptr ? used->StorageCodepage() : 0;
}

// The order decides: the cached answer, then the own locale, then the search above.
TkrLocaleDescriptor* TkrLocalizedDictionaryItem::ldiOuterGetUsedLocaleDescriptor() const {
    if (CacheActive()) return ldiCachedLocaleDescriptor;
    if (ldiLocaleDescriptor) return ldiLocaleDescriptor.get();
    return ldiGetUsedLocaleDescriptor();
}

TkrLocaleDescriptor* TkrLocalizedDictionaryItem::ldiGetUsedLocaleDescriptor() const {
    // The plain item search: it asks the nearest item above, whose localized answer climbs further.
    TkrDictionaryItem* found = nullptr;
    auto* self = const_cast<TkrLocalizedDictionaryItem*>(this);
    // The qualified call bypasses this class's override. Calling the override would lead back
    // through ldiOuterGetUsedLocaleDescriptor to this method, without end for an item that has no
    // locale of its own.
    self->TkrDictionaryItem::FindRelatedDescriptorOfType(TkrLocaleDescriptor::ClassInfo, found);
    return static_cast<TkrLocaleDescriptor*>(found);
}

// Only the own locale goes into the slot; an inherited one is passed as null, so it does not turn
// into an own locale on loading.
void TkrLocalizedDictionaryItem::ldiSaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    if (aClientVersion < krClientVersion20000)
        krRaiseDictionary<EkrLocaleizedDictionaryItemException>(DBIERR_SERVERVERSION);
    aWriter.WriteInteger(1);
    krWriteOptionalDescriptor(aWriter, ldiLocaleDescriptor.get(), aClientVersion);
}

void TkrLocalizedDictionaryItem::ldiLoadFromReader(TkrReader& aReader) {
    using E = EkrLocaleizedDictionaryItemException;
    krReadVersion<E>(aReader, 1, 1);
    krReadOptionalDescriptor<E>(aReader, TkrLocaleDescriptor::ClassInfo, u"LocaleDescriptor",
                                [this](const TkrLocaleDescriptor::Class* aClass) -> TkrDictionaryItem& {
                                    // Going through AddLocaleDescriptor makes this item the new
                                    // descriptor's parent and owner, and replaces an own locale
                                    // already present.
                                    return AddLocaleDescriptor(aClass);
                                });
}

void TkrLocalizedDictionaryItem::diActivateCaching() {
    // Both answers must be taken before the base call. Once CacheActive() is true, the lookup
    // returns ldiCachedLocaleDescriptor itself, which would still hold its previous value.
    ldiCachedLocaleDescriptor = ldiOuterGetUsedLocaleDescriptor();
    ldiCachedStorageCodePage =
        ldiCachedLocaleDescriptor != nullptr ? ldiCachedLocaleDescriptor->StorageCodepage() : 0;
    TkrDictionaryItem::diActivateCaching();
}

bool TkrLocalizedDictionaryItem::FindRelatedDescriptorOfType(const TkrDescriptorClass& aClass,
                                                             TkrDictionaryItem*& aDescriptor,
                                                             TkrDictionaryItem* aFrom) {
    if (aClass.InheritsFrom(TkrLocaleDescriptor::ClassInfo)) {
        aDescriptor = ldiOuterGetUsedLocaleDescriptor();
        // True means the question was answered here, not that a locale exists: aDescriptor is null
        // when neither this item nor those above have one.
        return true;
    }
    return TkrDictionaryItem::FindRelatedDescriptorOfType(aClass, aDescriptor, aFrom);
}

void TkrLocalizedDictionaryItem::CheckValid(bool aForBuild) {
    TkrDictionaryItem::CheckValid(aForBuild);
    // Passing aForBuild on is what records the sorting version in an own locale. An inherited
    // locale is not checked from here.
    if (ldiLocaleDescriptor) ldiLocaleDescriptor->CheckValid(aForBuild);
}

bool TkrLocalizedDictionaryItem::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrDictionaryItem::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrLocalizedDictionaryItem&>(aItem);
    // Compares the own locales, either of which may be null; the locales in force through
    // inheritance are not considered.
    return TkrDictionaryItem::CheckEqual(ldiLocaleDescriptor.get(), other.ldiLocaleDescriptor.get());
}

}  // namespace kr
