#pragma once
// The row builder: turns the FROM sources of one query and its join condition into result rows.
//
// A join of two sources is first offered to the hash join and then to the merge join (below), which
// refuse what they cannot do exactly; the rest runs as follows.
//
// Before any row is read, Optimize decides for every OR term of the join condition which sources are
// read through an index key range and in which nesting order (inner to outer), and writes the access
// path into the statement's log. Execute then runs every term as nested loops over its ordered sources
// (or, when no source could be keyed and for a FULL outer join, one nested loop over all sources that
// evaluates the whole condition) and hands each qualifying combination to the row handler: the caller's
// loop procedure, or the builder's writer into its target table, which skips LimitStart rows and stops
// after Limit. A combination that an earlier OR term has already produced is not produced again (it is
// recognised by evaluating the earlier terms, so rows that are equal by value but come from different
// records all stay). The preserved side of an outer join never gets a key; its rows without a partner
// come once, with the other side NULL.
//
// The builder owns its sources and the per-term orderings; it owns neither the tables, the condition
// nor the statement.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/sql/query/sql_row_range.h"

namespace kr {

class TkrIndexDescriptor;
class TkrLocaleDescriptor;
class TkrSqlBlock;
class TkrSqlCondExp;
class TkrSqlCPContains;
class TkrSqlDatabaseProxy;
class TkrSqlTermRelations;

// What the owner of a builder (a SELECT) tells about the columns of its result, so that the builder can
// match the requested output order with the indexes of its source.
class TkrSqlOrderByScope {
  public:
    virtual ~TkrSqlOrderByScope() = default;
    // The number of the result column of that name; -1 when there is none.
    virtual int32_t FindColumn(std::u16string_view aColumnName, bool aMustExist) = 0;
    // The name the select list gives a column of a source table (the field's own name by default).
    virtual std::u16string ResultColumnName(TkrSqlFieldProxy& aField);
    // Whether the result column at aPosition is computed (no column of a source): its name tells nothing
    // of the index order it has.
    virtual bool IsComputedColumn(int32_t) { return false; }
};

class TkrNRecordHash;
class TkrSqlRecordCopier;
class TkrSqlSimpleExpression;

enum TkrSqlOuterJoinMode : int32_t { jmNone, jmLeft, jmRight, jmFull };
// How the last Execute joined its sources.
enum TkrSqlJoinMethod : int32_t { jnNestedLoops, jnHashJoin, jnMergeJoin };
enum TkrSqlSortedState : int32_t { ssUnordered, ssReversed, ssOrdered };

class TkrSqlRowBuilder : public TkrObject {
  public:
    // aContext must be given; aOwnerStatement (for the plan lines) and aCondExp may be absent.
    TkrSqlRowBuilder(TkrSqlContext* aContext, TkrSqlDatabaseProxy* aDatabase, TkrSqlBlock* aOwnerStatement,
                     TkrSqlCondExp* aCondExp);
    ~TkrSqlRowBuilder() override;

    TkrSqlRowRangeList& Sources() noexcept { return FSources; }
    TkrSqlCondExp* JoinCondition() const noexcept { return FJoinCondition; }
    // The ordered sources of term aTerm after Optimize (index 0 the innermost loop).
    TkrSqlRowRangeList& OrderedSources(int32_t aTerm) {
        return *FOrderedSources.at(static_cast<size_t>(aTerm));
    }
    bool WasOptimized() const noexcept { return FWasOptimized; }
    int64_t RecordsRead() const noexcept { return FRecordsRead; }

    // Set by the owner before Execute: the table that receives the rows, the limit (-1: none) and the
    // rows skipped first, whether the limit waits for the output order, and the owner's result columns
    // (without them no output order is matched). The owner node's text heads the execution lines.
    TkrSqlTableProxy* TargetTable = nullptr;
    int64_t Limit = -1;
    int64_t LimitStart = 0;
    bool LimitDependsOnMatchingSort = false;
    TkrSqlOrderByScope* OrderByScope = nullptr;
    TkrSqlNode* OwnerNode = nullptr;
    // The full-text search that decides which records of the single source are read (see
    // IterateContains); nullptr for none. With a search no key relation, join index or output order is
    // sought: the rows come in the order of the search's record-number set.
    TkrSqlCPContains* ContainsSearch = nullptr;
    // Read after Execute.
    TkrSqlSortedState SortedState() const noexcept { return FSortedState; }
    int64_t RecordsWritten() const noexcept { return FRecordsWritten; }

