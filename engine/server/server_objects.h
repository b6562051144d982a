#pragma once
// The server object model: the four bases of every object a client addresses through the engine
// interface (sessions, transaction contexts, databases, cursors, statements, tasks, and the local
// engine's folders and tables).
//
// - TkrAbstractServerObject: the 32-bit remote id, the owning session, the Destroying state, the
//   close/free protocol, lookup by id, exception conversion and instance requests by name.
// - TkrExtendableServerObject: parent, name/value options inherited along the options-parent chain, the
//   security bypass counter and the chain of engine extenders with the notification of engine actions.
// - TkrLockedOptionsExtendableServerObject: the same with a lock around the option list.
// - TkrAbstractTimeoutObject: a timeout and the session lock, taken by every public option operation and
//   by Close.
//
// Ids: an object's remote id is its identifier in the registry of live objects. An id from outside is
// only ever looked up there (LookupByID), never turned into an address: an unknown id, an object of
// another class, one being destroyed or one of another session answers 9990.
//
// Life: create with krNewServerObject (construction, then AfterConstruction, where monitors attach their
// extenders and eaChildCreate / eaCreate are sent; a veto destroys the half-built object and raises).
// End with Free (or Close): BeforeDestruction (Destroying, eaDestroy, eaChildDestroy), PrepareDestroy,
// then (once the last hold is given back) the object leaves the lookups and is destroyed. Free of an
// object being destroyed does nothing; Close answers 8455.
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/foundation/errors.h"
#include "engine/foundation/intrusive_ptr.h"
#include "engine/foundation/padlock.h"
#include "engine/foundation/persistent.h"
#include "engine/server/engine_actions.h"
#include "engine/server/session_stats.h"
#include "platform/string_list.h"

namespace kr {

class TkrAbstractSession;
class TkrBaseServerEngine;
class TkrBaseEngineExtender;
class TkrServerObjectHandle;

// Splits an instance name at the first '.' into head and rest; an empty rest stands for "<Self>".
void krSplitInstanceName(std::u16string_view aName, std::u16string_view& aHead, std::u16string_view& aRest);

// The class id under which an object answers its own interfaces ("<Self>").
inline constexpr os::Guid CLSID_krAbstractServerObject =
    os::GuidLiteral("{762A2DA1-44B8-447A-8CCA-74EBEAA4E9F1}");

class IkrAbstractServerObject41100 : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{65C25198-5DDF-4807-9196-6A76BBFE6768}");
    virtual std::u16string GetEncodedExceptionData(bool aDetailed) = 0;

  protected:
    ~IkrAbstractServerObject41100() = default;
};

class TkrAbstractServerObject;

// A hold on a server object for the length of a call that reached it by its remote id (AcquireByID).
// While the hold lives the object stays in memory: a Free from another thread (a client closing its
// session over another connection) runs the object's end but leaves its destruction to the last hold
// given back. The object is Destroying by then, so its own operations refuse to work.
template <class T>
class TkrServerObjectHold {
  public:
    TkrServerObjectHold() noexcept = default;
    TkrServerObjectHold(const TkrServerObjectHold&) = delete;
    TkrServerObjectHold& operator=(const TkrServerObjectHold&) = delete;
    TkrServerObjectHold(TkrServerObjectHold&& aOther) noexcept
        : fObject(std::exchange(aOther.fObject, nullptr)) {}
    TkrServerObjectHold& operator=(TkrServerObjectHold&& aOther) noexcept {
        if (this != &aOther) {
            Reset();
            fObject = std::exchange(aOther.fObject, nullptr);
        }
        return *this;
    }
    ~TkrServerObjectHold() { Reset(); }

    T* get() const noexcept { return fObject; }
    T& operator*() const noexcept { return *fObject; }
    T* operator->() const noexcept { return fObject; }
    explicit operator bool() const noexcept { return fObject != nullptr; }
    void Reset() noexcept;

