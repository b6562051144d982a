#include "engine/server/engine_extenders.h"

#include <mutex>

#include "engine/server/base_server_engine.h"
#include "engine/server/server_objects.h"

namespace kr {

std::u16string_view krEngineActionName(TkrEngineAction aAction) noexcept {
    static constexpr std::u16string_view kNames[krEngineActionCount] = {u"eaCreate",
                                                                        u"eaDestroy",
                                                                        u"eaChildCreate",
                                                                        u"eaChildDestroy",
                                                                        u"eaAliasAdd",
                                                                        u"eaAliasDelete",
                                                                        u"eaAliasModify",
                                                                        u"eaAliasGetList",
                                                                        u"eaAliasGetPath",
                                                                        u"eaCloseInactiveFolders",
                                                                        u"eaCloseInactiveTables",
                                                                        u"eaBuildPasswords",
                                                                        u"eaGetRegisteredClassList",
                                                                        u"eaTransactionStart",
                                                                        u"eaTransactionCommit",
                                                                        u"eaTransactionRollback",
                                                                        u"eaTableBuild",
                                                                        u"eaTablePack",
                                                                        u"eaTableBackup",
                                                                        u"eaTableRebuildIndex",
                                                                        u"eaTableRestructure",
                                                                        u"eaTableAddIndex",
                                                                        u"eaTableDropIndex",
                                                                        u"eaTableRename",
                                                                        u"eaTableRecover",
                                                                        u"eaTableVerifyChecksum",
                                                                        u"eaTableDelete",
                                                                        u"eaTableEmpty",
                                                                        u"eaTableExists",
                                                                        u"eaTableGetDictionary",
                                                                        u"eaTableGetList",
                                                                        u"eaGetChangedTables",
                                                                        u"eaOpenFile",
                                                                        u"eaOpenFiles",
                                                                        u"eaRecordGet",
                                                                        u"eaRecordInsert",
                                                                        u"eaRecordModify",
                                                                        u"eaRecordDelete",
                                                                        u"eaStatementPrepare",
                                                                        u"eaStatementExec",
                                                                        u"eaStatementSetParams",
                                                                        u"eaStatementGetParams"};
    return aAction < krEngineActionCount ? kNames[aAction] : std::u16string_view();
}

// ---- TkrBaseEngineExtender ----

TkrBaseEngineExtender::TkrBaseEngineExtender(TkrBaseEngineMonitor* aMonitor,
                                             TkrExtendableServerObject* aExtendableObject,
                                             TkrEngineActions aActions)
    : beeMonitor(aMonitor),
      beeExtendableObject(aExtendableObject),
      beeActions(aActions != 0 ? aActions : krAllEngineActions) {
    if (beeMonitor != nullptr) {
        std::lock_guard guard(beeMonitor->bemExtendersLock);
        beeMonitorPrev = beeMonitor->bemExtendersTail;
        if (beeMonitorPrev != nullptr)
            beeMonitorPrev->beeMonitorNext = this;
        else
            beeMonitor->bemExtendersHead = this;
        beeMonitor->bemExtendersTail = this;
    }
    if (beeExtendableObject != nullptr) beeExtendableObject->AttachExtender(this);
}

TkrBaseEngineExtender::~TkrBaseEngineExtender() {
    if (beeExtendableObject != nullptr) beeExtendableObject->DetachExtender(this);
    if (beeMonitor != nullptr) {
        std::lock_guard guard(beeMonitor->bemExtendersLock);
        if (beeMonitorPrev != nullptr)
            beeMonitorPrev->beeMonitorNext = beeMonitorNext;
        else if (beeMonitor->bemExtendersHead == this)
            beeMonitor->bemExtendersHead = beeMonitorNext;
        if (beeMonitorNext != nullptr)
            beeMonitorNext->beeMonitorPrev = beeMonitorPrev;
        else if (beeMonitor->bemExtendersTail == this)
            beeMonitor->bemExtendersTail = beeMonitorPrev;
    }
}

os::HRESULT TkrBaseEngineExtender::beeCreateInstance(const os::Guid& aClassID, IInterface* aOuter,
                                                     const os::Guid& aIID, Ref<IInterface>& aInterface) {
    (void)aClassID;
    (void)aOuter;
    (void)aIID;
    aInterface = nullptr;
    return os::E_NOINTERFACE;
}

void TkrBaseEngineExtender::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrLifetimeTrackedPersistent::GetExceptionData(aContainer, aFlag);
    aContainer.AddValue(u"Monitor",
                        beeMonitor != nullptr ? beeMonitor->krcGetDisplayName() : std::u16string());
    aContainer.AddValue(u"ExtendableObject", beeExtendableObject != nullptr
                                                 ? std::u16string(beeExtendableObject->ClassName())
                                                 : std::u16string());
}

