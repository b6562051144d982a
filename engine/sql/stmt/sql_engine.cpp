/*
 * Hands out SQL statement objects to a server engine, tracks the live ones in a linked list, loads
 * and saves the SQL settings, and can log executions to a table. For a logged execution,
 * StmtLogBegin inserts a row and returns its bookmark, and StmtLogEnd uses that bookmark to
 * complete the row. The list, the log's cursor and its single record buffer are shared between
 * threads under sqeStatementsPadlock. A stop closes the log first, then stops the base component,
 * then frees the statements left in the list. The catalog password is not a member: the code
 * passes it to and from the catalog's process-wide functions.
 */
#include "engine/sql/stmt/sql_engine.h"

#include <mutex>
#include <typeinfo>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/foundation/cipher_helpers.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/objects.h"
#include "engine/foundation/password_redaction.h"
#include "engine/foundation/secure_wipe.h"
#include "engine/foundation/settings.h"
#include "engine/foundation/typed_values.h"
#include "engine/server/alias_handler.h"
#include "engine/server/server_base_cursor.h"
#include "engine/server/server_database.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_objects.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/ddl/ddl_catalog.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/query/sql_group_columns.h"
#include "engine/sql/routines/standard_functions.h"
#include "engine/sql/stmt/sql_filter_check.h"
#include "engine/sql/stmt/sql_statement.h"
#include "engine/storage/deadline.h"
#include "engine/storage/intrusive_links.h"
#include "platform/date_time.h"
#include "platform/variant.h"

