#include "engine/dictionary/field_mappers.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/dictionary/ascii_names.h"
#include "engine/dictionary/bcd.h"
#include "engine/dictionary/code_page_text.h"
#include "engine/dictionary/engine_cursor.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/mapper_descriptors.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/extended_float.h"
#include "engine/foundation/locales.h"
#include "platform/codepage.h"
#include "platform/date_time.h"
#include "platform/format.h"
#include "platform/guid.h"
#include "platform/locale_id.h"

namespace kr {

namespace {

constexpr uint32_t kFail = DBIERR_INVALIDFLDXFORM;
constexpr int64_t kMSecsPerDay = 86400000;
constexpr int32_t kDateDelta = 693594;  // 1899-12-30
constexpr int64_t kCurrencyMax = std::numeric_limits<int64_t>::max();

// --- Registry ---

struct Registry {
    std::array<std::vector<TkrFieldMapperFactory>, krFieldTypeCount * krFieldTypeCount> Lists;
};
void RegisterBuiltIns(Registry& aRegistry);
Registry& TheRegistry() {
    static Registry* registry = [] {
        static Registry r;
        RegisterBuiltIns(r);
        return &r;
    }();
    return *registry;
}

// --- Shared helpers ---

bool IsIntegerType(TkrFieldType t) noexcept {
    switch (t) {
        case krtInt8: case krtInt16: case krtInt32: case krtInt64: case krtByte: case krtWord16: case krtWord32:
        case krtAutoInc: case krtRecRev:
            return true;
        default:
            return false;
    }
}
bool IsFloatType(TkrFieldType t) noexcept { return t == krtSingle || t == krtDouble || t == krtExtended; }
bool IsCurrencyType(TkrFieldType t) noexcept { return t == krtCurrency || t == krtBCD; }
bool IsNumberType(TkrFieldType t) noexcept {
    return t == krtBoolean || IsIntegerType(t) || IsFloatType(t) || IsCurrencyType(t);
}
bool IsTextType(TkrFieldType t) noexcept { return t == krtShortString || t == krtNullString || t == krtWideString; }

void IntRange(TkrFieldType t, int64_t& aMin, int64_t& aMax) noexcept {
    switch (t) {
        case krtInt8: aMin = -128; aMax = 127; return;
        case krtInt16: aMin = -32768; aMax = 32767; return;
        case krtInt32: aMin = INT32_MIN; aMax = INT32_MAX; return;
        case krtByte: aMin = 0; aMax = 255; return;
        case krtWord16: aMin = 0; aMax = 65535; return;
        case krtWord32: case krtAutoInc: case krtRecRev: aMin = 0; aMax = UINT32_MAX; return;
        default: aMin = INT64_MIN; aMax = INT64_MAX; return;
    }
}
int StorageBytes(TkrFieldType t) noexcept {
    switch (t) {
        case krtBoolean: case krtInt8: case krtByte: return 1;
        case krtInt16: case krtWord16: return 2;
        case krtInt32: case krtWord32: case krtAutoInc: case krtRecRev: case krtSingle: case krtDate: case krtTime:
            return 4;
        case krtExtended: return 10;
        default: return 8;
    }
}
void StoreInt(TkrFieldType t, uint8_t* aTarget, int64_t v) noexcept {
    switch (StorageBytes(t)) {
        case 1: aTarget[0] = static_cast<uint8_t>(v); break;
        case 2: krStoreLE<uint16_t>(aTarget, static_cast<uint16_t>(v)); break;
        case 4: krStoreLE<uint32_t>(aTarget, static_cast<uint32_t>(v)); break;
        default: krStoreLE<int64_t>(aTarget, v); break;
    }
}
int64_t LoadInt(TkrFieldType t, const uint8_t* p) noexcept {
    switch (t) {
        case krtBoolean: case krtByte: return p[0];
        case krtInt8: return static_cast<int8_t>(p[0]);
        case krtInt16: return krLoadLE<int16_t>(p);
        case krtWord16: return krLoadLE<uint16_t>(p);
        case krtInt32: return krLoadLE<int32_t>(p);
        case krtWord32: case krtAutoInc: case krtRecRev: return krLoadLE<uint32_t>(p);
        default: return krLoadLE<int64_t>(p);
    }
}
double LoadFloat(TkrFieldType t, const uint8_t* p) noexcept {
    if (t == krtSingle) return krLoadLE<float>(p);
    if (t == krtExtended) return krExtendedToDouble(p);
    return krLoadLE<double>(p);
}
void StoreFloat(TkrFieldType t, uint8_t* p, double v) noexcept {
    if (t == krtSingle)
        krStoreLE<float>(p, static_cast<float>(v));
    else if (t == krtExtended) {
        const TkrExtended80 e = krDoubleToExtended(v);
        std::memcpy(p, e.data(), e.size());
    } else
        krStoreLE<double>(p, v);
}
// Round half to even.
double RoundEven(double v) noexcept { return std::nearbyint(v); }
int64_t DivRoundEven(int64_t aValue, int64_t aBy) noexcept {
    int64_t q = aValue / aBy, r = aValue % aBy;
    const int64_t twice = 2 * (r < 0 ? -r : r);
    if (twice > aBy || (twice == aBy && (q & 1) != 0)) q += aValue < 0 ? -1 : 1;
    return q;
}

const os::FormatSettings& SettingsOf(const TkrFieldDescriptor& aField) {
    const TkrLocaleDescriptor* locale = aField.UsedLocaleDescriptor();
    return krFormatSettingFromLocaleID(locale != nullptr && locale->Locale() != 0 ? locale->Locale() : os::LOCALE_SYSTEM_DEFAULT);
}
uint32_t CodePageOrAnsi(uint16_t aCodePage) noexcept { return aCodePage == 0 ? os::CP_ACP : aCodePage; }

// What a mapper knows of the target field.
struct TargetInfo {
    TkrFieldType Type;
    int32_t Length, Units, DecPl;
    uint16_t CodePage;
    bool BestFit;
    const os::FormatSettings* Settings;
    TargetInfo(const TkrFieldDescriptor& f, const TkrFieldMapperDescriptor* d)
        : Type(f.Type()), Length(f.Length()), Units(f.Units()), DecPl(f.DecPl()), CodePage(f.UsedStorageCodePage()),
          BestFit(krMapperBestFit(d)), Settings(&SettingsOf(f)) {}
};

// Writes text into a text field: 0, or 10002 in fail mode when it does not fit (nothing written). 8-bit
// targets take the text in aCodePage (0: the process's ANSI code page). Best fit cuts at the capacity,
// never inside a character.
uint32_t WriteText(std::u16string_view aText, const TargetInfo& t, uint8_t* aTarget, uint32_t aCodePage,
                   std::u16string_view aContext) {
    if (t.Type == krtWideString) {
        const size_t capacity = static_cast<size_t>(std::max(t.Length / 2 - 1, 0));
        if (aText.size() > capacity) {
            if (!t.BestFit) return kFail;
            aText = aText.substr(0, capacity);
        }
        std::memcpy(aTarget, aText.data(), aText.size() * 2);
        krStoreLE<uint16_t>(aTarget + aText.size() * 2, 0);
        return 0;
    }
    const bool shortString = t.Type == krtShortString;
    const size_t capacity = static_cast<size_t>(std::max(std::min(t.Length - 1, shortString ? 255 : INT32_MAX), 0));
    uint8_t* chars = shortString ? aTarget + 1 : aTarget;
    std::string bytes = krWideToCodePage(aText, CodePageOrAnsi(static_cast<uint16_t>(aCodePage)), aContext);
    if (bytes.size() > capacity) {
        if (!t.BestFit) return kFail;
        // Drop whole characters until the bytes fit.
        while (!aText.empty() && bytes.size() > capacity) {
            aText.remove_suffix(1);
            bytes = krWideToCodePage(aText, CodePageOrAnsi(static_cast<uint16_t>(aCodePage)), aContext);
        }
    }
    std::memcpy(chars, bytes.data(), bytes.size());
    if (shortString)
        aTarget[0] = static_cast<uint8_t>(bytes.size());
    else
        chars[bytes.size()] = 0;
    return 0;
}

// --- Numbers ---

// A numeric source value.
struct Number {
    enum Kind { Int, Float, Curr } K;
    int64_t I = 0;  // Int: the value; Curr: value x 10000
    double F = 0;
};

class TkrNumericMapper : public TkrBaseFieldMapper {
  public:
    TkrNumericMapper(const TkrFieldDescriptor& s, const TkrFieldDescriptor& t, const TkrFieldMapperDescriptor* d)
        : fSourceType(s.Type()), fTarget(t, d) {}

