#pragma once
// The typed-value binary format of the engine and its reader and writer.
//
// Every value is a tag byte (TkrValueType) followed by its payload; numbers are little-endian. The format
// crosses the wire between clients and the server and lies in table files, so it is fixed byte by byte.
// TkrWriter writes values to any byte stream through a 4096-byte buffer; TkrReader reads them back with
// a 4096-byte read-ahead and puts the stream back right after the last value read when it is destroyed.
// TkrRequestWriter builds a request body, hands it to a send routine and wraps the reply in a
// TkrReplyReader.
//
// A reader takes its input from peers and files: every length it reads is checked against the bytes left
// in the stream before anything is allocated or copied, so a truncated or hostile stream raises the read
// error (kr::os::EReadError "Stream read error") and never allocates more than the stream holds. A value
// of the wrong kind raises kr::os::EReadError "Invalid property value".
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/memory_stream.h"
#include "platform/guid.h"
#include "platform/stream.h"
#include "platform/variant.h"

namespace kr::os {
class StringList;
}

namespace kr {

enum TkrValueType : uint8_t {
    vaNull = 0x00,  // ends a list; the identifier "Null"; a null variant
    vaList = 0x01,
    vaInt8 = 0x02,
    vaInt16 = 0x03,
    vaInt32 = 0x04,
    vaExtended = 0x05,  // 80-bit extended float
    vaString = 0x06,    // 1-byte length, 8-bit characters
    vaIdent = 0x07,     // 1-byte length, UTF-8
    vaFalse = 0x08,
    vaTrue = 0x09,
    vaBinary = 0x0A,      // 4-byte length, bytes
    vaSet = 0x0B,         // reserved; no engine format uses it
    vaLString = 0x0C,     // 4-byte length, 8-bit characters
    vaNil = 0x0D,         // the identifier "nil"; an empty variant
    vaCollection = 0x0E,  // reserved; no engine format uses it
    vaSingle = 0x0F,
    vaCurrency = 0x10,  // signed 64-bit amount scaled by 10000
    vaDate = 0x11,      // double of days since 1899-12-30
    vaWString = 0x12,   // 4-byte count of UTF-16 units, UTF-16LE
    vaInt64 = 0x13,
    vaUTF8String = 0x14,  // 4-byte length, UTF-8
    vaDouble = 0x15,
};

class TkrWriter {
  public:
    static constexpr int32_t kBufferSize = 4096;

    explicit TkrWriter(os::Stream& aStream) noexcept : fStream(aStream) {}
    // Writes what is still buffered. A failure cannot be reported from here: call FlushBuffer first
    // where the outcome matters.
    virtual ~TkrWriter();
    TkrWriter(const TkrWriter&) = delete;
    TkrWriter& operator=(const TkrWriter&) = delete;

    TkrWriter& TheWriter() noexcept { return *this; }
    os::Stream& Stream() noexcept { return fStream; }
    // Writes the buffered bytes to the stream ("Stream write error" when it takes fewer).
    void FlushBuffer();
    // The stream offset of the next value (buffered bytes included); setting it flushes first.
    int64_t Position();
    void SetPosition(int64_t aPosition);

    // Raw bytes, no tag.
    void Write(const void* aBuffer, int32_t aCount);
    void WriteValue(TkrValueType aValue) { WriteByte(aValue); }

