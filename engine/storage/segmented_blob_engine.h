#pragma once
// The segmented BLOB engine ("kr1xDefault"): every BLOB lives in a heap (cached_heap.h) of the table's BLOB
// file. The BLOB number is the heap reference of the BLOB's root segment, which never moves: it is only
// resized in place, in its own block. The root holds the whole value (up to 11 bytes inline, or one data
// segment) or a tree of link segments over data segments spread over the heap's blocks.
//
// Segment kinds (first byte of every segment):
//   0 root, empty BLOB: exactly 13 bytes, the 12 after the kind reserved
//   1 root, file BLOB of older tables: the name in the ANSI code page, zero-padded to at least 12 bytes
//   2 root, BLOB link of older tables: u64 source BLOB number, the table name in the ANSI code page
//   3 root, inline value: bytes 1 .. n the value, byte 12 n (1 to 11); exactly 13 bytes
//   4 root or leaf, data: the value's bytes (a root of kind 4 holds at least 12)
//   5 root or inner node, links: items of 12 bytes (u64 child heap reference, u32 end offset of the
//     child's range within the whole BLOB, exclusive), ascending; the last end is the subtree's end
//   6 root, file BLOB: the name in UTF-16, padded with zero characters when shorter than 6 characters
//   7 root, BLOB link: u64 source BLOB number, the table name in UTF-16
// Tables whose format version is below 30000 get kinds 1 and 2, others 6 and 7; all are read. A child
// range is never empty, so the end offsets of a segment rise strictly.
//
// Header section (4 bytes, named by the BLOB descriptor, "Blob"): u32 first management block of the heap.
//
// Appending touches only the rightmost path of the tree; a position is found by binary search over the
// end offsets. A BLOB of 256 KB and more keeps its data segments in blocks of their own (no gaps of older
// blocks), so that appending lays its data out in block order.
// A reader that sees the committed state (no transaction, or one that changed nothing in the file and is
// no snapshot) reads the data blocks of a BLOB of 256 KB and an eighth of the cache budget or more that
// the cache does not hold straight from the file, a stretch of neighbouring blocks in one read, and leaves
// the cache as it was.
// Readers check every size, kind, offset and the depth of the tree: a damaged tree or root raises 11896
// naming the file and the BLOB instead of reading out of bounds or walking a cycle. A reader of the
// committed state whose segments do not fit together because a commit changed the tree while it read
// reads again from the root instead (TkrBufferManager::CommitsPublished).
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/storage/blob_engine.h"
#include "engine/storage/cached_heap.h"

namespace kr {

struct TkrBlockChangeRanges;

KR_DECLARE_EXCEPTION(EkrSegmentedBlobEngineException, EkrBaseBlobEngineException);

class TkrSegmentedBlobEngine;

// Keeps the heap's anchor in the engine's header section; data blocks are not chained.
class TkrSegmentedBlobHeapHeaderHandler : public TkrHeapHeaderHandler {
  public:
    explicit TkrSegmentedBlobHeapHeaderHandler(uint16_t aHeaderSection) : bhhhHeaderSection(aHeaderSection) {}
    void BlockAdded(TkrBaseTransaction*, TkrBaseFileHeaderAccess&, uint8_t*) override {}
    bool BlockAddedChangesNothing() const noexcept override { return true; }
    void BlockRemoved(TkrBaseTransaction*, TkrBaseFileHeaderAccess&, uint8_t*) override {}
    uint32_t GetFirstManagementBlock(TkrBaseFileHeaderAccess& aHeader) override;
    void SetFirstManagementBlock(TkrBaseFileHeaderAccess& aHeader, uint32_t aBlockNumber) override;

  private:
    uint16_t bhhhHeaderSection;
};

class TkrSegmentedBlobEngine : public TkrBaseBlobEngine {
  public:
    static const Class ClassInfo;
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }
    inline static constexpr uint8_t krHeaderSectionSize = 4;
    inline static constexpr uint32_t krRootSize = 13;
    inline static constexpr uint32_t krInlineMax = 11;
    inline static constexpr uint32_t krLinkItemSize = 12;
    // Deeper trees than this are taken for damage (a real tree of 4 GB is at most 4 levels deep).
    inline static constexpr uint32_t krMaxTreeDepth = 32;

