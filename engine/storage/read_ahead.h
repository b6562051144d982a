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
// Each of those loads needs the one before it, unless the block table's entry hints at the image and its
// memory (as it does for every image published to lock-free readers). A walk that reads ahead again and
// again asks for the entries and their hints of the farther blocks, and for everything else of the
// nearer ones: by the time it comes back for a block its entry and hint are loaded, and the object, the
// image and the bytes start to load side by side, without a wait. Without a hint those loads go one after
// another (the block object, then the image, then the bytes).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/storage/record_engine.h"

namespace kr {

class TkrBaseFile;

// How far the loads for a block go: its block table's entry and image hint, or everything down to its bytes.
enum TkrTouchDepth : uint8_t { tdTableEntry = 1, tdBytes = 2 };

// A block a walk will read, the offset in it of the bytes it will read there, and how far to go.
struct TkrBlockTouch {
    uint32_t btBlock;
    uint32_t btOffset;
    TkrTouchDepth btDepth;
};

// The most touches one call looks at; more are ignored.
inline constexpr size_t krMaxBlockTouches = 64;

// The windows a walk reads ahead over: the nearer gets its bytes, the farther its block table's entries.
inline constexpr size_t krReadAheadWindows = 2;

// Starts loading what aTouches name (at most krMaxBlockTouches of them), aBytes from each offset.
void krPrefetchCachedBlocks(const TkrBaseFile& aFile, const TkrBlockTouch* aTouches, size_t aCount,
                            uint32_t aBytes) noexcept;

// A walk that reads ahead every aWindow reads looks at the next krReadAheadWindows * aWindow it knows of
// (aWhole: it knew that many). The depth for the read at aPosition among them: the nearer window gets its
// bytes, whose entries the read-ahead before asked for, the farther window its entries; the bytes come
// last and nearest, as loaded much earlier they are gone again before the walk gets there. Fewer reads
// known end the index block: all of them are read soon.
inline TkrTouchDepth krReadAheadDepth(size_t aPosition, size_t aWindow, bool aWhole) noexcept {
    return !aWhole || aPosition < aWindow ? tdBytes : tdTableEntry;
}
// The reads the walk goes on with before it reads ahead again: the next read-ahead comes with the first
// read beyond the aKnown ones.
inline size_t krReadsBeforeNextReadAhead(size_t aKnown, size_t aWindow, bool aWhole) noexcept {
    return aWhole ? aWindow - 1 : aKnown;
}
// The same for a read-ahead that kept aKept of the aKnown records: one that asked for nothing waits until the
// walk is past them.
inline size_t krReadsAfterPlan(size_t aKept, size_t aKnown, size_t aWindow, bool aWhole) noexcept {
    return aKept == 0 ? (aKnown > 0 ? aKnown - 1 : 0) : krReadsBeforeNextReadAhead(aKnown, aWindow, aWhole);
}
// krReadAheadDepth for the known places 0 .. krReadAheadWindows * Window - 1, as a walk plans it.
template <size_t Window>
inline uint8_t krPlannedDepth(size_t aPosition, bool aWhole) noexcept {
    return aWhole && aPosition >= Window ? tdTableEntry : tdBytes;
}

// One read-ahead of a walk that reads the records aRefNrs[0 .. aKnown) next, in that order, after the
// record aCurrentRefNr (aWhole: it knew all krReadAheadWindows * Window it asked for). A record in the block
// of the record before it needs nothing of its own: the loads for that block are asked for already. aRefNrs
// keeps the first record of each run in one block, aDepths gets their depths by their places among the known
// ones (krReadAheadDepth); answers how many were kept, and the reads the walk goes on with before it reads
// ahead again in aReadsBefore (when every record lies in the block about to be read, until the walk is past
// them).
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
        aDepths[count++] = krPlannedDepth<Window>(i, aWhole);
    }
    aReadsBefore = krReadsAfterPlan(count, aKnown, Window, aWhole);
    return count;
}

// The keys ahead of a walk by steps, looked up for several read-aheads at once: while the walk goes on key
// by key through them, each read-ahead is planned from the list as krPlanReadAhead<Window> plans it from
// the keys known then, without looking at the index again. The numbers are only hints: a list that the
// index has changed under since names blocks to load, never records to read.
template <size_t Window>
class TkrReadAheadList {
  public:
    // The keys one read-ahead looks at, and those looked up at once.
    static constexpr size_t Ahead = krReadAheadWindows * Window;
    static constexpr size_t Capacity = 2 * Ahead;
    static_assert(Window > 0 && Ahead <= krMaxBlockTouches);

    // Starts the list with the aKnown (at most Capacity) keys after the record aCurrentRefNr; aToEnd: no
    // key follows them.
    void Fill(const int64_t* aRefNrs, size_t aKnown, int64_t aCurrentRefNr, bool aToEnd) noexcept {
        lKnown = std::min(aKnown, Capacity);
        lUsed = 0;
        lToEnd = aToEnd && aKnown <= Capacity;
        TkrBlockNumber before = krRefNrBlock(aCurrentRefNr);
        for (size_t i = 0; i < lKnown; ++i) {
            lRefNrs[i] = aRefNrs[i];
            const TkrBlockNumber block = krRefNrBlock(aRefNrs[i]);
            lNewBlock[i] = block != before;
            before = block;
        }
    }
    // The walk moved on to the record aRefNr: false, and the list is empty, unless it is the list's next key.
    bool Step(int64_t aRefNr) noexcept {
        if (lUsed < lKnown && lRefNrs[lUsed] == aRefNr) {
            ++lUsed;
            return true;
        }
        Clear();
        return false;
    }
    void Clear() noexcept { lKnown = lUsed = 0; }
    // Whether the list holds what a read-ahead from the walk's place looks at.
    bool Covers() const noexcept { return lKnown > 0 && (lToEnd || lKnown - lUsed >= Ahead); }
    // The read-ahead from the walk's place, as krPlanReadAhead<Window> answers it for the next Ahead keys
    // (aRefNrs and aDepths have room for Ahead).
    size_t Plan(int64_t* aRefNrs, uint8_t* aDepths, size_t& aReadsBefore) const noexcept {
        const size_t known = std::min(lKnown - lUsed, Ahead);
        const bool whole = known == Ahead;
        // Every key is written at the next free place and kept by moving the count past it: keys in no
        // particular order give no branch to guess.
        size_t count = 0;
        const int64_t* refNrs = lRefNrs + lUsed;
        const bool* newBlock = lNewBlock + lUsed;
        for (size_t i = 0; i < known; ++i) {
            aRefNrs[count] = refNrs[i];
            aDepths[count] = krPlannedDepth<Window>(i, whole);
            count += newBlock[i] ? 1 : 0;
        }
        aReadsBefore = krReadsAfterPlan(count, known, Window, whole);
        return count;
    }

  private:
    int64_t lRefNrs[Capacity];
    bool lNewBlock[Capacity];  // the key names another block than the one before it
    size_t lKnown = 0;         // keys in the list
    size_t lUsed = 0;          // keys the walk has moved on to since the fill
    bool lToEnd = false;
};

}  // namespace kr
