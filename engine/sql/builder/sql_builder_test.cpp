/*
 * Compiles SQL texts with krCompileSql and checks the tree or the error text that comes back; no
 * text is executed here. The compiled object is kept in a local while its tree is examined,
 * because the nodes and tokens read from it belong to it. Some tests walk from Block() to a
 * statement by position and cast it to the class the text should produce. The last three judge
 * whole trees, setting an answer worked out from the tree itself against the one the nodes or the
 * compiled text give.
 */
#include "engine/sql/builder/sql_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/sql/query/sql_joins.h"
#include "engine/sql/tree/sql_flow_statements.h"
#include "engine/sql/tree/sql_locals.h"

namespace kr {
namespace {

// Cuts each UTF-16 unit down to one char, which keeps ASCII and nothing beyond it; the texts and
// class names compared here are ASCII.
std::string Narrow(std::u16string_view aText) { return std::string(aText.begin(), aText.end()); }

// The text of the compile error of aText; "(compiled)" when it compiles.
std::string CompileError(std::u16string_view aText) {
    // Only EkrInternalSQLException is caught. Any other exception leaves the function and fails
    // the test, so a change in the kind of error raised shows up too.
    try {
        krCompileSql(aText);
    } catch (const EkrInternalSQLException& e) {
        return Narrow(e.GetErrorString());
    }
    return "(compiled)";
}

// Answers a text for null as well, so that a missing statement fails the comparison instead of
// crashing the test.
std::string ClassOf(const TkrSqlNode* aNode) {
    return aNode == nullptr ? "(none)" : Narrow(aNode->ClassName());
}

TEST(SqlBuilderTest, BlockSwitchesAreAppliedInTextOrder) {
    auto compiled = krCompileSql(
        u"#L+ #T 5000 #OPT ::session::AUTOCOMMITONDDL = '1' #OPT ::database::NO_PROCESSING "
        u"#F ChooseDriverTableBasedOnFilterOrTemp - #F \"Other\" + #F choosedrivertablebasedonfilterortemp + "
        u"BEGIN LEAVE; END");
    TkrSqlBlock& block = compiled->Block();
    EXPECT_TRUE(block.Logging());
    EXPECT_FALSE(block.VerboseLogging());
    ASSERT_NE(block.TimeoutStr(), nullptr);
    EXPECT_EQ(Narrow(TokenRecText(block.TimeoutStr())), "5000");
    ASSERT_EQ(block.Switches().size(), 2u);
    EXPECT_EQ(Narrow(TokenRecText(block.Switches()[0].SwitchGroup())), "session");
    EXPECT_EQ(Narrow(TokenRecText(block.Switches()[0].SwitchName())), "AUTOCOMMITONDDL");
    EXPECT_EQ(Narrow(TokenRecText(block.Switches()[0].SwitchValue())), "'1'");
    // An #OPT without '=' has a null value token, which execution takes as a request to clear the
    // option.
    EXPECT_EQ(block.Switches()[1].SwitchValue(), nullptr);
    // A later switch of the same name overrides an earlier one; a quoted name is kept as written.
    EXPECT_TRUE(block.FeatureEnabled(u"ChooseDriverTableBasedOnFilterOrTemp", false));
    // All three #F entries are kept, both spellings of the one name included, so the override
    // happens at lookup and not while the list is built. The first entry says off and the third
    // on; the true above can only come from the third, as the first entry and the default passed
    // in would both give false.
    ASSERT_EQ(block.FeatureSwitches().size(), 3u);
    EXPECT_EQ(Narrow(block.FeatureSwitches()[1].first), "\"Other\"");
    ASSERT_EQ(block.StatementCount(), 1);
    EXPECT_EQ(ClassOf(block.Statement(0)), "TkrSqlStatementBlock");
}

TEST(SqlBuilderTest, VerboseSwitchTurnsOnBothLogs) {
    auto compiled = krCompileSql(u"#V+");
    EXPECT_TRUE(compiled->Block().Logging());
    EXPECT_TRUE(compiled->Block().VerboseLogging());
    EXPECT_EQ(compiled->Block().StatementCount(), 0);
}

TEST(SqlBuilderTest, CompoundStatementsNestWithTheirAtomicFlag) {
    auto compiled = krCompileSql(
        u"BEGIN ATOMIC ITERATE; END; BEGIN NOT ATOMIC LEAVE; END; BEGIN BEGIN RETURN; END; LEAVE; END;");
    TkrSqlBlock& block = compiled->Block();
    ASSERT_EQ(block.StatementCount(), 3);
    auto* atomic = static_cast<TkrSqlStatementBlock*>(block.Statement(0));
    auto* notAtomic = static_cast<TkrSqlStatementBlock*>(block.Statement(1));
    auto* outer = static_cast<TkrSqlStatementBlock*>(block.Statement(2));
    EXPECT_TRUE(atomic->Atomic());
    EXPECT_FALSE(notAtomic->Atomic());
    // A plain BEGIN counts as not atomic, just like BEGIN NOT ATOMIC.
    EXPECT_FALSE(outer->Atomic());
    EXPECT_EQ(ClassOf(atomic->Statement(0)), "TkrSqlContinueStatement");
    EXPECT_EQ(ClassOf(notAtomic->Statement(0)), "TkrSqlBreakStatement");
    ASSERT_EQ(outer->StatementCount(), 2);
    auto* inner = static_cast<TkrSqlStatementBlock*>(outer->Statement(0));
    EXPECT_EQ(ClassOf(inner->Statement(0)), "TkrSqlRETURN");
    EXPECT_EQ(ClassOf(outer->Statement(1)), "TkrSqlBreakStatement");
    // Every node sits under the node that holds it, and each statement is its owner's sub-statement.
    EXPECT_EQ(inner->Parent(), outer);
    EXPECT_EQ(inner->Statement(0)->Parent(), inner);
    EXPECT_EQ(inner->ParentBlock(), &block);
    // The two are the inner block and the LEAVE; the RETURN belongs to inner and does not count
    // here.
    EXPECT_EQ(outer->Roots().size(), 2u);
    // BEGIN and END are not printed, and ITERATE and LEAVE come out as CONTINUE and BREAK. A
    // compound follows each of its statements with "; " and the block follows each of its own with
    // ";". The third compound therefore gives "RETURN; " for inner, then "; ", then "BREAK; ",
    // then the block's ";".
    EXPECT_EQ(Narrow(block.ToString()), "CONTINUE; ;BREAK; ;RETURN; ; BREAK; ;");
}

TEST(SqlBuilderTest, PerStatementSwitchesReachTheWholeStatement) {
    auto compiled = krCompileSql(u"#B+ #I- #S- BEGIN LEAVE; END; #I+ BEGIN LEAVE; END");
    TkrSqlBlock& block = compiled->Block();
    auto* first = static_cast<TkrSqlStatementBlock*>(block.Statement(0));
    EXPECT_TRUE(first->CopyBlobs());
    EXPECT_FALSE(first->UseIndexes());
    EXPECT_FALSE(first->AllowSimplification());
    EXPECT_TRUE(first->Statement(0)->CopyBlobs());
    EXPECT_FALSE(first->Statement(0)->UseIndexes());
    EXPECT_TRUE(first->Statement(0)->AllowSimplification());  // the statement's own flag
    auto* second = block.Statement(1);
    // Switches do not carry over to the next statement: second has only #I+ before it, so
    // CopyBlobs and AllowSimplification are back at false and true.
    EXPECT_FALSE(second->CopyBlobs());
    EXPECT_TRUE(second->UseIndexes());
    EXPECT_TRUE(second->AllowSimplification());
}

TEST(SqlBuilderTest, CompileErrors) {
    struct Case {
        std::u16string Text;
        std::string Error;
    };
    // Positions count from 1 and restart on each line: in BEGIN LEAVE END, BEGIN takes 1 to 5 and
    // LEAVE 7 to 11, so END is at 13. #T holds an unsigned 32-bit value: 4294967295 compiles,
    // while 4294967296, which would wrap to 0, is refused.
    const Case cases[] = {
        // Recognized statements whose nodes are not built yet: the whole text is refused.
        {u"OPEN c", "Statement not supported yet: OPEN at line 1, pos 1"},
        {u"BEGIN LEAVE;\n  CLOSE c; END", "Statement not supported yet: CLOSE at line 2, pos 3"},
        {u"BEGIN LEAVE;\n  ASSERT TABLE a = TABLE b; END", "(compiled)"},
        {u"BEGIN LEAVE;\n  DELETE FROM T; END", "(compiled)"},
        {u"BEGIN LEAVE;\n  SELECT * FROM T; END", "(compiled)"},
        {u"BEGIN LEAVE;\n  SELECT * FROM T ORDER BY a; END", "(compiled)"},
        {u"BEGIN RETURN EXISTS (SELECT a FROM t); END", "(compiled)"},
        {u"BEGIN RETURN UNIQUE (SELECT a FROM t INTERSECT SELECT a FROM t); END", "(compiled)"},
        {u"BEGIN RETURN UNIQUE (SELECT a FROM t UNION ALL SELECT a FROM t); END", "(compiled)"},
        {u"BEGIN RETURN 1 + 2 > 2 AND NOT FALSE; END", "(compiled)"},
        // Integers taken from tokens are range-checked, never wrapped.
        {u"#T 4294967296", "Value out of range at line 1, pos 4"},
        {u"#T 99999999999999999999999", "Value out of range at line 1, pos 4"},
        {u"#T 4294967295", "(compiled)"},
        {u"", "(compiled)"},
        {u";", "(compiled)"},
        {u"BEGIN LEAVE END", "Syntax error at line 1 pos 13: ';' expected: END"},
    };
    for (const Case& c : cases) EXPECT_EQ(CompileError(c.Text), c.Error) << Narrow(c.Text);
}

TEST(SqlBuilderTest, SyntaxErrorNamesBuiltinFunctionsWhereSubstringIsExpected) {
    const std::string error = CompileError(u"BEGIN RETURN 1 + ; END");
    // rfind with start 0 can match only at the very beginning, so this tests a prefix and leaves
    // the rest of the long list of expected words open. Position 18 is the semicolon, with 1 at 14
    // and + at 16.
    EXPECT_EQ(error.rfind("Syntax error at line 1 pos 18: <builtin_function>, <stored_function>, ", 0), 0u)
        << error;
    EXPECT_NE(error.find("SUBSTRING"), std::string::npos);
    // After #L a sign is expected, not an expression, so the function placeholders must stay out
    // of this message.
    const std::string plain = CompileError(u"#L");
    EXPECT_EQ(plain.find("<builtin_function>"), std::string::npos) << plain;
    EXPECT_EQ(plain.rfind("Syntax error at line 1 pos ", 0), 0u) << plain;
}

TEST(SqlBuilderTest, InvalidTokenIsReportedAtTheLastToken) {
    EXPECT_EQ(CompileError(u"BEGIN\n LEAVE; ] END"), "Invalid token: error at line 2 pos 9");
    EXPECT_EQ(CompileError(u"]"), "Invalid token: error at line 1 pos 1");
}

TEST(SqlBuilderTest, CompiledTextOwnsTheTextItsTokensPointInto) {
    std::u16string text = u"#T 250 BEGIN LEAVE; END";
    auto compiled = krCompileSql(text);
    // The new content has the same length, so it overwrites the characters in place, and a token
    // still pointing into the caller's buffer would read as x's.
    text.assign(text.size(), u'x');  // the caller's text may change or go away
    EXPECT_EQ(Narrow(TokenRecText(compiled->Block().TimeoutStr())), "250");
    EXPECT_EQ(Narrow(compiled->Source()), "#T 250 BEGIN LEAVE; END");
}

// Joins are built clause by clause, the join so far moving under the next clause: afterwards every
// statement node has the nearest statement above it as its owner and is registered with that owner once,
// and no statement holds a registration of a node that is not below it.
TEST(SqlBuilderTest, JoinedTablesLeaveEveryStatementWithItsNearestOwner) {
    const char16_t* texts[] = {
        u"SELECT * FROM a JOIN b ON a.x = b.x",
        u"SELECT * FROM a JOIN b ON a.x = b.x LEFT JOIN c ON c.x = b.x CROSS JOIN d JOIN e USING (x)",
        u"SELECT * FROM (SELECT x FROM a) p JOIN b ON p.x = b.x JOIN (SELECT x FROM c WHERE x IN "
        u"(SELECT x FROM d)) q ON q.x = p.x NATURAL JOIN e",
        u"SELECT * FROM a JOIN b ON a.x = ? JOIN c ON c.x = ? JOIN d ON d.x = b.x",
        u"SELECT * FROM a WHERE EXISTS (SELECT 1 FROM b JOIN c ON b.x = c.x JOIN d ON d.x = a.x)",
    };
    for (const char16_t* text : texts) {
        SCOPED_TRACE(Narrow(text));
        auto compiled = krCompileSql(text);
        std::vector<TkrSqlRootNode*> statements;
        int joins = 0;
        compiled->Block().Traverse(
            [&](TkrSqlNode& aNode, void*) {
                if (aNode.Is<TkrSqlJoinTableExp>()) ++joins;
                if (aNode.Is<TkrSqlRootNode>()) statements.push_back(static_cast<TkrSqlRootNode*>(&aNode));
            },
            nullptr, true);
        EXPECT_GT(joins, 0);
        // The block is added only when the walk did not report it; a second entry would count its
        // registrations twice.
        if (std::find(statements.begin(), statements.end(), &compiled->Block()) == statements.end())
            statements.push_back(&compiled->Block());
        size_t owned = 0;
        size_t registered = 0;
        for (TkrSqlRootNode* statement : statements) {
            TkrSqlNode* nearest = statement->Parent();
            while (nearest != nullptr && !nearest->Is<TkrSqlRootNode>()) nearest = nearest->Parent();
            ASSERT_EQ(statement->Owner(), nearest) << ClassOf(statement);
            // The outermost statement has nothing above it: its owner must be null, and it is left
            // out of owned.
            if (nearest == nullptr) continue;
            ++owned;
            const auto& roots = static_cast<TkrSqlRootNode*>(nearest)->Roots();
            EXPECT_EQ(std::count(roots.begin(), roots.end(), statement), 1) << ClassOf(statement);
        }
        for (TkrSqlRootNode* statement : statements) {
            registered += statement->Roots().size();
            for (TkrSqlRootNode* root : statement->Roots())
                EXPECT_TRUE(statement->IsParentTo(root)) << ClassOf(statement) << " holds " << ClassOf(root);
        }
        // Each owned statement was found once in its owner's list. Equal totals then leave no room
        // for a stale registration, such as one kept by a statement that a join was moved away
        // from.
        EXPECT_EQ(registered, owned);
    }
}

// A statement prepares without collecting locals when its compilation built no DECLARE: the flag must be
// set wherever a DECLARE sits, however deeply nested, and never hide a local the collection would find.
TEST(SqlBuilderTest, DeclaresLocalsWheneverTheTreeHasLocals) {
    const struct {
        const char16_t* text;
        bool declares;
    } cases[] = {
        {u"START TRANSACTION; ROLLBACK", false},
        {u"SELECT 'DECLARE x INTEGER' AS \"DECLARE\" FROM t", false},
        {u"BEGIN LEAVE; END", false},
        {u"DECLARE n INTEGER; SET n = 1", true},
        {u"DECLARE c CURSOR FOR SELECT a FROM t", true},
        {u"SET v = 1; IF FALSE THEN DECLARE v VARCHAR(5) DEFAULT 'ab'; END IF", true},
        {u"BEGIN BEGIN DECLARE k INTEGER DEFAULT 10; SET k = k + 1; END; END", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        auto compiled = krCompileSql(c.text);
        EXPECT_EQ(compiled->DeclaresLocals(), c.declares);
        // The collection finds the locals in the finished tree, so it checks the flag
        // independently. DECLARE inside a literal or a quoted name declares nothing, while one in
        // an IF FALSE branch counts, since collecting does not ask whether the branch would run.
        EXPECT_EQ(krCollectSqlLocals(compiled->Block()).empty(), !c.declares);
    }
}

// Every node's OwnerSelect is its nearest SELECT at or above it, however the SELECT classes derive.
TEST(SqlBuilderTest, OwnerSelectIsTheNearestSelectAbove) {
    const char16_t* texts[] = {
        u"START TRANSACTION; ROLLBACK",
        u"SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE EXISTS (SELECT 1 FROM v))",
        u"SELECT * FROM (SELECT x FROM a) p UNION SELECT y FROM b",
        u"INSERT INTO t SELECT a FROM u",
    };
    for (const char16_t* text : texts) {
        SCOPED_TRACE(Narrow(text));
        auto compiled = krCompileSql(text);
        int selects = 0;
        compiled->Block().Traverse(
            [&](TkrSqlNode& aNode, void*) {
                TkrSqlNode* nearest = &aNode;
                // The class is sought by name along the class chain, so a class derived from
                // TkrSqlSELECT at any depth counts. The climb starts at the node itself: a SELECT
                // is its own OwnerSelect, and a node with none above it must answer null.
                while (nearest != nullptr && !ClassChainHasName(&nearest->ClassType(), u"TkrSqlSELECT"))
                    nearest = nearest->Parent();
                if (nearest == &aNode) ++selects;
                EXPECT_EQ(aNode.OwnerSelect(), nearest) << ClassOf(&aNode);
            },
            nullptr, true);
        // Keeps the loop from passing without having met a SELECT. Only START TRANSACTION has
        // none: it begins with S and goes on with T, which makes the expression false. SELECT
        // passes by its E and INSERT by its first letter.
        EXPECT_EQ(selects > 0, text[0] != u'S' || text[1] == u'E');
    }
}

}  // namespace
}  // namespace kr