    // vaInt8 for -128..127, vaInt16 for -32768..32767, else vaInt32; 64-bit values that do not fit in
    // 32 bits as vaInt64.
    void WriteInteger(int32_t aValue);
    void WriteInteger(int64_t aValue);
    void WriteBoolean(bool aValue) { WriteValue(aValue ? vaTrue : vaFalse); }
    // UTF-16 text in the smallest form: vaString or vaLString for ASCII, vaUTF8String when UTF-8 takes
    // fewer bytes than UTF-16, else (the empty string included) vaWString.
    void WriteString(std::u16string_view aValue);
    void WriteChar(char16_t aValue) { WriteString(std::u16string_view(&aValue, 1)); }
    // vaExtended (the double converted to 80 bits).
    void WriteFloat(double aValue);
    void WriteSingle(float aValue);
    void WriteDouble(double aValue);
    // The amount scaled by 10000.
    void WriteCurrency(int64_t aValue);
    void WriteDate(double aValue);
    // vaFalse, vaTrue, vaNull or vaNil for "False", "True", "Null" or "nil" (ignoring case), else vaIdent
    // with the UTF-8 bytes; an identifier of more than 255 bytes raises "Stream write error".
    void WriteIdent(std::u16string_view aValue);
    void WriteListBegin() { WriteValue(vaList); }
    void WriteListEnd() { WriteValue(vaNull); }
    // Empty: vaNil; null: vaNull; integers of every width and sign: the 64-bit integer form; single:
    // vaSingle; double: vaExtended; currency, date, Boolean: their forms; strings: the string form; any
    // other kind: its text in the string form. An array, or a conversion that fails, raises
    // "Stream write error".
    void WriteVariant(const os::Variant& aValue);
    // 8-bit text taken unchanged: vaString when at most 255 bytes, else vaLString.
    void WriteAnsiString(std::string_view aValue);
    void WriteAnsiChar(char aValue) { WriteAnsiString(std::string_view(&aValue, 1)); }
    // Always vaWString.
    void WriteWideString(std::u16string_view aValue);
    void WriteBinary(const void* aBuffer, int32_t aSize);
    void WriteBytes(std::span<const uint8_t> aBytes);
    // vaBinary of 16 bytes in the identifier's byte layout.
    void WriteGuid(const os::Guid& aValue);
    // vaList, each line (string form / vaWString / as 8-bit text in the ANSI code page), vaNull.
    void WriteStrings(const os::StringList& aList);
    void WriteWideStrings(const os::StringList& aList);
    void WriteAnsiStrings(const os::StringList& aList);

  private:
    void WriteByte(uint8_t aByte) {
        if (fCount == kBufferSize) FlushBuffer();
        fBuffer[fCount++] = aByte;
    }
    template <typename T>
    void WriteLE(T aValue);
    template <typename T>
    void WriteTagged(TkrValueType aTag, T aValue);
    void WriteLength(size_t aLength);

    os::Stream& fStream;
    int32_t fCount = 0;
    std::array<uint8_t, kBufferSize> fBuffer;
};

// The body of TkrWriter::WriteAnsiString.
void krAnsiStringWriter(std::string_view aString, TkrWriter& aWriter);

class TkrReader {
  public:
    static constexpr int32_t kBufferSize = 4096;

    explicit TkrReader(os::Stream& aStream) noexcept : fStream(aStream) {}
    // Moves the stream back to just after the last value read.
    virtual ~TkrReader();
    TkrReader(const TkrReader&) = delete;
    TkrReader& operator=(const TkrReader&) = delete;

    TkrReader& TheReader() noexcept { return *this; }
    os::Stream& Stream() noexcept { return fStream; }
    // The stream offset of the next value to be read; setting it drops the read-ahead.
    int64_t Position();
    void SetPosition(int64_t aPosition);

    // Raw bytes, no tag; fewer bytes left than asked raise the read error.
    void Read(void* aBuffer, int32_t aCount);
    // Consumes a tag / answers the next tag without consuming it.
    TkrValueType ReadValue();
    TkrValueType NextValue();

    // vaInt8, vaInt16, vaInt32, sign-extended.
    int32_t ReadInteger();
    // vaInt64 or any 32-bit integer form.
    int64_t ReadInt64();
    bool ReadBoolean();
    // vaString and vaLString (in the ANSI code page), vaWString, vaUTF8String.
    std::u16string ReadString();
    std::u16string ReadWideString() { return ReadString(); }
    // A string of at most one character; the empty string gives 0.
    char16_t ReadChar();
    // The character form as an 8-bit character of the ANSI code page.
    char ReadAnsiChar();
    // A string value as 8-bit text: vaString and vaLString unchanged, the others converted to the ANSI
    // code page.
    std::string ReadAnsiString();
    // vaExtended, vaDouble or any integer form.
    double ReadFloat();
    // vaSingle / vaDate, or any integer form.
    float ReadSingle();
    double ReadDate();
    // vaCurrency, or any integer form multiplied by 10000.
    int64_t ReadCurrency();
    // vaIdent, and vaFalse, vaTrue, vaNil, vaNull as "False", "True", "nil", "Null".
    std::u16string ReadIdent();
    // vaNil (empty), vaNull (null), vaInt8 / vaInt16 / vaInt32 (8-, 16-, 32-bit integer), vaInt64,
    // vaExtended and vaDouble (double), vaSingle, vaCurrency, vaDate, the four string forms (string),
    // vaFalse and vaTrue (Boolean).
    os::Variant ReadVariant();
    void ReadListBegin() { CheckValue(vaList); }
    void ReadListEnd() { CheckValue(vaNull); }
    // True when the next tag is vaNull.
    bool EndOfList() { return NextValue() == vaNull; }
    // Consumes one complete value: a list with all its values, a string, identifier or binary value by
    // its length.
    void SkipValue();
    // vaBinary whose length equals `aSize`.
    void ReadBinary(void* aBuffer, int32_t aSize);
    // vaBinary; a length of 0 or less gives an empty array.
    std::vector<uint8_t> ReadBytes();
    // vaBinary of length 16.
    os::Guid ReadGuid();
    // Clears the list, then reads vaList, strings up to vaNull, vaNull, with the list's change
    // notifications suspended meanwhile.
    void ReadStrings(os::StringList& aList);

