/*
 * Turns node trees into bytes and back, with the writer and reader as mirror images: what a node
 * writes in SaveToStream it must read in the same order in LoadFromStream, since no field carries
 * a tag. Both classes work directly on a stream they only refer to. Nodes recurse through
 * WriteNode and ReadNode for their children, while the reader keeps the version and depth of the
 * node now loading. Lengths and counts of four bytes are checked against the rest of the stream
 * before they size a buffer.
 */
#include "engine/sql/tree/psm_stream.h"

#include <cstring>
#include <string>

#include "platform/codepage.h"

namespace kr {

// --- Writer -----------------------------------------------------------------------------------------

void TkrSqlPSMWriter::WriteBool(bool aValue) { WriteByte(aValue ? 1 : 0); }

void TkrSqlPSMWriter::WriteByte(uint8_t aValue) { FTargetStream.WriteBuffer(&aValue, 1); }

void TkrSqlPSMWriter::WriteInt(int32_t aValue) {
    uint8_t bytes[4];
    // The cast to unsigned makes the shift well defined for negative values, and taking bytes by
    // shift gives the same layout on every host: -2 is written as FE FF FF FF.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(aValue) >> (8 * i));
    FTargetStream.WriteBuffer(bytes, 4);
}

void TkrSqlPSMWriter::WriteInt64(int64_t aValue) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(aValue) >> (8 * i));
    FTargetStream.WriteBuffer(bytes, 8);
}

void TkrSqlPSMWriter::WriteLString(std::u16string_view aText) {
    const std::string ansi = os::Utf16ToCodePage(aText, os::AnsiCodePage());
    WriteInt(static_cast<int32_t>(ansi.size()));
    FTargetStream.WriteBuffer(ansi.data(), static_cast<int64_t>(ansi.size()));
}

void TkrSqlPSMWriter::WritePString(std::u16string_view aText) {
    std::string ansi = os::Utf16ToCodePage(aText, os::AnsiCodePage());
    // The cut keeps the size within the single length byte; 300 would otherwise be stored as 44
    // and the reader would take the remaining text for the next field.
    if (ansi.size() > 255) ansi.resize(255);
    WriteByte(static_cast<uint8_t>(ansi.size()));
    FTargetStream.WriteBuffer(ansi.data(), static_cast<int64_t>(ansi.size()));
}

