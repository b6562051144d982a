/*
 * Binds a SELECT, runs it and answers sub-query questions. Binding evaluates TOP, opens the FROM
 * items, expands wildcards and resolves columns; building sends the joined rows through a row
 * builder into a temporary table, then sorts, removes duplicates or cuts as needed. Bound and
 * BoundGen stamp the binding, and builders, layouts and answers kept between runs count only while
 * their stamps match, so a change to the tree must drop them. Scalar, EXISTS and IN questions are
 * first tried without storing rows. Result tables may be emptied and written again by a later
 * execution.
 */
#include "engine/sql/query/sql_select.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/assertions.h"
#include "engine/server/mapping_cursor.h"
#include "engine/server/root_table.h"
#include "engine/server/server_objects.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/server_transaction.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/contains_predicate.h"
#include "engine/sql/expr/expr_registry.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/literals.h"
#include "engine/sql/expr/parameters.h"
#include "engine/sql/expr/predicates.h"
#include "engine/sql/expr/variant_arithmetic.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_field_defs.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_group_columns.h"
#include "engine/sql/query/sql_grouping.h"
#include "engine/sql/query/sql_joins.h"
#include "engine/sql/query/sql_live_results.h"
#include "engine/sql/query/sql_order_by.h"
#include "engine/sql/query/sql_row_builder.h"
#include "engine/sql/query/sql_select_rewrites.h"
#include "engine/sql/query/sql_set_operations.h"
#include "engine/sql/query/sql_subqueries.h"
#include "engine/sql/query/sql_values_lists.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_field_ref.h"
#include "engine/storage/deadline.h"

namespace kr {

namespace {

constexpr int32_t kMaxColumnNameLength = 128;

// The column reference of an expression that is one column factor (directly, or as the only value of
// a parenthesised condition, the form selection items are built in); nullptr otherwise.
TkrSqlFieldRef* SingleColumnRef(const TkrSqlSimpleExpression* aExpression) {
    if (aExpression == nullptr) return nullptr;
    TkrSqlFac* factor = aExpression->SingleFactor();
    if (factor == nullptr) return nullptr;
    if (factor->Is<TkrSqlFacColumn>()) return static_cast<TkrSqlFacColumn*>(factor)->FieldRef();
    if (!factor->Is<TkrSqlFacCond>()) return nullptr;
    TkrSqlCondExp* condition = static_cast<TkrSqlFacCond*>(factor)->Condition();
    // Several terms or factors mean OR or AND, and a NOT or a second operand gives a truth value;
    // none of these is the column itself.
    if (condition == nullptr || condition->CondTermCount() != 1) return nullptr;
    TkrSqlCondTerm* term = condition->CondTerm(0);
    if (term->CondFactorCount() != 1 || term->CondFactor(0)->FUnaryNot) return nullptr;
    TkrSqlCP* primary = term->CondFactor(0)->CondPrimary();
    if (primary == nullptr || !primary->Is<TkrSqlCPSimple>()) return nullptr;
    auto* simple = static_cast<TkrSqlCPSimple*>(primary);
    if (simple->SimpleExp2() != nullptr) return nullptr;
    // The recursion takes off nested parentheses: for ((t.a)) each holder is opened in turn until
    // the column factor is reached.
    return SingleColumnRef(simple->SimpleExp1());
}

// Accepts every type numbered below krFieldTypeCount except the seven listed. Bind refuses a
// DISTINCT query that has a column of any other type.
bool IsDistinctType(TkrFieldType aType) {
    switch (aType) {
        case krtInterval:
        case krtBlob:
        case krtBlobMemo:
        case krtBlobGraphic:
        case krtByteArray:
        case krtRecRev:
        case krtBlobWideMemo:
            return false;
        default:
            return static_cast<int32_t>(aType) < krFieldTypeCount;
    }
}

bool IsBlank(std::u16string_view aText) {
    // An empty text passes too, which lets a query with no written items print as SELECT *.
    return std::all_of(aText.begin(), aText.end(), [](char16_t c) { return c == u' '; });
}

// The effective value of a database option; empty when it is not set.
std::u16string DatabaseOption(TkrSqlDatabaseProxy& aDatabase, std::u16string_view aName) {
    std::u16string value;
    auto* database = dynamic_cast<TkrExtendableServerObject*>(aDatabase.ServerDatabase());
    // A database object that has no options and a failed look-up both end as the empty text, so
    // the caller sees an unset option and no error.
    if (database == nullptr || database->esoOptionGetEffective(aName, value) != 0) return u"";
    return value;
}

// Whether a condition is made of literals only (no column, parameter, function or sub-query), so that its
// value holds for the whole statement. The predicates do not report static levels of their own; a
// condition the test does not recognise is evaluated per row.
bool IsConstantCondition(TkrSqlCondExp& aCondition) {
    bool constant = true;
    // A condition such as 1 = 0 passes. A column, a parameter, a CONTAINS, or any factor other
    // than a literal or a parenthesised condition clears the flag, and nothing sets it again.
    const TkrSqlCallback visit = [&](TkrSqlNode& aNode, void*) {
        if (aNode.Is<TkrSqlFieldRef>() || aNode.Is<TkrSqlFacParm>() || aNode.Is<TkrSqlCPContains>() ||
            (aNode.Is<TkrSqlFac>() && !aNode.Is<TkrSqlFacLit>() && !aNode.Is<TkrSqlFacCond>()))
            constant = false;
    };
    // Factor by factor (the condition and its terms are none of those nodes), up to the first that is not
    // constant: the WHERE of a join of many tables is not walked whole.
    for (int32_t t = 0; t < aCondition.CondTermCount() && constant; ++t) {
        const TkrSqlCondTerm& term = *aCondition.CondTerm(t);
        for (int32_t f = 0; f < term.CondFactorCount() && constant; ++f)
            term.CondFactor(f)->Traverse(visit, nullptr, true);
    }
    return constant;
}

// Some ancestor is a routine or trigger definition or a WHILE or REPEAT loop.
bool IsInsideRoutineOrLoop(const TkrSqlNode& aNode) {
    // The walk begins at the parent, so the node itself is not tested. Bind uses the answer to
    // accept a derived table without a correlation name in such places.
    for (const TkrSqlNode* node = aNode.Parent(); node != nullptr; node = node->Parent())
        for (std::u16string_view name : {u"TkrSqlCREATEPROC", u"TkrSqlCREATEFUNC", u"TkrSqlCREATETRIGGER",
                                         u"TkrSqlWHILE", u"TkrSqlREPEAT"})
            if (node->ClassName() == name) return true;
    return false;
}

// An integer TOP value of an expression; -1 stands for "none".
int32_t TopValue(TkrSqlSimpleExpression& aExpression, TkrSqlContext* aContext) {
    const os::Variant value = aExpression.GetValue(aContext);
    if (value.IsEmptyOrNull()) throw EkrInternalSQLException(u"TOP must specify a value >= 0");
    const int64_t number = value.AsInt64();
    // The range is checked before the cast, or a large number could wrap into a valid count:
    // 4294967301 would turn into 5. Negative numbers other than -1 are refused later, in
    // EvaluateTop.
    if (number < INT32_MIN || number > INT32_MAX)
        throw EkrInternalSQLException(u"TOP must specify a value >= 0");
    return static_cast<int32_t>(number);
}

}  // namespace

// --- TkrSqlSelection -------------------------------------------------------------------------------------

TkrSqlSelection::TkrSqlSelection(TkrSqlNode* aParent) : TkrSqlColumnDefiner(aParent) {}
TkrSqlSelection::~TkrSqlSelection() = default;

void TkrSqlSelection::SetExpression(std::unique_ptr<TkrSqlSimpleExpression> aExpression) {
    FSimpleExpression = std::move(aExpression);
}

// A wildcard is held as a column reference with an empty field name: T.* carries T as its table
// name and a plain * carries none. aTable is written only when the answer is true.
bool TkrSqlSelection::IsStar(std::u16string& aTable) const {
    TkrSqlFieldRef* reference = SingleColumnRef(FSimpleExpression.get());
    if (reference == nullptr || !reference->FieldNameStr().empty() || reference->ArgCount() > 0) return false;
    aTable = reference->TableNameStr();
    return true;
}

std::unique_ptr<TkrSqlSelection> TkrSqlSelection::MakeColumn(TkrSqlNode* aParent, std::u16string_view aTable,
                                                             std::u16string_view aField,
                                                             bool aAddedByWildcard) {
    auto selection = std::make_unique<TkrSqlSelection>(aParent);
    selection->SetExpression(krColumnExpression(selection.get(), aTable, aField, aAddedByWildcard));
    return selection;
}

void TkrSqlSelection::AddColumnDef(TkrColumnList& aTargetColumns) {
    std::u16string name = AliasStr();
    if (name.empty()) name = FSimpleExpression->GetTitle(false);
    std::u16string candidate = name;
    // Column names of a result must differ: two columns called id become id and id_2, a third
    // id_3. The base is shortened before the suffix is added, so that a suffixed name does not
    // exceed 128 characters.
    for (int32_t n = 2; aTargetColumns.Exists(candidate); ++n) {
        const std::u16string suffix = u"_" + os::IntToStr(n);
        candidate = name.substr(0, static_cast<size_t>(kMaxColumnNameLength) - suffix.size()) + suffix;
    }
    // The column holds a bare pointer to the expression, which the selection owns. FColumnList
    // must therefore be cleared before the selections go away, as ReleaseTableReferences does.
    aTargetColumns.AddColumn(candidate, FSimpleExpression.get());
}

void TkrSqlSelection::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlSelection&>(aSource);
    FSimpleExpression.reset();
    if (source.FSimpleExpression) {
        std::unique_ptr<TkrSqlNode> copy = source.FSimpleExpression->Clone(this);
        FSimpleExpression.reset(static_cast<TkrSqlSimpleExpression*>(copy.release()));
    }
    FAlias = source.FAlias;
}

bool TkrSqlSelection::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlSelection>()) return false;
    const auto& other = static_cast<const TkrSqlSelection&>(aNode);
    return NodesIdentical(FSimpleExpression.get(), other.FSimpleExpression.get()) &&
           krSameTextAscii(AliasStr(), other.AliasStr());
}

// Reads in the order SaveToStream writes: the expression, then the alias wrapped in a column node,
// or an absent node when there is no alias. Another kind of node in that place raises an error
// before the cast could misread it.
void TkrSqlSelection::LoadFromStream(TkrSqlPSMReader& aStream) {
    FSimpleExpression = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    std::unique_ptr<TkrSqlNode> alias = aStream.ReadNodeOpt(this);
    if (alias && !alias->Is<TkrSqlColumn>())
        throw EkrInternalSQLException(u"Column alias expected in a stored selection, found %s",
                                      {alias->ClassName()});
    FAlias.Set(alias ? static_cast<TkrSqlColumn&>(*alias).ColumnNameStr() : u"");
}

void TkrSqlSelection::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteNode(*FSimpleExpression);
    if (AliasStr().empty()) {
        aStream.WriteNodeOpt(nullptr);
        return;
    }
    // A temporary node gives the alias its stored form. The cast only supplies the parent pointer;
    // the selection is not changed through it.
    TkrSqlColumn alias(const_cast<TkrSqlSelection*>(this));
    alias.SetColumnNameStr(AliasStr());
    aStream.WriteNodeOpt(&alias);
}

std::u16string TkrSqlSelection::ToString() const {
    std::u16string table;
    if (IsStar(table)) return table.empty() ? u" *" : u" " + table + u".*";
    // An item written as a condition prints it without the parentheses of its holder.
    const TkrSqlFac* factor = FSimpleExpression->SingleFactor();
    // With a unary minus the holder is printed whole, since the sign belongs to the holder and
    // would be lost if only its condition were printed.
    std::u16string text = factor != nullptr && factor->Is<TkrSqlFacCond>() && !factor->UnaryMinus()
                              ? static_cast<const TkrSqlFacCond*>(factor)->Condition()->ToString()
                              : FSimpleExpression->ToString();
    if (!AliasStr().empty()) text += u" AS " + AliasStr();
    return text;
}

void TkrSqlSelection::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FSimpleExpression) FSimpleExpression->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlTableRef --------------------------------------------------------------------------------------

TkrSqlTableRef::TkrSqlTableRef(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}
TkrSqlTableRef::~TkrSqlTableRef() = default;

std::u16string TkrSqlTableRef::Label() const { return std::u16string(LabelView()); }

// Opens the item on the first call and returns the same proxy afterwards. An item with a query
// builds its result here, so opening can run a whole query; a named table is opened read-only. An
// alias is set on the proxy in both cases.
TkrSqlTableProxy& TkrSqlTableRef::Open(TkrSqlSELECT& aSelect, TkrSqlContext* aContext) {
    if (!FTableInternal && FTableExp) {
        FTableInternal = BuildDerived(aContext);
        FJoinResultEmpty = false;
        if (krIsJoinedTable(*this)) {
            static_cast<TkrSqlJoinTableExp&>(*FTableExp).KeepResult(aContext);
            // A join built while the text is only bound has no rows. The flag tells Refresh that
            // this table is still waiting for its first rows and may be filled in place.
            FJoinResultEmpty = aContext != nullptr && aContext->BindingOnly;
        } else {
            KeepDerived(aContext);
        }
        if (!AliasStr().empty()) FTableInternal->SetAlias(AliasStr());
    } else if (!FTableInternal) {
        TkrSqlDatabaseProxy* database = aSelect.Database();
        if (database == nullptr) throw EkrSqlDatabaseProxyException(u"Database is nil!!");
        FTableInternal = database->TableByName(&aSelect, FDatabaseName.Get(), TableNameStr(), AliasStr(),
                                               somReadOnly, false, u"");
        if (!FTableInternal)
            RaiseStatementError(u"Unable to open table: \"" + TableNameStr() + u"\"" + FTableName.Location());
        FTableInternal->SetIndex(u"");
        if (!AliasStr().empty()) FTableInternal->SetAlias(AliasStr());
    }
    return *FTableInternal;
}

