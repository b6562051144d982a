#include "engine/storage/bstar_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/dictionary/filter_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_data.h"
#include "engine/storage/index_test_support.h"
#include "engine/storage/indices_engine.h"
#include "platform/text.h"

namespace kr::test {
namespace {

using Path = TkrStaticKeyBstarTreeIndexPath;

class BstarTreeTest : public IndexFixture {
  protected:
    bool Insert(TkrBaseTransaction* aT, int64_t aValue, int64_t aRef, bool aNull = false) {
        const auto key = Key(aValue, aNull);
        return Tree().InsertKey(aT, key.data(), aRef, nullptr);
    }
    bool Delete(TkrBaseTransaction* aT, int64_t aValue, int64_t aRef, bool aNull = false) {
        const auto key = Key(aValue, aNull);
        return Tree().DeleteKey(aT, key.data(), aRef, nullptr);
    }
    // The values of a full forward walk (NextKey from an unknown position).
    std::vector<int64_t> Scan(TkrBaseTransaction* aT) {
        std::vector<int64_t> values;
        auto path = Tree().CreateIndexPath();
        while (Tree().NextKey(aT, *path, nullptr)) values.push_back(ValueOf(path->Key));
        return values;
    }
    uint32_t KeyCount(TkrBaseTransaction* aT) {
        uint32_t count = 0;
        Tree().GetKeyCount(aT, count);
        return count;
    }
    std::unique_ptr<TkrBaseIndexHeaderAccess> Header(TkrBaseTransaction* aT) {
        return Tree().CreateHeaderAccess(aT, false, false, 0, 0);
    }
    // The table of (A, B) with index ByA (duplicates) and ByB (unique) after the RefNr index.
    void BuildByAAndByB() {
        auto dictionary = std::make_unique<TkrDataDictionary>();
        dictionary->FieldsDescriptor().AddField(u"A", u"", krtInt64, 0, 0, false);
        dictionary->FieldsDescriptor().AddField(u"B", u"", krtInt64, 0, 0, false);
        static_cast<TkrCompKeyDescriptor&>(
            dictionary->IndicesDescriptor()->AddIndex(u"ByA", 0, idAll, u"").KeyDescriptor())
            .Add(u"A");
        static_cast<TkrCompKeyDescriptor&>(
            dictionary->IndicesDescriptor()->AddIndex(u"ByB", 0, idNone, u"").KeyDescriptor())
            .Add(u"B");
        BuildFrom(std::move(dictionary));
    }
    std::vector<uint8_t> RecordAB(int64_t aA, int64_t aB) {
        TkrFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
        std::vector<uint8_t> bytes(static_cast<size_t>(fields.RecordLength()));
        fields.InitRecord(bytes.data());
        fields.SetFieldByIndexAsVariant(bytes.data(), 0, os::Variant(aA));
        fields.SetFieldByIndexAsVariant(bytes.data(), 1, os::Variant(aB));
        return bytes;
    }
    // The key count of every index, as its header gives it.
    std::vector<uint32_t> KeyCounts(TkrBaseTransaction* aT) {
        std::vector<uint32_t> result;
        for (int32_t i = 0; i < Indices->IndexCount(); ++i) {
            uint32_t count = 0;
            Tree(i).GetKeyCount(aT, count);
            result.push_back(count);
        }
        return result;
    }
    // The bytes of every block of the index file, as aT sees them.
    std::vector<std::vector<uint8_t>> AllBlocks(TkrBaseTransaction* aT) {
        return VisibleBlockBytes(File, Access.get(), aT);
    }
    // Keys 1 .. 3000 (each its own RefNr); answers an active key filter that passes the multiples of 7.
    TkrBaseFilterEngine* BuildSevensOf3000() {
        Build(idNone);
        Committed([&](TkrBaseTransaction* t) {
            for (int64_t v = 1; v <= 3000; ++v) ASSERT_TRUE(Insert(t, v, v));
        });
        fSevens = std::make_unique<TkrCallbackFilterDescriptor>(
            &Tree().KeyEngine(), [](void* aKeys, const uint8_t* aKey) {
                return static_cast<TkrBaseKeyEngine*>(aKeys)->KeyAsVariant(aKey, 0).AsInt64() % 7 == 0;
            });
        fSevensFilter = TkrBaseFilterEngine::CreateFor(*fSevens, &Tree().KeyEngine());
        fSevensFilter->SetActive(true);
        return fSevensFilter.get();
    }

  private:
    std::unique_ptr<TkrCallbackFilterDescriptor> fSevens;
    std::unique_ptr<TkrBaseFilterEngine> fSevensFilter;
};

// A snapshot walks the index leaf by leaf while another thread commits inserts that grow the file: the
// walk's bound on its steps comes from the blocks the snapshot sees, not from the count the commits
// change (under ThreadSanitizer, reading the file's count was a data race), and the snapshot sees the
// keys of its start only.
TEST_F(BstarTreeTest, ASnapshotWalksWhileCommitsGrowTheFile) {
    Build(idNone);
    constexpr int64_t kKeys = 3000, kAdded = 20000;
    Committed([&](TkrBaseTransaction* t) {
        for (int64_t v = 0; v < kKeys; ++v) ASSERT_TRUE(Insert(t, v, v + 1));
    });
    std::vector<int64_t> expected(kKeys);
    std::iota(expected.begin(), expected.end(), 0);
    TestTransaction snapshot(Bm.get(), true);
    // A snapshot sees the file as it was when it first touched it: before the writer starts, also on a
    // machine with one processor, where the writer may commit before this thread walks at all.
    EXPECT_EQ(Scan(&snapshot), expected);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        // Each commit adds leaves, so that the file's used-block count changes with it.
        for (int64_t v = kKeys; v < kKeys + kAdded; v += 500)
            Committed([&](TkrBaseTransaction* t) {
                for (int64_t i = v; i < v + 500; ++i) Insert(t, i, i + 1);
            });
        writing.store(false);
    });
    int walks = 0;
    do {
        EXPECT_EQ(Scan(&snapshot), expected);
        ++walks;
    } while (writing.load());
    writer.join();
    EXPECT_GT(walks, 0);
    snapshot.Commit();
    EXPECT_EQ(Scan(nullptr).size(), static_cast<size_t>(kKeys + kAdded));
}

TEST_F(BstarTreeTest, GeometryFollowsTheKeyAndTheBlock) {
    Build(idNone);
    // 8-byte integer key: the key engine's length plus the RefNr in leaves.
    const uint32_t k = Tree().KeyEngine().KeyLength();
    const uint32_t d = k > 32 ? (k + 3) / 4 * 4 : k;
    EXPECT_EQ(d, Tree().DescKeyLength());
    EXPECT_EQ(d + 8, Tree().SizeOfLeafNodeKeyPair());
    EXPECT_EQ(d + 4, Tree().SizeOfInternalNodeKeyPair());
    EXPECT_EQ((4092 - 40) / (d + 8), Tree().MaxLeafNodeKeyCount());
    EXPECT_EQ((4092 - 44) / (d + 4), Tree().MaxInternalNodeKeyCount());
    // The RefNr index: the key is the RefNr, no pair overhead.
    EXPECT_EQ(8u, Tree(0).SizeOfLeafNodeKeyPair());
    EXPECT_EQ(12u, Tree(0).SizeOfInternalNodeKeyPair());
    EXPECT_EQ(4052u / 8, Tree(0).MaxLeafNodeKeyCount());
}

TEST_F(BstarTreeTest, TwentyByteUniqueKeysInFourKilobyteBlocks) {
    // A unique key of three required fields (8 + 8 + 4 bytes, no null bitmap): D = 20 at U = 4092 gives
    // PL 28, ML 144; PI 24, MI 168.
    auto dictionary = std::make_unique<TkrDataDictionary>();
    TkrFieldsDescriptor& fields = dictionary->FieldsDescriptor();
    fields.AddField(u"A", u"", krtInt64, 0, 0, true);
    fields.AddField(u"B", u"", krtInt64, 0, 0, true);
    fields.AddField(u"C", u"", krtInt32, 0, 0, true);
    TkrIndexDescriptor& index = dictionary->IndicesDescriptor()->AddIndex(
        u"ByABC", 0, idNone, u"", &TkrNoNullCompKeyDescriptor::ClassInfo);
    for (const char16_t* name : {u"A", u"B", u"C"})
        static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(name);
    BuildFrom(std::move(dictionary));
    ASSERT_EQ(4092u, File->fiBlockSizeBytes);
    ASSERT_EQ(20u, Tree().KeyEngine().KeyLength());
    EXPECT_EQ(20u, Tree().DescKeyLength());
    EXPECT_EQ(28u, Tree().SizeOfLeafNodeKeyPair());
    EXPECT_EQ(144u, Tree().MaxLeafNodeKeyCount());
    EXPECT_EQ(24u, Tree().SizeOfInternalNodeKeyPair());
    EXPECT_EQ(168u, Tree().MaxInternalNodeKeyCount());
    // The capacities hold in the tree: a leaf takes 144 keys before its first split, and the root takes
    // 169 children before it splits (the first insert that adds more than one page).
    std::vector<uint8_t> record(static_cast<size_t>(Dictionary->FieldsDescriptor().RecordLength()));
    std::vector<uint8_t> key(20);
    Committed([&](TkrBaseTransaction* t) {
        uint32_t pages = 0;
        for (int64_t v = 1;; ++v) {
            Dictionary->FieldsDescriptor().InitRecord(record.data());
            for (int32_t f = 0; f < 3; ++f)
                Dictionary->FieldsDescriptor().SetFieldByIndexAsVariant(record.data(), f,
                                                                        os::Variant(v * 7 + f));
            ASSERT_EQ(0u, Tree().KeyEngine().BuildKey(record.data(), key.data(), v, true));
            ASSERT_TRUE(Tree().InsertKey(t, key.data(), v, nullptr));
            const uint32_t now = Header(t)->IndexPageCount();
            if (v == 144) {
                EXPECT_EQ(1u, now);
            }
            if (v == 145) {
                EXPECT_EQ(3u, now);
            }
            if (now > pages + 1 && v > 145) {
                EXPECT_EQ(1u + 169u, pages);
                break;
            }
            pages = now;
            ASSERT_LT(v, 100000);
        }
        Tree().CheckTree(t);
    });
}

