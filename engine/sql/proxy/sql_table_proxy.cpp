/*
 * Ties one server cursor to one record buffer and a set of field proxies, from construction
 * through reading to closing or reuse. Reads go through OpenCursor, which raises once the cursor
 * is gone, and land in the buffer FRecordBuffer points at, where the field proxies find the row.
 * Iterate takes its rows from an in-memory key array, an external index table or the cursor
 * itself, and hands each to a callback. fNoRecord, ExternalIndexIterationID and fIterationRefNr
 * together decide which record identifier is reported as current. Because the cursor can be
 * destroyed elsewhere, its lifetime monitor is asked before teardown touches it.
 */
#include "engine/sql/proxy/sql_table_proxy.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/loggable_component.h"
#include "engine/server/base_server_engine.h"
#include "engine/server/mapping_cursor.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/tree/sql_node.h"
#include "platform/locale_format.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace kr {

namespace {

// SQL text is read and written with fixed separators whatever the locale says. Worked out once per
// locale: asking ICU for a locale's formats costs more than a whole small query. The entries are never
// removed, so a proxy keeps a reference to its locale's entry instead of a copy.
const os::FormatSettings& SqlFormatSettings(int32_t aLCID) {
    // The map may rehash as locales are added, but an unordered_map does not move its elements, so
    // references handed out earlier stay valid. The lock covers lookup and insertion together, so
    // two threads cannot both build the entry for one locale.
    static std::mutex lock;
    static std::unordered_map<int32_t, os::FormatSettings> known;
    std::lock_guard guard(lock);
    if (auto found = known.find(aLCID); found != known.end()) return found->second;
    os::FormatSettings settings = os::FormatSettingsForLocale(static_cast<os::LCID>(aLCID));
    settings.DateSeparator = u'-';
    settings.ShortDateFormat = u"yyyy-mm-dd";
    settings.DecimalSeparator = u'.';
    settings.ThousandSeparator = u',';
    return known.emplace(aLCID, settings).first->second;
}

}  // namespace

// The order matters: FieldsDescriptor reads through stpCursor, the buffers are sized from the
// record length it gives, and the fields can be set to NULL once FRecordBuffer points at real
// storage.
TkrSqlTableProxy::TkrSqlTableProxy(void* aOwner, TkrSqlDatabaseProxy* aDataBase,
                                   TkrSqlAbstractCursor* aCursor, std::u16string_view aName,
                                   std::u16string_view aAlias, TkrSqlOpenmode aOpenMode, bool aOwnDatabase)
    : stpOpenMode(aOpenMode) {
    if (aCursor == nullptr) krAssertionFailure(u"krSqlTableProxy", __LINE__);
    fOwnDatabase = aOwnDatabase;
    if (aOwnDatabase) fOwnedDatabase.reset(aDataBase);
    FOwner = aOwner;
    FDataBase = aDataBase;
    // An unnamed proxy (a result table's) stays unnamed: folding never empties a name.
    if (!aName.empty()) {
        // A name that differs from the cursor's root name in case folding alone is replaced by the
        // root name, so Name() gives the cursor's spelling: "ORDERS" becomes "Orders" when the
        // root name is "Orders".
        const std::u16string rootName = aCursor->sbcGetRootName();
        FName = os::SameFolding(rootName, aName) ? rootName : std::u16string(aName);
    }
    FAlias = std::u16string(aAlias);
    stpCursor = aCursor;
    fFormatSettings = &SqlFormatSettings(aDataBase != nullptr ? aDataBase->LCID() : 2048);
    FieldList = std::make_unique<TkrSQLFieldList>(this);
    stpCursorMonitor = aCursor->GetLifetimeMonitor();
    TkrFieldsDescriptor& fields = FieldsDescriptor();
    FRecordLen = fields.RecordLength();
    FRecordBufferOrg.assign(static_cast<size_t>(FRecordLen) + 8, 0);
    KeyBuffer1.assign(FRecordBufferOrg.size(), 0);
    KeyBuffer2.assign(FRecordBufferOrg.size(), 0);
    FRecordBuffer = FRecordBufferOrg.data();
    FieldList->Reserve(fields.FieldCount());
    for (int32_t i = 0; i < fields.FieldCount(); ++i)
        FieldList->AddField(std::make_unique<TkrSqlFieldProxy>(this, i));
    for (int32_t i = 0; i < FieldCount(); ++i) FieldNC(i)->SetFieldToNull();
    if (aCursor->sacGetOpenMode() == omReadOnly) FIsReadOnly = true;
}

