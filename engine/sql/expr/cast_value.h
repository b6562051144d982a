#pragma once
// The conversion a CAST applies to a value: the target type with its size (precision of decimals,
// length of texts) and decimal places, the operand's declared type, and the location text of the CAST
// for its messages (" at line %d, pos %d", empty for a stored tree).
//
// - NULL gives NULL for every target.
// - Integer targets truncate floating values toward zero and check the target's range ("Range error
//   while casting: byte value out of range:256"); Word32 results are carried as doubles.
// - Currency and DECIMAL round to four places (ties to even), then cut to the scale; the precision must
//   exceed the scale ("DECIMAL precision must be greater than scale") and the integer digits must fit it
//   ("BCD overflow"). Formatted BCD keeps its digits and is cut to the scale.
// - Dates, times and timestamps take day numbers, the parts of date-time values and SQL literal texts.
// - Texts: a text source is cut to the size; any other source whose text is longer than the size is
//   refused ("Invalid cast ... string data truncation").
// - An unsupported source or target raises the statement error "Invalid cast" + location.
#include <cstdint>
#include <string_view>

#include "engine/dictionary/field_types.h"
#include "platform/variant.h"

namespace kr {

struct TkrCastTarget {
    TkrFieldType DataType = krtInt32;
    int32_t Size = 0;
    int32_t DecimalPlaces = 0;
};

os::Variant krCastValue(const os::Variant& aValue, TkrFieldType aOperandType, const TkrCastTarget& aTarget,
                        std::u16string_view aLocation);

}  // namespace kr
