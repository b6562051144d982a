/*
 * Evaluates, types, prints, stores and rewrites SQL conditions built in three layers: a condition
 * is an OR of terms, a term an AND of factors, a factor an optional NOT around a predicate.
 * Evaluation runs down the layers and folds three-valued answers back up; a layer with a single
 * child passes questions of value, type, size and title to it, so a lone expression keeps its own
 * type. Simplify makes one rewrite per call and tells whether it did, so the final form takes
 * repeated calls until the answer is false. Terms count their changes in fChanges, which lets the
 * derivation of implied comparisons skip a term it has already searched in vain.
 */
#include "engine/sql/expr/conditions.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <numeric>
#include <type_traits>
#include <unordered_map>

#include "engine/foundation/assertions.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/predicates.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_field_ref.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"conditions";

// The cast to size_t turns a negative value into a huge index, so one comparison guards both ends
// of the name table.
std::u16string_view FieldTypeEnumName(TkrFieldType aType) {
    const auto index = static_cast<size_t>(aType);
    return index < krFieldTypeCount ? krFieldTypeValueNames[index] : u"krtUnknown";
}

// Kleene conjunction and disjunction.
TkrSqlTriStateBool AndOf(TkrSqlTriStateBool a, TkrSqlTriStateBool b) {
    // False has to be tested before unknown: false AND unknown is false, because no value of the
    // unknown side could make it true.
    if (a == tsbFalse || b == tsbFalse) return tsbFalse;
    if (a == tsbUnknown || b == tsbUnknown) return tsbUnknown;
    return tsbTrue;
}

// The mirror of AndOf, with true as the deciding value: true OR unknown is true, false OR unknown
// stays unknown.
TkrSqlTriStateBool OrOf(TkrSqlTriStateBool a, TkrSqlTriStateBool b) {
    if (a == tsbTrue || b == tsbTrue) return tsbTrue;
    if (a == tsbUnknown || b == tsbUnknown) return tsbUnknown;
    return tsbFalse;
}

// The condition a factor's predicate wraps when it is a bare expression of one parenthesised condition.
TkrSqlCondExp* WrappedCondition(const TkrSqlCP* aPrimary) {
    // Null is the answer whenever the predicate is more than the parentheses, so callers can use
    // the result as the test for "may be unwrapped".
    if (aPrimary == nullptr || !aPrimary->Is<TkrSqlCPSimple>()) return nullptr;
    const auto& simple = static_cast<const TkrSqlCPSimple&>(*aPrimary);
    if (!simple.IsBareExpression() || simple.SimpleExp1() == nullptr) return nullptr;
    TkrSqlFac* factor = simple.SimpleExp1()->SingleFactor();
    // A minus in front makes the value something other than the condition's own, so such a factor
    // does not count as wrapping it.
    if (factor == nullptr || !factor->Is<TkrSqlFacCond>() || factor->UnaryMinus()) return nullptr;
    return static_cast<TkrSqlFacCond*>(factor)->Condition();
}

// Whether only the truth of aTerm counts: it is a term of the condition of a WHERE, ON, HAVING or WHEN,
// directly or through parenthesised conditions that no NOT turns around. There a false and an unknown
// reject the row alike, so what the term implies may join it; under NOT, or in a condition taken as a
// value, turning an unknown into a false changes the answer.
bool OnlyTruthCounts(const TkrSqlCondTerm& aTerm) {
    // Climbs from condition to enclosing condition. For WHERE (a = 1 AND b = a) it starts at the
    // inner condition, finds the parenthesis factor holding it, sees no NOT, goes on with the
    // outer condition and returns true at the clause that holds that one.
    const TkrSqlNode* condition = aTerm.Parent();
    while (condition != nullptr && condition->Is<TkrSqlCondExp>()) {
        const TkrSqlNode* holder = condition->Parent();
        // A condition nobody holds gives no clue how its result is used, so the cautious answer is
        // false.
        if (holder == nullptr) return false;
        // Any holder other than a parenthesis factor is taken as the clause itself, which ends the
        // climb.
        if (!holder->Is<TkrSqlFacCond>()) return true;
        // Between the parenthesis and the factor that contains it lie expression nodes; they are
        // skipped here and judged by the WrappedCondition test below.
        const TkrSqlNode* up = holder->Parent();
        while (up != nullptr && !up->Is<TkrSqlCondFactor>()) up = up->Parent();
        if (up == nullptr) return false;
        const auto& factor = static_cast<const TkrSqlCondFactor&>(*up);
        // The second test rejects a condition that is just an operand, as in (a = b) = c: there
        // its unknown and its false lead to different results.
        if (factor.FUnaryNot || WrappedCondition(factor.CondPrimary()) != condition) return false;
        // Two steps up from a factor, over its term, is the enclosing condition.
        condition = factor.Parent() != nullptr ? factor.Parent()->Parent() : nullptr;
    }
    return false;
}

// Up to this many items, duplicates are found by comparing the items pairwise: cheaper than building
// the texts of all of them, which a longer list needs so as not to compare every pair.
constexpr size_t kPairwiseDuplicateLimit = 16;
// The most columns made equal to each other that are all given equalities pair by pair.
constexpr size_t kPairwiseClassLimit = 16;

// A hash of aText, continued from aSeed, that names SameTextAscii takes for equal share.
size_t FoldedHashAscii(std::u16string_view aText, size_t aSeed) noexcept {
    uint64_t hash = aSeed ^ 0xcbf29ce484222325ull;
    for (char16_t c : aText) {
        // The folding has to agree with SameTextAscii: if two names it takes for equal hashed
        // differently, lookups would miss them.
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        hash = (hash ^ c) * 0x100000001b3ull;
    }
    // High bits are mixed into the low ones because the tables here pick a slot by masking the low
    // bits.
    return static_cast<size_t>(hash ^ (hash >> 29));
}

// The names of a plain column as IsColumn gives them, read where they are instead of copied.
bool ColumnNames(const TkrSqlSimpleExpression& aExpr, std::u16string_view& aTable,
                 std::u16string_view& aColumn) {
    // The views own no text, so they must not outlive the column reference they were read from.
    // When the answer is false, both outputs are left as they were.
    const TkrSqlFieldRef* reference = aExpr.PlainReference();
    if (reference == nullptr || reference->FunctionRef() != nullptr) return false;
    aTable = reference->TableNameView();
    aColumn = reference->FieldNameView();
    return true;
}

// A key that factors Equals takes for equal share, 0 for a factor that has none: a comparison keys by
// its NOT, its operator and the names of the plain columns it compares (other operands count only as
// being there). A column written as a wildcard, or without a name, may equal another name: no key.
size_t DuplicateKey(const TkrSqlCondFactor& aFactor) {
    const TkrSqlCP* primary = aFactor.CondPrimary();
    if (primary == nullptr || !primary->Is<TkrSqlCPSimple>()) return 0;
    const auto& cmp = static_cast<const TkrSqlCPSimple&>(*primary);
    // Operator and NOT share one number without clashing: an operator of value 3 gives 6 plain and
    // 7 under NOT.
    size_t key = static_cast<size_t>(cmp.RelOp()) * 2 + (aFactor.FUnaryNot ? 1 : 0);
    for (const TkrSqlSimpleExpression* operand : {cmp.SimpleExp1(), cmp.SimpleExp2()}) {
        const TkrSqlFac* single = operand != nullptr ? operand->SingleFactor() : nullptr;
        if (single == nullptr || !single->Is<TkrSqlFacColumn>()) {
            // Operands that are not plain columns add just 2 for present or 1 for missing, so a =
            // 1 and a = 2 share a key and are told apart later by IsCopy.
            key = key * 31 + (operand != nullptr ? 2 : 1);
            continue;
        }
        const TkrSqlFieldRef* reference = static_cast<const TkrSqlFacColumn*>(single)->FieldRef();
        if (reference == nullptr || reference->WasWildcard || reference->FieldNameView().empty()) return 0;
        // The key so far seeds the hash, which makes the order of the operands count: a = b and b
        // = a get different keys.
        key = FoldedHashAscii(reference->FieldNameView(), FoldedHashAscii(reference->TableNameView(), key));
    }
    // 0 is reserved for "no key", so a hash that happens to be 0 becomes 1.
    return key != 0 ? key : 1;
}

// Factors by their DuplicateKey, asked whether a factor copies one of them: equal to it, with the same text
// (a text is built only for an equal pair). The keyed ones are chained by a hash of their key, in one list.
class TkrFactorCopies {
  public:
    // Adds aFactor unless it copies a factor added before (false then).
    bool Add(const TkrSqlCondFactor& aFactor) {
        const size_t key = DuplicateKey(aFactor);
        // A keyed factor is compared with its own chain and with the factors that have no key,
        // since one of those may still equal it. A factor without a key may equal any other, so it
        // is compared with all of them.
        if (key != 0 ? CopiesKeyed(key, aFactor) || Copies(fUnkeyed, aFactor) : Copies(fAll, aFactor))
            return false;
        Keep(aFactor, key);
        return true;
    }
    // Adds aFactor, whatever it copies.
    void Keep(const TkrSqlCondFactor& aFactor) { Keep(aFactor, DuplicateKey(aFactor)); }

