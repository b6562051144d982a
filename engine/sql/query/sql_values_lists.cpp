#include "engine/sql/query/sql_values_lists.h"

#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/foundation/exceptions.h"
#include "engine/sql/expr/aggregates.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/expr_registry.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/query/sql_group_columns.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_field_ref.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"sql_values_lists";

}  // namespace

// --- TkrSqlValueItem --------------------------------------------------------------------------------------

TkrSqlValueItem::TkrSqlValueItem(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}
TkrSqlValueItem::~TkrSqlValueItem() = default;

void TkrSqlValueItem::SetSimplex(std::unique_ptr<TkrSqlSimpleExpression> aExpression) {
    FSimplex = std::move(aExpression);
}

bool TkrSqlValueItem::IsDeterministic(bool aWithinRow) const {
    return FSimplex == nullptr || FSimplex->IsDeterministic(nullptr, aWithinRow);
}

bool TkrSqlValueItem::RefersTo(std::u16string_view aTableName) const {
    return FSimplex && FSimplex->RefersTo(aTableName);
}

bool TkrSqlValueItem::RefersTo(std::u16string_view aTableName, std::u16string_view aColumnName) const {
    return FSimplex && FSimplex->RefersTo(aTableName, aColumnName);
}

void TkrSqlValueItem::Unbind() {
    if (FSimplex) FSimplex->Unbind();
}

TkrFieldType TkrSqlValueItem::GetType(TkrSqlContext* aContext) {
    if (!FSimplex) throw EkrInternalSQLException(u"undefined");
    return FSimplex->GetType(aContext);
}

int32_t TkrSqlValueItem::GetSize(TkrSqlContext* aContext) {
    return FSimplex ? FSimplex->GetSize(aContext) : 1;
}

int32_t TkrSqlValueItem::GetDecimals(TkrSqlContext* aContext) {
    return FSimplex ? FSimplex->GetDecimals(aContext) : 0;
}

void TkrSqlValueItem::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlValueItem>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlValueItem&>(aSource);
    FDefault = source.FDefault;
    FSimplex = source.FSimplex ? CloneNodeAs(*source.FSimplex, this) : nullptr;
}

bool TkrSqlValueItem::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlValueItem>()) return false;
    const auto& other = static_cast<const TkrSqlValueItem&>(aNode);
    return FDefault == other.FDefault && NodesIdentical(FSimplex.get(), other.FSimplex.get());
}

void TkrSqlValueItem::LoadFromStream(TkrSqlPSMReader& aStream) {
    FDefault = aStream.ReadBool();
    std::unique_ptr<TkrSqlNode> expression = aStream.ReadNodeOpt(this);
    if (expression != nullptr && !expression->Is<TkrSqlSimpleExpression>()) RaiseNotCompatible(*expression);
    FSimplex.reset(static_cast<TkrSqlSimpleExpression*>(expression.release()));
}

void TkrSqlValueItem::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteBool(FDefault);
    aStream.WriteNodeOpt(FSimplex.get());
}

std::u16string TkrSqlValueItem::ToString() const {
    if (FDefault) return u"DEFAULT ";
    return FSimplex ? FSimplex->ToString() : u"NULL ";
}

void TkrSqlValueItem::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FSimplex) FSimplex->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlValueList --------------------------------------------------------------------------------------

TkrSqlNode* TkrSqlValueList::Add(std::unique_ptr<TkrSqlNode> aItem) {
    if (aItem == nullptr || !aItem->Is<TkrSqlValueItem>()) krAssertionFailure(kUnit, __LINE__);
    FIsDeterministic = FIsDeterministic && static_cast<TkrSqlValueItem&>(*aItem).IsDeterministic(false);
    return TkrSqlNodeList::Add(std::move(aItem));
}

bool TkrSqlValueList::RefersTo(std::u16string_view aTableName) const {
    for (int32_t i = 0; i < Count(); ++i)
        if (Item(i)->RefersTo(aTableName)) return true;
    return false;
}

bool TkrSqlValueList::RefersTo(std::u16string_view aTableName, std::u16string_view aColumnName) const {
    for (int32_t i = 0; i < Count(); ++i)
        if (Item(i)->RefersTo(aTableName, aColumnName)) return true;
    return false;
}

void TkrSqlValueList::Unbind() {
    for (int32_t i = 0; i < Count(); ++i) Item(i)->Unbind();
}

void TkrSqlValueList::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlValueList>()) RaiseNotCompatible(aSource);
    if (&aSource == this) return;
    ClearItems();
    FIsDeterministic = true;
    const auto& source = static_cast<const TkrSqlValueList&>(aSource);
    for (int32_t i = 0; i < source.Count(); ++i) Add(source.GetItem(i)->Clone(ListOwner()));
}

std::unique_ptr<TkrSqlNode> TkrSqlValueList::Clone(TkrSqlNode* aParent) const {
    auto copy = std::make_unique<TkrSqlValueList>(aParent);
    copy->Assign(*this);
    return copy;
}

std::u16string TkrSqlValueList::ToString() const { return u"(" + TkrSqlNodeList::ToString() + u")"; }

// --- TkrSqlValueListList ----------------------------------------------------------------------------------

