/*
 * Turns the outcome of an SQL execution into bytes and back. Each reply writer puts the cursor id
 * first, and a zero there sends the reader down the branch without a dictionary. After writing,
 * the stream is moved back to a place inside the reply, so the reader rewinds before it starts.
 * Lengths and counts read from the stream are checked against the bytes left before memory is set
 * aside for them.
 */
#include "engine/server/sql_reply_stream.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/dictionary_item.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "platform/codepage.h"
#include "platform/stream.h"

namespace kr {

namespace {

// Little-endian, as one store where the machine is.
void StoreInt32(uint8_t* aBytes, int32_t aValue) {
    const auto v = static_cast<uint32_t>(aValue);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(aBytes, &v, sizeof v);
    } else {
        for (int i = 0; i < 4; ++i) aBytes[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void WriteInt32(os::Stream& aStream, int32_t aValue) {
    uint8_t bytes[4];
    StoreInt32(bytes, aValue);
    aStream.WriteBuffer(bytes, 4);
}

void WriteText(os::Stream& aStream, std::u16string_view aText) {
    // Converted first, because the length counts code page bytes and not UTF-16 units; the two can
    // differ in a multi-byte code page.
    const std::string ansi = os::Utf16ToCodePage(aText, os::CP_ACP);
    WriteInt32(aStream, static_cast<int32_t>(ansi.size()));
    aStream.WriteBuffer(ansi.data(), static_cast<int64_t>(ansi.size()));
}

void WriteLogLines(os::Stream& aStream, const std::vector<std::u16string>& aLines) {
    WriteInt32(aStream, static_cast<int32_t>(aLines.size()));
    for (const std::u16string& line : aLines) WriteText(aStream, line);
}

int64_t Remaining(os::Stream& aStream) { return aStream.Size() - aStream.Position(); }

// Reads aCount bytes; a reply that ends early is refused.
void ReadExact(os::Stream& aStream, void* aBuffer, int64_t aCount) {
    if (aCount < 0 || Remaining(aStream) < aCount) krRaiseError(DBIERR_KR_INCOMPATSTREAM);
    aStream.ReadBuffer(aBuffer, aCount);
}

int32_t ReadInt32(os::Stream& aStream) {
    uint8_t b[4];
    ReadExact(aStream, b, 4);
    // Each byte is widened to uint32_t before its shift; as a promoted int, a top byte of 0x80 or
    // more would not fit once shifted by 24.
    return static_cast<int32_t>(uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) |
                                (uint32_t{b[3]} << 24));
}

std::u16string ReadText(os::Stream& aStream) {
    const int32_t length = ReadInt32(aStream);
    // Refused before the string is allocated: a damaged length such as 0x7FFFFFFF would otherwise
    // ask for 2 GB for a reply of a few bytes.
    if (length < 0 || length > Remaining(aStream)) krRaiseError(DBIERR_KR_INCOMPATSTREAM);
    std::string ansi(static_cast<size_t>(length), '\0');
    ReadExact(aStream, ansi.data(), length);
    return os::CodePageToUtf16(ansi, os::CP_ACP);
}

void ReadLogLines(os::Stream& aStream, std::vector<std::u16string>& aLines) {
    const int32_t count = ReadInt32(aStream);
    // Every line takes at least its 4-byte length.
    if (count < 0 || count > Remaining(aStream) / 4) krRaiseError(DBIERR_KR_INCOMPATSTREAM);
    aLines.clear();
    aLines.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) aLines.push_back(ReadText(aStream));
}

}  // namespace

namespace {

// What follows the dictionary in the cursor form; the stream is left right after the dictionary.
void WriteAfterDictionary(os::Stream& aStream, const TkrSqlExecuteReply& aReply, int32_t aClientVersion) {
    const int64_t afterDictionary = aStream.Position();
    const uint8_t live = aReply.Live ? 1 : 0;
    aStream.WriteBuffer(&live, 1);
    // The same test stands in krReadSqlExecuteReply. Both sides must use the same version, or the
    // reader takes the index number for the records read, or the other way round.
    if (aClientVersion >= krClientVersion20000) WriteInt32(aStream, aReply.IndexID);
    WriteInt32(aStream, aReply.RecordsRead);
    WriteLogLines(aStream, aReply.LogLines);
    aStream.SetPosition(afterDictionary);
}

}  // namespace

void krWriteSqlExecuteReply(os::Stream& aStream, const TkrSqlExecuteReply& aReply,
                            const TkrDataDictionary& aDictionary, int32_t aClientVersion) {
    WriteInt32(aStream, aReply.CursorID);
    aDictionary.WriteToStream(aStream, aClientVersion);
    WriteAfterDictionary(aStream, aReply, aClientVersion);
}

void krWriteSqlExecuteReply(os::Stream& aStream, const TkrSqlExecuteReply& aReply,
                            std::span<const uint8_t> aDictionaryBytes, int32_t aClientVersion) {
    WriteInt32(aStream, aReply.CursorID);
    // These bytes must have been made for this same aClientVersion, as the version also decides
    // whether the index number follows them.
    aStream.WriteBuffer(aDictionaryBytes.data(), static_cast<int64_t>(aDictionaryBytes.size()));
    WriteAfterDictionary(aStream, aReply, aClientVersion);
}

void krWriteSqlExecuteReply(os::Stream& aStream, int32_t aRowsAffected, int32_t aRecordsRead,
                            const std::vector<std::u16string>* aLogLines) {
    // Every execution without a cursor replies: the id, the counts and the number of log lines go in
    // one write.
    const size_t lines = aLogLines != nullptr ? aLogLines->size() : 0;
    uint8_t header[16];
    StoreInt32(header, 0);
    StoreInt32(header + 4, aRowsAffected);
    StoreInt32(header + 8, aRecordsRead);
    StoreInt32(header + 12, static_cast<int32_t>(lines));
    if (lines == 0) {
        // Mostly nothing but the header: the stream steps back over what follows the id.
        constexpr int64_t kHeader = sizeof header;
        // Write may take only part of the header or return a negative value, which counts as
        // nothing put; WriteBuffer adds the rest. If 3 bytes are taken, it writes the other 13
        // from header + 3.
        const int64_t put = std::max<int64_t>(aStream.Write(header, kHeader), 0);
        if (put < kHeader) aStream.WriteBuffer(header + put, kHeader - put);
        // 4 - 16 steps back 12 bytes from the header's end. Being relative, it needs no start
        // position: a reply begun at offset 3 ends at 19 and leaves the stream at 7.
        aStream.Seek(4 - kHeader, os::SeekOrigin::Current);
        return;
    }
    const int64_t afterID = aStream.Position() + 4;
    aStream.WriteBuffer(header, sizeof header);
    for (const std::u16string& line : *aLogLines) WriteText(aStream, line);
    aStream.SetPosition(afterID);
}

void krWriteSqlExecuteReply(os::Stream& aStream, const TkrSqlExecuteReply& aReply) {
    krWriteSqlExecuteReply(aStream, aReply.RowsAffected, aReply.RecordsRead, &aReply.LogLines);
}

void krWriteSqlFailureReply(os::Stream& aStream, std::u16string_view aText) {
    // Whatever a started reply left is dropped, so that the text's length lies at offset 0, where
    // krReadSqlFailureReply looks for it.
    aStream.SetPosition(0);
    aStream.SetSize(0);
    WriteText(aStream, aText);
}

void krAppendSqlFailureText(os::Stream& aStream, std::u16string_view aText) { WriteText(aStream, aText); }

TkrSqlExecuteReply krReadSqlExecuteReply(os::Stream& aStream, TkrDataDictionary& aDictionary,
                                         std::u16string_view aBaseName, int32_t aClientVersion) {
    TkrSqlExecuteReply reply;
    aStream.SetPosition(0);
    reply.CursorID = ReadInt32(aStream);
    if (reply.CursorID != 0) {
        aDictionary.ReadFromStream(aStream, aBaseName);
        uint8_t live = 0;
        ReadExact(aStream, &live, 1);
        // The writer puts only 0 or 1 here, so another value means a damaged reply or a dictionary
        // that was not read to its right end.
        if (live > 1) krRaiseError(DBIERR_KR_INCOMPATSTREAM);
        reply.Live = live == 1;
        if (aClientVersion >= krClientVersion20000) reply.IndexID = ReadInt32(aStream);
    } else {
        reply.RowsAffected = ReadInt32(aStream);
    }
    reply.RecordsRead = ReadInt32(aStream);
    ReadLogLines(aStream, reply.LogLines);
    return reply;
}

std::u16string krReadSqlFailureReply(os::Stream& aStream) {
    aStream.SetPosition(0);
    return ReadText(aStream);
}

}  // namespace kr
