// The changing half of the table cursor: record inserts, modifies and deletes, the auto-increment
// counter, the table password, field renames of result sets, every BLOB operation and the table's named
// streams.
//
// Every record change runs in a transaction level of its own (a transaction of its own outside one) under
// the exclusive content lock. A failure anywhere in the change rolls exactly that level back: the record,
// every index key, the full-text entries, the BLOB hooks' work and a drawn auto-increment value go back
// together, and the caller's transaction stays usable. Record locks are taken before the level and the
// content lock, and after the change only conditionally, so that a change never waits while it holds the
// exclusive content lock.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/default_value_engines.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/field_types.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/dictionary/validation_engines.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/identifiers.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/blob_handlers.h"
#include "engine/server/blob_link_handler.h"
#include "engine/server/root_table.h"
#include "engine/server/server_database.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/server_transaction.h"
#include "engine/server/session_origin.h"
#include "engine/storage/blob_engine.h"
#include "engine/storage/named_streams.h"
#include "engine/storage/record_engine.h"
#include "engine/storage/storage_engine_registry.h"
#include "engine/storage/table_lock_container.h"
#include "platform/string_list.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace kr {

namespace {

// BLOB copies move at most this much per read.
constexpr uint32_t kBlobCopyChunk = 1048576;
// A maximum copy length that means "all of it".
constexpr uint32_t kNoLengthLimit = 0xFFFFFFFFu;

bool HasInsertOption(TkrInsertOptions aOptions, TkrInsertOption aOption) noexcept {
    return ((aOptions >> aOption) & 1u) != 0;
}

// 10258 with the detail text behind the code's own message.
uint32_t RecordNotInserted(std::u16string_view aDetail) {
    std::u16string text(krcOrgMessageMarker());
    text += aDetail;
    return EkrBaseException::krSetMessage(DBIERR_RECLOCKFAILED, text);
}

// The BLOB field aFieldNo of aFields, or -1 (the link handler reads without a field) when aAllowNone.
bool IsBlobField(const TkrFieldsDescriptor* aFields, int32_t aFieldNo, bool aAllowNone) {
    if (aFieldNo == -1) return aAllowNone;
    if (aFields == nullptr || aFieldNo < 0 || aFieldNo >= aFields->FieldCount()) return false;
    return krIsBlobFieldType(aFields->FieldDescriptor(aFieldNo).Type());
}

// Runs aChange in a transaction level that the change opens for itself (a transaction of its own when
// none runs) under the exclusive content lock, and commits that level when the change succeeds; on failure
// exactly that level is rolled back (see the cursor's write guard).
template <class Change>
uint32_t InOwnLevel(TkrServerTableCursor& aCursor, Change&& aChange) {
    return aCursor.stcInNestedLevel(true, std::forward<Change>(aChange));
}

// 0 for a granted lock; for a refusal the lock-failure answer of aCode (10255 for a deadlock).
uint32_t LockConflictCode(TkrServerTableCursor& aCursor, TkrLockResult aLock, uint32_t aCode) {
    if (!krIsLockConflict(aLock)) return 0;
    const uint32_t deadlock = krLockDeadlockErrorCode(aLock);
    return aCursor.sbcLockFailureError(deadlock != 0 ? deadlock : aCode);
}

// Whether aFilter accepts aRecord as it is stored (BLOB fields read as they were before the cursor's
// pending BLOB changes).
bool MatchesAsStored(TkrServerBaseCursor& aCursor, TkrBaseFilterEngine& aFilter, const uint8_t* aRecord) {
    aCursor.sbcBeginReadOrgOverride();
    bool matches = false;
    try {
        matches = aFilter.MatchesBuffer(aRecord);
    } catch (...) {
        aCursor.sbcEndReadOrgOverride();
        throw;
    }
    aCursor.sbcEndReadOrgOverride();
    return matches;
}

// The record lock a change of the current record takes before anything else: the path must stand on a
// record (its state answers otherwise); aRefNr receives the record's number and aLock the lock's result.
// A refusal answers the lock-failure text of aConflictCode.
uint32_t LockCurrentRecord(TkrServerTableCursor& aCursor, uint32_t aConflictCode, int64_t& aRefNr,
                           TkrLockResult& aLock) {
    TkrBaseIndexPath& path = aCursor.IndexPath();
    if (const uint32_t state = path.CheckCurrentState()) return state;
    aRefNr = path.RefNr;
    aLock = aCursor.Table()->Locks().GetRecordLock(aCursor.GetActiveTrans(), &aCursor, aRefNr, false,
                                                   &aCursor.LockFailureReason());
    return LockConflictCode(aCursor, aLock, aConflictCode);
}

// Under the content lock: the record to change is still where the path stands and in the cursor's view
// (the key filter accepts its key, the record filter the record as stored); it is read into aStored.
uint32_t ReadRecordToChange(TkrServerTableCursor& aCursor, int64_t aRefNr, uint8_t* aStored) {
    TkrBaseTransaction* trans = aCursor.GetActiveTrans();
    TkrBaseIndexPath& path = aCursor.IndexPath();
    if (TkrBaseIndexEngine* index = aCursor.IndexEngine()) index->ValidateIndexPath(trans, path);
    if (const uint32_t state = path.CheckCurrentState()) return state;
    TkrBaseFilterEngine* keyFilter = aCursor.ActiveKeyFilter();
    if (keyFilter != nullptr && (!path.KeyValid || !keyFilter->MatchesBuffer(path.Key)))
        return DBIERR_NOCURRREC;
    aCursor.Table()->RecordEngine()->ReadRecord(trans, aRefNr, aStored);
    TkrBaseFilterEngine* filter = aCursor.ActiveFilter();
    if (filter != nullptr && !MatchesAsStored(aCursor, *filter, aStored)) return DBIERR_NOCURRREC;
    return 0;
}

// Runs aBody; an exception becomes its code through aCursor.
template <class Body>
uint32_t Converted(TkrServerTableCursor& aCursor, Body&& aBody) {
    try {
        return aBody();
    } catch (...) {
        return aCursor.asoConvertException(std::current_exception());
    }
}

}  // namespace

