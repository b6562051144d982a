/*
 * Expands error_codes.inc into a constant table and finds messages by binary search.
 */
#include "engine/foundation/errors.h"

#include <algorithm>
#include <iterator>

namespace kr {

namespace {

struct ErrorEntry {
    uint32_t code;
    std::u16string_view text;
};

constexpr ErrorEntry kErrorTable[] = {
#define KR_ERROR(name, category, number, text) {ERRBASE_##category + number, text},
#include "engine/foundation/error_codes.inc"
#undef KR_ERROR
};

// The search needs sorted codes; >= also rejects duplicates, at compile time.
constexpr bool IsAscending() {
    for (std::size_t i = 1; i < std::size(kErrorTable); ++i)
        if (kErrorTable[i - 1].code >= kErrorTable[i].code) return false;
    return true;
}
static_assert(IsAscending(), "the error table must be in ascending order of code");

}  // namespace

std::u16string_view krGetErrorString(uint32_t aErrorCode) noexcept {
    const auto* end = std::end(kErrorTable);
    const auto* it = std::lower_bound(std::begin(kErrorTable), end, aErrorCode,
                                      [](const ErrorEntry& e, uint32_t code) { return e.code < code; });
    // lower_bound stops at the first code not below the one sought, so 8707 lands on 8708 and must
    // fail the equality test.
    return it != end && it->code == aErrorCode ? it->text : krUnknownErrorText;
}

}  // namespace kr
