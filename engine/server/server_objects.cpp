/*
 * Gives server objects their identity, lifetime, extenders and options, in layers that each add
 * one of these to the layer below. An object is registered under a number through a small handle,
 * and asoLookup turns the number back into a pointer, with a hold if asked. Free marks the object,
 * runs the notifications before destruction and destroys it at once or when the last hold is given
 * back. Extenders hang on an object in a linked list and may refuse an action with a nonzero
 * result. Options missing on an object are looked up along its chain of parents. The timeout layer
 * puts a shared lock around closing and the option calls.
 */
#include "engine/server/server_objects.h"

#include <mutex>

#include "engine/foundation/errors.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/interlocked.h"
#include "engine/foundation/object_registry.h"
#include "engine/foundation/text_utils.h"
#include "engine/server/base_server_engine.h"
#include "engine/server/engine_extenders.h"
#include "engine/server/engine_interface.h"
#include "engine/server/option_cache.h"
#include "platform/string_list.h"

namespace kr {

// What the registry of live objects holds for a server object: the id is the handle's identifier.
class TkrServerObjectHandle final : public TkrLowObject {
  public:
    // The pointer back does not own the object. It can be followed only under the registry's lock,
    // because the object takes its handle out of the registry before it goes.
    explicit TkrServerObjectHandle(TkrAbstractServerObject* aObject) : Object(aObject) {}
    TkrAbstractServerObject* Object;
};

namespace {

// A null parent gives no session. Otherwise the child shares its parent's session, or gets the
// parent itself where that is the session.
TkrAbstractSession* SessionOfParent(TkrExtendableServerObject* aParent) {
    if (aParent == nullptr) return nullptr;
    // Only a session (and the objects above sessions) has no session of its own: the cast is left for
    // those.
    if (TkrAbstractSession* session = aParent->Session()) return session;
    return dynamic_cast<TkrAbstractSession*>(aParent);
}

}  // namespace

// Splits at the first dot: "<Session>.Db.T" gives "<Session>" and "Db.T". Without a dot, or with
// nothing after it, the rest becomes "<Self>", so "Db" and "Db." give the same result. Both views
// may point into aName, which must outlive them.
void krSplitInstanceName(std::u16string_view aName, std::u16string_view& aHead, std::u16string_view& aRest) {
    const size_t dot = aName.find(u'.');
    aHead = aName.substr(0, dot);
    aRest = dot == std::u16string_view::npos ? std::u16string_view() : aName.substr(dot + 1);
    if (aRest.empty()) aRest = u"<Self>";
}

// ---- TkrAbstractServerObject ----

TkrAbstractServerObject::TkrAbstractServerObject(TkrAbstractSession* aSession)
    : asoSession(aSession), asoHandle(krNew<TkrServerObjectHandle>(this)) {
    // The number returned here is what clients pass back: asoLookup goes from it to the handle and
    // from the handle to the object.
    asoRemoteID = TkrObjectRegistry::Instance().Register(asoHandle.get());
}

TkrAbstractServerObject::~TkrAbstractServerObject() {
    // The handle leaves the registry under its lock, so that a lookup in progress is done with it before
    // it goes with this object.
    if (asoRegistered) TkrObjectRegistry::Instance().Unregister(asoRemoteID);
    asoSession = nullptr;
}

os::HRESULT TkrAbstractServerObject::QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept {
    return TkrPersistent::QueryInterface(aIID, aObj);
}

IInterface* TkrAbstractServerObject::ptFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrAbstractServerObject41100::IID) return static_cast<IkrAbstractServerObject41100*>(this);
    return TkrPersistent::ptFindInterface(aIID);
}

// Returns true to one caller only: of several racing threads, exchange lets a single one see the
// old value false. That one alone passes the mark on to asoDestroyFlag, if one is set.
bool TkrAbstractServerObject::asoMarkDestroying() noexcept {
    // Both destruction steps mark the object (the extendable object's, then the base's): the second finds
    // the mark with a load and takes no locked step.
    if (asoDestroying.load(std::memory_order_acquire) || asoDestroying.exchange(true)) return false;
    if (asoDestroyFlag != nullptr) asoDestroyFlag->store(true);
    return true;
}

