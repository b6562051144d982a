#pragma once
// Small enumerations, identifiers and records that the whole data layer shares (storage, server engine,
// SQL, client): open and share modes, lock kinds and results, key search actions, index path positions,
// iterator callbacks, task status and SQL parameter descriptions, with the lock message tables.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/field_types.h"

namespace kr {

enum TkrOpenMode : uint8_t { omReadOnly, omWriteOnly, omReadWrite, omNone };
enum TkrShareMode : uint8_t { smExclusive, smShared, smShareRead };
enum TkrLockType : uint8_t { krltNoLock, krltReadLock, krltWriteLock };
enum TkrLockPresent : uint8_t { lpNotAtAll, lpYesByUs, lpYesByAnother };
enum TkrSearchKeyAction : uint8_t {
    skaEqualFirst,
    skaGreaterEqual,
    skaGreater,
    skaEqualLast,
    skaSmallerEqual,
    skaSmaller,
    skaAnyEqual,
    skaAnyGreaterEqual,
    skaAnyGreater,
    skaAnySmallerEqual,
    skaAnySmaller,
};
enum TkrBlobCopyMode : uint8_t { krbcmNoCopy, krbcmCopyFull, krbcmCreateLink };
enum TkrStatementType : uint8_t { stQuery, stStoredProcedure };
enum TkrRecordCountOption : uint8_t {
    rcoTotalRecordCount,
    rcoTotalKeyCount,
    rcoRangedKeyCount,
    rcoServerFilteredKeyCount,
    rcoClientFilteredKeyCount,
};
enum TkrIndexPathPosition : uint8_t {
    ippUnknown,
    ippBof,
    ippOnCrackBefore,
    ippOnCrackAfter,
    ippOnKey,
    ippEof
};
enum TkrClassListType : uint8_t {
    setAutoIncEngines,
    setBlobEngines,
    setIndicesEngines,
    setEncryptionEngines,
    setDefaultDescriptors,
    setValidationDescriptors,
    setRecordDescriptors,
    setRIActionDescriptors,
};
enum TkrLockResult : uint8_t {
    lrGrantedNew,
    lrGrantedExisting,
    lrConflictUnknown,
    lrConflictCursorWriteLock,
    lrConflictCursorReadLockSingle,
    lrConflictCursorReadLockMultiple,
    lrConflictCursorRecordLockSingle,
    lrConflictCursorRecordLockMultiple,
    lrConflictTransaction,
    lrConflictDeadlock,  // waiting would close a cycle of sessions that wait for each other (10255)
};
enum TkrLockRequestType : uint8_t { lrtRecordLock, lrtReadLock, lrtWriteLock };

// Sets as one-byte masks, bit n = member n.
enum TkrInsertOption : uint8_t { ioSetDefault, ioSetAutoInc, ioValidate };
using TkrInsertOptions = uint8_t;
enum TkrRecordGetBatchExOption : uint8_t { gboBlobs, gboBookmarks, gboBackwards };
using TkrRecordGetBatchExOptions = uint8_t;

enum TkrRecordIteratorResult : uint8_t { rirContinue, rirStop };
enum TkrKeyIteratorResult : uint8_t { kirContinue, kirSkipKey, kirStop };
using TkrRecordIterator = TkrRecordIteratorResult (*)(void* aCookie, int64_t aRefNr, const uint8_t* aRecord);
using TkrKeyIterator = TkrKeyIteratorResult (*)(void* aCookie, int64_t aRefNr, const uint8_t* aKey);

using TkrCursorID = uint32_t;
using TkrDatabaseID = uint32_t;
using TkrTransContextID = uint32_t;
using TkrTaskID = uint32_t;
using TkrFilterID = uint32_t;
using TkrKeyFilterID = uint32_t;
using TkrStatementID = uint32_t;

// Growth and initial sizes of files, in blocks: 1 .. 2147483647.
using TkrGrowSize = int32_t;
inline constexpr TkrGrowSize krMinGrowSize = 1;

// Four 8-bit characters naming a block kind.
struct TkrBlockSignature {
    char Chars[4];
};

// Block sizes: 4K .. 64K for table files, 4M for scratch blocks only. TkrBlockSize is the range
// krbs4k .. krbs64k.
enum TkrBlockSizeAll : uint8_t { krbs4k, krbs8k, krbs16k, krbs32k, krbs64k, krbs4M };
using TkrBlockSize = TkrBlockSizeAll;
inline constexpr int krBlockSizeCount = 5;  // sizes a table file may use

// Base-2 logarithm of the block sizes 4K .. 64K, indexed by block-size code.
inline constexpr uint8_t krBlockSizeShift[krBlockSizeCount] = {12, 13, 14, 15, 16};

struct TkrTaskStatus {
    uint32_t tsStartTime = 0;
    uint32_t tsSnapshotTime = 0;
    uint32_t tsTotalRecs = 0;
    uint32_t tsRecsRead = 0;
    uint32_t tsRecsWritten = 0;
    uint32_t tsErrorCode = 0;
    uint8_t tsPercentDone = 0;
    bool tsFinished = false;
    std::u16string tsErrorMessage;
};

// A statement or routine parameter; piData holds the value in the field type's native form (empty: null).
struct TkrSqlParamDesc {
    std::u16string piParamName;
    TkrParamType piParamType = krptUnknown;
    TkrFieldType piDataType = krtBoolean;
    std::vector<uint8_t> piData;
};
using TkrSqlParamList = std::vector<TkrSqlParamDesc>;

// Wording of lock conflicts: request names by TkrLockRequestType, conflict kind names, and the conflict
// kind of each TkrLockResult.
inline constexpr std::u16string_view krLockRequestTypeNames[3] = {u"record lock", u"read lock",
                                                                  u"write lock"};
inline constexpr std::u16string_view krLockConflictNames[6] = {u"unknown",    u"record lock", u"read lock",
                                                               u"write lock", u"transaction", u"deadlock"};
inline constexpr uint8_t krLockResultConflict[10] = {0, 0, 0, 3, 2, 2, 1, 1, 4, 5};

}  // namespace kr
