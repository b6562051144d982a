#pragma once
// The SQL side's view of one server database: every SQL node reaches its database through a proxy. A
// proxy is made for a database when a statement is first prepared (krAcquireDatabaseProxy) and released
// when its user ends (krReleaseDatabaseProxy); it carries the locale id and the catalog mode it was made
// with, the explicit transaction of BEGIN TRANSACTION ... COMMIT, and runs the transactions of data
// statements on the database's transaction context.
//
// The proxy holds the catalog of stored objects of its database (TkrSqlPSMDictionary), made when the
// proxy is made (or at its first use when making it would open nothing, see PsmDictionary) and freed
// with it, unless the database has a master database: then the catalog of a
// proxy of the master database serves, and that proxy is held as long as this one lives. Making the
// catalog creates the four catalog tables of a writable database that lacks them; on a read-only
// database that lacks them the proxy cannot be made (EkrSqlPSMException 10503). In mode dmDisabled,
// and when the database runs a snapshot transaction, the catalog holds nothing.
//
// Errors: operations that answer a code report engine codes; the others raise EkrSqlDatabaseProxyException
// with the engine code. CleanUp, run when the statement that holds the proxy is freed, rolls back an
// explicit transaction the statement left open (its work would otherwise stay in a transaction nobody
// ends, and later implicit transactions would nest inside it) and writes that to the engine's log.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/exceptions.h"
#include "engine/foundation/objects.h"
#include "engine/sql/proxy/psm_dictionary_mode.h"
#include "platform/variant.h"

namespace kr {

class TkrAbstractCursor;
class TkrDataDictionary;
class TkrSqlAbstractCursor;
class TkrSqlCatalogReferences;
class TkrSqlCompiledText;
class TkrSqlAbstractDatabase;
class TkrServerTransContext;
class TkrSqlDictionaryCache;
class TkrSqlFieldDefList;
class TkrSqlForeignKeyConstraint;
class TkrSqlPSMDictionary;
class TkrSqlSecondaryDatabase;
class TkrSqlTableProxy;
struct TkrSqlTableCreateOptions;
struct TkrSqlCheckConstraintDef;
enum TkrSqlOpenmode : int32_t;

KR_DECLARE_EXCEPTION(EkrSqlProxyException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrSqlDatabaseProxyException, EkrSqlProxyException);

class TkrSqlDatabaseProxy;

// What a holder of a proxy has: it frees the proxy when it goes, unless the proxy is kept on its
// database (then the database's extender frees it with the database).
struct TkrSqlDatabaseProxyRelease {
    TkrSqlDatabaseProxyRelease() noexcept = default;
    TkrSqlDatabaseProxyRelease(std::default_delete<TkrSqlDatabaseProxy>) noexcept {}
    void operator()(TkrSqlDatabaseProxy* aProxy) const noexcept;
};
using TkrSqlDatabaseProxyRef = std::unique_ptr<TkrSqlDatabaseProxy, TkrSqlDatabaseProxyRelease>;

class TkrSqlDatabaseProxy : public TkrLifetimeTrackedObject {
  public:
    // aMode becomes dmDisabled when the database runs a snapshot transaction at creation. Makes or
    // shares the catalog (see above); a catalog that cannot be opened raises from here.
    TkrSqlDatabaseProxy(std::u16string aAliasName, TkrSqlDatabaseProxy* aPrimary,
                        TkrSqlAbstractDatabase* aDatabase, int32_t aLCID, TkrSqlPSMDictionaryMode aMode);
    ~TkrSqlDatabaseProxy() override;
    TkrSqlDatabaseProxy(const TkrSqlDatabaseProxy&) = delete;
    TkrSqlDatabaseProxy& operator=(const TkrSqlDatabaseProxy&) = delete;

    TkrSqlAbstractDatabase* ServerDatabase() const noexcept { return sdpDatabase; }
    const std::u16string& AliasName() const noexcept { return sdpAliasName; }
    int32_t LCID() const noexcept { return sdpLCID; }
    TkrSqlPSMDictionaryMode DictionaryMode() const noexcept { return sdpMode; }
    // The catalog in use: the proxy's own or the master database's. A catalog of its own that would open
    // nothing when made (a disabled one, or one whose tables a catalog found whole before) is made at its
    // first use (most statements never ask for it); a failure to make it raises from here then.
    TkrSqlPSMDictionary* PsmDictionary() const {
        if (TkrSqlPSMDictionary* catalog = FPsmDictionary.load(std::memory_order_acquire)) return catalog;
        return MakeLatePsmDictionary();
    }
    // Whether the catalog holds a view of that name, tested under the catalog lock.
    bool ViewExists(std::u16string_view aName);
    TkrSqlDatabaseProxy* Primary() const noexcept { return sdpPrimary; }
    bool ExplicitTransInProgress() const noexcept { return FExplicitTransInProgress; }
    void SetExplicitTransInProgress(bool aValue) noexcept { FExplicitTransInProgress = aValue; }
    const std::u16string& DefaultDatabaseStr() const noexcept { return fDefaultDatabaseStr; }
    void SetDefaultDatabaseStr(std::u16string aValue) { fDefaultDatabaseStr = std::move(aValue); }
    // What data definition asks the catalog of stored objects (not owned): the one set, else the catalog
    // in use; nullptr while the database has no catalog (dmDisabled), when nothing of it refers to a table.
    TkrSqlCatalogReferences* CatalogReferences() const {
        if (fCatalogReferences != nullptr || sdpMode == dmDisabled) return fCatalogReferences;
        return CatalogInUse();
    }
    void SetCatalogReferences(TkrSqlCatalogReferences* aValue) noexcept { fCatalogReferences = aValue; }

