#pragma once
// The SQL engine component: what gives a server engine its SQL. The server engine holds one
// (TkrServerEngine::SetSqlEngine, before it starts); every statement handle a client allocates on a
// database becomes a TkrSqlStatement that the component keeps in its list until the statement is freed;
// on stop the component frees every statement still in the list.
//
// It carries the settings every statement reads (LCID, DictionaryMode) and those of the statement log.
// Configuration keys, in order: "StmtLogTableName", "StmtLogPathName" (the folder and its missing parents
// are created at load, errors ignored), "StmtLogging", "UseFieldCache" (read and dropped; always false),
// "SQLScriptFolder" ("SQLScripts" when the key is missing), "CatalogPassword" (below), "ParamValuesInErrors"
// (Boolean, off: whether the exception data of a failed statement carries its parameter values, which may
// be secrets; not part of the settings stream). The settings stream,
// after the component's own part: integer 1 (the version), wide strings StmtLogTableName and StmtLogPathName,
// Booleans StmtLogging and UseFieldCache (false), wide string SQLScriptFolder; another version raises 15498
// "Incompatible stream".
//
// CatalogPassword: the password the catalog tables of every database are enciphered with. Its default
// is the value catalogs were always written with. The value is held sealed (by the catalog) and stored
// sealed in the configuration (not at all while it is the default and was never another); it is never
// shown among the queryable settings, never written to the settings stream and never logged. Changing it
// keeps the values before it (in the configuration too), from which catalogs still carrying one are
// re-keyed when opened.
//
// The statement list is guarded by a re-entrant padlock: the stop path frees statements while holding it
// and each statement takes it again to unlink itself.
//
// Statement log: with StmtLogging on, every execution writes one row of the table StmtLogTableName in the
// folder StmtLogPathName (made at the first logged execution when missing, with the ten fields "LogID",
// "Finished", "StartTime", "EndTime", "AliasName", "UserName", "Timeout", "ErrorCode", "ErrorString",
// "Query") when it starts and completes it when it ends. The log works through a session of the engine's
// own that bypasses the security checks (it never logs in with a user's credentials), opened at the first
// logged execution and kept until PrepareShutdown or the stop; its rows are not part of the statement's
// transaction. The statement text and the failure text are written with their passwords masked. Rows
// of concurrent statements are written one at a time (under the statement padlock). A failure of the log
// never fails the statement: the row is left out (or left unfinished).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/intrusive_ptr.h"
#include "engine/foundation/padlock.h"
#include "engine/sql/proxy/psm_dictionary_mode.h"
#include "engine/storage/storage_engine_registry.h"

namespace kr {

class TkrSqlStatement;
class TkrAbstractSession;
class TkrAbstractDatabase;
class TkrAbstractCursor;
class IkrLifetimeMonitorRef;

// The row of one logged execution: the bookmark of its row; empty when nothing was logged.
using TkrStmtLogHandle = std::vector<uint8_t>;

class TkrSqlEngine : public TkrBaseSqlEngine {
    KR_OS_CLASS(TkrSqlEngine, TkrBaseSqlEngine)

  public:
    // Locale id handed to every database proxy when none is set.
    static constexpr int32_t krDefaultSqlLCID = 2048;

    explicit TkrSqlEngine(os::Component* aOwner);
    ~TkrSqlEngine() override;

