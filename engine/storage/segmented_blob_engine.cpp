#include "engine/storage/segmented_blob_engine.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/storage/storage_transaction.h"
#include "engine/storage/table_header.h"
#include "platform/codepage.h"
#include "platform/stream.h"

namespace kr {

thread_local int64_t TkrSegmentedBlobEngine::beBlobNr = 0;

namespace {

constexpr uint8_t kDataKind = TkrSegmentedBlobEngine::krskData;
constexpr uint8_t kLinksKind = TkrSegmentedBlobEngine::krskLinks;
constexpr uint32_t kItem = TkrSegmentedBlobEngine::krLinkItemSize;
// Tables below this format version get the ANSI kinds 1 and 2.
constexpr int32_t kUnicodeKindsVersion = 30000;

int64_t GetRef(const uint8_t* aAt) noexcept {
    return static_cast<int64_t>(static_cast<uint64_t>(krGetU32(aAt, 0)) |
                                static_cast<uint64_t>(krGetU32(aAt, 4)) << 32);
}
void PutRef(uint8_t* aAt, int64_t aRef) noexcept {
    krPutU32(aAt, 0, static_cast<uint32_t>(aRef));
    krPutU32(aAt, 4, static_cast<uint32_t>(static_cast<uint64_t>(aRef) >> 32));
}

std::u16string Utf16Name(const uint8_t* aFrom, size_t aBytes) {
    std::u16string name;
    for (size_t i = 0; i + 1 < aBytes; i += 2) {
        const auto c = static_cast<char16_t>(aFrom[i] | aFrom[i + 1] << 8);
        if (c == 0) break;
        name.push_back(c);
    }
    return name;
}

std::u16string AnsiName(const uint8_t* aFrom, size_t aBytes) {
    const auto* text = reinterpret_cast<const char*>(aFrom);
    const size_t length = std::find(text, text + aBytes, '\0') - text;
    return os::CodePageToUtf16(std::string_view(text, length), os::CP_ACP);
}

}  // namespace

// ---- header handler ----

uint32_t TkrSegmentedBlobHeapHeaderHandler::GetFirstManagementBlock(TkrBaseFileHeaderAccess& aHeader) {
    return krGetU32(aHeader.Header, bhhhHeaderSection);
}

void TkrSegmentedBlobHeapHeaderHandler::SetFirstManagementBlock(TkrBaseFileHeaderAccess& aHeader,
                                                                uint32_t aBlockNumber) {
    krPutU32(aHeader.Header, bhhhHeaderSection, aBlockNumber);
}

// ---- engine ----

struct TkrSegmentedBlobEngine::Segment {
    TkrHeldBlock Held;
    uint8_t* Data = nullptr;
    uint16_t Size = 0;
    int64_t Ref = 0;
    uint8_t Kind() const noexcept { return Data[0]; }
};

// Where a write stands: the absolute position and the bytes still to place (a prefix first, then the
// source).
struct TkrSegmentedBlobEngine::WriteCursor {
    uint64_t Position = 0;
    const uint8_t* Prefix = nullptr;
    uint32_t PrefixLeft = 0;
    const uint8_t* Source = nullptr;
    uint32_t SourceLeft = 0;

    uint32_t Left() const noexcept { return PrefixLeft + SourceLeft; }
    void Advance(uint32_t aCount) noexcept {
        Position += aCount;
        const uint32_t p = std::min(aCount, PrefixLeft);
        Prefix += p;
        PrefixLeft -= p;
        Source += aCount - p;
        SourceLeft -= aCount - p;
    }
};

// Where a read of a BLOB stands: the absolute position, the bytes still to read, and up to where the
// blocks of the data segments are worth reading ahead (the end of the request, beyond it for a sequential
// reader).
struct TkrSegmentedBlobEngine::ReadCursor {
    int64_t Blob = 0;
    uint64_t Position = 0;
    uint32_t Left = 0;
    uint64_t AheadTo = 0;
    // The data blocks that are not in the cache are read straight from the file.
    bool PastCache = false;
    // For a read past the cache into a byte stream: the stream, whose room the file's bytes go to (a
    // request of kStraightIntoBytes and more).
    os::BytesStream* Bytes = nullptr;
    // Whether the request goes straight into Bytes even when the reader reads on past it (kStraightOnBytes).
    bool Straight = false;
    // For a read past the cache into a byte stream: the stream, which takes the data of the blocks taken
    // from a stretch in one room a call.
    os::BytesStream* Out = nullptr;
};

namespace {
// Blocks between two wanted ones that a read-ahead reads along rather than split its read.
constexpr uint32_t kReadAheadGap = 8;
// BLOBs from this length on, and from an eighth of the cache budget on, are read past the cache where
// the reader sees the committed state: their blocks would push a good part of the others out of the
// cache (as a read-ahead of more than an eighth would), and the file's bytes reach the caller in one
// copy from a read of the whole stretch instead of one into the cache and one out of it. Smaller BLOBs
// stay in the cache for the next reader. In an encrypted file only BLOBs of the whole budget on go past
// the cache: each read from the file deciphers every block again, which costs many times a copy out of
// the cache, so a BLOB that the cache can hold is worth keeping there.
constexpr uint64_t kPastCacheLength = 262144;
// The bytes read from the file at once past the cache (a buffer of this size stays with each thread
// that reads so). A stream's requests are served from such a stretch, which one file read fills for
// several of them. A stretch that stays in the processor core's second-level cache (1 MB on some) with
// the requests' target is copied out of it for less than one that spills: a 64 MB stream of 64 KB
// requests took 3 to 8 % less processor time with stretches of 256 KB than of 1 MB, while reads with a
// scattered vector straight into the stream (one copy, but two pieces a block, to targets the blocks'
// data does not line up with) took some 8 % more. Stretches of 64 and 128 KB cost more (a file read for
// fewer bytes), of 384 and 512 KB no less. The copy of each block's data out of the stretch is as fast with
// the library's copy as with one of vector loads and stores lined up on the target; stores that go around
// the processor's caches made a stream of 64 KB requests slower (its target is used again and stays in the
// cache) and one of 4 MB requests no faster.
constexpr uint32_t kPastCacheBytes = 262144;
// The pieces of the file that the system's file cache keeps whole in memory when a write of that size put
// them there, as the file's write runs do (TkrInPlaceStore): a read copies a piece for less than its pages
// one by one, and a piece that two reads share costs each of them a look-up.
constexpr uint32_t kCachePieceBytes = 65536;
// Requests past the cache into a byte stream from this many bytes on, which the reader does not read on
// past (no stream), take their blocks' data straight from the file into the stream (one read for their
// blocks).
constexpr uint32_t kStraightIntoBytes = 65536;
// Requests past the cache into a byte stream from this many bytes on take their blocks straight from the
// file into the stream even when the reader reads on past them (a stream of large requests): such a
// request spans several stretches, so that a stretch would serve little more than the one request, and
// its bytes would be copied twice, the second time into a target too large for the processor core's cache.
constexpr uint32_t kStraightOnBytes = 1048576;
// The bytes such a request reads from the file at once (the thread's buffer grows to this size for the
// blocks' other bytes).
constexpr uint32_t kStraightReadBytes = 1048576;
// How often a reader of the committed state reads a value whose tree a commit changed under it.
constexpr uint32_t kReadAttempts = 64;
// What a reader of the committed state meets when a segment it took stands for a tree that a commit
// replaced meanwhile: children that do not fit their link segment's ranges, or references into blocks that
// the commit freed and used again (a segment number the block no longer has, a deleted segment, a block of
// another kind or owner).
bool MayMisfitWhileCommitsGoOn(uint32_t aCode) noexcept {
    return aCode == DBIERR_BLOBERR || aCode == DBIERR_KR_INVALIDSEGNR || aCode == DBIERR_KR_SEGMENTDELETED ||
           aCode == DBIERR_FILECORRUPT;
}
// BLOBs from this length on get their data segments in blocks of their own (AllocData).
constexpr uint64_t kOwnBlocksLength = 262144;
// Numbers the engines, for what a thread read past the cache (none is 0).
std::atomic<uint64_t> gEngineNumbers{0};

void CheckDescriptor(TkrDictionaryItem& aDescriptor) {
    TkrSegmentedBlobEngine::CheckValidDescriptor(aDescriptor);
}
}  // namespace

const TkrBaseBlobEngine::Class TkrSegmentedBlobEngine::ClassInfo{
    {u"TkrSegmentedBlobEngine", &TkrBaseBlobEngine::ClassInfo, &TkrBaseBlobEngine::GetList, nullptr,
     &CheckDescriptor},
    &Class::Make<TkrSegmentedBlobEngine>};

TkrSegmentedBlobEngine::TkrSegmentedBlobEngine(const TkrBaseBlobDescriptor* aDescriptor,
                                               std::span<TkrBlockAccess* const> aFiles,
                                               TkrBaseTransaction* aTrans)
    : TkrBaseBlobEngine(aDescriptor, aFiles), beNumber(gEngineNumbers.fetch_add(1) + 1) {
    const auto* heapBlob = dynamic_cast<const TkrHeapBlobDescriptor*>(aDescriptor);
    if (heapBlob == nullptr)
        throw EkrSegmentedBlobEngineException(DBIERR_INVALIDDESC, u"TkrHeapBlobDescriptor is required");
    if (heapBlob->HeapDescriptor() == nullptr)
        throw EkrSegmentedBlobEngineException(DBIERR_INVALIDDESC, u"A HeapDescriptor is required");
    beHeaderSection = RegisterSection(aTrans, aDescriptor->HeaderSection(), krHeaderSectionSize);
    beHeapEngine =
        TkrBaseHeapEngine::CreateEngine(heapBlob->HeapDescriptor(), bbeBlobFile,
                                        std::make_unique<TkrSegmentedBlobHeapHeaderHandler>(beHeaderSection));
}

TkrSegmentedBlobEngine::~TkrSegmentedBlobEngine() = default;

void TkrSegmentedBlobEngine::CheckValidDescriptor(TkrDictionaryItem& aDescriptor) {
    const auto* heapBlob = dynamic_cast<const TkrHeapBlobDescriptor*>(&aDescriptor);
    if (heapBlob == nullptr)
        throw EkrSegmentedBlobEngineException(DBIERR_INVALIDDESC,
                                              u"Blob descriptor must be a TkrHeapBlobDescriptor is required");
    if (heapBlob->HeapDescriptor() == nullptr)
        throw EkrSegmentedBlobEngineException(DBIERR_INVALIDDESC, u"A HeapDescriptor is required");
    TkrBaseHeapEngine::CheckValidBaseFromDescriptor(heapBlob->HeapDescriptor());
}

void TkrSegmentedBlobEngine::RaiseEngine(uint32_t aCode, std::u16string_view aText,
                                         EkrBaseException::FormatArgs aArgs) const {
    throw EkrSegmentedBlobEngineException(aCode, aText, aArgs);
}

void TkrSegmentedBlobEngine::Rollback(TkrBaseTransaction* aTrans) {
    beHeapEngine->Rollback(aTrans);
    TkrBaseBlobEngine::Rollback(aTrans);
}

// ---- segments ----

TkrSegmentedBlobEngine::Segment TkrSegmentedBlobEngine::Fetch(TkrBaseTransaction* aTrans, int64_t aRef,
                                                              bool aDirty) {
    Segment s;
    s.Ref = aRef;
    s.Data = beHeapEngine->GetSegment(aTrans, aRef, aDirty, s.Size, s.Held);
    if (s.Size == 0) RaiseBlob(DBIERR_BLOBERR, u"A segment of the BLOB is empty", beBlobNr);
    return s;
}

TkrSegmentedBlobEngine::Segment TkrSegmentedBlobEngine::FetchForChange(TkrBaseTransaction* aTrans,
                                                                       int64_t aRef) {
    if (aTrans == nullptr || !aTrans->InNestedLevel()) return Fetch(aTrans, aRef, true);
    const TkrBlockChangeRanges nothing{};
    const TkrDeclaredBlockChange declared(aTrans, nothing);
    return Fetch(aTrans, aRef, true);
}

void TkrSegmentedBlobEngine::DeclareChange(TkrBaseTransaction* aTrans, const Segment& aSegment,
                                           const TkrBlockChangeRanges* aRanges) noexcept {
    if (aTrans != nullptr) aTrans->DeclareHeldChange(aSegment.Held, aRanges);
}

TkrSegmentedBlobEngine::Segment TkrSegmentedBlobEngine::FetchRoot(TkrBaseTransaction* aTrans, int64_t aBlobNr,
                                                                  bool aDirty) {
    beBlobNr = aBlobNr;
    CheckBlobBlock(aTrans, aBlobNr, krHeapRefBlock(aBlobNr));
    try {
        return Fetch(aTrans, aBlobNr, aDirty);
    } catch (const EkrNonfragmentingBlockHeapEngineException& e) {
        // A block of the file without that segment: the number names no BLOB. A deleted segment (a BLOB
        // freed before) and a damaged block answer as they are.
        if (e.GetErrorCode() != DBIERR_KR_INVALIDSEGNR) throw;
        RaiseBlob(DBIERR_INVALIDBLOBHANDLE, u"Number is not a valid KorvidDB BLOB number", aBlobNr);
    }
}

void TkrSegmentedBlobEngine::Refresh(Segment& aSegment) {
    aSegment.Data = beHeapEngine->BlockHeapEngine().GetSegment(aSegment.Held.Bytes(),
                                                               krHeapRefSegment(aSegment.Ref), aSegment.Size);
}

void TkrSegmentedBlobEngine::ResizeRoot(Segment& aRoot, uint32_t aSize) {
    if (aSize == aRoot.Size) return;
    uint8_t* data = beHeapEngine->BlockHeapEngine().ReAllocSegment(
        aRoot.Held.Bytes(), static_cast<uint16_t>(aSize), krHeapRefSegment(aRoot.Ref));
    if (data == nullptr)
        RaiseBlob(DBIERR_BLOBERR, u"The root of the BLOB cannot be resized in its block", beBlobNr);
    aRoot.Data = data;
    aRoot.Size = static_cast<uint16_t>(aSize);
}

uint64_t TkrSegmentedBlobEngine::RootLength(const Segment& aRoot, bool aReadOnlyRaises) {
    const uint32_t size = aRoot.Size;
    switch (aRoot.Kind()) {
        case krskEmpty:
            if (size == krRootSize) return 0;
            break;
        case krskInline:
            if (size == krRootSize && aRoot.Data[12] >= 1 && aRoot.Data[12] <= krInlineMax)
                return aRoot.Data[12];
            break;
        case krskData:
            if (size >= krRootSize) return size - 1u;
            break;
        case krskLinks:
            if (size >= krRootSize && (size - 1u) % kItem == 0) return krGetU32(aRoot.Data, size - 4u);
            break;
        case krskAnsiFile:
        case krskAnsiLink:
        case krskFile:
        case krskLink:
            if (aReadOnlyRaises)
                RaiseEngine(DBIERR_READONLYFLD, u"Cannot write to a file BLOB or BLOB link [%s, (%d)]",
                            {bbeBlobFile->fiName(), static_cast<long long>(beBlobNr)});
            return size - 1u;
        default:
            RaiseBlob(DBIERR_BLOBERR, u"The root of the BLOB has an invalid kind", beBlobNr);
    }
    RaiseBlob(DBIERR_BLOBERR, u"The root of the BLOB has a bad size", beBlobNr);
}

std::vector<TkrSegmentedBlobEngine::Item> TkrSegmentedBlobEngine::Items(const Segment& aSegment,
                                                                        uint64_t aStart, uint64_t aEnd) {
    if (aSegment.Size < krRootSize || (aSegment.Size - 1u) % kItem != 0)
        RaiseBlob(DBIERR_BLOBERR, u"A link segment of the BLOB has a bad size", beBlobNr);
    const uint32_t count = (aSegment.Size - 1u) / kItem;
    std::vector<Item> items(count);
    uint64_t previous = aStart;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* at = aSegment.Data + 1 + kItem * i;
        items[i] = {GetRef(at), krGetU32(at, 8)};
        if (items[i].Ref == 0 || items[i].End <= previous)
            RaiseBlob(DBIERR_BLOBERR, u"A link segment of the BLOB has bad items", beBlobNr);
        previous = items[i].End;
    }
    if (aEnd != UINT64_MAX && previous != aEnd)
        RaiseBlob(DBIERR_BLOBERR, u"A link segment of the BLOB does not cover its range", beBlobNr);
    return items;
}