namespace kr {

namespace {
// Used only when a loaded configuration lacks the key. A component that has loaded nothing has an
// empty folder name, and a key present with an empty value stays empty.
constexpr std::u16string_view kDefaultScriptFolder = u"SQLScripts";
// Time-out of the log's session, database and cursor.
constexpr uint32_t kStmtLogTimeout = 10000;
// Client version of the log's session.
constexpr int32_t kStmtLogClientVersion = 45015;

// Both keys serve offering, loading and saving, and double as property names, so the three places
// cannot drift apart.
constexpr char16_t kCatalogPasswordKey[] = u"CatalogPassword";
constexpr char16_t kParamValuesKey[] = u"ParamValuesInErrors";

// The configuration store has no secret of its own: the catalog password is sealed there under this
// fixed key, which keeps it out of plain sight in the file and its backups; the file's permissions
// protect it.
constexpr std::string_view kSettingsSealKey = "KorvidDB SQL engine settings";

// A view of the constant's bytes without a copy, valid for the whole run because the constant has
// static storage. If the text changes, passwords sealed earlier no longer open, and LoadConfig
// then keeps the one the process already has.
TkrByteSpan SettingsSealKey() {
    return TkrByteSpan(reinterpret_cast<const uint8_t*>(kSettingsSealKey.data()), kSettingsSealKey.size());
}

// The fields of the statement log table, in order.
void AddStmtLogFields(TkrFieldsDescriptor& aFields) {
    // The position of each call is the field number named by the enum below, so a field added or
    // moved here must move there too, or the log writes into the wrong column. StmtLogOpen applies
    // this layout only when it builds a missing table; an existing one is not altered.
    aFields.AddField(u"LogID", u"", krtAutoInc, 10, 0, true);
    aFields.AddField(u"Finished", u"", krtBoolean, 0, 0, true);
    aFields.AddField(u"StartTime", u"", krtDateTime, 0, 0, true);
    aFields.AddField(u"EndTime", u"", krtDateTime, 0, 0, false);
    aFields.AddField(u"AliasName", u"", krtWideString, 100, 0, true);
    aFields.AddField(u"UserName", u"", krtWideString, 100, 0, false);
    aFields.AddField(u"Timeout", u"", krtWord32, 10, 0, false);
    aFields.AddField(u"ErrorCode", u"", krtInt32, 0, 0, false);
    aFields.AddField(u"ErrorString", u"", krtBlobMemo, 0, 0, false);
    aFields.AddField(u"Query", u"", krtBlobMemo, 0, 0, false);
}

// Field numbers of the log table.
enum : int32_t {
    // Starts at 1 because field 0 is LogID, the auto-increment column, which the log never sets.
    // Counting on, kLogErrorCode is 7 and kLogQuery is 9, the last of the ten fields.
    kLogFinished = 1,
    kLogStartTime,
    kLogEndTime,
    kLogAliasName,
    kLogUserName,
    kLogTimeout,
    kLogErrorCode,
    kLogErrorString,
    kLogQuery
};
}  // namespace

TkrSqlEngine::TkrSqlEngine(os::Component* aOwner) : TkrBaseSqlEngine(aOwner) {
    // The compiler's rules register every node class, so that stored trees read before the first compile
    // find them; column references read through field proxies; the built-in functions join the
    // process-wide function hub.
    (void)TkrSqlBuilderRules::Get();
    krRegisterSqlQueryNodeClasses();
    krInstallSqlFieldAccess();
    krInstallSqlFunctionHub();
    // Stands until LoadConfig finds the key; the current name is passed there as the fallback.
    sqeStmtLogTableName = u"QueryLog";
    SetDisplayCategory(u"SQL Engine");
}

// Covers a component destroyed without a stop. After a regular stop the members are already null
// and nothing is freed twice.
TkrSqlEngine::~TkrSqlEngine() { StmtLogClose(); }

void TkrSqlEngine::SetDictionaryMode(TkrSqlPSMDictionaryMode aValue) {
    // Raises while the component is active, before the assignment, so a refused change leaves the
    // old mode in force.
    scCheckInactive();
    sqeDictionaryMode = aValue;
}

std::u16string TkrSqlEngine::CatalogPassword() const { return krCatalogPassword(); }

// The value belongs to the process, not to this component: two engines in one process share one
// catalog password. The empty check comes first, so a refused call leaves the current value
// untouched.
void TkrSqlEngine::SetCatalogPassword(std::u16string_view aValue) {
    if (aValue.empty()) krcError(DBIERR_INVALIDPARAM, u"The catalog password cannot be empty");
    krSetCatalogPassword(aValue);
}

void TkrSqlEngine::GetConfigSettings(TkrBaseSettings& aSettings) {
    TkrBaseSqlEngine::GetConfigSettings(aSettings);
    aSettings.Add(u"StmtLogTableName", os::Variant(u""), krstString, u"StmtLogTableName")
        .SetLabel(u"Statement Log Table Name");
    aSettings.Add(u"StmtLogPathName", os::Variant(u""), krstString, u"StmtLogPathName")
        .SetLabel(u"Statement Log Path Name");
    aSettings.Add(u"StmtLogging", os::Variant(u""), krstBoolean, u"StmtLogging")
        .SetLabel(u"Statement Logging");
    aSettings.Add(u"UseFieldCache", os::Variant(u""), krstBoolean, u"UseFieldCache");
    aSettings.Add(u"SQLScriptFolder", os::Variant(u""), krstString, u"SQLScriptFolder")
        .SetLabel(u"SQL Script Folder");
    // The password type and the not-queryable mark go together: the setting can be edited, but a
    // listing of settings must not reveal it.
    TkrSetting& password =
        aSettings.Add(kCatalogPasswordKey, os::Variant(u""), krstPasswordString, kCatalogPasswordKey);
    password.SetLabel(u"Catalog Password");
    password.SetNotQueryable(true);
    aSettings.Add(kParamValuesKey, os::Variant(u""), krstBoolean, kParamValuesKey)
        .SetLabel(u"Parameter Values in Error Reports");
}

// A key that is missing leaves the log settings, the password and the parameter switch as they
// are. SQLScriptFolder differs: without its key it goes back to the default folder, whatever was
// set before.
void TkrSqlEngine::LoadConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrBaseSqlEngine::LoadConfig(aConfig);
    sqeStmtLogTableName = aConfig.GetString(u"StmtLogTableName", sqeStmtLogTableName);
    sqeStmtLogPathName = aConfig.GetString(u"StmtLogPathName", sqeStmtLogPathName);
    // A folder that cannot be made shows when the log opens its table.
    if (!sqeStmtLogPathName.empty()) (void)krForceFolder(sqeStmtLogPathName);
    sqeStmtLogging = aConfig.GetBoolean(u"StmtLogging", sqeStmtLogging);
    (void)aConfig.GetBoolean(u"UseFieldCache", false);
    sqeSQLScriptFolder = aConfig.GetString(u"SQLScriptFolder", kDefaultScriptFolder);
    TkrMemoryStream sealed;
    aConfig.GetValueStream(kCatalogPasswordKey, sealed);
    // An absent or empty stream means that no password was stored, so the current one stays.
    if (sealed.Size() > 0) {
        const auto* bytes = static_cast<const uint8_t*>(sealed.Memory());
        std::u16string password = krCipherOpenString(
            SettingsSealKey(),
            os::Variant::FromBytes(std::vector<uint8_t>(bytes, bytes + static_cast<size_t>(sealed.Size()))));
        krSecureWipe(const_cast<void*>(sealed.Memory()), static_cast<size_t>(sealed.Size()));
        // A value that does not open leaves the password as it was.
        if (!password.empty()) krLoadCatalogPasswordRecord(password);
        krSecureWipe(password);
    }
    sqeParamValuesInErrors = aConfig.GetBoolean(kParamValuesKey, sqeParamValuesInErrors);
}

