#pragma once
// The one tagged value of the system: empty, null, signed and unsigned integers of each width, single,
// double, currency, date, Boolean, UTF-16 text, 8-bit text in the process's ANSI code page, byte arrays
// and arrays of variants with a lower bound. Numbers are held inline; texts and arrays by value with
// move semantics. The kind is reported with the class library's variant type numbers, which the wire
// and the stored dictionary use.
//
// Conversions follow the class library's rules:
// - Empty converts to 0, "", false and the date 0; Null converts to no other kind (only to Null and
//   to Empty): asking for any value raises EVariantTypeCastError. VarToStr gives "" for Null.
// - Floating values and currency convert to integers rounded half to even; a value outside the target
//   range raises EVariantOverflowError.
// - Booleans are -1 (true; all bits set for an unsigned target) and 0 as numbers, "True"/"False" as
//   text; numbers are true when not zero; texts "true"/"false" in any case, or numeric texts.
// - Singles show 7 significant digits as text, doubles 15 (FloatToStr); dates show as DateTimeToStr and
//   raise EConvertError outside 0001-01-01 .. 9999-12-31.
// - Text parses as an integer (decimal or "$"/"0x" hexadecimal), then as a floating-point number with
//   the settings' decimal separator; as a date with the settings' date and time formats. Text that does
//   not parse raises EVariantTypeCastError.
// - Floating values to currency round half to even to four decimals.
// Conversion errors read "Could not convert variant of type (%s) into type (%s)" and
// "Overflow while converting variant of type (%s) into type (%s)" with the type names of VarTypeAsText.
//
// Custom kinds. A higher layer may add a kind of number that the platform does not know itself (the
// dictionary's formatted BCD): it derives a CustomVariantType handler, registers it once under a kind
// number of the custom range (varFirstCustom .. varLastCustom) and makes values with Variant::FromCustom.
// The value lives out of line as a payload that the handler copies and frees, so a Variant stays 40 bytes
// and the built-in kinds keep their numbers inline. A custom value converts through its handler, ranks
// and compares with the numeric kinds, and takes its unary operators from the handler.
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/format.h"

namespace kr::os {

// Variant type numbers. A byte array is varArray | varByte, an array of variants varArray | varVariant.
enum TVarType : uint16_t {
    varEmpty = 0x0000,
    varNull = 0x0001,
    varSmallint = 0x0002,
    varInteger = 0x0003,
    varSingle = 0x0004,
    varDouble = 0x0005,
    varCurrency = 0x0006,
    varDate = 0x0007,
    varOleStr = 0x0008,
    varDispatch = 0x0009,
    varError = 0x000A,
    varBoolean = 0x000B,
    varVariant = 0x000C,
    varUnknown = 0x000D,
    varShortInt = 0x0010,
    varByte = 0x0011,
    varWord = 0x0012,
    varLongWord = 0x0013,
    varInt64 = 0x0014,
    varUInt64 = 0x0015,
    varString = 0x0100,
    varAny = 0x0101,
    varUString = 0x0102,
    // Custom kinds registered at run time (CustomVariantType). The range is the platform's own choice.
    varFirstCustom = 0x010F,
    // The dictionary's formatted BCD (the 34-byte packed decimal record); a stable number, so that it
    // may be written and compared across processes. Its handler lives with the BCD code.
    varFMTBcd = 0x010F,
    varLastCustom = 0x014E,
    varTypeMask = 0x0FFF,
    varArray = 0x2000,
    varByRef = 0x4000,
    varByteArray = 0x2011,
    varVariantArray = 0x200C,
};

// Unary operators of variants.
enum TVarOp : uint8_t { opNegate, opNot };

class Variant;

// A whole number with its sign apart, so that both the signed and the unsigned 64-bit ranges fit.
struct VarWholeNumber {
    uint64_t Magnitude = 0;
    bool Negative = false;
};

// The handler of a custom kind: the life cycle of its payloads and their conversions. One handler object
// serves every value of its kind; it must live as long as any such value (in practice, for the life of
// the process: register an object that is never destroyed). All members may be called from any thread.
class CustomVariantType {
  public:
    explicit constexpr CustomVariantType(TVarType type) noexcept : type_(type) {}
    CustomVariantType(const CustomVariantType&) = delete;
    CustomVariantType& operator=(const CustomVariantType&) = delete;

