#pragma once
// The table file header: block 0 of every table file and the header formats that read and change it.
//
// A table file is a sequence of equal blocks; every block starts with the common block header
// (signature, own block number, LSN). Of a block of B bytes the owner may use U = B - E - A bytes, E the
// encryption engine's per-block reserve and A the layout's own reserve (4 in version 2: the block owner
// ID at offset U). Two layouts exist:
// - "KR!2" (version 2, every new file): block 0 keeps the block size code, U, the used-block count, the
//   engine names, the format version, a cache of up to 20 free block numbers with further free numbers
//   in a chain of "FBMH" map blocks, and a directory of named sections growing up from offset 258 while
//   their data grows down from the section top. Sub-engines may keep a sub header of their own (a
//   block laid out like block 0's section area), found by their ID through block 0's "SubHeaders"
//   section and its "CHOF" overflow chain.
// - "KR!1" (version 1, opened only): freed blocks form a "DEAD" chain, six sections lie at fixed
//   offsets, blocks carry no owner IDs.
//
// Every number read from a header, a map block or an overflow block is checked before it is used: a
// damaged or hostile file ends in 8961 (corrupt header) or 8962 (corrupt block), never in a write to
// block 0 or beyond the file's blocks. Allocation, freeing and section creation need a header fetched
// for change (9218 otherwise); all changes live in the caller's storage transaction.
//
// krRegisterTableHeaderFormats registers both layouts with the header format registry
// (buffer_manager_file.h); the server does it at start, tests in their fixtures.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/storage/buffer_manager_file.h"

