#pragma once
// The counters of a session's statistics that table storage adds to, and the thread's current counter
// sink. The server engine's session statistics record (engine/server/session_stats.h) is the sink: it
// makes itself the thread's current one while a thread works inside its session. Storage sits below the
// server engine, so it counts through this small interface instead of naming the record's class.
#include <cstdint>

namespace kr {

enum TkrSessionStatsCounter : uint8_t {
    sscCalls,
    sscStatements,
    sscTime,
    sscCycles,
    sscBlocksRead,
    sscBlocksWritten,
    sscTransCommit,
    sscTransRollback,
    sscTransNestedCommit,
    sscTransNestedRollback,
    sscTransDeadlock,
    sscTransCorrupted,
};
inline constexpr int krSessionStatsCounterCount = 12;

// Something that counts session statistics.
class TkrSessionCounterSink {
  public:
    // Adds aCount to the counter (under the sink's own lock).
    virtual void AddCount(TkrSessionStatsCounter aCounter, int64_t aCount) = 0;

  protected:
    ~TkrSessionCounterSink() = default;
};

// The calling thread's current sink, or nullptr.
TkrSessionCounterSink* krCurrentSessionCounterSink() noexcept;
// Makes aSink the calling thread's current sink (nullptr: none).
void krSetCurrentSessionCounterSink(TkrSessionCounterSink* aSink) noexcept;

// Adds aCount to that counter of the thread's current sink; nothing when the thread has none.
void krCountSessionStat(TkrSessionStatsCounter aCounter, int64_t aCount);

}  // namespace kr
