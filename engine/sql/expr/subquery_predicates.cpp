/*
 * Evaluates the sub-query forms of SQL expressions by handing nearly all work to the query node
 * each form owns. Type checks, evaluation, simplification and unbinding go through SubQueryChecks,
 * which turns the held node into its checking interface and asserts when there is none. The forms
 * add only what the query can't know: a sign, a negation, the choice of ALL or ANY, a NULL rule or
 * a column count. Cloning, comparing, printing and traversing treat the query as a plain node and
 * accept an empty one. A stored form must be read in the order in which it was written.
 */
#include "engine/sql/expr/subquery_predicates.h"

#include "engine/foundation/assertions.h"
#include "engine/sql/tree/psm_stream.h"

namespace kr {

namespace {

// Passed with __LINE__ to each assertion, so that a failure can be traced to its place in this
// unit.
constexpr std::u16string_view kUnit = u"subquery_predicates";

// For saving a query that must be present: an empty pointer asserts here, so the form is not
// written without the node that ReadQuery insists on. The dereference relies on the assertion not
// returning.
const TkrSqlNode& Need(const std::unique_ptr<TkrSqlNode>& aQuery) {
    if (!aQuery) krAssertionFailure(kUnit, __LINE__);
    return *aQuery;
}

// The copy gets aParent as its parent, so it belongs to the form being assigned and not to the
// source's tree. An empty source gives an empty result, which lets a form without a query be
// copied too.
std::unique_ptr<TkrSqlNode> CloneQuery(const std::unique_ptr<TkrSqlNode>& aSource, TkrSqlNode* aParent) {
    return aSource ? aSource->Clone(aParent) : nullptr;
}

// The query node of a stored form; a node that answers no query checks is refused.
std::unique_ptr<TkrSqlNode> ReadQuery(TkrSqlPSMReader& aStream, TkrSqlNode* aOwner) {
    // The node is owned locally until it passes, so a refused one is freed by the throw. A null
    // result fails the same test, because dynamic_cast of a null pointer yields null. Unlike
    // SubQueryChecks, this throws instead of asserting, since the cause is bad stored data and not
    // a wrongly built tree.
    std::unique_ptr<TkrSqlNode> query = aStream.ReadNode(aOwner);
    if (dynamic_cast<IkrSqlSubQueryChecks*>(query.get()) == nullptr)
        throw EkrInternalSQLException(u"A stored sub-query is no query");
    return query;
}

// The parentheses are added here and a missing query prints as "()", so text can be produced for a
// form that is only partly built.
std::u16string QueryText(const std::unique_ptr<TkrSqlNode>& aQuery) {
    return u"(" + (aQuery ? aQuery->ToString() : std::u16string()) + u")";
}

void TraverseQuery(const std::unique_ptr<TkrSqlNode>& aQuery, const TkrSqlCallback& aCallback,
                   void* aUserData, bool aIncludeNested) {
    if (aQuery) aQuery->Traverse(aCallback, aUserData, aIncludeNested);
}

}  // namespace

// Casts from the node to an interface that TkrSqlNode itself doesn't offer, hence the run-time
// cast. A null node and a node of the wrong kind both end in the assertion, so callers use the
// result without testing it. The reference points into the node and is valid only as long as the
// form holds that query.
IkrSqlSubQueryChecks& SubQueryChecks(TkrSqlNode* aQuery) {
    auto* checks = dynamic_cast<IkrSqlSubQueryChecks*>(aQuery);
    if (checks == nullptr) krAssertionFailure(kUnit, __LINE__);
    return *checks;
}

// --- TkrSqlFacSub
// -------------------------------------------------------------------------------------------

void TkrSqlFacSub::CheckType(TkrSqlContext* aContext) {
    SetCheckedType(SubQueryChecks(FSubQuery.get()).SubQueryType(aContext));
}

// Passing true leaves a query of several columns unrefused at this stage; for a scalar sub-query
// that error comes from the query when ScalarValue is asked.
void TkrSqlFacSub::MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    SubQueryChecks(FSubQuery.get()).MatchSubQueryType(aContext, aExpectedType, true);
}

bool TkrSqlFacSub::Simplify(TkrSqlContext* aContext) {
    return SubQueryChecks(FSubQuery.get()).SimplifySubQuery(aContext);
}

