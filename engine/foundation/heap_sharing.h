#pragma once
// One engine heap for all the modules of a process, and the optional heap diagnostics hooks.
//
// Shared heap record: 1,024 bytes per process; at offset 0 the ready flag (0 while the first module fills
// the record, then 1), at offset 4 the address of the process's heap operation table (unaligned), at
// offset 12 the claim flag that elects the module filling it; the rest is unused. The record lives in the
// small shared object "libKorvidMM6.so" (built with the engine), which every module of the process that
// carries its own copy of the engine finds under the rules of the heap extension library (a plain file in
// the program's folder, writable by nobody but its owner, never through the search path or the
// environment) and loads: the process loads it once, so all modules see one record. The first module to
// use its heap publishes its table there; the others use that table instead of their own. Without the
// shared object every module keeps a heap of its own.
//
// Hook library: a shared object exporting the 18 routines below (C linkage, "var" arguments as pointers);
// used only when all of them are there. It is looked for when the heap comes up: a library the process
// has loaded already as "KorvidMM5Hook_64.so", else "KorvidMM5Hook.so"; else beside the program's file and
// then beside this module's file, that file's name with its extension cut off (if it has one) followed by
// "_KorvidMM5Hook_64.so", else "_KorvidMM5Hook.so", under the rules of the heap extension library. The
// environment is never consulted. With hooks, the heap's get, free, resize, allocation-size, pool,
// pool-allocate, pool-dispose, block-pool and low-memory entries call them around the plain routines, and
// the secure-free entry is 0.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "engine/foundation/heap.h"

namespace kr {

inline constexpr std::size_t krSharedHeapRecordSize = 1024;
inline constexpr char krSharedHeapRecordLibrary[] = "libKorvidMM6.so";
inline constexpr char krSharedHeapRecordSymbol[] = "__KorvidMM6__";

// Joins the record: the first caller claims it, writes aOwn's address, sets the ready flag and answers
// aOwn; every later caller waits (10 ms steps) for the ready flag and answers the published table.
const TkrMemoryManagerTable* krJoinSharedHeapRecord(uint8_t* aRecord, const TkrMemoryManagerTable* aOwn);
// The process's record in aFolder's "libKorvidMM6.so" (the program's folder when empty), loaded once;
// nullptr when it is missing or refused.
uint8_t* krFindSharedHeapRecord(const std::filesystem::path& aFolder = {});

// The 18 routines of a hook library.
struct TkrHeapHooks {
    void (*BeforeGetMem)(std::size_t* aSize);
    void (*AfterGetMem)(std::size_t aSize, void** aResult);
    void (*BeforeGetMemLow)(std::size_t* aSize);
    void (*AfterGetMemLow)(std::size_t aSize, void** aResult);
    void (*BeforeFreeMem)(void** aBlock);
    void (*BeforeReallocMem)(void** aBlock, std::size_t* aSize);
    void (*AfterReallocMem)(std::size_t aSize, void** aResult);
    void (*BeforeGetAllocSize)(void** aBlock);
    void (*AfterGetAllocSize)(void* aBlock, std::size_t* aResult);
    void (*AfterBlockPoolCommittedAlloc)(void* aBlock, bool aLow);
    void (*BeforeBlockPoolCommittedDispose)(void* aBlock);
    void (*AfterBlockPoolCommittedLargeAlloc)(void* aBlock, bool aLow);  // required, never called
    void (*BeforeBlockPoolCommittedLargeDispose)(void* aBlock);          // required, never called
    void (*AfterBlockPoolPhysicalAlloc)(void* aBlock, bool aLow);
    void (*BeforeBlockPoolPhysicalDispose)(void* aBlock);
    void (*BeforeGetPool)(std::size_t* aSize);
    void (*AfterMemoryPoolAlloc)(uintptr_t aPool, void** aResult);
    void (*BeforeMemoryPoolDispose)(void** aBlock);
};

// Looks the 18 routines up in a loaded library; false (aHooks unchanged) when one is missing.
bool krFindHeapHooks(void* aLibrary, TkrHeapHooks& aHooks);
// Searches the hook library as said above (aProgramFile: the program's file, /proc/self/exe when empty)
// and looks its routines up: true with all 18 found. A library without all of them is unloaded again.
bool krLoadHeapHooks(TkrHeapHooks& aHooks, const std::filesystem::path& aProgramFile = {});
// The table of the hooked entries around aPlain (one per process: a later call replaces the hooks and
// the plain table the entries call).
const TkrMemoryManagerTable& krHookedHeapTable(const TkrMemoryManagerTable& aPlain,
                                               const TkrHeapHooks& aHooks);

}  // namespace kr
