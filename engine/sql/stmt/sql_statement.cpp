#include "engine/sql/stmt/sql_statement.h"

#include <algorithm>
#include <optional>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/dictionary/value_conversion.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/password_redaction.h"
#include "engine/foundation/typed_values.h"
#include "engine/server/engine_actions.h"
#include "engine/server/root_table.h"
#include "engine/server/server_base_cursor.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/server/sql_reply_stream.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/stmt/sql_engine.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_set_passwords.h"
#include "engine/storage/deadline.h"
#include "platform/date_time.h"
#include "platform/format.h"
#include "platform/thread.h"

namespace kr {

TkrSqlStatement::TkrSqlStatement(TkrSqlEngine* aSqlEngine, TkrSqlAbstractDatabase* aDatabase,
                                 uint32_t aTimeout)
    : TkrServerStatement(aDatabase, aTimeout), sqsSqlEngine(aSqlEngine) {
    sqsSqlEngine->LinkStatement(this);
}

TkrSqlStatement::~TkrSqlStatement() {
    FreeCompiled();
    ReleaseDatabaseProxy();
    if (sqsLinked) sqsSqlEngine->UnlinkStatement(this);
}

void TkrSqlStatement::BeforeDestruction() {
    FreeCompiled();
    ReleaseDatabaseProxy();
    if (sqsLinked) sqsSqlEngine->UnlinkStatement(this);
    TkrServerStatement::BeforeDestruction();
}

void TkrSqlStatement::ReleaseDatabaseProxy() noexcept {
    if (sqsDatabaseProxy == nullptr) return;
    // CleanUp reports its own failures to the engine's log and does not raise.
    sqsDatabaseProxy->CleanUp();
    sqsDatabaseProxy = nullptr;
    sqsOwnProxy.reset();
}

std::u16string_view TkrSqlStatement::Source() const noexcept {
    return sqsCompiled != nullptr ? sqsCompiled->Source() : std::u16string_view();
}

TkrSqlDatabaseProxy& TkrSqlStatement::EnsureDatabaseProxy() {
    if (sqsDatabaseProxy == nullptr)
        sqsDatabaseProxy =
            &krAcquireDatabaseProxy(sqsOwnProxy, static_cast<TkrSqlAbstractDatabase*>(Database()),
                                    sqsSqlEngine->LCID(), sqsSqlEngine->DictionaryMode());
    return *sqsDatabaseProxy;
}

namespace {

// The thread's crash-report information shows aText while an operation of the statement runs. It keeps a
// view, not a copy: aText outlives the scope (the text given to a preparation, or the compiled text, which
// FreeCompiled takes out of the information before it frees it).
class HookQueryScope {
  public:
    explicit HookQueryScope(std::u16string_view aText) : fInfo(krCurrentHookInfo()) {
        if (fInfo != nullptr) fInfo->ehiQuery = aText;
    }
    ~HookQueryScope() {
        if (fInfo != nullptr) fInfo->ehiQuery = {};
    }
    HookQueryScope(const HookQueryScope&) = delete;
    HookQueryScope& operator=(const HookQueryScope&) = delete;

  private:
    TkrExceptionHookInfo* fInfo;
};

}  // namespace

void TkrSqlStatement::FreeCompiled() noexcept {
    if (sqsCompiled == nullptr) return;
    // The crash information must not show the text once it is gone.
    if (TkrExceptionHookInfo* info = krCurrentHookInfo();
        info != nullptr && info->ehiQuery.data() == sqsCompiled->Source().data())
        info->ehiQuery = {};
    try {
        sqsCompiled->Block().Unbind();
    } catch (...) {
        // The tree goes regardless.
    }
    sqsLocals.clear();
    sqsCompiled.reset();
}

namespace {

// The text a failed preparation reports: the exception's own message.
std::u16string PrepareFailureText(const std::exception_ptr& aFailure) {
    try {
        std::rethrow_exception(aFailure);
    } catch (const EkrBaseException& e) {
        return e.GetProcessedErrorString();
    } catch (...) {
        std::u16string className, message;
        krExceptionClassAndMessage(aFailure, className, message);
        return message;
    }
}

}  // namespace

// The context of one execution (or of one preparation): the statement's kept one, renewed, unless
// another execution of the statement uses it (then one of its own). The kept context lets go of the
// values of a text's locals when the execution ends.
class TkrSqlStatement::ExecutionContext {
  public:
    ExecutionContext(TkrSqlStatement& aStatement, TkrSqlDatabaseProxy& aProxy,
                     const TkrLocaleDescriptor* aLocale)
        : fStatement(aStatement) {
        if (aStatement.sqsContextInUse) {
            fContext = &fNested.emplace(&aProxy, 0, aLocale);
            return;
        }
        if (!aStatement.sqsContext.has_value())
            aStatement.sqsContext.emplace(&aProxy, 0, aLocale);
        else
            aStatement.sqsContext->Renew(&aProxy, aLocale);
        aStatement.sqsContextInUse = true;
        fContext = &*aStatement.sqsContext;
    }
    ~ExecutionContext() {
        if (fNested.has_value()) return;
        if (fContext->HasLocals()) fContext->Renew(nullptr, nullptr);
        fStatement.sqsContextInUse = false;
    }
    ExecutionContext(const ExecutionContext&) = delete;
    ExecutionContext& operator=(const ExecutionContext&) = delete;
    TkrSqlContext& Context() const noexcept { return *fContext; }

