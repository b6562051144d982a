#pragma once
// The engine's platform interface: the hooks through which the engine reaches the user-interface side
// of a program, and their non-visual implementation.
//
// Messages and utility windows. A utility window is a message target that belongs to the thread that
// created it: messages posted to it wait in that thread's message queue and reach the window's method
// when the thread dispatches them; a message sent to it from another thread waits until the owning
// thread handles it (while it waits, the sender handles messages sent to itself, so two threads that
// send to each other cannot deadlock). A thread's queue is made on first use and ends with the thread;
// sent messages still waiting then are answered with 0. Handles are never reused, so a message for a
// window that has gone is refused instead of reaching another target.
//
// Hooks. The group of eight (timer factory, message dialog, exception handler, terminate, process
// messages, default window procedure, allocate and deallocate window) is filled by
// krPlatformImplementationStart and cleared by the matching krPlatformImplementationEnd (with a use
// count). This module starts it once for the process when it is loaded. The three dialog hooks (log-on,
// server selection, journal recovery) are filled by the forms layer; while one is empty, its callers
// take their non-interactive path.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "engine/foundation/intrusive_ptr.h"
#include "platform/thread.h"

namespace kr::os {
class Event;
class StringList;
}  // namespace kr::os

namespace kr {

// --- Messages ---------------------------------------------------------------------------------------

// A message target; 0 is none.
using TkrWindowHandle = uint64_t;

struct TkrMessage {
    TkrWindowHandle Window = 0;
    uint32_t Msg = 0;
    uint64_t WParam = 0;
    int64_t LParam = 0;
    int64_t Result = 0;
};

inline constexpr uint32_t WM_NULL = 0x0000;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_USER = 0x0400;
// A utility window that receives this message through the default window procedure destroys itself.
inline constexpr uint32_t krUtilWindowDestroyMessage = 0xB021;

// The method a utility window hands its messages to; it sets Result.
using TkrWndMethod = std::function<void(TkrMessage& aMessage)>;

// Posts a message to a window's queue; false when the window does not exist.
bool krPostMessage(TkrWindowHandle aWindow, uint32_t aMsg, uint64_t aWParam = 0, int64_t aLParam = 0);
// Hands a message to a window and answers its result: directly on the owning thread, else through the
// owning thread's queue, waiting for it to be handled. An exception raised by the window's method is
// raised again in the sender. 0 when the window does not exist (or goes away before it answered).
int64_t krSendMessage(TkrWindowHandle aWindow, uint32_t aMsg, uint64_t aWParam = 0, int64_t aLParam = 0);
// Posts a message without window to a thread's queue; false when that thread has no queue.
bool krPostThreadMessage(os::ThreadId aThread, uint32_t aMsg, uint64_t aWParam = 0, int64_t aLParam = 0);
// Posts WM_QUIT with the exit code to the calling thread's queue.
void krPostQuitMessage(int32_t aExitCode = 0);
// Handles the messages sent to the calling thread, then takes the next posted message (removing it when
// aRemove); false when there is none.
bool krPeekMessage(TkrMessage& aMessage, bool aRemove = true);
// Blocks until a message is posted or sent to the calling thread (sent ones are handled meanwhile).
void krWaitMessage();
// Hands a posted message to its window's method (or the default window procedure) and answers the
// result; messages without window, or for a window that has gone, answer 0.
int64_t krDispatchMessage(TkrMessage& aMessage);
// Handles every message sent to the calling thread; answers how many there were.
int krProcessSentMessages();

// --- Main thread and synchronisation ----------------------------------------------------------------

// The thread that ran the program's start-up code.
os::ThreadId krMainThreadID() noexcept;
bool krIsMainThread() noexcept;
// On the main thread calls aMethod directly; on any other thread has the main thread call it (when it
// handles its messages or waits in one of the engine's waits) and waits for it. An exception of aMethod
// is raised again in the caller.
void krSynchronize(const std::function<void()>& aMethod);

// Waits up to aTimeoutMs (os::INFINITE: without limit) for aWaitable to become signalled. On the main
// thread the wait also wakes for messages sent to it (and synchronise calls) and handles them, then waits
// on until the time-out has passed in all; on other threads it is a plain wait. True when aWaitable was
// signalled.
bool krWaitHandlingSentMessages(os::Event& aWaitable, uint32_t aTimeoutMs);
// The same on any thread: a thread that has a message queue handles the messages sent to it meanwhile.
bool krMsgWaitFor(os::Event& aWaitable, uint32_t aTimeoutMs);

// --- Timers -----------------------------------------------------------------------------------------

using TkrTimerEvent = std::function<void()>;

// A timer whose events arrive on the thread that created it, when that thread handles its messages.
// It runs while it is enabled, its interval is above 0 and an event is assigned; ticks that find the
// previous one not yet handled are dropped.
class IkrTimer : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{4C8E2A71-93D5-4F0B-A6E1-2D7B5C90F318}");
    virtual bool GetEnabled() = 0;
    virtual void SetEnabled(bool aValue) = 0;
    virtual uint32_t GetInterval() = 0;
    virtual void SetInterval(uint32_t aValue) = 0;
    virtual TkrTimerEvent GetOnTimer() = 0;
    virtual void SetOnTimer(TkrTimerEvent aValue) = 0;

  protected:
    ~IkrTimer() = default;
};

// --- Message dialogs --------------------------------------------------------------------------------

