#pragma once
// The process-wide lists through which the engine names locales and code pages: the collation list
// (collation name to LCID, for SQL collation names and the catalog lists), the code-page list
// (character-set name to code page), a cache of format settings per locale, the thread's ANSI code page,
// the default user code page of the conversions, and the sorting version of a locale that dictionaries
// record with text indexes.
//
// The lists are built on first use and then only read, without locks.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/format.h"
#include "platform/guid.h"
#include "platform/locale_id.h"
#include "platform/string_list.h"

namespace kr {

// The code page that stands for "the thread's ANSI code page" (0 in a conversion means this one).
inline constexpr uint16_t krDefaultUserCodePage = 3;

// Sorted lists of names (compared ignoring case, the first of equal names kept); each entry carries its
// number (LCID or code page) as its object. Use krListEntryNumber to read it.
const os::StringList& krCollationList();
const os::StringList& krCodePageList();
uint32_t krListEntryNumber(const os::StringList& aList, int aIndex);

// True when an entry of the collation list carries the LCID / of the code-page list the code page.
bool krIsValidLocale(uint32_t aLCID);
bool krIsValidCodepage(uint32_t aCodePage);

// The LCID of a collation name (ignoring case), or -1; the name of the first entry carrying the LCID,
// or "<Unknown>".
int64_t krCollationToLocaleId(std::u16string_view aName);
std::u16string krLocaleIdToCollation(uint32_t aLCID);
// The code page of a character-set name (ignoring case), or -1; its name, or "<Unknown>".
int64_t krCharsetToCodePage(std::u16string_view aName);
std::u16string krCodePageToCharset(uint32_t aCodePage);

// The format settings of a locale, made on first request and then kept (the same object every time).
const os::FormatSettings& krFormatSettingFromLocaleID(uint32_t aLCID);

// The ANSI code page of the calling thread's current locale, remembered per thread with that locale.
uint32_t krGetThreadCodePage();

// The sorting-version record of a locale (32 bytes as stored).
struct TNLSVersionInfoEx {
    uint32_t dwNLSVersionInfoSize = 0;
    uint32_t dwNLSVersion = 0;
    uint32_t dwDefinedVersion = 0;
    uint32_t dwEffectiveId = 0;
    os::Guid guidCustomVersion;
};
static_assert(sizeof(TNLSVersionInfoEx) == 32);

// The version of string comparison for the locale: the record zeroed with dwEffectiveId = aLCID, then
// size 32, dwNLSVersion = the collation version of the locale and dwDefinedVersion = the version of the
// collation data beneath all locales; dwEffectiveId becomes 0 (and the versions stay 0) when the LCID is
// no valid locale.
void GetNLSVersionCompareString(uint32_t aLCID, TNLSVersionInfoEx& aInfo);

// The built-in collation names: LCID and name of the 142 locales named in the engine's own words.
struct TkrCollationName {
    uint32_t lcid;
    std::u16string_view name;
};
std::span<const TkrCollationName> krBuiltInCollationNames();

}  // namespace kr
