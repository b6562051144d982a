/*
 * Runs a table cursor, which keeps its place in one table as an index path, in an index or in
 * storage order, and turns requests to move, search, filter and read into calls on the index and
 * record engines. A switch of index replaces path, key buffers and range together, because they
 * depend on that index's keys. Reads by step, key and filter go through Reading, which holds the
 * shared content lock and turns exceptions into result codes. Destruction ends with leaving the
 * table, which can free an unnamed temporary one.
 */
#include "engine/server/server_table_cursor.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <variant>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/dictionary/key_engines.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_data.h"
#include "engine/foundation/exceptions.h"
#include "engine/server/blob_handlers.h"
#include "engine/server/blob_link_handler.h"
#include "engine/server/cursor_fields_source.h"
#include "engine/server/root_table.h"
#include "engine/server/server_database.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_folder.h"
#include "engine/server/server_tasks.h"
#include "engine/server/server_transaction.h"
#include "engine/storage/deadline.h"
#include "engine/storage/epoch_reclaim.h"
#include "engine/storage/named_streams.h"
#include "engine/storage/read_ahead.h"
#include "engine/storage/record_engine.h"
#include "engine/storage/storage_engine_registry.h"
#include "platform/string_list.h"
#include "platform/text.h"

namespace kr {

// The fields of the current index's key, for key filters: every call asks the index the cursor is switched
// to at that moment.
class TkrKeyFieldsSource final : public TkrForwardingFieldsSource {
  public:
    explicit TkrKeyFieldsSource(TkrServerTableCursor& aOwner)
        : TkrForwardingFieldsSource(&aOwner), kfsOwner(aOwner) {}

  protected:
    // Gives null in storage order, where there is no key whose fields could be read. The answer
    // must not be kept across an index switch, since it points into the engine of the index in
    // force now.
    const IkrFieldsSource* Target() const override {
        TkrBaseIndexEngine* index = kfsOwner.IndexEngine();
        return index != nullptr ? &index->KeyEngine() : nullptr;
    }

  private:
    TkrServerTableCursor& kfsOwner;
};

namespace {

// The system's temporary folder, found again only when the variables that name it change: finding it
// looks at the file system, and a table with BLOB fields needs it for every cursor.
std::filesystem::path SystemTempDirectory() {
    // The cache is kept per thread, so it needs no lock; each thread looks the folder up for
    // itself once.
    thread_local std::string tKey;
    thread_local std::filesystem::path tDir;
    std::string key;
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* value = std::getenv(name);
        key += value != nullptr ? value : "";
        // The closing mark tells a variable that is set but empty from one that is not set, and
        // keeps neighbouring values apart. With TMPDIR=/a and the other three unset the key is /a,
        // \1, \0, \0, \0.
        key += value != nullptr ? '\1' : '\0';
    }
    if (tDir.empty() || key != tKey) {
        // The lookup can throw. The key is stored after it, so a failed lookup leaves the old pair
        // of key and folder together and the next call with the new values tries again.
        tDir = std::filesystem::temp_directory_path();
        tKey = std::move(key);
    }
    return tDir;
}

// The two table messages go with a cursor that is marked read-only when it is created; the two
// index messages go with a refused switch to that index.
constexpr std::u16string_view kNLSTableMessage =
    u"Table contains one or more indices where NLS version of stored keys differs from current NLS version. "
    u"Table must be packed to enable write access";
constexpr std::u16string_view kExtendedTableMessage =
    u"Table contains one or more indices with extended fields. The extended data type is not supported under "
    u"64bit. Table must be restructured to change extended fields to double fields to enable write access";
constexpr std::u16string_view kNLSIndexMessage =
    u"Current NLS version differs from NLS version of stored keys. Table must be packed before index can be "
    u"used";
constexpr std::u16string_view kExtendedIndexMessage =
    u"Index contains extended fields. The extended data type is not supported under 64bit. Table must be "
    u"restructured to change extended fields to double fields before index can be used";

// aBody under the cursor's shared content lock; exceptions become result codes.
template <class Body>
uint32_t Reading(TkrServerTableCursor& aCursor, Body&& aBody) {
    // When the lock is not granted its code is the answer and aBody does not run, so there is
    // nothing to release on this way out.
    if (const uint32_t code = aCursor.sbcBeginContentLock(false, false)) return code;
    uint32_t code = 0;
    try {
        code = aBody();
    } catch (...) {
        // The exception is converted while the content lock is still held, and the lock is then
        // released on the same path as after a normal return. aBody must not release it itself.
        code = aCursor.asoConvertException(std::current_exception());
    }
    aCursor.sbcEndContentLock();
    return code;
}

// The arguments of a notification as the referential-integrity engine takes them (record buffers by
// their addresses).
std::vector<os::Variant> NotifyVariants(TkrNotifyArgs aArgs) {
    std::vector<os::Variant> values;
    values.reserve(aArgs.size());
    for (const TkrNotifyArg& arg : aArgs) {
        values.push_back(std::visit(
            [](const auto& aValue) -> os::Variant {
                using T = std::decay_t<decltype(aValue)>;
                // The types are matched exactly, so a bool is not taken for an int32_t. A void*
                // travels as a number: the variant holds no copy of the record and is good only
                // while the buffer lives. A type not listed becomes an empty variant.
                if constexpr (std::is_same_v<T, int32_t>)
                    return os::Variant::FromInt32(aValue);
                else if constexpr (std::is_same_v<T, bool>)
                    return os::Variant(aValue);
                else if constexpr (std::is_same_v<T, int64_t>)
                    return os::Variant::FromInt64(aValue);
                else if constexpr (std::is_same_v<T, void*>)
                    return os::Variant::FromUInt64(
                        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(aValue)));
                else if constexpr (std::is_same_v<T, std::u16string_view>)
                    return os::Variant(aValue);
                else
                    return os::Variant();
            },
            arg));
    }
    return values;
}

// These actions approach the key from above. After a hit sbcSetToKey puts the path behind the key
// for them, so that a step back returns it, and after a miss it goes to the beginning instead of
// the end.
bool IsBackwardAction(TkrSearchKeyAction aAction) {
    return aAction == skaEqualLast || aAction == skaSmallerEqual || aAction == skaSmaller;
}

// Takes in the 256 codes from ERRBASE_LOCKCONFLICT up. sbcSwitchToIndex uses it to pass a lock
// failure on as it is instead of calling it a missing record.
bool IsLockFailureCode(uint32_t aCode) {
    return aCode >= ERRBASE_LOCKCONFLICT && aCode <= ERRBASE_LOCKCONFLICT + 0xFF;
}

}  // namespace

// --- Creation and destruction ---

TkrServerTableCursor::TkrServerTableCursor(TkrServerDatabase* aDatabase, TkrServerBaseTable* aTable,
                                           uint32_t aTimeout, TkrOpenMode aOpenMode, TkrShareMode aShareMode,
                                           bool aBlobCache)
    : TkrServerBaseCursor(aDatabase, aTimeout,
                          aTable->Root()->OpenMode() == omReadOnly ? omReadOnly : aOpenMode),
      stcTable(aTable),
      stcShareMode(aShareMode),
      stcIndexPath(TkrBaseIndexPath::CreateStandalone()),
      stcKeyFieldsSource(std::make_unique<TkrKeyFieldsSource>(*this)) {
    // No record reference number has 0x7FFFFFFF in its high half; the low half is the cursor's id, unique
    // among the live objects.
    stcSelfRefNr = static_cast<int64_t>((uint64_t{0x7FFFFFFF} << 32) | RemoteID());
    // The buffer belongs to the table's record allocator and must go back to that one, in the
    // handler below or in the destructor.
    sbcRecordBuffer = static_cast<PkrByteArray>(stcTable->RecordAllocator().Alloc());
    if (sbcRecordBuffer == nullptr) throw EkrServerException(DBIERR_NOMEMORY);
    // Some methods set a single field in this buffer before any record was read into it, so it has
    // to hold a well-formed record from the start.
    stcTable->FieldsDescriptor()->InitRecord(sbcRecordBuffer);
    // The cursor begins on a standalone path in storage order, which stays in force until the
    // index switch at the end of the constructor succeeds.
    stcIndexPath->SetToBof();
    // No destructor runs for an object whose constructor throws, so the BLOB handler and the
    // record buffer, held by raw pointers, are released by hand here. The members held by smart
    // pointers go by themselves.
    try {
        TkrBaseIndicesEngine* indices = stcTable->IndicesEngine();
        if (indices != nullptr) {
            // The cursor still opens when its stored keys cannot be relied on, but without write
            // access, since a change would have to find its place among those keys. If both
            // conditions hold, the NLS message is the one given.
            if (indices->NLSVersionChanged())
                sbcMarkReadOnly(DBIERR_TABLELEVEL, kNLSTableMessage);
            else if (indices->ContainsExtended())
                sbcMarkReadOnly(DBIERR_TABLELEVEL, kExtendedTableMessage);
        }
        // A table without BLOBs gets its (null) handler at the first BLOB operation: its record hooks
        // have nothing to do. Only the caching handler keeps files, so only it needs the folder.
        if (krTableHasBlobs(stcTable->BlobEngine(), stcTable->FieldsDescriptor())) {
            std::filesystem::path tempDir;
            // Without BLOB caching the folder stays empty and neither the engine nor the file
            // system is asked for it. With caching, the engine's own temporary path goes before
            // the system's.
            if (aBlobCache) {
                TkrServerEngine* engine = Root()->Engine();
                if (engine != nullptr && !engine->TempStorePath().empty())
                    tempDir = os::Utf16ToUtf8(engine->TempStorePath());
                else
                    tempDir = SystemTempDirectory();
            }
            stcBlobHandler =
                krCreateCursorBlobHandler(this, stcTable->BlobEngine(), aDatabase->BlobLinkHandler(),
                                          stcTable->FieldsDescriptor(), aBlobCache ? 20000 : 0, tempDir);
        }
        stcFulltextEngine =
            TkrBaseFulltextCursorEngine::CreateFor(stcTable->FulltextEngine(), sbcEngineCursor());
        stcRefIntEngine =
            TkrBaseRefIntegrityEngine::CreateFor(*stcTable->TableDescriptor(), sbcEngineCursor());
    } catch (...) {
        if (stcBlobHandler != nullptr) stcBlobHandler->Free();
        stcTable->RecordAllocator().Dispose(sbcRecordBuffer);
        throw;
    }
    // -1 means storage order. The main descriptor names its default index itself; for another kind
    // of descriptor the first index is taken, if there is one.
    int32_t defaultIndex = -1;
    if (TkrBaseIndicesEngine* indices = stcTable->IndicesEngine()) {
        if (auto* main = dynamic_cast<TkrMainIndicesDescriptor*>(indices->Descriptor()))
            defaultIndex = main->DefaultIndex();
        else
            defaultIndex = indices->IndexCount() > 0 ? 0 : -1;
    }
    // The cursor joins the table after the block above, so an exception there has no membership to
    // undo. stcRemoveFromTable relies on stcInTable to know whether this step was done.
    stcAddToTable();
    // The default index can be refused, for instance when its NLS version has changed. Storage
    // order needs no index, so the cursor then falls back to it instead of failing to open.
    if (sbcSwitchToIndex({}, defaultIndex, false) != 0) sbcSwitchToIndex({}, -1, false);
}

