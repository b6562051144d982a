#pragma once
// Literal nodes: every constant written in SQL text. A literal keeps its source token (or, after copying
// or loading, the token's text), works out its value from it once, the first time the value, the size or
// a type check needs it, and answers type, size, decimals, value and locale. MatchType accepts an
// expected field type or raises "Type mismatch". Literals stand in expressions through the literal factor.
//
// Source texts are kept as written (doubled quotes stay doubled), so copying, storing and loading a
// literal never changes its value; the value is always worked out from that source.
//
// Errors (statement errors read "Error in statement: ..."):
// - NULL where a typed value is needed: "Literal NULL cannot be used in this context";
// - a type not accepted: "Type mismatch<detail> [<literal text>]";
// - date, time and timestamp texts: "Syntax error in date literal<location>", "Syntax error in time
//   literal", "Syntax error in time stamp literal"; GUIDs "'%s' is not a valid GUID value";
// - BLOB texts: "BLOB literal can't be empty", "BLOB literal does not have an even number of characters",
//   "Invalid character in BLOB literal: %s";
// - U& escapes: "A Unicode escape sequence must be a single character", "Invalid Unicode escape
//   character specified", "Syntax error in Unicode escape sequence".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/expr/expr_node.h"

namespace kr {

// A source held as a token of the SQL text or, once changed, copied or loaded, as a text.
class TkrSqlSourceText {
  public:
    const TTokenRecord* Token() const noexcept { return fToken; }
    void SetToken(const TTokenRecord* aToken) noexcept { fToken = aToken; }
    // The token's text while a token is held, else the text.
    std::u16string Get() const;
    // Keeps the token when aValue equals what Get answers; else drops it and keeps aValue.
    void Set(std::u16string_view aValue);
    // " at line %d, pos %d" of the token; empty without one.
    std::u16string Location() const;

  private:
    const TTokenRecord* fToken = nullptr;
    std::u16string fText;
};

class TkrSqlLiteral : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlLiteral, TkrSqlNode)

    explicit TkrSqlLiteral(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}

    virtual void Clear() {}
    // Date arithmetic: only interval literals have it ("Type mismatch" here).
    virtual os::DateTime AddIntervalTo(TkrSqlContext* aContext, os::DateTime aTarget);
    virtual os::DateTime SubtractIntervalFrom(TkrSqlContext* aContext, os::DateTime aTarget);
    virtual os::Variant GetValue(TkrSqlContext* aContext) = 0;
    // GetValue into aValue; the number and text literals write it in place (a text reuses aValue's
    // buffer).
    virtual void GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) { aValue = GetValue(aContext); }
    virtual const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* /*aContext*/) { return nullptr; }
    virtual void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) = 0;
    // " at line %d, pos %d" of the source token; empty without one.
    virtual std::u16string LocationStr() const { return {}; }

    int32_t GetDecimals(TkrSqlContext*) override { return 0; }
    int32_t GetSize(TkrSqlContext*) override { return 0; }
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
};

class TkrSqlNullLiteral : public TkrSqlLiteral {
    KR_SQL_NODE_CLASS(TkrSqlNullLiteral, TkrSqlLiteral)

    explicit TkrSqlNullLiteral(TkrSqlNode* aParent) : TkrSqlLiteral(aParent) {}

    // Boolean while the context allows NULL, else "Literal NULL cannot be used in this context".
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    os::Variant GetValue(TkrSqlContext*) override { return os::Variant::Null(); }
    void GetValueInto(TkrSqlContext*, os::Variant& aValue) override { aValue.SetNull(); }
    void MatchType(TkrSqlContext*, TkrFieldType) override {}
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override { return aNode.Is<TkrSqlNullLiteral>(); }
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    std::u16string ToString() const override { return u"NULL"; }
    void Traverse(const TkrSqlCallback&, void*, bool) override {}
};

class TkrSqlBooleanLiteral : public TkrSqlLiteral {
    KR_SQL_NODE_CLASS(TkrSqlBooleanLiteral, TkrSqlLiteral)

