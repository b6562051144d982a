/*
 * Converts field values between os::Variant and the bytes stored in a record, in both directions,
 * with one switch over the field type for each direction and form. Reading is split in two
 * functions that hand over to each other: VariantFromNativeInto decodes the text types, and
 * VariantFromNative decodes the rest. Writing has a form for a fixed field buffer, which must fit
 * the length given, and a form for a byte vector, which is sized to the value and left empty for
 * null. The two writing forms share the helpers for ranges, dates and BCD, but differ in details
 * such as the byte for true and the way text is parsed. Failures are reported by exceptions or by
 * the dictionary's assertion.
 */
#include "engine/dictionary/value_conversion.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/dictionary/bcd.h"
#include "engine/dictionary/code_page_text.h"
#include "engine/dictionary/date_time_literals.h"
#include "engine/dictionary/dictionary_errors.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/foundation/extended_float.h"
#include "engine/foundation/locales.h"
#include "platform/codepage.h"
#include "platform/date_time.h"
#include "platform/guid.h"
#include "platform/locale_id.h"
#include "platform/variant.h"

namespace kr {

// WideStringToBuffer and the wide text case of the byte-vector form copy UTF-16 units with memcpy,
// which gives the stored byte order only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "record values are stored little-endian");

namespace {

constexpr std::u16string_view kUnit = u"krsdNativeVariantConverter";
constexpr int64_t kMSecsPerDay = os::kMSecsPerDay;
constexpr int64_t kDateDelta = os::kDateDelta;

// Floating-point failures of the platform's arithmetic.
class EInvalidOp : public os::Exception {
  public:
    using os::Exception::Exception;
    const char* ClassName() const noexcept override { return "EInvalidOp"; }
};
// Raised by ToSingle when a finite double has no finite single-precision value.
class EOverflow : public os::Exception {
  public:
    using os::Exception::Exception;
    const char* ClassName() const noexcept override { return "EOverflow"; }
};

// A fixed-size native form must fit the buffer the caller gave.
void RequireLength(int32_t aLength, size_t aSize) {
    // The sign is tested first because a negative length cast to size_t would become a huge number
    // and pass. A longer buffer is accepted, and the fixed-size writers leave its extra bytes
    // alone.
    if (aLength < 0 || static_cast<size_t>(aLength) < aSize) krDictionaryAssertionFailure(kUnit);
}

// The unit of both numbers is the caller's: UTF-16 units in the wide branch of NullStringToBuffer,
// bytes in WideStringToBuffer, CopyAnsiIntoField and the byte arrays.
[[noreturn]] void RaiseTooWide(int64_t aSourceLength, int64_t aCapacity) {
    throw os::Exception(os::Format(u"Source string data is too wide (%d) for the target field (%d)",
                                   {aSourceLength, aCapacity}));
}

[[noreturn]] void RaiseTooWideForCodePage(int64_t aCapacity) {
    throw os::Exception(os::Format(u"Source string data is too wide for the target field (%d)", {aCapacity}));
}

[[noreturn]] void RaiseInvalidChar() {
    throw EkrBaseException(u"Invalid char format (length must be exactly 1)");
}

[[noreturn]] void RaiseInvalidTimestamp(int64_t aDay, int64_t aMSec) {
    throw os::EConvertError(os::Format(u"'%d.%d' is not a valid timestamp", {aDay, aMSec}));
}

// Both ends belong to the range. With 0 to 255, the value 255 passes, while 256 raises, or returns
// false when aRaise is false.
bool CheckRange(int64_t aValue, int64_t aLow, int64_t aHigh, bool aRaise) {
    if (aValue >= aLow && aValue <= aHigh) return true;
    if (aRaise)
        throw os::Exception(os::Format(u"Value out of range for the target column type: %d", {aValue}));
    return false;
}

bool IsWideString(const os::Variant& v) noexcept {
    return v.Type() == os::varOleStr || v.Type() == os::varUString;
}
// The fixed-buffer form parses text of any string kind for dates, but only wide strings for times
// and timestamps; there, other values go through AsDouble.
bool IsAnyString(const os::Variant& v) noexcept { return v.IsString(); }

// Code page 0 stands for the process's ANSI code page.
uint32_t EffectiveCodePage(uint16_t aCodePage) noexcept { return aCodePage == 0 ? os::CP_ACP : aCodePage; }

// --- Dates and times --------------------------------------------------------------------------------

// A date-time value as day number (0001-01-01 = 1) and milliseconds since midnight: m = x * 86400000
// rounded half to even, day = 693594 + m / 86400000 (toward zero), milliseconds = |m| mod 86400000.
struct DayAndTime {
    int64_t Day;
    int64_t MSec;
};

// 1.25 gives m = 108000000, so day 693595 and 21600000 ms, which is 06:00. -1.25 gives m =
// -108000000, so day 693593 and again 21600000 ms: the fraction of a negative value counts forward
// within its day, as the absolute value is taken before the remainder.
DayAndTime SplitDateTime(double aValue) {
    const double scaled = aValue * static_cast<double>(kMSecsPerDay);
    // Up to 9.0e15 a double still holds every whole number exactly, and the cast to int64_t below
    // is defined. NaN and infinity are caught by the first test.
    if (!std::isfinite(scaled) || std::fabs(scaled) > 9.0e15)
        throw EInvalidOp(u"Invalid floating point operation");
    // nearbyint follows the current rounding mode, which is half to even unless someone has
    // changed it.
    const int64_t m = static_cast<int64_t>(std::nearbyint(scaled));
    return {kDateDelta + m / kMSecsPerDay, (m < 0 ? -m : m) % kMSecsPerDay};
}

double DateTimeFromVariant(const os::Variant& aValue, const os::FormatSettings& aSettings, bool aParseText) {
    if (aParseText) return os::StrToDateTime(aValue.AsString(aSettings), aSettings);
    return aValue.AsDouble(aSettings);
}

// The numeric kinds that the floating and timestamp fields take through the double conversion: Int16,
// Int32, Float32, Float64, Currency, UInt8, UInt16, UInt32 and Int64.
bool IsPlainNumber(const os::Variant& aValue) noexcept {
    // Booleans, dates, strings and formatted BCDs are left out on purpose of the callers:
    // FloatFieldValue sends them down other paths, and IsZeroNumber must not match a date.
    switch (aValue.Type()) {
        case os::varSmallint:
        case os::varInteger:
        case os::varSingle:
        case os::varDouble:
        case os::varCurrency:
        case os::varByte:
        case os::varWord:
        case os::varLongWord:
        case os::varInt64:
            return true;
        default:
            return false;
    }
}

// Used to refuse a numeric 0 as a timestamp. A Variant of date type holding 0.0 is not a plain
// number, so it is not caught here and is stored as day 693594.
bool IsZeroNumber(const os::Variant& aValue) { return IsPlainNumber(aValue) && aValue.AsDouble() == 0.0; }

// The stored form of krtDateTime: day number x 86400000 + milliseconds.
double StoredDateTime(double aDateTime) {
    // For 1.25 the result is 693595 * 86400000 + 21600000 = 59926629600000, a whole number that a
    // double holds exactly. DateTimeFromStored is the inverse.
    const DayAndTime split = SplitDateTime(aDateTime);
    // Days before 0001-01-01 have no stored form and are refused.
    if (split.Day < 1 || split.MSec < 0 || split.MSec >= kMSecsPerDay)
        RaiseInvalidTimestamp(split.Day, split.MSec);
    return static_cast<double>(split.Day * kMSecsPerDay + split.MSec);
}

// The time of day is dropped, so 1.25 and 1.75 both give 693595. Unlike StoredDateTime, this does
// not require the day to be 1 or later.
int32_t StoredDate(double aDateTime) {
    const DayAndTime split = SplitDateTime(aDateTime);
    if (split.Day < std::numeric_limits<int32_t>::min() || split.Day > std::numeric_limits<int32_t>::max())
        RaiseInvalidTimestamp(split.Day, split.MSec);
    return static_cast<int32_t>(split.Day);
}

// Keeps the milliseconds and drops the day, so 0.5 and 1.5 both give 43200000. The remainder is at
// most 86399999, which fits 32 bits.
int32_t StoredTime(double aDateTime) { return static_cast<int32_t>(SplitDateTime(aDateTime).MSec); }

os::Variant DateTimeFromStored(double aStored) {
    // 9.0e18 lies below the largest int64_t, so the cast that follows is defined. The message
    // prints the raw number because such a value cannot be split into day and milliseconds.
    if (!std::isfinite(aStored) || std::fabs(aStored) > 9.0e18)
        throw os::EConvertError(u"'" + os::FloatToStr(aStored) + u"' is not a valid timestamp");
    const int64_t m = static_cast<int64_t>(std::nearbyint(aStored));
    // This is what eight zero bytes decode to, for example in a field that was cleared without
    // being marked null.
    if (m == 0) throw os::EConvertError(u"'0.0' is not a valid timestamp");
    const int64_t d = m / kMSecsPerDay;
    const int64_t t = m % kMSecsPerDay;
    // Rejects what StoredDateTime would not have produced: negative numbers, and amounts below one
    // full day.
    if (m < 0 || d < 1) RaiseInvalidTimestamp(d, t);
    const int64_t days = d - kDateDelta;
    // Undoes the split for days before the zero date, where the time has to be taken away from the
    // day: day 693593 with 21600000 ms gives -86400000 - 21600000 = -108000000, which is -1.25
    // again.
    const int64_t ms = days < 0 ? days * kMSecsPerDay - t : days * kMSecsPerDay + t;
    return os::Variant::FromDate(static_cast<double>(ms) / static_cast<double>(kMSecsPerDay));
}

// --- Numbers ----------------------------------------------------------------------------------------

// A formatted BCD is examined before any other conversion: it has branches of its own.

// Boolean fields: a formatted BCD is true when greater than zero, any other value by the Boolean
// conversion.
bool BooleanFieldValue(const os::Variant& aValue) {
    // A one-digit zero with no sign and no decimals. Comparing with it makes a negative BCD false.
    static constexpr TkrFmtBcd kZero{1, 0, {}};
    if (krVarIsFmtBcd(aValue)) return krFmtBcdCompare(VarToBcd(aValue), kZero) > 0;
    return aValue.AsBoolean();
}

// The integral part of a formatted BCD (the fraction cut).
int64_t BcdIntegralPart(const os::Variant& aValue) { return krFmtBcdToInt64(VarToBcd(aValue), true); }

// A double cut toward zero to a 64-bit integer; values no integer can hold are an invalid operation.
int64_t TruncToInt64(double aValue) {
    const double t = std::trunc(aValue);
    // The limits are -2^63 and 2^63. The upper test uses >= because the largest int64_t, 2^63 - 1,
    // cannot be written as a double, while -2^63 can and is allowed. Otherwise 3.9 becomes 3 and
    // -3.9 becomes -3.
    if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0)
        throw EInvalidOp(u"Invalid floating point operation");
    return static_cast<int64_t>(t);
}

// The value of an integer field: Int32 values as they are, everything else through the double
// conversion cut toward zero.
int64_t IntegerFieldValue(const os::Variant& aValue, const os::FormatSettings& aSettings) {
    // No range is checked here. StoreIntegerField does that afterwards with the limits of the
    // field type, so the result has to stay 64 bits wide until then.
    if (aValue.Type() == os::varInteger) return aValue.AsInt32();
    if (krVarIsFmtBcd(aValue)) return BcdIntegralPart(aValue);
    return TruncToInt64(aValue.AsDouble(aSettings));
}

// Integers take AsInt64 rather than the double path of IntegerFieldValue, because a double has
// only 53 bits of precision and would alter large 64-bit values.
int64_t Int64FieldValue(const os::Variant& aValue) {
    switch (aValue.Type()) {
        case os::varSingle:
        case os::varDouble:
        case os::varDate:
            return TruncToInt64(aValue.AsDouble());
        case os::varCurrency:
            // Currency holds ten-thousandths. The integer division cuts toward zero: a Scaled of
            // 19999 (1.9999) gives 1, and -19999 gives -1.
            return aValue.AsCurrency().Scaled / 10000;
        case os::varFMTBcd:
            return BcdIntegralPart(aValue);
        default:
            return aValue.AsInt64();
    }
}

// The double of a floating field: numbers through the double conversion, every other kind through its
// text parsed with the settings.
double FloatFieldValue(const os::Variant& aValue, const os::FormatSettings& aSettings) {
    if (IsPlainNumber(aValue)) return aValue.AsDouble();
    if (krVarIsFmtBcd(aValue)) return krFmtBcdToDouble(VarToBcd(aValue));
    // Booleans and dates end up here as well as strings, since IsPlainNumber excludes them. Their
    // text has to read as a number under the settings.
    return os::StrToFloat(aValue.AsString(aSettings), aSettings);
}

float ToSingle(double aValue) {
    const float single = static_cast<float>(aValue);
    // A finite 1e39 would turn into infinity as a single and is refused. A source that is already
    // infinite, or NaN, is passed on unchanged.
    if (std::isinf(single) && std::isfinite(aValue)) throw EOverflow(u"Floating point overflow");
    return single;
}

// Width of the integer field types of 32 bits and less.
int32_t IntegerFieldSize(TkrFieldType aType) noexcept {
    switch (aType) {
        case krtByte:
        case krtInt8:
            return 1;
        case krtWord16:
        case krtInt16:
            return 2;
        default:
            return 4;
    }
}

// Length and range are both checked before the store, so a failure leaves the buffer untouched.
// The range check is called with aRaise true, which is why its result can be ignored and the
// narrowing cast loses nothing.
template <class T>
void StoreChecked(uint8_t* aData, int32_t aLength, int64_t aValue, bool (*aCheckRange)(int64_t, bool)) {
    RequireLength(aLength, sizeof(T));
    aCheckRange(aValue, true);
    krStoreLE(aData, static_cast<T>(aValue));
}

// An integer value checked against its field type's range and stored in the type's width.
void StoreIntegerField(TkrFieldType aType, uint8_t* aData, int32_t aLength, int64_t aValue) {
    switch (aType) {
        case krtByte:
            return StoreChecked<uint8_t>(aData, aLength, aValue, CheckByteRange);
        case krtInt8:
            return StoreChecked<int8_t>(aData, aLength, aValue, CheckShortintRange);
        case krtWord16:
            return StoreChecked<uint16_t>(aData, aLength, aValue, CheckWordRange);
        case krtInt16:
            return StoreChecked<int16_t>(aData, aLength, aValue, CheckSmallintRange);
        case krtInt32:
            return StoreChecked<int32_t>(aData, aLength, aValue, CheckIntegerRange);
        // These kinds are unsigned, so -1 is refused and 4294967295 is accepted.
        default:  // Word32, AutoInc, RecRev
            return StoreChecked<uint32_t>(aData, aLength, aValue, CheckDWordRange);
    }
}

// --- Text -------------------------------------------------------------------------------------------

std::u16string_view UpToZeroUnit(const std::u16string& aText) noexcept {
    // The result is a view into aText, so the string must outlive it.
    const size_t zero = aText.find(u'\0');
    return zero == std::u16string::npos ? std::u16string_view(aText)
                                        : std::u16string_view(aText).substr(0, zero);
}

// Only the ordinary space is removed; tabs and other white space stay.
std::u16string_view TrimTrailingBlanks(std::u16string_view aText) noexcept {
    while (!aText.empty() && aText.back() == u' ') aText.remove_suffix(1);
    return aText;
}

// Trailing blanks of a text that is longer than the field: removed while the text has at least
// aLimit characters, so that blanks beyond the capacity do not make it too wide.
std::u16string_view TrimBlanksWhileAtLeast(std::u16string_view aText, size_t aLimit) noexcept {
    while (!aText.empty() && aText.size() >= aLimit && aText.back() == u' ') aText.remove_suffix(1);
    return aText;
}

std::string_view TrimTrailingBlanks(std::string_view aText) noexcept {
    while (!aText.empty() && aText.back() == ' ') aText.remove_suffix(1);
    return aText;
}

// Text read from a record into aText (whose buffer is reused): decoded, then padded with blanks to aDecPl
// characters when positive.
void TextFromRecord(std::u16string& aText, std::string_view aBytes, uint16_t aCodePage, int32_t aDecPl) {
    // A view of fixed length: every text read from a record passes here.
    static constexpr std::u16string_view kContext = u"VariantFromNullStringPtr/MultiByteToWideChar/1";
    // No code page yields more UTF-16 units than it has bytes: a field's text converts straight into the
    // string, allocated once at its padded size (and not at all when it fits the string's own buffer).
    // The conversion's count is checked all the same.
    const size_t padded = aDecPl > 0 ? static_cast<size_t>(aDecPl) : 0;
    const uint32_t codePage = EffectiveCodePage(aCodePage);
    aText.clear();
    // The string is given its largest possible size before converting, because the conversion
    // writes directly into it. It is shortened to the real count afterwards.
    aText.resize(std::max(aBytes.size(), padded));
    const size_t needed =
        aBytes.empty() ? 0 : krCodePageToWideInto(aBytes, codePage, aText.data(), aBytes.size(), kContext);
    // A larger count would mean that the text did not fit the space offered. In that case the
    // buffer's content is dropped and the text is converted again into a string of its own.
    if (needed <= aBytes.size())
        aText.resize(needed);
    else
        aText = krCodePageToWide(aBytes, codePage, kContext);
    // Padding only lengthens: with aDecPl 5 the text "ab" gets three blanks, and a text of seven
    // characters keeps all seven. The writers remove such blanks again when aDecPl is positive.
    if (aText.size() < padded) aText.resize(padded, u' ');
}

// Zero-ended UTF-16 text of up to aLength bytes into aText (whose buffer is reused), padded as above.
void WideTextFromRecord(std::u16string& aText, const uint8_t* aData, size_t aLength, int32_t aDecPl) {
    // An odd last byte is ignored, and the scan for the zero unit stops at this count, so a text
    // that fills the whole field needs no terminator.
    const size_t units = aLength / 2;
    size_t n = 0;
    while (n < units && (aData[2 * n] | aData[2 * n + 1]) != 0) ++n;
    const size_t padded = aDecPl > 0 ? static_cast<size_t>(aDecPl) : 0;
    // Reserving the padded size first lets the resize below and the later padding share one
    // allocation.
    aText.reserve(std::max(n, padded));
    aText.resize(n);
    // The stored units are little-endian: on such a host they are the string's own bytes.
    if constexpr (std::endian::native == std::endian::little) {
        if (n > 0) std::memcpy(aText.data(), aData, 2 * n);
    } else {
        for (size_t i = 0; i < n; ++i) aText[i] = static_cast<char16_t>(krLoadLE<uint16_t>(aData + 2 * i));
    }
    if (n < padded) aText.resize(padded, u' ');
}

// Converts aText into the code page straight into a buffer of aCapacity bytes; a text that needs more
// raises "too wide for the target field" with the capacity.
size_t EncodeIntoField(std::u16string_view aText, uint32_t aCodePage, uint8_t* aData, int32_t aCapacity,
                       std::u16string_view aContext) {
    // Nothing is written for an empty text, so the callers' earlier memset is what leaves the
    // field empty.
    if (aText.empty()) return 0;
    const size_t needed =
        krWideToCodePageInto(aText, aCodePage, reinterpret_cast<char*>(aData), aCapacity, aContext);
    if (needed > static_cast<size_t>(aCapacity)) RaiseTooWideForCodePage(aCapacity);
    return needed;
}

// 8-bit text copied into aCapacity bytes: too long is an error unless aTruncate cuts it.
size_t CopyAnsiIntoField(std::string_view aBytes, uint8_t* aData, int32_t aCapacity, bool aTruncate) {
    // The cut counts bytes and takes no account of characters that occupy more than one byte in
    // the code page.
    if (aBytes.size() > static_cast<size_t>(aCapacity)) {
        if (!aTruncate) RaiseTooWide(static_cast<int64_t>(aBytes.size()), aCapacity);
        aBytes = aBytes.substr(0, static_cast<size_t>(aCapacity));
    }
    std::memcpy(aData, aBytes.data(), aBytes.size());
    return aBytes.size();
}

// Text in the process's ANSI code page, converted straight into the field when it fits.
size_t AnsiIntoField(std::u16string_view aText, uint8_t* aData, int32_t aCapacity, bool aTruncate) {
    // Returns the number of bytes written, which never exceeds aCapacity. When the first
    // conversion reports that it needs more, the text is converted again into a string, from which
    // CopyAnsiIntoField either cuts a prefix or raises with the true length.
    const size_t needed =
        aText.empty() ? 0 : os::Utf16ToCodePage(aText, os::CP_ACP, reinterpret_cast<char*>(aData), aCapacity);
    if (needed <= static_cast<size_t>(aCapacity)) return needed;
    return CopyAnsiIntoField(os::Utf16ToCodePage(aText, os::CP_ACP), aData, aCapacity, aTruncate);
}

// Writes zero-terminated text. One byte of aLength is kept for the terminator, so a field of 21
// bytes takes 20 bytes of text. Wide strings are handled in place through views, while other kinds
// are first converted to a string.
void NullStringToBuffer(const os::Variant& aValue, const os::FormatSettings& aSettings, uint16_t aCodePage,
                        int32_t aDecPl, uint8_t* aData, int32_t aLength, bool aTruncate) {
    if (aLength < 1) krDictionaryAssertionFailure(kUnit);
    const int32_t capacity = aLength - 1;
    // Clears leftovers of a longer old value and supplies the terminator. It runs before the
    // conversion, so when a text is refused the field's old content is already gone.
    std::memset(aData, 0, static_cast<size_t>(aLength));
    if (IsWideString(aValue)) {
        const std::u16string& whole = aValue.StringRef();
        std::u16string_view text = UpToZeroUnit(whole);
        // With a positive aDecPl all trailing blanks go, since reading pads them back. Otherwise
        // only those beyond the capacity do: with aLength 6, "abc" and four blanks is cut from 7
        // units to 5, which just fits.
        text = aDecPl > 0 ? TrimTrailingBlanks(text)
                          : TrimBlanksWhileAtLeast(text, static_cast<size_t>(aLength));
        if (aCodePage != 0) {
            // The cut counts UTF-16 units while EncodeIntoField counts bytes. A text whose
            // characters take several bytes each can therefore still be refused as too wide
            // although aTruncate is set.
            if (aTruncate && text.size() > static_cast<size_t>(capacity)) text = text.substr(0, capacity);
            EncodeIntoField(text, aCodePage, aData, capacity, u"NullStringToBuffer/WideCharToMultiByte");
            return;
        }
        if (!aTruncate && text.size() > static_cast<size_t>(capacity))
            RaiseTooWide(static_cast<int64_t>(text.size()), capacity);
        // Reached with a longer text only when aTruncate is set, as the check above has raised
        // otherwise.
        if (text.size() > static_cast<size_t>(capacity)) text = text.substr(0, capacity);
        AnsiIntoField(text, aData, capacity, aTruncate);
        return;
    }
    // Byte arrays are read as text in the ANSI code page. Unlike the wide-string branch, this one
    // does not stop at a zero unit, and it removes blanks only when aDecPl is positive.
    std::u16string converted =
        aValue.IsByteArray()
            ? os::CodePageToUtf16(std::string_view(reinterpret_cast<const char*>(aValue.BytesRef().data()),
                                                   aValue.BytesRef().size()),
                                  os::CP_ACP)
            : aValue.AsString(aSettings);
    std::u16string_view text = aDecPl > 0 ? TrimTrailingBlanks(converted) : std::u16string_view(converted);
    if (aCodePage != 0) {
        if (aTruncate && text.size() > static_cast<size_t>(capacity)) text = text.substr(0, capacity);
        EncodeIntoField(text, aCodePage, aData, capacity, u"NullStringToBuffer/WideCharToMultiByte");
        return;
    }
    AnsiIntoField(text, aData, capacity, aTruncate);
}

// Writes text behind a length byte. The byte count goes in aData[0] and the characters follow:
// "abc" in a field of 21 bytes is stored as 3, the three characters and 17 zero bytes.
void ShortStringToBuffer(const os::Variant& aValue, const os::FormatSettings& aSettings, uint16_t aCodePage,
                         int32_t aDecPl, uint8_t* aData, int32_t aLength, bool aTruncate) {
    if (aLength < 1) krDictionaryAssertionFailure(kUnit);
    // One byte is taken by the count, and the count itself cannot express more than 255, whatever
    // the size of the field.
    const int32_t capacity = aLength - 1 > 255 ? 255 : aLength - 1;
    std::memset(aData, 0, static_cast<size_t>(aLength));
    uint8_t* chars = aData + 1;
    size_t written;
    // Three paths: a code page or a positive aDecPl needs the text as UTF-16 for converting or
    // trimming, a wide string is encoded in the thread's code page, and any other value is copied
    // from its 8-bit form.
    if (aDecPl > 0 || aCodePage != 0) {
        const std::u16string converted = aValue.AsString(aSettings);
        const std::u16string_view text =
            aDecPl > 0 ? TrimTrailingBlanks(converted) : std::u16string_view(converted);
        if (aCodePage != 0)
            written =
                EncodeIntoField(text, aCodePage, chars, capacity, u"ShortStringToBuffer/WideCharToMultiByte");
        else
            written = AnsiIntoField(text, chars, capacity, aTruncate);
    } else if (IsWideString(aValue)) {
        const std::u16string_view text =
            TrimBlanksWhileAtLeast(UpToZeroUnit(aValue.StringRef()), static_cast<size_t>(aLength));
        written = EncodeIntoField(text, os::CP_THREAD_ACP, chars, capacity,
                                  u"ShortStringToBuffer/WideCharToMultiByte");
    } else {
        written = CopyAnsiIntoField(aValue.AsAnsiString(), chars, capacity, aTruncate);
    }
    // Written last, when the real size is known. All paths return at most capacity, so the cast to
    // one byte cannot lose anything.
    aData[0] = static_cast<uint8_t>(written);
}

// Writes UTF-16 text that ends with a zero unit, so two bytes of aLength are reserved. A text that
// is too wide is refused before the buffer is cleared, which leaves the old content in place.
void WideStringToBuffer(const os::Variant& aValue, const os::FormatSettings& aSettings, int32_t aDecPl,
                        uint8_t* aData, int32_t aLength, bool aTruncate) {
    if (aLength < 2) krDictionaryAssertionFailure(kUnit);
    const std::u16string converted = aValue.AsString(aSettings);
    std::u16string_view text = aDecPl > 0 ? TrimTrailingBlanks(converted) : std::u16string_view(converted);
    // Removes only the blanks that do not fit. For aLength 10 the capacity is 4 units: "ab" with
    // four blanks has 6 units (12 bytes), shrinks to 5 (10 bytes) and stops at 4 (8 bytes).
    if (aDecPl <= 0)
        while (!text.empty() && 2 * static_cast<int64_t>(text.size()) >= aLength && text.back() == u' ')
            text.remove_suffix(1);
    const int64_t bytes = 2 * static_cast<int64_t>(text.size());
    const int32_t capacity = aLength - 2;
    if (!aTruncate && bytes > capacity) RaiseTooWide(bytes, capacity);
    std::memset(aData, 0, static_cast<size_t>(aLength));
    // Dividing the capacity by 2 rounds down, so an odd aLength never gets half a unit: 11 bytes
    // leave a capacity of 9 and room for 4 units.
    const size_t units = std::min<size_t>(text.size(), static_cast<size_t>(capacity / 2));
    std::memcpy(aData, text.data(), units * 2);
}

void CharToBuffer(const os::Variant& aValue, const os::FormatSettings& aSettings, uint16_t aCodePage,
                  uint8_t* aData) {
    // With a code page, the value has to be one UTF-16 unit and also one byte after conversion. A
    // character that needs two bytes in that code page is refused.
    if (aCodePage != 0) {
        const std::u16string text = aValue.AsString(aSettings);
        if (text.size() != 1) RaiseInvalidChar();
        const std::string bytes = krWideToCodePage(text, aCodePage, u"AnsiCharToBuffer/WideCharToMultiByte");
        if (bytes.size() != 1) RaiseInvalidChar();
        aData[0] = static_cast<uint8_t>(bytes[0]);
        return;
    }
    std::string bytes;
    // Without a code page, a 32-bit integer is accepted as a character number and its low byte is
    // used, so 65 and 321 both store 65. Other kinds that are not strings leave bytes empty and
    // fail the length test below.
    if (aValue.IsString())
        bytes = aValue.AsAnsiString();
    else if (aValue.Type() == os::varInteger)
        bytes.assign(1, static_cast<char>(aValue.AsInt32() & 0xFF));
    if (bytes.size() != 1) RaiseInvalidChar();
    aData[0] = static_cast<uint8_t>(bytes[0]);
}

void WideCharToBuffer(const os::Variant& aValue, const os::FormatSettings& aSettings, uint8_t* aData) {
    const std::u16string text = aValue.AsString(aSettings);
    // The count is in UTF-16 units, so a character outside the basic plane, which takes a
    // surrogate pair, is refused.
    if (text.size() != 1) RaiseInvalidChar();
    krStoreLE<uint16_t>(aData, text[0]);
}

// The bytes of a byte-array field value; any other kind is refused rather than stored as zeros.
std::vector<uint8_t> ByteArrayValue(const os::Variant& aValue) {
    if (aValue.IsByteArray()) return aValue.BytesRef();
    return aValue.AsBytes();
}

// The value is taken by its text form. ToBytes has to use the same byte order as Guid::FromBytes,
// which reads the field back.
void GuidToBuffer(const os::Variant& aValue, const os::FormatSettings& aSettings, uint8_t* aData) {
    os::Guid::Parse(aValue.AsString(aSettings)).ToBytes(aData);
}

// A krtBCD field: a formatted BCD as currency without rounding or precision check, text parsed as a
// floating-point number, anything else rounded to the scale and checked against the precision.
int64_t BcdFieldValue(const os::Variant& aValue, const os::FormatSettings& aSettings, int32_t aUnits,
                      int32_t aDecPl) {
    if (krVarIsFmtBcd(aValue)) return krFmtBcdToCurrency(VarToBcd(aValue));
    // Text is turned into a number here so that the given settings apply. The result then goes
    // through the same rounding and precision check as other numbers.
    if (aValue.IsString())
        return krVariantToBcd(os::Variant(os::StrToFloat(aValue.AsString(aSettings), aSettings)), aUnits,
                              aDecPl);
    return krVariantToBcd(aValue, aUnits, aDecPl);
}

// The format settings of the calling thread's locale, looked up once per thread and locale.
const os::FormatSettings& ThreadFormatSettings() {
    // The thread's locale is asked for at each call and compared with this one, so a change of
    // locale takes effect at the next conversion.
    thread_local os::LCID cachedLocale = 0xFFFFFFFFu;
    thread_local const os::FormatSettings* cached = nullptr;
    const os::LCID locale = os::DefaultLocale();
    // The null test covers the first call even if the locale happened to equal the initial marker.
    // The locale is remembered only after the lookup, so a lookup that throws is tried again next
    // time.
    if (locale != cachedLocale || cached == nullptr) {
        cached = &krFormatSettingFromLocaleID(locale);
        cachedLocale = locale;
    }
    return *cached;
}

}  // namespace

