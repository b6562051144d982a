#include "engine/foundation/heap_standard.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "engine/foundation/command_line.h"
#include "engine/foundation/heap_blocks.h"
#include "engine/foundation/heap_chunks.h"
#include "engine/foundation/heap_large.h"
#include "engine/foundation/heap_pools.h"
#include "engine/foundation/interlocked.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "platform/virtual_memory.h"

namespace kr {

namespace {

using namespace heap;

static_assert(os::kZeroBlockSize == krEmptyBlockSize);

// --- Table entries ----------------------------------------------------------------------------------

void* GetMem(std::size_t aSize) {
    if (aSize == 0) return nullptr;
    return aSize <= kLargestPoolRequest ? krPoolGetMem(aSize) : krGetMemLarge(aSize, 0);
}

void* GetLowMem(std::size_t aSize) { return krPoolGetLowMem(aSize); }

int FreeMem(void* aP) {
    if ((reinterpret_cast<uintptr_t>(aP) & (kPoolBlockSize - 1)) != 0) return krPoolFreeMem(aP);
    return krFreeMemLarge(aP) ? 0 : 1;
}

void* ReallocMem(void* aP, std::size_t aSize) {
    if (aP == nullptr) return GetMem(aSize);
    if ((reinterpret_cast<uintptr_t>(aP) & (kPoolBlockSize - 1)) == 0) return krReallocMemLarge(aP, aSize);
    bool low = false;
    const std::size_t old = krPoolItemSize(aP, low);
    if (old == 0) detail::RaiseInvalidPointer();
    std::size_t request;
    if (aSize > old) {
        request = aSize <= 64 ? aSize * 8 : aSize <= 1024 ? aSize * 4 : aSize <= 8192 ? aSize * 2 : aSize;
    } else {
        if (aSize * 32 > old) return aP;
        request = aSize;
    }
    void* fresh = low ? GetLowMem(request) : GetMem(request);
    if (fresh != nullptr) std::memcpy(fresh, aP, request < old ? request : old);
    krPoolFreeMem(aP);
    return fresh;
}

uintptr_t GetPool(std::size_t aItemSize) { return (aItemSize + 7) & ~std::size_t{7}; }
std::size_t GetAllocSize(void*) { return 0; }

void GetHeapStatus(TkrHeapStatus& aStatus) {
    aStatus = TkrHeapStatus{};
    const TkrHeapCounters& c = krHeapCounters();
    const uint64_t reserved = c.reserved.load(std::memory_order_relaxed);
    const uint64_t committed = c.committed.load(std::memory_order_relaxed);
    aStatus.TotalAddrSpace = reserved;
    aStatus.TotalCommitted = committed;
    aStatus.TotalUncommitted = committed < reserved ? reserved - committed : 0;
    aStatus.TotalAllocated = c.allocated.load(std::memory_order_relaxed);
    aStatus.Overhead = c.overhead.load(std::memory_order_relaxed);
}

void* BlockPoolAllocate(TkrBlockPoolCommitted* aType, bool aLow) {
    return reinterpret_cast<void*>(krCommittedBlockAllocateByType(static_cast<TkrBlockType*>(aType), aLow));
}

bool BlockPoolDispose(TkrBlockPoolCommitted* aType, void* aBlock) {
    return krCommittedBlockDisposeByType(static_cast<TkrBlockType*>(aType),
                                         reinterpret_cast<uintptr_t>(aBlock));
}

void* PoolAllocate(uintptr_t aPool) { return GetMem(aPool); }
int PoolDispose(uintptr_t, void* aBlock) { return FreeMem(aBlock); }

TkrMapableBlockHandle MappingBlockAllocate(int aSizeIndex, bool aLow) {
    if (aSizeIndex < 0 || aSizeIndex > 5) return nullptr;
    // The block cache's memory: filled whole, so huge pages spare it most page faults.
    return reinterpret_cast<TkrMapableBlockHandle>(krCommittedBlockAllocateBySize(aSizeIndex, aLow, true));
}
bool MappingBlockDispose(TkrMapableBlockHandle aHandle) {
    return krCommittedBlockDispose(reinterpret_cast<uintptr_t>(aHandle));
}
void* MappingBlockMap(TkrMapableBlockHandle aHandle) { return aHandle; }
bool MappingBlockUnmap(TkrMapableBlockHandle aHandle, void* aAddress) {
    return aHandle != nullptr && static_cast<void*>(aHandle) == aAddress;
}

// --- Cleanup thread ---------------------------------------------------------------------------------

void FullRound() {
    krMemoryPoolCleanup();
    krLargeBlockCleanup(true);
    krReleasePreparedChunk(false);
    krCommittedBlockCleanup();
    krChunkCleanUp();
    krRegionCleanUp();
}

void PrepareFork();
void ParentAfterFork();
void ChildAfterFork();

class CleanupThread {
  public:
    void Start() {
        std::lock_guard guard(fLock);
        if (fThread.joinable() || fStopped) return;
        // Once a process: a fork waits for a round in progress (see PauseForFork).
        static const bool registered = ::pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork) == 0;
        (void)registered;
        fThread = std::thread([this] { Run(); });
    }