// Ends the object in two phases: notifications and preparation now, destruction when no hold is
// left. asoHolds is a counter with kEndAsked as an extra bit. With two holds, fetch_or returns 2
// and nothing is destroyed here; the first asoLetGo leaves kEndAsked | 1, and the second sees that
// value and calls asoEnd. The caller must not use the object after this returns.
void TkrAbstractServerObject::Free() {
    if (Destroying()) return;
    BeforeDestruction();
    // A call still holding the object destroys it when it gives its hold back.
    if ((asoHolds.fetch_or(kEndAsked, std::memory_order_acq_rel) & ~kEndAsked) == 0) asoEnd();
}

void TkrAbstractServerObject::asoEnd() {
    // Lookups find the object no more, and one in progress (under the registry's lock) is done with it
    // before its destruction begins: the handle leaves the registry here, in the one step the destructor
    // would take later.
    TkrObjectRegistry::Instance().Unregister(asoRemoteID);
    // Cleared before the destruction so that the destructor does not unregister the number a
    // second time.
    asoRegistered = false;
    asoDestroyInstance();
}

// Takes a hold unless the end has been asked for. A failed exchange reloads the value, so the bit
// is tested again before each try and no hold can slip in after Free has set it. Each true result
// needs exactly one asoLetGo.
bool TkrAbstractServerObject::asoHold() noexcept {
    uint32_t holds = asoHolds.load(std::memory_order_acquire);
    do {
        if ((holds & kEndAsked) != 0) return false;
    } while (!asoHolds.compare_exchange_weak(holds, holds + 1, std::memory_order_acq_rel));
    return true;
}

void TkrAbstractServerObject::asoLetGo() noexcept {
    // fetch_sub returns the value before the subtraction: kEndAsked | 1 means this was the last
    // hold and Free has already run. The object may be gone after this line.
    if (asoHolds.fetch_sub(1, std::memory_order_acq_rel) == (kEndAsked | 1)) asoEnd();
}

// The mark comes first, so that a Close or Free called from within the preparation finds the
// object already ending and returns without doing it again.
void TkrAbstractServerObject::BeforeDestruction() {
    asoMarkDestroying();
    TkrLifetimeTrackedPersistent::BeforeDestruction();
    PrepareDestroy();
}

// An object without a session uses the version of the calling thread.
int32_t TkrAbstractServerObject::asoGetMinVersion() {
    if (asoSession != nullptr) return asoSession->MinVersion();
    return krGetCurrentThreadKrMinVersion();
}

os::HRESULT TkrAbstractServerObject::asoCreateInstance(const os::Guid& aClassID, IInterface* aOuter,
                                                       const os::Guid& aIID, Ref<IInterface>& aInterface) {
    (void)aOuter;
    aInterface = nullptr;
    if (aClassID != CLSID_krAbstractServerObject) return os::E_NOINTERFACE;
    IInterface* raw = nullptr;
    if (QueryInterface(aIID, &raw) != os::S_OK || raw == nullptr) return os::E_NOINTERFACE;
    // QueryInterface has already counted a reference for the caller. Adopt takes it over without
    // adding another, which would never be released.
    aInterface = Ref<IInterface>::Adopt(raw);
    return os::S_OK;
}

// The engine's own conversion is preferred and gets this object only if it is extendable (null
// otherwise). Without an engine, the object itself supplies the exception data.
uint32_t TkrAbstractServerObject::asoConvertException(const std::exception_ptr& aException) {
    TkrBaseServerEngine* engine = asoGetServerEngine();
    auto* extendable = dynamic_cast<TkrExtendableServerObject*>(this);
    if (engine != nullptr) return engine->bseConvertException(aException, extendable);
    return ConvertException(aException, nullptr, static_cast<IkrExceptionData*>(this), asoGetMinVersion());
}

uint32_t TkrAbstractServerObject::Close() {
    if (Destroying()) return DBIERR_REENTERED;
    // Fetched before Free, because the object may no longer exist when an exception is converted.
    // For the same reason the handler passes nullptr rather than this object.
    TkrBaseServerEngine* engine = asoGetServerEngine();
    try {
        Free();
        return 0;
    } catch (...) {
        if (engine != nullptr) return engine->bseConvertException(std::current_exception(), nullptr);
        return ConvertException(std::current_exception());
    }
}

