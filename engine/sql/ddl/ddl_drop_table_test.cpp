// DROP TABLE from SQL text: the reference checks and their order, the foreign keys taken off the tables
// they point to, and failures after the checks that leave the schema as it was.
#include "engine/sql/ddl/ddl_drop_table.h"

#include <gtest/gtest.h>

#include <atomic>

#include "engine/server/engine_extenders.h"
#include "engine/sql/ddl/ddl_catalog_references.h"
#include "engine/sql/ddl/ddl_test_support.h"
#include "engine/sql/tree/tree_test_support.h"
#include "platform/file.h"

namespace kr {
namespace {

using namespace kr::test_sql;
using Names = std::vector<std::u16string>;

// Before the database deletes a table, another session opens a cursor on it.
class OpenBeforeDelete : public TkrBaseEngineExtender {
  public:
    // The action bit limits the notifications to table deletion, so other work on the database
    // doesn't reach Notify.
    OpenBeforeDelete(TkrExtendableServerObject* aObject, TkrAbstractDatabase* aOther)
        : TkrBaseEngineExtender(nullptr, aObject, krEngineActionBit(eaTableDelete)), fOther(aOther) {}
    // The first argument of the notification is the table name. The test on Cursor makes this open
    // a single cursor even if more notifications arrive. Returning 0 lets the delete go on, so
    // that what stops it is the open cursor and not the extender.
    uint32_t Notify(TkrEngineAction, bool aBefore, TkrNotifyArgs aArgs) override {
        if (aBefore && Cursor == nullptr) {
            EXPECT_EQ(fOther->CursorOpen(Cursor, std::get<std::u16string_view>(aArgs[0]), u"", omReadOnly,
                                         smShared, 5000, true),
                      0u);
        }
        return 0;
    }
    // Public so that the test can check that the cursor was really opened, and can free it
    // afterwards.
    TkrAbstractCursor* Cursor = nullptr;

