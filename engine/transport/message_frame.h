#pragma once
// The message frame of the stream transports. Every message is a 32-byte header (little-endian), an
// optional error-text block and an optional payload:
//
//   0 transport id  4 session id  8 version  9 thread priority  10 flags  11 reserved  12 message id
//   16 total length  20 part count  24 16-bit error code  26 message type  27 compress type
//   28 uncompressed size (0: payload not compressed)
//
// The error-text block (version >= 1 with mhfErrorMessage) is a 32-bit character count and the text,
// UTF-16 with mhfErrorMessageIsUnicode, else ANSI. The login record (payload of type 20) is 536 bytes:
// two length-prefixed 256-byte names, time-out, client version (bytes 0..519 enciphered with the
// connection cipher), the initialisation vector at 520 and the cipher's check value at 528.
//
// TkrFrameReader takes a connection's incoming bytes apart into frames within fixed bounds: frames up
// to 64 KiB live in a pooled block, larger ones only where the connection allows them and never above
// the maximum message size, in a buffer that grows with the bytes that actually arrive.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/transport/transport_types.h"

namespace kr {

class TkrBlowFishRC4;

inline constexpr uint32_t krHeaderSize = 32;
// The largest frame a connection reads into its pooled block.
inline constexpr uint64_t krPooledFrameSize = 65536;
// Default of the MaxMessageSize setting: no frame and no expanded payload is larger.
inline constexpr uint64_t krDefaultMaxMessageSize = uint64_t{256} << 20;
// The header version a client writes.
inline constexpr uint8_t krClientHeaderVersion = 2;
// Transport ids of frames the server sends over a callback connection.
inline constexpr TkrTransportID krCallbackTransportID = 0xFFFFFFFF;

enum TkrMessageType : uint8_t {
    krMsgRequest = 1,
    krMsgReply = 2,
    krMsgPost = 3,
    krMsgConnect = 10,
    krMsgConnectAnswer = 11,
    krMsgAttach = 12,
    krMsgLogin = 20,
    krMsgLoginAnswer = 21,
    krMsgCloseSession = 22,
    krMsgSetAsCallback = 30,
    krMsgSetAsCallbackAnswer = 31,
    krMsgHeartbeat = 254,
    krMsgError = 255,
};

inline constexpr uint8_t mhfErrorMessage = 0x01;
inline constexpr uint8_t mhfErrorMessageIsUnicode = 0x02;

struct TkrBaseHeader {
    TkrTransportID bhTransportID = 0;
    TkrSessionID bhSessionID = 0;
    uint8_t bhVersion = 0;
    int8_t bhThreadPriority = 0;
    uint8_t bhFlags = 0;
    uint8_t bhReserved3 = 0;
    TkrMsgID bhMsgID = 0;
    uint32_t bhLength = 0;
    uint32_t bhParts = 0;
    uint16_t bhErrorCode = 0;
    uint8_t bhMsgType = 0;
    uint8_t bhCompressType = 0;
    uint32_t bhUncompressedSize = 0;
};

void krEncodeHeader(const TkrBaseHeader& aHeader, uint8_t* aOut);
TkrBaseHeader krDecodeHeader(const uint8_t* aIn);

// ---- Error texts ----

// The error-text block a frame with aErrorCode and header version aVersion carries: the thread's last
// converted exception when its code is aErrorCode and its text is not empty (UTF-16 from version 2, ANSI
// for version 1; nothing for version 0). Sets aFlags and clears the thread's last converted exception
// when a block is made; answers false (aBlock empty) otherwise.
bool krTakeErrorTextBlock(uint8_t aVersion, uint32_t aErrorCode, std::vector<uint8_t>& aBlock,
                          uint8_t& aFlags);
// Takes the error-text block off the front of a payload and stores it as the thread's last converted
// exception for aErrorCode; false when the block is cut short.
bool krReadErrorTextBlock(uint32_t aErrorCode, const uint8_t*& aData, uint64_t& aLength, bool aUnicode);

// ---- Login record ----

inline constexpr uint32_t krLoginRecordSize = 536;
inline constexpr uint32_t krLoginEncipheredSize = 520;
// The version from which names are UTF-8 (before it, ANSI text).
inline constexpr int32_t krLoginUtf8Version = 30900;

struct TkrLoginData {
    std::u16string UserName;
    std::u16string Password;
    int32_t TimeOut = 0;
    int32_t ClientVersion = 0;
    ~TkrLoginData();
};

// The 64-byte connection key both ends use unless configured otherwise.
std::string_view krDefaultConnectionKey() noexcept;

// Builds the record with a fresh random vector (the caller holds the cipher's lock). Names are UTF-8;
// one longer than 255 bytes raises 9986.
void krBuildLoginRecord(TkrBlowFishRC4& aCipher, std::u16string_view aUserName, std::u16string_view aPassword,
                        int32_t aTimeOut, int32_t aClientVersion, uint8_t* aRecord);
// Checks and opens a received record (the caller holds the cipher's lock): 9986 unless it is exactly
// 536 bytes in a frame with message id 1, 10036 when the check value does not match, else 0 with aData.
uint32_t krOpenLoginRecord(TkrBlowFishRC4& aCipher, const uint8_t* aRecord, uint64_t aLength, TkrMsgID aMsgID,
                           TkrLoginData& aData);

// ---- Frame reader ----

class TkrFrameReader {
  public:
    explicit TkrFrameReader(uint64_t aMaxMessageSize = krDefaultMaxMessageSize);
    ~TkrFrameReader();
    TkrFrameReader(const TkrFrameReader&) = delete;
    TkrFrameReader& operator=(const TkrFrameReader&) = delete;