struct IntegerKeyCase {
    TkrFieldType Type;
    int64_t Low;
    int64_t High;
    bool Ascend;
    TkrNullBehaviour Nulls;
};

class BstarTreeIntegerKeyTest : public BstarTreeTest, public testing::WithParamInterface<IntegerKeyCase> {};

// Keys of one integer (or float) are searched through the integer form of the key engine; for every width,
// sign, direction and place of nulls the tree must keep the key engine's own order (CheckTree compares
// through the engine) and find and delete every key it holds. Float keys also take both zeros, both
// infinities and NaN, which the form must order as the engine does.
TEST_P(BstarTreeIntegerKeyTest, TreeKeepsTheKeyEngineOrder) {
    const IntegerKeyCase& c = GetParam();
    auto dictionary = std::make_unique<TkrDataDictionary>();
    dictionary->FieldsDescriptor().AddField(u"K", u"", c.Type, 0, 0, false);
    TkrIndexDescriptor& index = dictionary->IndicesDescriptor()->AddIndex(u"ByK", 0, idAll, u"");
    TkrKeyFieldDescriptor& field = static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"K");
    field.SetAscend(c.Ascend);
    field.SetNullBehaviour(c.Nulls);
    BuildFrom(std::move(dictionary));
    ASSERT_NE(0, Tree().KeyEngine().IntegerKeyForm().Width);
    TkrFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
    std::mt19937_64 random(c.Type);
    std::uniform_int_distribution<int64_t> values(c.Low, c.High);
    std::vector<std::vector<uint8_t>> keys;
    for (int64_t r = 1; r <= 3000; ++r) {
        std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()));
        fields.InitRecord(record.data());
        // Every tenth key null, others at the bounds of the type or equal to many more.
        const int64_t kind = r % 10;
        if (kind != 0) {
            const int64_t v = kind == 1 ? c.Low : kind == 2 ? c.High : kind == 3 ? r % 50 : values(random);
            if (c.Type == krtDouble || c.Type == krtSingle) {
                const double inf = std::numeric_limits<double>::infinity();
                const double special[] = {-inf, -0.0, 0.0, inf, std::numeric_limits<double>::quiet_NaN()};
                const double d = kind <= 2 ? special[r % 5] : static_cast<double>(v) / 8;
                fields.SetFieldByIndexAsVariant(
                    record.data(), 0,
                    c.Type == krtSingle ? os::Variant(static_cast<float>(d)) : os::Variant(d));
            } else {
                fields.SetFieldByIndexAsVariant(record.data(), 0, os::Variant(static_cast<long long>(v)));
            }
        }
        keys.emplace_back(Tree().KeyEngine().KeyLength());
        ASSERT_EQ(0u, Tree().KeyEngine().BuildKey(record.data(), keys.back().data(), r, true));
    }
    const auto refOf = [](size_t i) { return static_cast<int64_t>(i) + 1; };
    Committed([&](TkrBaseTransaction* t) {
        for (size_t i = 0; i < keys.size(); ++i)
            ASSERT_TRUE(Tree().InsertKey(t, keys[i].data(), refOf(i), nullptr));
        for (size_t i = 0; i < keys.size(); i += 7)
            EXPECT_FALSE(Tree().InsertKey(t, keys[i].data(), refOf(i), nullptr));
    });
    Tree().CheckTree(nullptr);
    for (size_t i = 0; i < keys.size(); ++i) {
        Path path(&Tree());
        ASSERT_TRUE(Tree().FindKey(nullptr, keys[i].data(), 0, 0, refOf(i), path, skaEqualFirst, nullptr));
        ASSERT_EQ(refOf(i), path.RefNr);
    }
    Committed([&](TkrBaseTransaction* t) {
        for (size_t i = 0; i < keys.size(); i += 2)
            ASSERT_TRUE(Tree().DeleteKey(t, keys[i].data(), refOf(i), nullptr));
    });
    Tree().CheckTree(nullptr);
    EXPECT_EQ(1500u, KeyCount(nullptr));
}

INSTANTIATE_TEST_SUITE_P(Forms, BstarTreeIntegerKeyTest,
                         testing::Values(IntegerKeyCase{krtInt8, -128, 127, false, nbBottom},
                                         IntegerKeyCase{krtByte, 0, 255, true, nbTop},
                                         IntegerKeyCase{krtInt16, -32768, 32767, false, nbAsAscend},
                                         IntegerKeyCase{krtWord16, 0, 65535, false, nbTop},
                                         IntegerKeyCase{krtInt32, INT32_MIN, INT32_MAX, true, nbBottom},
                                         IntegerKeyCase{krtWord32, 0, 4294967295LL, false, nbAsAscend},
                                         IntegerKeyCase{krtInt64, INT64_MIN, INT64_MAX, false, nbTop},
                                         IntegerKeyCase{krtDouble, -100000, 100000, true, nbBottom},
                                         IntegerKeyCase{krtSingle, -1000, 1000, false, nbTop}));

TEST_F(BstarTreeTest, ExceptionDataOfEngineAndPath) {
    Build(idNone);
    Committed([&](TkrBaseTransaction* t) { ASSERT_TRUE(Insert(t, 42, 7)); });
    auto path = Tree().CreateIndexPath();
    const auto key = Key(42);
    ASSERT_TRUE(Tree().FindKey(nullptr, key.data(), 0, 0, 0, *path, skaEqualFirst, nullptr));
    Ref<IkrExceptionDataContainer> data = krCreateExceptionDataContainer(u"Path", nullptr, {});
    path->GetExceptionData(*data, false);
    std::vector<std::u16string> lines;
    data->AddToStrings([&](const std::u16string& aLine) { lines.push_back(aLine); }, 0);
    auto has = [&](std::u16string_view aStart) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::u16string& l) { return l.starts_with(aStart); });
    };
    for (const char16_t* line :
         {u"  IndexEngine:", u"    IndexNumber: 1", u"    IndexName: ByK", u"    Dups: ",
          u"    DupsNullOnly: ", u"    KeysAreRefs: ", u"    KeyEngine:", u"      KeyLength: ", u"  RefNr: 7",
          u"  KeyValid: ", u"  Key:", u"    K: 42", u"  Position: ippOnKey", u"  Deleted: "})
        EXPECT_TRUE(has(line)) << os::Utf16ToUtf8(line);
    // A path off any key shows no key.
    path->SetToEof();
    lines.clear();
    data = krCreateExceptionDataContainer(u"Path", nullptr, {});
    path->GetExceptionData(*data, false);
    data->AddToStrings([&](const std::u16string& aLine) { lines.push_back(aLine); }, 0);
    EXPECT_TRUE(has(u"  Position: ippEof"));
    EXPECT_FALSE(has(u"  Key:"));
}

TEST_F(BstarTreeTest, HundredThousandRandomKeysThenHalfDeleted) {
    Build(idNone);
    std::vector<int64_t> values(100000);
    std::iota(values.begin(), values.end(), 1);
    std::mt19937_64 random(7);
    std::shuffle(values.begin(), values.end(), random);
    Committed([&](TkrBaseTransaction* t) {
        for (int64_t v : values) ASSERT_TRUE(Insert(t, v * 3, v));
        Tree().CheckTree(t);
    });
    EXPECT_EQ(100000u, KeyCount(nullptr));
    Tree().CheckTree(nullptr);
    std::vector<int64_t> all = Scan(nullptr);
    ASSERT_EQ(100000u, all.size());
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    std::shuffle(values.begin(), values.end(), random);
    std::set<int64_t> kept(values.begin() + 50000, values.end());
    Committed([&](TkrBaseTransaction* t) {
        for (size_t i = 0; i < 50000; ++i) ASSERT_TRUE(Delete(t, values[i] * 3, values[i]));
        EXPECT_FALSE(Delete(t, values[0] * 3, values[0]));
        Tree().CheckTree(t);
    });
    EXPECT_EQ(50000u, KeyCount(nullptr));
    Tree().CheckTree(nullptr);
    all = Scan(nullptr);
    std::vector<int64_t> expected;
    for (int64_t v : kept) expected.push_back(v * 3);
    EXPECT_EQ(expected, all);
    // A rolled back transaction leaves the committed tree.
    {
        TestTransaction t(Bm.get());
        for (int64_t v : kept) ASSERT_TRUE(Delete(&t, v * 3, v));
        EXPECT_EQ(0u, KeyCount(&t));
        t.Rollback();
    }
    EXPECT_EQ(50000u, KeyCount(nullptr));
    Tree().CheckTree(nullptr);
}

