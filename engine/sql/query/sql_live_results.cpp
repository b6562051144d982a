#include "engine/sql/query/sql_live_results.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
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
#include "engine/sql/expr/value_rules.h"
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

// --- Key ranges ----------------------------------------------------------------------------------------

// What CollectKeyRange works on: the table, its index's segments and the WHERE condition's only term.
struct KeyRangeScope {
    TkrSqlContext* Context = nullptr;
    TkrSqlTableProxy& Table;
    std::u16string TableName;
    int32_t KeyFieldCount = 0;
    const TkrSqlIndexSegmentInfoArray& Segments;
    TkrSqlCondTerm& Term;
    std::vector<TkrSqlCondFactor*>& Used;  // the factors the range was built from
    TkrSqlSELECT* Log = nullptr;           // receives the verbose lines; nullptr: nothing is logged

    void Verbose(std::u16string_view aText) const {
        if (Log != nullptr) Log->LogVerbose(aText);
    }
    std::u16string SegmentField(int32_t aLevel) const {
        return Table.FieldC(Segments[size_t(aLevel)].FieldNo)->Name();
    }
};

// A relation "column op argument" of a factor on the table; a NULL test is none (it bounds no key value).
struct KeyRelation {
    std::u16string Field;
    TkrSqlRelOp Op = roNone;
    TkrSqlNode* Arg = nullptr;
    bool SameCase = true;  // in and out: a comparison that ignores case clears it
    bool IsNullTest = false;
    TkrSqlSimpleExpression* Simple() const { return dynamic_cast<TkrSqlSimpleExpression*>(Arg); }
};

bool RelationOnTable(const KeyRangeScope& aScope, TkrSqlCondFactor& aFactor, KeyRelation& aRelation) {
    if (!aFactor.IsRelationTo(aScope.Context, aScope.TableName, aRelation.Field, aRelation.Op, aRelation.Arg,
                              aRelation.SameCase, aRelation.IsNullTest) ||
        aRelation.IsNullTest)
        return false;
    aScope.Verbose(u"  Found relation:\"" + aFactor.ToString() + u"\"");
    return true;
}

// A factor of the term that is a relation on the table, as a key field at some level sees it.
struct KeyCandidate {
    TkrSqlCondFactor* Factor = nullptr;
    KeyRelation Relation;
    TkrSqlSimpleExpression* Arg = nullptr;  // the argument when it is a simple expression
    bool Names = false;                     // the relation names the key field
};

// Advances aNext to the next factor that is a relation on the table, logging aPass (when given) for each
// factor looked at; false at the end of the term.
bool NextCandidate(const KeyRangeScope& aScope, int32_t aLevel, std::u16string_view aPass, int32_t& aNext,
                   KeyCandidate& aCandidate) {
    while (aNext < aScope.Term.CondFactorCount()) {
        if (!aPass.empty()) aScope.Verbose(aPass);
        aCandidate = KeyCandidate{};
        aCandidate.Factor = aScope.Term.CondFactor(aNext++);
        if (!RelationOnTable(aScope, *aCandidate.Factor, aCandidate.Relation)) continue;
        aCandidate.Arg = aCandidate.Relation.Simple();
        aCandidate.Names = krSameTextAscii(aCandidate.Relation.Field, aScope.SegmentField(aLevel));
        return true;
    }
    return false;
}

// The argument's value when it can bound the key field: fixed for the execution (the filter evaluates it
// again per row), and a key value that orders as the condition's comparison does. Integer keys take
// integral numbers of their range (a 64-bit key too), text keys texts no longer than the field that the
// comparison does not pad (a padded comparison ignores trailing blanks, the key does not); a floating key
// only bounds a side (its equality has a tolerance, its key has none). Everything else leaves the key alone,
// so the range is never narrower than the condition. NULL passes (the caller decides).
std::optional<os::Variant> KeyValue(const KeyRangeScope& aScope, TkrSqlSimpleExpression& aArg, int32_t aLevel,
                                    bool aEquality) {
    if (const TkrSqlHasStaticValue fixed = aArg.HasStaticValue(aScope.Context);
        fixed != hsvYes && fixed != hsvContext)
        return std::nullopt;
    os::Variant value = aArg.GetValue(aScope.Context);
    if (value.IsNull()) return value;
    const TkrSqlFieldProxy& field = *aScope.Table.FieldC(aScope.Segments[size_t(aLevel)].FieldNo);
    const TkrFieldType type = field.GetType();
    bool suits = false;
    if ((kIntegerKeyTypes & krFieldTypeBit(type)) != 0)
        suits = value.IsOrdinal() || (value.IsFloat() && std::fabs(value.AsDouble()) < 9.2e18);
    else if (IsCharacterType(type))
        suits = value.IsString() && field.GetDecimals() == 0;
    else if (type == krtDouble)
        suits = !aEquality && (value.IsOrdinal() || value.IsFloat());
    if (!suits || !krValueFitsKeyField(type, field.GetSize(), value)) return std::nullopt;
    return value;
}