// What a thread made last of the link segment it read at one depth of a tree: the segment's bytes and
// range with their items, and, for a reader of the committed state, the engine, the segment and the stamp
// of its block's image then (TkrBufferManager::StampCurrent). The items depend on nothing but the bytes and
// the range; while the stamp stands, the block's bytes are the same, and the items are taken without
// fetching the segment (a stream's requests go through the same root and link segments one by one). A
// reader keeps its own reference, so a read that takes another segment at the same depth meanwhile frees
// nothing it uses.
struct TkrSegmentedBlobEngine::ParsedLinks {
    std::vector<uint8_t> Bytes;
    uint64_t Start = 0;
    uint64_t End = 0;
    std::shared_ptr<const std::vector<Item>> Items;
    uint64_t Engine = 0;  // 0: no stamp
    int64_t Ref = 0;
    TkrHeldImageStamp Stamp;
};

TkrSegmentedBlobEngine::ParsedLinks& TkrSegmentedBlobEngine::ParsedLinksAt(uint32_t aDepth) noexcept {
    thread_local std::array<ParsedLinks, krMaxTreeDepth + 2> parsed;
    return parsed[std::min<size_t>(aDepth, parsed.size() - 1)];
}

bool TkrSegmentedBlobEngine::SeesCommitted(TkrBaseTransaction* aTrans) const noexcept {
    return aTrans == nullptr ||
           (!aTrans->IsSnapshot() && !aTrans->ModifiesFile(beHeapEngine->DataFile()->baFile));
}

std::shared_ptr<const std::vector<TkrSegmentedBlobEngine::Item>> TkrSegmentedBlobEngine::KeptItemsOf(
    TkrBaseTransaction* aTrans, int64_t aRef, uint64_t aStart, uint64_t aEnd, uint32_t aDepth) {
    const ParsedLinks& slot = ParsedLinksAt(aDepth);
    if (slot.Engine != beNumber || slot.Ref != aRef || slot.Start != aStart || slot.End != aEnd ||
        !slot.Items)
        return nullptr;
    const TkrBaseFile* file = beHeapEngine->DataFile()->baFile;
    if (!file->fiBufMgr->StampCurrent(slot.Stamp, aTrans, krHeapRefBlock(aRef)) || !SeesCommitted(aTrans))
        return nullptr;
    return slot.Items;
}

std::shared_ptr<const std::vector<TkrSegmentedBlobEngine::Item>> TkrSegmentedBlobEngine::ReadItemsOf(
    TkrBaseTransaction* aTrans, Segment& aSegment, uint64_t aStart, uint64_t aEnd, uint32_t aDepth) {
    // Comparing the bytes costs a small part of the parse and its checks.
    ParsedLinks& slot = ParsedLinksAt(aDepth);
    slot.Engine = 0;
    std::shared_ptr<const std::vector<Item>> items;
    if (slot.Items && slot.Start == aStart && slot.End == aEnd && slot.Bytes.size() == aSegment.Size &&
        std::memcmp(slot.Bytes.data(), aSegment.Data, aSegment.Size) == 0) {
        items = slot.Items;
    } else {
        items = std::make_shared<const std::vector<Item>>(Items(aSegment, aStart, aEnd));
        slot.Items.reset();
        slot.Bytes.assign(aSegment.Data, aSegment.Data + aSegment.Size);
        slot.Start = aStart;
        slot.End = aEnd;
        slot.Items = items;
    }
    // The stamp of the image these bytes came from, for a reader of the committed state (a transaction's
    // own copy may change under the same stamp).
    TkrBaseFile* file = beHeapEngine->DataFile()->baFile;
    if (SeesCommitted(aTrans) &&
        file->fiBufMgr->HeldImageCurrent(file, aTrans, krHeapRefBlock(aSegment.Ref), aSegment.Held) &&
        aSegment.Held.Stamp().Shard != 0) {
        slot.Engine = beNumber;
        slot.Ref = aSegment.Ref;
        slot.Stamp = aSegment.Held.Stamp();
    }
    return items;
}

void TkrSegmentedBlobEngine::PutItems(Segment& aSegment, const std::vector<Item>& aItems, size_t aFirst) {
    for (size_t i = aFirst; i < aItems.size(); ++i) {
        uint8_t* at = aSegment.Data + 1 + kItem * i;
        PutRef(at, aItems[i].Ref);
        krPutU32(at, 8, aItems[i].End);
    }
}

