#pragma once
// The state of one execution of a compiled SQL text or stored routine: the database, the stack of
// execution scopes that drives procedural control flow (statement lists, loops, LEAVE, ITERATE, RETURN),
// the start time that date and time functions see, the counters of the last statement, the exception a
// CATCH handler deals with, the trigger action, and the two hooks through which a filter or calculated
// column supplies columns the SQL tree does not know.
//
// Scopes are records owned by the code that pushes them (normally a local of the executing statement),
// pushed and popped strictly nested. Every change of execution position draws a new Generation, unique in
// the process; ContextID is unique too, from numbers of its own: nodes that cache a result keep the context,
// its ContextID, Generation and RecordsRead, and reuse the cache only while all four are unchanged.
//
// A context is used by one thread.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/field_types.h"
#include "engine/foundation/objects.h"
#include "engine/sql/tree/sql_locals.h"
#include "platform/date_time.h"
#include "platform/variant.h"

namespace kr {

class TkrAbstractCursor;
class TkrSqlDatabaseProxy;
class TkrLocaleDescriptor;

enum TkrSqlExecScopeType : uint8_t { estMainBlock, estBlock, estLoop };
enum TkrSqlTriggerAction : uint8_t { taNone, taInserting, taUpdating, taDeleting };

// One execution scope: a program counter running up to an end counter.
struct TkrSqlExecScope {
    TkrSqlExecScope* esPrev = nullptr;  // the enclosing scope
    int32_t FPC = -1;
    int32_t FEndPC = -1;
    TkrSqlExecScopeType FScopeType = estBlock;
    bool FBreakCalled = false;

    explicit TkrSqlExecScope(TkrSqlExecScopeType aScopeType) noexcept : FScopeType(aScopeType) {}
    // Counters to -1, break flag cleared.
    void Reset() noexcept {
        FPC = -1;
        FEndPC = -1;
        FBreakCalled = false;
    }
    // Advances the counter; true while it is below the end.
    bool Next() noexcept { return ++FPC < FEndPC; }
    bool Done() const noexcept { return FPC >= FEndPC; }
    void Break() noexcept {
        FPC = FEndPC;
        FBreakCalled = true;
    }
    // Ends the current pass of a loop with the break flag clear; any other scope raises "Continue is not
    // allowed here".
    void Continue();
};
using PkrSqlExecScope = TkrSqlExecScope*;

// Answers the index of a column the SQL tree does not know, filling its type, size, decimals and locale;
// -1 when unknown.
using TkrSqlExternalColumnResolver =
    std::function<int32_t(std::u16string_view aColumnName, TkrFieldType& aColType, int32_t& aColSize,
                          int32_t& aColDec, const TkrLocaleDescriptor*& aColLocaleDesc)>;
// The current value of the column with that index.
using TkrSqlExternalColumnGetter = std::function<os::Variant(int32_t aIndex)>;

class TkrSqlContext : public TkrObject {
  public:
    // ContextID := a number no other context of the process has (the thread's next from its block).
    TkrSqlContext(TkrSqlDatabaseProxy* aDatabase, os::DateTime aStartDateTime,
                  const TkrLocaleDescriptor* aDefaultStringLiteralLocale);
    // Its locals point into it.
    TkrSqlContext(const TkrSqlContext&) = delete;
    TkrSqlContext& operator=(const TkrSqlContext&) = delete;
    // Makes this context what a new one of these arguments (start 0) would be, a new ContextID included:
    // a statement keeps one for its executions instead of building and tearing down one each time.
    void Renew(TkrSqlDatabaseProxy* aDatabase, const TkrLocaleDescriptor* aDefaultStringLiteralLocale);

    TkrSqlDatabaseProxy* DatabaseProxy() const noexcept { return FDataBase; }
    // The start in local time; a start set as an instant is converted at the first read.
    os::DateTime StartDateTime() const { return FStartDateTime.Local(); }
    // StartDateTime := now, the clock read where the statement first asks (every later read within the
    // statement answers the same); called before each statement that a block runs.
    void UpdateTime() noexcept { FStartDateTime.SetNowAtFirstRead(); }
    void SetStartDateTime(os::DateTime aNow) noexcept { FStartDateTime.SetLocal(aNow); }
    // The start as an instant (os::NowUnixMs), shown as local time only when read.
    void SetStartInstant(int64_t aUnixMs) noexcept { FStartDateTime.SetInstant(aUnixMs); }
    const os::LazyLocalTime& StartMoment() const noexcept { return FStartDateTime; }
    void SetStartMoment(const os::LazyLocalTime& aMoment) noexcept { FStartDateTime = aMoment; }
    const TkrLocaleDescriptor* DefaultStringLiteralLocale() const noexcept {
        return FDefaultStringLiteralLocale;
    }