// A value that bounds a key field from one side: not NULL, and a text only of ASCII characters. A key of
// 8-bit text orders by its bytes, the comparison by UTF-16 code unit, and the two orders agree only
// where one side of the first difference is ASCII ("\u00ff" < "\u20ac" as text, 0xFF > 0x80 as bytes).
bool IsKeyBound(const std::optional<os::Variant>& aValue) {
    if (!aValue || aValue->IsNull()) return false;
    if (!aValue->IsString()) return true;
    const std::u16string text = aValue->AsString();
    return std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
}

void LogMismatch(const KeyRangeScope& aScope, const KeyRelation& aRelation, int32_t aLevel, bool aSimple,
                 bool aNames) {
    aScope.Verbose(u"  key does not match conditions:");
    if (!aRelation.SameCase && !aScope.Segments[size_t(aLevel)].IgnoreCase)
        aScope.Verbose(u"    case mismatch");
    if (!aSimple) aScope.Verbose(u"    argument is not a simple expression");
    if (!aNames)
        aScope.Verbose(u"    not the right column name (\"" + aRelation.Field + u"\" vs \"" +
                       aScope.SegmentField(aLevel) + u"\")");
}

void LogUnusableValue(const KeyRangeScope& aScope) {
    aScope.Verbose(u"  key does not match conditions:");
    aScope.Verbose(u"    argument value cannot bound the key");
}

// A bound of a key field: the side its value goes to, the operator that closes it from the other side.
struct KeyBound {
    TkrSqlRelOp Op;
    bool ToHigh;
    TkrSqlRelOp Closing;
    std::u16string_view Found;
};
constexpr KeyBound kKeyBounds[] = {
    {roLE, true, roGE, u"  <= sub-range found"},
    {roL, true, roG, u"  < sub-range found"},
    {roG, false, roL, u"  > sub-range found"},
    {roGE, false, roLE, u"  >= sub-range found"},
};

void SetLevel(TkrSqlVariantArray& aValues, int32_t aLevel, const os::Variant& aValue) {
    aValues.resize(size_t(aLevel) + 1);
    aValues[size_t(aLevel)] = aValue;
}

// Looks for a factor bounding the key field at aLevel from the other side with exactly aWanted, and
// stores its value in aValues. Only the mirrored operator closes: x > 1 AND x <= 5 stays open above.
bool CloseKeyRangeBound(const KeyRangeScope& aScope, int32_t aLevel, TkrSqlRelOp aWanted,
                        TkrSqlVariantArray& aValues) {
    aScope.Verbose(u"  Looking for closure expression");
    KeyCandidate c;
    for (int32_t f = 0; NextCandidate(aScope, aLevel, {}, f, c);) {
        // (A comparison that ignores case does not order as the key does.)
        if (c.Arg == nullptr || !c.Names || !c.Relation.SameCase) {
            aScope.Verbose(u"  key does not match conditions");
            continue;
        }
        if (c.Relation.Op != aWanted) {
            aScope.Verbose(u"  not the right operator");
            continue;
        }
        // The closing bound is held to the same rules as the first one (and NULL bounds nothing).
        const std::optional<os::Variant> value = KeyValue(aScope, *c.Arg, aLevel, false);
        if (!IsKeyBound(value)) {
            LogUnusableValue(aScope);
            continue;
        }
        aValues[size_t(aLevel)] = *value;
        aScope.Used.push_back(c.Factor);
        aScope.Verbose(u"  Range closed!");
        return true;
    }
    aScope.Verbose(u"  none found");
    return false;
}

