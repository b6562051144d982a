/*
 * Replays a parsed script on a freshly opened back end and tallies how its records end. RunScript
 * owns the loop and decides what counts, while a ScriptRun executes the records and writes
 * failures to the log. A query passes four gates in order: the engine's success, the column count,
 * the expected values, then the label. The hash threshold and the label table live in ScriptRun,
 * so they carry over from record to record but not from script to script. An exception from the
 * back end is not caught here and ends the script.
 */
#include "tests/sqllogictest/runner.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>

#include "tests/sqllogictest/render.h"
#include "tests/sqllogictest/script.h"

namespace kr::slt {
namespace {

constexpr size_t kShownValues = 40;

std::string ErrorOf(const Outcome& o) { return "[" + std::to_string(o.ErrorCode) + "] " + o.ErrorText; }

void ShowSql(std::ostream& log, const std::string& sql) {
    log << "    ";
    for (char c : sql) {
        log << c;
        if (c == '\n') log << "    ";
    }
    log << '\n';
}

// A threshold of 0 turns the hash form off. With a threshold of 4, five values print as one hash
// line while four are listed; with no threshold, 45 values show the first 40 and then "... 5
// more".
void ShowActual(std::ostream& log, const std::vector<std::string>& values, int64_t threshold) {
    log << "  the engine gave:\n";
    if (threshold > 0 && values.size() > static_cast<size_t>(threshold)) {
        log << "    " << HashLine(values) << '\n';
        return;
    }
    for (size_t i = 0; i < values.size() && i < kShownValues; ++i) log << "    " << values[i] << '\n';
    if (values.size() > kShownValues) log << "    ... " << values.size() - kShownValues << " more\n";
}

class ScriptRun {
public:
    ScriptRun(Backend& backend, const std::string& name, const RunOptions& options, std::ostream& log)
        : fBackend(backend), fName(name), fOptions(options), fLog(log) {}

    // Answers false when the record failed.
    bool Statement(const Record& r) {
        // The deadline starts anew for each record, so a slow one takes no time from the next.
        Outcome o = fBackend.Execute(r.Sql, Clock::now() + fOptions.RecordTimeout);
        if (r.Kind == RecordKind::StatementOk && !o.Ok) return Fail(r.Line, "statement failed: " + ErrorOf(o), r.Sql);
        if (r.Kind == RecordKind::StatementError && o.Ok)
            return Fail(r.Line, "statement succeeded, but an error was expected", r.Sql);
        return true;
    }

    bool Query(const Record& r) {
        Outcome o = fBackend.Query(r.Sql, Clock::now() + fOptions.RecordTimeout);
        if (!o.Ok) return Fail(r.Line, "query failed: " + ErrorOf(o), r.Sql);
        if (o.ColumnCount != r.Types.size())
            return Fail(r.Line,
                        "query returned " + std::to_string(o.ColumnCount) + " columns, the record has " +
                            std::to_string(r.Types.size()) + " types",
                        r.Sql);
        // RenderResult needs one type letter for each value of a row, which the column count check
        // above has settled.
        std::vector<std::string> values = RenderResult(o.Rows, r.Types, r.Sort);
        bool ok = true;
        if (r.HasExpected) ok = Compare(r, values);
        // The label is looked at only when the expected values match. The first such result is
        // stored with its line; emplace leaves that entry alone afterwards, so later results are
        // compared with the first one.
        if (ok && !r.Label.empty()) {
            std::string hash = HashValues(values);
            auto [it, added] = fLabels.emplace(r.Label, std::make_pair(hash, r.Line));
            if (!added && it->second.first != hash) {
                ok = Fail(r.Line,
                          "result differs from that of label " + r.Label + " at line " +
                              std::to_string(it->second.second),
                          r.Sql);
            }
        }
        if (!ok) ShowActual(fLog, values, fThreshold);
        return ok;
    }

    void SetThreshold(int64_t t) { fThreshold = t; }

    bool Fail(int line, const std::string& message, const std::string& sql) {
        fLog << fName << ':' << line << ": " << message << '\n';
        if (!sql.empty()) ShowSql(fLog, sql);
        return false;
    }

private:
    // Walks the shared length first, so that a wrong value is reported at its own line before a
    // difference in count. Expected 1, 3 against 1, 2 names the line of the 3; expected 1 against
    // 1, 2 gets through the loop and fails on the count.
    bool Compare(const Record& r, const std::vector<std::string>& values) {
        if (r.ExpectHash) {
            if (values.size() == r.ExpectedCount && HashValues(values) == r.ExpectedHash) return true;
            return Fail(r.Line,
                        "expected " + std::to_string(r.ExpectedCount) + " values hashing to " + r.ExpectedHash +
                            ", got " + HashLine(values),
                        r.Sql);
        }
        size_t common = std::min(values.size(), r.Expected.size());
        for (size_t i = 0; i < common; ++i) {
            if (values[i] != r.Expected[i])
                return Fail(r.ExpectedLines[i],
                            "wrong value: expected \"" + r.Expected[i] + "\", got \"" + values[i] + "\"", r.Sql);
        }
        if (values.size() != r.Expected.size())
            return Fail(r.Line,
                        "expected " + std::to_string(r.Expected.size()) + " values, got " +
                            std::to_string(values.size()),
                        r.Sql);
        return true;
    }

    Backend& fBackend;
    const std::string& fName;
    const RunOptions& fOptions;
    std::ostream& fLog;
    int64_t fThreshold = 0;
    std::map<std::string, std::pair<std::string, int>> fLabels;  // label: hash and first line
};

}  // namespace

ScriptReport RunScript(Backend& backend, const std::string& name, std::string_view text, const RunOptions& options,
                       std::ostream& log) {
    auto start = Clock::now();
    ScriptReport report;
    backend.OpenFresh();
    ScriptRun run(backend, name, options, log);
    for (const Record& r : ParseScript(text)) {
        // Malformed records carry no conditions, so they count as failed whatever the engine.
        if (r.Kind == RecordKind::Malformed) {
            run.Fail(r.Line, r.Problem, "");
            ++report.Failed;
            continue;
        }
        bool counted = r.Kind != RecordKind::HashThreshold && r.Kind != RecordKind::Halt;
        // Conditions are tested before a halt or hash-threshold takes effect: "onlyif korvid"
        // above a halt lets SQLite run on. A directive passed over in this way is not added to
        // Skipped.
        if (!r.AppliesTo(backend.Name())) {
            if (counted) ++report.Skipped;
            continue;
        }
        if (r.Kind == RecordKind::Halt) {
            report.Halted = true;
            break;
        }
        if (r.Kind == RecordKind::HashThreshold) {
            run.SetThreshold(r.Threshold);
            continue;
        }
        bool ok = r.Kind == RecordKind::Query ? run.Query(r) : run.Statement(r);
        ++(ok ? report.Passed : report.Failed);
    }
    report.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return report;
}

std::string ReportLine(const std::string& name, const ScriptReport& report) {
    char buf[160];
    std::snprintf(buf, sizeof buf, ": %d passed, %d failed, %d skipped, %.3f s%s", report.Passed, report.Failed,
                  report.Skipped, report.Seconds, report.Halted ? ", halted" : "");
    // The name is joined outside the buffer, so a long path is not cut off.
    return name + buf;
}

}  // namespace kr::slt