    // The columns the target row is made of: a field copied, or an expression's value (none: 1).
    void AddColumnField(TkrSqlFieldProxy* aSourceField, TkrSqlFieldProxy* aTargetField);
    void AddColumnExpression(TkrSqlSimpleExpression* aSourceExpression, TkrSqlFieldProxy* aTargetField);
    void ClearColumnList();

    // Chooses key relations and nesting orders (once; later calls do nothing until ResetOptimize).
    void Optimize(bool aUseIndex);
    void ResetOptimize() noexcept { FOptimizeCalled = false; }
    // Produces the rows. aUseIndex false reads every source by a scan. aLoopProc, when given, receives
    // every row (with aUserData) instead of the target table; false from it stops. jmLeft preserves the
    // first source, jmRight the second, jmFull both. aRecordsRead grows by the records read (at most
    // 2147483647). Under a context that only binds a text (BindingOnly) no row is produced.
    //
    // The plan of an earlier run is taken again when nothing it was made from has changed: the same
    // aUseIndex, outer join mode and full-text search, the same indexes on every source, the plan not
    // logged, and no choice in it made on estimated record counts (which change with the rows and the
    // values of parameters and outer rows) and no automatic join index in it (those live for one run).
    // What a plan holds depends only on the condition's shape and the sources' indexes: each run takes
    // its key ranges from the values of that run (EvaluateSegmentValues). A plan that Optimize made since
    // the last run is taken as it is.
    void Execute(bool aUseIndex, const TkrSqlRowBuilderCallback& aLoopProc,
                 TkrSqlOuterJoinMode aOuterJoinMode, void* aUserData, int32_t& aRecordsRead);
    // Makes a builder of an earlier run ready for the next one under aContext, as a new builder over the
    // same sources and condition would be, its plan aside: the settings above and the column list
    // cleared, the records read counted from 0.
    void NewRun(TkrSqlContext* aContext);
    // Whether the last Execute took the plan of an earlier run.
    bool ReusedPlan() const noexcept { return FReusedPlan; }

    // The requested output order: an index descriptor over the result columns (each key field with the
    // result column number, direction, null behaviour and a custom string "Name=<column>"); owned.
    TkrIndexDescriptor* OrderByDescriptor() const noexcept { return fOrderByDescriptor.get(); }
    void SetOrderByDescriptor(std::unique_ptr<TkrIndexDescriptor> aDescriptor);
    // After NewRun: the order of the last run is requested again (for an owner whose order and
    // OrderByScope are the same at every run of its binding); false, nothing requested, when the last run
    // had none. With the plan of the last run taken again, the index that gives the order is then the
    // one the last run found.
    bool RequestLastOrder() noexcept;

    // --- Index matching ----------------------------------------------------------------------------
    // How an index of the single source gives the requested order: 0 not at all, 1 read backwards, 2 read
    // forwards. The matching index (or, without one, the best partial candidate) becomes the table's
    // current index.
    int32_t SelectOrderByIndex(TkrSqlOrderByScope& aOrderByScope);
    // The same for the index of the single key relation of an optimized one-term plan.
    int32_t KeyRelationSortState(TkrSqlOrderByScope& aOrderByScope);
    // Sets the deepest index range the constant filters allow on aTable; false when none qualifies.
    bool ApplyFilterIndexRange(TkrSqlTableProxy& aTable,
                               std::vector<std::unique_ptr<TkrSqlCondFactor>>& aFilters);
    // An index of aTable whose leading segments are the join fields in order (null behaviour top,
    // bottom or ascending; with aStrict ascending and of the fields' locales). A unique one ends the
    // search, else the last suitable one counts; with aSetIndex it becomes current.
    bool FindJoinIndex(TkrSqlTableProxy& aTable, const std::vector<TkrSqlFieldProxy*>& aJoinFields,
                       bool aSetIndex, bool aStrict, bool& aIsUnique);
    // An index of aTable whose first segment is one of aSecondFields and can take a range of values of
    // the matching field of aFirstFields.
    bool FindJoinRangeIndex(const std::vector<TkrSqlFieldProxy*>& aFirstFields, TkrSqlTableProxy& aTable,
                            const std::vector<TkrSqlFieldProxy*>& aSecondFields,
                            int32_t& aJoinRangeFieldIndex, std::u16string& aIndexName);
    // Restricts aTable to the keys from aLowValue to aHighValue, unless that does not at least halve the
    // estimated records (the table then goes back to its natural order).
    void ApplyJoinRange(TkrSqlTableProxy& aTable, std::u16string_view aIndexName,
                        const os::Variant& aLowValue, const os::Variant& aHighValue);
    // The indexes of every source, as verbose plan lines.
    void LogIndices();

