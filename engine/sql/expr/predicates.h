#pragma once
// The predicates a condition factor holds, and the factor kind of a parenthesised condition.
//
// Every predicate decides NULL before it converts a value: a comparison with a NULL operand is UNKNOWN
// for every operator; BETWEEN with a NULL value or bound is UNKNOWN; x IN (list) is TRUE on a match,
// else UNKNOWN when x or an item is NULL, else FALSE (NOT IN alike, negated); IS answers TRUE or FALSE.
// IN lists compare by the rules of = (locales and padding of the operands), BETWEEN by those of >= and
// <=, so that rewriting one into the other never changes a result.
//
// - TkrSqlCPSimple: a bare expression (no operator) or a comparison of two expressions.
// - TkrSqlCPBetween: x [NOT] BETWEEN low AND high.
// - TkrSqlCPIn over a TkrSqlIn: TkrSqlInSimple for x [NOT] IN (list). IN with a query, EXISTS and the
//   quantified comparisons are the query folder's predicates (engine/sql/query/sql_subqueries.h).
// - TkrSqlCPIs: x IS [NOT] NULL | TRUE | FALSE | UNKNOWN. Its fast null test on a plain field is a mode
//   of the same node (UseFastNullTest) and is stored as the node it is.
// - TkrSqlCPLike over TkrSqlLikePattern: leading, trailing and floating segments matched without
//   backtracking; a fixed prefix offers roEQ or roBeginsWith to the row builder.
// - TkrSqlCPSimilar: a PCRE2 search (UTF-16, unanchored) under match, depth and heap limits; a limit
//   reached is the statement error "Regular expression exceeded its match limit".
//
// Errors: "Type mismatch (%s <> %s) when comparing %s"; "Type mismatch. IS UNKNOWN may only be used in
// connection with Boolean expression"; "Error in statement: The LIKE operator cannot be applied to
// columns of type %s" (SIMILAR alike); "Type mismatch" for LIKE over a binary value; "Error in regular
// expression at offset %d: %s".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"

namespace kr {

// Whether a factor anywhere under aRoot (nested queries left out) answers aTest. Function calls and
// parenthesised conditions answer through the factors they hold, which are asked in their place.
bool krAnyFactorUnder(TkrSqlNode& aRoot, const std::function<bool(TkrSqlFac&)>& aTest);

// A parenthesised condition used as a factor of a value expression.
class TkrSqlFacCond : public TkrSqlFac {
    KR_SQL_NODE_CLASS(TkrSqlFacCond, TkrSqlFac)

    explicit TkrSqlFacCond(TkrSqlNode* aParent) : TkrSqlFac(aParent) {}
    ~TkrSqlFacCond() override;

    TkrSqlCondExp* Condition() const noexcept { return FCondExp.get(); }
    void SetCondition(std::unique_ptr<TkrSqlCondExp> aCondition) { FCondExp = std::move(aCondition); }

    void CheckType(TkrSqlContext* aContext) override;
    void Clear() override { FCondExp.reset(); }
    TkrSqlCPContains* GetContainsPrimary() override;
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    bool Simplify(TkrSqlContext* aContext) override;
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    std::u16string GetTitle(bool aQualified) const override;
    os::Variant GetValue(TkrSqlContext* aContext) override;
    void GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) override;
    // The factors of the condition answer these (any of them; every one for the qualification).
    bool IsCorrelatedSubquery(TkrSqlContext* aContext) override;
    // Every factor of the condition is deterministic, and it holds no sub-query.
    bool IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) override;
    bool RefersTo(std::u16string_view aTableName) const override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const override;
    bool RefersToContextVars(TkrSqlContext* aContext) override;
    bool AllColumnReferencesQualified(std::u16string_view aAliasName) const override;
    void Unbind() override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The factor's fields, then the condition as a node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlCondExp> FCondExp;
};

class TkrSqlCPSimple : public TkrSqlCP {
    KR_SQL_NODE_CLASS(TkrSqlCPSimple, TkrSqlCP)

