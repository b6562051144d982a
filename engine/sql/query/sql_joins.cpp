/*
 * Runs a JOIN as a table of its own: binding opens the two items and lays out the output columns,
 * and execution writes the joined rows into a temporary table with one field per column, in the
 * same order. That shared order ties everything together, since names, byte copies and lookups
 * from the enclosing query go by position. Binding must come before rows are written or qualified
 * columns are looked up, and Unbind drops what binding made. The free functions at the end rewrite
 * a SELECT before it is bound, turning outer joins into inner ones and inner joins into plain FROM
 * items.
 */
#include "engine/sql/query/sql_joins.h"

#include <mutex>
#include <unordered_set>

#include "engine/dictionary/ascii_names.h"
#include "engine/foundation/assertions.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/predicates.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_field_defs.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_group_columns.h"
#include "engine/sql/query/sql_order_by.h"
#include "engine/sql/query/sql_row_builder.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/stmt/sql_insert.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_field_ref.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"sql_joins";
// The qualifiers of the columns in the equality that NATURAL and USING build: they name the left and
// the right item whatever those are called (a nested join has no name at all).
constexpr std::u16string_view kLeftItem = u"$JOIN$LEFT";
constexpr std::u16string_view kRightItem = u"$JOIN$RIGHT";

// Strips spaces only, not tabs or line breaks. Text made of spaces alone gives an empty string,
// which has to be caught first because there is no first position to cut from.
std::u16string Trimmed(std::u16string aText) {
    const size_t first = aText.find_first_not_of(u' ');
    if (first == std::u16string::npos) return u"";
    const size_t last = aText.find_last_not_of(u' ');
    return aText.substr(first, last - first + 1);
}

// A column reference aQualifier.aColumn as a value expression under aParent.
std::unique_ptr<TkrSqlSimpleExpression> ColumnExpression(TkrSqlNode* aParent, std::u16string_view aQualifier,
                                                         std::u16string_view aColumn) {
    // Each node is created with its parent's address and handed to that parent afterwards. The
    // addresses stay good through the moves, since only ownership changes hands and the nodes stay
    // where they are on the heap.
    auto expression = std::make_unique<TkrSqlSimpleExpression>(aParent);
    auto term = std::make_unique<TkrSqlTerm>(expression.get());
    auto factor = std::make_unique<TkrSqlFacColumn>(term.get());
    auto reference = std::make_unique<TkrSqlFieldRef>(factor.get());
    reference->SetTableNameStr(aQualifier);
    reference->SetFieldNameStr(aColumn);
    factor->SetFieldRef(std::move(reference));
    term->AddFactor(std::move(factor));
    expression->AddTerm(std::move(term));
    return expression;
}

// Folds ASCII letters only. The sets of taken names below fold with krAsciiLowerCase, so both ways
// of comparing have to agree on what counts as the same name.
bool SameName(std::u16string_view aA, std::u16string_view aB) { return krSameTextAscii(aA, aB); }

// "line l, pos p" of a token.
std::u16string Location(const TTokenRecord* aToken) {
    std::u16string text = Trimmed(TokenRecLocation(aToken));
    if (text.rfind(u"at ", 0) == 0) text.erase(0, 3);
    return text;
}

// Whether a column reference below aNode (nested queries included) passes aTest.
template <class Test>
bool AnyColumnReference(TkrSqlNode* aNode, const Test& aTest) {
    // The walk is not cut short on a hit. The flag is therefore only ever set, never cleared, so
    // that a later reference that fails the test cannot undo an earlier one that passed. A null
    // node has no references and gives false.
    bool found = false;
    if (aNode != nullptr)
        aNode->Traverse(
            [&](TkrSqlNode& aChild, void*) {
                if (aChild.Is<TkrSqlFieldRef>() && aTest(static_cast<const TkrSqlFieldRef&>(aChild)))
                    found = true;
            },
            nullptr, true);
    return found;
}

}  // namespace

TkrSqlJoinTableExp::TkrSqlJoinTableExp(TkrSqlNode* aParent)
    : TkrSqlRootNode(aParent), sjteRequestClose(std::make_unique<TkrSqlCloseRequests>(*this)) {
    SetResolvesColumns();
}
// Defined here, where the types held by the unique_ptr members are complete.
TkrSqlJoinTableExp::~TkrSqlJoinTableExp() = default;

// Replacing an item leaves TL2, Columns and Bound as they are, so it belongs before binding or
// after Unbind. The same holds for the second item and the ON condition.
void TkrSqlJoinTableExp::SetTableRef1(std::unique_ptr<TkrSqlTableRef> aItem) {
    FTableRef1 = std::move(aItem);
}
void TkrSqlJoinTableExp::SetTableRef2(std::unique_ptr<TkrSqlTableRef> aItem) {
    FTableRef2 = std::move(aItem);
}
void TkrSqlJoinTableExp::SetCondExp(std::unique_ptr<TkrSqlCondExp> aCondition) {
    FCondExp = std::move(aCondition);
}

// Callers dereference the result unchecked, so a join without an enclosing SELECT, or owned by
// another kind of node, has to end here with an exception and not with a null pointer.
TkrSqlSELECT* TkrSqlJoinTableExp::OwnerSelectNode() {
    TkrSqlNode* select = OwnerSelect();
    if (select == nullptr || !select->Is<TkrSqlSELECT>())
        throw EkrInternalSQLException(u"Illegal join syntax. (Bracketed SELECT?)");
    return static_cast<TkrSqlSELECT*>(select);
}

bool TkrSqlJoinTableExp::IsUsingColumn(std::u16string_view aName) const {
    for (const TkrSqlName& name : FUsingList)
        if (SameName(name.Get(), aName)) return true;
    return false;
}

// Binds once. Further calls do nothing until Unbind clears Bound.
void TkrSqlJoinTableExp::Bind(bool, TkrSqlContext* aContext) {
    if (!Bound) BindJoin(aContext);
}

