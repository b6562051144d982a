#include "engine/sql/query/sql_subqueries.h"

#include <cstring>
#include <mutex>
#include <unordered_set>

#include "engine/foundation/assertions.h"
#include "engine/sql/expr/aggregates.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/scalar_functions.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_joins.h"
#include "engine/sql/query/sql_row_range.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/query/sql_set_operations.h"
#include "engine/sql/routines/routine_model.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_field_ref.h"
#include "engine/sql/tree/sql_node_copies.h"
#include "engine/storage/deadline.h"

namespace kr {

namespace {

void TraverseNested(TkrSqlNode* aNode, const TkrSqlCallback& aCallback, void* aUserData,
                    bool aIncludeNested) {
    if (aNode != nullptr) aNode->Traverse(aCallback, aUserData, aIncludeNested);
}

// Whether the statement around aSelect only reads while it runs: every statement node up to the block is
// a query (krIsQueryNode) and no SELECT of them writes a table; an INSERT, UPDATE, DELETE, a routine or a
// definition could change what a sub-query reads between two outer rows.
bool OnlyQueriesAround(const TkrSqlSELECT& aSelect) {
    for (const TkrSqlNode* up = aSelect.Parent(); up != nullptr; up = up->Parent()) {
        if (up->Is<TkrSqlBlock>()) return true;
        if (!up->Is<TkrSqlRootNode>()) continue;
        if (!krIsQueryNode(*up)) return false;
        if (up->Is<TkrSqlSELECT>() && !static_cast<const TkrSqlSELECT*>(up)->FTargetTable.Get().empty())
            return false;
    }
    return false;  // a query compiled on its own: what runs it is not known
}

// Appends aValue to an answer key, exactly (its type and its value); false for a type that is not keyed.
bool AppendKeyValue(std::u16string& aKey, const os::Variant& aValue) {
    aKey += static_cast<char16_t>(aValue.Type() + 1);
    if (aValue.IsEmptyOrNull()) return true;
    const auto appendBits = [&](uint64_t aBits) {
        const char16_t parts[4] = {
            static_cast<char16_t>(aBits & 0xFFFF), static_cast<char16_t>((aBits >> 16) & 0xFFFF),
            static_cast<char16_t>((aBits >> 32) & 0xFFFF), static_cast<char16_t>(aBits >> 48)};
        aKey.append(parts, 4);
    };
    if (aValue.IsOrdinal()) {
        appendBits(static_cast<uint64_t>(aValue.AsInt64()));
        return true;
    }
    if (aValue.Type() == os::varDouble) {
        const double real = aValue.AsDouble();
        uint64_t bits = 0;
        std::memcpy(&bits, &real, sizeof bits);
        appendBits(bits);
        return true;
    }
    if (aValue.IsString()) {
        const std::u16string text = aValue.AsString();
        appendBits(text.size());
        aKey += text;
        return true;
    }
    return false;
}

}  // namespace

void TkrSqlSELECT::CheckAnswerMemo(TkrSqlContext* aContext) {
    TAnswerMemo& memo = FAnswerMemo;
    memo.Outer.clear();
    memo.Answers.clear();
    memo.Usable = false;
    if (!OnlyQueriesAround(*this)) return;
    std::vector<const TkrSqlTableProxy*> own;
    std::vector<TkrSqlFieldRef*> references;
    bool usable = true;
    Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (aNode.Is<TkrSqlTableRef>()) own.push_back(static_cast<TkrSqlTableRef&>(aNode).Table());
            if (aNode.Is<TkrSqlFieldRef>()) references.push_back(&static_cast<TkrSqlFieldRef&>(aNode));
            // Row numbers differ from one run to the next.
            if (aNode.Is<TkrSqlsfSystemRow>()) usable = false;
        },
        nullptr, true);
    for (TkrSqlFieldRef* reference : references) {
        if (!usable) return;
        // An unqualified * (EXISTS (SELECT * ...)) stands for this query's own columns: it reads nothing of
        // the outer rows, whether or not the binding expanded it.
        const TkrSqlAbstractFunc* function = reference->FunctionRef();
        if (function == nullptr && reference->ExternalIndex() < 0 && reference->FieldNameStr().empty() &&
            reference->TableNameStr().empty())
            continue;
        // A value from outside the statement, a routine or a function with answers of its own each call
        // (RAND) leaves the answers to each run.
        if (!reference->TypeKnown() || reference->ExternalIndex() >= 0 ||
            (function != nullptr && (function->Is<TkrSqlRoutineFunc>() || !function->IsDeterministic())))
            return;
        if (function != nullptr) continue;
        TkrSqlFieldProxy* field = reference->GetField(aContext, false);
        if (field == nullptr) {
            if (reference->FieldNameStr().empty()) continue;  // a * its query expands
            return;
        }
        if (std::find(own.begin(), own.end(), field->OwnerTable()) != own.end()) continue;
        // An aggregate of an outer column sums up the outer group's rows, not the current one.
        for (const TkrSqlNode* up = reference->Parent(); up != nullptr && up != this; up = up->Parent())
            if (up->Is<TkrSqlAggregate>() || up->Is<TkrSqlFacAgg>()) return;
        if (std::find(memo.Outer.begin(), memo.Outer.end(), field) == memo.Outer.end())
            memo.Outer.push_back(field);
    }
    memo.Usable = usable && !memo.Outer.empty();
    if (!memo.Usable) memo.Outer.clear();
}

