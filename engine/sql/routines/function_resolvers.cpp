#include "engine/sql/routines/function_resolvers.h"

#include <algorithm>

#include "engine/foundation/assertions.h"
#include "engine/sql/routines/stored_routine_resolver.h"
#include "platform/unicode.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"krSqlFunctionOrganizer";

// Guards every resolver's list of hubs; taken after a hub's list lock, never before one.
std::mutex& MembershipLock() {
    static std::mutex lock;
    return lock;
}

std::u16string NameKey(std::u16string_view aName) { return os::ToUpper(aName); }

std::atomic<TkrServerWideResolverHub*> gServerHub{nullptr};

}  // namespace

std::u16string_view krSqlFunctionTypeStr(TkrSqlFunctionType aType) noexcept {
    switch (aType) {
        case krsft_Internal:
            return u"Internal";
        case krsft_NET:
            return u".NET Assembly";
        case krsft_Stored:
            return u"STORED PROCEDURES";
        case krsft_Script:
            return u"SCRIPT Assembly";
    }
    return u"";
}

// --- TkrBaseSqlFunction
// -------------------------------------------------------------------------------------

TkrBaseSqlFunction::TkrBaseSqlFunction(TkrBaseSqlFunctionResolver* aStorage, std::u16string aName,
                                       std::u16string aDescription, std::u16string aImplementationDetail,
                                       std::u16string aSyntax, std::u16string aExample,
                                       std::unique_ptr<TkrSqlAbstractFunc> aFunction)
    : FDescription(std::move(aDescription)),
      FFunctionName(std::move(aName)),
      FSqlFunction(std::move(aFunction)),
      FImplementationDetail(std::move(aImplementationDetail)),
      FExample(std::move(aExample)),
      FSyntax(std::move(aSyntax)),
      FStorage(aStorage) {
    // The object carries the name under which it was registered.
    if (FSqlFunction) {
        FSqlFunction->SetFuncNameStr(FFunctionName);
        FSqlFunction->SetDescriptionStr(FDescription);
    }
}

TkrBaseSqlFunction::~TkrBaseSqlFunction() = default;

TkrSqlFunctionType TkrBaseSqlFunction::FunctionType() const noexcept {
    return FStorage != nullptr ? FStorage->FunctionType() : krsft_Internal;
}

// --- TkrBaseSqlFunctionResolver
// -------------------------------------------------------------------------------

TkrBaseSqlFunctionResolver::~TkrBaseSqlFunctionResolver() { RemoveFromHubs(); }

TkrSqlAbstractFunc* TkrBaseSqlFunctionResolver::LookupFunction(std::u16string_view, TkrSqlNode*,
                                                               TkrBaseSqlFunctionResolver*& aStorage) {
    aStorage = nullptr;
    return nullptr;
}

void TkrBaseSqlFunctionResolver::SetGlobalResolver(bool aValue) {
    if (aValue == FGlobalResolver) return;
    FGlobalResolver = aValue;
    if (aValue)
        ServerFunctionHub().AddResolver(this);
    else
        ServerFunctionHub().RemoveResolver(this);
}

void TkrBaseSqlFunctionResolver::RemoveFromHubs() {
    std::vector<TkrBaseResolverHub*> hubs;
    {
        std::lock_guard guard(MembershipLock());
        hubs = FHubs;
    }
    // Each removal takes the hub's lock and then the membership lock, the one order of the two.
    for (auto it = hubs.rbegin(); it != hubs.rend(); ++it) (*it)->DetachResolver(this);
}

std::u16string TkrBaseSqlFunctionResolver::SqlName() const {
    if (!FSqlName.empty()) return FSqlName;
    const size_t dot = FStorageInfo.rfind(u'.');
    const size_t slash = FStorageInfo.find_last_of(u"/\\");
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return FStorageInfo;
    return FStorageInfo.substr(0, dot);
}

