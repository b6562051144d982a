/*
 * Hands out the numbers that mark cached results as stale, resets a context for reuse, fills and
 * finds local variables, and moves the stack of execution scopes. krCollectSqlLocals gathers
 * declarations into a list of the form DefineLocals takes; DefineLocals turns such a list into a
 * sorted table, which FindLocal searches ahead of the join switches. Control flow is cooperative:
 * Break, Continue and Return only move counters and set flags on linked scopes, and the code that
 * pushed a scope notices at its following Next or BreakCalled and pops it. Writes to rarely used
 * state set FMoreToRenew, without which Renew leaves that state alone.
 */
#include "engine/sql/tree/sql_context.h"

#include <algorithm>
#include <atomic>

#include "engine/foundation/assertions.h"
#include "engine/sql/tree/sql_node.h"
#include "engine/sql/tree/sql_root_node.h"
#include "platform/guid.h"

namespace kr {

namespace {
constexpr std::u16string_view kUnit = u"krsqlBase";

// ContextIDs and Generations are compared only for equality, so each thread draws them from blocks of
// its own that it takes from a process-wide counter: one atomic step per block, not per number.
constexpr uint32_t kIdBlockSize = 1024;

// Next is the number to hand out, End the first one past the block. Equal values mean used up, so
// the zeros of a new thread make its first draw fetch a block.
struct TIdBlock {
    uint32_t Next = 0;
    uint32_t End = 0;
};

std::atomic<uint32_t> gLastContextID{0};
std::atomic<uint32_t> gLastGeneration{0};
thread_local TIdBlock tContextIDs;
thread_local TIdBlock tGenerations;

// The first block from a counter at 0 has Next = 1 and End = 1025 and yields 1 to 1024; the thread
// that fetches after it starts at 1025. Starting at 1 keeps the first numbers apart from the
// Generation 0 of a new context. Relaxed order is enough because only the addition must be atomic;
// no other data is published through the counter.
int32_t DrawId(std::atomic<uint32_t>& aCounter, TIdBlock& aBlock) noexcept {
    if (aBlock.Next == aBlock.End) {
        aBlock.Next = aCounter.fetch_add(kIdBlockSize, std::memory_order_relaxed) + 1;
        aBlock.End = aBlock.Next + kIdBlockSize;
    }
    return static_cast<int32_t>(aBlock.Next++);
}

}  // namespace

void TkrSqlExecScope::Continue() {
    if (FScopeType != estLoop) throw EkrInternalSQLException(u"Continue is not allowed here");
    FPC = FEndPC;
}

TkrSqlContext::TkrSqlContext(TkrSqlDatabaseProxy* aDatabase, os::DateTime aStartDateTime,
                             const TkrLocaleDescriptor* aDefaultStringLiteralLocale)
    : ContextID(DrawId(gLastContextID, tContextIDs)),
      FDataBase(aDatabase),
      FStartDateTime(aStartDateTime),
      FDefaultStringLiteralLocale(aDefaultStringLiteralLocale) {}

// A member added to the class needs its reset here, or in RenewRarelySet if each of its writers
// sets FMoreToRenew.
void TkrSqlContext::Renew(TkrSqlDatabaseProxy* aDatabase,
                          const TkrLocaleDescriptor* aDefaultStringLiteralLocale) {
    // Every member as the constructor leaves it; the containers keep their memory.
    AllowNull = false;
    fIteratorValues = nullptr;
    fIteratorData = nullptr;
    FetchStatus = -1;
    ExecDirect = false;
    PadValues = true;
    BindingOnly = false;
    ContextID = DrawId(gLastContextID, tContextIDs);
    // Generation and the row stamps start over and so repeat values of the previous execution; the
    // new ContextID is what tells the two apart for a cache.
    Generation = 0;
    RecordsRead = 0;
    LiveResultCursor = nullptr;
    FLastRowStamp = 0;
    FDataBase = aDatabase;
    // The scopes belong to the code that pushed them, so the stack is only forgotten: nothing is
    // popped and their esPrev links stay as they are.
    FExecScopesTail = nullptr;
    FStartDateTime = os::LazyLocalTime(0);
    FRowsAffected = 0;
    FRowsRead = 0;
    FDefaultStringLiteralLocale = aDefaultStringLiteralLocale;
    if (FMoreToRenew) RenewRarelySet();
}

void TkrSqlContext::RenewRarelySet() {
    if (!FLocals.empty() || !FNames.empty()) {
        FLocals.clear();
        FNames.clear();
    }
    ResetJoinSwitches();
    FExceptionErrorCode = 0;
    FExceptionMessage.clear();
    if (FExternalColumnResolver) FExternalColumnResolver = nullptr;
    if (FExternalColumnGetter) FExternalColumnGetter = nullptr;
    // Both other states must go back to an empty list: std::nullopt accepts any qualifier, and a
    // filled list accepts its own names.
    if (!FExternalColumnTables.has_value() || !FExternalColumnTables->empty())
        FExternalColumnTables.emplace();
    FTriggerAction = taNone;
    FIsSqlFilter = false;
    FMoreToRenew = false;
}

// The join switches: one definition each for the process, read-only.
const TkrSqlParmDefInternal TkrSqlContext::kJoinSwitchDefs[2] = {
    {u"$SQL$NO_HASH_JOIN", krtInt32, 0, 0, u"", 0, u"", 0, pmInOut, dtNull, os::Variant::Null()},
    {u"$SQL$NO_MERGE_JOIN", krtInt32, 0, 0, u"", 0, u"", 0, pmInOut, dtNull, os::Variant::Null()}};

void TkrSqlContext::ResetJoinSwitches() noexcept {
    for (TLocal& local : FJoinSwitches) {
        // Name and Def stay, so the switches can still be found. The locale is cleared even beside
        // a NULL value, since SetValue can store one with NULL.
        if (!local.Value.IsNull()) local.Value = os::Variant::Null();
        local.Locale = nullptr;
    }
}

void TkrSqlContext::DefineLocals(const TkrSqlLocalList& aList) {
    FMoreToRenew = true;
    FLocals.clear();
    FNames.clear();
    ResetJoinSwitches();
    if (aList.empty()) return;
    // The comparison is exact, unlike the lookups: a name that differs from its definition's only
    // in letter case gets its own copy, as does one without a definition.
    const auto ownName = [](const std::u16string& aName, const TkrSqlParmDef* aDef) {
        return aDef != nullptr && aDef->FNameStr == aName;
    };
    size_t copies = 0;
    for (const auto& [name, def] : aList) copies += ownName(name, def) ? 0 : 1;
    // FLocals holds views into these strings. Growth beyond the reserved size would move the
    // string objects, and short texts stored inside them, leaving the views dangling; hence the
    // count beforehand.
    FNames.reserve(copies);
    FLocals.reserve(aList.size());
    for (const auto& [name, def] : aList) {
        std::u16string_view stored =
            def != nullptr ? std::u16string_view(def->FNameStr) : std::u16string_view();
        if (!ownName(name, def)) stored = FNames.emplace_back(name);
        // Kept sorted as it grows; an equal name goes after the ones before it (the first one wins).
        auto at = std::upper_bound(FLocals.begin(), FLocals.end(), stored,
                                   [](std::u16string_view aKey, const TLocal& aLocal) {
                                       return CompareTextAscii(aKey, aLocal.Name) < 0;
                                   });
        FLocals.insert(at, TLocal{stored, def, os::Variant::Null(), nullptr});
    }
    for (TLocal& local : FLocals) AssignDefault(local);
}

// The result is sorted with one entry per name, ignoring ASCII case. Entries of aList win over
// declarations in the tree, and among declarations the first one visited wins. The list only
// points at the definitions, so they must outlive it and each context it is given to.
TkrSqlLocalList krCollectSqlLocals(TkrSqlNode& aRoot, TkrSqlLocalList aList) {
    const auto byName = [](const std::pair<std::u16string, TkrSqlParmDef*>& aEntry,
                           std::u16string_view aKey) { return CompareTextAscii(aEntry.first, aKey) < 0; };
    // The sort must be stable: std::unique keeps the first of equal names, which is then the one
    // that came first in the caller's list.
    std::stable_sort(aList.begin(), aList.end(),
                     [](const auto& aA, const auto& aB) { return CompareTextAscii(aA.first, aB.first) < 0; });
    aList.erase(std::unique(aList.begin(), aList.end(),
                            [](const auto& aA, const auto& aB) { return SameTextAscii(aA.first, aB.first); }),
                aList.end());
    aRoot.Traverse(
        [&](TkrSqlNode& aNode, void*) {
            // Only statements declare: the other nodes are passed by at once.
            if (!aNode.Is<TkrSqlRootNode>()) return;
            const TkrSqlLocalDeclarer* declarer = static_cast<TkrSqlRootNode&>(aNode).LocalDeclarer();
            if (declarer == nullptr) return;
            for (int32_t i = 0; i < declarer->DeclaredLocalCount(); ++i) {
                TkrSqlParmDef& def = declarer->DeclaredLocal(i);
                // Inserting at the lower bound keeps the list sorted, which the search for the
                // next declaration relies on.
                auto at = std::lower_bound(aList.begin(), aList.end(), def.FNameStr, byName);
                if (at != aList.end() && SameTextAscii(at->first, def.FNameStr)) continue;
                aList.insert(at, {def.FNameStr, &def});
            }
        },
        nullptr, false);
    return aList;
}

// Needs FLocals in CompareTextAscii order. Of equal names the lower bound is the first, and a
// defined local hides a switch because the switches are tried last. The pointer holds until the
// locals are defined again or renewed.
const TkrSqlContext::TLocal* TkrSqlContext::FindLocal(std::u16string_view aName) const {
    auto it = std::lower_bound(FLocals.begin(), FLocals.end(), aName,
                               [](const TLocal& aLocal, std::u16string_view aKey) {
                                   return CompareTextAscii(aLocal.Name, aKey) < 0;
                               });
    if (it != FLocals.end() && SameTextAscii(it->Name, aName)) return &*it;
    for (const TLocal& local : FJoinSwitches)
        if (SameTextAscii(local.Name, aName)) return &local;
    return nullptr;
}

TkrSqlContext::TLocal& TkrSqlContext::NeedLocal(std::u16string_view aName, std::u16string_view aOperation) {
    const TLocal* local = FindLocal(aName);
    if (local == nullptr)
        throw EkrInternalSQLException(u"Error in TkrSqlContext.%s - local variable %s not found",
                                      {aOperation, aName});
    FMoreToRenew = true;
    return const_cast<TLocal&>(*local);
}

os::Variant* TkrSqlContext::LookUpLocal(std::u16string_view aName, const TkrSqlParmDef** aDef) {
    auto* local = const_cast<TLocal*>(FindLocal(aName));
    if (local != nullptr) FMoreToRenew = true;  // the caller may write the value
    if (aDef != nullptr) *aDef = local == nullptr ? nullptr : local->Def;
    return local == nullptr ? nullptr : &local->Value;
}

// Switches are numbered after the defined locals: with 5 locals they are at 5 and 6. Positions
// therefore change with each new set of locals.
int32_t TkrSqlContext::LookUpLocalIndex(std::u16string_view aName) const {
    const TLocal* local = FindLocal(aName);
    if (local == nullptr) return -1;
    if (local >= FJoinSwitches && local < FJoinSwitches + std::size(FJoinSwitches))
        return static_cast<int32_t>(FLocals.size() + static_cast<size_t>(local - FJoinSwitches));
    return static_cast<int32_t>(local - FLocals.data());
}

// A null result does not prove the name unknown: a known local may have no locale.
const TkrLocaleDescriptor* TkrSqlContext::LookUpLocalLocaleDesc(std::u16string_view aName) const {
    const TLocal* local = FindLocal(aName);
    return local == nullptr ? nullptr : local->Locale;
}

os::Variant TkrSqlContext::GetValue(std::u16string_view aName) const {
    const TLocal* local = FindLocal(aName);
    if (local == nullptr)
        throw EkrInternalSQLException(u"Error in TkrSqlContext.GetValue - local variable %s not found",
                                      {aName});
    return local->Value;
}

os::Variant TkrSqlContext::TryGetValue(std::u16string_view aName) const {
    const TLocal* local = FindLocal(aName);
    return local == nullptr ? os::Variant::Null() : local->Value;
}

// The value is stored as given, with no conversion to the type in the definition.
void TkrSqlContext::SetValue(std::u16string_view aName, const os::Variant& aValue,
                             const TkrLocaleDescriptor* aLocale) {
    TLocal& local = NeedLocal(aName, u"SetValue");
    local.Value = aValue;
    local.Locale = aLocale;
}

void TkrSqlContext::SetToDefault(std::u16string_view aName) { AssignDefault(NeedLocal(aName, u"SetValue")); }

// Clearing first means that a missing definition, or a default that assigns nothing, leaves NULL.
// Date and time defaults derive from the statement's start rather than a clock reading of their
// own, so they agree with each other; a GUID is created anew at each assignment.
void TkrSqlContext::AssignDefault(TLocal& aLocal) {
    aLocal.Value = os::Variant::Null();
    aLocal.Locale = nullptr;
    if (aLocal.Def == nullptr) return;
    switch (aLocal.Def->FDefaultType) {
        case dtNull:
        case dtEmpty:
        case dtCurrentUser:  // stays empty: read as NULL
            break;
        case dtLiteral:
            aLocal.Value = aLocal.Def->FDefaultValue;
            break;
        case dtDate:
            aLocal.Value = os::Variant::FromDate(os::DateOf(StartDateTime()));
            break;
        case dtTime:
            aLocal.Value = os::Variant::FromDate(os::TimeOf(StartDateTime()));
            break;
        case dtDateTime:
            aLocal.Value = os::Variant::FromDate(StartDateTime());
            break;
        case dtNewGuid:
            aLocal.Value = os::Variant::FromOleStr(os::Guid::Create().ToString());
            break;
    }
}

void TkrSqlContext::IncGeneration() noexcept { Generation = DrawId(gLastGeneration, tGenerations); }

TkrSqlExecScope& TkrSqlContext::Innermost() const {
    if (FExecScopesTail == nullptr) krAssertionFailure(kUnit, __LINE__);
    return *FExecScopesTail;
}

// The scope is linked by address and its counters are not touched, so it must be fresh or Reset
// and stay alive until popped.
void TkrSqlContext::PushExecScope(TkrSqlExecScope& aScope) {
    IncGeneration();
    aScope.esPrev = FExecScopesTail;
    FExecScopesTail = &aScope;
}

TkrSqlExecScope& TkrSqlContext::PopExecScope() {
    IncGeneration();
    TkrSqlExecScope& scope = Innermost();
    FExecScopesTail = scope.esPrev;
    // The caller gets the scope unlinked but with its counters and break flag intact.
    scope.esPrev = nullptr;
    return scope;
}

bool TkrSqlContext::Next() {
    IncGeneration();
    return Innermost().Next();
}

int32_t TkrSqlContext::PC() const { return Innermost().FPC; }

// Must follow the push and precede the first Next: a fresh scope ends at -1, so Next would step to
// 0 and answer false. With an end of 3 the positions are 0, 1 and 2.
void TkrSqlContext::SetEndPC(int32_t aEndPC) { Innermost().FEndPC = aEndPC; }

// Draws a Generation although the position stays, so results cached before the call are not reused
// after it.
bool TkrSqlContext::Done() {
    IncGeneration();
    return Innermost().Done();
}

// To be read before the pop; afterwards it would answer for the enclosing scope.
bool TkrSqlContext::BreakCalled() const { return Innermost().FBreakCalled; }

// Scopes are marked during the walk, so without a loop all of them are already broken when the
// exception is raised. Continue looks for the loop first and then changes nothing.
void TkrSqlContext::Break() {
    IncGeneration();
    for (TkrSqlExecScope* scope = FExecScopesTail; scope != nullptr; scope = scope->esPrev) {
        scope->Break();
        if (scope->FScopeType == estLoop) return;
    }
    throw EkrInternalSQLException(u"BREAK may not appear outside loops");
}

void TkrSqlContext::Continue() {
    IncGeneration();
    TkrSqlExecScope* loop = FExecScopesTail;
    while (loop != nullptr && loop->FScopeType != estLoop) loop = loop->esPrev;
    if (loop == nullptr) throw EkrInternalSQLException(u"CONTINUE may not appear outside loops");
    // Inner scopes get the break flag, the loop does not, and that difference lets the loop's code
    // start another pass. In a block of 3 statements, a call at position 1 sets FPC to 3; Next
    // makes it 4 and answers false.
    for (TkrSqlExecScope* scope = FExecScopesTail; scope != loop; scope = scope->esPrev) scope->Break();
    loop->Continue();
}

// Loops on the way are flagged too, so they start no further pass. The walk stops at the nearest
// main block, leaving scopes outside it running.
void TkrSqlContext::Return() {
    IncGeneration();
    for (TkrSqlExecScope* scope = FExecScopesTail; scope != nullptr; scope = scope->esPrev) {
        scope->Break();
        if (scope->FScopeType == estMainBlock) return;
    }
    throw EkrInternalSQLException(u"RETURN may not appear outside loops");
}

bool TkrSqlContext::IsExternalColumnTable(std::u16string_view aQualifier) const noexcept {
    // An empty list differs from std::nullopt: it falls through to the search and rejects every
    // non-empty qualifier.
    if (aQualifier.empty() || !FExternalColumnTables) return true;
    // Quotes are removed from the qualifier only; the listed names are compared as stored.
    const std::u16string_view name = RemoveEnclosingQuotes(aQualifier);
    return std::any_of(FExternalColumnTables->begin(), FExternalColumnTables->end(),
                       [&](const std::u16string& aTable) { return SameTextAscii(aTable, name); });
}

}  // namespace kr
