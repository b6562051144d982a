#pragma once
// Function resolvers and hubs: how a function name used in SQL text becomes a function object.
//
// A resolver is one source of functions. The internal resolver holds the built-in functions and those
// that plug-ins add (through its adder and deleter). A hub is a resolver that asks an ordered list of
// resolvers and gives the first answer. The process-wide hub (ServerFunctionHub) holds the internal
// resolver first, then every resolver that joins it; a database hub asks the process-wide hub first and
// the database's stored-routine resolver after it.
//
// - Names compare without regard to case; a disabled entry is invisible to lookups, so the next
//   resolver's function of that name is found.
// - Function objects are created once, owned by their entry and shared by every statement that calls
//   them: they keep no per-call state.
// - Each function list is guarded by a reader/writer lock (lookups read; registration, deletion and
//   enabling write). Each hub's resolver list has a re-entrant lock held across the calls into its
//   members. Hub membership of resolvers is guarded by one lock that is always taken after a hub's
//   lock, never before it, so adding and removing resolvers cannot deadlock.
// - The process-wide hub is created once (std::call_once) and lives until FreeServerFunctionHub.
//
// - Call sites copy the registered objects they call under krSqlFunctionObjectLock.
//
// Errors: "Function %s does not exist" (EkrInternalSQLException) when deleting an unknown name;
// removing a resolver from a hub that does not hold it is an internal assertion.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/tree/sql_field_ref.h"

namespace kr {

class TkrBaseSqlFunctionResolver;
class TkrBaseResolverHub;
class TkrStoredProcsResolver;
class TkrSqlDatabaseProxy;

// "Internal", ".NET Assembly", "STORED PROCEDURES", "SCRIPT Assembly".
std::u16string_view krSqlFunctionTypeStr(TkrSqlFunctionType aType) noexcept;

// One registered function. The entry owns its function object and writes the registered name and the
// description into it (FuncNameStr, DescriptionStr).
class TkrBaseSqlFunction {
  public:
    TkrBaseSqlFunction(TkrBaseSqlFunctionResolver* aStorage, std::u16string aName,
                       std::u16string aDescription, std::u16string aImplementationDetail,
                       std::u16string aSyntax, std::u16string aExample,
                       std::unique_ptr<TkrSqlAbstractFunc> aFunction);
    ~TkrBaseSqlFunction();
    TkrBaseSqlFunction(const TkrBaseSqlFunction&) = delete;
    TkrBaseSqlFunction& operator=(const TkrBaseSqlFunction&) = delete;

    const std::u16string& FunctionName() const noexcept { return FFunctionName; }
    const std::u16string& Description() const noexcept { return FDescription; }
    const std::u16string& ImplementationDetail() const noexcept { return FImplementationDetail; }
    const std::u16string& Syntax() const noexcept { return FSyntax; }
    const std::u16string& Example() const noexcept { return FExample; }
    TkrSqlAbstractFunc* SqlFunction() const noexcept { return FSqlFunction.get(); }
    TkrBaseSqlFunctionResolver* Storage() const noexcept { return FStorage; }
    bool Enabled() const noexcept { return FEnabled.load(std::memory_order_acquire); }
    void SetEnabled(bool aValue) noexcept { FEnabled.store(aValue, std::memory_order_release); }
    TkrSqlFunctionType FunctionType() const noexcept;

  private:
    std::u16string FDescription;
    std::u16string FFunctionName;
    std::unique_ptr<TkrSqlAbstractFunc> FSqlFunction;
    std::u16string FImplementationDetail;
    std::u16string FExample;
    std::u16string FSyntax;
    TkrBaseSqlFunctionResolver* FStorage;
    std::atomic<bool> FEnabled{false};
};

using TkrBaseSqlFunctionIterator = std::function<void(TkrBaseSqlFunction&)>;
using TkrBaseResolverIterator = std::function<void(TkrBaseSqlFunctionResolver&)>;

class TkrBaseSqlFunctionResolver {
  public:
    TkrBaseSqlFunctionResolver() = default;
    // Takes the resolver out of every hub that holds it.
    virtual ~TkrBaseSqlFunctionResolver();
    TkrBaseSqlFunctionResolver(const TkrBaseSqlFunctionResolver&) = delete;
    TkrBaseSqlFunctionResolver& operator=(const TkrBaseSqlFunctionResolver&) = delete;

