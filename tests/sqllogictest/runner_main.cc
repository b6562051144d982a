// sqllogictest: runs sqllogictest scripts on one engine.
//
//   sqllogictest [--engine sqlite|korvid|korvid-remote] [--timeout SECONDS] [PATH...]
//
// A PATH is a script or a folder searched for *.test scripts. Without paths the runner takes the folder
// that KR_SLT_DIR names, or, when that is not set, the scripts kept in the tree. It prints one line per
// script and "N passed, N failed" at the end; the exit code is 0 when no record failed, 1 when one
// did, 2 when the runner could not start.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sqllogictest/backend.h"
#include "tests/sqllogictest/runner.h"

namespace fs = std::filesystem;

namespace {

int Usage(const std::string& problem) {
    std::cerr << "sqllogictest: " << problem << "\n"
              << "usage: sqllogictest [--engine sqlite|korvid|korvid-remote] [--timeout SECONDS] [PATH...]\n";
    return 2;
}

void Collect(const fs::path& path, std::vector<fs::path>& scripts) {
    if (!fs::is_directory(path)) {
        scripts.push_back(path);
        return;
    }
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        if (entry.is_regular_file() && entry.path().extension() == ".test") found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    scripts.insert(scripts.end(), found.begin(), found.end());
}

}  // namespace

int main(int argc, char** argv) {
    std::string engine = "sqlite";
    kr::slt::RunOptions options;
    std::vector<fs::path> paths;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--engine" || arg == "--timeout") && i + 1 == argc) return Usage(arg + " needs a value");
        if (arg == "--engine") {
            engine = argv[++i];
        } else if (arg == "--timeout") {
            char* end = nullptr;
            double seconds = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(seconds > 0)) return Usage("--timeout needs a number of seconds above 0");
            options.RecordTimeout = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
        } else if (arg.starts_with("--")) {
            return Usage("unknown option " + arg);
        } else {
            paths.emplace_back(arg);
        }
    }
    if (paths.empty()) {
        const char* dir = std::getenv("KR_SLT_DIR");
        paths.emplace_back(dir && *dir ? dir : KR_SLT_SCRIPTS_DIR);
    }
    std::unique_ptr<kr::slt::Backend> backend;
    std::vector<fs::path> scripts;
    try {
        backend = kr::slt::MakeBackend(engine);
        for (const fs::path& p : paths) {
            if (!fs::exists(p)) return Usage("no script or folder " + p.string());
            Collect(p, scripts);
        }
    } catch (const std::exception& e) {
        std::cerr << "sqllogictest: " << e.what() << '\n';
        return 2;
    }
    if (scripts.empty()) return Usage("no *.test scripts found");

    int passed = 0, failed = 0;
    for (const fs::path& script : scripts) {
        std::ifstream in(script, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (!in.is_open()) {
            std::cout << script.string() << ": cannot be read\n";
            ++failed;
            continue;
        }
        try {
            kr::slt::ScriptReport report = kr::slt::RunScript(*backend, script.string(), text.str(), options, std::cout);
            std::cout << kr::slt::ReportLine(script.string(), report) << std::endl;
            passed += report.Passed;
            failed += report.Failed;
        } catch (const std::exception& e) {
            std::cout << script.string() << ": " << e.what() << std::endl;
            ++failed;
        }
    }
    std::cout << passed << " passed, " << failed << " failed" << std::endl;
    return failed == 0 ? 0 : 1;
}
