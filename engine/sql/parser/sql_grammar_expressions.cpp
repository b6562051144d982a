// The grammar of value expressions (operators, primaries, literals, special functions, aggregates) and
// of search conditions and predicates.
#include "engine/sql/parser/grammar_combinators.h"
#include "engine/sql/parser/sql_parser.h"

namespace kr {

using namespace grammar;
using P = TkrSQLParser;

// --- Value expressions -------------------------------------------------------------------------------

bool P::ValueExpression() { return Match(*this, List(&P::Term, Alt(tkPlus, tkMinus, tkConcat))); }
bool P::Term() { return Match(*this, List(&P::Factor, Alt(tkStar, tkSlash))); }
bool P::Factor() { return Match(*this, Seq(Opt(tkMinus), &P::ValuePrimary)); }

bool P::ValuePrimary() {
    return Match(*this, Alt(&P::Literal, &P::NameReference, &P::ScalarFunction, &P::AggregateFunction,
                            &P::ParenthesizedValue, tkQuestion, Seq(tkColon, &P::Name)));
}

bool P::Parameter() { return Match(*this, Alt(tkQuestion, Seq(tkColon, &P::Name))); }

bool P::NameReference() {
    return Match(*this, Seq(&P::Name, Opt(tkDot, Alt(Seq(&P::Name, Opt(tkDot, &P::Name)), tkStar)),
                            Opt(&P::ArgumentList)));
}

bool P::ArgumentList() {
    return Match(*this, Seq(tkLParen, OptList(&P::ValueExpression, tkComma), tkRParen));
}

bool P::ParenthesizedValue() {
    return Match(*this, Seq(tkLParen, Alt(&P::SearchCondition, &P::QuerySpecification), tkRParen));
}

bool P::Literal() {
    return Match(*this, Alt(&P::StringLiteral, &P::UnsignedIntegerLiteral, &P::FloatLiteral, &P::BooleanLiteral,
                            &P::DateLiteral, &P::TimeLiteral, &P::TimestampLiteral, &P::IntervalLiteral,
                            &P::BinaryLiteral, &P::GuidLiteral, &P::UnicodeLiteral, tkNULL));
}

bool P::DefaultLiteral() {
    return Match(*this, Alt(&P::FloatLiteral, &P::SignedIntegerLiteral, &P::StringLiteral, &P::DateLiteral,
                            &P::TimeLiteral, &P::TimestampLiteral, &P::IntervalLiteral, &P::BooleanLiteral,
                            &P::BinaryLiteral, &P::GuidLiteral));
}

bool P::StringLiteral() { return Match(*this, Rep1(Opt(tkN), tkCharacterStringLiteral)); }
bool P::UnsignedIntegerLiteral() { return Expect(tkUnsignedIntegerLiteral); }
bool P::SignedIntegerLiteral() { return Match(*this, Seq(Opt(tkMinus), tkUnsignedIntegerLiteral)); }
bool P::FloatLiteral() { return Expect(tkFloatLiteral); }
bool P::BooleanLiteral() { return Match(*this, Alt(tkTRUE, tkFALSE, tkUNKNOWN)); }
bool P::DateLiteral() { return Match(*this, Seq(tkDATE, tkCharacterStringLiteral)); }
bool P::TimeLiteral() { return Match(*this, Seq(tkTIME, tkCharacterStringLiteral)); }

bool P::TimestampLiteral() {
    return Match(*this, Seq(Alt(tkDATETIME, tkTIMESTAMP), tkCharacterStringLiteral));
}

bool P::IntervalLiteral() {
    return Match(*this, Seq(tkINTERVAL, Opt(Alt(tkPlus, tkMinus)), Alt(&P::Parameter, tkCharacterStringLiteral),
                            &P::DateTimeField, Opt(tkTO, &P::DateTimeField)));
}

bool P::DateTimeField() { return Match(*this, Alt(tkYEAR, tkMONTH, tkDAY, tkHOUR, tkMINUTE, tkSECOND)); }

bool P::BinaryLiteral() {
    return Match(*this, Alt(Seq(tkX, Rep1(tkCharacterStringLiteral)), tkBracketedBinaryStringLiteral));
}

bool P::GuidLiteral() { return Match(*this, Seq(tkGUID, tkCharacterStringLiteral)); }

bool P::UnicodeLiteral() {
    return Match(*this, Seq(tkU, tkAmpersand, Rep1(tkCharacterStringLiteral),
                            Opt(tkUESCAPE, tkCharacterStringLiteral)));
}

bool P::ScalarFunction() {
    const auto v = &P::ValueExpression;
    const auto unit = Opt(tkUSING, Alt(tkCHARACTERS, tkOCTETS));
    return Match(*this,
                 Alt(Seq(tkCASE, &P::CaseBody),                                                     // 0
                     Seq(tkCAST, &P::CastOperand),                                                  // 1
                     Seq(Alt(tkCHARACTER_LENGTH, tkCHAR_LENGTH), tkLParen, v, unit, tkRParen),      // 2
                     Seq(tkOCTET_LENGTH, tkLParen, v, tkRParen),                                    // 3
                     Seq(tkCOALESCE, &P::CoalesceArguments),                                        // 4
                     Seq(tkEXTRACT, tkLParen, &P::ExtractField, tkFROM, v, tkRParen),               // 5
                     Seq(tkNULLIF, tkLParen, v, tkComma, v, tkRParen),                              // 6
                     Seq(tkPOSITION, tkLParen, v, tkIN, v, unit, tkRParen),                         // 7
                     Seq(tkSUBSTRING, tkLParen, v, &P::SubstringSpecification, tkRParen),           // 8
                     Seq(tkOVERLAY, tkLParen, v, tkPLACING, v,                                      // 9
                         Alt(Seq(tkIN, &P::DateTimeField), &P::SubstringSpecification), tkRParen),
                     tkSYSTEM_ROW,                                                                  // 10
                     Seq(tkTRIM, tkLParen, Opt(Alt(tkLEADING, tkTRAILING, tkBOTH)), Opt(v),         // 11
                         Opt(tkFROM, v), tkRParen)));
}

bool P::CaseBody() {
    return Match(*this, Seq(Alt(Seq(&P::ValueExpression, &P::SimpleWhenClauseList), &P::WhenClauseList),
                            Opt(tkELSE, &P::CaseResult), tkEND));
}

bool P::WhenClauseList() { return Match(*this, Rep1(&P::WhenClause)); }

bool P::WhenClause() {
    return Match(*this, Seq(tkWHEN, &P::SearchCondition, tkTHEN, &P::CaseResult));
}

bool P::SimpleWhenClauseList() { return Match(*this, Rep1(&P::SimpleWhenClause)); }

bool P::SimpleWhenClause() {
    return Match(*this, Seq(tkWHEN, &P::ValueExpression, tkTHEN, &P::CaseResult));
}

bool P::CaseResult() { return Match(*this, Alt(tkNULL, &P::ValueExpression)); }

bool P::CastOperand() {
    return Match(*this, Seq(tkLParen, &P::CaseResult, tkAS, &P::DataType, tkRParen));
}

bool P::CoalesceArguments() {
    return Match(*this, Seq(tkLParen, List(&P::ValueExpression, tkComma), tkRParen));
}

bool P::SubstringSpecification() {
    const auto side = Opt(Alt(tkLEFT, tkRIGHT));
    return Match(*this, Alt(Seq(tkFROM, side, &P::ValueExpression,
                                Opt(Alt(tkFOR, tkTO), side, &P::ValueExpression),
                                Opt(tkUSING, Alt(tkCHARACTERS, tkOCTETS))),
                            Seq(tkSIMILAR, Opt(tkTO), &P::ValueExpression, Opt(tkIGNORE, tkCASE),
                                Opt(tkGROUP, &P::ValueExpression))));
}

bool P::ExtractField() {
    return Match(*this, Alt(tkYEAR, tkQUARTER, tkMONTH, tkDAY, tkHOUR, tkMINUTE, tkSECOND, tkDAYOFYEAR,
                            tkISODAYOFWEEK, tkISOWEEK, tkISOMONTH, tkISOYEAR, tkISOWEEKOFMONTH, tkISODAYOFMONTH,
                            tkISODAYOFYEAR));
}

bool P::AggregateFunction() {
    const auto quantifier = Opt(Alt(tkALL, tkDISTINCT));
    return Match(*this, Alt(Seq(tkCOUNT, tkLParen, Alt(tkStar, Seq(quantifier, &P::ValueExpression)), tkRParen),
                            Seq(Alt(tkMIN, tkMAX, tkSUM, tkAVG, tkMED, tkSTD, tkLIST), tkLParen, quantifier,
                                &P::ValueExpression, tkRParen)));
}

// --- Search conditions and predicates ----------------------------------------------------------------

bool P::SearchCondition() { return Match(*this, List(&P::BooleanTerm, tkOR)); }
bool P::BooleanTerm() { return Match(*this, List(&P::BooleanFactor, tkAND)); }
bool P::BooleanFactor() { return Match(*this, Seq(Opt(tkNOT), &P::BooleanPrimary)); }

bool P::BooleanPrimary() {
    return Match(*this, Alt(&P::ExistsPredicate, &P::UniquePredicate, &P::ContainsPredicate,
                            Seq(&P::ValueExpression, Opt(&P::PredicateTail))));
}

bool P::PredicateTail() {
    return Match(*this, Alt(&P::ComparisonPredicate, Seq(Opt(tkNOT), &P::BetweenPredicate),
                            Seq(Opt(tkNOT), &P::LikePredicate), Seq(Opt(tkNOT), &P::SimilarPredicate),
                            Seq(Opt(tkNOT), &P::InPredicate), &P::MatchPredicate, &P::IsPredicate));
}

bool P::ComparisonPredicate() {
    return Match(*this, Seq(&P::ComparisonOperator, Alt(&P::QuantifiedSubquery, &P::ValueExpression)));
}

bool P::ComparisonOperator() {
    return Match(*this, Alt(tkEqual, tkLessEqual, tkLess, tkGreater, tkGreaterEqual, tkNotEqual, tkPercent,
                            tkPercentPercent));
}

bool P::QuantifiedSubquery() {
    return Match(*this, Seq(Alt(tkALL, tkANY, tkSOME), tkLParen, &P::QuerySpecification, tkRParen));
}

bool P::BetweenPredicate() {
    return Match(*this, Seq(tkBETWEEN, &P::ValueExpression, tkAND, &P::ValueExpression));
}

bool P::LikePredicate() {
    return Match(*this, Seq(tkLIKE, &P::ValueExpression, Opt(tkESCAPE, &P::ValueExpression), Opt(tkIGNORE, tkCASE)));
}

bool P::SimilarPredicate() {
    return Match(*this, Seq(tkSIMILAR, Opt(tkTO), &P::ValueExpression, Opt(tkIGNORE, tkCASE)));
}

bool P::InPredicate() {
    return Match(*this, Seq(tkIN, tkLParen, Alt(&P::QuerySpecification, &P::InValueList), tkRParen));
}

bool P::InValueList() { return Match(*this, List(&P::ValueExpression, tkComma)); }

bool P::MatchPredicate() {
    return Match(*this, Seq(tkMATCH, Opt(tkUNIQUE), Opt(Alt(tkPARTIAL, tkFULL, tkSIMPLE)), tkLParen,
                            &P::QuerySpecification, tkRParen));
}

bool P::IsPredicate() {
    return Match(*this, Seq(tkIS, Opt(tkNOT), Alt(tkNULL, tkTRUE, tkFALSE, tkUNKNOWN)));
}

bool P::ExistsPredicate() {
    return Match(*this, Seq(tkEXISTS, tkLParen, &P::QuerySpecification, tkRParen));
}

bool P::UniquePredicate() { return Match(*this, Seq(tkUNIQUE, tkLParen, &P::QueryExpression, tkRParen)); }

bool P::ContainsPredicate() {
    return Match(*this, Seq(tkCONTAINS, tkLParen, &P::Name, tkComma, &P::FullTextCondition, tkRParen));
}

bool P::FullTextCondition() { return Match(*this, OptList(&P::FullTextTerm, tkOR)); }
bool P::FullTextTerm() { return Match(*this, OptList(&P::FullTextFactor, tkAND)); }

bool P::FullTextFactor() {
    return Match(*this, Seq(Opt(tkNOT), Opt(tkSTARTS, tkWITH), &P::ValueExpression));
}

}  // namespace kr
