// Random 4 KB block reads through the buffer manager's block cache with the whole table cached, against
// the same reads done with pread on the same file (served from the operating system's page cache).
// Prints the ratio of the two per thread count. A second table four times the cache budget gives the
// miss-heavy mix (three reads in four miss the cache); its reads per second are printed per thread count
// with the speed-up over one thread. The third mix is the fetch that storage engines make inside a
// transaction: each thread changes random blocks of its own table in its own transaction (all of them
// its own after the first round), as B*-tree and record inserts do.
//
// A run of one thread count lasts about half a second, so one run on a shared machine says little: unless
// told otherwise the program repeats every run three times in a shuffled order and prints the medians.
// The pread runs' own speed-up over one thread is printed beside the miss-heavy mix's: it is what the
// machine allows at that moment.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/storage/block_file.h"
#include "engine/storage/test_transaction.h"

namespace {

using namespace kr;

constexpr uint32_t kBlocks = 8192;  // 32 MB of 4 KB blocks

// A new table file at aPath with aBlocks blocks (block 0 included), each filled with the test pattern.
std::unique_ptr<TkrBaseFile> CreatePatternTable(TkrBufferManager* aBm, const std::filesystem::path& aPath,
                                                uint32_t aBlocks) {
    std::unique_ptr<TkrBaseFile> file = TkrBaseFile::Alloc(true, aPath, aBm);
    file->fiKorvidVersion = krTableFormatVersion;
    file->fiStreamEngineName = u"kr1xDefault";
    file->OpenFile(omReadWrite, smExclusive, false, true);
    test::TestTransaction t(aBm);
    if (file->AddHeader(&t, {}, krSignatureKR2) != 0) std::abort();
    {
        TkrBlockAccess access(file.get(), nullptr, u"", 0);
        auto header = access.HeaderAccess(&t, true);
        for (uint32_t i = 1; i < aBlocks; ++i) {
            TkrHeldBlock block;
            block.PointerSlot() = header->GetNewBlock(&t, test::kDataOwner, block.ReleaseSlot());
            test::FormatBlock(block.Get(), i, file->fiBlockSizeBytes, 1);
        }
    }
    t.Commit();
    return file;
}

struct Table {
    bench::TempFolder folder{"kr_cache_bench"};
    std::unique_ptr<TkrBufferManager> bm;
    std::unique_ptr<TkrBaseFile> file;
    int fd = -1;

