#include "engine/server/option_cache.h"

#include <atomic>

#include "engine/server/server_objects.h"

namespace kr {

namespace {

std::atomic<uint64_t> gOptionsGeneration{1};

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