bool TkrSqlSELECT::AnswerMemoKey(TkrSqlContext* aContext, TkrSqlAnswerKind aKind, const os::Variant* aTested,
                                 std::u16string& aKey) {
    aKey.clear();
    if (aContext == nullptr || aContext->BindingOnly) return false;
    TAnswerMemo& memo = FAnswerMemo;
    // Worked out again for each execution: the tree and the outer tables' proxies are known to stay the
    // same only while it runs.
    if (memo.Kind != aKind || memo.ContextID != aContext->ContextID ||
        memo.Generation != aContext->Generation) {
        memo.Kind = aKind;
        memo.ContextID = aContext->ContextID;
        memo.Generation = aContext->Generation;
        CheckAnswerMemo(aContext);
    }
    if (!memo.Usable) return false;
    aKey.reserve(5 * (memo.Outer.size() + 1));
    const auto notKept = [&aKey] {
        aKey.clear();
        return false;
    };
    for (TkrSqlFieldProxy* field : memo.Outer)
        if (!AppendKeyValue(aKey, field->GetValue())) return notKept();
    if (aTested != nullptr && !AppendKeyValue(aKey, *aTested)) return notKept();
    return !aKey.empty();
}

// --- TkrSqlFacSub ----------------------------------------------------------------------------------------

TkrSqlFacSub::TkrSqlFacSub(TkrSqlNode* aParent) : TkrSqlFac(aParent) {}
TkrSqlFacSub::~TkrSqlFacSub() = default;

void TkrSqlFacSub::SetSelect(std::unique_ptr<TkrSqlSELECT> aSelect) { FSelect = std::move(aSelect); }

void TkrSqlFacSub::CheckType(TkrSqlContext* aContext) { SetCheckedType(FSelect->GetType(aContext)); }

void TkrSqlFacSub::Clear() { FSelect.reset(); }

int32_t TkrSqlFacSub::GetSize(TkrSqlContext* aContext) { return FSelect->GetSize(aContext); }

int32_t TkrSqlFacSub::GetDecimals(TkrSqlContext* aContext) { return FSelect->GetDecimals(aContext); }

std::u16string TkrSqlFacSub::GetTitle(bool) const { return u"SUBQUERY"; }

os::Variant TkrSqlFacSub::GetValue(TkrSqlContext* aContext) {
    return ApplyUnaryMinus(FSelect->GetScalarValue(aContext));
}

bool TkrSqlFacSub::IsCorrelatedSubquery(TkrSqlContext* aContext) {
    if (!FSelect->IsBound()) FSelect->Bind(false, aContext);
    return FSelect->IsDependent();
}

bool TkrSqlFacSub::RefersTo(std::u16string_view aTableName) const {
    return FSelect->RefersToOuterTable(aTableName);
}

void TkrSqlFacSub::Unbind() {
    TkrSqlFac::Unbind();
    FSelect->Unbind();
}

void TkrSqlFacSub::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlFacSub&>(aSource);
    AssignFactorBase(source);
    FSelect = krSqlCopyOf(source.FSelect, this);
}

bool TkrSqlFacSub::Equals(const TkrSqlNode& aNode) const {
    return aNode.Is<TkrSqlFacSub>() && UnaryMinus() == static_cast<const TkrSqlFacSub&>(aNode).UnaryMinus() &&
           NodesIdentical(FSelect.get(), static_cast<const TkrSqlFacSub&>(aNode).FSelect.get());
}

