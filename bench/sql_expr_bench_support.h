#pragma once
// SQL texts compiled for the expression benchmarks: a value expression as the argument of SIGNAL, whose
// statement node is a holder of the benchmarks. With a table, the holder binds the column references to
// the table proxy's fields, as a FROM source does, so that values are read from the proxy's record.
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/parser/sql_parser.h"
#include "engine/sql/parser/sql_tokenizer.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_context.h"

namespace kr::bench {

// The statement that holds the compiled expression (the argument of SIGNAL).
class TkrExprHolder : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrExprHolder, TkrSqlRootNode)
    explicit TkrExprHolder(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}
    std::unique_ptr<TkrSqlNode> Expr;
    TkrSqlTableProxy* Table = nullptr;
    TkrSqlFieldProxy* BindColumn(TkrSqlContext* aContext, bool aInAggregate,
                                 std::u16string_view aDatabaseName, std::u16string_view aTableName,
                                 std::u16string_view aColumnName, std::u16string_view aSourceLoc,
                                 TkrSqlNode* aBindingNode, TkrSqlBindingStyle aBindingStyle,
                                 bool& aIsOuterReference, bool aMustSucceed) override {
        if (Table != nullptr)
            if (TkrSqlFieldProxy* field = Table->FieldByName(aColumnName)) return field;
        return TkrSqlRootNode::BindColumn(aContext, aInAggregate, aDatabaseName, aTableName, aColumnName,
                                          aSourceLoc, aBindingNode, aBindingStyle, aIsOuterReference,
                                          aMustSucceed);
    }
    void Bind(bool, TkrSqlContext*) override {}
    uint32_t Execute(TkrSqlContext*, bool, TkrAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
    bool RefersTo(std::u16string_view) override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) override { return false; }
    bool Simplify(TkrSqlContext*) override { return false; }
    void Unbind() override {}
    void Assign(const TkrSqlNode& aSource) override { CheckAssignable(aSource); }
    bool Equals(const TkrSqlNode&) const override { return false; }
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    std::u16string ToString() const override { return u""; }
    void Traverse(const TkrSqlCallback&, void*, bool) override {}
};

inline std::unique_ptr<TkrSqlRootNode> BuildHolder(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto holder = std::make_unique<TkrExprHolder>(aParent);
    aBuilder.Skip();
    holder->Expr = aBuilder.Build(TkrSqlProduction::ValueExpression, holder.get());
    return holder;
}

struct CompiledExpression {
    std::u16string Source;
    std::unique_ptr<TTokenList> Tokens;
    std::unique_ptr<TkrSqlBlock> Block;
    TkrSqlSimpleExpression* Expr = nullptr;
};

// aTable, when given, supplies the columns.
inline CompiledExpression Compile(std::u16string_view aText, TkrSqlTableProxy* aTable = nullptr) {
    CompiledExpression c;
    c.Source = u"SIGNAL " + std::u16string(aText);
    TkrSQLTokenizer tokenizer;
    tokenizer.Tokenize(c.Source.data(), c.Source.size(), false, false, c.Tokens);
    TkrSQLParser parser(c.Tokens.get());
    if (!parser.Parse()) std::abort();
    parser.SetSource(c.Source);
    TkrSqlBuilderRules rules = TkrSqlBuilderRules::Get();
    rules.SetStatementRule(TkrSqlStatementKind::Signal, &BuildHolder);
    TkrSqlBuilder builder(parser, rules);
    c.Block = builder.CompileBlock();
    static_cast<TkrExprHolder*>(c.Block->Statement(0))->Table = aTable;
    c.Expr =
        static_cast<TkrSqlSimpleExpression*>(static_cast<TkrExprHolder*>(c.Block->Statement(0))->Expr.get());
    return c;
}

}  // namespace kr::bench