  private:
    // Links are indexes into fKept instead of pointers, so they stay valid when that vector grows.
    struct Kept {
        size_t Key;
        const TkrSqlCondFactor* Factor;
        int32_t Next;  // the one kept before it in its chain, -1 for none
    };
    // Stores the bare pointer, so the factor must stay alive and at its address for as long as
    // this object is asked.
    void Keep(const TkrSqlCondFactor& aFactor, size_t aKey) {
        fAll.push_back(&aFactor);
        if (aKey == 0) {
            fUnkeyed.push_back(&aFactor);
            return;
        }
        // Keeps at least two chain heads for each kept factor. With 16 heads, the ninth factor
        // gives 2 * 9 = 18 > 16 and doubles them first; with no heads yet, the first factor
        // creates 16.
        if (2 * (fKept.size() + 1) > fChains.size()) Rechain();
        // The mask picks a chain because the number of heads is a power of two. The reference is
        // taken after Rechain, which may replace the storage it points into.
        int32_t& chain = fChains[aKey & (fChains.size() - 1)];
        fKept.push_back({aKey, &aFactor, chain});
        // The new factor becomes the head of its chain, and its Next holds the former head.
        chain = static_cast<int32_t>(fKept.size() - 1);
    }
    // The chains at twice as many as the kept ones make room for one more.
    void Rechain() {
        // Growth changes the mask, so the old links mean nothing any more and all chains are
        // rebuilt from the stored keys, without hashing a factor again.
        fChains.assign(std::max<size_t>(16, 2 * fChains.size()), -1);
        for (size_t i = 0; i < fKept.size(); ++i) {
            int32_t& chain = fChains[fKept[i].Key & (fChains.size() - 1)];
            fKept[i].Next = chain;
            chain = static_cast<int32_t>(i);
        }
    }
    // Equality of nodes alone is not enough: two factors that are equal but print differently both
    // stay.
    static bool IsCopy(const TkrSqlCondFactor& aKnown, const TkrSqlCondFactor& aFactor) {
        return aKnown.Equals(aFactor) && aKnown.ToString() == aFactor.ToString();
    }
    bool CopiesKeyed(size_t aKey, const TkrSqlCondFactor& aFactor) const {
        // Before the first keyed factor there are no heads, and size() - 1 would wrap around and
        // index an empty vector.
        if (fChains.empty()) return false;
        for (int32_t at = fChains[aKey & (fChains.size() - 1)]; at >= 0;
             at = fKept[static_cast<size_t>(at)].Next) {
            const Kept& kept = fKept[static_cast<size_t>(at)];
            // Neighbours in a chain may share just the low bits of the key, so comparing the whole
            // key first spares most of them the costlier comparison.
            if (kept.Key == aKey && IsCopy(*kept.Factor, aFactor)) return true;
        }
        return false;
    }
    // The plain scan for cases where no key narrows the search.
    static bool Copies(const std::vector<const TkrSqlCondFactor*>& aKnown, const TkrSqlCondFactor& aFactor) {
        return std::any_of(aKnown.begin(), aKnown.end(), [&](const TkrSqlCondFactor* aKnownFactor) {
            return IsCopy(*aKnownFactor, aFactor);
        });
    }
    // Keyed factors in the order they were added.
    std::vector<Kept> fKept;
    std::vector<int32_t> fChains;                         // a power of two of chain heads, -1 for none
    std::vector<const TkrSqlCondFactor*> fAll, fUnkeyed;  // every factor added, those without a key
};

// Works on a list of owned nodes, either the factors of a term or the terms of a condition, keeps
// the order of those that stay and returns whether any went. Dropped nodes are destroyed, so
// pointers to them must not be used afterwards.
template <class List>
bool RemoveDuplicates(List& aList) {
    if (aList.size() < 2) return false;  // nothing to compare, and no text to build
    // Every later copy of an earlier item goes in one pass (the first of equal items stays where it is).
    // A copy is an item equal to an earlier one that is kept, with the same text.
    std::vector<bool> drop(aList.size(), false);
    bool removed = false;
    // Three ways to the same result, chosen by length and item type; they differ in the work they
    // do, not in which items they drop.
    if (aList.size() <= kPairwiseDuplicateLimit) {
        for (size_t i = 1; i < aList.size(); ++i)
            for (size_t earlier = 0; earlier < i; ++earlier)
                if (!drop[earlier] && aList[earlier]->Equals(*aList[i]) &&
                    aList[earlier]->ToString() == aList[i]->ToString()) {
                    // A dropped item is not compared with later ones. In a, a, a the second and
                    // the third are both found to be copies of the first.
                    drop[i] = true;
                    removed = true;
                    break;
                }
    } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*aList[0])>, TkrSqlCondFactor>) {
        // Equal factors share a key: a factor is compared only with the kept ones of its key and those
        // without one.
        TkrFactorCopies copies;
        // Add both asks and records, so a factor is compared with kept ones and a dropped one
        // never enters the tables.
        for (size_t i = 0; i < aList.size(); ++i)
            if (!copies.Add(*aList[i])) drop[i] = removed = true;
    } else {
        // Items whose texts differ are not copies, so only items of one text are compared.
        std::unordered_map<std::u16string, std::vector<size_t>> byText;
        for (size_t i = 0; i < aList.size(); ++i) {
            // Building the text once per item replaces a comparison of all pairs; the reference
            // stays good because nothing else is inserted in the map during this round.
            std::vector<size_t>& same = byText[aList[i]->ToString()];
            for (size_t earlier : same)
                if (aList[earlier]->Equals(*aList[i])) {
                    drop[i] = true;
                    removed = true;
                    break;
                }
            // The groups list kept items alone, so an item found to be a copy is not a candidate
            // for later ones.
            if (!drop[i]) same.push_back(i);
        }
    }
    if (!removed) return false;
    // Closes the gaps in place: with five items and drops at 1 and 3, items 0, 2 and 4 move to 0,
    // 1 and 2. Items before the first gap are moved onto themselves, which leaves a unique_ptr
    // unchanged.
    size_t kept = 0;
    for (size_t i = 0; i < aList.size(); ++i)
        if (!drop[i]) aList[kept++] = std::move(aList[i]);
    // Cuts off the tail, whose pointers have been moved away or belong to dropped items.
    aList.resize(kept);
    return true;
}

}  // namespace

// Gives the operator that is true where aOp is false, so NOT a < 5 can be written a >= 5. Where an
// operand is null both forms are unknown, so the rewrite also holds in three-valued logic.
// Operators without a counterpart in the table come back unchanged.
TkrSqlRelOp NegatedRelOp(TkrSqlRelOp aOp) noexcept {
    switch (aOp) {
        case roEQ:
            return roNE;
        case roNE:
            return roEQ;
        case roLE:
            return roG;
        case roG:
            return roLE;
        case roL:
            return roGE;
        case roGE:
            return roL;
        case roBeginsWith:
            return roDoesNotBeginWith;
        case roDoesNotBeginWith:
            return roBeginsWith;
        case roInList:
            return roNotInList;
        case roNotInList:
            return roInList;
        default:
            return aOp;
    }
}

// Gives the operator for swapped operands, not for a negation: 5 < x reads x > 5, while NOT 5 < x
// would be 5 >= x. Equality and inequality are symmetric and stay as they are.
TkrSqlRelOp MirroredRelOp(TkrSqlRelOp aOp) noexcept {
    switch (aOp) {
        case roLE:
            return roGE;
        case roGE:
            return roLE;
        case roL:
            return roG;
        case roG:
            return roL;
        default:
            return aOp;
    }
}

// The table is indexed by the value of the operator, so its order has to follow the enumeration; a
// value beyond its end gives an empty text.
std::u16string_view RelOpText(TkrSqlRelOp aOp) noexcept {
    static constexpr std::u16string_view texts[] = {u"",   u"=", u"<=", u"<",  u">",    u">=",
                                                    u"<>", u"%", u"%%", u"IN", u"NOTIN"};
    return static_cast<size_t>(aOp) < std::size(texts) ? texts[aOp] : u"";
}

// The type on the right chooses the rule and the one on the left is tested against it, so swapping
// the arguments can change the answer.
bool ComparableTypes(TkrFieldType aLeft, TkrFieldType aRight) {
    // Equal types are settled here, ahead of all rules. The rule for temporal types below
    // therefore refuses just pairs of different types.
    if (aLeft == aRight) return true;
    // A boolean on the right also takes integers on the left, with auto-increment columns
    // excepted.
    if (aRight == krtBoolean) return aLeft == krtBoolean || (IsIntegerType(aLeft) && aLeft != krtAutoInc);
    if (IsNumberType(aRight)) return IsNumberType(aLeft);
    // The extended date-time compatibility option is a session setting, off here.
    if (IsTemporalType(aRight)) return false;
    // The three binary types compare with one another and with nothing else.
    if (aRight == krtBlob || aRight == krtBlobGraphic || aRight == krtByteArray)
        return aLeft == krtBlob || aLeft == krtBlobGraphic || aLeft == krtByteArray;
    if (IsCharacterType(aRight)) return IsCharacterType(aLeft);
    return false;
}

// Turns a false from ComparableTypes into an exception that names both types and quotes aText, the
// caller's wording of what was being compared.
void CheckComparableTypes(TkrFieldType aLeft, TkrFieldType aRight, std::u16string_view aText) {
    if (!ComparableTypes(aLeft, aRight))
        throw EkrInternalSQLException(u"Type mismatch (" + std::u16string(FieldTypeEnumName(aLeft)) +
                                      u" <> " + std::u16string(FieldTypeEnumName(aRight)) +
                                      u") when comparing " + std::u16string(aText));
}

// --- TkrSqlCP ---------------------------------------------------------------------------------------------

bool TkrSqlCP::IsRelationTo(TkrSqlContext*, std::u16string_view, std::u16string&, TkrSqlRelOp&,
                            TkrSqlNode*& aArg, bool&, bool& aIsNullTest) {
    // The answer of a predicate that has no form "field operator argument". The argument and the
    // null-test flag are cleared even so; the other outputs are not written.
    aArg = nullptr;
    aIsNullTest = false;
    return false;
}

// Unless a predicate overrides this, it yields a truth value, and any other expected type is a
// mismatch.
void TkrSqlCP::MatchPredicateType(TkrSqlContext*, TkrFieldType aExpectedType) {
    if (aExpectedType != krtBoolean) RaiseTypeMismatch(u"");
}

// A predicate can hang below some other kind of node, so the parent's type is tested before the
// cast and null means no factor holds it.
TkrSqlCondFactor* TkrSqlCP::OwningFactor() const {
    TkrSqlNode* parent = Parent();
    return parent != nullptr && parent->Is<TkrSqlCondFactor>() ? static_cast<TkrSqlCondFactor*>(parent)
                                                               : nullptr;
}

// --- TkrSqlCondFactor
// ---------------------------------------------------------------------------------------

TkrSqlCondFactor::~TkrSqlCondFactor() = default;

// Checked access for code that cannot go on without a predicate. ToString, Equals and Traverse
// read FCondPrimary directly instead, so they also work on a factor whose predicate has not been
// set yet.
TkrSqlCP& TkrSqlCondFactor::Primary() const {
    if (!FCondPrimary) krAssertionFailure(kUnit, __LINE__);
    return *FCondPrimary;
}

