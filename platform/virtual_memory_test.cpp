/*
 * Exercises the page-level memory calls against the running system: reserving address space,
 * committing and decommitting pages inside it, populating them, and reading which ranges are
 * mapped. The usual path is Reserve for an address range, Commit for the part to be used, and
 * Release at the end. Refusals come back as null or false, so they are checked as return values.
 * Writes that must fault are checked by death tests, which run the statement in a child process.
 */
#include "platform/virtual_memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>

namespace kr::os {
namespace {

constexpr uintptr_t k4GB = uintptr_t{1} << 32;

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

bool AllZero(const void* p, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

TEST(VirtualMemoryTest, SizesOfThePlatform) {
    EXPECT_EQ(PageSize(), 4096u);
    EXPECT_EQ(AllocationGranularity(), 65536u);
}

TEST(VirtualMemoryTest, ReserveCommitDecommitRelease) {
    const size_t size = 1024 * 1024;
    auto* base = static_cast<unsigned char*>(Reserve(size));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(Address(base) % AllocationGranularity(), 0u);

    // Starts at page 2 and covers pages 2 to 4, so the commit is tested on a range inside the
    // reservation and not at its base.
    ASSERT_TRUE(Commit(base + 8192, 3 * 4096));
    EXPECT_TRUE(AllZero(base + 8192, 3 * 4096)) << "fresh pages read as zero";
    std::memset(base + 8192, 0xAB, 3 * 4096);
    ASSERT_TRUE(Commit(base + 8192, 4096));  // committing again keeps the contents
    EXPECT_EQ(base[8192], 0xAB);

    ASSERT_TRUE(Decommit(base + 8192, 3 * 4096));
    ASSERT_TRUE(Commit(base + 8192, 3 * 4096));
    EXPECT_TRUE(AllZero(base + 8192, 3 * 4096)) << "decommitted memory comes back zero";

    // A partial page is rounded out to the whole page.
    ASSERT_TRUE(Commit(base + 65536 + 100, 10));
    // The request covered bytes 65636 to 65645. Writing the first and last byte of the page at
    // 65536 shows that the whole page became usable.
    base[65536] = 1;
    base[65536 + 4095] = 2;
    // The huge-page advice keeps the contents either way; a range that is not mapped refuses it.
    EXPECT_TRUE(AdviseHugePages(base, size, true));
    EXPECT_EQ(base[65536 + 4095], 2);
    EXPECT_TRUE(AdviseHugePages(base, size, false));
    EXPECT_EQ(base[65536], 1);
    EXPECT_TRUE(Release(base, size));
    EXPECT_FALSE(AdviseHugePages(base, size, true));
}

// Populated pages read as zero, keep what was written there and take their first writes without a page
// fault; pages that are only reserved refuse.
TEST(VirtualMemoryTest, PopulatedPagesAreThereBeforeTheirFirstTouch) {
    constexpr size_t kSize = 64 * 4096;
    auto* base = static_cast<unsigned char*>(Reserve(kSize));
    ASSERT_NE(base, nullptr);
    EXPECT_FALSE(Populate(base, kSize));
    ASSERT_TRUE(Commit(base, kSize));
    // This page is written before Populate to show that populating keeps contents. It is set back
    // to zero below so that AllZero can check the whole block.
    base[4096] = 7;
    ASSERT_TRUE(Populate(base, kSize));
    EXPECT_EQ(base[4096], 7);
    base[4096] = 0;
    EXPECT_TRUE(AllZero(base, kSize));
    // RUSAGE_THREAD limits the count to the calling thread, so faults taken by other threads do
    // not disturb the difference.
    const auto faults = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt + usage.ru_majflt;
    };
    const long before = faults();
    // One write in each of the 64 pages. Pages without memory behind them could fault up to 64
    // times here; the bound of 4 leaves room for a few unrelated faults.
    for (size_t at = 0; at < kSize; at += 4096) base[at] = 1;
    EXPECT_LT(faults() - before, 4) << "the pages were there already";
    EXPECT_TRUE(Release(base, kSize));
}

TEST(VirtualMemoryDeathTest, DecommittedAndReservedPagesFault) {
    // Volatile keeps the compiler from dropping the stores, whose effect is the fault itself.
    auto* base = static_cast<volatile unsigned char*>(Reserve(65536));
    ASSERT_NE(base, nullptr);
    EXPECT_DEATH(base[0] = 1, "");
    ASSERT_TRUE(Commit(const_cast<unsigned char*>(base), 4096));
    base[0] = 1;
    ASSERT_TRUE(Decommit(const_cast<unsigned char*>(base), 4096));
    EXPECT_DEATH(base[0] = 1, "");
    Release(const_cast<unsigned char*>(base), 65536);
}

TEST(VirtualMemoryTest, LargeAlignmentsAreHonoured) {
    for (size_t alignment : {size_t{1} << 16, size_t{1} << 20, size_t{4} << 20}) {
        void* block = Reserve(alignment, false, alignment);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(Address(block) % alignment, 0u) << alignment;
        ASSERT_TRUE(Commit(block, alignment));
        std::memset(block, 1, alignment);
        EXPECT_TRUE(Release(block, alignment));
    }
    // 196608 is a multiple of the 65536 granularity, so it is refused for not being a power of two
    // and not for being too fine.
    EXPECT_EQ(Reserve(4096, false, 3 * 65536), nullptr) << "alignment must be a power of two";
    EXPECT_EQ(Reserve(0), nullptr);
    EXPECT_EQ(Reserve(SIZE_MAX), nullptr);
}

TEST(VirtualMemoryTest, LowReservationsLieBelow4GB) {
    const size_t size = 256 * 1024;
    // The search is also called directly, so it is held to the same rules whichever way Reserve
    // takes. Both blocks are reserved before the loop body first runs.
    for (void* block :
         {Reserve(size, true), detail::ReserveBelow4GBBySearch(size, AllocationGranularity())}) {
        ASSERT_NE(block, nullptr);
        // The end address is exclusive, so a block may end exactly at 4 GB.
        EXPECT_LE(Address(block) + size, k4GB);
        EXPECT_EQ(Address(block) % AllocationGranularity(), 0u);
        ASSERT_TRUE(Commit(block, size));
        std::memset(block, 7, size);
        EXPECT_TRUE(Release(block, size));
    }
    EXPECT_EQ(Reserve(k4GB + 4096, true), nullptr);
}

TEST(VirtualMemoryTest, ReserveAtTakesOnlyFreeRanges) {
    void* probe = Reserve(4 * 65536);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(ReserveAt(probe, 65536), nullptr) << "in use";
    // The probe was there to find a usable address. Once it is released the range should be free,
    // and ReserveAt must return that very address.
    ASSERT_TRUE(Release(probe, 4 * 65536));
    void* again = ReserveAt(probe, 2 * 65536);
    EXPECT_EQ(again, probe);
    EXPECT_EQ(ReserveAt(static_cast<char*>(probe) + 1, 4096), nullptr) << "unaligned";
    EXPECT_EQ(ReserveAt(nullptr, 4096), nullptr);
    Release(again, 2 * 65536);
}

// The map read once must tell exactly the ranges a reservation would be refused: fully free, partly
// used, a mapping across a boundary, and the lowest page the system never hands out.
TEST(VirtualMemoryTest, MappedRangesAgreeWithReservations) {
    constexpr size_t kUnit = 64 * 1024, kUnits = 8;
    char* base = static_cast<char*>(Reserve(kUnits * kUnit));
    ASSERT_NE(base, nullptr);
    ASSERT_TRUE(Release(base + 2 * kUnit, kUnit));
    ASSERT_TRUE(Release(base + 5 * kUnit, kUnit / 2));     // the rest of unit 5 stays mapped
    ASSERT_TRUE(Release(base + 6 * kUnit + 4096, kUnit));  // units 6 and 7 keep a page each
    bool taken[kUnits + 2];
    // The map starts one unit before base, so taken[i + 1] describes unit i: taken[3] is unit 2,
    // and taken[6] to taken[8] are units 5 to 7. The first and last entries describe neighbouring
    // memory and are not checked.
    ASSERT_TRUE(MarkMappedRanges(Address(base) - kUnit, kUnit, taken, kUnits + 2));
    for (size_t i = 0; i < kUnits; ++i) {
        // ReserveAt gives the reference answer. A successful probe is released at once so that the
        // layout stays the same for the next unit.
        void* probe = ReserveAt(base + i * kUnit, kUnit);
        if (probe != nullptr) Release(probe, kUnit);
        EXPECT_EQ(taken[i + 1], probe == nullptr) << "unit " << i;
    }
    EXPECT_FALSE(taken[3]);
    EXPECT_TRUE(taken[6] && taken[7] && taken[8]);
    Release(base, kUnits * kUnit);

    bool first = false;
    ASSERT_TRUE(MarkMappedRanges(0, 4096, &first, 1));
    EXPECT_TRUE(first) << "the null page is never free";
}

// Under a limit on the address space the map says nothing about what may still be reserved.
TEST(VirtualMemoryTest, MappedRangesRefuseUnderAnAddressSpaceLimit) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    rlimit limited = saved;
    // A soft limit may not exceed the hard one, so a finite hard limit is used as it is. Otherwise
    // 2^46 bytes (64 TiB) is finite yet large enough for the process to go on.
    limited.rlim_cur = saved.rlim_max == RLIM_INFINITY ? rlim_t{1} << 46 : saved.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
    bool taken[4];
    const bool answered = MarkMappedRanges(0, 4096, taken, 4);
    // The limit is restored before the answer is checked, so a failed expectation does not leave
    // it in force for later tests.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_FALSE(answered);
}

TEST(VirtualMemoryDeathTest, ZeroBlockIsSharedZeroAndReadOnly) {
    const void* zeros = ZeroBlock();
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(zeros, ZeroBlock());
    EXPECT_TRUE(AllZero(zeros, kZeroBlockSize));
    EXPECT_DEATH(*const_cast<volatile unsigned char*>(static_cast<const unsigned char*>(zeros) + 5) = 1, "");
}

}  // namespace
}  // namespace kr::os
