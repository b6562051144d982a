#pragma once
// The statement of the local engine. The SQL engine's statements derive from it and fill the four hooks
// (prepare, execute, set and get parameters); this class gives every statement operation its frame: the
// thread deadline from the statement's timeout, the session lock (whose release may turn the answer into
// a cancellation), and for execution the session statistic "statements" and the engine's counters of
// executing and executed statements. A hook's exception leaves the operation unconverted, after the lock
// was given back.
#include <cstdint>
#include <string_view>

#include "engine/server/engine_interface.h"

namespace kr {

class TkrSqlAbstractDatabase;

class TkrServerStatement : public TkrAbstractStatement {
    KR_OS_CLASS(TkrServerStatement, TkrAbstractStatement)

  public:
    TkrServerStatement(TkrSqlAbstractDatabase* aDatabase, uint32_t aTimeout);

    uint32_t Prepare(TkrStatementType aStatementType, std::u16string_view aQueryText,
                     os::Stream* aStream) override;
    uint32_t Exec(TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode, os::Stream* aStream) override;
    uint32_t SetParams(const TkrSqlParamList& aParams, os::Stream* aStream) override;
    uint32_t GetParams(TkrSqlParamList& aParams, os::Stream* aStream) override;

    virtual uint32_t ssPrepare(TkrStatementType aStatementType, std::u16string_view aQueryText,
                               os::Stream* aStream) = 0;
    virtual uint32_t ssExec(TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode, os::Stream* aStream) = 0;
    virtual uint32_t ssSetParams(const TkrSqlParamList& aParams, os::Stream* aStream) = 0;
    virtual uint32_t ssGetParams(TkrSqlParamList& aParams, os::Stream* aStream) = 0;

    // ssExec between the statistics: sscStatements, the engine's executing counter around it and its
    // executed counter after a normal return. Used by Exec and by the database's direct execution.
    uint32_t ssCountedExec(TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode, os::Stream* aStream);

  protected:
    ~TkrServerStatement() override = default;

  private:
    // Deadline and session lock around aBody; the body's exception passes on after the lock is released.
    template <class Body>
    uint32_t ssFrame(Body&& aBody);
};

}  // namespace kr
