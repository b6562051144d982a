#include "engine/sql/routines/psm_control.h"

#include "engine/foundation/assertions.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_field_ref.h"

namespace kr {

namespace {
constexpr std::u16string_view kUnit = u"krsqlPSM";

// Pushes a scope for the lifetime of the object.
class TScopePush {
  public:
    TScopePush(TkrSqlContext& aContext, TkrSqlExecScope& aScope) : fContext(aContext) {
        fContext.PushExecScope(aScope);
    }
    ~TScopePush() { fContext.PopExecScope(); }
    TScopePush(const TScopePush&) = delete;
    TScopePush& operator=(const TScopePush&) = delete;

  private:
    TkrSqlContext& fContext;
};

template <class T>
std::unique_ptr<T> CloneAs(const T* aNode, TkrSqlNode* aParent) {
    return aNode == nullptr ? nullptr : std::unique_ptr<T>(static_cast<T*>(aNode->Clone(aParent).release()));
}

// A bare NULL is a condition of its own here (unknown, so not met): the context allows it while the
// condition is evaluated.
bool Met(TkrSqlCondExp* aCondition, TkrSqlContext* aContext) {
    if (aCondition == nullptr || aContext == nullptr) krAssertionFailure(kUnit, __LINE__);
    struct TAllowNull {
        TkrSqlContext& Context;
        const bool Saved;
        ~TAllowNull() { Context.AllowNull = Saved; }
    } allow{*aContext, aContext->AllowNull};
    aContext->AllowNull = true;
    return aCondition->AsBoolean(aContext) == tsbTrue;
}

// Runs aBlock in aScope (reset first).
uint32_t RunInScope(TkrSqlStatementBlock& aBlock, TkrSqlExecScope& aScope, TkrSqlContext* aContext,
                    bool aLiveResult, TkrAbstractCursor*& aCursor, int32_t& aRecordsRead,
                    int32_t& aRowsAffected) {
    if (aContext == nullptr) krAssertionFailure(kUnit, __LINE__);
    aScope.Reset();
    TScopePush push(*aContext, aScope);
    return aBlock.Execute(aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
}

std::u16string TextOf(const TkrSqlNode* aNode) {
    return aNode == nullptr ? std::u16string() : aNode->ToString();
}
}  // namespace

bool krExpressionRefersTo(TkrSqlNode& aExpression, std::u16string_view aTableName,
                          const std::u16string_view* aColumnName) {
    bool refers = false;
    aExpression.Traverse(
        [&](TkrSqlNode& aChild, void*) {
            if (refers) return;
            if (aChild.Is<TkrSqlSELECT>()) {
                auto& select = static_cast<TkrSqlSELECT&>(aChild);
                refers = aColumnName == nullptr ? select.RefersTo(aTableName)
                                                : select.RefersTo2(aTableName, *aColumnName);
            } else if (aChild.Is<TkrSqlFieldRef>()) {
                const auto& reference = static_cast<const TkrSqlFieldRef&>(aChild);
                refers = aColumnName == nullptr ? reference.RefersTo(aTableName)
                                                : reference.RefersTo2(aTableName, *aColumnName);
            }
        },
        nullptr, true);
    return refers;
}

// --- ELSEIF ----------------------------------------------------------------------------------------------

TkrSqlElseIfBlock::TkrSqlElseIfBlock(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}

TkrSqlElseIfBlock::~TkrSqlElseIfBlock() = default;

void TkrSqlElseIfBlock::SetParts(std::unique_ptr<TkrSqlCondExp> aCondition,
                                 std::unique_ptr<TkrSqlStatementBlock> aBlock) {
    FCondition = std::move(aCondition);
    FBlock = std::move(aBlock);
}

void TkrSqlElseIfBlock::Assign(const TkrSqlNode& aSource) {
    if (&aSource.ClassType() != &ClassType()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlElseIfBlock&>(aSource);
    FCondition = CloneAs(source.FCondition.get(), this);
    FBlock = CloneAs(source.FBlock.get(), this);
}

bool TkrSqlElseIfBlock::Equals(const TkrSqlNode& aNode) const {
    if (&aNode.ClassType() != &ClassType()) return false;
    const auto& other = static_cast<const TkrSqlElseIfBlock&>(aNode);
    return NodesIdentical(FCondition.get(), other.FCondition.get()) &&
           NodesIdentical(FBlock.get(), other.FBlock.get());
}

void TkrSqlElseIfBlock::LoadFromStream(TkrSqlPSMReader& aStream) {
    FCondition = aStream.ReadNodeAs<TkrSqlCondExp>(this);
    FBlock = aStream.ReadNodeAs<TkrSqlStatementBlock>(this);
}

void TkrSqlElseIfBlock::SaveToStream(TkrSqlPSMWriter& aStream) const {
    if (!FCondition || !FBlock) krAssertionFailure(kUnit, __LINE__);
    aStream.WriteNode(*FCondition);
    aStream.WriteNode(*FBlock);
}

std::u16string TkrSqlElseIfBlock::ToString() const {
    return u" ELSEIF " + TextOf(FCondition.get()) + u" THEN " + TextOf(FBlock.get());
}

void TkrSqlElseIfBlock::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FCondition) FCondition->Traverse(aCallback, aUserData, aIncludeNested);
    if (FBlock) FBlock->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- IF --------------------------------------------------------------------------------------------------

TkrSqlIfStatement::TkrSqlIfStatement(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}

TkrSqlIfStatement::~TkrSqlIfStatement() = default;

void TkrSqlIfStatement::SetCondition(std::unique_ptr<TkrSqlCondExp> aCondition) {
    FCondition = std::move(aCondition);
}

void TkrSqlIfStatement::SetBlock1(std::unique_ptr<TkrSqlStatementBlock> aBlock) {
    FBlock1 = std::move(aBlock);
}

void TkrSqlIfStatement::SetBlock2(std::unique_ptr<TkrSqlStatementBlock> aBlock) {
    FBlock2 = std::move(aBlock);
}

TkrSqlElseIfBlock& TkrSqlIfStatement::AddElseIfBlock(std::unique_ptr<TkrSqlCondExp> aCond,
                                                     std::unique_ptr<TkrSqlStatementBlock> aBlock) {
    auto branch = std::make_unique<TkrSqlElseIfBlock>(this);
    branch->SetParts(std::move(aCond), std::move(aBlock));
    FElseIfBlocks.push_back(std::move(branch));
    return *FElseIfBlocks.back();
}

void TkrSqlIfStatement::Assign(const TkrSqlNode& aSource) {
    if (&aSource.ClassType() != &ClassType()) RaiseNotCompatible(aSource);
    TkrSqlRootNode::Assign(aSource);
    const auto& source = static_cast<const TkrSqlIfStatement&>(aSource);
    FElseIfBlocks.clear();
    FCondition = CloneAs(source.FCondition.get(), this);
    FBlock1 = CloneAs(source.FBlock1.get(), this);
    FBlock2 = CloneAs(source.FBlock2.get(), this);
    for (const auto& branch : source.FElseIfBlocks) FElseIfBlocks.push_back(CloneAs(branch.get(), this));
}

bool TkrSqlIfStatement::Equals(const TkrSqlNode& aNode) const {
    if (&aNode.ClassType() != &ClassType()) return false;
    const auto& other = static_cast<const TkrSqlIfStatement&>(aNode);
    if (!NodesIdentical(FCondition.get(), other.FCondition.get()) ||
        !NodesIdentical(FBlock1.get(), other.FBlock1.get()) ||
        !NodesIdentical(FBlock2.get(), other.FBlock2.get()) ||
        FElseIfBlocks.size() != other.FElseIfBlocks.size())
        return false;
    for (size_t i = 0; i < FElseIfBlocks.size(); ++i)
        if (!FElseIfBlocks[i]->Equals(*other.FElseIfBlocks[i])) return false;
    return true;
}

void TkrSqlIfStatement::Bind(bool aPrebinding, TkrSqlContext* aContext) {
    if (FBlock1) FBlock1->Bind(aPrebinding, aContext);
    if (FBlock2) FBlock2->Bind(aPrebinding, aContext);
    for (auto& branch : FElseIfBlocks)
        if (branch->Block()) branch->Block()->Bind(aPrebinding, aContext);
}

bool TkrSqlIfStatement::Simplify(TkrSqlContext* aContext) {
    return (FCondition && FCondition->Simplify(aContext)) || (FBlock1 && FBlock1->Simplify(aContext)) ||
           (FBlock2 && FBlock2->Simplify(aContext));
}

bool TkrSqlIfStatement::PartsReferTo(std::u16string_view aTableName, const std::u16string_view* aColumnName) {
    const auto condition = [&](TkrSqlCondExp* aCondition) {
        return aCondition != nullptr && krExpressionRefersTo(*aCondition, aTableName, aColumnName);
    };
    const auto block = [&](TkrSqlStatementBlock* aBlock) {
        return aBlock != nullptr && (aColumnName == nullptr ? aBlock->RefersTo(aTableName)
                                                            : aBlock->RefersTo2(aTableName, *aColumnName));
    };
    if (condition(FCondition.get()) || block(FBlock1.get())) return true;
    for (auto& branch : FElseIfBlocks)
        if (condition(branch->Condition()) || block(branch->Block())) return true;
    return block(FBlock2.get());
}

bool TkrSqlIfStatement::RefersTo(std::u16string_view aTableName) { return PartsReferTo(aTableName, nullptr); }

bool TkrSqlIfStatement::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    return PartsReferTo(aTableName, &aColumnName);
}

void TkrSqlIfStatement::Unbind() {
    if (FCondition) FCondition->Unbind();
    if (FBlock1) FBlock1->Unbind();
    if (FBlock2) FBlock2->Unbind();
    for (auto& branch : FElseIfBlocks) {
        if (branch->Condition()) branch->Condition()->Unbind();
        if (branch->Block()) branch->Block()->Unbind();
    }
}

void TkrSqlIfStatement::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FCondition) FCondition->Traverse(aCallback, aUserData, aIncludeNested);
    if (FBlock1) FBlock1->Traverse(aCallback, aUserData, aIncludeNested);
    if (FBlock2) FBlock2->Traverse(aCallback, aUserData, aIncludeNested);
    for (auto& branch : FElseIfBlocks) {
        if (branch->Condition()) branch->Condition()->Traverse(aCallback, aUserData, aIncludeNested);
        if (branch->Block()) branch->Block()->Traverse(aCallback, aUserData, aIncludeNested);
    }
}

