/*
 * Turns script text into a vector of records in one pass. ParseScript cuts the text into lines,
 * drops comments and gathers each block between blank lines; ParseRecord then reads the block,
 * conditions first, then the command word, then what belongs to it. A block that breaks the format
 * yields a Malformed record in its place, and parsing carries on. Lines are views into the
 * caller's text while records own copies, so the records may outlive the text.
 */
#include "tests/sqllogictest/script.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace kr::slt {
namespace {

struct Line {
    int Number;
    std::string_view Text;
};

// Spaces and tabs alone count as blank, so such a line ends a record even inside expected results.
bool IsBlank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

std::vector<std::string> Words(std::string_view s) {
    std::vector<std::string> out;
    std::istringstream in{std::string(s)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Takes the whole word or nothing: "12x", "-1" and a number too large for int64_t are all refused.
bool ParseCount(const std::string& s, int64_t& value) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size() && value >= 0;
}

// "N values hashing to <32 hex digits>"
bool ParseHashLine(std::string_view s, size_t& count, std::string& hash) {
    std::vector<std::string> w = Words(s);
    int64_t n = 0;
    if (w.size() != 5 || w[1] != "values" || w[2] != "hashing" || w[3] != "to" || !ParseCount(w[0], n))
        return false;
    if (w[4].size() != 32 ||
        !std::all_of(w[4].begin(), w[4].end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return false;
    // The outputs are written only after the whole line has matched. A near miss, such as a hash
    // with uppercase digits, leaves them untouched, and the caller reads the line as an ordinary
    // value.
    count = static_cast<size_t>(n);
    hash = w[4];
    return true;
}

Record Malformed(int line, std::string problem) {
    Record r;
    r.Kind = RecordKind::Malformed;
    r.Line = line;
    r.Problem = std::move(problem);
    return r;
}

std::string JoinSql(const std::vector<Line>& lines, size_t from, size_t to) {
    std::string sql;
    for (size_t i = from; i < to; ++i) {
        if (!sql.empty()) sql += '\n';
        sql += lines[i].Text;
    }
    return sql;
}

// One record: the lines between two blank lines, comments removed outside the results.
Record ParseRecord(const std::vector<Line>& lines) {
    size_t i = 0;
    std::vector<Condition> conditions;
    for (; i < lines.size(); ++i) {
        std::vector<std::string> w = Words(lines[i].Text);
        if (w.empty() || (w[0] != "skipif" && w[0] != "onlyif")) break;
        if (w.size() != 2) return Malformed(lines[i].Number, "\"" + w[0] + "\" names one engine");
        conditions.push_back({w[0] == "onlyif", w[1]});
    }
    if (i == lines.size()) return Malformed(lines.back().Number, "conditions without a record");
    const Line& head = lines[i];
    std::vector<std::string> w = Words(head.Text);
    Record r;
    r.Line = head.Number;
    if (w[0] == "statement") {
        if (w.size() != 2 || (w[1] != "ok" && w[1] != "error"))
            return Malformed(head.Number, "expected \"statement ok\" or \"statement error\"");
        if (i + 1 == lines.size()) return Malformed(head.Number, "statement record without a statement");
        r.Kind = w[1] == "ok" ? RecordKind::StatementOk : RecordKind::StatementError;
        r.Sql = JoinSql(lines, i + 1, lines.size());
    } else if (w[0] == "query") {
        if (w.size() < 2 || w.size() > 4) return Malformed(head.Number, "expected \"query <types> [sort] [label]\"");
        r.Kind = RecordKind::Query;
        r.Types = w[1];
        for (char c : r.Types) {
            if (c != 'I' && c != 'R' && c != 'T')
                return Malformed(head.Number, std::string("unknown type letter '") + c + "'; the types are I, R and T");
        }
        if (w.size() >= 3) {
            if (w[2] == "nosort") r.Sort = SortMode::NoSort;
            else if (w[2] == "rowsort") r.Sort = SortMode::RowSort;
            else if (w[2] == "valuesort") r.Sort = SortMode::ValueSort;
            else return Malformed(head.Number, "unknown sort mode \"" + w[2] + "\"");
        }
        if (w.size() == 4) r.Label = w[3];
        size_t sep = i + 1;
        while (sep < lines.size() && lines[sep].Text != "----") ++sep;
        if (sep == i + 1) return Malformed(head.Number, "query record without a query");
        r.Sql = JoinSql(lines, i + 1, sep);
        if (sep < lines.size()) {
            r.HasExpected = true;
            // The hash form needs exactly one line after the separator. Among several lines, one
            // that looks like a hash line is a plain value. With no line at all, HasExpected is
            // true and Expected empty, so the query must return no values.
            if (sep + 2 == lines.size() && ParseHashLine(lines[sep + 1].Text, r.ExpectedCount, r.ExpectedHash)) {
                r.ExpectHash = true;
            } else {
                for (size_t k = sep + 1; k < lines.size(); ++k) {
                    r.Expected.emplace_back(lines[k].Text);
                    r.ExpectedLines.push_back(lines[k].Number);
                }
            }
        }
    } else if (w[0] == "hash-threshold") {
        if (w.size() != 2 || !ParseCount(w[1], r.Threshold))
            return Malformed(head.Number, "expected \"hash-threshold N\"");
        r.Kind = RecordKind::HashThreshold;
    } else if (w[0] == "halt") {
        if (w.size() != 1) return Malformed(head.Number, "\"halt\" takes nothing after it");
        r.Kind = RecordKind::Halt;
    } else {
        return Malformed(head.Number, "unknown record \"" + w[0] + "\"");
    }
    // Statements and queries take the lines after the head as their body. These two have none, so
    // a second line is an error, reported at its own number.
    if ((r.Kind == RecordKind::HashThreshold || r.Kind == RecordKind::Halt) && i + 1 != lines.size())
        return Malformed(lines[i + 1].Number, "unexpected line after \"" + w[0] + "\"");
    // The error returns above leave without the conditions, so a skipif does not hide a malformed
    // record.
    r.Conditions = std::move(conditions);
    return r;
}

}  // namespace

bool Record::AppliesTo(std::string_view engine) const {
    for (const Condition& c : Conditions) {
        // A skipif rules the record out on a match, an onlyif on a mismatch. For the engine
        // "sqlite", "skipif sqlite" gives true != false and "onlyif korvid" gives false != true,
        // so both answer false.
        if ((c.Engine == engine) != c.OnlyIf) return false;
    }
    return true;
}

std::vector<Record> ParseScript(std::string_view text) {
    std::vector<Record> records;
    std::vector<Line> current;
    bool inResults = false;
    int number = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Must come before the blank test and the comparison with "----", which would both miss a
        // line that still ends in CR.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++number;
        // Text that ends in a line feed yields one more, empty, line, which closes the last
        // record. Without that line feed the record is closed after the loop.
        bool last = end == text.size();
        pos = end + 1;
        if (IsBlank(line)) {
            if (!current.empty()) records.push_back(ParseRecord(current));
            current.clear();
            inResults = false;
        } else if (inResults || line[0] != '#') {
            current.push_back({number, line});
            // Set after the separator itself is stored. From here to the next blank line a line
            // that starts with "#" is kept as a value.
            inResults = inResults || line == "----";
        }
        if (last) break;
    }
    if (!current.empty()) records.push_back(ParseRecord(current));
    return records;
}

}  // namespace kr::slt
