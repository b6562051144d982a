/*
 * Checks the Unicode services against small tables of input and expected output, mostly as exact
 * UTF-16 text, and loops over flag sets that must raise EConvertError. Where an ASCII shortcut and
 * the library have to agree, the tests compute both sides and compare them instead of listing
 * results. The default locale is state shared between tests, so the fixture puts it back after
 * each one.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/exceptions.h"

namespace kr::os {
namespace {

class UnicodeTest : public ::testing::Test {
  protected:
    // Runs even when an ASSERT leaves a test body early, so a Turkish default cannot leak into the
    // next test and change what the locale designators resolve to.
    void TearDown() override { SetDefaultLocale(1033); }
};

constexpr LCID kEnglish = 1033;
constexpr LCID kTurkish = 1055;
constexpr LCID kAzeriLatin = 1068;

// Each row goes through both directions, so a letter that has no change in one direction is
// checked to stay put: Turkish "I" is already upper case but lower-cases to the dotless "ı". The
// "Straße" row also shows that the result may grow, from 6 units to 7, while lower-casing keeps
// the sharp s.
TEST_F(UnicodeTest, CaseMappingFollowsTheLocale) {
    struct Case {
        LCID lcid;
        std::u16string text;
        std::u16string upper;
        std::u16string lower;
    };
    const Case cases[] = {
        {kEnglish, u"i", u"I", u"i"},
        {kTurkish, u"i", u"\u0130", u"i"},
        {kEnglish, u"I", u"I", u"i"},
        {kTurkish, u"I", u"I", u"\u0131"},
        {kAzeriLatin, u"i\u0131", u"\u0130I", u"i\u0131"},
        {kEnglish, u"\u0130", u"\u0130", u"i\u0307"},  // outside Turkic languages the dot stays
        {kEnglish, u"Stra\u00DFe", u"STRASSE", u"stra\u00DFe"},
        {kEnglish, u"\U00010428", u"\U00010400", u"\U00010428"},  // Deseret, outside the BMP
        {kEnglish, u"", u"", u""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToUpper(c.text, c.lcid), c.upper) << c.lcid;
        EXPECT_EQ(ToLower(c.text, c.lcid), c.lower) << c.lcid;
    }
    // The designator must be resolved at the time of the call: the same "i" gives "I" under an
    // English default and "İ" after this change.
    SetDefaultLocale(kTurkish);
    EXPECT_EQ(ToUpper(u"i", LOCALE_SYSTEM_DEFAULT), u"\u0130");
}

// ASCII text is mapped without ICU; a character beyond ASCII at the end sends the same text through ICU,
// whose mapping of the ASCII part must be the same, under every locale and the designators.
TEST_F(UnicodeTest, AsciiCaseMappingIsTheLocaleMapping) {
    std::u16string ascii;
    // Gathers the 127 ASCII characters from 1 to 0x7F in one text, controls and punctuation
    // included, so that characters without case are checked to stay as they are.
    for (char16_t c = 1; c < 0x80; ++c) ascii += c;
    std::vector<LCID> locales = InstalledLocales();
    locales.insert(locales.end(), {LOCALE_INVARIANT, LOCALE_NEUTRAL, LOCALE_USER_DEFAULT});
    // The designators depend on the default locale, so the whole set is repeated under a Turkish
    // default, where "i" and "I" map differently on both routes.
    for (const LCID default_locale : {kEnglish, kTurkish}) {
        SetDefaultLocale(default_locale);
        for (const LCID lcid : locales) {
            for (const bool upper : {true, false}) {
                auto map = [&](std::u16string_view text) {
                    return upper ? ToUpper(text, lcid) : ToLower(text, lcid);
                };
                const std::u16string through_icu = map(ascii + u"\u00E9");
                // "é" is one unit in either case, so the result must be 128 units long. If an
                // ASCII character had grown, cutting off the last unit below would compare shifted
                // texts; the ASSERT stops before that.
                ASSERT_EQ(through_icu.size(), ascii.size() + 1) << lcid;
                EXPECT_EQ(map(ascii), through_icu.substr(0, ascii.size()))
                    << lcid << (upper ? " upper" : " lower");
            }
        }
    }
}

// The buffer cannot grow, so "ß" stays as it is here, whereas ToUpper gives "SS". The Deseret
// letter takes two units and its upper case does too, so the pair is rewritten in place.
TEST_F(UnicodeTest, SimpleCaseMappingKeepsTheLength) {
    std::u16string text = u"i\u00DF\U00010428x";
    ToUpperSimple(text.data(), text.size(), kEnglish);
    EXPECT_EQ(text, u"I\u00DF\U00010400X");
    ToLowerSimple(text.data(), text.size(), kEnglish);
    EXPECT_EQ(text, u"i\u00DF\U00010428x");

    std::u16string turkish = u"i\u0131I\u0130";
    ToUpperSimple(turkish.data(), turkish.size(), kTurkish);
    EXPECT_EQ(turkish, u"\u0130II\u0130");
    turkish = u"I\u0130";
    ToLowerSimple(turkish.data(), turkish.size(), kTurkish);
    EXPECT_EQ(turkish, u"\u0131i");

    std::u16string lone = {u'a', 0xD800};  // a lone surrogate is left alone
    ToUpperSimple(lone.data(), lone.size());
    EXPECT_EQ(lone, (std::u16string{u'A', 0xD800}));

    EXPECT_EQ(UpperChar(U'a'), U'A');
    EXPECT_EQ(LowerChar(U'\U00010400'), U'\U00010428');
    EXPECT_EQ(FoldCaseChar(U'A'), U'a');
    EXPECT_EQ(FoldCase(u"Stra\u00DFe"), u"strasse");
    // ASCII folds to the lower case without the library; a text that leaves ASCII anywhere is folded
    // whole by it (also where the ASCII part came first).
    for (char16_t c = 0; c < 0x80; ++c) {
        const std::u16string one(1, c);
        EXPECT_EQ(FoldCase(one), (std::u16string(1, static_cast<char16_t>(FoldCaseChar(c))))) << int{c};
    }
    EXPECT_EQ(FoldCase(u"Customer_ID 9"), u"customer_id 9");
    EXPECT_EQ(FoldCase(u"ABC\u00C5X\u0130"), u"abc\u00E5xi\u0307");
    // The length is given explicitly because a literal taken as a plain pointer would end at the
    // embedded zero; the zero must come through and the "B" after it must still be folded.
    EXPECT_EQ(FoldCase(std::u16string_view(u"A\0B", 3)), std::u16string(u"a\0b", 3));

    // SameFolding answers as the foldings compare, on the ASCII path and past it.
    const struct {
        std::u16string_view A, B;
    } pairs[] = {{u"", u""},
                 {u"Name", u"nAME"},
                 {u"Name", u"Names"},
                 {u"@", u"`"},
                 {u"[", u"{"},
                 {u"Z", u"z"},
                 {u"Stra\u00DFe", u"STRASSE"},
                 {u"abc", u"ab\u00DF"},
                 {u"\u00C5x", u"\u00E5X"},
                 {u"ss", u"\u00DF"},
                 {u"a\u0130", u"Ai\u0307"},
                 {u"K", u"\u212A"}};
    // The expected answer is computed from FoldCase, whose own results are checked above. Both
    // argument orders are tried since only one side may leave ASCII.
    for (const auto& p : pairs) {
        EXPECT_EQ(SameFolding(p.A, p.B), FoldCase(p.A) == FoldCase(p.B))
            << std::string(p.A.begin(), p.A.end());
        EXPECT_EQ(SameFolding(p.B, p.A), FoldCase(p.A) == FoldCase(p.B));
    }
    // Tries all 16384 pairs of ASCII characters, the zero included.
    for (char16_t x = 0; x < 0x80; ++x)
        for (char16_t y = 0; y < 0x80; ++y)
            ASSERT_EQ(SameFolding(std::u16string(1, x), std::u16string(1, y)),
                      FoldCase(std::u16string(1, x)) == FoldCase(std::u16string(1, y)))
                << int{x} << " " << int{y};
}

// Composition and decomposition are checked as inverses on "é": two units become one and the other
// way round. IsNfc must refuse the two-unit spelling although it shows the same letter.
TEST_F(UnicodeTest, Normalisation) {
    EXPECT_EQ(ToNfc(u"e\u0301"), u"\u00E9");
    EXPECT_EQ(ToNfd(u"\u00E9"), u"e\u0301");
    EXPECT_EQ(ToNfc(u"\u1100\u1161"), u"\uAC00");  // Hangul jamo compose to a syllable
    EXPECT_EQ(ToNfc(u""), u"");
    EXPECT_TRUE(IsNfc(u"\u00E9"));
    EXPECT_FALSE(IsNfc(u"e\u0301"));
}

TEST_F(UnicodeTest, FoldStringFlags) {
    struct Case {
        uint32_t flags;
        std::u16string text;
        std::u16string folded;
    };
    // Digit folding reaches beyond decimal digits: the superscript two becomes "2" as well. A
    // ligature may expand to a letter that is itself composed, as U+01C6 gives "d" and "ž". The
    // last row shows the order: the full-width A is folded first, then "Å" is split into "A" and
    // its ring.
    const Case cases[] = {
        {MAP_PRECOMPOSED, u"e\u0301", u"\u00E9"},
        {MAP_COMPOSITE, u"\u00E9", u"e\u0301"},
        {MAP_FOLDDIGITS, u"\u0661\u0662\u0663 \u00B2", u"123 2"},
        {MAP_EXPAND_LIGATURES, u"\u00E6\uFB01\u01C6", u"aefid\u017E"},
        {MAP_FOLDCZONE, u"\uFF21\uFF22\uF900", u"AB\u8C48"},
        {MAP_FOLDDIGITS | MAP_PRECOMPOSED, u"\u0663e\u0301", u"3\u00E9"},
        {MAP_FOLDCZONE | MAP_COMPOSITE, u"\uFF21\u00C5", u"AA\u030A"},
    };
    for (const Case& c : cases) EXPECT_EQ(FoldString(c.flags, c.text), c.folded) << c.flags;
    // The refused sets are no flag at all, both normal forms at once, ligature expansion together
    // with either normal form, and a bit that is no known flag.
    for (uint32_t bad : {0u, MAP_PRECOMPOSED | MAP_COMPOSITE, MAP_EXPAND_LIGATURES | MAP_PRECOMPOSED,
                         MAP_EXPAND_LIGATURES | MAP_COMPOSITE, 0x1u}) {
        EXPECT_THROW(FoldString(bad, u"x"), EConvertError) << bad;
    }
}

TEST_F(UnicodeTest, KanaAndWidth) {
    // The long-vowel mark U+30FC has no hiragana partner and is kept, while the iteration mark
    // U+30FD becomes U+309D.
    EXPECT_EQ(ToHiragana(u"\u30AB\u30BF\u30AB\u30CA\u30FC\u30FDx"), u"\u304B\u305F\u304B\u306A\u30FC\u309Dx");
    EXPECT_EQ(ToKatakana(u"\u304B\u305F\u304B\u306A"), u"\u30AB\u30BF\u30AB\u30CA");
    // Half-width "ka" and its separate voiced mark, two units, must join into the single letter
    // U+30AC. ToHalfWidth below splits it again, so neither conversion keeps the length.
    EXPECT_EQ(FoldWidth(u"\uFF21\u3000\uFF76\uFF9E\uFFE9a"), u"A \u30AC\u2190a");
    EXPECT_EQ(ToHalfWidth(u"\u30AC\uFF21 \u30FC"), u"\uFF76\uFF9EA \uFF70");
    EXPECT_EQ(ToFullWidth(u"\uFF76\uFF9EA \u30AB"), u"\u30AC\uFF21\u3000\u30AB");
    EXPECT_EQ(ToFullWidth(u"\uFF21"), u"\uFF21");
}

TEST_F(UnicodeTest, MapStringFlags) {
    struct Case {
        LCID lcid;
        uint32_t flags;
        std::u16string text;
        std::u16string mapped;
    };
    // The row with full width and upper case proves the order: "a" first becomes "A" and then
    // U+FF21. Byte reversal works within each unit, so 0x0041 becomes 0x4100 and the units keep
    // their places.
    const Case cases[] = {
        {kTurkish, LCMAP_LOWERCASE, u"I", u"\u0131"},
        {kEnglish, LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING, u"abc", u"ABC"},
        {kEnglish, LCMAP_HIRAGANA, u"\u30AB\u30CA", u"\u304B\u306A"},
        {kEnglish, LCMAP_KATAKANA, u"\u304B\u306A", u"\u30AB\u30CA"},
        {kEnglish, LCMAP_HALFWIDTH, u"\u30AC\uFF21", u"\uFF76\uFF9EA"},
        {kEnglish, LCMAP_FULLWIDTH | LCMAP_UPPERCASE, u"a", u"\uFF21"},
        {kEnglish, LCMAP_BYTEREV, u"A\u1234", u"\u4100\u3412"},
        {kEnglish, LCMAP_LOWERCASE, u"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(MapString(c.lcid, c.flags, c.text), c.mapped) << c.flags;
    // Linguistic casing alone is refused because it only qualifies a case mapping and maps nothing
    // by itself. An unknown bit is refused even next to a valid flag.
    for (uint32_t bad : {0u, LCMAP_SORTKEY, LCMAP_LOWERCASE | LCMAP_UPPERCASE,
                         LCMAP_HIRAGANA | LCMAP_KATAKANA, LCMAP_HALFWIDTH | LCMAP_FULLWIDTH,
                         LCMAP_LINGUISTIC_CASING, LCMAP_SIMPLIFIED_CHINESE, LCMAP_LOWERCASE | 0x1u}) {
        EXPECT_THROW(MapString(kEnglish, bad, u"x"), EConvertError) << bad;
    }
}

TEST_F(UnicodeTest, GeneralCategories) {
    // Pins the ordinals at compile time, since a value inserted in the enumeration would shift the
    // later numbers, which stored dictionaries rely on.
    static_assert(static_cast<int>(UnicodeCategory::OtherUnassigned) == 16);
    static_assert(static_cast<int>(UnicodeCategory::SymbolOther) == 29);
    struct Case {
        char32_t c;
        UnicodeCategory category;
    };
    // Has at least one row for each of the 30 categories. The surrogate is written as a number
    // because a character literal cannot name one.
    const Case cases[] = {
        {U'A', UnicodeCategory::LetterUppercase},
        {U'a', UnicodeCategory::LetterLowercase},
        {U'\u01C5', UnicodeCategory::LetterTitlecase},
        {U'\u0301', UnicodeCategory::MarkNonSpacing},
        {U'\u0903', UnicodeCategory::MarkSpacingCombining},
        {U'\u20DD', UnicodeCategory::MarkEnclosing},
        {U'5', UnicodeCategory::NumberDecimalDigit},
        {U'\u2163', UnicodeCategory::NumberLetter},
        {U'\u00BD', UnicodeCategory::NumberOther},
        {U' ', UnicodeCategory::SeparatorSpace},
        {U'\u2028', UnicodeCategory::SeparatorLine},
        {U'\u2029', UnicodeCategory::SeparatorParagraph},
        {U'\u0007', UnicodeCategory::OtherControl},
        {U'\u200B', UnicodeCategory::OtherFormat},
        {char32_t{0xD800}, UnicodeCategory::OtherSurrogate},
        {U'\uE000', UnicodeCategory::OtherPrivate},
        {char32_t{0x0378}, UnicodeCategory::OtherUnassigned},
        {U'\u02B0', UnicodeCategory::LetterModifier},
        {U'\u3042', UnicodeCategory::LetterOther},
        {U'_', UnicodeCategory::PunctuationConnector},
        {U'-', UnicodeCategory::PunctuationDash},
        {U'(', UnicodeCategory::PunctuationOpen},
        {U')', UnicodeCategory::PunctuationClose},
        {U'\u00AB', UnicodeCategory::PunctuationInitialQuote},
        {U'\u00BB', UnicodeCategory::PunctuationFinalQuote},
        {U'!', UnicodeCategory::PunctuationOther},
        {U'+', UnicodeCategory::SymbolMath},
        {U'$', UnicodeCategory::SymbolCurrency},
        {U'^', UnicodeCategory::SymbolModifier},
        {U'\u00A9', UnicodeCategory::SymbolOther},
        {U'\U0001F600', UnicodeCategory::SymbolOther},
    };
    for (const Case& c : cases) EXPECT_EQ(GeneralCategory(c.c), c.category) << static_cast<uint32_t>(c.c);
}

TEST_F(UnicodeTest, CharacterCategorySets) {
    // Whole masks are compared, so a bit too many fails as surely as a missing one. For "A" these
    // are bits 0, 30 and 54; "Å" adds bit 47 because it decomposes; "1" has bits 6, 38 and 54.
    auto bit = [](int ordinal) { return uint64_t{1} << ordinal; };
    const uint64_t assigned = bit(kCategoryAssigned);
    EXPECT_EQ(CharacterCategories(U'A'), bit(0) | bit(kCategoryBidiFirst + 0) | assigned);
    EXPECT_EQ(CharacterCategories(U'\u00C5'),
              bit(0) | bit(kCategoryBidiFirst + 0) | bit(kCategoryComposed) | assigned);
    EXPECT_EQ(CharacterCategories(U'1'), bit(6) | bit(kCategoryBidiFirst + 8) | assigned);
    EXPECT_EQ(CharacterCategories(U' '), bit(9) | bit(kCategoryBidiFirst + 15) | assigned);
    EXPECT_EQ(CharacterCategories(U'\u05D0'), bit(18) | bit(kCategoryBidiFirst + 3) | assigned);
    EXPECT_EQ(CharacterCategories(U'\u0627'), bit(18) | bit(kCategoryBidiFirst + 4) | assigned);
    EXPECT_EQ(CharacterCategories(char32_t{0x0378}), 0u);
}

TEST_F(UnicodeTest, CharacterTests) {
    EXPECT_TRUE(IsLetter(U'\u00E9'));
    EXPECT_FALSE(IsLetter(U'1'));
    EXPECT_TRUE(IsDigit(U'\u0663'));
    EXPECT_FALSE(IsDigit(U'\u00BD'));
    EXPECT_TRUE(IsLetterOrDigit(U'7'));
    EXPECT_FALSE(IsLetterOrDigit(U'-'));
    EXPECT_TRUE(IsWhiteSpace(U'\u3000'));
    // The zero-width space is a format character in spite of its name and lacks the White_Space
    // property.
    EXPECT_FALSE(IsWhiteSpace(U'\u200B'));
    EXPECT_TRUE(IsUpper(U'\u00C9'));
    EXPECT_TRUE(IsLower(U'\u00E9'));
    static_assert(IsHighSurrogate(0xD83D) && IsLowSurrogate(0xDE00) && IsSurrogate(0xDFFF) &&
                  !IsSurrogate(0xE000));

    const std::u16string text = u"a\U0001F600";
    size_t units = 0;
    EXPECT_EQ(CodePointAt(text, 1, &units), U'\U0001F600');
    EXPECT_EQ(units, 2u);
    // A high surrogate at the very end has no partner: it must come back as itself with one unit,
    // without a look past the end of the text.
    const std::u16string lone = {u'a', 0xD83D};
    EXPECT_EQ(CodePointAt(lone, 1, &units), char32_t{0xD83D});
    EXPECT_EQ(units, 1u);
}

}  // namespace
}  // namespace kr::os
