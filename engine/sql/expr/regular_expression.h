#pragma once
// A compiled Perl-compatible regular expression over UTF-16 text (PCRE2, 16-bit code units), as the
// SIMILAR TO predicate and SUBSTRING ... SIMILAR search with it. Patterns come from statements, so every
// search runs under the match, depth and heap limits of the SIMILAR TO predicate (krSimilarMatchLimit and its
// neighbours in predicates.h); reaching one is the statement error "Regular expression exceeded its match
// limit".
//
// Errors: a pattern that does not compile raises "Error in regular expression at offset %d: %s"; a group
// name or number the pattern does not have raises "Error in regular expression: %s" with the engine's
// reason. An object is used by one thread at a time (it keeps its match data between searches).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kr {

class TkrSqlRegularExpression {
  public:
    TkrSqlRegularExpression(std::u16string_view aPattern, bool aIgnoreCase);
    ~TkrSqlRegularExpression();
    TkrSqlRegularExpression(const TkrSqlRegularExpression&) = delete;
    TkrSqlRegularExpression& operator=(const TkrSqlRegularExpression&) = delete;

    // A span of the searched text, in code units from 0.
    struct Span {
        size_t Start = 0;
        size_t Length = 0;
    };
    // Whether the expression matches anywhere in aText; with aSpan the whole match's span.
    bool Search(std::u16string_view aText, Span* aSpan = nullptr);
    // After a successful Search of the same text: the span of a group, by number or by name; false when
    // the group took no part in the match.
    bool GroupSpan(uint32_t aNumber, Span& aSpan) const;
    bool GroupSpan(std::u16string_view aName, Span& aSpan) const;

  private:
    struct Code;
    Code* fCode;
};

}  // namespace kr
