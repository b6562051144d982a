#pragma once
// The nodes of POSITION, SUBSTRING, OVERLAY, TRIM, CHAR_LENGTH and OCTET_LENGTH (their value rules are
// in string_functions.h). Each owns its argument nodes, works out its type once per binding and forgets
// it on Unbind; the walkers (references, determinism, simplification, static level, traversal) visit
// the arguments that are present. The text of a BLOB argument is its bytes in the ANSI code page.
//
// - POSITION(a IN b [USING OCTETS]): Int32; NULL when either side is NULL.
// - SUBSTRING(s FROM [RIGHT] start [FOR|TO [LEFT|RIGHT] n] [USING OCTETS]) and
//   SUBSTRING(s SIMILAR [TO] pattern [IGNORE CASE] [GROUP g]): the source's type, size and locale.
//   The pattern is searched under the limits of SIMILAR TO; a pattern and a group that are constant
//   for the node's life are compiled and kept between rows. No match, or a group that took no part,
//   gives the whole source.
// - OVERLAY(s PLACING r FROM ...| SIMILAR ...): the selected span replaced by r; OVERLAY(d PLACING v
//   IN YEAR|MONTH|DAY|HOUR|MINUTE|SECOND) sets one component of a date-time value.
// - TRIM([LEADING|TRAILING|BOTH] [c] [FROM s]): c must be a CHAR, or a string of one character. A TRIM
//   written with FROM but without c is kept as TRIM of its source alone (the same meaning).
// - CHAR_LENGTH(s [USING OCTETS]) and OCTET_LENGTH(s): Int32 counts; a BLOB counts its bytes.
//
// Stored forms: POSITION: node a, optional node b, int32 unit. SUBSTRING and OVERLAY: node s; OVERLAY
// only: node r, int32 component (a component ends the fields); node start or pattern, optional node
// third, int32 unit; node version 2 and above: int32 FROM direction, Boolean TO, int32 third direction;
// version 3: Boolean SIMILAR, Boolean IGNORE CASE. The node version is 3 for SIMILAR, 2 when a
// direction or TO differs from the first value, else 1. TRIM: node c-or-source, optional node source,
// int32 LTB. CHAR_LENGTH: node, int32 unit. OCTET_LENGTH: node. Stored enumerations out of range and
// missing arguments are refused with an engine error.
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/expr/intervals.h"
#include "engine/sql/expr/scalar_functions.h"

namespace kr {

class TkrSqlRegularExpression;

// A function over argument nodes: the shared walkers and the type worked out once.
class TkrSqlsfArgumentFunc : public TkrSqlSimpleFunc {
    KR_SQL_NODE_CLASS(TkrSqlsfArgumentFunc, TkrSqlSimpleFunc)

    explicit TkrSqlsfArgumentFunc(TkrSqlNode* aParent) : TkrSqlSimpleFunc(aParent) {}

    TkrFieldType GetType(TkrSqlContext* aContext) override;
    void CheckIfStatic(TkrSqlContext* aContext) override;
    bool IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) override;
    bool RefersTo(std::u16string_view aTableName) const override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const override;
    bool RefersToContextVars(TkrSqlContext* aContext) override;
    bool Simplify(TkrSqlContext* aContext) override;
    void Unbind() override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  protected:
    // The argument slots in order (absent ones are empty).
    virtual std::vector<TkrSqlSimpleExpression*> Arguments() const = 0;
    // The result type, after the argument checks.
    virtual TkrFieldType CheckTypes(TkrSqlContext* aContext) = 0;
    // The same class and pairwise equal arguments.
    bool SameArguments(const TkrSqlNode& aNode) const;
    bool AnyArgumentAggregate(bool aStrict) const;
    // An argument that must be present (an internal assertion otherwise).
    static TkrSqlSimpleExpression& Need(const std::unique_ptr<TkrSqlSimpleExpression>& aArg);

    TkrFieldType FType = krtInt32;
    bool TypeKnown = false;
};

enum TkrSqlCharLenResultUnit : uint8_t { clruCharCount, clruBytes };

class TkrSqlsfPosition : public TkrSqlsfArgumentFunc {
    KR_SQL_NODE_CLASS(TkrSqlsfPosition, TkrSqlsfArgumentFunc)

