/*
 * Holds and runs lists of SQL statements. TkrSqlStatementBlock is the body that can be nested in
 * other statements; it stores the statements, passes tree operations on to them and can run them
 * as one ATOMIC transaction. TkrSqlBlock is the outermost block and adds parameters, logging,
 * options, a timeout and the handling of DDL inside transactions. A block gets its database and a
 * first bind in BindDatabase, which also simplifies when views were bound, and is then run by
 * Execute, which hands over to RunTopLevel. Both classes remember which statements change the
 * schema, because the other statements must let go of their tables before such a statement runs.
 */
#include "engine/sql/tree/sql_block.h"

#include <algorithm>
#include <cstdio>

#include "engine/foundation/assertions.h"
#include "engine/foundation/engine_version.h"
#include "engine/server/engine_interface.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/storage/deadline.h"
#include "platform/clock.h"
#include "platform/date_time.h"

namespace kr {

namespace {
constexpr std::u16string_view kUnit = u"krsqlBase";
constexpr uint32_t kErrInvalidOptionOwner = 8712;
// The engine's build description in the first log line.
constexpr std::u16string_view kEngineBuildText = u"KorvidDB SQL engine";

// Widens each byte to one character, so it suits only plain ASCII such as numbers and fixed log
// texts.
std::u16string Ascii(std::string_view aText) { return std::u16string(aText.begin(), aText.end()); }

// The options a SQL text may set for any session with #OPT; others need an administrator.
constexpr std::u16string_view kOptionsForEveryone[] = {
    u"AUTOCOMMITONDDL", u"NO_PROCESSING", u"NONSTRICTASSIGNMENT", u"EXTENDED_DATETIME_COMPATIBLE"};

// A counter and not a flag, since blocks can run inside one another on the same thread; the inner
// one ending must not switch the mode off for the outer one.
thread_local int32_t tNoProcessingCount = 0;

// Decrements the thread's no-processing counter and unbinds the statements when the scope ends. A block
// that changes the schema unbinds them too: each execution binds them to the tables as they then stand, and
// between executions the block holds no table that another statement may alter or drop.
class TBlockRunScope {
  public:
    // A no-processing run unbinds afterwards even when no statement changes the schema.
    TBlockRunScope(bool aNoProcessing, bool aUnbindAfter, TkrSqlBlock& aBlock)
        : fNoProcessing(aNoProcessing), fUnbindAfter(aNoProcessing || aUnbindAfter), fBlock(aBlock) {
        if (fNoProcessing) ++tNoProcessingCount;
    }
    ~TBlockRunScope() {
        if (fUnbindAfter)
            for (int32_t i = 0; i < fBlock.StatementCount(); ++i) {
                // The try stands inside the loop so that one failing unbind does not keep the
                // others bound. An exception leaving the destructor would end the program.
                try {
                    fBlock.Statement(i)->Unbind();
                } catch (...) {
                    // The counter is restored whatever an unbind raised; the statement's error is what the
                    // caller sees.
                }
            }
        // Comes after the unbinds, which therefore still run with the counter raised.
        if (fNoProcessing) --tNoProcessingCount;
    }

  private:
    bool fNoProcessing;
    bool fUnbindAfter;
    TkrSqlBlock& fBlock;
};

// Pops the scope on every way out, exceptions included. The scope object must be declared before
// this one, so that it is still alive when the pop happens.
class TScopePush {
  public:
    TScopePush(TkrSqlContext& aContext, TkrSqlExecScope& aScope) : fContext(aContext) {
        fContext.PushExecScope(aScope);
    }
    ~TScopePush() { fContext.PopExecScope(); }

  private:
    TkrSqlContext& fContext;
};
}  // namespace

int32_t krSqlNoProcessingCount() noexcept { return tNoProcessingCount; }

// --- TkrSqlLogList -----------------------------------------------------------------------------------

int32_t TkrSqlLogList::Add(std::u16string_view aText) {
    const uint32_t now = os::TickCount();
    // LastLog of 0 means that no line has been written, so the first line shows 000000. The
    // unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
    // 32.
    const uint32_t elapsed = LastLog == 0 ? 0 : now - LastLog;
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "[%06u] ", elapsed);
    fLines.push_back(Ascii(prefix) + std::u16string(aText));
    // A tick count of exactly 0 is stored as 1, or the next line would pass for the first one.
    LastLog = now == 0 ? 1 : now;
    return Count() - 1;
}

// --- TkrSqlStatementBlock ------------------------------------------------------------------------------

TkrSqlStatementBlock::TkrSqlStatementBlock(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}

TkrSqlStatementBlock::~TkrSqlStatementBlock() {
    // Registrations are forgotten while the statements still exist; Clear destroys them right
    // after.
    ForgetRegisteredRoots();
    Clear();
}

