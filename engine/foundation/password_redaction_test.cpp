#include "engine/foundation/password_redaction.h"

#include <gtest/gtest.h>

namespace kr {
namespace {

TEST(PasswordRedaction, MasksPasswordLiteralsOfSql) {
    const struct {
        const char16_t* Text;
        const char16_t* Expected;  // nullptr: the whole text is redacted
    } cases[] = {
        {u"SELECT 1", u"SELECT 1"},
        {u"SET PASSWORDS 'abc'", u"SET PASSWORDS '***'"},
        {u"set passwords add 'a''b', 'c';SELECT 1", u"set passwords add '***', '***';SELECT 1"},
        {u"SET PASSWORDS REMOVE\r\n  'x'", u"SET PASSWORDS REMOVE\r\n  '***'"},
        {u"SET PASSWORDS", u"SET PASSWORDS"},
        {u"ALTER SYSTEMPASSWORD TO 'new' ENCRYPTION 'AES'",
         u"ALTER SYSTEMPASSWORD TO '***' ENCRYPTION 'AES'"},
        {u"CREATE TABLE t ENCRYPTION 'AES' Encrypt With 'k1' (a INT)",
         u"CREATE TABLE t ENCRYPTION 'AES' Encrypt With '***' (a INT)"},
        // An unterminated literal is masked to the end.
        {u"SET PASSWORDS 'abc", u"SET PASSWORDS '***'"},
        // Keywords inside literals and quoted names are not keywords.
        {u"SELECT 'ENCRYPT WITH' FROM \"ENCRYPT\"", u"SELECT 'ENCRYPT WITH' FROM \"ENCRYPT\""},
        // Other mentions of a password still redact the whole text.
        {u"create user u Password 'p'", nullptr},
        {u"SELECT * FROM t WHERE pwd = 'x'", nullptr},
        {u"SET PASSWORDS 'a'; SELECT 'password'", nullptr},
        {u"SELECT \"Passwd\" FROM t", nullptr},
        // SYSTEMPASSWORD without TO is not the statement: the word itself mentions a password.
        {u"SELECT SYSTEMPASSWORD FROM t", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::u16string(c.Text).size());
        const std::u16string expected = c.Expected != nullptr ? c.Expected : krRedactedText;
        EXPECT_EQ(krRedactPasswords(c.Text), expected);
    }
}

TEST(PasswordRedaction, MentionsIgnoreCase) {
    EXPECT_TRUE(krMentionsPassword(u"PassWord"));
    EXPECT_TRUE(krMentionsPassword(u"x_PWD"));
    EXPECT_FALSE(krMentionsPassword(u"pass word"));
    EXPECT_FALSE(krMentionsPassword(u""));
}

}  // namespace
}  // namespace kr
