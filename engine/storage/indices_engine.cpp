/*
 * Keeps each index's key length, root block, key count and page count in one indices header block
 * per table file, found through a section in that file's block 0. With a transaction the
 * constructor writes the sections first and then adds each index, the first one of a file making
 * its header block; without one it checks each index against the stored key length. Header
 * accesses then reach the block through the hold of the current row, a block kept by the caller or
 * the remembered block number, and fall back to the section. Those remembered numbers are shared
 * by the accesses of an engine and are dropped when an index is removed, because they go by index
 * number.
 */
#include "engine/storage/indices_engine.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/foundation/errors.h"
#include "engine/storage/bstar_tree.h"
#include "engine/storage/storage_transaction.h"
#include "engine/storage/table_header.h"

namespace kr {

namespace {
// Does not return, so the checks below can use it as their last step and the code after them may
// rely on what was checked.
[[noreturn]] void RaiseCorruptHeader(TkrBlockAccess* aFile, std::u16string_view aWhat) {
    throw EkrSimpleIndicesEngineException(DBIERR_HEADERCORRUPT, u"Corrupt table/index header: %s [%s]",
                                          {aWhat, aFile->fiName()});
}

uint8_t* SectionOf(TkrBaseFileHeaderAccess& aHeader, uint16_t aOffset) {
    return static_cast<uint8_t*>(aHeader.Header) + aOffset;
}

// The section's offset; a file without the section is a damaged table.
uint16_t FindSection(TkrBaseFileHeaderAccess& aHeader, const std::string& aName, TkrBlockAccess* aFile) {
    try {
        return aHeader.RegisterHeaderSection(aName, 4, false, false);
    } catch (const EkrBaseException& e) {
        // These two codes are turned into the corrupt-header error that names the file; other
        // errors pass through unchanged.
        if (e.GetErrorCode() != DBIERR_OBJNOTFOUND && e.GetErrorCode() != DBIERR_HEADERCORRUPT) throw;
        RaiseCorruptHeader(aFile, u"the indices section is missing");
    }
}

// Reads the indices header block named by the section (kind 0).
void ReadHeaderBlock(TkrBlockAccess* aFile, TkrBaseTransaction* aTransaction,
                     TkrBaseFileHeaderAccess& aHeader, uint16_t aSection, int32_t aID, bool aForChange,
                     TkrHeldBlock& aHeld) {
    // The section exists from the moment the table is made, but it holds krNoBlock until the first
    // index is added to this file.
    const TkrBlockNumber block = krGetU32(aHeader.Header, aSection);
    if (block == krNoBlock) RaiseCorruptHeader(aFile, u"the file has no indices header");
    // The four arrays end at byte 3624, so in a smaller block the offsets of the later slots would
    // lie past its end.
    if (aFile->fiBlockSizeBytes() < krinx::HeaderEnd) RaiseCorruptHeader(aFile, u"the blocks are too small");
    krReadIndexNode(aFile, aTransaction, &aHeader, aID, aForChange, block, aHeld);
    if (aHeld.Bytes()[krixn::Kind] != krixn::KindHeader) {
        // The hold belongs to the caller's variable, so it is let go here before the error leaves.
        // On success the block stays held in aHeld.
        aHeld.Reset();
        RaiseCorruptHeader(aFile, u"the indices header is not a header block");
    }
}
// The cast is unchecked: the item passed in must be an indices descriptor.
void CheckSimpleDescriptor(TkrDictionaryItem& aDescriptor) {
    auto& indices = static_cast<TkrBaseIndicesDescriptor&>(aDescriptor);
    for (int32_t i = 0; i < indices.IndexCount(); ++i)
        TkrBaseIndexEngine::CheckValidBaseFromDescriptor(indices.IndexDescriptor(i));
}
}  // namespace

const TkrBaseIndicesEngine::Class TkrSimpleIndicesEngine::ClassInfo{
    {u"TkrSimpleIndicesEngine", &TkrBaseIndicesEngine::ClassInfo, &TkrBaseIndicesEngine::GetList, nullptr,
     &CheckSimpleDescriptor},
    &TkrBaseIndicesEngine::Class::Make<TkrSimpleIndicesEngine>};

TkrSimpleIndicesEngine::TkrSimpleIndicesEngine(TkrBaseIndicesDescriptor* aDescriptor, TkrIndexFiles aFiles,
                                               TkrBaseRecordEngine* aRecordEngine,
                                               TkrBaseTransaction* aTransaction, bool aAddToExisting)
    : TkrBaseIndicesEngine(aDescriptor, aFiles, aRecordEngine),
      ineHeaderBlock(std::make_unique<std::atomic<TkrBlockNumber>[]>(krinx::Entries)) {
    // The arrays have 256 slots each, so index 256 would write into the next array: its key length
    // would land at 40 + 2 * 256 = 552, the first key count.
    if (aDescriptor->IndexCount() > krinx::Entries) throw EkrSimpleIndicesEngineException(DBIERR_INDEXLIMIT);
    // The new array starts out as zeros, which would read as block number 0 and not as "not
    // known".
    ForgetHeaderBlocks();
    // Must have its full size before the loop below, since CheckIndex writes its element without
    // resizing.
    ineHeaderSection.assign(static_cast<size_t>(aDescriptor->IndexCount()), 0);
    if (aTransaction != nullptr) {
        for (TkrBlockAccess* file : Files()) {
            if (file == nullptr) continue;
            auto header = file->HeaderAccess(aTransaction, true);
            const uint16_t section =
                header->RegisterHeaderSection(aDescriptor->HeaderSection(), 4, true, aAddToExisting);
            // Marks the file as having no header block yet, which makes IndexAdded create one for
            // the first index that lies in it.
            krPutU32(header->Header, section, krNoBlock);
        }
    }
    // The index engines must exist first: both calls below ask them for their file and key length.
    CreateIndexEngines();
    for (int32_t i = 0; i < IndexCount(); ++i) {
        if (aTransaction != nullptr)
            IndexAdded(aTransaction, i);
        else
            CheckIndex(i);
    }
}

void TkrSimpleIndicesEngine::IndexAdded(TkrBaseTransaction* aTransaction, int32_t aIndexNumber) {
    if (aIndexNumber >= krinx::Entries) throw EkrSimpleIndicesEngineException(DBIERR_INDEXLIMIT);
    TkrBaseIndexEngine& index = Indices(aIndexNumber);
    TkrBlockAccess* file = index.IndexFile();
    auto header = file->HeaderAccess(aTransaction, true);
    const uint16_t section = FindSection(*header, Descriptor()->HeaderSection(), file);
    // An index added after construction, or after a removal shortened the list, may lie past its
    // end.
    if (ineHeaderSection.size() <= static_cast<size_t>(aIndexNumber))
        ineHeaderSection.resize(static_cast<size_t>(aIndexNumber) + 1);
    ineHeaderSection[static_cast<size_t>(aIndexNumber)] = section;
    // The first index of a file creates the block for all 256 slots; later indexes of the same
    // file find its number in the section and skip this.
    if (krGetU32(header->Header, section) == krNoBlock) {
        if (file->fiBlockSizeBytes() < krinx::HeaderEnd)
            RaiseCorruptHeader(file, u"the blocks are too small");
        TkrHeldBlock block;
        block.PointerSlot() = header->GetNewBlock(aTransaction, bseID, block.ReleaseSlot());
        uint8_t* bytes = block.Bytes();
        krPutSignature(bytes, krSignatureKRIH);
        // Clears the change counter and everything after it up to byte 3624, so key lengths, key
        // counts and page counts start at zero. The kind and the roots must be written after this.
        std::memset(bytes + krixn::Counter, 0, krinx::HeaderEnd - krixn::Counter);
        bytes[krixn::Kind] = krixn::KindHeader;
        // Four bytes of 0xFF read as 4294967295, which is krNoBlock, so each of the 256 slots
        // starts as an empty index.
        std::memset(bytes + krinx::Root, 0xFF, 4 * krinx::Entries);
        krPutU32(SectionOf(*header, 0), section, krBlockNumberOf(bytes));
    }
    TkrHeldBlock block;
    // Read for change even if just created, so a new and an existing block take the same path and
    // the same checks. The hold on the new block has ended with its scope.
    ReadHeaderBlock(file, aTransaction, *header, section, bseID, true, block);
    const uint32_t n = static_cast<uint32_t>(aIndexNumber);
    // For index 3 the key length goes to 40 + 2 * 3 = 46 and the root to 1576 + 4 * 3 = 1588. The
    // counts of the slot are not touched here.
    krPutU16(block.Bytes(), krinx::KeyLen + 2 * n, index.KeyEngine().KeyLength());
    krPutU32(block.Bytes(), krinx::Root + 4 * n, krNoBlock);
    SetKnownHeaderBlock(aIndexNumber, krBlockNumberOf(block.Bytes()));
}

// Covers all 256 slots and not just those in use, so an index added later starts as unknown too.
void TkrSimpleIndicesEngine::ForgetHeaderBlocks() noexcept {
    for (int32_t i = 0; i < krinx::Entries; ++i) SetKnownHeaderBlock(i, krNoBlock);
}

void TkrSimpleIndicesEngine::CheckIndex(int32_t aIndex) {
    TkrBaseIndexEngine& index = Indices(aIndex);
    TkrBlockAccess* file = index.IndexFile();
    auto header = file->HeaderAccess(nullptr, false);
    const uint16_t section = FindSection(*header, Descriptor()->HeaderSection(), file);
    ineHeaderSection[static_cast<size_t>(aIndex)] = section;
    TkrHeldBlock block;
    ReadHeaderBlock(file, nullptr, *header, section, bseID, false, block);
    // A different length means the stored keys were built from another key layout, and the tree
    // cannot be read with this key engine.
    if (krGetU16(block.Bytes(), krinx::KeyLen + 2 * static_cast<uint32_t>(aIndex)) !=
        index.KeyEngine().KeyLength())
        throw EkrSimpleIndicesEngineException(DBIERR_HEADERCORRUPT);
    // Remembered after the checks have passed, so the first header access can go straight to the
    // block.
    SetKnownHeaderBlock(aIndex, krBlockNumberOf(block.Bytes()));
}

// Closes the gap in every file, not just the one of the removed index: slots go by the index
// number within the table, so the higher indexes move down by one wherever they are stored.
void TkrSimpleIndicesEngine::IndexRemoved(TkrBaseTransaction* aTransaction, int32_t aIndexNumber) {
    const uint32_t n = static_cast<uint32_t>(aIndexNumber);
    for (TkrBlockAccess* file : Files()) {
        if (file == nullptr) continue;
        auto header = file->HeaderAccess(aTransaction, true);
        const uint16_t section = FindSection(*header, Descriptor()->HeaderSection(), file);
        // A file without a header block has no slots to move.
        if (krGetU32(header->Header, section) == krNoBlock) continue;
        TkrHeldBlock block;
        ReadHeaderBlock(file, aTransaction, *header, section, bseID, true, block);
        uint8_t* bytes = block.Bytes();
        const uint32_t last = krinx::Entries - 1;
        if (n < last) {
            // The ranges overlap, hence memmove. Removing index 1 moves slots 2 to 255 down by
            // one: 2 * 254 = 508 bytes here and 4 * 254 = 1016 bytes in each of the other arrays.
            // Removing index 255 moves nothing.
            std::memmove(bytes + krinx::KeyLen + 2 * n, bytes + krinx::KeyLen + 2 * (n + 1), 2 * (last - n));
            for (uint32_t array : {krinx::KeyCount, krinx::Root, krinx::PageCount})
                std::memmove(bytes + array + 4 * n, bytes + array + 4 * (n + 1), 4 * (last - n));
        }
        // After the move slot 255 still holds a copy of its old content, so it is set back to the
        // state of an unused slot.
        krPutU16(bytes, krinx::KeyLen + 2 * last, 0);
        krPutU32(bytes, krinx::KeyCount + 4 * last, 0);
        krPutU32(bytes, krinx::Root + 4 * last, krNoBlock);
        krPutU32(bytes, krinx::PageCount + 4 * last, 0);
    }
    if (static_cast<size_t>(aIndexNumber) < ineHeaderSection.size())
        ineHeaderSection.erase(ineHeaderSection.begin() + aIndexNumber);
    // The remembered numbers were stored under the old index numbers and could now name the block
    // of another index's file. The next access of each index reads its section and fills its
    // number in again.
    ForgetHeaderBlocks();
}

void TkrSimpleIndicesEngine::BeginKeyRow(TkrBaseTransaction* aTransaction) {
    // Inside a run that holds the block for the same transaction already: the run's hold serves.
    if (ineRowHeaderNesting > 0 && ineRowHeaderTrans.load(std::memory_order_relaxed) == aTransaction) {
        ++ineRowHeaderNesting;
        return;
    }
    // Drops what an earlier row may have left held before a new hold is taken.
    EndKeyRow();
    if (aTransaction == nullptr || IndexCount() == 0) return;
    const TkrBlockNumber known = KnownHeaderBlock(0);
    TkrBlockAccess* file = Indices(0).IndexFile();
    // Without a usable remembered number nothing is held. That is no error: RowHeader then gives
    // nullptr and the accesses fetch the block themselves.
    if (known == krNoBlock || !file->ValidBlock(known, aTransaction)) return;
    try {
        // What the accesses of the row write in it mostly: the change counter and the key counts.
        const uint32_t counts = static_cast<uint32_t>(std::min<int32_t>(IndexCount(), krinx::Entries));
        // With 3 indexes the second range covers bytes 552 to 564. Roots and page counts are left
        // out and are declared when they are written.
        const TkrBlockChangeRanges ranges{
            2, {krixn::Counter, krinx::KeyCount}, {krixn::Counter + 8, krinx::KeyCount + 4 * counts}};
        // Has to be in place before GetBlock, which fetches the block for change under these
        // ranges.
        const TkrDeclaredBlockChange declared(aTransaction, ranges);
        ineRowHeader.PointerSlot() =
            file->GetBlock(aTransaction, known, bseID, true, ineRowHeader.ReleaseSlot());
    } catch (const EkrBaseException&) {
        // Each access finds out on its own (and raises what is wrong).
        ineRowHeader.Reset();
        return;
    }
    const uint8_t* bytes = ineRowHeader.Bytes();
    // The remembered number may be stale, so the block must prove by signature, own number and
    // kind that it is still a header block before it is held for the row.
    if (!krHasSignature(bytes, krSignatureKRIH) || krGetU32(bytes, krixn::Number) != known ||
        bytes[krixn::Kind] != krixn::KindHeader) {
        ineRowHeader.Reset();
        return;
    }
    ineRowHeaderFile = file;
    ineRowHeaderBlock = known;
    ineRowHeaderNesting = 1;
    // Stored last and with release order: a thread that sees this transaction through the acquire
    // load in RowHeader also sees the file, the block number and the held block set above.
    ineRowHeaderTrans.store(aTransaction, std::memory_order_release);
}

void TkrSimpleIndicesEngine::DeclareRowHeaderChange(TkrBaseTransaction* aTransaction, uint32_t aFrom,
                                                    uint32_t aTo) const noexcept {
    const uint32_t counts = static_cast<uint32_t>(std::min<int32_t>(IndexCount(), krinx::Entries));
    // The key counts were declared when the row fetched the block. With 3 indexes the count of
    // index 2, bytes 560 to 564, needs nothing more, while its root, bytes 1584 to 1588, is
    // declared below.
    if (aFrom >= krinx::KeyCount && aTo <= krinx::KeyCount + 4 * counts) return;
    const TkrBlockChangeRanges ranges{1, {aFrom, 0}, {aTo, 0}};
    aTransaction->DeclareHeldChange(ineRowHeader, &ranges);
}

void TkrSimpleIndicesEngine::EndKeyRow() noexcept {
    // An inner end gives back one level; the block stays held until the outermost one. A call with
    // nothing held just clears the fields again.
    if (ineRowHeaderNesting > 1) {
        --ineRowHeaderNesting;
        return;
    }
    ineRowHeaderNesting = 0;
    // Cleared before the block is let go, so RowHeader stops handing out its bytes first.
    ineRowHeaderTrans.store(nullptr, std::memory_order_release);
    ineRowHeaderFile = nullptr;
    ineRowHeaderBlock = krNoBlock;
    ineRowHeader.Reset();
}

std::unique_ptr<TkrBaseIndexHeaderAccess> TkrSimpleIndicesEngine::CreateHeaderAccess(
    TkrBaseTransaction* aTransaction, TkrBaseIndexEngine* aIndex, bool aFileMarkDirty, bool aIndexMarkDirty,
    int32_t aFieldCount, int32_t aPartialLen) {
    return std::make_unique<TkrSimpleIndicesHeaderAccess>(aTransaction, aIndex, aFileMarkDirty,
                                                          aIndexMarkDirty, aFieldCount, aPartialLen);
}

// Builds the access in the caller's memory and returns nullptr when that is too small. The memory
// must be suitably aligned, and the object must be ended by calling its destructor, not by delete.
TkrBaseIndexHeaderAccess* TkrSimpleIndicesEngine::PlaceHeaderAccess(
    void* aRoom, size_t aSize, TkrBaseTransaction* aTransaction, TkrBaseIndexEngine* aIndex,
    bool aFileMarkDirty, bool aIndexMarkDirty, int32_t aFieldCount, int32_t aPartialLen) {
    static_assert(alignof(TkrSimpleIndicesHeaderAccess) <= alignof(std::max_align_t));
    if (aSize < sizeof(TkrSimpleIndicesHeaderAccess)) return nullptr;
    return ::new (aRoom) TkrSimpleIndicesHeaderAccess(aTransaction, aIndex, aFileMarkDirty, aIndexMarkDirty,
                                                      aFieldCount, aPartialLen);
}

// ---- header access ----

TkrSimpleIndicesHeaderAccess::TkrSimpleIndicesHeaderAccess(TkrBaseTransaction* aTransaction,
                                                           TkrBaseIndexEngine* aIndex, bool aFileMarkDirty,
                                                           bool aIndexMarkDirty, int32_t aFieldCount,
                                                           int32_t aPartialLen)
    : TkrBaseIndexHeaderAccess(aTransaction, aIndex, aFileMarkDirty, aIndexMarkDirty, aFieldCount,
                               aPartialLen),
      haHeaderSection(static_cast<TkrSimpleIndicesEngine*>(aIndex->IndicesEngine())
                          ->HeaderSection(aIndex->IndexNumber())) {}

TkrSimpleIndicesHeaderAccess::~TkrSimpleIndicesHeaderAccess() {
    // A block this access fetched itself is handed to the caller's slot, where the next access can
    // find it without a fetch. When the row's or the kept block was used, haInxBlock is empty and
    // the slot is left alone.
    if (bhaKept != nullptr && haInxBlock)
        *bhaKept = std::move(haInxBlock);
    else
        haInxBlock.Reset();
}

// Tries the cheapest source first: the block held for the row, then the one kept by the caller,
// then a fetch by the remembered number. False sends InxHeader to the section in block 0.
bool TkrSimpleIndicesHeaderAccess::ReadKnownHeaderBlock() {
    auto* engine = static_cast<TkrSimpleIndicesEngine*>(bhaIndex->IndicesEngine());
    const TkrBlockNumber known = engine->KnownHeaderBlock(bhaIndex->IndexNumber());
    TkrBlockAccess* file = bhaIndex->IndexFile();
    // The block held for the record's inserts is this one, held for change by the same transaction: its
    // change counter rises as a fetch for change would raise it.
    if (uint8_t* row = engine->RowHeader(bhaTrans, file, known)) {
        haRowHeader = row;
        if (bhaIndexMarkDirty)
            krStoreLE<uint64_t>(row + krixn::Counter, krLoadLE<uint64_t>(row + krixn::Counter) + 1);
        return true;
    }
    if (known == krNoBlock) return false;
    if (bhaKept != nullptr && *bhaKept) {
        // The block kept from the caller's last access, checked as a fetched one is (the transaction's own
        // copy changes in place).
        TkrBaseFile* base = file->_File();
        const uint8_t* bytes = bhaKept->Bytes();
        // The number must match as well, because the slot may hold the header block of another
        // file from an earlier access.
        if (krGetU32(bytes, krixn::Number) == known &&
            base->fiBufMgr->HeldImageCurrent(base, bhaTrans, known, *bhaKept) &&
            krHasSignature(bytes, krSignatureKRIH) && bytes[krixn::Kind] == krixn::KindHeader) {
            haKeptHeader = bhaKept->Bytes();
            return true;
        }
        // The kept block is stale or a different one, so its hold is released before the fetch
        // below.
        bhaKept->Reset();
    }
    if (!file->ValidBlock(known, bhaTrans)) return false;
    try {
        haInxBlock.PointerSlot() =
            file->GetBlock(bhaTrans, known, bhaID, bhaIndexMarkDirty, haInxBlock.ReleaseSlot());
    } catch (const EkrBaseException&) {
        // A block that is no longer this engine's: the section tells (and raises what is wrong).
        haInxBlock.Reset();
        return false;
    }
    const uint8_t* bytes = haInxBlock.Bytes();
    // The fetch can succeed on a block that has since been put to another use, so its content
    // decides, not the remembered number.
    if (!krHasSignature(bytes, krSignatureKRIH) || krGetU32(bytes, krixn::Number) != known ||
        bytes[krixn::Kind] != krixn::KindHeader) {
        haInxBlock.Reset();
        return false;
    }
    // An access opened for reading leaves the counter as it is.
    if (bhaIndexMarkDirty)
        krStoreLE<uint64_t>(haInxBlock.Bytes() + krixn::Counter,
                            krLoadLE<uint64_t>(bytes + krixn::Counter) + 1);
    return true;
}

// The first call settles which block serves; later calls on the same access return the same bytes
// without repeating the checks.
uint8_t* TkrSimpleIndicesHeaderAccess::InxHeader() {
    if (haRowHeader != nullptr) return haRowHeader;
    if (haKeptHeader != nullptr) return haKeptHeader;
    if (!haInxBlock && !ReadKnownHeaderBlock()) {
        ReadHeaderBlock(bhaIndex->IndexFile(), bhaTrans, FileHeader(), haHeaderSection, bhaID,
                        bhaIndexMarkDirty, haInxBlock);
        // Remembers the number found through the section, so the next access of this index can
        // skip block 0.
        static_cast<TkrSimpleIndicesEngine*>(bhaIndex->IndicesEngine())
            ->SetKnownHeaderBlock(bhaIndex->IndexNumber(), krBlockNumberOf(haInxBlock.Bytes()));
    }
    // ReadKnownHeaderBlock may have succeeded through the row's or the kept block, and haInxBlock
    // is empty then.
    return haRowHeader != nullptr ? haRowHeader : haKeptHeader != nullptr ? haKeptHeader : haInxBlock.Bytes();
}

TkrBlockNumber TkrSimpleIndicesHeaderAccess::IndexRoot() {
    // For index 2 the slot is at 1576 + 4 * 2 = 1584. An empty index gives krNoBlock.
    return krGetU32(InxHeader(), Slot(krinx::Root, 4));
}
uint8_t* TkrSimpleIndicesHeaderAccess::InxHeaderToChange(uint32_t aOffset, uint32_t aWidth) {
    // Must come before the test below, since this call is what finds out whether the row's held
    // block is used.
    uint8_t* header = InxHeader();
    // Only the row's hold was fetched with a limited set of declared bytes, so only there must the
    // range be declared before the caller writes to it.
    if (haRowHeader != nullptr)
        static_cast<TkrSimpleIndicesEngine*>(bhaIndex->IndicesEngine())
            ->DeclareRowHeaderChange(bhaTrans, aOffset, aOffset + aWidth);
    return header;
}

void TkrSimpleIndicesHeaderAccess::SetIndexRoot(TkrBlockNumber aValue) {
    // The root lies outside the ranges declared for the row, so under a row hold this write is
    // declared each time.
    krPutU32(InxHeaderToChange(Slot(krinx::Root, 4), 4), Slot(krinx::Root, 4), aValue);
}
uint32_t TkrSimpleIndicesHeaderAccess::IndexPageCount() {
    return krGetU32(InxHeader(), Slot(krinx::PageCount, 4));
}
void TkrSimpleIndicesHeaderAccess::SetIndexPageCount(uint32_t aValue) {
    krPutU32(InxHeaderToChange(Slot(krinx::PageCount, 4), 4), Slot(krinx::PageCount, 4), aValue);
}
uint32_t TkrSimpleIndicesHeaderAccess::IndexKeyCount() {
    return krGetU32(InxHeader(), Slot(krinx::KeyCount, 4));
}
void TkrSimpleIndicesHeaderAccess::SetIndexKeyCount(uint32_t aValue) {
    // Within a row hold this needs no new declaration, as the key counts of the indexes were
    // declared at the fetch.
    krPutU32(InxHeaderToChange(Slot(krinx::KeyCount, 4), 4), Slot(krinx::KeyCount, 4), aValue);
}
// The LSN is that of the whole header block, which the indexes of a file share, so it does not
// belong to this index alone.
TkrLSN TkrSimpleIndicesHeaderAccess::IndexLSN() { return krBlockLSN(InxHeader()); }

void krRegisterIndexSubEngines() {
    TkrBaseSubEngine::AddKindChecker(TkrBaseIndicesEngine::ClassInfo);
    TkrSimpleIndicesEngine::ClassInfo.Register(u"kr1xDefault");
    TkrStaticKeyBstarTreeIndexEngine::ClassInfo.Register(u"kr1xDefault");
}

}  // namespace kr