    // Whether the database's transaction context has a transaction in progress (and whether it is a
    // snapshot transaction).
    bool InTransaction() const;
    bool InSnapshotTransaction() const;

    // A transaction on the database; answers the code, never raises. aNoMoreNested is dropped when the
    // running transaction asks for nested levels.
    uint32_t StartTransaction(bool aSnapShot, bool aNoMoreNested, bool aForceNested);
    // The implicit transaction of a data statement over the tables it touches: inside a snapshot
    // transaction a stored table answers 10763 ("Table is read only."), temporary tables only proceed;
    // with tables the transaction starts with their cursors, without tables it is a snapshot transaction
    // unless aForceWrite. A non-zero code raises EkrSqlDatabaseProxyException unless Checked; it is
    // answered either way.
    uint32_t StartTransaction(const std::vector<TkrSqlTableProxy*>& Tables, bool Checked, bool aNoMoreNested,
                              bool aForceNested, bool aForceWrite);
    // End the transaction of the database's transaction context; a non-zero code raises. AbortTransaction
    // does nothing outside a transaction.
    void Commit();
    void AbortTransaction();

    // Stored tables. A name beginning with one '#' is a meta table (IsReservedMetaTableName: TableExists
    // answers true) or a temporary table of the statement (TableExists answers whether this proxy holds it,
    // DeleteTableEx frees it or answers 10024). Names beginning with "##" or "###" are the server's
    // temporary tables and go to the server database like stored tables.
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

    // Each password of the list added to or removed from the session that owns the server database, so
    // that password-protected tables open in that session (SET PASSWORDS). A password the session holds
    // already when adding, or does not hold when removing, is the state asked for; any other refusal is
    // answered (the first one, the rest of the list still done), 0 when all went.
    uint32_t AddPasswords(const std::vector<std::u16string>& List);
    uint32_t RemovePasswords(const std::vector<std::u16string>& List);
    uint32_t RemoveAllPasswords();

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

