#pragma once
// What the benchmarks share: a fresh folder, a stopwatch, and checked calls of SQLite's C API (any
// failure prints SQLite's message and aborts: a benchmark that went wrong must not print figures).
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kr::bench {

// A new empty folder under the system's temporary folder, named from aPrefix.
inline std::filesystem::path NewFolder(const char* aPrefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(aPrefix) + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// Wall-clock seconds of aWork.
template <class F>
double Seconds(F&& aWork) {
    const auto start = std::chrono::steady_clock::now();
    aWork();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline void Check(int aResult, sqlite3* aDb) {
    if (aResult != SQLITE_OK && aResult != SQLITE_DONE && aResult != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(aDb));
        std::abort();
    }
}

inline void Exec(sqlite3* aDb, const char* aSql) { Check(sqlite3_exec(aDb, aSql, nullptr, nullptr, nullptr), aDb); }

inline sqlite3_stmt* Prepare(sqlite3* aDb, const char* aSql) {
    sqlite3_stmt* statement = nullptr;
    Check(sqlite3_prepare_v2(aDb, aSql, -1, &statement, nullptr), aDb);
    return statement;
}

}  // namespace kr::bench