// --- Record changes ------------------------------------------------------------------------------------

std::unique_ptr<TkrBaseIndexPath> TkrServerTableCursor::stcSavePath() {
    std::unique_ptr<TkrBaseIndexPath> saved = std::move(stcSparePath);
    if (!saved || saved->IndexEngine() != stcIndexPath->IndexEngine()) return stcIndexPath->Duplicate();
    saved->AssignPath(*stcIndexPath);
    return saved;
}

uint32_t TkrServerTableCursor::sbcRecordInsert(TkrLockType aLockType, TkrInsertOptions aInsertOptions,
                                               PkrByteArray aData) {
    if (IsReadOnly()) return sbcReadOnlyError();
    if (aData == nullptr) return DBIERR_INVALIDPARAM;
    if (const uint32_t code = sbcCheckTransactionState()) return code;

    TkrTableLockContainer& locks = stcTable->Locks();
    // The guard lock keeps the insert apart from table locks of other cursors, and theirs from it.
    bool guardLockNew = false;
    if (stcShareMode != smExclusive) {
        const uint32_t code = Converted(*this, [&]() -> uint32_t {
            const TkrLockResult lock =
                locks.GetRecordLock(GetActiveTrans(), this, stcSelfRefNr, false, &sbcLockFailureReason);
            guardLockNew = lock == lrGrantedNew;
            return LockConflictCode(*this, lock, DBIERR_FILELOCKED);
        });
        if (code != 0) return code;
    }

    TkrFieldsDescriptor* fields = stcTable->FieldsDescriptor();
    const int32_t autoIncField = stcTable->AutoIncField();
    bool drawn = false;
    int64_t refNr = 0;
    bool recordLockNew = false;
    std::unique_ptr<TkrBaseIndexPath> saved;
    const uint32_t code = InOwnLevel(*this, [&]() -> uint32_t {
        TkrBaseTransaction* trans = GetActiveTrans();
        if (HasInsertOption(aInsertOptions, ioSetDefault) && sbcDefaultValueHandler)
            sbcDefaultValueHandler->SetDefaultValuesInsert(aData);
        TkrBaseAutoIncEngine* autoInc = stcTable->AutoIncEngine();
        if (HasInsertOption(aInsertOptions, ioSetAutoInc) && autoIncField >= 0 && autoInc != nullptr) {
            const os::Variant given = fields->GetFieldByIndexAsVariant(aData, autoIncField);
            if (given.IsNull() || given.AsInt64() == 0) {
                const uint32_t value = autoInc->NextAutoIncValue(trans);
                fields->SetFieldByIndexAsVariant(aData, autoIncField, os::Variant(value));
                drawn = true;
            }
        }
        int64_t noRefNr = 0;
        const TkrNotifyArg before[] = {static_cast<int32_t>(aLockType), static_cast<void*>(aData),
                                       static_cast<void*>(&noRefNr)};
        if (const uint32_t veto = stcNotifyExtenders(eaRecordInsert, true, before)) return veto;
        if (stcBlobHandler != nullptr)
            if (const uint32_t blobs = stcBlobHandler->BeforeInsert(trans, aData)) return blobs;
        stcTable->sbtInitRecRev(aData);
        if (HasInsertOption(aInsertOptions, ioValidate) && sbcValidationsHandler)
            sbcValidationsHandler->ValidateRecord(nullptr, aData);

        if (aLockType != krltNoLock) {
            // A record the cursor is to hold locked must be one the cursor can see.
            int position = 0;
            const uint32_t built = stcRecordRangePosition(aData, 0, position);
            if (built == 1)
                return RecordNotInserted(
                    u" Record does not match filter on conditional index. Record not inserted");
            if (built != 0) return built;
            if (position != 0)
                return RecordNotInserted(u" Record outside current range. Record not inserted");
            if (TkrBaseFilterEngine* filter = ActiveFilter();
                filter != nullptr && !filter->MatchesBuffer(aData))
                return RecordNotInserted(u" Record does not match active filter. Record not inserted");
            if (!stcKeyFilterMatch(aData, 0))
                return RecordNotInserted(u" Record does not match active key filter. Record not inserted");
        }

        stcTable->RecordEngine()->AddRecord(trans, refNr, aData);
        saved = stcSavePath();
        if (TkrBaseIndicesEngine* indices = stcTable->IndicesEngine()) {
            if (const uint32_t keys = indices->InsertKeys(trans, refNr, aData, stcIndexPath.get()))
                return keys;
        }
        // In storage order the path does not follow the keys: it is put on the new record.
        if (stcIndexEngine == nullptr) {
            if (const uint32_t placed = stcIndexPath->SetToRecord(aData, refNr)) return placed;
        }
        if (stcFulltextEngine) {
            if (const uint32_t text = stcFulltextEngine->UpdateIndex(trans, nullptr, 0, aData, refNr))
                return text;
        }

        if (aLockType != krltNoLock) {
            if (!stcIndexPath->IsOnKey() || stcIndexPath->RefNr != refNr)
                return sbcLockFailureError(DBIERR_RECLOCKFAILED);
            const TkrLockResult lock = locks.GetRecordLock(trans, this, refNr, true, &sbcLockFailureReason);
            recordLockNew = lock == lrGrantedNew;
            if (const uint32_t refused = LockConflictCode(*this, lock, DBIERR_RECLOCKFAILED)) return refused;
        }
        const TkrNotifyArg after[] = {static_cast<int32_t>(aLockType), static_cast<void*>(aData),
                                      static_cast<void*>(&refNr)};
        return stcNotifyExtenders(eaRecordInsert, false, after);
    });

    Converted(*this, [&]() -> uint32_t {
        if (code == 0) {
            if (stcIndexEngine != nullptr && stcIndexPath->KeyValid) {
                const int position = stcKeyRangePosition(stcIndexPath->Key);
                if (position < 0) stcIndexPath->SetToBof();
                if (position > 0) stcIndexPath->SetToEof();
            }
        } else {
            if (saved) stcIndexPath->AssignPath(*saved);
            if (drawn) fields->SetRecordFieldNull(autoIncField, aData, true);
            // The record is gone again: so is the lock taken on it.
            if (recordLockNew) locks.ReleaseRecordLock(this, refNr, nullptr);
        }
        if (guardLockNew) locks.ReleaseRecordLock(this, stcSelfRefNr, nullptr);
        return 0;
    });
    stcKeepSavedPath(std::move(saved));
    return code;
}

