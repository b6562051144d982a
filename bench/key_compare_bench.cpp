// Comparisons of built index keys through the key engine, against memcmp of the same key bytes in the same
// run: 10 million comparisons each of a composite key (Int32 + ShortString(20), compared in code order)
// and of a collated text key (WideString(40) under locale 1033). Prints the time per comparison of each
// and the ratio to memcmp.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/key_engines.h"
#include "platform/variant.h"

namespace {

using namespace kr;
using namespace kr::bench;

constexpr int kKeys = 4096;  // a power of two: pairs are picked with a mask
constexpr int64_t kComparisons = 10'000'000;

// A table with one index whose built keys the benchmarks compare. Neighbouring keys share long prefixes,
// as the keys of an index page do.
struct KeySet {
    // Members are destroyed in reverse order, so the engine goes before the dictionary that holds
    // the key descriptor it was created for.
    TkrDataDictionary dictionary;
    std::unique_ptr<TkrBaseKeyEngine> engine;
    std::vector<std::vector<uint8_t>> keys;

    explicit KeySet(bool aCollated) {
        TkrFieldsDescriptor& fields = dictionary.FieldsDescriptor();
        TkrIndexDescriptor& index = dictionary.IndicesDescriptor()->AddIndex(u"Bench", 0, idNone, u"");
        auto& key = static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor());
        if (aCollated) {
            fields.AddField(u"Title", u"", krtWideString, 40, 0, false).AddLocaleDescriptor().SetLocale(1033);
            key.Add(u"Title");
        } else {
            fields.AddField(u"Group", u"", krtInt32, 0, 0, false);
            fields.AddField(u"Code", u"", krtShortString, 20, 0, false);
            key.Add(u"Group");
            key.Add(u"Code");
        }
        engine = TkrBaseKeyEngine::CreateFor(key);
        std::mt19937 random(42);
        std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()));
        for (int i = 0; i < kKeys; ++i) {
            fields.InitRecord(record.data());
            // The prefix takes 36 of the 40 characters of the collated text and leaves four random
            // letters from A to D. That allows 4^4 = 256 different texts for 4096 keys, so many
            // keys hold equal text. The composite code has a prefix of 6 and 14 random letters, so
            // repeats are rare there.
            std::u16string text = aCollated ? u"Customer account statement, quarter " : u"ORDER-";
            while (text.size() < (aCollated ? 40u : 20u)) text += static_cast<char16_t>(u'A' + random() % 4);
            if (aCollated) {
                fields.SetFieldByIndexAsVariant(record.data(), 0, os::Variant(text));
            } else {
                // Field numbers follow the order of the AddField calls: 0 is Group, 1 is Code.
                // Group is only 0 or 1, so about half the pairs tie on it and are decided by Code.
                fields.SetFieldByIndexAsVariant(record.data(), 0,
                                                os::Variant(static_cast<int>(random() % 2)));
                fields.SetFieldByIndexAsVariant(record.data(), 1, os::Variant(text));
            }
            std::vector<uint8_t> built(engine->KeyLength());
            if (engine->BuildKey(record.data(), built.data(), i, true) != 0) std::abort();
            keys.push_back(std::move(built));
        }
    }
};

// Built on the first call, then shared by the engine and memcmp benchmarks, so both compare the
// same bytes. That call comes before the timing loop starts, which keeps the building out of the
// measured time.
KeySet& Composite() {
    static KeySet keys(false);
    return keys;
}
KeySet& Collated() {
    static KeySet keys(true);
    return keys;
}

