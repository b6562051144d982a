// The hash join of the row builder: the driver's rows in an in-memory hash table, the second table read
// once against it.
#include <atomic>
#include <chrono>
#include <cstring>

#include "engine/foundation/assertions.h"
#include "engine/server/server_engine.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/predicates.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_group_columns.h"
#include "engine/sql/query/sql_record_sets.h"
#include "engine/sql/query/sql_row_builder.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/storage/block_cache.h"
#include "engine/storage/deadline.h"
#include "platform/format.h"

namespace kr {

namespace {

constexpr uint32_t kHashSizes[] = {65479, 16381, 4093, 1021};

// Bytes of all hash joins of the process that are running.
std::atomic<int64_t> gHashJoinMemoryInUse{0};

// Holds its bytes of the process-wide budget until it goes.
class MemoryClaim {
  public:
    // False when the bytes do not fit in aAvailable beside what the other joins hold.
    bool Take(int64_t aBytes, int64_t aAvailable) {
        int64_t inUse = gHashJoinMemoryInUse.load();
        do {
            if (inUse + aBytes > aAvailable) return false;
        } while (!gHashJoinMemoryInUse.compare_exchange_weak(inUse, inUse + aBytes));
        FBytes = aBytes;
        return true;
    }
    ~MemoryClaim() { gHashJoinMemoryInUse -= FBytes; }

