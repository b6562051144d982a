/*
 * Checks how calls of built-in and plug-in SQL functions are resolved, sized and evaluated through
 * the process-wide hub. The fixture installs the hub and builds call nodes by hand, so asking a
 * call for its type, size or value is what makes it look up its function. The plug-in tests add an
 * entry to the hub's internal resolver, call it and delete it by name. The hub outlives a single
 * test, so a test that changes it has to undo the change, or later tests in the same process would
 * see it.
 */
#include "engine/sql/routines/standard_functions.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "engine/sql/expr/expr_test_support.h"
#include "engine/sql/routines/function_resolvers.h"
#include "platform/text.h"

namespace kr {
namespace {

using test_expr::ExprFixture;

class StandardFunctionsTest : public ExprFixture {
  protected:
    // The hub must be in place before a test looks up a name or asks a call for its type.
    StandardFunctionsTest() { krInstallSqlFunctionHub(); }

    // A call of aName over integer literal arguments, owned by the fixture's statement.
    TkrSqlFieldRef& CallOf(const char16_t* aName, std::initializer_list<int64_t> aArgs) {
        // Each name sits in a heap string of its own, so its address stays the same while Names
        // grows, whatever the reference keeps of it.
        Names.push_back(std::make_unique<std::u16string>(aName));
        auto& ref =
            static_cast<TkrSqlFieldRef&>(*Refs.emplace_back(std::make_unique<TkrSqlFieldRef>(&Statement)));
        ref.SetFieldNameStr(*Names.back());
        for (int64_t value : aArgs) {
            auto expression = std::make_unique<TkrSqlSimpleExpression>(&ref);
            auto term = std::make_unique<TkrSqlTerm>(expression.get());
            // A literal is added as its magnitude and a sign flag: -7 goes in as 7 with the flag
            // set.
            AddInt(*term, value < 0 ? -value : value, moMul, value < 0);
            expression->AddTerm(std::move(term));
            ref.AddArg(std::move(expression));
        }
        return ref;
    }

    // Declared before Refs, so the references are destroyed first, while their name strings still
    // exist.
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
    // The pointers stay valid while further calls are built, because Refs holds each reference in
    // its own heap object and moves only the owning pointers.
    std::vector<TkrSqlFieldRef*> calls;
    for (const Case& c : cases) calls.push_back(&CallOf(c.Name, c.Args));
    // No context is needed to size these calls, as their arguments are literals: TOSTRING(12345)
    // has five digits, and TOSTRINGLEN(1234, 0) is cut to nothing.
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i]->GetSize(nullptr), cases[i].Size) << "case " << i;
}

TEST_F(StandardFunctionsTest, CallsResolveThroughTheProcessWideHub) {
    // The lower-case name checks that lookup disregards case. GetType comes before FunctionRef
    // because asking for the type binds the reference to its function.
    TkrSqlFieldRef& abs = CallOf(u"abs", {-5});
    EXPECT_EQ(abs.GetType(&Context), krtInt32);  // as its argument
    ASSERT_NE(abs.FunctionRef(), nullptr);
    EXPECT_EQ(abs.GetValue(&Context).AsInt64(), 5);
    TkrSqlFieldRef& mod = CallOf(u"MOD", {-7, 3});
    // The remainder takes the sign of the dividend: -7 = -2 * 3 - 1.
    EXPECT_EQ(mod.GetValue(&Context).AsInt64(), -1);
    TkrSqlFieldRef& pi = CallOf(u"PI", {});
    EXPECT_EQ(pi.GetType(&Context), krtDouble);
    EXPECT_EQ(pi.GetDecimals(&Context), 5);
    TkrSqlFieldRef& wrong = CallOf(u"ABS", {1, 2});
    // Building the call with two arguments succeeds; the count is checked when the call is bound,
    // here by GetType.
    EXPECT_NE(test_expr::ErrorOf([&] { wrong.GetType(&Context); }).find(u"Incorrect number of arguments"),
              std::u16string::npos);
}