TEST_F(BstarTreeTest, DeletingEveryKeyEmptiesTheIndex) {
    Build(idAll);
    Committed([&](TkrBaseTransaction* t) {
        for (int64_t v = 0; v < 3000; ++v) ASSERT_TRUE(Insert(t, v % 17, v + 1));
    });
    auto header = Header(nullptr);
    EXPECT_NE(krNoBlock, header->IndexRoot());
    EXPECT_GT(header->IndexPageCount(), 1u);
    header.reset();
    Committed([&](TkrBaseTransaction* t) {
        for (int64_t v = 2999; v >= 0; --v) ASSERT_TRUE(Delete(t, v % 17, v + 1));
    });
    header = Header(nullptr);
    EXPECT_EQ(krNoBlock, header->IndexRoot());
    EXPECT_EQ(0u, header->IndexPageCount());
    EXPECT_EQ(0u, header->IndexKeyCount());
}

TEST_F(BstarTreeTest, DuplicateGivesKeyViolationWithItsText) {
    Build(idNone);
    auto record = Record(42);
    Committed(
        [&](TkrBaseTransaction* t) { EXPECT_EQ(0u, Indices->InsertKeys(t, 7, record.data(), nullptr)); });
    TestTransaction t(Bm.get());
    EXPECT_EQ(DBIERR_KEYVIOL, Indices->InsertKeys(&t, 8, record.data(), nullptr));
    try {
        throw EkrBaseException(DBIERR_KEYVIOL);
    } catch (const EkrBaseException& e) {
        const std::u16string text = e.GetErrorString();
        EXPECT_NE(std::u16string::npos, text.find(u"\r\nOperation: Insert\r\nFile: \""));
        EXPECT_NE(std::u16string::npos, text.find(u"\"\r\nIndex: \"ByK\"\r\nKey: 42\r\nRefNr: 8"));
    }
    // The RefNr index took RefNr 8 first; the failure took it back again.
    uint32_t count = 0;
    Tree(0).GetKeyCount(&t, count);
    EXPECT_EQ(1u, count);
    t.Rollback();
}

struct ActionCase {
    TkrSearchKeyAction Action;
    int64_t Searched;
    bool Answer;
    TkrIndexPathPosition Position;
    int64_t Value;  // value of the key landed on
    int64_t RefNr;  // its RefNr
};

// Keys 10 (RefNr 1..400), 20 (401..800), 30 (801..1200): each group spans several leaves.
TEST_F(BstarTreeTest, EveryFindKeyActionOnADuplicateIndex) {
    Build(idAll);
    Committed([&](TkrBaseTransaction* t) {
        for (int64_t r = 1; r <= 1200; ++r) ASSERT_TRUE(Insert(t, 10 * ((r - 1) / 400 + 1), r));
    });
    const ActionCase cases[] = {
        {skaEqualFirst, 20, true, ippOnKey, 20, 401},
        {skaEqualLast, 20, true, ippOnKey, 20, 800},
        {skaGreaterEqual, 20, true, ippOnKey, 20, 401},
        {skaGreater, 20, true, ippOnKey, 30, 801},
        {skaSmallerEqual, 20, true, ippOnKey, 20, 800},
        {skaSmaller, 20, true, ippOnKey, 10, 400},
        {skaGreaterEqual, 15, true, ippOnKey, 20, 401},
        {skaSmallerEqual, 15, true, ippOnKey, 10, 400},
        {skaGreater, 30, true, ippEof, 0, 0},
        {skaSmaller, 10, true, ippBof, 0, 0},
        {skaEqualFirst, 15, false, ippOnCrackBefore, 20, 401},
        {skaAnyGreater, 20, true, ippOnKey, 30, 801},
    };
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "action " << int(c.Action) << " key " << c.Searched);
        Path path(&Tree());
        const auto key = Key(c.Searched);
        EXPECT_EQ(c.Answer, Tree().FindKey(nullptr, key.data(), 0, 0, 0, path, c.Action, nullptr));
        EXPECT_EQ(c.Position, path.Position);
        if (path.Position == ippOnKey || path.IsOnCrack()) {
            EXPECT_EQ(c.Value, ValueOf(path.Key));
            EXPECT_EQ(c.RefNr, path.RefNr);
        }
    }
    // Any-equal lands on one of the equal keys.
    Path path(&Tree());
    const auto key = Key(30);
    EXPECT_TRUE(Tree().FindKey(nullptr, key.data(), 0, 0, 0, path, skaAnyEqual, nullptr));
    EXPECT_EQ(30, ValueOf(path.Key));
}

// Whole-key searches of an index without duplicates, by key count 0 and by the full count: on the key
// itself at leaf edges and the ends of the index; a key filter that refuses the key moves the path on.
TEST_F(BstarTreeTest, WholeKeySearchesOfAUniqueIndex) {
    Build(idNone);
    Committed([&](TkrBaseTransaction* t) {
        for (int64_t v = 1; v <= 3000; ++v) ASSERT_TRUE(Insert(t, v, v));
    });
    const int32_t fields = Tree().KeyEngine().MaxFieldCount();
    Path path(&Tree());
    for (const int32_t fieldCount : {0, fields}) {
        for (const TkrSearchKeyAction action :
             {skaEqualFirst, skaEqualLast, skaGreaterEqual, skaSmallerEqual}) {
            for (int64_t v = 1; v <= 3000; v += 97) {
                SCOPED_TRACE(testing::Message()
                             << "fields " << fieldCount << " action " << int(action) << " v " << v);
                ASSERT_TRUE(Tree().FindKey(nullptr, Key(v).data(), fieldCount, 0, 0, path, action, nullptr));
                ASSERT_TRUE(path.IsOnKey());
                EXPECT_EQ(v, ValueOf(path.Key));
                EXPECT_EQ(v, path.RefNr);
                // The steps from there reach the neighbours.
                Path other(&Tree());
                other.AssignPath(path);
                EXPECT_EQ(v < 3000, Tree().NextKey(nullptr, other, nullptr));
                if (v < 3000) {
                    EXPECT_EQ(v + 1, ValueOf(other.Key));
                }
                other.AssignPath(path);
                EXPECT_EQ(v > 1, Tree().PrevKey(nullptr, other, nullptr));
                if (v > 1) {
                    EXPECT_EQ(v - 1, ValueOf(other.Key));
                }
            }
        }
    }
    TkrCallbackFilterDescriptor tens(&Tree().KeyEngine(), [](void* aKeys, const uint8_t* aKey) {
        return static_cast<TkrBaseKeyEngine*>(aKeys)->KeyAsVariant(aKey, 0).AsInt64() % 10 == 0;
    });
    auto filter = TkrBaseFilterEngine::CreateFor(tens, &Tree().KeyEngine());
    filter->SetActive(true);
    ASSERT_TRUE(Tree().FindKey(nullptr, Key(702).data(), fields, 0, 0, path, skaEqualFirst, filter.get()));
    EXPECT_EQ(710, ValueOf(path.Key));
    ASSERT_TRUE(Tree().FindKey(nullptr, Key(702).data(), fields, 0, 0, path, skaEqualLast, filter.get()));
    EXPECT_EQ(700, ValueOf(path.Key));
}

TEST_F(BstarTreeTest, EmptyIndexSearchesAndWalks) {
    Build(idNone);
    Path path(&Tree());
    const auto key = Key(5);
    EXPECT_TRUE(Tree().FindKey(nullptr, key.data(), 0, 0, 0, path, skaGreaterEqual, nullptr));
    EXPECT_TRUE(path.IsEof());
    EXPECT_FALSE(Tree().FindKey(nullptr, key.data(), 0, 0, 0, path, skaEqualFirst, nullptr));
    path.Clear();
    EXPECT_FALSE(Tree().NextKey(nullptr, path, nullptr));
    EXPECT_TRUE(path.IsEof());
}

TEST_F(BstarTreeTest, NullDuplicatesOnlyAmongKeysWithNulls) {
    Build(idNull);
    Committed([&](TkrBaseTransaction* t) {
        for (int64_t v = 0; v < 2000; ++v) ASSERT_TRUE(Insert(t, v, v + 1));
        // Equal keys without null: refused anywhere, also at the edges of leaves.
        for (int64_t v = 0; v < 2000; v += 37) EXPECT_FALSE(Insert(t, v, 5000 + v));
        EXPECT_TRUE(Insert(t, 0, 9001, true));
        EXPECT_TRUE(Insert(t, 0, 9002, true));
        Tree().CheckTree(t);
    });
}

TEST_F(BstarTreeTest, PathFollowsDeletesAndOtherChanges) {
    Build(idNone);
    Committed([&](TkrBaseTransaction* t) {
        for (int64_t v = 1; v <= 1000; ++v) ASSERT_TRUE(Insert(t, v, v));
    });
    Path path(&Tree());
    const auto key = Key(500);
    ASSERT_TRUE(Tree().FindKey(nullptr, key.data(), 0, 0, 0, path, skaEqualFirst, nullptr));
    // Another transaction deletes the key: the path stays in its gap and walks on to the next key.
    Committed([&](TkrBaseTransaction* t) { ASSERT_TRUE(Delete(t, 500, 500)); });
    Tree().ValidateIndexPath(nullptr, path);
    EXPECT_TRUE(path.IsDeleted());
    EXPECT_EQ(DBIERR_RECDELETED, path.CheckCurrentState());
    ASSERT_TRUE(Tree().NextKey(nullptr, path, nullptr));
    EXPECT_EQ(501, ValueOf(path.Key));
    ASSERT_TRUE(Tree().PrevKey(nullptr, path, nullptr));
    EXPECT_EQ(499, ValueOf(path.Key));
    // A change elsewhere in the same leaf keeps the path on its key.
    Committed([&](TkrBaseTransaction* t) { ASSERT_TRUE(Delete(t, 498, 498)); });
    Tree().ValidateIndexPath(nullptr, path);
    EXPECT_TRUE(path.IsOnKey());
    EXPECT_EQ(499, ValueOf(path.Key));
    // Bookmarks: a buffer one byte short, then a round trip.
    std::vector<uint8_t> bookmark(static_cast<size_t>(path.BookmarkSize()));
    EXPECT_EQ(DBIERR_INVALIDPARAM, path.GetBookmark(bookmark.data(), path.BookmarkSize() - 1));
    ASSERT_EQ(0u, path.GetBookmark(bookmark.data(), path.BookmarkSize()));
    Path other(&Tree());
    ASSERT_EQ(0u, other.SetToBookmark(bookmark.data(), path.BookmarkSize()));
    EXPECT_EQ(499, other.RefNr);
    ASSERT_TRUE(Tree().NextKey(nullptr, other, nullptr));
    EXPECT_EQ(500 + 1, ValueOf(other.Key));
}