// Checks the clauses, opens both items, then lays out the columns. Typing the conditions in that
// last step can come back through BindColumn while Bound is still false; the Binding flag keeps
// that from starting a second bind inside the first. By then TL2 and TR2 are set, so those
// references can be resolved.
void TkrSqlJoinTableExp::BindJoin(TkrSqlContext* aContext) {
    TkrSqlUseGuard use(*this);
    if (Binding) return;
    Binding = true;
    // Clears the flag on every way out, exceptions included. Otherwise one failed bind would make
    // each later attempt return at once without binding.
    struct Reset {
        bool& Flag;
        ~Reset() { Flag = false; }
    } reset{Binding};
    if (FNatural && FCondExp) RaiseStatementError(u"ON clause on natural joins not allowed");
    if (FNatural && !FUsingList.empty()) RaiseStatementError(u"USING clause on natural joins not allowed");
    if (!FNatural && FJoinType != jtCross && !FCondExp && FUsingList.empty())
        RaiseStatementError(u"ON or USING clause expected");
    if (!FTableRef1 || !FTableRef2) krAssertionFailure(kUnit, __LINE__);
    // The ON condition may still hold columns from an earlier bind, so it is released before the
    // tables are opened anew.
    if (FCondExp) FCondExp->Unbind();
    // With equal labels a qualified name could not tell the two items apart. The position reported
    // is that of the second item's alias if it has one, else of its table name.
    if (SameName(FTableRef1->Label(), FTableRef2->Label()))
        RaiseStatementError(u"Ambiguous table reference:" + FTableRef2->Label() +
                            (FTableRef2->AliasStr().empty() ? FTableRef2->FTableName.Location()
                                                            : FTableRef2->FAlias.Location()));
    TkrSqlSELECT& select = *OwnerSelectNode();
    // Both proxies are kept as bare pointers. They serve until Unbind closes the items and sets
    // them to null.
    TL2 = &FTableRef1->Open(select, aContext);
    TR2 = &FTableRef2->Open(select, aContext);
    sjteRequestClose->Register(*TL2);
    sjteRequestClose->Register(*TR2);
    BuildJoinColumns(aContext);
    // Set last, so that an exception in any step above leaves the join unbound and the next use
    // starts over.
    Bound = true;
}

// Makes one AND-term with an equality for each pair: USING (a, b) becomes $JOIN$LEFT.a =
// $JOIN$RIGHT.a AND $JOIN$LEFT.b = $JOIN$RIGHT.b. Without pairs no condition is kept, so a NATURAL
// join of tables that share no column name combines its rows without one.
void TkrSqlJoinTableExp::BuildUsingCondition(
    TkrSqlContext* aContext, const std::vector<std::pair<TkrSqlFieldProxy*, TkrSqlFieldProxy*>>& aPairs) {
    UsingCondExp.reset();
    if (aPairs.empty()) return;
    auto condition = std::make_unique<TkrSqlCondExp>(this);
    auto term = std::make_unique<TkrSqlCondTerm>(condition.get());
    for (auto [left, right] : aPairs) {
        auto factor = std::make_unique<TkrSqlCondFactor>(term.get());
        auto equal = std::make_unique<TkrSqlCPSimple>(factor.get());
        equal->SetOperands(ColumnExpression(equal.get(), kLeftItem, left->Name()),
                           ColumnExpression(equal.get(), kRightItem, right->Name()));
        equal->SetRelOp(roEQ);
        factor->SetCondPrimary(std::move(equal));
        term->AddCondFactor(std::move(factor));
    }
    condition->AddCondTerm(std::move(term));
    UsingCondExp = std::move(condition);
    // TL2 and TR2 must be open by now, because BindColumn answers the two reserved qualifiers from
    // them.
    UsingCondExp->MatchType(aContext, krtBoolean);
}

// Merged columns come first, then the rest of the left item, then the rest of the right. For t1(a,
// b) JOIN t2(b, c) USING (b) the columns are b, a, c. An entry has either Field, its single
// source, or both Left and Right, of which each row picks one.
void TkrSqlJoinTableExp::BuildJoinColumns(TkrSqlContext* aContext) {
    Columns.clear();
    UsingCondExp.reset();
    // The names taken so far, folded (a chain of joins has as many columns as its tables together).
    std::unordered_set<std::u16string> taken;
    const auto has = [&](std::u16string_view aName) { return taken.count(krAsciiLowerCase(aName)) != 0; };
    // Columns grows through this lambda alone, which keeps the set of taken names in step with it.
    const auto add = [&](JoinColumn aColumn) {
        taken.insert(krAsciiLowerCase(aColumn.Name));
        Columns.push_back(std::move(aColumn));
    };
    // aMerged is the number of leading entries that stand for both sides. A left column whose name
    // is taken is already shown and is skipped. A right column is skipped only if its name is
    // among those merged ones; any other clash gets a new name.
    const auto addRest = [&](TkrSqlTableProxy& aTable, bool aRight, size_t aMerged) {
        for (int32_t i = 0; i < aTable.FieldCount(); ++i) {
            TkrSqlFieldProxy* field = aTable.FieldNC(i);
            const std::u16string name = field->Name();
            if (!has(name)) {
                add({name, field, nullptr, nullptr});
                continue;
            }
            if (!aRight) continue;
            bool merged = false;
            for (size_t c = 0; c < aMerged; ++c) merged = merged || SameName(Columns[c].Name, name);
            if (merged) continue;
            // A right column whose name the left side has.
            std::u16string candidate = name;
            // In a join with ON, id of an item labelled t2 becomes "t2.id" when the left side has
            // an id too. An item without a label keeps the bare name and leaves it to the counter
            // below, as does a USING join.
            if (FUsingList.empty() && !FNatural) {
                const std::u16string item = FTableRef2->Label();
                candidate = item.empty() ? name : item + u"." + name;
            }
            std::u16string unique = candidate;
            // Counts up from 2 until the name is free: id, then id_2, then id_3. The test runs
            // against all names so far, so a real column called id_2 is not doubled.
            for (int k = 2; has(unique); ++k) unique = candidate + u"_" + os::IntToStr(k);
            add({unique, field, nullptr, nullptr});
        }
    };
    std::vector<std::pair<TkrSqlFieldProxy*, TkrSqlFieldProxy*>> pairs;
    // The column shows the side whose row is present. An unmatched row of a RIGHT join has no left
    // values, so the right field is taken; INNER and LEFT take the left one. In a FULL join either
    // side may be missing, so both are kept and the choice is made per row.
    if (FNatural) {
        for (int32_t i = 0; i < TL2->FieldCount(); ++i) {
            TkrSqlFieldProxy* left = TL2->FieldNC(i);
            TkrSqlFieldProxy* right = TR2->FieldByName(left->Name());
            if (right == nullptr) continue;
            pairs.emplace_back(left, right);
            if (FJoinType == jtFullOuter)
                add({left->Name(), nullptr, left, right});
            else
                add({left->Name(), FJoinType == jtRightOuter ? right : left, nullptr, nullptr});
        }
    } else if (!FUsingList.empty()) {
        // Here a name missing on one side is an error, reported with that side's label, whereas
        // NATURAL just passes over it. Both sources are kept whatever the join type.
        for (const TkrSqlName& item : FUsingList) {
            const std::u16string name = item.Get();
            TkrSqlFieldProxy* left = TL2->FieldByName(name);
            if (left == nullptr) RaiseUnknownQualifiedColumn(FTableRef1->Label(), name);
            TkrSqlFieldProxy* right = TR2->FieldByName(name);
            if (right == nullptr) RaiseUnknownQualifiedColumn(FTableRef2->Label(), name);
            pairs.emplace_back(left, right);
            add({left->Name(), nullptr, left, right});
        }
    }
    // Must be read before the remaining columns are added, since from then on Columns also holds
    // entries that are not merged.
    const size_t merged = Columns.size();
    addRest(*TL2, false, merged);
    addRest(*TR2, true, merged);
    BuildUsingCondition(aContext, pairs);
    // Asked only now, with both items open, because the type depends on the columns the condition
    // names. An ON such as a + 1 is refused here, with its text in the message.
    if (FCondExp && FCondExp->GetType(aContext) != krtBoolean)
        throw EkrInternalSQLException(
            u"An ON condition of a JOIN must be an expression of Boolean type: \"%s\"",
            {Trimmed(FCondExp->ToString())});
}