  private:
    friend class TkrAbstractServerObject;
    T* fObject = nullptr;
};

class TkrAbstractServerObject : public TkrLifetimeTrackedPersistent, public IkrAbstractServerObject41100 {
    KR_OS_CLASS(TkrAbstractServerObject, TkrLifetimeTrackedPersistent)

  public:
    explicit TkrAbstractServerObject(TkrAbstractSession* aSession);
    TkrAbstractServerObject(const TkrAbstractServerObject&) = delete;
    TkrAbstractServerObject& operator=(const TkrAbstractServerObject&) = delete;

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override;
    int32_t AddRef() noexcept override { return -1; }
    int32_t Release() noexcept override { return -1; }

    // Runs once the object is fully constructed (krNewServerObject calls it); raising ends the object.
    virtual void AfterConstruction() {}
    // Ends the object's life unless it is already being destroyed.
    void Free();

    TkrBaseID RemoteID() { return asoGetRemoteID(); }
    TkrAbstractSession* Session() const noexcept { return asoSession; }
    bool Destroying() const noexcept { return asoDestroying.load(std::memory_order_acquire); }
    int32_t MinVersion() { return asoGetMinVersion(); }
    TkrServerThreadPriority RemoteThreadPriority() { return asoGetRemoteThreadPriority(); }
    void SetRemoteThreadPriority(TkrServerThreadPriority aValue) { asoSetRemoteThreadPriority(aValue); }

    virtual TkrBaseID asoGetRemoteID() { return asoRemoteID; }
    virtual TkrServerThreadPriority asoGetRemoteThreadPriority() { return 0; }
    virtual void asoSetRemoteThreadPriority(TkrServerThreadPriority aValue) { (void)aValue; }
    // The session's MinVersion; without a session the thread's minimum protocol version.
    virtual int32_t asoGetMinVersion();
    // S_OK when aClassID is the self class id and the object supports aIID; else E_NOINTERFACE.
    virtual os::HRESULT asoCreateInstance(const os::Guid& aClassID, IInterface* aOuter, const os::Guid& aIID,
                                          Ref<IInterface>& aInterface);
    virtual TkrBaseServerEngine* asoGetServerEngine() { return nullptr; }
    // The server engine's conversion of the exception (15521 and friends without an engine).
    virtual uint32_t asoConvertException(const std::exception_ptr& aException);
    virtual void PrepareDestroy() {}
    // 0 for nullptr; 8455 for an object being destroyed; else frees it (an exception while freeing
    // becomes the answer).
    virtual uint32_t Close();
    // Routes a request for an interface to the object named relative to this one ("<Self>",
    // "<Session>", "<Extenders>", the prefixes of the engine classes, else the server engine).
    virtual os::HRESULT CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID,
                                          IInterface* aOuter, const os::Guid& aIID,
                                          Ref<IInterface>& aInterface);

    // The object of class T with remote id aBaseID in session aSessionID (0 for sessions themselves),
    // or 9990 and nullptr. Nothing keeps the object: the caller makes sure that it cannot go meanwhile
    // (as its session's lock does for the objects that share it).
    template <class T>
    static uint32_t LookupByID(TkrSessionID aSessionID, TkrBaseID aBaseID, T*& aBase) {
        void* found = nullptr;
        const uint32_t result = asoLookup(aSessionID, aBaseID, found, &asoAs<T>, false);
        aBase = static_cast<T*>(found);
        return result;
    }
    // As LookupByID, with a hold on the object taken before the registry lets go of it (see
    // TkrServerObjectHold).
    template <class T>
    static uint32_t AcquireByID(TkrSessionID aSessionID, TkrBaseID aBaseID, TkrServerObjectHold<T>& aHold) {
        aHold = TkrServerObjectHold<T>();
        void* found = nullptr;
        const uint32_t result = asoLookup(aSessionID, aBaseID, found, &asoAs<T>, true);
        aHold.fObject = static_cast<T*>(found);
        return result;
    }

    // Takes a hold on the object: false once its end has been asked for. Callers make sure the object
    // cannot go meanwhile (as the registry's lock does).
    bool asoHold() noexcept;
    // Gives a hold back; the last one out after a Free ends the object.
    void asoLetGo() noexcept;

    // "ExceptionData" container filled by GetExceptionData, encoded for the thread's minimum version.
    std::u16string GetEncodedExceptionData(bool aDetailed) override;
    // "Destroying".
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

    // The destroy flag: while set, destruction also stores true into the Boolean it points to. Code that
    // calls out while holding an object the call may destroy points it at a local flag (see
    // TkrDestroyGuard).
    std::atomic<bool>* asoDestroyFlag = nullptr;

  protected:
    ~TkrAbstractServerObject() override;
    // Sets Destroying and the destroy flag, then PrepareDestroy.
    virtual void BeforeDestruction();
    // The last step of Free: destroys the object. A session may hand its end to the last thread out.
    virtual void asoDestroyInstance() { delete this; }
    // Takes the object out of the lookups, then asoDestroyInstance.
    void asoEnd();
    // Marks the object as destroying (the first step of every BeforeDestruction); false when it already was.
    bool asoMarkDestroying() noexcept;
    // Answers the object for its own interfaces.
    IInterface* ptFindInterface(const os::Guid& aIID) noexcept override;

  private:
    // The object as a T (nullptr for another class), taken while the registry keeps the object.
    using ClassCast = void* (*)(TkrAbstractServerObject*);
    template <class T>
    static void* asoAs(TkrAbstractServerObject* aObject) {
        return dynamic_cast<T*>(aObject);
    }
    static uint32_t asoLookup(TkrSessionID aSessionID, TkrBaseID aBaseID, void*& aFound, ClassCast aCast,
                              bool aHold);

    // The holds in progress, with kEndAsked once Free has run and left the end to the last hold.
    static constexpr uint32_t kEndAsked = 0x80000000u;
    std::atomic<uint32_t> asoHolds{0};
    std::atomic<bool> asoDestroying{false};
    TkrAbstractSession* asoSession;
    // The object's entry in the registry of live objects; its identifier is the remote id.
    TkrOwned<TkrServerObjectHandle> asoHandle;
    TkrBaseID asoRemoteID = 0;
    bool asoRegistered = true;  // the handle is in the registry (asoEnd takes it out)
};