// Resolves a number to an object of the wanted class in the given session. An unknown class, a
// foreign session, an object being destroyed and an exception all give DBIERR_INVALIDHNDL with
// aFound null, so the caller cannot tell them apart. Without aHold, the pointer is good only as
// long as something else keeps the object; with it, the caller owes one asoLetGo.
uint32_t TkrAbstractServerObject::asoLookup(TkrSessionID aSessionID, TkrBaseID aBaseID, void*& aFound,
                                            ClassCast aCast, bool aHold) {
    aFound = nullptr;
    try {
        // Everything that reads the object, its class included, happens inside the registry's lock: once
        // it is given back, an object nobody keeps may go at any moment.
        return TkrObjectRegistry::Instance().WithObject(aBaseID, [&](TkrObject* aObject) -> uint32_t {
            auto* handle = dynamic_cast<TkrServerObjectHandle*>(aObject);
            if (handle == nullptr || handle->Object == nullptr) return DBIERR_INVALIDHNDL;
            TkrAbstractServerObject* object = handle->Object;
            if (object->Destroying()) return DBIERR_INVALIDHNDL;
            void* cast = aCast(object);
            if (cast == nullptr) return DBIERR_INVALIDHNDL;
            // An object without a session answers to session 0 only.
            const TkrSessionID session = object->Session() != nullptr ? object->Session()->RemoteID() : 0;
            if (session != aSessionID) return DBIERR_INVALIDHNDL;
            // The hold is taken last, so no later check can fail and leave it behind, and under
            // the registry's lock, so the object cannot end between the checks and the hold.
            if (aHold && !object->asoHold()) return DBIERR_INVALIDHNDL;
            aFound = cast;
            return 0;
        });
    } catch (...) {
        aFound = nullptr;
        return DBIERR_INVALIDHNDL;
    }
}

// Resolves a dotted name from left to right. "<Self>" is dropped and the rest tried on this
// object, "<Session>" passes the rest to the session, and other names go to the engine.
os::HRESULT TkrAbstractServerObject::CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID,
                                                       IInterface* aOuter, const os::Guid& aIID,
                                                       Ref<IInterface>& aInterface) {
    aInterface = nullptr;
    std::u16string_view head, rest;
    krSplitInstanceName(aName, head, rest);
    if (os::CaseFoldEquals(head, u"<Self>")) {
        // A bare "<Self>" splits into "<Self>" and "<Self>". Without this test it would call
        // itself with the same name forever.
        if (os::CaseFoldEquals(rest, u"<Self>")) return asoCreateInstance(aClassID, aOuter, aIID, aInterface);
        return CreateInstanceFor(rest, aClassID, aOuter, aIID, aInterface);
    }
    if (os::CaseFoldEquals(head, u"<Session>")) {
        TkrAbstractServerObject* session = asoSession;
        // A session has no asoSession of its own, so it stands in for itself.
        if (session == nullptr && dynamic_cast<TkrAbstractSession*>(this) != nullptr) session = this;
        if (session == nullptr) return os::E_NOINTERFACE;
        return session->CreateInstanceFor(rest, aClassID, aOuter, aIID, aInterface);
    }
    TkrBaseServerEngine* engine = asoGetServerEngine();
    if (engine == nullptr) return os::E_NOINTERFACE;
    TkrAbstractSession* session =
        asoSession != nullptr ? asoSession : dynamic_cast<TkrAbstractSession*>(this);
    // The engine gets the full name, not the rest, since the head was not used up here.
    return engine->bseCreateInstanceFor(session, aName, aClassID, aOuter, aIID, aInterface);
}

std::u16string TkrAbstractServerObject::GetEncodedExceptionData(bool aDetailed) {
    TkrBaseServerEngine* engine = asoGetServerEngine();
    const void* excluded[] = {engine};
    Ref<IkrExceptionDataContainer> container =
        krCreateExceptionDataContainer(u"ExceptionData", this, std::span<const void* const>(excluded, 1));
    GetExceptionData(*container, aDetailed);
    // Encoded for the calling thread's version, even where the object's session has one of its
    // own.
    return container->Encode(krGetCurrentThreadKrMinVersion());
}