size_t TkrSegmentedBlobEngine::FindItem(const std::vector<Item>& aItems, uint64_t aPosition) {
    const auto it = std::upper_bound(aItems.begin(), aItems.end(), aPosition,
                                     [](uint64_t aPos, const Item& aItem) { return aPos < aItem.End; });
    return it == aItems.end() ? aItems.size() - 1 : static_cast<size_t>(it - aItems.begin());
}

std::u16string TkrSegmentedBlobEngine::StoredName(const Segment& aRoot, uint32_t aFrom) const {
    if (aRoot.Size <= aFrom) return {};
    const uint8_t kind = aRoot.Kind();
    if (kind == krskAnsiFile || kind == krskAnsiLink) return AnsiName(aRoot.Data + aFrom, aRoot.Size - aFrom);
    return Utf16Name(aRoot.Data + aFrom, aRoot.Size - aFrom);
}

int64_t TkrSegmentedBlobEngine::LinkOf(const Segment& aRoot, std::u16string& aTableName) const {
    if (aRoot.Size < 9) RaiseBlob(DBIERR_BLOBERR, u"The BLOB link is too short", beBlobNr);
    aTableName = StoredName(aRoot, 9);
    return GetRef(aRoot.Data + 1);
}

std::vector<uint8_t> TkrSegmentedBlobEngine::RootBytes(TkrBaseTransaction* aTrans, int64_t aBlobNr) {
    Segment root = FetchRoot(aTrans, aBlobNr, false);
    return std::vector<uint8_t>(root.Data, root.Data + root.Size);
}

// ---- creating and freeing ----

void TkrSegmentedBlobEngine::NewRoot(TkrBaseTransaction* aTrans, std::span<const TkrHeapPiece> aPieces,
                                     int64_t& aBlobNr) {
    uint64_t size = 0;
    for (const TkrHeapPiece& piece : aPieces) size += piece.Size;
    if (size > beHeapEngine->BlockHeapEngine().MaxSegmentSize())
        throw EkrSegmentedBlobEngineException(
            DBIERR_KR_BLOBTOOBIG, u"The name does not fit the root of a BLOB [%s]", {bbeBlobFile->fiName()});
    aBlobNr = beHeapEngine->AllocSegment(aTrans, aPieces);
    if (aBlobNr == 0)
        throw EkrSegmentedBlobEngineException(DBIERR_BLOBERR, u"No room for the root of a BLOB");
}

void TkrSegmentedBlobEngine::NewRoot(TkrBaseTransaction* aTrans, std::span<const uint8_t> aBytes,
                                     int64_t& aBlobNr) {
    const TkrHeapPiece piece{aBytes.data(), static_cast<uint32_t>(aBytes.size())};
    NewRoot(aTrans, {&piece, 1}, aBlobNr);
}

void TkrSegmentedBlobEngine::AddBlob(TkrBaseTransaction* aTrans, int64_t& aBlobNr) {
    static constexpr std::array<uint8_t, krRootSize> kEmptyRoot{};
    NewRoot(aTrans, kEmptyRoot, aBlobNr);
}

void TkrSegmentedBlobEngine::AddBlobWithData(TkrBaseTransaction* aTrans, uint32_t aLen, const void* aBlob,
                                             int64_t& aBlobNr) {
    const auto* bytes = static_cast<const uint8_t*>(aBlob);
    if (aLen == 0) {
        AddBlob(aTrans, aBlobNr);
    } else if (aLen <= krInlineMax) {
        std::array<uint8_t, krRootSize> root{};
        root[0] = krskInline;
        std::memcpy(root.data() + 1, bytes, aLen);
        root[12] = static_cast<uint8_t>(aLen);
        NewRoot(aTrans, root, aBlobNr);
    } else if (aLen < beHeapEngine->BlockHeapEngine().MaxSegmentSize()) {
        static const uint8_t kind = kDataKind;
        const TkrHeapPiece pieces[] = {{&kind, 1}, {bytes, aLen}};
        NewRoot(aTrans, pieces, aBlobNr);
    } else {
        // A tree from the start: the write lays it out as it does for an empty BLOB.
        TkrBaseBlobEngine::AddBlobWithData(aTrans, aLen, aBlob, aBlobNr);
    }
}

void TkrSegmentedBlobEngine::AddBlobLink(TkrBaseTransaction* aTrans, std::u16string_view aTableName,
                                         int64_t aTableBlobNr, int64_t& aBlobNr) {
    std::vector<uint8_t> bytes(9, 0);
    PutRef(bytes.data() + 1, aTableBlobNr);
    if (bseTableVersion < kUnicodeKindsVersion) {
        bytes[0] = krskAnsiLink;
        const std::string name = os::Utf16ToCodePage(aTableName, os::CP_ACP);
        bytes.insert(bytes.end(), name.begin(), name.end());
    } else {
        bytes[0] = krskLink;
        for (char16_t c : aTableName) {
            bytes.push_back(static_cast<uint8_t>(c));
            bytes.push_back(static_cast<uint8_t>(c >> 8));
        }
    }
    // Room to become an empty or inline BLOB in place; readers stop at the first zero character.
    if (bytes.size() < krRootSize) bytes.resize(krRootSize, 0);
    NewRoot(aTrans, bytes, aBlobNr);
}

void TkrSegmentedBlobEngine::DoAddFileBlob(TkrBaseTransaction* aTrans, std::u16string_view aFileName,
                                           int64_t& aBlobNr) {
    std::vector<uint8_t> bytes;
    if (bseTableVersion < kUnicodeKindsVersion) {
        bool lossy = false;
        const std::string name = os::Utf16ToCodePage(aFileName, os::CP_ACP, &lossy);
        if (lossy)
            throw EkrSegmentedBlobEngineException(
                DBIERR_KR_FILEBLOBOPEN, u"File BLOB name \"%s\" cannot be kept in the ANSI code page [%s]",
                {aFileName, bbeBlobFile->fiName()});
        bytes.push_back(krskAnsiFile);
        bytes.insert(bytes.end(), name.begin(), name.end());
        if (name.size() < 12) bytes.resize(krRootSize, 0);
    } else {
        bytes.push_back(krskFile);
        for (char16_t c : aFileName) {
            bytes.push_back(static_cast<uint8_t>(c));
            bytes.push_back(static_cast<uint8_t>(c >> 8));
        }
        if (aFileName.size() < 6) bytes.resize(bytes.size() + 2 * (12 - aFileName.size() / 2), 0);
    }
    NewRoot(aTrans, bytes, aBlobNr);
}

void TkrSegmentedBlobEngine::DeleteBlob(TkrBaseTransaction* aTrans, int64_t aBlobNr) {
    Segment root = FetchRoot(aTrans, aBlobNr, true);
    const uint8_t kind = root.Kind();
    if (kind > krskLink) return;  // an invalid root is left alone
    if (kind == krskLinks) TruncateLinkRoot(aTrans, root, 0);
    beHeapEngine->BlockHeapEngine().FreeSegment(root.Held.Bytes(), krHeapRefSegment(aBlobNr));
}

bool TkrSegmentedBlobEngine::FreeBlob(TkrBaseTransaction* aTrans, int64_t aBlobNr) {
    if (aTrans == nullptr) return false;
    // Most BLOBs are not empty: a look changes nothing (and copies no block).
    if (FetchRoot(aTrans, aBlobNr, false).Kind() != krskEmpty) return false;
    Segment root = Fetch(aTrans, aBlobNr, true);
    if (root.Kind() != krskEmpty) return false;
    beHeapEngine->BlockHeapEngine().FreeSegment(root.Held.Bytes(), krHeapRefSegment(aBlobNr));
    return true;
}

// ---- reading ----

uint32_t TkrSegmentedBlobEngine::GetBlobLength(TkrBaseTransaction* aTrans, int64_t aBlobNr,
                                               const TkrBlobLinkGetLength& aLengthMethod, uint32_t& aLength) {
    aLength = 0;
    Segment root = FetchRoot(aTrans, aBlobNr, false);
    switch (root.Kind()) {
        case krskEmpty:
        case krskInline:
        case krskData:
        case krskLinks:
            aLength = static_cast<uint32_t>(RootLength(root, false));
            return 0;
        case krskAnsiFile:
        case krskFile: {
            const std::u16string name = StoredName(root, 1);
            root.Held.Reset();
            return GetFileBlobLength(name, aLength);
        }
        case krskAnsiLink:
        case krskLink: {
            std::u16string name;
            const int64_t source = LinkOf(root, name);
            root.Held.Reset();
            if (!aLengthMethod)
                return EkrBaseException::krSetMessage(DBIERR_BLOBERR, u"BLOB links cannot be resolved here");
            return aLengthMethod(name, source, aLength);
        }
        default:
            return EkrBaseException::krSetMessage(DBIERR_BLOBERR,
                                                  u"The root of the BLOB has an invalid kind [%s, (%d)]",
                                                  {bbeBlobFile->fiName(), static_cast<long long>(aBlobNr)});
    }
}

bool TkrSegmentedBlobEngine::IsFileBlob(TkrBaseTransaction* aTrans, int64_t aBlobNr,
                                        std::u16string& aFileName) {
    aFileName.clear();
    Segment root = FetchRoot(aTrans, aBlobNr, false);
    if (root.Kind() != krskAnsiFile && root.Kind() != krskFile) return false;
    aFileName = StoredName(root, 1);
    return true;
}

bool TkrSegmentedBlobEngine::IsBlobLink(TkrBaseTransaction* aTrans, int64_t aBlobNr,
                                        std::u16string& aSrcTableName, int64_t& aSrcTableBlobNr) {
    aSrcTableName.clear();
    aSrcTableBlobNr = 0;
    Segment root = FetchRoot(aTrans, aBlobNr, false);
    if (root.Kind() != krskAnsiLink && root.Kind() != krskLink) return false;
    aSrcTableBlobNr = LinkOf(root, aSrcTableName);
    return true;
}

