#pragma once
// Unicode character categories of UTF-16 code units, as the full-text separator filter asks for them:
// general categories, bidirectional classes and a few properties, numbered as the engine stores them.
#include <cstdint>
#include <initializer_list>

namespace kr {

enum TkrCharacterCategory : uint8_t {
    ccLetterUppercase,
    ccLetterLowercase,
    ccLetterTitlecase,
    ccMarkNonSpacing,
    ccMarkSpacingCombining,
    ccMarkEnclosing,
    ccNumberDecimalDigit,
    ccNumberLetter,
    ccNumberOther,
    ccSeparatorSpace,
    ccSeparatorLine,
    ccSeparatorParagraph,
    ccOtherControl,
    ccOtherFormat,
    ccOtherSurrogate,
    ccOtherPrivate,
    ccOtherUnassigned,
    ccLetterModifier,
    ccLetterOther,
    ccPunctuationConnector,
    ccPunctuationDash,
    ccPunctuationOpen,
    ccPunctuationClose,
    ccPunctuationInitialQuote,
    ccPunctuationFinalQuote,
    ccPunctuationOther,
    ccSymbolMath,
    ccSymbolCurrency,
    ccSymbolModifier,
    ccSymbolOther,
    ccLeftToRight,
    ccLeftToRightEmbedding,
    ccLeftToRightOverride,
    ccRightToLeft,
    ccRightToLeftArabic,
    ccRightToLeftEmbedding,
    ccRightToLeftoverride,
    ccPopDirectionalFormat,
    ccEuropeanNumber,
    ccEuropeanNumberSeparator,
    ccEuropeanNumberTerminator,
    ccArabicNumber,
    ccCommonNumberSeparator,
    ccBoundaryNeutral,
    ccSegmentSeparator,
    ccWhiteSpace,
    ccOtherNeutrals,
    ccComposed,
    ccNonBreaking,
    ccSymmetric,
    ccHexDigit,
    ccQuotationMark,
    ccMirroring,
    ccSpaceOther,
    ccAssigned,
};

// A set of categories: bit n stands for ordinal n.
using TkrCharacterCategories = uint64_t;

constexpr TkrCharacterCategories krCategories(std::initializer_list<TkrCharacterCategory> aCategories) {
    TkrCharacterCategories set = 0;
    for (TkrCharacterCategory c : aCategories) set |= TkrCharacterCategories{1} << c;
    return set;
}

// True when the code unit has any of the categories. A surrogate unit has only its own categories
// (supplementary characters are not looked at). The table behind it is built page by page on first use
// and then read without locks.
bool krCharInCategories(char16_t aChar, TkrCharacterCategories aCategories);

}  // namespace kr
