/*
 * Checks how a TkrSqlFieldRef decides what its name stands for: a column, a local variable, a
 * function or an external column, and how it then reports type, value, text and equality. The
 * fixture swaps in a test field access and a test function hub, and its statement binds columns
 * from a map. Ref turns a text such as "T.a" into a reference under that statement; nothing is
 * resolved until a test asks, for instance through GetType with the shared Context. Tests
 * therefore change columns, locals or the hub between creating a reference and asking it. The
 * counters show who was consulted, and the values differ by source so that a result tells where it
 * came from.
 */
#include "engine/sql/tree/sql_field_ref.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/sql/parser/sql_tokenizer.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/tree_test_support.h"
#include "platform/stream.h"

namespace kr {
namespace {

// Cuts each UTF-16 unit down to one char so that gtest prints readable text; this only holds for
// the ASCII texts used here.
std::string Narrow(std::u16string_view aText) { return std::string(aText.begin(), aText.end()); }

// A column of the test's binding node: the field proxies stand behind the field access.
struct TestField {
    TkrFieldType Type;
    int32_t Size;
    os::Variant Value;
};
// BindColumn hands out the address of a TestField disguised as a proxy, and this cast turns it
// back. Both ends must agree on the type, so no other proxy may reach kTestFieldAccess.
TestField& AsTestField(TkrSqlFieldProxy& aField) { return reinterpret_cast<TestField&>(aField); }
const TkrSqlFieldAccess kTestFieldAccess = {
    [](TkrSqlFieldProxy& aField) { return AsTestField(aField).Type; },
    [](TkrSqlFieldProxy& aField) { return AsTestField(aField).Size; },
    [](TkrSqlFieldProxy&) { return int32_t{0}; },
    [](TkrSqlFieldProxy& aField, TkrSqlContext*) { return AsTestField(aField).Value; },
    [](TkrSqlFieldProxy&) -> const TkrLocaleDescriptor* { return nullptr; },
};

// A statement that binds the columns it has (by name, any case) and counts what it was asked.
class TkrBindingStatement : public test::TkrTestStatement {
  public:
    // SetResolvesColumns makes a climbing reference stop here and ask this node instead of passing
    // it by.
    explicit TkrBindingStatement(TkrSqlNode* aParent) : TkrTestStatement(aParent) { SetResolvesColumns(); }
    std::map<std::u16string, TestField> Columns;
    int Asked = 0;
    bool Throw = false;
    // Names are compared exactly, so a test asking for x needs an entry x beside X. The table name
    // must be empty or exactly T. The result points into the map: std::map keeps elements in place
    // when others are added, so earlier bindings survive new columns, but erasing a column ends
    // its own.
    TkrSqlFieldProxy* BindColumn(TkrSqlContext*, std::u16string_view, std::u16string_view aTableName,
                                 std::u16string_view aColumnName, const TTokenRecord*, TkrSqlNode*,
                                 TkrSqlBindingStyle, bool&, bool) override {
        // Counted before the throw and the search, so failed requests count too.
        ++Asked;
        if (Throw) throw EkrInternalSQLException(u"binding failed");
        for (auto& [name, field] : Columns)
            if (name == aColumnName && (aTableName.empty() || aTableName == u"T"))
                return reinterpret_cast<TkrSqlFieldProxy*>(&field);
        return nullptr;
    }
};

// A function hub that knows SUM (one argument, a double), NOW (no argument, a date) and, to show the
// refusal of an empty UPPER, UPPER without argument.
class TkrTestFunction : public TkrSqlAbstractFunc {
    KR_SQL_NODE_CLASS(TkrTestFunction, TkrSqlAbstractFunc)
    explicit TkrTestFunction(TkrSqlNode* aParent) : TkrSqlAbstractFunc(aParent) {}
    int32_t Arguments = 1;
    TkrFieldType Returns = krtDouble;
    int32_t ArgumentCount() const override { return Arguments; }
    TkrFieldType GetReturnType() const override { return Returns; }
    // Gives ten times the argument count: one argument gives 10, which no column or local in these
    // tests holds as its value.
    os::Variant Call(TkrSqlFieldRef& aReference, TkrSqlContext*) override {
        return os::Variant(aReference.ArgCount() * 10);
    }
    // Only the class check runs; Arguments and Returns keep the values they had.
    void Assign(const TkrSqlNode& aSource) override { CheckAssignable(aSource); }
    bool Equals(const TkrSqlNode& aNode) const override { return aNode.Is<TkrTestFunction>(); }
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    std::u16string ToString() const override { return u"F"; }
    void Traverse(const TkrSqlCallback&, void*, bool) override {}
};

class TkrTestHub : public IkrSqlFunctionHub {
  public:
    int Asked = 0;
    std::unique_ptr<TkrSqlAbstractFunc> LookupFunction(std::u16string_view aName, TkrSqlNode* aOwner,
                                                       TkrSqlFunctionType& aKind) override {
        // Every request counts, also one for an unknown name, so an unchanged counter proves that
        // the hub was left out altogether.
        ++Asked;
        aKind = krsft_Internal;
        auto function = std::make_unique<TkrTestFunction>(aOwner);
        if (aName == u"SUM") return function;
        if (aName == u"NOW" || aName == u"UPPER") {
            // The defaults of TkrTestFunction describe SUM; the two functions without argument
            // override them here.
            function->Arguments = 0;
            function->Returns = aName == u"NOW" ? krtDateTime : krtNullString;
            return function;
        }
        return nullptr;
    }
};

// Members are destroyed in reverse order of declaration: the references go first, then the token
// lists, then the texts, and the statement that is their parent after those. Keep that order when
// adding members.
class SqlFieldRefTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both setters return what was installed before. It is kept for TearDown, so that other
        // tests in the same process do not meet this fixture's hub or field access.
        fPreviousAccess = krSetSqlFieldAccess(&kTestFieldAccess);
        fPreviousHub = krSetSqlFunctionHub(&Hub);
        // X is both a column (double, 2.5) and a local (integer, 5), so type and value both show
        // which one was chosen.
        Statement.Columns[u"X"] = {krtDouble, 8, os::Variant(2.5)};
        Statement.Columns[u"Order Total"] = {krtCurrency, 8, os::Variant(1)};
        Locals.emplace_back(u"X", &LocalX);
        Locals.emplace_back(u"Y", &LocalY);
        // The locals must be defined before SetValue, which raises an error for a name it does not
        // find. The list holds pointers to LocalX and LocalY, not copies.
        Context.DefineLocals(Locals);
        // The lower-case y reaches the local Y, as local names are looked up without regard to
        // case.
        Context.SetValue(u"y", os::Variant(u"ab"), nullptr);
    }
    void TearDown() override {
        krSetSqlFieldAccess(fPreviousAccess);
        krSetSqlFunctionHub(fPreviousHub);
    }