    explicit TkrSqlCPSimple(TkrSqlNode* aParent);
    ~TkrSqlCPSimple() override;

    TkrSqlSimpleExpression* SimpleExp1() const noexcept { return FSimpleExp1.get(); }
    TkrSqlSimpleExpression* SimpleExp2() const noexcept { return FSimpleExp2.get(); }
    TkrSqlRelOp RelOp() const noexcept { return FRelOp; }
    void SetRelOp(TkrSqlRelOp aOp) noexcept {
        FRelOp = aOp;
        FDirectKnown = false;
    }
    const TTokenRecord* FRelOpTok = nullptr;
    void SetOperands(std::unique_ptr<TkrSqlSimpleExpression> aLeft,
                     std::unique_ptr<TkrSqlSimpleExpression> aRight);
    // " at line %d, pos %d" of the operator (or of the owning factor or term), empty without a token.
    std::u16string RelopLoc() const;

    void CheckPredicateTypes(TkrSqlContext* aContext) override;
    bool IsRelationTo(TkrSqlContext* aContext, std::u16string_view aTableName, std::u16string& aField,
                      TkrSqlRelOp& aOp, TkrSqlNode*& aArg, bool& aSameCase, bool& aIsNullTest) override;
    bool IsBareExpression() const override { return FRelOp == roNone; }
    // A bare expression's CONTAINS predicate; a comparison of one is refused ("Comparing the result of a
    // CONTAINS phrases is currently not supported"): the search cannot find the rows it does not hold.
    TkrSqlCPContains* GetContainsPrimary() override;
    void MatchPredicateType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext) override;
    std::u16string GetTitle(bool aQualified) const override;
    os::Variant GetValue(TkrSqlContext* aContext) override;
    void GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) override;
    TkrSqlTriStateBool AsTriState(TkrSqlContext* aContext) override;
    bool IsBoolean(TkrSqlContext* aContext) override;
    bool Simplify(TkrSqlContext* aContext) override;
    void Unbind() override;
    bool RefersTo(std::u16string_view aTableName) const override;
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override;
    bool IsAggregate(bool aStrict) const override;

    // Comparisons only (a bare expression offers none of these).
    bool IsConstantFilterOn(std::u16string_view aTableName) override;
    bool IsConstantFilterOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) override;
    bool IsConstantFilterOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable,
                            std::u16string& aColumnName) override;
    bool IsNonNullFilterOn(std::u16string_view aTableName) override;
    // A column qualified with aTableName (the left one when the left operand is a column) compared with
    // something that is not a column.
    bool IsRelationOnlyTo(std::u16string_view aTableName) override;
    // aTable1.x = aTable2.y or aTable2.y = aTable1.x.
    bool IsSimpleRelationBetween(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable1,
                                 const TkrSqlTableProxy& aTable2, std::u16string& aT1Col,
                                 std::u16string& aT2Col) override;
    bool DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) override;
    // An equality of two plain columns, one of them qualified with aMasterTable and the other not:
    // aColumnName receives the master's column (when it is not empty on entry, it must name it) and
    // aCorrelatedColumn the other one.
    bool IsCorrelationTo(std::u16string_view aMasterTable, std::u16string& aColumnName,
                         std::u16string& aCorrelatedColumn) const;
    // An equality of two plain columns of which exactly one is qualified with aDetailTable.
    bool IsCorrelationTo(std::u16string_view aDetailTable) const;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Node left operand; int32 operator; int32 1/0 + right operand; int32 0 (no ALL/ANY clause).
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlSimpleExpression> FSimpleExp1;
    std::unique_ptr<TkrSqlSimpleExpression> FSimpleExp2;
    TkrSqlRelOp FRelOp = roNone;
    const TkrLocaleDescriptor* FLocale1 = nullptr;
    const TkrLocaleDescriptor* FLocale2 = nullptr;
    bool FPad1 = false;
    bool FPad2 = false;
    // An integer column (krDirectSourceField) compared with an integer fixed for the node's life, or a
    // Single or Double column compared with a Double or an integer fixed for the node's life
    // (krCompareDouble), is compared without variants; worked out once per binding, after the first row.
    // Two integer columns compare the same way: FDirectRightField holds the right one (nullptr when the
    // right side is a fixed value).
    bool FDirectKnown = false;
    bool FDirectFloat = false;
    TkrSqlFieldProxy* FDirectField = nullptr;
    TkrFieldType FDirectType = krtBoolean;
    TkrSqlFieldProxy* FDirectRightField = nullptr;
    TkrFieldType FDirectRightType = krtBoolean;
    int64_t FDirectRight = 0;
    TkrDoubleComparison FDirectDouble;
    // The values of the row (their text buffers kept from row to row).
    os::Variant FOperand;
    os::Variant FRightOperand;
    // The answer of the row read directly from FDirectField; the answer through the values.
    TkrSqlTriStateBool DirectAnswer() const noexcept;
    TkrSqlTriStateBool AnswerOfValues(TkrSqlContext* aContext);
};

