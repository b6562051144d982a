/*
 * Builds token keys with real engines and pins down their bytes, their order, the values read back
 * from them and the calls the engines refuse. Each of the two fixtures fills a descriptor, has
 * TkrBaseKeyEngine::CreateFor make the engine for it, and writes keys with InternalBuildKey into a
 * zeroed buffer of KeyLength bytes. The tests hand those keys to CompareKey, KeyAsVariant and
 * GetFieldForFilter, or compare them with bytes written out by hand, so a change of the key layout
 * shows up here.
 */
#include "engine/dictionary/token_key_engines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dictionary/core_descriptor_test_support.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/dictionary/token_index_descriptors.h"
#include "platform/variant.h"

namespace kr {
namespace {

using testing::ErrorCodeOf;

struct BitArrayKeys {
    explicit BitArrayKeys(int32_t aMaxTokenSize, bool aPerField = false, bool aReverse = false,
                          uint32_t aLocale = 0, uint32_t aFlags = 0)
        : Descriptor(nullptr) {
        Descriptor.SetMaxTokenSize(aMaxTokenSize);
        Descriptor.SetPerFieldIndex(aPerField);
        Descriptor.SetReverse(aReverse);
        Descriptor.SetLocale(aLocale);
        Descriptor.SetFlags(aFlags);
        // The engine has no setters for these options, so the descriptor must be complete before
        // the engine is made from it.
        Engine = TkrBaseKeyEngine::CreateFor(Descriptor);
    }
    // The cast is not checked at run time; it relies on CreateFor choosing the bit-array engine
    // for this descriptor class.
    const TkrBitArrayTokenKeyEngine& Keys() const {
        return static_cast<const TkrBitArrayTokenKeyEngine&>(*Engine);
    }
    std::vector<uint8_t> Key(uint16_t aSegment, std::u16string_view aToken, int16_t aField = 0) const {
        // InternalBuildKey expects a cleared key. The vector starts out as zeros, so the units
        // after a short token have a fixed value and whole keys can be compared byte by byte.
        std::vector<uint8_t> key(Engine->KeyLength());
        Keys().InternalBuildKey(aSegment, aToken, aField, key.data());
        return key;
    }
    // The token units of a key as text.
    std::u16string Token(const std::vector<uint8_t>& aKey) const {
        std::u16string text;
        // The length counts units, not bytes: unit i starts at byte 4 + 2 * i, so the third one is
        // at byte 8. The stored length is used as it stands, so pass only keys made by Key.
        for (uint16_t i = 0; i < krLoadLE<uint16_t>(aKey.data() + 2); ++i)
            text += static_cast<char16_t>(krLoadLE<uint16_t>(aKey.data() + 4 + 2 * i));
        return text;
    }

    // Declared before the engine and therefore destroyed after it.
    TkrBitArrayTokenKeyDescriptor Descriptor;
    std::unique_ptr<TkrBaseKeyEngine> Engine;
};

// The token size is fixed at 5 units, which makes a key 12 bytes long, or 16 with the location.
struct MainIndexKeys {
    explicit MainIndexKeys(bool aIncludeLocation, uint32_t aLocale = 0, uint32_t aFlags = 0)
        : Descriptor(nullptr) {
        Descriptor.SetMaxTokenSize(5);
        Descriptor.SetIncludeLocation(aIncludeLocation);
        Descriptor.SetLocale(aLocale);
        Descriptor.SetFlags(aFlags);
        Engine = TkrBaseKeyEngine::CreateFor(Descriptor);
    }
    const TkrMainIndexTokenKeyEngine& Keys() const {
        return static_cast<const TkrMainIndexTokenKeyEngine&>(*Engine);
    }
    std::vector<uint8_t> Key(std::u16string_view aToken, uint32_t aLocation = 0) const {
        std::vector<uint8_t> key(Engine->KeyLength());
        Keys().InternalBuildKey(aToken, aLocation, key.data());
        return key;
    }