    // The function object for the name, nullptr when unknown; aStorage is the resolver that answered.
    virtual TkrSqlAbstractFunc* LookupFunction(std::u16string_view aFuncName, TkrSqlNode* aParent,
                                               TkrBaseSqlFunctionResolver*& aStorage);
    virtual void LoadAllFunctions(TkrSqlDatabaseProxy* /*aDatabase*/) {}
    virtual void IterateFunctions(const TkrBaseSqlFunctionIterator& /*aIterator*/) {}
    // Joins (true) or leaves (false) the process-wide hub.
    virtual void SetGlobalResolver(bool aValue);
    // Takes the resolver out of every hub that holds it.
    void RemoveFromHubs();

    TkrSqlFunctionType FunctionType() const noexcept { return FFunctionType; }
    std::u16string_view FunctionTypeStr() const noexcept { return krSqlFunctionTypeStr(FFunctionType); }
    // SqlName when set, else StorageInfo without its file extension.
    std::u16string SqlName() const;
    void SetSqlName(std::u16string aName) { FSqlName = std::move(aName); }
    const std::u16string& StorageInfo() const noexcept { return FStorageInfo; }
    void SetStorageInfo(std::u16string aInfo) { FStorageInfo = std::move(aInfo); }
    bool CanRemove() const noexcept { return FCanRemove; }
    bool ShowUI() const noexcept { return FShowUI; }
    bool GlobalResolver() const noexcept { return FGlobalResolver; }
    TkrSqlDatabaseProxy* Database() const noexcept { return FDatabase; }
    void SetDatabase(TkrSqlDatabaseProxy* aDatabase) noexcept { FDatabase = aDatabase; }
    int32_t HubCount() const;

  protected:
    TkrSqlFunctionType FFunctionType = krsft_Internal;
    std::u16string FSqlName;
    std::u16string FStorageInfo;
    bool FCanRemove = true;
    bool FShowUI = false;

  private:
    friend class TkrBaseResolverHub;
    std::vector<TkrBaseResolverHub*> FHubs;  // guarded by the membership lock
    TkrSqlDatabaseProxy* FDatabase = nullptr;
    bool FGlobalResolver = false;
};

// A sorted, case-insensitive list of function entries that owns them.
class TkrMultiFunctionResolver : public TkrBaseSqlFunctionResolver {
  public:
    TkrMultiFunctionResolver() { FShowUI = true; }
    ~TkrMultiFunctionResolver() override;

    // The entry of the name: the existing one (aNewFunc is freed) or a new, disabled one.
    virtual TkrBaseSqlFunction* AddFunction(std::u16string_view aFuncName, std::u16string_view aDescription,
                                            std::u16string_view aReference, std::u16string_view aSyntax,
                                            std::u16string_view aExample,
                                            std::unique_ptr<TkrSqlAbstractFunc> aNewFunc);
    // Frees the entry and its function object; an unknown name raises "Function %s does not exist".
    virtual void DeleteFunction(std::u16string_view aFuncName);
    TkrSqlAbstractFunc* LookupFunction(std::u16string_view aFuncName, TkrSqlNode* aParent,
                                       TkrBaseSqlFunctionResolver*& aStorage) override;
    // Every entry in name order, enabled or not.
    void IterateFunctions(const TkrBaseSqlFunctionIterator& aIterator) override;
    void EnableAll();
    void DisableAll();
    // One line per entry in name order: the name followed by "=1" (enabled) or "=0".
    std::vector<std::u16string> GetEnabledMap() const;
    // An entry is enabled when its name's value in the name=value lines is exactly "1".
    void SetEnabledMap(const std::vector<std::u16string>& aLines);
    int32_t FunctionCount() const;

  private:
    struct Item {
        std::u16string Key;  // the name in upper case
        std::unique_ptr<TkrBaseSqlFunction> Entry;
    };
    std::vector<Item>::iterator Find(const std::u16string& aKey);

