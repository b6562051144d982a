/*
 * Components are linked to each other in both directions, and notifications, iterations and
 * broadcasts travel along those links. A pass copies the sender's dependents under its lock, pins
 * them, and calls them with the lock released; a component that is going away first announces this
 * and then waits until other threads hold no pin on it. Iteration and broadcast recurse through
 * krcNotification with a shared list of visited components, which is what ends the walk when links
 * form a cycle. A separate registry, behind its own lock, maps class names to class descriptions.
 */
#include "engine/foundation/component.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/foundation/assertions.h"
#include "engine/foundation/component_info.h"
#include "engine/foundation/engine_version.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/heap.h"
#include "engine/foundation/interlocked.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/object_registry.h"
#include "engine/foundation/persistent.h"
#include "engine/foundation/text_format.h"
#include "engine/foundation/typed_values.h"
#include "platform/format.h"

namespace kr {

// Both flags are independent switches read with relaxed ordering, so changing one publishes no
// other data.
std::atomic<bool> krExceptionDataWithAddresses{false};
std::atomic<bool> krExceptionDataWithStats{true};

namespace {

constexpr std::u16string_view kComponentUnit = u"krComponent";

// A section holding the read (here: the only) side of a list lock.
class DependentsSection {
  public:
    explicit DependentsSection(TkrListPadlock& aLock) : fLock(aLock), fList(aLock.BeginWrite()) {}
    ~DependentsSection() { fLock.EndWrite(); }
    DependentsSection(const DependentsSection&) = delete;
    DependentsSection& operator=(const DependentsSection&) = delete;
    // The reference is good only while the section lives, since its destructor ends the write
    // access.
    TkrWriteableList& List() const { return fList; }

  private:
    TkrListPadlock& fLock;
    TkrWriteableList& fList;
};

// Notification passes call their dependents outside the sender's dependents lock, so that two
// components notifying each other at once (each pass needing the other's lock to unlink or iterate)
// cannot deadlock. A pass pins every dependent it will call while the sender's lock still lists it, and
// a component being destroyed waits until no other thread's pass holds a pin on it; pins the destroying
// thread holds itself do not count (its own pass skips a dependent that is no longer listed).
class TkrDeliveryPins {
  public:
    void Pin(const TkrComponent* aComponent) {
        std::lock_guard guard(fLock);
        // The total over all threads and this thread's own list change together under fLock.
        // WaitForOthers compares the two, so every pin must be matched by an Unpin on the same
        // thread.
        ++fCounts[aComponent];
        tPinned.push_back(aComponent);
    }
    void Unpin(const TkrComponent* aComponent) noexcept {
        {
            std::lock_guard guard(fLock);
            auto found = fCounts.find(aComponent);
            if (found != fCounts.end() && --found->second <= 0) fCounts.erase(found);
            // Removes this thread's latest pin on the component. A reverse iterator's base()
            // points one element past the one it denotes, hence the std::next before the
            // conversion to a forward iterator for erase.
            auto own = std::find(tPinned.rbegin(), tPinned.rend(), aComponent);
            if (own != tPinned.rend()) tPinned.erase(std::next(own).base());
        }
        fReleased.notify_all();
    }
    // Returns once every pin on aComponent is one of the calling thread's.
    void WaitForOthers(const TkrComponent* aComponent) {
        std::unique_lock guard(fLock);
        // With 3 pins in total, 1 of them from this thread, the wait lasts until the total has
        // dropped to 1. Counting its own pins would make a thread that destroys a component from
        // inside a notification wait for itself. The caller must not hold a dependents section
        // here, because the passes being waited for may need that lock to finish.
        fReleased.wait(guard, [&] {
            auto found = fCounts.find(aComponent);
            if (found == fCounts.end()) return true;
            return found->second <= std::count(tPinned.begin(), tPinned.end(), aComponent);
        });
    }

