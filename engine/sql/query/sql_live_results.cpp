#include "engine/sql/query/sql_live_results.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/foundation/errors.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/predicates.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_grouping.h"
#include "engine/sql/query/sql_order_by.h"
#include "engine/sql/query/sql_row_range.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/query/sql_select_rewrites.h"
#include "engine/sql/query/sql_subqueries.h"
#include "platform/format.h"
#include "platform/string_list.h"

namespace kr {

namespace {

constexpr std::u16string_view kRefused = u", live request cannot be satisfied";

// Writes the refusal and answers nullptr.
std::unique_ptr<TkrSqlTableProxy> Refuse(TkrSqlSELECT& aSelect, std::u16string_view aReason) {
    aSelect.LogNormal(std::u16string(aReason) + std::u16string(kRefused));
    return nullptr;
}

// A function called by name (the column factor's reference resolved to a function).
bool CallsFunction(const TkrSqlSimpleExpression& aExpression, TkrSqlContext* aContext) {
    if (aExpression.TermCount() != 1 || aExpression.Term(0)->FactorCount() != 1) return false;
    const TkrSqlFac* factor = aExpression.Term(0)->Factor(0);
    if (!factor->Is<TkrSqlFacColumn>()) return false;
    TkrSqlFieldRef* reference = static_cast<const TkrSqlFacColumn*>(factor)->FieldRef();
    if (reference == nullptr) return false;
    reference->GetType(aContext);  // resolves what the name means
    return reference->FunctionRef() != nullptr;
}

// A selection item whose expression begins with a scalar sub-query.
bool SelectionHasSubquery(const TkrSqlSELECT& aSelect) {
    for (int32_t i = 0; i < aSelect.SelectionCount(); ++i) {
        const TkrSqlSimpleExpression* expression = krValueExpression(aSelect.Selection(i)->Expression());
        if (expression != nullptr && expression->TermCount() > 0 && expression->Term(0)->FactorCount() > 0 &&
            expression->Term(0)->Factor(0)->Is<TkrSqlFacSub>())
            return true;
    }
    return false;
}

// A factor of some OR-term of WHERE is an IN over a sub-query.
bool WhereHasInSubquery(const TkrSqlSELECT& aSelect) {
    const TkrSqlCondExp* where = aSelect.CondExpWhere();
    if (where == nullptr) return false;
    for (int32_t t = 0; t < where->CondTermCount(); ++t) {
        const TkrSqlCondTerm* term = where->CondTerm(t);
        for (int32_t f = 0; f < term->CondFactorCount(); ++f)
            if (const TkrSqlCP* primary = term->CondFactor(f)->CondPrimary();
                primary != nullptr && primary->Is<TkrSqlCPInSub>())
                return true;
    }
    return false;
}

// The first index of the table whose leading key fields give the ORDER BY's order, each item naming the
// segment's field (never a computed result column that carries a field's name) in its direction, casing,
// locale and null behaviour; empty when none does.
std::u16string MatchingIndex(TkrSqlSELECT& aSelect, TkrSqlTableProxy& aTable,
                             const os::StringList& aFieldList) {
    const TkrSqlOrderList& order = *aSelect.FOrderList;
    aSelect.LogVerbose(u"Query is ordered - look for matching index");
    aSelect.LogVerbose(u"  Columns:");
    for (int i = 0; i < aFieldList.Count(); ++i) aSelect.LogVerbose(u"  " + aFieldList[i]);
    const auto computedName = [&](std::u16string_view aName) {
        for (int i = 0; i < aFieldList.Count(); ++i)
            if (aFieldList.Objects(i) != nullptr && krSameTextAscii(aFieldList[i], aName)) return true;
        return false;
    };
    for (int32_t i = 0; i < aTable.IndexCount(); ++i) {
        const std::u16string name = aTable.IndexName(i);
        aSelect.LogVerbose(u"Considering index: " + name);
        const TkrSqlIndexProperties props = krReadIndexProperties(aTable, name);
        if (props.Filtered || static_cast<int32_t>(props.Segments.size()) < order.Count()) {
            aSelect.LogVerbose(u"  not all requested columns present in key");
            continue;
        }
        bool matches = true;
        for (int32_t k = 0; k < order.Count() && matches; ++k) {
            TkrSqlOrderItem& item = *order[size_t(k)];
            const TkrSqlIndexSegmentInfo& segment = props.Segments[size_t(k)];
            const std::u16string field = aTable.FieldC(segment.FieldNo)->Name();
            const std::u16string number = os::IntToStr(k);
            std::u16string mismatch;
            if (item.Column() == nullptr || !krSameTextAscii(item.Column()->FieldNameStr(), field) ||
                computedName(field))
                mismatch = u"  Column \"" + field + u"\" not present in key";
            else if (item.FDescending == segment.Ascending)
                mismatch = u"  Column #" + number + u" is sorted in the wrong direction";
            else if (item.FIgnoreCase != segment.IgnoreCase)
                mismatch = u"  Column #" + number + u" has different casing semantics";
            else if (const uint32_t locale = item.Locale();
                     segment.siLocale != nullptr ? locale != 0 && locale != segment.siLocale->Locale()
                                                 : locale != 0)
                mismatch = u"  Column #" + number + u" has different locale semantics";
            else if (item.FNullBehaviour != segment.NullBehaviour)
                mismatch = u"  Column #" + number + u" has different null behaviour";
            if (!mismatch.empty()) {
                aSelect.LogVerbose(mismatch);
                matches = false;
            }
        }
        if (matches) {
            aSelect.LogNormal(u"Found matching index:" + name);
            return name;
        }
    }
    return {};
}

constexpr TkrFieldTypes kIntegerKeyTypes = krFieldTypeBit(krtByte) | krFieldTypeBit(krtWord16) |
                                           krFieldTypeBit(krtWord32) | krFieldTypeBit(krtInt8) |
                                           krFieldTypeBit(krtInt16) | krFieldTypeBit(krtInt32) |
                                           krFieldTypeBit(krtInt64) | krFieldTypeBit(krtAutoInc);

// The equalities "integer column = value" among the factors of a WHERE of one term, the value fixed for
// the execution, by field number. Only integer keys take part: their key order is the comparison's,
// so a range over them is never narrower than the condition (a text or floating key may compare otherwise
// than the condition does).
std::map<int32_t, os::Variant> KeyEqualities(TkrSqlCondExp& aWhere, TkrSqlTableProxy& aTable,
                                             TkrSqlContext* aContext) {
    std::map<int32_t, os::Variant> equalities;
    if (aWhere.CondTermCount() != 1) return equalities;
    const std::u16string tableName = krTableNameOf(aTable);
    TkrSqlCondTerm& term = *aWhere.CondTerm(0);
    for (int32_t f = 0; f < term.CondFactorCount(); ++f) {
        std::u16string fieldName;
        TkrSqlRelOp op = roNone;
        TkrSqlNode* arg = nullptr;
        bool sameCase = false, nullTest = false;
        if (!term.CondFactor(f)->IsRelationTo(aContext, tableName, fieldName, op, arg, sameCase, nullTest) ||
            op != roEQ || nullTest)
            continue;
        auto* value = dynamic_cast<TkrSqlSimpleExpression*>(arg);
        const int32_t field = aTable.FieldsDescriptor().GetFieldFromName(fieldName);
        if (value == nullptr || field < 0 ||
            (kIntegerKeyTypes & krFieldTypeBit(aTable.FieldC(field)->Descriptor()->Type())) == 0)
            continue;
        if (const TkrSqlHasStaticValue fixed = value->HasStaticValue(aContext);
            fixed != hsvYes && fixed != hsvContext)
            continue;
        const os::Variant v = value->GetValue(aContext);
        const TkrFieldDescriptor& descriptor = *aTable.FieldC(field)->Descriptor();
        if (v.IsEmptyOrNull() || !krValueFitsKeyField(descriptor.Type(), descriptor.Units(), v)) continue;
        equalities.emplace(field, v);
    }
    return equalities;
}

// Narrows the duplicate to the key range the equalities give on aIndex (the chosen index) or, without
// one, on the index whose leading key fields they fix deepest (a later index of equal depth wins); the
// WHERE condition still filters every row of the range. Answers the index put on, empty when none.
std::u16string SetKeyRange(TkrSqlSELECT& aSelect, TkrSqlTableProxy& aLive, TkrSqlCondExp& aWhere,
                           const std::u16string& aIndex, TkrSqlContext* aContext) {
    aSelect.LogVerbose(aIndex.empty()
                           ? u"No index previously selected. Looking for possible ranges on any index"
                           : u"Index previously selected. Looking for possible ranges on that index");
    const std::map<int32_t, os::Variant> equalities = KeyEqualities(aWhere, aLive, aContext);
    std::u16string best;
    std::vector<os::Variant> bestValues;
    for (int32_t i = 0; i < aLive.IndexCount() && !equalities.empty(); ++i) {
        const std::u16string name = aLive.IndexName(i);
        if (!aIndex.empty() && name != aIndex) continue;
        aSelect.LogVerbose(u"Trying to build range using index " + name);
        const TkrSqlIndexProperties props = krReadIndexProperties(aLive, name);
        if (props.Filtered) continue;
        std::vector<os::Variant> values;
        for (const TkrSqlIndexSegmentInfo& segment : props.Segments) {
            const auto found = equalities.find(segment.FieldNo);
            if (found == equalities.end()) break;
            values.push_back(found->second);
        }
        if (values.empty()) {
            aSelect.LogVerbose(u"Did not find range");
            continue;
        }
        aSelect.LogVerbose(u"Found range. Depth:" + os::IntToStr(static_cast<int64_t>(values.size())));
        if (values.size() >= bestValues.size()) {
            aSelect.LogVerbose(u"Best so far");
            best = name;
            bestValues = std::move(values);
        }
    }
    if (best.empty()) return {};
    aLive.SetIndex(best);
    const auto depth = static_cast<int32_t>(bestValues.size());
    aLive.SetRange(bestValues, bestValues, depth, depth, true, true, 0);
    return best;
}

// The result columns are the table's fields, each once under its own name, in the table's order: the
// table's own cursor shows them without a mapping.
bool ShowsTheTableItself(TkrSqlTableProxy& aTable, const std::vector<TkrSqlFieldProxy*>& aFields) {
    if (static_cast<int32_t>(aFields.size()) != aTable.FieldCount()) return false;
    for (size_t i = 0; i < aFields.size(); ++i)
        if (aFields[i] != aTable.FieldC(static_cast<int32_t>(i))) return false;
    return true;
}

}  // namespace

std::unique_ptr<TkrSqlTableProxy> krTryLiveResult(TkrSqlSELECT& aSelect, TkrSqlContext* aContext) {
    if (!aSelect.IsBound()) aSelect.Bind(false, aContext);
    aSelect.LogNormal(u"Live result requested");
    if (WhereHasInSubquery(aSelect) || SelectionHasSubquery(aSelect))
        return Refuse(aSelect, u"Query has sub query");
    // The rows of a full-text search are found by the row builder; a filter cannot find them.
    if (aSelect.CondExpWhere() != nullptr && aSelect.CondExpWhere()->GetContainsPrimary() != nullptr)
        return Refuse(aSelect, u"Query has a full-text search");
    if (!aSelect.FTargetTable.Get().empty()) return Refuse(aSelect, u"Query has INTO clause");
    TkrSqlTableProxy* table = aSelect.TableRefCount() > 0 ? aSelect.TableRef(0)->Table() : nullptr;
    if (table != nullptr && table->IsMetaTable()) return Refuse(aSelect, u"Request is for a system table");
    if (table == nullptr || aSelect.TableRefCount() != 1)
        return Refuse(aSelect, u"Request is for multi-table query");
    if (table->IsTemp() || table->Name().empty() || aSelect.TableRef(0)->TableExp() != nullptr)
        return Refuse(aSelect, u"Outermost table is an intermediate result");
    if (TkrSqlSelectGrouping::IsGrouped(aSelect)) return Refuse(aSelect, u"Query is grouped");
    if (aSelect.LimitInt() >= 0) return Refuse(aSelect, u"Request is limited");
    if (aSelect.FDistinct) return Refuse(aSelect, u"Request is for distinct values");
    if (table->Database() != aSelect.Database())
        return Refuse(aSelect, u"Table is not part of the current default database");
    if (table->IsWrapper()) return Refuse(aSelect, u"Table is a cursor wrapper");

    // The columns: plain fields under their own names, else computed by the mapping cursor from the
    // expression's text.
    std::vector<TkrSqlFieldProxy*> fields;
    os::StringList fieldList;
    bool computed = false;
    const TkrColumnList& columns = aSelect.ColumnList();
    for (int32_t i = 0; i < columns.Count(); ++i) {
        const TkrColumn& column = columns.GetColumn(i);
        // A hidden ORDER BY column an earlier copied result added: a view keeps the index's key fields
        // hidden itself.
        if (column.Hidden()) continue;
        auto* expression = krValueExpression(dynamic_cast<TkrSqlSimpleExpression*>(column.Info()));
        if (expression == nullptr)
            return Refuse(aSelect,
                          u"A Column requested (" + column.Name() + u") is not all simple source columns");
        const std::u16string text = expression->ToString();
        TkrSqlFac* function = nullptr;
        TkrSqlFieldProxy* field = nullptr;
        if (expression->IsFunction(aContext, function) || CallsFunction(*expression, aContext))
            return Refuse(aSelect, u"Column expression \"" + text + u"\" is a function expression");
        if (expression->IsField(aContext, field) && field != nullptr && field->OwnerTable() == table &&
            krSameTextAscii(field->Name(), column.Name())) {
            fields.push_back(field);
            fieldList.Add(field->Name());
            continue;
        }
        if (expression->IsBLOBExpression(aContext))
            return Refuse(aSelect, u"Column expression \"" + text + u"\" is a BLOB expression");
        if (expression->IsCorrelatedSubquery(aContext))
            return Refuse(aSelect, u"Column expression \"" + text + u"\" contains a correlated subquery");
        computed = true;
        fieldList.AddObject(column.Name().empty() ? expression->GetTitle(true) : column.Name(),
                            static_cast<TkrSqlNode*>(expression));
    }

    // An order is kept only when an index gives it.
    std::u16string index;
    const bool ordered = aSelect.FOrderList && aSelect.FOrderList->Count() > 0;
    if (ordered) {
        index = MatchingIndex(aSelect, *table, fieldList);
        if (index.empty())
            return Refuse(aSelect, u"Query is ordered in a way that does not match an existing index");
    }

    // The table's own rows, through a cursor of its own that the client may write through (the server
    // checks the session's rights as it opens it).
    TkrAbstractCursor* opened = nullptr;
    if (const uint32_t code = table->Cursor()->sbcDuplicate(omReadWrite, opened, true))
        throw EkrSqlTableProxyException(code);
    auto* cursor = dynamic_cast<TkrSqlAbstractCursor*>(opened);
    if (cursor == nullptr) {
        opened->Free();
        throw EkrSqlTableProxyException(DBIERR_NOTSUPPORTED);
    }
    auto live = std::make_unique<TkrSqlTableProxy>(&aSelect, aSelect.Database(), cursor, table->Name(),
                                                   table->Alias(), somWriteShared, false);
    if (!index.empty())
        live->SetIndex(index);
    else if (live->IndexCount() > 0)
        live->SetIndex(live->IndexName(0));

    TkrSqlCondExp* where = aSelect.CondExpWhere();
    const bool filtered = where != nullptr && !(where->HasStaticValue(aContext) == hsvYes &&
                                                where->AsBoolean(aContext) == tsbTrue);
    std::u16string filter;
    if (filtered) {
        // The condition, as text, becomes the filter of the table's cursor; a condition that cannot stand
        // alone as a filter (it names what only the statement knows) leaves the result a copy.
        aSelect.LogVerbose(u"Query has a WHERE clause");
        filter = where->ToString();
        SetKeyRange(aSelect, *live, *where, index, aContext);
    }
    // A filter, a projection, computed columns or another order of columns: the view of a mapping cursor.
    if (filtered || computed || !ShowsTheTableItself(*table, fields)) {
        try {
            live->SetMappingCursor(aContext, filter, fieldList);
        } catch (const std::exception&) {
            return Refuse(aSelect, u"Not able to build valid SQL filter");
        }
    }
    aSelect.LogNormal(u"Result is live");
    return live;
}

}  // namespace kr
