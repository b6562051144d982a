// Compiled texts run against a local engine: the #OPT, #T and NO_PROCESSING rules of the block and the
// effect of SET PASSWORDS on the session.
#include <gtest/gtest.h>

#include <string>

#include "engine/server/server_session.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/parser/sql_parser.h"
#include "engine/sql/parser/sql_tokenizer.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/sql_test_support.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_flow_statements.h"
#include "engine/sql/tree/sql_set_passwords.h"
#include "engine/sql/tree/tree_test_support.h"
#include "engine/storage/deadline.h"

namespace kr {
namespace {

using TkrProbeStatement = test::TkrCountingStatement;

std::string Narrow(std::u16string_view aText) { return std::string(aText.begin(), aText.end()); }

// A stand-in of the CREATE statements' base class, which the builder knows by name.
class TkrSqlCREATE : public test::TkrTestStatement {
  public:
    using test::TkrTestStatement::TkrTestStatement;
    static const TkrSqlNodeClass& StaticClass() noexcept {
        static const TkrSqlNodeClass info(u"TkrSqlCREATE", &test::TkrTestStatement::StaticClass(), nullptr);
        return info;
    }
    const TkrSqlNodeClass& ClassType() const noexcept override { return StaticClass(); }
};

// Builds the one statement of aText under aParent, as the rule of a statement list would.
void BuildUnder(std::u16string_view aText, TkrSqlNode* aParent) {
    // The tokens point into this copy, so it is declared first and outlives the tokenizer, the
    // parser and the builder. A failed ASSERT below returns without an exception, so a caller that
    // looks only for a message would see none.
    const std::u16string text(aText);
    std::unique_ptr<TTokenList> tokens;
    TkrSQLTokenizer tokenizer;
    ASSERT_TRUE(tokenizer.Tokenize(text.data(), text.size(), false, false, tokens));
    TkrSQLParser parser(tokens.get());
    ASSERT_TRUE(parser.Parse());
    TkrSqlBuilder builder(parser, TkrSqlBuilderRules::Get());
    // The codes of the text's frame: no block switch, a first list element that is present, no statement
    // switch.
    EXPECT_EQ(builder.Code(), 0);
    EXPECT_EQ(builder.Code(), 1);
    EXPECT_EQ(builder.Code(), 1);
    EXPECT_EQ(builder.Code(), 0);
    // The four reads above use up the codes of the frame, and Statement goes on with the next one.
    // One read too few or too many would make it take a frame code for a rule of the statement.
    builder.Statement(aParent);
}

// Moves only when a test sets it, so time left comes out exact and does not depend on the speed of
// the machine.
uint64_t gFakeTicks = 0;
uint64_t FakeTicks() noexcept { return gFakeTicks; }

// Runs compiled texts with the session and database of the base fixture. A test calls Compile,
// keeps the returned text alive for as long as it uses the probe, and then runs the block through
// Execute, or directly when it needs the error message. The probe records what happened around it:
// how often it ran, the time left, the no-processing count and the unbinds.
class SqlTextExecutionTest : public test_sql::SqlEngineFixture {
  protected:
    SqlTextExecutionTest() {
        Statement = NewStatement();
        Proxy = krAcquireDatabaseProxy(Db, Sql->LCID(), dmDisabled);
    }
    ~SqlTextExecutionTest() override {
        // Teardown goes in the reverse order of the constructor: the proxy first, then the
        // statement.
        krReleaseDatabaseProxy(Proxy);
        if (Statement != nullptr) Statement->Free();
    }

    // Compiles aText, appends a probe statement and makes the fixture's statement its owner.
    std::unique_ptr<TkrSqlCompiledText> Compile(std::u16string_view aText, TkrProbeStatement*& aProbe) {
        auto compiled = krCompileSql(aText);
        TkrSqlBlock& block = compiled->Block();
        // The block owns the probe and aProbe only points to it, so the pointer is good while the
        // returned text lives. The probe is added after the statements of the text, so Runs stays
        // 0 when one of them fails.
        aProbe =
            static_cast<TkrProbeStatement*>(block.AddStatement(std::make_unique<TkrProbeStatement>(&block)));
        // Through this owner the ::session:: and ::database:: switches reach the objects whose
        // options they change.
        block.SetOwnerStatement(Statement, Proxy.get());
        block.SetDatabase(Proxy.get());
        return compiled;
    }

