/*
 * Tests the cursor engines that turn a record's text fields into tokens of text, distance and
 * field position. A test adds filters or extractors to a FulltextTable's index, and Open then
 * builds the table engine and the cursor engine from that table's dictionary, so the descriptors
 * must be complete before Open. Whole-index tests feed a record to an extractor hub and drain the
 * matching filter hub, while single-filter tests put one filter over a hand-made token list. Drain
 * does the reading in nearly all of them and begins with a reset.
 */
#include "engine/storage/fulltext_cursor_engines.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <tuple>

#include "engine/foundation/error_code_test_support.h"
#include "engine/storage/fulltext_test_support.h"

namespace kr {
namespace {

using test::FulltextTable;
using test_support::RaisedErrorCode;
using Token = std::tuple<std::u16string, int32_t, int16_t>;
using Tokens = std::vector<Token>;

// Tokens handed in by the test.
class ListSource : public TkrBaseTokenSourceCursorEngine {
  public:
    explicit ListSource(std::vector<PkrToken> aTokens) : fTokens(std::move(aTokens)) {}
    void Reset() override { fNext = 0; }
    // Hands out the same token objects after each Reset, not copies, which lets a test compare
    // pointers. Past the last token it goes on answering null until the next Reset.
    PkrToken NextToken() override { return fNext < fTokens.size() ? fTokens[fNext++] : nullptr; }

  private:
    std::vector<PkrToken> fTokens;
    size_t fNext = 0;
};

// Resets first, so the result does not depend on what was read before. It stops at the first null
// token and so leaves the source at its end.
Tokens Drain(TkrBaseTokenSourceCursorEngine& aSource) {
    Tokens tokens;
    aSource.Reset();
    while (PkrToken token = aSource.NextToken())
        tokens.emplace_back(token->GetToken(), token->GetDistance(), token->GetField());
    return tokens;
}

// The engines of a table without token indices need no storage: they are built over no files.
class FulltextCursorEngineTest : public ::testing::Test {
  protected:
    void BuildTable(FulltextTable& aTable) {
        // Users go before what they use: the cursor engine was built on the table engine, and that
        // one on the dictionary. The order matters when one test opens several tables in turn, as
        // EachFilterKind does.
        Cursor.reset();
        Engine.reset();
        // The dictionary moves into the fixture and outlives aTable there.
        Dictionary = std::move(aTable.Dictionary);
        Dictionary->CheckValid(true);
        auto engine = TkrBaseFulltextTableEngine::CreateFor(*Dictionary, {}, nullptr, nullptr);
        // The factory returns a base pointer. The cast to a reference throws std::bad_cast if
        // another engine class was made, so a test cannot go on with the wrong one.
        Engine.reset(&dynamic_cast<TkrFulltextTableEngine&>(*engine.release()));
    }
    void Open(FulltextTable& aTable) {
        BuildTable(aTable);
        auto engine = TkrBaseFulltextCursorEngine::CreateFor(Engine.get(), nullptr);
        Cursor.reset(&dynamic_cast<TkrFulltextCursorEngine&>(*engine.release()));
    }
    // A record with Body and Title (nullopt: null).
    std::vector<uint8_t> Row(std::optional<std::u16string> aBody, std::optional<std::u16string> aTitle = {}) {
        TkrFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
        std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()));
        fields.InitRecord(record.data());
        // Field 0 is the integer key; 1 is Body and 2 is Title. A field that is not set keeps the
        // state InitRecord gave it, which the tests use as null.
        fields.SetFieldByIndexAsVariant(record.data(), 0, os::Variant(int32_t{1}));
        if (aBody) fields.SetFieldByIndexAsVariant(record.data(), 1, os::Variant(*aBody));
        if (aTitle) fields.SetFieldByIndexAsVariant(record.data(), 2, os::Variant(*aTitle));
        return record;
    }
    // The tokens the first full-text index makes of a record (its new version).
    Tokens TokensOf(const std::vector<uint8_t>& aRecord) {
        TkrFulltextIndexCursorEngine& index = Cursor->FulltextIndex(0);
        // Initialize gets a bare pointer to the record's bytes. A temporary from Row is enough for
        // a caller, because it lives until the whole call, including the drain, is over.
        index.TokenExtractorHubNew().Initialize(aRecord.data(), 1, false);
        return Drain(index.TokenFilterHubNew());
    }
    TkrWideCharSeparatorTokenFilterDescriptor& AddSeparator(FulltextTable& aTable, char16_t aChar,
                                                            int32_t aDistance) {
        // The filter is named S for a space and P for any other character, so a table can take one
        // of each without a name clash. The static_cast is unchecked and relies on AddTokenFilter
        // making a wide-char separator when no class is given.
        auto& separator = static_cast<TkrWideCharSeparatorTokenFilterDescriptor&>(
            aTable.Index->AddTokenFilter(std::u16string(1, aChar == u' ' ? u'S' : u'P')));
        separator.SetSeparatorChar(aChar);
        separator.SetSeparatorDistance(aDistance);
        return separator;
    }