    // A reference over the names of aText ("name", "table.name" or "db.table.name").
    TkrSqlFieldRef& Ref(std::u16string aText) {
        // Each text is boxed because the tokenizer works on its raw characters. A short string may
        // keep them inside the string object itself, which would move when the vector grows.
        Texts.push_back(std::make_unique<std::u16string>(std::move(aText)));
        std::unique_ptr<TTokenList> tokens;
        TkrSQLTokenizer tokenizer;
        EXPECT_TRUE(tokenizer.Tokenize(Texts.back()->data(), Texts.back()->size(), false, false, tokens));
        std::vector<PTokenRecord> names;
        // Dots and tokens of type 0 are dropped, so "db.T.C" leaves db, T and C. At least one name
        // must remain, since back() is used below.
        for (int32_t i = 0; i < tokens->TokenCount(); ++i)
            if (tokens->GetTokenType(i) != 0 && tokens->TokenStr(i) != u".")
                names.push_back(tokens->TokenPtr(i));
        auto& ref =
            static_cast<TkrSqlFieldRef&>(*Refs.emplace_back(std::make_unique<TkrSqlFieldRef>(&Statement)));
        // Names are assigned from the right: the last is the column, the one before it the table,
        // and only a text of three parts has a database.
        ref.SetFieldName(names.back());
        if (names.size() >= 2) ref.SetTableName(names[names.size() - 2]);
        if (names.size() == 3) ref.SetDatabaseName(names[0]);
        // The reference was given pointers to tokens of this list, so the list is kept as long as
        // the fixture. Moving the unique_ptr does not move the list.
        TokenLists.push_back(std::move(tokens));
        return ref;
    }