namespace {

// Bundles the three results that SubQueryColumn returns through reference parameters, so that each
// getter can pick one of them.
struct TkrSubQueryColumn {
    int32_t Size = 0;
    int32_t Decimals = 0;
    const TkrLocaleDescriptor* Locale = nullptr;
};

// Nothing is cached: GetLocaleDesc, GetSize and GetDecimals each ask the query again, so they
// follow a query that has been replaced or unbound.
TkrSubQueryColumn FirstColumn(TkrSqlNode* aQuery, TkrSqlContext* aContext) {
    TkrSubQueryColumn column;
    SubQueryChecks(aQuery).SubQueryColumn(aContext, column.Size, column.Decimals, column.Locale);
    return column;
}

}  // namespace

const TkrLocaleDescriptor* TkrSqlFacSub::GetLocaleDesc(TkrSqlContext* aContext) {
    return FirstColumn(FSubQuery.get(), aContext).Locale;
}

int32_t TkrSqlFacSub::GetSize(TkrSqlContext* aContext) { return FirstColumn(FSubQuery.get(), aContext).Size; }

int32_t TkrSqlFacSub::GetDecimals(TkrSqlContext* aContext) {
    return FirstColumn(FSubQuery.get(), aContext).Decimals;
}

// The sign belongs to the factor and not to the query, so it is applied to the finished scalar
// value: for -(query) with a result of 5, the query answers 5 and the factor turns it into -5.
os::Variant TkrSqlFacSub::GetValue(TkrSqlContext* aContext) {
    return ApplyUnaryMinus(SubQueryChecks(FSubQuery.get()).ScalarValue(aContext));
}

bool TkrSqlFacSub::IsCorrelatedSubquery(TkrSqlContext*) {
    return SubQueryChecks(FSubQuery.get()).IsDependent();
}

bool TkrSqlFacSub::RefersTo(std::u16string_view aTableName) const {
    return SubQueryChecks(FSubQuery.get()).SubQueryRefersTo(aTableName);
}

// The factor has bindings of its own in the base class, so both the query and the base must be
// unbound.
void TkrSqlFacSub::Unbind() {
    SubQueryChecks(FSubQuery.get()).UnbindSubQuery();
    TkrSqlFac::Unbind();
}

// The class test must come before the static_cast, which checks nothing itself. The old query is
// dropped by Clear before the factor's own fields and a clone of the source's query are taken
// over.
void TkrSqlFacSub::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlFacSub>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlFacSub&>(aSource);
    Clear();
    AssignFactorBase(source);
    FSubQuery = CloneQuery(source.FSubQuery, this);
}

bool TkrSqlFacSub::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlFacSub>()) return false;
    const auto& other = static_cast<const TkrSqlFacSub&>(aNode);
    return SameFactorBase(other) && NodesIdentical(FSubQuery.get(), other.FSubQuery.get());
}

// The base fields come first, then the query, matching SaveToStream; changing the order in one of
// them makes stored forms unreadable.
void TkrSqlFacSub::LoadFromStream(TkrSqlPSMReader& aStream) {
    TkrSqlFac::LoadFromStream(aStream);
    FSubQuery = ReadQuery(aStream, this);
}

void TkrSqlFacSub::SaveToStream(TkrSqlPSMWriter& aStream) const {
    TkrSqlFac::SaveToStream(aStream);
    aStream.WriteNode(Need(FSubQuery));
}

std::u16string TkrSqlFacSub::ToString() const { return TkrSqlFac::ToString() + u" " + QueryText(FSubQuery); }

// The callback sees the factor before anything inside its query. aIncludeNested isn't evaluated
// here but handed on to the query node.
void TkrSqlFacSub::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    TraverseQuery(FSubQuery, aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlAllOrAnyClause
// -----------------------------------------------------------------------------------

void TkrSqlAllOrAnyClause::MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    SubQueryChecks(FSubQuery.get()).MatchSubQueryType(aContext, aExpectedType, true);
}

// The caller must have dealt with a NULL aValue already, because both checks require a value that
// is not NULL. The three-state result is returned as it is, so UNKNOWN can come out of the query.
// With FAll set, x > ALL (query) goes to CheckAllValues; otherwise CheckAnyValue is asked.
TkrSqlTriStateBool TkrSqlAllOrAnyClause::Compare(TkrSqlContext* aContext, TkrSqlRelOp aOp,
                                                 const os::Variant& aValue) {
    IkrSqlSubQueryChecks& query = SubQueryChecks(FSubQuery.get());
    return FAll ? query.CheckAllValues(aContext, aOp, aValue) : query.CheckAnyValue(aContext, aOp, aValue);
}

bool TkrSqlAllOrAnyClause::Simplify(TkrSqlContext* aContext) {
    return SubQueryChecks(FSubQuery.get()).SimplifySubQuery(aContext);
}

