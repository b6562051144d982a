#include "engine/storage/simple_blob_engine.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/storage/table_header.h"
#include "platform/codepage.h"
#include "platform/stream.h"

namespace kr {

namespace {
constexpr TkrBlockSignature kBlobSignature{{'K', 'R', 'B', 'H'}};
constexpr TkrBlockSignature kClearedSignature{{0, 0, 0, 0}};
constexpr uint32_t kMaxLength = 0x7FFFFFFF;
}  // namespace

const TkrBaseBlobEngine::Class TkrSimpleBlobEngine::ClassInfo{
    {u"TkrSimpleBlobEngine", &TkrBaseBlobEngine::ClassInfo, &TkrBaseBlobEngine::GetList, nullptr, nullptr},
    &Class::Make<TkrSimpleBlobEngine>};

TkrSimpleBlobEngine::TkrSimpleBlobEngine(const TkrBaseBlobDescriptor* aDescriptor,
                                         std::span<TkrBlockAccess* const> aFiles, TkrBaseTransaction*)
    : TkrBaseBlobEngine(aDescriptor, aFiles), sbeCapacity(bbeBlobFile->fiBlockSizeBytes() - krDataOffset) {}

void TkrSimpleBlobEngine::RaiseEngine(uint32_t aCode, std::u16string_view aText,
                                      EkrBaseException::FormatArgs aArgs) const {
    throw EkrSimpleBlobEngineException(aCode, aText, aArgs);
}

void TkrSimpleBlobEngine::RaiseBlock(uint32_t aCode, std::u16string_view aText, TkrBlockNumber aBlock) const {
    RaiseEngine(aCode, std::u16string(aText) + u" [%s, block %d]", {bbeBlobFile->fiName(), aBlock});
    krRaiseRoutineReturned();
}

TkrHeldBlock TkrSimpleBlobEngine::FetchBlock(TkrBaseTransaction* aTrans, int64_t aBlobNr,
                                             TkrBlockNumber aBlock, bool aDirty) {
    if (aBlobNr <= 0 || aBlobNr >= krNoBlock)
        RaiseBlob(DBIERR_INVALIDBLOBHANDLE, u"Number is not a valid KorvidDB BLOB number", aBlobNr);
    // The first block is the BLOB number itself; a later one comes from the chain in the file.
    if (aBlock == aBlobNr)
        CheckBlobBlock(aTrans, aBlobNr, aBlock);
    else if (aBlock == 0 || !bbeBlobFile->ValidBlock(aBlock, aTrans))
        RaiseBlock(DBIERR_KR_BADBLOCKNR, u"Block number is either < 0, or >= number of blocks in file",
                   aBlock);
    TkrHeldBlock held;
    held.PointerSlot() = bbeBlobFile->GetBlock(aTrans, aBlock, 0, aDirty, held.ReleaseSlot());
    if (!krHasSignature(held.Get(), kBlobSignature) || krBlockNumberOf(held.Get()) != aBlock)
        RaiseEngine(DBIERR_BLOBERR, u"Block just read from file is not a valid BLOB data block [%s, %d]",
                    {bbeBlobFile->fiName(), aBlock});
    return held;
}

TkrBlockNumber TkrSimpleBlobEngine::Next(const TkrHeldBlock& aBlock, uint32_t& aSteps) const {
    const TkrBaseFile* file = bbeBlobFile->_File();
    if (++aSteps > file->ChainStepLimit())
        RaiseBlock(DBIERR_BLOBERR, u"The block chain of the BLOB loops", krBlockNumberOf(aBlock.Get()));
    return krGetU32(aBlock.Get(), krNextOffset);
}

TkrHeldBlock TkrSimpleBlobEngine::FetchData(TkrBaseTransaction* aTrans, int64_t aBlobNr,
                                            const TkrHeldBlock& aBlock, uint32_t& aSteps, bool aDirty) {
    const TkrBlockNumber next = Next(aBlock, aSteps);
    if (next == krNoBlock)
        RaiseBlock(DBIERR_BLOBERR, u"The block chain of the BLOB is shorter than its length",
                   static_cast<TkrBlockNumber>(aBlobNr));
    return FetchBlock(aTrans, aBlobNr, next, aDirty);
}

uint32_t TkrSimpleBlobEngine::Used(const TkrHeldBlock& aBlock) const {
    const uint32_t used = krGetU16(aBlock.Get(), krUsedOffset);
    if (used > sbeCapacity)
        RaiseBlock(DBIERR_BLOBERR, u"A BLOB block holds more than it can", krBlockNumberOf(aBlock.Get()));
    return used;
}

TkrHeldBlock TkrSimpleBlobEngine::NewBlock(TkrBaseTransaction* aTrans) {
    std::unique_ptr<TkrBaseFileHeaderAccess> header = bbeBlobFile->HeaderAccess(aTrans, true);
    TkrHeldBlock held;
    held.PointerSlot() = header->GetNewBlock(aTrans, bseID, held.ReleaseSlot());
    uint8_t* b = held.Bytes();
    krPutSignature(b, kBlobSignature);
    b[krKindOffset] = krsbData;
    krPutU32(b, krNextOffset, krNoBlock);
    krPutU32(b, krLengthOffset, 0);
    krPutU16(b, krUsedOffset, 0);
    return held;
}

void TkrSimpleBlobEngine::FreeChain(TkrBaseTransaction* aTrans, TkrBlockNumber aFirst) {
    std::unique_ptr<TkrBaseFileHeaderAccess> header = bbeBlobFile->HeaderAccess(aTrans, true);
    uint32_t steps = 0;
    for (TkrBlockNumber block = aFirst; block != krNoBlock;) {
        TkrHeldBlock held = FetchBlock(aTrans, aFirst, block, true);
        block = Next(held, steps);
        // A freed block must not read as a BLOB any more, whatever the header format does with it.
        krPutSignature(held.Get(), kClearedSignature);
        header->DeleteBlock(aTrans, held.Get());
    }
}

void TkrSimpleBlobEngine::AddBlob(TkrBaseTransaction* aTrans, int64_t& aBlobNr) {
    TkrHeldBlock held = NewBlock(aTrans);
    aBlobNr = krBlockNumberOf(held.Get());
}

void TkrSimpleBlobEngine::NewNamed(TkrBaseTransaction* aTrans, uint8_t aKind, const std::string& aName,
                                   int64_t aSource, int64_t& aBlobNr) {
    const uint32_t lengthBytes = aKind == krsbFile ? 2 : 4;
    const uint32_t need = lengthBytes + static_cast<uint32_t>(aName.size()) + (aKind == krsbLink ? 8 : 0);
    if (need > sbeCapacity || aName.size() > 0xFFFF)
        RaiseEngine(DBIERR_KR_BLOBTOOBIG, u"The name does not fit a BLOB block [%s]",
                    {bbeBlobFile->fiName()});
    TkrHeldBlock held = NewBlock(aTrans);
    uint8_t* b = held.Bytes();
    b[krKindOffset] = aKind;
    const auto length = static_cast<uint32_t>(aName.size());
    krPutU32(b, krLengthOffset, aKind == krsbFile ? length + 1 : length + 12);
    if (aKind == krsbFile)
        krPutU16(b, krDataOffset, static_cast<uint16_t>(length));
    else
        krPutU32(b, krDataOffset, length);
    std::memcpy(b + krDataOffset + lengthBytes, aName.data(), length);
    if (aKind == krsbLink) {
        krPutU32(b, krDataOffset + lengthBytes + length, static_cast<uint32_t>(aSource));
        krPutU32(b, krDataOffset + lengthBytes + length + 4,
                 static_cast<uint32_t>(static_cast<uint64_t>(aSource) >> 32));
    }
    aBlobNr = krBlockNumberOf(b);
}

void TkrSimpleBlobEngine::DoAddFileBlob(TkrBaseTransaction* aTrans, std::u16string_view aFileName,
                                        int64_t& aBlobNr) {
    bool lossy = false;
    const std::string name = os::Utf16ToCodePage(aFileName, os::CP_ACP, &lossy);
    if (lossy)
        RaiseEngine(DBIERR_KR_FILEBLOBOPEN,
                    u"File BLOB name \"%s\" cannot be kept in the ANSI code page [%s]",
                    {aFileName, bbeBlobFile->fiName()});
    NewNamed(aTrans, krsbFile, name, 0, aBlobNr);
}

void TkrSimpleBlobEngine::AddBlobLink(TkrBaseTransaction* aTrans, std::u16string_view aTableName,
                                      int64_t aTableBlobNr, int64_t& aBlobNr) {
    NewNamed(aTrans, krsbLink, os::Utf16ToCodePage(aTableName, os::CP_ACP), aTableBlobNr, aBlobNr);
}

std::u16string TkrSimpleBlobEngine::StoredName(const TkrHeldBlock& aFirst, int64_t* aSource) const {
    const uint8_t* b = aFirst.Bytes();
    const bool file = b[krKindOffset] == krsbFile;
    const uint32_t lengthBytes = file ? 2 : 4;
    const uint32_t length = file ? krGetU16(b, krDataOffset) : krGetU32(b, krDataOffset);
    if (static_cast<uint64_t>(lengthBytes) + length + (file ? 0 : 8) > sbeCapacity)
        RaiseBlock(DBIERR_BLOBERR, u"The name of a file BLOB or link runs past its block",
                   krBlockNumberOf(b));
    const auto* name = reinterpret_cast<const char*>(b + krDataOffset + lengthBytes);
    if (aSource != nullptr)
        *aSource = static_cast<int64_t>(
            static_cast<uint64_t>(krGetU32(b, krDataOffset + lengthBytes + length)) |
            static_cast<uint64_t>(krGetU32(b, krDataOffset + lengthBytes + length + 4)) << 32);
    return os::CodePageToUtf16(std::string_view(name, length), os::CP_ACP);
}

void TkrSimpleBlobEngine::DeleteBlob(TkrBaseTransaction* aTrans, int64_t aBlobNr) {
    FetchBlock(aTrans, aBlobNr, static_cast<TkrBlockNumber>(aBlobNr), false);
    FreeChain(aTrans, static_cast<TkrBlockNumber>(aBlobNr));
}

bool TkrSimpleBlobEngine::FreeBlob(TkrBaseTransaction* aTrans, int64_t aBlobNr) {
    {
        TkrHeldBlock first = FetchBlock(aTrans, aBlobNr, static_cast<TkrBlockNumber>(aBlobNr), false);
        if (krGetU32(first.Get(), krLengthOffset) != 0) return false;
    }
    FreeChain(aTrans, static_cast<TkrBlockNumber>(aBlobNr));
    return true;
}

uint32_t TkrSimpleBlobEngine::GetBlobLength(TkrBaseTransaction* aTrans, int64_t aBlobNr,
                                            const TkrBlobLinkGetLength& aLengthMethod, uint32_t& aLength) {
    aLength = 0;
    TkrHeldBlock first = FetchBlock(aTrans, aBlobNr, static_cast<TkrBlockNumber>(aBlobNr), false);
    switch (first.Bytes()[krKindOffset]) {
        case krsbData:
            aLength = krGetU32(first.Get(), krLengthOffset);
            return 0;
        case krsbFile: {
            const std::u16string name = StoredName(first, nullptr);
            first.Reset();
            return GetFileBlobLength(name, aLength);
        }
        case krsbLink: {
            int64_t source = 0;
            const std::u16string name = StoredName(first, &source);
            first.Reset();
            if (!aLengthMethod)
                return EkrBaseException::krSetMessage(DBIERR_BLOBERR, u"BLOB links cannot be resolved here");
            return aLengthMethod(name, source, aLength);
        }
        default:
            RaiseBlock(DBIERR_BLOBERR, u"The BLOB has an invalid kind", static_cast<TkrBlockNumber>(aBlobNr));
    }
}

bool TkrSimpleBlobEngine::IsFileBlob(TkrBaseTransaction* aTrans, int64_t aBlobNr, std::u16string& aFileName) {
    aFileName.clear();
    TkrHeldBlock first = FetchBlock(aTrans, aBlobNr, static_cast<TkrBlockNumber>(aBlobNr), false);
    if (first.Bytes()[krKindOffset] != krsbFile) return false;
    aFileName = StoredName(first, nullptr);
    return true;
}

bool TkrSimpleBlobEngine::IsBlobLink(TkrBaseTransaction* aTrans, int64_t aBlobNr,
                                     std::u16string& aSrcTableName, int64_t& aSrcTableBlobNr) {
    aSrcTableName.clear();
    aSrcTableBlobNr = 0;
    TkrHeldBlock first = FetchBlock(aTrans, aBlobNr, static_cast<TkrBlockNumber>(aBlobNr), false);
    if (first.Bytes()[krKindOffset] != krsbLink) return false;
    aSrcTableName = StoredName(first, &aSrcTableBlobNr);
    return true;
}

uint32_t TkrSimpleBlobEngine::Read(TkrBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset,
                                   uint32_t aLen, const TkrBlobLinkRead& aReadMethod, os::Stream& aStream) {
    if (aLen == 0) return 0;
    TkrHeldBlock block = FetchBlock(aTrans, aBlobNr, static_cast<TkrBlockNumber>(aBlobNr), false);
    const uint8_t kind = block.Bytes()[krKindOffset];
    if (kind == krsbFile || kind == krsbLink) {
        int64_t source = 0;
        const std::u16string name = StoredName(block, &source);
        block.Reset();
        if (kind == krsbFile) return ReadFileBlob(name, aOffset, aLen, aStream);
        if (!aReadMethod)
            return EkrBaseException::krSetMessage(DBIERR_BLOBERR, u"BLOB links cannot be resolved here");
        return aReadMethod(name, source, aOffset, aLen, aStream);
    }
    if (kind != krsbData)
        RaiseBlock(DBIERR_BLOBERR, u"The BLOB has an invalid kind", static_cast<TkrBlockNumber>(aBlobNr));
    const uint32_t length = krGetU32(block.Get(), krLengthOffset);
    if (aOffset >= length) return 0;
    uint32_t left = std::min(aLen, length - aOffset);
    uint64_t position = 0;  // of the current block's first byte
    uint32_t steps = 0;
    for (;;) {
        const uint32_t used = Used(block);
        if (aOffset < position + used) {
            const auto from = static_cast<uint32_t>(std::max<uint64_t>(aOffset, position) - position);
            const uint32_t n = std::min(left, used - from);
            aStream.WriteBuffer(block.Bytes() + krDataOffset + from, n);
            left -= n;
            if (left == 0) return 0;
        }
        position += used;
        block = FetchData(aTrans, aBlobNr, block, steps, false);
    }
}

void TkrSimpleBlobEngine::Truncate(TkrBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aLen) {
    TkrHeldBlock first = FetchBlock(aTrans, aBlobNr, static_cast<TkrBlockNumber>(aBlobNr), true);
    const uint8_t kind = first.Bytes()[krKindOffset];
    if (kind == krsbFile || kind == krsbLink)
        RaiseBlob(DBIERR_READONLYFLD, u"Cannot write to a file BLOB", aBlobNr);
    if (kind != krsbData)
        RaiseBlock(DBIERR_BLOBERR, u"The BLOB has an invalid kind", static_cast<TkrBlockNumber>(aBlobNr));
    const uint32_t length = krGetU32(first.Get(), krLengthOffset);
    if (length == aLen) return;
    if (aLen > length)
        RaiseOffset(DBIERR_INVALIDBLOBLEN, u"Truncate length is greater than length of BLOB", aBlobNr, aLen,
                    length);
    krPutU32(first.Get(), krLengthOffset, aLen);
    TkrHeldBlock other;
    uint8_t* block = first.Bytes();
    uint64_t total = 0;
    uint32_t steps = 0;
    for (;;) {
        TkrHeldBlock& held = other ? other : first;
        const uint32_t used = Used(held);
        if (total + used >= aLen) {
            krPutU16(block, krUsedOffset, static_cast<uint16_t>(aLen - total));
            const TkrBlockNumber rest = Next(held, steps);
            krPutU32(block, krNextOffset, krNoBlock);
            other.Reset();
            first.Reset();
            if (rest != krNoBlock) FreeChain(aTrans, rest);
            return;
        }
        total += used;
        other = FetchData(aTrans, aBlobNr, held, steps, true);
        block = other.Bytes();
    }
}

void TkrSimpleBlobEngine::Write(TkrBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                const void* aBlob) {
    TkrHeldBlock first = FetchBlock(aTrans, aBlobNr, static_cast<TkrBlockNumber>(aBlobNr), true);
    const uint8_t kind = first.Bytes()[krKindOffset];
    const uint32_t length = krGetU32(first.Get(), krLengthOffset);
    const uint64_t newLength = std::max<uint64_t>(static_cast<uint64_t>(aOffset) + aLen, length);
    if (newLength > kMaxLength) throw EkrSimpleBlobEngineException(DBIERR_KR_BLOBTOOBIG);
    if (kind == krsbFile || kind == krsbLink)
        RaiseBlob(DBIERR_READONLYFLD, u"Cannot write to a file BLOB", aBlobNr);
    if (kind != krsbData)
        RaiseBlock(DBIERR_BLOBERR, u"The BLOB has an invalid kind", static_cast<TkrBlockNumber>(aBlobNr));
    if (aOffset > length)
        RaiseOffset(DBIERR_INVALIDBLOBOFFSET, u"Offset value is greater than the length of the BLOB", aBlobNr,
                    aOffset, length);
    if (aLen == 0) return;
    const auto* source = static_cast<const uint8_t*>(aBlob);
    TkrHeldBlock other;
    uint64_t position = 0;  // of the current block's first byte
    uint32_t steps = 0;
    // The block whose data reaches the offset (at the end of a block the next one, unless it is the last).
    for (;;) {
        TkrHeldBlock& held = other ? other : first;
        const uint32_t used = Used(held);
        const TkrBlockNumber next = krGetU32(held.Get(), krNextOffset);
        if (aOffset < position + used || next == krNoBlock) break;
        position += used;
        Next(held, steps);
        other = FetchBlock(aTrans, aBlobNr, next, true);
    }
    auto at = static_cast<uint32_t>(aOffset - position);
    uint32_t left = aLen;
    for (;;) {
        TkrHeldBlock& held = other ? other : first;
        uint8_t* b = held.Bytes();
        const uint32_t used = Used(held);
        const TkrBlockNumber next = krGetU32(b, krNextOffset);
        const uint32_t room = next == krNoBlock ? sbeCapacity - at : used - at;
        const uint32_t n = std::min(left, room);
        std::memcpy(b + krDataOffset + at, source, n);
        if (at + n > used) krPutU16(b, krUsedOffset, static_cast<uint16_t>(at + n));
        source += n;
        left -= n;
        if (left == 0) break;
        at = 0;
        if (next == krNoBlock) {
            TkrHeldBlock added = NewBlock(aTrans);
            krPutU32(b, krNextOffset, krBlockNumberOf(added.Get()));
            other = std::move(added);
        } else {
            Next(held, steps);
            other = FetchBlock(aTrans, aBlobNr, next, true);
        }
    }
    if (newLength > length) krPutU32(first.Get(), krLengthOffset, static_cast<uint32_t>(newLength));
}

}  // namespace kr