// Destroys the predicate held before, so anything still needed from it must be read or cloned
// first. The parent is not set here: callers create or move the new predicate with this factor as
// its parent beforehand.
void TkrSqlCondFactor::SetCondPrimary(std::unique_ptr<TkrSqlCP> aPrimary) {
    FCondPrimary = std::move(aPrimary);
}

// Answers from the known value if there is one, otherwise asks the predicate and applies the NOT.
TkrSqlTriStateBool TkrSqlCondFactor::AsBoolean(TkrSqlContext* aContext) {
    // The known value is returned without looking at FUnaryNot, so it has to stand for the whole
    // factor with its NOT included.
    if (cfKnownValue == kvTrue) return tsbTrue;
    if (cfKnownValue == kvFalse) return tsbFalse;
    // The null case goes through Primary just to raise its assertion.
    const TkrSqlTriStateBool value = (FCondPrimary ? *FCondPrimary : Primary()).AsTriState(aContext);
    // NOT unknown is unknown, so that value passes through as it is.
    if (value == tsbUnknown || !FUnaryNot) return value;
    return value == tsbTrue ? tsbFalse : tsbTrue;
}

// A factor without NOT or known value around a predicate that is not boolean is a plain
// expression, and its own value is passed on, say a number or a text. Otherwise the truth value is
// converted.
os::Variant TkrSqlCondFactor::GetValue(TkrSqlContext* aContext) {
    if (!FUnaryNot && cfKnownValue == kvUnknown && !Primary().IsBoolean(aContext))
        return Primary().GetValue(aContext);
    return TriStateToVariant(AsBoolean(aContext));
}

// The variant of GetValue that fills a value of the caller; both must choose between the two cases
// in the same way.
void TkrSqlCondFactor::GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) {
    if (!FUnaryNot && cfKnownValue == kvUnknown && !Primary().IsBoolean(aContext))
        return Primary().GetValueInto(aContext, aValue);
    aValue = TriStateToVariant(AsBoolean(aContext));
}

// A NOT makes the result a truth value whatever it stands before, so type, size (1) and decimals
// (0) are then fixed and the predicate is not asked.
TkrFieldType TkrSqlCondFactor::GetType(TkrSqlContext* aContext) {
    return FUnaryNot ? krtBoolean : Primary().GetType(aContext);
}

int32_t TkrSqlCondFactor::GetSize(TkrSqlContext* aContext) {
    return FUnaryNot ? 1 : Primary().GetSize(aContext);
}

int32_t TkrSqlCondFactor::GetDecimals(TkrSqlContext* aContext) {
    return FUnaryNot ? 0 : Primary().GetDecimals(aContext);
}

// Unlike type and size, the locale comes from the predicate even under a NOT.
const TkrLocaleDescriptor* TkrSqlCondFactor::GetLocaleDesc(TkrSqlContext* aContext) {
    return Primary().GetLocaleDesc(aContext);
}

std::u16string TkrSqlCondFactor::GetTitle(bool aQualified) const { return Primary().GetTitle(aQualified); }

bool TkrSqlCondFactor::IsBoolean(TkrSqlContext* aContext) {
    return FUnaryNot || Primary().IsBoolean(aContext);
}

// Without a NOT the predicate judges the expected type itself; with one, nothing but boolean fits.
void TkrSqlCondFactor::MatchFactorType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    if (!FUnaryNot)
        Primary().MatchPredicateType(aContext, aExpectedType);
    else if (aExpectedType != krtBoolean)
        RaiseTypeMismatch(u"");
}

void TkrSqlCondFactor::CheckIfStatic(TkrSqlContext* aContext) {
    senHasStaticValue = Primary().HasStaticValue(aContext);
    // An IS predicate below the row level is always reported as hsvNo. If it is a null test on a
    // field it is also switched to its fast form, so this check changes the predicate as well as
    // classifying it.
    if (senHasStaticValue < hsvRow && Primary().Is<TkrSqlCPIs>()) {
        auto& is = static_cast<TkrSqlCPIs&>(Primary());
        if (is.IsNullFilterOnField(aContext)) is.UseFastNullTest(aContext);
        senHasStaticValue = hsvNo;
    }
}

// Asks whether the factor reads "field of aTableName, operator, argument" with an argument free of
// that table, so that it can be worked out before a row of the table is read. For table t, t.a = 5
// qualifies and t.a = t.b does not.
bool TkrSqlCondFactor::IsRelationTo(TkrSqlContext* aContext, std::u16string_view aTableName,
                                    std::u16string& aField, TkrSqlRelOp& aOp, TkrSqlNode*& aArg,
                                    bool& aSameCase, bool& aIsNullTest) {
    aArg = nullptr;
    if (!Primary().IsRelationTo(aContext, aTableName, aField, aOp, aArg, aSameCase, aIsNullTest))
        return false;
    // The argument may be null although the relation was accepted; then there are no references to
    // look for.
    if (aArg != nullptr) {
        bool refers = false;
        if (aArg->Is<TkrSqlSimpleExpression>())
            refers = static_cast<TkrSqlSimpleExpression*>(aArg)->RefersTo(aTableName);
        else if (aArg->Is<TkrSqlSimpleExpressionList>()) {
            // For a list a single item that refers to the table spoils the whole relation, and the
            // loop stops at it.
            auto* list = static_cast<TkrSqlSimpleExpressionList*>(aArg);
            for (int32_t i = 0; i < list->Count() && !refers; ++i)
                refers = list->GetExpression(i)->RefersTo(aTableName);
        }
        if (refers) return false;
    }
    // The NOT is folded into the operator handed out: NOT t.a < 5 is reported as >= with argument
    // 5. Callers therefore must not apply the NOT again.
    if (FUnaryNot) aOp = NegatedRelOp(aOp);
    return true;
}

bool TkrSqlCondFactor::IsConstantFilterOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable,
                                          std::u16string& aColumnName) {
    // The question is a mere probe: a predicate that throws while being examined counts as not
    // being a constant filter, and the error goes no further.
    try {
        return Primary().IsConstantFilterOn(aContext, aTable, aColumnName);
    } catch (const std::exception&) {
        return false;
    }
}

// Under a NOT the two columns are not tied together, so the predicate is not even asked.
bool TkrSqlCondFactor::IsSimpleRelationBetween(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable1,
                                               const TkrSqlTableProxy& aTable2, std::u16string& aT1Col,
                                               std::u16string& aT2Col) {
    return !FUnaryNot && Primary().IsSimpleRelationBetween(aContext, aTable1, aTable2, aT1Col, aT2Col);
}

// Just a simple comparison can correlate; the type test has to come before the cast.
bool TkrSqlCondFactor::IsCorrelationTo(std::u16string_view aMasterTable, std::u16string& aColumnName,
                                       std::u16string& aCorrelatedColumn) {
    return !FUnaryNot && Primary().Is<TkrSqlCPSimple>() &&
           static_cast<TkrSqlCPSimple&>(Primary()).IsCorrelationTo(aMasterTable, aColumnName,
                                                                   aCorrelatedColumn);
}

bool TkrSqlCondFactor::IsCorrelationTo(std::u16string_view aDetailTable) {
    return !FUnaryNot && Primary().Is<TkrSqlCPSimple>() &&
           static_cast<TkrSqlCPSimple&>(Primary()).IsCorrelationTo(aDetailTable);
}

// Makes one of three changes: it unwraps parentheses around a single factor, lets the predicate
// simplify itself, or folds the NOT into a comparison. The last is tried when neither of the
// others changed anything.
bool TkrSqlCondFactor::Simplify(TkrSqlContext* aContext) {
    bool changed = false;
    if (TkrSqlCondExp* inner = WrappedCondition(FCondPrimary.get());
        inner != nullptr && inner->CondTermCount() == 1 && inner->CondTerm(0)->CondFactorCount() == 1) {
        TkrSqlCondFactor* innerFactor = inner->CondTerm(0)->CondFactor(0);
        // The inner predicate is cloned, not taken by reference, because the inner factor lives
        // inside FCondPrimary and dies when that is replaced two lines below.
        std::unique_ptr<TkrSqlCP> replacement = CloneNodeAs(innerFactor->Primary(), this);
        // Two NOTs cancel and one remains: for NOT (NOT a = 1) both flags are true and the result
        // is false. The inner flag must be read before the predicate is replaced.
        FUnaryNot = FUnaryNot != innerFactor->FUnaryNot;
        FCondPrimary = std::move(replacement);
        changed = true;
    } else {
        changed = Primary().Simplify(aContext);
    }
    if (!changed && FUnaryNot && Primary().Is<TkrSqlCPSimple>()) {
        auto& simple = static_cast<TkrSqlCPSimple&>(Primary());
        // NOT x > ALL (query) is not x <= ALL (query): a quantified comparison keeps its NOT.
        if (!simple.IsBareExpression() && simple.SimpleExp2() != nullptr) {
            // NOT a < 5 becomes a >= 5. Operator and flag change together; one without the other
            // would reverse the meaning.
            simple.SetRelOp(NegatedRelOp(simple.RelOp()));
            FUnaryNot = false;
            changed = true;
        }
    }
    return changed;
}

// A term derives its own known value from its factors, so it is told to recompute it at once. A
// factor not held by a term is just marked.
void TkrSqlCondFactor::SetKnownValue(TkrSqlKnownValue aValue) {
    cfKnownValue = aValue;
    if (Parent() != nullptr && Parent()->Is<TkrSqlCondTerm>())
        static_cast<TkrSqlCondTerm*>(Parent())->UpdateKnownValue();
}

// Makes a deep copy whose predicate has this factor as its parent. The known value and EvalLevel
// are not taken over from the source.
void TkrSqlCondFactor::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlCondFactor>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlCondFactor&>(aSource);
    FCondPrimary = source.FCondPrimary ? CloneNodeAs(*source.FCondPrimary, this) : nullptr;
    FUnaryNot = source.FUnaryNot;
    FLocation = source.FLocation;
}

// Known values, levels and locations do not count, just the NOT and the structure of the
// predicate.
bool TkrSqlCondFactor::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlCondFactor>()) return false;
    const auto& other = static_cast<const TkrSqlCondFactor&>(aNode);
    return FUnaryNot == other.FUnaryNot && NodesIdentical(FCondPrimary.get(), other.FCondPrimary.get());
}

