#pragma once
// Message compressors. A frame's one-byte compress type names an entry of a process-wide registry of
// 255 slots (type n lives in slot n - 1; type 0 means "not compressed"). The engine registers zlib at
// levels 1 to 9 as types 1 to 9 and a run-length coder as type 10; 11 to 255 stay empty.
//
// Compress(source, target, size) writes into a target of krCompressBufferSize(size) bytes and answers
// the compressed length; an answer of size or more means "did not shrink, send it plain" (zlib answers
// 0xFFFFFFFF). Uncompress(source, target, sourceSize, targetSize) expands into exactly targetSize bytes;
// input that would read or write past either buffer, or that expands to another length, raises
// EzDecompressionError (the receiving transport fails that message).
//
// The registry is written while modules start and end; transport threads read it without a lock.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/exceptions.h"
#include "platform/exceptions.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrCompressorException, EkrBaseException);

// zlib failures; the message is zlib's own text, or "Not enough space to uncompress buffer".
class EzLibError : public os::Exception {
  public:
    using os::Exception::Exception;
    const char* ClassName() const noexcept override { return "EzLibError"; }
};
class EzCompressionError : public EzLibError {
  public:
    using EzLibError::EzLibError;
    const char* ClassName() const noexcept override { return "EzCompressionError"; }
};
class EzDecompressionError : public EzLibError {
  public:
    using EzLibError::EzLibError;
    const char* ClassName() const noexcept override { return "EzDecompressionError"; }
};

// A compressor class: class-level operations only, no instances.
struct TkrCompressorClass {
    const char* ClassName;
    uint32_t (*Compress)(const void* aSource, void* aTarget, uint32_t aSize);
    void (*Uncompress)(const void* aSource, void* aTarget, uint32_t aSourceSize, uint32_t aTargetSize);
};

// The classes the engine registers. TkrZipCompressorLevels[k] is the zlib class of level k + 1.
extern const TkrCompressorClass TkrZipCompressorLevels[9];
extern const TkrCompressorClass TkrRleCompressor;

// The size of the work block a caller gives Compress for aSize bytes: ((aSize div 16) + 2) * 16.
constexpr uint64_t krCompressBufferSize(uint64_t aSize) noexcept { return (aSize / 16 + 2) * 16; }

// Stores aClass at aCompressType (1 to 255); a taken slot raises EkrCompressorException "Compressor
// already registered" and keeps the first class; type 0 raises "Invalid parameter.".
void krRegisterCompressor(const TkrCompressorClass* aClass, uint8_t aCompressType,
                          std::u16string_view aDescription);
// Empties every slot that holds aClass (descriptions stay).
void krUnregisterCompressor(const TkrCompressorClass* aClass) noexcept;
// The class of aCompressType, or nullptr (always for type 0).
const TkrCompressorClass* krGetCompressor(uint8_t aCompressType) noexcept;
// Expands a received payload of aCompressType into exactly aUncompressedSize bytes (aTarget is resized);
// a size above aMaxSize, an unused compress type or data that does not expand to that size raises
// EkrBaseException 11276 (the receiver fails the message).
void krExpandPayload(uint8_t aCompressType, const uint8_t* aData, uint64_t aLength,
                     uint32_t aUncompressedSize, uint64_t aMaxSize, std::vector<uint8_t>& aTarget);
// The display text of aCompressType (empty for an unused or never used slot).
std::u16string krGetCompressorDescription(uint8_t aCompressType);

}  // namespace kr