  private:
    TkrSqlStatement& fStatement;
    std::optional<TkrSqlContext> fNested;
    TkrSqlContext* fContext = nullptr;
};

uint32_t TkrSqlStatement::PrepareText(TkrStatementType aStatementType, std::u16string_view aQueryText) {
    TkrSqlDatabaseProxy& proxy = EnsureDatabaseProxy();
    FreeCompiled();
    if (aStatementType == stStoredProcedure)
        throw EkrInternalSQLException(u"A stored procedure with the name " + std::u16string(aQueryText) +
                                      u" does not exist");
    std::unique_ptr<TkrSqlCompiledText> compiled = krCompileSql(aQueryText);
    TkrSqlBlock& block = compiled->Block();
    block.SetOwnerStatement(this, &proxy);
    TkrLocaleDescriptor* locale = Database()->Session()->ClientDefaultLocale();
    TkrSqlLocalList locals = compiled->DeclaresLocals() ? krCollectSqlLocals(block) : TkrSqlLocalList{};
    {
        // The simplification and the binding each run in a new context: the statement's kept one,
        // renewed for each (as its executions renew it), which lets go of the locals' values at the end.
        ExecutionContext kept(*this, proxy, locale);
        TkrSqlContext& context = kept.Context();
        // One clock for the whole preparation, its simplification and its binding, read where a node
        // first asks.
        context.UpdateTime();
        // A new context holds no locals and fresh join switches: an empty list changes nothing.
        if (!locals.empty()) context.DefineLocals(locals);
        while (block.Simplify(&context)) {
        }
        // The SET PASSWORDS statements at the head of the text act now, so that the tables of the
        // statements after them open while the text binds. Their refusals are reported by the binding,
        // which applies them again.
        for (int32_t i = 0; i < block.StatementCount(); ++i) {
            TkrSqlRootNode* statement = block.Statement(i);
            if (statement == nullptr || !statement->Is<TkrSqlSetPasswords>()) break;
            (void)static_cast<TkrSqlSetPasswords*>(statement)->ExecuteDirect(
                static_cast<TkrSqlAbstractDatabase*>(Database()));
        }
        const os::LazyLocalTime start = context.StartMoment();
        context.Renew(&proxy, locale);
        block.BindDatabase(context, start, &locals);
    }
    sqsCompiled = std::move(compiled);
    sqsLocals = std::move(locals);
    return 0;
}

uint32_t TkrSqlStatement::ssPrepare(TkrStatementType aStatementType, std::u16string_view aQueryText,
                                    os::Stream* aStream) {
    HookQueryScope hook(aQueryText);
    uint32_t result = 0;
    try {
        const TkrNotifyArg args[] = {static_cast<int32_t>(aStatementType), aQueryText, aStream};
        result = NotifyExtenders(eaStatementPrepare, true, args);
        if (result != 0) return result;
        krHoldThreadDeadline();
        try {
            result = PrepareText(aStatementType, aQueryText);
        } catch (...) {
            krReleaseDeadlineHold();
            throw;
        }
        krReleaseDeadlineHold();
        if (result == 0) result = NotifyExtenders(eaStatementPrepare, false, args);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        result = asoConvertException(failure);
        if (aStream != nullptr) krAppendSqlFailureText(*aStream, PrepareFailureText(failure));
    }
    return result;
}

namespace {

// Holds the thread's deadline and arms the statement's priority reduction for one execution.
class ExecutionScope {
  public:
    ExecutionScope(TkrExtendableServerObject& aStatement, TkrCachedOption& aPriorityReductionTimeout) {
        // The statement's frame holds the session lock: the chain is read directly, and only after an
        // option changed. The option is read before the hold, which a failing read does not leave behind.
        std::u16string_view value;
        int64_t milliseconds = 0;
        if (aPriorityReductionTimeout.GetInherited(aStatement, value) == 0 &&
            (!os::TryStrToInt64(value, milliseconds) || milliseconds < 0 || milliseconds > UINT32_MAX))
            milliseconds = 0;
        krEnterHeldExecution(static_cast<uint32_t>(milliseconds), os::kThreadPriorityLowest);
    }
    ~ExecutionScope() { krLeaveHeldExecution(); }
    ExecutionScope(const ExecutionScope&) = delete;
    ExecutionScope& operator=(const ExecutionScope&) = delete;
};

}  // namespace

namespace {

// The dictionary of aCursor's table as the reply writes it for aClientVersion: the bytes kept in aKept when
// they were written for the same unnamed result table (which no index was added to since), else written
// afresh and kept there for the next reply.
std::span<const uint8_t> ReplyDictionaryBytes(TkrServerBaseCursor& aCursor, int32_t aClientVersion,
                                              TkrSqlStatement::ReplyDictionary& aKept) {
    TkrServerRootTable* table = nullptr;
    if (auto* tableCursor = dynamic_cast<TkrServerTableCursor*>(&aCursor)) {
        const TkrMainIndicesDescriptor* indices = tableCursor->acGetTableDescriptor()->IndicesDescriptor();
        if (tableCursor->Root()->TableScope() == tsTempUnnamed &&
            (indices == nullptr || indices->IndexCount() == 0))
            table = tableCursor->Root();
    }
    if (table != nullptr && aKept.ClientVersion == aClientVersion && aKept.Table == table->Name())
        return aKept.Bytes;
    TkrMemoryStream written;
    aCursor.ac_GetDictionary()->WriteToStream(written, aClientVersion);
    const auto* bytes = static_cast<const uint8_t*>(written.Memory());
    aKept.Bytes.assign(bytes, bytes + written.Size());
    aKept.Table = table != nullptr ? table->Name() : std::u16string();
    aKept.ClientVersion = aClientVersion;
    return aKept.Bytes;
}

// The reply of an execution that left a result cursor.
void WriteCursorReply(os::Stream& aStream, TkrAbstractCursor& aCursor, bool aLive, int32_t aRecordsRead,
                      const TkrSqlLogList* aLog, int32_t aClientVersion,
                      TkrSqlStatement::ReplyDictionary& aDictionary) {
    auto* cursor = dynamic_cast<TkrServerBaseCursor*>(&aCursor);
    if (cursor == nullptr) krRaiseError(DBIERR_NA);
    if (auto* tableCursor = dynamic_cast<TkrServerTableCursor*>(cursor)) tableCursor->SetResultSet(true);
    cursor->sbcSetToBegin();
    if (!aLive) cursor->sbcMarkReadonly();
    TkrSqlExecuteReply reply;
    reply.CursorID = static_cast<int32_t>(cursor->RemoteID());
    reply.Live = aLive;
    if (cursor->sbcGetIndexID(reply.IndexID) != 0) reply.IndexID = -1;
    reply.RecordsRead = aRecordsRead;
    if (aLog != nullptr) reply.LogLines = aLog->Lines();
    krWriteSqlExecuteReply(aStream, reply, ReplyDictionaryBytes(*cursor, aClientVersion, aDictionary),
                           aClientVersion);
}

}  // namespace

uint32_t TkrSqlStatement::ExecutePrepared(TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode,
                                          os::Stream* aStream) {
    ExecutionScope scope(*this, sqsPriorityReductionTimeout);
    aCursor = nullptr;
    // Nothing prepared: the reply stream stays empty.
    if (sqsCompiled == nullptr) return DBIERR_NA;
    TkrSqlBlock& block = sqsCompiled->Block();
    TkrAbstractSession* session = Database()->Session();
    // The block gives the context its start (one clock read for the text's first statement).
    ExecutionContext kept(*this, EnsureDatabaseProxy(), session->ClientDefaultLocale());
    TkrSqlContext& context = kept.Context();
    context.ExecDirect = ExecDirect();
    // A text with locals defines them (a new context holds the join switches already); their defaults
    // read the clock (CURRENT_TIMESTAMP and its kin).
    if (!sqsLocals.empty()) {
        context.UpdateTime();
        context.DefineLocals(sqsLocals);
    }
    int32_t rowsAffected = 0;
    int32_t recordsRead = 0;
    const uint32_t result =
        block.Execute(&context, aOpenMode == omReadWrite, aCursor, rowsAffected, recordsRead);
    // Live only when the cursor handed out is the live one: a refused request gets a copy.
    const bool live = aCursor != nullptr && aCursor == context.LiveResultCursor;
    if (aOpenMode == omNone && aCursor != nullptr) {
        aCursor->Free();
        aCursor = nullptr;
    }
    if (result != 0 || aStream == nullptr) return result;
    if (aCursor != nullptr) {
        WriteCursorReply(*aStream, *aCursor, live, recordsRead, block.LogList(), session->ClientVersion(),
                         sqsReplyDictionary);
    } else {
        const TkrSqlLogList* log = block.LogList();
        krWriteSqlExecuteReply(*aStream, rowsAffected, recordsRead, log != nullptr ? &log->Lines() : nullptr);
    }
    if (TkrSqlLogList* log = block.LogList()) log->Clear();
    return 0;
}

namespace {

// The lines joined by commas; a line holding a blank, a control character, a comma or a double quote is
// put in double quotes (with its double quotes doubled).
std::u16string CommaText(const std::vector<std::u16string>& aLines) {
    std::u16string text;
    for (size_t i = 0; i < aLines.size(); ++i) {
        if (i > 0) text += u',';
        const std::u16string& line = aLines[i];
        const bool quote = line.empty() || std::any_of(line.begin(), line.end(), [](char16_t c) {
                               return c <= u' ' || c == u',' || c == u'"';
                           });
        if (!quote) {
            text += line;
            continue;
        }
        text += u'"';
        for (char16_t c : line) {
            if (c == u'"') text += u'"';
            text += c;
        }
        text += u'"';
    }
    return text;
}

}  // namespace

void TkrSqlStatement::LogFailedQuery(uint32_t aCode) noexcept {
    try {
        sqsSqlEngine->lcLog(u"Query that failed:\r\n" + krRedactPasswords(Source()), aCode, lpError);
    } catch (...) {
        // The log is out of reach; the failure still goes to the client.
    }
}

uint32_t TkrSqlStatement::ssExec(TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode, os::Stream* aStream) {
    HookQueryScope hook(Source());
    TkrSqlEngine& engine = *sqsSqlEngine;
    const bool logging = engine.StmtLogging();
    TkrStmtLogHandle logRow;
    if (logging) logRow = engine.StmtLogBegin(*this);
    uint32_t result = 0;
    std::u16string failureText;
    try {
        const TkrNotifyArg args[] = {static_cast<void*>(&aCursor), static_cast<int32_t>(aOpenMode), aStream};
        result = NotifyExtenders(eaStatementExec, true, args);
        if (result == 0) result = ExecutePrepared(aCursor, aOpenMode, aStream);
        if (result == 0) result = NotifyExtenders(eaStatementExec, false, args);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        result = asoConvertException(failure);
        LogFailedQuery(result);
        uint32_t lastCode = 0;
        EkrBaseException::GetLastConvertedException(lastCode, failureText);
        if (failureText.empty()) {
            std::u16string className;
            krExceptionClassAndMessage(failure, className, failureText);
        }
        if (sqsCompiled != nullptr)
            if (const TkrSqlLogList* log = sqsCompiled->Block().LogList(); log != nullptr && log->Count() > 0)
                failureText += kreCustomInfo(u"SqlLog", CommaText(log->Lines()));
        if (aStream == nullptr) throw;
        krWriteSqlFailureReply(*aStream, failureText);
    }
    if (logging) engine.StmtLogEnd(logRow, result, failureText);
    return result;
}

void TkrSqlStatement::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrServerStatement::GetExceptionData(aContainer, aFlag);
    aContainer.AddValue(u"Source", krRedactPasswords(Source()));
    if (sqsCompiled == nullptr || !sqsSqlEngine->ParamValuesInErrors()) return;
    TkrSqlBlock& block = sqsCompiled->Block();
    if (block.ParmCount <= 0) return;
    Ref<IkrExceptionDataContainer> params = aContainer.AddContainer(u"Params");
    const std::vector<TkrSqlParameterSlot>& slots = block.ParmList();
    for (int32_t i = 0; i < block.ParmCount; ++i) {
        const os::Variant value = static_cast<size_t>(i) < slots.size() ? slots[i].Value : os::Variant();
        params->AddValue(u"Param[" + os::IntToStr(i) + u"]", value);
    }
}