    explicit TkrSqlBooleanLiteral(TkrSqlNode* aParent) : TkrSqlLiteral(aParent) {}

    // True, false or NULL.
    os::Variant FValue = false;

    // 2: the value as a byte (0 NULL, 1 false, 2 true); version 1 held one Boolean.
    int32_t GetVersion() const override { return 2; }
    TkrFieldType GetType(TkrSqlContext*) override { return krtBoolean; }
    os::Variant GetValue(TkrSqlContext*) override { return FValue; }
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
};

class TkrSqlIntegerLiteral : public TkrSqlLiteral {
    KR_SQL_NODE_CLASS(TkrSqlIntegerLiteral, TkrSqlLiteral)

    explicit TkrSqlIntegerLiteral(TkrSqlNode* aParent) : TkrSqlLiteral(aParent) {}

    int64_t FValue = 0;

    // Int32 for -2147483647 .. 2147483647, else Int64.
    TkrFieldType GetType(TkrSqlContext*) override;
    os::Variant GetValue(TkrSqlContext*) override { return os::Variant::FromInt64(FValue); }
    void GetValueInto(TkrSqlContext*, os::Variant& aValue) override { aValue.SetInt64(FValue); }
    // Numbers and texts; Boolean only with the option NONSTRICTASSIGNMENT "1".
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
};

class TkrSqlFloatLiteral : public TkrSqlLiteral {
    KR_SQL_NODE_CLASS(TkrSqlFloatLiteral, TkrSqlLiteral)

    explicit TkrSqlFloatLiteral(TkrSqlNode* aParent) : TkrSqlLiteral(aParent) {}

    const TTokenRecord* Value() const noexcept { return FValue.Token(); }
    void SetValue(const TTokenRecord* aToken) noexcept { FValue.SetToken(aToken); }
    std::u16string ValueStr() const { return FValue.Get(); }
    void SetValueStr(std::u16string_view aText);

    // Double, or FmtBCD for a text of 19 digits or more without exponent.
    TkrFieldType GetType(TkrSqlContext*) override;
    // FmtBCD: precision / scale of the text; otherwise 4 / 4.
    int32_t GetSize(TkrSqlContext*) override;
    int32_t GetDecimals(TkrSqlContext*) override;
    os::Variant GetValue(TkrSqlContext*) override;
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    std::u16string LocationStr() const override { return FValue.Location(); }
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override { return ValueStr(); }

  private:
    void Convert();

    TkrSqlSourceText FValue;
    double DoubleValue = 0;
    std::vector<uint8_t> FmtBcdValue;  // the TkrFmtBcd record when FType is FmtBCD
    int32_t FBcdPrecision = 0;         // digits as written
    int32_t FBcdScale = 0;
    TkrFieldType FType = krtDouble;
    bool Converted = false;
};

// A character string: one or more quoted segments joined.
class TkrSQLStringLiteral : public TkrSqlLiteral {
    KR_SQL_NODE_CLASS(TkrSQLStringLiteral, TkrSqlLiteral)

    explicit TkrSQLStringLiteral(TkrSqlNode* aParent) : TkrSqlLiteral(aParent) {}

    bool IsUnicode() const noexcept { return FIsUnicode; }
    void SetIsUnicode(bool aValue) noexcept { FIsUnicode = aValue; }
    // Appends one quoted segment.
    void AddValue(const TTokenRecord* aToken);
    // The source: the segments without their enclosing quotes, joined (doubled quotes stay doubled).
    std::u16string ValueStr() const;
    void SetValueStr(std::u16string_view aText);

