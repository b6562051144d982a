#pragma once
// ALTER TABLE: one alteration of one table - add, change or drop a column, add or drop a constraint, set
// a column's or the table's description, or rename the table. Every change of structure is a restructure
// of the table into an edited copy of its dictionary (the table proxy's ALTER helpers), never an edit in
// place, so that a failed change leaves the table as it was.
//
// Before a column is dropped, and before a column or the table is renamed or a column recast, whatever
// refers to it is asked: the stored objects of the catalog, the table's indexes (for columns) and the
// other tables' foreign keys. Dropping is refused whatever the qualifier; renaming and recasting are
// refused unless IGNORE was written (no qualifier checks as RESTRICT does). An added column gets its
// CHECK condition and keeps its constraint names as in CREATE TABLE; an unknown character set or collation
// of a recast is refused by name.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/sql/ddl/ddl_elements.h"
#include "engine/sql/ddl/ddl_nodes.h"

namespace kr {

class TkrSqlLiteral;

// The kinds of alteration; stored as their number.
enum TkrSqlAlteration : int32_t {
    saAdd,
    saAlter,
    saDrop,
    saAddConstraint,
    saDropConstraint,
    saSetColumnDescription,
    saSetTableDescription,
    saRenameTable
};
// The qualifier of a rename or recast; stored as its number.
enum TkrSqlAccessQualifier : int32_t { aqNopref, aqIgnore, aqRestrict };

class TkrSqlALTERTABLE : public TkrSqlALTER {
    KR_SQL_NODE_CLASS(TkrSqlALTERTABLE, TkrSqlALTER)

    explicit TkrSqlALTERTABLE(TkrSqlNode* aParent);
    ~TkrSqlALTERTABLE() override;

    bool FAddRequired = false;
    bool FDropRequired = false;
    TkrSqlAlteration FAlteration = saAdd;
    bool FCheckExists = false;
    std::unique_ptr<TkrSqlColumn> FCol;
    TkrSqlName FColumnDescription;
    std::unique_ptr<TkrSqlTableConstraint> FConstraintToAdd;
    TkrSqlName FConstraintToDrop;
    TkrSqlDefaultType FDefaultType = dtNull;
    std::unique_ptr<TkrSqlLiteral> FDefaultValue;
    bool FDropDefault = false;
    std::unique_ptr<TkrSqlTableElement> FElementToAdd;
    TkrSqlName FTableDescription;
    TkrSqlName FTableName;
    TkrSqlName FDatabaseName;
    TkrSqlName FConstraintName;
    bool FChangeType = false;
    bool FChangeName = false;
    int32_t FCodepage = 0;
    TkrSqlName FCollationName;
    TkrSqlName FCharacterSet;
    int32_t FLocale = 0;
    TkrFieldType FDataType = krtInt32;
    int32_t FDecimalPlaces = 0;
    int32_t FSize = 0;
    std::unique_ptr<TkrSqlCompareFlags> FCompareFlags;
    TkrSqlName FNewName;
    TkrSqlAccessQualifier AccessQualifier = aqNopref;
    bool BestFit = false;

    std::u16string TableNameStr() const { return FTableName.Get(); }
    std::u16string DatabaseNameStr() const { return DatabaseNameOf(FDatabaseName); }
    std::u16string NewNameStr() const { return FNewName.Get(); }
    // The code page of the recast: as written, else that of the character set; an unknown character set
    // is refused with "Invalid character set:%s".
    int32_t NewCodePage();
    // The locale of the recast: as written, else that of the collation; an unknown collation is refused
    // with "Invalid collation name:%s".
    int32_t NewLocale();
    // Frees the column, the default, the column definition and the constraint.
    void Clear();

    int32_t GetVersion() const override { return 2; }
    bool NeedsUnbinding() const override { return true; }
    // 0, or for a rename of the table the engine's answer to it.
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    class Run;
};

}  // namespace kr