uint32_t TkrServerTableCursor::sbcRecordModify(PkrByteArray aData, bool aReleaseLock) {
    if (IsWriteOnly()) return DBIERR_NOCURRREC;
    if (IsReadOnly()) return sbcReadOnlyError();
    if (aData == nullptr) return DBIERR_INVALIDPARAM;
    if (const uint32_t code = sbcCheckTransactionState()) return code;

    int64_t refNr = 0;
    TkrLockResult lock = lrConflictUnknown;
    uint32_t code = Converted(*this, [&]() -> uint32_t {
        if (sbcDefaultValueHandler) sbcDefaultValueHandler->SetDefaultValuesModify(aData);
        if (!aReleaseLock) {
            // The record stays locked to the cursor: it must stay in the cursor's view.
            int position = 0;
            const uint32_t built = stcRecordRangePosition(aData, 0, position);
            if (built > 1) return built;
            TkrBaseFilterEngine* filter = ActiveFilter();
            if (built == 1 || position != 0 || (filter != nullptr && !filter->MatchesBuffer(aData)) ||
                !stcKeyFilterMatch(aData, stcIndexPath->RefNr))
                return DBIERR_RECLOCKFAILED;
        }
        return LockCurrentRecord(*this, DBIERR_RECLOCKFAILED, refNr, lock);
    });
    if (code != 0) return code;

    std::unique_ptr<TkrBaseIndexPath> saved;
    code = InOwnLevel(*this, [&]() -> uint32_t {
        TkrBaseTransaction* trans = GetActiveTrans();
        uint8_t* stored = sbcRecordBuffer;
        if (const uint32_t current = ReadRecordToChange(*this, refNr, stored)) return current;
        if (const uint32_t revision = stcTable->sbtCheckRecRev(stored, aData)) return revision;

        const TkrNotifyArg args[] = {static_cast<void*>(aData), static_cast<void*>(stored), aReleaseLock,
                                     static_cast<void*>(&refNr)};
        if (const uint32_t veto = stcNotifyExtenders(eaRecordModify, true, args)) return veto;
        if (stcBlobHandler != nullptr)
            if (const uint32_t blobs = stcBlobHandler->BeforeModify(trans, aData)) return blobs;
        // Checked before the write: a refused record costs no write (the level would undo it anyway).
        if (sbcValidationsHandler) sbcValidationsHandler->ValidateRecord(stored, aData);
        stcTable->RecordEngine()->UpdateRecord(trans, refNr, aData, nullptr);
        saved = stcSavePath();
        if (TkrBaseIndicesEngine* indices = stcTable->IndicesEngine()) {
            if (const uint32_t keys =
                    indices->UpdateKeys(trans, refNr, stored, refNr, aData, stcIndexPath.get()))
                return keys;
        }
        if (stcFulltextEngine) {
            if (const uint32_t text = stcFulltextEngine->UpdateIndex(trans, stored, refNr, aData, refNr))
                return text;
        }

        // A record that left the cursor's view leaves the cursor where it was, on a deleted position.
        TkrBaseFilterEngine* filter = ActiveFilter();
        TkrBaseFilterEngine* keyFilter = ActiveKeyFilter();
        bool outOfView = stcIndexEngine != nullptr && stcIndexPath->KeyValid &&
                         stcKeyRangePosition(stcIndexPath->Key) != 0;
        if (!outOfView && stcIndexPath->IsOnKey()) {
            outOfView = (filter != nullptr && !filter->MatchesBuffer(aData)) ||
                        (keyFilter != nullptr && stcIndexPath->KeyValid &&
                         !keyFilter->MatchesBuffer(stcIndexPath->Key));
        }
        if (outOfView) {
            stcIndexPath->AssignPath(*saved);
            stcIndexPath->SetToDeleted();
        }
        if (!aReleaseLock) {
            if (!stcIndexPath->IsOnKey()) return sbcLockFailureError(DBIERR_RECLOCKFAILED);
            const TkrLockResult relock =
                stcTable->Locks().GetRecordLock(trans, this, refNr, true, &sbcLockFailureReason);
            if (const uint32_t refused = LockConflictCode(*this, relock, DBIERR_RECLOCKFAILED))
                return refused;
        }
        if (const uint32_t told = stcNotifyExtenders(eaRecordModify, false, args)) return told;
        return stcBlobHandler != nullptr ? stcBlobHandler->AfterModify(trans, stored, aData) : 0;
    });

    Converted(*this, [&]() -> uint32_t {
        if (code != 0 && saved) stcIndexPath->AssignPath(*saved);
        // A lock the cursor held before the call stays unless the caller lets it go; a lock this call
        // took stays only when the change succeeded and the caller keeps it.
        const bool release = code == 0 ? aReleaseLock : lock == lrGrantedNew;
        if (release) stcTable->Locks().ReleaseRecordLock(this, refNr, code == 0 ? GetActiveTrans() : nullptr);
        return 0;
    });
    stcKeepSavedPath(std::move(saved));
    return code;
}