    // An allocation took a fresh chunk of memory used whole: the thread makes the next one ahead
    // (krPrepareHugeChunk). Without the thread (a forked child has none, and starts none: threads made after
    // a fork are not for every tool) the allocations take fresh chunks themselves.
    void RequestChunk() noexcept {
        {
            std::lock_guard guard(fLock);
            if (fStop || fStopped || !fThread.joinable()) return;
            fPrepare = true;
        }
        fWake.notify_all();
    }

    // A round takes the pools' locks: a child forked in the middle of one would find them held by a
    // thread it does not have, and wait for them for ever. Before a fork the forking thread waits for
    // the round in progress to end and keeps fLock, so that no other round starts until the fork is
    // done; both processes then let fLock go. The child has no cleanup thread: it forgets the parent's
    // (it never joins it) and could start one of its own.
    void PauseForFork() {
        std::unique_lock lock(fLock);
        fIdle.wait(lock, [&] { return !fBusy; });
        lock.release();
    }
    void ResumeAfterFork(bool aChild) {
        if (aChild && fThread.joinable()) {
            // The handle names a thread of the parent: end its life without joining it.
            new (&fThread) std::thread();
            // The parent's thread may have been waiting on them: they would wait for it in the child.
            new (&fWake) std::condition_variable();
            new (&fDone) std::condition_variable();
            new (&fIdle) std::condition_variable();
            fStop = fForce = fPrepare = false;
        }
        fLock.unlock();
    }

    void Stop() {
        {
            std::lock_guard guard(fLock);
            if (!fThread.joinable()) return;
            fStop = true;
        }
        fWake.notify_all();
        fThread.join();
    }

    // Two full rounds on the cleanup thread; waits for them at most 10 s. The caller's own cached items
    // go back to the pools first, so that they can be given back too.
    void Force() {
        krHeapFlushThreadCache();
        std::unique_lock lock(fLock);
        if (!fThread.joinable() || fStopped || std::this_thread::get_id() == fThread.get_id()) return;
        const uint64_t round = fDoneRounds;
        fForce = true;
        fWake.notify_all();
        fDone.wait_for(lock, std::chrono::milliseconds(10000),
                       [&] { return fDoneRounds != round || fStopped; });
    }

    uint64_t Ticks() {
        std::lock_guard guard(fLock);
        return fTicks;
    }

    ~CleanupThread() { Stop(); }