template <class T>
void TkrServerObjectHold<T>::Reset() noexcept {
    if (T* object = std::exchange(fObject, nullptr)) object->asoLetGo();
}

// Keeps watch over an object across a call out of the engine that may destroy it.
class TkrDestroyGuard {
  public:
    explicit TkrDestroyGuard(TkrAbstractServerObject& aObject) noexcept
        : fObject(aObject), fSaved(aObject.asoDestroyFlag) {
        aObject.asoDestroyFlag = &fDestroyed;
    }
    // When the object survived, its flag pointer is restored; when it went, an outer watcher learns it.
    ~TkrDestroyGuard() {
        if (!fDestroyed.load())
            fObject.asoDestroyFlag = fSaved;
        else if (fSaved != nullptr)
            fSaved->store(true);
    }
    bool Destroyed() const noexcept { return fDestroyed.load(); }

  private:
    TkrAbstractServerObject& fObject;
    std::atomic<bool>* fSaved;
    std::atomic<bool> fDestroyed{false};
};

class TkrExtendableServerObject : public TkrAbstractServerObject {
    KR_OS_CLASS(TkrExtendableServerObject, TkrAbstractServerObject)

  public:
    // The owning session is aParent when that is a session, else aParent's session.
    explicit TkrExtendableServerObject(TkrExtendableServerObject* aParent);
    // For sessions: no parent, no session.
    TkrExtendableServerObject(std::nullptr_t, TkrAbstractSession* aSession);