uint32_t TkrServerTableCursor::sbcRecordDelete(PkrByteArray) {
    if (IsWriteOnly()) return DBIERR_NOCURRREC;
    if (IsReadOnly()) return sbcReadOnlyError();
    if (const uint32_t code = sbcCheckTransactionState()) return code;

    int64_t refNr = 0;
    TkrLockResult lock = lrConflictUnknown;
    uint32_t code = Converted(*this, [&] { return LockCurrentRecord(*this, DBIERR_LOCKED, refNr, lock); });
    if (code != 0) return code;

    std::unique_ptr<TkrBaseIndexPath> saved;
    code = InOwnLevel(*this, [&]() -> uint32_t {
        TkrBaseTransaction* trans = GetActiveTrans();
        uint8_t* stored = sbcRecordBuffer;
        if (const uint32_t current = ReadRecordToChange(*this, refNr, stored)) return current;

        const TkrNotifyArg args[] = {static_cast<void*>(stored), static_cast<void*>(&refNr)};
        if (const uint32_t veto = stcNotifyExtenders(eaRecordDelete, true, args)) return veto;
        saved = stcSavePath();
        if (TkrBaseIndicesEngine* indices = stcTable->IndicesEngine()) {
            if (const uint32_t keys = indices->DeleteKeys(trans, refNr, stored, stcIndexPath.get()))
                return keys;
        }
        if (stcFulltextEngine) {
            if (const uint32_t text = stcFulltextEngine->UpdateIndex(trans, stored, refNr, nullptr, 0))
                return text;
        }
        stcTable->RecordEngine()->DeleteRecord(trans, refNr);
        if (stcIndexEngine == nullptr) stcIndexPath->SetToDeleted();
        if (const uint32_t told = stcNotifyExtenders(eaRecordDelete, false, args)) return told;
        return stcBlobHandler != nullptr ? stcBlobHandler->AfterDelete(trans, stored) : 0;
    });

    Converted(*this, [&]() -> uint32_t {
        if (code != 0 && saved) stcIndexPath->AssignPath(*saved);
        // A deleted record keeps no lock; a failed delete gives back only the lock it took.
        if (code == 0)
            stcTable->Locks().ReleaseRecordLock(this, refNr, GetActiveTrans());
        else if (lock == lrGrantedNew)
            stcTable->Locks().ReleaseRecordLock(this, refNr, nullptr);
        return 0;
    });
    stcKeepSavedPath(std::move(saved));
    return code;
}

// --- Auto-increment, password, field names ---------------------------------------------------------------

uint32_t TkrServerTableCursor::sbcAutoIncGet() {
    TkrBaseAutoIncEngine* engine = stcTable->AutoIncEngine();
    return engine != nullptr ? engine->ReadAutoIncValue(GetActiveTrans()) : 0;
}

uint32_t TkrServerTableCursor::sbcAutoIncSet(uint32_t aValue) {
    if (IsReadOnly()) return sbcReadOnlyError();
    TkrBaseAutoIncEngine* engine = stcTable->AutoIncEngine();
    if (engine == nullptr)
        return EkrBaseException::krSetMessage(
            DBIERR_NOTSUPPORTED, u"AutoIncSet is only supported for tables with autoinc engines");
    return stcWriteGuarded([&]() -> uint32_t {
        engine->SetAutoIncValue(GetActiveTrans(), aValue);
        return 0;
    });
}

