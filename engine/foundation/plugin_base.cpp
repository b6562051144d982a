#include "engine/foundation/plugin_base.h"

#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "platform/clock.h"
#include "platform/string_list.h"
#include "platform/thread.h"

namespace kr {

namespace {
constexpr std::u16string_view kPluginUnit = u"krPluginBase";
}

// --- TkrBasePluginEngine ----------------------------------------------------------------------------

TkrBasePluginEngine::TkrBasePluginEngine(os::Component* aOwner) : TkrBasePlugin(aOwner) {
    SetDisplayCategory(u"Plugins");
}

void TkrBasePluginEngine::bpeSetSession(TkrStateComponent* aSession) {
    if (!bpeIsRemote()) krAssertionFailure(kPluginUnit, __LINE__);
    if (aSession == bpeSession) return;
    scCheckInactive();
    krcRemoveDependingOn(bpeSession);
    bpeSession = aSession;
    krcAddDependingOn(aSession);
}

IkrSessionRequests* TkrBasePluginEngine::SessionRequests() const {
    return dynamic_cast<IkrSessionRequests*>(bpeSession);
}

void TkrBasePluginEngine::krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) {
    TkrBasePlugin::krcNotification(aSender, aOp, aParam);
    if (aOp == krn_Destroy && aSender != nullptr && aSender == bpeSession) {
        scSetActive(false);
        bpeSession = nullptr;
    }
}

bool TkrBasePluginEngine::scIsStateParent(TkrComponent* aComponent) {
    if (bpeIsRemote() && aComponent != nullptr && aComponent == bpeSession) return true;
    return TkrBasePlugin::scIsStateParent(aComponent);
}

void TkrBasePluginEngine::scInitializing() {
    TkrBasePlugin::scInitializing();
    if (!bpeIsRemote()) return;
    if (bpeSession == nullptr) krcError(u"No Session assigend");
    if (SessionRequests() == nullptr) krcError(u"The Session must support IkrSessionRequests");
}

uint32_t TkrBasePluginEngine::bpeProcessRequest(TkrMsgID aMsgID, const void* aRequestData,
                                                int32_t aRequestDataLen, void* aReply, int32_t* aReplyLen,
                                                TkrReplyType aReplyType, int32_t aThreadPriority) {
    if (!bpeIsRemote()) krAssertionFailure(kPluginUnit, __LINE__);
    IkrSessionRequests* requests = SessionRequests();
    if (requests == nullptr) return DBIERR_SERVERNOTFOUND;
    return requests->ProcessRequest(this, aThreadPriority, aMsgID, bpeTimeout, aRequestData, aRequestDataLen,
                                    aReply, aReplyLen, aReplyType);
}

uint32_t TkrBasePluginEngine::bpeProcessStreamedRequest(TkrMsgID aMsgID, TkrMemoryStream& aRequest,
                                                        os::Stream* aReply) {
    int32_t replyLen = 0;
    return bpeProcessRequest(aMsgID, aRequest.Memory(), aRequest.Size32(), aReply, &replyLen, krrtStream,
                             os::GetThreadPriority(os::CurrentThreadId()));
}

std::unique_ptr<TkrRequestWriter> TkrBasePluginEngine::CreateRequest() {
    return std::make_unique<TkrRequestWriter>(
        [this](TkrMsgID aMsgID, TkrMemoryStream& aRequest, os::Stream* aReply) {
            return bpeProcessStreamedRequest(aMsgID, aRequest, aReply);
        });
}

// --- Class registries -------------------------------------------------------------------------------

namespace detail {

namespace {
// Registries change while modules start and end; lookups only read. One lock serves every family.
std::mutex gClassRegistriesLock;
}  // namespace

void MissingFamilyRegistry(std::u16string_view aUnit) { krAssertionFailure(aUnit, __LINE__); }

void RegisterClassIn(TkrClassRegistry& aRegistry, const os::ClassInfo& aClass, std::u16string_view aName) {
    std::lock_guard guard(gClassRegistriesLock);
    const bool created = !aRegistry;
    if (created) aRegistry = std::make_unique<os::StringList>(true, os::dupError, false);
    try {
        aRegistry->AddObject(std::u16string(aName.empty() ? aClass.Name() : aName),
                             const_cast<os::ClassInfo*>(&aClass));
    } catch (...) {
        if (created) aRegistry.reset();
        throw;
    }
}

void UnregisterClassIn(TkrClassRegistry& aRegistry, const os::ClassInfo& aClass) noexcept {
    std::lock_guard guard(gClassRegistriesLock);
    if (!aRegistry) return;
    for (int i = aRegistry->Count() - 1; i >= 0; --i)
        if (aRegistry->Objects(i) == &aClass) aRegistry->Delete(i);
    if (aRegistry->IsEmpty()) aRegistry.reset();
}

const os::ClassInfo* FindClassIn(const TkrClassRegistry& aRegistry, std::u16string_view aName) {
    std::lock_guard guard(gClassRegistriesLock);
    int index = 0;
    if (!aRegistry || !aRegistry->Find(aName, index)) return nullptr;
    return aRegistry->ObjectAs<const os::ClassInfo>(index);
}

void GetClassesIn(const TkrClassRegistry& aRegistry, os::StringList& aList, bool aIncludeAliases) {
    os::StringList::UpdateScope update(aList);
    aList.Clear();
    std::lock_guard guard(gClassRegistriesLock);
    if (!aRegistry) return;
    for (int i = 0; i < aRegistry->Count(); ++i)
        aList.AddObject(aRegistry->Strings(i), aRegistry->Objects(i));
    if (aIncludeAliases) return;
    for (int i = aList.Count() - 1; i >= 0; --i)
        if (!os::CaseFoldEquals(aList[i], aList.ObjectAs<const os::ClassInfo>(i)->Name())) aList.Delete(i);
}

}  // namespace detail

