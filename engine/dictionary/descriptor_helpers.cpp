/*
 * Small helpers for dictionary code: they derive class names, keep a stored list position right
 * when the list changes, pick a related item by class, and write descriptors to a stream in a
 * fixed order.
 */
#include "engine/dictionary/descriptor_helpers.h"

#include <limits>

namespace kr {

// Scans from left to right, ignores ASCII case and replaces each match; inserted text is not
// searched again.
std::u16string krReplaceText(std::u16string_view aText, std::u16string_view aFrom, std::u16string_view aTo) {
    std::u16string result;
    result.reserve(aText.size());
    size_t i = 0;
    while (i < aText.size()) {
        // An empty aFrom would match without moving i and loop forever, so it is ruled out first.
        if (!aFrom.empty() && aText.size() - i >= aFrom.size() &&
            krSameAsciiNames(aText.substr(i, aFrom.size()), aFrom)) {
            result += aTo;
            i += aFrom.size();
        } else {
            result += aText[i++];
        }
    }
    return result;
}

// Negative aOld means an insertion and negative aNew a removal. With aNumber 3, a move from 1 to 5
// gives 2, a move from 5 to 1 gives 4, and removing item 3 itself gives -1.
void krFollowListChange(int32_t& aNumber, int32_t aOld, int32_t aNew) noexcept {
    if (aOld == aNumber)
        aNumber = aNew;
    else if (aOld >= 0 && aOld < aNumber && (aNew < 0 || aNew >= aNumber))
        --aNumber;
    else if ((aOld < 0 || aOld > aNumber) && aNew >= 0 && aNew <= aNumber)
        ++aNumber;
}

// The first matching slot wins, so a derived class must be listed before its base. True may come
// with a null item; on false aDescriptor is unchanged.
bool krFindRelatedSlot(const TkrDescriptorClass& aClass, std::initializer_list<TkrRelatedSlot> aSlots,
                       TkrDictionaryItem*& aDescriptor) noexcept {
    for (const TkrRelatedSlot& slot : aSlots) {
        if (aClass.InheritsFrom(*slot.Class)) {
            aDescriptor = slot.Item;
            return true;
        }
    }
    return false;
}

// The flag comes first so that a reader knows whether a class name and content follow.
void krWriteOptionalDescriptor(TkrWriter& aWriter, const TkrDictionaryItem* aItem, int32_t aClientVersion) {
    aWriter.WriteBoolean(aItem != nullptr);
    if (aItem == nullptr) return;
    aWriter.WriteString(aItem->ClassType().Name);
    aItem->SaveToWriter(aWriter, aClientVersion);
}

void krWriteFieldEntry(TkrWriter& aWriter, const TkrFieldDescriptor& aField) {
    aWriter.WriteString(aField.ClassType().Name);
    aWriter.WriteString(aField.Name());
    aWriter.WriteString(aField.Desc());
    // Writes the type's name from the table, not its number.
    aWriter.WriteString(krFieldTypeValueNames[aField.Type()]);
    aWriter.WriteInteger(aField.Units());
    aWriter.WriteInteger(aField.DecPl());
    aWriter.WriteBoolean(aField.Required());
}

void krWriteIndexEntry(TkrWriter& aWriter, const TkrIndexDescriptor& aIndex) {
    aWriter.WriteString(aIndex.ClassType().Name);
    aWriter.WriteString(aIndex.KeyDescriptor().ClassType().Name);
    aWriter.WriteString(aIndex.Name());
    aWriter.WriteInteger(aIndex.FileNumber());
}

void krWriteSlot(TkrWriter& aWriter, std::u16string_view aIdent, const TkrDictionaryItem* aItem,
                 int32_t aClientVersion) {
    aWriter.WriteIdent(aIdent);
    krWriteOptionalDescriptor(aWriter, aItem, aClientVersion);
}

bool krRawBytesLeft(TkrReader& aReader, int64_t aCount) {
    // Compares with what remains in the stream: at position 90 of 100, a count of 10 passes and 11
    // does not.
    return aCount >= 0 && aCount <= std::numeric_limits<int32_t>::max() &&
           aCount <= aReader.Stream().Size() - aReader.Position();
}

}  // namespace kr
