#pragma once
// Column and index-column definitions passed between the SQL nodes and the proxies.
//
// TkrSqlFieldDefList is an ordered list of column definitions from which the database proxy builds a data
// dictionary (CREATE TABLE, result tables, set operations); names are unique without regard to case, a
// second one raises the name list's duplicate error. CoerceTypes reconciles the column types of two lists
// position by position (the terms of UNION, EXCEPT and INTERSECT).
//
// TkrIndexFieldDef describes one key column of an index to be built, and which kind of key-field
// descriptor that column needs.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/dictionary/field_types.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/sql/tree/sql_default_type.h"
#include "platform/variant.h"

namespace kr {

struct TkrSqlFieldDefProxyRec {
    std::u16string fdName;
    std::u16string fdDescription;
    TkrFieldType fdType = krtInt32;
    int32_t fdUnits = 0;
    int32_t fdDecimals = 0;
    int32_t fdIncStart = 1;
    int32_t fdIncStep = 1;
    bool fdRequired = false;
    TkrSqlDefaultType fdDefaultType = dtNull;
    os::Variant fdDefaultValue;
    // Hidden from clients (the built field's fdNoClientAccess).
    bool fdInternalField = false;
    // The column's locale; nullptr for none.
    std::unique_ptr<TkrLocaleDescriptor> fdLocaleDesc;
    bool fdAggregate = false;
    // The expression that computes the column of a result table (not owned).
    void* fdExpression = nullptr;
};

// Arguments of one column definition.
struct TkrSqlFieldDefArgs {
    std::u16string_view aName;
    std::u16string_view aDescription;
    TkrFieldType aType = krtInt32;
    int32_t aUnit = 0;
    int32_t aDec = 0;
    int32_t aIncStart = 1;
    int32_t aIncStep = 1;
    bool aRequired = false;
    TkrSqlDefaultType aDefaultType = dtNull;
    os::Variant aDefaultValue;
    bool aHidden = false;
    bool aAggregate = false;
    void* Expression = nullptr;
};

class TkrSqlFieldDefList {
  public:
    TkrSqlFieldDefList() = default;
    TkrSqlFieldDefList(const TkrSqlFieldDefList&) = delete;
    TkrSqlFieldDefList& operator=(const TkrSqlFieldDefList&) = delete;

    int32_t Count() const noexcept { return static_cast<int32_t>(FieldList.size()); }

    // Appends; the list keeps a copy of aLocaleDesc (may be nullptr).
    void AddField(const TkrSqlFieldDefArgs& aArgs, const TkrLocaleDescriptor* aLocaleDesc = nullptr);
    // Appends; aLocaleDesc passes to the list.
    void AddFieldOwned(const TkrSqlFieldDefArgs& aArgs, std::unique_ptr<TkrLocaleDescriptor> aLocaleDesc);
    // Inserts at aIndex; aLocaleDesc passes to the list.
    void InsertField(int32_t aIndex, const TkrSqlFieldDefArgs& aArgs,
                     std::unique_ptr<TkrLocaleDescriptor> aLocaleDesc = nullptr);

    TkrSqlFieldDefProxyRec& GetField(int32_t aIndex) const {
        return *FieldList.at(static_cast<size_t>(aIndex));
    }
    bool FieldExists(std::u16string_view aFieldName) const;
    // Marks a column NOT NULL; an unknown name raises "Column not found:"<name>"".
    void SetRequired(std::u16string_view aFieldName);
    // Reconciles this list's types with aOther's (which has at least as many columns), position by
    // position; incompatible types raise the set-operation message.
    void CoerceTypes(const TkrSqlFieldDefList& aOther);

  private:
    void Insert(int32_t aIndex, const TkrSqlFieldDefArgs& aArgs,
                std::unique_ptr<TkrLocaleDescriptor> aLocale);

    std::vector<std::unique_ptr<TkrSqlFieldDefProxyRec>> FieldList;
    // Folded names of the definitions.
    std::unordered_map<std::u16string, TkrSqlFieldDefProxyRec*> FieldNames;
};

// The kind of key-field descriptor an index column needs.
enum TkrSqlKeyFieldDescriptorType { kfdtPlain, kfdtSimpleText, kfdtExtendedText };

// The default locale ids (0 and LOCALE_SYSTEM_DEFAULT).
inline constexpr uint32_t krLocaleSystemDefault = 2048;

class TkrIndexFieldDef {
  public:
    TkrIndexFieldDef(int32_t AFieldIndex, bool ADescending, bool AIgnoreCase, bool AIgnoreKanaType,
                     bool AIgnoreNonSpace, bool AIgnoreSymbols, bool AIgnoreWidth, uint32_t ALocale,
                     bool AUseStringSort, TkrNullBehaviour aNullBehaviour);
    // The four ignore flags and string sort from a string-comparison flag word.
    TkrIndexFieldDef(int32_t AFieldIndex, bool ADescending, bool AIgnoreCase, uint32_t AFlags,
                     uint32_t ALocale, TkrNullBehaviour aNullBehaviour);

    TkrSqlKeyFieldDescriptorType DescriptorTypeNeeded() const noexcept;

    int32_t ifdFieldIndex;
    bool ifdDescending;
    bool ifdIgnoreCase;
    bool ifdIgnoreKanaType;
    bool ifdIgnoreNonSpace;
    bool ifdIgnoreSymbols;
    bool ifdIgnoreWidth;
    uint32_t ifdLocale;
    bool ifdUseStringSort;
    TkrNullBehaviour ifdNullBehaviour;
};

// The wide (UTF-16) form of an 8-bit text type; any other type as it is.
TkrFieldType krSqlWideTextType(TkrFieldType aType) noexcept;

// Character types: their decimals are a padding width.
bool krSqlIsCharacterType(TkrFieldType aType) noexcept;

// The locale a copy of aField takes: its own, or for a text the one it inherits from its table, in whose
// code page its bytes are stored; nullptr when there is none.
const TkrLocaleDescriptor* krSqlCopiedLocale(const TkrFieldDescriptor& aField);

}  // namespace kr
