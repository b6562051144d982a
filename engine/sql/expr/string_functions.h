#pragma once
// The value rules of POSITION, SUBSTRING, OVERLAY, TRIM, EXTRACT, CHAR_LENGTH and OCTET_LENGTH.
// Positions are 1-based and count characters (UTF-16 code units).
//
// - POSITION(a IN b): NULL when either side is NULL; 1 for an empty a; else the first exact
//   (case-sensitive) occurrence of a in b, 0 when none.
// - SUBSTRING FROM: the start counts from the left or (RIGHT) from the right; the third argument is a
//   length (FOR) or an end position (TO), with a direction of its own; the span is clamped to the text.
// - OVERLAY replaces the span by the replacement text (FOR 0 inserts), or one component of a date-time.
// - EXTRACT: calendar fields, SECOND with milliseconds as a double, the ISO 8601 week date, the week of
//   the month (a week belongs to the month that holds its Thursday), and QUARTER 1 to 4.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/dictionary/field_types.h"
#include "engine/sql/expr/intervals.h"
#include "platform/date_time.h"
#include "platform/variant.h"

namespace kr {

enum TkrSqlDirection : uint8_t { dirLeft, dirRight };
enum TkrSqlLTB : uint8_t { ltbBoth, ltbLeading, ltbTrailing };
enum TkrSqlExtractDef : uint8_t {
    edUnspec,
    edYear,
    edQuarter,
    edMonth,
    edDay,
    edHour,
    edMinute,
    edSecond,
    edDOY,
    edISODOW,
    edISOWeek,
    edISOMonth,
    edISOYear,
    edISOWOM,
    edISODOM,
    edISODOY
};

os::Variant krSqlPosition(const os::Variant& aNeedle, const os::Variant& aHaystack);

// The FROM form of SUBSTRING and OVERLAY: aStart as written, aHasThird whether FOR or TO was given,
// aThird its value, aThirdIsTo whether it is an end position.
struct TkrSubstringSpec {
    int64_t Start = 1;
    TkrSqlDirection FromDirection = dirLeft;
    bool HasThird = false;
    int64_t Third = 0;
    bool ThirdIsTo = false;
    TkrSqlDirection ThirdDirection = dirLeft;
};
// The 1-based span [aFirst, aLast] the FROM, FOR and TO clauses select in a text of aLength characters,
// clamped to the text (aLast < aFirst: empty).
void krSubstringSpan(const TkrSubstringSpec& aSpec, int64_t aLength, int64_t aDefaultLength, int64_t& aFirst,
                     int64_t& aLast);
// The characters of a clamped span (empty when aLast < aFirst), and the text with the span replaced.
std::u16string krSpanText(std::u16string_view aText, int64_t aFirst, int64_t aLast);
std::u16string krOverlaySpan(std::u16string_view aText, std::u16string_view aReplacement, int64_t aFirst,
                             int64_t aLast);
std::u16string krSubstring(std::u16string_view aText, const TkrSubstringSpec& aSpec);
std::u16string krOverlay(std::u16string_view aText, std::u16string_view aReplacement,
                         const TkrSubstringSpec& aSpec);
// OVERLAY of one component of a date-time value (aComponent iYear .. iSecond): YEAR keeps 29 February
// as 28 February in a year that is not a leap year, MONTH keeps the day within the new month, SECOND
// takes the whole seconds and the milliseconds of aNewValue. A value out of range for its component
// raises the calendar's encoding error.
os::DateTime krOverlayDateTime(os::DateTime aValue, TkrSqlIntervalDef aComponent, double aNewValue);
std::u16string krTrim(std::u16string_view aText, char16_t aTrimChar, TkrSqlLTB aLTB);

// The text of a NullString, ShortString or WideString column without decimals (never padded) read from
// the bytes its record stores, as the column's value would hold it: the same decoding from the column's
// code page (0 is the process's ANSI code page) and the same conversion errors, without a variant.
class TkrStoredTextReader {
  public:
    // The column: its type, code page and stored length in bytes; false (nothing to read by this
    // reader) for another type or a ShortString without its length byte.
    bool Bind(TkrFieldType aType, uint16_t aCodePage, int32_t aLength) noexcept;
    // The text stored at aData (not NULL): a view of the record itself or of this reader's buffers, valid
    // while both stay as they are.
    std::u16string_view Read(const uint8_t* aData);

  private:
    static constexpr size_t kUnits = 256;
    TkrFieldType fType = krtNullString;
    uint32_t fCodePage = 0;
    size_t fLength = 0;
    std::u16string fScratch;
    std::array<char16_t, kUnits> fUnits;
};

// EXTRACT of a date-time value (NULL gives NULL); edUnspec raises "Invalid EXTRACT field".
os::Variant krSqlExtract(TkrSqlExtractDef aField, const os::Variant& aValue);

}  // namespace kr