    // Executes the block; answers the engine code it raised (0 when none).
    uint32_t Execute(TkrSqlBlock& aBlock) {
        TkrSqlContext context(Proxy.get(), os::Now(), nullptr);
        TkrAbstractCursor* cursor = nullptr;
        int32_t affected = 0;
        int32_t read = 0;
        try {
            return aBlock.Execute(&context, false, cursor, affected, read);
        } catch (const EkrBaseException& e) {
            // An exception without a code is answered as 1, to keep it apart from success; the
            // refusal of DDL in an open transaction shows up this way.
            return e.GetErrorCode() == 0 ? 1 : e.GetErrorCode();
        }
    }

    std::u16string SessionOption(std::u16string_view aName) {
        std::u16string value;
        auto* session = dynamic_cast<TkrExtendableServerObject*>(Session);
        // Any code other than 0 reads as "(absent)", which tells an option that is not set from
        // one set to an empty value.
        return session->OptionGet(aName, value) == 0 ? value : u"(absent)";
    }

    std::vector<std::u16string> SessionPasswords() {
        // The cast is unchecked: the fixture's session has to be a TkrServerSession.
        return static_cast<TkrServerSession*>(Session)->ssBuildPasswords(u"", u"", u"");
    }

    // A raw pointer, because the statement is released through its own Free and not by delete.
    TkrAbstractStatement* Statement = nullptr;
    TkrSqlDatabaseProxyRef Proxy;
};

TEST_F(SqlTextExecutionTest, OptionSwitchesSetAndClearOptionsOfTheirOwner) {
    TkrProbeStatement* probe = nullptr;
    // One text writes to two owners, the session and the database. ::Database:: also shows that
    // the group name is matched without regard to case.
    auto set =
        Compile(u"#OPT ::session::NONSTRICTASSIGNMENT = '1' #OPT ::Database::AUTOCOMMITONDDL = '0'", probe);
    EXPECT_EQ(Execute(set->Block()), 0u);
    EXPECT_EQ(probe->Runs, 1);
    EXPECT_EQ(Narrow(SessionOption(u"NONSTRICTASSIGNMENT")), "1");
    std::u16string value;
    EXPECT_EQ(Db->OptionGet(u"AUTOCOMMITONDDL", value), 0u);
    EXPECT_EQ(Narrow(value), "0");
    auto clear = Compile(u"#OPT ::session::NONSTRICTASSIGNMENT", probe);
    EXPECT_EQ(Execute(clear->Block()), 0u);
    EXPECT_EQ(Narrow(SessionOption(u"NONSTRICTASSIGNMENT")), "(absent)");
}

TEST_F(SqlTextExecutionTest, OptionSwitchRefusalsRunNoStatement) {
    const std::u16string texts[] = {
        u"#OPT ::server::X = '1'",
        // Options outside the list need an administrator; without a security monitor no session is one.
        u"#OPT ::session::PRIORITY_REDUCTION_TIMEOUT = '1'",
        u"#OPT ::transcontext::_CurrentClientInfo",
    };
    for (const std::u16string& text : texts) {
        TkrProbeStatement* probe = nullptr;
        auto compiled = Compile(text, probe);
        // Switches are applied before the first statement, so a refused one stops the whole text
        // and the probe never runs.
        EXPECT_EQ(Execute(compiled->Block()), 8712u) << Narrow(text);
        EXPECT_EQ(probe->Runs, 0) << Narrow(text);
    }
    EXPECT_EQ(Narrow(SessionOption(u"PRIORITY_REDUCTION_TIMEOUT")), "(absent)");
    // A block without an owning statement has no option owner at all.
    TkrProbeStatement* probe = nullptr;
    auto orphan = Compile(u"#OPT ::session::NONSTRICTASSIGNMENT = '1'", probe);
    // Compile has just set an owner. Taking it away leaves a switch that is accepted elsewhere
    // without a session to write to.
    orphan->Block().SetOwnerStatement(nullptr, nullptr);
    EXPECT_EQ(Execute(orphan->Block()), 8712u);
}

TEST_F(SqlTextExecutionTest, TimeoutSwitchOnlyShortensTheDeadline) {
    // The tick source is shared beyond this test, so the previous one is kept and put back at the
    // end.
    const TkrTickSource previous = krSetDeadlineTickSource(&FakeTicks);
    gFakeTicks = 100000;
    struct Case {
        uint32_t ServerMs;  // 0: no limit
        std::u16string Text;
        uint32_t Seen;  // time left while the statement runs (0: no limit)
    };
    // The shorter limit wins, and 0 sets no limit on either side: 200 under 1000 gives 200, 5000
    // under 1000 stays at 1000, and 200 without a server limit gives 200. With the largest #T,
    // 4294967295, the sum with the tick count must not wrap round and come out shorter than 1000.
    const Case cases[] = {
        {1000, u"#T 0", 1000}, {1000, u"#T 5000", 1000}, {1000, u"#T 200", 200},
        {0, u"#T 200", 200},   {0, u"#T 0", 0},          {1000, u"#T 4294967295", 1000},
    };
    for (const Case& c : cases) {
        // Set afresh for each case, so that none starts from the deadline the one before it left.
        krSetThreadDeadline(c.ServerMs, true);
        TkrProbeStatement* probe = nullptr;
        auto compiled = Compile(c.Text, probe);
        EXPECT_EQ(Execute(compiled->Block()), 0u);
        EXPECT_EQ(probe->TimeLeft, c.Seen) << Narrow(c.Text) << " under " << c.ServerMs;
    }
    // The checks in the loop are EXPECT, which go on after a failure, so a wrong value does not
    // skip this restore.
    krSetDeadlineTickSource(previous);
    krSetThreadDeadline(0, true);
}

TEST_F(SqlTextExecutionTest, NoProcessingOptionCountsAndUnbindsInEveryCase) {
    TkrProbeStatement* probe = nullptr;
    auto compiled = Compile(u"#OPT ::statement::NO_PROCESSING = '1'", probe);
    EXPECT_EQ(Execute(compiled->Block()), 0u);
    EXPECT_EQ(probe->NoProcessing, 1);
    EXPECT_EQ(probe->Unbinds, 1);
    // The count was 1 while the probe ran and has to be back at 0; a remainder would keep later
    // statements from processing.
    EXPECT_EQ(krSqlNoProcessingCount(), 0);
    // Any value other than exactly "1" leaves it off.
    auto off = Compile(u"#OPT ::statement::NO_PROCESSING = '11'", probe);
    EXPECT_EQ(Execute(off->Block()), 0u);
    EXPECT_EQ(probe->NoProcessing, 0);
    EXPECT_EQ(probe->Unbinds, 0);
}

TEST_F(SqlTextExecutionTest, AtomicBlockInsideAnExplicitTransactionIsRefused) {
    TkrProbeStatement* probe = nullptr;
    auto compiled = Compile(u"BEGIN ATOMIC LEAVE; END", probe);
    Proxy->SetExplicitTransInProgress(true);
    // Run directly and not through Execute, which answers only a code, while the message is what
    // is compared here.
    TkrSqlContext context(Proxy.get(), os::Now(), nullptr);
    TkrAbstractCursor* cursor = nullptr;
    int32_t affected = 0, read = 0;
    try {
        compiled->Block().Execute(&context, false, cursor, affected, read);
        ADD_FAILURE() << "ran";
    } catch (const EkrInternalSQLException& e) {
        EXPECT_EQ(
            Narrow(e.GetErrorString()),
            "Error on ATOMIC request. Explicit transaction already in progress - nested transactions are "
            "not supported");
    }
    EXPECT_EQ(probe->Runs, 0);
    EXPECT_FALSE(Proxy->ExplicitTransInProgress());  // the text's failure rolled the transaction back
}

TEST_F(SqlTextExecutionTest, SetPasswordsChangesTheSessionsList) {
    auto compiled = krCompileSql(u"SET PASSWORDS ADD 'one', 'it''s'; SET PASSWORDS REMOVE 'one'");
    TkrSqlBlock& block = compiled->Block();
    ASSERT_EQ(block.StatementCount(), 2);
    auto& add = static_cast<TkrSqlSetPasswords&>(*block.Statement(0));
    auto& remove = static_cast<TkrSqlSetPasswords&>(*block.Statement(1));
    // Each password prints as *** whatever its length, so the text gives away only how many there
    // are.
    EXPECT_EQ(Narrow(add.ToString()), "SET PASSWORDS ADD '***', '***'");
    EXPECT_EQ(Narrow(remove.ToString()), "SET PASSWORDS REMOVE '***'");
    EXPECT_EQ(Narrow(block.ToString()), "SET PASSWORDS ADD '***', '***';SET PASSWORDS REMOVE '***';");
    // Prepared: the statements at the head of the text act on the session; bound: they act again.
    EXPECT_EQ(add.ExecuteDirect(Db), 0u);
    EXPECT_EQ(remove.ExecuteDirect(Db), 0u);
    // ADD puts in one and it's, the doubled quote standing for a single one; REMOVE takes out one,
    // and it's remains.
    EXPECT_EQ(SessionPasswords(), std::vector<std::u16string>{u"it's"});
    block.BindDatabase(Proxy.get(), nullptr);
    EXPECT_EQ(SessionPasswords(), std::vector<std::u16string>{u"it's"});
    // A refusal of the session is reported: prepared, as its code; bound, raised.
    auto again =
        krCompileSql(u"SET PASSWORDS ADD 'it''s'; SET PASSWORDS REMOVE 'never'; SET PASSWORDS ADD ''");
    auto& dupe = static_cast<TkrSqlSetPasswords&>(*again->Block().Statement(0));
    auto& missing = static_cast<TkrSqlSetPasswords&>(*again->Block().Statement(1));
    auto& empty = static_cast<TkrSqlSetPasswords&>(*again->Block().Statement(2));
    // Each statement runs on its own, so one refusal does not hide the next: a password already in
    // the list gives 10009, removing one that is not there 8712, and adding an empty one 9986.
    EXPECT_EQ(dupe.ExecuteDirect(Db), 10009u);
    EXPECT_EQ(missing.ExecuteDirect(Db), 8712u);
    EXPECT_EQ(empty.ExecuteDirect(Db), 9986u);
    empty.SetDatabase(Proxy.get());
    try {
        empty.Bind(true, nullptr);
        ADD_FAILURE() << "bound";
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), 9986u);
    }
    // SET PASSWORDS alone removes them all.
    auto all = krCompileSql(u"SET PASSWORDS");
    auto& removeAll = static_cast<TkrSqlSetPasswords&>(*all->Block().Statement(0));
    EXPECT_EQ(removeAll.Mode(), spRemoveAll);
    EXPECT_EQ(removeAll.ExecuteDirect(Db), 0u);
    EXPECT_TRUE(SessionPasswords().empty());
}