TEST_F(StandardFunctionsTest, DisablingABuiltinHidesIt) {
    // The map lists a function as its name and a state, "=1" for an enabled one.
    std::vector<std::u16string> map = ServerFunctionHub().InternalFunctions().GetEnabledMap();
    EXPECT_NE(std::find(map.begin(), map.end(), u"SYS_REPARSEALL=1"), map.end());
    ServerFunctionHub().InternalFunctions().IterateFunctions([](TkrBaseSqlFunction& aEntry) {
        if (aEntry.FunctionName() == u"ODD") aEntry.SetEnabled(false);
    });
    TkrBaseSqlFunctionResolver* storage = nullptr;
    // A disabled entry stays registered but lookup answers null for it, so enabling it again is
    // enough to bring it back.
    EXPECT_EQ(ServerFunctionHub().LookupFunction(u"odd", nullptr, storage), nullptr);
    // Needed for the tests that follow too: without it ODD would stay hidden for the rest of the
    // process.
    ServerFunctionHub().InternalFunctions().EnableAll();
    EXPECT_NE(ServerFunctionHub().LookupFunction(u"odd", nullptr, storage), nullptr);
}

// A plug-in function: declared parameters, evaluated over typed argument values.
class TkrTestScaleFunc : public TkrSqlRoutineFunc {
    KR_SQL_NODE_CLASS(TkrTestScaleFunc, TkrSqlRoutineFunc)

    explicit TkrTestScaleFunc(TkrSqlNode* aParent) : TkrSqlRoutineFunc(aParent) {
        // Arguments are matched by position, X first. The number of parameters declared here is
        // what a call is checked against, so SCALEBY(1) is refused.
        for (const char16_t* name : {u"X", u"FACTOR"})
            AddParm(std::make_unique<TkrSqlRoutineParmDef>(name, krtInt32, 0, 4, u"", 0, u"", 0, pmIn, dtNull,
                                                           nullptr));
        // The result is declared 64 bits wide because GetValue multiplies as int64, where the
        // product of two int32 values cannot overflow.
        SetReturnType(krtInt64, 0, 8, u"", 0, u"", 0);
    }
    // X * FACTOR, NULL when either is NULL; "<type> <size>" of each argument recorded as seen.
    os::Variant GetValue(IkrTypedVariantList& aArgs, TkrSqlNode* aOwner, TkrSqlContext*) override {
        // Cleared on each evaluation, so after several calls Seen holds the arguments of the last
        // one alone.
        Seen.clear();
        for (int32_t i = 0; i < aArgs.GetCount(); ++i)
            Seen.push_back(std::to_string(aArgs.GetType(i)) + " " +
                           std::to_string(aArgs.GetValuePtr(i)->ValueSize));
        Owner = aOwner;
        const os::Variant x = aArgs.GetValue(0);
        const os::Variant factor = aArgs.GetValue(1);
        if (x.IsNull() || factor.IsNull()) return os::Variant::Null();
        return os::Variant::FromInt64(x.AsInt64() * factor.AsInt64());
    }
    // The class has no per-object fields of its own, so copying the routine part is a full copy.
    void Assign(const TkrSqlNode& aSource) override {
        CheckAssignable(aSource);
        AssignRoutine(static_cast<const TkrTestScaleFunc&>(aSource));
    }
    bool Equals(const TkrSqlNode& aNode) const override { return aNode.Is<TkrTestScaleFunc>(); }
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    std::u16string ToString() const override { return FuncNameStr(); }
    void Traverse(const TkrSqlCallback&, void*, bool) override {}

    // Static, because a call evaluates a clone that the test has no handle on, and thread_local,
    // so that the sixteen-thread test records without a data race. A test must read them on the
    // thread that made the call.
    inline static thread_local std::vector<std::string> Seen;
    inline static thread_local TkrSqlNode* Owner = nullptr;
};

