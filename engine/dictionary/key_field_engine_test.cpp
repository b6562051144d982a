/*
 * Drives the key-field engines through whole composite keys: a fixture lays out record fields, key
 * descriptors name them, TkrBaseKeyEngine::CreateFor turns a descriptor into an engine, and
 * records built from variants become key bytes that are compared or read back as values. Since an
 * engine fixes its routines when it is built, each test finishes its descriptors (direction,
 * engine name, locale, case flag, shortened length) before CreateFor. Keys can be compared through
 * the composite engine or through one field's engine, which needs a pointer to that field's own
 * bytes. The engine registry is shared by the whole process, so the test that adds a name to it
 * also takes it out again.
 */
#include "engine/dictionary/key_field_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/dictionary/core_descriptor_test_support.h"
#include "engine/dictionary/key_engine_test_support.h"
#include "platform/date_time.h"

namespace kr {
namespace {

using namespace testing;

// A one-field composite key in both directions over a field of the fixture.
struct TwoWays {
    // Ascending order. The tests also build their keys with this engine and hand the same bytes to
    // Down.
    std::unique_ptr<TkrBaseKeyEngine> Up;
    std::unique_ptr<TkrBaseKeyEngine> Down;
};

// Adds two separate composite keys to the fixture, alike except for the ascending flag. The
// reference to the first is used again after the second is added, so AddCompKey has to keep
// earlier descriptors in place. An empty aEngine selects the base engine, which is registered
// under the empty name.
TwoWays BothDirections(KeyFixture& f, std::u16string_view aField, std::u16string_view aEngine = u"") {
    TkrCompKeyDescriptor& up = f.AddCompKey();
    f.AddKeyField(up, aField, true, nbTop, aEngine);
    TkrCompKeyDescriptor& down = f.AddCompKey();
    f.AddKeyField(down, aField, false, nbTop, aEngine);
    return {TkrBaseKeyEngine::CreateFor(up), TkrBaseKeyEngine::CreateFor(down)};
}

// The key field's bytes inside a key of a one-field composite key.
const uint8_t* FieldBytes(const TkrBaseKeyEngine& aEngine, const Buffer& aKey) {
    // A field engine knows nothing of where its field lies in the key, so the offset has to be
    // added here; the bare key pointer would be right only for a field at offset 0.
    return aKey.data() + aEngine.GetKeyFieldOffset(0);
}

// The cast is unchecked: it holds as long as CreateFor gave a TkrCompKeyEngine for the descriptor.
// Use the result only while aEngine lives.
const TkrCompositeKeyFieldEngine& FieldEngine(const TkrBaseKeyEngine& aEngine) {
    return static_cast<const TkrCompKeyEngine&>(aEngine).KeyFieldEngine(0);
}

TEST(KeyFieldEngine, ShortStringsOrderByCodeInBothDirectionsAndComparePartially) {
    KeyFixture f;
    f.AddField(u"Name", krtShortString, 20);
    TwoWays e = BothDirections(f, u"Name");
    const Buffer ab = KeyFixture::Key(*e.Up, f.Record({u"ab"})),
                 abc = KeyFixture::Key(*e.Up, f.Record({u"abc"}));
    // Where one text is a prefix of the other, the shorter sorts first. The tests can expect
    // exactly -1 or 1 because compares answer no other non-zero value.
    EXPECT_EQ(e.Up->CompareKey(ab.data(), abc.data()), -1);
    EXPECT_EQ(e.Up->CompareKey(abc.data(), ab.data()), 1);
    EXPECT_EQ(e.Down->CompareKey(ab.data(), abc.data()), 1);
    EXPECT_EQ(e.Up->CompareKey(ab.data(), ab.data()), 0);

    // A partial compare on the length of the first key's text finds "abc" equal to the search "ab".
    const TkrCompositeKeyFieldEngine& field = FieldEngine(*e.Up);
    EXPECT_EQ(field.PartialCompareKey(FieldBytes(*e.Up, ab), FieldBytes(*e.Up, abc), krPartialLengthOfFirst),
              0);
    // Taking the second key's length gives 3 characters, so the "c" counts again and "ab" sorts
    // before "abc". The two reserved lengths therefore give different answers for the same pair of
    // keys.
    EXPECT_EQ(field.PartialCompareKey(FieldBytes(*e.Up, ab), FieldBytes(*e.Up, abc), krPartialLengthOfSecond),
              -1);
    EXPECT_EQ(e.Up->CompareKey(ab.data(), abc.data(), 0, krPartialLengthOfFirst), 0);
    // A length of 3 goes past the end of "ab"; the compare stops at the real end of the text and
    // still finds it shorter than "abc".
    EXPECT_EQ(e.Up->CompareKey(ab.data(), abc.data(), 0, 3), -1);
    // The descending order applies to partial compares as well, so the same pair and length change
    // sign.
    EXPECT_EQ(e.Down->CompareKey(ab.data(), abc.data(), 0, 3), 1);
}

TEST(KeyFieldEngine, ValuesOrderByTypeAscendingAndDescending) {
    struct Case {
        TkrFieldType Type;
        int32_t Units;
        os::Variant Low;
        os::Variant High;
    };
    // Low must sort before High under the type's own rules. Many pairs would come out reversed if
    // read with the wrong signedness: as signed numbers, Byte 200 is -56 and Word16 60000 is
    // -5536, while Int32 -1 read as unsigned is 4294967295. Units is 0 for the types of fixed
    // size.
    const Case cases[] = {
        {krtBoolean, 0, false, true},
        {krtByte, 0, 1, 200},
        {krtWord16, 0, 1, 60000},
        {krtWord32, 0, 1, 4000000000u},  // unsigned: above the signed range
        {krtInt8, 0, -5, 3},
        {krtInt16, 0, -300, 300},
        {krtInt32, 0, -1, 1},
        {krtInt64, 0, os::Variant::FromInt64(-5000000000000), os::Variant::FromInt64(5000000000000)},
        {krtSingle, 0, -1.5f, 2.5f},
        {krtDouble, 0, -1e300, 1e-300},
        {krtExtended, 0, -2.0, 1.0},
        {krtCurrency, 0, os::Currency{-15000}, os::Currency{22500}},
        {krtDate, 0, os::Variant::FromDate(os::EncodeDate(1900, 1, 1)),
         os::Variant::FromDate(os::EncodeDate(2021, 3, 21))},
        {krtTime, 0, os::Variant::FromDate(os::EncodeTime(1, 0, 0, 0)),
         os::Variant::FromDate(os::EncodeTime(23, 0, 0, 0))},
        {krtDateTime, 0, os::Variant::FromDate(-1000.25), os::Variant::FromDate(44276.5)},
        {krtByteArray, 4, os::Variant(std::vector<uint8_t>{1, 2, 3, 4}),
         os::Variant(std::vector<uint8_t>{1, 2, 3, 0xFF})},
        {krtNullString, 10, u"Abc", u"abc"},
        {krtWideString, 10, u"Zebra", u"apple"},  // code order: upper case first
        {krtWideChar, 0, u"A", u"a"},
        {krtChar, 0, u"A", u"a"},
    };
    for (const Case& c : cases) {
        // All cases share the expectations below, so the type's name is what tells a failing case
        // apart.
        SCOPED_TRACE(std::string(krFieldTypeValueNames[c.Type].begin(), krFieldTypeValueNames[c.Type].end()));
        KeyFixture f;
        f.AddField(u"Value", c.Type, c.Units);
        TwoWays e = BothDirections(f, u"Value");
        const Buffer low = KeyFixture::Key(*e.Up, f.Record({c.Low})),
                     high = KeyFixture::Key(*e.Up, f.Record({c.High}));
        EXPECT_EQ(e.Up->CompareKey(low.data(), high.data()), -1);
        EXPECT_EQ(e.Up->CompareKey(high.data(), low.data()), 1);
        EXPECT_EQ(e.Up->CompareKey(high.data(), high.data()), 0);
        // Down gets keys that Up built: the direction lies in the compare routine and not in the
        // key bytes, so the same bytes serve both orders.
        EXPECT_EQ(e.Down->CompareKey(low.data(), high.data()), 1);
        EXPECT_EQ(e.Down->CompareKey(high.data(), low.data()), -1);
        // Records compare as their keys do.
        EXPECT_EQ(e.Up->CompareRecord(f.Record({c.Low}).data(), f.Record({c.High}).data()), -1);
    }
}

TEST(KeyFieldEngine, FloatingKeysOrderTotallyWithNaNsLast) {
    KeyFixture f;
    f.AddField(u"Value", krtDouble);
    f.AddField(u"Small", krtSingle);
    for (const std::u16string_view name : {u"Value", u"Small"}) {
        TwoWays e = BothDirections(f, name);
        const TkrCompositeKeyFieldEngine& up = FieldEngine(*e.Up);
        const TkrCompositeKeyFieldEngine& down = FieldEngine(*e.Down);
        const double inf = std::numeric_limits<double>::infinity();
        // The NaNs differ in sign, and the second would fall below -inf if the sign bit decided.
        // The expected order is -inf, -1, the two zeros, 1, +inf, then the two NaNs, which gives
        // the indexes 0 to 7 used below.
        const double values[] = {std::nan("1"), inf, 1.0, -0.0, 0.0, -inf, -std::nan("2"), -1.0};
        std::vector<Buffer> keys;
        for (double v : values) {
            // The value's bytes are copied in directly, without a record or BuildKey, and the
            // buffer holds this one field from its first byte, so no offset is added. A Single
            // fills the first 4 of the 8 bytes, which is all its engine compares.
            Buffer key(8);
            if (up.FieldType() == krtSingle) {
                const float single = static_cast<float>(v);
                std::memcpy(key.data(), &single, 4);
            } else {
                std::memcpy(key.data(), &v, 8);
            }
            keys.push_back(key);
        }
        // Sorting needs a strict weak order. The plain < of floating-point numbers does not give
        // one when NaNs are present, since a NaN would seem equal to every number; the engine's
        // total order does.
        std::stable_sort(keys.begin(), keys.end(), [&](const Buffer& a, const Buffer& b) {
            return up.CompareKey(a.data(), b.data()) < 0;
        });
        // Reads a key back at the width it was written with. Widening a Single to double is exact,
        // so the infinities and small whole numbers can be tested for equality.
        auto valueOf = [&](const Buffer& k) {
            if (up.FieldType() == krtSingle) {
                float s;
                std::memcpy(&s, k.data(), 4);
                return static_cast<double>(s);
            }
            double d;
            std::memcpy(&d, k.data(), 8);
            return d;
        };
        EXPECT_EQ(valueOf(keys[0]), -inf);
        EXPECT_EQ(valueOf(keys[1]), -1.0);
        EXPECT_EQ(valueOf(keys[4]), 1.0);
        EXPECT_EQ(valueOf(keys[5]), inf);
        EXPECT_TRUE(std::isnan(valueOf(keys[6])) && std::isnan(valueOf(keys[7])));
        EXPECT_EQ(up.CompareKey(keys[2].data(), keys[3].data()), 0);  // -0 and +0
        EXPECT_EQ(up.CompareKey(keys[6].data(), keys[7].data()), 0);  // NaNs equal
        EXPECT_EQ(up.CompareKey(keys[5].data(), keys[6].data()), -1);
        // Descending reverses the whole value order, NaNs included, so here they come before +inf.
        EXPECT_EQ(down.CompareKey(keys[5].data(), keys[6].data()), 1);
    }
}

TEST(KeyFieldEngine, TextComparesByCollationUnderALocaleElseByCode) {
    KeyFixture f;
    f.AddField(u"Plain", krtWideString, 20);
    // The locale belongs to the record field, and the key field built on it takes up its
    // collation. "Plain" has none and so compares by code.
    f.AddField(u"Local", krtWideString, 20).AddLocaleDescriptor().SetLocale(1033);
    f.AddField(u"Ansi", krtShortString, 20).AddLocaleDescriptor().SetLocale(1033);
    f.AddField(u"AnsiPlain", krtNullString, 20);
    TkrCompKeyDescriptor& key = f.AddCompKey();
    f.AddKeyField(key, u"Plain");
    f.AddKeyField(key, u"Local");
    f.AddKeyField(key, u"Ansi");
    // In this key AnsiPlain is key field 0 and Local is key field 1, although they are the fourth
    // and second fields of the record.
    TkrCompKeyDescriptor& folded = f.AddCompKey();
    // The case flag belongs to text key field descriptors, so the cast relies on AddKeyField
    // having made one. It must be set before CreateFor, which is when the engine picks its compare
    // routine.
    static_cast<TkrTextKeyFieldDescriptor&>(f.AddKeyField(folded, u"AnsiPlain")).SetIgnoreCase(true);
    static_cast<TkrTextKeyFieldDescriptor&>(f.AddKeyField(folded, u"Local")).SetIgnoreCase(true);
    const auto engine = TkrBaseKeyEngine::CreateFor(key);
    const auto foldedEngine = TkrBaseKeyEngine::CreateFor(folded);
    const auto& comp = static_cast<const TkrCompKeyEngine&>(*engine);
    EXPECT_TRUE(comp.KeyFieldEngine(0).UseByteOrder());
    EXPECT_FALSE(comp.KeyFieldEngine(1).UseByteOrder());

    // Builds both keys in full, then compares a single key field of them. aField counts key
    // fields, whereas the value lists follow the record's field order (Plain, Local, Ansi,
    // AnsiPlain); the empty strings in the calls are there to move the value to the right record
    // field.
    auto compareField = [&](const TkrBaseKeyEngine& aEngine, int32_t aField,
                            std::initializer_list<os::Variant> a, std::initializer_list<os::Variant> b) {
        const Buffer ka = KeyFixture::Key(aEngine, f.Record(a)), kb = KeyFixture::Key(aEngine, f.Record(b));
        const int32_t at = aEngine.GetKeyFieldOffset(aField);
        return static_cast<const TkrCompKeyEngine&>(aEngine).KeyFieldEngine(aField).CompareKey(
            ka.data() + at, kb.data() + at);
    };
    // Code order puts upper case first; the collation does not.
    EXPECT_EQ(compareField(*engine, 0, {u"B"}, {u"a"}), -1);
    EXPECT_EQ(compareField(*engine, 1, {u"", u"B"}, {u"", u"a"}), 1);
    // 8-bit text under a locale decodes its code page: e < é < f (é is 0xE9, above f, in code order).
    const os::Variant e(u"e"), eAcute(u"\u00e9"), ff(u"f");
    EXPECT_EQ(compareField(*engine, 2, {u"", u"", e}, {u"", u"", eAcute}), -1);
    EXPECT_EQ(compareField(*engine, 2, {u"", u"", eAcute}, {u"", u"", ff}), -1);
    // Ignoring case: a-z folded in code order, the collation's secondary strength under a locale.
    EXPECT_EQ(compareField(*foldedEngine, 0, {u"", u"", u"", u"abc"}, {u"", u"", u"", u"ABC"}), 0);
    // After folding, "ABD" is compared with "ABC", and the last letter decides.
    EXPECT_EQ(compareField(*foldedEngine, 0, {u"", u"", u"", u"abd"}, {u"", u"", u"", u"ABC"}), 1);
    EXPECT_EQ(compareField(*foldedEngine, 1, {u"", u"M\u00fcller"}, {u"", u"M\u00dcLLER"}), 0);
    // Ignoring case does not ignore accents: u and Ü remain different letters, with the plain one
    // first.
    EXPECT_EQ(compareField(*foldedEngine, 1, {u"", u"Muller"}, {u"", u"M\u00dcLLER"}), -1);
}

TEST(KeyFieldEngine, MultiByteCodePagePartialCompareCountsCharacters) {
    KeyFixture f;
    f.AddField(u"Name", krtNullString, 20).AddLocaleDescriptor().SetLocale(1041);  // Japanese, code page 932
    f.AddField(u"Short", krtShortString, 20).AddLocaleDescriptor().SetLocale(1041);
    for (const std::u16string_view name : {u"Name", u"Short"}) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        TwoWays e = BothDirections(f, name);
        const TkrCompositeKeyFieldEngine& field = FieldEngine(*e.Up);
        // Stops the test here if the code page is not multi-byte, because the character counts
        // below would then mean something else.
        ASSERT_TRUE(field.CompareIsMBCS());
        // "Short" is the second field of the record, so its text needs an empty value for "Name"
        // in front of it.
        auto keyOf = [&](const char16_t* aText) {
            return name == u"Name" ? KeyFixture::Key(*e.Up, f.Record({aText}))
                                   : KeyFixture::Key(*e.Up, f.Record({u"", aText}));
        };
        // In code page 932 each of the two Japanese characters takes two bytes, so the longer text
        // is 4 characters but 6 bytes.
        const Buffer ab = keyOf(u"ab"), abJapanese = keyOf(u"ab\u65e5\u672c"), ac = keyOf(u"ac");
        EXPECT_EQ(field.PartialCompareKey(FieldBytes(*e.Up, ab), FieldBytes(*e.Up, abJapanese),
                                          krPartialLengthOfFirst),
                  0);
        // Three characters are "ab" and the first Japanese one, which makes the first key the
        // longer and greater. Three bytes would have ended in the middle of that character.
        EXPECT_EQ(field.PartialCompareKey(FieldBytes(*e.Up, abJapanese), FieldBytes(*e.Up, ab), 3), 1);
        EXPECT_EQ(
            field.PartialCompareKey(FieldBytes(*e.Up, ab), FieldBytes(*e.Up, ac), krPartialLengthOfFirst),
            -1);
        EXPECT_EQ(e.Up->CompareKey(ab.data(), abJapanese.data()), -1);
        // A key has the engine's fixed length whatever the text in it.
        EXPECT_EQ(KeyFixture::Key(*e.Up, f.Record({u"ab\u65e5\u672c"})).size(), e.Up->KeyLength());
        EXPECT_EQ(e.Up->KeyAsString(abJapanese.data()), u"'ab\u65e5\u672c'");
    }
}

TEST(KeyFieldEngine, ShortenedTextKeysKeepTheirFirstCharacters) {
    KeyFixture f;
    f.AddField(u"Text", krtNullString, 20);
    f.AddField(u"Wide", krtWideString, 20);
    f.AddField(u"Short", krtShortString, 20).AddLocaleDescriptor().SetLocale(1041);
    TkrCompKeyDescriptor& key = f.AddCompKey();
    // The override counts characters and leaves out the type's overhead: 10 characters and the
    // closing zero byte make 11 bytes, 4 UTF-16 units and the zero unit make 10, and 3 after a
    // length byte make 4.
    f.AddKeyField(key, u"Text").SetOverrideLengthChars(10);
    f.AddKeyField(key, u"Wide").SetOverrideLengthChars(4);
    f.AddKeyField(key, u"Short").SetOverrideLengthChars(3);
    const auto engine = TkrBaseKeyEngine::CreateFor(key);
    const auto& comp = static_cast<const TkrCompKeyEngine&>(*engine);
    EXPECT_EQ(comp.KeyFieldEngine(0).KeyLength(), 11);
    // A shortened key is no longer a plain copy of the field's bytes.
    EXPECT_FALSE(comp.KeyFieldEngine(0).KeySameAsRecordFormat);
    EXPECT_EQ(comp.KeyFieldEngine(1).KeyLength(), 10);

    // The two records differ in all three fields, but only beyond the part that the key keeps.
    const Buffer r1 = f.Record({u"abcdefghijKLM", u"wxyz123", u"\u65e5\u672c\u8a9e\u6587"});
    const Buffer r2 = f.Record({u"abcdefghijXYZ", u"wxyz999", u"\u65e5\u672c\u8a9e"});
    const Buffer k1 = KeyFixture::Key(*engine, r1), k2 = KeyFixture::Key(*engine, r2);
    // The explicit length of 11 brings the closing zero byte into the comparison.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(k1.data() + comp.GetKeyFieldOffset(0)), 11),
              std::string("abcdefghij\0", 11));
    // The key holds 3 bytes of text: one double-byte character fits, the second is not cut in half.
    EXPECT_EQ(comp.KeyFieldEngine(2).KeyLength(), 4);
    EXPECT_EQ(engine->KeyAsVariant(k1.data(), 2).AsString(), u"\u65e5");
    EXPECT_EQ(engine->KeyAsVariant(k1.data(), 1).AsString(), u"wxyz");
    EXPECT_EQ(engine->CompareKey(k1.data(), k2.data()), 0);
    EXPECT_EQ(engine->CompareRecord(r1.data(), r2.data()), 0);  // records compare through their keys
}