    // Declared in the order of dependence: members are destroyed in reverse, so the cursor engine
    // goes first and the dictionary last.
    std::unique_ptr<TkrDataDictionary> Dictionary;
    std::unique_ptr<TkrFulltextTableEngine> Engine;
    std::unique_ptr<TkrFulltextCursorEngine> Cursor;
};

TEST_F(FulltextCursorEngineTest, SeparatorsCutWordsWithTheirDistances) {
    FulltextTable table;
    AddSeparator(table, u'.', 5);
    AddSeparator(table, u' ', 1);
    Open(table);
    // Two spaces in a row cut only once and give distance 1, not 2.
    EXPECT_EQ(TokensOf(Row(u"Quick  brown fox")),
              (Tokens{{u"Quick", 0, 0}, {u"brown", 1, 0}, {u"fox", 1, 0}}));
    // Between "two" and "Three" stand a full stop (5) and a space (1). The token gets the larger
    // distance, 5, not the sum 6.
    EXPECT_EQ(TokensOf(Row(u"One two. Three")), (Tokens{{u"One", 0, 0}, {u"two", 1, 0}, {u"Three", 5, 0}}));
    // A leading separator raises the distance to the separator's; trailing ones are dropped.
    EXPECT_EQ(TokensOf(Row(u" lead")), (Tokens{{u"lead", 1, 0}}));
    EXPECT_EQ(TokensOf(Row(u"tail ", u"next")), (Tokens{{u"tail", 0, 0}, {u"next", 0, 1}}));
}

TEST_F(FulltextCursorEngineTest, FieldsGiveOneTokenEachAndTheHubStampsTheirPosition) {
    FulltextTable table;
    table.Index->AddFieldTokenExtractor(0, u"ID");  // an integer field has no text
    AddSeparator(table, u' ', 1);
    Open(table);
    // The extractor for ID yields nothing and does not shift the others: Body still stamps 0 and
    // Title 1. The first token of each field starts again at distance 0.
    EXPECT_EQ(TokensOf(Row(u"a b", u"c")), (Tokens{{u"a", 0, 0}, {u"b", 1, 0}, {u"c", 0, 1}}));
    // Null and empty fields give no token.
    EXPECT_EQ(TokensOf(Row({}, u"t")), (Tokens{{u"t", 0, 1}}));
    EXPECT_EQ(TokensOf(Row(u"", {})), Tokens{});
    // Each reset gives the tokens once more; without a reset the stream stays at its end.
    TkrFulltextIndexCursorEngine& index = Cursor->FulltextIndex(0);
    // Held in a variable because the new version's hub is drained again further down, after
    // TokensOf has returned.
    const auto x = Row(u"x");
    EXPECT_EQ(TokensOf(x).size(), 1u);
    EXPECT_FALSE(index.TokenFilterHubNew().NextToken());
    // The old and the new version are tokenised apart.
    const auto old = Row(u"old");
    index.TokenExtractorHubOld().Initialize(old.data(), 1, true);
    EXPECT_EQ(Drain(index.TokenFilterHubOld()), (Tokens{{u"old", 0, 0}}));
    EXPECT_EQ(Drain(index.TokenFilterHubNew()), (Tokens{{u"x", 0, 0}}));
    // No record: no token.
    index.TokenExtractorHubNew().Initialize(nullptr, 0, false);
    EXPECT_EQ(Drain(index.TokenFilterHubNew()), Tokens{});
}

