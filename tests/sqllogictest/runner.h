#pragma once
// Runs sqllogictest scripts on one back end.
//
// Each script gets a fresh database. A record passes when the engine answers as the record expects;
// records that "skipif"/"onlyif" keep from this engine are skipped; "halt" ends the script. Every
// failure is written as "<script>:<line>: <what went wrong>", the line being that of the wrong expected
// value where one value differs, else that of the record; a failed query also shows what the engine
// gave, as values, or as a hash line when there are more values than the hash threshold.
#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>

#include "tests/sqllogictest/backend.h"

namespace kr::slt {

struct RunOptions {
    std::chrono::milliseconds RecordTimeout{60000};  // the deadline of each record
};

struct ScriptReport {
    int Passed = 0;
    int Failed = 0;
    int Skipped = 0;
    double Seconds = 0;
    bool Halted = false;
};

ScriptReport RunScript(Backend& backend, const std::string& name, std::string_view text, const RunOptions& options,
                       std::ostream& log);

// "<name>: N passed, N failed, N skipped, S.SSS s" (plus ", halted" when a halt ended it).
std::string ReportLine(const std::string& name, const ScriptReport& report);

}  // namespace kr::slt