TEST_F(SqlTextExecutionTest, SetPasswordsModesFromText) {
    struct Case {
        std::u16string Text;
        TkrSqlSetPasswordsMode Mode;
        std::size_t Count;
        std::string Shown;
    };
    // The word after PASSWORDS picks the mode. Without one, a list replaces the session's
    // passwords and no list removes them all. Keywords are read in any case and printed in upper
    // case, as the third row shows.
    const Case cases[] = {
        {u"SET PASSWORDS", spRemoveAll, 0, "SET PASSWORDS"},
        {u"SET PASSWORDS 'a', 'b'", spReplaceWithList, 2, "SET PASSWORDS '***', '***'"},
        {u"set passwords add 'a'", spAddList, 1, "SET PASSWORDS ADD '***'"},
        {u"SET PASSWORDS REMOVE 'a', 'b', 'c'", spRemoveList, 3, "SET PASSWORDS REMOVE '***', '***', '***'"},
    };
    for (const Case& c : cases) {
        auto compiled = krCompileSql(c.Text);
        auto& statement = static_cast<TkrSqlSetPasswords&>(*compiled->Block().Statement(0));
        EXPECT_EQ(statement.Mode(), c.Mode) << Narrow(c.Text);
        EXPECT_EQ(statement.Passwords().size(), c.Count) << Narrow(c.Text);
        EXPECT_EQ(Narrow(statement.ToString()), c.Shown);
    }
}

