#include "engine/storage/deadline.h"

#include <time.h>

#include <cstdint>

#include "engine/foundation/assertions.h"
#include "engine/foundation/breath_callback.h"
#include "engine/foundation/deadline_hooks.h"
#include "engine/foundation/errors.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace kr {

namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
constexpr int32_t kNothingSaved = INT32_MIN;

struct TkrThreadDeadlineState {
    int64_t tdDeadline = 0;    // tick at which the current operation must end; 0 = never set
    bool tdUnlimited = false;  // no limit applies (tdDeadline is then not a time)
    int32_t tdHoldCount = 0;
    int64_t tdLastBreath = 0;
    std::atomic<bool> tdCancelled{false};
    int32_t tdReductionNesting = 0;
    bool tdReductionPending = false;
    int64_t tdReductionStart = 0;
    int32_t tdSavedPriority = kNothingSaved;
    int32_t tdReducedPriority = 0;
};

thread_local TkrThreadDeadlineState tState;

// Every public operation sets a deadline, so the clock is read once per call: the coarse monotonic clock
// costs a fraction of the precise one and moves in steps of the kernel's tick (a few milliseconds), well
// inside the 10 ms the checks keep in hand.
uint64_t MonotonicTicks() noexcept {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return os::TickCount64();
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

std::atomic<TkrTickSource> gTickSource{&MonotonicTicks};

int64_t Now() { return static_cast<int64_t>(gTickSource.load(std::memory_order_relaxed)()); }

void ApplyReduction(TkrThreadDeadlineState& s) {
    s.tdReductionPending = false;
    const os::ThreadId self = os::CurrentThreadId();
    s.tdSavedPriority = os::GetThreadPriority(self);
    os::SetThreadPriority(self, s.tdReducedPriority);
}

void ApplyDueReduction(TkrThreadDeadlineState& s, int64_t aNow) {
    if (s.tdReductionPending && s.tdReductionStart < aNow) ApplyReduction(s);
}

}  // namespace

uint64_t krDeadlineTicks() noexcept { return gTickSource.load(std::memory_order_relaxed)(); }

TkrTickSource krSetDeadlineTickSource(TkrTickSource aSource) {
    return gTickSource.exchange(aSource != nullptr ? aSource : &MonotonicTicks);
}

void krSetThreadDeadline(uint32_t aMilliseconds, bool aForce) {
    TkrThreadDeadlineState& s = tState;
    if (s.tdHoldCount >= 1 && !aForce) return;
    s.tdUnlimited = aMilliseconds == 0 || aMilliseconds == kNoLimit;
    s.tdDeadline = s.tdUnlimited ? 0 : Now() + aMilliseconds;
}

uint32_t krThreadDeadline() {
    const TkrThreadDeadlineState& s = tState;
    return s.tdUnlimited ? kNoLimit : static_cast<uint32_t>(s.tdDeadline);
}

void krHoldThreadDeadline() { ++tState.tdHoldCount; }

void krReleaseDeadlineHold() {
    if (--tState.tdHoldCount < 0) krAssertionFailure(u"krsrTimeoutHandling", __LINE__);
}

std::atomic<bool>* krThreadCancelFlag() { return &tState.tdCancelled; }

void krCheckThreadDeadline() {
    TkrThreadDeadlineState& s = tState;
    // Without a limit, a breath callback or a pending priority reduction nothing here depends on the
    // time: the common unlimited check reads no clock.
    const bool timed = !s.tdUnlimited || s.tdReductionPending || krBreathCallbackInstalled();
    int64_t now = 0;
    if (timed) {
        now = Now();
        if (s.tdLastBreath + 1000 < now) {
            krInvokeBreathCallback();
            now = Now();
            s.tdLastBreath = now;
        } else if (s.tdLastBreath > now) {
            s.tdLastBreath = now;
        }
    }
    if (s.tdCancelled.load(std::memory_order_relaxed)) {
        throw EkrServerException(DBIERR_KR_GENERALTIMEOUT, u"Processing cancelled");
    }
    if (!timed) return;
    if (!s.tdUnlimited && (s.tdDeadline < now || s.tdDeadline - now < 10)) {
        throw EkrServerException(DBIERR_KR_GENERALTIMEOUT);
    }
    ApplyDueReduction(s, now);
}

uint32_t krThreadTimeLeft() {
    TkrThreadDeadlineState& s = tState;
    if (s.tdCancelled.load(std::memory_order_relaxed)) return 1;
    // A deadline never set (0) also means no limit here, as the lock waits have always read it.
    if (s.tdUnlimited || s.tdDeadline == 0) return 0;
    const int64_t now = Now();
    // At the deadline itself 1, never 0: 0 would read as "no limit" to the caller.
    const uint32_t result = s.tdDeadline <= now ? 1 : static_cast<uint32_t>(s.tdDeadline - now);
    if (result > 1) ApplyDueReduction(s, now);
    return result;
}

namespace {

inline void EnterReduction(TkrThreadDeadlineState& s, uint32_t aMilliseconds, int32_t aPriority) {
    if (s.tdReductionNesting++ != 0) return;
    s.tdSavedPriority = kNothingSaved;
    if (aMilliseconds > 0 && aMilliseconds != kNoLimit) {
        s.tdReductionPending = true;
        s.tdReductionStart = Now() + aMilliseconds;
        s.tdReducedPriority = aPriority;
    } else {
        s.tdReductionPending = false;
        s.tdReductionStart = 0;
        s.tdReducedPriority = 0;
    }
}

inline void LeaveReduction(TkrThreadDeadlineState& s) {
    if (--s.tdReductionNesting > 0) return;
    if (!s.tdReductionPending && s.tdSavedPriority != kNothingSaved) {
        os::SetThreadPriority(os::CurrentThreadId(), s.tdSavedPriority);
    }
    s.tdReductionNesting = 0;
    s.tdReductionPending = false;
    s.tdReductionStart = 0;
    s.tdSavedPriority = kNothingSaved;
    s.tdReducedPriority = 0;
}

}  // namespace

void krEnterPriorityReduction(uint32_t aMilliseconds, int32_t aPriority) {
    EnterReduction(tState, aMilliseconds, aPriority);
}

void krLeavePriorityReduction() { LeaveReduction(tState); }

void krEnterHeldExecution(uint32_t aMilliseconds, int32_t aPriority) {
    TkrThreadDeadlineState& s = tState;
    ++s.tdHoldCount;
    EnterReduction(s, aMilliseconds, aPriority);
}

void krLeaveHeldExecution() {
    TkrThreadDeadlineState& s = tState;
    LeaveReduction(s);
    if (--s.tdHoldCount < 0) krAssertionFailure(u"krsrTimeoutHandling", __LINE__);
}

// While this unit is loaded, code below table storage reaches the deadline through the engine-wide hooks.
namespace {
constexpr TkrDeadlineHooks kStorageDeadlineHooks{&krHoldThreadDeadline, &krReleaseDeadlineHold,
                                                 &krThreadCancelFlag};
struct DeadlineHooksInstaller {
    DeadlineHooksInstaller() { krSetDeadlineHooks(&kStorageDeadlineHooks); }
    ~DeadlineHooksInstaller() { krSetDeadlineHooks(nullptr); }
} gDeadlineHooksInstaller;
}  // namespace

}  // namespace kr