void TkrSqlFacSub::LoadFromStream(TkrSqlPSMReader& aStream) {
    TkrSqlFac::LoadFromStream(aStream);
    FSelect = aStream.ReadNodeAs<TkrSqlSELECT>(this);
}

void TkrSqlFacSub::SaveToStream(TkrSqlPSMWriter& aStream) const {
    TkrSqlFac::SaveToStream(aStream);
    aStream.WriteNode(*FSelect);
}

std::u16string TkrSqlFacSub::ToString() const {
    return TkrSqlFac::ToString() + u" (" + FSelect->ToString() + u")";
}

void TkrSqlFacSub::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    TraverseNested(FSelect.get(), aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlCPSubquery ------------------------------------------------------------------------------------

TkrSqlCPSubquery::TkrSqlCPSubquery(TkrSqlNode* aParent) : TkrSqlCP(aParent) {}
TkrSqlCPSubquery::~TkrSqlCPSubquery() = default;

void TkrSqlCPSubquery::SetOperands(std::unique_ptr<TkrSqlSimpleExpression> aValue,
                                   std::unique_ptr<TkrSqlSELECT> aSelect) {
    FSimpleExp = std::move(aValue);
    FSelect = std::move(aSelect);
}

bool TkrSqlCPSubquery::RefersTo(std::u16string_view aTableName) const {
    if (FSimpleExp && FSimpleExp->RefersTo(aTableName)) return true;
    return FSelect != nullptr && FSelect->RefersToOuterTable(aTableName);
}

bool TkrSqlCPSubquery::DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
    if (FSimpleExp && FSimpleExp->DependsOn(aContext, aTable)) return true;
    return FSelect != nullptr && FSelect->RefersToOuterTable(krTableNameOf(aTable));
}

void TkrSqlCPSubquery::Unbind() {
    TypeChecked = false;
    if (FSimpleExp) FSimpleExp->Unbind();
    if (FSelect) FSelect->Unbind();
}

void TkrSqlCPSubquery::AssignOperands(const TkrSqlCPSubquery& aSource) {
    FSimpleExp = krSqlCopyOf(aSource.FSimpleExp, this);
    FSelect = krSqlCopyOf(aSource.FSelect, this);
}

bool TkrSqlCPSubquery::OperandsEqual(const TkrSqlCPSubquery& aOther) const {
    return NodesIdentical(FSimpleExp.get(), aOther.FSimpleExp.get()) &&
           NodesIdentical(FSelect.get(), aOther.FSelect.get());
}

void TkrSqlCPSubquery::TraverseOperands(const TkrSqlCallback& aCallback, void* aUserData,
                                        bool aIncludeNested) {
    aCallback(*this, aUserData);
    TraverseNested(FSimpleExp.get(), aCallback, aUserData, aIncludeNested);
    TraverseNested(FSelect.get(), aCallback, aUserData, aIncludeNested);
}

std::u16string TkrSqlCPSubquery::QueryText() const { return u" (" + FSelect->ToString() + u")"; }

// --- EXISTS ----------------------------------------------------------------------------------------------

os::Variant TkrSqlCPExists::GetValue(TkrSqlContext* aContext) {
    return TriStateToVariant(FSelect->CheckNonEmpty(aContext) ? tsbTrue : tsbFalse);
}

void TkrSqlCPExists::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    AssignOperands(static_cast<const TkrSqlCPSubquery&>(aSource));
}

bool TkrSqlCPExists::Equals(const TkrSqlNode& aNode) const {
    return aNode.Is<TkrSqlCPExists>() && OperandsEqual(static_cast<const TkrSqlCPSubquery&>(aNode));
}

void TkrSqlCPExists::LoadFromStream(TkrSqlPSMReader& aStream) {
    FSelect = aStream.ReadNodeAs<TkrSqlSELECT>(this);
}

void TkrSqlCPExists::SaveToStream(TkrSqlPSMWriter& aStream) const { aStream.WriteNode(*FSelect); }

std::u16string TkrSqlCPExists::ToString() const { return u" EXISTS" + QueryText(); }

void TkrSqlCPExists::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    TraverseOperands(aCallback, aUserData, aIncludeNested);
}

// --- IN --------------------------------------------------------------------------------------------------

os::Variant TkrSqlCPInSub::GetValue(TkrSqlContext* aContext) {
    const TkrSqlTriStateBool found = FSelect->CheckForValue(aContext, FSimpleExp->GetValue(aContext));
    if (!FNegated || found == tsbUnknown) return TriStateToVariant(found);
    return TriStateToVariant(found == tsbTrue ? tsbFalse : tsbTrue);
}

