#include "engine/foundation/objects.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "engine/foundation/object_registry.h"
#include "platform/text.h"

namespace kr {

namespace {

// A heap failure where no exception may leave (operator delete, destruction): the process cannot go
// on safely.
[[noreturn]] void HeapFault(const char* aWhat) noexcept {
    std::fprintf(stderr, "KorvidDB: fatal heap fault: %s\n", aWhat);
    std::abort();
}

}  // namespace

// Over-aligned instances: the block is padded and the address handed out is aligned; the word before
// it holds the block's own address.
void* TkrObject::operator new(std::size_t aSize, std::align_val_t aAlign) {
    const auto align = static_cast<std::size_t>(aAlign);
    auto* raw = static_cast<char*>(krGetMem(static_cast<std::ptrdiff_t>(aSize + align + sizeof(void*))));
    auto address = (reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + align - 1) & ~(uintptr_t{align} - 1);
    reinterpret_cast<void**>(address)[-1] = raw;
    return reinterpret_cast<void*>(address);
}

void TkrObject::operator delete(void* aP) noexcept {
    try {
        krFreeMemDirect(aP);
    } catch (const std::exception& e) {
        HeapFault(e.what());
    }
}

void TkrObject::operator delete(void* aP, std::align_val_t) noexcept {
    if (aP != nullptr) operator delete(static_cast<void**>(aP)[-1]);
}

std::u16string TkrObject::ClassName() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string_view name = status == 0 && demangled ? std::string_view(demangled.get()) : mangled;
    // Drop the namespaces, but not the "::" inside template arguments.
    std::size_t cut = 0, depth = 0;
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        if (name[i] == '<') ++depth;
        if (name[i] == '>' && depth > 0) --depth;
        if (depth == 0 && name[i] == ':' && name[i + 1] == ':') cut = i + 2;
    }
    return os::AsciiToUtf16(name.substr(cut));
}

// --- TkrInterfacedObject ----------------------------------------------------------------------------

TkrInterfacedObject::~TkrInterfacedObject() {
    const uint64_t state = ioState.load(std::memory_order_acquire);
    if (ioReleased.load(std::memory_order_acquire) == 0) {
        // Not released: a constructor failed (the count is still the construction reference).
        if (CountOf(state) != 1) HeapFault("interfaced object destroyed while referenced");
        if (const uint32_t id = RegistryIdOf(state)) TkrObjectRegistry::Instance().ForgetFailed(id);
        return;
    }
    if (CountOf(state) != 0) HeapFault("interfaced object destroyed while referenced");
}

IInterface* TkrInterfacedObject::ioFindInterface(const os::Guid& aIID) noexcept {
    return aIID == IInterface::IID ? static_cast<IInterface*>(this) : nullptr;
}

os::HRESULT TkrInterfacedObject::QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept {
    IInterface* found = ioFindInterface(aIID);
    *aObj = found;
    if (found == nullptr) return os::E_NOINTERFACE;
    found->AddRef();
    return os::S_OK;
}

int32_t TkrInterfacedObject::AddRef() noexcept {
    return CountOf(ioState.fetch_add(1, std::memory_order_relaxed)) + 1;
}

int32_t TkrInterfacedObject::Release() noexcept {
    // The word as it was at the decrement tells everything this release needs: once the count is 0 a
    // kept-alive object may be freed by its owner, and a registered one acquired, released and
    // destroyed by other threads; the registry decides by the identifier.
    const uint64_t before = ioState.fetch_sub(1, std::memory_order_acq_rel);
    const int32_t count = CountOf(before) - 1;
    if (count != 0) return count;
    if (const uint32_t registryId = RegistryIdOf(before)) {
        TkrObjectRegistry::Instance().DestroyRegistered(registryId);
    } else if ((before & kKeepAliveBit) == 0) {
        int32_t expected = 0;
        if (ioReleased.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) delete this;
    }
    return count;
}

void TkrInterfacedObject::AfterConstruction() { ioState.fetch_sub(1, std::memory_order_release); }

void TkrInterfacedObject::AbandonConstruction() noexcept {
    // Whether or not the raising AfterConstruction dropped the construction reference, nobody else can
    // hold the object yet: destroy it as a failed construction.
    const uint64_t state = ioState.load(std::memory_order_acquire);
    ioState.store((state & ~kCountMask) | 1, std::memory_order_release);
    delete this;
}

void TkrInterfacedObject::Free() {
    AddRef();
    if (KeptAlive()) {
        ioDeactivate();
        ioState.fetch_and(~kKeepAliveBit, std::memory_order_acq_rel);
    }
    Release();
}

// --- TkrAggregatableObject --------------------------------------------------------------------------

IInterface* TkrAggregatableObject::ioFindInterface(const os::Guid& aIID) noexcept {
    return aIID == IInterface::IID ? &aoInner : TkrInterfacedObject::ioFindInterface(aIID);
}

os::HRESULT TkrAggregatableObject::QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept {
    return aoHost != nullptr ? aoHost->QueryInterface(aIID, aObj) : InternalQueryInterface(aIID, aObj);
}

int32_t TkrAggregatableObject::AddRef() noexcept {
    return aoHost != nullptr ? aoHost->AddRef() : InternalAddRef();
}

int32_t TkrAggregatableObject::Release() noexcept {
    return aoHost != nullptr ? aoHost->Release() : InternalRelease();
}

// --- Lifetime tracking ------------------------------------------------------------------------------

IInterface* TkrLifetimeMonitor::ioFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrLifetimeMonitorRef::IID) return static_cast<IkrLifetimeMonitorRef*>(this);
    if (aIID == IkrLifetimeMonitorObject::IID) return &fObjectSide;
    return TkrInterfacedObject::ioFindInterface(aIID);
}

int32_t TkrLifetimeMonitor::ObjectAddRef() noexcept {
    ltmObjectRefCount.fetch_add(1, std::memory_order_acq_rel);
    return AddRef();
}

int32_t TkrLifetimeMonitor::ObjectRelease() noexcept {
    ltmObjectRefCount.fetch_sub(1, std::memory_order_acq_rel);
    return Release();
}

Ref<IkrLifetimeMonitorObject> krCreateLifetimeMonitor() {
    TkrLifetimeMonitor* monitor = krNew<TkrLifetimeMonitor>();
    return Ref<IkrLifetimeMonitorObject>(monitor->ObjectInterface());
}

Ref<IkrLifetimeMonitorRef> TkrLifetimeTrackedObject::GetLifetimeMonitor() {
    IkrLifetimeMonitorObject* monitor = ltoLifetimeMonitor.load(std::memory_order_acquire);
    if (monitor == nullptr) {
        IkrLifetimeMonitorObject* created = krCreateLifetimeMonitor().Detach();  // the field's reference
        if (ltoLifetimeMonitor.compare_exchange_strong(monitor, created, std::memory_order_acq_rel)) {
            monitor = created;
        } else {
            created->Release();  // another thread stored one first
        }
    }
    return krQueryInterface<IkrLifetimeMonitorRef>(monitor);
}

void TkrLifetimeTrackedObject::MarkDead() noexcept {
    if (IkrLifetimeMonitorObject* monitor = ltoLifetimeMonitor.load(std::memory_order_acquire))
        monitor->Dead();
}

void TkrLifetimeTrackedObject::Free() {
    MarkDead();
    TkrObject::Free();
}

TkrLifetimeTrackedObject::~TkrLifetimeTrackedObject() {
    MarkDead();
    if (IkrLifetimeMonitorObject* monitor = ltoLifetimeMonitor.exchange(nullptr, std::memory_order_acq_rel))
        monitor->Release();
}

}  // namespace kr