bool TkrSegmentedBlobEngine::ReadTree(TkrBaseTransaction* aTrans, const Item& aItem, uint64_t aStart,
                                      ReadCursor& aCursor, os::Stream& aStream, uint32_t aDepth) {
    if (aDepth > krMaxTreeDepth)
        RaiseBlob(DBIERR_BLOBERR, u"The segment tree of the BLOB is too deep", beBlobNr);
    // A link segment this thread read last at this depth, whose block's image is unchanged since.
    if (const auto kept = KeptItemsOf(aTrans, aItem.Ref, aStart, aItem.End, aDepth)) {
        ReadItems(aTrans, *kept, aStart, aCursor, aStream, aDepth + 1);
        return false;
    }
    Segment s = Fetch(aTrans, aItem.Ref, false);
    if (s.Kind() == kDataKind) {
        if (aItem.End - aStart != s.Size - 1u)
            RaiseBlob(DBIERR_BLOBERR, u"A data segment of the BLOB does not match its range", beBlobNr);
        const uint32_t n =
            static_cast<uint32_t>(std::min<uint64_t>(aCursor.Left, aItem.End - aCursor.Position));
        aStream.WriteBuffer(s.Data + 1 + (aCursor.Position - aStart), n);
        aCursor.Position += n;
        aCursor.Left -= n;
        return true;
    }
    if (s.Kind() != kLinksKind)
        RaiseBlob(DBIERR_BLOBERR, u"A segment of the BLOB has an invalid kind", beBlobNr);
    const auto items = ReadItemsOf(aTrans, s, aStart, aItem.End, aDepth);
    s.Held.Reset();
    ReadItems(aTrans, *items, aStart, aCursor, aStream, aDepth + 1);
    return false;
}

void TkrSegmentedBlobEngine::ReadItems(TkrBaseTransaction* aTrans, const std::vector<Item>& aItems,
                                       uint64_t aStart, ReadCursor& aCursor, os::Stream& aStream,
                                       uint32_t aDepth) {
    bool first = true;
    // Only data segments are read past the cache, at the depth where the last read found them: a read
    // past the cache of a link segment would only find it and leave it to the ordinary read, which reads
    // its block once more. The first data segment of a BLOB read so far tells the depth.
    for (size_t j = FindItem(aItems, aCursor.Position); j < aItems.size() && aCursor.Left > 0; ++j) {
        if (aCursor.PastCache && beLeafDepth.load(std::memory_order_relaxed) == aDepth) {
            if (const size_t read = ReadItemsPastCache(aItems, j, aStart, aCursor, aStream)) {
                j += read - 1;
                first = false;
                continue;
            }
        }
        const bool data =
            ReadTree(aTrans, aItems[j], j == 0 ? aStart : aItems[j - 1].End, aCursor, aStream, aDepth);
        // A deeper level's reads may have set the depth meanwhile.
        if (first && data != (beLeafDepth.load(std::memory_order_relaxed) == aDepth))
            beLeafDepth.store(data ? aDepth : 0, std::memory_order_relaxed);
        // The first child shows whether the children are data segments: their blocks are read ahead
        // (into the cache, unless the reads go past it).
        if (first && data && !aCursor.PastCache) ReadAheadItems(aItems, j + 1, aCursor);
        first = false;
    }
}

bool TkrSegmentedBlobEngine::ReadsPastCache(TkrBaseTransaction* aTrans, uint64_t aLength) const {
    const TkrBaseFile* file = beHeapEngine->DataFile()->baFile;
    const uint64_t budget = uint64_t{static_cast<uint32_t>(std::max(file->fiBufMgr->MaxRAM(), 0))} << 20;
    const uint64_t least = file->fiEncryptionEngine ? budget : budget / 8;
    return aLength >= std::max(kPastCacheLength, least) && SeesCommitted(aTrans);
}

namespace {
// The stretch of blocks a thread read past the cache last, which a stream takes its next requests from:
// the engine that read it (engines are numbered and no number comes again, so a closed table's blocks are
// never taken for another's), the first block, how many blocks hold their committed image, and the count
// of block writes of the buffer manager before the read.
//
// Its buffer starts on a page: copying a block from the system's file cache takes several times as long
// when the target lies a few bytes above the block's place in its page, and a block at the start of a
// page of the buffer never does.
struct PastCacheStretch {
    struct AlignedDelete {
        void operator()(uint8_t* aBytes) const noexcept {
            ::operator delete[](aBytes, std::align_val_t{kPageBytes});
        }
    };
    static constexpr size_t kPageBytes = 4096;

    uint64_t Engine = 0;
    TkrBlockNumber First = 0;
    uint32_t Count = 0;
    int64_t Written = 0;
    std::unique_ptr<uint8_t[], AlignedDelete> Bytes;

    // The buffer, made at the first use (aBytes, or one block when blocks are larger), grown when a later
    // use wants more.
    uint8_t* Buffer(uint32_t aBlockBytes, uint32_t aBytes) {
        if (!Bytes || aBlockBytes > BufferBytes || aBytes > BufferBytes) {
            Engine = 0;
            Bytes.reset();
            BufferBytes = std::max(aBytes, aBlockBytes);
            Bytes.reset(static_cast<uint8_t*>(::operator new[](BufferBytes, std::align_val_t{kPageBytes})));
        }
        return Bytes.get();
    }

  private:
    uint32_t BufferBytes = 0;
};

// The file's bytes go to a byte stream as they lie in the file: not for an encrypted file (the buffer
// manager deciphers the whole blocks it reads past the cache for the other streams), nor for a temporary or
// memory file.
bool GoesStraightIntoBytes(const TkrBaseFile& aFile) {
    return !aFile.fiEncryptionEngine && !aFile.HasAttribute(krfaTemporary) &&
           !aFile.HasAttribute(krfaMemTable);
}

}  // namespace

// The checks of a block read past the cache before its data segment is taken: those of a block fetched
// through the cache (the heap's signature, the file format's number and owner), then the segment's (live,
// of data, the size of its item's range). DataOf answers the segment's bytes (the kind byte), or nullptr
// where a check fails.
struct TkrSegmentedBlobEngine::PastCacheChecks {
    TkrBlockSignature Signature;
    TkrBaseFileHeaderAccessFactory* Headers;
    TkrBaseBlockHeapEngine& Heap;
    int32_t ID;

    PastCacheChecks(const TkrSegmentedBlobEngine& aEngine, const TkrBaseFile& aFile)
        : Signature(aEngine.beHeapEngine->SigDataBlock()),
          Headers(aFile.fiHeaderAccessFactory.get()),
          Heap(aEngine.beHeapEngine->BlockHeapEngine()),
          ID(aEngine.beHeapEngine->ID()) {}

    const uint8_t* DataOf(uint8_t* aBlock, TkrBlockNumber aNumber, const Item& aItem,
                          uint64_t aStart) const noexcept {
        if (!krHasSignature(aBlock, Signature) || krBlockNumberOf(aBlock) != aNumber) return nullptr;
        if (Headers != nullptr) {
            try {
                Headers->VerifyID(aBlock, aNumber, ID);
            } catch (const std::exception&) {
                return nullptr;
            }
        }
        uint16_t size = 0;
        const uint8_t* data = Heap.FindSegment(aBlock, krHeapRefSegment(aItem.Ref), size);
        if (data == nullptr || size == 0 || data[0] != kDataKind || aItem.End - aStart != size - 1u)
            return nullptr;
        return data;
    }
};