void TkrSqlCPInSub::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlCPInSub&>(aSource);
    AssignOperands(source);
    FNegated = source.FNegated;
}

bool TkrSqlCPInSub::Equals(const TkrSqlNode& aNode) const {
    return aNode.Is<TkrSqlCPInSub>() && FNegated == static_cast<const TkrSqlCPInSub&>(aNode).FNegated &&
           OperandsEqual(static_cast<const TkrSqlCPSubquery&>(aNode));
}

void TkrSqlCPInSub::LoadFromStream(TkrSqlPSMReader& aStream) {
    FNegated = aStream.ReadBool();
    FSimpleExp = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    FSelect = aStream.ReadNodeAs<TkrSqlSELECT>(this);
}

void TkrSqlCPInSub::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteBool(FNegated);
    aStream.WriteNode(*FSimpleExp);
    aStream.WriteNode(*FSelect);
}

std::u16string TkrSqlCPInSub::ToString() const {
    return FSimpleExp->ToString() + (FNegated ? u" NOT IN" : u" IN") + QueryText();
}

void TkrSqlCPInSub::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    TraverseOperands(aCallback, aUserData, aIncludeNested);
}

// --- ALL, ANY --------------------------------------------------------------------------------------------

os::Variant TkrSqlCPQuantified::GetValue(TkrSqlContext* aContext) {
    const os::Variant value = FSimpleExp->GetValue(aContext);
    return TriStateToVariant(FAll ? FSelect->CheckAllValues(aContext, FRelOp, value)
                                  : FSelect->CheckAnyValue(aContext, FRelOp, value));
}

void TkrSqlCPQuantified::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlCPQuantified&>(aSource);
    AssignOperands(source);
    FRelOp = source.FRelOp;
    FAll = source.FAll;
}

bool TkrSqlCPQuantified::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlCPQuantified>()) return false;
    const auto& other = static_cast<const TkrSqlCPQuantified&>(aNode);
    return FRelOp == other.FRelOp && FAll == other.FAll && OperandsEqual(other);
}

void TkrSqlCPQuantified::LoadFromStream(TkrSqlPSMReader& aStream) {
    const int32_t op = aStream.ReadInt();
    if (op < roEQ || op > roNE)
        throw EkrInternalSQLException(u"Invalid operator in a stored comparison: %d", {op});
    FRelOp = static_cast<TkrSqlRelOp>(op);
    FAll = aStream.ReadBool();
    FSimpleExp = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    FSelect = aStream.ReadNodeAs<TkrSqlSELECT>(this);
}

void TkrSqlCPQuantified::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(FRelOp);
    aStream.WriteBool(FAll);
    aStream.WriteNode(*FSimpleExp);
    aStream.WriteNode(*FSelect);
}

std::u16string TkrSqlCPQuantified::ToString() const {
    return FSimpleExp->ToString() + u" " + std::u16string(RelOpText(FRelOp)) + (FAll ? u" ALL" : u" ANY") +
           QueryText();
}

void TkrSqlCPQuantified::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    TraverseOperands(aCallback, aUserData, aIncludeNested);
}

// --- UNIQUE ----------------------------------------------------------------------------------------------

namespace {

// Appends a value to a row key: its kind, then its content exactly (integers by value, floating values
// by their bits, texts and bytes as they are), each part preceded by its length.
void AppendKeyPart(std::u16string& aKey, const os::Variant& aValue) {
    const auto appendLength = [&](size_t aLength) {
        aKey += static_cast<char16_t>(aLength & 0xFFFF);
        aKey += static_cast<char16_t>((aLength >> 16) & 0xFFFF);
    };
    const auto appendBytes = [&](const void* aData, size_t aSize) {
        appendLength(aSize);
        const auto* bytes = static_cast<const uint8_t*>(aData);
        for (size_t i = 0; i < aSize; ++i) aKey += static_cast<char16_t>(bytes[i]);
    };
    aKey += static_cast<char16_t>(aValue.Type());
    if (aValue.IsString()) {
        const std::u16string text = aValue.AsString();
        appendLength(text.size());
        aKey += text;
    } else if (aValue.IsByteArray()) {
        const std::vector<uint8_t> bytes = aValue.AsBytes();
        appendBytes(bytes.data(), bytes.size());
    } else if (aValue.IsOrdinal()) {
        const int64_t number = aValue.AsInt64();
        appendBytes(&number, sizeof number);
    } else if (aValue.IsFloat() || aValue.Type() == os::varDate) {
        double number = aValue.AsDouble();
        if (number == 0) number = 0;  // -0 equals 0
        appendBytes(&number, sizeof number);
    } else {
        const std::u16string text = aValue.AsString();
        appendLength(text.size());
        aKey += text;
    }
}

}  // namespace

