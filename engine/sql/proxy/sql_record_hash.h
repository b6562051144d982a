#pragma once
// Remembers combinations of the current records of several table proxies (by record identifier) and
// answers whether the present combination was seen before. The join row builder keeps one to drop
// repeated combinations and one per outer side to remember matched records. The bucket list starts at
// 16843 buckets and grows (never shrinks) so that no bucket holds more than four keys on average.
#include <cstdint>
#include <memory>
#include <vector>

namespace kr {

class TkrSqlTableProxy;

class TkrNRecordHash {
  public:
    TkrNRecordHash();
    ~TkrNRecordHash();
    TkrNRecordHash(const TkrNRecordHash&) = delete;
    TkrNRecordHash& operator=(const TkrNRecordHash&) = delete;

    // All tables are added before the first key.
    void AddTable(TkrSqlTableProxy* SourceTable) { FSourceTables.push_back(SourceTable); }
    // Stores the present combination unless it is stored already.
    void Add();
    bool Exists();

    int32_t Count() const noexcept { return bhtCount; }
    int32_t BucketCount() const noexcept { return static_cast<int32_t>(bhtTable.size()); }

  private:
    struct Node {
        std::vector<int64_t> hnKey;
        std::unique_ptr<Node> hnNext;
    };
    std::vector<int64_t> CurrentKey() const;
    uint32_t BucketOf(const std::vector<int64_t>& aKey, size_t aBuckets) const noexcept;
    bool Find(const std::vector<int64_t>& aKey) const;
    void Grow();

    std::vector<TkrSqlTableProxy*> FSourceTables;
    int32_t bhtCount = 0;
    int32_t bhtHashSizeIndex = 8;
    std::vector<std::unique_ptr<Node>> bhtTable;
};

}  // namespace kr