size_t TkrSegmentedBlobEngine::ReadItemsPastCache(const std::vector<Item>& aItems, size_t aFrom,
                                                  uint64_t aStart, ReadCursor& aCursor, os::Stream& aStream) {
    TkrBaseFile* file = beHeapEngine->DataFile()->baFile;
    const TkrBlockNumber first = krHeapRefBlock(aItems[aFrom].Ref);
    // A block the cache holds is read from there (without a lock, so a warm BLOB costs one look a block).
    if (first == 0 || file->LookupBlock(first) != nullptr) return 0;
    const uint32_t blockBytes = file->BlockBytes();
    // A stretch ends where a piece of kCachePieceBytes of the file does, when it holds more: the next one
    // then starts there, and no such piece is read in part by two stretches.
    const uint32_t pieceBlocks = std::max<uint32_t>(kCachePieceBytes / blockBytes, 1);
    uint32_t maxBlocks = std::max<uint32_t>(kPastCacheBytes / blockBytes, 1);
    if (maxBlocks > pieceBlocks) maxBlocks -= first % pieceBlocks;
    const uint64_t requestEnd = aCursor.Position + aCursor.Left;
    // A stream reads on past its request, as far as its read-ahead goes: its next requests find their
    // blocks read already, and a block shared by two requests is read once.
    const uint64_t readEnd = std::max(requestEnd, aCursor.AheadTo);
    // The items up to aEnd whose blocks lie in the stretch from the first one on (segments may share a
    // block, and a block the stretch holds may come before one it held already). needed and count: the
    // blocks from the first one that the request's items and all of them span.
    size_t last = aFrom;
    uint32_t needed = 1;
    uint32_t count = 1;
    const auto span = [&](uint64_t aEnd) {
        last = aFrom;
        needed = count = 1;
        while (last + 1 < aItems.size() && aItems[last].End < aEnd) {
            const TkrBlockNumber next = krHeapRefBlock(aItems[last + 1].Ref);
            if (next < first || next - first >= maxBlocks) break;
            ++last;
            count = std::max(count, next - first + 1);
            if (aItems[last - 1].End < requestEnd) needed = count;
        }
    };
    // Kept by the thread for its next read: fresh memory for every read would fault its pages in.
    thread_local PastCacheStretch stretch;
    uint8_t* const buffer =
        stretch.Buffer(blockBytes, aCursor.Straight ? kStraightReadBytes : kPastCacheBytes);
    const bool inStretch =
        stretch.Engine == beNumber && first >= stretch.First && first - stretch.First < stretch.Count;
    // A request that the reader does not read on past, and a large one, takes its blocks straight from the
    // file into a byte stream (a stream's requests come from its stretch, which one file read fills for
    // many).
    if (!inStretch && (readEnd == requestEnd || aCursor.Straight)) {
        if (const size_t read = ReadItemsIntoBytes(aItems, aFrom, aStart, aCursor, buffer)) {
            stretch.Engine = 0;
            return read;
        }
    }
    // Only what the request spans for blocks the stretch holds; as far as the read goes for a new one.
    span(inStretch ? requestEnd : readEnd);
    uint32_t got = 0;
    uint8_t* blocks = nullptr;
    // The items whose blocks the thread's stretch holds are taken from there; the next call reads on
    // from the first block it does not hold. A block of the stretch that came into the cache since ends
    // what is taken (the next call goes on behind it); a block write that ended since leaves nothing.
    const uint32_t held = inStretch ? std::min(needed, stretch.Count - (first - stretch.First)) : 0;
    if (held > 0) got = file->fiBufMgr->StillPastCache(file, first, held, stretch.Written);
    if (got > 0) {
        blocks = buffer + size_t{first - stretch.First} * blockBytes;
    } else {
        if (inStretch) span(readEnd);
        stretch.Engine = 0;
        // Taken before the read. The read looks nothing up: the blocks this request takes are checked
        // after it, the others of the stretch when a later request takes them (a look after the read is as
        // good later as at once, and each block is looked up once).
        const int64_t written = file->fiBufMgr->BlocksWritten();
        // The blocks between that the items skip (other segments', such as a link segment's) are read
        // along unless the cache holds one, where the stretch ends: the read is not asked for a block the
        // cache holds. The items' own blocks are looked up when they are taken (StillPastCache).
        for (size_t k = aFrom + 1, reach = first + 1; k <= last; ++k) {
            const TkrBlockNumber number = krHeapRefBlock(aItems[k].Ref);
            for (TkrBlockNumber skipped = static_cast<TkrBlockNumber>(reach); skipped < number; ++skipped) {
                if (file->LookupBlock(skipped) != nullptr) {
                    count = skipped - first;
                    needed = std::min(needed, count);
                    k = last;
                    break;
                }
            }
            reach = std::max<size_t>(reach, size_t{number} + 1);
        }
        const uint32_t fetched = file->fiBufMgr->ReadPastCache(file, first, count, buffer);
        if (fetched > 0) {
            stretch.Engine = beNumber;
            stretch.First = first;
            stretch.Count = fetched;
            stretch.Written = written;
            got = file->fiBufMgr->StillPastCache(file, first, std::min(needed, fetched), written);
        }
        blocks = buffer;
    }
    // A byte stream at its end takes the items' bytes in one room (its buffer grows once, and no call goes
    // through the stream for each block); another stream gets them block by block.
    os::BytesStream* const bytes =
        aCursor.Out != nullptr && aCursor.Out->Position() == aCursor.Out->Size() ? aCursor.Out : nullptr;
    std::optional<os::BytesStream::Room> room;
    if (bytes != nullptr && got > 0)
        room.emplace(*bytes, std::min<uint64_t>(requestEnd, aItems[last].End) - aCursor.Position);
    size_t used = 0;
    const PastCacheChecks checks(*this, *file);
    size_t read = 0;
    for (size_t k = aFrom; k <= last && aCursor.Left > 0 && krHeapRefBlock(aItems[k].Ref) - first < got;
         ++k) {
        const TkrBlockNumber number = krHeapRefBlock(aItems[k].Ref);
        uint8_t* block = blocks + size_t{number - first} * blockBytes;
        const uint64_t start = k == 0 ? aStart : aItems[k - 1].End;
        // What fails the checks goes to the ordinary read.
        const uint8_t* data = checks.DataOf(block, number, aItems[k], start);
        if (data == nullptr) break;
        if (k == aFrom)
            bePastCacheDataOffset.store(static_cast<uint32_t>(data - block), std::memory_order_relaxed);
        const auto n =
            static_cast<uint32_t>(std::min<uint64_t>(aCursor.Left, aItems[k].End - aCursor.Position));
        if (room) {
            std::memcpy(room->Data() + used, data + 1 + (aCursor.Position - start), n);
            used += n;
        } else {
            aStream.WriteBuffer(data + 1 + (aCursor.Position - start), n);
        }
        aCursor.Position += n;
        aCursor.Left -= n;
        ++read;
    }
    if (room) room->Commit(used);
    return read;
}

size_t TkrSegmentedBlobEngine::ReadItemsIntoBytes(const std::vector<Item>& aItems, size_t aFrom,
                                                  uint64_t aStart, ReadCursor& aCursor, uint8_t* aScratch) {
    os::BytesStream* stream = aCursor.Bytes;
    const uint32_t offset = bePastCacheDataOffset.load(std::memory_order_relaxed);
    if (stream == nullptr || offset == 0 || stream->Position() != stream->Size()) return 0;
    TkrBaseFile* file = beHeapEngine->DataFile()->baFile;
    if (!GoesStraightIntoBytes(*file)) return 0;
    const uint32_t blockBytes = file->BlockBytes();
    // Two pieces a block and one more make one system call.
    const uint32_t maxBlocks = std::clamp<uint32_t>(
        (aCursor.Straight ? kStraightReadBytes : kPastCacheBytes) / blockBytes, 1, (IOV_MAX - 1) / 2);
    const TkrBlockNumber first = krHeapRefBlock(aItems[aFrom].Ref);
    // The items of the request in the blocks from the first on, one each, whose segments fit the block
    // at the offset.
    uint32_t count = 0;
    uint64_t end = aCursor.Position;
    const uint64_t requestEnd = aCursor.Position + aCursor.Left;
    for (size_t k = aFrom; k < aItems.size() && end < requestEnd && count < maxBlocks; ++k, ++count) {
        const uint64_t start = k == 0 ? aStart : aItems[k - 1].End;
        if (krHeapRefBlock(aItems[k].Ref) != first + count ||
            offset + 1 + (aItems[k].End - start) > blockBytes)
            break;
        end = std::min<uint64_t>(requestEnd, aItems[k].End);
    }
    if (count == 0) return 0;
    // One file read: each block's segment bytes of the request to the room, the rest to the scratch
    // blocks (between two of the room's pieces the scratch takes one piece).
    os::BytesStream::Room room(*stream, end - aCursor.Position);
    thread_local std::vector<os::IoBuffer> pieces;
    pieces.clear();
    size_t scratchAt = 0;
    uint64_t position = aCursor.Position;
    uint8_t* into = room.Data();
    for (uint32_t i = 0; i < count; ++i) {
        const size_t k = aFrom + i;
        const uint64_t start = k == 0 ? aStart : aItems[k - 1].End;
        const uint64_t n = std::min<uint64_t>(end, aItems[k].End) - position;
        const size_t dataAt = size_t{i} * blockBytes + offset + 1 + (position - start);
        if (dataAt > scratchAt) pieces.push_back({aScratch + scratchAt, dataAt - scratchAt});
        pieces.push_back({into, n});
        into += n;
        position += n;
        scratchAt = dataAt + n;
    }
    if (scratchAt < size_t{count} * blockBytes)
        pieces.push_back({aScratch + scratchAt, size_t{count} * blockBytes - scratchAt});
    // Taken before the read: a block whose write ends meanwhile moves the count on (StillPastCache).
    const int64_t written = file->fiBufMgr->BlocksWritten();
    try {
        if (file->ReadFileAtV(file->BlockOffset(first), pieces) != uint64_t{count} * blockBytes) return 0;
    } catch (const std::exception&) {
        return 0;  // the ordinary read reports what fails
    }
    // The checks of each block, then that its segment lies where its bytes were put. The blocks up to the
    // first that fails them or that the cache holds now are taken; the next call starts at that one.
    const PastCacheChecks checks(*this, *file);
    uint32_t good = 0;
    for (; good < count; ++good) {
        const size_t k = aFrom + good;
        uint8_t* block = aScratch + size_t{good} * blockBytes;
        if (checks.DataOf(block, first + good, aItems[k], k == 0 ? aStart : aItems[k - 1].End) !=
            block + offset)
            break;
    }
    if (good > 0) good = file->fiBufMgr->StillPastCache(file, first, good, written);
    if (good == 0) return 0;
    const uint64_t taken = std::min<uint64_t>(end, aItems[aFrom + good - 1].End);
    room.Commit(taken - aCursor.Position);
    aCursor.Left -= static_cast<uint32_t>(taken - aCursor.Position);
    aCursor.Position = taken;
    return good;
}

void TkrSegmentedBlobEngine::ReadAheadItems(const std::vector<Item>& aItems, size_t aFrom,
                                            const ReadCursor& aCursor) {
    if (aFrom >= aItems.size() || aCursor.AheadTo <= aCursor.Position) return;
    // What was read ahead for this BLOB is not asked for again; a stream asks for more once it has used
    // half of it.
    const uint64_t requestEnd = aCursor.Position + aCursor.Left;
    const uint64_t done = beReadAheadBlob.load(std::memory_order_relaxed) == aCursor.Blob
                              ? beReadAheadEnd.load(std::memory_order_relaxed)
                              : 0;
    if (done >= requestEnd && done >= aCursor.Position + (aCursor.AheadTo - aCursor.Position) / 2) return;
    const uint64_t from = std::max(aCursor.Position, done);
    std::vector<TkrBlockNumber> blocks;
    uint64_t reached = from;
    for (size_t k = aFrom; k < aItems.size() && aItems[k - 1].End < aCursor.AheadTo; ++k) {
        if (aItems[k].End <= from) continue;
        blocks.push_back(krHeapRefBlock(aItems[k].Ref));
        reached = aItems[k].End;
    }
    if (blocks.size() < 2) return;
    beReadAheadBlob.store(aCursor.Blob, std::memory_order_relaxed);
    beReadAheadEnd.store(reached, std::memory_order_relaxed);
    std::sort(blocks.begin(), blocks.end());
    TkrBaseFile* file = bbeBlobFile->baFile;
    // Blocks close to each other are read in one go, together with the few between them.
    size_t runStart = 0;
    for (size_t i = 1; i <= blocks.size(); ++i) {
        if (i < blocks.size() && blocks[i] - blocks[i - 1] <= kReadAheadGap) continue;
        const uint32_t count = blocks[i - 1] - blocks[runStart] + 1;
        if (count >= 2) file->fiBufMgr->ReadAhead(file, blocks[runStart], count);
        runStart = i;
    }
}