  private:
    std::mutex fLock;
    std::condition_variable fReleased;
    std::unordered_map<const TkrComponent*, std::ptrdiff_t> fCounts;
    static thread_local std::vector<const TkrComponent*> tPinned;
};

thread_local std::vector<const TkrComponent*> TkrDeliveryPins::tPinned;

TkrDeliveryPins& DeliveryPins() {
    // Never destroyed: components may still go during the process's exit.
    alignas(TkrDeliveryPins) static unsigned char storage[sizeof(TkrDeliveryPins)];
    // Placement new into static storage builds the object on first use, and no destructor is ever
    // registered for it.
    static TkrDeliveryPins* const pins = ::new (static_cast<void*>(storage)) TkrDeliveryPins();
    return *pins;
}

}  // namespace

// --- EkrComponentException --------------------------------------------------------------------------

EkrComponentException::EkrComponentException(const TkrComponent* aComponent, uint32_t aErrorCode)
    : EkrBaseException(DeferMessage{}) {
    // The base starts with its message deferred, because the message needs the component's name,
    // which ceCompose fetches first. A null text means that only the code is given.
    ceCompose(aComponent, true, aErrorCode, nullptr);
}

EkrComponentException::EkrComponentException(const TkrComponent* aComponent, uint32_t aErrorCode,
                                             std::u16string_view aAltMsg)
    : EkrBaseException(DeferMessage{}) {
    const std::u16string text(aAltMsg);
    ceCompose(aComponent, true, aErrorCode, &text);
}

EkrComponentException::EkrComponentException(const TkrComponent* aComponent, uint32_t aErrorCode,
                                             std::u16string_view aAltMsg, FormatArgs aArgs)
    : EkrBaseException(DeferMessage{}) {
    const std::u16string text = krFormatText(aAltMsg, aArgs);
    ceCompose(aComponent, true, aErrorCode, &text);
}

EkrComponentException::EkrComponentException(const TkrComponent* aComponent, std::u16string_view aMsg)
    : EkrBaseException(DeferMessage{}) {
    // Without an error code the zero passed on is only a filler; the false flag before it tells
    // beInit so.
    const std::u16string text(aMsg);
    ceCompose(aComponent, false, 0, &text);
}

EkrComponentException::EkrComponentException(const TkrComponent* aComponent, std::u16string_view aMsg,
                                             FormatArgs aArgs)
    : EkrBaseException(DeferMessage{}) {
    const std::u16string text = krFormatText(aMsg, aArgs);
    ceCompose(aComponent, false, 0, &text);
}

void EkrComponentException::ceCompose(const TkrComponent* aComponent, bool aHasCode, uint32_t aErrorCode,
                                      const std::u16string* aText) {
    // The name is copied into the exception, so reading it later does not need the component to be
    // alive. The prefix must be ready before beComposeMessage uses it.
    ceComponentName = ceGetComponentName(aComponent);
    beInit(aHasCode, aErrorCode, aText);
    beComposeMessage(ceComponentName + u": ");
}

std::u16string EkrComponentException::ceGetComponentName(const TkrComponent* aComponent) {
    if (aComponent == nullptr) return u"<nil pointer>";
    if (!aComponent->Name().empty()) return aComponent->Name();
    return os::Format(u"<unnamed %s instance>", {aComponent->ClassName()});
}

// --- Iteration --------------------------------------------------------------------------------------

void TkrIterationData::SetIgnoredClasses(std::span<const std::u16string_view> aClassNames) {
    // With no names the set stays null, and Ignores then answers false without a search.
    if (aClassNames.empty()) return;
    IgnoreIterateClasses = std::make_unique<TkrFastStringListIC>();
    IgnoreIterateClasses->SetSorted(true);
    for (std::u16string_view name : aClassNames) IgnoreIterateClasses->Add(std::u16string(name));
}

bool TkrIterationData::Ignores(const TkrComponent& aComponent) const {
    int index = 0;
    // Only the component's own class name is looked up, so a class derived from an ignored one is
    // still visited unless it is listed too.
    return IgnoreIterateClasses && IgnoreIterateClasses->Find(aComponent.ClassName(), index);
}

int32_t TkrIterationList::AddData(void* aItem, void* aData) {
    // A refused item is reported as -1 instead of an index, and is not stored.
    if (!ilShouldAdd(static_cast<TkrComponent*>(aItem))) return -1;
    return TkrSortedList::AddData(aItem, aData);
}

// Items arrive as void pointers and are cast straight back, so they must have been added as
// TkrComponent pointers; the address of another base subobject would be misread.
int8_t TkrIterationList::slCompare(void* aItem1, void* aItem2) const {
    return static_cast<int8_t>(krCmpStrUC(static_cast<TkrComponent*>(aItem1)->krcGetDisplayName(),
                                          static_cast<TkrComponent*>(aItem2)->krcGetDisplayName()));
}

// Writes version 2: a list of entries, each made of a name, a byte count and that many bytes. The
// count lets a reader step over the entry of a component it does not hold.
void TkrIterationList::SaveSettingsToStream(TkrWriter& aWriter) {
    aWriter.WriteInteger(int32_t{2});
    aWriter.WriteListBegin();
    TkrMemoryStream block;
    for (int32_t i = 0; i < Count(); ++i) {
        TkrComponent* component = Component(i);
        // Nameless components are left out: an entry could not be matched on loading, and the base
        // SaveSettingsToStream asserts that there is a name.
        if (component->Name().empty()) continue;
        block.Clear();
        {
            TkrWriter blockWriter(block);
            component->SaveSettingsToStream(blockWriter);
            // The block's size is taken below, so buffered bytes must reach the stream first;
            // otherwise the count would be too small.
            blockWriter.FlushBuffer();
        }
        aWriter.WriteString(component->Name());
        aWriter.WriteInteger(block.Size32());
        aWriter.Write(block.Memory(), block.Size32());
    }
    aWriter.WriteListEnd();
}

void TkrIterationList::LoadSettingsFromStream(TkrReader& aReader) {
    const int32_t version = aReader.ReadInteger();
    if (version == 2) {
        std::map<std::u16string, TkrComponent*, os::CaseFoldLess> byName;
        // For names that differ only in case, emplace keeps the first component in list order.
        for (int32_t i = 0; i < Count(); ++i) byName.emplace(Component(i)->Name(), Component(i));
        aReader.ReadListBegin();
        std::vector<uint8_t> bytes;
        while (!aReader.EndOfList()) {
            const std::u16string name = aReader.ReadString();
            const int32_t size = aReader.ReadInteger();
            // The count comes from the stream and is checked before the buffer is sized. With 10
            // bytes left, a count of 11 or -1 is rejected, while 10 passes.
            const int64_t left = aReader.Stream().Size() - aReader.Position();
            if (size < 0 || size > left) throw EkrComponentException(nullptr, DBIERR_KR_INCOMPATSTREAM);
            bytes.resize(static_cast<size_t>(size));
            aReader.Read(bytes.data(), size);
            auto found = byName.find(name);
            // The entry's bytes have been consumed by now, so the reader already stands at the
            // next entry.
            if (found == byName.end()) continue;  // a component this list does not hold
            // The component reads from a stream limited to its own block, so it cannot run into
            // the next entry, and bytes it leaves unread do not shift the entries that follow.
            TkrStaticMemoryStream blockStream(bytes.data(), size);
            TkrReader blockReader(blockStream);
            found->second->LoadSettingsFromStream(blockReader);
        }
        aReader.ReadListEnd();
        return;
    }
    // Version 1 holds all names in one text, followed by the settings back to back without sizes.
    // An unknown name cannot be stepped over there, so it is an error, unlike in version 2.
    if (version != 1) throw EkrComponentException(nullptr, DBIERR_KR_INCOMPATSTREAM);
    os::StringList names;
    names.SetText(aReader.ReadString());
    for (int n = 0; n < names.Count(); ++n) {
        TkrComponent* entry = nullptr;
        for (int32_t i = 0; i < Count() && entry == nullptr; ++i)
            if (Component(i)->Name() == names[n]) entry = Component(i);
        if (entry == nullptr) throw EkrComponentException(nullptr, DBIERR_KR_INCOMPATSTREAM);
        entry->LoadSettingsFromStream(aReader);
    }
}

// --- TkrComponent -----------------------------------------------------------------------------------

void* TkrComponent::operator new(std::size_t aSize) { return krGetMem(static_cast<std::ptrdiff_t>(aSize)); }

void TkrComponent::operator delete(void* aP) noexcept {
    if (aP != nullptr) krFreeMemDirect(aP);
}

TkrComponent::TkrComponent(os::Component* aOwner)
    : os::Component(aOwner), krcDependentList(std::make_unique<TkrListPadlock>(new TkrSortedList())) {}

TkrComponent::~TkrComponent() {
    // Does nothing when BeforeDestruction has already sent krn_Destroy; it matters for a component
    // that is deleted without Free.
    krcNotifyDependents(krn_Destroy, nullptr, nullptr);
    DeliveryPins().WaitForOthers(this);
    DisconnectComponentInfo();
    // The exchange takes over the stored reference, which is then released. After Free this is the
    // monitor's second Dead call, because BeforeDestruction reports the death but leaves the
    // pointer in place.
    if (IkrLifetimeMonitorObject* monitor = krcLifetimeMonitor.exchange(nullptr, std::memory_order_acq_rel)) {
        monitor->Dead();
        monitor->Release();
    }
    // Owned engine components end with Free, so that each runs its BeforeDestruction.
    for (int i = ComponentCount() - 1; i >= 0; --i) {
        if (auto* child = dynamic_cast<TkrComponent*>(Components(i))) child->Free();
    }
    if (TkrComponentIDContainer* id = krcComponentID.exchange(nullptr, std::memory_order_acq_rel)) {
        // The container leaves the registry before it is freed, so that a lookup by ID cannot
        // reach freed memory.
        TkrObjectRegistry::Instance().Unregister(id->cicID);
        krFree(id);
    }
    krcDependentList.reset();
}

// BeforeDestruction runs here while the object still has its full dynamic type. Inside
// ~TkrComponent the derived parts are already gone, so overrides would no longer be reached.
void TkrComponent::Free() {
    BeforeDestruction();
    delete this;
}

void TkrComponent::BeforeDestruction() {
    // Announcing comes before waiting: the dependents unlink themselves in response, so new passes
    // of theirs no longer list this component, and the wait only has to outlast passes that had
    // already pinned it.
    krcNotifyDependents(krn_Destroy, nullptr, nullptr);
    // Unlinked from every dependent now; a notification another thread is still delivering ends first.
    DeliveryPins().WaitForOthers(this);
    if (IkrLifetimeMonitorObject* monitor = krcLifetimeMonitor.load(std::memory_order_acquire))
        monitor->Dead();
    DisconnectComponentInfo();
}

void TkrComponent::DisconnectComponentInfo() noexcept {
    // The exchange hands the pointer to one caller only. The destructor's repeated call after
    // BeforeDestruction finds null and returns, so the reference is released once.
    IInterface* info = krcComponentInfo.exchange(nullptr, std::memory_order_acq_rel);
    if (info == nullptr) return;
    if (Ref<IkrComponentInfoDisconnect> disconnect = krQueryInterface<IkrComponentInfoDisconnect>(info))
        disconnect->Disconnect();
    // Releasing drops only this component's reference. Disconnect comes first because other
    // holders may keep the info object alive longer than the component.
    info->Release();
}

Ref<IkrLifetimeMonitorRef> TkrComponent::GetLifetimeMonitor() {
    return krLifetimeMonitorOf(krcLifetimeMonitor);
}

uint32_t TkrComponent::GetComponentID() {
    TkrComponentIDContainer* id = krcComponentID.load(std::memory_order_acquire);
    if (id == nullptr) {
        TkrComponentIDContainer* created = krNew<TkrComponentIDContainer>(this);
        created->cicID = TkrObjectRegistry::Instance().Register(created);
        // Two threads may both create a container, but only one is stored. On failure
        // compare_exchange_strong loads the winner into id, and the loser's container is
        // unregistered and freed, so all callers return the same ID.
        if (krcComponentID.compare_exchange_strong(id, created, std::memory_order_acq_rel)) {
            id = created;
        } else {
            TkrObjectRegistry::Instance().Unregister(created->cicID);
            krFree(created);
        }
    }
    return id->cicID;
}

TkrComponent* TkrComponent::LookupByComponentID(uint32_t aID) {
    // The container is read under the registry's lock: a component being destroyed unregisters it
    // there before freeing it.
    TkrComponent* component = TkrObjectRegistry::Instance().WithObject(aID, [](TkrObject* aObject) {
        // The registry may hold other kinds of object, so an ID that belongs to one of them gives
        // null here and ends in the same error as an ID without a component.
        auto* id = dynamic_cast<TkrComponentIDContainer*>(aObject);
        return id != nullptr ? id->cicComponent : nullptr;
    });
    if (component == nullptr) throw EkrBaseException(DBIERR_INVALIDHNDL);
    return component;
}

Ref<IInterface> TkrComponent::krcGetComponentInfo() {
    return Ref<IInterface>(krStoreOnFirstUse(krcComponentInfo, [this] { return krcCreateComponentInfo(); }));
}

Ref<IInterface> TkrComponent::krcCreateComponentInfo() {
    Ref<TkrComponentInfo> info = krMakeRef<TkrComponentInfo>(this);
    return Ref<IInterface>(static_cast<IkrComponentInfo31000*>(info.get()));
}

// Falls back from the explicit display name to the component name and then to the class name.
// Iteration lists sort by this value.
std::u16string TkrComponent::krcGetDisplayName() const {
    if (!krcDisplayName.empty()) return krcDisplayName;
    if (!Name().empty()) return Name();
    return std::u16string(ClassName());
}

// A display name equal to a fallback, ignoring case, counts as not stored. For a component named
// Main, the display name "MAIN" gives false and "Primary" gives true.
bool TkrComponent::krcIsDisplayNameStored() const {
    return !krcDisplayName.empty() && !os::CaseFoldEquals(krcDisplayName, Name()) &&
           !os::CaseFoldEquals(krcDisplayName, ClassName());
}

std::u16string TkrComponent::krcGetVersion() const {
    return os::Format(u"%d.%.4d %s", {krVersionMajor, krVersionMinor, krEditionText});
}

void TkrComponent::krcAddDependingOn(TkrComponent* aComponent) {
    // A link made during teardown could miss the krn_Destroy pass that would have removed it, so
    // neither end may be in destruction.
    if (aComponent == nullptr || krcIsDestroying() || aComponent->krcIsDestroying()) return;
    // Both ends record the link, so whichever goes first can tell the other. The two lists are
    // locked one after the other, never together, which leaves no lock order to respect between
    // components.
    aComponent->krcAddDependent(this);
    krcAddDependent(aComponent);
}

void TkrComponent::krcRemoveDependingOn(TkrComponent* aComponent) {
    if (aComponent == nullptr) return;
    aComponent->krcRemoveDependent(this);
    krcRemoveDependent(aComponent);
}

void TkrComponent::krcAddDependent(TkrComponent* aComponent) {
    if (aComponent == nullptr || aComponent == this || !krcDependentList) return;
    DependentsSection section(*krcDependentList);
    // A component is listed once however often it is linked, so a single removal undoes any number
    // of adds.
    if (section.List().IndexOf(aComponent) < 0) section.List().Add(aComponent);
}

void TkrComponent::krcRemoveDependent(TkrComponent* aComponent) {
    if (aComponent == nullptr || !krcDependentList) return;
    DependentsSection section(*krcDependentList);
    section.List().Remove(aComponent);
}

bool TkrComponent::krcHasDependent(const TkrComponent* aComponent) const {
    if (!krcDependentList) return false;
    DependentsSection section(*krcDependentList);
    // The cast only suits the list's non-const item type; the component is not changed.
    return section.List().IndexOf(const_cast<TkrComponent*>(aComponent)) >= 0;
}

int32_t TkrComponent::krcDependentCount() const {
    if (!krcDependentList) return 0;
    DependentsSection section(*krcDependentList);
    return section.List().Count();
}

void TkrComponent::krcNotifyDependents(TkrNotifyOp aOp, void* aParam, TkrComponent* aExcept) {
    if (!krcDependentList) return;
    std::vector<TkrComponent*> targets;
    {
        DependentsSection section(*krcDependentList);
        // The flag is set under the list lock, and only the first krn_Destroy gets past it. Later
        // ones return before any pin is taken, which lets BeforeDestruction and the destructor
        // both send it.
        if (aOp == krn_Destroy && krcDestroying.exchange(true, std::memory_order_acq_rel)) return;
        const TkrWriteableList& list = section.List();
        // Reserving first means that push_back does not have to allocate after a pin has been
        // taken.
        targets.reserve(static_cast<size_t>(list.Count()));
        // Last first, as the list is held.
        for (int32_t i = list.Count() - 1; i >= 0; --i) {
            auto* dependent = static_cast<TkrComponent*>(list.Items(i));
            if (dependent == aExcept) continue;
            // Pinning happens while the section is still open. A dependent in the list must take
            // this lock to unlink itself, so it cannot finish going away between being read and
            // being pinned.
            DeliveryPins().Pin(dependent);
            targets.push_back(dependent);
        }
    }
    size_t next = 0;
    // Releases what is left if a call throws. As next advances only after Unpin, the range covers
    // the dependent being called as well; after a complete pass it is empty.
    struct UnpinRest {
        std::vector<TkrComponent*>& targets;
        size_t& next;
        ~UnpinRest() {
            for (; next < targets.size(); ++next) DeliveryPins().Unpin(targets[next]);
        }
    } unpinRest{targets, next};
    for (; next < targets.size(); ++next) {
        TkrComponent* dependent = targets[next];
        // A dependent that left the list meanwhile (one destroyed by an earlier call of this pass) is
        // skipped; one destroyed on another thread waits for this pass to let it go.
        bool listed;
        {
            DependentsSection section(*krcDependentList);
            listed = section.List().IndexOf(dependent) >= 0;
        }
        // The call is made with no section open on the sender. The krn_Destroy handler opens one
        // itself to remove the link, and a handler may start passes of its own.
        if (listed) dependent->krcNotification(this, aOp, aParam);
        DeliveryPins().Unpin(dependent);
    }
}

void TkrComponent::krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) {
    switch (aOp) {
        case krn_Destroy:
            krcRemoveDependingOn(aSender);
            return;
        case krn_Iterate:
        case krn_Broadcast: {
            auto* data = static_cast<TkrIterationData*>(aParam);
            if (data == nullptr || data->IterationList == nullptr) return;
            int32_t index = 0;
            if (data->IterationList->Find(this, index)) return;  // already visited (by display name)
            // This test and the next come before the recursion, so a component left out also hides
            // its dependents, unless another path leads to them.
            if (data->Ignores(*this)) return;
            if (data->IterationList->Add(this) < 0) return;
            // The component is already in the list at this point, which ends cycles. With A and B
            // linked both ways, A is added and notifies B, B is added and notifies A, and A
            // returns at once because it is found.
            krcNotifyDependents(aOp, aParam, nullptr);
            if (aOp == krn_Broadcast) {
                // krn_Broadcast must come with a TkrBroadcastData, because this cast is unchecked.
                // Delivery follows the recursion, so dependents reached from here receive the
                // operation before this component does.
                auto* broadcast = static_cast<TkrBroadcastData*>(data);
                krcNotification(broadcast->bdSender, broadcast->bdNotifyOp, broadcast->bdParam);
            }
            return;
        }
        // Other operations mean nothing at this level and are ignored.
        default:
            return;
    }
}

