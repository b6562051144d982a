#pragma once
// The compiled form of one SQL text and of compound statements.
//
// TkrSqlStatementBlock is the statement list of BEGIN [[NOT] ATOMIC] ... END (and the base of the lists
// of routine bodies and loops): it runs its statements in order inside an execution scope of the context
// (LEAVE, ITERATE and RETURN end it by breaking that scope), optionally inside a transaction of its own
// (ATOMIC).
//
// TkrSqlBlock is one whole SQL text: the statements plus the switches written at its head (#L statement
// log, #V verbose log, #T time-out, #OPT options, #F feature switches) and the parameter values of the
// text. Execute applies the switches, the rules on DDL inside transactions and the no-processing mode, and
// checks the thread's deadline before every statement. A block is always a tree root and ends the logging
// chain of its nodes: while logging is on it keeps the lines that go back to the client with the reply.
//
// Rules the switches obey here beyond their plain effect: #T may shorten the thread's deadline but never
// lift or extend it (0 keeps the deadline the server set); #OPT sets the options AUTOCOMMITONDDL,
// NO_PROCESSING, NONSTRICTASSIGNMENT and EXTENDED_DATETIME_COMPATIBLE for every session, any other option
// only for administrators (8712 for others), and an option call that fails stops the execution with its
// code.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/server/option_cache.h"
#include "engine/sql/tree/sql_locals.h"
#include "engine/sql/tree/sql_root_node.h"
#include "platform/date_time.h"

namespace kr {

class TkrAbstractStatement;
struct TTokenRecord;

// The calling thread's no-processing counter: above 0 while a text runs with the option NO_PROCESSING,
// and data-changing or defining statements refuse to run.
int32_t krSqlNoProcessingCount() noexcept;

// The statement log of a compiled text: each line is prefixed with the milliseconds since the previous
// line as "[%06d] " (0 for the first line).
class TkrSqlLogList {
  public:
    // Appends the prefixed line; answers its index.
    int32_t Add(std::u16string_view aText);
    const std::vector<std::u16string>& Lines() const noexcept { return fLines; }
    int32_t Count() const noexcept { return static_cast<int32_t>(fLines.size()); }
    void Clear() { fLines.clear(); }

    uint32_t LastLog = 0;  // tick count of the previous line, 0 before the first

  private:
    std::vector<std::u16string> fLines;
};

// One #OPT switch: ::group::item [= 'value'] (the tokens of the text; value nullptr without "=").
class TkrSqlCustomSwitch {
  public:
    TkrSqlCustomSwitch(const TTokenRecord* aGroup, const TTokenRecord* aItem, const TTokenRecord* aValue)
        : FSwitchGroup(aGroup), FSwitchName(aItem), FSwitchValue(aValue) {}
    const TTokenRecord* SwitchGroup() const noexcept { return FSwitchGroup; }
    const TTokenRecord* SwitchName() const noexcept { return FSwitchName; }
    const TTokenRecord* SwitchValue() const noexcept { return FSwitchValue; }

  private:
    const TTokenRecord* FSwitchGroup;
    const TTokenRecord* FSwitchName;
    const TTokenRecord* FSwitchValue;
};

class TkrSqlStatementBlock : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlStatementBlock, TkrSqlRootNode)

    explicit TkrSqlStatementBlock(TkrSqlNode* aParent);
    ~TkrSqlStatementBlock() override;

    // Appends a statement created under this block (nullptr is ignored); answers it.
    TkrSqlRootNode* AddStatement(std::unique_ptr<TkrSqlRootNode> aStatement);
    // Frees every statement.
    void Clear() noexcept;
    int32_t StatementCount() const noexcept { return static_cast<int32_t>(FStatementList.size()); }
    TkrSqlRootNode* Statement(int32_t aIndex) const {
        return FStatementList.at(static_cast<std::size_t>(aIndex)).get();
    }
    bool Atomic() const noexcept { return FAtomic; }
    void SetAtomic(bool aValue) noexcept { FAtomic = aValue; }
    // True for the statement lists of routine bodies and loops.
    virtual bool IsPsmBlock() const { return false; }

    bool AnyViewsBound = false;  // set by view references while they bind

    // Copies the statements and the Atomic flag.
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Binds the statements in order; prebinding stops at the first schema change (the statements from
    // there on bind when they run).
    void Bind(bool aPrebinding, TkrSqlContext* aContext) override;
    void Unbind() override;
    // Whether the statement at aIndex, or one nested in it, changes the schema (found once per list).
    bool ChangesSchemaAt(std::size_t aIndex) {
        if (FSchemaChangers.size() != FStatementList.size()) FindSchemaChangers();
        return FSchemaChangers[aIndex] != 0;
    }
    // Whether a statement of the list, or one nested in it, changes the schema.
    bool ContainsSchemaChange() {
        if (FSchemaChangers.size() != FStatementList.size()) FindSchemaChangers();
        return FAnySchemaChanger;
    }
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;
    // Simplifies the statements in order; true as soon as one changed.
    bool Simplify(TkrSqlContext* aContext) override;
    void SetDatabase(TkrSqlDatabaseProxy* aDatabase) override;
    // Each statement's text followed by "; ".
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
    // int32 statement count, each statement as a node frame, then the Atomic flag as one byte.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // Runs the statements in an execution scope of aContext (which must be given).
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;

  protected:
    // Runs the statements of the list in the scope pushed on aContext.
    uint32_t RunStatements(TkrSqlContext& aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                           int32_t& aRecordsRead, int32_t& aRowsAffected, bool aNested);
    // Before the statement at aIndex changes the schema: every other statement gives up its binding, the
    // earlier ones the tables it may need for exclusive use, the later ones what it makes stale.
    void UnbindAllBut(std::size_t aIndex);
    // ATOMIC: starts the block's transaction; answers the proxy's result code.
    uint32_t AtomicStart(bool& aStarted);
    void AtomicEnd(bool aStarted, bool aCommit);

    // Texts mostly hold a few statements: room for them inside, no heap block.
    TkrInlineVector<std::unique_ptr<TkrSqlRootNode>, 4> FStatementList;
    bool FAtomic = false;
    // ChangesSchemaAt of each statement (1 for a change), once it was asked, and whether any is 1. A string
    // for its room inside: the flags of a text of up to 15 statements take no allocation.
    std::string FSchemaChangers;
    bool FAnySchemaChanger = false;
    // The context in which the statements were last left settled by a simplification (see
    // TkrSqlBlock::Simplify), with its ContextID and Generation; nullptr when they are not known to be.
    // Whatever adds, replaces, reads, binds or unbinds statements forgets it.
    const TkrSqlContext* FSettledContext = nullptr;
    int32_t FSettledContextID = 0;
    int32_t FSettledGeneration = 0;

  private:
    void FindSchemaChangers();
};

