#pragma once
// The engine's pointer lists: an unordered list and a sorted list (unique under a virtual comparison,
// with sorting that can be suspended during bulk adds), each with optional parallel data per item that
// the list may own; wrappers that guard a list with a padlock or a read/write portal; and string lists
// that compare ordinally. Every change increments the list's generation, so that a holder of an index
// can tell that the list changed.
//
// Lists are not thread-safe; share one through TkrListPadlock or TkrListPortal. Owned data objects are
// engine objects (TkrObject) and are freed with Free.
//
// Errors raise kr::os::EListError: "List index out of bounds (%d)", "List capacity out of bounds (%d)",
// "List count out of bounds (%d)".
#include <cstdint>
#include <string_view>

#include "engine/foundation/exceptions.h"
#include "engine/foundation/fast_string_list.h"  // the ordinal string lists belong to this family
#include "engine/foundation/objects.h"

namespace kr {

class TkrPadlock;
class TkrInternalReadWritePortal;

KR_DECLARE_EXCEPTION(EkrSortedListException, EkrBaseException);

class TkrBaseList : public TkrObject {
  public:
    static constexpr int32_t krMaxListSize = 0x7FFFFFF;

    // Raises the list error with aData in place of %d.
    [[noreturn]] static void Error(std::u16string_view aMsg, int32_t aData);

    void* blGet(int32_t aIndex) const;
    void* Items(int32_t aIndex) const { return blGet(aIndex); }
    // The data of entry aIndex (nullptr when the list carries none).
    void* DataOf(int32_t aIndex) const;
    void* First() const { return blCount > 0 ? blList[0] : nullptr; }
    void* Last() const { return blCount > 0 ? blList[blCount - 1] : nullptr; }

    void* const* List() const { return blList; }
    int32_t Count() const { return blCount; }
    int32_t Capacity() const { return blCapacity; }
    int32_t Generation() const { return blGeneration; }
    bool UseData() const { return blUseData; }
    bool FreeDataObjects() const { return blFreeDataObjects; }

    // The index of aItem, or -1.
    virtual int32_t IndexOf(void* aItem) const = 0;

  protected:
    TkrBaseList(bool aUseData, bool aFreeDataObjects)
        : blUseData(aUseData), blFreeDataObjects(aUseData && aFreeDataObjects) {}

    void CheckIndex(int32_t aIndex) const {
        if (aIndex < 0 || aIndex >= blCount) Error(u"List index out of bounds (%d)", aIndex);
    }
    void FreeData(void* aData) const;

    void** blList = nullptr;
    bool blUseData;
    bool blFreeDataObjects;
    void** blData = nullptr;
    int32_t blCount = 0;
    int32_t blCapacity = 0;
    int32_t blGeneration = 0;
};

class TkrWriteableList : public TkrBaseList {
  public:
    ~TkrWriteableList() override;

    virtual int32_t Add(void* aItem) = 0;
    virtual int32_t AddData(void* aItem, void* aData) = 0;

    void wlSetCapacity(int32_t aValue);
    void Delete(int32_t aIndex);
    // Like Delete, but never frees the data object: answers the entry's data.
    void* Release(int32_t aIndex);
    // Release of the entry holding aItem; nullptr when the item is not in the list.
    void* Release(void* aItem);
    // Delete of the entry holding aItem; answers its index, or -1.
    int32_t Remove(void* aItem);
    // Adds every item of aList (with its data when both lists carry data and aList does not own it).
    void AddList(const TkrBaseList& aList);
    // Empties the list (freeing owned data) and shrinks it to its initial capacity.
    void Clear();

  protected:
    TkrWriteableList(int32_t aInitCapacity, bool aUseData, bool aFreeDataObjects);

    void wlGrow();
    // Opens a gap at aIndex (0..blCount) and stores the entry there.
    void InsertEntry(int32_t aIndex, void* aItem, void* aData);

    int32_t wlInitCapacity;
};

class TkrList : public TkrWriteableList {
  public:
    explicit TkrList(int32_t aInitCapacity = 0, bool aUseData = false, bool aFreeDataObjects = false)
        : TkrWriteableList(aInitCapacity, aUseData, aFreeDataObjects) {}

