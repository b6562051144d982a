#pragma once
// Trigger firing. The trigger monitor is an engine monitor: for every server cursor created on a table
// that has triggers it loads that table's triggers from the catalog (each cursor gets copies of its own)
// and attaches a trigger extender to the cursor. The extender runs the matching triggers before and after
// each record insert, modify and delete of its cursor, on the writer's thread and inside its transaction;
// a trigger that fails vetoes the write, which the cursor then takes back with everything the earlier
// triggers of that write did (each write of such a cursor runs in a nested level of its own, and so does
// every write a trigger body makes while the triggers run).
//
// Not attached: catalog tables ("$SQL$" in the name), and tables of a database whose option
// ALLOWSYSTEMTABLEACCESS is "1" for a session the engine trusts with the system tables (an
// administrator's, or an internal caller); an ordinary user's session cannot switch triggers off.
//
// Triggers that write tables with triggers fire those in turn; more than krMaxTriggerDepth trigger levels
// on one thread fail the write with "Trigger nesting exceeds <n> levels" instead of running out of stack.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/server/engine_extenders.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/routines/triggers.h"
#include "platform/string_list.h"

namespace kr {

class TkrSqlEngine;
class TkrServerBaseCursor;
class TkrSqlAbstractDatabase;

inline constexpr int32_t krMaxTriggerDepth = 64;

class TkrSqlTriggerMonitor : public TkrBaseEngineMonitor {
    KR_OS_CLASS(TkrSqlTriggerMonitor, TkrBaseEngineMonitor)

  public:
    // Inactive until activated; shown as "SQL Triggers" under "SQL Engine".
    explicit TkrSqlTriggerMonitor(os::Component* aOwner);

    // The SQL engine whose catalog settings the trigger proxies take; no trigger fires until it has
    // started.
    TkrSqlEngine* SqlEngine() const noexcept { return stmSqlEngine; }
    void SetSqlEngine(TkrSqlEngine* aValue) noexcept { stmSqlEngine = aValue; }

    void ExtendableObjectCreated(TkrExtendableServerObject* aExtendableObject) override;
    // Forgets what it knew of a database's catalog.
    void ExtendableObjectDestroyed(TkrExtendableServerObject* aExtendableObject) override;
    // The monitor has no settings page.
    bool UISettingsVisible() override { return false; }

  private:
    // Whether aTable may bear triggers in the catalog of aCatalogDatabase: a target noted since the start,
    // or one of the catalog's rows as read at the first open on that database object (the proxy made for
    // that read is handed back in aProxy).
    bool MayBearTriggers(TkrSqlAbstractDatabase& aCatalogDatabase, TkrServerBaseCursor* aCursor,
                         std::u16string_view aTable, TkrSqlDatabaseProxyRef& aProxy);

    TkrSqlEngine* stmSqlEngine = nullptr;
    std::mutex stmLock;
    // The catalog's trigger targets per database object, as read once from its catalog, with the path it
    // was read from: an object made at the address of one freed while the monitor was off reads again.
    struct CatalogTargets {
        std::u16string Path;
        std::set<std::u16string, os::CaseFoldLess> Targets;
    };
    std::map<const TkrExtendableServerObject*, CatalogTargets> stmCatalogTargets;
};

class TkrSqlTriggerExtender : public TkrBaseEngineExtender {
    KR_OS_CLASS(TkrSqlTriggerExtender, TkrBaseEngineExtender)

  public:
    // Takes over the trigger nodes and the database proxy; asks the cursor to run each write in a nested
    // level of its own.
    TkrSqlTriggerExtender(TkrBaseEngineMonitor* aMonitor, TkrExtendableServerObject* aExtendableObject,
                          std::vector<std::unique_ptr<TkrSqlCREATETRIGGER>> aTriggers,
                          TkrSqlDatabaseProxyRef aDatabase);
    ~TkrSqlTriggerExtender() override;

    // Runs the triggers of a record insert, modify or delete (0 for every other action): the first
    // non-zero answer ends the run and is the veto.
    uint32_t Notify(TkrEngineAction aAction, bool aBefore, TkrNotifyArgs aArgs) override;
    // Frees the triggers and releases the proxy (a second call finds nothing left).
    void PrepareDestroy() override;

    int32_t TriggerCount() const noexcept { return static_cast<int32_t>(steTriggers.size()); }

  private:
    uint32_t RunTriggers(TkrEngineAction aAction, const std::vector<TkrSqlCREATETRIGGER*>& aList,
                         TkrNotifyArgs aArgs);

    TkrSqlDatabaseProxyRef steDatabase;
    std::vector<std::unique_ptr<TkrSqlCREATETRIGGER>> steTriggers;
    // By event (insert, update, delete), then timing (0 after, 1 before), in the order of steTriggers.
    std::array<std::array<std::vector<TkrSqlCREATETRIGGER*>, 2>, 3> steTriggerMap;
};

}  // namespace kr