TEST_F(StandardFunctionsTest, APlugInFunctionIsCalledWithTypedArgumentsUntilItIsRemoved) {
    TkrInternalSqlFunctionResolver& internal = ServerFunctionHub().InternalFunctions();
    // The resolver takes ownership of the function object; the test keeps just the entry pointer,
    // which it does not touch after the deletion below.
    TkrBaseSqlFunction* entry =
        internal.GetInternalFunctionAdder()(nullptr, u"SCALEBY", std::make_unique<TkrTestScaleFunc>(nullptr));
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->Enabled());
    TkrSqlFieldRef& call = CallOf(u"scaleby", {-7, 6});
    EXPECT_EQ(call.GetType(&Context), krtInt64);
    EXPECT_EQ(call.GetValue(&Context).AsInt64(), -42);
    EXPECT_EQ(call.GetValue(&Context).AsInt64(), -42);  // the list is made once and refilled
    // The evaluation is told which call it serves: the owner it receives is the reference itself.
    EXPECT_EQ(TkrTestScaleFunc::Owner, &call);
    // The expected size is asked of the argument's expression, not taken from the 4 the parameter
    // declares. One text serves both arguments, as -7 and 6 are both one-digit literals.
    const std::string int32Entry =
        std::to_string(krtInt32) + " " + std::to_string(call.GetArg(0)->GetSize(&Context));
    EXPECT_EQ(TkrTestScaleFunc::Seen, (std::vector<std::string>{int32Entry, int32Entry}));
    EXPECT_NE(test_expr::ErrorOf([&] {
                  CallOf(u"SCALEBY", {1}).GetType(&Context);
              }).find(u"Incorrect number of arguments between declaration and use:SCALEBY"),
              std::u16string::npos);

    // Deletion finds the entry regardless of case. A second deletion raises an error, so a test
    // must remove what it added exactly once.
    internal.GetInternalFunctionDeleter()(nullptr, u"ScaleBy");
    TkrBaseSqlFunctionResolver* storage = nullptr;
    EXPECT_EQ(ServerFunctionHub().LookupFunction(u"SCALEBY", nullptr, storage), nullptr);
    EXPECT_EQ(test_expr::ErrorOf([&] { internal.GetInternalFunctionDeleter()(nullptr, u"SCALEBY"); }),
              u"Function SCALEBY does not exist");
    // The call site keeps its own copy: it still answers after the entry is gone.
    EXPECT_EQ(call.GetValue(&Context).AsInt64(), -42);
}

// Sixteen call sites resolve one plug-in function and call it at once, each with its own factor: each
// gets a function object and an argument list of its own.
TEST_F(StandardFunctionsTest, CallSitesOfAPlugInFunctionRunAtOnce) {
    TkrInternalSqlFunctionResolver& internal = ServerFunctionHub().InternalFunctions();
    internal.GetInternalFunctionAdder()(nullptr, u"SCALEBY", std::make_unique<TkrTestScaleFunc>(nullptr));
    std::vector<TkrSqlFieldRef*> calls;
    // The calls are built on this thread because the fixture's vectors and statement are not
    // guarded. They are not yet bound, so the lookup and the cloning happen inside the threads, at
    // the same time.
    for (int t = 0; t < 16; ++t) calls.push_back(&CallOf(u"SCALEBY", {1000, t + 1}));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            // Each thread evaluates in a context of its own; sharing one would mix the threads'
            // evaluation state.
            TkrSqlContext context(nullptr, os::DateTime{}, nullptr);
            for (int i = 0; i < 2000; ++i)
                if (calls[static_cast<size_t>(t)]->GetValue(&context).AsInt64() != 1000 * (t + 1)) ++wrong;
        });
    }
    // The threads use calls and wrong by reference, so they must end before the count is read and
    // the locals go away.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    internal.GetInternalFunctionDeleter()(nullptr, u"SCALEBY");
}