std::unique_ptr<TkrIterationList> TkrComponent::IterateDependents(TkrIterationListFactory aListFactory) {
    return IterateDependentsEx({}, aListFactory);
}

std::unique_ptr<TkrIterationList> TkrComponent::IterateDependentsEx(
    std::initializer_list<std::u16string_view> aIgnoreClasses, TkrIterationListFactory aListFactory) {
    std::unique_ptr<TkrIterationList> list =
        aListFactory != nullptr ? aListFactory() : std::make_unique<TkrIterationList>();
    TkrIterationData data;
    data.IterationList = list.get();
    data.SetIgnoredClasses(
        std::span<const std::u16string_view>(aIgnoreClasses.begin(), aIgnoreClasses.size()));
    // The walk starts with this component, so it is in the result itself unless its class is
    // ignored or the list refuses it.
    krcNotification(nullptr, krn_Iterate, &data);
    return list;
}

void TkrComponent::krcNotifyBroadcast(TkrNotifyOp aOp, void* aParam,
                                      std::span<const std::u16string_view> aIgnoreClasses) {
    // List and data live on the stack, which suffices because the whole broadcast finishes inside
    // the krcNotification call below.
    TkrIterationList list;
    TkrBroadcastData data;
    data.IterationList = &list;
    data.SetIgnoredClasses(aIgnoreClasses);
    data.bdSender = this;
    data.bdNotifyOp = aOp;
    data.bdParam = aParam;
    // Starting at this component means that it also receives the operation, after the dependents
    // reached through it.
    krcNotification(nullptr, krn_Broadcast, &data);
}

