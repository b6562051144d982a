#pragma once
// Key relations and row ranges: what the row builder decided for each FROM source of a join and the
// nested loop that executes it.
//
// A TkrSqlKeyRelation says how one condition factor restricts the leading segments of one index; a
// TkrSqlRowRange is one source of the join order with its relation and constant filters, and sets the
// narrowest key range it can for the current values of the outer sources; a TkrSqlRowRangeList runs the
// nested loop (the last item is the outermost loop, item 0 the innermost) and hands every qualifying
// combination to a callback. These classes store and execute a choice; they choose nothing.
//
// A range is always a superset of the rows its relation admits: every factor that the range does not
// express exactly is evaluated per record. A NULL argument (outside IS NULL tests) or an equality value
// that cannot be a key value of the field (too long for a character key, outside an integer key's range,
// not integral against an integer key) makes the range empty without an error.
//
// Errors: a bad segment index raises EkrInternalSQLException "Index out of range"; broken internal
// expectations raise the internal assertion. Every iteration clears its range and resets the factor's
// marking also when an exception passes; the deadline is checked every 1024 records read.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/objects.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "platform/variant.h"

namespace kr {

class TkrSqlCondFactor;
class TkrSqlCondTerm;
class TkrSqlContext;
class TkrSqlFieldProxy;
class TkrSqlNode;
class TkrSqlTableProxy;
class TkrSqlRowRangeList;

using TkrSqlVariantArray = std::vector<os::Variant>;
// Receives each qualifying row combination; false stops the innermost iteration.
using TkrSqlRowBuilderCallback = std::function<bool(void* aCookie)>;

// One key segment of a relation.
struct TkrSqlKeyRelationSegmentData {
    TkrSqlRelOp RelationOperator = roNone;
    bool RelationKeyIsCaseInsensitive = false;
    bool RelationKeyFieldIsAlpha = false;
    bool RelationKeyIndexAsc = true;
    TkrSqlNode* ArgExpression = nullptr;
    TkrSqlFieldProxy* RelationField = nullptr;
    bool SameCase = false;
    bool IsNullTest = false;
    TkrSqlCondFactor* RelationB = nullptr;
    TkrSqlRelOp RelationOperatorB = roNone;
    TkrSqlNode* ArgExpressionB = nullptr;
    bool SameCaseB = false;
};
using PkrSqlKeyRelationSegmentData = TkrSqlKeyRelationSegmentData*;

class TkrSqlKeyRelation {
  public:
    TkrSqlCondFactor* FCondF = nullptr;
    std::u16string FIndexName;
    int32_t FRelationKeyFieldCount = 0;
    bool FRelationKeyIsUnique = false;
    int32_t FDepIndex = 0;
    // Segments in key order. Adding a segment may move the earlier ones unless room for them was reserved
    // (SegmentData.reserve); BottomSegment follows.
    std::vector<TkrSqlKeyRelationSegmentData> SegmentData;
    PkrSqlKeyRelationSegmentData BottomSegment = nullptr;

