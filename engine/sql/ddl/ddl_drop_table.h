#pragma once
// DROP TABLE [IF EXISTS] [db.]t [RESTRICT]: refused while a stored object or another table's foreign key
// refers to the table (a statement's own "#" table is not asked about); then the table's foreign keys
// are taken off the tables they point to and the table is deleted, and only once it is gone are its
// triggers deleted. A delete that fails puts the foreign keys back, so that a failed DROP TABLE leaves
// the schema as it was.
#include <string>

#include "engine/sql/ddl/ddl_nodes.h"

namespace kr {

class TkrSqlDROPTABLE : public TkrSqlDROP {
    KR_SQL_NODE_CLASS(TkrSqlDROPTABLE, TkrSqlDROP)

    explicit TkrSqlDROPTABLE(TkrSqlNode* aParent) : TkrSqlDROP(aParent) {}

    bool FCheckExists = false;
    TkrSqlName FTableName;
    TkrSqlName FDatabaseName;

    std::u16string TableNameStr() const { return FTableName.Get(); }
    std::u16string DatabaseNameStr() const { return DatabaseNameOf(FDatabaseName); }
    // " at line %d, pos %d" of the table name; empty without token.
    std::u16string LocationStr() const { return FTableName.Location(); }

    // The statements before this one in its block are unbound before it runs.
    bool NeedsUnbinding() const override { return true; }
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;

    void Assign(const TkrSqlNode& aSource) override;
    // Same class, table and database names without regard to case, IF EXISTS.
    bool Equals(const TkrSqlNode& aNode) const override;
    // Table name (string), IF EXISTS (Boolean); the database is not stored.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // "DROP TABLE [IF EXISTS ]t"
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) override {
        aCallback(*this, aUserData);
    }
};

}  // namespace kr
