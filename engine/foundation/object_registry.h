#pragma once
// The registry of live objects that have a 32-bit identifier travelling to peers (component
// identifiers, remote objects). An identifier from outside is only ever looked up here, never turned
// into an address: an unknown identifier, or one whose object has gone, is an error.
//
// Plain objects are registered and unregistered by their owner (unregister before the object goes).
// Reference-counted objects stay registered until they are destroyed; Acquire hands out a counted
// reference, and never one to an object whose destruction has begun.
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/foundation/heap_spin_lock.h"
#include "engine/foundation/objects.h"

namespace kr {

class TkrObjectRegistry {
  public:
    static TkrObjectRegistry& Instance();

    // A new identifier (never 0, not in use) for aObject.
    uint32_t Register(TkrObject* aObject);
    // The object's identifier; registers it on first use. The object unregisters itself when destroyed.
    uint32_t Register(TkrInterfacedObject* aObject);
    // Forgets a plain object's identifier; unknown identifiers are ignored.
    void Unregister(uint32_t aId) noexcept;

    // The plain object of aId, or nullptr. The caller must keep the object from being freed meanwhile
    // (as the owner's lock does); reference-counted objects are reached with Acquire instead.
    TkrObject* Find(uint32_t aId) const noexcept;
    // Runs aBody with the plain object of aId (nullptr when unknown) under the registry's lock, so that
    // an owner that unregisters the object before freeing it waits until aBody is done with it. The lock
    // is not re-entrant: aBody must not call the registry.
    template <class Body>
    decltype(auto) WithObject(uint32_t aId, Body&& aBody) const {
        std::lock_guard guard(fLock);
        return aBody(FindLocked(aId));
    }
    // As Find; an unknown identifier raises EkrBaseException 9990 (invalid handle).
    TkrObject& Resolve(uint32_t aId) const;
    // A counted reference to the reference-counted object of aId, or nullptr when the identifier is
    // unknown or its object is being destroyed.
    Ref<TkrInterfacedObject> Acquire(uint32_t aId) const;
    // As Acquire, for an object of class T (nullptr for any other class).
    template <class T>
    Ref<T> AcquireAs(uint32_t aId) const {
        Ref<TkrInterfacedObject> object = Acquire(aId);
        auto* typed = dynamic_cast<T*>(object.get());
        return typed != nullptr ? Ref<T>(typed) : Ref<T>();
    }

    std::size_t Count() const;

  private:
    friend class TkrInterfacedObject;

    struct Entry {
        TkrObject* object;
        TkrInterfacedObject* counted;  // the same object when it is reference counted
    };

    // The table: open addressing on the identifier's low bits with linear probing, an id of 0 marking a
    // free slot. Identifiers are handed out in sequence, so live ones rarely meet; no entry allocates.
    struct Slot {
        uint32_t id = 0;
        Entry entry{};
    };

    TkrObjectRegistry() = default;
    // Under the lock.
    uint32_t AddLocked(Entry aEntry);
    // The slot of aId, or nullptr. Under the lock.
    Slot* SlotOf(uint32_t aId) const noexcept;
    // Empties aSlot, moving later entries of its probe run back so that no lookup stops short.
    void Remove(Slot* aSlot) noexcept;
    void Grow();
    TkrObject* FindLocked(uint32_t aId) const noexcept;
    // Called when the count of the object registered as aId fell to 0: destroys it unless it was
    // acquired again (or already destroyed by a thread that acquired and released it meanwhile).
    void DestroyRegistered(uint32_t aId) noexcept;
    // Forgets an object whose construction failed after it registered itself.
    void ForgetFailed(uint32_t aId) noexcept;

    // Not re-entrant, and held only for a probe of the table (or its rare growth): every server object's
    // making and freeing takes it, so it is a spin lock of one exchange rather than a mutex.
    mutable heap::TkrSpinLock fLock;
    std::unique_ptr<Slot[]> fSlots;
    uint32_t fMask = 0;  // slot count - 1 (the count is a power of 2), 0 before the first entry
    std::size_t fCount = 0;
    uint32_t fNextId = 1;
};

}  // namespace kr
