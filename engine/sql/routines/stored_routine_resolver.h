#pragma once
// The stored-routine resolver of a database: the stored procedures and functions of that database's
// catalog, found, stored and dropped there. It is the last member of the database's function hub, so a
// name finds a built-in or plug-in function first, then a function of the resolvers that joined the
// process-wide hub, then a stored procedure, then a stored function. A stored procedure is not callable
// as a function: LoadProcedure finds it first, and the function lookup does not answer a name that a
// procedure holds (CREATE keeps the names of procedures and functions apart).
//
// - Every lookup that finds a function reads a new node from the catalog; the caller owns it. A name
//   the catalog knows no function row can carry (TkrSqlPSMDictionary::MayHoldFunction) is answered
//   without a catalog read.
// - A stored function answers as a function of kind krsft_Internal (the resolver's type): callers tell a
//   stored routine by its class.
// - Storing and dropping expect the caller to hold the catalog lock; loading takes it itself.
//
// Errors: "A stored procedure with the name %s does not exist" (EkrInternalSQLException) when a
// non-silent load finds nothing; failures of the catalog and of the node reader and writer pass
// unchanged, and a node that fails to write stores nothing.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sql/routines/function_resolvers.h"

namespace kr {

class TkrSqlCREATEFUNC;
class TkrSqlCREATEPROC;
class TkrSqlCREATETRIGGER;
class TkrSqlPSMDictionary;
class TkrSqlRootNode;

class TkrStoredProcsResolver : public TkrBaseSqlFunctionResolver {
  public:
    explicit TkrStoredProcsResolver(TkrSqlDatabaseProxy* aDatabase);

    // A new copy of the stored function of that name under aParent (the caller owns it), nullptr when the
    // catalog holds none.
    TkrSqlAbstractFunc* LookupFunction(std::u16string_view aFuncName, TkrSqlNode* aParent,
                                       TkrBaseSqlFunctionResolver*& aStorage) override;
    // The stored procedure of that name, else the stored function, read anew under aParent.
    std::unique_ptr<TkrSqlRootNode> LoadProcedure(TkrSqlDatabaseProxy* aDatabase, std::u16string_view aName,
                                                  TkrSqlNode* aParent, bool aSilent);
    // Writes the node into the catalog under aName (refused for an existing name unless aCanOverwrite).
    void StoreGlobalFunction(TkrSqlDatabaseProxy* aDatabase, std::u16string_view aFuncName,
                             std::u16string_view aDescription, std::u16string_view aSource,
                             const TkrSqlCREATEFUNC& aNewFunc, bool aCanOverwrite);
    // Writes the procedure into the catalog under aName (refused for an existing name unless
    // aCanOverwrite); the caller holds the catalog lock.
    void StoreProcedure(TkrSqlDatabaseProxy* aDatabase, std::u16string_view aName,
                        std::u16string_view aDescription, std::u16string_view aSource,
                        const TkrSqlCREATEPROC& aProcedure, bool aCanOverwrite);
    // Drops the stored function of that name (no existence check).
    void DeleteFunction(TkrSqlDatabaseProxy* aDatabase, std::u16string_view aFuncName);
    // Drops the stored procedure of that name (no existence check); the caller holds the catalog lock.
    void DeleteProcedure(TkrSqlDatabaseProxy* aDatabase, std::u16string_view aProcName);
    // Writes the trigger into the catalog (under the catalog lock, which it takes): refused for an
    // existing name unless aCanOverwrite.
    void StoreTrigger(TkrSqlDatabaseProxy* aDatabase, const TkrSqlCREATETRIGGER& aTrigger,
                      bool aCanOverwrite);
    // Drops the trigger of that name (no existence check); the caller holds the catalog lock.
    void DeleteTrigger(TkrSqlDatabaseProxy* aDatabase, std::u16string_view aTriggerName);
};

// The resolver the catalog keeps for storing and dropping triggers: the stored-routine resolver, as it is.
class TkrTriggerResolver : public TkrStoredProcsResolver {
  public:
    using TkrStoredProcsResolver::TkrStoredProcsResolver;
};

// Writes aFunction into aCatalog as the function aName (the caller holds the catalog lock): refused for an
// existing name unless aCanOverwrite; a node that fails to write stores nothing.
void krStoreStoredFunction(TkrSqlPSMDictionary& aCatalog, std::u16string_view aName,
                           std::u16string_view aDescription, std::u16string_view aSource,
                           const TkrSqlCREATEFUNC& aFunction, bool aCanOverwrite);

// Writes aProcedure into aCatalog as the procedure aName, as krStoreStoredFunction does a function.
void krStoreStoredProcedure(TkrSqlPSMDictionary& aCatalog, std::u16string_view aName,
                            std::u16string_view aDescription, std::u16string_view aSource,
                            const TkrSqlCREATEPROC& aProcedure, bool aCanOverwrite);

// Holds the lock of a catalog for a scope.
class TkrPsmCatalogLock {
  public:
    explicit TkrPsmCatalogLock(TkrSqlPSMDictionary& aCatalog);
    ~TkrPsmCatalogLock();
    TkrPsmCatalogLock(const TkrPsmCatalogLock&) = delete;
    TkrPsmCatalogLock& operator=(const TkrPsmCatalogLock&) = delete;

  private:
    TkrSqlPSMDictionary& fCatalog;
};

// The stored function aName of aDatabase's catalog as a new node under aParent, nullptr when there is
// none or the database has no catalog.
// Whether aDatabase's catalog holds a stored procedure aName (false without a catalog).
bool krIsStoredProcedure(TkrSqlDatabaseProxy& aDatabase, std::u16string_view aName);

std::unique_ptr<TkrSqlCREATEFUNC> krLoadStoredFunction(TkrSqlDatabaseProxy& aDatabase,
                                                       std::u16string_view aName, TkrSqlNode* aParent);

// How many lookups of this process have read the catalog (diagnostics and tests).
uint64_t krStoredFunctionCatalogReads() noexcept;

}  // namespace kr