// --- Reading ----------------------------------------------------------------------------------------

namespace {

// A text field's value, built in the variant that is returned (a text read moves no string).
os::Variant TextVariantFromNative(TkrFieldType aFieldType, uint16_t aCodePage, int32_t aUnits, int32_t aDecPl,
                                  const void* aData, int32_t aLength) {
    // Builds the value in place instead of making a string and moving it into a Variant.
    // VariantFromNativeInto handles the text types itself, so this does not come back to
    // VariantFromNative.
    os::Variant value;
    VariantFromNativeInto(value, aFieldType, aCodePage, aUnits, aDecPl, aData, aLength);
    return value;
}

}  // namespace

// Decodes one field value whose null state the caller has already settled, as there is no null
// result here. The text types listed below must stay in step with those in VariantFromNativeInto:
// that function's default case calls this one, so a text type listed here but not there would make
// the two call each other without end.
os::Variant VariantFromNative(TkrFieldType aFieldType, uint16_t aCodePage, int32_t aUnits, int32_t aDecPl,
                              const void* aData, int32_t aLength) {
    const auto* data = static_cast<const uint8_t*>(aData);
    const size_t length = aLength > 0 ? static_cast<size_t>(aLength) : 0;
    switch (aFieldType) {
        case krtBoolean:
            RequireLength(aLength, 1);
            return os::Variant(data[0] != 0);
        case krtChar: {
            RequireLength(aLength, 1);
            // With code page 0 the byte becomes the UTF-16 unit of the same number, without
            // conversion: 0xE9 gives U+00E9.
            if (aCodePage == 0)
                return os::Variant::FromOleStr(std::u16string(1, static_cast<char16_t>(data[0])));
            std::u16string text = krCodePageToWide(std::string_view(reinterpret_cast<const char*>(data), 1),
                                                   aCodePage, u"VariantFromPAnsiChar/MultiByteToWideChar");
            return os::Variant::FromOleStr(std::move(text));
        }
        case krtWideChar:
            RequireLength(aLength, 2);
            return os::Variant::FromOleStr(
                std::u16string(1, static_cast<char16_t>(krLoadLE<uint16_t>(data))));
        // The integer types of up to 32 bits are read as Int32, so the original width does not
        // show in the Variant.
        case krtByte:
            RequireLength(aLength, 1);
            return os::Variant::FromInt32(data[0]);
        case krtInt8:
            RequireLength(aLength, 1);
            return os::Variant::FromInt32(static_cast<int8_t>(data[0]));
        case krtWord16:
            RequireLength(aLength, 2);
            return os::Variant::FromInt32(krLoadLE<uint16_t>(data));
        case krtInt16:
            RequireLength(aLength, 2);
            return os::Variant::FromInt32(krLoadLE<int16_t>(data));
        case krtInt32:
            RequireLength(aLength, 4);
            return os::Variant::FromInt32(krLoadLE<int32_t>(data));
        case krtInt64:
            RequireLength(aLength, 8);
            return os::Variant::FromInt64(krLoadLE<int64_t>(data));
        case krtWord32:
        case krtAutoInc:
        case krtRecRev: {
            RequireLength(aLength, 4);
            const uint32_t value = krLoadLE<uint32_t>(data);
            // The upper half of the unsigned range does not fit an Int32 and is returned as a
            // double, which holds it exactly: 3000000000 comes back as 3000000000.0.
            if (value < 0x80000000u) return os::Variant::FromInt32(static_cast<int32_t>(value));
            return os::Variant::FromDouble(static_cast<double>(value));
        }
        case krtSingle:
            RequireLength(aLength, 4);
            return os::Variant::FromDouble(krLoadLE<float>(data));
        case krtDouble:
            RequireLength(aLength, 8);
            return os::Variant::FromDouble(krLoadLE<double>(data));
        case krtExtended:
            RequireLength(aLength, 10);
            return os::Variant::FromDouble(krExtendedToDouble(data));
        // Both types are stored as a 64-bit integer counting ten-thousandths, so 12500 reads as
        // 1.25.
        case krtCurrency:
        case krtBCD:
            RequireLength(aLength, 8);
            return os::Variant::FromCurrency(os::Currency{krLoadLE<int64_t>(data)});
        case krtDate:
            RequireLength(aLength, 4);
            // Widened to 64 bits before subtracting, so that a very small stored day cannot
            // overflow. Day 693595 gives 1.0.
            return os::Variant::FromDate(static_cast<double>(int64_t{krLoadLE<int32_t>(data)} - kDateDelta));
        case krtTime:
            RequireLength(aLength, 4);
            // The milliseconds become a fraction of a day: 21600000 gives 0.25.
            return os::Variant::FromDate(static_cast<double>(krLoadLE<int32_t>(data)) /
                                         static_cast<double>(kMSecsPerDay));
        case krtDateTime:
            RequireLength(aLength, 8);
            return DateTimeFromStored(krLoadLE<double>(data));
        case krtBlob:
        case krtBlobGraphic:
        case krtByteArray:
            // All bytes are returned, including trailing zeros, because a fixed-size field does
            // not record how many were written.
            return os::Variant::FromBytes(std::vector<uint8_t>(data, data + length));
        case krtNullString:
        case krtBlobMemo:
        case krtShortString:
        case krtWideString:
        case krtBlobWideMemo:
            return TextVariantFromNative(aFieldType, aCodePage, aUnits, aDecPl, aData, aLength);
        case krtGuid:
            RequireLength(aLength, 16);
            return os::Variant::FromOleStr(os::Guid::FromBytes(data).ToString());
        case krtFmtBCD: {
            TkrFmtBcd bcd{};
            // Copies no more than the field or the structure holds. Digits beyond a shorter field
            // stay zero from the initialisation.
            std::memcpy(&bcd, data, std::min<size_t>(length, sizeof bcd));
            // Zero bytes (a value cleared without a null flag) are the number zero of the field.
            if (bcd.Precision == 0) {
                // Takes the field's own declaration where it is usable: aUnits 10 and aDecPl 2
                // give ten digits with two decimals. Without a usable aUnits it becomes one digit
                // and no decimals, as the scale must stay below the precision.
                bcd.Precision = static_cast<uint8_t>(aUnits > 0 && aUnits <= krFmtBcdMaxDigits ? aUnits : 1);
                bcd.SignSpecialPlaces =
                    static_cast<uint8_t>(aDecPl > 0 && aDecPl < bcd.Precision ? aDecPl : 0);
            }
            // A record that claims more digits than the field's bytes hold is damaged, not a number.
            if (static_cast<size_t>(krFmtBcdFieldLength(bcd.Precision)) > length) krRaiseBcdOverflow();
            return krFmtBcdToVariant(bcd);
        }
        default:
            krDictionaryAssertionFailure(kUnit);
    }
}

