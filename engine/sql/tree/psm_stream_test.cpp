/*
 * Tests the node stream from both sides: the writer's output is compared with bytes built by hand,
 * and hand-built bytes are fed to the reader. The helpers Int, Frame and LegacyFrame build the
 * format without using the writer, so an error made alike in writer and reader would still show.
 * Written and ReadBack wrap one write or one read, and ReadError turns the outcome of a read into
 * text that a table of cases can compare.
 */
#include "engine/sql/tree/psm_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/tree/sql_columns.h"
#include "engine/sql/tree/tree_test_support.h"
#include "platform/stream.h"

namespace kr {
namespace {

using test::TkrTestStatement;
using test::TkrTestVersionNode;
using Bytes = std::vector<uint8_t>;

Bytes Ascii(std::string_view aText) { return Bytes(aText.begin(), aText.end()); }
Bytes Cat(std::initializer_list<Bytes> aParts) {
    Bytes all;
    for (const Bytes& part : aParts) all.insert(all.end(), part.begin(), part.end());
    return all;
}
// Lowest byte first, computed apart from WriteInt so that the two check each other.
Bytes Int(int32_t aValue) {
    const auto u = static_cast<uint32_t>(aValue);
    return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 24)};
}
// A frame head: marker, version and class name.
Bytes Frame(std::string_view aClass, int32_t aVersion = 1) {
    return Cat({{0xFF}, Int(aVersion), {static_cast<uint8_t>(aClass.size())}, Ascii(aClass)});
}
// The form without marker and version, which starts at once with the length of the name.
Bytes LegacyFrame(std::string_view aClass) {
    return Cat({{static_cast<uint8_t>(aClass.size())}, Ascii(aClass)});
}

template <class F>
Bytes Written(F&& aWrite) {
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    aWrite(writer);
    return stream.TakeBytes();
}

std::unique_ptr<TkrSqlNode> ReadBack(const Bytes& aBytes, TkrSqlNode* aOwner,
                                     int64_t* aPositionAfter = nullptr) {
    os::BytesStream stream(aBytes);
    TkrSqlPSMReader reader(stream);
    std::unique_ptr<TkrSqlNode> node = reader.ReadNode(aOwner);
    // Once the outermost node is loaded the reader must be back at its initial version, whatever
    // version the frame had.
    EXPECT_EQ(reader.Version(), 1);
    if (aPositionAfter != nullptr) *aPositionAfter = stream.Position();
    return node;
}

// Gives one text for each outcome: the plain message for a refusal by the engine, the message in
// brackets for another platform exception such as a read past the end, and "(read)" when the node
// loaded.
std::u16string ReadError(const Bytes& aBytes, TkrSqlNode* aOwner) {
    try {
        ReadBack(aBytes, aOwner);
    } catch (const EkrInternalSQLException& e) {
        return e.GetErrorString();
    } catch (const os::Exception& e) {
        return std::u16string(u"[") + std::u16string(e.Message()) + u"]";
    }
    return u"(read)";
}

TEST(PsmStream, ColumnFrameIsByteExact) {
    TkrTestStatement root(nullptr);
    TkrSqlColumn column(&root);
    column.SetColumnNameStr(u"ID");
    const Bytes bytes = Written([&](TkrSqlPSMWriter& w) { w.WriteNode(column); });
    // 0x0C is 12, the length of "TkrSqlColumn"; the column's own field follows as an int32 length
    // of 2 and the two letters.
    EXPECT_EQ(
        bytes,
        Cat({{0xFF, 0x01, 0x00, 0x00, 0x00, 0x0C}, Ascii("TkrSqlColumn"), {0x02, 0, 0, 0}, Ascii("ID")}));

    int64_t end = 0;
    std::unique_ptr<TkrSqlNode> back = ReadBack(bytes, &root, &end);
    // The reader must stop exactly at the end of the frame, or a sibling after it would be read
    // from the wrong place.
    EXPECT_EQ(end, static_cast<int64_t>(bytes.size()));
    ASSERT_TRUE(back->Is<TkrSqlColumn>());
    EXPECT_EQ(static_cast<TkrSqlColumn&>(*back).ColumnNameStr(), u"ID");
    EXPECT_EQ(back->Parent(), &root);
}

