/*
 * Lets procedural SQL write to the log of its enclosing block and run SQL text that is only known
 * at run time. Both statements are tree nodes that own their argument expressions, so copying,
 * streaming, unbinding and reference checks are largely passed on to those expressions. For
 * dynamic text, Execute evaluates the expression in the caller's context, compiles the resulting
 * string into a separate tree, then collects its locals, simplifies, binds and runs it, in that
 * order. A counter per thread limits how deep such runs nest, and guard objects undo the counter
 * and the bindings when a run ends or throws.
 */
#include "engine/sql/routines/psm_dynamic.h"

#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/ddl/ddl_catalog.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/query/sql_values_lists.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_context.h"
#include "platform/date_time.h"

namespace kr {

namespace {

std::unique_ptr<TkrSqlSimpleExpression> CloneExpression(const TkrSqlSimpleExpression& aExpression,
                                                        TkrSqlNode* aParent) {
    return std::unique_ptr<TkrSqlSimpleExpression>(
        static_cast<TkrSqlSimpleExpression*>(aExpression.Clone(aParent).release()));
}

// Blanks and control characters count as white space.
bool IsBlankText(std::u16string_view aText) noexcept {
    // Stops at the first character above U+0020: an empty text and a lone tab are blank, while a
    // no-break space (U+00A0) counts as text.
    for (const char16_t c : aText)
        if (c > u' ') return false;
    return true;
}

thread_local int32_t tExecuteDepth = 0;

struct TExecuteDepth {
    TExecuteDepth() {
        // The check comes before the increment, and a constructor that throws gets no destructor
        // call, so a refused run leaves the count as it was. With the limit at 64, the 64th nested
        // run finds 63 and goes ahead; the next one finds 64 and throws.
        if (tExecuteDepth >= krMaxExecuteImmediateDepth)
            throw EkrSqlPSMException(u"EXECUTE IMMEDIATE nested more than %d levels deep",
                                     {krMaxExecuteImmediateDepth});
        ++tExecuteDepth;
    }
    ~TExecuteDepth() { --tExecuteDepth; }
    TExecuteDepth(const TExecuteDepth&) = delete;
    TExecuteDepth& operator=(const TExecuteDepth&) = delete;
};

}  // namespace

// --- LOGMESSAGE ------------------------------------------------------------------------------------------

TkrSqlLogStatement::TkrSqlLogStatement(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}

TkrSqlLogStatement::~TkrSqlLogStatement() = default;

void TkrSqlLogStatement::AddParm(std::unique_ptr<TkrSqlSimpleExpression> aValueExp) {
    FParmList.push_back(std::make_unique<TkrSqlExecParm>(std::move(aValueExp)));
}

void TkrSqlLogStatement::Clear() noexcept { FParmList.clear(); }

TkrSqlExecParm& TkrSqlLogStatement::GetParm(int32_t aIndex) const {
    // The signed index is checked on both sides before the cast to size_t: with two arguments, 0
    // and 1 pass while -1 and 2 raise the error.
    if (aIndex < 0 || aIndex >= LogParmCount())
        throw os::EListError(os::Format(u"List index out of bounds (%d)", {aIndex}));
    return *FParmList[static_cast<size_t>(aIndex)];
}

void TkrSqlLogStatement::Assign(const TkrSqlNode& aSource) {
    if (&aSource.ClassType() != &ClassType()) RaiseNotCompatible(aSource);
    TkrSqlRootNode::Assign(aSource);
    // Arguments already held are dropped first, so the result is the source's list and not a mix
    // of both. Each one is cloned under this statement because a node has a single owner.
    Clear();
    for (const auto& parm : static_cast<const TkrSqlLogStatement&>(aSource).FParmList)
        AddParm(CloneExpression(*parm->ValueExp(), this));
}

bool TkrSqlLogStatement::Equals(const TkrSqlNode&) const { RaiseNotImplemented(u""); }

bool TkrSqlLogStatement::RefersTo(std::u16string_view aTableName) {
    for (const auto& parm : FParmList)
        if (parm->RefersTo(aTableName)) return true;
    return false;
}

bool TkrSqlLogStatement::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    for (const auto& parm : FParmList)
        if (parm->RefersTo(aTableName, aColumnName)) return true;
    return false;
}