  private:
    void Run() {
        int step = 0, exceptions = 0;
        // A round every 500 ms, also while requests for chunks made ahead wake the thread in between.
        constexpr auto kRoundPeriod = std::chrono::milliseconds(500);
        auto nextRound = std::chrono::steady_clock::now() + kRoundPeriod;
        std::unique_lock lock(fLock);
        for (;;) {
            fWake.wait_until(lock, nextRound, [&] { return fStop || fForce || fPrepare; });
            if (fStop) break;
            const bool forced = fForce;
            const bool prepare = fPrepare;
            fForce = fPrepare = false;
            const auto now = std::chrono::steady_clock::now();
            const bool round = forced || now >= nextRound;
            if (round) nextRound = now + kRoundPeriod;
            fBusy = true;
            lock.unlock();
            if (prepare) krPrepareHugeChunk();
            if (!round) {
                lock.lock();
                SetIdle();
                continue;
            }
            try {
                krMemoryPoolCleanup();
                krLargeBlockCleanup(false);
                if (forced) {
                    FullRound();
                    FullRound();
                    step = 0;
                } else {
                    if (step == 1 || step == 3) {
                        krReleasePreparedChunk(true);
                        krCommittedBlockCleanup();
                    }
                    if (step == 5) {
                        krChunkCleanUp();
                        krRegionCleanUp();
                        step = 0;  // the standard heap has no physical memory to clean in steps 2 and 4
                    }
                    ++step;
                }
            } catch (...) {
                if (++exceptions > 10) {
                    lock.lock();
                    SetIdle();
                    break;
                }
            }
            lock.lock();
            SetIdle();
            ++fTicks;
            if (forced) {
                ++fDoneRounds;
                fDone.notify_all();
            }
        }
        fStopped = true;
        fDone.notify_all();
        fBusy = true;
        lock.unlock();
        krHeapFlushThreadCache();
        lock.lock();
        SetIdle();
    }

    // Under fLock.
    void SetIdle() {
        fBusy = false;
        fIdle.notify_all();
    }

    std::mutex fLock;
    std::condition_variable fWake;
    std::condition_variable fDone;
    std::condition_variable fIdle;
    std::thread fThread;
    bool fStop = false;
    bool fForce = false;
    bool fPrepare = false;  // an allocation asked for a chunk made ahead
    bool fStopped = false;
    bool fBusy = false;  // a round (or the last flush) runs without fLock
    uint64_t fDoneRounds = 0;
    uint64_t fTicks = 0;
};

CleanupThread& Cleanup() {
    static CleanupThread cleanup;  // stopped and joined at process end
    return cleanup;
}

void ForceCleanup() { Cleanup().Force(); }

void PrepareFork() { Cleanup().PauseForFork(); }
void ParentAfterFork() { Cleanup().ResumeAfterFork(false); }
void ChildAfterFork() { Cleanup().ResumeAfterFork(true); }

// --- References -------------------------------------------------------------------------------------

std::atomic<int32_t> gHeapReferences{0};

void HeapAddRef() { gHeapReferences.fetch_add(1, std::memory_order_acq_rel); }
void HeapRelease() {
    if (gHeapReferences.fetch_sub(1, std::memory_order_acq_rel) == 1) Cleanup().Stop();
}

// The program's reference: taken when the heap comes up, released at process end.
struct ProgramReference {
    ~ProgramReference() { HeapRelease(); }
};

TkrMemoryManagerTable MakeTable() {
    krPoolsInit();
    krLargeInit();
    krSetEmergencyCleanup(ForceCleanup);
    krSetChunkPrepareRequest([] { Cleanup().RequestChunk(); });
    TkrMemoryManagerTable t{};
    t.GetMem = GetMem;
    t.FreeMem = FreeMem;
    t.ReallocMem = ReallocMem;
    t.GetPool = GetPool;
    t.GetAllocSize = GetAllocSize;
    t.GetHeapStatus = GetHeapStatus;
    for (int i = 0; i < 6; ++i) t.BlockPools[i] = krCommittedBlockType(i);
    t.EmptyBlock = os::ZeroBlock();
    t.BlockPoolAllocate = BlockPoolAllocate;
    t.BlockPoolDispose = BlockPoolDispose;
    t.PoolAllocate = PoolAllocate;
    t.PoolDispose = PoolDispose;
    t.MappingBlockAllocate = MappingBlockAllocate;
    t.MappingBlockDispose = MappingBlockDispose;
    t.MappingBlockMap = MappingBlockMap;
    t.MappingBlockUnmap = MappingBlockUnmap;
    t.HeapAddRef = HeapAddRef;
    t.HeapRelease = HeapRelease;
    t.ForceCleanup = ForceCleanup;
    t.ChunkEmergencyCommitted = krChunkEmergencyCommittedHead();
    t.ChunkEmergencyPhysical = krChunkEmergencyPhysicalHead();
    t.SecureFree = &gSecureFree;
    t.Description = "Standard Server (non AWE)";
    t.GetLowMem = GetLowMem;
    HeapAddRef();
    return t;
}

}  // namespace

