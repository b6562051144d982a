/*
 * Collects column definitions in order, finds them by folded name and reconciles two lists for set
 * operations. The three adding methods all end in Insert, which validates, builds the record and
 * enters it in both containers: the vector owns the records and fixes their order, while the name
 * map points at the same ones. CoerceTypes then rewrites the records of its own list and only
 * reads the other. Index columns are handled separately, by working out the kind of key descriptor
 * their locale and flags call for.
 */
#include "engine/sql/proxy/sql_field_defs.h"

#include "engine/dictionary/field_descriptors.h"
#include "engine/sql/tree/sql_node.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"

namespace kr {

namespace {

bool IsDefaultSizedString(TkrFieldType aType) noexcept { return krFieldTypeIn(aType, krStringFieldTypes); }

constexpr TkrFieldTypes kCharacterTypes = krStringFieldTypes | krFieldTypeBit(krtChar) |
                                          krFieldTypeBit(krtWideChar) | krFieldTypeBit(krtBlobMemo) |
                                          krFieldTypeBit(krtBlobWideMemo);

// Makes an independent descriptor, so the definition does not depend on the lifetime of the
// caller's locale. No locale stays nullptr.
std::unique_ptr<TkrLocaleDescriptor> CopyLocale(const TkrLocaleDescriptor* aSource) {
    if (aSource == nullptr) return nullptr;
    auto copy = std::make_unique<TkrLocaleDescriptor>(nullptr);
    copy->Assign(*aSource);
    return copy;
}

// The texts of two columns read alike: the same locale, compare flags and storage code page (a column
// without a locale of its own takes the default one).
bool TextsAgree(const TkrLocaleDescriptor* aLeft, const TkrLocaleDescriptor* aRight) {
    // Two missing locales agree without a comparison. If one is missing, a default-constructed
    // descriptor stands in for it, so a column with locale 1055 can still differ from one that has
    // none.
    if (aLeft == nullptr && aRight == nullptr) return true;
    const TkrLocaleDescriptor defaults(nullptr);
    const TkrLocaleDescriptor& left = aLeft != nullptr ? *aLeft : defaults;
    const TkrLocaleDescriptor& right = aRight != nullptr ? *aRight : defaults;
    return left.IsCompareable(right) && left.StorageCodepage() == right.StorageCodepage();
}

}  // namespace

// Both 8-bit string types end in the same wide type. Types that are already wide come back
// unchanged, so applying this twice does no harm.
TkrFieldType krSqlWideTextType(TkrFieldType aType) noexcept {
    if (aType == krtChar) return krtWideChar;
    if (aType == krtBlobMemo) return krtBlobWideMemo;
    if (aType == krtShortString || aType == krtNullString) return krtWideString;
    return aType;
}

bool krSqlIsCharacterType(TkrFieldType aType) noexcept { return krFieldTypeIn(aType, kCharacterTypes); }

const TkrLocaleDescriptor* krSqlCopiedLocale(const TkrFieldDescriptor& aField) {
    // A locale of the field's own is returned whatever its type; the inherited one is looked up
    // for character types alone.
    if (const TkrLocaleDescriptor* own = aField.LocaleDescriptor()) return own;
    return krSqlIsCharacterType(aField.Type()) ? aField.UsedLocaleDescriptor() : nullptr;
}

void TkrSqlFieldDefList::AddField(const TkrSqlFieldDefArgs& aArgs, const TkrLocaleDescriptor* aLocaleDesc) {
    TkrSqlFieldDefArgs args = aArgs;
    // Clears the aggregate mark on a local copy of the arguments. AddFieldOwned and InsertField
    // pass the mark through, so an aggregate column has to be added by one of those.
    args.aAggregate = false;
    Insert(Count(), args, CopyLocale(aLocaleDesc));
}

void TkrSqlFieldDefList::AddFieldOwned(const TkrSqlFieldDefArgs& aArgs,
                                       std::unique_ptr<TkrLocaleDescriptor> aLocaleDesc) {
    Insert(Count(), aArgs, std::move(aLocaleDesc));
}

void TkrSqlFieldDefList::InsertField(int32_t aIndex, const TkrSqlFieldDefArgs& aArgs,
                                     std::unique_ptr<TkrLocaleDescriptor> aLocaleDesc) {
    Insert(aIndex, aArgs, std::move(aLocaleDesc));
}

void TkrSqlFieldDefList::Insert(int32_t aIndex, const TkrSqlFieldDefArgs& aArgs,
                                std::unique_ptr<TkrLocaleDescriptor> aLocale) {
    // Concerns AutoInc columns alone; other types may carry any start and step. Start 0 with step
    // 5 raises the start message, before anything has been stored.
    if (aArgs.aType == krtAutoInc && (aArgs.aIncStart != 1 || aArgs.aIncStep != 1)) {
        if (aArgs.aIncStart == 0) throw os::Exception(u"AutoInc start needs to be larger than 0");
        if (aArgs.aIncStep == 0) throw os::Exception(u"AutoInc step needs to be larger than 0");
    }
    // An index equal to Count() is valid and appends.
    if (aIndex < 0 || aIndex > Count()) throw os::Exception(u"List index out of bounds");
    auto rec = std::make_unique<TkrSqlFieldDefProxyRec>();
    rec->fdName = std::u16string(aArgs.aName);
    rec->fdDescription = std::u16string(aArgs.aDescription);
    rec->fdType = aArgs.aType;
    // A string type given with 0 units gets 255, and one given with 10 keeps 10. For other types 0
    // stays 0.
    rec->fdUnits = IsDefaultSizedString(aArgs.aType) && aArgs.aUnit == 0 ? 255 : aArgs.aUnit;
    rec->fdDecimals = aArgs.aDec;
    rec->fdIncStart = aArgs.aIncStart;
    rec->fdIncStep = aArgs.aIncStep;
    rec->fdRequired = aArgs.aRequired;
    rec->fdDefaultType = aArgs.aDefaultType;
    rec->fdDefaultValue = aArgs.aDefaultValue;
    rec->fdInternalField = aArgs.aHidden;
    rec->fdLocaleDesc = std::move(aLocale);
    rec->fdAggregate = aArgs.aAggregate;
    rec->fdExpression = aArgs.Expression;
    // The name is claimed before the record enters the vector, so a duplicate raises with both
    // containers unchanged and the new record freed. The map's plain pointer stays valid when the
    // vector grows or shifts, since that moves the owning pointers and not the records.
    const auto [slot, added] = FieldNames.emplace(os::FoldCase(rec->fdName), rec.get());
    if (!added) throw os::EStringListError(u"String list does not allow duplicates");
    FieldList.insert(FieldList.begin() + aIndex, std::move(rec));
}

bool TkrSqlFieldDefList::FieldExists(std::u16string_view aFieldName) const {
    return FieldNames.contains(os::FoldCase(aFieldName));
}

void TkrSqlFieldDefList::SetRequired(std::u16string_view aFieldName) {
    const auto found = FieldNames.find(os::FoldCase(aFieldName));
    if (found == FieldNames.end())
        throw EkrInternalSQLException(u"Column not found:\"" + std::u16string(aFieldName) + u"\"");
    // The map points at the record the vector owns, so the change shows through GetField as well.
    found->second->fdRequired = true;
}

// Works from the first column to the last and changes this list in place. If a later pair is
// incompatible, the columns before it have already been coerced when the exception leaves.
void TkrSqlFieldDefList::CoerceTypes(const TkrSqlFieldDefList& aOther) {
    for (int32_t i = 0; i < Count(); ++i) {
        TkrSqlFieldDefProxyRec& a = GetField(i);
        const TkrSqlFieldDefProxyRec& b = aOther.GetField(i);
        if (!krFieldTypesCompatible(a.fdType, b.fdType))
            throw EkrInternalSQLException(u"Union/except/intersect error: Types " +
                                          std::u16string(krFieldTypeSqlNames[a.fdType].Primary) + u" and " +
                                          std::u16string(krFieldTypeSqlNames[b.fdType].Primary) +
                                          u" are not compatible. Fields " + a.fdName + u" / " + b.fdName);
        // The combined type has to be stored first, because the locale, units and decimals steps
        // below all test it rather than the original type.
        a.fdType = krFieldTypesCombined(a.fdType, b.fdType);
        // Texts of two code pages or locales meet in UTF-16 under no locale of either, so that no
        // character of one is lost to the other's code page.
        if (krSqlIsCharacterType(a.fdType) && !TextsAgree(a.fdLocaleDesc.get(), b.fdLocaleDesc.get())) {
            // Dropping the locale belongs with the wide type: the column's data then follows
            // neither side's code page. Where the texts agree, this side's type and locale stay.
            a.fdType = krSqlWideTextType(a.fdType);
            a.fdLocaleDesc.reset();
        }
        // Sized types take the larger length, so strings of 10 and 20 give 20. Other types keep
        // this side's units.
        if (krFieldTypeIn(a.fdType, krStringFieldTypes | krFieldTypeBit(krtByteArray) |
                                        krFieldTypeBit(krtBCD) | krFieldTypeBit(krtFmtBCD)))
            a.fdUnits = std::max(a.fdUnits, b.fdUnits);
        // Character decimals are a padding width and survive only if both sides have one: 1 and 0
        // give 0, 1 and 3 give 3. For other types the larger scale wins, so 0 and 2 give 2.
        if (krSqlIsCharacterType(a.fdType))
            a.fdDecimals = a.fdDecimals != 0 && b.fdDecimals != 0 ? std::max(a.fdDecimals, b.fdDecimals) : 0;
        else
            a.fdDecimals = std::max(a.fdDecimals, b.fdDecimals);
    }
}

TkrIndexFieldDef::TkrIndexFieldDef(int32_t AFieldIndex, bool ADescending, bool AIgnoreCase,
                                   bool AIgnoreKanaType, bool AIgnoreNonSpace, bool AIgnoreSymbols,
                                   bool AIgnoreWidth, uint32_t ALocale, bool AUseStringSort,
                                   TkrNullBehaviour aNullBehaviour)
    : ifdFieldIndex(AFieldIndex),
      ifdDescending(ADescending),
      ifdIgnoreCase(AIgnoreCase),
      ifdIgnoreKanaType(AIgnoreKanaType),
      ifdIgnoreNonSpace(AIgnoreNonSpace),
      ifdIgnoreSymbols(AIgnoreSymbols),
      ifdIgnoreWidth(AIgnoreWidth),
      ifdLocale(ALocale),
      ifdUseStringSort(AUseStringSort),
      ifdNullBehaviour(aNullBehaviour) {}

// Unpacks the flag word into the separate members through the other constructor. Ignoring case is
// not read from the word; it comes from its own argument.
TkrIndexFieldDef::TkrIndexFieldDef(int32_t AFieldIndex, bool ADescending, bool AIgnoreCase, uint32_t AFlags,
                                   uint32_t ALocale, TkrNullBehaviour aNullBehaviour)
    : TkrIndexFieldDef(AFieldIndex, ADescending, AIgnoreCase, (AFlags & krLocaleFlagIgnoreKanaType) != 0,
                       (AFlags & krLocaleFlagIgnoreNonSpace) != 0, (AFlags & krLocaleFlagIgnoreSymbols) != 0,
                       (AFlags & krLocaleFlagIgnoreWidth) != 0, ALocale,
                       (AFlags & krLocaleFlagUseStringSort) != 0, aNullBehaviour) {}

TkrSqlKeyFieldDescriptorType TkrIndexFieldDef::DescriptorTypeNeeded() const noexcept {
    // The extended kind is tested first, so a column with locale 1033 needs it even if ignoring
    // case is its only other option. Locale 0 and krLocaleSystemDefault do not count as a locale
    // of the column's own.
    if ((ifdLocale != 0 && ifdLocale != krLocaleSystemDefault) || ifdIgnoreKanaType || ifdIgnoreNonSpace ||
        ifdIgnoreSymbols || ifdIgnoreWidth || ifdUseStringSort)
        return kfdtExtendedText;
    return ifdIgnoreCase ? kfdtSimpleText : kfdtPlain;
}

}  // namespace kr
