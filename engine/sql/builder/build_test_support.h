/*
 * Compiles SQL expression texts and evaluates them against columns a test declares itself. A text
 * passes through tokenizer, parser and builder into a block whose first statement holds the
 * expression tree, and Eval asks that tree for its value. Columns are found by name through the
 * resolver and read by index through the getter, so a test declares them before it evaluates a
 * text that names them.
 */
#pragma once
// Test support of the builder's expression rules: value expressions and conditions compiled from SQL text
// and evaluated in a context whose external column resolver and getter supply the columns (the route of
// per-record filters). The texts are compiled as the argument of SIGNAL, whose statement node is a probe
// of these tests.
#include <gtest/gtest.h>

#include <deque>

#include "engine/dictionary/bcd.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/expr_test_support.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/literals.h"
#include "engine/sql/parser/sql_parser.h"
#include "engine/sql/parser/sql_tokenizer.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_context.h"

namespace kr::test_build {

using os::Variant;

// The statement that holds the compiled expression.
class TkrExprProbe : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrExprProbe, TkrSqlRootNode)

    explicit TkrExprProbe(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}

    // Null until BuildProbe fills it, which is why Simplify and ToString test it first.
    std::unique_ptr<TkrSqlNode> Expr;

    void Bind(bool, TkrSqlContext*) override {}
    // Does nothing and leaves the output parameters untouched; the tests evaluate the held
    // expression directly instead of running the statement.
    uint32_t Execute(TkrSqlContext*, bool, TkrAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
    bool RefersTo(std::u16string_view) override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) override { return false; }
    // The expression's simplification (the block logs each new form).
    bool Simplify(TkrSqlContext* aContext) override {
        return Expr && Expr->Is<TkrSqlSimpleExpression>() &&
               static_cast<TkrSqlSimpleExpression&>(*Expr).Simplify(aContext);
    }
    void Unbind() override {}
    void Assign(const TkrSqlNode& aSource) override { CheckAssignable(aSource); }
    // Only the node class is compared, so two probes are equal whatever expressions they hold.
    bool Equals(const TkrSqlNode& aNode) const override { return aNode.Is<TkrExprProbe>(); }
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    std::u16string ToString() const override { return Expr ? Expr->ToString() : u""; }
    // Reports the probe alone; the held expression is not visited.
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) override {
        aCallback(*this, aUserData);
    }
};

// Statement rule put in place of the one for SIGNAL. The probe is created first because it has to
// be the parent of the expression.
inline std::unique_ptr<TkrSqlRootNode> BuildProbe(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto probe = std::make_unique<TkrExprProbe>(aParent);
    aBuilder.Skip();  // SIGNAL
    probe->Expr = aBuilder.Build(TkrSqlProduction::ValueExpression, probe.get());
    return probe;
}

// Keeps everything a compiled text depends on. Tokens point into Source, so the string must
// outlive them; members are destroyed in reverse order, the block first and the source last.
struct Compiled {
    std::u16string Source;
    std::unique_ptr<TTokenList> Tokens;
    std::unique_ptr<TkrSqlBlock> Block;
    // The casts are unchecked: this is valid only after Compile has succeeded and for an
    // expression whose root is a TkrSqlSimpleExpression.
    TkrSqlSimpleExpression& Expr() const {
        return static_cast<TkrSqlSimpleExpression&>(*static_cast<TkrExprProbe&>(*Block->Statement(0)).Expr);
    }
};

class ExpressionCompileTest : public ::testing::Test {
  protected:
    ExpressionCompileTest() : Context(nullptr, 0, nullptr) {
        Context.SetExternalColumnResolver([this](std::u16string_view aName, TkrFieldType& aType,
                                                 int32_t& aSize, int32_t& aDec,
                                                 const TkrLocaleDescriptor*& aLocale) {
            // Names are compared exactly, and the first match wins if a name was declared twice.
            // The answer is the position in Columns, which the getter below gets back: with A and
            // B declared, B resolves to 1. An unknown name gives -1.
            for (size_t i = 0; i < Columns.size(); ++i)
                if (Columns[i].first == aName) {
                    aType = Columns[i].second.first;
                    aSize = aDec = 0;
                    aLocale = ColumnLocales[i];
                    return static_cast<int32_t>(i);
                }
            return -1;
        });
        Context.SetExternalColumnGetter(
            [this](int32_t aIndex) { return Columns[static_cast<size_t>(aIndex)].second.second; });
    }

    // "SIGNAL " + aText, compiled with the probe's rule beside the rules of the process.
    Compiled& Compile(std::u16string_view aText) {
        // A deque does not move its elements when it grows at the end, so references returned
        // earlier and the tokens' pointers into Source stay valid.
        Compiled& c = Texts.emplace_back();
        c.Source = u"SIGNAL " + std::u16string(aText);
        TkrSQLTokenizer tokenizer;
        EXPECT_TRUE(tokenizer.Tokenize(c.Source.data(), c.Source.size(), false, false, c.Tokens));
        TkrSQLParser parser(c.Tokens.get());
        if (!parser.Parse()) throw EkrInternalSQLException(u"syntax error");
        parser.SetSource(c.Source);
        // A copy of the process-wide rules, so replacing the SIGNAL rule affects this compilation
        // only.
        TkrSqlBuilderRules rules = TkrSqlBuilderRules::Get();
        rules.ReplaceStatementRule(TkrSqlStatementKind::Signal, &BuildProbe);
        TkrSqlBuilder builder(parser, rules);
        c.Block = builder.CompileBlock();
        return c;
    }
    Variant Eval(std::u16string_view aText) { return Compile(aText).Expr().GetValue(&Context); }
    static std::u16string Error(const std::function<void()>& aAction) { return test_expr::ErrorOf(aAction); }
    void Column(std::u16string aName, TkrFieldType aType, Variant aValue,
                const TkrLocaleDescriptor* aLocale = nullptr) {
        // Both vectors grow together, as the resolver uses one index for the two of them.
        Columns.push_back({std::move(aName), {aType, std::move(aValue)}});
        ColumnLocales.push_back(aLocale);
    }

    TkrSqlContext Context;
    std::vector<std::pair<std::u16string, std::pair<TkrFieldType, Variant>>> Columns;
    std::vector<const TkrLocaleDescriptor*> ColumnLocales;
    std::deque<Compiled> Texts;
};

}  // namespace kr::test_build
