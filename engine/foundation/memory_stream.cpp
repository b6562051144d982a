#include "engine/foundation/memory_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/foundation/exceptions.h"
#include "platform/exceptions.h"
#include "platform/file.h"
#include "platform/virtual_memory.h"

namespace kr {

namespace {

constexpr int32_t kPageSize = 4096;
constexpr int32_t kReserveGranularity = 64 * 1024;
constexpr int32_t kSmallInitialReservation = 64 * 1024;
constexpr int32_t kDefaultInitialReservation = 512 * 1024;

[[noreturn]] void RaiseOutOfMemory() { throw os::EOutOfMemory(u"Out of memory"); }

[[noreturn]] void RaiseReservationError() { krRaiseLastOSError(u"TkrMemoryStream", 0); }

uint8_t* Reserve(int32_t aSize) { return static_cast<uint8_t*>(os::Reserve(static_cast<size_t>(aSize))); }

// Reserves exactly the range behind [aBase, aBase + aReserved); nullptr when it is not free.
uint8_t* ReserveBehind(uint8_t* aBase, int32_t aReserved, int32_t aSize) {
    return static_cast<uint8_t*>(os::ReserveAt(aBase + aReserved, static_cast<size_t>(aSize)));
}

// Gives read-write access to [aFrom, aTo) of the region at aBase.
void Commit(uint8_t* aBase, int32_t aFrom, int32_t aTo) {
    if (aTo > aFrom && !os::Commit(aBase + aFrom, static_cast<size_t>(aTo - aFrom))) RaiseReservationError();
}

// Regions a thread's streams gave back, kept for its next streams: a stream made and freed for each
// statement would otherwise map, trim, protect and unmap address space every time and fault its pages in
// again. Only single regions of the two first-reservation sizes with at most kKeptCommitted bytes
// committed are kept, the bytes the stream wrote zeroed, so that a stream taking one sees what fresh pages
// show.
constexpr int32_t kKeptRegions = 4;
constexpr int32_t kKeptCommitted = 64 * 1024;

struct KeptRegion {
    uint8_t* base;
    int32_t reserved;
    int32_t committed;
};

struct KeptRegions {
    KeptRegion regions[kKeptRegions];
    int32_t count = 0;
    bool ended = false;  // the thread is ending: streams freed after this release their regions
    ~KeptRegions() {
        for (int32_t i = 0; i < count; ++i)
            os::Release(regions[i].base, static_cast<size_t>(regions[i].reserved));
        count = 0;
        ended = true;
    }
};

thread_local KeptRegions tKeptRegions;

bool KeepsRegionsOf(int32_t aReserved) {
    return aReserved == kSmallInitialReservation || aReserved == kDefaultInitialReservation;
}

int32_t RoundUp(int64_t aValue, int32_t aMultiple) {
    return static_cast<int32_t>((aValue + aMultiple - 1) / aMultiple * aMultiple);
}

int32_t CheckedEnd(int64_t aPosition, int64_t aCount) {
    int64_t end = aPosition + aCount;
    if (end > TkrMemoryStream::kMaxReservation) RaiseOutOfMemory();
    return static_cast<int32_t>(end);
}

}  // namespace

// ---- TkrCustomMemoryStream ----

int64_t TkrCustomMemoryStream::Read(void* aBuffer, int64_t aCount) {
    if (cmsPosition < 0 || aCount <= 0) return 0;
    int64_t available = static_cast<int64_t>(cmsSize) - cmsPosition;
    if (available <= 0) return 0;
    int32_t n = static_cast<int32_t>(std::min(available, aCount));
    std::memcpy(aBuffer, cmsMemory + cmsPosition, static_cast<size_t>(n));
    cmsPosition += n;
    return n;
}

int64_t TkrCustomMemoryStream::Seek(int64_t aOffset, os::SeekOrigin aOrigin) {
    int64_t base = aOrigin == os::SeekOrigin::Beginning
                       ? 0
                       : (aOrigin == os::SeekOrigin::Current ? cmsPosition : cmsSize);
    int64_t position = base + aOffset;
    if (position < std::numeric_limits<int32_t>::min() || position > std::numeric_limits<int32_t>::max()) {
        throw os::EStreamError(u"Stream seek error");
    }
    cmsPosition = static_cast<int32_t>(position);
    return cmsPosition;
}

void TkrCustomMemoryStream::SaveToStream(os::Stream& aStream) {
    if (cmsSize > 0) aStream.WriteBuffer(cmsMemory, cmsSize);
}

void TkrCustomMemoryStream::SaveToFile(const std::filesystem::path& aFileName) {
    os::File file = os::File::Open(aFileName, os::faWrite, os::fcCreateAlways, os::fsDenyWrite);
    if (cmsSize > 0) file.WriteAt(0, cmsMemory, static_cast<size_t>(cmsSize));
    file.Close();
}

// ---- TkrMemoryStream ----

TkrMemoryStream::TkrMemoryStream(int32_t aInitial) {
    if (aInitial == -1) {
        msReserveInitial = kSmallInitialReservation;
    } else if (aInitial < 65536) {
        msReserveInitial = kDefaultInitialReservation;
    } else {
        msReserveInitial = std::min(RoundUp(aInitial, kReserveGranularity), kMaxReservation);
    }
}

TkrMemoryStream::~TkrMemoryStream() { ReleaseAll(); }

void TkrMemoryStream::ReleaseAll() noexcept {
    if (cmsMemory != nullptr) {
        KeptRegions& kept = tKeptRegions;
        if (msReservedBases.empty() && KeepsRegionsOf(msReserved) && msAccessible <= kKeptCommitted &&
            kept.count < kKeptRegions && !kept.ended) {
            // Only the bytes up to the largest size the stream had can have been written: the rest of
            // the region is still as zeroed or freshly committed.
            std::memset(cmsMemory, 0, static_cast<size_t>(std::min(msHighWater, msAccessible)));
            kept.regions[kept.count++] = KeptRegion{cmsMemory, msReserved, msAccessible};
        } else {
            // The regions are contiguous: one unmap covers them all.
            os::Release(cmsMemory, static_cast<size_t>(msReserved));
        }
    }
    msReservedBases.clear();
    msReserved = 0;
    msAccessible = 0;
    msHighWater = 0;
}

uint8_t* TkrMemoryStream::TakeRegion(int32_t aReserved) {
    if (KeepsRegionsOf(aReserved)) {
        KeptRegions& kept = tKeptRegions;
        for (int32_t i = kept.count - 1; i >= 0; --i) {
            if (kept.regions[i].reserved != aReserved) continue;
            const KeptRegion region = kept.regions[i];
            kept.regions[i] = kept.regions[--kept.count];
            msAccessible = region.committed;
            return region.base;
        }
    }
    msAccessible = 0;
    return Reserve(aReserved);
}

void TkrMemoryStream::CommitTo(uint8_t* aBase, int32_t aTo) {
    if (aTo <= msAccessible) return;
    Commit(aBase, msAccessible, aTo);
    msAccessible = aTo;
}

uint8_t* TkrMemoryStream::msRealloc(int32_t aNewCapacity) {
    if (aNewCapacity <= 0) {
        ReleaseAll();
        return nullptr;
    }
    int32_t wanted = RoundUp(aNewCapacity, kPageSize);
    if (wanted == msCommited) return cmsMemory;
    if (wanted <= msReserved) {
        if (wanted > msCommited) CommitTo(cmsMemory, wanted);
        return cmsMemory;
    }
    int64_t reservation = msReserved > 0 ? msReserved : msReserveInitial;
    while (reservation < wanted) reservation *= 2;
    // Doubling may overshoot the limit for a capacity that still fits under it.
    reservation = std::min<int64_t>(reservation, kMaxReservation);
    if (reservation < wanted) RaiseOutOfMemory();
    int32_t newReserved = static_cast<int32_t>(reservation);

    uint8_t* memory = cmsMemory;
    if (memory != nullptr && ReserveBehind(memory, msReserved, newReserved - msReserved) != nullptr) {
        // Extended in place: the stream stays contiguous and nothing is copied.
        if (msReservedBases.empty()) msReservedBases.push_back(memory);
        msReservedBases.push_back(memory + msReserved);
        msReserved = newReserved;
        CommitTo(memory, wanted);
        return memory;
    }
    // The old region's committed bytes are its own: the fresh one counts from what it brings.
    const int32_t oldAccessible = msAccessible;
    uint8_t* fresh = TakeRegion(newReserved);
    if (fresh == nullptr) {
        msAccessible = oldAccessible;
        RaiseReservationError();
    }
    try {
        CommitTo(fresh, wanted);
    } catch (...) {
        os::Release(fresh, static_cast<size_t>(newReserved));
        msAccessible = oldAccessible;
        throw;
    }
    const int32_t freshAccessible = msAccessible;
    if (memory != nullptr) {
        std::memcpy(fresh, memory, static_cast<size_t>(cmsSize));
        msAccessible = oldAccessible;
        ReleaseAll();
    }
    msReserved = newReserved;
    msAccessible = freshAccessible;
    // Only the copied bytes are written in the fresh region.
    msHighWater = cmsSize;
    return fresh;
}

void TkrMemoryStream::SetCapacity(int32_t aCapacity) {
    uint8_t* memory = msRealloc(aCapacity);
    cmsMemory = memory;
    if (memory == nullptr) {
        msCommited = 0;
        cmsSize = 0;
    } else {
        msCommited = std::max(msCommited, RoundUp(aCapacity, kPageSize));
    }
}

int64_t TkrMemoryStream::Write(const void* aBuffer, int64_t aCount) {
    if (cmsPosition < 0 || aCount < 0 || cmsPosition + aCount <= 0) return 0;
    int32_t end = CheckedEnd(cmsPosition, aCount);
    if (end > msCommited) SetCapacity(end);
    if (end > cmsSize) cmsSize = end;
    if (end > msHighWater) msHighWater = end;
    std::memcpy(cmsMemory + cmsPosition, aBuffer, static_cast<size_t>(aCount));
    cmsPosition = end;
    return aCount;
}

void TkrMemoryStream::SetSize(int64_t aNewSize) {
    if (aNewSize < 0) throw os::EStreamError(u"Stream size error");
    int32_t size = CheckedEnd(0, aNewSize);
    if (size > msCommited) SetCapacity(size);
    cmsSize = size;
    if (size > msHighWater) msHighWater = size;
    if (cmsPosition > size) cmsPosition = size;
}

void TkrMemoryStream::Clear() {
    SetCapacity(0);
    cmsSize = 0;
    cmsPosition = 0;
}

void TkrMemoryStream::LoadFromStream(os::Stream& aStream) {
    aStream.SetPosition(0);
    int64_t count = aStream.Size();
    int32_t position = cmsPosition;
    SetSize(count);
    cmsPosition = std::clamp(position, 0, cmsSize);
    if (count > 0) aStream.ReadBuffer(cmsMemory, count);
}

void TkrMemoryStream::LoadFromFile(const std::filesystem::path& aFileName) {
    os::File file = os::File::Open(aFileName, os::faRead, os::fcOpenExisting, os::fsDenyWrite);
    int64_t count = file.Size();
    int32_t position = cmsPosition;
    SetSize(count);
    cmsPosition = std::clamp(position, 0, cmsSize);
    if (count > 0 && file.ReadAt(0, cmsMemory, static_cast<size_t>(count)) != static_cast<size_t>(count)) {
        throw os::EReadError(u"Stream read error");
    }
}

// ---- TkrStaticMemoryStream ----

int64_t TkrStaticMemoryStream::Write(const void* aBuffer, int64_t aCount) {
    if (cmsPosition < 0 || aCount <= 0 || cmsPosition >= cmsSize) return 0;
    int32_t n = static_cast<int32_t>(std::min<int64_t>(aCount, cmsSize - cmsPosition));
    std::memcpy(cmsMemory + cmsPosition, aBuffer, static_cast<size_t>(n));
    cmsPosition += n;
    return n;
}

// ---- TkrContainerStream ----

template <typename TContainer>
int64_t TkrContainerStream<TContainer>::Read(void* aBuffer, int64_t aCount) {
    int64_t available = static_cast<int64_t>(fData.size()) - fPosition;
    if (aCount <= 0 || available <= 0) return 0;
    int32_t n = static_cast<int32_t>(std::min(available, aCount));
    std::memcpy(aBuffer, fData.data() + fPosition, static_cast<size_t>(n));
    fPosition += n;
    return n;
}

template <typename TContainer>
int64_t TkrContainerStream<TContainer>::Write(const void* aBuffer, int64_t aCount) {
    if (aCount <= 0) return 0;
    int64_t end = fPosition + aCount;
    if (end > std::numeric_limits<int32_t>::max()) RaiseOutOfMemory();
    if (static_cast<size_t>(end) > fData.size()) fData.resize(static_cast<size_t>(end));
    std::memcpy(fData.data() + fPosition, aBuffer, static_cast<size_t>(aCount));
    fPosition = static_cast<int32_t>(end);
    return aCount;
}

template <typename TContainer>
int64_t TkrContainerStream<TContainer>::Seek(int64_t aOffset, os::SeekOrigin aOrigin) {
    int64_t length = static_cast<int64_t>(fData.size());
    int64_t position = aOrigin == os::SeekOrigin::Beginning ? aOffset
                       : aOrigin == os::SeekOrigin::Current ? fPosition + aOffset
                                                            : length - aOffset;
    fPosition = static_cast<int32_t>(std::clamp<int64_t>(position, 0, length));
    return fPosition;
}

template <typename TContainer>
void TkrContainerStream<TContainer>::SetSize(int64_t aNewSize) {
    if (aNewSize < 0) throw os::EStreamError(u"Stream size error");
    if (aNewSize > std::numeric_limits<int32_t>::max()) RaiseOutOfMemory();
    fData.resize(static_cast<size_t>(aNewSize));
    if (fPosition > aNewSize) fPosition = static_cast<int32_t>(aNewSize);
}

template <typename TContainer>
TContainer TkrContainerStream<TContainer>::ReadContainer(int32_t aCount) {
    int32_t available = static_cast<int32_t>(fData.size()) - fPosition;
    int32_t n = std::clamp(aCount, 0, std::max(available, 0));
    TContainer result(fData.begin() + fPosition, fData.begin() + fPosition + n);
    fPosition += n;
    return result;
}

template class TkrContainerStream<std::string>;
template class TkrContainerStream<std::vector<uint8_t>>;

}  // namespace kr