    // Asking for the type forces the name to be resolved. Without an error the result is the text
    // "(nothing raised)".
    std::u16string ResolveError(TkrSqlFieldRef& aRef) {
        return test::MessageOf([&] { aRef.GetType(&Context); });
    }

    TkrTestHub Hub;
    TkrBindingStatement Statement{nullptr};
    TkrSqlParmDef LocalX{u"X", krtInt32, 0, 0, u"", 0, u"", 0, pmInOut, dtLiteral, os::Variant(5)};
    // The size of 4 is what makes the value "ab" from SetUp read back with two blanks behind it.
    TkrSqlParmDef LocalY{u"Y", krtNullString, 4, 1, u"", 0, u"", 0, pmInOut, dtNull, os::Variant::Null()};
    TkrSqlLocalList Locals;
    TkrSqlContext Context{nullptr, 0, nullptr};
    std::vector<std::unique_ptr<std::u16string>> Texts;
    std::vector<std::unique_ptr<TTokenList>> TokenLists;
    std::vector<std::unique_ptr<TkrSqlFieldRef>> Refs;

  private:
    const TkrSqlFieldAccess* fPreviousAccess = nullptr;
    IkrSqlFunctionHub* fPreviousHub = nullptr;
};

// The climb passes the nodes that only hand the question on, asks the first that resolves columns, and
// never climbs past a context boundary.
TEST(SqlFieldRefBinding, ClimbAsksTheResolvingAncestorWithinTheBoundary) {
    TkrBindingStatement top(nullptr);
    top.Columns[u"C"] = {krtInt32, 4, os::Variant(1)};
    test::TkrTestStatement middle(&top);
    TkrSqlFieldRef reference(&middle);
    bool outer = false;
    EXPECT_EQ(reference.BindColumn(nullptr, u"", u"", u"C", nullptr, &reference, bsNormal, outer, false),
              reinterpret_cast<TkrSqlFieldProxy*>(&top.Columns[u"C"]));
    EXPECT_EQ(top.Asked, 1);
    // With the boundary on the node in between, the answer is null and the counter stays at 1: the
    // top statement was not even asked.
    middle.Boundary = true;
    EXPECT_EQ(reference.BindColumn(nullptr, u"", u"", u"C", nullptr, &reference, bsNormal, outer, false),
              nullptr);
    EXPECT_EQ(top.Asked, 1);
}

TEST_F(SqlFieldRefTest, ColumnBeatsLocalOfTheSameName) {
    TkrSqlFieldRef& column = Ref(u"x");
    // Added after the reference was created, which works because the name is only looked up by
    // GetType below.
    Statement.Columns[u"x"] = Statement.Columns[u"X"];
    EXPECT_EQ(column.GetType(&Context), krtDouble);
    EXPECT_FALSE(column.IsLocalVar());
    EXPECT_EQ(column.GetValue(&Context), os::Variant(2.5));
    // Without such a column the name is the local variable (padded to its size: a fixed-length text).
    TkrSqlFieldRef& local = Ref(u"Y");
    EXPECT_EQ(local.GetType(&Context), krtNullString);
    EXPECT_TRUE(local.IsLocalVar());
    EXPECT_EQ(local.GetValue(&Context), os::Variant(u"ab  "));
    // A failing column binding falls back to the local variable.
    TkrSqlFieldRef& fallback = Ref(u"X");
    // The column X still exists, but binding now raises an error. The integer type and the value 5
    // prove that the local was taken and the error did not get out.
    Statement.Throw = true;
    EXPECT_EQ(fallback.GetType(&Context), krtInt32);
    EXPECT_TRUE(fallback.IsLocalVar());
    EXPECT_EQ(fallback.GetValue(&Context), os::Variant(5));
}