    mutable std::shared_mutex FListLock;
    std::vector<Item> FunctionList;
};

using TkrInternalSqlFunctionAdder =
    std::function<TkrBaseSqlFunction*(TkrSqlDatabaseProxy* aDatabase, std::u16string_view aFuncName,
                                      std::unique_ptr<TkrSqlAbstractFunc> aNewFunc)>;
using TkrInternalSqlFunctionDeleter =
    std::function<void(TkrSqlDatabaseProxy* aDatabase, std::u16string_view aFuncName)>;

// The built-in functions and the functions plug-ins add; its entries are enabled when added.
class TkrInternalSqlFunctionResolver : public TkrMultiFunctionResolver {
  public:
    TkrInternalSqlFunctionResolver();
    TkrBaseSqlFunction* AddFunction(std::u16string_view aFuncName, std::u16string_view aDescription,
                                    std::u16string_view aReference, std::u16string_view aSyntax,
                                    std::u16string_view aExample,
                                    std::unique_ptr<TkrSqlAbstractFunc> aNewFunc) override;
    TkrInternalSqlFunctionAdder GetInternalFunctionAdder();
    TkrInternalSqlFunctionDeleter GetInternalFunctionDeleter();
};

class TkrBaseResolverHub : public TkrBaseSqlFunctionResolver {
  public:
    TkrBaseResolverHub() = default;
    // Removes every member and frees those that no other hub holds.
    ~TkrBaseResolverHub() override;

    // Appends the resolver unless the hub holds it already.
    void AddResolver(TkrBaseSqlFunctionResolver* aResolver);
    void RemoveResolver(TkrBaseSqlFunctionResolver* aResolver);
    TkrSqlAbstractFunc* LookupFunction(std::u16string_view aFuncName, TkrSqlNode* aParent,
                                       TkrBaseSqlFunctionResolver*& aStorage) override;
    void IterateFunctions(const TkrBaseSqlFunctionIterator& aIterator) override;
    // Depth first, a hub before its members.
    void IterateResolvers(const TkrBaseResolverIterator& aIterator);
    void LoadAllFunctions(TkrSqlDatabaseProxy* aDatabase) override;
    int32_t ResolverCount() const;

  protected:
    friend class TkrBaseSqlFunctionResolver;
    // Removes a member without freeing it; nothing when the hub does not hold it.
    void DetachResolver(TkrBaseSqlFunctionResolver* aResolver);

  private:
    mutable std::recursive_mutex FListLock;
    std::vector<TkrBaseSqlFunctionResolver*> ResolverList;  // lookup order; members not owned
    std::once_flag FInitialized;
};

class TkrServerWideResolverHub : public TkrBaseResolverHub {
  public:
    TkrServerWideResolverHub();
    ~TkrServerWideResolverHub() override;
    TkrInternalSqlFunctionResolver& InternalFunctions() noexcept { return *FInternalFunctions; }

  private:
    std::unique_ptr<TkrInternalSqlFunctionResolver> FInternalFunctions;
};

// The hub of one database: the process-wide hub first, then the database's stored-routine resolver
// (stored_routine_resolver.h), which the hub makes and frees. A stored function it answers is a new node
// the caller owns.
class TkrDatabaseResolverHub : public TkrBaseResolverHub {
  public:
    explicit TkrDatabaseResolverHub(TkrSqlDatabaseProxy* aDatabase);
    ~TkrDatabaseResolverHub() override;
    // The database's stored-routine resolver, a member of this hub (freed by it).
    TkrStoredProcsResolver& StoredProcs() const noexcept { return *FStoredProcs; }

  private:
    TkrStoredProcsResolver* FStoredProcs;
};

// Held while a call site copies a registered function object and while an entry's function object is
// freed: copying writes to the source (it takes the copy's lock container), and a copy never reads an
// object that is being freed. Taken before any hub or list lock, never inside one.
std::mutex& krSqlFunctionObjectLock();

// The process-wide hub, created on first use.
TkrServerWideResolverHub& ServerFunctionHub();
// Frees the process-wide hub (the next ServerFunctionHub creates a new one).
void FreeServerFunctionHub();

}  // namespace kr
