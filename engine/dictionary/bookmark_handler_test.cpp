/*
 * Pins the byte layout of bookmarks, the refusal of damaged or foreign ones, and the order in
 * which they compare. A fixture holds one Int32 field with a key over it; its helper turns a value
 * into a key and has a handler stamp the bookmark. The tests then read, flip or compare the raw
 * bytes, so a change of the layout, of the hashed range or of the order shows up here.
 */
#include "engine/dictionary/bookmark_handler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "engine/dictionary/core_descriptor_test_support.h"
#include "engine/dictionary/key_engine_test_support.h"
#include "engine/foundation/utils.h"

namespace kr {
namespace {

using namespace testing;

// The engine is created from a key descriptor obtained from Keys, so it is declared after Keys and
// destroyed before it.
struct BookmarkFixture {
    KeyFixture Keys;
    std::unique_ptr<TkrBaseKeyEngine> Engine;

    BookmarkFixture() {
        Keys.AddField(u"A", krtInt32);
        TkrCompKeyDescriptor& key = Keys.AddCompKey();
        Keys.AddKeyField(key, u"A");
        Engine = TkrBaseKeyEngine::CreateFor(key);
    }

    Buffer Bookmark(const TkrBookmarkHandler& aHandler, TkrIndexPathPosition aPosition, int aValue,
                    int64_t aRefNr, bool aKeyValid = true) {
        // The key bytes are built and passed even when aKeyValid is false; the flag alone tells
        // the handler that they do not count.
        const Buffer key = KeyFixture::Key(*Engine, Keys.Record({aValue}));
        Buffer bookmark(static_cast<size_t>(aHandler.BookmarkSize()));
        aHandler.MakeBookmark(bookmark.data(), aPosition, aKeyValid, false, aRefNr, key.data());
        return bookmark;
    }
};

TEST(BookmarkHandler, LayoutIsAHashedHeaderAndTheKey) {
    BookmarkFixture f;
    const TkrBookmarkHandler handler(3, f.Engine.get());
    // The key takes 5 bytes: one for the bitmap and four for the Int32 value.
    ASSERT_EQ(handler.BookmarkSize(), 24 + 5);
    const Buffer b = f.Bookmark(handler, ippOnKey, 0x11223344, 0x0102030405060708);
    // The tail starts at byte 4, behind the hash: index number 3, position 4 (on key), key valid
    // 1, deleted 0, a zero byte, the record number with its low byte first, key length 5, then the
    // key itself.
    const Buffer expectedTail = {
        3, 0, 0, 0, 4, 1, 0, 0,    8,    7,    6,    5,   4,
        3, 2, 1, 5, 0, 0, 0, 0xFE, 0x44, 0x33, 0x22, 0x11};  // bitmap: field 0 has a value
    EXPECT_EQ(Buffer(b.begin() + 4, b.end()), expectedTail);
    uint32_t hash;
    std::memcpy(&hash, b.data(), 4);
    // The hash covers 25 bytes: the 20 header bytes that follow it and the 5 key bytes.
    EXPECT_EQ(hash, krCalcELFHash(b.data() + 4, 25));
    EXPECT_EQ(handler.CheckBookmark(b.data(), static_cast<int32_t>(b.size())), 0u);

    // Without a key engine: 24 bytes, key length 0.
    const Buffer bare = f.Bookmark(krNullBookmarkHandler(), ippOnKey, 0, 77);
    ASSERT_EQ(bare.size(), 24u);
    EXPECT_EQ(krNullBookmarkHandler().CheckBookmark(bare.data(), 24), 0u);
    os::Variant value;
    EXPECT_EQ(krNullBookmarkHandler().BookmarkAsVariant(bare.data(), 24, value), 0u);
    EXPECT_EQ(value.AsInt64(), 77);
}

TEST(BookmarkHandler, DamagedOrForeignBookmarksAreRefused) {
    BookmarkFixture f;
    const TkrBookmarkHandler handler(3, f.Engine.get());
    const TkrBookmarkHandler otherIndex(4, f.Engine.get());
    const Buffer good = f.Bookmark(handler, ippOnKey, 5, 9);
    const int32_t size = handler.BookmarkSize();
    struct Case {
        const char* What;
        int At;  // byte flipped, -1 none
        int32_t Size;
    };
    // Flipping the lowest bit turns position 4 into 5, which is again a listed position, and
    // record 9 into 8, so only the hash can reveal these two. Byte 26 lies inside the Int32 value,
    // since the key starts at 24 with its bitmap. The last case leaves the bytes whole and passes
    // a size one too small.
    const Case cases[] = {{"hash", 0, size},          {"index", 4, size},       {"position", 8, size},
                          {"record", 12, size},       {"key length", 20, size}, {"key", 26, size},
                          {"too short", -1, size - 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Buffer bad = good;
        if (c.At >= 0) bad[static_cast<size_t>(c.At)] ^= 0x01;
        EXPECT_EQ(handler.CheckBookmark(bad.data(), c.Size), DBIERR_INVALIDBOOKMARK);
        int result = 0;
        // The damaged bookmark is the second operand here, so a comparison that checked just the
        // first would fail the test.
        EXPECT_EQ(handler.CompareBookmarks(good.data(), bad.data(), c.Size, result), DBIERR_INVALIDBOOKMARK);
        os::Variant value;
        EXPECT_EQ(handler.BookmarkAsVariant(bad.data(), c.Size, value), DBIERR_INVALIDBOOKMARK);
        EXPECT_TRUE(value.IsEmpty());
    }
    // The bytes are intact and the size fits; index number 3 against 4 is the sole reason for the
    // refusal.
    EXPECT_EQ(otherIndex.CheckBookmark(good.data(), size), DBIERR_INVALIDBOOKMARK);
    EXPECT_EQ(handler.CheckBookmark(nullptr, size), DBIERR_INVALIDBOOKMARK);
    // Restamped, the bookmark belongs to the other index alone and is otherwise what it was.
    Buffer moved = good;
    handler.Restamp(moved.data(), 4);
    EXPECT_EQ(otherIndex.CheckBookmark(moved.data(), size), 0u);
    EXPECT_EQ(handler.CheckBookmark(moved.data(), size), DBIERR_INVALIDBOOKMARK);
    // The comparison starts at byte 8 because Restamp rewrites the index number in bytes 4 to 7
    // and the hash in bytes 0 to 3.
    EXPECT_EQ(Buffer(moved.begin() + 8, moved.end()), Buffer(good.begin() + 8, good.end()));
    handler.Restamp(moved.data(), 3);
    EXPECT_EQ(moved, good);
}

TEST(BookmarkHandler, BookmarksOrderByPositionKeyAndRecord) {
    BookmarkFixture f;
    const TkrBookmarkHandler handler(0, f.Engine.get());
    const int32_t size = handler.BookmarkSize();
    // In ascending order.
    const Buffer ordered[] = {
        f.Bookmark(handler, ippBof, 0, 0),   f.Bookmark(handler, ippOnCrackBefore, 1, 5),
        f.Bookmark(handler, ippOnKey, 1, 5), f.Bookmark(handler, ippOnCrackAfter, 1, 5),
        f.Bookmark(handler, ippOnKey, 1, 6), f.Bookmark(handler, ippOnCrackBefore, 2, 1),
        f.Bookmark(handler, ippEof, 0, 0),
    };
    // The list shows the rank of the criteria: key 2 with record 1 follows key 1 with record 6,
    // and record 6 on its key follows the crack after record 5. For the same key and record the
    // order is before, on, after, although the stored position values place crack after ahead of
    // on key.
    const int n = static_cast<int>(std::size(ordered));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // Starting at 9 makes a result that was never written fail. For i = 2 and j = 5 the
            // expected value is 0 - 1 = -1.
            int result = 9;
            ASSERT_EQ(handler.CompareBookmarks(ordered[i].data(), ordered[j].data(), size, result), 0u);
            EXPECT_EQ(result, (i > j) - (i < j)) << i << " against " << j;
        }
    // Two bookmarks at BOF are equal whatever else they hold.
    int result = 9;
    const Buffer otherBof = f.Bookmark(handler, ippBof, 7, 7);
    EXPECT_EQ(handler.CompareBookmarks(ordered[0].data(), otherBof.data(), size, result), 0u);
    EXPECT_EQ(result, 0);

    // Unknown positions and keys that are not valid cannot be compared.
    const Buffer unknown = f.Bookmark(handler, ippUnknown, 1, 5);
    EXPECT_EQ(handler.CompareBookmarks(unknown.data(), ordered[2].data(), size, result),
              DBIERR_INVALIDBOOKMARK);
    EXPECT_EQ(handler.CompareBookmarks(ordered[2].data(), unknown.data(), size, result),
              DBIERR_INVALIDBOOKMARK);
    const Buffer noKey = f.Bookmark(handler, ippOnKey, 1, 5, false);
    EXPECT_EQ(handler.CompareBookmarks(noKey.data(), ordered[2].data(), size, result),
              DBIERR_INVALIDBOOKMARK);

    os::Variant value;
    EXPECT_EQ(handler.BookmarkAsVariant(ordered[0].data(), size, value), 0u);
    EXPECT_TRUE(value.IsNull());
    EXPECT_EQ(handler.BookmarkAsVariant(ordered[4].data(), size, value), 0u);
    // The bookmark holds key value 1 and record 6; with a key engine the key value is the answer.
    EXPECT_EQ(value.AsInt32(), 1);
    EXPECT_EQ(handler.BookmarkAsVariant(noKey.data(), size, value), DBIERR_INVALIDBOOKMARK);
}

}  // namespace
}  // namespace kr