    TkrMainIndexTokenKeyDescriptor Descriptor;
    std::unique_ptr<TkrBaseKeyEngine> Engine;
};

TEST(TokenKeyEngines, TokensAreCutAndReversedWholeCharacters) {
    const std::u16string face = u"\U0001F600";  // two units: D83D DE00
    struct Case {
        std::u16string Token;
        bool Reverse;
        std::u16string Stored;
    };
    // There is room for 4 units. "ab" and the face fill it exactly; after "abc" the fourth unit
    // would be D83D alone, so only 3 are kept. Reversal works on characters: a D83D DE00 b becomes
    // b D83D DE00 a.
    const Case cases[] = {
        {u"abc", false, u"abc"},
        {u"abcdef", false, u"abcd"},
        {u"abc" + face, false, u"abc"},  // the cut would split the pair
        {u"ab" + face, false, u"ab" + face},
        {u"abc", true, u"cba"},
        {u"a" + face + u"b", true, u"b" + face + u"a"},
        {u"", true, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Token.size()));
        BitArrayKeys keys(4, false, c.Reverse);
        EXPECT_EQ(keys.Token(keys.Key(0, c.Token)), c.Stored);
    }
    // Segment, length, units and the field number after the whole token area.
    BitArrayKeys perField(3, true);
    EXPECT_EQ(perField.Engine->KeyLength(), 2 * 3 + 6);
    // Low bytes come first: segment 0x0102 is 02 01, and field number -2, which is 0xFFFE, is FE
    // FF. The third token unit is unused and stays zero, so the field number keeps its place for
    // tokens of different lengths.
    EXPECT_EQ(perField.Key(0x0102, u"ab", -2),
              (std::vector<uint8_t>{0x02, 0x01, 0x02, 0x00, 'a', 0, 'b', 0, 0, 0, 0xFE, 0xFF}));
}

TEST(TokenKeyEngines, BitArrayOrder) {
    BitArrayKeys keys(8, true);
    struct Case {
        uint16_t Segment1;
        const char16_t* Token1;
        int16_t Field1;
        uint16_t Segment2;
        const char16_t* Token2;
        int16_t Field2;
        int Expected;
    };
    // U+0100 is stored as 00 01 and U+00FF as FF 00. The first byte decides, 00 against FF, so the
    // character with the higher code sorts first.
    const Case cases[] = {
        {1, u"a", 0, 2, u"a", 0, -1},            // segment first
        {2, u"a", 0, 1, u"zzz", 0, 1},           // even before the token
        {0, u"ab", 0, 0, u"abc", 0, -1},         // a shorter token with the same start
        {0, u"", 0, 0, u"a", 0, -1},             // the empty token first
        {0, u"", 5, 0, u"", 3, 1},               // then the field number
        {0, u"b", -1, 0, u"b", 2, -1},           // signed
        {0, u"\u0100", 0, 0, u"\u00FF", 0, -1},  // bytes in memory order: the low byte decides first
        {0, u"abc", 7, 0, u"abc", 7, 0},
    };
    for (const Case& c : cases) {
        const auto key1 = keys.Key(c.Segment1, c.Token1, c.Field1);
        const auto key2 = keys.Key(c.Segment2, c.Token2, c.Field2);
        EXPECT_EQ(keys.Engine->CompareKey(key1.data(), key2.data()), c.Expected)
            << static_cast<int>(c.Segment1) << " " << c.Field1 << " / " << c.Field2;
        // Swapped keys must give the opposite sign. The values are compared exactly, so CompareKey
        // has to return -1, 0 or 1 and not just some negative or positive number.
        EXPECT_EQ(keys.Engine->CompareKey(key2.data(), key1.data()), -c.Expected);
    }

    // Under a locale, with case ignored.
    BitArrayKeys localized(8, false, false, 1033, 1);
    // The temporary keys live until the whole expression ends, so their data() pointers stay valid
    // during the compare.
    EXPECT_EQ(
        localized.Engine->CompareKey(localized.Key(0, u"Apple").data(), localized.Key(0, u"apple").data()),
        0);
    // By bytes the result would be 1, since 'a' is 0x61 and 'B' is 0x42; -1 shows that the locale
    // decides.
    EXPECT_EQ(
        localized.Engine->CompareKey(localized.Key(0, u"apple").data(), localized.Key(0, u"Banana").data()),
        -1);

    // A damaged length is read as the largest one the key holds.
    auto damaged = keys.Key(0, u"abcdefgh");
    // The token fills all 8 units, so reading length 65535 as 8 gives exactly the token of this
    // untouched copy.
    const auto whole = damaged;
    krStoreLE<uint16_t>(damaged.data() + 2, 0xFFFF);
    EXPECT_EQ(keys.Engine->CompareKey(damaged.data(), whole.data()), 0);
}

TEST(TokenKeyEngines, BitArrayOperations) {
    BitArrayKeys keys(4, true);
    EXPECT_TRUE(keys.Engine->SupportsReindex());
    // Record and key are null, so the engine has to refuse before it touches either.
    EXPECT_EQ(keys.Engine->BuildKey(nullptr, nullptr, 0, false), DBIERR_NOTSUPPORTED);
    uint32_t code = 0;
    std::u16string text;
    EkrBaseException::GetLastConvertedException(code, text);
    EXPECT_EQ(code, DBIERR_NOTSUPPORTED);
    EXPECT_TRUE(testing::Contains(text, u"BuildKey is not supported by TkrBitArrayTokenKeyEngine"));

    const auto key = keys.Key(3, u"ab", 9);
    const os::Variant all = keys.Engine->KeyAsVariant(key.data(), -1);
    ASSERT_TRUE(all.IsArray());
    // The first element is taken from the array's own lower bound instead of assuming that it is
    // 0.
    EXPECT_EQ(all.ArrayElement(all.ArrayLowBound()).AsInt32(), 3);
    EXPECT_EQ(keys.Engine->KeyAsVariant(key.data(), 1).AsString(), u"ab");
    EXPECT_EQ(keys.Engine->KeyAsVariant(key.data(), 2).AsInt32(), 9);
    EXPECT_EQ(ErrorCodeOf([&] { keys.Engine->KeyAsVariant(key.data(), 3); }), DBIERR_INVALIDDESCNUM);
    EXPECT_TRUE(keys.Engine->KeyAsVariant(keys.Key(0, u"").data(), 1).IsNull());
    EXPECT_EQ(keys.Engine->KeyAsString(key.data()), u"3, 'ab', 9");
    EXPECT_EQ(keys.Engine->GetFieldCount(), 0);

    // Only a bit-array token key makes this engine.
    TkrMainIndexTokenKeyDescriptor other(nullptr);
    // The braces matter: with parentheses this statement would declare a new variable named other
    // and not convert the descriptor.
    EXPECT_THROW(TkrBitArrayTokenKeyEngine{other}, os::EConvertError);
}

TEST(TokenKeyEngines, MainIndexKeys) {
    MainIndexKeys keys(true);
    EXPECT_FALSE(keys.Engine->SupportsReindex());
    EXPECT_EQ(keys.Engine->BuildKey(nullptr, nullptr, 0, false), 1u);
    // Two units are used and three stay zero, so the location starts at byte 2 + 2 * 5 = 12.
    EXPECT_EQ(keys.Key(u"ab", 0x01020304),
              (std::vector<uint8_t>{0x02, 0, 'a', 0, 'b', 0, 0, 0, 0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}));

    // The location takes no part in the order; a partial length compares the tokens' starts.
    EXPECT_EQ(keys.Engine->CompareKey(keys.Key(u"abc", 1).data(), keys.Key(u"abc", 2).data()), 0);
    EXPECT_EQ(keys.Engine->CompareKey(keys.Key(u"abc").data(), keys.Key(u"abd").data()), -1);
    // With a partial length of 2 both tokens count as "ab"; the units that differ, c and d, are
    // not reached.
    EXPECT_EQ(keys.Engine->CompareKey(keys.Key(u"abc").data(), keys.Key(u"abd").data(), 0, 2), 0);
    // A token shorter than the partial length still sorts before a longer one that it starts.
    EXPECT_EQ(keys.Engine->CompareKey(keys.Key(u"a").data(), keys.Key(u"abd").data(), 0, 2), -1);

    const auto key = keys.Key(u"abc", 77);
    EXPECT_EQ(keys.Engine->KeyAsVariant(key.data(), -1).AsString(), u"abc");
    EXPECT_EQ(keys.Engine->KeyAsVariant(key.data(), 1).AsInt32(), 77);
    EXPECT_EQ(ErrorCodeOf([&] { keys.Engine->KeyAsVariant(key.data(), 2); }), DBIERR_INVALIDDESCNUM);
    EXPECT_TRUE(keys.Engine->KeyAsVariant(keys.Key(u"").data(), 0).IsNull());
    MainIndexKeys plain(false);
    EXPECT_EQ(plain.Engine->KeyLength(), 2 * 5 + 2);
    EXPECT_EQ(ErrorCodeOf([&] { plain.Engine->KeyAsVariant(plain.Key(u"x").data(), 1); }),
              DBIERR_INVALIDDESCNUM);
}

TEST(TokenKeyEngines, MainIndexFieldsForFilters) {
    MainIndexKeys keys(true, 1031, 1);
    EXPECT_EQ(keys.Engine->GetFieldCount(), 2);
    EXPECT_EQ(keys.Engine->GetFieldFromName(u"TOKEN"), 0);
    EXPECT_EQ(keys.Engine->GetFieldFromName(u"location"), 1);
    EXPECT_EQ(keys.Engine->GetFieldFromName(u"RefNr"), -1);
    const IkrFieldDescriptor* token = keys.Engine->GetFieldDescriptor(0);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->GetFieldType(), krtWideString);
    EXPECT_EQ(token->GetFieldUnits(), 5);
    ASSERT_NE(token->ldiOuterGetUsedLocaleDescriptor(), nullptr);
    EXPECT_EQ(token->ldiOuterGetUsedLocaleDescriptor()->Locale(), 1031u);
    EXPECT_EQ(keys.Engine->GetFieldDescriptor(1)->GetFieldType(), krtAutoInc);
    // A number past the last field gives null here, while KeyAsVariant raises an error for it.
    EXPECT_EQ(keys.Engine->GetFieldDescriptor(2), nullptr);