// The order has to match SaveToStream: first the NOT as a number, then the predicate. Any number
// but 1 reads as no NOT.
void TkrSqlCondFactor::LoadFromStream(TkrSqlPSMReader& aStream) {
    FUnaryNot = aStream.ReadInt() == 1;
    FCondPrimary = aStream.ReadNodeAs<TkrSqlCP>(this);
}

// Goes through Primary, so a factor without a predicate raises the assertion instead of writing a
// stream that could not be read back.
void TkrSqlCondFactor::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(FUnaryNot ? 1 : 0);
    aStream.WriteNode(Primary());
}

// The text also serves as the second half of the duplicate test, so a change in how a factor
// prints can change which factors are dropped as copies.
std::u16string TkrSqlCondFactor::ToString() const {
    return (FUnaryNot ? u"NOT " : u"") + (FCondPrimary ? FCondPrimary->ToString() : std::u16string());
}

// The callback sees a node before the nodes below it.
void TkrSqlCondFactor::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FCondPrimary) FCondPrimary->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlCondTerm
// -----------------------------------------------------------------------------------------

TkrSqlCondTerm::~TkrSqlCondTerm() = default;

// The returned pointer stays valid while the list grows, because the list moves owning pointers
// and not the factors themselves. The factor must already have this term as its parent.
TkrSqlCondFactor* TkrSqlCondTerm::AddCondFactor(std::unique_ptr<TkrSqlCondFactor> aFactor) {
    ++fChanges;
    fCondFactorList.push_back(std::move(aFactor));
    return fCondFactorList.back().get();
}

// aIndex runs from 0 to the number of factors, which appends; it is not checked.
TkrSqlCondFactor* TkrSqlCondTerm::InsertCondFactor(int32_t aIndex,
                                                   std::unique_ptr<TkrSqlCondFactor> aFactor) {
    ++fChanges;
    auto at = fCondFactorList.insert(fCondFactorList.begin() + aIndex, std::move(aFactor));
    return at->get();
}

// aIndex must name an existing factor, which is destroyed here.
void TkrSqlCondTerm::DeleteCondFactor(int32_t aIndex) {
    ++fChanges;
    fCondFactorList.erase(fCondFactorList.begin() + aIndex);
}

// Hands the factor back to the caller alive, unlike DeleteCondFactor. The search goes by address,
// so an equal factor elsewhere in the term is not taken for it.
std::unique_ptr<TkrSqlCondFactor> TkrSqlCondTerm::RemoveFactor(TkrSqlCondFactor* aFactor) {
    for (auto it = fCondFactorList.begin(); it != fCondFactorList.end(); ++it)
        if (it->get() == aFactor) {
            // Ownership is moved out before the erase, which would otherwise destroy the factor.
            std::unique_ptr<TkrSqlCondFactor> removed = std::move(*it);
            fCondFactorList.erase(it);
            ++fChanges;
            return removed;
        }
    throw EkrInternalSQLException(u"Factor not found");
}

// No EvalLevel lies below INT32_MIN, so no factor is skipped.
TkrSqlTriStateBool TkrSqlCondTerm::AsBoolean(TkrSqlContext* aContext) {
    return AsBooleanLevel(INT32_MIN, aContext);
}

// Skips factors whose EvalLevel is below aLevel and counts them as true. With levels 1 and 2 and
// aLevel 2, just the second factor is evaluated. The result is therefore the truth of the whole
// term just if the skipped factors have held already.
TkrSqlTriStateBool TkrSqlCondTerm::AsBooleanLevel(int32_t aLevel, TkrSqlContext* aContext) {
    // A known value covers the whole term and is returned whatever aLevel asks for.
    if (ctKnownValue == kvTrue) return tsbTrue;
    if (ctKnownValue == kvFalse) return tsbFalse;
    // A single factor answers alone (TRUE AND x is x).
    if (fCondFactorList.size() == 1) {
        TkrSqlCondFactor& factor = *fCondFactorList.front();
        return factor.EvalLevel < aLevel ? tsbTrue : factor.AsBoolean(aContext);
    }
    return AndOfFactors(aLevel, aContext);
}

// Out of line, so that a single factor's answer needs none of what the loop needs.
__attribute__((noinline)) TkrSqlTriStateBool TkrSqlCondTerm::AndOfFactors(int32_t aLevel,
                                                                          TkrSqlContext* aContext) {
    // True is neutral for AND, so a term that is empty, or whose factors are all skipped, is true.
    TkrSqlTriStateBool result = tsbTrue;
    for (const auto& factor : fCondFactorList) {
        if (factor->EvalLevel < aLevel) continue;
        result = AndOf(result, factor->AsBoolean(aContext));
        // False is final. Unknown is not, since a later false still turns it into false, so the
        // loop goes on.
        if (result == tsbFalse) break;
    }
    return result;
}

// A single factor without a known value keeps its own value and type; otherwise the term's truth
// value is converted.
os::Variant TkrSqlCondTerm::GetValue(TkrSqlContext* aContext) {
    if (fCondFactorList.size() == 1 && ctKnownValue == kvUnknown)
        return fCondFactorList[0]->GetValue(aContext);
    return TriStateToVariant(AsBoolean(aContext));
}

void TkrSqlCondTerm::GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) {
    if (fCondFactorList.size() == 1 && ctKnownValue == kvUnknown)
        return fCondFactorList[0]->GetValueInto(aContext, aValue);
    aValue = TriStateToVariant(AsBoolean(aContext));
}

TkrFieldType TkrSqlCondTerm::GetType(TkrSqlContext* aContext) {
    if (fCondFactorList.size() == 1) return fCondFactorList[0]->GetType(aContext);
    // The types are not used, but asking for them lets a type error inside a factor surface
    // although the term itself is boolean anyway.
    for (const auto& factor : fCondFactorList) factor->GetType(aContext);
    return krtBoolean;
}

int32_t TkrSqlCondTerm::GetSize(TkrSqlContext* aContext) {
    return fCondFactorList.size() == 1 ? fCondFactorList[0]->GetSize(aContext) : 1;
}

int32_t TkrSqlCondTerm::GetDecimals(TkrSqlContext* aContext) {
    return fCondFactorList.size() == 1 ? fCondFactorList[0]->GetDecimals(aContext) : 0;
}

const TkrLocaleDescriptor* TkrSqlCondTerm::GetLocaleDesc(TkrSqlContext* aContext) {
    return fCondFactorList.size() == 1 ? fCondFactorList[0]->GetLocaleDesc(aContext) : nullptr;
}

// A combination of factors has no name of its own, so a fixed title stands for it.
std::u16string TkrSqlCondTerm::GetTitle(bool aQualified) const {
    return fCondFactorList.size() == 1 ? fCondFactorList[0]->GetTitle(aQualified) : u"COND";
}

// Any number of factors but one makes a truth value; a single factor may be a plain expression.
bool TkrSqlCondTerm::IsBoolean(TkrSqlContext* aContext) {
    return fCondFactorList.size() != 1 || fCondFactorList[0]->IsBoolean(aContext);
}

// A single factor is matched directly against the expected type. With several, the term has to be
// expected as boolean, and the type of the first factor is then what the others are matched
// against.
void TkrSqlCondTerm::MatchTermType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    if (fCondFactorList.size() == 1) {
        fCondFactorList[0]->MatchFactorType(aContext, aExpectedType);
        return;
    }
    if (aExpectedType != krtBoolean) RaiseTypeMismatch(u"");
    if (fCondFactorList.empty()) return;
    const TkrFieldType first = fCondFactorList[0]->GetType(aContext);
    for (size_t i = 1; i < fCondFactorList.size(); ++i) fCondFactorList[i]->MatchFactorType(aContext, first);
}

void TkrSqlCondTerm::CheckIfStatic(TkrSqlContext* aContext) {
    size_t i = 0;
    // The function handed over yields the factors one after another and null at the end; the
    // counter outside it keeps the place between calls.
    senHasStaticValue = WeakestLevel(aContext, [&]() -> TkrSqlExprNode* {
        return i < fCondFactorList.size() ? fCondFactorList[i++].get() : nullptr;
    });
}

// The search ends at the first factor that answers yes.
bool TkrSqlCondTerm::RequiresTableScan(TkrSqlContext* aContext) {
    return std::any_of(fCondFactorList.begin(), fCondFactorList.end(),
                       [&](const auto& f) { return f->RequiresTableScan(aContext); });
}

void TkrSqlCondTerm::Unbind() {
    for (auto& factor : fCondFactorList) factor->Unbind();
}

bool TkrSqlCondTerm::DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
    return std::any_of(fCondFactorList.begin(), fCondFactorList.end(),
                       [&](const auto& f) { return f->DependsOn(aContext, aTable); });
}

// Several factors demand more than the correlation, so a term counts as one just when it has a
// single factor.
bool TkrSqlCondTerm::IsCorrelationTo(std::u16string_view aMasterTable, std::u16string& aColumnName,
                                     std::u16string& aCorrelatedColumn) {
    return fCondFactorList.size() == 1 &&
           fCondFactorList[0]->IsCorrelationTo(aMasterTable, aColumnName, aCorrelatedColumn);
}

bool TkrSqlCondTerm::IsCorrelationTo(std::u16string_view aDetailTable) {
    return fCondFactorList.size() == 1 && fCondFactorList[0]->IsCorrelationTo(aDetailTable);
}

// Appends without clearing, so a list can be gathered over several calls. The answer tells whether
// this call added something, not whether the list is filled.
bool TkrSqlCondTerm::GetOneSidedFactors(std::u16string_view aLabel, std::vector<TkrSqlCondFactor*>& aList) {
    const size_t before = aList.size();
    for (auto& factor : fCondFactorList)
        if (factor->IsRelationOnlyTo(aLabel)) aList.push_back(factor.get());
    return aList.size() > before;
}

