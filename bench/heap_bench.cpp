// The engine heap against glibc's malloc and jemalloc, in one run: 1, 4 and 16 threads allocating and
// freeing sizes of 16 to 4,096 bytes in the engine's mix (most of them 32 to 256 bytes), frees on the
// allocating thread and on another thread, and 1 MB large blocks. Each allocator runs in a child
// process of its own for each case, so that each peak resident memory is that case's own; the table shows
// operations (an allocation and its free) per second, the ratios to glibc and jemalloc and the peak
// resident memory, each the median of the case's runs.
#include <jemalloc/jemalloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "engine/foundation/heap.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void __libc_free(void*);

namespace {

struct Allocator {
    const char* name;
    void* (*alloc)(size_t);
    void (*free)(void*);
};

void* EngineAlloc(size_t aSize) { return kr::krGetMem(static_cast<std::ptrdiff_t>(aSize)); }
void EngineFree(void* aP) { kr::krFreeMemDirect(aP); }
void* JeAlloc(size_t aSize) { return mallocx(aSize, 0); }
void JeFree(void* aP) { dallocx(aP, 0); }

const Allocator kAllocators[] = {
    {"engine", EngineAlloc, EngineFree},
    {"glibc", __libc_malloc, __libc_free},
    {"jemalloc", JeAlloc, JeFree},
};

// The engine's mix: 70 % of 32 to 256 bytes, 20 % of 16 to 1,024, 10 % of 1,024 to 4,096.
struct Sizes {
    uint64_t state;
    size_t Next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const uint32_t r = static_cast<uint32_t>(state >> 33);
        const uint32_t pick = r % 100, v = r / 100;
        if (pick < 70) return 32 + v % 225;
        if (pick < 90) return 16 + v % 1009;
        return 1024 + v % 3073;
    }
};

constexpr int kSlots = 1024;

// Same thread: a window of live blocks, each step frees one and allocates its replacement.
uint64_t LocalWorker(const Allocator& aAlloc, int aSelf, uint64_t aOps) {
    std::vector<void*> slots(kSlots, nullptr);
    Sizes sizes{static_cast<uint64_t>(aSelf) * 7919 + 1};
    for (uint64_t i = 0; i < aOps; ++i) {
        void*& slot = slots[i % kSlots];
        if (slot != nullptr) aAlloc.free(slot);
        const size_t size = sizes.Next();
        slot = aAlloc.alloc(size);
        static_cast<char*>(slot)[0] = 1;
        static_cast<char*>(slot)[size - 1] = 1;
    }
    for (void* p : slots)
        if (p != nullptr) aAlloc.free(p);
    return aOps;
}

// A single-producer, single-consumer ring of blocks handed to another thread.
struct alignas(64) Ring {
    static constexpr uint32_t kSize = 4096;
    std::atomic<uint32_t> head{0};
    alignas(64) std::atomic<uint32_t> tail{0};
    void* items[kSize];
    bool Push(void* aP) {
        const uint32_t t = tail.load(std::memory_order_relaxed);
        if (t - head.load(std::memory_order_acquire) == kSize) return false;
        items[t % kSize] = aP;
        tail.store(t + 1, std::memory_order_release);
        return true;
    }
    void* Pop() {
        const uint32_t h = head.load(std::memory_order_relaxed);
        if (h == tail.load(std::memory_order_acquire)) return nullptr;
        void* p = items[h % kSize];
        head.store(h + 1, std::memory_order_release);
        return p;
    }
};

// Other thread: every block goes to the next thread, which frees it.
uint64_t RemoteWorker(const Allocator& aAlloc, int aSelf, int aThreads, uint64_t aOps,
                      std::vector<Ring>& aRings, std::atomic<int>& aFinished) {
    Sizes sizes{static_cast<uint64_t>(aSelf) * 104729 + 3};
    Ring& out = aRings[(aSelf + 1) % aThreads];
    Ring& in = aRings[aSelf];
    for (uint64_t i = 0; i < aOps; ++i) {
        const size_t size = sizes.Next();
        void* p = aAlloc.alloc(size);
        static_cast<char*>(p)[0] = 1;
        while (!out.Push(p))
            while (void* q = in.Pop()) aAlloc.free(q);
        if ((i & 7) == 0)
            while (void* q = in.Pop()) aAlloc.free(q);
    }
    aFinished.fetch_add(1);
    while (aFinished.load() < aThreads)
        while (void* q = in.Pop()) aAlloc.free(q);
    while (void* q = in.Pop()) aAlloc.free(q);
    return aOps;
}

// 1 MB blocks, every page written once.
uint64_t LargeWorker(const Allocator& aAlloc, int, uint64_t aOps) {
    constexpr size_t kSize = 1 << 20;
    for (uint64_t i = 0; i < aOps; ++i) {
        auto* p = static_cast<char*>(aAlloc.alloc(kSize));
        for (size_t off = 0; off < kSize; off += 4096) p[off] = static_cast<char>(off);
        aAlloc.free(p);
    }
    return aOps;
}

