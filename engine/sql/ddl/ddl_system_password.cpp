/*
 * Runs the change of the catalog password: the refusals come first, then the catalog gets the
 * password, and the local copy is wiped whether the call returns or throws.
 */
#include "engine/sql/ddl/ddl_system_password.h"

#include "engine/foundation/errors.h"
#include "engine/foundation/secure_wipe.h"
#include "engine/server/server_database.h"
#include "engine/server/server_session.h"
#include "engine/sql/ddl/ddl_catalog.h"
#include "engine/sql/ddl/ddl_nodes.h"
#include "engine/sql/proxy/sql_database_proxy.h"

namespace kr {

uint32_t TkrSqlAlterSystemPassword::Execute(TkrSqlContext*, bool, TkrAbstractCursor*&, int32_t&, int32_t&) {
    // A node made by Assign has no password token, so running it answers 0 before any check.
    if (FSystemPassword.Token() == nullptr) return 0;
    CheckNoProcessingMode(u"ALTER SYSTEMPASSWORD");
    TkrSqlDatabaseProxy& database = *Database();
    auto* server = dynamic_cast<TkrServerDatabase*>(database.ServerDatabase());
    // A database that is not a server database gives a null pointer here and is refused like a
    // session without the rights.
    if (server == nullptr || !server->ServerSession()->ssIsTrusted())
        throw EkrSqlException(DBIERR_NOTSUFFTABLERIGHTS,
                              u"Only an administrator may change the password of the catalog tables");
    TkrSqlPSMDictionary* catalog = database.PsmDictionary();
    if (catalog == nullptr)
        throw EkrSqlPSMException(12289, u"PSM Dictionary mode has been set to dmDisabled");
    std::u16string password = FSystemPassword.Get();
    uint32_t result = 0;
    try {
        result = catalog->ChangeSystemPassword(FEncryptionEngine.Get(), password);
    } catch (...) {
        krSecureWipe(password);
        throw;
    }
    krSecureWipe(password);
    return result;
}

void TkrSqlAlterSystemPassword::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    // Only the base part is copied; both names stay unset.
    TkrSqlRootNode::Assign(aSource);
}

}  // namespace kr