TEST_F(SqlFieldRefTest, QuotedNameIsNeverAFunction) {
    TkrSqlFieldRef& function = Ref(u"SUM");
    // The argument has no name of its own; only the number of arguments matters to the test
    // function.
    function.AddArg(std::make_unique<TkrSqlFieldRef>(&Statement));
    EXPECT_EQ(function.GetType(&Context), krtDouble);
    ASSERT_NE(function.FunctionRef(), nullptr);
    EXPECT_EQ(function.GetValue(&Context), os::Variant(10));
    // With a column of that name in scope, a call with arguments is still the function's.
    Statement.Columns[u"SUM"] = {krtInt32, 4, os::Variant(7)};
    // Drops the first result, so that the next GetType decides again with the column SUM in scope.
    function.Unbind();
    EXPECT_EQ(function.GetType(&Context), krtDouble);
    ASSERT_NE(function.FunctionRef(), nullptr);
    EXPECT_EQ(function.GetValue(&Context), os::Variant(10));

    TkrSqlFieldRef& quoted = Ref(u"\"SUM\"");
    const int asked = Hub.Asked;
    EXPECT_TRUE(quoted.Quoted());
    EXPECT_EQ(quoted.GetType(&Context), krtInt32);  // the column
    EXPECT_EQ(quoted.FunctionRef(), nullptr);
    EXPECT_EQ(Hub.Asked, asked);
    EXPECT_FALSE(quoted.IsUnqualifiedFunction());
    EXPECT_EQ(Hub.Asked, asked) << "a quoted name is not even asked about";
    EXPECT_TRUE(Ref(u"SUM").IsUnqualifiedFunction());
    EXPECT_FALSE(Ref(u"T.SUM").IsUnqualifiedFunction());
    // The hub knows no X, so an unqualified name alone does not make a function.
    EXPECT_FALSE(Ref(u"X").IsUnqualifiedFunction());

    // A bare name of a built-in function that takes arguments, with a column of that name in scope: the
    // column (a table may well have a column named "upper").
    TkrSqlFieldRef& plain = Ref(u"SUM");
    Hub.Asked = 0;
    EXPECT_EQ(plain.GetType(&Context), krtInt32);
    EXPECT_EQ(plain.FunctionRef(), nullptr);
    EXPECT_EQ(plain.GetValue(&Context), os::Variant(7));
    // Without the column the wrong argument count is the error.
    Statement.Columns.erase(u"SUM");
    TkrSqlFieldRef& bare = Ref(u"SUM");
    EXPECT_EQ(Narrow(ResolveError(bare)),
              "Incorrect number of arguments between declaration and use:SUM at line 1, pos 1");
    // A failed resolution leaves the type unknown rather than half set.
    EXPECT_FALSE(bare.TypeKnown());
    // Qualified names are never functions either.
    TkrSqlFieldRef& qualified = Ref(u"T.NOW");
    // The position is that of the column's token: in T.NOW the name starts at character 3.
    EXPECT_EQ(Narrow(ResolveError(qualified)),
              "Error in statement: Unable to resolve the identifier \"T\".\"NOW\" at line 1, pos 3");
    // NOW declares no arguments, so the bare name already fits as a call, unlike SUM above.
    TkrSqlFieldRef& now = Ref(u"NOW");
    EXPECT_EQ(now.GetType(&Context), krtDateTime);
}

