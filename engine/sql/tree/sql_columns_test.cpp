#include "engine/sql/tree/sql_columns.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/sql/parser/sql_tokenizer.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/tree/tree_test_support.h"

namespace kr {
namespace {

using test::TkrTestStatement;

// The tokens of a text (without white space); the text must outlive the list.
struct Tokens {
    explicit Tokens(std::u16string aText) : Text(std::move(aText)) {
        TkrSQLTokenizer tokenizer;
        EXPECT_TRUE(tokenizer.Tokenize(Text.data(), Text.size(), false, false, List));
    }
    PTokenRecord At(int32_t aIndex) const { return List->TokenPtr(aIndex); }
    std::u16string Text;
    std::unique_ptr<TTokenList> List;
};

// The GROUP BY and ORDER BY column nodes derive from the base column; this one adds nothing.
class TkrTestBaseColumn : public TkrSqlBaseColumn {
    KR_SQL_NODE_CLASS(TkrTestBaseColumn, TkrSqlBaseColumn)
    using TkrSqlBaseColumn::TkrSqlBaseColumn;
    void Assign(const TkrSqlNode& aSource) override {
        CheckAssignable(aSource);
        AssignNames(static_cast<const TkrSqlBaseColumn&>(aSource));
    }
    bool Equals(const TkrSqlNode&) const override { return false; }
    std::u16string ToString() const override { return TableNameStr() + u"." + FieldNameStr(); }
    void Traverse(const TkrSqlCallback&, void*, bool) override {}
};

TEST(SqlColumns, NamesFromTokensAndStrings) {
    Tokens tokens(u"a,\n  \"Order Total\"");
    TkrTestStatement root(nullptr);
    TkrSqlColumn column(&root);
    column.SetColumnName(tokens.At(2));
    EXPECT_EQ(column.ColumnNameStr(), u"Order Total");  // the token's text without its quotes
    EXPECT_EQ(column.ToString(), u" \"Order Total\"");
    column.SetColumnNameStr(u"Order Total");  // the same value keeps the token
    EXPECT_EQ(column.ColumnName(), tokens.At(2));
    column.SetColumnNameStr(u"Select");
    EXPECT_EQ(column.ColumnName(), nullptr);
    EXPECT_EQ(column.ToString(), u" \"Select\"");  // a reserved word is quoted

    TkrTestBaseColumn base(&root);
    base.SetFieldName(tokens.At(2));
    base.SetTableNameStr(u"T");
    EXPECT_EQ(base.FieldNameLoc(), u" at line 2, pos 3");
    EXPECT_EQ(base.FieldNameStr(), u"Order Total");
    std::unique_ptr<TkrSqlNode> baseCopy = base.Clone(&root);
    EXPECT_EQ(static_cast<TkrSqlBaseColumn&>(*baseCopy).FieldNameLoc(), u" at line 2, pos 3");
    EXPECT_EQ(baseCopy->ToString(), u"T.Order Total");
    base.SetFieldNameStr(u"X");
    EXPECT_EQ(base.FieldNameLoc(), u"");

    TkrSqlColumn other(&root);
    other.SetColumnNameStr(u"\u00E4");
    TkrSqlColumn upper(&root);
    upper.SetColumnNameStr(u"\u00C4");
    EXPECT_TRUE(other.Equals(upper));  // columns compare without regard to case, beyond ASCII too
    TkrSqlInsertItem a(&root), b(&root);
    a.SetColumnNameStr(u"\u00E4");
    b.SetColumnNameStr(u"\u00C4");
    EXPECT_FALSE(a.Equals(b));  // insert items compare by ASCII rules
    b.SetColumnNameStr(u"\u00E4");
    EXPECT_TRUE(a.Equals(b));
    EXPECT_FALSE(a.Equals(other));
    EXPECT_EQ(a.ToString(), u"\u00E4");

    std::unique_ptr<TkrSqlNode> copy = column.Clone(&root);
    EXPECT_TRUE(copy->Equals(column));
    EXPECT_EQ(copy->ClassName(), u"TkrSqlColumn");
}

TEST(SqlColumns, ResultColumnLists) {
    Tokens tokens(u"Name");
    TkrColumnList columns;
    columns.AddColumn(tokens.At(0), nullptr);
    columns.AddColumn(u"Other", nullptr);
    auto info = std::make_unique<TkrObject>();
    columns.AddColumn(u"Hidden", std::move(info), false);  // always hidden: the list owns the info
    EXPECT_EQ(columns.Count(), 3);
    EXPECT_EQ(columns.IndexOf(u"NAME"), 0);
    EXPECT_EQ(columns.IndexOf(u"other"), 1);
    EXPECT_EQ(columns.IndexOf(u"none"), -1);
    EXPECT_TRUE(columns.GetColumn(2).Hidden());
    EXPECT_FALSE(columns.GetColumn(1).Hidden());
    EXPECT_TRUE(columns.GetColumn(0).HasLocation());
    EXPECT_EQ(columns.GetColumn(0).Location(), u" at line 1, pos 1");
    EXPECT_EQ(columns.GetColumn(1).Location(), u"");
    EXPECT_THROW(columns.GetColumn(3), os::EListError);

    TkrTestStatement root(nullptr);
    TkrSqlInsertItem item(&root);
    item.SetColumnNameStr(u"Added");
    item.AddColumnDef(columns);
    EXPECT_EQ(columns.IndexOf(u"ADDED"), 3);
    EXPECT_EQ(columns.GetColumn(3).Info(), nullptr);
    columns.Clear();  // frees the hidden column's info (the sanitizer build sees a leak otherwise)
    EXPECT_EQ(columns.Count(), 0);
}

}  // namespace
}  // namespace kr