    static uint32_t Map(const void* aData, const uint8_t* aSource, uint8_t* aTarget) {
        return static_cast<const TkrNumericMapper*>(aData)->MapValue(aSource, aTarget);
    }

  private:
    Number Read(const uint8_t* p) const noexcept {
        if (IsFloatType(fSourceType)) return {Number::Float, 0, LoadFloat(fSourceType, p)};
        if (IsCurrencyType(fSourceType)) return {Number::Curr, krLoadLE<int64_t>(p), 0};
        return {Number::Int, LoadInt(fSourceType, p), 0};
    }
    double AsDouble(const Number& n) const noexcept {
        if (n.K == Number::Float) return n.F;
        if (n.K == Number::Curr) return static_cast<double>(n.I) / 10000.0;
        return static_cast<double>(n.I);
    }
    std::u16string Text(const Number& n) const {
        if (n.K == Number::Int) return os::IntToStr(n.I);
        return os::FloatToStr(AsDouble(n), *fTarget.Settings);
    }

    uint32_t MapValue(const uint8_t* aSource, uint8_t* aTarget) const {
        if (fSourceType == krtBoolean) return MapBoolean(aSource[0], aTarget);
        const Number n = Read(aSource);
        const TkrFieldType t = fTarget.Type;
        const bool best = fTarget.BestFit;
        if (t == krtBoolean) return ToBoolean(n, aTarget);
        if (IsIntegerType(t)) return ToInteger(n, aTarget);
        if (IsFloatType(t)) {
            double v = AsDouble(n);
            if (n.K == Number::Curr && t == krtSingle) v = static_cast<float>(n.I) / 10000.0f;
            if (t == krtSingle || (t == krtDouble && fSourceType == krtExtended)) {
                const double maxFinite = t == krtSingle ? 3.4028234663852886e38 : 1.7976931348623157e308;
                const double minNormal = t == krtSingle ? 1.1754943508222875e-38 : 2.2250738585072014e-308;
                if (n.K == Number::Float && std::fabs(v) > maxFinite) {
                    if (!best) return kFail;
                    v = std::copysign(maxFinite, v);
                } else if (n.K == Number::Float && v != 0 && std::fabs(v) < minNormal && !best) {
                    return kFail;
                }
            }
            StoreFloat(t, aTarget, v);
            return 0;
        }
        if (t == krtCurrency || t == krtBCD) {
            int64_t c = 0;
            if (const uint32_t code = ToCurrency(n, c)) return code;
            if (t == krtBCD) return ToBcd(n, c, aTarget);
            krStoreLE<int64_t>(aTarget, c);
            return 0;
        }
        if (t == krtByteArray) {
            if (fSourceType == krtExtended) {
                const TkrExtended80 e = krDoubleToExtended(n.F);
                std::memcpy(aTarget, e.data(), e.size());
            } else {
                std::memcpy(aTarget, aSource, static_cast<size_t>(StorageBytes(fSourceType)));
            }
            return 0;
        }
        if (t == krtChar || t == krtWideChar) {
            char16_t c = 0;
            if (!best) {
                bool whole;
                int64_t digit;
                if (n.K == Number::Int) {
                    whole = true;
                    digit = n.I;
                } else if (n.K == Number::Curr) {
                    whole = n.I % 10000 == 0;
                    digit = n.I / 10000;
                } else {
                    whole = std::trunc(n.F) == n.F;
                    digit = whole && std::fabs(n.F) < 10 ? static_cast<int64_t>(n.F) : -1;
                }
                if (!whole || digit < 0 || digit > 9) return kFail;
                c = static_cast<char16_t>(u'0' + digit);
            } else {
                const std::u16string text = Text(n);
                c = text.empty() ? 0 : text[0];
            }
            if (t == krtChar)
                aTarget[0] = static_cast<uint8_t>(c);
            else
                krStoreLE<uint16_t>(aTarget, c);
            return 0;
        }
        return WriteText(Text(n), fTarget, aTarget, os::CP_ACP, u"TkrNumericMapper.ToText/WideCharToMultiByte");
    }

    uint32_t MapBoolean(uint8_t b, uint8_t* aTarget) const {
        const TkrFieldType t = fTarget.Type;
        switch (t) {
            case krtBoolean: case krtByte: case krtInt8: aTarget[0] = b; return 0;
            case krtInt16: case krtInt32: StoreInt(t, aTarget, b); return 0;
            case krtInt64: StoreInt(t, aTarget, static_cast<int8_t>(b)); return 0;
            case krtSingle: case krtDouble: case krtExtended: StoreFloat(t, aTarget, static_cast<int8_t>(b)); return 0;
            case krtCurrency: case krtBCD: krStoreLE<int64_t>(aTarget, int64_t{static_cast<int8_t>(b)} * 10000); return 0;
            case krtWord16: case krtWord32: case krtAutoInc: case krtRecRev:
                StoreInt(t, aTarget, std::abs(static_cast<int8_t>(b)));
                return 0;
            case krtByteArray: aTarget[0] = b != 0 ? 0xFF : 0; return 0;
            case krtChar: aTarget[0] = b != 0 ? '1' : '0'; return 0;
            case krtWideChar: krStoreLE<uint16_t>(aTarget, b != 0 ? u'1' : u'0'); return 0;
            default: return WriteText(b != 0 ? u"1" : u"0", fTarget, aTarget, os::CP_ACP, u"TkrBooleanMapper");
        }
    }

    uint32_t ToBoolean(const Number& n, uint8_t* aTarget) const {
        bool zero, one;
        if (n.K == Number::Int) {
            zero = n.I == 0;
            one = n.I == 1;
        } else if (n.K == Number::Curr) {
            zero = n.I == 0;
            one = n.I == 10000;
        } else {
            const double tolerance = fSourceType == krtSingle ? 1e-4 : 1e-12;
            zero = std::fabs(n.F) <= tolerance;
            one = std::fabs(n.F - 1) <= tolerance;
        }
        if (zero) {
            aTarget[0] = 0;
            return 0;
        }
        if (fTarget.BestFit || one) {
            aTarget[0] = 0xFF;
            return 0;
        }
        if (n.K != Number::Int) aTarget[0] = 0xFF;
        return kFail;
    }

    uint32_t ToInteger(const Number& n, uint8_t* aTarget) const {
        int64_t lo, hi;
        IntRange(fTarget.Type, lo, hi);
        const bool best = fTarget.BestFit;
        int64_t v;
        if (n.K == Number::Int) {
            v = n.I;
            if (v < lo || v > hi) {
                if (!best) return kFail;
                v = v < lo ? lo : hi;
            }
        } else if (n.K == Number::Curr) {
            const bool whole = n.I % 10000 == 0;
            const int64_t rounded = DivRoundEven(n.I, 10000);
            if (!best && (!whole || rounded < lo || rounded > hi)) return kFail;
            // Below or above the range by value, not by the rounded value (255.6 -> 255 for a Byte).
            if (n.I / 10000 < lo || (n.I / 10000 == lo && n.I % 10000 < 0))
                v = lo;
            else if (n.I / 10000 > hi || (n.I / 10000 == hi && n.I % 10000 > 0))
                v = hi;
            else
                v = rounded;
        } else {
            const double f = n.F;
            const double upper = fTarget.Type == krtInt64 ? 9223372036854775808.0 : static_cast<double>(hi) + 1;
            if (std::isnan(f)) {
                if (!best) return kFail;
                v = 0;
            } else if (f < static_cast<double>(lo) || f >= upper) {
                if (!best) return kFail;
                v = f < static_cast<double>(lo) ? lo : hi;
            } else {
                if (!best && std::fabs(f - std::trunc(f)) > 1e-12) return kFail;
                const double r = RoundEven(f);
                v = r >= upper ? hi : static_cast<int64_t>(r);
                if (v > hi) v = hi;
            }
        }
        StoreInt(fTarget.Type, aTarget, v);
        return 0;
    }