    TVarType VarType() const noexcept { return type_; }
    // The kind's name in conversion errors.
    virtual std::u16string_view Name() const noexcept = 0;

    // A new payload holding a copy of `payload`; the payload that `Destroy` frees.
    virtual void* Copy(const void* payload) const = 0;
    virtual void Destroy(void* payload) const noexcept = 0;

    // Conversions of a payload. ToInteger rounds half to even and ToCurrency to four decimals in the
    // handler's own way; both answer false when the value does not fit, and the variant then raises its
    // overflow error naming the target kind.
    virtual std::u16string ToText(const void* payload, const FormatSettings& settings) const = 0;
    virtual double ToDouble(const void* payload) const = 0;
    virtual bool ToInteger(const void* payload, VarWholeNumber& value) const = 0;
    virtual bool ToCurrency(const void* payload, Currency& value) const = 0;
    virtual bool ToBoolean(const void* payload) const = 0;
    // A new payload converted from a value of another kind (ChangeType into this kind). Never called
    // for Null.
    virtual void* FromVariant(const Variant& source, const FormatSettings& settings) const = 0;
    // -1, 0 or 1: the payload against `other`, a value of this kind or of a numeric kind (a Boolean
    // arrives as the Integer 0 or 1; NaN orders after every number).
    virtual int Compare(const void* payload, const Variant& other) const = 0;
    // Applies a unary operator to `operand`, a value of this kind; the result replaces it. The handler
    // decides which operators its kind has; the others raise EVariantError "Invalid variant operation".
    virtual void UnaryOp(Variant& operand, TVarOp op) const = 0;

  protected:
    ~CustomVariantType() = default;  // handlers are never destroyed through this type

  private:
    TVarType type_;
};

// Makes `type` known under its number so that ChangeType and VarTypeAsText find it. Registering the same
// handler again does nothing; a number outside the custom range or taken by another handler raises
// EVariantError. Lock-free: registration and look-ups may run on any thread.
void RegisterCustomVariantType(const CustomVariantType& type);
// The handler registered under `type`, or nullptr.
const CustomVariantType* FindCustomVariantType(TVarType type) noexcept;
constexpr bool IsCustomVarType(TVarType type) noexcept {
    return type >= varFirstCustom && type <= varLastCustom;
}

class Variant {
  public:
    Variant() noexcept : type_(varEmpty) { u_ = 0; }
    Variant(int value) noexcept : type_(varInteger) { i_ = value; }
    Variant(unsigned value) noexcept : type_(varLongWord) { u_ = value; }
    Variant(long value) noexcept : type_(varInt64) { i_ = value; }
    Variant(unsigned long value) noexcept : type_(varUInt64) { u_ = value; }
    Variant(long long value) noexcept : type_(varInt64) { i_ = value; }
    Variant(unsigned long long value) noexcept : type_(varUInt64) { u_ = value; }
    Variant(double value) noexcept : type_(varDouble) { d_ = value; }
    Variant(float value) noexcept : type_(varSingle) { f_ = value; }
    Variant(bool value) noexcept : type_(varBoolean) { b_ = value; }
    Variant(Currency value) noexcept : type_(varCurrency) { i_ = value.Scaled; }
    Variant(std::u16string value) noexcept : type_(varUString) {
        new (&ws_) std::u16string(std::move(value));
    }
    Variant(std::u16string_view value) : Variant(std::u16string(value)) {}
    Variant(const char16_t* value) : Variant(std::u16string(value ? value : u"")) {}
    Variant(std::vector<uint8_t> bytes) noexcept : type_(varByteArray) {
        new (&bytes_) std::vector<uint8_t>(std::move(bytes));
    }
    Variant(char16_t value) : Variant(std::u16string(1, value)) {}  // a one-character text
    Variant(const char*) = delete;  // 8-bit text must say its code page: use FromAnsiString
    Variant(char) = delete;

