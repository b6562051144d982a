// The segmented BLOB engine streaming: a 64 MB BLOB written in 64 KB pieces in one storage transaction
// (committed and flushed to the disk) and read back in 64 KB pieces after the table was closed and
// opened again, twice (the second read finds what the first left in the cache); the same bytes written
// and read with plain pwrite / pread on a file of their own (fdatasync after writing, like the commit). Both
// files are new, with their names flushed to the folder before the timing, so that each side flushes its file
// alone. The plain file is also written a second time with its writing to the device started after each
// megabyte (sync_file_range), as our large writes start theirs, for the ratio against a writer that does
// so. Prints MB per second of each and the ratios, and how the BLOB write's time splits into the writes,
// the commit and the last flush; the processor time of each step (user and system, of the benchmark's
// thread) is given too, as it moves less than the elapsed time on a loaded machine. Each side runs five
// times in a shuffled order unless told otherwise; the rates and ratios printed are of the medians.
//
// The interleaved lines do the same steps on the same kinds of files, but the two sides take turns piece by
// piece: our write (or read) of a piece, then the plain file's pwrite (or pread) of the same piece, each
// timed alone and summed per side, with the commit and its flush added to our sum and the fdatasync to the
// plain file's. A read phase lasts some 10 ms, so that on a shared machine a phase timed apart may meet a
// quiet or a busy moment and the ratio of two such phases swings by half; taking turns puts both sides in
// the same moments, and the ratio of the sums (a median of the runs) holds within a few percent.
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
// The requests of the interleaved line of large reads, and how often that line reads the BLOB (16 requests
// take some 8 ms, few enough for one busy moment to move the ratio by a fifth).
constexpr uint32_t kLargePiece = 4 * 1024 * 1024;
constexpr int kLargePasses = 4;
constexpr uint32_t kTotal = 64 * 1024 * 1024;

// The rates of every run of each step (MB per second).
std::map<std::string, std::vector<double>>& Rates() {
    static std::map<std::string, std::vector<double>> rates;
    return rates;
}