// The records read for the derived rows are counted in a local variable and are not added to the
// caller's count.
std::unique_ptr<TkrSqlTableProxy> TkrSqlTableRef::BuildDerived(TkrSqlContext* aContext) {
    int64_t read = 0;
    return krBuildQueryResult(*FTableExp, aContext, read);
}

// Stamps the rows just built with the execution they belong to and works out whether they may
// serve again within it. The answer must be no as soon as the rows could differ: in a statement
// that is not a query, with a correlated SELECT inside, with a local variable, or with a reference
// that is not deterministic.
void TkrSqlTableRef::KeepDerived(TkrSqlContext* aContext) {
    // A result made while the text was only bound has no rows: it is never current.
    if (aContext != nullptr && aContext->BindingOnly) {
        FKeptContextID = -1;
        FDerivedKeepable = false;
        return;
    }
    ++FDerivedBuilds;
    FKeptContextID = aContext != nullptr ? aContext->ContextID : -1;
    FKeptGeneration = aContext != nullptr ? aContext->Generation : -1;
    // The rows of a table change only through a statement that writes.
    const TkrSqlNode* top = this;
    while (top->Parent() != nullptr && !top->Parent()->Is<TkrSqlBlock>()) top = top->Parent();
    // Sub-queries bind while the rows are built: only now is it known what the query reads.
    bool keepable = aContext != nullptr && krIsQueryNode(*top);
    if (keepable)
        FTableExp->Traverse(
            [&](TkrSqlNode& aNode, void*) {
                // The callback has no way to end the walk, so after the first node that rules
                // reuse out the rest are passed over; otherwise a later node could set the flag
                // back to true.
                if (!keepable) return;
                if (aNode.Is<TkrSqlSELECT>()) {
                    keepable = !static_cast<TkrSqlSELECT&>(aNode).IsDependent();
                } else if (aNode.Is<TkrSqlFieldRef>()) {
                    auto& reference = static_cast<TkrSqlFieldRef&>(aNode);
                    keepable = !reference.IsLocalVar() && reference.IsDeterministic(aContext, true);
                }
            },
            nullptr, true);
    FDerivedKeepable = keepable;
}

// Brings the rows of an opened query item up to date before another run; a named table is left
// alone. Rows are rebuilt only when the kept ones are stale: a join decides that itself, a derived
// table by the stamps KeepDerived left.
void TkrSqlTableRef::Refresh(TkrSqlContext* aContext) {
    if (!FTableExp || !FTableInternal) return;
    // A join keeps its rows while the execution they were built for goes on.
    auto* join = krIsJoinedTable(*this) ? static_cast<TkrSqlJoinTableExp*>(FTableExp.get()) : nullptr;
    if (join != nullptr && join->KeptResultIsCurrent(aContext)) return;
    if (join == nullptr && FDerivedKeepable && aContext != nullptr && aContext->ContextID == FKeptContextID &&
        aContext->Generation == FKeptGeneration)
        return;
    // The empty result of the binding takes the join's first rows.
    const bool fillEmpty = join != nullptr && FJoinResultEmpty;
    FJoinResultEmpty = false;
    int64_t read = 0;
    // The join may write straight into the empty table made at binding. If it declines, the result
    // is built as a new table below.
    if (fillEmpty && join->FillBoundResult(aContext, read, *FTableInternal)) {
        join->KeepResult(aContext);
        return;
    }
    // The proxy object stays and takes over the new result's cursor. Expressions bound to its
    // fields keep their pointers, so the query needs no new binding.
    FTableInternal->TransplantCursorFrom(BuildDerived(aContext));
    if (join != nullptr)
        join->KeepResult(aContext);
    else
        KeepDerived(aContext);
}

void TkrSqlTableRef::Close() noexcept { FTableInternal.reset(); }

void TkrSqlTableRef::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlTableRef&>(aSource);
    // Only what was written is copied. The opened table belongs to the source, and this item
    // starts closed and opens its own when it is bound.
    Close();
    FTableName = source.FTableName;
    FDatabaseName = source.FDatabaseName;
    FAlias = source.FAlias;
    FTableExp.reset();
    if (source.FTableExp)
        FTableExp.reset(static_cast<TkrSqlRootNode*>(source.FTableExp->Clone(this).release()));
}

bool TkrSqlTableRef::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlTableRef>()) return false;
    const auto& other = static_cast<const TkrSqlTableRef&>(aNode);
    return krSameTextAscii(TableNameStr(), other.TableNameStr()) &&
           krSameTextAscii(FDatabaseName.Get(), other.FDatabaseName.Get()) &&
           krSameTextAscii(AliasStr(), other.AliasStr()) &&
           NodesIdentical(FTableExp.get(), other.FTableExp.get());
}

void TkrSqlTableRef::LoadFromStream(TkrSqlPSMReader& aStream) {
    FTableName.Set(aStream.ReadPString());
    FDatabaseName.Set(aStream.ReadPString());
    std::unique_ptr<TkrSqlNode> query = aStream.ReadNodeOpt(this);
    if (query && !krIsQueryNode(*query))
        throw EkrInternalSQLException(u"Unexpected node in a stored query: %s", {query->ClassName()});
    FTableExp.reset(static_cast<TkrSqlRootNode*>(query.release()));
    // Column list, function name and argument count have places in the stored form that this class
    // does not fill. They are read all the same, because skipping one would shift everything after
    // it.
    const bool hasColumnList = aStream.ReadNodeOpt(this) != nullptr;
    FAlias.Set(aStream.ReadPString());
    const std::u16string function = aStream.ReadPString();
    const int32_t arguments = aStream.ReadInt();
    // An item is either a named table or a query. The last comparison is true when both are
    // present and when neither is, so both cases are refused.
    if (hasColumnList || !function.empty() || arguments != 0 || (TableNameStr().empty() == !FTableExp))
        throw EkrInternalSQLException(u"Stored FROM item of a kind that is not supported yet: %s", {Label()});
}

void TkrSqlTableRef::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WritePString(TableNameStr());
    aStream.WritePString(FDatabaseName.Get());
    aStream.WriteNodeOpt(FTableExp.get());
    // This absent node, and the empty text and the 0 written below, stand in the places that
    // LoadFromStream reads as column list, function name and argument count.
    aStream.WriteNodeOpt(nullptr);
    aStream.WritePString(AliasStr());
    aStream.WritePString(u"");
    aStream.WriteInt(0);
}

std::u16string TkrSqlTableRef::ToString() const {
    if (FTableExp)
        return u" (" + FTableExp->ToString() + u")" + (AliasStr().empty() ? u"" : u" AS " + AliasStr());
    std::u16string text = u" ";
    if (!FDatabaseName.Get().empty()) text += FDatabaseName.Get() + u".";
    text += TableNameStr();
    if (!AliasStr().empty()) text += u" AS " + AliasStr();
    return text;
}

void TkrSqlTableRef::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FTableExp) FTableExp->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlSELECT ----------------------------------------------------------------------------------------

TkrSqlSELECT::TkrSqlSELECT(TkrSqlNode* aParent)
    : TkrSqlRootNode(aParent),
      fOrigSelectionList(std::make_unique<TkrSqlSelectionList>(this)),
      FTableRefList(std::make_unique<TkrSqlTableRefList>(this)) {
    SetResolvesColumns();
}

// The clauses are cleared explicitly so that column lists and kept builders let go of expressions
// and tables before these are destroyed, whatever order the members are declared in.
TkrSqlSELECT::~TkrSqlSELECT() { ClearClauses(); }

TkrSqlSelection* TkrSqlSELECT::AddSelection(std::unique_ptr<TkrSqlSelection> aSelection) {
    return fOrigSelectionList->Add(std::move(aSelection));
}

TkrSqlTableRef* TkrSqlSELECT::AddTableRef(std::unique_ptr<TkrSqlTableRef> aTableRef) {
    return FTableRefList->Add(std::move(aTableRef));
}

void TkrSqlSELECT::ClearTableRefs() noexcept { FTableRefList->ClearItems(); }

void TkrSqlSELECT::SetWhere(std::unique_ptr<TkrSqlCondExp> aWhere) { FCondExpWhere = std::move(aWhere); }

// Undoes what Bind worked out. The order matters: the column and selection lists point into
// fExpanded and go first, and the kept builders refer to the opened tables and go before these are
// closed. Bound at -1 makes the next use bind again.
void TkrSqlSELECT::ReleaseTableReferences() noexcept {
    FColumnList.Clear();
    FSelectionList.clear();
    fExpanded.clear();
    ForgetShape();
    for (auto* item : *FTableRefList) item->Close();
    Bound = -1;
    BoundGen = -1;
}

// Drops what was derived from the tree under the present binding. Simplify needs this after a
// rewrite: the rewrite leaves Bound and BoundGen as they are, so the stamps alone would let
// outdated entries pass.
void TkrSqlSELECT::ForgetShape() noexcept {
    if (FKeptBuilders)
        for (int32_t i = 0; i < rbPurposes; ++i) FKeptBuilders[i].Drop();
    FConstantWhere = TConstantWhere{};
    FAggregates = TAggregates{};
    FRowValues = TRowValues{};
}

// Distinct flag, fixed TOP numbers and INTO target are not touched here; Assign and LoadFromStream
// set them right after calling this.
void TkrSqlSELECT::ClearClauses() noexcept {
    ReleaseTableReferences();
    fOrigSelectionList->ClearItems();
    FTableRefList->ClearItems();
    FCondExpWhere.reset();
    FGroupColumnList.reset();
    FCondExpHaving.reset();
    FOrderList.reset();
    fLimitIntExp.reset();
    fLimitStartExp.reset();
}

void TkrSqlSELECT::EvaluateTop(TkrSqlContext* aContext) {
    // An expression takes precedence over the fixed number. Without a limit (-1) the start value
    // is not checked. TOP 0 is valid and yields no rows, and start values count from 1.
    FLimitInt = fLimitIntExp ? TopValue(*fLimitIntExp, aContext) : FFixedLimitInt;
    FLimitStart = fLimitStartExp ? TopValue(*fLimitStartExp, aContext) : FFixedLimitStart;
    if (FLimitInt == -1) return;
    if (FLimitInt < 0) throw EkrInternalSQLException(u"TOP must specify a value >= 0");
    if (FLimitStart != -1 && FLimitStart < 1)
        throw EkrInternalSQLException(u"The optional start value on TOP must be 1 or greater");
}

void TkrSqlSELECT::ExpandWildcards() {
    // FSelectionList is what the result columns are made from. It holds pointers in written order,
    // either to the written items or to items in fExpanded, which owns those made from a wildcard.
    for (auto* written : *fOrigSelectionList) {
        std::u16string qualifier;
        if (!written->IsStar(qualifier)) {
            FSelectionList.push_back(written);
            continue;
        }
        bool found = false;
        for (auto* item : *FTableRefList) {
            std::vector<std::u16string> joined;
            if (!qualifier.empty() && !krSameTextAscii(qualifier, item->LabelView()) &&
                krJoinedColumnsOf(*item, qualifier, joined)) {
                // T.* of a table inside a joined item: its columns of the join's result.
                found = true;
                for (const std::u16string& name : joined)
                    FSelectionList.push_back(
                        fExpanded.emplace_back(TkrSqlSelection::MakeColumn(this, u"", name, true)).get());
                continue;
            }
            if (!qualifier.empty() && !krSameTextAscii(qualifier, item->LabelView())) continue;
            found = true;
            TkrSqlTableProxy& table = *item->Table();
            for (int32_t i = 0; i < table.FieldCount(); ++i) {
                TkrSqlFieldProxy* field = table.FieldNC(i);
                // Hidden fields are left out of a wildcard; they can be selected only by naming
                // them.
                if (field->IsHidden()) continue;
                // Each column is qualified with its item's label, so SELECT * over two tables that
                // both have an id column does not become ambiguous.
                FSelectionList.push_back(
                    fExpanded
                        .emplace_back(TkrSqlSelection::MakeColumn(this, item->Label(), field->Name(), true))
                        .get());
            }
        }
        // A T.* that matched nothing ends here. A plain * can do so only when there is no FROM
        // item, because every item accepts it.
        if (!found) throw EkrInternalSQLException(u"Unable to resolve table or alias %s.", {qualifier});
    }
}