namespace {

// A result table's files take the smallest block size.
void UseSmallestBlocks(TkrDataDictionary& aDictionary) {
    TkrFilesDescriptor& files = aDictionary.FilesDescriptor();
    for (int32_t i = 0; i < files.FileCount(); ++i)
        files.FileDescriptor(i).SetBlockSize(static_cast<TkrBlockSize>(0));
}

}  // namespace

TkrServerTableCursor* TkrServerTableCursor::CreateResultSet(TkrServerDatabase* aDatabase,
                                                            TkrDataDictionary* aDictionary,
                                                            uint32_t aTimeout) {
    // This sets the block sizes in the caller's dictionary itself, before it is copied into the
    // table's own.
    UseSmallestBlocks(*aDictionary);
    return CreateResultSet(
        aDatabase, [&](TkrDataDictionary& aOwn) { aOwn.Assign(*aDictionary); }, aTimeout);
}

TkrServerTableCursor* TkrServerTableCursor::CreateResultSet(
    TkrServerDatabase* aDatabase, const std::function<void(TkrDataDictionary&)>& aDescribe, uint32_t aTimeout,
    bool aSequentialIndex) {
    TkrServerFolder* folder = aDatabase->Folder();
    // The padlock is held from the creation of the table until its cursor has joined, so that no
    // other holder of it meets the new table while it has no cursor yet.
    std::lock_guard tables(folder->TablesPadlock());
    // The build turns a failure into a code; the description's own error goes to the caller unchanged.
    std::exception_ptr describeError;
    TkrServerRootTable* table = nullptr;
    const uint32_t code = folder->sfCreateTable(
        {}, {}, false,
        [&](TkrDataDictionary& aOwn) {
            try {
                aDescribe(aOwn);
            } catch (...) {
                // The exception is kept here and thrown on as well: the second throw stops the
                // build, and the kept one lets the caller see the original error instead of the
                // code the build makes of it.
                describeError = std::current_exception();
                throw;
            }
            // Runs after the description, so files that aDescribe adds are covered too.
            UseSmallestBlocks(aOwn);
        },
        tsTempUnnamed, table, aSequentialIndex);
    // This must come before krCheck, which would otherwise raise the build's code in place of the
    // description's own exception.
    if (describeError) std::rethrow_exception(describeError);
    krCheck(code);
    try {
        auto* cursor = krNewServerObject<TkrServerTableCursor>(aDatabase, table, aTimeout, omReadWrite,
                                                               smExclusive, false);
        cursor->sbcIsUnnamed = true;
        return cursor;
    } catch (...) {
        // The table was made for this cursor alone.
        if (table->CursorCount() == 0 && !table->Destroying()) table->Free();
        throw;
    }
}

TkrServerTableCursor* TkrServerTableCursor::OpenOnResultSet(TkrServerTableCursor& aCursor) {
    TkrServerRootTable* table = aCursor.Root();
    auto* database = dynamic_cast<TkrServerDatabase*>(aCursor.Database());
    // Only an unnamed temporary table can be shared this way; any other scope, or a cursor whose
    // database is not a TkrServerDatabase, raises DBIERR_INVALIDHNDL.
    if (database == nullptr || table->TableScope() != tsTempUnnamed) krRaiseError(DBIERR_INVALIDHNDL);
    // aCursor keeps the table: it cannot go while the new cursor joins it.
    std::lock_guard tables(table->Folder()->TablesPadlock());
    auto* cursor = krNewServerObject<TkrServerTableCursor>(database, table, aCursor.Timeout(), omReadWrite,
                                                           smExclusive, false);
    cursor->sbcIsUnnamed = true;
    return cursor;
}

// For a table without BLOBs stcBlobHandler stays null after construction, so an operation that
// needs a handler has to ask here and not use the field. The first call creates the null handler,
// and later calls return the same one.
TkrBaseBlobHandler& TkrServerTableCursor::stcBlobs() {
    if (stcBlobHandler == nullptr) stcBlobHandler = krNewServerObject<TkrNullBlobHandler>(this);
    return *stcBlobHandler;
}

void TkrServerTableCursor::PrepareDestroy() {
    TkrServerBaseCursor::PrepareDestroy();
    // The handler pointer is cleared after Free, so that the destructor, which repeats these steps
    // for whatever is left, does not free it a second time.
    if (stcBlobHandler != nullptr) {
        stcBlobHandler->Free();
        stcBlobHandler = nullptr;
    }
    stcFulltextEngine.reset();
    stcRefIntEngine.reset();
}

// The order matters. Locks and transaction links are found through the table, the keys are freed
// through the index engine, and the record buffer goes back to the table's allocator, so all of
// that must be done before stcRemoveFromTable, which may free the table and clears stcTable.
TkrServerTableCursor::~TkrServerTableCursor() {
    sbcFreeTaskInfo();
    if (stcTable != nullptr) stcTable->Locks().ClearAllLocks(this);
    stcRemoveFromTransLink();
    stcFreeKeys();
    stcReleaseHeldBlocks();
    stcSparePath.reset();
    stcIndexPath.reset();
    if (sbcRecordBuffer != nullptr) stcTable->RecordAllocator().Dispose(sbcRecordBuffer);
    if (stcBlobHandler != nullptr) {
        stcBlobHandler->Free();
        stcBlobHandler = nullptr;
    }
    stcFulltextEngine.reset();
    stcRefIntEngine.reset();
    stcRemoveFromTable();
}

void TkrServerTableCursor::stcAddToTable() {
    TkrServerRootTable* root = Root();
    // The root's padlock is taken before the table's own, here and in stcRemoveFromTable alike; a
    // different order in one of them could deadlock. When the table is its own root there is one
    // padlock, and it is locked once.
    std::unique_lock rootGuard(root->sbtCursorsPadlock, std::defer_lock);
    if (stcTable != root) rootGuard.lock();
    std::lock_guard guard(stcTable->sbtCursorsPadlock);
    stcTable->sbtAddCursor(this);
    root->srtCursorOpened();
    // Set after both registrations, so that a join that threw before this point is not undone by
    // stcRemoveFromTable.
    stcInTable = true;
}

void TkrServerTableCursor::stcRemoveFromTable() {
    if (stcTable == nullptr || !stcInTable) return;
    TkrServerRootTable* root = Root();
    // This hold keeps the root from counting as inactive while the cursor leaves it. Without it,
    // another thread could free the table between the removal from the list and the checks below.
    root->sbtLockIsInactive.fetch_add(1);
    bool lowered = false;
    try {
        {
            std::unique_lock rootGuard(root->sbtCursorsPadlock, std::defer_lock);
            if (stcTable != root) rootGuard.lock();
            std::lock_guard guard(stcTable->sbtCursorsPadlock);
            stcTable->sbtRemoveCursor(this);
            root->srtCursorClosed();
            stcInTable = false;
        }
        // An unnamed temporary table lives exactly as long as its last cursor.
        if (root->TableScope() == tsTempUnnamed && !root->Destroying() &&
            root->srtIsInactive(false, false, 1)) {
            std::lock_guard tables(root->Folder()->TablesPadlock());
            // Under the padlock the hold is dropped and the question is asked again, now with 0,
            // because another cursor may have joined since the first look: OpenOnResultSet takes
            // the same padlock. The table goes if it is still inactive.
            root->sbtLockIsInactive.fetch_sub(1);
            lowered = true;
            if (root->srtIsInactive(false, false, 0)) root->Free();
        }
    } catch (...) {
        // A destructor step: the table stays for the engine's cleanup.
    }
    // When lowered is set the hold is already gone and root may have been freed, so it must not be
    // touched again here.
    if (!lowered) root->sbtLockIsInactive.fetch_sub(1);
    stcTable = nullptr;
}

void TkrServerTableCursor::stcAddToTransLink() {
    if (stcTransLink == nullptr) return;
    // The check keeps the cursor in the link's list once, however often it changes records in the
    // same transaction level.
    if (!stcTransLink->HasCursor(this)) stcTransLink->ttlAddCursor(this);
}

