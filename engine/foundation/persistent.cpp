/*
 * Answers interface queries, describes objects in exception data and ties a lifetime monitor to an
 * object's end: the monitor is created on demand, marked dead and then released by the destructor.
 */
#include "engine/foundation/persistent.h"

#include "engine/foundation/component.h"

namespace kr {

os::HRESULT TkrPersistent::QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept {
    IInterface* found = nullptr;
    if (aIID == IID_TkrPersistent || aIID == IInterface::IID)
        found = static_cast<IInterface*>(this);
    else
        found = ptFindInterface(aIID);
    *aObj = found;
    // aObj is set to null on failure as well.
    return found != nullptr ? os::S_OK : os::E_NOINTERFACE;
}

void TkrPersistent::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    (void)aFlag;
    if (krExceptionDataWithAddresses.load(std::memory_order_relaxed))
        aContainer.AddValue(u"SelfPtr", static_cast<const void*>(this));
    aContainer.AddValue(u"ClassName", ClassName());
}

TkrLifetimeTrackedPersistent::~TkrLifetimeTrackedPersistent() {
    BeforeDestruction();
    if (IkrLifetimeMonitorObject* monitor = ltpLifetimeMonitor.exchange(nullptr, std::memory_order_acq_rel))
        monitor->Release();
}

Ref<IkrLifetimeMonitorRef> TkrLifetimeTrackedPersistent::GetLifetimeMonitor() {
    return krLifetimeMonitorOf(ltpLifetimeMonitor);
}

void TkrLifetimeTrackedPersistent::BeforeDestruction() noexcept {
    // The pointer stays in the field, so an earlier call leaves the release to the destructor;
    // without a monitor nothing happens.
    if (IkrLifetimeMonitorObject* monitor = ltpLifetimeMonitor.load(std::memory_order_acquire))
        monitor->Dead();
}

}  // namespace kr
