#include "engine/foundation/memory_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/exceptions.h"

namespace kr {
namespace {

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return v;
}

TEST(MemoryStream, ReservationGrowthRules) {
    TkrMemoryStream small(1000);
    EXPECT_EQ(small.Reserved(), 0);  // nothing before the first write
    std::vector<uint8_t> data = Pattern(600 * 1024);
    small.WriteBuffer(data.data(), 10);
    EXPECT_EQ(small.Reserved(), 512 * 1024);
    EXPECT_EQ(small.Capacity(), 4096);
    small.WriteBuffer(data.data() + 10, static_cast<int64_t>(data.size()) - 10);
    EXPECT_EQ(small.Reserved(), 1024 * 1024);
    EXPECT_EQ(small.Capacity() % 4096, 0);
    EXPECT_EQ(small.Size(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(std::memcmp(small.Memory(), data.data(), data.size()), 0);

    TkrMemoryStream deflt;  // -1: 64 KB first
    deflt.SetSize(1);
    EXPECT_EQ(deflt.Reserved(), 64 * 1024);
    TkrMemoryStream large(100000);  // rounded up to a multiple of 64 KB
    large.SetSize(1);
    EXPECT_EQ(large.Reserved(), 128 * 1024);
}

// A stream freed leaves its region to the thread's next stream: that one must see zeros wherever it has
// not written, as on fresh pages, whatever the freed one wrote, committed or grew to.
TEST(MemoryStream, ARegionGivenBackReadsAsNewToTheNextStream) {
    struct Step {
        int32_t initial;       // the constructor's argument
        int32_t dirty;         // bytes the freed stream wrote (filled with 0xFF)
        int32_t size;          // the size the next stream sets without writing
        int32_t capacity = 0;  // the capacity the freed stream took before writing
        int32_t rewrite = 0;   // bytes written again at the start after the size went back to 1
        bool direct = false;   // the dirty bytes are written through Memory() after setting the size
    };
    const Step steps[] = {{-1, 60 * 1024, 64 * 1024},
                          {-1, 4096, 40 * 1024},
                          {1000, 50 * 1024, 8192},
                          {1000, 8192, 300 * 1024},
                          {-1, 200 * 1024, 4096},
                          {1000, 600 * 1024, 64 * 1024},
                          {-1, 64 * 1024, 64 * 1024 + 1},
                          {-1, 100, 64 * 1024, 64 * 1024},
                          {-1, 40 * 1024, 64 * 1024, 64 * 1024, 100},
                          {-1, 20 * 1024, 64 * 1024, 0, 300 * 1024},
                          {-1, 30 * 1024, 64 * 1024, 64 * 1024, 0, true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.initial) + " " + std::to_string(step.dirty) + " " +
                     std::to_string(step.size) + " " + std::to_string(step.capacity) + " " +
                     std::to_string(step.rewrite));
        {
            TkrMemoryStream freed(step.initial);
            if (step.capacity > 0) freed.SetCapacity(step.capacity);
            const std::vector<uint8_t> ones(static_cast<size_t>(std::max(step.dirty, step.rewrite)), 0xFF);
            if (step.direct) {
                freed.SetSize(step.dirty);
                std::memset(freed.Memory(), 0xFF, static_cast<size_t>(step.dirty));
            } else {
                freed.WriteBuffer(ones.data(), step.dirty);
            }
            freed.SetSize(1);  // the committed bytes stay, dirty
            if (step.rewrite > 0) {
                freed.SetPosition(0);
                freed.WriteBuffer(ones.data(), step.rewrite);
            }
        }
        TkrMemoryStream next(step.initial);
        next.SetSize(step.size);
        EXPECT_EQ(next.Capacity(), (step.size + 4095) / 4096 * 4096);
        const auto* p = static_cast<const uint8_t*>(next.Memory());
        EXPECT_TRUE(std::all_of(p, p + step.size, [](uint8_t b) { return b == 0; }));
        // Its whole capacity can be written and read back.
        const std::vector<uint8_t> data = Pattern(static_cast<size_t>(next.Capacity()));
        next.SetPosition(0);
        next.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
        EXPECT_EQ(std::memcmp(next.Memory(), data.data(), data.size()), 0);
    }
}

TEST(MemoryStream, GrowsFarAndKeepsContent) {
    TkrMemoryStream stream;
    std::vector<uint8_t> chunk = Pattern(70001);
    for (int i = 0; i < 40; ++i) stream.WriteBuffer(chunk.data(), static_cast<int64_t>(chunk.size()));
    ASSERT_EQ(stream.Size(), 40 * 70001);
    const auto* p = static_cast<const uint8_t*>(stream.Memory());
    for (int i = 0; i < 40; ++i) ASSERT_EQ(std::memcmp(p + i * 70001, chunk.data(), chunk.size()), 0) << i;
    EXPECT_GE(stream.Reserved(), 40 * 70001);
}

TEST(MemoryStream, SizeCapacityClear) {
    TkrMemoryStream stream;
    stream.SetSize(10000);
    EXPECT_EQ(stream.Capacity(), 12288);
    stream.SetPosition(9000);
    stream.SetSize(100);
    EXPECT_EQ(stream.Capacity(), 12288);  // shrinking the size keeps the capacity
    EXPECT_EQ(stream.Position(), 100);
    stream.SetCapacity(10);
    EXPECT_EQ(stream.Capacity(), 12288);
    stream.Clear();
    EXPECT_EQ(stream.Capacity(), 0);
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_EQ(stream.Memory(), nullptr);
    EXPECT_THROW(stream.SetSize(int64_t{1} << 31), os::EOutOfMemory);
    EXPECT_THROW(stream.SetSize(-1), os::EStreamError);
}

TEST(MemoryStream, WriteAndReadEdgeCases) {
    TkrMemoryStream stream;
    uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(stream.Write(bytes, -1), 0);
    stream.Seek(-5, os::SeekOrigin::Beginning);  // no clamping
    EXPECT_EQ(stream.Position(), -5);
    EXPECT_EQ(stream.Write(bytes, 4), 0);  // position + count not above 0
    uint8_t out[4];
    EXPECT_EQ(stream.Read(out, 4), 0);
    stream.SetPosition(6);  // a write beyond the end leaves a gap
    EXPECT_EQ(stream.Write(bytes, 4), 4);
    EXPECT_EQ(stream.Size(), 10);
    stream.Seek(-4, os::SeekOrigin::End);
    EXPECT_EQ(stream.Read(out, 100), 4);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(stream.Read(out, 1), 0);
    EXPECT_THROW(stream.Seek(int64_t{1} << 40, os::SeekOrigin::Beginning), os::EStreamError);
}

TEST(MemoryStream, LoadAndSaveFiles) {
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("kr_ms_" + std::to_string(getpid()));
    std::vector<uint8_t> data = Pattern(5000);
    {
        TkrMemoryStream stream;
        stream.WriteBuffer(data.data(), 5000);
        stream.SaveToFile(file);
    }
    TkrMemoryStream loaded;
    loaded.SetSize(9000);
    loaded.SetPosition(8000);
    loaded.LoadFromFile(file);
    EXPECT_EQ(loaded.Size(), 5000);
    EXPECT_EQ(loaded.Position(), 5000);  // kept within the new size
    EXPECT_EQ(std::memcmp(loaded.Memory(), data.data(), data.size()), 0);

    TkrMemoryStream copy;
    loaded.SetPosition(123);
    copy.LoadFromStream(loaded);
    EXPECT_EQ(copy.Size(), 5000);
    EXPECT_EQ(std::memcmp(copy.Memory(), data.data(), data.size()), 0);
    std::filesystem::remove(file);
    EXPECT_THROW(copy.LoadFromFile(file), os::EOSError);
}

TEST(StaticMemoryStream, WritesOnlyWithinItsBuffer) {
    uint8_t buffer[10] = {};
    TkrStaticMemoryStream stream(buffer, 10);
    stream.SetPosition(8);
    uint8_t bytes[5] = {9, 8, 7, 6, 5};
    EXPECT_EQ(stream.Write(bytes, 5), 2);
    EXPECT_EQ(buffer[8], 9);
    EXPECT_EQ(buffer[9], 8);
    EXPECT_EQ(stream.Write(bytes, 5), 0);
    EXPECT_EQ(stream.Size(), 10);
    EXPECT_THROW(stream.SetSize(20), os::EStreamError);
    EXPECT_THROW(stream.WriteBuffer(bytes, 1), os::EWriteError);
}

TEST(ContainerStreams, SeekClampAndSize) {
    TkrAnsiStringStream text("0123456789");
    text.Seek(3, os::SeekOrigin::End);
    EXPECT_EQ(text.Position(), 7);  // length minus the offset
    EXPECT_EQ(text.ReadString(10), "789");
    text.Seek(50, os::SeekOrigin::Beginning);
    EXPECT_EQ(text.Position(), 10);
    text.Seek(-50, os::SeekOrigin::Current);
    EXPECT_EQ(text.Position(), 0);
    text.Seek(-5, os::SeekOrigin::End);
    EXPECT_EQ(text.Position(), 10);
    text.WriteString("ab");
    EXPECT_EQ(text.DataString(), "0123456789ab");
    text.SetSize(4);
    EXPECT_EQ(text.Position(), 4);
    EXPECT_EQ(text.DataString(), "0123");
    text.SetPosition(1);
    text.WriteString("xyzw");
    EXPECT_EQ(text.DataString(), "0xyzw");

    TkrBytesStream bytes(std::vector<uint8_t>{1, 2, 3});
    bytes.SetPosition(1);
    EXPECT_EQ(bytes.ReadBytes(5), (std::vector<uint8_t>{2, 3}));
    EXPECT_TRUE(bytes.ReadBytes(5).empty());
    bytes.WriteBytes({4, 5});
    EXPECT_EQ(bytes.Bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    TkrBytesStream fromBuffer("abc", 3);
    EXPECT_EQ(fromBuffer.Size(), 3);
}

}  // namespace
}  // namespace kr