void TkrServerTableCursor::stcRemoveFromTransLink() {
    if (stcTransLink == nullptr) return;
    // Links end with their transaction levels: only links the running transaction still has are touched,
    // the one in force and the shared links it upgrades, which keep their cursors until it is committed.
    if (auto* context = TransContext()) {
        if (TkrServerTransaction* transaction = context->Transaction()) {
            // The padlock covers the whole walk along ttlConvertFrom, so that the chain cannot
            // change under it.
            std::lock_guard guard(Root()->srtTransLinksPadlock);
            for (TkrServerTransactionLevelTableLink* link = transaction->FindLink(Root()); link != nullptr;
                 link = link->ttlConvertFrom)
                link->ttlRemoveCursor(this);
        }
    }
    // The pointer is dropped without being followed: with no transaction running, the link it
    // names may already have ended with its level.
    stcTransLink = nullptr;
}

// The keys go back to the key engine that allocated them, so this must run while stcIndexEngine
// still names the old index. In storage order there is nothing to free.
void TkrServerTableCursor::stcFreeKeys() noexcept {
    if (stcIndexEngine == nullptr) return;
    const TkrBaseKeyEngine& keys = stcIndexEngine->KeyEngine();
    if (stcKeyBuffer != nullptr) keys.FreeKey(stcKeyBuffer);
    if (stcRangeStartKey != nullptr) keys.FreeKey(stcRangeStartKey);
    if (stcRangeEndKey != nullptr) keys.FreeKey(stcRangeEndKey);
    // The range records point at the key buffers just freed, so they are emptied along with them.
    stcRangeStart = TkrRangeInfo{};
    stcRangeEnd = TkrRangeInfo{};
}

// --- Identity ---

TkrServerRootTable* TkrServerTableCursor::Root() const noexcept { return stcTable->Root(); }

int32_t TkrServerTableCursor::RecordLength() const noexcept {
    return stcTable->FieldsDescriptor()->RecordLength();
}

// Gives null when the session is not a locking one; a caller has to be ready for that.
TkrLockingSession* TkrServerTableCursor::LockingSession() const {
    return dynamic_cast<TkrLockingSession*>(Session());
}

TkrDataDictionary* TkrServerTableCursor::ac_GetDictionary() {
    return static_cast<TkrDataDictionary*>(&Root()->Dictionary());
}

TkrBaseTableDescriptor* TkrServerTableCursor::acGetTableDescriptor() { return stcTable->TableDescriptor(); }

std::u16string TkrServerTableCursor::acGetFullName() { return stcTable->FullName(); }

std::u16string TkrServerTableCursor::sbcGetRootName() { return Root()->NameInScope(); }

TkrServerTableStats TkrServerTableCursor::sbcGetStats() { return stcTable->sbtGetStats(GetActiveTrans()); }

std::u16string TkrServerTableCursor::sbcExtractPassword() { return Root()->ExtractPassword(); }

TkrIndexPathPosition TkrServerTableCursor::sbcGetPosition() { return stcIndexPath->Position; }

void TkrServerTableCursor::sbcSetOnRequestClose(Ref<IkrRequestCloseHandler> aHandler) {
    // The handler is exchanged under the padlock of the table's cursor list, so that it cannot
    // change while another thread that holds the padlock works with the listed cursors.
    std::lock_guard guard(stcTable->sbtCursorsPadlock);
    TkrServerBaseCursor::sbcSetOnRequestClose(std::move(aHandler));
}

uint32_t TkrServerTableCursor::esoOptionGetParent(std::u16string_view aName, std::u16string& aValue) {
    if (stcTable != nullptr) {
        const uint32_t result = stcTable->esoOptionGetEffective(aName, aValue);
        // Only "not found" passes the question on to the base class. A value found at the table,
        // or an error there, ends the search, so the table's setting hides one of the same name
        // farther up.
        if (result != DBIERR_OBJNOTFOUND) return result;
    }
    return TkrServerBaseCursor::esoOptionGetParent(aName, aValue);
}

uint32_t TkrServerTableCursor::esoOptionListParent(os::StringList& aList) {
    if (stcTable == nullptr) return TkrServerBaseCursor::esoOptionListParent(aList);
    // The table's own list is taken first and what the base class knows is then merged into it. A
    // failure in either ends the call with its code.
    if (const uint32_t result = stcTable->esoOptionList(aList)) return result;
    os::StringList parent;
    if (const uint32_t result = TkrServerBaseCursor::esoOptionListParent(parent)) return result;
    return esoOptionListMerge(aList, parent);
}

os::HRESULT TkrServerTableCursor::CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID,
                                                    IInterface* aOuter, const os::Guid& aIID,
                                                    Ref<IInterface>& aInterface) {
    std::u16string_view head, rest;
    krSplitInstanceName(aName, head, rest);
    // A name that starts with <Table>, in any case, is handed to the table with the rest of the
    // name. <Table> alone has no rest and asks the table for <Self>.
    if (stcTable != nullptr && os::CaseFoldEquals(head, u"<Table>"))
        return stcTable->CreateInstanceFor(rest.empty() ? u"<Self>" : rest, aClassID, aOuter, aIID,
                                           aInterface);
    return TkrServerBaseCursor::CreateInstanceFor(aName, aClassID, aOuter, aIID, aInterface);
}

void TkrServerTableCursor::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrServerBaseCursor::GetExceptionData(aContainer, aFlag);
    if (stcTable != nullptr) stcTable->GetExceptionData(*aContainer.AddContainer(u"Table"), false);
    aContainer.AddValue(u"ShareMode", krShareModeName(stcShareMode));
    if (stcIndexPath)
        stcIndexPath->GetExceptionData(*aContainer.AddContainer(u"IndexPath"), aFlag);
    else if (stcIndexEngine != nullptr)
        stcIndexEngine->GetExceptionData(*aContainer.AddContainer(u"IndexEngine"), aFlag);
    Ref<IkrExceptionDataContainer> range = aContainer.AddContainer(u"Range");
    auto bound = [&](std::u16string_view aName, const TkrRangeInfo& aInfo) {
        Ref<IkrExceptionDataContainer> item = range->AddContainer(aName);
        item->AddValue(u"Valid", aInfo.riValid);
        item->AddValue(u"FieldCount", aInfo.riFieldCount);
        item->AddValue(u"Partitial", aInfo.riPartitial);
        item->AddValue(u"Exclusive", aInfo.riExclusive);
        // The bytes of a bound can be shown as values only through the key engine of the index
        // they were built for, so the key is left out in storage order.
        if (aInfo.riKey != nullptr && stcIndexEngine != nullptr)
            stcIndexEngine->KeyEngine().KeyAsExceptionData(aInfo.riKey, *item->AddContainer(u"Key"));
    };
    bound(u"Start", stcRangeStart);
    bound(u"End", stcRangeEnd);
}

uint32_t TkrServerTableCursor::stcNotifyExtenders(TkrEngineAction aAction, bool aBefore,
                                                  TkrNotifyArgs aArgs) {
    // Referential integrity is asked first, and a nonzero answer from it ends the notification, so
    // the extenders do not hear of an action it refused.
    if (stcRefIntEngine) {
        uint32_t result = 0;
        // The hold must be matched by the release below. The catch-all turns every exception into
        // a code, so the release is reached either way.
        krHoldThreadDeadline();
        try {
            const std::vector<os::Variant> values = NotifyVariants(aArgs);
            result = stcRefIntEngine->Notify(aAction, aBefore, values);
        } catch (...) {
            result = asoConvertException(std::current_exception());
        }
        krReleaseDeadlineHold();
        if (result != 0) return result;
    }
    return NotifyExtenders(aAction, aBefore, aArgs);
}

// --- Index switch and ranges ---