void TkrSqlEngine::SaveConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrBaseSqlEngine::SaveConfig(aConfig);
    aConfig.SetValue(u"StmtLogTableName", os::Variant(sqeStmtLogTableName));
    aConfig.SetValue(u"StmtLogPathName", os::Variant(sqeStmtLogPathName));
    aConfig.SetValue(u"StmtLogging", os::Variant(sqeStmtLogging));
    aConfig.SetValue(u"UseFieldCache", os::Variant(false));
    aConfig.SetValue(u"SQLScriptFolder", os::Variant(sqeSQLScriptFolder));
    TkrMemoryStream sealed;
    // The record carries the current password and the earlier ones that catalogs may still need.
    // It is empty while the default was never changed; the empty stream written then reads back in
    // LoadConfig as nothing stored.
    std::u16string password = krCatalogPasswordRecord();
    if (!password.empty()) {
        const std::vector<uint8_t> bytes = krCipherSealString(TkrBaseCipher::PreferredKeyWrapClass(),
                                                              SettingsSealKey(), password, TkrSealOptions{1});
        sealed.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
    // Comes after the sealing because the record is the secret in plain text.
    krSecureWipe(password);
    aConfig.SetValueStream(kCatalogPasswordKey, sealed);
    aConfig.SetValue(kParamValuesKey, os::Variant(sqeParamValuesInErrors));
}

// Reads in exactly the order SaveSettingsToStream writes. The unused Boolean must still be
// consumed, or the folder name would be read from the wrong offset.
void TkrSqlEngine::LoadSettingsFromStream(TkrReader& aReader) {
    TkrBaseSqlEngine::LoadSettingsFromStream(aReader);
    // Checked before any other field of this block, since another version may lay out what follows
    // differently.
    if (aReader.ReadInteger() != 1) krcError(DBIERR_KR_INCOMPATSTREAM);
    std::u16string tableName = aReader.ReadWideString();
    std::u16string pathName = aReader.ReadWideString();
    const bool logging = aReader.ReadBoolean();
    (void)aReader.ReadBoolean();
    std::u16string scriptFolder = aReader.ReadWideString();
    // Taken over only when the whole block was read.
    sqeStmtLogTableName = std::move(tableName);
    sqeStmtLogPathName = std::move(pathName);
    sqeStmtLogging = logging;
    sqeSQLScriptFolder = std::move(scriptFolder);
}

// Neither the catalog password nor the parameter switch is written here; they travel in the
// configuration only. A change to the fields or their order needs a new version number, because
// the reader accepts 1 alone.
void TkrSqlEngine::SaveSettingsToStream(TkrWriter& aWriter) {
    TkrBaseSqlEngine::SaveSettingsToStream(aWriter);
    aWriter.WriteInteger(int32_t{1});
    aWriter.WriteWideString(sqeStmtLogTableName);
    aWriter.WriteWideString(sqeStmtLogPathName);
    aWriter.WriteBoolean(sqeStmtLogging);
    aWriter.WriteBoolean(false);
    aWriter.WriteWideString(sqeSQLScriptFolder);
}

// Closes the log and leaves the statements alone. Taking the padlock waits for a row that another
// thread is writing. A logged execution after this opens the log again.
void TkrSqlEngine::PrepareShutdown() {
    std::lock_guard guard(sqeStatementsPadlock);
    StmtLogClose();
}

