#pragma once
// Readers of request bodies and writers of fixed reply records.
//
// A fixed body is a packed little-endian record read at byte offsets. TkrFixedBody checks the body's
// length once against the record size (and, with Require, against each tail the record announces) and
// reads nothing outside it; a body that is too short raises 9986 "Invalid parameter." before anything
// else of the request happens. A tagged body is a value stream; TkrTaggedBody reads it with the
// foundation's reader and turns every read failure (end of body, a tag of the wrong kind) into the
// same 9986. `sstr` fields are 256-byte short strings: a length byte and up to 255 bytes of ANSI text.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/foundation/memory_stream.h"
#include "engine/transport/transport_base.h"
#include "engine/transport/wire_bytes.h"

namespace kr {

inline constexpr size_t krShortStringSize = 256;
// The largest bookmark a request may ask for (the wire carries its size in 16 bits).
inline constexpr uint32_t krMaxBookmarkSize = 65535;

// Raises the malformed-body error (9986).
[[noreturn]] void krBadRequestBody();

class TkrFixedBody {
  public:
    // Raises 9986 unless the body holds at least aRecordSize bytes.
    TkrFixedBody(const TkrDataMessage& aMessage, size_t aRecordSize);

    size_t Size() const noexcept { return fSize; }
    // Raises 9986 unless aOffset + aLength bytes lie inside the body (no overflow).
    void Require(size_t aOffset, size_t aLength) const;
    uint8_t U8(size_t aOffset) const;
    bool Bool(size_t aOffset) const { return U8(aOffset) != 0; }
    uint32_t U32(size_t aOffset) const;
    int32_t I32(size_t aOffset) const { return static_cast<int32_t>(U32(aOffset)); }
    int64_t I64(size_t aOffset) const;
    // The short string at aOffset, from the ANSI code page.
    std::u16string SStr(size_t aOffset) const;
    // aLength checked bytes at aOffset.
    const uint8_t* Bytes(size_t aOffset, size_t aLength) const;

  private:
    const uint8_t* fData;
    size_t fSize;
};

class TkrTaggedBody {
  public:
    // The reader is built over a stream of its own, which outlives it (the reader's end moves the stream).
    explicit TkrTaggedBody(const TkrDataMessage& aMessage)
        : fStream(aMessage.dmData, aMessage.dmDataLen > 0 && aMessage.dmData != nullptr
                                       ? static_cast<int32_t>(aMessage.dmDataLen)
                                       : 0),
          fReader(fStream) {}

    int32_t Int();
    int64_t Int64();
    bool Bool();
    std::u16string Str();
    // Whether the next value is a string (tags 6, 12, 18, 20) or an integer (2, 3, 4, 19); false at the end.
    bool NextIsStr();
    bool NextIsInt();
    TkrReader& Reader() noexcept { return fReader; }
    // The bytes not read yet.
    int64_t Left() { return fReader.Stream().Size() - fReader.Position(); }
    // A byte block of aSize bytes (tag 1, the bytes, tag 0); a size that is negative or larger than the
    // bytes left is refused before anything is allocated.
    std::vector<uint8_t> Block(int32_t aSize);
    // A count read as tInt that is refused (9986) when negative or when more items than bytes are left.
    int32_t Count(int32_t aMinItemSize = 1);
    // Runs aRead(reader) (a nested structure: dictionary, descriptor, ...); any failure raises 9986.
    template <class Read>
    auto Nested(Read&& aRead) -> decltype(aRead(std::declval<TkrReader&>())) {
        return Guarded([&] { return aRead(static_cast<TkrReader&>(fReader)); });
    }

  private:
    template <class Read>
    auto Guarded(Read&& aRead) -> decltype(aRead()) {
        try {
            return aRead();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            krBadRequestBody();
        }
    }
    TkrStaticMemoryStream fStream;
    TkrReader fReader;
};

// Writes aText as a short string (ANSI, cut to 255 bytes) into the 256 bytes at aOut.
void krPutShortString(uint8_t* aOut, std::u16string_view aText);
void krPutLE64(uint8_t* aOut, uint64_t aValue) noexcept;

}  // namespace kr
