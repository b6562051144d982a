/*
 * Pins down the byte layout and the refusal rules of the message frame code: the 32-byte header,
 * the error text block, the login record and the reader that cuts a byte stream into frames.
 * Expected bytes are mostly written out by hand, so a change made alike in writer and reader still
 * fails here. The login tests share a fixture with a client and a server cipher on the same key,
 * and the reader tests build their input with a small frame helper. The error text tests work
 * through static last-exception state, which has to be cleared afterwards.
 */
#include "engine/transport/message_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/foundation/cipher_blowfish_rc4.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "platform/codepage.h"
#include "platform/text.h"

namespace kr {
namespace {

using Bytes = std::vector<uint8_t>;

// Nearly every byte gets its own value, so a swapped field or a wrong byte order shows up at once.
// Numbers are little-endian: 0x04030201 goes out as 01 02 03 04, and the signed priority -15
// becomes the single byte F1. Byte 11, after the flags, stays zero.
TEST(MessageFrame, HeaderFieldsSitAtTheirOffsets) {
    TkrBaseHeader h;
    h.bhTransportID = 0x04030201;
    h.bhSessionID = 0x08070605;
    h.bhVersion = 2;
    h.bhThreadPriority = -15;
    h.bhFlags = mhfErrorMessage | mhfErrorMessageIsUnicode;
    h.bhMsgID = 0x0C0B0A09;
    h.bhLength = 0x100F0E0D;
    h.bhParts = 0x14131211;
    h.bhErrorCode = 0x2C4C;
    h.bhMsgType = krMsgLoginAnswer;
    h.bhCompressType = 10;
    h.bhUncompressedSize = 0x1C1B1A19;
    uint8_t out[krHeaderSize];
    krEncodeHeader(h, out);
    const Bytes expected{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x02, 0xF1, 0x03,
                         0x00, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12,
                         0x13, 0x14, 0x4C, 0x2C, 21,   10,   0x19, 0x1A, 0x1B, 0x1C};
    EXPECT_EQ(Bytes(out, out + krHeaderSize), expected);
    const TkrBaseHeader back = krDecodeHeader(out);
    EXPECT_EQ(back.bhTransportID, h.bhTransportID);
    EXPECT_EQ(back.bhThreadPriority, -15);
    EXPECT_EQ(back.bhErrorCode, 0x2C4C);
    EXPECT_EQ(back.bhUncompressedSize, h.bhUncompressedSize);
}

TEST(MessageFrame, ErrorTextTravelsOnlyWithItsOwnCode) {
    Bytes block;
    uint8_t flags = 0;
    EkrBaseException::SetLastConvertedException(9990, u"Gone \u00E9");
    // A refused take must leave the stored text in place, because the take with the right code
    // below still expects it.
    EXPECT_FALSE(krTakeErrorTextBlock(2, 9986, block, flags)) << "another code carries no text";
    EXPECT_FALSE(krTakeErrorTextBlock(0, 9990, block, flags)) << "version 0 carries no text";
    ASSERT_TRUE(krTakeErrorTextBlock(2, 9990, block, flags));
    EXPECT_EQ(flags, mhfErrorMessage | mhfErrorMessageIsUnicode);
    // The block is a four-byte count followed by the text. The count is in characters, not bytes:
    // six UTF-16 units give 6 and then twelve bytes.
    EXPECT_EQ(block, (Bytes{6, 0, 0, 0, 'G', 0, 'o', 0, 'n', 0, 'e', 0, ' ', 0, 0xE9, 0}));
    EXPECT_FALSE(krTakeErrorTextBlock(2, 9990, block, flags)) << "taken once";

    EkrBaseException::SetLastConvertedException(9990, u"ansi");
    // Starting from zero shows that version 1 sets the message bit alone and sends one byte per
    // character.
    flags = 0;
    ASSERT_TRUE(krTakeErrorTextBlock(1, 9990, block, flags));
    EXPECT_EQ(flags, mhfErrorMessage);
    EXPECT_EQ(block, (Bytes{4, 0, 0, 0, 'a', 'n', 's', 'i'}));

    Bytes payload{3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 0x77};
    const uint8_t* data = payload.data();
    uint64_t length = payload.size();
    // Reading moves the pointer and shortens the length past the block: 4 bytes of count and 6 of
    // text leave 1 of the 11 bytes, the 0x77.
    ASSERT_TRUE(krReadErrorTextBlock(11276, data, length, true));
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(*data, 0x77);
    uint32_t code = 0;
    std::u16string text;
    EkrBaseException::GetLastConvertedException(code, text);
    EXPECT_EQ(code, 11276u);
    EXPECT_EQ(text, u"abc");
    // The cuts stand for no data at all, a count broken off after three bytes, and a text one byte
    // short of the ten that the block needs.
    for (uint64_t cut : {0, 3, 9}) {
        data = payload.data();
        length = cut;
        EXPECT_FALSE(krReadErrorTextBlock(11276, data, length, true)) << cut;
    }
    // Clears the stored exception so that this text cannot turn up in a later test.
    EkrBaseException::SetLastConvertedException(0, {});
}

// The two ciphers have equal keys but separate running state, as on two ends of a connection.
// GoogleTest builds a new fixture for each test, so no cipher state carries over.
class LoginRecord : public ::testing::Test {
  protected:
    TkrBlowFishRC4 Client{krDefaultConnectionKey()};
    TkrBlowFishRC4 Server{krDefaultConnectionKey()};
    uint8_t Record[krLoginRecordSize];
};

TEST_F(LoginRecord, LayoutAndCheckValue) {
    krBuildLoginRecord(Client, u"admin", u"pw", 3000, 45015, Record);
    uint32_t l = 0, r = 0;
    std::memcpy(&l, Record + 520, 4);
    std::memcpy(&r, Record + 524, 4);
    uint8_t plain[krLoginEncipheredSize];
    std::memcpy(plain, Record, sizeof plain);
    // The vector travels unenciphered at offset 520 and must be loaded before decoding. Final
    // comes after the whole decode, since it yields the check value compared with bytes 528 to
    // 535.
    Server.ResetIV(l, r);
    Server.Decode(plain, sizeof plain);
    EXPECT_EQ(Bytes(plain, plain + 6), (Bytes{5, 'a', 'd', 'm', 'i', 'n'}));
    EXPECT_EQ(Bytes(plain + 256, plain + 259), (Bytes{2, 'p', 'w'}));
    // 3000 is 0x0BB8 and 45015 is 0xAFD7, each stored as four little-endian bytes behind the two
    // 256-byte text fields.
    EXPECT_EQ(Bytes(plain + 512, plain + 520), (Bytes{0xB8, 0x0B, 0, 0, 0xD7, 0xAF, 0, 0}));
    uint8_t mac[8];
    Server.Final(mac);
    EXPECT_EQ(0, std::memcmp(mac, Record + 528, 8));

    uint8_t again[krLoginRecordSize];
    krBuildLoginRecord(Client, u"admin", u"pw", 3000, 45015, again);
    EXPECT_NE(0, std::memcmp(again + 520, Record + 520, 8)) << "a fresh vector for every login";
}

TEST_F(LoginRecord, OpeningChecksSizeMessageIdAndKey) {
    krBuildLoginRecord(Client, u"admin", u"secret", 5000, 45015, Record);
    TkrLoginData data;
    EXPECT_EQ(krOpenLoginRecord(Server, Record, 535, 1, data), DBIERR_INVALIDPARAM);
    EXPECT_EQ(krOpenLoginRecord(Server, Record, 537, 1, data), DBIERR_INVALIDPARAM);
    EXPECT_EQ(krOpenLoginRecord(Server, Record, 536, 0, data), DBIERR_INVALIDPARAM);
    TkrBlowFishRC4 other(std::string(64, 'x'));
    EXPECT_EQ(krOpenLoginRecord(other, Record, 536, 1, data), DBIERR_INVALIDUSRPASS);
    uint8_t flipped[krLoginRecordSize];
    std::memcpy(flipped, Record, sizeof flipped);
    // Byte 300 lies in the password field behind the seven bytes that "secret" and its length take
    // up, so damage to mere filler has to be noticed too.
    flipped[300] ^= 1;
    EXPECT_EQ(krOpenLoginRecord(Server, flipped, 536, 1, data), DBIERR_INVALIDUSRPASS);
    // Succeeds with the same Server object that has just refused a record, so a failed opening
    // must not spoil the cipher for the next one.
    ASSERT_EQ(krOpenLoginRecord(Server, Record, 536, 1, data), 0u);
    EXPECT_EQ(data.UserName, u"admin");
    EXPECT_EQ(data.Password, u"secret");
    EXPECT_EQ(data.TimeOut, 5000);
    EXPECT_EQ(data.ClientVersion, 45015);
}

TEST_F(LoginRecord, NamesAreUtf8FromVersion30900) {
    const std::u16string name = u"J\u00FCrgen";
    const std::string utf8 = os::Utf16ToUtf8(name);
    for (int32_t version : {30899, 30900}) {
        krBuildLoginRecord(Client, name, u"p", 0, version, Record);
        TkrLoginData data;
        ASSERT_EQ(krOpenLoginRecord(Server, Record, 536, 1, data), 0u);
        // Below 30900 the reader takes the name's bytes as ANSI text, so the expected value is the
        // UTF-8 form read through the ANSI code page.
        EXPECT_EQ(data.UserName, version == 30900 ? name : os::CodePageToUtf16(utf8, os::AnsiCodePage()))
            << version;
    }
    // The length prefix is one byte, so 255 is the longest name; 256 must throw rather than be cut
    // or wrap to 0.
    EXPECT_THROW(krBuildLoginRecord(Client, std::u16string(256, u'a'), u"p", 0, 45015, Record),
                 EkrBaseException);
}

// Builds a frame whose header announces aLength. The buffer never gets smaller than a header, so
// even the invalid length 31 can be encoded.
Bytes Frame(uint32_t aLength, uint8_t aType = krMsgRequest) {
    TkrBaseHeader h;
    h.bhLength = aLength;
    h.bhMsgType = aType;
    Bytes bytes(aLength >= krHeaderSize ? aLength : krHeaderSize, 0x5A);
    krEncodeHeader(h, bytes.data());
    return bytes;
}

TEST(FrameReader, SplitsFramesFedInPieces) {
    Bytes stream = Frame(32);
    const Bytes second = Frame(40);
    stream.insert(stream.end(), second.begin(), second.end());
    TkrFrameReader reader;
    std::vector<uint64_t> payloads;
    // The 72 bytes arrive as ten pieces of 7 and one of 2. The fifth piece, bytes 28 to 34, ends
    // the first header and starts the second, so the reader must keep partial headers between
    // calls.
    for (size_t i = 0; i < stream.size(); i += 7)
        reader.Feed(stream.data() + i, std::min<size_t>(7, stream.size() - i),
                    [&](TkrFrameReader& r) { payloads.push_back(r.PayloadLength()); });
    EXPECT_EQ(payloads, (std::vector<uint64_t>{0, 8}));
}

TEST(FrameReader, SizeRules) {
    auto feed = [](TkrFrameReader& aReader, const Bytes& aFrame) {
        int frames = 0;
        aReader.Feed(aFrame.data(), aFrame.size(), [&](TkrFrameReader&) { ++frames; });
        return frames;
    };
    {
        TkrFrameReader reader;
        EXPECT_THROW(feed(reader, Frame(31)), EkrBaseException);
    }
    {
        TkrFrameReader reader;
        EXPECT_EQ(feed(reader, Frame(65536)), 1);
        EXPECT_THROW(feed(reader, Frame(65537)), EkrBaseException) << "large frames only after a login";
    }
    {
        TkrFrameReader reader(1 << 20);
        reader.SetLargeFramesAllowed(true);
        EXPECT_EQ(feed(reader, Frame(65537)), 1);
        EXPECT_EQ(reader.LargeBufferSize(), 0u) << "the large buffer goes with its frame";
        // The limit is inclusive: this reader was built for 1048576 bytes, and one more is refused
        // even with large frames allowed.
        EXPECT_THROW(feed(reader, Frame((1 << 20) + 1)), EkrBaseException);
    }
    {
        // A header announcing 4 GiB makes the buffer grow only with what arrives.
        TkrFrameReader reader(uint64_t{8} << 30);
        reader.SetLargeFramesAllowed(true);
        Bytes start = Frame(32);
        // Bytes 16 to 19 are bhLength, so the header announces 4294967295 bytes, which is below
        // this reader's limit of 8 GiB, while only 1032 bytes are fed.
        start[16] = start[17] = start[18] = start[19] = 0xFF;
        start.resize(32 + 1000);
        EXPECT_EQ(feed(reader, start), 0);
        EXPECT_LE(reader.LargeBufferSize(), 2 * 65536u);
    }
}

}  // namespace
}  // namespace kr