TEST_F(StandardFunctionsTest, BuiltinsAnswerTheTypedEvaluationToo) {
    TkrBaseSqlFunctionResolver* storage = nullptr;
    struct Case {
        const char16_t* Name;
        std::vector<TkrBuiltinArg> Args;
        const char16_t* Text;
    };
    const Case cases[] = {
        {u"ABS", {{os::Variant::FromInt32(-4), krtInt32, nullptr, 4}}, u"4"},
        {u"MOD",
         {{os::Variant::FromInt32(-7), krtInt32, nullptr, 4},
          {os::Variant::FromInt32(3), krtInt32, nullptr, 4}},
         u"-1"},
        {u"TOSTRINGLEN",
         {{os::Variant::FromString(u"abcdef"), krtNullString, nullptr, 6},
          {os::Variant::FromInt32(2), krtInt32, nullptr, 4}},
         u"ab"},
    };
    for (const Case& c : cases) {
        TkrSqlAbstractFunc* function = ServerFunctionHub().LookupFunction(c.Name, nullptr, storage);
        ASSERT_NE(function, nullptr);
        // No call site takes part here: the argument values, types and sizes go straight into the
        // list, and the owner passed below is null.
        Ref<IkrTypedVariantList> args = MakeTypedVariantList(static_cast<int32_t>(c.Args.size()));
        for (size_t i = 0; i < c.Args.size(); ++i)
            args->SetValue(static_cast<int32_t>(i), c.Args[i].Value, nullptr, c.Args[i].Type, c.Args[i].Size);
        // Comparing as text lets numbers and strings share one table: ABS(-4) reads "4" and
        // TOSTRINGLEN('abcdef', 2) reads "ab".
        EXPECT_EQ(function->GetValue(*args, nullptr, &Context).AsString(), c.Text) << os::Utf16ToUtf8(c.Name);
    }
}

TEST_F(StandardFunctionsTest, OnlyUpperAndLowerCanServeAKeyOnTheirArgument) {
    for (const char16_t* name : {u"UPPER", u"LOWER", u"OPTION", u"ABS", u"TOSTRING"}) {
        TkrBaseSqlFunctionResolver* storage = nullptr;
        TkrSqlAbstractFunc* function = ServerFunctionHub().LookupFunction(name, nullptr, storage);
        ASSERT_NE(function, nullptr);
        const std::u16string_view n = name;
        EXPECT_EQ(function->CanOptimizeOn(), n == u"UPPER" || n == u"LOWER") << os::Utf16ToUtf8(n);
    }
}

// A plug-in function of one argument whose value its hook gives.
class TkrTestHookFunc : public TkrSqlRoutineFunc {
    KR_SQL_NODE_CLASS(TkrTestHookFunc, TkrSqlRoutineFunc)

    explicit TkrTestHookFunc(TkrSqlNode* aParent, std::function<int64_t(TkrSqlContext*)> aHook = {})
        : TkrSqlRoutineFunc(aParent), Hook(std::move(aHook)) {
        AddParm(std::make_unique<TkrSqlRoutineParmDef>(u"X", krtInt32, 0, 4, u"", 0, u"", 0, pmIn, dtNull,
                                                       nullptr));
        SetReturnType(krtInt32, 0, 4, u"", 0, u"", 0);
    }
    os::Variant GetValue(IkrTypedVariantList&, TkrSqlNode*, TkrSqlContext* aContext) override {
        // The hook must be set by now: a node made from a parent alone has an empty one, and
        // calling an empty std::function throws.
        return os::Variant::FromInt32(static_cast<int32_t>(Hook(aContext)));
    }
    void Assign(const TkrSqlNode& aSource) override {
        CheckAssignable(aSource);
        AssignRoutine(static_cast<const TkrTestHookFunc&>(aSource));
        // A clone for a call site needs the hook as well. Lambdas that capture by reference still
        // refer to the same test variables after the copy, so the clones share one depth counter.
        Hook = static_cast<const TkrTestHookFunc&>(aSource).Hook;
    }
    bool Equals(const TkrSqlNode& aNode) const override { return aNode.Is<TkrTestHookFunc>(); }
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    std::u16string ToString() const override { return FuncNameStr(); }
    void Traverse(const TkrSqlCallback&, void*, bool) override {}