// Decodes into an existing Variant. For text, ResetToText hands out the Variant's string so that
// its buffer can be reused from record to record; other types simply replace the value.
void VariantFromNativeInto(os::Variant& aValue, TkrFieldType aFieldType, uint16_t aCodePage, int32_t aUnits,
                           int32_t aDecPl, const void* aData, int32_t aLength) {
    const auto* data = static_cast<const uint8_t*>(aData);
    const size_t length = aLength > 0 ? static_cast<size_t>(aLength) : 0;
    switch (aFieldType) {
        case krtNullString:
        case krtBlobMemo: {
            const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, length));
            // Without a zero byte the text fills the whole field, so all of its length is used.
            const size_t n = end != nullptr ? static_cast<size_t>(end - data) : length;
            TextFromRecord(aValue.ResetToText(), std::string_view(reinterpret_cast<const char*>(data), n),
                           aCodePage, aDecPl);
            return;
        }
        case krtShortString: {
            RequireLength(aLength, 1);
            // The count byte comes from the record and may claim more than the field holds, so it
            // is limited to the bytes that follow it. RequireLength above guarantees at least one
            // byte, which keeps length - 1 from wrapping around.
            const size_t n = std::min<size_t>(data[0], length - 1);
            TextFromRecord(aValue.ResetToText(), std::string_view(reinterpret_cast<const char*>(data + 1), n),
                           aCodePage, aDecPl);
            return;
        }
        case krtWideString:
        case krtBlobWideMemo:
            WideTextFromRecord(aValue.ResetToText(), data, length, aDecPl);
            return;
        default:
            aValue = VariantFromNative(aFieldType, aCodePage, aUnits, aDecPl, aData, aLength);
    }
}

