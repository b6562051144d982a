/*
 * Exercises the full-text descriptor tree that hangs off a table's custom descriptors. Table()
 * builds a small dictionary, AddFulltext() attaches the tree to it and BuildRichIndex() fills one
 * index, and the tests then change, check, stream or compare the result. Several tests address
 * filters and extractors by position, so they depend on the order in which BuildRichIndex() adds
 * them. Error paths are checked through the error code or the full message, usually followed by a
 * count that shows the failed call changed nothing.
 */
#include "engine/dictionary/fulltext_descriptors.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/dictionary_stream_test_support.h"
#include "engine/dictionary/token_index_descriptors.h"

namespace kr {
namespace {

using testing::Bytes;
using testing::Contains;
using testing::ErrorCodeOf;
using testing::MessageOf;

// Fields ID (AutoInc), Body, Title (WideString) and Code (Word32); indices: the sequential one (0),
// ByTitle (1, over a text field), ByID (2, unique over ID) and ByCode (3, unique over Code).
std::unique_ptr<TkrDataDictionary> Table() {
    auto d = std::make_unique<TkrDataDictionary>();
    d->SetBaseName(u"T");
    TkrFieldsDescriptor& fields = d->FieldsDescriptor();
    fields.AddField(u"ID", u"", krtAutoInc, 0, 0, false);
    fields.AddField(u"Body", u"", krtWideString, 100, 0, false);
    fields.AddField(u"Title", u"", krtWideString, 40, 0, false);
    fields.AddField(u"Code", u"", krtWord32, 0, 0, false);
    d->AddAutoIncDescriptor();
    TkrMainIndicesDescriptor& indices = *d->IndicesDescriptor();
    // The numbers are field positions in the order of the AddField calls above: 2 is Title, 0 is
    // ID, 3 is Code. The sequential index already holds position 0, so these three land at 1, 2
    // and 3. Only the first pair spells out its type; the others take it over.
    for (const auto& [name, field] : {std::pair{u"ByTitle", 2}, {u"ByID", 0}, {u"ByCode", 3}})
        static_cast<TkrCompKeyDescriptor&>(indices.AddIndex(name, 0, idNone, u"").KeyDescriptor()).Add(field);
    return d;
}

// The cast holds because the same class is handed to AddCustom. LookupFulltextDescriptor later
// finds the descriptor under this name, so a table has to use exactly krFulltextDescriptorName.
TkrFulltextDescriptor& AddFulltext(TkrBaseTableDescriptor& aTable) {
    return static_cast<TkrFulltextDescriptor&>(aTable.CustomDescsDescriptor().AddCustom(
        krFulltextDescriptorName, &TkrFulltextDescriptor::ClassInfo));
}

// A full-text index "Body" with every kind of extractor and filter in settings that are not the defaults.
TkrFulltextIndexDescriptor& BuildRichIndex(TkrFulltextDescriptor& aFulltext) {
    // The order of the AddTokenFilter calls on the index fixes the positions other tests use: 0
    // separator, 1 Categories, 2 Upper, 3 Mapping, 4 Compose, 5 Decompose, 6 Fold, 7 Replace, 8
    // Nested. The extractors are 0 for Body and 1 for Titles. A new filter belongs at the end, or
    // those positions shift.
    TkrFulltextIndexDescriptor& index = aFulltext.AddFulltextIndex(u"Body");
    // The Lower filter belongs to the extractor, not to the index, so it takes no position in the
    // index's own filter list.
    index.AddFieldTokenExtractor(1).AddTokenFilter(
        u"Lower", &TkrLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo);
    index.AddTokenExtractorHub(u"Titles").AddFieldTokenExtractor(2, u"Title");
    // With neither name nor class the filter is called "Default" and is a wide-character
    // separator, which is what makes this cast valid.
    auto& comma = static_cast<TkrWideCharSeparatorTokenFilterDescriptor&>(index.AddTokenFilter(u""));
    comma.SetSeparatorChar(u',');
    comma.SetSeparatorDistance(2);
    comma.AddLocaleDescriptor().SetLocale(1031);
    index.AddTokenFilter(u"Categories", &TkrCategorySeparatorTokenFilterDescriptor::ClassInfo);
    index.AddTokenFilter(u"Upper", &TkrUppercaseLocaleMappingTokenFilterDescriptor::ClassInfo);
    static_cast<TkrCustomLocaleMappingTokenFilterDescriptor&>(
        index.AddTokenFilter(u"Mapping", &TkrCustomLocaleMappingTokenFilterDescriptor::ClassInfo))
        .SetFlags(0x400);
    index.AddTokenFilter(u"Compose", &TkrPreComposeFoldStringTokenFilterDescriptor::ClassInfo);
    index.AddTokenFilter(u"Decompose", &TkrDecomposeFoldStringTokenFilterDescriptor::ClassInfo);
    static_cast<TkrCustomFoldStringTokenFilterDescriptor&>(
        index.AddTokenFilter(u"Fold", &TkrCustomFoldStringTokenFilterDescriptor::ClassInfo))
        .SetFlags(128);
    auto& replace = static_cast<TkrStringReplaceTokenFilterDescriptor&>(
        index.AddTokenFilter(u"Replace", &TkrStringReplaceTokenFilterDescriptor::ClassInfo));
    replace.AddItem(u"ae", u"\u00E4", srkAll, true);
    // The last argument is the ignore-case flag. It is false here so that the equality test can
    // switch it to true on item 1 and see a difference.
    replace.AddItem(u"the", u"", srkWhole, false);
    // A hub is itself a filter, so one can sit inside another. It is added through the index's own
    // hub and still counts as filter 8 of the index.
    index.TokenFilterHub().AddTokenFilter(u"Nested", &TkrTokenFilterHubDescriptor::ClassInfo);
    return index;
}

TEST(FulltextDescriptors, LookupAndAddingIndices) {
    auto d = Table();
    EXPECT_EQ(LookupFulltextDescriptor(*d), nullptr);
    TkrFulltextDescriptor& fulltext = AddFulltext(*d);
    EXPECT_EQ(LookupFulltextDescriptor(*d), &fulltext);

    // The default index (the sequential one) is no location index: the lowest valid one is taken.
    TkrFulltextIndexDescriptor& index = fulltext.AddFulltextIndex(u"");
    // An empty name turns into "Default". Index 0 is sequential and index 1 has a text key, so the
    // search for a location index stops at 2, which is ByID.
    EXPECT_EQ(index.Name(), u"Default");
    EXPECT_EQ(index.LocationIndexNumber(), 2);
    EXPECT_EQ(&index.LocationIndex(), &d->IndicesDescriptor()->IndexDescriptor(2));
    // Names are compared without regard to case, so "default" collides with the "Default" made
    // above, while "a*b" fails on its form. Neither attempt leaves an index behind, as the count
    // below shows.
    EXPECT_EQ(ErrorCodeOf([&] { fulltext.AddFulltextIndex(u"default"); }), DBIERR_NAMENOTUNIQUE);
    EXPECT_EQ(ErrorCodeOf([&] { fulltext.AddFulltextIndex(u"a*b"); }), DBIERR_INVALIDNAME);
    EXPECT_EQ(fulltext.FulltextIndexCount(), 1);
    // An explicit location index number replaces the search; 3 is ByCode, over a Word32 field.
    EXPECT_EQ(fulltext.AddFulltextIndex(u"ByCode", nullptr, 3).LocationIndexNumber(), 3);
    // ByTitle is refused when set by hand too, so the rule against text keys does not apply to the
    // automatic choice alone.
    EXPECT_EQ(ErrorCodeOf([&] { index.SetLocationIndexNumber(1); }), DBIERR_INVALIDDESC);
    fulltext.RemoveFulltextIndex(u"BYCODE");
    fulltext.RemoveFulltextIndex(7);  // out of range: nothing
    EXPECT_EQ(fulltext.FulltextIndexCount(), 1);

    // A table whose only main index is over a text field cannot get a full-text index.
    auto text = std::make_unique<TkrDataDictionary>();
    text->FieldsDescriptor().AddField(u"Name", u"", krtWideString, 20, 0, false);
    // The sequential index goes first, so ByName becomes the sole index, at position 0, and there
    // is no valid candidate left.
    text->IndicesDescriptor()->RemoveIndex(0);
    static_cast<TkrCompKeyDescriptor&>(
        text->IndicesDescriptor()->AddIndex(u"ByName", 0, idNone, u"").KeyDescriptor())
        .Add(0);
    TkrFulltextDescriptor& none = AddFulltext(*text);
    // The -1 in the message is the outcome of a search that found no usable index. The add fails
    // as a whole, so two attempts still leave a count of 0.
    EXPECT_TRUE(Contains(MessageOf([&] { none.AddFulltextIndex(u"Body"); }), u"Invalid location index (-1)"));
    EXPECT_EQ(ErrorCodeOf([&] { none.AddFulltextIndex(u"Body"); }), DBIERR_INVALIDDESC);
    EXPECT_EQ(none.FulltextIndexCount(), 0);

    // Another class under the name is not the table's full text.
    auto other = Table();
    // Without a class argument AddCustom creates a descriptor of some other class, so the lookup
    // finds the name but throws on the type instead of returning null.
    other->CustomDescsDescriptor().AddCustom(krFulltextDescriptorName);
    EXPECT_THROW(LookupFulltextDescriptor(*other), os::EConvertError);
}

// Stored positions must keep pointing at the same index and field while the lists around them
// change, and an entry still in use must refuse to be removed.
TEST(FulltextDescriptors, LocationIndexAndFieldsFollowTheirLists) {
    auto d = Table();
    TkrFulltextIndexDescriptor& index = AddFulltext(*d).AddFulltextIndex(u"Body");
    TkrFieldTokenExtractorDescriptor& body = index.AddFieldTokenExtractor(1);
    TkrMainIndicesDescriptor& indices = *d->IndicesDescriptor();
    ASSERT_EQ(index.LocationIndexNumber(), 2);

    // ByTitle, ByID and ByCode remain at 0, 1 and 2, so the location index number drops from 2 to
    // 1 along with ByID.
    indices.RemoveIndex(0);
    EXPECT_EQ(index.LocationIndexNumber(), 1);
    // Moving 1 to 2 gives ByTitle, ByCode, ByID. The full-text index follows ByID to 2 rather than
    // staying at position 1.
    indices.MoveIndex(1, 2);
    EXPECT_EQ(index.LocationIndexNumber(), 2);
    // The refusal is raised by a listener during the notification that RemoveIndex sends before it
    // erases anything, which is why the count and the number are unchanged afterwards.
    EXPECT_EQ(MessageOf([&] { indices.RemoveIndex(2); }),
              u"KorvidDB: Cannot remove index ByID because it is still referenced by a fulltext index "
              u"[$3C8E/15502]");
    EXPECT_EQ(indices.IndexCount(), 3);
    EXPECT_EQ(index.LocationIndexNumber(), 2);

    TkrFieldsDescriptor& fields = d->FieldsDescriptor();
    // A field inserted at the front pushes Body from 1 to 2, and the extractor's number goes with
    // it. Comparing addresses below shows that it still resolves to the very same field
    // descriptor.
    fields.InsertFieldAt(0, u"First", u"", krtInt32, 0, 0, false);
    EXPECT_EQ(body.FieldNumber(), 2);
    EXPECT_EQ(body.Field(), &fields.FieldDescriptor(2));
    EXPECT_EQ(ErrorCodeOf([&] { fields.RemoveField(2); }), DBIERR_KR_DICT_OBJINUSE);
    EXPECT_TRUE(Contains(MessageOf([&] { fields.RemoveField(2); }), u"Cannot remove field Body"));
    fields.RemoveField(0);
    EXPECT_EQ(body.FieldNumber(), 1);

    // Removing the full-text tree lets the index and the field go.
    d->CustomDescsDescriptor().RemoveCustom(krFulltextDescriptorName);
    // This is the call that failed above, and position 1 below is Body. Both pass only if the
    // destroyed tree no longer listens to the two lists; a throw here would fail the test.
    indices.RemoveIndex(2);
    fields.RemoveField(1);
}

TEST(FulltextDescriptors, HubsNameAndNumberTheirMembers) {
    auto d = Table();
    TkrFulltextIndexDescriptor& index = AddFulltext(*d).AddFulltextIndex(u"Body");

    // Extractors need a name; a field extractor without one takes the field's.
    EXPECT_EQ(ErrorCodeOf([&] { index.AddTokenExtractor(u""); }), DBIERR_INVALIDNAME);
    // A name made of blanks counts as no name, so the extractor is called after field 2.
    EXPECT_EQ(index.AddFieldTokenExtractor(2, u"  ").Name(), u"Title");
    // The table has fields 0 to 3, so 4 is the first invalid number. It is refused with and
    // without an explicit name, and the count of 1 below is just the Title extractor.
    EXPECT_EQ(MessageOf([&] { index.AddFieldTokenExtractor(4); }),
              u"KorvidDB: Invalid field number: 4 [$270F/9999]");
    EXPECT_EQ(ErrorCodeOf([&] { index.AddFieldTokenExtractor(4, u"Beyond"); }), DBIERR_INVALIDDESCNUM);
    EXPECT_EQ(index.TokenExtractorCount(), 1);
    EXPECT_EQ(ErrorCodeOf([&] { index.AddTokenExtractor(u"TITLE"); }), DBIERR_NAMENOTUNIQUE);
    // The class passed for a hub must be a hub class; a field extractor is an extractor but has no
    // members, so the request fails on its type.
    EXPECT_THROW(index.AddTokenExtractorHub(u"Hub", &TkrFieldTokenExtractorDescriptor::ClassInfo),
                 os::EConvertError);

    // Filters and token indices without a name are "Default".
    EXPECT_EQ(index.AddTokenFilter(u"").Name(), u"Default");
    EXPECT_TRUE(index.TokenFilter(0).IsOfClass(TkrWideCharSeparatorTokenFilterDescriptor::ClassInfo));
    index.AddTokenFilter(u"Second");
    index.AddTokenFilter(u"Third");
    EXPECT_EQ(ErrorCodeOf([&] { index.AddTokenFilter(u"third"); }), DBIERR_NAMENOTUNIQUE);
    index.RemoveTokenFilter(u"");  // an empty name removes nothing from a filter hub
    // Removing "Default" at 0 moves Second and Third down to 0 and 1. The loop below checks that
    // each filter's own number and name agree with its place in the list.
    index.RemoveTokenFilter(0);
    ASSERT_EQ(index.TokenFilterCount(), 2);
    for (int32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(index.TokenFilter(i).Number(), i);
        EXPECT_EQ(index.TokenFilter(i).Name(), index.TokenFilterName(i));
    }
    EXPECT_EQ(index.TokenFilterName(0), u"Second");
    // Position -1 stands for the hub itself, so code that walks filters by number can also reach
    // their container, which has an empty name.
    EXPECT_EQ(&index.TokenFilter(-1), &index.TokenFilterHub());
    EXPECT_EQ(index.TokenFilterHub().Name(), u"");
    EXPECT_TRUE(index.AddTokenIndex(u"").IsOfClass(TkrBitArrayTokenIndexDescriptor::ClassInfo));
    EXPECT_EQ(index.fidGetTokenIndexName(0), u"Default");
}

TEST(FulltextDescriptors, StringReplaceItems) {
    TkrStringReplaceTokenFilterDescriptor filter(nullptr);
    for (const char16_t* pattern : {u"a", u"b", u"c"}) filter.AddItem(pattern, u"x", srkOne, false);
    // MoveItem exchanges the two items instead of shifting those in between: a, b, c becomes c, b,
    // a, where a shift would give b, c, a. MoveIndex on an index list does shift.
    filter.MoveItem(0, 2);
    EXPECT_EQ(filter.Item(0).srtfiOldPattern, u"c");
    EXPECT_EQ(filter.Item(1).srtfiOldPattern, u"b");
    EXPECT_EQ(filter.Item(2).srtfiOldPattern, u"a");
    filter.RemoveItem(1);
    EXPECT_EQ(filter.Item(1).srtfiOldPattern, u"a");
    // Two items are left, so 2 is one past the end. These exceptions carry no error code, which is
    // why the message says so and ErrorCodeOf reports 0.
    EXPECT_EQ(MessageOf([&] { filter.SetNewPattern(2, u"y"); }),
              u"KorvidDB: Index out of bounds: 2 [no error code]");
    EXPECT_EQ(ErrorCodeOf([&] { filter.Item(-1); }), 0u);
    EXPECT_THROW(filter.MoveItem(0, 5), EkrTokenFilterDescriptorException);
}

TEST(FulltextDescriptors, ChecksOfTheTree) {
    auto d = Table();
    TkrFulltextDescriptor& fulltext = AddFulltext(*d);
    TkrFulltextIndexDescriptor& index = BuildRichIndex(fulltext);
    // The full tree has to pass before the incomplete extractor is added, so that the failure
    // below can come from that extractor alone.
    d->CheckValid(true);

    // An extractor added without a field fails the check.
    auto& loose = static_cast<TkrFieldTokenExtractorDescriptor&>(index.AddTokenExtractor(u"Loose"));
    // An extractor made through the general call has no field yet, and -1 marks that. The check
    // fails even with false as argument, so the gap is not tolerated outside a build either.
    EXPECT_EQ(loose.FieldNumber(), -1);
    EXPECT_EQ(MessageOf([&] { d->CheckValid(false); }), u"KorvidDB: Invalid field number: -1 [$270F/9999]");
    loose.SetFieldNumber(3);
    d->CheckValid(true);

    // Read-only: every change of the tree fails.
    d->MakeReadOnly();
    auto& replace = static_cast<TkrStringReplaceTokenFilterDescriptor&>(index.TokenFilter(7));
    auto& comma = static_cast<TkrWideCharSeparatorTokenFilterDescriptor&>(index.TokenFilter(0));
    // The calls cover the tree itself, an index, an extractor, a filter's settings and a filter's
    // item list, because each level has to make its own read-only check. Holding them as
    // std::function lets lambdas of different types share one array.
    const std::function<void()> changes[] = {
        [&] { fulltext.AddFulltextIndex(u"Other"); },
        [&] { fulltext.RemoveFulltextIndex(0); },
        [&] { fulltext.AddBlobDescriptor(); },
        [&] { index.AddTokenFilter(u"More"); },
        [&] { index.RemoveTokenExtractor(0); },
        [&] { index.ClearTokenIndex(); },
        [&] { index.SetLocationIndexNumber(3); },
        [&] { loose.SetFieldNumber(2); },
        [&] { comma.SetSeparatorChar(u';'); },
        [&] { replace.AddItem(u"x", u"y", srkAll, false); },
        [&] { replace.RemoveItem(0); },
    };
    for (const auto& change : changes) EXPECT_EQ(ErrorCodeOf(change), DBIERR_KR_DICT_READONLY);
    // The counts confirm that a refused change is stopped before it touches the lists.
    EXPECT_EQ(fulltext.FulltextIndexCount(), 1);
    EXPECT_EQ(replace.ItemCount(), 2);
}

TEST(FulltextDescriptors, RoundTripThroughTheDictionaryStream) {
    auto d = Table();
    TkrFulltextDescriptor& fulltext = AddFulltext(*d);
    BuildRichIndex(fulltext);
    fulltext.AddFulltextIndex(u"Codes", nullptr, 3).AddFieldTokenExtractor(3);
    d->CheckValid(true);

    TkrDataDictionary copy;
    // The bytes are written for the engine's own version and read into an empty dictionary, so
    // whatever the copy holds came from the stream.
    testing::ReadDictionary(copy, testing::DictionaryBytes(*d, krEngineVersion));
    EXPECT_TRUE(copy.IsEqual(*d));
    // The checks below are needed besides IsEqual, since that comparison ignores filter names: a
    // renamed filter still counts as equal.
    TkrFulltextDescriptor* read = LookupFulltextDescriptor(copy);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->FulltextIndexCount(), 2);
    const TkrFulltextIndexDescriptor& index = read->FulltextIndex(0);
    EXPECT_EQ(index.Name(), u"Body");
    EXPECT_EQ(read->FulltextIndex(1).LocationIndexNumber(), 3);
    EXPECT_EQ(index.fidGetTokenExtractorName(1), u"Titles");
    EXPECT_EQ(
        static_cast<TkrTokenExtractorHubDescriptor&>(index.fidGetTokenExtractor(1)).TokenExtractorName(0),
        u"Title");
    EXPECT_EQ(index.fidGetTokenExtractor(0).TokenFilterName(0), u"Lower");
    const auto& comma = static_cast<const TkrWideCharSeparatorTokenFilterDescriptor&>(index.TokenFilter(0));
    EXPECT_EQ(comma.SeparatorChar(), u',');
    EXPECT_EQ(comma.SeparatorDistance(), 2);
    ASSERT_NE(comma.LocaleDescriptor(), nullptr);
    EXPECT_EQ(comma.LocaleDescriptor()->Locale(), 1031u);
    // BuildRichIndex never sets the categories, so this is the default set after a trip through
    // the stream.
    EXPECT_EQ(static_cast<const TkrCategorySeparatorTokenFilterDescriptor&>(index.TokenFilter(1))
                  .SeparatorCategories(),
              0x20300003E00E00u);
    EXPECT_EQ(static_cast<const TkrBaseLocaleMappingTokenFilterDescriptor&>(index.TokenFilter(3)).Flags(),
              0x400u);
    EXPECT_EQ(static_cast<const TkrBaseFoldStringTokenFilterDescriptor&>(index.TokenFilter(6)).Flags(), 128u);
    const auto& replace = static_cast<const TkrStringReplaceTokenFilterDescriptor&>(index.TokenFilter(7));
    ASSERT_EQ(replace.ItemCount(), 2);
    EXPECT_EQ(replace.Item(0), (TkrStringReplaceTokenFilterItem{u"ae", u"\u00E4", srkAll, true}));
    EXPECT_EQ(index.TokenFilterName(8), u"Nested");