uint32_t TkrServerTableCursor::sbcAutoIncSetDirect(uint32_t aValue) {
    if (TkrBaseAutoIncEngine* engine = stcTable->AutoIncEngine())
        engine->SetAutoIncValue(GetActiveTrans(), aValue);
    return 0;
}

uint32_t TkrServerTableCursor::sbcChangePassword(std::u16string_view aNewPassword) {
    if (IsReadOnly()) return sbcReadOnlyError();
    return stcWriteGuarded([&] { return Root()->srtChangePassword(GetActiveTrans(), aNewPassword); });
}

uint32_t TkrServerTableCursor::sbcRenameField(int32_t aFieldNo, std::u16string_view aNewName) {
    TkrServerRootTable* root = Root();
    bool onlyCursor = false;
    {
        std::lock_guard guard(stcTable->sbtCursorsPadlock);
        const auto& cursors = stcTable->Cursors();
        onlyCursor = cursors.size() == 1 && cursors.front() == this;
    }
    // Only a result set that nobody else sees may change its field names.
    if (root->TableScope() != tsTempUnnamed || !onlyCursor)
        return TkrServerBaseCursor::sbcRenameField(aFieldNo, aNewName);
    TkrFieldsDescriptor* fields = stcTable->FieldsDescriptor();
    if (aFieldNo < 0 || aFieldNo >= fields->FieldCount()) return DBIERR_INVALIDDESCNUM;
    if (fields->GetFieldFromName(aNewName) >= 0) return DBIERR_NAMENOTUNIQUE;
    return Converted(*this, [&]() -> uint32_t {
        TkrServerDataDict& dictionary = root->Dictionary();
        root->srtDictionaryChanging();
        dictionary.ForceOffReadOnly();
        try {
            fields->FieldDescriptor(aFieldNo).ChangeName(aNewName);
        } catch (...) {
            dictionary.ForceOnReadOnly();
            throw;
        }
        dictionary.ForceOnReadOnly();
        return 0;
    });
}

// --- BLOBs ---------------------------------------------------------------------------------------------

uint32_t TkrServerTableCursor::sbcBlobCreate(int32_t aFieldNo, int64_t& aBlobNr) {
    aBlobNr = 0;
    if (IsReadOnly()) return sbcReadOnlyError();
    if (!IsBlobField(stcTable->FieldsDescriptor(), aFieldNo, false)) return DBIERR_INVALIDDESCNUM;
    return stcWriteGuarded([&] { return stcBlobs().BlobCreate(GetActiveTrans(), aFieldNo, aBlobNr); });
}

uint32_t TkrServerTableCursor::sbcBlobCreateWithData(int32_t aFieldNo, uint32_t aLen, const void* aBlob,
                                                     int64_t& aBlobNr) {
    aBlobNr = 0;
    if (IsReadOnly()) return sbcReadOnlyError();
    if (!IsBlobField(stcTable->FieldsDescriptor(), aFieldNo, false)) return DBIERR_INVALIDDESCNUM;
    if (aBlob == nullptr && aLen != 0) return DBIERR_INVALIDPARAM;
    // One guarded step: a refused write leaves no empty BLOB behind.
    return stcWriteGuarded(
        [&] { return stcBlobs().BlobCreateWithData(GetActiveTrans(), aFieldNo, aLen, aBlob, aBlobNr); });
}

uint32_t TkrServerTableCursor::sbcBlobCreateFile(int32_t aFieldNo, std::u16string_view aFileName,
                                                 int64_t& aBlobNr) {
    aBlobNr = 0;
    if (IsReadOnly()) return sbcReadOnlyError();
    if (!IsBlobField(stcTable->FieldsDescriptor(), aFieldNo, false)) return DBIERR_INVALIDDESCNUM;
    const bool remote = !krIsLocalSession(Session());
    return stcWriteGuarded(
        [&] { return stcBlobs().BlobCreateFile(GetActiveTrans(), aFieldNo, aFileName, remote, aBlobNr); });
}

uint32_t TkrServerTableCursor::sbcBlobCreateLink(int32_t aFieldNo, std::u16string_view aTableName,
                                                 int64_t aTableBlobNr, int64_t& aBlobNr) {
    aBlobNr = 0;
    if (IsReadOnly()) return sbcReadOnlyError();
    if (!IsBlobField(stcTable->FieldsDescriptor(), aFieldNo, false)) return DBIERR_INVALIDDESCNUM;
    return Converted(*this, [&]() -> uint32_t {
        if (const uint32_t state = sbcCheckTransactionState()) return state;
        // Exclusive: a running transaction is required (10257 outside one); the link stays with its level.
        if (const uint32_t locked = sbcBeginContentLock(true, false)) return locked;
        return stcBlobs().BlobCreateLink(GetActiveTrans(), aFieldNo, aTableName, aTableBlobNr, aBlobNr);
    });
}

