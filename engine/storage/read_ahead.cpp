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
    // waits of one stage overlap across all the blocks. A stage hands the next one only the touches that
    // go further, so that every touch is looked at once per stage it takes part in and its block's table
    // entry is found once.
    TkrEpochReader reader;
    // The block table's entries: the upper levels of the table are few and stay loaded, the last one is
    // where the misses are. Touches in a row mostly lie under one container of the upper levels.
    const std::atomic<void*>* entries[krMaxBlockTouches];
    const TkrReadOnlyBlock* blocks[krMaxBlockTouches];
    TkrCacheBlock* images[krMaxBlockTouches];
    // The touch each gathered entry, block or image is for.
    uint8_t entryTouch[krMaxBlockTouches], blockTouch[krMaxBlockTouches], imageTouch[krMaxBlockTouches];
    size_t entryCount = 0;
    uint32_t upper = UINT32_MAX;  // number >> 16 of the container below
    const TkrBlockContainer* second = nullptr;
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
        __builtin_prefetch(entry);
        entries[entryCount] = entry;
        entryTouch[entryCount] = static_cast<uint8_t>(i);
        entryCount += aTouches[i].btDepth >= tdBlockObject ? 1 : 0;
    }
    size_t blockCount = 0;
    for (size_t k = 0; k < entryCount; ++k) {
        const auto* block = static_cast<const TkrReadOnlyBlock*>(entries[k]->load(std::memory_order_acquire));
        if (block == nullptr) continue;
        __builtin_prefetch(&block->boFastImage);
        const uint8_t touch = entryTouch[k];
        blocks[blockCount] = block;
        blockTouch[blockCount] = touch;
        blockCount += aTouches[touch].btDepth >= tdImage ? 1 : 0;
    }
    size_t imageCount = 0;
    for (size_t k = 0; k < blockCount; ++k) {
        TkrCacheBlock* image = blocks[k]->boFastImage.load(std::memory_order_acquire);
        if (image == nullptr) continue;
        __builtin_prefetch(&image->cbBlock);
        const uint8_t touch = blockTouch[k];
        images[imageCount] = image;
        imageTouch[imageCount] = touch;
        imageCount += aTouches[touch].btDepth >= tdBytes ? 1 : 0;
    }
    for (size_t k = 0; k < imageCount; ++k) {
        // The address may be out of date by now (no reference is held): a prefetch never faults, and the
        // reader checks the image again when it takes it.
        const auto* memory = static_cast<const uint8_t*>(
            std::atomic_ref<void*>(images[k]->cbBlock).load(std::memory_order_relaxed));
        if (memory == nullptr) continue;
        // The block's head and the owner mark past its usable bytes, which every fetch checks.
        __builtin_prefetch(memory);
        __builtin_prefetch(memory + usable);
        const uint32_t from = std::min(aTouches[imageTouch[k]].btOffset, blockBytes);
        const uint32_t to = std::min(from + aBytes, blockBytes);
        for (uint32_t line = from & ~63u; line < to; line += 64) __builtin_prefetch(memory + line);
    }
}

}  // namespace kr
