#pragma once
// The one place where the bytes of a field value in its native form (as a record buffer holds it) become
// a variant and a variant becomes those bytes again. Native forms, little-endian throughout:
//   Boolean 1 byte (0 false, 1 true; any non-zero reads as true); Char 1 byte in the field's code page;
//   WideChar one UTF-16 unit; Byte/Int8, Word16/Int16, Word32/AutoInc/RecRev (unsigned), Int32, Int64;
//   Single, Double (IEEE), Extended (10-byte 80-bit real); Currency and BCD int64 = value x 10000;
//   Date int32 day number (0001-01-01 = 1); Time int32 milliseconds since midnight; DateTime double of
//   day number x 86400000 + milliseconds; NullString/BlobMemo zero-ended 8-bit text; ShortString length
//   byte + text; WideString/BlobWideMemo zero-ended UTF-16; Blob/BlobGraphic/ByteArray raw bytes; GUID
//   16 bytes; FmtBCD the first bytes of the packed BCD record.
// A text field whose decimals are positive is a fixed-length field: stored without trailing blanks, read
// back padded with blanks to that many characters.
// FmtBCD fields read as formatted-BCD variants (os::varFMTBcd, see bcd.h). Written into a field buffer, a
// formatted-BCD value takes branches of its own: a Boolean field is true when the number is greater than
// zero (so -1 is false), integer, Int64, AutoInc and RecRev fields take its integral part, floating
// fields its double, Currency and BCD fields its currency form cut below 1/10000 (BCD overflow beyond
// the int64 range; no rounding or precision check for BCD).
#include <cstdint>
#include <string>
#include <vector>

#include "engine/dictionary/field_types.h"

namespace kr::os {
class Variant;
struct FormatSettings;
}  // namespace kr::os

namespace kr {

// Reads a value. aLength is the field's length (for Blob, BlobGraphic and ByteArray the number of bytes
// to take).
os::Variant VariantFromNative(TkrFieldType aFieldType, uint16_t aCodePage, int32_t aUnits, int32_t aDecPl,
                              const void* aData, int32_t aLength);

// The same read into aValue: a text lands in aValue's own buffer when it holds text already (no
// allocation while the buffer is large enough); the other kinds are assigned.
void VariantFromNativeInto(os::Variant& aValue, TkrFieldType aFieldType, uint16_t aCodePage, int32_t aUnits,
                           int32_t aDecPl, const void* aData, int32_t aLength);
// The text of a WideString field read from its aLength stored bytes into aText (whose buffer is reused):
// the units up to the first zero unit, padded with blanks to aDecPl characters when positive - the text
// VariantFromNativeInto gives.
void krWideTextFromRecord(std::u16string& aText, const uint8_t* aData, size_t aLength, int32_t aDecPl);

// Writes a value into aLength bytes at aData, parsing text with the format settings of the calling
// thread's locale and rejecting values that do not fit.
void VariantToNative(TkrFieldType aFieldType, uint16_t aCodePage, int32_t aUnits, int32_t aDecPl,
                     const os::Variant& aValue, void* aData, int32_t aLength);
// The full form: aFormatSettings parse text; with aTruncate, text and bytes longer than the field are cut
// instead of rejected.
void VariantToNative(const os::FormatSettings& aFormatSettings, TkrFieldType aFieldType, uint16_t aCodePage,
                     int32_t aUnits, int32_t aDecPl, const os::Variant& aValue, void* aData, int32_t aLength,
                     bool aTruncate);
// The transport form of parameter values: a byte array sized to the value (empty for Null).
void VariantToNative(TkrFieldType aFieldType, uint16_t aCodePage, int32_t aUnits, int32_t aDecPl,
                     const os::Variant& aValue, std::vector<uint8_t>& aBytes);
void VariantToNative(const os::FormatSettings& aFormatSettings, TkrFieldType aFieldType, uint16_t aCodePage,
                     int32_t aUnits, int32_t aDecPl, const os::Variant& aValue, std::vector<uint8_t>& aBytes);

// Empty or Null: the field has no value.
bool krVarIsEmpty(const os::Variant& aValue) noexcept;
// True only for a Boolean true.
bool krVariantIsTrue(const os::Variant& aValue) noexcept;

// Range checks of the integer field types: false when out of range, or, with aRaise, the error
// "Value out of range for the target column type: %d".
bool CheckByteRange(int64_t aValue, bool aRaise);
bool CheckWordRange(int64_t aValue, bool aRaise);
bool CheckDWordRange(int64_t aValue, bool aRaise);
bool CheckShortintRange(int64_t aValue, bool aRaise);
bool CheckSmallintRange(int64_t aValue, bool aRaise);
bool CheckIntegerRange(int64_t aValue, bool aRaise);

// Text of a byte-array value for the SQL string functions: each byte one character (Latin-1).
std::u16string VariantBlobToString(const os::Variant& aValue);

}  // namespace kr
