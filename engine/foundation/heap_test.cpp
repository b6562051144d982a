#include "engine/foundation/heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/foundation/interlocked.h"
#include "platform/exceptions.h"

namespace kr {
namespace {

TEST(Heap, SizesBelowOneGiveNil) {
    EXPECT_EQ(krGetMem(0), nullptr);
    EXPECT_EQ(krGetMem(-5), nullptr);
    EXPECT_EQ(krGetZeroMem(0), nullptr);
    EXPECT_EQ(krAllocFromBaseHeap(0), nullptr);
    char* p = reinterpret_cast<char*>(1);
    krGetMem(p, 0);
    EXPECT_EQ(p, nullptr);
}

TEST(Heap, ZeroMemAndReallocKeepContents) {
    auto* p = static_cast<unsigned char*>(krGetZeroMem(1000));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[i], 0);
    std::memset(p, 0xAB, 1000);
    krReallocMem(p, 100000);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[i], 0xAB);
    krReallocMem(p, 10);
    EXPECT_EQ(p[9], 0xAB);
    krReallocMem(p, 0);  // frees
    EXPECT_EQ(p, nullptr);
    krReallocMem(p, 0);  // nil stays nil
    EXPECT_EQ(p, nullptr);
    krReallocMem(p, 16);  // nil with a size allocates
    ASSERT_NE(p, nullptr);
    krFreeMem(p);
    EXPECT_EQ(p, nullptr);
    krFreeMem(p);  // nil: nothing
}

// Foreign pointers, second frees and blocks of the wrong kind are all refused with invalid pointer,
// and the variable forms leave nil behind.
TEST(Heap, OwnerChecksRaiseInvalidPointer) {
    void* p = krGetMem(64);
    void* copy = p;
    krFreeMem(p);
    EXPECT_EQ(p, nullptr);
    EXPECT_THROW(krFreeMemDirect(copy), os::EInvalidPointer);  // second free

    int onStack = 0;
    EXPECT_THROW(krFreeMemDirect(&onStack), os::EInvalidPointer);
    void* const fromMalloc = std::malloc(32);
    void* variable = fromMalloc;
    EXPECT_THROW(krFreeMem(variable), os::EInvalidPointer);
    EXPECT_EQ(variable, nullptr);
    variable = fromMalloc;
    EXPECT_THROW(krReallocMem(variable, 64), os::EInvalidPointer);
    EXPECT_EQ(variable, nullptr);
    std::free(fromMalloc);

    void* block = BlockPools[4].Alloc();
    void* alias = block;
    EXPECT_THROW(BlockPools[0].Dispose(block), os::EInvalidPointer);  // 64 KB block to the 4 KB type
    EXPECT_EQ(block, nullptr);
    EXPECT_THROW(krFreeMemDirect(alias), os::EInvalidPointer);  // a block is not a general block
    BlockPools[4].Dispose(alias);                               // still live: its own type takes it
    EXPECT_EQ(alias, nullptr);

    TkrMemoryPool pool = krGetPool(24);
    void* item = pool.Alloc();
    ASSERT_NE(item, nullptr);
    void* itemCopy = item;
    pool.Dispose(item);
    EXPECT_EQ(item, nullptr);
    EXPECT_THROW(pool.DisposeDirect(itemCopy), os::EInvalidPointer);
    pool.DisposeDirect(nullptr);
}

TEST(Heap, ConcurrentFreeOfOneVariableFreesOnce) {
    for (int round = 0; round < 500; ++round) {
        void* shared = krGetMem(48);
        int failures = 0;
        auto body = [&] {
            try {
                krFreeMem(shared);
            } catch (...) {
                __atomic_add_fetch(&failures, 1, __ATOMIC_RELAXED);
            }
        };
        std::thread a(body), b(body);
        a.join();
        b.join();
        ASSERT_EQ(failures, 0);
        ASSERT_EQ(shared, nullptr);
    }
}