  private:
    int64_t FBytes = 0;
};

// One driver row: its hash and a copy of its record buffer, which follows the header.
struct HashEntry {
    HashEntry* Next;
    uint32_t Hash;
    bool Matched;
};
constexpr size_t kEntryHeader = 16;
static_assert(sizeof(HashEntry) <= kEntryHeader);

uint8_t* RecordOf(HashEntry* aEntry) { return reinterpret_cast<uint8_t*>(aEntry) + kEntryHeader; }

bool IsCharacterKey(TkrFieldType aType) {
    return aType == krtChar || aType == krtWideChar || aType == krtShortString || aType == krtNullString ||
           aType == krtWideString;
}

}  // namespace

// The kinds whose equal values have equal variants of one kind. Floating-point and date-time values
// compare within a tolerance.
bool TkrSqlRowBuilder::IsExactJoinKeyType(TkrFieldType aType) {
    switch (aType) {
        case krtBoolean:
        case krtByte:
        case krtWord16:
        case krtWord32:
        case krtInt8:
        case krtInt16:
        case krtInt32:
        case krtInt64:
        case krtAutoInc:
        case krtCurrency:
            return true;
        default:
            return IsCharacterKey(aType);
    }
}

namespace {

bool HasLargeObjects(TkrSqlTableProxy& aTable) {
    for (int32_t i = 0; i < aTable.FieldCount(); ++i) {
        const TkrFieldType type = aTable.FieldNC(i)->GetType();
        if (type == krtBlob || type == krtBlobMemo || type == krtBlobGraphic || type == krtBlobWideMemo)
            return true;
    }
    return false;
}

bool ContainsQuery(TkrSqlNode& aNode) {
    bool found = false;
    aNode.Traverse(
        [&](TkrSqlNode& aChild, void*) {
            if (aChild.Is<TkrSqlSELECT>()) found = true;
        },
        nullptr, true);
    return found;
}

// The join values of the current record of one side, hashed; false when one of them is NULL (such a
// row matches nothing).
bool HashOfRow(TkrSqlContext* aContext, const std::vector<TkrSqlRowBuilder::TkrSqlJoinKey>& aKeys,
               bool aFirst, std::vector<uint8_t>& aBuffer, uint32_t& aHash) {
    aHash = 0;
    for (const TkrSqlRowBuilder::TkrSqlJoinKey& key : aKeys) {
        TkrSqlFieldProxy* field = aFirst ? key.Field1 : key.Field2;
        if (field->IsNull()) return false;
        if (!key.Hashed) continue;
        const os::Variant value = field->GetValue(aContext);
        if (value.IsEmptyOrNull()) return false;
        uint32_t hash;
        if (value.IsString()) {
            // Trailing blanks never tell two keys apart for the hash; the comparison decides.
            std::u16string text = value.AsString();
            size_t end = text.size();
            while (end > 0 && text[end - 1] == u' ') --end;
            text.resize(end);
            hash = HashWideText(text, key.Locale, key.Flags, aBuffer.data(), aBuffer.size());
        } else {
            hash = HashVariantValue(value, nullptr, aBuffer.data(), aBuffer.size());
        }
        aHash = aHash * 31 + hash;
    }
    return true;
}

}  // namespace

std::u16string_view TkrSqlRowBuilder::HashJoinSizeRefusal(uint32_t aDriverEstimate,
                                                          uint32_t aSecondEstimate) {
    if (aDriverEstimate > 1000001) return u"Driver table too small or too large for hash join";
    if (aSecondEstimate > 2000001) return u"Secondary table too small or too large for hash join";
    if (aDriverEstimate == 0 || aSecondEstimate / aDriverEstimate > 1000)
        return u"Driver/secondary table ratio too high for hash join";
    return {};
}

uint32_t TkrSqlRowBuilder::HashJoinBucketCount(uint64_t aDriverRecords) {
    for (uint32_t size : kHashSizes)
        if (aDriverRecords >= size) return size;
    return kHashSizes[3];
}

int64_t TkrSqlRowBuilder::HashJoinMemoryInUse() { return gHashJoinMemoryInUse.load(); }

int64_t TkrSqlRowBuilder::AvailableJoinMemory(int64_t aRequired) {
    // Asking the system costs more than a small join: a reading taken in this execution serves a join
    // that needs at most a sixteenth of it (the joins' own claims are counted apart); a larger one, or
    // one in another execution, reads again.
    struct Reading {
        int32_t ContextID = -1;
        int64_t Available = -1;
    };
    thread_local Reading reading;
    if (reading.ContextID == FContext->ContextID && reading.Available >= 0 && aRequired >= 0 &&
        aRequired <= reading.Available / 16)
        return reading.Available;
    if (FDatabase == nullptr || FDatabase->ServerDatabase() == nullptr) return -1;
    auto* engine = dynamic_cast<TkrServerEngine*>(FDatabase->ServerDatabase()->asoGetServerEngine());
    if (engine == nullptr || engine->BufferManager() == nullptr) return -1;
    reading = Reading{FContext->ContextID, engine->BufferManager()->AvailableRAM()};
    return reading.Available;
}

bool TkrSqlRowBuilder::SplitJoinTerm(TkrSqlCondTerm& aTerm, std::vector<TkrSqlJoinKey>& aKeys,
                                     std::vector<TkrSqlCondFactor*>& aFilters1,
                                     std::vector<TkrSqlCondFactor*>& aFilters2) {
    TkrSqlTableProxy& table1 = *FSources.Item(0)->Table();
    TkrSqlTableProxy& table2 = *FSources.Item(1)->Table();
    const std::u16string name1 = krTableNameOf(table1), name2 = krTableNameOf(table2);
    for (int32_t f = 0; f < aTerm.CondFactorCount(); ++f) {
        TkrSqlCondFactor* factor = aTerm.CondFactor(f);
        TkrSqlCP* primary = factor->CondPrimary();
        const auto notSimple = [&] {
            LogVerbose(factor->ToString() + u" is not a simple relation between " + ProxyDisplayName(table1) +
                       u" and " + ProxyDisplayName(table2));
            return false;
        };
        if (primary == nullptr || ContainsQuery(*factor)) return notSimple();
        if (!factor->FUnaryNot && primary->Is<TkrSqlCPSimple>()) {
            auto& simple = static_cast<TkrSqlCPSimple&>(*primary);
            TkrSqlFieldProxy* left = nullptr;
            TkrSqlFieldProxy* right = nullptr;
            if (simple.RelOp() == roEQ && simple.SimpleExp2() != nullptr &&
                simple.SimpleExp1()->IsField(FContext, left) &&
                simple.SimpleExp2()->IsField(FContext, right) && left != nullptr && right != nullptr) {
                TkrSqlJoinKey key{nullptr, nullptr, nullptr, nullptr, 0, 0, false};
                if (left->OwnerTable() == &table1 && right->OwnerTable() == &table2) {
                    key.Field1 = left;
                    key.Field2 = right;
                    key.Locale1 = simple.SimpleExp1()->GetLocaleDesc(FContext);
                    key.Locale2 = simple.SimpleExp2()->GetLocaleDesc(FContext);
                } else if (left->OwnerTable() == &table2 && right->OwnerTable() == &table1) {
                    key.Field1 = right;
                    key.Field2 = left;
                    key.Locale1 = simple.SimpleExp2()->GetLocaleDesc(FContext);
                    key.Locale2 = simple.SimpleExp1()->GetLocaleDesc(FContext);
                }
                if (key.Field1 != nullptr) {
                    ResolveCompareLocale(key.Locale1, key.Locale2, key.Locale, key.Flags);
                    aKeys.push_back(key);
                    continue;
                }
            }
        }
        const bool refers1 = primary->RefersTo(name1), refers2 = primary->RefersTo(name2);
        if (refers1 == refers2) return notSimple();
        (refers1 ? aFilters1 : aFilters2).push_back(factor);
    }
    if (aKeys.empty()) {
        LogVerbose(u"No join condition");
        return false;
    }
    return true;
}

bool TkrSqlRowBuilder::BinaryJoinPossible(bool aUseIndex, std::u16string_view aMetaTableLine) {
    if (!aUseIndex) {
        LogVerbose(u"optimization disabled");
        return false;
    }
    if (FJoinCondition == nullptr) {
        LogVerbose(u"No join condition");
        return false;
    }
    if (FSources.Count() != 2) {
        LogVerbose(u"Not a binary join");
        return false;
    }
    if (FSources.Item(0)->Table()->IsMetaTable() || FSources.Item(1)->Table()->IsMetaTable()) {
        LogVerbose(aMetaTableLine);
        return false;
    }
    if (FJoinCondition->CondTermCount() != 1) {
        LogVerbose(u"More than one logical term in join condition");
        return false;
    }
    return true;
}

void TkrSqlRowBuilder::EndJoinMethod(TkrSqlJoinMethod aMethod,
                                     std::chrono::steady_clock::time_point aStarted) {
    FJoinMethod = aMethod;
    FSortedState = ssUnordered;
    if (FOwnerStatement == nullptr || !FOwnerStatement->GetLogging()) return;
    LogNormal(u"Elapsed:" + os::IntToStr(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - aStarted)
                                             .count()));
    LogNormal(u"Records written:" + os::IntToStr(FRecordsWritten));
    LogNormal(u"");
}

