#pragma once
// The basic reference-counted interface and the one smart pointer for reference-counted engine objects
// (TkrInterfacedObject and its interfaces). The count lives in the object; Ref<T> adds a reference when
// it takes a pointer and releases it when it lets go.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/com_result.h"
#include "platform/guid.h"

namespace kr {

// The basic interface every reference-counted interface derives from. QueryInterface answers, through
// aObj, the object's interface of identifier aIID with one reference added (S_OK), or nullptr and
// E_NOINTERFACE. The answered pointer is the IInterface of that interface: turn it into the interface
// with static_cast (krQueryInterface does).
class IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{00000000-0000-0000-C000-000000000046}");

    virtual os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept = 0;
    virtual int32_t AddRef() noexcept = 0;
    virtual int32_t Release() noexcept = 0;

  protected:
    ~IInterface() = default;
};

template <class T>
class Ref;
template <class T>
void krClearInterfaceRef(Ref<T>& aRef) noexcept;

// A counted reference. Copying adds a reference, destruction releases one. Not itself thread-safe:
// a Ref shared between threads is cleared with krClearInterfaceRef.
template <class T>
class Ref {
  public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    // Adds a reference to aP (explicit: a fresh object with count 0 dies with the last Ref to it).
    explicit Ref(T* aP) noexcept : fP(aP) {
        if (fP != nullptr) fP->AddRef();
    }
    Ref(const Ref& aOther) noexcept : Ref(aOther.fP) {}
    Ref(Ref&& aOther) noexcept : fP(std::exchange(aOther.fP, nullptr)) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> Ref(const Ref<U>& aOther)
    noexcept : Ref(static_cast<T*>(aOther.get())) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> Ref(Ref<U>&& aOther)
    noexcept : fP(aOther.Detach()) {}
    ~Ref() {
        if (fP != nullptr) fP->Release();
    }

    Ref& operator=(const Ref& aOther) noexcept {
        Ref(aOther).Swap(*this);
        return *this;
    }
    Ref& operator=(Ref&& aOther) noexcept {
        Ref(std::move(aOther)).Swap(*this);
        return *this;
    }
    Ref& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }

    // Takes over a reference that was already counted for the caller (as QueryInterface answers one).
    static Ref Adopt(T* aP) noexcept {
        Ref ref;
        ref.fP = aP;
        return ref;
    }
    // Gives up the reference without releasing it.
    T* Detach() noexcept { return std::exchange(fP, nullptr); }
    void Reset() noexcept { Ref().Swap(*this); }
    void Swap(Ref& aOther) noexcept { std::swap(fP, aOther.fP); }

    T* get() const noexcept { return fP; }
    T* operator->() const noexcept { return fP; }
    T& operator*() const noexcept { return *fP; }
    explicit operator bool() const noexcept { return fP != nullptr; }

    template <class U>
    friend bool operator==(const Ref& a, const Ref<U>& b) noexcept {
        return a.get() == b.get();
    }
    friend bool operator==(const Ref& a, std::nullptr_t) noexcept { return a.fP == nullptr; }

  private:
    template <class U>
    friend void krClearInterfaceRef(Ref<U>& aRef) noexcept;

    T* fP = nullptr;
};

// Takes the reference out of aRef in one atomic exchange and releases it, so that of several threads
// clearing one variable exactly one releases.
template <class T>
void krClearInterfaceRef(Ref<T>& aRef) noexcept {
    T* old = std::atomic_ref<T*>(aRef.fP).exchange(nullptr);
    if (old != nullptr) old->Release();
}

// The interface I (which declares its identifier as I::IID) of the object behind aP, or nullptr.
template <class I, class T>
Ref<I> krQueryInterface(T* aP) noexcept {
    if (aP == nullptr) return nullptr;
    IInterface* raw = nullptr;
    if (aP->QueryInterface(I::IID, &raw) != os::S_OK || raw == nullptr) return nullptr;
    return Ref<I>::Adopt(static_cast<I*>(raw));
}
template <class I, class T>
Ref<I> krQueryInterface(const Ref<T>& aP) noexcept {
    return krQueryInterface<I>(aP.get());
}

}  // namespace kr