TkrSqlCPUnique::TkrSqlCPUnique(TkrSqlNode* aParent) : TkrSqlCPSubquery(aParent) {}
TkrSqlCPUnique::~TkrSqlCPUnique() = default;

void TkrSqlCPUnique::SetQuery(std::unique_ptr<TkrSqlRootNode> aQuery) {
    FSetQuery.reset();
    if (aQuery != nullptr && !aQuery->Is<TkrSqlSELECT>() && !krIsQueryNode(*aQuery))
        krAssertionFailure(u"krsqlSubqueries", __LINE__);
    if (aQuery != nullptr && aQuery->Is<TkrSqlSELECT>()) {
        SetOperands(nullptr, std::unique_ptr<TkrSqlSELECT>(static_cast<TkrSqlSELECT*>(aQuery.release())));
        return;
    }
    SetOperands(nullptr, nullptr);
    FSetQuery = std::move(aQuery);
}

TkrSqlRootNode* TkrSqlCPUnique::Query() const noexcept {
    return FSetQuery != nullptr ? FSetQuery.get() : static_cast<TkrSqlRootNode*>(FSelect.get());
}

bool TkrSqlCPUnique::SetQueryRefersToOuterTable(std::u16string_view aTableName) const {
    if (FSetQuery == nullptr) return false;
    bool found = false;
    FSetQuery->Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (!found && aNode.Is<TkrSqlSELECT>())
                found = static_cast<TkrSqlSELECT&>(aNode).RefersToOuterTable(aTableName);
        },
        nullptr, true);
    return found;
}

bool TkrSqlCPUnique::RefersTo(std::u16string_view aTableName) const {
    return TkrSqlCPSubquery::RefersTo(aTableName) || SetQueryRefersToOuterTable(aTableName);
}

bool TkrSqlCPUnique::DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
    return TkrSqlCPSubquery::DependsOn(aContext, aTable) || SetQueryRefersToOuterTable(krTableNameOf(aTable));
}

void TkrSqlCPUnique::Unbind() {
    TkrSqlCPSubquery::Unbind();
    if (FSetQuery) FSetQuery->Unbind();
}

os::Variant TkrSqlCPUnique::GetValue(TkrSqlContext* aContext) {
    std::unique_ptr<TkrSqlTableProxy> setResult;
    if (FSetQuery != nullptr) {
        int64_t setRead = 0;
        setResult = krBuildQueryResult(*FSetQuery, aContext, setRead);
    }
    TkrSqlTableProxy& result = setResult ? *setResult : FSelect->SubqueryResult(aContext, -1);
    std::vector<TkrSqlFieldProxy*> fields;
    for (int32_t i = 0; i < result.FieldCount(); ++i)
        if (!result.FieldC(i)->IsHidden()) fields.push_back(result.FieldC(i));
    std::unordered_set<std::u16string> rows;
    uint32_t read = 0;
    for (bool more = result.First(); more; more = result.Next()) {
        if ((++read & 1023u) == 0) krCheckThreadDeadline();
        std::u16string key;
        bool hasNull = false;
        for (TkrSqlFieldProxy* field : fields) {
            const os::Variant value = field->GetValue();
            if (value.IsEmptyOrNull()) {
                hasNull = true;
                break;
            }
            AppendKeyPart(key, value);
        }
        if (!hasNull && !rows.insert(std::move(key)).second) return TriStateToVariant(tsbFalse);
    }
    return TriStateToVariant(tsbTrue);
}

void TkrSqlCPUnique::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlCPUnique&>(aSource);
    AssignOperands(source);
    FSetQuery = krSqlCopyOf(source.FSetQuery, this);
}

bool TkrSqlCPUnique::Equals(const TkrSqlNode& aNode) const {
    return aNode.Is<TkrSqlCPUnique>() && OperandsEqual(static_cast<const TkrSqlCPSubquery&>(aNode)) &&
           NodesIdentical(FSetQuery.get(), static_cast<const TkrSqlCPUnique&>(aNode).FSetQuery.get());
}