    explicit TkrSqlsfPosition(TkrSqlNode* aParent) : TkrSqlsfArgumentFunc(aParent) {}
    ~TkrSqlsfPosition() override { Clear(); }

    std::unique_ptr<TkrSqlSimpleExpression> FArg1;  // the text searched for
    std::unique_ptr<TkrSqlSimpleExpression> FArg2;  // the text searched in
    TkrSqlCharLenResultUnit FResultUnit = clruCharCount;

    void Clear() override;
    std::u16string GetTitle(bool) const override { return u"POSITION"; }
    os::Variant GetValue(TkrSqlContext* aContext) override;
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // " POSITION(" a " IN " b ")".
    std::u16string ToString() const override;

  protected:
    std::vector<TkrSqlSimpleExpression*> Arguments() const override { return {FArg1.get(), FArg2.get()}; }
    TkrFieldType CheckTypes(TkrSqlContext* aContext) override;
};

class TkrSqlsfSubString : public TkrSqlsfArgumentFunc {
    KR_SQL_NODE_CLASS(TkrSqlsfSubString, TkrSqlsfArgumentFunc)

    explicit TkrSqlsfSubString(TkrSqlNode* aParent);
    ~TkrSqlsfSubString() override;

    std::unique_ptr<TkrSqlSimpleExpression> FArg1;        // the source
    std::unique_ptr<TkrSqlSimpleExpression> FArg2;        // the start, or the SIMILAR TO pattern
    std::unique_ptr<TkrSqlSimpleExpression> FArg3;        // the length or end, or the group; optional
    std::unique_ptr<TkrSqlSimpleExpression> FArgPlacing;  // OVERLAY's replacement
    TkrSqlCharLenResultUnit FPositionUnits = clruCharCount;
    TkrSqlDirection FFromDirection = dirLeft;
    bool FArg2IsSimilar = false;
    bool FArg3IsTo = false;
    TkrSqlDirection FArg3Direction = dirLeft;
    bool FSimilarIgnoreCase = false;
    TkrSqlIntervalDef FDateTimeComponent = iUnspec;

    // Frees the arguments and the kept pattern and group; the flags return to their first values.
    void Clear() override;
    std::u16string GetTitle(bool) const override { return u"SUBSTRING"; }
    int32_t GetSize(TkrSqlContext* aContext) override;
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext) override;
    os::Variant GetValue(TkrSqlContext* aContext) override;
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    void CheckIfStatic(TkrSqlContext* aContext) override;
    bool IsAggregate(bool) const override { return false; }
    void Unbind() override;
    int32_t GetVersion() const override;

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;

  protected:
    virtual bool IsOverlay() const { return false; }
    std::vector<TkrSqlSimpleExpression*> Arguments() const override {
        return {FArg1.get(), FArgPlacing.get(), FArg2.get(), FArg3.get()};
    }
    TkrFieldType CheckTypes(TkrSqlContext* aContext) override;

  private:
    void DropKeptPattern();
    // The selected 1-based span of the source's text; false when the result is NULL.
    bool SimilarSpan(TkrSqlContext* aContext, std::u16string_view aText, int64_t& aFirst, int64_t& aLast,
                     bool& aMatched);
    bool FromSpan(TkrSqlContext* aContext, std::u16string_view aText, int64_t aDefaultLength, int64_t& aFirst,
                  int64_t& aLast);
    // The start and the length or end that are fixed, read once per binding.
    void KnowSpanArgs(TkrSqlContext* aContext);

    std::unique_ptr<TkrSqlRegularExpression> RegEx;
    os::Variant CachedGroup;
    // The start and the length or end when they are fixed for the node's life (FromSpan), and the
    // source's column reference when the source is one bound column (worked out on the first call).
    bool FSpanArgsKnown = false, FStartStatic = false, FThirdStatic = false, FSourceKnown = false;
    bool FOverlay = false;  // IsOverlay, taken with the source
    bool FKeptStartNull = false, FKeptThirdNull = false;
    int64_t FKeptStart = 0, FKeptThird = 0;
    TkrSqlFieldRef* FSourceColumn = nullptr;
    // The source column when its stored text is read without a variant (a plain span of a text column
    // never padded), and its reader.
    TkrSqlFieldProxy* FSourceField = nullptr;
    TkrStoredTextReader FSourceText;
    // The last span worked out from fixed arguments: for a text of FSpanTextLength characters (-1: none)
    // and the default length FSpanDefault.
    int64_t FSpanTextLength = -1, FSpanDefault = 0, FSpanFirst = 0, FSpanLast = 0;
    // The source value of the call (its text buffer kept from call to call).
    os::Variant FSource;
    // The source's text when the value holds no UTF-16 text (kept between rows).
    std::u16string FTextScratch;
};

