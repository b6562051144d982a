// The CONTAINS predicate compiled from SQL text: its tree, text, copies and stream, where a condition
// hands it to the search (and where it refuses to), and its answer inside and outside a search.
#include "engine/sql/expr/contains_predicate.h"

#include <thread>

#include "engine/sql/builder/build_test_support.h"
#include "engine/sql/expr/predicates.h"
#include "platform/stream.h"

namespace kr {
namespace {

using os::Variant;
using test_build::Compiled;

// Each test compiles its condition against one Int32 column x holding 1, so "x = 1" is TRUE until
// a test changes the column. Cond gives the whole condition, Contains goes on to the predicate in
// it, and Shape turns a predicate into a short string that one comparison can check in full.
class ContainsTest : public test_build::ExpressionCompileTest {
  protected:
    ContainsTest() { Column(u"x", krtInt32, Variant(1)); }
    // The added parentheses make any condition compile as an expression of one factor, a
    // TkrSqlFacCond, from which the condition is taken. The result refers into the compiled tree,
    // and tests hold several at once, so a tree has to outlive later Compile calls.
    TkrSqlCondExp& Cond(std::u16string_view aText) {
        Compiled& compiled = Compile(u"(" + std::u16string(aText) + u")");
        auto* factor = compiled.Expr().SingleFactor();
        EXPECT_TRUE(factor != nullptr && factor->Is<TkrSqlFacCond>());
        return *static_cast<TkrSqlFacCond*>(factor)->Condition();
    }
    // The predicate is reached through GetContainsPrimary, as a search reaches it, so a text whose
    // CONTAINS is refused raises here instead of giving a predicate.
    TkrSqlCPContains& Contains(std::u16string_view aText) {
        TkrSqlCPContains* contains = Cond(aText).GetContainsPrimary();
        EXPECT_NE(contains, nullptr);
        return *contains;
    }
    // Per term the factors as "word", "-word" (NOT), "word*" (STARTS WITH), joined by " & "; terms by " | ".
    std::string Shape(const TkrSqlCPContains& aContains) {
        std::string shape;
        for (int32_t t = 0; t < aContains.TermCount(); ++t) {
            if (t > 0) shape += " | ";
            const TkrSqlFullTextSearchTerm& term = *aContains.Term(t);
            for (int32_t f = 0; f < term.FactorCount(); ++f) {
                const TkrSqlFullTextSearchFactor& factor = *term.Factor(f);
                // The word is evaluated, not read from the text, so 'a' || 'b' shows as ab. Each
                // UTF-16 unit becomes one char below, which holds for the ASCII words used here.
                const std::u16string word = factor.Expr()->GetValue(&Context).AsString();
                if (f > 0) shape += " & ";
                shape += (factor.Negated() ? "-" : "") + std::string(word.begin(), word.end()) +
                         (factor.StartsWith() ? "*" : "");
            }
        }
        return shape;
    }
};

TEST_F(ContainsTest, BuildsTermsAndFactorsFromTheText) {
    struct Case {
        const char16_t* Text;
        const char* Shape;
        const char16_t* Index;
    } cases[] = {
        {u"CONTAINS(Words, 'red' AND 'car' OR 'bike')", "red & car | bike", u"Words"},
        {u"CONTAINS(\"Body Text\", NOT 'red')", "-red", u"Body Text"},
        {u"CONTAINS(ix, STARTS WITH 'ca' AND NOT STARTS WITH 'cat')", "ca* & -cat*", u"ix"},
        {u"CONTAINS(ix, 'a' || 'b')", "ab", u"ix"},
    };
    // The cases show that AND binds tighter than OR ('red' AND 'car' OR 'bike' is two terms, of
    // two factors and one), that a quoted index name loses its quotes, that NOT stands before
    // STARTS WITH, and that a concatenation stays one factor.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Shape));
        TkrSqlCPContains& contains = Contains(c.Text);
        EXPECT_EQ(Shape(contains), c.Shape);
        EXPECT_EQ(contains.IndexNameStr(), c.Index);
        EXPECT_EQ(contains.GetTitle(false), u"CONTAINS");
    }
    // An OR followed by nothing is an empty alternative, which finds no row.
    TkrSqlCPContains& trailing = Contains(u"CONTAINS(ix, 'a' OR )");
    // The count has to be asserted first, because Term reads with at() and would throw for a
    // missing second term.
    ASSERT_EQ(trailing.TermCount(), 2);
    EXPECT_EQ(trailing.Term(1)->FactorCount(), 0);
}

TEST_F(ContainsTest, TextShowsEveryFlagAndCompilesToTheSameSearch) {
    TkrSqlCPContains& contains = Contains(u"CONTAINS(ix, 'red' AND NOT 'car' OR STARTS WITH 'bi')");
    const std::u16string text = contains.ToString();
    // Every factor's text starts with its own blank while "AND " and "OR " follow the previous
    // word directly. So 'red' is followed by "AND " and then " NOT ", which gives 'red'AND  NOT
    // with two blanks. The odd spacing is harmless as long as the text compiles back to an equal
    // tree, which the next check shows.
    EXPECT_EQ(text, u"CONTAINS(ix, 'red'AND  NOT 'car'OR  STARTS WITH 'bi')");
    EXPECT_TRUE(Contains(text).Equals(contains));
}

TEST_F(ContainsTest, CopiesAndStoredTreesKeepThePrefixFlag) {
    TkrSqlCPContains& contains = Contains(u"CONTAINS(ix, STARTS WITH 'ca' AND NOT 'cat' OR 'dog')");
    // The clone is compared both by Shape and by Equals: Shape would show a lost flag even if
    // Equals failed to compare it.
    std::unique_ptr<TkrSqlNode> clone = contains.Clone(contains.Parent());
    ASSERT_TRUE(clone->Is<TkrSqlCPContains>());
    EXPECT_EQ(Shape(static_cast<TkrSqlCPContains&>(*clone)), "ca* & -cat | dog");
    EXPECT_TRUE(clone->Equals(contains));

    os::BytesStream written;
    TkrSqlPSMWriter writer(written);
    writer.WriteNode(contains);
    os::BytesStream stream(written.Bytes());
    TkrSqlPSMReader reader(stream);
    std::unique_ptr<TkrSqlNode> loaded = reader.ReadNode(contains.Parent());
    ASSERT_TRUE(loaded->Is<TkrSqlCPContains>());
    EXPECT_EQ(Shape(static_cast<TkrSqlCPContains&>(*loaded)), "ca* & -cat | dog");
    EXPECT_TRUE(loaded->Equals(contains));
    // Equals ignores the case of the index name, so its exact spelling after reading needs a check
    // of its own.
    EXPECT_EQ(static_cast<TkrSqlCPContains&>(*loaded).IndexNameStr(), u"ix");

    // A factor stored before the prefix flag was kept (version 1: no flag after NOT) is a whole word.
    const TkrSqlFullTextSearchFactor& prefix = *contains.Term(0)->Factor(0);
    os::BytesStream factorBytes;
    TkrSqlPSMWriter factorWriter(factorBytes);
    factorWriter.WriteNode(prefix);
    std::vector<uint8_t> old(factorBytes.Bytes().begin(), factorBytes.Bytes().end());
    // The edit below relies on this layout: the frame marker in byte 0, the version in byte 1. The
    // assertions stop the test if the frame changes, before a wrong byte is patched.
    ASSERT_EQ(old[0], krNodeFrameMarker);
    ASSERT_EQ(old[1], 2);
    // Turns the version-2 bytes into version-1 bytes: the version is lowered and the last byte,
    // the STARTS WITH flag that SaveToStream writes last, is dropped. The source factor is a
    // prefix, so a FALSE flag afterwards can't have come from the stored data.
    old[1] = 1;
    old.pop_back();
    os::BytesStream oldStream(old);
    TkrSqlPSMReader oldReader(oldStream);
    std::unique_ptr<TkrSqlNode> oldFactor = oldReader.ReadNode(contains.Term(0));
    ASSERT_TRUE(oldFactor->Is<TkrSqlFullTextSearchFactor>());
    EXPECT_FALSE(static_cast<TkrSqlFullTextSearchFactor&>(*oldFactor).StartsWith());
    // The reader must stop exactly at the end: it neither looks for the missing flag nor leaves a
    // byte that the next node would be read from.
    EXPECT_EQ(oldStream.Position(), oldStream.Size());
}

TEST_F(ContainsTest, EqualityIgnoresTheIndexNamesCaseOnly) {
    TkrSqlCPContains& base = Contains(u"CONTAINS(Words, 'red' AND 'car')");
    EXPECT_TRUE(base.Equals(Contains(u"CONTAINS(WORDS, 'red' AND 'car')")));
    // Each text differs from the base in one respect: the index name, NOT, STARTS WITH, the
    // grouping, the word. The OR case has the same two words, but as two terms of one factor
    // instead of one term of two.
    for (const char16_t* other :
         {u"CONTAINS(Other, 'red' AND 'car')", u"CONTAINS(Words, 'red' AND NOT 'car')",
          u"CONTAINS(Words, 'red' AND STARTS WITH 'car')", u"CONTAINS(Words, 'red' OR 'car')",
          u"CONTAINS(Words, 'red' AND 'cat')"}) {
        SCOPED_TRACE(std::u16string_view(other).size());
        EXPECT_FALSE(base.Equals(Contains(other)));
    }
}

TEST_F(ContainsTest, ConditionsHandTheSearchOnOnlyWhereItRestrictsTheRows) {
    const std::u16string negating = u"Negating the result of a CONTAINS phrases is currently not supported";
    const std::u16string oring =
        u"Combining the result of a CONTAINS phrases using OR is currently not supported";
    struct Case {
        const char16_t* Text;
        std::u16string Outcome;  // "found", "none" or the refusal
    } cases[] = {
        {u"CONTAINS(ix, 'a')", u"found"},
        {u"x = 1 AND CONTAINS(ix, 'a')", u"found"},
        {u"((CONTAINS(ix, 'a')))", u"found"},
        {u"(CONTAINS(ix, 'a')) IS TRUE", u"found"},
        {u"(CONTAINS(ix, 'a')) IS NOT FALSE", u"found"},
        {u"x = 1", u"none"},
        {u"NOT CONTAINS(ix, 'a')", negating},
        {u"NOT (CONTAINS(ix, 'a'))", negating},
        {u"(CONTAINS(ix, 'a')) IS FALSE", negating},
        {u"(CONTAINS(ix, 'a')) IS NOT TRUE", negating},
        {u"(CONTAINS(ix, 'a')) IS NULL", negating},
        {u"(CONTAINS(ix, 'a')) IS NOT UNKNOWN", negating},
        {u"CONTAINS(ix, 'a') OR x = 1", oring},
        {u"x = 1 OR (CONTAINS(ix, 'a') AND x = 2)", oring},
        {u"CONTAINS(ix, 'a') AND CONTAINS(ix, 'b')",
         u"Multiple CONTAINS phrases in a single table expression are currently not supported"},
        {u"(CONTAINS(ix, 'a')) = FALSE",
         u"Comparing the result of a CONTAINS phrases is currently not supported"},
    };
    // A CONTAINS is refused at any depth below an OR, so "x = 1 OR (CONTAINS(ix, 'a') AND x = 2)"
    // fails although its direct neighbour is an AND. Plain parentheses change nothing, and "x = 1"
    // alone gives nullptr without an error.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::u16string_view(c.Text).size());
        TkrSqlCondExp& condition = Cond(c.Text);
        std::u16string outcome;
        const std::u16string error =
            Error([&] { outcome = condition.GetContainsPrimary() != nullptr ? u"found" : u"none"; });
        // The outcome stays empty only when GetContainsPrimary raises before the assignment, and
        // then the error text is what gets compared.
        EXPECT_EQ(outcome.empty() ? error : outcome, c.Outcome);
    }
}