void TkrSqlLogStatement::Unbind() {
    for (const auto& parm : FParmList) parm->Unbind();
}

void TkrSqlLogStatement::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) {
    aCallback(*this, aUserData);
}

std::u16string TkrSqlLogStatement::ToString() const {
    std::u16string text = u"LOG(";
    for (size_t i = 0; i < FParmList.size(); ++i) {
        if (i > 0) text += u", ";
        text += FParmList[i]->ToString();
    }
    return text + u")";
}

void TkrSqlLogStatement::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    const int32_t count = aStream.ReadCount();
    for (int32_t i = 0; i < count; ++i) AddParm(aStream.ReadNodeAs<TkrSqlSimpleExpression>(this));
}

void TkrSqlLogStatement::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(LogParmCount());
    for (const auto& parm : FParmList) aStream.WriteNode(*parm->ValueExp());
}

uint32_t TkrSqlLogStatement::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*&, int32_t&, int32_t&) {
    TkrSqlBlock* block = ParentBlock();
    // Leaving before the loop keeps the arguments unevaluated, so an error in one of them does not
    // surface either while logging is off.
    if (block == nullptr || !block->GetLogging()) return 0;
    std::u16string line;
    for (size_t i = 0; i < FParmList.size(); ++i) {
        if (i > 0) line += u", ";
        const os::Variant value = FParmList[i]->ValueExp()->GetValue(aContext);
        // An unset variant is treated like NULL, and AsString is called on neither: the values 1,
        // NULL and 2 give the line "1, <null>, 2".
        line += value.IsEmptyOrNull() ? std::u16string(u"<null>") : value.AsString();
    }
    block->LogNormal(line);
    return 0;
}

// --- EXECUTE IMMEDIATE -----------------------------------------------------------------------------------

TkrSqlExecuteStatement::TkrSqlExecuteStatement(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}

TkrSqlExecuteStatement::~TkrSqlExecuteStatement() = default;

void TkrSqlExecuteStatement::SetSimplex(std::unique_ptr<TkrSqlSimpleExpression> aSimplex,
                                        const TTokenRecord* aLocation) {
    FSimplex = std::move(aSimplex);
    // The token is borrowed, not owned. It only supplies the position in the message for a blank
    // text, and it has to stay alive as long as this statement may run.
    FLocation = aLocation;
}

void TkrSqlExecuteStatement::Assign(const TkrSqlNode& aSource) {
    if (&aSource.ClassType() != &ClassType()) RaiseNotCompatible(aSource);
    TkrSqlRootNode::Assign(aSource);
    const auto& source = static_cast<const TkrSqlExecuteStatement&>(aSource);
    FSimplex = source.FSimplex ? CloneExpression(*source.FSimplex, this) : nullptr;
    FLocation = source.FLocation;
}

bool TkrSqlExecuteStatement::Equals(const TkrSqlNode& aNode) const {
    return &aNode.ClassType() == &ClassType() &&
           NodesIdentical(FSimplex.get(), static_cast<const TkrSqlExecuteStatement&>(aNode).FSimplex.get());
}

bool TkrSqlExecuteStatement::Simplify(TkrSqlContext* aContext) {
    // Only the expression that yields the text is simplified here; the text itself does not exist
    // until Execute, which simplifies the compiled block then.
    return FSimplex && FSimplex->Simplify(aContext);
}

bool TkrSqlExecuteStatement::RefersTo(std::u16string_view aTableName) {
    return FSimplex && FSimplex->RefersTo(aTableName);
}

bool TkrSqlExecuteStatement::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    return FSimplex && FSimplex->RefersTo(aTableName, aColumnName);
}