TEST(KeyFieldEngine, NumbersOnlyKeepsTheDigits) {
    struct Case {
        TkrFieldType Type;
        int32_t KeyChars;
        const char16_t* Text;
        const char16_t* Key;
    };
    // A KeyChars of 0 leaves the length as it is. The limit applies to the digits found and not to
    // the source text: "x9y8z7" with 2 gives "98", while cutting the text to "x9" first would give
    // "9".
    const Case cases[] = {
        {krtShortString, 0, u"A1-B2-C3", u"123"},
        {krtNullString, 0, u"A1-B2-C3", u"123"},
        {krtWideString, 0, u"A1-B2-C3", u"123"},
        {krtNullString, 3, u"1234567", u"123"},  // the first digits that fit
        {krtShortString, 2, u"x9y8z7", u"98"},
        {krtWideString, 0, u"no digits", u""},
    };
    for (const Case& c : cases) {
        KeyFixture f;
        f.AddField(u"Text", c.Type, 20);
        TkrCompKeyDescriptor& key = f.AddCompKey();
        f.AddKeyField(key, u"Text", true, nbTop, u"NumbersOnly").SetOverrideLengthChars(c.KeyChars);
        const auto engine = TkrBaseKeyEngine::CreateFor(key);
        const Buffer k = KeyFixture::Key(*engine, f.Record({c.Text}));
        EXPECT_EQ(engine->KeyAsVariant(k.data(), 0).AsString(), c.Key) << static_cast<int>(c.Type);
        // Records that differ only in what the key drops compare equal, as their keys do.
        std::u16string other = std::u16string(c.Text) + u"-";
        EXPECT_EQ(engine->CompareRecord(f.Record({c.Text}).data(), f.Record({other}).data()), 0);
        // A derived key field goes by the field's name, an underscore and the engine's name,
        // looked up without regard to case.
        EXPECT_EQ(engine->GetFieldFromName(u"text_numbersonly"), 0);
    }
}