// Fills aLow/aHigh from aLevel on with the values the term's factors fix on the index's key fields and
// answers the depth of the range (the level of the last key field that carries a value), -1 when an
// equality with NULL lets no row through. A begins-with relation sets aPartialLength and answers its own
// level: the leading equalities stay in the range, which is then aLevel complete fields followed by the
// partial one.
int32_t CollectKeyRange(const KeyRangeScope& aScope, int32_t aLevel, TkrSqlVariantArray& aLow,
                        TkrSqlVariantArray& aHigh, int32_t& aPartialLength) {
    if (aLevel >= aScope.KeyFieldCount || aLevel >= static_cast<int32_t>(aScope.Segments.size())) {
        aScope.Verbose(u"Not enough columns in index key");
        return aLevel - 1;
    }
    const TkrSqlIndexSegmentInfo& segment = aScope.Segments[size_t(aLevel)];
    const bool localeText =
        segment.siLocale != nullptr && segment.siLocale->Locale() != 0 && segment.IsTextKey;
    KeyCandidate c;
    for (int32_t f = 0; NextCandidate(aScope, aLevel, u"Considering equality expressions (if any)", f, c);) {
        const KeyRelation& relation = c.Relation;
        if (!(relation.SameCase || segment.IgnoreCase) || c.Arg == nullptr || !c.Names ||
            (localeText && !segment.IgnoreCase)) {
            LogMismatch(aScope, relation, aLevel, c.Arg != nullptr, c.Names);
            continue;
        }
        if (relation.Op != roEQ && relation.Op != roBeginsWith) continue;
        const std::optional<os::Variant> value = KeyValue(aScope, *c.Arg, aLevel, true);
        if (!value || (relation.Op == roBeginsWith && !value->IsNull() && !value->IsString())) {
            LogUnusableValue(aScope);
            continue;
        }
        aScope.Used.push_back(c.Factor);
        if (value->IsNull()) {
            aScope.Verbose(u"  NULL value argument");
            return -1;
        }
        SetLevel(aLow, aLevel, *value);
        SetLevel(aHigh, aLevel, *value);
        if (relation.Op == roBeginsWith) {
            aPartialLength = static_cast<int32_t>(value->AsString().size());
            aScope.Verbose(u"  partial key equal range found");
            return aLevel;
        }
        const int32_t depth = CollectKeyRange(aScope, aLevel + 1, aLow, aHigh, aPartialLength);
        aScope.Verbose(u"  equal range found");
        return depth;
    }
    // No equality on this key field: a bound on either side, on an ascending segment that orders as the
    // comparison does (a text key that ignores case without a locale orders otherwise than the
    // case-sensitive comparison).
    const bool foldedOrder = segment.IsTextKey && segment.IgnoreCase &&
                             (segment.siLocale == nullptr || segment.siLocale->Locale() == 0);
    for (int32_t f = 0;
         NextCandidate(aScope, aLevel, u"Considering non-equality expressions (if any)", f, c);) {
        const KeyRelation& relation = c.Relation;
        if (!relation.SameCase || c.Arg == nullptr || !c.Names || !segment.Ascending ||
            (localeText && !segment.IgnoreCase) || foldedOrder) {
            LogMismatch(aScope, relation, aLevel, c.Arg != nullptr, c.Names);
            continue;
        }
        if (relation.Op == roEQ) continue;
        const auto bound = std::find_if(std::begin(kKeyBounds), std::end(kKeyBounds),
                                        [&](const KeyBound& aBound) { return aBound.Op == relation.Op; });
        if (bound == std::end(kKeyBounds)) {
            aScope.Verbose(u"  unsupported operator");
            continue;
        }
        const std::optional<os::Variant> value = KeyValue(aScope, *c.Arg, aLevel, false);
        if (!IsKeyBound(value)) {
            LogUnusableValue(aScope);
            continue;
        }
        aScope.Used.push_back(c.Factor);
        SetLevel(aLow, aLevel, os::Variant());
        SetLevel(aHigh, aLevel, os::Variant());
        (bound->ToHigh ? aHigh : aLow)[size_t(aLevel)] = *value;
        CloseKeyRangeBound(aScope, aLevel, bound->Closing, bound->ToHigh ? aLow : aHigh);
        aScope.Verbose(bound->Found);
        return aLevel;
    }
    return aLevel - 1;
}