    uint32_t ToCurrency(const Number& n, int64_t& c) const {
        if (n.K == Number::Curr) {
            c = n.I == INT64_MIN ? -kCurrencyMax : n.I;
            return 0;
        }
        if (n.K == Number::Int) {
            constexpr int64_t limit = 922337203685477;
            const int64_t v = n.I < -limit ? -limit : (n.I > limit ? limit : n.I);
            c = v * 10000;
            return 0;
        }
        const double scaled = n.F * 10000.0;
        if (std::isnan(scaled) || scaled < -9223372036854775807.0 || scaled >= 9223372036854775807.0) {
            if (!fTarget.BestFit || std::isnan(scaled)) return kFail;
            c = scaled < 0 ? -kCurrencyMax : kCurrencyMax;
            return 0;
        }
        if (!fTarget.BestFit && std::fabs(scaled - std::trunc(scaled)) > 1e-12) return kFail;
        const double r = RoundEven(scaled);
        c = r >= 9223372036854775807.0 ? kCurrencyMax : static_cast<int64_t>(r);
        return 0;
    }

    // A BCD field (stored as currency) within its units and decimals.
    uint32_t ToBcd(const Number& n, int64_t c, uint8_t* aTarget) const {
        const int units = std::clamp(fTarget.Units, 1, krFmtBcdMaxDigits), scale = std::clamp(fTarget.DecPl, 0, units);
        if (n.K == Number::Curr && fTarget.Units == 20) {
            krStoreLE<int64_t>(aTarget, c);
            return 0;
        }
        TkrFmtBcd bcd{};
        TkrBcdTruncInfos lost;
        if (n.K == Number::Float) {
            lost = krNormalizeBcd(krDoubleToFmtBcd(n.F), bcd, units, scale);
        } else if (n.K == Number::Int && (n.I > 922337203685477 || n.I < -922337203685477)) {
            lost = krNormalizeBcd(krInt64ToFmtBcd(n.I), bcd, units, scale);
        } else {
            lost = krCurrencyToFmtBcd(c, bcd, units, scale);
        }
        if (lost != 0 && !fTarget.BestFit) return kFail;
        krStoreLE<int64_t>(aTarget, krFmtBcdToCurrency(bcd));
        return 0;
    }

    TkrFieldType fSourceType;
    TargetInfo fTarget;
};

// --- Formatted BCD ---

class TkrFmtBCDMapper : public TkrBaseFieldMapper {
  public:
    TkrFmtBCDMapper(const TkrFieldDescriptor& s, const TkrFieldDescriptor& t, const TkrFieldMapperDescriptor* d)
        : fSourceType(s.Type()), fSourceLength(s.Length()), fSourceUnits(s.Units()), fSourceDecPl(s.DecPl()),
          fTarget(t, d) {}

    static uint32_t Map(const void* aData, const uint8_t* aSource, uint8_t* aTarget) {
        try {
            return static_cast<const TkrFmtBCDMapper*>(aData)->MapValue(aSource, aTarget);
        } catch (const os::Exception&) {
            return kFail;  // conversion errors of the BCD routines are lost digits
        }
    }

  private:
    TkrFmtBcd SourceBcd(const uint8_t* p) const {
        TkrFmtBcd bcd{};
        std::memcpy(&bcd, p, static_cast<size_t>(std::clamp<int32_t>(fSourceLength, 0, sizeof bcd)));
        return bcd;
    }
    uint32_t MapValue(const uint8_t* aSource, uint8_t* aTarget) const {
        const TkrFieldType t = fTarget.Type;
        const bool best = fTarget.BestFit;
        if (t == krtFmtBCD) {
            TkrFmtBcd value;
            if (fSourceType == krtFmtBCD) {
                if (fSourceLength == fTarget.Length && fSourceUnits == fTarget.Units && fSourceDecPl == fTarget.DecPl) {
                    std::memcpy(aTarget, aSource, static_cast<size_t>(fTarget.Length));
                    return 0;
                }
                value = SourceBcd(aSource);
            } else if (IsFloatType(fSourceType)) {
                const double v = LoadFloat(fSourceType, aSource);
                value = fSourceType == krtSingle ? krStrToFmtBcd(os::FloatToStrF(v, os::ffGeneral, 7, 0, os::FormatSettings::Invariant()))
                                                 : krDoubleToFmtBcd(v);
            } else if (IsCurrencyType(fSourceType)) {
                value = krCurrencyToFmtBcd(krLoadLE<int64_t>(aSource), 32, 4, krBcdTruncNone);
            } else {
                value = krInt64ToFmtBcd(LoadInt(fSourceType, aSource));
            }
            TkrFmtBcd normalised{};
            const TkrBcdTruncInfos lost = krNormalizeBcd(value, normalised, std::clamp(fTarget.Units, 1, 64),
                                                         std::clamp(fTarget.DecPl, 0, 63));
            if (lost != 0 && !best) return kFail;
            std::memcpy(aTarget, &normalised, static_cast<size_t>(std::clamp<int32_t>(fTarget.Length, 0, sizeof normalised)));
            return 0;
        }
        const TkrFmtBcd value = SourceBcd(aSource);
        if (IsCurrencyType(t)) {
            TkrFmtBcd four{};
            const TkrBcdTruncInfos lost = krNormalizeBcd(value, four, 64, 4);
            if ((lost & krBcdTruncLeading) != 0 || (!best && lost != 0)) return kFail;
            int64_t c = krFmtBcdToCurrency(four);
            if (c == INT64_MIN) c = -kCurrencyMax;
            krStoreLE<int64_t>(aTarget, c);
            return 0;
        }
        if (IsFloatType(t)) {
            const double d = krFmtBcdToDouble(value);
            StoreFloat(t, aTarget, d);
            if (t == krtSingle && !best) {
                const double stored = static_cast<float>(d);
                if (std::fabs(stored - d) > std::fabs(d) * 1e-7) return kFail;
            }
            return 0;
        }
        int64_t lo, hi;
        IntRange(t, lo, hi);
        if (!best && krFmtBcdToText(value).find(u'.') != std::u16string::npos) return kFail;
        int64_t v = krFmtBcdToInt64(value, true);
        if (v < lo || v > hi) {
            if (!best) return kFail;
            v = v < lo ? lo : hi;
        }
        StoreInt(t, aTarget, v);
        return 0;
    }

    TkrFieldType fSourceType;
    int32_t fSourceLength, fSourceUnits, fSourceDecPl;
    TargetInfo fTarget;
};

// --- Dates, times and GUIDs ---

[[noreturn]] void RaiseInvalidTimeStamp(int64_t aDate, int64_t aTime) {
    throw os::EConvertError(os::Format(u"'%d.%d' is not a valid timestamp", {aDate, aTime}));
}
os::DateTime CalendarValue(int64_t aDate, int64_t aTime) {
    if (aDate <= 0 || aTime < 0 || aTime >= kMSecsPerDay) RaiseInvalidTimeStamp(aDate, aTime);
    return os::TimeStampToDateTime(os::TimeStamp{static_cast<int32_t>(aTime), static_cast<int32_t>(aDate)});
}

class TkrDateTimeMapper : public TkrBaseFieldMapper {
  public:
    TkrDateTimeMapper(const TkrFieldDescriptor& s, const TkrFieldDescriptor& t, const TkrFieldMapperDescriptor* d)
        : fSourceType(s.Type()), fTarget(t, d) {}

    static uint32_t Map(const void* aData, const uint8_t* aSource, uint8_t* aTarget) {
        return static_cast<const TkrDateTimeMapper*>(aData)->MapValue(aSource, aTarget);
    }
    // Whether the pair is converted in the mode.
    static bool Serves(TkrFieldType s, TkrFieldType t, bool aBestFit, int32_t aTargetUnits) noexcept {
        if (t == krtByteArray) return aTargetUnits >= 8;
        if (IsTextType(t)) return true;
        if (s == krtTime) return t == krtTime || ((t == krtDate || t == krtDateTime) && aBestFit);
        if (s == krtDate) return t == krtDate || t == krtDateTime || (t == krtTime && aBestFit);
        if (s == krtDouble) return t == krtDateTime;
        return t == krtDateTime || t == krtDate || t == krtTime || t == krtDouble;
    }