uint32_t TkrServerTableCursor::sbcBlobDelete(int32_t aFieldNo, int64_t aBlobNr) {
    if (IsReadOnly()) return sbcReadOnlyError();
    if (!IsBlobField(stcTable->FieldsDescriptor(), aFieldNo, false)) return DBIERR_INVALIDDESCNUM;
    return stcWriteGuarded([&] { return stcBlobs().BlobDelete(GetActiveTrans(), aFieldNo, aBlobNr); });
}

uint32_t TkrServerTableCursor::sbcBlobFree(int32_t aFieldNo, int64_t aBlobNr) {
    if (IsReadOnly()) return sbcReadOnlyError();
    if (!IsBlobField(stcTable->FieldsDescriptor(), aFieldNo, false)) return DBIERR_INVALIDDESCNUM;
    return stcWriteGuarded([&]() -> uint32_t {
        bool deleted = false;
        const uint32_t code = stcBlobs().BlobFree(GetActiveTrans(), aFieldNo, aBlobNr, deleted);
        return code == 0 && deleted ? DBIERR_BLOBMODIFIED : code;
    });
}

uint32_t TkrServerTableCursor::sbcBlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aBlobLength) {
    if (IsReadOnly()) return sbcReadOnlyError();
    if (!IsBlobField(stcTable->FieldsDescriptor(), aFieldNo, false)) return DBIERR_INVALIDDESCNUM;
    return stcWriteGuarded(
        [&] { return stcBlobs().BlobTruncate(GetActiveTrans(), aFieldNo, aBlobNr, aBlobLength); });
}

uint32_t TkrServerTableCursor::sbcBlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset,
                                            uint32_t aLen, const void* aBlob) {
    if (IsReadOnly()) return sbcReadOnlyError();
    if (!IsBlobField(stcTable->FieldsDescriptor(), aFieldNo, false)) return DBIERR_INVALIDDESCNUM;
    // The bytes must be there, and the end of the write must be a BLOB offset.
    if ((aBlob == nullptr && aLen != 0) || uint64_t{aOffset} + aLen > kNoLengthLimit)
        return DBIERR_INVALIDPARAM;
    return stcWriteGuarded(
        [&] { return stcBlobs().BlobWrite(GetActiveTrans(), aFieldNo, aBlobNr, aOffset, aLen, aBlob); });
}

uint32_t TkrServerTableCursor::sbcBlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength,
                                                bool aReadOrg) {
    aLength = 0;
    // A cursor without read right learns nothing of the table's content.
    if (IsWriteOnly()) return DBIERR_NOTSUFFTABLERIGHTS;
    if (!IsBlobField(stcTable->FieldsDescriptor(), aFieldNo, true)) return DBIERR_INVALIDDESCNUM;
    if (const uint32_t locked = sbcBeginContentLock(false, false)) return locked;
    const bool readOrg = aReadOrg || sbcReadOrgOverride > 0;
    const uint32_t code = Converted(*this, [&] {
        return stcBlobs().BlobGetLength(GetActiveTrans(), aFieldNo, readOrg, aBlobNr, aLength);
    });
    sbcEndContentLock();
    return code;
}

uint32_t TkrServerTableCursor::sbcBlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                           os::Stream& aStream, bool aReadOrg) {
    if (IsWriteOnly()) return DBIERR_NOTSUFFTABLERIGHTS;
    if (!IsBlobField(stcTable->FieldsDescriptor(), aFieldNo, true)) return DBIERR_INVALIDDESCNUM;
    if (const uint32_t locked = sbcBeginContentLock(false, false)) return locked;
    const bool readOrg = aReadOrg || sbcReadOrgOverride > 0;
    const uint32_t code = Converted(*this, [&] {
        return stcBlobs().BlobRead(GetActiveTrans(), aFieldNo, readOrg, aBlobNr, aOffset, aLen, aStream);
    });
    sbcEndContentLock();
    return code;
}

uint32_t TkrServerTableCursor::sbcBlobModified(int32_t aFieldNo, int64_t aBlobNr, bool& aModified) {
    aModified = false;
    if (!IsBlobField(stcTable->FieldsDescriptor(), aFieldNo, true)) return DBIERR_INVALIDDESCNUM;
    if (const uint32_t locked = sbcBeginContentLock(false, false)) return locked;
    const uint32_t code = Converted(
        *this, [&] { return stcBlobs().BlobModified(GetActiveTrans(), aFieldNo, aBlobNr, aModified); });
    sbcEndContentLock();
    return code;
}

bool TkrServerTableCursor::sbcBlobIsLink(int32_t aFieldNo, int64_t aBlobNr, std::u16string& aSrcTableName,
                                         int64_t& aSrcTableBlobNr) {
    aSrcTableName.clear();
    aSrcTableBlobNr = 0;
    if (!IsBlobField(stcTable->FieldsDescriptor(), aFieldNo, true)) return false;
    try {
        return stcBlobs().BlobIsLink(GetActiveTrans(), aFieldNo, aBlobNr, aSrcTableName, aSrcTableBlobNr);
    } catch (...) {
        asoConvertException(std::current_exception());
        aSrcTableName.clear();
        aSrcTableBlobNr = 0;
        return false;
    }
}

