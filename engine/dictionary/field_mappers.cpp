#include "engine/dictionary/field_mappers.h"

#include <algorithm>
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
#include "engine/foundation/wide_strings.h"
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
    std::array<std::vector<TkrBaseFieldMapperClass>, krFieldTypeCount * krFieldTypeCount> Lists;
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

// --- Mapping methods ---

// The method that calls aMethod of the object aData points to.
template <class C, uint32_t (C::*aMethod)(const uint8_t*, uint8_t*) const>
uint32_t CallMember(const void* aData, const uint8_t* aSource, uint8_t* aTarget) {
    return (static_cast<const C*>(aData)->*aMethod)(aSource, aTarget);
}
template <class C, uint32_t (C::*aMethod)(const uint8_t*, uint8_t*) const = &C::Map>
TkrMappingMethod MethodOf(const C& aData) {
    return {&CallMember<C, aMethod>, &aData};
}

// The data of a conversion that needs no settings of the pair, one record per (source type, target
// type, mode), made on first use and never changed.
template <class Conversion>
const Conversion& PairRecord(TkrFieldType aSource, TkrFieldType aTarget, bool aBestFit) {
    static const std::vector<Conversion> records = [] {
        std::vector<Conversion> all;
        all.reserve(krFieldTypeCount * krFieldTypeCount * 2);
        for (int s = 0; s < krFieldTypeCount; ++s)
            for (int t = 0; t < krFieldTypeCount; ++t)
                for (bool best : {false, true})
                    all.emplace_back(static_cast<TkrFieldType>(s), static_cast<TkrFieldType>(t), best);
        return all;
    }();
    return records[static_cast<size_t>(krFieldTypePair(aSource, aTarget)) * 2 + (aBestFit ? 1 : 0)];
}

// --- Shared helpers ---