TEST_F(FulltextCursorEngineTest, AnExtractorsOwnFiltersApplyToItsTokensOnly) {
    FulltextTable table;
    // Extractor 1 reads Title, so only title tokens turn to upper case. The index's own separator
    // still cuts them, which gives two tokens, TITLE and WORDS.
    table.Index->TokenExtractorHub().TokenExtractor(1).AddTokenFilter(
        u"Upper", &TkrUppercaseLocaleMappingTokenFilterDescriptor::ClassInfo);
    AddSeparator(table, u' ', 1);
    Open(table);
    EXPECT_EQ(TokensOf(Row(u"body", u"title words")),
              (Tokens{{u"body", 0, 0}, {u"TITLE", 0, 1}, {u"WORDS", 1, 1}}));
}

// One filter of the full-text index over tokens handed in.
class FulltextFilterTest : public FulltextCursorEngineTest {
  protected:
    // The filter reads from aSource through a plain pointer, so the source must outlive it. No
    // parent engines are passed; the table engine's first filter supplies the settings.
    std::unique_ptr<TkrBaseTokenFilterCursorEngine> FilterOver(TkrBaseTokenSourceCursorEngine& aSource) {
        return TkrBaseTokenFilterCursorEngine::CreateFor(
            nullptr, nullptr, Engine->FulltextIndex(0).TokenFilterHub().TokenFilter(0), &aSource);
    }
    Tokens Filtered(std::vector<std::u16string> aTexts) {
        std::vector<PkrToken> tokens;
        // Each token goes in with distance 1 and field 3, so an expected {text, 1, 3} also shows
        // that the filter kept both values.
        for (size_t i = 0; i < aTexts.size(); ++i) tokens.push_back(NewToken(aTexts[i], 1, 3));
        ListSource source(tokens);
        return Drain(*FilterOver(source));
    }
};

TEST_F(FulltextFilterTest, ATokenWithoutSeparatorsPassesOnAsItIs) {
    FulltextTable table;
    AddSeparator(table, u' ', 3);
    Open(table);
    PkrToken word = NewToken(u"word", 7, 2);
    PkrToken empty = NewToken(u"", 4, 1);
    ListSource source({word, empty, NewToken(u"a b", 2, 1)});
    auto filter = FilterOver(source);
    filter->Reset();
    // Comparing pointers proves that the very same token object is passed on, not an equal copy.
    // The empty token below is passed on too, not dropped.
    EXPECT_EQ(filter->NextToken().get(), word.get());
    EXPECT_EQ(filter->NextToken().get(), empty.get());
    PkrToken a = filter->NextToken();
    PkrToken b = filter->NextToken();
    // The first piece keeps the incoming distance 2; the second takes the separator's 3. Both keep
    // the field of the token they were cut from.
    EXPECT_EQ(std::tuple(a->GetToken(), a->GetDistance(), a->GetField()), std::tuple(u"a", 2, int16_t{1}));
    EXPECT_EQ(std::tuple(b->GetToken(), b->GetDistance(), b->GetField()), std::tuple(u"b", 3, int16_t{1}));
    EXPECT_FALSE(filter->NextToken());
}

struct FilterCase {
    const char* Name;
    std::function<void(TkrFulltextIndexDescriptor&)> Add;
    std::vector<std::u16string> In;
    Tokens Out;
};

