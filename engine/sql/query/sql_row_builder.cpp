#include "engine/sql/query/sql_row_builder.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "engine/dictionary/ascii_names.h"
#include "engine/foundation/assertions.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/literals.h"
#include "engine/sql/expr/predicates.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_record_copier.h"
#include "engine/sql/proxy/sql_record_hash.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_group_columns.h"
#include "engine/sql/query/sql_joins.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_field_ref.h"
#include "engine/storage/deadline.h"
#include "platform/format.h"

namespace kr {

namespace {

// The key types an automatic join index may be built on.
constexpr uint32_t krJoinIndexTypeMask =
    (1u << krtChar) | (1u << krtWideChar) | (1u << krtByte) | (1u << krtWord16) | (1u << krtWord32) |
    (1u << krtInt8) | (1u << krtInt16) | (1u << krtInt32) | (1u << krtInt64) | (1u << krtAutoInc) |
    (1u << krtDate) | (1u << krtTime) | (1u << krtDateTime) | (1u << krtShortString) | (1u << krtNullString) |
    (1u << krtWideString) | (1u << krtRecRev) | (1u << krtGuid);

// The feature that lets filters and temporary tables decide which of two sources drives.
constexpr std::u16string_view kDriverByFilterOrTemp = u"ChooseDriverTableBasedOnFilterOrTemp";

[[noreturn]] void Fail(int aLine) { krAssertionFailure(u"krsqlRowBuilder", aLine); }

bool UsableKeyOperator(TkrSqlRelOp aOp) {
    return aOp == roEQ || aOp == roLE || aOp == roL || aOp == roG || aOp == roGE || aOp == roBeginsWith ||
           aOp == roInList;
}

bool IsNullLiteral(TkrSqlNode* aArg) {
    if (aArg == nullptr || !aArg->Is<TkrSqlSimpleExpression>()) return false;
    TkrSqlFac* factor = static_cast<TkrSqlSimpleExpression&>(*aArg).SingleFactor();
    if (factor == nullptr || !factor->Is<TkrSqlFacLit>()) return false;
    return static_cast<TkrSqlFacLit&>(*factor).Literal() != nullptr &&
           static_cast<TkrSqlFacLit&>(*factor).Literal()->Is<TkrSqlNullLiteral>();
}

bool ArgIsLiteral(TkrSqlContext* aContext, TkrSqlNode* aArg) {
    if (aArg == nullptr) return false;
    if (aArg->Is<TkrSqlSimpleExpression>())
        return static_cast<TkrSqlSimpleExpression&>(*aArg).HasStaticValue(aContext) == hsvYes;
    if (aArg->Is<TkrSqlSimpleExpressionList>()) {
        auto& list = static_cast<TkrSqlSimpleExpressionList&>(*aArg);
        for (int32_t i = 0; i < list.Count(); ++i)
            if (list.GetExpression(i)->HasStaticValue(aContext) != hsvYes) return false;
        return true;
    }
    return false;
}

std::u16string ArgText(const TkrSqlNode* aArg) {
    return aArg != nullptr ? aArg->ToString() : std::u16string();
}

std::u16string Number(int64_t aValue) { return os::IntToStr(aValue); }

// The reference of an argument that is one column without arguments of its own, else nullptr: such an
// argument reads (krArgumentRefersTo) exactly the tables its qualifier names.
const TkrSqlFieldRef* LoneColumn(const TkrSqlNode* aArg) {
    const TkrSqlFac* factor = aArg != nullptr && aArg->Is<TkrSqlSimpleExpression>()
                                  ? static_cast<const TkrSqlSimpleExpression&>(*aArg).SingleFactor()
                                  : nullptr;
    const TkrSqlFieldRef* column = factor != nullptr && factor->Is<TkrSqlFacColumn>()
                                       ? static_cast<const TkrSqlFacColumn&>(*factor).FieldRef()
                                       : nullptr;
    return column != nullptr && column->ArgCount() == 0 ? column : nullptr;
}

// For each source (by its name in aNames), the factors of the term that may relate to it, in term order.
// A factor is a relation to a source only through a column that names the source or no table: each
// factor is listed for the sources its column references name (all for an unqualified one).
std::vector<std::vector<int32_t>> FactorsNamingSources(TkrSqlCondTerm& aTerm,
                                                       const std::vector<std::u16string>& aNames) {
    std::unordered_map<std::u16string, std::vector<int32_t>> sourcesNamed;
    for (size_t n = 0; n < aNames.size(); ++n)
        sourcesNamed[krAsciiLowerCase(aNames[n])].push_back(static_cast<int32_t>(n));
    std::vector<std::vector<int32_t>> factorsOf(aNames.size());
    // The sources of one factor and a qualifier in lower case, their room kept from factor to factor.
    std::vector<int32_t> named;
    std::u16string lower;
    for (int32_t f = 0; f < aTerm.CondFactorCount(); ++f) {
        bool unqualified = false;
        named.clear();
        const auto column = [&](const TkrSqlFieldRef& aColumn) {
            if (unqualified) return;
            const std::u16string_view qualifier = aColumn.TableNameView();
            if (qualifier.empty()) {
                unqualified = true;
                return;
            }
            lower.assign(qualifier);
            for (char16_t& c : lower) c = krAsciiLower(c);
            const auto found = sourcesNamed.find(lower);
            if (found != sourcesNamed.end())
                for (const int32_t source : found->second) named.push_back(source);
        };
        // A comparison of two lone columns reads those two only (the walk of the tree would meet them).
        const TkrSqlCP* primary = aTerm.CondFactor(f)->CondPrimary();
        const TkrSqlCPSimple* comparison = primary != nullptr && primary->Is<TkrSqlCPSimple>()
                                               ? &static_cast<const TkrSqlCPSimple&>(*primary)
                                               : nullptr;
        const TkrSqlFieldRef* left = comparison != nullptr ? LoneColumn(comparison->SimpleExp1()) : nullptr;
        const TkrSqlFieldRef* right = comparison != nullptr && comparison->RelOp() != roNone
                                          ? LoneColumn(comparison->SimpleExp2())
                                          : nullptr;
        if (left != nullptr && right != nullptr) {
            column(*left);
            column(*right);
        } else {
            aTerm.CondFactor(f)->Traverse(
                [&](TkrSqlNode& aNode, void*) {
                    if (aNode.Is<TkrSqlFieldRef>()) column(static_cast<TkrSqlFieldRef&>(aNode));
                },
                nullptr, true);
        }
        if (unqualified) {
            named.clear();
            for (size_t n = 0; n < aNames.size(); ++n) named.push_back(static_cast<int32_t>(n));
        }
        std::sort(named.begin(), named.end());
        named.erase(std::unique(named.begin(), named.end()), named.end());
        for (const int32_t source : named) factorsOf[static_cast<size_t>(source)].push_back(f);
    }
    return factorsOf;
}

}  // namespace

// What ordering the sources of one OR term asks again and again, worked out once per term: how each
// factor is a key relation to each source, which sources a key argument reads, and which factors the
// sources ordered so far are keyed by. Nothing it answers changes while a term is ordered: the tree, the
// tables and their names stay as they are, and the argument node that a relation names stays alive.
class TkrSqlTermRelations {
  public:
    // Which sources an argument reads: 1 yes, 0 no, -1 not asked yet (one entry per source); for an
    // argument that is one column reference without arguments of its own, the sources it reads,
    // listed at once (the list of the sources of that name, which stays as it is).
    struct Reads {
        std::vector<int8_t> Known;
        bool Listed = false;
        std::span<const int32_t> Sources;
    };
    // The indexes that can key a field, and their properties (in the order of the names; looked up once,
    // when candidates are first made of them).
    struct IndexesOn {
        std::vector<std::u16string> Names;
        mutable std::vector<const TkrSqlIndexProperties*> Properties;
    };
    // A factor that may be a key relation to a source and, once asked, what IsRelationTo answers.
    struct Relation {
        int32_t Factor = 0;
        bool Known = false;
        bool Holds = false;
        std::u16string Field;
        TkrSqlRelOp Op = roNone;
        TkrSqlNode* Arg = nullptr;
        bool SameCase = false;
        bool IsNullTest = false;
        // Which sources Arg reads, as far as asked.
        Reads* ArgReads = nullptr;
        // The source's field of Field and the indexes that can key it (in FIndexesOnField), once asked.
        bool FieldKnown = false;
        TkrSqlFieldProxy* FieldProxy = nullptr;
        const IndexesOn* Indexes = nullptr;
        // The key relations made of the factor, one per index. Their FDepIndex is not theirs: the
        // source's relation takes the position of the round it is chosen in. Those that looked for a
        // second segment or bound among the term's other factors (ReadOthers) are kept while every
        // factor that search looked at (Consulted) is as it was then.
        bool CandidatesKnown = false;
        bool ReadOthers = false;
        std::vector<TkrSqlKeyRelation> Candidates;
        struct Look {
            int32_t Entry;  // its place in FactorsOf
            uint8_t State;  // kUsed, kReadsOrdered or kFree
        };
        std::vector<Look> Consulted;
    };
    // What a segment search found a factor to be: the key of an ordered source, a relation whose
    // argument reads an ordered source, or free to take.
    static constexpr uint8_t kUsed = 0, kReadsOrdered = 1, kFree = 2;

    // aFactorsOf: FactorsNamingSources of the term for the sources.
    TkrSqlTermRelations(TkrSqlContext* aContext, TkrSqlCondTerm& aTerm, const TkrSqlRowRangeList& aSources,
                        const std::vector<std::vector<int32_t>>& aFactorsOf)
        : FContext(aContext), FTerm(aTerm), FFactorCount(static_cast<size_t>(aTerm.CondFactorCount())) {
        // Room for every source, factor and relation at once (a join of many tables has many of each).
        const auto sources = static_cast<size_t>(aSources.Count());
        FTables.reserve(sources);
        FNames.reserve(sources);
        FSourceOf.reserve(sources);
        FSourcesNamed.reserve(sources);
        FFactorOf.reserve(FFactorCount);
        for (int32_t s = 0; s < aSources.Count(); ++s) {
            const TkrSqlTableProxy* table = aSources.Item(s)->Table();
            FTables.push_back(table);
            FSourceOf.emplace(table, s);
            FNames.push_back(krTableNameOf(*table));
            FSourcesNamed[krAsciiLowerCase(FNames.back())].push_back(s);
        }
        FFactorsOf.resize(FNames.size());
        for (size_t f = 0; f < FFactorCount; ++f)
            FFactorOf.emplace(aTerm.CondFactor(static_cast<int32_t>(f)), static_cast<int32_t>(f));
        if (aFactorsOf.size() != FNames.size()) Fail(__LINE__);
        FSourcesOfFactor.resize(FFactorCount);
        // Each factor's list takes its room at once.
        std::vector<int32_t> naming(FFactorCount, 0);
        for (const std::vector<int32_t>& factors : aFactorsOf)
            for (const int32_t f : factors) ++naming.at(static_cast<size_t>(f));
        for (size_t f = 0; f < FFactorCount; ++f) FSourcesOfFactor[f].reserve(static_cast<size_t>(naming[f]));
        for (size_t source = 0; source < FNames.size(); ++source) {
            FFactorsOf[source].reserve(aFactorsOf[source].size());
            for (const int32_t f : aFactorsOf[source]) {
                FFactorsOf[source].emplace_back().Factor = f;
                FSourcesOfFactor[static_cast<size_t>(f)].push_back(static_cast<int32_t>(source));
            }
        }
        FForced.assign(FFactorCount, false);
        FUsed.assign(FFactorCount, false);
        FChoices.resize(FNames.size());
        FPosition.assign(FNames.size(), -1);
    }