TEST(PsmStream, PrimitiveEncodings) {
    EXPECT_EQ(Written([](TkrSqlPSMWriter& w) { w.WriteLString(u""); }), Int(0));
    EXPECT_EQ(Written([](TkrSqlPSMWriter& w) { w.WriteWString(u""); }), Int(0));
    EXPECT_EQ(Written([](TkrSqlPSMWriter& w) { w.WriteNodeOpt(nullptr); }), Bytes{0x00});
    EXPECT_EQ(Written([](TkrSqlPSMWriter& w) { w.WriteWString(u"A\u20AC"); }),
              Cat({Int(2), {0x41, 0, 0xAC, 0x20}}));
    EXPECT_EQ(Written([](TkrSqlPSMWriter& w) {
                  w.WriteBool(true);
                  w.WriteInt(-2);
                  w.WriteInt64(0x0102030405060708);
                  w.WritePString(u"ab");
              }),
              Cat({{0x01}, Int(-2), {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}, {0x02, 'a', 'b'}}));
    // 300 characters are cut to 255, which with the length byte makes 256 bytes.
    const Bytes longName = Written([](TkrSqlPSMWriter& w) { w.WritePString(std::u16string(300, u'x')); });
    ASSERT_EQ(longName.size(), 256u);
    EXPECT_EQ(longName[0], 255);

    // Read back: any non-zero byte is true; texts survive.
    const Bytes mixed = Cat({{0x07}, Int(-2), Int(3), Ascii("abc"), Int(1), {0x3A, 0x04}, {0x00}});
    os::BytesStream stream(mixed);
    TkrSqlPSMReader reader(stream);
    EXPECT_TRUE(reader.ReadBool());
    EXPECT_EQ(reader.ReadInt(), -2);
    EXPECT_EQ(reader.ReadLString(), u"abc");
    EXPECT_EQ(reader.ReadWString(), u"\u043A");
    EXPECT_EQ(reader.ReadNodeOpt(nullptr), nullptr);
}

TEST(PsmStream, VersionsFollowTheFrames) {
    test::RegisterTestNodeClasses();
    TkrTestStatement root(nullptr);
    // Three levels with different versions: the outer node writes 2, its child keeps 1, and a
    // column sits below the child. SeenBefore and SeenAfter hold the reader's version before and
    // after a child is loaded.
    TkrTestVersionNode outer(&root);
    outer.WriteVersion = 2;
    auto child = std::make_unique<TkrTestVersionNode>(&outer);
    child->Child = std::make_unique<TkrSqlColumn>(child.get());
    static_cast<TkrSqlColumn&>(*child->Child).SetColumnNameStr(u"C");
    outer.Child = std::move(child);

    std::unique_ptr<TkrSqlNode> back =
        ReadBack(Written([&](TkrSqlPSMWriter& w) { w.WriteNode(outer); }), &root);
    auto& v2 = static_cast<TkrTestVersionNode&>(*back);
    EXPECT_EQ(v2.SeenBefore, 2);
    EXPECT_EQ(v2.SeenAfter, 2);  // the outer node sees its version again after its child
    auto& v1 = static_cast<TkrTestVersionNode&>(*v2.Child);
    EXPECT_EQ(v1.SeenBefore, 1);
    EXPECT_EQ(v1.Parent(), &v2);
    EXPECT_TRUE(outer.Equals(v2));

    // The older frame without marker reads as version 1, also inside a marked one.
    const Bytes legacy =
        Cat({Frame("TkrTestVersionNode", 3), {0x01}, LegacyFrame("TkrTestVersionNode"), {0x00}});
    // The flag byte 1 announces the child, whose frame has no marker, and the closing 0 says that
    // this child has none of its own.
    back = ReadBack(legacy, &root);
    auto& marked = static_cast<TkrTestVersionNode&>(*back);
    EXPECT_EQ(marked.SeenBefore, 3);
    EXPECT_EQ(static_cast<TkrTestVersionNode&>(*marked.Child).SeenBefore, 1);
    EXPECT_EQ(marked.SeenAfter, 3);
    // A first empty class name is followed by the real one.
    back = ReadBack(Cat({{0xFF}, Int(1), {0x00}, {0x0C}, Ascii("TkrSqlColumn"), Int(1), Ascii("Q")}), &root);
    EXPECT_EQ(static_cast<TkrSqlColumn&>(*back).ColumnNameStr(), u"Q");
}