TEST_F(FulltextFilterTest, EachFilterKind) {
    const auto replace = [](TkrStringReplaceKind aKind, std::u16string aOld, std::u16string aNew,
                            bool aIgnoreCase) {
        // Captures by value, because the strings are parameters of the outer lambda and are gone
        // by the time the case runs.
        return [=](TkrFulltextIndexDescriptor& aIndex) {
            static_cast<TkrStringReplaceTokenFilterDescriptor&>(
                aIndex.AddTokenFilter(u"R", &TkrStringReplaceTokenFilterDescriptor::ClassInfo))
                .AddItem(aOld, aNew, aKind, aIgnoreCase);
        };
    };
    const auto ofClass = [](const TkrBaseTokenFilterDescriptor::Class& aClass) {
        return [&aClass](TkrFulltextIndexDescriptor& aIndex) { aIndex.AddTokenFilter(u"F", &aClass); };
    };
    // Cases worth noting: replacing a whole token by nothing leaves an empty token in the stream,
    // and "The" and "them" stay because the match is case-sensitive and covers the full token.
    // Replacing one turns "abab" into "xab", so only the first match changes. An empty search text
    // changes nothing. In the category case the space and bracket before "three" count as one cut,
    // and the closing bracket adds no token.
    const std::vector<FilterCase> cases{
        {"lower",
         ofClass(TkrLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo),
         {u"ÄbC"},
         {{u"äbc", 1, 3}}},
        {"upper",
         ofClass(TkrUppercaseLocaleMappingTokenFilterDescriptor::ClassInfo),
         {u"äbc"},
         {{u"ÄBC", 1, 3}}},
        {"precompose",
         ofClass(TkrPreComposeFoldStringTokenFilterDescriptor::ClassInfo),
         {u"e\u0301"},
         {{u"\u00E9", 1, 3}}},
        {"decompose",
         ofClass(TkrDecomposeFoldStringTokenFilterDescriptor::ClassInfo),
         {u"\u00E9"},
         {{u"e\u0301", 1, 3}}},
        {"category separator",
         ofClass(TkrCategorySeparatorTokenFilterDescriptor::ClassInfo),
         {u"one,two (three)"},
         {{u"one", 1, 3}, {u"two", 1, 3}, {u"three", 1, 3}}},
        {"replace whole",
         replace(srkWhole, u"the", u"", false),
         {u"the", u"The", u"them"},
         {{u"", 1, 3}, {u"The", 1, 3}, {u"them", 1, 3}}},
        {"replace whole ignoring case", replace(srkWhole, u"the", u"a", true), {u"THE"}, {{u"a", 1, 3}}},
        {"replace one", replace(srkOne, u"ab", u"x", false), {u"abab"}, {{u"xab", 1, 3}}},
        {"replace all ignoring case",
         replace(srkAll, u"ae", u"\u00E4", true),
         {u"AEraeae"},
         {{u"\u00E4r\u00E4\u00E4", 1, 3}}},
        {"replace nothing", replace(srkAll, u"", u"x", false), {u"abc"}, {{u"abc", 1, 3}}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FulltextTable table;
        c.Add(*table.Index);
        Open(table);
        EXPECT_EQ(Filtered(c.In), c.Out);
    }
}

TEST_F(FulltextCursorEngineTest, ALocaleMappingWithSortKeysIsRefused) {
    FulltextTable table;
    static_cast<TkrCustomLocaleMappingTokenFilterDescriptor&>(
        table.Index->AddTokenFilter(u"Keys", &TkrCustomLocaleMappingTokenFilterDescriptor::ClassInfo))
        .SetFlags(0x400);
    // Built outside the checked call, which shows that the table engine accepts these flags and
    // that the refusal comes from creating the cursor engine.
    BuildTable(table);
    EXPECT_EQ(RaisedErrorCode([&] { TkrBaseFulltextCursorEngine::CreateFor(Engine.get(), nullptr); }),
              DBIERR_NOTSUPPORTED);
}

TEST_F(FulltextCursorEngineTest, UpdateHelpersLastOneUpdate) {
    FulltextTable table;
    Open(table);
    auto helper = std::make_unique<TkrObject>();
    TkrObject* kept = helper.get();
    Cursor->ftceSetTempUpdateHelper(u"A", std::move(helper));
    EXPECT_EQ(Cursor->ftceGetTempUpdateHelper(u"A"), kept);
    // The new helper is created before the call replaces the old one, so both exist at once and
    // their addresses must differ.
    Cursor->ftceSetTempUpdateHelper(u"A", std::make_unique<TkrObject>());
    EXPECT_NE(Cursor->ftceGetTempUpdateHelper(u"A"), kept);
    Cursor->ftceSetTempUpdateHelper(u"A", nullptr);
    EXPECT_EQ(Cursor->ftceGetTempUpdateHelper(u"A"), nullptr);
    Cursor->ftceSetTempUpdateHelper(u"B", std::make_unique<TkrObject>());
    const auto record = Row(u"x");
    // There is no old record, only a new one, as for an insert. The helper set under B is gone
    // once the update has ended.
    EXPECT_EQ(Cursor->UpdateIndex(nullptr, nullptr, 0, record.data(), 1), 0u);
    EXPECT_EQ(Cursor->ftceGetTempUpdateHelper(u"B"), nullptr);
}

}  // namespace
}  // namespace kr
