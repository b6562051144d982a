/*
 * Lets the modules of a process agree on one heap table, and puts the hooks of an extension
 * library around such a table. For sharing, krFindSharedHeapRecord supplies the record and
 * krJoinSharedHeapRecord settles on it whose table counts: the first claimer publishes its own,
 * later ones wait for that address. For hooking, krLoadHeapHooks finds a library and its routines,
 * and krHookedHeapTable builds a table whose entries call a hook, the plain entry, or both in
 * turn. The wrappers read their state from file globals without a lock, so the hooked table must
 * be complete before a thread calls through it.
 */
#include "engine/foundation/heap_sharing.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>

#include "engine/foundation/heap_standard.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace kr {

namespace {

// The record's layout is shared by separately built modules, so these offsets must not change. The
// 8-byte table address fills bytes 4 to 11, between two 4-byte flags; it is not aligned to 8, so
// it is copied with memcpy and never accessed atomically.
constexpr std::size_t kReadyOffset = 0;
constexpr std::size_t kTableOffset = 4;
constexpr std::size_t kClaimOffset = 12;

std::atomic_ref<uint32_t> Flag(uint8_t* aRecord, std::size_t aOffset) {
    // atomic_ref needs a 4-byte aligned word: offsets 0 and 12 give one as long as the record
    // itself is aligned.
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(aRecord + aOffset));
}

