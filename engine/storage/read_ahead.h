#pragma once
// Memory read-ahead over cached blocks.
//
// A walk that knows which blocks it will read next (the record blocks named by the next keys of an index
// leaf) hands their numbers here before it reads them: for every block that is in the cache, the block
// object, its published image and the bytes the walk will touch start to load into the processor's caches,
// all blocks side by side, so that the reads that follow wait for one load rather than for several in a
// row each. Nothing is pinned and nothing is read from disk; a block missing from the cache or withdrawn
// meanwhile is simply passed over.
//
// Each of those loads needs the one before it. A walk that reads ahead again and again gets the most by
// asking for less the farther off a block is: only the block table's entry of the farthest, the block
// object or image of the nearer ones, the bytes of the nearest; by the time it comes back for a block,
// the earlier loads are done and the next one starts without waiting.
#include <cstddef>
#include <cstdint>

#include "engine/storage/record_engine.h"

namespace kr {

class TkrBaseFile;

// How far the loads for a block go.
enum TkrTouchDepth : uint8_t { tdTableEntry = 1, tdBlockObject = 2, tdImage = 3, tdBytes = 4 };

// A block a walk will read, the offset in it of the bytes it will read there, and how far to go.
struct TkrBlockTouch {
    uint32_t btBlock;
    uint32_t btOffset;
    TkrTouchDepth btDepth;
};

// The most touches one call looks at; more are ignored.
inline constexpr size_t krMaxBlockTouches = 64;

// Starts loading what aTouches name (at most krMaxBlockTouches of them), aBytes from each offset.
void krPrefetchCachedBlocks(const TkrBaseFile& aFile, const TkrBlockTouch* aTouches, size_t aCount,
                            uint32_t aBytes) noexcept;

// A walk that reads ahead every aWindow reads looks at the next 4 * aWindow it knows of (aWhole: it knew
// that many). The depth for the read at aPosition among them: the nearest window gets its bytes, whose
// images the read-ahead before started, the next window its image, the next its block object, the
// farthest its table entry; the bytes come last and nearest, as loaded much earlier they are gone again
// before the walk gets there. Fewer reads known end the index block: all of them are read soon.
inline TkrTouchDepth krReadAheadDepth(size_t aPosition, size_t aWindow, bool aWhole) noexcept {
    return !aWhole || aPosition < aWindow ? tdBytes
           : aPosition < 2 * aWindow      ? tdImage
           : aPosition < 3 * aWindow      ? tdBlockObject
                                          : tdTableEntry;
}
// The reads the walk goes on with before it reads ahead again: the next read-ahead comes with the first
// read beyond the aKnown ones.
inline size_t krReadsBeforeNextReadAhead(size_t aKnown, size_t aWindow, bool aWhole) noexcept {
    return aWhole ? aWindow - 1 : aKnown;
}

// One read-ahead of a walk that reads the records aRefNrs[0 .. aKnown) next, in that order, after the
// record aCurrentRefNr (aWhole: it knew all 4 * Window it asked for). A record in the block of the record
// before it needs nothing of its own: the loads for that block are asked for already. aRefNrs keeps the
// first record of each run in one block, aDepths gets their depths by their places among the known ones
// (krReadAheadDepth); answers how many were kept, and the reads the walk goes on with before it reads ahead
// again in aReadsBefore (when every record lies in the block about to be read, until the walk is past them).
template <size_t Window>
size_t krPlanReadAhead(int64_t* aRefNrs, uint8_t* aDepths, size_t aKnown, int64_t aCurrentRefNr, bool aWhole,
                       size_t& aReadsBefore) noexcept {
    static_assert(Window > 0);
    size_t count = 0;
    TkrBlockNumber before = krRefNrBlock(aCurrentRefNr);
    for (size_t i = 0; i < aKnown; ++i) {
        const TkrBlockNumber block = krRefNrBlock(aRefNrs[i]);
        if (block == before) continue;
        before = block;
        aRefNrs[count] = aRefNrs[i];
        // krReadAheadDepth for the known places, 0 .. 4 * Window - 1.
        aDepths[count++] = static_cast<uint8_t>(aWhole ? size_t{tdBytes} - i / Window : size_t{tdBytes});
    }
    aReadsBefore =
        count == 0 ? (aKnown > 0 ? aKnown - 1 : 0) : krReadsBeforeNextReadAhead(aKnown, Window, aWhole);
    return count;
}

}  // namespace kr