// The platform's dialog kinds, buttons and modal results.
enum TkrMsgDlgType : uint8_t { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TkrMsgDlgBtn : uint8_t {
    mbYes,
    mbNo,
    mbOK,
    mbCancel,
    mbAbort,
    mbRetry,
    mbIgnore,
    mbAll,
    mbNoToAll,
    mbYesToAll,
    mbHelp
};
using TkrMsgDlgButtons = uint32_t;  // bit i = button i
enum TkrModalResult : int32_t {
    mrNone = 0,
    mrOk = 1,
    mrCancel = 2,
    mrAbort = 3,
    mrRetry = 4,
    mrIgnore = 5,
    mrYes = 6,
    mrNo = 7,
    mrClose = 8,
    mrHelp = 9,
    mrTryAgain = 10,
    mrContinue = 11,
    mrAll = 12,
    mrNoToAll = 13,
    mrYesToAll = 14
};

// The mappings of the message-dialog hook: kind 0..3 to warning, error, information, confirmation and
// anything else to custom; button bits 0..10 one to one (other bits dropped); the modal result to the
// engine's answer Yes 0, No 1, OK 2, Cancel 3, Abort 4, Retry 5, Ignore 6, All 7, NoToAll 8, YesToAll 9,
// anything else 10.
TkrMsgDlgType krMsgDlgTypeOfKind(int32_t aKind) noexcept;
TkrMsgDlgButtons krMsgDlgButtonsOfBits(uint32_t aBits) noexcept;
int32_t krMsgDlgAnswerOfResult(int32_t aModalResult) noexcept;

// Shows a message dialog and answers the modal result. The forms layer installs one; without it the
// non-visual presenter writes the text to the standard error stream and answers mrNone.
using TkrMessageDialogPresenter = int32_t (*)(std::u16string_view aText, TkrMsgDlgType aType,
                                              TkrMsgDlgButtons aButtons, int32_t aHelpContext);
void krSetMessageDialogPresenter(TkrMessageDialogPresenter aPresenter) noexcept;

// --- The hooks --------------------------------------------------------------------------------------

enum TkrJournalState : uint8_t { jsComplete = 0, jsIncomplete = 1, jsTrash = 2, jsSkipping = 3 };

using TkrCreateTimerHook = Ref<IkrTimer> (*)();
// (text, kind, button bits, help context) -> the engine's answer (see krMsgDlgAnswerOfResult).
using TkrMessageDlgHook = int32_t (*)(std::u16string_view aText, int32_t aKind, uint32_t aButtons,
                                      int32_t aHelpContext);
using TkrHandleExceptionHook = void (*)(std::exception_ptr aException);
using TkrTerminateHook = void (*)();
using TkrProcessMessagesHook = void (*)();
using TkrDefWindowProcHook = int64_t (*)(TkrMessage& aMessage);
// A new utility window of the calling thread; with a method, its messages go to it.
using TkrAllocateWindowHook = TkrWindowHandle (*)(TkrWndMethod aMethod);
using TkrDeallocateWindowHook = void (*)(TkrWindowHandle aWindow);
// User name and password in and out; true on OK.
using TkrLogOnDialogHook = bool (*)(std::u16string& aUserName, std::u16string& aPassword);
// The names to choose from; the chosen name out; true on OK.
using TkrPickServerDialogHook = bool (*)(const os::StringList& aNames, std::u16string& aName);
// (state, alias, path, file name, error text) -> true to commit (jsComplete), false to roll back.
using TkrJournalDialogHook = bool (*)(TkrJournalState aState, std::u16string_view aAlias,
                                      std::u16string_view aPath, std::u16string_view aFileName,
                                      std::u16string_view aErrorText);

struct TkrPlatformHooks {
    std::atomic<TkrCreateTimerHook> CreateTimer{nullptr};
    std::atomic<TkrMessageDlgHook> MessageDlg{nullptr};
    std::atomic<TkrHandleExceptionHook> HandleException{nullptr};
    std::atomic<TkrTerminateHook> Terminate{nullptr};
    std::atomic<TkrProcessMessagesHook> ProcessMessages{nullptr};
    std::atomic<TkrDefWindowProcHook> DefWindowProc{nullptr};
    std::atomic<TkrAllocateWindowHook> AllocateWindow{nullptr};
    std::atomic<TkrDeallocateWindowHook> DeallocateWindow{nullptr};
    std::atomic<TkrLogOnDialogHook> LogOnDialog{nullptr};
    std::atomic<TkrPickServerDialogHook> PickServerDialog{nullptr};
    std::atomic<TkrJournalDialogHook> JournalDialog{nullptr};
};

// The process's hooks.
TkrPlatformHooks& krPlatformHooks() noexcept;

// Fills the group of eight on the first call; the matching last end clears it.
void krPlatformImplementationStart();
void krPlatformImplementationEnd();

// --- The non-visual implementation ------------------------------------------------------------------

// A new utility window of the calling thread (see the hook above).
TkrWindowHandle krCreateUtilWindow(TkrWndMethod aMethod);
// Unbinds the window's method and destroys the window through the default window procedure. Nothing
// for a window that does not exist.
void krDestroyUtilWindow(TkrWindowHandle aWindow);
// The default window procedure: krUtilWindowDestroyMessage destroys the window and answers 0, every
// other message answers 0.
int64_t krDefaultWindowProc(TkrMessage& aMessage);
bool krUtilWindowExists(TkrWindowHandle aWindow) noexcept;

// The application calls: shows an exception on the standard error stream; marks the application
// terminated and posts WM_QUIT to the main thread; handles every pending message of the calling thread
// (a WM_QUIT taken on the main thread marks the application terminated).
void krApplicationHandleException(std::exception_ptr aException);
void krApplicationTerminate();
void krApplicationProcessMessages();
bool krApplicationTerminated() noexcept;

// A new timer of the calling thread: enabled, interval 1000 ms, running once its event is assigned.
Ref<IkrTimer> krCreateTimer();

}  // namespace kr
