#include "engine/foundation/locales.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "engine/foundation/padlock.h"
#include "engine/foundation/text_utils.h"
#include "platform/codepage.h"
#include "platform/collation.h"
#include "platform/exceptions.h"
#include "platform/locale_format.h"

namespace kr {

namespace {

constexpr TkrCollationName kCollationNames[] = {
    {1078, u"Afrikaans"},
    {1052, u"Albanian"},
    {5121, u"Arabic (Algeria)"},
    {15361, u"Arabic (Bahrain)"},
    {3073, u"Arabic (Egypt)"},
    {2049, u"Arabic (Iraq)"},
    {11265, u"Arabic (Jordan)"},
    {13313, u"Arabic (Kuwait)"},
    {12289, u"Arabic (Lebanon)"},
    {4097, u"Arabic (Libya)"},
    {6145, u"Arabic (Morocco)"},
    {8193, u"Arabic (Oman)"},
    {16385, u"Arabic (Qatar)"},
    {1025, u"Arabic (Saudi Arabia)"},
    {10241, u"Arabic (Syria)"},
    {7169, u"Arabic (Tunisia)"},
    {14337, u"Arabic (U.A.E.)"},
    {9217, u"Arabic (Yemen)"},
    {1067, u"Armenian"},
    {2092, u"Azeri (Cyrillic)"},
    {1068, u"Azeri (Latin)"},
    {1069, u"Basque"},
    {1059, u"Belarusian"},
    {1026, u"Bulgarian"},
    {1027, u"Catalan"},
    {3076, u"Chinese (Hong Kong S.A.R.) Stroke Count"},
    {5124, u"Chinese (Macau S.A.R.) Pronunciation"},
    {136196, u"Chinese (Macau S.A.R.) Stroke Count"},
    {2052, u"Chinese (PRC) Pronunciation"},
    {133124, u"Chinese (PRC) Stroke Count"},
    {4100, u"Chinese (Singapore) Pronunciation"},
    {135172, u"Chinese (Singapore) Stroke Count"},
    {197636, u"Chinese (Taiwan) Bopomofo"},
    {1028, u"Chinese (Taiwan) Stroke Count"},
    {1050, u"Croatian"},
    {1029, u"Czech"},
    {1030, u"Danish"},
    {1125, u"Divehi"},
    {2067, u"Dutch (Belgium)"},
    {1043, u"Dutch (Netherlands)"},
    {3081, u"English (Australia)"},
    {10249, u"English (Belize)"},
    {4105, u"English (Canada)"},
    {9225, u"English (Caribbean)"},
    {6153, u"English (Ireland)"},
    {8201, u"English (Jamaica)"},
    {5129, u"English (New Zealand)"},
    {13321, u"English (Philippines)"},
    {7177, u"English (South Africa)"},
    {11273, u"English (Trinidad)"},
    {2057, u"English (United Kingdom)"},
    {1033, u"English (United States)"},
    {12297, u"English (Zimbabwe)"},
    {1061, u"Estonian"},
    {1080, u"Faroese"},
    {1065, u"Farsi"},
    {1035, u"Finnish"},
    {2060, u"French (Belgium)"},
    {3084, u"French (Canada)"},
    {1036, u"French (France)"},
    {5132, u"French (Luxembourg)"},
    {6156, u"French (Monaco)"},
    {4108, u"French (Switzerland)"},
    {1071, u"FYRO Macedonian"},
    {1110, u"Galician"},
    {66615, u"Georgian Modern"},
    {1079, u"Georgian Traditional"},
    {3079, u"German (Austria)"},
    {1031, u"German (Germany) Dictionary"},
    {66567, u"German (Germany) Phone Book (DIN)"},
    {5127, u"German (Liechtenstein)"},
    {4103, u"German (Luxembourg)"},
    {2055, u"German (Switzerland)"},
    {1032, u"Greek"},
    {1095, u"Gujarati"},
    {1037, u"Hebrew"},
    {1081, u"Hindi"},
    {1038, u"Hungarian"},
    {66574, u"Hungarian Technical"},
    {1039, u"Icelandic"},
    {1057, u"Indonesian"},
    {1040, u"Italian (Italy)"},
    {2064, u"Italian (Switzerland)"},
    {1041, u"Japanese XJIS"},
    {1099, u"Kannada"},
    {1087, u"Kazakh"},
    {1111, u"Konkani"},
    {1042, u"Korean Dictionary"},
    {1088, u"Kyrgyz (Cyrillic)"},
    {1062, u"Latvian"},
    {1063, u"Lithuanian"},
    {2110, u"Malay (Brunei Darussalam)"},
    {1086, u"Malay (Malaysia)"},
    {1102, u"Marathi"},
    {1104, u"Mongolian (Cyrillic)"},
    {1044, u"Norwegian (Bokmal)"},
    {2068, u"Norwegian (Nynorsk)"},
    {1045, u"Polish"},
    {1046, u"Portuguese (Brazil)"},
    {2070, u"Portuguese (Portugal)"},
    {1094, u"Punjabi"},
    {1048, u"Romanian"},
    {1049, u"Russian"},
    {1103, u"Sanskrit"},
    {3098, u"Serbian (Cyrillic)"},
    {2074, u"Serbian (Latin)"},
    {1051, u"Slovak"},
    {1060, u"Slovenian"},
    {11274, u"Spanish (Argentina)"},
    {16394, u"Spanish (Bolivia)"},
    {13322, u"Spanish (Chile)"},
    {9226, u"Spanish (Colombia)"},
    {5130, u"Spanish (Costa Rica)"},
    {7178, u"Spanish (Dominican Republic)"},
    {12298, u"Spanish (Ecuador)"},
    {17418, u"Spanish (El Salvador)"},
    {4106, u"Spanish (Guatemala)"},
    {18442, u"Spanish (Honduras)"},
    {3082, u"Spanish (International Sort) International"},
    {2058, u"Spanish (Mexico)"},
    {19466, u"Spanish (Nicaragua)"},
    {6154, u"Spanish (Panama)"},
    {15370, u"Spanish (Paraguay)"},
    {10250, u"Spanish (Peru)"},
    {20490, u"Spanish (Puerto Rico)"},
    {1034, u"Spanish (Traditional Sort) Traditional"},
    {14346, u"Spanish (Uruguay)"},
    {8202, u"Spanish (Venezuela)"},
    {1089, u"Swahili"},
    {1053, u"Swedish"},
    {2077, u"Swedish (Finland)"},
    {1114, u"Syriac"},
    {1097, u"Tamil"},
    {1092, u"Tatar"},
    {1098, u"Telugu"},
    {1054, u"Thai"},
    {1055, u"Turkish"},
    {1058, u"Ukrainian"},
    {1056, u"Urdu"},
    {2115, u"Uzbek (Cyrillic)"},
    {1091, u"Uzbek (Latin)"},
    {1066, u"Vietnamese"},
};
static_assert(std::size(kCollationNames) == 142);

constexpr std::u16string_view kUnknown = u"<Unknown>";

void* NumberAsObject(uint32_t aNumber) { return reinterpret_cast<void*>(static_cast<uintptr_t>(aNumber)); }

// A sorted name list with the first name of each number.
struct NameList {
    os::StringList list{true, os::dupIgnore, false};
    std::unordered_map<uint32_t, std::u16string> firstNames;

