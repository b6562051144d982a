// Opening a database folder of 1,000 tables and listing them: the folder's open (its transaction
// manager reads every table file's LSN and rewrites "krTrans.cfg") followed by the table list, on a
// started engine. The figure to hold is well below one second per open-and-list. The second benchmark
// opens the folder without listing, to show the share of the LSN scan; the third opens one table of a
// folder of 1,000 tables, which touches that table's files only.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/server/root_table.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_folder.h"
#include "platform/string_list.h"
#include "platform/text.h"

namespace {

using namespace kr;
using namespace kr::bench;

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
    TempFolder Dir{"krfolderbench"};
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

// Opening one table (its files, dictionary and sub-engines) in a folder of 1,000 real tables and closing
// it again: the work must not grow with the folder. The tables are copies of one built table.
void BM_OpenOneTableOfFolderOf1000(benchmark::State& aState) {
    TempFolder dir("krfolderbench");
    TkrComponentOwned<TkrServerEngine> engine = krNewComponent<TkrServerEngine>();
    engine->SetMaxRAM(64);
    engine->SetActive(true);
    const std::u16string path = os::Utf8ToUtf16(dir.Path().string()) + u"/";
    TkrServerFolder* folder;
    {
        std::lock_guard guard(engine->seFoldersPadlock);
        folder = krNewServerObject<TkrServerFolder>(engine.get(), path);
    }
    TkrDataDictionary dictionary;
    dictionary.FieldsDescriptor().AddField(u"K", u"", krtInt64, 0, 0, false);
    if (folder->sfTableBuild(false, u"Table0", {}, false, dictionary, tsPersistent) != 0)
        throw std::runtime_error("build");
    for (int i = 1; i < 1000; ++i)
        std::filesystem::copy_file(dir.Path() / "Table0.kr1",
                                   dir.Path() / ("Table" + std::to_string(i) + ".kr1"));
    int i = 0;
    for (auto _ : aState) {
        const std::u16string name = u"Table" + os::Utf8ToUtf16(std::to_string(i++ % 1000));
        auto* table =
            krNewServerObject<TkrServerRootTable>(folder, name, omReadWrite, smExclusive, tsPersistent);
        bool readOnly = false;
        if (table->srtOpen(nullptr, {}, false, 0, readOnly) != 0) throw std::runtime_error("open");
        table->Free();
    }
    folder->Free();
}

BENCHMARK(BM_OpenAndListFolderOf1000Tables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenFolderOf1000Tables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenOneTableOfFolderOf1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