TEST(KeyFieldEngine, DateOnlyEnginesCutTheTimestamp) {
    struct Case {
        const char16_t* Engine;
        os::DateTime Value;
        os::DateTime Key;
    };
    // A DateTime counts days, with the time as the fraction, so a date and a time can simply be
    // added; 14:25 is 865 of 1440 minutes, about 0.6.
    const os::DateTime at1425 = os::EncodeTime(14, 25, 0, 0);
    // Each row gives a timestamp and the day its key must hold. For the week engine, Sunday 21
    // March goes back six days to Monday the 15th, and a Monday stays where it is.
    const Case cases[] = {
        {u"DateOnly", os::EncodeDate(2021, 3, 17) + at1425, os::EncodeDate(2021, 3, 17)},
        {u"DateOnlyWeek", os::EncodeDate(2021, 3, 21) + at1425,
         os::EncodeDate(2021, 3, 15)},  // Sunday -> Monday
        {u"DateOnlyWeek", os::EncodeDate(2021, 3, 15), os::EncodeDate(2021, 3, 15)},
        {u"DateOnlyMonth", os::EncodeDate(2021, 3, 17) + at1425, os::EncodeDate(2021, 3, 1)},
        {u"DateOnlyYear", os::EncodeDate(2021, 3, 17) + at1425, os::EncodeDate(2021, 1, 1)},
        {u"DateOnlyYear", os::EncodeDate(2000, 12, 31), os::EncodeDate(2000, 1, 1)},
        {u"DateOnlyMonth", os::EncodeDate(2024, 2, 29), os::EncodeDate(2024, 2, 1)},
        {u"DateOnlyWeek", os::EncodeDate(1, 1, 3), os::EncodeDate(1, 1, 1)},  // the first days stay on day 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Engine, c.Engine + std::char_traits<char16_t>::length(c.Engine)));
        KeyFixture f;
        f.AddField(u"At", krtDateTime);
        TkrCompKeyDescriptor& key = f.AddCompKey();
        f.AddKeyField(key, u"At", true, nbTop, c.Engine);
        const auto engine = TkrBaseKeyEngine::CreateFor(key);
        const Buffer k = KeyFixture::Key(*engine, f.Record({os::Variant::FromDate(c.Value)}));
        EXPECT_DOUBLE_EQ(engine->KeyAsVariant(k.data(), 0).AsDate(), c.Key);
        // A record one second later falls on the same key, in record order too.
        const Buffer later = f.Record({os::Variant::FromDate(c.Value + 1.0 / 86400)});
        // Adding 1/86400 of a day must not cross midnight for this to hold, so the times in the
        // table stay clear of the day's last second. The raw fields differ; the result is 0
        // because derived engines compare records through the keys they build.
        EXPECT_EQ(engine->CompareRecord(f.Record({os::Variant::FromDate(c.Value)}).data(), later.data()), 0);
    }

    KeyFixture f;
    f.AddField(u"Number", krtInt32);
    TkrCompKeyDescriptor& key = f.AddCompKey();
    f.AddKeyField(key, u"Number", true, nbTop, u"DateOnlyMonth");
    // An Int32 field has no day to cut to, so the engine refuses it at construction, before any
    // key is built.
    EXPECT_TRUE(Contains(MessageOf([&] { TkrBaseKeyEngine::CreateFor(key); }), u"Assertion failure"));
}

