#pragma once
// In-memory byte streams of the engine.
//
// TkrMemoryStream grows over reserved address space: it reserves ahead (64 KB or 512 KB at first, then
// doubling, never above 1 GB) and commits page by page, extending its reservation in place when the
// address range behind it is free, so that large request and reply bodies grow without copying.
// TkrStaticMemoryStream works over a caller's fixed buffer, TkrAnsiStringStream over an 8-bit string and
// TkrBytesStream over a byte array. Positions and sizes are signed 32-bit. None of these is locked.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stream.h"

namespace kr {

// Byte stream over memory that the derived class manages; reads and seeks over `cmsMemory`.
class TkrCustomMemoryStream : public os::Stream {
  public:
    int64_t Read(void* aBuffer, int64_t aCount) override;
    // Sets the position from the origin without clamping (a position outside 0..size reads nothing).
    // A position outside the signed 32-bit range raises EStreamError.
    int64_t Seek(int64_t aOffset, os::SeekOrigin aOrigin) override;
    int64_t Size() override { return cmsSize; }

    // Writes all `Size` bytes to another stream.
    void SaveToStream(os::Stream& aStream);
    // Creates (or empties) the file and saves into it.
    void SaveToFile(const std::filesystem::path& aFileName);

    void* Memory() const noexcept { return cmsMemory; }
    int32_t Position32() const noexcept { return cmsPosition; }
    int32_t Size32() const noexcept { return cmsSize; }
    os::Stream& TheStream() noexcept { return *this; }

  protected:
    // Sets memory and size (the position stays).
    void SetPointer(void* aMemory, int32_t aSize) noexcept {
        cmsMemory = static_cast<uint8_t*>(aMemory);
        cmsSize = aSize;
    }

    uint8_t* cmsMemory = nullptr;
    int32_t cmsSize = 0;
    int32_t cmsPosition = 0;
};

class TkrMemoryStream : public TkrCustomMemoryStream {
  public:
    // The most address space one stream reserves.
    static constexpr int32_t kMaxReservation = 1 << 30;

    // `aInitial` -1 makes the first reservation 64 KB; a value below 65536 makes it 512 KB; a larger value
    // is rounded up to a multiple of 64 KB. Nothing is reserved until the first write or size change.
    explicit TkrMemoryStream(int32_t aInitial = -1);
    ~TkrMemoryStream() override;

    // Nothing is written (0) when the position or count is negative or their sum is not above 0; else the
    // capacity grows as needed, the size becomes at least position + count, and `aCount` is answered.
    int64_t Write(const void* aBuffer, int64_t aCount) override;
    // Grows the capacity when needed; a position beyond the new end moves to it.
    void SetSize(int64_t aNewSize) override;

    // Releases all memory; size and position become 0.
    void Clear();
    // Committed bytes, always a multiple of 4096. Committed memory never shrinks before Clear.
    int32_t Capacity() const noexcept { return msCommited; }
    void SetCapacity(int32_t aCapacity);
    // Bytes of address space reserved.
    int32_t Reserved() const noexcept { return msReserved; }

    // Copies the whole source (from its position 0); the size becomes the source's size and this stream's
    // position is kept within the new size.
    void LoadFromStream(os::Stream& aStream);
    // Opened for reading; others may read but not write meanwhile.
    void LoadFromFile(const std::filesystem::path& aFileName);

  private:
    // Grows or releases the reservation for the wanted capacity; answers the (possibly moved) memory.
    uint8_t* msRealloc(int32_t aNewCapacity);
    void ReleaseAll() noexcept;
    // A region of aReserved bytes: one a stream of this thread gave back, else a new reservation (nullptr
    // when none is available). Sets msAccessible to the bytes of it already committed.
    uint8_t* TakeRegion(int32_t aReserved);
    // Commits the region at aBase up to aTo where it is not committed yet.
    void CommitTo(uint8_t* aBase, int32_t aTo);

    int32_t msReserveInitial;
    int32_t msReserved = 0;
    // Base addresses of all reserved regions when the reservation was extended in place; empty while
    // only one region exists.
    std::vector<uint8_t*> msReservedBases;
    int32_t msCommited = 0;
    // Bytes of the region committed from its base: at least msCommited; more when the region was taken
    // over from a stream freed before with more committed.
    int32_t msAccessible = 0;
    // The largest size the stream had in its present region: callers write only below the size, so the
    // bytes beyond this mark are as the region came.
    int32_t msHighWater = 0;
};

// A stream over a buffer the caller owns and keeps alive; its size is fixed.
class TkrStaticMemoryStream : public TkrCustomMemoryStream {
  public:
    TkrStaticMemoryStream(void* aMemory, int32_t aSize) noexcept { SetPointer(aMemory, aSize); }
    // Writes only up to the fixed size and answers the bytes that fit (0 at or beyond the end).
    int64_t Write(const void* aBuffer, int64_t aCount) override;
};

// Shared behaviour of the two streams over a growable byte container: a write past the end lengthens
// the data; a seek from the end sets the position to the length minus the offset; after every seek the
// position is clamped to 0..length; setting the size truncates or extends the data and pulls the
// position back to the new length when it lay beyond.
template <typename TContainer>
class TkrContainerStream : public os::Stream {
  public:
    int64_t Read(void* aBuffer, int64_t aCount) override;
    int64_t Write(const void* aBuffer, int64_t aCount) override;
    int64_t Seek(int64_t aOffset, os::SeekOrigin aOrigin) override;
    int64_t Size() override { return static_cast<int64_t>(fData.size()); }
    void SetSize(int64_t aNewSize) override;

  protected:
    TkrContainerStream() = default;
    explicit TkrContainerStream(TContainer aData) : fData(std::move(aData)) {}
    // Up to `aCount` bytes from the position, advancing it.
    TContainer ReadContainer(int32_t aCount);

    TContainer fData;
    int32_t fPosition = 0;
};

// Over a copy of an 8-bit string.
class TkrAnsiStringStream : public TkrContainerStream<std::string> {
  public:
    explicit TkrAnsiStringStream(std::string_view aString = {}) : TkrContainerStream(std::string(aString)) {}
    std::string ReadString(int32_t aCount) { return ReadContainer(aCount); }
    void WriteString(std::string_view aString) {
        Write(aString.data(), static_cast<int64_t>(aString.size()));
    }
    const std::string& DataString() const noexcept { return fData; }
};

// Over a copy of a byte array.
class TkrBytesStream : public TkrContainerStream<std::vector<uint8_t>> {
  public:
    TkrBytesStream() = default;
    explicit TkrBytesStream(std::vector<uint8_t> aBytes) : TkrContainerStream(std::move(aBytes)) {}
    TkrBytesStream(const void* aBuffer, int32_t aLength)
        : TkrContainerStream(
              std::vector<uint8_t>(static_cast<const uint8_t*>(aBuffer),
                                   static_cast<const uint8_t*>(aBuffer) + (aLength > 0 ? aLength : 0))) {}
    std::vector<uint8_t> ReadBytes(int32_t aCount) { return ReadContainer(aCount); }
    void WriteBytes(const std::vector<uint8_t>& aBytes) {
        Write(aBytes.data(), static_cast<int64_t>(aBytes.size()));
    }
    const std::vector<uint8_t>& Bytes() const noexcept { return fData; }
};

extern template class TkrContainerStream<std::string>;
extern template class TkrContainerStream<std::vector<uint8_t>>;

}  // namespace kr