// --- Session notifications --------------------------------------------------------------------------

class TkrSessionNotifierItem {
  public:
    TkrSessionNotifierItem(TkrSessionNotifications* aParent, Ref<IkrSessionNotifier> aNotifier,
                           uint64_t aNumber)
        : sniTickCount(os::TickCount()),
          sniParent(aParent),
          sniNotifier(std::move(aNotifier)),
          sniNumber(aNumber) {}

    // Releases the notifier and unlinks the item under the parent's lock.
    ~TkrSessionNotifierItem() {
        sniTickCount = 0;
        sniNotifier = nullptr;
        std::lock_guard guard(sniParent->snPadlock);
        sniParent->Unlink(this);
    }

    uint32_t sniTickCount;
    TkrSessionNotifications* sniParent;
    TkrSessionNotifierItem* sniNext = nullptr;
    TkrSessionNotifierItem* sniPrev = nullptr;
    Ref<IkrSessionNotifier> sniNotifier;
    const uint64_t sniNumber;
};

TkrSessionNotifications::~TkrSessionNotifications() { Disconnected(); }

IInterface* TkrSessionNotifications::ioFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrSessionNotifications::IID) return static_cast<IkrSessionNotifications*>(this);
    return TkrAggregatableObject::ioFindInterface(aIID);
}

void TkrSessionNotifications::Append(TkrSessionNotifierItem* aItem) {
    aItem->sniPrev = snTail;
    aItem->sniNext = nullptr;
    if (snTail != nullptr) snTail->sniNext = aItem;
    snTail = aItem;
    if (snHead == nullptr) snHead = aItem;
}

void TkrSessionNotifications::Unlink(TkrSessionNotifierItem* aItem) noexcept {
    snLive.erase(aItem->sniNumber);
    if (aItem->sniNext != nullptr)
        aItem->sniNext->sniPrev = aItem->sniPrev;
    else if (snTail == aItem)
        snTail = aItem->sniPrev;
    if (aItem->sniPrev != nullptr)
        aItem->sniPrev->sniNext = aItem->sniNext;
    else if (snHead == aItem)
        snHead = aItem->sniNext;
    aItem->sniNext = nullptr;
    aItem->sniPrev = nullptr;
}

TkrNotifierID TkrSessionNotifications::AddNotifier(const Ref<IkrSessionNotifier>& aNotifier) {
    if (!aNotifier) return TkrNotifierID{};
    std::lock_guard guard(snPadlock);
    const uint64_t number = snNextItem++;
    auto item = std::make_unique<TkrSessionNotifierItem>(this, aNotifier, number);
    snLive.emplace(number, item.get());
    Append(item.release());
    return TkrNotifierID{reinterpret_cast<uint64_t>(this), number};
}

void TkrSessionNotifications::RemoveNotifier(const TkrNotifierID& aID) {
    if (aID.Notifications != reinterpret_cast<uint64_t>(this)) return;
    std::unique_ptr<TkrSessionNotifierItem> item;
    {
        std::lock_guard guard(snPadlock);
        auto found = snLive.find(aID.Item);
        if (found == snLive.end()) return;
        item.reset(found->second);
        snLive.erase(found);  // no other caller can take it from here on
    }
}

void TkrSessionNotifications::Disconnected() {
    for (;;) {
        std::unique_ptr<TkrSessionNotifierItem> item;
        {
            std::lock_guard guard(snPadlock);
            if (snHead == nullptr) return;
            item.reset(snHead);
            snLive.erase(item->sniNumber);  // RemoveNotifier leaves it alone while it is told
        }
        item->sniTickCount = 0;
        try {
            item->sniNotifier->Disconnected();
        } catch (...) {
            // One notifier's failure must not keep the others from being told.
        }
    }
}

int32_t TkrSessionNotifications::Count() {
    std::lock_guard guard(snPadlock);
    return static_cast<int32_t>(snLive.size());
}

}  // namespace kr
