#pragma once
// Test support of the query folder: tables filled through the table proxies, conditions compiled from SQL
// text (a parenthesised condition, whose factor holds the search condition) with their columns bound to
// those tables, and key relations made from a condition's factors as the row builder makes them.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/predicates.h"
#include "engine/sql/parser/sql_parser.h"
#include "engine/sql/parser/sql_tokenizer.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"
#include "engine/sql/query/query_condition_probe.h"
#include "engine/sql/query/sql_row_builder.h"
#include "engine/sql/query/sql_row_range.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_context.h"

namespace kr::test_query {

using os::Variant;
using namespace kr::test_sql;

class RowRangeTest : public ProxyFixture {
  protected:
    RowRangeTest() : Context(Proxy.get(), 0, nullptr) {}

    CompiledCondition& Compile(std::u16string_view aText) {
        CompiledCondition& c = Texts.emplace_back();
        krCompileCondition(c, aText, &Tables);
        return c;
    }

    // t(a INT, b INT, c BYTE, s CHAR(3)) with the indexes I_AB (a, b), I_C (c), I_S (s) and I_BD (a, b DESC).
    TkrSqlTableProxy& FillT() {
        Create(u"t", {{u"a", krtInt32}, {u"b", krtInt32}, {u"c", krtByte}, {u"s", krtNullString, 3}});
        T = Open(u"t", somWriteExclusive);
        T->AddIndex(
            u"I_AB", idAll, false,
            {TkrIndexFieldDef(0, false, false, 0, 0, nbTop), TkrIndexFieldDef(1, false, false, 0, 0, nbTop)},
            u"");
        T->AddIndex(u"I_C", idAll, false, {TkrIndexFieldDef(2, false, false, 0, 0, nbTop)}, u"");
        T->AddIndex(u"I_S", idAll, false, {TkrIndexFieldDef(3, false, false, 0, 0, nbTop)}, u"");
        T->AddIndex(
            u"I_BD", idAll, false,
            {TkrIndexFieldDef(0, false, false, 0, 0, nbTop), TkrIndexFieldDef(1, true, false, 0, 0, nbTop)},
            u"");
        const int rows[][3] = {{1, 5, 10}, {1, 6, 20}, {1, 9, 250}, {3, 1, 30}, {5, 1, 40}, {5, 2, 50}};
        const char16_t* texts[] = {u"abb", u"abc", u"abd", u"zz", u"a", u"abc"};
        for (size_t i = 0; i < 6; ++i)
            Insert(*T, {Variant(rows[i][0]), Variant(rows[i][1]), Variant(rows[i][2]), Variant(texts[i])});
        Tables.push_back(T.get());
        return *T;
    }

    // A key relation on aIndex over aFields, its segments from the term's relations on those fields (a
    // second relation of the opposite kind on the last field becomes its second bound).
    std::unique_ptr<TkrSqlKeyRelation> Relate(TkrSqlTableProxy& aTable, TkrSqlCondTerm& aTerm,
                                              std::u16string_view aIndex,
                                              const std::vector<std::u16string>& aFields,
                                              const std::vector<bool>& aAscending = {}) {
        auto relation = std::make_unique<TkrSqlKeyRelation>();
        relation->FIndexName = std::u16string(aIndex);
        relation->FRelationKeyFieldCount = static_cast<int32_t>(aFields.size());
        for (size_t s = 0; s < aFields.size(); ++s) {
            PkrSqlKeyRelationSegmentData segment = nullptr;
            for (int32_t f = 0; f < aTerm.CondFactorCount(); ++f) {
                std::u16string field;
                TkrSqlRelOp op = roNone;
                TkrSqlNode* arg = nullptr;
                bool sameCase = false, nullTest = false;
                TkrSqlCondFactor* factor = aTerm.CondFactor(f);
                if (!factor->IsRelationTo(&Context, aTable.Name(), field, op, arg, sameCase, nullTest) ||
                    field != aFields[s])
                    continue;
                if (segment == nullptr) {
                    segment = relation->AddSegment();
                    segment->RelationOperator = op;
                    segment->ArgExpression = arg;
                    segment->RelationField = aTable.FieldByName(field);
                    segment->RelationKeyFieldIsAlpha = segment->RelationField->GetType() == krtNullString;
                    segment->RelationKeyIndexAsc = s < aAscending.size() ? aAscending[s] : true;
                    segment->IsNullTest = nullTest;
                    if (relation->FCondF == nullptr) relation->FCondF = factor;
                } else {
                    segment->RelationB = factor;
                    segment->RelationOperatorB = op;
                    segment->ArgExpressionB = arg;
                }
            }
        }
        return relation;
    }