    // The column lists of the automatic join indexes for the suggested columns: with fewer than 4, one
    // two-column index per ordered pair of different columns; else one single-column index on each of the
    // first 6 at most.
    static std::vector<std::vector<std::u16string>> SuggestedJoinIndexes(
        const std::vector<std::u16string>& aColumns);
    // "$AUTO_JOIN_INDEX#n" with the least n that no index of the table bears.
    static std::u16string NewJoinIndexName(TkrSqlTableProxy& aTable);
    // Whether every ordered source of every term but the outermost has a key relation.
    bool IsFullyOptimized() const;
    // Gives each source the key relation that the plan reads its table through (KeyRelationRef): of
    // every term, every ordered source but the outermost; a later term's wins. Execute does it after
    // optimizing with indexes.
    void CopyBackKeyRelations();

    // --- Hash and merge joins ------------------------------------------------------------------------
    // A join of exactly two sources whose condition is one AND term of equalities between columns of
    // the two tables (and filters that each read one table) may be hashed: the driver's rows go into an
    // in-memory table keyed by their join values, then the second table is read once and each of its
    // rows looks up its partners. A pair is written only when the whole condition holds for it, so the
    // hash join writes exactly the rows of the nested loops. Character keys hash under the collation of
    // their comparison; keys of the floating-point and date-time types compare within a tolerance and
    // take no part in the hash (a join with no other key is not hashed). The memory a hash join needs
    // is taken from one budget of the process, the buffer manager's free RAM, for as long as it runs.
    // The hash join, like the merge join below, stops when the row handler answers false.
    TkrSqlJoinMethod JoinMethod() const noexcept { return FJoinMethod; }
    // The size test of the hash join on the estimated records of the driver and the second table: empty
    // when they may be hashed, else the plan line that refuses them.
    static std::u16string_view HashJoinSizeRefusal(uint32_t aDriverEstimate, uint32_t aSecondEstimate);
    // The bucket count of a hash table for that many driver records.
    static uint32_t HashJoinBucketCount(uint64_t aDriverRecords);
    // The bytes that all hash joins of the process hold at the moment.
    static int64_t HashJoinMemoryInUse();
    // Two sources may also be merged: each read once into a list of its join values and record numbers,
    // both lists sorted and merged group by group, each pair re-read by record number and written when
    // the whole condition holds. Only inner joins are merged, and only on keys of equal type and size
    // whose values compare exactly. The size test of the merge join on the record counts: empty when
    // they may be merged, else the plan line that refuses them.
    static std::u16string_view MergeJoinSizeRefusal(uint32_t aCount1, uint32_t aCount2);
    // One pair of join columns of the two sources and the collation of their comparison.
    struct TkrSqlJoinKey {
        TkrSqlFieldProxy* Field1;
        TkrSqlFieldProxy* Field2;
        const TkrLocaleDescriptor* Locale1;
        const TkrLocaleDescriptor* Locale2;
        uint32_t Locale;
        uint32_t Flags;
        bool Hashed;
    };

