// The cost of opening (and freeing) a writable server cursor, with the trigger monitor off and on, on a
// table with one trigger and on one without, in a database whose catalog of stored objects is on. The
// figures are microseconds per open; there is no SQLite counterpart (its writes open no cursor objects).
#include <cstdio>
#include <memory>

#include "bench/sql_bench_support.h"
#include "engine/sql/routines/trigger_firing.h"

namespace {

using namespace kr;
using namespace kr::bench;

struct TriggerSide {
    SqlEngineSide side{"kr_trigger_open_bench", 0, false, dmPersistant};
    TkrComponentOwned<TkrSqlTriggerMonitor> monitor;

    TriggerSide() {
        Run(u"CREATE TABLE t (a INT, b INT)");
        Run(u"CREATE TABLE u (a INT, b INT)");
        Run(u"CREATE TABLE log (x INT)");
        Run(u"CREATE TRIGGER ai AFTER INSERT ON t INSERT INTO log VALUES (NEW.a)");
        monitor = krNewComponent<TkrSqlTriggerMonitor>();
        monitor->SetServerEngine(side.engine.get());
        monitor->SetSqlEngine(side.sql.get());
    }
    ~TriggerSide() {
        monitor->SetActive(false);
        monitor.reset();
    }
    void Run(std::u16string_view aText) {
        TkrAbstractStatement* statement = side.Prepared(aText);
        TkrAbstractCursor* cursor = nullptr;
        OkOrAbort(statement->Exec(cursor, omReadWrite, &side.reply), "execute");
        if (cursor != nullptr) cursor->Free();
        statement->Free();
    }
};

// Made at the first benchmark, freed before the program ends (so that its folder is removed).
std::unique_ptr<TriggerSide> gSide;

TriggerSide& Side() {
    if (!gSide) gSide = std::make_unique<TriggerSide>();
    return *gSide;
}

void OpenWritable(benchmark::State& aState, const char16_t* aTable, bool aMonitor) {
    TriggerSide& side = Side();
    side.monitor->SetActive(aMonitor);
    for (auto _ : aState) {
        TkrAbstractCursor* cursor = nullptr;
        OkOrAbort(side.side.database->CursorOpen(cursor, aTable, u"", omReadWrite, smShared, 5000, false),
                  "open");
        cursor->Free();
    }
    side.monitor->SetActive(false);
}

void BM_NoTriggersMonitorOff(benchmark::State& aState) { OpenWritable(aState, u"u", false); }
void BM_NoTriggersMonitorOn(benchmark::State& aState) { OpenWritable(aState, u"u", true); }
void BM_TriggerMonitorOff(benchmark::State& aState) { OpenWritable(aState, u"t", false); }
void BM_TriggerMonitorOn(benchmark::State& aState) { OpenWritable(aState, u"t", true); }

BENCHMARK(BM_NoTriggersMonitorOff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NoTriggersMonitorOn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TriggerMonitorOff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TriggerMonitorOn)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    krSetThreadDeadline(0, true);
    krInstallSqlFieldAccess();
    const int result = RunBenchmarks(argc, argv, [] {});
    gSide.reset();
    return result;
}
