#include "engine/sql/stmt/sql_engine.h"

#include <mutex>

#include "engine/foundation/errors.h"
#include "engine/foundation/settings.h"
#include "engine/foundation/typed_values.h"
#include "engine/server/alias_handler.h"
#include "engine/server/server_objects.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/stmt/sql_statement.h"
#include "engine/storage/intrusive_links.h"
#include "platform/variant.h"

namespace kr {

namespace {
constexpr std::u16string_view kDefaultScriptFolder = u"SQLScripts";
}

TkrSqlEngine::TkrSqlEngine(os::Component* aOwner) : TkrBaseSqlEngine(aOwner) {
    sqeStmtLogTableName = u"QueryLog";
    SetDisplayCategory(u"SQL Engine");
}

TkrSqlEngine::~TkrSqlEngine() = default;

void TkrSqlEngine::SetDictionaryMode(TkrSqlPSMDictionaryMode aValue) {
    scCheckInactive();
    sqeDictionaryMode = aValue;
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
}

void TkrSqlEngine::LoadConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrBaseSqlEngine::LoadConfig(aConfig);
    sqeStmtLogTableName = aConfig.GetString(u"StmtLogTableName", sqeStmtLogTableName);
    sqeStmtLogPathName = aConfig.GetString(u"StmtLogPathName", sqeStmtLogPathName);
    // A folder that cannot be made shows when the log opens its table.
    if (!sqeStmtLogPathName.empty()) (void)krForceFolder(sqeStmtLogPathName);
    sqeStmtLogging = aConfig.GetBoolean(u"StmtLogging", sqeStmtLogging);
    (void)aConfig.GetBoolean(u"UseFieldCache", false);
    sqeSQLScriptFolder = aConfig.GetString(u"SQLScriptFolder", kDefaultScriptFolder);
}

void TkrSqlEngine::SaveConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrBaseSqlEngine::SaveConfig(aConfig);
    aConfig.SetValue(u"StmtLogTableName", os::Variant(sqeStmtLogTableName));
    aConfig.SetValue(u"StmtLogPathName", os::Variant(sqeStmtLogPathName));
    aConfig.SetValue(u"StmtLogging", os::Variant(sqeStmtLogging));
    aConfig.SetValue(u"UseFieldCache", os::Variant(false));
    aConfig.SetValue(u"SQLScriptFolder", os::Variant(sqeSQLScriptFolder));
}

void TkrSqlEngine::LoadSettingsFromStream(TkrReader& aReader) {
    TkrBaseSqlEngine::LoadSettingsFromStream(aReader);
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

void TkrSqlEngine::SaveSettingsToStream(TkrWriter& aWriter) {
    TkrBaseSqlEngine::SaveSettingsToStream(aWriter);
    aWriter.WriteInteger(int32_t{1});
    aWriter.WriteWideString(sqeStmtLogTableName);
    aWriter.WriteWideString(sqeStmtLogPathName);
    aWriter.WriteBoolean(sqeStmtLogging);
    aWriter.WriteBoolean(false);
    aWriter.WriteWideString(sqeSQLScriptFolder);
}

void TkrSqlEngine::PrepareShutdown() {}

uint32_t TkrSqlEngine::StatementAlloc(TkrAbstractDatabase* aDatabase, TkrAbstractStatement*& aStatement,
                                      uint32_t aTimeout) {
    auto* database = dynamic_cast<TkrSqlAbstractDatabase*>(aDatabase);
    if (database == nullptr) krRaiseError(DBIERR_NA);
    aStatement = krNewServerObject<TkrSqlStatement>(this, database, aTimeout);
    return 0;
}

int32_t TkrSqlEngine::StatementCount() {
    std::lock_guard guard(sqeStatementsPadlock);
    int32_t n = 0;
    for (TkrSqlStatement* s = sqeStatementsHead; s != nullptr; s = s->sqsNext) ++n;
    return n;
}

void TkrSqlEngine::scStopping() {
    TkrBaseSqlEngine::scStopping();
    std::lock_guard guard(sqeStatementsPadlock);
    while (TkrSqlStatement* statement = sqeStatementsHead) {
        statement->Free();
        // A statement that could not go away leaves the list all the same.
        if (sqeStatementsHead == statement) UnlinkStatement(statement);
    }
}

void TkrSqlEngine::LinkStatement(TkrSqlStatement* aStatement) {
    std::lock_guard guard(sqeStatementsPadlock);
    krLinkAppend(sqeStatementsHead, sqeStatementsTail, aStatement, &TkrSqlStatement::sqsNext,
                 &TkrSqlStatement::sqsPrev);
    aStatement->sqsLinked = true;
}

void TkrSqlEngine::UnlinkStatement(TkrSqlStatement* aStatement) {
    std::lock_guard guard(sqeStatementsPadlock);
    if (!aStatement->sqsLinked) return;
    krLinkRemove(sqeStatementsHead, sqeStatementsTail, aStatement, &TkrSqlStatement::sqsNext,
                 &TkrSqlStatement::sqsPrev);
    aStatement->sqsLinked = false;
}

// --- Registration -----------------------------------------------------------------------------------

namespace {

struct SqlEngineRegistration {
    SqlEngineRegistration() { TkrRegisterableComponent::rcRegister<TkrSqlEngine>(); }
    ~SqlEngineRegistration() { TkrRegisterableComponent::rcUnregister(TkrSqlEngine::StaticClass()); }
} gSqlEngineRegistration;

}  // namespace

}  // namespace kr
