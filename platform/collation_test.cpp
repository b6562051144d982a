/*
 * Checks comparison, sort keys, 8-bit text, versions and thread sharing against real ICU
 * collations, so the expected results depend on locale data as well as on the flag handling. Most
 * ordering checks are tables passed to ExpectOrders, which tries both directions. The sort key
 * test instead takes CompareString as its reference and demands that the keys agree with it. Tests
 * may change the default locale, and the fixture puts it back after each one.
 */
#include "platform/collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/exceptions.h"

namespace kr::os {
namespace {

class CollationTest : public ::testing::Test {
  protected:
    // DesignatorsFollowTheDefaultLocale switches the default to 1053, while other tests, such as
    // Versions, count on LOCALE_SYSTEM_DEFAULT meaning 1033.
    void TearDown() override { SetDefaultLocale(1033); }
};

// `expected` is the exact answer for a against b: -1, 0 or 1.
struct OrderCase {
    LCID lcid;
    uint32_t flags;
    std::u16string a;
    std::u16string b;
    int expected;
};

// Swapping the arguments must negate the answer, so each row also checks antisymmetry; rows that
// expect 0 must give 0 both ways.
void ExpectOrders(const std::vector<OrderCase>& cases) {
    for (const OrderCase& c : cases) {
        // Locales are printed in decimal, so 0x10407 shows up as 66567 in a failure message.
        const std::string where = "locale " + std::to_string(c.lcid) + " flags " + std::to_string(c.flags);
        EXPECT_EQ(CompareString(c.lcid, c.flags, c.a, c.b), c.expected) << where;
        EXPECT_EQ(CompareString(c.lcid, c.flags, c.b, c.a), -c.expected) << where;
    }
}

TEST_F(CollationTest, LocalesOrderTheirLetters) {
    // Several rows repeat one pair under two orders of the same language. In dictionary order
    // "Müller" against "Muff" is decided by l after f, giving 1; in phone-book order ü counts as
    // ue, and e before f gives -1. "llama" and "luz" likewise change places when ll becomes a
    // letter of its own.
    ExpectOrders({
        {1033, 0, u"apple", u"Banana", -1},
        {1033, 0, u"\u00E4", u"z", -1},
        {1031, 0, u"\u00E4", u"z", -1},
        {1053, 0, u"\u00E4", u"z", 1},  // Swedish: z < å < ä < ö
        {1053, 0, u"\u00E5", u"\u00E4", -1},
        {1053, 0, u"\u00F6", u"\u00E4", 1},
        {1031, 0, u"M\u00FCller", u"Muff", 1},      // dictionary order: ü is u with an accent
        {0x10407, 0, u"M\u00FCller", u"Muff", -1},  // phone-book order: ü is ue
        {3082, 0, u"\u00F1", u"n", 1},
        {3082, 0, u"\u00F1", u"o", -1},
        {3082, 0, u"llama", u"luz", -1},
        {1034, 0, u"llama", u"luz", 1},  // traditional order: ll after l
        {3082, 0, u"chico", u"cima", -1},
        {1034, 0, u"chico", u"cima", 1},  // traditional order: ch after c
        {1055, 0, u"\u0131", u"i", -1},   // Turkish dotless i is a letter of its own
        {LOCALE_INVARIANT, 0, u"a", u"B", -1},
        {1033, 0, u"abc", u"abc", 0},
        {1033, 0, u"", u"a", -1},
    });
}

TEST_F(CollationTest, FlagsDecideWhatCounts) {
    const uint32_t ic = NORM_IGNORECASE;
    const uint32_t ins = NORM_IGNORENONSPACE;
    // Many pairs appear with and without a flag, so that a flag without effect would fail. "a-c"
    // against "ab" shows the two punctuation modes: in word sort the hyphen is passed over and c
    // after b gives 1, while in string sort the hyphen itself is weighed against b and gives -1.
    // With only case ignored, "résumé" stays above "RESUME", because accents still count at the
    // secondary level.
    ExpectOrders({
        {1033, 0, u"abc", u"ABC", -1},
        {1033, ic, u"abc", u"ABC", 0},
        {1033, LINGUISTIC_IGNORECASE, u"abc", u"ABC", 0},
        {1033, ic, u"r\u00E9sum\u00E9", u"RESUME", 1},
        {1033, ic | ins, u"r\u00E9sum\u00E9", u"RESUME", 0},
        {1033, ins, u"r\u00E9sum\u00E9", u"resume", 0},
        {1033, ins, u"Resume", u"resume", 1},  // accents ignored, case still counts
        {1033, 0, u"co-op", u"coop", -1},
        {1033, NORM_IGNORESYMBOLS, u"co-op", u"coop", 0},
        {1033, NORM_IGNORESYMBOLS, u"a b", u"ab", 0},
        {1033, NORM_IGNORESYMBOLS, u"$100", u"100", 0},
        {1033, ic, u"co-op", u"COOP", -1},  // punctuation stays significant when case is ignored
        // Word sort weighs punctuation last; string sort like any other character.
        {1033, 0, u"a-c", u"ab", 1},
        {1033, SORT_STRINGSORT, u"a-c", u"ab", -1},
        {1033, 0, u"a2", u"a10", 1},
        {1033, SORT_DIGITSASNUMBERS, u"a2", u"a10", -1},
        {1033, 0, u"\u3042", u"\u30A2", -1},  // hiragana and katakana a
        {1033, NORM_IGNOREKANATYPE, u"\u3042", u"\u30A2", 0},
        {1041, 0, u"\u3042", u"\u30A2", -1},  // Japanese keeps the kana difference without the flag
        {1041, NORM_IGNOREKANATYPE, u"\u30AB\u30FC\u30C9", u"\u304B\u30FC\u3069", 0},
        {1033, 0, u"\uFF21", u"A", 1},  // full-width A
        {1033, NORM_IGNOREWIDTH, u"\uFF21\uFF22", u"AB", 0},
        {1041, NORM_IGNOREWIDTH, u"\uFF76\uFF9E", u"\u30AC", 0},  // half-width ka + voiced mark = ga
        {1033, NORM_IGNOREWIDTH | NORM_IGNOREKANATYPE, u"\uFF71", u"\u3042", 0},
    });
}

TEST_F(CollationTest, BadLocalesAndFlagsRaise) {
    // The language part, 0x0409, is the one of 1033; the 5 above it selects a sort order that must
    // be refused rather than replaced by the default one.
    EXPECT_THROW(CompareString(0x50409, 0, u"a", u"b"), EConvertError);
    // 0x40 is a single bit outside the accepted mask, combined with a valid locale, so the flag
    // check alone must raise.
    EXPECT_THROW(CompareString(1033, 0x40, u"a", u"b"), EConvertError);
    EXPECT_THROW(GetSortKey(0x3FF, 0, u"a"), EConvertError);
    // A failed build is not cached: the next call raises again.
    EXPECT_THROW(CompareString(0x50409, 0, u"a", u"b"), EConvertError);
}

TEST_F(CollationTest, DesignatorsFollowTheDefaultLocale) {
    // Holds because the default is 1033 at this point, where ä sorts with a. It also puts that
    // collator into the caches before the default changes.
    EXPECT_EQ(CompareString(LOCALE_SYSTEM_DEFAULT, 0, u"\u00E4", u"z"), -1);
    SetDefaultLocale(1053);
    // The same designator must now give the Swedish order, where ä follows z. A cache keyed by the
    // designator instead of the resolved locale would still answer -1.
    EXPECT_EQ(CompareString(LOCALE_SYSTEM_DEFAULT, 0, u"\u00E4", u"z"), 1);
    EXPECT_EQ(CompareString(LOCALE_USER_DEFAULT, 0, u"\u00E4", u"z"), 1);
    EXPECT_EQ(CompareString(LOCALE_NEUTRAL, 0, u"\u00E4", u"z"), 1);
    EXPECT_EQ(CollationVersion(LOCALE_SYSTEM_DEFAULT), CollationVersion(1053));
}

// Sort keys order exactly as the comparison does, for every pair of a word list.
TEST_F(CollationTest, SortKeysAgreeWithCompareString) {
    // The words form groups that differ in one respect, such as case, accent, hyphen, blank, kana
    // type, width or digits, so each flag set turns some pairs into ties. The empty string checks
    // the shortest key.
    const std::vector<std::u16string> words = {
        u"",
        u"a",
        u"A",
        u"\u00E4",
        u"ae",
        u"Ae",
        u"z",
        u"co-op",
        u"coop",
        u"Coop",
        u"a b",
        u"ab",
        u"r\u00E9sum\u00E9",
        u"resume",
        u"RESUME",
        u"\u3042",
        u"\u30A2",
        u"\uFF21",
        u"a2",
        u"a10",
        u"$5",
        u"5",
        u"M\u00FCller",
        u"Mueller",
        u"\u0131",
        u"i",
        u"I",
    };
    const LCID locales[] = {1033, 1031, 0x10407, 1053, 1041, 1055};
    const uint32_t flag_sets[] = {0,
                                  NORM_IGNORECASE,
                                  NORM_IGNORENONSPACE,
                                  NORM_IGNORECASE | NORM_IGNORENONSPACE,
                                  NORM_IGNORESYMBOLS,
                                  SORT_STRINGSORT,
                                  NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH,
                                  SORT_DIGITSASNUMBERS};
    auto key_order = [](const std::vector<uint8_t>& x, const std::vector<uint8_t>& y) {
        // Only the common length may be compared, since the keys differ in size; when it matches,
        // the shorter key comes first.
        const int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
        // memcmp promises just the sign of its result, so it is reduced to -1 or 1 to match
        // CompareString.
        if (c != 0) return c < 0 ? -1 : 1;
        return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
    };
    for (LCID lcid : locales) {
        for (uint32_t flags : flag_sets) {
            std::vector<std::vector<uint8_t>> keys;
            for (const auto& word : words) {
                keys.push_back(GetSortKey(lcid, flags, word));
                // An assertion rather than an expectation, because back() on an empty vector is
                // undefined.
                ASSERT_FALSE(keys.back().empty());
                EXPECT_EQ(keys.back().back(), 0);
            }
            // Runs over all 27 * 27 ordered pairs, including each word with itself, where both
            // sides must give 0. keys[i] belongs to words[i], as the keys were added in word
            // order.
            for (size_t i = 0; i < words.size(); ++i) {
                for (size_t j = 0; j < words.size(); ++j) {
                    ASSERT_EQ(key_order(keys[i], keys[j]), CompareString(lcid, flags, words[i], words[j]))
                        << "locale " << lcid << " flags " << flags << " words " << i << "," << j;
                }
            }
        }
    }
}

TEST_F(CollationTest, SortKeyBufferFormMeasures) {
    const std::vector<uint8_t> key = GetSortKey(1033, 0, u"a longer text for a sort key");
    // Far too small on purpose: the answer must still be the full length, which the vector form
    // relies on to size its second attempt.
    uint8_t small[4];
    EXPECT_EQ(GetSortKey(1033, 0, u"a longer text for a sort key", small, sizeof small), key.size());
    std::vector<uint8_t> exact(key.size());
    // A buffer of exactly the reported length must be enough, and must receive the same bytes as
    // the vector form.
    EXPECT_EQ(GetSortKey(1033, 0, u"a longer text for a sort key", exact.data(), exact.size()), key.size());
    EXPECT_EQ(exact, key);
}

TEST_F(CollationTest, AnsiTextComparesThroughTheLocaleCodePage) {
    // The byte is the same in both calls and no code page is passed, so the locale supplies the
    // decoding as well as the order.
    EXPECT_EQ(CompareAnsiString(1053, 0, "\xE4", "z"), 1);  // ä in 1252
    EXPECT_EQ(CompareAnsiString(1031, 0, "\xE4", "z"), -1);
    EXPECT_EQ(CompareAnsiString(1049, 0, "\xE0", "\xE1"), -1);  // а, б in 1251
    // In 1251 these two bytes are the capital and the small form of one letter, so they tie once
    // case is ignored. Decoded as 1252 they would tie as well; the pair above covers the
    // alphabet's order.
    EXPECT_EQ(CompareAnsiString(1049, NORM_IGNORECASE, "\xC0", "\xE0"), 0);
    EXPECT_EQ(CompareAnsiString(1033, 0, "\xE0", "a", 1252), 1);  // à
    EXPECT_EQ(CompareAnsiString(1033, NORM_IGNORENONSPACE, "\xE0", "a", 1252), 0);
}

TEST_F(CollationTest, Versions) {
    const uint32_t version = CollationVersion(1033);
    EXPECT_NE(version, 0u);
    EXPECT_EQ(CollationVersion(1033), version);
    // Depends on the default locale being 1033.
    EXPECT_EQ(CollationVersion(LOCALE_SYSTEM_DEFAULT), version);
    EXPECT_NE(CollationVersion(1053), 0u);
    // The major version is the top byte of the packed value. A lower bound keeps the test valid
    // for later ICU data, and a failed lookup, which packs to 0, would not pass.
    EXPECT_GE(UnicodeCollationVersion() >> 24, 6u);
    EXPECT_THROW(CollationVersion(0x50409), EConvertError);
}

TEST_F(CollationTest, ThreadsShareCollators) {
    const std::vector<std::u16string> words = {u"\u00E4", u"z", u"a", u"Co-op", u"coop", u"\u00F6", u"o"};
    const LCID locales[] = {1033, 1053, 1031, 0x10407};
    const uint32_t flag_sets[] = {0, NORM_IGNORECASE, NORM_IGNORESYMBOLS | NORM_IGNORENONSPACE};
    // Filled on the main thread before any worker starts, so the workers are measured against
    // single-threaded answers. It holds 4 * 3 * 49 = 588 results.
    std::vector<int> expected;
    for (LCID lcid : locales) {
        for (uint32_t flags : flag_sets) {
            for (const auto& a : words) {
                for (const auto& b : words) expected.push_back(CompareString(lcid, flags, a, b));
            }
        }
    }
    // Each worker writes only its own element, so the counts need no lock; they are read after the
    // join.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // `t` is captured by value because the loop goes on changing it while the thread runs; the
        // rest is shared by reference and outlives the threads.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Restarts each round, and the loops below must nest in the same order as those
                // that filled `expected`. The 12 locale and flag pairs fit into a thread's 16
                // slots, so later rounds are served from its own cache.
                size_t i = 0;
                for (LCID lcid : locales) {
                    for (uint32_t flags : flag_sets) {
                        for (const auto& a : words) {
                            for (const auto& b : words) {
                                if (CompareString(lcid, flags, a, b) != expected[i++]) ++mismatches[t];
                            }
                        }
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int mismatch : mismatches) EXPECT_EQ(mismatch, 0);
}

}  // namespace
}  // namespace kr::os
