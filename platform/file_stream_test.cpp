/*
 * Runs the stream over real files in a temporary folder, checking how the position moves, how
 * copies to and from memory streams behave and which errors failed opens raise.
 */
#include "platform/file_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/os_test_support.h"

namespace kr::os {
namespace {

namespace fs = std::filesystem;

class FileStreamTest : public ::testing::Test {
  protected:
    test_support::TempFolder temp_;
    // Refers into temp_, which must therefore be declared, and so constructed, first.
    const fs::path& folder_ = temp_.Path();
};

TEST_F(FileStreamTest, SequentialWritesSeeksAndReads) {
    const fs::path path = folder_ / "stream.bin";
    {
        FileStream stream(path, faReadWrite, fcCreateNew, fsExclusive);
        EXPECT_EQ(stream.FileName(), path);
        stream.WriteBuffer("hello", 5);
        EXPECT_EQ(stream.Position(), 5);
        // 5 + 3 = 8 lies past the five bytes written; the seek alone adds nothing, and the write
        // at 8 makes the size 9.
        EXPECT_EQ(stream.Seek(3, SeekOrigin::Current), 8);
        stream.WriteBuffer("!", 1);  // the gap reads as zeros
        EXPECT_EQ(stream.Size(), 9);
        EXPECT_EQ(stream.Seek(-4, SeekOrigin::End), 5);
        EXPECT_THROW(stream.Seek(-1, SeekOrigin::Beginning), EStreamError);
        EXPECT_EQ(stream.Position(), 5) << "a refused seek leaves the position";
        stream.SetSize(7);
        EXPECT_EQ(stream.Size(), 7);
    }
    // The exclusive stream was closed at the end of its block; otherwise this open would be
    // refused.
    FileStream stream(path, faRead, fcOpenExisting, fsDenyWrite);
    char buffer[16];
    // 16 bytes asked, 7 left after the cut: "hello" and two zeros of the gap.
    EXPECT_EQ(stream.Read(buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer, 7), std::string("hello\0\0", 7));
    EXPECT_EQ(stream.Read(buffer, 4), 0) << "at the end";
    stream.SetPosition(100);
    EXPECT_EQ(stream.Read(buffer, 4), 0) << "beyond the end";
    stream.SetPosition(4);
    EXPECT_THROW(stream.ReadBuffer(buffer, 4), EReadError) << "short transfer in the buffer form";
    EXPECT_THROW(stream.Write("x", 1), EOSError) << "opened for reading only";
}

TEST_F(FileStreamTest, CopiesToAndFromOtherStreams) {
    std::vector<uint8_t> data(200000);
    // A period of 251 does not line up with power-of-two block sizes, so a misplaced block shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
    BytesStream source(data);
    FileStream file(CreateTemporaryFile(folder_));
    EXPECT_EQ(file.CopyFrom(source, 0), static_cast<int64_t>(data.size()));
    BytesStream back;
    file.SetPosition(0);
    EXPECT_EQ(back.CopyFrom(file, 0), static_cast<int64_t>(data.size()));
    EXPECT_EQ(back.Bytes(), data);
}

TEST_F(FileStreamTest, OpenFailuresKeepTheSystemCode) {
    try {
        FileStream stream(folder_ / "missing", faRead, fcOpenExisting, fsDenyNone);
        FAIL();
    } catch (const EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), ENOENT);
    }
    FileStream holder(folder_ / "held", faReadWrite, fcCreateNew, fsExclusive);
    // The exclusive holder is still open here, so even a reader that denies nothing is refused.
    EXPECT_THROW(FileStream(folder_ / "held", faRead, fcOpenExisting, fsDenyNone), ESharingViolation);
}

}  // namespace
}  // namespace kr::os