void TkrAbstractServerObject::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrLifetimeTrackedPersistent::GetExceptionData(aContainer, aFlag);
    aContainer.AddValue(u"Destroying", Destroying());
}

// ---- TkrExtendableServerObject ----

TkrExtendableServerObject::TkrExtendableServerObject(TkrExtendableServerObject* aParent)
    : TkrAbstractServerObject(SessionOfParent(aParent)), esoParent(aParent) {}

// The nullptr argument selects an object that has a session but no parent: there is no parent to
// notify, and asoGetServerEngine as defined in this class finds no engine for it.
TkrExtendableServerObject::TkrExtendableServerObject(std::nullptr_t, TkrAbstractSession* aSession)
    : TkrAbstractServerObject(aSession), esoParent(nullptr) {}

TkrExtendableServerObject::~TkrExtendableServerObject() {
    if (esoExtendersLock != nullptr) {
        // Each extender unlinks itself (taking the same, re-entrant lock).
        std::lock_guard guard(*esoExtendersLock);
        while (TkrBaseEngineExtender* extender = esoExtendersHead.load()) delete extender;
    }
    // In a destructor a virtual call reaches this class's own asoGetServerEngine, not an override
    // further down, so the engine is found through the parent, which must still exist here.
    if (TkrBaseServerEngine* engine = asoGetServerEngine()) engine->bseInformMonitorsDestroyed(this);
    // Deleted last and outside the guard's scope, as the extenders above still take it while they
    // unlink themselves.
    delete esoExtendersLock;
}

// Announces the new object to the monitors, then to the parent's extenders, then to its own. A
// nonzero result from an extender refuses the object: it becomes an exception, and after a refusal
// by the parent's extenders the object's own are not asked.
void TkrExtendableServerObject::AfterConstruction() {
    TkrAbstractServerObject::AfterConstruction();
    if (esoInformMonitors())
        if (TkrBaseServerEngine* engine = asoGetServerEngine()) engine->bseInformMonitorsCreated(this);
    uint32_t result = 0;
    if (esoParent != nullptr) {
        const TkrNotifyArg args[] = {static_cast<os::Persistent*>(this)};
        result = esoParent->NotifyExtenders(eaChildCreate, false, args);
    }
    if (result == 0) result = NotifyExtenders(eaCreate, false);
    if (result != 0) {
        if (TkrBaseServerEngine* engine = asoGetServerEngine()) {
            engine->bseGetExceptionClass().RaiseCode(engine, result);
        }
        // Reached without an engine, or if RaiseCode returns instead of throwing.
        throw EkrBaseException(result);
    }
}

// Asks upwards from parent to parent until a class that overrides this answers; a chain that ends
// without one gives null.
TkrBaseServerEngine* TkrExtendableServerObject::asoGetServerEngine() {
    return esoParent != nullptr ? esoParent->asoGetServerEngine() : nullptr;
}

// Tells the object's own extenders first and the parent's after them, the reverse of the creation.
// The results are ignored, since destruction cannot be refused. The base call comes last because
// it runs PrepareDestroy, so extenders hear of the destruction before they are prepared for it.
void TkrExtendableServerObject::BeforeDestruction() {
    asoMarkDestroying();
    NotifyExtenders(eaDestroy, true);
    if (esoParent != nullptr) {
        const TkrNotifyArg args[] = {static_cast<os::Persistent*>(this)};
        esoParent->NotifyExtenders(eaChildDestroy, true, args);
    }
    TkrAbstractServerObject::BeforeDestruction();
}

template <class Body>
void TkrExtendableServerObject::ForEachExtender(Body&& aBody) {
    // The whole walk runs under the extenders' lock, and an object without extenders returns
    // before taking it. The body must not delete the extender it is given, because the link to the
    // next one is read after the body returns.
    TkrPadlock* lock = ExtendersLock();
    if (esoExtendersHead.load() == nullptr || lock == nullptr) return;
    std::lock_guard guard(*lock);
    for (TkrBaseEngineExtender* e = esoExtendersHead.load(); e != nullptr; e = e->beeExtendableObjectNext)
        aBody(e);
}

