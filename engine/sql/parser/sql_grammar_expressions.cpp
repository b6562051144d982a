// The grammar of value expressions (operators, primaries, literals, special functions, aggregates) and
// of search conditions and predicates.
#include "engine/sql/parser/grammar_combinators.h"
#include "engine/sql/parser/sql_parser.h"

namespace kr {

using namespace grammar;
using P = TkrSQLParser;

// --- Value expressions -------------------------------------------------------------------------------

bool P::ValueExpression() { return Match(*this, List(R<&P::Term>, Alt(tkPlus, tkMinus, tkConcat))); }
// Multiplication and division bind tighter than the operators of ValueExpression because they are
// consumed one level lower. In a + b * c, ValueExpression sees two terms, a and b * c, and this
// rule splits the second into the factors b and c.
bool P::Term() { return Match(*this, List(R<&P::Factor>, Alt(tkStar, tkSlash))); }
// At most one minus is taken, directly before a primary, so a second sign needs parentheses, as in
// -(-a). There is no unary plus at this level.
bool P::Factor() { return Match(*this, Seq(Opt(tkMinus), R<&P::ValuePrimary>)); }

// Numbers reach this rule unsigned: for -5, Factor takes the minus and Literal only the 5. The
// last two alternatives spell out the same two forms that Parameter accepts.
bool P::ValuePrimary() {
    return Match(*this,
                 Alt(R<&P::Literal>, R<&P::NameReference>, R<&P::ScalarFunction>, R<&P::AggregateFunction>,
                     R<&P::ParenthesizedValue>, tkQuestion, Seq(tkColon, R<&P::Name>)));
}

bool P::Parameter() { return Match(*this, Alt(tkQuestion, Seq(tkColon, R<&P::Name>))); }

// Covers column references and routine calls alike, since the argument list is optional: a, a.b,
// a.b.c and a.b(1) all match. A star is accepted only straight after the first dot, as in t.*, so
// a.b.* does not match.
bool P::NameReference() {
    return Match(*this, Seq(R<&P::Name>, Opt(tkDot, Alt(Seq(R<&P::Name>, Opt(tkDot, R<&P::Name>)), tkStar)),
                            Opt(R<&P::ArgumentList>)));
}

// The list may be empty but the parentheses may not be left out, which is what tells the call f()
// from the name f.
bool P::ArgumentList() {
    return Match(*this, Seq(tkLParen, OptList(R<&P::ValueExpression>, tkComma), tkRParen));
}

// The content is a SearchCondition rather than a ValueExpression, so (a = 1 OR b = 2) can serve as
// a value. Plain arithmetic such as (a + b) still matches, because BooleanPrimary makes the
// predicate after a value optional. Parenthesized conditions depend on this rule too, as
// BooleanPrimary has no alternative for them.
bool P::ParenthesizedValue() {
    return Match(*this, Seq(tkLParen, Alt(R<&P::SearchCondition>, R<&P::SelectBlock>), tkRParen));
}

bool P::Literal() {
    return Match(*this, Alt(R<&P::StringLiteral>, R<&P::UnsignedIntegerLiteral>, R<&P::FloatLiteral>,
                            R<&P::BooleanLiteral>, R<&P::DateLiteral>, R<&P::TimeLiteral>,
                            R<&P::TimestampLiteral>, R<&P::IntervalLiteral>, R<&P::BinaryLiteral>,
                            R<&P::GuidLiteral>, R<&P::UnicodeLiteral>, tkNULL));
}

// Literals for places where no expression rule stands above them. The integer therefore carries
// its own optional minus, which in an expression would come from Factor. Unlike Literal, it
// accepts neither NULL nor a UnicodeLiteral.
bool P::DefaultLiteral() {
    return Match(
        *this, Alt(R<&P::FloatLiteral>, R<&P::SignedIntegerLiteral>, R<&P::StringLiteral>, R<&P::DateLiteral>,
                   R<&P::TimeLiteral>, R<&P::TimestampLiteral>, R<&P::IntervalLiteral>, R<&P::BooleanLiteral>,
                   R<&P::BinaryLiteral>, R<&P::GuidLiteral>));
}

// Adjacent strings form one literal, and each piece may have its own N prefix: 'ab' N'cd' is
// matched here as a whole, not as two values.
bool P::StringLiteral() { return Match(*this, Rep1(Opt(tkN), tkCharacterStringLiteral)); }
bool P::UnsignedIntegerLiteral() { return Expect(tkUnsignedIntegerLiteral); }
bool P::SignedIntegerLiteral() { return Match(*this, Seq(Opt(tkMinus), tkUnsignedIntegerLiteral)); }
bool P::FloatLiteral() { return Expect(tkFloatLiteral); }
// UNKNOWN is the third truth value of SQL logic, so it stands beside TRUE and FALSE.
bool P::BooleanLiteral() { return Match(*this, Alt(tkTRUE, tkFALSE, tkUNKNOWN)); }
// Only the keyword and the kind of the next token are tested; this rule does not look at the text
// inside the quotes. The same holds for the time, timestamp and GUID literals.
bool P::DateLiteral() { return Match(*this, Seq(tkDATE, tkCharacterStringLiteral)); }
bool P::TimeLiteral() { return Match(*this, Seq(tkTIME, tkCharacterStringLiteral)); }

bool P::TimestampLiteral() {
    return Match(*this, Seq(Alt(tkDATETIME, tkTIMESTAMP), tkCharacterStringLiteral));
}

// The sign stands outside the quotes and the amount may be a parameter, so INTERVAL - '5' DAY and
// INTERVAL ? HOUR both match. The second field is needed only for a range, as in INTERVAL '1-2'
// YEAR TO MONTH.
bool P::IntervalLiteral() {
    return Match(*this,
                 Seq(tkINTERVAL, Opt(Alt(tkPlus, tkMinus)), Alt(R<&P::Parameter>, tkCharacterStringLiteral),
                     R<&P::DateTimeField>, Opt(tkTO, R<&P::DateTimeField>)));
}

bool P::DateTimeField() { return Match(*this, Alt(tkYEAR, tkMONTH, tkDAY, tkHOUR, tkMINUTE, tkSECOND)); }

bool P::BinaryLiteral() {
    return Match(*this, Alt(Seq(tkX, Rep1(tkCharacterStringLiteral)), tkBracketedBinaryStringLiteral));
}

bool P::GuidLiteral() { return Match(*this, Seq(tkGUID, tkCharacterStringLiteral)); }

// The prefix arrives as two tokens, U and an ampersand. A single UESCAPE clause may follow, after
// the last of the adjacent strings, so it cannot be given for each piece.
bool P::UnicodeLiteral() {
    return Match(*this, Seq(tkU, tkAmpersand, Rep1(tkCharacterStringLiteral),
                            Opt(tkUESCAPE, tkCharacterStringLiteral)));
}

// The trailing numbers give the zero-based position of each alternative; inserting one in the
// middle shifts all those after it, so the numbers must be kept in step.
bool P::ScalarFunction() {
    const auto v = R<&P::ValueExpression>;
    // Shared by the length functions and POSITION. OCTET_LENGTH leaves it out, since its name
    // already fixes the unit.
    const auto unit = Opt(tkUSING, Alt(tkCHARACTERS, tkOCTETS));
    // Operands are ValueExpressions, not SearchConditions, so that keywords such as the IN of
    // POSITION(a IN b) stay free for the function's own syntax; a SearchCondition could read IN as
    // the start of a predicate. In TRIM every part is optional by itself, which admits TRIM(a),
    // TRIM(LEADING FROM a) and TRIM(BOTH 'x' FROM a).
    return Match(*this, Alt(Seq(tkCASE, R<&P::CaseBody>),                                              // 0
                            Seq(tkCAST, R<&P::CastOperand>),                                           // 1
                            Seq(Alt(tkCHARACTER_LENGTH, tkCHAR_LENGTH), tkLParen, v, unit, tkRParen),  // 2
                            Seq(tkOCTET_LENGTH, tkLParen, v, tkRParen),                                // 3
                            Seq(tkCOALESCE, R<&P::CoalesceArguments>),                                 // 4
                            Seq(tkEXTRACT, tkLParen, R<&P::ExtractField>, tkFROM, v, tkRParen),        // 5
                            Seq(tkNULLIF, tkLParen, v, tkComma, v, tkRParen),                          // 6
                            Seq(tkPOSITION, tkLParen, v, tkIN, v, unit, tkRParen),                     // 7
                            Seq(tkSUBSTRING, tkLParen, v, R<&P::SubstringTail>, tkRParen),             // 8
                            Seq(tkOVERLAY, tkLParen, v, tkPLACING, v,                                  // 9
                                Alt(Seq(tkIN, R<&P::DateTimeField>), R<&P::SubstringTail>), tkRParen),
                            tkSYSTEM_ROW,                                                           // 10
                            Seq(tkTRIM, tkLParen, Opt(Alt(tkLEADING, tkTRAILING, tkBOTH)), Opt(v),  // 11
                                Opt(tkFROM, v), tkRParen)));
}

// ScalarFunction has already consumed CASE. An operand before the first WHEN selects the simple
// form, as in CASE a WHEN 1 THEN 'x' END; without it the searched form applies, as in CASE WHEN a
// = 1 THEN 'x' END. The two lists are never mixed within one CASE.
bool P::CaseBody() {
    return Match(*this,
                 Seq(Alt(Seq(R<&P::ValueExpression>, R<&P::SimpleWhenClauseList>), R<&P::WhenClauseList>),
                     Opt(tkELSE, R<&P::CaseResult>), tkEND));
}

bool P::WhenClauseList() { return Match(*this, Rep1(R<&P::WhenClause>)); }

bool P::WhenClause() { return Match(*this, Seq(tkWHEN, R<&P::SearchCondition>, tkTHEN, R<&P::CaseResult>)); }

bool P::SimpleWhenClauseList() { return Match(*this, Rep1(R<&P::SimpleWhenClause>)); }

// Takes a value to compare with the CASE operand, where WhenClause takes a whole condition. A bare
// comparison after WHEN is therefore not matched here.
bool P::SimpleWhenClause() {
    return Match(*this, Seq(tkWHEN, R<&P::ValueExpression>, tkTHEN, R<&P::CaseResult>));
}

// NULL has an alternative of its own although Literal also accepts it at the bottom of
// ValueExpression. CastOperand reuses this rule, so CAST(NULL AS type) matches the same way.
bool P::CaseResult() { return Match(*this, Alt(tkNULL, R<&P::ValueExpression>)); }

bool P::CastOperand() {
    return Match(*this, Seq(tkLParen, R<&P::CaseResult>, tkAS, R<&P::DataType>, tkRParen));
}

// One argument is enough for the grammar, but an empty list is not accepted.
bool P::CoalesceArguments() {
    return Match(*this, Seq(tkLParen, List(R<&P::ValueExpression>, tkComma), tkRParen));
}

// Follows the first operand of SUBSTRING and also ends OVERLAY, so a change here affects both. The
// start and the end each have their own LEFT or RIGHT, and the end is introduced by FOR or TO, as
// in FROM 2 FOR 3. The SIMILAR form takes a pattern instead of positions.
bool P::SubstringTail() {
    const auto side = Opt(Alt(tkLEFT, tkRIGHT));
    return Match(*this, Alt(Seq(tkFROM, side, R<&P::ValueExpression>,
                                Opt(Alt(tkFOR, tkTO), side, R<&P::ValueExpression>),
                                Opt(tkUSING, Alt(tkCHARACTERS, tkOCTETS))),
                            Seq(tkSIMILAR, Opt(tkTO), R<&P::ValueExpression>, Opt(tkIGNORE, tkCASE),
                                Opt(tkGROUP, R<&P::ValueExpression>))));
}

// Contains all six fields of DateTimeField plus others that only EXTRACT accepts. A field added
// here does not become usable in interval literals.
bool P::ExtractField() {
    return Match(
        *this, Alt(tkYEAR, tkQUARTER, tkMONTH, tkDAY, tkHOUR, tkMINUTE, tkSECOND, tkDAYOFYEAR, tkISODAYOFWEEK,
                   tkISOWEEK, tkISOMONTH, tkISOYEAR, tkISOWEEKOFMONTH, tkISODAYOFMONTH, tkISODAYOFYEAR));
}

// Only COUNT accepts a star, and the star excludes ALL and DISTINCT: COUNT(DISTINCT a) matches,
// COUNT(DISTINCT *) does not.
bool P::AggregateFunction() {
    const auto quantifier = Opt(Alt(tkALL, tkDISTINCT));
    return Match(*this,
                 Alt(Seq(tkCOUNT, tkLParen, Alt(tkStar, Seq(quantifier, R<&P::ValueExpression>)), tkRParen),
                     Seq(Alt(tkMIN, tkMAX, tkSUM, tkAVG, tkMED, tkSTD, tkLIST), tkLParen, quantifier,
                         R<&P::ValueExpression>, tkRParen)));
}

// --- Search conditions and predicates ----------------------------------------------------------------

bool P::SearchCondition() { return Match(*this, List(R<&P::BooleanTerm>, tkOR)); }
// AND binds tighter than OR because it is handled one level below SearchCondition: a = 1 OR b = 2
// AND c = 3 gives two terms, the second holding two factors.
bool P::BooleanTerm() { return Match(*this, List(R<&P::BooleanFactor>, tkAND)); }
// NOT applies to the whole primary, so NOT a = 1 negates the comparison and not the value a.
bool P::BooleanFactor() { return Match(*this, Seq(Opt(tkNOT), R<&P::BooleanPrimary>)); }

// The tail is optional, so a plain value is also a condition. Rules that take a SearchCondition
// where a value is expected, such as SelectItem, rely on this.
bool P::BooleanPrimary() {
    return Match(*this, Alt(R<&P::ExistsPredicate>, R<&P::UniquePredicate>, R<&P::ContainsPredicate>,
                            Seq(R<&P::ValueExpression>, Opt(R<&P::PredicateTail>))));
}

// The left operand has been consumed by BooleanPrimary, and at most one tail follows it, so a < b
// < c needs parentheses. NOT is taken here for BETWEEN, LIKE, SIMILAR and IN, while IsPredicate
// takes its own NOT after IS.
bool P::PredicateTail() {
    return Match(*this, Alt(R<&P::ComparisonPredicate>, Seq(Opt(tkNOT), R<&P::BetweenPredicate>),
                            Seq(Opt(tkNOT), R<&P::LikePredicate>), Seq(Opt(tkNOT), R<&P::SimilarPredicate>),
                            Seq(Opt(tkNOT), R<&P::InPredicate>), R<&P::MatchPredicate>, R<&P::IsPredicate>));
}

bool P::ComparisonPredicate() {
    return Match(*this,
                 Seq(R<&P::ComparisonOperator>, Alt(R<&P::QuantifiedSubquery>, R<&P::ValueExpression>)));
}

// The percent tokens count as comparisons, not arithmetic: Term knows only star and slash, so they
// cannot appear inside a ValueExpression without parentheses.
bool P::ComparisonOperator() {
    return Match(*this, Alt(tkEqual, tkLessEqual, tkLess, tkGreater, tkGreaterEqual, tkNotEqual, tkPercent,
                            tkPercentPercent));
}

bool P::QuantifiedSubquery() {
    return Match(*this, Seq(Alt(tkALL, tkANY, tkSOME), tkLParen, R<&P::SelectBlock>, tkRParen));
}

// The bounds are ValueExpressions, which cannot contain a bare AND. In a BETWEEN 1 AND 5 AND b = 2
// the first AND is therefore taken here and the second is left to BooleanTerm.
bool P::BetweenPredicate() {
    return Match(*this, Seq(tkBETWEEN, R<&P::ValueExpression>, tkAND, R<&P::ValueExpression>));
}

bool P::LikePredicate() {
    return Match(*this, Seq(tkLIKE, R<&P::ValueExpression>, Opt(tkESCAPE, R<&P::ValueExpression>),
                            Opt(tkIGNORE, tkCASE)));
}

bool P::SimilarPredicate() {
    return Match(*this, Seq(tkSIMILAR, Opt(tkTO), R<&P::ValueExpression>, Opt(tkIGNORE, tkCASE)));
}

// The parentheses hold a subquery or at least one value; IN () is not accepted.
bool P::InPredicate() {
    return Match(*this, Seq(tkIN, tkLParen, Alt(R<&P::SelectBlock>, R<&P::InValueList>), tkRParen));
}

bool P::InValueList() { return Match(*this, List(R<&P::ValueExpression>, tkComma)); }

bool P::MatchPredicate() {
    return Match(*this, Seq(tkMATCH, Opt(tkUNIQUE), Opt(Alt(tkPARTIAL, tkFULL, tkSIMPLE)), tkLParen,
                            R<&P::SelectBlock>, tkRParen));
}

bool P::IsPredicate() { return Match(*this, Seq(tkIS, Opt(tkNOT), Alt(tkNULL, tkTRUE, tkFALSE, tkUNKNOWN))); }

// Accepts a single SelectBlock, while UniquePredicate below accepts a full QueryExpression and
// with it UNION or a join.
bool P::ExistsPredicate() { return Match(*this, Seq(tkEXISTS, tkLParen, R<&P::SelectBlock>, tkRParen)); }

bool P::UniquePredicate() { return Match(*this, Seq(tkUNIQUE, tkLParen, R<&P::QueryExpression>, tkRParen)); }

bool P::ContainsPredicate() {
    return Match(*this, Seq(tkCONTAINS, tkLParen, R<&P::Name>, tkComma, R<&P::FullTextCondition>, tkRParen));
}

// Repeats the OR over AND layering of SearchCondition with separate rules, since the operands here
// are search terms and not predicates.
bool P::FullTextCondition() { return Match(*this, OptList(R<&P::FullTextTerm>, tkOR)); }
bool P::FullTextTerm() { return Match(*this, OptList(R<&P::FullTextFactor>, tkAND)); }

bool P::FullTextFactor() {
    return Match(*this, Seq(Opt(tkNOT), Opt(tkSTARTS, tkWITH), R<&P::ValueExpression>));
}

}  // namespace kr