    // Written for a peer below 20000 the custom descriptors cannot travel.
    EXPECT_EQ(ErrorCodeOf([&] { testing::DictionaryBytes(*d, krClientVersion20000 - 1); }),
              DBIERR_SERVERVERSION);
}

TEST(FulltextDescriptors, CategorySetBytes) {
    TkrCategorySeparatorTokenFilterDescriptor filter(nullptr);
    const Bytes saved = testing::SaveItem(filter);
    // The default set, least significant byte first.
    testing::FindBytes(saved, Bytes{0x00, 0x0E, 0xE0, 0x03, 0x00, 0x30, 0x20});
    // With every bit set the value reads back with its top byte cleared. A set therefore keeps 56
    // bits, which matches the seven bytes searched for above. Changing it first also proves that
    // the load below really restores the default.
    filter.SetSeparatorCategories(~TkrCharacterCategories{0});
    EXPECT_EQ(filter.SeparatorCategories(), 0x00FFFFFFFFFFFFFFu);
    testing::LoadItem(filter, saved);
    EXPECT_EQ(filter.SeparatorCategories(), krDefaultSeparatorCategories);
}

TEST(FulltextDescriptors, BadStreams) {
    auto d = Table();
    BuildRichIndex(AddFulltext(*d));
    const Bytes good = testing::DictionaryBytes(*d, krEngineVersion);

    // A member class nobody registered.
    TkrDataDictionary read;
    // The replacement name differs in its last letter only and has the same length, so the rest of
    // the stream stays aligned and the reader fails on the class name alone.
    const Bytes unknown =
        testing::ReplaceBytes(good, testing::ShortString("TkrCustomFoldStringTokenFilterDescriptor"),
                              testing::ShortString("TkrCustomFoldStringTokenFilterDescriptoX"));
    EXPECT_EQ(
        MessageOf([&] { testing::ReadDictionary(read, unknown); }),
        u"KorvidDB: TokenFilterDescriptor class is not supported: TkrCustomFoldStringTokenFilterDescriptoX "
        u"[$3C8B/15499]");

    // A version the reader does not know (the wide-character separator's own part: version 1, ',').
    const Bytes version =
        testing::ReplaceBytes(good, Bytes{0x02, 0x01, 0x02, 0x2C}, Bytes{0x02, 0x02, 0x02, 0x2C});
    EXPECT_EQ(ErrorCodeOf([&] { testing::ReadDictionary(read, version); }), DBIERR_KR_INCOMPATSTREAM);

    // A numbered item read into another position.
    TkrFulltextIndexDescriptor& index = LookupFulltextDescriptor(*d)->FulltextIndex(0);
    // A saved filter carries its number, so the bytes of filter 0 do not fit filter 1 and are
    // rejected rather than loaded into the wrong place.
    const Bytes first = testing::SaveItem(index.TokenFilter(0));
    EXPECT_EQ(ErrorCodeOf([&] { testing::LoadItem(index.TokenFilter(1), first); }), DBIERR_KR_INCOMPATSTREAM);
}

// Each case builds two identical trees, applies one change to the second and states whether they
// should still compare equal. A new setting needs a case of its own here.
TEST(FulltextDescriptors, EqualityComparesEverySetting) {
    struct Case {
        const char* What;
        std::function<void(TkrFulltextIndexDescriptor&)> Change;
        bool Equal;
    };
    // The trailing auto& makes the lambda return a reference; a plain auto would try to return a
    // copy, and the change would miss the tree.
    const auto filter = [](TkrFulltextIndexDescriptor & aIndex, int32_t aAt) -> auto& {
        return aIndex.TokenFilter(aAt);
    };
    const Case cases[] = {
        {"nothing", [](auto&) {}, true},
        {"a filter's name",
         [](auto& i) {
             // Nested is the last filter, so removing it and adding a hub of the same class puts
             // the new one back at position 8. Only the name differs, and names do not count for
             // equality.
             i.TokenFilterHub().RemoveTokenFilter(u"Nested");
             i.AddTokenFilter(u"Renamed", &TkrTokenFilterHubDescriptor::ClassInfo);
         },
         true},
        {"separator character",
         [&](auto& i) {
             static_cast<TkrWideCharSeparatorTokenFilterDescriptor&>(filter(i, 0)).SetSeparatorChar(u';');
         },
         false},
        {"separator distance",
         [&](auto& i) {
             static_cast<TkrBaseSeparatorTokenFilterDescriptor&>(filter(i, 0)).SetSeparatorDistance(1);
         },
         false},
        {"categories",
         [&](auto& i) {
             static_cast<TkrCategorySeparatorTokenFilterDescriptor&>(filter(i, 1)).SetSeparatorCategories(1);
         },
         false},
        {"mapping flags",
         [&](auto& i) {
             static_cast<TkrCustomLocaleMappingTokenFilterDescriptor&>(filter(i, 3)).SetFlags(0x200);
         },
         false},
        {"fold flags",
         [&](auto& i) { static_cast<TkrCustomFoldStringTokenFilterDescriptor&>(filter(i, 6)).SetFlags(16); },
         false},
        {"replace item",
         [&](auto& i) {
             static_cast<TkrStringReplaceTokenFilterDescriptor&>(filter(i, 7)).SetIgnoreCase(1, true);
         },
         false},
        {"filter locale", [&](auto& i) { filter(i, 0).LocaleDescriptor()->SetLocale(1033); }, false},
        {"extractor field",
         [](auto& i) {
             // BuildRichIndex reads field 1 in the first extractor, so 2 is a real difference and
             // still a valid field.
             static_cast<TkrFieldTokenExtractorDescriptor&>(i.fidGetTokenExtractor(0)).SetFieldNumber(2);
         },
         false},
        {"extractor filter", [](auto& i) { i.fidGetTokenExtractor(0).RemoveTokenFilter(0); }, false},
        {"location index", [](auto& i) { i.SetLocationIndexNumber(3); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        auto a = Table();
        auto b = Table();
        BuildRichIndex(AddFulltext(*a));
        c.Change(BuildRichIndex(AddFulltext(*b)));
        // The two full-text trees are compared, not the dictionaries, so nothing else in the
        // tables can influence the result.
        EXPECT_EQ(LookupFulltextDescriptor(*a)->IsEqual(*LookupFulltextDescriptor(*b)), c.Equal);
    }
}

}  // namespace
}  // namespace kr
