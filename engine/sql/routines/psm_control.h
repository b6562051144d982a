#pragma once
// Branches and loops of procedural SQL: IF ... ELSEIF ... ELSE ... END IF (TkrSqlIfStatement with its
// TkrSqlElseIfBlock branches), WHILE ... DO ... END WHILE (TkrSqlWHILE) and REPEAT ... UNTIL ... END
// REPEAT (TkrSqlREPEAT).
//
// A condition is met only when it is true: unknown (NULL) counts as false. A branch runs its statement
// list in a block scope of the context; a loop runs its body in a loop scope, so that LEAVE ends the loop
// and ITERATE its current pass (the scopes inside the loop are broken, the statement lists there stop).
// Every pushed scope is popped on every way out, exceptions included. A non-zero result of a body ends
// the loop and is answered unchanged. The loops check no deadline of their own: the statement lists of
// their bodies check the thread's deadline before every statement.
//
// The loops derive from TkrPSMSqlStatementBlock, a statement block whose own list stays empty (their
// statements are in their body).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/tree/sql_block.h"

namespace kr {

class TkrSqlCondExp;
struct TkrSqlExecScope;

// Whether a column reference or query inside the expression aExpression reads the table aTableName (and
// the column aColumnName when given).
bool krExpressionRefersTo(TkrSqlNode& aExpression, std::u16string_view aTableName,
                          const std::u16string_view* aColumnName = nullptr);

class TkrSqlElseIfBlock : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlElseIfBlock, TkrSqlNode)

    explicit TkrSqlElseIfBlock(TkrSqlNode* aParent);
    ~TkrSqlElseIfBlock() override;

    TkrSqlCondExp* Condition() const noexcept { return FCondition.get(); }
    TkrSqlStatementBlock* Block() const noexcept { return FBlock.get(); }
    void SetParts(std::unique_ptr<TkrSqlCondExp> aCondition, std::unique_ptr<TkrSqlStatementBlock> aBlock);

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Condition, then block, as node frames.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // " ELSEIF " condition " THEN " block text.
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlCondExp> FCondition;
    std::unique_ptr<TkrSqlStatementBlock> FBlock;
};

class TkrSqlIfStatement : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlIfStatement, TkrSqlRootNode)

    explicit TkrSqlIfStatement(TkrSqlNode* aParent);
    ~TkrSqlIfStatement() override;

    TkrSqlCondExp* Condition() const noexcept { return FCondition.get(); }
    TkrSqlStatementBlock* Block1() const noexcept { return FBlock1.get(); }
    TkrSqlStatementBlock* Block2() const noexcept { return FBlock2.get(); }
    const std::vector<std::unique_ptr<TkrSqlElseIfBlock>>& ElseIfBlocks() const noexcept {
        return FElseIfBlocks;
    }
    void SetCondition(std::unique_ptr<TkrSqlCondExp> aCondition);
    void SetBlock1(std::unique_ptr<TkrSqlStatementBlock> aBlock);
    void SetBlock2(std::unique_ptr<TkrSqlStatementBlock> aBlock);
    // A new ELSEIF branch under this statement, appended; answers it.
    TkrSqlElseIfBlock& AddElseIfBlock(std::unique_ptr<TkrSqlCondExp> aCond,
                                      std::unique_ptr<TkrSqlStatementBlock> aBlock);

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The statement lists (not the conditions).
    void Bind(bool aPrebinding, TkrSqlContext* aContext) override;
    // Condition, THEN, ELSE (not the ELSEIF branches): the first that changed answers true.
    bool Simplify(TkrSqlContext* aContext) override;
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;
    void Unbind() override;
    // Itself, condition, THEN, ELSE, then each ELSEIF's condition and block.
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
    std::u16string ToString() const override;
    // Condition; optional THEN; optional ELSE; int32 ELSEIF count; the ELSEIF nodes.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // Runs the first branch whose condition is true (else ELSE, else nothing: 0).
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;

  private:
    // Condition, THEN, each ELSEIF, ELSE: whether one reads the table (and the column when given).
    bool PartsReferTo(std::u16string_view aTableName, const std::u16string_view* aColumnName);

    std::unique_ptr<TkrSqlCondExp> FCondition;
    std::unique_ptr<TkrSqlStatementBlock> FBlock1;
    std::unique_ptr<TkrSqlStatementBlock> FBlock2;
    std::vector<std::unique_ptr<TkrSqlElseIfBlock>> FElseIfBlocks;
};

class TkrPSMSqlStatementBlock : public TkrSqlStatementBlock {
    KR_SQL_NODE_CLASS(TkrPSMSqlStatementBlock, TkrSqlStatementBlock)

    explicit TkrPSMSqlStatementBlock(TkrSqlNode* aParent) : TkrSqlStatementBlock(aParent) {}
    bool IsPsmBlock() const override { return true; }
};

// The parts and node operations WHILE and REPEAT share; Execute is each loop's own.
class TkrSqlLoopStatement : public TkrPSMSqlStatementBlock {
    KR_SQL_NODE_CLASS(TkrSqlLoopStatement, TkrPSMSqlStatementBlock)

    explicit TkrSqlLoopStatement(TkrSqlNode* aParent);
    ~TkrSqlLoopStatement() override;

    TkrSqlCondExp* Cond() const noexcept { return FCond.get(); }
    TkrSqlStatementBlock* Block() const noexcept { return FBlock.get(); }
    void SetCond(std::unique_ptr<TkrSqlCondExp> aCond);
    void SetBlock(std::unique_ptr<TkrSqlStatementBlock> aBlock);

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void Bind(bool aPrebinding, TkrSqlContext* aContext) override;
    bool Simplify(TkrSqlContext* aContext) override;
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;
    void Unbind() override;
    void SetDatabase(TkrSqlDatabaseProxy* aDatabase) override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
    // Condition, then body (REPEAT too: its condition first).
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;

  protected:
    // One pass of the body in aScope; true when the loop ends (a non-zero aResult or LEAVE).
    bool RunPass(TkrSqlContext& aContext, TkrSqlExecScope& aScope, bool aLiveResult,
                 TkrAbstractCursor*& aCursor, int32_t& aRecordsRead, int32_t& aRowsAffected,
                 uint32_t& aResult, int32_t aCheckLine);
    // Whether the condition is true.
    bool CondMet(TkrSqlContext& aContext);

    std::unique_ptr<TkrSqlCondExp> FCond;
    std::unique_ptr<TkrSqlStatementBlock> FBlock;
};

class TkrSqlWHILE : public TkrSqlLoopStatement {
    KR_SQL_NODE_CLASS(TkrSqlWHILE, TkrSqlLoopStatement)

    explicit TkrSqlWHILE(TkrSqlNode* aParent) : TkrSqlLoopStatement(aParent) {}
    // "WHILE " condition " DO " body " END WHILE".
    std::u16string ToString() const override;
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
};

class TkrSqlREPEAT : public TkrSqlLoopStatement {
    KR_SQL_NODE_CLASS(TkrSqlREPEAT, TkrSqlLoopStatement)

    explicit TkrSqlREPEAT(TkrSqlNode* aParent) : TkrSqlLoopStatement(aParent) {}
    // " REPEAT " body " UNTIL " condition " END REPEAT".
    std::u16string ToString() const override;
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;
};

}  // namespace kr