// Gives an unqualified WHERE column the label of the one FROM item that has it: with b only in t2,
// b = 1 becomes t2.b = 1. A name found in no item stays as written, since it may belong to an
// enclosing query. The tables must be open by now, and sub-queries are not entered.
void TkrSqlSELECT::QualifyWhereColumns() {
    if (!FCondExpWhere) return;
    FCondExpWhere->Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (!aNode.Is<TkrSqlFieldRef>()) return;
            auto& reference = static_cast<TkrSqlFieldRef&>(aNode);
            if (!reference.TableNameStr().empty() || reference.ArgCount() > 0) return;
            const std::u16string name = reference.FieldNameStr();
            const TkrSqlTableRef* owner = nullptr;
            for (auto* item : *FTableRefList) {
                if (item->Table()->FieldByName(name) == nullptr) continue;
                if (owner != nullptr) return;  // ambiguous: binding reports it
                owner = item;
            }
            if (owner != nullptr) reference.SetTableNameStr(owner->Label());
        },
        nullptr, false);
}

void TkrSqlSELECT::Bind(bool, TkrSqlContext* aContext) {
    // A nested query has no database of its own at first and takes the one of the statement that
    // owns it.
    if (Database() == nullptr) {
        if (TkrSqlRootNode* owner = Owner() != nullptr && Owner()->Is<TkrSqlRootNode>()
                                        ? static_cast<TkrSqlRootNode*>(Owner())
                                        : nullptr)
            if (owner->Database() != nullptr) SetDatabase(owner->Database());
    }
    EvaluateTop(aContext);
    TkrSqlUseGuard use(*this);
    // A call that arrives while the same query is being bound returns at once; going on would
    // release the tables and lists that the outer call is still filling.
    if (Binding) return;
    Binding = true;
    // Clears the flag on every way out, also when a step throws. Left set, it would turn all later
    // calls of Bind into no-ops.
    struct Reset {
        bool& Flag;
        ~Reset() { Flag = false; }
    } reset{Binding};
    // WHERE gives up its bound fields before the next line closes the tables they belong to.
    if (FCondExpWhere) FCondExpWhere->Unbind();
    ReleaseTableReferences();
    // Aliases first: a second item of one alias is refused where it is written.
    for (size_t i = 0; i < FTableRefList->size(); ++i) {
        const TkrSqlTableRef& item = *(*FTableRefList)[i];
        if (item.TableExp() != nullptr && !krIsJoinedTable(item) && item.AliasStr().empty() &&
            !IsInsideRoutineOrLoop(*this))
            throw EkrSqlException(u"Correlation name for subquery expected:\r%s",
                                  {item.TableExp()->ToString()});
        for (size_t k = 0; k < i; ++k) {
            const TkrSqlTableRef& earlier = *(*FTableRefList)[k];
            if (!item.AliasStr().empty() && krSameTextAscii(item.AliasStr(), earlier.AliasStr()))
                RaiseStatementError(u"Ambiguous table reference:" + item.AliasStr() + item.FAlias.Location());
            // Table names are compared only when neither item has an alias: FROM t, t is refused
            // and FROM t, t x is accepted.
            if (item.AliasStr().empty() && earlier.AliasStr().empty() && !item.TableNameStr().empty() &&
                krSameTextAscii(item.TableNameStr(), earlier.TableNameStr()))
                throw EkrInternalSQLException(u"Ambiguous table reference: %s", {item.TableNameStr()});
        }
    }
    // Opening comes before qualifying and expanding because both read the field lists of the
    // opened tables.
    for (auto* item : *FTableRefList) item->Open(*this, aContext);
    QualifyWhereColumns();
    ExpandWildcards();
    // Every column reference of WHERE resolves now: unknown names fail before a row is read, and a
    // reference to an enclosing query marks this one correlated.
    if (FCondExpWhere) {
        (void)FCondExpWhere->GetType(aContext);
        FCondExpWhere->Traverse(
            [&](TkrSqlNode& aNode, void*) {
                if (aNode.Is<TkrSqlFieldRef>()) (void)static_cast<TkrSqlFieldRef&>(aNode).GetType(aContext);
            },
            nullptr, false);
    }
    FColumnList.Clear();
    for (TkrSqlSelection* selection : FSelectionList) selection->AddColumnDef(FColumnList);
    // Typing binds every column reference, which also tells whether the query is correlated.
    for (int32_t i = 0; i < FColumnList.Count(); ++i)
        (void)static_cast<TkrSqlSimpleExpression*>(FColumnList.GetColumn(i).Info())->GetType(aContext);
    if (!TkrSqlSelectGrouping::IsGrouped(*this)) TkrSqlSelectOrdering::AddHiddenOrderColumns(*this, aContext);
    // Nested queries come after the tables are open and the columns typed, since their correlated
    // references are resolved against this query.
    BindNestedQueries(aContext);
    if (FDistinct) {
        for (int32_t i = 0; i < FColumnList.Count(); ++i) {
            const TkrColumn& column = FColumnList.GetColumn(i);
            auto* expression = static_cast<TkrSqlSimpleExpression*>(column.Info());
            const TkrFieldType type = expression->GetType(aContext);
            if (!IsDistinctType(type)) {
                // A type number beyond the name table must not be used as an index, so such a type
                // is reported with an empty name.
                const std::u16string_view sqlName =
                    static_cast<int32_t>(type) < krFieldTypeCount ? krFieldTypeSqlNames[type].Primary : u"";
                RaiseStatementError(u"The column " + column.Name() + column.Location() +
                                    u" has a data type (" + std::u16string(sqlName) +
                                    u"), which is not supported in DISTINCT operations");
            }
        }
    }
    // Written last, so a binding that throws leaves Bound at -1 and the next use starts over.
    // Callers treat any value of 0 or less as not bound, which is why 1 is used when there is no
    // context.
    Bound = aContext != nullptr ? aContext->ContextID : 1;
    BoundGen = aContext != nullptr ? aContext->Generation : 0;
}

// Looks a name up in this query's FROM items and then in the enclosing query. A qualified name
// belongs to the item with that label; an unqualified one must occur in one item only. With
// aMustSucceed false an unknown name gives nullptr, but an ambiguous one still raises.
TkrSqlFieldProxy* TkrSqlSELECT::BindColumn(TkrSqlContext* aContext, std::u16string_view aDatabaseName,
                                           std::u16string_view aTableName, std::u16string_view aColumnName,
                                           const TTokenRecord* aSourceToken, TkrSqlNode* aBindingNode,
                                           TkrSqlBindingStyle aBindingStyle, bool& aIsOuterReference,
                                           bool aMustSucceed) {
    aIsOuterReference = false;
    // What no FROM item answers is a column of an enclosing query (a correlated reference), if any.
    auto askOuter = [&]() -> TkrSqlFieldProxy* {
        TkrSqlNode* up = ContextParent();
        if (up == nullptr) return nullptr;
        bool outer = false;
        TkrSqlFieldProxy* field = nullptr;
        // An error in the enclosing query, for instance a name that is ambiguous there, counts as
        // not found. The caller then reports the name as a reference of this query.
        try {
            field = up->BindColumn(aContext, aDatabaseName, aTableName, aColumnName, aSourceToken, this,
                                   bsCorrelation, outer, false);
        } catch (const EkrBaseException&) {
            field = nullptr;
        }
        // A hit outside marks this query as correlated. Kept results and answers are then reused
        // only for the same outer row, or through the memo that AnswerWithoutResult looks up.
        if (field != nullptr) {
            aIsOuterReference = true;
            FIsDependent = true;
        }
        return field;
    };
    if (!aTableName.empty()) {
        for (auto* item : *FTableRefList) {
            // The labels of one FROM list mostly differ in their last character (t1, t2 ...).
            const std::u16string_view label = item->LabelView();
            // aTableName is not empty in this branch, so once the sizes agree, back() is called on
            // a label with at least one character.
            if (label.size() != aTableName.size() ||
                krAsciiUpper(label.back()) != krAsciiUpper(aTableName.back()) ||
                !krSameTextAscii(aTableName, label))
                continue;
            if (!aDatabaseName.empty() && !krSameTextAscii(aDatabaseName, item->FDatabaseName.View()))
                continue;
            TkrSqlTableProxy* table = item->Table();
            // A table not yet open is opened only if the column must be found; a mere question
            // about a name does not open tables.
            if (table == nullptr) {
                if (!aMustSucceed) return nullptr;
                table = &item->Open(*this, aContext);
            }
            TkrSqlFieldProxy* field = table->FieldByName(aColumnName);
            if (field == nullptr && aMustSucceed)
                RaiseUnknownColumn(std::u16string(aTableName) + u"." + std::u16string(aColumnName) +
                                   LocationOf(aSourceToken));
            // A matching label settles the search. A column that this item lacks is not looked for
            // in later items or in an enclosing query with the same label.
            return field;
        }
        // A table inside a joined item.
        for (auto* item : *FTableRefList)
            if (TkrSqlFieldProxy* field = krJoinedColumn(*item, aTableName, aColumnName)) return field;
        if (TkrSqlFieldProxy* field = askOuter()) return field;
        if (aMustSucceed)
            RaiseInvalidColumnReference(std::u16string(aTableName) + u"." + std::u16string(aColumnName) +
                                        LocationOf(aSourceToken));
        return nullptr;
    }
    TkrSqlFieldProxy* candidate = nullptr;
    for (auto* item : *FTableRefList) {
        TkrSqlTableProxy* table = item->Table();
        // An item that has not been opened has no fields to offer and is skipped, so an
        // unqualified name is judged against the open items alone.
        if (table == nullptr) continue;
        TkrSqlFieldProxy* field = table->FieldByName(aColumnName);
        if (field == nullptr) continue;
        if (candidate != nullptr) {
            const TkrSqlTableProxy& earlier = *candidate->OwnerTable();
            throw EkrInternalSQLException(
                u"Ambiguous column reference:\"%s\" - member of %s and %s %s",
                {aColumnName, item->Label(), earlier.Alias().empty() ? earlier.Name() : earlier.Alias(),
                 LocationOf(aSourceToken)});
        }
        candidate = field;
    }
    (void)aBindingNode;
    (void)aBindingStyle;
    if (candidate != nullptr) return candidate;
    if (TkrSqlFieldProxy* field = askOuter()) return field;
    if (aMustSucceed) RaiseUnknownColumn(std::u16string(aColumnName) + LocationOf(aSourceToken));
    return nullptr;
}

// Describes the temporary table that takes the rows, one field per bound column, hidden ones
// included. Type, size, decimals and collation come from the column's expression, so the query
// must be bound first.
std::unique_ptr<TkrSqlFieldDefList> TkrSqlSELECT::BuildResultFieldDefs(TkrSqlContext* aContext) {
    bool wide = false;
    if (TkrSqlDatabaseProxy* database = Database())
        wide = krSameTextAscii(DatabaseOption(*database, u"$SQL$RESULTSET_ALWAYS_WIDE"), u"true");
    auto defs = std::make_unique<TkrSqlFieldDefList>();
    for (int32_t i = 0; i < FColumnList.Count(); ++i) {
        const TkrColumn& column = FColumnList.GetColumn(i);
        auto* expression = static_cast<TkrSqlSimpleExpression*>(column.Info());
        // A bare NULL has no type from which a field could be made; the writer of the query has to
        // cast it.
        if (expression->IsNullLiteral())
            throw EkrInternalSQLException(u"NULL must be cast to a specific type in this context");
        TkrFieldType type = expression->GetType(aContext);
        if (wide) type = krSqlWideTextType(type);
        const std::u16string name = column.Name();
        TkrSqlFieldDefArgs args;
        args.aName = name;
        args.aType = type;
        args.aUnit = expression->GetSize(aContext);
        args.aDec = expression->GetDecimals(aContext);
        args.aHidden = column.Hidden();
        args.Expression = expression;
        defs->AddField(args, expression->GetLocaleDesc(aContext));
    }
    return defs;
}

// Cuts a finished result to its TOP part. TOP 5, 11 skips 10 rows and copies 5; a start beyond the
// last row gives an empty copy. PERCENT rounds down: 10 percent of 55 rows is 550 / 100, hence 5
// rows. A result that the limit does not shorten is returned as it is, without a copy.
std::unique_ptr<TkrSqlTableProxy> TkrSqlSELECT::ApplyTopLimit(std::unique_ptr<TkrSqlTableProxy> aResult) {
    if (FLimitInt < 0) return aResult;
    const int64_t n = aResult->GetRecordCount();
    const int64_t wanted = FLimitPercent ? n * FLimitInt / 100 : FLimitInt;
    if (FLimitStart > n) return aResult->CopyLimited(this, 0, 0, CopyBlobs(), false);
    if (FLimitStart > 1) {
        aResult->First();
        return aResult->CopyLimited(this, static_cast<int32_t>(wanted), FLimitStart - 1, CopyBlobs(), false);
    }
    if (wanted < n) return aResult->CopyLimited(this, static_cast<int32_t>(wanted), 0, CopyBlobs(), false);
    return aResult;
}

// The row builder carries out a CONTAINS search on a single named table. With several FROM items
// or a joined one there is no such table, and the query is refused.
void TkrSqlSELECT::HandOverContainsSearch(TkrSqlRowBuilder& aBuilder) {
    TkrSqlCPContains* search = FCondExpWhere ? FCondExpWhere->GetContainsPrimary() : nullptr;
    if (search == nullptr) return;
    if (TableRefCount() != 1 || krIsJoinedTable(*TableRef(0)))
        throw EkrInternalSQLException(u"CONTAINS search on multi-table queries is not currently supported");
    aBuilder.ContainsSearch = search;
}