// The ratio of the two sides' sums in every run of each interleaved step: the plain file's time over ours, so
// that above 1 we are the faster, as with the rates' ratios.
std::map<std::string, std::vector<double>>& Ratios() {
    static std::map<std::string, std::vector<double>> ratios;
    return ratios;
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
const uint8_t* Piece(uint32_t aIndex, uint32_t aPieceBytes = kPiece) {
    return Source().data() + size_t{aIndex} * aPieceBytes;
}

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

// Reads piece aIndex (of aPieceBytes) of BLOB aNr into aStream; whether it came back whole, ending as
// written.
bool ReadPiece(Table& aTable, int64_t aNr, uint32_t aIndex, os::BytesStream& aStream,
               uint32_t aPieceBytes = kPiece) {
    aStream.Clear();
    if (aTable.engine->Read(nullptr, aNr, aIndex * aPieceBytes, aPieceBytes, {}, aStream) != 0) std::abort();
    benchmark::DoNotOptimize(aStream.Bytes().data());
    return aStream.Bytes().size() == aPieceBytes &&
           aStream.Bytes()[aPieceBytes - 1] == Piece(aIndex, aPieceBytes)[aPieceBytes - 1];
}

// The plain file's read buffer, on a page of its own: a copy out of the file cache runs several times slower
// into a target a few bytes above the source's place in its page, so that the peer would read at the mercy
// of where the heap puts its buffer.
std::unique_ptr<uint8_t[], void (*)(uint8_t*)> PageAlignedPiece(uint32_t aPieceBytes = kPiece) {
    return {static_cast<uint8_t*>(::operator new[](aPieceBytes, std::align_val_t{4096})),
            [](uint8_t* aBytes) { ::operator delete[](aBytes, std::align_val_t{4096}); }};
}

// The plain file, new, with its name made durable before the timing: its flush then writes the file alone.
int NewPlainFile(const Folder& aFolder) {
    const std::string name = (aFolder.path / "plain.bin").string();
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    os::FlushFolder(aFolder.path);
    return fd;
}

void PwritePiece(int aFd, uint32_t aIndex) {
    if (::pwrite(aFd, Piece(aIndex), kPiece, static_cast<off_t>(aIndex) * kPiece) != kPiece) std::abort();
}

// Checks the piece's last byte against the source, as ReadPiece does: both sides pay the same look into
// the source's memory inside the timing.
bool PreadPiece(int aFd, uint8_t* aBuffer, uint32_t aIndex, uint32_t aPieceBytes = kPiece) {
    if (::pread(aFd, aBuffer, aPieceBytes, static_cast<off_t>(aIndex) * aPieceBytes) !=
        static_cast<ssize_t>(aPieceBytes))
        std::abort();
    benchmark::DoNotOptimize(aBuffer);
    return aBuffer[aPieceBytes - 1] == Piece(aIndex, aPieceBytes)[aPieceBytes - 1];
}

// Seconds of each side of an interleaved step.
struct Sums {
    double ours = 0;
    double peer = 0;
};

// Runs aOurs(i) and aPeer(i) for every piece i, each timed alone and added to its side's sum. Which side goes
// first alternates piece by piece, so that neither finds the source piece in the processor's cache more
// often than the other.
template <class O, class P>
void TakeTurns(Sums& aSums, O&& aOurs, P&& aPeer, uint32_t aPieceBytes = kPiece) {
    for (uint32_t i = 0; i < kTotal / aPieceBytes; ++i) {
        for (const bool ours : {i % 2 == 0, i % 2 != 0}) {
            const auto start = std::chrono::steady_clock::now();
            ours ? aOurs(i) : aPeer(i);
            (ours ? aSums.ours : aSums.peer) += Since(start);
        }
    }
}

// The rates of both sides of an interleaved step and the ratio of their sums.
void ReportTurns(benchmark::State& aState, const std::string& aOurs, const std::string& aPeer,
                 const std::string& aBudget, const Sums& aSums) {
    Rates()[aOurs + " interleaved" + aBudget].push_back(kTotal / aSums.ours / (1024.0 * 1024.0));
    Rates()[aPeer + " interleaved" + aBudget].push_back(kTotal / aSums.peer / (1024.0 * 1024.0));
    Ratios()[aOurs + " / " + aPeer + aBudget].push_back(aSums.peer / aSums.ours);
    aState.counters[aOurs + " / " + aPeer] = aSums.peer / aSums.ours;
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
            for (uint32_t i = 0; i < kTotal / kPiece; ++i) same = ReadPiece(table, nr, i, stream) && same;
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
        const int fd = NewPlainFile(folder);
        double cpu = ThreadCpuMs();
        auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kTotal / kPiece; ++i) PwritePiece(fd, i);
        ::fdatasync(fd);
        Report(aState, "pwrite", Since(start));
        aState.counters["pwrite_cpu_ms"] = ThreadCpuMs() - cpu;
        const auto buffer = PageAlignedPiece();
        bool same = true;
        cpu = ThreadCpuMs();
        start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kTotal / kPiece; ++i) same = PreadPiece(fd, buffer.get(), i) && same;
        Report(aState, "pread", Since(start));
        aState.counters["pread_cpu_ms"] = ThreadCpuMs() - cpu;
        ::close(fd);
        if (!same) aState.SkipWithError("the plain file did not read back");
        // The plain file again, its writing to the device started after each megabyte, as our large
        // writes start theirs: the peer of a writer that knows this trick.
        Folder early;
        const int earlyFd = NewPlainFile(early);
        start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kTotal / kPiece; ++i) {
            PwritePiece(earlyFd, i);
            constexpr uint32_t kPiecesPerMB = (1 << 20) / kPiece;
            if ((i + 1) % kPiecesPerMB == 0)
                ::sync_file_range(earlyFd, static_cast<off_t>(i + 1 - kPiecesPerMB) * kPiece, 1 << 20,
                                  SYNC_FILE_RANGE_WRITE);
        }
        ::fdatasync(earlyFd);
        Report(aState, "pwrite, write-back started", Since(start));
        ::close(earlyFd);
    }
}