// The read-ahead hint names the RefNrs that the next steps reach, in the walk's direction, as far as the
// path's leaf goes; a path that is off a key or whose leaf changed gets none, and the path never moves. A
// path that keeps its leaf between steps answers from the leaf it holds while that is current.
TEST_F(BstarTreeTest, UpcomingRefNrsFollowTheWalkInsideTheLeaf) {
    Build(idNone);
    // RefNrs unlike the key order, so that a hint read from the wrong side or slot shows.
    Committed([&](TkrBaseTransaction* t) {
        for (int64_t v = 1; v <= 2000; ++v) ASSERT_TRUE(Insert(t, v, 5000 - v));
    });
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(testing::Message() << "keeping the leaf " << keep);
        Path path(&Tree());
        path.KeepBlockBetweenSteps(keep);
        // On aValue; a path that keeps its leaf gets there by steps, which hold it.
        const auto placeOn = [&](int64_t aValue) {
            ASSERT_TRUE(Tree().FindKey(nullptr, Key(aValue).data(), 0, 0, 0, path, skaEqualFirst, nullptr));
            if (!keep) return;
            ASSERT_TRUE(Tree().PrevKey(nullptr, path, nullptr));
            ASSERT_TRUE(Tree().NextKey(nullptr, path, nullptr));
            ASSERT_TRUE(path.bpipLeaf);
        };
        int64_t refs[64];
        EXPECT_EQ(0u, Tree().UpcomingRefNrs(nullptr, path, false, refs, 64));  // nowhere yet
        placeOn(1000);
        const int64_t onRef = path.RefNr;
        for (const bool backward : {false, true}) {
            SCOPED_TRACE(testing::Message() << "backward " << backward);
            const size_t n = Tree().UpcomingRefNrs(nullptr, path, backward, refs, 10);
            EXPECT_EQ(10u, n);
            EXPECT_EQ(onRef, path.RefNr);
            // What the walk itself reaches, key by key, as long as it stays in the leaf.
            Path walk(&Tree());
            walk.AssignPath(path);
            for (size_t i = 0; i < n; ++i) {
                ASSERT_TRUE(backward ? Tree().PrevKey(nullptr, walk, nullptr)
                                     : Tree().NextKey(nullptr, walk, nullptr));
                EXPECT_EQ(walk.RefNr, refs[i]) << i;
            }
        }
        // At the last key of the index nothing follows it; walking back, its leaf lies ahead.
        placeOn(2000);
        EXPECT_EQ(0u, Tree().UpcomingRefNrs(nullptr, path, false, refs, 64));
        const size_t before = Tree().UpcomingRefNrs(nullptr, path, true, refs, 64);
        EXPECT_GT(before, 0u);
        EXPECT_EQ(5000 - 1999, refs[0]);
        // A change in the leaf: the path is stale until the walk validates it.
        const int64_t gone = keep ? 1980 : 1990;
        Committed([&](TkrBaseTransaction* t) { ASSERT_TRUE(Delete(t, gone, 5000 - gone)); });
        EXPECT_EQ(0u, Tree().UpcomingRefNrs(nullptr, path, true, refs, 64));
    }
}

// Walks step inside a leaf while it is unchanged and fall back to the general walk at its ends and after a
// change; a key filter skips keys either way, also across leaves.
TEST_F(BstarTreeTest, WalksBothWaysThroughAKeyFilter) {
    TkrBaseFilterEngine* filter = BuildSevensOf3000();
    std::vector<int64_t> forward, backward, expected;
    for (int64_t v = 7; v <= 3000; v += 7) expected.push_back(v);
    Path path(&Tree());
    while (Tree().NextKey(nullptr, path, filter)) forward.push_back(ValueOf(path.Key));
    EXPECT_EQ(expected, forward);
    EXPECT_TRUE(path.IsEof());
    path.Clear();
    while (Tree().PrevKey(nullptr, path, filter)) backward.push_back(ValueOf(path.Key));
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(expected, backward);
    EXPECT_TRUE(path.IsBof());
    // Back and forth around a key, then on after keys near it were deleted by another transaction.
    const auto key = Key(700);
    ASSERT_TRUE(Tree().FindKey(nullptr, key.data(), 0, 0, 0, path, skaEqualFirst, nullptr));
    ASSERT_TRUE(Tree().NextKey(nullptr, path, filter));
    EXPECT_EQ(707, ValueOf(path.Key));
    ASSERT_TRUE(Tree().PrevKey(nullptr, path, filter));
    EXPECT_EQ(700, ValueOf(path.Key));
    ASSERT_TRUE(Tree().PrevKey(nullptr, path, nullptr));
    EXPECT_EQ(699, ValueOf(path.Key));
    Committed([&](TkrBaseTransaction* t) {
        for (int64_t v : {700, 701, 707}) ASSERT_TRUE(Delete(t, v, v));
    });
    ASSERT_TRUE(Tree().NextKey(nullptr, path, filter));
    EXPECT_EQ(714, ValueOf(path.Key));
    ASSERT_TRUE(Tree().PrevKey(nullptr, path, nullptr));
    EXPECT_EQ(713, ValueOf(path.Key));
}

// Wherever a walk stops, with or without keys skipped inside a leaf, its path names the leaf it stands in
// (page, counter, LSN) and the slot, as a search for the key it found would.
TEST_F(BstarTreeTest, AStepRemembersTheLeafItStandsIn) {
    TkrBaseFilterEngine* filter = BuildSevensOf3000();
    for (TkrBaseFilterEngine* keyFilter : {static_cast<TkrBaseFilterEngine*>(nullptr), filter}) {
        for (const bool backward : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "filtered " << (keyFilter != nullptr) << " backward " << backward);
            Path walk(&Tree());
            if (backward) walk.SetToEof();
            size_t steps = 0;
            while (backward ? Tree().PrevKey(nullptr, walk, keyFilter)
                            : Tree().NextKey(nullptr, walk, keyFilter)) {
                ++steps;
                Path found(&Tree());
                ASSERT_TRUE(Tree().FindKey(nullptr, walk.Key, 0, 0, 0, found, skaEqualFirst, nullptr));
                ASSERT_EQ(found.bpipPage, walk.bpipPage) << ValueOf(walk.Key);
                ASSERT_EQ(found.bpipItem, walk.bpipItem) << ValueOf(walk.Key);
                ASSERT_EQ(found.bpipIdentCounter, walk.bpipIdentCounter) << ValueOf(walk.Key);
                ASSERT_EQ(found.bpipLSN, walk.bpipLSN) << ValueOf(walk.Key);
                ASSERT_EQ(found.RefNr, walk.RefNr);
            }
            EXPECT_EQ(keyFilter != nullptr ? 3000u / 7 : 3000u, steps);
        }
    }
}

TEST_F(BstarTreeTest, ReopenChecksTheKeyLength) {
    Build(idNone);
    Committed([&](TkrBaseTransaction* t) { ASSERT_TRUE(Insert(t, 1, 1)); });
    Reopen();
    EXPECT_EQ(1u, KeyCount(nullptr));
    // The index now keys on a field of another length, without a rebuild.
    Dictionary->FieldsDescriptor().AddField(u"L", u"", krtInt32, 0, 0, false);
    static_cast<TkrCompKeyDescriptor&>(Dictionary->IndicesDescriptor()->IndexDescriptor(1).KeyDescriptor())
        .Add(u"L");
    ExpectRaises(DBIERR_HEADERCORRUPT, u"", [&] { Reopen(); });
}

TEST_F(BstarTreeTest, IndicesHeaderBlockLayout) {
    Build(idNone);
    TkrBlockAccess access(File, nullptr, u"check", 0);
    auto fileHeader = access.HeaderAccess(nullptr, false);
    const uint16_t section = fileHeader->RegisterHeaderSection("Indices", 4, false, false);
    const TkrBlockNumber block = krGetU32(fileHeader->Header, section);
    fileHeader.reset();
    const std::vector<uint8_t> bytes = BlockBytes(File, block);
    EXPECT_EQ(0, std::memcmp(bytes.data(), "KRIH", 4));
    EXPECT_EQ(0, bytes[36]);
    EXPECT_EQ(8u, krGetU16(bytes.data(), 40));  // the RefNr index
    EXPECT_EQ(Tree().KeyEngine().KeyLength(), krGetU16(bytes.data(), 42));
    EXPECT_EQ(0u, krGetU16(bytes.data(), 44));
    EXPECT_EQ(krNoBlock, krGetU32(bytes.data(), 1576));
    EXPECT_EQ(krNoBlock, krGetU32(bytes.data(), 1576 + 4 * 255));
    EXPECT_EQ(0u, krGetU32(bytes.data(), 2600));
}