// Searches one item and reports two things: the field, and through aNamed whether the item, or one
// nested in it, bears the table name at all. A null field with aNamed true means the table is
// right but has no such column, so callers do not go on to the other item. aNamed is only ever set
// to true here; the caller has to start it at false.
TkrSqlFieldProxy* TkrSqlJoinTableExp::FieldOfItem(TkrSqlTableRef& aItem, TkrSqlTableProxy& aTable,
                                                  std::u16string_view aTableName,
                                                  std::u16string_view aColumnName, bool& aNamed) {
    const std::u16string_view label = aItem.LabelView();
    if (!label.empty() && SameName(label, aTableName)) {
        aNamed = true;
        return aTable.FieldByName(aColumnName);
    }
    if (krIsJoinedTable(aItem)) {
        // One descent answers both the field and whether a nested item bears the name (a chain of joins
        // is as deep as it has tables).
        bool named = false;
        TkrSqlFieldProxy* field = static_cast<TkrSqlJoinTableExp&>(*aItem.TableExp())
                                      .FindQualifiedColumn(aTableName, aColumnName, aTable, &named);
        if (named) aNamed = true;
        return field;
    }
    return nullptr;
}

// Resolves a column for expressions inside the join: first the reserved qualifiers, then qualified
// names, then bare ones. What is found belongs to the join's own tables, so it is never flagged as
// an outer reference. When nothing fits, aMustSucceed decides between an exception and null.
TkrSqlFieldProxy* TkrSqlJoinTableExp::BindColumn(TkrSqlContext* aContext, std::u16string_view,
                                                 std::u16string_view aTableName,
                                                 std::u16string_view aColumnName,
                                                 const TTokenRecord* aSourceToken, TkrSqlNode*,
                                                 TkrSqlBindingStyle, bool& aIsOuterReference,
                                                 bool aMustSucceed) {
    aIsOuterReference = false;
    if (!Bound && !Binding) BindJoin(aContext);
    // Reached while a bind is under way and the items are not both open yet: there is nothing to
    // search.
    if (TL2 == nullptr || TR2 == nullptr) {
        if (aMustSucceed) RaiseUnknownColumn(std::u16string(aColumnName) + LocationOf(aSourceToken));
        return nullptr;
    }
    // Has to come before the rule on merged columns below. The generated equality names exactly
    // those columns with a qualifier, and that rule would turn it away.
    if (aTableName == kLeftItem) return TL2->FieldByName(aColumnName);
    if (aTableName == kRightItem) return TR2->FieldByName(aColumnName);
    const auto unknownQualified = [&]() -> TkrSqlFieldProxy* {
        if (aMustSucceed)
            RaiseUnknownQualifiedColumn(aTableName, std::u16string(aColumnName) + LocationOf(aSourceToken));
        return nullptr;
    };
    if (!aTableName.empty()) {
        // In a NATURAL join no qualified name is accepted, and in a USING join none for a merged
        // column.
        if (FNatural || (!FUsingList.empty() && IsUsingColumn(aColumnName))) return unknownQualified();
        bool named = false;
        TkrSqlFieldProxy* field = FieldOfItem(*FTableRef1, *TL2, aTableName, aColumnName, named);
        if (field == nullptr && !named)
            field = FieldOfItem(*FTableRef2, *TR2, aTableName, aColumnName, named);
        return field != nullptr ? field : unknownQualified();
    }
    TkrSqlFieldProxy* left = TL2->FieldByName(aColumnName);
    TkrSqlFieldProxy* right = TR2->FieldByName(aColumnName);
    // With an ON or CROSS join nothing says which side a shared bare name means, so it is an error
    // even when aMustSucceed is false.
    if (left != nullptr && right != nullptr && !FNatural && FUsingList.empty()) {
        // Describes a side as name(alias). A nested join or an item without a table name shows as
        // [JoinResult].
        const auto side = [](TkrSqlTableRef& aItem, TkrSqlTableProxy& aTable) {
            const std::u16string name = krIsJoinedTable(aItem) || aItem.TableNameStr().empty()
                                            ? std::u16string(u"[JoinResult]")
                                            : aItem.TableNameStr();
            return name + u"(" + aTable.Alias() + u")";
        };
        throw EkrInternalSQLException(
            u"Ambiguous column reference: Field \"%s\" - member of (%s)",
            {aColumnName, side(*FTableRef1, *TL2) + u" / " + side(*FTableRef2, *TR2)});
    }
    // Both sides can have the name here only in a NATURAL or USING join, and then the right field
    // answers. Otherwise the one side that has it does.
    if (right != nullptr && (left == nullptr || FNatural || !FUsingList.empty())) return right;
    if (left != nullptr) return left;
    if (aMustSucceed) RaiseUnknownColumn(std::u16string(aColumnName) + LocationOf(aSourceToken));
    return nullptr;
}