void TkrSqlExecuteStatement::Unbind() {
    if (FSimplex) FSimplex->Unbind();
}

void TkrSqlExecuteStatement::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FSimplex) FSimplex->Traverse(aCallback, aUserData, aIncludeNested);
}

std::u16string TkrSqlExecuteStatement::ToString() const {
    return u"EXECUTE IMMEDIATE " + (FSimplex ? FSimplex->ToString() : std::u16string());
}

void TkrSqlExecuteStatement::LoadFromStream(TkrSqlPSMReader& aStream) {
    FSimplex = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    FLocation = nullptr;
}

void TkrSqlExecuteStatement::SaveToStream(TkrSqlPSMWriter& aStream) const {
    // LoadFromStream reads an expression unconditionally and the format has no marker for a
    // missing one, so such a statement is refused before anything is written.
    if (!FSimplex) RaiseStatementError(u"EXECUTE IMMEDIATE without a text");
    aStream.WriteNode(*FSimplex);
}

uint32_t TkrSqlExecuteStatement::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*& aCursor,
                                         int32_t& aRecordsRead, int32_t& aRowsAffected) {
    if (!FSimplex || aContext == nullptr) RaiseStatementError(u"EXECUTE IMMEDIATE without a text or context");
    if (!IsCharacterType(FSimplex->GetType(aContext)))
        throw EkrSqlPSMException(
            u"Expression passed to EXECUTE IMMEDIATE must be of one of the character types");
    const os::Variant value = FSimplex->GetValue(aContext);
    // NULL becomes an empty text and so ends in the same error as a text of blanks.
    const std::u16string text = value.IsEmptyOrNull() ? std::u16string() : value.AsString();
    if (IsBlankText(text))
        throw EkrInternalSQLException(
            u"EXECUTE IMMEDIATE: Query argument is empty " +
            (FLocation != nullptr ? TokenRecLocation(FLocation) : std::u16string()));
    // Declared before the compiled text, so the level is given back last, after the tree is freed.
    // Compiling already counts as part of the run.
    TExecuteDepth depth;
    // The compiled text (tokens, tree) and its context live for this run only; the tree gives up its
    // bindings before it goes.
    const std::unique_ptr<TkrSqlCompiledText> compiled = krCompileSql(text);
    TkrSqlBlock& block = compiled->Block();
    // Declared after compiled, so it is destroyed first and Unbind still finds the tree. It also
    // runs while an error from the text is on its way out, when a second exception leaving the
    // destructor would end the program.
    struct TUnbind {
        TkrSqlBlock& Block;
        ~TUnbind() {
            try {
                Block.Unbind();
            } catch (...) {
                // The tree goes regardless.
            }
        }
    } unbind{block};
    // The database this statement is attached to wins; the caller's context supplies one only when
    // there is none.
    TkrSqlDatabaseProxy* database = Database() != nullptr ? Database() : aContext->DatabaseProxy();
    if (TkrSqlBlock* caller = ParentBlock()) block.SetOwnerStatement(caller->OwnerStatement(), database);
    const TkrSqlLocalList locals = krCollectSqlLocals(block);
    // Read once, so that the context's start instant and the binding work with the same time.
    const int64_t now = os::NowUnixMs();
    TkrSqlContext context(aContext->DatabaseProxy(), 0, aContext->DefaultStringLiteralLocale());
    context.SetStartInstant(now);
    context.DefineLocals(locals);
    // One simplification can make another possible, so passes are repeated until one reports no
    // change.
    while (block.Simplify(&context)) {
    }
    block.BindDatabase(database, context.DefaultStringLiteralLocale(), now, &locals);
    // A copy of a query's result, never a live one: the tree it would read through goes with this run.
    const uint32_t result = block.Execute(&context, false, aCursor, aRowsAffected, aRecordsRead);
    aContext->LiveResultCursor = nullptr;
    return result;
}

}  // namespace kr
