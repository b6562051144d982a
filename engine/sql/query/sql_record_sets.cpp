#include "engine/sql/query/sql_record_sets.h"

#include <cstdlib>

#include "platform/virtual_memory.h"

namespace kr {

// --- TkrSqlRefNrPool -------------------------------------------------------------------------------------

PRefPoolEntry TkrSqlRefNrPool::Alloc() {
    if (SlotPtr >= kEntriesPerPage) {
        FPages.push_back(std::make_unique_for_overwrite<TkrSqlRefPoolEntry[]>(kEntriesPerPage));
        SlotPtr = 0;
    }
    return &FPages.back()[static_cast<size_t>(SlotPtr++)];
}

// --- TkrSqlRefNrSet --------------------------------------------------------------------------------------

TkrSqlRefNrSet::TkrSqlRefNrSet() { Clear(); }

void TkrSqlRefNrSet::Clear() {
    EntryPool = std::make_unique<TkrSqlRefNrPool>();
    EntryHash.assign(kBucketCount, nullptr);
}

bool TkrSqlRefNrSet::Exists(int64_t aRefNr) const {
    for (PRefPoolEntry entry = EntryHash[static_cast<size_t>(BucketOf(aRefNr))]; entry != nullptr;
         entry = entry->Next)
        if (entry->RefNr == aRefNr) return true;
    return false;
}

void TkrSqlRefNrSet::Add(int64_t aRefNr) {
    if (Exists(aRefNr)) return;
    PRefPoolEntry& head = EntryHash[static_cast<size_t>(BucketOf(aRefNr))];
    PRefPoolEntry entry = EntryPool->Alloc();
    entry->RefNr = aRefNr;
    entry->Next = head;
    head = entry;
}

void TkrSqlRefNrSet::Add(const TkrSqlRefNrSet& aSource) {
    aSource.Iterate([this](int64_t aRefNr, void*) { Add(aRefNr); }, nullptr);
}

void TkrSqlRefNrSet::Iterate(const TkrSqlRefNrSetIterator& aIterator, void* aUserData) const {
    for (PRefPoolEntry head : EntryHash)
        for (PRefPoolEntry entry = head; entry != nullptr; entry = entry->Next)
            aIterator(entry->RefNr, aUserData);
}

void TkrSqlRefNrSet::Intersect(const TkrSqlRefNrSet& aSource, bool aNegative) {
    for (PRefPoolEntry& head : EntryHash) {
        PRefPoolEntry* link = &head;
        while (*link != nullptr) {
            // Intersection drops what the source lacks, difference what it holds.
            if (aSource.Exists((*link)->RefNr) == aNegative)
                *link = (*link)->Next;
            else
                link = &(*link)->Next;
        }
    }
}

int64_t TkrSqlRefNrSet::Count() const {
    int64_t count = 0;
    Iterate([&count](int64_t, void*) { ++count; }, nullptr);
    return count;
}

// --- TkrSqlPoolManager -----------------------------------------------------------------------------------

TkrSqlPoolManager::TkrSqlPoolManager(uint32_t aItemSize, uint64_t aMaxItemCount) {
    if (aMaxItemCount == 0 || aItemSize == 0) return;
    FPageSize = 4096;
    while (FPageSize < aItemSize) FPageSize += 4096;
    FInternalItemSize = aItemSize;
    while (FPageSize % FInternalItemSize != 0) ++FInternalItemSize;
    // In 64 bits: a large table's record count times a wide record must not wrap into a small range.
    if (aMaxItemCount > UINT64_MAX / FInternalItemSize) return;
    FReservedSize = aMaxItemCount * FInternalItemSize;
    // Whole pages, so that committing the last one stays inside the range.
    const uint64_t mapped = (FReservedSize + FPageSize - 1) / FPageSize * FPageSize;
    // A small pool comes zeroed from the heap, all of it usable at once: reserving, committing and
    // releasing address space cost more system calls and page faults than the pool's items.
    FOnHeap = mapped <= kHeapPoolBytes;
    void* root =
        FOnHeap ? std::calloc(static_cast<size_t>(mapped), 1) : os::Reserve(static_cast<size_t>(mapped));
    if (root == nullptr) return;
    FRoot = static_cast<char*>(root);
    FNext = FRoot;
    FNextPage = FOnHeap ? FRoot + mapped : FRoot;
    FMappedSize = mapped;
    FTop = FRoot + FReservedSize;
}

TkrSqlPoolManager::~TkrSqlPoolManager() {
    if (FRoot == nullptr) return;
    if (FOnHeap)
        std::free(FRoot);
    else
        os::Release(FRoot, static_cast<size_t>(FMappedSize));
}

bool TkrSqlPoolManager::CommitNextPage() noexcept {
    if (FNextPage >= FTop) return false;
    if (!os::Commit(FNextPage, FPageSize)) return false;
    FNextPage += FPageSize;
    return true;
}

void* TkrSqlPoolManager::Alloc() noexcept {
    if (FRoot == nullptr) return nullptr;
    while (FNext >= FNextPage)
        if (!CommitNextPage()) return nullptr;
    void* item = FNext;
    FNext += FInternalItemSize;
    return item;
}

}  // namespace kr