    TkrFieldType GetType(TkrSqlContext*) override { return FIsUnicode ? krtWideString : krtNullString; }
    int32_t GetSize(TkrSqlContext*) override;
    int32_t GetDecimals(TkrSqlContext* aContext) override { return GetSize(aContext); }
    os::Variant GetValue(TkrSqlContext*) override;
    // The text as a UString value, copied into aValue's buffer when it holds UTF-16 text already.
    void GetValueInto(TkrSqlContext*, os::Variant& aValue) override;
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext) override;
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    std::u16string LocationStr() const override;
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;

  protected:
    // The value worked out from the source.
    const std::u16string& Converted() const;
    virtual std::u16string ConvertSource(std::u16string_view aSource) const;

    std::vector<const TTokenRecord*> FSegments;
    std::u16string FValueStr;  // the source once it is held as text
    bool FHasText = false;
    mutable std::u16string FConvertedValue;
    mutable bool FConverted = false;
    bool FIsUnicode = false;
};

// A string with Unicode escapes (U&'...' [UESCAPE '<c>']).
class TkrSqlUnicodeLiteral : public TkrSQLStringLiteral {
    KR_SQL_NODE_CLASS(TkrSqlUnicodeLiteral, TkrSQLStringLiteral)

    explicit TkrSqlUnicodeLiteral(TkrSqlNode* aParent) : TkrSQLStringLiteral(aParent) { FIsUnicode = true; }

    void SetEscape(const TTokenRecord* aToken) noexcept { FEscape = aToken; }
    // The escape character's text: the stored text, else the UESCAPE token's text, else "\".
    std::u16string EscapeStr() const;
    void SetEscapeStr(std::u16string_view aText) { FEscapeStr = aText; }

    TkrFieldType GetType(TkrSqlContext*) override { return krtWideString; }
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override { return QuoteWideText(ValueStr()); }

  protected:
    std::u16string ConvertSource(std::u16string_view aSource) const override;

  private:
    const TTokenRecord* FEscape = nullptr;
    std::u16string FEscapeStr;
};

class TkrSqlBlobLiteral : public TkrSqlLiteral {
    KR_SQL_NODE_CLASS(TkrSqlBlobLiteral, TkrSqlLiteral)

    explicit TkrSqlBlobLiteral(TkrSqlNode* aParent) : TkrSqlLiteral(aParent) {}

    // X'..' segments: the hexadecimal digits of all segments joined in one pair of quotes.
    void AddValueNewFormat(const TTokenRecord* aToken);
    std::u16string ValueNewFormatStr() const;
    void SetValueNewFormatStr(std::u16string_view aText);
    // The older [..] form.
    void SetValueOldFormat(const TTokenRecord* aToken) noexcept { FValueOldFormat.SetToken(aToken); }
    std::u16string ValueOldFormatStr() const { return FValueOldFormat.Get(); }
    void SetValueOldFormatStr(std::u16string_view aText) {
        FValueOldFormat.Set(aText);
        Converted = false;
    }

    TkrFieldType GetType(TkrSqlContext*) override { return krtBlob; }
    int32_t GetSize(TkrSqlContext*) override;
    os::Variant GetValue(TkrSqlContext*) override;
    void MatchType(TkrSqlContext*, TkrFieldType) override {}
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // "[" + two upper-case hexadecimal digits per byte + "]" (converted first).
    std::u16string ToString() const override;

  private:
    void Convert() const;

    std::u16string FValueNewFormatStr;
    bool FHasNewFormatText = false;
    std::vector<const TTokenRecord*> ValueNewFormatList;
    TkrSqlSourceText FValueOldFormat;
    mutable std::vector<uint8_t> RawValue;
    mutable bool Converted = false;
};

// DATE, TIME and TIMESTAMP literals: the quoted text in the fixed form of the dialect.
class TkrSqlDateTimeLiteralBase : public TkrSqlLiteral {
    KR_SQL_NODE_CLASS(TkrSqlDateTimeLiteralBase, TkrSqlLiteral)

    explicit TkrSqlDateTimeLiteralBase(TkrSqlNode* aParent) : TkrSqlLiteral(aParent) {}

    const TTokenRecord* Value() const noexcept { return FValue.Token(); }
    void SetValue(const TTokenRecord* aToken) noexcept { FValue.SetToken(aToken); }
    std::u16string ValueStr() const { return FValue.Get(); }
    void SetValueStr(std::u16string_view aText) {
        FValue.Set(aText);
        Converted = false;
    }