// Collects the factors that compare with constants on the given alias, again appending to what the
// caller already has.
bool TkrSqlCondTerm::HasFiltersOn(std::u16string_view aAliasName,
                                  std::vector<TkrSqlCondFactor*>& aCondFactors) {
    const size_t before = aCondFactors.size();
    for (auto& factor : fCondFactorList)
        if (factor->IsConstantFilterOn(aAliasName)) aCondFactors.push_back(factor.get());
    return aCondFactors.size() > before;
}

// The term is known just when all factors share one known value. A false beside an unknown leaves
// it unknown here, and evaluation then finds the false by itself.
void TkrSqlCondTerm::UpdateKnownValue() {
    if (fCondFactorList.empty()) {
        ctKnownValue = kvUnknown;
        return;
    }
    const TkrSqlKnownValue first = fCondFactorList[0]->cfKnownValue;
    for (const auto& factor : fCondFactorList)
        if (factor->cfKnownValue != first) {
            ctKnownValue = kvUnknown;
            return;
        }
    ctKnownValue = first;
}

bool TkrSqlCondTerm::RemoveDuplicateFactors() { return RemoveDuplicates(fCondFactorList); }

// Takes the direct steps first and derives implied comparisons once those have run out. Derived
// factors then add to an already reduced list.
bool TkrSqlCondTerm::Simplify(TkrSqlContext* aContext) {
    if (SimplifyFactors(aContext)) {
        // Counted here because a step may have changed the inside of a factor, which
        // ComparisonShape does not see.
        ++fChanges;
        return true;
    }
    // Every factor answered no change, and no duplicate was found before: the factors stand as they were
    // found, so only a comparison their comparisons imply can be new.
    if (OnlyTruthCounts(*this) && DeriveImpliedComparisons(aContext)) {
        // The derivation appends to the list directly, past AddCondFactor, so the change has to be
        // counted here.
        ++fChanges;
        return true;
    }
    return false;
}

// Condenses what DeriveImpliedComparisons reads into one number: the addresses of factors,
// predicates and operands, the NOTs, the operators and the names of plain columns. Names are
// hashed without folding case, so a mere change of case costs one needless search and nothing
// more.
size_t TkrSqlCondTerm::ComparisonShape() const {
    size_t hash = fCondFactorList.size();
    const auto mix = [&hash](size_t aValue) { hash = (hash ^ aValue) * 0x100000001b3ull; };
    const auto mixNames = [&](const TkrSqlSimpleExpression* aOperand) {
        mix(reinterpret_cast<uintptr_t>(aOperand));
        std::u16string_view table, column;
        if (aOperand == nullptr || !ColumnNames(*aOperand, table, column)) return;
        for (const std::u16string_view name : {table, column}) {
            // The length goes in before the letters, so that the names ab, c and a, bc do not run
            // together into the same input.
            mix(name.size());
            for (const char16_t c : name) mix(c);
        }
    };
    for (const auto& factor : fCondFactorList) {
        const TkrSqlCP* primary = factor->CondPrimary();
        mix(reinterpret_cast<uintptr_t>(factor.get()));
        mix(reinterpret_cast<uintptr_t>(primary));
        mix(factor->FUnaryNot ? 1 : 0);
        // Other predicates take no part in the derivation, so their address is enough.
        if (primary == nullptr || !primary->Is<TkrSqlCPSimple>()) continue;
        const auto& cmp = static_cast<const TkrSqlCPSimple&>(*primary);
        mix(static_cast<size_t>(cmp.RelOp()));
        mixNames(cmp.SimpleExp1());
        mixNames(cmp.SimpleExp2());
    }
    return hash;
}

// Returns after the first change, because the list it walks is then no longer the one it started
// on.
bool TkrSqlCondTerm::SimplifyFactors(TkrSqlContext* aContext) {
    if (RemoveDuplicateFactors()) return true;
    for (size_t i = 0; i < fCondFactorList.size(); ++i) {
        TkrSqlCondFactor& factor = *fCondFactorList[i];
        TkrSqlCP* primary = factor.CondPrimary();
        // The two flags being equal means the factor says BETWEEN: neither is set, or NOT x NOT
        // BETWEEN cancels out. x BETWEEN 1 AND 5 becomes x >= 1 AND x <= 5, two plain comparisons
        // that other steps can use. NOT BETWEEN would need an OR and stays.
        if (primary != nullptr && primary->Is<TkrSqlCPBetween>() &&
            factor.FUnaryNot == static_cast<TkrSqlCPBetween*>(primary)->FNegated) {
            auto& between = static_cast<TkrSqlCPBetween&>(*primary);
            // The lower bound gets a new factor, while the present factor is reused for the upper
            // bound.
            auto low = std::make_unique<TkrSqlCondFactor>(this);
            auto lowCmp = std::make_unique<TkrSqlCPSimple>(low.get());
            // Operands are cloned because the tested expression is needed twice and the BETWEEN
            // still owns the originals.
            lowCmp->SetOperands(CloneNodeAs(*between.SimpleExp(), lowCmp.get()),
                                CloneNodeAs(*between.SimpleLow(), lowCmp.get()));
            lowCmp->SetRelOp(roGE);
            low->SetCondPrimary(std::move(lowCmp));
            auto highCmp = std::make_unique<TkrSqlCPSimple>(&factor);
            highCmp->SetOperands(CloneNodeAs(*between.SimpleExp(), highCmp.get()),
                                 CloneNodeAs(*between.SimpleHigh(), highCmp.get()));
            highCmp->SetRelOp(roLE);
            // Destroys the BETWEEN; both comparisons had to be complete before this line.
            factor.SetCondPrimary(std::move(highCmp));
            factor.FUnaryNot = false;
            // Inserting at i puts the lower bound just before the upper one. It comes last because
            // it shifts the list, though the factor itself stays at its address.
            InsertCondFactor(static_cast<int32_t>(i), std::move(low));
            return true;
        }
        if (TkrSqlCondExp* inner = WrappedCondition(primary);
            !factor.FUnaryNot && inner != nullptr && inner->CondTermCount() == 1) {
            // The inner factors move up: the first one's primary and NOT into this factor, the others
            // after the factors of this term. The wrapped condition goes.
            TkrSqlCondTerm& innerTerm = *inner->CondTerm(0);
            // The factors are parked here first: the list they come from belongs to the wrapped
            // condition, which is about to be destroyed.
            std::vector<std::unique_ptr<TkrSqlCondFactor>> moved;
            for (size_t k = 1; k < innerTerm.fCondFactorList.size(); ++k) {
                moved.push_back(std::move(innerTerm.fCondFactorList[k]));
                // Gives the moved factor this term as its parent; without it the factor would
                // point to a term that no longer exists.
                moved.back()->MoveWithinStatement(this);
            }
            TkrSqlCondFactor& first = *innerTerm.fCondFactorList[0];
            factor.FUnaryNot = first.FUnaryNot;
            // The predicate is released before SetCondPrimary, because that call destroys the
            // condition which holds the inner factor.
            std::unique_ptr<TkrSqlCP> firstPrimary = first.ReleaseCondPrimary();
            firstPrimary->MoveWithinStatement(&factor);
            factor.SetCondPrimary(std::move(firstPrimary));
            // The order of factors changes: (a = 1 AND b = 2) AND c = 3 ends up as a = 1 AND c = 3
            // AND b = 2.
            for (auto& next : moved) fCondFactorList.push_back(std::move(next));
            return true;
        }
        if (factor.Simplify(aContext)) return true;
    }
    return false;
}