TkrSqlTableProxy::~TkrSqlTableProxy() {
    // The pointer is dropped before anything below can follow it when the monitor is missing or
    // reports the cursor gone.
    if (stpCursor != nullptr && (!stpCursorMonitor || !stpCursorMonitor->IsAlive())) stpCursor = nullptr;
    try {
        SetCloseNotification(nullptr);
    } catch (...) {
        // The cursor is on its way out; nothing to tell it.
    }
    // The list is moved out first, so a handler that calls RemoveDestroyNotifification works on
    // the emptied member and does not disturb this loop. The cursor and the fields are still in
    // place while the handlers run.
    std::vector<Notification> notifications = std::move(fDestroyNotification);
    for (Notification& entry : notifications) entry.Event(this);
    RemoveExternalIndices();
    // With the field list gone, Close skips copying the dictionary and rebinding fields that
    // nobody will use again.
    FieldList.reset();
    if (stpCursor != nullptr) {
        // This happens even when the cursor is left open, because the database proxy must not go
        // on tracking it for a proxy that is disappearing.
        if (FDataBase != nullptr) FDataBase->ForgetTemporaryCursor(stpCursor);
        if (!FLeaveOpen) {
            try {
                Close();
            } catch (const std::exception& e) {
                // An exception must not leave a destructor, so it is turned into an engine code
                // for the log and ends here.
                const uint32_t code = ConvertCurrentException();
                if (TkrBaseServerEngine* engine =
                        stpCursor != nullptr ? stpCursor->asoGetServerEngine() : nullptr)
                    engine->lcLog(u"Exception when closing TkrSqlTableProxy: " + os::Utf8ToUtf16(e.what()),
                                  code, lpError);
            }
        }
    }
    stpCursor = nullptr;
    stpCursorMonitor = nullptr;
    // The owned database proxy goes last because the steps above still call it through FDataBase.
    if (fOwnedDatabase) krReleaseDatabaseProxy(fOwnedDatabase);
}

bool TkrSqlTableProxy::ResetForReuse(void* aOwner) {
    // Everything that rules out reuse is tested before the first change, so a refusal leaves the
    // proxy as it was. CursorAlive comes first, since the steps below use the cursor without
    // asking again.
    if (!CursorAlive() || FLeaveOpen || fOwnDatabase || FMappingCursor != nullptr ||
        fLiveMappingHandler != nullptr || fClosedLayout || BatchPostMode || FInSetRange ||
        !fDestroyNotification.empty() || !ExternalIndices.empty() || fExternalIndexTable != nullptr)
        return false;
    SetCloseNotification(nullptr);
    FOwner = aOwner;
    FAlias.clear();
    CurIndex = krSqlUnknownIndex;
    std::fill(FRecordBufferOrg.begin(), FRecordBufferOrg.end(), uint8_t{0});
    std::fill(KeyBuffer1.begin(), KeyBuffer1.end(), uint8_t{0});
    std::fill(KeyBuffer2.begin(), KeyBuffer2.end(), uint8_t{0});
    // The pointer may have been set to a foreign buffer by SetRecordBuffer. It has to be back on
    // the proxy's own before SetFieldToNull below writes through it.
    FRecordBuffer = FRecordBufferOrg.data();
    for (int32_t i = 0; i < FieldCount(); ++i) {
        TkrSqlFieldProxy* field = FieldNC(i);
        field->SetSlaveField(nullptr);
        field->SetExactReference(false);
        field->SetCalculatedField(false);
        field->SetFieldToNull();
    }
    fNoRecord = false;
    FIsOld = false;
    FIsMetaTable = false;
    // Taken from the cursor again, because SetIsReadOnly may have changed the flag since
    // construction.
    FIsReadOnly = stpCursor->sacGetOpenMode() == omReadOnly;
    fExternalLookup = -1;
    ExternalIndexIterationID = 0;
    fIterationRefNr = 0;
    fBatchInsertCount = 0;
    fUseNonstrict.clear();
    return true;
}

// The reference belongs to the open cursor's descriptor, so it must not be kept across Close.
// After Close this raises, while the field proxies work on fClosedLayout.
TkrFieldsDescriptor& TkrSqlTableProxy::FieldsDescriptor() const {
    return OpenCursor().acGetTableDescriptor()->FieldsDescriptor();
}

void TkrSqlTableProxy::RaiseNotOpen() const {
    throw EkrSqlTableProxyException(DBIERR_NA, u"Table \"" + FName + u"\" is no longer open");
}

