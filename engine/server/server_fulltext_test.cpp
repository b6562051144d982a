// Full-text indexed tables on the server: tables built from a dictionary with a full-text descriptor,
// opened through cursors, and their token indices kept by the cursors' record operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include "engine/server/bulk_test_support.h"
#include "engine/storage/fulltext_cursor_engines.h"
#include "engine/storage/fulltext_test_support.h"
#include "engine/storage/table_header.h"
#include "engine/storage/token_index_maintenance.h"
#include "platform/stream.h"

namespace kr {
namespace {

using namespace kr::test_bulk;
using test::FulltextTable;

// Drives one cursor per test through insert, modify and delete, then reads the token indices back
// key by key, so expectations compare whole index contents rather than search results. Field 0 is
// the ID, field 1 the Body and field 2 a second text field. The ID doubles as the location the
// token indices record. An ASSERT inside a void helper leaves that helper only, not the test.
class ServerFulltextTest : public BulkFixture {
  protected:
    void BuildTable(FulltextTable& aTable) {
        ASSERT_EQ(Db->TableBuild(false, u"T", {}, aTable.Dictionary.get(), tsPersistent, false), 0u)
            << os::Utf16ToUtf8(LastMessage());
    }
    // A record with the ID and the Body (nullopt: null).
    static Bytes Row(const TkrServerTableCursor* aCursor, uint32_t aID, std::optional<std::u16string> aBody) {
        const TkrFieldsDescriptor& fields = *aCursor->Table()->FieldsDescriptor();
        // The whole buffer starts as zeros and InitRecord runs before any field is set; a field
        // not set below, such as field 2, stays as InitRecord leaves it.
        Bytes record(static_cast<size_t>(fields.RecordLength()) + 8, 0);
        fields.InitRecord(record.data());
        fields.SetFieldByIndexAsVariant(record.data(), 0, os::Variant(aID));
        if (aBody) fields.SetFieldByIndexAsVariant(record.data(), 1, os::Variant(*aBody));
        return record;
    }
    static uint32_t Insert(TkrServerTableCursor* aCursor, uint32_t aID, std::optional<std::u16string> aBody) {
        Bytes record = Row(aCursor, aID, std::move(aBody));
        return aCursor->RecordInsert(krltNoLock, record.data());
    }
    // Puts the cursor on the record aID (index ByID).
    static void Seek(TkrServerTableCursor* aCursor, uint32_t aID) {
        // Record operations work on the cursor's current record, so Modify and Delete come through
        // here first. The cursor stays on ByID afterwards.
        ASSERT_EQ(aCursor->SwitchToIndex(u"ByID", 0, false), 0u);
        Bytes record = Row(aCursor, aID, {});
        // The search key is a full record with only the ID filled in. It is a copy, so the key and
        // the record the call is given are separate buffers.
        Bytes key = record;
        ASSERT_EQ(aCursor->RecordGetForKey(1, 0, false, key.data(), record.data(), true, true), 0u);
    }
    // Finds the record by its old ID and writes a freshly built one over it: Modify(cursor, 9, 12,
    // u"c a") seeks 9 and stores 12. Nothing of the old record is carried over, so field 2 falls
    // back to its initial state.
    static uint32_t Modify(TkrServerTableCursor* aCursor, uint32_t aID, uint32_t aNewID,
                           std::optional<std::u16string> aBody) {
        Seek(aCursor, aID);
        Bytes record = Row(aCursor, aNewID, std::move(aBody));
        return aCursor->RecordModify(record.data(), true);
    }
    static uint32_t Delete(TkrServerTableCursor* aCursor, uint32_t aID) {
        Seek(aCursor, aID);
        Bytes record(static_cast<size_t>(aCursor->RecordLength()) + 8);
        return aCursor->RecordDelete(record.data());
    }

