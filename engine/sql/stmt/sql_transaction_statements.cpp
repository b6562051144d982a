/*
 * Runs the three explicit transaction statements against a database proxy, whose
 * explicit-transaction mark is the state they share. Each Execute finds the proxy through ProxyOf,
 * tests the mark, calls the engine and then updates the mark. Start demands that the mark is
 * clear, while commit and rollback demand that it is set, so a start has to come before either of
 * them.
 */
#include "engine/sql/stmt/sql_transaction_statements.h"

#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_context.h"

namespace kr {

namespace {

// The proxy the statement runs on: the one it was bound to, else the context's.
TkrSqlDatabaseProxy& ProxyOf(TkrSqlRootNode& aNode, TkrSqlContext* aContext) {
    TkrSqlDatabaseProxy* proxy = aNode.Database();
    if (proxy == nullptr && aContext != nullptr) proxy = aContext->DatabaseProxy();
    // With neither a bound proxy nor one from the context, the statement cannot run, and this
    // stops it before the dereference below.
    if (proxy == nullptr) krAssertionFailure(u"krsqlDataManip", __LINE__);
    return *proxy;
}

}  // namespace

void TkrSqlBeginTransaction::Assign(const TkrSqlNode& aSource) {
    TkrSqlSimpleStatement::Assign(aSource);
    fSnapshot = static_cast<const TkrSqlBeginTransaction&>(aSource).fSnapshot;
}

void TkrSqlBeginTransaction::LoadFromStream(TkrSqlPSMReader& aStream) {
    // The test is for exactly 2 and goes with GetVersion: if that number is raised, this condition
    // must follow, or the flag that SaveToStream writes stays unread.
    fSnapshot = aStream.Version() == 2 ? aStream.ReadBool() : false;
}

void TkrSqlBeginTransaction::SaveToStream(TkrSqlPSMWriter& aStream) const { aStream.WriteBool(fSnapshot); }

uint32_t TkrSqlBeginTransaction::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*&, int32_t&,
                                         int32_t&) {
    TkrSqlDatabaseProxy& proxy = ProxyOf(*this, aContext);
    if (proxy.ExplicitTransInProgress())
        throw EkrInternalSQLException(
            u"Explicit transaction already in progress - nested transactions are not supported");
    const uint32_t result = proxy.StartTransaction(fSnapshot, false, false);
    // A refused start leaves the mark clear, so a following COMMIT is rejected instead of reaching
    // the engine.
    if (result == 0) proxy.SetExplicitTransInProgress(true);
    return result;
}

uint32_t TkrSqlCommitTransaction::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*&, int32_t&,
                                          int32_t&) {
    if (krSqlNoProcessingCount() > 0)
        throw EkrInternalSQLException(u"COMMIT not supported in no processing mode");
    TkrSqlDatabaseProxy& proxy = ProxyOf(*this, aContext);
    if (!proxy.ExplicitTransInProgress())
        throw EkrInternalSQLException(u"No explicit transaction is currently in progress");
    proxy.Commit();
    // Cleared after Commit returns: when Commit throws, the mark stays set and a ROLLBACK is still
    // accepted.
    proxy.SetExplicitTransInProgress(false);
    return 0;
}

uint32_t TkrSqlRollbackTransaction::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*&, int32_t&,
                                            int32_t&) {
    TkrSqlDatabaseProxy& proxy = ProxyOf(*this, aContext);
    if (!proxy.ExplicitTransInProgress())
        throw EkrInternalSQLException(u"No explicit transaction is currently in progress");
    proxy.AbortTransaction();
    proxy.SetExplicitTransInProgress(false);
    return 0;
}

void krRegisterTransactionStatements() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterSqlNodeClass<TkrSqlBeginTransaction>();
        RegisterSqlNodeClass<TkrSqlCommitTransaction>();
        RegisterSqlNodeClass<TkrSqlRollbackTransaction>();
    });
}

}  // namespace kr