TkrServerTableCursor& TkrSqlTableProxy::TableCursor() const {
    auto* cursor = dynamic_cast<TkrServerTableCursor*>(&OpenCursor());
    if (cursor == nullptr) throw EkrSqlTableProxyException(DBIERR_NOTSUPPORTED);
    return *cursor;
}

// A second call finds no cursor and does nothing. When the cursor is already gone or being
// destroyed, it is merely forgotten and no layout copy is made.
void TkrSqlTableProxy::Close() {
    if (stpCursor != nullptr && (!stpCursorMonitor || !stpCursorMonitor->IsAlive())) stpCursor = nullptr;
    if (stpCursor != nullptr && !stpCursor->Destroying()) {
        // A local keeps the cursor for freeing, because the member is cleared first: anything that
        // looks at the proxy during the free sees it as closed already.
        TkrSqlAbstractCursor* cursor = stpCursor;
        // The field proxies point into the cursor's dictionary: they move to a copy of it first.
        if (FieldList) {
            fClosedLayout = DictionaryCopy();
            for (int32_t i = 0; i < FieldCount(); ++i) FieldNC(i)->Rebind(fClosedLayout->FieldsDescriptor());
        }
        stpCursor = nullptr;
        cursor->sbcSetOnRequestClose(nullptr);
        // A live mapping owns the cursor: freeing the mapping cursor frees both.
        if (FMappingCursor != nullptr) {
            TkrServerMappingCursor* mapping = std::exchange(FMappingCursor, nullptr);
            fLiveMappingHandler = nullptr;
            mapping->Free();
        } else {
            cursor->Free();
        }
    }
    stpCursor = nullptr;
    stpCursorMonitor = nullptr;
}

// The order of the tests matters: the monitor must confirm that the cursor exists before
// Destroying() is called on it.
bool TkrSqlTableProxy::CursorAlive() const noexcept {
    return stpCursor != nullptr && stpCursorMonitor && stpCursorMonitor->IsAlive() &&
           !stpCursor->Destroying();
}

// Unlike Close, this neither frees the cursor nor moves the field proxies to a copied layout.
void TkrSqlTableProxy::ReleaseCursor() {
    stpCursor = nullptr;
    stpCursorMonitor = nullptr;
}

uint32_t TkrSqlTableProxy::RunTaskToEnd(TkrAbstractTaskInfo& aTask) {
    auto* runnable = dynamic_cast<TkrSqlAbstractTaskInfo*>(&aTask);
    if (runnable == nullptr) krAssertionFailure(u"krSqlTableProxy", __LINE__);
    // Execute runs the task in the calling thread, so the status can be read straight afterwards
    // without waiting.
    runnable->Execute();
    bool completed = false;
    TkrTaskStatus status;
    // Two errors are possible: the status call's own code, which wins, and the one the task
    // recorded. A task that reports no error and yet is not completed breaks an assumption and
    // raises an assertion, not a code.
    uint32_t code = aTask.GetStatus(completed, status);
    if (code == 0) code = status.tsErrorCode;
    if (code == 0 && !completed) krAssertionFailure(u"krSqlTableProxy", __LINE__);
    return code;
}

bool TkrSqlTableProxy::IsForceNested() const {
    // Answers false without a cursor, where IsWrapper below raises.
    return stpCursor != nullptr && stpCursor->sbcUseNestedTransaction;
}
bool TkrSqlTableProxy::IsWrapper() const { return OpenCursor().sacIsWrapper(); }

TkrSqlFieldProxy* TkrSqlTableProxy::FieldC(int32_t aIndex) const {
    // FieldNC hands its index on without this test, so it suits loops already bounded by
    // FieldCount, and FieldC suits an index from elsewhere.
    if (aIndex < 0 || aIndex >= FieldCount())
        throw ERangeError(u"Field Index out of range (" + os::IntToStr(aIndex) + u")");
    return FieldList->GetItem(aIndex);
}

int32_t TkrSqlTableProxy::VisibleFieldCount() const {
    int32_t count = 0;
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (!FieldNC(i)->IsHidden()) ++count;
    return count;
}

TkrSqlFieldProxy* TkrSqlTableProxy::FirstVisibleField() const {
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (!FieldNC(i)->IsHidden()) return FieldNC(i);
    throw EkrInternalSQLException(u"No visible fields in table");
}

bool TkrSqlTableProxy::First() {
    // The cursor is placed ahead of the first record, so the following Next reads that record, or
    // answers false when there is none. Last mirrors this with sbcSetToEnd and Prior.
    OpenCursor().sbcSetToBegin();
    return Next();
}