// A null database, or one that is not an SQL database, ends as a null pointer after the cast and
// raises DBIERR_NA before aStatement is written.
uint32_t TkrSqlEngine::StatementAlloc(TkrAbstractDatabase* aDatabase, TkrAbstractStatement*& aStatement,
                                      uint32_t aTimeout) {
    // Every statement is made here: the server's own database class is taken without a cast's search.
    auto* database = aDatabase != nullptr && typeid(*aDatabase) == typeid(TkrServerDatabase)
                         ? static_cast<TkrServerDatabase*>(aDatabase)
                         : dynamic_cast<TkrSqlAbstractDatabase*>(aDatabase);
    if (database == nullptr) krRaiseError(DBIERR_NA);
    aStatement = krNewServerObject<TkrSqlStatement>(this, database, aTimeout);
    return 0;
}

// Walks the list, so the cost grows with its length, and the number may be out of date as soon as
// the padlock is released.
int32_t TkrSqlEngine::StatementCount() {
    std::lock_guard guard(sqeStatementsPadlock);
    int32_t n = 0;
    for (TkrSqlStatement* s = sqeStatementsHead; s != nullptr; s = s->sqsNext) ++n;
    return n;
}

// SQL filters and CHECK constraints evaluate through this engine while it runs.
void TkrSqlEngine::scStarting() {
    TkrBaseSqlEngine::scStarting();
    krInstallSqlFilterAndCheckStatements();
}

// Undoes scStarting in reverse: filters and constraints are detached first, so that none evaluates
// through an engine that is going down. The padlock is not held while the base class stops.
void TkrSqlEngine::scStopping() {
    krRemoveSqlFilterAndCheckStatements();
    {
        std::lock_guard guard(sqeStatementsPadlock);
        StmtLogClose();
    }
    TkrBaseSqlEngine::scStopping();
    std::lock_guard guard(sqeStatementsPadlock);
    // Takes the head afresh each round because Free makes a statement unlink itself: with a, b and
    // c in the list, freeing a moves the head to b. If a stayed at the head, the loop would never
    // end without the check below, which compares addresses only and so does not touch a freed
    // statement.
    while (TkrSqlStatement* statement = sqeStatementsHead) {
        statement->Free();
        // A statement that could not go away leaves the list all the same.
        if (sqeStatementsHead == statement) UnlinkStatement(statement);
    }
}

// Appends, so the head is the oldest statement and a stop frees them in the order they were
// linked.
void TkrSqlEngine::LinkStatement(TkrSqlStatement* aStatement) {
    std::lock_guard guard(sqeStatementsPadlock);
    krLinkAppend(sqeStatementsHead, sqeStatementsTail, aStatement, &TkrSqlStatement::sqsNext,
                 &TkrSqlStatement::sqsPrev);
    aStatement->sqsLinked = true;
}

void TkrSqlEngine::UnlinkStatement(TkrSqlStatement* aStatement) {
    std::lock_guard guard(sqeStatementsPadlock);
    // Makes a second call do nothing: a statement that the stop took out of the list by force may
    // still try to unlink itself later.
    if (!aStatement->sqsLinked) return;
    krLinkRemove(sqeStatementsHead, sqeStatementsTail, aStatement, &TkrSqlStatement::sqsNext,
                 &TkrSqlStatement::sqsPrev);
    aStatement->sqsLinked = false;
}

// --- Statement log ----------------------------------------------------------------------------------

void TkrSqlEngine::StmtLogClose() noexcept {
    // The raw pointers cannot tell whether the server engine has already freed the session; the
    // monitor can. Calling Free through them after that would touch dead objects.
    const bool sessionAlive = sqeStmtLogSession != nullptr && sqeStmtLogSessionMonitor != nullptr &&
                              sqeStmtLogSessionMonitor->IsAlive();
    // A session the server engine freed (its stop frees every session) took its database and cursor
    // with it.
    if (sessionAlive) {
        try {
            if (sqeStmtLogTable != nullptr) sqeStmtLogTable->Free();
            if (sqeStmtLogDatabase != nullptr) sqeStmtLogDatabase->Free();
            sqeStmtLogSession->Free();
        } catch (...) {
            // Going away regardless.
        }
    }
    // Runs whether or not anything was freed, so a repeated close finds nothing and the next
    // StmtLogOpen starts from the session again.
    sqeStmtLogTable = nullptr;
    sqeStmtLogDatabase = nullptr;
    sqeStmtLogSession = nullptr;
    sqeStmtLogSessionMonitor = nullptr;
    sqeStmtLogRecord.clear();
}

