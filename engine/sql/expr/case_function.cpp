/*
 * Evaluates, types, prints and stores the SQL CASE in its two forms: a searched CASE tests a list
 * of conditions, a simple one compares an operand with a list of values. The clauses own their
 * WHEN and THEN parts, and an absent THEN or ELSE stands for NULL. GetValueInto takes the first
 * clause that matches, or else the ELSE, and evaluates no other result. The result type is worked
 * out once from the results and kept until Unbind, Assign or LoadFromStream drops it. Stored parts
 * are read back in the order in which they were written, so the two stream methods of a class must
 * change together.
 */
#include "engine/sql/expr/case_function.h"

#include <algorithm>

#include "engine/foundation/assertions.h"
#include "engine/sql/expr/case_typing.h"
#include "engine/sql/expr/predicates.h"
#include "engine/sql/tree/psm_stream.h"

namespace kr {

namespace {

// Names this unit in the assertion failures raised when a clause without its WHEN part is saved.
constexpr std::u16string_view kUnit = u"case_function";

// Copies an optional child under aParent, so that the copy belongs to the new tree; an absent
// child stays absent.
template <class Node>
std::unique_ptr<Node> CloneOpt(const std::unique_ptr<Node>& aSource, TkrSqlNode* aParent) {
    return aSource ? CloneNodeAs(*aSource, aParent) : nullptr;
}

// Reads a child that may be absent and must otherwise be of class Node.
template <class Node>
std::unique_ptr<Node> ReadOpt(TkrSqlPSMReader& aStream, TkrSqlNode* aOwner) {
    std::unique_ptr<TkrSqlNode> node = aStream.ReadNodeOpt(aOwner);
    // The class is checked before the static_cast, since a stream can hold a node of another kind
    // at this place. The node is still owned by the unique_ptr here, so it is freed when this
    // throws.
    if (node && !node->Is<Node>()) throw EkrInternalSQLException(u"Invalid class typecast");
    return std::unique_ptr<Node>(static_cast<Node*>(node.release()));
}

// Passes the traversal on to a child; an absent one is skipped without a call of the callback.
void TraverseOpt(TkrSqlNode* aNode, const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    if (aNode != nullptr) aNode->Traverse(aCallback, aUserData, aIncludeNested);
}

// The text of a THEN result. The NULL for an absent one starts with a blank, as the text of a
// literal does, so it prints as "THEN  NULL" with two blanks.
std::u16string ResultText(const std::unique_ptr<TkrSqlSimpleExpression>& aResult) {
    return aResult ? aResult->ToString() : std::u16string(u" NULL");
}

// The level of parts given in order, absent parts skipped.
TkrSqlHasStaticValue PartsLevel(TkrSqlContext* aContext, std::initializer_list<TkrSqlExprNode*> aParts) {
    // With no part present the level stays hsvYes. A searched CASE without ELSE passes two null
    // pointers, for instance, and its clause list alone then decides.
    TkrSqlHasStaticValue level = hsvYes;
    for (TkrSqlExprNode* part : aParts) {
        if (part == nullptr) continue;
        const TkrSqlHasStaticValue partLevel = part->HasStaticValue(aContext);
        // One part below hsvRow settles the level for all of them, and the parts after it are not
        // asked.
        if (partLevel < hsvRow) return hsvNo;
        level = std::min(level, partLevel);
    }
    return level;
}

}  // namespace

// --- Clauses --------------------------------------------------------------------------------------------

void TkrSqlWhenClause::CheckIfStatic(TkrSqlContext* aContext) {
    if (senHasStaticValue > hsvNo) return;  // a level once found is kept
    // Reached while the level is still hsvNo, so such a clause is worked out again on each call.
    senHasStaticValue = PartsLevel(aContext, {FWhenExp.get(), FThenExp.get()});
}

void TkrSqlWhenClause::Assign(const TkrSqlNode& aSource) {
    // The class has to match before the cast below. The parts are cloned, not shared, because each
    // clause owns its own.
    if (!aSource.Is<TkrSqlWhenClause>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlWhenClause&>(aSource);
    FWhenExp = CloneOpt(source.FWhenExp, this);
    FThenExp = CloneOpt(source.FThenExp, this);
}

bool TkrSqlWhenClause::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlWhenClause>()) return false;
    const auto& other = static_cast<const TkrSqlWhenClause&>(aNode);
    // Compares the structure of the parts, not the values they would give.
    return NodesIdentical(FWhenExp.get(), other.FWhenExp.get()) &&
           NodesIdentical(FThenExp.get(), other.FThenExp.get());
}