    // A zeroed segment appended and made the bottom segment.
    PkrSqlKeyRelationSegmentData AddSegment();
    // "Index out of range" outside 0..RelationFieldCount-1.
    PkrSqlKeyRelationSegmentData Segment(int32_t aIndex);
    int32_t RelationFieldCount() const noexcept { return static_cast<int32_t>(SegmentData.size()); }
    // Leading segments compared with = or IN.
    int32_t EqualKeyDepth() const noexcept;
    // The last segment is = or IN, or has a second bound.
    bool ClosedSegment() const noexcept;
    // The last segment is = or IN.
    bool UniqueValue() const noexcept;
    // The first segment's argument is constant for the statement (static, a parameter, or a list of such).
    bool StartsWithLiterals(TkrSqlContext* aContext) const;
    // aTextOf, when given, answers the texts of argument nodes (as ToString does).
    static bool IsEqual(const TkrSqlKeyRelationSegmentData& aSegment1,
                        const TkrSqlKeyRelationSegmentData& aSegment2,
                        const std::function<std::u16string_view(const TkrSqlNode*)>& aTextOf = {});
};

// The name conditions use for a table: its alias, else its name.
std::u16string krTableNameOf(const TkrSqlTableProxy& aTable);
// Whether a key argument (a simple expression or a list of them) refers to the table of that name.
bool krArgumentRefersTo(const TkrSqlNode* aArg, std::u16string_view aTableName);
// Whether an argument is one literal: it refers to no table (krArgumentRefersTo answers no for each).
bool krIsLoneLiteral(const TkrSqlNode* aArg);

// Whether a value read as a 64-bit integer lies below (above) the range of a small integer type; false
// for NULL and for every other type.
bool krIsBelowFieldTypeRange(TkrFieldType aType, const os::Variant& aValue);
bool krIsAboveFieldTypeRange(TkrFieldType aType, const os::Variant& aValue);
// Whether aValue can be a key value of a field of that type and size: text not longer than the size, an
// integer within the type's range and integral. NULL always fits.
bool krValueFitsKeyField(TkrFieldType aType, int32_t aSize, const os::Variant& aValue);

// The texts of index listings in plan lines: "nulls at top", ... and "Unique", "Unique (ignore nulls)",
// "Allow Dups".
std::u16string_view krNullBehaviourText(TkrNullBehaviour aBehaviour) noexcept;
std::u16string_view krIndexDupsText(TkrIndexDups aDups) noexcept;

// What a table proxy reports of one index.
struct TkrSqlIndexProperties {
    TkrIndexDups Dups{};
    bool Filtered = false;
    int32_t KeyFieldCount = 0;
    std::vector<TkrSqlIndexSegmentInfo> Segments;
    std::u16string ConstraintName;
};
TkrSqlIndexProperties krReadIndexProperties(TkrSqlTableProxy& aTable, std::u16string_view aIndexName);

// The arguments of one SetRange call.
struct TkrSqlRangeBounds {
    TkrSqlVariantArray StartValues;
    TkrSqlVariantArray EndValues;
    int32_t LowCount = 0;
    int32_t HighCount = 0;
    bool IncludeLowLimit = true;
    bool IncludeHighLimit = true;
    int32_t PartialLength = 0;
};
// The bounds of a relation's range from its segment values; aKeyType is the last key field's type.
TkrSqlRangeBounds krComputeRangeBounds(const TkrSqlKeyRelation& aRelation, const TkrSqlVariantArray& aPrimary,
                                       const TkrSqlVariantArray& aSecondary, TkrFieldType aKeyType);
// The same into aBounds, every field set (its arrays keep their memory where it suffices).
void krComputeRangeBounds(const TkrSqlKeyRelation& aRelation, const TkrSqlVariantArray& aPrimary,
                          const TkrSqlVariantArray& aSecondary, TkrFieldType aKeyType,
                          TkrSqlRangeBounds& aBounds);

class TkrSqlRowRange : public TkrObject {
  public:
    explicit TkrSqlRowRange(TkrSqlTableProxy* aTable);
    ~TkrSqlRowRange() override;

    TkrSqlKeyRelation* KeyRelation() const noexcept { return FKeyRelation.get(); }
    void SetKeyRelation(std::unique_ptr<TkrSqlKeyRelation> aRelation) { FKeyRelation = std::move(aRelation); }
    TkrSqlKeyRelation* KeyRelationRef() const noexcept { return FKeyRelationRef; }
    void SetKeyRelationRef(TkrSqlKeyRelation* aRelation) noexcept { FKeyRelationRef = aRelation; }
    int32_t Relations() const noexcept { return FRelations; }
    void SetRelations(int32_t aValue) noexcept { FRelations = aValue; }
    TkrSqlTableProxy* Table() const noexcept { return FTable; }
    TkrSqlTableProxy* Opposite() const noexcept { return FOpposite; }
    void SetOpposite(TkrSqlTableProxy* aTable) noexcept { FOpposite = aTable; }
    bool Outer() const noexcept { return FOuter; }
    void SetOuter(bool aValue) noexcept { FOuter = aValue; }
    // The table is the result of a joined table (such a table drives a join).
    bool JoinResult() const noexcept { return FJoinResult; }
    void SetJoinResult(bool aValue) noexcept { FJoinResult = aValue; }
    uint32_t EstimatedRangeCount() const noexcept { return fEstimatedRangeCount; }
    void SetEstimatedRangeCount(uint32_t aValue) noexcept { fEstimatedRangeCount = aValue; }
    // The constant filters on this source (owned with their factors; assigning frees the previous ones).
    std::vector<std::unique_ptr<TkrSqlCondFactor>>& GlobalFilters() noexcept { return fGlobalList; }
    void SetGlobalFilters(std::vector<std::unique_ptr<TkrSqlCondFactor>> aFilters);
    int32_t IterateCalled() const noexcept { return FIterateCalled; }
    void ResetIterateCalled() noexcept { FIterateCalled = 0; }
    bool EvalGlobalFilter() const noexcept { return fEvalGlobalFilter; }

    // Copies table, outer and join-result flags (the source has no relation).
    void Assign(const TkrSqlRowRange& aSource);
    void Iterate(const TkrSqlTableIterator& aIterator, void* aCookie, bool aReadReversed);
    // Sets this source's range for the current outer values and iterates it through aOwner's step.
    void ApplyRange(TkrSqlContext* aContext, TkrSqlRowRangeList& aOwner, bool aReadReversed, bool aTryGlobal);
    // Chooses the index of aSource that the constant filters restrict deepest and sets that range; false
    // (aSource untouched) when none qualifies. Filters whose relation test raises are removed.
    // aLog, when given, receives the lines of the choice.
    static bool ApplyFilterRange(TkrSqlContext* aContext, TkrSqlTableProxy& aSource,
                                 std::vector<std::unique_ptr<TkrSqlCondFactor>>& aJoinFilters,
                                 const std::function<void(std::u16string_view)>& aLog = {});

