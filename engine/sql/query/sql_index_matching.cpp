// The row builder's index matching: the index that gives the requested output order, the index range of
// constant filters, the join indexes and join ranges, and the index listing of the plan.
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/foundation/assertions.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_group_columns.h"
#include "engine/sql/query/sql_row_builder.h"
#include "engine/sql/tree/sql_block.h"
#include "platform/format.h"

namespace kr {

namespace {

// Matches the indexes of a query's tables with what the row builder needs: an output order, a join
// key or a range on a join column. SelectOrderByIndex and KeyRelationSortState compare index
// segments with fOrderByDescriptor through OrderMismatch and grade the result as 0 for no match, 1
// for reversed and 2 for the same order. FindJoinIndex and FindJoinRangeIndex walk a table's
// indexes and fit the leading segments to the join columns, while ApplyJoinRange tries a range and
// keeps it if it pays. SetOrderByDescriptor has to come before the order checks. A chosen index is
// set on the table proxy itself, so it affects whoever reads that proxy next.
const TkrCompKeyDescriptor* OrderKey(const TkrIndexDescriptor* aDescriptor) {
    return aDescriptor != nullptr ? dynamic_cast<const TkrCompKeyDescriptor*>(&aDescriptor->KeyDescriptor())
                                  : nullptr;
}

// The column name an order key field carries ("Name=<column>" among its custom strings).
std::u16string OrderKeyName(TkrKeyFieldDescriptor& aKeyField) {
    // The first matching entry wins: "Name=City" gives "City". Without one the name is empty.
    if (!aKeyField.HasCustomStrings()) return {};
    for (const std::u16string& entry : aKeyField.CustomStrings())
        if (entry.size() >= 5 && SameTextAscii(std::u16string_view(entry).substr(0, 5), u"Name="))
            return entry.substr(5);
    return {};
}

std::u16string LocaleText(const TkrLocaleDescriptor* aLocale) {
    return aLocale != nullptr ? u", locale:" + os::UIntToStr(aLocale->Locale()) : u", no expl. locale";
}

// Both join searches pass over an index when a segment they need has another null behaviour, even
// if its column fits.
bool JoinableNulls(TkrNullBehaviour aBehaviour) {
    return aBehaviour == nbTop || aBehaviour == nbBottom || aBehaviour == nbAsAscend;
}

}  // namespace

std::u16string TkrSqlOrderByScope::ResultColumnName(TkrSqlFieldProxy& aField) { return aField.Name(); }

// Takes ownership of the descriptor. FOrderMatch and FOrderMatchIndex keep their old values, so
// they count only while FOrderMatchKnown is true. With a null descriptor both order checks return
// 0.
void TkrSqlRowBuilder::SetOrderByDescriptor(std::unique_ptr<TkrIndexDescriptor> aDescriptor) {
    FSameOrder = false;
    FOrderMatchKnown = false;
    fOrderByDescriptor = std::move(aDescriptor);
}

// Returns the first difference found, in the order name, nulls, casing, locale. The order key must
// exist and aPos must lie within its fields, as neither is tested here. The direction is left to
// the callers, since a reversed index can still serve.
int32_t TkrSqlRowBuilder::OrderMismatch(TkrSqlOrderByScope& aScope, TkrSqlTableProxy& aTable,
                                        const TkrSqlIndexSegmentInfo& aSegment, int32_t aPos,
                                        bool aNameFallback) {
    TkrKeyFieldDescriptor& key = OrderKey(fOrderByDescriptor.get())->KeyFields(aPos);
    const std::u16string name = aScope.ResultColumnName(*aTable.FieldC(aSegment.FieldNo));
    // The segment's column normally has to be the result column with the key's number. With
    // aNameFallback the name stored in the key will do, except for a computed column, which may
    // bear a table column's name and hold other values.
    if (aScope.FindColumn(name, false) != key.FieldNumber() &&
        !(aNameFallback && !aScope.IsComputedColumn(key.FieldNumber()) &&
          os::CaseFoldEquals(OrderKeyName(key), name)))
        return omColumnName;
    if (aSegment.NullBehaviour != key.NullBehaviour()) return omNulls;
    const auto* textKey = dynamic_cast<const TkrTextKeyFieldDescriptor*>(&key);
    // An index that ignores case leaves "ab" and "AB" in no fixed order, so it cannot serve a key
    // that tells them apart.
    if (aSegment.IgnoreCase && (textKey == nullptr || !textKey->IgnoreCase())) return omCasing;
    if (textKey != nullptr) {
        // The output-order check of a plan wants the key field's own locale where the index has one.
        const bool compatible =
            !aNameFallback && aSegment.siLocale != nullptr
                ? key.LocaleDescriptor() != nullptr && aSegment.siLocale->IsEqual(*key.LocaleDescriptor())
                : LocalesCompatible(aSegment.siLocale, key.ldiGetUsedLocaleDescriptor());
        if (!compatible) return omLocale;
    }
    return omNone;
}

// Returns the grade of the best index and also stores it in FOrderMatch. The early return for a
// text search, several sources or a missing order key leaves FOrderMatchKnown as it was.
int32_t TkrSqlRowBuilder::SelectOrderByIndex(TkrSqlOrderByScope& aOrderByScope) {
    const TkrCompKeyDescriptor* order = OrderKey(fOrderByDescriptor.get());
    if (ContainsSearch != nullptr || FSources.Count() != 1 || order == nullptr) return 0;
    TkrSqlTableProxy& table = *FSources.Item(0)->Table();
    LogNormal(u"Looking for index that matches requested output order");
    const int32_t n = order->KeyFieldCount();
    int32_t bestIndex = -1, bestDepth = 0, max = 0;
    if (FOwnerStatement != nullptr) FOwnerStatement->Indent();
    const bool verbose = FOwnerStatement != nullptr && FOwnerStatement->GetVerboseLogging();
    for (int32_t i = 0; i < table.IndexCount(); ++i) {
        const std::u16string name = table.IndexName(i);
        const TkrSqlIndexProperties props = krReadIndexProperties(table, name);
        if (verbose)
            LogVerbose(u"Index " + os::IntToStr(i) + u" name:" + name + u" Dups?:" +
                       os::IntToStr(props.Dups) + u" Segments:" + os::IntToStr(props.KeyFieldCount));
        if (verbose && !props.Segments.empty()) {
            std::u16string line = u"(";
            for (size_t k = 0; k < props.Segments.size(); ++k) {
                const TkrSqlIndexSegmentInfo& segment = props.Segments[k];
                line += u"seg#:" + os::IntToStr(int64_t(k)) + u" column#:" + os::IntToStr(segment.FieldNo) +
                        u": " + table.FieldC(segment.FieldNo)->Name() + u"  " +
                        std::u16string(krNullBehaviourText(segment.NullBehaviour));
                if (segment.IgnoreCase) line += u" I/C ";
                if (segment.siLocale != nullptr)
                    line += u" locale:" + os::UIntToStr(segment.siLocale->Locale());
            }
            LogVerbose(line + u")");
        }
        // A filtered index may lack rows of the table, so reading by it could lose some of the
        // output.
        if (props.Segments.empty() || props.Filtered) continue;
        int32_t b = 0;
        // An index with fewer segments than the order has fields cannot settle the whole order and
        // keeps grade 0.
        if (props.KeyFieldCount >= n) {
            for (int32_t p = 0; p < n; ++p) {
                const TkrSqlIndexSegmentInfo& segment = props.Segments[size_t(p)];
                const bool sameDirection = segment.Ascending == order->KeyFields(p).Ascend();
                const int32_t mismatch = OrderMismatch(aOrderByScope, table, segment, p, true);
                // Indexed by the om... code, so the texts must stay in the order of those codes.
                static constexpr const char16_t* kMismatchLines[] = {u"", u"Column name mismatch",
                                                                     u"Null-behavior mismatch",
                                                                     u"Casing mismatch", u"Locale mismatch"};
                if (mismatch != omNone) LogVerbose(kMismatchLines[mismatch]);
                bool matched = mismatch == omNone;
                if (matched) {
                    // The first field fixes whether the index is read forwards (2) or backwards
                    // (1), and the later fields must agree. For the order A ascending, B
                    // descending, an index on A descending, B ascending gives 1 at both fields and
                    // matches in reverse; A ascending, B ascending starts with 2 and fails at B.
                    if (p == 0)
                        b = sameDirection ? 2 : 1;
                    else if ((b == 1 && sameDirection) || (b == 2 && !sameDirection))
                        matched = false;
                }
                if (!matched) {
                    // A locale mismatch makes no partial candidate of the index.
                    if (mismatch != omLocale && bestDepth < p - 1) {
                        bestDepth = p - 1;
                        bestIndex = i;
                    }
                    // Without the reset, the grade from the first field would pass for a match of
                    // the whole order.
                    b = 0;
                    break;
                }
            }
        }
        // A forward match replaces a reversed one found earlier. Between two full matches of the
        // same grade the earlier index stays, because bestDepth is already n - 1.
        if (b > max) {
            max = b;
            bestDepth = n - 1;
            bestIndex = i;
        } else if (b == max && bestDepth < n - 1) {
            bestDepth = n - 1;
            bestIndex = i;
        }
    }
    if (FOwnerStatement != nullptr) FOwnerStatement->Outdent();
    FOrderMatchIndex.clear();
    if (bestIndex >= 0) {
        const std::u16string name = table.IndexName(bestIndex);
        if (max == 1) LogNormal(u"Reverse match! :" + name);
        if (max == 2) LogNormal(u"Match! :" + os::IntToStr(bestIndex) + u": " + name);
        if (max == 0) LogNormal(u"No match. Best candidate:" + name);
        // This also happens when max is 0, so the returned grade, not the index set on the table,
        // tells whether the rows come in the requested order.
        table.SetIndex(name);
        FOrderMatchIndex = name;
    }
    FOrderMatch = max;
    FOrderMatchKnown = true;
    return max;
}

// Tells whether the index that already serves the join condition delivers the requested order,
// with the same grades as SelectOrderByIndex. It changes no index, and it needs FOrderedSources to
// be filled.
int32_t TkrSqlRowBuilder::KeyRelationSortState(TkrSqlOrderByScope& aOrderByScope) {
    const TkrCompKeyDescriptor* order = OrderKey(fOrderByDescriptor.get());
    // Judges just the case of one table read through one key relation for a single term; anything
    // else counts as not sorted.
    if (FSources.Count() != 1 || order == nullptr || FJoinCondition == nullptr ||
        FJoinCondition->CondTermCount() != 1 || FOrderedSources.size() != 1 ||
        FOrderedSources[0]->Count() != 1 || FOrderedSources[0]->Item(0)->KeyRelation() == nullptr)
        return 0;
    TkrSqlRowRange& source = *FOrderedSources[0]->Item(0);
    const TkrSqlIndexProperties props =
        krReadIndexProperties(*source.Table(), source.KeyRelation()->FIndexName);
    if (props.Filtered || props.KeyFieldCount > order->KeyFieldCount()) return 0;
    int32_t b = 0;
    for (int32_t p = 0; p < props.KeyFieldCount; ++p) {
        const TkrSqlIndexSegmentInfo& segment = props.Segments[size_t(p)];
        // The name fallback is off here, so the column must match by number and, where the index
        // has a locale, the key must have an equal one of its own.
        if (OrderMismatch(aOrderByScope, *source.Table(), segment, p, false) != omNone) return 0;
        const bool sameDirection = segment.Ascending == order->KeyFields(p).Ascend();
        if (p == 0)
            b = sameDirection ? 2 : 1;
        else if ((b == 1 && sameDirection) || (b == 2 && !sameDirection))
            return 0;
    }
    if (b == 1) LogVerbose(u"Output will already be sorted correctly, but reversed");
    if (b == 2) LogVerbose(u"Output will already be sorted correctly");
    return b;
}

// TkrSqlRowRange does the work; the lambda sends its log lines to this builder's plan.
bool TkrSqlRowBuilder::ApplyFilterIndexRange(TkrSqlTableProxy& aTable,
                                             std::vector<std::unique_ptr<TkrSqlCondFactor>>& aFilters) {
    LogVerbose(u"");
    LogVerbose(u"Applying join filter range for " + ProxyDisplayName(aTable));
    return TkrSqlRowRange::ApplyFilterRange(FContext, aTable, aFilters,
                                            [this](std::u16string_view aLine) { LogVerbose(aLine); });
}

// aDirection is set by the range search alone, which refuses a descending segment, so the plan
// then shows why a candidate was passed over.
void TkrSqlRowBuilder::LogJoinCandidate(TkrSqlTableProxy& aTable, std::u16string_view aName,
                                        const TkrSqlIndexProperties& aProps, bool aDirection) {
    std::u16string segments;
    for (const TkrSqlIndexSegmentInfo& segment : aProps.Segments)
        segments += aTable.FieldC(segment.FieldNo)->Name() + u" [" +
                    (aDirection && !segment.Ascending ? u", descending " : u"") +
                    std::u16string(krNullBehaviourText(segment.NullBehaviour)) +
                    LocaleText(segment.siLocale) + (segment.IgnoreCase ? u", ignore case" : u"") + u"]";
    LogVerbose(u"  possible candidate key:" + std::u16string(aName));
    LogVerbose(u" ( " + segments + u")");
}

// The join fields must be the leading segments of the index, in the same order. aJoinFields should
// not be empty, since an unfiltered index with segments would then pass without a comparison.
bool TkrSqlRowBuilder::FindJoinIndex(TkrSqlTableProxy& aTable,
                                     const std::vector<TkrSqlFieldProxy*>& aJoinFields, bool aSetIndex,
                                     bool aStrict, bool& aIsUnique) {
    LogVerbose(u"Looking for existing join index");
    bool found = false;
    aIsUnique = false;
    for (int32_t i = 0; i < aTable.IndexCount(); ++i) {
        const std::u16string name = aTable.IndexName(i);
        const TkrSqlIndexProperties props = krReadIndexProperties(aTable, name);
        if (props.Filtered || props.Segments.empty()) continue;
        LogJoinCandidate(aTable, name, props, false);
        bool suitable = props.Segments.size() >= aJoinFields.size();
        for (size_t p = 0; p < aJoinFields.size() && suitable; ++p) {
            const TkrSqlIndexSegmentInfo& segment = props.Segments[p];
            const TkrSqlFieldProxy& field = *aJoinFields[p];
            // aStrict adds two demands: ascending segments and, for text keys with a locale, the
            // locale of the field. A GUID column needs a text key segment in either case.
            suitable = segment.FieldNo == field.Index() && JoinableNulls(segment.NullBehaviour) &&
                       (!aStrict || segment.Ascending) &&
                       (!aStrict || !segment.IsTextKey || segment.siLocale == nullptr ||
                        segment.siLocale->Locale() == field.GetLocale()) &&
                       (field.GetType() != krtGuid || segment.IsTextKey);
        }
        if (!suitable) continue;
        LogVerbose(u"Found suitable join index: " + name);
        // The search goes on after a suitable index that is not unique, so a later suitable one
        // replaces it; the first unique one ends the search.
        if (aSetIndex) aTable.SetIndex(name);
        found = true;
        // An index on (A, B, C) serves a join on A and B, but even without duplicate keys it can
        // hold several rows for one pair of A and B, so the segment count must be equal.
        aIsUnique = props.Dups != idAll && props.Segments.size() == aJoinFields.size();
        if (aIsUnique) {
            LogVerbose(u"Join index is unique");
            return true;
        }
    }
    if (!found) LogVerbose(u"No suitable index found");
    return found;
}

// Looks for an index that starts with one of the second table's join columns. The two field lists
// run in parallel, and aJoinRangeFieldIndex is the position of the pair in both. The output
// arguments are left alone when nothing is found.
bool TkrSqlRowBuilder::FindJoinRangeIndex(const std::vector<TkrSqlFieldProxy*>& aFirstFields,
                                          TkrSqlTableProxy& aTable,
                                          const std::vector<TkrSqlFieldProxy*>& aSecondFields,
                                          int32_t& aJoinRangeFieldIndex, std::u16string& aIndexName) {
    if (aSecondFields.empty()) return false;
    LogVerbose(u"Looking for join range index on " + ProxyDisplayName(aTable));
    bool found = false;
    for (int32_t i = 0; i < aTable.IndexCount(); ++i) {
        const std::u16string name = aTable.IndexName(i);
        const TkrSqlIndexProperties props = krReadIndexProperties(aTable, name);
        if (props.Filtered || props.Segments.empty()) continue;
        LogJoinCandidate(aTable, name, props, true);
        const TkrSqlIndexSegmentInfo& first = props.Segments.front();
        for (size_t j = 0; j < aSecondFields.size() && j < aFirstFields.size(); ++j) {
            const TkrSqlFieldProxy& second = *aSecondFields[j];
            const TkrLocaleDescriptor* firstLocale = aFirstFields[j]->GetLocaleDesc();
            // Either both sides have no locale or both have equal ones; a locale on one side alone
            // is a mismatch.
            const bool localesMatch = (first.siLocale == nullptr) == (firstLocale == nullptr) &&
                                      (firstLocale == nullptr || first.siLocale->IsEqual(*firstLocale));
            if (first.FieldNo != second.Index() || !JoinableNulls(first.NullBehaviour) || first.IgnoreCase ||
                !first.Ascending || (second.GetType() == krtGuid && !first.IsTextKey) || !localesMatch)
                continue;
            LogVerbose(u"Found suitable join range index: " + name);
            LogVerbose(u"Join field:" + second.Name());
            aIndexName = name;
            aJoinRangeFieldIndex = static_cast<int32_t>(j);
            found = true;
            // Only a single-column index without duplicates holds at most one row per value.
            // Otherwise the search goes on, and a later match overwrites the name and position.
            if (props.Dups != idAll && props.Segments.size() == 1) {
                LogVerbose(u"Join index is unique");
                return true;
            }
            // Leaves the loop over the fields, not the one over the indexes: an index is used for
            // the first pair that fits.
            break;
        }
    }
    if (!found) LogVerbose(u"No suitable join range index found");
    return found;
}

void TkrSqlRowBuilder::ApplyJoinRange(TkrSqlTableProxy& aTable, std::u16string_view aIndexName,
                                      const os::Variant& aLowValue, const os::Variant& aHighValue) {
    // A count that fails is taken as 0. If the second one fails, the range therefore looks good
    // and stays.
    const auto estimate = [&] {
        uint32_t count = 0;
        if (aTable.Cursor()->sbcGetRecordCount(rcoRangedKeyCount, count, true) != 0) count = 0;
        return count;
    };
    // Has to be taken before the range is set, which narrows what the cursor counts.
    const uint32_t before = estimate();
    aTable.SetIndex(aIndexName);
    aTable.SetRange({aLowValue}, {aHighValue}, 1, 1, true, true, 0);
    const uint32_t after = estimate();
    // The range stays if it at least halves the estimate: from 1000 rows to 500 it is kept, to 501
    // it is taken off again. Two estimates of 0 keep it as well.
    if (before >= 2u * after) return;
    LogVerbose(u"Not applying join range (suboptimal)");
    LogVerbose(u"- Estimated range count without range: " + os::UIntToStr(before));
    LogVerbose(u"- Estimated range count with range: " + os::UIntToStr(after));
    aTable.ClearRange();
    aTable.SetIndex(u"");
}

void TkrSqlRowBuilder::LogIndices() {
    // Returning here spares reading the properties of all indexes when nobody would see the lines.
    if (FOwnerStatement == nullptr || !FOwnerStatement->GetVerboseLogging()) return;
    LogVerbose(u"Indices");
    LogVerbose(u"-------");
    for (int32_t s = 0; s < FSources.Count(); ++s) {
        TkrSqlTableProxy& table = *FSources.Item(s)->Table();
        // Indent and Outdent must balance: two levels per table, one for its index list and one
        // per index. A missing Outdent would shift the rest of the plan.
        FOwnerStatement->Indent();
        LogVerbose(u"");
        LogVerbose(u"Table: " + ProxyDisplayName(table));
        FOwnerStatement->Indent();
        if (table.IndexCount() == 0) {
            LogVerbose(u"No indices");
        } else {
            LogVerbose(u"Indices:");
            FOwnerStatement->Indent();
            for (int32_t i = 0; i < table.IndexCount(); ++i) {
                const std::u16string name = table.IndexName(i);
                const TkrSqlIndexProperties props = krReadIndexProperties(table, name);
                LogVerbose(u"ix#:" + os::IntToStr(i) + u" (" + name + u"), " +
                           std::u16string(krIndexDupsText(props.Dups)) + u", " +
                           (props.Filtered ? u"Filtered" : u"Unfiltered") + u", segments:" +
                           os::IntToStr(props.KeyFieldCount));
                FOwnerStatement->Indent();
                if (props.Segments.empty()) LogVerbose(u"no segments");
                for (size_t k = 0; k < props.Segments.size(); ++k) {
                    const TkrSqlIndexSegmentInfo& segment = props.Segments[k];
                    LogVerbose(u"seg#:" + os::IntToStr(int64_t(k)) + u", " +
                               table.FieldC(segment.FieldNo)->Name() + u", " +
                               (segment.Ascending ? u"ascending" : u"descending") + u", " +
                               (segment.IgnoreCase ? u"case-insensitive" : u"case-sensitive") + u", " +
                               std::u16string(krNullBehaviourText(segment.NullBehaviour)));
                }
                FOwnerStatement->Outdent();
            }
            FOwnerStatement->Outdent();
        }
        FOwnerStatement->Outdent();
        FOwnerStatement->Outdent();
    }
    LogVerbose(u"=======");
}

}  // namespace kr
