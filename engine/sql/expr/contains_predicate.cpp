/*
 * Holds the syntax tree of a CONTAINS predicate: an OR-list of terms, each an AND-list of factors,
 * each factor an expression with NOT and STARTS WITH flags. No text is matched here. Evaluating
 * the predicate answers TRUE only while a TkrSqlContainsSearchScope on the same thread names that
 * very object, and throws otherwise, so the scope must be open around the evaluation. Copying,
 * comparing, streaming and traversal descend from predicate to terms to factors, with the list
 * templates at the top doing the shared work.
 */
#include "engine/sql/expr/contains_predicate.h"

#include "engine/foundation/assertions.h"
#include "engine/sql/tree/psm_stream.h"
#include "platform/string_list.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"contains_predicate";

// One pointer per thread, so a search on one thread never enables a predicate on another. It is
// null when no scope is open, and it does not own the predicate, which must outlive the scope.
thread_local TkrSqlCPContains* tCurrentContainsPredicate = nullptr;

// The smallest stream frame of a node (marker, version, class-name length).
constexpr int64_t kMinNodeBytes = 6;

// Order counts: the lists (a, b) and (b, a) differ although AND and OR would give them the same
// meaning.
template <class Item>
bool SameItems(const std::vector<std::unique_ptr<Item>>& aA, const std::vector<std::unique_ptr<Item>>& aB) {
    if (aA.size() != aB.size()) return false;
    for (size_t i = 0; i < aA.size(); ++i)
        if (!TkrSqlNode::NodesIdentical(aA[i].get(), aB[i].get())) return false;
    return true;
}

// The target is emptied before the source is read, so the two must be different lists. Each copy
// is created under aParent, the node that will own it.
template <class Item>
void CloneItems(const std::vector<std::unique_ptr<Item>>& aSource,
                std::vector<std::unique_ptr<Item>>& aTarget, TkrSqlNode* aParent) {
    aTarget.clear();
    for (const auto& item : aSource) aTarget.push_back(CloneNodeAs(*item, aParent));
}

template <class Item>
void SaveItems(TkrSqlPSMWriter& aStream, const std::vector<std::unique_ptr<Item>>& aItems) {
    aStream.WriteInt(static_cast<int32_t>(aItems.size()));
    for (const auto& item : aItems) aStream.WriteNode(*item);
}

// Reads what SaveItems wrote: the count, then that many nodes in the same order. The old items go
// first, so an exception midway leaves only the items read so far.
template <class Item>
void LoadItems(TkrSqlPSMReader& aStream, std::vector<std::unique_ptr<Item>>& aItems, TkrSqlNode* aOwner) {
    aItems.clear();
    const int32_t count = aStream.ReadCount(kMinNodeBytes);
    for (int32_t i = 0; i < count; ++i) aItems.push_back(aStream.ReadNodeAs<Item>(aOwner));
}

template <class Item>
std::u16string JoinedTexts(const std::vector<std::unique_ptr<Item>>& aItems, std::u16string_view aSeparator) {
    std::u16string text;
    for (size_t i = 0; i < aItems.size(); ++i) {
        if (i > 0) text += aSeparator;
        text += aItems[i]->ToString();
    }
    return text;
}

}  // namespace

// --- TkrSqlFullTextSearchFactor ------------------------------------------------------------------------

TkrSqlFullTextSearchFactor::~TkrSqlFullTextSearchFactor() = default;

bool TkrSqlFullTextSearchFactor::Simplify(TkrSqlContext* aContext) {
    return FExpr != nullptr && FExpr->Simplify(aContext);
}

void TkrSqlFullTextSearchFactor::Unbind() {
    if (FExpr != nullptr) FExpr->Unbind();
}

// A factor is a part of the search and yields no value, so asking for its type is a programming
// error.
TkrFieldType TkrSqlFullTextSearchFactor::GetType(TkrSqlContext*) { krAssertionFailure(kUnit, __LINE__); }

void TkrSqlFullTextSearchFactor::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlFullTextSearchFactor&>(aSource);
    FExpr = source.FExpr != nullptr ? CloneNodeAs(*source.FExpr, this) : nullptr;
    FNegated = source.FNegated;
    FStartsWith = source.FStartsWith;
}

bool TkrSqlFullTextSearchFactor::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlFullTextSearchFactor>()) return false;
    const auto& other = static_cast<const TkrSqlFullTextSearchFactor&>(aNode);
    return FNegated == other.FNegated && FStartsWith == other.FStartsWith &&
           NodesIdentical(FExpr.get(), other.FExpr.get());
}

void TkrSqlFullTextSearchFactor::LoadFromStream(TkrSqlPSMReader& aStream) {
    FExpr = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    FNegated = aStream.ReadBool();
    // Streams before version 2 hold no STARTS WITH flag. The version test must come first: it
    // skips the read, which would otherwise consume data belonging to whatever follows.
    FStartsWith = aStream.Version() >= 2 && aStream.ReadBool();
}

void TkrSqlFullTextSearchFactor::SaveToStream(TkrSqlPSMWriter& aStream) const {
    // The format has no mark for a missing expression, and loading always reads a node first, so
    // an incomplete factor cannot be written.
    if (FExpr == nullptr) krAssertionFailure(kUnit, __LINE__);
    aStream.WriteNode(*FExpr);
    aStream.WriteBool(FNegated);
    aStream.WriteBool(FStartsWith);
}

std::u16string TkrSqlFullTextSearchFactor::ToString() const {
    return std::u16string(FNegated ? u" NOT " : u" ") + (FStartsWith ? u"STARTS WITH " : u"") +
           (FExpr != nullptr ? FExpr->ToString() : u"");
}