enum Kind { kLocal, kRemote, kLarge };
struct Case {
    const char* name;
    Kind kind;
    int threads;
    uint64_t opsPerThread;
};
const Case kCases[] = {
    {"same thread, 1 thread", kLocal, 1, 20000000},   {"same thread, 4 threads", kLocal, 4, 10000000},
    {"same thread, 16 threads", kLocal, 16, 2500000}, {"other thread, 2 threads", kRemote, 2, 5000000},
    {"other thread, 4 threads", kRemote, 4, 5000000}, {"other thread, 16 threads", kRemote, 16, 1250000},
    {"1 MB blocks, 1 thread", kLarge, 1, 20000},      {"1 MB blocks, 4 threads", kLarge, 4, 10000},
};
constexpr int kCaseCount = sizeof(kCases) / sizeof(kCases[0]);

double RunCase(const Allocator& aAlloc, const Case& aCase) {
    std::vector<Ring> rings(aCase.threads);
    std::atomic<int> finished{0};
    std::atomic<uint64_t> ops{0};
    const double seconds = kr::bench::Seconds([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < aCase.threads; ++t)
            threads.emplace_back([&, t] {
                uint64_t done = 0;
                if (aCase.kind == kLocal) done = LocalWorker(aAlloc, t, aCase.opsPerThread);
                if (aCase.kind == kRemote)
                    done = RemoteWorker(aAlloc, t, aCase.threads, aCase.opsPerThread, rings, finished);
                if (aCase.kind == kLarge) done = LargeWorker(aAlloc, t, aCase.opsPerThread);
                ops.fetch_add(done);
            });
        for (auto& t : threads) t.join();
    });
    return static_cast<double>(ops.load()) / seconds;
}

// Runs one case in a child process of its own; answers false when the run failed.
bool RunInChild(const Allocator& aAlloc, const Case& aCase, double& aOpsPerSecond, long& aPeakKb) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        close(fds[0]);
        // The allocator starts on the child's main thread, as it does in a program.
        aAlloc.free(aAlloc.alloc(16));
        const double own = RunCase(aAlloc, aCase);
        const ssize_t written = write(fds[1], &own, sizeof own);
        _exit(written == static_cast<ssize_t>(sizeof own) ? 0 : 1);
    }
    close(fds[1]);
    size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&aOpsPerSecond);
    while (got < sizeof aOpsPerSecond) {
        const ssize_t n = read(fds[0], bytes + got, sizeof aOpsPerSecond - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    aPeakKb = usage.ru_maxrss;
    return got == sizeof aOpsPerSecond && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Each case runs in a child process per allocator, so that the peak resident memory shown is that
// case's own. Arguments: words that pick the cases whose names contain one of them (all cases without
// any), and "--runs N" to run each case N times and show the median of each figure (3 by default),
// because the machines these run on are shared and their speed drifts.
int main(int argc, char** argv) {
    constexpr int kCount = sizeof(kAllocators) / sizeof(kAllocators[0]);
    int runs = 3;
    std::vector<const char*> picks;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
            if (runs < 1 || runs > 99) {
                std::fprintf(stderr, "--runs takes 1 to 99\n");
                return 1;
            }
        } else {
            picks.push_back(argv[i]);
        }
    }
    std::printf("%-26s %11s %11s %11s %6s %6s | %8s %8s %8s %6s\n", "case", "engine/s", "glibc/s",
                "jemalloc/s", "e/g", "e/je", "eng KB", "glibc KB", "je KB", "e/g");
    for (const Case& c : kCases) {
        bool picked = picks.empty();
        for (const char* pick : picks) picked = picked || std::strstr(c.name, pick) != nullptr;
        if (!picked) continue;
        // The allocators take turns within each run, so that a change in the machine's load falls on
        // all of them alike.
        std::vector<double> ops[kCount], opsRatio[2], peakRatio;
        std::vector<long> peakKb[kCount];
        for (int run = 0; run < runs; ++run) {
            double own[kCount] = {};
            long ownKb[kCount] = {};
            for (int a = 0; a < kCount; ++a) {
                if (!RunInChild(kAllocators[a], c, own[a], ownKb[a])) {
                    std::fprintf(stderr, "%s, %s: the run failed\n", kAllocators[a].name, c.name);
                    return 1;
                }
                ops[a].push_back(own[a]);
                peakKb[a].push_back(ownKb[a]);
            }
            opsRatio[0].push_back(own[0] / own[1]);
            opsRatio[1].push_back(own[0] / own[2]);
            peakRatio.push_back(static_cast<double>(ownKb[0]) / static_cast<double>(ownKb[1]));
        }
        std::printf("%-26s %11.0f %11.0f %11.0f %6.2f %6.2f | %8ld %8ld %8ld %6.2f\n", c.name,
                    kr::bench::Median(ops[0]), kr::bench::Median(ops[1]), kr::bench::Median(ops[2]),
                    kr::bench::Median(opsRatio[0]), kr::bench::Median(opsRatio[1]),
                    kr::bench::Median(peakKb[0]), kr::bench::Median(peakKb[1]), kr::bench::Median(peakKb[2]),
                    kr::bench::Median(peakRatio));
        std::fflush(stdout);
    }
    return 0;
}
