// The grammar of data definition: CREATE, ALTER and DROP of tables, indexes, aliases, assemblies,
// routines, triggers and views; constraints, default values and data types.
#include "engine/sql/parser/grammar_combinators.h"
#include "engine/sql/parser/sql_parser.h"

namespace kr {

using namespace grammar;
using P = TkrSQLParser;

namespace {
constexpr TkrSqlTokenKind kString = tkCharacterStringLiteral;
constexpr TkrSqlTokenKind kUInt = tkUnsignedIntegerLiteral;
}  // namespace

// --- Tables, indexes, aliases and assemblies ---------------------------------------------------------

bool P::CreateStatement() {
    return Match(*this, Seq(tkCREATE, Alt(Seq(Opt(tkOR, tkALTER),
                                              Alt(&P::CreateFunction, &P::CreateProcedure, &P::CreateTrigger)),
                                          Alt(&P::CreateIndex, &P::CreateTable, &P::CreateView, &P::CreateAssembly,
                                              &P::CreateAlias))));
}

bool P::CreateTable() {
    return Match(*this, Seq(Opt(Alt(tkGLOBAL, tkLOCAL), tkTEMPORARY), tkTABLE, &P::Name, Opt(tkDot, &P::Name),
                            Alt(&P::TableBody, &P::TableAsQuery)));
}

bool P::TableBody() {
    return Match(*this, Seq(Opt(tkDESCRIPTION, kString),
                            Opt(Alt(tkBLOCKSIZE, Seq(tkBLOCK, Opt(tkSIZE))), kUInt),
                            Opt(Alt(tkINITIALSIZE, Seq(tkINITIAL, Opt(tkSIZE))), kUInt),
                            Opt(Alt(tkGROWSIZE, Seq(tkGROW, Opt(tkSIZE))), kUInt),
                            Opt(tkSTORAGE, Opt(tkENGINE), kString),
                            Opt(tkENCRYPTION, Opt(tkENGINE), kString, Opt(tkENCRYPT, tkWITH, kString)),
                            Opt(tkDEFAULT, &P::CharacterSetSpecification),
                            Opt(tkDEFAULT, Alt(Seq(tkCOLLATION, kString), Seq(tkLOCALE, kUInt)), &P::CompareOptions),
                            tkLParen, List(&P::TableItem, tkComma), tkRParen));
}

bool P::TableAsQuery() {
    return Match(*this, Seq(Opt(tkLParen, &P::ColumnList, tkRParen), tkAS, tkLParen, &P::QuerySpecification,
                            tkRParen, tkWITH, Opt(tkNO), tkDATA));
}

bool P::TableItem() {
    return Match(*this, Alt(&P::ColumnDefinition, &P::TableConstraint, Seq(tkLIKE, &P::Name, Opt(tkDot, &P::Name))));
}

bool P::ColumnDefinition() {
    return Match(*this, Seq(&P::ColumnName, &P::DataType, Opt(tkDEFAULT, &P::DefaultValue), Opt(tkNOT, tkNULL),
                            Rep(Opt(tkCONSTRAINT, &P::Name),
                                Alt(Seq(tkPRIMARY, tkKEY), tkUNIQUE, Seq(tkCHECK, tkLParen, &P::SearchCondition, tkRParen))),
                            Opt(Opt(tkCONSTRAINT, &P::Name), tkREFERENCES, &P::Name,
                                Opt(tkLParen, &P::ColumnName, tkRParen), &P::ReferentialActions),
                            Opt(tkDESCRIPTION, kString)));
}

bool P::DefaultValue() {
    return Match(*this, Alt(tkNULL, &P::DefaultLiteral, tkEMPTY, tkCURRENT_DATE, tkCURRENT_TIME, tkLOCALTIME,
                            tkCURRENT_TIMESTAMP, tkCURRENT_DATETIME, tkLOCALTIMESTAMP, tkNEWGUID, tkCURRENT_USER,
                            tkUSER, tkSESSION_USER));
}

bool P::TableConstraint() {
    return Match(*this, Seq(Opt(tkCONSTRAINT, &P::Name), Alt(&P::PrimaryKeyConstraint, &P::UniqueConstraint,
                                                             &P::ForeignKeyConstraint, &P::CheckConstraint)));
}

bool P::PrimaryKeyConstraint() { return Match(*this, Seq(tkPRIMARY, tkKEY, &P::ColumnNameList)); }
bool P::UniqueConstraint() { return Match(*this, Seq(tkUNIQUE, &P::ColumnNameList)); }

bool P::ForeignKeyConstraint() {
    return Match(*this, Seq(tkFOREIGN, tkKEY, &P::ColumnNameList, tkREFERENCES, &P::Name,
                            Opt(&P::ReferencedColumns), &P::ReferentialActions));
}

bool P::CheckConstraint() { return Match(*this, Seq(tkCHECK, tkLParen, &P::SearchCondition, tkRParen)); }

bool P::ColumnNameList() {
    return Match(*this, Seq(tkLParen, List(&P::ColumnName, tkComma), tkRParen));
}

bool P::ReferencedColumns() {
    return Match(*this, Seq(tkLParen, List(&P::ColumnName, tkComma), tkRParen));
}

bool P::ReferentialActions() {
    return Match(*this, Rep(tkON, Alt(Seq(tkUPDATE, &P::ReferentialAction), Seq(tkDELETE, &P::ReferentialAction))));
}

bool P::ReferentialAction() {
    return Match(*this, Alt(tkCASCADE, tkRESTRICT, Seq(tkSET, tkNULL), Seq(tkSET, tkDEFAULT)));
}

bool P::CharacterSetSpecification() {
    return Match(*this, Alt(Seq(tkCHARACTER, tkSET, kString), Seq(tkCODEPAGE, kUInt)));
}

bool P::DataType() {
    return Match(*this, Alt(&P::NumericType, &P::StringType, &P::DateTimeType, Alt(tkBOOL, tkBOOLEAN),
                            &P::BinaryType, Alt(tkRECREV, tkGUID)));
}

bool P::NumericType() {
    return Match(*this, Alt(tkTINYINT, tkBYTE, tkWORD, tkDWORD, tkINT, tkINTEGER, tkSMALLINT, tkSHORTINT,
                            tkLARGEINT, tkBIGINT,
                            Seq(tkAUTOINC, Opt(tkLParen, kUInt, Opt(tkComma, kUInt), tkRParen)),      // 10
                            Seq(tkFLOAT, &P::FloatPrecision), tkREAL, Seq(tkDOUBLE, tkPRECISION),   // 11 - 13
                            tkEXTENDED, tkMONEY,                                                    // 14, 15
                            Seq(Alt(tkNUMERIC, tkDECIMAL, tkDEC), &P::NumericPrecision),            // 16
                            Seq(tkBCD, &P::NumericPrecision), Seq(tkFMTBCD, &P::NumericPrecision)));
}

bool P::FloatPrecision() { return Match(*this, Opt(tkLParen, kUInt, tkRParen)); }
bool P::NumericPrecision() { return Match(*this, Opt(tkLParen, kUInt, Opt(tkComma, kUInt), tkRParen)); }

bool P::StringType() {
    return Match(*this, Seq(Alt(&P::CharacterType, &P::NationalCharacterType), Opt(&P::CollationSpecification)));
}

bool P::CharacterType() {
    const auto lob = &P::LargeObjectLength;
    return Match(*this, Seq(Alt(Seq(tkTEXT, lob),                                                   // 0
                                Seq(tkCHARACTER, tkLARGE, tkOBJECT, lob),                           // 1
                                Seq(tkCHAR, tkLARGE, tkOBJECT, lob),                                // 2
                                Seq(tkCLOB, lob),                                                   // 3
                                Seq(tkSHORTSTRING, &P::CharLength),                                 // 4
                                Seq(Alt(Seq(tkCHAR, Opt(tkVARYING)), Seq(tkCHARACTER, Opt(tkVARYING)),
                                        tkVARCHAR),
                                    &P::CharLength),                                                // 5
                                tkSINGLECHAR,                                                       // 6
                                Seq(tkNULLSTRING, &P::CharLength)),                                 // 7
                            Opt(&P::CharacterSetSpecification)));
}

// The LARGE OBJECT forms (codes 2 and 3) are tried before the short forms (code 0), so that they match
// whole; every alternative keeps its code.
bool P::NationalCharacterType() {
    const auto lob = &P::LargeObjectLength;
    return Match(*this, AltCoded<2, 3, 0, 1, 4, 5>(
                            Seq(tkNATIONAL, tkCHARACTER, tkLARGE, tkOBJECT, lob),
                            Seq(tkNCHAR, tkLARGE, tkOBJECT, lob),
                            Seq(Alt(Seq(tkNCHAR, Opt(tkVARYING)), tkNVARCHAR,
                                    Seq(tkNATIONAL, Alt(tkCHARACTER, tkCHAR), Opt(tkVARYING))),
                                &P::CharLength),
                            Seq(tkNTEXT, lob),
                            Seq(tkNCLOB, lob),
                            tkNSINGLECHAR));
}

bool P::CharLength() { return Match(*this, Opt(tkLParen, kUInt, tkRParen)); }
bool P::LargeObjectLength() { return Match(*this, Opt(tkLParen, kUInt, tkRParen)); }
bool P::DateTimeType() { return Match(*this, Alt(tkDATE, tkTIME, Alt(tkDATETIME, tkTIMESTAMP))); }

bool P::BinaryType() {
    const auto lob = &P::LargeObjectLength;
    return Match(*this, Alt(Seq(tkBLOB, lob), Seq(tkBINARY, tkLARGE, tkOBJECT, lob), Seq(tkIMAGE, lob),
                            Seq(tkBYTEARRAY, &P::ByteArraySize)));
}

bool P::ByteArraySize() { return Match(*this, Seq(tkLParen, kUInt, tkRParen)); }

bool P::CreateIndex() {
    return Match(*this, Seq(Opt(Alt(tkUNIQUE, tkPRIMARY)), tkINDEX, &P::Name, tkON, &P::Name, Opt(tkDot, &P::Name),
                            tkLParen, List(&P::IndexColumn, tkComma), tkRParen));
}

bool P::IndexColumn() { return Match(*this, Seq(&P::ColumnName, &P::SortSpecification)); }
bool P::CreateAlias() { return Match(*this, Seq(tkALIAS, &P::Name, tkFROM, &P::AliasPath)); }
bool P::AliasPath() { return Match(*this, Alt(Seq(kString, Opt(tkENFORCE)), tkMEMORY)); }

bool P::CreateAssembly() {
    return Match(*this, Seq(Opt(Alt(tkSCRIPT, tkNET)), tkASSEMBLY, &P::Name, Opt(tkAUTHORIZATION, &P::Name),
                            tkFROM, kString));
}

bool P::AlterStatement() {
    return Match(*this, Seq(tkALTER, Alt(&P::AlterTable, &P::AlterAlias, &P::AlterSystemPassword)));
}

bool P::AlterTable() {
    return Match(*this, Seq(tkTABLE, &P::Name, Opt(tkDot, &P::Name), &P::TableAlteration));
}

bool P::TableAlteration() {
    return Match(*this,
                 Alt(Seq(tkADD, Alt(Seq(Opt(tkCOLUMN), &P::ColumnDefinition), &P::TableConstraint)),       // 0
                     Seq(tkALTER, Opt(tkCOLUMN), &P::ColumnName, &P::ColumnAlteration),                    // 1
                     Seq(tkDROP, Alt(Seq(Opt(tkCOLUMN, &P::IfExists), &P::ColumnName, Opt(tkRESTRICT)),    // 2
                                     Seq(tkCONSTRAINT, &P::IfExists, &P::Name, Opt(tkRESTRICT)))),
                     Seq(tkSET, tkDESCRIPTION, kString),                                                   // 3
                     Seq(tkRENAME, Opt(tkTO), &P::Name, Alt(tkIGNORE, tkRESTRICT))));                      // 4
}

bool P::ColumnAlteration() {
    return Match(*this, Alt(Seq(tkSET, tkDEFAULT, &P::DefaultValue),                                    // 0
                            Seq(tkDROP, Alt(tkDEFAULT, Seq(tkCONSTRAINT, tkNOT, tkNULL))),              // 1
                            Seq(tkADD, tkCONSTRAINT, tkNOT, tkNULL),                                    // 2
                            Seq(tkSET, tkDESCRIPTION, kString),                                         // 3
                            Seq(tkCAST, Opt(tkAS), &P::DataType, Alt(tkIGNORE, tkRESTRICT), &P::WithBestFit),
                            Seq(tkRENAME, Opt(tkTO), &P::Name, Alt(tkIGNORE, tkRESTRICT))));            // 5
}

bool P::WithBestFit() { return Match(*this, Opt(tkWITH, tkBESTFIT)); }

bool P::AlterAlias() {
    return Match(*this, Seq(tkALIAS, &P::Name, tkSET,
                            Alt(Seq(tkPATH, tkTO, &P::AliasPath), Seq(tkNAME, tkTO, &P::Name))));
}

bool P::AlterSystemPassword() {
    return Match(*this, Seq(tkSYSTEMPASSWORD, tkTO, kString, Opt(tkENCRYPTION, Opt(tkENGINE), kString)));
}

bool P::DropStatement() {
    return Match(*this, Seq(tkDROP, Alt(Seq(tkTABLE, &P::IfExists, &P::Name, Opt(tkDot, &P::Name), Opt(tkRESTRICT)),            // 0
                                        Seq(tkINDEX, &P::IfExists, &P::Name, tkDot, &P::Name,              // 1
                                            Opt(tkDot, &P::Name)),
                                        &P::DropRoutine,                                                   // 2
                                        Seq(tkTRIGGER, &P::IfExists, &P::Name, Opt(tkDot, &P::Name)),                           // 3
                                        Seq(tkVIEW, &P::IfExists, &P::Name, Opt(tkDot, &P::Name), Opt(tkRESTRICT)),             // 4
                                        Seq(tkASSEMBLY, &P::IfExists, &P::Name),                           // 5
                                        Seq(tkALIAS, &P::IfExists, &P::Name))));                           // 6
}

bool P::DropRoutine() {
    return Match(*this, Seq(Alt(tkROUTINE, tkPROCEDURE, tkFUNCTION), &P::IfExists, &P::Name, Opt(tkDot, &P::Name),
                            Opt(tkRESTRICT), Opt(tkNORESTRICT)));
}

bool P::IfExists() { return Match(*this, Opt(tkIF, tkEXISTS)); }

// --- Routines, triggers and views --------------------------------------------------------------------

bool P::CreateFunction() {
    return Match(*this, Seq(tkFUNCTION, &P::Name, Opt(tkDot, &P::Name), tkLParen,
                            OptList(Seq(&P::Name, Opt(tkAS), &P::DataType), tkComma), tkRParen,
                            tkRETURNS, Alt(&P::DataType, tkTABLE), &P::RoutineCharacteristics,
                            Opt(tkDESCRIPTION, kString), Opt(tkAS), &P::FunctionBody));
}

bool P::CreateProcedure() {
    return Match(*this, Seq(tkPROCEDURE, &P::Name, Opt(tkDot, &P::Name), tkLParen,
                            OptList(Seq(&P::ParameterMode, &P::Name, &P::DataType), tkComma), tkRParen,
                            &P::RoutineCharacteristics, Opt(tkDESCRIPTION, kString), Opt(tkAS), &P::ProcedureBody));
}

bool P::CreateTrigger() {
    return Match(*this, Seq(tkTRIGGER, &P::Name, Opt(tkDot, &P::Name), Alt(tkBEFORE, tkAFTER),
                            List(Alt(tkINSERT, Seq(tkUPDATE, Opt(tkOF, &P::ColumnList)), tkDELETE), tkComma),
                            tkON, &P::Name,
                            Opt(tkREFERENCING, Rep1(Alt(Seq(tkOLD, Opt(tkROW), Opt(tkAS), &P::Name),
                                                        Seq(tkNEW, Opt(tkROW), Opt(tkAS), &P::Name)))),
                            Opt(tkDESCRIPTION, kString), Opt(tkAS), Opt(tkFOR, tkEACH, tkROW),
                            Opt(tkWHEN, tkLParen, &P::SearchCondition, tkRParen), &P::RoutineStatement));
}

bool P::CreateView() {
    return Match(*this, Seq(tkVIEW, &P::Name, Opt(tkDot, &P::Name), Opt(tkLParen, &P::ColumnList, tkRParen),
                            Opt(tkDESCRIPTION, kString), tkAS, &P::QueryExpression));
}

bool P::ParameterMode() { return Match(*this, Opt(Alt(tkIN, tkOUT, tkINOUT))); }
bool P::RoutineCharacteristics() { return Match(*this, Rep(&P::RoutineCharacteristic)); }

bool P::RoutineCharacteristic() {
    return Match(*this, Alt(&P::LanguageClause, &P::DeterministicClause, &P::SqlDataAccess, &P::NullCallClause));
}

bool P::LanguageClause() { return Match(*this, Seq(tkLANGUAGE, Alt(tkSQL, tkCLR))); }
bool P::DeterministicClause() { return Match(*this, Seq(Opt(tkNOT), tkDETERMINISTIC)); }

bool P::SqlDataAccess() {
    return Match(*this, Alt(Seq(tkNO, tkSQL), Seq(tkCONTAINS, tkSQL), Seq(tkREADS, tkSQL, tkDATA),
                            Seq(tkMODIFIES, tkSQL, tkDATA)));
}

bool P::NullCallClause() {
    return Match(*this, Alt(Seq(tkRETURNS, tkNULL, tkON, tkNULL, tkINPUT), Seq(tkCALLED, tkON, tkNULL, tkINPUT)));
}

bool P::FunctionBody() {
    return Match(*this, Alt(&P::CompoundStatement,
                            Seq(tkRETURN, Alt(&P::ParenthesizedSelect, &P::SearchCondition)),
                            Seq(tkEXTERNAL, &P::ExternalName)));
}

bool P::ProcedureBody() {
    return Match(*this, Alt(&P::RoutineStatement, Seq(tkEXTERNAL, &P::ExternalName)));
}

bool P::ExternalName() {
    return Match(*this, Opt(tkNAME, &P::Name, Opt(tkDot, &P::Name, Opt(tkDot, &P::Name))));
}

}  // namespace kr
