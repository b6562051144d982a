// The segmented BLOB engine streaming: a 64 MB BLOB written in 64 KB pieces in one storage transaction
// (committed, so the blocks reach the file and the disk) and read back in 64 KB pieces after the table was
// closed and opened again; the same bytes written and read with plain pwrite / pread on a file of their
// own (fdatasync after writing, like the commit). Prints MB per second of each and the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/storage/blob_engine.h"
#include "engine/storage/block_file.h"
#include "engine/storage/test_transaction.h"
#include "engine/storage/deadline.h"
#include "engine/storage/table_header.h"
#include "platform/stream.h"

namespace {

using namespace kr;

constexpr uint32_t kPiece = 64 * 1024;
constexpr uint32_t kTotal = 64 * 1024 * 1024;

std::map<std::string, double>& Rates() {
    static std::map<std::string, double> rates;
    return rates;
}

std::vector<uint8_t> Piece(uint32_t aIndex) {
    std::vector<uint8_t> bytes(kPiece);
    for (uint32_t i = 0; i < kPiece; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + aIndex);
    return bytes;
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

// A table file with the default BLOB engine; the cache holds the whole BLOB (256 MB budget).
struct Table {
    std::unique_ptr<TkrBufferManager> bm;
    std::unique_ptr<TkrBaseFile> file;
    std::unique_ptr<TkrBlockAccess> access;
    std::vector<TkrBlockAccess*> files;
    std::unique_ptr<TkrDataDictionary> dictionary;
    std::unique_ptr<TkrBaseBlobEngine> engine;

    Table(const std::filesystem::path& aFolder, bool aCreate) {
        krRegisterStorageSubEngines();
        krSetThreadDeadline(0, true);
        bm = std::make_unique<TkrBufferManager>(aFolder);
        bm->SetMaxRAM(256);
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
    Rates()[aKey] = rate;
    aState.counters["MB_per_second"] = rate;
}

double Since(std::chrono::steady_clock::time_point aStart) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - aStart).count();
}

void BM_BlobStream(benchmark::State& aState) {
    const std::vector<uint8_t> first = Piece(0);
    for (auto _ : aState) {
        Folder folder;
        int64_t nr = 0;
        {
            Table table(folder.path, true);
            const auto start = std::chrono::steady_clock::now();
            test::TestTransaction t(table.bm.get());
            table.engine->AddBlob(&t, nr);
            for (uint32_t i = 0; i < kTotal / kPiece; ++i) {
                const std::vector<uint8_t> piece = Piece(i);
                table.engine->Write(&t, nr, i * kPiece, kPiece, piece.data());
            }
            t.Commit();
            Report(aState, "BLOB write", Since(start));
        }
        Table table(folder.path, false);
        os::BytesStream stream;
        stream.Reserve(kPiece);
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kTotal / kPiece; ++i) {
            stream.Clear();
            if (table.engine->Read(nullptr, nr, i * kPiece, kPiece, {}, stream) != 0) std::abort();
            benchmark::DoNotOptimize(stream.Bytes().data());
        }
        Report(aState, "BLOB read", Since(start));
        stream.Clear();
        table.engine->Read(nullptr, nr, 0, kPiece, {}, stream);
        if (stream.Bytes() != first) aState.SkipWithError("the BLOB did not read back");
    }
}

void BM_PlainFile(benchmark::State& aState) {
    for (auto _ : aState) {
        Folder folder;
        const std::string name = (folder.path / "plain.bin").string();
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kTotal / kPiece; ++i) {
            const std::vector<uint8_t> piece = Piece(i);
            if (::pwrite(fd, piece.data(), kPiece, static_cast<off_t>(i) * kPiece) != kPiece) std::abort();
        }
        ::fdatasync(fd);
        Report(aState, "pwrite", Since(start));
        std::vector<uint8_t> buffer(kPiece);
        start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kTotal / kPiece; ++i) {
            if (::pread(fd, buffer.data(), kPiece, static_cast<off_t>(i) * kPiece) != kPiece) std::abort();
            benchmark::DoNotOptimize(buffer.data());
        }
        Report(aState, "pread", Since(start));
        ::close(fd);
    }
}

BENCHMARK(BM_BlobStream)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFile)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nMB per second (64 MB in 64 KB pieces):\n");
    for (const auto& [step, rate] : Rates()) std::printf("  %-12s %10.1f\n", step.c_str(), rate);
    const auto ratio = [](const char* aOurs, const char* aPeer) {
        const auto o = Rates().find(aOurs);
        const auto p = Rates().find(aPeer);
        if (o != Rates().end() && p != Rates().end())
            std::printf("  %s / %s: %.2f\n", aOurs, aPeer, o->second / p->second);
    };
    ratio("BLOB write", "pwrite");
    ratio("BLOB read", "pread");
    benchmark::Shutdown();
    return 0;
}