TEST_F(SqlTextExecutionTest, DdlInsideAnOpenTransaction) {
    // Without AUTOCOMMITONDDL the text fails before anything runs.
    TkrProbeStatement* probe = nullptr;
    auto refused = Compile(u"", probe);
    // The empty text yields no statement, so the probe is the only one and its DDL mark alone
    // decides the outcome.
    probe->Ddl = true;
    ASSERT_EQ(Proxy->StartTransaction(false, false, false), 0u);
    EXPECT_EQ(Execute(refused->Block()), 1u);
    EXPECT_EQ(probe->Runs, 0);
    // With it the transaction is committed, the statement runs and a new transaction is started.
    auto committing = Compile(u"#OPT ::statement::AUTOCOMMITONDDL = '1'", probe);
    probe->Ddl = true;
    // Starts as true, so the test also fails if the callback is never called. The callback samples
    // the state from inside the statement, after the commit and before the new start.
    bool inTransactionWhileRunning = true;
    probe->OnRun = [&](TkrSqlContext*) { inTransactionWhileRunning = Proxy->InTransaction(); };
    EXPECT_EQ(Execute(committing->Block()), 0u);
    EXPECT_EQ(probe->Runs, 1);
    EXPECT_FALSE(inTransactionWhileRunning);
    EXPECT_TRUE(Proxy->InTransaction());
    // The block opened this transaction and leaves it open, so the test has to end it.
    Proxy->AbortTransaction();
}

