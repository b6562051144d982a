#include "engine/sql/tree/sql_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/assertions.h"
#include "engine/sql/tree/sql_node.h"
#include "engine/sql/tree/tree_test_support.h"

namespace kr {
namespace {

using test::MessageOf;

// Runs a statement list of aCount statements in a scope of aType, calling aStatement(pc) for each, the
// way the block executors drive it; answers the counters visited.
std::vector<int> RunList(TkrSqlContext& aContext, TkrSqlExecScopeType aType, int aCount,
                         const std::function<void(int)>& aStatement) {
    std::vector<int> visited;
    TkrSqlExecScope scope(aType);
    aContext.PushExecScope(scope);
    aContext.SetEndPC(aCount);
    try {
        while (aContext.Next()) {
            visited.push_back(aContext.PC());
            aStatement(aContext.PC());
        }
    } catch (...) {
        aContext.PopExecScope();
        throw;
    }
    aContext.PopExecScope();
    return visited;
}

// Threads draw their numbers from blocks of their own: across threads and past a block's end (3000 each)
// no ContextID or Generation is handed out twice.
TEST(SqlContext, IdsAndGenerationsStayUniqueAcrossThreads) {
    constexpr int kThreads = 4, kEach = 3000;
    std::vector<std::vector<int32_t>> ids(kThreads), generations(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                TkrSqlContext context(nullptr, 45000.5, nullptr);
                ids[t].push_back(context.ContextID);
                context.IncGeneration();
                generations[t].push_back(context.Generation);
            }
        });
    for (auto& thread : threads) thread.join();
    for (const auto* lists : {&ids, &generations}) {
        std::set<int32_t> seen;
        for (const auto& list : *lists) seen.insert(list.begin(), list.end());
        EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
    }
}

TEST(SqlContext, IdsAndGenerationsAreUnique) {
    TkrSqlContext a(nullptr, 45000.5, nullptr), b(nullptr, 45000.5, nullptr);
    EXPECT_GT(a.ContextID, 0);
    EXPECT_NE(a.ContextID, b.ContextID);
    EXPECT_EQ(a.FetchStatus, -1);
    EXPECT_TRUE(a.PadValues);
    EXPECT_FALSE(a.AllowNull);
    EXPECT_EQ(a.StartDateTime(), 45000.5);

    TkrSqlExecScope scope(estLoop);
    int32_t last = a.Generation;
    const std::vector<std::function<void()>> steps{[&] { a.PushExecScope(scope); },
                                                   [&] {
                                                       a.SetEndPC(3);
                                                       a.Next();
                                                   },
                                                   [&] { a.Done(); },
                                                   [&] { a.Continue(); },
                                                   [&] { a.Break(); },
                                                   [&] { a.PopExecScope(); }};
    for (size_t i = 0; i < steps.size(); ++i) {
        steps[i]();
        EXPECT_NE(a.Generation, last) << "step " << i;
        last = a.Generation;
    }
    a.UpdateTime();
    EXPECT_GT(a.StartDateTime(), 45000.5);
    // The clock is read where the statement first asks; every later read answers the same.
    a.UpdateTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int64_t before = os::NowUnixMs();
    const os::DateTime first = a.StartDateTime();
    const int64_t after = os::NowUnixMs();
    EXPECT_GE(first, os::UnixMsToLocalTime(before));
    EXPECT_LE(first, os::UnixMsToLocalTime(after));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(first, a.StartDateTime());
    // A copy of the moment taken while the clock is unread reads it itself.
    a.UpdateTime();
    const os::LazyLocalTime copy = a.StartMoment();
    EXPECT_TRUE(copy.Pending());
    EXPECT_GE(copy.Local(), first);
}

TEST(SqlContext, ScopeRecords) {
    TkrSqlExecScope scope(estBlock);
    EXPECT_EQ(scope.FPC, -1);
    scope.FEndPC = 2;
    EXPECT_TRUE(scope.Next());
    EXPECT_TRUE(scope.Next());
    EXPECT_FALSE(scope.Next());
    EXPECT_TRUE(scope.Done());
    scope.Reset();
    EXPECT_EQ(scope.FEndPC, -1);
    EXPECT_EQ(MessageOf([&] { scope.Continue(); }), u"Continue is not allowed here");
    TkrSqlExecScope loop(estLoop);
    loop.FEndPC = 5;
    loop.Continue();
    EXPECT_TRUE(loop.Done());
    EXPECT_FALSE(loop.FBreakCalled);

    TkrSqlContext context(nullptr, 0, nullptr);
    EXPECT_THROW(context.PopExecScope(), EAssertionFailed);
    EXPECT_THROW(context.Next(), EAssertionFailed);
    EXPECT_THROW(context.PC(), EAssertionFailed);
}

