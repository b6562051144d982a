/*
 * Converts headers, error texts and login records to and from their wire bytes, and gathers
 * incoming bytes into frames. Error texts travel through the thread's last converted exception:
 * the sending side takes the text from there and the receiving side stores it there again. The
 * frame reader works in a cycle: ReceiveSpace says where bytes go, Received counts them and checks
 * the length once the header is in, and after a complete frame NextFrame starts over. Payload data
 * moves from the pooled block to a growing buffer only for frames above 64 KiB.
 */
#include "engine/transport/message_frame.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/cipher_blowfish_rc4.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/heap.h"
#include "engine/foundation/secure_wipe.h"
#include "engine/transport/wire_bytes.h"
#include "platform/codepage.h"
#include "platform/text.h"

namespace kr {

// Writes each field at a fixed offset, so struct padding and the host's byte order do not reach
// the wire. The offsets must stay in step with krDecodeHeader.
void krEncodeHeader(const TkrBaseHeader& aHeader, uint8_t* aOut) {
    krPutLE32(aOut + 0, aHeader.bhTransportID);
    krPutLE32(aOut + 4, aHeader.bhSessionID);
    aOut[8] = aHeader.bhVersion;
    aOut[9] = static_cast<uint8_t>(aHeader.bhThreadPriority);
    aOut[10] = aHeader.bhFlags;
    aOut[11] = aHeader.bhReserved3;
    krPutLE32(aOut + 12, aHeader.bhMsgID);
    krPutLE32(aOut + 16, aHeader.bhLength);
    krPutLE32(aOut + 20, aHeader.bhParts);
    // Low byte first: 10036 is 0x2734 and goes out as 0x34, 0x27.
    aOut[24] = static_cast<uint8_t>(aHeader.bhErrorCode);
    aOut[25] = static_cast<uint8_t>(aHeader.bhErrorCode >> 8);
    aOut[26] = aHeader.bhMsgType;
    aOut[27] = aHeader.bhCompressType;
    krPutLE32(aOut + 28, aHeader.bhUncompressedSize);
}

// Needs 32 readable bytes and judges none of the values; the length is checked by
// TkrFrameReader::Received.
TkrBaseHeader krDecodeHeader(const uint8_t* aIn) {
    TkrBaseHeader h;
    h.bhTransportID = krGetLE32(aIn + 0);
    h.bhSessionID = krGetLE32(aIn + 4);
    h.bhVersion = aIn[8];
    h.bhThreadPriority = static_cast<int8_t>(aIn[9]);
    h.bhFlags = aIn[10];
    h.bhReserved3 = aIn[11];
    h.bhMsgID = krGetLE32(aIn + 12);
    h.bhLength = krGetLE32(aIn + 16);
    h.bhParts = krGetLE32(aIn + 20);
    h.bhErrorCode = static_cast<uint16_t>(aIn[24] | aIn[25] << 8);
    h.bhMsgType = aIn[26];
    h.bhCompressType = aIn[27];
    h.bhUncompressedSize = krGetLE32(aIn + 28);
    return h;
}

// ---- Error texts ----

bool krTakeErrorTextBlock(uint8_t aVersion, uint32_t aErrorCode, std::vector<uint8_t>& aBlock,
                          uint8_t& aFlags) {
    aBlock.clear();
    if (aErrorCode == 0 || aVersion == 0) return false;
    uint32_t code = 0;
    std::u16string text;
    EkrBaseException::GetLastConvertedException(code, text);
    // A text that belongs to another error is not sent with this one, and it stays stored for the
    // thread.
    if (code != aErrorCode || text.empty()) return false;
    if (aVersion >= 2) {
        // The count is in UTF-16 units, not bytes: "abc" gives a count of 3 and a block of 4 + 6 =
        // 10 bytes.
        aBlock.resize(4 + text.size() * 2);
        krPutLE32(aBlock.data(), static_cast<uint32_t>(text.size()));
        for (size_t i = 0; i < text.size(); ++i) {
            aBlock[4 + 2 * i] = static_cast<uint8_t>(text[i]);
            aBlock[5 + 2 * i] = static_cast<uint8_t>(text[i] >> 8);
        }
        aFlags |= mhfErrorMessage | mhfErrorMessageIsUnicode;
    } else {
        // Converted before the block is sized, because the count must be that of the ANSI bytes,
        // which can differ from the number of UTF-16 units.
        const std::string ansi = os::Utf16ToCodePage(text, os::AnsiCodePage());
        aBlock.resize(4 + ansi.size());
        krPutLE32(aBlock.data(), static_cast<uint32_t>(ansi.size()));
        std::memcpy(aBlock.data() + 4, ansi.data(), ansi.size());
        aFlags |= mhfErrorMessage;
    }
    // Clearing the text keeps it from going out again with a later frame that has the same code.
    EkrBaseException::SetLastConvertedException(0, {});
    return true;
}

bool krReadErrorTextBlock(uint32_t aErrorCode, const uint8_t*& aData, uint64_t& aLength, bool aUnicode) {
    if (aLength < 4) return false;
    // Held in 64 bits so that doubling a count near 2^32 cannot wrap. The comparison with the
    // bytes present comes before the resize, so a huge count causes no huge allocation. On false,
    // aData and aLength are unchanged.
    const uint64_t count = krGetLE32(aData);
    const uint64_t needed = aUnicode ? count * 2 : count;
    if (aLength - 4 < needed) return false;
    const uint8_t* text = aData + 4;
    std::u16string message;
    if (aUnicode) {
        message.resize(count);
        for (uint64_t i = 0; i < count; ++i)
            message[i] = static_cast<char16_t>(text[2 * i] | text[2 * i + 1] << 8);
    } else {
        message = os::CodePageToUtf16(
            std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(count)),
            os::AnsiCodePage());
    }
    aData += 4 + needed;
    aLength -= 4 + needed;
    EkrBaseException::SetLastConvertedException(aErrorCode, message);
    return true;
}