TEST_F(BstarTreeTest, DamagedNodesEndInEngineErrors) {
    Build(idNone);
    Committed([&](TkrBaseTransaction* t) {
        for (int64_t v = 1; v <= 2000; ++v) ASSERT_TRUE(Insert(t, v, v));
    });
    const TkrBlockNumber root = Header(nullptr)->IndexRoot();
    struct Damage {
        const char* Name;
        uint32_t Offset;
        uint32_t Value;
        uint32_t Code;
    };
    const Damage damages[] = {
        {"count past the node", 34, 0xFFFF, DBIERR_FILECORRUPT},
        {"wrong kind", 36, 7, DBIERR_FILECORRUPT},
        {"child past the file", 40, 0x7FFFFFF0, DBIERR_KR_BADBLOCKNR},
        {"child is itself", 40, root, DBIERR_FILECORRUPT},
        {"signature", 0, 0x21212121, DBIERR_KR_BADINXBLOCK},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.Name);
        TestTransaction t(Bm.get());
        {
            TkrHeldBlock block;
            block.PointerSlot() = Access->GetBlock(&t, root, 0, true, block.ReleaseSlot());
            krPutU32(block.Get(), d.Offset, d.Value);
            if (d.Offset == 34 || d.Offset == 36)
                krPutU16(block.Get(), d.Offset, static_cast<uint16_t>(d.Value));
        }
        ExpectRaises(d.Code, u"", [&] { Scan(&t); });
        ExpectRaises(d.Code, u"", [&] { Insert(&t, 0, 9999); });
        t.Rollback();
    }
}

// The last leaf's next link damaged to point back at the first leaf (and the first leaf's previous link
// at the last): a caller walking with NextKey or PrevKey on its own meets 8962 instead of going round
// the chain for ever.
TEST_F(BstarTreeTest, AWalkRoundADamagedLeafChainEndsInAnError) {
    Build(idNone);
    constexpr int64_t kKeys = 2000;
    Committed([&](TkrBaseTransaction* t) {
        for (int64_t v = 1; v <= kKeys; ++v) ASSERT_TRUE(Insert(t, v, v));
    });
    auto leafOf = [&](int64_t aValue) {
        auto path = Tree().CreateIndexPath();
        const auto key = Key(aValue);
        EXPECT_TRUE(Tree().FindKey(nullptr, key.data(), 0, 0, 0, *path, skaEqualFirst, nullptr));
        return static_cast<Path&>(*path).bpipPage;
    };
    const TkrBlockNumber first = leafOf(1), last = leafOf(kKeys);
    ASSERT_NE(first, last);
    TestTransaction t(Bm.get());
    for (const auto& [block, offset, target] :
         {std::tuple{last, krixn::Next, first}, {first, krixn::Prev, last}}) {
        TkrHeldBlock held;
        held.PointerSlot() = Access->GetBlock(&t, block, 0, true, held.ReleaseSlot());
        krPutU32(held.Get(), offset, target);
    }
    for (const bool backward : {false, true}) {
        SCOPED_TRACE(backward ? "PrevKey" : "NextKey");
        auto path = Tree().CreateIndexPath();
        int64_t steps = 0;
        ExpectRaises(DBIERR_FILECORRUPT, u"", [&] {
            // Bounded here too, so that a walk that does not stop fails instead of hanging the test.
            while (steps < 100 * kKeys &&
                   (backward ? Tree().PrevKey(&t, *path, nullptr) : Tree().NextKey(&t, *path, nullptr)))
                ++steps;
        });
        EXPECT_GE(steps, kKeys);
    }
    t.Rollback();
}

// A walk that keeps its leaf from one step to the next (a caller's run of steps) steps as one that fetches
// the leaf each time: a step after another transaction's commit into the leaf, or after the walker's own
// transaction changed the leaf in place (at its level or a nested one, kept or rolled back), meets the
// keys as they are now.
TEST_F(BstarTreeTest, AWalkThatKeepsItsLeafSeesEveryChangeBetweenItsSteps) {
    Build(idNone);
    Committed([&](TkrBaseTransaction* t) {
        for (int64_t v = 1; v <= 99; v += 2) ASSERT_TRUE(Insert(t, v, v));
    });
    auto path = Tree().CreateIndexPath();
    path->KeepBlockBetweenSteps(true);
    const auto next = [&](TkrBaseTransaction* aT) {
        return Tree().NextKey(aT, *path, nullptr) ? ValueOf(path->Key) : -1;
    };
    // Outside a transaction, while others commit.
    ASSERT_EQ(1, next(nullptr));
    ASSERT_EQ(3, next(nullptr));
    ASSERT_EQ(5, next(nullptr));
    ASSERT_TRUE(static_cast<Path&>(*path).bpipLeaf);
    Committed([&](TkrBaseTransaction* t) { ASSERT_TRUE(Insert(t, 6, 1006)); });
    EXPECT_EQ(6, next(nullptr));
    EXPECT_EQ(7, next(nullptr));
    Committed([&](TkrBaseTransaction* t) { ASSERT_TRUE(Delete(t, 9, 9)); });
    EXPECT_EQ(11, next(nullptr));
    // Inside the walker's transaction, which changes the leaf itself.
    TestTransaction t(Bm.get());
    EXPECT_EQ(13, next(&t));
    ASSERT_TRUE(Insert(&t, 14, 1014));
    EXPECT_EQ(14, next(&t));
    EXPECT_EQ(15, next(&t));
    ASSERT_TRUE(Insert(&t, 16, 1016));  // the copy changed in place
    EXPECT_EQ(16, next(&t));
    t.StartNested(false);
    ASSERT_TRUE(Delete(&t, 17, 17));
    EXPECT_EQ(19, next(&t));
    ASSERT_TRUE(Insert(&t, 20, 1020));
    t.Rollback();  // the nested level: 20 was never there
    EXPECT_EQ(21, next(&t));
    t.Rollback();
    EXPECT_EQ(23, next(nullptr));
    path->KeepBlockBetweenSteps(false);
    EXPECT_FALSE(static_cast<Path&>(*path).bpipLeaf);
    EXPECT_EQ(25, next(nullptr));
}

TEST_F(BstarTreeTest, RangeScansRecordNumbersAndEstimates) {
    Build(idNone);
    Committed([&](TkrBaseTransaction* t) {
        for (int64_t v = 1; v <= 5000; ++v) ASSERT_TRUE(Insert(t, v * 2, v));
    });
    auto& tree = Tree();
    Path path(&tree);
    const TkrRangeInfo open;
    EXPECT_EQ(DBIERR_BOF, tree.RecNoSet(nullptr, 0, path, open, open, nullptr, nullptr, false));
    EXPECT_TRUE(path.IsBof());
    ASSERT_EQ(0u, tree.RecNoSet(nullptr, 1234, path, open, open, nullptr, nullptr, false));
    EXPECT_EQ(2468, ValueOf(path.Key));
    uint32_t recNo = 0;
    ASSERT_EQ(0u, tree.RecNoGet(nullptr, path, open, open, nullptr, nullptr, recNo, false));
    EXPECT_EQ(1234u, recNo);
    ASSERT_EQ(0u, tree.RecNoGet(nullptr, path, open, open, nullptr, nullptr, recNo, true));
    EXPECT_EQ(5000u - 1234 + 1, recNo);
    EXPECT_EQ(DBIERR_EOF, tree.RecNoSet(nullptr, 5001, path, open, open, nullptr, nullptr, false));
    EXPECT_TRUE(path.IsEof());
    // A range 100 .. 200 (inclusive): 51 keys.
    const auto low = Key(100);
    const auto high = Key(200);
    TkrRangeInfo start{low.data(), 0, 0, false, true};
    TkrRangeInfo end{high.data(), 0, 0, false, true};
    ASSERT_EQ(0u, tree.RecNoSet(nullptr, 1, path, start, end, nullptr, nullptr, false));
    EXPECT_EQ(100, ValueOf(path.Key));
    ASSERT_EQ(0u, tree.RecNoGet(nullptr, path, start, end, nullptr, nullptr, recNo, false));
    EXPECT_EQ(1u, recNo);
    EXPECT_EQ(DBIERR_EOF, tree.RecNoSet(nullptr, 52, path, start, end, nullptr, nullptr, false));
    uint32_t count = 0;
    ASSERT_EQ(0u, tree.EstimateRecordCount(nullptr, start, end, count, false));
    EXPECT_EQ(51u, count);  // within one leaf: exact
    ASSERT_EQ(0u, tree.EstimateRecordCount(nullptr, start, start, count, false));
    EXPECT_EQ(1u, count);
    ASSERT_EQ(0u, tree.EstimateRecordCount(nullptr, open, open, count, false));
    EXPECT_NEAR(5000.0, count, 500.0);
    const auto mid = Key(5000);
    TkrRangeInfo half{mid.data(), 0, 0, false, true};
    ASSERT_EQ(0u, tree.EstimateRecordCount(nullptr, open, half, count, false));
    EXPECT_NEAR(2500.0, count, 500.0);
}