void TkrSqlWhenClause::LoadFromStream(TkrSqlPSMReader& aStream) {
    // The WHEN part must be there, while the THEN part may be missing and then means NULL.
    FWhenExp = aStream.ReadNodeAs<TkrSqlCondExp>(this);
    FThenExp = ReadOpt<TkrSqlSimpleExpression>(aStream, this);
}

void TkrSqlWhenClause::SaveToStream(TkrSqlPSMWriter& aStream) const {
    // LoadFromStream reads the WHEN part as a required node, so a clause without one must not get
    // into a stream.
    if (!FWhenExp) krAssertionFailure(kUnit, __LINE__);
    aStream.WriteNode(*FWhenExp);
    aStream.WriteNodeOpt(FThenExp.get());
}

std::u16string TkrSqlWhenClause::ToString() const {
    // Also prints a clause that is still being built: a missing WHEN part gives an empty text, a
    // missing THEN part NULL.
    return u" WHEN " + (FWhenExp ? FWhenExp->ToString() : std::u16string()) + u" THEN " +
           ResultText(FThenExp);
}

void TkrSqlWhenClause::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    // The callback sees the clause before its parts, then the condition before the result.
    aCallback(*this, aUserData);
    TraverseOpt(FWhenExp.get(), aCallback, aUserData, aIncludeNested);
    TraverseOpt(FThenExp.get(), aCallback, aUserData, aIncludeNested);
}

void TkrSqlSimpleWhenClause::CheckIfStatic(TkrSqlContext* aContext) {
    // Works the level out anew on each call, where TkrSqlWhenClause keeps a level above hsvNo.
    senHasStaticValue = PartsLevel(aContext, {FWhenExp.get(), FThenExp.get()});
}

void TkrSqlSimpleWhenClause::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlSimpleWhenClause>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlSimpleWhenClause&>(aSource);
    // Both parts get this clause as their parent, not the clause they are copied from.
    FWhenExp = CloneOpt(source.FWhenExp, this);
    FThenExp = CloneOpt(source.FThenExp, this);
}

bool TkrSqlSimpleWhenClause::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlSimpleWhenClause>()) return false;
    const auto& other = static_cast<const TkrSqlSimpleWhenClause&>(aNode);
    return NodesIdentical(FWhenExp.get(), other.FWhenExp.get()) &&
           NodesIdentical(FThenExp.get(), other.FThenExp.get());
}

void TkrSqlSimpleWhenClause::LoadFromStream(TkrSqlPSMReader& aStream) {
    // The WHEN part is a value expression here, to be compared with the CASE operand, where the
    // searched form reads a condition.
    FWhenExp = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    FThenExp = ReadOpt<TkrSqlSimpleExpression>(aStream, this);
}

void TkrSqlSimpleWhenClause::SaveToStream(TkrSqlPSMWriter& aStream) const {
    // As in the searched clause, the WHEN part is required when the clause is read back.
    if (!FWhenExp) krAssertionFailure(kUnit, __LINE__);
    aStream.WriteNode(*FWhenExp);
    aStream.WriteNodeOpt(FThenExp.get());
}

std::u16string TkrSqlSimpleWhenClause::ToString() const {
    return u" WHEN " + (FWhenExp ? FWhenExp->ToString() : std::u16string()) + u" THEN " +
           ResultText(FThenExp);
}

void TkrSqlSimpleWhenClause::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    TraverseOpt(FWhenExp.get(), aCallback, aUserData, aIncludeNested);
    TraverseOpt(FThenExp.get(), aCallback, aUserData, aIncludeNested);
}

template <class Clause>
void TkrSqlClauseList<Clause>::CheckIfStatic(TkrSqlContext* aContext) {
    // Applies the rule of PartsLevel to the clauses: the lowest level counts, and a clause below
    // hsvRow makes the list hsvNo and ends the loop.
    senlHasStaticValue = hsvYes;
    for (int32_t i = 0; i < Count(); ++i) {
        const TkrSqlHasStaticValue level = Item(i).HasStaticValue(aContext);
        if (level < hsvRow) {
            senlHasStaticValue = hsvNo;
            return;
        }
        senlHasStaticValue = std::min(senlHasStaticValue, level);
    }
}