TEST(PsmStream, ListsRoundTrip) {
    TkrTestStatement root(nullptr);
    TkrSqlNodeList list(&root);
    for (const char16_t* name : {u"A", u"\u00C4b", u"C"}) {
        static_cast<TkrSqlInsertItem*>(list.Add(std::make_unique<TkrSqlInsertItem>(&list)))
            ->SetColumnNameStr(name);
    }
    // An empty list as the fourth item checks that items of another class, and lists without
    // items, come back too.
    list.Add(std::make_unique<TkrSqlNodeList>(&list));
    const Bytes bytes = Written([&](TkrSqlPSMWriter& w) { w.WriteNode(list); });
    // The head takes 1 + 4 + 1 + 14 = 20 bytes for marker, version, name length and name, and the
    // item count another 4.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 24), Cat({Frame("TkrSqlNodeList"), Int(4)}));
    std::unique_ptr<TkrSqlNode> back = ReadBack(bytes, &root);
    EXPECT_TRUE(list.Equals(*back));
    EXPECT_EQ(static_cast<TkrSqlInsertItem*>(static_cast<TkrSqlNodeList&>(*back).GetItem(1))->ColumnNameStr(),
              u"\u00C4b");
}

TEST(PsmStream, BadStreamsAreRefused) {
    test::RegisterTestNodeClasses();
    TkrTestStatement root(nullptr);
    const Bytes column = Frame("TkrSqlColumn");
    Bytes deep;
    // The loop runs to the limit inclusive and so makes 1001 frames, one more than a reader
    // accepts; each flag byte 1 announces the next frame as a child.
    for (int i = 0; i <= krMaxNodeStreamDepth; ++i) deep = Cat({deep, Frame("TkrTestVersionNode"), {0x01}});
    // Name appears in the failure message to tell the rows apart. The rows separate a number
    // refused beforehand from a stream that ends during a read: a text length of 5 with 2 bytes
    // left is refused, while a count of 2 followed by one 22-byte column passes the count check
    // and fails only when the second item is read.
    const struct {
        const char* Name;
        Bytes Input;
        std::u16string Error;
    } cases[] = {
        {"unknown class", Frame("TkrSqlNoSuch"),
         u"Type TkrSqlNoSuch is not registered with the PSM streaming system"},
        {"abstract class", Frame("TkrSqlNode"),
         u"Type TkrSqlNode is not registered with the PSM streaming system"},
        {"no class name", Cat({{0xFF}, Int(1), {0x00, 0x00}}),
         u"Invalid node stream: a node without class name"},
        {"empty stream", {}, u"[Stream read error]"},
        {"cut in the text", Cat({column, Int(5), Ascii("AB")}),
         u"Invalid node stream: text length exceeds the bytes left"},
        {"cut in the length", Cat({column, {0x02, 0x00}}), u"[Stream read error]"},
        {"negative length", Cat({column, Int(-1)}), u"Invalid node stream: text length is negative"},
        {"huge length", Cat({column, Int(0x7FFFFFFF)}),
         u"Invalid node stream: text length exceeds the bytes left"},
        {"negative count", Cat({Frame("TkrSqlNodeList"), Int(-5)}),
         u"Invalid node stream: item count is negative"},
        {"huge count", Cat({Frame("TkrSqlNodeList"), Int(1 << 30), column}),
         u"Invalid node stream: item count exceeds the bytes left"},
        {"count beyond the items", Cat({Frame("TkrSqlNodeList"), Int(2), column, Int(0)}),
         u"[Stream read error]"},
        {"too deep", Cat({deep, {0x00}}), u"Invalid node stream: nodes nested too deeply"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadError(c.Input, &root), c.Error) << c.Name;

    // Nesting up to the limit is read.
    Bytes deepest;
    for (int i = 0; i < krMaxNodeStreamDepth; ++i)
        deepest = Cat({deepest, Frame("TkrTestVersionNode"), {0x01}});
    // The last flag becomes 0, so the innermost of the 1000 nodes expects no child and the stream
    // ends cleanly.
    deepest.back() = 0x00;
    EXPECT_NE(ReadBack(deepest, &root), nullptr);

    // A child that must be of a kind is checked.
    os::BytesStream stream(Cat({column, Int(0)}));
    TkrSqlPSMReader reader(stream);
    EXPECT_THROW(reader.ReadNodeAs<TkrSqlNodeList>(&root), EInvalidCast);
}

}  // namespace
}  // namespace kr