    // --- Local variables (names compare without regard to ASCII letter case) ----------------------------
    // Declares the locals of the execution, aList's names and definitions (the definitions are kept, not
    // owned), each set to its default; the two join switches "$SQL$NO_HASH_JOIN" and "$SQL$NO_MERGE_JOIN"
    // (32-bit integers), which every context holds, go back to NULL. A name twice: the first one counts.
    void DefineLocals(const TkrSqlLocalList& aList);
    // Whether locals beyond the join switches are defined.
    bool HasLocals() const noexcept { return !FLocals.empty(); }
    // The value slot of a local, nullptr when unknown; aDef receives its definition.
    os::Variant* LookUpLocal(std::u16string_view aName, const TkrSqlParmDef** aDef = nullptr);
    // The local's position, -1 when unknown.
    int32_t LookUpLocalIndex(std::u16string_view aName) const;
    // The locale stored with the local's value, nullptr when unknown.
    const TkrLocaleDescriptor* LookUpLocalLocaleDesc(std::u16string_view aName) const;
    // "Error in TkrSqlContext.GetValue - local variable %s not found" when unknown.
    os::Variant GetValue(std::u16string_view aName) const;
    // NULL when unknown.
    os::Variant TryGetValue(std::u16string_view aName) const;
    // "Error in TkrSqlContext.SetValue - local variable %s not found" when unknown.
    void SetValue(std::u16string_view aName, const os::Variant& aValue, const TkrLocaleDescriptor* aLocale);
    // Empties the local, then assigns the default of its definition (the same error when unknown).
    void SetToDefault(std::u16string_view aName);

    // --- Execution scopes (each operation on the innermost scope is an internal assertion without one)
    // True while a scope is pushed.
    bool HasExecScope() const noexcept { return FExecScopesTail != nullptr; }
    // Makes aScope the innermost scope.
    void PushExecScope(TkrSqlExecScope& aScope);
    // Unlinks the innermost scope and answers it.
    TkrSqlExecScope& PopExecScope();
    bool Next();
    int32_t PC() const;
    void SetEndPC(int32_t aEndPC);
    bool Done();
    bool BreakCalled() const;
    // LEAVE: breaks every scope up to and including the innermost loop; "BREAK may not appear outside
    // loops" without one.
    void Break();
    // ITERATE: breaks the scopes inside the innermost loop and ends the loop's pass; "CONTINUE may not
    // appear outside loops" without one.
    void Continue();
    // RETURN: breaks every scope up to and including the routine's main block; without one it raises
    // "RETURN may not appear outside loops" (the text peers know).
    void Return();
    // Generation := the next value of the second process-wide counter.
    void IncGeneration() noexcept;
    // RecordsRead := a value this context has not given out before. Query execution calls it for every
    // row combination and every group that it hands on, so that a result cached for one row is never
    // taken for another's.
    void StampNewRow() noexcept { RecordsRead = FLastRowStamp = std::max(FLastRowStamp, RecordsRead) + 1; }

    // --- Counters and state ----------------------------------------------------------------------------
    int32_t RowsAffected() const noexcept { return FRowsAffected; }
    void SetRowsAffected(int32_t aValue) noexcept { FRowsAffected = aValue; }
    int32_t RowsRead() const noexcept { return FRowsRead; }
    void SetRowsRead(int32_t aValue) noexcept { FRowsRead = aValue; }
    uint32_t ExceptionErrorCode() const noexcept { return FExceptionErrorCode; }
    void SetExceptionErrorCode(uint32_t aCode) noexcept {
        FExceptionErrorCode = aCode;
        FMoreToRenew = true;
    }
    const std::u16string& ExceptionMessage() const noexcept { return FExceptionMessage; }
    void SetExceptionMessage(std::u16string_view aMessage) {
        FMoreToRenew = true;
        FExceptionMessage = aMessage;
    }
    TkrSqlTriggerAction TriggerAction() const noexcept { return FTriggerAction; }
    void SetTriggerAction(TkrSqlTriggerAction aAction) noexcept {
        FTriggerAction = aAction;
        FMoreToRenew = true;
    }
    bool IsSqlFilter() const noexcept { return FIsSqlFilter; }
    void SetIsSqlFilter(bool aValue) noexcept {
        FIsSqlFilter = aValue;
        FMoreToRenew = true;
    }
    const TkrSqlExternalColumnResolver& ExternalColumnResolver() const noexcept {
        return FExternalColumnResolver;
    }
    void SetExternalColumnResolver(TkrSqlExternalColumnResolver aHook) {
        FMoreToRenew = true;
        FExternalColumnResolver = std::move(aHook);
    }
    // The tables the columns supplied from outside belong to, by name or alias: a column qualified with
    // any other name is not one of them. Without names only unqualified columns are supplied, with
    // std::nullopt columns of any qualifier.
    void SetExternalColumnTables(std::optional<std::vector<std::u16string>> aNames) {
        FMoreToRenew = true;
        FExternalColumnTables = std::move(aNames);
    }
    // Whether a column of that qualifier (quoted or not; empty is none) may be supplied from outside.
    bool IsExternalColumnTable(std::u16string_view aQualifier) const noexcept;
    const TkrSqlExternalColumnGetter& ExternalColumnGetter() const noexcept { return FExternalColumnGetter; }
    void SetExternalColumnGetter(TkrSqlExternalColumnGetter aHook) {
        FMoreToRenew = true;
        FExternalColumnGetter = std::move(aHook);
    }

