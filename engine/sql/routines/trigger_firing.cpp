// The trigger monitor, the trigger extender of server cursors, and the run of one trigger for one row.
#include "engine/sql/routines/trigger_firing.h"

#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/text_utils.h"
#include "engine/server/server_base_cursor.h"
#include "engine/server/server_database.h"
#include "engine/server/server_transaction.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/ddl/ddl_catalog.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_proxy_companions.h"
#include "engine/sql/stmt/sql_engine.h"
#include "engine/sql/tree/sql_columns.h"
#include "engine/sql/tree/sql_context.h"

namespace kr {

namespace {

// Trigger levels running on this thread.
thread_local int32_t tTriggerDepth = 0;

// Counts one level per call of RunTriggers, not per trigger in the list. The test comes before the
// increment, so with 63 levels running one more is let in and makes 64, and the next attempt
// throws. A constructor that throws has no destructor run, so the count stays balanced.
struct DepthGuard {
    DepthGuard() {
        if (tTriggerDepth >= krMaxTriggerDepth)
            throw EkrSqlPSMException(u"Trigger nesting exceeds %d levels", {krMaxTriggerDepth});
        ++tTriggerDepth;
    }
    ~DepthGuard() { --tTriggerDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

// Raises the force-nested count of the cursor's running transaction while the triggers run, so that every
// write of a trigger body gets a nested level of its own. A cursor without a running transaction has none.
class ForceNested {
  public:
    // The transaction is looked up once and kept, so the destructor lowers the count on the same
    // object that was raised, even if the cursor's active transaction is a different one by then.
    // When either cast fails the pointer stays null and both ends do nothing.
    explicit ForceNested(TkrAbstractCursor* aCursor) {
        if (auto* cursor = dynamic_cast<TkrServerBaseCursor*>(aCursor))
            fTransaction = dynamic_cast<TkrServerTransaction*>(cursor->GetActiveTrans());
        if (fTransaction != nullptr) ++fTransaction->stForceNested;
    }
    ~ForceNested() {
        if (fTransaction != nullptr) --fTransaction->stForceNested;
    }
    ForceNested(const ForceNested&) = delete;
    ForceNested& operator=(const ForceNested&) = delete;

  private:
    TkrServerTransaction* fTransaction = nullptr;
};

// The result is used as the first index of steTriggerMap, so Notify must sort out -1 before it
// indexes.
int32_t EventOf(TkrEngineAction aAction) {
    switch (aAction) {
        case eaRecordInsert:
            return tiInsert;
        case eaRecordModify:
            return tiUpdate;
        case eaRecordDelete:
            return tiDelete;
        default:
            return -1;
    }
}

// A missing argument gives null, which RowProxy takes as "keep the proxy's own all-NULL buffer".
uint8_t* RecordArg(TkrNotifyArgs aArgs, std::size_t aIndex) {
    return aIndex < aArgs.size() ? static_cast<uint8_t*>(std::get<void*>(aArgs[aIndex])) : nullptr;
}

// The row proxy of a firing over the writing cursor: its own all-NULL buffer is exchanged for the engine's
// record while the body runs and given back, and the cursor is left open, when the firing ends.
class RowProxy {
  public:
    RowProxy(TkrSqlDatabaseProxy* aDatabase, TkrSqlAbstractCursor* aCursor, std::u16string_view aTable,
             std::u16string_view aAlias, bool aOld, bool aReadOnly, uint8_t* aRecord)
        : fProxy(this, aDatabase, aCursor, aTable, aAlias, aOld ? somReadOnly : somWriteShared, false) {
        fProxy.SetIsOld(aOld);
        fProxy.SetIsReadOnly(aReadOnly);
        // The swap puts the proxy directly on the engine's record without copying it, so a field
        // that a BEFORE body sets through NEW changes the record about to be written. The buffer
        // returned here is the proxy's own and has to go back later.
        if (aRecord != nullptr) fSaved = fProxy.SwapRecordBuffer(aRecord);
    }
    ~RowProxy() {
        // The proxy must have its own buffer again before it is destroyed, because the record it
        // worked on belongs to the engine. A null fSaved means that nothing was exchanged.
        if (fSaved != nullptr) fProxy.SwapRecordBuffer(fSaved);
        fProxy.ReleaseCursor();
    }
    RowProxy(const RowProxy&) = delete;
    RowProxy& operator=(const RowProxy&) = delete;
    TkrSqlTableProxy* Proxy() noexcept { return &fProxy; }

  private:
    TkrSqlTableProxyForTriggers fProxy;
    uint8_t* fSaved = nullptr;
};

// Whether a column of UPDATE OF changed: exactly one side NULL, or both set and unequal.
bool AnyListedColumnChanged(const TkrSqlNodeList& aColumns, TkrSqlTableProxy& aOld, TkrSqlTableProxy& aNew) {
    // Values are compared, not the columns an UPDATE statement names: setting a listed column to
    // the value it already has does not count as a change.
    for (int32_t i = 0; i < aColumns.Count(); ++i) {
        const TkrSqlNode* item = aColumns.GetItem(i);
        if (!item->Is<TkrSqlInsertItem>()) continue;
        const std::u16string name = static_cast<const TkrSqlInsertItem*>(item)->ColumnNameStr();
        TkrSqlFieldProxy* before = aOld.FieldByName(name);
        TkrSqlFieldProxy* after = aNew.FieldByName(name);
        if (before == nullptr || after == nullptr) continue;  // not a column of the table
        // Going from NULL to 5 is a change here. NULL to NULL passes this test and is kept out of
        // the next one, so it counts as unchanged, and so does 5 to 5.
        if (before->IsNull() != after->IsNull()) return true;
        if (!before->IsNull() && !(before->GetValue() == after->GetValue())) return true;
    }
    return false;
}

}  // namespace

// --- One trigger, one row -------------------------------------------------------------------------------

uint32_t TkrSqlCREATETRIGGER::ExecuteBody(TkrAbstractCursor* aCursor, uint8_t* aNewRecord,
                                          uint8_t* aOldRecord, int32_t aAction) {
    // The return value is the verdict on the write: 0 lets it go on, also when the trigger did not
    // apply to this row, and any other code stops it.
    auto* cursor = dynamic_cast<TkrSqlAbstractCursor*>(aCursor);
    if (cursor == nullptr || !FBlock) krAssertionFailure(u"triggers", __LINE__);
    // Each firing has a context of its own, with the current time and the string locale that was
    // stored with the trigger when it was created, not the locale of the session that writes.
    TkrSqlContext context(Database(), os::Now(), FDefaultStringLocale.get());
    context.SetTriggerAction(aAction == eaRecordInsert   ? taInserting
                             : aAction == eaRecordModify ? taUpdating
                                                         : taDeleting);
    const std::u16string table = TargetTableStr();
    const std::u16string oldAlias = OldAliasStr(), newAlias = NewAliasStr();
    // OLD and NEW exist for every event. On an insert the OLD record is null, so OLD reads as all
    // NULL; on a delete the same holds for NEW.
    RowProxy oldRow(Database(), cursor, table, oldAlias.empty() ? u"OLD" : oldAlias, true, true, aOldRecord);
    // NEW can be written only in a BEFORE trigger; after the write a change to the record would
    // come too late.
    RowProxy newRow(Database(), cursor, table, newAlias.empty() ? u"NEW" : newAlias, false,
                    FTriggerType == ttAfter, aNewRecord);
    TkrSqlExecScope scope(estMainBlock);
    context.PushExecScope(scope);
    // BindColumn resolves OLD and NEW through these two pointers, so they must be set before the
    // condition or the body is bound.
    FOldProxy = oldRow.Proxy();
    FNewProxy = newRow.Proxy();
    // Declared after the rows and the scope, so it is destroyed before them: the trees let go of
    // the field proxies and the scope is popped while all of these still exist. It also runs on
    // the early returns and when the body throws.
    struct Done {
        TkrSqlCREATETRIGGER& T;
        TkrSqlContext& C;
        ~Done() {
            T.FBlock->Unbind();
            // The condition is a tree apart from the block and has to be unbound by itself.
            if (T.FTriggerCond) T.FTriggerCond->Unbind();
            T.FOldProxy = nullptr;
            T.FNewProxy = nullptr;
            C.PopExecScope();
        }
    } done{*this, context};
    // Every firing binds against its own rows.
    FBlock->Unbind();
    if (FTriggerCond) FTriggerCond->Unbind();
    // The column list restricts updates only; a trigger that also fires on insert runs there
    // regardless of it. NEW already holds what earlier BEFORE triggers of this write put into the
    // record, so their changes count too.
    if (aAction == eaRecordModify && FUpdateColumnList &&
        !AnyListedColumnChanged(*FUpdateColumnList, *FOldProxy, *FNewProxy))
        return 0;
    // Only a condition that is true fires the trigger. False and unknown, such as a comparison
    // with NULL, both skip the body and let the write go on.
    if (FTriggerCond && FTriggerCond->AsBoolean(&context) != tsbTrue) return 0;
    // Collecting the locals walks the body, so the result is kept and reused for as long as the
    // trigger has the same block. The context is new each time and needs them defined at every
    // firing.
    if (FLocalsOf != FBlock.get()) {
        FLocals = krCollectSqlLocals(*FBlock);
        FLocalsOf = FBlock.get();
    }
    context.DefineLocals(FLocals);
    TkrAbstractCursor* result = nullptr;
    int32_t read = 0, affected = 0;
    const uint32_t code = FBlock->Execute(&context, false, result, read, affected);
    // A body may leave a result cursor behind. Nobody reads it here, so it is freed and only the
    // code is passed on.
    if (result != nullptr) result->Free();
    return code;
}

// --- Monitor --------------------------------------------------------------------------------------------

TkrSqlTriggerMonitor::TkrSqlTriggerMonitor(os::Component* aOwner) : TkrBaseEngineMonitor(aOwner) {
    krcSetDisplayName(u"SQL Triggers");
    SetDisplayCategory(u"SQL Engine");
}

void TkrSqlTriggerMonitor::ExtendableObjectCreated(TkrExtendableServerObject* aExtendableObject) {
    TkrBaseEngineMonitor::ExtendableObjectCreated(aExtendableObject);
    auto* cursor = dynamic_cast<TkrServerBaseCursor*>(aExtendableObject);
    // Cursors created before the SQL engine has started get no extender, and nothing here attaches
    // one to them later.
    if (cursor == nullptr || stmSqlEngine == nullptr || stmSqlEngine->State() != krsStarted) return;
    // A cursor that cannot write fires nothing, and needs no catalog (a read-only database may have none).
    if (cursor->OpenMode() == omReadOnly || cursor->IsReadOnly() || cursor->IsResultSet() ||
        cursor->IsUnnamed())
        return;
    const std::u16string name = cursor->acGetFullName();
    // This test stands before any access to the catalog, so a cursor on a catalog table does not
    // start a catalog read of its own.
    if (name.find(u"$SQL$") != std::u16string::npos) return;
    auto* database = dynamic_cast<TkrServerDatabase*>(cursor->Database());
    // Both casts must succeed; the static_cast further down relies on it.
    if (database == nullptr || dynamic_cast<TkrSqlAbstractDatabase*>(cursor->Database()) == nullptr) return;
    // Only a session trusted with the system tables may switch the triggers off.
    std::u16string allow;
    if (database->esoOptionGetEffective(u"ALLOWSYSTEMTABLEACCESS", allow) == 0 && allow == u"1" &&
        database->sdAllowSystem(true))
        return;
    auto* sqlDatabase = static_cast<TkrSqlAbstractDatabase*>(database);
    // Where there is a master database, its object is the key of the cached targets, so all
    // databases under one master share a single entry.
    TkrSqlAbstractDatabase* catalogDatabase =
        sqlDatabase->MasterDatabase() != nullptr ? sqlDatabase->MasterDatabase() : sqlDatabase;
    TkrSqlDatabaseProxyRef proxy;
    // True means only that the table may have triggers; the load below decides. The proxy is
    // filled only if the catalog had to be read for the answer, otherwise it is acquired next.
    if (!MayBearTriggers(*catalogDatabase, cursor, name, proxy)) return;
    if (!proxy)
        proxy = krAcquireCursorDatabaseProxy(cursor, stmSqlEngine->LCID(), stmSqlEngine->DictionaryMode());
    std::vector<std::unique_ptr<TkrSqlCREATETRIGGER>> triggers = krLoadTriggersForTable(*proxy, name);
    // Without triggers no extender is attached, and the cursor is not asked for nested
    // transactions.
    if (triggers.empty()) return;
    new TkrSqlTriggerExtender(this, cursor, std::move(triggers), std::move(proxy));
}

void TkrSqlTriggerMonitor::ExtendableObjectDestroyed(TkrExtendableServerObject* aExtendableObject) {
    TkrBaseEngineMonitor::ExtendableObjectDestroyed(aExtendableObject);
    // Called for every kind of object, cursors included; erasing a key that is not in the map does
    // nothing. The pointer serves only as a key and is not dereferenced.
    std::lock_guard<std::mutex> guard(stmLock);
    stmCatalogTargets.erase(aExtendableObject);
}

bool TkrSqlTriggerMonitor::MayBearTriggers(TkrSqlAbstractDatabase& aCatalogDatabase,
                                           TkrServerBaseCursor* aCursor, std::u16string_view aTable,
                                           TkrSqlDatabaseProxyRef& aProxy) {
    std::u16string path;
    // If the path cannot be had there is no way to check the cache, so the caller is sent to the
    // real load. The noted targets come before the cache because a trigger created after the
    // catalog was read is missing from the cached set.
    if (aCatalogDatabase.GetPath(path) != 0 || krTriggerTargetNoted(path, aTable)) return true;
    const std::u16string_view table = krTrim(aTable);
    const TkrExtendableServerObject* key = &aCatalogDatabase;
    {
        std::lock_guard<std::mutex> guard(stmLock);
        const auto known = stmCatalogTargets.find(key);
        if (known != stmCatalogTargets.end() && known->second.Path == path)
            return known->second.Targets.count(table) != 0;
    }
    // stmLock is not held during the catalog read. Two threads may therefore both read the catalog
    // of one database, and the later result replaces the earlier one.
    aProxy = krAcquireCursorDatabaseProxy(aCursor, stmSqlEngine->LCID(), stmSqlEngine->DictionaryMode());
    TkrSqlPSMDictionary* catalog = aProxy->PsmDictionary();
    // A catalog switched off loads no triggers now; it is asked again once it may be on.
    if (catalog == nullptr || catalog->Mode() == dmDisabled) return false;
    std::set<std::u16string, os::CaseFoldLess> targets;
    catalog->Lock();
    try {
        for (std::u16string& target : catalog->TriggerTargets()) targets.emplace(krTrim(target));
    } catch (...) {
        catalog->Unlock();
        throw;
    }
    catalog->Unlock();
    // Must be worked out before the set is moved into the map.
    const bool bears = targets.count(table) != 0;
    std::lock_guard<std::mutex> guard(stmLock);
    stmCatalogTargets[key] = CatalogTargets{std::move(path), std::move(targets)};
    return bears;
}

// --- Extender -------------------------------------------------------------------------------------------

TkrSqlTriggerExtender::TkrSqlTriggerExtender(TkrBaseEngineMonitor* aMonitor,
                                             TkrExtendableServerObject* aExtendableObject,
                                             std::vector<std::unique_ptr<TkrSqlCREATETRIGGER>> aTriggers,
                                             TkrSqlDatabaseProxyRef aDatabase)
    : TkrBaseEngineExtender(aMonitor, aExtendableObject,
                            krEngineActionBit(eaRecordInsert) | krEngineActionBit(eaRecordModify) |
                                krEngineActionBit(eaRecordDelete)),
      steDatabase(std::move(aDatabase)),
      steTriggers(std::move(aTriggers)) {
    // Requested when the extender is attached, so that it is in force before the first write that
    // a trigger can veto.
    if (!steTriggers.empty())
        if (auto* cursor = dynamic_cast<TkrAbstractCursor*>(aExtendableObject))
            cursor->RequestNestedTransactions();
    // The triggers were loaded without a parent and get their database here, before any of them
    // can run.
    for (const std::unique_ptr<TkrSqlCREATETRIGGER>& trigger : steTriggers) {
        trigger->SetDatabase(steDatabase.get());
        // A trigger is listed once for each event it fires on: a BEFORE trigger for insert and
        // update goes into [tiInsert][1] and [tiUpdate][1]. The lists borrow their pointers from
        // steTriggers.
        for (TkrSqlTriggerIntercept event : {tiInsert, tiUpdate, tiDelete})
            if (trigger->FiresOn(event))
                steTriggerMap[event][trigger->FTriggerType == ttBefore].push_back(trigger.get());
    }
}

TkrSqlTriggerExtender::~TkrSqlTriggerExtender() { PrepareDestroy(); }

// The lists go first because they point into steTriggers, and the proxy goes last because the
// triggers were given a pointer to it.
void TkrSqlTriggerExtender::PrepareDestroy() {
    for (auto& byTiming : steTriggerMap)
        for (auto& list : byTiming) list.clear();
    steTriggers.clear();
    steDatabase.reset();
}

uint32_t TkrSqlTriggerExtender::Notify(TkrEngineAction aAction, bool aBefore, TkrNotifyArgs aArgs) {
    const int32_t event = EventOf(aAction);
    if (event < 0) return 0;
    // A copy: a body may not change the list it runs from.
    const std::vector<TkrSqlCREATETRIGGER*> list = steTriggerMap[event][aBefore];
    if (list.empty()) return 0;
    // An exception from a trigger, or from the depth check, is turned into an error code here, so
    // to the cursor it is a veto like any other non-zero answer.
    try {
        return RunTriggers(aAction, list, aArgs);
    } catch (const os::Exception&) {
        TkrExtendableServerObject* object = ExtendableObject();
        return ConvertException(std::current_exception(), nullptr, this,
                                object != nullptr ? object->MinVersion() : 0);
    }
}

uint32_t TkrSqlTriggerExtender::RunTriggers(TkrEngineAction aAction,
                                            const std::vector<TkrSqlCREATETRIGGER*>& aList,
                                            TkrNotifyArgs aArgs) {
    DepthGuard depth;
    auto* cursor = dynamic_cast<TkrAbstractCursor*>(ExtendableObject());
    ForceNested nested(cursor);
    uint8_t* newRecord = nullptr;
    uint8_t* oldRecord = nullptr;
    // The place of the records in the arguments depends on the action: an insert has the new one
    // at 1, a modify the new one at 0 and the old one at 1, a delete the old one at 0.
    if (aAction == eaRecordInsert) {
        newRecord = RecordArg(aArgs, 1);
    } else if (aAction == eaRecordModify) {
        newRecord = RecordArg(aArgs, 0);
        oldRecord = RecordArg(aArgs, 1);
    } else {
        oldRecord = RecordArg(aArgs, 0);
    }
    // All triggers of the list get the same record pointers, so a later BEFORE trigger sees what
    // an earlier one changed in NEW.
    for (TkrSqlCREATETRIGGER* trigger : aList)
        if (const uint32_t code = trigger->ExecuteBody(cursor, newRecord, oldRecord, aAction)) return code;
    return 0;
}

}  // namespace kr