// Appends the positions of the output columns that come from one table, however deeply it is
// nested. True means the table was found, even if no column of it was added; false also covers a
// join that is not bound.
bool TkrSqlJoinTableExp::ColumnsOfTable(std::u16string_view aTableName, std::vector<int32_t>& aPositions) {
    if (!Bound || TL2 == nullptr) return false;
    // The output columns that show a field of aTable.
    const auto collect = [&](TkrSqlTableProxy& aTable, const std::vector<int32_t>* aOnly) {
        for (size_t i = 0; i < Columns.size(); ++i) {
            const JoinColumn& column = Columns[i];
            for (TkrSqlFieldProxy* field : {column.Field, column.Left, column.Right}) {
                if (field == nullptr || field->OwnerTable() != &aTable) continue;
                bool wanted = aOnly == nullptr;
                if (aOnly != nullptr)
                    for (int32_t position : *aOnly) wanted = wanted || aTable.FieldNC(position) == field;
                if (wanted) aPositions.push_back(static_cast<int32_t>(i));
                // One output column is reported at most once, so the search through its sources
                // ends with the first that belongs to the table.
                break;
            }
        }
        return true;
    };
    if (!FTableRef1->LabelView().empty() && SameName(FTableRef1->LabelView(), aTableName))
        return collect(*TL2, nullptr);
    if (!FTableRef2->LabelView().empty() && SameName(FTableRef2->LabelView(), aTableName))
        return collect(*TR2, nullptr);
    for (TkrSqlTableRef* item : {FTableRef1.get(), FTableRef2.get()}) {
        if (!krIsJoinedTable(*item)) continue;
        // The nested join's columns are the fields of its result, which is this join's item.
        std::vector<int32_t> inner;
        if (static_cast<TkrSqlJoinTableExp&>(*item->TableExp()).ColumnsOfTable(aTableName, inner))
            return collect(*item->Table(), &inner);
    }
    return false;
}

// Tries the label of an item before descending into it. An empty label never matches, so unnamed
// nested joins are found only through what they contain.
bool TkrSqlJoinTableExp::HasItemNamed(std::u16string_view aTableName) {
    if (!Bound || TL2 == nullptr) return false;
    for (TkrSqlTableRef* item : {FTableRef1.get(), FTableRef2.get()}) {
        const std::u16string_view label = item->LabelView();
        if (!label.empty() && SameName(label, aTableName)) return true;
        if (krIsJoinedTable(*item) &&
            static_cast<TkrSqlJoinTableExp&>(*item->TableExp()).HasItemNamed(aTableName))
            return true;
    }
    return false;
}

// Returns a field of aResult, the table this join was written to, and not of the source table. The
// source field is found first, then the output column that shows it, and that column's position
// picks the field. aNamed may be null when the caller does not need it.
TkrSqlFieldProxy* TkrSqlJoinTableExp::FindQualifiedColumn(std::u16string_view aTableName,
                                                          std::u16string_view aColumnName,
                                                          TkrSqlTableProxy& aResult, bool* aNamed) {
    if (aNamed != nullptr) *aNamed = false;
    if (!Bound || TL2 == nullptr) return nullptr;
    // A USING column belongs to neither item.
    if (!FUsingList.empty() && IsUsingColumn(aColumnName)) {
        if (aNamed != nullptr) *aNamed = HasItemNamed(aTableName);
        return nullptr;
    }
    // A field is found only under an item of the name, and the second item is asked only when the first
    // has none of it: named ends as HasItemNamed's answer.
    bool named = false;
    TkrSqlFieldProxy* field = FieldOfItem(*FTableRef1, *TL2, aTableName, aColumnName, named);
    if (field == nullptr && !named) field = FieldOfItem(*FTableRef2, *TR2, aTableName, aColumnName, named);
    if (aNamed != nullptr) *aNamed = named;
    if (field == nullptr) return nullptr;
    for (size_t i = 0; i < Columns.size(); ++i)
        if (Columns[i].Field == field || Columns[i].Left == field || Columns[i].Right == field)
            return static_cast<int32_t>(i) < aResult.FieldCount() ? aResult.FieldNC(static_cast<int32_t>(i))
                                                                  : nullptr;
    // The source field exists but no output column shows it. In a NATURAL inner join of t1 and t2
    // on a, t1.a is found, but t2.a ends here because the merged column took the left field.
    return nullptr;
}

// Needs both items open. Stars are passed over, as is a NATURAL join altogether. The walk covers
// whole expressions, so a reference inside a function call or a nested query is checked as well.
void TkrSqlJoinTableExp::CheckSelectionReferences(TkrSqlSELECT& aSelect) {
    if (FNatural) return;
    const bool usingJoin = !FUsingList.empty();
    for (int32_t i = 0; i < aSelect.SelectionCount(); ++i) {
        TkrSqlSelection& selection = *aSelect.Selection(i);
        std::u16string star;
        if (selection.IsStar(star)) continue;
        selection.Traverse(
            [&](TkrSqlNode& aNode, void*) {
                if (!aNode.Is<TkrSqlFieldRef>()) return;
                const auto& reference = static_cast<const TkrSqlFieldRef&>(aNode);
                if (reference.WasWildcard) return;
                const std::u16string table = reference.TableNameStr(), name = reference.FieldNameStr();
                if (usingJoin) {
                    // item.c of a USING column c: the column is both items' at once.
                    if (table.empty() || !IsUsingColumn(name)) return;
                    // Only the labels of the two direct items are compared. A name that matches
                    // neither may belong to another table of the query and is left alone.
                    for (TkrSqlTableRef* item : {FTableRef1.get(), FTableRef2.get()})
                        if (!item->LabelView().empty() && SameName(item->LabelView(), table))
                            throw EkrInternalSQLException(
                                u"Qualified selection reference of field used in using clause is not allowed "
                                u"(%s.%s)!",
                                {table, name});
                    return;
                }
                if (!table.empty()) return;
                // A bare name is ambiguous only if both sides have it; one that neither has is not
                // this check's concern.
                if (TL2->FieldByName(name) == nullptr || TR2->FieldByName(name) == nullptr) return;
                throw EkrInternalSQLException(
                    u"Ambiguous column reference in selection list: Field \"%s\" in (%s) - TableRef1: %s - "
                    u"TableRef2: %s - at %s",
                    {name, Trimmed(selection.ToString()), TL2->Name(), TR2->Name(),
                     Location(reference.FieldNameToken())});
            },
            nullptr, true);
    }
}

