/*
 * Moves stored routines between their parsed nodes and the rows of a database's catalog. Loading
 * finds the row under the catalog lock and reads a new node from its stream; storing writes a node
 * to a stream and hands that to the catalog as a row. The resolver's methods are thin entries over
 * free functions that work on the catalog directly. A missing catalog counts as holding nothing
 * when loading or dropping, but raises when storing. The one state shared across databases is a
 * counter of function lookups that went on to the catalog.
 */
#include "engine/sql/routines/stored_routine_resolver.h"

#include <atomic>

#include "engine/foundation/memory_stream.h"
#include "engine/sql/ddl/ddl_catalog.h"
#include "engine/sql/expr/literals.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/routines/stored_functions.h"
#include "engine/sql/routines/stored_procedures.h"
#include "engine/sql/routines/triggers.h"
#include "engine/sql/tree/psm_stream.h"

namespace kr {

namespace {

// Shared by all databases and threads of the process. It is only a statistic and orders no other
// memory access, so relaxed operations are enough.
std::atomic<uint64_t> gCatalogReads{0};

// Gives the catalog for the loading side, or nullptr when there is no database, no catalog, or one
// in mode dmDisabled. Callers can then treat all three alike, as a catalog without routines.
TkrSqlPSMDictionary* CatalogOf(TkrSqlDatabaseProxy* aDatabase) {
    if (aDatabase == nullptr) return nullptr;
    TkrSqlPSMDictionary* catalog = aDatabase->PsmDictionary();
    return catalog != nullptr && catalog->Mode() != dmDisabled ? catalog : nullptr;
}

// One node read from the stored row of aKind (the catalog lock held by the caller).
template <class Node>
std::unique_ptr<Node> ReadStored(TkrSqlPSMDictionary& aCatalog, TkrSqlCatalogKind aKind,
                                 std::u16string_view aName, TkrSqlNode* aParent) {
    // The reader builds nodes by their stored class, so the classes must be registered before it
    // runs. Both sets are registered whichever kind is read.
    krRegisterStoredFunctionClasses();
    krRegisterStoredProcedureClasses();
    std::unique_ptr<TkrMemoryStream> stream = aCatalog.LoadBegin(aKind, aName);
    // Returns the stream to the catalog on every way out, also when reading the node raises. It is
    // created only after LoadBegin has succeeded, so a failed LoadBegin is not followed by a
    // LoadEnd.
    struct TkrLoadEnd {
        TkrSqlPSMDictionary& Catalog;
        std::unique_ptr<TkrMemoryStream>& Stream;
        ~TkrLoadEnd() { Catalog.LoadEnd(std::move(Stream)); }
    } end{aCatalog, stream};
    // Declared after the guard, so the reader is gone before the stream it refers to is handed
    // back.
    TkrSqlPSMReader reader(*stream);
    return reader.ReadNodeAs<Node>(aParent);
}

}  // namespace

TkrStoredProcsResolver::TkrStoredProcsResolver(TkrSqlDatabaseProxy* aDatabase) {
    FStorageInfo = u"Stored Procedure Storage";
    FSqlName = u"StoredProcs";
    FCanRemove = false;
    FShowUI = false;
    FFunctionType = krsft_Internal;
    SetDatabase(aDatabase);
}

// Searches the database given to the constructor, unlike the load and store methods, which take
// theirs as an argument. aStorage is set only on a hit, and the caller must take ownership of the
// raw pointer returned.
TkrSqlAbstractFunc* TkrStoredProcsResolver::LookupFunction(std::u16string_view aFuncName, TkrSqlNode* aParent,
                                                           TkrBaseSqlFunctionResolver*& aStorage) {
    aStorage = nullptr;
    TkrSqlDatabaseProxy* database = Database();
    if (database == nullptr) return nullptr;
    std::unique_ptr<TkrSqlCREATEFUNC> function = krLoadStoredFunction(*database, aFuncName, aParent);
    if (function) aStorage = this;
    return function.release();
}

std::unique_ptr<TkrSqlRootNode> TkrStoredProcsResolver::LoadProcedure(TkrSqlDatabaseProxy* aDatabase,
                                                                      std::u16string_view aName,
                                                                      TkrSqlNode* aParent, bool aSilent) {
    // A procedure of the name comes before a function of it.
    std::unique_ptr<TkrSqlRootNode> node;
    // The existence check and the read share one lock, so the row cannot be dropped between them
    // by someone who also holds it. The lock ends with this block, before the function lookup
    // below takes its own.
    if (TkrSqlPSMDictionary* catalog = CatalogOf(aDatabase)) {
        TkrPsmCatalogLock lock(*catalog);
        if (catalog->ProcedureExists(aName))
            node = ReadStored<TkrSqlCREATEPROC>(*catalog, ckProcedure, aName, aParent);
    }
    // A function found here is returned as a success, so the caller must look at the node's class.
    // CALL on a function can thus say that it is not a procedure instead of that the name does not
    // exist.
    if (!node && aDatabase != nullptr) node = krLoadStoredFunction(*aDatabase, aName, aParent);
    // A null database also ends here: it raises the same message, or returns nullptr when aSilent
    // is set.
    if (!node && !aSilent)
        throw EkrInternalSQLException(u"A stored procedure with the name %s does not exist", {aName});
    return node;
}

void TkrStoredProcsResolver::StoreGlobalFunction(TkrSqlDatabaseProxy* aDatabase,
                                                 std::u16string_view aFuncName,
                                                 std::u16string_view aDescription,
                                                 std::u16string_view aSource,
                                                 const TkrSqlCREATEFUNC& aNewFunc, bool aCanOverwrite) {
    TkrSqlPSMDictionary* catalog = aDatabase != nullptr ? aDatabase->PsmDictionary() : nullptr;
    if (catalog == nullptr)
        throw EkrSqlPSMException(12289, u"PSM Dictionary mode has been set to dmDisabled");
    krStoreStoredFunction(*catalog, aFuncName, aDescription, aSource, aNewFunc, aCanOverwrite);
}

namespace {

// Writes aNode as the stored row aName of aKind (the catalog lock held by the caller).
void StoreNode(TkrSqlPSMDictionary& aCatalog, TkrSqlCatalogKind aKind, std::u16string_view aName,
               std::u16string_view aDescription, std::u16string_view aSource, const TkrSqlNode& aNode,
               bool aCanOverwrite) {
    // The catalog is told at the start whether an existing row may be replaced, before the node is
    // written.
    std::unique_ptr<TkrMemoryStream> stream = aCatalog.AddBegin(aKind, aName, aCanOverwrite);
    {
        // The inner scope ends the writer before the stream is moved away below. If WriteNode
        // raises, AddEnd is never reached and no row is stored.
        TkrSqlPSMWriter writer(*stream);
        writer.WriteNode(aNode);
    }
    aCatalog.AddEnd(aKind, aName, u"", aDescription, aSource, std::move(stream), aCanOverwrite);
}

}  // namespace

void krStoreStoredFunction(TkrSqlPSMDictionary& aCatalog, std::u16string_view aName,
                           std::u16string_view aDescription, std::u16string_view aSource,
                           const TkrSqlCREATEFUNC& aFunction, bool aCanOverwrite) {
    StoreNode(aCatalog, ckFunction, aName, aDescription, aSource, aFunction, aCanOverwrite);
}

// Differs from the function variant only in the kind, which selects the set of rows the name
// belongs to.
void krStoreStoredProcedure(TkrSqlPSMDictionary& aCatalog, std::u16string_view aName,
                            std::u16string_view aDescription, std::u16string_view aSource,
                            const TkrSqlCREATEPROC& aProcedure, bool aCanOverwrite) {
    StoreNode(aCatalog, ckProcedure, aName, aDescription, aSource, aProcedure, aCanOverwrite);
}

void TkrStoredProcsResolver::StoreProcedure(TkrSqlDatabaseProxy* aDatabase, std::u16string_view aName,
                                            std::u16string_view aDescription, std::u16string_view aSource,
                                            const TkrSqlCREATEPROC& aProcedure, bool aCanOverwrite) {
    TkrSqlPSMDictionary* catalog = aDatabase != nullptr ? aDatabase->PsmDictionary() : nullptr;
    if (catalog == nullptr)
        throw EkrSqlPSMException(12289, u"PSM Dictionary mode has been set to dmDisabled");
    krStoreStoredProcedure(*catalog, aName, aDescription, aSource, aProcedure, aCanOverwrite);
}

// Taking the lock here and releasing it in the destructor frees it on a raise or an early return
// too, as in the lookups below that return from the middle.
TkrPsmCatalogLock::TkrPsmCatalogLock(TkrSqlPSMDictionary& aCatalog) : fCatalog(aCatalog) { fCatalog.Lock(); }

TkrPsmCatalogLock::~TkrPsmCatalogLock() { fCatalog.Unlock(); }

// Without a catalog this does nothing, where storing would raise.
void TkrStoredProcsResolver::DeleteFunction(TkrSqlDatabaseProxy* aDatabase, std::u16string_view aFuncName) {
    if (TkrSqlPSMDictionary* catalog = aDatabase != nullptr ? aDatabase->PsmDictionary() : nullptr)
        catalog->Drop(ckFunction, aFuncName);
}

void TkrStoredProcsResolver::DeleteProcedure(TkrSqlDatabaseProxy* aDatabase, std::u16string_view aProcName) {
    if (TkrSqlPSMDictionary* catalog = aDatabase != nullptr ? aDatabase->PsmDictionary() : nullptr)
        catalog->Drop(ckProcedure, aProcName);
}

// Passes the database on rather than its catalog, so the catalog is checked here only to raise the
// same error as the other store methods.
void TkrStoredProcsResolver::StoreTrigger(TkrSqlDatabaseProxy* aDatabase, const TkrSqlCREATETRIGGER& aTrigger,
                                          bool aCanOverwrite) {
    if (aDatabase == nullptr || aDatabase->PsmDictionary() == nullptr)
        throw EkrSqlPSMException(12289, u"PSM Dictionary mode has been set to dmDisabled");
    krStoreTrigger(*aDatabase, aTrigger, aCanOverwrite);
}

void TkrStoredProcsResolver::DeleteTrigger(TkrSqlDatabaseProxy* aDatabase, std::u16string_view aTriggerName) {
    if (TkrSqlPSMDictionary* catalog = aDatabase != nullptr ? aDatabase->PsmDictionary() : nullptr)
        catalog->DeleteTrigger(aTriggerName);
}

// Loading a procedure does not count; only the function lookup adds to this, including when
// LoadProcedure falls back to it.
uint64_t krStoredFunctionCatalogReads() noexcept { return gCatalogReads.load(std::memory_order_relaxed); }

// The answer is true for the moment of the check only, since the lock is released on return.
bool krIsStoredProcedure(TkrSqlDatabaseProxy& aDatabase, std::u16string_view aName) {
    TkrSqlPSMDictionary* catalog = CatalogOf(&aDatabase);
    if (catalog == nullptr) return false;
    TkrPsmCatalogLock lock(*catalog);
    return catalog->ProcedureExists(aName);
}

std::unique_ptr<TkrSqlCREATEFUNC> krLoadStoredFunction(TkrSqlDatabaseProxy& aDatabase,
                                                       std::u16string_view aName, TkrSqlNode* aParent) {
    TkrSqlPSMDictionary* catalog = CatalogOf(&aDatabase);
    // Most names asked here are column names: those no function row can carry cost no catalog read.
    if (catalog == nullptr || !catalog->MayHoldFunction(aName)) return nullptr;
    // Counted before the existence check, so a name that passes MayHoldFunction but has no row
    // counts as well.
    gCatalogReads.fetch_add(1, std::memory_order_relaxed);
    TkrPsmCatalogLock lock(*catalog);
    // MayHoldFunction was asked without the lock and can only rule a name out. This check, under
    // the same lock as the read, decides.
    if (!catalog->FunctionExists(aName)) return nullptr;
    return ReadStored<TkrSqlCREATEFUNC>(*catalog, ckFunction, aName, aParent);
}

}  // namespace kr
