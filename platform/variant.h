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
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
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
    varTypeMask = 0x0FFF,
    varArray = 0x2000,
    varByRef = 0x4000,
    varByteArray = 0x2011,
    varVariantArray = 0x200C,
};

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

    Variant(const Variant& other);
    Variant(Variant&& other) noexcept;
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept;
    ~Variant() { Destroy(); }

    // Constructors by kind.
    static Variant Null() noexcept;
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
    static Variant FromDate(DateTime value) noexcept;
    static Variant FromBoolean(bool value) noexcept { return Variant(value); }
    static Variant FromString(std::u16string value) noexcept { return Variant(std::move(value)); }
    static Variant FromOleStr(std::u16string value) noexcept;
    static Variant FromAnsiString(std::string value) noexcept;
    static Variant FromBytes(std::vector<uint8_t> bytes) noexcept { return Variant(std::move(bytes)); }
    // An array of `elements` whose first index is `low_bound`.
    static Variant ArrayOf(std::vector<Variant> elements, int32_t low_bound = 0) noexcept;
    static Variant ArrayOf(std::initializer_list<Variant> elements) {
        return ArrayOf(std::vector<Variant>(elements));
    }
    // An array with indexes low_bound..high_bound of empty values (none when high < low).
    static Variant CreateArray(int32_t low_bound, int32_t high_bound);

    TVarType Type() const noexcept { return type_; }
    bool IsEmpty() const noexcept { return type_ == varEmpty; }
    bool IsNull() const noexcept { return type_ == varNull; }
    bool IsEmptyOrNull() const noexcept { return type_ <= varNull; }
    bool IsString() const noexcept { return type_ == varUString || type_ == varOleStr || type_ == varString; }
    bool IsOrdinal() const noexcept;  // Boolean and integers
    bool IsFloat() const noexcept { return type_ == varSingle || type_ == varDouble || type_ == varCurrency; }
    bool IsNumeric() const noexcept { return IsOrdinal() || IsFloat(); }
    bool IsArray() const noexcept { return (type_ & varArray) != 0; }
    bool IsByteArray() const noexcept { return type_ == varByteArray; }

    // Conversions (see the rules above). The FormatSettings forms parse and write text with them; the
    // others use the process default.
    bool AsBoolean() const;
    int8_t AsInt8() const;
    int16_t AsInt16() const;
    int32_t AsInt32() const;
    int64_t AsInt64() const;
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

    // Direct access without conversion; the kind must match (else EVariantTypeCastError).
    const std::u16string& StringRef() const;       // varUString, varOleStr
    const std::string& AnsiStringRef() const;      // varString
    const std::vector<uint8_t>& BytesRef() const;  // byte array
    std::vector<uint8_t>& BytesRef();
    const std::vector<Variant>& ArrayRef() const;  // array of variants
    std::vector<Variant>& ArrayRef();

    // Arrays (of variants or bytes). Indexes outside the bounds raise EVariantError
    // "Variant or safe array index out of bounds"; a value that is no array raises "Variant is not an
    // array".
    int32_t ArrayLowBound() const;
    int32_t ArrayHighBound() const;
    Variant ArrayElement(int32_t index) const;
    void SetArrayElement(int32_t index, Variant value);

    // A total order for sorted lists and keys: Empty < Null < Booleans and numbers (compared by value;
    // Booleans as 0 and 1; with a floating value on either side as doubles, NaN after everything) <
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
    void Destroy() noexcept;
    template <typename Source>
    void Take(Source&& other);
    void CopyFrom(const Variant& other);
    void MoveFrom(Variant& other) noexcept;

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
