// Triggers from SQL text against a local engine: CREATE and DROP TRIGGER with their catalog rows and
// refusals, and the triggers firing on the writes of server cursors.
#include "engine/sql/routines/triggers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/foundation/memory_stream.h"
#include "engine/server/server_base_cursor.h"
#include "engine/server/server_database.h"
#include "engine/sql/ddl/ddl_catalog.h"
#include "engine/sql/ddl/ddl_test_support.h"
#include "engine/sql/routines/stored_routine_resolver.h"
#include "engine/sql/routines/trigger_firing.h"
#include "engine/sql/tree/psm_stream.h"

namespace kr {
namespace {

using namespace kr::test_sql;
using Lines = std::vector<std::string>;
// RaisedMessage answers this same text when its callable throws nothing. The comparisons have a
// std::u16string on one side, so they compare the characters and not the pointers.
constexpr const char16_t* kOk = u"(nothing raised)";

class TriggerTest : public DdlFixture {
  protected:
    // The monitor gets both engines before it is activated, and the two tables exist before any
    // test body runs. Failures use EXPECT because gtest's ASSERT macros return from the function,
    // which a constructor does not allow.
    TriggerTest() {
        Proxy = krAcquireDatabaseProxy(Db, 2048, dmPersistant);
        Monitor = krNewComponent<TkrSqlTriggerMonitor>();
        Monitor->SetServerEngine(Engine.get());
        Monitor->SetSqlEngine(Sql.get());
        Monitor->SetActive(true);
        EXPECT_EQ(Run(u"CREATE TABLE t (a INT, b INT, c INT)"), kOk);
        EXPECT_EQ(Run(u"CREATE TABLE log (x VARCHAR(20))"), kOk);
    }
    // Runs before the base fixture is torn down, so the engine the monitor is attached to still
    // exists while it is switched off and released.
    ~TriggerTest() override {
        Monitor->SetActive(false);
        Monitor.reset();
    }
    // One string per row with the columns joined by commas, such as "1,0,0". The tests on log rely
    // on the rows coming back in the order they were written.
    Lines All(std::u16string_view aTable) { return Rows(*Open(aTable)); }
    // How running aText ends: the message it raised, or for a failure code it answered the text that went
    // with the code; "(nothing raised)" on success.
    std::u16string Outcome(std::u16string_view aText) {
        // Stays 0 when Execute throws before it answers, so a raised message is never mixed up
        // with a failure code.
        uint32_t code = 0;
        const std::u16string raised = RaisedMessage([&] { code = Execute(aText); });
        // Three endings: a raised message is returned as it is, code 0 without a message gives
        // kOk, and a nonzero code without a message gives the thread's error text. Run alone would
        // not tell the last two apart by text.
        return raised != kOk || code == 0 ? raised : ThreadErrorText();
    }
    std::u16string Target(std::u16string_view aTrigger) {
        std::u16string target, description, source;
        // "-" stands for "no such trigger", so a test can check absence and the target table with
        // the same comparison.
        if (!Proxy->PsmDictionary()->QueryInfo(ckTrigger, aTrigger, target, description, source)) return u"-";
        return target;
    }
    // Reads the catalog afresh and hands over nodes the caller owns. They stay usable after the
    // row they came from is deleted.
    std::vector<std::unique_ptr<TkrSqlCREATETRIGGER>> Load(std::u16string_view aTable) {
        return krLoadTriggersForTable(*Proxy, aTable);
    }

    // A session of its own on a database of the fixture's folder, kept for several statements.
    class OtherSession {
      public:
        // Each step needs the one before it, and the first failure returns early with fProxy still
        // empty. That empty proxy is the only sign of a failed set-up: Run then answers "(no
        // session)", and Database may still be nullptr.
        explicit OtherSession(TriggerTest& aTest) {
            if (aTest.Engine->SessionOpen(fSession, u"u", u"", u"", 5000) != 0) return;
            if (fSession->DatabaseOpen(Database, u"Path", Text(aTest.Dir.Path()), nullptr, omReadWrite,
                                       smShared, 5000) != 0 ||
                Database->StatementAlloc(fOwner, 0) != 0)
                return;
            fProxy = krAcquireDatabaseProxy(static_cast<TkrServerDatabase*>(Database), 2048, dmPersistant);
        }
        // Releases in reverse order of acquiring: the proxy, then the statement, then the session.
        // The null checks cover a constructor that returned early.
        ~OtherSession() {
            fProxy.reset();
            if (fOwner != nullptr) fOwner->Free();
            if (fSession != nullptr) fSession->Free();
        }
        // A copy would hold the same session and statement pointers, and both destructors would
        // free them.
        OtherSession(const OtherSession&) = delete;
        OtherSession& operator=(const OtherSession&) = delete;
        // The message aText raised or, for a failure code, the text that went with it; kOk on success.
        std::u16string Run(std::u16string_view aText) {
            // A session that never opened answers a text other than kOk, so callers count it as a
            // failure without a separate check.
            if (!fProxy) return u"(no session)";
            auto compiled = krCompileSql(aText);
            // The block must know its statement and database before Execute. Both are this
            // session's own, so the text runs apart from the fixture's session even though the
            // folder is the same.
            compiled->Block().SetOwnerStatement(fOwner, fProxy.get());
            compiled->Block().SetDatabase(fProxy.get());
            TkrSqlContext context(fProxy.get(), os::Now(), nullptr);
            TkrAbstractCursor* cursor = nullptr;
            int32_t read = 0, affected = 0;
            uint32_t code = 0;
            const std::u16string raised = RaisedMessage(
                [&] { code = compiled->Block().Execute(&context, false, cursor, read, affected); });
            return raised != kOk || code == 0 ? raised : ThreadErrorText();
        }
        TkrAbstractDatabase* Database = nullptr;