uint32_t TkrServerTableCursor::sbcSwitchToIndex(std::u16string_view aIndexName, int32_t aIndexID,
                                                bool aPosnOnRec) {
    TkrBaseIndicesEngine* indices = stcTable->IndicesEngine();
    TkrBaseIndexEngine* engine = nullptr;
    if (indices == nullptr) {
        // A table without indices accepts -1 and 0 alike and stays in storage order; a name or
        // another number is an unknown index.
        if (!aIndexName.empty() || (aIndexID != -1 && aIndexID != 0)) return DBIERR_NOSUCHINDEX;
    } else {
        if (!aIndexName.empty()) {
            // A given name replaces the id. -2 marks "not found yet" because -1 is itself valid;
            // if no name matches, the range check below refuses it. Names compare without case and
            // the first match counts.
            aIndexID = -2;
            for (int32_t i = 0; i < indices->IndexCount(); ++i)
                if (os::CaseFoldEquals(indices->Indices(i).IndexName(), aIndexName)) {
                    aIndexID = i;
                    break;
                }
        }
        if (aIndexID < -1 || aIndexID >= indices->IndexCount()) return DBIERR_NOSUCHINDEX;
        if (aIndexID >= 0) engine = &indices->Indices(aIndexID);
    }
    if (engine != nullptr) {
        // These refusals come before anything of the cursor has changed, so the index in force,
        // its path and its range stay usable.
        if (engine->NLSVersionChanged())
            return EkrBaseException::krSetMessage(DBIERR_TABLELEVEL, kNLSIndexMessage);
        if (engine->ContainsExtended())
            return EkrBaseException::krSetMessage(DBIERR_TABLELEVEL, kExtendedIndexMessage);
    }
    // The record number is taken from the old path, since the new path is built from this number
    // and the record's contents.
    const int64_t refNr = stcIndexPath->RefNr;
    if (aPosnOnRec) {
        if (stcIndexPath->Position == ippUnknown) return DBIERR_NOCURRREC;
        // The record is read into the cursor's own buffer because the key in the new index is
        // built from its fields. Lock failures and the general timeout reach the caller as they
        // are; any other failure means there is no record to stand on.
        if (const uint32_t code = sbcRecordGet(krltNoLock, sbcRecordBuffer))
            return (IsLockFailureCode(code) || code == DBIERR_KR_GENERALTIMEOUT) ? code : DBIERR_NOCURRREC;
    }
    // The new path is built beside the old one and replaces it only after all checks, so an error
    // on the way leaves the old path in place.
    std::unique_ptr<TkrBaseIndexPath> path =
        engine != nullptr ? engine->CreateIndexPath() : TkrBaseIndexPath::CreateStandalone();
    uint32_t code = 0;
    if (aPosnOnRec) {
        code = path->SetToRecord(sbcRecordBuffer, refNr);
        // SetToRecord answers 1 when it could not stand on the record, which is no result code of
        // the engine and so is translated here.
        if (code == 1) code = DBIERR_NOCURRREC;
        if (code == 0 && engine != nullptr) {
            // The path was made from the key alone. Under the content lock the index now finds the
            // key's actual place and tells whether it still exists for the active transaction.
            code = Reading(*this, [&] {
                engine->ValidateIndexPath(GetActiveTrans(), *path);
                return path->CheckCurrentState();
            });
        }
    } else {
        path->SetToBof();
    }
    if (sbcKeyFilter) sbcKeyFilterDeactivate(0);
    if (code != 0) return code;
    // The keys are freed before stcIndexEngine changes, because the old index's key engine has to
    // take them back.
    stcFreeKeys();
    stcIndexEngine = engine;
    stcSparePath.reset();
    stcIndexPath = std::move(path);
    if (stcIndexEngine != nullptr) {
        const TkrBaseKeyEngine& keys = stcIndexEngine->KeyEngine();
        // One buffer is for the keys the cursor builds while searching and checking, and two hold
        // the range bounds. They are sized for this index and are of no use to another.
        stcKeyBuffer = keys.AllocKey();
        stcRangeStartKey = keys.AllocKey();
        stcRangeEndKey = keys.AllocKey();
    }
    // Besides opening both bounds, this makes the range records point at the buffers allocated
    // just above.
    sbcRangeReset();
    return 0;
}

uint32_t TkrServerTableCursor::sbcGetIndexID(int32_t& aIndexID) {
    aIndexID = stcIndexEngine != nullptr ? stcIndexEngine->IndexNumber() : -1;
    return 0;
}

void TkrServerTableCursor::sbcRangeReset() {
    // A fresh record counts as an open bound but already names the buffer its key would go to.
    stcRangeStart = TkrRangeInfo{stcRangeStartKey};
    stcRangeEnd = TkrRangeInfo{stcRangeEndKey};
    // An index may remember for a range stamp that a key lies within the bound. A new stamp makes
    // such knowledge from the old range worthless.
    stcRangeStamp = krNewRangeStamp();
}

// aKeyData comes without a length here, so the caller must make sure that it holds a full key
// (direct) or a full record. Field count 0 and partial length 0 are accepted; the upper limits are
// the index's field count and its key length.
uint32_t TkrServerTableCursor::stcMakeSearchKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                                const uint8_t* aKeyData, uint8_t* aKey) {
    if (stcIndexEngine == nullptr) return DBIERR_NOASSOCINDEX;
    const TkrBaseKeyEngine& keys = stcIndexEngine->KeyEngine();
    if (aKeyData == nullptr || aFieldCount < 0 || aFieldCount > stcIndexEngine->MaxFieldCount() ||
        aPartialLen < 0 || aPartialLen > keys.KeyLength())
        return DBIERR_INVALIDPARAM;
    if (aDirectKey) {
        keys.CopyKey(aKeyData, aKey);
        return 0;
    }
    // A search key carries record number 0, unlike the key of a stored record, which
    // stcRecordRangePosition builds with the record's own number.
    return keys.BuildKey(aKeyData, aKey, 0, true);
}

uint32_t TkrServerTableCursor::stcRangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                                           PkrByteArray aKeyData1, bool aKeyIncl1, int32_t aFieldCount2,
                                           int32_t aPartialLen2, bool aDirectKey2, PkrByteArray aKeyData2,
                                           bool aKeyIncl2) {
    if (stcIndexEngine == nullptr) return DBIERR_NOASSOCINDEX;
    auto bound = [&](TkrRangeInfo& aInfo, uint8_t* aKey, int32_t aFieldCount, int32_t aPartialLen,
                     bool aDirect, const uint8_t* aData, bool aIncl) -> uint32_t {
        // The bound is opened first, so it stays open when there is no key data, and it becomes
        // valid only after its key was built without error.
        aInfo = TkrRangeInfo{aKey};
        if (aData == nullptr) return 0;
        if (const uint32_t code = stcMakeSearchKey(aFieldCount, aPartialLen, aDirect, aData, aKey))
            return code;
        aInfo.riValid = true;
        aInfo.riFieldCount = aFieldCount;
        aInfo.riPartitial = aPartialLen;
        // A range from 2 included to 4 excluded is kept as a start with riExclusive false and an
        // end with riExclusive true.
        aInfo.riExclusive = !aIncl;
        return 0;
    };
    uint32_t code =
        bound(stcRangeStart, stcRangeStartKey, aFieldCount1, aPartialLen1, aDirectKey1, aKeyData1, aKeyIncl1);
    if (code == 0)
        code =
            bound(stcRangeEnd, stcRangeEndKey, aFieldCount2, aPartialLen2, aDirectKey2, aKeyData2, aKeyIncl2);
    if (code != 0) {
        // If one bound is bad both are opened again, so no half of a new range stays in force. The
        // position is not moved in this case.
        sbcRangeReset();
        return code;
    }
    // The new stamp ends what the index knew about the old bounds, and the path goes to the
    // beginning, from where the first step enters the new range.
    stcRangeStamp = krNewRangeStamp();
    stcIndexPath->SetToBof();
    return 0;
}

void TkrServerTableCursor::sbcRangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                                       PkrByteArray aKeyData1, bool aKeyIncl1, int32_t aFieldCount2,
                                       int32_t aPartialLen2, bool aDirectKey2, PkrByteArray aKeyData2,
                                       bool aKeyIncl2) {
    // The engine interface has no result code here, so a failure of stcRangeSet is raised as an
    // exception.
    krCheck(stcRangeSet(aFieldCount1, aPartialLen1, aDirectKey1, aKeyData1, aKeyIncl1, aFieldCount2,
                        aPartialLen2, aDirectKey2, aKeyData2, aKeyIncl2));
}

int TkrServerTableCursor::stcKeyRangePosition(const uint8_t* aKey) {
    // The start is tested first. For a range from 2 to 4, both included, key 1 gives -1, key 3
    // gives 0 and key 7 gives 1.
    if (stcBeyondRange(true, aKey)) return -1;
    return stcBeyondRange(false, aKey) ? 1 : 0;
}

bool TkrServerTableCursor::stcBeyondRange(bool aBackward, const uint8_t* aKey) {
    // Walking backward the walk ends at the range start, walking forward at its end. An open
    // bound, or storage order, ends nothing.
    const TkrRangeInfo& bound = aBackward ? stcRangeStart : stcRangeEnd;
    if (stcIndexEngine == nullptr || !bound.riValid) return false;
    return krKeyBeyondBound(stcIndexEngine->KeyEngine(), bound, aBackward, aKey);
}

uint32_t TkrServerTableCursor::stcRecordRangePosition(const uint8_t* aRecord, int64_t aRefNr,
                                                      int& aPosition) {
    // aPosition stays 0 when the key cannot be built, which looks like "within the range", so the
    // returned code must be checked first. The call overwrites stcKeyBuffer.
    aPosition = 0;
    if (stcIndexEngine == nullptr) return 0;
    const uint32_t code = stcIndexEngine->KeyEngine().BuildKey(aRecord, stcKeyBuffer, aRefNr, false);
    if (code == 0) aPosition = stcKeyRangePosition(stcKeyBuffer);
    return code;
}

bool TkrServerTableCursor::stcKeyFilterMatch(const uint8_t* aRecord, int64_t aRefNr) {
    TkrBaseFilterEngine* keyFilter = ActiveKeyFilter();
    if (stcIndexEngine == nullptr || keyFilter == nullptr) return true;
    // A record whose key cannot be built does not match. With no index or no key filter there is
    // nothing to test and every record matches. The call overwrites stcKeyBuffer when it does
    // test.
    if (stcIndexEngine->KeyEngine().BuildKey(aRecord, stcKeyBuffer, aRefNr, true) != 0) return false;
    return keyFilter->MatchesBuffer(stcKeyBuffer);
}

void TkrServerTableCursor::stcRangeCheck() {
    if (stcIndexEngine == nullptr || !stcIndexPath->KeyValid) return;
    // The position is worked out before the path moves, since the key it is taken from belongs to
    // the path. With a range from 2 to 4, a path on 7 goes to the end, and a step back from there
    // enters the range at 4.
    const int position = stcKeyRangePosition(stcIndexPath->Key);
    if (position < 0) stcIndexPath->SetToBof();
    if (position > 0) stcIndexPath->SetToEof();
}

// --- Positioning ---

void TkrServerTableCursor::sbcSetToBegin() { stcIndexPath->SetToBof(); }

// This just marks the edge. If the range has an end bound, the first step back looks it up in
// stcStep.
void TkrServerTableCursor::sbcSetToEnd() { stcIndexPath->SetToEof(); }

