/*
 * Keeps a table of compressors by type number and supplies ten of them: nine zlib levels and a
 * run-length coder. A static object registers these at program start. Receivers call
 * krExpandPayload, which checks the announced size and type, finds the compressor without a lock
 * and turns its failures into a communication error. The zlib functions work on streams that
 * belong to the calling thread, so they need no locking. A compressor reports data that did not
 * shrink by a result not below the plain size, while decompression must give exactly the announced
 * size.
 */
#include "engine/transport/compressors.h"

#include <zlib.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "engine/foundation/errors.h"
#include "platform/format.h"
#include "platform/text.h"

namespace kr {

namespace {

// Types 1 to 255 use slots 0 to 254; type 0 has no slot. The entries are atomic so that a lookup
// never waits for a registration.
std::array<std::atomic<const TkrCompressorClass*>, 255> gCompressors{};
std::array<std::u16string, 255> gDescriptions;
std::mutex gDescriptionsLock;

std::u16string ZlibText(int aStatus) { return os::AsciiToUtf16(zError(aStatus)); }

// The zlib streams of a thread, made once and reset for every buffer: setting a deflate stream up
// allocates about 256 KiB, and allocating and freeing that for every message costs more than the
// compression of a small one.
class ThreadStreams {
  public:
    ~ThreadStreams() {
        for (size_t i = 0; i < tsDeflaters.size(); ++i)
            if (tsDeflaterMade[i]) deflateEnd(&tsDeflaters[i]);
        if (tsInflaterMade) inflateEnd(&tsInflater);
    }
    // Levels 1 to 9 each have the slot of their number, so a thread pays only for the levels it
    // uses. The stream returned has its totals at zero; the caller sets the buffers.
    z_stream& Deflater(int aLevel) {
        const size_t i = static_cast<size_t>(aLevel < 0 ? 0 : aLevel);
        if (!tsDeflaterMade[i]) {
            // Zeroed allocator fields make zlib use its default allocation functions.
            tsDeflaters[i] = z_stream{};
            const int status = deflateInit(&tsDeflaters[i], aLevel);
            if (status < 0) throw EzCompressionError(ZlibText(status));
            // Set only after success, so a failed set-up is tried again at the next call and the
            // destructor never ends a stream that was not made.
            tsDeflaterMade[i] = true;
        } else if (const int status = deflateReset(&tsDeflaters[i]); status < 0) {
            throw EzCompressionError(ZlibText(status));
        }
        return tsDeflaters[i];
    }
    z_stream& Inflater() {
        if (!tsInflaterMade) {
            tsInflater = z_stream{};
            const int status = inflateInit(&tsInflater);
            if (status < 0) throw EzDecompressionError(ZlibText(status));
            tsInflaterMade = true;
        } else if (const int status = inflateReset(&tsInflater); status < 0) {
            throw EzDecompressionError(ZlibText(status));
        }
        return tsInflater;
    }

  private:
    std::array<z_stream, 10> tsDeflaters{};
    std::array<bool, 10> tsDeflaterMade{};
    z_stream tsInflater{};
    bool tsInflaterMade = false;
};

ThreadStreams& Streams() {
    // Built at a thread's first use and released when that thread ends; the reference must not be
    // handed to another thread.
    thread_local ThreadStreams streams;
    return streams;
}

// If 100 bytes would need 101 compressed, deflate fills the target and returns without
// Z_STREAM_END, and the result is 0xFFFFFFFF. The target then holds an unfinished stream that must
// not be used.
uint32_t ZipCompress(int aLevel, const void* aSource, void* aTarget, uint32_t aSize) {
    z_stream& stream = Streams().Deflater(aLevel);
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(aSource));
    stream.avail_in = aSize;
    stream.next_out = static_cast<Bytef*>(aTarget);
    stream.avail_out = aSize;  // no more than the plain size: a longer result is useless
    const int status = deflate(&stream, Z_FINISH);
    const uint32_t produced = static_cast<uint32_t>(stream.total_out);
    if (status < 0 && status != Z_BUF_ERROR) throw EzCompressionError(ZlibText(status));
    // Output space ran out (or no progress was possible): the data did not shrink.
    if (status != Z_STREAM_END) return 0xFFFFFFFFu;
    return produced;
}

void ZipUncompress(const void* aSource, void* aTarget, uint32_t aSourceSize, uint32_t aTargetSize) {
    z_stream& stream = Streams().Inflater();
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(aSource));
    stream.avail_in = aSourceSize;
    stream.next_out = static_cast<Bytef*>(aTarget);
    stream.avail_out = aTargetSize;
    // One call is enough, because the whole input and the whole target are given at once.
    const int status = inflate(&stream, Z_NO_FLUSH);
    const uLong produced = stream.total_out;
    // Z_BUF_ERROR is let through here because the next test rejects it with the text about space.
    if (status < 0 && status != Z_BUF_ERROR) throw EzDecompressionError(ZlibText(status));
    // A stream that does not end inside the target, or ends short of it, does not match its header.
    if (status != Z_STREAM_END || produced != aTargetSize)
        throw EzDecompressionError(u"Not enough space to uncompress buffer");
}