template <class Clause>
std::u16string TkrSqlClauseList<Clause>::ToString() const {
    // Each clause text already begins with a blank, so two clauses end up two blanks apart.
    std::u16string text;
    for (int32_t i = 0; i < Count(); ++i) {
        if (i > 0) text += u" ";
        text += GetItem(i)->ToString();
    }
    return text;
}

// The list's own layout; every item must be a clause of the list's kind.
template <class Clause>
void TkrSqlClauseList<Clause>::LoadFromStream(TkrSqlPSMReader& aStream) {
    // The base class reads items of whatever node class the stream names, hence the check of each
    // one afterwards: the methods of the CASE use the items as Clause without asking again.
    TkrSqlExprNodeList::LoadFromStream(aStream);
    for (int32_t i = 0; i < Count(); ++i)
        if (!GetItem(i)->template Is<Clause>()) throw EkrInternalSQLException(u"Invalid class typecast");
    // A CASE needs at least one WHEN, so an empty list is refused here and the CASE that reads the
    // list does not have to look for it.
    if (Count() == 0) throw EkrInternalSQLException(u"A stored CASE has no WHEN clause");
}

// The member templates are defined in this source file, so other units can link to them just for
// the classes instantiated here. The lines must stay below the definitions, and a further clause
// class needs a line of its own.
template class TkrSqlClauseList<TkrSqlWhenClause>;
template class TkrSqlClauseList<TkrSqlSimpleWhenClause>;

std::unique_ptr<TkrSqlNode> TkrSqlWhenClauseList::Clone(TkrSqlNode* aParent) const {
    // The new list is created under aParent first, and Assign then fills it with copies of the
    // items.
    auto list = std::make_unique<TkrSqlWhenClauseList>(aParent);
    list->Assign(*this);
    return list;
}

std::unique_ptr<TkrSqlNode> TkrSqlSimpleWhenClauseList::Clone(TkrSqlNode* aParent) const {
    auto list = std::make_unique<TkrSqlSimpleWhenClauseList>(aParent);
    list->Assign(*this);
    return list;
}

// --- TkrSqlsfCase ---------------------------------------------------------------------------------------

void TkrSqlsfCase::Clear() {
    // Drops the parts but not the known type; Assign and LoadFromStream, which call this, reset
    // TypeKnown themselves.
    FCaseOperand.reset();
    FSimpleWhenClauseList.reset();
    FWhenClauseList.reset();
    FElseExp.reset();
}

// The results in written order, ELSE last. Absent ones are left out: with one THEN of 1, one
// absent THEN and no ELSE the list has one entry. The pointers are borrowed and valid as long as
// the clauses keep their parts.
std::vector<TkrSqlSimpleExpression*> TkrSqlsfCase::Results() const {
    std::vector<TkrSqlSimpleExpression*> results;
    if (FWhenClauseList)
        for (int32_t i = 0; i < FWhenClauseList->Count(); ++i)
            if (auto* then = FWhenClauseList->Item(i).FThenExp.get()) results.push_back(then);
    if (FSimpleWhenClauseList)
        for (int32_t i = 0; i < FSimpleWhenClauseList->Count(); ++i)
            if (auto* then = FSimpleWhenClauseList->Item(i).FThenExp.get()) results.push_back(then);
    if (FElseExp) results.push_back(FElseExp.get());
    return results;
}

// Type, size, decimals and locale come from this filtered list, while IsAggregate and
// IsDeterministic ask all the results present.
std::vector<TkrSqlSimpleExpression*> TkrSqlsfCase::TypedResults() const { return krTypedOperands(Results()); }

// The operand, if there is one, and the WHEN part of each clause. The pointers are not checked, so
// every clause must have its WHEN part by now.
std::vector<TkrSqlExprNode*> TkrSqlsfCase::WhenParts() const {
    std::vector<TkrSqlExprNode*> parts;
    if (FCaseOperand) parts.push_back(FCaseOperand.get());
    if (FWhenClauseList)
        for (int32_t i = 0; i < FWhenClauseList->Count(); ++i)
            parts.push_back(FWhenClauseList->Item(i).FWhenExp.get());
    if (FSimpleWhenClauseList)
        for (int32_t i = 0; i < FSimpleWhenClauseList->Count(); ++i)
            parts.push_back(FSimpleWhenClauseList->Item(i).FWhenExp.get());
    return parts;
}