uint32_t TkrServerTableCursor::sbcSetToBookmark(PkrByteArray aBookmark, uint32_t aSize) {
    // The upper limit keeps the cast to int32_t below from turning a large size into a negative
    // one.
    if (aBookmark == nullptr || aSize < static_cast<uint32_t>(stcIndexPath->BookmarkSize()) ||
        aSize > INT32_MAX)
        return DBIERR_INVALIDPARAM;
    const auto size = static_cast<int32_t>(aSize);
    if (const uint32_t code = stcIndexPath->CheckBookmark(aBookmark, size)) return code;
    // All checks run on a copy. The cursor's own path is replaced at the end, so a refused
    // bookmark leaves the position as it was.
    std::unique_ptr<TkrBaseIndexPath> probe = stcIndexPath->Duplicate();
    if (const uint32_t code = probe->SetToBookmark(aBookmark, size)) return code;
    // A bookmark of the beginning or the end names no record and needs no check against the table.
    if (probe->IsOnKey() || probe->IsOnCrack()) {
        // The record must be a live record of this table (and, with an index, carry the bookmark's key): a
        // bookmark from elsewhere never positions the cursor.
        const uint32_t code = Reading(*this, [&]() -> uint32_t {
            if (probe->RefNr <= 0) return DBIERR_RECDELETED;
            try {
                stcTable->RecordEngine()->ReadRecord(GetActiveTrans(), probe->RefNr, sbcRecordBuffer);
            } catch (const EkrBaseException&) {
                // A record that cannot be read counts as deleted. Exceptions of other types go on
                // to Reading and become their own codes.
                return DBIERR_RECDELETED;
            }
            if (stcIndexEngine != nullptr) {
                // The key is built anew from the record as it is now. If the bookmark was taken at
                // key 2 and the record's key has since become 7, the two differ and the bookmark
                // is refused.
                const TkrBaseKeyEngine& keys = stcIndexEngine->KeyEngine();
                if (!probe->KeyValid ||
                    keys.BuildKey(sbcRecordBuffer, stcKeyBuffer, probe->RefNr, false) != 0 ||
                    keys.CompareKey(stcKeyBuffer, probe->Key) != 0)
                    return DBIERR_RECDELETED;
            }
            return 0;
        });
        if (code != 0) return code;
    }
    stcIndexPath = std::move(probe);
    // A bookmark outside the current range is not an error: the path then moves to the edge on the
    // side where the record lies.
    stcRangeCheck();
    return 0;
}

uint32_t TkrServerTableCursor::sbcSetToCursor(TkrAbstractCursor* aCursor) {
    auto* other = dynamic_cast<TkrServerTableCursor*>(aCursor);
    if (other == nullptr) return DBIERR_INVALIDHNDL;
    if (other->stcTable != stcTable) return DBIERR_DIFFERENTTABLES;
    // Both cursors must be guarded by one session lock; otherwise the other cursor could move
    // while its path is being read here.
    if (other->SessionLock() != SessionLock()) return DBIERR_NOTSAMESESSION;
    // With the same index the path can be copied as it stands. With different ones the other
    // cursor's record is read, and this index's key is built from it together with the record
    // number.
    if (other->stcIndexEngine == stcIndexEngine) {
        stcIndexPath->AssignPath(*other->stcIndexPath);
    } else {
        if (const uint32_t code = other->sbcRecordGet(krltNoLock, sbcRecordBuffer)) return code;
        if (const uint32_t code = stcIndexPath->SetToRecord(sbcRecordBuffer, other->stcIndexPath->RefNr))
            return code == 1 ? DBIERR_NOCURRREC : code;
    }
    stcRangeCheck();
    return 0;
}

uint32_t TkrServerTableCursor::sbcSetToKey(TkrSearchKeyAction aSearchAction, int32_t aFieldCount,
                                           int32_t aPartialLen, bool aDirectKey, PkrByteArray aKeyData) {
    // The key is checked and built before the content lock is asked for, so a bad request costs no
    // lock. In storage order it ends here with DBIERR_NOASSOCINDEX, which is why the index needs
    // no test below.
    if (const uint32_t code = stcMakeSearchKey(aFieldCount, aPartialLen, aDirectKey, aKeyData, stcKeyBuffer))
        return code;
    const bool backward = IsBackwardAction(aSearchAction);
    return Reading(*this, [&]() -> uint32_t {
        const bool found = stcIndexEngine->FindKey(GetActiveTrans(), stcKeyBuffer, aFieldCount, aPartialLen,
                                                   0, *stcIndexPath, aSearchAction, ActiveKeyFilter());
        if (found) {
            // The search does not know the range. A key found outside it sends the path to an
            // edge, and the test that follows then treats the hit as a miss.
            stcRangeCheck();
            if (stcIndexPath->IsOnKey()) {
                // The path is put beside the key and not on it, so that the next step in the
                // direction of the search returns this record. Among keys 3, 4 and 5 a search for
                // "at least 3" stops before 3, and the next read gives 3.
                if (backward)
                    stcIndexPath->SetToCrackAfter();
                else
                    stcIndexPath->SetToCrackBefore();
                return 0;
            }
        } else if (backward) {
            stcIndexPath->SetToBof();
        } else {
            stcIndexPath->SetToEof();
        }
        // Only the two exact searches report a miss. The others answer 0 and leave the cursor at
        // an edge, so the caller learns of it from the next read.
        return (aSearchAction == skaEqualFirst || aSearchAction == skaEqualLast) ? DBIERR_RECNOTFOUND : 0u;
    });
}

uint32_t TkrServerTableCursor::sbcSetToFilter(TkrBaseFilterEngine* aFilter, TkrBaseFilterEngine* aKeyFilter,
                                              bool aForward) {
    if (sbcIsWriteOnly) return DBIERR_NOCURRREC;
    // The cookie carries both filters to the two iterator callbacks, which get nothing else from
    // this call.
    TkrSetToFilterCookie cookie{aFilter, aKeyFilter};
    return Reading(*this, [&]() -> uint32_t {
        TkrBaseTransaction* transaction = GetActiveTrans();
        // Two cases scan the record engine instead of an index: storage order, and an index whose
        // key engine is a TkrRefKeyEngine.
        const bool byRecords = stcIndexEngine == nullptr ||
                               dynamic_cast<const TkrRefKeyEngine*>(&stcIndexEngine->KeyEngine()) != nullptr;
        if (byRecords) {
            // The record scan starts from the first (last) record.
            int64_t refNr = 0;
            stcIndexPath->SetToRecord(nullptr, 0);
            if (aForward)
                stcTable->RecordEngine()->Iterate(transaction, refNr, nullptr, &sbcSetToFilterRecIterator,
                                                  &cookie, ActiveFilter());
            else
                stcTable->RecordEngine()->IterateBackward(
                    transaction, refNr, nullptr, &sbcSetToFilterRecIterator, &cookie, ActiveFilter());
            // The scan leaves refNr at 0 when no record matched. A forward search then ends at the
            // end of the table and a backward one at the beginning.
            stcSetToRecordOrEdge(refNr, !aForward);
            if (refNr != 0) {
                // The record scan gives a number only. A path in an index also needs the key, so
                // the record is read, the path set from it and then brought to its place in the
                // index.
                if (stcIndexEngine != nullptr) {
                    stcTable->RecordEngine()->ReadRecord(transaction, refNr, sbcRecordBuffer);
                    stcIndexPath->SetToRecord(sbcRecordBuffer, refNr);
                    stcIndexEngine->ValidateIndexPath(transaction, *stcIndexPath);
                }
            }
        } else if (aForward) {
            // Here the index scan moves the cursor's path itself and keeps to the range, so
            // nothing has to be set afterwards.
            stcIndexEngine->Iterate(transaction, *stcIndexPath, nullptr, &sbcSetToFilterKeyIterator,
                                    &sbcSetToFilterRecIterator, &cookie, stcRangeStart, stcRangeEnd,
                                    ActiveFilter(), ActiveKeyFilter());
        } else {
            stcIndexEngine->IterateBackward(transaction, *stcIndexPath, nullptr, &sbcSetToFilterKeyIterator,
                                            &sbcSetToFilterRecIterator, &cookie, stcRangeStart, stcRangeEnd,
                                            ActiveFilter(), ActiveKeyFilter());
        }
        // Both ways leave the path on a key just when a match was found, so this one test gives
        // the answer for all of them.
        return stcIndexPath->IsOnKey() ? 0u : DBIERR_NOCURRREC;
    });
}

// aRefNr 0 stands for a scan that ran out of records: a backward one ends at the beginning, a
// forward one at the end.
void TkrServerTableCursor::stcSetToRecordOrEdge(int64_t aRefNr, bool aBackward) {
    if (aRefNr != 0)
        stcIndexPath->SetToRecord(nullptr, aRefNr);
    else if (aBackward)
        stcIndexPath->SetToBof();
    else
        stcIndexPath->SetToEof();
}

// --- Bookmarks and record numbers ---

uint32_t TkrServerTableCursor::sbcGetBookmarkSize(uint32_t& aSize) {
    aSize = static_cast<uint32_t>(stcIndexPath->BookmarkSize());
    return 0;
}

uint32_t TkrServerTableCursor::sbcGetBookmark(PkrByteArray aBookmark, uint32_t aSize) {
    if (aBookmark == nullptr || aSize > INT32_MAX) return DBIERR_INVALIDPARAM;
    return stcIndexPath->GetBookmark(aBookmark, static_cast<int32_t>(aSize));
}