// The number of leading values a side of the range uses: aCount, cut at the first value never given.
int32_t CountGiven(const TkrSqlVariantArray& aValues, int32_t aCount) {
    int32_t given = 0;
    while (given < aCount && size_t(given) < aValues.size() && !aValues[size_t(given)].IsEmpty()) ++given;
    return given;
}

// The key range the WHERE condition's only term gives on an index.
struct KeyRange {
    int32_t Depth = -1;
    TkrSqlVariantArray Low, High;
    int32_t PartialLength = 0;
};

KeyRange BuildKeyRange(TkrSqlSELECT& aSelect, TkrSqlTableProxy& aTable, TkrSqlCondTerm& aTerm,
                       const std::u16string& aIndex, TkrSqlContext* aContext) {
    aSelect.LogVerbose(u"Trying to build range using index " + aIndex);
    const TkrSqlIndexProperties props = krReadIndexProperties(aTable, aIndex);
    std::vector<TkrSqlCondFactor*> used;
    const KeyRangeScope scope{
        aContext, aTable, krTableNameOf(aTable), props.KeyFieldCount, props.Segments, aTerm, used, &aSelect};
    KeyRange range;
    range.Depth = CollectKeyRange(scope, 0, range.Low, range.High, range.PartialLength);
    return range;
}

// From depth to range: the index is made current, then depth + 1 values (depth with a partial one) on
// each side, each side cut at its first value never given; both limits inclusive (strict operators are
// left to the filter).
void ApplyKeyRange(TkrSqlTableProxy& aTable, const std::u16string& aIndex, const KeyRange& aRange) {
    aTable.SetIndex(aIndex);
    const int32_t count = aRange.PartialLength > 0 ? aRange.Depth : aRange.Depth + 1;
    aTable.SetRange(aRange.Low, aRange.High, CountGiven(aRange.Low, count), CountGiven(aRange.High, count),
                    true, true, aRange.PartialLength);
}

// Narrows the duplicate to the key range the WHERE condition gives on aIndex (the ORDER BY's index) or,
// without one, on the index giving the deepest range (a later index of equal depth wins). A condition
// of several OR-terms gives no range. The filter still judges every row of the range.
void SetKeyRange(TkrSqlSELECT& aSelect, TkrSqlTableProxy& aLive, TkrSqlCondExp& aWhere,
                 const std::u16string& aIndex, TkrSqlContext* aContext) {
    if (!aIndex.empty()) {
        aSelect.LogVerbose(u"Index previously selected. Looking for possible ranges on that index");
        if (aWhere.CondTermCount() != 1) return;
        const KeyRange range = BuildKeyRange(aSelect, aLive, *aWhere.CondTerm(0), aIndex, aContext);
        if (range.Depth < 0) {
            aSelect.LogVerbose(u"Did not find range");
            return;
        }
        aSelect.LogVerbose(u"Found range. Depth:" + os::IntToStr(range.Depth + 1));
        ApplyKeyRange(aLive, aIndex, range);
        return;
    }
    aSelect.LogVerbose(u"No index previously selected. Looking for possible ranges on any index");
    if (aWhere.CondTermCount() != 1) return;
    std::u16string bestIndex;
    KeyRange best;
    for (int32_t i = 0; i < aLive.IndexCount(); ++i) {
        const std::u16string name = aLive.IndexName(i);
        // A filtered index holds only some of the rows.
        if (krReadIndexProperties(aLive, name).Filtered) continue;
        KeyRange range = BuildKeyRange(aSelect, aLive, *aWhere.CondTerm(0), name, aContext);
        if (range.Depth < 0) continue;
        aSelect.LogVerbose(u"Found range. Depth:" + os::IntToStr(range.Depth + 1));
        if (range.Depth >= best.Depth) {
            aSelect.LogVerbose(u"Best so far");
            bestIndex = name;
            best = std::move(range);
        }
    }
    if (!bestIndex.empty()) ApplyKeyRange(aLive, bestIndex, best);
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
