#include "engine/foundation/heap_blocks.h"

#include <atomic>
#include <bit>
#include <mutex>

#include "engine/foundation/heap_chunks.h"
#include "platform/virtual_memory.h"

namespace kr::heap {

static_assert(kRegions == 1024 && kChunksPerRegion == 1024 && kChunkShift == 22 && kRegionShift == 32);
std::atomic<TkrBlockHeader*> gBlockHeaderTables[kRegions];

namespace {

TkrBlockType gTypes[6];
std::once_flag gInitOnce;

// A bit per chunk of every region: the chunk's memory has the system's huge-page advice.
std::atomic<uint32_t> gHugeChunks[kRegions][kChunksPerRegion / 32];

// Gives a chunk the huge-page advice, or takes it back; the bit says whether it has it, so that a chunk
// that never had it keeps the system's default. Called by whoever has the chunk to itself (the thread that
// takes it fresh, before the type lists it) or by the cleanup thread.
void AdviseHugePages(int aRegion, int aChunk, bool aHuge) {
    std::atomic<uint32_t>& word = gHugeChunks[aRegion][aChunk / 32];
    const uint32_t bit = 1u << (aChunk % 32);
    const bool had = ((aHuge ? word.fetch_or(bit) : word.fetch_and(~bit)) & bit) != 0;
    if (had != aHuge)
        os::AdviseHugePages(reinterpret_cast<void*>(ChunkAddress(aRegion, aChunk)), kChunkSize, aHuge);
}

inline TkrBlockType* OwnerOf(const TkrBlockHeader& aHeader) {
    return __atomic_load_n(&aHeader.owner, __ATOMIC_ACQUIRE);
}

TkrBlockHeader* HeadersOf(int aRegion) {
    TkrBlockHeader* table = gBlockHeaderTables[aRegion].load(std::memory_order_acquire);
    if (table != nullptr) return table;
    auto* fresh =
        static_cast<TkrBlockHeader*>(krAllocateUnfreeable(sizeof(TkrBlockHeader) * kChunksPerRegion));
    if (fresh == nullptr) return nullptr;
    if (gBlockHeaderTables[aRegion].compare_exchange_strong(table, fresh, std::memory_order_acq_rel))
        return fresh;
    // Another thread installed its table first; these pages stay with the heap (unfreeable).
    return table;
}

// Whether the regions level of a type lists region r (region 0 only where ordinary requests use it).
inline bool ListsRegion(int aRegion) { return aRegion > 0 || !krHighRegionsUsable(); }

void ListChunk(TkrBlockType& aType, int aRegion, int aChunk) {
    bool filled;
    krBitmapSetCascade(aType.chunks[aRegion], aChunk, filled);
    if (ListsRegion(aRegion) && (filled || !krBitmapTest(aType.regions, aRegion)))
        krBitmapSet(aType.regions, aRegion);
}

// Takes a chunk off its type's lists, then looks again: a block freed meanwhile relists it.
void UnlistChunk(TkrBlockType& aType, int aRegion, int aChunk, const TkrBlockHeader& aHeader) {
    bool emptied;
    krBitmapResetCascade(aType.chunks[aRegion], aChunk, emptied);
    if (ListsRegion(aRegion) && krBitmapIsEmpty(aType.chunks[aRegion])) {
        bool dummy;
        krBitmapResetCascade(aType.regions, aRegion, dummy);
        if (!krBitmapIsEmpty(aType.chunks[aRegion])) krBitmapSet(aType.regions, aRegion);
    }
    if (!krBitmapIsEmpty(aHeader.bitmap) && OwnerOf(aHeader) == &aType) ListChunk(aType, aRegion, aChunk);
}

void Init() {
    krChunksInit();
    static const unsigned shifts[6] = {12, 13, 14, 15, 16, 22};
    for (int i = 0; i < 6; ++i) {
        TkrBlockType& t = gTypes[i];
        t.index = i;
        t.shift = shifts[i];
        t.size = uintptr_t{1} << t.shift;
        t.sizeMask = t.size - 1;
        t.words = static_cast<int>(kChunkSize / t.size / 32);
        t.fullMask = t.words >= 32 ? ~0u : (1u << t.words) - 1;
        krBitmapClear(t.regions);
        t.chunks = static_cast<TkrBitmap*>(krAllocateUnfreeable(sizeof(TkrBitmap) * kRegions));
    }
    HeadersOf(0);
}

// Tries to give a chunk whose blocks all look free back to the chunk manager: takes all free bits out
// at once, so that no thread can allocate from it meanwhile; puts them back when it was not whole.
void TryDispose(TkrBlockType& aType, TkrBlockHeader& aHeader) {
    TkrBitmap taken;
    krBitmapClear(taken);
    krBitmapMoveOr(aHeader.bitmap, taken);
    if (krBitmapIsEmpty(taken)) return;
    TkrBlockType* expected = &aType;
    const bool whole = __atomic_load_n(&taken.words[1], __ATOMIC_ACQUIRE) == aType.fullMask;
    if (whole && __atomic_compare_exchange_n(&aHeader.owner, &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE)) {
        UnlistChunk(aType, aHeader.region, aHeader.chunk, aHeader);
        const uintptr_t chunk = ChunkAddress(aHeader.region, aHeader.chunk);
        os::Reset(reinterpret_cast<void*>(chunk), kChunkSize);
        AdviseHugePages(aHeader.region, aHeader.chunk, false);
        krChunkDisposeCommitted(chunk);
        return;
    }
    krBitmapMoveOr(taken, aHeader.bitmap);
    if (OwnerOf(aHeader) == &aType) ListChunk(aType, aHeader.region, aHeader.chunk);
}

// A chunk made ahead for the next allocation that takes a fresh chunk with the huge-page advice (0: none):
// the cleanup thread takes it from the chunk manager, gives it the advice and brings its pages in
// (krPrepareHugeChunk), so that the allocating thread does not wait for the system to clear them. No type
// owns it until an allocation takes it. gPreparedIdle: it was there at the last idle check.
std::atomic<uintptr_t> gPreparedChunk{0};
std::atomic<bool> gPreparedIdle{false};
std::atomic<void (*)()> gPrepareRequest{nullptr};

// A chunk that no type owns goes back to the chunk manager, its pages and its advice first.
void GiveBackChunk(uintptr_t aChunk) noexcept {
    os::Reset(reinterpret_cast<void*>(aChunk), kChunkSize);
    AdviseHugePages(RegionOf(aChunk), ChunkOf(aChunk), false);
    krChunkDisposeCommitted(aChunk);
}

// Calls aRun(from, to) for every run [from, to) of set bits of aBits, lowest first.
template <class Run>
void ForEachRun(uint32_t aBits, Run aRun) {
    while (aBits != 0) {
        const int from = std::countr_zero(aBits);
        const int to = from + std::countr_one(aBits >> from);
        aBits = to < 32 ? aBits & (~0u << to) : 0;
        aRun(from, to);
    }
}

// Gives the pages of the blocks in data word aWord of a chunk's bitmap that are free now and were free at
// the last round back to the system (they read as zeros when next used). Each run of them is taken out of
// the bitmap first, so that no thread allocates and writes one while its pages go, and put back after;
// blocks allocated meanwhile are left alone. Blocks freed lately are kept: the next allocation takes them
// while their pages are still there.
void ReturnIdlePages(TkrBlockType& aType, TkrBlockHeader& aHeader, int aWord) {
    const uint32_t free = __atomic_load_n(&aHeader.bitmap.words[2 + aWord], __ATOMIC_ACQUIRE);
    const uint32_t idle = free & aHeader.idle[aWord];
    aHeader.idle[aWord] = free;
    const uintptr_t chunk = ChunkAddress(aHeader.region, aHeader.chunk);
    ForEachRun(idle, [&](int aLow, int aHigh) {
        uint32_t taken = 0;
        for (int bit = aLow; bit < aHigh; ++bit) {
            bool emptied = false;
            if (krBitmapResetCascade(aHeader.bitmap, aWord * 32 + bit, emptied)) taken |= 1u << bit;
            if (emptied) UnlistChunk(aType, aHeader.region, aHeader.chunk, aHeader);
        }
        // The pages of each stretch of blocks still free. A chunk with huge pages takes ordinary ones from
        // now on: its memory is no longer used whole, and the system must not gather its free pages into
        // huge ones again.
        if (taken != 0) AdviseHugePages(aHeader.region, aHeader.chunk, false);
        ForEachRun(taken, [&](int aFrom, int aTo) {
            const uintptr_t first = static_cast<uintptr_t>(aWord * 32 + aFrom) << aType.shift;
            os::Reset(reinterpret_cast<void*>(chunk + first), static_cast<size_t>(aTo - aFrom)
                                                                  << aType.shift);
        });
        ForEachRun(taken, [&](int aFrom, int aTo) {
            for (int bit = aFrom; bit < aTo; ++bit) {
                bool filled = false;
                krBitmapSetCascade(aHeader.bitmap, aWord * 32 + bit, filled);
                if (filled && OwnerOf(aHeader) == &aType) ListChunk(aType, aHeader.region, aHeader.chunk);
            }
        });
    });
}

}  // namespace

void krBlockManagerInit() { std::call_once(gInitOnce, Init); }

TkrBlockType* krCommittedBlockType(int aSizeIndex) { return &gTypes[aSizeIndex]; }

uintptr_t krCommittedBlockAllocateByType(TkrBlockType* aType, bool aLow, bool aHugePages) {
    TkrBlockType& type = *aType;
    const bool low = aLow || !krHighRegionsUsable();
    for (;;) {
        int r = 0, c = -1;
        if (aLow) {
            c = krBitmapFindMSB(type.chunks[0]);
        } else {
            r = krBitmapFindMSB(type.regions);
            if (r >= 0) {
                c = krBitmapFindMSB(type.chunks[r]);
                if (c < 0) {
                    // Another thread emptied the region's list meanwhile.
                    bool dummy;
                    krBitmapResetCascade(type.regions, r, dummy);
                    if (!krBitmapIsEmpty(type.chunks[r])) krBitmapSet(type.regions, r);
                    continue;
                }
            }
        }
        TkrBlockHeader* header;
        if (c < 0) {
            // Memory used whole: the chunk made ahead serves it (with its pages in), and the cleanup thread
            // is asked for the next one.
            const bool ahead = aHugePages && !aLow;
            uintptr_t chunk = ahead ? gPreparedChunk.exchange(0, std::memory_order_acq_rel) : 0;
            if (ahead)
                if (void (*request)() = gPrepareRequest.load(std::memory_order_acquire)) request();
            if (chunk == 0) chunk = krChunkAllocateCommitted(low);
            if (chunk == 0) return 0;
            r = RegionOf(chunk);
            c = ChunkOf(chunk);
            TkrBlockHeader* table = HeadersOf(r);
            if (table == nullptr) {
                GiveBackChunk(chunk);
                return 0;
            }
            header = &table[c];
            header->region = r;
            header->chunk = c;
            AdviseHugePages(r, c, aHugePages);
            if (type.words == 0) {
                __atomic_store_n(&header->owner, &type, __ATOMIC_RELEASE);
                return chunk;
            }
            for (int w = 0; w < 32; ++w)
                __atomic_store_n(&header->bitmap.words[2 + w], w < type.words ? ~0u : 0u, __ATOMIC_RELAXED);
            __atomic_store_n(&header->bitmap.words[0], type.fullMask, __ATOMIC_RELAXED);
            __atomic_store_n(&header->bitmap.words[1], type.fullMask, __ATOMIC_RELAXED);
            __atomic_store_n(&header->owner, &type, __ATOMIC_RELEASE);
            ListChunk(type, r, c);
        } else {
            header = &gBlockHeaderTables[r].load(std::memory_order_acquire)[c];
        }
        bool emptied;
        const int b = krBitmapResetMSBCascade(header->bitmap, emptied);
        if (b < 0 || emptied) UnlistChunk(type, r, c, *header);
        if (b < 0) continue;
        if (OwnerOf(*header) != &type) {
            // The chunk changed hands meanwhile: give the bit back and choose again.
            krBitmapSet(header->bitmap, b);
            continue;
        }
        return ChunkAddress(r, c) + (static_cast<uintptr_t>(b) << type.shift);
    }
}

uintptr_t krCommittedBlockAllocateBySize(int aSizeIndex, bool aLow, bool aHugePages) {
    return krCommittedBlockAllocateByType(&gTypes[aSizeIndex], aLow, aHugePages);
}

bool krCommittedBlockDisposeByType(TkrBlockType* aType, uintptr_t aBlock) {
    TkrBlockHeader* header = krBlockHeaderOf(aBlock);
    if (header == nullptr || OwnerOf(*header) != aType || (aBlock & aType->sizeMask) != 0) return false;
    if (aType->words == 0) {
        TkrBlockType* expected = aType;
        if (!__atomic_compare_exchange_n(&header->owner, &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE))
            return false;
        AdviseHugePages(header->region, header->chunk, false);
        return krChunkDisposeCommitted(aBlock);
    }
    const int b = static_cast<int>((aBlock & (kChunkSize - 1)) >> aType->shift);
    bool filled;
    if (!krBitmapSetCascade(header->bitmap, b, filled)) return false;  // released twice
    if (filled) ListChunk(*aType, header->region, header->chunk);
    return true;
}

bool krCommittedBlockDisposeBySize(int aSizeIndex, uintptr_t aBlock) {
    return krCommittedBlockDisposeByType(&gTypes[aSizeIndex], aBlock);
}

bool krCommittedBlockDispose(uintptr_t aBlock) {
    if (aBlock == 0 || (aBlock & 4095) != 0) return false;
    TkrBlockHeader* header = krBlockHeaderOf(aBlock);
    if (header == nullptr) return false;
    TkrBlockType* type = OwnerOf(*header);
    return type != nullptr && krCommittedBlockDisposeByType(type, aBlock);
}

void krCommittedBlockCleanup() {
    for (int i = 5; i >= 0; --i) {
        TkrBlockType& type = gTypes[i];
        if (type.words == 0) continue;
        for (int r = kRegions - 1; r >= 0; --r) {
            TkrBlockHeader* table = gBlockHeaderTables[r].load(std::memory_order_acquire);
            if (table == nullptr) continue;
            for (int c = kChunksPerRegion - 1; c >= 0; --c) {
                TkrBlockHeader& header = table[c];
                if (OwnerOf(header) != &type) continue;
                if (__atomic_load_n(&header.bitmap.words[1], __ATOMIC_ACQUIRE) == type.fullMask &&
                    __atomic_load_n(&header.bitmap.words[0], __ATOMIC_ACQUIRE) == type.fullMask)
                    TryDispose(type, header);
                if (OwnerOf(header) != &type) continue;
                // In use: what stayed free since the last round gives its pages back. (Bits that a chunk's
                // earlier owner left in idle only let its free blocks go a round early.)
                const uint32_t notEmpty = __atomic_load_n(&header.bitmap.words[0], __ATOMIC_ACQUIRE);
                for (int w = 0; w < type.words; ++w)
                    if ((notEmpty & (1u << w)) != 0 || header.idle[w] != 0) ReturnIdlePages(type, header, w);
            }
        }
    }
}

void krSetChunkPrepareRequest(void (*aRequest)()) noexcept {
    gPrepareRequest.store(aRequest, std::memory_order_release);
}

void krPrepareHugeChunk() noexcept {
    if (gPreparedChunk.load(std::memory_order_acquire) != 0) return;
    // As the allocation that takes it would ask for it (not for region 0 alone).
    const uintptr_t chunk = krChunkAllocateCommitted(!krHighRegionsUsable());
    if (chunk == 0) return;
    const int r = RegionOf(chunk);
    const int c = ChunkOf(chunk);
    if (HeadersOf(r) == nullptr) {
        krChunkDisposeCommitted(chunk);
        return;
    }
    AdviseHugePages(r, c, true);
    // No one else has the chunk yet: where the system cannot populate it, a write to each page brings it in.
    if (!os::Populate(reinterpret_cast<void*>(chunk), kChunkSize))
        for (uintptr_t page = chunk; page < chunk + kChunkSize; page += 4096) {
            volatile uint8_t* byte = reinterpret_cast<volatile uint8_t*>(page);
            *byte = *byte;
        }
    gPreparedIdle.store(false, std::memory_order_relaxed);
    uintptr_t none = 0;
    if (!gPreparedChunk.compare_exchange_strong(none, chunk, std::memory_order_acq_rel)) GiveBackChunk(chunk);
}

void krReleasePreparedChunk(bool aIdleOnly) noexcept {
    if (aIdleOnly && !gPreparedIdle.exchange(true, std::memory_order_relaxed)) return;
    const uintptr_t chunk = gPreparedChunk.exchange(0, std::memory_order_acq_rel);
    if (chunk != 0) GiveBackChunk(chunk);
}

}  // namespace kr::heap