// Range walks both ways over keys 2, 4, ..., 2000, with each end inclusive or exclusive, and ranges of
// one key.
TEST_F(BstarTreeTest, RangeWalksBothWaysHonourExclusiveEnds) {
    Build(idNone);
    Committed([&](TkrBaseTransaction* t) {
        for (int64_t v = 1; v <= 1000; ++v) ASSERT_TRUE(Insert(t, v * 2, v));
    });
    // The keys of the range by record number, in the walk's order.
    auto walk = [&](int64_t aLow, bool aLowExclusive, int64_t aHigh, bool aHighExclusive, bool aBackward) {
        const auto low = Key(aLow);
        const auto high = Key(aHigh);
        const TkrRangeInfo start{low.data(), 0, 0, aLowExclusive, true};
        const TkrRangeInfo end{high.data(), 0, 0, aHighExclusive, true};
        std::vector<int64_t> values;
        Path path(&Tree());
        for (uint32_t recNo = 1;; ++recNo) {
            const uint32_t code =
                Tree().RecNoSet(nullptr, recNo, path, start, end, nullptr, nullptr, aBackward);
            if (code == DBIERR_EOF || code == DBIERR_BOF) break;  // past the end the walk goes to
            EXPECT_EQ(0u, code);
            if (code != 0 || recNo > 2000) break;
            values.push_back(ValueOf(path.Key));
            uint32_t back = 0;
            EXPECT_EQ(0u, Tree().RecNoGet(nullptr, path, start, end, nullptr, nullptr, back, aBackward));
            EXPECT_EQ(recNo, back);
        }
        return values;
    };
    auto expected = [](int64_t aFrom, int64_t aTo, bool aBackward) {
        std::vector<int64_t> values;
        for (int64_t v = aFrom; v <= aTo; v += 2) {
            values.push_back(v);
        }
        if (aBackward) std::reverse(values.begin(), values.end());
        return values;
    };
    struct Case {
        int64_t Low;
        bool LowExclusive;
        int64_t High;
        bool HighExclusive;
        int64_t First, Last;  // the keys expected (First > Last: none)
    } const cases[] = {
        {90, false, 1800, false, 90, 1800},  // across leaves, both ends in
        {90, true, 1800, true, 92, 1798},    // both ends out
        {100, true, 110, false, 102, 110},   // the excluded start goes
        {90, false, 100, true, 90, 98},      // and the excluded end
        {91, true, 99, true, 92, 98},        // ends between keys: exclusive changes nothing
        {100, false, 100, false, 100, 100},  // one key
        {100, true, 100, false, 1, 0},       // one key, excluded at either end: nothing
        {100, false, 100, true, 1, 0},      {100, true, 100, true, 1, 0},
        {2000, true, 3000, false, 1, 0},  // past the last key
    };
    for (const Case& c : cases) {
        for (const bool backward : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << c.Low << (c.LowExclusive ? " excl" : " incl") << " .. " << c.High
                         << (c.HighExclusive ? " excl" : " incl") << (backward ? " backward" : " forward"));
            EXPECT_EQ(expected(c.First, c.Last, backward),
                      walk(c.Low, c.LowExclusive, c.High, c.HighExclusive, backward));
        }
    }
}

// Two indices, ByA (duplicates) then ByB (unique): when ByB refuses an insert or an update, the keys
// the earlier indices already took are given back; dropping ByA (not the last index) keeps ByB whole
// across a reopen.
TEST_F(BstarTreeTest, AnIndexThatRefusesGivesBackTheKeysOfTheIndicesBeforeIt) {
    BuildByAAndByB();
    auto record = [&](int64_t aA, int64_t aB) { return RecordAB(aA, aB); };
    auto counts = [&](TkrBaseTransaction* aT) { return KeyCounts(aT); };
    const auto first = record(1, 5);
    const auto second = record(2, 6);
    Committed([&](TkrBaseTransaction* t) {
        ASSERT_EQ(0u, Indices->InsertKeys(t, 1, first.data(), nullptr));
        ASSERT_EQ(0u, Indices->InsertKeys(t, 2, second.data(), nullptr));
    });
    TestTransaction t(Bm.get());
    const auto clash = record(3, 5);
    EXPECT_EQ(DBIERR_KEYVIOL, Indices->InsertKeys(&t, 3, clash.data(), nullptr));
    EXPECT_EQ((std::vector<uint32_t>{2, 2, 2}), counts(&t));
    EXPECT_EQ(DBIERR_KEYVIOL, Indices->UpdateKeys(&t, 2, second.data(), 2, clash.data(), nullptr));
    EXPECT_EQ((std::vector<uint32_t>{2, 2, 2}), counts(&t));
    // The old keys of record 2 are all in place: deleting them succeeds in every index.
    EXPECT_EQ(0u, Indices->DeleteKeys(&t, 2, second.data(), nullptr));
    EXPECT_EQ((std::vector<uint32_t>{1, 1, 1}), counts(&t));
    t.Rollback();

    Committed([&](TkrBaseTransaction* tr) {
        Dictionary->IndicesDescriptor()->RemoveIndex(1);
        Indices->RemoveIndex(tr, 1);
    });
    Reopen();
    ASSERT_EQ(2, Indices->IndexCount());
    EXPECT_EQ((std::vector<uint32_t>{2, 2}), counts(nullptr));
    TestTransaction u(Bm.get());
    const auto third = record(1, 6);
    EXPECT_EQ(DBIERR_KEYVIOL, Indices->InsertKeys(&u, 3, third.data(), nullptr));
    const auto fourth = record(1, 7);
    EXPECT_EQ(0u, Indices->InsertKeys(&u, 3, fourth.data(), nullptr));
    EXPECT_EQ((std::vector<uint32_t>{3, 3}), counts(&u));
    u.Commit();
}

// Records of random keys go into two deep trees (wide keys make small nodes) besides the RefNr index, each
// record in a nested level: before a record's keys go in, each index looks ahead along its own tree, and
// its insert goes on from there. The trees grow deeper meanwhile (the depth an insert expects falls short
// after a root split); some records are refused by the unique index after the others took their keys,
// some levels are rolled back after their keys went in. Every tree stays whole and holds exactly the keys
// of the records that stayed, in order, in the transaction and after its commit.
TEST_F(BstarTreeTest, RecordsOfRandomKeysIntoSeveralDeepTreesKeepEveryTreeWhole) {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    TkrFieldsDescriptor& fields = dictionary->FieldsDescriptor();
    fields.AddField(u"A", u"", krtInt64, 0, 0, false);
    fields.AddField(u"B", u"", krtInt64, 0, 0, false);
    const std::u16string padding[] = {u"P0", u"P1", u"P2", u"P3", u"P4", u"P5", u"P6", u"P7"};
    for (const std::u16string& name : padding) fields.AddField(name, u"", krtInt64, 0, 0, false);
    for (const auto& [name, field, dups] :
         {std::tuple{u"ByA", u"A", idAll}, std::tuple{u"ByB", u"B", idNone}}) {
        auto& keys = static_cast<TkrCompKeyDescriptor&>(
            dictionary->IndicesDescriptor()->AddIndex(name, 0, dups, u"").KeyDescriptor());
        keys.Add(field);
        for (const std::u16string& p : padding) keys.Add(p);
    }
    BuildFrom(std::move(dictionary));
    ASSERT_LE(Tree(2).MaxInternalNodeKeyCount(), 60u);
    std::mt19937_64 random(84);
    std::vector<int64_t> bs(6000);
    std::iota(bs.begin(), bs.end(), 1);
    std::shuffle(bs.begin(), bs.end(), random);
    // The A and B of each record that stayed, by RefNr.
    std::map<int64_t, std::pair<int64_t, int64_t>> kept;
    const auto expectTrees = [&](TkrBaseTransaction* aT) {
        std::multiset<int64_t> as, refs;
        std::set<int64_t> bsKept;
        for (const auto& [ref, ab] : kept) {
            refs.insert(ref);
            as.insert(ab.first);
            bsKept.insert(ab.second);
        }
        const std::vector<uint32_t> count(3, static_cast<uint32_t>(kept.size()));
        EXPECT_EQ(count, KeyCounts(aT));
        for (int32_t i = 0; i < Indices->IndexCount(); ++i) {
            Tree(i).CheckTree(aT, false);
            std::vector<int64_t> values;
            auto path = Tree(i).CreateIndexPath();
            while (Tree(i).NextKey(aT, *path, nullptr))
                values.push_back(i == 0 ? path->RefNr
                                        : Tree(i).KeyEngine().KeyAsVariant(path->Key, 0).AsInt64());
            const std::vector<int64_t> expected = i == 0 ? std::vector<int64_t>(refs.begin(), refs.end())
                                                  : i == 1
                                                      ? std::vector<int64_t>(as.begin(), as.end())
                                                      : std::vector<int64_t>(bsKept.begin(), bsKept.end());
            EXPECT_EQ(expected, values) << "index " << i;
        }
    };
    Committed([&](TkrBaseTransaction* t) {
        int64_t ref = 0;
        for (size_t i = 0; i < bs.size(); ++i) {
            const int64_t a = static_cast<int64_t>(random() % 500);
            ++ref;
            const auto bytes = RecordAB(a, bs[i]);
            t->StartNested(false);
            ASSERT_EQ(0u, Indices->InsertKeys(t, ref, bytes.data(), nullptr));
            if (i % 71 == 70) {
                t->RollbackInnermost();
            } else {
                t->CommitInnermost();
                kept[ref] = {a, bs[i]};
            }
            if (i % 53 == 52) {
                // B is taken: the RefNr and A keys go in first and are given back.
                const auto clash = RecordAB(a + 1, kept.begin()->second.second);
                t->StartNested(false);
                EXPECT_EQ(DBIERR_KEYVIOL, Indices->InsertKeys(t, ++ref, clash.data(), nullptr));
                t->CommitInnermost();
            }
            if (i % 1500 == 1499) expectTrees(t);
        }
        expectTrees(t);
    });
    expectTrees(nullptr);
    // More nodes than a root points to in the trees of the wide keys: three levels at least.
    EXPECT_GT(Tree(2).CreateHeaderAccess(nullptr, false, false, 0, 0)->IndexPageCount(),
              Tree(2).MaxInternalNodeKeyCount() + 2);
}