TkrSqlNode* TkrSqlValueListList::Add(std::unique_ptr<TkrSqlNode> aItem) {
    if (aItem == nullptr || !aItem->Is<TkrSqlValueList>()) krAssertionFailure(kUnit, __LINE__);
    FIsDeterministic = FIsDeterministic && static_cast<TkrSqlValueList&>(*aItem).IsDeterministic();
    return TkrSqlNodeList::Add(std::move(aItem));
}

void TkrSqlValueListList::Merge(TkrSqlValueListList& aList) {
    // The rows change hands: aList gives them up without freeing them.
    const bool owned = aList.OwnsItems();
    std::vector<TkrSqlNode*> rows;
    for (int32_t i = 0; i < aList.Count(); ++i) rows.push_back(aList.GetItem(i));
    aList.SetOwnsItems(false);
    aList.ClearItems();
    aList.SetOwnsItems(owned);
    for (TkrSqlNode* row : rows) Add(std::unique_ptr<TkrSqlNode>(row));
}

bool TkrSqlValueListList::RefersTo(std::u16string_view aTableName) const {
    for (int32_t i = 0; i < Count(); ++i)
        if (Row(i)->RefersTo(aTableName)) return true;
    return false;
}

bool TkrSqlValueListList::RefersTo(std::u16string_view aTableName, std::u16string_view aColumnName) const {
    for (int32_t i = 0; i < Count(); ++i)
        if (Row(i)->RefersTo(aTableName, aColumnName)) return true;
    return false;
}

void TkrSqlValueListList::Unbind() {
    for (int32_t i = 0; i < Count(); ++i) Row(i)->Unbind();
}

std::unique_ptr<TkrSqlNode> TkrSqlValueListList::Clone(TkrSqlNode* aParent) const {
    auto copy = std::make_unique<TkrSqlValueListList>(aParent);
    for (int32_t i = 0; i < Count(); ++i) copy->Add(GetItem(i)->Clone(copy->ListOwner()));
    return copy;
}

std::u16string TkrSqlValueListList::ToString() const {
    std::u16string text = u"VALUES ";
    for (int32_t i = 0; i < Count(); ++i) text += Row(i)->ToString() + (i + 1 < Count() ? u",\r\n" : u"");
    return text;
}

// --- TkrSqlUsingList ---------------------------------------------------------------------------------

bool TkrSqlUsingList::ReferencesFieldName(std::u16string_view aName) const {
    for (int32_t i = 0; i < Count(); ++i)
        if (krSameTextAscii(Item(i)->ColumnNameStr(), aName)) return true;
    return false;
}

std::unique_ptr<TkrSqlNode> TkrSqlUsingList::Clone(TkrSqlNode* aParent) const {
    auto copy = std::make_unique<TkrSqlUsingList>(aParent);
    copy->Assign(*this);
    return copy;
}

// --- TkrSqlAggregateList ----------------------------------------------------------------------------------

TkrSqlAggregate* TkrSqlAggregateList::Item(int32_t aIndex) const {
    return static_cast<TkrSqlAggregate*>(GetItem(aIndex));
}

bool TkrSqlAggregateList::NeedToReadRecords(TkrSqlSELECT& aSelect) const {
    if (!aSelect.FGroupColumnList || aSelect.FGroupColumnList->Count() == 0) return true;
    const std::u16string first = aSelect.FGroupColumnList->Column(0)->FieldNameStr();
    for (int32_t i = 0; i < Count(); ++i) {
        const TkrSqlAggregate& aggregate = *Item(i);
        if (aggregate.AgFunction() != agCount || aggregate.Distinct()) return true;
        const TkrSqlSimpleExpression* argument = aggregate.SimpleExpression();
        if (argument == nullptr) continue;
        const TkrSqlFac* factor = argument->SingleFactor();
        if (factor == nullptr || !factor->Is<TkrSqlFacColumn>() || factor->UnaryMinus()) return true;
        // The same letters as the group column: COUNT(G) for GROUP BY g reads the records.
        if (static_cast<const TkrSqlFacColumn*>(factor)->FieldRef()->FieldNameStr() != first) return true;
    }
    return false;
}

// --- TkrSqlExecParm ---------------------------------------------------------------------------------------

TkrSqlExecParm::TkrSqlExecParm(std::unique_ptr<TkrSqlSimpleExpression> aValueExp)
    : FValueExp(std::move(aValueExp)) {}
TkrSqlExecParm::~TkrSqlExecParm() = default;

bool TkrSqlExecParm::RefersTo(std::u16string_view aTableName) const {
    return FValueExp && FValueExp->RefersTo(aTableName);
}

bool TkrSqlExecParm::RefersTo(std::u16string_view aTableName, std::u16string_view aColumnName) const {
    return FValueExp && FValueExp->RefersTo(aTableName, aColumnName);
}

std::u16string TkrSqlExecParm::ToString() const { return FValueExp ? FValueExp->ToString() : u""; }

void TkrSqlExecParm::Unbind() {
    if (FValueExp) FValueExp->Unbind();
}

void krRegisterSqlValueListNodeClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        krRegisterSqlExpressionNodeClasses();
        RegisterSqlNodeClass<TkrSqlValueItem>();
        RegisterSqlNodeClass<TkrSqlValueList>();
        RegisterSqlNodeClass<TkrSqlValueListList>();
        RegisterSqlNodeClass<TkrSqlUsingItem>();
        RegisterSqlNodeClass<TkrSqlUsingList>();
    });
}

}  // namespace kr