// The steps of both, taking turns piece by piece in one folder (argument: the cache budget, as above). Each
// side's file is new with its name flushed before the timing; the reads find the plain file in the system's
// file cache and ours after the table was closed and opened again, as the lines timed apart do. Then the
// table is closed and opened again once more, and both sides read the BLOB in requests of 4 MB, taking
// turns request by request, kLargePasses times over.
void BM_Interleaved(benchmark::State& aState) {
    Source();
    const auto maxRAM = static_cast<int32_t>(aState.range(0));
    const std::string budget = " (" + std::to_string(maxRAM) + " MB)";
    // Which side flushes first alternates run by run: the later flush may find part of its file written out
    // by the system meanwhile.
    static bool oursFirst = true;
    for (auto _ : aState) {
        Folder folder;
        const int fd = NewPlainFile(folder);
        int64_t nr = 0;
        {
            Table table(folder.path, true, maxRAM);
            table.file->FlushFile(true, nullptr);
            Sums sums;
            test::TestTransaction t(table.bm.get());
            sums.ours += bench::Seconds([&] { table.engine->AddBlob(&t, nr); });
            TakeTurns(
                sums, [&](uint32_t i) { table.engine->Write(&t, nr, i * kPiece, kPiece, Piece(i)); },
                [&](uint32_t i) { PwritePiece(fd, i); });
            const auto flushOurs = [&] {
                sums.ours += bench::Seconds([&] {
                    t.Commit();
                    table.file->FlushFile(true, nullptr);
                });
            };
            const auto flushPeer = [&] { sums.peer += bench::Seconds([&] { ::fdatasync(fd); }); };
            if (oursFirst) flushOurs();
            flushPeer();
            if (!oursFirst) flushOurs();
            oursFirst = !oursFirst;
            ReportTurns(aState, "BLOB write", "pwrite", budget, sums);
        }
        bool same = true;
        bool peerSame = true;
        {
            Table table(folder.path, false, maxRAM);
            os::BytesStream stream;
            stream.Reserve(kPiece);
            const auto buffer = PageAlignedPiece();
            for (const char* step : {"BLOB read", "BLOB read again"}) {
                Sums sums;
                TakeTurns(
                    sums, [&](uint32_t i) { same = ReadPiece(table, nr, i, stream) && same; },
                    [&](uint32_t i) { peerSame = PreadPiece(fd, buffer.get(), i) && peerSame; });
                ReportTurns(aState, step, step == std::string("BLOB read") ? "pread" : "pread again", budget,
                            sums);
            }
        }
        {
            // Closed and opened again: the large requests find nothing of the BLOB in our cache either.
            Table large(folder.path, false, maxRAM);
            os::BytesStream largeStream;
            largeStream.Reserve(kLargePiece);
            const auto largeBuffer = PageAlignedPiece(kLargePiece);
            Sums sums;
            for (int pass = 0; pass < kLargePasses; ++pass)
                TakeTurns(
                    sums,
                    [&](uint32_t i) { same = ReadPiece(large, nr, i, largeStream, kLargePiece) && same; },
                    [&](uint32_t i) {
                        peerSame = PreadPiece(fd, largeBuffer.get(), i, kLargePiece) && peerSame;
                    },
                    kLargePiece);
            sums.ours /= kLargePasses;  // the rates are of one read of the BLOB
            sums.peer /= kLargePasses;
            ReportTurns(aState, "BLOB read, 4 MB requests", "pread, 4 MB", budget, sums);
        }
        ::close(fd);
        if (!same) aState.SkipWithError("the BLOB did not read back");
        if (!peerSame) aState.SkipWithError("the plain file did not read back");
    }
}

BENCHMARK(BM_BlobStream)->Arg(256)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interleaved)->Arg(256)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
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
        std::printf("  %-38s %10.1f  (%zu runs)\n", step.c_str(), kr::bench::Median(rates), rates.size());
    const auto ratio = [](const std::string& aOurs, const char* aPeer) {
        const auto o = Rates().find(aOurs);
        const auto p = Rates().find(aPeer);
        if (o != Rates().end() && p != Rates().end())
            std::printf("  %s / %s: %.2f\n", aOurs.c_str(), aPeer,
                        kr::bench::Median(o->second) / kr::bench::Median(p->second));
    };
    for (const char* budget : {" (256 MB)", " (10 MB)"}) {
        ratio(std::string("BLOB write") + budget, "pwrite");
        ratio(std::string("BLOB write") + budget, "pwrite, write-back started");
        ratio(std::string("BLOB read") + budget, "pread");
        ratio(std::string("BLOB read again") + budget, "pread");
    }
    std::printf(
        "\nInterleaved, the plain file's time over ours (the ratio of the rates): median [lowest, "
        "highest]\n");
    for (const auto& [step, ratios] : Ratios())
        std::printf("  %-38s %5.2f  [%.2f, %.2f]\n", step.c_str(), kr::bench::Median(ratios),
                    *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()));
    benchmark::Shutdown();
    return 0;
}
