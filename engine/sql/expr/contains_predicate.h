#pragma once
// The full-text predicate CONTAINS(index, search) of a single-table query, and the per-thread search it
// belongs to.
//
// TkrSqlCPContains only describes a search: the name of a full-text index and alternatives joined by OR
// (TkrSqlFullTextSearchTerm), each made of words joined by AND (TkrSqlFullTextSearchFactor; a word may be
// negated, NOT word, and may be a prefix, STARTS WITH word). The row builder runs the search through the
// index (TkrSqlRowBuilder, engine/sql/query/sql_row_builder.h) and, while it runs, the predicate is the
// thread's CurrentContainsPredicate and answers TRUE for every row the search delivers. Evaluated
// anywhere else it raises "CONTAINS cannot be called in this context".
//
// Conditions hand the predicate up with GetContainsPrimary; a CONTAINS that is negated, OR-ed, compared
// or under an IS form other than IS TRUE / IS NOT FALSE is refused there with a "... is currently not
// supported" message, because the search can only restrict the rows, never widen or invert them.
//
// Stream: the predicate writes its index name (long string), an int32 term count and the terms; a term
// an int32 factor count and the factors; a factor its expression, Boolean NOT and, from version 2,
// Boolean STARTS WITH (a version-1 factor reads as a whole-word factor). All three classes are storable.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/tree/sql_columns.h"

namespace kr {

class TkrSqlFullTextSearchFactor : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlFullTextSearchFactor, TkrSqlNode)

    explicit TkrSqlFullTextSearchFactor(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}
    ~TkrSqlFullTextSearchFactor() override;

    // The word: any expression, its value taken as text.
    TkrSqlSimpleExpression* Expr() const noexcept { return FExpr.get(); }
    void SetExpr(std::unique_ptr<TkrSqlSimpleExpression> aExpr) { FExpr = std::move(aExpr); }
    bool Negated() const noexcept { return FNegated; }
    void SetNegated(bool aValue) noexcept { FNegated = aValue; }
    bool StartsWith() const noexcept { return FStartsWith; }
    void SetStartsWith(bool aValue) noexcept { FStartsWith = aValue; }

    bool Simplify(TkrSqlContext* aContext);
    void Unbind();
    // A factor has no type (internal assertion); size and decimals 0.
    TkrFieldType GetType(TkrSqlContext* aContext) override;

    int32_t GetVersion() const override { return 2; }
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // " NOT " or " ", then "STARTS WITH " for a prefix, then the expression's text.
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlSimpleExpression> FExpr;
    bool FNegated = false;
    bool FStartsWith = false;
};

class TkrSqlFullTextSearchTerm : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlFullTextSearchTerm, TkrSqlNode)

    explicit TkrSqlFullTextSearchTerm(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}
    ~TkrSqlFullTextSearchTerm() override;

    // Appends a factor created under this term and answers it.
    TkrSqlFullTextSearchFactor* AddFactor(std::unique_ptr<TkrSqlFullTextSearchFactor> aFactor);
    int32_t FactorCount() const noexcept { return static_cast<int32_t>(Factors.size()); }
    TkrSqlFullTextSearchFactor* Factor(int32_t aIndex) const {
        return Factors.at(static_cast<size_t>(aIndex)).get();
    }
    void Clear() { Factors.clear(); }

    // The first factor that changes.
    bool Simplify(TkrSqlContext* aContext);
    void Unbind();
    // A term has no type (internal assertion); size and decimals 0.
    TkrFieldType GetType(TkrSqlContext* aContext) override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // The factors' texts with "AND " between two of them.
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::vector<std::unique_ptr<TkrSqlFullTextSearchFactor>> Factors;
};

class TkrSqlCPContains : public TkrSqlCP {
    KR_SQL_NODE_CLASS(TkrSqlCPContains, TkrSqlCP)

    explicit TkrSqlCPContains(TkrSqlNode* aParent) : TkrSqlCP(aParent) {}
    ~TkrSqlCPContains() override;

    // The index name as a token of the statement text, or as a string once changed or read back.
    const TTokenRecord* IndexName() const noexcept { return FIndexName.Token(); }
    void SetIndexName(const TTokenRecord* aToken) noexcept { FIndexName.SetToken(aToken); }
    std::u16string IndexNameStr() const { return FIndexName.Get(); }
    void SetIndexNameStr(std::u16string_view aName) { FIndexName.Set(aName); }

    // Appends a term created under this predicate and answers it.
    TkrSqlFullTextSearchTerm* AddTerm(std::unique_ptr<TkrSqlFullTextSearchTerm> aTerm);
    int32_t TermCount() const noexcept { return static_cast<int32_t>(Terms.size()); }
    TkrSqlFullTextSearchTerm* Term(int32_t aIndex) const {
        return Terms.at(static_cast<size_t>(aIndex)).get();
    }
    void Clear() { Terms.clear(); }

    TkrSqlCPContains* GetContainsPrimary() override { return this; }
    // TRUE while this predicate's search runs on the thread, else "CONTAINS cannot be called in this
    // context".
    os::Variant GetValue(TkrSqlContext* aContext) override;
    std::u16string GetTitle(bool) const override { return u"CONTAINS"; }
    // The search decides which rows are read; the predicate itself reads no row.
    bool DependsOn(TkrSqlContext*, const TkrSqlTableProxy&) override { return false; }
    bool RefersTo(std::u16string_view) const override { return false; }
    // The factors' expressions, term by term, until one changes.
    bool Simplify(TkrSqlContext* aContext) override;
    void Unbind() override;

    void Assign(const TkrSqlNode& aSource) override;
    // Index names equal ignoring case, and the terms pairwise equal.
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // "CONTAINS(" + index name + "," + the terms' texts with "OR " between two of them + ")".
    std::u16string ToString() const override;
    // The predicate, then each term.
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    TkrSqlName FIndexName;
    std::vector<std::unique_ptr<TkrSqlFullTextSearchTerm>> Terms;
};

// The CONTAINS predicate whose search runs on this thread; nullptr when none.
TkrSqlCPContains* CurrentContainsPredicate() noexcept;

// Makes aPredicate the thread's CurrentContainsPredicate for the scope's life and puts the previous one
// back when it ends (also on an exception), so that a search nested in another restores the outer one.
class TkrSqlContainsSearchScope {
  public:
    explicit TkrSqlContainsSearchScope(TkrSqlCPContains& aPredicate) noexcept;
    ~TkrSqlContainsSearchScope();
    TkrSqlContainsSearchScope(const TkrSqlContainsSearchScope&) = delete;
    TkrSqlContainsSearchScope& operator=(const TkrSqlContainsSearchScope&) = delete;

  private:
    TkrSqlCPContains* fPrevious;
};

}  // namespace kr
