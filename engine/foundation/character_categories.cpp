#include "engine/foundation/character_categories.h"

#include <array>
#include <atomic>
#include <memory>

#include "platform/unicode.h"

namespace kr {

namespace {

// The masks of the 256 code units that share a high byte.
using Page = std::array<TkrCharacterCategories, 256>;

std::array<std::atomic<const Page*>, 256> gPages{};

const Page* BuildPage(uint8_t aHighByte) {
    auto page = std::make_unique<Page>();
    for (unsigned low = 0; low < 256; ++low) {
        (*page)[low] = os::CharacterCategories(static_cast<char32_t>((aHighByte << 8) | low));
    }
    const Page* expected = nullptr;
    // Of two threads that built the same page, the first to publish wins and the other frees its copy.
    if (gPages[aHighByte].compare_exchange_strong(expected, page.get(), std::memory_order_acq_rel)) {
        return page.release();
    }
    return expected;
}

struct PagesCleanup {
    ~PagesCleanup() {
        for (auto& page : gPages) delete page.exchange(nullptr);
    }
} gPagesCleanup;

}  // namespace

bool krCharInCategories(char16_t aChar, TkrCharacterCategories aCategories) {
    uint8_t high = static_cast<uint8_t>(aChar >> 8);
    const Page* page = gPages[high].load(std::memory_order_acquire);
    if (page == nullptr) page = BuildPage(high);
    return ((*page)[aChar & 0xFF] & aCategories) != 0;
}

}  // namespace kr