namespace {

bool IsInputKind(TkrParamType aType) {
    return aType == krptUnknown || aType == krptInput || aType == krptInputOutput;
}
bool IsOutputKind(TkrParamType aType) {
    return aType == krptOutput || aType == krptInputOutput || aType == krptResult;
}
constexpr uint16_t kParamCodePage = 65001;  // parameter texts travel as UTF-8

}  // namespace

uint32_t TkrSqlStatement::ssSetParams(const TkrSqlParamList& aParams, os::Stream* aStream) {
    try {
        const TkrNotifyArg before[] = {static_cast<void*>(const_cast<TkrSqlParamList*>(&aParams)), aStream};
        if (const uint32_t refused = NotifyExtenders(eaStatementSetParams, true, before)) return refused;
        if (!aParams.empty()) {
            if (sqsCompiled == nullptr) return DBIERR_NA;
            sqsParams = aParams;
            for (size_t i = 0; i < sqsParams.size(); ++i)
                if (sqsParams[i].piParamName.empty()) sqsParams[i].piParamName = u":" + os::IntToStr(i + 1);
            TkrSqlBlock& block = sqsCompiled->Block();
            for (size_t i = 0; i < aParams.size(); ++i) {
                const TkrSqlParamDesc& param = aParams[i];
                os::Variant value = os::Variant::Null();
                if (IsInputKind(param.piParamType) && !param.piData.empty())
                    value = VariantFromNative(param.piDataType, kParamCodePage, 0, 0, param.piData.data(),
                                              static_cast<int32_t>(param.piData.size()));
                block.SetParameter(static_cast<int32_t>(i), value, nullptr, param.piDataType);
            }
            block.Traverse(
                [](TkrSqlNode& aNode, void*) {
                    if (aNode.Is<TkrSqlRootNode>()) {
                        auto& root = static_cast<TkrSqlRootNode&>(aNode);
                        if (root.GetParameters() > 0) root.ParametersChanged();
                    }
                },
                nullptr, true);
        }
        const TkrNotifyArg after[] = {static_cast<void*>(&sqsParams), aStream};
        return NotifyExtenders(eaStatementSetParams, false, after);
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
}

uint32_t TkrSqlStatement::ssGetParams(TkrSqlParamList& aParams, os::Stream* aStream) {
    try {
        const TkrNotifyArg args[] = {static_cast<void*>(&aParams), aStream};
        if (const uint32_t refused = NotifyExtenders(eaStatementGetParams, true, args)) return refused;
        for (size_t i = 0; i < aParams.size(); ++i) {
            TkrSqlParamDesc& param = aParams[i];
            if (!IsOutputKind(param.piParamType)) continue;
            if (sqsCompiled == nullptr) return DBIERR_NA;
            const os::Variant value = sqsCompiled->Block().GetParameter(static_cast<int32_t>(i));
            VariantToNative(param.piDataType, kParamCodePage, 0, 0, value, param.piData);
        }
        if (aStream != nullptr) {
            TkrWriter writer(*aStream);
            writer.WriteInteger(static_cast<int32_t>(aParams.size()));
            for (const TkrSqlParamDesc& param : aParams) {
                writer.WriteInteger(static_cast<int32_t>(param.piDataType));
                const int32_t length =
                    IsOutputKind(param.piParamType) ? static_cast<int32_t>(param.piData.size()) : 0;
                writer.WriteInteger(length);
                if (length > 0) {
                    writer.WriteListBegin();
                    writer.Write(param.piData.data(), length);
                    writer.WriteListEnd();
                }
            }
        }
        return NotifyExtenders(eaStatementGetParams, false, args);
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
}

}  // namespace kr