void TkrSqlAllOrAnyClause::Unbind() { SubQueryChecks(FSubQuery.get()).UnbindSubQuery(); }

bool TkrSqlAllOrAnyClause::RefersTo(std::u16string_view aTableName) const {
    return SubQueryChecks(FSubQuery.get()).SubQueryRefersTo(aTableName);
}

void TkrSqlAllOrAnyClause::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlAllOrAnyClause>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlAllOrAnyClause&>(aSource);
    FAll = source.FAll;
    FSubQuery = CloneQuery(source.FSubQuery, this);
}

bool TkrSqlAllOrAnyClause::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlAllOrAnyClause>()) return false;
    const auto& other = static_cast<const TkrSqlAllOrAnyClause&>(aNode);
    return FAll == other.FAll && NodesIdentical(FSubQuery.get(), other.FSubQuery.get());
}

// The flag precedes the query in the stream, as SaveToStream writes it.
void TkrSqlAllOrAnyClause::LoadFromStream(TkrSqlPSMReader& aStream) {
    FAll = aStream.ReadBool();
    FSubQuery = ReadQuery(aStream, this);
}

void TkrSqlAllOrAnyClause::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteBool(FAll);
    aStream.WriteNode(Need(FSubQuery));
}

// FAll is the only record of the quantifier, so anything that isn't ALL prints as ANY, including a
// clause written with SOME.
std::u16string TkrSqlAllOrAnyClause::ToString() const {
    return (FAll ? u" ALL " : u" ANY ") + QueryText(FSubQuery);
}

void TkrSqlAllOrAnyClause::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    TraverseQuery(FSubQuery, aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlInSub
// --------------------------------------------------------------------------------------------

void TkrSqlInSub::CheckSingleColumn(TkrSqlContext* aContext) {
    if (SubQueryChecks(FSubQuery.get()).SubQueryColumnCount(aContext) != 1)
        throw EkrInternalSQLException(u"Error in IN clause: Single-column query expected");
}

TkrFieldType TkrSqlInSub::GetElementType(TkrSqlContext* aContext) {
    return SubQueryChecks(FSubQuery.get()).SubQueryType(aContext);
}

// A query of several columns passes here; the column count is enforced later by CheckSingleColumn.
void TkrSqlInSub::MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    SubQueryChecks(FSubQuery.get()).MatchSubQueryType(aContext, aExpectedType, true);
}

TkrSqlTriStateBool TkrSqlInSub::AsBoolean(TkrSqlContext* aContext, const os::Variant& aTestValue,
                                          const TkrLocaleDescriptor*, bool aPadSpace) {
    // This comes before both the column check and the negation, so while the flag is set the query
    // isn't asked and NOT IN is TRUE as well.
    if (FAlwaysTrue) return tsbTrue;
    CheckSingleColumn(aContext);
    const bool found = SubQueryChecks(FSubQuery.get()).CheckForValue(aContext, aTestValue, aPadSpace);
    // Comparing the two flags applies the NOT: a value that is found gives TRUE for IN and FALSE
    // for NOT IN, while a missing value under NOT IN compares false with true, which differ, and
    // gives TRUE.
    return found != FNegated ? tsbTrue : tsbFalse;
}

// The column check runs first, so a query of two columns raises the error even when the clause is
// negated and null would be returned anyway. The pointer returned is only lent; the clause keeps
// ownership of the query.
TkrSqlNode* TkrSqlInSub::RelationArgument(TkrSqlContext* aContext) {
    CheckSingleColumn(aContext);
    if (FNegated || SubQueryChecks(FSubQuery.get()).IsDependent()) return nullptr;
    return FSubQuery.get();
}

bool TkrSqlInSub::SimplifyClause(TkrSqlContext* aContext) {
    return SubQueryChecks(FSubQuery.get()).SimplifySubQuery(aContext);
}

bool TkrSqlInSub::RefersTo(std::u16string_view aTableName) const {
    return SubQueryChecks(FSubQuery.get()).SubQueryRefersTo(aTableName);
}

void TkrSqlInSub::Unbind() { SubQueryChecks(FSubQuery.get()).UnbindSubQuery(); }

// FAlwaysTrue is not taken over, and Equals and the stream methods leave it out too: it is a
// temporary state of evaluation and not part of the clause's meaning.
void TkrSqlInSub::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlInSub>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlInSub&>(aSource);
    FNegated = source.FNegated;
    FSubQuery = CloneQuery(source.FSubQuery, this);
}