    enum TkrSegmentKind : uint8_t {
        krskEmpty = 0,
        krskAnsiFile = 1,
        krskAnsiLink = 2,
        krskInline = 3,
        krskData = 4,
        krskLinks = 5,
        krskFile = 6,
        krskLink = 7,
    };

    // The descriptor must be a TkrHeapBlobDescriptor with a heap descriptor (10004); aTrans given for a
    // new table file.
    TkrSegmentedBlobEngine(const TkrBaseBlobDescriptor* aDescriptor, std::span<TkrBlockAccess* const> aFiles,
                           TkrBaseTransaction* aTrans);
    ~TkrSegmentedBlobEngine() override;

    // A TkrHeapBlobDescriptor with a heap descriptor (10004); the heap's engine names must be known.
    static void CheckValidDescriptor(TkrDictionaryItem& aDescriptor);

    void AddBlob(TkrBaseTransaction* aTrans, int64_t& aBlobNr) override;
    // A value that fits one segment becomes the new root as it is (inline or data), in one allocation.
    void AddBlobWithData(TkrBaseTransaction* aTrans, uint32_t aLen, const void* aBlob,
                         int64_t& aBlobNr) override;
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
    void Rollback(TkrBaseTransaction* aTrans) override;

    TkrBaseHeapEngine& HeapEngine() const noexcept { return *beHeapEngine; }
    uint16_t HeaderSection() const noexcept { return beHeaderSection; }
    // The stored bytes of a BLOB's root segment (tests and diagnostics).
    std::vector<uint8_t> RootBytes(TkrBaseTransaction* aTrans, int64_t aBlobNr);

  protected:
    void DoAddFileBlob(TkrBaseTransaction* aTrans, std::u16string_view aFileName, int64_t& aBlobNr) override;
    [[noreturn]] void RaiseEngine(uint32_t aCode, std::u16string_view aText,
                                  EkrBaseException::FormatArgs aArgs) const override;

  private:
    struct Item {
        int64_t Ref;
        uint32_t End;
    };
    struct Segment;
    struct WriteCursor;
    struct ReadCursor;
    struct ParsedLinks;
    struct PastCacheChecks;
    // This thread's slot for link segments read at depth aDepth (ReadItemsOf).
    static ParsedLinks& ParsedLinksAt(uint32_t aDepth) noexcept;

    Segment Fetch(TkrBaseTransaction* aTrans, int64_t aRef, bool aDirty);
    // The segment for a change that declares what it changes of the segment's block (DeclareChange)
    // before it writes any of it.
    Segment FetchForChange(TkrBaseTransaction* aTrans, int64_t aRef);
    // What the change of aSegment's block under way writes of it (nullptr: anything), for a nested level.
    static void DeclareChange(TkrBaseTransaction* aTrans, const Segment& aSegment,
                              const TkrBlockChangeRanges* aRanges) noexcept;
    // The root of BLOB aBlobNr, a number from outside (10030 when it names no block of the file).
    Segment FetchRoot(TkrBaseTransaction* aTrans, int64_t aBlobNr, bool aDirty);
    // Points aSegment at its data again (its block may have been compacted).
    void Refresh(Segment& aSegment);
    // The length a root of a writable kind holds (10502 for file BLOBs and links when aReadOnlyRaises,
    // 11896 for an invalid kind or layout).
    uint64_t RootLength(const Segment& aRoot, bool aReadOnlyRaises);
    // The link items of a kind 5 segment, checked against the range it covers (aStart, and aEnd unless 0).
    std::vector<Item> Items(const Segment& aSegment, uint64_t aStart, uint64_t aEnd);
    // The same for a read at depth aDepth of the tree: each thread keeps, for every depth, the bytes and
    // range of the segment it read there last with their items, and answers those again while a segment
    // has the same bytes and range (a stream's requests go through the same link segments one by one).
    // For a reader of the committed state it keeps the stamp of the segment's block image too.
    std::shared_ptr<const std::vector<Item>> ReadItemsOf(TkrBaseTransaction* aTrans, Segment& aSegment,
                                                         uint64_t aStart, uint64_t aEnd, uint32_t aDepth);
    // The items this thread kept at depth aDepth for link segment aRef over aStart .. aEnd, for a reader of
    // the committed state while the stamp of the segment's block image stands (the block's bytes are the
    // same, and the segment is not fetched again); nullptr otherwise.
    std::shared_ptr<const std::vector<Item>> KeptItemsOf(TkrBaseTransaction* aTrans, int64_t aRef,
                                                         uint64_t aStart, uint64_t aEnd, uint32_t aDepth);
    // Whether aTrans reads the committed state of the file: no transaction, or one that changes nothing in
    // the file and is no snapshot.
    bool SeesCommitted(TkrBaseTransaction* aTrans) const noexcept;
    void PutItems(Segment& aSegment, const std::vector<Item>& aItems, size_t aFirst = 0);
    // The first item whose end is above aPosition (the last when none is).
    static size_t FindItem(const std::vector<Item>& aItems, uint64_t aPosition);
    std::u16string StoredName(const Segment& aRoot, uint32_t aFrom) const;
    // A link root's source BLOB number and table name.
    int64_t LinkOf(const Segment& aRoot, std::u16string& aTableName) const;

