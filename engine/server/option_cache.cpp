#include "engine/server/option_cache.h"

#include <atomic>

#include "engine/server/server_objects.h"

namespace kr {

namespace {

std::atomic<uint64_t> gOptionsGeneration{1};

// The values the thread last read on options parents, each valid while the count stands at its generation.
struct TInheritedValue {
    uint64_t Generation = 0;  // 0: empty
    const TkrExtendableServerObject* Parent = nullptr;
    uint32_t Code = 0;
    std::u16string Name;
    std::u16string Value;
};
constexpr std::size_t kInheritedValues = 4;
thread_local TInheritedValue tInherited[kInheritedValues];
thread_local std::size_t tInheritedNext = 0;

}  // namespace

uint64_t krOptionsGeneration() noexcept { return gOptionsGeneration.load(std::memory_order_acquire); }

void krOptionsChanged() noexcept { gOptionsGeneration.fetch_add(1, std::memory_order_acq_rel); }

uint32_t TkrCachedOption::Get(TkrExtendableServerObject& aObject, std::u16string_view& aValue) {
    // The count is read before the chain: a change during the walk leaves a count that differs next time.
    const uint64_t generation = krOptionsGeneration();
    if (generation != coGeneration || &aObject != coObject) {
        coGeneration = 0;
        coValue.clear();
        coCode = aObject.esoOptionGetEffective(coName, coValue);
        coObject = &aObject;
        coGeneration = generation;
    }
    aValue = coValue;
    return coCode;
}

uint32_t TkrCachedOption::GetInherited(TkrExtendableServerObject& aObject, std::u16string_view& aValue) {
    const uint64_t generation = krOptionsGeneration();
    if (generation == coGeneration && &aObject == coObject) {
        aValue = coValue;
        return coCode;
    }
    // An object's first option (which moves the count on) is seen by the next read.
    TkrExtendableServerObject* parent = aObject.esoHoldsOptions() ? nullptr : aObject.esoGetOptionsParent();
    if (parent == nullptr) return Get(aObject, aValue);
    TInheritedValue* kept = nullptr;
    for (TInheritedValue& entry : tInherited)
        if (entry.Generation == generation && entry.Parent == parent &&
            krSameOptionName(entry.Name, coName)) {
            kept = &entry;
            break;
        }
    coGeneration = 0;
    if (kept == nullptr) {
        coValue.clear();
        coCode = parent->esoOptionGetEffective(coName, coValue);
        // Entries of an older count are taken before the oldest one of this count.
        TInheritedValue* slot = &tInherited[tInheritedNext];
        for (TInheritedValue& entry : tInherited)
            if (entry.Generation != generation) {
                slot = &entry;
                break;
            }
        if (slot == &tInherited[tInheritedNext]) tInheritedNext = (tInheritedNext + 1) % kInheritedValues;
        slot->Generation = 0;  // empty until both strings are in (an allocation may throw)
        slot->Name.assign(coName);
        slot->Value.assign(coValue);
        slot->Parent = parent;
        slot->Code = coCode;
        slot->Generation = generation;
    } else {
        coValue.assign(kept->Value);
        coCode = kept->Code;
    }
    coObject = &aObject;
    coGeneration = generation;
    aValue = coValue;
    return coCode;
}

void TkrOptionMemo::Remember(uint64_t aGeneration, std::u16string_view aName, uint32_t aCode,
                             std::u16string_view aValue) {
    // Entries of an older count are never read again: the first of them is taken before the oldest.
    std::size_t slot = omNext;
    for (std::size_t i = 0; i < omEntries.size(); ++i)
        if (omEntries[i].eGeneration != aGeneration) {
            slot = i;
            break;
        }
    if (slot == omNext) omNext = (omNext + 1) % omEntries.size();
    Entry& entry = omEntries[slot];
    entry.eGeneration = 0;  // empty until both strings are in (an allocation may throw)
    entry.eName.assign(aName);
    entry.eValue.assign(aValue);
    entry.eCode = aCode;
    entry.eGeneration = aGeneration;
}

}  // namespace kr