  private:
    friend class TkrSqlKeptRowBuilder;
    // The single AND term of the condition as equalities between columns of the two sources and
    // filters that read one source each; false (with the plan line) when it is something else.
    bool SplitJoinTerm(TkrSqlCondTerm& aTerm, std::vector<TkrSqlJoinKey>& aKeys,
                       std::vector<TkrSqlCondFactor*>& aFilters1, std::vector<TkrSqlCondFactor*>& aFilters2);
    // Whether equal values of a key of that type are always alike (no tolerance).
    static bool IsExactJoinKeyType(TkrFieldType aType);
    // The refusals that the hash and merge joins share: no index use, no condition, not two sources (the
    // meta-table line names the method); true when none applies.
    bool BinaryJoinPossible(bool aUseIndex, std::u16string_view aMetaTableLine);
    // The closing plan lines of a hash or merge join, which ran as aMethod since aStarted.
    void EndJoinMethod(TkrSqlJoinMethod aMethod, std::chrono::steady_clock::time_point aStarted);
    bool TryHashJoin(bool aUseIndex, TkrSqlOuterJoinMode aOuterJoinMode, void* aUserData);
    bool TryMergeJoin(bool aUseIndex, TkrSqlOuterJoinMode aOuterJoinMode, void* aUserData);
    // The free memory that a hash join needing aRequired bytes may take; -1 when it cannot be told.
    int64_t AvailableJoinMemory(int64_t aRequired);
    bool ForwardRow(void* aCookie);
    bool WriteTargetRow(void* aCookie);
    void IterateLevel(void* aCookie);
    bool RowFound(void* aCookie);
    // The full-text search over aTable (sql_contains_search.cpp): the table is switched to the search's
    // index, which must be a full-text index (else EkrSqlException "The index "%s" is not a full-text
    // index. Only full-text indices can be used in a CONTAINS clause"); per term the records holding its
    // first word (or, for a negated first word, every record of the index without it), intersected with
    // each further word's records or reduced by each further negated word's; the union of the terms is
    // read by record number through RowFound, with the search current on the thread. A word is matched as
    // the index keeps its tokens (pre-composed without a locale, cut to the token size); a NULL word makes
    // its term find nothing; STARTS WITH '' finds every record of the index. The table goes back to its
    // previous index afterwards.
    void IterateContains(TkrSqlTableProxy& aTable, void* aCookie);
    void ExecuteOwnLoop(void* aUserData);
    void LogExecutionStart();
    // Adds transient join indexes on the sources that no term reads through a key, from the columns
    // the terms compare with = or IN; true when one was attempted.
    bool AddPossibleIndexes();
    void AddJoinIndex(TkrSqlTableProxy& aTable, const std::vector<std::u16string>& aColumns);
    void RemoveJoinIndexes() noexcept;
    bool OrderSourcesByRelations(TkrSqlRowRangeList& aList, TkrSqlCondTerm& aTerm,
                                 TkrSqlRowRangeList& aOrdered, bool aMultipleAllowed);
    // The key relations the factor gives through each of the indexes (in their order; FDepIndex -1);
    // aReadOthers is set when a segment or a second bound was looked for among the term's other factors.
    void MakeKeyCandidates(std::vector<TkrSqlKeyRelation>& aCandidates, bool& aReadOthers,
                           TkrSqlTableProxy& aTable, const std::vector<std::u16string>& aIndexNames,
                           const std::vector<const TkrSqlIndexProperties*>& aProperties,
                           TkrSqlFieldProxy* aField, TkrSqlNode* aArg, TkrSqlRelOp aOp, bool aSameCase,
                           bool aIsNullTest, TkrSqlCondTerm& aTerm, TkrSqlCondFactor* aFactor,
                           const TkrSqlRowRangeList& aOrdered);
    // A copy of the relation that reads the ordered source at aDepPos.
    static std::unique_ptr<TkrSqlKeyRelation> CopyKeyRelation(const TkrSqlKeyRelation& aRelation,
                                                              int32_t aDepPos);
    // The same into aInto, whose name and segments keep their memory where it suffices.
    static void CopyKeyRelation(TkrSqlKeyRelation& aInto, const TkrSqlKeyRelation& aRelation,
                                int32_t aDepPos);
    TkrSqlCondFactor* FindSegmentRelation(TkrSqlCondTerm& aTerm, const TkrSqlCondFactor* aExclude1,
                                          const TkrSqlCondFactor* aExclude2, TkrSqlTableProxy& aTable,
                                          std::u16string_view aField, const TkrSqlRowRangeList& aOrdered,
                                          TkrSqlRelOp& aOp, TkrSqlNode*& aArg, bool& aSameCase,
                                          bool& aIsNullTest);
    bool IsBetterKeyRelation(const TkrSqlKeyRelation& aNew, const TkrSqlKeyRelation& aOld);
    bool IsBetterRange(TkrSqlRowRange& aSource, TkrSqlRowRange* aBest);
    // 1 when aR2's table should be iterated first, 0 when aR1's should.
    int32_t ChooseDriverTable(TkrSqlRowRange& aR1, TkrSqlRowRange& aR2);
    // The source's estimated records, within the index range its filters allow when there are filters
    // (the range is taken off again); true when such a range was found. aDepth, when given, receives
    // the key fields the range started with (0 for none; -1 for a table that is no stored table).
    bool EstimateRangeCount(TkrSqlRowRange& aSource,
                            std::vector<std::unique_ptr<TkrSqlCondFactor>>* aFilters = nullptr,
                            int32_t* aDepth = nullptr);
    // The filters of the source's own rows that the WHERE of the query owning this builder's JOIN sets:
    // copies of the WHERE factors that every OR term holds and that compare a column of the source with
    // a value fixed for the statement. Only for a JOIN whose result that WHERE filters again, and only
    // for a source whose rows every result row keeps (none on the NULL-padded side of an outer join,
    // here or in a JOIN around this one); empty otherwise.
    std::vector<std::unique_ptr<TkrSqlCondFactor>> DeriveJoinFilters(TkrSqlRowRange& aSource);
    void LogNormal(std::u16string_view aText);
    void LogVerbose(std::u16string_view aText);
    // A literal's length is known here, not counted at every call (plan lines are asked for in loops).
    template <size_t N>
    void LogNormal(const char16_t (&aText)[N]) {
        LogNormal(std::u16string_view(aText, N - 1));
    }
    template <size_t N>
    void LogVerbose(const char16_t (&aText)[N]) {
        LogVerbose(std::u16string_view(aText, N - 1));
    }
    void LogKeyRelation(const TkrSqlKeyRelation& aRelation);
    // The verbose dump of an ordered source list under aHeading.
    void LogOrderedSources(std::u16string_view aHeading, const TkrSqlRowRangeList& aList);

