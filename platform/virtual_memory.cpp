#include "platform/virtual_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

bool Populate(void* address, size_t size) noexcept {
    void* start;
    size_t length;
    return PageSpan(address, size, start, length) && madvise(start, length, MADV_POPULATE_WRITE) == 0;
}

bool Release(void* address, size_t size) noexcept {
    void* start;
    size_t length;
    return PageSpan(address, size, start, length) && munmap(start, length) == 0;
}

namespace {

// Calls aLine(text, length) for each line of a small system file, without allocating; a line longer
// than the buffer is cut to its start. Answers false when the file cannot be read.
template <typename TLine>
bool ReadLines(const char* aPath, TLine&& aLine) noexcept {
    const int fd = open(aPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    size_t held = 0;
    bool skipping = false;  // inside the tail of a line that did not fit
    for (;;) {
        const ssize_t got = read(fd, buffer + held, sizeof buffer - held);
        if (got < 0) {
            close(fd);
            return false;
        }
        const size_t end = held + static_cast<size_t>(got);
        size_t start = 0;
        for (size_t i = held; i < end; ++i) {
            if (buffer[i] != '\n') continue;
            if (!skipping) aLine(buffer + start, i - start);
            skipping = false;
            start = i + 1;
        }
        if (got == 0) {
            if (start < end && !skipping) aLine(buffer + start, end - start);
            break;
        }
        held = end - start;
        if (held == sizeof buffer) {  // one line fills the buffer: take its start, drop the rest
            if (!skipping) aLine(buffer, held);
            skipping = true;
            held = 0;
        } else {
            std::memmove(buffer, buffer + start, held);
        }
    }
    close(fd);
    return true;
}

// Parses a hexadecimal or decimal number at aText; answers the position after it (aText when none).
const char* ParseNumber(const char* aText, const char* aEnd, unsigned aBase, uintptr_t& aValue) noexcept {
    aValue = 0;
    const char* p = aText;
    for (; p < aEnd; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9')
            digit = static_cast<unsigned>(*p - '0');
        else if (aBase == 16 && *p >= 'a' && *p <= 'f')
            digit = static_cast<unsigned>(*p - 'a' + 10);
        else
            break;
        aValue = aValue * aBase + digit;
    }
    return p;
}

}  // namespace

bool MarkMappedRanges(uintptr_t aBase, size_t aUnit, bool* aTaken, size_t aCount) noexcept {
    if (aUnit == 0) return false;
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return false;
    for (size_t i = 0; i < aCount; ++i) aTaken[i] = false;
    const uintptr_t end = aBase + aUnit * aCount;
    // Marks the ranges that [from, to) overlaps.
    auto take = [&](uintptr_t aFrom, uintptr_t aTo) {
        if (aTo <= aBase || aFrom >= end || aTo <= aFrom) return;
        const size_t first = aFrom <= aBase ? 0 : (aFrom - aBase) / aUnit;
        const size_t last = aTo >= end ? aCount - 1 : (aTo - 1 - aBase) / aUnit;
        for (size_t i = first; i <= last; ++i) aTaken[i] = true;
    };
    uintptr_t lowest = 0;
    const bool lowestRead = ReadLines("/proc/sys/vm/mmap_min_addr", [&](const char* aText, size_t aLength) {
        ParseNumber(aText, aText + aLength, 10, lowest);
    });
    if (!lowestRead) lowest = PageSize();
    take(0, lowest);
    return ReadLines("/proc/self/maps", [&](const char* aText, size_t aLength) {
        const char* lineEnd = aText + aLength;
        uintptr_t from, to;
        const char* p = ParseNumber(aText, lineEnd, 16, from);
        if (p == aText || p == lineEnd || *p != '-') return;
        if (ParseNumber(p + 1, lineEnd, 16, to) == p + 1) return;
        take(from, to);
    });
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