const TkrMemoryManagerTable& krStandardHeapTable() {
    static const TkrMemoryManagerTable table = MakeTable();
    static ProgramReference reference;
    return table;
}

void krStartHeapCleanupThread() { Cleanup().Start(); }
uint64_t krHeapCleanupTicks() { return Cleanup().Ticks(); }

std::string krSharedHeapRecordName(uint32_t aProcessId) {
    static const char digits[] = "0123456789ABCDEF";
    std::string name = "__KorvidMM6__";
    for (int i = 0; i < 4; ++i) {
        const unsigned byte = (aProcessId >> (8 * i)) & 0xFF;
        name += digits[byte >> 4];
        name += digits[byte & 15];
    }
    return name;
}

std::filesystem::path krHeapExtensionPath(const std::filesystem::path& aFolder,
                                          std::u16string_view aFileName) {
    if (aFileName.empty() || aFolder.empty()) return {};
    const std::string name = os::Utf16ToUtf8(aFileName);
    // A plain file name only: no folder part, no way out of the program's folder.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." ||
        name == ".." || name.find('\0') != std::string::npos)
        return {};
    const std::filesystem::path path = aFolder / name;
    auto safe = [](const std::filesystem::path& aPath, bool aFile) {
        struct stat st;
        if (lstat(aPath.c_str(), &st) != 0) return false;
        if (aFile ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
        if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
        return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    if (!safe(aFolder, false) || !safe(path, true)) return {};
    return path;
}

TkrHeapExtensionResult krInitMMDll(std::u16string_view aFileName, const std::filesystem::path& aFolder) {
    const std::filesystem::path path =
        krHeapExtensionPath(aFolder.empty() ? os::ProgramFolder() : aFolder, aFileName);
    if (path.empty()) return hxNotFound;
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return hxNotFound;
    const auto* version = static_cast<const int32_t*>(dlsym(library, "krmmVersion"));
    TkrHeapExtensionResult result = hxLoaded;
    if (version == nullptr)
        result = hxNoVersion;
    else if (*version != krVersionNumber)
        result = hxWrongVersion;
    if (result != hxLoaded) dlclose(library);
    return result;
}

const char* krHeapExtensionDescription(TkrHeapExtensionResult aResult) {
    switch (aResult) {
        case hxWrongVersion:
            return "AWE not loaded (Incorrect Version Number)";
        case hxVersionTooLarge:
            return "AWE not loaded (Version Buffer Too Small)";
        case hxNoVersion:
            return "AWE not loaded (No Version Info Found)";
        default:
            return nullptr;
    }
}

TkrHeapExtensionResult krLoadHeapExtensionFromSetting(const std::filesystem::path& aFolder) {
    std::u16string fileName;
    if (!krFindCmdLineParam(krHeapExtensionSetting, fileName) || fileName.empty()) return hxNotFound;
    const TkrHeapExtensionResult result = krInitMMDll(fileName, aFolder);
    if (const char* refused = krHeapExtensionDescription(result)) krSetHeapDescription(refused);
    return result;
}

}  // namespace kr
