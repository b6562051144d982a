#include "engine/sql/routines/function_resolvers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/sql/tree/tree_test_support.h"

namespace kr {
namespace {

// A function object that answers a fixed number; shared by every caller.
class TkrFixedFunction : public TkrSqlAbstractFunc {
    KR_SQL_NODE_CLASS(TkrFixedFunction, TkrSqlAbstractFunc)
  public:
    explicit TkrFixedFunction(TkrSqlNode* aParent, int32_t aValue = 0)
        : TkrSqlAbstractFunc(aParent), Value(aValue) {}
    int32_t Value;
    int32_t ArgumentCount() const override { return 0; }
    TkrFieldType GetReturnType() const override { return krtInt32; }
    os::Variant Call(TkrSqlFieldRef&, TkrSqlContext*) override { return os::Variant::FromInt32(Value); }
    void Assign(const TkrSqlNode& aSource) override { CheckAssignable(aSource); }
    bool Equals(const TkrSqlNode& aNode) const override { return aNode.Is<TkrFixedFunction>(); }
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    std::u16string ToString() const override { return u"F"; }
    void Traverse(const TkrSqlCallback&, void*, bool) override {}
};

std::unique_ptr<TkrSqlAbstractFunc> Fixed(int32_t aValue) {
    return std::make_unique<TkrFixedFunction>(nullptr, aValue);
}

int32_t ValueOf(TkrSqlAbstractFunc* aFunction) {
    return aFunction == nullptr ? -1 : static_cast<TkrFixedFunction*>(aFunction)->Value;
}

// Stands for a database's stored routines: knows the names it was given.
class TkrStoredRoutines : public TkrMultiFunctionResolver {
  public:
    TkrStoredRoutines() {
        FSqlName = u"StoredProcs";
        FCanRemove = false;
        FShowUI = false;
    }
    void Store(std::u16string_view aName, int32_t aValue) {
        AddFunction(aName, u"", u"", u"", u"", Fixed(aValue))->SetEnabled(true);
    }
};

TEST(FunctionResolvers, LookupIsCaseInsensitiveAndSkipsDisabledEntries) {
    TkrInternalSqlFunctionResolver internal;
    TkrBaseSqlFunction* abs = internal.AddFunction(u"ABS", u"absolute value", u"", u"ABS(x)", u"", Fixed(1));
    EXPECT_TRUE(abs->Enabled());
    EXPECT_EQ(abs->FunctionName(), u"ABS");
    TkrBaseSqlFunctionResolver* storage = nullptr;
    EXPECT_EQ(ValueOf(internal.LookupFunction(u"abs", nullptr, storage)), 1);
    EXPECT_EQ(storage, &internal);
    // Adding the name again gives the existing entry; the list keeps one.
    EXPECT_EQ(internal.AddFunction(u"Abs", u"", u"", u"", u"", Fixed(2)), abs);
    EXPECT_EQ(internal.FunctionCount(), 1);
    abs->SetEnabled(false);
    EXPECT_EQ(internal.LookupFunction(u"ABS", nullptr, storage), nullptr);
    EXPECT_EQ(storage, nullptr);
    EXPECT_EQ(internal.LookupFunction(u"ABSX", nullptr, storage), nullptr);
}

TEST(FunctionResolvers, EnabledMap) {
    TkrMultiFunctionResolver list;
    list.AddFunction(u"B", u"", u"", u"", u"", Fixed(2));
    list.AddFunction(u"A", u"", u"", u"", u"", Fixed(1))->SetEnabled(true);
    EXPECT_EQ(list.GetEnabledMap(), (std::vector<std::u16string>{u"A=1", u"B=0"}));
    list.SetEnabledMap({u"b=1", u"C=1"});
    EXPECT_EQ(list.GetEnabledMap(), (std::vector<std::u16string>{u"A=0", u"B=1"}));
    list.SetEnabledMap({u"A=2", u"B=true"});
    EXPECT_EQ(list.GetEnabledMap(), (std::vector<std::u16string>{u"A=0", u"B=0"}));
    list.EnableAll();
    EXPECT_EQ(list.GetEnabledMap(), (std::vector<std::u16string>{u"A=1", u"B=1"}));
    list.DisableAll();
    EXPECT_EQ(list.GetEnabledMap(), (std::vector<std::u16string>{u"A=0", u"B=0"}));
}

TEST(FunctionResolvers, PluginFunctionsComeAndGo) {
    TkrServerWideResolverHub& hub = ServerFunctionHub();
    EXPECT_EQ(&hub, &ServerFunctionHub());
    TkrInternalSqlFunctionAdder add = hub.InternalFunctions().GetInternalFunctionAdder();
    TkrInternalSqlFunctionDeleter remove = hub.InternalFunctions().GetInternalFunctionDeleter();
    TkrBaseSqlFunction* entry = add(nullptr, u"PLUGIN_TWICE", Fixed(42));
    EXPECT_TRUE(entry->Enabled());
    EXPECT_EQ(entry->FunctionType(), krsft_Internal);
    TkrBaseSqlFunctionResolver* storage = nullptr;
    EXPECT_EQ(ValueOf(hub.LookupFunction(u"plugin_twice", nullptr, storage)), 42);
    EXPECT_EQ(storage, &hub.InternalFunctions());
    remove(nullptr, u"PLUGIN_TWICE");
    EXPECT_EQ(hub.LookupFunction(u"PLUGIN_TWICE", nullptr, storage), nullptr);
    EXPECT_EQ(test::MessageOf([&] { remove(nullptr, u"PLUGIN_TWICE"); }),
              u"Function PLUGIN_TWICE does not exist");
}

TEST(FunctionResolvers, DatabaseHubPrecedence) {
    TkrInternalSqlFunctionResolver& internal = ServerFunctionHub().InternalFunctions();
    TkrBaseSqlFunction* builtin = internal.GetInternalFunctionAdder()(nullptr, u"PRECEDENCE_T", Fixed(1));
    auto* global = new TkrStoredRoutines;  // freed by the process-wide hub's destruction or below
    global->Store(u"PRECEDENCE_T", 2);
    global->Store(u"GLOBAL_ONLY", 3);
    global->SetGlobalResolver(true);
    {
        TkrDatabaseResolverHub database(nullptr);
        auto* stored = new TkrStoredRoutines;  // freed with the database hub
        stored->Store(u"PRECEDENCE_T", 4);
        stored->Store(u"STORED_ONLY", 5);
        database.AddResolver(stored);
        database.AddResolver(stored);            // a second add changes nothing
        EXPECT_EQ(database.ResolverCount(), 3);  // with the hub's own stored-routine resolver
        EXPECT_EQ(stored->HubCount(), 1);

        TkrBaseSqlFunctionResolver* storage = nullptr;
        EXPECT_EQ(ValueOf(database.LookupFunction(u"precedence_t", nullptr, storage)), 1);
        EXPECT_EQ(storage, &internal);
        builtin->SetEnabled(false);
        EXPECT_EQ(ValueOf(database.LookupFunction(u"PRECEDENCE_T", nullptr, storage)), 2);
        EXPECT_EQ(storage, global);
        global->SetGlobalResolver(false);
        EXPECT_EQ(ValueOf(database.LookupFunction(u"PRECEDENCE_T", nullptr, storage)), 4);
        EXPECT_EQ(storage, stored);
        EXPECT_EQ(ValueOf(database.LookupFunction(u"STORED_ONLY", nullptr, storage)), 5);
        // Through the process-wide hub alone the database's routines are not found.
        EXPECT_EQ(ServerFunctionHub().LookupFunction(u"STORED_ONLY", nullptr, storage), nullptr);

        int32_t visited = 0;
        database.IterateResolvers([&](TkrBaseSqlFunctionResolver&) { ++visited; });
        // The process-wide hub, its internal resolver, the hub's stored-routine resolver, the test's.
        EXPECT_EQ(visited, 4);
    }
    // The process-wide hub survives the database hub.
    TkrBaseSqlFunctionResolver* storage = nullptr;
    builtin->SetEnabled(true);
    EXPECT_EQ(ValueOf(ServerFunctionHub().LookupFunction(u"PRECEDENCE_T", nullptr, storage)), 1);
    internal.DeleteFunction(u"PRECEDENCE_T");
    delete global;
}

TEST(FunctionResolvers, NamesAndTypes) {
    TkrMultiFunctionResolver r;
    r.SetStorageInfo(u"Funcs.pas");
    EXPECT_EQ(r.SqlName(), u"Funcs");
    r.SetSqlName(u"Mine");
    EXPECT_EQ(r.SqlName(), u"Mine");
    EXPECT_EQ(r.FunctionTypeStr(), u"Internal");
    EXPECT_EQ(krSqlFunctionTypeStr(krsft_NET), u".NET Assembly");
    EXPECT_EQ(krSqlFunctionTypeStr(krsft_Stored), u"STORED PROCEDURES");
    EXPECT_EQ(krSqlFunctionTypeStr(krsft_Script), u"SCRIPT Assembly");
    TkrInternalSqlFunctionResolver internal;
    EXPECT_EQ(internal.SqlName(), u"InternalStorage");
    EXPECT_FALSE(internal.CanRemove());
    EXPECT_TRUE(internal.ShowUI());
}

TEST(FunctionResolvers, ConcurrentLookupsWhileFunctionsComeAndGo) {
    TkrInternalSqlFunctionResolver& internal = ServerFunctionHub().InternalFunctions();
    internal.GetInternalFunctionAdder()(nullptr, u"STEADY_T", Fixed(7));
    std::atomic<bool> wrong{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                TkrBaseSqlFunctionResolver* storage = nullptr;
                if (ValueOf(ServerFunctionHub().LookupFunction(u"steady_t", nullptr, storage)) != 7)
                    wrong = true;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        internal.GetInternalFunctionAdder()(nullptr, u"CHURN_T", Fixed(i));
        internal.GetInternalFunctionDeleter()(nullptr, u"CHURN_T");
    }
    for (std::thread& t : readers) t.join();
    EXPECT_FALSE(wrong);
    internal.DeleteFunction(u"STEADY_T");
}

}  // namespace
}  // namespace kr
