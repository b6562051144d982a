#pragma once
// The catalog of stored objects of one database: its stored procedures, functions, triggers and views,
// one row each in the tables "$SQL$PROCEDURES", "$SQL$FUNCTIONS", "$SQL$TRIGGERS" and "$SQL$VIEWS"
// (name, description, the statement tree as a node stream, the source text). The catalog stores, finds,
// lists and drops rows; it neither parses nor compiles.
//
// The catalog tables are enciphered with the catalog password, a setting of the system kept sealed in
// memory and never logged. The catalog opens its tables through cursors of its own that carry the
// password for that open only; the session's password list never holds it. A catalog written with an
// earlier password (the built-in default, or any value the setting had before an administrator changed
// it) still opens, and is re-keyed to the current password then.
//
// Calling protocol: take Lock for a whole unit of work and Unlock on every path. Storing is
// <Kind>AddBegin (a new empty stream the caller writes the tree into), then <Kind>AddEnd (stores and
// frees the stream); loading is <Kind>LoadBegin (a stream holding a copy of the stored bytes at position
// 0), then <Kind>LoadEnd. Names are found without regard to case.
//
// Errors: in mode dmDisabled every store, load and drop raises EkrSqlPSMException 12289 while the
// existence, query and list operations answer false or an empty list; a catalog table that cannot be
// opened or created raises EkrSqlPSMException 10503 when the catalog is made; the other refusals raise
// EkrInternalSQLException with their message; refusals of the engine raise
// EkrSqlDatabaseProxyException with its code.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/memory_stream.h"
#include "engine/sql/ddl/ddl_catalog_references.h"
#include "engine/sql/proxy/psm_dictionary_mode.h"
#include "engine/sql/tree/sql_node.h"

namespace kr {

class TkrDatabaseResolverHub;
class TkrStoredProcsResolver;
class TkrTriggerResolver;
class TkrSqlDatabaseProxy;
class TkrSqlTableProxy;

KR_DECLARE_EXCEPTION(EkrSqlPSMException, EkrSqlException);

// The catalog password setting. Its default is the value every catalog was written with before the
// setting existed; setting another value keeps every value before it as one catalogs are re-keyed from,
// so that a catalog not opened while the setting changed several times still opens. The values are held
// sealed; the getters hand out plain copies the caller does not keep. A password holding a NUL character
// is refused.
std::u16string krDefaultCatalogPassword();
std::u16string krCatalogPassword();
void krSetCatalogPassword(std::u16string_view aPassword);
// The passwords a catalog table may still carry, newest first (the earlier settings, then the default).
std::vector<std::u16string> krEarlierCatalogPasswords();
// The setting with its earlier values as the configuration keeps it (sealed by the caller): the current
// value, then the earlier ones newest first, separated by NUL characters; empty while the setting is the
// default and has never been anything else. Loading a record makes its first value the setting (the
// value before it becomes an earlier one) and adds its earlier values.
std::u16string krCatalogPasswordRecord();
void krLoadCatalogPasswordRecord(std::u16string_view aRecord);
// Forgets the earlier values (once every catalog is re-keyed; tests).
void krForgetEarlierCatalogPasswords();

enum TkrSqlCatalogKind : int32_t { ckProcedure = 0, ckFunction = 1, ckTrigger = 2, ckView = 3 };

// The catalog also answers what data definition asks of the stored objects (TkrSqlCatalogReferences); of
// those it knows the triggers, whose stored nodes it asks.
class TkrSqlPSMDictionary : public TkrSqlCatalogReferences {
  public:
    // Opens the four tables of aDatabase (creating the missing ones on a writable database), in the
    // order procedures, views, functions, triggers. dmDisabled opens nothing. Once a catalog opened them
    // on the same server database in the same mode and under the same password setting, a new catalog
    // opens them at its first operation that needs a table instead (the same steps, then: a table gone
    // meanwhile is made again or raises 10503 there), so that statements that never reach the catalog
    // do not pay for four cursors each.
    TkrSqlPSMDictionary(TkrSqlDatabaseProxy* aDatabase, TkrSqlPSMDictionaryMode aMode);
    ~TkrSqlPSMDictionary() override;
    // Whether a catalog made now on aDatabase in aMode would leave its tables to its first operation
    // that needs one (see above): dmDisabled, or the tables found whole before.
    static bool OpensLate(const TkrSqlDatabaseProxy& aDatabase, TkrSqlPSMDictionaryMode aMode);
    TkrSqlPSMDictionary(const TkrSqlPSMDictionary&) = delete;
    TkrSqlPSMDictionary& operator=(const TkrSqlPSMDictionary&) = delete;

    TkrSqlDatabaseProxy* Database() const noexcept { return FDatabase; }
    // The function resolver hub of the database: the process-wide functions, then (once stored routines
    // join it) the database's own. Available in every mode, dmDisabled included; made at its first use, so
    // that a catalog nobody asks for functions costs no hub.
    TkrDatabaseResolverHub& FunctionResolver();
    // The stored-routine resolver of that hub.
    TkrStoredProcsResolver& StoredProcsResolver();
    // The resolver that stores and drops the database's triggers; made at its first use.
    TkrTriggerResolver& TriggerResolver();
    TkrSqlPSMDictionaryMode Mode() const noexcept { return fMode; }
    // The open table of a kind (opened now when the catalog has not yet); nullptr in mode dmDisabled.
    TkrSqlTableProxy* Table(TkrSqlCatalogKind aKind);

