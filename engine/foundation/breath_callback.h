#pragma once
// The per-thread "breath" callback: long-running work calls krInvokeBreathCallback at intervals so
// that the thread's owner (a transport serving requests) can do its periodic duties.
namespace kr {

struct TkrBreathCallback {
    void (*Routine)(void* aObject) = nullptr;
    void* Object = nullptr;
};

// Installs the callback for the calling thread. A thread that already has one, or a callback without
// a routine, is an assertion failure (krllSync, lines 638 and 640).
void krBeginBreathCallback(const TkrBreathCallback& aCallback);
// Removes it; an assertion failure (krllSync, line 645) when none is installed.
void krEndBreathCallback();
// Calls the thread's callback when one is installed.
void krInvokeBreathCallback();
// Whether the calling thread has a callback installed.
bool krBreathCallbackInstalled() noexcept;

}  // namespace kr
