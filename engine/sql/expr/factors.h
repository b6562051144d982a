#pragma once
// Factor kinds over a child node. TkrSqlFacLit wraps a literal: it is static for the node's life (an
// interval literal excepted, whose amount may come from a parameter), counts as independent and
// deterministic, and passes type matching and date arithmetic to its literal.
#include <memory>
#include <string>

#include "engine/sql/expr/literals.h"

namespace kr {

class TkrSqlFacLit : public TkrSqlFac {
    KR_SQL_NODE_CLASS(TkrSqlFacLit, TkrSqlFac)

    explicit TkrSqlFacLit(TkrSqlNode* aParent) : TkrSqlFac(aParent) {}
    ~TkrSqlFacLit() override { Clear(); }

    TkrSqlLiteral* Literal() const noexcept { return FLiteral.get(); }
    // Takes over aLiteral (created under this factor).
    void SetLiteral(std::unique_ptr<TkrSqlLiteral> aLiteral) { FLiteral = std::move(aLiteral); }

    void CheckIfStatic(TkrSqlContext* aContext) override;
    void CheckType(TkrSqlContext* aContext) override;
    void Clear() override { FLiteral.reset(); }
    os::DateTime AddIntervalTo(TkrSqlContext* aContext, os::DateTime aTarget) override;
    os::DateTime SubtractIntervalFrom(TkrSqlContext* aContext, os::DateTime aTarget) override;
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext) override;
    std::u16string GetTitle(bool) const override { return u"LIT"; }
    os::Variant GetValue(TkrSqlContext* aContext) override;
    bool IsAggregate(bool aStrict) const override { return !aStrict; }
    bool IsLiteral() const override { return true; }
    bool IsIndependent() const override { return true; }
    bool IsDeterministic(TkrSqlContext*, bool) override { return true; }
    bool AllColumnReferencesQualified(std::u16string_view) const override { return true; }
    // Whether the literal is the NULL literal (nothing is evaluated).
    bool IsNull(TkrSqlContext*) override { return IsNullLiteral(); }
    bool IsNullLiteral() const override;
    bool RefersTo(std::u16string_view) const override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) const override { return false; }
    bool RefersToContextVars(TkrSqlContext*) override { return false; }
    bool IsCorrelatedSubquery(TkrSqlContext*) override { return false; }

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The factor's fields, then the literal as a node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    TkrSqlLiteral& Child() const;

    std::unique_ptr<TkrSqlLiteral> FLiteral;
};

}  // namespace kr