void TkrExtendableServerObject::PrepareDestroy() {
    TkrAbstractServerObject::PrepareDestroy();
    ForEachExtender([&](TkrBaseEngineExtender* aExtender) {
        // Each extender has its own handler, so that one failure does not keep the others from
        // being prepared. The converted code is dropped.
        try {
            aExtender->PrepareDestroy();
        } catch (...) {
            asoConvertException(std::current_exception());
        }
    });
}

int32_t TkrExtendableServerObject::ExtenderCount() {
    int32_t count = 0;
    ForEachExtender([&](TkrBaseEngineExtender*) { ++count; });
    return count;
}

void TkrExtendableServerObject::AttachExtender(TkrBaseEngineExtender* aExtender) {
    // CreateAndLock makes the lock on first use and returns it already taken, hence adopt_lock.
    // The second argument goes with the re-entrant use in the destructor.
    std::lock_guard guard(TkrPadlock::CreateAndLock(esoExtendersLock, true), std::adopt_lock);
    // Appended at the tail, so extenders are notified in the order they were attached. Its links
    // are set before the head is stored, since the head is also read without the lock.
    aExtender->beeExtendableObjectPrev = esoExtendersTail;
    aExtender->beeExtendableObjectNext = nullptr;
    if (esoExtendersTail != nullptr)
        esoExtendersTail->beeExtendableObjectNext = aExtender;
    else
        esoExtendersHead.store(aExtender);
    esoExtendersTail = aExtender;
    // The union of the actions asked for by the extenders, used as a quick test before notifying.
    // Detaching does not take bits away, so a set bit means only that some extender may want the
    // action.
    esoExtendersActions.fetch_or(aExtender->beeActions);
}

// Unlinks the extender and clears its links. One that is not in the list has null links and is
// neither head nor tail, so a second call changes nothing.
void TkrExtendableServerObject::DetachExtender(TkrBaseEngineExtender* aExtender) noexcept {
    TkrPadlock* lock = ExtendersLock();
    if (lock == nullptr) return;
    std::lock_guard guard(*lock);
    if (aExtender->beeExtendableObjectPrev != nullptr)
        aExtender->beeExtendableObjectPrev->beeExtendableObjectNext = aExtender->beeExtendableObjectNext;
    else if (esoExtendersHead.load() == aExtender)
        esoExtendersHead.store(aExtender->beeExtendableObjectNext);
    if (aExtender->beeExtendableObjectNext != nullptr)
        aExtender->beeExtendableObjectNext->beeExtendableObjectPrev = aExtender->beeExtendableObjectPrev;
    else if (esoExtendersTail == aExtender)
        esoExtendersTail = aExtender->beeExtendableObjectPrev;
    aExtender->beeExtendableObjectPrev = nullptr;
    aExtender->beeExtendableObjectNext = nullptr;
}

// Asks the extenders that want the action in turn and stops at the first nonzero result, so those
// after it hear nothing of it. An exception counts as such a result after conversion.
uint32_t TkrExtendableServerObject::NotifyAskingExtenders(TkrEngineAction aAction, bool aBefore,
                                                          TkrNotifyArgs aArgs) {
    TkrPadlock* lock = ExtendersLock();
    // No extender wanting the action means no objection: 0, without taking the lock.
    if (!krHasEngineAction(esoExtendersActions.load(), aAction) || lock == nullptr) return 0;
    try {
        std::lock_guard guard(*lock);
        for (TkrBaseEngineExtender* e = esoExtendersHead.load(); e != nullptr;
             e = e->beeExtendableObjectNext) {
            // The quick test covered the extenders together; this one decides for each.
            if (!krHasEngineAction(e->beeActions, aAction)) continue;
            uint32_t result;
            try {
                result = e->Notify(aAction, aBefore, aArgs);
            } catch (...) {
                result = asoConvertException(std::current_exception());
            }
            if (result != 0) return result;
        }
        return 0;
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
}

os::HRESULT TkrExtendableServerObject::esoCreateInstance(const os::Guid& aClassID, IInterface* aOuter,
                                                         const os::Guid& aIID, Ref<IInterface>& aInterface) {
    os::HRESULT result = os::E_NOINTERFACE;
    bool done = false;
    // The walk cannot be left early, so done makes it pass over the extenders after the first
    // success. If none succeeds, the result is that of the last one asked, or E_NOINTERFACE when
    // there are none.
    ForEachExtender([&](TkrBaseEngineExtender* aExtender) {
        if (done) return;
        result = aExtender->beeCreateInstance(aClassID, aOuter, aIID, aInterface);
        done = result == os::S_OK;
    });
    return result;
}

os::HRESULT TkrExtendableServerObject::CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID,
                                                         IInterface* aOuter, const os::Guid& aIID,
                                                         Ref<IInterface>& aInterface) {
    // The whole name must match. A longer name such as "<Extenders>.x" goes to the base class,
    // which treats it like any other head.
    if (os::CaseFoldEquals(aName, u"<Extenders>"))
        return esoCreateInstance(aClassID, aOuter, aIID, aInterface);
    return TkrAbstractServerObject::CreateInstanceFor(aName, aClassID, aOuter, aIID, aInterface);
}

