/*
 * Opens and ends the SQL layer's access to a server database and carries its transactions, name
 * lookups and stored-object catalog. Callers get a proxy from the acquire functions near the end,
 * which either make one or answer the one kept on the database; releasing it goes through a
 * deleter that spares a kept proxy. Most methods hand their work to the server database, its
 * session or its transaction context, and turn a non-zero code into an exception or answer it.
 * Other databases hang off a primary proxy and share its transaction context. Teardown order
 * matters, because the catalog's tables and the secondary proxies depend on the proxy that is
 * going away.
 */
#include "engine/sql/proxy/sql_database_proxy.h"

#include <atomic>
#include <typeinfo>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/loggable_component.h"
#include "engine/server/base_server_engine.h"
#include "engine/server/engine_interface.h"
#include "engine/server/name_rules.h"
#include "engine/server/server_objects.h"
#include "engine/server/server_transaction.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/ddl/ddl_catalog.h"
#include "engine/sql/proxy/sql_dictionary_cache.h"
#include "engine/sql/proxy/sql_meta_table_names.h"
#include "engine/sql/proxy/sql_proxy_companions.h"
#include "engine/sql/proxy/sql_proxy_extenders.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "platform/unicode.h"

namespace kr {

namespace {
bool SameName(std::u16string_view a, std::u16string_view b) { return os::SameFolding(a, b); }
}  // namespace

// The mode is settled before any catalog work, since both the master proxy and a catalog of its
// own are made with sdpMode. A snapshot transaction therefore passes dmDisabled on to a master
// proxy that is newly made here.
TkrSqlDatabaseProxy::TkrSqlDatabaseProxy(std::u16string aAliasName, TkrSqlDatabaseProxy* aPrimary,
                                         TkrSqlAbstractDatabase* aDatabase, int32_t aLCID,
                                         TkrSqlPSMDictionaryMode aMode)
    : sdpAliasName(std::move(aAliasName)),
      sdpDatabase(aDatabase),
      sdpLCID(aLCID),
      sdpMode(aMode),
      sdpPrimary(aPrimary) {
    // Tested before anything else because the snapshot test below already goes through
    // sdpDatabase.
    if (sdpDatabase == nullptr) krAssertionFailure(u"krSqlDatabaseProxy", __LINE__);
    // A snapshot transaction cannot create the catalog's tables.
    if (InSnapshotTransaction()) sdpMode = dmDisabled;
    if (TkrSqlAbstractDatabase* master = sdpDatabase->MasterDatabase()) {
        sdpMasterProxy = krAcquireDatabaseProxy(master, aLCID, sdpMode);
        // The pointer is borrowed: FCreatedPsmDictionary stays empty and sdpMasterProxy keeps the
        // owner alive. Asking the master here also makes a catalog that the master had left to its
        // first use, so a failure to make it raises from this constructor.
        FPsmDictionary.store(sdpMasterProxy->PsmDictionary(), std::memory_order_release);
    } else if (!TkrSqlPSMDictionary::OpensLate(*this, sdpMode)) {
        // Its tables are opened (or made) now: a catalog that cannot be opened refuses the proxy.
        FCreatedPsmDictionary = std::make_unique<TkrSqlPSMDictionary>(this, sdpMode);
        FPsmDictionary.store(FCreatedPsmDictionary.get(), std::memory_order_release);
    }
}

// The slow path of PsmDictionary(), reached when no catalog is published yet. With a master proxy
// there is nothing to make: a catalog of its own would stand beside the shared one.
TkrSqlPSMDictionary* TkrSqlDatabaseProxy::MakeLatePsmDictionary() const {
    if (sdpMasterProxy != nullptr) return nullptr;
    // Recursive, because making the catalog can call PsmDictionary() again on this same thread; a
    // plain mutex would deadlock there. Other threads wait here until the making is over.
    std::lock_guard<std::recursive_mutex> guard(FLateCatalogLock);
    // Asked again under the lock: of two threads that both saw nullptr, the second finds here what
    // the first made and does not make another.
    if (TkrSqlPSMDictionary* made = FPsmDictionary.load(std::memory_order_acquire)) return made;
    // Another thread cannot see the flag set by a making in progress, as it would still be waiting
    // for the lock. So a set flag means a nested call from inside the making, or a proxy being
    // destroyed.
    if (FMakingLateCatalog) return nullptr;
    // Clears the flag on an exception too. A failed making leaves FPsmDictionary null and the flag
    // down, so the next use tries again.
    struct Making {
        bool& Flag;
        ~Making() { Flag = false; }
    } making{FMakingLateCatalog};
    FMakingLateCatalog = true;
    FCreatedPsmDictionary =
        std::make_unique<TkrSqlPSMDictionary>(const_cast<TkrSqlDatabaseProxy*>(this), sdpMode);
    // Published only once fully constructed. The release store pairs with the acquire load in
    // PsmDictionary(), which reads the pointer without taking the lock.
    FPsmDictionary.store(FCreatedPsmDictionary.get(), std::memory_order_release);
    return FCreatedPsmDictionary.get();
}

// Defined here because converting to the base class pointer needs the full type of
// TkrSqlPSMDictionary, which the header only declares.
TkrSqlCatalogReferences* TkrSqlDatabaseProxy::CatalogInUse() const { return PsmDictionary(); }

TkrSqlDatabaseProxy::~TkrSqlDatabaseProxy() {
    sdpDestroyPrepared = true;
    // The catalog's tables are proxies of this proxy: they go first, and no catalog is made any more.
    FMakingLateCatalog = true;
    // Cleared before its target goes, whether that is the catalog freed next or the one borrowed
    // from the master proxy. A call to PsmDictionary() during the teardown then gets nullptr
    // instead of a dying catalog.
    FPsmDictionary.store(nullptr, std::memory_order_release);
    FCreatedPsmDictionary.reset();
    sdpMasterProxy.reset();
    DropSpareResults();
    ClearTempTables();
    ClearSecondaryDatabases();
    // A proxy that was handed its database leaves it open; only one made by GetDatabase closes it.
    if (!MustCloseHandle) return;
    // A cursor still handed out keeps the database until it closes.
    bool cursorsLeft = false;
    sdpDatabase->ForEachCursor([&](TkrAbstractCursor*) { cursorsLeft = true; });
    if (cursorsLeft)
        sdpDatabase->SetCursorAutoFree(true);
    else
        sdpDatabase->Free();
}

bool TkrSqlDatabaseProxy::ViewExists(std::u16string_view aName) {
    TkrSqlPSMDictionary* catalog = PsmDictionary();
    if (catalog == nullptr) return false;
    catalog->Lock();
    // Gives the lock back on every way out, including an exception from the lookup.
    struct Unlock {
        TkrSqlPSMDictionary& Catalog;
        ~Unlock() { Catalog.Unlock(); }
    } unlock{*catalog};
    return catalog->ViewExists(aName);
}

void TkrSqlDatabaseProxy::ClearSecondaryDatabases() noexcept { SecondaryDatabaseList.clear(); }

namespace {

// Applies aChange to every password of aList: the first code other than 0 and aAlreadySo is answered.
template <class Change>
uint32_t ForEachPassword(const std::vector<std::u16string>& aList, uint32_t aAlreadySo, Change&& aChange) {
    uint32_t result = 0;
    // The change runs in the initializer of the condition, so an earlier refusal does not stop the
    // later passwords. If four passwords give 0, aAlreadySo, X and Y, all four are applied and X
    // is answered.
    for (const std::u16string& password : aList)
        if (const uint32_t code = aChange(password); code != 0 && code != aAlreadySo && result == 0)
            result = code;
    return result;
}

}  // namespace

uint32_t TkrSqlDatabaseProxy::AddPasswords(const std::vector<std::u16string>& List) {
    TkrAbstractSession& session = *sdpDatabase->Session();
    return ForEachPassword(List, DBIERR_NAMENOTUNIQUE,
                           [&](const std::u16string& aPassword) { return session.PasswordAdd(aPassword); });
}

uint32_t TkrSqlDatabaseProxy::RemovePasswords(const std::vector<std::u16string>& List) {
    TkrAbstractSession& session = *sdpDatabase->Session();
    return ForEachPassword(List, DBIERR_OBJNOTFOUND, [&](const std::u16string& aPassword) {
        return session.PasswordRemove(aPassword);
    });
}

uint32_t TkrSqlDatabaseProxy::RemoveAllPasswords() { return sdpDatabase->Session()->PasswordRemoveAll(); }

TkrSqlDatabaseProxy& TkrSqlDatabaseProxy::GetDatabase(std::u16string_view aAliasName) {
    // Compared with the alias of the server database, not with sdpAliasName.
    if (aAliasName.empty() || SameName(aAliasName, sdpDatabase->sadGetAlias())) return *this;
    // Asked before the list, so secondaries are registered on the primary alone and two of them
    // naming the same alias share one proxy. The recursion is one level deep, because a proxy that
    // gets past this line has no primary and passes itself as one.
    if (sdpPrimary != nullptr) return sdpPrimary->GetDatabase(aAliasName);
    for (const auto& secondary : SecondaryDatabaseList)
        if (secondary->Database() != nullptr && SameName(secondary->Alias(), aAliasName))
            return *secondary->Database();
    TkrAbstractSession* session = sdpDatabase->Session();
    TkrAbstractDatabase* opened = nullptr;
    uint32_t code =
        session->DatabaseOpen(opened, u"Name", aAliasName, sdpDatabase->TransContext(),
                              sdpDatabase->OpenMode(), sdpDatabase->ShareMode(), sdpDatabase->Timeout());
    // The second attempt overwrites the first code: when both fail, the exception carries the code
    // of the "Path" open.
    if (code != 0)
        code =
            session->DatabaseOpen(opened, u"Path", aAliasName, sdpDatabase->TransContext(),
                                  sdpDatabase->OpenMode(), sdpDatabase->ShareMode(), sdpDatabase->Timeout());
    if (code != 0) throw EkrSqlDatabaseProxyException(code);
    auto* database = dynamic_cast<TkrSqlAbstractDatabase*>(opened);
    if (database == nullptr) {
        // No proxy owns the database yet, so it is freed by hand before the assertion.
        opened->Free();
        krAssertionFailure(u"krSqlDatabaseProxy", __LINE__);
    }
    auto proxy =
        std::make_unique<TkrSqlDatabaseProxy>(std::u16string(aAliasName), this, database, sdpLCID, sdpMode);
    // From here on the proxy's destructor closes the database.
    proxy->MustCloseHandle = true;
    SecondaryDatabaseList.push_back(
        std::make_unique<TkrSqlSecondaryDatabase>(std::move(proxy), std::u16string(aAliasName)));
    // The list holds pointers, so references answered earlier stay valid when it grows. They end
    // when ClearSecondaryDatabases empties it, which CleanUp also does.
    return *SecondaryDatabaseList.back()->Database();
}

TkrServerTransContext* TkrSqlDatabaseProxy::TransContext() const {
    TkrAbstractTransContext* current = sdpDatabase->TransContext();
    // Every statement asks, several times: the context of exactly the server's class is taken without the
    // search of a dynamic_cast.
    if (current != nullptr && typeid(*current) == typeid(TkrServerTransContext))
        return static_cast<TkrServerTransContext*>(current);
    // Reached for a null context, for a class derived from TkrServerTransContext, which is
    // accepted, and for an unrelated class, which ends in the assertion. The null test above also
    // keeps typeid from raising std::bad_typeid.
    auto* context = dynamic_cast<TkrServerTransContext*>(current);
    if (context == nullptr) krAssertionFailure(u"krSqlDatabaseProxy", __LINE__);
    return context;
}

bool TkrSqlDatabaseProxy::InTransaction() const { return TransContext()->Transaction() != nullptr; }

bool TkrSqlDatabaseProxy::InSnapshotTransaction() const {
    const TkrServerTransaction* transaction = TransContext()->Transaction();
    return transaction != nullptr && transaction->IsSnapshot();
}

// Exceptions, including one from TransContext(), are turned into codes here, so callers have a
// single way to see a failure.
uint32_t TkrSqlDatabaseProxy::StartTransaction(bool aSnapShot, bool aNoMoreNested, bool aForceNested) {
    try {
        TkrServerTransContext* context = TransContext();
        if (const TkrServerTransaction* transaction = context->Transaction())
            if (aNoMoreNested && transaction->stForceNested.load() > 0) aNoMoreNested = false;
        return context->stcTransactionStart(false, aSnapShot, false, aNoMoreNested, aForceNested);
    } catch (...) {
        return ConvertCurrentException();
    }
}

uint32_t TkrSqlDatabaseProxy::StartTransaction(const std::vector<TkrSqlTableProxy*>& Tables, bool Checked,
                                               bool aNoMoreNested, bool aForceNested, bool aForceWrite) {
    bool allTemporary = true;
    std::vector<TkrAbstractCursor*> cursors;
    // Only the first entry is tested for null: a list starting with null counts as no tables, and
    // the entries after a non-null first one must not be null.
    if (!Tables.empty() && Tables.front() != nullptr)
        for (TkrSqlTableProxy* table : Tables) {
            if (!table->IsTemp()) allTemporary = false;
            if (aNoMoreNested && table->IsForceNested()) aNoMoreNested = false;
            cursors.push_back(table->Cursor());
        }
    TkrServerTransContext* context = TransContext();
    uint32_t result = 0;
    if (const TkrServerTransaction* transaction = context->Transaction()) {
        // One stored table among temporary ones is enough for the refusal. Without tables
        // allTemporary is still true, so the start goes on.
        if (transaction->IsSnapshot() && !allTemporary) result = DBIERR_TABLEREADONLY;
        if (aNoMoreNested && transaction->stForceNested.load() > 0) aNoMoreNested = false;
    }
    // The second argument asks for a snapshot: without tables, aForceWrite false passes true and
    // aForceWrite true passes false. With tables it is false in either case.
    if (result == 0)
        result =
            cursors.empty()
                ? context->stcTransactionStart(false, !aForceWrite, false, aNoMoreNested, aForceNested)
                : context->stcTransactionStartWith(false, false, cursors, false, aNoMoreNested, aForceNested);
    // Checked silences the code only; an exception raised by the calls above still reaches the
    // caller, unlike in the other overload.
    if (result != 0 && !Checked) throw EkrSqlDatabaseProxyException(result);
    return result;
}

// There is no test for a running transaction as in AbortTransaction: the context is asked
// regardless and its code decides.
void TkrSqlDatabaseProxy::Commit() {
    const uint32_t code = TransContext()->stcTransactionCommit();
    if (code != 0) throw EkrSqlDatabaseProxyException(code);
}

void TkrSqlDatabaseProxy::AbortTransaction() {
    TkrServerTransContext* context = TransContext();
    if (context->Transaction() == nullptr) return;
    const uint32_t code = context->stcTransactionRollback();
    if (code != 0) throw EkrSqlDatabaseProxyException(code);
}

bool TkrSqlDatabaseProxy::TableExists(std::u16string_view aName, std::u16string_view aKey) {
    if (aName.empty()) krAssertionFailure(u"krSqlDatabaseProxy", __LINE__);
    if (krTableNameIsTempStatement(aName)) return IsReservedMetaTableName(aName) || TempTableExists(aName);
    bool exists = false;
    // A failed lookup reads as "does not exist"; the server's code is dropped.
    if (sdpDatabase->TableExists(aName, aKey, exists, true) != 0) return false;
    return exists;
}

uint32_t TkrSqlDatabaseProxy::DeleteTableEx(std::u16string_view aTableName) {
    if (aTableName.empty()) krAssertionFailure(u"krSqlDatabaseProxy", __LINE__);
    if (krTableNameIsTempStatement(aTableName)) return DeleteTempTable(aTableName) ? 0 : DBIERR_NOSUCHTABLE;
    return sdpDatabase->TableDelete(aTableName, u"");
}

void TkrSqlDatabaseProxy::DeleteTable(std::u16string_view aTableName) {
    const uint32_t code = DeleteTableEx(aTableName);
    if (code != 0) throw EkrSqlDatabaseProxyException(code);
}

void TkrSqlDatabaseProxy::OpenMetaTable(std::u16string_view aName) {
    throw EkrSqlProxyException(DBIERR_NA,
                               u"The meta table \"" + std::u16string(aName) + u"\" is not available");
}

os::Variant TkrSqlDatabaseProxy::LastAutoincValue() const {
    const uint32_t value = sdpDatabase->LastAutoInc();
    return value == 0 ? os::Variant::Null() : os::Variant(value);
}

std::u16string TkrSqlDatabaseProxy::User() const {
    const TkrAbstractSession* session = sdpDatabase->Session();
    return session != nullptr ? session->UserName() : std::u16string();
}

void TkrSqlDatabaseProxy::AddRefDictCache() {
    // Made before the count goes up: if this raises, the count stays 0 and the next call tries
    // again.
    if (FDictCacheUseCount == 0) FDictionaryCache = std::make_unique<TkrSqlDictionaryCache>(sdpDatabase);
    ++FDictCacheUseCount;
}

TkrDataDictionary* TkrSqlDatabaseProxy::GetDictionary(std::u16string_view aTableName) {
    if (FDictionaryCache == nullptr) krAssertionFailure(u"krSqlDatabaseProxy", __LINE__);
    return FDictionaryCache->GetDictionary(aTableName);
}

void TkrSqlDatabaseProxy::ReleaseDictCache() {
    if (FDictCacheUseCount <= 0) krAssertionFailure(u"krSqlDatabaseProxy", __LINE__);
    if (--FDictCacheUseCount == 0) FDictionaryCache.reset();
}

void TkrSqlDatabaseProxy::CleanUp() noexcept {
    DropSpareResults();
    ClearSecondaryDatabases();
    if (!FExplicitTransInProgress) return;
    // Cleared before the attempt, so a rollback that fails is not tried again by a later CleanUp.
    FExplicitTransInProgress = false;
    uint32_t code = 0;
    try {
        if (InTransaction()) code = TransContext()->stcTransactionRollback();
    } catch (...) {
        code = ConvertCurrentException();
    }
    // Building the message can raise as well, and an exception leaving a noexcept function would
    // end the process.
    try {
        if (TkrBaseServerEngine* engine = sdpDatabase->asoGetServerEngine())
            engine->lcLog(u"A statement was freed inside an explicit transaction on \"" + sdpAliasName +
                              u"\": the transaction was rolled back" +
                              (code != 0 ? u" (the rollback failed)" : u""),
                          code, code != 0 ? lpError : lpWarn);
    } catch (...) {
        // The log is out of reach; the rollback stands.
    }
}

void TkrSqlDatabaseProxyRelease::operator()(TkrSqlDatabaseProxy* aProxy) const noexcept {
    // The proxy's own mark decides, not the switch, so changing the switch while proxies are held
    // does not change who frees them.
    if (aProxy != nullptr && !aProxy->KeptOnDatabase()) delete aProxy;
}

namespace {
// Relaxed order is enough: the flag stands alone and no other data is published through it.
std::atomic<bool> gKeepProxiesOnDatabase{false};
}  // namespace

bool krKeepProxiesOnDatabase() noexcept { return gKeepProxiesOnDatabase.load(std::memory_order_relaxed); }

void krSetKeepProxiesOnDatabase(bool aValue) noexcept {
    gKeepProxiesOnDatabase.store(aValue, std::memory_order_relaxed);
}

TkrSqlDatabaseProxyRef krAcquireDatabaseProxy(TkrSqlAbstractDatabase* aDatabase, int32_t aLCID,
                                              TkrSqlPSMDictionaryMode aMode) {
    if (!krKeepProxiesOnDatabase())
        return TkrSqlDatabaseProxyRef(
            new TkrSqlDatabaseProxy(aDatabase->sadGetAlias(), nullptr, aDatabase, aLCID, aMode));
    auto* extender = TkrSqlDatabaseProxyExtender::Of(*aDatabase);
    if (extender == nullptr)
        // The database owns its extenders and frees them with itself.
        extender = new TkrSqlDatabaseProxyExtender(aDatabase->sadGetAlias(), aDatabase, aLCID, aMode);
    // For an extender found above, aLCID and aMode have no effect: a caller asking for dmDisabled
    // gets the proxy in the mode it already has.
    return TkrSqlDatabaseProxyRef(extender->DatabaseProxy());
}

TkrSqlDatabaseProxy& krAcquireDatabaseProxy(std::optional<TkrSqlDatabaseProxy>& aRoom,
                                            TkrSqlAbstractDatabase* aDatabase, int32_t aLCID,
                                            TkrSqlPSMDictionaryMode aMode) {
    // Filling an occupied room would destroy the proxy in it while references to it may still be
    // in use.
    if (aRoom.has_value()) krAssertionFailure(u"krSqlDatabaseProxy", __LINE__);
    // The kept proxy belongs to the database's extender: the holder answers it without owning it.
    if (krKeepProxiesOnDatabase()) return *krAcquireDatabaseProxy(aDatabase, aLCID, aMode).release();
    return aRoom.emplace(aDatabase->sadGetAlias(), nullptr, aDatabase, aLCID, aMode);
}

TkrSqlDatabaseProxyRef krAcquireCursorDatabaseProxy(TkrAbstractCursor* aCursor, int32_t aLCID,
                                                    TkrSqlPSMDictionaryMode aMode) {
    // A null cursor, a cursor without a database and a database of another engine all come out as
    // nullptr and meet the one assertion below.
    auto* database =
        aCursor != nullptr ? dynamic_cast<TkrSqlAbstractDatabase*>(aCursor->Database()) : nullptr;
    if (database == nullptr) krAssertionFailure(u"krSqlDatabaseProxy", __LINE__);
    return krAcquireDatabaseProxy(database, aLCID, aMode);
}

void krReleaseDatabaseProxy(TkrSqlDatabaseProxyRef& aProxy) { aProxy.reset(); }

}  // namespace kr