// Reads the term as a graph with columns as nodes and comparisons as links, and carries
// comparisons across equalities. From t1.a = t2.a AND t2.a > 5 it adds t1.a > 5. Just equalities
// carry: a < b AND b < c adds nothing. Returns whether a factor was added; the given ones stay
// untouched.
bool TkrSqlCondTerm::DeriveImpliedComparisons(TkrSqlContext* aContext) {
    // Entries: qualified columns met in plain comparisons; links: (operator, target entry or expression).
    struct Link {
        TkrSqlRelOp Op;
        int32_t Target;  // entry index, -1 for an expression
        // Set when Target is -1. It is borrowed from the comparison, which the term keeps for the
        // whole derivation.
        const TkrSqlSimpleExpression* Expr;
        // Tells the links found here from those read from the term; just the former become factors
        // at the end.
        bool Derived;
    };
    struct Entry {
        std::u16string_view Table, Column;  // read where the comparison holds them
        // The expression in which the column was first met, cloned whenever a derived comparison
        // needs that column.
        const TkrSqlSimpleExpression* Sample;
        std::pmr::vector<Link> Links;
    };
    // The comparisons that can take part: a comparison implies another only through a second one.
    auto comparisonOf = [](const TkrSqlCondFactor& aFactor) -> const TkrSqlCPSimple* {
        const TkrSqlCP* primary = aFactor.CondPrimary();
        if (aFactor.FUnaryNot || primary == nullptr || !primary->Is<TkrSqlCPSimple>()) return nullptr;
        const auto& cmp = static_cast<const TkrSqlCPSimple&>(*primary);
        const TkrSqlRelOp op = cmp.RelOp();
        // Inequality, prefix and list operators are left out and take part in no derivation.
        if (op != roEQ && op != roLE && op != roL && op != roG && op != roGE) return nullptr;
        return cmp.SimpleExp2() != nullptr ? &cmp : nullptr;  // a quantified comparison implies nothing
    };
    const auto comparisons = static_cast<size_t>(
        std::count_if(fCondFactorList.begin(), fCondFactorList.end(),
                      [&](const auto& aFactor) { return comparisonOf(*aFactor) != nullptr; }));
    if (comparisons < 2) return false;
    // A derivation that found nothing finds nothing again while the term is as it was then: what it reads
    // is the shape, and the operands' insides change only through a step of Simplify, which counts as a
    // change. The same context is asked for because binding qualifies names. The mark is made before the
    // work: a derivation that adds factors changes the term, which then no longer matches it.
    const size_t shape = aContext != nullptr ? ComparisonShape() : 0;
    if (aContext != nullptr && fNothingDerived.Context == aContext &&
        fNothingDerived.ContextID == aContext->ContextID && fNothingDerived.Changes == fChanges &&
        fNothingDerived.Shape == shape)
        return false;
    if (aContext != nullptr) fNothingDerived = {aContext, aContext->ContextID, fChanges, shape};
    // The working lists are all dropped at the end: they take their room from one arena, a few blocks
    // instead of a block for each list.
    std::array<std::byte, 8192> initial;
    std::pmr::monotonic_buffer_resource arena(initial.data(), initial.size());
    std::pmr::vector<Entry> entries(&arena);
    // With the upper bound reserved the entries never move, so references to them stay valid while
    // more are added.
    entries.reserve(2 * comparisons);  // two at most per comparison
    // Past a few entries, the entries by a hash of their names with a to z folded, open addressed (entry
    // index + 1, 0 free) at most half full: names SameTextAscii takes for equal meet there, looked up
    // instead of compared with every entry (a chain over many tables meets many columns).
    std::pmr::vector<int32_t> slots(&arena);
    size_t mask = 0;
    const auto hashOf = [](std::u16string_view aTable, std::u16string_view aColumn) {
        return FoldedHashAscii(aColumn, FoldedHashAscii(aTable, 0));
    };
    const auto slotOf = [&](std::u16string_view aTable, std::u16string_view aColumn) -> int32_t& {
        // Looks from the hashed place onwards and wraps at the end. It stops because free slots
        // are always left. The slot comes back by reference, either the one of the known column or
        // a free one for the caller to fill.
        for (size_t at = hashOf(aTable, aColumn) & mask;; at = (at + 1) & mask) {
            int32_t& slot = slots[at];
            if (slot == 0) return slot;
            const Entry& known = entries[static_cast<size_t>(slot - 1)];
            if (SameTextAscii(known.Table, aTable) && SameTextAscii(known.Column, aColumn)) return slot;
        }
    };
    auto entryOf = [&](const TkrSqlSimpleExpression* aExpr) -> int32_t {
        std::u16string_view table, column;
        // A column without a table name could belong to several tables, so it is treated like any
        // other expression and gets no entry.
        if (!ColumnNames(*aExpr, table, column) || table.empty()) return -1;
        if (entries.size() < kPairwiseClassLimit) {
            for (size_t i = 0; i < entries.size(); ++i)
                if (SameTextAscii(entries[i].Table, table) && SameTextAscii(entries[i].Column, column))
                    return static_cast<int32_t>(i);
        } else {
            // The table is built when a lookup first finds 16 entries, and the entries made until
            // then are filed in it. From there on the count never falls back, so lookups stay on
            // this path.
            if (slots.empty()) {
                size_t size = 1;
                while (size < 4 * comparisons) size *= 2;
                // The size is a power of two for the mask and at least four times the comparisons.
                // Nine comparisons give 64 slots for at most 18 entries, which keeps the table no
                // more than half full.
                slots.assign(size, 0);
                mask = size - 1;
                for (size_t i = 0; i < entries.size(); ++i)
                    slotOf(entries[i].Table, entries[i].Column) = static_cast<int32_t>(i + 1);
            }
            int32_t& slot = slotOf(table, column);
            if (slot != 0) return slot - 1;
            // Claims the slot with the number that the entry appended below is about to get.
            slot = static_cast<int32_t>(entries.size() + 1);
        }
        entries.push_back({table, column, aExpr, std::pmr::vector<Link>(&arena)});
        return static_cast<int32_t>(entries.size() - 1);
    };
    // The entries of both sides of every comparison first: the links of each entry then take their room
    // at once.
    struct Sides {
        const TkrSqlCPSimple* Cmp;
        // Entry numbers, or -1 for a side that is not a column with its table.
        int32_t Left, Right;
    };
    std::pmr::vector<Sides> sides(&arena);
    sides.reserve(comparisons);
    for (const auto& factor : fCondFactorList)
        if (const TkrSqlCPSimple* found = comparisonOf(*factor); found != nullptr)
            sides.push_back({found, entryOf(found->SimpleExp1()), entryOf(found->SimpleExp2())});
    {
        // Counts the links first, so that each list is sized once; a list that regrew would leave
        // its old block unused in the arena until the end.
        std::pmr::vector<uint32_t> linkCounts(entries.size(), 0, &arena);
        for (const Sides& side : sides) {
            if (side.Left >= 0) ++linkCounts[static_cast<size_t>(side.Left)];
            if (side.Right >= 0) ++linkCounts[static_cast<size_t>(side.Right)];
        }
        for (size_t e = 0; e < entries.size(); ++e) entries[e].Links.reserve(linkCounts[e]);
    }
    for (const Sides& side : sides) {
        const TkrSqlCPSimple& cmp = *side.Cmp;
        const TkrSqlRelOp op = cmp.RelOp();
        const int32_t left = side.Left;
        const int32_t right = side.Right;
        if (left >= 0 && right >= 0) {
            // A comparison of two columns is noted at both ends, each seen from its own side: a <
            // b is "< b" at a and "> a" at b.
            entries[left].Links.push_back({op, right, nullptr, false});
            entries[right].Links.push_back({MirroredRelOp(op), left, nullptr, false});
        } else if (left >= 0) {
            entries[left].Links.push_back({op, -1, cmp.SimpleExp2(), false});
        } else if (right >= 0) {
            // With the column on the right the operator is turned round, so 5 < x is kept at x as
            // "> 5". A comparison without such a column on either side leaves no link.
            entries[right].Links.push_back({MirroredRelOp(op), -1, cmp.SimpleExp1(), false});
        }
    }
    bool derived = false;
    // Classes of entries made equal by equalities between them. A large class (a join of many tables on
    // one key) does not get an equality between every pair of its entries: each entry is made equal to
    // the class's first, and every other comparison of an entry is given to all entries of the class.
    std::pmr::vector<int32_t> root(entries.size(), &arena);
    // Each entry starts as a class of its own; the equalities below merge them.
    std::iota(root.begin(), root.end(), 0);
    const auto rootOf = [&](int32_t aEntry) {
        while (root[static_cast<size_t>(aEntry)] != aEntry) {
            int32_t& up = root[static_cast<size_t>(aEntry)];
            // Shortens the path on the way up by hanging the entry on its grandparent, so later
            // searches take fewer steps.
            up = root[static_cast<size_t>(up)];
            aEntry = up;
        }
        return aEntry;
    };
    // Just equalities between two entries merge classes; one with an expression, such as a = 5,
    // does not.
    for (size_t e = 0; e < entries.size(); ++e)
        for (const Link& l : entries[e].Links)
            if (l.Op == roEQ && l.Target >= 0)
                root[static_cast<size_t>(rootOf(static_cast<int32_t>(e)))] = rootOf(l.Target);
    // The list at a root holds its whole class in ascending order, the lists at other entries stay
    // empty.
    std::pmr::vector<std::pmr::vector<int32_t>> members(entries.size(), &arena);
    for (size_t e = 0; e < entries.size(); ++e)
        members[static_cast<size_t>(rootOf(static_cast<int32_t>(e)))].push_back(static_cast<int32_t>(e));
    const auto large = [&](size_t aEntry) {
        return members[static_cast<size_t>(rootOf(static_cast<int32_t>(aEntry)))].size() >
               kPairwiseClassLimit;
    };
    const auto sameLink = [](const Link& aA, const Link& aB) {
        // Targets that are entries compare by number, expressions by their structure, as the same
        // constant may be written in several comparisons.
        return aA.Op == aB.Op && aA.Target == aB.Target &&
               (aA.Target >= 0 || NodesIdentical(aA.Expr, aB.Expr));
    };
    const auto holds = [&](const std::pmr::vector<Link>& aLinks, const Link& aLink) {
        return std::any_of(aLinks.begin(), aLinks.end(), [&](const Link& l) { return sameLink(l, aLink); });
    };
    // Large classes are completed here in one go and skipped by the pairwise step below. For 20
    // tables joined on one key this gives at most 19 equalities to the first entry, where pairs
    // would make 190.
    for (size_t r = 0; r < entries.size(); ++r) {
        const std::pmr::vector<int32_t>& cls = members[r];
        if (cls.size() <= kPairwiseClassLimit) continue;
        const int32_t rootEntry = static_cast<int32_t>(r);
        // What the members say about anything outside the class, each statement once.
        std::pmr::vector<Link> shared(&arena);
        for (const int32_t m : cls)
            for (const Link& l : entries[static_cast<size_t>(m)].Links) {
                // Equalities inside the class are left out, as the link to the first entry
                // replaces them.
                if (l.Op == roEQ && l.Target >= 0 && rootOf(l.Target) == rootEntry) continue;
                // Marked as derived for the members that receive it. The member it came from
                // already holds its own link, so it gets no second one.
                if (!holds(shared, l)) shared.push_back({l.Op, l.Target, l.Expr, true});
            }
        // The class's first entry is the one with the lowest number.
        const Link toFirst{roEQ, cls.front(), nullptr, true};
        for (const int32_t m : cls) {
            Entry& entry = entries[static_cast<size_t>(m)];
            if (m != cls.front() && !holds(entry.Links, toFirst)) {
                entry.Links.push_back(toFirst);
                derived = true;
            }
            for (const Link& l : shared)
                if (l.Target != m && !holds(entry.Links, l)) {
                    entry.Links.push_back(l);
                    derived = true;
                }
        }
    }
    // The links of an entry to other entries, marked by operator and target, looked up instead of
    // scanned (a chain of equalities over many tables gives every entry a link to every other).
    const size_t targets = entries.size();
    // One row per operator, one column per entry. The size rests on roGE being the highest of the
    // five operators admitted above; a new one with a higher value would index past the end.
    std::pmr::vector<uint8_t> toEntries((static_cast<size_t>(roGE) + 1) * targets, &arena);
    // Marks the pair and tells whether it was marked before, so one call both tests and records.
    const auto mark = [&](TkrSqlRelOp aOp, int32_t aTarget) {
        uint8_t& marked = toEntries[static_cast<size_t>(aOp) * targets + static_cast<size_t>(aTarget)];
        const bool known = marked != 0;
        marked = 1;
        return known;
    };
    for (size_t e = 0; e < entries.size(); ++e) {
        if (large(e)) continue;
        // The marks describe a single entry and start afresh for the next.
        std::fill(toEntries.begin(), toEntries.end(), uint8_t{0});
        for (const Link& l : entries[e].Links)
            if (l.Target >= 0) mark(l.Op, l.Target);
        // The links the entry had before this step: those appended below come after them.
        const size_t own = entries[e].Links.size();
        for (size_t k = 0; k < own; ++k) {
            // A copy, since appending to this same list below may move its storage and leave a
            // reference dangling.
            const Link link = entries[e].Links[k];
            // Just an equality with another column lets that column's comparisons hold here too.
            // Excluding the entry itself also keeps the list read below apart from the one being
            // extended.
            if (link.Op != roEQ || link.Target < 0 || static_cast<size_t>(link.Target) == e) continue;
            for (const Link& further : entries[link.Target].Links) {
                // The way back to this entry says nothing new: through a = b, the link "= a" at b
                // would give a = a.
                if (further.Target == static_cast<int32_t>(e)) continue;
                bool known = false;
                if (further.Target >= 0)
                    known = mark(further.Op, further.Target);
                else
                    known = std::any_of(entries[e].Links.begin(), entries[e].Links.end(), [&](const Link& l) {
                        return l.Op == further.Op && l.Target < 0 && NodesIdentical(l.Expr, further.Expr);
                    });
                if (known) continue;
                entries[e].Links.push_back({further.Op, further.Target, further.Expr, true});
                derived = true;
            }
        }
    }
    if (!derived) return false;
    // The factors already there: a derived factor that copies one of them is not added.
    TkrFactorCopies existing;
    // Given factors are kept without a test, so that copies among them do not matter here.
    for (const auto& f : fCondFactorList) existing.Keep(*f);
    bool added = false;
    for (const Entry& entry : entries)
        for (const Link& link : entry.Links) {
            // The other links stand for comparisons the term already has.
            if (!link.Derived) continue;
            auto factor = std::make_unique<TkrSqlCondFactor>(this);
            auto cmp = std::make_unique<TkrSqlCPSimple>(factor.get());
            const TkrSqlSimpleExpression* target = link.Target >= 0 ? entries[link.Target].Sample : link.Expr;
            // Both sides are cloned: the samples remain part of the comparisons they were read
            // from.
            cmp->SetOperands(CloneNodeAs(*entry.Sample, cmp.get()), CloneNodeAs(*target, cmp.get()));
            cmp->SetRelOp(link.Op);
            factor->SetCondPrimary(std::move(cmp));
            // Add also records the new factor, so the same comparison derived twice enters once. A
            // refused factor is not recorded and can be dropped here.
            if (!existing.Add(*factor)) continue;
            // Moving the owning pointer leaves the factor at its address, so the pointer recorded
            // by Add stays good.
            fCondFactorList.push_back(std::move(factor));
            added = true;
        }
    // Can be false although links were derived, namely when all of them repeat factors already
    // present. Answering true would let Simplify report changes without end.
    return added;
}