// The copies below work on the BLOB engines directly, in the transactions the cursors run (neither takes
// locks or starts a transaction: the caller holds what the copy needs). The source is read through its
// database's link handler, so a linked BLOB arrives as its content: the target is always a BLOB of its own.
namespace {

struct TkrBlobCopySource {
    TkrServerTableCursor* Cursor = nullptr;
    TkrBaseBlobEngine* Engine = nullptr;
    TkrBaseTransaction* Trans = nullptr;
    TkrBlobLinkRead Reader;
    TkrBlobLinkGetLength Measurer;
};

uint32_t OpenBlobCopySource(TkrServerBaseCursor* aCursor, int32_t aField, TkrBlobCopySource& aSource) {
    aSource.Cursor = dynamic_cast<TkrServerTableCursor*>(aCursor);
    if (aSource.Cursor == nullptr) return DBIERR_INVALIDHNDL;
    aSource.Engine = aSource.Cursor->Table()->BlobEngine();
    if (aSource.Engine == nullptr || !IsBlobField(aSource.Cursor->Table()->FieldsDescriptor(), aField, true))
        return DBIERR_INVALIDDESCNUM;
    aSource.Trans = aSource.Cursor->GetActiveTrans();
    TkrBaseBlobLinkHandler* links = nullptr;
    if (auto* database = dynamic_cast<TkrServerDatabase*>(aSource.Cursor->Database()))
        links = database->BlobLinkHandler();
    aSource.Reader = krBlobLinkReader(links);
    aSource.Measurer = krBlobLinkMeasurer(links);
    return 0;
}

// Copies up to aMaxLength bytes of the source BLOB, chunk by chunk, into the target BLOB from offset 0;
// aCopied receives the number of bytes copied.
uint32_t CopyBlobContent(const TkrBlobCopySource& aSource, int64_t aSourceBlobNr, TkrBaseBlobEngine& aTarget,
                         TkrBaseTransaction* aTargetTrans, int64_t aTargetBlobNr, uint32_t aMaxLength,
                         uint32_t aSourceLength, uint32_t& aCopied) {
    aCopied = 0;
    const uint32_t chunk = std::min({aMaxLength, aSourceLength, kBlobCopyChunk});
    // A plain byte buffer: most BLOBs are small, and a reserved memory stream per BLOB would cost two
    // system calls each.
    TkrBytesStream buffer;
    uint32_t left = aMaxLength;
    uint32_t offset = 0;
    for (;;) {
        buffer.SetSize(0);
        buffer.SetPosition(0);
        const uint32_t want = std::min(left, chunk);
        if (const uint32_t code =
                aSource.Engine->Read(aSource.Trans, aSourceBlobNr, offset, want, aSource.Reader, buffer))
            return code;
        const auto got = static_cast<uint32_t>(buffer.Size());
        if (got == 0) break;
        aTarget.Write(aTargetTrans, aTargetBlobNr, offset, got, buffer.Bytes().data());
        offset += got;
        left -= got;
        aCopied = offset;
        // Nothing more is wanted: the next read would deliver nothing.
        if (left == 0) break;
    }
    return 0;
}

}  // namespace

uint32_t TkrServerTableCursor::sbcBlobCopyPrim(TkrServerBaseCursor* aSourceCursor, int32_t aSourceField,
                                               int64_t aSourceBlobNr, int32_t aTargetField,
                                               int64_t& aTargetBlobNr, uint32_t aMaxLength) {
    // The target never keeps a number it did not create.
    aTargetBlobNr = 0;
    // Outside a transaction the copy is a guarded change of its own.
    if (GetActiveTrans() == nullptr)
        return stcWriteGuarded([&] {
            return sbcBlobCopyPrim(aSourceCursor, aSourceField, aSourceBlobNr, aTargetField, aTargetBlobNr,
                                   aMaxLength);
        });
    TkrBlobCopySource source;
    if (const uint32_t code = OpenBlobCopySource(aSourceCursor, aSourceField, source)) return code;
    TkrBaseBlobEngine* target = stcTable->BlobEngine();
    if (target == nullptr || !IsBlobField(stcTable->FieldsDescriptor(), aTargetField, false))
        return DBIERR_INVALIDDESCNUM;
    TkrBaseTransaction* trans = GetActiveTrans();
    return Converted(*this, [&]() -> uint32_t {
        std::u16string fileName;
        if (source.Engine->IsFileBlob(source.Trans, aSourceBlobNr, fileName)) {
            if (aMaxLength == 0) {
                target->AddBlob(trans, aTargetBlobNr);
                return 0;
            }
            // A part of an outside file cannot be named: the file is the value.
            if (aMaxLength != kNoLengthLimit) return DBIERR_READONLYFLD;
            // The name is relative to the table's folder: in another folder it would name another file
            // (or none), so there the copy holds the file's content instead.
            if (source.Cursor->Root()->Folder() == Root()->Folder()) {
                target->AddFileBlob(trans, fileName, aTargetBlobNr);
                return 0;
            }
        }
        uint32_t length = 0;
        if (const uint32_t code =
                source.Engine->GetBlobLength(source.Trans, aSourceBlobNr, source.Measurer, length))
            return code;
        int64_t created = 0;
        target->AddBlob(trans, created);
        aTargetBlobNr = created;
        uint32_t copied = 0;
        return CopyBlobContent(source, aSourceBlobNr, *target, trans, created, aMaxLength, length, copied);
    });
}