class TkrSqlCPBetween : public TkrSqlCP {
    KR_SQL_NODE_CLASS(TkrSqlCPBetween, TkrSqlCP)

    explicit TkrSqlCPBetween(TkrSqlNode* aParent) : TkrSqlCP(aParent) {}
    ~TkrSqlCPBetween() override;

    bool FNegated = false;
    TkrSqlSimpleExpression* SimpleExp() const noexcept { return FSimpleExp.get(); }
    TkrSqlSimpleExpression* SimpleLow() const noexcept { return FSimpleLow.get(); }
    TkrSqlSimpleExpression* SimpleHigh() const noexcept { return FSimpleHigh.get(); }
    void SetOperands(std::unique_ptr<TkrSqlSimpleExpression> aValue,
                     std::unique_ptr<TkrSqlSimpleExpression> aLow,
                     std::unique_ptr<TkrSqlSimpleExpression> aHigh);

    // The weakest level of the three operands.
    void CheckIfStatic(TkrSqlContext* aContext) override;
    void CheckPredicateTypes(TkrSqlContext* aContext) override;
    bool DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) override;
    std::u16string GetTitle(bool) const override { return u"BETWEEN"; }
    os::Variant GetValue(TkrSqlContext* aContext) override;
    TkrSqlTriStateBool AsTriState(TkrSqlContext* aContext) override;
    bool Simplify(TkrSqlContext* aContext) override;
    void Unbind() override;
    bool RefersTo(std::u16string_view aTableName) const override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Boolean negated, node value, node low, node high.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlSimpleExpression> FSimpleExp;
    std::unique_ptr<TkrSqlSimpleExpression> FSimpleHigh;
    std::unique_ptr<TkrSqlSimpleExpression> FSimpleLow;
    const TkrLocaleDescriptor* FLocale = nullptr;
    const TkrLocaleDescriptor* FLocaleLow = nullptr;
    const TkrLocaleDescriptor* FLocaleHigh = nullptr;
    bool FPad = false;
    bool FPadLow = false;
    bool FPadHigh = false;
    bool FBoundsKnown = false;
    bool FLowStatic = false;
    bool FHighStatic = false;
    os::Variant FLowValue;
    os::Variant FHighValue;
    // Both bounds fixed signed integers: an integer value compares with these alone.
    bool FIntegerBounds = false;
    int64_t FLowInt = 0, FHighInt = 0;
    // With integer bounds, the integer column the value is read from directly (krDirectSourceField); with
    // Double or integer bounds, the Single or Double column read so (FDirectFloat, krCompareDouble).
    TkrSqlFieldProxy* FDirectField = nullptr;
    TkrFieldType FDirectType = krtBoolean;
    bool FDirectFloat = false;
    TkrDoubleComparison FDirectLow, FDirectHigh;
    // Whether an integer lies between the integer bounds.
    bool InsideIntegerBounds(int64_t aValue) const noexcept {
        // One unsigned comparison, without a branch on the row's value; an empty range holds nothing.
        return FLowInt <= FHighInt && static_cast<uint64_t>(aValue) - static_cast<uint64_t>(FLowInt) <=
                                          static_cast<uint64_t>(FHighInt) - static_cast<uint64_t>(FLowInt);
    }
    // The value of the row (its text buffer kept from row to row).
    os::Variant FOperand;
    // The answer of the row read directly from FDirectField; the answer through the values.
    TkrSqlTriStateBool DirectAnswer() const noexcept;
    TkrSqlTriStateBool AnswerOfValues(TkrSqlContext* aContext);
};

