// GROUP BY columns (collation, copies, stream form, look-ups) and the query-execution helpers.
#include "engine/sql/query/sql_group_columns.h"

#include <gtest/gtest.h>

#include "engine/dictionary/locale_descriptor.h"
#include "engine/foundation/exceptions.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/tree_test_support.h"
#include "platform/stream.h"

namespace kr {
namespace {

// The statement every test node hangs under.
test::TkrTestStatement& Root() {
    // Made on first use and kept until the program ends, so the nodes of any test may hold it as
    // their parent.
    static test::TkrTestStatement root(nullptr);
    return root;
}

std::unique_ptr<TkrSqlGroupColumn> GroupColumn(std::u16string_view aTable, std::u16string_view aColumn,
                                               std::u16string_view aCollation = u"") {
    auto column = std::make_unique<TkrSqlGroupColumn>(&Root());
    column->SetTableNameStr(aTable);
    column->SetFieldNameStr(aColumn);
    column->SetCollationNameStr(aCollation);
    return column;
}

// The fallback text makes an action that raises nothing fail the comparison with a readable
// message; exceptions of other types pass through to gtest.
std::u16string MessageOf(const std::function<void()>& aAction) {
    try {
        aAction();
    } catch (const EkrBaseException& e) {
        return e.GetErrorString();
    }
    return u"(nothing raised)";
}

TEST(GroupColumnTest, CollationLocale) {
    // Without a collation there is nothing to look up, and the id stays 0.
    EXPECT_EQ(GroupColumn(u"", u"a")->Locale(), 0u);
    EXPECT_EQ(GroupColumn(u"", u"a", u"English (United States)")->Locale(), 1033u);
    auto unknown = GroupColumn(u"t", u"a", u"Klingon");
    // Every read raises, not only the first.
    for (int read = 0; read < 2; ++read)
        EXPECT_EQ(MessageOf([&] { unknown->Locale(); }), u"Unknown collation:Klingon");
}

TEST(GroupColumnTest, CopiesKeepTheCollation) {
    auto column = GroupColumn(u"t", u"name", u"German (Germany) Phone Book (DIN)");
    auto flags = std::make_unique<TkrSqlCompareFlags>(&Root());
    // One switch is set so that the copies can be checked for the content of the node and not just
    // its presence.
    flags->FIgnoreWidth = true;
    column->SetCompareFlags(std::move(flags));
    // Locale runs before the copying so that the id is already stored and has to travel; 66567
    // does not fit 16 bits, so a shortened id would show.
    ASSERT_EQ(column->Locale(), 66567u);
    std::unique_ptr<TkrSqlNode> node = column->Clone(&Root());
    auto& copy = static_cast<TkrSqlGroupColumn&>(*node);
    EXPECT_EQ(copy.QualifiedName(nullptr), u"t.name");
    EXPECT_EQ(copy.CollationNameStr(), u"German (Germany) Phone Book (DIN)");
    EXPECT_EQ(copy.LocaleInt(), 66567);
    ASSERT_NE(copy.CompareFlags(), nullptr);
    EXPECT_TRUE(copy.CompareFlags()->FIgnoreWidth);
    // The copy must have a switches node of its own, since each column owns and deletes the one it
    // holds.
    EXPECT_NE(copy.CompareFlags(), column->CompareFlags());

    // The stream form carries the same.
    krRegisterSqlQueryNodeClasses();
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    writer.WriteNode(*column);
    // A second stream over the same bytes lets the reader start at the first one.
    os::BytesStream input(stream.Bytes());
    TkrSqlPSMReader reader(input);
    std::unique_ptr<TkrSqlNode> loaded = reader.ReadNode(&Root());
    ASSERT_TRUE(loaded->Is<TkrSqlGroupColumn>());
    auto& back = static_cast<TkrSqlGroupColumn&>(*loaded);
    // Equals looks at the names alone, so the collation, the id and the switches need the checks
    // that follow.
    EXPECT_TRUE(back.Equals(*column));
    EXPECT_EQ(back.CollationNameStr(), column->CollationNameStr());
    // Locale has not been called on this column, so the id came from the stream and not from a
    // look-up.
    EXPECT_EQ(back.LocaleInt(), 66567);
    ASSERT_NE(back.CompareFlags(), nullptr);
    EXPECT_TRUE(back.CompareFlags()->FIgnoreWidth);
    EXPECT_EQ(back.ToString(), u" t.name");
}

TEST(GroupColumnTest, ListLookUps) {
    TkrSqlGroupColumnList empty(&Root());
    EXPECT_TRUE(empty.Contains(nullptr, u"*"));
    EXPECT_FALSE(empty.Contains(nullptr, u"a"));
    TkrSqlGroupColumnList list(&Root());
    list.Add(GroupColumn(u"", u"a"));
    list.Add(GroupColumn(u"T", u"b"));
    EXPECT_TRUE(list.Contains(nullptr, u"A"));
    EXPECT_TRUE(list.Contains(nullptr, u"b"));
    EXPECT_TRUE(list.ContainsColumn(u"t", u"a")) << "unqualified";
    EXPECT_TRUE(list.ContainsColumn(u"t", u"B")) << "qualified by T";
    EXPECT_FALSE(list.ContainsColumn(u"u", u"b"));
    EXPECT_TRUE(GroupColumn(u"t", u"B")->Equals(*list.Column(1)));
    // Equals wants the same qualifier, so b and T.b differ, although an unqualified b in a list
    // would answer ContainsColumn for T as well.
    EXPECT_FALSE(GroupColumn(u"", u"b")->Equals(*list.Column(1)));
    std::unique_ptr<TkrSqlNode> copy = list.Clone(&Root());
    ASSERT_TRUE(copy->Is<TkrSqlGroupColumnList>());
    EXPECT_EQ(static_cast<TkrSqlGroupColumnList&>(*copy).Count(), 2);
    EXPECT_TRUE(static_cast<TkrSqlGroupColumnList&>(*copy).ContainsColumn(u"T", u"b"));
}

TEST(QueryHelpersTest, NamesAndLocales) {
    std::u16string tail;
    EXPECT_EQ(SplitAtCharUpper(u"t.name", u'.', tail), u"T");
    EXPECT_EQ(tail, u"NAME");
    EXPECT_EQ(SplitAtCharUpper(u"name", u'.', tail), u"");
    EXPECT_EQ(tail, u"NAME");
    EXPECT_EQ(ParenthesizedOrEmpty(u"o"), u" (o)");
    EXPECT_EQ(ParenthesizedOrEmpty(u""), u"");

    TkrLocaleDescriptor us(nullptr), de(nullptr), none(nullptr);
    us.SetLocale(1033);
    de.SetLocale(1031);
    none.SetLocale(0);
    // Starts at another descriptor, so that the check after the call proves the choice was
    // written.
    const TkrLocaleDescriptor* chosen = &de;
    EXPECT_TRUE(LocalesCompatible(nullptr, &us, chosen));
    EXPECT_EQ(chosen, &us);
    // Id 0 yields to the real locale, whichever argument it is passed as.
    EXPECT_TRUE(LocalesCompatible(&none, &us, chosen));
    EXPECT_EQ(chosen, &us);
    EXPECT_TRUE(LocalesCompatible(&us, &none, chosen));
    EXPECT_EQ(chosen, &us);
    EXPECT_TRUE(LocalesCompatible(&us, nullptr, chosen));
    EXPECT_TRUE(LocalesCompatible(nullptr, &none, chosen));
    EXPECT_EQ(chosen, nullptr) << "locale id 0 is no locale";
    EXPECT_FALSE(LocalesCompatible(&us, &de, chosen));
    EXPECT_EQ(chosen, nullptr);
    // The short overload must give the same answer without handing out the choice.
    EXPECT_FALSE(LocalesCompatible(&us, &de));
}

// Adds nothing to ProxyFixture but a suite name; the display name needs a real table proxy, which
// Create and Open supply.
class ProxyDisplayNameTest : public test_sql::ProxyFixture {};

TEST_F(ProxyDisplayNameTest, NameAliasOrIdentity) {
    Create(u"Orders", {{u"a", krtInt32}});
    auto table = Open(u"Orders");
    table->SetAlias(u"o");
    EXPECT_EQ(ProxyDisplayName(*table), u"Orders (o)");
    // Without an alias the parentheses go as well, and the identity form is not reached, since the
    // name is not blank.
    table->SetAlias(u"");
    EXPECT_EQ(ProxyDisplayName(*table), u"Orders");
}

}  // namespace
}  // namespace kr