TEST_F(SqlTextExecutionTest, NestedBlockMustEndTheTransactionItStarted) {
    for (const bool nested : {true, false}) {
        TkrProbeStatement* probe = nullptr;
        auto compiled = Compile(u"BEGIN LEAVE; END", probe);
        TkrSqlBlock& block = compiled->Block();
        auto& compound = static_cast<TkrSqlStatementBlock&>(*block.Statement(0));
        // The LEAVE was needed only to get a compound block out of the text. A probe that opens an
        // explicit transaction and does not end it takes its place.
        compound.Clear();
        auto& opener = static_cast<TkrProbeStatement&>(
            *compound.AddStatement(std::make_unique<TkrProbeStatement>(&compound)));
        opener.OnRun = [&](TkrSqlContext*) { Proxy->SetExplicitTransInProgress(true); };
        compound.SetDatabase(Proxy.get());
        TkrSqlContext context(Proxy.get(), os::Now(), nullptr);
        TkrSqlExecScope outer(estBlock);
        // The pushed scope is what makes the compound count as nested. outer is a local, so it
        // must be popped before it goes out of scope, after an error too, which is why the pop
        // follows the catch.
        if (nested) context.PushExecScope(outer);
        TkrAbstractCursor* cursor = nullptr;
        int32_t read = 0, affected = 0;
        std::string error = "(ran)";
        try {
            compound.Execute(&context, false, cursor, read, affected);
        } catch (const EkrInternalSQLException& e) {
            error = Narrow(e.GetErrorString());
        }
        if (nested) context.PopExecScope();
        // Nested it fails; as a routine's body (no scope pushed) it is accepted.
        EXPECT_EQ(error, nested
                             ? "A transaction started with BEGIN TRANSACTION must be explicitly committed or "
                               "rolled back"
                             : "(ran)");
        // The accepted pass leaves the flag set, so it is cleared before the proxy is used again
        // or released.
        Proxy->SetExplicitTransInProgress(false);
    }
}

TEST_F(SqlTextExecutionTest, SetPasswordsIsRefusedInStoredBodies) {
    // A stored routine keeps its compiled body: a password in it would be stored with it.
    test::TkrTestStatement create(nullptr);
    EXPECT_EQ(Narrow(test::MessageOf([&] { BuildUnder(u"SET PASSWORDS ADD 'x'", &create); })),
              "(nothing raised)");
    TkrSqlCREATE routine(nullptr);
    TkrSqlStatementBlock body(&routine);
    // The direct parent here is an ordinary block and the CREATE sits one level higher, so the
    // refusal shows that the builder looks past the parent.
    EXPECT_EQ(Narrow(test::MessageOf([&] { BuildUnder(u"SET PASSWORDS ADD 'x'", &body); })),
              "SET PASSWORDS is not allowed in the body of a stored routine, trigger or view");
}

}  // namespace
}  // namespace kr