    std::function<int64_t(TkrSqlContext*)> Hook;
};

// MOD(DEPTHVAL(0), REENTER(0)): REENTER evaluates the same call once more while the outer call reads its
// arguments, and DEPTHVAL answers 17 outside and 5 inside. The inner call is MOD(5, 3) = 2, so REENTER
// gives 9 and the outer call MOD(17, 9) = 8: the inner call's arguments do not overwrite the outer's.
TEST_F(StandardFunctionsTest, ACallReachedAgainWhileReadingItsArgumentsKeepsItsOwnValues) {
    TkrInternalSqlFunctionResolver& internal = ServerFunctionHub().InternalFunctions();
    // The hooks capture depth and outer by reference and read them when called, so outer may be
    // set after the functions are registered.
    int depth = 0;
    TkrSqlFieldRef* outer = nullptr;
    internal.GetInternalFunctionAdder()(
        nullptr, u"DEPTHVAL",
        std::make_unique<TkrTestHookFunc>(nullptr, [&](TkrSqlContext*) { return depth == 0 ? 17 : 5; }));
    internal.GetInternalFunctionAdder()(
        nullptr, u"REENTER", std::make_unique<TkrTestHookFunc>(nullptr, [&](TkrSqlContext* aContext) {
            // Ends the recursion: the inner evaluation arrives here with depth 1 and gets 3 as its
            // divisor.
            if (depth > 0) return int64_t{3};
            ++depth;
            const int64_t inner = outer->GetValue(aContext).AsInt64();
            --depth;
            return inner + 7;
        }));
    outer = &CallOf(u"MOD", {});
    for (const char16_t* name : {u"DEPTHVAL", u"REENTER"}) {
        auto argument = std::make_unique<TkrSqlFieldRef>(outer);
        argument->SetFieldNameStr(name);
        auto expression = std::make_unique<TkrSqlSimpleExpression>(argument.get());
        auto term = std::make_unique<TkrSqlTerm>(expression.get());
        // Each hook function declares one parameter, so it is given a literal 0 that the hook
        // ignores.
        AddInt(*term, 0, moMul, false);
        expression->AddTerm(std::move(term));
        argument->AddArg(std::move(expression));
        outer->AddArg(std::move(argument));
    }
    EXPECT_EQ(outer->GetValue(&Context).AsInt32(), 8);
    // The second evaluation runs over a call site that is already worked out and has to give the
    // same 8.
    EXPECT_EQ(outer->GetValue(&Context).AsInt32(), 8);
    EXPECT_EQ(depth, 0);
    // The hooks refer to locals of this test, so the entries must be gone before it returns.
    internal.GetInternalFunctionDeleter()(nullptr, u"DEPTHVAL");
    internal.GetInternalFunctionDeleter()(nullptr, u"REENTER");
}

// Sixteen threads share one function object and ask it for results of different sizes at once.
TEST_F(StandardFunctionsTest, SharedFunctionsKeepNoPerCallState) {
    TkrBaseSqlFunctionResolver* storage = nullptr;
    auto* shared =
        static_cast<TkrSqlBuiltinFunc*>(ServerFunctionHub().LookupFunction(u"TOSTRINGLEN", nullptr, storage));
    ASSERT_NE(shared, nullptr);
    // The threads share this one definition and only read it; the length comes from each thread's
    // own args.
    const TkrBuiltinFunctionDef& def = *shared->Def();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            // Lengths run from 1 to 16, all below the 26 letters given, so a correct result has
            // exactly n characters and a length taken from another thread would show.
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