// A parameter value of the compiled text with its field type and locale.
struct TkrSqlParameterSlot {
    os::Variant Value;
    TkrFieldType FieldType{};
    const TkrLocaleDescriptor* Locale = nullptr;
};

class TkrSqlBlock : public TkrSqlStatementBlock {
    KR_SQL_NODE_CLASS(TkrSqlBlock, TkrSqlStatementBlock)

    // A block is always a tree root: aParent is not used.
    explicit TkrSqlBlock(TkrSqlNode* aParent = nullptr);
    ~TkrSqlBlock() override;

    // --- Parameters -------------------------------------------------------------------------------------
    int32_t ParmCount = 0;  // parameter markers counted by the builder
    // "Error: Attempt to set parameter on non-parameterized query" without markers; the list is created
    // with ParmCount entries on first use; an index outside it is refused.
    void SetParameter(int32_t aIndex, const os::Variant& aValue, const TkrLocaleDescriptor* aLocale,
                      TkrFieldType aFieldType);
    // "Error: Attempt to get parameter on non-parameterized query" without markers or list.
    os::Variant GetParameter(int32_t aIndex) const;
    // The slots, empty before the first SetParameter.
    std::vector<TkrSqlParameterSlot>& ParmList() noexcept { return FParmList; }

    // --- Switches ---------------------------------------------------------------------------------------
    bool GetLogging() const override { return FLogging; }
    bool GetVerboseLogging() const override { return FVerboseLogging; }
    // On: a new log whose first line is "Engine version: %5.4f %s"; off: the log is freed.
    void SetLogging(bool aValue);
    // On: logging on too, and "Verbose=ON"; off leaves logging as it is.
    void SetVerboseLogging(bool aValue);
    void LogNormal(std::u16string_view aText) override;
    void LogVerbose(std::u16string_view aText) override;
    void Indent() override { ++FIndentation; }
    void Outdent() override {
        if (FIndentation > 0) --FIndentation;
    }
    // The log, nullptr while logging is off.
    TkrSqlLogList* LogList() const noexcept { return FLogList.get(); }
    // The #T number token, nullptr without #T.
    const TTokenRecord* TimeoutStr() const noexcept { return FTimeoutStr; }
    // The time-out in milliseconds #T gives (taken and range-checked by the builder).
    void SetTimeout(const TTokenRecord* aToken, uint32_t aMilliseconds) noexcept {
        FTimeoutStr = aToken;
        FTimeoutMs = aMilliseconds;
    }
    void AddSwitch(const TTokenRecord* aGroup, const TTokenRecord* aItem, const TTokenRecord* aValue);
    const std::vector<TkrSqlCustomSwitch>& Switches() const noexcept { return FSwitches; }
    // #F: a later switch of the same name (letter case ignored) overrides an earlier one.
    void SetFeatureSwitches(std::vector<std::pair<std::u16string, bool>> aSwitches) {
        FFeatureSwitches = std::move(aSwitches);
    }
    const std::vector<std::pair<std::u16string, bool>>& FeatureSwitches() const noexcept {
        return FFeatureSwitches;
    }
    // The switch's value, else aDefault; a value other than aDefault is logged (verbose).
    bool FeatureEnabled(std::u16string_view aFeatureName, bool aDefaultValue);