    static TkrFulltextTableEngine& FulltextOf(TkrServerTableCursor* aCursor) {
        return dynamic_cast<TkrFulltextTableEngine&>(*aCursor->Table()->FulltextEngine());
    }
    // The keys of an index in order, as the test reads them: every key with its reference.
    static std::vector<std::pair<Bytes, int64_t>> KeysOf(TkrBaseIndexEngine& aIndex) {
        // SetToBof stands before the first key, so the first NextKey yields it and the loop ends
        // when NextKey returns false. Each key is copied out at full key length because the path
        // moves on with the next step.
        std::vector<std::pair<Bytes, int64_t>> keys;
        auto path = aIndex.CreateIndexPath();
        path->SetToBof();
        while (aIndex.NextKey(nullptr, *path, nullptr))
            keys.emplace_back(Bytes(path->Key, path->Key + aIndex.KeyEngine().KeyLength()), path->RefNr);
        return keys;
    }
    // aOffset counts bytes and aCount UTF-16 units of two bytes each; memcpy is used because the
    // text need not be aligned inside the key.
    static std::u16string UnitsAt(const Bytes& aKey, uint32_t aOffset, uint32_t aCount) {
        std::u16string text(aCount, u'\0');
        std::memcpy(text.data(), aKey.data() + aOffset, 2 * aCount);
        return text;
    }
    // The entries of the bit-array token index "Words": (segment, text) and the bits its array holds;
    // every key of the reverse index refers to the same array as the forward key.
    using Entries = std::map<std::pair<uint16_t, std::u16string>, std::vector<uint32_t>>;
    // Reads a key as segment (2 bytes), text length in units (2 bytes), then the text from byte 4.
    // The array behind it starts with a 4-byte count of set bits, followed by the bits, lowest
    // first: bit 9 is in byte 4 + 9/8 = 5 under the mask 1 << 1. The stored count is checked
    // against the bits found, so a test that compares entries also checks the count.
    static Entries Words(TkrServerTableCursor* aCursor, int32_t aTokenIndex = 0) {
        TkrFulltextTableEngine& fulltext = FulltextOf(aCursor);
        auto& words = dynamic_cast<TkrBitArrayTokenIndexTableEngine&>(
            fulltext.FulltextIndex(0).TokenIndexHub().TokenIndex(aTokenIndex));
        Entries entries;
        // Remembers which array each forward key refers to, for the comparison with the reverse
        // index below.
        std::map<std::pair<uint16_t, std::u16string>, int64_t> arrays;
        for (const auto& [key, blob] : KeysOf(*words.IndexEngine())) {
            const std::pair entry{krGetU16(key.data(), 0), UnitsAt(key, 4, krGetU16(key.data(), 2))};
            arrays[entry] = blob;
            os::BytesStream stream;
            EXPECT_EQ(fulltext.BlobEngine()->Read(nullptr, blob, 0, UINT32_MAX, {}, stream), 0u);
            const Bytes bytes = stream.TakeBytes();
            std::vector<uint32_t>& bits = entries[entry];
            for (uint32_t b = 0; b < 8 * (bytes.size() - 4); ++b)
                if ((bytes[4 + b / 8] & (1u << (b % 8))) != 0) bits.push_back(b);
            EXPECT_EQ(krGetU32(bytes.data(), 0), bits.size());
        }
        // A reverse key holds the text backwards, so turning it round must give a forward key with
        // the same array. Equal sizes rule out forward keys without a reverse one. A reverse key
        // without a partner makes operator[] add a reference of 0, which then fails the comparison
        // with a nonzero one.
        if (words.ReverseIndexEngine() != nullptr) {
            const auto reverse = KeysOf(*words.ReverseIndexEngine());
            EXPECT_EQ(reverse.size(), arrays.size());
            for (const auto& [key, blob] : reverse) {
                std::u16string text = UnitsAt(key, 4, krGetU16(key.data(), 2));
                std::reverse(text.begin(), text.end());
                EXPECT_EQ((arrays[{krGetU16(key.data(), 0), text}]), blob) << os::Utf16ToUtf8(text);
            }
        }
        return entries;
    }
    // The keys of the main-index token index ByToken: (text, location) with the record each refers to.
    static std::vector<std::tuple<std::u16string, uint32_t, int64_t>> Search(TkrServerTableCursor* aCursor) {
        // Index 2 is the main index of tokens. Its key starts with the text length (2 bytes) and
        // the text from byte 2, and the location is read from the last four bytes. When the key
        // descriptor leaves the location out, only the texts of this result have a meaning, so
        // such a test reads SearchTexts.
        TkrBaseIndexEngine& index = aCursor->Table()->IndicesEngine()->Indices(2);
        std::vector<std::tuple<std::u16string, uint32_t, int64_t>> keys;
        for (const auto& [key, refNr] : KeysOf(index))
            keys.emplace_back(UnitsAt(key, 2, krGetU16(key.data(), 0)),
                              krGetU32(key.data(), static_cast<uint32_t>(key.size()) - 4), refNr);
        return keys;
    }
    // Keeps the index order and repeats a text once for each key that holds it.
    static std::vector<std::u16string> SearchTexts(TkrServerTableCursor* aCursor) {
        std::vector<std::u16string> texts;
        for (const auto& key : Search(aCursor)) texts.push_back(std::get<0>(key));
        return texts;
    }
    // Walks the table in ByID order until the first nonzero result, and leaves the cursor on that
    // index at its end.
    static std::vector<uint32_t> IDs(TkrServerTableCursor* aCursor) {
        std::vector<uint32_t> ids;
        EXPECT_EQ(aCursor->SwitchToIndex(u"ByID", 0, false), 0u);
        Bytes record(static_cast<size_t>(aCursor->RecordLength()) + 8);
        EXPECT_EQ(aCursor->SetToBegin(), 0u);
        while (aCursor->RecordGetNext(krltNoLock, record.data()) == 0)
            ids.push_back(static_cast<uint32_t>(Field(aCursor, record, 0).AsInt64()));
        return ids;
    }
};

// No token index is added here: the descriptor alone must bring up a full-text engine with one
// index, and records must still be stored, a null Body included. The cursor is closed before
// Restart and a new one opened after it. The count of 2 shows that both records outlived the
// restart.
TEST_F(ServerFulltextTest, AFulltextTableOpensAndOpensAgain) {
    FulltextTable table;
    table.Index->AddTokenFilter(u"Space");
    BuildTable(table);
    TkrServerTableCursor* cursor = Open(u"T");
    ASSERT_NE(cursor, nullptr);
    auto* engine = dynamic_cast<TkrFulltextTableEngine*>(cursor->Table()->FulltextEngine());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->FulltextIndexCount(), 1);
    EXPECT_EQ(Insert(cursor, 1, u"first words"), 0u);
    EXPECT_EQ(Insert(cursor, 2, {}), 0u);
    EXPECT_EQ(cursor->Close(), 0u);
    Restart();
    cursor = Open(u"T");
    ASSERT_NE(cursor, nullptr);
    EXPECT_NE(cursor->Table()->FulltextEngine(), nullptr);
    EXPECT_EQ(RecordCount(cursor), 2u);
}

TEST_F(ServerFulltextTest, BitArrayTokensFollowInsertModifyAndDelete) {
    FulltextTable table;
    table.Index->AddTokenFilter(u"Space");
    table.AddWords();
    BuildTable(table);
    TkrServerTableCursor* cursor = Open(u"T");
    ASSERT_EQ(Insert(cursor, 5, u"a b a"), 0u) << os::Utf16ToUtf8(LastMessage());
    // The repeated "a" gives one bit, not two: the array tells which locations hold a text, not
    // how often.
    EXPECT_EQ(Words(cursor), (Entries{{{0, u"a"}, {5}}, {{0, u"b"}, {5}}}));
    // A second holder of "a" sets its bit in the existing array.
    ASSERT_EQ(Insert(cursor, 9, u"a"), 0u);
    EXPECT_EQ(Words(cursor), (Entries{{{0, u"a"}, {5, 9}}, {{0, u"b"}, {5}}}));
    // Changing one word removes one text and adds one.
    ASSERT_EQ(Modify(cursor, 9, 9, u"c a"), 0u);
    EXPECT_EQ(Words(cursor), (Entries{{{0, u"a"}, {5, 9}}, {{0, u"b"}, {5}}, {{0, u"c"}, {9}}}));
    // A new location moves every text.
    ASSERT_EQ(Modify(cursor, 9, 12, u"c a"), 0u);
    EXPECT_EQ(Words(cursor), (Entries{{{0, u"a"}, {5, 12}}, {{0, u"b"}, {5}}, {{0, u"c"}, {12}}}));
    // The last holder of a text takes its array and its keys with it.
    ASSERT_EQ(Delete(cursor, 5), 0u);
    EXPECT_EQ(Words(cursor), (Entries{{{0, u"a"}, {12}}, {{0, u"c"}, {12}}}));
    // Record 12 is now the only holder of both remaining texts, so its removal must leave no keys
    // at all.
    ASSERT_EQ(Delete(cursor, 12), 0u);
    EXPECT_EQ(Words(cursor), Entries{});
    // The second extractor's text counts as well; a null field gives nothing.
    Bytes record = Row(cursor, 3, {});
    cursor->Table()->FieldsDescriptor()->SetFieldByIndexAsVariant(record.data(), 2,
                                                                  os::Variant(std::u16string(u"title")));
    ASSERT_EQ(cursor->RecordInsert(krltNoLock, record.data()), 0u);
    EXPECT_EQ(Words(cursor), (Entries{{{0, u"title"}, {3}}}));
}

// One segment covers 524288 locations, so the location splits into segment ID / 524288 and bit ID
// % 524288: 524288 becomes segment 1, bit 0 and 524289 becomes segment 1, bit 1, while 7 stays in
// segment 0. With the segment index on, entries under 0xFFFF have one bit for each segment in
// which the text occurs, here 0 and 1.
TEST_F(ServerFulltextTest, LocationsBeyondTheFirstSegmentAndTheSegmentLevel) {
    FulltextTable table;
    table.AddWords().SetSegmentIndex(true);
    BuildTable(table);
    TkrServerTableCursor* cursor = Open(u"T");
    ASSERT_EQ(Insert(cursor, 524288, u"x"), 0u) << os::Utf16ToUtf8(LastMessage());
    ASSERT_EQ(Insert(cursor, 524289, u"x"), 0u);
    ASSERT_EQ(Insert(cursor, 7, u"x"), 0u);
    EXPECT_EQ(Words(cursor), (Entries{{{0, u"x"}, {7}}, {{1, u"x"}, {0, 1}}, {{0xFFFF, u"x"}, {0, 1}}}));
    // After the first delete the array of segment 1 still holds bit 1. Only the second one empties
    // it, which removes its key and clears bit 1 of the 0xFFFF entry.
    ASSERT_EQ(Delete(cursor, 524288), 0u);
    ASSERT_EQ(Delete(cursor, 524289), 0u);
    EXPECT_EQ(Words(cursor), (Entries{{{0, u"x"}, {7}}, {{0xFFFF, u"x"}, {0}}}));
}

TEST_F(ServerFulltextTest, PerFieldEntriesBesideTheCombinedOnes) {
    FulltextTable table;
    table.Index->AddTokenFilter(u"Space");
    auto& words = table.AddWords();
    words.SetPerFieldIndex(true);
    BuildTable(table);
    TkrServerTableCursor* cursor = Open(u"T");
    Bytes record = Row(cursor, 4, u"same body");
    cursor->Table()->FieldsDescriptor()->SetFieldByIndexAsVariant(record.data(), 2,
                                                                  os::Variant(std::u16string(u"same")));
    ASSERT_EQ(cursor->RecordInsert(krltNoLock, record.data()), 0u);
    // Keys (segment, text, field): read with their field numbers.
    TkrFulltextTableEngine& fulltext = FulltextOf(cursor);
    // The keys are read here by hand because Words knows only segment and text: the entries of one
    // text for several fields would fall together in its map.
    auto& engine = dynamic_cast<TkrBitArrayTokenIndexTableEngine&>(
        fulltext.FulltextIndex(0).TokenIndexHub().TokenIndex(0));
    std::vector<std::pair<std::u16string, int16_t>> keys;
    for (const auto& [key, blob] : KeysOf(*engine.IndexEngine()))
        keys.emplace_back(UnitsAt(key, 4, krGetU16(key.data(), 2)),
                          static_cast<int16_t>(krGetU16(key.data(), static_cast<uint32_t>(key.size()) - 2)));
    // The last two bytes of the key are a signed field number, and -1 marks the entry for all
    // fields together. The other numbers count the extractors, not the table's fields: Body, table
    // field 1, is 0 and table field 2 is 1. "same" occurs in both and so has three keys, "body"
    // has two.
    EXPECT_EQ(keys, (std::vector<std::pair<std::u16string, int16_t>>{
                        {u"body", -1}, {u"body", 0}, {u"same", -1}, {u"same", 0}, {u"same", 1}}));
}

TEST_F(ServerFulltextTest, MainIndexTokensFollowTheRecords) {
    FulltextTable table;
    table.Dictionary->AddLocaleDescriptor().SetLocale(1033);
    table.Index->AddTokenFilter(u"Space");
    table.AddSearch();
    BuildTable(table);
    TkrServerTableCursor* cursor = Open(u"T");
    // Ignoring case, "Word" and "word" are one text.
    ASSERT_EQ(Insert(cursor, 5, u"Word word two"), 0u) << os::Utf16ToUtf8(LastMessage());
    const auto found = Search(cursor);
    // Three words give two keys, "two" and "Word", both with location 5 and both referring to the
    // same record. The spelling kept is that of the first occurrence.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(std::get<1>(found[0]), 5u);
    const int64_t refNr = std::get<2>(found[0]);
    EXPECT_NE(refNr, 0);
    EXPECT_EQ(std::get<2>(found[1]), refNr);
    EXPECT_EQ(SearchTexts(cursor).back(), u"Word");
    ASSERT_EQ(Insert(cursor, 6, u"two"), 0u);
    EXPECT_EQ(SearchTexts(cursor), (std::vector<std::u16string>{u"two", u"two", u"Word"}));
    ASSERT_EQ(Modify(cursor, 5, 5, u"three word"), 0u);
    // The new Body says "word", yet the key still reads "Word": the text counts as unchanged when
    // only its case differs, so its key stays. The single "two" left belongs to record 6.
    EXPECT_EQ(SearchTexts(cursor), (std::vector<std::u16string>{u"three", u"two", u"Word"}));
    ASSERT_EQ(Delete(cursor, 5), 0u);
    EXPECT_EQ(Search(cursor).size(), 1u);
    EXPECT_EQ(std::get<1>(Search(cursor)[0]), 6u);
}

TEST_F(ServerFulltextTest, ARollbackLeavesTheTokenIndicesAsBefore) {
    FulltextTable table;
    table.Index->AddTokenFilter(u"Space");
    table.AddWords();
    table.AddSearch();
    BuildTable(table);
    TkrServerTableCursor* cursor = Open(u"T");
    ASSERT_EQ(Insert(cursor, 1, u"kept words"), 0u);
    // Both indices are copied before the transaction and compared whole after the rollback, for
    // the main index with locations and record references too.
    const Entries words = Words(cursor);
    const auto search = Search(cursor);
    ASSERT_EQ(Db->TransactionStart(false, false), 0u);
    ASSERT_EQ(Insert(cursor, 2, u"new words"), 0u);
    ASSERT_EQ(Modify(cursor, 1, 1, u"changed"), 0u);
    ASSERT_EQ(Db->TransactionRollback(), 0u);
    EXPECT_EQ(Words(cursor), words);
    EXPECT_EQ(Search(cursor), search);
    // The arrays' storage is sound after the rollback: the same changes made again and committed.
    ASSERT_EQ(Insert(cursor, 2, u"new words"), 0u);
    EXPECT_EQ(Words(cursor), (Entries{{{0, u"kept"}, {1}}, {{0, u"new"}, {2}}, {{0, u"words"}, {1, 2}}}));
    // Enough new arrays that their storage grows, taken back, then made again.
    const auto many = [&] {
        // IDs 10 to 1499 make 1490 records, each with a text of its own (w10 to w1499), so each
        // needs a new array and new keys.
        for (uint32_t i = 10; i < 1500; ++i)
            ASSERT_EQ(Insert(cursor, i, u"w" + os::Utf8ToUtf16(std::to_string(i))), 0u) << i;
    };
    ASSERT_EQ(Db->TransactionStart(false, false), 0u);
    many();
    ASSERT_EQ(Db->TransactionRollback(), 0u);
    // Only "kept", "new" and "words" remain, from the two records stored before this transaction.
    EXPECT_EQ(Words(cursor).size(), 3u);
    ASSERT_EQ(Db->TransactionStart(false, false), 0u);
    many();
    ASSERT_EQ(Db->TransactionCommit(), 0u);
    const Entries after = Words(cursor);
    EXPECT_EQ(after.size(), 3u + 1490u);
    EXPECT_EQ(after.at({0, u"w777"}), std::vector<uint32_t>{777});
}

TEST_F(ServerFulltextTest, AFailedMaintenanceFailsTheRecordOperationAndStoresNothing) {
    // A unique main index of tokens without the location: a text may be held by one record only.
    FulltextTable table;
    // The descriptors must be changed before BuildTable, since the table is built from the
    // dictionary. Without the location in the key, two records with one text have equal keys, and
    // idNone refuses the second.
    auto& key = static_cast<TkrMainIndexTokenKeyDescriptor&>(
        table.Dictionary->IndicesDescriptor()->IndexDescriptor(2).KeyDescriptor());
    key.SetIncludeLocation(false);
    table.Dictionary->IndicesDescriptor()->IndexDescriptor(2).SetDups(idNone);
    table.Index->AddTokenFilter(u"Space");
    table.AddWords();
    table.AddSearch();
    BuildTable(table);
    TkrServerTableCursor* cursor = Open(u"T");
    ASSERT_EQ(Insert(cursor, 1, u"same"), 0u) << os::Utf16ToUtf8(LastMessage());
    const Entries words = Words(cursor);
    // "other" is stored before "same" is refused: the refusal takes it back with the record.
    EXPECT_EQ(Insert(cursor, 2, u"other same"), DBIERR_KEYVIOL);
    EXPECT_EQ(IDs(cursor), std::vector<uint32_t>{1});
    EXPECT_EQ(SearchTexts(cursor), std::vector<std::u16string>{u"same"});
    EXPECT_EQ(Words(cursor), words);
    // This succeeds only if the refused insert gave "other" back: a leftover key would be a
    // duplicate here.
    EXPECT_EQ(Modify(cursor, 1, 1, u"same other"), 0u);
    ASSERT_EQ(Insert(cursor, 2, u"third"), 0u);
    // "other" now belongs to record 1, so the modification fails as a whole and record 2 keeps
    // "third", as the texts below show.
    EXPECT_EQ(Modify(cursor, 2, 2, u"third other"), DBIERR_KEYVIOL);
    EXPECT_EQ(SearchTexts(cursor), (std::vector<std::u16string>{u"other", u"same", u"third"}));
}

}  // namespace
}  // namespace kr