    // How segment aPos of an index differs from the order key field aPos (omNone: it matches; the
    // direction is compared by the callers). aNameFallback also accepts the key field's column name.
    enum { omNone, omColumnName, omNulls, omCasing, omLocale };
    int32_t OrderMismatch(TkrSqlOrderByScope& aScope, TkrSqlTableProxy& aTable,
                          const TkrSqlIndexSegmentInfo& aSegment, int32_t aPos, bool aNameFallback);

    // The candidate lines of the join-index searches (aDirection: descending segments say so).
    void LogJoinCandidate(TkrSqlTableProxy& aTable, std::u16string_view aName,
                          const TkrSqlIndexProperties& aProps, bool aDirection);

    std::unique_ptr<TkrIndexDescriptor> fOrderByDescriptor;
    std::unique_ptr<TkrIndexDescriptor> FLastOrderBy;  // the order of the last run, after NewRun
    // What SelectOrderByIndex answered last (how the index gives the order, the index it made current),
    // and whether this run asks for the same order again.
    bool FOrderMatchKnown = false;
    bool FSameOrder = false;
    int32_t FOrderMatch = 0;
    std::u16string FOrderMatchIndex;
    TkrSqlContext* FContext;
    TkrSqlDatabaseProxy* FDatabase;
    TkrSqlBlock* FOwnerStatement;
    TkrSqlCondExp* FJoinCondition;
    TkrSqlRowRangeList FSources{this};
    std::vector<std::unique_ptr<TkrSqlRowRangeList>> FOrderedSources;
    // The automatic join indexes of this execution: the table and, for a temporary table, the index name.
    std::vector<std::pair<TkrSqlTableProxy*, std::u16string>> FJoinIndexTables;
    // The relations of the OR term being ordered, while Optimize orders one.
    TkrSqlTermRelations* fTermRelations = nullptr;
    // For each term of the join condition, the factors that may relate to each source (by its place in
    // FSources), worked out once per execution: neither the condition nor the sources' names change
    // while it runs.
    const std::vector<std::vector<int32_t>>& FactorsOfSources(int32_t aTerm);
    // The relations of term aTerm to the sources, worked out once per execution for the orderings
    // before and after join indexes are added (what depends on indexes is worked out afresh).
    TkrSqlTermRelations& TermRelations(int32_t aTerm);
    std::vector<std::unique_ptr<TkrSqlTermRelations>> fKeptRelations;
    bool fSourceNamesKnown = false;
    std::vector<std::u16string> fSourceNames;
    std::vector<std::unique_ptr<std::vector<std::vector<int32_t>>>> fFactorsNaming;
    bool FOptimizeCalled = false;
    bool FWasOptimized = false;
    int64_t FRecordsRead = 0;
    // What the plan was made for (see Execute): whether one was made since the last run, whether
    // estimates chose in it or join indexes were added for it, the run's settings and each source's
    // index names.
    bool PlanHolds(bool aUseIndex, TkrSqlOuterJoinMode aOuterJoinMode);
    void NotePlan(bool aUseIndex, TkrSqlOuterJoinMode aOuterJoinMode);
    bool FPlanFresh = false;
    bool FPlanEstimated = false;
    // While Optimize orders the sources: the estimate of each table weighed, made once (nothing the
    // estimate reads changes while the plan is made: the tables, their ranges and indexes and the WHERE
    // filters derived for them stay as they are; the sources of each OR term are copies of the same
    // tables, hence the table as the key).
    struct StepEstimate {
        bool Known = false;
        bool Ranged = false;
        int32_t Depth = 0;
        uint32_t Count = 0;
    };
    // By table: the estimate of the table's own source and of a joined table's result (JoinResult).
    std::unordered_map<const TkrSqlTableProxy*, std::array<StepEstimate, 2>> fStepEstimates;
    bool fKeepStepEstimates = false;
    // While Optimize orders the sources: whether filters and temporary tables choose the driving table
    // (the setting, read once for the whole ordering rather than for every pair of sources weighed; read
    // again while verbose plan lines are written, which note an explicit setting at each choice).
    bool DriverByFilterOrTemp();
    std::optional<bool> fDriverByFilterOrTemp;
    bool FPlanKeepable = false;
    bool FPlanUseIndex = false;
    bool FReusedPlan = false;
    TkrSqlOuterJoinMode FPlanOuterJoinMode = jmNone;
    const TkrSqlCPContains* FPlanContains = nullptr;
    std::vector<std::vector<std::u16string>> FPlanIndexes;

