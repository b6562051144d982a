#pragma once
// SQL texts compiled for the expression benchmarks: a value expression as the argument of SIGNAL, whose
// statement node is a holder of the benchmarks. With a table, the holder binds the column references to
// the table proxy's fields, as a FROM source does, so that values are read from the proxy's record.
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/sql_bench_support.h"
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
    explicit TkrExprHolder(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) { SetResolvesColumns(); }
    std::unique_ptr<TkrSqlNode> Expr;
    TkrSqlTableProxy* Table = nullptr;
    TkrSqlFieldProxy* BindColumn(TkrSqlContext* aContext, std::u16string_view aDatabaseName,
                                 std::u16string_view aTableName, std::u16string_view aColumnName,
                                 const TTokenRecord* aSourceToken, TkrSqlNode* aBindingNode,
                                 TkrSqlBindingStyle aBindingStyle, bool& aIsOuterReference,
                                 bool aMustSucceed) override {
        if (Table != nullptr)
            if (TkrSqlFieldProxy* field = Table->FieldByName(aColumnName)) return field;
        return TkrSqlRootNode::BindColumn(aContext, aDatabaseName, aTableName, aColumnName, aSourceToken,
                                          aBindingNode, aBindingStyle, aIsOuterReference, aMustSucceed);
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
    rules.ReplaceStatementRule(TkrSqlStatementKind::Signal, &BuildHolder);
    TkrSqlBuilder builder(parser, rules);
    c.Block = builder.CompileBlock();
    static_cast<TkrExprHolder*>(c.Block->Statement(0))->Table = aTable;
    c.Expr =
        static_cast<TkrSqlSimpleExpression*>(static_cast<TkrExprHolder*>(c.Block->Statement(0))->Expr.get());
    return c;
}

// A stored table of the server engine, filled before the timed steps and read through a table proxy.
struct StoredTable : SqlSide {
    struct Column {
        const char16_t* Name;
        TkrFieldType Type;
        int32_t Units = 0, Decimals = 0;
    };
    std::unique_ptr<TkrSqlTableProxy> table;

    // aFill sets the fields of row aRow of the inserted record.
    StoredTable(const std::vector<Column>& aColumns, int aRows,
                const std::function<void(TkrSqlTableProxy&, int)>& aFill) {
        krInstallSqlFieldAccess();
        auto defs = std::make_unique<TkrSqlFieldDefList>();
        for (const Column& column : aColumns) {
            TkrSqlFieldDefArgs args;
            args.aName = column.Name;
            args.aType = column.Type;
            args.aUnit = column.Units;
            args.aDec = column.Decimals;
            defs->AddField(args);
        }
        TkrSqlTableCreateOptions options;
        proxy->CreateTable(nullptr, u"t", *defs, {}, options, {}, {}, {});
        auto writer = proxy->TableByName(nullptr, u"", u"t", u"", somWriteShared, true, u"");
        OkOrAbort(proxy->StartTransaction(false, false, false), "start");
        writer->BeginBatchPostMode();
        for (int i = 0; i < aRows; ++i) {
            writer->Insert();
            aFill(*writer, i);
            writer->Post();
        }
        writer->EndBatchPostMode(false);
        proxy->Commit();
        writer.reset();
        table = proxy->TableByName(nullptr, u"", u"t", u"", somReadOnly, true, u"");
    }
    // aRow for every row in table order; the number of rows read.
    uint64_t Scan(const std::function<void()>& aRow) {
        uint64_t rows = 0;
        table->Iterate(
            [&](void*) {
                aRow();
                ++rows;
                return true;
            },
            nullptr, false, false);
        return rows;
    }
};

// A SQLite database in a file of its own folder, with the cache size of our side.
inline sqlite3* SqliteFileDatabase(const char* aFolderName) {
    static std::vector<std::unique_ptr<TempFolder>> folders;
    folders.push_back(std::make_unique<TempFolder>(aFolderName));
    sqlite3* db = nullptr;
    Check(sqlite3_open((folders.back()->Path() / "bench.db").c_str(), &db), db);
    Exec(db, ("PRAGMA cache_size=-" + std::to_string(kSqlCacheMB * 1024)).c_str());
    return db;
}

}  // namespace kr::bench
