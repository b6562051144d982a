#include "engine/sql/proxy/sql_record_hash.h"

#include "engine/sql/proxy/sql_table_proxy.h"

namespace kr {

namespace {

constexpr uint32_t kBucketCounts[16] = {59,    127,   257,   521,    1049,   2099,   4201,    8419,
                                        16843, 33703, 67409, 134837, 269683, 539389, 1078787, 2157587};

uint32_t Fold(int64_t aID) noexcept {
    const auto value = static_cast<uint64_t>(aID);
    return static_cast<uint32_t>(value >> 32) ^ static_cast<uint32_t>(value);
}

}  // namespace

TkrNRecordHash::TkrNRecordHash() { bhtTable.resize(kBucketCounts[bhtHashSizeIndex]); }

TkrNRecordHash::~TkrNRecordHash() {
    // Chains are unlinked one node at a time, so that a long chain never recurses deeply.
    for (std::unique_ptr<Node>& head : bhtTable)
        while (head) head = std::move(head->hnNext);
}

std::vector<int64_t> TkrNRecordHash::CurrentKey() const {
    std::vector<int64_t> key;
    key.reserve(FSourceTables.size());
    for (TkrSqlTableProxy* table : FSourceTables) key.push_back(table->GetCurrentRecordID());
    return key;
}

uint32_t TkrNRecordHash::BucketOf(const std::vector<int64_t>& aKey, size_t aBuckets) const noexcept {
    uint32_t h = aKey.empty() ? 0 : Fold(aKey[0]);
    for (size_t i = 1; i < aKey.size(); ++i) h = ((h << 1) | (h >> 31)) ^ Fold(aKey[i]);
    return static_cast<uint32_t>(h % aBuckets);
}

bool TkrNRecordHash::Find(const std::vector<int64_t>& aKey) const {
    for (const Node* node = bhtTable[BucketOf(aKey, bhtTable.size())].get(); node != nullptr;
         node = node->hnNext.get())
        if (node->hnKey == aKey) return true;
    return false;
}

void TkrNRecordHash::Add() {
    std::vector<int64_t> key = CurrentKey();
    if (Find(key)) return;
    std::unique_ptr<Node>& head = bhtTable[BucketOf(key, bhtTable.size())];
    auto node = std::make_unique<Node>();
    node->hnKey = std::move(key);
    node->hnNext = std::move(head);
    head = std::move(node);
    ++bhtCount;
    if (static_cast<int64_t>(bhtCount) > 4 * static_cast<int64_t>(bhtTable.size())) Grow();
}

bool TkrNRecordHash::Exists() { return Find(CurrentKey()); }

void TkrNRecordHash::Grow() {
    size_t size = 0;
    if (bhtHashSizeIndex < 15) {
        size = kBucketCounts[++bhtHashSizeIndex];
    } else {
        size = 2 * bhtTable.size() + 1;
        if (size % 3 == 0) size = 2 * bhtTable.size() + 3;
    }
    std::vector<std::unique_ptr<Node>> grown(size);
    for (std::unique_ptr<Node>& head : bhtTable) {
        while (head) {
            std::unique_ptr<Node> node = std::move(head);
            head = std::move(node->hnNext);
            std::unique_ptr<Node>& target = grown[BucketOf(node->hnKey, size)];
            node->hnNext = std::move(target);
            target = std::move(node);
        }
    }
    bhtTable = std::move(grown);
}

}  // namespace kr