    // Kinds held inline (numbers, dates, Booleans, Empty, Null) copy, move and die without a call; only
    // texts, arrays and custom payloads go out of line.
    Variant(const Variant& other) : type_(other.type_), low_bound_(other.low_bound_) {
        if (HoldsInline(type_)) {
            u_ = other.u_;
        } else {
            type_ = varEmpty;
            CopyFrom(other);
        }
    }
    Variant(Variant&& other) noexcept : type_(other.type_), low_bound_(other.low_bound_) {
        if (HoldsInline(type_)) {
            u_ = other.u_;
            other.type_ = varEmpty;
            other.u_ = 0;
        } else {
            type_ = varEmpty;
            MoveFrom(other);
        }
    }
    Variant& operator=(const Variant& other) {
        if (!HoldsInline(other.type_)) return AssignOwned(other);
        SetInline(other.type_, other.u_, other.low_bound_);
        return *this;
    }
    Variant& operator=(Variant&& other) noexcept {
        if (this == &other) return *this;
        if (!HoldsInline(other.type_)) return MoveAssignOwned(other);
        const TVarType type = other.type_;
        const uint64_t bits = other.u_;
        other.type_ = varEmpty;
        other.u_ = 0;
        SetInline(type, bits, other.low_bound_);
        return *this;
    }
    ~Variant() {
        if (!HoldsInline(type_)) Release();
    }

    // Constructors by kind.
    static Variant Null() noexcept { return Variant(varNull); }
    static Variant FromInt8(int8_t value) noexcept { return Signed(varShortInt, value); }
    static Variant FromInt16(int16_t value) noexcept { return Signed(varSmallint, value); }
    static Variant FromInt32(int32_t value) noexcept { return Signed(varInteger, value); }
    static Variant FromInt64(int64_t value) noexcept { return Signed(varInt64, value); }
    static Variant FromUInt8(uint8_t value) noexcept { return Unsigned(varByte, value); }
    static Variant FromUInt16(uint16_t value) noexcept { return Unsigned(varWord, value); }
    static Variant FromUInt32(uint32_t value) noexcept { return Unsigned(varLongWord, value); }
    static Variant FromUInt64(uint64_t value) noexcept { return Unsigned(varUInt64, value); }
    static Variant FromSingle(float value) noexcept { return Variant(value); }
    static Variant FromDouble(double value) noexcept { return Variant(value); }
    static Variant FromCurrency(Currency value) noexcept { return Variant(value); }
    static Variant FromDate(DateTime value) noexcept {
        Variant v(varDate);
        v.d_ = value;
        return v;
    }
    static Variant FromBoolean(bool value) noexcept { return Variant(value); }
    static Variant FromString(std::u16string value) noexcept { return Variant(std::move(value)); }
    static Variant FromOleStr(std::u16string value) noexcept {
        Variant v(std::move(value));
        v.type_ = varOleStr;
        return v;
    }
    static Variant FromAnsiString(std::string value) noexcept;
    static Variant FromBytes(std::vector<uint8_t> bytes) noexcept { return Variant(std::move(bytes)); }
    // An array of `elements` whose first index is `low_bound`.
    static Variant ArrayOf(std::vector<Variant> elements, int32_t low_bound = 0) noexcept;
    static Variant ArrayOf(std::initializer_list<Variant> elements) {
        return ArrayOf(std::vector<Variant>(elements));
    }
    // An array with indexes low_bound..high_bound of empty values (none when high < low).
    static Variant CreateArray(int32_t low_bound, int32_t high_bound);
    // A value of a registered custom kind; the variant owns `payload` from here on (made by the handler,
    // freed with its Destroy). An unregistered handler raises EVariantError after freeing the payload.
    static Variant FromCustom(const CustomVariantType& type, void* payload);

