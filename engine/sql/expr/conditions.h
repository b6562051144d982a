#pragma once
// Search conditions: a TkrSqlCondExp is an OR-list of TkrSqlCondTerm, each an AND-list of
// TkrSqlCondFactor, each an optional NOT over one predicate (TkrSqlCP: comparison, BETWEEN, IN, LIKE,
// SIMILAR TO, IS). A condition of one term of one factor without NOT also serves as a value (a
// parenthesised a + 1 carries the number).
//
// Three-valued logic (Kleene): a FALSE factor makes its AND-term FALSE and a TRUE term makes the OR TRUE
// whatever the order; otherwise UNKNOWN wins over TRUE (AND) and over FALSE (OR). Evaluation stops
// early only on such a decisive value. NOT of UNKNOWN is UNKNOWN.
//
// Simplify makes at most one rewrite and answers whether it changed the tree; the block's simplification
// loop repeats it and logs each "New form:". Rewrites: duplicate terms and factors removed, parenthesised
// conditions unwrapped and flattened, AND distributed over an inner OR (never past
// krMaxDistributedTerms terms), absorption (a OR (a AND b) is a), BETWEEN split into >= and <=, NOT
// moved into a comparison operator, and comparisons implied by equalities of qualified columns added
// (t1.a = t2.b AND t2.b = 5 gains t1.a = 5).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/expr/expr_node.h"
#include "engine/sql/expr/owned_children.h"
#include "engine/sql/expr/value_rules.h"

namespace kr {

class TkrSqlCondFactor;
class TkrSqlCondTerm;
class TkrSqlTableProxy;

// The most terms an OR-list may have for Simplify to rewrite it, and the most terms distribution may
// leave.
inline constexpr int32_t krMaxSimplifiedTerms = 30;
inline constexpr int32_t krMaxDistributedTerms = 30;

// A copy of aSource created under aParent, typed as its class.
template <class Node>
std::unique_ptr<Node> CloneNodeAs(const Node& aSource, TkrSqlNode* aParent) {
    std::unique_ptr<TkrSqlNode> copy = aSource.Clone(aParent);
    return std::unique_ptr<Node>(static_cast<Node*>(copy.release()));
}

enum TkrSqlKnownValue : uint8_t { kvUnknown, kvFalse, kvTrue };

// The refusals of a CONTAINS predicate that the full-text search cannot carry out, because it can only
// restrict the rows of its query: "Negating the result of a CONTAINS phrases is currently not supported"
// and "Combining the result of a CONTAINS phrases using OR is currently not supported".
[[noreturn]] void krRefuseNegatedContains();
[[noreturn]] void krRefuseContainsInOr();

// The operator a NOT turns it into, and the operator with the operands exchanged.
TkrSqlRelOp NegatedRelOp(TkrSqlRelOp aOp) noexcept;
TkrSqlRelOp MirroredRelOp(TkrSqlRelOp aOp) noexcept;
// "=", "<=", ... as written in statements ("" for roNone).
std::u16string_view RelOpText(TkrSqlRelOp aOp) noexcept;
// Whether a comparison of the two types is allowed; else "Type mismatch (%s <> %s) when comparing %s"
// with the types' enumerator names and aText. The session options count as off.
bool ComparableTypes(TkrFieldType aLeft, TkrFieldType aRight);
void CheckComparableTypes(TkrFieldType aLeft, TkrFieldType aRight, std::u16string_view aText);

// The predicate base. Every predicate answers Boolean-typed values of size 1 unless it is a bare
// expression.
class TkrSqlCP : public TkrSqlExprNode {
    KR_SQL_NODE_CLASS(TkrSqlCP, TkrSqlExprNode)

    explicit TkrSqlCP(TkrSqlNode* aParent) : TkrSqlExprNode(aParent) {}

    bool TypeChecked = false;