void TkrComponent::DoLoadConfig(TkrBaseComponentConfiguration& aConfig) {
    LoadConfig(aConfig);
    // The handler runs after LoadConfig has returned, so it sees the loaded settings; if
    // LoadConfig throws, it is not called.
    if (krcOnSettingsLoaded) krcOnSettingsLoaded(*this);
}

void TkrComponent::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    (void)aFlag;
    if (krExceptionDataWithAddresses.load(std::memory_order_relaxed))
        aContainer.AddValue(u"SelfPtr", static_cast<const void*>(this));
    aContainer.AddValue(u"ClassName", ClassName());
    if (krcIsDisplayNameStored()) aContainer.AddValue(u"DisplayName", krcDisplayName);
    if (!krcDisplayCategory.empty()) aContainer.AddValue(u"DisplayCategory", krcDisplayCategory);
    if (!krExceptionDataWithStats.load(std::memory_order_relaxed)) return;
    os::StringList captions;
    os::StringList values;
    GetStatsCaptions(captions);
    GetStatsValues(values);
    Ref<IkrExceptionDataContainer> stats = aContainer.AddContainer(u"Stats");
    // Captions and values come from separate calls and may differ in number. With 3 captions and 2
    // values only the first 2 pairs are added.
    const int count = std::min(captions.Count(), values.Count());
    for (int i = 0; i < count; ++i) stats->AddValue(captions[i], values[i]);
}

