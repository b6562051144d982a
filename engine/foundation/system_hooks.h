#pragma once
// Process-wide hooks that other subsystems fill, the per-thread UI-thread flag, atomic release of
// handles and mapped views, and the small system queries of the engine.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/com_result.h"
#include "platform/system_info.h"

namespace kr {

class TkrObject;

// Prefixes of the names of kernel objects (single-instance mutexes and the like).
inline constexpr std::u16string_view sGlobalNamePrefix = u"Global\\";
inline constexpr std::u16string_view sLocalNamePrefix = u"Local\\";

// --- Hooks ------------------------------------------------------------------------------------------

// Set by the service of the server application while it exists: reports "start pending" again so that
// the service manager keeps waiting. Start-up work calls ServiceStillBusy.
using TkrServiceStillBusy = std::function<void()>;
void krSetServiceStillBusy(TkrServiceStillBusy aRoutine);
void ServiceStillBusy();

// Set by the remoting registries while they run: disconnects every remote client of the object and
// answers the COM result. Without a routine krDisconnectObject answers E_NOTIMPL.
using TkrDisconnectObject = std::function<os::HRESULT(TkrObject* aObject)>;
void krSetDisconnectObjectHook(TkrDisconnectObject aRoutine);
os::HRESULT krDisconnectObject(TkrObject* aObject);

// --- UI thread ------------------------------------------------------------------------------------

// True on the thread that ran the program's start-up code (the main thread), false elsewhere.
bool krGetIsUIThread();
// Marks the calling thread as the UI thread (programs whose main thread is not the start-up thread).
void krSetIsUIThread(bool aValue);

// --- Handles and views ------------------------------------------------------------------------------

// Each swaps the variable for its empty value first, so of several threads releasing one variable
// exactly one releases; a failed release raises the operating-system error with context "[unknown]".
// A mapped view: munmap of `aSize` bytes when the old value was not null.
void krReleaseMappedView(std::atomic<void*>& aView, size_t aSize);
// A file descriptor: closed when the old value was neither 0 nor -1; the variable becomes 0 / -1.
void krCloseHandleAndNull(std::atomic<int>& aHandle);
void krCloseAndMarkInvalid(std::atomic<int>& aHandle);

// --- System ---------------------------------------------------------------------------------------

// Privileges of a process token do not exist here: false, with errno ENOTSUP.
bool krEnableTokenPrivilege(std::u16string_view aPrivilege, bool aEnable);
// The memory status of the machine; true.
bool EmulateGlobalMemoryStatusEx(os::MemoryStatus& aStatus);
// True, with the object's class name, when aId identifies a live registered engine object; false for
// any other value (never dereferences anything).
bool krIsClassInstance(uint32_t aId, std::u16string& aClassName);

}  // namespace kr
