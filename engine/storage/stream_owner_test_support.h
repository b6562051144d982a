#pragma once
// For the tests of stream block owners: a table file's streams made to look as earlier versions left
// them after a table was opened again, and the owners its stream blocks carry.
#include <cstring>
#include <vector>

#include "engine/storage/named_streams.h"
#include "engine/storage/table_header.h"
#include "engine/storage/test_transaction.h"

namespace kr::test {

// The owners of the file's stream blocks, in block order.
inline std::vector<int32_t> StreamBlockOwners(TkrBaseFile* aFile) {
    TkrBlockAccess access(aFile, nullptr, u"T", 0);
    std::vector<int32_t> owners;
    for (TkrBlockNumber n = 1; n < aFile->fiUsedBlocks; ++n) {
        TkrHeldBlock block;
        block.PointerSlot() = access.GetBlock(nullptr, n, 0, false, block.ReleaseSlot());
        if (krHasSignature(block.Get(), krSignatureKRSH)) owners.push_back(access.OwnerOf(block.Get()));
    }
    return owners;
}

// Whether block 0 of a "KR!2" file lists the "StreamOwners" section.
inline bool HasStreamOwnersSection(TkrBaseFile* aFile) {
    TkrBlockAccess access(aFile, nullptr, u"T", 0);
    auto header = access.HeaderAccess(nullptr, false);
    try {
        header->RegisterHeaderSection(krStreamOwnersSection, 0, false, false);
        return true;
    } catch (const EkrBaseException&) {
        return false;
    }
}

// Sets the owner of stream block aNumber, or (aNumber 0) of every stream block, to aOwner; with
// aDropSection block 0 loses the "StreamOwners" section as well (it is empty: only its directory entry
// goes). One committed transaction of aBufferManager.
inline void SetStreamBlockOwners(TkrBufferManager* aBufferManager, TkrBaseFile* aFile, TkrBlockNumber aNumber,
                                 int32_t aOwner, bool aDropSection) {
    TestTransaction t(aBufferManager);
    {
        TkrBlockAccess access(aFile, nullptr, u"T", 0);
        for (TkrBlockNumber n = 1; n < aFile->fiUsedBlocks; ++n) {
            if (aNumber != 0 && n != aNumber) continue;
            TkrHeldBlock block;
            block.PointerSlot() = access.GetBlock(&t, n, 0, true, block.ReleaseSlot());
            if (krHasSignature(block.Get(), krSignatureKRSH)) access.SetOwnerOf(block.Get(), aOwner);
        }
        if (aDropSection) {
            auto header = access.HeaderAccess(&t, true);
            auto* h = static_cast<uint8_t*>(header->Header);
            uint32_t at = krhdr::SectionDirectory;
            while (h[at] != 0) {
                const uint32_t length = h[at];
                if (length == krStreamOwnersSection.size() &&
                    std::memcmp(h + at + 1, krStreamOwnersSection.data(), length) == 0) {
                    uint32_t end = at + length + 3;
                    while (h[end] != 0) end += h[end] + 3u;
                    std::memmove(h + at, h + at + length + 3, end + 1 - (at + length + 3));
                    break;
                }
                at += length + 3;
            }
        }
    }
    t.Commit();
}

}  // namespace kr::test
