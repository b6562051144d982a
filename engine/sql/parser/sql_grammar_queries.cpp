// The grammar of queries: set operations, the query specification with its clauses, table references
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
bool P::NonJoinQueryExpression() { return Memoized(mpNonJoinQueryExpression, &P::NonJoinQueryExpressionRule); }

bool P::QueryExpressionRule() {
    return Match(*this, Seq(Alt(&P::JoinedTable, &P::NonJoinQueryExpression, &P::DerivedTable),
                            Rep(Alt(tkUNION, tkEXCEPT), Opt(Alt(tkALL, tkDISTINCT)), &P::NonJoinQueryTerm)));
}

bool P::NonJoinQueryExpressionRule() { return NonJoinQueryTerm(); }

bool P::NonJoinQueryTerm() {
    return Match(*this, Seq(&P::NonJoinQueryPrimary,
                            Rep(tkINTERSECT, Opt(Alt(tkALL, tkDISTINCT)), &P::NonJoinQueryPrimary)));
}

bool P::NonJoinQueryPrimary() {
    return Match(*this, Alt(&P::QuerySpecification,
                            Seq(tkLParen, &P::NonJoinQueryExpression, tkRParen),
                            Seq(tkTABLE, tkLParen, &P::RoutineCall, tkRParen)));
}

bool P::QuerySpecification() {
    return Match(*this, Seq(tkSELECT, Opt(Alt(tkALL, tkDISTINCT)),
                            Opt(tkTOP, &P::TopValue, Opt(tkPERCENT), Opt(tkComma, &P::TopValue)),
                            &P::SelectList,
                            Opt(tkINTO, &P::Name, Opt(tkDot, &P::Name)),
                            tkFROM, &P::FromList,
                            Opt(tkWHERE, &P::SearchCondition),
                            Opt(tkGROUP, tkBY, &P::GroupColumnList),
                            Opt(tkHAVING, &P::SearchCondition),
                            Opt(tkORDER, tkBY, &P::OrderList)));
}

bool P::SelectList() { return Match(*this, List(&P::SelectItem, tkComma)); }

bool P::SelectItem() {
    return Match(*this, Alt(tkStar, Seq(&P::SearchCondition, Opt(&P::ColumnAlias))));
}

bool P::ColumnAlias() { return Match(*this, Seq(Opt(tkAS), &P::ColumnName)); }
bool P::TopValue() { return Match(*this, Alt(&P::Parameter, &P::ValueExpression)); }
bool P::FromList() { return Match(*this, List(&P::TableReference, tkComma)); }

bool P::TableReference() {
    return Match(*this, Seq(Alt(&P::JoinedTableReference, &P::SimpleTableReference),
                            Opt(tkLParen, &P::ColumnList, tkRParen)));
}

bool P::JoinedTableReference() { return Match(*this, Alt(&P::JoinedTable, &P::DerivedTable)); }

bool P::JoinedTable() {
    return Match(*this, Seq(&P::TablePrimary, &P::JoinClause, Rep(&P::JoinClause), Opt(&P::CorrelationName)));
}

bool P::DerivedTable() {
    return Match(*this, Seq(tkLParen, &P::QueryExpression, tkRParen, Opt(&P::CorrelationName)));
}

bool P::TablePrimary() {
    return Match(*this, Alt(&P::SimpleTableReference,
                            Seq(tkLParen, &P::QueryExpression, tkRParen, Opt(&P::CorrelationName))));
}

bool P::SimpleTableReference() {
    return Match(*this, Alt(Seq(&P::Name, Opt(tkDot, &P::Name), Opt(&P::CorrelationName)),
                            Seq(tkTABLE, tkLParen, &P::Name, Opt(tkDot, &P::Name), tkLParen,
                                OptList(&P::ValueExpression, tkComma), tkRParen, tkRParen,
                                &P::CorrelationName)));
}

bool P::CorrelationName() { return Match(*this, Seq(Opt(tkAS), &P::Name)); }

bool P::JoinClause() {
    return Match(*this, Alt(Seq(tkCROSS, tkJOIN, &P::TablePrimary),
                            Seq(Opt(tkNATURAL),
                                Opt(Alt(tkINNER, Seq(tkLEFT, Opt(tkOUTER)), Seq(tkRIGHT, Opt(tkOUTER)),
                                        Seq(tkFULL, Opt(tkOUTER)))),
                                tkJOIN, &P::TablePrimary,
                                Opt(Alt(Seq(tkON, &P::SearchCondition),
                                        Seq(tkUSING, tkLParen, &P::UsingColumnList, tkRParen))))));
}

bool P::UsingColumnList() { return Match(*this, List(&P::UsingColumn, tkComma)); }
bool P::ColumnList() { return Match(*this, List(&P::ListColumnName, tkComma)); }
bool P::GroupColumnList() { return Match(*this, List(&P::GroupColumn, tkComma)); }

bool P::GroupColumn() { return Match(*this, Seq(&P::Name, Opt(tkDot, &P::Name), &P::CollationClause)); }

bool P::OrderList() { return Match(*this, List(&P::OrderItem, tkComma)); }

bool P::OrderItem() {
    return Match(*this, Seq(Alt(&P::OrderColumn, tkUnsignedIntegerLiteral), &P::SortSpecification));
}

bool P::OrderColumn() { return Match(*this, Seq(&P::Name, Opt(tkDot, &P::Name))); }

bool P::SortSpecification() {
    return Match(*this, Seq(&P::CollationClause, Rep(tkIGNORE, tkCASE), Opt(Alt(tkASC, tkDESC)),
                            Opt(Alt(Seq(tkNULLS, Alt(tkFIRST, tkLAST, tkONLY)), Seq(tkNO, tkNULLS)))));
}

bool P::CollationClause() { return Match(*this, Opt(&P::CollationSpecification)); }

bool P::CollationSpecification() {
    return Match(*this, Seq(Alt(Seq(tkCOLLATE, tkCharacterStringLiteral), Seq(tkLOCALE, tkUnsignedIntegerLiteral)),
                            &P::CompareOptions));
}

bool P::CompareOptions() {
    return Match(*this, Seq(Rep(tkIGNORE, Alt(Seq(tkKANA, tkTYPE), tkNONSPACE, tkSYMBOLS, tkWIDTH)),
                            Opt(tkUSE, tkSTRING, tkSORT)));
}

bool P::ParenthesizedSelect() {
    return Match(*this, Alt(Seq(tkLParen, &P::ParenthesizedSelect, tkRParen), &P::QuerySpecification));
}

bool P::ParenthesizedQuery() {
    return Match(*this, Alt(Seq(tkLParen, &P::ParenthesizedQuery, tkRParen), &P::QueryExpression));
}

}  // namespace kr
