#pragma once
// Windows locale identifiers (LCIDs) as the engine stores them, mapped to the locales that the text
// services (collation, case mapping) run on. An LCID holds a 16-bit language id (a 10-bit primary
// language and a 6-bit sub-language) and a 4-bit sort id above it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr::os {

using LCID = uint32_t;

inline constexpr LCID LOCALE_NEUTRAL = 0;              // stands for the default locale
inline constexpr LCID LOCALE_INVARIANT = 0x007F;       // culture-neutral rules (127)
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;    // stands for the default locale (1024)
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;  // stands for the default locale (2048)

inline constexpr uint16_t LangIdFromLcid(LCID lcid) { return static_cast<uint16_t>(lcid & 0xFFFF); }
inline constexpr uint16_t PrimaryLangId(uint16_t lang_id) { return lang_id & 0x3FF; }
inline constexpr uint16_t SubLangId(uint16_t lang_id) { return lang_id >> 10; }
inline constexpr uint32_t SortIdFromLcid(LCID lcid) { return (lcid >> 16) & 0xF; }
inline constexpr uint16_t MakeLangId(uint16_t primary, uint16_t sub) {
    return static_cast<uint16_t>((sub << 10) | primary);
}
inline constexpr LCID MakeLcid(uint16_t lang_id, uint32_t sort_id) { return (sort_id << 16) | lang_id; }

// The locale that the designators (0, 1024, 2048 and the custom-default ids) stand for; 1033 (English,
// United States) until set. Setting a designator or an unknown LCID raises EConvertError.
LCID DefaultLocale() noexcept;
void SetDefaultLocale(LCID lcid);

// Replaces the designators by the default locale, and a neutral LCID (sub-language 0) by the language's
// default sub-language when that is a known locale. Every other LCID is returned unchanged.
LCID ConvertDefaultLocale(LCID lcid);

// True for the specific locales this layer knows (those of InstalledLocales) and for LOCALE_INVARIANT.
// The designators are not locales of their own and answer false.
bool IsValidLocale(LCID lcid);
// Every specific locale, ascending, sort variants (such as German phone-book order) included.
const std::vector<LCID>& InstalledLocales();

// The ICU locale id of an LCID (designators resolved), e.g. "de_DE", "de_DE@collation=phonebook";
// "root" for LOCALE_INVARIANT; empty when the LCID is unknown.
std::string LocaleNameFromLcid(LCID lcid);
// The LCID of an ICU locale id or a BCP 47 tag ("en_US", "en-US", "sv"); 0 when it has none.
LCID LcidFromLocaleName(std::string_view name);

// English names: "English" (the language alone), "English (United States)" (language and region), and
// the name of the sort order: "Default" for a locale's standard order, else e.g.
// "Phonebook Sort Order". Empty for an unknown LCID.
std::u16string LocaleEnglishLanguageName(LCID lcid);
std::u16string LocaleEnglishDisplayName(LCID lcid);
std::u16string LocaleSortName(LCID lcid);

// The locale's default ANSI and OEM code pages as the platform gives them (1033: 1252 and 437; Russian:
// 1251 and 866; Japanese: 932 and 932), designators resolved. Locales that exist only in Unicode answer
// 0 (CP_ACP) and 1 (CP_OEMCP), as the platform does. An unknown LCID raises EConvertError.
uint32_t LocaleAnsiCodePage(LCID lcid);
uint32_t LocaleOemCodePage(LCID lcid);

}  // namespace kr::os