uint32_t TkrServerTableCursor::sbcCompareBookmarks(PkrByteArray aBookmark1, PkrByteArray aBookmark2,
                                                   uint32_t aSize, TkrValueRelationship& aCompResult) {
    if (aBookmark1 == nullptr || aBookmark2 == nullptr || aSize > INT32_MAX) return DBIERR_INVALIDPARAM;
    int result = 0;
    const uint32_t code =
        stcIndexPath->CompareBookmarks(aBookmark1, aBookmark2, static_cast<int32_t>(aSize), result);
    // The path may answer with any negative or positive number; callers are promised -1, 0 or 1.
    // The value is set on failure too, so the code has to be looked at first.
    aCompResult = static_cast<TkrValueRelationship>(result < 0 ? -1 : result > 0 ? 1 : 0);
    return code;
}

uint32_t TkrServerTableCursor::sbcBookmarkAsVariant(PkrByteArray aBookmark, uint32_t aSize,
                                                    os::Variant& aVariant) {
    // Cleared before the arguments are checked, so that a refused call does not leave an old value
    // that looks like a result.
    aVariant = os::Variant();
    if (aBookmark == nullptr || aSize > INT32_MAX) return DBIERR_INVALIDPARAM;
    return stcIndexPath->BookmarkAsVariant(aBookmark, static_cast<int32_t>(aSize), aVariant);
}

uint32_t TkrServerTableCursor::sbcRecNoGet(uint32_t& aRecNo, bool aFlipOrder) {
    aRecNo = 0;
    TkrBaseTransaction* transaction = GetActiveTrans();
    // With an index the number counts within the range and both filters. In storage order there is
    // no range or key filter, and the path must stand on a record, which is checked first.
    if (stcIndexEngine != nullptr)
        return stcIndexEngine->RecNoGet(transaction, *stcIndexPath, stcRangeStart, stcRangeEnd,
                                        ActiveFilter(), ActiveKeyFilter(), aRecNo, aFlipOrder);
    if (const uint32_t code = stcIndexPath->CheckCurrentState()) return code;
    return stcTable->RecordEngine()->RecNoGet(transaction, stcIndexPath->RefNr, ActiveFilter(), aRecNo,
                                              aFlipOrder);
}

uint32_t TkrServerTableCursor::sbcRecNoSet(uint32_t aRecNo, bool aFlipOrder) {
    TkrBaseTransaction* transaction = GetActiveTrans();
    if (stcIndexEngine != nullptr)
        return stcIndexEngine->RecNoSet(transaction, aRecNo, *stcIndexPath, stcRangeStart, stcRangeEnd,
                                        ActiveFilter(), ActiveKeyFilter(), aFlipOrder);
    int64_t refNr = 0;
    const uint32_t code =
        stcTable->RecordEngine()->RecNoSet(transaction, aRecNo, refNr, ActiveFilter(), aFlipOrder);
    // In storage order the path has to follow the result by hand: to the record found, or to the
    // edge that was passed. On any other code it stays where it was. With an index the engine
    // moves the path it is given.
    if (code == 0)
        stcIndexPath->SetToRecord(nullptr, refNr);
    else if (code == DBIERR_BOF)
        stcIndexPath->SetToBof();
    else if (code == DBIERR_EOF)
        stcIndexPath->SetToEof();
    return code;
}

// --- Reads ---

uint32_t TkrServerTableCursor::sbcRecordGet(TkrLockType aLockType, PkrByteArray aData) {
    if (sbcIsWriteOnly) return DBIERR_NOCURRREC;
    // The number is kept from before the read, because the path may change while it is validated
    // and the lock must be released for the record it was taken on.
    const int64_t refNr = stcIndexPath->RefNr;
    // This start value means that a read without a lock has nothing to release at the end.
    TkrLockResult lock = lrGrantedExisting;
    if (aLockType != krltNoLock) {
        if (const uint32_t code = stcIndexPath->CheckCurrentState()) return code;
        // The lock is asked for before the content lock is taken, so that waiting for it does not
        // hold off a committing transaction.
        lock = stcTable->Locks().GetRecordLock(GetActiveTrans(), this, refNr, false, &sbcLockFailureReason);
        if (krIsLockConflict(lock)) {
            // A deadlock has a code of its own and goes before the plain DBIERR_LOCKED.
            const uint32_t deadlock = krLockDeadlockErrorCode(lock);
            return sbcLockFailureError(deadlock != 0 ? deadlock : DBIERR_LOCKED);
        }
    }
    const uint32_t code = Reading(*this, [&]() -> uint32_t {
        TkrBaseTransaction* transaction = GetActiveTrans();
        // Other changes may have moved the key since the last call, so the index brings the path
        // up to date before its state is judged.
        if (stcIndexEngine != nullptr) stcIndexEngine->ValidateIndexPath(transaction, *stcIndexPath);
        if (const uint32_t state = stcIndexPath->CheckCurrentState()) return state;
        // The key filter needs just the key the path already holds, so a record it refuses is not
        // read at all.
        if (TkrBaseFilterEngine* keyFilter = ActiveKeyFilter()) {
            if (!stcIndexPath->KeyValid || !keyFilter->MatchesBuffer(stcIndexPath->Key))
                return DBIERR_NOCURRREC;
        }
        TkrBaseFilterEngine* filter = ActiveFilter();
        // The record goes to the caller's buffer, else to the cursor's own if a filter must see
        // it. With neither, the checks above are the whole answer and nothing is read or notified.
        uint8_t* buffer = aData != nullptr ? aData : filter != nullptr ? sbcRecordBuffer : nullptr;
        if (buffer == nullptr) return 0;
        stcTable->RecordEngine()->ReadRecord(transaction, stcIndexPath->RefNr, buffer);
        if (filter != nullptr) {
            // The override is ended on the exception path as well, so that it does not outlast the
            // filter call.
            sbcBeginReadOrgOverride();
            bool matches = false;
            try {
                matches = filter->MatchesBuffer(buffer);
            } catch (...) {
                sbcEndReadOrgOverride();
                throw;
            }
            sbcEndReadOrgOverride();
            if (!matches) return DBIERR_NOCURRREC;
        }
        const TkrNotifyArg args[] = {static_cast<int32_t>(aLockType), static_cast<void*>(buffer),
                                     stcIndexPath->RefNr};
        // The answer of the notification is not used: the record has been read and the call
        // succeeds.
        stcNotifyExtenders(eaRecordGet, false, args);
        return 0;
    });
    // Only a lock that this call newly obtained is given back after a failed read. One that the
    // cursor held before stays.
    if (code != 0 && lock == lrGrantedNew) stcTable->Locks().ReleaseRecordLock(this, refNr, nullptr);
    return code;
}

uint32_t TkrServerTableCursor::stcStep(bool aBackward, uint8_t* aData, TkrBaseFilterEngine* aKeyFilter) {
    // One step to the next or previous key or record. The content lock must be held by the caller.
    // Reaching the edge answers DBIERR_EOF or DBIERR_BOF and also leaves the path there.
    const uint32_t edge = aBackward ? DBIERR_BOF : DBIERR_EOF;
    TkrBaseTransaction* transaction = GetActiveTrans();
    // One bracket for the whole step: the lock-free looks of the cache inside it (the held leaf's and
    // record block's currency checks, a resident hit, the read-ahead) nest in it without a fence of their
    // own. It spans one record, so that it never holds off the freeing of retired cache objects for long.
    TkrEpochReader bracket;
    uint32_t code = 0;
    if (stcIndexEngine == nullptr) {
        int64_t refNr = 0;
        // 0 asks the record engine to start from the end it walks from. stcRecordGetStep turns
        // away a step at the far edge, so an edge met here is the near one.
        const int64_t from = (stcIndexPath->IsBof() || stcIndexPath->IsEof()) ? 0 : stcIndexPath->RefNr;
        if (aBackward)
            stcTable->RecordEngine()->ReadPrevRecord(transaction, from, refNr, aData, stcReadRun.get());
        else
            stcTable->RecordEngine()->ReadNextRecord(transaction, from, refNr, aData, stcReadRun.get());
        if (refNr != 0) {
            stcIndexPath->SetToRecord(nullptr, refNr);
            return 0;
        }
        code = edge;
    } else {
        int64_t fromRefNr = 0;
        const TkrRangeInfo& nearBound = aBackward ? stcRangeEnd : stcRangeStart;
        // At the near edge of a range the path jumps to the bound instead of walking there from
        // the first key. Going forward, a start of 2 included searches for "at least 2", and a
        // start of 2 excluded for "greater than 2".
        if ((aBackward ? stcIndexPath->IsEof() : stcIndexPath->IsBof()) && nearBound.riValid) {
            const TkrSearchKeyAction action = aBackward
                                                  ? (nearBound.riExclusive ? skaSmaller : skaSmallerEqual)
                                                  : (nearBound.riExclusive ? skaGreater : skaGreaterEqual);
            if (!stcIndexEngine->FindKey(transaction, nearBound.riKey, nearBound.riFieldCount,
                                         nearBound.riPartitial, 0, *stcIndexPath, action, aKeyFilter) ||
                stcIndexPath->IsEof() || stcIndexPath->IsBof()) {
                // No key lies on the inner side of the bound, so the range is empty in this
                // direction.
                code = edge;
            } else if (aBackward) {
                // Standing beside the found key lets the ordinary step below return that key
                // itself; standing on it, the step would skip to its neighbour.
                stcIndexPath->SetToCrackAfter();
            } else {
                stcIndexPath->SetToCrackBefore();
            }
        }
        if (code == 0) {
            // Remembers where the step came from, so that stcReadAhead can tell a continued walk
            // from a new one.
            fromRefNr = stcIndexPath->RefNr;
            const bool found = aBackward ? stcIndexEngine->PrevKey(transaction, *stcIndexPath, aKeyFilter)
                                         : stcIndexEngine->NextKey(transaction, *stcIndexPath, aKeyFilter);
            // A key filter that ran out of time leaves the path where the index stopped.
            if (stcScanResult != 0) return stcScanResult;
            // Only the far bound can end a step: the near one was passed when the path entered the range.
            // The step's key is compared with the bound as the index keeps both, in key form; the index may
            // know it within from the step before.
            const TkrRangeInfo& farBound = aBackward ? stcRangeStart : stcRangeEnd;
            if (!found || !stcIndexPath->KeyValid ||
                (farBound.riValid &&
                 stcIndexEngine->StepBeyondBound(*stcIndexPath, aBackward, farBound, stcRangeStamp)))
                code = edge;
        }
        // Without a buffer the step stops at the key and no record is read.
        if (code == 0 && aData != nullptr) {
            stcReadAhead(transaction, aBackward, fromRefNr);
            if (stcReadRun)
                stcTable->RecordEngine()->ReadRecordInWalk(transaction, stcIndexPath->RefNr, aData,
                                                           *stcReadRun);
            else
                stcTable->RecordEngine()->ReadRecord(transaction, stcIndexPath->RefNr, aData);
        }
    }
    // With the path at the edge, a further step the same way is answered by stcRecordGetStep
    // without a lock or a search.
    if (code == DBIERR_EOF) stcIndexPath->SetToEof();
    if (code == DBIERR_BOF) stcIndexPath->SetToBof();
    return code;
}