// The right side of an IN predicate: a list or a query.
class TkrSqlIn : public TkrSqlExprNode {
    KR_SQL_NODE_CLASS(TkrSqlIn, TkrSqlExprNode)

    explicit TkrSqlIn(TkrSqlNode* aParent) : TkrSqlExprNode(aParent) {}

    bool FNegated = false;

    virtual TkrFieldType GetElementType(TkrSqlContext* aContext) = 0;
    // Matches the elements to the tested value's type.
    virtual void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) = 0;
    // Membership of a non-NULL value, NOT applied.
    virtual TkrSqlTriStateBool AsBoolean(TkrSqlContext* aContext, const os::Variant& aTestValue,
                                         const TkrLocaleDescriptor* aLocale, bool aPadSpace) = 0;
    // The argument of the roInList key relation, nullptr when none is offered.
    virtual TkrSqlNode* RelationArgument(TkrSqlContext* aContext) = 0;
    virtual bool SimplifyClause(TkrSqlContext* aContext) = 0;
    virtual bool RefersTo(std::u16string_view aTableName) const = 0;
    // Forgets what was kept for the last binding.
    virtual void Unbind() = 0;
};

// The list of an IN predicate.
class TkrSqlInSimple : public TkrSqlIn {
    KR_SQL_NODE_CLASS(TkrSqlInSimple, TkrSqlIn)

    explicit TkrSqlInSimple(TkrSqlNode* aParent) : TkrSqlIn(aParent) {}
    ~TkrSqlInSimple() override;

    TkrSqlSimpleExpressionList* SimpleExpList() const noexcept { return FSimpleExp.get(); }
    void SetList(std::unique_ptr<TkrSqlSimpleExpressionList> aList) { FSimpleExp = std::move(aList); }

    void CheckIfStatic(TkrSqlContext* aContext) override;
    TkrFieldType GetElementType(TkrSqlContext* aContext) override;
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    // Membership of a non-NULL value under the rules of =, NOT applied: TRUE on a match, else UNKNOWN
    // when an item is NULL, else FALSE.
    TkrSqlTriStateBool AsBoolean(TkrSqlContext* aContext, const os::Variant& aTestValue,
                                 const TkrLocaleDescriptor* aLocale, bool aPadSpace) override;
    // The list, unless negated.
    TkrSqlNode* RelationArgument(TkrSqlContext*) override { return FNegated ? nullptr : FSimpleExp.get(); }
    bool SimplifyClause(TkrSqlContext* aContext) override;
    bool RefersTo(std::u16string_view aTableName) const override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Boolean negated, then the list as a node.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

    // Forgets the items' values and types kept for the last binding.
    void Unbind() override;

  private:
    // Each item's padding and locale, and the value of every item static for the node's life.
    struct PreparedItem {
        bool Static = false;
        bool Pad = false;
        const TkrLocaleDescriptor* Locale = nullptr;
        os::Variant Value;
    };
    void PrepareItems(TkrSqlContext* aContext, bool aPadSpace);

    std::unique_ptr<TkrSqlSimpleExpressionList> FSimpleExp;
    std::vector<PreparedItem> fItems;
    // Every item static and an integer or NULL: the integers sorted, and whether a NULL is among them.
    std::vector<int64_t> fIntegerItems;
    bool fIntegerLookup = false;
    bool fNullItem = false;
    bool fItemsReady = false;
};