const os::ClassInfo* TkrComponent::FindClassRecursive(std::u16string_view aSuffix) const {
    // Tries the component's own class first and then each ancestor, so the nearest match wins.
    // With the suffix "Editor", a class TB derived from TA looks for "TBEditor" and then
    // "TAEditor".
    for (const os::ClassInfo* cls = &ClassType(); cls != nullptr; cls = cls->Parent()) {
        std::u16string name(cls->Name());
        name += aSuffix;
        if (const os::ClassInfo* found = os::GetClass(name)) return found;
    }
    return nullptr;
}

bool TkrComponent::UIStatsVisible() {
    os::StringList captions;
    GetStatsCaptions(captions);
    return captions.Count() > 0;
}

std::u16string TkrComponent::GetDisplayOnlyValue(std::u16string_view aValueName) {
    (void)aValueName;
    return u"(not implemented)";
}

void TkrComponent::LoadSettingsFromStream(TkrReader& aReader) {
    // Version and name are read in the order SaveSettingsToStream writes them. The stream has no
    // field tags, so both methods must change together.
    if (aReader.ReadInteger() != 1) krcError(DBIERR_KR_INCOMPATSTREAM);
    // A block written for another component is as incompatible as one of another version.
    if (aReader.ReadString() != Name()) krcError(DBIERR_KR_INCOMPATSTREAM);
}