// The block takes ownership and returns a plain pointer that is valid until the statement is
// removed. A null statement is ignored and gives nullptr. The schema flags and the settled state
// are dropped because they described the list without the new statement.
TkrSqlRootNode* TkrSqlStatementBlock::AddStatement(std::unique_ptr<TkrSqlRootNode> aStatement) {
    if (!aStatement) return nullptr;
    FStatementList.push_back(std::move(aStatement));
    FSchemaChangers.clear();
    FSettledContext = nullptr;
    return FStatementList.back().get();
}

void TkrSqlStatementBlock::Clear() noexcept {
    // Later statements go first: a statement may refer to an earlier one, never the other way round.
    while (!FStatementList.empty()) FStatementList.pop_back();
    FSchemaChangers.clear();
    FAnySchemaChanger = false;
    FSettledContext = nullptr;
}

void TkrSqlStatementBlock::Assign(const TkrSqlNode& aSource) {
    // Checked before Clear, so a source of the wrong class raises while the present statements are
    // still intact.
    CheckAssignable(aSource);
    TkrSqlRootNode::Assign(aSource);
    Clear();
    const auto& source = static_cast<const TkrSqlStatementBlock&>(aSource);
    // A copy of an ATOMIC body stays atomic: its statements rely on running in one transaction.
    FAtomic = source.FAtomic;
    for (const auto& statement : source.FStatementList) {
        std::unique_ptr<TkrSqlNode> copy = statement->Clone(this);
        // The list holds root nodes while Clone returns the general node type; a clone of a
        // statement is a statement again, which makes the static cast valid.
        FStatementList.emplace_back(static_cast<TkrSqlRootNode*>(copy.release()));
    }
    FSchemaChangers.clear();
}

// Compares the statements pair by pair, so the same statements in another order are not equal.
bool TkrSqlStatementBlock::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlStatementBlock>()) return false;
    const auto& other = static_cast<const TkrSqlStatementBlock&>(aNode);
    if (other.FStatementList.size() != FStatementList.size()) return false;
    for (std::size_t i = 0; i < FStatementList.size(); ++i)
        if (!FStatementList[i]->Equals(*other.FStatementList[i])) return false;
    return true;
}

// A prebind stops at the first statement that changes the schema: of SELECT, ALTER, SELECT only
// the first is bound. The rest are bound when they run. With aPrebinding false every statement is
// bound.
void TkrSqlStatementBlock::Bind(bool aPrebinding, TkrSqlContext* aContext) {
    // Binding may expand the statements (a view's text): they may simplify further.
    FSettledContext = nullptr;
    for (std::size_t i = 0; i < FStatementList.size(); ++i) {
        // The tables a statement after a schema change names may not stand yet, or not as they will.
        if (aPrebinding && ChangesSchemaAt(i)) break;
        FStatementList[i]->Bind(aPrebinding, aContext);
    }
}

namespace {
// Whether aStatement, or a statement registered under it at any depth (a nested statement or a
// sub-query), changes the schema. Only statements can: their expressions are not walked.
bool ChangesSchemaWithin(const TkrSqlRootNode& aStatement) {
    if (aStatement.ChangesSchema()) return true;
    // The walk goes down through registered roots and stops at the first one that changes the
    // schema.
    return std::any_of(aStatement.Roots().begin(), aStatement.Roots().end(),
                       [](const TkrSqlRootNode* aRoot) { return ChangesSchemaWithin(*aRoot); });
}

}  // namespace

// Builds one flag per statement, at the same index as in FStatementList, and a summary for the
// whole list. The flags hold only for the list as it stands now, which is why changing the list
// clears them.
void TkrSqlStatementBlock::FindSchemaChangers() {
    FSchemaChangers.clear();
    FSchemaChangers.reserve(FStatementList.size());
    FAnySchemaChanger = false;
    for (auto& statement : FStatementList) {
        const bool changes = ChangesSchemaWithin(*statement);
        FSchemaChangers.push_back(changes ? '\1' : '\0');
        FAnySchemaChanger = FAnySchemaChanger || changes;
    }
}

// Lets the other statements release their tables before the one at aIndex runs, so that a schema
// change does not meet tables held by its own block.
void TkrSqlStatementBlock::UnbindAllBut(std::size_t aIndex) {
    for (std::size_t j = 0; j < FStatementList.size(); ++j)
        if (j != aIndex) FStatementList[j]->Unbind();
}

void TkrSqlStatementBlock::Unbind() {
    // Unbound statements may simplify differently after the next bind, so the settled answer no
    // longer counts.
    FSettledContext = nullptr;
    for (auto& statement : FStatementList) statement->Unbind();
}