// Creates the temporary table from Columns and fills it; the caller owns it. A join bound earlier
// keeps its column layout and only refreshes its items. The selection check comes after that
// because it reads TL2 and TR2.
std::unique_ptr<TkrSqlTableProxy> TkrSqlJoinTableExp::BuildResultTable(TkrSqlContext* aContext,
                                                                       int64_t& aRecordsRead) {
    TkrSqlUseGuard use(*this);
    if (!Bound) {
        BindJoin(aContext);
    } else {
        FTableRef1->Refresh(aContext);
        FTableRef2->Refresh(aContext);
    }
    TkrSqlSELECT& select = *OwnerSelectNode();
    CheckSelectionReferences(select);
    TkrSqlDatabaseProxy* database = select.Database();
    if (database == nullptr) throw EkrSqlDatabaseProxyException(u"Database is nil!!");
    TkrSqlFieldDefList definitions;
    // The field names taken so far, folded.
    std::unordered_set<std::u16string> taken;
    for (const JoinColumn& column : Columns) {
        const std::u16string base = SanitizedColumnName(column.Name);
        std::u16string name = base;
        // Two different column names can become equal once sanitized, so they are made unique a
        // second time. Here the number follows directly, without an underscore: x, x2, x3.
        for (int k = 2; taken.count(krAsciiLowerCase(name)) != 0; ++k) name = base + os::IntToStr(k);
        taken.insert(krAsciiLowerCase(name));
        // A merged column takes type, decimals and locale from its left source, but the larger
        // size of the two, so that values of either side fit: sizes 10 and 20 give 20.
        TkrSqlFieldProxy* field = column.Field != nullptr ? column.Field : column.Left;
        TkrSqlFieldDefArgs args;
        args.aName = name;
        args.aType = field->GetType();
        args.aUnit = field->GetSize();
        args.aDec = field->GetDecimals();
        if (column.Right != nullptr) args.aUnit = std::max(args.aUnit, column.Right->GetSize());
        definitions.AddField(args, field->GetLocaleDesc());
    }
    std::unique_ptr<TkrSqlTableProxy> result = database->CreateTemporaryTableWithoutIndex(this, definitions);
    // While a text is only bound the rows would be read for nothing: every execution builds them again,
    // as the tables may change before it runs.
    if (aContext != nullptr && aContext->BindingOnly) return result;
    WriteRows(aContext, aRecordsRead, *result);
    return result;
}

// Writes into a result table that already exists and whose fields must follow Columns in order.
// Rows are only inserted, so any that aResult holds beforehand remain. False means nothing was
// written, because the join is not bound or the text is only being bound.
bool TkrSqlJoinTableExp::FillBoundResult(TkrSqlContext* aContext, int64_t& aRecordsRead,
                                         TkrSqlTableProxy& aResult) {
    TkrSqlUseGuard use(*this);
    if (!Bound || aContext == nullptr || aContext->BindingOnly) return false;
    FTableRef1->Refresh(aContext);
    FTableRef2->Refresh(aContext);
    CheckSelectionReferences(*OwnerSelectNode());
    WriteRows(aContext, aRecordsRead, aResult);
    return true;
}

void TkrSqlJoinTableExp::WriteRows(TkrSqlContext* aContext, int64_t& aRecordsRead,
                                   TkrSqlTableProxy& aResult) {
    TkrSqlSELECT& select = *OwnerSelectNode();
    TkrSqlDatabaseProxy* database = select.Database();
    if (database == nullptr) throw EkrSqlDatabaseProxyException(u"Database is nil!!");
    TkrSqlTableProxy* const result = &aResult;
    // The equality made for USING or NATURAL takes precedence; a CROSS join without a condition
    // passes null.
    TkrSqlCondExp* condition = UsingCondExp ? UsingCondExp.get() : FCondExp.get();
    TkrSqlRowBuilder builder(aContext, database, select.ParentBlock(), condition);
    builder.OwnerNode = this;
    // The left item must be added first, since the modes jmLeft and jmRight tell the two sources
    // apart by their side. Each is marked if it is itself the result of a join.
    builder.Sources().Add(TL2)->SetJoinResult(krIsJoinedTable(*FTableRef1));
    builder.Sources().Add(TR2)->SetJoinResult(krIsJoinedTable(*FTableRef2));
    // INNER and CROSS both end at jmNone; they differ only in whether there is a condition.
    const TkrSqlOuterJoinMode mode = FJoinType == jtLeftOuter    ? jmLeft
                                     : FJoinType == jtRightOuter ? jmRight
                                     : FJoinType == jtFullOuter  ? jmFull
                                                                 : jmNone;
    // A column stored alike on both sides is copied by its bytes, else through its value.
    std::vector<char> byBytes(Columns.size());
    // Decided once per column and not for each row. A merged column qualifies only if both of its
    // sources are stored like the target, because either may supply the value of a given row.
    for (size_t i = 0; i < Columns.size(); ++i) {
        const JoinColumn& column = Columns[i];
        const TkrSqlFieldProxy& target = *result->FieldNC(static_cast<int32_t>(i));
        byBytes[i] = column.Field != nullptr
                         ? krStoredAlike(*column.Field, target)
                         : krStoredAlike(*column.Left, target) && krStoredAlike(*column.Right, target);
    }
    result->BeginBatchPostMode();
    try {
        int32_t read = 0;
        builder.Execute(
            true,
            [&](void*) {
                result->Insert();
                for (size_t i = 0; i < Columns.size(); ++i) {
                    const JoinColumn& column = Columns[i];
                    TkrSqlFieldProxy* source = column.Field;
                    // A merged column shows the left value, or the right one if the left is NULL.
                    // That also serves unmatched right rows, whose left fields are all NULL; if
                    // both are NULL, so is the result.
                    if (source == nullptr) source = column.Left->IsNull() ? column.Right : column.Left;
                    TkrSqlFieldProxy& target = *result->FieldNC(static_cast<int32_t>(i));
                    if (byBytes[i])
                        krCopyFieldValue(*source, target);
                    else
                        target.SetValue(source->GetValue());
                }
                result->Post();
                return true;
            },
            mode, nullptr, read);
        result->EndBatchPostMode(false);
    } catch (...) {
        // Batch mode has to be left on failure too, with the flag telling it so, before the
        // exception goes on.
        result->EndBatchPostMode(true);
        throw;
    }
    // Reached only on success, so a failed run changes neither counter.
    aRecordsRead += builder.RecordsRead();
    ++FResultBuilds;
}

// A nested SELECT that depends on a row outside it makes the result of the whole join depend on
// more than its own tables.
bool TkrSqlJoinTableExp::DependsOnOuterRow() {
    bool dependent = false;
    Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (aNode.Is<TkrSqlSELECT>() && static_cast<TkrSqlSELECT&>(aNode).IsDependent()) dependent = true;
        },
        nullptr, true);
    return dependent;
}

// Rows can be reused only within the same context and generation, and if they were really built. A
// dependent join also needs the count of records read to be unchanged, as any further read may
// have moved the outer row.
bool TkrSqlJoinTableExp::KeptResultIsCurrent(const TkrSqlContext* aContext) {
    return HaveData && Bound && aContext != nullptr && aContext->ContextID == FLastContextID &&
           aContext->Generation == FLastGeneration &&
           (!FIsDependent || aContext->RecordsRead == FLastRecordsRead);
}

