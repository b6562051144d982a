#include "engine/storage/read_ahead.h"

#include <algorithm>
#include <atomic>

#include "engine/storage/block_cache.h"
#include "engine/storage/buffer_manager_file.h"
#include "engine/storage/epoch_reclaim.h"

namespace kr {

void krPrefetchCachedBlocks(const TkrBaseFile& aFile, const TkrBlockTouch* aTouches, size_t aCount,
                            uint32_t aBytes) noexcept {
    aCount = std::min(aCount, krMaxBlockTouches);
    if (aCount == 0) return;
    const uint32_t blockBytes = aFile.BlockBytes();
    const uint32_t usable = std::min(aFile.fiBlockSizeBytes, blockBytes - 1);
    // Block objects and published images are freed through the epoch: inside the bracket both stay
    // readable. Each stage only starts loads; the next one reads what the one before started, so the
    // waits of one stage overlap across all the blocks.
    TkrEpochReader reader;
    // The block table's entries: the upper levels of the table are few and stay loaded, the last one is
    // where the misses are. Touches in a row mostly lie under one container of the upper levels.
    const std::atomic<void*>* entries[krMaxBlockTouches];
    // For each depth, one past the last touch that goes that far: the later stages look at no more. The
    // walks ask for the far ones last, less deep.
    size_t deepest[tdBytes + 1] = {};
    uint32_t upper = UINT32_MAX;  // number >> 16 of the container below
    const TkrBlockContainer* second = nullptr;
    for (size_t i = 0; i < aCount; ++i) {
        const TkrBlockNumber number = aTouches[i].btBlock;
        entries[i] = nullptr;
        if (number == 0) continue;  // block 0 lives outside the table, and is never a record block
        deepest[std::min<size_t>(aTouches[i].btDepth, tdBytes)] = i + 1;
        if (number >> 16 != upper) {
            upper = number >> 16;
            const TkrBlockContainer* first = aFile.fiBlocks[number >> 24].load(std::memory_order_acquire);
            second = first == nullptr
                         ? nullptr
                         : static_cast<const TkrBlockContainer*>(
                               first->bcBlocks[(number >> 16) & 255].load(std::memory_order_acquire));
        }
        if (second == nullptr) continue;
        const auto* third = static_cast<const TkrBlockContainer*>(
            second->bcBlocks[(number >> 8) & 255].load(std::memory_order_acquire));
        if (third == nullptr) continue;
        entries[i] = &third->bcBlocks[number & 255];
        __builtin_prefetch(entries[i]);
        // And its image hint, which the block's fetch reads beside the entry: a hint not asked for here is
        // a wait of its own at every fetch of a walk over blocks that the processor's caches do not hold.
        __builtin_prefetch(&third->bcHints[number & 255]);
    }
    for (size_t depth = tdBytes; depth > tdTableEntry; --depth)
        deepest[depth - 1] = std::max(deepest[depth - 1], deepest[depth]);
    // The block objects of the touches that go deeper: their entries came in with an earlier read-ahead.
    // Those of the touches that stop at the object wait until the end, so that their entries, asked for
    // just now, have the stages between to come in.
    const TkrReadOnlyBlock* blocks[krMaxBlockTouches];
    const auto blockObject = [&](size_t i) {
        blocks[i] = entries[i] != nullptr && aTouches[i].btDepth >= tdBlockObject
                        ? static_cast<const TkrReadOnlyBlock*>(entries[i]->load(std::memory_order_acquire))
                        : nullptr;
        if (blocks[i] != nullptr) __builtin_prefetch(&blocks[i]->boFastImage);
    };
    for (size_t i = 0; i < deepest[tdImage]; ++i) blockObject(i);
    TkrCacheBlock* images[krMaxBlockTouches];
    for (size_t i = 0; i < deepest[tdImage]; ++i) {
        images[i] = blocks[i] != nullptr && aTouches[i].btDepth >= tdImage
                        ? blocks[i]->boFastImage.load(std::memory_order_acquire)
                        : nullptr;
        if (images[i] != nullptr) __builtin_prefetch(&images[i]->cbBlock);
    }
    for (size_t i = 0; i < deepest[tdBytes]; ++i) {
        if (images[i] == nullptr || aTouches[i].btDepth < tdBytes) continue;
        // The address may be out of date by now (no reference is held): a prefetch never faults, and the
        // reader checks the image again when it takes it.
        const auto* memory = static_cast<const uint8_t*>(
            std::atomic_ref<void*>(images[i]->cbBlock).load(std::memory_order_relaxed));
        if (memory == nullptr) continue;
        // The block's head and the owner mark past its usable bytes, which every fetch checks.
        __builtin_prefetch(memory);
        __builtin_prefetch(memory + usable);
        const uint32_t from = std::min(aTouches[i].btOffset, blockBytes);
        const uint32_t to = std::min(from + aBytes, blockBytes);
        for (uint32_t line = from & ~63u; line < to; line += 64) __builtin_prefetch(memory + line);
    }
    for (size_t i = deepest[tdImage]; i < deepest[tdBlockObject]; ++i) blockObject(i);
}

}  // namespace kr
