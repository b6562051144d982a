#pragma once
// What the data-definition statements share: the CREATE, DROP and ALTER bases with their one check (no
// data definition inside an ATOMIC block), the name pair in which every name of these nodes is kept, the
// LIKE item of CREATE TABLE and the registration of the storable data-definition nodes.
//
// Names are kept as TkrSqlName pairs (token as written, or a string once set or read from a stream).
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/sql/tree/sql_columns.h"
#include "engine/sql/tree/sql_root_node.h"

namespace kr {

// A name read from a stream or set by the program: a string without token.
TkrSqlName krSqlStoredName(std::u16string_view aValue);

// Refuses, while the thread runs in no-processing mode, with aStatementName + " not supported in no
// processing mode".
void CheckNoProcessingMode(std::u16string_view aStatementName);

// The base of CREATE, DROP and ALTER statements. Every such statement is data definition.
class TkrSqlDDLRootNode : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlDDLRootNode, TkrSqlRootNode)

    explicit TkrSqlDDLRootNode(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}

    bool IsDDLStatement() const override { return true; }
    // Data definition binds nothing, refers to no table or column itself and simplifies nothing.
    void Bind(bool, TkrSqlContext*) override {}
    bool RefersTo(std::u16string_view) override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) override { return false; }
    bool Simplify(TkrSqlContext*) override { return false; }
    void Unbind() override {}
    // A data-definition statement below a statement block that is ATOMIC (at any depth) is refused with
    // "DDL statements not allowed in ATOMIC blocks".
    virtual void CheckDDLAllowed() const;
    // The database name of aName, or the proxy's default database (set by USE) when it is empty.
    std::u16string DatabaseNameOf(const TkrSqlName& aName) const;
};

// CREATE statements end the chain of context parents: nodes inside do not bind columns past them.
class TkrSqlCREATE : public TkrSqlDDLRootNode {
    KR_SQL_NODE_CLASS(TkrSqlCREATE, TkrSqlDDLRootNode)
    using TkrSqlDDLRootNode::TkrSqlDDLRootNode;
    bool IsContextBoundary() const override { return true; }
};

class TkrSqlDROP : public TkrSqlDDLRootNode {
    KR_SQL_NODE_CLASS(TkrSqlDROP, TkrSqlDDLRootNode)
    using TkrSqlDDLRootNode::TkrSqlDDLRootNode;
};

class TkrSqlALTER : public TkrSqlDDLRootNode {
    KR_SQL_NODE_CLASS(TkrSqlALTER, TkrSqlDDLRootNode)
    using TkrSqlDDLRootNode::TkrSqlDDLRootNode;
};

// The LIKE item of CREATE TABLE: the table whose columns are copied, the database holding it (empty: the
// statement's) and the number of column definitions before the item, where the copied columns go.
class TkrSqlCloneName : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlCloneName, TkrSqlNode)

    explicit TkrSqlCloneName(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}

    TkrSqlName FTableName;
    TkrSqlName FSchemaName;
    int32_t FIndex = 0;

    std::u16string TableNameStr() const { return FTableName.Get(); }
    void SetTableNameStr(std::u16string_view aValue) { FTableName.Set(aValue); }
    std::u16string SchemaNameStr() const { return FSchemaName.Get(); }
    void SetSchemaNameStr(std::u16string_view aValue) { FSchemaName.Set(aValue); }

    void Assign(const TkrSqlNode& aSource) override;
    // Same class, names equal without regard to case, the same position.
    bool Equals(const TkrSqlNode& aNode) const override;
    // schema name, table name (strings), position (int32).
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // "LIKE [schema.]table"
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) override {
        aCallback(*this, aUserData);
    }
};

// Enters the storable data-definition nodes in the node-class registry, once however often called.
void krRegisterSqlDdlNodeClasses();

}  // namespace kr
