#pragma once
// How a query's values are written and compared.
//
// Each value renders by the type letter of its column: I as a C int (a real truncated toward zero, a
// Boolean 1 or 0, text by its leading number), R with "%.3f", T as text (an integer in decimal, a real
// in the shortest form that reads back, a Boolean 1 or 0). NULL renders as "NULL", the empty string as
// "(empty)", and every character outside 0x20 to 0x7E as "@" (one "@" per UTF-8 character; a byte
// that is no part of a valid character counts as one). rowsort sorts the rows and valuesort the single
// values, both by byte comparison of the rendered text; nosort keeps the engine's order.
#include <string>
#include <vector>

#include "tests/sqllogictest/backend.h"
#include "tests/sqllogictest/script.h"

namespace kr::slt {

std::string RenderValue(const Value& value, char type);

// The values of a result, row after row, rendered and sorted. Rows must have types.size() values.
std::vector<std::string> RenderResult(const std::vector<Row>& rows, const std::string& types, SortMode sort);

// The MD5 of each value followed by a line feed, as 32 lowercase hex digits.
std::string HashValues(const std::vector<std::string>& values);

// "N values hashing to <md5>"
std::string HashLine(const std::vector<std::string>& values);

}  // namespace kr::slt
