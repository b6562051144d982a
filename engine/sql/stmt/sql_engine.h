#pragma once
// The SQL engine component: what gives a server engine its SQL. The server engine holds one
// (TkrServerEngine::SetSqlEngine, before it starts); every statement handle a client allocates on a
// database becomes a TkrSqlStatement that the component keeps in its list until the statement is freed;
// on stop the component frees every statement still in the list.
//
// It carries the settings every statement reads (LCID, DictionaryMode) and those of the statement log.
// Configuration keys, in order: "StmtLogTableName", "StmtLogPathName" (the folder and its missing parents
// are created at load, errors ignored), "StmtLogging", "UseFieldCache" (read and dropped; always false),
// "SQLScriptFolder" ("SQLScripts" when the key is missing). The settings stream, after the component's
// own part: integer 1 (the version), wide strings StmtLogTableName and StmtLogPathName, Booleans
// StmtLogging and UseFieldCache (false), wide string SQLScriptFolder; another version raises 15498
// "Incompatible stream".
//
// The statement list is guarded by a re-entrant padlock: the stop path frees statements while holding it
// and each statement takes it again to unlink itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/padlock.h"
#include "engine/sql/proxy/psm_dictionary_mode.h"
#include "engine/storage/storage_engine_registry.h"

namespace kr {

class TkrSqlStatement;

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

  protected:
    void scStopping() override;

  private:
    friend class TkrSqlStatement;
    void LinkStatement(TkrSqlStatement* aStatement);
    void UnlinkStatement(TkrSqlStatement* aStatement);

    bool sqeStmtLogging = false;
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