int32_t TkrBaseSqlFunctionResolver::HubCount() const {
    std::lock_guard guard(MembershipLock());
    return static_cast<int32_t>(FHubs.size());
}

// --- TkrMultiFunctionResolver
// ---------------------------------------------------------------------------------

TkrMultiFunctionResolver::~TkrMultiFunctionResolver() {
    RemoveFromHubs();
    std::unique_lock guard(FListLock);
    FunctionList.clear();
}

std::vector<TkrMultiFunctionResolver::Item>::iterator TkrMultiFunctionResolver::Find(
    const std::u16string& aKey) {
    return std::lower_bound(FunctionList.begin(), FunctionList.end(), aKey,
                            [](const Item& aItem, const std::u16string& aK) { return aItem.Key < aK; });
}

TkrBaseSqlFunction* TkrMultiFunctionResolver::AddFunction(
    std::u16string_view aFuncName, std::u16string_view aDescription, std::u16string_view aReference,
    std::u16string_view aSyntax, std::u16string_view aExample, std::unique_ptr<TkrSqlAbstractFunc> aNewFunc) {
    std::u16string key = NameKey(aFuncName);
    std::unique_lock guard(FListLock);
    auto at = Find(key);
    if (at != FunctionList.end() && at->Key == key) return at->Entry.get();  // aNewFunc is freed
    auto entry = std::make_unique<TkrBaseSqlFunction>(
        this, std::u16string(aFuncName), std::u16string(aDescription), std::u16string(aReference),
        std::u16string(aSyntax), std::u16string(aExample), std::move(aNewFunc));
    TkrBaseSqlFunction* result = entry.get();
    FunctionList.insert(at, Item{std::move(key), std::move(entry)});
    return result;
}

void TkrMultiFunctionResolver::DeleteFunction(std::u16string_view aFuncName) {
    const std::u16string key = NameKey(aFuncName);
    std::unique_ptr<TkrBaseSqlFunction> doomed;
    {
        std::unique_lock guard(FListLock);
        auto at = Find(key);
        if (at == FunctionList.end() || at->Key != key)
            throw EkrInternalSQLException(u"Function %s does not exist", {aFuncName});
        doomed = std::move(at->Entry);
        FunctionList.erase(at);
    }
    // No call site is copying the object while it goes.
    std::lock_guard objects(krSqlFunctionObjectLock());
    doomed.reset();
}

std::mutex& krSqlFunctionObjectLock() {
    static std::mutex lock;
    return lock;
}

TkrSqlAbstractFunc* TkrMultiFunctionResolver::LookupFunction(std::u16string_view aFuncName, TkrSqlNode*,
                                                             TkrBaseSqlFunctionResolver*& aStorage) {
    aStorage = nullptr;
    const std::u16string key = NameKey(aFuncName);
    std::shared_lock guard(FListLock);
    auto at = std::lower_bound(FunctionList.cbegin(), FunctionList.cend(), key,
                               [](const Item& aItem, const std::u16string& aK) { return aItem.Key < aK; });
    if (at == FunctionList.cend() || at->Key != key || !at->Entry->Enabled()) return nullptr;
    aStorage = this;
    return at->Entry->SqlFunction();
}

void TkrMultiFunctionResolver::IterateFunctions(const TkrBaseSqlFunctionIterator& aIterator) {
    std::shared_lock guard(FListLock);
    for (Item& item : FunctionList) aIterator(*item.Entry);
}

void TkrMultiFunctionResolver::EnableAll() {
    std::shared_lock guard(FListLock);
    for (Item& item : FunctionList) item.Entry->SetEnabled(true);
}

void TkrMultiFunctionResolver::DisableAll() {
    std::shared_lock guard(FListLock);
    for (Item& item : FunctionList) item.Entry->SetEnabled(false);
}

std::vector<std::u16string> TkrMultiFunctionResolver::GetEnabledMap() const {
    std::shared_lock guard(FListLock);
    std::vector<std::u16string> lines;
    lines.reserve(FunctionList.size());
    for (const Item& item : FunctionList)
        lines.push_back(item.Entry->FunctionName() + (item.Entry->Enabled() ? u"=1" : u"=0"));
    return lines;
}

