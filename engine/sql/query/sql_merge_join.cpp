// The merge join of the row builder: both sources as lists of join values and record numbers, sorted
// and merged group by group.
#include <algorithm>
#include <chrono>

#include "engine/foundation/assertions.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_group_columns.h"
#include "engine/sql/query/sql_joins.h"
#include "engine/sql/query/sql_row_builder.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/storage/deadline.h"

namespace kr {

namespace {

// One record of a source: its join values and its record number.
struct MergeEntry {
    std::vector<os::Variant> Values;
    int64_t RecordID;
};

}  // namespace

std::u16string_view TkrSqlRowBuilder::MergeJoinSizeRefusal(uint32_t aCount1, uint32_t aCount2) {
    if (uint64_t(aCount1) > 50 * uint64_t(aCount2) || uint64_t(aCount2) > 50 * uint64_t(aCount1))
        return u"Mismatched table sizes - merge-joined deemed sub-optimal";
    return {};
}

bool TkrSqlRowBuilder::TryMergeJoin(bool aUseIndex, TkrSqlOuterJoinMode aOuterJoinMode, void* aUserData) {
    LogVerbose(u"");
    LogVerbose(u"Considering merge join");
    const os::Variant disabled = FContext->TryGetValue(u"$SQL$NO_MERGE_JOIN");
    if (!disabled.IsEmptyOrNull() && disabled.AsBoolean()) {
        LogNormal(u"Mergejoin disabled: $SQL$NO_MERGE_JOIN = true");
        return false;
    }
    if (aOuterJoinMode != jmNone) {
        LogNormal(u"Mergejoin not possible with outer join.");
        return false;
    }
    if (OwnerNode != nullptr && OwnerNode->Is<TkrSqlJoinTableExp>()) {
        const auto& join = static_cast<const TkrSqlJoinTableExp&>(*OwnerNode);
        if (join.FNatural || !join.FUsingList.empty()) {
            LogVerbose(u"Join is natural or using -> Can't use merge join.");
            return false;
        }
    }
    if (!BinaryJoinPossible(aUseIndex, u"One more table is a meta-table, cannot merge-join those"))
        return false;
    TkrSqlTableProxy& table1 = *FSources.Item(0)->Table();
    TkrSqlTableProxy& table2 = *FSources.Item(1)->Table();
    const std::u16string_view refusal =
        MergeJoinSizeRefusal(table1.GetRecordCount(), table2.GetRecordCount());
    if (!refusal.empty()) {
        LogVerbose(refusal);
        return false;
    }
    TkrSqlCondTerm& term = *FJoinCondition->CondTerm(0);
    std::vector<TkrSqlJoinKey> keys;
    std::vector<TkrSqlCondFactor*> filters1, filters2;
    if (!SplitJoinTerm(term, keys, filters1, filters2)) {
        LogVerbose(u"Simple merge join execution failed or was deemed sub-optimal");
        return false;
    }
    LogVerbose(u"Preparing for possible merge join");
    LogVerbose(u"Join attributes:");
    for (const TkrSqlJoinKey& key : keys) {
        // Keys that compare within a tolerance have no order that the merge could follow.
        if (key.Field1->GetType() != key.Field2->GetType() ||
            key.Field1->GetPhysicalSize() != key.Field2->GetPhysicalSize() ||
            !IsExactJoinKeyType(key.Field1->GetType())) {
            LogVerbose(u"Join field types are no exact match. Can't use merge join");
            return false;
        }
        LogVerbose(u" " + key.Field1->Name() + u" and " + key.Field2->Name());
    }
    LogVerbose(u"");
    table1.ClearRange();
    table2.ClearRange();
    const auto started = std::chrono::steady_clock::now();

    // Each input: the records that pass its filters and have no NULL key (which never matches).
    const auto collect = [&](TkrSqlTableProxy& aTable, bool aFirst,
                             const std::vector<TkrSqlCondFactor*>& aFilters) {
        std::vector<MergeEntry> entries;
        aTable.Iterate(
            [&](void*) {
                ++FRecordRead;
                FContext->StampNewRow();
                if (FRecordRead % 1024 == 0) krCheckThreadDeadline();
                for (TkrSqlCondFactor* filter : aFilters)
                    if (filter->AsBoolean(FContext) != tsbTrue) return true;
                MergeEntry entry{{}, aTable.GetCurrentRecordID()};
                entry.Values.reserve(keys.size());
                for (const TkrSqlJoinKey& key : keys) {
                    TkrSqlFieldProxy* field = aFirst ? key.Field1 : key.Field2;
                    if (field->IsNull()) return true;
                    entry.Values.push_back(field->GetValue());
                    if (entry.Values.back().IsEmptyOrNull()) return true;
                }
                entries.push_back(std::move(entry));
                return true;
            },
            nullptr, false, false);
        return entries;
    };
    // Both inputs in the order of the comparison that the join condition makes.
    const auto compare = [&](const MergeEntry& aA, const MergeEntry& aB) {
        for (size_t k = 0; k < keys.size(); ++k) {
            const TkrSqlJoinKey& key = keys[k];
            if (CompareFieldValues(roL, aA.Values[k], aB.Values[k], key.Locale1, key.Locale2, false, false,
                                   true))
                return -1;
            if (CompareFieldValues(roG, aA.Values[k], aB.Values[k], key.Locale1, key.Locale2, false, false,
                                   true))
                return 1;
        }
        return 0;
    };
    const auto less = [&](const MergeEntry& aA, const MergeEntry& aB) { return compare(aA, aB) < 0; };
    std::vector<MergeEntry> input1 = collect(table1, true, filters1);
    std::vector<MergeEntry> input2 = collect(table2, false, filters2);
    std::stable_sort(input1.begin(), input1.end(), less);
    std::stable_sort(input2.begin(), input2.end(), less);
    if (FOwnerStatement != nullptr && FOwnerStatement->GetLogging()) {
        LogNormal(u"");
        LogNormal(u"Merge join");
        LogNormal(u"");
        LogNormal(u"Prep-time:" + os::IntToStr(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - started)
                                                   .count()));
        LogNormal(u"Records read:" + os::IntToStr(FRecordRead));
    }
    if (LimitDependsOnMatchingSort) Limit = -1;

    const auto position = [](TkrSqlTableProxy& aTable, int64_t aRecordID) {
        if (const uint32_t code = aTable.GetRecordByIDDirect(aRecordID))
            throw EkrSqlTableProxyException(code);
        aTable.ClearNoRecordFlag();
    };
    size_t i = 0, j = 0;
    uint64_t steps = 0;
    while (i < input1.size() && j < input2.size() && !LimitReached) {
        if (++steps % 1024 == 0) krCheckThreadDeadline();
        const int order = compare(input1[i], input2[j]);
        if (order < 0) {
            ++i;
            continue;
        }
        if (order > 0) {
            ++j;
            continue;
        }
        size_t end1 = i + 1, end2 = j + 1;
        while (end1 < input1.size() && compare(input1[end1], input2[j]) == 0) ++end1;
        while (end2 < input2.size() && compare(input1[i], input2[end2]) == 0) ++end2;
        for (size_t a = i; a < end1 && !LimitReached; ++a) {
            position(table1, input1[a].RecordID);
            for (size_t b = j; b < end2 && !LimitReached; ++b) {
                position(table2, input2[b].RecordID);
                FContext->StampNewRow();
                if (term.AsBoolean(FContext) == tsbTrue && !InnerRowHandler(aUserData)) LimitReached = true;
            }
        }
        i = end1;
        j = end2;
    }
    EndJoinMethod(jnMergeJoin, started);
    return true;
}

}  // namespace kr