    // Re-entrant for the thread that holds it.
    void Lock() override;
    void Unlock() override;
    int32_t LockCount() const noexcept { return FLocked; }
    // Raises 12289 in mode dmDisabled.
    void CheckEnabled() const;

    // The operations shared by the four kinds. aTarget is the trigger's target table (ignored for the
    // other kinds); a view never overwrites.
    std::unique_ptr<TkrMemoryStream> AddBegin(TkrSqlCatalogKind aKind, std::u16string_view aName,
                                              bool aCanOverwrite);
    void AddEnd(TkrSqlCatalogKind aKind, std::u16string_view aName, std::u16string_view aTarget,
                std::u16string_view aDescription, std::u16string_view aSource,
                std::unique_ptr<TkrMemoryStream> aStream, bool aCanOverwrite);
    bool Exists(TkrSqlCatalogKind aKind, std::u16string_view aName);
    std::unique_ptr<TkrMemoryStream> LoadBegin(TkrSqlCatalogKind aKind, std::u16string_view aName);
    void LoadEnd(std::unique_ptr<TkrMemoryStream> aStream);
    // Description, source and (triggers) target of a stored object; false when there is none.
    bool QueryInfo(TkrSqlCatalogKind aKind, std::u16string_view aName, std::u16string& aTarget,
                   std::u16string& aDescription, std::u16string& aSource);
    void Drop(TkrSqlCatalogKind aKind, std::u16string_view aName);
    // Every name of the kind in name order.
    std::vector<std::u16string> List(TkrSqlCatalogKind aKind) { return ColumnValues(aKind, u"Name"); }
    // The triggers of a table in the order they fire; the name index stays current.
    std::vector<std::u16string> TriggerListByTarget(std::u16string_view aTargetTableName) override;
    // The target table of every trigger row, in name order (a table once per trigger).
    std::vector<std::u16string> TriggerTargets() { return ColumnValues(ckTrigger, u"Target"); }
    void DeleteTrigger(std::u16string_view aName) override { Drop(ckTrigger, aName); }
    // Whether a stored trigger refers to the table or column (the other kinds answer false here).
    bool AnyRefersTo(TkrSqlStoredObjectKind aKind, std::u16string_view aTable, std::u16string_view aColumn,
                     std::u16string& aName) override;

    bool ProcedureExists(std::u16string_view aName) { return Exists(ckProcedure, aName); }
    bool FunctionExists(std::u16string_view aName) { return Exists(ckFunction, aName); }
    // False when no function row can carry the name (no table is opened or read for that answer): the
    // catalog knows every name a function row of this process was listed with or stored under. True
    // asks FunctionExists.
    bool MayHoldFunction(std::u16string_view aName) const;
    bool TriggerExists(std::u16string_view aName) { return Exists(ckTrigger, aName); }
    bool ViewExists(std::u16string_view aName) { return Exists(ckView, aName); }

    // Re-keys the four tables with aPass (procedures, functions, triggers, views) and makes it the
    // catalog password setting. When one fails the tables done so far are re-keyed back and its code is
    // answered; 0 on success. The encryption engine named by the statement has no effect.
    uint32_t ChangeSystemPassword(std::u16string_view aEnc, std::u16string_view aPass);

  private:
    // Opens (or makes) the four tables unless they are open; raises 10503 when one cannot be.
    void EnsureOpen();
    void OpenTables();
    void OpenTable(TkrSqlCatalogKind aKind, bool aWritable, bool aMayCreate, std::u16string_view aPassword);
    // The kind's table after EnsureOpen; nullptr in mode dmDisabled.
    TkrSqlTableProxy* OpenedTable(TkrSqlCatalogKind aKind);
    // Positions the kind's table on the row of that name; false when there is none.
    bool Locate(TkrSqlCatalogKind aKind, std::u16string_view aName);
    TkrSqlTableProxy& RequireTable(TkrSqlCatalogKind aKind);
    // The texts of one column of every row of the kind's table in name order; empty in mode dmDisabled.
    std::vector<std::u16string> ColumnValues(TkrSqlCatalogKind aKind, std::u16string_view aColumn);

    std::recursive_mutex FLock;
    int32_t FLocked = 0;
    TkrSqlDatabaseProxy* FDatabase;
    TkrSqlPSMDictionaryMode fMode;
    std::once_flag fFunctionResolverMade;
    std::unique_ptr<TkrDatabaseResolverHub> fFunctionResolverHub;
    // Declared after the hub: freed before it.
    std::once_flag fTriggerResolverMade;
    std::unique_ptr<TkrTriggerResolver> fTriggerResolver;
    std::unique_ptr<TkrSqlTableProxy> FTables[4];
    std::atomic<bool> FOpened{false};
    bool FOpening = false;  // under FLock
    // The password the tables carry now (sealed like the setting; empty for the default).
    std::vector<uint8_t> FPassword;
};

}  // namespace kr