bool TkrSqlInSub::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlInSub>()) return false;
    const auto& other = static_cast<const TkrSqlInSub&>(aNode);
    return FNegated == other.FNegated && NodesIdentical(FSubQuery.get(), other.FSubQuery.get());
}

void TkrSqlInSub::LoadFromStream(TkrSqlPSMReader& aStream) {
    FNegated = aStream.ReadBool();
    FSubQuery = ReadQuery(aStream, this);
}

void TkrSqlInSub::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteBool(FNegated);
    aStream.WriteNode(Need(FSubQuery));
}

std::u16string TkrSqlInSub::ToString() const {
    return (FNegated ? u" NOT IN " : u" IN ") + QueryText(FSubQuery);
}

void TkrSqlInSub::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    TraverseQuery(FSubQuery, aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlCPSubQuery, TkrSqlCPExists and TkrSqlCPUnique
// ------------------------------------------------------------

void TkrSqlCPSubQuery::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    FSubQuery = CloneQuery(static_cast<const TkrSqlCPSubQuery&>(aSource).FSubQuery, this);
    TypeChecked = false;
}

bool TkrSqlCPSubQuery::Equals(const TkrSqlNode& aNode) const {
    // Comparing class identity first keeps EXISTS (q) and UNIQUE (q) apart although they share
    // this method and may hold identical queries. It also makes the cast in the second operand
    // valid, since && evaluates it only after the classes match.
    return &aNode.ClassType() == &ClassType() &&
           NodesIdentical(FSubQuery.get(), static_cast<const TkrSqlCPSubQuery&>(aNode).FSubQuery.get());
}

void TkrSqlCPSubQuery::LoadFromStream(TkrSqlPSMReader& aStream) {
    FSubQuery = ReadQuery(aStream, this);
    TypeChecked = false;
}

void TkrSqlCPSubQuery::SaveToStream(TkrSqlPSMWriter& aStream) const { aStream.WriteNode(Need(FSubQuery)); }

// The keyword comes from the derived class and brings its own leading blank, so an EXISTS prints
// as " EXISTS (...)".
std::u16string TkrSqlCPSubQuery::ToString() const {
    return std::u16string(Keyword()) + u" " + QueryText(FSubQuery);
}

void TkrSqlCPSubQuery::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    TraverseQuery(FSubQuery, aCallback, aUserData, aIncludeNested);
}

// The query answers with a plain bool, so the Variant made from it is never NULL. Types are
// ensured first because the query is evaluated straight afterwards.
os::Variant TkrSqlCPExists::GetValue(TkrSqlContext* aContext) {
    EnsureTypesChecked(aContext);
    return os::Variant(SubQueryChecks(FSubQuery.get()).CheckNonEmpty(aContext));
}

os::Variant TkrSqlCPUnique::GetValue(TkrSqlContext* aContext) {
    EnsureTypesChecked(aContext);
    return os::Variant(SubQueryChecks(FSubQuery.get()).CheckNoDups(aContext));
}

// --- TkrSqlCPMatch
// ------------------------------------------------------------------------------------------

void TkrSqlCPMatch::SetOperands(std::unique_ptr<TkrSqlSimpleExpression> aValue,
                                std::unique_ptr<TkrSqlNode> aQuery) {
    FSimpleExp = std::move(aValue);
    FSubQuery = std::move(aQuery);
    TypeChecked = false;
}

// The query's column is matched to the value's type, so the value must be present. Several columns
// are refused twice: by the count, which gives the MATCH error, and by the false passed to
// MatchSubQueryType. TypeChecked is set last, so a check that throws isn't recorded as done.
void TkrSqlCPMatch::CheckPredicateTypes(TkrSqlContext* aContext) {
    if (!FSimpleExp) krAssertionFailure(kUnit, __LINE__);
    IkrSqlSubQueryChecks& query = SubQueryChecks(FSubQuery.get());
    if (query.SubQueryColumnCount(aContext) != 1) RaiseStatementError(u"Single-column sub-query expected");
    query.MatchSubQueryType(aContext, FSimpleExp->GetType(aContext), false);
    TypeChecked = true;
}

os::Variant TkrSqlCPMatch::GetValue(TkrSqlContext* aContext) {
    EnsureTypesChecked(aContext);
    const os::Variant value = FSimpleExp->GetValue(aContext);
    // Decided here because MatchValue requires a value that is not NULL. The result is TRUE
    // whatever FOption and FUnique say, and the query isn't asked.
    if (value.IsNull()) return os::Variant(true);
    return os::Variant(SubQueryChecks(FSubQuery.get()).MatchValue(aContext, value, FUnique, FOption));
}