void TkrSqlCPUnique::LoadFromStream(TkrSqlPSMReader& aStream) {
    std::unique_ptr<TkrSqlRootNode> query = aStream.ReadNodeAs<TkrSqlRootNode>(this);
    if (!query->Is<TkrSqlSELECT>() && !krIsQueryNode(*query)) throw EInvalidCast(u"Invalid class typecast");
    SetQuery(std::move(query));
}

void TkrSqlCPUnique::SaveToStream(TkrSqlPSMWriter& aStream) const { aStream.WriteNode(*Query()); }

std::u16string TkrSqlCPUnique::ToString() const { return u" UNIQUE (" + Query()->ToString() + u")"; }

void TkrSqlCPUnique::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    TraverseOperands(aCallback, aUserData, aIncludeNested);
    TraverseNested(FSetQuery.get(), aCallback, aUserData, aIncludeNested);
}

// --- MATCH -----------------------------------------------------------------------------------------------

void TkrSqlCPMatch::CheckPredicateTypes(TkrSqlContext* aContext) {
    const TkrFieldType valueType = FSimpleExp->GetType(aContext);
    if (!FSelect->IsBound()) FSelect->Bind(false, aContext);
    if (FSelect->ColumnList().Count() != 1) RaiseStatementError(u"Single-column sub-query expected");
    CheckComparableTypes(FSelect->GetType(aContext), valueType, u"[" + ToString() + u"]");
    TypeChecked = true;
}

os::Variant TkrSqlCPMatch::GetValue(TkrSqlContext* aContext) {
    EnsureTypesChecked(aContext);
    const os::Variant value = FSimpleExp->GetValue(aContext);
    if (value.IsEmptyOrNull()) return TriStateToVariant(tsbTrue);
    TkrSqlTableProxy& result = FSelect->SubqueryResult(aContext, -1);
    if (result.VisibleFieldCount() != 1) RaiseStatementError(u"Single-column sub-query expected");
    bool hasNull = false;
    const int64_t equal =
        FSelect->CountEqualValues(result, *result.FirstVisibleField(), value, FUnique ? 2 : 1, hasNull);
    return TriStateToVariant(FUnique ? (equal == 1 ? tsbTrue : tsbFalse) : (equal > 0 ? tsbTrue : tsbFalse));
}

void TkrSqlCPMatch::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlCPMatch&>(aSource);
    AssignOperands(source);
    FOption = source.FOption;
    FUnique = source.FUnique;
    TypeChecked = false;
}

bool TkrSqlCPMatch::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlCPMatch>()) return false;
    const auto& other = static_cast<const TkrSqlCPMatch&>(aNode);
    return FOption == other.FOption && FUnique == other.FUnique && OperandsEqual(other);
}

void TkrSqlCPMatch::LoadFromStream(TkrSqlPSMReader& aStream) {
    const int32_t option = aStream.ReadInt();
    if (option < moUnspec || option > moFull)
        throw EkrInternalSQLException(u"Invalid option in a stored MATCH predicate: %d", {option});
    FOption = static_cast<TkrSqlMatchOption>(option);
    FUnique = aStream.ReadBool();
    FSimpleExp = krSqlReadOpt<TkrSqlSimpleExpression>(aStream, this);
    FSelect = krSqlReadOpt<TkrSqlSELECT>(aStream, this);
    if (!FSimpleExp || !FSelect)
        throw EkrInternalSQLException(u"A stored MATCH predicate lacks its operands");
    TypeChecked = false;
}

void TkrSqlCPMatch::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(FOption);
    aStream.WriteBool(FUnique);
    aStream.WriteNodeOpt(FSimpleExp.get());
    aStream.WriteNodeOpt(FSelect.get());
}

std::u16string TkrSqlCPMatch::ToString() const {
    static constexpr std::u16string_view options[] = {u"", u" PARTIAL", u" FULL"};
    return FSimpleExp->ToString() + u" MATCH" + (FUnique ? u" UNIQUE" : u"") +
           std::u16string(options[FOption]) + u"(" + FSelect->ToString() + u")";
}

void TkrSqlCPMatch::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    TraverseOperands(aCallback, aUserData, aIncludeNested);
}

void krRegisterSqlSubqueryNodeClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterSqlNodeClass<TkrSqlCPUnique>();
        RegisterSqlNodeClass<TkrSqlCPMatch>();
    });
}

}  // namespace kr