TEST_F(SqlFieldRefTest, TypeMatchByTheReferencesType) {
    const std::pair<const char16_t*, TkrFieldType> columns[] = {
        {u"I", krtInt32},   {u"D", krtDate},     {u"S", krtNullString}, {u"G", krtBlobGraphic},
        {u"B", krtBoolean}, {u"V", krtInterval}, {u"R", krtRecRev},     {u"M", krtBlobMemo}};
    // Only the types count here, so the values stay empty.
    for (const auto& [name, type] : columns) Statement.Columns[name] = {type, 4, os::Variant()};
    struct Case {
        const char16_t* column;
        TkrFieldType expected;
        bool fits;
    };
    // Each row is column, expected type, fit. Numbers fit each other (an integer column passes as
    // double or BCD) but not text, and a date passes as time but not as integer. Text passes as
    // memo but not as plain blob, and the graphic blob passes as text but not as memo. The record
    // revision does not mix with integers in either direction.
    for (const Case& c :
         {Case{u"I", krtInt32, true}, Case{u"I", krtDouble, true}, Case{u"I", krtFmtBCD, true},
          Case{u"I", krtRecRev, false}, Case{u"R", krtInt32, false}, Case{u"I", krtNullString, false},
          Case{u"D", krtTime, true}, Case{u"D", krtInt32, false}, Case{u"S", krtBlobMemo, true},
          Case{u"S", krtBlob, false}, Case{u"M", krtWideString, true}, Case{u"G", krtNullString, true},
          Case{u"G", krtBlobMemo, false}, Case{u"V", krtInterval, true}, Case{u"V", krtInt32, false},
          Case{u"B", krtBoolean, true}, Case{u"B", krtInt32, false}}) {
        SCOPED_TRACE(Narrow(c.column) + " " + std::to_string(c.expected));
        // A new reference for each row, so no row sees a binding made by an earlier one.
        TkrSqlFieldRef& ref = Ref(c.column);
        const std::u16string error = test::MessageOf([&] { ref.MatchType(&Context, c.expected); });
        if (c.fits)
            EXPECT_EQ(Narrow(error), "(nothing raised)");
        else
            EXPECT_EQ(Narrow(error),
                      "Error in statement: Type mismatch at line 1, pos 1 [ " + Narrow(c.column) + "]");
    }
}

TEST_F(SqlFieldRefTest, UpperCallsAndPaddedTexts) {
    TkrSqlFieldRef& upper = Ref(u"UPPER");
    TkrSqlNode* argument = nullptr;
    // Resolved first, because the error below concerns a call to the function UPPER with nothing
    // in it.
    ASSERT_EQ(upper.GetType(&Context), krtNullString);  // the function, called without argument
    EXPECT_EQ(Narrow(test::MessageOf([&] { upper.IsUpperExpr(argument); })),
              "UPPER expression is empty:  at line 1, pos 1");
    // A column named UPPER is no call.
    Statement.Columns[u"UPPER"] = {krtNullString, 4, os::Variant(u"x")};
    upper.Unbind();
    upper.GetType(&Context);
    EXPECT_FALSE(upper.IsUpperExpr(argument));
    TkrSqlFieldRef& call = Ref(u"UPPER");
    // The comma runs AddArg first and then fetches the node the call now owns, to compare it with
    // what IsUpperExpr hands out.
    auto* x =
        static_cast<TkrSqlFieldRef*>((call.AddArg(std::make_unique<TkrSqlFieldRef>(&call)), call.GetArg(0)));
    EXPECT_TRUE(call.IsUpperExpr(argument));
    EXPECT_EQ(argument, x);
    // Exactly one argument is required: with a second one the call no longer counts as an UPPER
    // expression.
    call.AddArg(std::make_unique<TkrSqlFieldRef>(&call));
    EXPECT_FALSE(call.IsUpperExpr(argument));
    EXPECT_FALSE(Ref(u"T.UPPER").IsUpperExpr(argument));
    EXPECT_FALSE(Ref(u"LOWER").IsUpperExpr(argument));

    // The length is a minimum: "ab" is padded with blanks to 5, while "abcdef" is not cut to 3.
    // Numbers become text first, and null raises an error.
    EXPECT_EQ(TkrSqlFieldRef::GetValueAsLenString(os::Variant(u"ab"), 5), u"ab   ");
    EXPECT_EQ(TkrSqlFieldRef::GetValueAsLenString(os::Variant(u"abcdef"), 3), u"abcdef");
    EXPECT_EQ(TkrSqlFieldRef::GetValueAsLenString(os::Variant(42), 4), u"42  ");
    EXPECT_ANY_THROW(TkrSqlFieldRef::GetValueAsLenString(os::Variant::Null(), 4));
}