    int32_t Add(void* aItem) override { return AddData(aItem, nullptr); }
    int32_t AddData(void* aItem, void* aData) override;
    void Insert(int32_t aIndex, void* aItem) { InsertData(aIndex, aItem, nullptr); }
    void InsertData(int32_t aIndex, void* aItem, void* aData);
    int32_t IndexOf(void* aItem) const override;
    int32_t IndexOfData(void* aData) const;
    void liPut(int32_t aIndex, void* aItem);
    void liSetCount(int32_t aValue);
    // Swaps two entries; false when nothing changed.
    bool Exchange(int32_t aIndex1, int32_t aIndex2);
    void Move(int32_t aCurIndex, int32_t aNewIndex);
    // Removes the nullptr items (freeing their owned data), keeping the order of the others.
    void Pack();
    // Quicksort; aCompare answers negative, zero or positive.
    using TkrListSortCompare = int (*)(void* aItem1, void* aItem2);
    void Sort(TkrListSortCompare aCompare);
};

class TkrSortedList : public TkrWriteableList {
  public:
    explicit TkrSortedList(int32_t aInitCapacity = 0, bool aUseData = false, bool aFreeDataObjects = false)
        : TkrWriteableList(aInitCapacity, aUseData, aFreeDataObjects) {}

    // Binary search; aIndex is the entry's index or where the item would be inserted. Raises
    // EkrSortedListException while sorting is suspended.
    bool Find(void* aItem, int32_t& aIndex) const;
    int32_t IndexOf(void* aItem) const override;
    // With sorting active: inserts in order; an entry comparing equal is kept and its index answered.
    // With sorting suspended: appends without comparing.
    int32_t Add(void* aItem) override { return AddData(aItem, nullptr); }
    int32_t AddData(void* aItem, void* aData) override;
    void SuspendSorting() { ++slSuspendCount; }
    // Ends one suspension; ending the outermost one sorts the list when items were appended meanwhile.
    void ResumeSorting();
    bool SortingSuspended() const { return slSuspendCount > 0; }

  protected:
    // -1, 0 or 1; the base compares the two pointers as unsigned addresses.
    virtual int8_t slCompare(void* aItem1, void* aItem2) const;

  private:
    int32_t slSuspendCount = 0;
    bool slModified = false;
};

// A list guarded for use by several threads. Every Begin must be matched by its End on the same thread.
class TkrListSyncAccess : public TkrObject {
  public:
    // Takes ownership of aList.
    explicit TkrListSyncAccess(TkrWriteableList* aList) : lsaList(aList) {}
    ~TkrListSyncAccess() override;

    virtual const TkrBaseList& BeginRead() { return BeginWrite(); }
    virtual void EndRead() { EndWrite(); }
    virtual TkrWriteableList& BeginWrite() = 0;
    virtual void EndWrite() = 0;

    // Shortcuts, each under a write section (Count under a read section).
    int32_t Add(void* aItem);
    int32_t AddData(void* aItem, void* aData);
    void AddList(const TkrBaseList& aList);
    // Holds a read section of aList while adding its items.
    void AddList(TkrListSyncAccess& aList);
    bool Remove(void* aItem);
    void* Release(void* aItem);
    void Clear();
    int32_t Count();

  protected:
    TkrWriteableList* lsaList;

  private:
    template <bool Write, class Body>
    auto InSection(Body&& aBody);
};

// Reads lock exclusively too.
class TkrListPadlock : public TkrListSyncAccess {
  public:
    explicit TkrListPadlock(TkrWriteableList* aList);
    ~TkrListPadlock() override;
    TkrWriteableList& BeginWrite() override;
    void EndWrite() override;

  private:
    TkrPadlock* lplPadlock;
};

// Any number of readers at once; writers alone.
class TkrListPortal : public TkrListSyncAccess {
  public:
    explicit TkrListPortal(TkrWriteableList* aList);
    ~TkrListPortal() override;
    const TkrBaseList& BeginRead() override;
    void EndRead() override;
    TkrWriteableList& BeginWrite() override;
    void EndWrite() override;

  private:
    TkrInternalReadWritePortal* lptPortal;
};

}  // namespace kr