// To be called after the rows are built. It stores the values that KeptResultIsCurrent compares.
void TkrSqlJoinTableExp::KeepResult(const TkrSqlContext* aContext) {
    // Sub-queries bind while the rows are built: only now does the join know whether it depends.
    FIsDependent = DependsOnOuterRow();
    // A result made while the text was only bound has no rows: it is never current.
    HaveData = aContext != nullptr && !aContext->BindingOnly;
    FLastContextID = aContext != nullptr ? aContext->ContextID : -1;
    FLastGeneration = aContext != nullptr ? aContext->Generation : -1;
    FLastRecordsRead = aContext != nullptr ? aContext->RecordsRead : -1;
}

// Frees the cursor passed in before making a new one, then hands out the cursor of a freshly built
// result.
uint32_t TkrSqlJoinTableExp::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*& aCursor,
                                     int32_t& aRecordsRead, int32_t&) {
    if (aCursor != nullptr) {
        aCursor->Free();
        aCursor = nullptr;
    }
    int64_t read = 0;
    std::unique_ptr<TkrSqlTableProxy> result = BuildResultTable(aContext, read);
    // The count is 64 bits wide and the parameter 32, so it is capped before the cast: 5000000000
    // read records are added as 2147483647.
    aRecordsRead += static_cast<int32_t>(std::min<int64_t>(read, INT32_MAX));
    // The result proxy is destroyed when this method returns, while its cursor goes to the caller
    // and has to stay open.
    result->SetLeaveCursorOpen(true);
    if (aContext != nullptr) aContext->LiveResultCursor = nullptr;  // a copy
    aCursor = result->Cursor();
    return 0;
}

// Items are compared by table name, not by alias, and nested table expressions are asked in turn.
// References in the ON condition count as well, including those in sub-queries.
bool TkrSqlJoinTableExp::RefersTo(std::u16string_view aTableName) {
    const auto item = [&](TkrSqlTableRef* aItem) {
        if (aItem == nullptr) return false;
        if (aItem->TableExp() != nullptr) return aItem->TableExp()->RefersTo(aTableName);
        return SameName(aItem->TableNameStr(), aTableName);
    };
    if (item(FTableRef1.get()) || item(FTableRef2.get())) return true;
    return AnyColumnReference(
        FCondExp.get(), [&](const TkrSqlFieldRef& aReference) { return aReference.RefersTo(aTableName); });
}

bool TkrSqlJoinTableExp::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    // A USING column belongs to both items, so it counts as referred to whatever aTableName is.
    if (IsUsingColumn(aColumnName)) return true;
    for (TkrSqlTableRef* item : {FTableRef1.get(), FTableRef2.get()})
        if (item != nullptr && item->TableExp() != nullptr &&
            item->TableExp()->RefersTo2(aTableName, aColumnName))
            return true;
    return AnyColumnReference(FCondExp.get(), [&](const TkrSqlFieldRef& aReference) {
        return aReference.RefersTo(aTableName) && SameName(aReference.FieldNameStr(), aColumnName);
    });
}

// Stops at the first part that changed. Later parts may be left for another call, so full
// simplification means calling until the answer is false.
bool TkrSqlJoinTableExp::Simplify(TkrSqlContext* aContext) {
    if (FCondExp && FCondExp->Simplify(aContext)) return true;
    for (TkrSqlTableRef* item : {FTableRef1.get(), FTableRef2.get()})
        if (item != nullptr && item->TableExp() != nullptr && item->TableExp()->Simplify(aContext))
            return true;
    return false;
}

// Columns and the generated condition refer to fields of the two tables, so they are dropped
// before the items close. Clearing HaveData keeps an old result from being taken as current. Items
// that are missing are skipped, so a half-built join can be unbound too.
void TkrSqlJoinTableExp::Unbind() {
    TkrSqlUseGuard use(*this);
    HaveData = false;
    Columns.clear();
    UsingCondExp.reset();
    if (FCondExp) FCondExp->Unbind();
    for (TkrSqlTableRef* item : {FTableRef1.get(), FTableRef2.get()}) {
        if (item == nullptr) continue;
        if (item->TableExp() != nullptr) item->TableExp()->Unbind();
        item->Close();
    }
    TL2 = TR2 = nullptr;
    Bound = false;
}

// Copies only what was written in the query: join type, items, condition and USING list. Open
// tables, columns and kept rows are not carried over, so the copy binds on its own. Unbind runs
// before the old items are replaced, as TL2 and TR2 would otherwise point into destroyed tables.
void TkrSqlJoinTableExp::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    TkrSqlRootNode::Assign(aSource);
    const auto& source = static_cast<const TkrSqlJoinTableExp&>(aSource);
    Unbind();
    FJoinType = source.FJoinType;
    FNatural = source.FNatural;
    // The clone gets this join as its parent, and a missing item stays missing.
    const auto cloneItem = [this](const std::unique_ptr<TkrSqlTableRef>& aItem) {
        return aItem ? std::unique_ptr<TkrSqlTableRef>(
                           static_cast<TkrSqlTableRef*>(aItem->Clone(this).release()))
                     : nullptr;
    };
    FTableRef1 = cloneItem(source.FTableRef1);
    FTableRef2 = cloneItem(source.FTableRef2);
    FCondExp.reset();
    if (source.FCondExp) FCondExp.reset(static_cast<TkrSqlCondExp*>(source.FCondExp->Clone(this).release()));
    FUsingList = source.FUsingList;
}

// Compares the written form only, not the bound state. The USING lists must agree in order, so (a,
// b) differs from (b, a), while A and a are the same. Their lengths are compared first, which
// keeps the loop within both lists.
bool TkrSqlJoinTableExp::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlJoinTableExp>()) return false;
    const auto& other = static_cast<const TkrSqlJoinTableExp&>(aNode);
    if (FJoinType != other.FJoinType || FNatural != other.FNatural ||
        FUsingList.size() != other.FUsingList.size() ||
        !NodesIdentical(FTableRef1.get(), other.FTableRef1.get()) ||
        !NodesIdentical(FTableRef2.get(), other.FTableRef2.get()) ||
        !NodesIdentical(FCondExp.get(), other.FCondExp.get()))
        return false;
    for (size_t i = 0; i < FUsingList.size(); ++i)
        if (!SameName(FUsingList[i].Get(), other.FUsingList[i].Get())) return false;
    return true;
}

