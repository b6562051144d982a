#pragma once
// The table cursor's access to one table: the current index (or storage order), the position on it (an
// index path), the key range, reads by step, key and bookmark, and the single-record changes. The table
// cursor of the engine interface runs its primitives through one of these; it holds no locks of its own
// (the caller holds the session lock and the content lock).
//
// Contracts:
// - Every length, count and key that comes with a request is checked against the index's key engine and
//   the record length before use: a bad one answers 9986 and changes nothing.
// - A bookmark must name a live record of this table (8708 otherwise); the range applies after it.
// - Each record change runs in a nested level of the context's transaction (a transaction of its own when
//   none runs) with an exclusive link on the table: a failure rolls back exactly that level, so no index
//   is left with an orphan key and the caller's transaction stays usable.
// Codes: 8705 at the beginning, 8706 at the end, 8708 deleted, 8709 no current record, 8710 not found,
// 9729 key violation, 9997 unknown index, 10764 no index.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/dictionary/data_layer_types.h"
#include "engine/storage/index_engine.h"

namespace kr {

class TkrServerBaseTable;
class TkrServerTransContext;
class TkrBaseTransaction;
class TkrBaseKeyEngine;

class TkrServerTableAccess {
  public:
    // Positioned at the beginning of index aIndexID (-1: storage order).
    TkrServerTableAccess(TkrServerBaseTable* aTable, TkrServerTransContext* aContext, int32_t aIndexID = -1);
    ~TkrServerTableAccess();
    TkrServerTableAccess(const TkrServerTableAccess&) = delete;
    TkrServerTableAccess& operator=(const TkrServerTableAccess&) = delete;

    TkrServerBaseTable* Table() const noexcept { return staTable; }
    TkrBaseIndexEngine* Index() const noexcept { return staIndex; }
    TkrBaseIndexPath& Path() const noexcept { return *staPath; }
    int32_t RecordLength() const noexcept { return staRecordLength; }
    // The context's running transaction, or nullptr (the committed state).
    TkrBaseTransaction* Transaction() const;

    // A name (case-insensitive) or an id in -1 .. index count - 1; 9997 otherwise. With aPosnOnRec the
    // new path stands on the current record. On failure index, path and range stay as they were.
    uint32_t SwitchToIndex(std::u16string_view aIndexName, int32_t aIndexID, bool aPosnOnRec);
    int32_t IndexID() const noexcept;
    void SetToBegin();
    void SetToEnd();

    // Each bound: no data leaves it open; direct key data is a key of the index (aSize its length), other
    // data a record. On success the position is the beginning; on failure both bounds are open.
    uint32_t RangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                      std::span<const uint8_t> aKeyData1, bool aKeyIncl1, int32_t aFieldCount2,
                      int32_t aPartialLen2, bool aDirectKey2, std::span<const uint8_t> aKeyData2,
                      bool aKeyIncl2);
    void RangeReset();

    // aData, when given, receives the record (its size must hold a record).
    uint32_t RecordGet(std::span<uint8_t> aData);
    uint32_t RecordGetNext(std::span<uint8_t> aData);
    uint32_t RecordGetPrior(std::span<uint8_t> aData);
    uint32_t SetToKey(TkrSearchKeyAction aAction, int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                      std::span<const uint8_t> aKeyData);
    uint32_t RecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                             std::span<const uint8_t> aKeyData, std::span<uint8_t> aData, bool aMatchFirst,
                             bool aFirstCall);
    int32_t BookmarkSize() const noexcept { return staPath->BookmarkSize(); }
    uint32_t GetBookmark(std::span<uint8_t> aBookmark) const;
    uint32_t SetToBookmark(std::span<const uint8_t> aBookmark);

    // Record changes (aData: a whole record). Insert leaves the position on the new record.
    uint32_t RecordInsert(std::span<const uint8_t> aData);
    uint32_t RecordModify(std::span<const uint8_t> aData);
    uint32_t RecordDelete();

  private:
    uint32_t CheckKeyArgs(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                          std::span<const uint8_t> aKeyData) const;
    // The search key into aKey: copied (direct) or built from a record.
    uint32_t MakeKey(bool aDirectKey, std::span<const uint8_t> aKeyData, uint8_t* aKey) const;
    // -1 below the range start, 1 beyond its end, else 0.
    int KeyRangePosition(const uint8_t* aKey) const;
    void RangeCheck();
    uint32_t ReadCurrent(std::span<uint8_t> aData);
    uint32_t Step(bool aBackward, std::span<uint8_t> aData);
    void FreeKeys() noexcept;
    void AllocKeys();
    // Runs aChange in a nested level with an exclusive link; commits on 0, rolls back otherwise.
    template <class Change>
    uint32_t InNestedLevel(Change&& aChange);

    TkrServerBaseTable* staTable;
    TkrServerTransContext* staContext;
    int32_t staRecordLength;
    TkrBaseIndexEngine* staIndex = nullptr;
    std::unique_ptr<TkrBaseIndexPath> staPath;
    uint8_t* staKeyBuffer = nullptr;
    uint8_t* staRangeStartKey = nullptr;
    uint8_t* staRangeEndKey = nullptr;
    TkrRangeInfo staRangeStart;
    TkrRangeInfo staRangeEnd;
    std::vector<uint8_t> staRecord;
};

}  // namespace kr
