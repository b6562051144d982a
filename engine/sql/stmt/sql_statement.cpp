#include "engine/sql/stmt/sql_statement.h"

#include "engine/foundation/errors.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/password_redaction.h"
#include "engine/server/engine_actions.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/server/sql_reply_stream.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/stmt/no_processing.h"
#include "engine/sql/stmt/sql_engine.h"

namespace kr {

TkrSqlStatement::TkrSqlStatement(TkrSqlEngine* aSqlEngine, TkrSqlAbstractDatabase* aDatabase,
                                 uint32_t aTimeout)
    : TkrServerStatement(aDatabase, aTimeout), sqsSqlEngine(aSqlEngine) {
    sqsSqlEngine->LinkStatement(this);
}

TkrSqlStatement::~TkrSqlStatement() {
    ReleaseDatabaseProxy();
    if (sqsLinked) sqsSqlEngine->UnlinkStatement(this);
}

void TkrSqlStatement::BeforeDestruction() {
    ReleaseDatabaseProxy();
    if (sqsLinked) sqsSqlEngine->UnlinkStatement(this);
    TkrServerStatement::BeforeDestruction();
}

void TkrSqlStatement::ReleaseDatabaseProxy() noexcept {
    if (sqsDatabaseProxy == nullptr) return;
    // CleanUp reports its own failures to the engine's log and does not raise.
    sqsDatabaseProxy->CleanUp();
    krReleaseDatabaseProxy(sqsDatabaseProxy);
}

TkrSqlDatabaseProxy& TkrSqlStatement::EnsureDatabaseProxy() {
    if (sqsDatabaseProxy == nullptr)
        sqsDatabaseProxy = krAcquireDatabaseProxy(static_cast<TkrSqlAbstractDatabase*>(Database()),
                                                  sqsSqlEngine->LCID(), sqsSqlEngine->DictionaryMode());
    return *sqsDatabaseProxy;
}

uint32_t TkrSqlStatement::ssPrepare(TkrStatementType, std::u16string_view, os::Stream* aStream) {
    try {
        EnsureDatabaseProxy();
    } catch (...) {
        return ConvertCurrentException();
    }
    const uint32_t code = DBIERR_NA;
    if (aStream != nullptr) krAppendSqlFailureText(*aStream, krGetErrorString(code));
    return code;
}

namespace {

// The thread's crash-report information shows aText while an operation of the statement runs.
class HookQueryScope {
  public:
    explicit HookQueryScope(const std::u16string& aText) : fInfo(krCurrentHookInfo()) {
        if (fInfo != nullptr) fInfo->ehiQuery = aText;
    }
    ~HookQueryScope() {
        if (fInfo != nullptr) fInfo->ehiQuery.clear();
    }
    HookQueryScope(const HookQueryScope&) = delete;
    HookQueryScope& operator=(const HookQueryScope&) = delete;

  private:
    TkrExceptionHookInfo* fInfo;
};

}  // namespace

uint32_t TkrSqlStatement::ExecutePrepared(TkrAbstractCursor*& aCursor, TkrOpenMode, os::Stream*) {
    // Nothing prepared: the reply stream stays empty.
    aCursor = nullptr;
    return DBIERR_NA;
}

void TkrSqlStatement::LogFailedQuery(uint32_t aCode) noexcept {
    try {
        sqsSqlEngine->lcLog(u"Query that failed:\r\n" + krRedactPasswords(sqsSource), aCode, lpError);
    } catch (...) {
        // The log is out of reach; the failure still goes to the client.
    }
}

uint32_t TkrSqlStatement::ssExec(TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode, os::Stream* aStream) {
    krNoProcessingCount = 0;
    HookQueryScope hook(sqsSource);
    TkrSqlEngine& engine = *sqsSqlEngine;
    const bool logging = engine.StmtLogging();
    TkrStmtLogHandle logRow;
    if (logging) logRow = engine.StmtLogBegin(*this);
    uint32_t result = 0;
    std::u16string failureText;
    try {
        const TkrNotifyArg args[] = {static_cast<void*>(&aCursor), static_cast<int32_t>(aOpenMode), aStream};
        result = NotifyExtenders(eaStatementExec, true, args);
        if (result == 0) result = ExecutePrepared(aCursor, aOpenMode, aStream);
        if (result == 0) result = NotifyExtenders(eaStatementExec, false, args);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        result = asoConvertException(failure);
        LogFailedQuery(result);
        uint32_t lastCode = 0;
        EkrBaseException::GetLastConvertedException(lastCode, failureText);
        if (failureText.empty()) {
            std::u16string className;
            krExceptionClassAndMessage(failure, className, failureText);
        }
        if (aStream == nullptr) throw;
        krWriteSqlFailureReply(*aStream, failureText);
    }
    if (logging) engine.StmtLogEnd(logRow, result, failureText);
    return result;
}

void TkrSqlStatement::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrServerStatement::GetExceptionData(aContainer, aFlag);
    aContainer.AddValue(u"Source", krRedactPasswords(sqsSource));
}

uint32_t TkrSqlStatement::ssSetParams(const TkrSqlParamList&, os::Stream*) { return DBIERR_NA; }

uint32_t TkrSqlStatement::ssGetParams(TkrSqlParamList&, os::Stream*) { return DBIERR_NA; }

}  // namespace kr
