#pragma once
// The seeded random-query generator.
//
// It writes a sqllogictest script over three tables shaped like those of the public scripts (five
// integer columns and a text column, with NULLs): the statements that build them, then queries with
// arithmetic, CASE, COALESCE, NULLIF, BETWEEN, IN, LIKE, EXISTS, scalar and correlated sub-queries,
// aggregates, GROUP BY with HAVING, DISTINCT, ORDER BY column numbers, set operations and joins. The
// expected results are SQLite's. The same seed always gives the same text.
//
// The queries stay inside what both SQLite and the korvid dialect answer alike: every SELECT has FROM,
// DESC ordering is never checked row by row, AVG only sees doubles, text and numbers never meet, there
// is no division, INTERSECT is never mixed with UNION or EXCEPT, no ORDER BY stands in a set operation,
// scalar sub-queries are aggregates (one row), a text literal that becomes a value is cast to VARCHAR
// (the dialect's literal is fixed-length text, which COALESCE and set operations pad to the longest),
// and integer values stay far below 2^31.
//
// Some queries come twice or three times under one label, written in equivalent forms (BETWEEN as two
// comparisons, IN as ORs, comparisons turned around, AND terms swapped), so their results must hash
// alike.
#include <cstdint>
#include <string>

namespace kr::slt {

struct GeneratorOptions {
    uint64_t Seed = 1;
    int Records = 2000;  // all records, the statements that build the tables included
};

// The seed and the record count of the script kept in the tree.
inline constexpr uint64_t kFixedSeed = 20261218;
inline constexpr int kFixedRecords = 2000;
inline constexpr const char* kFixedScriptName = "generated_2000.test";

// Raises std::runtime_error when SQLite refuses a generated statement or query (a fault of the
// generator).
std::string GenerateScript(const GeneratorOptions& options);

}  // namespace kr::slt