bool TkrSqlStatementBlock::RefersTo(std::u16string_view aTableName) {
    return std::any_of(FStatementList.begin(), FStatementList.end(),
                       [&](auto& aStatement) { return aStatement->RefersTo(aTableName); });
}

bool TkrSqlStatementBlock::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    return std::any_of(FStatementList.begin(), FStatementList.end(),
                       [&](auto& aStatement) { return aStatement->RefersTo2(aTableName, aColumnName); });
}

bool TkrSqlStatementBlock::Simplify(TkrSqlContext* aContext) {
    // Returns after the first change without visiting the later statements. A caller repeats the
    // call until it gets false, and each call starts again at the first statement.
    for (auto& statement : FStatementList)
        if (statement->Simplify(aContext)) return true;
    return false;
}

void TkrSqlStatementBlock::SetDatabase(TkrSqlDatabaseProxy* aDatabase) {
    // The settled answer was found against the previous database.
    FSettledContext = nullptr;
    TkrSqlRootNode::SetDatabase(aDatabase);
    for (auto& statement : FStatementList) statement->SetDatabase(aDatabase);
}

std::u16string TkrSqlStatementBlock::ToString() const {
    std::u16string text;
    for (const auto& statement : FStatementList) text += statement->ToString() + u"; ";
    return text;
}

void TkrSqlStatementBlock::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    // The block itself is visited before its statements, which follow in list order.
    aCallback(*this, aUserData);
    for (auto& statement : FStatementList) statement->Traverse(aCallback, aUserData, aIncludeNested);
}

void TkrSqlStatementBlock::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    // A statement frame takes at least its marker, version and class-name length.
    const int32_t count = aStream.ReadCount(6);
    // Each statement is created under this block. A node of a class that is not a statement raises
    // EInvalidCast, and the statements read before it stay in the list.
    for (int32_t i = 0; i < count; ++i) AddStatement(aStream.ReadNodeAs<TkrSqlRootNode>(this));
    FAtomic = aStream.ReadBool();
}

// Count, statements and then the atomic flag: LoadFromStream reads them in this order.
void TkrSqlStatementBlock::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(static_cast<int32_t>(FStatementList.size()));
    for (const auto& statement : FStatementList) aStream.WriteNode(*statement);
    aStream.WriteBool(FAtomic);
}

// Opens the transaction of an ATOMIC body. For other bodies it does nothing and returns 0.
// aStarted becomes true only when a transaction was really opened here, and the caller must pass
// it on to AtomicEnd. A failed start comes back as an error code with aStarted false.
uint32_t TkrSqlStatementBlock::AtomicStart(bool& aStarted) {
    aStarted = false;
    if (!FAtomic) return 0;
    TkrSqlDatabaseProxy* db = Database();
    if (db == nullptr) krAssertionFailure(kUnit, __LINE__);
    if (db->ExplicitTransInProgress())
        throw EkrInternalSQLException(
            u"Error on ATOMIC request. Explicit transaction already in progress - nested transactions are "
            u"not supported");
    const uint32_t result = db->StartTransaction(false, true, false);
    if (result == 0) {
        // Marks the transaction as explicit, so that an ATOMIC body nested in this one is refused
        // by the check above.
        db->SetExplicitTransInProgress(true);
        aStarted = true;
    }
    return result;
}

void TkrSqlStatementBlock::AtomicEnd(bool aStarted, bool aCommit) {
    if (!FAtomic) return;
    TkrSqlDatabaseProxy* db = Database();
    // Commits or aborts only a transaction that the matching AtomicStart opened.
    if (aStarted) {
        if (aCommit)
            db->Commit();
        else
            db->AbortTransaction();
    }
    db->SetExplicitTransInProgress(false);
}