  private:
    uint32_t MapValue(const uint8_t* aSource, uint8_t* aTarget) const {
        const TkrFieldType t = fTarget.Type;
        const bool best = fTarget.BestFit;
        if (fSourceType == krtDouble) {
            const double m = RoundEven(krLoadLE<double>(aSource) * static_cast<double>(kMSecsPerDay));
            const int64_t mi = static_cast<int64_t>(m), q = mi / kMSecsPerDay;
            const int64_t date = kDateDelta + q, ms = std::llabs(mi - q * kMSecsPerDay);
            if (date <= 0) RaiseInvalidTimeStamp(date, ms);
            krStoreLE<double>(aTarget, static_cast<double>(date * kMSecsPerDay + ms));
            return 0;
        }
        if (t == fSourceType || t == krtByteArray) {
            std::memcpy(aTarget, aSource, static_cast<size_t>(StorageBytes(fSourceType)));
            return 0;
        }
        int64_t date = 0, time = 0;
        if (fSourceType == krtTime) {
            date = kDateDelta;  // a time of day stands on 1899-12-30
            time = krLoadLE<int32_t>(aSource);
        } else if (fSourceType == krtDate) {
            date = krLoadLE<int32_t>(aSource);
        } else {
            const double stored = krLoadLE<double>(aSource);
            const double d = stored / static_cast<double>(kMSecsPerDay);
            date = static_cast<int64_t>(std::trunc(d));
            time = static_cast<int64_t>(std::trunc(stored - static_cast<double>(date) * kMSecsPerDay));
            if (t == krtDate) {
                if (!best && std::fabs(d - std::trunc(d)) > 1e-12) return kFail;
                krStoreLE<int32_t>(aTarget, static_cast<int32_t>(date));
                return 0;
            }
            if (t == krtTime) {
                if (!best && std::fabs(std::trunc(d)) > 1e-12) return kFail;
                krStoreLE<int32_t>(aTarget, static_cast<int32_t>(std::trunc((d - std::trunc(d)) * kMSecsPerDay)));
                return 0;
            }
            if (t == krtDouble) {
                krStoreLE<double>(aTarget, CalendarValue(date, time));
                return 0;
            }
        }
        switch (t) {
            case krtDate: krStoreLE<int32_t>(aTarget, static_cast<int32_t>(date)); return 0;
            case krtTime: krStoreLE<int32_t>(aTarget, static_cast<int32_t>(time)); return 0;
            case krtDateTime: krStoreLE<double>(aTarget, static_cast<double>(date * kMSecsPerDay + time)); return 0;
            default: break;
        }
        const os::DateTime value = CalendarValue(date, time);
        const os::FormatSettings& settings = *fTarget.Settings;
        std::u16string text;
        if (fSourceType == krtTime)
            text = os::FormatDateTime(settings.LongTimeFormat, value, settings);
        else if (fSourceType == krtDate || time == 0)
            text = os::FormatDateTime(settings.ShortDateFormat, value, settings);
        else
            text = os::FormatDateTime(settings.ShortDateFormat + u" " + settings.LongTimeFormat, value, settings);
        return WriteText(text, fTarget, aTarget, os::CP_ACP, u"TkrDateTimeMapper.ToText/WideCharToMultiByte");
    }

    TkrFieldType fSourceType;
    TargetInfo fTarget;
};

class TkrGuidMapper : public TkrBaseFieldMapper {
  public:
    TkrGuidMapper(const TkrFieldDescriptor& t, const TkrFieldMapperDescriptor* d) : fTarget(t, d) {}
    static uint32_t Map(const void* aData, const uint8_t* aSource, uint8_t* aTarget) {
        const auto& self = *static_cast<const TkrGuidMapper*>(aData);
        if (!IsTextType(self.fTarget.Type)) {
            std::memcpy(aTarget, aSource, 16);
            return 0;
        }
        TargetInfo whole = self.fTarget;
        whole.BestFit = false;
        return WriteText(os::Guid::FromBytes(aSource).ToString(), whole, aTarget, os::CP_ACP, u"TkrGuidMapper");
    }

  private:
    TargetInfo fTarget;
};

// --- Text ---

// The text of a text field's bytes.
std::u16string SourceText(TkrFieldType aType, const uint8_t* p, int32_t aLength, uint16_t aCodePage,
                          std::u16string_view aContext) {
    if (aType == krtWideString) {
        std::u16string text;
        const int32_t units = aLength / 2;
        for (int32_t i = 0; i < units; ++i) {
            const char16_t unit = krLoadLE<uint16_t>(p + 2 * i);
            if (unit == 0) break;
            text.push_back(unit);
        }
        return text;
    }
    size_t n;
    const uint8_t* chars = p;
    if (aType == krtShortString) {
        n = std::min<size_t>(p[0], static_cast<size_t>(std::max(aLength - 1, 0)));
        ++chars;
    } else {
        const void* zero = std::memchr(p, 0, static_cast<size_t>(std::max(aLength, 0)));
        n = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) : static_cast<size_t>(std::max(aLength, 0));
    }
    return krCodePageToWide(std::string_view(reinterpret_cast<const char*>(chars), n), CodePageOrAnsi(aCodePage), aContext);
}

// The raw bytes of a text field's value (8-bit bytes, or the UTF-16 units' bytes).
std::string_view SourceBytes(TkrFieldType aType, const uint8_t* p, int32_t aLength) {
    if (aType == krtShortString)
        return {reinterpret_cast<const char*>(p + 1), std::min<size_t>(p[0], static_cast<size_t>(std::max(aLength - 1, 0)))};
    if (aType == krtNullString) {
        const void* zero = std::memchr(p, 0, static_cast<size_t>(std::max(aLength, 0)));
        return {reinterpret_cast<const char*>(p),
                zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) : static_cast<size_t>(aLength)};
    }
    size_t units = 0;
    while (static_cast<int32_t>(units) < aLength / 2 && krLoadLE<uint16_t>(p + 2 * units) != 0) ++units;
    return {reinterpret_cast<const char*>(p), units * 2};
}

std::u16string_view TrimBlanks(std::u16string_view aText) noexcept {
    while (!aText.empty() && aText.back() == u' ') aText.remove_suffix(1);
    return aText;
}

// Text to text (the three kinds): 8-bit pairs without a code-page change move bytes as they are.
class TkrTextToTextMapper : public TkrBaseFieldMapper {
  public:
    TkrTextToTextMapper(const TkrFieldDescriptor& s, const TkrFieldDescriptor& t, const TkrFieldMapperDescriptor* d)
        : fSourceType(s.Type()), fSourceLength(s.Length()), fSourceCodePage(s.UsedStorageCodePage()), fTarget(t, d),
          fTrim(s.DecPl() == 0 && t.DecPl() > 0) {
        const uint16_t targetCodePage = fTarget.CodePage;
        const bool multiByte =
            targetCodePage != 0 && krCodePageMaxCharSize(targetCodePage, u"TkrTextToTextMapper/GetCPInfo") > 1;
        fConvert = fSourceType == krtWideString || fTarget.Type == krtWideString ||
                   (fSourceCodePage != 0 && targetCodePage != 0 &&
                    (fSourceCodePage != targetCodePage || (multiByte && fTarget.Length < fSourceLength)));
    }

    static uint32_t Map(const void* aData, const uint8_t* aSource, uint8_t* aTarget) {
        return static_cast<const TkrTextToTextMapper*>(aData)->MapValue(aSource, aTarget);
    }

  private:
    uint32_t MapValue(const uint8_t* aSource, uint8_t* aTarget) const {
        if (fConvert) {
            const std::u16string text = SourceText(fSourceType, aSource, fSourceLength, fSourceCodePage,
                                                   u"TkrTextToTextMapper.ToTextConvert/MultiByteToWideChar");
            return WriteText(fTrim ? TrimBlanks(text) : std::u16string_view(text), fTarget, aTarget, fTarget.CodePage,
                             u"TkrTextToTextMapper.ToTextConvert/WideCharToMultiByte");
        }
        std::string_view bytes = SourceBytes(fSourceType, aSource, fSourceLength);
        if (fTrim)
            while (!bytes.empty() && bytes.back() == ' ') bytes.remove_suffix(1);
        const bool shortString = fTarget.Type == krtShortString;
        const size_t capacity = static_cast<size_t>(std::max(std::min(fTarget.Length - 1, shortString ? 255 : INT32_MAX), 0));
        if (bytes.size() > capacity) {
            if (!fTarget.BestFit) return kFail;
            bytes = bytes.substr(0, capacity);
        }
        uint8_t* chars = shortString ? aTarget + 1 : aTarget;
        std::memcpy(chars, bytes.data(), bytes.size());
        if (shortString)
            aTarget[0] = static_cast<uint8_t>(bytes.size());
        else
            chars[bytes.size()] = 0;
        return 0;
    }

