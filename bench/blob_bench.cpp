// The segmented BLOB engine streaming: a 64 MB BLOB written in 64 KB pieces in one storage transaction
// (committed and flushed to the disk) and read back in 64 KB pieces after the table was closed and
// opened again, twice (the second read finds what the first left in the cache); the same bytes written
// and read with plain pwrite / pread on a file of their own (fdatasync after writing, like the commit). Both
// files are new, with their names flushed to the folder before the timing, so that each side flushes its file
// alone. Prints MB per second of each and the ratios, and how the BLOB write's time splits into the writes,
// the commit and the last flush; the processor time of each step (user and system, of the benchmark's
// thread) is given too, as it moves less than the elapsed time on a loaded machine. Each side runs five
// times in a shuffled order unless told otherwise; the rates and ratios printed are of the medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/storage/blob_engine.h"
#include "engine/storage/block_file.h"
#include "engine/storage/deadline.h"
#include "engine/storage/table_header.h"
#include "engine/storage/test_transaction.h"
#include "platform/file.h"
#include "platform/stream.h"

namespace {

using namespace kr;

constexpr uint32_t kPiece = 64 * 1024;
constexpr uint32_t kTotal = 64 * 1024 * 1024;

// The rates of every run of each step (MB per second).
std::map<std::string, std::vector<double>>& Rates() {
    static std::map<std::string, std::vector<double>> rates;
    return rates;
}

// The bytes written, made before any timing starts: both sides copy them from the same memory.
const std::vector<uint8_t>& Source() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(kTotal);
        for (uint32_t i = 0; i < kTotal; ++i) b[i] = static_cast<uint8_t>(i * 31 + (i >> 16));
        return b;
    }();
    return bytes;
}
const uint8_t* Piece(uint32_t aIndex) { return Source().data() + size_t{aIndex} * kPiece; }

struct Folder {
    std::filesystem::path path;
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kr_blob_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// A table file with the default BLOB engine, a cache budget of aMaxRAM megabytes and temporary storage.
struct Table {
    std::unique_ptr<TkrBufferManager> bm;
    std::unique_ptr<TkrBaseFile> file;
    std::unique_ptr<TkrBlockAccess> access;
    std::vector<TkrBlockAccess*> files;
    std::unique_ptr<TkrDataDictionary> dictionary;
    std::unique_ptr<TkrBaseBlobEngine> engine;

    Table(const std::filesystem::path& aFolder, bool aCreate, int32_t aMaxRAM) {
        krRegisterStorageSubEngines();
        krSetThreadDeadline(0, true);
        bm = std::make_unique<TkrBufferManager>(aFolder);
        bm->SetMaxRAM(aMaxRAM);
        // Temporary storage as the server engine has it: a transaction beyond the budget spills into it.
        bm->SetTempStoreSize(1024);
        dictionary = std::make_unique<TkrDataDictionary>();
        auto& blob = static_cast<TkrHeapBlobDescriptor&>(dictionary->AddBlobDescriptor());
        blob.AddHeapDescriptor().AddBlockHeapDescriptor();
        file = TkrBaseFile::Alloc(true, aFolder / "bench.kr1", bm.get());
        test::TestTransaction t(bm.get());
        if (aCreate) {
            file->fiKorvidVersion = krTableFormatVersion;
            file->fiStreamEngineName = u"kr1xDefault";
            file->OpenFile(omReadWrite, smExclusive, false, true);
            if (file->AddHeader(&t, {}, krSignatureKR2) != 0) std::abort();
        } else {
            file->OpenFile(omReadWrite, smExclusive, false, false);
            void* header = nullptr;
            TkrReleaseMethod release;
            bool readOnly = false;
            if (bm->AddFile(file.get(), nullptr, {}, false, release, header, readOnly) != 0) std::abort();
            release(header);
        }
        access = std::make_unique<TkrBlockAccess>(file.get(), nullptr, u"bench", 0);
        files = {access.get()};
        engine = TkrBaseBlobEngine::CreateEngine(*dictionary, files, aCreate ? &t : nullptr);
        t.Commit();
    }
    ~Table() {
        engine.reset();
        bm->RemoveFile(file.get());
        file->CloseFile();
    }
};

void Report(benchmark::State& aState, const std::string& aKey, double aSeconds) {
    const double rate = kTotal / aSeconds / (1024.0 * 1024.0);
    Rates()[aKey].push_back(rate);
    aState.counters["MB_per_second"] = rate;
}

// Page faults of the process so far: fresh memory that a step touches shows in them.
long Faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

double Since(std::chrono::steady_clock::time_point aStart) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - aStart).count();
}

