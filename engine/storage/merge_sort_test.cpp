#include "engine/storage/merge_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/dictionary/key_engine_test_support.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/storage/cache_test_support.h"
#include "engine/storage/deadline.h"

namespace kr::test {
namespace {

using testing::Buffer;
using testing::KeyFixture;

// What the sort did with its runs, in order: "+n" a run n was made, "=n:c" run n was finished with c
// records, "-n" run n was freed.
class RecordingRunSpace : public TkrSortRunSpace {
  public:
    explicit RecordingRunSpace(const std::filesystem::path& aDir) : fInner(aDir) {}

    std::unique_ptr<TkrSortRunTable> CreateRunTable(const TkrDataDictionary& aDict, uint32_t aRecLen,
                                                    uint32_t aTimeout) override {
        const int id = ++fRuns;
        Log.push_back("+" + std::to_string(id));
        return std::make_unique<Run>(*this, id, fInner.CreateRunTable(aDict, aRecLen, aTimeout));
    }
    TkrBaseTempStorage* Storage() const { return fInner.Storage(); }

    std::vector<std::string> Log;
    // The insert with this number (counted over all runs, from 1) answers FailCode.
    int FailAtInsert = 0;
    uint32_t FailCode = 0;

  private:
    class Run : public TkrSortRunTable {
      public:
        Run(RecordingRunSpace& aSpace, int aId, std::unique_ptr<TkrSortRunTable> aInner)
            : fSpace(aSpace), fId(aId), fInner(std::move(aInner)) {}
        ~Run() override { fSpace.Log.push_back("-" + std::to_string(fId)); }
        uint32_t RecordInsert(const uint8_t* aData) override {
            if (++fSpace.fInserts == fSpace.FailAtInsert) return fSpace.FailCode;
            return fInner->RecordInsert(aData);
        }
        uint32_t SetToBegin() override {
            if (!fFinished)
                fSpace.Log.push_back("=" + std::to_string(fId) + ":" + std::to_string(RecordCount()));
            fFinished = true;
            return fInner->SetToBegin();
        }
        uint32_t RecordGetNext(const uint8_t*& aRecord) override { return fInner->RecordGetNext(aRecord); }
        uint64_t RecordCount() const override { return fInner->RecordCount(); }

      private:
        RecordingRunSpace& fSpace;
        int fId;
        std::unique_ptr<TkrSortRunTable> fInner;
        bool fFinished = false;
    };

    TkrTempStorageSortRunSpace fInner;
    int fRuns = 0;
    int fInserts = 0;
};

// Records (Key Int32, Name ShortString(aNameUnits), Serial Int32) sorted by Name, then Key.
class MergeSortTest : public ::testing::Test {
  protected:
    MergeSortTest() { krSetThreadDeadline(0, true); }

    void Define(int32_t aNameUnits = 20) {
        Dict.AddField(u"Key", krtInt32);
        Dict.AddField(u"Name", krtShortString, aNameUnits);
        Dict.AddField(u"Serial", krtInt32);
        TkrCompKeyDescriptor& key = Dict.AddCompKey();
        Dict.AddKeyField(key, u"Name");
        Dict.AddKeyField(key, u"Key");
        Index = &Dict.Dictionary.IndicesDescriptor()->IndexDescriptor(
            Dict.Dictionary.IndicesDescriptor()->IndexCount() - 1);
        Engine = std::make_unique<TkrMergeSortEngine>(Runs, Dict.Dictionary, *Index);
    }

    Buffer Record(int32_t aKey, const std::u16string& aName, int32_t aSerial) {
        return Dict.Record({aKey, aName, aSerial});
    }
    int32_t KeyOf(const uint8_t* aRecord) {
        return Dict.Fields().GetFieldByIndexAsVariant(aRecord, 0).AsInt32();
    }
    int32_t SerialOf(const uint8_t* aRecord) {
        return Dict.Fields().GetFieldByIndexAsVariant(aRecord, 2).AsInt32();
    }

