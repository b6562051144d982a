#include "platform/locale_id.h"

#include <unicode/uloc.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace kr::os {

namespace {

// LCIDs whose ICU locale differs from what ICU's own LCID table gives, in both directions.
struct LocaleOverride {
    LCID lcid;
    const char* name;
};
constexpr LocaleOverride kOverrides[] = {
    {LOCALE_INVARIANT, "root"},
    {0x01404, "zh_Hant_MO@collation=pinyin"},  // Macao: pronunciation order
    {0x21004, "zh_Hans_SG@collation=stroke"},
    {0x21404, "zh_Hant_MO@collation=stroke"},
    {0x30404, "zh_Hant_TW@collation=zhuyin"},
    {0x1040E, "hu_HU@collation=technical"},  // no own order in ICU: the standard Hungarian one serves
    {0x10437, "ka_GE@collation=modern"},     // likewise the standard Georgian one
};

// LCIDs with a sort id (alternate orders); the installed list takes them beside the plain language ids.
constexpr LCID kAlternateSorts[] = {0x0040A, 0x10407, 0x1040E, 0x10437, 0x20804, 0x21004, 0x21404, 0x30404};

// English names of the sort orders, by ICU collation keyword.
struct SortName {
    const char* keyword;
    const char16_t* name;
};
constexpr SortName kSortNames[] = {
    {"phonebook", u"Phone Book"}, {"traditional", u"Traditional"}, {"stroke", u"Stroke Count"},
    {"pinyin", u"Pronunciation"}, {"zhuyin", u"Bopomofo"},         {"technical", u"Technical"},
    {"modern", u"Modern"},
};

// Default code pages by language. `sub` kAnySub matches every sub-language; more specific rows come first.
constexpr uint16_t kAnySub = 0xFF;
struct LanguageCodePages {
    uint16_t primary;
    uint16_t sub;
    uint16_t ansi;
    uint16_t oem;
};
constexpr LanguageCodePages kLanguageCodePages[] = {
    {0x01, kAnySub, 1256, 720},   // Arabic
    {0x02, kAnySub, 1251, 866},   // Bulgarian
    {0x03, kAnySub, 1252, 850},   // Catalan
    {0x04, 0x01, 950, 950},       // Chinese (Taiwan)
    {0x04, 0x03, 950, 950},       // Chinese (Hong Kong)
    {0x04, 0x05, 950, 950},       // Chinese (Macao)
    {0x04, 0x1F, 950, 950},       // Chinese (Traditional)
    {0x04, kAnySub, 936, 936},    // Chinese (PRC, Singapore, Simplified)
    {0x05, kAnySub, 1250, 852},   // Czech
    {0x06, kAnySub, 1252, 850},   // Danish
    {0x07, kAnySub, 1252, 850},   // German
    {0x08, kAnySub, 1253, 737},   // Greek
    {0x09, 0x01, 1252, 437},      // English (United States)
    {0x09, 0x07, 1252, 437},      // English (South Africa)
    {0x09, 0x0C, 1252, 437},      // English (Zimbabwe)
    {0x09, 0x0D, 1252, 437},      // English (Philippines)
    {0x09, 0x10, 1252, 437},      // English (India)
    {0x09, 0x11, 1252, 437},      // English (Malaysia)
    {0x09, 0x12, 1252, 437},      // English (Singapore)
    {0x09, kAnySub, 1252, 850},   // English elsewhere
    {0x0A, kAnySub, 1252, 850},   // Spanish
    {0x0B, kAnySub, 1252, 850},   // Finnish
    {0x0C, 0x03, 1252, 863},      // French (Canada)
    {0x0C, kAnySub, 1252, 850},   // French
    {0x0D, kAnySub, 1255, 862},   // Hebrew
    {0x0E, kAnySub, 1250, 852},   // Hungarian
    {0x0F, kAnySub, 1252, 861},   // Icelandic
    {0x10, kAnySub, 1252, 850},   // Italian
    {0x11, kAnySub, 932, 932},    // Japanese
    {0x12, kAnySub, 949, 949},    // Korean
    {0x13, kAnySub, 1252, 850},   // Dutch
    {0x14, kAnySub, 1252, 850},   // Norwegian
    {0x15, kAnySub, 1250, 852},   // Polish
    {0x16, 0x02, 1252, 860},      // Portuguese (Portugal)
    {0x16, kAnySub, 1252, 850},   // Portuguese
    {0x17, kAnySub, 1252, 850},   // Romansh
    {0x18, kAnySub, 1250, 852},   // Romanian
    {0x19, kAnySub, 1251, 866},   // Russian
    {0x1A, 0x03, 1251, 855},      // Serbian (Cyrillic)
    {0x1A, 0x07, 1251, 855},      // Serbian (Cyrillic, Bosnia)
    {0x1A, 0x08, 1251, 855},      // Bosnian (Cyrillic)
    {0x1A, 0x0A, 1251, 855},      // Serbian (Cyrillic, Serbia)
    {0x1A, 0x0C, 1251, 855},      // Serbian (Cyrillic, Montenegro)
    {0x1A, kAnySub, 1250, 852},   // Croatian, Serbian (Latin), Bosnian (Latin)
    {0x1B, kAnySub, 1250, 852},   // Slovak
    {0x1C, kAnySub, 1250, 852},   // Albanian
    {0x1D, kAnySub, 1252, 850},   // Swedish
    {0x1E, kAnySub, 874, 874},    // Thai
    {0x1F, kAnySub, 1254, 857},   // Turkish
    {0x20, kAnySub, 1256, 720},   // Urdu
    {0x21, kAnySub, 1252, 850},   // Indonesian
    {0x22, kAnySub, 1251, 866},   // Ukrainian
    {0x23, kAnySub, 1251, 866},   // Belarusian
    {0x24, kAnySub, 1250, 852},   // Slovenian
    {0x25, kAnySub, 1257, 775},   // Estonian
    {0x26, kAnySub, 1257, 775},   // Latvian
    {0x27, kAnySub, 1257, 775},   // Lithuanian
    {0x28, kAnySub, 1251, 866},   // Tajik
    {0x29, kAnySub, 1256, 720},   // Persian
    {0x2A, kAnySub, 1258, 1258},  // Vietnamese
    {0x2C, 0x02, 1251, 866},      // Azerbaijani (Cyrillic)
    {0x2C, kAnySub, 1254, 857},   // Azerbaijani (Latin)
    {0x2D, kAnySub, 1252, 850},   // Basque
    {0x2E, kAnySub, 1252, 850},   // Sorbian
    {0x2F, kAnySub, 1251, 866},   // Macedonian
    {0x32, kAnySub, 1252, 850},   // Tswana
    {0x34, kAnySub, 1252, 850},   // Xhosa
    {0x35, kAnySub, 1252, 850},   // Zulu
    {0x36, kAnySub, 1252, 850},   // Afrikaans
    {0x38, kAnySub, 1252, 850},   // Faroese
    {0x3B, kAnySub, 1252, 850},   // Sami
    {0x3C, kAnySub, 1252, 850},   // Irish
    {0x3E, kAnySub, 1252, 850},   // Malay
    {0x3F, kAnySub, 1251, 866},   // Kazakh
    {0x40, kAnySub, 1251, 866},   // Kyrgyz
    {0x41, kAnySub, 1252, 437},   // Swahili
    {0x42, kAnySub, 1250, 852},   // Turkmen
    {0x43, 0x02, 1251, 866},      // Uzbek (Cyrillic)
    {0x43, kAnySub, 1254, 857},   // Uzbek (Latin)
    {0x44, kAnySub, 1251, 866},   // Tatar
    {0x50, kAnySub, 1251, 866},   // Mongolian
    {0x52, kAnySub, 1252, 850},   // Welsh
    {0x56, kAnySub, 1252, 850},   // Galician
    {0x62, kAnySub, 1252, 850},   // Frisian
    {0x64, kAnySub, 1252, 437},   // Filipino
    {0x68, kAnySub, 1252, 437},   // Hausa
    {0x6A, kAnySub, 1252, 437},   // Yoruba
    {0x6B, kAnySub, 1252, 850},   // Quechua
    {0x6C, kAnySub, 1252, 850},   // Sesotho sa Leboa
    {0x6D, kAnySub, 1251, 866},   // Bashkir
    {0x6E, kAnySub, 1252, 850},   // Luxembourgish
    {0x6F, kAnySub, 1252, 850},   // Greenlandic
    {0x70, kAnySub, 1252, 437},   // Igbo
    {0x7A, kAnySub, 1252, 850},   // Mapudungun
    {0x7C, kAnySub, 1252, 850},   // Mohawk
    {0x7E, kAnySub, 1252, 850},   // Breton
    {0x7F, kAnySub, 1252, 437},   // invariant
    {0x80, kAnySub, 1256, 720},   // Uyghur
    {0x82, kAnySub, 1252, 850},   // Occitan
    {0x83, kAnySub, 1252, 850},   // Corsican
    {0x84, kAnySub, 1252, 850},   // Alsatian
    {0x85, kAnySub, 1251, 866},   // Sakha
    {0x87, kAnySub, 1252, 437},   // Kinyarwanda
    {0x88, kAnySub, 1252, 850},   // Wolof
    {0x8C, kAnySub, 1256, 720},   // Dari
    {0x91, kAnySub, 1252, 850},   // Scottish Gaelic
};

std::atomic<LCID> g_default_locale{1033};

// The designators all have primary language 0 (neutral, user default, system default, custom defaults).
bool IsDesignator(LCID lcid) { return PrimaryLangId(LangIdFromLcid(lcid)) == 0; }

LCID ResolveDesignator(LCID lcid) { return IsDesignator(lcid) ? DefaultLocale() : lcid; }

std::u16string NumberText(uint32_t value) { return AsciiToUtf16(std::to_string(value)); }

[[noreturn]] void RaiseUnknownLocale(LCID lcid) {
    throw EConvertError(u"Locale not supported: " + NumberText(lcid));
}

// Runs an ICU function that writes text into the buffer it is given; empty when that fails or the text
// does not fit.
template <typename Char, typename Fn>
std::basic_string<Char> IcuText(Fn fn) {
    Char buffer[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = fn(buffer, static_cast<int32_t>(std::size(buffer)), &status);
    if (U_FAILURE(status) || length <= 0 || length >= static_cast<int32_t>(std::size(buffer))) return {};
    return std::basic_string<Char>(buffer, static_cast<size_t>(length));
}

// The ICU locale id of a resolved LCID, or empty. Only LCIDs that ICU maps back to themselves count,
// because ICU quietly maps unknown sub-languages and sort ids to the bare language.
std::string IcuNameOf(LCID lcid) {
    for (const LocaleOverride& entry : kOverrides) {
        if (entry.lcid == lcid) return entry.name;
    }
    std::string name = IcuText<char>([lcid](char* buffer, int32_t capacity, UErrorCode* status) {
        return uloc_getLocaleForLCID(lcid, buffer, capacity, status);
    });
    if (name.empty() || name == "root" || uloc_getLCID(name.c_str()) != lcid) return {};
    return name;
}

std::vector<LCID> CollectInstalledLocales() {
    std::vector<LCID> result;
    auto add = [&result](LCID lcid) {
        const uint16_t lang = LangIdFromLcid(lcid);
        if (lcid == LOCALE_INVARIANT || PrimaryLangId(lang) == 0 || SubLangId(lang) == 0) return;
        if (!IcuNameOf(lcid).empty()) result.push_back(lcid);
    };
    // Every language id ICU's LCID table knows, whether or not ICU has data of its own for the locale
    // (it then falls back to the language's or the root rules).
    for (uint32_t lang = 1; lang <= 0xFFFF; ++lang) add(lang);
    for (LCID lcid : kAlternateSorts) add(lcid);
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    return result;
}

const LanguageCodePages* CodePagesOf(LCID lcid) {
    const LCID resolved = ResolveDesignator(lcid);
    if (resolved != LOCALE_INVARIANT && IcuNameOf(resolved).empty()) RaiseUnknownLocale(lcid);
    const uint16_t lang = LangIdFromLcid(resolved);
    for (const LanguageCodePages& row : kLanguageCodePages) {
        if (row.primary == PrimaryLangId(lang) && (row.sub == kAnySub || row.sub == SubLangId(lang)))
            return &row;
    }
    return nullptr;
}

}  // namespace

LCID DefaultLocale() noexcept { return g_default_locale.load(std::memory_order_relaxed); }

void SetDefaultLocale(LCID lcid) {
    if (!IsValidLocale(lcid)) RaiseUnknownLocale(lcid);
    g_default_locale.store(lcid, std::memory_order_relaxed);
}

LCID ConvertDefaultLocale(LCID lcid) {
    if (IsDesignator(lcid)) return DefaultLocale();
    const uint16_t lang = LangIdFromLcid(lcid);
    if (SubLangId(lang) == 0 && lcid != LOCALE_INVARIANT) {
        const LCID specific = MakeLcid(MakeLangId(PrimaryLangId(lang), 1), SortIdFromLcid(lcid));
        if (IsValidLocale(specific)) return specific;
    }
    return lcid;
}

const std::vector<LCID>& InstalledLocales() {
    static const std::vector<LCID> locales = CollectInstalledLocales();
    return locales;
}

bool IsValidLocale(LCID lcid) {
    if (lcid == LOCALE_INVARIANT) return true;
    const std::vector<LCID>& locales = InstalledLocales();
    return std::binary_search(locales.begin(), locales.end(), lcid);
}

std::string LocaleNameFromLcid(LCID lcid) { return IcuNameOf(ResolveDesignator(lcid)); }

LCID LcidFromLocaleName(std::string_view name) {
    std::string id(name);
    if (id.empty() || id == "root" || id == "und") return LOCALE_INVARIANT;
    if (id.find('-') != std::string::npos) {
        id = IcuText<char>([&id](char* buffer, int32_t capacity, UErrorCode* status) {
            return uloc_forLanguageTag(id.c_str(), buffer, capacity, nullptr, status);
        });
        if (id.empty()) return 0;
    }
    for (const LocaleOverride& entry : kOverrides) {
        if (id == entry.name) return entry.lcid;
    }
    return uloc_getLCID(id.c_str());
}

std::u16string LocaleEnglishLanguageName(LCID lcid) {
    const LCID resolved = ResolveDesignator(lcid);
    if (resolved == LOCALE_INVARIANT) return u"Invariant Language";
    const std::string name = IcuNameOf(resolved);
    if (name.empty()) return {};
    return IcuText<char16_t>([&](char16_t* buffer, int32_t capacity, UErrorCode* status) {
        return uloc_getDisplayLanguage(name.c_str(), "en", buffer, capacity, status);
    });
}

std::u16string LocaleEnglishDisplayName(LCID lcid) {
    const LCID resolved = ResolveDesignator(lcid);
    if (resolved == LOCALE_INVARIANT) return u"Invariant Language (Invariant Country)";
    const std::string name = IcuNameOf(resolved);
    if (name.empty()) return {};
    const std::string base = IcuText<char>([&name](char* buffer, int32_t capacity, UErrorCode* status) {
        return uloc_getBaseName(name.c_str(), buffer, capacity, status);
    });
    return IcuText<char16_t>([&](char16_t* buffer, int32_t capacity, UErrorCode* status) {
        return uloc_getDisplayName(base.c_str(), "en", buffer, capacity, status);
    });
}

std::u16string LocaleSortName(LCID lcid) {
    const LCID resolved = ResolveDesignator(lcid);
    const std::string name = resolved == LOCALE_INVARIANT ? std::string("root") : IcuNameOf(resolved);
    if (name.empty()) return {};
    const std::string keyword = IcuText<char>([&name](char* buffer, int32_t capacity, UErrorCode* status) {
        return uloc_getKeywordValue(name.c_str(), "collation", buffer, capacity, status);
    });
    if (keyword.empty()) return u"Default";
    for (const SortName& entry : kSortNames) {
        if (keyword == entry.keyword) return entry.name;
    }
    return IcuText<char16_t>([&](char16_t* buffer, int32_t capacity, UErrorCode* status) {
        return uloc_getDisplayKeywordValue(name.c_str(), "collation", "en", buffer, capacity, status);
    });
}

uint32_t LocaleAnsiCodePage(LCID lcid) {
    const LanguageCodePages* row = CodePagesOf(lcid);
    return row != nullptr ? row->ansi : 0;
}

uint32_t LocaleOemCodePage(LCID lcid) {
    const LanguageCodePages* row = CodePagesOf(lcid);
    return row != nullptr ? row->oem : 1;
}

}  // namespace kr::os