    void Add(std::u16string aName, uint32_t aNumber) {
        list.AddObject(std::move(aName), NumberAsObject(aNumber));
    }
    // Once all names are in: the first entry of each number in list order.
    void Index() {
        for (int i = 0; i < list.Count(); ++i) firstNames.try_emplace(krListEntryNumber(list, i), list[i]);
    }
    int64_t NumberOf(std::u16string_view aName) const {
        int index = list.IndexOf(aName);
        return index < 0 ? -1 : int64_t{krListEntryNumber(list, index)};
    }
    std::u16string NameOf(uint32_t aNumber) const {
        auto it = firstNames.find(aNumber);
        return it == firstNames.end() ? std::u16string(kUnknown) : it->second;
    }
    bool Has(uint32_t aNumber) const { return firstNames.contains(aNumber); }
};

// The name of a locale the built-in table does not know: its language name and, unless it is the
// default order, its sort name.
std::u16string SystemCollationName(os::LCID aLCID) {
    std::u16string name = os::LocaleEnglishDisplayName(aLCID);
    std::u16string sort = os::LocaleSortName(aLCID);
    if (!os::CaseFoldEquals(sort, u"Default")) name += u" " + sort;
    return std::u16string(krTrim(name));
}

std::unique_ptr<NameList> BuildCollationList() {
    auto names = std::make_unique<NameList>();
    std::unordered_map<uint32_t, std::u16string_view> builtIn;
    for (const TkrCollationName& entry : kCollationNames) builtIn.emplace(entry.lcid, entry.name);
    for (os::LCID lcid : os::InstalledLocales()) {
        auto it = builtIn.find(lcid);
        names->Add(it != builtIn.end() ? std::u16string(it->second) : SystemCollationName(lcid), lcid);
    }
    names->Index();
    return names;
}

// The part of a code page's description between the first "(" and the next ")"; the whole description
// without "(", the rest after "(" without ")".
std::u16string CharsetName(std::u16string_view aDescription) {
    size_t open = aDescription.find(u'(');
    if (open == std::u16string_view::npos) return std::u16string(aDescription);
    std::u16string_view rest = aDescription.substr(open + 1);
    return std::u16string(rest.substr(0, rest.find(u')')));
}

std::unique_ptr<NameList> BuildCodePageList() {
    auto names = std::make_unique<NameList>();
    for (const os::CodePageInfo& info : os::SupportedCodePages())
        names->Add(CharsetName(info.name), info.code_page);
    names->Index();
    return names;
}

const NameList& CollationNames() {
    static const std::unique_ptr<NameList> names = BuildCollationList();
    return *names;
}

const NameList& CodePageNames() {
    static const std::unique_ptr<NameList> names = BuildCodePageList();
    return *names;
}

struct ThreadCodePage {
    os::LCID locale = 0;
    uint32_t codePage = 0;
};
thread_local ThreadCodePage tThreadCodePage;

}  // namespace

std::span<const TkrCollationName> krBuiltInCollationNames() { return kCollationNames; }

const os::StringList& krCollationList() { return CollationNames().list; }
const os::StringList& krCodePageList() { return CodePageNames().list; }

uint32_t krListEntryNumber(const os::StringList& aList, int aIndex) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(aList.Objects(aIndex)));
}

