#pragma once
// Text formatting and parsing of numbers and dates over UTF-16 text, with the class library's rules:
// `Format` with %-specifiers, `FloatToStr`/`FloatToStrF`/`FormatFloat`, currency text, `FormatDateTime`,
// and the matching parsers. Every routine takes a `FormatSettings` or uses the process default.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/date_time.h"

namespace kr::os {

class Variant;

// A currency amount: a signed 64-bit count of ten-thousandths.
struct Currency {
    int64_t Scaled = 0;

    static constexpr Currency FromScaled(int64_t scaled) noexcept { return Currency{scaled}; }
    friend constexpr auto operator<=>(Currency, Currency) = default;
};

// Number, currency and date conventions. The defaults form the process's invariant-style table:
// "." decimal separator, "," thousands separator, ISO dates ("yyyy-mm-dd"), 24-hour times, English
// month and day names. A locale's table is made by filling the fields.
struct FormatSettings {
    char16_t DecimalSeparator = u'.';
    char16_t ThousandSeparator = u',';
    char16_t DateSeparator = u'-';
    char16_t TimeSeparator = u':';
    char16_t ListSeparator = u',';
    std::u16string CurrencyString = u"\u00A4";
    // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $".
    uint8_t CurrencyFormat = 0;
    // 0 "($1)", 1 "-$1", 2 "$-1", 3 "$1-", 4 "(1$)", 5 "-1$", 6 "1-$", 7 "1$-", 8 "-1 $", 9 "-$ 1",
    // 10 "1 $-", 11 "$ 1-", 12 "$ -1", 13 "1- $", 14 "($ 1)", 15 "(1 $)".
    uint8_t NegCurrFormat = 0;
    uint8_t CurrencyDecimals = 2;
    std::u16string ShortDateFormat = u"yyyy-mm-dd";
    std::u16string LongDateFormat = u"dddd, d mmmm yyyy";
    std::u16string TimeAMString = u"AM";
    std::u16string TimePMString = u"PM";
    std::u16string ShortTimeFormat = u"hh:nn";
    std::u16string LongTimeFormat = u"hh:nn:ss";
    std::array<std::u16string, 12> ShortMonthNames{u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                                   u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
    std::array<std::u16string, 12> LongMonthNames{u"January",   u"February", u"March",    u"April",
                                                  u"May",       u"June",     u"July",     u"August",
                                                  u"September", u"October",  u"November", u"December"};
    // Index 0 is Sunday.
    std::array<std::u16string, 7> ShortDayNames{u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
    std::array<std::u16string, 7> LongDayNames{u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                               u"Thursday", u"Friday", u"Saturday"};
    // Two-digit years are read into the hundred years that start this many years before the current
    // year (0: into the current century).
    uint16_t TwoDigitYearCenturyWindow = 50;

    // The invariant-style table above.
    static const FormatSettings& Invariant();
};

// The process's default settings, used wherever a routine is called without settings. Set it during
// start-up, before other threads use it.
const FormatSettings& DefaultFormatSettings();
void SetDefaultFormatSettings(const FormatSettings& settings);

// One argument of Format. It refers to the caller's value (texts are views), so build argument lists in
// the call itself. Integers keep their width and sign (a negative 32-bit value shows as 8 hex digits,
// a 64-bit one as 16); Booleans are accepted by no specifier, as with the class library.
class FormatArg {
  public:
    enum class Kind : uint8_t {
        Int32,
        UInt32,
        Int64,
        UInt64,
        Double,
        Currency,
        Text,
        Char,
        Pointer,
        Boolean,
        Variant
    };

    FormatArg(int value) noexcept : kind_(Kind::Int32) { bits_ = static_cast<uint64_t>(value); }
    FormatArg(unsigned value) noexcept : kind_(Kind::UInt32) { bits_ = value; }
    FormatArg(long value) noexcept : kind_(Kind::Int64) { bits_ = static_cast<uint64_t>(value); }
    FormatArg(unsigned long value) noexcept : kind_(Kind::UInt64) { bits_ = value; }
    FormatArg(long long value) noexcept : kind_(Kind::Int64) { bits_ = static_cast<uint64_t>(value); }
    FormatArg(unsigned long long value) noexcept : kind_(Kind::UInt64) { bits_ = value; }
    FormatArg(double value) noexcept : kind_(Kind::Double) { d_ = value; }
    FormatArg(Currency value) noexcept : kind_(Kind::Currency) {
        bits_ = static_cast<uint64_t>(value.Scaled);
    }
    FormatArg(bool value) noexcept : kind_(Kind::Boolean) { bits_ = value; }
    FormatArg(char16_t value) noexcept : kind_(Kind::Char) { c_ = value; }
    FormatArg(std::u16string_view value) noexcept : kind_(Kind::Text) {
        text_ = {value.data(), value.size()};
    }
    FormatArg(const std::u16string& value) noexcept : FormatArg(std::u16string_view(value)) {}
    FormatArg(const char16_t* value) noexcept
        : FormatArg(value ? std::u16string_view(value) : std::u16string_view()) {}
    FormatArg(const void* value) noexcept : kind_(Kind::Pointer) { p_ = value; }
    FormatArg(std::nullptr_t) noexcept : kind_(Kind::Pointer) { p_ = nullptr; }
    FormatArg(const Variant& value) noexcept : kind_(Kind::Variant) { v_ = &value; }
    FormatArg(const char*) = delete;  // 8-bit text has no implied code page: convert it first
    FormatArg(char) = delete;

    Kind kind() const noexcept { return kind_; }
    // Integers, currency (scaled) and Booleans.
    int64_t AsSigned() const noexcept { return static_cast<int64_t>(bits_); }
    uint64_t AsUnsigned() const noexcept { return bits_; }
    double AsDouble() const noexcept { return d_; }
    const void* AsPointer() const noexcept { return p_; }
    const Variant& AsVariant() const noexcept { return *v_; }
    // The text of a Text or Char argument.
    std::u16string_view AsText() const noexcept {
        return kind_ == Kind::Char ? std::u16string_view(&c_, 1)
                                   : std::u16string_view(text_.data, text_.size);
    }

  private:
    struct TextRef {
        const char16_t* data;
        size_t size;
    };
    Kind kind_;
    union {
        uint64_t bits_;
        double d_;
        char16_t c_;
        const void* p_;
        const Variant* v_;
        TextRef text_;
    };
};

// Format: literal text with specifiers %[index:][-][width][.precision]type; "%%" is one "%".
//   index      argument to use (resets the running argument number); width pads with blanks on the
//              left, or on the right after "-"; index, width and precision may be "*" (taken from the
//              next argument, an integer).
//   d          decimal integer; precision = minimum digits (zero padded after the sign)
//   u          unsigned decimal; x upper-case hexadecimal (both show negatives in two's complement of
//              the argument's width); precision as for d
//   e          scientific "-d.ddd...E+ddd" with precision significant digits (default 15)
//   f          fixed, precision decimals (default 2); n as f with thousands separators
//   g          general: the shortest of fixed and scientific with precision significant digits (15)
//   m          currency with the settings' symbol and format; precision decimals (CurrencyDecimals)
//   p          pointer as 16 hexadecimal digits
//   s          text; precision = maximum characters
// Integers are accepted by the floating-point types too. A Variant argument acts as the argument of its
// kind, and any scalar Variant is accepted by "s" (its text conversion). A value of a custom kind acts,
// through its handler's conversions, as a 64-bit integer for d, u and x when it is a whole number, and
// for the floating-point types as currency when currency holds it exactly, else as a double.
// Errors raise EConvertError: "Format '%s' invalid or incompatible with argument" for a bad specifier or
// an argument of the wrong kind, "No argument for format '%s'" when the arguments run out.
std::u16string Format(std::u16string_view format, std::initializer_list<FormatArg> args);
std::u16string Format(const FormatSettings& settings, std::u16string_view format,
                      std::initializer_list<FormatArg> args);
std::u16string Format(const FormatSettings& settings, std::u16string_view format,
                      std::span<const FormatArg> args);
// Appends to `out` (no temporary result string).
void FormatTo(std::u16string& out, const FormatSettings& settings, std::u16string_view format,
              std::span<const FormatArg> args);

// Floating-point text.
enum TFloatFormat : uint8_t { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };

// General form with 15 significant digits: fixed notation while the number has at most 15 integer
// digits and is not below 0.0001, else scientific without "+" ("1E20", "1.5E-7"); NaN and infinities
// read "NAN", "INF", "-INF". Decimal digits are rounded half away from zero.
std::u16string FloatToStr(double value);
std::u16string FloatToStr(double value, const FormatSettings& settings);
// precision: significant digits (general, exponent; 1..18) or the fixed-notation limit (fixed, number,
// currency: more integer digits than this switch to the general form); digits: minimum exponent digits
// (general, exponent; 0..4) or decimals (fixed, number, currency; 0..18).
std::u16string FloatToStrF(double value, TFloatFormat format, int precision, int digits);
std::u16string FloatToStrF(double value, TFloatFormat format, int precision, int digits,
                           const FormatSettings& settings);
// Currency text: at most four decimals, trailing zeros removed ("12.5", "-3").
std::u16string CurrToStr(Currency value);
std::u16string CurrToStr(Currency value, const FormatSettings& settings);
std::u16string CurrToStrF(Currency value, TFloatFormat format, int digits, const FormatSettings& settings);

// Pattern formatting of numbers: up to three sections "positive;negative;zero". In a section: "0" a
// digit, "#" a digit where one is needed, the first "." the decimal point, "," anywhere thousands
// separators, "E+" "E-" "e+" "e-" followed by "0"s scientific notation, text in ' or " literal, other
// characters as they are. An empty pattern gives FloatToStr's form.
std::u16string FormatFloat(std::u16string_view pattern, double value);
std::u16string FormatFloat(std::u16string_view pattern, double value, const FormatSettings& settings);
std::u16string FormatCurr(std::u16string_view pattern, Currency value, const FormatSettings& settings);

// Date and time patterns (letters are case-insensitive):
//   d dd ddd dddd ddddd dddddd   day, two-digit day, short and long day name, short and long date
//   m mm mmm mmmm                month (minutes right after an h or hh), short and long month name
//   yy yyyy                      two- and four-digit year
//   h hh n nn s ss z zzz         hour, minute, second, millisecond (without and with padding)
//   c                            short date, then the long time unless the time is midnight
//   t tt                         short time, long time
//   am/pm a/p ampm               12-hour clock with the marker as written, or the settings' strings
//   / :                          the settings' date and time separators
//   'text' "text"                literal text
// An empty pattern acts as "c". Values outside 0001-01-01 .. 9999-12-31 raise EConvertError.
std::u16string FormatDateTime(std::u16string_view pattern, DateTime value);
std::u16string FormatDateTime(std::u16string_view pattern, DateTime value, const FormatSettings& settings);
void FormatDateTimeTo(std::u16string& out, std::u16string_view pattern, DateTime value,
                      const FormatSettings& settings);
std::u16string DateTimeToStr(DateTime value, const FormatSettings& settings);  // "c"
std::u16string DateToStr(DateTime value, const FormatSettings& settings);      // short date
std::u16string TimeToStr(DateTime value, const FormatSettings& settings);      // long time

// Integer text.
std::u16string IntToStr(int64_t value);
std::u16string UIntToStr(uint64_t value);
// Upper-case hexadecimal of the value's two's complement, at least `digits` digits.
std::u16string IntToHex(uint64_t value, int digits);
std::u16string BoolToStr(bool value, bool use_bool_strs = false);  // "-1"/"0", or "True"/"False"

// Parsers. Integers: leading blanks, an optional sign, decimal digits or hexadecimal after "$", "0x" or
// "x"; hexadecimal may give the full unsigned range of the width (read as two's complement). Floats:
// blanks around, sign, digits with the settings' decimal separator, an optional exponent; "INF",
// "-INF" and "NAN" are accepted. Currency: as floats, rounded half to even to four decimals.
// Booleans: "True"/"False" in any case, or a number (non-zero is true). The raising forms raise
// EConvertError "'%s' is not a valid integer value" (floating point value, boolean value, ...).
bool TryStrToInt(std::u16string_view text, int32_t& value) noexcept;
bool TryStrToInt64(std::u16string_view text, int64_t& value) noexcept;
bool TryStrToUInt64(std::u16string_view text, uint64_t& value) noexcept;
int32_t StrToInt(std::u16string_view text);
int64_t StrToInt64(std::u16string_view text);
bool TryStrToFloat(std::u16string_view text, double& value, const FormatSettings& settings) noexcept;
double StrToFloat(std::u16string_view text);
double StrToFloat(std::u16string_view text, const FormatSettings& settings);
bool TryStrToCurr(std::u16string_view text, Currency& value, const FormatSettings& settings) noexcept;
Currency StrToCurr(std::u16string_view text, const FormatSettings& settings);
bool TryStrToBool(std::u16string_view text, bool& value) noexcept;
bool StrToBool(std::u16string_view text);

// Double to currency with banker's rounding to four decimals; false (or EConvertError
// "'%s' is not a valid currency value") outside the currency range or for NaN.
bool TryFloatToCurr(double value, Currency& result) noexcept;
Currency FloatToCurr(double value);
inline double CurrToFloat(Currency value) noexcept { return static_cast<double>(value.Scaled) / 10000.0; }

// Date and time text in the order of the settings' short date format (day, month, year letters; quoted
// text aside), with the settings' separators; a first field of three or more digits is a year
// (year-month-day, also with "-"); two-digit years follow TwoDigitYearCenturyWindow; a date of two
// fields is in the current year; a date separator may end the date. Times are h[:n[:s[.z]]] with an
// optional AM/PM marker before or after the time (the settings' strings, "AM"/"PM", or "a"/"p" where a
// time format has an "a/p" marker). Blanks around separators are skipped, and the literal text of the
// short date and of the short and long time formats (quoted or not: "yyyy. mm. dd.",
// hh "h" nn "min" ss "s") is read where those formats put it: in place of a separator, before the first
// field, or after the last field of a format once all its fields are read; blanks in that text may be
// left out. StrToDateTime also accepts a time alone. Errors: "'%s' is not a valid date" / "time" /
// "date and time".
bool TryStrToDate(std::u16string_view text, DateTime& value, const FormatSettings& settings) noexcept;
bool TryStrToTime(std::u16string_view text, DateTime& value, const FormatSettings& settings) noexcept;
bool TryStrToDateTime(std::u16string_view text, DateTime& value, const FormatSettings& settings) noexcept;
DateTime StrToDate(std::u16string_view text, const FormatSettings& settings);
DateTime StrToTime(std::u16string_view text, const FormatSettings& settings);
DateTime StrToDateTime(std::u16string_view text, const FormatSettings& settings);

}  // namespace kr::os
