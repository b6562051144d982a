#pragma once
// For tests and fuzzers: what one recognition leaves for its caller, so that two ways of recognizing a
// text can be compared whole.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/sql/parser/sql_parser.h"

namespace kr::testing {

struct TkrRecognitionOutcome {
    bool Matched = false;
    std::vector<int32_t> Codes;  // up to the final code position
    int32_t FailedTokenIndex = -1;
    int32_t ExpectedTokenCount = 0;  // duplicates included: a list at its 312 entries drops further kinds
    std::u16string Expected;
    std::u16string Found;
    int32_t FoundIndex = -1;
    bool operator==(const TkrRecognitionOutcome&) const = default;
};

inline TkrRecognitionOutcome RecognitionOutcome(TTokenList& aTokens, bool aShortcuts) {
    TkrSQLParser parser(&aTokens);
    parser.SetShortcuts(aShortcuts);
    TkrRecognitionOutcome o;
    o.Matched = parser.Parse();
    if (o.Matched) o.Codes.assign(parser.Codes().begin(), parser.Codes().begin() + parser.CodePtr);
    o.FailedTokenIndex = parser.FailedTokenIndex();
    o.ExpectedTokenCount = parser.ExpectedTokenCount();
    o.Expected = parser.ExpectedTokensString(o.Found, o.FoundIndex);
    return o;
}

}  // namespace kr::testing
