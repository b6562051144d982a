#pragma once
// The server-side SQL statement: one per statement handle a client allocates on an SQL database. The SQL
// engine creates it and keeps it in its statement list from construction until it is freed (the
// statement links itself in and unlinks itself while being freed).
//
// So far the statement holds no compiled text: executing it answers 10756 "Operation not applicable."
// and leaves the reply stream empty; preparing answers the same code with its message in the failure
// form at the stream's position.
#include <cstdint>
#include <string_view>

#include "engine/server/server_statement.h"

namespace kr {

class TkrSqlEngine;

class TkrSqlStatement : public TkrServerStatement {
    KR_OS_CLASS(TkrSqlStatement, TkrServerStatement)

  public:
    TkrSqlStatement(TkrSqlEngine* aSqlEngine, TkrSqlAbstractDatabase* aDatabase, uint32_t aTimeout);

    TkrSqlEngine* SqlEngine() const noexcept { return sqsSqlEngine; }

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

    TkrSqlEngine* sqsSqlEngine;
    TkrSqlStatement* sqsPrev = nullptr;
    TkrSqlStatement* sqsNext = nullptr;
    bool sqsLinked = false;
};

}  // namespace kr