// ---- Login record ----

TkrLoginData::~TkrLoginData() { krSecureWipe(Password); }

std::string_view krDefaultConnectionKey() noexcept {
    static constexpr char kKey[] = "KorvidDB connection key: shared by the engine's clients and servers";
    // sizeof includes the terminating zero, so more than 64 means at least 64 real characters and
    // the view stays inside the literal.
    static_assert(sizeof kKey > 64);
    return std::string_view(kKey, 64);
}

namespace {

// aField must have 256 bytes: one for the length, 255 for the text. The limit counts UTF-8 bytes,
// not characters, so 200 letters of two bytes each are refused. The temporary copy may be a
// password and is wiped on the refusal path as well.
void PutName(uint8_t* aField, std::u16string_view aName) {
    std::string utf8 = os::Utf16ToUtf8(aName);
    if (utf8.size() > 255) {
        krSecureWipe(utf8);
        throw EkrBaseException(DBIERR_INVALIDPARAM);
    }
    aField[0] = static_cast<uint8_t>(utf8.size());
    std::memcpy(aField + 1, utf8.data(), utf8.size());
    krSecureWipe(utf8);
}

// The length byte cannot exceed 255, so the view stays within the 256-byte field whatever the
// record holds.
std::u16string GetName(const uint8_t* aField, bool aUtf8) {
    const std::string_view bytes(reinterpret_cast<const char*>(aField + 1), aField[0]);
    return aUtf8 ? os::Utf8ToUtf16(bytes) : os::CodePageToUtf16(bytes, os::AnsiCodePage());
}

}  // namespace

void krBuildLoginRecord(TkrBlowFishRC4& aCipher, std::u16string_view aUserName, std::u16string_view aPassword,
                        int32_t aTimeOut, int32_t aClientVersion, uint8_t* aRecord) {
    // Zeroes the space behind short names, so no earlier contents of the caller's buffer are sent.
    std::memset(aRecord, 0, krLoginRecordSize);
    PutName(aRecord, aUserName);
    PutName(aRecord + 256, aPassword);
    krPutLE32(aRecord + 512, static_cast<uint32_t>(aTimeOut));
    krPutLE32(aRecord + 516, static_cast<uint32_t>(aClientVersion));
    uint32_t ivL = 0;
    uint32_t ivR = 0;
    aCipher.RandomIV(ivL, ivR);
    // The vector stays in clear, behind the enciphered 520 bytes, because the receiver must set it
    // before it can decipher them.
    krPutLE32(aRecord + 520, ivL);
    krPutLE32(aRecord + 524, ivR);
    aCipher.Encode(aRecord, krLoginEncipheredSize);
    aCipher.Final(aRecord + 528);
}