TEST(Heap, LowMemoryIsBelowFourGigabytes) {
    void* p = krAllocFromBaseHeap(32735);
    ASSERT_NE(p, nullptr);
    EXPECT_LT(reinterpret_cast<uintptr_t>(p) + 32735, uint64_t{1} << 32);
    std::memset(p, 1, 32735);
    void* small = krAllocFromBaseHeap(10);
    EXPECT_LT(reinterpret_cast<uintptr_t>(small), uint64_t{1} << 32);
    krFreeMem(small);
    krFreeMem(p);
    EXPECT_THROW(krAllocFromBaseHeap(32736), os::EOutOfMemory);
}

TEST(Heap, BlockPoolsAreAlignedToTheirSize) {
    for (int i = 0; i < 6; ++i) {
        void* block = BlockPools[i].Alloc();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % krBlockPoolSizes[i], 0u) << i;
        std::memset(block, 0x5A, krBlockPoolSizes[i]);
        BlockPools[i].Dispose(block);
    }
}

TEST(Heap, EmptyBlockIsReadOnlyZeros) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto* zeros = static_cast<const unsigned char*>(EmptyBlock());
    for (std::size_t i = 0; i < krEmptyBlockSize; ++i) ASSERT_EQ(zeros[i], 0);
    EXPECT_DEATH(const_cast<unsigned char*>(zeros)[100] = 1, "");
}

TEST(Heap, MappingBlocksAreCommittedBlocks) {
    TkrMapableBlockHandle handle = krAcquireMappingBlock(1, false);
    void* address = krPinMappingBlock(handle);
    EXPECT_EQ(address, static_cast<void*>(handle));
    EXPECT_THROW(krUnpinMappingBlock(handle, static_cast<char*>(address) + 1), os::EInvalidPointer);
    krUnpinMappingBlock(handle, address);
    krReleaseMappingBlock(handle);
    EXPECT_THROW(krReleaseMappingBlock(handle), os::EInvalidPointer);
    TkrMapableBlockHandle run[krMappingBlockRun];
    EXPECT_THROW(krPinMappingBlocks(run), os::EOutOfMemory);  // not offered by the standard heap
}

// A heap whose 100th mapping-block allocation fails: the 99 acquired before are given back.
TEST(Heap, AcquireMappingBlocksRollsBack) {
    static int allocations, disposals;
    static const TkrMemoryManagerTable* real;
    real = &krHeapTable();
    TkrMemoryManagerTable failing = *real;
    failing.MappingBlockAllocate = [](int aSizeIndex, bool aLow) -> TkrMapableBlockHandle {
        return ++allocations == 100 ? nullptr : real->MappingBlockAllocate(aSizeIndex, aLow);
    };
    failing.MappingBlockDispose = [](TkrMapableBlockHandle aHandle) {
        ++disposals;
        return real->MappingBlockDispose(aHandle);
    };
    allocations = disposals = 0;
    krInstallHeapTable(&failing);
    TkrMapableBlockHandle handles[krMappingBlockRun];
    EXPECT_THROW(krAcquireMappingBlocks(handles, 0), os::EOutOfMemory);
    krInstallHeapTable(real);
    EXPECT_EQ(allocations, 100);
    EXPECT_EQ(disposals, 99);
    EXPECT_EQ(handles[0], nullptr);

    krAcquireMappingBlocks(handles, 0);
    for (auto handle : handles) krReleaseMappingBlock(handle);
}

TEST(Heap, StatusAndFlags) {
    const TkrHeapStatus before = krGetHeapStatus();
    void* p = krGetMem(1 << 20);
    const TkrHeapStatus during = krGetHeapStatus();
    EXPECT_GE(during.TotalAllocated, before.TotalAllocated + (1 << 20));
    EXPECT_GE(during.TotalCommitted, during.TotalAllocated);
    krFreeMem(p);
    EXPECT_FALSE(krPhysicalMemoryReady());
    EXPECT_FALSE(krPhysicalMemoryPossible());
    EXPECT_FALSE(krRunPhysicalReserveHook());
    EXPECT_STREQ(krHeapDescription(), "Standard Server (non AWE)");
    ASSERT_NE(krChunkEmergencyCommitted(), nullptr);
    EXPECT_EQ(krChunkEmergencyCommitted()->lhFirst, nullptr);
}

}  // namespace
}  // namespace kr