    // Informs the monitors (when esoInformMonitors), then eaChildCreate to the parent's extenders and,
    // when that passed, eaCreate to the own; a non-zero answer raises the engine's exception class.
    void AfterConstruction() override;

    TkrExtendableServerObject* Parent() const noexcept { return esoParent; }

    virtual bool esoInformMonitors() { return true; }
    virtual TkrExtendableServerObject* esoGetOptionsParent() { return esoParent; }
    virtual uint32_t esoOptionClear(std::u16string_view aName);
    virtual uint32_t esoOptionSet(std::u16string_view aName, std::u16string_view aValue);
    virtual void esoOptionChanged(std::u16string_view aName, std::u16string_view aValue) {
        (void)aName;
        (void)aValue;
    }
    virtual uint32_t esoOptionGet(std::u16string_view aName, std::u16string& aValue);
    virtual uint32_t esoOptionGetParent(std::u16string_view aName, std::u16string& aValue);
    virtual uint32_t esoOptionGetEffective(std::u16string_view aName, std::u16string& aValue);
    virtual uint32_t esoOptionList(os::StringList& aList);
    virtual uint32_t esoOptionListParent(os::StringList& aList);
    virtual uint32_t esoOptionListEffective(os::StringList& aList);
    virtual uint32_t esoOptionListMerge(os::StringList& aList, const os::StringList& aParentList);
    // Asks the attached extenders in chain order; the first S_OK wins.
    virtual os::HRESULT esoCreateInstance(const os::Guid& aClassID, IInterface* aOuter, const os::Guid& aIID,
                                          Ref<IInterface>& aInterface);

    virtual uint32_t OptionClear(std::u16string_view aName) { return esoOptionClear(aName); }
    virtual uint32_t OptionSet(std::u16string_view aName, std::u16string_view aValue) {
        return esoOptionSet(aName, aValue);
    }
    virtual uint32_t OptionGet(std::u16string_view aName, std::u16string& aValue) {
        aValue.clear();
        return esoOptionGet(aName, aValue);
    }
    virtual uint32_t OptionGetEffective(std::u16string_view aName, std::u16string& aValue) {
        aValue.clear();
        return esoOptionGetEffective(aName, aValue);
    }
    virtual uint32_t OptionList(os::StringList& aList) { return esoOptionList(aList); }
    virtual uint32_t OptionListEffective(os::StringList& aList) { return esoOptionListEffective(aList); }

    // Tells the extenders that asked for aAction, in attach order; the first non-zero answer (an
    // extender's exception converted) stops the walk and is the answer. An action no extender asked for
    // costs no call (most objects have no extenders at all).
    uint32_t NotifyExtenders(TkrEngineAction aAction, bool aBefore, TkrNotifyArgs aArgs = {}) {
        if (!krHasEngineAction(esoExtendersActions.load(), aAction)) return 0;
        return NotifyAskingExtenders(aAction, aBefore, aArgs);
    }

