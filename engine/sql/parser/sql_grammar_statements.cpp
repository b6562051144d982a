// The grammar of data manipulation, transaction, session and procedural statements.
#include "engine/sql/parser/grammar_combinators.h"
#include "engine/sql/parser/sql_parser.h"

namespace kr {

using namespace grammar;
using P = TkrSQLParser;

// --- Data manipulation, transactions and session statements ------------------------------------------

bool P::InsertStatement() {
    // The target is a plain name with at most one qualifier; unlike UPDATE and DELETE, it cannot
    // have a correlation name.
    return Match(*this, Seq(tkINSERT, tkINTO, R<&P::Name>, Opt(tkDot, R<&P::Name>), R<&P::InsertSource>));
}

// DEFAULT VALUES stands alone, without a column list. The other sources, rows or a query, may each
// be preceded by one.
bool P::InsertSource() {
    return Match(*this, Alt(Seq(tkDEFAULT, tkVALUES), Seq(Opt(tkLParen, R<&P::ColumnList>, tkRParen),
                                                          Alt(R<&P::ValuesClause>, R<&P::QueryExpression>))));
}

// Several rows may follow one VALUES, as in VALUES (1, 2), (3, 4). The grammar does not compare
// their lengths with each other or with the column list.
bool P::ValuesClause() {
    return Match(*this, Seq(tkVALUES, List(Seq(tkLParen, R<&P::InsertValueList>, tkRParen), tkComma)));
}

bool P::InsertValueList() { return Match(*this, List(R<&P::InsertValue>, tkComma)); }
// DEFAULT needs its own alternative because it is not part of ValueExpression.
bool P::InsertValue() { return Match(*this, Alt(tkDEFAULT, tkNULL, R<&P::ValueExpression>)); }

bool P::UpdateStatement() {
    return Match(*this, Seq(tkUPDATE, R<&P::SimpleTableReference>, tkSET, R<&P::UpdateList>,
                            Opt(tkWHERE, R<&P::SearchCondition>)));
}

bool P::UpdateList() { return Match(*this, List(R<&P::UpdateItem>, tkComma)); }

// The new value is a ValueExpression, so a comparison must be parenthesized, as in SET a = (b >
// 1).
bool P::UpdateItem() {
    return Match(*this, Seq(R<&P::Name>, Opt(tkDot, R<&P::Name>), tkEqual,
                            Alt(tkNULL, R<&P::ValueExpression>, tkDEFAULT)));
}

// WHERE is optional, as it is in UPDATE, so a statement without a condition matches.
bool P::DeleteStatement() {
    return Match(*this,
                 Seq(tkDELETE, tkFROM, R<&P::SimpleTableReference>, Opt(tkWHERE, R<&P::SearchCondition>)));
}

bool P::AssertStatement() {
    return Match(*this,
                 Seq(tkASSERT, tkTABLE, R<&P::Name>, tkEqual, tkTABLE, R<&P::Name>, Opt(tkIGNORE, tkORDER)));
}

bool P::LogMessageStatement() {
    return Match(*this, Seq(tkLOGMESSAGE, tkLParen, OptList(R<&P::ValueExpression>, tkComma), tkRParen));
}

bool P::StartTransactionStatement() {
    return Match(*this, Seq(tkSTART, tkTRANSACTION, Opt(Alt(tkSERIALIZABLE, tkSNAPSHOT))));
}

bool P::CommitStatement() { return Match(*this, Seq(tkCOMMIT, Opt(tkWORK))); }
bool P::RollbackStatement() { return Match(*this, Seq(tkROLLBACK, Opt(tkWORK))); }

// Begins with SET just as SetStatement does; PASSWORDS is what tells them apart. SET PASSWORDS may
// stand alone, but ADD or REMOVE must be followed by a list.
bool P::SetPasswordsStatement() {
    return Match(*this, Seq(tkSET, tkPASSWORDS, Opt(Opt(Alt(tkADD, tkREMOVE)), R<&P::PasswordList>)));
}

bool P::PasswordList() { return Match(*this, List(tkCharacterStringLiteral, tkComma)); }
bool P::UseStatement() { return Match(*this, Seq(tkUSE, Alt(R<&P::Name>, tkDEFAULT_ALIAS))); }

// The kind of object is always given, followed by ALL or a single name without a qualifier.
bool P::EnableStatement() {
    return Match(*this, Seq(Alt(tkENABLE, tkDISABLE), Alt(tkTRIGGER, tkPROCEDURE, tkFUNCTION),
                            Alt(tkALL, R<&P::Name>)));
}

bool P::ExecuteImmediateStatement() {
    return Match(*this, Seq(tkEXECUTE, tkIMMEDIATE, R<&P::ValueExpression>));
}

// --- Procedural statements ---------------------------------------------------------------------------

bool P::DeclareStatement() {
    // The names are read before the kind of declaration is known, so one list serves both forms:
    // DECLARE a, b INTEGER DEFAULT 0 gives both names one type and default. A cursor takes no
    // default, and its query is a single SelectBlock.
    return Match(*this, Seq(tkDECLARE, List(R<&P::UnquotedName>, tkComma),
                            Alt(Seq(R<&P::DataType>, Opt(tkDEFAULT, R<&P::DefaultValue>)),
                                Seq(tkCURSOR, tkFOR, R<&P::SelectBlock>))));
}

bool P::OpenStatement() { return Match(*this, Seq(tkOPEN, R<&P::UnquotedName>)); }

// The direction may be left out but FROM may not, so the shortest form is FETCH FROM c INTO a.
bool P::FetchStatement() {
    return Match(
        *this, Seq(tkFETCH,
                   Opt(Alt(tkCURRENT, tkNEXT, tkPRIOR, tkFIRST, tkLAST,
                           Seq(tkABSOLUTE, R<&P::ValueExpression>), Seq(tkRELATIVE, R<&P::ValueExpression>))),
                   tkFROM, R<&P::UnquotedName>, tkINTO, List(R<&P::UnquotedName>, tkComma)));
}

bool P::CloseStatement() { return Match(*this, Seq(tkCLOSE, R<&P::UnquotedName>)); }

// The value is a SearchCondition, unlike in UpdateItem, so SET x = a = 1 matches: the first equal
// sign is consumed here and the second by ComparisonPredicate.
bool P::SetStatement() {
    return Match(*this, Seq(tkSET, R<&P::Name>, Opt(tkDot, R<&P::Name>), tkEqual,
                            Alt(tkNULL, tkDEFAULT, R<&P::SearchCondition>)));
}

// The value is optional. Queries need the second alternative: ParenthesizedValue can hold a
// SelectBlock, but not a UNION or a query without parentheses.
bool P::ReturnStatement() {
    return Match(*this, Seq(tkRETURN, Opt(Alt(R<&P::SearchCondition>, R<&P::ParenthesizedQuery>))));
}

bool P::LeaveStatement() { return Expect(tkLEAVE); }
bool P::IterateStatement() { return Expect(tkITERATE); }

// ELSEIF is one token and stays within the same statement, so a single END IF closes the whole
// chain. An ELSE followed by a separate IF would need a second END IF.
bool P::IfStatement() {
    return Match(*this, Seq(tkIF, R<&P::SearchCondition>, tkTHEN, R<&P::StatementList>,
                            Rep(tkELSEIF, R<&P::SearchCondition>, tkTHEN, R<&P::StatementList>),
                            Opt(tkELSE, R<&P::StatementList>), tkEND, tkIF));
}

bool P::WhileStatement() {
    return Match(*this, Seq(tkWHILE, R<&P::SearchCondition>, tkDO, R<&P::StatementList>, tkEND, tkWHILE));
}

// The condition comes after the body and is introduced by UNTIL, where WhileStatement reads it
// first.
bool P::RepeatStatement() {
    return Match(*this,
                 Seq(tkREPEAT, R<&P::StatementList>, tkUNTIL, R<&P::SearchCondition>, tkEND, tkREPEAT));
}

// The parentheses are required even without arguments, as in CALL p().
bool P::CallStatement() {
    return Match(*this, Seq(tkCALL, R<&P::Name>, Opt(tkDot, R<&P::Name>), tkLParen,
                            OptList(R<&P::ValueExpression>, tkComma), tkRParen));
}

// Has the form of CallStatement without the keyword; NonJoinQueryPrimary uses it inside
// TABLE(...).
bool P::RoutineCall() {
    return Match(*this, Seq(R<&P::Name>, Opt(tkDot, R<&P::Name>), tkLParen,
                            OptList(R<&P::ValueExpression>, tkComma), tkRParen));
}

// At least one CATCH is required, and each has a condition, but its statements may be left out.
// One END closes the whole statement, without repeating TRY as IF, WHILE and REPEAT repeat their
// keywords.
bool P::TryStatement() {
    return Match(*this, Seq(tkTRY, R<&P::StatementList>,
                            Rep1(tkCATCH, R<&P::SearchCondition>, Opt(R<&P::StatementList>)), tkEND));
}

bool P::SignalStatement() { return Match(*this, Seq(tkSIGNAL, R<&P::ValueExpression>)); }

}  // namespace kr