// Loads aPath unless the rules of the heap extension library refuse it.
void* LoadUnderExtensionRules(const std::filesystem::path& aFolder, const std::string& aName) {
    const std::filesystem::path path = krHeapExtensionPath(aFolder, os::Utf8ToUtf16(aName));
    // RTLD_NOW makes a library with unresolved functions fail here rather than at its first call;
    // RTLD_LOCAL keeps its symbols out of the lookups of libraries loaded later.
    return path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Beside aFile: its name without extension and aSuffix, when the result is not longer than 260.
void* LoadAttachedHook(const std::filesystem::path& aFile, const char* aSuffix) {
    if (aFile.empty() || !aFile.has_filename()) return nullptr;
    // Only the last extension goes: /opt/app/game.x64.bin leads to
    // /opt/app/game.x64_KorvidMM5Hook_64.so.
    const std::string name = aFile.stem().string() + aSuffix;
    if ((aFile.parent_path() / name).string().size() > 260) return nullptr;
    return LoadUnderExtensionRules(aFile.parent_path(), name);
}

std::filesystem::path ThisModuleFile() {
    Dl_info info{};
    // The address of a function of this code leads to the executable or shared object that
    // contains it. An empty path on failure makes LoadAttachedHook skip this place.
    if (dladdr(reinterpret_cast<const void*>(&krLoadHeapHooks), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return info.dli_fname;
}

// The hooked entries and what they wrap.
TkrMemoryManagerTable gPlain{};
TkrHeapHooks gHooks{};
TkrMemoryManagerTable gHooked{};

void* HookedGetMem(std::size_t aSize) {
    // The hooks get addresses, so they can change the request and the answer: when BeforeGetMem
    // raises 100 to 116, the plain entry allocates 116 and AfterGetMem is told 116.
    gHooks.BeforeGetMem(&aSize);
    void* result = gPlain.GetMem(aSize);
    gHooks.AfterGetMem(aSize, &result);
    return result;
}

void* HookedGetLowMem(std::size_t aSize) {
    gHooks.BeforeGetMemLow(&aSize);
    void* result = gPlain.GetLowMem(aSize);
    gHooks.AfterGetMemLow(aSize, &result);
    return result;
}

int HookedFreeMem(void* aBlock) {
    gHooks.BeforeFreeMem(&aBlock);
    return gPlain.FreeMem(aBlock);
}

void* HookedReallocMem(void* aBlock, std::size_t aSize) {
    gHooks.BeforeReallocMem(&aBlock, &aSize);
    void* result = gPlain.ReallocMem(aBlock, aSize);
    gHooks.AfterReallocMem(aSize, &result);
    return result;
}

std::size_t HookedGetAllocSize(void* aBlock) {
    gHooks.BeforeGetAllocSize(&aBlock);
    std::size_t result = gPlain.GetAllocSize(aBlock);
    gHooks.AfterGetAllocSize(aBlock, &result);
    return result;
}

uintptr_t HookedGetPool(std::size_t aSize) {
    gHooks.BeforeGetPool(&aSize);
    return gPlain.GetPool(aSize);
}

void* HookedPoolAllocate(uintptr_t aPool) {
    void* result = gPlain.PoolAllocate(aPool);
    gHooks.AfterMemoryPoolAlloc(aPool, &result);
    return result;
}

int HookedPoolDispose(uintptr_t aPool, void* aBlock) {
    // A null block is answered with 0 here and reaches neither the hook nor the plain entry.
    if (aBlock == nullptr) return 0;
    gHooks.BeforeMemoryPoolDispose(&aBlock);
    return gPlain.PoolDispose(aPool, aBlock);
}

// The committed and the physical block types alike: the plain entry and the hook named by the arguments.
template <void* (*TkrMemoryManagerTable::*aAllocate)(TkrBlockPoolCommitted*, bool),
          void (*TkrHeapHooks::*aAfter)(void*, bool)>
void* HookedBlockAllocate(TkrBlockPoolCommitted* aType, bool aLow) {
    // The hook gets the block by value and cannot replace it; it also runs when the allocation
    // answered null.
    void* block = (gPlain.*aAllocate)(aType, aLow);
    (gHooks.*aAfter)(block, aLow);
    return block;
}

template <bool (*TkrMemoryManagerTable::*aDispose)(TkrBlockPoolCommitted*, void*),
          void (*TkrHeapHooks::*aBefore)(void*)>
bool HookedBlockDispose(TkrBlockPoolCommitted* aType, void* aBlock) {
    // Null skips only the hook; the plain entry still decides what to answer.
    if (aBlock != nullptr) (gHooks.*aBefore)(aBlock);
    return (gPlain.*aDispose)(aType, aBlock);
}

}  // namespace

const TkrMemoryManagerTable* krJoinSharedHeapRecord(uint8_t* aRecord, const TkrMemoryManagerTable* aOwn) {
    uint32_t unclaimed = 0;
    // Exactly one caller changes the claim from 0 to 1, which requires a record that starts
    // zeroed. The claim is not taken back here, so the first table stays the one in use.
    if (Flag(aRecord, kClaimOffset).compare_exchange_strong(unclaimed, 1)) {
        const auto address = reinterpret_cast<uintptr_t>(aOwn);
        std::memcpy(aRecord + kTableOffset, &address, sizeof address);
        // Release order after the copy: whoever sees the ready flag as 1 also sees the whole
        // address.
        Flag(aRecord, kReadyOffset).store(1, std::memory_order_release);
        return aOwn;
    }
    for (;;) {
        // Set anew in each round, because a failed exchange writes the 0 it found into it. Kept,
        // that 0 would match next time, set the flag early and end the wait without an address.
        // Exchanging 1 for 1 changes nothing and serves as an acquiring read.
        uint32_t ready = 1;
        if (Flag(aRecord, kReadyOffset).compare_exchange_strong(ready, 1, std::memory_order_acquire)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    uintptr_t address = 0;
    std::memcpy(&address, aRecord + kTableOffset, sizeof address);
    return reinterpret_cast<const TkrMemoryManagerTable*>(address);
}

uint8_t* krFindSharedHeapRecord(const std::filesystem::path& aFolder) {
    void* library =
        LoadUnderExtensionRules(aFolder.empty() ? os::ProgramFolder() : aFolder, krSharedHeapRecordLibrary);
    if (library == nullptr) return nullptr;
    // Stays loaded for the life of the process: the record must outlive every module that uses it.
    auto* record = static_cast<uint8_t*>(dlsym(library, krSharedHeapRecordSymbol));
    if (record == nullptr) dlclose(library);
    return record;
}

bool krFindHeapHooks(void* aLibrary, TkrHeapHooks& aHooks) {
    TkrHeapHooks found{};
    bool all = true;
    auto take = [&](auto& aEntry, const char* aName) {
        void* routine = dlsym(aLibrary, aName);
        if (routine == nullptr) all = false;
        // dlsym knows no types: the exported routine must have the signature of the field it is
        // stored in.
        aEntry = reinterpret_cast<std::remove_reference_t<decltype(aEntry)>>(routine);
    };
    take(found.BeforeGetMem, "BeforeGetMem");
    take(found.AfterGetMem, "AfterGetMem");
    take(found.BeforeGetMemLow, "BeforeGetMemLow");
    take(found.AfterGetMemLow, "AfterGetMemLow");
    take(found.BeforeFreeMem, "BeforeFreeMem");
    take(found.BeforeReallocMem, "BeforeReallocMem");
    take(found.AfterReallocMem, "AfterReallocMem");
    take(found.BeforeGetAllocSize, "BeforeGetAllocSize");
    take(found.AfterGetAllocSize, "AfterGetAllocSize");
    take(found.AfterBlockPoolCommittedAlloc, "AfterBlockPoolCommittedAlloc");
    take(found.BeforeBlockPoolCommittedDispose, "BeforeBlockPoolCommittedDispose");
    take(found.AfterBlockPoolCommittedLargeAlloc, "AfterBlockPoolCommittedLargeAlloc");
    take(found.BeforeBlockPoolCommittedLargeDispose, "BeforeBlockPoolCommittedLargeDispose");
    take(found.AfterBlockPoolPhysicalAlloc, "AfterBlockPoolPhysicalAlloc");
    take(found.BeforeBlockPoolPhysicalDispose, "BeforeBlockPoolPhysicalDispose");
    take(found.BeforeGetPool, "BeforeGetPool");
    take(found.AfterMemoryPoolAlloc, "AfterMemoryPoolAlloc");
    take(found.BeforeMemoryPoolDispose, "BeforeMemoryPoolDispose");
    // All or nothing: the wrappers call hooks without a null check, so a partial set leaves aHooks
    // untouched.
    if (all) aHooks = found;
    return all;
}

bool krLoadHeapHooks(TkrHeapHooks& aHooks, const std::filesystem::path& aProgramFile) {
    void* library = nullptr;
    // RTLD_NOLOAD finds a library only if it is already loaded, yet still counts a reference,
    // which the dlclose below gives back.
    for (const char* name : {"KorvidMM5Hook_64.so", "KorvidMM5Hook.so"})
        if (library == nullptr) library = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    std::error_code error;
    // With an error code a failed read gives an empty path instead of throwing, and the search
    // goes on beside this module.
    const std::filesystem::path program =
        !aProgramFile.empty() ? aProgramFile : std::filesystem::read_symlink("/proc/self/exe", error);
    for (const std::filesystem::path& file : {program, ThisModuleFile()})
        for (const char* suffix : {"_KorvidMM5Hook_64.so", "_KorvidMM5Hook.so"})
            if (library == nullptr) library = LoadAttachedHook(file, suffix);
    if (library == nullptr) return false;
    // The first library found decides: if it lacks a hook, no other is tried. On success it stays
    // open, since aHooks points into its code.
    if (krFindHeapHooks(library, aHooks)) return true;
    dlclose(library);
    return false;
}

const TkrMemoryManagerTable& krHookedHeapTable(const TkrMemoryManagerTable& aPlain,
                                               const TkrHeapHooks& aHooks) {
    // aPlain must not be a table made here: the wrappers would then find themselves in gPlain and
    // call themselves endlessly. A second call also changes the table that the first one returned.
    gPlain = aPlain;
    gHooks = aHooks;
    gHooked = aPlain;
    gHooked.GetMem = HookedGetMem;
    gHooked.FreeMem = HookedFreeMem;
    gHooked.ReallocMem = HookedReallocMem;
    gHooked.GetAllocSize = HookedGetAllocSize;
    gHooked.GetPool = HookedGetPool;
    gHooked.PoolAllocate = HookedPoolAllocate;
    gHooked.PoolDispose = HookedPoolDispose;
    gHooked.BlockPoolAllocate = HookedBlockAllocate<&TkrMemoryManagerTable::BlockPoolAllocate,
                                                    &TkrHeapHooks::AfterBlockPoolCommittedAlloc>;
    gHooked.BlockPoolDispose = HookedBlockDispose<&TkrMemoryManagerTable::BlockPoolDispose,
                                                  &TkrHeapHooks::BeforeBlockPoolCommittedDispose>;
    // An optional entry that is null stays null, so a caller can still tell that it is absent.
    if (aPlain.PhysicalBlockPoolAllocate != nullptr)
        gHooked.PhysicalBlockPoolAllocate =
            HookedBlockAllocate<&TkrMemoryManagerTable::PhysicalBlockPoolAllocate,
                                &TkrHeapHooks::AfterBlockPoolPhysicalAlloc>;
    if (aPlain.PhysicalBlockPoolDispose != nullptr)
        gHooked.PhysicalBlockPoolDispose =
            HookedBlockDispose<&TkrMemoryManagerTable::PhysicalBlockPoolDispose,
                               &TkrHeapHooks::BeforeBlockPoolPhysicalDispose>;
    if (aPlain.GetLowMem != nullptr) gHooked.GetLowMem = HookedGetLowMem;
    gHooked.SecureFree = nullptr;
    return gHooked;
}

}  // namespace kr