TEST(KeyFieldEngine, GuidsOrderByTextUnderATextKeyFieldElseByBytes) {
    KeyFixture f;
    f.AddField(u"Id", krtGuid);
    TkrCompKeyDescriptor& text = f.AddCompKey();
    // The fixture's AddKeyField makes a text key field, which orders the GUID as its written form;
    // the bare Add further down makes a plain one, which orders the 16 bytes as stored.
    f.AddKeyField(text, u"Id");
    TkrCompKeyDescriptor& bytes = f.AddCompKey();
    bytes.Add(u"Id");  // a plain key field
    const auto textEngine = TkrBaseKeyEngine::CreateFor(text);
    const auto bytesEngine = TkrBaseKeyEngine::CreateFor(bytes);
    // {00000001-...} has byte 0 = 01; {02000000-...} has byte 0 = 00.
    Buffer r1 = f.Record({}), r2 = f.Record({});
    // A GUID's first group is stored little-endian, so the bytes 1, 0, 0, 0 are written 00000001
    // and 0, 0, 0, 2 are written 02000000. By text g1 comes first; by bytes g2 does, as its byte 0
    // is smaller.
    const uint8_t g1[16] = {1, 0, 0, 0};
    const uint8_t g2[16] = {0, 0, 0, 2};
    f.Fields().SetRecordField(0, r1.data(), g1);
    f.Fields().SetRecordField(0, r2.data(), g2);
    EXPECT_EQ(textEngine->CompareRecord(r1.data(), r2.data()), -1);
    EXPECT_EQ(bytesEngine->CompareRecord(r1.data(), r2.data()), 1);
}