TEST_F(ContainsTest, SimplifyLeavesAConditionWithASearchAsWritten) {
    TkrSqlCondExp& condition = Cond(u"x = 1 AND x = 1 AND CONTAINS(ix, 'a')");
    EXPECT_FALSE(condition.Simplify(&Context));
    // The repeated "x = 1" is still there: with a search in the condition even a duplicate factor
    // is not removed.
    EXPECT_EQ(condition.CondTerm(0)->CondFactorCount(), 3);
    // Simplify raises the same refusal as GetContainsPrimary, so an unsupported combination
    // already fails when the condition is simplified.
    EXPECT_EQ(Error([&] { Cond(u"CONTAINS(ix, 'a') OR x = 2").Simplify(&Context); }),
              u"Combining the result of a CONTAINS phrases using OR is currently not supported");
}

TEST_F(ContainsTest, AnswersTrueOnlyInsideItsOwnSearch) {
    TkrSqlCondExp& outer = Cond(u"x = 1 AND CONTAINS(ix, 'a')");
    TkrSqlCondExp& inner = Cond(u"CONTAINS(ix, 'b')");
    TkrSqlCPContains& outerSearch = *outer.GetContainsPrimary();
    TkrSqlCPContains& innerSearch = *inner.GetContainsPrimary();
    const std::u16string refused = u"CONTAINS cannot be called in this context";
    // x is 1, so the first factor is TRUE and does not settle the AND; the CONTAINS has to be
    // evaluated and raises.
    EXPECT_EQ(Error([&] { outer.AsBoolean(&Context); }), refused);
    EXPECT_EQ(CurrentContainsPredicate(), nullptr);
    {
        TkrSqlContainsSearchScope search(outerSearch);
        EXPECT_EQ(outer.AsBoolean(&Context), tsbTrue);
        // A search is running here, but not that of inner. The answer depends on which predicate
        // is current, not on whether there is one.
        EXPECT_EQ(Error([&] { inner.AsBoolean(&Context); }), refused);
        try {
            TkrSqlContainsSearchScope nested(innerSearch);
            EXPECT_EQ(inner.AsBoolean(&Context), tsbTrue);
            // Leaves the nested scope by unwinding, so only its destructor can put outerSearch
            // back.
            throw EkrInternalSQLException(u"failed inside");
        } catch (const EkrInternalSQLException&) {
        }
        // The nested search ended by an exception and the outer one is current again.
        EXPECT_EQ(CurrentContainsPredicate(), &outerSearch);
        // Another thread runs searches of its own.
        TkrSqlCPContains* seenByOther = &outerSearch;
        TkrSqlCPContains* otherInside = nullptr;
        // seenByOther starts as &outerSearch and otherInside as nullptr, the opposite of what is
        // expected, so the checks pass only if the thread has really stored its own values.
        std::thread other([&] {
            seenByOther = CurrentContainsPredicate();
            TkrSqlContainsSearchScope own(innerSearch);
            otherInside = CurrentContainsPredicate();
        });
        // The thread writes to locals of this test through references, so it must have ended
        // before they are read.
        other.join();
        EXPECT_EQ(seenByOther, nullptr);
        EXPECT_EQ(otherInside, &innerSearch);
        EXPECT_EQ(CurrentContainsPredicate(), &outerSearch);
        // With x = 2 the condition is FALSE although the CONTAINS in it still answers TRUE: the
        // other factors go on filtering the rows that the search delivers.
        Columns[0].second.second = Variant(2);
        EXPECT_EQ(outer.AsBoolean(&Context), tsbFalse);
    }
    EXPECT_EQ(CurrentContainsPredicate(), nullptr);
}

}  // namespace
}  // namespace kr