bool krIsValidLocale(uint32_t aLCID) { return CollationNames().Has(aLCID); }
bool krIsValidCodepage(uint32_t aCodePage) { return CodePageNames().Has(aCodePage); }

int64_t krCollationToLocaleId(std::u16string_view aName) { return CollationNames().NumberOf(aName); }
std::u16string krLocaleIdToCollation(uint32_t aLCID) { return CollationNames().NameOf(aLCID); }
int64_t krCharsetToCodePage(std::u16string_view aName) { return CodePageNames().NumberOf(aName); }
std::u16string krCodePageToCharset(uint32_t aCodePage) { return CodePageNames().NameOf(aCodePage); }

const os::FormatSettings& krFormatSettingFromLocaleID(uint32_t aLCID) {
    static TkrPadlock padlock;
    static std::map<uint32_t, std::unique_ptr<os::FormatSettings>> cache;
    std::lock_guard<TkrPadlock> guard(padlock);
    std::unique_ptr<os::FormatSettings>& settings = cache[aLCID];
    // A failed build leaves the entry empty, so the next request tries again.
    if (settings == nullptr)
        settings = std::make_unique<os::FormatSettings>(os::FormatSettingsForLocale(aLCID));
    return *settings;
}

uint32_t krGetThreadCodePage() {
    os::LCID locale = os::DefaultLocale();
    if (locale != tThreadCodePage.locale) {
        tThreadCodePage.codePage = os::LocaleAnsiCodePage(locale);
        tThreadCodePage.locale = locale;
    }
    return tThreadCodePage.codePage;
}

void GetNLSVersionCompareString(uint32_t aLCID, TNLSVersionInfoEx& aInfo) {
    aInfo = TNLSVersionInfoEx{};
    aInfo.dwEffectiveId = aLCID;
    if (!krIsValidLocale(aLCID)) {
        aInfo.dwEffectiveId = 0;
        return;
    }
    aInfo.dwNLSVersionInfoSize = sizeof(TNLSVersionInfoEx);
    aInfo.dwNLSVersion = os::CollationVersion(aLCID);
    aInfo.dwDefinedVersion = os::UnicodeCollationVersion();
}

}  // namespace kr
