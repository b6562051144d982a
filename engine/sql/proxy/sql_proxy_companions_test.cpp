/*
 * Exercises the sharing of database proxies, the sorted field names, the trigger table proxy and
 * the range spec. Several tests depend on a process-wide switch, held on by a KeepProxiesOn
 * object: with it off an acquire makes a new proxy, with it on the database keeps one proxy that
 * outlives its holders. Tests that open a second database through OpenOther must free it
 * themselves, after letting go of the proxies they hold.
 */
#include "engine/sql/proxy/sql_proxy_companions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "engine/dictionary/engine_cursor.h"
#include "engine/server/server_base_cursor.h"
#include "engine/sql/proxy/sql_proxy_extenders.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"

namespace kr {
namespace {

using namespace kr::test_sql;

// Turns the process-wide switch on for one test.
class KeepProxiesOn {
  public:
    // The destructor sets false whatever the switch was before, so two of these objects must not
    // be nested.
    KeepProxiesOn() { krSetKeepProxiesOnDatabase(true); }
    ~KeepProxiesOn() { krSetKeepProxiesOnDatabase(false); }
};

class SqlProxyCompanionsTest : public ProxyFixture {
  protected:
    // Opens a second database in a subfolder of the fixture's directory. The checks use EXPECT
    // because ASSERT needs a function that returns void.
    TkrSqlAbstractDatabase* OpenOther() {
        const std::filesystem::path other = Dir.Path() / "other";
        std::filesystem::create_directories(other);
        TkrAbstractDatabase* database = nullptr;
        EXPECT_EQ(Session->DatabaseOpen(database, u"Path", Text(other), nullptr, omReadWrite, smShared, 5000),
                  0u);
        return static_cast<TkrSqlAbstractDatabase*>(database);
    }
};

TEST_F(SqlProxyCompanionsTest, ProxiesAreMadePerUseUnlessKeptOnTheDatabase) {
    TkrSqlAbstractDatabase* other = OpenOther();
    {
        // The enclosing block ends both proxies before the switch is turned on, so the second half
        // starts with none held.
        auto first = krAcquireDatabaseProxy(other, 2048, dmDisabled);
        auto second = krAcquireDatabaseProxy(other, 2048, dmDisabled);
        EXPECT_NE(first.get(), second.get()) << "with the switch off two users get two proxies";
        EXPECT_FALSE(first->KeptOnDatabase());
    }
    KeepProxiesOn on;
    auto first = krAcquireDatabaseProxy(other, 2048, dmDisabled);
    // Asks with a different locale and mode on purpose: the kept proxy is returned as it is, and
    // its LCID stays 2048.
    auto second = krAcquireDatabaseProxy(other, 1031, dmPersistant);
    ASSERT_EQ(first.get(), second.get()) << "one proxy lives on the database";
    EXPECT_TRUE(first->KeptOnDatabase());
    EXPECT_EQ(first->LCID(), 2048) << "made with the first user's arguments";
    // The bare address is remembered so that it can be compared once both holders have let go.
    TkrSqlDatabaseProxy* kept = first.get();
    krReleaseDatabaseProxy(first);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second->ServerDatabase(), other) << "a holder's release leaves the kept proxy alone";
    second.reset();
    // With first and second both empty, a new request still gets the old address, so the proxy
    // lived on without a holder.
    EXPECT_EQ(krAcquireDatabaseProxy(other, 2048, dmDisabled).get(), kept);
    // The database frees its extender, and with it the proxy (a sanitizer build shows a leak or a double
    // free here).
    other->Free();
}

// A holder with room of its own gets a new proxy there, or the kept one with the switch on (its room
// stays empty, and emptying it leaves the kept proxy alone).
TEST_F(SqlProxyCompanionsTest, AProxyIsMadeInTheHoldersRoomUnlessKeptOnTheDatabase) {
    TkrSqlAbstractDatabase* other = OpenOther();
    {
        std::optional<TkrSqlDatabaseProxy> room;
        // This overload builds the proxy inside the optional and returns a reference to it, so the
        // reference ends with the room.
        TkrSqlDatabaseProxy& made = krAcquireDatabaseProxy(room, other, 1031, dmDisabled);
        ASSERT_TRUE(room.has_value());
        EXPECT_EQ(&made, &*room);
        EXPECT_EQ(made.ServerDatabase(), other);
        EXPECT_EQ(made.LCID(), 1031);
        EXPECT_FALSE(made.KeptOnDatabase());
        EXPECT_EQ(made.AliasName(), other->sadGetAlias());
    }
    KeepProxiesOn on;
    auto kept = krAcquireDatabaseProxy(other, 2048, dmDisabled);
    std::optional<TkrSqlDatabaseProxy> room;
    EXPECT_EQ(&krAcquireDatabaseProxy(room, other, 2048, dmDisabled), kept.get());
    EXPECT_FALSE(room.has_value());
    room.reset();
    EXPECT_EQ(kept->ServerDatabase(), other);
    // The holder lets go first, because freeing the database also frees the kept proxy.
    kept.reset();
    other->Free();
}

// Sorted without regard to case the names run alpha, Mid, Zeta, so the positions in the table read
// 1, 2, 0. A plain code-unit sort would put the lower-case alpha last.
TEST_F(SqlProxyCompanionsTest, KeptFieldNamesFindStoredColumnsByBinarySearch) {
    Create(u"T", {{u"Zeta", krtInt32}, {u"alpha", krtInt32}, {u"Mid", krtInt32}});
    auto table = Open(u"T");
    KeepProxiesOn on;
    const TkrSqlSortedFieldNames* sorted = krSortedFieldProxiesOfTable(*table);
    ASSERT_NE(sorted, nullptr);
    ASSERT_EQ(sorted->size(), 3u);
    EXPECT_EQ((*sorted)[0].Position, 1);
    EXPECT_EQ((*sorted)[1].Position, 2);
    EXPECT_EQ((*sorted)[2].Position, 0);
    EXPECT_EQ(krSortedFieldProxiesOfTable(*table), sorted) << "built once per server table";
    auto again = Open(u"t");
    EXPECT_EQ(krSortedFieldProxiesOfTable(*again), sorted) << "shared by every proxy of the table";

    EXPECT_EQ(table->FieldByName(u"ALPHA"), table->FieldNC(1));
    EXPECT_EQ(table->FieldByName(u"zeta"), table->FieldNC(0));
    EXPECT_EQ(table->FieldByName(u"nosuch"), nullptr);
    // The answer is the column's position in the table, not its place in the sorted list: Mid is
    // entry 1 there but column 2. A mere prefix such as "Mi" is no match.
    EXPECT_EQ(krSortedFieldPosition(*sorted, u"MID"), 2);
    EXPECT_EQ(krSortedFieldPosition(*sorted, u"Mi"), -1);

    // Temporary tables keep the plain search.
    auto temp = Proxy->CreateTemporaryTableWithoutIndex(nullptr, *Defs({{u"b", krtInt32}, {u"A", krtInt32}}));
    EXPECT_EQ(temp->FieldByName(u"a"), temp->FieldNC(1));
}

// Runs the same steps for both kinds of proxy. The plain table is the control: its count of 1
// shows that the close request does reach a registered handler.
TEST_F(SqlProxyCompanionsTest, TriggerTablesNeverAskToBeToldAboutClosing) {
    Create(u"T", {{u"a", krtInt32}});
    int calls = 0;
    auto handler = krMakeRef<TkrRequestCloseHandlerEvent>([&](TkrSqlAbstractCursor*) { ++calls; });
    for (const bool forTriggers : {false, true}) {
        auto opened = Open(u"T");
        TkrSqlAbstractCursor* cursor = opened->Cursor();
        // Detaches the cursor before its proxy is destroyed, so that the table built below can
        // take it over.
        opened->ReleaseCursor();
        opened.reset();
        std::unique_ptr<TkrSqlTableProxy> table;
        if (forTriggers)
            table = std::make_unique<TkrSqlTableProxyForTriggers>(nullptr, Proxy.get(), cursor, u"T", u"",
                                                                  somWriteShared, false);
        else
            table = std::make_unique<TkrSqlTableProxy>(nullptr, Proxy.get(), cursor, u"T", u"",
                                                       somWriteShared, false);
        table->SetCloseNotification(handler);
        // Cleared after registration, so that the count covers the close request alone.
        calls = 0;
        dynamic_cast<TkrServerBaseCursor&>(*cursor).sbcRequestClose();
        EXPECT_EQ(calls, forTriggers ? 0 : 1) << (forTriggers ? "trigger table" : "plain table");
    }
}

// Each case differs from spec in a single part, so the name printed on failure tells which
// comparison is missing.
TEST(SqlRangeSpec, EqualComparesEveryBoundAndFlag) {
    using Values = TkrSqlRangeSpec::TkrSqlVariantArray;
    const Values start{os::Variant(int32_t{1}), os::Variant(u"a")};
    const Values end{os::Variant(int32_t{1}), os::Variant(u"z")};
    const TkrSqlRangeSpec spec(start, end, 2, 2, true, false, 0);
    // Two start values give 2 - 1 = 1.
    EXPECT_EQ(spec.ValueCount(), 1);
    EXPECT_TRUE(spec.Equal(TkrSqlRangeSpec(start, end, 2, 2, true, false, 0)));
    struct Case {
        const char* What;
        TkrSqlRangeSpec Other;
    };
    const Case cases[] = {
        {"start value",
         TkrSqlRangeSpec({os::Variant(int32_t{2}), os::Variant(u"a")}, end, 2, 2, true, false, 0)},
        {"end value",
         TkrSqlRangeSpec(start, {os::Variant(int32_t{1}), os::Variant(u"y")}, 2, 2, true, false, 0)},
        {"fewer values", TkrSqlRangeSpec({os::Variant(int32_t{1})}, end, 2, 2, true, false, 0)},
        {"low count", TkrSqlRangeSpec(start, end, 1, 2, true, false, 0)},
        {"high count", TkrSqlRangeSpec(start, end, 2, 1, true, false, 0)},
        {"low limit", TkrSqlRangeSpec(start, end, 2, 2, false, false, 0)},
        {"high limit", TkrSqlRangeSpec(start, end, 2, 2, true, true, 0)},
        {"partial length", TkrSqlRangeSpec(start, end, 2, 2, true, false, 3)},
    };
    for (const Case& c : cases) EXPECT_FALSE(spec.Equal(c.Other)) << c.What;
    // Begins with a start value of 2 instead of 1, so it can equal spec only if Reinit replaced
    // it.
    TkrSqlRangeSpec copy(cases[0].Other);
    copy.Reinit(start, end, 2, 2, true, false, 0);
    EXPECT_TRUE(copy.Equal(spec)) << "Reinit copies every part";
}

}  // namespace
}  // namespace kr
