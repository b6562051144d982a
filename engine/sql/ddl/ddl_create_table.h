#pragma once
// CREATE TABLE: the definition shape (storage clauses, column definitions, table constraints and LIKE
// items) is checked and turned into a column-definition list, a key list, check and foreign-key lists
// that the database proxy's CreateTable builds into a table. Keys name columns by their position in the
// column list as built (LIKE fields included); a foreign key that refers to the new table itself is added
// once the table exists. LIKE items copy the fields of another table where they stand. The copy shape
// (CREATE TABLE t [(names)] AS (SELECT ...) WITH [NO] DATA) builds the query's result and copies it into
// the new table (its structure only with NO DATA), the columns renamed in order by the name list; a
// table of that name is refused.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/ddl/ddl_elements.h"
#include "engine/sql/ddl/ddl_nodes.h"

namespace kr {

class TkrSqlDatabaseProxy;

class TkrSqlCREATETABLE : public TkrSqlCREATE {
    KR_SQL_NODE_CLASS(TkrSqlCREATETABLE, TkrSqlCREATE)

    explicit TkrSqlCREATETABLE(TkrSqlNode* aParent);
    ~TkrSqlCREATETABLE() override;

    uint32_t FDefaultLocale = 0;
    int32_t FDefaultCodepage = 0;
    TkrSqlName FDefaultCollationName;
    TkrSqlName FDefaultCharacterSet;
    std::unique_ptr<TkrSqlCompareFlags> FDefaultCompareFlags;
    TkrSqlName FTableName;
    TkrSqlName FDatabaseName;
    int32_t FBlockSize = 4;  // KB
    bool FEmptySubQuery = false;
    int32_t FInitialSize = 4;
    int32_t FGrowSize = 1;
    TkrSqlName FTableDescription;
    TkrSqlName FEncryptionEngine;
    TkrSqlName FEncryptionKey;
    TkrSqlName FStorageEngine;
    // Copy shape: the query (a SELECT block) and the new column names (TkrSqlInsertItem nodes; may be
    // absent).
    std::unique_ptr<TkrSqlNode> FSubQuery;
    std::unique_ptr<TkrSqlNodeList> FSubQueryColumnList;
    // The query has been bound.
    bool Bound = false;
    // Appends a name to the copy shape's column-name list.
    void AddSubQueryColumn(const TTokenRecord* aName);

    TkrSqlTableElement* AddElement(std::unique_ptr<TkrSqlTableElement> aElement);
    TkrSqlTableConstraint* AddConstraint(std::unique_ptr<TkrSqlTableConstraint> aConstraint);
    // A LIKE item at the current number of column definitions.
    TkrSqlCloneName* AddCloneName(const TTokenRecord* aSchemaName, const TTokenRecord* aTableName);
    int32_t ElementCount() const noexcept { return static_cast<int32_t>(ElementList.size()); }
    int32_t ConstraintCount() const noexcept { return static_cast<int32_t>(Constraints.size()); }
    TkrSqlTableElement* GetElement(int32_t aIndex) const { return ElementList.at(size_t(aIndex)).get(); }
    TkrSqlTableConstraint* GetConstraint(int32_t aIndex) const {
        return Constraints.at(size_t(aIndex)).get();
    }
    // The first column definition of that name (without regard to case); -1 when none.
    int32_t ColumnIndex(std::u16string_view aColumn) const;
    void Clear();

    std::u16string TableNameStr() const { return FTableName.Get(); }
    std::u16string DatabaseNameStr() const { return DatabaseNameOf(FDatabaseName); }
    std::u16string TableNameLocation() const { return FTableName.Location(); }
    int32_t DefaultCodepage();
    uint32_t DefaultLocale();

    // A table whose name begins with a single '#' is the statement's own and not data definition.
    bool IsDDLStatement() const override;
    // A temporary table too is a table the statements after it may name.
    bool ChangesSchema() const override { return true; }
    // Binds the query of the copy shape once; a failure other than an ambiguity is left for Execute.
    void Bind(bool aPrebinding, TkrSqlContext* aContext) override;
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    bool RefersTo(std::u16string_view) override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) override { return false; }
    bool Simplify(TkrSqlContext*) override { return false; }
    void Unbind() override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    void ExecuteCopy(TkrSqlContext* aContext, TkrSqlDatabaseProxy& aDatabase);

    std::vector<std::unique_ptr<TkrSqlTableElement>> ElementList;
    std::vector<std::unique_ptr<TkrSqlTableConstraint>> Constraints;
    std::vector<std::unique_ptr<TkrSqlCloneName>> CloneNames;
};

}  // namespace kr