    // Whether the relations were worked out for these sources (the same tables in the same places).
    bool SameSources(const TkrSqlRowRangeList& aSources) const {
        if (static_cast<size_t>(aSources.Count()) != FTables.size()) return false;
        for (int32_t s = 0; s < aSources.Count(); ++s)
            if (aSources.Item(s)->Table() != FTables[static_cast<size_t>(s)]) return false;
        return true;
    }
    // Forgets what depends on the sources' indexes and on an ordering, for the term to be ordered
    // again (after indexes were added): what the factors are to each source stays.
    void ForgetIndexes() {
        for (std::vector<Relation>& factors : FFactorsOf)
            for (Relation& relation : factors) {
                relation.FieldKnown = false;
                relation.FieldProxy = nullptr;
                relation.Indexes = nullptr;
                relation.CandidatesKnown = false;
                relation.ReadOthers = false;
                relation.Candidates.clear();
                relation.Consulted.clear();
            }
        FIndexesOnField.clear();
        FIndexProperties.clear();
        FChoices.assign(FNames.size(), Choice{});
        FUsed.assign(FFactorCount, false);
        FPosition.assign(FNames.size(), -1);
        FOrdered.clear();
        FPreviousOrdered.clear();
        FDependency.clear();
        FFront = 0;
    }

    int32_t SourceOf(const TkrSqlTableProxy* aTable) const {
        const auto found = FSourceOf.find(aTable);
        if (found == FSourceOf.end()) Fail(__LINE__);
        return found->second;
    }
    const std::u16string& NameOf(int32_t aSource) const { return FNames.at(static_cast<size_t>(aSource)); }
    size_t SourceCount() const noexcept { return FNames.size(); }
    // The position of the factor in the term; -1 for a factor of none.
    int32_t FactorOf(const TkrSqlCondFactor* aFactor) const {
        const auto found = FFactorOf.find(aFactor);
        return found != FFactorOf.end() ? found->second : -1;
    }
    // The sources whose FactorsOf list the factor.
    const std::vector<int32_t>& SourcesOfFactor(int32_t aFactor) const {
        return FSourcesOfFactor.at(static_cast<size_t>(aFactor));
    }

    // The factor's static level, worked out once.
    void ForceCheckIfStatic(int32_t aFactor) {
        if (FForced[static_cast<size_t>(aFactor)]) return;
        FTerm.CondFactor(aFactor)->ForceCheckIfStatic(FContext);
        FForced[static_cast<size_t>(aFactor)] = true;
    }

    // What IsRelationTo answers for a factor of FactorsOf(aSource) and the source's name.
    const Relation& RelationTo(Relation& aEntry, int32_t aSource) {
        Relation& relation = aEntry;
        if (!relation.Known) {
            relation.Holds = FTerm.CondFactor(relation.Factor)
                                 ->IsRelationTo(FContext, NameOf(aSource), relation.Field, relation.Op,
                                                relation.Arg, relation.SameCase, relation.IsNullTest);
            if (relation.Holds && relation.Arg != nullptr) relation.ArgReads = &KnownRefers(relation.Arg);
            relation.Known = true;
        }
        return relation;
    }

    // What the table's IndexesOnField answers.
    const IndexesOn& IndexesOnField(TkrSqlTableProxy& aTable, TkrSqlFieldProxy* aField, bool aCaseInsensitive,
                                    bool aNulls, bool aIntervals) {
        const auto key = std::make_tuple(&aTable, aField, aCaseInsensitive, aNulls, aIntervals);
        auto found = FIndexesOnField.find(key);
        if (found == FIndexesOnField.end()) {
            IndexesOn indexes;
            aTable.IndexesOnField(aField, aCaseInsensitive, aNulls, aIntervals, indexes.Names);
            found = FIndexesOnField.emplace(key, std::move(indexes)).first;
        }
        return found->second;
    }
    // The properties of the indexes, in the order of their names, looked up by name once.
    const std::vector<const TkrSqlIndexProperties*>& PropertiesOf(TkrSqlTableProxy& aTable,
                                                                  const IndexesOn& aIndexes) {
        if (aIndexes.Properties.size() != aIndexes.Names.size()) {
            aIndexes.Properties.clear();
            for (const std::u16string& name : aIndexes.Names)
                aIndexes.Properties.push_back(&IndexProperties(aTable, name));
        }
        return aIndexes.Properties;
    }
    // What krReadIndexProperties answers.
    const TkrSqlIndexProperties& IndexProperties(TkrSqlTableProxy& aTable, const std::u16string& aIndexName) {
        // Per table, then by name (looked up without a copy of the name, among the table's own indexes).
        auto& ofTable = FIndexProperties[&aTable];
        auto found = ofTable.find(aIndexName);
        if (found == ofTable.end())
            found = ofTable.emplace(aIndexName, krReadIndexProperties(aTable, aIndexName)).first;
        return found->second;
    }
    // ArgIsLiteral of the node.
    bool IsLiteral(TkrSqlNode* aNode) {
        auto found = FLiterals.find(aNode);
        if (found == FLiterals.end()) found = FLiterals.emplace(aNode, ArgIsLiteral(FContext, aNode)).first;
        return found->second;
    }
    // The node's text.
    const std::u16string& TextOf(const TkrSqlNode* aNode) {
        auto found = FTexts.find(aNode);
        if (found == FTexts.end()) found = FTexts.emplace(aNode, aNode->ToString()).first;
        return found->second;
    }

    // The factors that may be key relations to the source, in term order; the others are none.
    std::vector<Relation>& FactorsOf(int32_t aSource) { return FFactorsOf.at(static_cast<size_t>(aSource)); }

    // The last choice among a source's key relations: the factors that took part (positions in
    // FactorsOf, their candidates all kept) and the position in that list of the winner's factor. The
    // same kept candidates weighed in the same order choose the same again.
    struct Choice {
        bool Known = false;
        std::vector<int32_t> Entries;
        const TkrSqlKeyRelation* Winner = nullptr;
        size_t WinnerAt = 0;
    };
    Choice& LastChoice(int32_t aSource) { return FChoices.at(static_cast<size_t>(aSource)); }

    // krArgumentRefersTo for the source's name.
    bool ArgRefersTo(const TkrSqlNode* aArg, int32_t aSource) {
        return aArg != nullptr && Refers(aArg, KnownRefers(aArg), aSource);
    }
    // The innermost ordered source (its position) that the relation's argument reads; -1 when it reads
    // none.
    int32_t LastOrderedReadBy(const Relation& aRelation) {
        if (aRelation.ArgReads == nullptr) return -1;
        if (aRelation.ArgReads->Listed) {
            int32_t last = -1;
            for (const int32_t source : aRelation.ArgReads->Sources)
                last = std::max(last, FPosition[static_cast<size_t>(source)]);
            return last;
        }
        for (int32_t k = static_cast<int32_t>(FOrdered.size()) - 1; k >= 0; --k)
            if (Refers(aRelation.Arg, *aRelation.ArgReads, FOrdered[static_cast<size_t>(k)])) return k;
        return -1;
    }

    // Takes in the sources ordered so far; called whenever aOrdered has changed.
    void NoteOrdered(const TkrSqlRowRangeList& aOrdered) {
        FUsed.assign(FFactorCount, false);
        std::swap(FOrdered, FPreviousOrdered);
        FOrdered.clear();
        FPosition.assign(FNames.size(), -1);
        for (int32_t i = 0; i < aOrdered.Count(); ++i) {
            const TkrSqlRowRange& range = *aOrdered.Item(i);
            FOrdered.push_back(SourceOf(range.Table()));
            FPosition[static_cast<size_t>(FOrdered.back())] = i;
            if (range.KeyRelation() == nullptr) continue;
            const auto found = FFactorOf.find(range.KeyRelation()->FCondF);
            if (found != FFactorOf.end()) FUsed[static_cast<size_t>(found->second)] = true;
        }
        // The ordered sources grow by one at either end while a term is ordered: the dependencies
        // found so far stay, only the new source is yet to be looked at. Any other change forgets them.
        const std::vector<int32_t>& before = FPreviousOrdered;
        const bool grown = FOrdered.size() == before.size() + 1;
        if (!FDependency.empty() && grown && std::equal(before.begin(), before.end(), FOrdered.begin() + 1))
            --FFront;
        else if (FDependency.empty() ||
                 !(FOrdered == before ||
                   (grown && std::equal(before.begin(), before.end(), FOrdered.begin())))) {
            FFront = 0;
            FDependency.assign(FNames.size(), Dependency{});
        }
    }
    // While a source's candidates are made, the segment searches note each factor they look at here.
    void RecordLooks(std::vector<Relation::Look>* aInto) noexcept { FLooks = aInto; }
    void NoteLook(int32_t aEntry, uint8_t aState) {
        if (FLooks != nullptr) FLooks->push_back({aEntry, aState});
    }
    // Whether every factor the searches for the source's candidates looked at is as it was: they
    // would find the same segments and bounds again.
    bool LooksHold(int32_t aSource, const Relation& aEntry) {
        std::vector<Relation>& factors = FactorsOf(aSource);
        for (const Relation::Look& look : aEntry.Consulted) {
            const Relation& other = factors[static_cast<size_t>(look.Entry)];
            if (Used(other.Factor) != (look.State == kUsed)) return false;
            if (look.State != kUsed && (LastOrderedReadBy(other) != -1) != (look.State == kReadsOrdered))
                return false;
        }
        return true;
    }

    // What one ordering pass keeps per source (by its index), held here so that the passes over the term
    // reuse the memory: whether the source is weighed, and weighed again only when something it read has
    // changed. That holds while every candidate was kept and no argument read an ordered source: then a
    // source's weighing changes only when one of its factors keys the source just ordered or one of its
    // arguments reads that source (Reads: the sources its arguments read, one flag per source; none while
    // they read none). CopiedFrom: the kept candidate the source's key relation was copied from; while the
    // same one wins with the same dependency, the copy stands (a kept candidate stays as it is while the
    // term is ordered).
    struct Weighed {
        bool Valid = false;
        std::vector<uint8_t> Reads;
        const TkrSqlKeyRelation* CopiedFrom = nullptr;
    };
    // The pass's per-source state, each source unweighed and copied from nothing.
    std::vector<Weighed>& StartWeighing() {
        FWeighed.resize(FNames.size());
        for (Weighed& weighed : FWeighed) {
            weighed.Valid = false;
            weighed.CopiedFrom = nullptr;
        }
        return FWeighed;
    }

    // Some ordered source is keyed by the factor (RelationUsed).
    bool Used(int32_t aFactor) const { return FUsed[static_cast<size_t>(aFactor)]; }
    // The source index of each ordered source.
    const std::vector<int32_t>& Ordered() const noexcept { return FOrdered; }

    // The first ordered source whose segment arguments read the source; -1 when none
    // (DependencyExists for the source's name).
    int32_t DependencyOn(int32_t aSource, const TkrSqlRowRangeList& aOrdered) {
        if (static_cast<size_t>(aOrdered.Count()) != FOrdered.size()) Fail(__LINE__);
        Dependency& known = FDependency.at(static_cast<size_t>(aSource));
        const int64_t front = FFront, back = FFront + aOrdered.Count();
        const auto reads = [&](int64_t aAt) {
            const TkrSqlKeyRelation* relation =
                aOrdered.Item(static_cast<int32_t>(aAt - front))->KeyRelation();
            if (relation == nullptr) return false;
            for (const auto& segment : relation->SegmentData)
                if (ArgRefersTo(segment.ArgExpression, aSource) ||
                    ArgRefersTo(segment.ArgExpressionB, aSource))
                    return true;
            return false;
        };
        if (!known.Asked) known = Dependency{true, front, front, kNone};
        // Sources put in front since: the innermost one that reads the source is the first.
        for (int64_t at = known.Low - 1; at >= front; --at)
            if (reads(at)) known.First = at;
        known.Low = front;
        // Sources put behind since matter only while none reads it.
        for (int64_t at = known.High; at < back && known.First == kNone; ++at)
            if (reads(at)) known.First = at;
        known.High = back;
        return known.First == kNone ? -1 : static_cast<int32_t>(known.First - front);
    }

