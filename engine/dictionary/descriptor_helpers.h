#pragma once
// Small pieces that the descriptors of this folder share: replacing text without regard to ASCII case,
// the rule by which a stored list position follows a change of its list, the file-number check, the
// sub-descriptors offered to related searches, family registries (filled when first asked for), and the
// stream forms they have in common: versions and markers, sub-descriptor slots, the entries of field and
// index lists, and raw bytes whose count comes from the stream. Only the folder's .cpp files and tests
// include it.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/dictionary/ascii_names.h"
#include "engine/dictionary/dictionary_errors.h"
#include "engine/dictionary/dictionary_item.h"
#include "engine/dictionary/dictionary_messages.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/file_descriptor.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/typed_values.h"

namespace kr {

// aText with every occurrence of aFrom (ASCII case ignored) replaced by aTo.
std::u16string krReplaceText(std::u16string_view aText, std::u16string_view aFrom, std::u16string_view aTo);

// A number that stores a position in a list (field, file or index) follows a change of that list from
// position aOld to position aNew (-1: none, so (-1, n) is an insertion at n and (n, -1) a removal of n).
void krFollowListChange(int32_t& aNumber, int32_t aOld, int32_t aNew) noexcept;

// Before a change of the field list: the removal of field aNumber, which aItem reads, is refused with E
// (15502, naming the field, or its number when aItem reaches no field of that number).
template <class E, class D>
void krRefuseFieldRemoval(const D& aItem, int32_t aNumber, int32_t aOld, int32_t aNew) {
    if (aOld != aNumber || aNew >= 0) return;
    const TkrFieldDescriptor* field = aItem.Field();
    const std::u16string name = field != nullptr ? field->Name() : os::Format(u"%d", {aNumber});
    krRaiseDictionary<E>(DBIERR_KR_DICT_OBJINUSE, krsdFieldUsedByIndex, {std::u16string_view(name)});
}

// With a files descriptor related to aItem, aFileNumber must name one of its files; else E with 9999
// "Invalid file number: %d". Without one any number passes.
template <class E>
void krCheckFileNumber(const TkrDictionaryItem& aItem, int32_t aFileNumber) {
    const TkrFilesDescriptor* files = const_cast<TkrDictionaryItem&>(aItem).FindRelated<TkrFilesDescriptor>();
    if (files != nullptr && (aFileNumber < 0 || aFileNumber >= files->FileCount()))
        krRaiseDictionary<E>(DBIERR_INVALIDDESCNUM, krsdInvalidFileNumber, {aFileNumber});
}

// A sub-descriptor slot that a descriptor offers to related searches: a search for Class or one of its
// descendants is answered with Item (nullptr while the slot is empty).
struct TkrRelatedSlot {
    const TkrDescriptorClass* Class;
    TkrDictionaryItem* Item;
};

// The first step of a related search in a descriptor with sub-descriptors: when aClass derives from the
// class of one of aSlots (asked in order), aDescriptor becomes that slot's item and the answer is true.
bool krFindRelatedSlot(const TkrDescriptorClass& aClass, std::initializer_list<TkrRelatedSlot> aSlots,
                       TkrDictionaryItem*& aDescriptor) noexcept;

// Writes an optional sub-descriptor: Boolean present and, when present, its class name and body.
void krWriteOptionalDescriptor(TkrWriter& aWriter, const TkrDictionaryItem* aItem, int32_t aClientVersion);

// Whether aCount (0 or more) raw bytes are left in the reader's stream.
bool krRawBytesLeft(TkrReader& aReader, int64_t aCount);

// Reads exactly aCount raw bytes. A count below 0 or beyond the bytes left in the stream (a stored length
// that the stream cannot hold) raises E with 15498 before anything is allocated.
template <class E>
std::vector<uint8_t> krReadRawBytes(TkrReader& aReader, int64_t aCount) {
    if (!krRawBytesLeft(aReader, aCount)) krRaiseDictionary<E>(DBIERR_KR_INCOMPATSTREAM);
    std::vector<uint8_t> bytes(static_cast<size_t>(aCount));
    if (aCount > 0) aReader.Read(bytes.data(), static_cast<int32_t>(aCount));
    return bytes;
}

// One entry of a family registry: a class, under its own name or under an alias.
struct TkrRegistration {
    const TkrDescriptorClass* Class;
    std::u16string_view Alias = {};
};

// The registry of the family Tag, filled with aEntries when it is first asked for (the family's classes
// name it as their registry; other modules may add their own classes later).
template <class Tag>
TkrDescriptorRegistry& krFamilyRegistry(std::initializer_list<TkrRegistration> aEntries) {
    static TkrDescriptorRegistry registry;
    static const bool filled = [&] {
        for (const TkrRegistration& entry : aEntries) registry.Register(*entry.Class, entry.Alias);
        return true;
    }();
    (void)filled;
    return registry;
}

// Reads an identifier that must be aExpected (exactly); anything else raises E with 15498.
template <class E = EkrDictionaryItemException>
void krReadExpectedIdent(TkrReader& aReader, std::u16string_view aExpected) {
    if (aReader.NextValue() != vaIdent || aReader.ReadIdent() != aExpected)
        krRaiseDictionary<E>(DBIERR_KR_INCOMPATSTREAM);
}

// Reads a version Integer that must lie in aLowest .. aHighest; anything else raises E with 15498.
template <class E = EkrDictionaryItemException>
int32_t krReadVersion(TkrReader& aReader, int32_t aLowest, int32_t aHighest) {
    const int32_t version = aReader.ReadInteger();
    if (version < aLowest || version > aHighest) krRaiseDictionary<E>(DBIERR_KR_INCOMPATSTREAM);
    return version;
}

// The class of a sub-descriptor named in the stream, looked up in the family of aFamily, as the
// family's class type. A name the family does not know raises E with 15499 "%s class is not supported:
// %s" (aRoleWord, the name).
template <class E = EkrDictionaryItemException, class ClassT>
const ClassT& krReadDescriptorClass(TkrReader& aReader, const ClassT& aFamily,
                                    std::u16string_view aRoleWord) {
    const std::u16string name = aReader.ReadString();
    const TkrDescriptorClass* found = TkrDictionaryItem::FindDescriptorClass(aFamily, name);
    if (found == nullptr || !found->InheritsFrom(aFamily) ||
        static_cast<const ClassT*>(found)->Create == nullptr)
        krRaiseDictionary<E>(DBIERR_KR_UNSUPDICTDESCR, krsdClassNotSupported,
                             {aRoleWord, std::u16string_view(name)});
    return static_cast<const ClassT&>(*found);
}

// A slot of the stream: identifier aIdent, Boolean present and, when present, the descriptor's class name
// and body.
void krWriteSlot(TkrWriter& aWriter, std::u16string_view aIdent, const TkrDictionaryItem* aItem,
                 int32_t aClientVersion);

// Reads what krWriteOptionalDescriptor wrote: when present, the class (family of aFamily; unknown:
// 15499 as E with aRoleWord) is handed to aAdd, which creates the descriptor, and the descriptor reads
// its body. Answers whether a descriptor was present.
template <class E, class ClassT, class AddFn>
bool krReadOptionalDescriptor(TkrReader& aReader, const ClassT& aFamily, std::u16string_view aRoleWord,
                              AddFn&& aAdd) {
    if (!aReader.ReadBoolean()) return false;
    aAdd(&krReadDescriptorClass<E>(aReader, aFamily, aRoleWord)).LoadFromReader(aReader);
    return true;
}

// What a field of a field list is made from. The list gives it before the field's own record: class
// name, name, description, type name, units, decimals and required.
struct TkrFieldEntry {
    const TkrFieldDescriptor::Class* Class;
    std::u16string Name;
    std::u16string Desc;
    TkrFieldType Type;
    int32_t Units;
    int32_t DecPl;
    bool Required;
};

void krWriteFieldEntry(TkrWriter& aWriter, const TkrFieldDescriptor& aField);

// Reads what krWriteFieldEntry wrote: a class the field family does not know raises E with 15499
// ("FieldDescriptor"), an unknown type name E with 15498.
template <class E>
TkrFieldEntry krReadFieldEntry(TkrReader& aReader) {
    TkrFieldEntry entry;
    entry.Class = &krReadDescriptorClass<E>(aReader, TkrFieldDescriptor::ClassInfo, u"FieldDescriptor");
    entry.Name = aReader.ReadString();
    entry.Desc = aReader.ReadString();
    if (!krFieldTypeFromValueName(aReader.ReadString(), entry.Type))
        krRaiseDictionary<E>(DBIERR_KR_INCOMPATSTREAM);
    entry.Units = aReader.ReadInteger();
    entry.DecPl = aReader.ReadInteger();
    entry.Required = aReader.ReadBoolean();
    return entry;
}

// What an index of an index list is made from. The list gives it before the index's own record: index
// class name, key class name, name and file number.
struct TkrIndexEntry {
    const TkrIndexDescriptor::Class* IndexClass;
    const TkrBaseKeyDescriptor::Class* KeyClass;
    std::u16string Name;
    int32_t FileNumber;
};

void krWriteIndexEntry(TkrWriter& aWriter, const TkrIndexDescriptor& aIndex);

// Reads what krWriteIndexEntry wrote: classes the index and key families do not know raise E with 15499
// ("IndexDescriptor", "KeyDescriptor").
template <class E>
TkrIndexEntry krReadIndexEntry(TkrReader& aReader) {
    TkrIndexEntry entry;
    entry.IndexClass = &krReadDescriptorClass<E>(aReader, TkrIndexDescriptor::ClassInfo, u"IndexDescriptor");
    entry.KeyClass = &krReadDescriptorClass<E>(aReader, TkrBaseKeyDescriptor::ClassInfo, u"KeyDescriptor");
    entry.Name = aReader.ReadString();
    entry.FileNumber = aReader.ReadInteger();
    return entry;
}

// Reads a slot written by krWriteSlot: the identifier must be aIdent (else 15498 as E), then as
// krReadOptionalDescriptor with aIdent as the role word.
template <class E, class ClassT, class AddFn>
bool krReadSlot(TkrReader& aReader, std::u16string_view aIdent, const ClassT& aFamily, AddFn&& aAdd) {
    krReadExpectedIdent<E>(aReader, aIdent);
    return krReadOptionalDescriptor<E>(aReader, aFamily, aIdent, std::forward<AddFn>(aAdd));
}

// Reads a slot that always holds aItem: the identifier, a true flag and exactly aItem's class (else
// 15498 as E; a class the family does not know: 15499), then aItem's body.
template <class E>
void krReadFixedSlot(TkrReader& aReader, std::u16string_view aIdent, TkrDictionaryItem& aItem) {
    krReadExpectedIdent<E>(aReader, aIdent);
    if (!aReader.ReadBoolean()) krRaiseDictionary<E>(DBIERR_KR_INCOMPATSTREAM);
    const std::u16string name = aReader.ReadString();
    const TkrDescriptorClass* found = TkrDictionaryItem::FindDescriptorClass(aItem.ClassType(), name);
    if (found == nullptr)
        krRaiseDictionary<E>(DBIERR_KR_UNSUPDICTDESCR, krsdClassNotSupported,
                             {aIdent, std::u16string_view(name)});
    if (found != &aItem.ClassType()) krRaiseDictionary<E>(DBIERR_KR_INCOMPATSTREAM);
    aItem.LoadFromReader(aReader);
}

}  // namespace kr