bool TkrSqlRowBuilder::TryHashJoin(bool aUseIndex, TkrSqlOuterJoinMode aOuterJoinMode, void* aUserData) {
    LogVerbose(u"");
    LogVerbose(u"");
    LogVerbose(u"Considering hash join");
    const os::Variant disabled = FContext->TryGetValue(u"$SQL$NO_HASH_JOIN");
    if (!disabled.IsEmptyOrNull() && disabled.AsBoolean()) {
        LogNormal(u"Hashjoin disabled: $SQL$NO_HASH_JOIN = true");
        return false;
    }
    if (!BinaryJoinPossible(aUseIndex, u"One more table is a meta-table, cannot hash-join those"))
        return false;
    TkrSqlTableProxy& table1 = *FSources.Item(0)->Table();
    TkrSqlTableProxy& table2 = *FSources.Item(1)->Table();
    TkrSqlCondTerm& term = *FJoinCondition->CondTerm(0);
    std::vector<TkrSqlJoinKey> keys;
    std::vector<TkrSqlCondFactor*> filters1, filters2;
    if (!SplitJoinTerm(term, keys, filters1, filters2)) return false;
    LogVerbose(u"Simple join between tables \"" + ProxyDisplayName(table1) + u"\" and \"" +
               ProxyDisplayName(table2) + u"\"");
    table1.ClearRange();
    table2.ClearRange();
    LogVerbose(u"Join attributes:");
    bool anyHashed = false;
    for (TkrSqlJoinKey& key : keys) {
        if (key.Field1->GetType() != key.Field2->GetType()) {
            LogVerbose(u"Join attribute types don't match - can't use hash join");
            return false;
        }
        key.Hashed = IsExactJoinKeyType(key.Field1->GetType());
        anyHashed = anyHashed || key.Hashed;
        LogVerbose(u" \"" + key.Field1->Name() + u"\" and \"" + key.Field2->Name() + u"\"");
    }
    LogVerbose(u"");
    if (!anyHashed) {
        LogVerbose(u"Join attributes compare within a tolerance - can't use hash join");
        return false;
    }

    // The driver is the table the nested loops would read first.
    const bool secondDrives = ChooseDriverTable(*FSources.Item(0), *FSources.Item(1)) == 1;
    // A join result drives without estimates; the size test needs them.
    if (FSources.Item(0)->JoinResult() != FSources.Item(1)->JoinResult())
        for (int32_t s = 0; s < 2; ++s) EstimateRangeCount(*FSources.Item(s));
    TkrSqlRowRange& driverRange = *FSources.Item(secondDrives ? 1 : 0);
    TkrSqlRowRange& secondRange = *FSources.Item(secondDrives ? 0 : 1);
    TkrSqlTableProxy& driver = *driverRange.Table();
    TkrSqlTableProxy& second = *secondRange.Table();
    if (secondDrives)
        for (TkrSqlJoinKey& key : keys) std::swap(key.Field1, key.Field2);
    const std::vector<TkrSqlCondFactor*>& driverFilters = secondDrives ? filters2 : filters1;
    const std::vector<TkrSqlCondFactor*>& secondFilters = secondDrives ? filters1 : filters2;
    const bool driverPreserved =
        aOuterJoinMode == jmFull || aOuterJoinMode == (secondDrives ? jmRight : jmLeft);
    const bool secondPreserved =
        aOuterJoinMode == jmFull || aOuterJoinMode == (secondDrives ? jmLeft : jmRight);
    if (HasLargeObjects(driver)) {
        LogVerbose(u"Driver table has large objects - can't use hash join");
        return false;
    }

    std::vector<TkrSqlFieldProxy*> driverFields, secondFields;
    for (const TkrSqlJoinKey& key : keys) {
        driverFields.push_back(key.Field1);
        secondFields.push_back(key.Field2);
    }
    const uint32_t driverCount = driver.GetRecordCount(), secondCount = second.GetRecordCount();
    bool unique = false;
    if (!driverPreserved && secondFilters.empty() &&
        FindJoinIndex(driver, driverFields, false, false, unique) && unique &&
        uint64_t(driverCount) > 2 * uint64_t(secondCount)) {
        LogVerbose(u"Inner table has a unique join index and is more than twice the size of outer table");
        return false;
    }
    if (!secondPreserved && driverFilters.empty() &&
        FindJoinIndex(second, secondFields, false, false, unique) &&
        uint64_t(secondCount) > 4 * uint64_t(driverCount)) {
        LogVerbose(u"Inner table has a unique join index and is more than twice the size of outer table");
        return false;
    }
    const std::u16string_view refusal =
        HashJoinSizeRefusal(driverRange.EstimatedRangeCount(), secondRange.EstimatedRangeCount());
    if (!refusal.empty()) {
        LogNormal(refusal);
        return false;
    }
    LogNormal(u"");
    LogNormal(u"Hash join. Driving (outer) table: \"" + ProxyDisplayName(driver) + u"\"");
    if (LimitDependsOnMatchingSort) {
        if (Limit >= 0)
            LogNormal(
                u"About to perform a hash join, limit depending on sort order active - disable limit "
                u"optimization "
                u"(limit must be applied after sorting result)");
        Limit = -1;
    }

    // The memory: buckets and one entry per driver record, from the budget of the process.
    const uint64_t records = driverCount;
    const uint32_t bucketCount = HashJoinBucketCount(records);
    const uint64_t itemSize = kEntryHeader + static_cast<uint64_t>(driver.RecordLen()) + 8;
    const int64_t required = static_cast<int64_t>(2 * bucketCount * sizeof(HashEntry*) + records * itemSize);
    const int64_t available = AvailableJoinMemory(required);
    LogVerbose(u"Calculating if enough memory is available for hash join");
    LogVerbose(os::Format(u"  Total memory requirement:%0.n", {double(required)}));
    LogVerbose(os::Format(u"  Available scratch memory:%0.n", {double(available < 0 ? 0 : available)}));
    MemoryClaim claim;
    if (available < 0 || !claim.Take(required, available)) {
        LogVerbose(u"Not enough memory is available to perform hash join");
        return false;
    }
    LogVerbose(u"Enough memory is available to perform hash join");
    LogVerbose(u"");

    const auto started = std::chrono::steady_clock::now();
    std::vector<HashEntry*> buckets(bucketCount, nullptr), tails(bucketCount, nullptr);
    std::unique_ptr<TkrSqlPoolManager> pool;
    if (records != 0) {
        pool = std::make_unique<TkrSqlPoolManager>(static_cast<uint32_t>(itemSize), records);
        if (pool->Root() == nullptr) {
            LogNormal(u"!!! Hash join failed - most likely due to a low-memory condition");
            return false;
        }
    }
    int32_t hashBufferSize = 0;
    for (const TkrSqlJoinKey& key : keys)
        hashBufferSize =
            std::max({hashBufferSize, key.Field1->GetHashBufferSize(), key.Field2->GetHashBufferSize()});
    std::vector<uint8_t> hashBuffer(static_cast<size_t>(std::max(hashBufferSize, 64)));
    // Driver rows without a partner that must still be written (a NULL key on the preserved side).
    std::vector<HashEntry*> unhashed;
    const size_t recordLength = static_cast<size_t>(driver.RecordLen());
    const auto passes = [&](const std::vector<TkrSqlCondFactor*>& aFilters) {
        for (TkrSqlCondFactor* filter : aFilters)
            if (filter->AsBoolean(FContext) != tsbTrue) return false;
        return true;
    };
    const auto countRecord = [&] {
        ++FRecordRead;
        FContext->StampNewRow();
        if (FRecordRead % 4096 == 0) krCheckThreadDeadline();
    };

    // Build: a filter on the preserved side does not drop its rows, only their matches.
    bool built = true;
    if (records != 0)
        driver.Iterate(
            [&](void*) {
                countRecord();
                if (!driverPreserved && !passes(driverFilters)) return true;
                uint32_t hash = 0;
                const bool keyed = HashOfRow(FContext, keys, true, hashBuffer, hash);
                if (!keyed && !driverPreserved) return true;
                auto* entry = static_cast<HashEntry*>(pool->Alloc());
                if (entry == nullptr) {
                    built = false;
                    return false;
                }
                entry->Hash = hash;
                entry->Matched = false;
                std::memcpy(RecordOf(entry), driver.RecordBuffer(), recordLength);
                entry->Next = nullptr;
                if (keyed) {
                    // In the driver's order, as the nested loops would pair them.
                    const size_t bucket = hash % bucketCount;
                    (tails[bucket] != nullptr ? tails[bucket]->Next : buckets[bucket]) = entry;
                    tails[bucket] = entry;
                } else {
                    unhashed.push_back(entry);
                }
                return true;
            },
            nullptr, false, false);
    if (!built) {
        LogNormal(u"!!! Hash join failed - most likely due to a low-memory condition");
        return false;
    }

    // Writes the current combination with the driver's record taken from an entry: a row of its own for
    // whatever the row handler caches per row (a correlated sub-query of the selection).
    const auto writeWith = [&](HashEntry* aEntry) {
        FContext->StampNewRow();
        driver.ClearNoRecordFlag();
        uint8_t* own = driver.SwapRecordBuffer(RecordOf(aEntry));
        struct SwapBack {
            TkrSqlTableProxy& Table;
            uint8_t* Own;
            ~SwapBack() { Table.SwapRecordBuffer(Own); }
        } swapBack{driver, own};
        if (!LimitReached && !InnerRowHandler(aUserData)) LimitReached = true;
    };
    // Probe.
    if (records != 0 || secondPreserved) {
        second.Iterate(
            [&](void*) {
                countRecord();
                if (!secondPreserved && !passes(secondFilters)) return !LimitReached;
                uint32_t hash = 0;
                bool matched = false;
                if (HashOfRow(FContext, keys, false, hashBuffer, hash)) {
                    for (HashEntry* entry = buckets[hash % bucketCount]; entry != nullptr && !LimitReached;
                         entry = entry->Next) {
                        if (entry->Hash != hash) continue;
                        driver.ClearNoRecordFlag();
                        uint8_t* own = driver.SwapRecordBuffer(RecordOf(entry));
                        TkrSqlTriStateBool holds;
                        try {
                            holds = term.AsBoolean(FContext);
                        } catch (...) {
                            driver.SwapRecordBuffer(own);
                            throw;
                        }
                        driver.SwapRecordBuffer(own);
                        if (holds != tsbTrue) continue;
                        matched = true;
                        entry->Matched = true;
                        writeWith(entry);
                    }
                }
                if (!matched && secondPreserved && !LimitReached) {
                    FContext->StampNewRow();
                    driver.NullRecord();
                    if (!InnerRowHandler(aUserData)) LimitReached = true;
                }
                return !LimitReached;
            },
            nullptr, false, false);
    }
    if (driverPreserved && !LimitReached) {
        second.NullRecord();
        const auto writeUnmatched = [&](HashEntry* aEntry) {
            if (!aEntry->Matched && !LimitReached) writeWith(aEntry);
        };
        for (HashEntry* head : buckets)
            for (HashEntry* entry = head; entry != nullptr; entry = entry->Next) writeUnmatched(entry);
        for (HashEntry* entry : unhashed) writeUnmatched(entry);
    }
    EndJoinMethod(jnHashJoin, started);
    return true;
}

}  // namespace kr
