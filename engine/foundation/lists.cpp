#include "engine/foundation/lists.h"

#include <cstring>
#include <utility>
#include <vector>

#include "engine/foundation/heap.h"
#include "engine/foundation/padlock.h"
#include "engine/foundation/portal.h"
#include "platform/format.h"

namespace kr {

namespace {

// Quicksort of the entries L..R (items and data move together; the pivot index follows the pivot
// entry when it moves). Answers whether any two entries were swapped.
template <class Compare>
bool QuickSort(void** aItems, void** aData, int32_t aLeft, int32_t aRight, const Compare& aCompare) {
    bool swapped = false;
    int32_t i;
    do {
        i = aLeft;
        int32_t j = aRight;
        int32_t p = static_cast<int32_t>((static_cast<uint32_t>(aLeft) + static_cast<uint32_t>(aRight)) >> 1);
        do {
            while (aCompare(aItems[i], aItems[p]) < 0) ++i;
            while (aCompare(aItems[j], aItems[p]) > 0) --j;
            if (i <= j) {
                if (i != j) {
                    std::swap(aItems[i], aItems[j]);
                    if (aData != nullptr) std::swap(aData[i], aData[j]);
                    swapped = true;
                    if (p == i)
                        p = j;
                    else if (p == j)
                        p = i;
                }
                ++i;
                --j;
            }
        } while (i <= j);
        if (aLeft < j) swapped |= QuickSort(aItems, aData, aLeft, j, aCompare);
        aLeft = i;
    } while (i < aRight);
    return swapped;
}

}  // namespace

// --- TkrBaseList ------------------------------------------------------------------------------------

void TkrBaseList::Error(std::u16string_view aMsg, int32_t aData) {
    throw os::EListError(os::Format(aMsg, {aData}));
}

void* TkrBaseList::blGet(int32_t aIndex) const {
    CheckIndex(aIndex);
    return blList[aIndex];
}

void* TkrBaseList::DataOf(int32_t aIndex) const {
    CheckIndex(aIndex);
    return blData != nullptr ? blData[aIndex] : nullptr;
}

void TkrBaseList::FreeData(void* aData) const {
    if (blFreeDataObjects) krFree(static_cast<TkrObject*>(aData));
}

// --- TkrWriteableList -------------------------------------------------------------------------------

TkrWriteableList::TkrWriteableList(int32_t aInitCapacity, bool aUseData, bool aFreeDataObjects)
    : TkrBaseList(aUseData, aFreeDataObjects), wlInitCapacity(aInitCapacity > 0 ? aInitCapacity : 0) {
    if (wlInitCapacity > 0) wlSetCapacity(wlInitCapacity);
}

TkrWriteableList::~TkrWriteableList() {
    wlInitCapacity = 0;
    Clear();
}

void TkrWriteableList::wlSetCapacity(int32_t aValue) {
    if (aValue < blCount || aValue > krMaxListSize) Error(u"List capacity out of bounds (%d)", aValue);
    if (aValue == blCapacity) return;
    const auto bytes = static_cast<std::ptrdiff_t>(aValue) * static_cast<std::ptrdiff_t>(sizeof(void*));
    krReallocMem(blList, bytes);
    if (blUseData) krReallocMem(blData, bytes);
    blCapacity = aValue;
}

void TkrWriteableList::wlGrow() {
    const int32_t delta = blCapacity > 64 ? blCapacity / 4 : blCapacity > 8 ? 16 : 4;
    wlSetCapacity(blCapacity + delta);
}

void TkrWriteableList::InsertEntry(int32_t aIndex, void* aItem, void* aData) {
    if (blCount == blCapacity) wlGrow();
    const auto tail = static_cast<std::size_t>(blCount - aIndex) * sizeof(void*);
    std::memmove(blList + aIndex + 1, blList + aIndex, tail);
    blList[aIndex] = aItem;
    if (blUseData) {
        std::memmove(blData + aIndex + 1, blData + aIndex, tail);
        blData[aIndex] = aData;
    }
    ++blCount;
    ++blGeneration;
}

void* TkrWriteableList::Release(int32_t aIndex) {
    CheckIndex(aIndex);
    void* data = blUseData ? blData[aIndex] : nullptr;
    --blCount;
    ++blGeneration;
    const auto tail = static_cast<std::size_t>(blCount - aIndex) * sizeof(void*);
    std::memmove(blList + aIndex, blList + aIndex + 1, tail);
    if (blUseData) std::memmove(blData + aIndex, blData + aIndex + 1, tail);
    return data;
}

void TkrWriteableList::Delete(int32_t aIndex) { FreeData(Release(aIndex)); }

void* TkrWriteableList::Release(void* aItem) {
    const int32_t index = IndexOf(aItem);
    return index >= 0 ? Release(index) : nullptr;
}

int32_t TkrWriteableList::Remove(void* aItem) {
    const int32_t index = IndexOf(aItem);
    if (index >= 0) Delete(index);
    return index;
}

void TkrWriteableList::AddList(const TkrBaseList& aList) {
    const bool withData = blUseData && aList.UseData() && !aList.FreeDataObjects();
    for (int32_t i = 0; i < aList.Count(); ++i) {
        if (withData)
            AddData(aList.List()[i], aList.DataOf(i));
        else
            Add(aList.List()[i]);
    }
}

void TkrWriteableList::Clear() {
    if (blCount > 0) {
        if (blFreeDataObjects) {
            // Taken out first, so that a data object freeing itself into this list finds it consistent.
            const int32_t count = blCount;
            blCount = 0;
            for (int32_t i = 0; i < count; ++i) FreeData(std::exchange(blData[i], nullptr));
        }
        ++blGeneration;
    }
    blCount = 0;
    wlSetCapacity(wlInitCapacity);
}

// --- TkrList ----------------------------------------------------------------------------------------

int32_t TkrList::AddData(void* aItem, void* aData) {
    const int32_t index = blCount;
    InsertEntry(index, aItem, aData);
    return index;
}

void TkrList::InsertData(int32_t aIndex, void* aItem, void* aData) {
    if (aIndex < 0 || aIndex > blCount) Error(u"List index out of bounds (%d)", aIndex);
    InsertEntry(aIndex, aItem, aData);
}

int32_t TkrList::IndexOf(void* aItem) const {
    for (int32_t i = 0; i < blCount; ++i)
        if (blList[i] == aItem) return i;
    return -1;
}

int32_t TkrList::IndexOfData(void* aData) const {
    if (!blUseData) return -1;
    for (int32_t i = 0; i < blCount; ++i)
        if (blData[i] == aData) return i;
    return -1;
}

void TkrList::liPut(int32_t aIndex, void* aItem) {
    CheckIndex(aIndex);
    if (blList[aIndex] == aItem) return;
    blList[aIndex] = aItem;
    ++blGeneration;
}

void TkrList::liSetCount(int32_t aValue) {
    if (aValue == blCount) return;
    if (aValue < 0 || aValue > krMaxListSize) Error(u"List count out of bounds (%d)", aValue);
    if (aValue > blCapacity) wlSetCapacity(aValue);
    if (aValue > blCount) {
        const auto added = static_cast<std::size_t>(aValue - blCount) * sizeof(void*);
        std::memset(blList + blCount, 0, added);
        if (blUseData) std::memset(blData + blCount, 0, added);
        blCount = aValue;
    } else {
        const int32_t oldCount = blCount;
        blCount = aValue;
        if (blFreeDataObjects)
            for (int32_t i = aValue; i < oldCount; ++i) FreeData(std::exchange(blData[i], nullptr));
    }
    ++blGeneration;
}

bool TkrList::Exchange(int32_t aIndex1, int32_t aIndex2) {
    CheckIndex(aIndex1);
    CheckIndex(aIndex2);
    if (aIndex1 == aIndex2) return false;
    bool changed = false;
    if (blList[aIndex1] != blList[aIndex2]) {
        std::swap(blList[aIndex1], blList[aIndex2]);
        changed = true;
    }
    if (blUseData && blData[aIndex1] != blData[aIndex2]) {
        std::swap(blData[aIndex1], blData[aIndex2]);
        changed = true;
    }
    if (changed) ++blGeneration;
    return changed;
}

void TkrList::Move(int32_t aCurIndex, int32_t aNewIndex) {
    if (aCurIndex == aNewIndex) return;
    if (aNewIndex < 0 || aNewIndex >= blCount) Error(u"List index out of bounds (%d)", aNewIndex);
    CheckIndex(aCurIndex);
    void* item = blList[aCurIndex];
    void* data = Release(aCurIndex);
    InsertEntry(aNewIndex, item, data);
}

void TkrList::Pack() {
    std::vector<void*> removedData;
    int32_t kept = 0;
    for (int32_t i = 0; i < blCount; ++i) {
        if (blList[i] == nullptr) {
            if (blFreeDataObjects && blData[i] != nullptr) removedData.push_back(blData[i]);
            continue;
        }
        blList[kept] = blList[i];
        if (blUseData) blData[kept] = blData[i];
        ++kept;
    }
    if (kept == blCount) return;
    blCount = kept;
    ++blGeneration;
    for (void* data : removedData) FreeData(data);
}

void TkrList::Sort(TkrListSortCompare aCompare) {
    if (blCount > 1 && QuickSort(blList, blData, 0, blCount - 1, aCompare)) ++blGeneration;
}

// --- TkrSortedList ----------------------------------------------------------------------------------

bool TkrSortedList::Find(void* aItem, int32_t& aIndex) const {
    if (slSuspendCount > 0)
        throw EkrSortedListException(u"Find is not supported while sorting is suspended.");
    int32_t lo = 0, hi = blCount - 1;
    aIndex = 0;
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        const int8_t r = slCompare(blList[mid], aItem);
        if (r < 0) {
            lo = mid + 1;
        } else if (r > 0) {
            hi = mid - 1;
        } else {
            aIndex = mid;
            return true;
        }
    }
    aIndex = lo;
    return false;
}

