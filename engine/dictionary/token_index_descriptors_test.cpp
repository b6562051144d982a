/*
 * Builds a small data dictionary and drives its full-text token indices through creation,
 * checking, changed settings, removal, writing and reading back. The tests share no state; those
 * that need a table make their own TokenTable. The recurring pattern is to set something on a
 * token index, run Dictionary.CheckValid and then read the key descriptors, because the check
 * carries later settings from a token index to its keys. Refusals are compared by error code or by
 * the whole message. The stream tests also patch saved bytes, to reach values and class names that
 * the setters and the registry would not let through.
 */
#include "engine/dictionary/token_index_descriptors.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/dictionary_stream_test_support.h"

namespace kr {
namespace {

using testing::Bytes;
using testing::Contains;
using testing::ErrorCodeOf;
using testing::MessageOf;

// A table with fields ID (AutoInc) and Body, the indices: sequential (0), ByID (1, unique over ID) and
// ByToken (2, of main-index token keys), and a full-text index "Body" over the Body field.
struct TokenTable {
    // The order of the calls fixes the numbers the tests use: ID is field 0 and Body field 1, ByID
    // becomes index 1 and ByToken index 2.
    TokenTable() {
        Dictionary.SetBaseName(u"T");
        Dictionary.FieldsDescriptor().AddField(u"ID", u"", krtAutoInc, 0, 0, false);
        Dictionary.FieldsDescriptor().AddField(u"Body", u"", krtWideString, 100, 0, false);
        Dictionary.AddAutoIncDescriptor();
        TkrMainIndicesDescriptor& indices = *Dictionary.IndicesDescriptor();
        static_cast<TkrCompKeyDescriptor&>(indices.AddIndex(u"ByID", 0, idNone, u"").KeyDescriptor()).Add(0);
        indices.AddIndex(u"ByToken", 0, idAll, u"", &TkrMainIndexTokenKeyDescriptor::ClassInfo);
        Fulltext = &static_cast<TkrFulltextDescriptor&>(Dictionary.CustomDescsDescriptor().AddCustom(
            krFulltextDescriptorName, &TkrFulltextDescriptor::ClassInfo));
        Index = &Fulltext->AddFulltextIndex(u"Body");
        // Field 1 is Body, the wide string field added second.
        Index->AddFieldTokenExtractor(1);
    }
    // No class is passed, so the hub makes its default, a bit-array token index; the cast relies
    // on that default.
    TkrBitArrayTokenIndexDescriptor& AddWords() {
        return static_cast<TkrBitArrayTokenIndexDescriptor&>(Index->AddTokenIndex(u"Words"));
    }
    TkrMainIndexTokenIndexDescriptor& AddSearch() {
        return static_cast<TkrMainIndexTokenIndexDescriptor&>(
            Index->AddTokenIndex(u"Search", &TkrMainIndexTokenIndexDescriptor::ClassInfo));
    }
    // The cast holds only while ByToken is at position 2. A test that moves the index must not
    // call this afterwards, as position 2 would then hold a key of another class.
    TkrMainIndexTokenKeyDescriptor& TokenKey() {
        return static_cast<TkrMainIndexTokenKeyDescriptor&>(
            Dictionary.IndicesDescriptor()->IndexDescriptor(2).KeyDescriptor());
    }

