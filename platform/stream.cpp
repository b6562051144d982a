/*
 * Builds whole-buffer transfers, copying and size queries on the basic read, write and seek steps
 * of a stream, and implements those steps over a growing byte vector in memory. Basic reads and
 * writes may move fewer bytes than asked for; the buffer functions repeat them until all is moved
 * or raise. The memory stream keeps its position apart from its size, so the position may lie
 * beyond the end.
 */
#include "platform/stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/exceptions.h"

namespace kr::os {

namespace {

[[noreturn]] void RaiseReadError() { throw EReadError(u"Stream read error"); }
[[noreturn]] void RaiseWriteError() { throw EWriteError(u"Stream write error"); }

// Bytes moved per step of CopyFrom; copies up to the small size need no heap buffer.
constexpr int64_t kCopyStepSmall = 8 * 1024;
constexpr int64_t kCopyStepLarge = 64 * 1024;

// Largest size a byte vector may take.
constexpr int64_t kMaxBytes = std::numeric_limits<std::ptrdiff_t>::max();

}  // namespace

// Finds the size by seeking to the end and back, so it needs a seekable stream and leaves the
// position as it was.
int64_t Stream::Size() {
    const int64_t position = Seek(0, SeekOrigin::Current);
    const int64_t size = Seek(0, SeekOrigin::End);
    Seek(position, SeekOrigin::Beginning);
    return size;
}

void Stream::SetSize(int64_t) { throw EStreamError(u"The size of this stream cannot be changed"); }

// Repeats short reads until count bytes have arrived. If the stream ends early it raises, and the
// bytes read so far stay consumed.
void Stream::ReadBuffer(void* buffer, int64_t count) {
    if (count < 0) RaiseReadError();
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const int64_t got = Read(bytes, count);
        if (got <= 0) RaiseReadError();
        bytes += got;
        count -= got;
    }
}

void Stream::WriteBuffer(const void* buffer, int64_t count) {
    if (count < 0) RaiseWriteError();
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        const int64_t put = Write(bytes, count);
        if (put <= 0) RaiseWriteError();
        bytes += put;
        count -= put;
    }
}

// A count of 0 means the whole source from its start; a positive count copies from the source's
// current position. Returns the number of bytes copied.
int64_t Stream::CopyFrom(Stream& source, int64_t count) {
    if (count < 0) throw EStreamError(u"Cannot copy a negative number of bytes");
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    if (count == 0) return 0;
    // 8192 bytes go in one step through the stack buffer. 150000 bytes use the heap buffer in
    // steps of 65536, 65536 and 18928.
    const int64_t step = count <= kCopyStepSmall ? count : kCopyStepLarge;
    uint8_t small[kCopyStepSmall];
    std::unique_ptr<uint8_t[]> large;
    uint8_t* buffer = small;
    if (step > kCopyStepSmall) {
        large = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(step));
        buffer = large.get();
    }
    for (int64_t left = count; left > 0;) {
        const int64_t chunk = std::min(left, step);
        source.ReadBuffer(buffer, chunk);
        WriteBuffer(buffer, chunk);
        left -= chunk;
    }
    return count;
}

// Turns an offset into an absolute position: -4 from the end of 10 bytes gives 6. A position
// beyond the end is accepted; a negative or overflowing one raises.
int64_t Stream::ResolveSeek(int64_t offset, SeekOrigin origin, int64_t current, int64_t end) {
    int64_t base = 0;
    switch (origin) {
        case SeekOrigin::Beginning:
            break;
        case SeekOrigin::Current:
            base = current;
            break;
        case SeekOrigin::End:
            base = end;
            break;
        default:
            throw EStreamError(u"Invalid seek origin");
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
        throw EStreamError(u"Invalid stream position");
    }
    return target;
}

int64_t BytesStream::Read(void* buffer, int64_t count) {
    const auto size = static_cast<int64_t>(bytes_.size());
    if (count <= 0 || position_ >= size) return 0;
    const int64_t n = std::min(count, size - position_);
    std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t BytesStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    // Written as a subtraction because position_ + count itself could overflow after a far seek.
    // The 0 returned makes WriteBuffer raise.
    if (position_ > kMaxBytes - count) return 0;  // the end would not fit in memory
    const auto size = static_cast<int64_t>(bytes_.size());
    // With 4 bytes held and the position at 10, writing 3 bytes first zeroes bytes 4 to 9 and then
    // grows the vector to 13.
    if (position_ > size) bytes_.resize(static_cast<size_t>(position_), 0);  // the gap reads as zeros
    // The bytes beyond the end come without being set (growing geometrically), then all are copied.
    if (position_ + count > size) bytes_.resize(static_cast<size_t>(position_ + count));
    std::memcpy(bytes_.data() + position_, buffer, static_cast<size_t>(count));
    position_ += count;
    return count;
}

int64_t BytesStream::Seek(int64_t offset, SeekOrigin origin) {
    position_ = ResolveSeek(offset, origin, position_, static_cast<int64_t>(bytes_.size()));
    return position_;
}

void BytesStream::SetSize(int64_t new_size) {
    if (new_size < 0 || new_size > kMaxBytes) throw EStreamError(u"Invalid stream size");
    // The position is not moved. After shrinking it may lie beyond the end, where Read gives 0 and
    // Write fills the gap.
    bytes_.resize(static_cast<size_t>(new_size), 0);
}

std::vector<uint8_t> BytesStream::TakeBytes() {
    std::vector<uint8_t> bytes(bytes_.begin(), bytes_.end());
    Clear();
    return bytes;
}

// Adds count bytes at the end for the caller to fill directly; the stream's position stays put
// until Commit.
BytesStream::Room::Room(BytesStream& stream, size_t count)
    : stream_(stream), start_(stream.bytes_.size()), count_(count) {
    if (count > static_cast<size_t>(kMaxBytes) - start_) throw EStreamError(u"Invalid stream size");
    stream_.bytes_.resize(start_ + count);
}

BytesStream::Room::~Room() {
    // Without a successful Commit the added bytes are taken back, also when an exception ends the
    // scope.
    if (open_) stream_.bytes_.resize(start_);
}

// Keeps the first used bytes and drops the rest: with 100 bytes before, room for 50 and 20 used,
// size and position both become 120. A room can be committed once.
void BytesStream::Room::Commit(size_t used) {
    if (!open_ || used > count_) throw EStreamError(u"Invalid stream size");
    open_ = false;
    stream_.bytes_.resize(start_ + used);
    stream_.position_ = static_cast<int64_t>(start_ + used);
}

void BytesStream::Clear() noexcept {
    bytes_.clear();
    position_ = 0;
}

}  // namespace kr::os
