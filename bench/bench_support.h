#pragma once
// What the benchmarks share: fresh folders, a stopwatch, the rates they print at the end, a console reporter
// that keeps each run's time, a table file to build engines on, and checked calls of SQLite's C API (any
// failure prints SQLite's message and aborts: a benchmark that went wrong must not print figures).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/storage/block_file.h"
#include "engine/storage/deadline.h"
#include "engine/storage/storage_engine_registry.h"
#include "engine/storage/table_header.h"
#include "engine/storage/test_transaction.h"

namespace kr::bench {

// The median of the figures of several runs (the mean of the two middle ones for an even count; 0 for none).
template <class T>
T Median(std::vector<T> aValues) {
    if (aValues.empty()) return T{};
    std::sort(aValues.begin(), aValues.end());
    const size_t n = aValues.size();
    return n % 2 != 0 ? aValues[n / 2] : (aValues[n / 2 - 1] + aValues[n / 2]) / 2;
}

// The program's arguments with "--benchmark_repetitions=<aRepetitions>" and random interleaving added
// unless the caller gave either: one run of a step says little on a shared machine.
class DefaultRepetitions {
  public:
    DefaultRepetitions(int aArgc, char** aArgv, int aRepetitions)
        : drRepetitions("--benchmark_repetitions=" + std::to_string(aRepetitions)),
          drArgs(aArgv, aArgv + aArgc) {
        if (!Given(aArgc, aArgv, "--benchmark_repetitions")) drArgs.push_back(drRepetitions.data());
        if (!Given(aArgc, aArgv, "--benchmark_enable_random_interleaving")) drArgs.push_back(drInterleaving);
        drArgc = static_cast<int>(drArgs.size());
        drArgs.push_back(nullptr);
    }
    DefaultRepetitions(const DefaultRepetitions&) = delete;
    DefaultRepetitions& operator=(const DefaultRepetitions&) = delete;
    // For benchmark::Initialize, which takes out the arguments it knows.
    int& Argc() { return drArgc; }
    char** Argv() { return drArgs.data(); }