    TVarType Type() const noexcept { return type_; }
    bool IsEmpty() const noexcept { return type_ == varEmpty; }
    bool IsNull() const noexcept { return type_ == varNull; }
    bool IsEmptyOrNull() const noexcept { return type_ <= varNull; }
    bool IsString() const noexcept { return type_ == varUString || type_ == varOleStr || type_ == varString; }
    bool IsOrdinal() const noexcept;  // Boolean and integers
    bool IsFloat() const noexcept { return type_ == varSingle || type_ == varDouble || type_ == varCurrency; }
    bool IsCustom() const noexcept { return IsCustomVarType(type_); }
    bool IsNumeric() const noexcept { return IsOrdinal() || IsFloat() || IsCustom(); }
    bool IsArray() const noexcept { return (type_ & varArray) != 0; }
    bool IsByteArray() const noexcept { return type_ == varByteArray; }

    // Conversions (see the rules above). The FormatSettings forms parse and write text with them; the
    // others use the process default.
    bool AsBoolean() const;
    int8_t AsInt8() const;
    int16_t AsInt16() const;
    int32_t AsInt32() const;
    // The commonest kinds, Integer and Int64, hold their value as it is: read without a call.
    int64_t AsInt64() const { return type_ == varInteger || type_ == varInt64 ? i_ : OtherAsInt64(); }
    uint8_t AsUInt8() const;
    uint16_t AsUInt16() const;
    uint32_t AsUInt32() const;
    uint64_t AsUInt64() const;
    float AsSingle() const;
    double AsDouble() const;
    double AsDouble(const FormatSettings& settings) const;
    Currency AsCurrency() const;
    Currency AsCurrency(const FormatSettings& settings) const;
    DateTime AsDate() const;
    DateTime AsDate(const FormatSettings& settings) const;
    std::u16string AsString() const;
    std::u16string AsString(const FormatSettings& settings) const;
    std::string AsAnsiString() const;  // in the process's ANSI code page
    // Byte arrays as they are, arrays element by element (each as an unsigned byte), 8-bit text as its
    // bytes.
    std::vector<uint8_t> AsBytes() const;
    // The value converted to another kind (VarAsType). Arrays convert only to their own kind.
    Variant ChangeType(TVarType type) const;
    Variant ChangeType(TVarType type, const FormatSettings& settings) const;

    // Makes the value a number of the kind named, in place: only a value held out of line is freed
    // first, so that a number read row after row into the same variant makes no temporary.
    void SetNull() noexcept { SetInline(varNull, 0, 0); }
    void SetBoolean(bool value) noexcept {
        SetInline(varBoolean, 0, 0);
        b_ = value;
    }
    void SetInt32(int32_t value) noexcept { SetInline(varInteger, static_cast<uint64_t>(int64_t{value}), 0); }
    void SetInt64(int64_t value) noexcept { SetInline(varInt64, static_cast<uint64_t>(value), 0); }
    void SetDouble(double value) noexcept {
        SetInline(varDouble, 0, 0);
        d_ = value;
    }
    void SetCurrency(Currency value) noexcept {
        SetInline(varCurrency, static_cast<uint64_t>(value.Scaled), 0);
    }
    // The number of a value of a signed integer kind (varSmallint, varInteger, varShortInt, varInt64),
    // and of a varDouble, without conversion; the caller has checked the kind.
    int64_t SignedBits() const noexcept { return i_; }
    double DoubleBits() const noexcept { return d_; }

    // Makes the value an empty UTF-16 text of `kind` (varUString or varOleStr) and hands out its string
    // for the caller to fill in place. A value that holds UTF-16 text already keeps its buffer, so that
    // a value read again and again into the same variant allocates only when it outgrows it. The string
    // is valid until the variant changes kind.
    std::u16string& ResetToText(TVarType kind = varOleStr);

    // Direct access without conversion; the kind must match (else EVariantTypeCastError).
    const std::u16string& StringRef() const;       // varUString, varOleStr
    const std::string& AnsiStringRef() const;      // varString
    const std::vector<uint8_t>& BytesRef() const;  // byte array
    std::vector<uint8_t>& BytesRef();
    const std::vector<Variant>& ArrayRef() const;  // array of variants
    std::vector<Variant>& ArrayRef();
    // The handler of a custom value, or nullptr for the built-in kinds.
    const CustomVariantType* CustomType() const noexcept { return IsCustom() ? custom_.type : nullptr; }
    // The payload of a value of the custom kind `type` (any other kind raises EVariantTypeCastError).
    const void* CustomRef(const CustomVariantType& type) const;
    void* CustomRef(const CustomVariantType& type);