    virtual void CheckPredicateTypes(TkrSqlContext* /*aContext*/) { TypeChecked = true; }
    // A key relation "column aOp argument" on the table named aTableName (qualifier compared
    // case-insensitively): aField the column's name, aArg the argument node (owned by the predicate).
    virtual bool IsRelationTo(TkrSqlContext* aContext, std::u16string_view aTableName, std::u16string& aField,
                              TkrSqlRelOp& aOp, TkrSqlNode*& aArg, bool& aSameCase, bool& aIsNullTest);
    virtual bool IsBareExpression() const { return false; }
    // The type mismatch unless aExpectedType is Boolean.
    virtual void MatchPredicateType(TkrSqlContext* aContext, TkrFieldType aExpectedType);
    virtual const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext*) { return nullptr; }
    virtual std::u16string GetTitle(bool aQualified) const = 0;
    // The three-valued answer as a variant (NULL for UNKNOWN), or a bare expression's own value.
    virtual os::Variant GetValue(TkrSqlContext* aContext) = 0;
    // GetValue into aValue (a bare expression reads into it, reusing its text buffer).
    virtual void GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) { aValue = GetValue(aContext); }
    // The three-valued answer itself; the predicates that decide directly answer without a variant.
    virtual TkrSqlTriStateBool AsTriState(TkrSqlContext* aContext) {
        return VariantToTriState(GetValue(aContext));
    }
    virtual bool IsBoolean(TkrSqlContext*) { return true; }
    virtual bool RequiresTableScan(TkrSqlContext*) { return false; }
    virtual bool Simplify(TkrSqlContext*) { return false; }
    virtual void Unbind() {}
    virtual bool RefersTo(std::u16string_view aTableName) const = 0;

    // --- Optimizer hooks. A table is named by its alias, else its name (compared case-insensitively);
    // a "field of" a table proxy is a column bound to that proxy. The base offers none of them.
    // A column qualified with aTableName compared with a literal or a parameter.
    virtual bool IsConstantFilterOn(std::u16string_view /*aTableName*/) { return false; }
    // A field of aTable compared with a value that is fixed for the statement (deterministic).
    virtual bool IsConstantFilterOn(TkrSqlContext* /*aContext*/, const TkrSqlTableProxy& /*aTable*/) {
        return false;
    }
    // The same for a column named after aTable (unqualified, or qualified with its alias, or with its
    // name when it has no alias); aColumnName receives the column's name.
    virtual bool IsConstantFilterOn(TkrSqlContext* /*aContext*/, const TkrSqlTableProxy& /*aTable*/,
                                    std::u16string& /*aColumnName*/) {
        return false;
    }
    // A row whose column qualified with aTableName is NULL never satisfies the predicate.
    virtual bool IsNonNullFilterOn(std::u16string_view /*aTableName*/) { return false; }
    // The predicate tests a column qualified with aTableName against no other column.
    virtual bool IsRelationOnlyTo(std::u16string_view /*aTableName*/) { return false; }
    // An equality of a field of aTable1 with a field of aTable2 (either side); the columns' names.
    virtual bool IsSimpleRelationBetween(TkrSqlContext* /*aContext*/, const TkrSqlTableProxy& /*aTable1*/,
                                         const TkrSqlTableProxy& /*aTable2*/, std::u16string& /*aT1Col*/,
                                         std::u16string& /*aT2Col*/) {
        return false;
    }
    // Whether the answer can change with the current row of aTable.
    virtual bool DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) = 0;

    void CheckIfStatic(TkrSqlContext*) override { senHasStaticValue = hsvNo; }
    TkrFieldType GetType(TkrSqlContext*) override { return krtBoolean; }
    int32_t GetSize(TkrSqlContext*) override { return 1; }
    int32_t GetDecimals(TkrSqlContext*) override { return 0; }

  protected:
    // The type check once per binding.
    void EnsureTypesChecked(TkrSqlContext* aContext) {
        if (!TypeChecked) CheckPredicateTypes(aContext);
    }
    // The factor that holds this predicate, nullptr when none.
    TkrSqlCondFactor* OwningFactor() const;
};

class TkrSqlCondFactor : public TkrSqlExprNode {
    KR_SQL_NODE_CLASS(TkrSqlCondFactor, TkrSqlExprNode)

    explicit TkrSqlCondFactor(TkrSqlNode* aParent) : TkrSqlExprNode(aParent) {}
    ~TkrSqlCondFactor() override;

    bool FUnaryNot = false;
    int32_t EvalLevel = 0;
    TkrSqlKnownValue cfKnownValue = kvUnknown;
    const TTokenRecord* FLocation = nullptr;

    TkrSqlCP* CondPrimary() const noexcept { return FCondPrimary.get(); }
    void SetCondPrimary(std::unique_ptr<TkrSqlCP> aPrimary);
    std::unique_ptr<TkrSqlCP> ReleaseCondPrimary() { return std::move(FCondPrimary); }