    bool AllowNull = false;                    // callers accept NULL arguments while asking their type
    const uint8_t* fIteratorValues = nullptr;  // record buffer of the row iterator (set by query execution)
    void* fIteratorData = nullptr;             // data of that iterator
    int32_t FetchStatus = -1;                  // status of the last FETCH of a cursor variable
    bool ExecDirect = false;                   // copied from the statement object
    bool PadValues = true;                     // pad fixed-length string values
    bool BindingOnly = false;                  // a text is bound before it runs: no rows are to be read
    int32_t ContextID;                         // changed only by Renew
    int32_t Generation = 0;
    int64_t RecordsRead = 0;  // the stamp of the current row (see StampNewRow)
    // The cursor a statement last handed out as a live result; every statement that hands out a cursor
    // sets it (nullptr for a copy), so the execute reply says what the client's cursor really is.
    TkrAbstractCursor* LiveResultCursor = nullptr;

  private:
    int64_t FLastRowStamp = 0;
    struct TLocal {
        std::u16string_view Name;  // the definition's own name, else one of FNames
        const TkrSqlParmDef* Def;
        os::Variant Value;
        const TkrLocaleDescriptor* Locale;
    };
    TkrSqlExecScope& Innermost() const;
    const TLocal* FindLocal(std::u16string_view aName) const;
    TLocal& NeedLocal(std::u16string_view aName, std::u16string_view aOperation);
    // Empties the local, then gives it its definition's default.
    void AssignDefault(TLocal& aLocal);
    // The two join switches, reset to NULL.
    void ResetJoinSwitches() noexcept;
    // What Renew resets only after FMoreToRenew was set.
    void RenewRarelySet();

    std::vector<TLocal> FLocals;  // the defined locals, sorted by name
    // Names of defined locals that differ from their definitions' (reserved in advance: never moved).
    std::vector<std::u16string> FNames;
    // Every context holds them, after the defined locals (which win over a switch of the same name).
    static const TkrSqlParmDefInternal kJoinSwitchDefs[2];
    TLocal FJoinSwitches[2] = {
        {kJoinSwitchDefs[0].FNameStr, &kJoinSwitchDefs[0], os::Variant::Null(), nullptr},
        {kJoinSwitchDefs[1].FNameStr, &kJoinSwitchDefs[1], os::Variant::Null(), nullptr}};

    TkrSqlDatabaseProxy* FDataBase;
    uint32_t FExceptionErrorCode = 0;
    std::u16string FExceptionMessage;
    TkrSqlExecScope* FExecScopesTail = nullptr;
    TkrSqlExternalColumnResolver FExternalColumnResolver;
    TkrSqlExternalColumnGetter FExternalColumnGetter;
    std::optional<std::vector<std::u16string>> FExternalColumnTables{std::in_place};
    TkrSqlTriggerAction FTriggerAction = taNone;
    os::LazyLocalTime FStartDateTime;
    int32_t FRowsAffected = 0;
    int32_t FRowsRead = 0;
    bool FIsSqlFilter = false;
    const TkrLocaleDescriptor* FDefaultStringLiteralLocale;
    // Set by every write of the locals, the join switches, the exception code and message, the trigger
    // action, the filter flag and the external columns (none of which a plain statement writes), so that
    // Renew resets them only when one may differ from a new context's.
    bool FMoreToRenew = false;
};

}  // namespace kr
