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
    // where the misses are.
    const std::atomic<void*>* entries[krMaxBlockTouches];
    for (size_t i = 0; i < aCount; ++i) {
        const TkrBlockNumber number = aTouches[i].btBlock;
        entries[i] = nullptr;
        if (number == 0) continue;  // block 0 lives outside the table, and is never a record block
        const TkrBlockContainer* first = aFile.fiBlocks[number >> 24].load(std::memory_order_acquire);
        if (first == nullptr) continue;
        const auto* second = static_cast<const TkrBlockContainer*>(
            first->bcBlocks[(number >> 16) & 255].load(std::memory_order_acquire));
        if (second == nullptr) continue;
        const auto* third = static_cast<const TkrBlockContainer*>(
            second->bcBlocks[(number >> 8) & 255].load(std::memory_order_acquire));
        if (third == nullptr) continue;
        entries[i] = &third->bcBlocks[number & 255];
        __builtin_prefetch(entries[i]);
    }
    const TkrReadOnlyBlock* blocks[krMaxBlockTouches];
    for (size_t i = 0; i < aCount; ++i) {
        blocks[i] = entries[i] != nullptr && aTouches[i].btDepth >= tdBlockObject
                        ? static_cast<const TkrReadOnlyBlock*>(entries[i]->load(std::memory_order_acquire))
                        : nullptr;
        if (blocks[i] != nullptr) __builtin_prefetch(&blocks[i]->boFastImage);
    }
    TkrCacheBlock* images[krMaxBlockTouches];
    for (size_t i = 0; i < aCount; ++i) {
        images[i] = blocks[i] != nullptr && aTouches[i].btDepth >= tdImage
                        ? blocks[i]->boFastImage.load(std::memory_order_acquire)
                        : nullptr;
        if (images[i] != nullptr) __builtin_prefetch(&images[i]->cbBlock);
    }
    for (size_t i = 0; i < aCount; ++i) {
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
}

}  // namespace kr
