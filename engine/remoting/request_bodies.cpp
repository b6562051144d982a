/*
 * Decodes request bodies in two forms and writes short strings and 64-bit numbers into reply
 * records. Packed records are read by offset, and each access passes through the same bounds check
 * before a byte is touched. Tagged streams are read in order, so callers must ask for values in
 * the sequence they were written. In both forms malformed input ends in one exception, while
 * running out of memory passes through unchanged.
 */
#include "engine/remoting/request_bodies.h"

#include <cstring>
#include <new>

#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/transport/wire_bytes.h"
#include "platform/codepage.h"

namespace kr {

void krBadRequestBody() { throw EkrBaseException(DBIERR_INVALIDPARAM); }

// A null pointer or a length of zero or less counts as an empty body, which passes only when
// aRecordSize is 0.
TkrFixedBody::TkrFixedBody(const TkrDataMessage& aMessage, size_t aRecordSize)
    : fData(static_cast<const uint8_t*>(aMessage.dmData)),
      fSize(aMessage.dmDataLen > 0 && aMessage.dmData != nullptr ? static_cast<size_t>(aMessage.dmDataLen)
                                                                 : 0) {
    if (fSize < aRecordSize) krBadRequestBody();
}

void TkrFixedBody::Require(size_t aOffset, size_t aLength) const {
    // Subtracting after the first test cannot wrap, as aOffset + aLength could. With 10 bytes,
    // offset 8 and length 4, 4 > 2 is refused.
    if (aOffset > fSize || aLength > fSize - aOffset) krBadRequestBody();
}

const uint8_t* TkrFixedBody::Bytes(size_t aOffset, size_t aLength) const {
    Require(aOffset, aLength);
    return fData + aOffset;
}

uint8_t TkrFixedBody::U8(size_t aOffset) const { return *Bytes(aOffset, 1); }

uint32_t TkrFixedBody::U32(size_t aOffset) const { return krGetLE32(Bytes(aOffset, 4)); }

int64_t TkrFixedBody::I64(size_t aOffset) const {
    const uint8_t* p = Bytes(aOffset, 8);
    return static_cast<int64_t>(uint64_t{krGetLE32(p)} | uint64_t{krGetLE32(p + 4)} << 32);
}

std::u16string TkrFixedBody::SStr(size_t aOffset) const {
    // All 256 bytes must be present however short the text is, so any length byte up to 255 stays
    // inside the checked range.
    const uint8_t* p = Bytes(aOffset, krShortStringSize);
    return os::CodePageToUtf16(std::string_view(reinterpret_cast<const char*>(p + 1), p[0]), os::CP_ACP);
}

int32_t TkrTaggedBody::Int() {
    return Guarded([this] { return fReader.ReadInteger(); });
}
int64_t TkrTaggedBody::Int64() {
    return Guarded([this] { return fReader.ReadInt64(); });
}
bool TkrTaggedBody::Bool() {
    return Guarded([this] { return fReader.ReadBoolean(); });
}
std::u16string TkrTaggedBody::Str() {
    return Guarded([this] { return fReader.ReadString(); });
}

int32_t TkrTaggedBody::Count(int32_t aMinItemSize) {
    const int32_t count = Int();
    // The product is taken in 64 bits so a large count cannot overflow. A count of 1000 with items
    // of 4 bytes needs 4000 bytes left.
    if (count < 0 || int64_t{count} * aMinItemSize > Left()) krBadRequestBody();
    return count;
}

std::vector<uint8_t> TkrTaggedBody::Block(int32_t aSize) {
    // This bounds the allocation only. The two tags need room as well, so a size equal to the
    // bytes left passes here and fails in the read below, with the same error.
    if (aSize < 0 || aSize > Left()) krBadRequestBody();
    std::vector<uint8_t> bytes(static_cast<size_t>(aSize));
    Nested([&](TkrReader& aReader) {
        aReader.ReadListBegin();
        aReader.Read(bytes.data(), aSize);
        aReader.ReadListEnd();
    });
    return bytes;
}

bool TkrTaggedBody::NextIsStr() {
    return Guarded([this] {
        // Tested first so that an absent trailing value gives false instead of a failed read.
        if (fReader.Position() >= fReader.Stream().Size()) return false;
        const TkrValueType tag = fReader.NextValue();
        return tag == vaString || tag == vaLString || tag == vaWString || tag == vaUTF8String;
    });
}

bool TkrTaggedBody::NextIsInt() {
    return Guarded([this] {
        if (fReader.Position() >= fReader.Stream().Size()) return false;
        const TkrValueType tag = fReader.NextValue();
        return tag == vaInt8 || tag == vaInt16 || tag == vaInt32 || tag == vaInt64;
    });
}

void krPutShortString(uint8_t* aOut, std::u16string_view aText) {
    std::string ansi = os::Utf16ToCodePage(aText, os::CP_ACP);
    // The limit counts converted bytes, not UTF-16 units. Bytes of the field after the text are
    // left as they were.
    if (ansi.size() > 255) ansi.resize(255);
    aOut[0] = static_cast<uint8_t>(ansi.size());
    std::memcpy(aOut + 1, ansi.data(), ansi.size());
}

void krPutLE64(uint8_t* aOut, uint64_t aValue) noexcept {
    // Low half first: 0x0000000100000002 becomes 02 00 00 00 01 00 00 00.
    krPutLE32(aOut, static_cast<uint32_t>(aValue));
    krPutLE32(aOut + 4, static_cast<uint32_t>(aValue >> 32));
}

}  // namespace kr