void TkrServerTableCursor::sbcBeginReadRun() {
    if (!stcReadRun) stcReadRun = std::make_unique<TkrRecordWalk>();
    // Asked for on each call and not just the first, because the path may have been replaced by a
    // new one since the run began.
    if (stcIndexPath) stcIndexPath->KeepBlockBetweenSteps(true);
}

void TkrServerTableCursor::sbcEndReadRun() noexcept { stcReleaseHeldBlocks(); }

void TkrServerTableCursor::stcReleaseHeldBlocks() noexcept {
    // Drops the held record block and tells the path to let go of its index block. Calling it with
    // no run in progress does no harm, and the destructor does so.
    stcReadRun.reset();
    if (stcIndexPath) stcIndexPath->KeepBlockBetweenSteps(false);
}

void TkrServerTableCursor::stcReadAhead(TkrBaseTransaction* aTransaction, bool aBackward,
                                        int64_t aFromRefNr) noexcept {
    // Only a walk that goes on from where the last step left it, the same way, can count on earlier loads
    // and on the keys looked up before.
    if (aBackward != stcReadAheadBackward || aFromRefNr != stcReadAheadRefNr) {
        stcReadAheadLeft = 0;
        stcReadAheadKeys.Clear();
    }
    stcReadAheadBackward = aBackward;
    // The place this step ended is compared with the start of the next one. A jump in between, by
    // a search or a bookmark, makes them differ and starts the read-ahead anew.
    stcReadAheadRefNr = stcIndexPath->RefNr;
    // The list moves on with each record, including those for which nothing is planned below, so
    // that it stays level with the walk.
    const bool onList = stcReadAheadKeys.Step(stcIndexPath->RefNr);
    // If the last plan said 3 reads can pass, the next three calls return here and the fourth one
    // plans again.
    if (stcReadAheadLeft > 0) {
        --stcReadAheadLeft;
        return;
    }
    // The loads of a record go in two steps (the block table's entry and its hint, then the rest), the
    // first for keys a window farther off than the second (read_ahead.h); keys that name the block of the
    // key before them (records stored in the index's order) ask for nothing more. The keys are looked up
    // two read-aheads' worth at a time.
    using List = decltype(stcReadAheadKeys);
    if (!onList || !stcReadAheadKeys.Covers()) {
        int64_t upcoming[List::Capacity];
        const size_t known =
            stcIndexEngine->UpcomingRefNrs(aTransaction, *stcIndexPath, aBackward, upcoming, List::Capacity);
        // Getting fewer numbers than asked for means that the index has no more in this direction,
        // and the list is told so.
        stcReadAheadKeys.Fill(upcoming, known, stcIndexPath->RefNr, known < List::Capacity);
    }
    int64_t refNrs[List::Ahead];
    uint8_t depths[List::Ahead];
    size_t readsBefore = 0;
    const size_t count = stcReadAheadKeys.Plan(refNrs, depths, readsBefore);
    if (count > 0) stcTable->RecordEngine()->PrefetchRecords(refNrs, depths, count);
    stcReadAheadLeft = static_cast<uint32_t>(readsBefore);
}

uint32_t TkrServerTableCursor::stcRecordGetStep(bool aBackward, TkrLockType aLockType, PkrByteArray aData) {
    const uint32_t edge = aBackward ? DBIERR_BOF : DBIERR_EOF;
    if (sbcIsWriteOnly) return edge;
    // A cursor already at the far edge has nothing to read, so this is answered before any lock is
    // taken.
    if (aBackward ? stcIndexPath->IsBof() : stcIndexPath->IsEof()) return edge;
    TkrBaseFilterEngine* filter = ActiveFilter();
    TkrBaseFilterEngine* keyFilter = ActiveKeyFilter();
    uint8_t* buffer = aData != nullptr ? aData : filter != nullptr ? sbcRecordBuffer : nullptr;
    // Only a filter can make one call pass over many records, so only then is there a time limit
    // to keep.
    const bool budget = filter != nullptr || keyFilter != nullptr;
    // Steps one call at a time walk as a run does: the leaf and the block of the record read last stay held
    // from one call to the next, and serve again only while they are the images a fetch would hand out
    // (TkrBufferManager::HeldImageCurrent), so that neither is looked up again for every record. The end
    // of the walk lets them go.
    sbcBeginReadRun();
    uint32_t code = Reading(*this, [&]() -> uint32_t {
        // The filter's time limit reports through this field, whose address is handed over below.
        // A value left from an earlier call would end the first step at once.
        stcScanResult = 0;
        if (budget) sbcFilterBeginTimeout(&stcScanResult);
        uint32_t result = 0;
        try {
            // The walk goes on while the step succeeded, the filter refused the record and time is
            // left. The step's result is tested first, because after a failure the buffer holds no
            // record to match; on a timeout the check puts the code into result.
            do {
                result = stcStep(aBackward, buffer, keyFilter);
            } while (result == 0 && filter != nullptr && !filter->MatchesBuffer(buffer) &&
                     !sbcFilterCheckTimeout(result));
        } catch (...) {
            if (budget) sbcFilterEndTimeout();
            throw;
        }
        if (budget) sbcFilterEndTimeout();
        return result;
    });
    // The walk is over at the edge, so nothing is gained by holding on to its blocks any longer.
    if (code == edge) stcReleaseHeldBlocks();
    if (code != 0) return code;
    // The record lock is taken after the content lock is released, so that a lock wait never holds off a
    // committing transaction.
    const int64_t refNr = stcIndexPath->RefNr;
    if (aLockType != krltNoLock) {
        const TkrLockResult lock =
            stcTable->Locks().GetRecordLock(GetActiveTrans(), this, refNr, false, &sbcLockFailureReason);
        if (krIsLockConflict(lock)) {
            // The path goes back to the near side of the record, which then does not count as
            // read. In an index, repeating the same step finds this key again.
            if (aBackward)
                stcIndexPath->SetToCrackAfter();
            else
                stcIndexPath->SetToCrackBefore();
            const uint32_t deadlock = krLockDeadlockErrorCode(lock);
            return sbcLockFailureError(deadlock != 0 ? deadlock : DBIERR_LOCKED);
        }
    }
    // A read nobody listens to (no referential-integrity engine, no extender that asked for it) builds no
    // arguments.
    if (stcRefIntEngine || krHasEngineAction(ExtendersActions(), eaRecordGet)) {
        const TkrNotifyArg args[] = {static_cast<int32_t>(aLockType), static_cast<void*>(buffer), refNr};
        stcNotifyExtenders(eaRecordGet, false, args);
    }
    return 0;
}

uint32_t TkrServerTableCursor::sbcRecordGetNext(TkrLockType aLockType, PkrByteArray aData) {
    return stcRecordGetStep(false, aLockType, aData);
}

uint32_t TkrServerTableCursor::sbcRecordGetPrior(TkrLockType aLockType, PkrByteArray aData) {
    return stcRecordGetStep(true, aLockType, aData);
}