// Runs the query and returns its rows as a table. Grouped queries, and DISTINCT queries that can
// walk an index, leave early by their own path; the others go through the row builder below. A
// negative aMaxRows asks for all rows, and aRowSink may receive rows in place of the table.
std::unique_ptr<TkrSqlTableProxy> TkrSqlSELECT::BuildResultTable(TkrSqlContext* aContext,
                                                                 int64_t& aRecordsRead, int64_t aMaxRows,
                                                                 TkrSqlResultRowSink* aRowSink) {
    TkrSqlUseGuard use(*this);
    if (Bound <= 0)
        Bind(false, aContext);
    else
        for (auto* item : *FTableRefList) item->Refresh(aContext);
    if (FColumnList.Count() == 0) throw EkrInternalSQLException(u"Query has no result columns.");
    TkrSqlDatabaseProxy* database = Database();
    if (database == nullptr) throw EkrSqlDatabaseProxyException(u"Database is nil!!");
    if (TkrSqlSelectGrouping::IsGrouped(*this))
        return TkrSqlSelectGrouping::BuildGroupedResult(*this, aContext, aRecordsRead);
    if (FDistinct)
        if (std::unique_ptr<TkrSqlTableProxy> walked =
                TkrSqlSelectGrouping::BuildByIndexWalk(*this, aContext))
            return walked;
    const bool ordered = FOrderList && FOrderList->Count() > 0;
    // Rows that go to the table as they come may empty a reused table with the first of them.
    bool emptyPending = false;
    std::unique_ptr<TkrSqlTableProxy> result =
        NewResultTable(*BuildResultFieldDefs(aContext),
                       aRowSink == nullptr && !FDistinct && !ordered ? &emptyPending : nullptr);
    std::optional<TkrSqlResultRowWriter> writer;
    // When emptying was left pending the writer is required: its first store removes the old rows,
    // and without it they would show up in the new result.
    if (emptyPending ||
        (aRowSink == nullptr && !FDistinct && !ordered && TkrSqlResultRowWriter::Takes(*result)))
        writer.emplace(*result, emptyPending);
    // A condition such as WHERE 1 = 0 ends here without reading a row, and unknown counts as not
    // true. Finish still has to run, because a reused table may hold the rows of the last result.
    if (WhereIsConstant(aContext) && FCondExpWhere->AsBoolean(aContext) != tsbTrue) {
        if (writer) writer->Finish();
        return ApplyTopLimit(std::move(result));
    }
    // The limit is applied while rows are written unless DISTINCT or PERCENT need every row first.
    const bool limitWhileBuilding = FLimitInt >= 0 && !FDistinct && !FLimitPercent && !ordered;
    // For TOP 5, 11 this skips 10 rows and the cap below is 5.
    const int64_t skip = limitWhileBuilding && FLimitStart > 1 ? FLimitStart - 1 : 0;
    // The most rows written: the TOP count, or fewer when the caller needs fewer.
    int64_t cap = limitWhileBuilding ? FLimitInt : -1;
    // The caller's limit holds only where rows are final in the order they arrive. With ORDER BY,
    // DISTINCT or PERCENT an early stop could leave out rows that belong to the answer.
    if (aMaxRows >= 0 && !FDistinct && !FLimitPercent && !ordered)
        cap = cap < 0 ? aMaxRows : std::min(cap, aMaxRows);
    // Rows that need no second pass (DISTINCT, ORDER BY, TOP) and hold no large object may go to the sink.
    TkrSqlResultRowSink* sink =
        aRowSink != nullptr && !FDistinct && !ordered && FLimitInt < 0 ? aRowSink : nullptr;
    for (int32_t i = 0; sink != nullptr && i < result->FieldCount(); ++i)
        if (result->FieldNC(i)->IsBlob()) sink = nullptr;
    if (sink != nullptr) sink->Used = true;
    int64_t seen = 0;
    int64_t written = 0;
    const TkrSqlRowBuilderUse keptBuilder = RowBuilder(aContext, rbResult);
    TkrSqlRowBuilder& builder = *keptBuilder;
    HandOverContainsSearch(builder);
    TkrSqlColumnScope orderScope;
    // The order is asked for before the builder runs, so that it can read the rows in that order;
    // after the loop it is asked whether it did, and only then is sorting decided.
    TkrSqlSelectOrdering::RequestOrder(*this, *result, builder, orderScope);
    std::vector<TkrSqlSimpleExpression*> expressions;
    // Number columns taken as they are stored: their bytes are copied, without a variant between.
    std::vector<TkrSqlFieldProxy*> copied;
    for (int32_t i = 0; i < FColumnList.Count(); ++i) {
        // Both lists run parallel to the result's fields. A null entry in copied means that the
        // column is computed through its expression.
        expressions.push_back(krRowValueExpression(
            static_cast<TkrSqlSimpleExpression*>(FColumnList.GetColumn(i).Info()), aContext));
        copied.push_back(krCopiedSourceField(expressions.back(), *result->FieldNC(i), aContext));
    }
    // The first rows are posted one by one: for a result of a few rows (a look-up by key) setting up the
    // batch stream costs more than it saves.
    constexpr int64_t kRowsBeforeBatch = 8;
    // Rows to be ordered or made distinct stay in memory while they fit and are written once, in order;
    // past the budget they are written as they come and the table is ordered as before.
    std::unique_ptr<TkrSqlRowImages> kept = TkrSqlSelectOrdering::KeepRowsInMemory(*this, *result);
    if (sink != nullptr && TableRefCount() == 1 && !krIsJoinedTable(*TableRef(0)))
        for (TkrSqlSimpleExpression* expression : expressions) {
            TkrSqlFieldRef* column = krPlainColumnOf(expression);
            sink->Sources.push_back(column != nullptr ? column->GetField(aContext, false) : nullptr);
        }
    bool inOrder = false;
    const TkrFieldsDescriptor& resultFields = result->FieldsDescriptor();
    // Each computed column's value, read into the same variant row after row (a text keeps its buffer).
    std::vector<os::Variant> values(expressions.size());
    try {
        int32_t readByBuilder = 0;  // the builder's own count is read below, in 64 bits
        // A cap of 0, as from TOP 0, leaves the builder unused, so no row is read.
        if (cap != 0)
            builder.Execute(
                true,
                [&](void*) {
                    if (cap >= 0 && written >= cap) return false;
                    // Skipped rows are counted before their values are worked out: with a skip of
                    // 10 the first ten rows cost no evaluation.
                    if (seen++ < skip) return true;
                    // A sink that reads the source fields itself needs no filled record, so the
                    // evaluation of the columns is left out.
                    if (sink != nullptr && sink->ReadsSources) {
                        sink->Row(*result);
                        return cap < 0 || ++written < cap;
                    }
                    // The result's layout is looked up once; its record buffer for each row (kept rows
                    // may swap it).
                    uint8_t* record = result->RecordBuffer();
                    resultFields.InitRecord(record);
                    for (size_t i = 0; i < expressions.size(); ++i) {
                        const auto field = static_cast<int32_t>(i);
                        if (const TkrSqlFieldProxy* source = copied[i])
                            resultFields.SetRecordField(field, record, source->StoredBytes());
                        else {
                            expressions[i]->GetValueInto(aContext, values[i]);
                            result->FieldNC(field)->SetValue(values[i]);
                        }
                    }
                    // False means that the row no longer fits the memory budget. The kept rows are
                    // then spilled to the table, kept is dropped for the rest of the run, and this
                    // row and all later ones are posted directly.
                    if (kept && (FDistinct ? kept->AddDistinct() : kept->Add())) {
                        ++written;
                        return true;
                    }
                    if (kept) {
                        // Batch mode starts before the spill so that the many kept rows are
                        // already written as a batch.
                        if (!result->InBatchPostMode()) result->BeginBatchPostMode();
                        kept->Spill();
                        kept.reset();
                    }
                    // Kept rows come only with DISTINCT or ORDER BY, which never hand rows to a sink or a
                    // writer.
                    if (sink != nullptr)
                        sink->Row(*result);
                    else if (writer)
                        writer->Post();
                    else
                        result->Post();
                    if (++written == kRowsBeforeBatch && sink == nullptr && !writer &&
                        !result->InBatchPostMode())
                        result->BeginBatchPostMode();
                    // Answering false right on the last wanted row spares the reading of one more,
                    // which could take a long scan to find.
                    return cap < 0 || written < cap;
                },
                jmNone, nullptr, readByBuilder);
        if (writer) writer->Finish();
        if (kept) {
            const bool sort = FDistinct || TkrSqlSelectOrdering::NeedsSort(*this, builder);
            if (sort && !FDistinct)
                LogNormal(u"No existing index that matched the ORDER BY clause was found - sorting results");
            inOrder = TkrSqlSelectOrdering::WriteKeptRows(*this, *result, *kept, sort);
        }
        if (result->InBatchPostMode()) result->EndBatchPostMode(false);
    } catch (...) {
        // An error must not leave the table in batch mode. The batch is ended with a different
        // flag than after a complete run, and the error goes on to the caller.
        if (result->InBatchPostMode()) result->EndBatchPostMode(true);
        throw;
    }
    aRecordsRead += builder.RecordsRead();
    // Rows that stayed in memory were made distinct as they were added. After a spill the table
    // may hold duplicates, so it goes through DistinctRows. In both cases it is sorted only if it
    // is not yet in order.
    if (FDistinct) {
        if (!kept) result = TkrSqlSelectOrdering::DistinctRows(*this, std::move(result));
        if (!inOrder) TkrSqlSelectOrdering::SortResult(*this, *result);
    } else if (kept) {
        if (!inOrder) TkrSqlSelectOrdering::SortResult(*this, *result);
    } else {
        TkrSqlSelectOrdering::SortIfUnordered(*this, *result, builder);
    }
    // The limit must not be applied twice: after TOP 5, 11 the table holds 5 rows, and a second
    // pass would find the start 11 beyond them and return nothing.
    return limitWhileBuilding ? std::move(result) : ApplyTopLimit(std::move(result));
}

namespace {

// What a result table is made of: each column's name with its length, type, size, decimals, flags and
// collation, the numbers as the bytes of 64-bit integers (a key to compare, never shown).
// Written into aLayout, whose memory is used again.
void LayoutOf(const TkrSqlFieldDefList& aDefs, std::u16string& layout) {
    layout.clear();
    for (int32_t i = 0; i < aDefs.Count(); ++i) {
        const TkrSqlFieldDefProxyRec& def = aDefs.GetField(i);
        layout += def.fdName;
        const TkrLocaleDescriptor* locale = def.fdLocaleDesc.get();
        // Each 64-bit number is appended as four 16-bit units. A column without a collation writes
        // -1 three times, so it cannot match one that has a collation with locale 0.
        for (int64_t n :
             {int64_t(def.fdName.size()), int64_t(def.fdType), int64_t(def.fdUnits), int64_t(def.fdDecimals),
              int64_t(def.fdRequired), int64_t(def.fdInternalField), int64_t(def.fdDefaultType),
              int64_t(def.fdAggregate), locale != nullptr ? int64_t(locale->Locale()) : -1,
              locale != nullptr ? int64_t(locale->Flags()) : -1,
              locale != nullptr ? int64_t(locale->StorageCodepage()) : -1})
            layout.append(reinterpret_cast<const char16_t*>(&n), sizeof n / sizeof(char16_t));
        layout += u';';
    }
}

// The most rows a result table may hold to be kept for the next execution: emptying it must cost less
// than a new table, and an idle prepared statement holds no more than this.
constexpr uint32_t kKeptResultRows = 64;

// Empties a result table to be written again, from its last record back: its free slots are then taken in
// the order a new table's are, so the next result reads back in the order it was written, as from a new
// table. An empty one (aRecordCount 0) is left as it is.
void EmptyForReuse(TkrSqlTableProxy& aTable, uint32_t aRecordCount) {
    if (aRecordCount == 0) return;
    if (const uint32_t code = aTable.TableCursor().stcDeleteRecordsFromTheEnd())
        throw EkrSqlTableProxyException(code);
}

// Whether aTable is an unnamed result table without indexes, of at most kKeptResultRows rows, on which no
// cursor is open besides its own, while no transaction runs. Changes made inside a transaction go with it:
// a rollback would bring the rows of an earlier execution back under the client's cursor, so a table is
// kept and written again only between transactions, where each change stands alone. The count read is
// left in aRecordCount.
bool ReusableResult(TkrSqlTableProxy& aTable, uint32_t& aRecordCount) {
    if (!aTable.CursorAlive()) return false;
    auto* cursor = dynamic_cast<TkrServerTableCursor*>(aTable.Cursor());
    if (cursor == nullptr) return false;
    const TkrServerTransContext* context = cursor->TransContext();
    if (context == nullptr || context->Transaction() != nullptr) return false;
    const TkrServerRootTable* root = cursor->Root();
    // A cursor count above one means that a client still reads this table through the cursor
    // KeepResult gave it; emptying the table would take the rows away under that reader.
    if (root->TableScope() != tsTempUnnamed || root->Destroying() || root->CursorCount() != 1) return false;
    const TkrMainIndicesDescriptor* indices = cursor->acGetTableDescriptor()->IndicesDescriptor();
    if (indices != nullptr && indices->IndexCount() != 0) return false;
    aRecordCount = aTable.GetRecordCount();
    return aRecordCount <= kKeptResultRows;
}

}  // namespace

