#pragma once
// The pieces of data-definition statements: one column definition (TkrSqlTableElement, of CREATE TABLE and
// ALTER TABLE ... ADD), one table constraint (TkrSqlTableConstraint: PRIMARY KEY, UNIQUE, FOREIGN KEY or
// CHECK) and one column of CREATE INDEX (TkrSqlIndexElement). They hold what was read, resolve collation
// and character-set names on first use, and give their text and stream forms; the statements owning them
// act on their fields.
//
// Referential actions not written are RESTRICT; a table constraint read from a stream of version 1 (which
// carries no actions) restricts too.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/key_descriptors.h"
#include "engine/sql/proxy/sql_foreign_key.h"
#include "engine/sql/tree/sql_columns.h"
#include "engine/sql/tree/sql_default_type.h"
#include "engine/sql/tree/sql_node.h"

namespace kr {

class TkrSqlCondExp;
class TkrSqlCompareFlags;
class TkrSqlLiteral;

class TkrSqlTableElement : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlTableElement, TkrSqlNode)

    explicit TkrSqlTableElement(TkrSqlNode* aParent);
    ~TkrSqlTableElement() override;

    int32_t FCodepage = 0;  // 0 = none; resolved from FCharacterSet on first use
    TkrSqlName FCharacterSet;
    std::unique_ptr<TkrSqlColumn> FCol;
    TkrFieldType FDataType = krtInt32;
    int32_t FSize = 0;
    bool FRequired = false;
    bool FForeignKey = false;
    bool FPrimaryKey = false;
    bool FUniqueKey = false;
    int32_t FDecimalPlaces = 0;
    TkrSqlDefaultType FDefaultType = dtNull;
    std::unique_ptr<TkrSqlLiteral> FDefaultValue;  // dtLiteral only
    TkrSqlName FDescription;
    TkrSqlName FForeignKeyTable;
    uint32_t FLocale = 0;  // 0 = none; resolved from FCollationName on first use
    TkrSqlName FCollationName;
    std::unique_ptr<TkrSqlColumn> FForeignKeyColumn;
    TkrSqlReferenceAction FUpdateAction = raRestrict;
    TkrSqlReferenceAction FDeleteAction = raRestrict;
    TkrSqlName FConstraintNamePrimary;
    TkrSqlName FConstraintNameUnique;
    TkrSqlName FConstraintNameCheck;
    TkrSqlName FForeignConstraintName;
    std::unique_ptr<TkrSqlCondExp> FCheck;
    int32_t FIncStart = 1;
    int32_t FIncStep = 1;
    std::unique_ptr<TkrSqlCompareFlags> FCompareFlags;  // present exactly when COLLATE or LOCALE was written

    // The locale of the collation name; an unknown name: "Invalid collation name:%s".
    uint32_t GetLocale();
    // The code page of the character-set name; an unknown name: "Invalid character set:%s".
    int32_t GetCodepage();
    int32_t GetUnits() const noexcept { return FSize; }
    // The default literal's value in aContext; NULL for every other kind of default.
    os::Variant GetActualDefaultValue(TkrSqlContext* aContext);

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    // The resolving getters on a const node (Equals, ToString, streaming resolve the names too).
    uint32_t Locale() const { return const_cast<TkrSqlTableElement*>(this)->GetLocale(); }
    int32_t Codepage() const { return const_cast<TkrSqlTableElement*>(this)->GetCodepage(); }
};

// The kinds of table constraint, read from the fields in this order: a check condition, the primary flag,
// the unique flag, else a foreign key.
enum TkrSqlConstraintKind : uint8_t { ckCheck, ckPrimaryKey, ckUnique, ckForeignKey };

class TkrSqlTableConstraint : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlTableConstraint, TkrSqlNode)

    explicit TkrSqlTableConstraint(TkrSqlNode* aParent);
    ~TkrSqlTableConstraint() override;

    std::unique_ptr<TkrSqlCondExp> FCheck;
    TkrSqlName FForeignKeyTable;
    bool FPrimaryKey = false;
    bool FUnique = false;
    TkrSqlReferenceAction FUpdateAction = raRestrict;
    TkrSqlReferenceAction FDeleteAction = raRestrict;
    TkrSqlName FName;

    TkrSqlConstraintKind Kind() const noexcept;
    void AddColumn(std::unique_ptr<TkrSqlColumn> aCol) { FColumns.push_back(std::move(aCol)); }
    void AddForeignColumn(std::unique_ptr<TkrSqlColumn> aCol) { FForeignColumns.push_back(std::move(aCol)); }
    TkrSqlColumn* GetCol(int32_t aIndex) const { return FColumns.at(static_cast<size_t>(aIndex)).get(); }
    TkrSqlColumn* GetForeignCol(int32_t aIndex) const {
        return FForeignColumns.at(static_cast<size_t>(aIndex)).get();
    }
    int32_t ColumnCount() const noexcept { return static_cast<int32_t>(FColumns.size()); }
    int32_t ForeignColumnCount() const noexcept { return static_cast<int32_t>(FForeignColumns.size()); }
    // Frees the check, the columns of both lists and clears the referenced table.
    void Clear();

    int32_t GetVersion() const override { return 2; }
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::vector<std::unique_ptr<TkrSqlColumn>> FColumns;
    std::vector<std::unique_ptr<TkrSqlColumn>> FForeignColumns;
};

class TkrSqlIndexElement : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlIndexElement, TkrSqlNode)

    explicit TkrSqlIndexElement(TkrSqlNode* aParent);
    ~TkrSqlIndexElement() override;

    bool FIgnoreCase = false;
    std::unique_ptr<TkrSqlCompareFlags> FCompareFlags;
    TkrNullBehaviour FNullBehaviour = nbTop;
    TkrSqlName FCollationName;
    std::unique_ptr<TkrSqlColumn> FCol;
    bool FDescending = false;
    int32_t FLocaleInt = 0;  // 0 = none

    // The locale of the collation name, kept (also -1); an unknown name: "Unknown collation:%s".
    int32_t GetLocale();

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) override {
        aCallback(*this, aUserData);
    }
};

}  // namespace kr
