#pragma once
// What every cursor of the local server engine shares, independent of the table it runs on: the
// read-only state with its answer, the insert options and their option names, the time budget of a
// filtered scan, the message of a lock conflict, and the batch fetch that fills a client's record stream.
// The table cursor holds one of each and runs its primitives through them.
//
// Batch stream layout (all integers little-endian, 32-bit unless stated):
//   status (0, or the code that ended the batch: 8706 at the end, 15444 after a filter time-out),
//   record count, then per record: entry length, the record, the bookmark (with bookmarks), and with
//   BLOBs for each included BLOB a length n and n bytes; the record's BLOB field then holds the 64-bit
//   stream position of that length. A BLOB of length 0 or one that cannot be read is sent as null.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/dictionary/data_layer_types.h"
#include "engine/storage/lock_failure_reason.h"

namespace kr {

class TkrBaseFilterEngine;
class TkrFieldsDescriptor;
class TkrLockFailureReason;
class TkrMemoryStream;

// Changes refused on a read-only cursor answer Result (10763 "Table is read only." at first), with
// Message recorded for it on the thread when one is set.
struct TkrCursorReadOnlyState {
    bool IsReadOnly = false;
    uint32_t Result;
    std::u16string Message;

    TkrCursorReadOnlyState();
    // Switches read-only on for good with the given answer.
    void Mark(uint32_t aResult, std::u16string_view aMessage);
    // A dictionary below version 2 cannot be written: 12040 with the pack request.
    void CheckDictionaryVersion(int32_t aVersion);
    uint32_t Error() const;
};

inline constexpr TkrInsertOptions krAllInsertOptions =
    (1u << ioSetDefault) | (1u << ioSetAutoInc) | (1u << ioValidate);

// For "INSERT_OPTIONS_SETDEFAULT", "INSERT_OPTIONS_SETAUTOINC" and "INSERT_OPTIONS_VALIDATE" (any
// case): sets the option for "True" (any case) and clears it for any other value; false for other names.
bool krInsertOptionChanged(TkrInsertOptions& aOptions, std::u16string_view aName, std::u16string_view aValue);

// The time budget of one filtered scan. Begin starts it (Timeout ms, never past the thread's deadline),
// Check answers true when the scan must stop and sets the result (15444 when the budget is spent, 15461
// past the thread's deadline); a key filter receives the check so that an index scan stops as well.
class TkrFilterTimeBudget {
  public:
    uint32_t Timeout = 500;  // ms; 0: no budget

    void Begin(uint32_t* aResult, TkrBaseFilterEngine* aKeyFilter);
    bool Check(uint32_t& aResult) const;
    void End(TkrBaseFilterEngine* aKeyFilter);
    // Scans that must see every record (copy, delete, count) suspend the budget.
    void Disable() noexcept { ++ftbLock; }
    void Enable() noexcept { --ftbLock; }
    bool Running() const noexcept { return ftbUntil != 0; }

  private:
    static bool CheckCallback(void* aContext, uint32_t& aResult);

    uint64_t ftbUntil = 0;
    int32_t ftbLock = 0;
};

// Records the text of a lock conflict for aCode on the thread and answers the code: the collected
// reasons (cleared afterwards; a conflict with the own session turns the code into 10254), then
// "TableName: " and the table's name, with TableName as custom information.
uint32_t krLockFailureError(TkrLockFailureReason& aReason, uint32_t aCode, std::u16string_view aTableName);

// The reading side of a batch fetch: the cursor's own primitives.
class IkrRecordBatchSource {
  public:
    // The next (or prior) record into aRecord, without lock.
    virtual uint32_t BatchRecord(bool aForward, uint8_t* aRecord) = 0;
    virtual uint32_t BatchBookmark(uint8_t* aBookmark, uint32_t aSize) = 0;
    virtual uint32_t BatchBlobLength(int32_t aField, int64_t aBlobNr, uint32_t& aLength) = 0;
    // Exactly aLength bytes into aData; 9217 when fewer arrive.
    virtual uint32_t BatchBlobRead(int32_t aField, int64_t aBlobNr, uint32_t aLength, uint8_t* aData) = 0;

  protected:
    ~IkrRecordBatchSource() = default;
};

// Preallocation of a batch: the cutoff, 512 KB when there is none, never more than 16 MB (the stream
// grows on demand beyond it).
inline constexpr int32_t krBatchDefaultCapacity = 0x80000;
inline constexpr int32_t krBatchMaxPreallocation = 16 * 1024 * 1024;

// Fills aStream with records from aSource (layout above). A maximum below 1 means no limit. Answers 0
// unless a filter time-out ended the batch before its first record (15444).
uint32_t krRecordGetBatch(IkrRecordBatchSource& aSource, const TkrFieldsDescriptor& aFields,
                          int32_t aCutoffSize, TkrRecordGetBatchExOptions aOptions, TkrMemoryStream& aStream,
                          int32_t aMaxRecords, bool aForward, uint32_t aBookmarkSize);

}  // namespace kr