// Says whether rows can be handed over as whole records. That takes a live server cursor that
// accepts them, and the table must not be in batch mode, which has its own way of storing.
bool TkrSqlResultRowWriter::Takes(TkrSqlTableProxy& aTable) {
    if (!aTable.CursorAlive() || aTable.InBatchPostMode()) return false;
    auto* cursor = dynamic_cast<TkrServerTableCursor*>(aTable.Cursor());
    return cursor != nullptr && cursor->stcTakesPlainRecords();
}

TkrSqlResultRowWriter::TkrSqlResultRowWriter(TkrSqlTableProxy& aTable, bool aEmptyFirst)
    : rwTable(aTable),
      rwEmptyFirst(aEmptyFirst),
      rwLength(static_cast<size_t>(aTable.FieldsDescriptor().RecordLength())) {}

// Appends a copy of the table's record buffer to the pending run: with records of 100 bytes the
// third goes to offset 200. The memory only grows and serves every run; a full run is stored at
// once.
void TkrSqlResultRowWriter::Post() {
    const size_t at = rwPending * rwLength;
    if (rwRows.size() < at + rwLength) rwRows.resize(at + rwLength);
    std::memcpy(rwRows.data() + at, rwTable.RecordBuffer(), rwLength);
    if (++rwPending == static_cast<size_t>(TkrSqlTableProxy::krBatchPostRecords)) Store();
}

// Has to be called after the last row, and also when there was none: a pending order to empty the
// table is carried out here, or the old rows would stay.
void TkrSqlResultRowWriter::Finish() {
    if (rwPending > 0 || rwEmptyFirst) Store();
}

void TkrSqlResultRowWriter::Store() {
    // Both members are reset before the call. A failed store thus leaves no rows waiting to be
    // written again, and only the first run empties the table.
    const size_t count = std::exchange(rwPending, 0);
    const bool emptyFirst = std::exchange(rwEmptyFirst, false);
    if (const uint32_t code =
            rwTable.TableCursor().stcStorePlainRecords(rwRows.data(), rwLength, count, emptyFirst))
        throw EkrSqlDatabaseProxyException(code);
}

// Provides an empty table for the rows from one of three sources, tried in turn: the spare of this
// query's last result, a table the database kept for the same layout, or a new temporary table. A
// non-null aEmptyPending allows the emptying to be left to the row writer.
std::unique_ptr<TkrSqlTableProxy> TkrSqlSELECT::NewResultTable(const TkrSqlFieldDefList& aDefs,
                                                               bool* aEmptyPending) {
    LayoutOf(aDefs, FLayoutScratch);
    // Taken out of its member first, so a spare that does not suit is destroyed here and is not
    // offered a second time.
    std::unique_ptr<TkrSqlTableProxy> spare = std::move(FSpareResult);
    const int64_t knownCount = std::exchange(FSpareRecordCount, -1);
    // A table of the last result is emptied by the first run its writer stores, or now.
    const auto emptied = [&](std::unique_ptr<TkrSqlTableProxy> aTable, uint32_t aCount) {
        // The writer can empty and fill the table in one step. A table with no rows needs no
        // emptying, so the flag is then false.
        if (aEmptyPending != nullptr && TkrSqlResultRowWriter::Takes(*aTable))
            *aEmptyPending = aCount != 0;
        else
            EmptyForReuse(*aTable, aCount);
        // Remembers which table came from here. KeepResult, TakeBackKeptResult, SubqueryResult and
        // Unbind compare against it before they reuse a table, so one made by a later copy does
        // not pass as this one.
        FMadeResult = aTable.get();
        return aTable;
    };
    // Layout and binding must both agree. The layout alone does not tell that the column
    // expressions, which came from a binding, are still the same ones.
    if (spare && FMadeBound == Bound && FMadeBoundGen == BoundGen && FMadeLayout == FLayoutScratch &&
        spare->FieldCount() == aDefs.Count()) {
        // TakeBackKeptResult has counted the rows already; -1 means nobody did, and the table is
        // asked.
        const uint32_t count = knownCount >= 0 ? static_cast<uint32_t>(knownCount) : spare->GetRecordCount();
        return emptied(std::move(spare), count);
    }
    spare.reset();
    TkrSqlDatabaseProxy* database = Database();
    if (database == nullptr) throw EkrSqlDatabaseProxyException(u"Database is nil!!");
    std::unique_ptr<TkrSqlTableProxy> result = database->TakeSpareResult(FLayoutScratch);
    uint32_t keptCount = 0;
    if (result && result->FieldCount() == aDefs.Count() && ReusableResult(*result, keptCount)) {
        result->SetOwner(this);
        result = emptied(std::move(result), keptCount);
    } else {
        result.reset();
        result = database->CreateTemporaryTableWithoutIndex(this, aDefs);
        FMadeResult = result.get();
    }
    FMadeBound = Bound;
    FMadeBoundGen = BoundGen;
    // The swap keeps the layout without a copy and leaves the old text's memory in the scratch
    // string for the next call.
    FMadeLayout.swap(FLayoutScratch);
    return result;
}

// Runs the statement and hands the caller a cursor. A live result is tried first if asked for;
// otherwise the rows are built into a table, which is copied to the INTO target, kept for the next
// execution, or given away through its own cursor.
uint32_t TkrSqlSELECT::Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                               int32_t& aRecordsRead, int32_t&) {
    TkrSqlUseGuard use(*this);
    if (aCursor != nullptr) {
        aCursor->Free();
        aCursor = nullptr;
    }
    if (aContext != nullptr) aContext->LiveResultCursor = nullptr;
    if (aLiveResult && HandOutLiveResult(aContext, aCursor)) {
        if (aContext != nullptr) aContext->LiveResultCursor = aCursor;
        return 0;
    }
    int64_t read = 0;
    // Must come before the build: it turns the table of the last execution into the spare that
    // NewResultTable looks for.
    TakeBackKeptResult();
    // A spare that the build did not take, because it took another path or failed, is dropped on
    // leaving and does not linger until the next execution.
    struct DropSpare {
        TkrSqlSELECT& Select;
        ~DropSpare() { Select.DropSpareResult(); }
    } dropSpare{*this};
    std::unique_ptr<TkrSqlTableProxy> result = BuildResultTable(aContext, read);
    aRecordsRead += static_cast<int32_t>(std::min<int64_t>(read, INT32_MAX));
    if (aContext != nullptr) aContext->StampNewRow();
    if (!FTargetTable.Get().empty()) {
        // With INTO the rows are copied into the named table, and the result is not kept for
        // reuse; its own cursor goes to the caller.
        result->First();
        result->CloneTable(FTargetDatabase.Get(), FTargetTable.Get(), true, {}, true);
    } else if (KeepResult(result, aCursor)) {
        return 0;
    }
    // The cursor goes to the caller; the proxy goes away without closing it.
    result->SetLeaveCursorOpen(true);
    aCursor = result->Cursor();
    result.reset();
    return 0;
}

void TkrSqlSELECT::DropSpareResult() {
    FSpareResult.reset();
    FSpareRecordCount = -1;
}

void TkrSqlSELECT::TakeBackKeptResult() {
    std::unique_ptr<TkrSqlTableProxy> kept = std::move(FKeptResult);
    // A client still reading the last result keeps it as it is.
    uint32_t count = 0;
    // The test runs anew here because things may have changed since the table was kept: a client
    // cursor may still be open or a transaction may have begun. A table that fails it is released
    // with the local pointer.
    if (kept && FMadeResult == kept.get() && ReusableResult(*kept, count)) {
        FSpareResult = std::move(kept);
        FSpareRecordCount = count;
    }
}

// Gives the client a second cursor on the result table and keeps the table itself, so that the
// next execution can write into it again. False leaves aResult with the caller: the table did not
// come from NewResultTable, is not temporary, or fails ReusableResult, for instance with more than
// 64 rows.
bool TkrSqlSELECT::KeepResult(std::unique_ptr<TkrSqlTableProxy>& aResult, TkrAbstractCursor*& aCursor) {
    uint32_t count = 0;
    if (aResult.get() != FMadeResult || !aResult->IsTemp() || !ReusableResult(*aResult, count)) return false;
    aCursor = TkrServerTableCursor::OpenOnResultSet(aResult->TableCursor());
    FKeptResult = std::move(aResult);
    return true;
}

bool TkrSqlSELECT::HandOutLiveResult(TkrSqlContext* aContext, TkrAbstractCursor*& aCursor) {
    std::unique_ptr<TkrSqlTableProxy> live = krTryLiveResult(*this, aContext);
    if (!live) return false;
    // The client reads the view of the mapping cursor when there is one, else the table's own cursor.
    live->SetLeaveCursorOpen(true);
    aCursor = live->MappingCursor() != nullptr ? static_cast<TkrAbstractCursor*>(live->MappingCursor())
                                               : live->Cursor();
    return true;
}

void TkrSqlSELECT::BindNestedQueries(TkrSqlContext* aContext) {
    // A query nested below this one registers with this statement or with one below it: without any, the
    // clauses hold none and are not walked.
    if (Roots().empty()) return;
    std::vector<TkrSqlSELECT*> nested;
    auto collect = [&](TkrSqlNode& aNode, void*) {
        // Only queries directly below this one are collected. One nested deeper has another owner
        // and is bound when that owner is.
        if (&aNode != this && aNode.Is<TkrSqlSELECT>() && aNode.Parent() != nullptr &&
            aNode.Parent()->OwnerSelect() == this)
            nested.push_back(static_cast<TkrSqlSELECT*>(&aNode));
    };
    for (TkrSqlSelection* selection : FSelectionList) selection->Traverse(collect, nullptr, true);
    if (FCondExpWhere) FCondExpWhere->Traverse(collect, nullptr, true);
    // A query inside HAVING is bound before the group checks look at its columns: unbound, it has no
    // tables yet and its columns would be taken for the outer query's.
    if (FCondExpHaving) FCondExpHaving->Traverse(collect, nullptr, true);
    // Binding starts after the walks have ended, so it does not change a tree that is being
    // traversed. Queries already bound while the columns were typed are skipped.
    for (TkrSqlSELECT* select : nested)
        if (select->Bound <= 0) select->Bind(false, aContext);
}

namespace {

// Sets the context's records-read count back to what it was when the sub-query was asked.
struct RestoreRecordsRead {
    TkrSqlContext* Context;
    int64_t Count;
    ~RestoreRecordsRead() {
        if (Context != nullptr) Context->RecordsRead = Count;
    }
};

}  // namespace

// Returns the sub-query's rows as a table that stays owned here and is valid until the next call
// rebuilds it. aMaxRows tells how many rows the question needs, -1 for all.
TkrSqlTableProxy& TkrSqlSELECT::SubqueryResult(TkrSqlContext* aContext, int64_t aMaxRows) {
    TkrSqlUseGuard use(*this);
    if (!FTargetTable.Get().empty())
        throw EkrInternalSQLException(u"\"INTO\" cannot be used in this context");
    if (Bound <= 0) Bind(false, aContext);
    const int32_t contextID = aContext != nullptr ? aContext->ContextID : -1;
    const int32_t generation = aContext != nullptr ? aContext->Generation : -1;
    // The outer query's count grows as it reads, so it serves as the mark of the outer row for
    // which a result was made.
    const int64_t recordsRead = aContext != nullptr ? aContext->RecordsRead : -1;
    // An uncorrelated result serves the whole execution. A correlated one serves only the outer
    // row with the same count. A result cut to another row limit is no use, since it may lack
    // rows.
    if (FResultTable && FLastContextID == contextID && FLastGeneration == generation &&
        FLastMaxRows == aMaxRows && (!FIsDependent || FLastRecordsRead == recordsRead))
        return *FResultTable;
    // Without DISTINCT, ORDER BY and TOP the result is the table NewResultTable made while it was built:
    // the next result can be written into it.
    const bool plain = !FDistinct && !(FOrderList && FOrderList->Count() > 0) && FLimitInt < 0;
    if (plain && FResultTable && FResultTable.get() == FMadeResult) {
        FSpareResult = std::move(FResultTable);
        FSpareRecordCount = -1;
    }
    FResultTable.reset();
    // The sorted IN values were taken from the rows just given up, so they are dropped together
    // with them.
    FInValues.clear();
    FInIntegers.clear();
    FInValuesMade = false;
    FMadeResult = nullptr;
    struct DropSpare {
        TkrSqlSELECT& Select;
        ~DropSpare() { Select.DropSpareResult(); }
    } dropSpare{*this};
    // The outer query's count stays what it was: it stamps this result and the outer rows.
    const RestoreRecordsRead restore{aContext, recordsRead};
    int64_t read = 0;
    FResultTable = BuildResultTable(aContext, read, aMaxRows);
    // The stamps are written after the build. If that throws, FResultTable is empty and the old
    // stamps cannot let anything be reused.
    FLastContextID = contextID;
    FLastGeneration = generation;
    FLastRecordsRead = recordsRead;
    FLastMaxRows = aMaxRows;
    return *FResultTable;
}