// Reads in exactly the order in which SaveToStream writes; a change in one needs the same change
// in the other.
void TkrSqlJoinTableExp::LoadFromStream(TkrSqlPSMReader& aStream) {
    const int32_t type = aStream.ReadInt();
    // Checked before the cast because the value later serves as an index into the names in
    // ToString. The test relies on jtCross being the lowest kind and jtFullOuter the highest.
    if (type < jtCross || type > jtFullOuter)
        throw EkrInternalSQLException(u"Invalid join type in a stored query: %d", {type});
    FJoinType = static_cast<TkrSqlJoinType>(type);
    FNatural = aStream.ReadBool();
    FTableRef1 = aStream.ReadNodeAs<TkrSqlTableRef>(this);
    FTableRef2 = aStream.ReadNodeAs<TkrSqlTableRef>(this);
    FCondExp.reset();
    if (aStream.ReadBool()) FCondExp = aStream.ReadNodeAs<TkrSqlCondExp>(this);
    FUsingList.clear();
    const int32_t count = aStream.ReadCount(4);
    for (int32_t i = 0; i < count; ++i) FUsingList.emplace_back().Set(aStream.ReadPString());
}

// Both items must be present, as they are written without a test. The ON condition is optional and
// so has a flag in front of it.
void TkrSqlJoinTableExp::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(FJoinType);
    aStream.WriteBool(FNatural);
    aStream.WriteNode(*FTableRef1);
    aStream.WriteNode(*FTableRef2);
    aStream.WriteBool(FCondExp != nullptr);
    if (FCondExp) aStream.WriteNode(*FCondExp);
    aStream.WriteInt(static_cast<int32_t>(FUsingList.size()));
    for (const TkrSqlName& name : FUsingList) aStream.WritePString(name.Get());
}

std::u16string TkrSqlJoinTableExp::ToString() const {
    std::u16string text = FTableRef1 ? FTableRef1->ToString() : u"";
    if (FJoinType == jtCross) {
        text += u" CROSS JOIN ";
    } else {
        if (FNatural) text += u" NATURAL";
        // Indexed by the join type, so the order must follow the enumeration. The first entry
        // stands for CROSS, which the branch above has already handled.
        static constexpr std::u16string_view kKinds[] = {u"", u" INNER", u" LEFT OUTER", u" RIGHT OUTER",
                                                         u" FULL OUTER"};
        text += std::u16string(kKinds[FJoinType]) + u" JOIN";
    }
    if (FTableRef2) text += FTableRef2->ToString();
    if (FCondExp) text += u" ON" + FCondExp->ToString();
    if (!FUsingList.empty()) {
        text += u" USING (";
        for (size_t i = 0; i < FUsingList.size(); ++i) text += (i == 0 ? u"" : u", ") + FUsingList[i].Get();
        text += u")";
    }
    return text;
}

// Visits the join before its parts. The condition generated for USING or NATURAL is not visited,
// so callbacks never meet the reserved qualifiers and see only what the query says.
void TkrSqlJoinTableExp::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FTableRef1) FTableRef1->Traverse(aCallback, aUserData, aIncludeNested);
    if (FTableRef2) FTableRef2->Traverse(aCallback, aUserData, aIncludeNested);
    if (FCondExp) FCondExp->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- For the enclosing query ----------------------------------------------------------------------------

bool krIsJoinedTable(const TkrSqlTableRef& aItem) {
    return aItem.TableExp() != nullptr && aItem.TableExp()->Is<TkrSqlJoinTableExp>();
}

// Gives null both for an item that is not a join and for a join whose result table does not exist
// yet.
TkrSqlFieldProxy* krJoinedColumn(TkrSqlTableRef& aItem, std::u16string_view aTableName,
                                 std::u16string_view aColumnName) {
    if (!krIsJoinedTable(aItem) || aItem.Table() == nullptr) return nullptr;
    return static_cast<TkrSqlJoinTableExp&>(*aItem.TableExp())
        .FindQualifiedColumn(aTableName, aColumnName, *aItem.Table());
}

bool krJoinedColumnsOf(TkrSqlTableRef& aItem, std::u16string_view aTableName,
                       std::vector<std::u16string>& aNames) {
    if (!krIsJoinedTable(aItem) || aItem.Table() == nullptr) return false;
    std::vector<int32_t> positions;
    if (!static_cast<TkrSqlJoinTableExp&>(*aItem.TableExp()).ColumnsOfTable(aTableName, positions))
        return false;
    // The names come from the result table, where they may have been sanitized or numbered, and
    // not from the source table. Positions in Columns serve as field numbers there because the
    // table was made with one field per column.
    for (int32_t position : positions) aNames.push_back(aItem.Table()->FieldNC(position)->Name());
    return true;
}

namespace {

// A comparison with a column of aTableName: UNKNOWN, so never true, when that column is NULL.
bool IsNonNullFilterOn(TkrSqlCondFactor& aFactor, std::u16string_view aTableName) {
    TkrSqlCP* primary = aFactor.CondPrimary();
    if (primary == nullptr || !primary->Is<TkrSqlCPSimple>()) return false;
    auto& simple = static_cast<TkrSqlCPSimple&>(*primary);
    if (simple.RelOp() == roNone || simple.SimpleExp2() == nullptr) return false;
    // Only a side that is itself a plain column counts: t.x > 5 does, t.x + 1 > 5 is not
    // recognised. Missing such a case merely leaves the join as it was.
    for (TkrSqlSimpleExpression* side : {simple.SimpleExp1(), simple.SimpleExp2()}) {
        std::u16string_view table, column;
        if (side->IsColumn(table, column) && SameName(table, aTableName)) return true;
    }
    return false;
}

}  // namespace

bool krOuterJoinsToInner(TkrSqlSELECT& aSelect) {
    TkrSqlCondExp* where = aSelect.CondExpWhere();
    if (where == nullptr || where->CondTermCount() == 0) return false;
    for (int32_t i = 0; i < aSelect.TableRefCount(); ++i) {
        TkrSqlTableRef& item = *aSelect.TableRef(i);
        if (!krIsJoinedTable(item)) continue;
        auto& join = static_cast<TkrSqlJoinTableExp&>(*item.TableExp());
        if (join.FJoinType != jtLeftOuter && join.FJoinType != jtRightOuter) continue;
        // The side whose fields are NULL in unmatched rows: the right of a LEFT join, the left of
        // a RIGHT one.
        TkrSqlTableRef* nullSide = join.FJoinType == jtLeftOuter ? join.TableRef2() : join.TableRef1();
        const std::u16string name = nullSide != nullptr ? nullSide->Label() : u"";
        if (name.empty()) continue;
        // The terms are joined by OR, so each of them needs its own filter on that side; within a
        // term, one such factor is enough.
        bool everyTerm = true;
        for (int32_t t = 0; t < where->CondTermCount() && everyTerm; ++t) {
            TkrSqlCondTerm& term = *where->CondTerm(t);
            bool filtered = false;
            for (int32_t f = 0; f < term.CondFactorCount() && !filtered; ++f)
                filtered = IsNonNullFilterOn(*term.CondFactor(f), name);
            everyTerm = filtered;
        }
        if (!everyTerm) continue;
        join.FJoinType = jtInner;
        return true;
    }
    return false;
}