bool TkrSqlTableProxy::Next() {
    // Any nonzero code counts as no record, so a false answer does not tell the end of the table
    // from a failed read.
    fNoRecord = OpenCursor().sbcRecordGetNext(krltNoLock, FRecordBuffer) != 0;
    return !fNoRecord;
}

bool TkrSqlTableProxy::Prior() {
    fNoRecord = OpenCursor().sbcRecordGetPrior(krltNoLock, FRecordBuffer) != 0;
    return !fNoRecord;
}

bool TkrSqlTableProxy::Last() {
    OpenCursor().sbcSetToEnd();
    return Prior();
}

bool TkrSqlTableProxy::Eof() { return OpenCursor().sbcGetPosition() == ippEof; }

void TkrSqlTableProxy::NullRecord() {
    for (int32_t i = 0; i < FieldCount(); ++i) FieldNC(i)->SetFieldToNull();
    // Makes GetCurrentRecordID answer 0 outside an iteration, whatever record the cursor stands
    // on.
    fNoRecord = true;
}

int64_t TkrSqlTableProxy::GetCurrentRecordID() {
    // The sources are asked from most to least specific: the record of an external index scan, the
    // one a cursor scan is delivering, then the cursor's own position. 0 means no record, so it
    // also serves as "not set" for the first two.
    if (ExternalIndexIterationID != 0) return ExternalIndexIterationID;
    if (fIterationRefNr != 0) return fIterationRefNr;
    if (fNoRecord) return 0;
    return OpenCursor().sacGetRefNr();
}

uint32_t TkrSqlTableProxy::GetRecordByID(int64_t aID, TkrLockType aLockType) {
    // The buffer is refilled but fNoRecord is not touched: after NullRecord the current identifier
    // stays 0 until ClearNoRecordFlag or a successful move.
    OpenCursor().sacSetRefNr(aID);
    return OpenCursor().sbcRecordGet(aLockType, FRecordBuffer);
}

uint32_t TkrSqlTableProxy::GetRecordByIDDirect(int64_t aID) {
    return OpenCursor().sacGetRecordByID(aID, FRecordBuffer);
}

uint32_t TkrSqlTableProxy::GetRecordCount() {
    uint32_t count = 0;
    // A count that failed is no count: answering 0 would let "empty table" checks pass wrongly.
    const uint32_t code = OpenCursor().sbcGetRecordCount(rcoClientFilteredKeyCount, count, false);
    if (code != 0) throw EkrSqlTableProxyException(code);
    return count;
}

namespace {

struct IterationCookie {
    const TkrSqlTableIterator* Iterator;
    void* Cookie;
    // Without copying, the proxy's buffer reference is pointed at each record where it lies.
    uint8_t** Buffer;
    // The identifier of the record being delivered.
    int64_t* RefNr;
};

TkrRecordIteratorResult RecordStep(void* aCookie, int64_t aRefNr, const uint8_t* aRecord) {
    auto* cookie = static_cast<IterationCookie*>(aCookie);
    // The cast drops const so that field proxies can work on the record in place. A handler of a
    // scan without copying must therefore only read: a write through a field would go into the
    // engine's bytes.
    if (cookie->Buffer != nullptr) *cookie->Buffer = const_cast<uint8_t*>(aRecord);
    *cookie->RefNr = aRefNr;
    return (*cookie->Iterator)(cookie->Cookie) ? rirContinue : rirStop;
}

struct KeyCookie {
    const TkrSqlIndexIterator* Iterator;
    void* Cookie;
};

TkrKeyIteratorResult KeyStep(void* aCookie, int64_t aRefNr, const uint8_t* aKey) {
    auto* cookie = static_cast<KeyCookie*>(aCookie);
    return (*cookie->Iterator)(cookie->Cookie, aRefNr, aKey) ? kirContinue : kirStop;
}

}  // namespace