namespace {

std::u16string ValueText(const os::Variant& aValue) {
    return aValue.IsEmptyOrNull() ? std::u16string(u"<null>") : aValue.AsString();
}

// Whether aValue aOp aRow holds for one of the six comparison operators.
bool RelationHolds(TkrSqlRelOp aOp, const os::Variant& aValue, const os::Variant& aRow) {
    const int c = krCompareVariants(aValue, aRow, 0, 0);
    switch (aOp) {
        case roEQ:
            return c == krCmpEqual;
        case roLE:
            return c == krCmpLess || c == krCmpEqual;
        case roL:
            return c == krCmpLess;
        case roG:
            return c == krCmpGreater;
        case roGE:
            return c == krCmpGreater || c == krCmpEqual;
        default:
            return c != krCmpEqual;
    }
}

}  // namespace

// Answers a scalar, EXISTS or IN question by passing the rows by, with no stored result; nullptr
// sends the caller to SubqueryResult. It looks first at the last answer, then for a correlated
// query at the memo, and only then reads rows.
const TkrSqlSELECT::TKeptAnswer* TkrSqlSELECT::AnswerWithoutResult(TkrSqlContext* aContext,
                                                                   TkrSqlAnswerKind aKind,
                                                                   const os::Variant* aTested) {
    TkrSqlUseGuard use(*this);
    if (!FTargetTable.View().empty()) return nullptr;
    if (Bound <= 0) Bind(false, aContext);
    // Whether the question can be answered so depends on the binding only: worked out once for it.
    TAnswerPath& path = FAnswerPath;
    if (path.Kind != aKind || path.Bound != Bound || path.BoundGen != BoundGen) {
        const auto noLargeObject = [&] {
            for (int32_t i = 0; i < FColumnList.Count(); ++i)
                if (krIsBlobFieldType(static_cast<TkrSqlSimpleExpression*>(FColumnList.GetColumn(i).Info())
                                          ->GetType(aContext)))
                    return false;
            return true;
        };
        const bool plain = !FDistinct && !(FOrderList && FOrderList->Count() > 0) && FLimitInt < 0 &&
                           !TkrSqlSelectGrouping::IsGrouped(*this);
        bool possible = false;
        // A scalar needs a grouped form that ends in one buffered row, EXISTS needs a plain query,
        // and IN a correlated plain one with a single visible column. An uncorrelated IN goes to
        // the stored result, whose values are sorted once and then searched.
        if (aKind == akScalar)
            possible = TkrSqlSelectGrouping::YieldsRowInRecordBuffer(*this) && noLargeObject();
        else if (aKind == akExists)
            possible = plain;
        else
            possible = plain && FIsDependent && FColumnList.Count() == 1 &&
                       !FColumnList.GetColumn(0).Hidden() && noLargeObject();
        path = TAnswerPath{aKind,
                           Bound,
                           BoundGen,
                           possible,
                           WhereIsConstant(aContext),
                           aKind == akScalar && possible && TkrSqlSelectGrouping::ReadsInOnePass(*this)};
    }
    if (!path.Possible) return nullptr;
    const int32_t contextID = aContext != nullptr ? aContext->ContextID : -1;
    const int32_t generation = aContext != nullptr ? aContext->Generation : -1;
    const int64_t recordsRead = aContext != nullptr ? aContext->RecordsRead : -1;
    TKeptAnswer& kept = FKeptAnswer;
    // The type must agree as well as the value, so an answer for the number 1 is not given for the
    // text '1'. Nulls of one type count as the same question.
    const bool sameTested =
        aTested == nullptr ||
        (kept.Tested.Type() == aTested->Type() &&
         (aTested->IsEmptyOrNull() || krCompareVariants(kept.Tested, *aTested, 0, 0) == krCmpEqual));
    if (kept.Kind == aKind && kept.ContextID == contextID && kept.Generation == generation &&
        (!FIsDependent || kept.RecordsRead == recordsRead) && sameTested)
        return &kept;
    // Looked up in the memo's own key; a new answer keeps a copy of it (the evaluation below may look up
    // answers of its own).
    std::u16string memoKey;
    if (FIsDependent && AnswerMemoKey(aContext, aKind, aTested, FAnswerMemo.Key)) {
        if (const auto found = FAnswerMemo.Answers.find(FAnswerMemo.Key);
            found != FAnswerMemo.Answers.end()) {
            kept = found->second;
            // The answer found takes the mark of the present outer row, so the next question for
            // that row is met by the check above without a look-up.
            kept.RecordsRead = recordsRead;
            return &kept;
        }
        // A full memo keeps the answers it has and takes no new ones; an empty key below means
        // that nothing is to be stored.
        if (FAnswerMemo.Answers.size() < TAnswerMemo::kMaxAnswers) memoKey = FAnswerMemo.Key;
    }
    // The kind is cleared before the evaluation and set after it, so an answer left half written
    // by an error matches no later question.
    kept.Kind = akNone;
    kept.Value = os::Variant::Null();
    for (auto* item : *FTableRefList) item->Refresh(aContext);
    if (FColumnList.Count() == 0) throw EkrInternalSQLException(u"Query has no result columns.");
    if (Database() == nullptr) throw EkrSqlDatabaseProxyException(u"Database is nil!!");
    // The outer query's count stays what it was: it stamps this answer and the outer rows.
    const RestoreRecordsRead restore{aContext, recordsRead};
    if (aKind == akScalar) {
        kept.Row = AggregatedRowInBuffer(aContext);
        // The value as a stored result's field gives it: widened, padded, rounded to its type.
        if (kept.Row) {
            kept.Columns = static_cast<int32_t>(FAggregatedRow.size());
            kept.Value = FAggregatedRow.front();
        }
    } else if (aKind == akExists) {
        kept.Row = FirstRowExists(aContext);
    } else {
        kept.Tested = *aTested;
        kept.Truth = RowsHoldValue(aContext, *aTested);
    }
    kept.ContextID = contextID;
    kept.Generation = generation;
    kept.RecordsRead = recordsRead;
    kept.Kind = aKind;
    // The size is checked a second time because the evaluation may have added answers of its own
    // in the meantime.
    if (!memoKey.empty() && FAnswerMemo.Answers.size() < TAnswerMemo::kMaxAnswers)
        FAnswerMemo.Answers.emplace(std::move(memoKey), kept);
    // The pointer leads into FKeptAnswer and holds only until the next question overwrites it.
    return &kept;
}

TkrSqlTableProxy& TkrSqlSELECT::RowTable(const TkrSqlFieldDefList& aDefs) {
    LayoutOf(aDefs, FLayoutScratch);
    // The table is kept while binding and layout stay the same. When it is replaced, FRowTableUse
    // is reset too, so that RowsHoldValue does not take the new table for one already checked.
    if (!FRowTable || FRowTableBound != Bound || FRowTableBoundGen != BoundGen ||
        FRowTableLayout != FLayoutScratch) {
        FRowTable.reset();
        FRowTableUse = TRowTableUse{};
        FRowTable = Database()->CreateTemporaryTableWithoutIndex(this, aDefs);
        FRowTableBound = Bound;
        FRowTableBoundGen = BoundGen;
        FRowTableLayout.swap(FLayoutScratch);
    }
    return *FRowTable;
}

// Works out the one row of an aggregate query in the record buffer of RowTable and leaves its
// values in FAggregatedRow. The result tells whether there is a row at all.
bool TkrSqlSELECT::AggregatedRowInBuffer(TkrSqlContext* aContext) {
    int64_t read = 0;
    bool keyed = false;
    const bool useIndex = UseIndexForAnswer(aContext);
    const bool row = TkrSqlSelectGrouping::BuildAggregatedRow(
        *this, aContext, read,
        [&](const TkrSqlFieldDefList& aDefs) -> TkrSqlTableProxy& { return RowTable(aDefs); }, useIndex,
        keyed, FAnswerPath.OnePass, FAggregatedRow);
    if (useIndex) NoteKeyed(aContext, keyed);
    return row;
}

// False once NoteKeyed has recorded, for this execution and binding, that no index helped. A
// correlated query asked for a thousand outer rows then looks for an index once and not a thousand
// times.
bool TkrSqlSELECT::UseIndexForAnswer(const TkrSqlContext* aContext) const {
    return !(aContext != nullptr && FScanRuns.ContextID == aContext->ContextID && FScanRuns.Bound == Bound &&
             FScanRuns.BoundGen == BoundGen);
}

void TkrSqlSELECT::NoteKeyed(const TkrSqlContext* aContext, bool aKeyed) {
    // Recorded only for a query over a single named table, with logging off and a context to stamp
    // it with. In all other cases the next run looks for an index again.
    const bool logged = ParentBlock() != nullptr && ParentBlock()->GetLogging();
    if (aKeyed || aContext == nullptr || logged || TableRefCount() != 1 || TableRef(0)->TableExp() != nullptr)
        return;
    FScanRuns = TScanRuns{aContext->ContextID, Bound, BoundGen};
}

void TkrSqlSELECT::ForEachPlainRow(TkrSqlContext* aContext, const std::function<bool()>& aRow) {
    // Relies on FAnswerPath, so AnswerWithoutResult must have worked it out for this binding
    // before. The callback is called per row and stops the reading by returning false.
    if (FAnswerPath.ConstantWhere && FCondExpWhere->AsBoolean(aContext) != tsbTrue) return;
    const TkrSqlRowBuilderUse keptBuilder = RowBuilder(aContext, rbPlainRows);
    TkrSqlRowBuilder& builder = *keptBuilder;
    int32_t read = 0;
    const bool useIndex = UseIndexForAnswer(aContext);
    builder.Execute(
        useIndex, [&](void*) { return aRow(); }, jmNone, nullptr, read);
    if (useIndex) NoteKeyed(aContext, builder.WasOptimized());
}

// Lends out the row builder for a purpose. Each purpose has its own slot, and the builder is kept
// for later runs only when the query is bound for execution and all FROM items are named tables.
TkrSqlRowBuilderUse TkrSqlSELECT::RowBuilder(TkrSqlContext* aContext, TkrSqlRowBuilderPurpose aPurpose) {
    if (!FKeptBuilders) FKeptBuilders = std::make_unique<TkrSqlKeptRowBuilder[]>(rbPurposes);
    const bool markJoins = aPurpose == rbResult || aPurpose == rbPlainRows;
    // While the text is only bound it may still be simplified afterwards: nothing is kept.
    bool keep = Bound > 0 && aContext != nullptr && !aContext->BindingOnly;
    std::vector<TkrSqlKeptRowBuilder::Source> sources;
    for (auto* item : *FTableRefList) {
        sources.push_back({item->Table(), markJoins && krIsJoinedTable(*item)});
        keep = keep && item->TableExp() == nullptr;
    }
    // Binding number and generation share one key, the number in the upper half: 3 and 2 give 3 *
    // 4294967296 + 2. The cast to unsigned keeps a negative generation from spreading its sign
    // into the upper half.
    const int64_t binding = (int64_t(Bound) << 32) | int64_t(uint32_t(BoundGen));
    return FKeptBuilders[aPurpose].Take(aContext, Database(), ParentBlock(), FCondExpWhere.get(), binding,
                                        sources, keep);
}

bool TkrSqlSELECT::WhereIsConstant(const TkrSqlContext* aContext) {
    // Without a WHERE the answer is false, so a caller that gets true may use FCondExpWhere
    // without a check.
    if (!FCondExpWhere) return false;
    // While the text is only bound it may still be simplified afterwards.
    if (Bound <= 0 || (aContext != nullptr && aContext->BindingOnly))
        return IsConstantCondition(*FCondExpWhere);
    // The address of the condition is compared as well, so a WHERE that was replaced under the
    // same binding is examined anew.
    if (FConstantWhere.Bound != Bound || FConstantWhere.BoundGen != BoundGen ||
        FConstantWhere.Where != FCondExpWhere.get())
        FConstantWhere =
            TConstantWhere{Bound, BoundGen, FCondExpWhere.get(), IsConstantCondition(*FCondExpWhere)};
    return FConstantWhere.Constant;
}

const std::vector<TkrSqlSimpleExpression*>& TkrSqlSELECT::RowValueExpressions(TkrSqlContext* aContext) {
    // While the text is only bound it may still be simplified afterwards: nothing is kept.
    const bool keep = Bound > 0 && !Binding && (aContext == nullptr || !aContext->BindingOnly);
    if (keep && FRowValues.Bound == Bound && FRowValues.BoundGen == BoundGen) return FRowValues.List;
    std::vector<TkrSqlSimpleExpression*> expressions;
    for (int32_t i = 0; i < FColumnList.Count(); ++i)
        expressions.push_back(krRowValueExpression(
            static_cast<TkrSqlSimpleExpression*>(FColumnList.GetColumn(i).Info()), aContext));
    // When nothing may be kept, the stamp is -1, which no bound query has, so the next call builds
    // the list again. The reference returned is valid until then.
    FRowValues = TRowValues{keep ? Bound : -1, keep ? BoundGen : -1, std::move(expressions)};
    return FRowValues.List;
}

bool TkrSqlSELECT::FirstRowExists(TkrSqlContext* aContext) {
    bool found = false;
    ForEachPlainRow(aContext, [&] {
        // The row's values are worked out as for a stored first row, so that their errors are the same;
        // they are not kept (and what a row reads is looked up only once there is a row).
        for (TkrSqlSimpleExpression* expression : RowValueExpressions(aContext))
            (void)expression->GetValue(aContext);
        found = true;
        return false;
    });
    return found;
}

