/*
 * Holds a value whose kind is known only at run time: the tag type_ tells which storage member is
 * live. Copies and moves meet in Take, which builds into a variant that holds nothing, and Release
 * ends the live member without changing the tag. The As conversions switch on the tag; those to
 * whole numbers fall back on ToInteger, which checks the target's range in 128 bits, and
 * ChangeType wraps such results in a new variant. A custom kind is a payload with a handler, which
 * must be registered before FromCustom accepts it.
 */
#include "platform/variant.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/codepage.h"
#include "platform/exceptions.h"

namespace kr::os {

namespace {

using Int128 = __int128;

// Largest whole amount a currency holds.
constexpr int64_t kMaxCurrencyUnits = INT64_MAX / 10000;

// Raised when a kind has no conversion to the target or a text does not parse. The noreturn mark
// lets switch branches that end in this call go without a return value.
[[noreturn]] void RaiseCastError(TVarType from, TVarType to) {
    throw EVariantTypeCastError(u"Could not convert variant of type (" + VarTypeAsText(from) +
                                u") into type (" + VarTypeAsText(to) + u")");
}

// Raised when the value was understood but lies outside the target's range, so callers can tell it
// from a failed conversion.
[[noreturn]] void RaiseOverflow(TVarType from, TVarType to) {
    throw EVariantOverflowError(u"Overflow while converting variant of type (" + VarTypeAsText(from) +
                                u") into type (" + VarTypeAsText(to) + u")");
}

[[noreturn]] void RaiseIndexError() { throw EVariantError(u"Variant or safe array index out of bounds"); }

[[noreturn]] void RaiseNotArray() { throw EVariantError(u"Variant is not an array"); }

[[noreturn]] void RaiseInvalidOp() { throw EVariantError(u"Invalid variant operation"); }

// The handlers of the custom kinds by number; filled once each, read without locks.
std::atomic<const CustomVariantType*> g_custom_types[varLastCustom - varFirstCustom + 1];

// These kinds are held sign-extended in i_ whatever their width, so one read of i_ serves them
// all.
bool IsSignedKind(TVarType type) noexcept {
    return type == varShortInt || type == varSmallint || type == varInteger || type == varInt64;
}

// The counterpart for values held in u_. A Boolean belongs to neither group, so each conversion
// treats it on its own.
bool IsUnsignedKind(TVarType type) noexcept {
    return type == varByte || type == varWord || type == varLongWord || type == varUInt64;
}

// Currency is left out on purpose: it is a scaled integer, and CompareNumbers can compare it
// exactly with integers as long as neither side is in this group.
bool IsFloatingKind(TVarType type) noexcept {
    return type == varSingle || type == varDouble || type == varDate;
}

float NarrowToSingle(double value, TVarType from) {
    // Infinities and NaN pass through unchanged since a single can hold them. A finite value such
    // as 1e39 raises instead of silently turning into infinity.
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX) RaiseOverflow(from, varSingle);
    return static_cast<float>(value);
}

// Currency units (ten-thousandths) rounded half to even to whole units.
int64_t RoundCurrency(int64_t scaled) noexcept {
    // Division truncates toward zero, so the rest has the sign of the amount and each sign needs
    // its own line. 25000 (2.5) gives 2 with rest 5000, and 2 is even, so it stays 2; 35000 gives
    // 4 and -35000 gives -4.
    int64_t whole = scaled / 10000;
    const int64_t rest = scaled % 10000;
    if (rest > 5000 || (rest == 5000 && (whole & 1) != 0)) ++whole;
    if (rest < -5000 || (rest == -5000 && (whole & 1) != 0)) --whole;
    return whole;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Life cycle.

Variant& Variant::AssignOwned(const Variant& other) {
    // Without this test a self-assignment would needlessly copy the value over itself.
    if (this == &other) return *this;
    // Text over text of the same storage reuses this variant's buffer; a failed allocation leaves this as
    // it was.
    const bool wide = type_ == varUString || type_ == varOleStr;
    if (wide && (other.type_ == varUString || other.type_ == varOleStr)) {
        ws_ = other.ws_;
    } else if (type_ == varString && other.type_ == varString) {
        as_ = other.as_;
    } else {
        Variant copy(other);  // the copy may throw; this stays intact then. `other` may live inside this.
        Release();
        type_ = varEmpty;
        MoveFrom(copy);
        return *this;
    }
    // Both wide kinds live in ws_, so changing the tag is enough to turn one into the other. It is
    // changed only after the text was assigned, which may throw.
    type_ = other.type_;
    low_bound_ = other.low_bound_;
    return *this;
}

Variant& Variant::MoveAssignOwned(Variant& other) noexcept {
    // `other` may be an element of this array (or, for all this code knows, of a custom payload): take it
    // out before this value is freed.
    if (type_ == varVariantArray || IsCustom()) {
        Variant taken(std::move(other));
        Release();
        type_ = varEmpty;
        MoveFrom(taken);
    } else {
        // Values held inline own no memory, so overwriting them needs no release.
        if (!HoldsInline(type_)) Release();
        type_ = varEmpty;
        MoveFrom(other);
    }
    return *this;
}

// Gives the caller an empty text to fill in place, keeping the buffer when this variant already
// held a wide text. The reference is valid only until the variant gets another kind.
std::u16string& Variant::ResetToText(TVarType kind) {
    if (kind != varUString && kind != varOleStr) RaiseInvalidOp();
    if (type_ == varUString || type_ == varOleStr) {
        ws_.clear();
    } else {
        // The storage holds no string object yet, so one must be constructed in place; assigning
        // to ws_ here would work on raw memory.
        Destroy();
        new (&ws_) std::u16string();
    }
    type_ = kind;
    low_bound_ = 0;
    return ws_;
}

// Ends the life of the live member but leaves type_ as it was. A caller must set the tag or build
// a new value at once, or the same member would be destroyed a second time.
void Variant::Release() noexcept {
    switch (type_) {
        case varUString:
        case varOleStr:
            ws_.~basic_string();
            break;
        case varString:
            as_.~basic_string();
            break;
        case varByteArray:
            bytes_.~vector();
            break;
        case varVariantArray:
            array_.~vector();
            break;
        default:
            // A null payload marks a custom value whose content was moved away by Take; its
            // handler must not be asked to destroy it.
            if (IsCustom() && custom_.payload != nullptr) custom_.type->Destroy(custom_.payload);
            break;
    }
}

// Copies the value of `other`, or moves it when `other` is an rvalue. This variant holds nothing yet.
template <typename Source>
void Variant::Take(Source&& other) {
    switch (other.type_) {
        case varUString:
        case varOleStr:
            // Forwarding decides between the two uses: for an lvalue source the member is copied,
            // for an rvalue its buffer is taken over. The same holds for the other owning members
            // below.
            new (&ws_) std::u16string(std::forward<Source>(other).ws_);
            break;
        case varString:
            new (&as_) std::string(std::forward<Source>(other).as_);
            break;
        case varByteArray:
            new (&bytes_) std::vector<uint8_t>(std::forward<Source>(other).bytes_);
            break;
        case varVariantArray:
            new (&array_) std::vector<Variant>(std::forward<Source>(other).array_);
            break;
        default:
            if (!other.IsCustom()) {
                // The inline kinds share the same storage, so one copy of u_ carries whichever of
                // them is live.
                u_ = other.u_;
            } else if constexpr (std::is_lvalue_reference_v<Source>) {
                // A payload has a single owner, so a copy needs its own, which only the handler
                // knows how to make.
                custom_ = {other.custom_.type, other.custom_.type->Copy(other.custom_.payload)};
            } else {
                custom_ = other.custom_;
                other.custom_.payload = nullptr;  // the payload moved here
            }
            break;
    }
    // The tag is set last: if a copy above throws, this variant does not claim a member that was
    // never built.
    type_ = other.type_;
    low_bound_ = other.low_bound_;
}

void Variant::CopyFrom(const Variant& other) { Take(other); }

void Variant::MoveFrom(Variant& other) noexcept {
    Take(std::move(other));
    // After the move `other` still has its tag and an emptied string or vector, which must be
    // destroyed too. A moved custom payload is null by now, so the handler is not called for it.
    other.Destroy();
}

Variant Variant::FromAnsiString(std::string value) noexcept {
    // The tag is set before the string exists. That holds only because moving a string cannot
    // throw, so v is never destroyed in between; ArrayOf relies on the same for its vector.
    Variant v(varString);
    new (&v.as_) std::string(std::move(value));
    return v;
}

Variant Variant::ArrayOf(std::vector<Variant> elements, int32_t low_bound) noexcept {
    Variant v(varVariantArray);
    new (&v.array_) std::vector<Variant>(std::move(elements));
    v.low_bound_ = low_bound;
    return v;
}

Variant Variant::CreateArray(int32_t low_bound, int32_t high_bound) {
    // Counted in 64 bits because the full range of bounds would overflow 32. Bounds 1 and 3 give 3
    // elements; a high bound below the low one gives an empty array instead of an error.
    const int64_t count = std::max<int64_t>(int64_t{high_bound} - low_bound + 1, 0);
    return ArrayOf(std::vector<Variant>(static_cast<size_t>(count)), low_bound);
}

Variant Variant::FromCustom(const CustomVariantType& type, void* payload) {
    // Takes ownership of the payload in every case: when the handler is not the registered one for
    // its number, the payload is destroyed before the exception leaves, so callers must not free
    // it again.
    if (FindCustomVariantType(type.VarType()) != &type) {
        type.Destroy(payload);
        throw EVariantError(u"Custom variant type " + IntToHex(type.VarType(), 4) + u" is not registered");
    }
    Variant v(type.VarType());
    v.custom_ = {&type, payload};
    return v;
}

void RegisterCustomVariantType(const CustomVariantType& type) {
    const TVarType number = type.VarType();
    if (!IsCustomVarType(number))
        throw EVariantError(u"Variant type " + IntToHex(number, 4) + u" is outside the custom range");
    const CustomVariantType* expected = nullptr;
    // The table keeps the address only, so the handler must live as long as custom variants may be
    // used.
    auto& slot = g_custom_types[number - varFirstCustom];
    // The first handler of a number wins. When the slot is taken, the exchange writes its current
    // content to `expected`, so registering the same handler again is accepted and only a
    // different one raises.
    if (!slot.compare_exchange_strong(expected, &type, std::memory_order_acq_rel) && expected != &type)
        throw EVariantError(u"Variant type " + IntToHex(number, 4) + u" is already registered");
}

const CustomVariantType* FindCustomVariantType(TVarType type) noexcept {
    if (!IsCustomVarType(type)) return nullptr;
    // Pairs with the exchange in RegisterCustomVariantType: a thread that sees the pointer also
    // sees the handler fully built. The result is null for a number that is not custom or has no
    // handler yet.
    return g_custom_types[type - varFirstCustom].load(std::memory_order_acquire);
}

const void* Variant::CustomRef(const CustomVariantType& type) const {
    // Compares the handler as well as the number, since the caller will read the payload as that
    // handler's own data type.
    if (type_ != type.VarType() || custom_.type != &type) RaiseCastError(type_, type.VarType());
    return custom_.payload;
}

void* Variant::CustomRef(const CustomVariantType& type) {
    return const_cast<void*>(static_cast<const Variant&>(*this).CustomRef(type));
}

bool Variant::IsOrdinal() const noexcept {
    return type_ == varBoolean || IsSignedKind(type_) || IsUnsignedKind(type_);
}

// ---------------------------------------------------------------------------------------------------
// Conversions.

namespace {

// The value of a variant as an integer in lo..hi; `target` names the type in errors.
Int128 ToInteger(const Variant& v, TVarType target, Int128 lo, Int128 hi, const FormatSettings& settings) {
    // Each kind is first brought to a 128-bit integer, wide enough for both int64_t and uint64_t,
    // and the range is tested once at the end. Null and arrays have no handler and raise a cast
    // error.
    const TVarType type = v.Type();
    Int128 result = 0;
    if (IsSignedKind(type)) {
        result = v.AsInt64();
    } else if (IsUnsignedKind(type)) {
        result = v.AsUInt64();
    } else {
        switch (type) {
            case varEmpty:
                return 0;
            // For example, True becomes -1 as Int64 but 255 as Byte.
            case varBoolean:
                // True is all bits set: -1, or the largest value of an unsigned target.
                return v.AsBoolean() ? (lo < 0 ? Int128{-1} : hi) : 0;
            case varCurrency:
                // The currency 2.5 is stored as 25000 and becomes 2, as the double 2.5 does, so
                // both kinds round alike.
                result = RoundCurrency(v.AsCurrency().Scaled);
                break;
            case varSingle:
            case varDouble:
            case varDate: {
                const double rounded = std::nearbyint(v.AsDouble());
                // Casting a double that does not fit the integer type is undefined, so NaN,
                // infinities and values beyond 1e38, which is still below the 128-bit limit, must
                // be stopped before the cast.
                if (!std::isfinite(rounded) || std::fabs(rounded) > 1e38) RaiseOverflow(type, target);
                result = static_cast<Int128>(rounded);
                break;
            }
            case varUString:
            case varOleStr:
            case varString: {
                const std::u16string text = v.AsString(settings);
                int64_t signed_value;
                uint64_t unsigned_value;
                double float_value;
                // Whole numbers are tried before floating point because a double would lose
                // digits: 9007199254740993 is not representable there. The unsigned attempt covers
                // texts from 2^63 up to 2^64 - 1, and "2.5" reaches the last attempt and rounds to
                // 2.
                if (TryStrToInt64(text, signed_value)) {
                    result = signed_value;
                } else if (TryStrToUInt64(text, unsigned_value)) {
                    result = unsigned_value;
                } else if (TryStrToFloat(text, float_value, settings)) {
                    const double rounded = std::nearbyint(float_value);
                    if (!std::isfinite(rounded) || std::fabs(rounded) > 1e38) RaiseOverflow(type, target);
                    result = static_cast<Int128>(rounded);
                } else {
                    RaiseCastError(type, target);
                }
                break;
            }
            default: {
                const CustomVariantType* custom = v.CustomType();
                if (custom == nullptr) RaiseCastError(type, target);
                VarWholeNumber whole;
                // The handler reports a number too large for its result by returning false, hence
                // an overflow and not a cast error.
                if (!custom->ToInteger(v.CustomRef(*custom), whole)) RaiseOverflow(type, target);
                // Widened before the sign is applied, so a magnitude of 2^63 becomes the smallest
                // Int64 without overflow.
                result = whole.Negative ? -Int128{whole.Magnitude} : Int128{whole.Magnitude};
                break;
            }
        }
    }
    if (result < lo || result > hi) RaiseOverflow(type, target);
    return result;
}

template <typename T>
T ToIntegerOf(const Variant& v, TVarType target) {
    // A stored integer that fits needs neither the format settings nor the general conversion.
    if (IsSignedKind(v.Type())) {
        const int64_t i = v.AsInt64();
        if constexpr (std::is_signed_v<T>) {
            // Both limits are widened to 64 bits so that the comparison happens before any
            // narrowing.
            if (i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                i <= static_cast<int64_t>(std::numeric_limits<T>::max()))
                return static_cast<T>(i);
        } else {
            // The sign is tested first, since a negative number cast to unsigned would look like a
            // huge positive one.
            if (i >= 0 && static_cast<uint64_t>(i) <= std::numeric_limits<T>::max()) return static_cast<T>(i);
        }
    } else if (IsUnsignedKind(v.Type())) {
        const uint64_t u = v.AsUInt64();
        if (u <= std::numeric_limits<T>::max()) return static_cast<T>(u);
    }
    // A stored integer that does not fit arrives here too and raises in the range test: 300 as
    // uint8_t fails against 0..255.
    return static_cast<T>(ToInteger(v, target, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                    DefaultFormatSettings()));
}

}  // namespace

bool Variant::AsBoolean() const {
    switch (type_) {
        case varEmpty:
            return false;
        case varBoolean:
            return b_;
        case varSingle:
            return f_ != 0;
        case varDouble:
        case varDate:
            return d_ != 0;
        case varCurrency:
            // Tests the scaled amount, so 0.0001 counts as true although it rounds to zero as an
            // integer.
            return i_ != 0;
        case varUString:
        case varOleStr:
        case varString: {
            bool value;
            if (!TryStrToBool(AsString(), value)) RaiseCastError(type_, varBoolean);
            return value;
        }
        default:
            if (IsSignedKind(type_)) return i_ != 0;
            if (IsUnsignedKind(type_)) return u_ != 0;
            if (IsCustom()) return custom_.type->ToBoolean(custom_.payload);
            RaiseCastError(type_, varBoolean);
    }
}

int8_t Variant::AsInt8() const { return ToIntegerOf<int8_t>(*this, varShortInt); }
int16_t Variant::AsInt16() const { return ToIntegerOf<int16_t>(*this, varSmallint); }
int32_t Variant::AsInt32() const { return ToIntegerOf<int32_t>(*this, varInteger); }
uint8_t Variant::AsUInt8() const { return ToIntegerOf<uint8_t>(*this, varByte); }
uint16_t Variant::AsUInt16() const { return ToIntegerOf<uint16_t>(*this, varWord); }
uint32_t Variant::AsUInt32() const { return ToIntegerOf<uint32_t>(*this, varLongWord); }

int64_t Variant::OtherAsInt64() const {
    // ToInteger reads signed kinds through AsInt64, so they must be answered here directly and not
    // sent on to the general conversion.
    if (IsSignedKind(type_)) return i_;
    return ToIntegerOf<int64_t>(*this, varInt64);
}

uint64_t Variant::AsUInt64() const {
    if (IsUnsignedKind(type_)) return u_;
    return ToIntegerOf<uint64_t>(*this, varUInt64);
}

float Variant::AsSingle() const {
    if (type_ == varSingle) return f_;
    // Without this test AsDouble would raise for Null as well, but the message would name Double
    // as the target.
    if (type_ == varNull) RaiseCastError(type_, varSingle);
    return NarrowToSingle(AsDouble(), type_);
}

double Variant::AsDouble() const {
    // Only a text reads the settings: a number does not look them up.
    if (type_ == varDouble || type_ == varDate) return d_;
    if (IsSignedKind(type_)) return static_cast<double>(i_);
    // Unsigned kinds, singles, currencies and the rest go through the general form, along with
    // texts.
    return AsDouble(DefaultFormatSettings());
}

double Variant::AsDouble(const FormatSettings& settings) const {
    switch (type_) {
        case varEmpty:
            return 0;
        case varSingle:
            return f_;
        case varDouble:
        case varDate:
            return d_;
        case varCurrency:
            return CurrToFloat(Currency{i_});
        case varBoolean:
            // True is -1 as a number, as in the signed integer conversions; only comparison counts
            // it as 1.
            return b_ ? -1 : 0;
        case varUString:
        case varOleStr:
        case varString: {
            double value;
            if (!TryStrToFloat(AsString(settings), value, settings)) RaiseCastError(type_, varDouble);
            return value;
        }
        default:
            if (IsSignedKind(type_)) return static_cast<double>(i_);
            if (IsUnsignedKind(type_)) return static_cast<double>(u_);
            if (IsCustom()) return custom_.type->ToDouble(custom_.payload);
            RaiseCastError(type_, varDouble);
    }
}

Currency Variant::AsCurrency() const { return AsCurrency(DefaultFormatSettings()); }

Currency Variant::AsCurrency(const FormatSettings& settings) const {
    Currency result;
    switch (type_) {
        case varEmpty:
            return result;
        case varCurrency:
            return Currency{i_};
        case varBoolean:
            // Minus one in ten-thousandths.
            return Currency{b_ ? -10000 : 0};
        case varSingle:
        case varDouble:
        case varDate:
            if (!TryFloatToCurr(AsDouble(), result)) RaiseOverflow(type_, varCurrency);
            return result;
        case varUString:
        case varOleStr:
        case varString: {
            const std::u16string text = AsString(settings);
            double ignored;
            if (TryStrToCurr(text, result, settings)) return result;
            // A text that is no currency but does read as a floating-point number was merely too
            // large, so it is reported as an overflow; other texts are cast errors.
            if (TryStrToFloat(text, ignored, settings)) RaiseOverflow(type_, varCurrency);
            RaiseCastError(type_, varCurrency);
        }
        default:
            if (IsSignedKind(type_)) {
                // Tested before the multiplication by 10000, which would otherwise overflow. The
                // limit is 922337203685477 whole units in either direction.
                if (i_ > kMaxCurrencyUnits || i_ < -kMaxCurrencyUnits) RaiseOverflow(type_, varCurrency);
                return Currency{i_ * 10000};
            }
            if (IsUnsignedKind(type_)) {
                if (u_ > static_cast<uint64_t>(kMaxCurrencyUnits)) RaiseOverflow(type_, varCurrency);
                return Currency{static_cast<int64_t>(u_) * 10000};
            }
            if (IsCustom()) {
                if (!custom_.type->ToCurrency(custom_.payload, result)) RaiseOverflow(type_, varCurrency);
                return result;
            }
            RaiseCastError(type_, varCurrency);
    }
}

DateTime Variant::AsDate() const { return AsDate(DefaultFormatSettings()); }

DateTime Variant::AsDate(const FormatSettings& settings) const {
    switch (type_) {
        case varUString:
        case varOleStr:
        case varString: {
            DateTime value;
            if (!TryStrToDateTime(AsString(settings), value, settings)) RaiseCastError(type_, varDate);
            return value;
        }
        // Named here so that the error gives Date as the target; AsDouble would report Double.
        case varNull:
        case varByteArray:
        case varVariantArray:
            RaiseCastError(type_, varDate);
        default:
            // A date is a plain number, so any other kind becomes one by way of its numeric value:
            // the integer 2 gives the date value 2.
            return AsDouble(settings);
    }
}

std::u16string Variant::AsString() const { return AsString(DefaultFormatSettings()); }

std::u16string Variant::AsString(const FormatSettings& settings) const {
    switch (type_) {
        case varEmpty:
            return {};
        case varUString:
        case varOleStr:
            return ws_;
        case varString:
            return CodePageToUtf16(as_, CP_ACP);
        case varBoolean:
            return b_ ? u"True" : u"False";
        case varSingle:
            // Seven significant digits are what a single holds reliably. Printed as a double, the
            // single nearest to 0.1 would show the noise digits of its binary form.
            return FloatToStrF(f_, ffGeneral, 7, 0, settings);
        case varDouble:
            return FloatToStr(d_, settings);
        case varCurrency:
            return CurrToStr(Currency{i_}, settings);
        case varDate:
            return DateTimeToStr(d_, settings);
        default:
            if (IsSignedKind(type_)) return IntToStr(i_);
            if (IsUnsignedKind(type_)) return UIntToStr(u_);
            if (IsCustom()) return custom_.type->ToText(custom_.payload, settings);
            // Null ends here with a cast error, as do both array kinds. VarToStr is the way to get
            // an empty text for Null.
            RaiseCastError(type_, varUString);
    }
}

std::string Variant::AsAnsiString() const {
    if (type_ == varString) return as_;
    // Refused here so that the error names the byte string as the target and not the wide text
    // that AsString would name.
    if (type_ == varNull || IsArray()) RaiseCastError(type_, varString);
    return Utf16ToCodePage(AsString(), CP_ACP);
}

std::vector<uint8_t> Variant::AsBytes() const {
    switch (type_) {
        case varByteArray:
            return bytes_;
        case varString:
            // The raw bytes of the text, with no code page conversion.
            return std::vector<uint8_t>(as_.begin(), as_.end());
        case varVariantArray: {
            std::vector<uint8_t> bytes;
            bytes.reserve(array_.size());
            // An element outside 0..255 or without a numeric value raises, and the partly filled
            // result is dropped.
            for (const Variant& element : array_) bytes.push_back(element.AsUInt8());
            return bytes;
        }
        default:
            RaiseCastError(type_, varByteArray);
    }
}

Variant Variant::ChangeType(TVarType type) const { return ChangeType(type, DefaultFormatSettings()); }

Variant Variant::ChangeType(TVarType type, const FormatSettings& settings) const {
    // Comes first so that a value of the requested kind is copied as it is, Null, arrays and
    // custom kinds included.
    if (type == type_) return *this;
    if (IsCustomVarType(type)) {
        const CustomVariantType* custom = FindCustomVariantType(type);
        if (custom == nullptr || type_ == varNull || IsArray()) RaiseCastError(type_, type);
        // The handler builds a payload from this value, and FromCustom takes it over at once.
        return FromCustom(*custom, custom->FromVariant(*this, settings));
    }
    switch (type) {
        case varEmpty:
            return Variant();
        case varNull:
            return Null();
        case varVariant:
            return *this;
        case varSmallint:
            // The limits passed here match the type of the cast around the call, so the narrowing
            // cannot change the value. The same pairing holds for the integer kinds below.
            return FromInt16(static_cast<int16_t>(ToInteger(*this, type, INT16_MIN, INT16_MAX, settings)));
        case varInteger:
            return FromInt32(static_cast<int32_t>(ToInteger(*this, type, INT32_MIN, INT32_MAX, settings)));
        case varShortInt:
            return FromInt8(static_cast<int8_t>(ToInteger(*this, type, INT8_MIN, INT8_MAX, settings)));
        case varInt64:
            return FromInt64(static_cast<int64_t>(ToInteger(*this, type, INT64_MIN, INT64_MAX, settings)));
        case varByte:
            return FromUInt8(static_cast<uint8_t>(ToInteger(*this, type, 0, UINT8_MAX, settings)));
        case varWord:
            return FromUInt16(static_cast<uint16_t>(ToInteger(*this, type, 0, UINT16_MAX, settings)));
        case varLongWord:
            return FromUInt32(static_cast<uint32_t>(ToInteger(*this, type, 0, UINT32_MAX, settings)));
        case varUInt64:
            return FromUInt64(static_cast<uint64_t>(ToInteger(*this, type, 0, UINT64_MAX, settings)));
        case varSingle:
            if (type_ == varNull) RaiseCastError(type_, type);
            return Variant(NarrowToSingle(AsDouble(settings), type_));
        case varDouble:
            return Variant(AsDouble(settings));
        case varCurrency:
            return Variant(AsCurrency(settings));
        case varDate:
            return FromDate(AsDate(settings));
        case varBoolean:
            return Variant(AsBoolean());
        case varUString:
            return Variant(AsString(settings));
        case varOleStr:
            return FromOleStr(AsString(settings));
        case varString:
            return FromAnsiString(AsAnsiString());
        case varByteArray:
            return FromBytes(AsBytes());
        case varVariantArray:
            // Bytes are the only other kind that turns into a variant array; each byte becomes a
            // Byte variant.
            if (type_ == varByteArray) {
                std::vector<Variant> elements;
                elements.reserve(bytes_.size());
                for (uint8_t b : bytes_) elements.push_back(FromUInt8(b));
                return ArrayOf(std::move(elements));
            }
            RaiseCastError(type_, type);
        default:
            RaiseCastError(type_, type);
    }
}

// Gives access without a copy and therefore without a conversion: unlike AsString, it raises for a
// number or a byte string.
const std::u16string& Variant::StringRef() const {
    if (type_ != varUString && type_ != varOleStr) RaiseCastError(type_, varUString);
    return ws_;
}

const std::string& Variant::AnsiStringRef() const {
    if (type_ != varString) RaiseCastError(type_, varString);
    return as_;
}

const std::vector<uint8_t>& Variant::BytesRef() const {
    if (type_ != varByteArray) RaiseCastError(type_, varByteArray);
    return bytes_;
}

std::vector<uint8_t>& Variant::BytesRef() {
    // The const overload does the check. Casting the const away is valid because this object
    // itself is not const here; ArrayRef and CustomRef do the same.
    return const_cast<std::vector<uint8_t>&>(static_cast<const Variant&>(*this).BytesRef());
}

const std::vector<Variant>& Variant::ArrayRef() const {
    if (type_ != varVariantArray) RaiseCastError(type_, varVariantArray);
    return array_;
}

std::vector<Variant>& Variant::ArrayRef() {
    // The caller may resize the vector through this reference: the high bound is computed from the
    // size, so it follows.
    return const_cast<std::vector<Variant>&>(static_cast<const Variant&>(*this).ArrayRef());
}

// ---------------------------------------------------------------------------------------------------
// Arrays.

int32_t Variant::ArrayLowBound() const {
    if (type_ == varByteArray) return 0;
    if (type_ != varVariantArray) RaiseNotArray();
    return low_bound_;
}

int32_t Variant::ArrayHighBound() const {
    if (type_ == varByteArray) return static_cast<int32_t>(bytes_.size()) - 1;
    if (type_ != varVariantArray) RaiseNotArray();
    // Computed in 64 bits and narrowed at the end. Low bound 1 with 3 elements gives 3; an empty
    // array gives one less than its low bound, so a loop from low to high does not run.
    return static_cast<int32_t>(low_bound_ + static_cast<int64_t>(array_.size()) - 1);
}

Variant Variant::ArrayElement(int32_t index) const {
    // ArrayLowBound also raises for a variant that is no array, so past this line one of the two
    // array members is live. The 64-bit difference cannot overflow: index 3 with low bound 1 is
    // position 2, and an index below the bound gives a negative position.
    const int64_t position = int64_t{index} - ArrayLowBound();
    if (type_ == varByteArray) {
        if (position < 0 || position >= static_cast<int64_t>(bytes_.size())) RaiseIndexError();
        return FromUInt8(bytes_[static_cast<size_t>(position)]);
    }
    if (position < 0 || position >= static_cast<int64_t>(array_.size())) RaiseIndexError();
    return array_[static_cast<size_t>(position)];
}

void Variant::SetArrayElement(int32_t index, Variant value) {
    const int64_t position = int64_t{index} - ArrayLowBound();
    if (type_ == varByteArray) {
        if (position < 0 || position >= static_cast<int64_t>(bytes_.size())) RaiseIndexError();
        // The array keeps its kind, so the value has to convert to a byte; if it cannot, this
        // raises before the array changes.
        bytes_[static_cast<size_t>(position)] = value.AsUInt8();
        return;
    }
    if (position < 0 || position >= static_cast<int64_t>(array_.size())) RaiseIndexError();
    // The value came in by copy, so it stays valid even when the caller passed an element of this
    // same array.
    array_[static_cast<size_t>(position)] = std::move(value);
}

// ---------------------------------------------------------------------------------------------------
// Unary operators.

namespace {

// Bits of the unsigned kinds below 64 bits.
uint64_t UnsignedMask(TVarType type) noexcept {
    switch (type) {
        case varByte:
            return UINT8_MAX;
        case varWord:
            return UINT16_MAX;
        case varLongWord:
            return UINT32_MAX;
        default:
            return UINT64_MAX;
    }
}

// Tells whether a 64-bit result can keep its narrow kind. Int64 falls to the default and always
// fits.
bool FitsSignedKind(TVarType type, int64_t value) noexcept {
    switch (type) {
        case varShortInt:
            return value >= INT8_MIN && value <= INT8_MAX;
        case varSmallint:
            return value >= INT16_MIN && value <= INT16_MAX;
        case varInteger:
            return value >= INT32_MIN && value <= INT32_MAX;
        default:
            return true;
    }
}

}  // namespace

void Variant::UnaryOp(TVarOp op) {
    // A custom kind gets the whole variant, not just the payload, so its handler can replace the
    // value.
    if (IsCustom()) return custom_.type->UnaryOp(*this, op);
    if (type_ <= varNull) return;  // nothing stays nothing
    if (op == opNegate) {
        if (IsSignedKind(type_)) {
            // The smallest Int64 has no positive counterpart, and negating it would be undefined.
            if (i_ == INT64_MIN) RaiseOverflow(type_, varInt64);
            i_ = -i_;
            // Only the smallest value of a narrow kind leaves its range: the ShortInt -128 becomes
            // 128 and turns into an Int64, while 5 becomes -5 and stays a ShortInt.
            if (!FitsSignedKind(type_, i_)) type_ = varInt64;
        } else if (IsUnsignedKind(type_)) {
            // Exactly 2^63 is allowed because its negation is the smallest Int64; anything larger
            // has no signed form.
            if (u_ > uint64_t{1} << 63) RaiseOverflow(type_, varInt64);
            // Unsigned subtraction wraps with defined behaviour, and the cast reads the result as
            // signed: the Byte 5 becomes the Int64 -5.
            i_ = static_cast<int64_t>(0 - u_);
            type_ = varInt64;
        } else if (type_ == varSingle) {
            f_ = -f_;
        } else if (type_ == varDouble || type_ == varDate) {
            d_ = -d_;
        } else if (type_ == varCurrency) {
            // Currency has no wider kind to move to, so this one amount must raise.
            if (i_ == INT64_MIN) RaiseOverflow(type_, varCurrency);
            i_ = -i_;
        } else if (type_ == varBoolean) {
            *this = Variant(b_ ? 1 : 0);
        } else if (IsString()) {
            *this = Variant(-AsDouble());
        } else {
            RaiseInvalidOp();
        }
        return;
    }
    if (op != opNot) RaiseInvalidOp();
    if (type_ == varBoolean) {
        b_ = !b_;
    } else if (IsSignedKind(type_)) {
        i_ = ~i_;  // sign-extended, so the complement stays within the kind
    } else if (IsUnsignedKind(type_)) {
        // The complement also sets the bits above the kind's width, and the mask clears them: for
        // the Byte 5 the result is 250, not a 64-bit number.
        u_ = ~u_ & UnsignedMask(type_);
    } else if (IsString()) {
        // A text that reads as an integer gets the bitwise complement, so "12" gives -13. Any
        // other text is taken as a Boolean and inverted, and raises when it is neither.
        int64_t whole;
        *this = TryStrToInt64(AsString(), whole) ? FromInt64(~whole) : Variant(!AsBoolean());
    } else if (IsFloat() || type_ == varDate) {
        *this = FromInt64(~AsInt64());
    } else {
        RaiseInvalidOp();
    }
}

// ---------------------------------------------------------------------------------------------------
// Comparison.

namespace {

int Sign(Int128 a, Int128 b) noexcept { return a < b ? -1 : a > b ? 1 : 0; }

// Classes of the total order.
int Rank(const Variant& v) noexcept {
    // Values of different classes are ordered by class alone, so Empty comes before Null, and a
    // number before a text even if the text reads as a smaller number.
    if (v.IsEmpty()) return 0;
    if (v.IsNull()) return 1;
    if (v.IsNumeric() || v.Type() == varDate) return 2;
    if (v.IsString()) return 3;
    if (v.IsByteArray()) return 4;
    return 5;
}

// Booleans count 0 and 1 here so that the order stays total.
double NumberAsDouble(const Variant& v) {
    return v.Type() == varBoolean ? (v.AsBoolean() ? 1 : 0) : v.AsDouble();
}

Int128 NumberAsScaled(const Variant& v) {
    // Brings integers, currencies and Booleans to ten-thousandths so that they compare exactly:
    // the integer 2 is 20000 and the currency 1.5 is 15000. The largest UInt64 times 10000 still
    // fits in 128 bits.
    switch (v.Type()) {
        case varBoolean:
            return v.AsBoolean() ? 10000 : 0;
        case varCurrency:
            return v.AsCurrency().Scaled;
        default:
            return IsUnsignedKind(v.Type()) ? Int128{v.AsUInt64()} * 10000 : Int128{v.AsInt64()} * 10000;
    }
}

// A Boolean meets a custom kind as the Integer 0 or 1, as it orders among the numbers.
int CompareCustom(const Variant& custom, const Variant& other) {
    const CustomVariantType& type = *custom.CustomType();
    const void* payload = custom.CustomRef(type);
    if (other.Type() == varBoolean) return type.Compare(payload, Variant(other.AsBoolean() ? 1 : 0));
    return type.Compare(payload, other);
}

int CompareNumbers(const Variant& left, const Variant& right) {
    if (left.IsCustom()) return CompareCustom(left, right);
    // The handler expects its own payload on the left, so the sides are swapped and the sign of
    // the answer is turned back.
    if (right.IsCustom()) return -CompareCustom(right, left);
    if (IsFloatingKind(left.Type()) || IsFloatingKind(right.Type())) {
        const double a = NumberAsDouble(left);
        const double b = NumberAsDouble(right);
        // Every plain comparison with NaN is false, which would make it equal to all numbers and
        // break sorting. Here NaN equals NaN and comes after every other number.
        if (std::isnan(a) || std::isnan(b))
            return std::isnan(a) == std::isnan(b) ? 0 : std::isnan(a) ? 1 : -1;
        return a < b ? -1 : a > b ? 1 : 0;
    }
    return Sign(NumberAsScaled(left), NumberAsScaled(right));
}

int CompareTexts(std::u16string_view a, std::u16string_view b) noexcept {
    // Compares UTF-16 units, without locale or case folding, so "Z" comes before "a".
    const int result = a.compare(b);
    return result < 0 ? -1 : result > 0 ? 1 : 0;
}

}  // namespace

int Variant::Compare(const Variant& left, const Variant& right) {
    const int left_rank = Rank(left);
    const int right_rank = Rank(right);
    if (left_rank != right_rank) return left_rank < right_rank ? -1 : 1;
    switch (left_rank) {
        case 2:
            return CompareNumbers(left, right);
        case 3:
            // Two wide texts are compared in place; copies are made only when a byte string has to
            // be converted to UTF-16 first.
            if (left.type_ != varString && right.type_ != varString) return CompareTexts(left.ws_, right.ws_);
            return CompareTexts(left.AsString(), right.AsString());
        case 4: {
            const auto& a = left.bytes_;
            const auto& b = right.bytes_;
            const size_t common = std::min(a.size(), b.size());
            // An empty vector may have a null data pointer, which memcmp must not be given even
            // for zero bytes.
            const int result = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
            if (result != 0) return result < 0 ? -1 : 1;
            return Sign(a.size(), b.size());
        }
        case 5: {
            const auto& a = left.array_;
            const auto& b = right.array_;
            // Elements decide from the first on, then the shorter array comes first, then the
            // lower low bound, so arrays with equal elements but different bounds are not equal.
            // Nested arrays recurse through Compare.
            const size_t common = std::min(a.size(), b.size());
            for (size_t i = 0; i < common; ++i)
                if (const int result = Compare(a[i], b[i]); result != 0) return result;
            if (a.size() != b.size()) return Sign(a.size(), b.size());
            return Sign(left.low_bound_, right.low_bound_);
        }
        default:
            return 0;
    }
}

// ---------------------------------------------------------------------------------------------------

std::u16string VarTypeAsText(TVarType type) {
    // Indexed by the kind number itself, so the order and the null gap at index 15 must stay:
    // ShortInt is 16 and UInt64 is 21.
    static constexpr const char16_t* kNames[] = {
        u"Empty",    u"Null",     u"Smallint", u"Integer",  u"Single",  u"Double",  u"Currency", u"Date",
        u"OleStr",   u"Dispatch", u"Error",    u"Boolean",  u"Variant", u"Unknown", u"Decimal",  nullptr,
        u"ShortInt", u"Byte",     u"Word",     u"LongWord", u"Int64",   u"UInt64"};
    // Removes the array flag, so the element kind is named first and the prefix is added below.
    const uint16_t base = type & varTypeMask;
    std::u16string name;
    if (base < std::size(kNames) && kNames[base] != nullptr)
        name = kNames[base];
    else if (base == varString)
        name = u"String";
    else if (base == varAny)
        name = u"Any";
    else if (base == varUString)
        name = u"UnicodeString";
    else if (const CustomVariantType* custom = FindCustomVariantType(static_cast<TVarType>(base)))
        name = custom->Name();
    else
        name = u"$" + IntToHex(base, 4);
    // Also applies to a kind without a name: the flag puts "Array " before its hexadecimal number.
    if ((type & varArray) != 0) name = u"Array " + name;
    return name;
}

std::u16string VarToStr(const Variant& value) { return VarToStr(value, DefaultFormatSettings()); }

std::u16string VarToStr(const Variant& value, const FormatSettings& settings) {
    // Only Null is treated specially. Empty already gives an empty text in AsString, and arrays
    // still raise.
    return value.IsNull() ? std::u16string() : value.AsString(settings);
}

}  // namespace kr::os
