/*
 * Carries out BREAK, CONTINUE and RETURN in routine bodies. None of them jumps: Execute records
 * the request in the TkrSqlContext and returns 0. RETURN first passes its expression or query to a
 * handler installed for the whole process, and only then marks the context. The rest lets RETURN
 * be copied, compared, streamed, printed and walked with its two optional children.
 */
#include "engine/sql/tree/sql_flow_statements.h"

#include <atomic>

#include "engine/foundation/assertions.h"
#include "engine/sql/ddl/ddl_catalog.h"
#include "engine/sql/routines/psm_errors.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_context.h"

namespace kr {

namespace {
constexpr std::u16string_view kUnit = u"krsqlBase";

// Null until a handler is installed; atomic because it is shared by all threads.
std::atomic<TkrSqlReturnValueHandler> gReturnValueHandler{nullptr};

// A null context ends in an assertion failure that reports the line of this helper, not of the
// caller.
TkrSqlContext& NeedContext(TkrSqlContext* aContext) {
    if (aContext == nullptr) krAssertionFailure(kUnit, __LINE__);
    return *aContext;
}
}  // namespace

void TkrSqlSimpleStatement::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    TkrSqlRootNode::Assign(aSource);
}

// Starts at the parent, so the node itself does not count. The class is matched by name along its
// ancestry, which includes derived classes; null means no such ancestor.
TkrSqlNode* krOwnerFunctionOf(const TkrSqlNode& aNode) {
    for (TkrSqlNode* node = aNode.Parent(); node != nullptr; node = node->Parent())
        if (ClassChainHasName(&node->ClassType(), u"TkrSqlCREATEFUNC")) return node;
    return nullptr;
}

TkrSqlNode* TkrSqlBreakStatement::OwnerFunction() {
    // The owner is searched once and then kept. A failed search is not kept, so a later call tries
    // again.
    if (FOwnerFunction == nullptr) FOwnerFunction = krOwnerFunctionOf(*this);
    if (FOwnerFunction == nullptr) throw EkrSqlPSMException(u"BREAK may not appear in a non-function block");
    return FOwnerFunction;
}

uint32_t TkrSqlBreakStatement::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*&, int32_t&,
                                       int32_t&) {
    NeedContext(aContext).Break();
    return 0;
}

uint32_t TkrSqlContinueStatement::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*&, int32_t&,
                                          int32_t&) {
    NeedContext(aContext).Continue();
    return 0;
}

// Returns the previous handler so that a caller can put it back.
TkrSqlReturnValueHandler krSetSqlReturnValueHandler(TkrSqlReturnValueHandler aHandler) noexcept {
    return gReturnValueHandler.exchange(aHandler);
}

uint32_t TkrSqlRETURN::Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                               int32_t& aRecordsRead, int32_t& aRowsAffected) {
    TkrSqlContext& context = NeedContext(aContext);
    // A TRY runs its statements under a main-block scope of its own, which would end instead of the body.
    for (const TkrSqlNode* node = Parent(); node != nullptr && !node->IsContextBoundary();
         node = node->Parent())
        if (node->Is<TkrSqlTRY>())
            throw EkrSqlPSMException(u"Calling RETURN from within a TRY..CATCH..END block is not supported");
    // A bare RETURN skips the handler. Without a handler the value step is skipped too, and the
    // body still ends.
    if (FCondExp || FSelect)
        if (TkrSqlReturnValueHandler handler = gReturnValueHandler.load(std::memory_order_acquire))
            handler(*this, context, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
    // Comes last: if the handler throws, the context is not marked as returned.
    context.Return();
    return 0;
}

void TkrSqlRETURN::Assign(const TkrSqlNode& aSource) {
    // Runs CheckAssignable through the base class, which the static_cast below relies on.
    TkrSqlSimpleStatement::Assign(aSource);
    const auto& source = static_cast<const TkrSqlRETURN&>(aSource);
    // Clones get this node as parent. A child missing in the source clears the one held here.
    FCondExp = source.FCondExp ? source.FCondExp->Clone(this) : nullptr;
    FSelect = source.FSelect ? source.FSelect->Clone(this) : nullptr;
}

bool TkrSqlRETURN::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlRETURN>()) return false;
    const auto& other = static_cast<const TkrSqlRETURN&>(aNode);
    return NodesIdentical(FCondExp.get(), other.FCondExp.get()) &&
           NodesIdentical(FSelect.get(), other.FSelect.get());
}

// Must read in the order SaveToStream writes: expression first, then query, each possibly absent.
void TkrSqlRETURN::LoadFromStream(TkrSqlPSMReader& aStream) {
    FCondExp = aStream.ReadNodeOpt(this);
    FSelect = aStream.ReadNodeOpt(this);
}

void TkrSqlRETURN::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteNodeOpt(FCondExp.get());
    aStream.WriteNodeOpt(FSelect.get());
}

std::u16string TkrSqlRETURN::ToString() const {
    if (FCondExp) return u"RETURN " + FCondExp->ToString();
    if (FSelect) return u"RETURN (" + FSelect->ToString() + u")";
    return u"RETURN";
}

void TkrSqlRETURN::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FCondExp) FCondExp->Traverse(aCallback, aUserData, aIncludeNested);
    // The query is only visited when nested statements are wanted; the expression is visited in
    // any case and receives the flag.
    if (FSelect && aIncludeNested) FSelect->Traverse(aCallback, aUserData, aIncludeNested);
}

}  // namespace kr