std::u16string TkrSqlIfStatement::ToString() const {
    std::u16string text = u"IF " + TextOf(FCondition.get()) + u" THEN " + TextOf(FBlock1.get());
    for (const auto& branch : FElseIfBlocks) text += branch->ToString();
    if (FBlock2) text += u" ELSE " + FBlock2->ToString();
    return text + u" END IF";
}

void TkrSqlIfStatement::LoadFromStream(TkrSqlPSMReader& aStream) {
    FElseIfBlocks.clear();
    FCondition = aStream.ReadNodeAs<TkrSqlCondExp>(this);
    FBlock1.reset();
    FBlock2.reset();
    if (aStream.ReadBool()) FBlock1 = aStream.ReadNodeAs<TkrSqlStatementBlock>(this);
    if (aStream.ReadBool()) FBlock2 = aStream.ReadNodeAs<TkrSqlStatementBlock>(this);
    const int32_t count = aStream.ReadCount();
    for (int32_t i = 0; i < count; ++i) FElseIfBlocks.push_back(aStream.ReadNodeAs<TkrSqlElseIfBlock>(this));
}

void TkrSqlIfStatement::SaveToStream(TkrSqlPSMWriter& aStream) const {
    if (!FCondition) krAssertionFailure(kUnit, __LINE__);
    aStream.WriteNode(*FCondition);
    aStream.WriteNodeOpt(FBlock1.get());
    aStream.WriteNodeOpt(FBlock2.get());
    aStream.WriteInt(static_cast<int32_t>(FElseIfBlocks.size()));
    for (const auto& branch : FElseIfBlocks) aStream.WriteNode(*branch);
}

