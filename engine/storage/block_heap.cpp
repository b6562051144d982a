/*
 * Manages variable-length segments inside one fixed-size block. Chunks, each a size word followed
 * by content, grow up from the header, while a directory of 16-bit words grows down from the
 * block's end and maps a stable segment number to a chunk offset. Operations first read the
 * trailer through DirFault or Dir, then check a segment's entry through LiveChunkFault or
 * LiveChunk before touching its chunk. Freed and shrunk space is only counted until CompactBlock
 * slides the live chunks together, which AllocSegment and ReAllocSegment trigger when the free
 * chunk is too small. Those two can therefore move other segments, so content pointers obtained
 * earlier must be fetched again by number. The static functions at the top pick an engine class by
 * name from a registry.
 */
#include "engine/storage/block_heap.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/storage/storage_transaction.h"
#include "engine/storage/table_header.h"
#include "platform/format.h"

namespace kr {

namespace {

// Chunk offsets are multiples of 4, so the low two bits of a directory entry are spare and hold
// its state. A live entry has state 0 and is therefore the plain chunk offset.
constexpr uint16_t kStateMask = 3;
constexpr uint16_t kLive = 0;
// A deleted entry still carries its old chunk offset, and its number is not handed out again until
// compaction turns it into a free one.
constexpr uint16_t kDeleted = 1;
// A free entry holds the number of the next free entry above the state bits: next 5 is stored as 5
// * 4 + 2 = 22, and next 0 ends the chain.
constexpr uint16_t kFree = 2;

constexpr uint32_t Round4(uint32_t aValue) noexcept { return (aValue + 3u) & ~3u; }

}  // namespace

// ---- base ----

namespace {
// Defined ahead of the ClassInfo objects, which refer to it through GetList; statics of one source
// file are initialized in the order they are defined.
TkrSubEngineRegistry gBlockHeapEngines;
}

// The final null is the Create slot: the base class can be looked up by name, but CreateEngine
// refuses to instantiate it.
const TkrBaseBlockHeapEngine::Class TkrBaseBlockHeapEngine::ClassInfo{
    {u"TkrBaseBlockHeapEngine", &TkrBaseSubEngine::ClassInfo, &TkrBaseBlockHeapEngine::GetList, nullptr,
     nullptr},
    nullptr};

const TkrBaseBlockHeapEngine::Class TkrNonfragmentingBlockHeapEngine::ClassInfo{
    {u"TkrNonfragmentingBlockHeapEngine", &TkrBaseBlockHeapEngine::ClassInfo,
     &TkrBaseBlockHeapEngine::GetList, nullptr, nullptr},
    &Class::Make<TkrNonfragmentingBlockHeapEngine>};

TkrSubEngineRegistry* TkrBaseBlockHeapEngine::GetList() { return &gBlockHeapEngines; }

// A null descriptor selects the default engine name. A name that is not registered, or whose class
// has no Create function, raises the unknown-engine exception instead of returning null.
std::unique_ptr<TkrBaseBlockHeapEngine> TkrBaseBlockHeapEngine::CreateEngine(
    const TkrBaseBlockHeapDescriptor* aDescriptor, uint32_t aBlockSize, uint16_t aHeaderSize,
    int32_t aTableVersion) {
    const std::u16string_view name =
        aDescriptor != nullptr ? std::u16string_view(aDescriptor->BlockHeapEngine()) : krDefaultEngineName;
    // The downcast relies on every class registered in this list being a Class object, the type
    // that adds Create.
    const auto* cls = static_cast<const Class*>(ClassInfo.FindEngineClass(name));
    if (cls == nullptr || cls->Create == nullptr)
        krRaiseUnknownEngine<EkrBaseBlockHeapEngineException>(u"BlockHeap", name);
    return cls->Create(aDescriptor, aBlockSize, aHeaderSize, aTableVersion);
}

// Checks the engine name without building an engine. A null descriptor passes, since CreateEngine
// then uses the default; otherwise the class may add its own check of the descriptor.
void TkrBaseBlockHeapEngine::CheckValidBaseFromDescriptor(const TkrBaseBlockHeapDescriptor* aDescriptor) {
    if (aDescriptor == nullptr) return;
    const TkrSubEngineClass* cls = ClassInfo.FindEngineClass(aDescriptor->BlockHeapEngine());
    if (cls == nullptr)
        krRaiseUnknownEngine<EkrBaseBlockHeapEngineException>(u"BlockHeap", aDescriptor->BlockHeapEngine());
    if (cls->CheckValidDescriptor != nullptr)
        cls->CheckValidDescriptor(*const_cast<TkrBaseBlockHeapDescriptor*>(aDescriptor));
}

TkrBaseBlockHeapEngine::TkrBaseBlockHeapEngine(const TkrBaseBlockHeapDescriptor* aDescriptor,
                                               uint32_t aBlockSize, uint16_t aHeaderSize,
                                               int32_t aTableVersion)
    : bbheBlockSize(aBlockSize), bbheHeaderSize(aHeaderSize) {
    // ID 0 stands for an engine made without a descriptor.
    bseID = aDescriptor != nullptr ? aDescriptor->ID() : 0;
    bseTableVersion = aTableVersion;
}

// Non-throwing form of GetSegment: a std::exception becomes a null result. The function is
// noexcept, so an exception of another type would end the program.
uint8_t* TkrBaseBlockHeapEngine::FindSegment(uint8_t* aBlock, uint32_t aSegment,
                                             uint16_t& aSegmentSize) noexcept {
    try {
        return GetSegment(aBlock, aSegment, aSegmentSize);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// False means the ranges an allocation would change are not known in advance. An engine that can
// predict them overrides this and ReAllocRanges.
bool TkrBaseBlockHeapEngine::AllocRanges(const uint8_t*, uint16_t, TkrBlockChangeRanges&) { return false; }

bool TkrBaseBlockHeapEngine::ReAllocRanges(const uint8_t*, uint16_t, uint32_t, TkrBlockChangeRanges&) {
    return false;
}

// Passes the block's new figures to the registered callback, if there is one. The context pointer
// is handed back untouched.
void TkrBaseBlockHeapEngine::DoChanged(uint8_t* aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                                       uint16_t aRecoverableSpace) {
    if (bbheOnChanged != nullptr)
        bbheOnChanged(bbheOnChangedContext, aBlock, aSegmentCount, aFreeSpaceSize, aRecoverableSpace);
}

// ---- non-fragmenting ----

// The block's trailer words, read once and checked against the block's geometry.
struct TkrNonfragmentingBlockHeapEngine::Directory {
    uint32_t Count;      // N
    // The directory starts here: entry s lies at B - 6 - 2s, so the highest-numbered entry sits
    // directly above this word. With B = 4096 and N = 3, Low is 4082 and the entries are at 4084,
    // 4086 and 4088.
    uint32_t Low;        // offset of the free chunk pointer word: B - 8 - 2N
    uint16_t FreeChunk;  // 0 = none
    // Four less than the distance from the free chunk to Low, leaving room for the chunk's own
    // size word and for one new directory entry.
    uint16_t FreeSize;   // the free chunk's size word (0 without a free chunk)
    // Bytes lost to deleted and shrunk chunks. They cannot be allocated until CompactBlock merges
    // them into the free chunk and resets this to 0.
    uint16_t Recoverable;
    // Number of the first reusable entry, 0 if there is none.
    uint16_t FirstFree;
};

// The header is rounded up to a multiple of 4 with at least 4 bytes added, which makes room for
// the live count in front of the first chunk. A header of 14 bytes gives (14 + 7) & ~3 = 20, with
// the count at 16.
TkrNonfragmentingBlockHeapEngine::TkrNonfragmentingBlockHeapEngine(
    const TkrBaseBlockHeapDescriptor* aDescriptor, uint32_t aBlockSize, uint16_t aHeaderSize,
    int32_t aTableVersion)
    : TkrBaseBlockHeapEngine(aDescriptor, aBlockSize, aHeaderSize, aTableVersion),
      bheHeaderSize(static_cast<uint16_t>((aHeaderSize + 7u) & ~3u)) {
    // Kept in 16 bits as the format has it.
    bbheMaxSegmentSize = static_cast<uint16_t>(aBlockSize - bheHeaderSize - 12u);
}

TkrNonfragmentingBlockHeapEngine::~TkrNonfragmentingBlockHeapEngine() = default;

// Does not return. The number in the message is the 32-bit word at byte 4 of the block.
void TkrNonfragmentingBlockHeapEngine::RaiseDamaged(const uint8_t* aBlock, std::u16string_view aWhat) const {
    throw EkrNonfragmentingBlockHeapEngineException(DBIERR_FILECORRUPT, u"Damaged heap block %d: %s",
                                                    {krGetU32(aBlock, 4), aWhat});
}

// Inlined: a reader's look at a segment (FindSegment) is these checks and little else.
[[gnu::always_inline]] inline const char16_t* TkrNonfragmentingBlockHeapEngine::DirFault(
    const uint8_t* aBlock, Directory& aDir) const noexcept {
    const uint32_t b = bbheBlockSize;
    Directory& d = aDir;
    // Fields not reached before a fault stay 0, so the result may be used only when null is
    // returned.
    d = {};
    d.Count = krGetU16(aBlock, b - 2);
    // The first test keeps the unsigned subtraction in the second from wrapping when the count is
    // too large for the block.
    if (b < 8u + 2u * d.Count || b - 8u - 2u * d.Count < bheHeaderSize)
        return u"directory overlaps the chunks";
    d.Low = b - 8u - 2u * d.Count;
    d.Recoverable = krGetU16(aBlock, b - 6);
    d.FirstFree = krGetU16(aBlock, b - 4);
    if (d.FirstFree > d.Count) return u"free entry chain out of range";
    d.FreeChunk = krGetU16(aBlock, d.Low);
    if (d.FreeChunk != 0) {
        // The offset must be proven in range before the size word behind it is read in the next
        // step.
        if ((d.FreeChunk & kStateMask) != 0 || d.FreeChunk < bheHeaderSize || d.FreeChunk + 4u > d.Low + 2u)
            return u"free chunk pointer out of range";
        d.FreeSize = krGetU16(aBlock, d.FreeChunk);
        if (d.FreeChunk + d.FreeSize + 4u > d.Low + 2u) return u"free chunk overlaps the directory";
    }
    return nullptr;
}

// Throwing form of DirFault. The result is a snapshot, so it has to be read again after anything
// that rewrites the trailer, as the callers do after CompactBlock.
TkrNonfragmentingBlockHeapEngine::Directory TkrNonfragmentingBlockHeapEngine::Dir(
    const uint8_t* aBlock) const {
    Directory d;
    if (const char16_t* fault = DirFault(aBlock, d)) RaiseDamaged(aBlock, fault);
    return d;
}

[[gnu::always_inline]] inline TkrNonfragmentingBlockHeapEngine::ChunkFault
TkrNonfragmentingBlockHeapEngine::LiveChunkFault(const uint8_t* aBlock, const Directory& aDir,
                                                 uint32_t aSegment, uint16_t& aChunk) const noexcept {
    // Segment numbers start at 1; 0 serves elsewhere as "no segment".
    if (aSegment == 0 || aSegment > aDir.Count) return ChunkFault::BadNumber;
    const uint16_t entry = krGetU16(aBlock, bbheBlockSize - 6 - 2 * aSegment);
    switch (entry & kStateMask) {
        case kDeleted:
            return ChunkFault::Deleted;
        case kLive:
            break;
        // Free entries are reported as bad numbers, so a deleted segment changes from "deleted" to
        // "invalid number" once the block has been compacted.
        default:
            return ChunkFault::BadNumber;
    }
    // Tests the content's real end and not the rounded chunk size, because the padding of the last
    // chunk may run 2 bytes into the directory.
    if (entry < bheHeaderSize || entry + 2u > aDir.Low || entry + 2u + krGetU16(aBlock, entry) > aDir.Low)
        return ChunkFault::Damaged;
    aChunk = entry;
    return ChunkFault::None;
}

// Turns the fault codes into exceptions. aFreeing affects only the wording for a segment that is
// already deleted.
uint16_t TkrNonfragmentingBlockHeapEngine::LiveChunk(const uint8_t* aBlock, const Directory& aDir,
                                                     uint32_t aSegment, bool aFreeing) const {
    uint16_t chunk = 0;
    switch (LiveChunkFault(aBlock, aDir, aSegment, chunk)) {
        case ChunkFault::None:
            return chunk;
        case ChunkFault::Deleted:
            throw EkrNonfragmentingBlockHeapEngineException(
                DBIERR_KR_SEGMENTDELETED,
                aFreeing ? u"segment already deleted (%d)" : u"segment deleted (%d)", {aSegment});
        case ChunkFault::BadNumber:
            throw EkrNonfragmentingBlockHeapEngineException(DBIERR_KR_INVALIDSEGNR,
                                                            u"invalid segment number (%d)", {aSegment});
        case ChunkFault::Damaged:
            break;
    }
    RaiseDamaged(aBlock, u"segment chunk out of range");
}

// Makes one free chunk of everything between header and directory. With B = 4096 and a rounded
// header of 20, the chunk is at 20 with size 4064, and 20 + 4064 + 4 = 4088 is the pointer word of
// an empty directory. The caller's own header bytes in front are left alone.
void TkrNonfragmentingBlockHeapEngine::InitBlock(uint8_t* aBlock) {
    const uint32_t b = bbheBlockSize;
    krPutU16(aBlock, bheHeaderSize - 4, 0);
    krPutU16(aBlock, bheHeaderSize - 2, 0);
    krPutU16(aBlock, bheHeaderSize, bbheMaxSegmentSize);
    krPutU16(aBlock, b - 8, bheHeaderSize);
    krPutU16(aBlock, b - 6, 0);
    krPutU16(aBlock, b - 4, 0);
    krPutU16(aBlock, b - 2, 0);
}

// Reports up to 8 recoverable bytes fewer than the block records, the same deduction GetFreespace
// makes; keep the two in step.
void TkrNonfragmentingBlockHeapEngine::DoChanged(uint8_t* aBlock, uint16_t aSegmentCount,
                                                 uint16_t aFreeSpaceSize, uint16_t aRecoverableSpace) {
    TkrBaseBlockHeapEngine::DoChanged(
        aBlock, aSegmentCount, aFreeSpaceSize,
        static_cast<uint16_t>(aRecoverableSpace - std::min<uint16_t>(8, aRecoverableSpace)));
}

// Reads the trailer afresh, so call it after the last write of an operation. The count reported is
// that of live segments from the header, not the number of directory entries.
void TkrNonfragmentingBlockHeapEngine::FireChanged(uint8_t* aBlock) {
    const Directory d = Dir(aBlock);
    DoChanged(aBlock, krGetU16(aBlock, bheHeaderSize - 4), d.FreeChunk != 0 ? d.FreeSize : 0, d.Recoverable);
}

// Example: a free chunk of 100 with 20 recoverable bytes gives 100 + 20 - 8 = 112. Recoverable
// space of 8 bytes or less adds nothing, and the subtraction cannot wrap.
uint16_t TkrNonfragmentingBlockHeapEngine::GetFreespace(const uint8_t* aBlock) {
    const Directory d = Dir(aBlock);
    return static_cast<uint16_t>(d.FreeSize + d.Recoverable - std::min<uint16_t>(8, d.Recoverable));
}

// Takes the front of the free chunk, compacting first if that can yield enough room. Returns the
// content address just past the size word, or null with aSegment 0 when the segment does not fit.
// The content is not cleared.
uint8_t* TkrNonfragmentingBlockHeapEngine::AllocSegment(uint8_t* aBlock, uint16_t aSegmentSize,
                                                        uint32_t& aSegment) {
    aSegment = 0;
    const uint32_t n = aSegmentSize;
    // Whole chunk including the size word: n = 10 takes Round4(12) = 12 bytes, n = 11 takes 16.
    const uint32_t c = Round4(n + 2);
    Directory d = Dir(aBlock);
    if (d.FreeChunk == 0) {
        if (d.Recoverable < c || !CompactBlock(aBlock, 0, 0)) return nullptr;
        d = Dir(aBlock);
        if (d.FreeChunk == 0) return nullptr;
    }
    // Compared with n, not the rounded c: the last chunk may lack its full padding, in which case
    // it takes the entire free chunk and leaves no remainder.
    if (d.FreeSize < n) {
        if (d.FreeSize + static_cast<uint32_t>(d.Recoverable) < n || !CompactBlock(aBlock, 0, 0))
            return nullptr;
        d = Dir(aBlock);
        if (d.FreeChunk == 0 || d.FreeSize < n) return nullptr;
    }
    const uint32_t chunk = d.FreeChunk;
    const uint32_t size = d.FreeSize;
    const bool hasRemainder = c < size;
    const uint32_t remainder = chunk + c;
    if (hasRemainder) krPutU16(aBlock, remainder, static_cast<uint16_t>(size - c));
    krPutU16(aBlock, chunk, static_cast<uint16_t>(n));
    const uint32_t b = bbheBlockSize;
    // Reusing a free entry leaves the directory's size unchanged, so the rest of the free chunk
    // keeps its size and the pointer word stays at Low.
    if (d.FirstFree != 0) {
        aSegment = d.FirstFree;
        const uint32_t entryOffset = b - 6 - 2 * aSegment;
        const uint16_t entry = krGetU16(aBlock, entryOffset);
        if ((entry & kStateMask) != kFree || (entry >> 2) > d.Count)
            RaiseDamaged(aBlock, u"free entry chain broken");
        krPutU16(aBlock, b - 4, static_cast<uint16_t>(entry >> 2));
        krPutU16(aBlock, entryOffset, static_cast<uint16_t>(chunk));
        krPutU16(aBlock, d.Low,
                 hasRemainder && krGetU16(aBlock, remainder) != 0 ? static_cast<uint16_t>(remainder) : 0);
    } else {
        aSegment = d.Count + 1;
        krPutU16(aBlock, b - 2, static_cast<uint16_t>(aSegment));
        // The old pointer word already holds the chunk offset and becomes the new entry.
        const uint32_t newLow = d.Low - 2;
        // A remainder of 2 or less would have nothing left after giving up that word, so it is
        // dropped. Its bytes are not added to the recoverable count, which is why VerifyBlock
        // accepts holes larger than that count.
        if (!hasRemainder || krGetU16(aBlock, remainder) < 3) {
            if (hasRemainder) krPutU16(aBlock, remainder, 0);
            krPutU16(aBlock, newLow, 0);
        } else {
            krPutU16(aBlock, remainder, static_cast<uint16_t>(krGetU16(aBlock, remainder) - 2));
            krPutU16(aBlock, newLow, static_cast<uint16_t>(remainder));
        }
    }
    krPutU16(aBlock, bheHeaderSize - 4, static_cast<uint16_t>(krGetU16(aBlock, bheHeaderSize - 4) + 1));
    FireChanged(aBlock);
    return aBlock + chunk + 2;
}

// Moves no data: the entry is marked deleted and the chunk's bytes are counted as recoverable. The
// space is not joined to the free chunk even when they are neighbours; compaction does that.
void TkrNonfragmentingBlockHeapEngine::FreeSegment(uint8_t* aBlock, uint32_t aSegment) {
    const Directory d = Dir(aBlock);
    const uint16_t chunk = LiveChunk(aBlock, d, aSegment, true);
    const uint32_t c = Round4(krGetU16(aBlock, chunk) + 2u);
    // If the rounded chunk runs into the directory, its last 4-byte unit is not fully available
    // and is left out, matching the rounding down in VerifyBlock.
    const uint32_t grow = chunk + c > d.Low ? c - 4 : c;
    krPutU16(aBlock, bbheBlockSize - 6, static_cast<uint16_t>(d.Recoverable + grow));
    const uint32_t entryOffset = bbheBlockSize - 6 - 2 * aSegment;
    krPutU16(aBlock, entryOffset, static_cast<uint16_t>(chunk | kDeleted));
    krPutU16(aBlock, bheHeaderSize - 4, static_cast<uint16_t>(krGetU16(aBlock, bheHeaderSize - 4) - 1));
    FireChanged(aBlock);
}

uint8_t* TkrNonfragmentingBlockHeapEngine::GetSegment(uint8_t* aBlock, uint32_t aSegment,
                                                      uint16_t& aSegmentSize) {
    const Directory d = Dir(aBlock);
    const uint16_t chunk = LiveChunk(aBlock, d, aSegment, false);
    aSegmentSize = krGetU16(aBlock, chunk);
    return aBlock + chunk + 2;
}

// Makes the same checks as GetSegment but never builds an exception; aSegmentSize is left
// unchanged on null.
uint8_t* TkrNonfragmentingBlockHeapEngine::FindSegment(uint8_t* aBlock, uint32_t aSegment,
                                                       uint16_t& aSegmentSize) noexcept {
    Directory d;
    uint16_t chunk = 0;
    if (DirFault(aBlock, d) != nullptr || LiveChunkFault(aBlock, d, aSegment, chunk) != ChunkFault::None)
        return nullptr;
    aSegmentSize = krGetU16(aBlock, chunk);
    return aBlock + chunk + 2;
}

// Start with aSegment 0 to get the first live segment. At the end aSegment keeps its last value,
// the size becomes 0 and null is returned.
uint8_t* TkrNonfragmentingBlockHeapEngine::GetNextSegment(uint8_t* aBlock, uint32_t& aSegment,
                                                          uint16_t& aSegmentSize) {
    const Directory d = Dir(aBlock);
    // The second condition stops the loop when aSegment is the largest uint32_t and s wraps to 0.
    for (uint32_t s = aSegment + 1; s <= d.Count && s > aSegment; ++s) {
        if ((krGetU16(aBlock, bbheBlockSize - 6 - 2 * s) & kStateMask) != kLive) continue;
        aSegment = s;
        const uint16_t chunk = LiveChunk(aBlock, d, s, false);
        aSegmentSize = krGetU16(aBlock, chunk);
        return aBlock + chunk + 2;
    }
    aSegmentSize = 0;
    return nullptr;
}

uint8_t* TkrNonfragmentingBlockHeapEngine::GetPrevSegment(uint8_t* aBlock, uint32_t& aSegment,
                                                          uint16_t& aSegmentSize) {
    const Directory d = Dir(aBlock);
    // A start beyond the directory is clamped, so any large number begins at the last entry; 0 or
    // 1 ends at once.
    for (uint32_t s = std::min(aSegment, d.Count + 1); s > 1;) {
        --s;
        if ((krGetU16(aBlock, bbheBlockSize - 6 - 2 * s) & kStateMask) != kLive) continue;
        aSegment = s;
        const uint16_t chunk = LiveChunk(aBlock, d, s, false);
        aSegmentSize = krGetU16(aBlock, chunk);
        return aBlock + chunk + 2;
    }
    aSegmentSize = 0;
    return nullptr;
}

// How ReAllocSegment resizes a live segment: the case, and the chunk's place and sizes.
struct TkrNonfragmentingBlockHeapEngine::Resize {
    // Shrink, Keep and InPlace leave the chunk where it is, IntoFree extends it over the adjacent
    // free chunk, ToFree moves it to the free chunk, Compact rebuilds the block, and NoRoom
    // changes nothing.
    enum Way : uint8_t { Shrink, Keep, InPlace, IntoFree, ToFree, Compact, NoRoom } How;
    uint32_t Chunk;     // the segment's chunk offset
    uint32_t Size;      // n, its size word
    uint32_t Reach;     // g, the bytes from the chunk to the next one (or to the directory)
    uint32_t NewChunk;  // c2, the chunk the new size takes
};

// Only decides and never writes, so ReAllocSegment and ReAllocRanges share one decision and the
// predicted ranges match the actual change. The order of the tests matters: cheaper ways come
// before compaction.
TkrNonfragmentingBlockHeapEngine::Resize TkrNonfragmentingBlockHeapEngine::ResizeOf(const uint8_t* aBlock,
                                                                                    const Directory& aDir,
                                                                                    uint16_t aNewSegmentSize,
                                                                                    uint32_t aSegment) const {
    Resize r{};
    r.Chunk = LiveChunk(aBlock, aDir, aSegment, false);
    r.Size = krGetU16(aBlock, r.Chunk);
    const uint32_t n = r.Size;
    const uint32_t n2 = aNewSegmentSize;
    const uint32_t f = Round4(n + 2);
    // True for a last chunk whose padding is cut short by the directory. Reach then ends at Low:
    // 14 bytes from chunk to Low with n = 11 gives Round4(13) = 16, so Reach is 14.
    const bool reachesDirectory = r.Chunk + f > aDir.Low;
    r.Reach = reachesDirectory ? aDir.Low - r.Chunk : f;
    r.NewChunk = Round4(n2 + 2);
    const uint32_t g = r.Reach;
    const uint32_t c2 = r.NewChunk;
    const uint32_t fs = aDir.FreeSize;
    if (n2 < n)
        r.How = Resize::Shrink;
    else if (n2 == n)
        r.How = Resize::Keep;
    else if (g == c2 || (reachesDirectory && aDir.Low >= r.Chunk + n2 + 2))
        r.How = Resize::InPlace;
    else if (aDir.FreeChunk != 0 ? aDir.Recoverable + fs + g + 2 < c2 : aDir.Recoverable + g < c2)
        r.How = Resize::NoRoom;
    else if (aDir.FreeChunk != 0 && aDir.FreeChunk == r.Chunk + g && g + fs + 2 >= c2)
        r.How = Resize::IntoFree;
    else if (aDir.FreeChunk != 0 && fs >= c2)
        r.How = Resize::ToFree;
    else
        r.How = Resize::Compact;
    return r;
}

// Keeps the segment number, though the address may change. Returns null if the new size does not
// fit, with the block unchanged. When a segment grows, the bytes past its old size are not set to
// the new content; the caller has to write them.
uint8_t* TkrNonfragmentingBlockHeapEngine::ReAllocSegment(uint8_t* aBlock, uint16_t aNewSegmentSize,
                                                          uint32_t aSegment) {
    Directory d = Dir(aBlock);
    const Resize r = ResizeOf(aBlock, d, aNewSegmentSize, aSegment);
    uint32_t chunk = r.Chunk;
    const uint32_t n = r.Size;
    const uint32_t n2 = aNewSegmentSize;
    const uint32_t g = r.Reach;
    const uint32_t c2 = r.NewChunk;
    const uint32_t b = bbheBlockSize;
    switch (r.How) {
        case Resize::Shrink:
            // Only whole 4-byte units given up become recoverable. Shrinking 30 to 10 frees 32 -
            // 12 = 20 bytes; shrinking 10 to 8 stays at 12 and changes just the size word.
            if (c2 < (g & ~3u))
                krPutU16(aBlock, b - 6, static_cast<uint16_t>(d.Recoverable + (g & ~3u) - c2));
            krPutU16(aBlock, chunk, static_cast<uint16_t>(n2));
            break;
        case Resize::Keep:
            break;
        case Resize::InPlace:
            krPutU16(aBlock, chunk, static_cast<uint16_t>(n2));
            break;
        case Resize::NoRoom:
            return nullptr;
        case Resize::IntoFree: {
            // Grow into the free chunk that follows.
            const uint32_t fs = d.FreeSize;
            const uint32_t used = c2 - g;
            // Example: Reach 12, free size 20, new size 24. c2 is 28 and used is 16, so the free
            // chunk moves to chunk + 28 with size 4. Otherwise the free chunk is used up and its
            // pointer cleared.
            if (used < fs) {
                krPutU16(aBlock, chunk + c2, static_cast<uint16_t>(fs - used));
                krPutU16(aBlock, d.Low, static_cast<uint16_t>(chunk + c2));
            } else {
                krPutU16(aBlock, d.Low, 0);
            }
            krPutU16(aBlock, chunk, static_cast<uint16_t>(n2));
            break;
        }
        case Resize::ToFree: {
            // Move to the free chunk; the old place becomes a hole.
            const uint32_t fs = d.FreeSize;
            const uint32_t target = d.FreeChunk;
            krPutU16(aBlock, b - 6, static_cast<uint16_t>(d.Recoverable + g));
            // The remaining size may be 0 here while the pointer stays set, a state DirFault
            // accepts.
            krPutU16(aBlock, target + c2, static_cast<uint16_t>(fs - c2));
            krPutU16(aBlock, d.Low, static_cast<uint16_t>(target + c2));
            // Copies the old size word along with the content; the next line replaces it with the
            // new size.
            std::memmove(aBlock + target, aBlock + chunk, std::min(g, n + 2));
            krPutU16(aBlock, target, static_cast<uint16_t>(n2));
            krPutU16(aBlock, b - 6 - 2 * aSegment, static_cast<uint16_t>(target));
            chunk = target;
            break;
        }
        case Resize::Compact:
            if (!CompactBlock(aBlock, aSegment, static_cast<uint16_t>(n2))) return nullptr;
            // Compaction may have moved every chunk and shortened the directory, so the snapshot
            // and the offset are both stale.
            d = Dir(aBlock);
            chunk = LiveChunk(aBlock, d, aSegment, false);
            break;
    }
    FireChanged(aBlock);
    return aBlock + chunk + 2;
}

bool TkrNonfragmentingBlockHeapEngine::AllocRanges(const uint8_t* aBlock, uint16_t aSegmentSize,
                                                   TkrBlockChangeRanges& aRanges) {
    // AllocSegment's case without compaction: the live count, the new chunk with the word of the free
    // chunk's rest after it, and the directory from the word a new entry takes to the block's end.
    const Directory d = Dir(aBlock);
    // False leaves the prediction open: AllocSegment would have to compact, which can rewrite the
    // whole block, or would fail.
    if (d.FreeChunk == 0 || d.FreeSize < aSegmentSize) return false;
    aRanges.Count = 0;
    aRanges.Add(bheHeaderSize - 4u, bheHeaderSize - 2u);
    // Ends are exclusive. For n = 10 and a free chunk at 32 this is 32 to 46: the 12-byte chunk
    // plus the size word of the rest. The content is covered too, so the caller's later writes to
    // it fall inside.
    aRanges.Add(d.FreeChunk, d.FreeChunk + Round4(aSegmentSize + 2u) + 2u);
    aRanges.Add(d.Low - 2u, bbheBlockSize);
    return true;
}

// Mirrors the cases of ReAllocSegment and must change together with them. The ranges include the
// segment's content, not just the words ReAllocSegment writes itself. False means compaction.
bool TkrNonfragmentingBlockHeapEngine::ReAllocRanges(const uint8_t* aBlock, uint16_t aNewSegmentSize,
                                                     uint32_t aSegment, TkrBlockChangeRanges& aRanges) {
    const Directory d = Dir(aBlock);
    const Resize r = ResizeOf(aBlock, d, aNewSegmentSize, aSegment);
    const uint32_t b = bbheBlockSize;
    aRanges.Count = 0;
    switch (r.How) {
        case Resize::Shrink:
            aRanges.Add(r.Chunk, r.Chunk + 2u + r.Size);
            aRanges.Add(b - 6, b - 4);
            return true;
        case Resize::Keep:
            aRanges.Add(r.Chunk, r.Chunk + 2u + r.Size);
            return true;
        case Resize::InPlace:
            aRanges.Add(r.Chunk, r.Chunk + 2u + aNewSegmentSize);
            return true;
        case Resize::NoRoom:
            // True with no ranges: ReAllocSegment returns null in this case without writing.
            return true;
        case Resize::IntoFree:
            aRanges.Add(r.Chunk, r.Chunk + r.NewChunk + 2u);
            aRanges.Add(d.Low, d.Low + 2u);
            return true;
        case Resize::ToFree:
            aRanges.Add(d.FreeChunk, d.FreeChunk + r.NewChunk + 2u);
            // Covers the pointer word, the segment's repointed entry and the recoverable count.
            // The old place is not listed, since it is only read.
            aRanges.Add(d.Low, b);
            return true;
        case Resize::Compact:
            break;
    }
    return false;
}

// Rebuilds the block in a scratch buffer and copies it back only on success, so false leaves it
// untouched. aResizeSegment 0 means a plain compaction; otherwise that segment gets the new size
// on the way. The change callback is left to the callers.
bool TkrNonfragmentingBlockHeapEngine::CompactBlock(uint8_t* aBlock, uint32_t aResizeSegment,
                                                    uint16_t aNewSegmentSize) {
    const uint32_t b = bbheBlockSize;
    const Directory d = Dir(aBlock);
    // Entries after the last live one are dropped, which shortens the directory; live segments
    // keep their numbers. States live, deleted, live, deleted give a count of 3.
    uint32_t count = d.Count;
    while (count > 0 && (krGetU16(aBlock, b - 6 - 2 * count) & kStateMask) != kLive) --count;
    if (count == 0) {
        if (aResizeSegment != 0) return false;
        InitBlock(aBlock);
        return true;
    }
    if (aResizeSegment > count) return false;
    // Allocated on the first compaction and then kept, so two compactions on the same engine
    // object must not overlap.
    if (!bheTempBlock) bheTempBlock = std::make_unique<uint8_t[]>(b);
    uint8_t* scratch = bheTempBlock.get();
    // Zeroing also leaves the free chunk pointer at 0 for the case below where the remaining gap
    // is too small for a free chunk.
    std::memset(scratch, 0, b);
    std::memcpy(scratch, aBlock, bheHeaderSize);
    const uint32_t low = b - 8 - 2 * count;
    uint32_t write = bheHeaderSize;
    for (uint32_t s = 1; s <= count; ++s) {
        const uint32_t entryOffset = b - 6 - 2 * s;
        const uint16_t entry = krGetU16(aBlock, entryOffset);
        if ((entry & kStateMask) != kLive) {
            krPutU16(scratch, entryOffset, kFree);
            continue;
        }
        const uint16_t chunk = LiveChunk(aBlock, d, s, false);
        const uint32_t length = krGetU16(aBlock, chunk);
        const uint32_t newLength = s == aResizeSegment ? aNewSegmentSize : length;
        if (write + newLength + 2 > low) return false;  // does not fit: the block stays as it was
        // The minimum covers both directions: a grown segment copies its old content and is
        // followed by zeros, a shrunk one is cut off.
        std::memcpy(scratch + write, aBlock + chunk, std::min(length, newLength) + 2);
        krPutU16(scratch, write, static_cast<uint16_t>(newLength));
        krPutU16(scratch, entryOffset, static_cast<uint16_t>(write));
        write += Round4(newLength + 2);
    }
    // Requires a free size above 2, the same lower limit AllocSegment uses for a remainder.
    if (write + 6 < low) {
        krPutU16(scratch, write, static_cast<uint16_t>(low - write - 4));
        krPutU16(scratch, low, static_cast<uint16_t>(write));
    }
    uint16_t next = 0;
    // Walking downwards makes the chain ascend from the lowest number. With entries 2 and 4 free,
    // entry 4 gets 2 (end of chain), entry 2 gets 4 * 4 + 2 = 18, and the head becomes 2.
    for (uint32_t s = count; s >= 1; --s) {
        const uint32_t entryOffset = b - 6 - 2 * s;
        if (krGetU16(scratch, entryOffset) != kFree || (krGetU16(aBlock, entryOffset) & kStateMask) == kLive)
            continue;
        krPutU16(scratch, entryOffset, static_cast<uint16_t>((next << 2) | kFree));
        next = static_cast<uint16_t>(s);
    }
    krPutU16(scratch, b - 4, next);
    krPutU16(scratch, b - 6, 0);
    krPutU16(scratch, b - 2, static_cast<uint16_t>(count));
    std::memcpy(aBlock, scratch, b);
    return true;
}

// Raises on the first inconsistency found and returns normally otherwise. Nothing in the block is
// changed.
void TkrNonfragmentingBlockHeapEngine::VerifyBlock(const uint8_t* aBlock, bool) {
    const Directory d = Dir(aBlock);
    // Live chunks and the free chunk as (offset, end); the gaps between them are the holes.
    std::vector<std::pair<uint32_t, uint32_t>> used;
    for (uint32_t s = 1; s <= d.Count; ++s) {
        const uint16_t entry = krGetU16(aBlock, bbheBlockSize - 6 - 2 * s);
        if ((entry & kStateMask) == 3) RaiseDamaged(aBlock, u"directory entry never written");
        if ((entry & kStateMask) != kLive) continue;
        const uint16_t chunk = LiveChunk(aBlock, d, s, false);
        used.emplace_back(chunk, chunk + Round4(krGetU16(aBlock, chunk) + 2u));
    }
    if (used.size() != krGetU16(aBlock, bheHeaderSize - 4)) RaiseDamaged(aBlock, u"live segment count wrong");
    // The free chunk is taken to reach the directory, so its spare words are not counted as a
    // hole.
    if (d.FreeChunk != 0) used.emplace_back(d.FreeChunk, d.Low);
    std::sort(used.begin(), used.end());
    uint32_t holes = 0;
    // Starting at the header makes a deleted first chunk count as a hole too. With a header of 20,
    // live chunks at 20 to 32 and 44 to 60 leave a hole of 12.
    uint32_t at = bheHeaderSize;
    for (const auto& [begin, end] : used) {
        if (begin < at) RaiseDamaged(aBlock, u"chunks overlap");
        holes += begin - at;
        at = end;
    }
    // The space before the directory counts (rounded down to whole chunks); a last chunk may reach 2 bytes
    // into it.
    if (at > d.Low + 2) RaiseDamaged(aBlock, u"a chunk overlaps the directory");
    if (at < d.Low) holes += (d.Low - at) & ~3u;
    if (holes < d.Recoverable) RaiseDamaged(aBlock, u"recoverable space larger than the holes");
}

}  // namespace kr