TEST(KeyFieldEngine, ConstructionRefusesBlobsAndUnknownEngines) {
    KeyFixture f;
    f.AddField(u"Memo", krtBlobMemo);
    f.AddField(u"Name", krtShortString, 10);
    TkrCompKeyDescriptor& memo = f.AddCompKey();
    memo.Add(u"Memo");
    EXPECT_EQ(ErrorCodeOf([&] { TkrBaseKeyEngine::CreateFor(memo); }), DBIERR_NOTSUPPORTED);
    EXPECT_TRUE(Contains(MessageOf([&] { TkrBaseKeyEngine::CreateFor(memo); }),
                         u"FieldType \"BLOB Memo\" not supported by TkrCompositeKeyFieldEngine"));
    // CheckValid raises the same error as creating the engine, so a bad descriptor can be refused
    // beforehand.
    EXPECT_EQ(ErrorCodeOf([&] { TkrCompKeyEngine::CheckValid(memo); }), DBIERR_NOTSUPPORTED);

    TkrCompKeyDescriptor& unknown = f.AddCompKey();
    f.AddKeyField(unknown, u"Name", true, nbTop, u"Soundex");
    // The descriptor accepts a name that nobody has registered; the error comes when the engine is
    // created and the name is looked up.
    EXPECT_EQ(ErrorCodeOf([&] { TkrBaseKeyEngine::CreateFor(unknown); }), DBIERR_KR_UNSUPSUBENGINE);
    EXPECT_TRUE(Contains(MessageOf([&] { TkrBaseKeyEngine::CreateFor(unknown); }),
                         u"CompositeKeyFieldEngine \"Soundex\" is not registered"));
}

