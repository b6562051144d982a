#pragma once
// The kinds of default a column or a local variable takes.
#include <cstdint>

namespace kr {

// The ordinals are stored in node streams and dictionaries: never renumber.
enum TkrSqlDefaultType : int32_t {
    dtNull = 0,
    dtLiteral = 1,
    dtEmpty = 2,
    dtDate = 3,
    dtTime = 4,
    dtDateTime = 5,
    dtNewGuid = 6,
    dtCurrentUser = 7,
};

}  // namespace kr