class TkrSqlCPIn : public TkrSqlCP {
    KR_SQL_NODE_CLASS(TkrSqlCPIn, TkrSqlCP)

    explicit TkrSqlCPIn(TkrSqlNode* aParent) : TkrSqlCP(aParent) {}
    ~TkrSqlCPIn() override;

    TkrSqlSimpleExpression* SimpleExp() const noexcept { return FSimpleExp.get(); }
    TkrSqlIn* InClause() const noexcept { return FInClause.get(); }
    void SetOperands(std::unique_ptr<TkrSqlSimpleExpression> aValue, std::unique_ptr<TkrSqlIn> aClause);

    // The weaker level of the value and the list.
    void CheckIfStatic(TkrSqlContext* aContext) override;
    void CheckPredicateTypes(TkrSqlContext* aContext) override;
    bool IsRelationTo(TkrSqlContext* aContext, std::u16string_view aTableName, std::u16string& aField,
                      TkrSqlRelOp& aOp, TkrSqlNode*& aArg, bool& aSameCase, bool& aIsNullTest) override;
    // x IN (list) with x a column qualified with aTableName.
    bool IsRelationOnlyTo(std::u16string_view aTableName) override;
    // A field of aTable in a list whose items are static and deterministic.
    bool IsConstantFilterOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) override;
    bool IsConstantFilterOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable,
                            std::u16string& aColumnName) override;
    bool DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) override;
    // The list's items keep their values for the statement.
    bool IsIndependent(TkrSqlContext* aContext);
    std::u16string GetTitle(bool) const override { return u"COND"; }
    os::Variant GetValue(TkrSqlContext* aContext) override;
    TkrSqlTriStateBool AsTriState(TkrSqlContext* aContext) override;
    bool Simplify(TkrSqlContext* aContext) override;
    void Unbind() override;
    bool RefersTo(std::u16string_view aTableName) const override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Node clause, then node value.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlSimpleExpression> FSimpleExp;
    std::unique_ptr<TkrSqlIn> FInClause;
    const TkrLocaleDescriptor* FLocale = nullptr;
    bool FPad = false;
    // The tested value of the row (kept between rows); the integer column it is read from directly once
    // a row showed an integer (krDirectSourceField).
    os::Variant FOperand;
    TkrSqlFieldProxy* FDirectField = nullptr;
    TkrFieldType FDirectType = krtBoolean;
    bool FDirectKnown = false;
};

enum TkrSqlIsOp : uint8_t { ioNull, ioTrue, ioFalse, ioUnknown };

class TkrSqlCPIs : public TkrSqlCP {
    KR_SQL_NODE_CLASS(TkrSqlCPIs, TkrSqlCP)

    explicit TkrSqlCPIs(TkrSqlNode* aParent) : TkrSqlCP(aParent) {}
    ~TkrSqlCPIs() override;

    TkrSqlIsOp FIsOp = ioNull;
    bool FUnaryNot = false;
    TkrSqlSimpleExpression* SimpleExp() const noexcept { return FSimpleExp.get(); }
    void SetSimpleExp(std::unique_ptr<TkrSqlSimpleExpression> aValue) { FSimpleExp = std::move(aValue); }

    // IS [NOT] NULL over a plain field.
    bool IsNullFilterOnField(TkrSqlContext* aContext) const;
    // Switches to the fast null test: the field's null flag read directly ("Internal error" when the
    // operand is not a plain field).
    void UseFastNullTest(TkrSqlContext* aContext);
    bool FastNullTest() const noexcept { return FFast; }