// Runs the statements from the context's program counter on, up to the first error code. aNested
// tells a body inside another statement from one run directly: the nested one refreshes the
// context's time before each statement, and it leaves the counts of a failing statement out of the
// context.
uint32_t TkrSqlStatementBlock::RunStatements(TkrSqlContext& aContext, bool aLiveResult,
                                             TkrAbstractCursor*& aCursor, int32_t& aRecordsRead,
                                             int32_t& aRowsAffected, bool aNested) {
    uint32_t result = 0;
    aContext.SetEndPC(StatementCount());
    aContext.SetRowsAffected(0);
    aContext.SetRowsRead(0);
    while (aContext.Next()) {
        // Checked once per statement, so a long list ends at the deadline even when each statement
        // is short.
        krCheckThreadDeadline();
        // Reset for each statement, so the counts that come back are those of the last statement
        // run and not a sum.
        aRecordsRead = 0;
        aRowsAffected = 0;
        if (aNested) aContext.UpdateTime();
        // PC is read after Next has moved it, and is then the index of the statement to run.
        TkrSqlRootNode* statement = Statement(aContext.PC());
        if (ChangesSchemaAt(static_cast<std::size_t>(aContext.PC())))
            UnbindAllBut(static_cast<std::size_t>(aContext.PC()));
        result = statement->Execute(&aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
        // A nested body leaves before the counts are stored, so the context keeps those of the
        // last statement that succeeded. A body run directly stores the failing statement's counts
        // and then stops.
        if (result != 0 && aNested) break;
        aContext.SetRowsAffected(aRowsAffected);
        aContext.SetRowsRead(aRecordsRead);
        if (result != 0) break;
    }
    return result;
}

uint32_t TkrSqlStatementBlock::Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                                       int32_t& aRecordsRead, int32_t& aRowsAffected) {
    TkrSqlUseGuard use(*this);
    if (aContext == nullptr) krAssertionFailure(kUnit, __LINE__);
    TkrSqlContext& context = *aContext;
    // Without an execution scope nobody encloses this body, so it opens the main one itself. With
    // a scope it runs as a nested block, in the second half of the method.
    if (!context.HasExecScope()) {
        // The body being run directly: a main block, whose transaction an error rolls back.
        TkrSqlExecScope scope(estMainBlock);
        TScopePush push(context, scope);
        bool started = false;
        uint32_t result = 0;
        try {
            // An ATOMIC body runs only inside its transaction, and commits only when every statement did.
            result = AtomicStart(started);
            // Nothing was started, so there is nothing to end.
            if (result != 0) return result;
            const uint32_t ran =
                RunStatements(context, aLiveResult, aCursor, aRecordsRead, aRowsAffected, false);
            if (StatementCount() > 0) result = ran;
            // Inside the try on purpose: when the commit itself throws, the handler below ends the
            // transaction with an abort.
            AtomicEnd(started, result == 0);
        } catch (...) {
            // Rolls back only what was started here, then passes the original exception on.
            AtomicEnd(started, false);
            throw;
        }
        return result;
    }
    // Nested in another statement list or loop: an open transaction is left to the enclosing statements.
    TkrSqlDatabaseProxy* db = Database();
    // Must be read before AtomicStart, which sets the same flag for its own transaction.
    const bool wasExplicit = db != nullptr && db->ExplicitTransInProgress();
    bool started = false;
    uint32_t result = AtomicStart(started);
    if (result != 0) return result;
    try {
        // Scope and push live only inside the try block, so the scope is popped before AtomicEnd
        // commits or aborts.
        TkrSqlExecScope scope(estBlock);
        TScopePush push(context, scope);
        const uint32_t ran = RunStatements(context, aLiveResult, aCursor, aRecordsRead, aRowsAffected, true);
        if (StatementCount() > 0) result = ran;
    } catch (...) {
        AtomicEnd(started, false);
        throw;
    }
    AtomicEnd(started, result == 0);
    // Catches a body that ran BEGIN TRANSACTION and ended without closing it. When the transaction
    // was already open on entry, wasExplicit is true and it stays open for the enclosing
    // statements.
    if (db != nullptr && db->ExplicitTransInProgress() && !wasExplicit)
        throw EkrInternalSQLException(
            u"A transaction started with BEGIN TRANSACTION must be explicitly committed or rolled back");
    return result;
}

// --- TkrSqlBlock ---------------------------------------------------------------------------------------

TkrSqlBlock::TkrSqlBlock(TkrSqlNode*) : TkrSqlStatementBlock(nullptr) {}

// The statements are destroyed here, while the TkrSqlBlock part of the object still exists; the
// base destructor then finds an empty list.
TkrSqlBlock::~TkrSqlBlock() {
    ForgetRegisteredRoots();
    Clear();
}

void TkrSqlBlock::SetParameter(int32_t aIndex, const os::Variant& aValue, const TkrLocaleDescriptor* aLocale,
                               TkrFieldType aFieldType) {
    if (ParmCount == 0)
        throw EkrInternalSQLException(u"Error: Attempt to set parameter on non-parameterized query");
    // The slots are created at the first set, one for each of the ParmCount parameters. Later
    // calls find the list filled and keep the values set before.
    if (FParmList.empty()) FParmList.resize(static_cast<std::size_t>(ParmCount));
    if (aIndex < 0 || aIndex >= static_cast<int32_t>(FParmList.size()))
        throw EkrInternalSQLException(u"Parameter index out of range: %d", {aIndex});
    TkrSqlParameterSlot& slot = FParmList[static_cast<std::size_t>(aIndex)];
    slot.Value = aValue;
    slot.Locale = aLocale;
    slot.FieldType = aFieldType;
}

