/*
 * Runs a SQL text's root block against small hand-built statement trees and checks what it logs,
 * which times it shows, what it refuses and when it walks its statements again. Each test hangs
 * statements under a block, runs or simplifies the block with a context, then reads the counters
 * that the counting statements kept. The counters show how often a statement ran, unbound or was
 * simplified, so a test can prove that something did not happen. Blocks and contexts carry state
 * from one call to the next, so the order of calls inside a test matters.
 */
#include "engine/sql/tree/sql_block.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_field_ref.h"
#include "engine/sql/tree/sql_flow_statements.h"
#include "engine/sql/tree/tree_test_support.h"
#include "engine/storage/deadline.h"

namespace kr {
namespace test {

// Stand-ins of the transaction statements, which the block recognizes by class name.
class TkrSqlBeginTransaction : public TkrCountingStatement {
    // Renaming the class would break the DDL test, because the block would no longer take this
    // statement for the start of a transaction.
    KR_SQL_NODE_CLASS(TkrSqlBeginTransaction, TkrCountingStatement)
    using TkrCountingStatement::TkrCountingStatement;
};
// Ends the transaction that the begin statement opens, so DDL placed after it in the same text
// passes the block's check.
class TkrSqlCommitTransaction : public TkrCountingStatement {
    KR_SQL_NODE_CLASS(TkrSqlCommitTransaction, TkrCountingStatement)
    using TkrCountingStatement::TkrCountingStatement;
};

}  // namespace test

namespace {

using test::TkrCountingStatement;

// Turns each UTF-16 unit into one char, so it is right only for ASCII text such as the log lines
// compared here. It lets them be matched with std::regex and plain literals.
std::string Narrow(std::u16string_view aText) { return std::string(aText.begin(), aText.end()); }

// Statements check the thread's deadline before they run: these tests run without a limit.
class SqlBlockTest : public ::testing::Test {
  protected:
    // The deadline belongs to the calling thread, so a test that starts another thread has to set
    // it there as well.
    void SetUp() override { krSetThreadDeadline(0, true); }
};

// The new node gets the block as its parent and the block takes ownership, so the returned
// reference is good only while the block lives. The cast relies on AddStatement answering the node
// it was just given.
template <class T>
T& Add(TkrSqlStatementBlock& aBlock) {
    return static_cast<T&>(*aBlock.AddStatement(std::make_unique<T>(&aBlock)));
}

// Both counters start at -1, which cannot be mistaken for a real count, not even for 0 rows.
struct TRun {
    uint32_t Result = 0;
    int32_t First = -1;
    int32_t Second = -1;
};

// Takes the root node class so that a whole text and a nested statement block can both be run.
// Exceptions pass through to the caller, which MessageOf depends on.
TRun ExecuteBlock(TkrSqlRootNode& aBlock, TkrSqlContext& aContext) {
    TRun run;
    TkrAbstractCursor* cursor = nullptr;
    run.Result = aBlock.Execute(&aContext, false, cursor, run.First, run.Second);
    return run;
}

TEST_F(SqlBlockTest, StatementLogOfTwoStatements) {
    TkrSqlBlock block;
    block.SetLogging(true);
    Add<TkrCountingStatement>(block);
    Add<TkrCountingStatement>(block);
    TkrSqlContext context(nullptr, 0, nullptr);
    const TRun run = ExecuteBlock(block, context);
    EXPECT_EQ(run.Result, 0u);
    // Each statement reports 3 and 7, and so does the block: the counts of the two statements are
    // not added up to 6 and 14.
    EXPECT_EQ(run.First, 3);   // rows affected
    EXPECT_EQ(run.Second, 7);  // records read
    EXPECT_EQ(context.RowsAffected(), 3);
    EXPECT_EQ(context.RowsRead(), 7);
    const auto& lines = block.LogList()->Lines();
    // One version line, then four lines for each of the two statements: 1 + 2 * 4 = 9.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_TRUE(std::regex_match(Narrow(lines[0]), std::regex(R"(\[000000\] Engine version: 4\.5015 .+)")))
        << Narrow(lines[0]);
    // The four lines a statement logs, in order. The loop below picks the pattern by i % 4, so
    // lines[5] (i = 4) has to be the separator that opens the second statement.
    const char* perStatement[] = {R"(\[\d{6}\] ={62})", R"(\[\d{6}\] Executing STMT;)",
                                  R"(\[\d{6}\] Rows read:7 Affected:3)",
                                  R"(\[\d{6}\] Elapsed time \(ms\):\d+)"};
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_TRUE(std::regex_match(Narrow(lines[1 + i]), std::regex(perStatement[i % 4])))
            << Narrow(lines[1 + i]);
}

// Each statement's "now" is read where it first asks and stays that value for the whole statement; a
// later statement sees a later one; the block's start is its first statement's.
TEST_F(SqlBlockTest, StatementsSeeTheLocalTimesOfTheirStarts) {
    TkrSqlBlock block;
    std::vector<os::DateTime> seen;
    for (int i = 0; i < 2; ++i)
        Add<TkrCountingStatement>(block).OnRun = [&seen](TkrSqlContext* aContext) {
            // The first ask fixes the time of this statement; the ask after the sleep must still
            // give the same value. The sleep also puts the second statement measurably later than
            // the first.
            seen.push_back(aContext->StartDateTime());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(seen.back(), aContext->StartDateTime());
        };
    // The 45000.5 given here must not show up in the statements: the times they see have to lie
    // between before and after.
    TkrSqlContext context(nullptr, 45000.5, nullptr);
    // A block that has not run yet answers 0 as its start.
    EXPECT_EQ(0.0, block.StartDateTime());
    const os::DateTime before = os::Now();
    ExecuteBlock(block, context);
    const os::DateTime after = os::Now();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(block.StartDateTime(), seen[0]);
    EXPECT_EQ(os::DateOf(seen[0]), block.StartDate());
    EXPECT_EQ(os::TimeOf(seen[0]), block.StartTime());
    EXPECT_LE(before, seen[0]);
    // Times count in days, so milliseconds are divided by kMSecsPerDay. Asking for 19 ms after a
    // sleep of 20 leaves room for rounding.
    EXPECT_GE(seen[1] - seen[0], 19.0 / os::kMSecsPerDay);
    EXPECT_GE(after, seen[1]);
    // After the run the context still holds the time of the last statement, while the block holds
    // that of the first.
    EXPECT_EQ(seen[1], context.StartDateTime());
    // A start instant set by hand replaces the clock. The value goes from local time to UTC
    // milliseconds and has to come back unchanged.
    context.SetStartInstant(os::DateTimeToUnixMs(os::LocalTimeToUTC(45000.5)));
    EXPECT_EQ(45000.5, context.StartDateTime());
}

TEST_F(SqlBlockTest, LoggingSwitchesAndIndentation) {
    TkrSqlBlock block;
    // With logging off the text is dropped and no list is created for it.
    block.LogNormal(u"dropped while logging is off");
    EXPECT_EQ(block.LogList(), nullptr);
    // Verbose logging switches normal logging on too. It leaves two lines in the new list, the
    // version line and "Verbose=ON", so the texts logged below start at index 2.
    block.SetVerboseLogging(true);
    ASSERT_NE(block.LogList(), nullptr);
    EXPECT_TRUE(block.Logging());
    block.Indent();
    block.LogVerbose(u"inner");
    block.Outdent();
    block.Outdent();  // never below 0
    // An empty text still makes a line, holding a single blank. It also shows that the second
    // Outdent left the indentation at 0.
    block.LogNormal(u"");
    // Ends only the verbose lines: the list stays, and this call adds no line of its own.
    block.SetVerboseLogging(false);
    block.LogVerbose(u"not logged");
    const auto& lines = block.LogList()->Lines();
    ASSERT_EQ(lines.size(), 4u);
    // The first nine characters are the bracketed six-digit number and a blank, as in "[000000] ".
    EXPECT_EQ(Narrow(lines[1]).substr(9), "Verbose=ON");
    EXPECT_EQ(Narrow(lines[2]).substr(9), "  inner");
    EXPECT_EQ(Narrow(lines[3]).substr(9), " ");
    // The list is gone after this call, so lines must not be used any more.
    block.SetLogging(false);
    EXPECT_EQ(block.LogList(), nullptr);
}

TEST_F(SqlBlockTest, FeatureSwitchOverridesTheDefaultAndSaysSo) {
    TkrSqlBlock block;
    EXPECT_TRUE(block.FeatureEnabled(u"ChooseDriverTableBasedOnFilterOrTemp", true));
    block.SetVerboseLogging(true);
    // The key is in lower case on purpose: switches are found in any case, while the log line
    // shows the name as the caller spelled it. Setting the switches logs nothing; the line comes
    // with the first ask whose answer differs from its default.
    block.SetFeatureSwitches({{u"choosedrivertablebasedonfilterortemp", false}});
    EXPECT_FALSE(block.FeatureEnabled(u"ChooseDriverTableBasedOnFilterOrTemp", true));
    EXPECT_FALSE(block.FeatureEnabled(u"ChooseDriverTableBasedOnFilterOrTemp", false));
    const auto& lines = block.LogList()->Lines();
    ASSERT_EQ(lines.size(), 3u);  // only the first ask differed from its default
    EXPECT_EQ(Narrow(lines[2]).substr(9),
              "Optional setting \"ChooseDriverTableBasedOnFilterOrTemp\" explicitly changed to False");
}

TEST_F(SqlBlockTest, NonZeroResultStopsTheText) {
    TkrSqlBlock block;
    auto& first = Add<TkrCountingStatement>(block);
    auto& second = Add<TkrCountingStatement>(block);
    // A result other than 0 is not an exception: the block hands it back unchanged and leaves the
    // remaining statements alone.
    first.Result = 10756;
    TkrSqlContext context(nullptr, 0, nullptr);
    EXPECT_EQ(ExecuteBlock(block, context).Result, 10756u);
    EXPECT_EQ(first.Runs, 1);
    EXPECT_EQ(second.Runs, 0);
}

TEST_F(SqlBlockTest, DdlAfterBeginTransactionIsRefusedBeforeAnythingRuns) {
    TkrSqlBlock block;
    auto& begin = Add<test::TkrSqlBeginTransaction>(block);
    auto& ddl = Add<TkrCountingStatement>(block);
    ddl.Ddl = true;
    TkrSqlContext context(nullptr, 0, nullptr);
    EXPECT_EQ(test::MessageOf([&] { ExecuteBlock(block, context); }),
              u"DDL statements cannot execute while a transaction is active");
    // BEGIN stands before the DDL and would have run first, so a sum of 0 shows that the whole
    // text is checked before its first statement starts.
    EXPECT_EQ(begin.Runs + ddl.Runs, 0);
    // After a COMMIT the same DDL may run.
    TkrSqlBlock committed;
    Add<test::TkrSqlBeginTransaction>(committed);
    Add<test::TkrSqlCommitTransaction>(committed);
    Add<TkrCountingStatement>(committed).Ddl = true;
    // Runs in the context of the refused text, so a refusal must not leave a transaction or other
    // state behind in it.
    EXPECT_EQ(ExecuteBlock(committed, context).Result, 0u);
}

TEST_F(SqlBlockTest, SchemaChangeIsFoundInNestedStatementsOnly) {
    // A statement changes the schema through itself or through a statement nested in it at any depth;
    // a nested statement that changes nothing does not count.
    TkrSqlBlock block;
    TkrCountingStatement& plain = Add<TkrCountingStatement>(block);
    // The nested nodes are linked to their statement only by the parent given to the constructor.
    // They are locals declared after the block, so they are destroyed before the statements they
    // hang under.
    TkrCountingStatement quiet(&plain);
    TkrCountingStatement& holder = Add<TkrCountingStatement>(block);
    TkrCountingStatement middle(&holder);
    // Two levels below holder (holder, middle, ddl), which makes the search go deeper than direct
    // children.
    TkrCountingStatement ddl(&middle);
    ddl.Ddl = true;
    Add<TkrCountingStatement>(block);
    EXPECT_FALSE(block.ChangesSchemaAt(0));
    EXPECT_TRUE(block.ChangesSchemaAt(1));
    EXPECT_FALSE(block.ChangesSchemaAt(2));
    EXPECT_TRUE(block.ContainsSchemaChange());

    // Before the changing statement runs the others let go of their tables, and the text ends unbound.
    TkrSqlContext context(nullptr, 0, nullptr);
    EXPECT_EQ(ExecuteBlock(block, context).Result, 0u);
    // Once before holder runs its schema change and once at the end of the text. Holder itself is
    // spared the first round and ends with 1.
    EXPECT_EQ(plain.Unbinds, 2);
    EXPECT_EQ(holder.Unbinds, 1);
    EXPECT_EQ(static_cast<TkrCountingStatement*>(block.Statement(2))->Unbinds, 2);

    TkrSqlBlock unchanged;
    TkrCountingStatement& only = Add<TkrCountingStatement>(unchanged);
    TkrCountingStatement nested(&only);
    EXPECT_FALSE(unchanged.ContainsSchemaChange());
}

TEST_F(SqlBlockTest, LeaveIterateAndReturnWorkThroughTheScopes) {
    // ITERATE inside BEGIN ... END inside a loop: the block ends and the loop goes on with its next pass.
    for (const bool leave : {false, true}) {
        TkrSqlBlock root;
        // The statement under test sits in a compound inside the root, so leaving it has to pass
        // through the compound's own scope.
        auto& compound = Add<TkrSqlStatementBlock>(root);
        if (leave)
            Add<TkrSqlBreakStatement>(compound);
        else
            Add<TkrSqlContinueStatement>(compound);
        auto& after = Add<TkrCountingStatement>(compound);
        // A loop pushes a scope per pass and asks after the body whether LEAVE broke it.
        TkrSqlContext context(nullptr, 0, nullptr);
        // Plays the part of a loop statement by hand. Three passes are the upper bound, so ITERATE
        // has to use them all.
        int passes = 0;
        bool left = false;
        while (passes < 3 && !left) {
            ++passes;
            // A new scope for each pass, so a break flag never carries over from an earlier one.
            TkrSqlExecScope pass(estLoop);
            context.PushExecScope(pass);
            context.SetEndPC(1);
            while (context.Next()) ExecuteBlock(compound, context);
            // The context was handed the local scope itself, so it has to let go of it before the
            // pass ends. The flag is read from the local object and is still there after the pop.
            context.PopExecScope();
            left = pass.FBreakCalled;
        }
        EXPECT_EQ(after.Runs, 0);
        // LEAVE sets left in the first pass and the loop condition stops there; ITERATE only cuts
        // the body short, so the count reaches 3.
        EXPECT_EQ(passes, leave ? 1 : 3);
        EXPECT_EQ(left, leave);
    }
    // Without a loop they raise the context's errors; RETURN ends a block run directly (a routine body).
    struct Case {
        // Picks the statement put before the counting one: 0 for BREAK, 1 for CONTINUE, 2 for
        // RETURN.
        int Kind;
        std::u16string Message;
    };
    const Case cases[] = {{0, u"BREAK may not appear outside loops"},
                          {1, u"CONTINUE may not appear outside loops"},
                          {2, u"(nothing raised)"}};
    for (const Case& c : cases) {
        TkrSqlBlock root;
        auto& compound = Add<TkrSqlStatementBlock>(root);
        if (c.Kind == 0) Add<TkrSqlBreakStatement>(compound);
        if (c.Kind == 1) Add<TkrSqlContinueStatement>(compound);
        if (c.Kind == 2) Add<TkrSqlRETURN>(compound);
        auto& after = Add<TkrCountingStatement>(compound);
        TkrSqlContext context(nullptr, 0, nullptr);
        EXPECT_EQ(test::MessageOf([&] { ExecuteBlock(root, context); }), c.Message);
        EXPECT_EQ(after.Runs, 0);
        // The scopes must be popped also when an exception leaves the block, or the context could
        // not be used again.
        EXPECT_FALSE(context.HasExecScope());
    }
}

TEST_F(SqlBlockTest, SecondThreadIsRefusedWhileTheTextRuns) {
    TkrSqlBlock block;
    std::u16string refused;
    // Marks the block as in use by this thread without running anything, which keeps the test free
    // of timing.
    block.snBeginUse();
    std::thread other([&] {
        TkrSqlContext context(nullptr, 0, nullptr);
        krSetThreadDeadline(0, true);
        // An exception that left the thread function would end the process, so the message is
        // carried out in refused. Reading it after join needs no lock.
        try {
            ExecuteBlock(block, context);
        } catch (const os::Exception& e) {
            refused = e.Message();
        }
    });
    other.join();
    block.snEndUse();
    EXPECT_EQ(refused, u"slcBeginUse called by a different thread on an already in use lock container");
}

TEST_F(SqlBlockTest, ParametersLiveWithTheBlock) {
    TkrSqlBlock block;
    auto& statement = Add<TkrCountingStatement>(block);
    // No parameter has been counted yet, so even index 0 is refused.
    EXPECT_EQ(test::MessageOf([&] { block.SetParameter(0, os::Variant(1), nullptr, TkrFieldType{}); }),
              u"Error: Attempt to set parameter on non-parameterized query");
    // The statement passes its count on to the block: two calls make the indexes 0 and 1 valid.
    statement.IncParmCount();
    statement.IncParmCount();
    EXPECT_EQ(statement.GetParameters(), 2);
    EXPECT_EQ(statement.GetParmPtr(1), nullptr);
    // Counting alone is not enough to read: until a first value is set, the block answers as if it
    // had no parameters.
    EXPECT_EQ(test::MessageOf([&] { block.GetParameter(0); }),
              u"Error: Attempt to get parameter on non-parameterized query");
    block.SetParameter(1, os::Variant(42), nullptr, TkrFieldType{});
    ASSERT_NE(statement.GetParmPtr(1), nullptr);
    EXPECT_EQ(block.GetParameter(1), os::Variant(42));
    // Index 2 is one past the last of two parameters. Only the fact that it raises is checked, not
    // the text.
    EXPECT_NE(test::MessageOf([&] { block.SetParameter(2, os::Variant(1), nullptr, TkrFieldType{}); }),
              u"(nothing raised)");
    // A statement outside a compiled text has no parameters.
    TkrSqlStatementBlock alone(nullptr);
    EXPECT_EQ(alone.GetParameters(), 0);
    EXPECT_EQ(alone.GetParmPtr(0), nullptr);
}

TEST_F(SqlBlockTest, StatementBlockStreamsAndClones) {
    TkrSqlBlock block;
    auto& compound = Add<TkrSqlStatementBlock>(block);
    compound.SetAtomic(true);
    Add<TkrSqlBreakStatement>(compound);
    Add<TkrSqlRETURN>(compound);
    // Writes the compound to a stream and reads it back under the same block; Clone below is a
    // second way to copy, so the atomic flag is checked for both.
    std::unique_ptr<TkrSqlNode> read = test::StreamedCopy(compound, &block);
    ASSERT_TRUE(read->Is<TkrSqlStatementBlock>());
    auto& copy = static_cast<TkrSqlStatementBlock&>(*read);
    EXPECT_TRUE(copy.Atomic());
    EXPECT_TRUE(copy.Equals(compound));
    // Each statement is followed by "; ", the last one included.
    EXPECT_EQ(Narrow(copy.ToString()), "BREAK; RETURN; ");
    std::unique_ptr<TkrSqlNode> clone = compound.Clone(&block);
    EXPECT_TRUE(clone->Equals(compound));
    EXPECT_TRUE(static_cast<TkrSqlStatementBlock&>(*clone).Atomic());  // a copy stays atomic
}

TEST_F(SqlBlockTest, SimplificationSkipsSwitchedOffStatementsAndLogsItsLoops) {
    TkrSqlBlock block;
    block.SetVerboseLogging(true);
    auto& changing = Add<TkrCountingStatement>(block);
    auto& skipped = Add<TkrCountingStatement>(block);
    auto& stable = Add<TkrCountingStatement>(block);
    // Rewrites is the number of changes a statement still has to make, and each simplification
    // that changes it uses one up. With 2, the first call logs loops 1 and 2 and then finds
    // nothing more to do.
    changing.Rewrites = 2;
    skipped.Rewrites = 1;
    skipped.SetAllowSimplification(false);
    TkrSqlContext context(nullptr, 0, nullptr);
    EXPECT_TRUE(block.Simplify(&context));
    EXPECT_FALSE(block.Simplify(&context));
    // Still 1: the switched-off statement was never asked, and it leaves no "Simplifying" line in
    // the log either.
    EXPECT_EQ(skipped.Rewrites, 1);
    EXPECT_EQ(stable.Rewrites, 0);
    std::vector<std::string> texts;
    for (const auto& line : block.LogList()->Lines()) texts.push_back(Narrow(line).substr(9));
    // Expected after the version line and "Verbose=ON", hence the offset of 2. The first statement
    // takes two loops, the skipped one is absent, and the last one reports no change.
    const std::vector<std::string> firstPass = {" ",
                                                " ",
                                                "Simplifying: STMT;",
                                                "Simplification Loop 1",
                                                "New form:STMT;",
                                                " ",
                                                "Simplification Loop 2",
                                                "New form:STMT;",
                                                " ",
                                                " ",
                                                "Simplifying: STMT;",
                                                "  no change",
                                                " ",
                                                " "};
    // Has to stop the test when lines are lacking, since the iterators below would run past the
    // end. More lines are allowed because the second call may log too.
    ASSERT_GE(texts.size(), 2 + firstPass.size());
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 2,
                                       texts.begin() + 2 + static_cast<std::ptrdiff_t>(firstPass.size())),
              firstPass);
}

