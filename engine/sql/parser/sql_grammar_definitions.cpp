// The grammar of data definition: CREATE, ALTER and DROP of tables, indexes, aliases, assemblies,
// routines, triggers and views; constraints, default values and data types.
#include "engine/sql/parser/grammar_combinators.h"
#include "engine/sql/parser/sql_parser.h"

namespace kr {

using namespace grammar;
using P = TkrSQLParser;

namespace {
// Recognizes data definition statements by running, in each production, one grammar expression
// through Match; success or failure is the bool result, and details go into the parser's code
// list. CreateStatement, AlterStatement and DropStatement lead down to the shared clauses for
// names, types, constraints and bodies. Choice is ordered and final: once an alternative or
// optional part has matched, a later failure fails the enclosing sequence instead of trying the
// next alternative. A failing sequence gives back its tokens and codes. Alt numbers follow
// position, so inserting or reordering alternatives changes the codes written for the others.
constexpr TkrSqlTokenKind kString = tkCharacterStringLiteral;
// Must stay an enumeration value: Element turns only enumerations into token tests, so a plain int
// constant could not be run as an element.
constexpr TkrSqlTokenKind kUInt = tkUnsignedIntegerLiteral;
}  // namespace

// --- Tables, indexes, aliases and assemblies ---------------------------------------------------------

bool P::CreateStatement() {
    // OR ALTER belongs to the first branch alone, so it is accepted before a function, procedure
    // or trigger but not before a table. CREATE OR ALTER TRIGGER begins with codes 0 1 2; CREATE
    // TABLE first fails the routine branch, which gives its codes back, and then begins with 1 1.
    return Match(*this,
                 Seq(tkCREATE, Alt(Seq(Opt(tkOR, tkALTER), Alt(R<&P::CreateFunction>, R<&P::CreateProcedure>,
                                                               R<&P::CreateTrigger>)),
                                   Alt(R<&P::CreateIndex>, R<&P::CreateTable>, R<&P::CreateView>,
                                       R<&P::CreateAssembly>, R<&P::CreateAlias>))));
}

bool P::CreateTable() {
    // GLOBAL or LOCAL and TEMPORARY form one optional sequence, so neither half is accepted alone.
    // LOCAL TEMPORARY writes 1 1, a plain table 0. Both bodies can begin with a parenthesis: for
    // "(a, b) AS (...)" TableBody fails at the comma, where a data type is due, and TableAsQuery
    // restarts from the parenthesis.
    return Match(*this, Seq(Opt(Alt(tkGLOBAL, tkLOCAL), tkTEMPORARY), tkTABLE, R<&P::Name>,
                            Opt(tkDot, R<&P::Name>), Alt(R<&P::TableBody>, R<&P::TableAsQuery>)));
}

// The eight options come in this fixed order, and each absent one still writes 0, so a table
// without options has eight zeros before the codes of its item list.
bool P::TableBody() {
    // BLOCKSIZE 4 writes 1 0, BLOCK 4 writes 1 1 0 and BLOCK SIZE 4 writes 1 1 1. DEFAULT opens
    // two options: before COLLATION or LOCALE the character set option fails, gives DEFAULT back
    // with code 0, and the next option reads it again.
    return Match(
        *this,
        Seq(Opt(tkDESCRIPTION, kString), Opt(Alt(tkBLOCKSIZE, Seq(tkBLOCK, Opt(tkSIZE))), kUInt),
            Opt(Alt(tkINITIALSIZE, Seq(tkINITIAL, Opt(tkSIZE))), kUInt),
            Opt(Alt(tkGROWSIZE, Seq(tkGROW, Opt(tkSIZE))), kUInt), Opt(tkSTORAGE, Opt(tkENGINE), kString),
            Opt(tkENCRYPTION, Opt(tkENGINE), kString, Opt(tkENCRYPT, tkWITH, kString)),
            Opt(tkDEFAULT, R<&P::CharacterSetClause>),
            Opt(tkDEFAULT, Alt(Seq(tkCOLLATION, kString), Seq(tkLOCALE, kUInt)), R<&P::CompareOptions>),
            tkLParen, List(R<&P::TableItem>, tkComma), tkRParen));
}

bool P::TableAsQuery() {
    // WITH DATA or WITH NO DATA is mandatory, ending the codes with 0 or 1. The query must stand
    // in parentheses; the column list before AS may be left out.
    return Match(*this, Seq(Opt(tkLParen, R<&P::ColumnList>, tkRParen), tkAS, tkLParen, R<&P::SelectBlock>,
                            tkRParen, tkWITH, Opt(tkNO), tkDATA));
}

bool P::TableItem() {
    return Match(*this, Alt(R<&P::ColumnDefinition>, R<&P::TableConstraint>,
                            Seq(tkLIKE, R<&P::Name>, Opt(tkDot, R<&P::Name>))));
}

// The clause order is fixed: DEFAULT, then NOT NULL, then constraints, so NOT NULL after PRIMARY
// KEY is not accepted. At most one REFERENCES clause follows the repeated constraints.
bool P::ColumnDefinition() {
    // For "CONSTRAINT c REFERENCES t" the repetition reads the constraint name, fails at
    // REFERENCES and gives both tokens back, so that the reference clause can read the name
    // itself. PRIMARY KEY UNIQUE without names writes 1 0 0, 1 0 1 and a closing 0.
    return Match(*this, Seq(R<&P::ColumnName>, R<&P::DataType>, Opt(tkDEFAULT, R<&P::DefaultValue>),
                            Opt(tkNOT, tkNULL),
                            Rep(Opt(tkCONSTRAINT, R<&P::Name>),
                                Alt(Seq(tkPRIMARY, tkKEY), tkUNIQUE,
                                    Seq(tkCHECK, tkLParen, R<&P::SearchCondition>, tkRParen))),
                            Opt(Opt(tkCONSTRAINT, R<&P::Name>), tkREFERENCES, R<&P::Name>,
                                Opt(tkLParen, R<&P::ColumnName>, tkRParen), R<&P::ReferentialActions>),
                            Opt(tkDESCRIPTION, kString)));
}

bool P::DefaultValue() {
    // Codes run from 0 for NULL to 12 for SESSION_USER, with 1 followed by whatever DefaultLiteral
    // writes. ColumnAlteration uses the same production for SET DEFAULT.
    return Match(*this, Alt(tkNULL, R<&P::DefaultLiteral>, tkEMPTY, tkCURRENT_DATE, tkCURRENT_TIME,
                            tkLOCALTIME, tkCURRENT_TIMESTAMP, tkCURRENT_DATETIME, tkLOCALTIMESTAMP, tkNEWGUID,
                            tkCURRENT_USER, tkUSER, tkSESSION_USER));
}

bool P::TableConstraint() {
    return Match(
        *this, Seq(Opt(tkCONSTRAINT, R<&P::Name>), Alt(R<&P::PrimaryKeyConstraint>, R<&P::UniqueConstraint>,
                                                       R<&P::ForeignKeyConstraint>, R<&P::CheckConstraint>)));
}

bool P::PrimaryKeyConstraint() { return Match(*this, Seq(tkPRIMARY, tkKEY, R<&P::ColumnNameList>)); }
bool P::UniqueConstraint() { return Match(*this, Seq(tkUNIQUE, R<&P::ColumnNameList>)); }

bool P::ForeignKeyConstraint() {
    // The lengths of the two column lists are not compared here, and the referenced table is a
    // single name with no dotted form. Without ReferencedColumns a 0 is written in its place.
    return Match(*this, Seq(tkFOREIGN, tkKEY, R<&P::ColumnNameList>, tkREFERENCES, R<&P::Name>,
                            Opt(R<&P::ReferencedColumns>), R<&P::ReferentialActions>));
}

bool P::CheckConstraint() { return Match(*this, Seq(tkCHECK, tkLParen, R<&P::SearchCondition>, tkRParen)); }

// At least one column is needed. Around the codes of the names, (a, b) writes 1 for a, 2 1 for b,
// then 0 0.
bool P::ColumnNameList() { return Match(*this, Seq(tkLParen, List(R<&P::ColumnName>, tkComma), tkRParen)); }

bool P::ReferencedColumns() {
    return Match(*this, Seq(tkLParen, List(R<&P::ColumnName>, tkComma), tkRParen));
}

bool P::ReferentialActions() {
    // Matches even with no ON clause, writing just 0. Order and repetition are left open: ON
    // DELETE CASCADE ON UPDATE SET NULL writes 1 1 0, 1 0 2, 0.
    return Match(*this, Rep(tkON, Alt(Seq(tkUPDATE, R<&P::ReferentialAction>),
                                      Seq(tkDELETE, R<&P::ReferentialAction>))));
}

bool P::ReferentialAction() {
    // The last two alternatives share SET: for SET DEFAULT the third fails at DEFAULT and returns
    // to SET, and the fourth then matches with code 3.
    return Match(*this, Alt(tkCASCADE, tkRESTRICT, Seq(tkSET, tkNULL), Seq(tkSET, tkDEFAULT)));
}

bool P::CharacterSetClause() {
    return Match(*this, Alt(Seq(tkCHARACTER, tkSET, kString), Seq(tkCODEPAGE, kUInt)));
}

bool P::DataType() {
    // The nested choices keep six outer family numbers and put the spelling in a second code:
    // BOOLEAN writes 3 1, GUID 5 1, INTEGER 0 5.
    return Match(*this, Alt(R<&P::NumericType>, R<&P::StringType>, R<&P::DateTimeType>,
                            Alt(tkBOOL, tkBOOLEAN), R<&P::BinaryType>, Alt(tkRECREV, tkGUID)));
}

bool P::NumericType() {
    // The spellings NUMERIC, DECIMAL and DEC share code 16 and differ in the next one, so
    // DECIMAL(10, 2) writes 16 1 1 1. BCD and FMTBCD take 17 and 18.
    return Match(*this,
                 Alt(tkTINYINT, tkBYTE, tkWORD, tkDWORD, tkINT, tkINTEGER, tkSMALLINT, tkSHORTINT, tkLARGEINT,
                     tkBIGINT, Seq(tkAUTOINC, Opt(tkLParen, kUInt, Opt(tkComma, kUInt), tkRParen)),  // 10
                     Seq(tkFLOAT, R<&P::FloatPrecision>), tkREAL, Seq(tkDOUBLE, tkPRECISION),  // 11 - 13
                     tkEXTENDED, tkMONEY,                                                      // 14, 15
                     Seq(Alt(tkNUMERIC, tkDECIMAL, tkDEC), R<&P::NumericPrecision>),           // 16
                     Seq(tkBCD, R<&P::NumericPrecision>), Seq(tkFMTBCD, R<&P::NumericPrecision>)));
}

// With a malformed length such as "(x)" the option gives the parenthesis back and still matches
// with 0; the failure then shows in whatever the caller expects next. The number's range is not
// checked.
bool P::FloatPrecision() { return Match(*this, Opt(tkLParen, kUInt, tkRParen)); }
// No parentheses write 0, (10) writes 1 0 and (10, 2) writes 1 1.
bool P::NumericPrecision() { return Match(*this, Opt(tkLParen, kUInt, Opt(tkComma, kUInt), tkRParen)); }

bool P::StringType() {
    return Match(*this,
                 Seq(Alt(R<&P::CharacterType>, R<&P::NationalCharacterType>), Opt(R<&P::CollateClause>)));
}

bool P::CharacterType() {
    const auto lob = R<&P::LargeObjectLength>;
    // The LARGE OBJECT forms must stay ahead of alternative 5, which would match CHAR alone and
    // leave LARGE unread. VARCHAR(20) writes 5 2 1 0 and CHAR VARYING(20) writes 5 0 1 1 0, the
    // last 0 being the absent character set.
    return Match(*this,
                 Seq(Alt(Seq(tkTEXT, lob),                          // 0
                         Seq(tkCHARACTER, tkLARGE, tkOBJECT, lob),  // 1
                         Seq(tkCHAR, tkLARGE, tkOBJECT, lob),       // 2
                         Seq(tkCLOB, lob),                          // 3
                         Seq(tkSHORTSTRING, R<&P::CharLength>),     // 4
                         Seq(Alt(Seq(tkCHAR, Opt(tkVARYING)), Seq(tkCHARACTER, Opt(tkVARYING)), tkVARCHAR),
                             R<&P::CharLength>),                 // 5
                         tkSINGLECHAR,                           // 6
                         Seq(tkNULLSTRING, R<&P::CharLength>)),  // 7
                     Opt(R<&P::CharacterSetClause>)));
}

// The LARGE OBJECT forms (codes 2 and 3) are tried before the short forms (code 0), so that they match
// whole; every alternative keeps its code.
bool P::NationalCharacterType() {
    const auto lob = R<&P::LargeObjectLength>;
    // The code list pairs with the alternatives by position, and only its length is checked at
    // compile time, so move a code together with its alternative. NCHAR VARYING(10) fails the
    // first two and writes 0 0 1 1 through the third.
    return Match(
        *this, AltCoded<2, 3, 0, 1, 4, 5>(Seq(tkNATIONAL, tkCHARACTER, tkLARGE, tkOBJECT, lob),
                                          Seq(tkNCHAR, tkLARGE, tkOBJECT, lob),
                                          Seq(Alt(Seq(tkNCHAR, Opt(tkVARYING)), tkNVARCHAR,
                                                  Seq(tkNATIONAL, Alt(tkCHARACTER, tkCHAR), Opt(tkVARYING))),
                                              R<&P::CharLength>),
                                          Seq(tkNTEXT, lob), Seq(tkNCLOB, lob), tkNSINGLECHAR));
}

bool P::CharLength() { return Match(*this, Opt(tkLParen, kUInt, tkRParen)); }
bool P::LargeObjectLength() { return Match(*this, Opt(tkLParen, kUInt, tkRParen)); }
// DATETIME and TIMESTAMP share outer code 2, followed by 0 or 1.
bool P::DateTimeType() { return Match(*this, Alt(tkDATE, tkTIME, Alt(tkDATETIME, tkTIMESTAMP))); }

bool P::BinaryType() {
    const auto lob = R<&P::LargeObjectLength>;
    return Match(*this, Alt(Seq(tkBLOB, lob), Seq(tkBINARY, tkLARGE, tkOBJECT, lob), Seq(tkIMAGE, lob),
                            Seq(tkBYTEARRAY, R<&P::ByteArraySize>)));
}

// Unlike the other lengths this one is not optional, so BYTEARRAY without a size fails BinaryType.
bool P::ByteArraySize() { return Match(*this, Seq(tkLParen, kUInt, tkRParen)); }

bool P::CreateIndex() {
    return Match(*this, Seq(Opt(Alt(tkUNIQUE, tkPRIMARY)), tkINDEX, R<&P::Name>, tkON, R<&P::Name>,
                            Opt(tkDot, R<&P::Name>), tkLParen, List(R<&P::IndexColumn>, tkComma), tkRParen));
}

// The direction is not wrapped in Opt, so SortDirection itself decides whether it may be left out.
bool P::IndexColumn() { return Match(*this, Seq(R<&P::ColumnName>, R<&P::SortDirection>)); }
bool P::CreateAlias() { return Match(*this, Seq(tkALIAS, R<&P::Name>, tkFROM, R<&P::AliasPath>)); }
// A path string writes 0 0, with ENFORCE 0 1, and MEMORY writes 1. Creating an alias and changing
// its path share this rule.
bool P::AliasPath() { return Match(*this, Alt(Seq(kString, Opt(tkENFORCE)), tkMEMORY)); }

bool P::CreateAssembly() {
    return Match(*this, Seq(Opt(Alt(tkSCRIPT, tkNET)), tkASSEMBLY, R<&P::Name>,
                            Opt(tkAUTHORIZATION, R<&P::Name>), tkFROM, kString));
}

bool P::AlterStatement() {
    return Match(*this, Seq(tkALTER, Alt(R<&P::AlterTable>, R<&P::AlterAlias>, R<&P::AlterSystemPassword>)));
}

bool P::AlterTable() {
    // One statement carries exactly one alteration; there is no list of them.
    return Match(*this, Seq(tkTABLE, R<&P::Name>, Opt(tkDot, R<&P::Name>), R<&P::TableAlteration>));
}

bool P::TableAlteration() {
    // ADD tries a column definition before a table constraint. In DROP, IF EXISTS for a column is
    // accepted only after the word COLUMN, since both sit in one option: DROP COLUMN IF EXISTS a
    // begins 2 0 1 1, DROP a begins 2 0 0. RENAME must end in IGNORE or RESTRICT.
    return Match(
        *this,
        Alt(Seq(tkADD, Alt(Seq(Opt(tkCOLUMN), R<&P::ColumnDefinition>), R<&P::TableConstraint>)),     // 0
            Seq(tkALTER, Opt(tkCOLUMN), R<&P::ColumnName>, R<&P::ColumnAlteration>),                  // 1
            Seq(tkDROP, Alt(Seq(Opt(tkCOLUMN, R<&P::IfExists>), R<&P::ColumnName>, Opt(tkRESTRICT)),  // 2
                            Seq(tkCONSTRAINT, R<&P::IfExists>, R<&P::Name>, Opt(tkRESTRICT)))),
            Seq(tkSET, tkDESCRIPTION, kString),                                  // 3
            Seq(tkRENAME, Opt(tkTO), R<&P::Name>, Alt(tkIGNORE, tkRESTRICT))));  // 4
}

bool P::ColumnAlteration() {
    // SET opens alternatives 0 and 3, so SET DESCRIPTION fails the first at DESCRIPTION and is
    // read again later. CAST AS INTEGER RESTRICT writes 4 1 0 5 1 0: AS present, the two type
    // codes, RESTRICT, no best fit.
    return Match(*this,
                 Alt(Seq(tkSET, tkDEFAULT, R<&P::DefaultValue>),                     // 0
                     Seq(tkDROP, Alt(tkDEFAULT, Seq(tkCONSTRAINT, tkNOT, tkNULL))),  // 1
                     Seq(tkADD, tkCONSTRAINT, tkNOT, tkNULL),                        // 2
                     Seq(tkSET, tkDESCRIPTION, kString),                             // 3
                     Seq(tkCAST, Opt(tkAS), R<&P::DataType>, Alt(tkIGNORE, tkRESTRICT), R<&P::WithBestFit>),
                     Seq(tkRENAME, Opt(tkTO), R<&P::Name>, Alt(tkIGNORE, tkRESTRICT))));  // 5
}

bool P::WithBestFit() { return Match(*this, Opt(tkWITH, tkBESTFIT)); }

bool P::AlterAlias() {
    return Match(*this, Seq(tkALIAS, R<&P::Name>, tkSET,
                            Alt(Seq(tkPATH, tkTO, R<&P::AliasPath>), Seq(tkNAME, tkTO, R<&P::Name>))));
}

bool P::AlterSystemPassword() {
    return Match(*this, Seq(tkSYSTEMPASSWORD, tkTO, kString, Opt(tkENCRYPTION, Opt(tkENGINE), kString)));
}

bool P::DropStatement() {
    // An index needs at least two dotted names, with a third optional, while tables, triggers and
    // views accept one or two. Only tables, views and routines take RESTRICT.
    return Match(
        *this,
        Seq(tkDROP,
            Alt(Seq(tkTABLE, R<&P::IfExists>, R<&P::Name>, Opt(tkDot, R<&P::Name>), Opt(tkRESTRICT)),  // 0
                Seq(tkINDEX, R<&P::IfExists>, R<&P::Name>, tkDot, R<&P::Name>,                         // 1
                    Opt(tkDot, R<&P::Name>)),
                R<&P::DropRoutine>,                                                                   // 2
                Seq(tkTRIGGER, R<&P::IfExists>, R<&P::Name>, Opt(tkDot, R<&P::Name>)),                // 3
                Seq(tkVIEW, R<&P::IfExists>, R<&P::Name>, Opt(tkDot, R<&P::Name>), Opt(tkRESTRICT)),  // 4
                Seq(tkASSEMBLY, R<&P::IfExists>, R<&P::Name>),                                        // 5
                Seq(tkALIAS, R<&P::IfExists>, R<&P::Name>))));                                        // 6
}

bool P::DropRoutine() {
    // The leading code tells ROUTINE, PROCEDURE and FUNCTION apart as 0, 1 and 2.
    return Match(*this, Seq(Alt(tkROUTINE, tkPROCEDURE, tkFUNCTION), R<&P::IfExists>, R<&P::Name>,
                            Opt(tkDot, R<&P::Name>), Opt(tkRESTRICT), Opt(tkNORESTRICT)));
}

// Writes 1 when both words are present, else 0; a lone IF is given back.
bool P::IfExists() { return Match(*this, Opt(tkIF, tkEXISTS)); }

// --- Routines, triggers and views --------------------------------------------------------------------

bool P::CreateFunction() {
    // An empty parameter list writes a single 0, whereas a filled one starts with 1 and closes
    // with 0 0. The return type comes straight after RETURNS, so a later RETURNS NULL ON NULL
    // INPUT is read as a characteristic.
    return Match(*this, Seq(tkFUNCTION, R<&P::Name>, Opt(tkDot, R<&P::Name>), tkLParen,
                            OptList(Seq(R<&P::Name>, Opt(tkAS), R<&P::DataType>), tkComma), tkRParen,
                            tkRETURNS, Alt(R<&P::DataType>, tkTABLE), R<&P::RoutineCharacteristics>,
                            Opt(tkDESCRIPTION, kString), Opt(tkAS), R<&P::FunctionBody>));
}

bool P::CreateProcedure() {
    // Parameters differ from those of a function: a mode may come first, and no AS is accepted
    // between name and type.
    return Match(*this, Seq(tkPROCEDURE, R<&P::Name>, Opt(tkDot, R<&P::Name>), tkLParen,
                            OptList(Seq(R<&P::ParameterMode>, R<&P::Name>, R<&P::DataType>), tkComma),
                            tkRParen, R<&P::RoutineCharacteristics>, Opt(tkDESCRIPTION, kString), Opt(tkAS),
                            R<&P::ProcedureBody>));
}

bool P::CreateTrigger() {
    // REFERENCING needs at least one OLD or NEW name. OLD ROW AS o NEW n writes 1 for the option,
    // 1 0 1 1 for o, 1 1 0 0 for n and a closing 0, names aside.
    return Match(
        *this, Seq(tkTRIGGER, R<&P::Name>, Opt(tkDot, R<&P::Name>), Alt(tkBEFORE, tkAFTER),
                   List(Alt(tkINSERT, Seq(tkUPDATE, Opt(tkOF, R<&P::ColumnList>)), tkDELETE), tkComma), tkON,
                   R<&P::Name>,
                   Opt(tkREFERENCING, Rep1(Alt(Seq(tkOLD, Opt(tkROW), Opt(tkAS), R<&P::Name>),
                                               Seq(tkNEW, Opt(tkROW), Opt(tkAS), R<&P::Name>)))),
                   Opt(tkDESCRIPTION, kString), Opt(tkAS), Opt(tkFOR, tkEACH, tkROW),
                   Opt(tkWHEN, tkLParen, R<&P::SearchCondition>, tkRParen), R<&P::RoutineStatement>));
}

bool P::CreateView() {
    // AS is mandatory here, though optional in routines and triggers.
    return Match(*this,
                 Seq(tkVIEW, R<&P::Name>, Opt(tkDot, R<&P::Name>), Opt(tkLParen, R<&P::ColumnList>, tkRParen),
                     Opt(tkDESCRIPTION, kString), tkAS, R<&P::QueryExpression>));
}

// An omitted mode writes 0 and IN writes 1 0, so the two stay distinguishable.
bool P::ParameterMode() { return Match(*this, Opt(Alt(tkIN, tkOUT, tkINOUT))); }
// Characteristics may come in any order, may repeat and may be absent; conflicts between them are
// not checked here.
bool P::RoutineCharacteristics() { return Match(*this, Rep(R<&P::RoutineCharacteristic>)); }

bool P::RoutineCharacteristic() {
    // The four clauses begin with different tokens, so their order here affects only the code
    // numbers.
    return Match(*this, Alt(R<&P::LanguageClause>, R<&P::DeterministicClause>, R<&P::SqlDataAccess>,
                            R<&P::NullCallClause>));
}

bool P::LanguageClause() { return Match(*this, Seq(tkLANGUAGE, Alt(tkSQL, tkCLR))); }
bool P::DeterministicClause() { return Match(*this, Seq(Opt(tkNOT), tkDETERMINISTIC)); }

bool P::SqlDataAccess() {
    return Match(*this, Alt(Seq(tkNO, tkSQL), Seq(tkCONTAINS, tkSQL), Seq(tkREADS, tkSQL, tkDATA),
                            Seq(tkMODIFIES, tkSQL, tkDATA)));
}

bool P::NullCallClause() {
    return Match(*this,
                 Alt(Seq(tkRETURNS, tkNULL, tkON, tkNULL, tkINPUT), Seq(tkCALLED, tkON, tkNULL, tkINPUT)));
}

bool P::FunctionBody() {
    // ParenthesizedSelect is tried first after RETURN; when the parenthesis holds no query, its
    // tokens are given back and SearchCondition reads them from the start.
    return Match(*this, Alt(R<&P::CompoundStatement>,
                            Seq(tkRETURN, Alt(R<&P::ParenthesizedSelect>, R<&P::SearchCondition>)),
                            Seq(tkEXTERNAL, R<&P::ExternalName>)));
}

bool P::ProcedureBody() {
    return Match(*this, Alt(R<&P::RoutineStatement>, Seq(tkEXTERNAL, R<&P::ExternalName>)));
}

bool P::ExternalName() {
    // The nesting allows one to three dotted names, and each level writes 1 when present and 0
    // where the name stops. Names aside, NAME a.b writes 1 1 0 and NAME a.b.c writes 1 1 1; no
    // NAME clause writes 0.
    return Match(*this, Opt(tkNAME, R<&P::Name>, Opt(tkDot, R<&P::Name>, Opt(tkDot, R<&P::Name>))));
}

}  // namespace kr
