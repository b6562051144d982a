#pragma once
// The columns of a GROUP BY clause: a column of the FROM clause, optionally qualified by a table name,
// with an optional collation (a name and compare switches). The grouping itself is built from them by
// the SELECT's execution.
//
// A copy of a column (Assign, Clone) keeps its collation, compare switches and locale, so that a copied
// query groups as the original does. An unknown collation name raises on every read of Locale.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/sql/tree/sql_columns.h"
#include "engine/sql/tree/sql_node.h"

namespace kr {

class TkrSqlCompareFlags;
class TkrSqlTableProxy;
class TkrLocaleDescriptor;

class TkrSqlGroupColumn : public TkrSqlBaseColumn {
    KR_SQL_NODE_CLASS(TkrSqlGroupColumn, TkrSqlBaseColumn)

    explicit TkrSqlGroupColumn(TkrSqlNode* aParent);
    ~TkrSqlGroupColumn() override;

    TkrSqlCompareFlags* CompareFlags() const noexcept { return FCompareFlags.get(); }
    void SetCompareFlags(std::unique_ptr<TkrSqlCompareFlags> aFlags);
    int32_t LocaleInt() const noexcept { return FLocaleInt; }
    void SetLocaleInt(int32_t aValue) noexcept { FLocaleInt = aValue; }
    const TTokenRecord* CollationName() const noexcept { return FCollationName.Token(); }
    void SetCollationName(const TTokenRecord* aToken) noexcept { FCollationName.SetToken(aToken); }
    // The collation token's text without quotes while a token is held, else the stored name.
    std::u16string CollationNameStr() const { return FCollationName.Get(); }
    void SetCollationNameStr(std::u16string_view aName) { FCollationName.Set(aName); }
    // The collation's locale id, 0 without collation; "Unknown collation:<name>" for a name no locale has.
    uint32_t Locale();
    // "table.column", or the column alone.
    std::u16string QualifiedName(TkrSqlContext* aContext) const;

    void Assign(const TkrSqlNode& aSource) override;
    // Same table and column names (case-insensitive); collation and locale are not compared.
    bool Equals(const TkrSqlNode& aNode) const override;
    // The base column's names, the compare switches (optional node), the locale id, the collation name.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlCompareFlags> FCompareFlags;
    int32_t FLocaleInt = 0;
    TkrSqlName FCollationName;
};

class TkrSqlGroupColumnList : public TkrSqlNodeList {
    KR_SQL_NODE_CLASS(TkrSqlGroupColumnList, TkrSqlNodeList)

    explicit TkrSqlGroupColumnList(TkrSqlNode* aParent) : TkrSqlNodeList(aParent) {}

    TkrSqlGroupColumn* Column(int32_t aIndex) const {
        return static_cast<TkrSqlGroupColumn*>(GetItem(aIndex));
    }
    // "*", or a column of that name (case-insensitive; table names not looked at).
    bool Contains(TkrSqlContext* aContext, std::u16string_view aColName) const;
    // A column of that name that is unqualified or qualified by aTableName (ASCII case-insensitive).
    bool ContainsColumn(std::u16string_view aTableName, std::u16string_view aColumnName) const;
    std::unique_ptr<TkrSqlNode> Clone(TkrSqlNode* aParent) const override;
};

// Query-execution helpers shared by the row builder, the JOIN and the SELECT.

// aLocaleInt when set, else the locale id of the collation aCollationName (stored into aLocaleInt), else
// 0; an unknown collation raises "Unknown collation:<name>" and is not remembered.
uint32_t krCollationLocale(int32_t& aLocaleInt, std::u16string_view aCollationName);

// Whether columns of the two locales can be compared; aChosen receives the locale to compare under
// (nullptr for none or for locale id 0).
bool LocalesCompatible(const TkrLocaleDescriptor* aA, const TkrLocaleDescriptor* aB,
                       const TkrLocaleDescriptor*& aChosen);
bool LocalesCompatible(const TkrLocaleDescriptor* aA, const TkrLocaleDescriptor* aB);
// The part of aText before the first aCh and (in aTail) the part after it, both upper case; without aCh
// the answer is empty and aTail holds the whole text.
std::u16string SplitAtCharUpper(std::u16string_view aText, char16_t aCh, std::u16string& aTail);
// " (" + aText + ")", or empty for an empty text.
std::u16string ParenthesizedOrEmpty(std::u16string_view aText);
// The name of a table proxy in plan lines: "name (alias)", else "#INTERNAL_" and the proxy's identity.
std::u16string ProxyDisplayName(const TkrSqlTableProxy& aProxy);

// Enters the storable node classes of query execution in the node-class registry, once per process.
void krRegisterSqlQueryNodeClasses();

}  // namespace kr