// Returns as soon as the value reports a change, leaving the query untouched in that call; the
// query's turn comes in a call where the value has nothing left to simplify.
bool TkrSqlCPMatch::Simplify(TkrSqlContext* aContext) {
    if (FSimpleExp && FSimpleExp->Simplify(aContext)) return true;
    return SubQueryChecks(FSubQuery.get()).SimplifySubQuery(aContext);
}

void TkrSqlCPMatch::Unbind() {
    if (FSimpleExp) FSimpleExp->Unbind();
    SubQueryChecks(FSubQuery.get()).UnbindSubQuery();
}

bool TkrSqlCPMatch::RefersTo(std::u16string_view aTableName) const {
    return (FSimpleExp && FSimpleExp->RefersTo(aTableName)) ||
           SubQueryChecks(FSubQuery.get()).SubQueryRefersTo(aTableName);
}

// Going through SetOperands also clears TypeChecked, so the copy is checked afresh even if the
// source had been checked already.
void TkrSqlCPMatch::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlCPMatch>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlCPMatch&>(aSource);
    FOption = source.FOption;
    FUnique = source.FUnique;
    SetOperands(source.FSimpleExp ? CloneNodeAs(*source.FSimpleExp, this) : nullptr,
                CloneQuery(source.FSubQuery, this));
}

bool TkrSqlCPMatch::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlCPMatch>()) return false;
    const auto& other = static_cast<const TkrSqlCPMatch&>(aNode);
    return FOption == other.FOption && FUnique == other.FUnique &&
           NodesIdentical(FSimpleExp.get(), other.FSimpleExp.get()) &&
           NodesIdentical(FSubQuery.get(), other.FSubQuery.get());
}

void TkrSqlCPMatch::LoadFromStream(TkrSqlPSMReader& aStream) {
    // Read as a full integer and tested against the enum's ends before the cast. TkrSqlMatchOption
    // is only eight bits wide, so casting first would turn a stored 256 into 0 and accept it as
    // moUnspec.
    const int32_t option = aStream.ReadInt();
    if (option < moUnspec || option > moFull)
        throw EkrInternalSQLException(u"A stored MATCH predicate has an unknown option");
    FOption = static_cast<TkrSqlMatchOption>(option);
    FUnique = aStream.ReadBool();
    // Both nodes are written in the optional form and must be read the same way, yet neither may
    // be absent: a null value or query is refused just like one of the wrong class.
    std::unique_ptr<TkrSqlNode> value = aStream.ReadNodeOpt(this);
    if (!value || !value->Is<TkrSqlSimpleExpression>())
        throw EkrInternalSQLException(u"A stored MATCH predicate has no value to match");
    // The class test above makes this static_cast valid, and release hands ownership over without
    // freeing the node.
    FSimpleExp.reset(static_cast<TkrSqlSimpleExpression*>(value.release()));
    std::unique_ptr<TkrSqlNode> query = aStream.ReadNodeOpt(this);
    if (dynamic_cast<IkrSqlSubQueryChecks*>(query.get()) == nullptr)
        throw EkrInternalSQLException(u"A stored sub-query is no query");
    FSubQuery = std::move(query);
    TypeChecked = false;
}

// Option, flag, value, query: LoadFromStream depends on this order and on the optional form of
// both nodes.
void TkrSqlCPMatch::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(FOption);
    aStream.WriteBool(FUnique);
    aStream.WriteNodeOpt(FSimpleExp.get());
    aStream.WriteNodeOpt(FSubQuery.get());
}

// The default option moUnspec prints no word of its own. No blank is put before the parenthesis,
// so a unique full match reads "x MATCH UNIQUE FULL(...)".
std::u16string TkrSqlCPMatch::ToString() const {
    std::u16string text = FSimpleExp ? FSimpleExp->ToString() : std::u16string();
    text += u" MATCH";
    if (FUnique) text += u" UNIQUE";
    if (FOption == moPartial) text += u" PARTIAL";
    if (FOption == moFull) text += u" FULL";
    return text + QueryText(FSubQuery);
}

// Visits the predicate, then the value, then the query, which is the order of the operands in the
// text.
void TkrSqlCPMatch::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FSimpleExp) FSimpleExp->Traverse(aCallback, aUserData, aIncludeNested);
    TraverseQuery(FSubQuery, aCallback, aUserData, aIncludeNested);
}

}  // namespace kr
