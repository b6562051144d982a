#include "platform/virtual_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kr::os {

namespace {

constexpr uintptr_t k4GB = uintptr_t{1} << 32;
constexpr int kReserveFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

size_t RoundUp(size_t value, size_t unit) noexcept { return (value + unit - 1) & ~(unit - 1); }

bool IsPowerOfTwo(size_t value) noexcept { return value != 0 && (value & (value - 1)) == 0; }

// Trims an over-sized mapping [base, base + mapped) to an aligned run of `size` bytes.
void* TrimToAlignment(void* base, size_t mapped, size_t size, size_t alignment) noexcept {
    const auto start = reinterpret_cast<uintptr_t>(base);
    const uintptr_t aligned = RoundUp(start, alignment);
    if (aligned > start) munmap(base, aligned - start);
    const uintptr_t end = aligned + size;
    if (start + mapped > end) munmap(reinterpret_cast<void*>(end), start + mapped - end);
    return reinterpret_cast<void*>(aligned);
}

void* MapAt(uintptr_t address, size_t size) noexcept {
    void* result =
        mmap(reinterpret_cast<void*>(address), size, PROT_NONE, kReserveFlags | MAP_FIXED_NOREPLACE, -1, 0);
    if (result == MAP_FAILED) return nullptr;
    if (reinterpret_cast<uintptr_t>(result) != address) {  // kernels before 4.17 take the flag as a hint
        munmap(result, size);
        return nullptr;
    }
    return result;
}

}  // namespace

// Finds a free aligned run below 4 GB in the process's map and reserves it there. Another thread may
// map into the gap meanwhile; MAP_FIXED_NOREPLACE then fails and the search runs again.
void* detail::ReserveBelow4GBBySearch(size_t size, size_t alignment) noexcept {
    const uintptr_t lowest = RoundUp(static_cast<uintptr_t>(1) << 20, alignment);  // skip the null area
    for (int attempt = 0; attempt < 8; ++attempt) {
        FILE* maps = std::fopen("/proc/self/maps", "re");
        if (maps == nullptr) return nullptr;
        uintptr_t candidate = lowest;
        unsigned long from = 0, to = 0;
        char line[512];
        bool line_start = true;
        while (std::fgets(line, sizeof line, maps) != nullptr) {
            const bool parse = line_start;  // a long line comes in pieces; only its first piece counts
            line_start = std::strchr(line, '\n') != nullptr;
            if (!parse || std::sscanf(line, "%lx-%lx", &from, &to) != 2) continue;
            if (candidate + size <= from) break;  // the gap before this mapping fits
            if (to > candidate) candidate = RoundUp(to, alignment);
            if (candidate + size > k4GB) break;
        }
        std::fclose(maps);
        // Without a gap before some mapping, the room after the last one is the candidate.
        if (candidate + size > k4GB) return nullptr;
        if (void* result = MapAt(candidate, size)) return result;
    }
    return nullptr;
}

namespace {

void* ReserveBelow4GB(size_t size, size_t alignment) noexcept {
#ifdef MAP_32BIT
    // The kernel's low window (the first 2 GB); over-reserve to align.
    const size_t mapped = size + alignment - PageSize();
    void* base = mmap(nullptr, mapped, PROT_NONE, kReserveFlags | MAP_32BIT, -1, 0);
    if (base != MAP_FAILED) {
        if (reinterpret_cast<uintptr_t>(base) + mapped <= k4GB)
            return TrimToAlignment(base, mapped, size, alignment);
        munmap(base, mapped);
    }
#endif
    return detail::ReserveBelow4GBBySearch(size, alignment);
}

}  // namespace

size_t PageSize() noexcept {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

void* Reserve(size_t size, bool below_4gb, size_t alignment) noexcept {
    if (size == 0 || !IsPowerOfTwo(alignment)) return nullptr;
    if (alignment < kAllocationGranularity) alignment = kAllocationGranularity;
    if (size > (SIZE_MAX >> 2) || alignment > (SIZE_MAX >> 2)) return nullptr;
    size = RoundUp(size, PageSize());
    if (below_4gb) {
        if (size > k4GB) return nullptr;
        return ReserveBelow4GB(size, alignment);
    }
    const size_t mapped = size + alignment - PageSize();
    void* base = mmap(nullptr, mapped, PROT_NONE, kReserveFlags, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    return TrimToAlignment(base, mapped, size, alignment);
}

void* ReserveAt(void* address, size_t size) noexcept {
    const auto start = reinterpret_cast<uintptr_t>(address);
    if (size == 0 || start == 0 || start % PageSize() != 0) return nullptr;
    return MapAt(start, RoundUp(size, PageSize()));
}

namespace {

// The whole pages that cover [address, address + size).
bool PageSpan(void* address, size_t size, void*& start, size_t& length) noexcept {
    if (address == nullptr || size == 0) return false;
    const size_t page = PageSize();
    const auto first = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
    const uintptr_t end = RoundUp(reinterpret_cast<uintptr_t>(address) + size, page);
    start = reinterpret_cast<void*>(first);
    length = end - first;
    return true;
}

}  // namespace

bool Commit(void* address, size_t size) noexcept {
    void* start;
    size_t length;
    return PageSpan(address, size, start, length) && mprotect(start, length, PROT_READ | PROT_WRITE) == 0;
}

bool Decommit(void* address, size_t size) noexcept {
    void* start;
    size_t length;
    if (!PageSpan(address, size, start, length)) return false;
    // A fresh inaccessible mapping over the range frees the pages and their commit charge at once.
    return mmap(start, length, PROT_NONE, kReserveFlags | MAP_FIXED, -1, 0) == start;
}

bool Reset(void* address, size_t size) noexcept {
    void* start;
    size_t length;
    return PageSpan(address, size, start, length) && madvise(start, length, MADV_DONTNEED) == 0;
}

bool AdviseHugePages(void* address, size_t size, bool huge) noexcept {
    void* start;
    size_t length;
    return PageSpan(address, size, start, length) &&
           madvise(start, length, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE) == 0;
}

bool Release(void* address, size_t size) noexcept {
    void* start;
    size_t length;
    return PageSpan(address, size, start, length) && munmap(start, length) == 0;
}

const void* ZeroBlock() noexcept {
    // A read-only mapping, so that a stray write faults at once instead of spoiling every reader.
    static const void* const block = []() -> const void* {
        void* mapped = mmap(nullptr, kZeroBlockSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped != MAP_FAILED) return mapped;
        alignas(4096) static const unsigned char zeros[kZeroBlockSize] = {};
        return zeros;
    }();
    return block;
}

}  // namespace kr::os