    TkrSqlTriStateBool AsBoolean(TkrSqlContext* aContext);
    os::Variant GetValue(TkrSqlContext* aContext);
    // GetValue into aValue.
    void GetValueInto(TkrSqlContext* aContext, os::Variant& aValue);
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext);
    std::u16string GetTitle(bool aQualified) const;
    bool IsBoolean(TkrSqlContext* aContext);
    void MatchFactorType(TkrSqlContext* aContext, TkrFieldType aExpectedType);
    void CheckIfStatic(TkrSqlContext* aContext) override;
    // The predicate's relation, withdrawn when the argument itself refers to the table; NOT negates the
    // operator.
    bool IsRelationTo(TkrSqlContext* aContext, std::u16string_view aTableName, std::u16string& aField,
                      TkrSqlRelOp& aOp, TkrSqlNode*& aArg, bool& aSameCase, bool& aIsNullTest);
    bool RequiresTableScan(TkrSqlContext* aContext) { return Primary().RequiresTableScan(aContext); }
    // The predicate's answers (NOT does not change what is filtered or related).
    bool IsConstantFilterOn(std::u16string_view aTableName) {
        return Primary().IsConstantFilterOn(aTableName);
    }
    bool IsConstantFilterOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
        return Primary().IsConstantFilterOn(aContext, aTable);
    }
    // False when the predicate's test raises an error.
    bool IsConstantFilterOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable,
                            std::u16string& aColumnName);
    bool IsNonNullFilterOn(std::u16string_view aTableName) { return Primary().IsNonNullFilterOn(aTableName); }
    bool IsRelationOnlyTo(std::u16string_view aTableName) { return Primary().IsRelationOnlyTo(aTableName); }
    // The predicate's equality, never under NOT (NOT t1.a = t2.b relates no rows by key).
    bool IsSimpleRelationBetween(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable1,
                                 const TkrSqlTableProxy& aTable2, std::u16string& aT1Col,
                                 std::u16string& aT2Col);
    // A comparison master.column = detail.column without NOT (see TkrSqlCPSimple::IsCorrelationTo).
    bool IsCorrelationTo(std::u16string_view aMasterTable, std::u16string& aColumnName,
                         std::u16string& aCorrelatedColumn);
    bool IsCorrelationTo(std::u16string_view aDetailTable);
    bool DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
        return Primary().DependsOn(aContext, aTable);
    }
    bool Simplify(TkrSqlContext* aContext);
    void Unbind() { Primary().Unbind(); }
    // The predicate's CONTAINS predicate; refused under NOT.
    TkrSqlCPContains* GetContainsPrimary() override;
    void SetAlwaysTrue() { SetKnownValue(kvTrue); }
    void SetAlwaysFalse() { SetKnownValue(kvFalse); }
    void SetUnknown() { SetKnownValue(kvUnknown); }

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // int32 1 for NOT (else 0), then the predicate as a node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    TkrSqlCP& Primary() const;
    void SetKnownValue(TkrSqlKnownValue aValue);

    std::unique_ptr<TkrSqlCP> FCondPrimary;
};

class TkrSqlCondTerm : public TkrSqlExprNode {
    KR_SQL_NODE_CLASS(TkrSqlCondTerm, TkrSqlExprNode)

    explicit TkrSqlCondTerm(TkrSqlNode* aParent) : TkrSqlExprNode(aParent) {}
    ~TkrSqlCondTerm() override;

    TkrSqlKnownValue ctKnownValue = kvUnknown;
    const TTokenRecord* FLocation = nullptr;

    // Appends (inserts) a factor created under this term and answers it.
    TkrSqlCondFactor* AddCondFactor(std::unique_ptr<TkrSqlCondFactor> aFactor);
    TkrSqlCondFactor* InsertCondFactor(int32_t aIndex, std::unique_ptr<TkrSqlCondFactor> aFactor);
    void DeleteCondFactor(int32_t aIndex);
    // Removes without freeing; "Factor not found" when aFactor is not in the list.
    std::unique_ptr<TkrSqlCondFactor> RemoveFactor(TkrSqlCondFactor* aFactor);
    int32_t CondFactorCount() const noexcept { return static_cast<int32_t>(fCondFactorList.size()); }
    TkrSqlCondFactor* CondFactor(int32_t aIndex) const {
        return fCondFactorList.at(static_cast<size_t>(aIndex)).get();
    }