    Table() {
        krRegisterTableHeaderFormats();
        bm = std::make_unique<TkrBufferManager>(folder.Path());
        bm->SetMaxRAM(512);
        file = CreatePatternTable(bm.get(), folder.Path() / "bench.kr", kBlocks);
        // Read every block once so that the table is fully cached.
        for (uint32_t i = 0; i < kBlocks; ++i) {
            TkrReleaseMethod release;
            void* block = bm->GetBlock(file.get(), nullptr, i, false, release);
            release(block);
        }
        fd = ::open((folder.Path() / "bench.kr").c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> buffer(4096);
        for (uint32_t i = 0; i < kBlocks; ++i)
            if (::pread(fd, buffer.data(), 4096, static_cast<off_t>(i) * 4096) != 4096) std::abort();
    }
    ~Table() {
        ::close(fd);
        bm->RemoveFile(file.get());
        file->CloseFile();
        file.reset();
        bm.reset();
    }
};

Table& TheTable() {
    static Table table;
    return table;
}

// The same table under a budget of a quarter of it: random reads miss three times in four.
Table& MissTable() {
    static Table table;
    static const bool limited = [] {
        table.bm->SetMaxRAM(static_cast<int32_t>(kBlocks / 4 / 256));
        table.bm->bmRemoveExcessBlocks(true, true);
        return true;
    }();
    (void)limited;
    return table;
}

void BM_CacheReadMissHeavy(benchmark::State& state) {
    Table& table = MissTable();
    std::mt19937 random(static_cast<unsigned>(state.thread_index() + 1));
    uint64_t sum = 0;
    for (auto _ : state) {
        const TkrBlockNumber n = 1 + random() % (kBlocks - 1);
        TkrReleaseMethod release;
        void* block = table.bm->GetBlock(table.file.get(), nullptr, n, false, release);
        sum += static_cast<const uint8_t*>(block)[100];
        release(block);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_CacheRead(benchmark::State& state) {
    Table& table = TheTable();
    std::mt19937 random(static_cast<unsigned>(state.thread_index() + 1));
    uint64_t sum = 0;
    for (auto _ : state) {
        const TkrBlockNumber n = 1 + random() % (kBlocks - 1);
        TkrReleaseMethod release;
        void* block = table.bm->GetBlock(table.file.get(), nullptr, n, false, release);
        sum += static_cast<const uint8_t*>(block)[100];
        release(block);
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}

void BM_Pread(benchmark::State& state) {
    Table& table = TheTable();
    std::mt19937 random(static_cast<unsigned>(state.thread_index() + 1));
    std::vector<uint8_t> buffer(4096);
    uint64_t sum = 0;
    for (auto _ : state) {
        const uint32_t n = 1 + random() % (kBlocks - 1);
        if (::pread(table.fd, buffer.data(), 4096, static_cast<off_t>(n) * 4096) != 4096)
            state.SkipWithError("pread");
        sum += buffer[100];
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}

// One table per thread for the transaction mix, all in one cache.
struct TransactionTables {
    static constexpr int kThreads = 8;
    static constexpr uint32_t kOwnBlocks = 1024;
    bench::TempFolder folder{"kr_cache_bench"};
    std::unique_ptr<TkrBufferManager> bm;
    std::vector<std::unique_ptr<TkrBaseFile>> files;

    TransactionTables() {
        krRegisterTableHeaderFormats();
        bm = std::make_unique<TkrBufferManager>(folder.Path());
        bm->SetMaxRAM(512);
        for (int i = 0; i < kThreads; ++i)
            files.push_back(
                CreatePatternTable(bm.get(), folder.Path() / ("tx" + std::to_string(i) + ".kr"), kOwnBlocks));
    }
    ~TransactionTables() {
        for (auto& file : files) {
            bm->RemoveFile(file.get());
            file->CloseFile();
        }
        files.clear();
        bm.reset();
    }
};

TransactionTables& TheTransactionTables() {
    static TransactionTables tables;
    return tables;
}

void BM_TransactionFetch(benchmark::State& state) {
    TransactionTables& tables = TheTransactionTables();
    TkrBaseFile* file = tables.files[static_cast<size_t>(state.thread_index())].get();
    std::mt19937 random(static_cast<unsigned>(state.thread_index() + 1));
    test::TestTransaction t(tables.bm.get());
    uint64_t sum = 0;
    for (auto _ : state) {
        const TkrBlockNumber n = 1 + random() % (TransactionTables::kOwnBlocks - 1);
        TkrReleaseMethod release;
        void* block = tables.bm->GetBlock(file, &t, n, random() % 4 == 0, release);
        sum += static_cast<const uint8_t*>(block)[100];
        release(block);
    }
    t.Rollback();
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_CacheRead)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_TransactionFetch)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Pread)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_CacheReadMissHeavy)->ThreadRange(1, 8)->UseRealTime();

// Collects the time per read of each run (every repetition) to print the medians and ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& aRuns) override {
        ConsoleReporter::ReportRuns(aRuns);
        for (const Run& run : aRuns) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            const double perRead = run.GetAdjustedRealTime();
            const std::string name = run.run_name.function_name;
            if (name == "BM_CacheReadMissHeavy")
                misses[run.threads].push_back(1e9 / perRead);
            else if (name == "BM_TransactionFetch")
                fetches[run.threads].push_back(1e9 / perRead);
            else if (name == "BM_CacheRead")
                cache[run.threads].push_back(perRead);
            else
                pread[run.threads].push_back(perRead);
        }
    }
    void PrintRatios() const {
        for (const auto& [threads, cacheTimes] : cache) {
            const auto it = pread.find(threads);
            const double cacheTime = bench::Median(cacheTimes);
            if (it == pread.end() || cacheTime <= 0) continue;
            const double preadTime = bench::Median(it->second);
            std::printf("threads %d: pread %.1f ns, cache %.1f ns per read; cache is %.1f times faster\n",
                        threads, preadTime, cacheTime, preadTime / cacheTime);
        }
        PrintScaling("miss-heavy mix", "reads", Medians(misses, false));
        PrintScaling("pread of the cached table", "reads", Medians(pread, true));
        PrintScaling("transaction fetches", "fetches", Medians(fetches, false));
    }

  private:
    using Samples = std::map<int, std::vector<double>>;

    // The median rate of each thread count; aTimes: the samples are nanoseconds per read.
    static std::map<int, double> Medians(const Samples& aSamples, bool aTimes) {
        std::map<int, double> rates;
        for (const auto& [threads, values] : aSamples) {
            const double median = bench::Median(values);
            if (median > 0) rates[threads] = aTimes ? 1e9 / median : median;
        }
        return rates;
    }
    static void PrintScaling(const char* aMix, const char* aWhat, const std::map<int, double>& aRates) {
        const auto one = aRates.find(1);
        for (const auto& [threads, perSecond] : aRates)
            std::printf("%s, threads %d: %.0f %s/s, %.2f times one thread\n", aMix, threads, perSecond, aWhat,
                        one != aRates.end() ? perSecond / one->second : 0.0);
    }

    Samples cache;    // ns per read of the cached table
    Samples pread;    // ns per pread of the same table
    Samples misses;   // reads per second of the miss-heavy mix
    Samples fetches;  // fetches per second of the transaction mix
};

}  // namespace

int main(int argc, char** argv) {
    // Three shuffled repetitions of every run unless the caller chose.
    bench::DefaultRepetitions args(argc, argv, 3);
    benchmark::Initialize(&args.Argc(), args.Argv());
    if (benchmark::ReportUnrecognizedArguments(args.Argc(), args.Argv())) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