    // The operand's level.
    void CheckIfStatic(TkrSqlContext* aContext) override;
    void CheckPredicateTypes(TkrSqlContext* aContext) override;
    // The operand's CONTAINS predicate under IS TRUE or IS NOT FALSE; the other forms refuse one.
    TkrSqlCPContains* GetContainsPrimary() override;
    bool IsRelationTo(TkrSqlContext* aContext, std::u16string_view aTableName, std::u16string& aField,
                      TkrSqlRelOp& aOp, TkrSqlNode*& aArg, bool& aSameCase, bool& aIsNullTest) override;
    // Every IS form over a field of aTable.
    bool IsConstantFilterOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) override;
    bool DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) override;
    std::u16string GetTitle(bool) const override { return u"IS"; }
    os::Variant GetValue(TkrSqlContext* aContext) override;
    bool Simplify(TkrSqlContext* aContext) override { return FSimpleExp->Simplify(aContext); }
    void Unbind() override;
    bool RefersTo(std::u16string_view aTableName) const override { return FSimpleExp->RefersTo(aTableName); }

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // int32 operator, node value, Boolean NOT.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlSimpleExpression> FSimpleExp;
    std::unique_ptr<TkrSqlSimpleExpression> ScratchArgExp;
    char ScratchArgKind = 0;  // what ScratchArgExp holds: 'n' NULL, 't' TRUE, 'f' FALSE
    bool FFast = false;
    TkrSqlFieldProxy* CheckedField = nullptr;
};

// A compiled LIKE pattern.
class TkrSqlLikePattern {
  public:
    // Only the first character of aEscape counts; an empty aEscape is no escape.
    TkrSqlLikePattern(std::u16string_view aSearchPattern, const TkrLocaleDescriptor* aSearchPatternLocale,
                      std::u16string_view aEscape, bool aIgnoreCase);
    // Whether the text matches (aLocale upper-cases it under IGNORE CASE).
    bool Find(std::u16string_view aText, const TkrLocaleDescriptor* aLocale) const;

    struct Segment {
        std::u16string Pattern;
        std::u16string Mask;  // empty when the segment has no '_'
    };
    std::u16string FLeadPattern, FLeadMask, FTrailPattern, FTrailMask;
    std::vector<Segment> FloatPatterns;
    bool FullMask = false;
    bool MatchAll = false;
    bool FIgnoreCase = false;

  private:
    static bool MatchAt(const std::u16string& aSeg, const std::u16string& aMask, std::u16string_view aText,
                        size_t aOffset);
};

class TkrSqlCPLike : public TkrSqlCP {
    KR_SQL_NODE_CLASS(TkrSqlCPLike, TkrSqlCP)

    explicit TkrSqlCPLike(TkrSqlNode* aParent) : TkrSqlCP(aParent) {}
    ~TkrSqlCPLike() override;

    bool FIgnoreCase = false;
    bool FNegated = false;
    void SetOperands(std::unique_ptr<TkrSqlSimpleExpression> aValue,
                     std::unique_ptr<TkrSqlSimpleExpression> aPattern,
                     std::unique_ptr<TkrSqlSimpleExpression> aEscape);

