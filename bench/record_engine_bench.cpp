// The two record engines over real table files: 1,000,000 records of 100 bytes inserted in one storage
// transaction, then read back by RefNr in random order and in physical order (a scan). Prints records per
// second of each step for each engine, and the variable engine's speed as a ratio of the static one's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/storage/static_record_engine.h"
#include "engine/storage/variable_record_engine.h"

namespace {

using namespace kr;
using namespace kr::bench;

constexpr uint32_t kRecords = 1000000;
constexpr int32_t kDataBytes = 96;  // records of 100 bytes: the data and the null bitmap

// One table file with one record engine ("Static" or "Variable" with "Smart" compression).
struct Table {
    // Declaration order matters: the engine is created from the dictionary and the file, so it is
    // declared after them and destroyed before them. refs holds the RefNr of each record by
    // insertion position.
    TableFile file{"kr_record_bench", 1024};
    std::unique_ptr<TkrDataDictionary> dictionary = std::make_unique<TkrDataDictionary>();
    std::unique_ptr<TkrBaseRecordEngine> engine;
    std::vector<int64_t> refs;

    explicit Table(bool aVariable) {
        if (aVariable) {
            auto& record = static_cast<TkrHeapRecordDescriptor&>(
                dictionary->AddRecordDescriptor(&TkrHeapRecordDescriptor::ClassInfo));
            record.SetRecordEngine(u"Variable");
            record.AddHeapDescriptor().AddBlockHeapDescriptor();
            record.AddRecordCompressionDescriptor().SetRecordCompressionEngine(u"Smart");
        }
        dictionary->FieldsDescriptor().AddField(u"Data", u"", krtByteArray, kDataBytes, 0, false);
        test::TestTransaction t(file.BufferManager());
        engine = TkrBaseRecordEngine::CreateEngine(*dictionary, file.Files(), &t);
        t.Commit();
    }
};

std::unique_ptr<Table>& TheTable(bool aVariable) {
    static std::unique_ptr<Table> tables[2];
    return tables[aVariable ? 1 : 0];
}

const char* EngineName(bool aVariable) { return aVariable ? "Variable" : "Static"; }

void Report(benchmark::State& aState, const std::string& aKey, double aSeconds) {
    ReportRate(aState, aKey, kRecords, aSeconds, "records_per_second");
}

void BM_Insert(benchmark::State& aState) {
    const bool variable = aState.range(0) != 0;
    for (auto _ : aState) {
        aState.PauseTiming();
        // Drops the table of an earlier pass before the next is built, so two tables of the same
        // engine never exist at once.
        TheTable(variable).reset();
        auto table = std::make_unique<Table>(variable);
        table->refs.resize(kRecords);
        std::vector<uint8_t> record(table->engine->RecordLength());
        table->dictionary->FieldsDescriptor().InitRecord(record.data());
        aState.ResumeTiming();
        Report(aState, std::string(EngineName(variable)) + " insert", Seconds([&] {
                   test::TestTransaction t(table->file.BufferManager());
                   for (uint32_t i = 0; i < kRecords; ++i) {
                       // The record number goes into the first 4 of the 96 data bytes; the loop
                       // itself sets no others. The raw copy bypasses the field setters, so the
                       // null flag is cleared separately.
                       std::memcpy(record.data(), &i, sizeof i);
                       table->dictionary->FieldsDescriptor().SetRecordFieldNull(0, record.data(), false);
                       // AddRecord hands back the new RefNr through refs[i], which is why refs was
                       // sized beforehand.
                       table->engine->AddRecord(&t, table->refs[i], record.data());
                   }
                   // The commit is inside the timed work, so the insert rate includes its cost.
                   t.Commit();
               }));
        TheTable(variable) = std::move(table);
    }
}

void BM_ReadRandom(benchmark::State& aState) {
    const bool variable = aState.range(0) != 0;
    // Needs the table that BM_Insert stored for this engine, so that insert must have run first in
    // the same process.
    Table& table = *TheTable(variable);
    std::vector<int64_t> order = table.refs;
    // The fixed seed gives both engines the same permutation of insertion positions. Shuffling a
    // copy keeps refs in insertion order, and it happens outside the timed work.
    std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
    std::vector<uint8_t> record(table.engine->RecordLength());
    for (auto _ : aState) {
        Report(aState, std::string(EngineName(variable)) + " read by RefNr, random order", Seconds([&] {
                   for (int64_t ref : order) table.engine->ReadRecord(nullptr, ref, record.data());
               }));
        benchmark::DoNotOptimize(record.data());
    }
}

void BM_ReadPhysical(benchmark::State& aState) {
    const bool variable = aState.range(0) != 0;
    Table& table = *TheTable(variable);
    std::vector<uint8_t> buffer(table.engine->RecordLength());
    struct Count {
        uint64_t Records = 0;
        uint64_t Sum = 0;
        // The cookie is the Count passed to Iterate. Adding one byte of each record makes the
        // delivered data actually be read, and returning rirContinue every time means the callback
        // never ends the scan early.
        static TkrRecordIteratorResult On(void* aCookie, int64_t, const uint8_t* aRecord) {
            auto* c = static_cast<Count*>(aCookie);
            ++c->Records;
            c->Sum += aRecord[0];
            return rirContinue;
        }
    };
    for (auto _ : aState) {
        Count count;
        int64_t ref = 0;
        uint8_t* data = buffer.data();
        Report(aState, std::string(EngineName(variable)) + " read in physical order",
               Seconds([&] { table.engine->Iterate(nullptr, ref, &data, &Count::On, &count, nullptr); }));
        if (count.Records != kRecords) aState.SkipWithError("scan did not see every record");
        benchmark::DoNotOptimize(count.Sum);
    }
}

// Benchmarks run in the order they are registered, so both inserts fill their tables before the
// reads. Arg 0 is the static engine and 1 the variable one; a single iteration already covers a
// million records.
BENCHMARK(BM_Insert)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRandom)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPhysical)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(argc, argv, [] {
        // The 4 is the null bitmap: 96 + 4 = 100 bytes. The 1,000,000 is plain text and has to
        // change together with kRecords.
        std::printf("\nRecords per second (1,000,000 records of %d bytes):\n", kDataBytes + 4);
        for (const auto& [step, rate] : Rates()) std::printf("  %-45s %12.0f\n", step.c_str(), rate);
        // These suffixes must match the ones the benchmarks pass to Report, leading space
        // included; a key that differs is not found and its ratio line is left out.
        for (const char* step : {" insert", " read by RefNr, random order", " read in physical order"}) {
            const auto s = Rates().find(std::string("Static") + step);
            const auto v = Rates().find(std::string("Variable") + step);
            // A ratio needs both rates. 400,000 records per second against 500,000 prints 0.80, so
            // a value below 1 means the variable engine is slower.
            if (s != Rates().end() && v != Rates().end())
                std::printf("  variable / static%-28s %12.2f\n", step, v->second / s->second);
        }
        // Destroys the tables before main returns rather than during static destruction.
        TheTable(false).reset();
        TheTable(true).reset();
    });
}
