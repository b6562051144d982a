#pragma once
// Byte streams: the abstract stream every reader, writer, memory stream and file stream of the system
// derives from, and a simple growable in-memory stream.
//
// Positions and sizes are signed 64-bit byte counts. A position may lie beyond the end of a stream: reads
// there transfer nothing, and a write there first extends the stream (for the streams that can grow).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace kr::os {

// Origin of a seek: 0 the beginning, 1 the current position, 2 the end.
enum class SeekOrigin : int { Beginning = 0, Current = 1, End = 2 };

class Stream {
  public:
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    virtual ~Stream() = default;

    // Transfers up to `count` bytes at the position and advances it; answers the bytes transferred, which
    // may be fewer than asked (0 at the end). A count of 0 or less transfers nothing.
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    virtual int64_t Write(const void* buffer, int64_t count) = 0;

    // Moves the position relative to `origin` and answers the new position. What a position below 0 does is
    // up to the stream (BytesStream refuses it with EStreamError).
    virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;

    // The size in bytes. The base finds it by seeking to the end and back; streams that know it override.
    virtual int64_t Size();
    // Truncates or extends the stream; a position beyond the new end stays where it is. Streams of a fixed
    // size raise EStreamError (the base does).
    virtual void SetSize(int64_t new_size);

    int64_t Position() { return Seek(0, SeekOrigin::Current); }
    void SetPosition(int64_t position) { Seek(position, SeekOrigin::Beginning); }

    // The buffer forms: all of `count` bytes or an error. A short read raises EReadError "Stream read
    // error", a short write EWriteError "Stream write error"; the bytes moved before the failure stay moved.
    void ReadBuffer(void* buffer, int64_t count);
    void WriteBuffer(const void* buffer, int64_t count);
    void ReadBuffer(std::span<uint8_t> bytes) {
        ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
    void WriteBuffer(std::span<const uint8_t> bytes) {
        WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    }

    // Copies `count` bytes from the source's position to this stream's position. A count of 0 copies the
    // whole source from its beginning. Answers the bytes copied; a source that ends early raises EReadError,
    // a negative count EStreamError.
    int64_t CopyFrom(Stream& source, int64_t count);

  protected:
    // For streams that refuse positions below 0: the position a seek leads to from `current`, `end` being
    // the size (only consulted for SeekOrigin::End). Raises EStreamError for an unknown origin and for a
    // target below 0 or beyond the 64-bit range.
    static int64_t ResolveSeek(int64_t offset, SeekOrigin origin, int64_t current, int64_t end);
};

// The allocator of a byte buffer whose growth leaves the new bytes as they are: a resize without a value
// does not zero them, for a writer that fills them at once. A resize with a value sets them as usual.
template <class T>
struct UninitialisedGrowth : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedGrowth<U>;
    };
    UninitialisedGrowth() noexcept = default;
    template <class U>
    UninitialisedGrowth(const UninitialisedGrowth<U>&) noexcept {}
    template <class U>
    void construct(U* aAt) noexcept {
        ::new (static_cast<void*>(aAt)) U;
    }
    template <class U, class... A>
    void construct(U* aAt, A&&... aArgs) {
        ::new (static_cast<void*>(aAt)) U(std::forward<A>(aArgs)...);
    }
};
using ByteBuffer = std::vector<uint8_t, UninitialisedGrowth<uint8_t>>;

inline bool operator==(const ByteBuffer& aLeft, const std::vector<uint8_t>& aRight) noexcept {
    return std::equal(aLeft.begin(), aLeft.end(), aRight.begin(), aRight.end());
}

// A growable stream over a byte vector it owns. Writing beyond the end extends the data (a gap left by
// a seek beyond the end reads as zero bytes). A seek to a position below 0 raises EStreamError and leaves
// the position unchanged.
class BytesStream final : public Stream {
  public:
    BytesStream() = default;
    explicit BytesStream(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    BytesStream(const void* data, size_t length)
        : bytes_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length) {}

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
    void SetSize(int64_t new_size) override;

    // The data; valid until the next change of the stream.
    const ByteBuffer& Bytes() const noexcept { return bytes_; }
    std::span<const uint8_t> View() const noexcept { return bytes_; }
    // Hands a copy of the data over and leaves the stream empty at position 0.
    std::vector<uint8_t> TakeBytes();
    void Clear() noexcept;
    void Reserve(size_t capacity) { bytes_.reserve(capacity); }

    // Room for up to `count` bytes at the end of the data that the caller fills in place (the bytes are
    // not set first). While the room is open the data runs on through it: use nothing else of the stream
    // then. Commit(n) keeps the first n bytes of the room as data and puts the position at their end; a
    // room that goes uncommitted (a failed fill) leaves the data and the position as they were.
    class Room {
      public:
        Room(BytesStream& stream, size_t count);
        Room(const Room&) = delete;
        Room& operator=(const Room&) = delete;
        ~Room();
        uint8_t* Data() noexcept { return stream_.bytes_.data() + start_; }
        size_t Size() const noexcept { return count_; }
        // At most once; raises EStreamError for more bytes than the room has.
        void Commit(size_t used);

      private:
        BytesStream& stream_;
        size_t start_;
        size_t count_;
        bool open_ = true;
    };

  private:
    ByteBuffer bytes_;
    int64_t position_ = 0;
};

}  // namespace kr::os