namespace {

// The stored tables (or views) of a tree of inner ON and CROSS joins, left to right, and their ON
// conditions in the order written; false when some join of the tree is of another kind or bound, or an
// ON condition is not one AND-term of predicates.
bool CollectInnerJoin(TkrSqlTableRef& aItem, std::vector<TkrSqlTableRef*>& aTables,
                      std::vector<TkrSqlCondTerm*>& aConditions) {
    // The lists are filled along the way, so after a false answer they may hold part of the tree
    // and must not be used.
    if (aItem.TableExp() == nullptr) {
        aTables.push_back(&aItem);
        return true;
    }
    if (!krIsJoinedTable(aItem)) return false;
    auto& join = static_cast<TkrSqlJoinTableExp&>(*aItem.TableExp());
    if (join.IsBound() || join.FNatural || !join.FUsingList.empty()) return false;
    // CROSS must come without an ON condition and INNER with one; all other kinds are turned away.
    if (join.FJoinType == jtCross ? join.CondExp() != nullptr
                                  : join.FJoinType != jtInner || join.CondExp() == nullptr)
        return false;
    // Both items are collected before the join's own condition. (a JOIN b ON p) JOIN c ON q gives
    // the tables a, b, c and the conditions p, q.
    if (join.TableRef1() == nullptr || join.TableRef2() == nullptr ||
        !CollectInnerJoin(*join.TableRef1(), aTables, aConditions) ||
        !CollectInnerJoin(*join.TableRef2(), aTables, aConditions))
        return false;
    if (TkrSqlCondExp* on = join.CondExp()) {
        // The conditions are later added to a single AND-term, which has no place for an OR.
        if (on->CondTermCount() != 1) return false;
        TkrSqlCondTerm& term = *on->CondTerm(0);
        if (term.CondFactorCount() == 0) return false;
        for (int32_t f = 0; f < term.CondFactorCount(); ++f) {
            const TkrSqlCP* primary = term.CondFactor(f)->CondPrimary();
            if (primary == nullptr || primary->IsBareExpression()) return false;
        }
        aConditions.push_back(&term);
    }
    return true;
}

// Every column the query names, in nested queries too, is qualified, and no selection is a star.
bool AllColumnsQualified(TkrSqlSELECT& aSelect) {
    // What a bare name or a star means depends on the column list of the join, and that list is
    // gone once its tables stand side by side in FROM. Such a query is therefore not rewritten.
    bool qualified = true;
    aSelect.Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (aNode.Is<TkrSqlFieldRef>()) {
                const auto& reference = static_cast<const TkrSqlFieldRef&>(aNode);
                // A call (its arguments are visited of their own) names no column.
                const bool call = reference.ArgCount() > 0;
                if (!call && (reference.TableNameStr().empty() || reference.FieldNameStr().empty()))
                    qualified = false;
            } else if (aNode.Is<TkrSqlOrderColumn>() || aNode.Is<TkrSqlGroupColumn>()) {
                if (static_cast<const TkrSqlBaseColumn&>(aNode).TableNameStr().empty()) qualified = false;
            }
        },
        nullptr, true);
    return qualified;
}

}  // namespace

// Turns FROM a JOIN b ON p WHERE w into FROM a, b WHERE p AND w. All the checks come before the
// first change, so false leaves the query as it was.
bool krInnerJoinsToItems(TkrSqlSELECT& aSelect) {
    if (aSelect.IsBound()) return false;
    std::vector<TkrSqlTableRef*> tables;
    std::vector<TkrSqlCondTerm*> conditions;
    bool anyJoin = false;
    for (int32_t i = 0; i < aSelect.TableRefCount(); ++i) {
        TkrSqlTableRef& item = *aSelect.TableRef(i);
        anyJoin = anyJoin || krIsJoinedTable(item);
        if (!CollectInnerJoin(item, tables, conditions)) return false;
    }
    if (!anyJoin) return false;
    TkrSqlCondExp* where = aSelect.CondExpWhere();
    if (where != nullptr && where->CondTermCount() != 1) return false;
    // Labels that were apart in different nested joins end up in one FROM list, so each must be
    // present and unique, ignoring ASCII case.
    std::unordered_set<std::u16string> labels;
    for (TkrSqlTableRef* table : tables)
        if (table->LabelView().empty() || !labels.insert(krAsciiLowerCase(table->LabelView())).second)
            return false;
    if (!AllColumnsQualified(aSelect)) return false;

    std::vector<std::unique_ptr<TkrSqlTableRef>> items;
    items.reserve(tables.size());
    // Clones are needed because the tables belong to the joins that are about to be removed.
    for (TkrSqlTableRef* table : tables) items.push_back(CloneNodeAs(*table, &aSelect));
    std::vector<std::unique_ptr<TkrSqlCondFactor>> factors;
    // Without a WHERE an empty AND-term is made to receive the ON predicates. If there are only
    // CROSS joins, it stays empty.
    if (where == nullptr) {
        auto condition = std::make_unique<TkrSqlCondExp>(&aSelect);
        condition->AddCondTerm(std::make_unique<TkrSqlCondTerm>(condition.get()));
        aSelect.SetWhere(std::move(condition));
        where = aSelect.CondExpWhere();
    }
    TkrSqlCondTerm& target = *where->CondTerm(0);
    // Also cloned before the joins go, with the WHERE term as their new parent.
    for (TkrSqlCondTerm* term : conditions)
        for (int32_t f = 0; f < term->CondFactorCount(); ++f)
            factors.push_back(CloneNodeAs(*term->CondFactor(f), &target));
    // This destroys the joins, so the pointers in tables and conditions are no longer valid from
    // here on.
    aSelect.ClearTableRefs();
    for (auto& item : items) aSelect.AddTableRef(std::move(item));
    // Inserting at 0, 1, 2 and so on puts the ON predicates in front of the existing WHERE
    // predicates and keeps their own order: p, q, then w.
    for (size_t f = 0; f < factors.size(); ++f)
        target.InsertCondFactor(static_cast<int32_t>(f), std::move(factors[f]));
    return true;
}

// Can be called repeatedly and from several threads; the class is registered once.
void krRegisterSqlJoinNodeClasses() {
    static std::once_flag once;
    std::call_once(once, [] { RegisterSqlNodeClass<TkrSqlJoinTableExp>(); });
}

}  // namespace kr