// A count rather than a flag, so several requests can overlap. A request on any ancestor covers
// this object too.
bool TkrExtendableServerObject::IgnoreSecurity() const noexcept {
    if (esoIgnoreSecurity.load() > 0) return true;
    return esoParent != nullptr && esoParent->IgnoreSecurity();
}

// Stores the option, then updates what depends on it. An empty list is dropped, so esoOptions is
// null exactly when there are no options, and esoOptionsHeld repeats this for readers without the
// lock. The option cache is told before the esoOptionChanged hook, so the hook does not run ahead
// of that notice.
uint32_t TkrExtendableServerObject::esoOptionSet(std::u16string_view aName, std::u16string_view aValue) {
    if (!esoOptions) esoOptions = std::make_unique<os::StringList>();
    esoOptions->SetValue(aName, aValue);
    if (esoOptions->Count() == 0) esoOptions.reset();
    esoOptionsHeld.store(esoOptions != nullptr, std::memory_order_release);
    krOptionsChanged();
    esoOptionChanged(aName, aValue);
    return 0;
}

uint32_t TkrExtendableServerObject::esoOptionClear(std::u16string_view aName) {
    // No list and an unknown name both give -1, so clearing an option that is not set reports
    // DBIERR_OBJNOTFOUND and triggers no change notice.
    const int index = esoOptions ? esoOptions->IndexOfName(aName) : -1;
    if (index < 0) return DBIERR_OBJNOTFOUND;
    esoOptions->Delete(index);
    if (esoOptions->Count() == 0) esoOptions.reset();
    esoOptionsHeld.store(esoOptions != nullptr, std::memory_order_release);
    krOptionsChanged();
    esoOptionChanged(aName, u"");
    return 0;
}

// Looks at this object's own options only. A missing option also empties aValue, so no old value
// remains in it.
uint32_t TkrExtendableServerObject::esoOptionGet(std::u16string_view aName, std::u16string& aValue) {
    const int index = esoOptions ? esoOptions->IndexOfName(aName) : -1;
    if (index < 0) {
        aValue.clear();
        return DBIERR_OBJNOTFOUND;
    }
    aValue = std::u16string(esoOptions->ValueFromIndex(index));
    return 0;
}

uint32_t TkrExtendableServerObject::esoOptionGetParent(std::u16string_view aName, std::u16string& aValue) {
    TkrExtendableServerObject* parent = esoGetOptionsParent();
    if (parent == nullptr) return DBIERR_OBJNOTFOUND;
    return parent->esoOptionGetEffective(aName, aValue);
}

// The object's own option wins. Only DBIERR_OBJNOTFOUND moves on to the parent, which repeats the
// same search; other results, errors included, are returned as they are.
uint32_t TkrExtendableServerObject::esoOptionGetEffective(std::u16string_view aName, std::u16string& aValue) {
    const uint32_t result = esoOptionGet(aName, aValue);
    if (result != DBIERR_OBJNOTFOUND) return result;
    return esoOptionGetParent(aName, aValue);
}

uint32_t TkrExtendableServerObject::esoOptionList(os::StringList& aList) {
    aList.Clear();
    if (esoOptions) aList.AddStrings(*esoOptions);
    return 0;
}

