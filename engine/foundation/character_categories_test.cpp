#include "engine/foundation/character_categories.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kr {
namespace {

TEST(CharacterCategories, LooksUpUnitsInSets) {
    EXPECT_TRUE(krCharInCategories(u'A', krCategories({ccLetterUppercase})));
    EXPECT_FALSE(krCharInCategories(u'A', krCategories({ccLetterLowercase})));
    EXPECT_TRUE(krCharInCategories(u'A', krCategories({ccLetterLowercase, ccLeftToRight})));
    EXPECT_FALSE(krCharInCategories(0x0378, krCategories({ccAssigned})));
    EXPECT_TRUE(krCharInCategories(0x0041, krCategories({ccAssigned})));
    EXPECT_TRUE(krCharInCategories(u' ', krCategories({ccSeparatorSpace})));
    EXPECT_TRUE(krCharInCategories(u' ', krCategories({ccWhiteSpace})));
    EXPECT_TRUE(krCharInCategories(u'5', krCategories({ccNumberDecimalDigit, ccEuropeanNumber})));
    EXPECT_TRUE(krCharInCategories(0x05D0, krCategories({ccRightToLeft})));  // Hebrew alef
    EXPECT_TRUE(krCharInCategories(0x00E9, krCategories({ccComposed})));
    EXPECT_TRUE(krCharInCategories(0xD800, krCategories({ccOtherSurrogate})));
    EXPECT_FALSE(krCharInCategories(u'A', 0));
}

TEST(CharacterCategories, ConcurrentFirstUseAgrees) {
    std::vector<std::thread> threads;
    std::vector<int> hits(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&hits, t] {
            for (char16_t c = 0x4E00; c < 0x4F00; ++c)
                hits[t] += krCharInCategories(c, krCategories({ccLetterOther}));
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 1; t < 8; ++t) EXPECT_EQ(hits[t], hits[0]);
    EXPECT_EQ(hits[0], 256);
}

}  // namespace
}  // namespace kr