    TkrDataDictionary Dictionary;
    // Both pointers refer to objects that Dictionary owns. A copied TokenTable would still point
    // into the dictionary of the first one.
    TkrFulltextDescriptor* Fulltext;
    TkrFulltextIndexDescriptor* Index;
};

TEST(TokenIndexDescriptors, BitArrayIndicesAndTheirNames) {
    TokenTable t;
    TkrBitArrayTokenIndexDescriptor& words = t.AddWords();
    EXPECT_EQ(words.PerLocationIndex(), true);
    EXPECT_EQ(words.MaxTokenSize(), 20);
    words.SetPerFieldIndex(true);
    // The locale and PerFieldIndex are set before the indices are added, because the key
    // expectations below are read before any check has run. They show that AddIndex and
    // AddReverseIndex already align a new key.
    t.Dictionary.AddLocaleDescriptor().SetLocale(1031);
    TkrIndexDescriptor& forward = words.AddIndex(0);
    TkrIndexDescriptor& reverse = words.AddReverseIndex(0);
    EXPECT_EQ(forward.Name(), u"Body$Words");
    EXPECT_EQ(reverse.Name(), u"Body$Words$Reverse");
    ASSERT_NE(t.Fulltext->IndicesDescriptor(), nullptr);
    EXPECT_EQ(t.Fulltext->IndicesDescriptor()->HeaderSection(), krFulltextIndicesHeaderSection);
    EXPECT_EQ(words.IndexDescriptor(), &forward);
    EXPECT_EQ(words.ReverseIndexDescriptor(), &reverse);
    EXPECT_EQ(forward.Dups(), idNone);
    // This reference is read again after two checks, so the test also relies on a check changing
    // the key descriptor in place instead of replacing it.
    const auto& key = static_cast<const TkrBitArrayTokenKeyDescriptor&>(reverse.KeyDescriptor());
    EXPECT_TRUE(key.Reverse());
    EXPECT_TRUE(key.PerFieldIndex());
    EXPECT_EQ(key.Locale(), 1031u);
    EXPECT_FALSE(static_cast<const TkrBitArrayTokenKeyDescriptor&>(forward.KeyDescriptor()).Reverse());

    // Checking completes the structure: a storage handler, and the BLOB descriptor it needs.
    EXPECT_EQ(words.BitArrayStorageHandler(), nullptr);
    // Neither the handler nor the BLOB descriptor exists yet, which proves that the check below
    // makes them and not AddIndex.
    EXPECT_EQ(t.Fulltext->BlobDescriptor(), nullptr);
    t.Dictionary.CheckValid(true);
    ASSERT_NE(words.BitArrayStorageHandler(), nullptr);
    EXPECT_TRUE(
        words.BitArrayStorageHandler()->IsOfClass(TkrSimpleBitArrayStorageHandlerDescriptor::ClassInfo));
    ASSERT_NE(t.Fulltext->BlobDescriptor(), nullptr);
    EXPECT_EQ(t.Fulltext->BlobDescriptor()->HeaderSection(), krFulltextBlobHeaderSection);

    // Settings changed later reach the keys with the next check.
    words.SetMaxTokenSize(30);
    // The earlier check ran with true and this one runs with false; the new token size has to
    // reach the key in this mode too.
    t.Dictionary.CheckValid(false);
    EXPECT_EQ(key.MaxTokenSize(), 30);

    // Removing the token index from its hub removes its two indices.
    t.Index->RemoveTokenIndex(u"Words");
    // The indices descriptor itself stays and is merely empty, so the check that follows covers a
    // full-text descriptor whose token indices descriptor has no index left.
    EXPECT_EQ(t.Fulltext->IndicesDescriptor()->IndexCount(), 0);
    t.Dictionary.CheckValid(true);
}

TEST(TokenIndexDescriptors, ChecksOfBitArrayIndices) {
    TokenTable t;
    TkrBitArrayTokenIndexDescriptor& words = t.AddWords();
    // Out-of-range sizes are clamped to 1 .. 1024 without an error: 5000 is stored as 1024 and -3
    // as 1. The key descriptor's setter of the same name raises 10004 instead.
    for (const auto& [set, stored] : {std::pair{0, 1}, {5000, 1024}, {-3, 1}, {77, 77}}) {
        words.SetMaxTokenSize(set);
        EXPECT_EQ(words.MaxTokenSize(), stored) << set;
    }

    // An index of that name with another key class.
    t.Fulltext->ForceIndicesDescriptor().AddIndex(u"Body$Words", 0, idNone, u"",
                                                  &TkrCompKeyDescriptor::ClassInfo);
    // The name matches what the token index builds from Body and Words, so the check takes this
    // index for its own and then refuses its composite key. 10004 is $2714 in hexadecimal.
    EXPECT_EQ(MessageOf([&] { t.Dictionary.CheckValid(false); }),
              u"KorvidDB: Invalid descriptor. [$2714/10004]");
    // The index is found by its name, so this also removes one that was added directly to the
    // indices descriptor.
    words.RemoveIndex();

    // On a read-only dictionary the completion a check would make is refused.
    words.AddIndex(0);
    // No check runs between AddIndex and this call, so the completion is still outstanding when
    // the dictionary becomes read-only.
    t.Dictionary.MakeReadOnly();
    EXPECT_EQ(ErrorCodeOf([&] { t.Dictionary.CheckValid(false); }), DBIERR_KR_DICT_READONLY);
    // SegmentIndex is false by default, so true is a real change of the setting.
    EXPECT_EQ(ErrorCodeOf([&] { words.SetSegmentIndex(true); }), DBIERR_KR_DICT_READONLY);
    EXPECT_EQ(ErrorCodeOf([&] { words.AddReverseIndex(0); }), DBIERR_KR_DICT_READONLY);
}

TEST(TokenIndexDescriptors, MainIndexTokenIndices) {
    TokenTable t;
    TkrMainIndexTokenIndexDescriptor& search = t.AddSearch();
    EXPECT_EQ(search.MainIndexNumber(), -1);
    EXPECT_TRUE(search.IgnoreCase());
    // The default number -1 can be stored but not checked: a main-index token index needs a main
    // index before its dictionary passes.
    EXPECT_EQ(MessageOf([&] { t.Dictionary.CheckValid(false); }),
              u"KorvidDB: Index does not exist. [$270D/9997]");
    // Index 1 is ByID, which exists but has a composite key, so the number is accepted and the key
    // class refused.
    EXPECT_EQ(MessageOf([&] { search.SetMainIndexNumber(1); }),
              u"KorvidDB: Index must use a TkrMainIndexTokenIndexKeyDescriptor [$2714/10004]");
    // The indices are numbered 0 to 2, so 3 is the first number past the end.
    EXPECT_EQ(ErrorCodeOf([&] { search.SetMainIndexNumber(3); }), DBIERR_NOSUCHINDEX);
    search.SetMainIndexNumber(2);
    EXPECT_EQ(&search.MainIndex(), &t.Dictionary.IndicesDescriptor()->IndexDescriptor(2));

    // Case is ignored through compare flag 1 on top of the locale's flags (none here).
    t.Dictionary.CheckValid(true);
    // No locale is set, so the flags are 0 from the locale plus 1 for the ignored case.
    EXPECT_EQ(t.TokenKey().Flags(), krTokenFlagIgnoreCase);
    EXPECT_EQ(t.TokenKey().Locale(), 0u);
    search.SetIgnoreCase(false);
    search.AddLocaleDescriptor().SetLocale(1033);
    search.LocaleDescriptor()->SetIgnoreNonSpace(true);
    t.Dictionary.CheckValid(true);
    // The flags must equal the locale's flag exactly. Flag 1 from the check before has to be gone,
    // so a check must assign the flags anew and not add to the old ones.
    EXPECT_EQ(t.TokenKey().Flags(), krLocaleFlagIgnoreNonSpace);
    EXPECT_EQ(t.TokenKey().Locale(), 1033u);

    // The main index number follows the index list; the index itself cannot go.
    TkrMainIndicesDescriptor& indices = *t.Dictionary.IndicesDescriptor();
    // ByToken moves from 2 to 0 and the token index learns of it through diIndexChangeNotify. From
    // here on TokenKey() would reach another index.
    indices.MoveIndex(2, 0);
    EXPECT_EQ(search.MainIndexNumber(), 0);
    EXPECT_TRUE(Contains(MessageOf([&] { indices.RemoveIndex(0); }), u"Cannot remove index ByToken"));
    // The refusal has to come before anything is taken out, so all three indices are still there.
    EXPECT_EQ(indices.IndexCount(), 3);
}

TEST(TokenIndexDescriptors, TokenKeySizesAndVersions) {
    struct Case {
        bool Extra;  // PerFieldIndex / IncludeLocation
        uint32_t BitArray;
        uint32_t MainIndex;
    };
    // With the default of 20 units the token takes 40 bytes. The bit-array key is 2 + 2 + 40 = 44,
    // or 46 with the extractor number; the main-index key is 2 + 40 = 42, or 46 with the location.
    for (const Case& c : {Case{true, 46, 46}, Case{false, 44, 42}}) {
        TkrBitArrayTokenKeyDescriptor bitArray(nullptr);
        TkrMainIndexTokenKeyDescriptor mainIndex(nullptr);
        bitArray.SetPerFieldIndex(c.Extra);
        mainIndex.SetIncludeLocation(c.Extra);
        EXPECT_EQ(bitArray.KeyLen(), c.BitArray);
        EXPECT_EQ(mainIndex.KeyLen(), c.MainIndex);
        EXPECT_FALSE(bitArray.CanContainNulls());
        EXPECT_FALSE(mainIndex.CanContainNulls());
    }

    // The location needs a peer of 20700 or later; without it any peer reads version 1.
    TkrMainIndexTokenKeyDescriptor key(nullptr);
    key.SetMaxTokenSize(10);
    // Flags is unsigned but streamed as an Integer. With every bit set, the value shows that
    // nothing is lost through the sign.
    key.SetFlags(0xFFFFFFFFu);
    // These bytes are saved before IncludeLocation is set, so they hold the version 1 form that is
    // read back further down.
    const Bytes plain = testing::SaveItem(key, krClientVersion20000);
    key.SetIncludeLocation(true);
    EXPECT_EQ(ErrorCodeOf([&] { testing::SaveItem(key, krClientVersion20700 - 1); }), DBIERR_SERVERVERSION);
    const Bytes located = testing::SaveItem(key, krClientVersion20700);
    TkrMainIndexTokenKeyDescriptor read(nullptr);
    testing::LoadItem(read, located);
    EXPECT_TRUE(read.IsEqual(key));
    // The same object has just read a key with a location. Version 1 carries no Boolean for it, so
    // loading must reset IncludeLocation and not leave the old true standing.
    testing::LoadItem(read, plain);
    EXPECT_FALSE(read.IncludeLocation());
    EXPECT_EQ(read.MaxTokenSize(), 10);
    EXPECT_EQ(read.Flags(), 0xFFFFFFFFu);

    // Token sizes whose keys the key engines cannot hold.
    EXPECT_EQ(ErrorCodeOf([&] { key.SetMaxTokenSize(0); }), DBIERR_INVALIDDESC);
    // krMaxTokenKeySize is (65535 - 6) / 2 = 32764, whose longest key takes 65534 bytes. One unit
    // more would need 65536, which a 16-bit length cannot hold.
    EXPECT_EQ(ErrorCodeOf([&] { key.SetMaxTokenSize(krMaxTokenKeySize + 1); }), DBIERR_INVALIDDESC);
    // The patch turns the stored token size 10 into 0. The setter answers a bad size with 10004,
    // whereas reading one counts as an incompatible stream.
    const Bytes zero =
        testing::ReplaceBytes(plain, Bytes{0x02, 0x01, 0x02, 0x0A}, Bytes{0x02, 0x01, 0x02, 0x00});
    EXPECT_EQ(ErrorCodeOf([&] { testing::LoadItem(read, zero); }), DBIERR_KR_INCOMPATSTREAM);
}

TEST(TokenIndexDescriptors, RoundTripAndEquality) {
    TokenTable t;
    TkrBitArrayTokenIndexDescriptor& words = t.AddWords();
    // This and the next setting differ from their defaults, so a reader that skipped either would
    // be noticed.
    words.SetSegmentIndex(true);
    words.SetPerLocationIndex(false);
    words.AddIndex(0);
    words.AddReverseIndex(0);
    words.AddTokenFilter(u"Lower", &TkrLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo);
    t.AddSearch().SetMainIndexNumber(2);
    t.TokenKey().SetIncludeLocation(true);
    // The check completes the source before it is written, so that source and copy are compared in
    // the same state; reading checks the copy as well.
    t.Dictionary.CheckValid(true);

    TkrDataDictionary copy;
    const Bytes bytes = testing::DictionaryBytes(t.Dictionary, krEngineVersion);
    testing::ReadDictionary(copy, bytes);
    EXPECT_TRUE(copy.IsEqual(t.Dictionary));
    const TkrFulltextDescriptor& read = *LookupFulltextDescriptor(copy);
    const auto& readWords =
        static_cast<const TkrBitArrayTokenIndexDescriptor&>(read.FulltextIndex(0).fidGetTokenIndex(0));
    EXPECT_TRUE(readWords.SegmentIndex());
    EXPECT_FALSE(readWords.PerLocationIndex());
    ASSERT_NE(readWords.ReverseIndexDescriptor(), nullptr);
    EXPECT_TRUE(
        static_cast<const TkrBitArrayTokenKeyDescriptor&>(readWords.ReverseIndexDescriptor()->KeyDescriptor())
            .Reverse());
    EXPECT_EQ(readWords.TokenFilterName(0), u"Lower");
    // The storage handler is not streamed: the check after reading made it again.
    const Bytes handler = testing::ShortString("TkrSimpleBitArrayStorageHandlerDescriptor");
    // A search that returns the end has found nothing, so the handler's class name appears nowhere
    // in the stream.
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), handler.begin(), handler.end()), bytes.end());
    EXPECT_NE(readWords.BitArrayStorageHandler(), nullptr);
    // Making it again moved no ID counter: the copy writes the bytes it was read from.
    EXPECT_EQ(testing::DictionaryBytes(copy, krEngineVersion), bytes);

    // A stream may hold a token size beyond what the setter takes.
    const Bytes big =
        testing::ReplaceBytes(testing::SaveItem(words), Bytes{0x02, 0x01, 0x02, 0x14, 0x08, 0x08, 0x09},
                              Bytes{0x02, 0x01, 0x03, 0x88, 0x13, 0x08, 0x08, 0x09});
    // The patch changes the stored size from 20 to 5000. Loading keeps 5000, although
    // SetMaxTokenSize(5000) would store 1024.
    testing::LoadItem(words, big);
    EXPECT_EQ(words.MaxTokenSize(), 5000);

    // Every setting counts for equality, IgnoreCase included.
    TkrDataDictionary other;
    // The second copy comes from the same bytes, so IgnoreCase of token index 1, the Search index,
    // is the one difference when the two are compared.
    testing::ReadDictionary(other, bytes);
    static_cast<TkrMainIndexTokenIndexDescriptor&>(
        LookupFulltextDescriptor(other)->FulltextIndex(0).fidGetTokenIndex(1))
        .SetIgnoreCase(false);
    EXPECT_FALSE(LookupFulltextDescriptor(other)->IsEqual(read));

    // A member class nobody registered.
    const Bytes unknown =
        testing::ReplaceBytes(bytes, testing::ShortString("TkrMainIndexTokenIndexDescriptor"),
                              testing::ShortString("TkrMainIndexTokenIndexDescriptoX"));
    // The replacement name has the same length as the real one, so the rest of the stream keeps
    // its place and the read fails on the class lookup alone.
    EXPECT_EQ(MessageOf([&] { testing::ReadDictionary(other, unknown); }),
              u"KorvidDB: TokenIndexDescriptor class is not supported: TkrMainIndexTokenIndexDescriptoX "
              u"[$3C8B/15499]");
}

}  // namespace
}  // namespace kr