    os::Variant GetValue(TkrSqlContext*) override;
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    std::u16string LocationStr() const override { return FValue.Location(); }
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override { return Keyword() + ValueStr(); }

  protected:
    virtual std::u16string Keyword() const = 0;
    // Whether the literal stands for a value of the expected type.
    virtual bool Accepts(TkrFieldType aExpectedType) const = 0;
    // Checks and converts the text; a bad text raises the literal's syntax error.
    virtual double Parse(std::u16string_view aText) const = 0;
    void Convert();

    TkrSqlSourceText FValue;
    double FDateTimeValue = 0;
    bool Converted = false;
};

class TkrSqlDateLiteral : public TkrSqlDateTimeLiteralBase {
    KR_SQL_NODE_CLASS(TkrSqlDateLiteral, TkrSqlDateTimeLiteralBase)
    explicit TkrSqlDateLiteral(TkrSqlNode* aParent) : TkrSqlDateTimeLiteralBase(aParent) {}
    TkrFieldType GetType(TkrSqlContext*) override { return krtDate; }

  protected:
    std::u16string Keyword() const override { return u" DATE "; }
    bool Accepts(TkrFieldType a) const override { return a == krtDate || a == krtDateTime; }
    double Parse(std::u16string_view aText) const override;
};

class TkrSqlTimeLiteral : public TkrSqlDateTimeLiteralBase {
    KR_SQL_NODE_CLASS(TkrSqlTimeLiteral, TkrSqlDateTimeLiteralBase)
    explicit TkrSqlTimeLiteral(TkrSqlNode* aParent) : TkrSqlDateTimeLiteralBase(aParent) {}
    TkrFieldType GetType(TkrSqlContext*) override { return krtTime; }

  protected:
    std::u16string Keyword() const override { return u" TIME "; }
    bool Accepts(TkrFieldType a) const override { return a == krtTime || a == krtDateTime; }
    double Parse(std::u16string_view aText) const override;
};

// A timestamp stands for DATE and DATETIME values (a time of day alone is not a timestamp).
class TkrSqlTimestampLiteral : public TkrSqlDateTimeLiteralBase {
    KR_SQL_NODE_CLASS(TkrSqlTimestampLiteral, TkrSqlDateTimeLiteralBase)
    explicit TkrSqlTimestampLiteral(TkrSqlNode* aParent) : TkrSqlDateTimeLiteralBase(aParent) {}
    TkrFieldType GetType(TkrSqlContext*) override { return krtDateTime; }

  protected:
    std::u16string Keyword() const override { return u" TIMESTAMP "; }
    bool Accepts(TkrFieldType a) const override { return a == krtDate || a == krtDateTime; }
    double Parse(std::u16string_view aText) const override;
};

class TkrSqlGuidLiteral : public TkrSqlLiteral {
    KR_SQL_NODE_CLASS(TkrSqlGuidLiteral, TkrSqlLiteral)

    explicit TkrSqlGuidLiteral(TkrSqlNode* aParent) : TkrSqlLiteral(aParent) {}

    void SetValue(const TTokenRecord* aToken) noexcept { FValue.SetToken(aToken); }
    // The text without its quotes, upper-cased.
    std::u16string ValueStr() const;
    void SetValueStr(std::u16string_view aText) {
        FValue.Set(aText);
        Converted = false;
    }

    TkrFieldType GetType(TkrSqlContext*) override { return krtGuid; }
    // The upper-cased text, once it parsed as a braced GUID.
    os::Variant GetValue(TkrSqlContext*) override;
    void MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) override;
    std::u16string LocationStr() const override { return FValue.Location(); }
    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override { return u" GUID " + QuoteWideText(ValueStr()); }

  private:
    void Convert();

    TkrSqlSourceText FValue;
    bool Converted = false;
};

}  // namespace kr
