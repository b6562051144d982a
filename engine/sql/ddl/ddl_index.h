#pragma once
// CREATE INDEX and DROP INDEX: the table is opened exclusively and the index added or removed through
// the table proxy. CREATE [UNIQUE | PRIMARY] INDEX builds one key field per index element (UNIQUE and
// PRIMARY allow repeated NULL keys only; a PRIMARY index becomes the default and makes its columns
// required); a statement's own non-empty "#" table takes no index. DROP INDEX [IF EXISTS] t.ix never drops
// the index of a foreign key (that is ALTER TABLE ... DROP CONSTRAINT) nor one another table's foreign key
// uses, and a dropped default index leaves "Sequential Access Index" the default.
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/ddl/ddl_elements.h"
#include "engine/sql/ddl/ddl_nodes.h"

namespace kr {

class TkrSqlCREATEINDEX : public TkrSqlCREATE {
    KR_SQL_NODE_CLASS(TkrSqlCREATEINDEX, TkrSqlCREATE)

    explicit TkrSqlCREATEINDEX(TkrSqlNode* aParent);
    ~TkrSqlCREATEINDEX() override;

    bool FPrimary = false;
    TkrSqlName FIndexName;
    TkrSqlName FTableName;
    TkrSqlName FDatabaseName;
    bool FUnique = false;

    // Appends aElement and takes it.
    TkrSqlIndexElement* AddElement(std::unique_ptr<TkrSqlIndexElement> aElement);
    TkrSqlIndexElement* GetElement(int32_t aIndex) const { return ElementList.at(size_t(aIndex)).get(); }
    int32_t ElementCount() const noexcept { return static_cast<int32_t>(ElementList.size()); }
    void Clear() { ElementList.clear(); }

    std::u16string IndexNameStr() const { return FIndexName.Get(); }
    std::u16string TableNameStr() const { return FTableName.Get(); }
    std::u16string DatabaseNameStr() const { return DatabaseNameOf(FDatabaseName); }

    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;

    void Assign(const TkrSqlNode& aSource) override;
    // Same class, table and database names without regard to case, UNIQUE, PRIMARY and pairwise equal
    // elements; the index name is not compared.
    bool Equals(const TkrSqlNode& aNode) const override;
    // UNIQUE, PRIMARY (Booleans), index, table and database name (strings), the element count (int32)
    // and each element (node).
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // "CREATE[ UNIQUE] INDEX ix ON t (elements)"; PRIMARY and the database are not printed.
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) override {
        aCallback(*this, aUserData);
    }

  private:
    std::vector<std::unique_ptr<TkrSqlIndexElement>> ElementList;
};

class TkrSqlDROPINDEX : public TkrSqlDROP {
    KR_SQL_NODE_CLASS(TkrSqlDROPINDEX, TkrSqlDROP)

    explicit TkrSqlDROPINDEX(TkrSqlNode* aParent) : TkrSqlDROP(aParent) {}

    bool FCheckExists = false;
    TkrSqlName FIndexName;
    TkrSqlName FTableName;
    TkrSqlName FDatabaseName;

    std::u16string IndexNameStr() const { return FIndexName.Get(); }
    std::u16string TableNameStr() const { return FTableName.Get(); }
    std::u16string DatabaseNameStr() const { return DatabaseNameOf(FDatabaseName); }

    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;

    void Assign(const TkrSqlNode& aSource) override;
    // Same class, the three names without regard to case, IF EXISTS.
    bool Equals(const TkrSqlNode& aNode) const override;
    // Database, index and table name (strings), IF EXISTS (Boolean).
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // "DROP INDEX [IF EXISTS ][db.]t.ix"
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) override {
        aCallback(*this, aUserData);
    }
};

}  // namespace kr