// Raises until a first parameter has been set, because the slots do not exist before that. After
// that, a parameter not set yet gives the default value of its slot.
os::Variant TkrSqlBlock::GetParameter(int32_t aIndex) const {
    if (ParmCount == 0 || FParmList.empty())
        throw EkrInternalSQLException(u"Error: Attempt to get parameter on non-parameterized query");
    if (aIndex < 0 || aIndex >= static_cast<int32_t>(FParmList.size()))
        throw EkrInternalSQLException(u"Parameter index out of range: %d", {aIndex});
    return FParmList[static_cast<std::size_t>(aIndex)].Value;
}

void TkrSqlBlock::SetLogging(bool aValue) {
    // Setting the same value again changes nothing, so lines already logged are kept. Switching
    // off drops the whole log, and switching on again starts a new one.
    if (aValue == FLogging) return;
    FLogging = aValue;
    if (!aValue) {
        FLogList.reset();
        return;
    }
    FLogList = std::make_unique<TkrSqlLogList>();
    char version[32];
    // The version number is kept as ten-thousandths: 45200 would be printed as 4.5200.
    std::snprintf(version, sizeof version, "%5.4f ", static_cast<double>(krVersionNumber) / 10000.0);
    LogNormal(u"Engine version: " + Ascii(version) + std::u16string(kEngineBuildText));
}

void TkrSqlBlock::SetVerboseLogging(bool aValue) {
    if (aValue == FVerboseLogging) return;
    FVerboseLogging = aValue;
    if (aValue) {
        // Logging has to be on before the next line, or LogNormal would drop it. Switching verbose
        // off later leaves normal logging on.
        SetLogging(true);
        LogNormal(u"Verbose=ON");
    }
}

void TkrSqlBlock::LogNormal(std::u16string_view aText) {
    if (!FLogging || !FLogList) return;
    if (aText.empty()) {
        // An empty text becomes a single space without indentation; other texts are indented by
        // two spaces per level.
        FLogList->Add(u" ");
        return;
    }
    FLogList->Add(std::u16string(2 * static_cast<std::size_t>(FIndentation), u' ') + std::u16string(aText));
}

void TkrSqlBlock::LogVerbose(std::u16string_view aText) {
    if (FVerboseLogging) LogNormal(aText);
}

// Only collects the switch; ApplyOptionSwitches carries it out at each Execute. A null aValue
// stands for clearing the option.
void TkrSqlBlock::AddSwitch(const TTokenRecord* aGroup, const TTokenRecord* aItem,
                            const TTokenRecord* aValue) {
    FSwitches.emplace_back(aGroup, aItem, aValue);
}

bool TkrSqlBlock::FeatureEnabled(std::u16string_view aFeatureName, bool aDefaultValue) {
    bool found = false;
    bool value = aDefaultValue;
    // The loop does not stop at a match, so the last switch with the name wins: on followed by off
    // gives off. Names are compared without regard to ASCII case.
    for (const auto& [name, on] : FFeatureSwitches) {
        if (SameTextAscii(name, aFeatureName)) {
            found = true;
            value = on;
        }
    }
    if (!found) return aDefaultValue;
    // Only a departure from the default is logged; a switch that repeats the default stays silent.
    if (value != aDefaultValue)
        LogVerbose(u"Optional setting \"" + std::u16string(aFeatureName) + u"\" explicitly changed to " +
                   (value ? u"True" : u"False"));
    return value;
}

void TkrSqlBlock::Assign(const TkrSqlNode& aSource) {
    // Narrower than the base class, which would also take a plain statement block as its source.
    if (!aSource.Is<TkrSqlBlock>()) RaiseNotCompatible(aSource);
    TkrSqlStatementBlock::Assign(aSource);
}

bool TkrSqlBlock::Equals(const TkrSqlNode& aNode) const {
    return aNode.Is<TkrSqlBlock>() && TkrSqlStatementBlock::Equals(aNode);
}

void TkrSqlBlock::BindDatabase(TkrSqlDatabaseProxy* aDatabase, const TkrLocaleDescriptor* aLocale) {
    BindDatabase(aDatabase, aLocale, os::NowUnixMs());
}

void TkrSqlBlock::BindDatabase(TkrSqlDatabaseProxy* aDatabase, const TkrLocaleDescriptor* aLocale,
                               int64_t aStartUnixMs, const TkrSqlLocalList* aLocals) {
    // The context is temporary and ends with this call. The settled state may still hold its
    // address afterwards, which is why Simplify compares more than the pointer.
    TkrSqlContext context(aDatabase, 0, aLocale);
    os::LazyLocalTime start;
    start.SetInstant(aStartUnixMs);
    BindDatabase(context, start, aLocals);
}