    // --- Owner and start time -------------------------------------------------------------------------
    TkrAbstractStatement* OwnerStatement() const noexcept { return FOwnerStatement; }
    // The proxy the owning statement's compiled text binds against (set by the statement object).
    void SetOwnerStatement(TkrAbstractStatement* aStatement, TkrSqlDatabaseProxy* aProxy) noexcept {
        FOwnerStatement = aStatement;
        FOwnerProxy = aProxy;
        FAutoCommitOnDDLOption.Forget();
        FNoProcessingOption.Forget();
    }
    TkrSqlDatabaseProxy* OwnerStatementProxy() const noexcept { return FOwnerProxy; }
    // When the last execution started, in local time (0 before the first); converted at the first read.
    os::DateTime StartDate() const { return os::DateOf(StartDateTime()); }
    os::DateTime StartDateTime() const { return FStartDateTime.Local(); }
    os::DateTime StartTime() const { return os::TimeOf(StartDateTime()); }
    // The last statement, nullptr for an empty text.
    TkrSqlRootNode* LastStatement() const noexcept {
        return FStatementList.empty() ? nullptr : FStatementList.back().get();
    }

    // --- Statement operations ---------------------------------------------------------------------------
    // Copies the statements only (switches, logging and parameters are not copied).
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // A temporary context on aDatabase; Database := aDatabase; binds every statement; simplifies again
    // when a view was bound. The context's clock is now, or aStartUnixMs (the start of the preparation
    // the binding belongs to).
    void BindDatabase(TkrSqlDatabaseProxy* aDatabase, const TkrLocaleDescriptor* aDefaultStringLiteralLocale);
    // aLocals, when given, are the locals of the text, defined in the binding's context.
    void BindDatabase(TkrSqlDatabaseProxy* aDatabase, const TkrLocaleDescriptor* aDefaultStringLiteralLocale,
                      int64_t aStartUnixMs, const TkrSqlLocalList* aLocals = nullptr);
    // The same in aContext, a new or renewed context on the block's database (its proxy), which the
    // binding leaves holding aLocals and marked BindingOnly; its clock is aStart.
    void BindDatabase(TkrSqlContext& aContext, const os::LazyLocalTime& aStart,
                      const TkrSqlLocalList* aLocals = nullptr);
    // Simplifies each statement until it answers no change; true when one changed. A call that changed
    // the statements leaves them settled when every statement's last no-change answer came after the last
    // change: the next call in the same context then answers false without walking them again.
    bool Simplify(TkrSqlContext* aContext) override;
    // Exactly one statement ("Stand-alone SQL statement expected" otherwise): its answer.
    TkrSqlTriStateBool EvaluateWhere(TkrSqlContext* aContext) override;
    os::Variant EvaluateFirst(TkrSqlContext* aContext) override;
    bool WhereIsValidFilterStatement() override;
    void BindWhere(TkrSqlContext* aContext) override;
    // Each statement's text followed by ";".
    std::u16string ToString() const override;
    // The fourth argument receives the rows affected and the fifth the records read.
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRowsAffected, int32_t& aRecordsRead) override;

  private:
    // Whether the calling thread holds the owner statement's session lock: then no other thread runs the
    // block meanwhile (each execution of the statement holds that lock).
    bool OwnerHeldByCaller() const;
    void ApplyOptionSwitches();
    void ApplyTimeout();
    // The owner statement's effective value of the option is "1" (aExactlyOne), else begins with
    // anything but "0".
    bool ReadOptionIsSet(TkrCachedOption& aOption, bool aExactlyOne);
    void CheckDDLBeforeRun();
    uint32_t RunTopLevel(TkrSqlContext& aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                         int32_t& aRowsAffected, int32_t& aRecordsRead, bool aAutoCommitDDL);

    std::vector<TkrSqlParameterSlot> FParmList;
    int32_t FIndentation = 0;
    bool FLogging = false;
    bool FVerboseLogging = false;
    std::vector<std::pair<std::u16string, bool>> FFeatureSwitches;
    std::unique_ptr<TkrSqlLogList> FLogList;
    // The start of the last execution: its first statement's "now".
    os::LazyLocalTime FStartDateTime;
    const TTokenRecord* FTimeoutStr = nullptr;
    uint32_t FTimeoutMs = 0;
    std::vector<TkrSqlCustomSwitch> FSwitches;
    TkrAbstractStatement* FOwnerStatement = nullptr;
    TkrSqlDatabaseProxy* FOwnerProxy = nullptr;
    // The options each execution reads, walked through the chain only after an option changed.
    TkrCachedOption FAutoCommitOnDDLOption{u"AUTOCOMMITONDDL"};
    TkrCachedOption FNoProcessingOption{u"NO_PROCESSING"};
};

}  // namespace kr