TEST_F(SqlFieldRefTest, ExternalColumnsAndUnresolvedNames) {
    TkrSqlFieldRef& unknown = Ref(u"Nothing");
    EXPECT_EQ(Narrow(ResolveError(unknown)),
              "Error in statement: Unable to resolve the identifier \"Nothing\" at line 1, pos 1");
    // The same reference is asked again without Unbind, so a failed attempt is not remembered. The
    // resolver returns the column's index, or -1 for a name it does not know.
    Context.SetExternalColumnResolver([](std::u16string_view aName, TkrFieldType& aType, int32_t& aSize,
                                         int32_t&, const TkrLocaleDescriptor*&) {
        if (aName != u"Nothing") return -1;
        aType = krtInt16;
        aSize = 2;
        return 4;
    });
    // The getter receives the index the resolver gave: 4 times 100 is the 400 expected below.
    Context.SetExternalColumnGetter([](int32_t aIndex) { return os::Variant(aIndex * 100); });
    EXPECT_EQ(unknown.GetType(&Context), krtInt16);
    EXPECT_EQ(unknown.ExternalIndex(), 4);
    EXPECT_EQ(unknown.GetValue(&Context), os::Variant(400));
    unknown.Unbind();
    EXPECT_FALSE(unknown.TypeKnown());
    // GetSize resolves the name again by itself after Unbind, through the external resolver.
    EXPECT_EQ(unknown.GetSize(&Context), 2);
}

