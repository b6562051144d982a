/*
 * Builds small tables with full-text descriptors and checks the engines that open over them: which
 * engine objects appear for which descriptor parts, how parents and children refer to each other,
 * and how the bit arrays of a token index are stored. A test fills a FulltextTable, gives it to
 * BuildTable or BuildWords, and then works on Engine. The bit-array tests write inside Committed
 * and compare the raw BLOB bytes. Two tests also call ReopenTable, which builds the engines anew
 * without a transaction, so their later checks rest on what the file holds.
 */
#include "engine/storage/fulltext_table_engines.h"

#include <gtest/gtest.h>

#include "engine/foundation/error_code_test_support.h"
#include "engine/storage/fulltext_test_support.h"
#include "platform/stream.h"

namespace kr {
namespace {

using test::FulltextFixture;
using test::FulltextTable;
using test_support::RaisedErrorCode;
using Bytes = std::vector<uint8_t>;

class FulltextTableEngineTest : public FulltextFixture {
  protected:
    // The bit-array storage of the token index "Words" (the first one of the full-text index).
    TkrSimpleBitArrayStorageHandlerTableEngine& Storage() {
        // These casts are unchecked, so the helper may be used only after BuildWords or another
        // build whose first token index is the bit-array one.
        auto& words = static_cast<TkrBitArrayTokenIndexTableEngine&>(
            Engine->FulltextIndex(0).TokenIndexHub().TokenIndex(0));
        return static_cast<TkrSimpleBitArrayStorageHandlerTableEngine&>(
            *words.BitArrayStorageHandlerTableEngine());
    }
    Bytes BlobBytes(TkrBaseTransaction* aTrans, int64_t aBlobNr) {
        os::BytesStream stream;
        // EXPECT, not ASSERT, because an ASSERT cannot leave a function that returns a value;
        // after a failed read the test goes on with whatever the stream holds.
        EXPECT_EQ(Engine->BlobEngine()->Read(aTrans, aBlobNr, 0, UINT32_MAX, {}, stream), 0u);
        return stream.TakeBytes();
    }
    void BuildWords() {
        FulltextTable table;
        table.AddWords();
        // BuildTable moves the dictionary out of the local table, so the descriptors outlive this
        // function.
        BuildTable(table);
    }
};

TEST_F(FulltextTableEngineTest, ATableWithoutFulltextGetsNoEngine) {
    Build();
    // The answer is null and not an exception, so a caller has to test the result before using it.
    EXPECT_EQ(TkrBaseFulltextTableEngine::CreateFor(*Dictionary, FileList, Indices.get(), nullptr), nullptr);
}

TEST_F(FulltextTableEngineTest, TheTreeMirrorsTheDescriptorsAndOpensAgain) {
    FulltextTable table;
    table.AddWords();
    table.AddSearch();
    table.Index->TokenExtractorHub().TokenExtractor(0).AddTokenFilter(
        u"Lower", &TkrLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo);
    // One filter sits on extractor 0 and one on the index itself, so two separate filter hubs must
    // come out.
    table.Index->AddTokenFilter(u"Fold", &TkrPreComposeFoldStringTokenFilterDescriptor::ClassInfo);
    BuildTable(table);

    // A failing ASSERT leaves only this lambda, so the reopening and the second run still take
    // place.
    const auto check = [&] {
        ASSERT_EQ(Engine->FulltextIndexCount(), 1);
        ASSERT_NE(Engine->IndicesEngine(), nullptr);
        ASSERT_NE(Engine->BlobEngine(), nullptr);
        EXPECT_EQ(Engine->MainIndicesEngine(), Indices.get());
        TkrFulltextIndexTableEngine& index = Engine->FulltextIndex(0);
        EXPECT_EQ(&index.ParentFulltextTableEngine(), Engine.get());
        TkrTokenExtractorHubTableEngine& extractors = index.TokenExtractorHub();
        ASSERT_EQ(extractors.TokenExtractorCount(), 2);
        // Number -1 stands for the hub itself, which is an extractor too.
        EXPECT_EQ(&extractors.TokenExtractor(-1), &extractors);
        EXPECT_NE(dynamic_cast<TkrFieldTokenExtractorTableEngine*>(&extractors.TokenExtractor(1)), nullptr);
        EXPECT_EQ(extractors.TokenExtractor(1).ParentTokenExtractorHubTableEngine(), &extractors);
        EXPECT_EQ(&extractors.TokenExtractor(1).ParentFulltextIndexTableEngine(), &index);
        // Only the extractor with own filters has a filter hub of its own.
        ASSERT_NE(extractors.TokenExtractor(0).TokenFilterHub(), nullptr);
        EXPECT_NE(dynamic_cast<TkrLowercaseLocaleMappingTokenFilterTableEngine*>(
                      &extractors.TokenExtractor(0).TokenFilterHub()->TokenFilter(0)),
                  nullptr);
        EXPECT_EQ(extractors.TokenExtractor(1).TokenFilterHub(), nullptr);
        // The count is 0 even though the hub is null, so the count may be asked without testing
        // the hub first.
        EXPECT_EQ(extractors.TokenExtractor(1).TokenFilterCount(), 0);
        ASSERT_EQ(index.TokenFilterHub().TokenFilterCount(), 1);
        EXPECT_NE(dynamic_cast<TkrPreComposeFoldStringTokenFilterTableEngine*>(
                      &index.TokenFilterHub().TokenFilter(0)),
                  nullptr);
        EXPECT_EQ(index.TokenFilterHub().TokenFilter(0).ParentTokenFilterHubTableEngine(),
                  &index.TokenFilterHub());

        TkrTokenIndexHubTableEngine& tokenIndices = index.TokenIndexHub();
        ASSERT_EQ(tokenIndices.TokenIndexCount(), 2);
        // A cast to a reference throws std::bad_cast on a wrong type, which ends the test here
        // instead of giving a null pointer.
        auto& words = dynamic_cast<TkrBitArrayTokenIndexTableEngine&>(tokenIndices.TokenIndex(0));
        ASSERT_NE(words.IndexEngine(), nullptr);
        ASSERT_NE(words.ReverseIndexEngine(), nullptr);
        EXPECT_EQ(words.IndexEngine()->IndexName(), u"Body$Words");
        EXPECT_EQ(words.ReverseIndexEngine()->IndexName(), u"Body$Words$Reverse");
        EXPECT_EQ(words.IndexEngine()->IndicesEngine(), Engine->IndicesEngine());
        // Validation gave the index a simple storage handler over the full-text BLOB engine.
        auto* storage = dynamic_cast<TkrSimpleBitArrayStorageHandlerTableEngine*>(
            words.BitArrayStorageHandlerTableEngine());
        ASSERT_NE(storage, nullptr);
        EXPECT_EQ(&storage->BlobEngine(), Engine->BlobEngine());
        auto& search = dynamic_cast<TkrMainIndexTokenIndexTableEngine&>(tokenIndices.TokenIndex(1));
        // AddSearch set main index number 2, ByToken: the token index refers to the table's own
        // index engine and has none of its own.
        EXPECT_EQ(&search.MainIndexEngine(), &Indices->Indices(2));
    };
    check();
    ReopenTable();
    check();
}

TEST_F(FulltextTableEngineTest, AFulltextDescriptorWithoutStorageHasNoStorageEngines) {
    FulltextTable table;
    table.AddSearch();
    BuildTable(table);
    // "Search" lives in the main index ByToken, so the full-text engine opens neither indices nor
    // a BLOB engine of its own, yet the token index still counts.
    EXPECT_EQ(Engine->IndicesEngine(), nullptr);
    EXPECT_EQ(Engine->BlobEngine(), nullptr);
    EXPECT_EQ(Engine->FulltextIndex(0).TokenIndexHub().TokenIndexCount(), 1);
}

TEST_F(FulltextTableEngineTest, ADescriptorWithoutEngineClassFailsTheOpening) {
    FulltextTable table;
    table.Index->AddTokenFilter(u"Replace", &TkrStringReplaceTokenFilterDescriptor::ClassInfo);
    BuildTable(table);
    // The class has to be registered while BuildTable opens the engine the first time; it is
    // removed only afterwards, so that the failure comes from the CreateFor below.
    Engine.reset();
    TkrRegisterableClasses::Unregister<TkrStringReplaceTokenFilterTableEngine>();
    try {
        TkrBaseFulltextTableEngine::CreateFor(*Dictionary, FileList, Indices.get(), nullptr);
        ADD_FAILURE() << "the opening succeeded";
    } catch (const EkrBaseTokenFilterTableEngineException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_KR_UNSUPSUBENGINE);
        EXPECT_EQ(e.GetErrorString(),
                  u"Unknown TokenFilter engine: \"TkrStringReplaceTokenFilterTableEngine\"");
    }
    // The registry outlives the test, so the class goes back for the tests that follow in this
    // process; the opening below shows that it is found again.
    TkrRegisterableClasses::Register<TkrStringReplaceTokenFilterTableEngine>();
    EXPECT_NE(NewEngine(nullptr), nullptr);
}

TEST_F(FulltextTableEngineTest, NewBitArraysHoldTheCountAndTheBit) {
    BuildWords();
    Committed([&](TkrBaseTransaction* t) {
        const int64_t first = Storage().CreateNew(t, 0);
        // Four bytes hold the number of set bits, lowest byte first, and the bits follow. Bit 0 is
        // mask 0x01 of the first byte after the count.
        EXPECT_EQ(BlobBytes(t, first), (Bytes{1, 0, 0, 0, 0x01}));
        const int64_t second = Storage().CreateNew(t, 19);
        // Bit 19 lies in bit byte 19 / 8 = 2 with mask 1 << (19 % 8) = 0x08. Behind the four count
        // bytes that is byte 6, so the BLOB has 7 bytes.
        EXPECT_EQ(BlobBytes(t, second), (Bytes{1, 0, 0, 0, 0, 0, 0x08}));
        EXPECT_NE(first, second);
    });
}

TEST_F(FulltextTableEngineTest, SettingAndClearingBits) {
    BuildWords();
    int64_t blob = 0;
    Committed([&](TkrBaseTransaction* t) {
        blob = Storage().CreateNew(t, 19);
        // Bit 100 lies in byte 16 (mask 0x10): the array grows with zeros up to it.
        Storage().SetBit(t, blob, 100);
        // The length is 4 count bytes plus 100 / 8 + 1 = 13 bit bytes, 17 in all.
        Bytes expected(17, 0);
        expected[0] = 2;
        expected[6] = 0x08;
        expected[16] = 0x10;
        EXPECT_EQ(BlobBytes(t, blob), expected);
        // A bit that is set is refused, and nothing changes.
        EXPECT_EQ(RaisedErrorCode([&] { Storage().SetBit(t, blob, 19); }), DBIERR_KEYVIOL);
        EXPECT_EQ(BlobBytes(t, blob), expected);
        // Clearing keeps the length; clearing a bit that is not set, or lies beyond the end, is refused.
        EXPECT_FALSE(Storage().ClearBit(t, blob, 100));
        expected[0] = 1;
        expected[16] = 0;
        EXPECT_EQ(BlobBytes(t, blob), expected);
        EXPECT_EQ(RaisedErrorCode([&] { Storage().ClearBit(t, blob, 100); }), DBIERR_KEYVIOL);
        // Bit 200 would lie in byte 4 + 25 = 29, past the 17 bytes stored.
        EXPECT_EQ(RaisedErrorCode([&] { Storage().ClearBit(t, blob, 200); }), DBIERR_KEYVIOL);
        EXPECT_EQ(BlobBytes(t, blob), expected);
    });
    // The arrays are stored: they are there after the table opens again, and the last bit's clearing
    // deletes the BLOB.
    ReopenTable();
    Committed([&](TkrBaseTransaction* t) {
        // Bit 19 is still set from before, so bit 7 raises the count to 2. Clearing 19 leaves one
        // bit and returns false; clearing 7 leaves none, and true reports that the array is gone.
        Storage().SetBit(t, blob, 7);
        EXPECT_EQ(BlobBytes(t, blob)[0], 2);
        EXPECT_FALSE(Storage().ClearBit(t, blob, 19));
        EXPECT_TRUE(Storage().ClearBit(t, blob, 7));
        bool gone = false;
        // An error code and an exception both count as gone, so the test does not fix which of the
        // two the BLOB engine uses for a deleted number.
        try {
            uint32_t length = 0;
            gone = Engine->BlobEngine()->GetBlobLength(t, blob, {}, length) != 0;
        } catch (const EkrBaseException&) {
            gone = true;
        }
        EXPECT_TRUE(gone);
    });
}

}  // namespace
}  // namespace kr
