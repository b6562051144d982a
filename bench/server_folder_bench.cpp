// Opening a database folder of 1,000 tables and listing them: the folder's open (its transaction
// manager reads every table file's LSN and rewrites "krTrans.cfg") followed by the table list, on a
// started engine. The figure to hold is well below one second per open-and-list. The second benchmark
// opens the folder without listing, to show the share of the LSN scan.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/server/server_engine.h"
#include "engine/server/server_folder.h"
#include "platform/string_list.h"
#include "platform/text.h"

namespace {

using namespace kr;

// A folder of its own under the temporary folder, removed afterwards.
struct BenchFolder {
    BenchFolder() {
        std::string name = (std::filesystem::temp_directory_path() / "krfolderbenchXXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp");
        fPath = name;
    }
    ~BenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(fPath, ignored);
    }
    const std::filesystem::path& Path() const { return fPath; }

  private:
    std::filesystem::path fPath;
};

struct FolderOf1000 {
    FolderOf1000() {
        std::vector<char> block(4096, 0);
        for (int i = 0; i < 1000; ++i) {
            const uint64_t lsn = 100 + static_cast<uint64_t>(i);
            for (int b = 0; b < 8; ++b) block[8 + b] = static_cast<char>(lsn >> (8 * b));
            std::ofstream(Dir.Path() / ("Table" + std::to_string(i) + ".kr1"), std::ios::binary)
                .write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        Engine = krNewComponent<TkrServerEngine>();
        Engine->SetMaxRAM(64);
        Engine->SetActive(true);
        Path = os::Utf8ToUtf16(Dir.Path().string()) + u"/";
    }
    BenchFolder Dir;
    TkrComponentOwned<TkrServerEngine> Engine;
    std::u16string Path;
};

void OpenFolder(benchmark::State& aState, bool aList) {
    FolderOf1000 fixture;
    int listed = 0;
    for (auto _ : aState) {
        TkrServerFolder* folder;
        {
            std::lock_guard guard(fixture.Engine->seFoldersPadlock);
            folder = krNewServerObject<TkrServerFolder>(fixture.Engine.get(), fixture.Path);
        }
        if (aList) {
            os::StringList list;
            folder->sfTableGetList(list);
            listed = list.Count();
        }
        folder->Free();
    }
    aState.counters["tables"] = aList ? listed : 1000;
}

void BM_OpenAndListFolderOf1000Tables(benchmark::State& aState) { OpenFolder(aState, true); }
void BM_OpenFolderOf1000Tables(benchmark::State& aState) { OpenFolder(aState, false); }

BENCHMARK(BM_OpenAndListFolderOf1000Tables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenFolderOf1000Tables)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
