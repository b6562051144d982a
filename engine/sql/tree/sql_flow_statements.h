#pragma once
// The statements that steer procedural execution through the scopes of the execution context: LEAVE
// (TkrSqlBreakStatement) ends the innermost loop, ITERATE (TkrSqlContinueStatement) ends the current pass
// of the innermost loop, RETURN (TkrSqlRETURN) ends the routine body (its optional value or query is kept
// for the routine that runs it). Each breaks the scopes it leaves; the statement lists and loops that own
// those scopes see them broken and stop. Used outside a loop (or, for RETURN, outside a routine body)
// they raise the context's errors.
//
// TkrSqlSimpleStatement is the base of statements without tables or bindings of their own: binding,
// simplifying and unbinding do nothing, and they refer to no table.
#include <memory>
#include <string>

#include "engine/sql/tree/sql_root_node.h"

namespace kr {

class TkrSqlSimpleStatement : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlSimpleStatement, TkrSqlRootNode)

    explicit TkrSqlSimpleStatement(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}

    void Bind(bool, TkrSqlContext*) override {}
    void Unbind() override {}
    bool Simplify(TkrSqlContext*) override { return false; }
    bool RefersTo(std::u16string_view) override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) override { return false; }
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override { return &aNode.ClassType() == &ClassType(); }
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) override {
        aCallback(*this, aUserData);
    }
};

// The nearest enclosing CREATE FUNCTION node of aNode, nullptr when none.
TkrSqlNode* krOwnerFunctionOf(const TkrSqlNode& aNode);

class TkrSqlBreakStatement : public TkrSqlSimpleStatement {
    KR_SQL_NODE_CLASS(TkrSqlBreakStatement, TkrSqlSimpleStatement)

    explicit TkrSqlBreakStatement(TkrSqlNode* aParent) : TkrSqlSimpleStatement(aParent) {}
    // The nearest enclosing CREATE FUNCTION (cached; for scripts, execution does not use it); "BREAK may
    // not appear in a non-function block" without one.
    TkrSqlNode* OwnerFunction();
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    std::u16string ToString() const override { return u"BREAK"; }

  private:
    TkrSqlNode* FOwnerFunction = nullptr;
};

class TkrSqlContinueStatement : public TkrSqlSimpleStatement {
    KR_SQL_NODE_CLASS(TkrSqlContinueStatement, TkrSqlSimpleStatement)

    explicit TkrSqlContinueStatement(TkrSqlNode* aParent) : TkrSqlSimpleStatement(aParent) {}
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    std::u16string ToString() const override { return u"CONTINUE"; }
};

class TkrSqlRETURN;
// What RETURN does with its value or query before it ends the routine body (the routines install it):
// a function's result is set, a query's cursor and counts become the routine's.
using TkrSqlReturnValueHandler = uint32_t (*)(TkrSqlRETURN& aReturn, TkrSqlContext& aContext,
                                              bool aLiveResult, TkrAbstractCursor*& aCursor,
                                              int32_t& aRecordsRead, int32_t& aRowsAffected);
// Installs the handler (nullptr: none); answers the previous one.
TkrSqlReturnValueHandler krSetSqlReturnValueHandler(TkrSqlReturnValueHandler aHandler) noexcept;

class TkrSqlRETURN : public TkrSqlSimpleStatement {
    KR_SQL_NODE_CLASS(TkrSqlRETURN, TkrSqlSimpleStatement)

    explicit TkrSqlRETURN(TkrSqlNode* aParent) : TkrSqlSimpleStatement(aParent) {}

    std::unique_ptr<TkrSqlNode> FCondExp;  // RETURN value, nullptr without
    std::unique_ptr<TkrSqlNode> FSelect;   // RETURN (query), nullptr without

    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Both parts as optional node frames.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
};

}  // namespace kr