    // Frames above 64 KiB are taken only once allowed (after a login on the connection).
    void SetLargeFramesAllowed(bool aValue) noexcept { frLargeAllowed = aValue; }
    bool LargeFramesAllowed() const noexcept { return frLargeAllowed; }

    // Where the next bytes go: never more than the current frame still needs (the header first).
    std::span<uint8_t> ReceiveSpace();
    // Counts aCount bytes put into ReceiveSpace; true once a whole frame is there. A frame the connection
    // must not take (length below 32, above 64 KiB when not allowed, above the maximum) raises 11276.
    bool Received(size_t aCount);
    // The complete frame (valid until NextFrame).
    const TkrBaseHeader& Header() const noexcept { return frHeader; }
    const uint8_t* Payload() const noexcept;
    uint64_t PayloadLength() const noexcept { return frHeader.bhLength - uint64_t{krHeaderSize}; }
    // Forgets the frame; a large buffer is given back.
    void NextFrame() noexcept;
    // Bytes held by the reader beyond its pooled block.
    size_t LargeBufferSize() const noexcept { return frLarge.capacity(); }

    // Takes aLength bytes apart, calling aOnFrame(reader) for every complete frame.
    template <class F>
    void Feed(const uint8_t* aData, size_t aLength, F&& aOnFrame) {
        while (aLength > 0) {
            const std::span<uint8_t> space = ReceiveSpace();
            const size_t n = std::min(space.size(), aLength);
            std::copy(aData, aData + n, space.data());
            aData += n;
            aLength -= n;
            if (Received(n)) {
                aOnFrame(*this);
                NextFrame();
            }
        }
    }

  private:
    uint64_t frMaxMessageSize;
    // Set from the thread that logs a session in, read by the connection's reader.
    std::atomic<bool> frLargeAllowed{false};
    uint8_t* frBlock = nullptr;  // pooled 64 KiB block
    std::vector<uint8_t> frLarge;
    bool frInLarge = false;
    uint64_t frFilled = 0;  // bytes of the current frame received, header included
    TkrBaseHeader frHeader;
    bool frComplete = false;
};

}  // namespace kr
