#pragma once
// Interval literals: INTERVAL [+|-] '<text>' <start field> [TO <end field>], or with a parameter marker in
// place of the quoted text. An interval has no value of its own; it is only added to or subtracted from a
// date or timestamp (calendar months for YEAR and MONTH intervals, a carrying time offset for the others).
//
// Texts by form (every count is a run of decimal digits; a fraction after "." is decimal seconds, so '1.5'
// SECOND is one and a half seconds):
//   YEAR 'Y'   YEAR TO MONTH 'Y-M'   MONTH 'M'   DAY 'D'   DAY TO HOUR 'D H'   DAY TO MINUTE 'D H:M'
//   DAY TO SECOND 'D H:M:S[.F]'   HOUR 'H'   HOUR TO MINUTE 'H:M'   HOUR TO SECOND 'H:M:S[.F]'
//   MINUTE 'M'   MINUTE TO SECOND 'M:S[.F]'   SECOND 'S[.F]'
// A negative interval is written with the sign before the text; a sign inside the text, a stray
// separator or a count beyond 32 bits is refused. A text from a parameter is read again whenever the
// parameter's value changed, so every execution uses its own amount.
//
// Errors: "Error in statement: Syntax error in interval literal<detail>" (details ": "-" expected",
// ": " " expected.", ": ":" expected.", "Use "." to specify milliseconds.", ": invalid number "<text>"."),
// "Invalid character in interval literal<location>:<character>", and the type mismatch of literals for a
// type other than DATE and TIMESTAMP.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/sql/expr/literals.h"
#include "engine/sql/expr/parameters.h"

namespace kr {

enum TkrSqlIntervalDef : uint8_t { iUnspec, iYear, iMonth, iDay, iHour, iMinute, iSecond };

// "Unspec", "YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND".
std::u16string_view IntervalDefName(TkrSqlIntervalDef aDef) noexcept;

class TkrSqlIntervalLiteral : public TkrSqlLiteral {
    KR_SQL_NODE_CLASS(TkrSqlIntervalLiteral, TkrSqlLiteral)

    explicit TkrSqlIntervalLiteral(TkrSqlNode* aParent);
    ~TkrSqlIntervalLiteral() override;

    void SetValue(const TTokenRecord* aToken) noexcept {
        FValue.SetToken(aToken);
        Converted = false;
    }
    // The quoted text (with its quotes); empty for a parameter.
    std::u16string ValueStr() const { return FValue.Get(); }
    void SetValueStr(std::u16string_view aText) {
        FValue.Set(aText);
        Converted = false;
    }
    TkrSqlIntervalDef StartDef() const noexcept { return FStartDef; }
    void SetStartDef(TkrSqlIntervalDef aDef) noexcept {
        FStartDef = aDef;
        Converted = false;
    }
    TkrSqlIntervalDef EndDef() const noexcept { return FEndDef; }
    void SetEndDef(TkrSqlIntervalDef aDef) noexcept {
        FEndDef = aDef;
        Converted = false;
    }
    bool Negated() const noexcept { return FNegated; }
    void SetNegated(bool aValue) noexcept { FNegated = aValue; }
    // The parameter that supplies the text (owned), nullptr for a quoted text.
    TkrSqlFacParm* Factor() const noexcept { return FFactor.get(); }
    void SetFactor(std::unique_ptr<TkrSqlFacParm> aFactor);

    TkrFieldType GetType(TkrSqlContext*) override { return krtInterval; }
    os::Variant GetValue(TkrSqlContext*) override { return os::Variant(std::u16string()); }
    // DATE and TIMESTAMP; a quoted text is parsed here, so its errors surface at binding.
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    os::DateTime AddIntervalTo(TkrSqlContext* aContext, os::DateTime aTarget) override;
    os::DateTime SubtractIntervalFrom(TkrSqlContext* aContext, os::DateTime aTarget) override;
    std::u16string LocationStr() const override { return FValue.Location(); }
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // int32 end field, int32 start field, the text, the sign; an interval over a parameter cannot be
    // stored.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;

  private:
    // The source text in quotes (the parameter's current value for a parameter).
    std::u16string SourceText(TkrSqlContext* aContext) const;
    // Parses the counts when not yet parsed or when the parameter's text changed.
    void Prepare(TkrSqlContext* aContext);
    void Parse(const std::u16string& aQuoted);
    os::DateTime Apply(os::DateTime aTarget, bool aSubtract) const;
    [[noreturn]] void RaiseSyntax(std::u16string_view aDetail) const;

    TkrSqlSourceText FValue;
    TkrSqlIntervalDef FStartDef = iUnspec;
    TkrSqlIntervalDef FEndDef = iUnspec;
    int32_t Y1 = 0, M1 = 0, D1 = 0, H1 = 0, S1 = 0, MS1 = 0;
    bool FNegated = false;
    bool Converted = false;
    std::u16string FParsedText;  // the text the counts came from
    std::unique_ptr<TkrSqlFacParm> FFactor;
};

}  // namespace kr
