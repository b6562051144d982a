// Record lock acquire and release through one table's lock container, by 1, 4 and 16 threads on distinct
// records (each thread its own cursor and session, cycling through 64 numbers of its own), against the
// simplest sound record lock table: one std::mutex over a hash map of locked numbers. Prints the ratio of
// the two per thread count.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_support.h"
#include "engine/storage/deadline.h"
#include "engine/storage/table_lock_container.h"

namespace {

using namespace kr;
using namespace kr::bench;

class BenchSession : public TkrLockingSession {
  public:
    void GetUserInfo(os::StringList& aStrings) override { aStrings.Add(u"bench"); }
};

class BenchCursor : public TkrLockingCursor {
  public:
    explicit BenchCursor(TkrLockingSession* aSession) : fSession(aSession) {}
    TkrLockingSession* LockingSession() const override { return fSession; }

  private:
    TkrLockingSession* fSession;
};

constexpr int64_t kNumbersPerThread = 64;

TkrTableLockContainer& TheContainer() {
    static TkrTableLockContainer container;
    return container;
}

void BM_LockContainer(benchmark::State& state) {
    krSetThreadDeadline(0);
    BenchSession session;
    BenchCursor cursor(&session);
    TkrTableLockContainer& locks = TheContainer();
    const int64_t base = (static_cast<int64_t>(state.thread_index()) + 1) << 32;
    int64_t i = 0;
    for (auto _ : state) {
        const int64_t refNr = base + (i++ & (kNumbersPerThread - 1));
        if (locks.GetRecordLock(nullptr, &cursor, refNr, false, nullptr) != lrGrantedNew)
            state.SkipWithError("not granted");
        if (!locks.ReleaseRecordLock(&cursor, refNr, nullptr)) state.SkipWithError("not released");
    }
    state.SetItemsProcessed(state.iterations());
}

// The peer: a mutex over a hash map from number to holder.
struct MutexLockTable {
    std::mutex lock;
    std::unordered_map<int64_t, const void*> held;
};

MutexLockTable& ThePeer() {
    static MutexLockTable table;
    return table;
}

void BM_MutexHashMap(benchmark::State& state) {
    MutexLockTable& table = ThePeer();
    const int64_t base = (static_cast<int64_t>(state.thread_index()) + 1) << 32;
    const void* holder = &state;
    int64_t i = 0;
    for (auto _ : state) {
        const int64_t refNr = base + (i++ & (kNumbersPerThread - 1));
        {
            std::lock_guard guard(table.lock);
            if (!table.held.try_emplace(refNr, holder).second) state.SkipWithError("not granted");
        }
        {
            std::lock_guard guard(table.lock);
            auto it = table.held.find(refNr);
            if (it == table.held.end() || it->second != holder) state.SkipWithError("not released");
            table.held.erase(it);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LockContainer)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_MutexHashMap)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// Collects the time per acquire and release of each run to print the ratios at the end.
class RatioReporter : public KeepingReporter {
  public:
    void PrintRatios() const {
        for (const auto& [threads, containerTime] : container) {
            const auto it = peer.find(threads);
            if (it == peer.end() || containerTime <= 0) continue;
            std::printf(
                "threads %d: lock container %.1f ns, mutex+hash map %.1f ns per acquire and release "
                "(%.1f M pairs/s); the container takes %.2f times the peer's time\n",
                threads, containerTime, it->second, 1000.0 / containerTime, containerTime / it->second);
        }
    }

  protected:
    void Keep(const Run& aRun) override {
        (aRun.run_name.function_name == "BM_LockContainer" ? container : peer)[aRun.threads] =
            aRun.GetAdjustedRealTime();
    }

  private:
    std::map<int, double> container;
    std::map<int, double> peer;
};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return RunBenchmarks(
        argc, argv, [&] { reporter.PrintRatios(); }, &reporter);
}
