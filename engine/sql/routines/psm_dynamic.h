#pragma once
// The two procedural statements that reach beyond the procedural language: LOGMESSAGE
// (TkrSqlLogStatement) and EXECUTE IMMEDIATE (TkrSqlExecuteStatement).
//
// LOGMESSAGE(a, b, ...) writes one line, the arguments' texts joined by ", " ("<null>" for NULL), into the
// log of the compiled text that contains it, and only while that text logs (#L, #V): otherwise its
// arguments are not even evaluated. A statement without an enclosing text (a trigger body) logs nothing.
//
// EXECUTE IMMEDIATE expr runs the text the character expression yields as a complete SQL text of its own:
// compiled, its locals collected and defined in a new context (it sees none of the caller's variables),
// simplified, bound to this statement's database and executed; its result cursor and counters become this
// statement's. Everything made for the run is freed afterwards, also on failure. The text's query result
// is always handed out as a copy: a live result would read through a tree that is freed when the statement
// returns. Nested runs (a text that runs EXECUTE IMMEDIATE, a routine that calls itself through one) stop
// at krMaxExecuteImmediateDepth levels on the thread. Errors: "Expression passed to EXECUTE IMMEDIATE must
// be of one of the character types" (EkrSqlPSMException) before the expression is evaluated; "EXECUTE
// IMMEDIATE: Query argument is empty " (with the expression's position when it came from parsed text) for
// a blank text; the compiler's messages for a text that does not compile; the text's own errors pass on.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/tree/sql_locals.h"
#include "engine/sql/tree/sql_root_node.h"

namespace kr {

class TkrSqlExecParm;
class TkrSqlSimpleExpression;
struct TTokenRecord;

// The deepest nesting of EXECUTE IMMEDIATE runs on one thread.
inline constexpr int32_t krMaxExecuteImmediateDepth = 64;

class TkrSqlLogStatement : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlLogStatement, TkrSqlRootNode)

    explicit TkrSqlLogStatement(TkrSqlNode* aParent);
    ~TkrSqlLogStatement() override;

    // Appends an argument (created under this statement).
    void AddParm(std::unique_ptr<TkrSqlSimpleExpression> aValueExp);
    TkrSqlExecParm& GetParm(int32_t aIndex) const;
    int32_t LogParmCount() const noexcept { return static_cast<int32_t>(FParmList.size()); }
    // Frees every argument.
    void Clear() noexcept;

    void Assign(const TkrSqlNode& aSource) override;
    // Not supported: "Error in statement: Method not implemented:".
    bool Equals(const TkrSqlNode& aNode) const override;
    void Bind(bool, TkrSqlContext*) override {}
    bool Simplify(TkrSqlContext*) override { return false; }
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;
    void Unbind() override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
    // "LOG(" and the arguments' texts joined by ", ", then ")".
    std::u16string ToString() const override;
    // int32 argument count, then the expressions as node frames.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;

  private:
    std::vector<std::unique_ptr<TkrSqlExecParm>> FParmList;
};

class TkrSqlExecuteStatement : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlExecuteStatement, TkrSqlRootNode)

    explicit TkrSqlExecuteStatement(TkrSqlNode* aParent);
    ~TkrSqlExecuteStatement() override;

    TkrSqlSimpleExpression* Simplex() const noexcept { return FSimplex.get(); }
    // The text expression; aLocation is its first token (nullptr for a stored statement).
    void SetSimplex(std::unique_ptr<TkrSqlSimpleExpression> aSimplex, const TTokenRecord* aLocation);

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void Bind(bool, TkrSqlContext*) override {}
    bool Simplify(TkrSqlContext* aContext) override;
    // The expression's own references (the text that will run is not inspected).
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;
    void Unbind() override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
    // "EXECUTE IMMEDIATE " and the expression's text.
    std::u16string ToString() const override;
    // The expression as a node frame.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;

  private:
    std::unique_ptr<TkrSqlSimpleExpression> FSimplex;
    const TTokenRecord* FLocation = nullptr;
};

}  // namespace kr
