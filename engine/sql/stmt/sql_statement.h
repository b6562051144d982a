#pragma once
// The server-side SQL statement: one per statement handle a client allocates on an SQL database. The SQL
// engine creates it and keeps it in its statement list from construction until it is freed (the
// statement links itself in and unlinks itself while being freed).
//
// The statement acquires its database proxy at its first preparation (with the engine's LCID and
// DictionaryMode) and keeps it for its life; when the statement is freed the proxy is cleaned up (an
// explicit transaction left open is rolled back) and released.
//
// Preparation compiles a query text (a syntax error reports "Syntax error at line %d pos %d: ..."), binds
// the block to the statement's database proxy and replaces whatever was prepared before; a failed
// preparation leaves nothing prepared. Its failure text (the exception's message) goes into the failure
// form at the stream's position. Stored procedures are not available yet: preparing one reports "A stored
// procedure with the name %s does not exist".
//
// Execution: with the engine's statement log on, each execution writes its log row (see TkrSqlEngine);
// extenders are told before (a refusal is the answer) and, on success, after. With nothing prepared the
// answer is 10756 "Operation not applicable." and the reply stream stays empty. An exception while
// executing goes to the engine's event log as "Query that failed:", CR LF and the text (passwords
// masked), then becomes the answer's code and the failure form of the reply; without a reply stream it
// passes on to the caller (its statement-log row then stays unfinished).
//
// Parameters: SetParams hands the input values, in order, to the parameter markers of the compiled text
// (a text without markers refuses them; nothing prepared answers 10756); GetParams fills the output
// entries and writes the parameter reply (count, then per entry its type and, for output kinds, the
// length and bytes of its value). The statement keeps the list it was last given, unnamed entries named
// ":1", ":2" ... by position (the caller's list is not written); the extenders' after-notification of
// SetParams receives that named list.
//
// Exception data: the base's entries, "Source" (passwords masked) and, when the engine's setting
// ParamValuesInErrors is on and the text has parameters, a container "Params" with "Param[0]",
// "Param[1]" ... holding each parameter's current value (unassigned while it has none). Parameter values
// stay out of error reports unless that setting asks for them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/server/option_cache.h"
#include "engine/server/server_statement.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_locals.h"

namespace kr {

class TkrSqlEngine;
class TkrSqlCompiledText;

class TkrSqlStatement : public TkrServerStatement {
    KR_OS_CLASS(TkrSqlStatement, TkrServerStatement)

  public:
    TkrSqlStatement(TkrSqlEngine* aSqlEngine, TkrSqlAbstractDatabase* aDatabase, uint32_t aTimeout);

    TkrSqlEngine* SqlEngine() const noexcept { return sqsSqlEngine; }
    // The proxy, nullptr before the first preparation.
    TkrSqlDatabaseProxy* DatabaseProxy() const noexcept { return sqsDatabaseProxy; }
    TkrSqlDatabaseProxy& EnsureDatabaseProxy();
    // The text as prepared (empty before a successful preparation).
    std::u16string_view Source() const noexcept;

    uint32_t ssPrepare(TkrStatementType aStatementType, std::u16string_view aQueryText,
                       os::Stream* aStream) override;
    uint32_t ssExec(TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode, os::Stream* aStream) override;
    uint32_t ssSetParams(const TkrSqlParamList& aParams, os::Stream* aStream) override;
    uint32_t ssGetParams(TkrSqlParamList& aParams, os::Stream* aStream) override;
    // The parameter list last given to SetParams, with the names it was given or ":<position>".
    const TkrSqlParamList& Params() const noexcept { return sqsParams; }
    // See the exception data above.
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

    // The dictionary of the last unnamed result table a reply described (its name is unique to it) as
    // written for ClientVersion: a reply on the same table, still without an index, writes these bytes.
    struct ReplyDictionary {
        std::u16string Table;
        int32_t ClientVersion = 0;
        std::vector<uint8_t> Bytes;
    };

  protected:
    ~TkrSqlStatement() override;
    void BeforeDestruction() override;

  private:
    friend class TkrSqlEngine;
    class ExecutionContext;

    void ReleaseDatabaseProxy() noexcept;
    // Runs what is prepared: the answer, the result cursor and the reply (written when the answer is 0
    // and aStream is given). Exceptions pass on.
    uint32_t ExecutePrepared(TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode, os::Stream* aStream);
    uint32_t PrepareText(TkrStatementType aStatementType, std::u16string_view aQueryText);
    // Frees the compiled text (and the binding of its block).
    void FreeCompiled() noexcept;
    // The event-log entry of an execution that failed with aCode.
    void LogFailedQuery(uint32_t aCode) noexcept;

    TkrSqlEngine* sqsSqlEngine;
    // The proxy in use: the one made in sqsOwnProxy, or the one kept on the database.
    TkrSqlDatabaseProxy* sqsDatabaseProxy = nullptr;
    std::optional<TkrSqlDatabaseProxy> sqsOwnProxy;
    // The compiled text: source, tokens and block; nullptr when nothing is prepared.
    std::unique_ptr<TkrSqlCompiledText> sqsCompiled;
    // The locals the compiled text declares (its DECLARE statements' definitions), defined afresh in the
    // context of every execution.
    TkrSqlLocalList sqsLocals;
    TkrSqlParamList sqsParams;
    ReplyDictionary sqsReplyDictionary;
    TkrCachedOption sqsPriorityReductionTimeout{u"PRIORITY_REDUCTION_TIMEOUT"};
    // The context of the preparations and executions, kept between them and renewed for each (empty
    // before the first); an execution that starts while another one of the statement runs gets one of
    // its own.
    std::optional<TkrSqlContext> sqsContext;
    bool sqsContextInUse = false;
    TkrSqlStatement* sqsPrev = nullptr;
    TkrSqlStatement* sqsNext = nullptr;
    bool sqsLinked = false;
};

}  // namespace kr
