#pragma once
// Conditions compiled from SQL text for the row builder's tests and benchmarks, before SELECT exists: a
// parenthesised condition (its factor holds the search condition) held by a statement that binds the
// condition's columns to the given tables by their names.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/predicates.h"
#include "engine/sql/parser/sql_parser.h"
#include "engine/sql/parser/sql_tokenizer.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/tree/sql_block.h"

namespace kr::test_query {

// The statement that holds the compiled condition and binds its columns to the test's tables by their
// names.
class TkrConditionProbe : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrConditionProbe, TkrSqlRootNode)

    explicit TkrConditionProbe(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) { SetResolvesColumns(); }

    std::unique_ptr<TkrSqlNode> Cond;
    std::vector<TkrSqlTableProxy*>* Tables = nullptr;

    TkrSqlFieldProxy* BindColumn(TkrSqlContext*, std::u16string_view, std::u16string_view aTableName,
                                 std::u16string_view aColumnName, const TTokenRecord*, TkrSqlNode*,
                                 TkrSqlBindingStyle, bool&, bool) override {
        for (TkrSqlTableProxy* table : *Tables)
            if (aTableName.empty() || SameTextAscii(aTableName, table->Name()))
                if (TkrSqlFieldProxy* field = table->FieldByName(aColumnName)) return field;
        return nullptr;
    }
    void Bind(bool, TkrSqlContext*) override {}
    uint32_t Execute(TkrSqlContext*, bool, TkrAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
    bool RefersTo(std::u16string_view) override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) override { return false; }
    bool Simplify(TkrSqlContext*) override { return false; }
    void Unbind() override {}
    void Assign(const TkrSqlNode& aSource) override { CheckAssignable(aSource); }
    bool Equals(const TkrSqlNode& aNode) const override { return aNode.Is<TkrConditionProbe>(); }
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    std::u16string ToString() const override { return Cond ? Cond->ToString() : u""; }
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) override {
        aCallback(*this, aUserData);
    }
};

inline std::unique_ptr<TkrSqlRootNode> BuildConditionProbe(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto probe = std::make_unique<TkrConditionProbe>(aParent);
    aBuilder.Skip();  // SIGNAL
    // The parenthesised condition as a value expression: its single factor holds the search condition.
    probe->Cond = aBuilder.Build(TkrSqlProduction::ValueExpression, probe.get());
    return probe;
}

struct CompiledCondition {
    std::u16string Source;
    std::unique_ptr<TTokenList> Tokens;
    std::unique_ptr<TkrSqlBlock> Block;
    TkrSqlCondExp& Cond() const {
        auto& expr =
            static_cast<TkrSqlSimpleExpression&>(*static_cast<TkrConditionProbe&>(*Block->Statement(0)).Cond);
        return *static_cast<TkrSqlFacCond&>(*expr.SingleFactor()).Condition();
    }
    TkrSqlCondTerm& Term() const { return *Cond().CondTerm(0); }
};

// Compiles aText into aCondition, its columns bound to aTables (which must outlive it).
inline void krCompileCondition(CompiledCondition& aCondition, std::u16string_view aText,
                               std::vector<TkrSqlTableProxy*>* aTables) {
    aCondition.Source = u"SIGNAL (" + std::u16string(aText) + u")";
    TkrSQLTokenizer tokenizer;
    if (!tokenizer.Tokenize(aCondition.Source.data(), aCondition.Source.size(), false, false,
                            aCondition.Tokens))
        throw EkrInternalSQLException(u"invalid token");
    TkrSQLParser parser(aCondition.Tokens.get());
    if (!parser.Parse()) throw EkrInternalSQLException(u"syntax error");
    parser.SetSource(aCondition.Source);
    TkrSqlBuilderRules rules = TkrSqlBuilderRules::Get();
    rules.ReplaceStatementRule(TkrSqlStatementKind::Signal, &BuildConditionProbe);
    TkrSqlBuilder builder(parser, rules);
    aCondition.Block = builder.CompileBlock();
    static_cast<TkrConditionProbe&>(*aCondition.Block->Statement(0)).Tables = aTables;
}

}  // namespace kr::test_query