      private:
        TkrAbstractSession* fSession = nullptr;
        TkrAbstractStatement* fOwner = nullptr;
        TkrSqlDatabaseProxyRef fProxy;
    };

    // Runs each text in a session of its own; the number of texts (and set-up steps) that failed.
    int RunInSession(const std::vector<std::u16string>& aTexts) {
        // Opened by the calling thread and closed on return. If the set-up fails, each text
        // answers "(no session)", so a list of 25 texts gives 25 failures and not one.
        OtherSession session(*this);
        int failures = 0;
        for (const std::u16string& text : aTexts)
            if (session.Run(text) != kOk) ++failures;
        return failures;
    }

    // Kept as a member because the tests depend on it being active, and one of them switches it
    // off midway. The destructor then deactivates it a second time.
    TkrComponentOwned<TkrSqlTriggerMonitor> Monitor;
};

// --- CREATE and DROP -----------------------------------------------------------------------------------

TEST_F(TriggerTest, StoredNodeKeepsEveryPartOfTheDefinition) {
    // INSERT is listed twice on purpose: the events form a bit set, so the repetition must vanish
    // from the node while the stored source text still shows it.
    ASSERT_EQ(Run(u"CREATE TRIGGER tr BEFORE INSERT, UPDATE OF a, b, INSERT ON t REFERENCING OLD ROW AS o "
                  u"NEW n DESCRIPTION 'what' FOR EACH ROW WHEN (n.a > 1) INSERT INTO log VALUES ('x')"),
              kOk);
    std::u16string target, description, source;
    // Asks for "TR" although the trigger was created as "tr": the catalog finds names without
    // regard to case.
    ASSERT_TRUE(Proxy->PsmDictionary()->QueryInfo(ckTrigger, u"TR", target, description, source));
    EXPECT_EQ(target, u"t");
    EXPECT_EQ(description, u"what");
    // The source column holds the statement word for word, with the repeated INSERT, unlike
    // ToString, which builds its text from the node.
    EXPECT_EQ(source,
              u"CREATE TRIGGER tr BEFORE INSERT, UPDATE OF a, b, INSERT ON t REFERENCING OLD ROW AS o "
              u"NEW n DESCRIPTION 'what' FOR EACH ROW WHEN (n.a > 1) INSERT INTO log VALUES ('x')");

    auto loaded = Load(u"t");
    ASSERT_EQ(loaded.size(), 1u);
    TkrSqlCREATETRIGGER& t = *loaded[0];
    EXPECT_EQ(t.StreamVersion, 45015);
    EXPECT_EQ(t.TriggerNameStr(), u"tr");
    EXPECT_EQ(t.TargetTableStr(), u"t");
    // Insert is bit 0 (1) and update is bit 1 (2), so the set is 3. The second INSERT sets bit 0
    // again and changes nothing.
    EXPECT_EQ(t.FTriggerIntercept, krTriggerInterceptBit(tiInsert) | krTriggerInterceptBit(tiUpdate));
    EXPECT_EQ(t.FTriggerType, ttBefore);
    EXPECT_EQ(t.OldAliasStr(), u"o");
    EXPECT_EQ(t.NewAliasStr(), u"n");
    EXPECT_EQ(t.DescriptionStr(), u"what");
    ASSERT_TRUE(t.FUpdateColumnList);
    EXPECT_EQ(t.FUpdateColumnList->Count(), 2);
    EXPECT_TRUE(t.FTriggerCond);
    // The body never mentions column b, so the yes comes from the UPDATE OF list on the target
    // table, again without regard to case. Column c is in neither place.
    EXPECT_TRUE(t.RefersTo2(u"T", u"B"));
    EXPECT_FALSE(t.RefersTo2(u"t", u"c"));
    EXPECT_TRUE(t.RefersTo(u"log"));
    EXPECT_FALSE(t.RefersTo(u"t"));  // the target table does not count
    // The text form: no blank after BEFORE, two between the last event and ON.
    const std::u16string text = t.ToString();
    // Cuts the text before the condition, which is not compared here. The blank after "t" belongs
    // to the part before " WHEN", hence the trailing blank in the expected text.
    EXPECT_EQ(text.substr(0, text.find(u" WHEN")), u"CREATE TRIGGER tr BEFORE INSERT  UPDATE  ON t ")
        << os::Utf16ToUtf8(text);
    // The trigger writes to log but its target is t. Triggers are loaded by target alone, so log
    // has none.
    EXPECT_EQ(Load(u"log").size(), 0u);
}

// Writes a version 1 node field by field, reads it, then saves the result as a current node and
// reads that back. The hand-written order is the stored format: changing the order in
// LoadFromStream breaks this test, as it would break triggers already in a catalog.
TEST_F(TriggerTest, StreamFormsOfBothNodeVersions) {
    // A node of version 1 has no locale field.
    TkrMemoryStream v1;
    TkrSqlPSMWriter w(v1);
    // The frame comes before the fields: marker, node version, class name. The version tells the
    // reader which fields follow, and the name which class to create.
    w.WriteByte(krNodeFrameMarker);
    w.WriteInt(1);
    w.WritePString(u"TkrSqlCREATETRIGGER");
    w.WriteInt(45015);
    w.WriteLString(u"tr");
    w.WriteLString(u"db");
    w.WriteLString(u"t");
    w.WriteWString(u"about");
    // Delete is bit 2, so the value written is 4, as a full integer and not as a byte.
    w.WriteInt(krTriggerInterceptBit(tiDelete));
    w.WriteInt(ttAfter);
    TkrSqlStatementBlock body(nullptr);
    w.WriteNode(body);
    w.WriteWString(u"CREATE TRIGGER tr AFTER DELETE ON t BEGIN END");
    // An absent child node is still written, as an empty optional node, so the fields after it
    // keep their place in the stream.
    w.WriteNodeOpt(nullptr);
    w.WriteLString(u"o");
    w.WriteLString(u"");
    w.WriteNodeOpt(nullptr);
    // Writing left the position at the end. The reader starts from the current position, so the
    // stream has to be rewound first.
    v1.SetPosition(0);
    TkrSqlPSMReader r1(v1);
    std::unique_ptr<TkrSqlCREATETRIGGER> loaded = r1.ReadNodeAs<TkrSqlCREATETRIGGER>(nullptr);
    EXPECT_EQ(loaded->TriggerNameStr(), u"tr");
    EXPECT_EQ(loaded->DatabaseNameStr(), u"db");
    EXPECT_EQ(loaded->DescriptionStr(), u"about");
    EXPECT_EQ(loaded->FTriggerIntercept, krTriggerInterceptBit(tiDelete));
    EXPECT_EQ(loaded->FTriggerType, ttAfter);
    EXPECT_EQ(loaded->OldAliasStr(), u"o");
    EXPECT_EQ(loaded->FSource, u"CREATE TRIGGER tr AFTER DELETE ON t BEGIN END");
    EXPECT_FALSE(loaded->FDefaultStringLocale);
    // The reader must stop exactly at the end. Looking for the locale of version 2 here would run
    // past the data, and a skipped field would leave bytes over.
    EXPECT_EQ(v1.Position(), v1.Size());

    // Version 2 carries the locale of the body's string literals.
    loaded->FDefaultStringLocale = std::make_unique<TkrLocaleDescriptor>(nullptr);
    loaded->FDefaultStringLocale->SetLocale(1031);
    TkrMemoryStream v2;
    TkrSqlPSMWriter w2(v2);
    // The node was read from version 1, but GetVersion answers 2, so saving it writes the newer
    // form with the locale at hand.
    w2.WriteNode(*loaded);
    v2.SetPosition(0);
    TkrSqlPSMReader r2(v2);
    std::unique_ptr<TkrSqlCREATETRIGGER> again = r2.ReadNodeAs<TkrSqlCREATETRIGGER>(nullptr);
    ASSERT_TRUE(again->FDefaultStringLocale);
    EXPECT_EQ(again->FDefaultStringLocale->Locale(), 1031u);
    // The given database name is put before the trigger name. AFTER is followed by two blanks,
    // where BEFORE has one.
    EXPECT_EQ(again->ToString(), u"CREATE TRIGGER db.tr AFTER  DELETE  ON t ");
}

TEST_F(TriggerTest, DropRemovesTheRowAndRefusesAnUnknownName) {
    ASSERT_EQ(Run(u"CREATE TRIGGER tr AFTER DELETE ON t INSERT INTO log VALUES ('d')"), kOk);
    EXPECT_EQ(Run(u"DROP TRIGGER tr"), kOk);
    EXPECT_EQ(Target(u"tr"), u"-");
    // Without IF EXISTS an absent trigger is an error that names it; with IF EXISTS the same
    // absence counts as success.
    EXPECT_EQ(Run(u"DROP TRIGGER tr"), u"Unknown trigger:tr");
    EXPECT_EQ(Run(u"DROP TRIGGER IF EXISTS tr"), kOk);
}

TEST_F(TriggerTest, TheCatalogsTriggerResolverStoresAndDropsTriggers) {
    ASSERT_EQ(Run(u"CREATE TRIGGER tr AFTER DELETE ON t INSERT INTO log VALUES ('d')"), kOk);
    TkrSqlPSMDictionary& catalog = *Proxy->PsmDictionary();
    std::vector<std::unique_ptr<TkrSqlCREATETRIGGER>> loaded = krLoadTriggersForTable(*Proxy, u"t");
    ASSERT_EQ(loaded.size(), 1u);
    {
        // The deletion runs with the catalog lock held by the caller. The inner block releases it
        // before the lookup and the store that follow.
        TkrPsmCatalogLock lock(catalog);
        catalog.TriggerResolver().DeleteTrigger(Proxy.get(), u"tr");
    }
    EXPECT_EQ(Target(u"tr"), u"-");
    // The node loaded before the deletion is a full copy of the row, so storing it brings the
    // trigger back with the same target.
    catalog.TriggerResolver().StoreTrigger(Proxy.get(), *loaded[0], false);
    EXPECT_EQ(Target(u"tr"), u"t");
    // The last argument forbids overwriting, so a second store under the same name must throw even
    // though the node is identical.
    EXPECT_THROW(catalog.TriggerResolver().StoreTrigger(Proxy.get(), *loaded[0], false), std::exception);
    EXPECT_EQ(Run(u"DROP TRIGGER tr"), kOk);
}

TEST_F(TriggerTest, DroppingTablesKeepsTheTriggersSound) {
    // The body names log and the target is t, so the two tables are tied to the trigger
    // differently: log is protected by it, while t takes it along when dropped. Once t is gone,
    // log can be dropped too.
    ASSERT_EQ(Run(u"CREATE TRIGGER tr AFTER DELETE ON t INSERT INTO log VALUES ('d')"), kOk);
    EXPECT_EQ(Run(u"DROP TABLE log"),
              u"The table \"log\" cannot be dropped. It is referred to from the trigger \"tr\"");
    // The triggers of a dropped table go with it: a later table of that name has none.
    EXPECT_EQ(Run(u"DROP TABLE t"), kOk);
    EXPECT_EQ(Target(u"tr"), u"-");
    EXPECT_EQ(Run(u"DROP TABLE log"), kOk);
}

TEST_F(TriggerTest, RefusedDefinitionsLeaveTheCatalogAsItWas) {
    ASSERT_EQ(Run(u"CREATE TRIGGER tr AFTER INSERT ON t INSERT INTO log VALUES ('1')"), kOk);
    // Each pair is a statement and its exact message: a name already taken, OR ALTER with another
    // target table, and a target that does not exist.
    const std::u16string cases[][2] = {
        {u"CREATE TRIGGER tr AFTER INSERT ON t INSERT INTO log VALUES ('2')",
         u"Error in TriggerAddBegin: Trigger already exists: tr"},
        {u"CREATE OR ALTER TRIGGER tr AFTER INSERT ON log INSERT INTO log VALUES ('2')",
         u"Can't change target table of existing trigger tr from t to log"},
        {u"CREATE TRIGGER tr2 AFTER INSERT ON nosuch INSERT INTO log VALUES ('2')",
         u"Error in statement: Unable to open table: \"nosuch\""},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(Run(text), message) << os::Utf16ToUtf8(text);
    // A name the ANSI code page cannot hold would be stored as another name.
    auto& other =
        Compiled<TkrSqlCREATETRIGGER>(u"CREATE TRIGGER tr3 AFTER INSERT ON t INSERT INTO log VALUES ('2')");
    // Sets the name on the compiled node directly, so the check under test is the one made when
    // the trigger is stored.
    other.SetTriggerNameStr(u"tr\u0416");
    EXPECT_EQ(RaisedMessage([&] { ExecuteNode(other); }), u"The trigger name cannot be stored: tr\u0416");
    // The list must hold exactly one name: neither tr2 nor tr3 may have left a row behind.
    EXPECT_EQ(Proxy->PsmDictionary()->List(ckTrigger), std::vector<std::u16string>{u"tr"});
    EXPECT_EQ(Target(u"tr"), u"t");
    // OR ALTER on the same table replaces the body.
    ASSERT_EQ(Run(u"CREATE OR ALTER TRIGGER tr AFTER INSERT ON t INSERT INTO log VALUES ('3')"), kOk);
    EXPECT_EQ(Run(u"INSERT INTO t VALUES (1, 1, 1)"), kOk);
    // One line "3" shows that the new body replaced the old one. Had the first body stayed, or a
    // refused one been stored, "1" or "2" would be logged as well.
    EXPECT_EQ(All(u"log"), Lines{"3"});
}

TEST_F(TriggerTest, CreateNeedsTheTableForItself) {
    {
        // Must stay alive through the CREATE below. The end of the block closes it, after which
        // the same statement succeeds.
        auto open = Open(u"t");  // another cursor on the table
        EXPECT_EQ(Run(u"CREATE TRIGGER tr AFTER INSERT ON t INSERT INTO log VALUES ('1')"),
                  u"Error in statement: Unable to obtain exclusive access to table: \"t\" at line 1, pos 35");
        EXPECT_EQ(Target(u"tr"), u"-");
    }
    EXPECT_EQ(Run(u"CREATE TRIGGER tr AFTER INSERT ON t INSERT INTO log VALUES ('1')"), kOk);
}

TEST_F(TriggerTest, RowPrefixesOutsideAFiring) {
    // The node is compiled but not fired, so both row proxies are nullptr and OLD and NEW have no
    // row to stand for.
    TkrSqlCREATETRIGGER& t = Compiled<TkrSqlCREATETRIGGER>(
        u"CREATE TRIGGER tr AFTER INSERT ON t REFERENCING OLD AS o INSERT INTO log VALUES ('1')");
    bool outer = false;
    auto bind = [&](std::u16string_view aQualifier) {
        return RaisedMessage(
            [&] { t.BindColumn(nullptr, u"", aQualifier, u"a", nullptr, nullptr, bsNormal, outer, true); });
    };
    EXPECT_EQ(bind(u"o"), u"Invalid use of OLD. pseudo-table prefix.");
    // Giving the alias "o" does not free the word OLD for other use: both are refused with the
    // same message. NEW has a message of its own.
    EXPECT_EQ(bind(u"old"), u"Invalid use of OLD. pseudo-table prefix.");
    EXPECT_EQ(bind(u"NEW"), u"Invalid use of trigger pseudo-table prefix.");
    EXPECT_EQ(bind(u""), u"Unknown column a");
    EXPECT_EQ(RaisedMessage([&] { t.Clone(nullptr); }), u"Error in statement: Method not implemented:");
    // With aMustSucceed false an unknown qualifier gives nullptr instead of an exception, so a
    // caller can go on searching elsewhere.
    EXPECT_EQ(t.BindColumn(nullptr, u"", u"x", u"a", nullptr, nullptr, bsNormal, outer, false), nullptr);
}

// --- Firing --------------------------------------------------------------------------------------------

TEST_F(TriggerTest, BeforeAndAfterRunAroundTheWriteWithTheirRows) {
    // The SELECT reads from log, so it writes one line for each line already there. If the AFTER
    // trigger ran before the BEFORE trigger, log would be empty and no "ai" line would appear. It
    // is created first to show that timing, not creation order, decides here.
    ASSERT_EQ(
        Run(u"CREATE TRIGGER ai AFTER INSERT ON t INSERT INTO log SELECT 'ai ' || CAST(NEW.a AS VARCHAR(5)) "
            u"|| ' ' || COALESCE(CAST(OLD.a AS VARCHAR(5)), 'null') FROM log"),
        kOk);
    // Runs first: the log is still empty when the after trigger copies it.
    ASSERT_EQ(Run(u"CREATE TRIGGER bi BEFORE INSERT ON t INSERT INTO log VALUES ('bi')"), kOk);
    ASSERT_EQ(Run(u"CREATE TRIGGER ad AFTER DELETE ON t INSERT INTO log VALUES ('ad ' || "
                  u"COALESCE(CAST(NEW.a AS VARCHAR(5)), 'null') || ' ' || CAST(OLD.a AS VARCHAR(5)))"),
              kOk);
    EXPECT_EQ(Run(u"INSERT INTO t VALUES (4, 0, 0)"), kOk);
    // An insert has no old row, so OLD.a reads as NULL and COALESCE turns it into 'null'. The
    // delete below is the mirror case, with NEW.a as NULL.
    EXPECT_EQ(All(u"log"), (Lines{"bi", "ai 4 null"}));
    EXPECT_EQ(Run(u"DELETE FROM log"), kOk);
    EXPECT_EQ(Run(u"DELETE FROM t"), kOk);
    EXPECT_EQ(All(u"log"), Lines{"ad null 4"});
}

TEST_F(TriggerTest, TriggersOfOneTimingRunInCatalogOrderOnTheFilledRecord) {
    ASSERT_EQ(Run(u"CREATE TABLE d (a INT, b INT DEFAULT 7)"), kOk);
    // Created before the trigger "a" and also fired before it, so triggers of one timing do not
    // run in alphabetical order. The logged 7 shows that column defaults are filled in before
    // BEFORE triggers see the row.
    ASSERT_EQ(Run(u"CREATE TRIGGER z BEFORE INSERT ON d INSERT INTO log VALUES ('z ' || CAST(NEW.b AS "
                  u"VARCHAR(5)))"),
              kOk);
    ASSERT_EQ(Run(u"CREATE TRIGGER a BEFORE INSERT ON d INSERT INTO log VALUES ('a')"), kOk);
    EXPECT_EQ(Run(u"INSERT INTO d (a) VALUES (1)"), kOk);
    EXPECT_EQ(All(u"log"), (Lines{"z 7", "a"}));
}

TEST_F(TriggerTest, UpdateOfFiresOnlyOnARealChange) {
    ASSERT_EQ(Run(u"INSERT INTO t (c) VALUES (1)"), kOk);
    ASSERT_EQ(Run(u"CREATE TRIGGER au AFTER UPDATE OF a, b ON t INSERT INTO log VALUES ('u')"), kOk);
    // The numbers are running totals of log lines, not firings per step. The row starts as NULL,
    // NULL, 1. Setting a to 1 fires (1), writing the same values again does not (still 1), b from
    // NULL to 5 fires (2), and b back to NULL fires (3).
    const std::pair<const char16_t*, size_t> steps[] = {
        {u"UPDATE t SET c = 2", 0},                                        // no listed column
        {u"UPDATE t SET a = 1", 1},                                        // NULL to 1
        {u"UPDATE t SET a = 1, b = b", 1},                                 // the values they had
        {u"UPDATE t SET b = 5", 2},        {u"UPDATE t SET b = NULL", 3},  // 5 to NULL
    };
    for (const auto& [text, fired] : steps) {
        EXPECT_EQ(Run(text), kOk);
        EXPECT_EQ(All(u"log").size(), fired) << os::Utf16ToUtf8(text);
    }
}

TEST_F(TriggerTest, WhenConditionMustBeTrue) {
    // NEW.a > 1 is unknown for NULL, false for 1 and true for 2. Only a true condition runs the
    // body, so unknown counts like false.
    ASSERT_EQ(Run(u"CREATE TRIGGER ai AFTER INSERT ON t WHEN (NEW.a > 1) INSERT INTO log VALUES ('w')"), kOk);
    EXPECT_EQ(Run(u"INSERT INTO t (b) VALUES (1)"), kOk);  // unknown
    EXPECT_EQ(Run(u"INSERT INTO t VALUES (1, 0, 0)"), kOk);
    EXPECT_EQ(All(u"log"), Lines{});
    EXPECT_EQ(Run(u"INSERT INTO t VALUES (2, 0, 0)"), kOk);
    EXPECT_EQ(All(u"log"), Lines{"w"});
}

TEST_F(TriggerTest, AFailingTriggerTakesTheWriteAndItsOwnWorkBack) {
    // The first trigger logs, the second fails: the row, the log line and the third trigger never stay.
    ASSERT_EQ(Run(u"CREATE TRIGGER a1 AFTER INSERT ON t INSERT INTO log VALUES ('a1')"), kOk);
    // Creation succeeds although nosuch does not exist, because the body is bound only when the
    // trigger fires.
    ASSERT_EQ(Run(u"CREATE TRIGGER a2 AFTER INSERT ON t INSERT INTO nosuch VALUES (1)"), kOk);
    // Outcome is used instead of Run because the failure may come back as a code with an error
    // text and not as an exception.
    EXPECT_NE(Outcome(u"INSERT INTO t VALUES (1, 0, 0)").find(u"Unable to open table: \"nosuch\""),
              std::u16string::npos);
    EXPECT_EQ(All(u"t"), Lines{});
    EXPECT_EQ(All(u"log"), Lines{});
    // A failing BEFORE trigger keeps the row it guards.
    ASSERT_EQ(Run(u"DROP TRIGGER a2"), kOk);
    ASSERT_EQ(Run(u"INSERT INTO t VALUES (1, 0, 0)"), kOk);
    ASSERT_EQ(Run(u"CREATE TRIGGER bd BEFORE DELETE ON t INSERT INTO nosuch VALUES (1)"), kOk);
    EXPECT_NE(Outcome(u"DELETE FROM t").find(u"Unable to open table: \"nosuch\""), std::u16string::npos);
    EXPECT_EQ(All(u"t"), Lines{"1,0,0"});
    // This "a1" comes from the insert that succeeded after a2 was dropped. The refused delete
    // added nothing and removed nothing.
    EXPECT_EQ(All(u"log"), Lines{"a1"});
}

TEST_F(TriggerTest, AVetoInsideATransactionTakesBackOnlyThatWrite) {
    ASSERT_EQ(Run(u"CREATE TRIGGER a1 AFTER INSERT ON t INSERT INTO log VALUES ('a1')"), kOk);
    // The condition lets the first insert pass and makes only the second fail, inside the same
    // transaction.
    ASSERT_EQ(Run(u"CREATE TRIGGER a2 AFTER INSERT ON t WHEN (NEW.a = 2) INSERT INTO nosuch VALUES (1)"),
              kOk);
    ASSERT_EQ(Run(u"START TRANSACTION"), kOk);
    EXPECT_EQ(Run(u"INSERT INTO t VALUES (1, 0, 0)"), kOk);
    EXPECT_NE(Outcome(u"INSERT INTO t VALUES (2, 0, 0)"), kOk);
    // The commit must still work after the failed insert. For the second row a1 had already
    // logged, and that line is undone with the row, so only one "a1" remains.
    EXPECT_EQ(Run(u"COMMIT"), kOk);
    EXPECT_EQ(All(u"t"), Lines{"1,0,0"});
    EXPECT_EQ(All(u"log"), Lines{"a1"});
}

TEST_F(TriggerTest, CatalogTablesNeverFire) {
    // The marker sits in the middle of the name, so a table need not begin with it to be left out
    // of firing. The trigger can still be created and the insert still succeeds.
    ASSERT_EQ(Run(u"CREATE TABLE \"a$SQL$b\" (a INT)"), kOk);
    ASSERT_EQ(Run(u"CREATE TRIGGER ai AFTER INSERT ON \"a$SQL$b\" INSERT INTO log VALUES ('1')"), kOk);
    EXPECT_EQ(Run(u"INSERT INTO \"a$SQL$b\" VALUES (1)"), kOk);
    EXPECT_EQ(All(u"log"), Lines{});
}

// Every cursor fires its own copies of the trigger nodes: sessions on threads of their own never share one.
TEST_F(TriggerTest, SessionsOnTheirOwnThreadsFireTheirOwnCopies) {
    ASSERT_EQ(Run(u"CREATE TRIGGER ai AFTER INSERT ON t INSERT INTO log VALUES (CAST(NEW.a AS VARCHAR(5)))"),
              kOk);
    // Values are n * 100 + i with i below 25, so no two threads write the same one: thread 2, row
    // 7 gives 207. The largest, 324, fits the VARCHAR(5) of the cast.
    constexpr int kThreads = 4, kRows = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n)
        threads.emplace_back([&, n] {
            std::vector<std::u16string> texts;
            for (int i = 0; i < kRows; ++i)
                texts.push_back(u"INSERT INTO t VALUES (" + os::IntToStr(n * 100 + i) + u", 0, 0)");
            // The session is opened and closed inside the thread. Only the total crosses over,
            // through the atomic, which is read after the joins.
            failures += RunInSession(texts);
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    Lines rows = All(u"t"), logged = All(u"log");
    EXPECT_EQ(rows.size(), size_t{kThreads * kRows});
    std::vector<std::string> firstColumn;
    for (const std::string& row : rows) firstColumn.push_back(row.substr(0, row.find(',')));
    // The threads interleave freely, so neither table has a fixed order. Both lists are sorted as
    // text, which suffices to compare them: each row must be logged exactly once.
    std::sort(firstColumn.begin(), firstColumn.end());
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged, firstColumn);
}

TEST_F(TriggerTest, SelfFeedingTriggerStopsAtTheDepthLimit) {
#if defined(__SANITIZE_THREAD__)
    // Every level holds the locks of its cursor's writes: more than ThreadSanitizer tracks at once (64).
    GTEST_SKIP() << "ThreadSanitizer tracks at most 64 locks held by one thread";
#endif
    // Each firing inserts another row into its own target, with a one higher, so nothing but the
    // depth limit ends the chain.
    ASSERT_EQ(Run(u"CREATE TRIGGER ai AFTER INSERT ON t INSERT INTO t VALUES (NEW.a + 1, 0, 0)"), kOk);
    const std::u16string message = Outcome(u"INSERT INTO t VALUES (1, 0, 0)");
    EXPECT_NE(message.find(u"Trigger nesting exceeds 64 levels"), std::u16string::npos)
        << os::Utf16ToUtf8(message);
    // The error passes up through all levels and each takes back its own write, so not even the
    // first row stays.
    EXPECT_EQ(All(u"t"), Lines{});
}

TEST_F(TriggerTest, ReadingCursorsNeedNoCatalog) {
    // A read-only database of a folder that never had a catalog.
    test_local::TempFolder other;
    {
        TkrAbstractDatabase* writable = nullptr;
        ASSERT_EQ(Session->DatabaseOpen(writable, u"Path", Text(other.Path()), nullptr, omReadWrite, smShared,
                                        5000),
                  0u);
        // The proxy is opened with dmDisabled, so creating the table does not create a catalog in
        // the new folder.
        auto proxy = krAcquireDatabaseProxy(static_cast<TkrServerDatabase*>(writable), 2048, dmDisabled);
        proxy->CreateTable(nullptr, u"r", *Defs({{u"a", krtInt32}}), {}, TkrSqlTableCreateOptions{}, {}, {},
                           {});
        // The proxy works on this database and has to go before the database is freed.
        proxy.reset();
        writable->Free();
    }
    TkrAbstractDatabase* database = nullptr;
    ASSERT_EQ(
        Session->DatabaseOpen(database, u"Path", Text(other.Path()), nullptr, omReadOnly, smShared, 5000),
        0u);
    TkrAbstractCursor* cursor = nullptr;
    // EXPECT lets the test go on to the clean-up below after a failure, and the null check there
    // covers a cursor that was never opened.
    EXPECT_EQ(database->CursorOpen(cursor, u"r", u"", omReadOnly, smShared, 5000, false), 0u)
        << os::Utf16ToUtf8(ThreadErrorText());
    if (cursor != nullptr) cursor->Free();
    database->Free();
}

TEST_F(TriggerTest, TrustedSessionsMaySwitchTriggersOff) {
    ASSERT_EQ(Run(u"CREATE TRIGGER ai AFTER INSERT ON t INSERT INTO log VALUES ('1')"), kOk);
    // The fixture's session is of this host on an engine without a security monitor: trusted.
    ASSERT_EQ(Db->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1"), 0u);
    EXPECT_EQ(Run(u"INSERT INTO t VALUES (1, 0, 0)"), kOk);
    EXPECT_EQ(All(u"log"), Lines{});
    // The option is cleared before the monitor is switched off, so the second insert shows the
    // effect of the monitor alone.
    ASSERT_EQ(Db->OptionClear(u"ALLOWSYSTEMTABLEACCESS"), 0u);
    Monitor->SetActive(false);  // as with NOTRIGGERS
    EXPECT_EQ(Run(u"INSERT INTO t VALUES (2, 0, 0)"), kOk);
    EXPECT_EQ(All(u"log"), Lines{});
}

// A session that already wrote a table learns of every later change of its triggers by another session.
TEST_F(TriggerTest, AnotherSessionsTriggerChangesReachTheNextWrite) {
    OtherSession other(*this);
    // Writes t once before the trigger exists and keeps the session open. If the session held on
    // to that first answer of "no triggers", the insert of 2 below would log nothing.
    ASSERT_EQ(other.Run(u"INSERT INTO t VALUES (1, 0, 0)"), kOk);
    ASSERT_EQ(Run(u"CREATE TRIGGER ai AFTER INSERT ON t INSERT INTO log VALUES (CAST(NEW.a AS VARCHAR(5)))"),
              kOk);
    EXPECT_EQ(other.Run(u"INSERT INTO t VALUES (2, 0, 0)"), kOk);
    EXPECT_EQ(All(u"log"), Lines{"2"});
    ASSERT_EQ(Run(u"DROP TRIGGER ai"), kOk);
    EXPECT_EQ(other.Run(u"INSERT INTO t VALUES (3, 0, 0)"), kOk);
    // The insert of 3 must add nothing: the drop has to reach the other session just as the
    // creation did.
    EXPECT_EQ(All(u"log"), Lines{"2"});
}

TEST_F(TriggerTest, OnlyCursorsOfTablesWithTriggersGetAnExtender) {
    ASSERT_EQ(Run(u"CREATE TRIGGER ai AFTER INSERT ON t INSERT INTO log VALUES ('1')"), kOk);
    OtherSession other(*this);
    // The OtherSession constructor reports no failure itself, so the pointer is checked before it
    // is used.
    ASSERT_NE(other.Database, nullptr);
    // The expected number of extenders stands beside each table name. "T" must match like "t",
    // since targets are noted without regard to case.
    for (const auto& [table, triggers] : {std::pair{u"t", 1}, std::pair{u"log", 0}, std::pair{u"T", 1}}) {
        TkrAbstractCursor* cursor = nullptr;
        // Opened for writing, because it is writable cursors that may need triggers.
        ASSERT_EQ(other.Database->CursorOpen(cursor, table, u"", omReadWrite, smShared, 5000, false), 0u);
        // The fixture runs no other monitor.
        EXPECT_EQ(static_cast<TkrServerBaseCursor*>(cursor)->ExtenderCount(), triggers)
            << os::Utf16ToUtf8(table);
        cursor->Free();
    }
}

// Sessions keep writing while another creates a trigger: every write after the creation fires it.
TEST_F(TriggerTest, WritersSeeATriggerCreatedMeanwhile) {
    // Values are n * 1000 + i, unique across the writers and at most 2039, which fits the
    // VARCHAR(5) of the logging cast.
    constexpr int kWriters = 3, kRows = 40;
    std::atomic<bool> created{false};
    std::atomic<int> failures{0};
    // One list per writer, sized before the threads start. Each thread appends only to its own, so
    // no lock is needed, and the lists are read after the joins.
    std::vector<std::vector<std::string>> mustFire(kWriters);
    std::vector<std::thread> threads;
    for (int n = 0; n < kWriters; ++n)
        threads.emplace_back([&, n] {
            OtherSession session(*this);
            for (int i = 0; i < kRows; ++i) {
                // The creation holds the table for itself for a moment: a write then finds it taken.
                const std::string value = std::to_string(n * 1000 + i);
                std::u16string outcome;
                bool after = false;
                // The outcome starts empty and so differs from kOk, which makes the first attempt
                // run. Later attempts wait a millisecond each, up to 200 in all.
                for (int attempt = 0; attempt < 200 && outcome != kOk; ++attempt) {
                    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    // Read before the insert, not after it. If the flag is already set, the
                    // trigger existed when the write began and has to fire. Read afterwards, it
                    // could also be set for a write that ran before the creation was done. Such
                    // writes may or may not be logged, and the test claims nothing about them.
                    after = created.load();
                    outcome = session.Run(u"INSERT INTO t VALUES (" + os::Utf8ToUtf16(value) + u", 0, 0)");
                }
                if (outcome != kOk) {
                    ADD_FAILURE() << os::Utf16ToUtf8(outcome);
                    ++failures;
                } else if (after) {
                    mustFire[n].push_back(value);
                }
                // Halfway, at i = 20, each writer waits for the trigger. Rows 21 to 39 are
                // therefore written after the creation, which gives at least 19 values per writer
                // to check.
                if (i == kRows / 2)
                    while (!created.load()) std::this_thread::yield();
            }
        });
    threads.emplace_back([&] {
        OtherSession session(*this);
        // The writers hold the table only per statement.
        std::u16string outcome;
        // The creation needs the table for itself and fails while a writer has it open, so it is
        // retried with short pauses in between.
        for (int attempt = 0; attempt < 200; ++attempt) {
            outcome = session.Run(
                u"CREATE TRIGGER ai AFTER INSERT ON t INSERT INTO log VALUES (CAST(NEW.a AS VARCHAR(5)))");
            if (outcome == kOk) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Must not be an ASSERT: that would leave the lambda before the flag is set, and the
        // writers would wait for it forever.
        EXPECT_EQ(outcome, kOk) << os::Utf16ToUtf8(outcome);
        // Set even when the creation failed, so that the writers can finish and the test ends with
        // a failure instead of hanging.
        created.store(true);
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    const Lines logged = All(u"log");
    for (const std::vector<std::string>& values : mustFire)
        for (const std::string& value : values)
            EXPECT_NE(std::find(logged.begin(), logged.end(), value), logged.end()) << value;
    // 3 writers with 40 rows each make 120. An attempt that found the table taken must not have
    // left a row, or its retry would push the count higher.
    EXPECT_EQ(All(u"t").size(), size_t{kWriters * kRows});
}

}  // namespace
}  // namespace kr