// --- Writing into a field buffer ---------------------------------------------------------------------

void VariantToNative(TkrFieldType aFieldType, uint16_t aCodePage, int32_t aUnits, int32_t aDecPl,
                     const os::Variant& aValue, void* aData, int32_t aLength) {
    // Uses the locale of the calling thread and no truncation, so a text that is too long raises
    // instead of being cut.
    VariantToNative(ThreadFormatSettings(), aFieldType, aCodePage, aUnits, aDecPl, aValue, aData, aLength,
                    false);
}

// Writes into a buffer of fixed length owned by the caller. A null value gets no treatment of its
// own here, unlike in the byte-vector form, and krtBlob has no case, so it ends in the assertion.
// aTruncate affects only the text types and byte arrays; numbers out of range raise in any case.
void VariantToNative(const os::FormatSettings& aFormatSettings, TkrFieldType aFieldType, uint16_t aCodePage,
                     int32_t aUnits, int32_t aDecPl, const os::Variant& aValue, void* aData, int32_t aLength,
                     bool aTruncate) {
    auto* data = static_cast<uint8_t*>(aData);
    switch (aFieldType) {
        case krtBoolean:
            RequireLength(aLength, 1);
            data[0] = BooleanFieldValue(aValue) ? 1 : 0;
            return;
        case krtChar:
            RequireLength(aLength, 1);
            CharToBuffer(aValue, aFormatSettings, aCodePage, data);
            return;
        case krtWideChar:
            RequireLength(aLength, 2);
            WideCharToBuffer(aValue, aFormatSettings, data);
            return;
        case krtByte:
        case krtInt8:
        case krtWord16:
        case krtInt16:
        case krtWord32:
        case krtInt32:
            // Fractions are cut before the range is checked: 255.9 fits a krtByte field as 255,
            // and 256 is refused.
            StoreIntegerField(aFieldType, data, aLength, IntegerFieldValue(aValue, aFormatSettings));
            return;
        case krtInt64:
            RequireLength(aLength, 8);
            krStoreLE(data, Int64FieldValue(aValue));
            return;
        case krtAutoInc:
        case krtRecRev:
            // These counters take AsInt64 directly, without the detour through a double that the
            // other integer types make.
            StoreIntegerField(aFieldType, data, aLength,
                              krVarIsFmtBcd(aValue) ? BcdIntegralPart(aValue) : aValue.AsInt64());
            return;
        case krtSingle:
            RequireLength(aLength, 4);
            krStoreLE(data, ToSingle(FloatFieldValue(aValue, aFormatSettings)));
            return;
        case krtDouble:
            RequireLength(aLength, 8);
            krStoreLE(data, FloatFieldValue(aValue, aFormatSettings));
            return;
        case krtExtended: {
            RequireLength(aLength, 10);
            // The 10-byte format has no matching C++ type that could be relied on, so the value is
            // built as bytes and copied.
            const TkrExtended80 extended = krDoubleToExtended(FloatFieldValue(aValue, aFormatSettings));
            std::memcpy(data, extended.data(), extended.size());
            return;
        }
        case krtCurrency:
            RequireLength(aLength, 8);
            krStoreLE(data, krVarIsFmtBcd(aValue) ? krFmtBcdToCurrency(VarToBcd(aValue))
                                                  : aValue.AsCurrency(aFormatSettings).Scaled);
            return;
        case krtDate:
            RequireLength(aLength, 4);
            krStoreLE(data, StoredDate(DateTimeFromVariant(aValue, aFormatSettings, IsAnyString(aValue))));
            return;
        case krtTime:
            RequireLength(aLength, 4);
            krStoreLE(data, StoredTime(DateTimeFromVariant(aValue, aFormatSettings, IsWideString(aValue))));
            return;
        case krtDateTime:
            RequireLength(aLength, 8);
            // A plain number 0 is refused, while a Variant of date type with the value 0.0 passes
            // on to StoredDateTime.
            if (!IsWideString(aValue) && IsZeroNumber(aValue))
                throw os::Exception(u"0 (zero) is not a valid timestamp");
            krStoreLE(data,
                      StoredDateTime(DateTimeFromVariant(aValue, aFormatSettings, IsWideString(aValue))));
            return;
        case krtNullString:
        case krtBlobMemo:
            NullStringToBuffer(aValue, aFormatSettings, aCodePage, aDecPl, data, aLength, aTruncate);
            return;
        case krtShortString:
            ShortStringToBuffer(aValue, aFormatSettings, aCodePage, aDecPl, data, aLength, aTruncate);
            return;
        case krtWideString:
        case krtBlobWideMemo:
            WideStringToBuffer(aValue, aFormatSettings, aDecPl, data, aLength, aTruncate);
            return;
        case krtByteArray: {
            if (aLength < 0) krDictionaryAssertionFailure(kUnit);
            const std::vector<uint8_t> bytes = ByteArrayValue(aValue);
            // Checked before the memset, so a refused value leaves the old bytes. A shorter one is
            // accepted and its remainder filled with zeros.
            if (!aTruncate && bytes.size() > static_cast<size_t>(aLength))
                RaiseTooWide(static_cast<int64_t>(bytes.size()), aLength);
            std::memset(data, 0, static_cast<size_t>(aLength));
            std::memcpy(data, bytes.data(), std::min(bytes.size(), static_cast<size_t>(aLength)));
            return;
        }
        case krtGuid:
            RequireLength(aLength, 16);
            GuidToBuffer(aValue, aFormatSettings, data);
            return;
        case krtBCD:
            RequireLength(aLength, 8);
            krStoreLE(data, BcdFieldValue(aValue, aFormatSettings, aUnits, aDecPl));
            return;
        case krtFmtBCD:
            // aLength is handed on unchecked by this switch, since the size needed depends on the
            // digits and not on the type alone.
            krVariantToFmtBcd(aValue, aUnits, aDecPl, aLength, data);
            return;
        default:
            krDictionaryAssertionFailure(kUnit);
    }
}