  private:
    static bool Given(int aArgc, char** aArgv, const char* aFlag) {
        for (int i = 1; i < aArgc; ++i)
            if (std::string_view(aArgv[i]).starts_with(aFlag)) return true;
        return false;
    }
    std::string drRepetitions;
    char drInterleaving[45] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> drArgs;
    int drArgc = 0;
};

// A new empty folder under the system's temporary folder, named from aPrefix.
inline std::filesystem::path NewFolder(const char* aPrefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(aPrefix) + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// A new empty folder that is removed with everything in it when the object goes.
class TempFolder {
  public:
    explicit TempFolder(const char* aPrefix) : fPath(NewFolder(aPrefix)) {}
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(fPath, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& Path() const { return fPath; }

  private:
    std::filesystem::path fPath;
};

// Wall-clock seconds of aWork.
template <class F>
double Seconds(F&& aWork) {
    const auto start = std::chrono::steady_clock::now();
    aWork();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The operations per second of each step, by name, for the summary a benchmark prints at the end.
inline std::map<std::string, double>& Rates() {
    static std::map<std::string, double> rates;
    return rates;
}

// The summary of a benchmark run on both sides: a line per step with the values aValues keeps as
// "<step> ours" and "<step> sqlite" (aUnit names them, "rows/s" or "s") and ours/SQLite.
inline void PrintOursToSQLite(const std::map<std::string, double>& aValues,
                              std::initializer_list<const char*> aSteps, const char* aUnit) {
    const std::string ours = std::string("ours ") + aUnit, sqlite = std::string("sqlite ") + aUnit;
    std::printf("\n%-14s %16s %16s %12s\n", "step", ours.c_str(), sqlite.c_str(), "ours/sqlite");
    for (const char* step : aSteps) {
        const auto value = [&](const char* aSide) {
            const auto it = aValues.find(std::string(step) + " " + aSide);
            return it != aValues.end() ? it->second : 0.0;
        };
        const double a = value("ours"), b = value("sqlite");
        std::printf("%-14s %16.3f %16.3f %12.2f\n", step, a, b, b > 0 ? a / b : 0.0);
    }
}

// Keeps aOperations / aSeconds as the rate of aKey and shows it as the run's counter aCounter (aKey when
// none is given).
inline void ReportRate(benchmark::State& aState, const std::string& aKey, double aOperations, double aSeconds,
                       const char* aCounter = nullptr) {
    const double rate = aOperations / aSeconds;
    Rates()[aKey] = rate;
    aState.counters[aCounter != nullptr ? std::string(aCounter) : aKey] = rate;
}

// The console's report, which also hands each measured run to Keep, for ratios printed at the end.
class KeepingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& aRuns) override {
        ConsoleReporter::ReportRuns(aRuns);
        for (const Run& run : aRuns)
            if (run.run_type == Run::RT_Iteration && run.iterations != 0) Keep(run);
    }

  protected:
    virtual void Keep(const Run& aRun) = 0;
};

// The body of a benchmark program: runs the benchmarks the command line selects (through aReporter, the
// console's when null), then aSummary.
template <class F>
int RunBenchmarks(int aArgc, char** aArgv, F&& aSummary, benchmark::BenchmarkReporter* aReporter = nullptr) {
    benchmark::Initialize(&aArgc, aArgv);
    if (benchmark::ReportUnrecognizedArguments(aArgc, aArgv)) return 1;
    if (aReporter != nullptr)
        benchmark::RunSpecifiedBenchmarks(aReporter);
    else
        benchmark::RunSpecifiedBenchmarks();
    aSummary();
    benchmark::Shutdown();
    return 0;
}

// One new table file "bench.kr1" with its header, in a folder of its own, under a buffer manager with
// aCacheMB of cache; the engines a benchmark measures are created on Files().
class TableFile {
  public:
    TableFile(const char* aPrefix, int64_t aCacheMB) : fFolder(aPrefix) {
        krRegisterStorageSubEngines();
        krSetThreadDeadline(0, true);
        fBm = std::make_unique<TkrBufferManager>(fFolder.Path());
        fBm->SetMaxRAM(aCacheMB);
        fFile = TkrBaseFile::Alloc(true, fFolder.Path() / "bench.kr1", fBm.get());
        fFile->fiKorvidVersion = krTableFormatVersion;
        fFile->fiStreamEngineName = u"kr1xDefault";
        fFile->OpenFile(omReadWrite, smExclusive, false, true);
        fAccess = std::make_unique<TkrBlockAccess>(fFile.get(), nullptr, u"bench", 0);
        fFiles = {fAccess.get()};
        test::TestTransaction t(fBm.get());
        if (fFile->AddHeader(&t, {}, krSignatureKR2) != 0) std::abort();
        t.Commit();
    }
    // The engines built on the file must be gone first.
    ~TableFile() {
        fAccess.reset();
        fBm->RemoveFile(fFile.get());
        fFile->CloseFile();
        fFile.reset();
        fBm.reset();
    }
    TableFile(const TableFile&) = delete;
    TableFile& operator=(const TableFile&) = delete;

    TkrBufferManager* BufferManager() const { return fBm.get(); }
    const std::vector<TkrBlockAccess*>& Files() const { return fFiles; }
    const std::filesystem::path& Folder() const { return fFolder.Path(); }

  private:
    TempFolder fFolder;
    std::unique_ptr<TkrBufferManager> fBm;
    std::unique_ptr<TkrBaseFile> fFile;
    std::unique_ptr<TkrBlockAccess> fAccess;
    std::vector<TkrBlockAccess*> fFiles;
};

inline void Check(int aResult, sqlite3* aDb) {
    if (aResult != SQLITE_OK && aResult != SQLITE_DONE && aResult != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(aDb));
        std::abort();
    }
}

inline void Exec(sqlite3* aDb, const char* aSql) {
    Check(sqlite3_exec(aDb, aSql, nullptr, nullptr, nullptr), aDb);
}

inline sqlite3_stmt* Prepare(sqlite3* aDb, const char* aSql) {
    sqlite3_stmt* statement = nullptr;
    Check(sqlite3_prepare_v2(aDb, aSql, -1, &statement, nullptr), aDb);
    return statement;
}

// Runs aSql (a query of one result row) once per benchmark iteration and reports aRows values per run
// under aKey.
inline void RunSqliteScan(benchmark::State& aState, sqlite3* aDb, const char* aSql, const std::string& aKey,
                          double aRows, const char* aUnit) {
    sqlite3_stmt* query = Prepare(aDb, aSql);
    double seconds = 0;
    for (auto _ : aState) {
        seconds += Seconds([&] {
            Check(sqlite3_step(query) == SQLITE_ROW ? SQLITE_OK : SQLITE_ERROR, aDb);
            benchmark::DoNotOptimize(sqlite3_column_type(query, 0));
            sqlite3_reset(query);
        });
    }
    sqlite3_finalize(query);
    ReportRate(aState, aKey, aRows * static_cast<double>(aState.iterations()), seconds, aUnit);
}

}  // namespace kr::bench