// A simplification that changed the statements, each walked after the last change, leaves them settled:
// the next call in that context answers no change without walking them. Another context, statements
// unbound in between, or a statement walked before a later one changed, are walked again.
TEST_F(SqlBlockTest, SettledStatementsAreWalkedAgainOnlyWhenTheyMayHaveChanged) {
    enum class Between { Nothing, OtherContext, Unbind };
    const struct {
        const char* Name;
        size_t Changing;  // the statement rewritten once
        Between Step;     // done after the first call
        int Walks;        // of each statement by the second call
    } cases[] = {
        {"settled", 0, Between::Nothing, 0},
        {"another context", 0, Between::OtherContext, 1},
        {"unbound", 0, Between::Unbind, 1},
        {"walked before the change", 1, Between::Nothing, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TkrSqlBlock block;
        // Braced initializers are evaluated from left to right, so index 0 is the first statement
        // of the block.
        TkrCountingStatement* statements[] = {&Add<TkrCountingStatement>(block),
                                              &Add<TkrCountingStatement>(block)};
        // With c.Changing = 1 the first statement is walked before the second one changes, so it
        // is not settled and the next call walks both again.
        statements[c.Changing]->Rewrites = 1;
        TkrSqlContext context(nullptr, 0, nullptr);
        TkrSqlContext other(nullptr, 0, nullptr);
        EXPECT_TRUE(block.Simplify(&context));
        // Taken after the first call, so the differences below count the walks of the second call
        // alone.
        const int before[] = {statements[0]->Simplifies, statements[1]->Simplifies};
        if (c.Step == Between::Unbind) block.Unbind();
        // Answers no change in all four cases, as the one rewrite is used up; only the walk counts
        // tell them apart.
        EXPECT_FALSE(block.Simplify(c.Step == Between::OtherContext ? &other : &context));
        EXPECT_EQ(statements[0]->Simplifies - before[0], c.Walks);
        EXPECT_EQ(statements[1]->Simplifies - before[1], c.Walks);
    }
}

TEST_F(SqlBlockTest, QualifyColumnsNamesTheTableOfUnqualifiedReferences) {
    TkrSqlBlock block;
    auto& ret = Add<TkrSqlRETURN>(block);
    auto reference = std::make_unique<TkrSqlFieldRef>(&ret);
    reference->SetFieldNameStr(u"A");
    // The parent is a plain pointer to the outer reference. It stays right when the unique_ptr is
    // moved into the statement, because the node itself does not move.
    auto qualified = std::make_unique<TkrSqlFieldRef>(reference.get());
    qualified->SetFieldNameStr(u"B");
    qualified->SetTableNameStr(u"U");
    reference->AddArg(std::move(qualified));
    ret.FCondExp = std::move(reference);
    auto& top = static_cast<TkrSqlFieldRef&>(*ret.FCondExp);
    // An empty table name leaves the reference unqualified, so a later call can still name its
    // table.
    ret.QualifyColumns(u"");
    EXPECT_EQ(top.TableNameStr(), u"");
    ret.QualifyColumns(u"T");
    EXPECT_EQ(top.TableNameStr(), u"T");
    // The inner reference already names U and keeps it; only references without a table take T.
    EXPECT_EQ(static_cast<TkrSqlFieldRef*>(top.GetArg(0))->TableNameStr(), u"U");
}

}  // namespace
}  // namespace kr