// Replaces the factors by deep copies with this term as their parent. Counting the change makes an
// earlier "nothing derived" mark void.
void TkrSqlCondTerm::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlCondTerm>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlCondTerm&>(aSource);
    ++fChanges;
    fCondFactorList.clear();
    for (const auto& factor : source.fCondFactorList) fCondFactorList.push_back(CloneNodeAs(*factor, this));
    FLocation = source.FLocation;
}

// The order counts: a AND b does not equal b AND a.
bool TkrSqlCondTerm::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlCondTerm>()) return false;
    const auto& other = static_cast<const TkrSqlCondTerm&>(aNode);
    if (other.fCondFactorList.size() != fCondFactorList.size()) return false;
    for (size_t i = 0; i < fCondFactorList.size(); ++i)
        if (!fCondFactorList[i]->Equals(*other.fCondFactorList[i])) return false;
    return true;
}

// Reads the count and then that many factors, as SaveToStream writes them; the former factors are
// destroyed.
void TkrSqlCondTerm::LoadFromStream(TkrSqlPSMReader& aStream) {
    const int32_t count = aStream.ReadCount(6);
    ++fChanges;
    fCondFactorList.clear();
    for (int32_t i = 0; i < count; ++i) fCondFactorList.push_back(aStream.ReadNodeAs<TkrSqlCondFactor>(this));
}

void TkrSqlCondTerm::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(static_cast<int32_t>(fCondFactorList.size()));
    for (const auto& factor : fCondFactorList) aStream.WriteNode(*factor);
}

// The factors are joined in list order, so terms with the same factors in another order have
// different texts. An empty term gives an empty text.
std::u16string TkrSqlCondTerm::ToString() const {
    std::u16string text;
    for (size_t i = 0; i < fCondFactorList.size(); ++i) {
        if (i > 0) text += u" AND ";
        text += fCondFactorList[i]->ToString();
    }
    return text;
}

void TkrSqlCondTerm::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    for (auto& factor : fCondFactorList) factor->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlCondExp
// ------------------------------------------------------------------------------------------

TkrSqlCondExp::~TkrSqlCondExp() = default;

// Takes ownership; the term must already have this condition as its parent.
TkrSqlCondTerm* TkrSqlCondExp::AddCondTerm(std::unique_ptr<TkrSqlCondTerm> aTerm) {
    CondTermList.push_back(std::move(aTerm));
    return CondTermList.back().get();
}

TkrSqlTriStateBool TkrSqlCondExp::AsBoolean(TkrSqlContext* aContext) {
    return AsBooleanLevel(INT32_MIN, aContext);
}

// Hands the level down unchanged, since the factors are what carries one.
TkrSqlTriStateBool TkrSqlCondExp::AsBooleanLevel(int32_t aLevel, TkrSqlContext* aContext) {
    // A condition without terms is unknown, whereas a term without factors is true.
    if (CondTermList.empty()) return tsbUnknown;
    // A single term answers alone (FALSE OR x is x).
    if (CondTermList.size() == 1) return CondTermList.front()->AsBooleanLevel(aLevel, aContext);
    return OrOfTerms(aLevel, aContext);
}

// Out of line, so that a single term's answer needs none of what the loop needs.
__attribute__((noinline)) TkrSqlTriStateBool TkrSqlCondExp::OrOfTerms(int32_t aLevel,
                                                                      TkrSqlContext* aContext) {
    // False is neutral for OR, so the first term alone decides the starting result.
    TkrSqlTriStateBool result = tsbFalse;
    for (const auto& term : CondTermList) {
        result = OrOf(result, term->AsBooleanLevel(aLevel, aContext));
        // True is final, while after an unknown a later term may still bring a true.
        if (result == tsbTrue) break;
    }
    return result;
}

// A single term answers with its own value, which need not be a truth value; with several, the OR
// is converted.
os::Variant TkrSqlCondExp::GetValue(TkrSqlContext* aContext) {
    if (CondTermList.size() == 1) return CondTermList[0]->GetValue(aContext);
    return TriStateToVariant(AsBoolean(aContext));
}

void TkrSqlCondExp::GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) {
    if (CondTermList.size() == 1) return CondTermList[0]->GetValueInto(aContext, aValue);
    aValue = TriStateToVariant(AsBoolean(aContext));
}

// Several terms can be joined by OR just if each is boolean; the first that is not raises the
// mismatch.
TkrFieldType TkrSqlCondExp::GetType(TkrSqlContext* aContext) {
    if (CondTermList.size() == 1) return CondTermList[0]->GetType(aContext);
    for (const auto& term : CondTermList)
        if (term->GetType(aContext) != krtBoolean) RaiseTypeMismatch(u"");
    return krtBoolean;
}

int32_t TkrSqlCondExp::GetSize(TkrSqlContext* aContext) {
    return CondTermList.size() == 1 ? CondTermList[0]->GetSize(aContext) : 1;
}

int32_t TkrSqlCondExp::GetDecimals(TkrSqlContext* aContext) {
    return CondTermList.size() == 1 ? CondTermList[0]->GetDecimals(aContext) : 0;
}

const TkrLocaleDescriptor* TkrSqlCondExp::GetLocaleDesc(TkrSqlContext* aContext) {
    return CondTermList.size() == 1 ? CondTermList[0]->GetLocaleDesc(aContext) : nullptr;
}

std::u16string TkrSqlCondExp::GetTitle(bool aQualified) const {
    return CondTermList.size() == 1 ? CondTermList[0]->GetTitle(aQualified) : u"COND";
}

// As with the factors of a term, just a lone term can be something other than a truth value.
bool TkrSqlCondExp::IsBoolean(TkrSqlContext* aContext) {
    return CondTermList.size() != 1 || CondTermList[0]->IsBoolean(aContext);
}

// With several terms GetType returns boolean or raises, so any other expected type ends in a
// mismatch.
void TkrSqlCondExp::MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    if (CondTermList.size() == 1)
        CondTermList[0]->MatchTermType(aContext, aExpectedType);
    else if (GetType(aContext) != aExpectedType)
        RaiseTypeMismatch(u"");
}

void TkrSqlCondExp::CheckIfStatic(TkrSqlContext* aContext) {
    size_t i = 0;
    // Passes the terms on one by one, then null, as the term does with its factors.
    senHasStaticValue = WeakestLevel(aContext, [&]() -> TkrSqlExprNode* {
        return i < CondTermList.size() ? CondTermList[i++].get() : nullptr;
    });
}

bool TkrSqlCondExp::RequiresTableScan(TkrSqlContext* aContext) {
    return std::any_of(CondTermList.begin(), CondTermList.end(),
                       [&](const auto& t) { return t->RequiresTableScan(aContext); });
}

void TkrSqlCondExp::Unbind() {
    for (auto& term : CondTermList) term->Unbind();
}

bool TkrSqlCondExp::DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
    return std::any_of(CondTermList.begin(), CondTermList.end(),
                       [&](const auto& t) { return t->DependsOn(aContext, aTable); });
}

// Where several terms are joined by OR, a row may pass by another term without the correlation
// holding, so just a single term qualifies.
bool TkrSqlCondExp::IsCorrelationTo(std::u16string_view aMasterTable, std::u16string& aColumnName,
                                    std::u16string& aCorrelatedColumn) {
    return CondTermList.size() == 1 &&
           CondTermList[0]->IsCorrelationTo(aMasterTable, aColumnName, aCorrelatedColumn);
}

bool TkrSqlCondExp::IsCorrelationTo(std::u16string_view aDetailTable) {
    return CondTermList.size() == 1 && CondTermList[0]->IsCorrelationTo(aDetailTable);
}