void TkrComponent::SaveSettingsToStream(TkrWriter& aWriter) {
    if (Name().empty()) krAssertionFailure(kComponentUnit, __LINE__);
    aWriter.WriteInteger(int32_t{1});
    aWriter.WriteString(Name());
}

os::HRESULT TkrComponent::krcCreateInstance(IInterface* aSession, const os::Guid& aClassID,
                                            IInterface* aOuter, const os::Guid& aIID,
                                            Ref<IInterface>& aInterface) {
    (void)aSession;
    // Cleared first, so that the early return also leaves the caller with null.
    aInterface = nullptr;
    // Only the component info class can be created here, and aggregation through an outer object
    // is refused.
    if (aClassID != CLSID_krComponentInfo || aOuter != nullptr) return os::E_NOTIMPL;
    Ref<IInterface> info = krcGetComponentInfo();
    IInterface* answer = nullptr;
    const os::HRESULT result = info->QueryInterface(aIID, &answer);
    // Adopt takes over the reference that a successful QueryInterface has already added, so no
    // second one is counted.
    aInterface = Ref<IInterface>::Adopt(answer);
    return result;
}

// --- TkrRegisterableComponent -----------------------------------------------------------------------

namespace {

std::mutex gRegistryLock;
std::unique_ptr<os::StringList>& Registry() {
    // The holder is allocated once and never deleted, so classes can still unregister while static
    // objects are being destroyed. Callers must hold gRegistryLock, since it guards the list
    // inside.
    static auto* registry = new std::unique_ptr<os::StringList>();
    return *registry;
}

}  // namespace

