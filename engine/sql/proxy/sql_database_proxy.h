#pragma once
// The SQL side's view of one server database: every SQL node reaches its database through a proxy. A
// proxy is made for a database when a statement is first prepared (krAcquireDatabaseProxy) and released
// when its user ends (krReleaseDatabaseProxy); it carries the locale id and the catalog mode it was made
// with, the explicit transaction of BEGIN TRANSACTION ... COMMIT, and runs the transactions of data
// statements on the database's transaction context.
//
// This core holds the database, its alias, the locale id, the catalog mode, the transactions and the
// secondary databases; tables, the catalog of stored objects and temporary tables join it as they are
// built.
//
// Errors: operations that answer a code report engine codes; the others raise EkrSqlDatabaseProxyException
// with the engine code. CleanUp, run when the statement that holds the proxy is freed, rolls back an
// explicit transaction the statement left open (its work would otherwise stay in a transaction nobody
// ends, and later implicit transactions would nest inside it) and writes that to the engine's log.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/exceptions.h"
#include "engine/sql/proxy/psm_dictionary_mode.h"

namespace kr {

class TkrSqlAbstractDatabase;
class TkrServerTransContext;
class TkrSqlDictionaryCache;
class TkrDataDictionary;

KR_DECLARE_EXCEPTION(EkrSqlProxyException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrSqlDatabaseProxyException, EkrSqlProxyException);

class TkrSqlDatabaseProxy {
  public:
    // aMode becomes dmDisabled when the database runs a snapshot transaction at creation.
    TkrSqlDatabaseProxy(std::u16string aAliasName, TkrSqlDatabaseProxy* aPrimary,
                        TkrSqlAbstractDatabase* aDatabase, int32_t aLCID, TkrSqlPSMDictionaryMode aMode);
    ~TkrSqlDatabaseProxy();
    TkrSqlDatabaseProxy(const TkrSqlDatabaseProxy&) = delete;
    TkrSqlDatabaseProxy& operator=(const TkrSqlDatabaseProxy&) = delete;

    TkrSqlAbstractDatabase* ServerDatabase() const noexcept { return sdpDatabase; }
    const std::u16string& AliasName() const noexcept { return sdpAliasName; }
    int32_t LCID() const noexcept { return sdpLCID; }
    TkrSqlPSMDictionaryMode DictionaryMode() const noexcept { return sdpMode; }
    TkrSqlDatabaseProxy* Primary() const noexcept { return sdpPrimary; }
    bool ExplicitTransInProgress() const noexcept { return FExplicitTransInProgress; }
    void SetExplicitTransInProgress(bool aValue) noexcept { FExplicitTransInProgress = aValue; }
    const std::u16string& DefaultDatabaseStr() const noexcept { return fDefaultDatabaseStr; }
    void SetDefaultDatabaseStr(std::u16string aValue) { fDefaultDatabaseStr = std::move(aValue); }

    // Whether the database's transaction context has a transaction in progress (and whether it is a
    // snapshot transaction).
    bool InTransaction() const;
    bool InSnapshotTransaction() const;

    // A transaction on the database; answers the code, never raises. aNoMoreNested is dropped when the
    // running transaction asks for nested levels.
    uint32_t StartTransaction(bool aSnapShot, bool aNoMoreNested, bool aForceNested);
    // End the transaction of the database's transaction context; a non-zero code raises. AbortTransaction
    // does nothing outside a transaction.
    void Commit();
    void AbortTransaction();

    // Stored tables. A name beginning with one '#' is a meta table (IsReservedMetaTableName: TableExists
    // answers true) or a temporary table of the statement, which this core does not hold yet (false;
    // DeleteTableEx 10024). Names beginning with "##" or "###" are the server's temporary tables and go
    // to the server database like stored tables.
    bool TableExists(std::u16string_view aName, std::u16string_view aKey);
    uint32_t DeleteTableEx(std::u16string_view aTableName);
    void DeleteTable(std::u16string_view aTableName);

    // The proxy of another database of the same session, by alias: this proxy for an empty alias or its
    // own; a secondary proxy asks its primary; else a database opened before under that alias; else the
    // session opens it by alias name ("Name") and, failing that, as a folder ("Path", under the engine's
    // data-root rule), on this database's transaction context so that one transaction spans both.
    // Failure raises EkrSqlDatabaseProxyException with the code of the open. The secondary database is
    // closed with this proxy.
    TkrSqlDatabaseProxy& GetDatabase(std::u16string_view aAliasName);

    // Opening a meta table: until the meta tables are built this raises EkrSqlProxyException "The meta
    // table "<name>" is not available" (code 10756, "Operation not applicable.").
    [[noreturn]] void OpenMetaTable(std::u16string_view aName);

    // The dictionary cache of the meta tables: AddRefDictCache makes it at the first reference;
    // GetDictionary needs a reference held (an internal assertion otherwise) and answers the cached
    // dictionary of the table, nullptr when it has none; ReleaseDictCache frees it with the last
    // reference (a release below zero is an internal assertion).
    void AddRefDictCache();
    TkrDataDictionary* GetDictionary(std::u16string_view aTableName);
    void ReleaseDictCache();

    // The statement that holds the proxy is freed: an explicit transaction it left open is rolled back.
    // Failures go to the engine's log; nothing is raised.
    void CleanUp() noexcept;
    // Closes the secondary databases (also part of CleanUp).
    void ClearSecondaryDatabases() noexcept;

  private:
    TkrServerTransContext* TransContext() const;

    std::u16string fDefaultDatabaseStr;
    std::u16string sdpAliasName;
    TkrSqlAbstractDatabase* sdpDatabase;
    int32_t sdpLCID;
    TkrSqlPSMDictionaryMode sdpMode;
    bool FExplicitTransInProgress = false;
    TkrSqlDatabaseProxy* sdpPrimary;
    // The proxy opened its server database itself (a secondary database) and closes it.
    bool MustCloseHandle = false;
    std::vector<std::unique_ptr<TkrSqlDatabaseProxy>> SecondaryDatabaseList;
    std::unique_ptr<TkrSqlDictionaryCache> FDictionaryCache;
    int32_t FDictCacheUseCount = 0;
};

// A new proxy for aDatabase under its alias, owned by the caller.
std::unique_ptr<TkrSqlDatabaseProxy> krAcquireDatabaseProxy(TkrSqlAbstractDatabase* aDatabase, int32_t aLCID,
                                                            TkrSqlPSMDictionaryMode aMode);
void krReleaseDatabaseProxy(std::unique_ptr<TkrSqlDatabaseProxy>& aProxy);

}  // namespace kr
