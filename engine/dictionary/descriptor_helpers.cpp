#include "engine/dictionary/descriptor_helpers.h"

#include <limits>

namespace kr {

std::u16string krReplaceText(std::u16string_view aText, std::u16string_view aFrom, std::u16string_view aTo) {
    std::u16string result;
    result.reserve(aText.size());
    size_t i = 0;
    while (i < aText.size()) {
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

void krFollowListChange(int32_t& aNumber, int32_t aOld, int32_t aNew) noexcept {
    if (aOld == aNumber)
        aNumber = aNew;
    else if (aOld >= 0 && aOld < aNumber && (aNew < 0 || aNew >= aNumber))
        --aNumber;
    else if ((aOld < 0 || aOld > aNumber) && aNew >= 0 && aNew <= aNumber)
        ++aNumber;
}

void krWriteOptionalDescriptor(TkrWriter& aWriter, const TkrDictionaryItem* aItem, int32_t aClientVersion) {
    aWriter.WriteBoolean(aItem != nullptr);
    if (aItem == nullptr) return;
    aWriter.WriteString(aItem->ClassType().Name);
    aItem->SaveToWriter(aWriter, aClientVersion);
}

void krWriteSlot(TkrWriter& aWriter, std::u16string_view aIdent, const TkrDictionaryItem* aItem,
                 int32_t aClientVersion) {
    aWriter.WriteIdent(aIdent);
    krWriteOptionalDescriptor(aWriter, aItem, aClientVersion);
}

std::vector<uint8_t> krReadRawBytes(TkrReader& aReader, int64_t aCount) {
    if (aCount < 0 || aCount > std::numeric_limits<int32_t>::max() ||
        aCount > aReader.Stream().Size() - aReader.Position())
        throw os::EReadError(u"Stream read error");
    std::vector<uint8_t> bytes(static_cast<size_t>(aCount));
    if (aCount > 0) aReader.Read(bytes.data(), static_cast<int32_t>(aCount));
    return bytes;
}

}  // namespace kr