TkrFieldType TkrSqlsfCase::GetType(TkrSqlContext* aContext) {
    // Later calls answer the kept type without visiting the parts again.
    if (!TypeKnown) {
        std::vector<TkrFieldType> types;
        for (TkrSqlSimpleExpression* result : TypedResults()) types.push_back(result->GetType(aContext));
        FType = krCaseResultType(types);
        // The types of the operand and the WHEN parts do not affect the result type. They are
        // asked so that type errors inside them come up here, before any row is evaluated.
        for (TkrSqlExprNode* part : WhenParts()) part->GetType(aContext);
        // Set last: if a part raises, the type stays unknown and the next call checks again.
        TypeKnown = true;
    }
    return FType;
}

int32_t TkrSqlsfCase::GetSize(TkrSqlContext* aContext) {
    // The widest result decides, so sizes 3 and 10 give 10; with no typed result the size is 0.
    int32_t size = 0;
    for (TkrSqlSimpleExpression* result : TypedResults()) size = std::max(size, result->GetSize(aContext));
    return size;
}

int32_t TkrSqlsfCase::GetDecimals(TkrSqlContext* aContext) {
    int32_t decimals = 0;
    for (TkrSqlSimpleExpression* result : TypedResults()) {
        const TkrFieldType type = result->GetType(aContext);
        // Only BCD results count. A krtBCD with 2 decimals and a krtFmtBCD with 4 give 4, and a
        // Double beside them changes nothing.
        if (type == krtBCD || type == krtFmtBCD) decimals = std::max(decimals, result->GetDecimals(aContext));
    }
    return decimals;
}

const TkrLocaleDescriptor* TkrSqlsfCase::GetLocaleDesc(TkrSqlContext* aContext) {
    const TkrLocaleDescriptor* result = nullptr;
    for (TkrSqlSimpleExpression* part : TypedResults()) {
        const TkrLocaleDescriptor* desc = part->GetLocaleDesc(aContext);
        // Each result is held against the first descriptor found. If the first result has none,
        // the second is German and the third French, the German one is kept and the French one is
        // compared with it.
        if (!CanCompareLocaleDescs(result, desc))
            throw EkrInternalSQLException(u"Incompatible locales in expression:%s", {ToString()});
        if (result == nullptr) result = desc;
    }
    return result;
}

// Same evaluation as GetValueInto, into a new variant.
os::Variant TkrSqlsfCase::GetValue(TkrSqlContext* aContext) {
    os::Variant value;
    GetValueInto(aContext, value);
    return value;
}

void TkrSqlsfCase::GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) {
    // Level and type are settled before the first condition is evaluated, so a type error in a
    // clause that would not be taken is raised as well. After the first evaluation the type check
    // costs next to nothing.
    HasStaticValue(aContext);
    GetType(aContext);
    // ELSE is the result unless a clause matches; without an ELSE this is null and the CASE gives
    // NULL.
    TkrSqlSimpleExpression* taken = FElseExp.get();
    bool found = false;
    if (FWhenClauseList) {
        // The loop ends at the first match and later conditions are not evaluated. In CASE WHEN b
        // = 0 THEN 0 WHEN a / b > 1 THEN 1 END a row with b = 0 therefore never gets to the
        // division.
        for (int32_t i = 0; i < FWhenClauseList->Count() && !found; ++i) {
            TkrSqlWhenClause& clause = FWhenClauseList->Item(i);
            // Anything but tsbTrue moves on to the next clause.
            if (clause.FWhenExp->AsBoolean(aContext) == tsbTrue) {
                // An absent THEN sets this to null, so a matching clause without a result gives
                // NULL and not the ELSE value.
                taken = clause.FThenExp.get();
                found = true;
            }
        }
    } else if (FSimpleWhenClauseList && FCaseOperand) {
        // The operand is evaluated once, ahead of the loop, and the WHEN values one by one until
        // one is equal. CASE 2 WHEN 1 THEN 'a' WHEN 2 THEN 'b' WHEN 2 THEN 'c' END compares twice
        // and gives 'b'.
        const os::Variant operand = FCaseOperand->GetValue(aContext);
        for (int32_t i = 0; i < FSimpleWhenClauseList->Count() && !found; ++i) {
            TkrSqlSimpleWhenClause& clause = FSimpleWhenClauseList->Item(i);
            if (krSqlValuesEqual(operand, clause.FWhenExp->GetValue(aContext))) {
                taken = clause.FThenExp.get();
                found = true;
            }
        }
    }
    // Only the result taken is evaluated.
    if (taken != nullptr)
        taken->GetValueInto(aContext, aValue);
    else
        aValue.SetNull();
}

