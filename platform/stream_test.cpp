/*
 * Checks the byte streams through their public calls: seeking, resizing, whole-buffer transfers,
 * copying and in-place filling. Two streams share the work. BytesStream shows the behaviour of a
 * growable stream that knows its size, while TrickleStream moves only a few bytes per call and so
 * makes the base class's own Size, ReadBuffer, WriteBuffer and CopyFrom cope with partial
 * transfers. Sequence supplies the data on both sides of a comparison, so a lost, repeated or
 * shifted byte shows up as a mismatch.
 */
#include "platform/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>

#include "platform/exceptions.h"

namespace kr::os {
namespace {

// The value is taken modulo 256, so Sequence(3) is 0, 7, 14. With `i * 7` alone the pattern would
// repeat every 256 bytes and a block copied 256 bytes off would go unnoticed; the second term
// makes index 0 give 0 but index 256 give 1.
std::vector<uint8_t> Sequence(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

// A stream that moves at most `step` bytes per call, takes at most `capacity` bytes in all, and relies on
// the base class for Size: the shape of pipes, sockets and full devices.
class TrickleStream final : public Stream {
  public:
    TrickleStream(std::vector<uint8_t> bytes, int64_t step, int64_t capacity)
        : bytes_(std::move(bytes)), step_(step), capacity_(capacity) {}

    int64_t Read(void* buffer, int64_t count) override {
        // The smallest of the request, the step and the bytes left decides; a negative count
        // becomes 0. Taking 100 bytes at step 7 needs fifteen calls, the last one moving 2.
        const int64_t n = std::clamp<int64_t>(std::min(count, step_), 0, Left());
        if (n > 0) std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
        position_ += n;
        return n;
    }
    int64_t Write(const void* buffer, int64_t count) override {
        // The capacity limits where a write may end, not the sum of all writes: overwriting
        // earlier bytes uses up no more of it.
        const int64_t n = std::clamp<int64_t>(std::min(count, step_), 0, capacity_ - position_);
        if (n <= 0) return 0;
        // Grows only when the write ends beyond the data, so an overwrite in the middle keeps the
        // bytes after it.
        if (static_cast<size_t>(position_ + n) > bytes_.size())
            bytes_.resize(static_cast<size_t>(position_ + n));
        std::memcpy(bytes_.data() + position_, buffer, static_cast<size_t>(n));
        position_ += n;
        return n;
    }
    int64_t Seek(int64_t offset, SeekOrigin origin) override {
        // No bounds are checked here, unlike in BytesStream; the tests seek only within the data.
        const int64_t base = origin == SeekOrigin::Beginning ? 0
                             : origin == SeekOrigin::Current ? position_
                                                             : static_cast<int64_t>(bytes_.size());
        position_ = base + offset;
        return position_;
    }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

  private:
    int64_t Left() const { return static_cast<int64_t>(bytes_.size()) - position_; }

    std::vector<uint8_t> bytes_;
    int64_t step_;
    int64_t capacity_;
    int64_t position_ = 0;
};

TEST(StreamTest, SeekOriginsAndPastEndPositions) {
    BytesStream stream(Sequence(10));
    struct Case {
        int64_t start;
        int64_t offset;
        SeekOrigin origin;
        int64_t expected;
    };
    // The size is 10, so an offset of -3 from the end leads to 7 whatever the start. The last two
    // rows land beyond the end, which is allowed and must be reported as it is, not cut back to
    // 10.
    const Case cases[] = {
        {5, 3, SeekOrigin::Beginning, 3},   {5, 2, SeekOrigin::Current, 7}, {5, -5, SeekOrigin::Current, 0},
        {5, 0, SeekOrigin::End, 10},        {5, -3, SeekOrigin::End, 7},    {5, 4, SeekOrigin::End, 14},
        {0, 25, SeekOrigin::Beginning, 25},
    };
    for (const Case& c : cases) {
        stream.SetPosition(c.start);
        EXPECT_EQ(stream.Seek(c.offset, c.origin), c.expected) << c.start << " " << c.offset;
        EXPECT_EQ(stream.Position(), c.expected);
    }
    // Beyond the end: reads transfer nothing and the size is unchanged.
    uint8_t byte = 0;
    stream.SetPosition(14);
    EXPECT_EQ(stream.Read(&byte, 1), 0);
    EXPECT_EQ(stream.Size(), 10);
}

TEST(StreamTest, SeekBelowZeroIsRefusedAndKeepsThePosition) {
    BytesStream stream(Sequence(4));
    stream.SetPosition(2);
    // From position 2 this would lead to -1, as would the next line from the end at 4. Each
    // refusal has to leave the position alone, which the final check sees once for all four.
    EXPECT_THROW(stream.Seek(-3, SeekOrigin::Current), EStreamError);
    EXPECT_THROW(stream.Seek(-5, SeekOrigin::End), EStreamError);
    EXPECT_THROW(stream.Seek(INT64_MAX, SeekOrigin::End), EStreamError);  // overflow
    EXPECT_THROW(stream.Seek(0, static_cast<SeekOrigin>(3)), EStreamError);
    EXPECT_EQ(stream.Position(), 2);
}

TEST(StreamTest, WritePastEndFillsTheGapWithZeros) {
    BytesStream stream;
    stream.WriteBuffer("ab", 2);
    // The end is at 2, so this leads to 5; the write then has to fill indexes 2 to 4 with zeros
    // before it puts 'c' at index 5.
    stream.Seek(3, SeekOrigin::End);
    stream.WriteBuffer("c", 1);
    EXPECT_EQ(stream.Bytes(), (std::vector<uint8_t>{'a', 'b', 0, 0, 0, 'c'}));
    // Overwriting across the end keeps the head and extends the tail.
    stream.SetPosition(4);
    stream.WriteBuffer("XYZ", 3);
    EXPECT_EQ(stream.Bytes(), (std::vector<uint8_t>{'a', 'b', 0, 0, 'X', 'Y', 'Z'}));
    EXPECT_EQ(stream.Position(), 7);
}

TEST(StreamTest, SetSizeTruncatesAndExtendsWithoutMovingThePosition) {
    BytesStream stream(Sequence(8));
    stream.SetPosition(6);
    stream.SetSize(3);
    EXPECT_EQ(stream.Size(), 3);
    EXPECT_EQ(stream.Position(), 6);
    // Indexes 3 and 4 held 21 and 28 before the cut. They must come back as zeros, not as the old
    // bytes.
    stream.SetSize(5);
    EXPECT_EQ(stream.Bytes(), (std::vector<uint8_t>{0, 7, 14, 0, 0}));
    EXPECT_THROW(stream.SetSize(-1), EStreamError);
}

TEST(StreamTest, BufferFormsRaiseOnShortTransfers) {
    BytesStream stream(Sequence(5));
    uint8_t buffer[8] = {};
    stream.SetPosition(2);
    try {
        // Only 3 of the 4 bytes are left from position 2, and they are delivered before the error
        // is raised.
        stream.ReadBuffer(buffer, 4);
        FAIL() << "a read past the end must fail";
    } catch (const EReadError& e) {
        EXPECT_EQ(e.Message(), u"Stream read error");
    }
    EXPECT_EQ(stream.Position(), 5);  // what could be read was read
    EXPECT_EQ(buffer[0], 14);

    // With a step of 3 and a capacity of 4, the writes move 3 bytes, then 1, then none; that last
    // answer of 0 is what has to end in the error.
    TrickleStream full({}, 3, 4);
    try {
        full.WriteBuffer("abcdef", 6);
        FAIL() << "a write beyond the capacity must fail";
    } catch (const EWriteError& e) {
        EXPECT_EQ(e.Message(), u"Stream write error");
    }
    EXPECT_EQ(full.Bytes(), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
    // A negative count is an error of its own, while a count of 0 succeeds even here at the end of
    // the data.
    EXPECT_THROW(stream.ReadBuffer(buffer, -1), EReadError);
    EXPECT_NO_THROW(stream.ReadBuffer(buffer, 0));
}

TEST(StreamTest, BufferFormsCollectPartialTransfers) {
    TrickleStream trickle(Sequence(100), 7, 1000);
    std::vector<uint8_t> read(100);
    trickle.ReadBuffer(read);
    EXPECT_EQ(read, Sequence(100));

    TrickleStream target({}, 5, 1000);
    target.WriteBuffer(std::span<const uint8_t>(read));
    EXPECT_EQ(target.Bytes(), Sequence(100));
}

TEST(StreamTest, BaseSizeSeeksAndRestoresThePosition) {
    TrickleStream trickle(Sequence(33), 4, 100);
    // A position that is neither the start nor the end shows whether Size really goes back to
    // where it was.
    trickle.SetPosition(9);
    EXPECT_EQ(trickle.Size(), 33);
    EXPECT_EQ(trickle.Position(), 9);
    EXPECT_THROW(trickle.SetSize(3), EStreamError);  // the base has no way to resize
}

TEST(StreamTest, CopyFromWithZeroCopiesTheWholeSourceFromItsStart) {
    const std::vector<uint8_t> data = Sequence(200'000);  // several copy steps
    BytesStream source(data);
    // A count of 0 has to ignore this position and begin at the source's first byte. The target's
    // two bytes stay in front, hence the size of 200,002 and the comparison from offset 2.
    source.SetPosition(12345);
    BytesStream target;
    target.WriteBuffer("hd", 2);
    EXPECT_EQ(target.CopyFrom(source, 0), 200'000);
    ASSERT_EQ(target.Size(), 200'002);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), target.Bytes().begin() + 2));
    EXPECT_EQ(source.Position(), 200'000);
}

TEST(StreamTest, CopyFromWithCountStartsAtTheSourcePosition) {
    TrickleStream source(Sequence(50), 3, 50);
    source.SetPosition(10);
    BytesStream target;
    // The source gives 3 bytes at a time, so short reads have to be collected until all 20 are
    // there, and the source must stop at 30 without reading ahead.
    EXPECT_EQ(target.CopyFrom(source, 20), 20);
    const std::vector<uint8_t> all = Sequence(50);
    EXPECT_EQ(target.Bytes(), std::vector<uint8_t>(all.begin() + 10, all.begin() + 30));
    EXPECT_EQ(source.Position(), 30);

    EXPECT_THROW(target.CopyFrom(source, 21), EReadError);  // only 20 bytes are left
    EXPECT_THROW(target.CopyFrom(source, -1), EStreamError);
    BytesStream empty;
    // A count of 0 means the whole source, so an empty source is a copy of nothing and not a short
    // read.
    EXPECT_EQ(target.CopyFrom(empty, 0), 0);
}

TEST(StreamTest, TakeBytesEmptiesTheStream) {
    BytesStream stream;
    stream.WriteBuffer("xyz", 3);
    EXPECT_EQ(stream.TakeBytes(), (std::vector<uint8_t>{'x', 'y', 'z'}));
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(stream.Position(), 0);
}

// A room at the end is filled in place: committed in part it adds those bytes only; dropped (a failed fill)
// or committed with nothing it leaves data and position as they were, even after growing the storage.
TEST(StreamTest, RoomAtTheEndKeepsOnlyWhatIsCommitted) {
    struct Case {
        size_t room;
        std::optional<size_t> commit;  // none: the room is dropped
    };
    // The rooms of 100,000 bytes outgrow the storage that four bytes need, so the data has to
    // survive a move to new memory. In the trace, -1 stands for a dropped room.
    for (const Case c : {Case{5, 3}, Case{5, 5}, Case{5, 0}, Case{5, std::nullopt}, Case{100000, 2},
                         Case{100000, std::nullopt}, Case{0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.room << " / " << (c.commit ? int64_t(*c.commit) : -1));
        BytesStream stream;
        stream.WriteBuffer("abcd", 4);
        stream.SetPosition(4);
        {
            // The inner block ends the room's life before the stream is looked at, because an
            // uncommitted room is undone in its destructor.
            BytesStream::Room room(stream, c.room);
            ASSERT_EQ(room.Size(), c.room);
            for (size_t i = 0; i < c.room; ++i) room.Data()[i] = static_cast<uint8_t>('A' + i % 26);
            if (c.commit) room.Commit(*c.commit);
        }
        const size_t kept = c.commit.value_or(0);
        std::vector<uint8_t> expected{'a', 'b', 'c', 'd'};
        for (size_t i = 0; i < kept; ++i) expected.push_back(static_cast<uint8_t>('A' + i % 26));
        EXPECT_EQ(stream.Bytes(), expected);
        EXPECT_EQ(stream.Position(), c.commit ? static_cast<int64_t>(4 + kept) : 4);
        // The stream goes on as usual after the room.
        stream.SetPosition(stream.Size() + 2);
        stream.WriteBuffer("z", 1);
        // The gap lies where the letters beyond the committed ones were filled in. It must read as
        // zeros, so those leftovers may not show through.
        expected.insert(expected.end(), {0, 0, 'z'});
        EXPECT_EQ(stream.Bytes(), expected);
    }
}

TEST(StreamTest, RoomRefusesACommitBeyondItsSizeOrASecondOne) {
    BytesStream stream;
    stream.WriteBuffer("ab", 2);
    BytesStream::Room room(stream, 4);
    EXPECT_THROW(room.Commit(5), EStreamError);
    // The refused commit must leave the room open, so this one still succeeds; it closes the room,
    // and the same call again is refused. The size ends at 2 + 1 = 3.
    room.Commit(1);
    EXPECT_THROW(room.Commit(1), EStreamError);
    EXPECT_EQ(stream.Size(), 3);
}

// Growing the data by a resize leaves the new bytes unset only where a write fills them: a shrink and a
// grow by SetSize read as zeros again.
TEST(StreamTest, SetSizeAfterShrinkReadsZeros) {
    BytesStream stream;
    stream.WriteBuffer("abcdef", 6);
    stream.SetSize(2);
    stream.SetSize(6);
    EXPECT_EQ(stream.Bytes(), (std::vector<uint8_t>{'a', 'b', 0, 0, 0, 0}));
}

}  // namespace
}  // namespace kr::os
