#pragma once
// The checked heap: a heap operation table over the system allocator, used in place of the standard
// engine heap in sanitizer builds, so that every engine allocation is one the sanitizer sees
// (overruns, use after free and leaks of engine buffers are caught). Private to the foundation.
//
// Blocks come from the system allocator (general blocks and block types, aligned as the table asks)
// and, for low memory, from chunks mapped below 4 GB. Every live block is listed in a side table
// keyed by its address together with its kind and size, so that a foreign pointer, a second free or a
// block given to the wrong block type is recognised without reading memory at the given address.
#include "engine/foundation/heap.h"

namespace kr {

// The table of the checked heap; built on first use, lives until the process ends.
const TkrMemoryManagerTable& krCheckedHeapTable();

// Largest low-memory block the standard heap serves.
inline constexpr std::size_t krLowMemoryLimit = 32735;

}  // namespace kr