void TkrSegmentedBlobEngine::ReadLinks(TkrBaseTransaction* aTrans, int64_t aBlobNr,
                                       const std::vector<Item>& aItems, uint32_t aOffset, uint32_t aLen,
                                       os::Stream& aStream) {
    const uint64_t length = aItems.back().End;
    if (aOffset >= length) return;
    // A read that starts where the last one of this BLOB ended is taken for a stream: the blocks of
    // the data that follows are read ahead as well.
    const uint64_t end = std::min<uint64_t>(uint64_t{aOffset} + aLen, length);
    const bool sequential = aOffset != 0 && beLastReadBlob.load(std::memory_order_relaxed) == aBlobNr &&
                            beLastReadEnd.load(std::memory_order_relaxed) == aOffset;
    // What was read ahead for an earlier stream counts no more once a read goes elsewhere.
    if (!sequential) beReadAheadBlob.store(0, std::memory_order_relaxed);
    ReadCursor cursor{aBlobNr, aOffset, static_cast<uint32_t>(end - aOffset),
                      sequential ? std::min<uint64_t>(end + TkrBufferManager::krReadAheadBytes, length) : end,
                      ReadsPastCache(aTrans, length)};
    if (cursor.PastCache) cursor.Out = dynamic_cast<os::BytesStream*>(&aStream);
    if (cursor.Left >= kStraightIntoBytes) cursor.Bytes = cursor.Out;
    cursor.Straight = cursor.Bytes != nullptr && cursor.Left >= kStraightOnBytes &&
                      GoesStraightIntoBytes(*beHeapEngine->DataFile()->baFile);
    ReadItems(aTrans, aItems, 0, cursor, aStream, 1);
    beLastReadBlob.store(aBlobNr, std::memory_order_relaxed);
    beLastReadEnd.store(end, std::memory_order_relaxed);
}

uint32_t TkrSegmentedBlobEngine::Read(TkrBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset,
                                      uint32_t aLen, const TkrBlobLinkRead& aReadMethod,
                                      os::Stream& aStream) {
    // A reader of the committed state takes the segments of a tree one after the other while commits go
    // on: a commit that replaces the value between the fetch of a link segment and that of its children
    // leaves them not fitting together. Such a read is made again from the root (with the stream as it
    // was) once the commit has published all its blocks, as long as commits went on meanwhile; a tree that
    // does not fit together without a commit is damage.
    if (!SeesCommitted(aTrans)) return ReadValue(aTrans, aBlobNr, aOffset, aLen, aReadMethod, aStream);
    const TkrBufferManager& bm = *beHeapEngine->DataFile()->baFile->fiBufMgr;
    const int64_t start = aStream.Position();
    const bool atEnd = start == aStream.Size();
    for (uint32_t attempt = 1;; ++attempt) {
        const uint64_t commits = bm.CommitsPublished();
        try {
            return ReadValue(aTrans, aBlobNr, aOffset, aLen, aReadMethod, aStream);
        } catch (const EkrBaseException& e) {
            if (!MayMisfitWhileCommitsGoOn(e.GetErrorCode()) || attempt == kReadAttempts ||
                (commits % 2 == 0 && bm.CommitsPublished() == commits))
                throw;
            aStream.SetPosition(start);
            if (atEnd) aStream.SetSize(start);
        }
        while (bm.CommitsPublished() % 2 != 0) std::this_thread::yield();
    }
}

uint32_t TkrSegmentedBlobEngine::ReadValue(TkrBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset,
                                           uint32_t aLen, const TkrBlobLinkRead& aReadMethod,
                                           os::Stream& aStream) {
    // The root of links this thread read last, while its block's image is unchanged since (the number was
    // checked then).
    if (const auto kept = KeptItemsOf(aTrans, aBlobNr, 0, UINT64_MAX, 0)) {
        beBlobNr = aBlobNr;
        ReadLinks(aTrans, aBlobNr, *kept, aOffset, aLen, aStream);
        return 0;
    }
    Segment root = FetchRoot(aTrans, aBlobNr, false);
    switch (root.Kind()) {
        case krskEmpty:
            RootLength(root, false);
            return 0;
        case krskInline:
        case krskData: {
            const uint64_t length = RootLength(root, false);
            if (aOffset < length)
                aStream.WriteBuffer(root.Data + 1 + aOffset,
                                    static_cast<int64_t>(std::min<uint64_t>(length - aOffset, aLen)));
            return 0;
        }
        case krskLinks: {
            const auto parsed = ReadItemsOf(aTrans, root, 0, UINT64_MAX, 0);
            root.Held.Reset();
            ReadLinks(aTrans, aBlobNr, *parsed, aOffset, aLen, aStream);
            return 0;
        }
        case krskAnsiFile:
        case krskFile: {
            const std::u16string name = StoredName(root, 1);
            root.Held.Reset();
            return ReadFileBlob(name, aOffset, aLen, aStream);
        }
        case krskAnsiLink:
        case krskLink: {
            std::u16string name;
            const int64_t source = LinkOf(root, name);
            root.Held.Reset();
            if (!aReadMethod)
                return EkrBaseException::krSetMessage(DBIERR_BLOBERR, u"BLOB links cannot be resolved here");
            return aReadMethod(name, source, aOffset, aLen, aStream);
        }
        default:
            return EkrBaseException::krSetMessage(DBIERR_BLOBERR,
                                                  u"The root of the BLOB has an invalid kind [%s, (%d)]",
                                                  {bbeBlobFile->fiName(), static_cast<long long>(aBlobNr)});
    }
}

// ---- writing ----

void TkrSegmentedBlobEngine::Write(TkrBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset,
                                   uint32_t aLen, const void* aBlob) {
    // The checks look at the root as it stands: a refused write leaves every block as it was.
    const uint64_t length = RootLength(FetchRoot(aTrans, aBlobNr, false), true);
    if (aOffset > length)
        RaiseOffset(DBIERR_INVALIDBLOBOFFSET, u"Offset value is greater than the length of the BLOB", aBlobNr,
                    aOffset, length);
    if (aLen == 0) return;
    const uint64_t newLength = std::max<uint64_t>(static_cast<uint64_t>(aOffset) + aLen, length);
    if (newLength > UINT32_MAX) throw EkrSegmentedBlobEngineException(DBIERR_KR_BLOBTOOBIG);
    Segment root = FetchForChange(aTrans, aBlobNr);
    const auto* blob = static_cast<const uint8_t*>(aBlob);
    if (root.Kind() == krskLinks) {
        DeclareChange(aTrans, root, nullptr);
        WriteLinkRoot(aTrans, root, length, aOffset, aLen, blob);
    } else {
        WriteSmallRoot(aTrans, root, length, aOffset, aLen, blob);
    }
}

void TkrSegmentedBlobEngine::WriteSmallRoot(TkrBaseTransaction* aTrans, Segment& aRoot, uint64_t aLength,
                                            uint32_t aOffset, uint32_t aLen, const uint8_t* aBlob) {
    const uint64_t newLength = std::max<uint64_t>(static_cast<uint64_t>(aOffset) + aLen, aLength);
    // The root's block changes in the root alone, unless the root is resized or the value goes into a tree.
    const auto rootAt = static_cast<uint32_t>(aRoot.Data - aRoot.Held.Bytes());
    TkrBlockChangeRanges rootRanges;
    rootRanges.Add(rootAt, rootAt + aRoot.Size);
    if (newLength <= krInlineMax) {
        DeclareChange(aTrans, aRoot, &rootRanges);
        std::memcpy(aRoot.Data + 1 + aOffset, aBlob, aLen);
        aRoot.Data[12] = static_cast<uint8_t>(newLength);
        aRoot.Data[0] = krskInline;
        return;
    }
    TkrBaseBlockHeapEngine& blockHeap = beHeapEngine->BlockHeapEngine();
    const uint64_t room = static_cast<uint64_t>(aRoot.Size) + blockHeap.GetFreespace(aRoot.Held.Bytes());
    bool inPlace = newLength == aLength;
    if (inPlace) DeclareChange(aTrans, aRoot, &rootRanges);
    if (!inPlace && room >= newLength + 1) {
        TkrBlockChangeRanges resized;
        const bool known = blockHeap.ReAllocRanges(aRoot.Held.Bytes(), static_cast<uint16_t>(newLength + 1),
                                                   krHeapRefSegment(aRoot.Ref), resized);
        DeclareChange(aTrans, aRoot, known ? &resized : nullptr);
        if (uint8_t* data = blockHeap.ReAllocSegment(aRoot.Held.Bytes(), static_cast<uint16_t>(newLength + 1),
                                                     krHeapRefSegment(aRoot.Ref))) {
            aRoot.Data = data;
            aRoot.Size = static_cast<uint16_t>(newLength + 1);
            inPlace = true;
        }
    }
    if (inPlace) {
        std::memcpy(aRoot.Data + 1 + aOffset, aBlob, aLen);
        aRoot.Data[0] = kDataKind;
        return;
    }
    // Into a tree: the kept head of the old value, then the new bytes, in new data segments.
    DeclareChange(aTrans, aRoot, nullptr);
    const std::vector<uint8_t> head(aRoot.Data + 1, aRoot.Data + 1 + aOffset);
    WriteCursor cursor;
    cursor.Prefix = head.data();
    cursor.PrefixLeft = aOffset;
    cursor.Source = aBlob;
    cursor.SourceLeft = aLen;
    std::vector<Item> items;
    AllocData(aTrans, cursor, items);
    SetRootItems(aTrans, aRoot, std::move(items));
}

uint32_t TkrSegmentedBlobEngine::WholeSegment(const WriteCursor& aCursor) const {
    const uint16_t max = beHeapEngine->BlockHeapEngine().MaxSegmentSize();
    if (aCursor.Position + aCursor.Left() < kOwnBlocksLength) return max;
    // Four bytes below the largest segment: a segment cut back in a block of its own grows to this size
    // again in place (the largest one may take bytes up to the block's directory that the heap does not
    // give back to a segment that grows).
    return max > 16u ? max - 4u : max;
}

void TkrSegmentedBlobEngine::WriteBehind(TkrBaseTransaction* aTrans, int64_t aRef) {
    TkrBaseFile* file = beHeapEngine->DataFile()->baFile;
    file->fiBufMgr->WriteBehindNewBlock(file, aTrans, krHeapRefBlock(aRef));
}

