#pragma once
// The sqllogictest script format, read into records.
//
// Records are separated by blank lines; a line that begins with "#" is a comment (inside the expected
// results of a query a line is a value, whatever it begins with). A record opens with any number of
// "skipif <engine>" and "onlyif <engine>" lines, then one of:
//   statement ok | statement error          the statement follows, up to the end of the record
//   query <types> [nosort|rowsort|valuesort] [label]
//                                           the query follows up to "----"; after it the expected
//                                           values one per line, or "N values hashing to <md5>"
//   hash-threshold N                        results of more than N values are written as a hash
//   halt                                    ends the script
// Types are one letter a column: I integer, R real, T text. A query without "----" expects no rows
// checked, only success. A record that does not follow the format becomes a Malformed record with the
// reason, so that a runner reports it with its line and goes on with the next record.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr::slt {

enum class RecordKind { StatementOk, StatementError, Query, HashThreshold, Halt, Malformed };
enum class SortMode { NoSort, RowSort, ValueSort };

struct Condition {
    bool OnlyIf = false;  // false: skipif
    std::string Engine;
};

struct Record {
    RecordKind Kind = RecordKind::Malformed;
    int Line = 0;  // line of the record's command ("statement ok", "query ...")
    std::vector<Condition> Conditions;
    std::string Sql;  // statement or query text, lines joined with "\n"
    // Query.
    std::string Types;
    SortMode Sort = SortMode::NoSort;
    std::string Label;
    bool HasExpected = false;  // the record has a "----" section
    bool ExpectHash = false;
    size_t ExpectedCount = 0;  // hash form: the number of values
    std::string ExpectedHash;  // hash form: 32 lowercase hex digits
    std::vector<std::string> Expected;
    std::vector<int> ExpectedLines;  // script line of each expected value
    // HashThreshold.
    int64_t Threshold = 0;
    // Malformed.
    std::string Problem;

    // Whether the record applies to the named engine: no "skipif" names it and every "onlyif" does.
    bool AppliesTo(std::string_view engine) const;
};

std::vector<Record> ParseScript(std::string_view text);

}  // namespace kr::slt
