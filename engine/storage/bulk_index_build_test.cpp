#include "engine/storage/bulk_index_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/storage/index_test_support.h"
#include "engine/storage/temporary_storage.h"

namespace kr::test {
namespace {

using Entry = std::pair<int64_t, int64_t>;  // value (INT64_MIN for null), RefNr
constexpr int64_t kNull = INT64_MIN;

class BulkBuildTest : public IndexFixture {
  protected:
    // Closes and removes the table so that the next case builds its own.
    void Drop() {
        Indices.reset();
        Access.reset();
        CloseTable(File);
        std::filesystem::remove(Folder / "index.kr1");
    }

    // Builds the index from the entries with the bulk builder in aT.
    void Bulk(TkrBaseTransaction* aT, const std::vector<Entry>& aEntries, int32_t aKeysPerContainer = 0) {
        TkrStaticKeyBstarTreeIndexBulkBuilder builder(aT, &Tree(), aKeysPerContainer);
        for (const auto& [value, ref] : aEntries) {
            const auto record = Record(value == kNull ? 0 : value, value == kNull);
            ASSERT_EQ(0u, builder.InsertKey(&ref, record.data(), aT));
        }
        ASSERT_EQ(0u, builder.Finalize(aT));
    }

    void Single(TkrBaseTransaction* aT, const std::vector<Entry>& aEntries) {
        for (const auto& [value, ref] : aEntries) {
            const auto key = Key(value == kNull ? 0 : value, value == kNull);
            ASSERT_TRUE(Tree().InsertKey(aT, key.data(), ref, nullptr)) << value;
        }
    }

    // (value, RefNr) of a full forward walk.
    std::vector<Entry> Scan(TkrBaseTransaction* aT) {
        std::vector<Entry> entries;
        auto path = Tree().CreateIndexPath();
        while (Tree().NextKey(aT, *path, nullptr)) {
            const bool isNull = Tree().KeyEngine().KeyAsVariant(path->Key, 0).IsNull();
            entries.emplace_back(isNull ? kNull : ValueOf(path->Key), path->RefNr);
        }
        return entries;
    }

