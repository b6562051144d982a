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

}  // namespace kr