    TkrSqlTriStateBool AsBoolean(TkrSqlContext* aContext);
    TkrSqlTriStateBool AsBooleanLevel(int32_t aLevel, TkrSqlContext* aContext);
    os::Variant GetValue(TkrSqlContext* aContext);
    // GetValue into aValue.
    void GetValueInto(TkrSqlContext* aContext, os::Variant& aValue);
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext);
    std::u16string GetTitle(bool aQualified) const;
    bool IsBoolean(TkrSqlContext* aContext);
    void MatchTermType(TkrSqlContext* aContext, TkrFieldType aExpectedType);
    void CheckIfStatic(TkrSqlContext* aContext) override;
    bool RequiresTableScan(TkrSqlContext* aContext);
    // Any factor.
    bool DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable);
    // The single factor's answer; false with several factors.
    bool IsCorrelationTo(std::u16string_view aMasterTable, std::u16string& aColumnName,
                         std::u16string& aCorrelatedColumn);
    bool IsCorrelationTo(std::u16string_view aDetailTable);
    // Appends to aList the factors that relate only to the table named aLabel (its alias, else its name);
    // answers whether any was appended.
    bool GetOneSidedFactors(std::u16string_view aLabel, std::vector<TkrSqlCondFactor*>& aList);
    // Appends to aCondFactors each factor that is a constant filter on aAliasName; answers whether any
    // was appended.
    bool HasFiltersOn(std::u16string_view aAliasName, std::vector<TkrSqlCondFactor*>& aCondFactors);
    bool Simplify(TkrSqlContext* aContext);
    void Unbind();
    // The CONTAINS predicate of its factors; two of them are refused ("Multiple CONTAINS phrases in a
    // single table expression are currently not supported").
    TkrSqlCPContains* GetContainsPrimary() override;
    // ctKnownValue := the known value every factor shares (kvUnknown when they differ or none is known).
    void UpdateKnownValue();

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // int32 factor count, the factors as nodes.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    friend class TkrSqlCondExp;
    bool RemoveDuplicateFactors();
    // One step of Simplify on the factors themselves: copies, BETWEEN, wrapped conditions, each factor.
    bool SimplifyFactors(TkrSqlContext* aContext);
    bool DeriveImpliedComparisons(TkrSqlContext* aContext);
    // A hash of what the derivation reads of the factors besides their operands' insides: each factor and
    // its predicate (the objects), NOT, the operator, the operands (the objects) and the names of the
    // columns compared.
    size_t ComparisonShape() const;
    // The Kleene conjunction of two factors or more (AsBooleanLevel answers a single one itself).
    TkrSqlTriStateBool AndOfFactors(int32_t aLevel, TkrSqlContext* aContext);

    TkrOwnedChildren<TkrSqlCondFactor> fCondFactorList;
    // Steps of Simplify that changed the term, and changes made through its operations.
    uint32_t fChanges = 0;
    // The last derivation: in the context (its ContextID) it ran in, after that many changes, of factors
    // of that shape. While all are the same it found nothing new, and would find nothing again.
    struct NothingDerived {
        const TkrSqlContext* Context = nullptr;
        int32_t ContextID = 0;
        uint32_t Changes = 0;
        size_t Shape = 0;
    } fNothingDerived;
};

class TkrSqlCondExp : public TkrSqlExprNode {
    KR_SQL_NODE_CLASS(TkrSqlCondExp, TkrSqlExprNode)

    explicit TkrSqlCondExp(TkrSqlNode* aParent) : TkrSqlExprNode(aParent) {}
    ~TkrSqlCondExp() override;

    TkrSqlCondTerm* AddCondTerm(std::unique_ptr<TkrSqlCondTerm> aTerm);
    int32_t CondTermCount() const noexcept { return static_cast<int32_t>(CondTermList.size()); }
    TkrSqlCondTerm* CondTerm(int32_t aIndex) const {
        return CondTermList.at(static_cast<size_t>(aIndex)).get();
    }

    TkrSqlTriStateBool AsBoolean(TkrSqlContext* aContext);
    TkrSqlTriStateBool AsBooleanLevel(int32_t aLevel, TkrSqlContext* aContext);
    os::Variant GetValue(TkrSqlContext* aContext);
    // GetValue into aValue.
    void GetValueInto(TkrSqlContext* aContext, os::Variant& aValue);
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext);
    std::u16string GetTitle(bool aQualified) const;
    bool IsBoolean(TkrSqlContext* aContext);
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType);
    void CheckIfStatic(TkrSqlContext* aContext) override;
    bool RequiresTableScan(TkrSqlContext* aContext);
    // Any term.
    bool DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable);
    // The following answer only for a condition of one term (a factor of one OR branch restricts
    // nothing of the whole condition): the term's answer, else false.
    bool IsCorrelationTo(std::u16string_view aMasterTable, std::u16string& aColumnName,
                         std::u16string& aCorrelatedColumn);
    bool IsCorrelationTo(std::u16string_view aDetailTable);
    bool GetOneSidedFactors(std::u16string_view aLabel, std::vector<TkrSqlCondFactor*>& aList);
    bool HasFiltersOn(std::u16string_view aAliasName, std::vector<TkrSqlCondFactor*>& aCondFactors);
    // No rewrite at all when the condition holds a CONTAINS predicate (the search must find the one it
    // reads through); with several terms that is the OR refusal.
    bool Simplify(TkrSqlContext* aContext);
    void Unbind();
    // The single term's CONTAINS predicate; with several terms none, and the OR refusal when a term has
    // one.
    TkrSqlCPContains* GetContainsPrimary() override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // int32 term count, the terms as nodes.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    bool RemoveDuplicateTerms();
    bool UnwrapOrDistribute(TkrSqlContext* aContext);
    bool Absorb();
    // The Kleene disjunction of two terms or more (AsBooleanLevel answers a single one itself).
    TkrSqlTriStateBool OrOfTerms(int32_t aLevel, TkrSqlContext* aContext);

    TkrOwnedChildren<TkrSqlCondTerm> CondTermList;
};

}  // namespace kr