void TkrSqlTableProxy::Iterate(const TkrSqlTableIterator& aIterator, void* aCookie, bool aBackward,
                               bool aCopyData) {
    if (fExternalLookup >= 0) {
        // The records of the in-memory index's range, in key order.
        // Read by position at every step: the handler may add external indexes.
        const auto index = static_cast<size_t>(fExternalLookup);
        // The bounds are taken once, so a range changed by the handler does not affect this scan.
        const size_t first = ExternalIndices[index].RangeFirst, end = ExternalIndices[index].RangeEnd;
        struct Reset {
            int64_t& ID;
            // Clears the identifier even when the read or the handler throws. Otherwise
            // GetCurrentRecordID would go on reporting a record of the abandoned scan.
            ~Reset() { ID = 0; }
        } reset{ExternalIndexIterationID};
        for (size_t n = first; n < end; ++n) {
            // With a range of 2 to 5, end excluded, n runs 2, 3, 4; forward reads keys 2, 3, 4 and
            // backward 4, 3, 2. An empty range skips the loop, so end - 1 is not computed for it.
            const int64_t id = ExternalIndices[index].Keys[aBackward ? end - 1 - (n - first) : n].RecordID;
            const uint32_t code = GetRecordByIDDirect(id);
            if (code != 0) throw EkrSqlTableProxyException(code);
            ExternalIndexIterationID = id;
            const bool more = aIterator(aCookie);
            ExternalIndexIterationID = 0;
            if (!more) break;
        }
        return;
    }
    if (fExternalIndexTable != nullptr) {
        TkrSqlTableProxy& indexTable = *fExternalIndexTable;
        // The last field of the index table holds the number of the record in this table; the
        // fields before it are the key.
        TkrSqlFieldProxy* recordField = indexTable.FieldNC(indexTable.FieldCount() - 1);
        struct Reset {
            int64_t& ID;
            ~Reset() { ID = 0; }
        } reset{ExternalIndexIterationID};
        // The index table is scanned in its own buffer, while each row it names is read into this
        // proxy's buffer. The inner cookie is unused, as the lambda passes the caller's aCookie
        // on. aCopyData has no effect on this route or the one above, which copy each record.
        indexTable.Iterate(
            [&](void*) {
                // The number comes back as a double. Adding 0.5 before the truncating cast rounds
                // it to the nearest whole: 41.9999 gives 42, not 41.
                const int64_t id = static_cast<int64_t>(recordField->GetValue().AsDouble() + 0.5);
                const uint32_t code = GetRecordByIDDirect(id);
                if (code != 0) throw EkrSqlTableProxyException(code);
                ExternalIndexIterationID = id;
                const bool more = aIterator(aCookie);
                ExternalIndexIterationID = 0;
                return more;
            },
            nullptr, aBackward, false);
        return;
    }
    fNoRecord = false;
    // Kept because RecordStep may redirect FRecordBuffer at every record. Both exits put it back,
    // or the field proxies would be left pointing at a record the engine may since have released.
    uint8_t* const own = FRecordBuffer;
    // Without copying the engine is handed an empty reference of its own: a reference that pointed at a
    // record where it lies would be taken for a buffer to copy the next record into.
    uint8_t* where = nullptr;
    IterationCookie cookie{&aIterator, aCookie, aCopyData ? nullptr : &FRecordBuffer, &fIterationRefNr};
    try {
        OpenCursor().sbcIterate(aCopyData ? &FRecordBuffer : &where, nullptr, &RecordStep, aBackward,
                                &cookie);
    } catch (...) {
        FRecordBuffer = own;
        fIterationRefNr = 0;
        throw;
    }
    FRecordBuffer = own;
    fIterationRefNr = 0;
    // The scan leaves no current record, even when the handler stopped it early, so a caller that
    // needs the identifier must take it inside the handler.
    fNoRecord = true;
}

void TkrSqlTableProxy::IterateIndex(const TkrSqlIndexIterator& aIterator, void* aCookie) {
    // The cookie and the callback live on this stack frame, which is enough because the scan
    // finishes inside the call. No record buffer is passed, so the current row stays as it is.
    KeyCookie cookie{&aIterator, aCookie};
    OpenCursor().sbcIterate(nullptr, &KeyStep, nullptr, false, &cookie);
}

void TkrSqlTableProxy::SetCloseNotification(Ref<IkrRequestCloseHandler> aHandler) {
    if (stpCursor == nullptr) return;
    // A database proxy that is being taken down gets no new close handlers; the call then clears
    // the one already set.
    if (FDataBase != nullptr && FDataBase->PreparedForDestruction()) aHandler = nullptr;
    OpenCursor().sbcSetOnRequestClose(std::move(aHandler));
}

void TkrSqlTableProxy::AddDestroyNotifification(const void* aTag, TkrSqlNotifyEvent aEvent) {
    // Tags are not checked for duplicates: registering one tag twice calls both events, and one
    // removal drops both.
    fDestroyNotification.push_back(Notification{aTag, std::move(aEvent)});
}

void TkrSqlTableProxy::RemoveDestroyNotifification(const void* aTag) {
    std::erase_if(fDestroyNotification, [&](const Notification& entry) { return entry.Tag == aTag; });
}

}  // namespace kr
