#pragma once
// The server-side SQL statement: one per statement handle a client allocates on an SQL database. The SQL
// engine creates it and keeps it in its statement list from construction until it is freed (the
// statement links itself in and unlinks itself while being freed).
//
// The statement acquires its database proxy at its first preparation (with the engine's LCID and
// DictionaryMode) and keeps it for its life; when the statement is freed the proxy is cleaned up (an
// explicit transaction left open is rolled back) and released.
//
// So far the statement holds no compiled text: executing it answers 10756 "Operation not applicable."
// and leaves the reply stream empty; preparing answers the same code with its message in the failure
// form at the stream's position.
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/server/server_statement.h"

namespace kr {

class TkrSqlEngine;
class TkrSqlDatabaseProxy;

class TkrSqlStatement : public TkrServerStatement {
    KR_OS_CLASS(TkrSqlStatement, TkrServerStatement)

  public:
    TkrSqlStatement(TkrSqlEngine* aSqlEngine, TkrSqlAbstractDatabase* aDatabase, uint32_t aTimeout);

    TkrSqlEngine* SqlEngine() const noexcept { return sqsSqlEngine; }
    // The proxy, nullptr before the first preparation.
    TkrSqlDatabaseProxy* DatabaseProxy() const noexcept { return sqsDatabaseProxy.get(); }
    TkrSqlDatabaseProxy& EnsureDatabaseProxy();

    uint32_t ssPrepare(TkrStatementType aStatementType, std::u16string_view aQueryText,
                       os::Stream* aStream) override;
    uint32_t ssExec(TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode, os::Stream* aStream) override;
    uint32_t ssSetParams(const TkrSqlParamList& aParams, os::Stream* aStream) override;
    uint32_t ssGetParams(TkrSqlParamList& aParams, os::Stream* aStream) override;

  protected:
    ~TkrSqlStatement() override;
    void BeforeDestruction() override;

  private:
    friend class TkrSqlEngine;

    void ReleaseDatabaseProxy() noexcept;

    TkrSqlEngine* sqsSqlEngine;
    std::unique_ptr<TkrSqlDatabaseProxy> sqsDatabaseProxy;
    TkrSqlStatement* sqsPrev = nullptr;
    TkrSqlStatement* sqsNext = nullptr;
    bool sqsLinked = false;
};

}  // namespace kr