// ITERATE inside BEGIN ... END inside a loop ends the inner block and the pass; the loop goes on.
TEST(SqlContext, IterateInABlockContinuesTheLoop) {
    TkrSqlContext context(nullptr, 0, nullptr);
    std::vector<int> passes;
    std::vector<std::vector<int>> inner;
    RunList(context, estMainBlock, 1, [&](int) {
        for (int pass = 0; pass < 3; ++pass) {  // the loop statement: a loop scope per pass
            passes.push_back(pass);
            TkrSqlExecScope loop(estLoop);
            context.PushExecScope(loop);
            context.SetEndPC(1);
            while (context.Next()) {
                inner.push_back(RunList(context, estBlock, 3, [&](int pc) {
                    if (pc == 1) context.Continue();
                }));
            }
            const bool left = context.BreakCalled();
            context.PopExecScope();
            if (left) break;
        }
    });
    EXPECT_EQ(passes, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(inner, (std::vector<std::vector<int>>(3, {0, 1})));
}

TEST(SqlContext, LeaveAndReturn) {
    TkrSqlContext context(nullptr, 0, nullptr);
    // LEAVE inside a block inside a loop ends both, and the loop sees the break.
    bool left = false;
    std::vector<int> outer = RunList(context, estMainBlock, 2, [&](int pc) {
        if (pc != 0) return;
        TkrSqlExecScope loop(estLoop);
        context.PushExecScope(loop);
        context.SetEndPC(5);
        while (context.Next()) RunList(context, estBlock, 2, [&](int) { context.Break(); });
        left = context.BreakCalled();
        context.PopExecScope();
    });
    EXPECT_TRUE(left);
    EXPECT_EQ(outer, (std::vector<int>{0, 1}));  // the main block goes on after the loop

    // RETURN ends everything up to the main block.
    EXPECT_EQ(RunList(context, estMainBlock, 3,
                      [&](int pc) {
                          if (pc == 0) RunList(context, estBlock, 3, [&](int) { context.Return(); });
                      }),
              (std::vector<int>{0}));

    // Without the scope they need: the texts users see.
    EXPECT_EQ(MessageOf([&] { RunList(context, estMainBlock, 1, [&](int) { context.Break(); }); }),
              u"BREAK may not appear outside loops");
    EXPECT_EQ(MessageOf([&] { RunList(context, estMainBlock, 1, [&](int) { context.Continue(); }); }),
              u"CONTINUE may not appear outside loops");
    EXPECT_EQ(MessageOf([&] { RunList(context, estBlock, 1, [&](int) { context.Return(); }); }),
              u"RETURN may not appear outside loops");
}

TEST(SqlContext, LocalsAndTheJoinSwitches) {
    // Every context holds the join switches, NULL, before and after its locals are defined.
    TkrSqlContext context(nullptr, 0, nullptr);
    ASSERT_NE(context.LookUpLocal(u"$sql$no_hash_join"), nullptr);
    EXPECT_TRUE(context.TryGetValue(u"$SQL$NO_MERGE_JOIN").IsNull());
    context.SetValue(u"$SQL$NO_HASH_JOIN", os::Variant(1), nullptr);
    // A name twice: the first definition counts; a local of a switch's name wins over the switch.
    TkrSqlParmDef first(u"a", krtInt32, 0, 0, u"", 0, u"", 0, pmInOut, dtLiteral, os::Variant(1));
    TkrSqlParmDef second(u"A", krtInt32, 0, 0, u"", 0, u"", 0, pmInOut, dtLiteral, os::Variant(2));
    TkrSqlParmDef user(u"$SQL$NO_HASH_JOIN", krtInt32, 0, 0, u"", 0, u"", 0, pmInOut, dtLiteral,
                       os::Variant(7));
    TkrSqlParmDef who(u"who", krtNullString, 10, 0, u"", 0, u"", 0, pmInOut, dtCurrentUser, os::Variant());
    context.DefineLocals({{u"b_renamed", &second},
                          {u"a", &first},
                          {u"A", &second},
                          {u"$sql$no_hash_join", &user},
                          {u"who", &who}});
    EXPECT_EQ(context.GetValue(u"A").AsInt32(), 1);
    EXPECT_EQ(context.GetValue(u"B_RENAMED").AsInt32(), 2) << "a name of the list's own";
    EXPECT_EQ(context.GetValue(u"$SQL$NO_HASH_JOIN").AsInt32(), 7);
    EXPECT_TRUE(context.TryGetValue(u"$SQL$NO_MERGE_JOIN").IsNull());
    // SET ... = DEFAULT empties the variable first: a CURRENT_USER default stays empty.
    context.SetValue(u"who", os::Variant(u"x"), nullptr);
    context.SetToDefault(u"who");
    EXPECT_TRUE(context.TryGetValue(u"who").IsEmptyOrNull());
    EXPECT_EQ(context.LookUpLocalIndex(u"nope"), -1);
}

// A renewed context reads as a new one of its arguments, whatever its executions left in it: a statement
// keeps its context from one execution to the next. Its new ContextID keeps the caches of the last one
// from being taken for this one.
TEST(SqlContext, ARenewedContextIsANewOne) {
    TkrSqlParmDef local(u"n", krtInt32, 0, 0, u"", 0, u"", 0, pmInOut, dtLiteral, os::Variant(1));
    TkrSqlContext context(nullptr, 0, nullptr);
    const int32_t firstID = context.ContextID;
    context.DefineLocals({{u"n", &local}});
    context.SetValue(u"$SQL$NO_MERGE_JOIN", os::Variant(1), nullptr);
    TkrSqlExecScope scope(estLoop);
    context.PushExecScope(scope);
    context.AllowNull = true;
    context.fIteratorValues = reinterpret_cast<const uint8_t*>(&local);
    context.fIteratorData = &local;
    context.FetchStatus = 0;
    context.ExecDirect = true;
    context.PadValues = false;
    context.BindingOnly = true;
    context.IncGeneration();
    context.StampNewRow();
    context.LiveResultCursor = reinterpret_cast<TkrAbstractCursor*>(&local);
    context.SetRowsAffected(3);
    context.SetRowsRead(4);
    context.SetExceptionErrorCode(9729);
    context.SetExceptionMessage(u"Key violation");
    context.SetTriggerAction(taUpdating);
    context.SetIsSqlFilter(true);
    context.SetStartDateTime(45000.5);
    context.SetExternalColumnTables(std::vector<std::u16string>{u"t"});
    context.SetExternalColumnGetter([](int32_t) { return os::Variant(1); });
    context.SetExternalColumnResolver([](std::u16string_view, TkrFieldType&, int32_t&, int32_t&,
                                         const TkrLocaleDescriptor*&) { return 0; });

    auto* proxy = reinterpret_cast<TkrSqlDatabaseProxy*>(&local);
    const auto* locale = reinterpret_cast<const TkrLocaleDescriptor*>(&scope);
    context.Renew(proxy, locale);
    TkrSqlContext fresh(proxy, 0, locale);
    EXPECT_NE(context.ContextID, firstID);
    EXPECT_NE(context.ContextID, fresh.ContextID);
    EXPECT_FALSE(context.HasLocals());
    EXPECT_EQ(context.LookUpLocal(u"n"), nullptr);
    EXPECT_TRUE(context.TryGetValue(u"$SQL$NO_MERGE_JOIN").IsNull());
    EXPECT_FALSE(context.HasExecScope());
    EXPECT_EQ(context.AllowNull, fresh.AllowNull);
    EXPECT_EQ(context.fIteratorValues, fresh.fIteratorValues);
    EXPECT_EQ(context.fIteratorData, fresh.fIteratorData);
    EXPECT_EQ(context.FetchStatus, fresh.FetchStatus);
    EXPECT_EQ(context.ExecDirect, fresh.ExecDirect);
    EXPECT_EQ(context.PadValues, fresh.PadValues);
    EXPECT_EQ(context.BindingOnly, fresh.BindingOnly);
    EXPECT_EQ(context.Generation, fresh.Generation);
    EXPECT_EQ(context.RecordsRead, fresh.RecordsRead);
    context.StampNewRow();
    EXPECT_EQ(context.RecordsRead, 1) << "the row stamps start again";
    EXPECT_EQ(context.LiveResultCursor, nullptr);
    EXPECT_EQ(context.DatabaseProxy(), proxy);
    EXPECT_EQ(context.DefaultStringLiteralLocale(), locale);
    EXPECT_EQ(context.RowsAffected(), 0);
    EXPECT_EQ(context.RowsRead(), 0);
    EXPECT_EQ(context.ExceptionErrorCode(), 0u);
    EXPECT_TRUE(context.ExceptionMessage().empty());
    EXPECT_EQ(context.TriggerAction(), taNone);
    EXPECT_FALSE(context.IsSqlFilter());
    EXPECT_EQ(context.StartDateTime(), fresh.StartDateTime());
    EXPECT_FALSE(context.ExternalColumnGetter());
    EXPECT_FALSE(context.ExternalColumnResolver());
    EXPECT_EQ(context.IsExternalColumnTable(u"t"), fresh.IsExternalColumnTable(u"t"));
    EXPECT_EQ(context.IsExternalColumnTable(u""), fresh.IsExternalColumnTable(u""));
}

// Renew skips what no write since the last renewal changed, so each write on its own must still be undone:
// one context per write, renewed twice (the first renewal must not forget what the second needs either).
TEST(SqlContext, ARenewalUndoesEachWriteOnItsOwn) {
    static TkrSqlParmDef local(u"n", krtInt32, 0, 0, u"", 0, u"", 0, pmInOut, dtLiteral, os::Variant(1));
    struct Case {
        const char* what;
        void (*write)(TkrSqlContext&);
    };
    const Case cases[] = {
        {"locals",
         [](TkrSqlContext& aC) {
             aC.DefineLocals({{u"n", &local}});
         }},
        {"join switch by SetValue",
         [](TkrSqlContext& aC) { aC.SetValue(u"$SQL$NO_HASH_JOIN", os::Variant(1), nullptr); }},
        {"join switch through LookUpLocal",
         [](TkrSqlContext& aC) { *aC.LookUpLocal(u"$SQL$NO_MERGE_JOIN") = 1; }},
        {"exception code", [](TkrSqlContext& aC) { aC.SetExceptionErrorCode(9729); }},
        {"exception message", [](TkrSqlContext& aC) { aC.SetExceptionMessage(u"Key violation"); }},
        {"trigger action", [](TkrSqlContext& aC) { aC.SetTriggerAction(taDeleting); }},
        {"filter flag", [](TkrSqlContext& aC) { aC.SetIsSqlFilter(true); }},
        {"external tables", [](TkrSqlContext& aC) { aC.SetExternalColumnTables(std::nullopt); }},
        {"external getter",
         [](TkrSqlContext& aC) { aC.SetExternalColumnGetter([](int32_t) { return os::Variant(1); }); }},
        {"external resolver",
         [](TkrSqlContext& aC) {
             aC.SetExternalColumnResolver([](std::u16string_view, TkrFieldType&, int32_t&, int32_t&,
                                             const TkrLocaleDescriptor*&) { return 0; });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TkrSqlContext context(nullptr, 0, nullptr);
        context.Renew(nullptr, nullptr);
        c.write(context);
        for (int round = 0; round < 2; ++round) {
            context.Renew(nullptr, nullptr);
            EXPECT_FALSE(context.HasLocals());
            EXPECT_TRUE(context.TryGetValue(u"$SQL$NO_HASH_JOIN").IsNull());
            EXPECT_TRUE(context.TryGetValue(u"$SQL$NO_MERGE_JOIN").IsNull());
            EXPECT_EQ(context.ExceptionErrorCode(), 0u);
            EXPECT_TRUE(context.ExceptionMessage().empty());
            EXPECT_EQ(context.TriggerAction(), taNone);
            EXPECT_FALSE(context.IsSqlFilter());
            EXPECT_FALSE(context.IsExternalColumnTable(u"t"));
            EXPECT_FALSE(context.ExternalColumnGetter());
            EXPECT_FALSE(context.ExternalColumnResolver());
        }
    }
}

}  // namespace
}  // namespace kr