void TkrSegmentedBlobEngine::AllocData(TkrBaseTransaction* aTrans, WriteCursor& aCursor,
                                       std::vector<Item>& aOut) {
    static const uint8_t kind = kDataKind;
    TkrBaseBlockHeapEngine& blockHeap = beHeapEngine->BlockHeapEngine();
    // A large BLOB takes no room in gaps of older blocks: a data segment of it that is not whole starts
    // as a whole one, which only a block with that much room takes, and is cut back to its bytes; the next
    // append fills it up in place. Its data then lies in block order, which a stream reads in long
    // stretches.
    const uint32_t whole = WholeSegment(aCursor);
    const bool ownBlocks = whole < blockHeap.MaxSegmentSize();
    // The new blocks of a large BLOB that leave memory before the commit stay at their place in the file.
    std::optional<TkrNewBlocksInPlace> inPlace;
    if (ownBlocks) inPlace.emplace(aTrans);
    // The header access of a run of whole blocks made outside the cache, let go before anything else of
    // the file is allocated.
    std::unique_ptr<TkrBaseFileHeaderAccess> header;
    while (aCursor.Left() > 0) {
        const uint64_t bytes = 1 + uint64_t{aCursor.Left()};
        const uint32_t pad = ownBlocks && bytes < whole ? static_cast<uint32_t>(whole - bytes) : 0;
        const TkrHeapPiece pieces[] = {{&kind, 1},
                                       {aCursor.Prefix, aCursor.PrefixLeft},
                                       {aCursor.Source, aCursor.SourceLeft},
                                       {nullptr, pad}};
        // A segment that fills a new block by itself skips the cache when the file allows, and so does the
        // last one, which the write's next piece fills up where it lies (WriteTree).
        if (ownBlocks && aTrans != nullptr) {
            const auto size = static_cast<uint16_t>(std::min<uint64_t>(bytes, blockHeap.MaxSegmentSize()));
            const std::span<const TkrHeapPiece> exact(pieces, std::size(pieces) - 1);
            if (const int64_t ref = beHeapEngine->AllocNewBlockOutsideCache(aTrans, exact, size, header)) {
                aCursor.Advance(size - 1u);
                aOut.push_back({ref, static_cast<uint32_t>(aCursor.Position)});
                continue;
            }
        }
        header.reset();
        uint16_t size = 0;
        const int64_t ref = beHeapEngine->AllocSegmentEx(
            aTrans, pieces, ownBlocks ? static_cast<uint16_t>(whole) : 2, size, 0, 1, false);
        if (ref == 0 || size < 2)
            RaiseBlob(DBIERR_BLOBERR, u"No room for a data segment of the BLOB", beBlobNr);
        const uint32_t n = std::min<uint32_t>(size - 1u, aCursor.Left());
        if (n + 1u < size) {
            Segment s = Fetch(aTrans, ref, true);
            if (blockHeap.ReAllocSegment(s.Held.Bytes(), static_cast<uint16_t>(n + 1),
                                         krHeapRefSegment(ref)) == nullptr)
                RaiseBlob(DBIERR_BLOBERR, u"A data segment of the BLOB cannot shrink", beBlobNr);
        } else if (ownBlocks && aTrans != nullptr) {
            // A whole segment fills its block: the block leaves memory now when it may stay in place.
            WriteBehind(aTrans, ref);
        }
        aCursor.Advance(n);
        aOut.push_back({ref, static_cast<uint32_t>(aCursor.Position)});
    }
}

std::vector<TkrSegmentedBlobEngine::Item> TkrSegmentedBlobEngine::PackLinks(TkrBaseTransaction* aTrans,
                                                                            const std::vector<Item>& aItems) {
    static const uint8_t kind = kLinksKind;
    std::vector<uint8_t> bytes(kItem * aItems.size());
    for (size_t i = 0; i < aItems.size(); ++i) {
        PutRef(bytes.data() + kItem * i, aItems[i].Ref);
        krPutU32(bytes.data() + kItem * i, 8, aItems[i].End);
    }
    std::vector<Item> packed;
    for (size_t i = 0; i < aItems.size();) {
        const TkrHeapPiece pieces[] = {
            {&kind, 1}, {bytes.data() + kItem * i, static_cast<uint32_t>(kItem * (aItems.size() - i))}};
        uint16_t size = 0;
        const int64_t ref = beHeapEngine->AllocSegmentEx(aTrans, pieces, krRootSize, size, 1, kItem, true);
        const size_t got = ref == 0 ? 0 : (size - 1u) / kItem;
        if (got == 0) RaiseBlob(DBIERR_BLOBERR, u"No room for a link segment of the BLOB", beBlobNr);
        i += got;
        packed.push_back({ref, aItems[i - 1].End});
    }
    return packed;
}

void TkrSegmentedBlobEngine::SetRootItems(TkrBaseTransaction* aTrans, Segment& aRoot,
                                          std::vector<Item> aItems) {
    TkrBaseBlockHeapEngine& blockHeap = beHeapEngine->BlockHeapEngine();
    for (;;) {
        Refresh(aRoot);
        const uint64_t need = 1 + kItem * aItems.size();
        const uint64_t room = static_cast<uint64_t>(aRoot.Size) + blockHeap.GetFreespace(aRoot.Held.Bytes());
        if (need <= aRoot.Size || room >= need) {
            if (need == aRoot.Size) break;
            if (uint8_t* data = blockHeap.ReAllocSegment(aRoot.Held.Bytes(), static_cast<uint16_t>(need),
                                                         krHeapRefSegment(aRoot.Ref))) {
                aRoot.Data = data;
                aRoot.Size = static_cast<uint16_t>(need);
                break;
            }
        }
        if (aItems.size() == 1)
            RaiseBlob(DBIERR_BLOBERR, u"The root of the BLOB cannot be resized in its block", beBlobNr);
        aItems = PackLinks(aTrans, aItems);
    }
    aRoot.Data[0] = kLinksKind;
    PutItems(aRoot, aItems);
}

void TkrSegmentedBlobEngine::WriteLinkRoot(TkrBaseTransaction* aTrans, Segment& aRoot, uint64_t aLength,
                                           uint32_t aOffset, uint32_t aLen, const uint8_t* aBlob) {
    std::vector<Item> items = Items(aRoot, 0, aLength);
    WriteCursor cursor;
    cursor.Position = aOffset;
    cursor.Source = aBlob;
    cursor.SourceLeft = aLen;
    std::vector<Item> added;
    for (size_t j = FindItem(items, aOffset); j < items.size(); ++j) {
        const bool last = j + 1 == items.size();
        WriteTree(aTrans, items[j], j == 0 ? 0 : items[j - 1].End, cursor, last, added, 1);
        Refresh(aRoot);
        PutItems(aRoot, {items.begin(), items.begin() + static_cast<ptrdiff_t>(j) + 1}, j);
        if (cursor.Left() == 0 || last) break;
    }
    if (cursor.Left() != 0) RaiseBlob(DBIERR_BLOBERR, u"The segment tree of the BLOB ends early", beBlobNr);
    if (added.empty()) return;
    items.insert(items.end(), added.begin(), added.end());
    SetRootItems(aTrans, aRoot, std::move(items));
}

void TkrSegmentedBlobEngine::WriteTree(TkrBaseTransaction* aTrans, Item& aItem, uint64_t aStart,
                                       WriteCursor& aCursor, bool aLast, std::vector<Item>& aNew,
                                       uint32_t aDepth) {
    if (aDepth > krMaxTreeDepth)
        RaiseBlob(DBIERR_BLOBERR, u"The segment tree of the BLOB is too deep", beBlobNr);
    // A write that goes on from the end of the value, whose last data segment lies in a new block outside
    // the cache (AllocData), fills that segment up where it lies.
    if (aLast && aTrans != nullptr && aCursor.PrefixLeft == 0 && aCursor.Position == aItem.End &&
        aItem.End > aStart) {
        const uint32_t whole = WholeSegment(aCursor);
        const uint64_t size = aItem.End - aStart + 1;
        if (whole < beHeapEngine->BlockHeapEngine().MaxSegmentSize() && size < whole) {
            const auto grow = static_cast<uint32_t>(std::min<uint64_t>(aCursor.SourceLeft, whole - size));
            if (const uint16_t grown = beHeapEngine->AppendOutsideCache(
                    aTrans, aItem.Ref, static_cast<uint16_t>(size), kDataKind, aCursor.Source, grow)) {
                aCursor.Advance(static_cast<uint32_t>(grown - size));
                aItem.End = static_cast<uint32_t>(aCursor.Position);
                if (aCursor.Left() > 0) AllocData(aTrans, aCursor, aNew);
                return;
            }
        }
    }
    Segment s = Fetch(aTrans, aItem.Ref, true);
    const uint32_t number = krHeapRefSegment(aItem.Ref);
    if (s.Kind() == kDataKind) {
        if (aItem.End - aStart != s.Size - 1u)
            RaiseBlob(DBIERR_BLOBERR, u"A data segment of the BLOB does not match its range", beBlobNr);
        const uint64_t at = aCursor.Position - aStart;
        if (!aLast || aCursor.Position + aCursor.Left() <= aItem.End) {
            const auto n =
                static_cast<uint32_t>(std::min<uint64_t>(aCursor.Left(), aItem.End - aCursor.Position));
            std::memcpy(s.Data + 1 + at, aCursor.Source, n);
            aCursor.Advance(n);
            return;
        }
        // The right edge: grow the segment (it may move), then new segments for the rest. A large BLOB's
        // last segment grows to a whole one of its own (AllocData), which its block has room for.
        uint32_t grow = aCursor.SourceLeft;
        const uint32_t whole = WholeSegment(aCursor);
        const bool ownBlocks = whole < beHeapEngine->BlockHeapEngine().MaxSegmentSize();
        if (ownBlocks)
            grow = std::min(grow, static_cast<uint32_t>(std::max<uint32_t>(whole, s.Size) - 1 - at));
        const TkrHeapPiece pieces[] = {{nullptr, static_cast<uint32_t>(1 + at)}, {aCursor.Source, grow}};
        uint16_t size = 0;
        const int64_t ref =
            beHeapEngine->ReAllocSegmentEx(aTrans, s.Held.Bytes(), number, pieces, s.Size, size, 0, 1, false);
        if (ref == 0 || size < s.Size)
            RaiseBlob(DBIERR_BLOBERR, u"No room for a data segment of the BLOB", beBlobNr);
        s.Held.Reset();
        aItem.Ref = ref;
        // Grown to a whole segment, the previous write's last block is full: it leaves memory now, as the
        // blocks AllocData fills do, when it may stay in place.
        if (ownBlocks && size >= whole && aTrans != nullptr) WriteBehind(aTrans, ref);
        aCursor.Advance(static_cast<uint32_t>(size - 1u - at));
        aItem.End = static_cast<uint32_t>(aCursor.Position);
        AllocData(aTrans, aCursor, aNew);
        return;
    }
    if (s.Kind() != kLinksKind)
        RaiseBlob(DBIERR_BLOBERR, u"A segment of the BLOB has an invalid kind", beBlobNr);
    std::vector<Item> items = Items(s, aStart, aItem.End);
    std::vector<Item> added;
    for (size_t j = FindItem(items, aCursor.Position); j < items.size(); ++j) {
        const bool last = j + 1 == items.size();
        WriteTree(aTrans, items[j], j == 0 ? aStart : items[j - 1].End, aCursor, aLast && last, added,
                  aDepth + 1);
        Refresh(s);
        PutItems(s, {items.begin(), items.begin() + static_cast<ptrdiff_t>(j) + 1}, j);
        if (aCursor.Left() == 0 || last) break;
    }
    aItem.End = items.back().End;
    if (added.empty()) return;
    // New siblings from the right edge: as many as fit join this segment, the rest go up a level.
    std::vector<uint8_t> bytes(kItem * added.size());
    for (size_t i = 0; i < added.size(); ++i) {
        PutRef(bytes.data() + kItem * i, added[i].Ref);
        krPutU32(bytes.data() + kItem * i, 8, added[i].End);
    }
    const uint16_t oldSize = s.Size;
    const TkrHeapPiece pieces[] = {{nullptr, oldSize}, {bytes.data(), static_cast<uint32_t>(bytes.size())}};
    uint16_t size = 0;
    const int64_t ref =
        beHeapEngine->ReAllocSegmentEx(aTrans, s.Held.Bytes(), number, pieces, oldSize, size, 1, kItem, true);
    if (ref == 0 || size < oldSize)
        RaiseBlob(DBIERR_BLOBERR, u"No room for a link segment of the BLOB", beBlobNr);
    s.Held.Reset();
    aItem.Ref = ref;
    const size_t accepted = (size - oldSize) / kItem;
    if (accepted > 0) aItem.End = added[accepted - 1].End;
    if (accepted < added.size()) {
        const std::vector<Item> rest(added.begin() + static_cast<ptrdiff_t>(accepted), added.end());
        const std::vector<Item> packed = PackLinks(aTrans, rest);
        aNew.insert(aNew.end(), packed.begin(), packed.end());
    }
}