  private:
    Reads& KnownRefers(const TkrSqlNode* aArg) {
        const auto [at, added] = FRefers.try_emplace(aArg);
        Reads& reads = at->second;
        if (!added) return reads;
        // A lone column: the sources its qualifier names, all at once.
        if (const TkrSqlFieldRef* column = LoneColumn(aArg); column != nullptr) {
            reads.Listed = true;
            const auto found = FSourcesNamed.find(krAsciiLowerCase(column->TableNameView()));
            if (found != FSourcesNamed.end()) reads.Sources = found->second;
        } else if (krIsLoneLiteral(aArg)) {
            reads.Listed = true;  // a literal reads no source
        } else {
            reads.Known.assign(FNames.size(), -1);
        }
        return reads;
    }
    bool Refers(const TkrSqlNode* aArg, Reads& aReads, int32_t aSource) {
        if (aReads.Listed)
            return std::find(aReads.Sources.begin(), aReads.Sources.end(), aSource) != aReads.Sources.end();
        int8_t& answer = aReads.Known.at(static_cast<size_t>(aSource));
        if (answer < 0) answer = krArgumentRefersTo(aArg, NameOf(aSource)) ? 1 : 0;
        return answer == 1;
    }

    TkrSqlContext* FContext;
    TkrSqlCondTerm& FTerm;
    size_t FFactorCount;
    std::vector<std::u16string> FNames;
    std::vector<const TkrSqlTableProxy*> FTables;
    std::unordered_map<const TkrSqlTableProxy*, int32_t> FSourceOf;
    std::unordered_map<const TkrSqlCondFactor*, int32_t> FFactorOf;
    std::vector<std::vector<Relation>> FFactorsOf;
    std::vector<std::vector<int32_t>> FSourcesOfFactor;
    std::vector<Choice> FChoices;
    std::map<std::tuple<const TkrSqlTableProxy*, const TkrSqlFieldProxy*, bool, bool, bool>, IndexesOn>
        FIndexesOnField;
    std::map<const TkrSqlTableProxy*, std::map<std::u16string, TkrSqlIndexProperties, std::less<>>>
        FIndexProperties;
    std::unordered_map<const TkrSqlNode*, std::u16string> FTexts;
    std::unordered_map<const TkrSqlNode*, bool> FLiterals;
    std::vector<bool> FForced;
    std::unordered_map<const TkrSqlNode*, Reads> FRefers;
    std::unordered_map<std::u16string, std::vector<int32_t>> FSourcesNamed;
    // The position in FOrdered of each source; -1 for one not ordered.
    std::vector<int32_t> FPosition;
    std::vector<bool> FUsed;
    std::vector<int32_t> FOrdered;
    // DependencyOn of each source, kept while the ordered sources only grow at their ends. The
    // ordered sources are numbered from FFront (which a source put in front lowers) on; each source's
    // answer has looked at the ordered sources numbered Low .. High - 1 and names the first that reads
    // it (kNone: none did).
    static constexpr int64_t kNone = INT64_MAX;
    struct Dependency {
        bool Asked = false;
        int64_t Low = 0;
        int64_t High = 0;
        int64_t First = kNone;
    };
    std::vector<Dependency> FDependency;
    int64_t FFront = 0;
    std::vector<int32_t> FPreviousOrdered;
    std::vector<Relation::Look>* FLooks = nullptr;
    std::vector<Weighed> FWeighed;
};

TkrSqlRowBuilder::TkrSqlRowBuilder(TkrSqlContext* aContext, TkrSqlDatabaseProxy* aDatabase,
                                   TkrSqlBlock* aOwnerStatement, TkrSqlCondExp* aCondExp)
    : FContext(aContext), FDatabase(aDatabase), FOwnerStatement(aOwnerStatement), FJoinCondition(aCondExp) {
    if (aContext == nullptr) Fail(__LINE__);
}

TkrSqlRowBuilder::~TkrSqlRowBuilder() = default;

void TkrSqlRowBuilder::LogNormal(std::u16string_view aText) {
    if (FOwnerStatement != nullptr) FOwnerStatement->LogNormal(aText);
}

void TkrSqlRowBuilder::LogVerbose(std::u16string_view aText) {
    if (FOwnerStatement != nullptr) FOwnerStatement->LogVerbose(aText);
}

void TkrSqlRowBuilder::LogKeyRelation(const TkrSqlKeyRelation& aRelation) {
    LogNormal(u"Index name:" + aRelation.FIndexName);
    for (const auto& segment : aRelation.SegmentData) {
        const std::u16string field = segment.RelationField != nullptr ? segment.RelationField->Name() : u"";
        LogNormal(u"Primary relation:" + field + u" " + std::u16string(RelOpText(segment.RelationOperator)) +
                  u" " + ArgText(segment.ArgExpression));
        if (segment.RelationOperatorB != roNone)
            LogNormal(u"Secondary relation:" + field + u" " +
                      std::u16string(RelOpText(segment.RelationOperatorB)) + u" " +
                      ArgText(segment.ArgExpressionB));
    }
}

void TkrSqlRowBuilder::Optimize(bool aUseIndex) {
    if (FOptimizeCalled) return;
    FWasOptimized = false;
    FPlanEstimated = false;
    const bool logging = FOwnerStatement != nullptr && FOwnerStatement->GetLogging();
    const bool verbose = FOwnerStatement != nullptr && FOwnerStatement->GetVerboseLogging();
    const auto indent = [&] {
        if (verbose) FOwnerStatement->Indent();
    };
    const auto outdent = [&] {
        if (verbose) FOwnerStatement->Outdent();
    };
    FOrderedSources.clear();
    struct PlanEstimates {
        TkrSqlRowBuilder& Builder;
        explicit PlanEstimates(TkrSqlRowBuilder& aBuilder) : Builder(aBuilder) {
            Builder.fStepEstimates.clear();
            Builder.fKeepStepEstimates = true;
            Builder.fDriverByFilterOrTemp = Builder.DriverByFilterOrTemp();
        }
        ~PlanEstimates() {
            Builder.fKeepStepEstimates = false;
            Builder.fStepEstimates.clear();
            Builder.fDriverByFilterOrTemp.reset();
        }
    } planEstimates(*this);
    const int32_t terms = FJoinCondition != nullptr ? FJoinCondition->CondTermCount() : 1;
    const bool analyzing = aUseIndex && FJoinCondition != nullptr;
    if (analyzing) {
        if (logging) {
            LogNormal(u"");
            LogNormal(u"Analyzing relation " + FJoinCondition->ToString() + u";");
        }
        LogVerbose(u"");
        LogVerbose(u"Scanning for indexed relations");
        indent();
        LogIndices();
    }
    for (int32_t k = 0; k < terms; ++k) {
        if (analyzing && verbose) {
            LogVerbose(std::u16string(60, u'-'));
            LogVerbose(u"Relation term " + Number(k + 1) + u" of " + Number(terms) + u" : " +
                       FJoinCondition->CondTerm(k)->ToString());
        }
        if (analyzing) indent();
        auto ordered = std::make_unique<TkrSqlRowRangeList>(this);
        TkrSqlRowRangeList working(this);
        working.Assign(FSources);
        for (int32_t i = 0; i < working.Count(); ++i) {
            working.Item(i)->SetOuter(FSources.Item(i)->Outer());
            working.Item(i)->SetOpposite(FSources.Item(i)->Opposite());
        }
        if (analyzing) {
            TkrSqlCondTerm& term = *FJoinCondition->CondTerm(k);
            fTermRelations = &TermRelations(k);
            struct Reset {
                TkrSqlTermRelations*& Slot;
                ~Reset() { Slot = nullptr; }
            } reset{fTermRelations};
            LogVerbose(u"");
            LogVerbose(u"Looking for relations with exactly one possible index solution");
            indent();
            if (OrderSourcesByRelations(working, term, *ordered, false)) FWasOptimized = true;
            LogOrderedSources(u"Ordered list (inner to outer) after single-solution relations:", *ordered);
            outdent();
            LogVerbose(u"");
            LogVerbose(u"Looking for relations with more than one possible index solution");
            indent();
            if (OrderSourcesByRelations(working, term, *ordered, true)) FWasOptimized = true;
            LogOrderedSources(u"Ordered list (inner to outer) after multiple-solution relations:", *ordered);
            outdent();
        }
        // The rest, the earliest registered as the outermost loop.
        while (working.Count() > 0) ordered->AddRange(working.Delete(working.Count() - 1));
        if (logging) {
            // The estimates are only written into the plan lines.
            for (int32_t i = 0; i < ordered->Count(); ++i)
                if (ordered->Item(i)->KeyRelation() == nullptr) EstimateRangeCount(*ordered->Item(i));
            LogNormal(u"");
            LogNormal(u"Using access path:");
            LogNormal(u"");
            int32_t depth = 0;
            for (int32_t i = ordered->Count() - 1; i >= 0; --i, ++depth) {
                FOwnerStatement->Indent();
                TkrSqlRowRange& source = *ordered->Item(i);
                LogNormal(u"Table:" + ProxyDisplayName(*source.Table()) + u" (Estimated records: " +
                          Number(source.EstimatedRangeCount()) + u")");
                if (source.KeyRelation() != nullptr)
                    LogKeyRelation(*source.KeyRelation());
                else
                    LogNormal(u"no relation");
                LogNormal(u"");
            }
            for (; depth > 0; --depth) FOwnerStatement->Outdent();
            LogNormal(std::u16string(60, u'-'));
        }
        if (analyzing) {
            LogVerbose(u"");
            outdent();
        }
        FOrderedSources.push_back(std::move(ordered));
    }
    if (analyzing) outdent();
    if (logging) LogNormal(u"");
    FOptimizeCalled = true;
    FPlanFresh = true;
}

void TkrSqlRowBuilder::NotePlan(bool aUseIndex, TkrSqlOuterJoinMode aOuterJoinMode) {
    FPlanKeepable = !FPlanEstimated;
    FPlanUseIndex = aUseIndex;
    FPlanOuterJoinMode = aOuterJoinMode;
    FPlanContains = ContainsSearch;
    FPlanIndexes.assign(static_cast<size_t>(FSources.Count()), {});
    for (int32_t s = 0; s < FSources.Count(); ++s) {
        TkrSqlTableProxy& table = *FSources.Item(s)->Table();
        std::vector<std::u16string>& names = FPlanIndexes[static_cast<size_t>(s)];
        for (int32_t i = 0; i < table.IndexCount(); ++i) names.push_back(table.IndexName(i));
    }
}

bool TkrSqlRowBuilder::PlanHolds(bool aUseIndex, TkrSqlOuterJoinMode aOuterJoinMode) {
    if (!FPlanKeepable || aUseIndex != FPlanUseIndex || aOuterJoinMode != FPlanOuterJoinMode ||
        ContainsSearch != FPlanContains)
        return false;
    // A logged plan writes its lines while it is made.
    if (FOwnerStatement != nullptr && (FOwnerStatement->GetLogging() || FOwnerStatement->GetVerboseLogging()))
        return false;
    if (FPlanIndexes.size() != static_cast<size_t>(FSources.Count())) return false;
    for (int32_t s = 0; s < FSources.Count(); ++s) {
        TkrSqlTableProxy& table = *FSources.Item(s)->Table();
        const std::vector<std::u16string>& names = FPlanIndexes[static_cast<size_t>(s)];
        // The same names in the same places (asked without copying a name).
        if (table.IndexCount() != static_cast<int32_t>(names.size())) return false;
        for (int32_t i = 0; i < static_cast<int32_t>(names.size()); ++i)
            if (table.GetIndexIndex(names[static_cast<size_t>(i)]) != i) return false;
    }
    return true;
}

void TkrSqlRowBuilder::NewRun(TkrSqlContext* aContext) {
    if (aContext == nullptr) Fail(__LINE__);
    FContext = aContext;
    TargetTable = nullptr;
    Limit = -1;
    LimitStart = 0;
    LimitDependsOnMatchingSort = false;
    OrderByScope = nullptr;
    OwnerNode = nullptr;
    ContainsSearch = nullptr;
    ClearColumnList();
    FLastOrderBy = std::move(fOrderByDescriptor);
    FSameOrder = false;
    RecListL.reset();
    RecListR.reset();
    FRecordsRead = 0;
    FRecordsWritten = 0;
    FSortedState = ssUnordered;
    FJoinMethod = jnNestedLoops;
    FReusedPlan = false;
}

bool TkrSqlRowBuilder::RequestLastOrder() noexcept {
    if (FLastOrderBy == nullptr) return false;
    fOrderByDescriptor = std::move(FLastOrderBy);
    FSameOrder = true;
    return true;
}

void TkrSqlRowBuilder::LogOrderedSources(std::u16string_view aHeading, const TkrSqlRowRangeList& aList) {
    if (FOwnerStatement == nullptr || !FOwnerStatement->GetVerboseLogging()) return;
    LogVerbose(u"");
    LogVerbose(std::u16string(aHeading) + u" TRUE");
    FOwnerStatement->Indent();
    for (int32_t i = 0; i < aList.Count(); ++i) {
        const TkrSqlRowRange& source = *aList.Item(i);
        LogVerbose(ProxyDisplayName(*source.Table()));
        const TkrSqlKeyRelation* relation = source.KeyRelation();
        if (relation == nullptr || relation->FCondF == nullptr) {
            LogVerbose(u"No relation found");
            continue;
        }
        LogVerbose(u"Number of columns in relation: " + Number(relation->RelationFieldCount()));
        std::u16string line = u"(";
        for (const auto& segment : relation->SegmentData) {
            line += u" Column name:" +
                    (segment.RelationField != nullptr ? segment.RelationField->Name() : u"") +
                    u" Primary argument expression:" + ArgText(segment.ArgExpression) + u" Operator:" +
                    std::u16string(RelOpText(segment.RelationOperator));
            if (segment.RelationOperatorB != roNone)
                line += u" Secondary argument expression:" + ArgText(segment.ArgExpressionB) + u" Operator:" +
                        std::u16string(RelOpText(segment.RelationOperatorB));
        }
        LogVerbose(line + u")");
        LogVerbose(u"Index name:" + relation->FIndexName);
    }
    FOwnerStatement->Outdent();
}

bool TkrSqlRowBuilder::OrderSourcesByRelations(TkrSqlRowRangeList& aList, TkrSqlCondTerm& aTerm,
                                               TkrSqlRowRangeList& aOrdered, bool aMultipleAllowed) {
    if (ContainsSearch != nullptr) return false;  // the search decides which records are read
    if (fTermRelations == nullptr) Fail(__LINE__);
    TkrSqlTermRelations& relations = *fTermRelations;
    const bool verbose = FOwnerStatement != nullptr && FOwnerStatement->GetVerboseLogging();
    bool moved = false;
    relations.NoteOrdered(aOrdered);
    // Every factor not yet keyed gets its static level worked out before it is tried as a key.
    for (int32_t s = 0; s < aList.Count(); ++s)
        if (aList.Item(s)->Table()->IndexCount() != 0) {
            for (int32_t f = 0; f < aTerm.CondFactorCount(); ++f)
                if (!relations.Used(f)) relations.ForceCheckIfStatic(f);
            break;
        }
    // Per source: the factors that may key it and the innermost ordered source each one's argument reads.
    std::vector<int32_t> entries, depPositions;
    using Weighed = TkrSqlTermRelations::Weighed;
    std::vector<Weighed>& weighed = relations.StartWeighing();
    for (;;) {
        relations.NoteOrdered(aOrdered);
        for (int32_t s = 0; s < aList.Count(); ++s) {
            TkrSqlRowRange& source = *aList.Item(s);
            TkrSqlTableProxy& table = *source.Table();
            const int32_t sourceIndex = relations.SourceOf(&table);
            Weighed& known = weighed[static_cast<size_t>(sourceIndex)];
            if (known.Valid) continue;
            std::fill(known.Reads.begin(), known.Reads.end(), uint8_t{0});
            bool unchangedUnlessRead = !verbose;
            if (verbose) LogVerbose(u"Looking for relations on " + ProxyDisplayName(table));
            source.SetRelations(0);
            // The best key relation of the source's factors, weighed in term order.
            const TkrSqlKeyRelation* candidate = nullptr;
            int32_t candidateDepPos = -1;
            entries.clear();
            depPositions.clear();
            bool allKept = true;
            // Some candidate's segments depend on which factors the ordered sources use.
            bool readsOthers = false;
            if (table.IndexCount() == 0) {
                LogVerbose(u"table has no indices");
            } else {
                std::vector<TkrSqlTermRelations::Relation>& factors = relations.FactorsOf(sourceIndex);
                for (size_t e = 0; e < factors.size(); ++e) {
                    TkrSqlTermRelations::Relation& entry = factors[e];
                    const int32_t f = entry.Factor;
                    if (relations.Used(f)) continue;
                    const TkrSqlTermRelations::Relation& relation = relations.RelationTo(entry, sourceIndex);
                    if (!relation.Holds || !UsableKeyOperator(relation.Op)) continue;
                    // A key on the preserved side of an outer join would drop its unmatched records.
                    if (source.Outer()) continue;
                    TkrSqlNode* arg = relation.Arg;
                    const int32_t depPos = relations.LastOrderedReadBy(relation);
                    if (depPos != -1 || (relation.ArgReads != nullptr && !relation.ArgReads->Listed))
                        unchangedUnlessRead = false;
                    else if (relation.ArgReads != nullptr && !relation.ArgReads->Sources.empty()) {
                        if (known.Reads.empty()) known.Reads.assign(relations.SourceCount(), 0);
                        for (const int32_t read : relation.ArgReads->Sources)
                            known.Reads[static_cast<size_t>(read)] = 1;
                    }
                    const int32_t depLoc = depPos != -1 ? relations.DependencyOn(sourceIndex, aOrdered) : -1;
                    if (depPos != -1 && depLoc != -1) {
                        LogVerbose(u"Can't use this - something else depends on it");
                        continue;
                    }
                    if (!entry.FieldKnown) {
                        entry.FieldProxy = table.FieldByName(relation.Field);
                        // Case matters only for character keys; other comparisons answer no "same case".
                        if (entry.FieldProxy != nullptr)
                            entry.Indexes = &relations.IndexesOnField(
                                table, entry.FieldProxy,
                                !relation.SameCase && IsCharacterType(entry.FieldProxy->GetType()),
                                IsNullLiteral(arg), relation.Op != roEQ);
                        entry.FieldKnown = true;
                    }
                    if (entry.Indexes == nullptr || entry.Indexes->Names.empty()) continue;
                    if (entry.CandidatesKnown && entry.ReadOthers && !relations.LooksHold(sourceIndex, entry))
                        entry.CandidatesKnown = false;
                    if (!entry.CandidatesKnown) {
                        // MakeKeyCandidates makes the new ones in the memory of the old.
                        entry.Consulted.clear();
                        bool readOthers = false;
                        {
                            struct Recording {
                                TkrSqlTermRelations& Relations;
                                ~Recording() { Relations.RecordLooks(nullptr); }
                            } recording{relations};
                            relations.RecordLooks(&entry.Consulted);
                            MakeKeyCandidates(entry.Candidates, readOthers, table, entry.Indexes->Names,
                                              relations.PropertiesOf(table, *entry.Indexes), entry.FieldProxy,
                                              arg, relation.Op, relation.SameCase, relation.IsNullTest, aTerm,
                                              aTerm.CondFactor(f), aOrdered);
                        }
                        entry.ReadOthers = readOthers;
                        entry.CandidatesKnown = true;
                        // New candidates that read other factors: nothing weighed before holds them.
                        allKept = allKept && !readOthers;
                    }
                    readsOthers = readsOthers || entry.ReadOthers;
                    entries.push_back(static_cast<int32_t>(e));
                    depPositions.push_back(depPos);
                }
                source.SetRelations(static_cast<int32_t>(entries.size()));
                TkrSqlTermRelations::Choice& last = relations.LastChoice(sourceIndex);
                if (!verbose && allKept && last.Known && last.Entries == entries) {
                    candidate = last.Winner;
                    if (candidate != nullptr) candidateDepPos = depPositions[last.WinnerAt];
                } else {
                    size_t winnerAt = 0;
                    for (size_t i = 0; i < entries.size(); ++i)
                        for (const TkrSqlKeyRelation& k : factors[static_cast<size_t>(entries[i])].Candidates)
                            if (candidate == nullptr || IsBetterKeyRelation(k, *candidate)) {
                                candidate = &k;
                                candidateDepPos = depPositions[i];
                                winnerAt = i;
                            }
                    last.Known = allKept;
                    last.Entries = entries;
                    last.Winner = candidate;
                    last.WinnerAt = winnerAt;
                }
            }
            known.Valid = unchangedUnlessRead && allKept && !readsOthers;
            const TkrSqlKeyRelation*& origin = known.CopiedFrom;
            TkrSqlKeyRelation* held = source.KeyRelation();
            const bool same = candidate != nullptr && allKept && origin == candidate && held != nullptr &&
                              held->FDepIndex == candidateDepPos;
            if (!same) {
                if (candidate == nullptr)
                    source.SetKeyRelation(nullptr);
                else if (held != nullptr)
                    CopyKeyRelation(*held, *candidate, candidateDepPos);  // in the memory of the last copy
                else
                    source.SetKeyRelation(CopyKeyRelation(*candidate, candidateDepPos));
                origin = candidate != nullptr && allKept ? candidate : nullptr;
            }
        }
        TkrSqlRowRange* best = nullptr;
        int32_t bestIndex = -1;
        for (int32_t s = 0; s < aList.Count(); ++s) {
            TkrSqlRowRange& source = *aList.Item(s);
            const bool counts = aMultipleAllowed ? source.Relations() >= 1 : source.Relations() == 1;
            if (counts && IsBetterRange(source, best)) {
                best = &source;
                bestIndex = s;
            }
        }
        if (best == nullptr || best->KeyRelation() == nullptr) break;
        std::unique_ptr<TkrSqlRowRange> taken = aList.Delete(bestIndex);
        // What the choice changes for the sources not yet ordered.
        const int32_t takenIndex = relations.SourceOf(taken->Table());
        for (Weighed& other : weighed)
            if (other.Valid && !other.Reads.empty() && other.Reads[static_cast<size_t>(takenIndex)] != 0)
                other.Valid = false;
        if (const int32_t keyedBy = relations.FactorOf(taken->KeyRelation()->FCondF); keyedBy >= 0)
            for (const int32_t other : relations.SourcesOfFactor(keyedBy))
                weighed[static_cast<size_t>(other)].Valid = false;
        // For the plan lines only (the choice between sources estimates afresh).
        if (FOwnerStatement != nullptr && FOwnerStatement->GetLogging()) EstimateRangeCount(*taken);
        if (taken->KeyRelation()->FDepIndex == -1)
            aOrdered.AddRange(std::move(taken));
        else
            aOrdered.InsertRange(std::move(taken));
        weighed[static_cast<size_t>(takenIndex)].CopiedFrom = nullptr;
        LogOrderedSources(u"Ordered list so far(inner to outer):", aOrdered);
        moved = true;
    }
    // Sources left unordered keep no relation of this pass.
    for (int32_t s = 0; s < aList.Count(); ++s) aList.Item(s)->SetKeyRelation(nullptr);
    return moved;
}

void TkrSqlRowBuilder::MakeKeyCandidates(std::vector<TkrSqlKeyRelation>& aCandidates, bool& aReadOthers,
                                         TkrSqlTableProxy& aTable,
                                         const std::vector<std::u16string>& aIndexNames,
                                         const std::vector<const TkrSqlIndexProperties*>& aProperties,
                                         TkrSqlFieldProxy* aField, TkrSqlNode* aArg, TkrSqlRelOp aOp,
                                         bool aSameCase, bool aIsNullTest, TkrSqlCondTerm& aTerm,
                                         TkrSqlCondFactor* aFactor, const TkrSqlRowRangeList& aOrdered) {
    if (fTermRelations == nullptr) Fail(__LINE__);
    if (aProperties.size() != aIndexNames.size()) Fail(__LINE__);
    // The candidates made before for the factor (a search among the other factors may find other segments
    // now) are overwritten in place: their names and segments keep their memory.
    size_t made = 0;
    aCandidates.reserve(aIndexNames.size());
    for (size_t n = 0; n < aIndexNames.size(); ++n) {
        const std::u16string& name = aIndexNames[n];
        const TkrSqlIndexProperties& props = *aProperties[n];
        const TkrIndexDups dups = props.Dups;
        const int32_t keyFields = props.KeyFieldCount;
        const TkrSqlIndexSegmentInfoArray& info = props.Segments;
        if (info.empty()) continue;
        if (made == aCandidates.size()) aCandidates.emplace_back();
        TkrSqlKeyRelation* k = &aCandidates[made++];
        k->SegmentData.clear();
        k->BottomSegment = nullptr;
        k->FCondF = aFactor;
        k->FRelationKeyIsUnique = dups != idAll;
        k->FRelationKeyFieldCount = keyFields;
        k->FIndexName = name;
        k->FDepIndex = -1;
        // Room for every key field: the segments stay where they are while the later ones are added.
        k->SegmentData.reserve(static_cast<size_t>(std::max(keyFields, 1)));
        PkrSqlKeyRelationSegmentData first = k->AddSegment();
        first->RelationField = aField;
        first->ArgExpression = aArg;
        first->IsNullTest = aOp == roEQ ? aIsNullTest : false;
        first->RelationOperator = aOp;
        first->SameCase = aSameCase;
        first->RelationKeyIsCaseInsensitive = info[0].IgnoreCase;
        first->RelationKeyFieldIsAlpha = IsCharacterType(aField->GetType());
        first->RelationKeyIndexAsc = info[0].Ascending;
        const auto findSecondBound = [&](PkrSqlKeyRelationSegmentData aSegment,
                                         const TkrSqlCondFactor* aExclude2) {
            TkrSqlRelOp opB = roNone;
            TkrSqlNode* argB = nullptr;
            bool sameCaseB = false, nullTestB = false;
            aReadOthers = true;
            TkrSqlCondFactor* b =
                FindSegmentRelation(aTerm, aFactor, aExclude2, aTable, aSegment->RelationField->Name(),
                                    aOrdered, opB, argB, sameCaseB, nullTestB);
            // Only an opposite bound closes the interval.
            const bool upper = aSegment->RelationOperator == roL || aSegment->RelationOperator == roLE;
            const bool lower = aSegment->RelationOperator == roG || aSegment->RelationOperator == roGE;
            if (b == nullptr ||
                !((upper && (opB == roG || opB == roGE)) || (lower && (opB == roL || opB == roLE))))
                return;
            aSegment->RelationB = b;
            aSegment->RelationOperatorB = opB;
            aSegment->ArgExpressionB = argB;
            aSegment->SameCaseB = sameCaseB;
        };
        if (aOp == roEQ) {
            for (int32_t p = 1; p < keyFields; ++p) {
                TkrSqlFieldProxy* segmentField = aTable.FieldC(info[static_cast<size_t>(p)].FieldNo);
                TkrSqlRelOp op2 = roNone;
                TkrSqlNode* arg2 = nullptr;
                bool sameCase2 = false, nullTest2 = false;
                aReadOthers = true;
                TkrSqlCondFactor* f2 =
                    FindSegmentRelation(aTerm, aFactor, nullptr, aTable, segmentField->Name(), aOrdered, op2,
                                        arg2, sameCase2, nullTest2);
                if (f2 == nullptr || op2 == roInList || op2 == roBeginsWith ||
                    (!sameCase2 && IsCharacterType(segmentField->GetType()) &&
                     !info[static_cast<size_t>(p)].IgnoreCase))
                    break;
                PkrSqlKeyRelationSegmentData segment = k->AddSegment();
                segment->RelationField = segmentField;
                segment->RelationOperator = op2;
                segment->ArgExpression = arg2;
                segment->IsNullTest = nullTest2;
                segment->SameCase = sameCase2;
                segment->RelationKeyFieldIsAlpha = IsCharacterType(segmentField->GetType());
                segment->RelationKeyIndexAsc = info[static_cast<size_t>(p)].Ascending;
                if (op2 == roEQ) continue;
                findSecondBound(segment, f2);
                break;
            }
        } else if (aOp != roInList && aOp != roBeginsWith) {
            findSecondBound(first, nullptr);
        }
    }
    aCandidates.resize(made);
}

std::unique_ptr<TkrSqlKeyRelation> TkrSqlRowBuilder::CopyKeyRelation(const TkrSqlKeyRelation& aRelation,
                                                                     int32_t aDepPos) {
    auto copy = std::make_unique<TkrSqlKeyRelation>();
    CopyKeyRelation(*copy, aRelation, aDepPos);
    return copy;
}

void TkrSqlRowBuilder::CopyKeyRelation(TkrSqlKeyRelation& aInto, const TkrSqlKeyRelation& aRelation,
                                       int32_t aDepPos) {
    aInto = aRelation;
    aInto.FDepIndex = aDepPos;
    aInto.BottomSegment = aInto.SegmentData.empty() ? nullptr : &aInto.SegmentData.back();
}

TkrSqlCondFactor* TkrSqlRowBuilder::FindSegmentRelation(
    TkrSqlCondTerm& aTerm, const TkrSqlCondFactor* aExclude1, const TkrSqlCondFactor* aExclude2,
    TkrSqlTableProxy& aTable, std::u16string_view aField, const TkrSqlRowRangeList& aOrdered,
    TkrSqlRelOp& aOp, TkrSqlNode*& aArg, bool& aSameCase, bool& aIsNullTest) {
    if (fTermRelations == nullptr) Fail(__LINE__);
    TkrSqlTermRelations& relations = *fTermRelations;
    const int32_t sourceIndex = relations.SourceOf(&aTable);
    if (static_cast<size_t>(aOrdered.Count()) != relations.Ordered().size()) Fail(__LINE__);
    std::vector<TkrSqlTermRelations::Relation>& factors = relations.FactorsOf(sourceIndex);
    for (size_t e = 0; e < factors.size(); ++e) {
        TkrSqlTermRelations::Relation& entry = factors[e];
        TkrSqlCondFactor* factor = aTerm.CondFactor(entry.Factor);
        if (factor == aExclude1 || factor == aExclude2) continue;
        if (relations.Used(entry.Factor)) {
            relations.NoteLook(static_cast<int32_t>(e), TkrSqlTermRelations::kUsed);
            continue;
        }
        const TkrSqlTermRelations::Relation& relation = relations.RelationTo(entry, sourceIndex);
        if (!relation.Holds || !UsableKeyOperator(relation.Op) || !SameTextAscii(relation.Field, aField))
            continue;
        if (relations.LastOrderedReadBy(relation) != -1) {
            relations.NoteLook(static_cast<int32_t>(e), TkrSqlTermRelations::kReadsOrdered);
            continue;
        }
        relations.NoteLook(static_cast<int32_t>(e), TkrSqlTermRelations::kFree);
        aOp = relation.Op;
        aArg = relation.Arg;
        aSameCase = relation.SameCase;
        aIsNullTest = relation.IsNullTest;
        return factor;
    }
    return nullptr;
}

bool TkrSqlRowBuilder::IsBetterKeyRelation(const TkrSqlKeyRelation& aNew, const TkrSqlKeyRelation& aOld) {
    const int32_t common = std::min(aNew.RelationFieldCount(), aOld.RelationFieldCount());
    std::function<std::u16string_view(const TkrSqlNode*)> textOf;
    if (fTermRelations != nullptr)
        textOf = [this](const TkrSqlNode* aNode) -> std::u16string_view {
            return fTermRelations->TextOf(aNode);
        };
    bool allEqual = true;
    for (int32_t i = 0; i < common && allEqual; ++i)
        allEqual = TkrSqlKeyRelation::IsEqual(aNew.SegmentData[static_cast<size_t>(i)],
                                              aOld.SegmentData[static_cast<size_t>(i)], textOf);
    if (allEqual) {
        if (aNew.RelationFieldCount() > aOld.RelationFieldCount()) return LogVerbose(u"new is deeper"), true;
        if (aNew.RelationFieldCount() < aOld.RelationFieldCount()) return LogVerbose(u"old is deeper"), false;
        if (aOld.FRelationKeyFieldCount < aNew.FRelationKeyFieldCount ||
            (aOld.FRelationKeyIsUnique && !aNew.FRelationKeyIsUnique))
            return LogVerbose(u"old is more specific, keep old."), false;
        return LogVerbose(u"old and new are same, chose new."), true;
    }
    const bool newClosed = aNew.ClosedSegment(), oldClosed = aOld.ClosedSegment();
    if (newClosed && !oldClosed) return LogVerbose(u"new is closed"), true;
    if (oldClosed && !newClosed) return LogVerbose(u"old is closed"), false;
    if (newClosed && oldClosed) {
        if (aNew.EqualKeyDepth() != aOld.EqualKeyDepth()) {
            const bool result = aNew.EqualKeyDepth() > aOld.EqualKeyDepth();
            LogVerbose(result ? u"new has deeper equal depth" : u"old has deeper equal depth");
            return result;
        }
        if (aNew.RelationFieldCount() != aOld.RelationFieldCount()) {
            const bool result = aNew.RelationFieldCount() > aOld.RelationFieldCount();
            LogVerbose(result ? u"new is deeper" : u"old is deeper");
            return result;
        }
    }
    if (aNew.UniqueValue() && !aOld.UniqueValue()) return LogVerbose(u"new is unique value"), true;
    if (aOld.UniqueValue() && !aNew.UniqueValue())
        return LogVerbose(u"new is not unique value but best is"), false;
    const auto isLiteral = [this](TkrSqlNode* aArg) {
        return fTermRelations != nullptr ? fTermRelations->IsLiteral(aArg) : ArgIsLiteral(FContext, aArg);
    };
    const bool newLiteral = isLiteral(aNew.SegmentData.front().ArgExpression);
    const bool oldLiteral = isLiteral(aOld.SegmentData.front().ArgExpression);
    if (newLiteral && !oldLiteral) return LogVerbose(u"new is literal"), false;
    if (oldLiteral && !newLiteral) return LogVerbose(u"old is literal"), true;
    if (aNew.FRelationKeyIsUnique && !aOld.FRelationKeyIsUnique)
        return LogVerbose(u"new is unique relation key"), true;
    if (aOld.FRelationKeyIsUnique && !aNew.FRelationKeyIsUnique)
        return LogVerbose(u"old is unique relation key"), false;
    LogVerbose(u"relations have similar properties");
    return false;
}

bool TkrSqlRowBuilder::IsBetterRange(TkrSqlRowRange& aSource, TkrSqlRowRange* aBest) {
    if (aBest == nullptr) {
        LogVerbose(u"no previous relation");
        return true;
    }
    FPlanEstimated = true;
    return ChooseDriverTable(aSource, *aBest) == 1;
}

bool TkrSqlRowBuilder::EstimateRangeCount(TkrSqlRowRange& aSource,
                                          std::vector<std::unique_ptr<TkrSqlCondFactor>>* aFilters,
                                          int32_t* aDepth) {
    TkrSqlTableProxy& table = *aSource.Table();
    const std::u16string index = table.CurrentIndexName();
    const bool ranged = aFilters != nullptr && !aFilters->empty() && ApplyFilterIndexRange(table, *aFilters);
    if (aDepth != nullptr) {
        const auto* cursor = dynamic_cast<const TkrServerTableCursor*>(table.Cursor());
        *aDepth = cursor == nullptr              ? -1
                  : cursor->RangeStart().riValid ? cursor->RangeStart().riFieldCount
                                                 : 0;
    }
    uint32_t count = 0;
    if (table.Cursor()->sbcGetRecordCount(rcoRangedKeyCount, count, true) != 0) count = 0;
    aSource.SetEstimatedRangeCount(count);
    // The range only measured the filters; the table is read as the plan says.
    if (ranged) table.ClearRange();
    if (aFilters != nullptr && !aFilters->empty() && table.CurrentIndexName() != index) table.SetIndex(index);
    return ranged;
}

std::vector<std::unique_ptr<TkrSqlCondFactor>> TkrSqlRowBuilder::DeriveJoinFilters(TkrSqlRowRange& aSource) {
    std::vector<std::unique_ptr<TkrSqlCondFactor>> filters;
    if (OwnerNode == nullptr || !OwnerNode->Is<TkrSqlJoinTableExp>() || aSource.JoinResult()) return filters;
    auto& join = static_cast<TkrSqlJoinTableExp&>(*OwnerNode);
    // Columns of a USING or NATURAL join are the join's own, not the tables'.
    if (join.FNatural || !join.FUsingList.empty()) return filters;
    TkrSqlNode* ownerSelect = join.OwnerSelect();
    if (ownerSelect == nullptr || !ownerSelect->Is<TkrSqlSELECT>()) return filters;
    TkrSqlCondExp* where = static_cast<TkrSqlSELECT&>(*ownerSelect).CondExpWhere();
    if (where == nullptr || where->CondTermCount() == 0) return filters;
    // A side an outer join pads with NULLs keeps its rows for the padding: a filter there would turn
    // a matched row into a padded one, which the WHERE could then accept (b.x IS NULL).
    const auto padded = [](const TkrSqlJoinTableExp& aJoin, int32_t aSide) {
        return aJoin.FJoinType == jtFullOuter || (aSide == 1 && aJoin.FJoinType == jtLeftOuter) ||
               (aSide == 0 && aJoin.FJoinType == jtRightOuter);
    };
    int32_t side = -1;
    for (int32_t s = 0; s < FSources.Count() && side == -1; ++s)
        if (FSources.Item(s)->Table() == aSource.Table()) side = s;
    if (side < 0 || side > 1 || padded(join, side)) return filters;
    TkrSqlNode* child = &join;
    for (TkrSqlNode* up = join.Parent(); up != nullptr && up != ownerSelect; child = up, up = up->Parent()) {
        if (!up->Is<TkrSqlJoinTableExp>()) continue;
        const auto& outer = static_cast<const TkrSqlJoinTableExp&>(*up);
        const int32_t outerSide = outer.TableRef1() == child ? 0 : outer.TableRef2() == child ? 1 : -1;
        if (outerSide < 0 || padded(outer, outerSide)) return filters;
    }
    TkrSqlTableProxy& table = *aSource.Table();
    TkrSqlCondTerm& first = *where->CondTerm(0);
    for (int32_t f = 0; f < first.CondFactorCount(); ++f) {
        TkrSqlCondFactor& factor = *first.CondFactor(f);
        bool everyTerm = true;
        for (int32_t t = 1; t < where->CondTermCount() && everyTerm; ++t) {
            TkrSqlCondTerm& term = *where->CondTerm(t);
            bool found = false;
            for (int32_t g = 0; g < term.CondFactorCount() && !found; ++g)
                found = term.CondFactor(g)->Equals(factor);
            everyTerm = found;
        }
        if (!everyTerm) continue;
        // A sub-query (UNIQUE, EXISTS, IN) is left to the WHERE: its columns look outside the join.
        bool subquery = false;
        factor.Traverse([&](TkrSqlNode& aNode, void*) { subquery = subquery || aNode.Is<TkrSqlSELECT>(); },
                        nullptr, true);
        if (subquery) continue;
        std::unique_ptr<TkrSqlCondFactor> clone = CloneNodeAs(factor, &join);
        clone->SetUnknown();
        std::u16string column;
        bool keep = false;
        try {
            // Named after the table and bound, through the join, to a field of it.
            keep = clone->IsConstantFilterOn(FContext, table, column) &&
                   clone->IsConstantFilterOn(FContext, table);
            // Every column the filter reads is one of the table's (no context variable, no column of
            // the other table or of an outer query, which the table's own rows do not give).
            clone->Traverse(
                [&](TkrSqlNode& aNode, void*) {
                    if (!keep || !aNode.Is<TkrSqlFieldRef>()) return;
                    auto& reference = static_cast<TkrSqlFieldRef&>(aNode);
                    TkrSqlFieldProxy* field = reference.GetField(FContext, false);
                    keep = field != nullptr && field->OwnerTable() == &table && !reference.IsLocalVar() &&
                           reference.ExternalIndex() < 0;
                },
                nullptr, true);
        } catch (const std::exception&) {
            keep = false;
        }
        if (keep) filters.push_back(std::move(clone));
    }
    return filters;
}

bool TkrSqlRowBuilder::DriverByFilterOrTemp() {
    return FOwnerStatement == nullptr || FOwnerStatement->FeatureEnabled(kDriverByFilterOrTemp, true);
}

int32_t TkrSqlRowBuilder::ChooseDriverTable(TkrSqlRowRange& aR1, TkrSqlRowRange& aR2) {
    // The plan lines' texts are built only when they are written (the choice is made for every pair of
    // sources weighed while ordering).
    const bool verbose = FOwnerStatement != nullptr && FOwnerStatement->GetVerboseLogging();
    const std::u16string name1 = verbose ? ProxyDisplayName(*aR1.Table()) : std::u16string();
    const std::u16string name2 = verbose ? ProxyDisplayName(*aR2.Table()) : std::u16string();
    const auto log = [&](const auto& aText) {
        if (verbose) LogVerbose(aText());
    };
    log([&] {
        return u"Deciding on better table for resolving relation between " + name1 + u" and " + name2;
    });
    LogVerbose(u"Estimating participating keys ...");
    // The result of a joined table drives.
    if (aR1.JoinResult() != aR2.JoinResult()) return aR1.JoinResult() ? 0 : 1;
    const auto estimate = [this](TkrSqlRowRange& aSource, int32_t& aDepth) {
        StepEstimate* known = nullptr;
        if (fKeepStepEstimates) {
            known = &fStepEstimates[aSource.Table()][aSource.JoinResult() ? 1 : 0];
            if (known->Known) {
                aDepth = known->Depth;
                aSource.SetEstimatedRangeCount(known->Count);
                return known->Ranged;
            }
        }
        auto filters = DeriveJoinFilters(aSource);
        const bool ranged = EstimateRangeCount(aSource, &filters, &aDepth);
        if (known != nullptr) *known = {true, ranged, aDepth, aSource.EstimatedRangeCount()};
        return ranged;
    };
    int32_t depth1 = -1, depth2 = -1;
    const bool ranged1 = estimate(aR1, depth1);
    const bool ranged2 = estimate(aR2, depth2);
    const uint32_t n1 = aR1.EstimatedRangeCount(), n2 = aR2.EstimatedRangeCount();
    // How deep each stored table's range started: the key fields its filters fixed.
    for (const auto& started : {std::pair{&aR1, depth1}, std::pair{&aR2, depth2}})
        if (verbose && started.second >= 0)
            log([&] {
                return ProxyDisplayName(*started.first->Table()) + u" has " + Number(started.second) +
                       u" filters";
            });
    log([&] { return name1 + u" has " + Number(n1) + u" estimated keys"; });
    log([&] { return name2 + u" has " + Number(n2) + u" estimated keys"; });
    const auto picked = [&](int32_t aResult) {
        log([&] {
            return u"Picked table \"" + (aResult == 1 ? name2 : name1) +
                   u"\" as the better table to iterate over first";
        });
        return aResult;
    };
    if (!verbose && fDriverByFilterOrTemp.has_value() ? *fDriverByFilterOrTemp : DriverByFilterOrTemp()) {
        // A table its filters read through an index range drives a table read whole.
        if (ranged1 != ranged2) {
            log([&] { return (ranged1 ? name1 : name2) + u" chosen based on filter"; });
            return picked(ranged2 ? 1 : 0);
        }
        // A temporary table of more than a few records is read through its key rather than driving.
        const bool temp1 = aR1.Table()->IsTemp(), temp2 = aR2.Table()->IsTemp();
        if (temp1 && !temp2 && n1 > 10) {
            log([&] { return name2 + u" chosen based on the other being a temp"; });
            return picked(1);
        }
        if (temp2 && !temp1 && n2 > 10) {
            log([&] { return name1 + u" chosen based on the other being a temp"; });
            return picked(0);
        }
    }
    int32_t result = n2 < n1 ? 1 : 0;
    const double ratio =
        (static_cast<double>(std::min(n1, n2)) + 1) / (static_cast<double>(std::max(n1, n2)) + 1);
    if (ratio > 0.1 && aR1.KeyRelation() != nullptr && aR2.KeyRelation() != nullptr) {
        const bool unique1 = aR1.KeyRelation()->FRelationKeyIsUnique,
                   unique2 = aR2.KeyRelation()->FRelationKeyIsUnique;
        if (unique1 && !unique2) {
            LogVerbose(u"2 is better, unique relation key");
            result = 1;
        }
        if (unique2 && !unique1) result = 0;
    }
    return picked(result);
}

std::vector<std::vector<std::u16string>> TkrSqlRowBuilder::SuggestedJoinIndexes(
    const std::vector<std::u16string>& aColumns) {
    std::vector<std::vector<std::u16string>> indexes;
    if (aColumns.size() == 1) {
        // A join on one column is read through an index on it.
        indexes.push_back({aColumns.front()});
    } else if (aColumns.size() < 4) {
        for (size_t i = 0; i < aColumns.size(); ++i)
            for (size_t j = 0; j < aColumns.size(); ++j)
                if (i != j) indexes.push_back({aColumns[i], aColumns[j]});
    } else {
        for (size_t i = 0; i < std::min<size_t>(aColumns.size(), 6); ++i) indexes.push_back({aColumns[i]});
    }
    return indexes;
}

std::u16string TkrSqlRowBuilder::NewJoinIndexName(TkrSqlTableProxy& aTable) {
    for (int64_t n = 1;; ++n) {
        std::u16string name = u"$AUTO_JOIN_INDEX#" + Number(n);
        if (!aTable.IndexExists(name)) return name;
    }
}

void TkrSqlRowBuilder::CopyBackKeyRelations() {
    for (int32_t s = 0; s < FSources.Count(); ++s) FSources.Item(s)->SetKeyRelationRef(nullptr);
    for (const auto& ordered : FOrderedSources)
        for (int32_t k = 0; k + 1 < ordered->Count(); ++k) {
            TkrSqlKeyRelation* relation = ordered->Item(k)->KeyRelation();
            if (relation == nullptr) continue;
            for (int32_t s = 0; s < FSources.Count(); ++s)
                if (FSources.Item(s)->Table() == ordered->Item(k)->Table())
                    FSources.Item(s)->SetKeyRelationRef(relation);
        }
}

bool TkrSqlRowBuilder::IsFullyOptimized() const {
    for (const auto& ordered : FOrderedSources)
        for (int32_t i = 0; i + 1 < ordered->Count(); ++i)
            if (ordered->Item(i)->KeyRelation() == nullptr) return false;
    return true;
}

void TkrSqlRowBuilder::AddJoinIndex(TkrSqlTableProxy& aTable, const std::vector<std::u16string>& aColumns) {
    const std::u16string name = NewJoinIndexName(aTable);
    if (aTable.IsTemp()) {
        aTable.AddIndex(name, aColumns, idAll, false, false);
        FJoinIndexTables.push_back({&aTable, name});
    } else if (aTable.AddExternalIndex(name, aColumns, true)) {
        FJoinIndexTables.push_back({&aTable, u""});
    } else {
        LogVerbose(u" rejected as redundant or sub-optimal");
    }
}

void TkrSqlRowBuilder::RemoveJoinIndexes() noexcept {
    for (const auto& [table, name] : FJoinIndexTables) {
        try {
            table->SetIndex(u"");
            // A temporary table's own index goes again; the others are transient index tables.
            if (!name.empty())
                table->DeleteIndex(name);
            else
                table->RemoveExternalIndices();
        } catch (...) {
            // An index that cannot be dropped goes with its (temporary) table or database.
        }
    }
    FJoinIndexTables.clear();
}

const std::vector<std::vector<int32_t>>& TkrSqlRowBuilder::FactorsOfSources(int32_t aTerm) {
    if (!fSourceNamesKnown) {
        fSourceNames.clear();
        for (int32_t s = 0; s < FSources.Count(); ++s)
            fSourceNames.push_back(krTableNameOf(*FSources.Item(s)->Table()));
        fSourceNamesKnown = true;
    }
    if (FJoinCondition == nullptr || aTerm < 0 || aTerm >= FJoinCondition->CondTermCount()) Fail(__LINE__);
    if (fFactorsNaming.size() < static_cast<size_t>(FJoinCondition->CondTermCount()))
        fFactorsNaming.resize(static_cast<size_t>(FJoinCondition->CondTermCount()));
    auto& known = fFactorsNaming[static_cast<size_t>(aTerm)];
    if (known == nullptr)
        known = std::make_unique<std::vector<std::vector<int32_t>>>(
            FactorsNamingSources(*FJoinCondition->CondTerm(aTerm), fSourceNames));
    return *known;
}

TkrSqlTermRelations& TkrSqlRowBuilder::TermRelations(int32_t aTerm) {
    if (FJoinCondition == nullptr || aTerm < 0 || aTerm >= FJoinCondition->CondTermCount()) Fail(__LINE__);
    if (fKeptRelations.size() < static_cast<size_t>(FJoinCondition->CondTermCount()))
        fKeptRelations.resize(static_cast<size_t>(FJoinCondition->CondTermCount()));
    std::unique_ptr<TkrSqlTermRelations>& kept = fKeptRelations[static_cast<size_t>(aTerm)];
    if (kept != nullptr && kept->SameSources(FSources))
        kept->ForgetIndexes();
    else
        kept = std::make_unique<TkrSqlTermRelations>(FContext, *FJoinCondition->CondTerm(aTerm), FSources,
                                                     FactorsOfSources(aTerm));
    return *kept;
}

bool TkrSqlRowBuilder::AddPossibleIndexes() {
    if (FSources.Count() < 2 || FJoinCondition == nullptr) return false;
    const bool verbose = FOwnerStatement != nullptr && FOwnerStatement->GetVerboseLogging();
    LogVerbose(u"");
    LogVerbose(u"Looking for possible index additions");
    struct Candidate {
        TkrSqlTableProxy* Table;
        std::vector<std::u16string> Columns;
        bool JoinOnly;  // every column is compared with another source's values only
        int64_t Records;
    };
    std::vector<Candidate> candidates;
    int32_t unkeyed = 0;
    for (int32_t t = 0; t < FJoinCondition->CondTermCount(); ++t) FactorsOfSources(t);
    const std::vector<std::u16string>& names = fSourceNames;
    // A source some term reads through a key needs no join index.
    std::unordered_set<const TkrSqlTableProxy*> keyed;
    for (const auto& ordered : FOrderedSources)
        for (int32_t i = 0; i + 1 < ordered->Count(); ++i)
            if (ordered->Item(i)->KeyRelation() != nullptr) keyed.insert(ordered->Item(i)->Table());
    for (int32_t s = 0; s < FSources.Count(); ++s) {
        TkrSqlTableProxy& table = *FSources.Item(s)->Table();
        if (FSources.Item(s)->Outer() || keyed.count(&table) != 0) continue;
        ++unkeyed;
        const int64_t records = table.GetRecordCount();
        if (records <= 1) {
            LogVerbose(u"Table too small");
            continue;
        }
        Candidate candidate{&table, {}, true, records};
        std::vector<std::u16string>& columns = candidate.Columns;
        const auto listed = [&](const std::u16string& aName) {
            for (const std::u16string& c : columns)
                if (SameTextAscii(c, aName)) return true;
            return false;
        };
        for (int32_t t = 0; t < FJoinCondition->CondTermCount(); ++t) {
            TkrSqlCondTerm& term = *FJoinCondition->CondTerm(t);
            // The term's relations that ordering worked out answer for the same factors of the source.
            TkrSqlTermRelations* kept = static_cast<size_t>(t) < fKeptRelations.size() &&
                                                fKeptRelations[static_cast<size_t>(t)] != nullptr &&
                                                fKeptRelations[static_cast<size_t>(t)]->SameSources(FSources)
                                            ? fKeptRelations[static_cast<size_t>(t)].get()
                                            : nullptr;
            const std::vector<int32_t>& factorsOfSource =
                (*fFactorsNaming[static_cast<size_t>(t)])[static_cast<size_t>(s)];
            for (size_t e = 0; e < factorsOfSource.size(); ++e) {
                const int32_t f = factorsOfSource[e];
                std::u16string asked;
                TkrSqlRelOp op = roNone;
                TkrSqlNode* arg = nullptr;
                bool holds = false, isNullTest = false;
                const std::u16string* relationField = &asked;
                if (kept != nullptr) {
                    TkrSqlTermRelations::Relation& entry = kept->FactorsOf(s).at(e);
                    if (entry.Factor != f) Fail(__LINE__);
                    const TkrSqlTermRelations::Relation& relation = kept->RelationTo(entry, s);
                    holds = relation.Holds;
                    relationField = &relation.Field;
                    op = relation.Op;
                    arg = relation.Arg;
                    isNullTest = relation.IsNullTest;
                } else {
                    bool sameCase = false;
                    holds = term.CondFactor(f)->IsRelationTo(FContext, names[static_cast<size_t>(s)], asked,
                                                             op, arg, sameCase, isNullTest);
                }
                const std::u16string& field = *relationField;
                if (!holds || isNullTest || listed(field)) continue;
                TkrSqlFieldProxy* proxy = table.FieldByName(field);
                if (proxy == nullptr || !krInTypeMask(krJoinIndexTypeMask, proxy->GetType())) continue;
                if (op != roEQ && op != roInList) continue;
                if (op == roEQ) columns.insert(columns.begin(), field);
                if (op == roInList) columns.push_back(field);
                bool other = false;
                const TkrSqlFieldRef* column = LoneColumn(arg);
                const std::u16string_view qualifier =
                    column != nullptr ? column->TableNameView() : std::u16string_view();
                for (int32_t o = 0; o < FSources.Count() && !other; ++o)
                    other = FSources.Item(o)->Table() != &table &&
                            (column != nullptr ? SameTextAscii(qualifier, names[static_cast<size_t>(o)])
                                               : krArgumentRefersTo(arg, names[static_cast<size_t>(o)]));
                candidate.JoinOnly = candidate.JoinOnly && other;
            }
        }
        if (!columns.empty()) candidates.push_back(std::move(candidate));
    }
    // When every source without a key would get join indexes that only serve the join (no column is
    // compared with a fixed value, which could key a driver), one of them still drives and is read
    // whole: the largest gets none, and the inner loops look its values up in the smaller tables.
    const bool joinOnly = std::all_of(candidates.begin(), candidates.end(),
                                      [](const Candidate& aCandidate) { return aCandidate.JoinOnly; });
    if (candidates.size() >= 2 && static_cast<int32_t>(candidates.size()) == unkeyed && joinOnly) {
        auto driver = candidates.begin();
        for (auto c = candidates.begin(); c != candidates.end(); ++c)
            if (c->Records > driver->Records) driver = c;
        if (verbose) LogVerbose(ProxyDisplayName(*driver->Table) + u" drives the join; no join index added");
        candidates.erase(driver);
    }
    for (const Candidate& c : candidates) {
        if (verbose) LogVerbose(u"Table:" + ProxyDisplayName(*c.Table));
        for (const auto& index : SuggestedJoinIndexes(c.Columns)) AddJoinIndex(*c.Table, index);
    }
    return !candidates.empty();
}

void TkrSqlRowBuilder::AddColumnField(TkrSqlFieldProxy* aSourceField, TkrSqlFieldProxy* aTargetField) {
    if (aSourceField == nullptr || aTargetField == nullptr) Fail(__LINE__);
    if (FieldCopier == nullptr) FieldCopier = std::make_unique<TkrSqlRecordCopier>(false, false);
    FieldCopier->Add(aSourceField, aTargetField);
}

void TkrSqlRowBuilder::AddColumnExpression(TkrSqlSimpleExpression* aSourceExpression,
                                           TkrSqlFieldProxy* aTargetField) {
    SourceFieldExpressions.push_back(aSourceExpression);
    TargetFields.push_back(aTargetField);
    if (FieldCopier == nullptr) FieldCopier = std::make_unique<TkrSqlRecordCopier>(false, false);
    FieldCopier->CantBlit = true;
}

void TkrSqlRowBuilder::ClearColumnList() {
    SourceFieldExpressions.clear();
    TargetFields.clear();
    FieldCopier.reset();
}

void TkrSqlRowBuilder::LogExecutionStart() {
    if (FOwnerStatement == nullptr || !FOwnerStatement->GetLogging()) return;
    LogNormal(u"");
    LogNormal(u"Processing row build on behalf of");
    FOwnerStatement->Indent();
    LogNormal(OwnerNode != nullptr ? OwnerNode->ToString()
                                   : (FJoinCondition != nullptr ? FJoinCondition->ToString() : u""));
    FOwnerStatement->Outdent();
    LogNormal(u"");
    FOwnerStatement->Indent();
    LogNormal(u"Participating tables:");
    std::u16string names;
    for (int32_t s = 0; s < FSources.Count(); ++s)
        names += ProxyDisplayName(*FSources.Item(s)->Table()) + u", ";
    LogNormal(names);
    for (int32_t s = 0; s < FSources.Count(); ++s)
        LogVerbose(ProxyDisplayName(*FSources.Item(s)->Table()) + u" - Rows in table:" +
                   os::Format(u"%.0n", {double(FSources.Item(s)->Table()->GetRecordCount())}));
    FOwnerStatement->Outdent();
    LogNormal(u"");
}

bool TkrSqlRowBuilder::WriteTargetRow(void*) {
    if (LimitReached) return false;
    if (Limit == 0 || (Limit > 0 && FRecordsWritten < LimitStart)) {
        ++FRecordsWritten;  // before the start position: counted, not written
        return true;
    }
    if (Limit >= 0 && FRecordsWritten >= Limit + LimitStart) {
        LimitReached = true;
        return false;
    }
    if (TargetTable == nullptr) Fail(__LINE__);
    TargetTable->Insert();
    for (size_t i = 0; i < TargetFields.size(); ++i) {
        const os::Variant value = SourceFieldExpressions[i] != nullptr
                                      ? SourceFieldExpressions[i]->GetValue(FContext)
                                      : os::Variant(1);
        TargetFields[i]->SetValue(value, false, true);
    }
    if (FieldCopier != nullptr) FieldCopier->Execute();
    TargetTable->Post();
    ++FRecordsWritten;
    return true;
}

bool TkrSqlRowBuilder::ForwardRow(void* aCookie) {
    // A combination an earlier term accepts has been produced by that term.
    for (int32_t j = 0; j < FCurrentTerm; ++j)
        if (FJoinCondition->CondTerm(j)->AsBoolean(FContext) == tsbTrue) return true;
    bool result = false;
    if (!LimitReached) {
        result = InnerRowHandler(aCookie);
        if (!result) LimitReached = true;  // the row handler asked to stop
        if (result && Limit >= 0 && FRecordsWritten >= Limit + LimitStart) {
            LimitReached = true;
            result = false;
        }
    }
    for (TkrNRecordHash* matched : {RecListL.get(), RecListR.get()})
        if (matched != nullptr && !matched->Exists()) matched->Add();
    return result;
}

void TkrSqlRowBuilder::IterateLevel(void* aCookie) {
    if (krSqlNoProcessingCount() > 0) return;
    if (ContainsSearch != nullptr) return IterateContains(*FSources.Item(Level)->Table(), aCookie);
    FSources.Item(Level)->Iterate([this](void* aInner) { return RowFound(aInner); }, aCookie, ReadReversed);
}

bool TkrSqlRowBuilder::RowFound(void* aCookie) {
    if (LimitReached) return false;
    ++FRecordRead;
    FContext->StampNewRow();
    if (FRecordRead % 1024 == 0) krCheckThreadDeadline();
    if (Level == 0) {
        if (FJoinCondition == nullptr || FJoinCondition->AsBoolean(FContext) == tsbTrue) ForwardRow(aCookie);
    } else if (FOuterJoinMode != jmNone || FJoinCondition == nullptr ||
               // Of several OR terms each weighs its outer factors again: another term may have let the
               // combination through.
               (FJoinCondition->CondTermCount() == 1
                    ? krFactorsOfLevel(*FJoinCondition->CondTerm(0), Level, FContext)
                    : FJoinCondition->AsBooleanLevel(Level, FContext)) == tsbTrue) {
        --Level;
        IterateLevel(aCookie);
        ++Level;
    }
    if (Limit < 0 || FRecordsWritten < Limit + LimitStart) return true;
    LimitReached = true;
    return false;
}

void TkrSqlRowBuilder::ExecuteOwnLoop(void* aUserData) {
    if (FSources.Count() == 0) return;
    int32_t match = 0;
    if (OrderByScope != nullptr && FSameOrder && FReusedPlan && FOrderMatchKnown) {
        match = FOrderMatch;
        if (!FOrderMatchIndex.empty()) FSources.Item(0)->Table()->SetIndex(FOrderMatchIndex);
    } else if (OrderByScope != nullptr) {
        match = SelectOrderByIndex(*OrderByScope);
    }
    FSortedState = ssOrdered;
    if (match == 0) {
        if (LimitDependsOnMatchingSort) Limit = -1;
        FSortedState = ssUnordered;
    }
    if (match == 1) ReadReversed = true;
    TkrSqlTableProxy* first = FSources.Item(0)->Table();
    TkrSqlTableProxy* second = FSources.Count() > 1 ? FSources.Item(1)->Table() : nullptr;
    if (FOuterJoinMode == jmLeft || FOuterJoinMode == jmFull) {
        RecListL = std::make_unique<TkrNRecordHash>();
        RecListL->AddTable(first);
    }
    if ((FOuterJoinMode == jmRight || FOuterJoinMode == jmFull) && second != nullptr) {
        RecListR = std::make_unique<TkrNRecordHash>();
        RecListR->AddTable(second);
    }
    if (FJoinCondition != nullptr)
        for (int32_t t = 0; t < FJoinCondition->CondTermCount(); ++t)
            krSetLevelDep(FContext, *FJoinCondition->CondTerm(t), FSources);
    Level = FSources.Count() - 1;
    IterateLevel(aUserData);
    // The preserved rows without a partner, the other side NULL.
    const auto pad = [&](std::unique_ptr<TkrNRecordHash>& aMatched, TkrSqlTableProxy* aPreserved,
                         TkrSqlTableProxy* aOther) {
        if (aMatched == nullptr || aOther == nullptr) return;
        aOther->NullRecord();
        TkrNRecordHash& matched = *aMatched;
        aPreserved->Iterate(
            [&](void* aCookie) {
                if (matched.Exists() || LimitReached) return true;
                FContext->StampNewRow();
                InnerRowHandler(aCookie);
                return true;
            },
            aUserData, false, false);
        aMatched.reset();
    };
    pad(RecListL, first, second);
    pad(RecListR, second, first);
}

void TkrSqlRowBuilder::Execute(bool aUseIndex, const TkrSqlRowBuilderCallback& aLoopProc,
                               TkrSqlOuterJoinMode aOuterJoinMode, void* aUserData, int32_t& aRecordsRead) {
    // The context's position and count are its caller's again afterwards.
    struct RestoreContext {
        TkrSqlContext& Context;
        int32_t Generation;
        int64_t RecordsRead;
        ~RestoreContext() {
            Context.Generation = Generation;
            Context.RecordsRead = RecordsRead;
        }
    } restore{*FContext, FContext->Generation, FContext->RecordsRead};
    if (ContainsSearch != nullptr && FSources.Count() != 1)
        throw EkrInternalSQLException(u"CONTAINS search on multi-table queries is not currently supported");
    FContext->IncGeneration();
    FOuterJoinMode = aOuterJoinMode;
    fSourceNamesKnown = false;
    fFactorsNaming.clear();
    fKeptRelations.clear();
    InnerRowHandler = aLoopProc ? aLoopProc : [this](void* aCookie) { return WriteTargetRow(aCookie); };
    LogExecutionStart();
    ReadReversed = false;
    LimitReached = false;
    FRecordRead = 0;
    FContext->StampNewRow();
    FRecordsWritten = 0;
    FCurrentTerm = -1;
    FJoinMethod = jnNestedLoops;
    // While a text is only bound no row is read: each execution builds the rows it needs (a derived
    // table's, a join's) afresh, as the tables may change before it runs.
    if (FContext->BindingOnly) {
        FSortedState = ssUnordered;
        return;
    }
    const auto countRecordsRead = [&](int64_t aRecords) {
        FRecordsRead += aRecords;
        const int64_t total = int64_t(aRecordsRead) + aRecords;
        aRecordsRead = total >= 2147483648 ? 2147483647 : static_cast<int32_t>(total);
    };
    if (FJoinCondition != nullptr) {
        if (FSources.Count() == 2 && TryHashJoin(aUseIndex, aOuterJoinMode, aUserData)) {
            countRecordsRead(FRecordRead);
            return;
        }
        LogNormal(u"Hash join deemed unsuitable");
        if (FSources.Count() == 2 && TryMergeJoin(aUseIndex, aOuterJoinMode, aUserData)) {
            countRecordsRead(FRecordRead);
            return;
        }
        LogNormal(u"Merge join deemed unsuitable");
        LogNormal(u"Using standard join");
    }
    for (int32_t s = 0; s < FSources.Count(); ++s) {
        FSources.Item(s)->SetOuter(false);
        FSources.Item(s)->SetOpposite(nullptr);
    }
    if (aOuterJoinMode != jmNone && FSources.Count() >= 2) {
        TkrSqlRowRange& preserved = *FSources.Item(aOuterJoinMode == jmRight ? 1 : 0);
        preserved.SetOuter(true);
        preserved.SetOpposite(FSources.Item(aOuterJoinMode == jmRight ? 0 : 1)->Table());
    }
    FSources.SetOuterJoin(aOuterJoinMode != jmNone);
    const auto started = std::chrono::steady_clock::now();
    FReusedPlan = FOptimizeCalled && !FPlanFresh && PlanHolds(aUseIndex, aOuterJoinMode);
    if (!FReusedPlan && !FPlanFresh) FOptimizeCalled = false;
    // The relations of the terms serve both orderings of this execution and no other.
    struct ForgetRelations {
        TkrSqlRowBuilder& Builder;
        ~ForgetRelations() { Builder.fKeptRelations.clear(); }
    } forgetRelations{*this};
    Optimize(aUseIndex);
    // Automatic join indexes live for this execution only.
    struct JoinIndexes {
        TkrSqlRowBuilder& Builder;
        ~JoinIndexes() { Builder.RemoveJoinIndexes(); }
    } joinIndexes{*this};
    // Whether join indexes would help depends on the record counts: asked at every run.
    bool joinIndexed = false;
    if (aUseIndex && ContainsSearch == nullptr && !(FWasOptimized && IsFullyOptimized()) &&
        AddPossibleIndexes()) {
        FOptimizeCalled = false;
        Optimize(true);
        FReusedPlan = false;
        joinIndexed = true;
    }
    if (!FReusedPlan) {
        NotePlan(aUseIndex, aOuterJoinMode);
        FPlanKeepable = FPlanKeepable && !joinIndexed;
    }
    FPlanFresh = false;
    if (aUseIndex) CopyBackKeyRelations();
    const bool optimized = FWasOptimized && aOuterJoinMode != jmFull;
    int64_t listRecords = 0;
    if (optimized) {
        LogVerbose(u"Was optimized");
        if (LimitDependsOnMatchingSort && OrderByScope != nullptr) {
            const int32_t state = KeyRelationSortState(*OrderByScope);
            if (state == 0) Limit = -1;
            if (state == 1) ReadReversed = true;
        }
        TkrSqlCondTerm always(nullptr);  // no condition: every combination qualifies
        for (size_t k = 0; k < FOrderedSources.size() && !LimitReached; ++k) {
            TkrSqlRowRangeList& list = *FOrderedSources[k];
            TkrSqlCondTerm& term =
                FJoinCondition != nullptr ? *FJoinCondition->CondTerm(static_cast<int32_t>(k)) : always;
            list.SetOuterJoin(aOuterJoinMode != jmNone);
            FCurrentTerm = static_cast<int32_t>(k);
            const int64_t before = list.RecordsRead();
            // The WHERE's filters of each source's own rows, for this term's join only.
            struct DropFilters {
                TkrSqlRowRangeList& List;
                ~DropFilters() {
                    for (int32_t i = 0; i < List.Count(); ++i) List.Item(i)->SetGlobalFilters({});
                }
            } dropFilters{list};
            for (int32_t i = 0; i < list.Count(); ++i) {
                TkrSqlRowRange& source = *list.Item(i);
                source.SetGlobalFilters(DeriveJoinFilters(source));
                if (FOwnerStatement == nullptr || !FOwnerStatement->GetVerboseLogging()) continue;
                LogVerbose(u"Global join filters on table \"" + ProxyDisplayName(*source.Table()) + u"\"");
                if (source.GlobalFilters().empty()) LogVerbose(u"  (none)");
                for (const auto& filter : source.GlobalFilters()) LogVerbose(u"  " + filter->ToString());
            }
            list.Join(
                FContext, &term, [this](void* aCookie) { return ForwardRow(aCookie); }, aUserData,
                ReadReversed);
            listRecords += list.RecordsRead() - before;
            FContext->StampNewRow();
        }
        FSortedState = ssUnordered;
    } else {
        LogVerbose(u"Was not optimized");
        ExecuteOwnLoop(aUserData);
    }
    countRecordsRead(FRecordRead + listRecords);
    if (FOwnerStatement != nullptr && FOwnerStatement->GetLogging()) {
        LogNormal(os::Format(u"Rows written: %.0n", {double(FRecordsWritten)}));
        LogNormal(u"Elapsed in rowbuilder:" + Number(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - started)
                                                         .count()));
        LogNormal(u"");
    }
}