uint32_t TkrServerTableCursor::sbcRecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                                  PkrByteArray aKeyData, PkrByteArray aData, bool aMatchFirst,
                                                  bool aFirstCall) {
    // A cursor for writing only finds nothing, whatever the key.
    if (sbcIsWriteOnly) return DBIERR_RECNOTFOUND;
    if (const uint32_t code = stcMakeSearchKey(aFieldCount, aPartialLen, aDirectKey, aKeyData, stcKeyBuffer))
        return code;
    TkrBaseFilterEngine* filter = ActiveFilter();
    TkrBaseFilterEngine* keyFilter = ActiveKeyFilter();
    uint8_t* buffer = aData != nullptr ? aData : filter != nullptr ? sbcRecordBuffer : nullptr;
    const bool budget = filter != nullptr || keyFilter != nullptr;
    // The search key stays in a buffer of its own: the index's own work may use the cursor's key buffer.
    // Most keys fit on the stack; a point read then allocates nothing.
    const size_t keyLength = static_cast<size_t>(stcIndexEngine->KeyEngine().KeyLength());
    uint8_t shortKey[256];
    std::vector<uint8_t> longKey;
    uint8_t* key = shortKey;
    // A key of 256 bytes still fits the stack buffer; one of 257 goes to the vector.
    if (keyLength > sizeof shortKey) {
        longKey.assign(stcKeyBuffer, stcKeyBuffer + keyLength);
        key = longKey.data();
    } else {
        std::memcpy(shortKey, stcKeyBuffer, keyLength);
    }
    // Point reads one after another hold what a walk by steps holds (the index's header block among it), so
    // that each search finds it without a fetch while it is the image a fetch would hand out.
    sbcBeginReadRun();
    return Reading(*this, [&]() -> uint32_t {
        TkrBaseTransaction* transaction = GetActiveTrans();
        stcScanResult = 0;
        if (budget) sbcFilterBeginTimeout(&stcScanResult);
        uint32_t result = 0;
        // The first call searches for the key. A later one goes on from where the path stands,
        // through further records with an equal key.
        bool first = aFirstCall;
        try {
            do {
                bool found;
                if (first) {
                    found =
                        stcIndexEngine->FindKey(transaction, key, aFieldCount, aPartialLen, 0, *stcIndexPath,
                                                aMatchFirst ? skaEqualFirst : skaEqualLast, keyFilter) &&
                        stcIndexPath->KeyValid;
                    // Cleared at once, so that a record the filter refuses is followed by the next
                    // equal key and not by the same search again.
                    first = false;
                } else {
                    // A neighbour counts as long as it agrees with the search key in the same
                    // fields and partial length that the search used; the first key that differs
                    // ends the series.
                    found = (aMatchFirst ? stcIndexEngine->NextKey(transaction, *stcIndexPath, keyFilter)
                                         : stcIndexEngine->PrevKey(transaction, *stcIndexPath, keyFilter)) &&
                            stcIndexPath->KeyValid &&
                            stcIndexEngine->KeyEngine().CompareKey(stcIndexPath->Key, key, aFieldCount,
                                                                   aPartialLen) == 0;
                }
                // Tested before found, because a scan stopped by the time limit also finds nothing
                // and must not be reported as a missing record. The path stays where the scan
                // stopped.
                if (stcScanResult != 0) {
                    result = stcScanResult;
                    break;
                }
                // An equal key outside the range counts as not found.
                if (found && stcKeyRangePosition(stcIndexPath->Key) != 0) found = false;
                if (!found) {
                    // After a miss the path stands at the edge in the direction of the search, and
                    // no current record is left behind.
                    if (aMatchFirst)
                        stcIndexPath->SetToEof();
                    else
                        stcIndexPath->SetToBof();
                    result = DBIERR_RECNOTFOUND;
                    break;
                }
                if (buffer != nullptr) {
                    stcTable->RecordEngine()->ReadRecord(transaction, stcIndexPath->RefNr, buffer);
                }
            } while (filter != nullptr && !filter->MatchesBuffer(buffer) && !sbcFilterCheckTimeout(result));
        } catch (...) {
            if (budget) sbcFilterEndTimeout();
            throw;
        }
        if (budget) sbcFilterEndTimeout();
        // Only a record that is really delivered is announced. The notification runs inside the
        // content lock here, while the reads by step send theirs after it.
        if (result == 0) {
            const TkrNotifyArg args[] = {static_cast<int32_t>(krltNoLock), static_cast<void*>(buffer),
                                         stcIndexPath->RefNr};
            stcNotifyExtenders(eaRecordGet, false, args);
        }
        return result;
    });
}

uint32_t TkrServerTableCursor::sacGetRecordByID(int64_t aRefNr, PkrByteArray aRecordBuffer) {
    const uint32_t code = stcIndexPath->SetToRecord(nullptr, aRefNr);
    // ReadRecord reports a failure by an exception, which goes to the caller; the returned code is
    // the one from setting the path.
    stcTable->RecordEngine()->ReadRecord(GetActiveTrans(), aRefNr, aRecordBuffer);
    return code;
}

int64_t TkrServerTableCursor::sacGetRefNr() { return stcIndexPath->RefNr; }

void TkrServerTableCursor::sacSetRefNr(int64_t aRefNr) { stcIndexPath->SetToRecord(nullptr, aRefNr); }

bool TkrServerTableCursor::sacHasKey(int32_t aIndex, const os::Variant& aValue) {
    if (stcIndexEngine == nullptr) return false;
    // This overwrites a field in the cursor's own record buffer, so a record read into it before
    // is no longer whole.
    SetFieldAsVariantSelf(sbcRecordBuffer, aIndex, aValue);
    if (stcIndexEngine->KeyEngine().BuildKey(sbcRecordBuffer, stcKeyBuffer, 0, true) != 0) return false;
    // One key field is compared, so the answer concerns aIndex only when the index's key starts
    // with that field. The search also moves the cursor's path.
    return stcIndexEngine->FindKey(GetActiveTrans(), stcKeyBuffer, 1, 0, 0, *stcIndexPath, skaAnyEqual,
                                   nullptr);
}

uint32_t TkrServerTableCursor::sbcCompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                                              PkrByteArray aKeyData1, bool aDirectKey2,
                                              PkrByteArray aKeyData2, TkrValueRelationship& aResult) {
    // The result starts as "equal" and stays so when a key is refused, so the code must be looked
    // at first.
    aResult = 0;
    if (stcIndexEngine == nullptr) return DBIERR_NOASSOCINDEX;
    const TkrBaseKeyEngine& keys = stcIndexEngine->KeyEngine();
    // Two keys of its own leave stcKeyBuffer alone, and the destructor gives them back on each way
    // out, the early returns included. Keys has to stay declared before Buffer, whose initial
    // value uses it.
    struct Key {
        const TkrBaseKeyEngine& Keys;
        uint8_t* Buffer = Keys.AllocKey();
        ~Key() { Keys.FreeKey(Buffer); }
    } key1{keys}, key2{keys};
    if (const uint32_t code = stcMakeSearchKey(aFieldCount, aPartialLen, aDirectKey1, aKeyData1, key1.Buffer))
        return code;
    if (const uint32_t code = stcMakeSearchKey(aFieldCount, aPartialLen, aDirectKey2, aKeyData2, key2.Buffer))
        return code;
    const int c = keys.CompareKey(key1.Buffer, key2.Buffer, aFieldCount, aPartialLen);
    aResult = static_cast<TkrValueRelationship>(c < 0 ? -1 : c > 0 ? 1 : 0);
    return 0;
}

void TkrServerTableCursor::sbcIterate(PkrByteArray* aData, TkrKeyIterator aKeyIterator,
                                      TkrRecordIterator aRecIterator, bool aBackward, void* aCookie) {
    if (sbcIsWriteOnly) return;
    // Failures are raised here and not returned. This is also why Reading is not used: it would
    // turn an exception from one of the iterators into a code.
    krCheck(sbcBeginContentLock(false, false));
    // Marks the cursor as in use while foreign callbacks run. The count must come down again on
    // both ways out, before the content lock is released.
    ++stcInUseCount;
    try {
        TkrBaseTransaction* transaction = GetActiveTrans();
        if (stcIndexEngine != nullptr) {
            if (aBackward)
                stcIndexEngine->IterateBackward(transaction, *stcIndexPath, aData, aKeyIterator, aRecIterator,
                                                aCookie, stcRangeStart, stcRangeEnd, ActiveFilter(),
                                                ActiveKeyFilter());
            else
                stcIndexEngine->Iterate(transaction, *stcIndexPath, aData, aKeyIterator, aRecIterator,
                                        aCookie, stcRangeStart, stcRangeEnd, ActiveFilter(),
                                        ActiveKeyFilter());
        } else {
            stcIndexPath->SetToRecord(nullptr, 0);
            int64_t refNr = 0;
            if (aBackward)
                stcTable->RecordEngine()->IterateBackward(transaction, refNr, aData, aRecIterator, aCookie,
                                                          ActiveFilter());
            else
                stcTable->RecordEngine()->Iterate(transaction, refNr, aData, aRecIterator, aCookie,
                                                  ActiveFilter());
            // The record scan works on a number, not on the path, so the path is set from where it
            // stopped: on that record, or at the edge if it ran through.
            stcSetToRecordOrEdge(refNr, aBackward);
        }
    } catch (...) {
        --stcInUseCount;
        sbcEndContentLock();
        throw;
    }
    --stcInUseCount;
    sbcEndContentLock();
}

// --- Record locks ---

uint32_t TkrServerTableCursor::sbcRecordIsLocked(TkrLockType, TkrLockPresent& aLockPresent) {
    // The answer is "not locked" unless the path stands on a record, so a failing call leaves a
    // defined value.
    aLockPresent = lpNotAtAll;
    if (const uint32_t code = stcIndexPath->CheckCurrentState()) return code;
    aLockPresent = stcTable->Locks().IsRecordLocked(this, stcIndexPath->RefNr);
    return 0;
}

uint32_t TkrServerTableCursor::sbcRecordLockRelease(bool aAllLocks) {
    // Releasing all record locks needs no current record, so the path is checked only for the
    // single release.
    if (aAllLocks) {
        stcTable->Locks().ClearRecordLocks(this);
        return 0;
    }
    if (const uint32_t code = stcIndexPath->CheckCurrentState()) return code;
    stcTable->Locks().ReleaseRecordLock(this, stcIndexPath->RefNr, nullptr);
    return 0;
}

// The cursor keeps ownership, so the pointer is good as long as the cursor lives. It stays the
// same across index switches, because the source asks for the current index on each call.
IkrFieldsSource* TkrServerTableCursor::sbcGetKeyFieldsSource() { return stcKeyFieldsSource.get(); }

}  // namespace kr