void TkrSqlsfCase::MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    // Judges the common result type, not each result; GetType may already raise if the parts do
    // not pass their own checks.
    const bool accepted = krFunctionTypeAccepted(aExpectedType, GetType(aContext), true);
    if (!accepted) RaiseTypeMismatch(u"");
}

void TkrSqlsfCase::CheckIfStatic(TkrSqlContext* aContext) {
    // Starts with the operand and ELSE; the loop then lowers the level to that of the clause list.
    // The casts to the base class let one loop handle both kinds of list.
    TkrSqlHasStaticValue level = PartsLevel(aContext, {FCaseOperand.get(), FElseExp.get()});
    for (TkrSqlExprNodeList* list : {static_cast<TkrSqlExprNodeList*>(FWhenClauseList.get()),
                                     static_cast<TkrSqlExprNodeList*>(FSimpleWhenClauseList.get())}) {
        if (list == nullptr) continue;
        const TkrSqlHasStaticValue listLevel = list->HasStaticValue(aContext);
        level = listLevel < hsvRow ? hsvNo : std::min(level, listLevel);
    }
    senHasStaticValue = level;
}

bool TkrSqlsfCase::IsAggregate(bool aStrict) const {
    // An absent THEN or ELSE does not count against an aggregate. The test for an empty list is
    // needed because all_of answers true for one, and a CASE without results is no aggregate.
    const std::vector<TkrSqlSimpleExpression*> results = Results();
    return !results.empty() &&
           std::all_of(results.begin(), results.end(), [&](auto* r) { return r->IsAggregate(aStrict); });
}

bool TkrSqlsfCase::IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) {
    for (TkrSqlSimpleExpression* result : Results())
        if (!result->IsDeterministic(aContext, aWithinRow)) return false;
    return true;
}

// Whether a factor anywhere in the CASE (operand, clauses, ELSE) answers aTest.
bool TkrSqlsfCase::AnyFactor(const std::function<bool(TkrSqlFac&)>& aTest) const {
    // The cast is needed because the walk takes a mutable node while the questions asked here are
    // const.
    return krAnyFactorUnder(const_cast<TkrSqlsfCase&>(*this), aTest);
}

bool TkrSqlsfCase::RefersTo(std::u16string_view aTableName) const {
    // Covers the conditions as well as the results, so a table named just in a WHEN part counts.
    return AnyFactor([&](TkrSqlFac& f) { return f.RefersTo(aTableName); });
}

bool TkrSqlsfCase::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const {
    return AnyFactor([&](TkrSqlFac& f) { return f.RefersTo2(aTableName, aColumnName); });
}

bool TkrSqlsfCase::RefersToContextVars(TkrSqlContext* aContext) {
    return AnyFactor([&](TkrSqlFac& f) { return f.RefersToContextVars(aContext); });
}

bool TkrSqlsfCase::Simplify(TkrSqlContext* aContext) {
    // Makes at most one change per call: the first part that changes ends it with true, and the
    // parts after it are not tried. A THEN part is tried only if its WHEN part stayed as it was.
    if (FWhenClauseList)
        for (int32_t i = 0; i < FWhenClauseList->Count(); ++i) {
            TkrSqlWhenClause& clause = FWhenClauseList->Item(i);
            if (clause.FWhenExp->Simplify(aContext)) return true;
            if (clause.FThenExp && clause.FThenExp->Simplify(aContext)) return true;
        }
    if (FSimpleWhenClauseList)
        for (int32_t i = 0; i < FSimpleWhenClauseList->Count(); ++i) {
            TkrSqlSimpleWhenClause& clause = FSimpleWhenClauseList->Item(i);
            if (clause.FWhenExp->Simplify(aContext)) return true;
            if (clause.FThenExp && clause.FThenExp->Simplify(aContext)) return true;
        }
    return FElseExp && FElseExp->Simplify(aContext);
}

