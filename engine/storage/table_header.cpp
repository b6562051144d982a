/*
 * Reads, checks and changes the header block of table files in two layouts, one with fixed
 * sections and one with a section directory. A factory per file writes or validates the common
 * fields on creation or opening and fills in the file's sizes, on which the later offsets depend.
 * Header accesses then work on a fetched header: they hand out and take back blocks, and find or
 * register sections. In the second layout an engine can have a sub header block, located through
 * sorted ID lists in block 0 and an overflow chain. Block management in a sub header is forwarded
 * to the main header.
 */
#include "engine/storage/table_header.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/storage/block_encryption.h"
#include "platform/codepage.h"
#include "platform/format.h"
#include "platform/text.h"

namespace kr {

namespace {

using FormatArgs = EkrBaseException::FormatArgs;

// ASCII letters compared without regard to case (section names).
bool SameAsciiText(std::string_view a, std::string_view b) noexcept {
    // Only a to z are folded, independent of any locale: 'a' (97) becomes 'A' (65), while bytes
    // above 127 must match exactly.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// An engine name field: a length byte and up to 31 ANSI characters.
void PutEngineName(uint8_t* aField, std::u16string_view aName) {
    // An empty name skips the conversion and leaves just a zero length byte. The field has no
    // terminator, so readers must go by the length byte.
    std::string ansi = aName.empty() ? std::string() : os::Utf16ToCodePage(aName, os::CP_ACP);
    // Cutting the name here keeps the length byte within EngineNameMax; the opening path refuses
    // any header with a greater length.
    if (ansi.size() > krhdr::EngineNameMax) ansi.resize(krhdr::EngineNameMax);
    aField[0] = static_cast<uint8_t>(ansi.size());
    std::memcpy(aField + 1, ansi.data(), ansi.size());
}

// Bytes of the file's encryption engine reserved at the end of every block.
uint32_t EncryptionReserve(TkrBaseFile* aFile) {
    // The result depends on the file's block size and engine name, so both must be set in aFile
    // before this is called. Without an engine nothing is reserved.
    if (aFile->fiEncryptionEngineName.empty()) return 0;
    return TkrBaseEncryptionEngine::ReservedSpacePerBlock(aFile->fiEncryptionEngineName, aFile->fiForServer,
                                                          aFile->BlockBytes());
}

// An all-zero signature is how callers ask for an existing header to be opened; any other value
// asks for a new header with that signature.
bool IsZeroSignature(const TkrBlockSignature& aSignature) noexcept {
    return aSignature.Chars[0] == 0 && aSignature.Chars[1] == 0 && aSignature.Chars[2] == 0 &&
           aSignature.Chars[3] == 0;
}

// Ends the free map chain and, when the file sets no maximum, bounds the block numbers that can be
// appended. The sub header overflow chain ends with 0 instead.
constexpr uint32_t kNoBlock = krNoBlockNumber;

// The version 1 sections at fixed offsets of block 0.
struct FixedSection {
    std::string_view Name;
    uint16_t Offset;
};
// Version 1 has no directory, so this table is the complete set of sections it can answer. The
// offsets are part of the file layout and cannot move without making existing files unreadable.
constexpr FixedSection kV1Sections[] = {{"Encryption", 256}, {"Stream", 512}, {"AutoInc", 768},
                                        {"Record", 1024},    {"Blob", 1280},  {"Indices", 1536}};

}  // namespace

// Exactly four bytes are copied, without a terminator, and nothing is required of the block's
// alignment.
void krPutSignature(void* aBlock, const TkrBlockSignature& aSignature) noexcept {
    std::memcpy(aBlock, aSignature.Chars, 4);
}

// Each byte becomes one UTF-16 unit without a code page, so error messages can show the signature
// of a damaged block whatever bytes it holds.
std::u16string krSignatureText(const void* aBlock) {
    const auto* p = static_cast<const uint8_t*>(aBlock);
    std::u16string text;
    for (int i = 0; i < 4; ++i) text += static_cast<char16_t>(p[i]);
    return text;
}

// ---- the common header fields ----

TkrCommonFileHeaderAccessFactory::TkrCommonFileHeaderAccessFactory(const TkrBlockSignature& aSignature,
                                                                   void* aHeaderBlock, TkrBaseFile* aFile,
                                                                   uint32_t aAdditionalReserve)
    : TkrBaseFileHeaderAccessFactory(aSignature, aHeaderBlock, aFile),
      cfhafCreating(!IsZeroSignature(aSignature)) {
    // With a signature the constructor writes a new header from aFile's settings; without one it
    // goes the other way and fills aFile from the header. In both cases fiBlockSizeBytes ends up
    // as the block size less the encryption reserve and aAdditionalReserve.
    auto* h = static_cast<uint8_t*>(aHeaderBlock);
    if (cfhafCreating) {
        if (aFile->fiBlockSize >= krBlockSizeCount) krAssertionFailure(u"krsrFileHeader", __LINE__);
        // The block comes zeroed (see TkrBaseFile::AddHeader): only the fields are written.
        krPutSignature(h, aSignature);
        h[krhdr::BlockSizeCode] = aFile->fiBlockSize;
        // With 4096-byte blocks, no encryption and an additional reserve of 4, this gives 4092,
        // which leaves bytes 4092 to 4095 for the owner ID.
        const uint32_t usable = aFile->BlockBytes() - EncryptionReserve(aFile) - aAdditionalReserve;
        krPutU32(h, krhdr::UsableSize, usable);
        // The chain needs an explicit end marker because the zeroed block would otherwise name
        // block 0. The free count is not written: its zero already means that nothing is free.
        krPutU32(h, krhdr::FreeMapHead, kNoBlock);
        // Block 0 itself is the one used block, so the first appended block gets number 1.
        krPutU32(h, krhdr::UsedBlocks, 1);
        krPutI32(h, krhdr::FormatVersion, aFile->fiKorvidVersion);
        PutEngineName(h + krhdr::EncryptionEngine, aFile->fiEncryptionEngineName);
        PutEngineName(h + krhdr::StreamEngine, aFile->fiStreamEngineName);
        aFile->fiUsedBlocks = aFile->fiTransUsedBlocks = 1;
        aFile->fiBlockSizeBytes = usable;
        return;
    }
    // Opening: only the first 4096 bytes are read yet.
    const uint8_t code = h[krhdr::BlockSizeCode];
    // The code is checked before it is cast and used for any size. On failure fiBlockSize is set
    // to a valid value before the exception leaves.
    if (code >= krBlockSizeCount) {
        aFile->fiBlockSize = krbs4k;
        throw EkrFileHeaderAccessException(
            DBIERR_HEADERCORRUPT, u"The header of \"%s\" names no valid block size", {aFile->FileName()});
    }
    // Both length bytes are checked before a name is read, since a length above EngineNameMax
    // would make the conversion below run past the field.
    for (const uint32_t field : {krhdr::EncryptionEngine, krhdr::StreamEngine}) {
        if (h[field] > krhdr::EngineNameMax)
            throw EkrFileHeaderAccessException(DBIERR_HEADERCORRUPT,
                                               u"The header of \"%s\" holds an engine name that is too long",
                                               {aFile->FileName()});
    }
    // Block size and engine name must be in place before the usable size is checked further down:
    // BlockBytes and EncryptionReserve work from them.
    aFile->fiBlockSize = static_cast<TkrBlockSize>(code);
    auto name = [h](uint32_t aField) {
        return os::CodePageToUtf16(std::string_view(reinterpret_cast<const char*>(h + aField + 1), h[aField]),
                                   os::CP_ACP);
    };
    aFile->fiEncryptionEngineName = name(krhdr::EncryptionEngine);
    aFile->fiStreamEngineName = name(krhdr::StreamEngine);
    aFile->fiKorvidVersion = krGetI32(h, krhdr::FormatVersion);
    const uint32_t used = krGetU32(h, krhdr::UsedBlocks);
    // Block 0 is always counted, so even an otherwise empty table has a count of 1.
    if (used == 0)
        throw EkrFileHeaderAccessException(DBIERR_HEADERCORRUPT, u"The header of \"%s\" counts no blocks",
                                           {aFile->FileName()});
    const uint32_t usable = krGetU32(h, krhdr::UsableSize);
    // The stored value must match the computed one exactly, because the owner ID, the encryption
    // header and the sections are all located from the usable size. A 4096-byte block without
    // encryption and with 4 additional bytes must therefore state 4092.
    if (usable != aFile->BlockBytes() - EncryptionReserve(aFile) - aAdditionalReserve)
        throw EkrFileHeaderAccessException(
            DBIERR_HEADERCORRUPT,
            u"The usable block size in the header of \"%s\" does not fit its block size",
            {aFile->FileName()});
    // The counts and the usable size reach the file only after every check above has passed; the
    // block size, engine names and version are already set when one of the later checks throws.
    aFile->fiUsedBlocks = aFile->fiTransUsedBlocks = used;
    aFile->fiBlockSizeBytes = usable;
}

uint32_t TkrCommonFileHeaderAccessFactory::GetUsedBlocks(const void* aHeaderBlock) {
    return krGetU32(aHeaderBlock, krhdr::UsedBlocks);
}

// ---- version 1 ----

namespace {

class Tkr1xFileHeaderAccessFactoryClass : public TkrFileHeaderAccessFactoryClass {
  public:
    std::u16string_view ClassName() const override { return u"Tkr1xFileHeaderAccessFactory"; }
    std::unique_ptr<TkrBaseFileHeaderAccessFactory> Create(const TkrBlockSignature& aSignature,
                                                           void* aHeaderBlock,
                                                           TkrBaseFile* aFile) const override {
        return std::make_unique<Tkr1xFileHeaderAccessFactory>(aSignature, aHeaderBlock, aFile);
    }
    // Only building is refused. For any other purpose the check passes, so existing version 1
    // tables remain usable.
    void CheckDictionary(TkrDataDictionary*, bool aForBuild) const override {
        if (aForBuild)
            throw Ekr1xFileHeaderAccessException(DBIERR_NOTSUPPORTED,
                                                 u"Can't create new files with v1 header");
    }
};

class Tkr2xFileHeaderAccessFactoryClass : public TkrFileHeaderAccessFactoryClass {
  public:
    std::u16string_view ClassName() const override { return u"Tkr2xFileHeaderAccessFactory"; }
    std::unique_ptr<TkrBaseFileHeaderAccessFactory> Create(const TkrBlockSignature& aSignature,
                                                           void* aHeaderBlock,
                                                           TkrBaseFile* aFile) const override {
        return std::make_unique<Tkr2xFileHeaderAccessFactory>(aSignature, aHeaderBlock, aFile);
    }
    // Room for the 32-bit owner ID behind the usable bytes. It must equal the reserve that the
    // Tkr2xFileHeaderAccessFactory constructor passes to its base, or sizes computed from the two
    // would differ.
    int32_t GetAdditionalReservedSpace() const override { return 4; }
};

// Registration passes the addresses of these objects, so they need static storage.
const Tkr1xFileHeaderAccessFactoryClass kFormat1x;
const Tkr2xFileHeaderAccessFactoryClass kFormat2x;

// Creation is refused before the common fields are written.
const TkrBlockSignature& RefuseCreation(const TkrBlockSignature& aSignature) {
    // The check wraps the argument of the base constructor because the base runs before the
    // derived body: a check in the body would come after the header and the file's counts had been
    // changed.
    if (!IsZeroSignature(aSignature))
        throw Ekr1xFileHeaderAccessException(DBIERR_NOTSUPPORTED, u"Can't create new files with v1 header");
    return aSignature;
}

}  // namespace

Tkr1xFileHeaderAccessFactory::Tkr1xFileHeaderAccessFactory(const TkrBlockSignature& aSignature,
                                                           void* aHeaderBlock, TkrBaseFile* aFile)
    : TkrCommonFileHeaderAccessFactory(RefuseCreation(aSignature), aHeaderBlock, aFile, 0) {}

// A record insert takes the header once: its access is made without the heap.
static_assert(sizeof(Tkr1xFileHeaderAccess) <= TkrFileHeaderScope::kRoom);
static_assert(sizeof(Tkr2xFileHeaderAccess) <= TkrFileHeaderScope::kRoom);

const TkrFileHeaderAccessClass* Tkr1xFileHeaderAccessFactory::HeaderAccessClass() const {
    static constexpr std::u16string_view kName = u"Tkr1xFileHeaderAccess";
    return krHeaderAccessClassOf<Tkr1xFileHeaderAccess>(kName);
}

void Tkr1xFileHeaderAccessFactory::RaiseCorruptHeader(std::u16string_view aWhat) const {
    throw Ekr1xFileHeaderAccessException(DBIERR_HEADERCORRUPT, u"%s in the header of \"%s\"",
                                         {aWhat, bfhafFile->FileName()});
}

// ---- version 2 ----

Tkr2xFileHeaderAccessFactory::Tkr2xFileHeaderAccessFactory(const TkrBlockSignature& aSignature,
                                                           void* aHeaderBlock, TkrBaseFile* aFile)
    : TkrCommonFileHeaderAccessFactory(aSignature, aHeaderBlock, aFile, 4) {
    auto* h = static_cast<uint8_t*>(aHeaderBlock);
    const uint32_t usable = aFile->fiBlockSizeBytes;
    if (Creating()) {
        // The cast to 16 bits below follows from the field's width. The reserve lies inside the
        // usable size, unlike the per-block encryption reserve, which was already taken off it.
        const uint32_t reserved = aFile->fiEncryptionEngineName.empty()
                                      ? 0
                                      : TkrBaseEncryptionEngine::ReservedHeaderSpace(
                                            aFile->fiEncryptionEngineName, aFile->fiForServer);
        krPutU16(h, krhdr::EncryptionHeaderSize, static_cast<uint16_t>(reserved));
        // With 4092 usable bytes and 64 reserved the top is 4027: sections grow down from there,
        // the encryption header fills 4027 to 4090, and byte 4091 stays unused.
        krPutU16(h, krhdr::SectionTop, static_cast<uint16_t>(usable - reserved - 1));
        // A zero length byte ends the directory, so this makes it an empty one.
        h[krhdr::SectionDirectory] = 0;
        return;
    }
    const uint32_t reserved = krGetU16(h, krhdr::EncryptionHeaderSize);
    // The section area must keep room for the directory's end, and the top must fit 16 bits.
    if (reserved + krhdr::SectionDirectory + 2 > usable || usable - reserved - 1 > 0xFFFF)
        RaiseCorruptHeader(u"The encryption header size");
    // The top of block 0 stays where creation put it. Registering a section changes the directory
    // and its data, never this field, so anything but the computed value is damage.
    if (krGetU16(h, krhdr::SectionTop) != usable - reserved - 1) RaiseCorruptHeader(u"The section top");
    // The count serves as an index into the free block cache, so a larger one would lead past its
    // end.
    if (krGetU32(h, krhdr::FreeCount) > krhdr::FreeCacheMax) RaiseCorruptHeader(u"The free block count");
}

const TkrFileHeaderAccessClass* Tkr2xFileHeaderAccessFactory::HeaderAccessClass() const {
    // A name of known length: the class is asked for at every header access, which should not count the
    // name's characters each time.
    static constexpr std::u16string_view kName = u"Tkr2xFileHeaderAccess";
    return krHeaderAccessClassOf<Tkr2xFileHeaderAccess>(kName);
}

void Tkr2xFileHeaderAccessFactory::RaiseCorruptHeader(std::u16string_view aWhat) const {
    throw Ekr2xFileHeaderAccessException(DBIERR_HEADERCORRUPT, u"%s in the header of \"%s\" is damaged",
                                         {aWhat, bfhafFile->FileName()});
}

void Tkr2xFileHeaderAccessFactory::RaiseBadBlock(std::u16string_view aText, FormatArgs aArgs) const {
    throw Ekr2xFileHeaderAccessException(DBIERR_FILECORRUPT, aText, aArgs);
}

void Tkr2xFileHeaderAccessFactory::EncryptionReady(void* aHeaderBlock, bool aForCreate) {
    TkrBaseFile* file = bfhafFile;
    // The checksum occupies the last bytes of the encryption header area and so cannot be larger
    // than that area. Without an encryption engine its size is 0.
    const uint32_t size =
        file->fiEncryptionEngine ? file->fiEncryptionEngine->ClassType()->beeChecksumSize() : 0;
    if (size > krGetU16(aHeaderBlock, krhdr::EncryptionHeaderSize))
        RaiseCorruptHeader(u"The table checksum area");
    // Must be set before GetTableChecksum is called, which finds the area by this size and answers
    // null when it is 0.
    file->fiCheckSumSize = size;
    uint8_t* area = GetTableChecksum(aHeaderBlock);
    if (area == nullptr) {
        file->fiChecksum.clear();
        return;
    }
    // A new table starts with a zero checksum both in the block and in the file's copy taken on
    // the next line.
    if (aForCreate) std::memset(area, 0, size);
    file->fiChecksum.assign(area, area + size);
}

void Tkr2xFileHeaderAccessFactory::VerifyID(const void* aBlock, TkrBlockNumber aBlockNum, int32_t aID) {
    CheckBlockNumber(aBlock, aBlockNum, aID);
    // An expected ID of 0 means that any owner will do; only the block number is then checked.
    if (aID == 0) return;
    const int32_t owner = Tkr2xFileHeaderAccessFactory::GetID(aBlock);
    if (owner != aID) RaiseWrongOwner(aBlockNum, aID, owner);
}

void Tkr2xFileHeaderAccessFactory::RaiseWrongOwner(TkrBlockNumber aBlockNum, int32_t aExpected,
                                                   int32_t aFound) const {
    RaiseBadBlock(u"Expected BlockOwnerID %d but found %d in file \"%s\" for block %d",
                  {aExpected, aFound, bfhafFile->FileName(), aBlockNum});
}

void Tkr2xFileHeaderAccessFactory::ValidateBlock(const void* aBlock, TkrBlockNumber aBlockNum) {
    // The number check of the base comes first. Block 0 is then judged by its signature alone, and
    // its owner field is not looked at.
    TkrBaseFileHeaderAccessFactory::ValidateBlock(aBlock, aBlockNum);
    if (aBlockNum == 0) {
        if (!krHasSignature(aBlock, krSignatureKR2))
            RaiseBadBlock(u"Block 0 has not the correct signature", {});
        return;
    }
    // The two special owners are tested before the range check, so they are never compared with
    // fiMaxID. Each must come with its own signature. Owner 0 passes the range check, as it must
    // for freed blocks, whose owner DeleteBlock sets to 0.
    const int32_t owner = GetID(aBlock);
    if (owner == krOwnerChildHeaderOverflow) {
        if (!krHasSignature(aBlock, krSignatureCHOF))
            RaiseBadBlock(
                u"Block %d in file \"%s\" has the BlockOwnerID of a child header overflow block but has a "
                u"signature of \"%s\"",
                {aBlockNum, bfhafFile->FileName(), krSignatureText(aBlock)});
    } else if (owner == krOwnerFreeBlockMap) {
        if (!krHasSignature(aBlock, krSignatureFBMH))
            RaiseBadBlock(
                u"Block %d in file \"%s\" has the BlockOwnerID of the free block map but has a signature "
                u"of \"%s\"",
                {aBlockNum, bfhafFile->FileName(), krSignatureText(aBlock)});
    } else if (owner < 0 || owner > bfhafFile->fiMaxID) {
        RaiseBadBlock(
            u"Expected BlockOwnerID smaller or equal to %d but found %d in file \"%s\" for block %d. The "
            u"header signature is \"%s\"",
            {bfhafFile->fiMaxID, owner, bfhafFile->FileName(), aBlockNum,
             krSignatureText(bfhafFile->fiHeaderSignature.Chars)});
    }
}

int32_t Tkr2xFileHeaderAccessFactory::GetID(const void* aBlock) {
    // The ID lies directly behind the usable bytes, in the 4 bytes of additional reserve. The
    // file's fiBlockSizeBytes must therefore be set first; with 4092 it is read from offset 4092.
    return krGetI32(aBlock, bfhafFile->fiBlockSizeBytes);
}

void Tkr2xFileHeaderAccessFactory::SetID(void* aBlock, int32_t aID) {
    krPutI32(aBlock, bfhafFile->fiBlockSizeBytes, aID);
}

TkrEncryptionHeader Tkr2xFileHeaderAccessFactory::GetEncryptionEngineHeader(void* aHeaderBlock) {
    const uint32_t size = krGetU16(aHeaderBlock, krhdr::EncryptionHeaderSize);
    if (size == 0) return {};
    // Starts at the section top, since the constructor sets that to the same usable - size - 1.
    // The result points into aHeaderBlock and is valid only while that block is held.
    return TkrEncryptionHeader(static_cast<uint8_t*>(aHeaderBlock) + bfhafFile->fiBlockSizeBytes - size - 1,
                               size);
}

uint8_t* Tkr2xFileHeaderAccessFactory::GetTableChecksum(void* aHeaderBlock) {
    // The size comes from the file, not from the header, so before EncryptionReady has set it the
    // answer does not describe this table.
    const uint32_t size = bfhafFile->fiCheckSumSize;
    if (size == 0) return nullptr;
    return static_cast<uint8_t*>(aHeaderBlock) + bfhafFile->fiBlockSizeBytes - size - 1;
}

// ---- header access: common ----

uint32_t TkrCommonFileHeaderAccess::UsedBlocks() {
    // The block count is kept in the main header only, so an access to a sub header asks the main
    // one. The field at this offset in a sub header block is not maintained.
    if (TkrBaseFileHeaderAccess* main = MainHeader()) return main->UsedBlocks();
    return krGetU32(Header, krhdr::UsedBlocks);
}

uint32_t TkrCommonFileHeaderAccess::AvailableBlocks() {
    if (TkrBaseFileHeaderAccess* main = MainHeader()) return main->AvailableBlocks();
    // In version 1 this counts the whole chain of freed blocks. In version 2 it counts just the
    // numbers cached in the header; those in free block map blocks are not included.
    return krGetU32(Header, krhdr::FreeCount);
}

void TkrCommonFileHeaderAccess::RequireDirty() const {
    // Changes to a header that was not fetched for writing are refused here, before any byte of it
    // is touched.
    if (!bfhaIsDirty) Raise(DBIERR_WRITEERR);
}

void TkrCommonFileHeaderAccess::CheckBlockNumber(TkrBlockNumber aNumber, std::u16string_view aWhat) {
    // Block 0 is the header and can be neither free nor a map block, so 0 is as invalid as a
    // number past the end. With 10 used blocks, 1 to 9 pass.
    if (aNumber == 0 || aNumber >= UsedBlocks())
        Raise(DBIERR_HEADERCORRUPT, u"%s names block %d, which is not a block of \"%s\"",
              {aWhat, aNumber, bfhaHeaderFile->FileName()});
}

// Works on this access's own header without forwarding, so it must be reached only through methods
// that have already passed the call to the main header.
TkrBlockNumber TkrCommonFileHeaderAccess::AppendBlockNumber() {
    TkrBaseFile* file = bfhaHeaderFile;
    const TkrBlockNumber number = krGetU32(Header, krhdr::UsedBlocks);
    // Without a maximum in the file the limit is kNoBlock, which must never become a real block
    // number because it marks the end of a chain.
    const uint32_t greatest = file->fiMaxBlocks != 0 ? file->fiMaxBlocks : kNoBlock;
    if (number >= greatest) Raise(DBIERR_TABLEFULL);
    // Numbers start at 0, so the old count is the new number: with 7 blocks in use the answer is 7
    // and the count becomes 8. Only fiTransUsedBlocks follows; fiUsedBlocks is left as it was.
    krPutU32(Header, krhdr::UsedBlocks, number + 1);
    file->fiTransUsedBlocks = number + 1;
    return number;
}

// ---- header access: version 1 ----

void Tkr1xFileHeaderAccess::Raise(uint32_t aCode, std::u16string_view aText, FormatArgs aArgs) const {
    if (aText.empty()) throw Ekr1xFileHeaderAccessException(aCode);
    throw Ekr1xFileHeaderAccessException(aCode, aText, aArgs);
}

// Takes the most recently freed block from the chain if there is one, otherwise appends. Version 1
// blocks carry no owner, so aID is not stored. A reused block still has its DEAD signature and
// link, which the caller must overwrite.
void* Tkr1xFileHeaderAccess::GetNewBlock(TkrBaseTransaction* aTransaction, int32_t aID,
                                         TkrReleaseMethod& aRelease) {
    if (TkrBaseFileHeaderAccess* main = MainHeader()) return main->GetNewBlock(aTransaction, aID, aRelease);
    RequireDirty();
    TkrHeldBlock block;
    const uint32_t freed = krGetU32(Header, krhdr::FreeCount);
    // The count, not the head, decides whether the chain is empty; the head is not read when the
    // count is 0.
    if (freed != 0) {
        const TkrBlockNumber number = krGetU32(Header, krhdr::FreeMapHead);
        CheckBlockNumber(number, u"The freed block chain");
        block.PointerSlot() = bfhaBlockAccess->GetBlock(aTransaction, number, 0, true, block.ReleaseSlot());
        // Checked before the header changes, since the next head is read out of this very block. A
        // block that is not freed would put arbitrary bytes at the head of the chain.
        if (!krHasSignature(block.Get(), krSignatureDEAD))
            Raise(DBIERR_FILECORRUPT, u"Block %d of the freed block chain of \"%s\" is not a freed block",
                  {number, bfhaHeaderFile->FileName()});
        krPutU32(Header, krhdr::FreeMapHead, krGetU32(block.Get(), krhdr::DeadNext));
        krPutU32(Header, krhdr::FreeCount, freed - 1);
    } else {
        const TkrBlockNumber number = AppendBlockNumber();
        block.PointerSlot() =
            bfhaHeaderFile->fiBufMgr->AddBlock(bfhaHeaderFile, aTransaction, number, block.ReleaseSlot());
        krPutU32(block.Get(), krBlockHeaderNumberOffset, number);
    }
    return block.Take(aRelease);
}

TkrBlockNumber Tkr1xFileHeaderAccess::AppendBlockOutsideCache(TkrBaseTransaction* aTransaction,
                                                              uint32_t& aOwnerAt) {
    if (TkrBaseFileHeaderAccess* main = MainHeader())
        return main->AppendBlockOutsideCache(aTransaction, aOwnerAt);
    RequireDirty();
    // Offset 0 tells the caller that there is no owner field to fill in. The answer 0 means that
    // no block was appended because freed blocks exist; it cannot be mistaken for a new block, as
    // block 0 is the header.
    aOwnerAt = 0;
    return krGetU32(Header, krhdr::FreeCount) == 0 ? AppendBlockNumber() : 0;
}

void Tkr1xFileHeaderAccess::DeleteBlock(TkrBaseTransaction* aTransaction, void* aBlock) {
    if (TkrBaseFileHeaderAccess* main = MainHeader()) return main->DeleteBlock(aTransaction, aBlock);
    RequireDirty();
    const TkrBlockNumber number = krBlockNumberOf(aBlock);
    CheckBlockNumber(number, u"A block to free");
    // The freed block becomes the head of the chain and must be held for writing by the caller.
    // With head 5 and count 2, freeing block 9 stores 5 as its link, makes 9 the head and raises
    // the count to 3. The old head must be read before it is replaced.
    krPutSignature(aBlock, krSignatureDEAD);
    krPutU32(aBlock, krhdr::DeadNext, krGetU32(Header, krhdr::FreeMapHead));
    krPutU32(Header, krhdr::FreeMapHead, number);
    krPutU32(Header, krhdr::FreeCount, krGetU32(Header, krhdr::FreeCount) + 1);
}

std::optional<uint16_t> Tkr1xFileHeaderAccess::FindHeaderSection(std::string_view aName, uint8_t) {
    // The size argument is ignored: the layout is fixed and stores no sizes to compare with.
    for (const FixedSection& section : kV1Sections)
        if (SameAsciiText(section.Name, aName)) return section.Offset;
    return std::nullopt;
}

uint16_t Tkr1xFileHeaderAccess::RegisterHeaderSection(std::string_view aName, uint8_t aSize, bool aCreate,
                                                      bool) {
    // Asking to create does not add anything in version 1: a known name gets its fixed offset, an
    // unknown one raises an exception. The request still needs a writable header.
    if (aCreate) RequireDirty();
    if (const std::optional<uint16_t> offset = FindHeaderSection(aName, aSize)) return *offset;
    throw Ekr1xFileHeaderAccessException(DBIERR_NOTSUPPORTED,
                                         u"Custom HeaderSections are not supported in a v1 header");
}

// ---- header access: version 2 ----

void Tkr2xFileHeaderAccess::Raise(uint32_t aCode, std::u16string_view aText, FormatArgs aArgs) const {
    if (aText.empty()) throw Ekr2xFileHeaderAccessException(aCode);
    throw Ekr2xFileHeaderAccessException(aCode, aText, aArgs);
}

void Tkr2xFileHeaderAccess::FetchHeader(TkrBaseTransaction* aTransaction) {
    // Kept for GetHeaderBlockForID, which uses it to read the overflow chain when it is called
    // without a transaction of its own.
    fTransaction = aTransaction;
    TkrBlockAccess* access = bfhaBlockAccess;
    if (access->HeaderBlock() == 0 && access->ID() != 0 && MainHeader() != nullptr) {
        auto* main = static_cast<Tkr2xFileHeaderAccess*>(MainHeader());
        // The sub header's number is looked up once and then remembered in the access. Passing the
        // transaction only for writing matters: it permits the main header to create a missing sub
        // header, whereas a reader gets an exception.
        access->SetHeaderBlock(main->GetHeaderBlockForID(bfhaIsDirty ? aTransaction : nullptr, access->ID()));
    }
    // Block 0 is fetched with 0, which accepts any owner. A sub header must carry the ID of its
    // engine, which catches a list entry that points to another engine's block.
    const int32_t id = access->HeaderBlock() == 0 ? 0 : access->ID();
    Header = access->GetBlock(aTransaction, access->HeaderBlock(), id, bfhaIsDirty, bfhaRelease);
    if (!krHasSignature(Header, krSignatureKR2))
        Raise(DBIERR_HEADERCORRUPT, u"Header block %d of \"%s\" has not the signature of a header",
              {access->HeaderBlock(), bfhaHeaderFile->FileName()});
}

void* Tkr2xFileHeaderAccess::FetchOwnBlock(TkrBaseTransaction* aTransaction, TkrBlockNumber aNumber,
                                           int32_t aOwner, const TkrBlockSignature& aSignature,
                                           bool aMarkDirty, TkrReleaseMethod& aRelease) {
    CheckBlockNumber(aNumber,
                     aOwner == krOwnerFreeBlockMap ? u"The free block map" : u"The sub header overflow");
    void* block = bfhaBlockAccess->GetBlock(aTransaction, aNumber, aOwner, aMarkDirty, aRelease);
    if (!krHasSignature(block, aSignature)) {
        // The caller's pointer slot is assigned only when this method returns, so a caller that
        // sees the exception holds no pointer to release. The block is therefore released here,
        // and the method is cleared so that it does not run a second time.
        aRelease(block);
        aRelease.Clear();
        Raise(DBIERR_FILECORRUPT, u"Block %d of \"%s\" is not a \"%s\" block",
              {aNumber, bfhaHeaderFile->FileName(), krSignatureText(aSignature.Chars)});
    }
    return block;
}

uint32_t Tkr2xFileHeaderAccess::CheckedFreeCount() {
    // Checked again on use because the count indexes the cache in the header for reading as well
    // as for writing.
    const uint32_t count = krGetU32(Header, krhdr::FreeCount);
    if (count > krhdr::FreeCacheMax)
        Raise(DBIERR_HEADERCORRUPT, u"The free block count in the header of \"%s\" is damaged",
              {bfhaHeaderFile->FileName()});
    return count;
}

uint32_t Tkr2xFileHeaderAccess::MapCount(const void* aMap) {
    const uint32_t count = krGetU32(aMap, krhdr::MapCount);
    // Each entry takes 4 bytes. A greater count would make GetNewBlock read, and DeleteBlock
    // write, past the usable part of the map block.
    if (count > (Usable() - krhdr::MapEntries) / 4)
        Raise(DBIERR_FILECORRUPT, u"The free block map block %d of \"%s\" is damaged",
              {krBlockNumberOf(aMap), bfhaHeaderFile->FileName()});
    return count;
}

// Looks for a block in the header's cache, then in the free block map, and appends to the file
// last. The number and owner are set on return, but the rest of the content is up to the caller:
// an emptied map block still holds its old signature and data.
void* Tkr2xFileHeaderAccess::GetNewBlock(TkrBaseTransaction* aTransaction, int32_t aID,
                                         TkrReleaseMethod& aRelease) {
    if (TkrBaseFileHeaderAccess* main = MainHeader()) return main->GetNewBlock(aTransaction, aID, aRelease);
    RequireDirty();
    uint8_t* h = Bytes();
    uint32_t count = CheckedFreeCount();
    TkrHeldBlock block;
    TkrBlockNumber number = 0;
    if (count == 0) {
        // Refill the cache from the head of the map chain.
        while (count < krhdr::FreeCacheRefill && krGetU32(h, krhdr::FreeMapHead) != kNoBlock) {
            const TkrBlockNumber head = krGetU32(h, krhdr::FreeMapHead);
            TkrHeldBlock map;
            map.PointerSlot() = FetchOwnBlock(aTransaction, head, krOwnerFreeBlockMap, krSignatureFBMH, true,
                                              map.ReleaseSlot());
            const uint32_t entries = MapCount(map.Get());
            const uint32_t moved = std::min(krhdr::FreeCacheRefill - count, entries);
            for (uint32_t i = 0; i < moved; ++i) {
                // Entries are taken from the end of the list, so the remaining ones need not be
                // moved and lowering the count is enough. With 100 entries and 20 to move, entries
                // 80 to 99 are copied and 80 remain.
                const TkrBlockNumber free =
                    krGetU32(map.Get(), krhdr::MapEntries + 4 * (entries - moved + i));
                CheckBlockNumber(free, u"The free block map");
                krPutU32(h, krhdr::FreeCache + 4 * (count + i), free);
            }
            count += moved;
            krPutU32(map.Get(), krhdr::MapCount, entries - moved);
            // A map with 3 entries, if that is no more than FreeCacheRefill, gives all 3 to the
            // cache and is then itself handed out. The chain must skip it first, and the owner
            // must change, or the block would still count as part of the map.
            if (entries - moved == 0) {
                // The emptied map block is the new block.
                const TkrBlockNumber next = krGetU32(map.Get(), krhdr::MapNext);
                if (next != kNoBlock) CheckBlockNumber(next, u"The free block map");
                krPutU32(h, krhdr::FreeMapHead, next);
                krPutU32(h, krhdr::FreeCount, count);
                krPutI32(map.Get(), Usable(), aID);
                return map.Take(aRelease);
            }
        }
        krPutU32(h, krhdr::FreeCount, count);
    }
    if (count > 0) {
        // The cache works as a stack: the last number goes out first, and lowering the count
        // removes it.
        number = krGetU32(h, krhdr::FreeCache + 4 * (count - 1));
        CheckBlockNumber(number, u"The free block cache");
        krPutU32(h, krhdr::FreeCount, count - 1);
    } else {
        number = AppendBlockNumber();
    }
    block.PointerSlot() =
        bfhaHeaderFile->fiBufMgr->AddBlock(bfhaHeaderFile, aTransaction, number, block.ReleaseSlot());
    // AddBlock is called with a number rather than reading the block, so the number and owner that
    // later checks compare have to be written here.
    krPutU32(block.Get(), krBlockHeaderNumberOffset, number);
    krPutI32(block.Get(), Usable(), aID);
    return block.Take(aRelease);
}

TkrBlockNumber Tkr2xFileHeaderAccess::AppendBlockOutsideCache(TkrBaseTransaction* aTransaction,
                                                              uint32_t& aOwnerAt) {
    if (TkrBaseFileHeaderAccess* main = MainHeader())
        return main->AppendBlockOutsideCache(aTransaction, aOwnerAt);
    RequireDirty();
    // Tells the caller where to put the owner ID. A number is appended only when the cache and the
    // map chain are both empty; otherwise the answer is 0, so free blocks are not passed over.
    aOwnerAt = Usable();
    return CheckedFreeCount() == 0 && krGetU32(Bytes(), krhdr::FreeMapHead) == kNoBlock ? AppendBlockNumber()
                                                                                        : 0;
}

// Puts the block's number into the header's cache. When the cache is full, part of it first moves
// to the head of the map chain; if that has too little room or does not exist, the freed block
// itself becomes a map block. The caller must hold aBlock for writing.
void Tkr2xFileHeaderAccess::DeleteBlock(TkrBaseTransaction* aTransaction, void* aBlock) {
    if (TkrBaseFileHeaderAccess* main = MainHeader()) return main->DeleteBlock(aTransaction, aBlock);
    RequireDirty();
    uint8_t* h = Bytes();
    const TkrBlockNumber number = krBlockNumberOf(aBlock);
    CheckBlockNumber(number, u"A block to free");
    uint32_t count = CheckedFreeCount();
    // Owner 0 lets the freed block pass ValidateBlock and fail VerifyID for any engine that still
    // expects it. If the block becomes a map block, its owner is set again below.
    krPutI32(aBlock, Usable(), 0);
    if (count >= krhdr::FreeCacheMax) {
        const TkrBlockNumber head = krGetU32(h, krhdr::FreeMapHead);
        const uint32_t capacity = (Usable() - krhdr::MapEntries) / 4;
        if (head != kNoBlock) {
            TkrHeldBlock map;
            map.PointerSlot() = FetchOwnBlock(aTransaction, head, krOwnerFreeBlockMap, krSignatureFBMH, true,
                                              map.ReleaseSlot());
            krPutI32(map.Get(), Usable(), krOwnerFreeBlockMap);
            const uint32_t entries = MapCount(map.Get());
            // Moves as many numbers as are above FreeCacheKeep, or as the map still has room for,
            // from the end of the cache. For illustration, with 10 cached, 4 to keep and room for
            // 2, two move and 8 stay, so a new map block is needed for the other 4.
            const uint32_t moved = std::min(count - krhdr::FreeCacheKeep, capacity - entries);
            std::memcpy(map.Bytes() + krhdr::MapEntries + 4 * entries,
                        h + krhdr::FreeCache + 4 * (count - moved), 4 * moved);
            krPutU32(map.Get(), krhdr::MapCount, entries + moved);
            count -= moved;
        }
        // If all the surplus did fit, count is now FreeCacheKeep and the freed block goes into the
        // cache below like any other. The lowered count is still only in the local variable; each
        // of the two ways out stores it in the header.
        if (head == kNoBlock || count > krhdr::FreeCacheKeep) {
            // The freed block becomes the new head of the map chain.
            auto* map = static_cast<uint8_t*>(aBlock);
            // Clearing starts at MapNext, so what lies before it, with the block's number, is
            // kept. The old head becomes the next link, which may be kNoBlock for the first map
            // block.
            std::memset(map + krhdr::MapNext, 0, Usable() - krhdr::MapNext);
            krPutSignature(map, krSignatureFBMH);
            krPutU32(map, krhdr::MapNext, head);
            krPutU32(map, krhdr::MapCapacity, capacity);
            // The freed block's own number is not put in the list: it is part of the chain and
            // comes back into use when GetNewBlock empties it.
            const uint32_t moved = count - krhdr::FreeCacheKeep;
            std::memcpy(map + krhdr::MapEntries, h + krhdr::FreeCache + 4 * (count - moved), 4 * moved);
            krPutU32(map, krhdr::MapCount, moved);
            krPutI32(map, Usable(), krOwnerFreeBlockMap);
            krPutU32(h, krhdr::FreeMapHead, number);
            krPutU32(h, krhdr::FreeCount, krhdr::FreeCacheKeep);
            return;
        }
    }
    krPutSignature(aBlock, krSignatureDEAD);
    krPutU32(h, krhdr::FreeCache + 4 * count, number);
    krPutU32(h, krhdr::FreeCount, count + 1);
    // Done only for a block that went into the cache. A block turned into a map block must keep
    // its content, since it holds the list.
    bfhaHeaderFile->fiBufMgr->DiscardBlock(bfhaHeaderFile, number, aTransaction);
}

Tkr2xFileHeaderAccess::SectionLookup Tkr2xFileHeaderAccess::LookupSection(std::string_view aName,
                                                                          uint8_t aSize, bool aRefuseFound) {
    // The length is stored in one byte, and 0 there ends the directory, so neither an empty nor a
    // longer name can be represented.
    if (aName.empty() || aName.size() > 255)
        Raise(DBIERR_INVALIDPARAM, u"A header section name must have 1 to 255 characters");
    uint8_t* h = Bytes();
    const uint32_t top = krGetU16(h, krhdr::SectionTop);
    if (top >= Usable() || top <= krhdr::SectionDirectory)
        Raise(DBIERR_HEADERCORRUPT, u"The section top of header block %d of \"%s\" is damaged",
              {krBlockNumberOf(h), bfhaHeaderFile->FileName()});
    auto corrupt = [&]() {
        Raise(DBIERR_HEADERCORRUPT, u"The section directory of header block %d of \"%s\" is damaged",
              {krBlockNumberOf(h), bfhaHeaderFile->FileName()});
    };
    // Entries grow up from SectionDirectory, each a length byte, the name and a 16-bit offset,
    // while the data grows down from the top. Sizes are not stored: a section reaches from its
    // offset to that of the one before it. With top 4091, a first offset of 4087 means 4 bytes.
    uint32_t last = top;
    uint32_t at = krhdr::SectionDirectory;
    for (;;) {
        if (at >= last) corrupt();
        const uint32_t length = h[at];
        // When the name is missing, the answer carries the place of the ending zero and the lowest
        // data offset, which are just what RegisterHeaderSection needs to add a section.
        if (length == 0) return {std::nullopt, at, last};
        // The entry, and at least the directory's end, lie below the section's data.
        const uint32_t offset = at + 1 + length + 2 <= last ? krGetU16(h, at + 1 + length) : 0;
        // An entry takes length + 3 bytes and the ending zero one more, so data must start at or
        // after at + length + 4. An offset equal to last is a valid empty section. Sizes are
        // limited to 255 because callers pass them in one byte.
        if (offset < at + length + 4 || offset > last || last - offset > 255) corrupt();
        if (SameAsciiText(std::string_view(reinterpret_cast<const char*>(h + at + 1), length), aName)) {
            // A caller that insists on a new section is refused before the size is compared, so it
            // gets the same error whatever the size.
            if (aRefuseFound) Raise(DBIERR_NAMENOTUNIQUE);
            if (last - offset != aSize)
                Raise(DBIERR_HEADERCORRUPT, u"The header section \"%s\" of \"%s\" has %d bytes instead of %d",
                      {os::CodePageToUtf16(aName, os::CP_ACP), bfhaHeaderFile->FileName(),
                       static_cast<int>(last - offset), static_cast<int>(aSize)});
            return {static_cast<uint16_t>(offset), at, last};
        }
        // Going on with this offset as the new limit forces offsets never to rise from entry to
        // entry, and the growing position then guarantees that the loop ends.
        last = offset;
        at += length + 3;
    }
}

std::optional<uint16_t> Tkr2xFileHeaderAccess::FindHeaderSection(std::string_view aName, uint8_t aSize) {
    return LookupSection(aName, aSize, false).Offset;
}

uint16_t Tkr2xFileHeaderAccess::RegisterHeaderSection(std::string_view aName, uint8_t aSize, bool aCreate,
                                                      bool aOverwrite) {
    if (aCreate) RequireDirty();
    // A duplicate is an error only when creating without aOverwrite. With aOverwrite the existing
    // section is answered and its content kept, so the call means find or create.
    const SectionLookup found = LookupSection(aName, aSize, aCreate && !aOverwrite);
    if (found.Offset) return *found.Offset;
    if (!aCreate) Raise(DBIERR_OBJNOTFOUND);
    const uint32_t at = found.EntryAt;
    // The 4 extra bytes are the length byte, the offset and the ending zero. A 6-letter name with
    // 16 bytes of data needs 26 free bytes between the directory's end and the lowest data.
    if (found.Last - at < aName.size() + aSize + 4) Raise(DBIERR_NOMEMORY, u"File header is full");
    const uint32_t offset = found.Last - aSize;
    uint8_t* h = Bytes();
    h[at] = static_cast<uint8_t>(aName.size());
    std::memcpy(h + at + 1, aName.data(), aName.size());
    krPutU16(h, at + 1 + static_cast<uint32_t>(aName.size()), static_cast<uint16_t>(offset));
    // The new ending zero replaces the one that the length byte overwrote. For a 6-letter name it
    // lies at at + 9, behind the offset in at + 7 and at + 8.
    h[at + 3 + aName.size()] = 0;
    // New sections start as zeros, on which GetHeaderBlockForID relies: a fresh sub header list
    // has count 0 and no overflow block.
    std::memset(h + offset, 0, aSize);
    return static_cast<uint16_t>(offset);
}

void Tkr2xFileHeaderAccess::ChangePassword(std::u16string_view aNewPassword) {
    // The encryption header is in block 0 alone, so a sub header passes the call on. The engine is
    // checked before the writable header, so an unencrypted table is reported as unsupported
    // either way.
    if (TkrBaseFileHeaderAccess* main = MainHeader()) return main->ChangePassword(aNewPassword);
    TkrBaseFile* file = bfhaHeaderFile;
    if (!file->fiEncryptionEngine)
        Raise(DBIERR_NOTSUPPORTED, u"ChangePassword is only supported for tables with an encryption engine");
    RequireDirty();
    file->fiEncryptionEngine->ChangePassword(file->fiHeaderAccessFactory->GetEncryptionEngineHeader(Header),
                                             aNewPassword);
}

uint16_t Tkr2xFileHeaderAccess::OverflowCount(const void* aBlock) {
    const uint16_t count = krGetU16(aBlock, krhdr::OverflowCount);
    // A pair takes 8 bytes, the ID and the block number. The count is checked because the callers
    // use it to address the last pair directly.
    if (count > (Usable() - krhdr::OverflowPairs) / 8)
        Raise(DBIERR_FILECORRUPT, u"The sub header overflow block %d of \"%s\" is damaged",
              {krBlockNumberOf(aBlock), bfhaHeaderFile->FileName()});
    return count;
}

namespace {

// Binary search of aCount pairs at aPairs (sorted by ID as signed integers).
bool FindPair(const uint8_t* aPairs, uint32_t aCount, int32_t aID, TkrBlockNumber& aBlock, uint32_t& aAt) {
    // Searches the half-open range from low to high. When the ID is missing, aAt is where it
    // belongs and aBlock is left alone: among 2, 5 and 9, a search for 7 ends with aAt 2.
    uint32_t low = 0, high = aCount;
    while (low < high) {
        const uint32_t mid = (low + high) / 2;
        const int32_t id = krGetI32(aPairs, 8 * mid);
        if (id == aID) {
            aBlock = krGetU32(aPairs, 8 * mid + 4);
            aAt = mid;
            return true;
        }
        if (id < aID)
            low = mid + 1;
        else
            high = mid;
    }
    aAt = low;
    return false;
}

// Inserts a pair at its sorted place among aCount pairs (room for one more must exist).
void InsertPair(uint8_t* aPairs, uint32_t aCount, int32_t aID, TkrBlockNumber aBlock) {
    TkrBlockNumber found = 0;
    uint32_t at = 0;
    // An ID can be listed only once. A second insertion would be a mistake of the caller, which
    // has to look the ID up first.
    if (FindPair(aPairs, aCount, aID, found, at)) krAssertionFailure(u"krsrFileHeader", __LINE__);
    // Putting 7 among 2, 5 and 9 moves the pair of 9 from bytes 16 to 23 up to 24 to 31. The areas
    // can overlap, hence memmove.
    std::memmove(aPairs + 8 * (at + 1), aPairs + 8 * at, 8 * (aCount - at));
    krPutI32(aPairs, 8 * at, aID);
    krPutU32(aPairs, 8 * at + 4, aBlock);
}

}  // namespace

TkrBlockNumber Tkr2xFileHeaderAccess::GetHeaderBlockForID(TkrBaseTransaction* aTransaction, int32_t aID) {
    // A transaction means that a missing section or sub header may be created, so the header is
    // made writable first. Without one the method only reads, and anything missing raises an
    // exception.
    if (aTransaction != nullptr) MarkDirty(aTransaction);
    const uint32_t section =
        RegisterHeaderSection(krSubHeadersSection, krSubHeadersSectionSize, aTransaction != nullptr, true);
    uint8_t* s = Bytes() + section;
    const uint32_t count = s[krhdr::SubHeaderCount];
    if (count > krhdr::SubHeaderPairsMax)
        Raise(DBIERR_HEADERCORRUPT, u"The sub header list of \"%s\" is damaged",
              {bfhaHeaderFile->FileName()});
    TkrBlockNumber found = 0;
    uint32_t at = 0;
    bool known = false;
    // The section holds the smallest IDs in order, so if its last ID is at least aID, the pair is
    // here or nowhere. Otherwise the chain has to be searched.
    if (count > 0 && krGetI32(s, 8 * (count - 1)) >= aID) {
        known = FindPair(s, count, aID, found, at);
    } else {
        // The overflow chain, each block covering (previous last ID, its own last ID].
        TkrBlockNumber next = krGetU32(s, krhdr::SubHeaderFirstOverflow);
        for (uint32_t visited = 0; next != 0; ++visited) {
            // A chain cannot have more blocks than the file, so this ends the walk over a chain
            // that leads back into itself.
            if (visited >= UsedBlocks())
                Raise(DBIERR_HEADERCORRUPT, u"The sub header overflow chain of \"%s\" is damaged",
                      {bfhaHeaderFile->FileName()});
            TkrHeldBlock block;
            block.PointerSlot() =
                FetchOwnBlock(aTransaction != nullptr ? aTransaction : fTransaction, next,
                              krOwnerChildHeaderOverflow, krSignatureCHOF, false, block.ReleaseSlot());
            const uint16_t pairs = OverflowCount(block.Get());
            // The first block whose last ID is at least aID settles the search, found or not, as
            // later blocks hold only greater IDs. An empty block is passed over.
            if (pairs > 0 && krGetI32(block.Get(), krhdr::OverflowPairs + 8 * (pairs - 1)) >= aID) {
                known = FindPair(block.Bytes() + krhdr::OverflowPairs, pairs, aID, found, at);
                break;
            }
            next = krGetU32(block.Get(), krhdr::OverflowNext);
        }
    }
    if (known) {
        CheckBlockNumber(found, u"The sub header list");
        return found;
    }
    if (aTransaction == nullptr)
        Raise(DBIERR_HEADERCORRUPT, u"The sub header of engine %d is missing in \"%s\"",
              {aID, bfhaHeaderFile->FileName()});
    // A new sub header: laid out as block 0's section area.
    TkrBlockNumber number = 0;
    {
        TkrHeldBlock block;
        block.PointerSlot() = GetNewBlock(aTransaction, aID, block.ReleaseSlot());
        number = krBlockNumberOf(block.Get());
        krPutSignature(block.Get(), krSignatureKR2);
        // GetNewBlock may hand out a former map block with old entries in it. Clearing from byte 8
        // keeps the signature just written, and the zeros give the new header an empty section
        // directory.
        std::memset(block.Bytes() + 8, 0, Usable() - 8);
        // A sub header has no encryption area, so its sections begin right below the last usable
        // byte: at 4091 for 4092 usable bytes.
        krPutU16(block.Get(), krhdr::SectionTop, static_cast<uint16_t>(Usable() - 1));
        krPutI32(block.Get(), Usable(), aID);
    }
    // The pair is listed only after the block is complete and released; until then no lookup can
    // lead to it.
    InsertSubHeader(aTransaction, section, Pair{aID, number});
    return number;
}

void Tkr2xFileHeaderAccess::InsertSubHeader(TkrBaseTransaction* aTransaction, uint32_t aSection, Pair aPair) {
    uint8_t* s = Bytes() + aSection;
    const uint32_t count = s[krhdr::SubHeaderCount];
    bool carrying = false;
    Pair carried{};
    // The section takes the pair if it has room or if the ID belongs before its last one. If a
    // full section held 1, 4 and 8, ID 5 would give 1, 4, 5 and carry 8 into the chain, while ID 9
    // would itself be carried.
    if (count == 0 || aPair.ID < krGetI32(s, 8 * (count - 1)) || count < krhdr::SubHeaderPairsMax) {
        uint32_t inSection = count;
        if (count == krhdr::SubHeaderPairsMax) {
            carried = Pair{krGetI32(s, 8 * (count - 1)), krGetU32(s, 8 * (count - 1) + 4)};
            carrying = true;
            // Dropping the last pair first makes the room that InsertPair requires; a full section
            // would otherwise grow past its end.
            --inSection;
        }
        InsertPair(s, inSection, aPair.ID, aPair.Block);
        s[krhdr::SubHeaderCount] = static_cast<uint8_t>(inSection + 1);
    } else {
        carried = aPair;
        carrying = true;
    }
    if (!carrying) return;
    const uint32_t capacity = (Usable() - krhdr::OverflowPairs) / 8;
    // Where the link to the next overflow block lives: the section, then each block's next field.
    TkrHeldBlock previous;
    TkrBlockNumber next = krGetU32(s, krhdr::SubHeaderFirstOverflow);
    for (uint32_t visited = 0; next != 0; ++visited) {
        if (visited >= UsedBlocks())
            Raise(DBIERR_HEADERCORRUPT, u"The sub header overflow chain of \"%s\" is damaged",
                  {bfhaHeaderFile->FileName()});
        TkrHeldBlock block;
        // Fetched for writing even if the pair does not go here, because this may turn out to be
        // the last block, whose next field then gets the link to a new one.
        block.PointerSlot() = FetchOwnBlock(aTransaction, next, krOwnerChildHeaderOverflow, krSignatureCHOF,
                                            true, block.ReleaseSlot());
        const uint16_t pairs = OverflowCount(block.Get());
        uint8_t* list = block.Bytes() + krhdr::OverflowPairs;
        // A full block whose last ID is smaller than the carried one is passed over. One with room
        // takes the pair, and a full one with a greater last ID takes it and gives up its own last
        // pair.
        if ((pairs > 0 && krGetI32(list, 8 * (pairs - 1)) > carried.ID) || pairs < capacity) {
            uint32_t kept = pairs;
            Pair pushed{};
            const bool full = pairs == capacity;
            if (full) {
                pushed = Pair{krGetI32(list, 8 * (pairs - 1)), krGetU32(list, 8 * (pairs - 1) + 4)};
                --kept;
            }
            InsertPair(list, kept, carried.ID, carried.Block);
            krPutU16(block.Get(), krhdr::OverflowCount, static_cast<uint16_t>(kept + 1));
            if (!full) return;
            // The displaced pair moves on to the next block. If a full block held 10 and 20, a
            // carried 15 would leave 10 and 15 there and carry on with 20, which keeps the whole
            // chain sorted.
            carried = pushed;
        }
        next = krGetU32(block.Get(), krhdr::OverflowNext);
        // Moving the held block keeps it available after the loop; next has to be read before it
        // is moved.
        previous = std::move(block);
    }
    // A new overflow block at the end of the chain.
    TkrHeldBlock block;
    // Reached when the chain is missing or no block in it had room for the carried pair. That pair
    // has the greatest ID of all by now, so a block at the end keeps the order.
    block.PointerSlot() = GetNewBlock(aTransaction, krOwnerChildHeaderOverflow, block.ReleaseSlot());
    const TkrBlockNumber number = krBlockNumberOf(block.Get());
    krPutSignature(block.Get(), krSignatureCHOF);
    std::memset(block.Bytes() + 8, 0, Usable() - 8);
    // A next link of 0 ends the chain, which is why both walks stop at 0 rather than at kNoBlock.
    krPutU32(block.Get(), krhdr::OverflowNext, 0);
    krPutU16(block.Get(), krhdr::OverflowCapacity, static_cast<uint16_t>(capacity));
    krPutU16(block.Get(), krhdr::OverflowCount, 1);
    krPutI32(block.Get(), krhdr::OverflowPairs, carried.ID);
    krPutU32(block.Get(), krhdr::OverflowPairs + 4, carried.Block);
    krPutI32(block.Get(), Usable(), krOwnerChildHeaderOverflow);
    // The link is written last, when the new block is complete. If no overflow block was visited,
    // it goes into the section as the start of the chain.
    if (previous.Get() != nullptr)
        krPutU32(previous.Get(), krhdr::OverflowNext, number);
    else
        krPutU32(Bytes() + aSection, krhdr::SubHeaderFirstOverflow, number);
}

// ---- registration ----

namespace {
// Guards the flag and the two registrations together, so that threads registering at the same time
// cannot add the formats twice.
std::mutex gFormatsLock;
bool gFormatsRegistered = false;
}  // namespace

void krRegisterTableHeaderFormats() {
    std::lock_guard guard(gFormatsLock);
    // Both krRegisterStorageSubEngines and callers that need only the header formats can come
    // here, in any order; later calls do nothing.
    if (gFormatsRegistered) return;
    TkrBaseFileHeaderAccessFactory::Register(krSignatureKR1, &kFormat1x);
    TkrBaseFileHeaderAccessFactory::Register(krSignatureKR2, &kFormat2x);
    // Set after both registrations, so a call that fails with an exception is not taken for a
    // finished one.
    gFormatsRegistered = true;
}

void krUnregisterTableHeaderFormats() {
    std::lock_guard guard(gFormatsLock);
    TkrBaseFileHeaderAccessFactory::UnRegister(&kFormat1x);
    TkrBaseFileHeaderAccessFactory::UnRegister(&kFormat2x);
    // Clearing the flag lets a later krRegisterTableHeaderFormats register both formats again.
    gFormatsRegistered = false;
}

}  // namespace kr