void TkrMultiFunctionResolver::SetEnabledMap(const std::vector<std::u16string>& aLines) {
    std::shared_lock guard(FListLock);
    for (Item& item : FunctionList) {
        bool enabled = false;
        for (const std::u16string& line : aLines) {
            const size_t eq = line.find(u'=');
            if (eq == std::u16string::npos || NameKey(std::u16string_view(line).substr(0, eq)) != item.Key)
                continue;
            enabled = std::u16string_view(line).substr(eq + 1) == u"1";
            break;
        }
        item.Entry->SetEnabled(enabled);
    }
}

int32_t TkrMultiFunctionResolver::FunctionCount() const {
    std::shared_lock guard(FListLock);
    return static_cast<int32_t>(FunctionList.size());
}

// --- TkrInternalSqlFunctionResolver
// -----------------------------------------------------------------------------

TkrInternalSqlFunctionResolver::TkrInternalSqlFunctionResolver() {
    FStorageInfo = u"KorvidDB Core";
    FSqlName = u"InternalStorage";
    FCanRemove = false;
    FFunctionType = krsft_Internal;
}

TkrBaseSqlFunction* TkrInternalSqlFunctionResolver::AddFunction(
    std::u16string_view aFuncName, std::u16string_view aDescription, std::u16string_view aReference,
    std::u16string_view aSyntax, std::u16string_view aExample, std::unique_ptr<TkrSqlAbstractFunc> aNewFunc) {
    TkrBaseSqlFunction* entry = TkrMultiFunctionResolver::AddFunction(aFuncName, aDescription, aReference,
                                                                      aSyntax, aExample, std::move(aNewFunc));
    entry->SetEnabled(true);
    return entry;
}

TkrInternalSqlFunctionAdder TkrInternalSqlFunctionResolver::GetInternalFunctionAdder() {
    return [this](TkrSqlDatabaseProxy*, std::u16string_view aFuncName,
                  std::unique_ptr<TkrSqlAbstractFunc> aNewFunc) {
        return AddFunction(aFuncName, u"", u"", u"", u"", std::move(aNewFunc));
    };
}

TkrInternalSqlFunctionDeleter TkrInternalSqlFunctionResolver::GetInternalFunctionDeleter() {
    return [this](TkrSqlDatabaseProxy*, std::u16string_view aFuncName) { DeleteFunction(aFuncName); };
}

// --- TkrBaseResolverHub
// -------------------------------------------------------------------------------------------

TkrBaseResolverHub::~TkrBaseResolverHub() {
    std::vector<TkrBaseSqlFunctionResolver*> orphans;
    {
        std::lock_guard guard(FListLock);
        while (!ResolverList.empty()) {
            TkrBaseSqlFunctionResolver* member = ResolverList.front();
            DetachResolver(member);
            if (member->HubCount() == 0) orphans.push_back(member);
        }
    }
    for (TkrBaseSqlFunctionResolver* member : orphans) delete member;
    RemoveFromHubs();
}

void TkrBaseResolverHub::AddResolver(TkrBaseSqlFunctionResolver* aResolver) {
    std::lock_guard guard(FListLock);
    if (std::find(ResolverList.begin(), ResolverList.end(), aResolver) != ResolverList.end()) return;
    ResolverList.push_back(aResolver);
    std::lock_guard membership(MembershipLock());
    aResolver->FHubs.push_back(this);
}

void TkrBaseResolverHub::DetachResolver(TkrBaseSqlFunctionResolver* aResolver) {
    std::lock_guard guard(FListLock);
    auto at = std::find(ResolverList.begin(), ResolverList.end(), aResolver);
    if (at == ResolverList.end()) return;
    ResolverList.erase(at);
    std::lock_guard membership(MembershipLock());
    auto& hubs = aResolver->FHubs;
    hubs.erase(std::remove(hubs.begin(), hubs.end(), this), hubs.end());
}