  private:
    uint8_t ReadByte() {
        if (fPos == fEnd) Fill();
        return fBuffer[fPos++];
    }
    template <typename T>
    T ReadLE();
    void Fill();
    // Raises the read error unless `aCount` more bytes can be read.
    void EnsureAvailable(int64_t aCount);
    void SkipBytes(int64_t aCount);
    // A 4-byte length that must be 0 or more and no more than `aUnitSize` times the bytes left.
    int32_t ReadLength(int32_t aUnitSize = 1);
    // Consumes the tag; when it is not `aExpected`, skips the whole value and raises.
    void CheckValue(TkrValueType aExpected);
    // After a wrong tag was consumed: skips the rest of that value, then raises.
    [[noreturn]] void SkipRestAndRaise(TkrValueType aValue);
    void SkipPayload(TkrValueType aValue, int32_t& aDepth);
    // The payload of a string tag (the tag already consumed) as UTF-16.
    std::u16string ReadStringPayload(TkrValueType aValue);
    int64_t ReadIntegerPayload(TkrValueType aValue);
    double ReadExtendedPayload();
    std::string ReadBytesPayload(int32_t aLength);

    os::Stream& fStream;
    int32_t fPos = 0;
    int32_t fEnd = 0;
    std::array<uint8_t, kBufferSize> fBuffer;
};

// A reader over a reply stream that it owns.
class TkrReplyReader : private std::unique_ptr<os::Stream>, public TkrReader {
  public:
    explicit TkrReplyReader(std::unique_ptr<os::Stream> aStream)
        : std::unique_ptr<os::Stream>(std::move(aStream)), TkrReader(*get()) {}
    os::Stream& ReplyStream() noexcept { return *get(); }
};

// The unsigned 32-bit id of an engine message.
using TkrMsgID = uint32_t;

// Sends the whole request stream (all its bytes from the first, whatever its position) as a request with
// the message id. When `aReplyStream` is given, the routine fills that stream with the reply and leaves
// it positioned at the first reply byte. Answers the request's error code (0 = success).
using TkrProcessStreamedRequest =
    std::function<uint32_t(TkrMsgID aMsgID, TkrMemoryStream& aRequestStream, os::Stream* aReplyStream)>;

// Owns the request stream of a TkrRequestWriter; a base of its own so that the stream outlives the
// writer part, which flushes into it when destroyed.
struct TkrRequestStreamHolder {
    std::unique_ptr<TkrMemoryStream> rwRequestStream = std::make_unique<TkrMemoryStream>(-1);
};

// Builds a request body with the writer operations and sends it through the routine it was given (the
// client's remote session). One request with a reply at a time: the reply reader is released
// (ReleaseReply) or freed with the writer before the next Request.
class TkrRequestWriter : private TkrRequestStreamHolder, public TkrWriter {
  public:
    explicit TkrRequestWriter(TkrProcessStreamedRequest aProcessStreamedRequest);
    ~TkrRequestWriter() override;

    // Sends the request and answers a reader over the reply, which the writer keeps owning until
    // ReleaseReply. A reply still held raises EAssertionFailed.
    TkrReplyReader& Request(TkrMsgID aMsgID, uint32_t& aResult);
    // Sends without asking for a reply; answers the send routine's result.
    uint32_t RequestNoReply(TkrMsgID aMsgID);
    // Delivers the reply into the caller's stream; answers the send routine's result.
    uint32_t RequestIntoStream(TkrMsgID aMsgID, os::Stream& aStream);
    // Hands the current reply reader (or nothing) to the caller.
    std::unique_ptr<TkrReplyReader> ReleaseReply() noexcept { return std::move(rwReplyReader); }
    TkrMemoryStream& RequestStream() noexcept { return *rwRequestStream; }

  private:
    void CheckNoReplyHeld(int aLine) const;

    TkrProcessStreamedRequest rwProcessStreamedRequest;
    std::unique_ptr<TkrReplyReader> rwReplyReader;
};

}  // namespace kr
