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

namespace {
constexpr uint32_t kFirstSlots = 1024;
}  // namespace

TkrObjectRegistry::Slot* TkrObjectRegistry::SlotOf(uint32_t aId) const noexcept {
    if (aId == 0 || fSlots == nullptr) return nullptr;
    for (uint32_t i = aId & fMask;; i = (i + 1) & fMask) {
        Slot& slot = fSlots[i];
        if (slot.id == aId) return &slot;
        if (slot.id == 0) return nullptr;
    }
}

void TkrObjectRegistry::Remove(Slot* aSlot) noexcept {
    uint32_t hole = static_cast<uint32_t>(aSlot - fSlots.get());
    for (uint32_t i = (hole + 1) & fMask; fSlots[i].id != 0; i = (i + 1) & fMask) {
        // An entry whose home lies cyclically after the hole (up to its own slot) stays where it is.
        const uint32_t home = fSlots[i].id & fMask;
        if (((i - home) & fMask) < ((i - hole) & fMask)) continue;
        fSlots[hole] = fSlots[i];
        hole = i;
    }
    fSlots[hole] = Slot{};
    --fCount;
}

void TkrObjectRegistry::Grow() {
    const uint32_t slots = fSlots == nullptr ? kFirstSlots : (fMask + 1) * 2;
    auto grown = std::make_unique<Slot[]>(slots);
    const uint32_t mask = slots - 1;
    for (uint32_t i = 0; fSlots != nullptr && i <= fMask; ++i) {
        if (fSlots[i].id == 0) continue;
        uint32_t at = fSlots[i].id & mask;
        while (grown[at].id != 0) at = (at + 1) & mask;
        grown[at] = fSlots[i];
    }
    fSlots = std::move(grown);
    fMask = mask;
}

uint32_t TkrObjectRegistry::AddLocked(Entry aEntry) {
    // The table stays at most half full; its slot count is a 32-bit power of 2.
    if (fCount >= 0x7FFFFFFFu) throw EkrBaseException(DBIERR_NOMEMORY);
    if (fSlots == nullptr || (fCount + 1) * 2 > std::size_t{fMask} + 1) Grow();
    uint32_t id = fNextId;
    while (id == 0 || SlotOf(id) != nullptr) ++id;  // identifiers are reused only after a full round
    fNextId = id + 1;
    uint32_t at = id & fMask;
    while (fSlots[at].id != 0) at = (at + 1) & fMask;
    fSlots[at] = Slot{id, aEntry};
    ++fCount;
    return id;
}

uint32_t TkrObjectRegistry::Register(TkrObject* aObject) {
    std::lock_guard guard(fLock);
    return AddLocked(Entry{aObject, nullptr});
}

uint32_t TkrObjectRegistry::Register(TkrInterfacedObject* aObject) {
    std::lock_guard guard(fLock);
    const uint32_t existing =
        TkrInterfacedObject::RegistryIdOf(aObject->ioState.load(std::memory_order_acquire));
    if (existing != 0) return existing;
    const uint32_t id = AddLocked(Entry{aObject, aObject});
    // Into the word the count lives in: a release racing this registration either sees the identifier
    // or is not the last one (the caller holds a reference until it returns).
    aObject->ioState.fetch_or(uint64_t{id} << TkrInterfacedObject::kRegistryIdShift,
                              std::memory_order_acq_rel);
    return id;
}

void TkrObjectRegistry::Unregister(uint32_t aId) noexcept {
    std::lock_guard guard(fLock);
    Slot* slot = SlotOf(aId);
    if (slot != nullptr && slot->entry.counted == nullptr) Remove(slot);
}

TkrObject* TkrObjectRegistry::FindLocked(uint32_t aId) const noexcept {
    const Slot* slot = SlotOf(aId);
    return slot != nullptr && slot->entry.counted == nullptr ? slot->entry.object : nullptr;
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
    const Slot* slot = SlotOf(aId);
    if (slot == nullptr || slot->entry.counted == nullptr) return nullptr;
    TkrInterfacedObject* object = slot->entry.counted;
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
        Slot* slot = SlotOf(aId);
        if (slot == nullptr || slot->entry.counted == nullptr) return;  // destroyed meanwhile
        object = slot->entry.counted;
        const uint64_t state = object->ioState.load(std::memory_order_acquire);
        if (TkrInterfacedObject::CountOf(state) != 0 || (state & TkrInterfacedObject::kKeepAliveBit) != 0)
            return;  // acquired again (or kept alive) meanwhile
        int32_t expected = 0;
        if (!object->ioReleased.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
        Remove(slot);
    }
    delete object;
}

void TkrObjectRegistry::ForgetFailed(uint32_t aId) noexcept {
    std::lock_guard guard(fLock);
    if (Slot* slot = SlotOf(aId)) Remove(slot);
}

std::size_t TkrObjectRegistry::Count() const {
    std::lock_guard guard(fLock);
    return fCount;
}

}  // namespace kr