// Brings up session, database and cursor in stages and skips those already held in the members.
// StmtLogBegin calls it with the padlock held, which keeps two threads from opening the log twice.
bool TkrSqlEngine::StmtLogOpen(TkrSqlStatement& aStatement) {
    // After a server engine stop the members would still hold pointers to freed objects; they have
    // to be forgotten before the null tests below mean anything.
    if (sqeStmtLogSession != nullptr && !sqeStmtLogSessionMonitor->IsAlive()) StmtLogClose();
    if (sqeStmtLogSession == nullptr) {
        StmtLogClose();
        // A session of the engine's own, exempt from the security checks: the log is the engine's work,
        // not the user's, and a user's password is not kept after the login.
        auto* engine = dynamic_cast<TkrServerEngine*>(aStatement.Database()->asoGetServerEngine());
        if (engine == nullptr) return false;
        TkrAbstractSession* session = nullptr;
        if (engine->seCreateSession(session, u"", u"", u"", kStmtLogTimeout, kStmtLogClientVersion) != 0 ||
            session == nullptr)
            return false;
        session->BeginIgnoreSecurity();
        sqeStmtLogSession = session;
        sqeStmtLogSessionMonitor = session->GetLifetimeMonitor();
    }
    if (sqeStmtLogDatabase == nullptr) {
        // The member is cleared before Free runs, so an exception from Free leaves no stale
        // pointer behind.
        if (sqeStmtLogTable != nullptr) std::exchange(sqeStmtLogTable, nullptr)->Free();
        TkrAbstractDatabase* database = nullptr;
        if (sqeStmtLogSession->DatabaseOpen(database, u"Path", sqeStmtLogPathName, nullptr, omReadWrite,
                                            smShared, kStmtLogTimeout) != 0 ||
            database == nullptr)
            return false;
        sqeStmtLogDatabase = database;
        bool exists = false;
        if (sqeStmtLogDatabase->TableExists(sqeStmtLogTableName, u"", exists, true) != 0) return false;
        // Only a missing table is built, so rows from before a restart stay and new ones are added
        // to them.
        if (!exists) {
            TkrDataDictionary dictionary;
            AddStmtLogFields(dictionary.FieldsDescriptor());
            if (sqeStmtLogDatabase->TableBuild(false, sqeStmtLogTableName, u"", &dictionary, tsPersistent,
                                               true) != 0)
                return false;
        }
    }
    if (sqeStmtLogTable == nullptr) {
        TkrAbstractCursor* cursor = nullptr;
        if (sqeStmtLogDatabase->CursorOpen(cursor, sqeStmtLogTableName, u"", omReadWrite, smShared,
                                           kStmtLogTimeout, true) != 0 ||
            cursor == nullptr)
            return false;
        uint32_t bookmarkSize = 0;
        // A row is found again by its bookmark, so a cursor that gives no bookmark size is
        // refused. It is freed here because no member owns it yet.
        auto* serverCursor = dynamic_cast<TkrServerBaseCursor*>(cursor);
        if (serverCursor == nullptr || serverCursor->sbcGetBookmarkSize(bookmarkSize) != 0 ||
            bookmarkSize == 0) {
            cursor->Free();
            return false;
        }
        sqeStmtLogTable = cursor;
        sqeStmtBookmarkSize = static_cast<int32_t>(bookmarkSize);
        sqeStmtLogRecord.assign(
            static_cast<size_t>(cursor->acGetTableDescriptor()->FieldsDescriptor().RecordLength()) + 8, 0);
    }
    return true;
}