// Answers IN for a single column by converting each row's value through the field of a scratch
// table and comparing it with aValue, using the field's collation.
TkrSqlTriStateBool TkrSqlSELECT::RowsHoldValue(TkrSqlContext* aContext, const os::Variant& aValue) {
    // The result columns stay for an execution and binding: their table is checked once for them.
    TRowTableUse& use = FRowTableUse;
    const bool checked = FRowTable && aContext != nullptr && !aContext->BindingOnly &&
                         use.ContextID == aContext->ContextID && use.Generation == aContext->Generation &&
                         use.Bound == Bound && use.BoundGen == BoundGen;
    TkrSqlTableProxy& table = checked ? *FRowTable : RowTable(*BuildResultFieldDefs(aContext));
    if (!checked && aContext != nullptr && !aContext->BindingOnly)
        use = TRowTableUse{aContext->ContextID, aContext->Generation, Bound, BoundGen};
    TkrSqlFieldProxy& field = *table.FieldNC(0);
    TkrSqlSimpleExpression* expression = RowValueExpressions(aContext).front();
    const uint32_t locale = field.GetLocale(), flags = field.GetLocaleFlags();
    bool any = false, equal = false, hasNull = false;
    // Every row is worked out, as for a stored result, so that the errors of its rows are the same.
    ForEachPlainRow(aContext, [&] {
        // The record is begun anew for each row and is not posted; it only serves to give the
        // value the column's type before the comparison.
        table.Insert();
        field.SetValue(expression->GetValue(aContext));
        any = true;
        if (field.IsNull())
            hasNull = true;
        else if (!equal && !aValue.IsEmptyOrNull())
            equal = krCompareVariants(field.GetValue(), aValue, locale, flags) == krCmpEqual;
        return true;
    });
    // Three-valued IN: a null looked for in no rows is false, in some rows unknown. 5 IN (1, 5,
    // NULL) is true, 5 IN (1, NULL) unknown and 5 IN (1, 2) false.
    if (aValue.IsEmptyOrNull()) return any ? tsbUnknown : tsbFalse;
    if (equal) return tsbTrue;
    return hasNull ? tsbUnknown : tsbFalse;
}

os::Variant TkrSqlSELECT::GetScalarValue(TkrSqlContext* aContext) {
    if (const TKeptAnswer* answer = AnswerWithoutResult(aContext, akScalar, nullptr)) {
        if (answer->Row && answer->Columns > 1)
            throw EkrSqlException(u"Single-value query expected:\"%s\"", {ToString()});
        return answer->Row ? answer->Value : os::Variant::Null();
    }
    // Two rows are enough to tell a proper single value from a query that returns too many.
    TkrSqlTableProxy& result = SubqueryResult(aContext, 2);
    if (!result.First()) return os::Variant::Null();
    // The value is copied before Next moves the cursor, because the error message quotes both
    // rows.
    const os::Variant first = result.FieldC(0)->GetValue();
    if (result.Next())
        throw EkrInternalSQLException(
            u"Scalar sub-query expected:\"%s\". First two row values in sub-query result were: (%s),(%s)",
            {ToString(), ValueText(first), ValueText(result.FieldC(0)->GetValue())});
    if (result.VisibleFieldCount() > 1)
        throw EkrSqlException(u"Single-value query expected:\"%s\"", {ToString()});
    return first;
}

bool TkrSqlSELECT::CheckNonEmpty(TkrSqlContext* aContext) {
    if (const TKeptAnswer* answer = AnswerWithoutResult(aContext, akExists, nullptr)) return answer->Row;
    // One stored row answers the question, so no more are asked for.
    return SubqueryResult(aContext, 1).First();
}

TkrSqlTriStateBool TkrSqlSELECT::CheckForValue(TkrSqlContext* aContext, const os::Variant& aValue) {
    if (const TKeptAnswer* answer = AnswerWithoutResult(aContext, akIn, &aValue)) return answer->Truth;
    TkrSqlTableProxy& result = SubqueryResult(aContext, -1);
    // The path without a stored result has been ruled out here, so the column count is checked on
    // the result itself, where hidden columns do not count.
    if (result.VisibleFieldCount() != 1)
        throw EkrInternalSQLException(u"Error in IN clause: Single-column query expected");
    if (aValue.IsEmptyOrNull()) return result.First() ? tsbUnknown : tsbFalse;
    bool hasNull = false;
    if (CountEqualValues(result, *result.FirstVisibleField(), aValue, 1, hasNull) > 0) return tsbTrue;
    return hasNull ? tsbUnknown : tsbFalse;
}

// Counts the rows equal to aValue, at most aLimit of them, or all when it is negative. An
// uncorrelated result is sorted once and searched from then on; a correlated one changes with the
// outer row and is read through. There aHasNull covers only the rows read before the limit was
// reached.
int64_t TkrSqlSELECT::CountEqualValues(TkrSqlTableProxy& aResult, TkrSqlFieldProxy& aField,
                                       const os::Variant& aValue, int64_t aLimit, bool& aHasNull) {
    const uint32_t locale = aField.GetLocale(), flags = aField.GetLocaleFlags();
    if (!FIsDependent) {
        const auto less = [&](const os::Variant& aLeft, const os::Variant& aRight) {
            return krCompareVariants(aLeft, aRight, locale, flags) == krCmpLess;
        };
        // SubqueryResult empties the value lists and clears this flag together, so the loop starts
        // from empty lists. Nulls are only noted and not stored, because they equal nothing.
        if (!FInValuesMade) {
            FInValuesNull = false;
            bool integers = true;
            for (bool more = aResult.First(); more; more = aResult.Next()) {
                os::Variant row = aField.GetValue();
                if (row.IsEmptyOrNull()) {
                    FInValuesNull = true;
                } else {
                    integers = integers && krVarIsInteger(row);
                    FInValues.push_back(std::move(row));
                }
            }
            FInIntegers.clear();
            if (integers) {
                // Integers of any width compare by their value: the numbers' order is the variants'.
                std::sort(FInValues.begin(), FInValues.end(),
                          [](const os::Variant& aLeft, const os::Variant& aRight) {
                              return aLeft.AsInt64() < aRight.AsInt64();
                          });
                FInIntegers.reserve(FInValues.size());
                for (const os::Variant& value : FInValues) FInIntegers.push_back(value.AsInt64());
            } else {
                std::sort(FInValues.begin(), FInValues.end(), less);
            }
            FInValuesIntegers = integers;
            FInValuesMade = true;
        }
        aHasNull = FInValuesNull;
        // With rows 1, 3, 3, 7 and the value 3 the range holds two entries, so the count is 2, or
        // 1 under a limit of 1. A value that is not an integer, such as 2.5, goes through the
        // variants below, which are in the same order.
        if (FInValuesIntegers && krVarIsInteger(aValue)) {
            const auto equal = std::equal_range(FInIntegers.begin(), FInIntegers.end(), aValue.AsInt64());
            const int64_t found = equal.second - equal.first;
            return aLimit < 0 ? found : std::min(found, aLimit);
        }
        int64_t count = 0;
        // The search uses the same comparison and collation as the sort; with another one the
        // values would not count as ordered and matches could be missed.
        for (auto at = std::lower_bound(FInValues.begin(), FInValues.end(), aValue, less);
             at != FInValues.end() && (aLimit < 0 || count < aLimit) &&
             krCompareVariants(*at, aValue, locale, flags) == krCmpEqual;
             ++at)
            ++count;
        return count;
    }
    aHasNull = false;
    int64_t count = 0;
    uint32_t read = 0;
    for (bool more = aResult.First(); more && (aLimit < 0 || count < aLimit); more = aResult.Next()) {
        // The deadline is checked once in 1024 rows, so a long scan can be stopped without a clock
        // reading for each row.
        if ((++read & 1023u) == 0) krCheckThreadDeadline();
        const os::Variant row = aField.GetValue();
        if (row.IsEmptyOrNull())
            aHasNull = true;
        else if (krCompareVariants(row, aValue, locale, flags) == krCmpEqual)
            ++count;
    }
    return count;
}

TkrSqlTriStateBool TkrSqlSELECT::CheckQuantified(TkrSqlContext* aContext, TkrSqlRelOp aOp,
                                                 const os::Variant& aValue, bool aAll) {
    TkrSqlTableProxy& result = SubqueryResult(aContext, -1);
    if (aValue.IsEmptyOrNull()) return tsbUnknown;
    TkrSqlFieldProxy& field = *result.FirstVisibleField();
    // A row decides when it fails ALL or matches ANY; an operator outside the six decides nothing.
    const bool known = aOp >= roEQ && aOp <= roNE;
    bool sawNull = false;
    // For ALL the first row that fails decides: 5 > ALL (1, 7) is false at 7. For ANY the first
    // that holds decides: 5 > ANY (1, 7) is true at 1. Comparing the outcome with aAll covers
    // both, and a null row seen earlier does not matter then.
    for (bool more = result.First(); more; more = result.Next()) {
        const os::Variant row = field.GetValue();
        if (row.IsEmptyOrNull())
            sawNull = true;
        else if (known && RelationHolds(aOp, aValue, row) != aAll)
            return aAll ? tsbFalse : tsbTrue;
    }
    // No row decided. A null among them leaves the answer open; otherwise ALL holds and ANY does
    // not, which also covers a result without rows.
    if (sawNull) return tsbUnknown;
    return aAll ? tsbTrue : tsbFalse;
}

TkrSqlTriStateBool TkrSqlSELECT::CheckAllValues(TkrSqlContext* aContext, TkrSqlRelOp aOp,
                                                const os::Variant& aValue) {
    return CheckQuantified(aContext, aOp, aValue, true);
}

TkrSqlTriStateBool TkrSqlSELECT::CheckAnyValue(TkrSqlContext* aContext, TkrSqlRelOp aOp,
                                               const os::Variant& aValue) {
    return CheckQuantified(aContext, aOp, aValue, false);
}

TkrFieldType TkrSqlSELECT::GetType(TkrSqlContext* aContext) {
    if (Bound <= 0) Bind(false, aContext);
    if (FColumnList.Count() == 0) throw EkrInternalSQLException(u"Query has no result columns.");
    return static_cast<TkrSqlSimpleExpression*>(FColumnList.GetColumn(0).Info())->GetType(aContext);
}

// GetType is called first for what it does on the way: it binds the query and raises an error if
// there are no columns, so column 0 exists afterwards. GetDecimals relies on the same.
int32_t TkrSqlSELECT::GetSize(TkrSqlContext* aContext) {
    (void)GetType(aContext);
    return static_cast<TkrSqlSimpleExpression*>(FColumnList.GetColumn(0).Info())->GetSize(aContext);
}

int32_t TkrSqlSELECT::GetDecimals(TkrSqlContext* aContext) {
    (void)GetType(aContext);
    return static_cast<TkrSqlSimpleExpression*>(FColumnList.GetColumn(0).Info())->GetDecimals(aContext);
}

// One walk collects the tables opened inside this query and all its column references. A typed
// reference points outside when its field belongs to none of these tables, and then the table's
// name is compared.
bool TkrSqlSELECT::RefersToOuterTable(std::u16string_view aTableName) {
    std::vector<const TkrSqlTableProxy*> own;
    std::vector<TkrSqlFieldRef*> references;
    Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (aNode.Is<TkrSqlTableRef>()) own.push_back(static_cast<TkrSqlTableRef&>(aNode).Table());
            if (aNode.Is<TkrSqlFieldRef>()) references.push_back(&static_cast<TkrSqlFieldRef&>(aNode));
        },
        nullptr, true);
    for (TkrSqlFieldRef* reference : references) {
        // A reference without a known type has no field to trace, so only its written qualifier
        // can be judged.
        if (!reference->TypeKnown()) {
            if (krSameTextAscii(reference->TableNameStr(), aTableName)) return true;
            continue;
        }
        TkrSqlFieldProxy* field = reference->GetField(nullptr, false);
        if (field == nullptr) continue;
        const TkrSqlTableProxy* table = field->OwnerTable();
        if (std::find(own.begin(), own.end(), table) == own.end() &&
            krSameTextAscii(krTableNameOf(*table), aTableName))
            return true;
    }
    return false;
}

// The tree questions and the rewrite step live with the SELECT rewrites.
bool TkrSqlSELECT::RefersTo(std::u16string_view aTableName) { return krSelectRefersTo(*this, aTableName); }

// Adds HAVING, GROUP BY and ORDER BY to the clauses that krSelectRefersTo2 looks at. An
// unqualified column of the same name counts as a hit, since it might mean this table.
bool TkrSqlSELECT::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    bool refers = krSelectRefersTo2(*this, aTableName, aColumnName);
    if (!refers && FCondExpHaving)
        FCondExpHaving->Traverse(
            [&](TkrSqlNode& aNode, void*) {
                if (!aNode.Is<TkrSqlFieldRef>()) return;
                auto& reference = static_cast<TkrSqlFieldRef&>(aNode);
                if (krSameTextAscii(reference.FieldNameStr(), aColumnName) &&
                    (reference.TableNameStr().empty() ||
                     krSameTextAscii(reference.TableNameStr(), aTableName)))
                    refers = true;
            },
            nullptr, true);
    return refers || (FGroupColumnList && FGroupColumnList->ContainsColumn(aTableName, aColumnName)) ||
           (FOrderList && FOrderList->RefersTo2(aTableName, aColumnName));
}

bool TkrSqlSELECT::RefersToTemp() const { return krSelectRefersToTemp(*this); }

