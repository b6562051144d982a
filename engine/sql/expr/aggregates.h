#pragma once
// The aggregate functions as expression nodes: a TkrSqlFacAgg factor holds a TkrSqlAggregate, which holds
// the function, the DISTINCT flag and the argument (none for COUNT(*)). While a query runs the aggregate
// owns an accumulator (aggregate_counters.h) fed once per row by Update, and the factor answers the
// accumulator's value.
#include <memory>
#include <string>

#include "engine/sql/expr/aggregate_counters.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/proxy/sql_field_proxy.h"

namespace kr {

class TkrSqlFieldProxy;

class TkrSqlAggregate : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlAggregate, TkrSqlNode)

    explicit TkrSqlAggregate(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}
    ~TkrSqlAggregate() override;

    TkrSQLAggFunction AgFunction() const noexcept { return FAgFunction; }
    void SetAgFunction(TkrSQLAggFunction aFunction) noexcept { FAgFunction = aFunction; }
    bool Distinct() const noexcept { return FDistinct; }
    void SetDistinct(bool aDistinct) noexcept { FDistinct = aDistinct; }
    TkrSqlSimpleExpression* SimpleExpression() const noexcept { return FSimpleExpression.get(); }
    // The argument (created under this node); none for COUNT(*).
    void SetSimpleExpression(std::unique_ptr<TkrSqlSimpleExpression> aExp) {
        FSimpleExpression = std::move(aExp);
    }
    TAggCounter* Counter() const noexcept { return FCounter.get(); }

    // "COUNT(x)", "SUM(DISTINCT x)", "COUNT()" for COUNT(*).
    std::u16string GetTitle(bool aQualified) const;
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext);
    // Numeric expected types accept any aggregate; others its own type, or date and time types each other.
    void CheckExpectedType(TkrSqlContext* aContext, TkrFieldType aKind);

    // The accumulator for a run over rows whose value is aSourceExpression's (not owned). DISTINCT over
    // a type that cannot be compared raises "The expression \"%s\" has a data type (%s), which is not
    // supported in DISTINCT operations".
    void CreateCounter(TkrSqlSimpleExpression* aSourceExpression, TkrSqlContext* aContext);
    void DeleteCounter();
    // Starts a new group.
    void ResetCounters();
    // Feeds the current row: a direct column the accumulator reads itself in line (a NULL adds nothing),
    // else through UpdateFromValue.
    void Update(TkrSqlContext* aContext) {
        if (FStoredAdd != nullptr) {
            const uint8_t* data = FDirectField->StoredBytes();
            if (data == nullptr || FStoredAdd(*FCounter, data)) return;
        }
        UpdateFromValue(aContext);
    }
    // The accumulated value; 0 without an accumulator.
    os::Variant GetAggregateValue(TkrSqlContext* aContext);

    bool RefersTo(std::u16string_view aTableName) const {
        return FSimpleExpression && FSimpleExpression->RefersTo(aTableName);
    }
    bool RefersTo(std::u16string_view aTableName, std::u16string_view aColumnName) const {
        return FSimpleExpression && FSimpleExpression->RefersTo(aTableName, aColumnName);
    }
    bool RefersToContextVars(TkrSqlContext* aContext) const {
        return FSimpleExpression && FSimpleExpression->RefersToContextVars(aContext);
    }
    bool AllColumnReferencesQualified(std::u16string_view aAlias) const {
        return !FSimpleExpression || FSimpleExpression->AllColumnReferencesQualified(aAlias);
    }
    bool Simplify(TkrSqlContext* aContext) {
        return FSimpleExpression && FSimpleExpression->Simplify(aContext);
    }
    void Unbind() {
        if (FSimpleExpression) FSimpleExpression->Unbind();
    }

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // int32 function, Boolean DISTINCT, Boolean argument present, then the argument.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // " SUM( DISTINCT x)", " COUNT(*)".
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    // Feeds the current row from the direct column's stored bytes (not NULL); false when the accumulator
    // wants a variant.
    bool UpdateDirect(const uint8_t* aData);
    // Update past the stored feeder: the direct column by AddInteger or AddDouble, else the value.
    void UpdateFromValue(TkrSqlContext* aContext);

    TkrSQLAggFunction FAgFunction = agCount;
    std::unique_ptr<TkrSqlSimpleExpression> FSimpleExpression;
    bool FDistinct = false;
    std::unique_ptr<TAggCounter> FCounter;
    TkrSqlSimpleExpression* FSourceExpression = nullptr;
    std::unique_ptr<TkrSqlUniqueVariantList> ValueList;
    // The column the source expression reads alone, when its stored bytes can feed the accumulator
    // without a variant (a number column under COUNT, SUM, AVG, MIN or MAX without DISTINCT).
    TkrSqlFieldProxy* FDirectField = nullptr;
    TkrFieldType FDirectType = krtBoolean;
    // The accumulator's feeder of the direct column's stored numbers, when it has one.
    TkrAggStoredAdd FStoredAdd = nullptr;
    // The source value of the row (its text buffer kept from row to row).
    os::Variant FSourceValue;
};

class TkrSqlFacAgg : public TkrSqlFac {
    KR_SQL_NODE_CLASS(TkrSqlFacAgg, TkrSqlFac)

    explicit TkrSqlFacAgg(TkrSqlNode* aParent) : TkrSqlFac(aParent) {}
    ~TkrSqlFacAgg() override { Clear(); }

    TkrSqlAggregate* Aggregate() const noexcept { return FAggregate.get(); }
    void SetAggregate(std::unique_ptr<TkrSqlAggregate> aAggregate) { FAggregate = std::move(aAggregate); }

    void CheckType(TkrSqlContext* aContext) override;
    void Clear() override { FAggregate.reset(); }
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override {
        Agg().CheckExpectedType(aContext, aExpectedType);
    }
    bool Simplify(TkrSqlContext* aContext) override { return Agg().Simplify(aContext); }
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext) override {
        return Agg().GetLocaleDesc(aContext);
    }
    int32_t GetSize(TkrSqlContext* aContext) override { return Agg().GetSize(aContext); }
    int32_t GetDecimals(TkrSqlContext* aContext) override { return Agg().GetDecimals(aContext); }
    std::u16string GetTitle(bool aQualified) const override { return Agg().GetTitle(aQualified); }
    os::Variant GetValue(TkrSqlContext* aContext) override;
    bool IsAggregate(bool) const override { return true; }
    bool IsCorrelatedSubquery(TkrSqlContext*) override { return false; }
    bool IsDeterministic(TkrSqlContext*, bool) override { return false; }
    bool RefersTo(std::u16string_view aTableName) const override { return Agg().RefersTo(aTableName); }
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const override {
        return Agg().RefersTo(aTableName, aColumnName);
    }
    bool RefersToContextVars(TkrSqlContext* aContext) override { return Agg().RefersToContextVars(aContext); }
    bool AllColumnReferencesQualified(std::u16string_view aAlias) const override {
        return Agg().AllColumnReferencesQualified(aAlias);
    }
    void Unbind() override {
        Agg().Unbind();
        TkrSqlFac::Unbind();
    }

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The factor's fields, then the aggregate as a node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override { return TkrSqlFac::ToString() + Agg().ToString(); }
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    TkrSqlAggregate& Agg() const;

    std::unique_ptr<TkrSqlAggregate> FAggregate;
};

}  // namespace kr