uint32_t TkrSqlIfStatement::Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                                    int32_t& aRecordsRead, int32_t& aRowsAffected) {
    TkrSqlExecScope scope(estBlock);
    TkrSqlStatementBlock* taken = nullptr;
    if (Met(FCondition.get(), aContext)) {
        taken = FBlock1.get();
    } else {
        for (auto& branch : FElseIfBlocks)
            if (Met(branch->Condition(), aContext)) {
                taken = branch->Block();
                break;
            }
        if (taken == nullptr) taken = FBlock2.get();
    }
    if (taken == nullptr) return 0;
    return RunInScope(*taken, scope, aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
}

// --- WHILE and REPEAT ------------------------------------------------------------------------------------

TkrSqlLoopStatement::TkrSqlLoopStatement(TkrSqlNode* aParent) : TkrPSMSqlStatementBlock(aParent) {}

TkrSqlLoopStatement::~TkrSqlLoopStatement() = default;

void TkrSqlLoopStatement::SetCond(std::unique_ptr<TkrSqlCondExp> aCond) { FCond = std::move(aCond); }

void TkrSqlLoopStatement::SetBlock(std::unique_ptr<TkrSqlStatementBlock> aBlock) {
    FBlock = std::move(aBlock);
}

void TkrSqlLoopStatement::Assign(const TkrSqlNode& aSource) {
    if (&aSource.ClassType() != &ClassType()) RaiseNotCompatible(aSource);
    TkrSqlStatementBlock::Assign(aSource);
    const auto& source = static_cast<const TkrSqlLoopStatement&>(aSource);
    FCond = CloneAs(source.FCond.get(), this);
    FBlock = CloneAs(source.FBlock.get(), this);
}

bool TkrSqlLoopStatement::Equals(const TkrSqlNode& aNode) const {
    if (&aNode.ClassType() != &ClassType()) return false;
    const auto& other = static_cast<const TkrSqlLoopStatement&>(aNode);
    return NodesIdentical(FCond.get(), other.FCond.get()) && NodesIdentical(FBlock.get(), other.FBlock.get());
}

void TkrSqlLoopStatement::Bind(bool aPrebinding, TkrSqlContext* aContext) {
    if (FBlock) FBlock->Bind(aPrebinding, aContext);
}

bool TkrSqlLoopStatement::Simplify(TkrSqlContext* aContext) {
    return (FCond && FCond->Simplify(aContext)) || (FBlock && FBlock->Simplify(aContext));
}

bool TkrSqlLoopStatement::RefersTo(std::u16string_view aTableName) {
    return (FCond && krExpressionRefersTo(*FCond, aTableName)) || (FBlock && FBlock->RefersTo(aTableName));
}

bool TkrSqlLoopStatement::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    return (FCond && krExpressionRefersTo(*FCond, aTableName, &aColumnName)) ||
           (FBlock && FBlock->RefersTo2(aTableName, aColumnName));
}

