#pragma once
// The row builder: turns the FROM sources of one query and its join condition into result rows.
//
// Before any row is read, Optimize decides for every OR term of the join condition which sources are
// read through an index key range and in which nesting order (inner to outer), and writes the access
// path into the statement's log. Execute then runs every term as nested loops over its ordered sources
// and hands each qualifying combination to the row handler. A combination that an earlier OR term has
// already produced is not produced again (it is recognised by evaluating the earlier terms, so rows that
// are equal by value but come from different records all stay).
//
// The builder owns its sources and the per-term orderings; it owns neither the tables, the condition
// nor the statement.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/query/sql_row_range.h"

namespace kr {

class TkrSqlBlock;
class TkrSqlCondExp;
class TkrSqlDatabaseProxy;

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

    // Chooses key relations and nesting orders (once; later calls do nothing until ResetOptimize).
    void Optimize(bool aUseIndex);
    void ResetOptimize() noexcept { FOptimizeCalled = false; }
    // Runs every term's nested loops; aRowHandler receives each new row combination, false stops.
    // aOuter makes the innermost source of each term null-padded when no record of it qualifies.
    void Execute(const TkrSqlRowBuilderCallback& aRowHandler, bool aOuter = false);

    // The column lists of the automatic join indexes for the suggested columns: with fewer than 4, one
    // two-column index per ordered pair of different columns; else one single-column index on each of the
    // first 6 at most.
    static std::vector<std::vector<std::u16string>> SuggestedJoinIndexes(
        const std::vector<std::u16string>& aColumns);
    // "$AUTO_JOIN_INDEX#n" with the least n that no index of the table bears.
    static std::u16string NewJoinIndexName(TkrSqlTableProxy& aTable);
    // Whether every ordered source of every term but the outermost has a key relation.
    bool IsFullyOptimized() const;

  private:
    // Adds transient join indexes on the sources that no term reads through a key, from the columns
    // the terms compare with = or IN; true when one was attempted.
    bool AddPossibleIndexes();
    void AddJoinIndex(TkrSqlTableProxy& aTable, const std::vector<std::u16string>& aColumns);
    void RemoveJoinIndexes() noexcept;
    bool OrderSourcesByRelations(TkrSqlRowRangeList& aList, TkrSqlCondTerm& aTerm,
                                 TkrSqlRowRangeList& aOrdered, bool aMultipleAllowed);
    std::unique_ptr<TkrSqlKeyRelation> AddKeyCandidates(
        std::unique_ptr<TkrSqlKeyRelation> aBest, TkrSqlTableProxy& aTable,
        const std::vector<std::u16string>& aIndexNames, int32_t aDepPos, TkrSqlFieldProxy* aField,
        TkrSqlNode* aArg, TkrSqlRelOp aOp, bool aSameCase, bool aIsNullTest, TkrSqlCondTerm& aTerm,
        TkrSqlCondFactor* aFactor, const TkrSqlRowRangeList& aOrdered);
    TkrSqlCondFactor* FindSegmentRelation(TkrSqlCondTerm& aTerm, const TkrSqlCondFactor* aExclude1,
                                          const TkrSqlCondFactor* aExclude2, TkrSqlTableProxy& aTable,
                                          std::u16string_view aField, const TkrSqlRowRangeList& aOrdered,
                                          TkrSqlRelOp& aOp, TkrSqlNode*& aArg, bool& aSameCase,
                                          bool& aIsNullTest);
    bool IsBetterKeyRelation(const TkrSqlKeyRelation& aNew, const TkrSqlKeyRelation& aOld);
    bool IsBetterRange(TkrSqlRowRange& aSource, TkrSqlRowRange* aBest);
    // 1 when aR2's table should be iterated first, 0 when aR1's should.
    int32_t ChooseDriverTable(TkrSqlRowRange& aR1, TkrSqlRowRange& aR2);
    void EstimateRangeCount(TkrSqlRowRange& aSource);
    void LogNormal(std::u16string_view aText);
    void LogVerbose(std::u16string_view aText);
    void LogKeyRelation(const TkrSqlKeyRelation& aRelation);

    TkrSqlContext* FContext;
    TkrSqlDatabaseProxy* FDatabase;
    TkrSqlBlock* FOwnerStatement;
    TkrSqlCondExp* FJoinCondition;
    TkrSqlRowRangeList FSources{this};
    std::vector<std::unique_ptr<TkrSqlRowRangeList>> FOrderedSources;
    std::vector<TkrSqlTableProxy*> FJoinIndexTables;
    bool FOptimizeCalled = false;
    bool FWasOptimized = false;
    int64_t FRecordsRead = 0;
};

}  // namespace kr