bool TkrSqlSELECT::AllColumnReferencesQualified(std::u16string_view aAliasName,
                                                std::vector<std::u16string>& aQualRefList) {
    return krSelectAllColumnReferencesQualified(*this, aAliasName, aQualRefList);
}

// A LEFT or RIGHT join that WHERE makes inner, then inner joins made FROM items, are the last rewrites.
bool TkrSqlSELECT::Simplify(TkrSqlContext* aContext) {
    // The chain stops at the first rewrite that changes something, so one call makes at most one
    // kind of change. The join rewrites get their turn only in a call where the earlier steps find
    // nothing left to do.
    const bool changed =
        krSimplifySelect(*this, aContext) || krOuterJoinsToInner(*this) || krInnerJoinsToItems(*this);
    if (changed) ForgetShape();
    return changed;
}

// Gives up all results, answers and bindings, so the next use binds from the start. The
// expressions are unbound before the last line closes the tables that they refer to.
void TkrSqlSELECT::Unbind() {
    TkrSqlUseGuard use(*this);
    FResultTable.reset();
    DropSpareResult();
    // The kept result the client is done with serves the next result of its layout on this database.
    uint32_t keptCount = 0;
    // FMadeLayout describes the table NewResultTable made last, so only that very table may be
    // stored under it; another one would be handed out later for columns it does not have.
    if (FKeptResult && FKeptResult.get() == FMadeResult && ReusableResult(*FKeptResult, keptCount) &&
        Database() != nullptr && FKeptResult->ResetForReuse(nullptr))
        Database()->KeepSpareResult(FMadeLayout, std::move(FKeptResult));
    FKeptResult.reset();
    FMadeResult = nullptr;
    FRowTable.reset();
    FRowTableUse = TRowTableUse{};
    FKeptAnswer = TKeptAnswer{};
    FAnswerPath = TAnswerPath{};
    FAnswerMemo = TAnswerMemo{};
    FScanRuns = TScanRuns{};
    if (FCondExpWhere) FCondExpWhere->Unbind();
    if (FCondExpHaving) FCondExpHaving->Unbind();
    // Only the written items need unbinding; those made from wildcards are destroyed by
    // ReleaseTableReferences.
    for (auto* selection : *fOrigSelectionList) selection->Expression()->Unbind();
    ReleaseTableReferences();
}

// Copies the query as it was written. Opened tables, results, stamps and the evaluated TOP values
// stay with the source, and the copy works out its own when it is bound.
void TkrSqlSELECT::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    TkrSqlRootNode::Assign(aSource);
    const auto& source = static_cast<const TkrSqlSELECT&>(aSource);
    ClearClauses();
    FDistinct = source.FDistinct;
    FLimitPercent = source.FLimitPercent;
    FFixedLimitInt = source.FFixedLimitInt;
    FFixedLimitStart = source.FFixedLimitStart;
    FTargetTable = source.FTargetTable;
    FTargetDatabase = source.FTargetDatabase;
    // Each copied part gets this query as its parent, so its columns resolve here and not in the
    // source.
    auto cloneExpression = [this](const std::unique_ptr<TkrSqlSimpleExpression>& aFrom) {
        if (!aFrom) return std::unique_ptr<TkrSqlSimpleExpression>();
        return std::unique_ptr<TkrSqlSimpleExpression>(
            static_cast<TkrSqlSimpleExpression*>(aFrom->Clone(this).release()));
    };
    fLimitIntExp = cloneExpression(source.fLimitIntExp);
    fLimitStartExp = cloneExpression(source.fLimitStartExp);
    for (auto* selection : *source.fOrigSelectionList)
        AddSelection(std::unique_ptr<TkrSqlSelection>(
            static_cast<TkrSqlSelection*>(selection->Clone(this).release())));
    for (auto* item : *source.FTableRefList)
        AddTableRef(
            std::unique_ptr<TkrSqlTableRef>(static_cast<TkrSqlTableRef*>(item->Clone(this).release())));
    if (source.FCondExpWhere)
        FCondExpWhere.reset(static_cast<TkrSqlCondExp*>(source.FCondExpWhere->Clone(this).release()));
    if (source.FGroupColumnList) FGroupColumnList = CloneNodeAs(*source.FGroupColumnList, this);
    if (source.FCondExpHaving) FCondExpHaving = CloneNodeAs(*source.FCondExpHaving, this);
    if (source.FOrderList) FOrderList = CloneNodeAs(*source.FOrderList, this);
}

bool TkrSqlSELECT::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlSELECT>()) return false;
    const auto& other = static_cast<const TkrSqlSELECT&>(aNode);
    if (FDistinct != other.FDistinct || !krSameTextAscii(FTargetTable.Get(), other.FTargetTable.Get()) ||
        !krSameTextAscii(FTargetDatabase.Get(), other.FTargetDatabase.Get()) ||
        fOrigSelectionList->size() != other.fOrigSelectionList->size() ||
        FTableRefList->size() != other.FTableRefList->size())
        return false;
    for (size_t i = 0; i < fOrigSelectionList->size(); ++i)
        if (!(*fOrigSelectionList)[i]->Equals(*(*other.fOrigSelectionList)[i])) return false;
    for (size_t i = 0; i < FTableRefList->size(); ++i)
        if (!(*FTableRefList)[i]->Equals(*(*other.FTableRefList)[i])) return false;
    return NodesIdentical(FCondExpWhere.get(), other.FCondExpWhere.get()) &&
           NodesIdentical(FGroupColumnList.get(), other.FGroupColumnList.get()) &&
           NodesIdentical(FCondExpHaving.get(), other.FCondExpHaving.get()) &&
           NodesIdentical(FOrderList.get(), other.FOrderList.get());
}

namespace {

// In a stored query the first TOP number is a count, or one of these marks. At -101 or below, a
// parameter node and the real count follow at the end; at -102 or below, the TOP expression
// follows them. The comparisons use <=, so the lower mark includes what the higher one stands for.
constexpr int32_t kTopMarkerParameter = -101;
constexpr int32_t kTopMarkerExpression = -102;

template <class T>
std::unique_ptr<T> ReadOptionalAs(TkrSqlPSMReader& aStream, TkrSqlNode* aOwner) {
    // An absent node gives a null pointer. A node of another class raises an error, which makes
    // the cast below valid.
    std::unique_ptr<TkrSqlNode> node = aStream.ReadNodeOpt(aOwner);
    if (node && !node->Is<T>())
        throw EkrInternalSQLException(u"Unexpected node in a stored query: %s", {node->ClassName()});
    return std::unique_ptr<T>(static_cast<T*>(node.release()));
}

}  // namespace

void TkrSqlSELECT::LoadFromStream(TkrSqlPSMReader& aStream) {
    ClearClauses();
    FDistinct = aStream.ReadBool();
    const int32_t marker = aStream.ReadInt();
    // Taken as the count for now; if it is one of the marks, the real count read further down
    // replaces it.
    FFixedLimitInt = marker;
    FFixedLimitStart = aStream.ReadInt();
    FLimitPercent = aStream.ReadBool();
    // An absent list leaves the empty one in place, so fOrigSelectionList is never null and the
    // loops over it need no check.
    if (auto selections = ReadOptionalAs<TkrSqlSelectionList>(aStream, this))
        fOrigSelectionList = std::move(selections);
    FTargetTable.Set(aStream.ReadLString());
    FTargetDatabase.Set(aStream.ReadLString());
    FTableRefList = aStream.ReadNodeAs<TkrSqlTableRefList>(this);
    FCondExpWhere = ReadOptionalAs<TkrSqlCondExp>(aStream, this);
    FGroupColumnList = ReadOptionalAs<TkrSqlGroupColumnList>(aStream, this);
    FCondExpHaving = ReadOptionalAs<TkrSqlCondExp>(aStream, this);
    FOrderList = ReadOptionalAs<TkrSqlOrderList>(aStream, this);
    if (marker <= kTopMarkerParameter) {
        if (aStream.ReadNodeOpt(this) != nullptr)
            throw EkrInternalSQLException(u":-style parameter references cannot be streamed");
        FFixedLimitInt = aStream.ReadInt();
    }
    if (marker <= kTopMarkerExpression) fLimitIntExp = ReadOptionalAs<TkrSqlSimpleExpression>(aStream, this);
}

void TkrSqlSELECT::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteBool(FDistinct);
    // The form with the expression is always written, even when there is none. The fixed count
    // therefore goes near the end and the expression, or an absent node, comes last.
    aStream.WriteInt(kTopMarkerExpression);
    // The start value as bound, else as written (a stored query keeps it either way).
    aStream.WriteInt(fLimitStartExp && FLimitStart != -1 ? FLimitStart : FFixedLimitStart);
    aStream.WriteBool(FLimitPercent);
    aStream.WriteNodeOpt(fOrigSelectionList.get());
    aStream.WriteLString(FTargetTable.Get());
    aStream.WriteLString(FTargetDatabase.Get());
    aStream.WriteNode(*FTableRefList);
    aStream.WriteNodeOpt(FCondExpWhere.get());
    aStream.WriteNodeOpt(FGroupColumnList.get());
    aStream.WriteNodeOpt(FCondExpHaving.get());
    aStream.WriteNodeOpt(FOrderList.get());
    aStream.WriteNodeOpt(nullptr);  // TOP parameter
    aStream.WriteInt(FFixedLimitInt);
    aStream.WriteNodeOpt(fLimitIntExp.get());
}

std::u16string TkrSqlSelectionList::ToString() const {
    std::u16string text;
    for (size_t i = 0; i < size(); ++i) text += (i == 0 ? u"" : u",") + (*this)[i]->ToString();
    return text;
}

std::u16string TkrSqlTableRefList::ToString() const {
    std::u16string text;
    for (size_t i = 0; i < size(); ++i) text += (i == 0 ? u"" : u",") + (*this)[i]->ToString();
    return text;
}

void krRegisterSqlSelectNodeClasses() {
    static std::once_flag once;
    // Repeated calls, also from several threads at once, register the classes a single time.
    std::call_once(once, [] {
        krRegisterSqlQueryNodeClasses();
        krRegisterSqlValueListNodeClasses();
        RegisterSqlNodeClass<TkrSqlSELECT>();
        RegisterSqlNodeClass<TkrSqlSelection>();
        RegisterSqlNodeClass<TkrSqlSelectionList>();
        RegisterSqlNodeClass<TkrSqlTableRef>();
        RegisterSqlNodeClass<TkrSqlTableRefList>();
        RegisterSqlNodeClass<TkrSqlFacSub>();
        RegisterSqlNodeClass<TkrSqlCPExists>();
        RegisterSqlNodeClass<TkrSqlCPInSub>();
        RegisterSqlNodeClass<TkrSqlCPQuantified>();
        RegisterSqlNodeClass<TkrSqlOrderColumn>();
        RegisterSqlNodeClass<TkrSqlOrderItem>();
        RegisterSqlNodeClass<TkrSqlOrderList>();
    });
}

std::u16string TkrSqlSELECT::ToString() const {
    std::u16string text = u"SELECT";
    if (FDistinct) text += u" DISTINCT";
    // The value found at binding is preferred, so TOP 2 + 3 prints as TOP 5 once the query is
    // bound. PERCENT stands between count and start value, as in TOP 10 PERCENT, 5.
    const int32_t limit = FLimitInt >= 0 ? FLimitInt : FFixedLimitInt;
    if (limit >= 0) text += u" TOP " + os::IntToStr(limit);
    if (FLimitPercent) text += u" PERCENT";
    const int32_t start = FLimitStart != -1 ? FLimitStart : FFixedLimitStart;
    if (start != -1) text += u", " + os::IntToStr(start);
    const std::u16string list = fOrigSelectionList->ToString();
    text += IsBlank(list) ? u" *" : list;
    if (!FTargetTable.Get().empty()) {
        text += u" INTO ";
        if (!FTargetDatabase.Get().empty()) text += FTargetDatabase.Get() + u".";
        text += FTargetTable.Get();
    }
    text += u" FROM" + FTableRefList->ToString();
    if (FCondExpWhere) text += u" WHERE" + FCondExpWhere->ToString();
    if (FGroupColumnList) text += u" GROUP BY" + FGroupColumnList->ToString();
    if (FCondExpHaving) text += u" HAVING" + FCondExpHaving->ToString();
    if (FOrderList) text += u" ORDER BY" + FOrderList->ToString();
    return text;
}

void TkrSqlSELECT::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    // A query is itself nested: without nested nodes nothing of it is visited.
    if (!aIncludeNested) return;
    aCallback(*this, aUserData);
    // Visits the items as written and not the expanded list, so columns that stand for a wildcard
    // are not seen by the callback. The TOP expressions are not visited either.
    for (auto* selection : *fOrigSelectionList) selection->Traverse(aCallback, aUserData, aIncludeNested);
    for (auto* item : *FTableRefList) item->Traverse(aCallback, aUserData, aIncludeNested);
    if (FCondExpWhere) FCondExpWhere->Traverse(aCallback, aUserData, aIncludeNested);
    if (FGroupColumnList) FGroupColumnList->Traverse(aCallback, aUserData, aIncludeNested);
    if (FCondExpHaving) FCondExpHaving->Traverse(aCallback, aUserData, aIncludeNested);
    if (FOrderList) FOrderList->Traverse(aCallback, aUserData, aIncludeNested);
}

}  // namespace kr
