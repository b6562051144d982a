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
    // readable.
    TkrEpochReader reader;
    // The block table's entries: the upper levels of the table are few and stay loaded, the last one is
    // where the misses are. Touches in a row mostly lie under one container of the upper levels.
    uint32_t upper = UINT32_MAX;  // number >> 16 of the container below
    const TkrBlockContainer* second = nullptr;
    // Each touch in one pass. A touch that goes down to the bytes had its entry and hint asked for by the
    // read-ahead before, so that its loads here find them loaded or on their way; the loads of different
    // touches do not wait for each other.
    for (size_t i = 0; i < aCount; ++i) {
        const TkrBlockNumber number = aTouches[i].btBlock;
        if (number == 0) continue;  // block 0 lives outside the table, and is never a record block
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
        const std::atomic<void*>* entry = &third->bcBlocks[number & 255];
        const TkrBlockContainer::ImageHint& hint = third->bcHints[number & 255];
        __builtin_prefetch(entry);
        // And its image hint, which the block's fetch reads beside the entry: a hint not asked for here is
        // a wait of its own at every fetch of a walk over blocks that the processor's caches do not hold.
        __builtin_prefetch(&hint);
        if (aTouches[i].btDepth != tdBytes) continue;
        const auto* block = static_cast<const TkrReadOnlyBlock*>(entry->load(std::memory_order_acquire));
        if (block == nullptr) continue;
        const auto* memory = static_cast<const uint8_t*>(hint.Memory.load(std::memory_order_relaxed));
        if (memory != nullptr) {
            // The entry's hint names the image and its memory: the object, the image and the bytes all
            // start to load at once, none of them read, so that nothing here waits for a load. A hint out
            // of date costs wasted loads.
            __builtin_prefetch(&block->boFastImage);
            const auto* image = static_cast<const TkrCacheBlock*>(hint.Image.load(std::memory_order_relaxed));
            if (image != nullptr) {
                __builtin_prefetch(&image->cbBlock);
                __builtin_prefetch(&image->cbRefCount);
            }
        } else {
            TkrCacheBlock* image = block->boFastImage.load(std::memory_order_acquire);
            if (image == nullptr) continue;
            // The address may be out of date by now (no reference is held): a prefetch never faults, and
            // the reader checks the image again when it takes it.
            memory = static_cast<const uint8_t*>(
                std::atomic_ref<void*>(image->cbBlock).load(std::memory_order_relaxed));
            if (memory == nullptr) continue;
        }
        // The block's head and the owner mark past its usable bytes, which every fetch checks.
        __builtin_prefetch(memory);
        __builtin_prefetch(memory + usable);
        const uint32_t from = std::min(aTouches[i].btOffset, blockBytes);
        const uint32_t to = std::min(from + aBytes, blockBytes);
        for (uint32_t line = from & ~63u; line < to; line += 64) __builtin_prefetch(memory + line);
    }
}

}  // namespace kr
