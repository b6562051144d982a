#include "engine/foundation/identifiers.h"

#include <gtest/gtest.h>

#include "engine/foundation/exceptions.h"

namespace kr {
namespace {

constexpr uint32_t kCode = 10024;

// The reason the last refusal left for the next exception of kCode (and consumes it).
std::u16string LastReason() {
    uint32_t code = 0;
    std::u16string text;
    EkrBaseException::GetLastConvertedException(code, text);
    EXPECT_EQ(code, kCode);
    EkrBaseException::SetLastConvertedException(0, u"");
    return text;
}

TEST(Identifiers, CheckGivesCodeAndReason) {
    struct Case {
        std::u16string ident;
        bool emptyAllowed;
        bool reservedAllowed;
        std::u16string reason;  // empty: valid
    };
    const Case cases[] = {
        {u"My Table", false, false, u""},
        {u"#Temp", false, false, u""},
        {u"$Sys", false, true, u""},
        {u"", true, false, u""},
        {u"A!#$%&()+-.[]^_{}~@09az", false, false, u""},
        {std::u16string(128, u'x'), false, false, u""},
        {u"", false, false, u" Empty string is not allowed."},
        {u" a", false, false, u" Leading/trailing spaces are not allowed."},
        {u"a ", false, true, u" Leading/trailing spaces are not allowed."},
        {std::u16string(129, u'x'), false, false, u" Maximum length of 128 characters has been exceeded."},
        {u"a;b", false, false, u" \";\" is not a valid character."},
        {u"caf\u00E9", false, false, u" \"\u00E9\" is not a valid character."},
        {u"a\"b", false, false, u" \"\"\" is not a valid character."},
        {u"$Sys", false, false, u" Reserved Identifier not allowed."},
        {u"$a;", false, false, u" \";\" is not a valid character."},  // characters before the reserved check
    };
    for (const Case& c : cases) {
        EkrBaseException::SetLastConvertedException(0, u"");
        uint32_t result = krCheckValidIdent(c.ident, kCode, c.emptyAllowed, c.reservedAllowed);
        if (c.reason.empty()) {
            EXPECT_EQ(result, 0u) << std::string(c.ident.begin(), c.ident.end());
            continue;
        }
        EXPECT_EQ(result, kCode);
        EXPECT_EQ(LastReason(), std::u16string(krcOrgMessageMarker()) + c.reason);
    }
}

TEST(Identifiers, ReasonReachesTheNextExceptionOfTheCode) {
    ASSERT_EQ(krCheckValidIdent(u"a;b", kCode, false, false), kCode);
    EkrBaseException e(kCode);
    EXPECT_NE(std::u16string(e.Message()).find(u"\";\" is not a valid character."), std::u16string::npos);
}

TEST(Identifiers, CharacterSetHas81Members) {
    EXPECT_EQ(krIdentCharSet().count(), 81u);
    for (size_t c = 127; c < 256; ++c) EXPECT_FALSE(krIdentCharSet().test(c));
}

TEST(Identifiers, Sanitize) {
    EXPECT_EQ(krSanitizeIdentifier(u"  a*b "), u"__a_b_");
    EXPECT_EQ(krSanitizeIdentifier(u"ok name"), u"ok name");
    EXPECT_EQ(krSanitizeIdentifier(u"\u00E9t\u00E9"), u"_t_");
    EXPECT_EQ(krSanitizeIdentifier(std::u16string(200, u'x')).size(), 128u);
    EXPECT_EQ(krSanitizeIdentifier(std::u16string(127, u'x') + u"  y"), std::u16string(127, u'x') + u"_");
    TkrCharSet digits;
    for (char c = '0'; c <= '9'; ++c) digits.set(static_cast<uint8_t>(c));
    EXPECT_EQ(krSanitizeIdentifier(u"a1 2", digits), u"_1_2");
    EXPECT_EQ(krSanitizeIdentifier(u""), u"");
}

}  // namespace
}  // namespace kr