TEST_F(SqlFieldRefTest, TitleTextEqualityAndStream) {
    TkrSqlFieldRef& spaced = Ref(u"T.\"Order Total\"");
    EXPECT_EQ(Narrow(spaced.GetTitle(true, true)), "T.\"Order Total\"");
    EXPECT_EQ(Narrow(spaced.GetTitle(false, false)), "Order Total");
    EXPECT_EQ(Narrow(spaced.ToString()), " T.\"Order Total\"");
    // A plain column's text is its qualified, quoted title: each part quoted on its own when it needs it.
    const std::pair<std::u16string_view, std::string_view> texts[] = {
        {u"a", " a"},
        {u"T.a", " T.a"},
        {u"\"Select\".\"From\"", " \"Select\".\"From\""},
        {u"\"x y\".z", " \"x y\".z"},
        {u"t1.\"2nd\"", " t1.\"2nd\""},
    };
    for (const auto& [source, text] : texts) {
        TkrSqlFieldRef& column = Ref(std::u16string(source));
        EXPECT_EQ(Narrow(column.ToString()), text);
        EXPECT_EQ(column.ToString(), u" " + column.GetTitle(true, true));
    }
    EXPECT_TRUE(spaced.RefersTo(u"t"));
    EXPECT_FALSE(spaced.RefersTo(u"U"));
    // A column inside an argument expression refers to its table, however deep it sits.
    TkrSqlFieldRef& call = Ref(u"UPPER");
    // Each node is built with its later owner as parent and then moved into it, so the parent
    // pointers are right before ownership passes on.
    auto expression = std::make_unique<TkrSqlNodeList>(&call);
    auto inner = std::make_unique<TkrSqlFieldRef>(expression.get());
    inner->SetFieldNameStr(u"a");
    inner->SetTableNameStr(u"U");
    expression->Add(std::move(inner));
    call.AddArg(std::move(expression));
    EXPECT_TRUE(call.RefersTo(u"u"));
    EXPECT_TRUE(call.RefersTo(u"upper")) << "an unqualified call with arguments";
    EXPECT_FALSE(call.RefersTo(u"T"));
    TkrSqlFieldRef& database = Ref(u"db.T.C");
    EXPECT_EQ(Narrow(database.ToString()), " db.T.C");
    // The database is part of equality, while the case of the names is not.
    EXPECT_FALSE(database.Equals(Ref(u"T.C")));
    EXPECT_TRUE(database.Equals(Ref(u"DB.t.c")));

    TkrSqlFieldRef& quoted = Ref(u"T.\"Select\"");
    quoted.AddArg(std::make_unique<TkrSqlFieldRef>(&quoted));
    static_cast<TkrSqlFieldRef*>(quoted.GetArg(0))->SetFieldNameStr(u"A");
    // The stream keeps names and arguments but loses the quoting, and the two still compare equal.
    // Clone further down keeps the quoting as well.
    std::unique_ptr<TkrSqlNode> read = test::StreamedCopy(quoted, &Statement);
    ASSERT_TRUE(read->Is<TkrSqlFieldRef>());
    auto& copy = static_cast<TkrSqlFieldRef&>(*read);
    EXPECT_TRUE(copy.Equals(quoted));
    EXPECT_EQ(Narrow(copy.FieldNameStr()), "Select");
    EXPECT_FALSE(copy.Quoted());  // quoting is not stored
    EXPECT_EQ(copy.ArgCount(), 1);
    std::unique_ptr<TkrSqlNode> clone = quoted.Clone(&Statement);
    EXPECT_TRUE(clone->Equals(quoted));
    EXPECT_TRUE(static_cast<TkrSqlFieldRef&>(*clone).Quoted());
}