    os::HRESULT CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID, IInterface* aOuter,
                                  const os::Guid& aIID, Ref<IInterface>& aInterface) override;
    TkrBaseServerEngine* asoGetServerEngine() override;
    // Extenders see PrepareDestroy after the object.
    void PrepareDestroy() override;
    // The inherited values, then "Options".
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

    void BeginIgnoreSecurity() noexcept { esoIgnoreSecurity.fetch_add(1); }
    void EndIgnoreSecurity() noexcept { esoIgnoreSecurity.fetch_sub(1); }
    // True inside a bypass of this object or of any parent.
    bool IgnoreSecurity() const noexcept;

    // The first attached extender of class T, or nullptr.
    template <class T>
    T* GetExtenderOfType() {
        T* found = nullptr;
        ForEachExtender([&](TkrBaseEngineExtender* aExtender) {
            if (found == nullptr) found = dynamic_cast<T*>(aExtender);
        });
        return found;
    }
    // The actions any extender ever attached asked for.
    TkrEngineActions ExtendersActions() const noexcept { return esoExtendersActions.load(); }
    int32_t ExtenderCount();

  protected:
    ~TkrExtendableServerObject() override;
    // Destroying, eaDestroy to the own extenders, eaChildDestroy to the parent's, then the base step.
    void BeforeDestruction() override;
    // The own option lines; callers hold whatever lock guards them.
    os::StringList* esoOptionLines() noexcept { return esoOptions.get(); }
    // False while the object holds no option line; readable without the lock that guards the lines.
    bool esoHoldsOptions() const noexcept { return esoOptionsHeld.load(std::memory_order_acquire); }

  private:
    friend class TkrBaseEngineExtender;
    friend class TkrCachedOption;  // reads esoHoldsOptions

    // Links / unlinks an extender under the extender lock (created on first attach).
    void AttachExtender(TkrBaseEngineExtender* aExtender);
    void DetachExtender(TkrBaseEngineExtender* aExtender) noexcept;
    template <class Body>
    void ForEachExtender(Body&& aBody);
    // NotifyExtenders once some extender asked for aAction.
    uint32_t NotifyAskingExtenders(TkrEngineAction aAction, bool aBefore, TkrNotifyArgs aArgs);
    // The extender lock, created by the first attach on any thread (nullptr before).
    TkrPadlock* ExtendersLock() noexcept {
        return std::atomic_ref<TkrPadlock*>(esoExtendersLock).load(std::memory_order_acquire);
    }

    TkrExtendableServerObject* esoParent;
    TkrPadlock* esoExtendersLock = nullptr;
    std::atomic<TkrBaseEngineExtender*> esoExtendersHead{nullptr};
    TkrBaseEngineExtender* esoExtendersTail = nullptr;
    std::atomic<TkrEngineActions> esoExtendersActions{0};
    std::unique_ptr<os::StringList> esoOptions;
    std::atomic<bool> esoOptionsHeld{false};
    std::atomic<int32_t> esoIgnoreSecurity{0};
};

class TkrLockedOptionsExtendableServerObject : public TkrExtendableServerObject {
    KR_OS_CLASS(TkrLockedOptionsExtendableServerObject, TkrExtendableServerObject)

  public:
    using TkrExtendableServerObject::TkrExtendableServerObject;

    uint32_t esoOptionClear(std::u16string_view aName) override;
    uint32_t esoOptionSet(std::u16string_view aName, std::u16string_view aValue) override;
    uint32_t esoOptionGet(std::u16string_view aName, std::u16string& aValue) override;
    uint32_t esoOptionList(os::StringList& aList) override;
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

  protected:
    ~TkrLockedOptionsExtendableServerObject() override;

  private:
    TkrPadlock& OptionsLock() { return TkrPadlock::CreateAndLock(loesoOptionsLock, true); }

    TkrPadlock* loesoOptionsLock = nullptr;
};

class TkrAbstractTimeoutObject : public TkrLockedOptionsExtendableServerObject {
    KR_OS_CLASS(TkrAbstractTimeoutObject, TkrLockedOptionsExtendableServerObject)

  public:
    TkrAbstractTimeoutObject(TkrExtendableServerObject* aParent, Ref<IkrSimpleLock> aLock, uint32_t aTimeout);
    TkrAbstractTimeoutObject(std::nullptr_t, TkrAbstractSession* aSession, Ref<IkrSimpleLock> aLock,
                             uint32_t aTimeout);

    uint32_t Timeout() const noexcept { return atoTimeout.load(); }
    void SetTimeout(uint32_t aValue) { atoSetTimeout(aValue); }
    virtual void atoSetTimeout(uint32_t aValue) { atoTimeout.store(aValue); }
    // The session lock shared by all objects of the session (nullptr for none).
    IkrSimpleLock* SessionLock() const noexcept { return atoLock.get(); }