void TkrSqlFullTextSearchFactor::Traverse(const TkrSqlCallback& aCallback, void* aUserData,
                                          bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FExpr != nullptr) FExpr->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlFullTextSearchTerm --------------------------------------------------------------------------

TkrSqlFullTextSearchTerm::~TkrSqlFullTextSearchTerm() = default;

TkrSqlFullTextSearchFactor* TkrSqlFullTextSearchTerm::AddFactor(
    std::unique_ptr<TkrSqlFullTextSearchFactor> aFactor) {
    // Ownership passes to the term. The returned pointer survives later additions, because a
    // growing vector moves the owning pointers and not the factors themselves.
    Factors.push_back(std::move(aFactor));
    return Factors.back().get();
}

bool TkrSqlFullTextSearchTerm::Simplify(TkrSqlContext* aContext) {
    // Stops at the first factor that changed, keeping to one rewrite per call. If two factors each
    // need one rewrite, two calls answer true and the third answers false.
    for (auto& factor : Factors)
        if (factor->Simplify(aContext)) return true;
    return false;
}

void TkrSqlFullTextSearchTerm::Unbind() {
    for (auto& factor : Factors) factor->Unbind();
}

TkrFieldType TkrSqlFullTextSearchTerm::GetType(TkrSqlContext*) { krAssertionFailure(kUnit, __LINE__); }

void TkrSqlFullTextSearchTerm::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    CloneItems(static_cast<const TkrSqlFullTextSearchTerm&>(aSource).Factors, Factors, this);
}

bool TkrSqlFullTextSearchTerm::Equals(const TkrSqlNode& aNode) const {
    return aNode.Is<TkrSqlFullTextSearchTerm>() &&
           SameItems(Factors, static_cast<const TkrSqlFullTextSearchTerm&>(aNode).Factors);
}

void TkrSqlFullTextSearchTerm::LoadFromStream(TkrSqlPSMReader& aStream) { LoadItems(aStream, Factors, this); }

void TkrSqlFullTextSearchTerm::SaveToStream(TkrSqlPSMWriter& aStream) const { SaveItems(aStream, Factors); }

std::u16string TkrSqlFullTextSearchTerm::ToString() const { return JoinedTexts(Factors, u"AND "); }

void TkrSqlFullTextSearchTerm::Traverse(const TkrSqlCallback& aCallback, void* aUserData,
                                        bool aIncludeNested) {
    aCallback(*this, aUserData);
    for (auto& factor : Factors) factor->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlCPContains ----------------------------------------------------------------------------------

TkrSqlCPContains::~TkrSqlCPContains() = default;

TkrSqlFullTextSearchTerm* TkrSqlCPContains::AddTerm(std::unique_ptr<TkrSqlFullTextSearchTerm> aTerm) {
    Terms.push_back(std::move(aTerm));
    return Terms.back().get();
}

os::Variant TkrSqlCPContains::GetValue(TkrSqlContext*) {
    // The test is on object identity, not on Equals: a clone with the same index and terms still
    // throws. Rewrites that replace the predicate by a copy would therefore break a running
    // search.
    if (CurrentContainsPredicate() != this)
        throw EkrInternalSQLException(u"CONTAINS cannot be called in this context");
    return os::Variant(true);
}

bool TkrSqlCPContains::Simplify(TkrSqlContext* aContext) {
    for (auto& term : Terms)
        if (term->Simplify(aContext)) return true;
    return false;
}

void TkrSqlCPContains::Unbind() {
    for (auto& term : Terms) term->Unbind();
}

void TkrSqlCPContains::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlCPContains&>(aSource);
    Clear();
    SetIndexNameStr(source.IndexNameStr());
    CloneItems(source.Terms, Terms, this);
    // The new terms have not been checked, and a leftover true would make EnsureTypesChecked skip
    // them.
    TypeChecked = false;
}

bool TkrSqlCPContains::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlCPContains>()) return false;
    const auto& other = static_cast<const TkrSqlCPContains&>(aNode);
    // Index names match regardless of case, while the terms must agree in number and order.
    return os::CaseFoldEquals(IndexNameStr(), other.IndexNameStr()) && SameItems(Terms, other.Terms);
}

void TkrSqlCPContains::LoadFromStream(TkrSqlPSMReader& aStream) {
    SetIndexNameStr(aStream.ReadLString());
    LoadItems(aStream, Terms, this);
    TypeChecked = false;
}

void TkrSqlCPContains::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteLString(IndexNameStr());
    SaveItems(aStream, Terms);
}

std::u16string TkrSqlCPContains::ToString() const {
    return u"CONTAINS(" + IndexNameStr() + u"," + JoinedTexts(Terms, u"OR ") + u")";
}

void TkrSqlCPContains::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    for (auto& term : Terms) term->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- The thread's search -------------------------------------------------------------------------------

TkrSqlCPContains* CurrentContainsPredicate() noexcept { return tCurrentContainsPredicate; }

// Remembers the outer predicate so that scopes can nest: with A open, opening B makes B current,
// and closing B makes A current again.
TkrSqlContainsSearchScope::TkrSqlContainsSearchScope(TkrSqlCPContains& aPredicate) noexcept
    : fPrevious(tCurrentContainsPredicate) {
    tCurrentContainsPredicate = &aPredicate;
}

// Runs on exceptions too, so a failed search leaves no stale pointer behind. Scopes must close in
// reverse order of opening, on the thread that opened them, or the wrong predicate is restored.
TkrSqlContainsSearchScope::~TkrSqlContainsSearchScope() { tCurrentContainsPredicate = fPrevious; }

}  // namespace kr