void TkrRegisterableComponent::rcRegister(const os::ClassInfo& aClass,
                                          const TkrComponentExceptionClass& aExceptionClass) {
    std::unique_lock guard(gRegistryLock);
    std::unique_ptr<os::StringList>& registry = Registry();
    if (!registry) registry = std::make_unique<os::StringList>(true, os::dupError, false);
    int index = 0;
    if (registry->Find(aClass.Name(), index)) {
        // The lock is released before raising, so code run by the exception class may use the
        // registry; locking the same std::mutex again on this thread would be undefined.
        guard.unlock();
        aExceptionClass.RaiseMsgArgs(nullptr, u"The class \"%s\" is already registered", {aClass.Name()});
    }
    // The address is stored, so the class description must outlive its registration.
    registry->AddObject(std::u16string(aClass.Name()), const_cast<os::ClassInfo*>(&aClass));
}

void TkrRegisterableComponent::rcUnregister(const os::ClassInfo& aClass) noexcept {
    std::lock_guard guard(gRegistryLock);
    std::unique_ptr<os::StringList>& registry = Registry();
    if (!registry) return;
    int index = 0;
    if (registry->Find(aClass.Name(), index)) registry->Delete(index);
    // An emptied list is dropped and built again by the next registration, so a null registry
    // simply means that nothing is registered.
    if (registry->IsEmpty()) registry.reset();
}