    // Unary operators, in place. Negation: signed integers keep their kind (Int64 when the negated
    // value needs it), unsigned ones become Int64, floating kinds, dates and currency keep their kind, a
    // Boolean becomes the Integer 1 or 0, text is read as a double. Not: a Boolean inverts, integers
    // complement their bits in their own kind, text reads as an integer, else as a Boolean, the other
    // numbers are rounded to Int64 first. Empty and Null stay as they are; custom kinds ask their
    // handler; arrays raise EVariantError "Invalid variant operation", a negation out of range
    // EVariantOverflowError.
    void UnaryOp(TVarOp op);

    // Arrays (of variants or bytes). Indexes outside the bounds raise EVariantError
    // "Variant or safe array index out of bounds"; a value that is no array raises "Variant is not an
    // array".
    int32_t ArrayLowBound() const;
    int32_t ArrayHighBound() const;
    Variant ArrayElement(int32_t index) const;
    void SetArrayElement(int32_t index, Variant value);

    // A total order for sorted lists and keys: Empty < Null < Booleans and numbers (compared by value;
    // Booleans as 0 and 1; with a floating value on either side as doubles, NaN after everything;
    // custom kinds by their handler) <
    // texts (by UTF-16 code unit, 8-bit texts after decoding) < byte arrays (by bytes) < arrays (element
    // by element, then by length, then by lower bound). Answers -1, 0 or 1.
    static int Compare(const Variant& left, const Variant& right);
    friend bool operator==(const Variant& left, const Variant& right) { return Compare(left, right) == 0; }

  private:
    explicit Variant(TVarType type) noexcept : type_(type) { u_ = 0; }
    static Variant Signed(TVarType type, int64_t value) noexcept {
        Variant v(type);
        v.i_ = value;
        return v;
    }
    static Variant Unsigned(TVarType type, uint64_t value) noexcept {
        Variant v(type);
        v.u_ = value;
        return v;
    }
    // True for the kinds whose whole value is the union's eight bytes: nothing to free, copied as bits.
    static constexpr bool HoldsInline(TVarType type) noexcept {
        return type <= varUInt64 && type != varOleStr;
    }
    // Takes an inline value. The value is read before this one's storage is freed, since it may live
    // inside that storage (an element of this array).
    void SetInline(TVarType type, uint64_t bits, int32_t low_bound) noexcept {
        if (!HoldsInline(type_)) Release();
        u_ = bits;
        type_ = type;
        low_bound_ = low_bound;
    }
    void Destroy() noexcept {
        if (!HoldsInline(type_)) Release();
        type_ = varEmpty;
        u_ = 0;
    }
    int64_t OtherAsInt64() const;  // AsInt64 of the kinds other than Integer and Int64
    void Release() noexcept;       // frees what a kind not held inline owns; the kind stays as it was
    Variant& AssignOwned(const Variant& other);
    Variant& MoveAssignOwned(Variant& other) noexcept;
    template <typename Source>
    void Take(Source&& other);
    void CopyFrom(const Variant& other);
    void MoveFrom(Variant& other) noexcept;

    struct CustomValue {
        const CustomVariantType* type;
        void* payload;  // nullptr once moved away
    };

    union {
        int64_t i_;   // signed integers, currency
        uint64_t u_;  // unsigned integers
        double d_;    // double, date
        float f_;
        bool b_;
        std::u16string ws_;           // varUString, varOleStr
        std::string as_;              // varString
        std::vector<uint8_t> bytes_;  // varByteArray
        std::vector<Variant> array_;  // varVariantArray
        CustomValue custom_;          // custom kinds
    };
    TVarType type_;
    int32_t low_bound_ = 0;  // arrays of variants
};

// The type's name as the conversion errors show it ("Integer", "UnicodeString", "Array Byte", ...).
std::u16string VarTypeAsText(TVarType type);
// Text of a value with Null giving "" (AsString raises for Null).
std::u16string VarToStr(const Variant& value);
std::u16string VarToStr(const Variant& value, const FormatSettings& settings);

}  // namespace kr::os
