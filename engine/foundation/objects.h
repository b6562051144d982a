#pragma once
// Base objects of the engine. Their instances live on the engine heap.
//
// - TkrObject: plain object; freed by its owner (Free, krFreeAndNil, or std::unique_ptr).
// - TkrInterfacedObject: reference counted; destroys itself exactly once when the count falls to 0
//   unless it is kept alive. Create with krNew (the count is 0 once construction has finished) and hold
//   with Ref<T>; an owner that is done with it calls Free.
// - TkrAggregatableObject: answers for an outer controller (host) when it has one.
// - TkrLifetimeTrackedObject and its monitor: holders ask whether the object still exists without
//   keeping it alive.
// - TkrLowObject, TkrLowInterfacedObject: the same, allocated below 4 GB.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/foundation/heap.h"
#include "engine/foundation/intrusive_ptr.h"

namespace kr {

class TkrObject {
  public:
    TkrObject() = default;
    TkrObject(const TkrObject&) = delete;
    TkrObject& operator=(const TkrObject&) = delete;
    virtual ~TkrObject() = default;

    // Instances are allocated with krGetMem and given back with krFreeMemDirect.
    static void* operator new(std::size_t aSize) { return krGetMem(static_cast<std::ptrdiff_t>(aSize)); }
    static void* operator new(std::size_t aSize, std::align_val_t aAlign);
    static void operator delete(void* aP) noexcept;
    static void operator delete(void* aP, std::align_val_t aAlign) noexcept;

    // Runs once construction has finished (krNew calls it).
    virtual void AfterConstruction() {}
    // Ends the object's life (for a reference-counted object: once nobody holds it any more).
    virtual void Free() { delete this; }
    // Destroys an object whose AfterConstruction raised; nobody can hold it yet (krNew calls it).
    virtual void AbandonConstruction() noexcept { delete this; }

    // The class name without namespaces ("TkrList").
    std::u16string ClassName() const;
    // The object's own text form; the class name unless a class says more.
    virtual std::u16string ToString() const { return ClassName(); }
};

// Objects allocated below 4 GB (krAllocFromBaseHeap: at most 32,735 bytes an instance).
class TkrLowObject : public TkrObject {
  public:
    static void* operator new(std::size_t aSize) {
        return krAllocFromBaseHeap(static_cast<std::ptrdiff_t>(aSize));
    }
    static void operator delete(void* aP) noexcept { TkrObject::operator delete(aP); }
};

// Creates an engine object and runs its AfterConstruction.
template <class T, class... Args>
T* krNew(Args&&... aArgs) {
    T* object = new T(std::forward<Args>(aArgs)...);
    try {
        object->AfterConstruction();
    } catch (...) {
        object->AbandonConstruction();
        throw;
    }
    return object;
}

// Creates a reference-counted object and answers the first reference to it.
template <class T, class... Args>
Ref<T> krMakeRef(Args&&... aArgs) {
    return Ref<T>(krNew<T>(std::forward<Args>(aArgs)...));
}

// Frees aObject when it is not nullptr.
inline void krFree(TkrObject* aObject) {
    if (aObject != nullptr) aObject->Free();
}

// Takes the object out of aObject in one atomic exchange, then frees it (nothing when it was nullptr).
template <class T>
void krFreeAndNil(T*& aObject) {
    krFree(std::atomic_ref<T*>(aObject).exchange(nullptr));
}

// Ends an owned object's life with Free (for std::unique_ptr; needed for reference-counted objects).
struct TkrFreeDeleter {
    void operator()(TkrObject* aObject) const { aObject->Free(); }
};
template <class T>
using TkrOwned = std::unique_ptr<T, TkrFreeDeleter>;

class TkrObjectRegistry;

class TkrInterfacedObject : public TkrObject, public IInterface {
  public:
    explicit TkrInterfacedObject(bool aKeepAlive = false) : ioState(1 | (aKeepAlive ? kKeepAliveBit : 0)) {}

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override;
    int32_t AddRef() noexcept override;
    // At 0 (and not kept alive) destroys the object; at most once.
    int32_t Release() noexcept override;

    // The count falls back to 0 once construction has finished.
    void AfterConstruction() override;
    void AbandonConstruction() noexcept override;
    // Takes a temporary reference; when kept alive, deactivates and stops keeping alive; drops the
    // temporary reference: the object dies now unless somebody else holds it.
    void Free() override;

    int32_t RefCount() const noexcept { return CountOf(ioState.load(std::memory_order_acquire)); }
    bool KeptAlive() const noexcept { return (ioState.load(std::memory_order_acquire) & kKeepAliveBit) != 0; }

  protected:
    // Only Release destroys (a destroyed object with counted references would leave them dangling).
    ~TkrInterfacedObject() override;

    // Called by Free when the object was kept alive.
    virtual void ioDeactivate() {}
    // The object's interface for aIID without a reference added, or nullptr. A class that implements
    // further interfaces answers them and asks its base for the rest.
    virtual IInterface* ioFindInterface(const os::Guid& aIID) noexcept;

  private:
    friend class TkrObjectRegistry;

    // The reference count, the keep-alive flag and the identifier in the registry of live objects
    // share one word, so that the release that brings the count to 0 sees the flag and the identifier
    // as they were at that very moment: once the count is 0, another thread may free (or, through the
    // registry, acquire and destroy) the object, so that release must not read it again.
    static constexpr uint64_t kCountMask = 0x7FFFFFFFu;     // bits 0..30: the count
    static constexpr uint64_t kKeepAliveBit = 0x80000000u;  // bit 31
    static constexpr unsigned kRegistryIdShift = 32;        // bits 32..63: identifier, 0 when none
    static int32_t CountOf(uint64_t aState) noexcept { return static_cast<int32_t>(aState & kCountMask); }
    static uint32_t RegistryIdOf(uint64_t aState) noexcept {
        return static_cast<uint32_t>(aState >> kRegistryIdShift);
    }