// --- Writing into a byte array -----------------------------------------------------------------------

void VariantToNative(TkrFieldType aFieldType, uint16_t aCodePage, int32_t aUnits, int32_t aDecPl,
                     const os::Variant& aValue, std::vector<uint8_t>& aBytes) {
    VariantToNative(ThreadFormatSettings(), aFieldType, aCodePage, aUnits, aDecPl, aValue, aBytes);
}

void VariantToNative(const os::FormatSettings& aFormatSettings, TkrFieldType aFieldType, uint16_t aCodePage,
                     int32_t aUnits, int32_t aDecPl, const os::Variant& aValue,
                     std::vector<uint8_t>& aBytes) {
    (void)aFormatSettings;  // the transport form parses no locale-dependent text
    // Null is expressed by an empty vector, so the cases below give even an empty text at least
    // its terminator or count byte.
    if (aValue.IsNull()) {
        aBytes.clear();  // the null value, whatever the type
        return;
    }
    // Replaces the content with zeros and returns a pointer that is valid until the vector changes
    // size again. The zeros also serve as text terminators. As it is often called for an argument,
    // a conversion that raises may leave the vector resized and zeroed.
    const auto sized = [&](size_t aSize) -> uint8_t* {
        aBytes.assign(aSize, 0);
        return aBytes.data();
    };
    // Fixed default settings are used, so the bytes do not depend on the locale of the thread that
    // produces them.
    const os::FormatSettings& settings = os::DefaultFormatSettings();
    switch (aFieldType) {
        case krtBoolean:
            // True is 0xFF here and 1 in the fixed-buffer form. Reading tests for any nonzero
            // byte, so both come back as true.
            sized(1)[0] = BooleanFieldValue(aValue) ? 0xFF : 0;
            return;
        case krtChar:
            CharToBuffer(aValue, settings, aCodePage, sized(1));
            return;
        case krtWideChar:
            WideCharToBuffer(aValue, settings, sized(2));
            return;
        // The 32-bit integer conversion (64-bit for the unsigned 32-bit kinds), kept within the range of
        // the type.
        case krtByte:
        case krtInt8:
        case krtWord16:
        case krtInt16:
        case krtInt32: {
            // An unsigned 32-bit value such as 3000000000 does not fit AsInt32, so it is widened
            // first. The range check of the target type then decides whether it is accepted.
            const int64_t value = aValue.Type() == os::varLongWord ? aValue.AsInt64() : aValue.AsInt32();
            const int32_t size = IntegerFieldSize(aFieldType);
            StoreIntegerField(aFieldType, sized(size), size, value);
            return;
        }
        case krtWord32:
        case krtAutoInc:
        case krtRecRev:
            StoreIntegerField(aFieldType, sized(4), 4, aValue.AsInt64());
            return;
        case krtInt64:
            krStoreLE(sized(8), Int64FieldValue(aValue));
            return;
        case krtSingle:
            // Text has no separate parsing step here as it has in FloatFieldValue; the Variant's
            // own double conversion is used for all kinds.
            krStoreLE(sized(4), ToSingle(aValue.AsDouble()));
            return;
        case krtDouble:
            krStoreLE(sized(8), aValue.AsDouble());
            return;
        case krtExtended: {
            const TkrExtended80 extended = krDoubleToExtended(aValue.AsDouble());
            std::memcpy(sized(10), extended.data(), extended.size());
            return;
        }
        case krtCurrency:
            krStoreLE(sized(8), aValue.AsCurrency().Scaled);
            return;
        case krtDate:
            // Strings of any kind go through ConvertDate, and the two cases below do the same with
            // ConvertTime and ConvertTimestamp, instead of parsing with format settings as the
            // fixed-buffer form does.
            krStoreLE(sized(4), StoredDate(aValue.IsString() ? ConvertDate(aValue) : aValue.AsDouble()));
            return;
        case krtTime:
            krStoreLE(sized(4), StoredTime(aValue.IsString() ? ConvertTime(aValue) : aValue.AsDouble()));
            return;
        case krtDateTime:
            if (!aValue.IsString() && IsZeroNumber(aValue))
                throw os::Exception(u"0 (zero) is not a valid timestamp");
            krStoreLE(sized(8),
                      StoredDateTime(aValue.IsString() ? ConvertTimestamp(aValue) : aValue.AsDouble()));
            return;
        case krtBlob:
            return;  // the caller's array stays as it is
        case krtNullString:
        case krtBlobMemo: {
            const std::u16string converted = aValue.AsString();
            const std::u16string_view text =
                aDecPl > 0 ? TrimTrailingBlanks(converted) : std::u16string_view(converted);
            // The vector grows with the text, so there is no capacity to exceed and nothing is
            // cut. The extra byte allocated below remains zero and ends the text.
            const std::string bytes = krWideToCodePage(text, EffectiveCodePage(aCodePage),
                                                       u"NullStringToBuffer/WideCharToMultiByte/1");
            uint8_t* data = sized(bytes.size() + 1);
            std::memcpy(data, bytes.data(), bytes.size());
            return;
        }
        case krtShortString: {
            std::string bytes;
            if (aCodePage != 0) {
                const std::u16string converted = aValue.AsString();
                bytes = krWideToCodePage(
                    aDecPl > 0 ? TrimTrailingBlanks(converted) : std::u16string_view(converted), aCodePage,
                    u"ShortStringToBuffer/WideCharToMultiByte/1");
            } else {
                const std::string ansi = aValue.AsAnsiString();
                bytes = aDecPl > 0 ? std::string(TrimTrailingBlanks(std::string_view(ansi))) : ansi;
            }
            // The count has to fit the single byte in front, so 255 is the limit even though the
            // vector could hold more.
            if (bytes.size() > 255) RaiseTooWide(static_cast<int64_t>(bytes.size()), 255);
            uint8_t* data = sized(bytes.size() + 1);
            data[0] = static_cast<uint8_t>(bytes.size());
            std::memcpy(data + 1, bytes.data(), bytes.size());
            return;
        }
        case krtWideString:
        case krtBlobWideMemo: {
            const std::u16string converted = aValue.AsString();
            const std::u16string_view text =
                aDecPl > 0 ? TrimTrailingBlanks(converted) : std::u16string_view(converted);
            // Two more bytes are allocated and stay zero as the closing UTF-16 unit; an empty text
            // therefore gives two bytes.
            uint8_t* data = sized(text.size() * 2 + 2);
            std::memcpy(data, text.data(), text.size() * 2);
            return;
        }
        case krtByteArray:
            aBytes = ByteArrayValue(aValue);
            return;
        case krtGuid:
            GuidToBuffer(aValue, settings, sized(16));
            return;
        case krtBCD:
            // Text gets no separate parsing step here, unlike in BcdFieldValue, and a formatted
            // BCD goes through krVariantToBcd too.
            krStoreLE(sized(8), krVariantToBcd(aValue, aUnits, aDecPl));
            return;
        case krtFmtBCD: {
            // The size follows from the declared number of digits, not from the digits of the
            // value, so a field's values all take the same number of bytes.
            const int32_t size = krFmtBcdFieldLength(aUnits);
            krVariantToFmtBcd(aValue, aUnits, aDecPl, size, sized(static_cast<size_t>(size)));
            return;
        }
        default:
            // Emptied before the assertion, so no earlier content can be taken for the result.
            aBytes.clear();
            krDictionaryAssertionFailure(kUnit);
    }
}

