#pragma once
// The error-handling statements of procedural SQL.
//
// TRY statements CATCH condition [statements] {CATCH condition [statements]} END (TkrSqlTRY with its
// TkrSqlCatchBlock parts) runs its protected statements under a main-block scope of the context. An error
// that leaves them (any os::Exception; other objects pass untouched) is kept in the context - a SIGNAL
// as its own text with code 15507, any other error as its full message with its engine code (0 for
// errors without one) - where ERROR_MESSAGE and ERROR_CODE read it. The first CATCH whose condition is
// true (unknown does not select) runs its statements, whose answer is the statement's; a CATCH without
// statements swallows the error; when none is true the error is raised again unchanged. A non-zero answer
// of the protected statements counts as an error of that code. CATCH conditions must be Boolean
// ("CATCH phrases must be Boolean expressions", EkrSqlTestException), checked when the statement is bound
// and, for a statement that was not bound, before it first runs.
//
// SIGNAL expression (TkrSqlTHROW) raises EkrSqlSignalException 15507 with the value's text (a NULL value
// gives the code's own message, "A SIGNAL has been raised"). Through the statement object the client
// receives the code and the text, which is how a trigger vetoes a write.
//
// ASSERT TABLE a = TABLE b [IGNORE ORDER] (TkrSqlAssertion) opens both tables read-only and raises
// EkrSqlTestException with the first difference: column count, then the name, type and size of each
// column, then (with IGNORE ORDER over copies sorted on all their sortable columns) the first differing
// value in walking order, then the row counts. A table that cannot be opened is the statement error
// "Unable to open table: "<name>" ".
//
// Node streams (version 1): TRY the protected block, an int32 count and the CATCH parts; a CATCH part its
// condition and its optional handler; SIGNAL its expression; ASSERT both names as long strings and the
// IGNORE ORDER flag as one byte.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/exceptions.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_columns.h"

namespace kr {

class TkrSqlCondExp;
class TkrSqlSimpleExpression;
struct TkrSqlExecScope;

// The error code of SIGNAL ("A SIGNAL has been raised").
inline constexpr uint32_t krSqlSignalErrorCode = 15507;

KR_DECLARE_EXCEPTION(EkrSqlSignalException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrSqlTestException, EkrBaseException);

class TkrSqlCatchBlock : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlCatchBlock, TkrSqlNode)

    explicit TkrSqlCatchBlock(TkrSqlNode* aParent);
    ~TkrSqlCatchBlock() override;

    std::unique_ptr<TkrSqlStatementBlock> FHandler;  // nullptr for a CATCH without statements
    std::unique_ptr<TkrSqlCondExp> FCatchPhrase;

    TkrSqlCondExp* CatchPhrase() const noexcept { return FCatchPhrase.get(); }
    TkrSqlStatementBlock* Handler() const noexcept { return FHandler.get(); }

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // "CATCH " + the condition + " " + the handler's statements (each followed by "; ").
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
};

class TkrSqlTRY : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlTRY, TkrSqlRootNode)

    explicit TkrSqlTRY(TkrSqlNode* aParent);
    ~TkrSqlTRY() override;

    std::unique_ptr<TkrSqlStatementBlock> FProtectedBlock;
    std::vector<std::unique_ptr<TkrSqlCatchBlock>> CatchBlocks;

    // Appends a part created under this statement; answers it.
    TkrSqlCatchBlock* AddCatchBlock(std::unique_ptr<TkrSqlCatchBlock> aCatchBlock);
    TkrSqlCatchBlock* GetCatchBlock(int32_t aIndex) const {
        return CatchBlocks.at(static_cast<size_t>(aIndex)).get();
    }
    int32_t CatchBlockCount() const noexcept { return static_cast<int32_t>(CatchBlocks.size()); }
    TkrSqlStatementBlock* ProtectedBlock() const noexcept { return FProtectedBlock.get(); }

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Checks the CATCH conditions. The statements inside bind when they run, so that the errors of their
    // binding are caught as well.
    void Bind(bool aPrebinding, TkrSqlContext* aContext) override;
    void Unbind() override;
    bool Simplify(TkrSqlContext* aContext) override;
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // "TRY " + the protected statements + each CATCH part + "END".
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    void CheckCatchPhrases(TkrSqlContext* aContext);
    // Runs aBlock under aScope, which is pushed for the run and popped afterwards on every path.
    uint32_t RunUnderScope(TkrSqlStatementBlock& aBlock, TkrSqlExecScope& aScope, TkrSqlContext& aContext,
                           bool aLiveResult, TkrAbstractCursor*& aCursor, int32_t& aRecordsRead,
                           int32_t& aRowsAffected);

    bool fPhrasesChecked = false;
};

class TkrSqlTHROW : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlTHROW, TkrSqlRootNode)

    explicit TkrSqlTHROW(TkrSqlNode* aParent);
    ~TkrSqlTHROW() override;

    std::unique_ptr<TkrSqlSimpleExpression> FExceptionTextExp;
    TkrSqlSimpleExpression* ExceptionTextExp() const noexcept { return FExceptionTextExp.get(); }

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void Bind(bool, TkrSqlContext*) override {}
    void Unbind() override;
    bool Simplify(TkrSqlContext* aContext) override;
    bool RefersTo(std::u16string_view) override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) override { return false; }
    // Never answers: raises EkrSqlSignalException.
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
};

class TkrSqlAssertion : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlAssertion, TkrSqlRootNode)

    explicit TkrSqlAssertion(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}

    const TTokenRecord* TableName1() const noexcept { return FTableName1.Token(); }
    void SetTableName1(const TTokenRecord* aToken) noexcept { FTableName1.SetToken(aToken); }
    std::u16string TableName1Str() const { return FTableName1.Get(); }
    void SetTableName1Str(std::u16string_view aName) { FTableName1.Set(aName); }
    const TTokenRecord* TableName2() const noexcept { return FTableName2.Token(); }
    void SetTableName2(const TTokenRecord* aToken) noexcept { FTableName2.SetToken(aToken); }
    std::u16string TableName2Str() const { return FTableName2.Get(); }
    void SetTableName2Str(std::u16string_view aName) { FTableName2.Set(aName); }
    bool IgnoreOrder() const noexcept { return FIgnoreOrder; }
    void SetIgnoreOrder(bool aValue) noexcept { FIgnoreOrder = aValue; }

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void Bind(bool, TkrSqlContext*) override {}
    void Unbind() override {}
    bool Simplify(TkrSqlContext*) override { return false; }
    // Either table name, without regard to case.
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view, std::u16string_view) override { return false; }
    // Answers 0 when the tables are equal.
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) override {
        aCallback(*this, aUserData);
    }

  private:
    TkrSqlName FTableName1;
    TkrSqlName FTableName2;
    bool FIgnoreOrder = false;
};

// Enters the four node classes in the node-class registry (once).
void krRegisterErrorHandlingStatements();

}  // namespace kr
