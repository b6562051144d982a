/*
 * Builds parameter definitions and function nodes directly, with no SQL text parsed, and checks
 * their equality, cloning, result types, names, release and place in the calling query's tree.
 * Parm turns a ParmFields, whose members all have defaults, into a definition, so a test spells
 * out only the fields it cares about. TkrCopiedFunction is a minimal concrete routine function
 * whose destructor can report through a flag. The tests share these helpers but no state.
 */
#include "engine/sql/routines/routine_model.h"

#include <gtest/gtest.h>

#include "engine/sql/expr/literals.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/routines/function_resolvers.h"
#include "engine/sql/routines/standard_functions.h"
#include "engine/sql/tree/tree_test_support.h"
#include "platform/exceptions.h"

namespace kr {
namespace {

std::unique_ptr<TkrSqlLiteral> IntLiteral(int64_t aValue) {
    auto literal = std::make_unique<TkrSqlIntegerLiteral>(nullptr);
    literal->FValue = aValue;
    return literal;
}

// Designated initializers must follow declaration order, so moving a member here breaks the cases
// below that name fields in the present order.
struct ParmFields {
    std::u16string Name = u"P";
    TkrFieldType Type = krtInt32;
    int32_t Decimals = 0;
    int32_t Size = 4;
    std::u16string CharacterSet = u"";
    std::u16string Collation = u"";
    int32_t Locale = 0;
    TkrSqlParmMode Mode = pmIn;
    TkrSqlDefaultType DefaultType = dtNull;
    int64_t Default = -1;  // -1: no default literal
};

// Any negative Default gives a null literal, while 0 is a real default. DefaultType is passed on
// independently, so {.DefaultType = dtLiteral} alone makes a definition of literal kind with no
// literal behind it.
std::unique_ptr<TkrSqlRoutineParmDef> Parm(const ParmFields& aFields) {
    return std::make_unique<TkrSqlRoutineParmDef>(
        aFields.Name, aFields.Type, aFields.Decimals, aFields.Size, aFields.CharacterSet, 0,
        aFields.Collation, aFields.Locale, aFields.Mode, aFields.DefaultType,
        aFields.Default >= 0 ? IntLiteral(aFields.Default) : nullptr);
}

TEST(RoutineModel, ParameterDefinitionsCompareBySignatureNotByName) {
    struct Case {
        const char* What;
        ParmFields Other;
        bool Equal;
    };
    const ParmFields base{.DefaultType = dtLiteral, .Default = 7};
    // Each case starts from the defaults of ParmFields, not from base, so it has to repeat
    // dtLiteral and 7; otherwise it would differ in more than the field it names.
    const Case cases[] = {
        {"another name", {.Name = u"Q", .DefaultType = dtLiteral, .Default = 7}, true},
        {"character set, collation and locale",
         {.CharacterSet = u"ASCII",
          .Collation = u"DE",
          .Locale = 1031,
          .DefaultType = dtLiteral,
          .Default = 7},
         true},
        {"type", {.Type = krtInt64, .DefaultType = dtLiteral, .Default = 7}, false},
        {"size", {.Size = 8, .DefaultType = dtLiteral, .Default = 7}, false},
        {"decimals", {.Decimals = 2, .DefaultType = dtLiteral, .Default = 7}, false},
        {"mode", {.Mode = pmInOut, .DefaultType = dtLiteral, .Default = 7}, false},
        {"default kind", {.DefaultType = dtEmpty, .Default = 7}, false},
        {"default value", {.DefaultType = dtLiteral, .Default = 8}, false},
        {"no default literal", {.DefaultType = dtLiteral}, false},
    };
    auto parm = Parm(base);
    for (const Case& c : cases) {
        // Asked from both sides, since Equals could treat its receiver and its argument
        // differently. In the last case this puts the missing literal once on each side.
        EXPECT_EQ(parm->Equals(*Parm(c.Other)), c.Equal) << c.What;
        EXPECT_EQ(Parm(c.Other)->Equals(*parm), c.Equal) << c.What;
    }
    // The context reads the default literal's value.
    EXPECT_EQ(parm->FDefaultValue.AsInt64(), 7);
    EXPECT_EQ(parm->ToString(), u"P");
}

TEST(RoutineModel, CursorVariablesCompareByNameAndQuery) {
    TkrSqlSELECT query(nullptr);
    TkrSqlSELECT same(nullptr);
    TkrSqlSELECT distinct(nullptr);
    distinct.FDistinct = true;
    // The definition only points at the query and doesn't own it: the queries live on the stack,
    // and same serves two temporary definitions in turn.
    TkrSqlRoutineParmDef cursor(u"c1", &query);
    // The names c1 and C1 match without regard to case, and two separate but identical queries
    // count as equal.
    EXPECT_TRUE(cursor.Equals(TkrSqlRoutineParmDef(u"C1", &same)));
    // Only FDistinct differs between the two queries, which is enough to make the definitions
    // unequal.
    EXPECT_FALSE(cursor.Equals(TkrSqlRoutineParmDef(u"C1", &distinct)));
    // A cursor variable and a plain variable of one name differ.
    EXPECT_FALSE(cursor.Equals(*Parm({.Name = u"c1"})));
    // One name, identical queries: equal whatever the other fields say.
    auto typed = Parm({.Name = u"C1", .Type = krtWideString, .Size = 40});
    // typed has the matching name but no query, so it isn't equal to a cursor variable.
    EXPECT_FALSE(typed->Equals(cursor));
    EXPECT_TRUE(cursor.Equals(TkrSqlRoutineParmDef(u"C1", &same)));
    // Simplify is the query's: a query without FROM items gets one, once.
    EXPECT_TRUE(cursor.Simplify(nullptr));
    EXPECT_EQ(query.TableRefCount(), 1);
    // The result reports a change: true on the call that added the item, false now that there is
    // nothing left to add.
    EXPECT_FALSE(cursor.Simplify(nullptr));
    // A plain parameter has no query to pass the call to, so it reports no change.
    EXPECT_FALSE(Parm({})->Simplify(nullptr));
}

TEST(RoutineModel, CloneCopiesTheSignatureAndTheDefaultButNoCursor) {
    // Every field is set away from its ParmFields default, so one that Clone dropped would not go
    // unnoticed by looking like a default.
    auto parm = Parm({.Name = u"X",
                      .Type = krtNullString,
                      .Decimals = 1,
                      .Size = 20,
                      .CharacterSet = u"UTF8",
                      .Collation = u"DE",
                      .Locale = 1031,
                      .Mode = pmOut,
                      .DefaultType = dtLiteral,
                      .Default = 3});
    auto copy = parm->Clone();
    EXPECT_TRUE(copy->Equals(*parm));
    // Equals ignores name, character set, collation and locale, so these need checks of their own.
    EXPECT_EQ(copy->NameStr(), u"X");
    EXPECT_EQ(copy->FCharacterSet, u"UTF8");
    EXPECT_EQ(copy->FCollationName, u"DE");
    EXPECT_EQ(copy->FLocale, 1031);
    EXPECT_EQ(copy->FMode, pmOut);
    ASSERT_NE(copy->DefaultValue(), nullptr);
    // The literal is copied, not shared, so each definition can own and free its own. The copy
    // hangs under no parent node.
    EXPECT_NE(copy->DefaultValue(), parm->DefaultValue());
    EXPECT_EQ(copy->DefaultValue()->Parent(), nullptr);
    EXPECT_EQ(copy->FDefaultValue.AsInt64(), 3);

    TkrSqlSELECT query(nullptr);
    TkrSqlRoutineParmDef cursor(u"c", &query);
    // Locked first, so that the false found on the clone can't simply be the state of an original
    // that was never locked.
    cursor.SetCursorSelectLocked(true);
    auto cursorCopy = cursor.Clone();
    EXPECT_EQ(cursorCopy->CursorSelect(), nullptr);
    EXPECT_FALSE(cursorCopy->CursorSelectLocked());
    EXPECT_EQ(cursorCopy->CursorTable, nullptr);
    cursor.SetCursorSelectLocked(false);
}

// A stored function's private copy: it tells when it is freed.
class TkrCopiedFunction : public TkrSqlRoutineFunc {
    KR_SQL_NODE_CLASS(TkrCopiedFunction, TkrSqlRoutineFunc)
  public:
    // The flag is borrowed and written by the destructor, so it must outlive the object. With null
    // nothing is reported.
    explicit TkrCopiedFunction(TkrSqlNode* aParent, bool* aFreed = nullptr)
        : TkrSqlRoutineFunc(aParent), Freed(aFreed) {}
    ~TkrCopiedFunction() override {
        if (Freed != nullptr) *Freed = true;
    }
    bool* Freed;
    os::Variant Call(TkrSqlFieldRef&, TkrSqlContext*) override { return os::Variant::FromInt32(1); }
    // The type check comes before the cast, which is valid only for this class. Freed is not
    // assigned, so the target keeps reporting to its own flag.
    void Assign(const TkrSqlNode& aSource) override {
        CheckAssignable(aSource);
        AssignRoutine(static_cast<const TkrCopiedFunction&>(aSource));
    }
    bool Equals(const TkrSqlNode& aNode) const override {
        return aNode.Is<TkrCopiedFunction>() && RoutineEquals(static_cast<const TkrCopiedFunction&>(aNode));
    }
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    std::u16string ToString() const override { return FuncNameStr(); }
    void Traverse(const TkrSqlCallback&, void*, bool) override {}
};

TEST(RoutineModel, ReleaseFreesPrivateCopiesOnly) {
    TkrSqlAbstractFunc::Release(nullptr);

    bool freed = false;
    auto copy = std::make_unique<TkrCopiedFunction>(nullptr, &freed);
    // Ownership passes to Release here; had the unique_ptr kept the pointer, the object would be
    // freed twice.
    TkrSqlAbstractFunc::Release(copy.release());
    EXPECT_TRUE(freed);

    TkrBuiltinArg minusTwo{os::Variant::FromInt32(-2), krtInt32};
    // This function lives on the stack, so Release must leave it alone. The calls after it show
    // that it still works: ABS over the one argument -2 gives 2.
    TkrSqlBuiltinFunc abs(nullptr, krFindBuiltinFunction(u"ABS"));
    TkrSqlAbstractFunc::Release(&abs);
    EXPECT_EQ(abs.ArgumentCount(), 1);
    EXPECT_EQ(krCallBuiltin(*abs.Def(), {&minusTwo, 1}).AsInt64(), 2);
}

TEST(RoutineModel, ParametersAndResultTypeOfARoutineFunction) {
    TkrCopiedFunction function(nullptr, nullptr);
    function.AddParm(Parm({.Name = u"A"}));
    function.AddParm(Parm({.Name = u"B", .Type = krtWideString, .Size = 10}));
    function.SetReturnType(krtBCD, 2, 12, u"UTF8", 65001, u"DE", 1031);
    EXPECT_EQ(function.ArgumentCount(), 2);
    EXPECT_EQ(function.GetParm(1).NameStr(), u"B");
    EXPECT_EQ(function.ReturnType2(), krtBCD);
    EXPECT_EQ(function.GetReturnType(), krtBCD);
    EXPECT_EQ(function.ReturnDecimals(), 2);
    EXPECT_EQ(function.GetReturnSize(), 12);
    EXPECT_EQ(function.ReturnCharacterSet(), u"UTF8");
    EXPECT_EQ(function.ReturnCodePage(), 65001);
    EXPECT_EQ(function.ReturnCollationName(), u"DE");
    EXPECT_EQ(function.ReturnLocale(), 1031);
    // With two parameters the valid indexes are 0 and 1, so -1 and 2 are the nearest ones outside
    // on either side.
    for (int32_t index : {-1, 2}) {
        try {
            function.GetParm(index);
            ADD_FAILURE() << "index " << index << " raised nothing";
        } catch (const os::EListError& e) {
            EXPECT_EQ(e.Message(), u"List index out of bounds (" + os::IntToStr(index) + u")");
        }
    }
    // A clone carries name, result and parameters.
    function.SetFuncNameStr(u"F");
    auto clone = function.Clone(nullptr);
    // An ASSERT, because the cast below is valid only if the clone has this very class.
    ASSERT_TRUE(clone->Is<TkrCopiedFunction>());
    auto& copy = static_cast<TkrCopiedFunction&>(*clone);
    EXPECT_TRUE(copy.Equals(function));
    EXPECT_EQ(copy.FuncNameStr(), u"F");
    EXPECT_EQ(copy.GetParm(1).FSize, 10);
    // Type and size stay the same, while the decimals go from 2 to 3 and the text attributes are
    // reset, so equality looks beyond type and size.
    copy.SetReturnType(krtBCD, 3, 12, u"", 0, u"", 0);
    EXPECT_FALSE(copy.Equals(function));
}

TEST(RoutineModel, NameTokenIsKeptUntilAnotherNameIsWritten) {
    std::u16string text = u"\"MyFunc\"";
    // The token points into text instead of holding characters. text may be changed in place but
    // must not be reallocated or destroyed while the token is in use.
    const TTokenRecord token{text.data(), 0, static_cast<uint32_t>(text.size())};
    TkrCopiedFunction function(nullptr, nullptr);
    function.SetFuncName(&token);
    function.SetDescription(&token);
    EXPECT_EQ(function.FuncNameStr(), u"MyFunc");
    // Writing the name the token already gives, without its quotes, leaves the token in place.
    function.SetFuncNameStr(u"MyFunc");
    function.SetDescriptionStr(u"MyFunc");
    text[1] = u'Y';  // the token still answers: its text shows through
    EXPECT_EQ(function.FuncNameStr(), u"YyFunc");
    EXPECT_EQ(function.DescriptionStr(), u"YyFunc");
    // A different name replaces the token, so the later change to text no longer shows.
    function.SetFuncNameStr(u"Other");
    function.SetDescriptionStr(u"About");
    text[1] = u'Z';
    EXPECT_EQ(function.FuncNameStr(), u"Other");
    EXPECT_EQ(function.DescriptionStr(), u"About");
}

TEST(RoutineModel, AFunctionIsAStatementOfTheCallingQuery) {
    TkrSqlSELECT query(nullptr);
    TkrSqlFieldRef reference(&query);
    bool freed = false;
    // The function's parent is the reference, whose parent is the query. Database() finds through
    // this chain what is set on the query.
    TkrCopiedFunction function(&reference, &freed);
    EXPECT_TRUE(function.IsDDLStatement());
    EXPECT_TRUE(function.IsContextBoundary());
    EXPECT_FALSE(function.RefersTo(u"t"));
    // Any distinct non-null address will do, as only pointer identity is compared.
    auto* database = reinterpret_cast<TkrSqlDatabaseProxy*>(&reference);  // never dereferenced
    query.SetDatabase(database);
    EXPECT_EQ(function.Database(), database);
    TkrAbstractCursor* cursor = nullptr;
    int32_t read = 0;
    int32_t affected = 0;
    // TkrCopiedFunction doesn't override Execute, so this reaches the inherited one, which raises.
    EXPECT_EQ(test::MessageOf([&] { function.Execute(nullptr, false, cursor, read, affected); }),
              u"Method not implemented:");
}

TEST(RoutineModel, AnEntryNamesItsFunction) {
    TkrMultiFunctionResolver resolver;
    // The function is handed over without a name or description; adding it to the resolver writes
    // both into the function itself.
    TkrBaseSqlFunction* entry = resolver.AddFunction(u"MyFn", u"adds one", u"", u"MyFn(x)", u"",
                                                     std::make_unique<TkrCopiedFunction>(nullptr, nullptr));
    EXPECT_EQ(entry->SqlFunction()->FuncNameStr(), u"MyFn");
    EXPECT_EQ(entry->SqlFunction()->DescriptionStr(), u"adds one");
}

}  // namespace
}  // namespace kr