uint32_t TkrServerTableCursor::sbcBlobCopyContentPrim(TkrServerBaseCursor* aSourceCursor,
                                                      int32_t aSourceField, int64_t aSourceBlobNr,
                                                      int32_t aTargetField, int64_t aTargetBlobNr) {
    if (GetActiveTrans() == nullptr)
        return stcWriteGuarded([&] {
            return sbcBlobCopyContentPrim(aSourceCursor, aSourceField, aSourceBlobNr, aTargetField,
                                          aTargetBlobNr);
        });
    TkrBlobCopySource source;
    if (const uint32_t code = OpenBlobCopySource(aSourceCursor, aSourceField, source)) return code;
    TkrBaseBlobEngine* target = stcTable->BlobEngine();
    if (target == nullptr || !IsBlobField(stcTable->FieldsDescriptor(), aTargetField, false))
        return DBIERR_INVALIDDESCNUM;
    TkrBaseTransaction* trans = GetActiveTrans();
    return Converted(*this, [&]() -> uint32_t {
        uint32_t length = 0;
        if (const uint32_t code =
                source.Engine->GetBlobLength(source.Trans, aSourceBlobNr, source.Measurer, length))
            return code;
        uint32_t copied = 0;
        if (const uint32_t code = CopyBlobContent(source, aSourceBlobNr, *target, trans, aTargetBlobNr,
                                                  kNoLengthLimit, length, copied))
            return code;
        target->Truncate(trans, aTargetBlobNr, copied);
        if (stcBlobHandler != nullptr) stcBlobHandler->BlobRewritten(trans, aTargetBlobNr);
        return 0;
    });
}

// --- Table streams ---------------------------------------------------------------------------------------

namespace {

// Stream names are identifiers; "$" names are the engine's own and reach only internal callers.
uint32_t CheckStreamName(std::u16string_view aName, bool aInternal) {
    return krCheckValidIdent(aName, DBIERR_INVALIDNAME, false, aInternal);
}

}  // namespace

uint32_t TkrServerTableCursor::sbcTableStreamGetList(os::StringList& aStreams, bool aInternal) {
    TkrBaseStreamEngine* engine = Root()->StreamEngine();
    if (engine == nullptr) return DBIERR_NOTSUPPORTED;
    if (const uint32_t locked = sbcBeginContentLock(false, false)) return locked;
    std::vector<std::u16string> names;
    const uint32_t code = Converted(*this, [&] {
        Root()->srtStoreDictionary(GetActiveTrans());
        return engine->GetNamedStreamList(GetActiveTrans(), names);
    });
    sbcEndContentLock();
    aStreams.Clear();
    if (code != 0) return code;
    bool refused = false;
    for (std::u16string& name : names) {
        if (CheckStreamName(name, aInternal) == 0)
            aStreams.Add(std::move(name));
        else
            refused = true;
    }
    // A left-out name is no failure: its reason must not reach the next error of the thread.
    if (refused) EkrBaseException::SetLastConvertedException(0, {});
    return 0;
}

uint32_t TkrServerTableCursor::sbcTableStreamWrite(std::u16string_view aName, os::Stream& aStream,
                                                   bool aInternal) {
    if (IsReadOnly()) return sbcReadOnlyError();
    if (const uint32_t code = CheckStreamName(aName, aInternal)) return code;
    TkrBaseStreamEngine* engine = Root()->StreamEngine();
    if (engine == nullptr) return DBIERR_NOTSUPPORTED;
    return stcWriteGuarded([&] {
        Root()->srtStoreDictionary(GetActiveTrans());
        return engine->WriteNamedStream(GetActiveTrans(), aName, aStream);
    });
}

uint32_t TkrServerTableCursor::sbcTableStreamRead(std::u16string_view aName, os::Stream& aStream,
                                                  bool aInternal) {
    if (IsWriteOnly()) return DBIERR_NOTSUFFTABLERIGHTS;
    if (const uint32_t code = CheckStreamName(aName, aInternal)) return code;
    TkrBaseStreamEngine* engine = Root()->StreamEngine();
    if (engine == nullptr) return DBIERR_NOTSUPPORTED;
    if (const uint32_t locked = sbcBeginContentLock(false, false)) return locked;
    const uint32_t code = Converted(*this, [&] {
        Root()->srtStoreDictionary(GetActiveTrans());
        return engine->ReadNamedStream(GetActiveTrans(), aName, aStream);
    });
    sbcEndContentLock();
    return code;
}

uint32_t TkrServerTableCursor::sbcTableStreamDelete(std::u16string_view aName, bool aInternal) {
    if (IsReadOnly()) return sbcReadOnlyError();
    if (const uint32_t code = CheckStreamName(aName, aInternal)) return code;
    TkrBaseStreamEngine* engine = Root()->StreamEngine();
    if (engine == nullptr) return DBIERR_NOTSUPPORTED;
    return stcWriteGuarded([&] {
        Root()->srtStoreDictionary(GetActiveTrans());
        return engine->DeleteNamedStream(GetActiveTrans(), aName);
    });
}

}  // namespace kr