// The table entries are plain function pointers without a level parameter, so each level gets a
// function of its own.
template <int Level>
uint32_t ZipCompressLevel(const void* aSource, void* aTarget, uint32_t aSize) {
    return ZipCompress(Level, aSource, aTarget, aSize);
}

// Starts a run of three bytes: this mark, the count and the value. A data byte of the same value
// is written as a run even when it stands alone, so the reader never takes data for a mark.
constexpr uint8_t kRleEscape = 0x83;

// Four bytes 41 become 83 04 41, two stay 41 41, and a single 83 becomes 83 01 83. Runs shorter
// than 3 are copied because the coded form would be longer.
uint32_t RleCompress(const void* aSource, void* aTarget, uint32_t aSize) {
    const auto* in = static_cast<const uint8_t*>(aSource);
    auto* out = static_cast<uint8_t*>(aTarget);
    uint32_t p = 0;
    uint32_t q = 0;
    while (p < aSize && q < aSize) {
        const uint8_t v = in[p];
        // The count has to fit one byte, so a run of 300 is written as 255 and 45.
        const uint32_t limit = std::min<uint32_t>(255, aSize - p);
        uint32_t n = 1;
        while (n < limit && in[p + n] == v) ++n;
        if (v == kRleEscape || n > 2) {
            out[q++] = kRleEscape;
            out[q++] = static_cast<uint8_t>(n);
            out[q++] = v;
        } else {
            for (uint32_t k = 0; k < n; ++k) out[q++] = v;
        }
        p += n;
    }
    // If the loop stopped before the input was used up, q is at least aSize, which tells the
    // caller that nothing was gained.
    return q;
}

// Throughout the loop q never exceeds aTargetSize and p stays below aSourceSize at each test, so
// the subtractions in the checks cannot wrap.
void RleUncompress(const void* aSource, void* aTarget, uint32_t aSourceSize, uint32_t aTargetSize) {
    const auto* in = static_cast<const uint8_t*>(aSource);
    auto* out = static_cast<uint8_t*>(aTarget);
    uint32_t p = 0;
    uint32_t q = 0;
    while (p < aSourceSize) {
        if (in[p] == kRleEscape) {
            // A mark needs its count and value behind it; without this test a cut-off run would be
            // read past the end of the source.
            if (aSourceSize - p < 3) throw EzDecompressionError(u"Run-length data ends inside a run");
            const uint32_t n = in[p + 1];
            if (n > aTargetSize - q) throw EzDecompressionError(u"Not enough space to uncompress buffer");
            std::memset(out + q, in[p + 2], n);
            q += n;
            p += 3;
        } else {
            if (q == aTargetSize) throw EzDecompressionError(u"Not enough space to uncompress buffer");
            out[q++] = in[p++];
        }
    }
    if (q != aTargetSize)
        throw EzDecompressionError(u"Run-length data is shorter than its uncompressed size");
}

[[noreturn]] void RegisterFailed(std::u16string_view aText) { throw EkrCompressorException(aText); }

// The type numbers given here travel with the payloads, so changing one breaks the exchange with a
// peer that uses the old number. zlib level k is type k, and run-length coding is type 10.
struct StandardCompressors {
    StandardCompressors() {
        static const char16_t* const kZipNames[9] = {u"zLib (1) Best speed",
                                                     u"zLib (2)",
                                                     u"zLib (3)",
                                                     u"zLib (4)",
                                                     u"zLib (5)",
                                                     u"zLib (6)",
                                                     u"zLib (7)",
                                                     u"zLib (8)",
                                                     u"zLib (9) Best Compression"};
        for (int k = 0; k < 9; ++k)
            krRegisterCompressor(&TkrZipCompressorLevels[k], static_cast<uint8_t>(k + 1), kZipNames[k]);
        krRegisterCompressor(&TkrRleCompressor, 10, u"RLE");
    }
    ~StandardCompressors() {
        krUnregisterCompressor(&TkrRleCompressor);
        for (int k = 8; k >= 0; --k) krUnregisterCompressor(&TkrZipCompressorLevels[k]);
    }
};

}  // namespace