// In a = 1 OR b = 2 neither comparison restricts the rows by itself, so factors are collected from
// a lone term and nothing is appended otherwise.
bool TkrSqlCondExp::GetOneSidedFactors(std::u16string_view aLabel, std::vector<TkrSqlCondFactor*>& aList) {
    return CondTermList.size() == 1 && CondTermList[0]->GetOneSidedFactors(aLabel, aList);
}

bool TkrSqlCondExp::HasFiltersOn(std::u16string_view aAliasName,
                                 std::vector<TkrSqlCondFactor*>& aCondFactors) {
    return CondTermList.size() == 1 && CondTermList[0]->HasFiltersOn(aAliasName, aCondFactors);
}

bool TkrSqlCondExp::RemoveDuplicateTerms() { return RemoveDuplicates(CondTermList); }

// Removes parentheses that stand in the way of a flat OR of ANDs. A term that is just a
// parenthesised term is replaced by it; otherwise (a OR b) AND c becomes a AND c OR b AND c. One
// term is rewritten per call.
bool TkrSqlCondExp::UnwrapOrDistribute(TkrSqlContext* aContext) {
    for (size_t t = 0; t < CondTermList.size(); ++t) {
        TkrSqlCondTerm& term = *CondTermList[t];
        if (term.CondFactorCount() == 1 && !term.CondFactor(0)->FUnaryNot) {
            TkrSqlCondExp* inner = WrappedCondition(term.CondFactor(0)->CondPrimary());
            if (inner != nullptr && inner->CondTermCount() == 1) {
                // The inner term moves up; the term that wrapped it goes.
                std::unique_ptr<TkrSqlCondTerm> lifted = std::move(inner->CondTermList[0]);
                // The inner term is taken out and given its new parent before the next line, which
                // destroys the outer term and the emptied condition in it.
                lifted->MoveWithinStatement(this);
                CondTermList[t] = std::move(lifted);
                return true;
            }
        }
        for (int32_t f = 0; f < term.CondFactorCount(); ++f) {
            TkrSqlCondFactor* factor = term.CondFactor(f);
            // Under a NOT an OR cannot be spread over the other factors, so such parentheses are
            // left alone.
            TkrSqlCondExp* inner = factor->FUnaryNot ? nullptr : WrappedCondition(factor->CondPrimary());
            // Distribution would repeat factors in several terms; a wrapped condition that
            // requires a table scan is left as it is.
            if (inner == nullptr || inner->RequiresTableScan(aContext)) continue;
            // Distribution stops before the condition passes its bound.
            if (static_cast<int32_t>(CondTermList.size()) - 1 + inner->CondTermCount() >
                krMaxDistributedTerms)
                return false;
            // The inner terms move up, each joined by the term's other factors: copies of them, and the
            // factors themselves for the last inner term. The term goes.
            std::vector<std::unique_ptr<TkrSqlCondTerm>> added;
            // The new total replaces one term by the inner ones: three terms, one of them wrapping
            // four, make 3 - 1 + 4 = 6.
            const int32_t innerCount = inner->CondTermCount();
            for (int32_t k = 0; k < innerCount; ++k) {
                std::unique_ptr<TkrSqlCondTerm> joined =
                    std::move(inner->CondTermList[static_cast<size_t>(k)]);
                joined->MoveWithinStatement(this);
                const bool last = k == innerCount - 1;
                for (int32_t o = 0; o < term.CondFactorCount(); ++o) {
                    // The factor at f is the parenthesis being dissolved, so it is not carried
                    // over.
                    if (o == f) continue;
                    if (!last) {
                        joined->AddCondFactor(CloneNodeAs(*term.CondFactor(o), joined.get()));
                        continue;
                    }
                    // Leaves an empty pointer in the old term. Nothing reads it any more, since
                    // the whole term is erased below, and the factor at f, which holds the inner
                    // condition, is not among those moved.
                    std::unique_ptr<TkrSqlCondFactor> other =
                        std::move(term.fCondFactorList[static_cast<size_t>(o)]);
                    other->MoveWithinStatement(joined.get());
                    joined->AddCondFactor(std::move(other));
                }
                added.push_back(std::move(joined));
            }
            // Destroys the old term with the emptied condition; all that is still needed has been
            // moved to the new terms.
            CondTermList.erase(CondTermList.begin() + static_cast<std::ptrdiff_t>(t));
            // New terms go to the end: (a OR b) AND c OR d turns into d OR a AND c OR b AND c.
            for (auto& copy : added) CondTermList.push_back(std::move(copy));
            return true;
        }
    }
    return false;
}

// Drops a term that another makes superfluous: in a OR a AND b the second is true just where the
// first is, so a remains. The loops try both directions for each pair and stop at the first find.
bool TkrSqlCondExp::Absorb() {
    for (size_t i = 0; i < CondTermList.size(); ++i)
        for (size_t j = 0; j < CondTermList.size(); ++j) {
            if (i == j) continue;
            const TkrSqlCondTerm& small = *CondTermList[i];
            const TkrSqlCondTerm& large = *CondTermList[j];
            // The covering term must have fewer factors. Terms of equal length are left to
            // RemoveDuplicateTerms.
            if (small.CondFactorCount() >= large.CondFactorCount()) continue;
            bool covered = true;
            for (int32_t a = 0; a < small.CondFactorCount() && covered; ++a) {
                bool found = false;
                // The position of a factor does not matter here, unlike in the Equals of a term.
                for (int32_t b = 0; b < large.CondFactorCount() && !found; ++b)
                    found = small.CondFactor(a)->Equals(*large.CondFactor(b));
                covered = found;
            }
            if (covered) {
                // The reference to the longer term dangles after this, and the indexes may be off,
                // hence the immediate return.
                CondTermList.erase(CondTermList.begin() + static_cast<std::ptrdiff_t>(j));
                return true;
            }
        }
    return false;
}

// A function of its own for an error that GetContainsPrimary of a factor raises, so the wording
// stays in one place.
void krRefuseNegatedContains() {
    throw EkrInternalSQLException(u"Negating the result of a CONTAINS phrases is currently not supported");
}

void krRefuseContainsInOr() {
    throw EkrInternalSQLException(
        u"Combining the result of a CONTAINS phrases using OR is currently not supported");
}

// Finds the CONTAINS below this factor and refuses it under a NOT. The exception comes from the
// search itself, so merely asking can throw.
TkrSqlCPContains* TkrSqlCondFactor::GetContainsPrimary() {
    TkrSqlCPContains* contains = Primary().GetContainsPrimary();
    if (contains != nullptr && FUnaryNot) krRefuseNegatedContains();
    return contains;
}

// Goes through all factors even after a find, because a second CONTAINS in the same term has to be
// refused.
TkrSqlCPContains* TkrSqlCondTerm::GetContainsPrimary() {
    TkrSqlCPContains* found = nullptr;
    for (auto& factor : fCondFactorList) {
        TkrSqlCPContains* contains = factor->GetContainsPrimary();
        if (contains == nullptr) continue;
        if (found != nullptr)
            throw EkrInternalSQLException(
                u"Multiple CONTAINS phrases in a single table expression are currently not supported");
        found = contains;
    }
    return found;
}

// A single term passes its CONTAINS up. With several, one in any of them raises the error, so a
// null result means there is none at all.
TkrSqlCPContains* TkrSqlCondExp::GetContainsPrimary() {
    if (CondTermList.size() == 1) return CondTermList.front()->GetContainsPrimary();
    for (auto& term : CondTermList)
        if (term->GetContainsPrimary() != nullptr) krRefuseContainsInOr();
    return nullptr;
}

bool TkrSqlCondExp::Simplify(TkrSqlContext* aContext) {
    // Past this bound the condition stays as written; the steps below compare terms with one
    // another and their cost grows with the number of terms.
    if (static_cast<int32_t>(CondTermList.size()) > krMaxSimplifiedTerms) return false;
    // A condition with a CONTAINS is not rewritten. The call also throws for the combinations that
    // are refused, so Simplify can end in an exception.
    if (GetContainsPrimary() != nullptr) return false;
    if (RemoveDuplicateTerms()) return true;
    // Parentheses at this level go first, so that the terms simplified next are already those of
    // the flat form.
    if (UnwrapOrDistribute(aContext)) return true;
    for (auto& term : CondTermList)
        if (term->Simplify(aContext)) return true;
    // No term changed since the duplicates were looked for.
    return Absorb();
}

// Replaces the terms by deep copies that have this condition as their parent.
void TkrSqlCondExp::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlCondExp>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlCondExp&>(aSource);
    CondTermList.clear();
    for (const auto& term : source.CondTermList) CondTermList.push_back(CloneNodeAs(*term, this));
}

// Compares the terms pair by pair in order, so a OR b does not equal b OR a.
bool TkrSqlCondExp::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlCondExp>()) return false;
    const auto& other = static_cast<const TkrSqlCondExp&>(aNode);
    if (other.CondTermList.size() != CondTermList.size()) return false;
    for (size_t i = 0; i < CondTermList.size(); ++i)
        if (!CondTermList[i]->Equals(*other.CondTermList[i])) return false;
    return true;
}

// The counterpart of SaveToStream: a count followed by that many terms, which replace the present
// ones.
void TkrSqlCondExp::LoadFromStream(TkrSqlPSMReader& aStream) {
    const int32_t count = aStream.ReadCount(6);
    CondTermList.clear();
    for (int32_t i = 0; i < count; ++i) CondTermList.push_back(aStream.ReadNodeAs<TkrSqlCondTerm>(this));
}

void TkrSqlCondExp::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(static_cast<int32_t>(CondTermList.size()));
    for (const auto& term : CondTermList) aStream.WriteNode(*term);
}

// AND and OR are written without added parentheses.
std::u16string TkrSqlCondExp::ToString() const {
    std::u16string text;
    for (size_t i = 0; i < CondTermList.size(); ++i) {
        if (i > 0) text += u" OR ";
        text += CondTermList[i]->ToString();
    }
    return text;
}

// Visits the condition, then its terms from first to last, each with all that lies below it before
// the next.
void TkrSqlCondExp::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    for (auto& term : CondTermList) term->Traverse(aCallback, aUserData, aIncludeNested);
}

}  // namespace kr