class TkrSqlsfOverlay : public TkrSqlsfSubString {
    KR_SQL_NODE_CLASS(TkrSqlsfOverlay, TkrSqlsfSubString)

    explicit TkrSqlsfOverlay(TkrSqlNode* aParent) : TkrSqlsfSubString(aParent) {}

    std::u16string GetTitle(bool) const override { return u"OVERLAY"; }

  protected:
    bool IsOverlay() const override { return true; }
};

class TkrSqlsfTrim : public TkrSqlsfArgumentFunc {
    KR_SQL_NODE_CLASS(TkrSqlsfTrim, TkrSqlsfArgumentFunc)

    explicit TkrSqlsfTrim(TkrSqlNode* aParent) : TkrSqlsfArgumentFunc(aParent) {}
    ~TkrSqlsfTrim() override { Clear(); }

    std::unique_ptr<TkrSqlSimpleExpression> FArg1;  // the trim character, or the source without FROM
    std::unique_ptr<TkrSqlSimpleExpression> FArg2;  // the source after FROM; optional
    TkrSqlLTB FLTB = ltbBoth;

    void Clear() override;
    std::u16string GetTitle(bool) const override { return u"TRIM"; }
    int32_t GetSize(TkrSqlContext* aContext) override { return Source().GetSize(aContext); }
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext) override {
        return Source().GetLocaleDesc(aContext);
    }
    os::Variant GetValue(TkrSqlContext* aContext) override;
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    bool IsAggregate(bool aStrict) const override { return AnyArgumentAggregate(aStrict); }

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // " TRIM(" LTB " " first [" FROM " second] ")".
    std::u16string ToString() const override;

  protected:
    std::vector<TkrSqlSimpleExpression*> Arguments() const override { return {FArg1.get(), FArg2.get()}; }
    TkrFieldType CheckTypes(TkrSqlContext* aContext) override;

  private:
    TkrSqlSimpleExpression& Source() const { return FArg2 ? *FArg2 : Need(FArg1); }
};

// CHAR_LENGTH and OCTET_LENGTH: one argument, an Int32 count.
class TkrSqlsfCharLen : public TkrSqlsfArgumentFunc {
    KR_SQL_NODE_CLASS(TkrSqlsfCharLen, TkrSqlsfArgumentFunc)

    explicit TkrSqlsfCharLen(TkrSqlNode* aParent) : TkrSqlsfArgumentFunc(aParent) {}
    ~TkrSqlsfCharLen() override { Clear(); }

    std::unique_ptr<TkrSqlSimpleExpression> FArg1;
    TkrSqlCharLenResultUnit FResultUnit = clruCharCount;

    void Clear() override { FArg1.reset(); }
    std::u16string GetTitle(bool) const override { return u"CHARACTER_LENGTH"; }
    os::Variant GetValue(TkrSqlContext* aContext) override;
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    bool IsAggregate(bool aStrict) const override { return AnyArgumentAggregate(aStrict); }

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // " CHAR_LENGTH(" argument [" USING OCTETS "] ")".
    std::u16string ToString() const override;

  protected:
    std::vector<TkrSqlSimpleExpression*> Arguments() const override { return {FArg1.get()}; }
    TkrFieldType CheckTypes(TkrSqlContext* aContext) override;
    // Whether a count of characters is doubled (USING OCTETS over wide text).
    virtual bool CountsOctets() const { return FResultUnit == clruBytes; }
};

class TkrSqlsfOctetLen : public TkrSqlsfCharLen {
    KR_SQL_NODE_CLASS(TkrSqlsfOctetLen, TkrSqlsfCharLen)

    explicit TkrSqlsfOctetLen(TkrSqlNode* aParent) : TkrSqlsfCharLen(aParent) {}

    std::u16string GetTitle(bool) const override { return u"OCTET_LENGTH"; }
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // " OCTET_LENGTH(" argument ")".
    std::u16string ToString() const override;

  protected:
    bool CountsOctets() const override { return true; }
};

}  // namespace kr