    // The leaves in chain order: (first slot, key count) of each.
    std::vector<std::pair<int, int>> Leaves(TkrBaseTransaction* aT) {
        std::vector<std::pair<int, int>> leaves;
        auto path = Tree().CreateIndexPath();
        if (!Tree().NextKey(aT, *path, nullptr)) return leaves;
        TkrBlockNumber block = static_cast<TkrStaticKeyBstarTreeIndexPath&>(*path).bpipPage;
        while (block != krNoBlock) {
            const auto node = BlockBytes(File, block);
            EXPECT_EQ(krixn::KindLeaf, node[krixn::Kind]);
            leaves.emplace_back(krGetU16(node.data(), krixn::First), krGetU16(node.data(), krixn::Count));
            block = krGetU32(node.data(), krixn::Next);
        }
        return leaves;
    }
};

// Every leaf's keys sit in the middle of its slots and the leaves share the keys evenly: ML 144 (a 20-byte
// key) gives 115 keys a leaf from slot 14; ML 101 (a 32-byte key) gives 80, and 100 keys two leaves of 50.
TEST_F(BulkBuildTest, LeavesTakeTheirShareFromTheCentreSlot) {
    struct Case {
        std::initializer_list<TkrFieldType> Padding;
        uint32_t Keys;
        uint32_t Ml;
        std::vector<std::pair<int, int>> Leaves;
    };
    const Case cases[] = {
        // 1 null-flag byte + 8 + 8 + 2 + 1 = 20 bytes.
        {{krtInt64, krtInt16, krtInt8}, 460, 144, {{14, 115}, {14, 115}, {14, 115}, {14, 115}}},
        // 1 + 24 + 4 + 2 + 1 = 32 bytes.
        {{krtInt64, krtInt64, krtInt32, krtInt16, krtInt8}, 100, 101, {{10, 50}, {10, 50}}},
        {{krtInt64, krtInt64, krtInt32, krtInt16, krtInt8}, 80, 101, {{10, 80}}},
        {{krtInt64, krtInt64, krtInt32, krtInt16, krtInt8},
         250,
         101,
         {{10, 63}, {10, 62}, {10, 63}, {10, 62}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        Build(idNone, krbs4k, c.Padding);
        ASSERT_EQ(c.Ml, Tree().MaxLeafNodeKeyCount());
        std::vector<Entry> entries;
        for (uint32_t i = 0; i < c.Keys; ++i) entries.emplace_back(int64_t(i) * 7 % 1009, i + 1);
        Committed([&](TkrBaseTransaction* t) { Bulk(t, entries); });
        EXPECT_EQ(c.Leaves, Leaves(nullptr));
        auto header = Tree().CreateHeaderAccess(nullptr, false, false, 0, 0);
        const bool oneLeaf = c.Leaves.size() == 1;
        // A single leaf is the root; otherwise one internal root over the leaves.
        EXPECT_EQ(c.Leaves.size() + (oneLeaf ? 0 : 1), header->IndexPageCount());
        EXPECT_EQ(c.Keys, header->IndexKeyCount());
        EXPECT_EQ(oneLeaf ? krixn::KindLeaf : krixn::KindInternal,
                  BlockBytes(File, header->IndexRoot())[krixn::Kind]);
        header.reset();
        const std::vector<Entry> scan = Scan(nullptr);
        ASSERT_EQ(c.Keys, scan.size());
        EXPECT_TRUE(std::is_sorted(scan.begin(), scan.end()));
        // Two leaves of 50 are below half of 101 slots: the tree is sound, only the half-full check is off.
        Tree().CheckTree(nullptr, c.Keys != 100);
        Drop();
    }
}

TEST_F(BulkBuildTest, NoKeysLeaveTheIndexEmpty) {
    Build(idNone);
    Committed([&](TkrBaseTransaction* t) {
        Bulk(t, {});
        auto builder = Indices->CreateBulkBuilder(t);  // the hub over both indexes
        ASSERT_EQ(0u, builder->Finalize(t));
    });
    auto header = Tree().CreateHeaderAccess(nullptr, false, false, 0, 0);
    EXPECT_EQ(krNoBlock, header->IndexRoot());
    EXPECT_EQ(0u, header->IndexPageCount());
    EXPECT_EQ(0u, header->IndexKeyCount());
}

TEST_F(BulkBuildTest, TheTreeEngineHandsOutTheBulkBuilder) {
    Build(idNone);
    TestTransaction t(Bm.get());
    EXPECT_NE(nullptr,
              dynamic_cast<TkrStaticKeyBstarTreeIndexBulkBuilder*>(Tree().CreateBulkBuilder(&t).get()));
    const auto key = Key(5);
    ASSERT_TRUE(Tree().InsertKey(&t, key.data(), 1, nullptr));
    try {
        Tree().CreateBulkBuilder(&t);
        FAIL() << "a builder over a filled index";
    } catch (const EkrBaseIndexBulkBuilder& e) {
        EXPECT_EQ(DBIERR_KR_INDEXNOTEMPTY, e.GetErrorCode());
    }
    t.Rollback();
}

// A duplicate whose two entries sit in two different 4 MB containers is found by the merge.
TEST_F(BulkBuildTest, DuplicateAcrossTwoContainersRaisesBulkCreate) {
    Build(idNone);
    TestTransaction t(Bm.get());
    TkrStaticKeyBstarTreeIndexBulkBuilder builder(&t, &Tree());
    const int32_t perContainer = builder.KeysPerContainer();
    ASSERT_EQ(4194304 / builder.KeyLength(), perContainer);
    // Descending values: each container sorts into its own range, the duplicate of 77 comes last.
    int64_t ref = 0;
    for (int64_t v = perContainer + 100; v >= 0; --v) {
        ++ref;
        const auto record = Record(v * 2);
        ASSERT_EQ(0u, builder.InsertKey(&ref, record.data(), &t));
    }
    ++ref;
    const auto record = Record(77 * 2);
    ASSERT_EQ(0u, builder.InsertKey(&ref, record.data(), &t));
    try {
        builder.Finalize(&t);
        FAIL() << "no key violation";
    } catch (const EkrBaseBulkBuilder& e) {
        EXPECT_EQ(DBIERR_KEYVIOL, e.GetErrorCode());
        const std::u16string text = e.GetProcessedErrorString();
        EXPECT_NE(std::u16string::npos, text.find(u"Operation: BulkCreate"))
            << std::string(text.begin(), text.end());
        EXPECT_NE(std::u16string::npos, text.find(u"Index: \"ByK\""));
        EXPECT_NE(std::u16string::npos, text.find(u"154"));
    }
    t.Rollback();
}

// Which equal entries are duplicates, within one container (the sort) and across containers (the merge).
TEST_F(BulkBuildTest, DuplicatesFollowTheIndexKind) {
    struct Case {
        TkrIndexDups Dups;
        Entry A, B;
        bool Raises;
    };
    const Case cases[] = {
        {idNone, {9, 1}, {9, 2}, true},          {idAll, {9, 1}, {9, 2}, false},
        {idAll, {9, 3}, {9, 3}, true},           {idNull, {9, 1}, {9, 2}, true},
        {idNull, {kNull, 1}, {kNull, 2}, false}, {idNull, {kNull, 4}, {kNull, 4}, true},
    };
    for (const Case& c : cases) {
        for (const bool apart : {false, true}) {
            SCOPED_TRACE(testing::Message() << int(c.Dups) << " apart " << apart);
            Build(c.Dups);
            std::vector<Entry> entries{c.A};
            for (int64_t v = 100; v < 130; ++v) entries.emplace_back(v, v);
            entries.push_back(c.B);
            TestTransaction t(Bm.get());
            // Ten entries a container puts A and B into different containers.
            TkrStaticKeyBstarTreeIndexBulkBuilder builder(&t, &Tree(), apart ? 10 : 0);
            for (const auto& [value, ref] : entries) {
                const auto record = Record(value == kNull ? 0 : value, value == kNull);
                ASSERT_EQ(0u, builder.InsertKey(&ref, record.data(), &t));
            }
            if (c.Raises) {
                try {
                    builder.Finalize(&t);
                    ADD_FAILURE() << "no key violation";
                } catch (const EkrBaseBulkBuilder& e) {
                    EXPECT_EQ(DBIERR_KEYVIOL, e.GetErrorCode());
                }
            } else {
                EXPECT_EQ(0u, builder.Finalize(&t));
                EXPECT_EQ(entries.size(), Scan(&t).size());
                Tree().CheckTree(&t);
            }
            t.Rollback();
            Drop();
        }
    }
}

// The bulk-built tree and the tree of single inserts hold the same entries in the same order, both pass
// the tree check, and the bulk-built one takes further inserts and deletes.
TEST_F(BulkBuildTest, SameTreeAsSingleInserts) {
    struct Case {
        const char* Name;
        TkrIndexDups Dups;
        std::initializer_list<TkrFieldType> Padding;
        uint32_t Keys;
        int64_t Range;  // 0: distinct values
        bool Sorted;
        int32_t PerContainer;
    };
    const Case cases[] = {
        {"unique random, many runs", idNone, {}, 20000, 0, false, 2500},
        {"unique sorted, one run", idNone, {}, 20000, 0, true, 2500},
        {"duplicates, three levels",
         idAll,
         {krtInt64, krtInt64, krtInt32, krtInt16, krtInt8},
         16000,
         3000,
         false,
         2000},
        {"null duplicates", idNull, {}, 12000, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Build(c.Dups, krbs4k, c.Padding);
        std::mt19937_64 random(11);
        std::vector<Entry> entries;
        for (uint32_t i = 0; i < c.Keys; ++i) {
            int64_t value =
                c.Range > 0 ? int64_t(random() % uint64_t(c.Range)) - c.Range / 2 : int64_t(i) * 3 - 5000;
            if (c.Dups == idNull && i % 7 == 0) value = kNull;
            entries.emplace_back(value, int64_t(i) + 1);
        }
        if (!c.Sorted) std::shuffle(entries.begin(), entries.end(), random);
        std::vector<Entry> bulk;
        {
            TestTransaction t(Bm.get());
            Bulk(&t, entries, c.PerContainer);
            bulk = Scan(&t);
            Tree().CheckTree(&t);
            t.Rollback();
        }
        Committed([&](TkrBaseTransaction* t) { Single(t, entries); });
        const std::vector<Entry> single = Scan(nullptr);
        Tree().CheckTree(nullptr);
        ASSERT_EQ(c.Keys, bulk.size());
        EXPECT_EQ(single, bulk);
        // Rebuild in bulk for good and work on the result.
        Committed([&](TkrBaseTransaction* t) {
            Tree().DeleteAllKeys(t);
            Tree().CreateHeaderAccess(t, true, true, 0, 0)->SetIndexKeyCount(0);
        });
        Committed([&](TkrBaseTransaction* t) { Bulk(t, entries, c.PerContainer); });
        Committed([&](TkrBaseTransaction* t) {
            for (uint32_t i = 0; i < c.Keys; i += 2) {
                const auto& [value, ref] = entries[i];
                const auto key = Key(value == kNull ? 0 : value, value == kNull);
                ASSERT_TRUE(Tree().DeleteKey(t, key.data(), ref, nullptr));
            }
            for (int64_t i = 0; i < 3000; ++i) {
                const auto key = Key(i * 3 - 4999);
                ASSERT_TRUE(Tree().InsertKey(t, key.data(), 1000000 + i, nullptr));
            }
        });
        Tree().CheckTree(nullptr);
        uint32_t count = 0;
        Tree().GetKeyCount(nullptr, count);
        EXPECT_EQ(c.Keys - (c.Keys + 1) / 2 + 3000, count);
        EXPECT_EQ(count, Scan(nullptr).size());
        Drop();
    }
}

// Containers whose keys arrive in order skip their sort: the tree has the same entries and the same leaves
// as the tree of the same entries shuffled, whether every container is in order, only some are, or equal
// keys meet; duplicates in order still raise.
TEST_F(BulkBuildTest, KeysInOrderBuildTheTreeOfTheSortedKeys) {
    struct Case {
        const char* Name;
        TkrIndexDups Dups;
        std::vector<Entry> Entries;  // in the order put in
        bool Raises;
    };
    std::vector<Entry> ascending, repeated, mixed, sameKeyRefsDown;
    for (int64_t i = 0; i < 3000; ++i) ascending.emplace_back(i * 2, i + 1);
    for (int64_t i = 0; i < 3000; ++i) repeated.emplace_back(i / 3, i + 1);
    // In order, then a descending stretch inside one container, then in order again.
    for (int64_t i = 0; i < 3000; ++i) mixed.emplace_back(i < 1000 || i >= 1200 ? i : 2199 - i, i + 1);
    // Equal keys whose RefNrs fall: out of order though every key is in order.
    for (int64_t i = 0; i < 3000; ++i) sameKeyRefsDown.emplace_back(i / 2, 3000 - i);
    std::vector<Entry> duplicate = ascending;
    duplicate[1500].first = duplicate[1499].first;
    const Case cases[] = {
        {"ascending", idNone, ascending, false},
        {"equal keys", idAll, repeated, false},
        {"one stretch out of order", idNone, mixed, false},
        {"RefNrs falling under equal keys", idAll, sameKeyRefsDown, false},
        {"duplicate in order", idNone, duplicate, true},
        {"equal keys in a unique index", idNone, repeated, true},
    };
    for (const Case& c : cases) {
        for (const int32_t perContainer : {0, 700}) {
            SCOPED_TRACE(testing::Message() << c.Name << ", " << perContainer << " a container");
            Build(c.Dups);
            if (c.Raises) {
                TestTransaction t(Bm.get());
                TkrStaticKeyBstarTreeIndexBulkBuilder builder(&t, &Tree(), perContainer);
                try {
                    // A full container is finished (and checked) as the next key comes.
                    for (const auto& [value, ref] : c.Entries) {
                        const auto record = Record(value);
                        ASSERT_EQ(0u, builder.InsertKey(&ref, record.data(), &t));
                    }
                    builder.Finalize(&t);
                    ADD_FAILURE() << "no key violation";
                } catch (const EkrBaseBulkBuilder& e) {
                    EXPECT_EQ(DBIERR_KEYVIOL, e.GetErrorCode());
                }
                t.Rollback();
                Drop();
                continue;
            }
            std::vector<Entry> shuffled = c.Entries;
            std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(5));
            Committed([&](TkrBaseTransaction* t) { Bulk(t, shuffled, perContainer); });
            const std::vector<Entry> fromShuffled = Scan(nullptr);
            const std::vector<std::pair<int, int>> shuffledLeaves = Leaves(nullptr);
            Drop();
            Build(c.Dups);
            Committed([&](TkrBaseTransaction* t) { Bulk(t, c.Entries, perContainer); });
            std::vector<Entry> sorted = c.Entries;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, Scan(nullptr));
            EXPECT_EQ(fromShuffled, Scan(nullptr));
            EXPECT_EQ(shuffledLeaves, Leaves(nullptr));
            Tree().CheckTree(nullptr);
            Drop();
        }
    }
}

// With a small cache the containers go to temporary storage while they wait and come back for the merge.
TEST_F(BulkBuildTest, ContainersSpillToTemporaryStorage) {
    Build(idNone);
    if (krDefaultTempStorageClass() == nullptr) GTEST_SKIP() << "no temporary storage class";
    Bm->SetMaxRAM(8);
    Bm->SetTempStoreSize(256);
    std::vector<Entry> entries;
    for (int64_t i = 0; i < 30000; ++i) entries.emplace_back((i * 7919) % 30011, i + 1);
    TestTransaction t(Bm.get());
    {
        TkrStaticKeyBstarTreeIndexBulkBuilder builder(&t, &Tree(), 3000);
        for (const auto& [value, ref] : entries) {
            const auto record = Record(value);
            ASSERT_EQ(0u, builder.InsertKey(&ref, record.data(), &t));
        }
        // Ten 4 MB containers do not fit 8 MB: the waiting ones are in temporary storage.
        EXPECT_GT(Bm->TempStore()->InUse(), 0);
        ASSERT_EQ(0u, builder.Finalize(&t));
        // No container is left there (the tree's own new blocks may be).
        EXPECT_LT(Bm->TempStore()->InUse(), int64_t{TkrStaticKeyBstarTreeIndexBulkBuilder::ContainerBytes});
    }
    std::vector<Entry> scan = Scan(&t);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, scan);
    Tree().CheckTree(&t);
    t.Rollback();
}

}  // namespace
}  // namespace kr::test