// --- TkrSqlKeptRowBuilder -------------------------------------------------------------------------------

TkrSqlRowBuilderUse::TkrSqlRowBuilderUse(TkrSqlKeptRowBuilder* aHolder,
                                         std::unique_ptr<TkrSqlRowBuilder> aOwn, TkrSqlRowBuilder& aBuilder)
    : fHolder(aHolder), fOwn(std::move(aOwn)), fBuilder(aBuilder), fExceptions(std::uncaught_exceptions()) {}

TkrSqlRowBuilderUse::~TkrSqlRowBuilderUse() {
    if (fHolder == nullptr) return;
    fHolder->FInUse = false;
    // A run that failed may have left its builder anywhere; a builder dropped while it ran goes now.
    if (std::uncaught_exceptions() > fExceptions || fHolder->FBinding < 0) fHolder->Drop();
}

TkrSqlKeptRowBuilder::TkrSqlKeptRowBuilder() = default;
TkrSqlKeptRowBuilder::~TkrSqlKeptRowBuilder() = default;

TkrSqlRowBuilderUse TkrSqlKeptRowBuilder::Take(TkrSqlContext* aContext, TkrSqlDatabaseProxy* aDatabase,
                                               TkrSqlBlock* aOwnerStatement, TkrSqlCondExp* aCondExp,
                                               int64_t aBinding, const std::vector<Source>& aSources,
                                               bool aKeep) {
    const auto made = [&] {
        auto builder = std::make_unique<TkrSqlRowBuilder>(aContext, aDatabase, aOwnerStatement, aCondExp);
        for (const Source& source : aSources)
            builder->Sources().Add(source.Table)->SetJoinResult(source.JoinResult);
        return builder;
    };
    if (!aKeep || FInUse) {
        std::unique_ptr<TkrSqlRowBuilder> own = made();
        TkrSqlRowBuilder& builder = *own;
        return TkrSqlRowBuilderUse(nullptr, std::move(own), builder);
    }
    bool same = FBuilder != nullptr && FBinding == aBinding && FBuilder->FDatabase == aDatabase &&
                FBuilder->FOwnerStatement == aOwnerStatement && FBuilder->FJoinCondition == aCondExp &&
                FBuilder->FSources.Count() == static_cast<int32_t>(aSources.size());
    for (size_t i = 0; same && i < aSources.size(); ++i) {
        const TkrSqlRowRange& range = *FBuilder->FSources.Item(static_cast<int32_t>(i));
        same = range.Table() == aSources[i].Table && range.JoinResult() == aSources[i].JoinResult;
    }
    if (same) {
        FBuilder->NewRun(aContext);
    } else {
        FBuilder = made();
        FBinding = aBinding;
    }
    FInUse = true;
    return TkrSqlRowBuilderUse(this, nullptr, *FBuilder);
}

void TkrSqlKeptRowBuilder::Drop() noexcept {
    FBinding = -1;
    // A builder that a run holds goes when the run gives it back.
    if (!FInUse) FBuilder.reset();
}

}  // namespace kr