// The processor time of this thread so far, in milliseconds (user and system): on a loaded machine it
// moves less than the elapsed time.
double ThreadCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Argument: the cache budget in megabytes (256: the whole BLOB stays in the cache; 10: the default).
void BM_BlobStream(benchmark::State& aState) {
    Source();
    const auto maxRAM = static_cast<int32_t>(aState.range(0));
    const std::string budget = " (" + std::to_string(maxRAM) + " MB)";
    for (auto _ : aState) {
        Folder folder;
        int64_t nr = 0;
        {
            Table table(folder.path, true, maxRAM);
            // The new file's name is made durable before the timing, as the plain file's is: both sides
            // then flush the file alone.
            table.file->FlushFile(true, nullptr);
            const long faults = Faults();
            const double cpu = ThreadCpuMs();
            const auto start = std::chrono::steady_clock::now();
            test::TestTransaction t(table.bm.get());
            table.engine->AddBlob(&t, nr);
            for (uint32_t i = 0; i < kTotal / kPiece; ++i)
                table.engine->Write(&t, nr, i * kPiece, kPiece, Piece(i));
            const double written = Since(start);
            t.Commit();
            const double committed = Since(start);
            table.file->FlushFile(true, nullptr);  // durable, as the plain file after its fdatasync
            Report(aState, "BLOB write" + budget, Since(start));
            // Where the write's time goes: the writes into the transaction, its commit, the last flush.
            aState.counters["write_ms"] = written * 1000;
            aState.counters["commit_ms"] = (committed - written) * 1000;
            aState.counters["flush_ms"] = (Since(start) - committed) * 1000;
            aState.counters["write_faults"] = static_cast<double>(Faults() - faults);
            aState.counters["write_cpu_ms"] = ThreadCpuMs() - cpu;
        }
        Table table(folder.path, false, maxRAM);
        os::BytesStream stream;
        stream.Reserve(kPiece);
        bool same = true;
        // The first read finds nothing in the cache; the second finds what the first left there.
        for (const char* step : {"BLOB read", "BLOB read again"}) {
            const long faults = Faults();
            const double cpu = ThreadCpuMs();
            const auto start = std::chrono::steady_clock::now();
            for (uint32_t i = 0; i < kTotal / kPiece; ++i) {
                stream.Clear();
                if (table.engine->Read(nullptr, nr, i * kPiece, kPiece, {}, stream) != 0) std::abort();
                benchmark::DoNotOptimize(stream.Bytes().data());
                same = same && stream.Bytes().size() == kPiece &&
                       stream.Bytes()[kPiece - 1] == Piece(i)[kPiece - 1];
            }
            Report(aState, step + budget, Since(start));
            const bool again = step != std::string("BLOB read");
            aState.counters[again ? "read_again_cpu_ms" : "read_cpu_ms"] = ThreadCpuMs() - cpu;
            if (!again) aState.counters["read_faults"] = static_cast<double>(Faults() - faults);
        }
        stream.Clear();
        table.engine->Read(nullptr, nr, kTotal / 2, kPiece, {}, stream);
        same = same && std::equal(stream.Bytes().begin(), stream.Bytes().end(), Piece(kTotal / 2 / kPiece));
        if (!same) aState.SkipWithError("the BLOB did not read back");
    }
}

void BM_PlainFile(benchmark::State& aState) {
    Source();
    for (auto _ : aState) {
        Folder folder;
        const std::string name = (folder.path / "plain.bin").string();
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        os::FlushFolder(folder.path);
        double cpu = ThreadCpuMs();
        auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kTotal / kPiece; ++i)
            if (::pwrite(fd, Piece(i), kPiece, static_cast<off_t>(i) * kPiece) != kPiece) std::abort();
        ::fdatasync(fd);
        Report(aState, "pwrite", Since(start));
        aState.counters["pwrite_cpu_ms"] = ThreadCpuMs() - cpu;
        // On a page of its own: a copy out of the file cache runs several times slower into a target a few
        // bytes above the source's place in its page, so that the peer would read at the mercy of where
        // the heap puts its buffer.
        const auto buffer = std::unique_ptr<uint8_t[], void (*)(uint8_t*)>(
            static_cast<uint8_t*>(::operator new[](kPiece, std::align_val_t{4096})),
            [](uint8_t* aBytes) { ::operator delete[](aBytes, std::align_val_t{4096}); });
        cpu = ThreadCpuMs();
        start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kTotal / kPiece; ++i) {
            if (::pread(fd, buffer.get(), kPiece, static_cast<off_t>(i) * kPiece) != kPiece) std::abort();
            benchmark::DoNotOptimize(buffer.get());
        }
        Report(aState, "pread", Since(start));
        aState.counters["pread_cpu_ms"] = ThreadCpuMs() - cpu;
        ::close(fd);
    }
}

BENCHMARK(BM_BlobStream)->Arg(256)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFile)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Five shuffled repetitions of each side unless the caller chose: a single flush of either side can
    // take several times its usual time on a shared machine.
    kr::bench::DefaultRepetitions args(argc, argv, 5);
    benchmark::Initialize(&args.Argc(), args.Argv());
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nMB per second (64 MB in 64 KB pieces), medians of the runs:\n");
    for (const auto& [step, rates] : Rates())
        std::printf("  %-22s %10.1f  (%zu runs)\n", step.c_str(), kr::bench::Median(rates), rates.size());
    const auto ratio = [](const std::string& aOurs, const char* aPeer) {
        const auto o = Rates().find(aOurs);
        const auto p = Rates().find(aPeer);
        if (o != Rates().end() && p != Rates().end())
            std::printf("  %s / %s: %.2f\n", aOurs.c_str(), aPeer,
                        kr::bench::Median(o->second) / kr::bench::Median(p->second));
    };
    for (const char* budget : {" (256 MB)", " (10 MB)"}) {
        ratio(std::string("BLOB write") + budget, "pwrite");
        ratio(std::string("BLOB read") + budget, "pread");
        ratio(std::string("BLOB read again") + budget, "pread");
    }
    benchmark::Shutdown();
    return 0;
}
