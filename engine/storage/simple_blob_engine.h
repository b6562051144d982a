#pragma once
// The simple BLOB engine ("kr1xSimple"), the BLOB engine of the older table layout: each BLOB is a chain of
// "KRBH" blocks whose first block number is the BLOB number (0 is never a BLOB).
//
// BLOB block (little-endian; U = the file's usable block size):
//   0 "KRBH", 4 block number, 8 LSN,
//   16 u8  kind (first block): 0 data BLOB, 1 file BLOB, 2 BLOB link
//   17 u32 next block of the BLOB, 4294967295 in the last
//   21 u32 first block: the length (data BLOB), the name length + 1 (file BLOB), the name length + 12 (link)
//   25 u16 bytes of data held in this block (data BLOB)
//   27 ... data; a file BLOB keeps u16 name length and the name (ANSI code page), a link u32 name length,
//          the table name (ANSI code page) and the source BLOB number (u64)
// Reading walks the used counts along the chain. A write inside the data overwrites the bytes in place;
// bytes past the end fill the last block and then new blocks linked at the end of the chain. BLOB links are
// read-only like file BLOBs (10502).
//
// Every block is checked when it is fetched (10030 for BLOB number 0, 15409 beyond the file, 11896 for a
// block that is not a BLOB block of this engine); a chain that loops, a used count beyond the block, a
// name beyond the block or a chain shorter than the length raises 11896 naming the file and block.
#include <cstdint>

#include "engine/storage/blob_engine.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrSimpleBlobEngineException, EkrBaseBlobEngineException);

class TkrSimpleBlobEngine : public TkrBaseBlobEngine {
  public:
    static const Class ClassInfo;
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }
    inline static constexpr uint32_t krKindOffset = 16;
    inline static constexpr uint32_t krNextOffset = 17;
    inline static constexpr uint32_t krLengthOffset = 21;
    inline static constexpr uint32_t krUsedOffset = 25;
    inline static constexpr uint32_t krDataOffset = 27;
    inline static constexpr uint32_t krNoBlock = 0xFFFFFFFF;
    enum TkrSimpleBlobKind : uint8_t { krsbData = 0, krsbFile = 1, krsbLink = 2 };

    TkrSimpleBlobEngine(const TkrBaseBlobDescriptor* aDescriptor, std::span<TkrBlockAccess* const> aFiles,
                        TkrBaseTransaction* aTrans);

    void AddBlob(TkrBaseTransaction* aTrans, int64_t& aBlobNr) override;
    void AddBlobLink(TkrBaseTransaction* aTrans, std::u16string_view aTableName, int64_t aTableBlobNr,
                     int64_t& aBlobNr) override;
    void DeleteBlob(TkrBaseTransaction* aTrans, int64_t aBlobNr) override;
    bool FreeBlob(TkrBaseTransaction* aTrans, int64_t aBlobNr) override;
    uint32_t GetBlobLength(TkrBaseTransaction* aTrans, int64_t aBlobNr,
                           const TkrBlobLinkGetLength& aLengthMethod, uint32_t& aLength) override;
    bool IsFileBlob(TkrBaseTransaction* aTrans, int64_t aBlobNr, std::u16string& aFileName) override;
    bool IsBlobLink(TkrBaseTransaction* aTrans, int64_t aBlobNr, std::u16string& aSrcTableName,
                    int64_t& aSrcTableBlobNr) override;
    uint32_t Read(TkrBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                  const TkrBlobLinkRead& aReadMethod, os::Stream& aStream) override;
    void Truncate(TkrBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aLen) override;
    void Write(TkrBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
               const void* aBlob) override;

    // Data bytes one block holds: U - 27.
    uint32_t BlockCapacity() const noexcept { return sbeCapacity; }

  protected:
    void DoAddFileBlob(TkrBaseTransaction* aTrans, std::u16string_view aFileName, int64_t& aBlobNr) override;
    [[noreturn]] void RaiseEngine(uint32_t aCode, std::u16string_view aText,
                                  EkrBaseException::FormatArgs aArgs) const override;

  private:
    // A checked BLOB block.
    TkrHeldBlock FetchBlock(TkrBaseTransaction* aTrans, int64_t aBlobNr, TkrBlockNumber aBlock, bool aDirty);
    TkrHeldBlock NewBlock(TkrBaseTransaction* aTrans);
    void FreeChain(TkrBaseTransaction* aTrans, TkrBlockNumber aFirst);
    // The next block of a chain walked for aSteps blocks so far (11896 once the walk passes the file's
    // blocks).
    TkrBlockNumber Next(const TkrHeldBlock& aBlock, uint32_t& aSteps) const;
    // The block after aBlock in a data BLOB's chain (11896 when the chain ends there).
    TkrHeldBlock FetchData(TkrBaseTransaction* aTrans, int64_t aBlobNr, const TkrHeldBlock& aBlock,
                           uint32_t& aSteps, bool aDirty);
    uint32_t Used(const TkrHeldBlock& aBlock) const;
    [[noreturn]] void RaiseBlock(uint32_t aCode, std::u16string_view aText, TkrBlockNumber aBlock) const;
    // The stored name of a file BLOB or link (and the link's source BLOB number).
    std::u16string StoredName(const TkrHeldBlock& aFirst, int64_t* aSource) const;
    void NewNamed(TkrBaseTransaction* aTrans, uint8_t aKind, const std::string& aName, int64_t aSource,
                  int64_t& aBlobNr);

    uint32_t sbeCapacity;
};

}  // namespace kr