void TkrRegisterableComponent::GetRegisteredClasses(const os::ClassInfo& aBase, os::StringList& aList) {
    os::StringList::UpdateScope update(aList);
    // Clearing comes before the null check, so an empty registry gives an empty list and not the
    // caller's old content.
    aList.Clear();
    std::lock_guard guard(gRegistryLock);
    const std::unique_ptr<os::StringList>& registry = Registry();
    if (!registry) return;
    for (int i = 0; i < registry->Count(); ++i) {
        const auto* cls = registry->ObjectAs<const os::ClassInfo>(i);
        if (cls->InheritsFrom(aBase)) aList.AddObject(registry->Strings(i), registry->Objects(i));
    }
}

const os::ClassInfo* TkrRegisterableComponent::FindRegisteredClass(std::u16string_view aClassName) {
    std::lock_guard guard(gRegistryLock);
    const std::unique_ptr<os::StringList>& registry = Registry();
    int index = 0;
    // A missing list and an unknown name both give null.
    if (!registry || !registry->Find(aClassName, index)) return nullptr;
    return registry->ObjectAs<const os::ClassInfo>(index);
}

// --- krIntToStr -------------------------------------------------------------------------------------

std::u16string krIntToStr(int64_t aValue) {
    const char16_t separator = os::DefaultFormatSettings().ThousandSeparator;
    // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude
    // 9223372036854775808 does not fit in the signed type.
    uint64_t magnitude = aValue < 0 ? 0 - static_cast<uint64_t>(aValue) : static_cast<uint64_t>(aValue);
    std::u16string reversed;
    int digits = 0;
    // The body runs at least once, so 0 gives "0".
    do {
        // Digits are produced from the right, and a separator goes in before the 4th, 7th and so
        // on. With a comma, 1234567 builds "765,432,1" and is reversed to "1,234,567", while 123
        // gets none. A zero separator turns grouping off.
        if (digits > 0 && digits % 3 == 0 && separator != 0) reversed += separator;
        reversed += static_cast<char16_t>(u'0' + magnitude % 10);
        magnitude /= 10;
        ++digits;
    } while (magnitude != 0);
    // Added last, the sign comes first after the reversal: -1000 builds "000,1-" and gives
    // "-1,000".
    if (aValue < 0) reversed += u'-';
    return std::u16string(reversed.rbegin(), reversed.rend());
}

}  // namespace kr