// A key-field engine of a module of its own.
class TkrUpperBoundCKFE : public TkrCompositeKeyFieldEngine {
  public:
    static const TkrKeyFieldEngineClass ClassInfo;
    // Without this override the object would report the base class's ClassInfo, and the registry
    // test could not tell it from a base engine.
    const TkrKeyFieldEngineClass& ClassType() const noexcept override { return ClassInfo; }
    using TkrCompositeKeyFieldEngine::TkrCompositeKeyFieldEngine;
};
// Borrows the field type test of TkrNumbersOnlyCKFE and names the base engine as parent. Just the
// addresses of other statics are stored, so the order in which source files initialize them does
// not matter.
const TkrKeyFieldEngineClass TkrUpperBoundCKFE::ClassInfo{
    u"TkrUpperBoundCKFE", &TkrCompositeKeyFieldEngine::ClassInfo, &TkrNumbersOnlyCKFE::SupportsFieldType,
    [](const TkrKeyFieldDescriptor& d) -> std::unique_ptr<TkrCompositeKeyFieldEngine> {
        return std::unique_ptr<TkrCompositeKeyFieldEngine>(new TkrUpperBoundCKFE(d));
    }};

TEST(KeyFieldEngine, RegistryNamesClassesWithoutRegardToCase) {
    // Compares the complete list, so it relies on no other test leaving a name behind. The base
    // engine's empty name sorts first and is written as a pair of quotes.
    EXPECT_EQ(TkrCompositeKeyFieldEngine::RegisteredEngines(),
              u"\"\",DateOnly,DateOnlyMonth,DateOnlyWeek,DateOnlyYear,NumbersOnly");
    EXPECT_TRUE(TkrCompositeKeyFieldEngine::CheckSupportsFieldType(u"numbersonly", krtWideString));
    EXPECT_FALSE(TkrCompositeKeyFieldEngine::CheckSupportsFieldType(u"NumbersOnly", krtInt32));
    EXPECT_TRUE(TkrCompositeKeyFieldEngine::CheckSupportsFieldType(u"", krtInt32));
    EXPECT_FALSE(TkrCompositeKeyFieldEngine::CheckSupportsFieldType(u"", krtBlobMemo));
    // An unknown name answers false here, whereas creating an engine for it raises.
    EXPECT_FALSE(TkrCompositeKeyFieldEngine::CheckSupportsFieldType(u"Soundex", krtInt32));
    // The name differs from "NumbersOnly" only in case and so counts as a duplicate. The failed
    // call leaves the registry as it was, which the next listing confirms.
    EXPECT_THROW(TkrCompositeKeyFieldEngine::Register(u"NUMBERSONLY", TkrUpperBoundCKFE::ClassInfo),
                 os::EStringListError);

    // The blank in the name is what makes the list below put it in quotes.
    TkrCompositeKeyFieldEngine::Register(u"Upper Bound", TkrUpperBoundCKFE::ClassInfo);
    EXPECT_EQ(TkrCompositeKeyFieldEngine::RegisteredEngines(),
              u"\"\",DateOnly,DateOnlyMonth,DateOnlyWeek,DateOnlyYear,NumbersOnly,\"Upper Bound\"");
    KeyFixture f;
    f.AddField(u"Name", krtShortString, 10);
    TkrCompKeyDescriptor& key = f.AddCompKey();
    f.AddKeyField(key, u"Name", true, nbTop, u"upper bound");
    const auto engine = TkrBaseKeyEngine::CreateFor(key);
    // Classes are told apart by the address of their ClassInfo, so the pointers are compared and
    // not the names.
    EXPECT_EQ(&static_cast<const TkrCompKeyEngine&>(*engine).KeyFieldEngine(0).ClassType(),
              &TkrUpperBoundCKFE::ClassInfo);
    // Removal goes by class, not by name. If the entry stayed, a second run in the same process
    // would fail on the list above and on registering the name again.
    TkrCompositeKeyFieldEngine::Unregister(TkrUpperBoundCKFE::ClassInfo);
    EXPECT_FALSE(TkrCompositeKeyFieldEngine::CheckSupportsFieldType(u"Upper Bound", krtShortString));
}

TEST(KeyFieldEngine, DayNumbersFollowTheCalendar) {
    EXPECT_EQ(krDayNumberFromDate(1, 1, 1), 1);
    EXPECT_EQ(krDayNumberFromDate(1899, 12, 30), 693594);
    EXPECT_EQ(krDayNumberFromDate(2000, 1, 1), 730120);
    // The days sit at calendar edges: 59 and 60 are 28 February and 1 March of year 1, which is no
    // leap year; 730179 is 59 days after 1 January 2000 and so 29 February; 3652059 is 31 December
    // 9999.
    for (int64_t day :
         {int64_t{1}, int64_t{59}, int64_t{60}, int64_t{693594}, int64_t{730179}, int64_t{3652059}}) {
        int64_t year;
        int month, dayOfMonth;
        krDateFromDayNumber(day, year, month, dayOfMonth);
        // Converting to a date and back must return the same day number, so the two functions have
        // to change together.
        EXPECT_EQ(krDayNumberFromDate(year, month, dayOfMonth), day);
    }
}

}  // namespace
}  // namespace kr