// The position counts: entry k holds level k + 1 and is registered under that type. Decompression
// is the same for all nine, since a zlib stream can be read without knowing its level.
const TkrCompressorClass TkrZipCompressorLevels[9] = {
    {"TkrZipCompressor1", ZipCompressLevel<1>, ZipUncompress},
    {"TkrZipCompressor2", ZipCompressLevel<2>, ZipUncompress},
    {"TkrZipCompressor3", ZipCompressLevel<3>, ZipUncompress},
    {"TkrZipCompressor4", ZipCompressLevel<4>, ZipUncompress},
    {"TkrZipCompressor5", ZipCompressLevel<5>, ZipUncompress},
    {"TkrZipCompressor6", ZipCompressLevel<6>, ZipUncompress},
    {"TkrZipCompressor7", ZipCompressLevel<7>, ZipUncompress},
    {"TkrZipCompressor8", ZipCompressLevel<8>, ZipUncompress},
    {"TkrZipCompressor9", ZipCompressLevel<9>, ZipUncompress},
};
const TkrCompressorClass TkrRleCompressor{"TkrRleCompressor", RleCompress, RleUncompress};

void krRegisterCompressor(const TkrCompressorClass* aClass, uint8_t aCompressType,
                          std::u16string_view aDescription) {
    if (aCompressType == 0 || aClass == nullptr) throw EkrCompressorException(DBIERR_INVALIDPARAM);
    const TkrCompressorClass* expected = nullptr;
    std::lock_guard guard(gDescriptionsLock);
    // Fills the slot only if it is empty, so registering a type twice fails even for the same
    // class. The lock is held until the description is stored too.
    if (!gCompressors[aCompressType - 1].compare_exchange_strong(expected, aClass))
        RegisterFailed(u"Compressor already registered");
    gDescriptions[aCompressType - 1] = std::u16string(aDescription);
}

void krUnregisterCompressor(const TkrCompressorClass* aClass) noexcept {
    for (auto& slot : gCompressors) {
        // Set anew for each slot, because a failed exchange overwrites it with the slot's content.
        // Every slot holding aClass is emptied; the others stay as they are.
        const TkrCompressorClass* expected = aClass;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

const TkrCompressorClass* krGetCompressor(uint8_t aCompressType) noexcept {
    // The acquire load pairs with the store made at registration, so a caller that sees the
    // pointer also sees the finished class behind it.
    return aCompressType == 0 ? nullptr : gCompressors[aCompressType - 1].load(std::memory_order_acquire);
}

void krExpandPayload(uint8_t aCompressType, const uint8_t* aData, uint64_t aLength,
                     uint32_t aUncompressedSize, uint64_t aMaxSize, std::vector<uint8_t>& aTarget) {
    // Tested before the resize, so that an announced size above the limit never leads to an
    // allocation.
    if (aUncompressedSize > aMaxSize)
        throw EkrBaseException(DBIERR_SERVERCOMMLOST, u"Compressed payload announces %d bytes",
                               {static_cast<int64_t>(aUncompressedSize)});
    const TkrCompressorClass* compressor = krGetCompressor(aCompressType);
    if (compressor == nullptr)
        throw EkrBaseException(DBIERR_SERVERCOMMLOST, u"Unknown CompressType \"%d\"",
                               {static_cast<int32_t>(aCompressType)});
    if (aLength > 0xFFFFFFFFu) throw EkrBaseException(DBIERR_SERVERCOMMLOST);
    // The target is resized before decompression, so after a failure it may hold partial output;
    // callers should use it only when no exception is thrown.
    aTarget.resize(aUncompressedSize);
    try {
        compressor->Uncompress(aData, aTarget.data(), static_cast<uint32_t>(aLength), aUncompressedSize);
    } catch (const EzLibError& e) {
        throw EkrBaseException(DBIERR_SERVERCOMMLOST, e.Message());
    }
}

std::u16string krGetCompressorDescription(uint8_t aCompressType) {
    if (aCompressType == 0) return {};
    std::lock_guard guard(gDescriptionsLock);
    return gDescriptions[aCompressType - 1];
}

namespace {
// Defined last in the file on purpose: the tables above are then built before it registers and
// still exist when its destructor unregisters.
const StandardCompressors gStandardCompressors;
}

}  // namespace kr