// An empty handle stands for every failure, and StmtLogEnd ignores it. The row goes in with
// Finished false and no end time, so an execution that never reaches StmtLogEnd remains
// recognisable.
TkrStmtLogHandle TkrSqlEngine::StmtLogBegin(TkrSqlStatement& aStatement) {
    std::lock_guard guard(sqeStatementsPadlock);
    TkrStmtLogHandle handle;
    // Read before the log does its own work, so the Timeout column shows what the statement had
    // left on entry; an untimed statement gives 0.
    const uint32_t timeLeft = krThreadTimeLeft();
    // The engine's calls below would set deadlines of their own; the statement's stays in force.
    krHoldThreadDeadline();
    try {
        if (!StmtLogOpen(aStatement)) {
            // Every way out must release the hold, this early return as well as the end of the
            // method after the catch.
            krReleaseDeadlineHold();
            return handle;
        }
        TkrAbstractCursor& cursor = *sqeStmtLogTable;
        uint8_t* record = sqeStmtLogRecord.data();
        // One buffer serves all executions, so what the previous row left in it is cleared before
        // the fields are set.
        std::fill(sqeStmtLogRecord.begin(), sqeStmtLogRecord.end(), uint8_t{0});
        cursor.RecordBufferClear(record);
        auto* database = static_cast<TkrSqlAbstractDatabase*>(aStatement.Database());
        cursor.SetFieldAsVariantSelf(record, kLogFinished, os::Variant(false));
        cursor.SetFieldAsVariantSelf(record, kLogStartTime, os::Variant::FromDate(os::Now()));
        cursor.SetFieldAsVariantSelf(record, kLogAliasName, os::Variant(database->sadGetAlias()));
        cursor.SetFieldAsVariantSelf(record, kLogUserName, os::Variant(database->Session()->UserName()));
        cursor.SetFieldAsVariantSelf(record, kLogTimeout, os::Variant(timeLeft));
        cursor.SetFieldAsVariantSelf(record, kLogQuery, os::Variant(krRedactPasswords(aStatement.Source())));
        if (cursor.RecordInsert(krltNoLock, record) == 0) {
            handle.assign(static_cast<size_t>(sqeStmtBookmarkSize), 0);
            // Without a bookmark the inserted row cannot be found again; it stays in the table
            // unfinished.
            if (cursor.GetBookmark(handle.data(), static_cast<uint32_t>(handle.size())) != 0) handle.clear();
        }
    } catch (...) {
        handle.clear();
    }
    krReleaseDeadlineHold();
    return handle;
}

void TkrSqlEngine::StmtLogEnd(TkrStmtLogHandle& aHandle, uint32_t aResult, std::u16string_view aErrorText) {
    std::lock_guard guard(sqeStatementsPadlock);
    TkrStmtLogHandle handle = std::move(aHandle);
    // A moved-from vector has no guaranteed content. Clearing it makes a second call for the same
    // execution return at once.
    aHandle.clear();
    if (handle.empty() || sqeStmtLogTable == nullptr || !sqeStmtLogSessionMonitor->IsAlive()) return;
    krHoldThreadDeadline();
    try {
        TkrAbstractCursor& cursor = *sqeStmtLogTable;
        uint8_t* record = sqeStmtLogRecord.data();
        // Other executions may have moved the shared cursor and overwritten the shared buffer
        // since the start, so the row is located by bookmark and read back, under a write lock,
        // before its end fields are set.
        if (cursor.SetToBookmark(handle.data(), static_cast<uint32_t>(handle.size())) == 0 &&
            cursor.RecordGet(krltWriteLock, record) == 0) {
            cursor.SetFieldAsVariantSelf(record, kLogFinished, os::Variant(true));
            cursor.SetFieldAsVariantSelf(record, kLogEndTime, os::Variant::FromDate(os::Now()));
            cursor.SetFieldAsVariantSelf(record, kLogErrorCode, os::Variant(static_cast<int32_t>(aResult)));
            cursor.SetFieldAsVariantSelf(
                record, kLogErrorString,
                aErrorText.empty() ? os::Variant::Null() : os::Variant(krRedactPasswords(aErrorText)));
            // When the modify fails, the write lock taken by RecordGet is given back here; the
            // catch below does the same after an exception.
            if (cursor.RecordModify(record, true) != 0) cursor.RecordLockRelease(true);
        }
    } catch (...) {
        try {
            sqeStmtLogTable->RecordLockRelease(true);
        } catch (...) {
        }
    }
    krReleaseDeadlineHold();
}

// --- Registration -----------------------------------------------------------------------------------

namespace {

// The single global instance ties the registration to static initialisation and destruction, so no
// start-up code has to call it.
struct SqlEngineRegistration {
    SqlEngineRegistration() { TkrRegisterableComponent::rcRegister<TkrSqlEngine>(); }
    ~SqlEngineRegistration() { TkrRegisterableComponent::rcUnregister(TkrSqlEngine::StaticClass()); }
} gSqlEngineRegistration;

}  // namespace

}  // namespace kr
