#pragma once
// Per-thread deadlines.
//
// Every request runs under a deadline that belongs to the thread doing the work. Long loops call
// krCheckThreadDeadline, which lets the thread's breath callback run at most about once a second and
// raises 15461 when the operation was cancelled or less than 10 ms are left; code that waits for locks
// asks krThreadTimeLeft how long it may wait. "No limit" is a state of its own, never a point in time.
#include <atomic>
#include <cstdint>

#include "engine/storage/storage_errors.h"

namespace kr {

// All of these act on the calling thread.

// Sets the deadline to now + aMilliseconds; 0 (and 4294967295) means no limit. While the deadline is
// held, only a forced set changes it.
void krSetThreadDeadline(uint32_t aMilliseconds, bool aForce = false);
// The low 32 bits of the deadline's tick count; 4294967295 when there is no limit, 0 when never set.
uint32_t krThreadDeadline();
// Brackets calls that would set a deadline of their own, so that the outer one stays in force.
void krHoldThreadDeadline();
// Ends a hold; more releases than holds is an assertion failure.
void krReleaseDeadlineHold();
// The thread's cancel flag: storing true cancels the thread's current work at its next check. Valid
// while the thread lives.
std::atomic<bool>* krThreadCancelFlag();
// Raises EkrServerException 15461 "Processing cancelled" when cancelled, or 15461 with the code's own
// message when the deadline has passed or less than 10 ms are left (a deadline never set counts as
// passed). Runs the thread's breath callback at most about every 1000 ms.
void krCheckThreadDeadline();
// Milliseconds left: 1 when cancelled or at or past the deadline, 0 when no limit applies.
uint32_t krThreadTimeLeft();

// Lowers the thread's priority to aPriority once aMilliseconds have passed (0 or 4294967295: never),
// armed by the outermost of nested brackets; the deadline check and krThreadTimeLeft apply it.
void krEnterPriorityReduction(uint32_t aMilliseconds, int32_t aPriority);
// Closes a bracket; closing the outermost restores the priority when the reduction was applied.
void krLeavePriorityReduction();
// An execution's frame in one call each: krHoldThreadDeadline then krEnterPriorityReduction, and
// krLeavePriorityReduction then krReleaseDeadlineHold.
void krEnterHeldExecution(uint32_t aMilliseconds, int32_t aPriority);
void krLeaveHeldExecution();

// The millisecond clock of the deadlines (the monotonic tick count). Tests replace it; answers the source
// before.
using TkrTickSource = uint64_t (*)() noexcept;
TkrTickSource krSetDeadlineTickSource(TkrTickSource aSource);
// The current tick of that clock.
uint64_t krDeadlineTicks() noexcept;

}  // namespace kr
