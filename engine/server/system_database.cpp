/*
 * Keeps system tables in a database that runs on a private engine inside the process. At most one
 * engine is published in gSystemEngine; it is made on first need, and each TkrSystemDatabase opens
 * its own session and database on it. TkrsdCursorWrapper walks a table through one record buffer
 * and a browse, edit or insert state, and TkrCursorInterface offers that wrapper to callers that
 * want result codes instead of exceptions. The folder has to be set before the engine exists, and
 * the databases have to be closed before krFinalizeSystemStorage.
 */
#include "engine/server/system_database.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/dictionary_errors.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/server_database.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_folder.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/system_info.h"

namespace kr {

namespace {

constexpr uint32_t kSystemTimeout = 10000;

// Guards gSystemFolder only; gSystemEngine is atomic and is published by a compare-exchange
// without this lock.
std::mutex gFolderLock;
std::u16string gSystemFolder;
std::atomic<TkrServerEngine*> gSystemEngine{nullptr};

std::u16string AbsoluteFolder(std::u16string_view aFolder) {
    // A relative folder counts from the program's folder, not from the current directory. Dots are
    // resolved in the text alone, without a look at the disk: "data/../sys" ends as "sys" below
    // the program's folder.
    std::filesystem::path path = os::PathFromText(aFolder);
    if (path.is_relative()) path = os::ProgramFolder() / path;
    return os::PathToText(path.lexically_normal());
}

// Ends the internal engine at the end of the process, so that its tables are closed and written and its
// folder is let go. Users of the system database that are still open then keep the engine: it cannot
// end under them, and only its inactive tables are closed. By then the exiting thread's own per-thread
// state (its message queue, which the waits of a stop use) has ended already, so the work runs on a
// thread of its own.
void EndSystemEngineAtExit() noexcept {
    if (gSystemEngine.load(std::memory_order_acquire) == nullptr) return;
    try {
        // Joined below, so the process does not go on ending while the engine closes. The inner
        // catch is needed because an exception that leaves a thread's function calls
        // std::terminate; the outer one cannot see it.
        std::thread([] {
            try {
                TkrServerEngine* engine = gSystemEngine.load(std::memory_order_acquire);
                if (engine == nullptr) return;
                if (engine->SessionCount() != 0) {
                    engine->seCloseInactiveTables();
                    engine->seCloseInactiveFolders();
                    return;
                }
                krFinalizeSystemStorage();
            } catch (...) {
                // Nothing is left to report to at the end of the process.
            }
        }).join();
    } catch (...) {
        // No thread could be had: the engine stays as it is.
    }
}

struct SystemEngineAtExit {
    ~SystemEngineAtExit() { EndSystemEngineAtExit(); }
};

// Returns the published engine, or builds one and publishes it. No lock is held, so two threads
// may both build; the compare-exchange lets one through and the other discards its own.
TkrServerEngine* EnsureSystemEngine() {
    if (TkrServerEngine* engine = gSystemEngine.load(std::memory_order_acquire)) return engine;
    auto* engine = new TkrServerEngine(nullptr);
    try {
        engine->SetMaxRAM(1);
        engine->SetTempStoreSize(0);
        engine->Open();
        engine->SetState(krsStarted);
    } catch (...) {
        engine->Free();
        throw;
    }
    TkrServerEngine* expected = nullptr;
    // On failure compare_exchange_strong writes the pointer it found into expected, so the loser
    // returns the engine that won.
    if (!gSystemEngine.compare_exchange_strong(expected, engine)) {
        // Another thread published its engine first.
        engine->SetState(krsInactive);
        engine->Free();
        return expected;
    }
    // Made once the engine runs (after what its start made for the process), so that the end of the
    // process ends the engine before those go.
    static SystemEngineAtExit atExit;
    return engine;
}

void Check(uint32_t aResult) {
    if (aResult != 0) throw EkrBaseDictionaryException(aResult);
}

}  // namespace

bool krSetSystemDatabaseFolder(std::u16string_view aFolder) {
    std::lock_guard guard(gFolderLock);
    // Once an engine runs, the folder stays as it is and the caller gets false; after
    // krFinalizeSystemStorage it can be set again. An empty aFolder is accepted and makes
    // krOpenSystemDatabase return false.
    if (gSystemEngine.load() != nullptr) return false;
    gSystemFolder = aFolder.empty() ? std::u16string() : AbsoluteFolder(aFolder);
    return true;
}

std::u16string krSystemDatabaseFolder() {
    std::lock_guard guard(gFolderLock);
    return gSystemFolder;
}

TkrServerEngine* krSystemEngine() noexcept { return gSystemEngine.load(std::memory_order_acquire); }

// Returns false only when no folder is set; other failures are thrown. aDatabase is emptied first
// and filled last, so it holds either an opened database or nothing.
bool krOpenSystemDatabase(std::unique_ptr<TkrSystemDatabase>& aDatabase) {
    aDatabase.reset();
    const std::u16string folder = krSystemDatabaseFolder();
    if (folder.empty()) return false;
    std::error_code error;
    std::filesystem::create_directories(os::PathFromText(folder), error);
    if (error || !std::filesystem::is_directory(os::PathFromText(folder)))
        throw EkrBaseException(u"Could not create system database folder: " + folder);
    EnsureSystemEngine();
    auto database = std::make_unique<TkrSystemDatabase>(folder);
    database->sdOpen();
    aDatabase = std::move(database);
    return true;
}

void krFinalizeSystemStorage() {
    if (TkrServerEngine* engine = gSystemEngine.exchange(nullptr)) {
        engine->seCloseInactiveTables();
        engine->seCloseInactiveFolders();
        // An open TkrSystemDatabase holds a session, so each one must be closed or destroyed
        // before this call.
        if (engine->SessionCount() != 0 || engine->DatabaseCount() != 0)
            throw EkrBaseException(u"Internal error: the system engine still has open sessions");
        engine->SetState(krsInactive);
        engine->Free();
    }
    std::lock_guard guard(gFolderLock);
    gSystemFolder.clear();
}

// ---- TkrDatabaseWrapper ----

bool TkrDatabaseWrapper::TableExists(std::u16string_view aTableName) {
    sdOpen();
    bool exists = false;
    Check(sdDatabase->TableExists(aTableName, {}, exists, true));
    return exists;
}

// Returns true only when the table was built now. An existing table is kept as it is, and its
// fields are not compared with aDict.
bool TkrDatabaseWrapper::EnsureTable(std::u16string_view aTableName, TkrDataDictionary& aDict) {
    if (TableExists(aTableName)) return false;
    Check(sdDatabase->TableBuild(false, aTableName, {}, &aDict, tsPersistent, true));
    return true;
}

std::unique_ptr<TkrsdCursorWrapper> TkrDatabaseWrapper::GetTable(std::u16string_view aTableName) {
    sdOpen();
    TkrAbstractCursor* cursor = nullptr;
    Check(sdDatabase->CursorOpen(cursor, aTableName, {}, omReadWrite, smShared, kSystemTimeout, true));
    // The last argument makes the wrapper call First, so the caller starts on the first record, or
    // with cwEof set if the table is empty.
    return std::make_unique<TkrsdCursorWrapper>(cursor, std::u16string_view(), true);
}

// ---- TkrSystemDatabase ----

TkrSystemDatabase::TkrSystemDatabase(std::u16string_view aPath) : TkrDatabaseWrapper(nullptr) {
    sdPath = AbsoluteFolder(aPath);
    std::error_code error;
    std::filesystem::create_directories(os::PathFromText(sdPath), error);
}

TkrSystemDatabase::~TkrSystemDatabase() { Close(); }

void TkrSystemDatabase::sdOpen() {
    if (sdDatabase != nullptr) return;
    TkrServerEngine* engine = krSystemEngine();
    if (engine == nullptr) engine = EnsureSystemEngine();
    if (sdSession == nullptr) Check(engine->SessionOpen(sdSession, {}, {}, {}, kSystemTimeout));
    TkrAbstractDatabase* database = nullptr;
    const uint32_t result =
        sdSession->DatabaseOpen(database, u"Path", sdPath, nullptr, omReadWrite, smShared, kSystemTimeout);
    // A folder that another process holds opens read-only: for the system tables that is no database.
    auto* server = dynamic_cast<TkrServerDatabase*>(database);
    if (result != 0 || database == nullptr || (server != nullptr && server->Folder()->ReadOnly())) {
        if (database != nullptr) database->Free();
        // Failures to open the database end in the same message. Close frees the session too, so
        // both members are nullptr and a later sdOpen starts afresh.
        Close();
        throw EkrBaseException(krSystemDatabaseActiveText);
    }
    sdDatabase = database;
}

void TkrSystemDatabase::Close() {
    // The database goes before the session that opened it. Each pointer is cleared before Free, so
    // a second Close, such as the destructor's, finds nothing to free.
    if (sdDatabase != nullptr) std::exchange(sdDatabase, nullptr)->Free();
    if (sdSession != nullptr) std::exchange(sdSession, nullptr)->Free();
    // Asks for the engine without making one: closing must not start it again after
    // krFinalizeSystemStorage.
    if (TkrServerEngine* engine = krSystemEngine()) {
        engine->seCloseInactiveTables();
        engine->seCloseInactiveFolders();
    }
}

// ---- TkrsdCursorWrapper ----

TkrsdCursorWrapper::TkrsdCursorWrapper(TkrAbstractCursor* aCursor, std::u16string_view aTableName,
                                       bool aDoFirst)
    : cwCursor(aCursor), cwTableName(aTableName) {
    // One buffer for the wrapper's whole life; each move, Edit and Insert overwrites it. It comes
    // from the cursor and must go back to it, which is why the destructor frees it before the
    // cursor.
    cwRecordBuffer = cwCursor->RecordBufferAlloc();
    if (aDoFirst) First();
}

TkrsdCursorWrapper::~TkrsdCursorWrapper() {
    if (cwRecordBuffer != nullptr) cwCursor->RecordBufferFree(cwRecordBuffer);
    if (fOwnCursor && cwCursor != nullptr) cwCursor->Free();
}

TkrFieldsDescriptor& TkrsdCursorWrapper::Fields() const {
    return cwCursor->acGetTableDescriptor()->FieldsDescriptor();
}

void TkrsdCursorWrapper::cwCheck(uint32_t aResult) const { Check(aResult); }

void TkrsdCursorWrapper::cwSetState(TkrsdCursorWrapperState aState) {
    if (aState == cwState) return;
    // Moving away from a record in edit state and Cancel both come through here, so the write lock
    // that Edit took does not outlive the editing.
    if (cwState == krdsEdit) cwCursor->RecordLockRelease(false);
    cwState = aState;
}

void TkrsdCursorWrapper::cwCheckNotEditing() const {
    if (cwState != krdsBrowse) throw EkrBaseException(u"Already in Insert or Edit mode");
}

void TkrsdCursorWrapper::cwCheckEditing() const {
    if (cwState == krdsBrowse) throw EkrBaseException(u"Not in Insert or Edit mode");
}

void TkrsdCursorWrapper::First() {
    cwEof = false;
    cwBof = true;
    cwSetState(krdsBrowse);
    cwCheck(cwCursor->SetToBegin());
    // A result other than 0 is taken as the end of the table and not raised, so an empty table
    // leaves both cwBof and cwEof set.
    if (cwCursor->RecordGetNext(krltNoLock, cwRecordBuffer) != 0) cwEof = true;
}

void TkrsdCursorWrapper::Last() {
    cwBof = cwEof = false;
    cwSetState(krdsBrowse);
    cwCheck(cwCursor->SetToEnd());
    if (cwCursor->RecordGetPrior(krltNoLock, cwRecordBuffer) != 0) cwBof = true;
    // Set even when a record was read, as the mirror of cwBof in First, so a loop towards the
    // front has to test cwBof.
    cwEof = true;
}

void TkrsdCursorWrapper::Next() {
    cwBof = cwEof = false;
    cwSetState(krdsBrowse);
    // cwEof comes only when the step beyond the last record fails: with 2 records, First and one
    // Next leave it false, and the second Next sets it.
    if (cwCursor->RecordGetNext(krltNoLock, cwRecordBuffer) != 0) cwEof = true;
}

void TkrsdCursorWrapper::Prior() {
    cwBof = cwEof = false;
    cwSetState(krdsBrowse);
    if (cwCursor->RecordGetPrior(krltNoLock, cwRecordBuffer) != 0) cwBof = true;
}

void TkrsdCursorWrapper::Edit() {
    cwCheckNotEditing();
    // Reads the record again under the write lock, so the changes start from what is stored now
    // and not from an older buffer. If the lock fails, cwCheck throws and the state stays browse.
    cwCheck(cwCursor->RecordGet(krltWriteLock, cwRecordBuffer));
    cwState = krdsEdit;
}

void TkrsdCursorWrapper::EditBuffer() {
    cwCheckNotEditing();
    cwState = krdsEdit;
}

void TkrsdCursorWrapper::Insert() {
    cwCheckNotEditing();
    // Zeroed over the full record length first, so no byte of the previous record is left where
    // RecordBufferClear may not write.
    std::memset(cwRecordBuffer, 0, static_cast<size_t>(Fields().RecordLength()));
    cwCursor->RecordBufferClear(cwRecordBuffer);
    cwState = krdsInsert;
}

// When the engine refuses the record, cwCheck throws before the state changes, so the caller can
// correct the fields and post again, or cancel.
void TkrsdCursorWrapper::PostBuffer() {
    cwCheckEditing();
    if (cwState == krdsInsert)
        cwCheck(cwCursor->RecordInsert(krltNoLock, cwRecordBuffer));
    else
        cwCheck(cwCursor->RecordModify(cwRecordBuffer, true));
    cwState = krdsBrowse;
}

void TkrsdCursorWrapper::Post() {
    PostBuffer();
    cwCheck(cwCursor->RecordGet(krltNoLock, cwRecordBuffer));
}

void TkrsdCursorWrapper::Cancel() {
    cwCheckEditing();
    cwSetState(krdsBrowse);
    // Brings back the stored values. The result is not checked, since after an Insert into an
    // empty table there is no record to read.
    cwCursor->RecordGet(krltNoLock, cwRecordBuffer);
}

void TkrsdCursorWrapper::Delete() {
    cwCheck(cwCursor->RecordDelete(cwRecordBuffer));
    // Moves to the record before the deleted one. With records A, B and C, deleting B leaves A in
    // the buffer; deleting A finds nothing before it, so cwBof is set and B is read. When the only
    // record goes, both flags end up set.
    if (cwCursor->RecordGetPrior(krltNoLock, cwRecordBuffer) != 0) {
        cwBof = true;
        if (cwCursor->RecordGetNext(krltNoLock, cwRecordBuffer) != 0) cwEof = true;
    }
}

void TkrsdCursorWrapper::EmptyTable() {
    cwCheck(cwCursor->DeleteRecords());
    First();
}

uint32_t TkrsdCursorWrapper::RecordCount() {
    uint32_t count = 0;
    cwCheck(cwCursor->GetRecordCount(count, false));
    return count;
}

int32_t TkrsdCursorWrapper::FieldCount() const { return Fields().FieldCount(); }
std::u16string TkrsdCursorWrapper::FieldName(int32_t aIndex) const {
    return Fields().FieldDescriptor(aIndex).Name();
}

int32_t TkrsdCursorWrapper::GetFieldIndex(std::u16string_view aFieldName) const {
    return cwCursor->acGetTableDescriptor()->GetFieldFromName(aFieldName);
}

int32_t TkrsdCursorWrapper::GetFieldType(int32_t aIndex) const {
    // Callers see the engine's type number shifted by 100, so type 3 is reported as 103.
    return static_cast<int32_t>(Fields().FieldDescriptor(aIndex).Type()) + 100;
}
int32_t TkrsdCursorWrapper::GetFieldLength(int32_t aIndex) const {
    return Fields().FieldDescriptor(aIndex).Units();
}
bool TkrsdCursorWrapper::GetFieldRequired(int32_t aIndex) const {
    return Fields().FieldDescriptor(aIndex).Required();
}

os::Variant TkrsdCursorWrapper::GetFieldByIndex(int32_t aIndex) {
    return cwCursor->GetFieldAsVariantSelf(cwRecordBuffer, aIndex);
}

os::Variant TkrsdCursorWrapper::GetFieldByName(std::u16string_view aFieldName) {
    const int32_t index = GetFieldIndex(aFieldName);
    if (index < 0) throw EkrBaseException(DBIERR_INVALIDFIELDNAME);
    return GetFieldByIndex(index);
}

void TkrsdCursorWrapper::SetFieldByIndex(int32_t aIndex, const os::Variant& aValue) {
    // What follows changes the buffer only; the table gets the value when PostBuffer runs.
    cwCheckEditing();
    cwCursor->SetFieldAsVariantSelf(cwRecordBuffer, aIndex, aValue);
}

void TkrsdCursorWrapper::SetFieldByName(std::u16string_view aFieldName, const os::Variant& aValue) {
    const int32_t index = GetFieldIndex(aFieldName);
    if (index < 0) throw EkrBaseException(DBIERR_INVALIDFIELDNAME);
    SetFieldByIndex(index, aValue);
}

bool TkrsdCursorWrapper::FindKey(const std::vector<os::Variant>& aValues) {
    // The key is given as a record: the values go into the fields of the current index's first two key
    // fields, which the cursor takes from the record.
    PkrByteArray key = cwCursor->RecordBufferAlloc();
    struct Free {
        TkrAbstractCursor* c;
        PkrByteArray k;
        ~Free() { c->RecordBufferFree(k); }
    } freeKey{cwCursor, key};
    int32_t indexId = 0;
    cwCheck(cwCursor->GetIndexID(indexId));
    auto* indices = cwCursor->acGetTableDescriptor()->IndicesDescriptor();
    // With three values the third is ignored; with none there is nothing to look for.
    const int32_t count = std::min<int32_t>(2, static_cast<int32_t>(aValues.size()));
    if (indices == nullptr || count == 0) return false;
    // The current index must have a composite key, as the static_cast does not test the type.
    auto& keyDesc = static_cast<TkrCompKeyDescriptor&>(indices->IndexDescriptor(indexId).KeyDescriptor());
    // Values follow the order of the key, not of the table: for an index over fields 4 and 1, the
    // first value goes into field 4 and the second into field 1.
    for (int32_t i = 0; i < count && i < keyDesc.KeyFieldCount(); ++i)
        cwCursor->SetFieldAsVariantSelf(key, keyDesc.KeyFields(i).FieldNumber(),
                                        aValues[static_cast<size_t>(i)]);
    const uint32_t result = cwCursor->RecordGetForKey(count, 0, false, key, cwRecordBuffer, true, true);
    if (result != 0) return false;
    // The record is there, so a failure now is thrown and not reported as not found. cwState,
    // cwBof and cwEof keep their values.
    cwCheck(cwCursor->RecordGet(krltReadLock, cwRecordBuffer));
    return true;
}

int32_t TkrsdCursorWrapper::cwBlobField(std::u16string_view aFieldName) const {
    const int32_t index = GetFieldIndex(aFieldName);
    if (index < 0) throw EkrBaseException(DBIERR_INVALIDFIELDNAME);
    const TkrFieldType type = Fields().FieldDescriptor(index).Type();
    if (type != krtBlobMemo && type != krtBlobWideMemo) throw EkrBaseException(DBIERR_INVALIDFLDTYPE);
    return index;
}

std::u16string TkrsdCursorWrapper::GetBlob(std::u16string_view aFieldName) {
    const os::Variant value = cwCursor->GetFieldAsVariantSelf(cwRecordBuffer, cwBlobField(aFieldName));
    // Null and empty text look the same to the caller, which matches SetBlobValue storing empty
    // text as null.
    return value.IsNull() || value.IsEmpty() ? std::u16string() : value.AsString();
}

void TkrsdCursorWrapper::SetBlobValue(std::u16string_view aFieldName, std::u16string_view aValue) {
    const int32_t field = cwBlobField(aFieldName);
    cwCursor->SetFieldAsVariantSelf(
        cwRecordBuffer, field, aValue.empty() ? os::Variant::Null() : os::Variant(std::u16string(aValue)));
}

// ---- IkrCursor ----

namespace {

class TkrCursorInterface : public TkrInterfacedObject,
                           public IkrCursor,
                           public IkrErrorInt,
                           public IkrExtendableServerObject {
  public:
    explicit TkrCursorInterface(std::unique_ptr<TkrsdCursorWrapper> aWrapper)
        : TkrInterfacedObject(false), fWrapper(std::move(aWrapper)) {}

    // Each interface base brings these three methods; forwarding them all to TkrInterfacedObject
    // keeps one reference count for the object.
    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    std::u16string LastError() override { return std::exchange(fLastError, std::u16string()); }

    os::HRESULT GetTableName(std::u16string& aValue) override {
        return Run([&] { aValue = fWrapper->TableName(); });
    }
    os::HRESULT GetFieldCount(int32_t& aValue) override {
        return Run([&] { aValue = fWrapper->FieldCount(); });
    }
    // An unknown name is no failure here: the call succeeds with a negative index, while
    // GetFieldByName reports E_UNEXPECTED.
    os::HRESULT GetFieldIndex(std::u16string_view aFieldName, int32_t& aValue) override {
        return Run([&] { aValue = fWrapper->GetFieldIndex(aFieldName); });
    }
    os::HRESULT GetFieldName(int32_t aIndex, std::u16string& aValue) override {
        return Run([&] { aValue = fWrapper->FieldName(aIndex); });
    }
    os::HRESULT Eof(int16_t& aValue) override {
        // -1 is true as in a COM VARIANT_BOOL, with all 16 bits set.
        return Run([&] { aValue = fWrapper->Eof() ? -1 : 0; });
    }
    os::HRESULT Bof(int16_t& aValue) override {
        return Run([&] { aValue = fWrapper->Bof() ? -1 : 0; });
    }
    os::HRESULT First() override {
        return Run([&] { fWrapper->First(); });
    }
    os::HRESULT Last() override {
        return Run([&] { fWrapper->Last(); });
    }
    os::HRESULT Next() override {
        return Run([&] { fWrapper->Next(); });
    }
    os::HRESULT Prior() override {
        return Run([&] { fWrapper->Prior(); });
    }
    os::HRESULT Edit() override {
        return Run([&] { fWrapper->Edit(); });
    }
    os::HRESULT EditBuffer() override {
        return Run([&] { fWrapper->EditBuffer(); });
    }
    os::HRESULT Insert() override {
        return Run([&] { fWrapper->Insert(); });
    }
    os::HRESULT Post() override {
        return Run([&] { fWrapper->Post(); });
    }
    os::HRESULT PostBuffer() override {
        return Run([&] { fWrapper->PostBuffer(); });
    }
    os::HRESULT Cancel() override {
        return Run([&] { fWrapper->Cancel(); });
    }
    os::HRESULT Delete() override {
        return Run([&] { fWrapper->Delete(); });
    }
    os::HRESULT RecordCount(int32_t& aValue) override {
        return Run([&] { aValue = static_cast<int32_t>(fWrapper->RecordCount()); });
    }
    os::HRESULT EmptyTable() override {
        return Run([&] { fWrapper->EmptyTable(); });
    }
    os::HRESULT GetFieldByName(std::u16string_view aFieldName, os::Variant& aValue) override {
        return Run([&] { aValue = fWrapper->GetFieldByName(aFieldName); });
    }
    os::HRESULT SetFieldByName(std::u16string_view aFieldName, const os::Variant& aValue) override {
        return Run([&] { fWrapper->SetFieldByName(aFieldName, aValue); });
    }
    os::HRESULT GetFieldByIndex(int32_t aFieldIndex, os::Variant& aValue) override {
        return Run([&] { aValue = fWrapper->GetFieldByIndex(aFieldIndex); });
    }
    os::HRESULT SetFieldByIndex(int32_t aFieldIndex, const os::Variant& aValue) override {
        return Run([&] { fWrapper->SetFieldByIndex(aFieldIndex, aValue); });
    }
    os::HRESULT GetFieldType(int32_t aIndex, int32_t& aValue) override {
        return Run([&] { aValue = fWrapper->GetFieldType(aIndex); });
    }
    os::HRESULT GetFieldLength(int32_t aIndex, int32_t& aValue) override {
        return Run([&] { aValue = fWrapper->GetFieldLength(aIndex); });
    }
    os::HRESULT GetFieldRequired(int32_t aIndex, bool& aValue) override {
        return Run([&] { aValue = fWrapper->GetFieldRequired(aIndex); });
    }

  protected:
    ~TkrCursorInterface() override = default;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override {
        // IInterface is reached through more than one base, so one path has to be chosen; taking
        // IkrCursor each time gives the same pointer for the same object, on which COM identity
        // rests.
        if (aIID == IkrCursor::IID || aIID == IInterface::IID) return static_cast<IkrCursor*>(this);
        if (aIID == IkrErrorInt::IID) return static_cast<IkrErrorInt*>(this);
        if (aIID == IkrExtendableServerObject::IID) return static_cast<IkrExtendableServerObject*>(this);
        return TkrInterfacedObject::ioFindInterface(aIID);
    }

  private:
    // Runs the body and turns whatever it throws into E_UNEXPECTED. Run is noexcept, so without
    // the catch an exception would end the process. When the body throws before its assignment,
    // aValue keeps the caller's old content.
    template <class Body>
    os::HRESULT Run(Body&& aBody) noexcept {
        try {
            aBody();
            return os::S_OK;
        } catch (...) {
            return os::E_UNEXPECTED;
        }
    }

    std::unique_ptr<TkrsdCursorWrapper> fWrapper;
    std::u16string fLastError;
};

}  // namespace

// Hands the wrapper over to the new object, which frees it at its own end. aWrapper must not be
// null, as the methods use it without a test.
Ref<IkrCursor> krCursorInterface(std::unique_ptr<TkrsdCursorWrapper> aWrapper) {
    Ref<TkrCursorInterface> object = krMakeRef<TkrCursorInterface>(std::move(aWrapper));
    return Ref<IkrCursor>(static_cast<IkrCursor*>(object.get()));
}

}  // namespace kr