    TkrSqlVariantArray PrimaryValues;
    TkrSqlVariantArray SecondaryValues;

  private:
    bool EvaluateSegmentValues(TkrSqlContext* aContext);
    void ApplyKeyRange(TkrSqlContext* aContext, TkrSqlRowRangeList& aOwner, bool aReadReversed);
    void ApplyInListRange(TkrSqlContext* aContext, TkrSqlRowRangeList& aOwner, bool aReadReversed);

    std::unique_ptr<TkrSqlKeyRelation> FKeyRelation;
    TkrSqlKeyRelation* FKeyRelationRef = nullptr;
    int32_t FRelations = 0;
    TkrSqlTableProxy* FTable = nullptr;
    TkrSqlTableProxy* FOpposite = nullptr;
    bool FOuter = false;
    bool FJoinResult = false;
    uint32_t fEstimatedRangeCount = 0;
    std::vector<std::unique_ptr<TkrSqlCondFactor>> fGlobalList;
    bool fEvalGlobalFilter = false;
    int32_t FIterateCalled = 0;
    // The bounds of the last key range, kept for the memory of their arrays.
    TkrSqlRangeBounds FBounds;
};

// Each factor of aTerm is decided at the innermost level of aSources that it reads (the outermost when
// it reads none). A source that is a join's result holds the columns of the tables inside the join, so
// a factor reads it when a column of the factor is bound to it, whatever table the column names.
void krSetLevelDep(TkrSqlContext* aContext, TkrSqlCondTerm& aTerm, const TkrSqlRowRangeList& aSources);
// What the factors of one level answer for the current row combination: those whose innermost source is
// at aLevel (EvalLevel). The factors of the outer levels answered TRUE when their levels let the
// combination through, and the rows they read have not changed since; the innermost level still weighs
// the whole term.
TkrSqlTriStateBool krFactorsOfLevel(TkrSqlCondTerm& aTerm, int32_t aLevel, TkrSqlContext* aContext);

class TkrSqlRowRangeList : public TkrObject {
  public:
    explicit TkrSqlRowRangeList(TkrObject* aOwner) : FOwner(aOwner) {}
    ~TkrSqlRowRangeList() override;

    TkrSqlRowRange* Add(TkrSqlTableProxy* aTable);
    TkrSqlRowRange* Insert(TkrSqlTableProxy* aTable);
    // Takes a range (out of another list) as the last (first) item.
    TkrSqlRowRange* AddRange(std::unique_ptr<TkrSqlRowRange> aRange);
    TkrSqlRowRange* InsertRange(std::unique_ptr<TkrSqlRowRange> aRange);
    // Removes without freeing; the caller takes the range.
    std::unique_ptr<TkrSqlRowRange> Delete(int32_t aIndex);
    void Assign(const TkrSqlRowRangeList& aSource);
    int32_t Count() const noexcept { return static_cast<int32_t>(FList.size()); }
    TkrSqlRowRange* Item(int32_t aIndex) const { return FList.at(static_cast<size_t>(aIndex)).get(); }
    bool OuterJoin() const noexcept { return FOuterJoin; }
    void SetOuterJoin(bool aValue) noexcept { FOuterJoin = aValue; }
    int64_t RecordsRead() const noexcept { return FRecordsRead; }

    // Some range's key relation stands for aRelation.
    bool RelationUsed(const TkrSqlCondFactor* aRelation) const;
    // Index of the first range whose segment arguments refer to aTableName; -1 when none.
    int32_t DependencyExists(std::u16string_view aTableName) const;
    // Runs the nested loop; every combination that satisfies aCondTerm goes to aCreateResultRecord.
    void Join(TkrSqlContext* aContext, TkrSqlCondTerm* aCondTerm,
              TkrSqlRowBuilderCallback aCreateResultRecord, void* aUserData, bool aReadReversed);
    // The per-record step every range iterates with (the cookie is the context).
    bool IterateRow(void* aCookie);

  private:
    // Each factor of the term gets the innermost level among the sources it reads.
    void SetLevelDep(TkrSqlContext* aContext);
    void JoinLevel(TkrSqlContext* aContext);

    std::vector<std::unique_ptr<TkrSqlRowRange>> FList;
    int64_t FRecordsRead = 0;
    int32_t Level = 0;
    TkrSqlCondTerm* FCondTerm = nullptr;
    TkrSqlRowBuilderCallback FCreateResultRecord;
    bool WroteRow = false;
    bool FOuterJoin = false;
    void* FUserData = nullptr;
    bool FReadReversed = false;
    [[maybe_unused]] TkrObject* FOwner = nullptr;
    // The constant filters that the range being iterated evaluates per record, nullptr when none.
    std::vector<std::unique_ptr<TkrSqlCondFactor>>* fActiveFilters = nullptr;
    friend class TkrSqlRowRange;
};

}  // namespace kr