// The keys of a run inserted with hints (the last leaf kept between them) make the trees that plain
// inserts make: same entries, same leaves in the same chain, same counts; keys out of order, equal keys,
// nulls and a duplicate that the unique index refuses (its RefNr key taken back) included.
TEST_F(BstarTreeTest, KeysOfARunWithHintsMakeTheTreesOfPlainInserts) {
    struct Case {
        const char* Name;
        TkrIndexDups Dups;
        std::vector<std::pair<int64_t, bool>> Values;  // value, null
    };
    const auto values = [](int32_t aCount, auto aValue) {
        std::vector<std::pair<int64_t, bool>> result;
        for (int32_t i = 0; i < aCount; ++i) result.push_back(aValue(i));
        return result;
    };
    std::vector<Case> cases = {
        {"ascending", idNone,
         values(20000,
                [](int32_t i) {
                    return std::pair{int64_t{i} * 3, false};
                })},
        {"descending", idNone,
         values(20000,
                [](int32_t i) {
                    return std::pair{int64_t{40000 - i}, false};
                })},
        {"equal keys", idAll,
         values(20000,
                [](int32_t i) {
                    return std::pair{int64_t{i / 50}, false};
                })},
        {"nulls, then ascending", idNull,
         values(9000,
                [](int32_t i) {
                    return std::pair{int64_t{i}, i < 3000};
                })},
        {"ascending, then one stretch below", idNone,
         values(9000,
                [](int32_t i) {
                    return std::pair{int64_t{i < 6000 ? i + 10000 : i}, false};
                })},
    };
    cases.push_back({"duplicates in a unique index", idNone, cases[0].Values});
    cases.back().Values[12345] = cases.back().Values[12000];
    cases.back().Values[15001] = cases.back().Values[15000];
    // Keys that fall just below the last one.
    cases.push_back({"neighbours swapped", idNone, cases[0].Values});
    for (size_t i = 50; i + 1 < cases.back().Values.size(); i += 97)
        std::swap(cases.back().Values[i], cases.back().Values[i + 1]);
    // Every index's (value, RefNr) entries and its leaves (first slot, count) in chain order, committed.
    const auto trees = [&] {
        std::vector<std::vector<std::pair<int64_t, int64_t>>> entries;
        std::vector<std::vector<std::pair<int, int>>> leaves;
        for (int32_t i = 0; i < Indices->IndexCount(); ++i) {
            auto& tree = Tree(i);
            tree.CheckTree(nullptr);
            entries.emplace_back();
            leaves.emplace_back();
            auto path = tree.CreateIndexPath();
            if (!tree.NextKey(nullptr, *path, nullptr)) continue;
            TkrBlockNumber block = static_cast<Path&>(*path).bpipPage;
            do {
                const bool isNull = tree.KeyEngine().KeyAsVariant(path->Key, 0).IsNull();
                entries.back().emplace_back(i == 0 || isNull ? 0 : ValueOf(path->Key), path->RefNr);
            } while (tree.NextKey(nullptr, *path, nullptr));
            for (; block != krNoBlock;) {
                const auto node = BlockBytes(File, block);
                leaves.back().emplace_back(krGetU16(node.data(), krixn::First),
                                           krGetU16(node.data(), krixn::Count));
                block = krGetU32(node.data(), krixn::Next);
            }
        }
        return std::pair{entries, leaves};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint32_t> results[2];
        decltype(trees()) built[2];
        for (const bool hinted : {true, false}) {
            Build(c.Dups);
            Committed([&](TkrBaseTransaction* t) {
                std::vector<TkrIndexAppendHint> hints(static_cast<size_t>(Indices->IndexCount()));
                for (size_t i = 0; i < c.Values.size(); ++i) {
                    // A run of 100 keys at a time, as batch inserts make them.
                    if (i % 100 == 0)
                        for (TkrIndexAppendHint& hint : hints) hint = TkrIndexAppendHint{};
                    const auto record = Record(c.Values[i].first, c.Values[i].second);
                    const auto ref = static_cast<int64_t>(i) + 1;
                    results[hinted].push_back(hinted ? Indices->InsertKeys(t, ref, record.data(), hints)
                                                     : Indices->InsertKeys(t, ref, record.data(), nullptr));
                }
            });
            built[hinted] = trees();
            Indices.reset();
            Access.reset();
            CloseTable(File);
            std::filesystem::remove(Folder / "index.kr1");
        }
        EXPECT_EQ(results[false], results[true]);
        EXPECT_EQ(built[false].first, built[true].first);
        EXPECT_EQ(built[false].second, built[true].second);
        EXPECT_EQ(c.Values.size(), built[true].first[0].size() +
                                       static_cast<size_t>(std::count(results[true].begin(),
                                                                      results[true].end(), DBIERR_KEYVIOL)));
    }
}

// Inserts, each in a nested level of its own as record changes run, while the tree grows three levels
// deep, with a refused duplicate between them whose level is rolled back (or, without a level, the
// transaction goes on): every refusal leaves the tree, its counts and a path standing on the refused key
// as they were, and the tree ends with exactly the keys that went in.
struct RefusedInsertCase {
    TkrIndexDups Dups;
    bool Nested;
};
class BstarTreeRefusedInsertTest : public BstarTreeTest,
                                   public testing::WithParamInterface<RefusedInsertCase> {};

TEST_P(BstarTreeRefusedInsertTest, RefusedInsertsLeaveTheTreeAsItWasWhileItGrows) {
    const RefusedInsertCase c = GetParam();
    {
        // Wide keys (10 null padding fields) make small nodes, so that a few thousand keys go three deep.
        std::initializer_list<TkrFieldType> padding = {krtInt64, krtInt64, krtInt64, krtInt64, krtInt64,
                                                       krtInt64, krtInt64, krtInt64, krtInt64, krtInt64};
        Build(c.Dups, krbs4k, padding);
        ASSERT_LE(Tree().MaxInternalNodeKeyCount(), 50u);
        std::vector<int64_t> values(8000);
        std::iota(values.begin(), values.end(), 1);
        std::shuffle(values.begin(), values.end(), std::mt19937_64(11));
        Committed([&](TkrBaseTransaction* t) {
            std::set<int64_t> in;
            for (size_t i = 0; i < values.size(); ++i) {
                const int64_t v = values[i];
                if (c.Nested) t->StartNested(false);
                ASSERT_TRUE(Insert(t, v, v));
                if (c.Nested) t->CommitInnermost();
                in.insert(v);
                if (i % 97 != 0) continue;
                // A key already in: the unique index refuses it under any RefNr, the others the same pair.
                const int64_t again = values[i / 2];
                const int64_t ref = c.Dups == idAll ? again : again + 100000;
                auto path = Tree().CreateIndexPath();
                ASSERT_TRUE(Tree().FindKey(t, Key(again).data(), 0, 0, again, *path, skaEqualFirst, nullptr));
                if (c.Nested) t->StartNested(false);
                EXPECT_FALSE(Insert(t, again, ref));
                if (c.Nested) t->RollbackInnermost();
                EXPECT_EQ(in.size(), KeyCount(t));
                const auto next = in.upper_bound(again);
                const bool moved = Tree().NextKey(t, *path, nullptr);
                ASSERT_EQ(next != in.end(), moved);
                if (moved) {
                    EXPECT_EQ(*next, ValueOf(path->Key));
                }
            }
            Tree().CheckTree(t);
        });
        Tree().CheckTree(nullptr);
        // More nodes than a root can point to: three levels at least.
        EXPECT_GT(Header(nullptr)->IndexPageCount(), Tree().MaxInternalNodeKeyCount() + 2);
        std::vector<int64_t> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, Scan(nullptr));
        EXPECT_EQ(values.size(), KeyCount(nullptr));
    }
}
INSTANTIATE_TEST_SUITE_P(Kinds, BstarTreeRefusedInsertTest,
                         testing::Values(RefusedInsertCase{idNone, true}, RefusedInsertCase{idNone, false},
                                         RefusedInsertCase{idAll, true}, RefusedInsertCase{idAll, false}));

// The key inserts of many records under one hold of the indices header (as a batch run makes them), a
// refused one among them: every index counts exactly the keys it holds, the refused record's keys are
// taken back from the indexes before the refusing one, and the trees are whole, in the transaction and
// after its commit.
TEST_F(BstarTreeTest, KeysOfManyRecordsUnderOneHeaderHoldKeepTheCounts) {
    BuildByAAndByB();
    auto record = [&](int64_t aA, int64_t aB) { return RecordAB(aA, aB); };
    auto counts = [&](TkrBaseTransaction* aT) { return KeyCounts(aT); };
    Committed([&](TkrBaseTransaction* t) {
        std::vector<TkrIndexAppendHint> hints(static_cast<size_t>(Indices->IndexCount()));
        Indices->BeginKeyRow(t);
        for (int64_t r = 1; r <= 3000; ++r) {
            const auto bytes = record(r % 50, r * 2);
            ASSERT_EQ(0u, r % 2 == 0 ? Indices->InsertKeys(t, r, bytes.data(), hints)
                                     : Indices->InsertKeys(t, r, bytes.data(), nullptr));
            if (r == 1500) {
                // B is taken: the keys of the RefNr index and of ByA go back out.
                const auto clash = record(7, 20);
                EXPECT_EQ(DBIERR_KEYVIOL, Indices->InsertKeys(t, 5000, clash.data(), hints));
                EXPECT_EQ((std::vector<uint32_t>{1500, 1500, 1500}), counts(t));
            }
        }
        Indices->EndKeyRow();
        EXPECT_EQ((std::vector<uint32_t>{3000, 3000, 3000}), counts(t));
        for (int32_t i = 0; i < Indices->IndexCount(); ++i) Tree(i).CheckTree(t, false);
    });
    EXPECT_EQ((std::vector<uint32_t>{3000, 3000, 3000}), counts(nullptr));
    for (int32_t i = 0; i < Indices->IndexCount(); ++i) Tree(i).CheckTree(nullptr, false);
}

