#pragma once
// The binary form of stored node trees (the compiled code of stored procedures, functions, triggers and
// views). Little-endian throughout. Every node is a frame: the marker byte FF, the int32 version of the
// node (GetVersion), the class name as a short ANSI string, then the node's own fields as its
// SaveToStream writes them. A frame without the marker (its first byte is the length of the class name)
// is the older form and reads as version 1. While a node loads, the reader's Version is that node's, so a
// node reads the fields of older layouts as they were written.
//
// Stored trees come from catalog rows, so the reader trusts nothing: nesting deeper than
// krMaxNodeStreamDepth, a negative count or length, or one that cannot fit in the bytes left, is refused
// with EkrInternalSQLException before anything is allocated; a stream that ends early raises the
// stream's read error. A node that fails to load is freed and never returned.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sql/tree/sql_node.h"
#include "platform/stream.h"

namespace kr {

// The deepest nesting of node frames a reader accepts.
inline constexpr int32_t krMaxNodeStreamDepth = 1000;
// The first byte of a marked frame.
inline constexpr uint8_t krNodeFrameMarker = 0xFF;

class TkrSqlPSMWriter {
  public:
    explicit TkrSqlPSMWriter(os::Stream& aTargetStream) : FTargetStream(aTargetStream) {}

    void WriteBool(bool aValue);
    void WriteByte(uint8_t aValue);
    void WriteInt(int32_t aValue);
    void WriteInt64(int64_t aValue);
    // int32 byte count, then the text in the ANSI code page.
    void WriteLString(std::u16string_view aText);
    // One length byte, then the text in the ANSI code page, cut to 255 bytes.
    void WritePString(std::u16string_view aText);
    // int32 character count, then UTF-16LE.
    void WriteWString(std::u16string_view aText);
    // The node's frame and fields.
    void WriteNode(const TkrSqlNode& aNode);
    // A present flag, then the node when there is one.
    void WriteNodeOpt(const TkrSqlNode* aNode);

  private:
    os::Stream& FTargetStream;
};

class TkrSqlPSMReader {
  public:
    explicit TkrSqlPSMReader(os::Stream& aSourceStream) : FSourceStream(aSourceStream) {}

    // The version of the node being loaded (1 outside any node).
    int32_t Version() const noexcept { return FVersion; }

    bool ReadBool();
    uint8_t ReadByte();
    int32_t ReadInt();
    int64_t ReadInt64();
    std::u16string ReadLString();
    std::u16string ReadPString();
    std::u16string ReadWString();
    // An int32 count of items that take at least aMinItemBytes each: a negative count or one whose items
    // cannot fit in the bytes left is refused.
    int32_t ReadCount(int64_t aMinItemBytes = 1);
    // A new node created under aOwner and loaded from its frame.
    std::unique_ptr<TkrSqlNode> ReadNode(TkrSqlNode* aOwner);
    // nullptr when the present flag is false.
    std::unique_ptr<TkrSqlNode> ReadNodeOpt(TkrSqlNode* aOwner);
    // A node that must be a T (or derived from it): another class raises EInvalidCast.
    template <class T>
    std::unique_ptr<T> ReadNodeAs(TkrSqlNode* aOwner) {
        std::unique_ptr<TkrSqlNode> node = ReadNode(aOwner);
        if (!node->Is<T>()) RaiseInvalidCast();
        return std::unique_ptr<T>(static_cast<T*>(node.release()));
    }

  private:
    int64_t BytesLeft();
    // Refuses aLength bytes (or more) that cannot be in the rest of the stream.
    void CheckLength(int64_t aLength, std::u16string_view aWhat);
    [[noreturn]] static void RaiseCorrupt(std::u16string_view aDetail);
    [[noreturn]] static void RaiseInvalidCast();

    os::Stream& FSourceStream;
    int32_t FVersion = 1;
    int32_t FDepth = 0;
};

}  // namespace kr
