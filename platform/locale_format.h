#pragma once
// Number, currency and date conventions of a Windows locale (LCID), read from the ICU locale data and
// written in this layer's terms: separators as single characters, date and time patterns in the
// letters of FormatDateTime (yyyy mm dd hh nn ss ampm), currency placement as the numbered forms of
// FormatSettings.
#include <string>
#include <string_view>

#include "platform/format.h"
#include "platform/locale_id.h"

namespace kr::os {

// The settings of a locale. The designators (0, 1024, 2048) and neutral LCIDs resolve as
// ConvertDefaultLocale does; LOCALE_INVARIANT gives FormatSettings::Invariant(); an LCID without a
// locale gives the settings of the default locale (DefaultLocale). Dates are always Gregorian and
// digits always ASCII, whatever the locale's own calendar and digits, because that is what the
// formatter writes.
//   ShortDateFormat   the locale's short date with a four-digit year ("m/d/yyyy", "dd.mm.yyyy")
//   LongDateFormat    its full date ("dddd, mmmm d, yyyy")
//   ShortTimeFormat   its short time ("h:nn ampm", "hh:nn"); LongTimeFormat with seconds
//   DateSeparator     the first separator of the short date; TimeSeparator the one after the hour
//   ListSeparator     ";" where the decimal separator is ",", else ","
//   CurrencyFormat, NegCurrFormat, CurrencyDecimals  from the locale's currency pattern
//   month and day names  the stand-alone (nominative) forms
// Raises EConvertError when the locale data cannot be loaded at all.
FormatSettings FormatSettingsForLocale(LCID lcid);

// An ICU date or time pattern ("EEEE, d 'de' MMMM 'de' y", "h:mm:ss a") in FormatDateTime's letters
// ("dddd, d \"de\" mmmm \"de\" yyyy", "h:nn:ss ampm"). Years become four digits; eras, time zones,
// quarters and week numbers, which the formatter cannot write, are left out with a blank next to them;
// literal letters and quotes are quoted; "/" and ":" stay separators only where they equal the given
// separators, else they are quoted; direction marks are dropped and the various fixed-width blanks
// become plain blanks.
std::u16string DateTimePatternFromIcu(std::u16string_view icu_pattern, char16_t date_separator,
                                      char16_t time_separator);

}  // namespace kr::os
