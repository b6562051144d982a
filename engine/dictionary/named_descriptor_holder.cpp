/*
 * Implements the shared list handling of the named holders. New items enter through the derived
 * class's AddNamed, whether a caller or ReadItems asks for them, while Append only stores what it
 * is given. Name lookup, removal, the duplicate check and the check for a free name all go through
 * IndexOfName, so they agree on what counts as the same name. WriteItems and ReadItems mirror each
 * other and must be changed together.
 */
#include "engine/dictionary/named_descriptor_holder.h"

#include <algorithm>

#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/dictionary/validation_descriptors.h"

namespace kr {

template <class T, class E>
TkrNamedDescriptorHolder<T, E>::TkrNamedDescriptorHolder(TkrDescriptorOwner* aParent,
                                                         std::u16string_view aDuplicateMessage,
                                                         std::u16string_view aRoleWord)
    : TkrDictionaryItem(aParent), fDuplicateMessage(aDuplicateMessage), fRoleWord(aRoleWord) {}

template <class T, class E>
TkrNamedDescriptorHolder<T, E>::~TkrNamedDescriptorHolder() {
    // The vector's own destructor promises no order among its elements, so the items are freed
    // here, last first.
    ClearItems();
}

template <class T, class E>
int32_t TkrNamedDescriptorHolder<T, E>::IndexOfName(std::u16string_view aName) const noexcept {
    // The scan goes from the front, and CheckValid depends on getting the earliest match.
    for (int32_t i = 0; i < Count(); ++i)
        if (krSameAsciiNames(fItems[i]->Name(), aName)) return i;
    return -1;
}

template <class T, class E>
void TkrNamedDescriptorHolder<T, E>::RemoveAt(int32_t aIndex) {
    // The read-only check precedes the range check, so a read-only holder refuses even a position
    // that does not exist.
    CheckReadOnly();
    if (aIndex >= 0 && aIndex < Count()) fItems.erase(fItems.begin() + aIndex);
}

template <class T, class E>
void TkrNamedDescriptorHolder<T, E>::RemoveNamed(std::u16string_view aName) {
    CheckReadOnly();
    // An unknown name gives -1, which RemoveAt ignores, so removing a missing item is no error.
    RemoveAt(IndexOfName(aName));
}

template <class T, class E>
void TkrNamedDescriptorHolder<T, E>::ClearItems() noexcept {
    while (!fItems.empty()) fItems.pop_back();
}

template <class T, class E>
void TkrNamedDescriptorHolder<T, E>::CheckNameFree(std::u16string_view aName,
                                                   std::u16string_view aMessage) const {
    if (IndexOfName(aName) >= 0) krRaiseDictionary<E>(DBIERR_NAMENOTUNIQUE, aMessage, {aName});
}

template <class T, class E>
T& TkrNamedDescriptorHolder<T, E>::Append(std::unique_ptr<T> aItem) {
    fItems.push_back(std::move(aItem));
    // The reference stays valid when the vector grows, because the vector moves the owning
    // pointers and not the items.
    return *fItems.back();
}

template <class T, class E>
void TkrNamedDescriptorHolder<T, E>::CheckValid(bool aForBuild) {
    TkrDictionaryItem::CheckValid(aForBuild);
    // Each name is looked up from the front; a hit before i means an earlier item has it too. With
    // A, b, a the lookup for i = 2 gives 0, so the check raises. An item that is unique finds
    // itself at i.
    for (int32_t i = 1; i < Count(); ++i)
        if (IndexOfName(fItems[i]->Name()) < i)
            krRaiseDictionary<E>(DBIERR_NAMENOTUNIQUE, fDuplicateMessage,
                                 {std::u16string_view(fItems[i]->Name())});
    for (const auto& item : fItems) item->CheckValid(aForBuild);
}

template <class T, class E>
bool TkrNamedDescriptorHolder<T, E>::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrDictionaryItem::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrNamedDescriptorHolder&>(aItem).fItems;
    // The four-iterator form also compares the lengths, so a list that is a prefix of the other is
    // unequal. Order counts: the same items in another sequence differ.
    return std::equal(fItems.begin(), fItems.end(), other.begin(), other.end(),
                      [](const auto& a, const auto& b) { return a->IsEqual(*b); });
}

template <class T, class E>
void TkrNamedDescriptorHolder<T, E>::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    if (aClientVersion < krClientVersion20000) krRaiseDictionary<E>(DBIERR_SERVERVERSION);
    // LoadFromReader takes this number back through krReadVersion before it reads the items.
    aWriter.WriteInteger(1);
    WriteItems(aWriter, aClientVersion);
}

template <class T, class E>
void TkrNamedDescriptorHolder<T, E>::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    krReadVersion<E>(aReader, 1, 1);
    // Loading replaces the list, whereas ReadItems alone appends to it. The old items must go
    // first, or their names would clash with those being read.
    ClearItems();
    ReadItems(aReader);
}

template <class T, class E>
void TkrNamedDescriptorHolder<T, E>::WriteItems(TkrWriter& aWriter, int32_t aClientVersion) const {
    aWriter.WriteInteger(Count());
    for (const auto& item : fItems) {
        // ReadItems needs the class and the name before the body, since it must create the item
        // before the item can load itself.
        aWriter.WriteString(item->ClassType().Name);
        aWriter.WriteString(item->Name());
        item->SaveToWriter(aWriter, aClientVersion);
    }
}

template <class T, class E>
void TkrNamedDescriptorHolder<T, E>::ReadItems(TkrReader& aReader) {
    const int32_t count = aReader.ReadInteger();
    for (int32_t i = 0; i < count; ++i) {
        // The class is read in a statement of its own because C++ does not fix the order in which
        // arguments are evaluated, and the class name precedes the item name in the stream. The
        // item joins the list before its body is read, so a failure in the body leaves it there
        // together with the items before it.
        const typename T::Class& itemClass = krReadDescriptorClass<E>(aReader, T::ClassInfo, fRoleWord);
        AddNamed(aReader.ReadString(), &itemClass).LoadFromReader(aReader);
    }
}

// The member bodies are in this source file only, so a holder for another item type needs its own
// instantiation here or it will not link.
template class TkrNamedDescriptorHolder<TkrBaseFieldValidationDescriptor,
                                        EkrFieldValidationsDescriptorException>;
template class TkrNamedDescriptorHolder<TkrBaseCustomDescriptor, EkrCustomDescsDescriptorException>;
template class TkrNamedDescriptorHolder<TkrNestedTableDescriptor, EkrTablesDescriptorException>;

}  // namespace kr