// --- Small services -----------------------------------------------------------------------------------

bool krVarIsEmpty(const os::Variant& aValue) noexcept { return aValue.IsEmptyOrNull(); }

// Strict: a number 1 or the text "true" gives false. The type is tested first, so AsBoolean never
// has to convert another kind.
bool krVariantIsTrue(const os::Variant& aValue) noexcept {
    return aValue.Type() == os::varBoolean && aValue.AsBoolean();
}

bool CheckByteRange(int64_t aValue, bool aRaise) { return CheckRange(aValue, 0, 255, aRaise); }
bool CheckWordRange(int64_t aValue, bool aRaise) { return CheckRange(aValue, 0, 65535, aRaise); }
// The limit is written as a 64-bit constant, as it lies above the largest signed 32-bit number.
bool CheckDWordRange(int64_t aValue, bool aRaise) { return CheckRange(aValue, 0, 4294967295LL, aRaise); }
bool CheckShortintRange(int64_t aValue, bool aRaise) { return CheckRange(aValue, -128, 127, aRaise); }
bool CheckSmallintRange(int64_t aValue, bool aRaise) { return CheckRange(aValue, -32768, 32767, aRaise); }
bool CheckIntegerRange(int64_t aValue, bool aRaise) {
    return CheckRange(aValue, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                      aRaise);
}

void krWideTextFromRecord(std::u16string& aText, const uint8_t* aData, size_t aLength, int32_t aDecPl) {
    WideTextFromRecord(aText, aData, aLength, aDecPl);
}

std::u16string VariantBlobToString(const os::Variant& aValue) {
    if (!aValue.IsByteArray()) return aValue.AsString();
    const std::vector<uint8_t>& bytes = aValue.BytesRef();
    // Each byte becomes the UTF-16 unit of the same number and no code page is applied: 0xE9 gives
    // U+00E9. Zero bytes are kept, so the result has as many units as the blob has bytes.
    return std::u16string(bytes.begin(), bytes.end());
}

}  // namespace kr