    // Execution state.
    std::unique_ptr<TkrSqlRecordCopier> FieldCopier;
    std::vector<TkrSqlFieldProxy*> TargetFields;
    std::vector<TkrSqlSimpleExpression*> SourceFieldExpressions;
    TkrSqlRowBuilderCallback InnerRowHandler;
    TkrSqlOuterJoinMode FOuterJoinMode = jmNone;
    std::unique_ptr<TkrNRecordHash> RecListL, RecListR;
    int32_t FCurrentTerm = -1;  // the OR term being joined; -1 in the own loop
    int32_t Level = 0;
    int64_t FRecordRead = 0;  // records read by the own loop
    int64_t FRecordsWritten = 0;
    bool LimitReached = false;
    bool ReadReversed = false;
    TkrSqlSortedState FSortedState = ssUnordered;
    TkrSqlJoinMethod FJoinMethod = jnNestedLoops;
};

// A row builder that its query node keeps from one run to the next (the next execution of a prepared
// statement, the next outer row of a correlated sub-query), so that its plan is made once for the
// node's binding (see TkrSqlRowBuilder::Execute). Take hands out the kept builder, made ready by NewRun,
// when it was made for the same binding, database, statement, condition and sources; otherwise a new
// one, which is kept in its place. With aKeep false (a source whose rows are built again for each run,
// as a derived table's are) the new builder is not kept. While one run holds the kept builder, a run
// nested in it gets a builder of its own. A run that ends in an exception drops the kept builder, and
// Drop lets it go (the binding ends).
class TkrSqlKeptRowBuilder;

// The builder of one run; a kept one goes back to its holder with the use.
class TkrSqlRowBuilderUse {
  public:
    TkrSqlRowBuilderUse(TkrSqlKeptRowBuilder* aHolder, std::unique_ptr<TkrSqlRowBuilder> aOwn,
                        TkrSqlRowBuilder& aBuilder);
    TkrSqlRowBuilderUse(const TkrSqlRowBuilderUse&) = delete;
    TkrSqlRowBuilderUse& operator=(const TkrSqlRowBuilderUse&) = delete;
    ~TkrSqlRowBuilderUse();
    TkrSqlRowBuilder& operator*() const noexcept { return fBuilder; }
    TkrSqlRowBuilder* operator->() const noexcept { return &fBuilder; }

  private:
    TkrSqlKeptRowBuilder* fHolder;
    std::unique_ptr<TkrSqlRowBuilder> fOwn;
    TkrSqlRowBuilder& fBuilder;
    int fExceptions;
};

class TkrSqlKeptRowBuilder {
  public:
    struct Source {
        TkrSqlTableProxy* Table;
        bool JoinResult;
    };

    TkrSqlKeptRowBuilder();
    ~TkrSqlKeptRowBuilder();
    // aBinding is not negative.
    TkrSqlRowBuilderUse Take(TkrSqlContext* aContext, TkrSqlDatabaseProxy* aDatabase,
                             TkrSqlBlock* aOwnerStatement, TkrSqlCondExp* aCondExp, int64_t aBinding,
                             const std::vector<Source>& aSources, bool aKeep);
    void Drop() noexcept;

  private:
    friend class TkrSqlRowBuilderUse;
    std::unique_ptr<TkrSqlRowBuilder> FBuilder;
    int64_t FBinding = -1;
    bool FInUse = false;
};

}  // namespace kr
