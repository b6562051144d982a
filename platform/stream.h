#pragma once
// Byte streams: the abstract stream every reader, writer, memory stream and file stream of the system
// derives from, and a simple growable in-memory stream.
//
// Positions and sizes are signed 64-bit byte counts. A position may lie beyond the end of a stream: reads
// there transfer nothing, and a write there first extends the stream (for the streams that can grow).
#include <cstddef>
#include <cstdint>
#include <span>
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

// A growable stream over a byte vector it owns. Writing beyond the end extends the data (a gap left by
// a seek beyond the end reads as zero bytes). A seek to a position below 0 raises EStreamError and leaves
// the position unchanged.
class BytesStream final : public Stream {
  public:
    BytesStream() = default;
    explicit BytesStream(std::vector<uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}
    BytesStream(const void* data, size_t length)
        : bytes_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length) {}

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
    void SetSize(int64_t new_size) override;

    // The data; valid until the next change of the stream.
    const std::vector<uint8_t>& Bytes() const noexcept { return bytes_; }
    std::span<const uint8_t> View() const noexcept { return bytes_; }
    // Hands the data over and leaves the stream empty at position 0.
    std::vector<uint8_t> TakeBytes() noexcept;
    void Clear() noexcept;
    void Reserve(size_t capacity) { bytes_.reserve(capacity); }

  private:
    std::vector<uint8_t> bytes_;
    int64_t position_ = 0;
};

}  // namespace kr::os
