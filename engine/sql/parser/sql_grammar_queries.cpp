// The grammar of queries: set operations, the SELECT block with its clauses, table references
// and joins, grouping, ordering, collations and compare options.
#include "engine/sql/parser/grammar_combinators.h"
#include "engine/sql/parser/sql_parser.h"

namespace kr {

using namespace grammar;
using P = TkrSQLParser;

// Query expressions are recognized once per token position: the alternatives of a query expression,
// of a table reference and of a table primary all begin with a parenthesized query expression, and
// recognizing it again for each of them takes time exponential in the depth of the parentheses.
bool P::QueryExpression() { return Memoized(mpQueryExpression, &P::QueryExpressionRule); }
// Has a memo separate from that of QueryExpression, because the two rules can give different
// results at the same token. Callers must come through this wrapper; calling the Rule method
// directly would bypass the memo.
bool P::NonJoinQueryExpression() {
    return Memoized(mpNonJoinQueryExpression, &P::NonJoinQueryExpressionRule);
}

// UNION and EXCEPT are handled here and INTERSECT one level lower, so A UNION B INTERSECT C
// combines A with the result of B INTERSECT C. The operands after the first are NonJoinQueryTerms,
// so a bare join can only come first.
bool P::QueryExpressionRule() {
    return Match(*this,
                 Seq(Alt(R<&P::JoinedTable>, R<&P::NonJoinQueryExpression>, R<&P::DerivedTable>),
                     Rep(Alt(tkUNION, tkEXCEPT), Opt(Alt(tkALL, tkDISTINCT)), R<&P::NonJoinQueryTerm>)));
}

bool P::NonJoinQueryExpressionRule() { return NonJoinQueryTerm(); }

bool P::NonJoinQueryTerm() {
    return Match(*this, Seq(R<&P::NonJoinQueryPrimary>,
                            Rep(tkINTERSECT, Opt(Alt(tkALL, tkDISTINCT)), R<&P::NonJoinQueryPrimary>)));
}

// The parenthesized form goes back through the memoized NonJoinQueryExpression, which keeps nested
// parentheses cheap. The TABLE form uses a routine call as a query.
bool P::NonJoinQueryPrimary() {
    return Match(*this, Alt(R<&P::SelectBlock>, Seq(tkLParen, R<&P::NonJoinQueryExpression>, tkRParen),
                            Seq(tkTABLE, tkLParen, R<&P::RoutineCall>, tkRParen)));
}

// FROM is mandatory, and the clauses must come in this order. TOP takes one or two values, as in
// TOP 10, 5. ORDER BY belongs to the block, not to the query expression, so one written after a
// UNION is consumed by the last SELECT.
bool P::SelectBlock() {
    return Match(*this, Seq(tkSELECT, Opt(Alt(tkALL, tkDISTINCT)),
                            Opt(tkTOP, R<&P::TopValue>, Opt(tkPERCENT), Opt(tkComma, R<&P::TopValue>)),
                            R<&P::SelectList>, Opt(tkINTO, R<&P::Name>, Opt(tkDot, R<&P::Name>)), tkFROM,
                            R<&P::FromList>, Opt(tkWHERE, R<&P::SearchCondition>),
                            Opt(tkGROUP, tkBY, R<&P::GroupColumnList>), Opt(tkHAVING, R<&P::SearchCondition>),
                            Opt(tkORDER, tkBY, R<&P::OrderList>)));
}

bool P::SelectList() { return Match(*this, List(R<&P::SelectItem>, tkComma)); }

// An item is a SearchCondition, so a > 1 AS big is a valid column. Only the bare star is matched
// here; t.* comes through NameReference.
bool P::SelectItem() {
    return Match(*this, Alt(tkStar, Seq(R<&P::SearchCondition>, Opt(R<&P::ColumnAlias>))));
}

bool P::ColumnAlias() { return Match(*this, Seq(Opt(tkAS), R<&P::ColumnName>)); }
bool P::TopValue() { return Match(*this, Alt(R<&P::Parameter>, R<&P::ValueExpression>)); }
bool P::FromList() { return Match(*this, List(R<&P::TableReference>, tkComma)); }

// The column list that renames the result may follow either alternative, after any correlation
// name.
bool P::TableReference() {
    return Match(*this, Seq(Alt(R<&P::JoinedTableReference>, R<&P::SimpleTableReference>),
                            Opt(tkLParen, R<&P::ColumnList>, tkRParen)));
}

bool P::JoinedTableReference() { return Match(*this, Alt(R<&P::JoinedTable>, R<&P::DerivedTable>)); }

// At least one JoinClause is required, which separates a join from a lone table. Chains stay flat:
// a JOIN b JOIN c is one primary followed by two clauses.
bool P::JoinedTable() {
    return Match(*this, Seq(R<&P::TablePrimary>, R<&P::JoinClause>, Rep(R<&P::JoinClause>),
                            Opt(R<&P::CorrelationName>)));
}

bool P::DerivedTable() {
    return Match(*this, Seq(tkLParen, R<&P::QueryExpression>, tkRParen, Opt(R<&P::CorrelationName>)));
}

// The parentheses hold a QueryExpression, which itself can be a JoinedTable. That is how a JOIN (b
// JOIN c ON x = y) ON z = w matches without a rule for nested joins.
bool P::TablePrimary() {
    return Match(*this, Alt(R<&P::SimpleTableReference>,
                            Seq(tkLParen, R<&P::QueryExpression>, tkRParen, Opt(R<&P::CorrelationName>))));
}

// A named table may go without a correlation name, but the TABLE(f(...)) form requires one. UPDATE
// and DELETE use this rule for their target as well.
bool P::SimpleTableReference() {
    return Match(*this, Alt(Seq(R<&P::Name>, Opt(tkDot, R<&P::Name>), Opt(R<&P::CorrelationName>)),
                            Seq(tkTABLE, tkLParen, R<&P::Name>, Opt(tkDot, R<&P::Name>), tkLParen,
                                OptList(R<&P::ValueExpression>, tkComma), tkRParen, tkRParen,
                                R<&P::CorrelationName>)));
}

bool P::CorrelationName() { return Match(*this, Seq(Opt(tkAS), R<&P::Name>)); }

// CROSS JOIN takes no condition. In the other form the type and the condition are both optional,
// and OUTER is accepted only after LEFT, RIGHT or FULL.
bool P::JoinClause() {
    return Match(*this, Alt(Seq(tkCROSS, tkJOIN, R<&P::TablePrimary>),
                            Seq(Opt(tkNATURAL),
                                Opt(Alt(tkINNER, Seq(tkLEFT, Opt(tkOUTER)), Seq(tkRIGHT, Opt(tkOUTER)),
                                        Seq(tkFULL, Opt(tkOUTER)))),
                                tkJOIN, R<&P::TablePrimary>,
                                Opt(Alt(Seq(tkON, R<&P::SearchCondition>),
                                        Seq(tkUSING, tkLParen, R<&P::UsingColumnList>, tkRParen))))));
}

bool P::UsingColumnList() { return Match(*this, List(R<&P::UsingColumn>, tkComma)); }
bool P::ColumnList() { return Match(*this, List(R<&P::ListColumnName>, tkComma)); }
bool P::GroupColumnList() { return Match(*this, List(R<&P::GroupColumn>, tkComma)); }

// Grouping is by column name only, with at most one qualifier; expressions are not accepted.
// CollationClause may match nothing, so it needs no Opt here.
bool P::GroupColumn() {
    return Match(*this, Seq(R<&P::Name>, Opt(tkDot, R<&P::Name>), R<&P::CollationClause>));
}

bool P::OrderList() { return Match(*this, List(R<&P::OrderItem>, tkComma)); }

// A sort key is a column or an unsigned integer, as in ORDER BY 2, never an expression.
bool P::OrderItem() {
    return Match(*this, Seq(Alt(R<&P::OrderColumn>, tkUnsignedIntegerLiteral), R<&P::SortDirection>));
}

bool P::OrderColumn() { return Match(*this, Seq(R<&P::Name>, Opt(tkDot, R<&P::Name>))); }

// Each part is optional, so the rule also matches nothing and OrderItem can call it without Opt.
// The order is fixed, as in COLLATE 'x' IGNORE CASE DESC NULLS LAST.
bool P::SortDirection() {
    return Match(*this, Seq(R<&P::CollationClause>, Rep(tkIGNORE, tkCASE), Opt(Alt(tkASC, tkDESC)),
                            Opt(Alt(Seq(tkNULLS, Alt(tkFIRST, tkLAST, tkONLY)), Seq(tkNO, tkNULLS)))));
}

bool P::CollationClause() { return Match(*this, Opt(R<&P::CollateClause>)); }

bool P::CollateClause() {
    return Match(*this,
                 Seq(Alt(Seq(tkCOLLATE, tkCharacterStringLiteral), Seq(tkLOCALE, tkUnsignedIntegerLiteral)),
                     R<&P::CompareOptions>));
}

// CASE is not among these options: IGNORE CASE belongs to SortDirection, so after a collation an
// IGNORE must be followed by one of the words listed here to count as a compare option.
bool P::CompareOptions() {
    return Match(*this, Seq(Rep(tkIGNORE, Alt(Seq(tkKANA, tkTYPE), tkNONSPACE, tkSYMBOLS, tkWIDTH)),
                            Opt(tkUSE, tkSTRING, tkSORT)));
}

// Calls itself once for each pair of parentheses, so ((SELECT ...)) is entered three times before
// SelectBlock matches. ParenthesizedQuery does the same around a QueryExpression.
bool P::ParenthesizedSelect() {
    return Match(*this, Alt(Seq(tkLParen, R<&P::ParenthesizedSelect>, tkRParen), R<&P::SelectBlock>));
}

bool P::ParenthesizedQuery() {
    return Match(*this, Alt(Seq(tkLParen, R<&P::ParenthesizedQuery>, tkRParen), R<&P::QueryExpression>));
}

}  // namespace kr