    // Under the session lock; a session is first marked permanently failed and freed outside its lock.
    // An exception from taking the lock reaches the caller.
    uint32_t Close() override;
    uint32_t OptionClear(std::u16string_view aName) override;
    uint32_t OptionSet(std::u16string_view aName, std::u16string_view aValue) override;
    uint32_t OptionGet(std::u16string_view aName, std::u16string& aValue) override;
    uint32_t OptionGetEffective(std::u16string_view aName, std::u16string& aValue) override;
    uint32_t OptionList(os::StringList& aList) override;
    uint32_t OptionListEffective(os::StringList& aList) override;
    // The inherited values, then "Timeout".
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

    // The frame of a public operation: takes the session lock, runs aBody (its exceptions converted into
    // the answer) and releases the lock with the answer, which a cancellation may change. aBody may free
    // this object (the frame holds its own reference to the lock and touches nothing of the object after
    // the body). An exception while taking the lock reaches the caller.
    template <class Body>
    uint32_t atoLocked(Body&& aBody);
    // The same for frames whose exceptions reach the caller: those of aBody pass on once the lock is
    // given back (told that the operation did not succeed).
    template <class Body>
    uint32_t atoLockedPassing(Body&& aBody);
    // atoLockedPassing for a body that neither frees this object nor changes its lock: the object's own
    // reference keeps the lock alive through the hold (and Unlock keeps itself alive for a cleanup it
    // runs), so the frame takes no reference of its own.
    template <class Body>
    uint32_t atoLockedPassingKept(Body&& aBody);

  protected:
    ~TkrAbstractTimeoutObject() override = default;
    void atoSetLock(Ref<IkrSimpleLock> aLock) { atoLock = std::move(aLock); }

    Ref<IkrSimpleLock> atoLock;

  private:
    // The frame of both: aBody under aLock (nullptr for none), touching nothing of this object.
    template <class Body>
    static uint32_t atoPassingUnder(IkrSimpleLock* aLock, Body&& aBody);

    std::atomic<uint32_t> atoTimeout;
};

template <class Body>
uint32_t TkrAbstractTimeoutObject::atoLocked(Body&& aBody) {
    Ref<IkrSimpleLock> lock = atoLock;
    uint32_t result = 0;
    if (lock) lock->Lock();
    try {
        result = aBody();
    } catch (...) {
        result = asoConvertException(std::current_exception());
    }
    if (lock) lock->Unlock(result);
    return result;
}

template <class Body>
uint32_t TkrAbstractTimeoutObject::atoLockedPassing(Body&& aBody) {
    Ref<IkrSimpleLock> lock = atoLock;
    return atoPassingUnder(lock.get(), std::forward<Body>(aBody));
}

template <class Body>
uint32_t TkrAbstractTimeoutObject::atoLockedPassingKept(Body&& aBody) {
    return atoPassingUnder(atoLock.get(), std::forward<Body>(aBody));
}

template <class Body>
uint32_t TkrAbstractTimeoutObject::atoPassingUnder(IkrSimpleLock* aLock, Body&& aBody) {
    if (aLock) aLock->Lock();
    uint32_t result = 0;
    try {
        result = aBody();
    } catch (...) {
        // Any non-zero answer tells the lock that the operation did not succeed.
        uint32_t failed = DBIERR_NOTSUPPORTED;
        if (aLock) aLock->Unlock(failed);
        throw;
    }
    if (aLock) aLock->Unlock(result);
    return result;
}

// Creates a server object, runs its AfterConstruction and answers it; when AfterConstruction raises (a
// veto), the object is freed and the exception passes on.
template <class T, class... Args>
T* krNewServerObject(Args&&... aArgs) {
    T* object = new T(std::forward<Args>(aArgs)...);
    try {
        object->AfterConstruction();
    } catch (...) {
        object->Free();
        throw;
    }
    return object;
}

}  // namespace kr