bool IsIntegerType(TkrFieldType t) noexcept {
    switch (t) {
        case krtInt8:
        case krtInt16:
        case krtInt32:
        case krtInt64:
        case krtByte:
        case krtWord16:
        case krtWord32:
        case krtAutoInc:
        case krtRecRev:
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
bool IsTextType(TkrFieldType t) noexcept {
    return t == krtShortString || t == krtNullString || t == krtWideString;
}
bool IsAnsiTextType(TkrFieldType t) noexcept { return t == krtShortString || t == krtNullString; }

void IntRange(TkrFieldType t, int64_t& aMin, int64_t& aMax) noexcept {
    switch (t) {
        case krtInt8:
            aMin = -128;
            aMax = 127;
            return;
        case krtInt16:
            aMin = -32768;
            aMax = 32767;
            return;
        case krtInt32:
            aMin = INT32_MIN;
            aMax = INT32_MAX;
            return;
        case krtByte:
            aMin = 0;
            aMax = 255;
            return;
        case krtWord16:
            aMin = 0;
            aMax = 65535;
            return;
        case krtWord32:
        case krtAutoInc:
        case krtRecRev:
            aMin = 0;
            aMax = UINT32_MAX;
            return;
        default:
            aMin = INT64_MIN;
            aMax = INT64_MAX;
            return;
    }
}
int StorageBytes(TkrFieldType t) noexcept {
    switch (t) {
        case krtBoolean:
        case krtInt8:
        case krtByte:
            return 1;
        case krtInt16:
        case krtWord16:
            return 2;
        case krtInt32:
        case krtWord32:
        case krtAutoInc:
        case krtRecRev:
        case krtSingle:
        case krtDate:
        case krtTime:
            return 4;
        case krtExtended:
            return 10;
        default:
            return 8;
    }
}
void StoreInt(TkrFieldType t, uint8_t* aTarget, int64_t v) noexcept {
    switch (StorageBytes(t)) {
        case 1:
            aTarget[0] = static_cast<uint8_t>(v);
            break;
        case 2:
            krStoreLE<uint16_t>(aTarget, static_cast<uint16_t>(v));
            break;
        case 4:
            krStoreLE<uint32_t>(aTarget, static_cast<uint32_t>(v));
            break;
        default:
            krStoreLE<int64_t>(aTarget, v);
            break;
    }
}
int64_t LoadInt(TkrFieldType t, const uint8_t* p) noexcept {
    switch (t) {
        case krtBoolean:
        case krtByte:
            return p[0];
        case krtInt8:
            return static_cast<int8_t>(p[0]);
        case krtInt16:
            return krLoadLE<int16_t>(p);
        case krtWord16:
            return krLoadLE<uint16_t>(p);
        case krtInt32:
            return krLoadLE<int32_t>(p);
        case krtWord32:
        case krtAutoInc:
        case krtRecRev:
            return krLoadLE<uint32_t>(p);
        default:
            return krLoadLE<int64_t>(p);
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

const os::FormatSettings& SettingsOf(const TkrFieldDescriptor* aField) {
    const TkrLocaleDescriptor* locale = aField != nullptr ? aField->UsedLocaleDescriptor() : nullptr;
    return krFormatSettingFromLocaleID(
        locale != nullptr && locale->Locale() != 0 ? locale->Locale() : os::LOCALE_SYSTEM_DEFAULT);
}
uint32_t CodePageOrAnsi(uint16_t aCodePage) noexcept { return aCodePage == 0 ? os::CP_ACP : aCodePage; }

// The name of a type as the mapping methods' names use it ("ToInt32", "ToBcd").
std::u16string_view MethodTypeName(TkrFieldType t) noexcept {
    switch (t) {
        case krtAutoInc:
        case krtRecRev:
            return u"Word32";
        case krtBCD:
            return u"Bcd";
        case krtChar:
            return u"AnsiChar";
        default:
            return krFieldTypeValueNames[t].substr(3);
    }
}
std::u16string Context(std::u16string_view aClass, std::u16string_view aMethod, std::u16string_view aCall) {
    std::u16string text(aClass);
    text.append(u".").append(aMethod).append(u"/").append(aCall);
    return text;
}

// What a mapper knows of the target field.
struct TargetInfo {
    TkrFieldType Type;
    int32_t Length = 0, Units = 0, DecPl = 0;
    uint16_t CodePage = 0;
    bool BestFit;
    const os::FormatSettings* Settings;
    TargetInfo(const TkrFieldDescriptor& f, const TkrFieldMapperDescriptor* d)
        : Type(f.Type()),
          Length(f.Length()),
          Units(f.Units()),
          DecPl(f.DecPl()),
          CodePage(f.UsedStorageCodePage()),
          BestFit(krMapperBestFit(d)),
          Settings(&SettingsOf(&f)) {}
    // Of a conversion that needs no settings of the target.
    TargetInfo(TkrFieldType aType, bool aBestFit)
        : Type(aType), BestFit(aBestFit), Settings(&SettingsOf(nullptr)) {}
    // Characters (8-bit: bytes) the text field holds.
    size_t Capacity() const noexcept {
        if (Type == krtWideString) return static_cast<size_t>(std::max(Length / 2 - 1, 0));
        return static_cast<size_t>(
            std::max(std::min(Length - 1, Type == krtShortString ? 255 : INT32_MAX), 0));
    }
};

// The context of the text conversion of a method that writes a number, date or time as text.
std::u16string EncodeContext(std::u16string_view aClassName, const TargetInfo& aTarget) {
    std::u16string method = u"To";
    method.append(MethodTypeName(aTarget.Type)).append(aTarget.BestFit ? u"" : u"Check");
    return Context(aClassName, method, u"WideCharToMultiByte");
}

std::u16string_view TrimBlanks(std::u16string_view aText) noexcept {
    while (!aText.empty() && aText.back() == u' ') aText.remove_suffix(1);
    return aText;
}
std::string_view TrimBlanks(std::string_view aText) noexcept {
    while (!aText.empty() && aText.back() == ' ') aText.remove_suffix(1);
    return aText;
}

// Stores bytes as the 8-bit text of a ShortString or NullString field (they fit).
void StoreAnsiText(std::string_view aBytes, TkrFieldType aType, uint8_t* aTarget) noexcept {
    uint8_t* chars = aType == krtShortString ? aTarget + 1 : aTarget;
    if (!aBytes.empty()) std::memcpy(chars, aBytes.data(), aBytes.size());
    if (aType == krtShortString)
        aTarget[0] = static_cast<uint8_t>(aBytes.size());
    else
        chars[aBytes.size()] = 0;
}
void StoreWideText(std::u16string_view aText, uint8_t* aTarget) noexcept {
    for (size_t i = 0; i < aText.size(); ++i) krStoreLE<uint16_t>(aTarget + 2 * i, aText[i]);
    krStoreLE<uint16_t>(aTarget + aText.size() * 2, 0);
}

// Writes text into a text field: 0, or 10002 in fail mode when it does not fit (nothing written). 8-bit
// targets take the text in aCodePage (0: the process's ANSI code page), converted under aContext. Best
// fit cuts at the capacity, never inside a character, and with aTrim then drops the blanks the cut left
// at the end.
uint32_t WriteText(std::u16string_view aText, const TargetInfo& t, uint8_t* aTarget, uint16_t aCodePage,
                   std::u16string_view aContext, bool aTrim = false) {
    const size_t capacity = t.Capacity();
    if (t.Type == krtWideString) {
        if (aText.size() > capacity) {
            if (!t.BestFit) return kFail;
            aText = aText.substr(0, capacity);
            if (aTrim) aText = TrimBlanks(aText);
        }
        StoreWideText(aText, aTarget);
        return 0;
    }
    std::string bytes = krWideToCodePage(aText, CodePageOrAnsi(aCodePage), aContext);
    if (bytes.size() > capacity) {
        if (!t.BestFit) return kFail;
        // Drop whole characters until the bytes fit.
        if (aText.size() > capacity) aText = aText.substr(0, capacity);
        for (;;) {
            if (aTrim) aText = TrimBlanks(aText);
            bytes = krWideToCodePage(aText, CodePageOrAnsi(aCodePage), aContext);
            if (bytes.size() <= capacity) break;
            aText.remove_suffix(1);
        }
    }
    StoreAnsiText(bytes, t.Type, aTarget);
    return 0;
}

template <class M>
bool ServesSource(TkrFieldType aType) noexcept {
    return std::find(std::begin(M::kSources), std::end(M::kSources), aType) != std::end(M::kSources);
}

// How a class answers for a pair: nothing, an object that keeps the target's settings, or a method
// that works with the pair's record and no object.
enum class Answer { None, Object, PairRecord };
Answer AlwaysObject(const TkrFieldDescriptor&, const TkrFieldDescriptor&, const TkrFieldMapperDescriptor*) {
    return Answer::Object;
}

// The factory of a class M that serves the source types M::kSources and answers the pair by aAnswer;
// M::Conversion is the pair record's type of the classes that have one.
template <class M, Answer (*aAnswer)(const TkrFieldDescriptor&, const TkrFieldDescriptor&,
                                     const TkrFieldMapperDescriptor*)>
std::unique_ptr<TkrBaseFieldMapper> ClassFactory(const TkrFieldDescriptor& s, IkrEngineCursor*,
                                                 const TkrFieldDescriptor& t, IkrEngineCursor*,
                                                 const TkrFieldMapperDescriptor* d, TkrMappingMethod& m) {
    m = {};
    if (!ServesSource<M>(s.Type())) return nullptr;
    switch (aAnswer(s, t, d)) {
        case Answer::Object:
            return std::make_unique<M>(s, t, d, m);
        case Answer::PairRecord:
            if constexpr (requires { typename M::Conversion; })
                m = MethodOf(PairRecord<typename M::Conversion>(s.Type(), t.Type(), krMapperBestFit(d)));
            return nullptr;
        default:
            return nullptr;
    }
}

// --- Numbers ---

// A numeric source value.
struct Number {
    enum Kind { Int, Float, Curr } K;
    int64_t I = 0;  // Int: the value; Curr: value x 10000
    double F = 0;
};

[[noreturn]] void RaiseInvalidTimeStamp(int64_t aDate, int64_t aTime) {
    throw os::EConvertError(os::Format(u"'%d.%d' is not a valid timestamp", {aDate, aTime}));
}
os::DateTime CalendarValue(int64_t aDate, int64_t aTime) {
    if (aDate <= 0 || aTime < 0 || aTime >= kMSecsPerDay) RaiseInvalidTimeStamp(aDate, aTime);
    return os::TimeStampToDateTime(os::TimeStamp{static_cast<int32_t>(aTime), static_cast<int32_t>(aDate)});
}

// What the conversions of a value source know: the source type, the target and, for a text target, the
// context of the text conversion.
class ValueConversion {
  public:
    // Of a pair that needs no settings of the target.
    ValueConversion(TkrFieldType aSource, TkrFieldType aTarget, bool aBestFit)
        : fSourceType(aSource), fTarget(aTarget, aBestFit) {}
    ValueConversion(std::u16string_view aClassName, const TkrFieldDescriptor& s, const TkrFieldDescriptor& t,
                    const TkrFieldMapperDescriptor* d)
        : fSourceType(s.Type()), fTarget(t, d), fEncodeContext(EncodeContext(aClassName, fTarget)) {}

  protected:
    TkrFieldType fSourceType;
    TargetInfo fTarget;
    std::u16string fEncodeContext;
};

// The conversions of a number source (Boolean, integers, floats, Currency, BCD) to one target type; the
// data of the number mapper classes.
class NumberConversion : public ValueConversion {
  public:
    using ValueConversion::ValueConversion;

    uint32_t Map(const uint8_t* aSource, uint8_t* aTarget) const {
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
        if (t == krtDateTime) return DoubleToDateTime(n.F, aTarget);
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
        return WriteText(Text(n), fTarget, aTarget, 0, fEncodeContext);
    }

  private:
    Number Read(const uint8_t* p) const noexcept {
        if (IsFloatType(fSourceType)) return {Number::Float, 0, LoadFloat(fSourceType, p)};
        if (IsCurrencyType(fSourceType)) return {Number::Curr, krLoadLE<int64_t>(p), 0};
        return {Number::Int, LoadInt(fSourceType, p), 0};
    }
    static double AsDouble(const Number& n) noexcept {
        if (n.K == Number::Float) return n.F;
        if (n.K == Number::Curr) return static_cast<double>(n.I) / 10000.0;
        return static_cast<double>(n.I);
    }
    std::u16string Text(const Number& n) const {
        if (n.K == Number::Int) return os::IntToStr(n.I);
        return os::FloatToStr(AsDouble(n), *fTarget.Settings);
    }

    // Days since 1899-12-30 (the fraction the time of day) into the stored date-time form.
    static uint32_t DoubleToDateTime(double aValue, uint8_t* aTarget) {
        const double m = RoundEven(aValue * static_cast<double>(kMSecsPerDay));
        if (!(std::fabs(m) < 9e18)) RaiseInvalidTimeStamp(0, 0);
        const int64_t mi = static_cast<int64_t>(m), q = mi / kMSecsPerDay;
        const int64_t date = kDateDelta + q, ms = std::llabs(mi - q * kMSecsPerDay);
        if (date <= 0) RaiseInvalidTimeStamp(date, ms);
        krStoreLE<double>(aTarget, static_cast<double>(date * kMSecsPerDay + ms));
        return 0;
    }

    // A Boolean source never fails; text targets hold at least one character (see the factory).
    uint32_t MapBoolean(uint8_t b, uint8_t* aTarget) const {
        const TkrFieldType t = fTarget.Type;
        switch (t) {
            case krtBoolean:
            case krtByte:
            case krtInt8:
                aTarget[0] = b;
                return 0;
            case krtInt16:
            case krtInt32:
                StoreInt(t, aTarget, b);
                return 0;
            case krtInt64:
                StoreInt(t, aTarget, static_cast<int8_t>(b));
                return 0;
            case krtSingle:
            case krtDouble:
            case krtExtended:
                StoreFloat(t, aTarget, static_cast<int8_t>(b));
                return 0;
            case krtCurrency:
            case krtBCD:
                krStoreLE<int64_t>(aTarget, int64_t{static_cast<int8_t>(b)} * 10000);
                return 0;
            case krtWord16:
            case krtWord32:
            case krtAutoInc:
            case krtRecRev:
                StoreInt(t, aTarget, std::abs(static_cast<int8_t>(b)));
                return 0;
            case krtByteArray:
                aTarget[0] = b != 0 ? 0xFF : 0;
                return 0;
            case krtChar:
                aTarget[0] = b != 0 ? '1' : '0';
                return 0;
            case krtWideChar:
                krStoreLE<uint16_t>(aTarget, b != 0 ? u'1' : u'0');
                return 0;
            case krtWideString:
                StoreWideText(b != 0 ? u"1" : u"0", aTarget);
                return 0;
            default:
                StoreAnsiText(b != 0 ? "1" : "0", t, aTarget);
                return 0;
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
            const double upper =
                fTarget.Type == krtInt64 ? 9223372036854775808.0 : static_cast<double>(hi) + 1;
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
        const int units = std::clamp(fTarget.Units, 1, krFmtBcdMaxDigits),
                  scale = std::clamp(fTarget.DecPl, 0, units);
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
};

// A mapper object that keeps the data of its conversion (the target's settings) for its mapping method.
template <class TConversion>
class TkrConversionMapper : public TkrBaseFieldMapper {
  public:
    using Conversion = TConversion;
    TkrConversionMapper(std::u16string_view aClassName, const TkrFieldDescriptor& s,
                        const TkrFieldDescriptor& t, const TkrFieldMapperDescriptor* d,
                        TkrMappingMethod& aMethod)
        : fConversion(aClassName, s, t, d) {
        aMethod = MethodOf(fConversion);
    }

  private:
    TConversion fConversion;
};

// Declares a mapper class of a family: its name, the source types it serves, and its constructor, which
// hands the family's base the class name and the pair.
#define KR_FIELD_MAPPER_CLASS(Name, Base, ...)                                                            \
    class Name final : public Base {                                                                      \
      public:                                                                                             \
        static constexpr char16_t kName[] = u## #Name;                                                    \
        static constexpr TkrFieldType kSources[] = {__VA_ARGS__};                                         \
        Name(const TkrFieldDescriptor& s, const TkrFieldDescriptor& t, const TkrFieldMapperDescriptor* d, \
             TkrMappingMethod& m)                                                                         \
            : Base(kName, s, t, d, m) {}                                                                  \
    }

// The number mapper classes: one per source kind; an object only for the targets that need the target's
// settings (text, characters, BCD).
using TkrNumberMapper = TkrConversionMapper<NumberConversion>;
KR_FIELD_MAPPER_CLASS(TkrBooleanMapper, TkrNumberMapper, krtBoolean);
KR_FIELD_MAPPER_CLASS(TkrInt8Mapper, TkrNumberMapper, krtInt8);
KR_FIELD_MAPPER_CLASS(TkrInt16Mapper, TkrNumberMapper, krtInt16);
KR_FIELD_MAPPER_CLASS(TkrInt32Mapper, TkrNumberMapper, krtInt32);
KR_FIELD_MAPPER_CLASS(TkrInt64Mapper, TkrNumberMapper, krtInt64);
KR_FIELD_MAPPER_CLASS(TkrByte8Mapper, TkrNumberMapper, krtByte);
KR_FIELD_MAPPER_CLASS(TkrWord16Mapper, TkrNumberMapper, krtWord16);
KR_FIELD_MAPPER_CLASS(TkrWord32Mapper, TkrNumberMapper, krtWord32, krtAutoInc, krtRecRev);
KR_FIELD_MAPPER_CLASS(TkrSingleMapper, TkrNumberMapper, krtSingle);
KR_FIELD_MAPPER_CLASS(TkrDoubleMapper, TkrNumberMapper, krtDouble);
KR_FIELD_MAPPER_CLASS(TkrExtendedMapper, TkrNumberMapper, krtExtended);
KR_FIELD_MAPPER_CLASS(TkrCurrencyMapper, TkrNumberMapper, krtCurrency, krtBCD);

// What a number class answers for a pair.
Answer NumberAnswer(const TkrFieldDescriptor& s, const TkrFieldDescriptor& t,
                    const TkrFieldMapperDescriptor* d) {
    const TkrFieldType source = s.Type(), target = t.Type();
    if (target == krtByteArray && t.Units() < StorageBytes(source)) return Answer::None;
    if (source == krtBoolean) {
        // A Boolean writes its one character without knowing the target's size: it must have room.
        if (t.Length() <= 0 || (IsTextType(target) && TargetInfo(t, d).Capacity() < 1)) return Answer::None;
        return Answer::PairRecord;
    }
    const bool object = IsTextType(target) || target == krtChar || target == krtWideChar || target == krtBCD;
    return object ? Answer::Object : Answer::PairRecord;
}

// --- Formatted BCD ---

// The value of an 80-bit extended float rounded half to even to aDigits significant decimal digits,
// computed exactly from its bits. Values beyond what a formatted BCD can hold get a digit record that
// the BCD conversion refuses.
TkrFloatDigits ExtendedDigits(const uint8_t* aBytes, int aDigits) {
    TkrFloatDigits result{};
    const uint64_t significand = krLoadLE<uint64_t>(aBytes);
    const uint16_t signExponent = krLoadLE<uint16_t>(aBytes + 8);
    result.Negative = (signExponent & 0x8000) != 0;
    const int exponent = signExponent & 0x7FFF;
    if (significand == 0 && exponent != 0x7FFF) return result;  // zero
    // value = significand x 2^power
    const int power = (exponent == 0 ? 1 : exponent) - 16383 - 63;
    if (exponent == 0x7FFF || power > 160 || power < -400) {
        result.Exponent = exponent == 0x7FFF || power > 0 ? 999 : -999;
        result.Digits[0] = '1';
        return result;
    }
    // The exact value as a decimal number: limbs of 9 digits, least significant first, times 10^shift.
    std::vector<uint32_t> limbs;
    for (uint64_t v = significand; v != 0; v /= 1000000000)
        limbs.push_back(static_cast<uint32_t>(v % 1000000000));
    auto multiply = [&limbs](uint32_t aFactor) {
        uint64_t carry = 0;
        for (uint32_t& limb : limbs) {
            const uint64_t product = uint64_t{limb} * aFactor + carry;
            limb = static_cast<uint32_t>(product % 1000000000);
            carry = product / 1000000000;
        }
        for (; carry != 0; carry /= 1000000000) limbs.push_back(static_cast<uint32_t>(carry % 1000000000));
    };
    int shift = 0;
    if (power >= 0) {
        for (int left = power; left > 0; left -= 29) multiply(1u << std::min(left, 29));
    } else {
        // m / 2^k = m x 5^k / 10^k
        for (int left = -power; left > 0; left -= 13) {
            uint32_t factor = 1;
            for (int i = std::min(left, 13); i > 0; --i) factor *= 5;
            multiply(factor);
        }
        shift = power;
    }
    std::string digits = std::to_string(limbs.back());
    for (auto it = limbs.rbegin() + 1; it != limbs.rend(); ++it) {
        const std::string part = std::to_string(*it);
        digits.append(9 - part.size(), '0').append(part);
    }
    int point = static_cast<int>(digits.size()) + shift;  // 0.digits x 10^point
    if (static_cast<int>(digits.size()) > aDigits) {
        const char next = digits[static_cast<size_t>(aDigits)];
        const bool rest =
            digits.find_first_not_of('0', static_cast<size_t>(aDigits) + 1) != std::string::npos;
        digits.resize(static_cast<size_t>(aDigits));
        if (next > '5' || (next == '5' && (rest || (digits.back() - '0') % 2 != 0))) {
            int i = aDigits - 1;
            for (; i >= 0 && digits[static_cast<size_t>(i)] == '9'; --i) digits[static_cast<size_t>(i)] = '0';
            if (i >= 0) {
                ++digits[static_cast<size_t>(i)];
            } else {
                digits.insert(digits.begin(), '1');
                digits.pop_back();
                ++point;
            }
        }
    }
    const size_t last = digits.find_last_not_of('0');
    digits.resize(last == std::string::npos ? 0 : last + 1);
    std::memcpy(result.Digits, digits.data(), digits.size());
    result.Exponent = static_cast<int16_t>(point);
    return result;
}

class TkrFmtBCDMapper final : public TkrBaseFieldMapper {
  public:
    static constexpr char16_t kName[] = u"TkrFmtBCDMapper";
    static constexpr TkrFieldType kSources[] = {krtInt8,   krtInt16,    krtInt32,    krtInt64,  krtByte,
                                                krtWord16, krtWord32,   krtAutoInc,  krtRecRev, krtSingle,
                                                krtDouble, krtExtended, krtCurrency, krtBCD,    krtFmtBCD};
    TkrFmtBCDMapper(const TkrFieldDescriptor& s, const TkrFieldDescriptor& t,
                    const TkrFieldMapperDescriptor* d, TkrMappingMethod& aMethod)
        : fSourceType(s.Type()),
          fSourceLength(s.Length()),
          fSourceUnits(s.Units()),
          fSourceDecPl(s.DecPl()),
          fTarget(t, d) {
        aMethod = MethodOf(*this);
    }

    uint32_t Map(const uint8_t* aSource, uint8_t* aTarget) const {
        try {
            return MapValue(aSource, aTarget);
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
    // Whether the digits of aValue beyond four decimals round the currency value aCut (aValue cut after
    // four decimals) away from zero, half to even.
    static bool RoundsAwayFromZero(const TkrFmtBcd& aValue, int64_t aCut) {
        const std::u16string text = krFmtBcdToText(aValue);
        const size_t point = text.find(u'.');
        if (point == std::u16string::npos || text.size() <= point + 5) return false;
        const char16_t next = text[point + 5];
        const bool rest = text.find_first_not_of(u'0', point + 6) != std::u16string::npos;
        return next > u'5' || (next == u'5' && (rest || aCut % 2 != 0));
    }
    // A float source read in its own format and rounded to the digits that format carries.
    TkrFmtBcd FloatSourceBcd(const uint8_t* p) const {
        if (fSourceType == krtExtended) return krFloatDigitsToFmtBcd(ExtendedDigits(p, 19));
        const TkrExtended80 wide = krDoubleToExtended(LoadFloat(fSourceType, p));  // exact
        return krFloatDigitsToFmtBcd(ExtendedDigits(wide.data(), fSourceType == krtSingle ? 7 : 15));
    }
    uint32_t MapValue(const uint8_t* aSource, uint8_t* aTarget) const {
        const TkrFieldType t = fTarget.Type;
        const bool best = fTarget.BestFit;
        if (t == krtFmtBCD) {
            TkrFmtBcd value;
            if (fSourceType == krtFmtBCD) {
                if (fSourceLength == fTarget.Length && fSourceUnits == fTarget.Units &&
                    fSourceDecPl == fTarget.DecPl) {
                    std::memcpy(aTarget, aSource, static_cast<size_t>(fTarget.Length));
                    return 0;
                }
                value = SourceBcd(aSource);
            } else if (IsFloatType(fSourceType)) {
                value = FloatSourceBcd(aSource);
            } else if (IsCurrencyType(fSourceType)) {
                value = krCurrencyToFmtBcd(krLoadLE<int64_t>(aSource), 32, 4, krBcdTruncNone);
            } else {
                value = krInt64ToFmtBcd(LoadInt(fSourceType, aSource));
            }
            TkrFmtBcd normalised{};
            const TkrBcdTruncInfos lost = krNormalizeBcd(value, normalised, std::clamp(fTarget.Units, 1, 64),
                                                         std::clamp(fTarget.DecPl, 0, 63));
            if (lost != 0 && !best) return kFail;
            std::memcpy(aTarget, &normalised,
                        static_cast<size_t>(std::clamp<int32_t>(fTarget.Length, 0, sizeof normalised)));
            return 0;
        }
        const TkrFmtBcd value = SourceBcd(aSource);
        if (IsCurrencyType(t)) {
            TkrFmtBcd four{};
            const TkrBcdTruncInfos lost = krNormalizeBcd(value, four, 64, 4);
            if ((lost & krBcdTruncLeading) != 0 || (!best && lost != 0)) return kFail;
            int64_t c = krFmtBcdToCurrency(four);
            if (c == INT64_MIN) c = -kCurrencyMax;
            if (lost != 0 && RoundsAwayFromZero(value, c)) {
                if (c == kCurrencyMax || c == -kCurrencyMax) return kFail;
                c += krFmtBcdIsNegative(value) ? -1 : 1;
            }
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

// The conversions of a Time, Date or DateTime source to one target type.
class CalendarConversion : public ValueConversion {
  public:
    using ValueConversion::ValueConversion;

    // Whether the pair is converted in the mode (fail mode has no lossy or meaningless pairs).
    static bool Serves(TkrFieldType s, TkrFieldType t, bool aBestFit, int32_t aTargetUnits) noexcept {
        if (t == krtByteArray) return aTargetUnits >= 8;
        if (IsTextType(t)) return true;
        if (s == krtTime) return t == krtTime || ((t == krtDate || t == krtDateTime) && aBestFit);
        if (s == krtDate) return t == krtDate || t == krtDateTime || (t == krtTime && aBestFit);
        return t == krtDateTime || t == krtDate || t == krtTime || t == krtDouble;
    }

    uint32_t Map(const uint8_t* aSource, uint8_t* aTarget) const {
        const TkrFieldType t = fTarget.Type;
        const bool best = fTarget.BestFit;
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
                krStoreLE<int32_t>(aTarget,
                                   static_cast<int32_t>(std::trunc((d - std::trunc(d)) * kMSecsPerDay)));
                return 0;
            }
            if (t == krtDouble) {
                krStoreLE<double>(aTarget, CalendarValue(date, time));
                return 0;
            }
        }
        switch (t) {
            case krtDate:
                krStoreLE<int32_t>(aTarget, static_cast<int32_t>(date));
                return 0;
            case krtTime:
                krStoreLE<int32_t>(aTarget, static_cast<int32_t>(time));
                return 0;
            case krtDateTime:
                krStoreLE<double>(aTarget, static_cast<double>(date * kMSecsPerDay + time));
                return 0;
            default:
                break;
        }
        const os::DateTime value = CalendarValue(date, time);
        const os::FormatSettings& settings = *fTarget.Settings;
        std::u16string text;
        if (fSourceType == krtTime)
            text = os::FormatDateTime(settings.LongTimeFormat, value, settings);
        else if (fSourceType == krtDate || time == 0)
            text = os::FormatDateTime(settings.ShortDateFormat, value, settings);
        else
            text = os::FormatDateTime(settings.ShortDateFormat + u" " + settings.LongTimeFormat, value,
                                      settings);
        return WriteText(text, fTarget, aTarget, 0, fEncodeContext);
    }
};

using TkrCalendarMapper = TkrConversionMapper<CalendarConversion>;

KR_FIELD_MAPPER_CLASS(TkrTimeMapper, TkrCalendarMapper, krtTime);
KR_FIELD_MAPPER_CLASS(TkrDateMapper, TkrCalendarMapper, krtDate);
KR_FIELD_MAPPER_CLASS(TkrDateTimeMapper, TkrCalendarMapper, krtDateTime);

// The targets for which a calendar class keeps the target's settings in an object.
bool CalendarObjectTarget(TkrFieldType s, TkrFieldType t) noexcept {
    return IsTextType(t) || (s == krtTime && (t == krtDate || t == krtDateTime)) ||
           (s == krtDate && t == krtTime);
}

Answer CalendarAnswer(const TkrFieldDescriptor& s, const TkrFieldDescriptor& t,
                      const TkrFieldMapperDescriptor* d) {
    if (!CalendarConversion::Serves(s.Type(), t.Type(), krMapperBestFit(d), t.Units())) return Answer::None;
    return CalendarObjectTarget(s.Type(), t.Type()) ? Answer::Object : Answer::PairRecord;
}

// A GUID: copied, or written as its 38-character text (the factory makes sure it fits).
class GuidConversion {
  public:
    GuidConversion(TkrFieldType, TkrFieldType aTarget, bool) : fTargetType(aTarget) {}
    uint32_t Map(const uint8_t* aSource, uint8_t* aTarget) const {
        if (!IsTextType(fTargetType)) {
            std::memcpy(aTarget, aSource, 16);
            return 0;
        }
        const std::u16string text = os::Guid::FromBytes(aSource).ToString();
        if (fTargetType == krtWideString) {
            StoreWideText(text, aTarget);
        } else {
            const std::string ascii(text.begin(), text.end());
            StoreAnsiText(ascii, fTargetType, aTarget);
        }
        return 0;
    }

  private:
    TkrFieldType fTargetType;
};

class TkrGuidMapper final : public TkrBaseFieldMapper {
  public:
    static constexpr char16_t kName[] = u"TkrGuidMapper";
    static std::unique_ptr<TkrBaseFieldMapper> InternalCreateMapper(
        const TkrFieldDescriptor& s, IkrEngineCursor*, const TkrFieldDescriptor& t, IkrEngineCursor*,
        const TkrFieldMapperDescriptor*, TkrMappingMethod& m) {
        m = {};
        if (s.Type() != krtGuid) return nullptr;
        if (t.Type() == krtByteArray && t.Units() < 16) return nullptr;
        if (IsTextType(t.Type()) && t.Units() <= 38) return nullptr;
        m = MethodOf(PairRecord<GuidConversion>(krtGuid, t.Type(), false));
        return nullptr;
    }
};

// --- Text ---

// What a text mapper knows of its source field.
struct TextSource {
    TkrFieldType Type;
    int32_t Length;
    uint16_t CodePage;
    int32_t DecPl;
    explicit TextSource(const TkrFieldDescriptor& f)
        : Type(f.Type()), Length(f.Length()), CodePage(f.UsedStorageCodePage()), DecPl(f.DecPl()) {}
    TextSource(TkrFieldType aType, int32_t aLength, uint16_t aCodePage, int32_t aDecPl)
        : Type(aType), Length(aLength), CodePage(aCodePage), DecPl(aDecPl) {}
};

// The raw bytes of a text field's value (8-bit bytes, or the UTF-16 units' bytes), within the field.
std::string_view SourceBytes(TkrFieldType aType, const uint8_t* p, int32_t aLength) {
    const size_t length = static_cast<size_t>(std::max(aLength, 0));
    if (aType == krtShortString)
        return {reinterpret_cast<const char*>(p + 1), std::min<size_t>(p[0], length > 0 ? length - 1 : 0)};
    if (aType == krtNullString) {
        const void* zero = std::memchr(p, 0, length);
        return {reinterpret_cast<const char*>(p),
                zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) : length};
    }
    size_t units = 0;
    while (units < length / 2 && krLoadLE<uint16_t>(p + 2 * units) != 0) ++units;
    return {reinterpret_cast<const char*>(p), units * 2};
}

// The text of a text field's bytes; 8-bit text decoded from aCodePage (0: the process's ANSI code page).
std::u16string SourceText(const TextSource& s, const uint8_t* p, uint16_t aCodePage,
                          std::u16string_view aContext) {
    const std::string_view bytes = SourceBytes(s.Type, p, s.Length);
    if (s.Type == krtWideString) {
        std::u16string text(bytes.size() / 2, u'\0');
        for (size_t i = 0; i < text.size(); ++i) text[i] = krLoadLE<uint16_t>(p + 2 * i);
        return text;
    }
    return krCodePageToWide(bytes, CodePageOrAnsi(aCodePage), aContext);
}

bool Differ(uint16_t aSourceCodePage, uint16_t aTargetCodePage) noexcept {
    return aSourceCodePage != 0 && aTargetCodePage != 0 && aSourceCodePage != aTargetCodePage;
}

// What the mappers of a text source know: the source, the target, whether the text goes through UTF-16
// with the code pages, and the contexts of the two conversion steps.
class TkrTextSourceMapper : public TkrBaseFieldMapper {
  protected:
    TkrTextSourceMapper(const TextSource& s, const TkrFieldDescriptor& t, const TkrFieldMapperDescriptor* d)
        : fSource(s), fTarget(t, d) {}
    void SetContexts(std::u16string_view aClassName, std::u16string_view aMethod,
                     std::u16string_view aEncodeCall) {
        fDecodeContext = Context(aClassName, aMethod, u"MultiByteToWideChar");
        fEncodeContext = Context(aClassName, aMethod, aEncodeCall);
    }

    TextSource fSource;
    TargetInfo fTarget;
    bool fConvert = false;
    std::u16string fDecodeContext, fEncodeContext;
};

// Text to text. The code pages, whether the text is converted through UTF-16 and whether trailing blanks
// are dropped (a variable-length text into a fixed-length field) are settled at creation.
class TkrTextToTextMapper : public TkrTextSourceMapper {
  public:
    TkrTextToTextMapper(std::u16string_view aClassName, std::u16string_view aMethod, const TextSource& s,
                        const TkrFieldDescriptor& t, const TkrFieldMapperDescriptor* d,
                        TkrMappingMethod& aMethodOut)
        : TkrTextSourceMapper(s, t, d), fTrim(s.DecPl == 0 && t.DecPl() > 0) {
        SetContexts(aClassName, aMethod, u"WideCharToMultiByte");
        if (IsAnsiTextType(s.Type) && IsAnsiTextType(t.Type())) {
            const bool multiByte =
                fTarget.CodePage != 0 &&
                krCodePageMaxCharSize(fTarget.CodePage, Context(aClassName, u"Create", u"GetCPInfo")) > 1;
            fConvert = s.CodePage != 0 && fTarget.CodePage != 0 &&
                       (s.CodePage != fTarget.CodePage || (multiByte && fTarget.Length < s.Length));
        } else {
            fConvert = true;
        }
        aMethodOut = MethodOf(*this);
    }

    uint32_t Map(const uint8_t* aSource, uint8_t* aTarget) const {
        if (fConvert) {
            const std::u16string text = SourceText(fSource, aSource, fSource.CodePage, fDecodeContext);
            return WriteText(fTrim ? TrimBlanks(text) : std::u16string_view(text), fTarget, aTarget,
                             fTarget.CodePage, fEncodeContext, fTrim);
        }
        std::string_view bytes = SourceBytes(fSource.Type, aSource, fSource.Length);
        if (fTrim) bytes = TrimBlanks(bytes);
        const size_t capacity = fTarget.Capacity();
        if (bytes.size() > capacity) {
            if (!fTarget.BestFit) return kFail;
            bytes = bytes.substr(0, capacity);
            if (fTrim) bytes = TrimBlanks(bytes);
        }
        StoreAnsiText(bytes, fTarget.Type, aTarget);
        return 0;
    }

  private:
    bool fTrim;
};

// Each class names the method its conversions report in their errors, by pair and mode.
#define KR_TEXT_TO_TEXT_MAPPER(Name, MethodName)                                                      \
    class Name final : public TkrTextToTextMapper {                                                   \
      public:                                                                                         \
        static constexpr char16_t kName[] = u## #Name;                                                \
        Name(const TextSource& s, const TkrFieldDescriptor& t, const TkrFieldMapperDescriptor* d,     \
             TkrMappingMethod& m)                                                                     \
            : TkrTextToTextMapper(kName, Method(s.Type, t.Type(), krMapperBestFit(d)), s, t, d, m) {} \
                                                                                                      \
      private:                                                                                        \
        static std::u16string Method([[maybe_unused]] TkrFieldType aSource,                           \
                                     [[maybe_unused]] TkrFieldType aTarget,                           \
                                     [[maybe_unused]] bool aBestFit) {                                \
            return MethodName;                                                                        \
        }                                                                                             \
    }
std::u16string Check(bool aBestFit) { return aBestFit ? u"" : u"Check"; }
std::u16string AnsiKind(TkrFieldType aType) {
    return aType == krtShortString ? u"ShortString" : u"NullString";
}
KR_TEXT_TO_TEXT_MAPPER(TkrShortStringToShortStringMapper, u"ToShortStringConvert" + Check(aBestFit));
KR_TEXT_TO_TEXT_MAPPER(TkrShortStringToNullStringMapper, u"ToNullStringConvertCheck");
KR_TEXT_TO_TEXT_MAPPER(TkrNullStringToNullStringMapper, u"ToNullStringConvertCheck");
KR_TEXT_TO_TEXT_MAPPER(TkrNullStringToShortStringMapper, u"ToShortStringConvertCheck");
KR_TEXT_TO_TEXT_MAPPER(TkrWideStringToAnsiStringMapper,
                       u"To" + AnsiKind(aTarget) + u"Convert" + Check(aBestFit));
KR_TEXT_TO_TEXT_MAPPER(TkrAnsiStringToWideStringMapper,
                       u"From" + AnsiKind(aSource) + u"Convert" + Check(aBestFit));
KR_TEXT_TO_TEXT_MAPPER(TkrWideStringToWideStringMapper, u"ToWideString" + Check(aBestFit));
#undef KR_TEXT_TO_TEXT_MAPPER

template <class M>
std::unique_ptr<TkrBaseFieldMapper> TextToTextFactory(const TkrFieldDescriptor& s, IkrEngineCursor*,
                                                      const TkrFieldDescriptor& t, IkrEngineCursor*,
                                                      const TkrFieldMapperDescriptor* d,
                                                      TkrMappingMethod& m) {
    m = {};
    if (!IsTextType(s.Type()) || !IsTextType(t.Type())) return nullptr;
    return std::make_unique<M>(TextSource(s), t, d, m);
}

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
        if (base == 16 && digit < 0)
            digit = c >= u'a' && c <= u'f' ? c - u'a' + 10 : (c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1);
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
        while (i < aText.size() && aText[i] >= u'0' && aText[i] <= u'9')
            ascii.push_back(static_cast<char>(aText[i++]));
        return i > from;
    };
    if (i < aText.size() && (aText[i] == u'+' || aText[i] == u'-'))
        ascii.push_back(static_cast<char>(aText[i++]));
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
        if (i < aText.size() && (aText[i] == u'+' || aText[i] == u'-'))
            ascii.push_back(static_cast<char>(aText[i++]));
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

// Text (ShortString, NullString, WideString) to every other scalar type. Dates and times are read with
// the format settings of the source field's locale.
class TkrTextToValueMapper : public TkrTextSourceMapper {
  public:
    TkrTextToValueMapper(std::u16string_view aClassName, const TkrFieldDescriptor& s,
                         const TkrFieldDescriptor& t, const TkrFieldMapperDescriptor* d,
                         TkrMappingMethod& aMethod)
        : TkrTextSourceMapper(TextSource(s), t, d), fSourceSettings(&SettingsOf(&s)) {
        const TkrFieldType target = t.Type();
        if (fSource.Type != krtWideString) {
            const bool multiByte =
                fSource.CodePage != 0 &&
                krCodePageMaxCharSize(fSource.CodePage, Context(aClassName, u"Create", u"GetCPInfo")) > 1;
            fConvert =
                fSource.CodePage != 0 && fTarget.CodePage != 0 &&
                (((target == krtChar || target == krtWideChar) && fSource.CodePage != fTarget.CodePage) ||
                 (multiByte && fTarget.Length < fSource.Length));
        } else {
            fConvert = target == krtChar && fTarget.CodePage != 0;
        }
        std::u16string method = u"To";
        method.append(MethodTypeName(target)).append(fConvert ? u"Convert" : u"");
        if (!fTarget.BestFit && target != krtChar) method.append(u"Check");
        SetContexts(aClassName, method, u"WidecharToMultiByte");
        aMethod = MethodOf(*this);
    }

    uint32_t Map(const uint8_t* aSource, uint8_t* aTarget) const {
        const TkrFieldType t = fTarget.Type;
        const bool best = fTarget.BestFit;
        if (t == krtByteArray) {
            std::string_view bytes = SourceBytes(fSource.Type, aSource, fSource.Length);
            if (bytes.size() > static_cast<size_t>(fTarget.Length)) {
                if (!best) return kFail;
                bytes = bytes.substr(0, static_cast<size_t>(fTarget.Length));
            }
            std::memcpy(aTarget, bytes.data(), bytes.size());
            return 0;
        }
        if (t == krtChar && fSource.Type != krtWideString && !fConvert) {
            const std::string_view bytes = SourceBytes(fSource.Type, aSource, fSource.Length);
            aTarget[0] = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
            return 0;
        }
        const std::u16string text = SourceText(fSource, aSource, fSource.CodePage, fDecodeContext);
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
            const bool parsed =
                ParseInteger(text, wide64 ? INT64_MIN : INT32_MIN, wide64 ? INT64_MAX : INT32_MAX, v);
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
            if (!best && (!parsed || scaled < -9223372036854775807.0 || scaled > 9223372036854775807.0))
                return kFail;
            int64_t c = 0;
            if (parsed) {
                const double r = RoundEven(scaled);
                c = r >= 9223372036854775807.0
                        ? kCurrencyMax
                        : (r <= -9223372036854775807.0 ? -kCurrencyMax : static_cast<int64_t>(r));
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
            const TkrBcdTruncInfos lost =
                krNormalizeBcd(value, normalised, std::clamp(fTarget.Units, 1, 64),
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
                krStoreLE<double>(aTarget,
                                  static_cast<double>(int64_t{stamp.Date} * kMSecsPerDay + stamp.Time));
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
                krWideToCodePage(text.substr(0, 1), CodePageOrAnsi(fTarget.CodePage), fEncodeContext);
            aTarget[0] = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
            return 0;
        }
        // WideChar.
        if (!best && fSource.Type == krtWideString && text.size() > 1) return kFail;
        krStoreLE<uint16_t>(aTarget, text.empty() ? 0 : text[0]);
        return 0;
    }

  private:
    const os::FormatSettings* fSourceSettings;
};

KR_FIELD_MAPPER_CLASS(TkrShortStringMapper, TkrTextToValueMapper, krtShortString);
KR_FIELD_MAPPER_CLASS(TkrNullStringMapper, TkrTextToValueMapper, krtNullString);
KR_FIELD_MAPPER_CLASS(TkrWideStringMapper, TkrTextToValueMapper, krtWideString);

// --- Characters ---

// The contexts the character conversions report (a Char source's decoding names the wide class, as it
// always has).
std::u16string CharDecodeContext(TkrFieldType aTarget) {
    if (aTarget == krtWideChar) return u"TkrWideCharMapper.ToWideCharConvertCheck/MultiByteToWideChar";
    if (aTarget == krtWideString) return u"TkrWideCharMapper.ToWideStringConvertCheck/MultiByteToWideChar";
    if (aTarget == krtChar) return u"TkrCharMapper.ToAnsiCharConvert/MultiByteToWideChar";
    return u"TkrCharMapper.ToNullStringConvertCheck/MultiByteToWideChar";
}
std::u16string CharEncodeContext(TkrFieldType aSource, TkrFieldType aTarget) {
    const std::u16string_view name = aSource == krtChar ? u"TkrCharMapper" : u"TkrWideCharMapper";
    if (aTarget == krtChar) return Context(name, u"ToAnsiCharConvert", u"WideCharToMultiByte");
    if (aTarget == krtShortString && aSource == krtWideChar)
        return Context(name, u"ToShortStringConvertCheck", u"WideCharToMultiByte");
    return Context(name, u"ToNullStringConvertCheck", u"WideCharToMultiByte");
}

// The conversions of a Char or WideChar source to one target type.
class CharConversion {
  public:
    // Number and byte-array targets: no code pages involved.
    CharConversion(TkrFieldType aSource, TkrFieldType aTarget, bool aBestFit)
        : fSourceType(aSource), fTarget(aTarget, aBestFit) {}
    CharConversion(std::u16string_view, const TkrFieldDescriptor& s, const TkrFieldDescriptor& t,
                   const TkrFieldMapperDescriptor* d)
        : fSourceType(s.Type()),
          fSourceCodePage(s.UsedStorageCodePage()),
          fTarget(t, d),
          fDecodeContext(CharDecodeContext(t.Type())),
          fEncodeContext(CharEncodeContext(s.Type(), t.Type())) {}

    uint32_t Map(const uint8_t* aSource, uint8_t* aTarget) const {
        const TkrFieldType t = fTarget.Type;
        const bool wide = fSourceType == krtWideChar;
        if (t == krtByteArray) {
            std::memcpy(aTarget, aSource, wide ? 2 : 1);
            return 0;
        }
        if (IsNumberType(t)) return ToNumber(wide ? krLoadLE<uint16_t>(aSource) : aSource[0], aTarget);
        return wide ? FromWideChar(krLoadLE<uint16_t>(aSource), aTarget) : FromChar(aSource[0], aTarget);
    }

  private:
    // Only the digits count as numbers.
    uint32_t ToNumber(char16_t c, uint8_t* aTarget) const {
        const TkrFieldType t = fTarget.Type;
        const bool best = fTarget.BestFit;
        const int digit = c >= u'0' && c <= u'9' ? c - u'0' : -1;
        if (t == krtBoolean) {
            if (fSourceType == krtWideChar) {
                if (!best && digit != 0 && digit != 1) return kFail;
                aTarget[0] = digit > 0 ? 0xFF : 0;
                return 0;
            }
            const bool isFalse = c == u'0' || c == u'F' || c == u'N';
            const bool isTrue = c == u'1' || c == u'T' || c == u'Y';
            if (!best && !isFalse && !isTrue) return kFail;
            aTarget[0] = isFalse ? 0 : 0xFF;
            return 0;
        }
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

    uint32_t FromWideChar(char16_t aUnit, uint8_t* aTarget) const {
        const TkrFieldType t = fTarget.Type;
        const std::u16string_view text(&aUnit, aUnit == 0 ? 0 : 1);
        if (t == krtWideChar) {
            krStoreLE<uint16_t>(aTarget, aUnit);
        } else if (t == krtWideString) {
            StoreWideText(text, aTarget);
        } else if (t == krtChar) {
            // A character that needs more than one byte in the target code page gives 0.
            const std::string bytes =
                krWideToCodePage(text, CodePageOrAnsi(fTarget.CodePage), fEncodeContext);
            aTarget[0] = bytes.size() == 1 ? static_cast<uint8_t>(bytes[0]) : 0;
        } else {
            return WriteText(text, fTarget, aTarget, fTarget.CodePage, fEncodeContext);
        }
        return 0;
    }

    uint32_t FromChar(uint8_t aByte, uint8_t* aTarget) const {
        const TkrFieldType t = fTarget.Type;
        const bool differ = Differ(fSourceCodePage, fTarget.CodePage);
        if ((t == krtChar || IsAnsiTextType(t)) && !differ) {
            if (t == krtChar) {
                aTarget[0] = aByte;
                return 0;
            }
            const std::string_view byte(reinterpret_cast<const char*>(&aByte), aByte == 0 ? 0 : 1);
            if (byte.size() > fTarget.Capacity()) {
                if (!fTarget.BestFit) return kFail;
                StoreAnsiText({}, t, aTarget);
                return 0;
            }
            StoreAnsiText(byte, t, aTarget);
            return 0;
        }
        // Through UTF-16 with the source code page.
        char16_t unit = 0;
        try {
            if (aByte != 0) {
                const std::u16string decoded =
                    krCodePageToWide(std::string_view(reinterpret_cast<const char*>(&aByte), 1),
                                     CodePageOrAnsi(fSourceCodePage), fDecodeContext);
                unit = decoded.empty() ? 0 : decoded[0];
            }
            const std::u16string_view text(&unit, unit == 0 ? 0 : 1);
            if (t == krtWideChar) {
                krStoreLE<uint16_t>(aTarget, unit);
                return 0;
            }
            if (t == krtWideString) {
                StoreWideText(text, aTarget);
                return 0;
            }
            if (t == krtChar) {
                const std::string bytes =
                    krWideToCodePage(text, CodePageOrAnsi(fTarget.CodePage), fEncodeContext);
                if (bytes.size() != 1 && aByte != 0) return kFail;
                aTarget[0] = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
                return 0;
            }
            return WriteText(text, fTarget, aTarget, fTarget.CodePage, fEncodeContext);
        } catch (const EkrBaseException&) {
            // Best fit ignores a code page that cannot convert the character: no character.
            if (!fTarget.BestFit || t == krtChar) throw;
            if (t == krtWideChar)
                krStoreLE<uint16_t>(aTarget, 0);
            else if (t == krtWideString)
                StoreWideText({}, aTarget);
            else
                StoreAnsiText({}, t, aTarget);
            return 0;
        }
    }

    TkrFieldType fSourceType;
    uint16_t fSourceCodePage = 0;
    TargetInfo fTarget;
    std::u16string fDecodeContext, fEncodeContext;
};

using TkrCharacterMapper = TkrConversionMapper<CharConversion>;

KR_FIELD_MAPPER_CLASS(TkrCharMapper, TkrCharacterMapper, krtChar);
KR_FIELD_MAPPER_CLASS(TkrWideCharMapper, TkrCharacterMapper, krtWideChar);

Answer CharacterAnswer(const TkrFieldDescriptor& s, const TkrFieldDescriptor& t,
                       const TkrFieldMapperDescriptor*) {
    const TkrFieldType target = t.Type();
    if (target == krtByteArray && t.Units() < (s.Type() == krtWideChar ? 2 : 1)) return Answer::None;
    if (IsTextType(target) || target == krtChar || target == krtWideChar)
        return t.Length() <= 0 ? Answer::None : Answer::Object;
    return Answer::PairRecord;
}

// --- Byte arrays ---

// A byte array into a byte array, a GUID or text (read as 8-bit text in the source's code page). Fail
// mode gets no method for a pair whose declared sizes could lose data; the object is answered all the
// same.
class TkrByteArrayMapper final : public TkrBaseFieldMapper {
  public:
    static constexpr char16_t kName[] = u"TkrByteArrayMapper";
    static constexpr TkrFieldType kSources[] = {krtByteArray};
    TkrByteArrayMapper(const TkrFieldDescriptor& s, const TkrFieldDescriptor& t,
                       const TkrFieldMapperDescriptor* d, TkrMappingMethod& m)
        : bamSourceLength(s.Length()),
          bamTargetLength(t.Length()),
          bamSourceCodepage(s.UsedStorageCodePage()),
          fTarget(t, d) {
        const uint16_t targetCodepage = fTarget.CodePage;
        const bool multiByte =
            targetCodepage != 0 &&
            krCodePageMaxCharSize(targetCodepage, Context(kName, u"Create", u"GetCPInfo")) > 1;
        const bool convert =
            bamSourceCodepage != 0 && targetCodepage != 0 &&
            (bamSourceCodepage != targetCodepage || (multiByte && bamTargetLength < bamSourceLength));
        const bool best = fTarget.BestFit;
        m = {};
        std::u16string method;
        switch (t.Type()) {
            case krtByteArray:
                if (best || bamTargetLength >= bamSourceLength)
                    m = MethodOf<TkrByteArrayMapper, &TkrByteArrayMapper::Copy>(*this);
                break;
            case krtGuid:
                if (best || bamSourceLength >= 16)
                    m = MethodOf<TkrByteArrayMapper, &TkrByteArrayMapper::Copy>(*this);
                break;
            case krtShortString:
            case krtNullString:
                if (convert) {
                    method = u"To" + AnsiKind(t.Type()) + u"Convert" + Check(best);
                    m = MethodOf<TkrByteArrayMapper, &TkrByteArrayMapper::ToAnsiStringConvert>(*this);
                } else if (best || bamSourceLength < bamTargetLength) {
                    m = MethodOf<TkrByteArrayMapper, &TkrByteArrayMapper::ToAnsiString>(*this);
                }
                break;
            case krtWideString:
                method = u"ToWideString" + Check(best);
                if (best || bamSourceLength < bamTargetLength / 2)
                    m = MethodOf<TkrByteArrayMapper, &TkrByteArrayMapper::ToWideString>(*this);
                break;
            default:
                break;
        }
        fDecodeContext = Context(kName, method, u"MultiByteToWideChar");
        fEncodeContext = Context(kName, method, u"WideCharToMultiByte");
    }

    uint32_t Copy(const uint8_t* aSource, uint8_t* aTarget) const {
        const int32_t n =
            std::min({bamSourceLength, bamTargetLength, fTarget.Type == krtGuid ? 16 : INT32_MAX});
        std::memcpy(aTarget, aSource, static_cast<size_t>(std::max(n, 0)));
        return 0;
    }
    // The array's bytes as they are.
    uint32_t ToAnsiString(const uint8_t* aSource, uint8_t* aTarget) const {
        const size_t n = std::min(static_cast<size_t>(std::max(bamSourceLength, 0)), fTarget.Capacity());
        StoreAnsiText(std::string_view(reinterpret_cast<const char*>(aSource), n), fTarget.Type, aTarget);
        return 0;
    }
    // Through UTF-16. Zero bytes after the text count towards the fit test of fail mode; the stored text
    // ends at the first of them.
    uint32_t ToAnsiStringConvert(const uint8_t* aSource, uint8_t* aTarget) const {
        const std::u16string text = Decode(aSource);
        const std::u16string_view stored = TextBeforeZero(text);
        if (!fTarget.BestFit &&
            krWideToCodePage(text, CodePageOrAnsi(fTarget.CodePage), fEncodeContext).size() >
                fTarget.Capacity()) {
            StoreAnsiText({}, fTarget.Type, aTarget);
            return kFail;
        }
        return WriteText(stored, fTarget, aTarget, fTarget.CodePage, fEncodeContext);
    }
    uint32_t ToWideString(const uint8_t* aSource, uint8_t* aTarget) const {
        const std::u16string text = Decode(aSource);
        if (!fTarget.BestFit && text.size() > fTarget.Capacity()) {
            StoreWideText({}, aTarget);
            return kFail;
        }
        return WriteText(TextBeforeZero(text), fTarget, aTarget, 0, fEncodeContext);
    }

  private:
    // All the array's bytes from its code page; an array whose first byte is 0 is the empty text.
    std::u16string Decode(const uint8_t* aSource) const {
        if (bamSourceLength <= 0 || aSource[0] == 0) return {};
        return krCodePageToWide(
            std::string_view(reinterpret_cast<const char*>(aSource), static_cast<size_t>(bamSourceLength)),
            CodePageOrAnsi(bamSourceCodepage), fDecodeContext);
    }
    static std::u16string_view TextBeforeZero(std::u16string_view aText) noexcept {
        return aText.substr(0, std::min(aText.size(), aText.find(u'\0')));
    }

    int32_t bamSourceLength, bamTargetLength;
    uint16_t bamSourceCodepage;
    TargetInfo fTarget;
    std::u16string fDecodeContext, fEncodeContext;
};

// --- BLOBs ---

bool IsBlobOrTextType(TkrFieldType t) noexcept { return krIsBlobFieldType(t) || IsTextType(t); }

std::vector<uint8_t> UnitBytes(std::u16string_view aText) {
    std::vector<uint8_t> bytes(aText.size() * 2);
    for (size_t i = 0; i < aText.size(); ++i) krStoreLE<uint16_t>(bytes.data() + 2 * i, aText[i]);
    return bytes;
}
std::u16string BytesAsUnits(const std::vector<uint8_t>& aBytes) {
    std::u16string text(aBytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = krLoadLE<uint16_t>(aBytes.data() + 2 * i);
    return text;
}
std::string_view AsChars(const std::vector<uint8_t>& aBytes) noexcept {
    return {reinterpret_cast<const char*>(aBytes.data()), aBytes.size()};
}

// BLOB content reached through the two cursors. The plain copy is the storage's own; the classes below
// convert text between code pages and between 8-bit and UTF-16, and between text fields and BLOBs.
class TkrBlobMapper : public TkrBaseFieldMapper {
  public:
    static constexpr char16_t kName[] = u"TkrBlobMapper";
    TkrBlobMapper(const TkrFieldDescriptor& s, IkrEngineCursor* sc, const TkrFieldDescriptor& t,
                  IkrEngineCursor* tc, const TkrFieldMapperDescriptor* d, TkrMappingMethod& m)
        : bmSourceCursor(sc),
          bmTargetCursor(tc),
          bmSourceField(&s),
          bmTargetField(&t),
          bmNullError(krMapperBestFit(d) ? 1 : kFail) {
        m = MethodOf<TkrBlobMapper, &TkrBlobMapper::CopyBlob>(*this);
    }

    // A copy of the source BLOB made by the target cursor; no BLOB: bmNullError.
    uint32_t CopyBlob(const uint8_t* aSource, uint8_t* aTarget) const {
        const int64_t blobNr = krLoadLE<int64_t>(aSource);
        krStoreLE<int64_t>(aTarget, 0);
        if (blobNr == 0) return bmNullError;
        int64_t copy = 0;
        const uint32_t code = bmTargetCursor->sbcBlobCopyPrim(
            *bmSourceCursor, bmSourceField->Number(), blobNr, bmTargetField->Number(), copy, 0xFFFFFFFF);
        if (code == 0) krStoreLE<int64_t>(aTarget, copy);
        return code;
    }

  protected:
    uint16_t SourceCodepage() const { return bmSourceField->UsedStorageCodePage(); }
    uint16_t TargetCodepage() const { return bmTargetField->UsedStorageCodePage(); }

    // The whole content of the source BLOB (at most aMax bytes); bmNullError for none. With
    // aNoLengthIsNull a BLOB whose length cannot be read counts as none.
    uint32_t ReadSource(const uint8_t* aSource, std::vector<uint8_t>& aContent, uint32_t aMax = 0xFFFFFFFF,
                        bool aNoLengthIsNull = false) const {
        const int64_t blobNr = krLoadLE<int64_t>(aSource);
        if (blobNr == 0) return bmNullError;
        uint32_t length = 0;
        if (const uint32_t code =
                bmSourceCursor->sbcBlobGetLength(bmSourceField->Number(), blobNr, length, false))
            return aNoLengthIsNull ? bmNullError : code;
        if (length == 0) return bmNullError;
        return bmSourceCursor->sbcBlobRead(bmSourceField->Number(), blobNr, 0, std::min(length, aMax),
                                           aContent, false);
    }
    // A new target BLOB holding the bytes; none (bmNullError) for no bytes; a failed write leaves none.
    uint32_t WriteTarget(const void* aBytes, size_t aCount, uint8_t* aTarget) const {
        krStoreLE<int64_t>(aTarget, 0);
        if (aCount == 0) return bmNullError;
        if (aCount > 0xFFFFFFFFu) return kFail;
        int64_t blobNr = 0;
        if (const uint32_t code = bmTargetCursor->sbcBlobCreate(bmTargetField->Number(), blobNr)) return code;
        if (const uint32_t code = bmTargetCursor->sbcBlobWrite(bmTargetField->Number(), blobNr, 0,
                                                               static_cast<uint32_t>(aCount),
                                                               static_cast<const uint8_t*>(aBytes))) {
            bmTargetCursor->sbcBlobDelete(bmTargetField->Number(), blobNr);
            return code;
        }
        krStoreLE<int64_t>(aTarget, blobNr);
        return 0;
    }
    template <class Bytes>
    uint32_t WriteTarget(const Bytes& aBytes, uint8_t* aTarget) const {
        return WriteTarget(aBytes.data(), aBytes.size(), aTarget);
    }

    IkrEngineCursor* bmSourceCursor;
    IkrEngineCursor* bmTargetCursor;
    const TkrFieldDescriptor* bmSourceField;
    const TkrFieldDescriptor* bmTargetField;
    uint32_t bmNullError;
};

// The memo classes: the plain copy unless the text has to change its code page or width; then the whole
// content is read, re-encoded and written into a new BLOB.
class TkrMemoMapper : public TkrBlobMapper {
  public:
    enum class Kind { CodePage, Widen, Narrow };
    TkrMemoMapper(Kind aKind, const TkrFieldDescriptor& s, IkrEngineCursor* sc, const TkrFieldDescriptor& t,
                  IkrEngineCursor* tc, const TkrFieldMapperDescriptor* d, TkrMappingMethod& m)
        : TkrBlobMapper(s, sc, t, tc, d, m),
          fKind(aKind),
          fSourceCodepage(SourceCodepage()),
          fTargetCodepage(TargetCodepage()) {
        if (aKind != Kind::CodePage || Differ(fSourceCodepage, fTargetCodepage))
            m = MethodOf<TkrMemoMapper, &TkrMemoMapper::Convert>(*this);
    }
    uint32_t Convert(const uint8_t* aSource, uint8_t* aTarget) const {
        krStoreLE<int64_t>(aTarget, 0);
        std::vector<uint8_t> content;
        if (const uint32_t code = ReadSource(aSource, content)) return code;
        if (fKind == Kind::Narrow) {
            const std::u16string units = BytesAsUnits(content);
            return WriteTarget(
                krWideStringBufferToBytes(units.data(), static_cast<int32_t>(units.size()), fTargetCodepage),
                aTarget);
        }
        const std::u16string text = krStringToWideString(AsChars(content), fSourceCodepage);
        return WriteTarget(
            fKind == Kind::Widen ? UnitBytes(text) : krWideToCodePageBytes(text, fTargetCodepage), aTarget);
    }

  private:
    Kind fKind;
    uint16_t fSourceCodepage, fTargetCodepage;
};

#define KR_MEMO_MAPPER(Name, TheKind)                                                       \
    class Name final : public TkrMemoMapper {                                               \
      public:                                                                               \
        static constexpr char16_t kName[] = u## #Name;                                      \
        Name(const TkrFieldDescriptor& s, IkrEngineCursor* sc, const TkrFieldDescriptor& t, \
             IkrEngineCursor* tc, const TkrFieldMapperDescriptor* d, TkrMappingMethod& m)   \
            : TkrMemoMapper(Kind::TheKind, s, sc, t, tc, d, m) {}                           \
    }
KR_MEMO_MAPPER(TkrBlobMemoToBlobMemoMapper, CodePage);
KR_MEMO_MAPPER(TkrBlobMemoToBlobWideMemoMapper, Widen);
KR_MEMO_MAPPER(TkrBlobWideMemoToBlobMemoMapper, Narrow);
#undef KR_MEMO_MAPPER

// A text field's value into a new BLOB: raw bytes into Blob and BlobGraphic, text in the target's code
// page into BlobMemo, UTF-16 units into BlobWideMemo.
class TkrTextToBlobMapper : public TkrBlobMapper {
  public:
    TkrTextToBlobMapper(const TkrFieldDescriptor& s, IkrEngineCursor* sc, const TkrFieldDescriptor& t,
                        IkrEngineCursor* tc, const TkrFieldMapperDescriptor* d, TkrMappingMethod& m)
        : TkrBlobMapper(s, sc, t, tc, d, m),
          fSourceCodepage(SourceCodepage()),
          fTargetCodepage(TargetCodepage()) {
        m = MethodOf<TkrTextToBlobMapper, &TkrTextToBlobMapper::Convert>(*this);
    }
    uint32_t Convert(const uint8_t* aSource, uint8_t* aTarget) const {
        const TkrFieldType source = bmSourceField->Type(), target = bmTargetField->Type();
        std::string_view raw = SourceBytes(source, aSource, bmSourceField->Length());
        if (source != krtWideString)
            raw = raw.substr(0, static_cast<size_t>(std::max(bmSourceField->Length() - 1, 0)));
        if (target == krtBlob || target == krtBlobGraphic) return WriteTarget(raw, aTarget);
        if (source == krtWideString) {
            std::u16string text(raw.size() / 2, u'\0');
            for (size_t i = 0; i < text.size(); ++i)
                text[i] = krLoadLE<uint16_t>(reinterpret_cast<const uint8_t*>(raw.data()) + 2 * i);
            if (target == krtBlobWideMemo) return WriteTarget(raw, aTarget);
            return WriteTarget(krBstrToString(text, fTargetCodepage), aTarget);
        }
        // 8-bit text: as it is into a memo of the same code page, else through UTF-16 from its own.
        if (target == krtBlobMemo && !Differ(fSourceCodepage, fTargetCodepage))
            return WriteTarget(raw, aTarget);
        const std::u16string text = krStringToWideString(raw, fSourceCodepage);
        if (target == krtBlobWideMemo) return WriteTarget(UnitBytes(text), aTarget);
        return WriteTarget(krWideToCodePageBytes(text, fTargetCodepage), aTarget);
    }

  private:
    uint16_t fSourceCodepage, fTargetCodepage;
};

// The source types of these classes are given where they are registered.
#define KR_TEXT_TO_BLOB_MAPPER(Name)                    \
    class Name final : public TkrTextToBlobMapper {     \
      public:                                           \
        static constexpr char16_t kName[] = u## #Name;  \
        using TkrTextToBlobMapper::TkrTextToBlobMapper; \
    }
KR_TEXT_TO_BLOB_MAPPER(TkrNullStringToBlobMapper);
KR_TEXT_TO_BLOB_MAPPER(TkrShortStringToBlobMapper);
KR_TEXT_TO_BLOB_MAPPER(TkrWideStringToBlobMapper);
#undef KR_TEXT_TO_BLOB_MAPPER

// A BLOB's content into a text field through a text-to-text mapper (owned) that takes the BLOB's text as
// its source: the BLOB's code page and the target's settings decide conversions, width tests and mode.
class TkrBlobToTextMapper : public TkrBlobMapper {
  public:
    // How the content is handed to the inner mapper.
    enum class Form { NulTerminated, LengthPrefixed, Decoded, WideUnits };

    TkrBlobToTextMapper(const TkrFieldDescriptor& s, IkrEngineCursor* sc, const TkrFieldDescriptor& t,
                        IkrEngineCursor* tc, const TkrFieldMapperDescriptor* d, TkrMappingMethod& m,
                        Form aForm)
        : TkrBlobMapper(s, sc, t, tc, d, m), fForm(aForm) {
        m = MethodOf<TkrBlobToTextMapper, &TkrBlobToTextMapper::ToText>(*this);
    }

    uint32_t ToText(const uint8_t* aSource, uint8_t* aTarget) const {
        std::vector<uint8_t> content;
        if (const uint32_t code =
                ReadSource(aSource, content, fForm == Form::LengthPrefixed ? 255 : 0xFFFFFFFF, true))
            return code;
        std::vector<uint8_t> text;
        switch (fForm) {
            case Form::NulTerminated:
                content.erase(std::find(content.begin(), content.end(), uint8_t{0}), content.end());
                content.push_back(0);
                return fInnerMethod(content.data(), aTarget);
            case Form::LengthPrefixed:
                content.insert(content.begin(), static_cast<uint8_t>(content.size()));
                return fInnerMethod(content.data(), aTarget);
            case Form::Decoded:
                text = UnitBytes(krStringToWideString(AsChars(content), SourceCodepage()));
                break;
            case Form::WideUnits:
                text.assign(content.begin(),
                            content.begin() + static_cast<std::ptrdiff_t>(content.size() / 2 * 2));
                break;
        }
        text.push_back(0);
        text.push_back(0);
        return fInnerMethod(text.data(), aTarget);
    }

  protected:
    // The inner mapper's view of the source: a text field of the BLOB's code page that can hold the content.
    TextSource InnerSource(TkrFieldType aType) const {
        return TextSource(aType, aType == krtShortString ? 256 : INT32_MAX, SourceCodepage(),
                          bmSourceField->DecPl());
    }
    template <class Inner>
    void SetInner(const TkrFieldMapperDescriptor* d, TkrFieldType aInnerSourceType) {
        fInner = std::make_unique<Inner>(InnerSource(aInnerSourceType), *bmTargetField, d, fInnerMethod);
    }

  private:
    Form fForm;
    std::unique_ptr<TkrBaseFieldMapper> fInner;
    TkrMappingMethod fInnerMethod;
};

// The source types of these classes are given where they are registered.
#define KR_BLOB_TO_TEXT_MAPPER(Name, Inner, InnerSourceType, TheForm)                       \
    class Name final : public TkrBlobToTextMapper {                                         \
      public:                                                                               \
        static constexpr char16_t kName[] = u## #Name;                                      \
        Name(const TkrFieldDescriptor& s, IkrEngineCursor* sc, const TkrFieldDescriptor& t, \
             IkrEngineCursor* tc, const TkrFieldMapperDescriptor* d, TkrMappingMethod& m)   \
            : TkrBlobToTextMapper(s, sc, t, tc, d, m, Form::TheForm) {                      \
            SetInner<Inner>(d, InnerSourceType);                                            \
        }                                                                                   \
    }
KR_BLOB_TO_TEXT_MAPPER(TkrBlobToNullStringMapper, TkrNullStringToNullStringMapper, krtNullString,
                       NulTerminated);
KR_BLOB_TO_TEXT_MAPPER(TkrBlobToShortStringMapper, TkrShortStringToShortStringMapper, krtShortString,
                       LengthPrefixed);
KR_BLOB_TO_TEXT_MAPPER(TkrBlobToWideStringMapper, TkrWideStringToWideStringMapper, krtWideString, Decoded);
KR_BLOB_TO_TEXT_MAPPER(TkrBlobWideMemoToAnsiStringMapper, TkrWideStringToAnsiStringMapper, krtWideString,
                       WideUnits);
KR_BLOB_TO_TEXT_MAPPER(TkrBlobWideMemoToWideStringMapper, TkrWideStringToWideStringMapper, krtWideString,
                       WideUnits);
#undef KR_BLOB_TO_TEXT_MAPPER

template <class M>
std::unique_ptr<TkrBaseFieldMapper> BlobFactory(const TkrFieldDescriptor& s, IkrEngineCursor* sc,
                                                const TkrFieldDescriptor& t, IkrEngineCursor* tc,
                                                const TkrFieldMapperDescriptor* d, TkrMappingMethod& m) {
    m = {};
    if (!IsBlobOrTextType(s.Type()) || !IsBlobOrTextType(t.Type())) return nullptr;
    if (sc == nullptr || tc == nullptr) return nullptr;  // BLOB content is reached through the cursors
    return std::make_unique<M>(s, sc, t, tc, d, m);
}

#undef KR_FIELD_MAPPER_CLASS

// --- Registration ---

template <class M, auto aFactory>
constexpr TkrFieldMapperClass kClassOf{M::kName, aFactory};

void RegisterBuiltIns(Registry& r) {
    auto add = [&](const TkrFieldMapperClass& aClass, TkrFieldType s,
                   std::initializer_list<TkrFieldType> aTargets) {
        for (TkrFieldType t : aTargets) r.Lists[krFieldTypePair(s, t)].push_back(&aClass);
    };
    const auto numbersAnd = [](std::initializer_list<TkrFieldType> aMore) {
        static constexpr TkrFieldType kNumbers[] = {
            krtBoolean, krtInt8,   krtInt16,  krtInt32,  krtInt64,    krtByte,     krtWord16, krtWord32,
            krtAutoInc, krtRecRev, krtSingle, krtDouble, krtExtended, krtCurrency, krtBCD};
        std::vector<TkrFieldType> all;
        all.reserve(std::size(kNumbers) + aMore.size());
        for (TkrFieldType t : kNumbers) all.push_back(t);
        for (TkrFieldType t : aMore) all.push_back(t);
        return all;
    };
    auto addAll = [&](const TkrFieldMapperClass& aClass, TkrFieldType s,
                      const std::vector<TkrFieldType>& aTargets) {
        for (TkrFieldType t : aTargets) r.Lists[krFieldTypePair(s, t)].push_back(&aClass);
    };
    const std::vector<TkrFieldType> numberTargets =
        numbersAnd({krtByteArray, krtChar, krtWideChar, krtNullString, krtShortString, krtWideString});

    // Numbers.
    addAll(kClassOf<TkrBooleanMapper, &ClassFactory<TkrBooleanMapper, &NumberAnswer>>, krtBoolean,
           numberTargets);
    addAll(kClassOf<TkrInt8Mapper, &ClassFactory<TkrInt8Mapper, &NumberAnswer>>, krtInt8, numberTargets);
    addAll(kClassOf<TkrInt16Mapper, &ClassFactory<TkrInt16Mapper, &NumberAnswer>>, krtInt16, numberTargets);
    addAll(kClassOf<TkrInt32Mapper, &ClassFactory<TkrInt32Mapper, &NumberAnswer>>, krtInt32, numberTargets);
    addAll(kClassOf<TkrInt64Mapper, &ClassFactory<TkrInt64Mapper, &NumberAnswer>>, krtInt64, numberTargets);
    addAll(kClassOf<TkrByte8Mapper, &ClassFactory<TkrByte8Mapper, &NumberAnswer>>, krtByte, numberTargets);
    addAll(kClassOf<TkrWord16Mapper, &ClassFactory<TkrWord16Mapper, &NumberAnswer>>, krtWord16,
           numberTargets);
    for (TkrFieldType s : {krtWord32, krtAutoInc, krtRecRev})
        addAll(kClassOf<TkrWord32Mapper, &ClassFactory<TkrWord32Mapper, &NumberAnswer>>, s, numberTargets);
    addAll(kClassOf<TkrSingleMapper, &ClassFactory<TkrSingleMapper, &NumberAnswer>>, krtSingle,
           numberTargets);
    addAll(kClassOf<TkrExtendedMapper, &ClassFactory<TkrExtendedMapper, &NumberAnswer>>, krtExtended,
           numberTargets);
    addAll(kClassOf<TkrDoubleMapper, &ClassFactory<TkrDoubleMapper, &NumberAnswer>>, krtDouble,
           numbersAnd({krtByteArray, krtChar, krtWideChar, krtNullString, krtShortString, krtWideString,
                       krtDateTime}));
    for (TkrFieldType s : {krtCurrency, krtBCD})
        addAll(kClassOf<TkrCurrencyMapper, &ClassFactory<TkrCurrencyMapper, &NumberAnswer>>, s,
               numberTargets);

    // Formatted BCD.
    const TkrFieldMapperClass& fmtBcd =
        kClassOf<TkrFmtBCDMapper, &ClassFactory<TkrFmtBCDMapper, &AlwaysObject>>;
    for (TkrFieldType s : numbersAnd({})) {
        if (s == krtBoolean) continue;
        add(fmtBcd, s, {krtFmtBCD});
        add(fmtBcd, krtFmtBCD, {s});
    }
    add(fmtBcd, krtFmtBCD, {krtFmtBCD});

    // Dates, times and GUIDs.
    const auto calendarTargets = {krtDateTime,   krtDate,        krtTime,      krtByteArray,
                                  krtNullString, krtShortString, krtWideString};
    add(kClassOf<TkrTimeMapper, &ClassFactory<TkrTimeMapper, &CalendarAnswer>>, krtTime, calendarTargets);
    add(kClassOf<TkrDateMapper, &ClassFactory<TkrDateMapper, &CalendarAnswer>>, krtDate, calendarTargets);
    add(kClassOf<TkrDateTimeMapper, &ClassFactory<TkrDateTimeMapper, &CalendarAnswer>>, krtDateTime,
        calendarTargets);
    add(kClassOf<TkrDateTimeMapper, &ClassFactory<TkrDateTimeMapper, &CalendarAnswer>>, krtDateTime,
        {krtDouble});
    add(kClassOf<TkrGuidMapper, &TkrGuidMapper::InternalCreateMapper>, krtGuid,
        {krtGuid, krtByteArray, krtNullString, krtShortString, krtWideString});

    // Text to text.
    add(kClassOf<TkrShortStringToShortStringMapper, &TextToTextFactory<TkrShortStringToShortStringMapper>>,
        krtShortString, {krtShortString});
    add(kClassOf<TkrShortStringToNullStringMapper, &TextToTextFactory<TkrShortStringToNullStringMapper>>,
        krtShortString, {krtNullString});
    add(kClassOf<TkrNullStringToNullStringMapper, &TextToTextFactory<TkrNullStringToNullStringMapper>>,
        krtNullString, {krtNullString});
    add(kClassOf<TkrNullStringToShortStringMapper, &TextToTextFactory<TkrNullStringToShortStringMapper>>,
        krtNullString, {krtShortString});
    add(kClassOf<TkrWideStringToAnsiStringMapper, &TextToTextFactory<TkrWideStringToAnsiStringMapper>>,
        krtWideString, {krtNullString, krtShortString});
    for (TkrFieldType s : {krtShortString, krtNullString})
        add(kClassOf<TkrAnsiStringToWideStringMapper, &TextToTextFactory<TkrAnsiStringToWideStringMapper>>, s,
            {krtWideString});
    add(kClassOf<TkrWideStringToWideStringMapper, &TextToTextFactory<TkrWideStringToWideStringMapper>>,
        krtWideString, {krtWideString});

    // Characters, text to values, byte arrays.
    const std::vector<TkrFieldType> charTargets =
        numbersAnd({krtByteArray, krtChar, krtWideChar, krtShortString, krtNullString, krtWideString});
    addAll(kClassOf<TkrCharMapper, &ClassFactory<TkrCharMapper, &CharacterAnswer>>, krtChar, charTargets);
    addAll(kClassOf<TkrWideCharMapper, &ClassFactory<TkrWideCharMapper, &CharacterAnswer>>, krtWideChar,
           charTargets);
    const std::vector<TkrFieldType> valueTargets =
        numbersAnd({krtDate, krtTime, krtDateTime, krtByteArray, krtGuid, krtChar, krtWideChar});
    addAll(kClassOf<TkrShortStringMapper, &ClassFactory<TkrShortStringMapper, &AlwaysObject>>, krtShortString,
           valueTargets);
    addAll(kClassOf<TkrNullStringMapper, &ClassFactory<TkrNullStringMapper, &AlwaysObject>>, krtNullString,
           valueTargets);
    addAll(kClassOf<TkrWideStringMapper, &ClassFactory<TkrWideStringMapper, &AlwaysObject>>, krtWideString,
           valueTargets);
    add(kClassOf<TkrByteArrayMapper, &ClassFactory<TkrByteArrayMapper, &AlwaysObject>>, krtByteArray,
        {krtByteArray, krtGuid, krtNullString, krtShortString, krtWideString});

    // BLOBs.
    const TkrFieldMapperClass& blob = kClassOf<TkrBlobMapper, &BlobFactory<TkrBlobMapper>>;
    add(blob, krtBlob, {krtBlob, krtBlobMemo, krtBlobWideMemo, krtBlobGraphic});
    add(blob, krtBlobMemo, {krtBlob, krtBlobGraphic});
    add(blob, krtBlobWideMemo, {krtBlob, krtBlobWideMemo, krtBlobGraphic});
    add(blob, krtBlobGraphic, {krtBlob, krtBlobMemo, krtBlobWideMemo, krtBlobGraphic});
    add(kClassOf<TkrBlobMemoToBlobMemoMapper, &BlobFactory<TkrBlobMemoToBlobMemoMapper>>, krtBlobMemo,
        {krtBlobMemo});
    add(kClassOf<TkrBlobMemoToBlobWideMemoMapper, &BlobFactory<TkrBlobMemoToBlobWideMemoMapper>>, krtBlobMemo,
        {krtBlobWideMemo});
    add(kClassOf<TkrBlobWideMemoToBlobMemoMapper, &BlobFactory<TkrBlobWideMemoToBlobMemoMapper>>,
        krtBlobWideMemo, {krtBlobMemo});
    const auto blobs = {krtBlob, krtBlobMemo, krtBlobWideMemo, krtBlobGraphic};
    add(kClassOf<TkrNullStringToBlobMapper, &BlobFactory<TkrNullStringToBlobMapper>>, krtNullString, blobs);
    add(kClassOf<TkrShortStringToBlobMapper, &BlobFactory<TkrShortStringToBlobMapper>>, krtShortString,
        blobs);
    add(kClassOf<TkrWideStringToBlobMapper, &BlobFactory<TkrWideStringToBlobMapper>>, krtWideString, blobs);
    for (TkrFieldType s : {krtBlob, krtBlobMemo, krtBlobGraphic}) {
        add(kClassOf<TkrBlobToNullStringMapper, &BlobFactory<TkrBlobToNullStringMapper>>, s, {krtNullString});
        add(kClassOf<TkrBlobToShortStringMapper, &BlobFactory<TkrBlobToShortStringMapper>>, s,
            {krtShortString});
        add(kClassOf<TkrBlobToWideStringMapper, &BlobFactory<TkrBlobToWideStringMapper>>, s, {krtWideString});
    }
    add(kClassOf<TkrBlobWideMemoToAnsiStringMapper, &BlobFactory<TkrBlobWideMemoToAnsiStringMapper>>,
        krtBlobWideMemo, {krtNullString, krtShortString});
    add(kClassOf<TkrBlobWideMemoToWideStringMapper, &BlobFactory<TkrBlobWideMemoToWideStringMapper>>,
        krtBlobWideMemo, {krtWideString});
}

}  // namespace

bool krMapperBestFit(const TkrFieldMapperDescriptor* aDescriptor) noexcept {
    return aDescriptor != nullptr && aDescriptor->DataLossAction() == dlaBestFit;
}

void krRegisterFieldMapperClass(TkrBaseFieldMapperClass aClass, TkrFieldType aSourceType,
                                TkrFieldType aTargetType) {
    TheRegistry().Lists[krFieldTypePair(aSourceType, aTargetType)].push_back(aClass);
}

std::vector<std::u16string> krFieldMapperClassNames(TkrFieldType aSourceType, TkrFieldType aTargetType) {
    std::vector<std::u16string> names;
    for (TkrBaseFieldMapperClass c : TheRegistry().Lists[krFieldTypePair(aSourceType, aTargetType)])
        names.emplace_back(c->ClassName);
    return names;
}

std::unique_ptr<TkrBaseFieldMapper> TkrBaseFieldMapper::CreateMapper(
    const TkrFieldDescriptor& aSourceField, IkrEngineCursor* aSourceCursor,
    const TkrFieldDescriptor& aTargetField, IkrEngineCursor* aTargetCursor,
    const TkrFieldMapperDescriptor* aDescriptor, TkrMappingMethod& aMethod) {
    aMethod = {};
    const auto& list = TheRegistry().Lists[krFieldTypePair(aSourceField.Type(), aTargetField.Type())];
    std::unique_ptr<TkrBaseFieldMapper> result;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        result = (*it)->InternalCreateMapper(aSourceField, aSourceCursor, aTargetField, aTargetCursor,
                                             aDescriptor, aMethod);
        if (aMethod) break;
    }
    return result;
}

std::unique_ptr<TkrBaseFieldMapper> TkrBaseFieldMapper::CreateMapper(
    IkrEngineCursor& aSourceCursor, IkrEngineCursor& aTargetCursor,
    const TkrFieldMapperDescriptor& aDescriptor, TkrMappingMethod& aMethod) {
    const TkrFieldsDescriptor& source = aSourceCursor.ecTableDescriptor().FieldsDescriptor();
    const TkrFieldsDescriptor& target = aTargetCursor.ecTableDescriptor().FieldsDescriptor();
    const int32_t sourceField = source.GetFieldFromName(aDescriptor.SourceName());
    const int32_t targetField = target.GetFieldFromName(aDescriptor.TargetName());
    if (sourceField < 0 || targetField < 0) throw EkrBaseFieldMapperException(DBIERR_INVALIDFIELDNAME);
    return CreateMapper(source.FieldDescriptor(sourceField), &aSourceCursor,
                        target.FieldDescriptor(targetField), &aTargetCursor, &aDescriptor, aMethod);
}

}  // namespace kr
