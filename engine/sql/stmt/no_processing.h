#pragma once
// The no-processing mode of the calling thread: the block executor raises the counter while it runs a
// statement whose option NO_PROCESSING is "1"; statements that change data or definitions refuse to run
// while it is above 0. Each execution of a statement object starts it at 0.
#include <cstdint>

namespace kr {

inline thread_local int32_t krNoProcessingCount = 0;

}  // namespace kr