void CompareWithEngine(benchmark::State& state, KeySet& aKeys) {
    const TkrBaseKeyEngine& engine = *aKeys.engine;
    int64_t i = 0;
    int sum = 0;
    for (auto _ : state) {
        const auto& a = aKeys.keys[static_cast<size_t>(i & (kKeys - 1))];
        // The odd factor 7 visits all 4096 keys before repeating: i = 0 pairs keys 0 and 1, i = 1
        // pairs 1 and 8, and i = 585 gives 4096, which the mask wraps to 0. A key never meets
        // itself, because 6i + 1 is odd and so no multiple of 4096.
        const auto& b = aKeys.keys[static_cast<size_t>((i * 7 + 1) & (kKeys - 1))];
        sum += engine.CompareKey(a.data(), b.data());
        ++i;
    }
    // Using the sum after the loop keeps the compiler from dropping the comparisons as unused
    // work.
    benchmark::DoNotOptimize(sum);
}

void CompareWithMemcmp(benchmark::State& state, KeySet& aKeys) {
    const size_t length = aKeys.engine->KeyLength();
    int64_t i = 0;
    int sum = 0;
    for (auto _ : state) {
        const auto& a = aKeys.keys[static_cast<size_t>(i & (kKeys - 1))];
        const auto& b = aKeys.keys[static_cast<size_t>((i * 7 + 1) & (kKeys - 1))];
        const uint8_t* pa = a.data();
        const uint8_t* pb = b.data();
        // Makes the pointers opaque to the optimizer, so memcmp has to run in each round instead
        // of being worked out ahead.
        benchmark::DoNotOptimize(pa);
        benchmark::DoNotOptimize(pb);
        // memcmp may return values of any size; reduced to -1 or 1, ten million of them cannot
        // overflow the int. Equal keys count as 1.
        sum += std::memcmp(pa, pb, length) < 0 ? -1 : 1;
        ++i;
    }
    benchmark::DoNotOptimize(sum);
}

void BM_CompositeKey(benchmark::State& state) { CompareWithEngine(state, Composite()); }
void BM_CompositeMemcmp(benchmark::State& state) { CompareWithMemcmp(state, Composite()); }
void BM_CollatedKey(benchmark::State& state) { CompareWithEngine(state, Collated()); }
void BM_CollatedMemcmp(benchmark::State& state) { CompareWithMemcmp(state, Collated()); }

BENCHMARK(BM_CompositeKey)->Iterations(kComparisons);
BENCHMARK(BM_CompositeMemcmp)->Iterations(kComparisons);
BENCHMARK(BM_CollatedKey)->Iterations(kComparisons);
BENCHMARK(BM_CollatedMemcmp)->Iterations(kComparisons);

// Collects the time per comparison of each run to print the ratios at the end.
class RatioReporter : public KeepingReporter {
  public:
    void PrintRatios() const {
        PrintRatio("Int32 + ShortString(20)", "BM_CompositeKey", "BM_CompositeMemcmp");
        PrintRatio("WideString(40), locale 1033", "BM_CollatedKey", "BM_CollatedMemcmp");
    }

  protected:
    // function_name leaves out suffixes such as the iteration count, so it equals the plain names
    // PrintRatios looks up. The time is in the benchmark's own unit, nanoseconds unless Unit() is
    // set, and the printed text relies on that.
    void Keep(const Run& aRun) override { fTimes[aRun.run_name.function_name] = aRun.GetAdjustedRealTime(); }

  private:
    void PrintRatio(const char* aWhat, const std::string& aEngine, const std::string& aMemcmp) const {
        const auto engine = fTimes.find(aEngine), memcmp = fTimes.find(aMemcmp);
        // A pair is skipped when one of its runs is absent, as with a benchmark filter, and a zero
        // memcmp time never becomes a divisor. With 12 ns against 4 ns the line reports 3.0 times.
        if (engine == fTimes.end() || memcmp == fTimes.end() || memcmp->second <= 0) return;
        std::printf(
            "%s: key engine %.2f ns, memcmp %.2f ns per comparison; the engine takes %.1f times as long\n",
            aWhat, engine->second, memcmp->second, engine->second / memcmp->second);
    }

    std::map<std::string, double> fTimes;
};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return RunBenchmarks(
        argc, argv, [&] { reporter.PrintRatios(); }, &reporter);
}