// Without a parent this succeeds with an empty list, whereas esoOptionGetParent reports
// DBIERR_OBJNOTFOUND.
uint32_t TkrExtendableServerObject::esoOptionListParent(os::StringList& aList) {
    TkrExtendableServerObject* parent = esoGetOptionsParent();
    if (parent == nullptr) {
        aList.Clear();
        return 0;
    }
    return parent->esoOptionList(aList);
}

uint32_t TkrExtendableServerObject::esoOptionListEffective(os::StringList& aList) {
    aList.Clear();
    uint32_t result = esoOptionList(aList);
    if (result != 0) return result;
    os::StringList parentList;
    result = esoOptionListParent(parentList);
    if (result != 0) return result;
    return esoOptionListMerge(aList, parentList);
}

// Adds the parent's entries whose names are not yet in the list: own "a=1" with parent "a=2" and
// "b=3" gives "a=1" and "b=3". The caller must put the object's own options in first, as they
// would not replace the parent's.
uint32_t TkrExtendableServerObject::esoOptionListMerge(os::StringList& aList,
                                                       const os::StringList& aParentList) {
    for (int i = 0; i < aParentList.Count(); ++i) {
        const std::u16string_view name = aParentList.Names(i);
        if (aList.IndexOfName(name) < 0) aList.Add(aParentList.Strings(i));
    }
    return 0;
}

void TkrExtendableServerObject::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrAbstractServerObject::GetExceptionData(aContainer, aFlag);
    os::StringList options;
    esoOptionList(options);
    aContainer.AddValue(u"Options", options);
}

// ---- TkrLockedOptionsExtendableServerObject ----

TkrLockedOptionsExtendableServerObject::~TkrLockedOptionsExtendableServerObject() { delete loesoOptionsLock; }

// OptionsLock returns the lock already taken, hence adopt_lock here and in the methods below. The
// change notices of the base class run while it is held.
uint32_t TkrLockedOptionsExtendableServerObject::esoOptionClear(std::u16string_view aName) {
    std::lock_guard guard(OptionsLock(), std::adopt_lock);
    return TkrExtendableServerObject::esoOptionClear(aName);
}

uint32_t TkrLockedOptionsExtendableServerObject::esoOptionSet(std::u16string_view aName,
                                                              std::u16string_view aValue) {
    std::lock_guard guard(OptionsLock(), std::adopt_lock);
    return TkrExtendableServerObject::esoOptionSet(aName, aValue);
}

uint32_t TkrLockedOptionsExtendableServerObject::esoOptionGet(std::u16string_view aName,
                                                              std::u16string& aValue) {
    // Most objects of an option chain hold no options: they answer without their lock (a read racing the
    // first set is ordered before it).
    if (!esoHoldsOptions()) {
        aValue.clear();
        return DBIERR_OBJNOTFOUND;
    }
    // The base class looks for the option again under the lock, so one cleared since the test
    // above is simply not found. The guard ends with this call and is not held while a parent is
    // asked.
    std::lock_guard guard(OptionsLock(), std::adopt_lock);
    return TkrExtendableServerObject::esoOptionGet(aName, aValue);
}

uint32_t TkrLockedOptionsExtendableServerObject::esoOptionList(os::StringList& aList) {
    std::lock_guard guard(OptionsLock(), std::adopt_lock);
    return TkrExtendableServerObject::esoOptionList(aList);
}

void TkrLockedOptionsExtendableServerObject::GetExceptionData(IkrExceptionDataContainer& aContainer,
                                                              bool aFlag) {
    TkrExtendableServerObject::GetExceptionData(aContainer, aFlag);  // reads the options under the lock
}

// ---- TkrAbstractTimeoutObject ----

TkrAbstractTimeoutObject::TkrAbstractTimeoutObject(TkrExtendableServerObject* aParent,
                                                   Ref<IkrSimpleLock> aLock, uint32_t aTimeout)
    : TkrLockedOptionsExtendableServerObject(aParent), atoLock(std::move(aLock)), atoTimeout(aTimeout) {}

