#pragma once
// The simple monitor: engine actions as ordinary events. A program assigns handlers instead of writing an
// extender class; the monitor attaches one extender to each new session, database, cursor or transaction
// context (as AttachTo says) while it is started. Handlers run on the thread doing the action, for any
// session, so they must be safe to run concurrently. A handler that raises vetoes a before-notification
// with the code the engine's exception conversion makes of the exception.
#include <functional>
#include <string>

#include "engine/server/engine_extenders.h"
#include "engine/server/engine_interface.h"

namespace kr {

class TkrSimpleMonitorExtender;
class TkrBaseTableMapperDescriptor;

enum TkrAttachTo : uint8_t { katSession, katDatabase, katCursor, katTransContext };
using TkrAttachToSet = uint8_t;
constexpr TkrAttachToSet krAttachToBit(TkrAttachTo aKind) noexcept {
    return static_cast<TkrAttachToSet>(1u << aKind);
}

class TkrCustomSimpleMonitor : public TkrBaseEngineMonitor {
    KR_OS_CLASS(TkrCustomSimpleMonitor, TkrBaseEngineMonitor)

  public:
    using Ext = TkrSimpleMonitorExtender*;
    using TkrExtenderAction = std::function<void(Ext, TkrEngineAction, bool aBefore, TkrNotifyArgs)>;
    using TkrNoArgs = std::function<void(Ext, bool aBefore)>;
    using TkrName = std::function<void(Ext, bool aBefore, const std::u16string&)>;
    using TkrAliasModify =
        std::function<void(Ext, bool, const std::u16string& aAlias, const std::u16string& aNewName,
                           const std::u16string& aNewPath)>;
    using TkrAliasGetList = std::function<void(Ext, bool, TkrList* aList)>;
    using TkrAliasGetPath =
        std::function<void(Ext, bool, const std::u16string& aAlias, std::u16string* aPath)>;
    using TkrClassList = std::function<void(Ext, bool, TkrClassListType, os::StringList*)>;
    using TkrTransactionStart = std::function<void(Ext, bool, bool aFailSafe, bool aSnapShot)>;
    using TkrTableBuild =
        std::function<void(Ext, bool, bool aOverWrite, const std::u16string&, TkrDataDictionary*)>;
    using TkrTableIndexID = std::function<void(Ext, bool, const std::u16string&, int32_t aIndexID)>;
    using TkrTableRestructure = std::function<void(Ext, bool, const std::u16string&, TkrDataDictionary*,
                                                   TkrBaseTableMapperDescriptor* aFieldMap)>;
    using TkrTableAddIndex = std::function<void(Ext, bool, const std::u16string&, TkrIndexDescriptor*)>;
    using TkrTableDropIndex =
        std::function<void(Ext, bool, const std::u16string&, const std::u16string& aIndexName, int32_t)>;
    using TkrTableRename =
        std::function<void(Ext, bool, const std::u16string& aOld, const std::u16string& aNew)>;
    using TkrTableExists = std::function<void(Ext, bool, const std::u16string&, bool* aExists)>;
    using TkrTableGetDictionary = std::function<void(Ext, bool, const std::u16string&, TkrDataDictionary*)>;
    using TkrStringList = std::function<void(Ext, bool, os::StringList*)>;
    using TkrRecordGet = std::function<void(Ext, bool, TkrLockType, PkrByteArray)>;
    using TkrRecordModify =
        std::function<void(Ext, bool, PkrByteArray aNewData, PkrByteArray aOldData, bool aReleaseLock)>;
    using TkrRecordData = std::function<void(Ext, bool, PkrByteArray)>;

    using TkrBaseEngineMonitor::TkrBaseEngineMonitor;

    TkrAttachToSet AttachTo = 0;
    TkrExtenderAction OnAction;
    TkrNoArgs OnCreate, OnDestroy, OnCloseInactiveFolders, OnCloseInactiveTables, OnTransactionCommit,
        OnTransactionRollback;
    TkrName OnAliasAdd, OnAliasDelete, OnTablePack, OnTableDelete, OnTableEmpty, OnTableRecover;
    TkrAliasModify OnAliasModify;
    TkrAliasGetList OnAliasGetList;
    TkrAliasGetPath OnAliasGetPath;
    TkrClassList OnGetRegisteredClassList;
    TkrTransactionStart OnTransactionStart;
    TkrTableBuild OnTableBuild;
    TkrTableIndexID OnTableRebuildIndex;
    TkrTableRestructure OnTableRestructure;
    TkrTableAddIndex OnTableAddIndex;
    TkrTableDropIndex OnTableDropIndex;
    TkrTableRename OnTableRename;
    TkrTableExists OnTableExists;
    TkrTableGetDictionary OnTableGetDictionary;
    TkrStringList OnTableGetList;
    // Get and insert receive the lock type and the record buffer; modify the new record, the stored one
    // and whether the record lock is released afterwards; delete the old record.
    TkrRecordGet OnRecordGet, OnRecordInsert;
    TkrRecordModify OnRecordModify;
    TkrRecordData OnRecordDelete;

    // Attaches one extender when the object is of a kind in AttachTo.
    void ExtendableObjectCreated(TkrExtendableServerObject* aExtendableObject) override;
    // Runs OnAction, then the action's own event; answers 0 or the converted code of a handler's exception.
    uint32_t Dispatch(TkrSimpleMonitorExtender* aExtender, TkrEngineAction aAction, bool aBefore,
                      TkrNotifyArgs aArgs);

  protected:
    ~TkrCustomSimpleMonitor() override = default;
};

class TkrSimpleMonitor : public TkrCustomSimpleMonitor {
    KR_OS_CLASS(TkrSimpleMonitor, TkrCustomSimpleMonitor)

  public:
    using TkrCustomSimpleMonitor::TkrCustomSimpleMonitor;
};

class TkrSimpleMonitorExtender : public TkrBaseEngineExtender {
    KR_OS_CLASS(TkrSimpleMonitorExtender, TkrBaseEngineExtender)

  public:
    using TkrBaseEngineExtender::TkrBaseEngineExtender;
    uint32_t Notify(TkrEngineAction aAction, bool aBefore, TkrNotifyArgs aArgs) override;
};

}  // namespace kr
