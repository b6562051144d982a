#include "engine/foundation/object_registry.h"

#include <mutex>

#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"

namespace kr {

TkrObjectRegistry& TkrObjectRegistry::Instance() {
    // Never destroyed: objects may unregister while the process ends.
    static TkrObjectRegistry* registry = new TkrObjectRegistry;
    return *registry;
}

uint32_t TkrObjectRegistry::Add(Entry aEntry) {
    std::lock_guard guard(fLock);
    if (fEntries.size() >= 0xFFFFFFFEu) throw EkrBaseException(DBIERR_NOMEMORY);
    uint32_t id = fNextId;
    while (id == 0 || fEntries.contains(id)) ++id;  // identifiers are reused only after a full round
    fNextId = id + 1;
    fEntries.emplace(id, aEntry);
    return id;
}

uint32_t TkrObjectRegistry::Register(TkrObject* aObject) { return Add(Entry{aObject, nullptr}); }

uint32_t TkrObjectRegistry::Register(TkrInterfacedObject* aObject) {
    std::lock_guard guard(fLock);  // re-entrant: Add takes it again
    const uint32_t existing =
        TkrInterfacedObject::RegistryIdOf(aObject->ioState.load(std::memory_order_acquire));
    if (existing != 0) return existing;
    const uint32_t id = Add(Entry{aObject, aObject});
    // Into the word the count lives in: a release racing this registration either sees the identifier
    // or is not the last one (the caller holds a reference until it returns).
    aObject->ioState.fetch_or(uint64_t{id} << TkrInterfacedObject::kRegistryIdShift,
                              std::memory_order_acq_rel);
    return id;
}

void TkrObjectRegistry::Unregister(uint32_t aId) noexcept {
    std::lock_guard guard(fLock);
    auto it = fEntries.find(aId);
    if (it != fEntries.end() && it->second.counted == nullptr) fEntries.erase(it);
}

TkrObject* TkrObjectRegistry::FindLocked(uint32_t aId) const noexcept {
    auto it = fEntries.find(aId);
    return it != fEntries.end() && it->second.counted == nullptr ? it->second.object : nullptr;
}

TkrObject* TkrObjectRegistry::Find(uint32_t aId) const noexcept {
    return WithObject(aId, [](TkrObject* aObject) { return aObject; });
}

TkrObject& TkrObjectRegistry::Resolve(uint32_t aId) const {
    TkrObject* object = Find(aId);
    if (object == nullptr) throw EkrBaseException(DBIERR_INVALIDHNDL);
    return *object;
}

Ref<TkrInterfacedObject> TkrObjectRegistry::Acquire(uint32_t aId) const {
    std::lock_guard guard(fLock);
    auto it = fEntries.find(aId);
    if (it == fEntries.end() || it->second.counted == nullptr) return nullptr;
    TkrInterfacedObject* object = it->second.counted;
    if (object->ioReleased.load(std::memory_order_acquire) != 0) return nullptr;
    // Under the lock, so a release that brought the count to 0 cannot destroy the object meanwhile:
    // DestroyRegistered checks the count again under the same lock.
    object->ioState.fetch_add(1, std::memory_order_acq_rel);
    return Ref<TkrInterfacedObject>::Adopt(object);
}

void TkrObjectRegistry::DestroyRegistered(uint32_t aId) noexcept {
    TkrInterfacedObject* object;
    {
        std::lock_guard guard(fLock);
        auto it = fEntries.find(aId);
        if (it == fEntries.end() || it->second.counted == nullptr) return;  // destroyed meanwhile
        object = it->second.counted;
        const uint64_t state = object->ioState.load(std::memory_order_acquire);
        if (TkrInterfacedObject::CountOf(state) != 0 || (state & TkrInterfacedObject::kKeepAliveBit) != 0)
            return;  // acquired again (or kept alive) meanwhile
        int32_t expected = 0;
        if (!object->ioReleased.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
        fEntries.erase(it);
    }
    delete object;
}

void TkrObjectRegistry::ForgetFailed(uint32_t aId) noexcept {
    std::lock_guard guard(fLock);
    fEntries.erase(aId);
}

std::size_t TkrObjectRegistry::Count() const {
    std::lock_guard guard(fLock);
    return fEntries.size();
}

}  // namespace kr
