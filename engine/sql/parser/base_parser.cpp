/*
 * Holds the parser's slower paths: enlarging the code list, resetting state for a new parse, and
 * gathering and wording the expected tokens. Failed token tests pass through RecordExpected or
 * AddExpectedKinds, which keep only the kinds wanted at the farthest failing index.
 * ExpectedTokensString later turns that list into text.
 */
#include "engine/sql/parser/base_parser.h"

#include <algorithm>

#include "engine/foundation/assertions.h"
#include "platform/collation.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"CocoaBaseW";

int CompareNames(std::u16string_view aA, std::u16string_view aB) {
    return os::CompareString(os::LOCALE_USER_DEFAULT, os::NORM_IGNORECASE, aA, aB);
}

}  // namespace

void TBaseParser::RaiseStackOverflow() { throw EParserError(u"Parse stack overflow"); }
void TBaseParser::RaiseStackFull() { krAssertionFailure(kUnit, __LINE__); }
void TBaseParser::RaiseStackEmpty() { krAssertionFailure(kUnit, __LINE__); }

void TBaseParser::GrowCodes() {
    // PutCode adds one code at a time, so one enlargement is enough. CodesResized must follow,
    // because PutCode checks FCodeLimit and not the vector's size.
    FCodes.resize(std::max<std::size_t>(256, FCodes.size() * 2));
    CodesResized();
}

void TBaseParser::ResetForParse() {
    TokenPtr = 0;
    CodePtr = 0;
    STP = 0;
    StackPeak = 0;
    // Below any real index, so the first failure, even at token 0, starts the list.
    FFailedTokenIndex = -1;
    FExpectedTokenCount = 0;
    ActualToken = 0;
    ActualTokenIndex = 0;
    const PTokenPage first = FTokens != nullptr ? FTokens->Root() : nullptr;
    FFirstPage = first != nullptr ? first->Tokens : nullptr;
    FFirstPageCount = first != nullptr ? static_cast<uint32_t>(first->TokenCount) : 0;
}

// Failures at 3, 5 and then 4 leave just the kinds from 5. Duplicates are stored and removed only
// when worded; once the list is full, further kinds are dropped.
void TBaseParser::RecordExpected(int32_t aIndex, int aKind, int aActual) {
    if (FFailedTokenIndex < aIndex) {
        ExpectedTokenList[0] = aKind;
        FExpectedTokenCount = 1;
        ActualToken = aActual;
        FFailedTokenIndex = aIndex;
    } else if (FFailedTokenIndex == aIndex && FExpectedTokenCount < kMaxExpectedTokens) {
        ExpectedTokenList[FExpectedTokenCount++] = aKind;
        ActualToken = aActual;
    }
}

void TBaseParser::AddExpectedKinds(int32_t aIndex, const int32_t* aKinds, int32_t aCount, int aActual) {
    if (aCount <= 0 || aIndex < FFailedTokenIndex) return;
    if (aIndex > FFailedTokenIndex) {
        FFailedTokenIndex = aIndex;
        FExpectedTokenCount = 0;
    }
    // With 310 entries recorded and 5 offered, only 2 fit the 312 places.
    const int32_t taken = std::min(aCount, kMaxExpectedTokens - FExpectedTokenCount);
    if (taken <= 0) return;
    std::copy(aKinds, aKinds + taken, ExpectedTokenList + FExpectedTokenCount);
    FExpectedTokenCount += taken;
    ActualToken = aActual;
}

int32_t TBaseParser::GetExpectedToken(int32_t aIndex) const {
    if (aIndex < 0 || aIndex >= FExpectedTokenCount) throw EParserError(u"Invalid failed token index");
    return ExpectedTokenList[aIndex];
}

std::u16string TBaseParser::ExpectedTokensString() const {
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < FExpectedTokenCount; ++i) {
        std::u16string name = TokenName(ExpectedTokenList[i]);
        // An apostrophe gets double quotes, since single ones would read as '''.
        if (name.size() == 1) name = name == u"'" ? u"\"'\"" : u"'" + name + u"'";
        names.push_back(std::move(name));
    }
    // Sorting puts equal names side by side, as std::unique needs; being stable, it keeps the
    // first recorded spelling.
    std::stable_sort(names.begin(), names.end(), [](const std::u16string& aA, const std::u16string& aB) {
        return CompareNames(aA, aB) < 0;
    });
    names.erase(std::unique(names.begin(), names.end(),
                            [](const std::u16string& aA, const std::u16string& aB) {
                                return CompareNames(aA, aB) == 0;
                            }),
                names.end());
    std::u16string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Three names give "A, B or C".
        if (i > 0) text += i + 1 == names.size() ? u" or " : u", ";
        text += names[i];
    }
    return text;
}

std::u16string TBaseParser::ExpectedTokensString(std::u16string& aFoundToken,
                                                 int32_t& aFoundTokenIndex) const {
    aFoundToken = TokenName(ActualToken);
    // Backtracking can leave this left of the farthest failure, which FailedTokenIndex gives.
    aFoundTokenIndex = ActualTokenIndex;
    return ExpectedTokensString();
}

}  // namespace kr
