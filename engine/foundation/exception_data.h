#pragma once
// Exception data: a tree of named, typed values (texts, integers, Booleans, floats, variants and
// containers of further values) that an exception carries and that objects fill to describe
// themselves. Values are reference counted; a container holds its children and an uncounted pointer
// to its parent (cleared when the parent goes), so a tree lives as long as a reference to its root or
// to a value taken from it.
//
// Text form (ToString, AddToStrings): one line per value, "name: value", indented two blanks per level.
// The binary and transport forms are the exception-data stream module's; it installs its codec with
// krSetExceptionDataCodec.
#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/foundation/objects.h"

namespace kr {

namespace os {
class Variant;
class StringList;
}  // namespace os

class IkrExceptionDataContainer;

// Kinds of values (GetValueType).
enum TkrExceptionDataValueType : uint8_t {
    edvString = 0,
    edvInteger = 1,
    edvBoolean = 2,
    edvFloat = 3,
    edvVariant = 4,
    edvContainer = 5,
};

using TkrExceptionDataLineSink = std::function<void(const std::u16string&)>;

class IkrExceptionDataValue : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{5BB7DABA-7832-4C41-A52D-77C47058122F}");
    // Answered by the same interface: the internal operations are part of it here.
    static constexpr os::Guid IID_Internal = os::GuidLiteral("{1714DFA5-F882-4D63-ACBA-2C0962C3427C}");

    virtual std::u16string GetName() const = 0;
    virtual uint8_t GetValueType() const = 0;
    // Conversions. The base rules convert AsVariant with the variant's conversions; a container has no
    // variant form and raises 12289.
    virtual std::u16string AsString() const = 0;
    virtual int64_t AsInteger() const = 0;
    virtual bool AsBoolean() const = 0;
    virtual double AsFloat() const = 0;
    virtual os::Variant AsVariant() const = 0;
    // The container itself; other values raise 12289.
    virtual Ref<IkrExceptionDataContainer> AsContainer() = 0;
    // Transport text of the value (needs the installed codec; raises 12289 without it).
    virtual std::u16string Encode(int32_t aVersion) const = 0;
    // The text form: the lines of AddToStrings, each followed by CR LF.
    virtual std::u16string ToString() const = 0;
    // Passes the text-form lines one by one to aSink, indented 2 * aIndent blanks.
    virtual void AddToStrings(const TkrExceptionDataLineSink& aSink, int aIndent) const = 0;
    // The owning container; nullptr for a root (or once the owner has gone).
    virtual IkrExceptionDataContainer* GetParent() const = 0;

  protected:
    ~IkrExceptionDataValue() = default;
};

// Implemented by objects that can describe themselves into a container (any engine object may).
class IkrExceptionData {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{2630DFEE-7C87-472B-8D91-B9DB47DEB1F9}");
    // Fills aContainer; aFlag is passed through unchanged.
    virtual void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) = 0;

  protected:
    ~IkrExceptionData() = default;
};

class IkrExceptionDataContainer : public IkrExceptionDataValue {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{899B9703-1FB0-4CFD-A3A4-8E69CF131DC3}");
    static constexpr os::Guid IID_Internal = os::GuidLiteral("{FF389EF2-E31F-4527-A963-5833F4B19A09}");

    // AddValue appends a value of the matching kind with this container as its parent.
    void AddValue(std::u16string_view aName, std::u16string_view aValue) { AddStringValue(aName, aValue); }
    void AddValue(std::u16string_view aName, const char16_t* aValue) {
        AddStringValue(aName, aValue != nullptr ? std::u16string_view(aValue) : std::u16string_view());
    }
    void AddValue(std::u16string_view aName, const std::u16string& aValue) { AddStringValue(aName, aValue); }
    template <std::integral T>
    requires(!std::is_same_v<T, bool> &&
             !std::is_same_v<T, char16_t>) void AddValue(std::u16string_view aName, T aValue) {
        AddIntegerValue(aName, static_cast<int64_t>(aValue));
    }
    void AddValue(std::u16string_view aName, bool aValue) { AddBooleanValue(aName, aValue); }
    void AddValue(std::u16string_view aName, double aValue) { AddFloatValue(aName, aValue); }
    void AddValue(std::u16string_view aName, const os::Variant& aValue) { AddVariantValue(aName, aValue); }
    // An untyped pointer is kept as an integer value holding the address.
    void AddValue(std::u16string_view aName, const void* aPointer) {
        AddIntegerValue(aName, static_cast<int64_t>(reinterpret_cast<intptr_t>(aPointer)));
    }
    // An object: described by itself when it implements IkrExceptionData (a child container), else
    // its text form; a cycle or an excluded object gives a note instead (see the implementation).
    void AddValue(std::u16string_view aName, const TkrObject* aObject, bool aFlag = false) {
        AddObjectValue(aName, aObject, aFlag);
    }
    // A string list: a child container with one string value per line ("name=value" lines by name).
    void AddValue(std::u16string_view aName, const os::StringList& aList) {
        AddStringListValue(aName, aList);
    }

    virtual void AddStringValue(std::u16string_view aName, std::u16string_view aValue) = 0;
    virtual void AddIntegerValue(std::u16string_view aName, int64_t aValue) = 0;
    virtual void AddBooleanValue(std::u16string_view aName, bool aValue) = 0;
    virtual void AddFloatValue(std::u16string_view aName, double aValue) = 0;
    virtual void AddVariantValue(std::u16string_view aName, const os::Variant& aValue) = 0;
    virtual void AddObjectValue(std::u16string_view aName, const TkrObject* aObject, bool aFlag) = 0;
    virtual void AddStringListValue(std::u16string_view aName, const os::StringList& aList) = 0;
    // Appends and answers a new empty child container.
    virtual Ref<IkrExceptionDataContainer> AddContainer(std::u16string_view aName) = 0;
    virtual int GetValueCount() const = 0;
    // 0-based, in insertion order; an index out of range raises kr::os::EListError.
    virtual Ref<IkrExceptionDataValue> GetValue(int aIndex) const = 0;

    // The object this container describes (identity only; never dereferenced), or nullptr.
    virtual const void* GetForObject() const = 0;
    virtual void SetForObject(const void* aObject) = 0;

  protected:
    ~IkrExceptionDataContainer() = default;
};

// A new root container (no parent) describing aForObject, with objects not to be described anywhere
// in its tree (the list is copied; the objects are compared by address only).
Ref<IkrExceptionDataContainer> krCreateExceptionDataContainer(std::u16string_view aName,
                                                              const void* aForObject,
                                                              std::span<const void* const> aExcludedObjects);

// The transport form of values, installed by the exception-data stream module at start-up.
struct TkrExceptionDataCodec {
    std::u16string (*Encode)(const IkrExceptionDataValue& aValue, int32_t aVersion);
    Ref<IkrExceptionDataValue> (*Decode)(std::u16string_view aText);
};
void krSetExceptionDataCodec(const TkrExceptionDataCodec* aCodec);
bool krHasExceptionDataCodec();

// The value tree encoded by Encode. Raises 12289 when no codec is installed; the codec raises on bad
// text.
Ref<IkrExceptionDataValue> krDecodeExceptionDataValue(std::u16string_view aText);
// The decoded container; nullptr when no codec is installed or the value is not a container.
Ref<IkrExceptionDataContainer> krDecodeExceptionDataContainer(std::u16string_view aText);

}  // namespace kr
