/*
 * Checks the system facts against independent sources where there are any, such as gethostname and
 * getpid, and otherwise against relations that must hold on any machine. Memory figures change
 * between calls, so they are compared within one snapshot or by direction only.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/text.h"

namespace kr::os {
namespace {

TEST(SystemInfoTest, ComputerAndProcessIdentity) {
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(ComputerName(), Utf8ToUtf16(host));
    EXPECT_FALSE(ComputerName().empty());
    EXPECT_EQ(ProcessId(), static_cast<uint32_t>(getpid()));
}

TEST(SystemInfoTest, MemoryStatusIsConsistent) {
    const MemoryStatus status = GetMemoryStatus();
    EXPECT_GT(status.total_physical, 16u * 1024 * 1024);
    EXPECT_LE(status.available_physical, status.total_physical);
    EXPECT_LE(status.memory_load, 100u);
    // Swap is added to physical memory and may be zero, so equality is allowed.
    EXPECT_GE(status.total_page_file, status.total_physical);
    EXPECT_LE(status.available_page_file, status.total_page_file);
    EXPECT_GT(status.total_virtual, 0u);
    EXPECT_LT(status.available_virtual, status.total_virtual) << "this process maps something";
    // A big allocation shows up in the available address space.
    const uint64_t before = status.available_virtual;
    // 64 MiB is large enough that the allocator is expected to map new space instead of reusing
    // free heap.
    std::vector<char> block(64 * 1024 * 1024);
    EXPECT_LT(GetMemoryStatus().available_virtual, before);
}

TEST(SystemInfoTest, ProgramPathIsThisExecutable) {
    const auto path = ProgramPath();
    EXPECT_TRUE(path.is_absolute());
    EXPECT_TRUE(FileExists(path));
    // Ties the test to the name of its executable; renaming that target means changing this line.
    EXPECT_EQ(path.filename(), "platform_tests");
    EXPECT_EQ(ProgramFolder(), path.parent_path());
    EXPECT_TRUE(DirectoryExists(ProgramFolder()));
}

TEST(SystemInfoTest, ProcessorCountIsPlausible) {
    EXPECT_GE(NumberOfProcessors(), 1u);
    // hardware_concurrency may answer 0 when it does not know, hence the lower bound of 1.
    EXPECT_LE(NumberOfProcessors(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(SystemInfoTest, RandomBytesFillEveryByteAndDiffer) {
    std::array<unsigned char, 64> first{}, second{};
    RandomBytes(first.data(), first.size());
    RandomBytes(second.data(), second.size());
    // Two equal draws of 64 random bytes have odds of 1 in 2 to the power 512.
    EXPECT_NE(first, second);

    // Every position of a large request gets written: count positions still holding the fill value
    // after several rounds; random data leaves a given byte at 0xA5 with odds 1/256 per round.
    std::vector<unsigned char> big(1 << 20);
    // Counts, for each position, the rounds in which it still held the fill value; only a count of
    // 4, all rounds, marks a byte as never written.
    std::vector<int> untouched(big.size(), 0);
    for (int round = 0; round < 4; ++round) {
        std::fill(big.begin(), big.end(), 0xA5);
        RandomBytes(big.data(), big.size());
        for (size_t i = 0; i < big.size(); ++i) untouched[i] += big[i] == 0xA5;
    }
    EXPECT_EQ(std::count(untouched.begin(), untouched.end(), 4), 0);
    // An empty request must accept a null buffer.
    RandomBytes(nullptr, 0);
}

}  // namespace
}  // namespace kr::os