void TkrBaseResolverHub::RemoveResolver(TkrBaseSqlFunctionResolver* aResolver) {
    std::lock_guard guard(FListLock);
    if (std::find(ResolverList.begin(), ResolverList.end(), aResolver) == ResolverList.end())
        krAssertionFailure(kUnit, __LINE__);
    DetachResolver(aResolver);
}

TkrSqlAbstractFunc* TkrBaseResolverHub::LookupFunction(std::u16string_view aFuncName, TkrSqlNode* aParent,
                                                       TkrBaseSqlFunctionResolver*& aStorage) {
    aStorage = nullptr;
    std::lock_guard guard(FListLock);
    for (TkrBaseSqlFunctionResolver* member : ResolverList) {
        if (TkrSqlAbstractFunc* function = member->LookupFunction(aFuncName, aParent, aStorage))
            return function;
    }
    aStorage = nullptr;
    return nullptr;
}

void TkrBaseResolverHub::IterateFunctions(const TkrBaseSqlFunctionIterator& aIterator) {
    std::lock_guard guard(FListLock);
    for (TkrBaseSqlFunctionResolver* member : ResolverList) member->IterateFunctions(aIterator);
}

void TkrBaseResolverHub::IterateResolvers(const TkrBaseResolverIterator& aIterator) {
    std::lock_guard guard(FListLock);
    for (TkrBaseSqlFunctionResolver* member : ResolverList) {
        aIterator(*member);
        if (auto* hub = dynamic_cast<TkrBaseResolverHub*>(member)) hub->IterateResolvers(aIterator);
    }
}

void TkrBaseResolverHub::LoadAllFunctions(TkrSqlDatabaseProxy* aDatabase) {
    std::call_once(FInitialized, [] {});
    std::lock_guard guard(FListLock);
    for (TkrBaseSqlFunctionResolver* member : ResolverList) member->LoadAllFunctions(aDatabase);
}

int32_t TkrBaseResolverHub::ResolverCount() const {
    std::lock_guard guard(FListLock);
    return static_cast<int32_t>(ResolverList.size());
}

// --- The hub kinds
// ------------------------------------------------------------------------------------------------

TkrServerWideResolverHub::TkrServerWideResolverHub()
    : FInternalFunctions(std::make_unique<TkrInternalSqlFunctionResolver>()) {
    FSqlName = u"ServerWideResolver";
    AddResolver(FInternalFunctions.get());
}

TkrServerWideResolverHub::~TkrServerWideResolverHub() { DetachResolver(FInternalFunctions.get()); }

TkrDatabaseResolverHub::TkrDatabaseResolverHub(TkrSqlDatabaseProxy* aDatabase) {
    SetDatabase(aDatabase);
    AddResolver(&ServerFunctionHub());
    // The database's stored routines answer after every process-wide function; the hub frees it.
    FStoredProcs = new TkrStoredProcsResolver(aDatabase);
    AddResolver(FStoredProcs);
}

TkrDatabaseResolverHub::~TkrDatabaseResolverHub() {
    // The process-wide hub outlives every database.
    if (TkrServerWideResolverHub* server = gServerHub.load(std::memory_order_acquire)) DetachResolver(server);
}

TkrServerWideResolverHub& ServerFunctionHub() {
    if (TkrServerWideResolverHub* hub = gServerHub.load(std::memory_order_acquire)) return *hub;
    auto created = std::make_unique<TkrServerWideResolverHub>();
    TkrServerWideResolverHub* expected = nullptr;
    if (gServerHub.compare_exchange_strong(expected, created.get(), std::memory_order_acq_rel))
        return *created.release();
    return *expected;  // another thread published first; ours is freed
}

void FreeServerFunctionHub() { delete gServerHub.exchange(nullptr, std::memory_order_acq_rel); }

}  // namespace kr