    // The weakest level of value, pattern and escape.
    void CheckIfStatic(TkrSqlContext* aContext) override;
    void CheckPredicateTypes(TkrSqlContext* aContext) override;
    bool IsRelationTo(TkrSqlContext* aContext, std::u16string_view aTableName, std::u16string& aField,
                      TkrSqlRelOp& aOp, TkrSqlNode*& aArg, bool& aSameCase, bool& aIsNullTest) override;
    bool RequiresTableScan(TkrSqlContext* aContext) override;
    // A column qualified with aTableName; neither pattern nor escape is a column.
    bool IsRelationOnlyTo(std::u16string_view aTableName) override;
    // A field of aTable under a pattern an index can serve (no table scan required).
    bool IsConstantFilterOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) override;
    bool IsConstantFilterOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable,
                            std::u16string& aColumnName) override;
    bool DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) override;
    std::u16string GetTitle(bool) const override { return u"LIKE"; }
    os::Variant GetValue(TkrSqlContext* aContext) override;
    TkrSqlTriStateBool AsTriState(TkrSqlContext* aContext) override;
    bool Simplify(TkrSqlContext* aContext) override;
    void Unbind() override;
    bool RefersTo(std::u16string_view aTableName) const override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Optional node escape, Boolean IGNORE CASE, Boolean NOT, node pattern, node value.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    bool PatternIsStatic(TkrSqlContext* aContext);
    // Reads the pattern and escape and makes LikePattern of them; false (no pattern) when either is NULL.
    bool CompilePattern(TkrSqlContext* aContext);

    std::unique_ptr<TkrSqlSimpleExpression> FArgExpression;
    std::unique_ptr<TkrSqlSimpleExpression> FEscapeExp;
    std::unique_ptr<TkrSqlSimpleExpression> FSimpleExp;
    std::unique_ptr<TkrSqlSimpleExpression> FPatternExp;
    std::unique_ptr<TkrSqlLikePattern> LikePattern;
    const TkrLocaleDescriptor* SimpleExpLocaleDesc = nullptr;
    bool Padded = false;
    // The searched value of the row and the searched text of a value that holds no UTF-16 text (both
    // kept between rows, so that their buffers serve the next row).
    os::Variant FOperand;
    std::u16string FTextScratch;
    // The WideString column the searched value is read from directly (krDirectWideTextField), and whether
    // the pattern is fixed for the node's life, once known.
    TkrSqlFieldProxy* FDirectText = nullptr;
    bool FDirectKnown = false;
    bool FStaticPattern = false;
    // What LikePattern was made of.
    std::u16string FKeptPatternText, FKeptEscapeText;
    const TkrLocaleDescriptor* FKeptPatternLocale = nullptr;
};

// The compiled regular expression of SIMILAR TO (PCRE2, 16-bit code units).
class TkrSqlRegularExpression;

class TkrSqlCPSimilar : public TkrSqlCP {
    KR_SQL_NODE_CLASS(TkrSqlCPSimilar, TkrSqlCP)

    explicit TkrSqlCPSimilar(TkrSqlNode* aParent);
    ~TkrSqlCPSimilar() override;

    bool FIgnoreCase = false;
    bool FNegated = false;
    void SetOperands(std::unique_ptr<TkrSqlSimpleExpression> aValue,
                     std::unique_ptr<TkrSqlSimpleExpression> aPattern);

    // The weaker level of value and pattern; a kept regular expression is dropped.
    void CheckIfStatic(TkrSqlContext* aContext) override;
    void CheckPredicateTypes(TkrSqlContext* aContext) override;
    // Never a constant filter: no index serves a regular expression.
    bool RequiresTableScan(TkrSqlContext*) override { return true; }
    // A column qualified with aTableName; the pattern is no column.
    bool IsRelationOnlyTo(std::u16string_view aTableName) override;
    bool DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) override;
    std::u16string GetTitle(bool) const override { return u"SIMILAR"; }
    os::Variant GetValue(TkrSqlContext* aContext) override;
    TkrSqlTriStateBool AsTriState(TkrSqlContext* aContext) override;
    bool Simplify(TkrSqlContext* aContext) override;
    void Unbind() override;
    bool RefersTo(std::u16string_view aTableName) const override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Boolean IGNORE CASE, Boolean NOT, node pattern, node value.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlSimpleExpression> FSimpleExp;
    std::unique_ptr<TkrSqlSimpleExpression> FPatternExp;
    std::unique_ptr<TkrSqlRegularExpression> RegEx;
    // The searched value of the row and the searched text of a value that holds no UTF-16 text (both
    // kept between rows).
    os::Variant FOperand;
    std::u16string FTextScratch;
};

// The limits every SIMILAR TO search runs under.
inline constexpr uint32_t krSimilarMatchLimit = 1000000;
inline constexpr uint32_t krSimilarDepthLimit = 10000;
inline constexpr uint32_t krSimilarHeapLimitKiB = 20 * 1024;

}  // namespace kr