TkrAbstractTimeoutObject::TkrAbstractTimeoutObject(std::nullptr_t, TkrAbstractSession* aSession,
                                                   Ref<IkrSimpleLock> aLock, uint32_t aTimeout)
    : TkrLockedOptionsExtendableServerObject(nullptr, aSession),
      atoLock(std::move(aLock)),
      atoTimeout(aTimeout) {}

// Closes under the shared lock if it is usable. Without a lock, or with a permanently failed one,
// the object is freed directly, provided the caller is allowed to.
uint32_t TkrAbstractTimeoutObject::Close() {
    if (Destroying()) return DBIERR_REENTERED;
    // A reference of its own: Free may destroy this object and atoLock with it, and the lock must
    // still be there for Unlock.
    Ref<IkrSimpleLock> lock;
    if (atoLock && !atoLock->IsFailedPermanent()) {
        lock = atoLock;
    } else if (atoLock && !atoLock->HeldByCaller() && dynamic_cast<TkrAbstractSession*>(this) == nullptr) {
        // A dead session's objects are freed by its cleanup (run by the thread inside as it leaves, or
        // already run), or here by the thread inside: any other thread would pull them from under the
        // thread inside and roll its transactions back behind its back.
        return EkrBaseException::krSetMessage(DBIERR_INVALIDHNDL,
                                              u"This session has been marked as permanently failed");
    }
    TkrBaseServerEngine* engine = asoGetServerEngine();
    // Works from locals alone, since the object may be gone when it runs.
    auto convert = [&]() -> uint32_t {
        if (engine != nullptr) return engine->bseConvertException(std::current_exception(), nullptr);
        return ConvertException(std::current_exception());
    };
    if (!lock) {
        try {
            Free();
            return 0;
        } catch (...) {
            return convert();
        }
    }
    lock->Lock();
    uint32_t result = 0;
    // The class is asked before Free, while the object still exists.
    if (dynamic_cast<TkrAbstractSession*>(this) != nullptr) {
        // A session is marked dead and freed outside its own lock.
        lock->Failed(true, false);
        lock->Unlock(result);
        lock = nullptr;
        try {
            Free();
        } catch (...) {
            result = convert();
        }
        return result;
    }
    // An exception is turned into a code here so that the Unlock below is still reached. Unlock is
    // handed that code, which is then returned.
    try {
        Free();
    } catch (...) {
        result = convert();
    }
    lock->Unlock(result);
    return result;
}

// The option calls from here on wrap the base class's method of the same name in atoLocked. The
// qualified name matters: an unqualified call would come back to this method and never end.
uint32_t TkrAbstractTimeoutObject::OptionClear(std::u16string_view aName) {
    return atoLocked([&] { return TkrLockedOptionsExtendableServerObject::OptionClear(aName); });
}

uint32_t TkrAbstractTimeoutObject::OptionSet(std::u16string_view aName, std::u16string_view aValue) {
    return atoLocked([&] { return TkrLockedOptionsExtendableServerObject::OptionSet(aName, aValue); });
}

uint32_t TkrAbstractTimeoutObject::OptionGet(std::u16string_view aName, std::u16string& aValue) {
    return atoLocked([&] { return TkrLockedOptionsExtendableServerObject::OptionGet(aName, aValue); });
}

uint32_t TkrAbstractTimeoutObject::OptionGetEffective(std::u16string_view aName, std::u16string& aValue) {
    return atoLocked(
        [&] { return TkrLockedOptionsExtendableServerObject::OptionGetEffective(aName, aValue); });
}

uint32_t TkrAbstractTimeoutObject::OptionList(os::StringList& aList) {
    return atoLocked([&] { return TkrLockedOptionsExtendableServerObject::OptionList(aList); });
}

uint32_t TkrAbstractTimeoutObject::OptionListEffective(os::StringList& aList) {
    return atoLocked([&] { return TkrLockedOptionsExtendableServerObject::OptionListEffective(aList); });
}

// Collects the data without going through atoLocked; the options are guarded by their own lock
// alone.
void TkrAbstractTimeoutObject::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrLockedOptionsExtendableServerObject::GetExceptionData(aContainer, aFlag);
    aContainer.AddValue(u"Timeout", Timeout());
}

}  // namespace kr
