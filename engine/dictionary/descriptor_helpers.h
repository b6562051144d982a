#pragma once
// Small pieces that the descriptors of this folder share: replacing text without regard to ASCII case,
// the rule by which a stored list position follows a change of its list, the file-number check, family
// registries, sub-descriptor slots in the stream, and reading raw bytes whose count comes from the
// stream. Only the folder's .cpp files include it.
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
#include "engine/dictionary/file_descriptor.h"
#include "engine/foundation/typed_values.h"

namespace kr {

// aText with every occurrence of aFrom (ASCII case ignored) replaced by aTo.
std::u16string krReplaceText(std::u16string_view aText, std::u16string_view aFrom, std::u16string_view aTo);

// A number that stores a position in a list (field, file or index) follows a change of that list from
// position aOld to position aNew (-1: none, so (-1, n) is an insertion at n and (n, -1) a removal of n).
void krFollowListChange(int32_t& aNumber, int32_t aOld, int32_t aNew) noexcept;

// With a files descriptor related to aItem, aFileNumber must name one of its files; else E with 9999
// "Invalid file number: %d". Without one any number passes.
template <class E>
void krCheckFileNumber(const TkrDictionaryItem& aItem, int32_t aFileNumber) {
    const TkrFilesDescriptor* files = const_cast<TkrDictionaryItem&>(aItem).FindRelated<TkrFilesDescriptor>();
    if (files != nullptr && (aFileNumber < 0 || aFileNumber >= files->FileCount()))
        krRaiseDictionary<E>(DBIERR_INVALIDDESCNUM, krsdInvalidFileNumber, {aFileNumber});
}

// Writes an optional sub-descriptor: Boolean present and, when present, its class name and body.
void krWriteOptionalDescriptor(TkrWriter& aWriter, const TkrDictionaryItem* aItem, int32_t aClientVersion);

// Reads exactly aCount raw bytes. A count below 0 or beyond the bytes left in the stream raises the
// reader's error before anything is allocated.
std::vector<uint8_t> krReadRawBytes(TkrReader& aReader, int64_t aCount);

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