void TkrSqlBlock::BindDatabase(TkrSqlContext& aContext, const os::LazyLocalTime& aStart,
                               const TkrSqlLocalList* aLocals) {
    aContext.SetStartMoment(aStart);
    // The locals must be known before Bind, which works with this same context.
    if (aLocals != nullptr && !aLocals->empty()) aContext.DefineLocals(*aLocals);
    aContext.BindingOnly = true;
    // Cleared first so that the test after Bind tells about this bind alone.
    AnyViewsBound = false;
    SetDatabase(aContext.DatabaseProxy());
    Bind(true, &aContext);
    if (AnyViewsBound)
        while (Simplify(&aContext)) {
        }
}

bool TkrSqlBlock::Simplify(TkrSqlContext* aContext) {
    // A new context can stand at the address of an earlier one, so the pointer alone proves
    // nothing; ContextID and Generation must match as well.
    const bool settled = FSettledContext != nullptr && FSettledContext == aContext &&
                         aContext->ContextID == FSettledContextID &&
                         aContext->Generation == FSettledGeneration;
    // The shortcut holds for one call. It is cleared here, so the call after it walks the
    // statements again.
    FSettledContext = nullptr;
    // Each statement was walked after the last change and answered no change: so it would again.
    if (settled) return false;
    LogVerbose(u"");
    bool changed = false;
    int32_t loops = 0;
    // Whether a statement was walked before a later one changed: its no-change answer may be stale.
    bool walkedBeforeChange = false;
    bool anyWalked = false;
    for (auto& statement : FStatementList) {
        // Skipped statements do not count as walked, so a later change does not make any answer of
        // theirs stale.
        if (!statement->AllowSimplification()) continue;
        LogVerbose(u"");
        // ToString is costly for large statements, so the text is built only when logging is on.
        if (Logging()) LogVerbose(u"Simplifying: " + statement->ToString() + u";");
        bool statementChanged = false;
        // Each statement is simplified until it reports no change, so its last answer already
        // covers its own changes.
        while (statement->Simplify(aContext)) {
            statementChanged = true;
            ++loops;
            if (Logging()) {
                LogVerbose(u"Simplification Loop " + Ascii(std::to_string(loops)));
                LogVerbose(u"New form:" + statement->ToString() + u";");
                LogVerbose(u"");
            }
        }
        if (statementChanged) {
            changed = true;
            // With statements A and B, a change in B after A was walked may let A simplify
            // further, so the next call must walk again. When only A changed, B was looked at
            // afterwards and the result is settled.
            if (anyWalked) walkedBeforeChange = true;
        } else {
            LogVerbose(u"  no change");
            LogVerbose(u"");
        }
        anyWalked = true;
    }
    LogVerbose(u"");
    // Without a context there is no identity to compare later, so nothing is remembered.
    if (changed && !walkedBeforeChange && aContext != nullptr) {
        FSettledContext = aContext;
        FSettledContextID = aContext->ContextID;
        FSettledGeneration = aContext->Generation;
    }
    return changed;
}

namespace {
[[noreturn]] void RaiseStandAloneExpected() {
    throw EkrInternalSQLException(u"Stand-alone SQL statement expected");
}
}  // namespace

TkrSqlTriStateBool TkrSqlBlock::EvaluateWhere(TkrSqlContext* aContext) {
    // Evaluation needs exactly one statement; an empty block and a list of several are both
    // refused.
    if (StatementCount() != 1) RaiseStandAloneExpected();
    return FStatementList.front()->EvaluateWhere(aContext);
}

os::Variant TkrSqlBlock::EvaluateFirst(TkrSqlContext* aContext) {
    if (StatementCount() != 1) RaiseStandAloneExpected();
    return FStatementList.front()->EvaluateFirst(aContext);
}

bool TkrSqlBlock::WhereIsValidFilterStatement() {
    // A question and not a demand: a block without exactly one statement answers false and raises
    // nothing.
    return StatementCount() == 1 && FStatementList.front()->WhereIsValidFilterStatement();
}

void TkrSqlBlock::BindWhere(TkrSqlContext* aContext) {
    // Needs at least one statement and uses the first; further statements are not looked at.
    if (StatementCount() == 0) RaiseStandAloneExpected();
    FStatementList.front()->BindWhere(aContext);
}

std::u16string TkrSqlBlock::ToString() const {
    std::u16string text;
    // Statements follow each other with a semicolon and no space, unlike in the base class.
    for (const auto& statement : FStatementList) text += statement->ToString() + u";";
    return text;
}