    // aCount records with keys drawn from 0 .. aDistinct - 1 and names from the key; Serial numbers them.
    std::vector<Buffer> PutRandom(uint32_t aCount, int32_t aDistinct) {
        std::mt19937 random(7);
        std::vector<Buffer> records;
        records.reserve(aCount);
        for (uint32_t i = 0; i < aCount; ++i) {
            const int32_t key = static_cast<int32_t>(random() % static_cast<uint32_t>(aDistinct));
            records.push_back(Record(key, u"n" + std::u16string(1, static_cast<char16_t>(u'a' + key % 26)),
                                     static_cast<int32_t>(i)));
            EXPECT_EQ(0u, Engine->Put(records.back().data()));
        }
        return records;
    }

    // Reads everything with Get: each record in order, and every record put exactly once.
    void ExpectAllInOrder(const std::vector<Buffer>& aPut) {
        Buffer record(Engine->RecLen());
        std::vector<bool> seen(aPut.size());
        Buffer last;
        size_t count = 0;
        while (Engine->Get(record.data()) == 0) {
            if (!last.empty()) {
                ASSERT_LE(Engine->KeyEngine().CompareRecord(last.data(), record.data()), 0);
            }
            const int32_t serial = SerialOf(record.data());
            ASSERT_FALSE(seen.at(static_cast<size_t>(serial)));
            seen[static_cast<size_t>(serial)] = true;
            ASSERT_EQ(0,
                      std::memcmp(aPut[static_cast<size_t>(serial)].data(), record.data(), Engine->RecLen()));
            last = record;
            ++count;
        }
        EXPECT_EQ(aPut.size(), count);
        EXPECT_EQ(DBIERR_EOF, Engine->Get(record.data()));
    }