    // Read without its repetition after a commit that changed the tree under it.
    uint32_t ReadValue(TkrBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                       const TkrBlobLinkRead& aReadMethod, os::Stream& aStream);
    // Reads aLen bytes from aOffset of the BLOB whose root holds the links aItems.
    void ReadLinks(TkrBaseTransaction* aTrans, int64_t aBlobNr, const std::vector<Item>& aItems,
                   uint32_t aOffset, uint32_t aLen, os::Stream& aStream);
    // Reading the subtree of aItem, which starts at aStart; true when it is a data segment.
    bool ReadTree(TkrBaseTransaction* aTrans, const Item& aItem, uint64_t aStart, ReadCursor& aCursor,
                  os::Stream& aStream, uint32_t aDepth);
    // Reading the children of a link segment (aItems, starting at aStart) from the cursor on.
    void ReadItems(TkrBaseTransaction* aTrans, const std::vector<Item>& aItems, uint64_t aStart,
                   ReadCursor& aCursor, os::Stream& aStream, uint32_t aDepth);
    // Has the cache read the blocks of the children aItems[aFrom ..] ahead, up to the cursor's AheadTo.
    void ReadAheadItems(const std::vector<Item>& aItems, size_t aFrom, const ReadCursor& aCursor);
    // Whether reads of a BLOB of aLength bytes by aTrans take the data blocks that are not in the cache
    // straight from the file: for a large BLOB (256 KB and an eighth of the cache budget at least, the
    // whole budget in an encrypted file, whose blocks are deciphered at every read from the file) and a
    // reader that sees the committed state (no transaction, or one that changes nothing in the file and
    // is no snapshot).
    bool ReadsPastCache(TkrBaseTransaction* aTrans, uint64_t aLength) const;
    // Reads the data segments aItems[aFrom ..] (the children of a link segment, starting at aStart) whose
    // blocks lie within a stretch (256 KB) from the first one and are not in the cache straight from the
    // file, in one read, as far as the request goes (for a stream as far as its read-ahead: the thread keeps
    // the blocks, and its next requests take those that still hold their committed image from there); answers
    // how many items it read (0: the ordinary reads take them). A block that does not hold the item's data
    // segment as expected is left to the ordinary read, which reports damage.
    size_t ReadItemsPastCache(const std::vector<Item>& aItems, size_t aFrom, uint64_t aStart,
                              ReadCursor& aCursor, os::Stream& aStream);
    // The same straight into the cursor's byte stream, for the items of the request in neighbouring blocks
    // (one file read for them all, of a stretch, or of 1 MB for a request of 1 MB and more); aScratch (room
    // for the blocks of one such read) takes the blocks' other bytes. The items up to the first whose block
    // fails its checks or is in the cache by now are taken; 0, with the stream as it was, where this does
    // not apply or the first block does not hold its segment as expected.
    size_t ReadItemsIntoBytes(const std::vector<Item>& aItems, size_t aFrom, uint64_t aStart,
                              ReadCursor& aCursor, uint8_t* aScratch);
    // Writing: new data segments for the cursor's rest; new link segments packing aItems (as many levels as
    // it takes until the root, with aRootRoom free bytes, can hold them).
    void AllocData(TkrBaseTransaction* aTrans, WriteCursor& aCursor, std::vector<Item>& aOut);
    // A new block of a large write that a whole data segment (aRef) now fills leaves memory for its place in
    // the file when it may (TkrBufferManager::WriteBehindNewBlock).
    void WriteBehind(TkrBaseTransaction* aTrans, int64_t aRef);
    // The size of a whole data segment for a write that ends where the cursor's bytes do: a little below
    // the largest segment for a large BLOB, whose segments keep blocks of their own (AllocData).
    uint32_t WholeSegment(const WriteCursor& aCursor) const;
    std::vector<Item> PackLinks(TkrBaseTransaction* aTrans, const std::vector<Item>& aItems);
    void WriteTree(TkrBaseTransaction* aTrans, Item& aItem, uint64_t aStart, WriteCursor& aCursor, bool aLast,
                   std::vector<Item>& aNew, uint32_t aDepth);
    void WriteSmallRoot(TkrBaseTransaction* aTrans, Segment& aRoot, uint64_t aLength, uint32_t aOffset,
                        uint32_t aLen, const uint8_t* aBlob);
    void WriteLinkRoot(TkrBaseTransaction* aTrans, Segment& aRoot, uint64_t aLength, uint32_t aOffset,
                       uint32_t aLen, const uint8_t* aBlob);
    // Replaces the root's content by the items, packing them first as far as needed.
    void SetRootItems(TkrBaseTransaction* aTrans, Segment& aRoot, std::vector<Item> aItems);
    // Truncating the subtree of aItem (starting at aStart) to aLength; false when it vanished.
    bool TruncateTree(TkrBaseTransaction* aTrans, Item& aItem, uint64_t aStart, uint64_t aLength,
                      uint32_t aDepth);
    void FreeTree(TkrBaseTransaction* aTrans, const Item& aItem, uint64_t aStart, uint32_t aDepth);
    void TruncateLinkRoot(TkrBaseTransaction* aTrans, Segment& aRoot, uint32_t aLen);
    void ResizeRoot(Segment& aRoot, uint32_t aSize);
    void NewRoot(TkrBaseTransaction* aTrans, std::span<const TkrHeapPiece> aPieces, int64_t& aBlobNr);
    void NewRoot(TkrBaseTransaction* aTrans, std::span<const uint8_t> aBytes, int64_t& aBlobNr);

    // The BLOB of the running operation on this thread, for messages (readers of one engine run at once).
    static thread_local int64_t beBlobNr;
    // A sequential reader: the BLOB and the position its last read ended at, and how far the blocks of
    // that BLOB's data segments were read ahead. Readers may share the engine: the values only steer
    // the read-ahead.
    std::atomic<int64_t> beLastReadBlob{0};
    std::atomic<uint64_t> beLastReadEnd{0};
    std::atomic<int64_t> beReadAheadBlob{0};
    std::atomic<uint64_t> beReadAheadEnd{0};
    // This engine's number, never given to another one: what a thread read past the cache for it is
    // taken again by this engine only.
    const uint64_t beNumber;
    // Where a data segment (its kind byte) lies in a block of its own, as the last read past the cache
    // found it (0: not known yet); reads into byte streams place the data by it.
    std::atomic<uint32_t> bePastCacheDataOffset{0};
    // The depth at which the last read found data segments (0: not known): a read past the cache tries
    // the items of that depth alone.
    std::atomic<uint32_t> beLeafDepth{0};
    uint16_t beHeaderSection = 0;
    std::unique_ptr<TkrBaseHeapEngine> beHeapEngine;
};

}  // namespace kr