void TkrSqlBlock::ApplyOptionSwitches() {
    // Switches are applied in the order they were added. When one raises, those before it have
    // already taken effect and the block does not run.
    for (const TkrSqlCustomSwitch& option : FSwitches) {
        const std::u16string group(TokenRecText(option.SwitchGroup()));
        const std::u16string item(TokenRecText(option.SwitchName()));
        TkrExtendableServerObject* owner = nullptr;
        // Without an owner statement of this kind no group can be resolved, so the first switch
        // raises the error for an invalid option owner.
        if (auto* statement = dynamic_cast<TkrAbstractStatement*>(FOwnerStatement)) {
            TkrAbstractDatabase* database = statement->Database();
            if (SameTextAscii(group, u"statement"))
                owner = statement;
            else if (SameTextAscii(group, u"database"))
                owner = database;
            else if (SameTextAscii(group, u"transcontext"))
                owner = database != nullptr ? database->TransContext() : nullptr;
            else if (SameTextAscii(group, u"session"))
                owner = database != nullptr ? database->Session() : nullptr;
        }
        // Reached for an unknown group name, and also for a known one whose object does not exist,
        // such as the session when there is no database.
        if (owner == nullptr)
            throw EkrSqlException(kErrInvalidOptionOwner, u"\"%s\" is not a valid option owner", {group});
        const bool open = std::any_of(std::begin(kOptionsForEveryone), std::end(kOptionsForEveryone),
                                      [&](std::u16string_view aName) { return SameTextAscii(aName, item); });
        // For options outside the open list a missing session is treated like one without
        // administrator rights.
        if (!open) {
            TkrAbstractSession* session = owner->Session();
            if (session == nullptr || !session->IsAdministrator())
                throw EkrSqlException(kErrInvalidOptionOwner,
                                      u"The option \"%s\" may only be set by an administrator", {item});
        }
        uint32_t result = 0;
        // A switch without a value clears the option instead of setting it to an empty text.
        if (option.SwitchValue() != nullptr)
            result = owner->esoOptionSet(item, TokenRecUnquoted(option.SwitchValue()));
        else
            result = owner->esoOptionClear(item);
        krCheck(result);
    }
}

void TkrSqlBlock::ApplyTimeout() {
    // 0 keeps the deadline the server set, and so does the largest number (no limit of its own).
    if (FTimeoutStr == nullptr || FTimeoutMs == 0 || FTimeoutMs == UINT32_MAX) return;
    // Only ever shortens the thread's deadline: 0 left means no limit applies.
    const uint32_t left = krThreadTimeLeft();
    // With a timeout of 5000 and 30000 ms left the deadline becomes 5000; with 2000 left it stays
    // as it is.
    if (left == 0 || FTimeoutMs < left) krSetThreadDeadline(FTimeoutMs, true);
}

// Reads an option through the owner statement. A missing owner or an error code from the lookup
// counts as not set.
bool TkrSqlBlock::ReadOptionIsSet(TkrCachedOption& aOption, bool aExactlyOne) {
    auto* statement = dynamic_cast<TkrAbstractStatement*>(FOwnerStatement);
    if (statement == nullptr) return false;
    std::u16string_view value;
    if (aOption.GetInherited(*statement, value) != 0) return false;
    // The strict form accepts the text "1" and nothing else. The other form accepts any text that
    // does not start with 0, so "true" counts as set there but not in the strict form.
    if (aExactlyOne) return value == u"1";
    return !value.empty() && value[0] != u'0';
}

// Plays through the transaction depth before anything runs, so a refused block has had no effect
// from its statements. BEGIN, CREATE, COMMIT is refused because CREATE comes at depth 1. With a
// transaction already open, COMMIT followed by CREATE passes, as the depth goes from 1 to 0.
void TkrSqlBlock::CheckDDLBeforeRun() {
    TkrSqlDatabaseProxy* db = Database();
    int32_t depth = db != nullptr && db->InTransaction() ? 1 : 0;
    for (const auto& statement : FStatementList) {
        if (statement->TransactionRole() == trBegin)
            ++depth;
        else if (statement->TransactionRole() == trEnd)
            --depth;
        else if (statement->IsDDLStatement() && depth > 0)
            throw EkrInternalSQLException(u"DDL statements cannot execute while a transaction is active");
    }
}