    // Runs the list's join over aTerm and answers the rows produced, each as the listed tables' rows.
    std::vector<std::string> JoinRows(TkrSqlRowRangeList& aList, TkrSqlCondTerm& aTerm) {
        std::vector<std::string> rows;
        aList.Join(
            &Context, &aTerm,
            [&](void*) {
                std::string row;
                for (int32_t i = aList.Count() - 1; i >= 0; --i)
                    row += (row.empty() ? "" : "|") + Row(*aList.Item(i)->Table());
                rows.push_back(row);
                return true;
            },
            nullptr, false);
        return rows;
    }

    TkrSqlContext Context;
    std::vector<TkrSqlTableProxy*> Tables;
    std::unique_ptr<TkrSqlTableProxy> T;
    std::deque<CompiledCondition> Texts;
};

class RowRangeJoinTest : public RowRangeTest {
  protected:
    // p(id, v) and q(id, w) with the index Q_ID on q.id; q holds aInner rows per p row with an even id.
    void FillPQ(int aOuterRows, int aInner) {
        Create(u"mt", {{u"id", krtInt32}, {u"v", krtInt32}});
        Create(u"dt", {{u"id", krtInt32}, {u"w", krtInt32}});
        P = Open(u"mt", somWriteExclusive);
        Q = Open(u"dt", somWriteExclusive);
        Q->AddIndex(u"Q_ID", idAll, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
        for (int i = 1; i <= aOuterRows; ++i) {
            Insert(*P, {Variant(i), Variant(i * 10)});
            if (i % 2 == 0)
                for (int k = 0; k < aInner; ++k) Insert(*Q, {Variant(i), Variant(k)});
        }
        Tables = {P.get(), Q.get()};
    }
    // q (innermost, by its key on p.id) inside p.
    void Arrange(TkrSqlRowRangeList& aList, TkrSqlCondTerm& aTerm) {
        aList.Add(Q.get())->SetKeyRelation(Relate(*Q, aTerm, u"Q_ID", {u"id"}));
        aList.Add(P.get());
    }
    std::unique_ptr<TkrSqlTableProxy> P, Q;
};

// A row builder over the fixture's tables and compiled conditions, its rows and its plan lines.
class RowBuilderFixture : public RowRangeJoinTest {
  protected:
    RowBuilderFixture() { Context.DefineLocals({}); }
    // "$SQL$NO_HASH_JOIN" and "$SQL$NO_MERGE_JOIN".
    void SetJoinSwitch(std::u16string_view aName, bool aOn) {
        Context.SetValue(aName, Variant(aOn ? 1 : 0), nullptr);
    }
    // A builder over the condition, with the sources in the order given.
    std::unique_ptr<TkrSqlRowBuilder> Builder(CompiledCondition& aCondition,
                                              const std::vector<TkrSqlTableProxy*>& aSources) {
        aCondition.Block->SetLogging(true);
        auto builder = std::make_unique<TkrSqlRowBuilder>(&Context, Proxy.get(), aCondition.Block.get(),
                                                          &aCondition.Cond());
        for (TkrSqlTableProxy* table : aSources) builder->Sources().Add(table);
        return builder;
    }
    // Every row the builder makes, the sources' rows in registration order. Each row comes with a stamp
    // of the context that no other row had (what a correlated sub-query's result is kept by).
    std::vector<std::string> Execute(TkrSqlRowBuilder& aBuilder, TkrSqlOuterJoinMode aMode = jmNone,
                                     bool aUseIndex = true) {
        std::vector<std::string> rows;
        std::set<int64_t> stamps;
        int32_t read = 0;
        aBuilder.Execute(
            aUseIndex,
            [&](void*) {
                EXPECT_TRUE(stamps.insert(Context.RecordsRead).second)
                    << "row " << rows.size() << " has the stamp of an earlier row";
                std::string row;
                for (int32_t i = 0; i < aBuilder.Sources().Count(); ++i)
                    row += (i == 0 ? "" : "|") + Row(*aBuilder.Sources().Item(i)->Table());
                rows.push_back(row);
                return true;
            },
            aMode, nullptr, read);
        EXPECT_EQ(read, aBuilder.RecordsRead());
        return rows;
    }
    static bool Logged(CompiledCondition& aCondition, std::u16string_view aText) {
        for (const std::u16string& line : aCondition.Block->LogList()->Lines())
            if (line.find(aText) != std::u16string::npos) return true;
        return false;
    }
};

}  // namespace kr::test_query
