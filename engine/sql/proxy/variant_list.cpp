#include "engine/sql/proxy/variant_list.h"

#include "engine/foundation/assertions.h"

namespace kr {

template <class Interface>
TkrVariantListOf<Interface>::TkrVariantListOf(int32_t aCapacity) {
    if (aCapacity < 0) krAssertionFailure(u"krVariantList", __LINE__);
    List.resize(static_cast<size_t>(aCapacity));
}

template <class Interface>
IInterface* TkrVariantListOf<Interface>::ioFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrVariantListSimple::IID || aIID == IkrVariantList::IID || aIID == Interface::IID)
        return static_cast<Interface*>(this);
    return TkrInterfacedObject::ioFindInterface(aIID);
}

template <class Interface>
TVariantListEntry& TkrVariantListOf<Interface>::Existing(int32_t aIndex) {
    TVariantListEntry* entry = GetValuePtr(aIndex);
    if (entry == nullptr) krAssertionFailure(u"krVariantList", __LINE__);
    return *entry;
}

template <class Interface>
TVariantListEntry& TkrVariantListOf<Interface>::Entry(int32_t aIndex) {
    if (aIndex < 0 || aIndex >= GetCount()) krAssertionFailure(u"krVariantList", __LINE__);
    auto& slot = List[static_cast<size_t>(aIndex)];
    if (slot == nullptr) slot = std::make_unique<TVariantListEntry>();
    return *slot;
}

template <class Interface>
os::Variant TkrVariantListOf<Interface>::GetValue(int32_t aIndex) {
    return Existing(aIndex).V;
}

template <class Interface>
os::Variant TkrVariantListOf<Interface>::GetValue(int32_t aIndex, const TkrLocaleDescriptor*& aLocaleDesc) {
    const TVariantListEntry* entry = GetValuePtr(aIndex);
    if (entry == nullptr) {
        aLocaleDesc = nullptr;
        return os::Variant::Null();
    }
    aLocaleDesc = entry->LocaleDesc;
    return entry->V;
}

template <class Interface>
TVariantListEntry* TkrVariantListOf<Interface>::GetValuePtr(int32_t aIndex) {
    if (aIndex < 0 || aIndex >= GetCount()) return nullptr;
    return List[static_cast<size_t>(aIndex)].get();
}

template <class Interface>
void TkrVariantListOf<Interface>::SetValue(int32_t aIndex, const os::Variant& aValue,
                                           const TkrLocaleDescriptor* aLocaleDesc) {
    TVariantListEntry& entry = Entry(aIndex);
    entry.V = aValue;
    entry.LocaleDesc = aLocaleDesc;
}

template <class Interface>
void TkrVariantListOf<Interface>::SetValue(int32_t aIndex, const os::Variant& aValue) {
    Entry(aIndex).V = aValue;
}

template class TkrVariantListOf<IkrVariantList>;
template class TkrVariantListOf<IkrTypedVariantList>;

void TkrTypedVariantList::SetValue(int32_t aIndex, const os::Variant& aValue,
                                   const TkrLocaleDescriptor* aLocaleDesc, TkrFieldType aFieldType,
                                   int32_t aSize) {
    TVariantListEntry& entry = Entry(aIndex);
    entry.V = aValue;
    entry.LocaleDesc = aLocaleDesc;
    entry.ValueType = aFieldType;
    entry.ValueSize = aSize;
}

Ref<IkrVariantList> MakeVariantList(int32_t aCapacity) {
    return Ref<IkrVariantList>(static_cast<IkrVariantList*>(krNew<TkrVariantList>(aCapacity)));
}

Ref<IkrTypedVariantList> MakeTypedVariantList(int32_t aCapacity) {
    return Ref<IkrTypedVariantList>(static_cast<IkrTypedVariantList*>(krNew<TkrTypedVariantList>(aCapacity)));
}

}  // namespace kr