int32_t TkrSortedList::IndexOf(void* aItem) const {
    int32_t index;
    return Find(aItem, index) ? index : -1;
}

int32_t TkrSortedList::AddData(void* aItem, void* aData) {
    int32_t index = blCount;
    if (slSuspendCount > 0) {
        slModified = true;
    } else if (Find(aItem, index)) {
        return index;
    }
    InsertEntry(index, aItem, aData);
    return index;
}

void TkrSortedList::ResumeSorting() {
    if (slSuspendCount == 0) return;
    if (--slSuspendCount > 0 || !slModified) return;
    slModified = false;
    const auto compare = [this](void* a, void* b) { return static_cast<int>(slCompare(a, b)); };
    if (blCount > 1 && QuickSort(blList, blData, 0, blCount - 1, compare)) ++blGeneration;
}

int8_t TkrSortedList::slCompare(void* aItem1, void* aItem2) const {
    const auto a = reinterpret_cast<uintptr_t>(aItem1), b = reinterpret_cast<uintptr_t>(aItem2);
    return a < b ? -1 : a > b ? 1 : 0;
}

// --- Guarded lists ----------------------------------------------------------------------------------

TkrListSyncAccess::~TkrListSyncAccess() { krFreeAndNil(lsaList); }

// Runs aBody on the list inside a write (read) section that ends however aBody leaves.
template <bool Write, class Body>
auto TkrListSyncAccess::InSection(Body&& aBody) {
    auto& list = [this]() -> auto& {
        if constexpr (Write)
            return BeginWrite();
        else
            return BeginRead();
    }
    ();
    struct End {
        TkrListSyncAccess& owner;
        ~End() {
            if constexpr (Write)
                owner.EndWrite();
            else
                owner.EndRead();
        }
    } end{*this};
    return aBody(list);
}