    std::atomic<uint64_t> ioState;       // count 1 while constructing
    std::atomic<int32_t> ioReleased{0};  // 1 once destruction has begun
};

class TkrLowInterfacedObject : public TkrInterfacedObject {
  public:
    using TkrInterfacedObject::TkrInterfacedObject;
    static void* operator new(std::size_t aSize) {
        return krAllocFromBaseHeap(static_cast<std::ptrdiff_t>(aSize));
    }
    static void operator delete(void* aP) noexcept { TkrObject::operator delete(aP); }

  protected:
    ~TkrLowInterfacedObject() override = default;
};

// An interfaced object that answers for an outer controller. QueryInterface, AddRef and Release go to
// the host when there is one; the inner interface (Inner) always acts on the object itself, and is
// what the host holds to control the object's life.
class TkrAggregatableObject : public TkrInterfacedObject {
  public:
    // aHost is kept without a reference of its own: the host owns this object, not the reverse.
    explicit TkrAggregatableObject(IInterface* aHost, bool aKeepAlive = false)
        : TkrInterfacedObject(aKeepAlive), aoHost(aHost), aoInner(*this) {}

    IInterface* Inner() noexcept { return &aoInner; }
    Ref<IInterface> aoGetHost() const noexcept { return Ref<IInterface>(aoHost); }

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override;
    int32_t AddRef() noexcept override;
    int32_t Release() noexcept override;

    os::HRESULT InternalQueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t InternalAddRef() noexcept { return TkrInterfacedObject::AddRef(); }
    int32_t InternalRelease() noexcept { return TkrInterfacedObject::Release(); }

  protected:
    ~TkrAggregatableObject() override = default;
    // The basic interface is the inner one; every other answer comes from the derived class.
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;

  private:
    class InnerInterface final : public IInterface {
      public:
        explicit InnerInterface(TkrAggregatableObject& aOwner) : fOwner(aOwner) {}
        os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
            return fOwner.InternalQueryInterface(aIID, aObj);
        }
        int32_t AddRef() noexcept override { return fOwner.InternalAddRef(); }
        int32_t Release() noexcept override { return fOwner.InternalRelease(); }

      private:
        TkrAggregatableObject& fOwner;
    };

    IInterface* aoHost;
    InnerInterface aoInner;
};

// --- Lifetime tracking ------------------------------------------------------------------------------

// What a holder keeps: ordinary counting; IsAlive tells whether the tracked object still exists.
class IkrLifetimeMonitorRef : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{B653B08D-95B4-4219-9929-4B51944226F9}");
    virtual bool IsAlive() noexcept = 0;

  protected:
    ~IkrLifetimeMonitorRef() = default;
};

// What the tracked object keeps: its references also count as references of the object.
class IkrLifetimeMonitorObject : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{7137B921-9BBE-4943-90D7-69FE38DF7994}");
    virtual void Dead() noexcept = 0;

  protected:
    ~IkrLifetimeMonitorObject() = default;
};

class TkrLifetimeMonitor final : public TkrInterfacedObject, public IkrLifetimeMonitorRef {
  public:
    TkrLifetimeMonitor() : TkrInterfacedObject(false), fObjectSide(*this) {}

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    bool IsAlive() noexcept override {
        return !ltmIsDead.load(std::memory_order_acquire) &&
               ltmObjectRefCount.load(std::memory_order_acquire) > 0;
    }
    void Dead() noexcept { ltmIsDead.store(true, std::memory_order_release); }
    int32_t ObjectAddRef() noexcept;
    int32_t ObjectRelease() noexcept;

    IkrLifetimeMonitorObject* ObjectInterface() noexcept { return &fObjectSide; }

  protected:
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;

  private:
    ~TkrLifetimeMonitor() override = default;

    class ObjectSide final : public IkrLifetimeMonitorObject {
      public:
        explicit ObjectSide(TkrLifetimeMonitor& aOwner) : fOwner(aOwner) {}
        os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
            return fOwner.QueryInterface(aIID, aObj);
        }
        int32_t AddRef() noexcept override { return fOwner.ObjectAddRef(); }
        int32_t Release() noexcept override { return fOwner.ObjectRelease(); }
        void Dead() noexcept override { fOwner.Dead(); }

      private:
        TkrLifetimeMonitor& fOwner;
    };

    std::atomic<int32_t> ltmObjectRefCount{0};
    std::atomic<bool> ltmIsDead{false};
    ObjectSide fObjectSide;
};

// A new monitor (not kept alive), answered through its object interface.
Ref<IkrLifetimeMonitorObject> krCreateLifetimeMonitor();

class TkrLifetimeTrackedObject : public TkrObject {
  public:
    ~TkrLifetimeTrackedObject() override;
    // The object's monitor, created on first demand (at most one survives concurrent first calls).
    Ref<IkrLifetimeMonitorRef> GetLifetimeMonitor();
    // Marks the monitor dead before the object is destroyed, so that no holder sees it half gone.
    void Free() override;

  private:
    void MarkDead() noexcept;

    std::atomic<IkrLifetimeMonitorObject*> ltoLifetimeMonitor{nullptr};  // one reference held
};

}  // namespace kr