// ---- TkrBaseEngineMonitor ----

TkrBaseEngineMonitor::TkrBaseEngineMonitor(os::Component* aOwner) : TkrStateComponent(aOwner) {}

TkrBaseEngineMonitor::~TkrBaseEngineMonitor() = default;

void TkrBaseEngineMonitor::BeforeDestruction() {
    TkrStateComponent::BeforeDestruction();
    if (bemServerEngine != nullptr) krcRemoveDependingOn(std::exchange(bemServerEngine, nullptr));
}

void TkrBaseEngineMonitor::bemSetServerEngine(TkrBaseServerEngine* aValue) {
    if (aValue == bemServerEngine) return;
    scCheckInactive();
    if (bemServerEngine != nullptr) krcRemoveDependingOn(bemServerEngine);
    bemServerEngine = aValue;
    if (aValue != nullptr) krcAddDependingOn(aValue);
}

void TkrBaseEngineMonitor::krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) {
    TkrStateComponent::krcNotification(aSender, aOp, aParam);
    if (aOp == krn_Destroy && aSender != nullptr && aSender == bemServerEngine) bemServerEngine = nullptr;
}

bool TkrBaseEngineMonitor::scIsStateParent(TkrComponent* aComponent) {
    return (aComponent != nullptr && aComponent == bemServerEngine) ||
           TkrStateComponent::scIsStateParent(aComponent);
}

void TkrBaseEngineMonitor::scDependentStateChange(TkrStateComponent* aSender, bool aBefore,
                                                  TkrState aOldState, TkrState aNewState) {
    const bool fromEngine = aSender != nullptr && aSender == bemServerEngine;
    const TkrStateTransition transition = fromEngine ? aSender->StateTransition() : krstNone;
    if (fromEngine && !aBefore && transition == krstStopping) ServerEngineStopped();
    TkrStateComponent::scDependentStateChange(aSender, aBefore, aOldState, aNewState);
    if (fromEngine && aBefore && transition == krstStarting) ServerEngineStarting();
}

void TkrBaseEngineMonitor::scStopping() {
    TkrStateComponent::scStopping();
    std::lock_guard guard(bemExtendersLock);
    // Each extender unlinks itself from this list and from its object.
    while (TkrBaseEngineExtender* extender = bemExtendersHead) delete extender;
}

int32_t TkrBaseEngineMonitor::ExtenderCount() {
    std::lock_guard guard(bemExtendersLock);
    int32_t count = 0;
    for (TkrBaseEngineExtender* e = bemExtendersHead; e != nullptr; e = e->beeMonitorNext) ++count;
    return count;
}

// ---- TkrAbstractSecurityMonitor ----

Ref<IInterface> TkrAbstractSecurityMonitor::krcCreateComponentInfo() {
    Ref<TkrAbstractSecurityMonitorComponentInfo> info =
        krMakeRef<TkrAbstractSecurityMonitorComponentInfo>(this);
    return Ref<IInterface>(static_cast<IkrComponentInfo31000*>(info.get()));
}

Ref<IkrLoggedInUser31000> TkrAbstractSecurityMonitorComponentInfo::LogIn(const std::u16string& aUserName,
                                                                         const std::u16string& aPassword) {
    return WithComponent(Ref<IkrLoggedInUser31000>(), [&](TkrComponent& aComponent) {
        return static_cast<TkrAbstractSecurityMonitor&>(aComponent).LogIn(aUserName, aPassword);
    });
}

IInterface* TkrAbstractSecurityMonitorComponentInfo::ioFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrAbstractSecurityMonitorComponentInfo31000::IID)
        return static_cast<IkrAbstractSecurityMonitorComponentInfo31000*>(this);
    return TkrStateComponentInfo::ioFindInterface(aIID);
}

}  // namespace kr