namespace kr {

KR_DECLARE_EXCEPTION(Ekr1xFileHeaderAccessException, EkrFileHeaderAccessException);
KR_DECLARE_EXCEPTION(Ekr2xFileHeaderAccessException, EkrFileHeaderAccessException);

inline constexpr TkrBlockSignature krSignatureKR1{{'K', 'R', '!', '1'}};
inline constexpr TkrBlockSignature krSignatureKR2{{'K', 'R', '!', '2'}};
inline constexpr TkrBlockSignature krSignatureFBMH{{'F', 'B', 'M', 'H'}};
inline constexpr TkrBlockSignature krSignatureCHOF{{'C', 'H', 'O', 'F'}};
inline constexpr TkrBlockSignature krSignatureDEAD{{'D', 'E', 'A', 'D'}};

// The format version stamped into every file this engine creates (3.0000).
inline constexpr int32_t krTableFormatVersion = 30000;

// Block owner IDs of the header's own blocks (version 2).
inline constexpr int32_t krOwnerChildHeaderOverflow = 0x7FFFFFFE;
inline constexpr int32_t krOwnerFreeBlockMap = 0x7FFFFFFF;

// The section in which block 0 maps sub-engine IDs to sub header blocks.
inline constexpr std::string_view krSubHeadersSection = "SubHeaders";
inline constexpr uint8_t krSubHeadersSectionSize = 253;

// Offsets of the header fields (block 0), common to both layouts unless marked.
namespace krhdr {
inline constexpr uint32_t BlockSizeCode = 16;
inline constexpr uint32_t EncryptionHeaderSize = 17;  // version 2
inline constexpr uint32_t UsableSize = 20;
inline constexpr uint32_t FreeMapHead = 24;  // version 1: first freed block
inline constexpr uint32_t FreeCount = 28;    // version 1: freed blocks on the chain
inline constexpr uint32_t UsedBlocks = 32;
inline constexpr uint32_t FormatVersion = 36;
inline constexpr uint32_t EncryptionEngine = 40;
inline constexpr uint32_t StreamEngine = 72;
inline constexpr uint32_t FreeCache = 104;   // version 2
inline constexpr uint32_t SectionTop = 256;  // version 2 (block 0 and sub headers)
inline constexpr uint32_t SectionDirectory = 258;
inline constexpr uint32_t EngineNameMax = 31;
inline constexpr uint32_t FreeCacheMax = 20;
inline constexpr uint32_t FreeCacheRefill = 15;
inline constexpr uint32_t FreeCacheKeep = 5;
// Free-block map block.
inline constexpr uint32_t MapNext = 16;
inline constexpr uint32_t MapCapacity = 20;
inline constexpr uint32_t MapCount = 24;
inline constexpr uint32_t MapEntries = 28;
// Child header overflow block.
inline constexpr uint32_t OverflowNext = 16;
inline constexpr uint32_t OverflowCapacity = 20;
inline constexpr uint32_t OverflowCount = 22;
inline constexpr uint32_t OverflowPairs = 24;
// "SubHeaders" section.
inline constexpr uint32_t SubHeaderPairsMax = 31;
inline constexpr uint32_t SubHeaderFirstOverflow = 248;
inline constexpr uint32_t SubHeaderCount = 252;
// A freed block of version 1: the next freed block.
inline constexpr uint32_t DeadNext = 16;
}  // namespace krhdr

// Little-endian fields of block images.
inline uint16_t krGetU16(const void* aBlock, uint32_t aOffset) noexcept {
    const auto* p = static_cast<const uint8_t*>(aBlock) + aOffset;
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t krGetU32(const void* aBlock, uint32_t aOffset) noexcept {
    const auto* p = static_cast<const uint8_t*>(aBlock) + aOffset;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline int32_t krGetI32(const void* aBlock, uint32_t aOffset) noexcept {
    return static_cast<int32_t>(krGetU32(aBlock, aOffset));
}
inline void krPutU16(void* aBlock, uint32_t aOffset, uint16_t aValue) noexcept {
    auto* p = static_cast<uint8_t*>(aBlock) + aOffset;
    p[0] = static_cast<uint8_t>(aValue);
    p[1] = static_cast<uint8_t>(aValue >> 8);
}
inline void krPutU32(void* aBlock, uint32_t aOffset, uint32_t aValue) noexcept {
    auto* p = static_cast<uint8_t*>(aBlock) + aOffset;
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(aValue >> (8 * i));
}
inline void krPutI32(void* aBlock, uint32_t aOffset, int32_t aValue) noexcept {
    krPutU32(aBlock, aOffset, static_cast<uint32_t>(aValue));
}
// Inline: every fetch of a checked block asks, at every record of an index walk.
inline bool krHasSignature(const void* aBlock, const TkrBlockSignature& aSignature) noexcept {
    return std::memcmp(aBlock, aSignature.Chars, 4) == 0;
}
void krPutSignature(void* aBlock, const TkrBlockSignature& aSignature) noexcept;
// The first four bytes of a block as text (for messages).
std::u16string krSignatureText(const void* aBlock);

// ---- header formats ----

// Both layouts: the common fields of block 0.
class TkrCommonFileHeaderAccessFactory : public TkrBaseFileHeaderAccessFactory {
  public:
    // With a signature (a new file): lays out block 0, which must come all zeros, from the file's fields
    // (block size, format version, engine names) and sets the file's usable block size and used-block
    // count (1). Without one
    // (opening): checks the common fields and copies block size, U, used blocks, engine names and version
    // into the file; a field out of its range raises 8961.
    TkrCommonFileHeaderAccessFactory(const TkrBlockSignature& aSignature, void* aHeaderBlock,
                                     TkrBaseFile* aFile, uint32_t aAdditionalReserve);
    // The used-block count at offset 32.
    uint32_t GetUsedBlocks(const void* aHeaderBlock) override;

  protected:
    bool Creating() const noexcept { return cfhafCreating; }
    // Raises the layout's exception with 8961 and a text about the header of the file.
    [[noreturn]] virtual void RaiseCorruptHeader(std::u16string_view aWhat) const = 0;

  private:
    bool cfhafCreating;
};

// Version 1: opened, never created.
class Tkr1xFileHeaderAccessFactory : public TkrCommonFileHeaderAccessFactory {
  public:
    // Creating raises 12289 "Can't create new files with v1 header".
    Tkr1xFileHeaderAccessFactory(const TkrBlockSignature& aSignature, void* aHeaderBlock, TkrBaseFile* aFile);
    const TkrFileHeaderAccessClass* HeaderAccessClass() const override;

  protected:
    [[noreturn]] void RaiseCorruptHeader(std::u16string_view aWhat) const override;
};

// Version 2.
class Tkr2xFileHeaderAccessFactory : public TkrCommonFileHeaderAccessFactory {
  public:
    // Creating adds the encryption header size H at 17, the section top U - H - 1 at 256 and the empty
    // directory; opening checks them and the free cache count.
    Tkr2xFileHeaderAccessFactory(const TkrBlockSignature& aSignature, void* aHeaderBlock, TkrBaseFile* aFile);
    const TkrFileHeaderAccessClass* HeaderAccessClass() const override;
    // Sets the file's checksum size K from its engine; creating zero-fills the checksum area, opening
    // copies it into the file's checksum buffer. K above H raises 8961.
    void EncryptionReady(void* aHeaderBlock, bool aForCreate) override;
    // The block number check, then (aID not 0) the owner ID: 8962 with the file named.
    void VerifyID(const void* aBlock, TkrBlockNumber aBlockNum, int32_t aID) override;
    // The block number check, then block 0's signature and the owner rules of map, overflow and
    // sub-engine blocks: 8962.
    void ValidateBlock(const void* aBlock, TkrBlockNumber aBlockNum) override;
    // The owner ID at offset U.
    int32_t GetID(const void* aBlock) override;
    void SetID(void* aBlock, int32_t aID) override;
    // U - H - 1 .. U - 2 of block 0; empty when H is 0.
    TkrEncryptionHeader GetEncryptionEngineHeader(void* aHeaderBlock) override;
    // U - K - 1 when the file keeps a checksum of K bytes, else nullptr.
    uint8_t* GetTableChecksum(void* aHeaderBlock) override;

  protected:
    [[noreturn]] void RaiseCorruptHeader(std::u16string_view aWhat) const override;

  private:
    [[noreturn]] void RaiseBadBlock(std::u16string_view aText, EkrBaseException::FormatArgs aArgs) const;
    [[noreturn]] void RaiseWrongOwner(TkrBlockNumber aBlockNum, int32_t aExpected, int32_t aFound) const;
};

// ---- header access ----

class TkrCommonFileHeaderAccess : public TkrBaseFileHeaderAccess {
  public:
    using TkrBaseFileHeaderAccess::TkrBaseFileHeaderAccess;
    // The used-block count (offset 32) and the count at offset 28 (version 1: freed blocks on the chain;
    // version 2: cached free numbers); a sub header's access answers its main header's.
    uint32_t UsedBlocks() override;
    uint32_t AvailableBlocks() override;

  protected:
    // 9218 "Write failure." (as the layout's exception) unless the header is held for change.
    void RequireDirty() const;
    // Raises the layout's exception.
    [[noreturn]] virtual void Raise(uint32_t aCode, std::u16string_view aText = {},
                                    EkrBaseException::FormatArgs aArgs = {}) const = 0;
    // aNumber must name a block of the file other than block 0, else 8961 naming aWhat.
    void CheckBlockNumber(TkrBlockNumber aNumber, std::u16string_view aWhat);
    // The number of the next block appended (the used-block count grows by one; 9479 at the file's end).
    TkrBlockNumber AppendBlockNumber();
};

class Tkr1xFileHeaderAccess : public TkrCommonFileHeaderAccess {
  public:
    using TkrCommonFileHeaderAccess::TkrCommonFileHeaderAccess;
    // The first freed block when the chain is not empty, else a block appended.
    void* GetNewBlock(TkrBaseTransaction* aTransaction, int32_t aID, TkrReleaseMethod& aRelease) override;
    TkrBlockNumber AppendBlockOutsideCache(TkrBaseTransaction* aTransaction, uint32_t& aOwnerAt) override;
    // "DEAD", linked in front of the freed chain.
    void DeleteBlock(TkrBaseTransaction* aTransaction, void* aBlock) override;
    // The fixed offset of one of the six sections ("Encryption", "Stream", "AutoInc", "Record", "Blob",
    // "Indices"); any other name raises 12289.
    uint16_t RegisterHeaderSection(std::string_view aName, uint8_t aSize, bool aCreate,
                                   bool aOverwrite) override;
    // One of the six fixed sections, else nothing.
    std::optional<uint16_t> FindHeaderSection(std::string_view aName, uint8_t aSize) override;

  protected:
    [[noreturn]] void Raise(uint32_t aCode, std::u16string_view aText = {},
                            EkrBaseException::FormatArgs aArgs = {}) const override;
};

class Tkr2xFileHeaderAccess : public TkrCommonFileHeaderAccess {
  public:
    using TkrCommonFileHeaderAccess::TkrCommonFileHeaderAccess;
    // A block access with a sub-engine ID under a main block access reaches its sub header: looked up
    // (created when fetched for change) through the main header access and remembered in the block
    // access.
    void FetchHeader(TkrBaseTransaction* aTransaction) override;
    // From the free cache (refilled from the map chain when empty; an emptied map block is itself the
    // new block), else appended. Owner ID and block number are set; the rest is the caller's to format.
    // A sub header's access passes the call to its main header access.
    void* GetNewBlock(TkrBaseTransaction* aTransaction, int32_t aID, TkrReleaseMethod& aRelease) override;
    // Appended when the free cache and the map chain are empty; the owner ID goes at the usable end.
    TkrBlockNumber AppendBlockOutsideCache(TkrBaseTransaction* aTransaction, uint32_t& aOwnerAt) override;
    // Into the free cache; a full cache spills into the map chain down to 5 numbers (the freed block
    // becomes a map block when needed). A cached number's block is discarded in the transaction.
    void DeleteBlock(TkrBaseTransaction* aTransaction, void* aBlock) override;
    // The offset of the named section in the header this access holds (block 0 or a sub header).
    // Creating: 10009 for a name present (unless aOverwrite: then looked up), 9473 "File header is full".
    // Looking up: 8712 for a name missing, 8961 for another size.
    uint16_t RegisterHeaderSection(std::string_view aName, uint8_t aSize, bool aCreate,
                                   bool aOverwrite) override;
    std::optional<uint16_t> FindHeaderSection(std::string_view aName, uint8_t aSize) override;
    // Hands block 0's encryption area and the new password to the file's encryption engine.
    void ChangePassword(std::u16string_view aNewPassword) override;
    // The sub header block of sub-engine aID (on block 0's access): created when missing and
    // aTransaction is given, else a missing one raises 8961.
    TkrBlockNumber GetHeaderBlockForID(TkrBaseTransaction* aTransaction, int32_t aID);

  protected:
    [[noreturn]] void Raise(uint32_t aCode, std::u16string_view aText = {},
                            EkrBaseException::FormatArgs aArgs = {}) const override;

  private:
    struct Pair {
        int32_t ID;
        TkrBlockNumber Block;
    };
    uint32_t Usable() const noexcept { return bfhaHeaderFile->fiBlockSizeBytes; }
    uint8_t* Bytes() const noexcept { return static_cast<uint8_t*>(Header); }
    // A block of the header's own kinds, fetched with its owner ID and signature checked.
    void* FetchOwnBlock(TkrBaseTransaction* aTransaction, TkrBlockNumber aNumber, int32_t aOwner,
                        const TkrBlockSignature& aSignature, bool aMarkDirty, TkrReleaseMethod& aRelease);
    uint32_t CheckedFreeCount();
    uint32_t MapCount(const void* aMap);
    void InsertSubHeader(TkrBaseTransaction* aTransaction, uint32_t aSection, Pair aPair);
    uint16_t OverflowCount(const void* aBlock);
    // Walks the section directory: the named section's offset when present, else where a new entry goes
    // and the lowest section offset. A damaged directory or a section of another size raises 8961;
    // aRefuseFound: a section present raises 10009 first.
    struct SectionLookup {
        std::optional<uint16_t> Offset;
        uint32_t EntryAt;
        uint32_t Last;
    };
    SectionLookup LookupSection(std::string_view aName, uint8_t aSize, bool aRefuseFound);
    // The transaction the header was fetched in: the view in which the header's own blocks are read.
    TkrBaseTransaction* fTransaction = nullptr;
};

// Registers "KR!1" and "KR!2" with the header format registry (once; again after an unregistration).
void krRegisterTableHeaderFormats();
void krUnregisterTableHeaderFormats();

}  // namespace kr