// Runs the statements in order and stops at the first error code, which it returns. With
// aAutoCommitDDL a DDL statement inside a transaction is carried out between two transactions;
// otherwise the depth is not tracked, since CheckDDLBeforeRun has already refused such a block.
uint32_t TkrSqlBlock::RunTopLevel(TkrSqlContext& aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                                  int32_t& aRowsAffected, int32_t& aRecordsRead, bool aAutoCommitDDL) {
    TkrSqlDatabaseProxy* db = Database();
    int32_t depth = aAutoCommitDDL && db != nullptr && db->InTransaction() ? 1 : 0;
    uint32_t result = 0;
    try {
        for (std::size_t i = 0; i < FStatementList.size(); ++i) {
            TkrSqlRootNode& statement = *FStatementList[i];
            krCheckThreadDeadline();
            bool committed = false;
            if (aAutoCommitDDL) {
                if (statement.TransactionRole() == trBegin) {
                    ++depth;
                } else if (statement.TransactionRole() == trEnd) {
                    --depth;
                } else if (statement.IsDDLStatement() && depth > 0) {
                    // In BEGIN, INSERT, CREATE, INSERT, COMMIT the first INSERT is committed here,
                    // before CREATE runs. A later rollback can therefore undo only what follows
                    // the DDL statement.
                    db->Commit();
                    committed = true;
                }
            }
            // Done after the possible commit and before the statement runs, so that its tables are
            // not held by its neighbours.
            if (statement.NeedsUnbinding() || ChangesSchemaAt(i)) UnbindAllBut(i);
            aRecordsRead = 0;
            aRowsAffected = 0;
            uint32_t started = 0;
            if (FLogging) {
                LogNormal(std::u16string(62, u'='));
                LogNormal(u"Executing " + statement.ToString() + u";");
                started = os::TickCount();
            }
            // Each statement's "now" is read where it first asks; the first statement's is the block's start.
            aContext.UpdateTime();
            result = statement.Execute(&aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
            // The block takes over the first statement's time if that statement asked for it.
            // While it is still pending, FStartDateTime keeps waiting for its own first read.
            if (i == 0 && !aContext.StartMoment().Pending()) FStartDateTime = aContext.StartMoment();
            aContext.SetRowsAffected(aRowsAffected);
            aContext.SetRowsRead(aRecordsRead);
            if (FLogging) {
                LogNormal(u"Rows read:" + Ascii(std::to_string(aRecordsRead)) + u" Affected:" +
                          Ascii(std::to_string(aRowsAffected)));
                // The unsigned difference stays right when the tick counter wraps between start
                // and end.
                LogNormal(u"Elapsed time (ms):" + Ascii(std::to_string(os::TickCount() - started)));
            }
            if (result != 0) break;
            // Opens a transaction in place of the one committed before the DDL statement, so the
            // following statements and their COMMIT find one. The depth was left unchanged for the
            // same reason.
            if (committed) db->StartTransaction(false, false, false);
        }
    } catch (...) {
        // Only an exception leads here; an error code is returned with the transaction left as it
        // is. The flag is cleared before the abort, so it is down even when the abort raises.
        if (db != nullptr && db->ExplicitTransInProgress()) {
            db->SetExplicitTransInProgress(false);
            db->AbortTransaction();
        }
        throw;
    }
    return result;
}

// Answers false when there is no owner or no lock, and the use guard is then claimed in the
// ordinary way.
bool TkrSqlBlock::OwnerHeldByCaller() const {
    if (FOwnerStatement == nullptr) return false;
    IkrSimpleLock* lock = FOwnerStatement->SessionLock();
    return lock != nullptr && lock->HeldByCaller();
}

uint32_t TkrSqlBlock::Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                              int32_t& aRowsAffected, int32_t& aRecordsRead) {
    // Under the owner's session lock the use lock is claimed without a locked step.
    TkrSqlUseGuard use(*this, OwnerHeldByCaller());
    if (aContext == nullptr) krAssertionFailure(kUnit, __LINE__);
    aRowsAffected = 0;
    // Comes before the options are read further down, because a switch in this very block may set
    // AUTOCOMMITONDDL or NO_PROCESSING.
    ApplyOptionSwitches();
    // Set before the first statement, so the deadline checks in RunTopLevel already go by the
    // shorter limit.
    ApplyTimeout();
    // The block's clock is read at its first use (that of its first statement when that one asks).
    FStartDateTime.SetNowAtFirstRead();
    aContext->SetRowsAffected(0);
    aContext->SetRowsRead(0);
    // The DDL option and check concern the block's DDL statements only: a block without one skips them.
    const bool hasDDL = std::any_of(FStatementList.begin(), FStatementList.end(),
                                    [](const auto& aStatement) { return aStatement->IsDDLStatement(); });
    const bool autoCommitDDL = hasDDL && ReadOptionIsSet(FAutoCommitOnDDLOption, false);
    const bool noProcessing = ReadOptionIsSet(FNoProcessingOption, true);
    // Created before the DDL check, so the counter is lowered and the statements are unbound even
    // when that check raises.
    TBlockRunScope runScope(noProcessing, ContainsSchemaChange(), *this);
    // With automatic commit the check would refuse exactly the blocks that RunTopLevel is able to
    // carry out.
    if (hasDDL && !autoCommitDDL) CheckDDLBeforeRun();
    return RunTopLevel(*aContext, aLiveResult, aCursor, aRowsAffected, aRecordsRead, autoCommitDDL);
}

}  // namespace kr