// ---- truncating ----

void TkrSegmentedBlobEngine::Truncate(TkrBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aLen) {
    Segment root = FetchRoot(aTrans, aBlobNr, true);
    const uint8_t kind = root.Kind();
    const bool readOnly =
        kind == krskAnsiFile || kind == krskAnsiLink || kind == krskFile || kind == krskLink;
    if (readOnly && aLen != 0)
        RaiseEngine(DBIERR_READONLYFLD, u"Cannot write to a file BLOB or BLOB link [%s, (%d)]",
                    {bbeBlobFile->fiName(), static_cast<long long>(aBlobNr)});
    const uint64_t length = RootLength(root, false);
    if (aLen > length)
        RaiseOffset(DBIERR_INVALIDBLOBLEN, u"Truncate length is greater than length of BLOB", aBlobNr, aLen,
                    length);
    if (aLen == length && !readOnly) return;
    if (kind == krskLinks) {
        TruncateLinkRoot(aTrans, root, aLen);
        return;
    }
    if (aLen > krInlineMax) {
        ResizeRoot(root, aLen + 1);
        root.Data[0] = kDataKind;
        return;
    }
    ResizeRoot(root, krRootSize);
    root.Data[0] = aLen == 0 ? krskEmpty : krskInline;
    root.Data[12] = static_cast<uint8_t>(aLen);
}

bool TkrSegmentedBlobEngine::TruncateTree(TkrBaseTransaction* aTrans, Item& aItem, uint64_t aStart,
                                          uint64_t aLength, uint32_t aDepth) {
    if (aDepth > krMaxTreeDepth)
        RaiseBlob(DBIERR_BLOBERR, u"The segment tree of the BLOB is too deep", beBlobNr);
    TkrBaseBlockHeapEngine& blockHeap = beHeapEngine->BlockHeapEngine();
    Segment s = Fetch(aTrans, aItem.Ref, true);
    const uint32_t number = krHeapRefSegment(aItem.Ref);
    if (s.Kind() == kDataKind) {
        if (aItem.End - aStart != s.Size - 1u)
            RaiseBlob(DBIERR_BLOBERR, u"A data segment of the BLOB does not match its range", beBlobNr);
        if (aLength <= aStart) {
            blockHeap.FreeSegment(s.Held.Bytes(), number);
            return false;
        }
        if (blockHeap.ReAllocSegment(s.Held.Bytes(), static_cast<uint16_t>(1 + aLength - aStart), number) ==
            nullptr)
            RaiseBlob(DBIERR_BLOBERR, u"A data segment of the BLOB cannot shrink", beBlobNr);
        aItem.End = static_cast<uint32_t>(aLength);
        return true;
    }
    if (s.Kind() != kLinksKind)
        RaiseBlob(DBIERR_BLOBERR, u"A segment of the BLOB has an invalid kind", beBlobNr);
    std::vector<Item> items = Items(s, aStart, aItem.End);
    for (size_t j = items.size(); j-- > 0 && aLength < items[j].End;) {
        if (!TruncateTree(aTrans, items[j], j == 0 ? aStart : items[j - 1].End, aLength, aDepth + 1))
            items.erase(items.begin() + static_cast<ptrdiff_t>(j));
    }
    if (items.empty()) {
        blockHeap.FreeSegment(s.Held.Bytes(), number);
        return false;
    }
    Refresh(s);
    uint8_t* data =
        blockHeap.ReAllocSegment(s.Held.Bytes(), static_cast<uint16_t>(1 + kItem * items.size()), number);
    if (data == nullptr) RaiseBlob(DBIERR_BLOBERR, u"A link segment of the BLOB cannot shrink", beBlobNr);
    s.Data = data;
    s.Size = static_cast<uint16_t>(1 + kItem * items.size());
    PutItems(s, items);
    aItem.End = items.back().End;
    return true;
}

void TkrSegmentedBlobEngine::TruncateLinkRoot(TkrBaseTransaction* aTrans, Segment& aRoot, uint32_t aLen) {
    TkrBaseBlockHeapEngine& blockHeap = beHeapEngine->BlockHeapEngine();
    std::vector<Item> items = Items(aRoot, 0, UINT64_MAX);
    for (size_t j = items.size(); j-- > 0 && aLen < items[j].End;) {
        if (!TruncateTree(aTrans, items[j], j == 0 ? 0 : items[j - 1].End, aLen, 1))
            items.erase(items.begin() + static_cast<ptrdiff_t>(j));
    }
    Refresh(aRoot);
    if (items.empty()) {
        ResizeRoot(aRoot, krRootSize);
        aRoot.Data[0] = krskEmpty;
        return;
    }
    if (items.size() >= 2) {
        ResizeRoot(aRoot, static_cast<uint32_t>(1 + kItem * items.size()));
        PutItems(aRoot, items);
        return;
    }
    // One item left: the value goes back into the root when it fits there.
    if (aLen <= blockHeap.MaxSegmentSize()) {
        os::BytesStream value;
        value.Reserve(aLen);
        ReadCursor cursor{aRoot.Ref, 0, aLen, 0};
        ReadTree(aTrans, items[0], 0, cursor, value, 1);
        Refresh(aRoot);
        const uint32_t size = std::max(aLen + 1, krRootSize);
        uint8_t* data = size == aRoot.Size
                            ? aRoot.Data
                            : blockHeap.ReAllocSegment(aRoot.Held.Bytes(), static_cast<uint16_t>(size),
                                                       krHeapRefSegment(aRoot.Ref));
        if (data != nullptr) {
            aRoot.Data = data;
            aRoot.Size = static_cast<uint16_t>(size);
            TruncateTree(aTrans, items[0], 0, 0, 1);
            Refresh(aRoot);
            std::memcpy(aRoot.Data + 1, value.Bytes().data(), aLen);
            aRoot.Data[0] = aLen > krInlineMax ? kDataKind : static_cast<uint8_t>(krskInline);
            if (aLen <= krInlineMax) aRoot.Data[12] = static_cast<uint8_t>(aLen);
            return;
        }
    }
    ResizeRoot(aRoot, krRootSize);
    PutItems(aRoot, items);
    // Pull single link children up into the root while they fit there.
    for (;;) {
        Segment child = Fetch(aTrans, items[0].Ref, true);
        if (child.Kind() != kLinksKind) break;
        const std::vector<Item> childItems = Items(child, 0, items[0].End);
        const uint16_t childSize = child.Size;
        const uint32_t childNumber = krHeapRefSegment(child.Ref);
        if (krHeapRefBlock(child.Ref) == krHeapRefBlock(aRoot.Ref)) {
            blockHeap.FreeSegment(child.Held.Bytes(), childNumber);
            child.Held.Reset();
            Refresh(aRoot);
            if (uint8_t* data =
                    blockHeap.ReAllocSegment(aRoot.Held.Bytes(), childSize, krHeapRefSegment(aRoot.Ref))) {
                aRoot.Data = data;
                aRoot.Size = childSize;
                PutItems(aRoot, childItems);
                items = childItems;
                if (items.size() != 1) break;
                continue;
            }
            // Not even the child's own room: it goes back elsewhere, unchanged.
            const std::vector<uint8_t> bytes = [&] {
                std::vector<uint8_t> b(1 + kItem * childItems.size());
                b[0] = kLinksKind;
                for (size_t i = 0; i < childItems.size(); ++i) {
                    PutRef(b.data() + 1 + kItem * i, childItems[i].Ref);
                    krPutU32(b.data() + 1 + kItem * i, 8, childItems[i].End);
                }
                return b;
            }();
            const TkrHeapPiece piece{bytes.data(), static_cast<uint32_t>(bytes.size())};
            items[0].Ref = beHeapEngine->AllocSegment(aTrans, {&piece, 1});
            if (items[0].Ref == 0)
                RaiseBlob(DBIERR_BLOBERR, u"No room for a link segment of the BLOB", beBlobNr);
            Refresh(aRoot);
            PutItems(aRoot, items);
            break;
        }
        uint8_t* data = blockHeap.ReAllocSegment(aRoot.Held.Bytes(), childSize, krHeapRefSegment(aRoot.Ref));
        if (data == nullptr) break;
        aRoot.Data = data;
        aRoot.Size = childSize;
        PutItems(aRoot, childItems);
        blockHeap.FreeSegment(child.Held.Bytes(), childNumber);
        items = childItems;
        if (items.size() != 1) break;
    }
}

}  // namespace kr
