#include "engine/server/server_statement.h"

#include "engine/server/server_engine.h"
#include "engine/server/server_session.h"
#include "engine/server/session_stats.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/storage/deadline.h"

namespace kr {

TkrServerStatement::TkrServerStatement(TkrSqlAbstractDatabase* aDatabase, uint32_t aTimeout)
    : TkrAbstractStatement(aDatabase, aTimeout) {}

template <class Body>
uint32_t TkrServerStatement::ssFrame(Body&& aBody) {
    krSetThreadDeadline(Timeout());
    // The statement holds the session lock for its whole life and the lock keeps itself alive through
    // a cleanup its Unlock runs: a plain pointer does, without a reference counted in and out per call.
    IkrSimpleLock* lock = SessionLock();
    if (lock == nullptr) return aBody();
    lock->Lock();
    uint32_t result = 0;
    try {
        result = aBody();
    } catch (...) {
        // Any non-zero answer tells the lock that the operation did not succeed.
        uint32_t failed = DBIERR_NOTSUPPORTED;
        lock->Unlock(failed);
        throw;
    }
    lock->Unlock(result);
    return result;
}

uint32_t TkrServerStatement::ssCountedExec(TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode,
                                           os::Stream* aStream) {
    // Moved by the thread inside the session only (the frame of every execution holds its lock).
    TkrStatementCounts& counts = static_cast<TkrServerSession*>(Session())->ssStatementCounts();
    TkrSessionStats::Count(sscStatements, 1);
    counts.Started();
    uint32_t result = 0;
    try {
        result = ssExec(aCursor, aOpenMode, aStream);
    } catch (...) {
        counts.Abandoned();
        throw;
    }
    counts.Ended();
    return result;
}

uint32_t TkrServerStatement::Prepare(TkrStatementType aStatementType, std::u16string_view aQueryText,
                                     os::Stream* aStream) {
    return ssFrame([&] { return ssPrepare(aStatementType, aQueryText, aStream); });
}

uint32_t TkrServerStatement::Exec(TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode, os::Stream* aStream) {
    return ssFrame([&] {
        SetExecDirect(false);
        return ssCountedExec(aCursor, aOpenMode, aStream);
    });
}

uint32_t TkrServerStatement::SetParams(const TkrSqlParamList& aParams, os::Stream* aStream) {
    return ssFrame([&] { return ssSetParams(aParams, aStream); });
}

uint32_t TkrServerStatement::GetParams(TkrSqlParamList& aParams, os::Stream* aStream) {
    return ssFrame([&] { return ssGetParams(aParams, aStream); });
}

}  // namespace kr
