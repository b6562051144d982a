#pragma once
// Allocation-light containers of query execution.
//
// TkrSqlRefNrSet is a hash set of record numbers (never negative) with union, intersection and
// difference; the full-text search collects the records of each search term in one and combines them.
// Its entries come from a TkrSqlRefNrPool, 1024 entries a page, and are never freed one by one: a
// removed entry keeps its memory until the set is cleared or destroyed.
//
// TkrSqlPoolManager hands out items of one fixed size from one reserved address range whose pages are
// committed as items are taken; items are never handed back. The item size is raised until a page
// holds a whole number of items (24 becomes 32, 100 becomes 128), so no item crosses a page. The
// reservation is MaxItemCount items (computed in 64 bits); when it fails, or MaxItemCount is 0, Root()
// is nullptr and every Alloc answers nullptr. The hash join keeps its entries in three of them.
//
// None of these is shared between threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kr {

struct TkrSqlRefPoolEntry {
    int64_t RefNr;
    TkrSqlRefPoolEntry* Next;
};
using PRefPoolEntry = TkrSqlRefPoolEntry*;

class TkrSqlRefNrPool {
  public:
    static constexpr int32_t kEntriesPerPage = 1024;

    TkrSqlRefNrPool() = default;
    TkrSqlRefNrPool(const TkrSqlRefNrPool&) = delete;
    TkrSqlRefNrPool& operator=(const TkrSqlRefNrPool&) = delete;

    // The next free entry; its contents are not cleared. A full page starts a new one.
    PRefPoolEntry Alloc();
    size_t PageCount() const noexcept { return FPages.size(); }

  private:
    // Newest page last.
    std::vector<std::unique_ptr<TkrSqlRefPoolEntry[]>> FPages;
    int32_t SlotPtr = kEntriesPerPage;
};

// Called with every record number of a set and the caller's data.
using TkrSqlRefNrSetIterator = std::function<void(int64_t aRefNr, void* aUserData)>;

class TkrSqlRefNrSet {
  public:
    static constexpr int32_t kBucketCount = 16381;  // prime

    TkrSqlRefNrSet();
    TkrSqlRefNrSet(const TkrSqlRefNrSet&) = delete;
    TkrSqlRefNrSet& operator=(const TkrSqlRefNrSet&) = delete;

    // Forgets every entry and gives the pool's memory back.
    void Clear();
    // Nothing when aRefNr is present already.
    void Add(int64_t aRefNr);
    // Every record number of aSource.
    void Add(const TkrSqlRefNrSet& aSource);
    bool Exists(int64_t aRefNr) const;
    // Buckets in index order, each from its most recently added entry.
    void Iterate(const TkrSqlRefNrSetIterator& aIterator, void* aUserData) const;
    // aNegative false keeps only the entries that aSource holds (intersection); true removes them
    // (difference).
    void Intersect(const TkrSqlRefNrSet& aSource, bool aNegative);
    // The number of entries (walks every bucket).
    int64_t Count() const;
    const TkrSqlRefNrPool& Pool() const noexcept { return *EntryPool; }

    static int32_t BucketOf(int64_t aRefNr) noexcept { return static_cast<int32_t>(aRefNr % kBucketCount); }

  private:
    std::vector<PRefPoolEntry> EntryHash;
    std::unique_ptr<TkrSqlRefNrPool> EntryPool;
};

class TkrSqlPoolManager {
  public:
    TkrSqlPoolManager(uint32_t aItemSize, uint64_t aMaxItemCount);
    ~TkrSqlPoolManager();
    TkrSqlPoolManager(const TkrSqlPoolManager&) = delete;
    TkrSqlPoolManager& operator=(const TkrSqlPoolManager&) = delete;

    // The next item (its memory reads as zero); nullptr when the reservation is used up or the system
    // refuses to commit the next page.
    void* Alloc() noexcept;

    void* Root() const noexcept { return FRoot; }
    uint32_t InternalItemSize() const noexcept { return FInternalItemSize; }
    uint32_t PageSize() const noexcept { return FPageSize; }
    // The bytes reserved (MaxItemCount x InternalItemSize).
    uint64_t ReservedSize() const noexcept { return FReservedSize; }

  private:
    bool CommitNextPage() noexcept;

    // Pools of up to this many bytes live on the heap.
    static constexpr uint64_t kHeapPoolBytes = 65536;

    bool FOnHeap = false;
    uint32_t FInternalItemSize = 0;
    uint32_t FPageSize = 0;
    uint64_t FReservedSize = 0;
    uint64_t FMappedSize = 0;
    char* FRoot = nullptr;
    char* FNextPage = nullptr;
    char* FNext = nullptr;
    char* FTop = nullptr;
};

}  // namespace kr