uint32_t krOpenLoginRecord(TkrBlowFishRC4& aCipher, const uint8_t* aRecord, uint64_t aLength, TkrMsgID aMsgID,
                           TkrLoginData& aData) {
    if (aLength != krLoginRecordSize || aMsgID != 1) return DBIERR_INVALIDPARAM;
    uint8_t plain[krLoginEncipheredSize];
    std::memcpy(plain, aRecord, sizeof plain);
    // The order mirrors the building side: vector, then the 520 bytes, then Final, whose value
    // depends on what was processed before it.
    aCipher.ResetIV(krGetLE32(aRecord + 520), krGetLE32(aRecord + 524));
    aCipher.Decode(plain, sizeof plain);
    uint8_t mac[8];
    aCipher.Final(mac);
    // Collects the differences of all eight bytes and tests them once, so the loop does not end
    // early at the first mismatch. aData is filled only after a match.
    uint8_t difference = 0;
    for (int i = 0; i < 8; ++i) difference |= static_cast<uint8_t>(mac[i] ^ aRecord[528 + i]);
    uint32_t result = DBIERR_INVALIDUSRPASS;
    if (difference == 0) {
        aData.TimeOut = static_cast<int32_t>(krGetLE32(plain + 512));
        aData.ClientVersion = static_cast<int32_t>(krGetLE32(plain + 516));
        // The version is read ahead of the names because it decides how their bytes are decoded:
        // 30900 and above means UTF-8, below it ANSI.
        const bool utf8 = aData.ClientVersion >= krLoginUtf8Version;
        aData.UserName = GetName(plain, utf8);
        aData.Password = GetName(plain + 256, utf8);
        result = 0;
    }
    // Clears the deciphered password from the stack, whether or not the check value matched.
    krSecureWipe(plain, sizeof plain);
    return result;
}

// ---- Frame reader ----

TkrFrameReader::TkrFrameReader(uint64_t aMaxMessageSize)
    : frMaxMessageSize(std::max<uint64_t>(aMaxMessageSize, krPooledFrameSize)),
      frBlock(static_cast<uint8_t*>(BlockPools[4].Alloc())) {}

// The block must go back to the pool the constructor took it from, BlockPools[4].
TkrFrameReader::~TkrFrameReader() {
    void* block = frBlock;
    frBlock = nullptr;
    BlockPools[4].Dispose(block);
}

const uint8_t* TkrFrameReader::Payload() const noexcept {
    return (frInLarge ? frLarge.data() : frBlock) + krHeaderSize;
}

// Once a frame is complete the space is empty until NextFrame is called. The span is good for one
// receive only, since the next call may resize and move the large buffer.
std::span<uint8_t> TkrFrameReader::ReceiveSpace() {
    if (frFilled < krHeaderSize) return {frBlock + frFilled, krHeaderSize - frFilled};
    const uint64_t wanted = frHeader.bhLength - frFilled;
    if (!frInLarge) return {frBlock + frFilled, static_cast<size_t>(wanted)};
    // A large frame's buffer grows by at most one block per receive, with what arrives.
    const uint64_t step = std::min<uint64_t>(wanted, krPooledFrameSize);
    // For a 200000-byte frame the first step grows the buffer to 32 + 65536 bytes. If just 1000
    // arrive, the next call grows it to 1032 + 65536, so memory follows the data and not the
    // announced length.
    if (frLarge.size() < frFilled + step) frLarge.resize(static_cast<size_t>(frFilled + step));
    return {frLarge.data() + frFilled, static_cast<size_t>(step)};
}

// aCount must not exceed the last ReceiveSpace. As that space ends at byte 32 while the header is
// incomplete, the header is decoded exactly once per frame.
bool TkrFrameReader::Received(size_t aCount) {
    const bool inHeader = frFilled < krHeaderSize;
    frFilled += aCount;
    if (inHeader && frFilled == krHeaderSize) {
        frHeader = krDecodeHeader(frBlock);
        const uint64_t length = frHeader.bhLength;
        if (length < krHeaderSize)
            throw EkrBaseException(DBIERR_SERVERCOMMLOST, u"Frame shorter than its header (%d bytes)",
                                   {static_cast<int64_t>(length)});
        // A frame of exactly 65536 bytes still fits the pooled block. The length is judged here,
        // before any payload byte is accepted.
        if (length > krPooledFrameSize) {
            if (!frLargeAllowed || length > frMaxMessageSize)
                throw EkrBaseException(DBIERR_SERVERCOMMLOST, u"Frame of %d bytes refused on this connection",
                                       {static_cast<int64_t>(length)});
            frInLarge = true;
            // The header is copied along so that frFilled and the payload offset mean the same in
            // both buffers.
            frLarge.assign(frBlock, frBlock + krHeaderSize);
        }
    }
    // A frame of 32 bytes is complete with its header. The first condition matters before any
    // header has arrived: bhLength is then 0 and would equal an frFilled of 0.
    frComplete = frFilled >= krHeaderSize && frFilled == frHeader.bhLength;
    return frComplete;
}

void TkrFrameReader::NextFrame() noexcept {
    frFilled = 0;
    frComplete = false;
    if (frInLarge) {
        frInLarge = false;
        // Swapping with an empty vector gives the memory back, whereas clear() would keep the
        // capacity for the life of the connection.
        std::vector<uint8_t>().swap(frLarge);
    }
}

}  // namespace kr
