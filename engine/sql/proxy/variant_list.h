#pragma once
// Variant lists: positional values handed between SQL nodes (the arguments of a stored procedure call, of
// SQL, stored and table functions, the local values of a context). A list has a fixed number of positions
// from its creation; each written position holds a value with the locale that governs its comparisons
// and, in the typed form, the field type and size the value is to have. A position stays empty (no entry)
// until its first write. Lists are reference-counted and handed around through their interfaces.
//
// Positions outside 0 .. count-1, and reading an entry that was never written through the operations
// that require one (GetValue(Index), GetLocale, GetType, SetValueOnly), are the caller's error: an
// internal assertion. GetValue(Index, LocaleDesc) and GetValuePtr check and answer NULL / nullptr.
// GetValueFast checks nothing.
//
// A list is used by one thread at a time.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/dictionary/field_types.h"
#include "engine/foundation/intrusive_ptr.h"
#include "engine/foundation/objects.h"
#include "platform/variant.h"

namespace kr {

class TkrLocaleDescriptor;

// One written position. A new entry holds an unassigned value, no locale, type krtBoolean (the zero
// type) and size 0.
struct TVariantListEntry {
    os::Variant V;
    const TkrLocaleDescriptor* LocaleDesc = nullptr;  // not owned
    TkrFieldType ValueType = static_cast<TkrFieldType>(0);
    int32_t ValueSize = 0;
};

class IkrVariantListSimple : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{5B0E4C61-7F3A-4D2B-9C18-2A6E1F0B3D47}");
    // A copy of the value; the entry must exist.
    virtual os::Variant GetValue(int32_t aIndex) = 0;

  protected:
    ~IkrVariantListSimple() = default;
};

class IkrVariantList : public IkrVariantListSimple {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{8D3F2A90-1C6B-4E75-B0A4-6F92C8E1D305}");
    using IkrVariantListSimple::GetValue;
    virtual int32_t GetCount() = 0;
    // A copy of the value without any check.
    virtual os::Variant GetValueFast(int32_t aIndex) = 0;
    // Value and locale of a written position; NULL and nullptr otherwise (an index out of range too).
    virtual os::Variant GetValue(int32_t aIndex, const TkrLocaleDescriptor*& aLocaleDesc) = 0;
    // The entry of a written position, else nullptr.
    virtual TVariantListEntry* GetValuePtr(int32_t aIndex) = 0;
    // The entry's locale; the entry must exist.
    virtual const TkrLocaleDescriptor* GetLocale(int32_t aIndex) = 0;
    // Makes the entry when absent; sets value and locale.
    virtual void SetValue(int32_t aIndex, const os::Variant& aValue,
                          const TkrLocaleDescriptor* aLocaleDesc) = 0;
    // Makes the entry when absent; sets the value and keeps the locale.
    virtual void SetValue(int32_t aIndex, const os::Variant& aValue) = 0;

  protected:
    ~IkrVariantList() = default;
};

class IkrTypedVariantList : public IkrVariantList {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{C41A7E28-95D3-4B0F-8E62-D17B3A9F0C84}");
    using IkrVariantList::SetValue;
    // Makes the entry when absent; sets all four fields.
    virtual void SetValue(int32_t aIndex, const os::Variant& aValue, const TkrLocaleDescriptor* aLocaleDesc,
                          TkrFieldType aFieldType, int32_t aSize) = 0;
    // The entry's field type; the entry must exist.
    virtual TkrFieldType GetType(int32_t aIndex) = 0;
    // Replaces only the value of an existing entry.
    virtual void SetValueOnly(int32_t aIndex, const os::Variant& aValue) = 0;

  protected:
    ~IkrTypedVariantList() = default;
};

// The storage and the untyped operations, over the interface the list answers.
template <class Interface>
class TkrVariantListOf : public TkrInterfacedObject, public Interface {
  public:
    explicit TkrVariantListOf(int32_t aCapacity);

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    int32_t GetCount() override { return static_cast<int32_t>(List.size()); }
    os::Variant GetValue(int32_t aIndex) override;
    os::Variant GetValueFast(int32_t aIndex) override { return List[static_cast<size_t>(aIndex)]->V; }
    os::Variant GetValue(int32_t aIndex, const TkrLocaleDescriptor*& aLocaleDesc) override;
    TVariantListEntry* GetValuePtr(int32_t aIndex) override;
    const TkrLocaleDescriptor* GetLocale(int32_t aIndex) override { return Existing(aIndex).LocaleDesc; }
    // The typed interface's SetValue with field type and size stays visible beside these two.
    using Interface::SetValue;
    void SetValue(int32_t aIndex, const os::Variant& aValue, const TkrLocaleDescriptor* aLocaleDesc) override;
    void SetValue(int32_t aIndex, const os::Variant& aValue) override;

  protected:
    ~TkrVariantListOf() override = default;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;
    // The entry of a written position; an internal assertion otherwise.
    TVariantListEntry& Existing(int32_t aIndex);
    // The entry, made when absent; an index out of range is an internal assertion.
    TVariantListEntry& Entry(int32_t aIndex);

    std::vector<std::unique_ptr<TVariantListEntry>> List;
};

class TkrVariantList final : public TkrVariantListOf<IkrVariantList> {
  public:
    using TkrVariantListOf<IkrVariantList>::TkrVariantListOf;

  private:
    ~TkrVariantList() override = default;
};

class TkrTypedVariantList final : public TkrVariantListOf<IkrTypedVariantList> {
  public:
    using TkrVariantListOf<IkrTypedVariantList>::TkrVariantListOf;
    using TkrVariantListOf<IkrTypedVariantList>::SetValue;

    void SetValue(int32_t aIndex, const os::Variant& aValue, const TkrLocaleDescriptor* aLocaleDesc,
                  TkrFieldType aFieldType, int32_t aSize) override;
    TkrFieldType GetType(int32_t aIndex) override { return Existing(aIndex).ValueType; }
    void SetValueOnly(int32_t aIndex, const os::Variant& aValue) override { Existing(aIndex).V = aValue; }

  private:
    ~TkrTypedVariantList() override = default;
};

// A new list of aCapacity empty positions.
Ref<IkrVariantList> MakeVariantList(int32_t aCapacity);
Ref<IkrTypedVariantList> MakeTypedVariantList(int32_t aCapacity);

}  // namespace kr