    const auto key = keys.Key(u"ab", 5);
    TkrFieldType type{};
    int32_t size = 0;
    bool isNull = false;
    const uint8_t* value = nullptr;
    // Starts at 1 so that the check for 0 below proves that the call sets it.
    uint16_t codePage = 1;
    ASSERT_TRUE(
        keys.Engine->GetFieldForFilter(-1, u"Token", key.data(), type, size, isNull, value, codePage));
    EXPECT_EQ(type, krtWideString);
    // The size is in units: "ab" gives 2 although it takes 4 bytes.
    EXPECT_EQ(size, 2);
    EXPECT_FALSE(isNull);
    // The value points into the key itself, so it is valid only as long as the key's buffer.
    EXPECT_EQ(value, key.data() + 2);
    EXPECT_EQ(codePage, 0);
    ASSERT_TRUE(keys.Engine->GetFieldForFilter(1, u"", key.data(), type, size, isNull, value, codePage));
    EXPECT_EQ(type, krtAutoInc);
    EXPECT_EQ(value, key.data() + key.size() - 4);
    // Without data the call still succeeds and reports the field as null.
    ASSERT_TRUE(keys.Engine->GetFieldForFilter(0, u"", nullptr, type, size, isNull, value, codePage));
    EXPECT_TRUE(isNull);
    EXPECT_FALSE(MainIndexKeys(false).Engine->GetFieldForFilter(1, u"", key.data(), type, size, isNull, value,
                                                                codePage));
    // The locale's compare: case ignored.
    EXPECT_EQ(keys.Engine->CompareKey(keys.Key(u"ABC").data(), keys.Key(u"abc").data()), 0);
}

}  // namespace
}  // namespace kr