void TkrSqlLoopStatement::Unbind() {
    if (FCond) FCond->Unbind();
    if (FBlock) FBlock->Unbind();
}

void TkrSqlLoopStatement::SetDatabase(TkrSqlDatabaseProxy* aDatabase) {
    TkrSqlStatementBlock::SetDatabase(aDatabase);
    if (FBlock) FBlock->SetDatabase(aDatabase);
}

void TkrSqlLoopStatement::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FCond) FCond->Traverse(aCallback, aUserData, aIncludeNested);
    if (FBlock) FBlock->Traverse(aCallback, aUserData, aIncludeNested);
}

void TkrSqlLoopStatement::LoadFromStream(TkrSqlPSMReader& aStream) {
    FCond = aStream.ReadNodeAs<TkrSqlCondExp>(this);
    FBlock = aStream.ReadNodeAs<TkrSqlStatementBlock>(this);
}

void TkrSqlLoopStatement::SaveToStream(TkrSqlPSMWriter& aStream) const {
    if (!FCond || !FBlock) krAssertionFailure(kUnit, __LINE__);
    aStream.WriteNode(*FCond);
    aStream.WriteNode(*FBlock);
}

bool TkrSqlLoopStatement::CondMet(TkrSqlContext& aContext) { return Met(FCond.get(), &aContext); }

bool TkrSqlLoopStatement::RunPass(TkrSqlContext& aContext, TkrSqlExecScope& aScope, bool aLiveResult,
                                  TkrAbstractCursor*& aCursor, int32_t& aRecordsRead, int32_t& aRowsAffected,
                                  uint32_t& aResult, int32_t aCheckLine) {
    if (!FBlock) krAssertionFailure(kUnit, aCheckLine);
    aResult = RunInScope(*FBlock, aScope, &aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
    return aResult != 0 || aScope.FBreakCalled;
}

std::u16string TkrSqlWHILE::ToString() const {
    return u"WHILE " + TextOf(FCond.get()) + u" DO " + TextOf(FBlock.get()) + u" END WHILE";
}

uint32_t TkrSqlWHILE::Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                              int32_t& aRecordsRead, int32_t& aRowsAffected) {
    if (aContext == nullptr) krAssertionFailure(kUnit, 4231);
    TkrSqlExecScope scope(estLoop);
    uint32_t result = 0;
    while (CondMet(*aContext))
        if (RunPass(*aContext, scope, aLiveResult, aCursor, aRecordsRead, aRowsAffected, result, 4238)) break;
    return result;
}

std::u16string TkrSqlREPEAT::ToString() const {
    return u" REPEAT " + TextOf(FBlock.get()) + u" UNTIL " + TextOf(FCond.get()) + u" END REPEAT";
}

uint32_t TkrSqlREPEAT::Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                               int32_t& aRecordsRead, int32_t& aRowsAffected) {
    if (aContext == nullptr) krAssertionFailure(kUnit, 4342);
    TkrSqlExecScope scope(estLoop);
    uint32_t result = 0;
    do {
        if (RunPass(*aContext, scope, aLiveResult, aCursor, aRecordsRead, aRowsAffected, result, 4342)) break;
    } while (!CondMet(*aContext));
    return result;
}

}  // namespace kr
