#include "engine/dictionary/date_time_literals.h"

#include "platform/date_time.h"
#include "platform/exceptions.h"
#include "platform/variant.h"

namespace kr {

namespace {

// A literal between apostrophes is read without them; a lone apostrophe leaves a text no check accepts.
struct Unquoted {
    std::u16string_view Text;
    bool Invalid = false;
};

Unquoted Unquote(std::u16string_view aText) noexcept {
    if (aText.empty() || aText.front() != u'\'' || aText.back() != u'\'') return {aText};
    if (aText.size() == 1) return {{}, true};
    return {aText.substr(1, aText.size() - 2)};
}

// Every character of the field is an ASCII digit.
bool DigitsAt(std::u16string_view aText, int32_t aStart, int32_t aCount) noexcept {
    for (int32_t i = aStart - 1; i < aStart - 1 + aCount; ++i)
        if (aText[i] < u'0' || aText[i] > u'9') return false;
    return true;
}

struct DateFields {
    int32_t Year, Month, Day;
};
struct TimeFields {
    int32_t Hour, Minute, Second, MSec;
};

DateFields ReadDate(std::u16string_view aText) noexcept {
    return {ExtractInt(aText, 1, 4), ExtractInt(aText, 6, 2), ExtractInt(aText, 9, 2)};
}

// Reads a time whose hour starts at aStart (1-based); milliseconds only at the long length after a ".".
TimeFields ReadTime(std::u16string_view aText, int32_t aStart, size_t aLengthWithMSecs) noexcept {
    TimeFields t{ExtractInt(aText, aStart, 2), ExtractInt(aText, aStart + 3, 2),
                 ExtractInt(aText, aStart + 6, 2), 0};
    if (aText.size() == aLengthWithMSecs && aText[aStart + 7] == u'.')
        t.MSec = ExtractInt(aText, aStart + 9, 3);
    return t;
}

bool DateShapeOk(std::u16string_view aText) noexcept {
    return aText[4] == u'-' && aText[7] == u'-' && DigitsAt(aText, 1, 4) && DigitsAt(aText, 6, 2) &&
           DigitsAt(aText, 9, 2);
}

// Separators and digit fields of a time starting at aStart, of the short or long length.
bool TimeShapeOk(std::u16string_view aText, int32_t aStart, size_t aLengthWithMSecs) noexcept {
    if (aText[aStart + 1] != u':' || aText[aStart + 4] != u':' || !DigitsAt(aText, aStart, 2) ||
        !DigitsAt(aText, aStart + 3, 2) || !DigitsAt(aText, aStart + 6, 2))
        return false;
    // With the long length, milliseconds are read only after a "."; then they must be digits.
    if (aText.size() == aLengthWithMSecs && aText[aStart + 7] == u'.') return DigitsAt(aText, aStart + 9, 3);
    return true;
}

bool DateInRange(const DateFields& d) noexcept {
    return d.Year >= 1 && d.Year <= 9999 && d.Month >= 1 && d.Month <= 12 && d.Day >= 1 &&
           d.Day <= kr::os::DaysInAMonth(d.Year, d.Month);
}

bool TimeInRange(const TimeFields& t) noexcept {
    return t.Hour >= 0 && t.Hour <= 23 && t.Minute >= 0 && t.Minute <= 59 && t.Second >= 0 &&
           t.Second <= 59 && t.MSec >= 0 && t.MSec <= 999;
}

double EncodeDateFields(const DateFields& d) { return kr::os::EncodeDate(d.Year, d.Month, d.Day); }
double EncodeTimeFields(const TimeFields& t) {
    return kr::os::EncodeTime(t.Hour, t.Minute, t.Second, t.MSec);
}

[[noreturn]] void RaiseFormat(std::u16string_view aPrefix, const std::u16string& aText) {
    std::u16string message(aPrefix);
    message += aText;
    throw kr::os::Exception(std::move(message));
}

}  // namespace

int32_t ExtractInt(std::u16string_view aText, int32_t aStart, int32_t aCount) noexcept {
    int32_t value = 0;
    const int64_t first = aStart < 1 ? 0 : aStart - 1;
    const int64_t last = static_cast<int64_t>(aStart) - 1 + aCount;  // one past the end
    for (int64_t i = first; i < last && i < static_cast<int64_t>(aText.size()); ++i) {
        const char16_t c = aText[i];
        if (c >= u'0' && c <= u'9')
            value = static_cast<int32_t>(static_cast<uint32_t>(value) * 10u + (c - u'0'));
    }
    return value;
}

bool IsValidDate(std::u16string_view aText) noexcept {
    const Unquoted u = Unquote(aText);
    if (u.Invalid || u.Text.size() != 10 || !DateShapeOk(u.Text)) return false;
    return DateInRange(ReadDate(u.Text));
}

bool IsValidTime(std::u16string_view aText) noexcept {
    const Unquoted u = Unquote(aText);
    if (u.Invalid || (u.Text.size() != 8 && u.Text.size() != 12) || !TimeShapeOk(u.Text, 1, 12)) return false;
    return TimeInRange(ReadTime(u.Text, 1, 12));
}

bool IsValidTimestamp(std::u16string_view aText) noexcept {
    const Unquoted u = Unquote(aText);
    if (u.Invalid || (u.Text.size() != 19 && u.Text.size() != 23) || !DateShapeOk(u.Text) ||
        u.Text[10] != u' ' || !TimeShapeOk(u.Text, 12, 23))
        return false;
    return DateInRange(ReadDate(u.Text)) && TimeInRange(ReadTime(u.Text, 12, 23));
}

double ParseDate(std::u16string_view aText) { return EncodeDateFields(ReadDate(Unquote(aText).Text)); }

double ParseTime(std::u16string_view aText) { return EncodeTimeFields(ReadTime(Unquote(aText).Text, 1, 12)); }

double ParseTimestamp(std::u16string_view aText) {
    const std::u16string_view text = Unquote(aText).Text;
    const double date = EncodeDateFields(ReadDate(text));
    const double time = EncodeTimeFields(ReadTime(text, 12, 23));
    return date >= 0 ? date + time : date - time;
}

double ConvertDate(const kr::os::Variant& aValue) {
    const std::u16string text = aValue.AsString();
    if (!IsValidDate(text)) RaiseFormat(u"Invalid date format ", text);
    return ParseDate(text);
}

double ConvertTime(const kr::os::Variant& aValue) {
    const std::u16string text = aValue.AsString();
    if (!IsValidTime(text)) RaiseFormat(u"Invalid time format ", text);
    return ParseTime(text);
}

double ConvertTimestamp(const kr::os::Variant& aValue) {
    const std::u16string text = aValue.AsString();
    if (!IsValidTimestamp(text)) RaiseFormat(u"Invalid date/time format ", text);
    return ParseTimestamp(text);
}

}  // namespace kr