    TkrFieldType fSourceType;
    int32_t fSourceLength;
    uint16_t fSourceCodePage;
    TargetInfo fTarget;
    bool fTrim;
    bool fConvert = false;
};

// Integer parse: blanks, a sign, decimal digits or hexadecimal after "$", "x", "X", "0x", "0X"; the whole
// rest must be digits. Answers false on an error, with the value read before it.
bool ParseInteger(std::u16string_view aText, int64_t aMin, int64_t aMax, int64_t& aValue) noexcept {
    aValue = 0;
    size_t i = 0;
    while (i < aText.size() && aText[i] == u' ') ++i;
    bool negative = false;
    if (i < aText.size() && (aText[i] == u'+' || aText[i] == u'-')) negative = aText[i++] == u'-';
    int base = 10;
    if (i < aText.size() && (aText[i] == u'$' || aText[i] == u'x' || aText[i] == u'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < aText.size() && aText[i] == u'0' && (aText[i + 1] == u'x' || aText[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    if (i == aText.size()) return false;
    uint64_t magnitude = 0;
    const uint64_t limit = negative ? static_cast<uint64_t>(-(aMin + 1)) + 1 : static_cast<uint64_t>(aMax);
    for (; i < aText.size(); ++i) {
        const char16_t c = aText[i];
        int digit = c >= u'0' && c <= u'9' ? c - u'0' : -1;
        if (base == 16 && digit < 0) digit = c >= u'a' && c <= u'f' ? c - u'a' + 10 : (c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1);
        if (digit < 0) return false;
        if (magnitude > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        aValue = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    }
    return true;
}

// Number parse with "." as the decimal separator; false on an error, with the value read before it.
bool ParseNumber(std::u16string_view aText, double& aValue) {
    size_t i = 0;
    while (i < aText.size() && aText[i] == u' ') ++i;
    std::string ascii;
    const size_t start = i;
    auto digits = [&] {
        const size_t from = i;
        while (i < aText.size() && aText[i] >= u'0' && aText[i] <= u'9') ascii.push_back(static_cast<char>(aText[i++]));
        return i > from;
    };
    if (i < aText.size() && (aText[i] == u'+' || aText[i] == u'-')) ascii.push_back(static_cast<char>(aText[i++]));
    bool any = digits();
    if (i < aText.size() && aText[i] == u'.') {
        ascii.push_back('.');
        ++i;
        any = digits() || any;
    }
    if (any && i < aText.size() && (aText[i] == u'e' || aText[i] == u'E')) {
        std::string mantissa = ascii;
        const size_t mark = i;
        ascii.push_back('e');
        ++i;
        if (i < aText.size() && (aText[i] == u'+' || aText[i] == u'-')) ascii.push_back(static_cast<char>(aText[i++]));
        if (!digits()) {
            ascii = mantissa;
            i = mark;
        }
    }
    aValue = any ? std::strtod(ascii.c_str(), nullptr) : 0;
    return any && i == aText.size() && i > start;
}

bool TruthWord(std::u16string_view aText, bool& aValue) noexcept {
    static constexpr std::u16string_view kTrue[] = {u"1", u"Y", u"Yes", u"T", u"True"};
    static constexpr std::u16string_view kFalse[] = {u"0", u"N", u"No", u"F", u"False"};
    for (std::u16string_view w : kTrue)
        if (krSameAsciiNames(aText, w)) return aValue = true, true;
    for (std::u16string_view w : kFalse)
        if (krSameAsciiNames(aText, w)) return aValue = false, true;
    return false;
}

// Text (ShortString, NullString, WideString) to every other scalar type.
class TkrTextToValueMapper : public TkrBaseFieldMapper {
  public:
    TkrTextToValueMapper(const TkrFieldDescriptor& s, const TkrFieldDescriptor& t, const TkrFieldMapperDescriptor* d)
        : fSourceType(s.Type()), fSourceLength(s.Length()), fSourceCodePage(s.UsedStorageCodePage()),
          fSourceSettings(&SettingsOf(s)), fTarget(t, d) {}

    static uint32_t Map(const void* aData, const uint8_t* aSource, uint8_t* aTarget) {
        return static_cast<const TkrTextToValueMapper*>(aData)->MapValue(aSource, aTarget);
    }

  private:
    uint32_t MapValue(const uint8_t* aSource, uint8_t* aTarget) const {
        const TkrFieldType t = fTarget.Type;
        const bool best = fTarget.BestFit;
        if (t == krtByteArray) {
            std::string_view bytes = SourceBytes(fSourceType, aSource, fSourceLength);
            if (bytes.size() > static_cast<size_t>(fTarget.Length)) {
                if (!best) return kFail;
                bytes = bytes.substr(0, static_cast<size_t>(fTarget.Length));
            }
            std::memcpy(aTarget, bytes.data(), bytes.size());
            return 0;
        }
        const std::u16string text = SourceText(fSourceType, aSource, fSourceLength, fSourceCodePage,
                                               u"TkrTextToValueMapper/MultiByteToWideChar");
        if (t == krtBoolean) {
            bool value = false;
            const bool known = TruthWord(text, value);
            if (!known && !best) return kFail;
            aTarget[0] = value ? 0xFF : 0;
            return 0;
        }
        if (IsIntegerType(t)) {
            int64_t lo, hi;
            IntRange(t, lo, hi);
            const bool wide64 = t == krtInt64 || t == krtWord32 || t == krtAutoInc || t == krtRecRev;
            int64_t v = 0;
            const bool parsed = ParseInteger(text, wide64 ? INT64_MIN : INT32_MIN, wide64 ? INT64_MAX : INT32_MAX, v);
            if (!best && (!parsed || v < lo || v > hi)) return kFail;
            if (best && t == krtByte && !parsed) v = 0;
            StoreInt(t, aTarget, v);  // best fit keeps the low bits
            return 0;
        }
        if (IsFloatType(t)) {
            double v = 0;
            if (!ParseNumber(text, v) && !best) return kFail;
            StoreFloat(t, aTarget, v);
            return 0;
        }
        if (t == krtCurrency) {
            double v = 0;
            const bool parsed = ParseNumber(text, v);
            const double scaled = v * 10000.0;
            if (!best && (!parsed || scaled < -9223372036854775807.0 || scaled > 9223372036854775807.0)) return kFail;
            int64_t c = 0;
            if (parsed) {
                const double r = RoundEven(scaled);
                c = r >= 9223372036854775807.0 ? kCurrencyMax : (r <= -9223372036854775807.0 ? -kCurrencyMax : static_cast<int64_t>(r));
            }
            krStoreLE<int64_t>(aTarget, c);
            return 0;
        }
        if (t == krtBCD) {
            TkrFmtBcd value{}, normalised{};
            if (!krTryStrToFmtBcd(text, value)) {
                if (!best) return kFail;
                krStoreLE<int64_t>(aTarget, 0);
                return 0;
            }
            const TkrBcdTruncInfos lost = krNormalizeBcd(value, normalised, std::clamp(fTarget.Units, 1, 64),
                                                         std::clamp(fTarget.DecPl, 0, std::clamp(fTarget.Units, 1, 64)));
            if (lost != 0 && !best) return kFail;
            try {
                krStoreLE<int64_t>(aTarget, krFmtBcdToCurrency(normalised));
            } catch (const os::Exception&) {
                return kFail;
            }
            return 0;
        }
        if (t == krtDate || t == krtTime || t == krtDateTime) {
            os::DateTime value = 0;
            bool parsed;
            if (t == krtDate)
                parsed = os::TryStrToDate(text, value, *fSourceSettings);
            else if (t == krtTime)
                parsed = os::TryStrToTime(text, value, *fSourceSettings);
            else
                parsed = os::TryStrToDateTime(text, value, *fSourceSettings);
            os::TimeStamp stamp{0, 1};
            if (parsed) stamp = os::DateTimeToTimeStamp(t == krtTime ? os::TimeOf(value) : value);
            if (t == krtDate) {
                if (!best && (!parsed || stamp.Date == 1)) return kFail;
                krStoreLE<int32_t>(aTarget, stamp.Date);
            } else if (t == krtTime) {
                if (!best && !parsed) return kFail;
                krStoreLE<int32_t>(aTarget, parsed ? stamp.Time : 0);
            } else {
                if (!best && (!parsed || (stamp.Date == 1 && stamp.Time == 0))) return kFail;
                krStoreLE<double>(aTarget, static_cast<double>(int64_t{stamp.Date} * kMSecsPerDay + stamp.Time));
            }
            return 0;
        }
        if (t == krtGuid) {
            os::Guid guid;
            if (!os::Guid::TryParse(text, guid)) {
                if (!best) return kFail;
                guid = os::Guid{};
            }
            guid.ToBytes(aTarget);
            return 0;
        }
        if (t == krtChar) {
            const std::string bytes =
                krWideToCodePage(text.substr(0, 1), CodePageOrAnsi(fTarget.CodePage), u"TkrTextToValueMapper.ToAnsiChar/WideCharToMultiByte");
            aTarget[0] = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
            return 0;
        }
        // WideChar.
        if (!best && fSourceType == krtWideString && text.size() > 1) return kFail;
        krStoreLE<uint16_t>(aTarget, text.empty() ? 0 : text[0]);
        return 0;
    }

    TkrFieldType fSourceType;
    int32_t fSourceLength;
    uint16_t fSourceCodePage;
    const os::FormatSettings* fSourceSettings;
    TargetInfo fTarget;
};

// Char and WideChar sources.
class TkrCharMapper : public TkrBaseFieldMapper {
  public:
    TkrCharMapper(const TkrFieldDescriptor& s, const TkrFieldDescriptor& t, const TkrFieldMapperDescriptor* d)
        : fSourceType(s.Type()), fSourceCodePage(s.UsedStorageCodePage()), fTarget(t, d) {}

    static uint32_t Map(const void* aData, const uint8_t* aSource, uint8_t* aTarget) {
        return static_cast<const TkrCharMapper*>(aData)->MapValue(aSource, aTarget);
    }

  private:
    uint32_t MapValue(const uint8_t* aSource, uint8_t* aTarget) const {
        const TkrFieldType t = fTarget.Type;
        const bool best = fTarget.BestFit;
        const bool wide = fSourceType == krtWideChar;
        const char16_t unit = wide ? krLoadLE<uint16_t>(aSource)
                                   : (aSource[0] == 0 ? u'\0'
                                                      : krCodePageToWide(std::string_view(reinterpret_cast<const char*>(aSource), 1),
                                                                         CodePageOrAnsi(fSourceCodePage),
                                                                         u"TkrWideCharMapper.ToWideCharConvertCheck/MultiByteToWideChar")
                                                            .front());
        const int digit = unit >= u'0' && unit <= u'9' ? unit - u'0' : -1;
        if (t == krtBoolean) {
            if (wide) {
                if (!best && digit != 0 && digit != 1) return kFail;
                aTarget[0] = digit > 0 ? 0xFF : 0;
                return 0;
            }
            const bool isFalse = unit == u'0' || unit == u'F' || unit == u'N';
            const bool isTrue = unit == u'1' || unit == u'T' || unit == u'Y';
            if (!best && !isFalse && !isTrue) return kFail;
            aTarget[0] = isFalse ? 0 : 0xFF;
            return 0;
        }
        if (IsIntegerType(t) || IsFloatType(t) || IsCurrencyType(t)) {
            if (digit < 0 && !best) return kFail;
            const int value = digit < 0 ? 0 : digit;
            if (IsIntegerType(t))
                StoreInt(t, aTarget, value);
            else if (IsFloatType(t))
                StoreFloat(t, aTarget, value);
            else
                krStoreLE<int64_t>(aTarget, int64_t{value} * 10000);
            return 0;
        }
        if (t == krtByteArray) {
            std::memcpy(aTarget, aSource, wide ? 2 : 1);
            return 0;
        }
        if (t == krtWideChar) {
            krStoreLE<uint16_t>(aTarget, unit);
            return 0;
        }
        if (t == krtChar) {
            if (!wide && (fSourceCodePage == 0 || fTarget.CodePage == 0 || fSourceCodePage == fTarget.CodePage)) {
                aTarget[0] = aSource[0];
                return 0;
            }
            const std::string bytes = krWideToCodePage(std::u16string_view(&unit, unit == 0 ? 0 : 1), CodePageOrAnsi(fTarget.CodePage),
                                                       u"TkrCharMapper.ToAnsiChar/WideCharToMultiByte");
            if (bytes.size() > 1) {
                if (wide) {
                    aTarget[0] = 0;
                    return 0;
                }
                return kFail;
            }
            aTarget[0] = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
            return 0;
        }
        const std::u16string_view text(&unit, unit == 0 ? 0 : 1);
        TargetInfo target = fTarget;
        return WriteText(text, target, aTarget, target.CodePage,
                         wide ? u"TkrWideCharMapper.ToNullStringConvertCheck/WideCharToMultiByte"
                              : u"TkrCharMapper.ToNullStringConvertCheck/WideCharToMultiByte");
    }

    TkrFieldType fSourceType;
    uint16_t fSourceCodePage;
    TargetInfo fTarget;
};

// Byte arrays.
class TkrByteArrayMapper : public TkrBaseFieldMapper {
  public:
    TkrByteArrayMapper(const TkrFieldDescriptor& s, const TkrFieldDescriptor& t, const TkrFieldMapperDescriptor* d)
        : fSourceLength(s.Length()), fSourceCodePage(s.UsedStorageCodePage()), fTarget(t, d) {
        const bool multiByte =
            fTarget.CodePage != 0 && krCodePageMaxCharSize(fTarget.CodePage, u"TkrByteArrayMapper/GetCPInfo") > 1;
        fConvert = fSourceCodePage != 0 && fTarget.CodePage != 0 &&
                   (fSourceCodePage != fTarget.CodePage || (multiByte && fTarget.Length < fSourceLength));
    }
    // Whether fail mode has a method for the pair (one that could lose data has none).
    bool Safe() const noexcept {
        switch (fTarget.Type) {
            case krtByteArray: return fTarget.Length >= fSourceLength;
            case krtGuid: return fSourceLength >= 16;
            case krtWideString: return fSourceLength < fTarget.Length / 2;
            default: return fConvert || fSourceLength < fTarget.Length;
        }
    }

    static uint32_t Map(const void* aData, const uint8_t* aSource, uint8_t* aTarget) {
        return static_cast<const TkrByteArrayMapper*>(aData)->MapValue(aSource, aTarget);
    }

  private:
    uint32_t MapValue(const uint8_t* aSource, uint8_t* aTarget) const {
        const TkrFieldType t = fTarget.Type;
        if (t == krtByteArray || t == krtGuid) {
            std::memcpy(aTarget, aSource, static_cast<size_t>(std::min({fSourceLength, fTarget.Length, t == krtGuid ? 16 : INT32_MAX})));
            return 0;
        }
        const std::string_view bytes(reinterpret_cast<const char*>(aSource), static_cast<size_t>(fSourceLength));
        if (t == krtWideString || fConvert) {
            std::u16string text = aSource[0] == 0 ? std::u16string()
                                                  : krCodePageToWide(bytes, CodePageOrAnsi(fSourceCodePage),
                                                                     u"TkrByteArrayMapper.ToWideString/MultiByteToWideChar");
            const size_t zero = text.find(u'\0');
            // Units after the text count towards the fit test, the stored text ends at the first zero.
            if (!fTarget.BestFit && text.size() > static_cast<size_t>(std::max(t == krtWideString ? fTarget.Length / 2 - 1 : fTarget.Length - 1, 0)) &&
                t == krtWideString)
                return kFail;
            if (zero != std::u16string::npos) text.resize(zero);
            return WriteText(text, fTarget, aTarget, fTarget.CodePage, u"TkrByteArrayMapper.ToNullStringConvert/WideCharToMultiByte");
        }
        const size_t n = std::min<size_t>(static_cast<size_t>(fSourceLength), static_cast<size_t>(std::max(fTarget.Length - 1, 0)));
        if (t == krtShortString) {
            std::memcpy(aTarget + 1, aSource, n);
            aTarget[0] = static_cast<uint8_t>(n);
        } else {
            std::memcpy(aTarget, aSource, n);
            aTarget[n] = 0;
        }
        return 0;
    }

    int32_t fSourceLength;
    uint16_t fSourceCodePage;
    TargetInfo fTarget;
    bool fConvert = false;
};

// --- BLOBs ---

class TkrBlobMapper : public TkrBaseFieldMapper {
  public:
    TkrBlobMapper(const TkrFieldDescriptor& s, IkrEngineCursor* sc, const TkrFieldDescriptor& t, IkrEngineCursor* tc,
                  const TkrFieldMapperDescriptor* d)
        : fSource(&s), fTargetField(&t), fSourceCursor(sc), fTargetCursor(tc), fTarget(t, d),
          fNullError(krMapperBestFit(d) ? 1 : kFail) {}

    static uint32_t Map(const void* aData, const uint8_t* aSource, uint8_t* aTarget) {
        return static_cast<const TkrBlobMapper*>(aData)->MapValue(aSource, aTarget);
    }

  private:
    // The whole content of the source BLOB (at most aMax bytes); bmNullError for none.
    uint32_t ReadSource(int64_t aBlobNr, std::vector<uint8_t>& aContent, uint32_t aMax = 0xFFFFFFFF) const {
        if (aBlobNr == 0) return fNullError;
        uint32_t length = 0;
        if (const uint32_t code = fSourceCursor->sbcBlobGetLength(fSource->Number(), aBlobNr, length, false)) return code;
        if (length == 0) return fNullError;
        return fSourceCursor->sbcBlobRead(fSource->Number(), aBlobNr, 0, std::min(length, aMax), aContent, false);
    }
    // A new target BLOB holding aBytes; none (bmNullError) for no bytes; a failed write leaves none.
    uint32_t WriteTarget(const void* aBytes, size_t aCount, uint8_t* aTarget) const {
        krStoreLE<int64_t>(aTarget, 0);
        if (aCount == 0) return fNullError;
        int64_t blobNr = 0;
        if (const uint32_t code = fTargetCursor->sbcBlobCreate(fTargetField->Number(), blobNr)) return code;
        if (const uint32_t code = fTargetCursor->sbcBlobWrite(fTargetField->Number(), blobNr, 0,
                                                             static_cast<uint32_t>(aCount), static_cast<const uint8_t*>(aBytes))) {
            fTargetCursor->sbcBlobDelete(fTargetField->Number(), blobNr);
            return code;
        }
        krStoreLE<int64_t>(aTarget, blobNr);
        return 0;
    }
    std::u16string ContentText(const std::vector<uint8_t>& aContent) const {
        if (fSource->Type() == krtBlobWideMemo) {
            std::u16string text(aContent.size() / 2, u'\0');
            std::memcpy(text.data(), aContent.data(), text.size() * 2);
            return text;
        }
        return krCodePageToWide(std::string_view(reinterpret_cast<const char*>(aContent.data()), aContent.size()),
                                CodePageOrAnsi(fSource->UsedStorageCodePage()), u"krStringToWideString");
    }

    uint32_t MapValue(const uint8_t* aSource, uint8_t* aTarget) const {
        const TkrFieldType s = fSource->Type(), t = fTarget.Type;
        const uint16_t sourceCp = fSource->UsedStorageCodePage(), targetCp = fTarget.CodePage;
        const bool differ = sourceCp != 0 && targetCp != 0 && sourceCp != targetCp;
        if (krIsBlobFieldType(s) && krIsBlobFieldType(t)) {
            const bool convert = (s == krtBlobMemo && t == krtBlobMemo && differ) || (s == krtBlobMemo && t == krtBlobWideMemo) ||
                                 (s == krtBlobWideMemo && t == krtBlobMemo);
            const int64_t blobNr = krLoadLE<int64_t>(aSource);
            krStoreLE<int64_t>(aTarget, 0);
            if (!convert) {
                if (blobNr == 0) return fNullError;
                int64_t copy = 0;
                const uint32_t code = fTargetCursor->sbcBlobCopyPrim(*fSourceCursor, fSource->Number(), blobNr,
                                                                      fTargetField->Number(), copy, 0xFFFFFFFF);
                if (code == 0) krStoreLE<int64_t>(aTarget, copy);
                return code;
            }
            std::vector<uint8_t> content;
            if (const uint32_t code = ReadSource(blobNr, content)) return code;
            const std::u16string text = ContentText(content);
            if (t == krtBlobWideMemo) return WriteTarget(text.data(), text.size() * 2, aTarget);
            const std::string bytes = krWideToCodePage(text, CodePageOrAnsi(targetCp), u"krWideToCodePageBytes");
            return WriteTarget(bytes.data(), bytes.size(), aTarget);
        }
        if (krIsBlobFieldType(t)) {  // text to BLOB
            const std::string_view raw = SourceBytes(s, aSource, fSource->Length());
            if (t == krtBlobWideMemo || (t == krtBlobMemo && (s == krtWideString || differ))) {
                const std::u16string text = s == krtWideString
                                                ? std::u16string(reinterpret_cast<const char16_t*>(raw.data()), raw.size() / 2)
                                                : krCodePageToWide(raw, CodePageOrAnsi(sourceCp), u"krStringToWideString");
                if (t == krtBlobWideMemo) return WriteTarget(text.data(), text.size() * 2, aTarget);
                const std::string bytes = krWideToCodePage(text, CodePageOrAnsi(targetCp), u"krBstrToString");
                return WriteTarget(bytes.data(), bytes.size(), aTarget);
            }
            return WriteTarget(raw.data(), raw.size(), aTarget);
        }
        // BLOB to text.
        std::vector<uint8_t> content;
        if (const uint32_t code = ReadSource(krLoadLE<int64_t>(aSource), content, t == krtShortString && s != krtBlobWideMemo ? 255 : 0xFFFFFFFF))
            return code;
        if (s != krtBlobWideMemo && t != krtWideString) {
            const auto zero = std::find(content.begin(), content.end(), uint8_t{0});
            content.erase(zero, content.end());
        }
        std::u16string text = ContentText(content);
        if (s != krtBlobWideMemo && t != krtWideString) {
            // 8-bit content into an 8-bit field of the same code page moves as bytes.
            if (!differ) {
                TargetInfo target = fTarget;
                const size_t capacity = static_cast<size_t>(std::max(std::min(target.Length - 1, t == krtShortString ? 255 : INT32_MAX), 0));
                if (content.size() > capacity) {
                    if (!target.BestFit) return kFail;
                    content.resize(capacity);
                }
                uint8_t* chars = t == krtShortString ? aTarget + 1 : aTarget;
                std::memcpy(chars, content.data(), content.size());
                if (t == krtShortString)
                    aTarget[0] = static_cast<uint8_t>(content.size());
                else
                    chars[content.size()] = 0;
                return 0;
            }
        }
        const size_t zero = text.find(u'\0');
        if (zero != std::u16string::npos) text.resize(zero);
        return WriteText(text, fTarget, aTarget, targetCp, u"TkrBlobMapper/WideCharToMultiByte");
    }

    const TkrFieldDescriptor* fSource;
    const TkrFieldDescriptor* fTargetField;
    IkrEngineCursor* fSourceCursor;
    IkrEngineCursor* fTargetCursor;
    TargetInfo fTarget;
    uint32_t fNullError;
};

// --- Factories ---

template <class M>
std::unique_ptr<TkrBaseFieldMapper> Bind(std::unique_ptr<M> aMapper, TkrMappingMethod& aMethod) {
    aMethod = {&M::Map, aMapper.get()};
    return aMapper;
}

std::unique_ptr<TkrBaseFieldMapper> NumericFactory(const TkrFieldDescriptor& s, IkrEngineCursor*,
                                                   const TkrFieldDescriptor& t, IkrEngineCursor*,
                                                   const TkrFieldMapperDescriptor* d, TkrMappingMethod& m) {
    m = {};
    if (!IsNumberType(s.Type())) return nullptr;
    if (t.Type() == krtByteArray && t.Units() < (s.Type() == krtBoolean ? 1 : StorageBytes(s.Type()))) return nullptr;
    if (s.Type() == krtBoolean && t.Length() <= 0) return nullptr;
    return Bind(std::make_unique<TkrNumericMapper>(s, t, d), m);
}

std::unique_ptr<TkrBaseFieldMapper> FmtBcdFactory(const TkrFieldDescriptor& s, IkrEngineCursor*, const TkrFieldDescriptor& t,
                                                  IkrEngineCursor*, const TkrFieldMapperDescriptor* d, TkrMappingMethod& m) {
    m = {};
    return Bind(std::make_unique<TkrFmtBCDMapper>(s, t, d), m);
}

std::unique_ptr<TkrBaseFieldMapper> DateTimeFactory(const TkrFieldDescriptor& s, IkrEngineCursor*,
                                                    const TkrFieldDescriptor& t, IkrEngineCursor*,
                                                    const TkrFieldMapperDescriptor* d, TkrMappingMethod& m) {
    m = {};
    if (!TkrDateTimeMapper::Serves(s.Type(), t.Type(), krMapperBestFit(d), t.Units())) return nullptr;
    return Bind(std::make_unique<TkrDateTimeMapper>(s, t, d), m);
}

std::unique_ptr<TkrBaseFieldMapper> GuidFactory(const TkrFieldDescriptor&, IkrEngineCursor*, const TkrFieldDescriptor& t,
                                                IkrEngineCursor*, const TkrFieldMapperDescriptor* d, TkrMappingMethod& m) {
    m = {};
    if (t.Type() == krtByteArray && t.Units() < 16) return nullptr;
    if (IsTextType(t.Type()) && t.Units() <= 38) return nullptr;
    return Bind(std::make_unique<TkrGuidMapper>(t, d), m);
}

std::unique_ptr<TkrBaseFieldMapper> TextFactory(const TkrFieldDescriptor& s, IkrEngineCursor*, const TkrFieldDescriptor& t,
                                                IkrEngineCursor*, const TkrFieldMapperDescriptor* d, TkrMappingMethod& m) {
    m = {};
    if (IsTextType(t.Type())) return Bind(std::make_unique<TkrTextToTextMapper>(s, t, d), m);
    return Bind(std::make_unique<TkrTextToValueMapper>(s, t, d), m);
}

std::unique_ptr<TkrBaseFieldMapper> CharFactory(const TkrFieldDescriptor& s, IkrEngineCursor*, const TkrFieldDescriptor& t,
                                                IkrEngineCursor*, const TkrFieldMapperDescriptor* d, TkrMappingMethod& m) {
    m = {};
    if (t.Type() == krtByteArray && t.Units() < (s.Type() == krtWideChar ? 2 : 1)) return nullptr;
    if ((IsTextType(t.Type()) || t.Type() == krtChar || t.Type() == krtWideChar) && t.Length() <= 0) return nullptr;
    return Bind(std::make_unique<TkrCharMapper>(s, t, d), m);
}

std::unique_ptr<TkrBaseFieldMapper> ByteArrayFactory(const TkrFieldDescriptor& s, IkrEngineCursor*, const TkrFieldDescriptor& t,
                                                     IkrEngineCursor*, const TkrFieldMapperDescriptor* d, TkrMappingMethod& m) {
    m = {};
    auto mapper = std::make_unique<TkrByteArrayMapper>(s, t, d);
    if (!krMapperBestFit(d) && !mapper->Safe()) return nullptr;
    return Bind(std::move(mapper), m);
}

std::unique_ptr<TkrBaseFieldMapper> BlobFactory(const TkrFieldDescriptor& s, IkrEngineCursor* sc, const TkrFieldDescriptor& t,
                                                IkrEngineCursor* tc, const TkrFieldMapperDescriptor* d, TkrMappingMethod& m) {
    m = {};
    if (sc == nullptr || tc == nullptr) return nullptr;  // BLOB content is reached through the cursors
    return Bind(std::make_unique<TkrBlobMapper>(s, sc, t, tc, d), m);
}

void RegisterBuiltIns(Registry& r) {
    auto add = [&](TkrFieldMapperFactory f, TkrFieldType s, TkrFieldType t) {
        r.Lists[krFieldTypePair(s, t)].push_back(f);
    };
    const TkrFieldType numbers[] = {krtBoolean, krtInt8, krtInt16, krtInt32, krtInt64, krtByte, krtWord16, krtWord32,
                                    krtAutoInc, krtRecRev, krtSingle, krtDouble, krtExtended, krtCurrency, krtBCD};
    const TkrFieldType texts[] = {krtShortString, krtNullString, krtWideString};
    for (TkrFieldType s : numbers) {
        for (TkrFieldType t : numbers) add(&NumericFactory, s, t);
        for (TkrFieldType t : {krtByteArray, krtChar, krtWideChar, krtShortString, krtNullString, krtWideString})
            add(&NumericFactory, s, t);
        if (s != krtBoolean) {
            add(&FmtBcdFactory, s, krtFmtBCD);
            add(&FmtBcdFactory, krtFmtBCD, s);
        }
    }
    add(&FmtBcdFactory, krtFmtBCD, krtFmtBCD);
    add(&DateTimeFactory, krtDouble, krtDateTime);
    for (TkrFieldType s : {krtTime, krtDate, krtDateTime}) {
        for (TkrFieldType t : {krtDateTime, krtDate, krtTime, krtByteArray, krtShortString, krtNullString, krtWideString})
            add(&DateTimeFactory, s, t);
    }
    add(&DateTimeFactory, krtDateTime, krtDouble);
    for (TkrFieldType t : {krtGuid, krtByteArray, krtShortString, krtNullString, krtWideString}) add(&GuidFactory, krtGuid, t);
    for (TkrFieldType s : texts) {
        for (TkrFieldType t : texts) add(&TextFactory, s, t);
        for (TkrFieldType t : numbers) add(&TextFactory, s, t);
        for (TkrFieldType t : {krtDate, krtTime, krtDateTime, krtByteArray, krtGuid, krtChar, krtWideChar})
            add(&TextFactory, s, t);
    }
    for (TkrFieldType s : {krtChar, krtWideChar}) {
        for (TkrFieldType t : numbers) add(&CharFactory, s, t);
        for (TkrFieldType t : {krtByteArray, krtChar, krtWideChar, krtShortString, krtNullString, krtWideString})
            add(&CharFactory, s, t);
    }
    for (TkrFieldType t : {krtByteArray, krtGuid, krtNullString, krtShortString, krtWideString})
        add(&ByteArrayFactory, krtByteArray, t);
    const TkrFieldType blobs[] = {krtBlob, krtBlobMemo, krtBlobGraphic, krtBlobWideMemo};
    for (TkrFieldType s : blobs)
        for (TkrFieldType t : blobs) add(&BlobFactory, s, t);
    for (TkrFieldType text : texts)
        for (TkrFieldType blob : blobs) {
            add(&BlobFactory, text, blob);
            add(&BlobFactory, blob, text);
        }
}

}  // namespace

bool krMapperBestFit(const TkrFieldMapperDescriptor* aDescriptor) noexcept {
    return aDescriptor != nullptr && aDescriptor->DataLossAction() == dlaBestFit;
}

void krRegisterFieldMapperClass(TkrFieldMapperFactory aFactory, TkrFieldType aSourceType, TkrFieldType aTargetType) {
    TheRegistry().Lists[krFieldTypePair(aSourceType, aTargetType)].push_back(aFactory);
}

std::unique_ptr<TkrBaseFieldMapper> TkrBaseFieldMapper::CreateMapper(const TkrFieldDescriptor& aSourceField,
                                                                     IkrEngineCursor* aSourceCursor,
                                                                     const TkrFieldDescriptor& aTargetField,
                                                                     IkrEngineCursor* aTargetCursor,
                                                                     const TkrFieldMapperDescriptor* aDescriptor,
                                                                     TkrMappingMethod& aMethod) {
    aMethod = {};
    const auto& list = TheRegistry().Lists[krFieldTypePair(aSourceField.Type(), aTargetField.Type())];
    std::unique_ptr<TkrBaseFieldMapper> result;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        result = (*it)(aSourceField, aSourceCursor, aTargetField, aTargetCursor, aDescriptor, aMethod);
        if (aMethod) break;
    }
    return result;
}

std::unique_ptr<TkrBaseFieldMapper> TkrBaseFieldMapper::CreateMapper(IkrEngineCursor& aSourceCursor,
                                                                     IkrEngineCursor& aTargetCursor,
                                                                     const TkrFieldMapperDescriptor& aDescriptor,
                                                                     TkrMappingMethod& aMethod) {
    const TkrFieldsDescriptor& source = aSourceCursor.ecTableDescriptor().FieldsDescriptor();
    const TkrFieldsDescriptor& target = aTargetCursor.ecTableDescriptor().FieldsDescriptor();
    const int32_t sourceField = source.GetFieldFromName(aDescriptor.SourceName());
    const int32_t targetField = target.GetFieldFromName(aDescriptor.TargetName());
    if (sourceField < 0 || targetField < 0) throw EkrBaseFieldMapperException(DBIERR_INVALIDFIELDNAME);
    return CreateMapper(source.FieldDescriptor(sourceField), &aSourceCursor, target.FieldDescriptor(targetField),
                        &aTargetCursor, &aDescriptor, aMethod);
}

}  // namespace kr