    // Settings. DictionaryMode can only change while the component is inactive.
    TkrSqlPSMDictionaryMode DictionaryMode() const noexcept { return sqeDictionaryMode; }
    void SetDictionaryMode(TkrSqlPSMDictionaryMode aValue);
    bool StmtLogging() const noexcept { return sqeStmtLogging; }
    void SetStmtLogging(bool aValue) noexcept { sqeStmtLogging = aValue; }
    const std::u16string& StmtLogTableName() const noexcept { return sqeStmtLogTableName; }
    void SetStmtLogTableName(std::u16string aValue) { sqeStmtLogTableName = std::move(aValue); }
    const std::u16string& StmtLogPathName() const noexcept { return sqeStmtLogPathName; }
    void SetStmtLogPathName(std::u16string aValue) { sqeStmtLogPathName = std::move(aValue); }
    // Always false; writes are ignored.
    bool UseFieldCache() const noexcept { return false; }
    void SetUseFieldCache(bool) noexcept {}
    const std::u16string& SQLScriptFolder() const noexcept { return sqeSQLScriptFolder; }
    void SetSQLScriptFolder(std::u16string aValue) { sqeSQLScriptFolder = std::move(aValue); }
    // A plain copy the caller wipes once done; an empty value is refused (DBIERR_INVALIDPARAM).
    std::u16string CatalogPassword() const;
    void SetCatalogPassword(std::u16string_view aValue);
    bool ParamValuesInErrors() const noexcept { return sqeParamValuesInErrors; }
    void SetParamValuesInErrors(bool aValue) noexcept { sqeParamValuesInErrors = aValue; }
    int32_t LCID() const noexcept { return FLCID; }
    void SetLCID(int32_t aValue) noexcept { FLCID = aValue; }

    void GetConfigSettings(TkrBaseSettings& aSettings) override;
    void LoadConfig(TkrBaseComponentConfiguration& aConfig) override;
    void SaveConfig(TkrBaseComponentConfiguration& aConfig) override;
    void LoadSettingsFromStream(TkrReader& aReader) override;
    void SaveSettingsToStream(TkrWriter& aWriter) override;

    void PrepareShutdown() override;
    // A new TkrSqlStatement on aDatabase (which must be an SQL database); 0.
    uint32_t StatementAlloc(TkrAbstractDatabase* aDatabase, TkrAbstractStatement*& aStatement,
                            uint32_t aTimeout) override;

    // The number of statements in the list.
    int32_t StatementCount();

    // Statement log (see above): the start row of an execution of aStatement, and its completion with
    // the result code and the failure text (empty on success). StmtLogEnd empties the handle.
    TkrStmtLogHandle StmtLogBegin(TkrSqlStatement& aStatement);
    void StmtLogEnd(TkrStmtLogHandle& aHandle, uint32_t aResult, std::u16string_view aErrorText);

  protected:
    void scStarting() override;
    void scStopping() override;

  private:
    friend class TkrSqlStatement;
    void LinkStatement(TkrSqlStatement* aStatement);
    void UnlinkStatement(TkrSqlStatement* aStatement);
    // Opens what the log lacks; false when the log cannot be written.
    bool StmtLogOpen(TkrSqlStatement& aStatement);
    // Frees the log's cursor, database and session, in that order (only forgets them when the server
    // engine already freed the session).
    void StmtLogClose() noexcept;

    bool sqeStmtLogging = false;
    bool sqeParamValuesInErrors = false;
    TkrAbstractDatabase* sqeStmtLogDatabase = nullptr;
    TkrAbstractSession* sqeStmtLogSession = nullptr;
    Ref<IkrLifetimeMonitorRef> sqeStmtLogSessionMonitor;
    TkrAbstractCursor* sqeStmtLogTable = nullptr;
    std::vector<uint8_t> sqeStmtLogRecord;  // record buffer of the log table's cursor
    int32_t sqeStmtBookmarkSize = 0;
    std::u16string sqeStmtLogTableName;
    std::u16string sqeStmtLogPathName;
    TkrPadlock sqeStatementsPadlock;
    TkrSqlStatement* sqeStatementsHead = nullptr;
    TkrSqlStatement* sqeStatementsTail = nullptr;
    std::u16string sqeSQLScriptFolder;
    TkrSqlPSMDictionaryMode sqeDictionaryMode = dmPersistant;
    int32_t FLCID = krDefaultSqlLCID;
};

}  // namespace kr
