#include "engine/foundation/base64.h"

#include <gtest/gtest.h>

#include "platform/exceptions.h"

namespace kr {
namespace {

TEST(Base64, EncodesAndDecodesTable) {
    struct Case {
        std::string plain;
        std::string encoded;
    };
    const Case cases[] = {
        {"abc", "YWJj"},      {std::string(1, '\0'), "AA=="}, {"ab", "YWI="},
        {"abcd", "YWJjZA=="}, {"\xFF\xFE\xFD", "//79"},       {"Man is", "TWFuIGlz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StrTobase64(c.plain), c.encoded);
        EXPECT_EQ(Base64ToStr(c.encoded), c.plain);
    }
}

TEST(Base64, EmptyInputGivesThreePaddedZeroBytes) {
    EXPECT_EQ(StrTobase64(""), "A===");
    EXPECT_EQ(Base64ToStr("A==="), "");
}

TEST(Base64, RoundTripsAllByteValues) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (size_t len = 1; len <= all.size(); len += 37) {
        std::string part = all.substr(0, len);
        EXPECT_EQ(Base64ToStr(StrTobase64(part)), part);
    }
}

TEST(Base64, RejectsBadLengthAndCharacters) {
    for (const char* bad : {"", "AAA", "AAAAA"}) {
        try {
            Base64ToStr(bad);
            ADD_FAILURE() << bad;
        } catch (const os::Exception& e) {
            EXPECT_EQ(e.Message(), u"Base64ToStr: illegal input length!");
        }
    }
    for (const char* bad : {"AA*A", "A=AA", "====", "AAAA AAA", "YW\nJ"}) {
        try {
            Base64ToStr(bad);
            ADD_FAILURE() << bad;
        } catch (const os::Exception& e) {
            EXPECT_EQ(e.Message(), u"Base64ToStr: illegal input character!") << bad;
        }
    }
}

}  // namespace
}  // namespace kr