    // --- Tables by name, temporary tables and table creation (sql_database_proxy_tables.cpp) ---------
    // A table proxy on aName (in the database of aDatabaseAlias when given): a '#' name is a temporary
    // table of this proxy (nullptr when there is none; meta-table names are refused until those tables
    // exist), any other name a cursor of the server database. A failed open answers nullptr, or with
    // aFail raises EkrSqlDatabaseProxyException "Unable to open cursor on table "<name>". Reason: ...".
    std::unique_ptr<TkrSqlTableProxy> TableByName(void* aOwner, std::u16string_view aDatabaseAlias,
                                                  std::u16string_view aName, std::u16string_view aAlias,
                                                  TkrSqlOpenmode aOpenMode, bool aFail,
                                                  std::u16string_view aKey);
    // Rebuilds the keys of one index, the task run in this thread: for a '#' name the temporary table of
    // this proxy (EkrInternalSQLException "Can't open temporary table "<name>"" without one), else the
    // stored table. A failure, 9997 for an index the table does not have, raises
    // EkrSqlTableProxyException with the code.
    void RebuildIndex(std::u16string_view aTableName, std::u16string_view aIndexName);
    // Whether another stored table of the database refers to aTableName (checked before DROP TABLE, ALTER
    // TABLE and DROP VIEW): the tables are opened read-only one by one in the database's list order
    // ("$SQL$" tables and aTableName itself passed over; one that vanished since the listing, 10024, is
    // skipped, other open failures raise), and the first one that refers to it names itself in
    // RefTableName.
    bool AnyTableRefersTo(std::u16string_view aTableName, std::u16string& RefTableName);
    // The same for one column of aTableName, asked of the other tables' CHECK conditions.
    bool AnyTableRefersTo(std::u16string_view aTableName, std::u16string_view aColumnName,
                          std::u16string& RefTableName);
    // A new proxy on a duplicate of the temporary table's cursor; nullptr when there is no such table.
    std::unique_ptr<TkrSqlTableProxy> OpenTemporaryTable(void* aOwner, std::u16string_view aName);
    bool TempTableExists(std::u16string_view aName) const;
    // Frees the temporary table's cursor; false when there is none of that name.
    bool DeleteTempTable(std::u16string_view aName);
    // A table proxy over aCursor is going away: the temporary-table list must not name it any longer.
    void ForgetTemporaryCursor(TkrSqlAbstractCursor* aCursor) noexcept;
    void ClearTempTables() noexcept;
    // Small result tables of statements that ended, kept for the next statement's result of the same
    // layout (the key a SELECT makes of its result columns): aTable was reset to a new proxy's state
    // (TkrSqlTableProxy::ResetForReuse) and still holds its last rows, which the taker empties. At most
    // kSpareResults are kept, the oldest let go first; CleanUp and the destructor let them all go.
    static constexpr size_t kSpareResults = 4;
    void KeepSpareResult(std::u16string_view aLayout, std::unique_ptr<TkrSqlTableProxy> aTable) noexcept;
    // The kept table of layout aLayout, taken out, its cursor's timeout the thread's remaining time;
    // nullptr without one.
    std::unique_ptr<TkrSqlTableProxy> TakeSpareResult(std::u16string_view aLayout);
    void DropSpareResults() noexcept;
    bool PreparedForDestruction() const noexcept { return sdpDestroyPrepared; }
    // The last AutoInc value an insert through this proxy's tables assigned (0: none yet); and the last
    // one the server database assigned as a value of SQL (NULL while it is 0).
    uint32_t LastAutoInc() const noexcept { return sdpLastAutoInc; }
    os::Variant LastAutoincValue() const;
    // The user name of the session that owns the server database.
    std::u16string User() const;
    void SetLastAutoInc(uint32_t aValue) noexcept { sdpLastAutoInc = aValue; }
    void PrepareDestroy() noexcept { sdpDestroyPrepared = true; }
    // The proxy lives on its server database (krKeepProxiesOnDatabase): its holders do not free it, the
    // database's extender does.
    bool KeptOnDatabase() const noexcept { return sdpKeptOnDatabase; }
    void SetKeptOnDatabase(bool aValue) noexcept { sdpKeptOnDatabase = aValue; }
    // Builds a table from column, key, foreign-key and CHECK definitions (see the file for the rules).
    void CreateTable(void* aOwner, std::u16string_view aTableName, const TkrSqlFieldDefList& aFieldDef,
                     const std::vector<int32_t>& aIndexes, const TkrSqlTableCreateOptions& aOptions,
                     const std::vector<const TkrSqlForeignKeyConstraint*>& ForeignKeyConstraints,
                     const std::vector<TkrSqlCheckConstraintDef>& CheckConstraints,
                     const std::vector<std::u16string>& ConstraintNames);
    // A table of aDictionary under aName (a '#' name a temporary table of this proxy), never replacing one
    // that exists: the name clash raises before anything is built.
    void BuildTableLike(std::u16string_view aName, TkrDataDictionary& aDictionary);
    // The referenced index of a foreign key from aRefTableName (the referring table, aRefTable when it is
    // the referenced one too) to TableName: with column names the first unique key on exactly them, else
    // the primary key, whose column names then fill ColumnList. FC is the constraint, SrcCols the
    // referring columns' names, Position the location text for messages.
    std::u16string IndexNameFromColumnList(std::u16string_view TableName, std::u16string_view RefTableName,
                                           std::vector<std::u16string>& ColumnList, int32_t aColumnCount,
                                           TkrSqlTableProxy* aRefTable, const TkrSqlForeignKeyConstraint& FC,
                                           const std::vector<std::u16string>& SrcCols,
                                           std::u16string_view Position);
    // Unnamed temporary result tables, owned by the proxy answered.
    std::unique_ptr<TkrSqlTableProxy> CreateTemporaryTableWithoutIndex(void* aOwner,
                                                                       const TkrSqlFieldDefList& FieldDef);
    std::unique_ptr<TkrSqlTableProxy> CreateTemporaryTableWithIndex(void* aOwner,
                                                                    const TkrSqlFieldDefList& FieldDef,
                                                                    int32_t IndexFields,
                                                                    const std::vector<int32_t>& IndexColumns,
                                                                    std::u16string_view IndexName);

