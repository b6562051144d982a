#pragma once
// The engine's persistent bases without reference counting: objects of the platform's persistent
// class, on the engine heap, that describe themselves into exception data. Their interface operations
// count nothing (AddRef and Release answer -1): the owner frees them.
#include <atomic>

#include "engine/foundation/exception_data.h"
#include "engine/foundation/objects.h"
#include "platform/component.h"

namespace kr {

// The counted object held in aField, made with aCreate and stored there on first use by compare-and-swap
// (of concurrent first calls one object survives, the others are released); the field holds one
// reference.
template <class I, class Create>
I* krStoreOnFirstUse(std::atomic<I*>& aField, Create&& aCreate) {
    I* held = aField.load(std::memory_order_acquire);
    if (held != nullptr) return held;
    I* created = aCreate().Detach();
    if (aField.compare_exchange_strong(held, created, std::memory_order_acq_rel)) return created;
    created->Release();
    return held;
}

// The lifetime monitor kept in aField, created on first use.
inline Ref<IkrLifetimeMonitorRef> krLifetimeMonitorOf(std::atomic<IkrLifetimeMonitorObject*>& aField) {
    return krQueryInterface<IkrLifetimeMonitorRef>(krStoreOnFirstUse(aField, krCreateLifetimeMonitor));
}

class TkrPersistent : public os::Persistent, public IkrExceptionData, public IInterface {
    KR_OS_CLASS(TkrPersistent, os::Persistent)

  public:
    // The identifier under which QueryInterface answers the object itself.
    static constexpr os::Guid IID_TkrPersistent = os::GuidLiteral("{CEDF24DE-80A4-447D-8C75-EB871DC121FD}");

    TkrPersistent() = default;

    static void* operator new(std::size_t aSize) { return krGetMem(static_cast<std::ptrdiff_t>(aSize)); }
    static void operator delete(void* aP) noexcept {
        if (aP != nullptr) krFreeMemDirect(aP);
    }

    // The object itself for IID_TkrPersistent (and the basic interface), else what ptFindInterface
    // answers; E_NOINTERFACE when nothing.
    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override;
    int32_t AddRef() noexcept override { return -1; }
    int32_t Release() noexcept override { return -1; }

    // "SelfPtr" (when addresses are switched on) and "ClassName".
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

  protected:
    // Further interfaces a class declares; nullptr when none.
    virtual IInterface* ptFindInterface(const os::Guid& aIID) noexcept {
        (void)aIID;
        return nullptr;
    }
};

class TkrLifetimeTrackedPersistent : public TkrPersistent {
    KR_OS_CLASS(TkrLifetimeTrackedPersistent, TkrPersistent)

  public:
    TkrLifetimeTrackedPersistent() = default;
    // Marks the monitor dead.
    ~TkrLifetimeTrackedPersistent() override;

    // The object's monitor, created on first demand (one survives concurrent first calls).
    Ref<IkrLifetimeMonitorRef> GetLifetimeMonitor();
    // Marks the monitor dead before the object goes, so that no holder sees it half destroyed.
    void BeforeDestruction() noexcept;

  private:
    std::atomic<IkrLifetimeMonitorObject*> ltpLifetimeMonitor{nullptr};  // one reference held
};

}  // namespace kr
