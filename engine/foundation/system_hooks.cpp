/*
 * Holds the process-wide hooks and the per-thread UI flag, and releases descriptors and mapped
 * views through atomic variables. Hooks are stored and copied under one mutex but run outside it.
 * Releases empty the variable first and then act on the old value, so a second release finds
 * nothing to do.
 */
#include "engine/foundation/system_hooks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "engine/foundation/exceptions.h"
#include "engine/foundation/object_registry.h"

namespace kr {

namespace {

std::mutex gHooksLock;
TkrServiceStillBusy gServiceStillBusy;
TkrDisconnectObject gDisconnectObject;

// The thread that ran static initialisation, i.e. the program's start-up code.
const std::thread::id gStartupThread = std::this_thread::get_id();
// Initialised separately in each thread, so a new thread starts with false and krSetIsUIThread
// affects only its caller.
thread_local bool tIsUIThread = std::this_thread::get_id() == gStartupThread;

// The caller runs the copy after the lock is released. A hook may thus replace a hook itself
// without deadlocking on this non-recursive mutex, and replacing it during a call leaves the
// running copy intact.
template <typename T>
T CopyHook(const T& aHook) {
    std::lock_guard<std::mutex> guard(gHooksLock);
    return aHook;
}

// If two threads release descriptor 7, one exchange yields 7 and the other yields aEmpty, so only
// one closes it. When close fails the variable is already empty, and the error is raised without a
// way to retry through it.
void CloseSwapped(std::atomic<int>& aHandle, int aEmpty) {
    int old = aHandle.exchange(aEmpty);
    if (old != 0 && old != -1 && ::close(old) != 0) krRaiseLastOSError(u"[unknown]", 0);
}

}  // namespace

void krSetServiceStillBusy(TkrServiceStillBusy aRoutine) {
    std::lock_guard<std::mutex> guard(gHooksLock);
    gServiceStillBusy = std::move(aRoutine);
}

void ServiceStillBusy() {
    TkrServiceStillBusy routine = CopyHook(gServiceStillBusy);
    if (routine) routine();
}

void krSetDisconnectObjectHook(TkrDisconnectObject aRoutine) {
    std::lock_guard<std::mutex> guard(gHooksLock);
    gDisconnectObject = std::move(aRoutine);
}

os::HRESULT krDisconnectObject(TkrObject* aObject) {
    TkrDisconnectObject routine = CopyHook(gDisconnectObject);
    return routine ? routine(aObject) : os::E_NOTIMPL;
}

bool krGetIsUIThread() { return tIsUIThread; }
void krSetIsUIThread(bool aValue) { tIsUIThread = aValue; }

// The size is not stored with the view, so the caller must pass the length that was mapped.
void krReleaseMappedView(std::atomic<void*>& aView, size_t aSize) {
    void* old = aView.exchange(nullptr);
    if (old != nullptr && ::munmap(old, aSize) != 0) krRaiseLastOSError(u"[unknown]", 0);
}

void krCloseHandleAndNull(std::atomic<int>& aHandle) { CloseSwapped(aHandle, 0); }
void krCloseAndMarkInvalid(std::atomic<int>& aHandle) { CloseSwapped(aHandle, -1); }

bool krEnableTokenPrivilege(std::u16string_view, bool) {
    errno = ENOTSUP;
    return false;
}

bool EmulateGlobalMemoryStatusEx(os::MemoryStatus& aStatus) {
    aStatus = os::GetMemoryStatus();
    return true;
}

bool krIsClassInstance(uint32_t aId, std::u16string& aClassName) {
    TkrObjectRegistry& registry = TkrObjectRegistry::Instance();
    // Counted objects are tried first, because the reference keeps the object alive while its name
    // is read. Objects that are not counted are found by the plain lookup below. When neither
    // matches, aClassName stays unchanged.
    if (Ref<TkrInterfacedObject> counted = registry.Acquire(aId)) {
        aClassName = counted->ClassName();
        return true;
    }
    if (TkrObject* object = registry.Find(aId)) {
        aClassName = object->ClassName();
        return true;
    }
    return false;
}

}  // namespace kr
