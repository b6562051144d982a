#pragma once
// The provisional standard heap that fills the heap operation table until the engine's own heap
// replaces it. Private to the foundation.
//
// Blocks come from the system allocator (general blocks and block types, aligned as the table asks)
// and, for low memory, from chunks mapped below 4 GB. Every live block is listed in a side table
// keyed by its address together with its kind and size, so that a foreign pointer, a second free or a
// block given to the wrong block type is recognised without reading memory at the given address.
#include "engine/foundation/heap.h"

namespace kr {

// The table of the provisional heap; built on first use, lives until the process ends.
const TkrMemoryManagerTable& ProvisionalHeapTable();

// Largest low-memory block the standard heap serves.
inline constexpr std::size_t krLowMemoryLimit = 32735;

}  // namespace kr
