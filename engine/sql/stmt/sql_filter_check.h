#pragma once
// The SQL engine's statements behind the dictionary's SQL filter and CHECK constraint: TkrSqlFilterStatement
// tells whether a record buffer matches a filter condition, TkrSqlCheckStatement whether a new (and old)
// record satisfy a CHECK condition. The SQL engine plugs both classes into the dictionary when it starts
// and takes them out when it stops (krInstallSqlFilterAndCheckStatements).
//
// The condition is compiled once, on its own, through the grammar's search condition: it is never pasted
// into a statement text, so a condition cannot bring other statements along. Text after the condition is
// refused with "The statement "%s" cannot be used as a stand-alone SQL filter statement" (the condition
// as given; trailing semicolons alone are allowed). Error positions read as they would in "SELECT * FROM
// x WHERE <condition>": positions on line 1 count 22 more. Column names resolve to the fields of the
// record under test (CHECK: also NEW, OLD and OLD$<field>). A filter's columns are unqualified or
// qualified with the table's name or the alias its descriptor carries; another qualifier names no such
// column and fails as an unknown identifier does. A CHECK travels with its table's dictionary into work
// tables and copies of other names, so it is not judged by its qualifiers here: the data definition
// statements refuse a CHECK that qualifies a column of its record with another name. Sub-queries read the
// cursor's database through a database proxy of the cursor's session, so they run with that session's rights.
//
// Evaluation: a filter passes only a true condition; a check fails only a false one (unknown passes). An
// error while evaluating one record is written to the engine's log at debug level with its text; that
// record then fails the filter or the check.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/exceptions.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_node.h"

namespace kr {

// A BLOB the CHECK condition reads could not be read: the engine's code (the check then fails).
KR_DECLARE_EXCEPTION(EkrSqlCheckStatementException, EkrBaseException);

class TkrAbstractCursor;
class TkrFieldDescriptor;
class TkrSqlBlock;
class TkrSqlCondExp;
class TkrSqlNode;
class TTokenList;

// A search condition compiled on its own: its text, tokens, the block that roots the nodes and the
// condition itself. Errors raise EkrInternalSQLException with the statement texts.
class TkrSqlCompiledCondition {
  public:
    static std::unique_ptr<TkrSqlCompiledCondition> Compile(std::u16string_view aCondition);
    ~TkrSqlCompiledCondition();

    TkrSqlBlock& Block() const noexcept { return *fBlock; }
    TkrSqlCondExp& Condition() const noexcept { return *fCondition; }
    // Whether the condition holds a sub-query (it needs the database).
    bool ReadsTables() const;

  private:
    TkrSqlCompiledCondition() = default;
    std::u16string fSource;
    std::unique_ptr<TTokenList> fTokens;
    std::unique_ptr<TkrSqlBlock> fBlock;  // the statement the condition's nodes belong to
    std::unique_ptr<TkrSqlNode> fRoot;    // the condition
    TkrSqlCondExp* fCondition = nullptr;
};

// A BLOB's content as a value of its field's kind: NULL when empty, text for the memo kinds (a narrow memo
// in the field's storage code page), bytes otherwise.
os::Variant krBlobContentAsVariant(const TkrFieldDescriptor& aField, std::vector<uint8_t> aData);

// Whether aNode lies inside a sub-query of its condition.
bool krInsideSubQuery(const TkrSqlNode& aNode);

// The names a condition on the records of aCursor may qualify their columns with: the table's name (none
// without a cursor) and aAlias when not empty.
std::vector<std::u16string> krConditionTableNames(TkrAbstractCursor* aCursor, std::u16string_view aAlias);

// One compiled condition with what it is evaluated in: the database proxy of the cursor's database when
// the condition reads tables, and one context whose column hooks reach the record under test, for columns
// unqualified or qualified with one of aTables (with any name without aTables). Compile errors raise from
// the constructor.
class TkrSqlConditionEvaluator {
  public:
    TkrSqlConditionEvaluator(std::u16string_view aCondition, TkrAbstractCursor* aCursor, bool aIsFilter,
                             TkrSqlExternalColumnResolver aResolver, TkrSqlExternalColumnGetter aGetter,
                             std::optional<std::vector<std::u16string>> aTables);
    ~TkrSqlConditionEvaluator();
    TkrSqlConditionEvaluator(const TkrSqlConditionEvaluator&) = delete;
    TkrSqlConditionEvaluator& operator=(const TkrSqlConditionEvaluator&) = delete;

    // Resolves every column of the condition and of its sub-queries now: unknown names fail here. The
    // first evaluation binds when this was not called (a CHECK is bound only when it is first judged).
    void Bind();
    // Resolves only the columns outside the condition's sub-queries (the record's own): unknown names
    // fail here, the sub-queries stay unbound.
    void BindRecordColumns();
    // The condition's truth for the record the hooks show now; an error is logged and passes on.
    TkrSqlTriStateBool Evaluate(TkrSqlTriggerAction aAction);
    // The condition's value (an expression standing alone is its own value); errors pass on unlogged.
    os::Variant Value();
    TkrSqlCondExp& Condition() const noexcept { return fCompiled->Condition(); }
    TkrSqlContext& Context() const noexcept { return *fContext; }

  private:
    void Log(std::u16string_view aText) noexcept;

    TkrAbstractCursor* fCursor;
    TkrSqlDatabaseProxyRef fProxy;
    std::unique_ptr<TkrSqlContext> fContext;
    std::unique_ptr<TkrSqlCompiledCondition> fCompiled;
    bool fBound = false;
};

// Plugs the filter and check statement classes into the dictionary (each only when none is set), and
// takes them out again (each only while it is still the one set).
void krInstallSqlFilterAndCheckStatements() noexcept;
void krRemoveSqlFilterAndCheckStatements() noexcept;

}  // namespace kr