void TkrSqlPSMWriter::WriteWString(std::u16string_view aText) {
    // The count is in UTF-16 code units, so a surrogate pair counts as two and the text takes
    // exactly twice the count in bytes.
    WriteInt(static_cast<int32_t>(aText.size()));
    std::string bytes(aText.size() * 2, '\0');
    for (size_t i = 0; i < aText.size(); ++i) {
        bytes[2 * i] = static_cast<char>(aText[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(aText[i] >> 8);
    }
    FTargetStream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TkrSqlPSMWriter::WriteNode(const TkrSqlNode& aNode) {
    // ReadNode expects marker, version and name in this order, because the version must be known
    // before the node's fields are read.
    WriteByte(krNodeFrameMarker);
    WriteInt(aNode.GetVersion());
    WritePString(aNode.ClassName());
    aNode.SaveToStream(*this);
}

void TkrSqlPSMWriter::WriteNodeOpt(const TkrSqlNode* aNode) {
    WriteBool(aNode != nullptr);
    if (aNode != nullptr) WriteNode(*aNode);
}

// --- Reader -----------------------------------------------------------------------------------------

void TkrSqlPSMReader::RaiseCorrupt(std::u16string_view aDetail) {
    throw EkrInternalSQLException(u"Invalid node stream: %s", {aDetail});
}

void TkrSqlPSMReader::RaiseInvalidCast() { throw EInvalidCast(u"Invalid class typecast"); }

int64_t TkrSqlPSMReader::BytesLeft() {
    const int64_t left = FSourceStream.Size() - FSourceStream.Position();
    // A position beyond the end counts as nothing left, so CheckLength never compares with a
    // negative number.
    return left < 0 ? 0 : left;
}

void TkrSqlPSMReader::CheckLength(int64_t aLength, std::u16string_view aWhat) {
    if (aLength < 0) RaiseCorrupt(std::u16string(aWhat) + u" is negative");
    if (aLength > BytesLeft()) RaiseCorrupt(std::u16string(aWhat) + u" exceeds the bytes left");
}

bool TkrSqlPSMReader::ReadBool() { return ReadByte() != 0; }

uint8_t TkrSqlPSMReader::ReadByte() {
    uint8_t value = 0;
    FSourceStream.ReadBuffer(&value, 1);
    return value;
}

int32_t TkrSqlPSMReader::ReadInt() {
    uint8_t bytes[4];
    FSourceStream.ReadBuffer(bytes, 4);
    uint32_t value = 0;
    // Starts with the highest byte, which was written last, and shifts it up as the lower ones
    // follow.
    for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[i];
    return static_cast<int32_t>(value);
}

int64_t TkrSqlPSMReader::ReadInt64() {
    uint8_t bytes[8];
    FSourceStream.ReadBuffer(bytes, 8);
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return static_cast<int64_t>(value);
}

std::u16string TkrSqlPSMReader::ReadLString() {
    const int32_t length = ReadInt();
    CheckLength(length, u"text length");
    std::string ansi(static_cast<size_t>(length), '\0');
    FSourceStream.ReadBuffer(ansi.data(), length);
    return os::CodePageToUtf16(ansi, os::AnsiCodePage());
}

std::u16string TkrSqlPSMReader::ReadPString() {
    const uint8_t length = ReadByte();
    std::string ansi(length, '\0');
    FSourceStream.ReadBuffer(ansi.data(), length);
    return os::CodePageToUtf16(ansi, os::AnsiCodePage());
}

std::u16string TkrSqlPSMReader::ReadWString() {
    const int32_t count = ReadInt();
    // The doubling is done in 64 bits, so a count of 0x7FFFFFFF gives 4294967294 and is refused
    // instead of wrapping. A negative count is passed as -1 to get the message for negative
    // lengths.
    CheckLength(count < 0 ? -1 : int64_t{count} * 2, u"text length");
    std::string bytes(static_cast<size_t>(count) * 2, '\0');
    FSourceStream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    std::u16string text(static_cast<size_t>(count), u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                        (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    return text;
}

int32_t TkrSqlPSMReader::ReadCount(int64_t aMinItemBytes) {
    const int32_t count = ReadInt();
    // A minimum below 1 is raised to 1, so the count stays bounded by the bytes left. With a
    // minimum of 6 and 20 bytes left, 3 items pass (18) and 4 are refused (24).
    CheckLength(count < 0 ? -1 : int64_t{count} * (aMinItemBytes < 1 ? 1 : aMinItemBytes), u"item count");
    return count;
}

std::unique_ptr<TkrSqlNode> TkrSqlPSMReader::ReadNode(TkrSqlNode* aOwner) {
    if (FDepth >= krMaxNodeStreamDepth) RaiseCorrupt(u"nodes nested too deeply");
    int32_t version = 1;
    if (ReadByte() == krNodeFrameMarker) {
        version = ReadInt();
    } else {
        // In the older form the byte just read is already the length of the class name, so it is
        // put back for ReadPString.
        FSourceStream.Seek(-1, os::SeekOrigin::Current);
    }
    std::u16string name = ReadPString();
    if (name.empty()) name = ReadPString();
    if (name.empty()) RaiseCorrupt(u"a node without class name");
    std::unique_ptr<TkrSqlNode> node = CreateNodeByClassName(name, aOwner);

    // Version and depth are saved and restored around the load, also when it throws, so that a
    // parent reading fields after a child sees its own version again.
    const int32_t outerVersion = FVersion;
    FVersion = version;
    ++FDepth;
    try {
        node->LoadFromStream(*this);
    } catch (...) {
        --FDepth;
        FVersion = outerVersion;
        throw;
    }
    --FDepth;
    FVersion = outerVersion;
    return node;
}

std::unique_ptr<TkrSqlNode> TkrSqlPSMReader::ReadNodeOpt(TkrSqlNode* aOwner) {
    if (!ReadBool()) return nullptr;
    return ReadNode(aOwner);
}

}  // namespace kr
