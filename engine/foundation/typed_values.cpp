#include "engine/foundation/typed_values.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>

#include "engine/foundation/assertions.h"
#include "engine/foundation/extended_float.h"
#include "platform/codepage.h"
#include "platform/exceptions.h"
#include "platform/string_list.h"
#include "platform/text.h"

namespace kr {

static_assert(std::endian::native == std::endian::little, "the typed-value format is little-endian");

namespace {

[[noreturn]] void RaiseInvalidPropertyValue() { throw os::EReadError(u"Invalid property value"); }
[[noreturn]] void RaiseReadError() { throw os::EReadError(u"Stream read error"); }
[[noreturn]] void RaiseWriteError() { throw os::EWriteError(u"Stream write error"); }

bool IsAscii(std::u16string_view aText) {
    char16_t any = 0;
    for (char16_t c : aText) any |= c;
    return any < 0x80;
}

// Bytes of the UTF-8 form, or SIZE_MAX when the text holds an unpaired surrogate: UTF-8 cannot carry
// one, so such text travels in the wide form, unchanged.
size_t Utf8Length(std::u16string_view aText) {
    size_t length = 0;
    for (size_t i = 0; i < aText.size(); ++i) {
        char16_t c = aText[i];
        if (c < 0x80) {
            length += 1;
        } else if (c < 0x800) {
            length += 2;
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < aText.size() && aText[i + 1] >= 0xDC00 &&
                   aText[i + 1] <= 0xDFFF) {
            length += 4;
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return SIZE_MAX;
        } else {
            length += 3;
        }
    }
    return length;
}

bool SameAsciiText(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? static_cast<char16_t>(a[i] + 32) : a[i];
        char16_t y = b[i] >= u'A' && b[i] <= u'Z' ? static_cast<char16_t>(b[i] + 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// ---- TkrWriter ----

TkrWriter::~TkrWriter() {
    try {
        FlushBuffer();
    } catch (...) {
        // Destructors cannot report; callers that need the outcome flush explicitly.
    }
}

void TkrWriter::FlushBuffer() {
    int32_t count = fCount;
    fCount = 0;  // the buffer is handed over even when the stream fails
    if (count > 0) fStream.WriteBuffer(fBuffer.data(), count);
}

int64_t TkrWriter::Position() { return fStream.Position() + fCount; }

void TkrWriter::SetPosition(int64_t aPosition) {
    FlushBuffer();
    fStream.SetPosition(aPosition);
}

void TkrWriter::Write(const void* aBuffer, int32_t aCount) {
    if (aCount <= 0) return;
    const auto* bytes = static_cast<const uint8_t*>(aBuffer);
    if (aCount > kBufferSize - fCount) {
        FlushBuffer();
        if (aCount >= kBufferSize) {  // large blocks go straight to the stream
            fStream.WriteBuffer(bytes, aCount);
            return;
        }
    }
    std::memcpy(fBuffer.data() + fCount, bytes, static_cast<size_t>(aCount));
    fCount += aCount;
}

template <typename T>
void TkrWriter::WriteLE(T aValue) {
    if (fCount + static_cast<int32_t>(sizeof(T)) > kBufferSize) FlushBuffer();
    std::memcpy(fBuffer.data() + fCount, &aValue, sizeof(T));
    fCount += sizeof(T);
}

void TkrWriter::WriteLength(size_t aLength) {
    if (aLength > static_cast<size_t>(INT32_MAX)) RaiseWriteError();
    WriteLE(static_cast<int32_t>(aLength));
}

void TkrWriter::WriteInteger(int32_t aValue) {
    if (aValue >= -128 && aValue <= 127) {
        WriteTagged(vaInt8, static_cast<int8_t>(aValue));
    } else if (aValue >= -32768 && aValue <= 32767) {
        WriteTagged(vaInt16, static_cast<int16_t>(aValue));
    } else {
        WriteTagged(vaInt32, aValue);
    }
}

void TkrWriter::WriteInteger(int64_t aValue) {
    if (aValue >= INT32_MIN && aValue <= INT32_MAX) {
        WriteInteger(static_cast<int32_t>(aValue));
    } else {
        WriteTagged(vaInt64, aValue);
    }
}

void TkrWriter::WriteString(std::u16string_view aValue) {
    size_t units = aValue.size();
    if (units > 0 && IsAscii(aValue)) {  // one byte per character, below twice the UTF-16 size
        if (units <= 255) {
            WriteValue(vaString);
            WriteByte(static_cast<uint8_t>(units));
        } else {
            WriteValue(vaLString);
            WriteLength(units);
        }
        for (char16_t c : aValue) WriteByte(static_cast<uint8_t>(c));
        return;
    }
    if (units > 0 && Utf8Length(aValue) < 2 * units) {
        std::string utf8 = os::Utf16ToUtf8(aValue);
        WriteValue(vaUTF8String);
        WriteLength(utf8.size());
        Write(utf8.data(), static_cast<int32_t>(utf8.size()));
        return;
    }
    WriteWideString(aValue);
}

void TkrWriter::WriteWideString(std::u16string_view aValue) {
    if (aValue.size() > static_cast<size_t>(INT32_MAX / 2)) RaiseWriteError();
    WriteValue(vaWString);
    WriteLength(aValue.size());
    Write(aValue.data(), static_cast<int32_t>(aValue.size() * 2));
}

void TkrWriter::WriteFloat(double aValue) {
    WriteValue(vaExtended);
    TkrExtended80 bytes = krDoubleToExtended(aValue);
    Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

template <typename T>
void TkrWriter::WriteTagged(TkrValueType aTag, T aValue) {
    WriteValue(aTag);
    WriteLE(aValue);
}

void TkrWriter::WriteSingle(float aValue) { WriteTagged(vaSingle, aValue); }
void TkrWriter::WriteDouble(double aValue) { WriteTagged(vaDouble, aValue); }
void TkrWriter::WriteCurrency(int64_t aValue) { WriteTagged(vaCurrency, aValue); }
void TkrWriter::WriteDate(double aValue) { WriteTagged(vaDate, aValue); }

void TkrWriter::WriteIdent(std::u16string_view aValue) {
    const size_t units = aValue.size();
    // Only these lengths can be one of the words that have a tag of their own.
    if (units >= 3 && units <= 5) {
        if (SameAsciiText(aValue, u"False")) return WriteValue(vaFalse);
        if (SameAsciiText(aValue, u"True")) return WriteValue(vaTrue);
        if (SameAsciiText(aValue, u"Null")) return WriteValue(vaNull);
        if (SameAsciiText(aValue, u"nil")) return WriteValue(vaNil);
    }
    // Every UTF-16 unit takes at least one byte, so a longer name cannot fit the one-byte length.
    if (units > 255) RaiseWriteError();
    // The tag, the length and the UTF-8 form (at most three bytes a unit) go out in one piece; an unpaired
    // surrogate, which UTF-8 cannot carry, becomes U+FFFD.
    char out[2 + 255 * 3];
    const size_t length = 2 + os::Utf16ToUtf8Into(aValue, out + 2);
    if (length - 2 > 255) RaiseWriteError();
    out[0] = static_cast<char>(vaIdent);
    out[1] = static_cast<char>(length - 2);
    Write(out, static_cast<int32_t>(length));
}

void TkrWriter::WriteVariant(const os::Variant& aValue) {
    if (aValue.IsArray()) RaiseWriteError();
    switch (aValue.Type()) {
        case os::varEmpty:
            return WriteValue(vaNil);
        case os::varNull:
            return WriteValue(vaNull);
        case os::varSingle:
            return WriteSingle(aValue.AsSingle());
        case os::varDouble:
            return WriteFloat(aValue.AsDouble());
        case os::varCurrency:
            return WriteCurrency(aValue.AsCurrency().Scaled);
        case os::varDate:
            return WriteDate(aValue.AsDate());
        case os::varBoolean:
            return WriteBoolean(aValue.AsBoolean());
        case os::varOleStr:
        case os::varUString:
            return WriteString(aValue.StringRef());
        default:
            break;
    }
    // Integers of every width go as 64-bit numbers, any other kind as its text; a value that does not
    // convert (an unsigned number beyond the signed range, say) cannot be written.
    try {
        if (aValue.IsOrdinal()) return WriteInteger(aValue.AsInt64());
        std::u16string text = aValue.AsString();
        return WriteString(text);
    } catch (const os::EVariantError&) {
        RaiseWriteError();
    }
}

void krAnsiStringWriter(std::string_view aString, TkrWriter& aWriter) {
    if (aString.size() <= 255) {
        aWriter.WriteValue(vaString);
        uint8_t length = static_cast<uint8_t>(aString.size());
        aWriter.Write(&length, 1);
    } else {
        if (aString.size() > static_cast<size_t>(INT32_MAX)) RaiseWriteError();
        aWriter.WriteValue(vaLString);
        int32_t length = static_cast<int32_t>(aString.size());
        aWriter.Write(&length, 4);
    }
    aWriter.Write(aString.data(), static_cast<int32_t>(aString.size()));
}

void TkrWriter::WriteAnsiString(std::string_view aValue) { krAnsiStringWriter(aValue, *this); }

void TkrWriter::WriteBinary(const void* aBuffer, int32_t aSize) {
    if (aSize < 0) RaiseWriteError();
    WriteValue(vaBinary);
    WriteLE(aSize);
    Write(aBuffer, aSize);
}

void TkrWriter::WriteBytes(std::span<const uint8_t> aBytes) {
    if (aBytes.size() > static_cast<size_t>(INT32_MAX)) RaiseWriteError();
    WriteBinary(aBytes.data(), static_cast<int32_t>(aBytes.size()));
}

void TkrWriter::WriteGuid(const os::Guid& aValue) {
    uint8_t bytes[os::Guid::kByteSize];
    aValue.ToBytes(bytes);
    WriteBinary(bytes, sizeof bytes);
}

void TkrWriter::WriteStrings(const os::StringList& aList) {
    WriteListBegin();
    for (int i = 0; i < aList.Count(); ++i) WriteString(aList[i]);
    WriteListEnd();
}

void TkrWriter::WriteWideStrings(const os::StringList& aList) {
    WriteListBegin();
    for (int i = 0; i < aList.Count(); ++i) WriteWideString(aList[i]);
    WriteListEnd();
}

void TkrWriter::WriteAnsiStrings(const os::StringList& aList) {
    WriteListBegin();
    std::string line;
    for (int i = 0; i < aList.Count(); ++i) {
        os::Utf16ToCodePage(aList[i], os::CP_ACP, line);
        WriteAnsiString(line);
    }
    WriteListEnd();
}

// ---- TkrReader ----

TkrReader::~TkrReader() {
    if (fPos < fEnd) {
        try {
            fStream.Seek(fPos - fEnd, os::SeekOrigin::Current);
        } catch (...) {
            // Destructors cannot report; the stream was readable a moment ago.
        }
    }
}

int64_t TkrReader::Position() { return fStream.Position() - (fEnd - fPos); }

void TkrReader::SetPosition(int64_t aPosition) {
    fPos = fEnd = 0;
    fStream.SetPosition(aPosition);
}

void TkrReader::Fill() {
    int64_t got = fStream.Read(fBuffer.data(), kBufferSize);
    if (got <= 0) RaiseReadError();
    fPos = 0;
    fEnd = static_cast<int32_t>(got);
}

void TkrReader::Read(void* aBuffer, int32_t aCount) {
    if (aCount < 0) RaiseReadError();
    auto* out = static_cast<uint8_t*>(aBuffer);
    while (aCount > 0) {
        if (fPos == fEnd) {
            if (aCount >= kBufferSize) {  // large blocks come straight from the stream
                fStream.ReadBuffer(out, aCount);
                return;
            }
            Fill();
        }
        int32_t n = std::min(aCount, fEnd - fPos);
        std::memcpy(out, fBuffer.data() + fPos, static_cast<size_t>(n));
        fPos += n;
        out += n;
        aCount -= n;
    }
}

template <typename T>
T TkrReader::ReadLE() {
    T value;
    if (fEnd - fPos >= static_cast<int32_t>(sizeof(T))) {
        std::memcpy(&value, fBuffer.data() + fPos, sizeof(T));
        fPos += sizeof(T);
    } else {
        Read(&value, sizeof(T));
    }
    return value;
}

void TkrReader::EnsureAvailable(int64_t aCount) {
    int32_t buffered = fEnd - fPos;
    if (aCount <= buffered) return;
    if (aCount - buffered > fStream.Size() - fStream.Position()) RaiseReadError();
}

void TkrReader::SkipBytes(int64_t aCount) {
    EnsureAvailable(aCount);
    int32_t buffered = fEnd - fPos;
    if (aCount <= buffered) {
        fPos += static_cast<int32_t>(aCount);
        return;
    }
    fPos = fEnd = 0;
    fStream.Seek(aCount - buffered, os::SeekOrigin::Current);
}

int32_t TkrReader::ReadLength(int32_t aUnitSize) {
    int32_t length = ReadLE<int32_t>();
    if (length < 0) RaiseInvalidPropertyValue();
    if (static_cast<int64_t>(length) * aUnitSize > INT32_MAX) RaiseReadError();
    EnsureAvailable(static_cast<int64_t>(length) * aUnitSize);
    return length;
}

TkrValueType TkrReader::ReadValue() { return static_cast<TkrValueType>(ReadByte()); }

TkrValueType TkrReader::NextValue() {
    TkrValueType value = ReadValue();
    --fPos;  // the tag is still in the buffer
    return value;
}

void TkrReader::SkipPayload(TkrValueType aValue, int32_t& aDepth) {
    switch (aValue) {
        case vaNull:
            if (aDepth > 0) --aDepth;
            break;
        case vaList:
            ++aDepth;
            break;
        case vaFalse:
        case vaTrue:
        case vaNil:
            break;
        case vaInt8:
            SkipBytes(1);
            break;
        case vaInt16:
            SkipBytes(2);
            break;
        case vaInt32:
        case vaSingle:
            SkipBytes(4);
            break;
        case vaInt64:
        case vaCurrency:
        case vaDate:
        case vaDouble:
            SkipBytes(8);
            break;
        case vaExtended:
            SkipBytes(10);
            break;
        case vaString:
        case vaIdent:
            SkipBytes(ReadByte());
            break;
        case vaBinary:
        case vaLString:
        case vaUTF8String:
            SkipBytes(ReadLength());
            break;
        case vaWString:
            SkipBytes(int64_t{ReadLength(2)} * 2);
            break;
        default:  // the reserved set and collection forms and unknown tags
            RaiseInvalidPropertyValue();
    }
}

void TkrReader::SkipValue() {
    // Iterative, so that deeply nested lists from a peer cannot exhaust the stack.
    int32_t depth = 0;
    do {
        SkipPayload(ReadValue(), depth);
    } while (depth > 0);
}

void TkrReader::SkipRestAndRaise(TkrValueType aValue) {
    int32_t depth = 0;
    SkipPayload(aValue, depth);
    while (depth > 0) SkipPayload(ReadValue(), depth);
    RaiseInvalidPropertyValue();
}

void TkrReader::CheckValue(TkrValueType aExpected) {
    TkrValueType value = ReadValue();
    if (value != aExpected) SkipRestAndRaise(value);
}

int64_t TkrReader::ReadIntegerPayload(TkrValueType aValue) {
    switch (aValue) {
        case vaInt8:
            return ReadLE<int8_t>();
        case vaInt16:
            return ReadLE<int16_t>();
        case vaInt32:
            return ReadLE<int32_t>();
        case vaInt64:
            return ReadLE<int64_t>();
        default:
            RaiseInvalidPropertyValue();
    }
}

int32_t TkrReader::ReadInteger() {
    TkrValueType value = ReadValue();
    if (value == vaInt64) RaiseInvalidPropertyValue();
    return static_cast<int32_t>(ReadIntegerPayload(value));
}

int64_t TkrReader::ReadInt64() { return ReadIntegerPayload(ReadValue()); }

bool TkrReader::ReadBoolean() {
    TkrValueType value = ReadValue();
    if (value != vaTrue && value != vaFalse) RaiseInvalidPropertyValue();
    return value == vaTrue;
}

std::string TkrReader::ReadBytesPayload(int32_t aLength) {
    std::string bytes(static_cast<size_t>(aLength), '\0');
    Read(bytes.data(), aLength);
    return bytes;
}

std::u16string TkrReader::ReadStringPayload(TkrValueType aValue) {
    switch (aValue) {
        case vaString:
        case vaLString: {
            int32_t length = aValue == vaString ? ReadByte() : ReadLength();
            EnsureAvailable(length);
            if (length <= fEnd - fPos) {  // convert straight out of the read-ahead
                std::string_view bytes(reinterpret_cast<const char*>(fBuffer.data() + fPos),
                                       static_cast<size_t>(length));
                fPos += length;
                return os::CodePageToUtf16(bytes, os::CP_ACP);
            }
            return os::CodePageToUtf16(ReadBytesPayload(length), os::CP_ACP);
        }
        case vaWString: {
            int32_t count = ReadLength(2);
            std::u16string text(static_cast<size_t>(count), u'\0');
            Read(text.data(), count * 2);
            return text;
        }
        case vaUTF8String: {
            int32_t length = ReadLength();
            if (length <= fEnd - fPos) {
                std::string_view bytes(reinterpret_cast<const char*>(fBuffer.data() + fPos),
                                       static_cast<size_t>(length));
                fPos += length;
                return os::Utf8ToUtf16(bytes);
            }
            return os::Utf8ToUtf16(ReadBytesPayload(length));
        }
        default:
            RaiseInvalidPropertyValue();
    }
}

std::u16string TkrReader::ReadString() { return ReadStringPayload(ReadValue()); }

std::string TkrReader::ReadAnsiString() {
    TkrValueType value = ReadValue();
    if (value == vaString) return ReadBytesPayload(ReadByte());
    if (value == vaLString) return ReadBytesPayload(ReadLength());
    return os::Utf16ToCodePage(ReadStringPayload(value), os::CP_ACP);
}

char16_t TkrReader::ReadChar() {
    std::u16string text = ReadString();
    if (text.size() > 1) RaiseInvalidPropertyValue();
    return text.empty() ? u'\0' : text[0];
}

char TkrReader::ReadAnsiChar() {
    char16_t c = ReadChar();
    if (c == 0) return '\0';
    std::string bytes = os::Utf16ToCodePage(std::u16string_view(&c, 1), os::CP_ACP);
    if (bytes.size() != 1) RaiseInvalidPropertyValue();
    return bytes[0];
}

double TkrReader::ReadExtendedPayload() {
    TkrExtended80 bytes;
    Read(bytes.data(), static_cast<int32_t>(bytes.size()));
    return krExtendedToDouble(bytes);
}

double TkrReader::ReadFloat() {
    TkrValueType value = ReadValue();
    if (value == vaExtended) return ReadExtendedPayload();
    if (value == vaDouble) return ReadLE<double>();
    return static_cast<double>(ReadIntegerPayload(value));
}

float TkrReader::ReadSingle() {
    TkrValueType value = ReadValue();
    if (value == vaSingle) return ReadLE<float>();
    return static_cast<float>(ReadIntegerPayload(value));
}

double TkrReader::ReadDate() {
    TkrValueType value = ReadValue();
    if (value == vaDate) return ReadLE<double>();
    return static_cast<double>(ReadIntegerPayload(value));
}

int64_t TkrReader::ReadCurrency() {
    TkrValueType value = ReadValue();
    if (value == vaCurrency) return ReadLE<int64_t>();
    int64_t amount = ReadIntegerPayload(value);
    if (amount > INT64_MAX / 10000 || amount < INT64_MIN / 10000) RaiseInvalidPropertyValue();
    return amount * 10000;
}

std::u16string TkrReader::ReadIdent() {
    switch (ReadValue()) {
        case vaIdent: {
            uint8_t length = ReadByte();
            char bytes[255];
            Read(bytes, length);
            return os::Utf8ToUtf16(std::string_view(bytes, length));
        }
        case vaFalse:
            return u"False";
        case vaTrue:
            return u"True";
        case vaNil:
            return u"nil";
        case vaNull:
            return u"Null";
        default:
            RaiseInvalidPropertyValue();
    }
}

os::Variant TkrReader::ReadVariant() {
    TkrValueType value = ReadValue();
    switch (value) {
        case vaNil:
            return os::Variant();
        case vaNull:
            return os::Variant::Null();
        case vaInt8:
            return os::Variant::FromInt8(ReadLE<int8_t>());
        case vaInt16:
            return os::Variant::FromInt16(ReadLE<int16_t>());
        case vaInt32:
            return os::Variant::FromInt32(ReadLE<int32_t>());
        case vaInt64:
            return os::Variant::FromInt64(ReadLE<int64_t>());
        case vaExtended:
            return os::Variant::FromDouble(ReadExtendedPayload());
        case vaDouble:
            return os::Variant::FromDouble(ReadLE<double>());
        case vaSingle:
            return os::Variant::FromSingle(ReadLE<float>());
        case vaCurrency:
            return os::Variant::FromCurrency(os::Currency::FromScaled(ReadLE<int64_t>()));
        case vaDate:
            return os::Variant::FromDate(ReadLE<double>());
        case vaString:
        case vaLString:
        case vaWString:
        case vaUTF8String:
            return os::Variant::FromString(ReadStringPayload(value));
        case vaFalse:
        case vaTrue:
            return os::Variant::FromBoolean(value == vaTrue);
        default:
            RaiseInvalidPropertyValue();
    }
}

void TkrReader::ReadBinary(void* aBuffer, int32_t aSize) {
    TkrValueType value = ReadValue();
    if (value != vaBinary) SkipRestAndRaise(value);
    int32_t length = ReadLength();
    if (length != aSize) {
        SkipBytes(length);
        RaiseInvalidPropertyValue();
    }
    Read(aBuffer, length);
}

std::vector<uint8_t> TkrReader::ReadBytes() {
    TkrValueType value = ReadValue();
    if (value != vaBinary) SkipRestAndRaise(value);
    int32_t length = ReadLE<int32_t>();
    if (length <= 0) return {};
    EnsureAvailable(length);
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    Read(bytes.data(), length);
    return bytes;
}

os::Guid TkrReader::ReadGuid() {
    uint8_t bytes[os::Guid::kByteSize];
    ReadBinary(bytes, sizeof bytes);
    return os::Guid::FromBytes(bytes);
}

void TkrReader::ReadStrings(os::StringList& aList) {
    os::StringList::UpdateScope update(aList);
    aList.Clear();
    ReadListBegin();
    while (!EndOfList()) aList.Add(ReadString());
    ReadListEnd();
}

// ---- TkrRequestWriter ----

TkrRequestWriter::TkrRequestWriter(TkrProcessStreamedRequest aProcessStreamedRequest)
    : TkrWriter(*rwRequestStream), rwProcessStreamedRequest(std::move(aProcessStreamedRequest)) {}

TkrRequestWriter::~TkrRequestWriter() = default;

void TkrRequestWriter::CheckNoReplyHeld(int aLine) const {
    if (rwReplyReader != nullptr) krAssertionFailure(u"krllStreams", aLine);
}

TkrReplyReader& TkrRequestWriter::Request(TkrMsgID aMsgID, uint32_t& aResult) {
    FlushBuffer();
    CheckNoReplyHeld(956);
    auto reply = std::make_unique<TkrMemoryStream>(-1);
    aResult = rwProcessStreamedRequest(aMsgID, *rwRequestStream, reply.get());
    rwReplyReader = std::make_unique<TkrReplyReader>(std::move(reply));
    return *rwReplyReader;
}

uint32_t TkrRequestWriter::RequestNoReply(TkrMsgID aMsgID) {
    FlushBuffer();
    CheckNoReplyHeld(967);
    return rwProcessStreamedRequest(aMsgID, *rwRequestStream, nullptr);
}

uint32_t TkrRequestWriter::RequestIntoStream(TkrMsgID aMsgID, os::Stream& aStream) {
    FlushBuffer();
    return rwProcessStreamedRequest(aMsgID, *rwRequestStream, &aStream);
}

}  // namespace kr
