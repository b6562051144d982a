#include "engine/sql/stmt/sql_statement.h"

#include "engine/foundation/errors.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/exceptions.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/server/sql_reply_stream.h"
#include "engine/sql/proxy/sql_database_proxy.h"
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

uint32_t TkrSqlStatement::ssExec(TkrAbstractCursor*& aCursor, TkrOpenMode, os::Stream*) {
    // Nothing prepared: the reply stream stays empty.
    aCursor = nullptr;
    return DBIERR_NA;
}

uint32_t TkrSqlStatement::ssSetParams(const TkrSqlParamList&, os::Stream*) { return DBIERR_NA; }

uint32_t TkrSqlStatement::ssGetParams(TkrSqlParamList&, os::Stream*) { return DBIERR_NA; }

}  // namespace kr