// Keys inserted in nested levels into leaves the transaction changed already, a few a level (at the
// start, the middle and the end of a leaf's slots, and into full leaves that split): every block of the
// index is byte for byte as it was after a level that is rolled back, and a committed level keeps its keys.
TEST_F(BstarTreeTest, RolledBackInsertLevelsLeaveEveryBlockAsItWas) {
    Build(idNone);
    Committed([&](TkrBaseTransaction* t) {
        const auto blocks = [&] { return AllBlocks(t); };
        // Level 0 takes the multiples of 4; the levels take other values between them.
        std::vector<int64_t> values(6000);
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i + 1) * 4;
        std::shuffle(values.begin(), values.end(), std::mt19937_64(5));
        std::mt19937_64 random(7);
        std::set<int64_t> in;
        for (size_t i = 0; i < values.size(); ++i) {
            ASSERT_TRUE(Insert(t, values[i], values[i]));
            in.insert(values[i]);
            if (i % 10 != 0) continue;
            const auto before = blocks();
            t->StartNested(false);
            std::set<int64_t> level;
            for (int k = 0; k < 3; ++k) {
                const int64_t v = static_cast<int64_t>(random() % (4 * (i + 1))) | 1;
                const bool fresh = in.count(v) == 0 && level.count(v) == 0;
                ASSERT_EQ(fresh, Insert(t, v, v)) << v;
                level.insert(v);
            }
            if (i % 20 == 0) {
                t->RollbackInnermost();
                ASSERT_EQ(before, blocks()) << i;
            } else {
                t->CommitInnermost();
                in.insert(level.begin(), level.end());
            }
        }
        EXPECT_EQ(std::vector<int64_t>(in.begin(), in.end()), Scan(t));
        EXPECT_EQ(in.size(), KeyCount(t));
        Tree().CheckTree(t);
    });
    Tree().CheckTree(nullptr);
}

// Records whose keys go into three indexes in nested levels, from an empty table on (the levels make the
// roots, split leaves and raise roots through the indices header the row holds), a refused record among
// them: after a level that is rolled back every block of the index file is byte for byte as it was, and
// the keys of committed levels stay.
TEST_F(BstarTreeTest, RolledBackRowLevelsLeaveTheIndicesHeaderAsItWas) {
    BuildByAAndByB();
    Committed([&](TkrBaseTransaction* t) {
        const auto blocks = [&] { return AllBlocks(t); };
        const auto insert = [&](int64_t aRefNr, int64_t aB) {
            const auto bytes = RecordAB(aRefNr % 50, aB);
            return Indices->InsertKeys(t, aRefNr, bytes.data(), nullptr);
        };
        int64_t next = 1;  // level 0 takes even B values, the levels odd ones
        uint32_t kept = 0;
        for (int round = 0; round < 60; ++round) {
            ASSERT_EQ(0u, insert(next, next * 2));
            ++next;
            ++kept;
            const auto before = blocks();
            t->StartNested(false);
            const int64_t rows = 1 + (round * 37) % 150;
            for (int64_t r = 0; r < rows; ++r)
                ASSERT_EQ(0u, insert(100000 + round * 1000 + r, 2 * r + 1 + 1000 * round * 2));
            if (round % 5 == 2) {
                EXPECT_EQ(DBIERR_KEYVIOL, insert(999999, 2));
            }
            if (round % 2 == 0) {
                t->RollbackInnermost();
                ASSERT_EQ(before, blocks()) << round;
            } else {
                t->CommitInnermost();
                kept += static_cast<uint32_t>(rows);
            }
            ASSERT_EQ(std::vector<uint32_t>(3, kept), KeyCounts(t)) << round;
        }
        for (int32_t i = 0; i < Indices->IndexCount(); ++i) Tree(i).CheckTree(t, false);
    });
    for (int32_t i = 0; i < Indices->IndexCount(); ++i) Tree(i).CheckTree(nullptr, false);
}

// A run keeps each index's last leaf held from one key to the next; a nested level that opens within the
// run must not change that leaf through the hold (past the level's before-image): rolled back, the level
// leaves every tree as it was; committed, its keys stay. A new run follows.
TEST_F(BstarTreeTest, ANestedLevelInsideARunIsRolledBackExactly) {
    for (const bool commitNested : {false, true}) {
        SCOPED_TRACE(commitNested ? "nested level committed" : "nested level rolled back");
        BuildByAAndByB();
        std::vector<int64_t> expected;
        Committed([&](TkrBaseTransaction* t) {
            std::vector<TkrIndexAppendHint> hints(static_cast<size_t>(Indices->IndexCount()));
            const auto insert = [&](int64_t aFrom, int64_t aTo) {
                for (int64_t r = aFrom; r <= aTo; ++r) {
                    const auto bytes = RecordAB(r, r);
                    ASSERT_EQ(0u, Indices->InsertKeys(t, r, bytes.data(), hints));
                }
            };
            insert(1, 200);
            t->StartNested(false);
            insert(201, 260);
            if (commitNested)
                t->CommitInnermost();
            else
                t->RollbackInnermost();
            const int64_t kept = commitNested ? 260 : 200;
            EXPECT_EQ(std::vector<uint32_t>(3, static_cast<uint32_t>(kept)), KeyCounts(t));
            expected.resize(static_cast<size_t>(kept));
            std::iota(expected.begin(), expected.end(), 1);
            EXPECT_EQ(expected, Scan(t));
            for (TkrIndexAppendHint& hint : hints) hint = TkrIndexAppendHint{};
            insert(kept + 1, 400);
        });
        expected.resize(400);
        std::iota(expected.begin(), expected.end(), 1);
        EXPECT_EQ(std::vector<uint32_t>(3, 400u), KeyCounts(nullptr));
        EXPECT_EQ(expected, Scan(nullptr));
        for (int32_t i = 0; i < Indices->IndexCount(); ++i) Tree(i).CheckTree(nullptr, false);
        Indices.reset();
        Access.reset();
        CloseTable(File);
        std::filesystem::remove(Folder / "index.kr1");
    }
}

// Growing keys go to the tree's last leaf without a descent while the transaction knows it; whatever
// changes the tree's end in between must not mislead the next key there: a nested level rolled back after
// it split the last leaf (or raised the root), deletes that empty the last leaves, a key that equals the
// last one (refused, also under another RefNr in a duplicate index), a key below the last one. The tree
// keeps every key in its place, in the transaction and after its commit.
TEST_F(BstarTreeTest, GrowingKeysFollowTheTreeEndThroughRollbacksAndDeletes) {
    for (const TkrIndexDups dups : {idNone, idAll}) {
        SCOPED_TRACE(dups == idNone ? "unique" : "duplicates");
        // Wide keys make small nodes: the levels split the last leaf and raise the root often.
        Build(dups, krbs4k, {krtInt64, krtInt64, krtInt64, krtInt64, krtInt64, krtInt64, krtInt64, krtInt64});
        std::set<int64_t> in;
        Committed([&](TkrBaseTransaction* t) {
            const auto blocks = [&] { return AllBlocks(t); };
            const auto expectTree = [&](int step) {
                ASSERT_EQ(std::vector<int64_t>(in.begin(), in.end()), Scan(t)) << step;
                ASSERT_EQ(in.size(), KeyCount(t)) << step;
            };
            int64_t next = 1;
            for (int step = 0; step < 120; ++step) {
                for (int k = 0; k < 7; ++k, ++next) {
                    ASSERT_TRUE(Insert(t, next, next));
                    in.insert(next);
                }
                const auto before = blocks();
                t->StartNested(false);
                for (int k = 0; k < 1 + step % 40; ++k) ASSERT_TRUE(Insert(t, next + k, next + k));
                if (step % 3 != 2) {
                    t->RollbackInnermost();
                    ASSERT_EQ(before, blocks()) << step;
                } else {
                    t->CommitInnermost();
                    for (int k = 0; k < 1 + step % 40; ++k) in.insert(next++);
                }
                // The last key again: refused (in a duplicate index only under the same RefNr).
                const int64_t last = *in.rbegin();
                EXPECT_FALSE(Insert(t, last, last)) << step;
                if (step % 4 == 1) {
                    // Below the last key, where a key was deleted.
                    const int64_t gap = last - 3;
                    ASSERT_TRUE(Delete(t, gap, gap));
                    ASSERT_TRUE(Insert(t, gap, gap)) << step;
                }
                if (step % 10 == 9) {
                    // The last leaves go: the tail of the tree lies elsewhere.
                    for (int k = 0; k < 30 && in.size() > 1; ++k) {
                        const int64_t v = *in.rbegin();
                        ASSERT_TRUE(Delete(t, v, v));
                        in.erase(v);
                    }
                }
                expectTree(step);
            }
            Tree().CheckTree(t);
        });
        Tree().CheckTree(nullptr);
        EXPECT_EQ(std::vector<int64_t>(in.begin(), in.end()), Scan(nullptr));
        Indices.reset();
        Access.reset();
        CloseTable(File);
        std::filesystem::remove(Folder / "index.kr1");
    }
}

}  // namespace
}  // namespace kr::test