void TkrSqlsfCase::Unbind() {
    // Passes the call on to the operand, to both parts of each clause and to ELSE, so that no part
    // keeps its old binding while another is bound anew.
    if (FCaseOperand) FCaseOperand->Unbind();
    if (FWhenClauseList)
        for (int32_t i = 0; i < FWhenClauseList->Count(); ++i) {
            TkrSqlWhenClause& clause = FWhenClauseList->Item(i);
            if (clause.FThenExp) clause.FThenExp->Unbind();
            clause.FWhenExp->Unbind();
        }
    if (FSimpleWhenClauseList)
        for (int32_t i = 0; i < FSimpleWhenClauseList->Count(); ++i) {
            TkrSqlSimpleWhenClause& clause = FSimpleWhenClauseList->Item(i);
            if (clause.FThenExp) clause.FThenExp->Unbind();
            clause.FWhenExp->Unbind();
        }
    if (FElseExp) FElseExp->Unbind();
    // The kept type came from the old binding; the next GetType works it out again.
    TypeKnown = false;
}

void TkrSqlsfCase::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlsfCase>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlsfCase&>(aSource);
    // The old parts go first; each copy is then created with this CASE as its parent.
    Clear();
    FCaseOperand = CloneOpt(source.FCaseOperand, this);
    FWhenClauseList = CloneOpt(source.FWhenClauseList, this);
    FSimpleWhenClauseList = CloneOpt(source.FSimpleWhenClauseList, this);
    FElseExp = CloneOpt(source.FElseExp, this);
    TypeKnown = false;
}

bool TkrSqlsfCase::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlsfCase>()) return false;
    const auto& other = static_cast<const TkrSqlsfCase&>(aNode);
    // The kept type is left out, so a CASE that has been evaluated equals a fresh copy of itself.
    return NodesIdentical(FWhenClauseList.get(), other.FWhenClauseList.get()) &&
           NodesIdentical(FCaseOperand.get(), other.FCaseOperand.get()) &&
           NodesIdentical(FSimpleWhenClauseList.get(), other.FSimpleWhenClauseList.get()) &&
           NodesIdentical(FElseExp.get(), other.FElseExp.get());
}

void TkrSqlsfCase::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    // Four optional nodes in the fixed order of SaveToStream. Which of them are present tells the
    // form, and this is checked once all four are read.
    FCaseOperand = ReadOpt<TkrSqlSimpleExpression>(aStream, this);
    FWhenClauseList = ReadOpt<TkrSqlWhenClauseList>(aStream, this);
    FSimpleWhenClauseList = ReadOpt<TkrSqlSimpleWhenClauseList>(aStream, this);
    FElseExp = ReadOpt<TkrSqlSimpleExpression>(aStream, this);
    // Exactly one list; the simple one goes with an operand.
    if ((FWhenClauseList != nullptr) == (FSimpleWhenClauseList != nullptr) ||
        (FSimpleWhenClauseList != nullptr) != (FCaseOperand != nullptr))
        throw EkrInternalSQLException(u"A stored CASE has an invalid form");
    TypeKnown = false;
}

void TkrSqlsfCase::SaveToStream(TkrSqlPSMWriter& aStream) const {
    // An absent part is written too, as an absent node, so that the reader finds the four places
    // in order.
    aStream.WriteNodeOpt(FCaseOperand.get());
    aStream.WriteNodeOpt(FWhenClauseList.get());
    aStream.WriteNodeOpt(FSimpleWhenClauseList.get());
    aStream.WriteNodeOpt(FElseExp.get());
}

std::u16string TkrSqlsfCase::ToString() const {
    // ELSE is printed even when absent. A simple CASE on column x with one clause for 1, no THEN
    // result and no ELSE gives " CASE x WHEN  1 THEN  NULL ELSE NULL END".
    std::u16string text = u" CASE ";
    if (FCaseOperand) text += FCaseOperand->ToString();
    if (FWhenClauseList) text += FWhenClauseList->ToString();
    if (FSimpleWhenClauseList) text += FSimpleWhenClauseList->ToString();
    return text + u" ELSE " + (FElseExp ? FElseExp->ToString() : std::u16string(u"NULL")) + u" END";
}

void TkrSqlsfCase::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    // The CASE itself comes first, then its parts in the order in which they are stored.
    aCallback(*this, aUserData);
    TraverseOpt(FCaseOperand.get(), aCallback, aUserData, aIncludeNested);
    TraverseOpt(FWhenClauseList.get(), aCallback, aUserData, aIncludeNested);
    TraverseOpt(FSimpleWhenClauseList.get(), aCallback, aUserData, aIncludeNested);
    TraverseOpt(FElseExp.get(), aCallback, aUserData, aIncludeNested);
}

}  // namespace kr
