#include "engine/sql/routines/standard_functions.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/sql/expr/expr_test_support.h"
#include "engine/sql/routines/function_resolvers.h"

namespace kr {
namespace {

using test_expr::ExprFixture;

class StandardFunctionsTest : public ExprFixture {
  protected:
    StandardFunctionsTest() { krInstallSqlFunctionHub(); }

    // A call of aName over integer literal arguments, owned by the fixture's statement.
    TkrSqlFieldRef& CallOf(const char16_t* aName, std::initializer_list<int64_t> aArgs) {
        Names.push_back(std::make_unique<std::u16string>(aName));
        auto& ref =
            static_cast<TkrSqlFieldRef&>(*Refs.emplace_back(std::make_unique<TkrSqlFieldRef>(&Statement)));
        ref.SetFieldNameStr(*Names.back());
        for (int64_t value : aArgs) {
            auto expression = std::make_unique<TkrSqlSimpleExpression>(&ref);
            auto term = std::make_unique<TkrSqlTerm>(expression.get());
            AddInt(*term, value < 0 ? -value : value, moMul, value < 0);
            expression->AddTerm(std::move(term));
            ref.AddArg(std::move(expression));
        }
        return ref;
    }

    std::vector<std::unique_ptr<std::u16string>> Names;
    std::vector<std::unique_ptr<TkrSqlNode>> Refs;
};

TEST_F(StandardFunctionsTest, EachCallSiteSizesItsOwnResult) {
    struct Case {
        const char16_t* Name;
        std::initializer_list<int64_t> Args;
        int32_t Size;
    };
    // TOSTRINGLEN twice with other lengths: each call keeps its own size. A constant TOSTRING argument
    // gives its text's length.
    const Case cases[] = {
        {u"TOSTRINGLEN", {1234, 3}, 3}, {u"TOSTRINGLEN", {1234, 7}, 7}, {u"TOSTRINGLEN", {1234, 0}, 0},
        {u"TOSTRING", {12345}, 5},      {u"TOSTRING", {7}, 1},
    };
    std::vector<TkrSqlFieldRef*> calls;
    for (const Case& c : cases) calls.push_back(&CallOf(c.Name, c.Args));
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i]->GetSize(nullptr), cases[i].Size) << "case " << i;
}

TEST_F(StandardFunctionsTest, CallsResolveThroughTheProcessWideHub) {
    TkrSqlFieldRef& abs = CallOf(u"abs", {-5});
    EXPECT_EQ(abs.GetType(&Context), krtInt32);  // as its argument
    ASSERT_NE(abs.FunctionRef(), nullptr);
    EXPECT_EQ(abs.GetValue(&Context).AsInt64(), 5);
    TkrSqlFieldRef& mod = CallOf(u"MOD", {-7, 3});
    EXPECT_EQ(mod.GetValue(&Context).AsInt64(), -1);
    TkrSqlFieldRef& pi = CallOf(u"PI", {});
    EXPECT_EQ(pi.GetType(&Context), krtDouble);
    EXPECT_EQ(pi.GetDecimals(&Context), 5);
    TkrSqlFieldRef& wrong = CallOf(u"ABS", {1, 2});
    EXPECT_NE(test_expr::ErrorOf([&] { wrong.GetType(&Context); }).find(u"Incorrect number of arguments"),
              std::u16string::npos);
}

TEST_F(StandardFunctionsTest, DisablingABuiltinHidesIt) {
    std::vector<std::u16string> map = ServerFunctionHub().InternalFunctions().GetEnabledMap();
    EXPECT_NE(std::find(map.begin(), map.end(), u"SYS_REPARSEALL=1"), map.end());
    ServerFunctionHub().InternalFunctions().IterateFunctions([](TkrBaseSqlFunction& aEntry) {
        if (aEntry.FunctionName() == u"ODD") aEntry.SetEnabled(false);
    });
    TkrBaseSqlFunctionResolver* storage = nullptr;
    EXPECT_EQ(ServerFunctionHub().LookupFunction(u"odd", nullptr, storage), nullptr);
    ServerFunctionHub().InternalFunctions().EnableAll();
    EXPECT_NE(ServerFunctionHub().LookupFunction(u"odd", nullptr, storage), nullptr);
}

// Sixteen threads share one function object and ask it for results of different sizes at once.
TEST_F(StandardFunctionsTest, SharedFunctionsKeepNoPerCallState) {
    TkrBaseSqlFunctionResolver* storage = nullptr;
    auto* shared =
        static_cast<TkrSqlBuiltinFunc*>(ServerFunctionHub().LookupFunction(u"TOSTRINGLEN", nullptr, storage));
    ASSERT_NE(shared, nullptr);
    const TkrBuiltinFunctionDef& def = *shared->Def();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            const int32_t n = t + 1;
            const std::vector<TkrBuiltinArg> args{
                {os::Variant::FromString(u"abcdefghijklmnopqrstuvwxyz"), krtNullString, nullptr, 26},
                {os::Variant::FromInt32(n), krtInt32, nullptr, 4}};
            for (int i = 0; i < 5000; ++i) {
                if (krBuiltinReturnSize(def, args, false) != n) ++wrong;
                if (krCallBuiltin(def, args).AsString().size() != static_cast<size_t>(n)) ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kr