int32_t TkrListSyncAccess::Add(void* aItem) {
    return InSection<true>([&](TkrWriteableList& aList) { return aList.Add(aItem); });
}

int32_t TkrListSyncAccess::AddData(void* aItem, void* aData) {
    return InSection<true>([&](TkrWriteableList& aList) { return aList.AddData(aItem, aData); });
}

void TkrListSyncAccess::AddList(const TkrBaseList& aList) {
    InSection<true>([&](TkrWriteableList& aTarget) { aTarget.AddList(aList); });
}

void TkrListSyncAccess::AddList(TkrListSyncAccess& aList) {
    InSection<true>([&](TkrWriteableList& aTarget) {
        aList.InSection<false>([&](const TkrBaseList& aSource) { aTarget.AddList(aSource); });
    });
}

bool TkrListSyncAccess::Remove(void* aItem) {
    return InSection<true>([&](TkrWriteableList& aList) { return aList.Remove(aItem) >= 0; });
}

void* TkrListSyncAccess::Release(void* aItem) {
    return InSection<true>([&](TkrWriteableList& aList) { return aList.Release(aItem); });
}

void TkrListSyncAccess::Clear() {
    InSection<true>([](TkrWriteableList& aList) { aList.Clear(); });
}

int32_t TkrListSyncAccess::Count() {
    return InSection<false>([](const TkrBaseList& aList) { return aList.Count(); });
}

TkrListPadlock::TkrListPadlock(TkrWriteableList* aList)
    : TkrListSyncAccess(aList), lplPadlock(krNew<TkrPadlock>(false)) {}

TkrListPadlock::~TkrListPadlock() { krFreeAndNil(lplPadlock); }

TkrWriteableList& TkrListPadlock::BeginWrite() {
    lplPadlock->Lock();
    return *lsaList;
}

void TkrListPadlock::EndWrite() { lplPadlock->Unlock(); }

TkrListPortal::TkrListPortal(TkrWriteableList* aList)
    : TkrListSyncAccess(aList), lptPortal(krNew<TkrInternalReadWritePortal>()) {}

TkrListPortal::~TkrListPortal() { krFreeAndNil(lptPortal); }

const TkrBaseList& TkrListPortal::BeginRead() {
    lptPortal->BeginRead();
    return *lsaList;
}

void TkrListPortal::EndRead() { lptPortal->EndRead(); }

TkrWriteableList& TkrListPortal::BeginWrite() {
    lptPortal->BeginWrite();
    return *lsaList;
}

void TkrListPortal::EndWrite() { lptPortal->EndWrite(); }

}  // namespace kr