  private:
    TkrServerTransContext* TransContext() const;
    // The table of a dictionary: a temporary table of this proxy, or one the server database builds.
    void BuildTable(std::u16string_view aTableName, TkrDataDictionary& aDictionary, bool aIsTemp,
                    const TkrSqlTableCreateOptions& aOptions);
    // The master side of each foreign key of a new table; a refusal takes back the sides already added
    // and the new table.
    void AddMasterReferences(void* aOwner, std::u16string_view aTableName,
                             const TkrDataDictionary& aDictionary,
                             const std::vector<const TkrSqlForeignKeyConstraint*>& aConstraints,
                             const std::vector<std::u16string>& aDetailIndexes);

    std::u16string fDefaultDatabaseStr;
    TkrSqlCatalogReferences* fCatalogReferences = nullptr;
    std::u16string sdpAliasName;
    TkrSqlAbstractDatabase* sdpDatabase;
    int32_t sdpLCID;
    TkrSqlPSMDictionaryMode sdpMode;
    bool FExplicitTransInProgress = false;
    TkrSqlDatabaseProxy* sdpPrimary;
    // The catalog of the proxy's own left to its first use, made now unless another thread made it
    // meanwhile; nullptr for a use from inside its making (as while the proxy is made) and once the proxy
    // is being destroyed.
    TkrSqlPSMDictionary* MakeLatePsmDictionary() const;
    TkrSqlCatalogReferences* CatalogInUse() const;
    mutable std::recursive_mutex FLateCatalogLock;
    mutable bool FMakingLateCatalog = false;
    mutable std::atomic<TkrSqlPSMDictionary*> FPsmDictionary{nullptr};
    mutable std::unique_ptr<TkrSqlPSMDictionary> FCreatedPsmDictionary;
    // The proxy of the master database whose catalog this one uses.
    TkrSqlDatabaseProxyRef sdpMasterProxy;
    // The proxy opened its server database itself (a secondary database) and closes it.
    bool MustCloseHandle = false;
    std::vector<std::unique_ptr<TkrSqlSecondaryDatabase>> SecondaryDatabaseList;
    std::unique_ptr<TkrSqlDictionaryCache> FDictionaryCache;
    int32_t FDictCacheUseCount = 0;
    bool sdpDestroyPrepared = false;
    bool sdpKeptOnDatabase = false;
    uint32_t sdpLastAutoInc = 0;
    // Temporary tables of this proxy: name and the result-set cursor that holds the rows (owned).
    struct TempTable {
        std::u16string Name;
        TkrSqlAbstractCursor* Cursor;
    };
    std::vector<TempTable> sdpTempTables;
    struct SpareResult {
        std::u16string Layout;
        std::unique_ptr<TkrSqlTableProxy> Table;
    };
    // Oldest first.
    std::vector<SpareResult> sdpSpareResults;
};

// The process-wide switch that keeps one proxy per server database on that database (an extender) and
// lets table proxies of stored tables find fields through a sorted name list kept on the server table.
// Off: proxies are made per use and fields are found by a linear search. The system leaves it off.
bool krKeepProxiesOnDatabase() noexcept;
void krSetKeepProxiesOnDatabase(bool aValue) noexcept;

// A proxy for aDatabase under its alias: a new one owned by the caller, or with the switch on the one
// kept on the database (made on first use with these arguments).
TkrSqlDatabaseProxyRef krAcquireDatabaseProxy(TkrSqlAbstractDatabase* aDatabase, int32_t aLCID,
                                              TkrSqlPSMDictionaryMode aMode);
// The same for the database that owns aCursor (which must be a database of the SQL engine).
TkrSqlDatabaseProxyRef krAcquireCursorDatabaseProxy(TkrAbstractCursor* aCursor, int32_t aLCID,
                                                    TkrSqlPSMDictionaryMode aMode);
// Ends the holder's use; a kept proxy stays.
void krReleaseDatabaseProxy(TkrSqlDatabaseProxyRef& aProxy);
// The same for a holder that keeps room for its proxy (no heap block of its own): a new proxy is made in
// aRoom, which must be empty; with the switch on the kept one is answered and aRoom stays empty. The
// holder's use ends when it empties aRoom.
TkrSqlDatabaseProxy& krAcquireDatabaseProxy(std::optional<TkrSqlDatabaseProxy>& aRoom,
                                            TkrSqlAbstractDatabase* aDatabase, int32_t aLCID,
                                            TkrSqlPSMDictionaryMode aMode);

// Compiles a stand-alone condition (a stored CHECK): aText becomes "SELECT * FROM x WHERE " + aText + ";"
// and is compiled whole; the answer holds the tokens and the block, which the caller asks (RefersTo) and
// frees. Scanner and parser failures raise EkrInternalSQLException "Invalid token: error at line %d pos
// %d" or "Syntax error at line %d pos %d: ..." (positions in the text as extended).
std::unique_ptr<TkrSqlCompiledText> ParseCheckCondition(std::u16string& aText);

}  // namespace kr
