// The grammar of data manipulation, transaction, session and procedural statements.
#include "engine/sql/parser/grammar_combinators.h"
#include "engine/sql/parser/sql_parser.h"

namespace kr {

using namespace grammar;
using P = TkrSQLParser;

// --- Data manipulation, transactions and session statements ------------------------------------------

bool P::InsertStatement() {
    return Match(*this, Seq(tkINSERT, tkINTO, &P::Name, Opt(tkDot, &P::Name), &P::InsertSource));
}

bool P::InsertSource() {
    return Match(*this, Alt(Seq(tkDEFAULT, tkVALUES),
                            Seq(Opt(tkLParen, &P::ColumnList, tkRParen), Alt(&P::ValuesClause, &P::QueryExpression))));
}

bool P::ValuesClause() {
    return Match(*this, Seq(tkVALUES, List(Seq(tkLParen, &P::InsertValueList, tkRParen), tkComma)));
}

bool P::InsertValueList() { return Match(*this, List(&P::InsertValue, tkComma)); }
bool P::InsertValue() { return Match(*this, Alt(tkDEFAULT, tkNULL, &P::ValueExpression)); }

bool P::UpdateStatement() {
    return Match(*this, Seq(tkUPDATE, &P::SimpleTableReference, tkSET, &P::UpdateList,
                            Opt(tkWHERE, &P::SearchCondition)));
}

bool P::UpdateList() { return Match(*this, List(&P::UpdateItem, tkComma)); }

bool P::UpdateItem() {
    return Match(*this, Seq(&P::Name, Opt(tkDot, &P::Name), tkEqual, Alt(tkNULL, &P::ValueExpression, tkDEFAULT)));
}

bool P::DeleteStatement() {
    return Match(*this, Seq(tkDELETE, tkFROM, &P::SimpleTableReference, Opt(tkWHERE, &P::SearchCondition)));
}

bool P::AssertStatement() {
    return Match(*this, Seq(tkASSERT, tkTABLE, &P::Name, tkEqual, tkTABLE, &P::Name, Opt(tkIGNORE, tkORDER)));
}

bool P::LogMessageStatement() {
    return Match(*this, Seq(tkLOGMESSAGE, tkLParen, OptList(&P::ValueExpression, tkComma), tkRParen));
}

bool P::StartTransactionStatement() {
    return Match(*this, Seq(tkSTART, tkTRANSACTION, Opt(Alt(tkSERIALIZABLE, tkSNAPSHOT))));
}

bool P::CommitStatement() { return Match(*this, Seq(tkCOMMIT, Opt(tkWORK))); }
bool P::RollbackStatement() { return Match(*this, Seq(tkROLLBACK, Opt(tkWORK))); }

bool P::SetPasswordsStatement() {
    return Match(*this, Seq(tkSET, tkPASSWORDS, Opt(Opt(Alt(tkADD, tkREMOVE)), &P::PasswordList)));
}

bool P::PasswordList() { return Match(*this, List(tkCharacterStringLiteral, tkComma)); }
bool P::UseStatement() { return Match(*this, Seq(tkUSE, Alt(&P::Name, tkDEFAULT_ALIAS))); }

bool P::EnableStatement() {
    return Match(*this, Seq(Alt(tkENABLE, tkDISABLE), Alt(tkTRIGGER, tkPROCEDURE, tkFUNCTION), Alt(tkALL, &P::Name)));
}

bool P::ExecuteImmediateStatement() { return Match(*this, Seq(tkEXECUTE, tkIMMEDIATE, &P::ValueExpression)); }

// --- Procedural statements ---------------------------------------------------------------------------

bool P::DeclareStatement() {
    return Match(*this, Seq(tkDECLARE, List(&P::UnquotedName, tkComma),
                            Alt(Seq(&P::DataType, Opt(tkDEFAULT, &P::DefaultValue)),
                                Seq(tkCURSOR, tkFOR, &P::QuerySpecification))));
}

bool P::OpenStatement() { return Match(*this, Seq(tkOPEN, &P::UnquotedName)); }

bool P::FetchStatement() {
    return Match(*this, Seq(tkFETCH,
                            Opt(Alt(tkCURRENT, tkNEXT, tkPRIOR, tkFIRST, tkLAST, Seq(tkABSOLUTE, &P::ValueExpression),
                                    Seq(tkRELATIVE, &P::ValueExpression))),
                            tkFROM, &P::UnquotedName, tkINTO, List(&P::UnquotedName, tkComma)));
}

bool P::CloseStatement() { return Match(*this, Seq(tkCLOSE, &P::UnquotedName)); }

bool P::SetStatement() {
    return Match(*this, Seq(tkSET, &P::Name, Opt(tkDot, &P::Name), tkEqual,
                            Alt(tkNULL, tkDEFAULT, &P::SearchCondition)));
}

bool P::ReturnStatement() {
    return Match(*this, Seq(tkRETURN, Opt(Alt(&P::SearchCondition, &P::ParenthesizedQuery))));
}

bool P::LeaveStatement() { return Expect(tkLEAVE); }
bool P::IterateStatement() { return Expect(tkITERATE); }

bool P::IfStatement() {
    return Match(*this, Seq(tkIF, &P::SearchCondition, tkTHEN, &P::StatementList,
                            Rep(tkELSEIF, &P::SearchCondition, tkTHEN, &P::StatementList),
                            Opt(tkELSE, &P::StatementList), tkEND, tkIF));
}

bool P::WhileStatement() {
    return Match(*this, Seq(tkWHILE, &P::SearchCondition, tkDO, &P::StatementList, tkEND, tkWHILE));
}

bool P::RepeatStatement() {
    return Match(*this, Seq(tkREPEAT, &P::StatementList, tkUNTIL, &P::SearchCondition, tkEND, tkREPEAT));
}

bool P::CallStatement() {
    return Match(*this, Seq(tkCALL, &P::Name, Opt(tkDot, &P::Name), tkLParen, OptList(&P::ValueExpression, tkComma),
                            tkRParen));
}

bool P::RoutineCall() {
    return Match(*this, Seq(&P::Name, Opt(tkDot, &P::Name), tkLParen, OptList(&P::ValueExpression, tkComma),
                            tkRParen));
}

bool P::TryStatement() {
    return Match(*this, Seq(tkTRY, &P::StatementList, Rep1(tkCATCH, &P::SearchCondition, Opt(&P::StatementList)),
                            tkEND));
}

bool P::SignalStatement() { return Match(*this, Seq(tkSIGNAL, &P::ValueExpression)); }

}  // namespace kr