    TempFolder Folder;
    RecordingRunSpace Runs{Folder.Path()};
    KeyFixture Dict;
    TkrIndexDescriptor* Index = nullptr;
    std::unique_ptr<TkrMergeSortEngine> Engine;
};

TEST_F(MergeSortTest, SlotsAreRecordsRoundedUpTo16Bytes) {
    // Record length = fields rounded up to 4, plus one 32-bit null bitmap word.
    struct Case {
        int Int32Fields;
        uint32_t RecLen, RecLenBuf;
    } const cases[] = {{1, 8, 16}, {3, 16, 16}, {4, 20, 32}, {7, 32, 32}, {8, 36, 48}};
    for (const Case& c : cases) {
        KeyFixture fixture;
        for (int i = 0; i < c.Int32Fields; ++i)
            fixture.AddField(u"F" + std::u16string(1, static_cast<char16_t>(u'0' + i)), krtInt32);
        fixture.AddKeyField(fixture.AddCompKey(), u"F0");
        const TkrMainIndicesDescriptor& indices = *fixture.Dictionary.IndicesDescriptor();
        TkrMergeSortEngine engine(Runs, fixture.Dictionary,
                                  indices.IndexDescriptor(indices.IndexCount() - 1));
        EXPECT_EQ(c.RecLen, engine.RecLen()) << c.Int32Fields;
        EXPECT_EQ(c.RecLenBuf, engine.RecLenBuf()) << c.Int32Fields;
        EXPECT_EQ(1048576u / c.RecLenBuf, engine.MaxRecCount()) << c.Int32Fields;
        // The sort's own dictionaries: one index (the sort index), and none.
        EXPECT_EQ(1, engine.Dict().IndicesDescriptor()->IndexCount());
        EXPECT_EQ(nullptr, engine.DictNoIdx().IndicesDescriptor());
    }
}

TEST_F(MergeSortTest, ABufferFullStaysInMemoryAndOneMoreWritesARun) {
    Define();
    const uint32_t max = Engine->MaxRecCount();
    std::vector<Buffer> put = PutRandom(max, 1000);
    EXPECT_EQ(0u, Engine->RunCount());
    EXPECT_TRUE(Runs.Log.empty());
    const Buffer extra = Record(5, u"extra", static_cast<int32_t>(max));
    ASSERT_EQ(0u, Engine->Put(extra.data()));
    EXPECT_EQ(1u, Engine->RunCount());
    EXPECT_EQ((std::vector<std::string>{"+1", "=1:" + std::to_string(max)}), Runs.Log);
    put.push_back(extra);
    ExpectAllInOrder(put);
    // Two runs merged: both were read to their end and gave every block back.
    EXPECT_EQ(0, Runs.Storage()->InUse());
    EXPECT_EQ(0u, Engine->RunCount());
}

TEST_F(MergeSortTest, ElevenRunsMergeFivePlusFiveLeavingThree) {
    Define(200);  // large slots keep the record count small
    const uint32_t max = Engine->MaxRecCount();
    const std::vector<Buffer> put = PutRandom(11 * max, 5000);
    EXPECT_EQ(10u, Engine->RunCount());  // the eleventh is still the buffer
    Runs.Log.clear();

    Buffer first(Engine->RecLen());
    ASSERT_EQ(0u, Engine->Get(first.data()));
    const std::string m = std::to_string(max), m5 = std::to_string(5 * max);
    // The buffer becomes run 11; runs 1-5 merge into run 12, runs 6-10 into run 13; 11, 12 and 13 are the
    // final merge.
    const std::vector<std::string> expected = {"+11", "=11:" + m, "+12",       "-1",       "-2", "-3",
                                               "-4",  "-5",       "=12:" + m5, "+13",      "-6", "-7",
                                               "-8",  "-9",       "-10",       "=13:" + m5};
    ASSERT_EQ(expected.size() + 0, Runs.Log.size());
    // Within a pass the runs leave in the order they run out: compare as sets between the markers.
    auto sorted = [](std::vector<std::string> aPart) {
        std::sort(aPart.begin(), aPart.end());
        return aPart;
    };
    EXPECT_EQ(std::vector<std::string>(expected.begin(), expected.begin() + 3),
              std::vector<std::string>(Runs.Log.begin(), Runs.Log.begin() + 3));
    EXPECT_EQ(sorted({expected.begin() + 3, expected.begin() + 8}),
              sorted({Runs.Log.begin() + 3, Runs.Log.begin() + 8}));
    EXPECT_EQ(std::vector<std::string>(expected.begin() + 8, expected.begin() + 10),
              std::vector<std::string>(Runs.Log.begin() + 8, Runs.Log.begin() + 10));
    EXPECT_EQ(sorted({expected.begin() + 10, expected.begin() + 15}),
              sorted({Runs.Log.begin() + 10, Runs.Log.begin() + 15}));
    EXPECT_EQ(expected.back(), Runs.Log.back());
    EXPECT_EQ(3u, Engine->RunCount());

    // Everything comes out in order (the first record taken above included).
    Buffer record(Engine->RecLen());
    Buffer previous = first;
    std::vector<bool> seen(put.size());
    seen[static_cast<size_t>(SerialOf(first.data()))] = true;
    size_t count = 1;
    while (Engine->Get(record.data()) == 0) {
        ASSERT_LE(Engine->KeyEngine().CompareRecord(previous.data(), record.data()), 0);
        const auto serial = static_cast<size_t>(SerialOf(record.data()));
        ASSERT_FALSE(seen.at(serial));
        seen[serial] = true;
        ASSERT_EQ(0, std::memcmp(put[serial].data(), record.data(), Engine->RecLen()));
        previous = record;
        ++count;
    }
    EXPECT_EQ(put.size(), count);
    EXPECT_EQ(0u, Engine->RunCount());
    EXPECT_EQ(0, Runs.Storage()->InUse());
}

TEST_F(MergeSortTest, NothingPutReadsAsEndOfTableAndPutAfterReadingIsRefused) {
    Define();
    EXPECT_EQ(krspEmpty, Engine->State());
    EXPECT_EQ(DBIERR_EOF, Engine->Get(nullptr));
    EXPECT_EQ(DBIERR_EOF, Engine->Get(nullptr));
    EXPECT_FALSE(Engine->Iterate(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(krspGetting, Engine->State());
    const Buffer record = Record(1, u"a", 0);
    EXPECT_THROW(Engine->Put(record.data()), EAssertionFailed);
}

TEST_F(MergeSortTest, OrdersByTheIndexWithNullsAndDescendingFields) {
    Dict.AddField(u"Key", krtInt32);
    Dict.AddField(u"Name", krtShortString, 10);
    Dict.AddField(u"Serial", krtInt32);
    TkrCompKeyDescriptor& key = Dict.AddCompKey();
    Dict.AddKeyField(key, u"Name", false);  // descending, nulls first
    Dict.AddKeyField(key, u"Key");
    const TkrMainIndicesDescriptor& indices = *Dict.Dictionary.IndicesDescriptor();
    TkrMergeSortEngine engine(Runs, Dict.Dictionary, indices.IndexDescriptor(indices.IndexCount() - 1));
    const std::vector<Buffer> records = {Dict.Record({2, u"b", 0}), Dict.Record({1, os::Variant::Null(), 1}),
                                         Dict.Record({1, u"c", 2}), Dict.Record({1, u"b", 3}),
                                         Dict.Record({0, u"a", 4})};
    for (const Buffer& r : records) ASSERT_EQ(0u, engine.Put(r.data()));
    std::vector<int32_t> serials;
    Buffer out(engine.RecLen());
    while (engine.Get(out.data()) == 0) serials.push_back(SerialOf(out.data()));
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 0, 4}), serials);
}

// Collects what an iteration hands out; stops at record StopAt (1-based) of the call.
struct Collector {
    explicit Collector(const TkrFieldsDescriptor* aFields) : Fields(aFields) {}
    const TkrFieldsDescriptor* Fields;
    std::vector<int32_t> Keys;
    std::vector<bool> Changed;
    bool* KeyChanged = nullptr;
    size_t StopAt = 0;
    static TkrRecordIteratorResult Iterator(void* aCookie, int64_t aRefNr, const uint8_t* aRecord);
};

class MergeSortIterateTest : public MergeSortTest, public ::testing::WithParamInterface<bool> {};

TkrRecordIteratorResult Collector::Iterator(void* aCookie, int64_t aRefNr, const uint8_t* aRecord) {
    auto& c = *static_cast<Collector*>(aCookie);
    EXPECT_EQ(0, aRefNr);
    c.Keys.push_back(c.Fields->GetFieldByIndexAsVariant(aRecord, 0).AsInt32());
    if (c.KeyChanged != nullptr) c.Changed.push_back(*c.KeyChanged);
    return c.Keys.size() == c.StopAt ? rirStop : rirContinue;
}

// From the buffer (false) and from runs (true): the key-changed flags, IterateSameKey groups, and a stop.
TEST_P(MergeSortIterateTest, IteratesGroupsOfEqualKeys) {
    Define(GetParam() ? 200 : 20);
    // Keys 0..39, each as often as (key % 3) + 3, under one name so that the key alone orders.
    std::vector<Buffer> put;
    const uint32_t copies =
        GetParam() ? (Engine->MaxRecCount() * 3) / 160 + 1 : 1;  // enough for several runs
    int32_t serial = 0;
    for (uint32_t round = 0; round < copies; ++round)
        for (int32_t k = 39; k >= 0; --k)
            for (int32_t n = 0; n < k % 3 + 3; ++n) {
                put.push_back(Record(k, u"same", serial++));
                ASSERT_EQ(0u, Engine->Put(put.back().data()));
            }
    EXPECT_EQ(GetParam(), Engine->RunCount() > 0);
    const auto groupSize = [&](int32_t k) { return static_cast<size_t>((k % 3) + 3) * copies; };

    // One group per call of IterateSameKey, for the first three keys.
    for (int32_t k = 0; k < 3; ++k) {
        Collector c{&Dict.Fields()};
        ASSERT_TRUE(Engine->IterateSameKey(nullptr, &Collector::Iterator, &c));
        EXPECT_EQ(std::vector<int32_t>(groupSize(k), k), c.Keys) << k;
    }
    // Stopping on the second record of key 3 consumes it; the next group call hands out the rest of key 3.
    Collector stopped{&Dict.Fields()};
    stopped.StopAt = 2;
    EXPECT_FALSE(Engine->IterateSameKey(nullptr, &Collector::Iterator, &stopped));
    Collector rest{&Dict.Fields()};
    Buffer target(Engine->RecLen());
    uint8_t* data = target.data();
    ASSERT_TRUE(Engine->IterateSameKey(&data, &Collector::Iterator, &rest));
    EXPECT_EQ(data, target.data());  // copied into the caller's buffer
    EXPECT_EQ(std::vector<int32_t>(groupSize(3) - 2, 3), rest.Keys);
    EXPECT_EQ(3, KeyOf(target.data()));

    // Iterate the rest with key-changed flags: set exactly where the key changes (and on the first record
    // of a call from runs; from the buffer it compares with the record before).
    bool changed = false;
    Collector all{&Dict.Fields()};
    all.KeyChanged = &changed;
    uint8_t* pointer = nullptr;
    ASSERT_TRUE(Engine->Iterate(&pointer, &changed, &Collector::Iterator, &all));
    EXPECT_NE(nullptr, pointer);  // pointed at the records handed out
    size_t expected = 0;
    for (int32_t k = 4; k < 40; ++k) expected += groupSize(k);
    ASSERT_EQ(expected, all.Keys.size());
    for (size_t i = 0; i < all.Keys.size(); ++i) {
        const bool differs = i == 0 ? true : all.Keys[i] != all.Keys[i - 1];
        EXPECT_EQ(differs, all.Changed[i]) << i;
    }
    EXPECT_FALSE(Engine->Iterate(nullptr, nullptr, &Collector::Iterator, &all));
    EXPECT_EQ(DBIERR_EOF, Engine->Get(nullptr));
}

INSTANTIATE_TEST_SUITE_P(FromBufferAndRuns, MergeSortIterateTest, ::testing::Values(false, true));

TEST_F(MergeSortTest, TheFirstRecordOfTheSortCountsAsChangedFromTheBuffer) {
    Define();
    const Buffer a = Record(1, u"x", 0), b = Record(1, u"x", 1);
    ASSERT_EQ(0u, Engine->Put(a.data()));
    ASSERT_EQ(0u, Engine->Put(b.data()));
    ASSERT_EQ(0u, Engine->Get(nullptr));
    bool changed = true;
    Collector c{&Dict.Fields()};
    c.KeyChanged = &changed;
    ASSERT_TRUE(Engine->Iterate(nullptr, &changed, &Collector::Iterator, &c));
    // The second record, compared with the first that Get took.
    EXPECT_EQ(std::vector<bool>{false}, c.Changed);
}

TEST_F(MergeSortTest, RunErrorsAreReturnedByPutAndRaisedWhileMerging) {
    Define(200);
    const uint32_t max = Engine->MaxRecCount();
    Runs.FailCode = 9999;
    Runs.FailAtInsert = 3;
    std::vector<Buffer> put = PutRandom(max, 100);
    const Buffer extra = Record(1, u"x", static_cast<int32_t>(max));
    EXPECT_EQ(9999u, Engine->Put(extra.data()));
    EXPECT_EQ(0u, Engine->RunCount());  // the failed run was freed
    EXPECT_EQ("-1", Runs.Log.back());
    // The next put writes the run again and succeeds.
    ASSERT_EQ(0u, Engine->Put(extra.data()));
    EXPECT_EQ(1u, Engine->RunCount());
    // A failure while the buffer is written as the last run raises.
    Runs.FailAtInsert = static_cast<int>(max) + 4;  // 3 tried, max written, then the last run
    try {
        Engine->Get(nullptr);
        FAIL() << "no exception";
    } catch (const EkrMergeSortEngineException& e) {
        EXPECT_EQ(9999u, e.GetErrorCode());
    }
}

TEST_F(MergeSortTest, SortingChecksTheThreadsDeadline) {
    Define();
    PutRandom(5000, 5000);
    krThreadCancelFlag()->store(true);
    try {
        Engine->Get(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const EkrServerException& e) {
        EXPECT_EQ(DBIERR_KR_GENERALTIMEOUT, e.GetErrorCode());
    }
    krThreadCancelFlag()->store(false);
}

TEST_F(MergeSortTest, TheDefaultClassIsTheMergeSortUnlessAnotherIsSet) {
    EXPECT_EQ(krMergeSortEngineClass(), krDefaultSortEngineClass());
    static const TkrSortEngineClass other{u"Other", nullptr};
    krSetDefaultSortEngineClass(&other);
    EXPECT_EQ(&other, krDefaultSortEngineClass());
    krSetDefaultSortEngineClass(nullptr);
    EXPECT_EQ(u"TkrMergeSortEngine", krDefaultSortEngineClass()->ClassName);
    Define();
    auto engine = krDefaultSortEngineClass()->Create(Runs, Dict.Dictionary, *Index);
    EXPECT_NE(nullptr, dynamic_cast<TkrMergeSortEngine*>(engine.get()));
}

}  // namespace
}  // namespace kr::test