  private:
    TkrAbstractDatabase* fOther;
};

class DropTableTest : public DdlFixture {
  protected:
    // Builds two master tables, m and m2, and a detail table d with a foreign key onto each. The
    // masters get their row 1 before d gets its row (1, 1, 1), because the keys would refuse a d
    // row whose masters don't exist yet.
    DropTableTest() {
        // DROP TABLE looks up stored objects and triggers through this catalog, which the tests
        // fill by hand.
        Proxy->SetCatalogReferences(&Catalog);
        EXPECT_EQ(Run(u"CREATE TABLE m (id INT PRIMARY KEY)"), u"(nothing raised)");
        EXPECT_EQ(Run(u"CREATE TABLE m2 (id INT PRIMARY KEY)"), u"(nothing raised)");
        EXPECT_EQ(
            Run(u"CREATE TABLE d (a INT PRIMARY KEY, m INT REFERENCES m (id), m2 INT REFERENCES m2 (id))"),
            u"(nothing raised)");
        Insert(*Open(u"m"), {os::Variant(1)});
        Insert(*Open(u"m2"), {os::Variant(1)});
        Insert(*Open(u"d"), {os::Variant(1), os::Variant(1), os::Variant(1)});
    }
    // Whether the row of m (or m2) can be deleted: not while d refers to it.
    bool MasterRowDeletes(std::u16string_view aMaster) {
        // A delete that succeeds really removes the row, so a second call for the same master
        // would already fail at First.
        auto master = Open(aMaster);
        EXPECT_TRUE(master->First());
        return master->Delete() == 0;
    }
    // d as it was made: its rows, its keys and both its foreign keys in force.
    void ExpectSchemaWhole() {
        // Checks a foreign key from both ends: d must refuse a value without a master row, and
        // each master must refuse to lose a row that d uses.
        ASSERT_TRUE(Proxy->TableExists(u"d", u""));
        auto d = Open(u"d");
        EXPECT_EQ(Rows(*d), (std::vector<std::string>{"1,1,1"}));
        EXPECT_EQ(Indexes(u"d").size(), 4u);
        d->Insert();
        d->FieldC(0)->SetValue(os::Variant(2));
        // m has the row 1 and no row 99, so the post has to fail while the key onto m is in force.
        d->FieldC(1)->SetValue(os::Variant(99));
        EXPECT_NE(d->Post(true), 0u);
        // Closes d together with its refused row before the masters are opened for the delete
        // attempts.
        d.reset();
        EXPECT_FALSE(MasterRowDeletes(u"m"));
        EXPECT_FALSE(MasterRowDeletes(u"m2"));
    }
    TestCatalog Catalog;
};

TEST_F(DropTableTest, MissingTables) {
    // "DROP TABLE " takes 11 characters, so the name starts at position 12. The two blanks before
    // "at" come from the message's own blank and the one that the location text starts with.
    EXPECT_EQ(Run(u"DROP TABLE nosuch"), u"Can't DROP table. No such table:\"nosuch\"  at line 1, pos 12");
    EXPECT_EQ(Run(u"DROP TABLE IF EXISTS nosuch"), u"(nothing raised)");
    EXPECT_EQ(Run(u"CREATE TABLE x (a INT)"), u"(nothing raised)");
    {
        // While this shared cursor lives, the exclusive open fails although the table exists,
        // which selects the other message. The end of the block closes it, and the later DROP goes
        // through.
        auto shared = Open(u"x");
        EXPECT_EQ(Run(u"DROP TABLE x RESTRICT"),
                  u"Can't DROP table. Unable to open table for exclusive use:\"x\"  at line 1, pos 12");
    }
    EXPECT_TRUE(Proxy->TableExists(u"x", u""));
    EXPECT_EQ(Run(u"DROP TABLE x"), u"(nothing raised)");
    EXPECT_FALSE(Proxy->TableExists(u"x", u""));
}

TEST_F(DropTableTest, ReferencesAreCheckedInOrderAndLeaveBothTablesAsTheyWere) {
    EXPECT_EQ(Run(u"DROP TABLE m"),
              u"The table \"m\" cannot be dropped. It is referred to from the table \"d\"");
    ExpectSchemaWhole();
    // Listed in the reverse of the order in which the kinds are reported. The trigger names its
    // table "D", so the match must ignore case.
    Catalog.References = {{TkrSqlStoredObjectKind::View, u"v", u"d", u""},
                          {TkrSqlStoredObjectKind::Procedure, u"p", u"d", u"a"},
                          {TkrSqlStoredObjectKind::Function, u"f", u"d", u""},
                          {TkrSqlStoredObjectKind::Trigger, u"tr", u"D", u"m"}};
    const std::u16string prefix = u"The table \"d\" cannot be dropped. It is referred to from the ";
    // In the first round the four references are present and the trigger is reported; once it is
    // popped, the function comes up, then the procedure, then the view.
    for (const char16_t* expected :
         {u"trigger \"tr\"", u"user-defined function \"f\"", u"stored procedure \"p\"", u"view \"v\""}) {
        EXPECT_EQ(Run(u"DROP TABLE d"), prefix + expected);
        // The refusal leaves by an exception, and the catalog lock must have been released on that
        // way too.
        EXPECT_EQ(Catalog.Locked, 0);
        Catalog.References.pop_back();
    }
    ExpectSchemaWhole();
}

TEST_F(DropTableTest, DroppedTableTakesItsForeignKeysAndTriggersAlong) {
    // t1 and t3 both belong to d, written in different case; t2 belongs to m and has to survive.
    Catalog.Triggers = {{u"t1", u"d"}, {u"t2", u"m"}, {u"t3", u"D"}};
    EXPECT_EQ(Run(u"CREATE TABLE s (id INT PRIMARY KEY, parent INT REFERENCES s (id))"), u"(nothing raised)");
    EXPECT_EQ(Run(u"DROP TABLE d"), u"(nothing raised)");
    EXPECT_FALSE(Proxy->TableExists(u"d", u""));
    // The row can go now, which shows that m no longer carries the key that d had put on it.
    EXPECT_TRUE(MasterRowDeletes(u"m"));
    EXPECT_TRUE(MasterRowDeletes(u"m2"));
    EXPECT_EQ(Catalog.Triggers, (std::vector<std::pair<std::u16string, std::u16string>>{{u"t2", u"m"}}));
    EXPECT_EQ(Catalog.Locked, 0);
    // A key onto the table itself goes with it; now m is referred to by nothing.
    EXPECT_EQ(Run(u"DROP TABLE s"), u"(nothing raised)");
    // With d dropped, the reference check that refused this same statement in the test before
    // finds nothing.
    EXPECT_EQ(Run(u"DROP TABLE m"), u"(nothing raised)");
    // A statement table skips the reference checks.
    Catalog.References = {{TkrSqlStoredObjectKind::View, u"v", u"#t", u""}};
    TkrSqlTableCreateOptions options;
    Proxy->CreateTable(nullptr, u"#t", *Defs({{u"a", krtInt32}}), {}, options, {}, {}, {});
    EXPECT_EQ(Run(u"DROP TABLE \"#t\""), u"(nothing raised)");
    EXPECT_FALSE(Proxy->TableExists(u"#t", u""));
}

TEST_F(DropTableTest, DeleteRefusedAfterTheChecksPutsTheForeignKeysBack) {
    // A second session opens the same directory, so its cursor on d counts as foreign use of the
    // table.
    TkrAbstractSession* other = nullptr;
    ASSERT_EQ(Engine->SessionOpen(other, u"u2", u"", u"", 5000), 0u);
    TkrAbstractDatabase* otherDatabase = nullptr;
    ASSERT_EQ(
        other->DatabaseOpen(otherDatabase, u"Path", Text(Dir.Path()), nullptr, omReadWrite, smShared, 5000),
        0u);
    auto* extender = new OpenBeforeDelete(Db, otherDatabase);
    Catalog.Triggers = {{u"t1", u"d"}};
    // The error comes from the delete itself, at a point where the foreign keys are already off m
    // and m2 and have to be restored.
    EXPECT_EQ(Run(u"DROP TABLE d"), u"Table is open.");
    // Without this the test could pass for a failure that the other session had no part in.
    ASSERT_NE(extender->Cursor, nullptr);
    extender->Cursor->Free();
    ExpectSchemaWhole();
    // Triggers are deleted after the table is gone, so a failed delete leaves t1 in place.
    EXPECT_EQ(Catalog.Triggers.size(), 1u);
    other->Free();
}

// One read of the second table the dropped table points to fails, while its foreign key comes off.
std::atomic<int> gM2ReadFaults{0};
os::FileFault FailSecondMaster(os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t,
                               size_t) {
    // The counter is touched only when operation and file name match, thanks to the short-circuit.
    // fetch_sub returns the value from before: with 1 the first read fails and leaves 0, and later
    // reads see 0 or less and go through.
    if (aOperation == os::FileOperation::Read && aPath.filename() == "m2.kr1" &&
        gM2ReadFaults.fetch_sub(1) > 0)
        return {EIO};
    return {};
}

TEST_F(DropTableTest, FailureWhileTakingOffTheForeignKeysPutsBackTheOnesTakenOff) {
    // The hook is installed while the member is initialised, and the destructor puts the previous
    // one back on every way out of the test.
    struct HookGuard {
        os::FileFaultHook Previous = os::SetFileFaultHook(&FailSecondMaster);
        ~HookGuard() {
            gM2ReadFaults = 0;
            os::SetFileFaultHook(Previous);
        }
    } guard;
    // A single fault, so that the reads needed to put the dictionaries back succeed.
    gM2ReadFaults = 1;
    // The engine's text of the failed read, naming the file.
    const std::u16string message = Run(u"DROP TABLE d");
    EXPECT_NE(message.find(u"Error when reading from file ["), std::u16string::npos)
        << os::Utf16ToUtf8(message);
    // 5 is the value of EIO, the error the hook returns.
    EXPECT_NE(message.find(u"m2.kr1, error 5"), std::u16string::npos) << os::Utf16ToUtf8(message);
    // Proves that the fault was used up; further reads of the file push the counter below 0.
    EXPECT_LE(gM2ReadFaults.load(), 0);
    ExpectSchemaWhole();
}

TEST_F(DropTableTest, TextCopyAndStreamForms) {
    auto& drop = Compiled<TkrSqlDROPTABLE>(u"DROP TABLE IF EXISTS db.t RESTRICT");
    EXPECT_TRUE(drop.NeedsUnbinding());
    EXPECT_EQ(drop.ToString(), u"DROP TABLE IF EXISTS t");
    // "DROP TABLE IF EXISTS " has 21 characters and "db." adds 3, so position 25 is the table name
    // and not the database name.
    EXPECT_EQ(drop.LocationStr(), u" at line 1, pos 25");
    EXPECT_EQ(drop.FDatabaseName.Get(), u"db");
    EXPECT_TRUE(drop.Clone(nullptr)->Equals(drop));
    // The two differ in IF EXISTS alone.
    EXPECT_FALSE(drop.Equals(Compiled<TkrSqlDROPTABLE>(u"DROP TABLE db.t")));
    // This statement names no database, because the stream doesn't carry one. T against t shows
    // that the comparison ignores case.
    auto streamed = test::StreamedCopy(Compiled<TkrSqlDROPTABLE>(u"DROP TABLE IF EXISTS T"), nullptr);
    EXPECT_TRUE(streamed->Equals(Compiled<TkrSqlDROPTABLE>(u"DROP TABLE IF EXISTS t")));
}

}  // namespace
}  // namespace kr
