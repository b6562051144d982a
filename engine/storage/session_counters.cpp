#include "engine/storage/session_counters.h"

namespace kr {

namespace {
thread_local TkrSessionCounterSink* tCurrentSink = nullptr;
}

TkrSessionCounterSink* krCurrentSessionCounterSink() noexcept { return tCurrentSink; }

void krSetCurrentSessionCounterSink(TkrSessionCounterSink* aSink) noexcept { tCurrentSink = aSink; }

void krCountSessionStat(TkrSessionStatsCounter aCounter, int64_t aCount) {
    if (TkrSessionCounterSink* sink = tCurrentSink) sink->AddCount(aCounter, aCount);
}

}  // namespace kr
