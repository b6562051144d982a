/*
 * Checks that a password statement survives streaming and cloning, that equality and text follow
 * its mode and list, and which table names the two prefix checks accept. No session is involved:
 * nothing here binds or applies a statement.
 */
#include "engine/sql/tree/sql_set_passwords.h"

#include <gtest/gtest.h>

#include "engine/sql/parser/token_list.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/tree_test_support.h"
#include "platform/stream.h"

namespace kr {
namespace {

// Takes the passwords as plain text through the string_view overload, so no quotes are stripped or
// undoubled.
std::unique_ptr<TkrSqlSetPasswords> Passwords(TkrSqlNode* aParent, TkrSqlSetPasswordsMode aMode,
                                              std::initializer_list<std::u16string_view> aList) {
    auto node = std::make_unique<TkrSqlSetPasswords>(aParent);
    node->SetMode(aMode);
    for (std::u16string_view password : aList) node->AddPassword(password);
    return node;
}

TEST(SqlSetPasswordsTest, StreamKeepsModeAndPasswords) {
    test::TkrTestStatement root(nullptr);
    auto node = Passwords(&root, spRemoveList, {u"first", u"s\u00e9cond"});
    std::unique_ptr<TkrSqlNode> read = test::StreamedCopy(*node, &root);
    ASSERT_TRUE(read->Is<TkrSqlSetPasswords>());
    auto& copy = static_cast<TkrSqlSetPasswords&>(*read);
    EXPECT_EQ(copy.Mode(), spRemoveList);
    EXPECT_EQ(copy.Passwords(), node->Passwords());
    EXPECT_TRUE(copy.Equals(*node));
    // Without passwords: mode and a count of 0.
    auto none = Passwords(&root, spRemoveAll, {});
    os::BytesStream empty;
    TkrSqlPSMWriter emptyWriter(empty);
    none->SaveToStream(emptyWriter);
    // Four bytes for mode 0 (spRemoveAll) and four for the count 0.
    EXPECT_EQ(empty.Bytes(), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SqlSetPasswordsTest, EqualityComparesModeAndListAndClonesAreEqual) {
    test::TkrTestStatement root(nullptr);
    auto add = Passwords(&root, spAddList, {u"a", u"b"});
    EXPECT_TRUE(add->Equals(*Passwords(&root, spAddList, {u"a", u"b"})));
    EXPECT_FALSE(add->Equals(*Passwords(&root, spRemoveList, {u"a", u"b"})));  // adding is not removing
    // The lists are compared position by position, so the same passwords in another order differ.
    EXPECT_FALSE(add->Equals(*Passwords(&root, spAddList, {u"b", u"a"})));
    EXPECT_FALSE(add->Equals(*Passwords(&root, spAddList, {u"a", u"B"})));
    // The root is of another class, which Equals must find out before it casts.
    EXPECT_FALSE(add->Equals(root));
    std::unique_ptr<TkrSqlNode> clone = add->Clone(&root);
    EXPECT_TRUE(clone->Equals(*add));
    EXPECT_EQ(clone->ToString(), u"SET PASSWORDS ADD '***', '***'");
    add->Clear();
    EXPECT_TRUE(add->Passwords().empty());
    // Clear leaves the mode at spAddList, yet ADD is gone because the text of an empty list ends
    // early.
    EXPECT_EQ(add->ToString(), u"SET PASSWORDS");
}

TEST(SqlSetPasswordsTest, TemporaryTableNameChecks) {
    struct Case {
        std::u16string Name;
        bool Local;
        bool Global;
    };
    // The quoted names show that quotes are removed before the prefix is tested, and T# that the #
    // must come first. ###T passes both checks.
    const Case cases[] = {
        {u"#T", true, false},     {u"##T", true, false},     {u"###T", true, true}, {u"T", false, false},
        {u"\"#T\"", true, false}, {u"\"###T\"", true, true}, {u"T#", false, false},
    };
    const std::u16string localError =
        u"The name of a local temporary table must start with either a # or a ## prefix";
    const std::u16string globalError = u"The name of a global temporary table must start with a ### prefix";
    for (const Case& c : cases) {
        // The token points into c.Name without copying it, so the case must outlive the token.
        const TTokenRecord token{c.Name.data(), 0, static_cast<uint32_t>(c.Name.size())};
        EXPECT_EQ(test::MessageOf([&] { CheckLocalTempTableName(&token); }),
                  c.Local ? u"(nothing raised)" : localError);
        EXPECT_EQ(test::MessageOf([&] { CheckGlobalTempTableName(&token); }),
                  c.Global ? u"(nothing raised)" : globalError);
    }
}

}  // namespace
}  // namespace kr
