#include "engine/sql/tree/sql_context.h"

#include <atomic>

#include "engine/foundation/assertions.h"
#include "engine/sql/tree/sql_node.h"

namespace kr {

namespace {
constexpr std::u16string_view kUnit = u"krsqlBase";
std::atomic<int32_t> gLastContextID{0};
std::atomic<int32_t> gLastGeneration{0};
}  // namespace

void TkrSqlExecScope::Continue() {
    if (FScopeType != estLoop) throw EkrInternalSQLException(u"Continue is not allowed here");
    FPC = FEndPC;
}

TkrSqlContext::TkrSqlContext(TkrSqlDatabaseProxy* aDatabase, os::DateTime aStartDateTime,
                             const TkrLocaleDescriptor* aDefaultStringLiteralLocale)
    : ContextID(gLastContextID.fetch_add(1, std::memory_order_relaxed) + 1),
      FDataBase(aDatabase),
      FStartDateTime(aStartDateTime),
      FDefaultStringLiteralLocale(aDefaultStringLiteralLocale) {}

void TkrSqlContext::IncGeneration() noexcept {
    Generation = gLastGeneration.fetch_add(1, std::memory_order_relaxed) + 1;
}

TkrSqlExecScope& TkrSqlContext::Innermost() const {
    if (FExecScopesTail == nullptr) krAssertionFailure(kUnit, __LINE__);
    return *FExecScopesTail;
}

void TkrSqlContext::PushExecScope(TkrSqlExecScope& aScope) {
    IncGeneration();
    aScope.esPrev = FExecScopesTail;
    FExecScopesTail = &aScope;
}

TkrSqlExecScope& TkrSqlContext::PopExecScope() {
    IncGeneration();
    TkrSqlExecScope& scope = Innermost();
    FExecScopesTail = scope.esPrev;
    scope.esPrev = nullptr;
    return scope;
}

bool TkrSqlContext::Next() {
    IncGeneration();
    return Innermost().Next();
}

int32_t TkrSqlContext::PC() const { return Innermost().FPC; }

void TkrSqlContext::SetEndPC(int32_t aEndPC) { Innermost().FEndPC = aEndPC; }

bool TkrSqlContext::Done() {
    IncGeneration();
    return Innermost().Done();
}

bool TkrSqlContext::BreakCalled() const { return Innermost().FBreakCalled; }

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
    for (TkrSqlExecScope* scope = FExecScopesTail; scope != loop; scope = scope->esPrev) scope->Break();
    loop->Continue();
}

void TkrSqlContext::Return() {
    IncGeneration();
    for (TkrSqlExecScope* scope = FExecScopesTail; scope != nullptr; scope = scope->esPrev) {
        scope->Break();
        if (scope->FScopeType == estMainBlock) return;
    }
    throw EkrInternalSQLException(u"RETURN may not appear outside loops");
}

}  // namespace kr