// Two references with texts before them compare as their joined texts do, also where different names
// give the same text (a name holding quotes and a dot, a database in place of a qualifier); a reference
// whose text is not made of its names gets no answer.
TEST_F(SqlFieldRefTest, SameReferenceTextAnswersAsTheTexts) {
    // Sets the names directly instead of through the tokenizer, which allows names that hold
    // quotes or dots themselves.
    const auto named = [&](std::u16string_view aDatabase, std::u16string_view aTable,
                           std::u16string_view aName) -> TkrSqlFieldRef& {
        auto& ref =
            static_cast<TkrSqlFieldRef&>(*Refs.emplace_back(std::make_unique<TkrSqlFieldRef>(&Statement)));
        ref.SetDatabaseNameStr(aDatabase);
        ref.SetTableNameStr(aTable);
        ref.SetFieldNameStr(aName);
        return ref;
    };
    struct Case {
        std::u16string_view Prefix1;
        TkrSqlFieldRef* Ref1;
        std::u16string_view Prefix2;
        TkrSqlFieldRef* Ref2;
        bool Same;
    };
    // The rows near the end are the subtle ones: a table select with a column from, both quoted,
    // reads the same as one single name holding the quotes and the dot. Likewise a database t1
    // without table reads like the table t1.
    const Case cases[] = {
        {u"", &Ref(u"t4.a"), u"", &Ref(u"t4.a"), true},
        {u"", &Ref(u"t4.a"), u"", &Ref(u"t6.a"), false},
        {u"", &Ref(u"t4.a"), u"", &Ref(u"t4.b"), false},
        {u"", &Ref(u"T4.a"), u"", &Ref(u"t4.a"), false},
        {u"", &Ref(u"t4.a"), u"", &Ref(u"a"), false},
        {u"", &Ref(u"t4.a"), u"", &Ref(u"t4.ab"), false},
        {u"", &Ref(u"t.a"), u"", &Ref(u"t4.a"), false},
        {u" - ", &Ref(u"t4.a"), u"", &Ref(u"t4.a"), false},
        {u" - ", &Ref(u"t4.a"), u" - ", &Ref(u"t4.a"), true},
        {u"", &Ref(u"\"select\".a"), u"", &Ref(u"select.a"), true},
        {u"", &Ref(u"db.T.C"), u"", &Ref(u"db.T.C"), true},
        {u"", &Ref(u"db.T.C"), u"", &Ref(u"T.C"), false},
        {u"", &Ref(u"\"select\".\"from\""), u"", &named(u"", u"", u"select\".\"from"), true},
        {u"", &Ref(u"\"x.y\".z"), u"", &named(u"", u"x", u"y\".z"), false},
        {u"", &Ref(u"t1.a"), u"", &named(u"t1", u"", u"a"), true},
        {u"", &named(u"d", u"t", u"a"), u"", &named(u"d.t", u"", u"a"), true},
    };
    for (const Case& c : cases) {
        const std::u16string text1 = std::u16string(c.Prefix1) + c.Ref1->ToString();
        const std::u16string text2 = std::u16string(c.Prefix2) + c.Ref2->ToString();
        SCOPED_TRACE(Narrow(text1) + " / " + Narrow(text2));
        // Checks the row itself against the real texts first, so a wrong expectation is not blamed
        // on krSameReferenceText.
        ASSERT_EQ(text1 == text2, c.Same);
        const std::optional<bool> same = krSameReferenceText(c.Prefix1, *c.Ref1, c.Prefix2, *c.Ref2);
        ASSERT_TRUE(same.has_value());
        EXPECT_EQ(*same, c.Same);
    }
    TkrSqlFieldRef& all = Ref(u"t4.a");
    // From here on no answer is expected: neither a reference that was a wildcard nor a call with
    // arguments has a text made of its names alone.
    all.WasWildcard = true;
    EXPECT_FALSE(krSameReferenceText(u"", all, u"", Ref(u"t4.a")).has_value());
    TkrSqlFieldRef& call = Ref(u"UPPER");
    call.AddArg(std::make_unique<TkrSqlFieldRef>(&call));
    EXPECT_FALSE(krSameReferenceText(u"", Ref(u"UPPER"), u"", call).has_value());
}

TEST_F(SqlFieldRefTest, ContextLocals) {
    EXPECT_EQ(Context.GetValue(u"x"), os::Variant(5));  // its literal default
    // Null alone would not show that the name is known, since Z gives null too; the index asked
    // for next does that for a similar name.
    EXPECT_EQ(Context.TryGetValue(u"$SQL$NO_HASH_JOIN"), os::Variant::Null());
    // The fixture defines only X and Y, so this local comes from the context itself, and it is
    // found in lower case.
    EXPECT_GE(Context.LookUpLocalIndex(u"$sql$no_merge_join"), 0);
    EXPECT_EQ(Context.LookUpLocalIndex(u"Z"), -1);
    EXPECT_EQ(Context.TryGetValue(u"Z"), os::Variant::Null());
    EXPECT_EQ(test::MessageOf([&] { Context.GetValue(u"Z"); }),
              u"Error in TkrSqlContext.GetValue - local variable Z not found");
    EXPECT_EQ(test::MessageOf([&] { Context.SetValue(u"Z", os::Variant(1), nullptr); }),
              u"Error in TkrSqlContext.SetValue - local variable Z not found");
    // The value is changed to 9 first, so that the 5 read below can only come from the reset.
    Context.SetValue(u"X", os::Variant(9), nullptr);
    Context.SetToDefault(u"X");
    EXPECT_EQ(Context.GetValue(u"X"), os::Variant(5));
}

}  // namespace
}  // namespace kr
