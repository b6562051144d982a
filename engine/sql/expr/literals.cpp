/*
 * Implements the literal nodes of SQL expressions: NULL, Boolean, numbers, strings, BLOBs, dates
 * and times, and GUIDs. Nodes with a source text keep it as written, as tokens or as a string of
 * their own, and decode it on first use; the result is cached behind a flag that a change of text
 * must clear. MatchType accepts or refuses the type wanted by the surrounding expression, and for
 * dates and GUIDs it also decodes, so a bad text fails there. Copying and streaming carry the
 * source, not the decoded value, and each load must read its fields in the order the save wrote
 * them.
 */
#include "engine/sql/expr/literals.h"

#include <charconv>

#include "engine/dictionary/bcd.h"
#include "engine/dictionary/date_time_literals.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_columns.h"
#include "platform/exceptions.h"
#include "platform/guid.h"

namespace kr {

namespace {

// Two adjacent quotes become one, left to right.
std::u16string CollapseDoubledQuotes(std::u16string_view aText) {
    std::u16string text;
    text.reserve(aText.size());
    for (size_t i = 0; i < aText.size(); ++i) {
        text += aText[i];
        // Skips the second quote of a pair, so it cannot start another pair: it''s becomes it's,
        // and three quotes in a row become two.
        if (aText[i] == u'\'' && i + 1 < aText.size() && aText[i + 1] == u'\'') ++i;
    }
    return text;
}

// Gives 0 to 15, or -1 for any other character. Callers must test the sign before using the result
// in arithmetic.
int HexDigit(char16_t c) noexcept {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// Whether the effective value of a session option of the context's database is exactly aValue.
bool EffectiveOptionIs(TkrSqlContext* aContext, std::u16string_view aName, std::u16string_view aValue) {
    // Without a context, a proxy or a database the option counts as not set, so the caller falls
    // back to its strict rule.
    if (aContext == nullptr || aContext->DatabaseProxy() == nullptr) return false;
    TkrSqlAbstractDatabase* database = aContext->DatabaseProxy()->ServerDatabase();
    if (database == nullptr) return false;
    std::u16string value;
    // A nonzero result means the option could not be read, which also counts as not set.
    if (database->OptionGetEffective(aName, value) != 0) return false;
    return value == aValue;
}

}  // namespace

// --- TkrSqlSourceText -----------------------------------------------------------------------------------

std::u16string TkrSqlSourceText::Get() const {
    // The token wins while there is one; fText counts only after Set has dropped the token.
    return fToken != nullptr ? std::u16string(TokenRecText(fToken)) : fText;
}

void TkrSqlSourceText::Set(std::u16string_view aValue) {
    // Setting the text the token already has keeps the token, and with it the source position that
    // Location reports.
    if (fToken != nullptr && TokenRecText(fToken) == aValue) return;
    fToken = nullptr;
    fText = aValue;
}

std::u16string TkrSqlSourceText::Location() const {
    // A text given through Set has no position, so error messages built with it simply lack one.
    return fToken != nullptr ? TokenRecLocation(fToken) : std::u16string();
}

// --- TkrSqlLiteral --------------------------------------------------------------------------------------

os::DateTime TkrSqlLiteral::AddIntervalTo(TkrSqlContext*, os::DateTime) {
    // The default for literals that are not intervals; TkrSqlIntervalLiteral overrides both
    // methods. Nothing is returned here, so the code depends on RaiseStatementError throwing.
    RaiseStatementError(u"Type mismatch");
}

os::DateTime TkrSqlLiteral::SubtractIntervalFrom(TkrSqlContext*, os::DateTime) {
    RaiseStatementError(u"Type mismatch");
}

// A literal is a leaf: the callback runs once, for the node itself, and the flag makes no
// difference.
void TkrSqlLiteral::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) {
    aCallback(*this, aUserData);
}

// --- NULL -----------------------------------------------------------------------------------------------

TkrFieldType TkrSqlNullLiteral::GetType(TkrSqlContext* aContext) {
    // NULL has to be allowed by the context. A missing context counts as a refusal.
    if (aContext == nullptr || !aContext->AllowNull)
        throw EkrInternalSQLException(u"Literal NULL cannot be used in this context");
    return krtBoolean;
}

void TkrSqlNullLiteral::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlNullLiteral>()) RaiseNotCompatible(aSource);
}

// --- Boolean --------------------------------------------------------------------------------------------

void TkrSqlBooleanLiteral::MatchType(TkrSqlContext*, TkrFieldType aExpectedType) {
    if (aExpectedType != krtBoolean) RaiseTypeMismatch(u"");
}

void TkrSqlBooleanLiteral::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlBooleanLiteral>()) RaiseNotCompatible(aSource);
    FValue = static_cast<const TkrSqlBooleanLiteral&>(aSource).FValue;
}

bool TkrSqlBooleanLiteral::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlBooleanLiteral>()) return false;
    const os::Variant& other = static_cast<const TkrSqlBooleanLiteral&>(aNode).FValue;
    // Here two NULLs are equal, unlike in SQL comparison, because this compares nodes and not
    // values. The test must come before AsBoolean, which is meant for non-NULL values.
    if (FValue.IsNull() || other.IsNull()) return FValue.IsNull() && other.IsNull();
    return FValue.AsBoolean() == other.AsBoolean();
}

void TkrSqlBooleanLiteral::LoadFromStream(TkrSqlPSMReader& aStream) {
    // Streams below version 2 hold a plain bool, which cannot express NULL. Later ones hold one
    // tri-state byte.
    if (aStream.Version() < 2) {
        FValue = aStream.ReadBool();
        return;
    }
    const uint8_t value = aStream.ReadByte();
    // Checked before the cast, so a damaged stream cannot produce a state outside the enumeration.
    if (value > tsbTrue)
        throw EkrInternalSQLException(u"Invalid truth value in a stored Boolean literal: %d", {value});
    FValue = TriStateToVariant(static_cast<TkrSqlTriStateBool>(value));
}

void TkrSqlBooleanLiteral::SaveToStream(TkrSqlPSMWriter& aStream) const {
    // Writes the tri-state byte in every case, so the stream being written must carry version 2 or
    // higher to be read back properly.
    aStream.WriteByte(static_cast<uint8_t>(VariantToTriState(FValue)));
}

std::u16string TkrSqlBooleanLiteral::ToString() const {
    if (FValue.IsNull()) return u" NULL";
    return FValue.AsBoolean() ? u" TRUE" : u" FALSE";
}

// --- Integer --------------------------------------------------------------------------------------------

TkrFieldType TkrSqlIntegerLiteral::GetType(TkrSqlContext*) {
    // The int32 range used here is symmetric: 2147483647 is krtInt32, while 2147483648 and
    // -2147483648 are krtInt64.
    return FValue >= -2147483647 && FValue <= 2147483647 ? krtInt32 : krtInt64;
}

void TkrSqlIntegerLiteral::MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    // The range test relies on the order of TkrFieldType: a type inserted between krtByte and
    // krtCurrency becomes acceptable here without further change. Text and BCD targets are listed
    // one by one.
    if ((aExpectedType >= krtByte && aExpectedType <= krtCurrency) || aExpectedType == krtShortString ||
        aExpectedType == krtNullString || aExpectedType == krtWideString || aExpectedType == krtBCD ||
        aExpectedType == krtFmtBCD)
        return;
    if (aExpectedType == krtBoolean) {
        // An integer may stand for a Boolean when the option is exactly "1"; any other value
        // raises the error that names the option.
        if (EffectiveOptionIs(aContext, u"NONSTRICTASSIGNMENT", u"1")) return;
        RaiseTypeMismatch(
            u"(Boolean is not compatible with integer. Use NONSTRICTASSIGNMENT option for query if needed.)");
    }
    RaiseTypeMismatch(u"");
}

void TkrSqlIntegerLiteral::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlIntegerLiteral>()) RaiseNotCompatible(aSource);
    FValue = static_cast<const TkrSqlIntegerLiteral&>(aSource).FValue;
}

bool TkrSqlIntegerLiteral::Equals(const TkrSqlNode& aNode) const {
    return aNode.Is<TkrSqlIntegerLiteral>() &&
           static_cast<const TkrSqlIntegerLiteral&>(aNode).FValue == FValue;
}

void TkrSqlIntegerLiteral::LoadFromStream(TkrSqlPSMReader& aStream) { FValue = aStream.ReadInt64(); }
void TkrSqlIntegerLiteral::SaveToStream(TkrSqlPSMWriter& aStream) const { aStream.WriteInt64(FValue); }

std::u16string TkrSqlIntegerLiteral::ToString() const {
    const std::string digits = std::to_string(FValue);
    // The digits and the minus sign are ASCII, so each char widens directly to one UTF-16 unit: -5
    // gives " -5".
    return u" " + std::u16string(digits.begin(), digits.end());
}

// --- Float ----------------------------------------------------------------------------------------------

void TkrSqlFloatLiteral::SetValueStr(std::u16string_view aText) {
    FValue.Set(aText);
    Converted = false;
}

// Chooses between an exact decimal and a double from the way the number is written. GetType,
// GetSize, GetDecimals and GetValue all call this first, as the type, precision and scale are
// known only afterwards.
void TkrSqlFloatLiteral::Convert() {
    if (Converted) return;
    const std::u16string text = ValueStr();
    const std::u16string upper = UpperAscii(text);
    // Starts again from double, since an earlier text may have left the node as krtFmtBCD with its
    // bytes.
    FType = krtDouble;
    FmtBcdValue.clear();
    // A number with an exponent stays a double however many digits it has.
    if (upper.find(u'E') == std::u16string::npos && upper.size() > 2) {
        // Precision and scale as written: the integral digits without leading zeros, then the fraction.
        int32_t integral = 0, fraction = 0;
        bool inFraction = false;
        for (char16_t c : text) {
            if (c == u'.') {
                inFraction = true;
            } else if (c >= u'0' && c <= u'9') {
                // Every fraction digit counts, trailing zeros too, but leading integral zeros do
                // not: 0012.340 has 2 integral and 3 fraction digits, so precision 5 and scale 3.
                if (inFraction)
                    ++fraction;
                else if (integral > 0 || c != u'0')
                    ++integral;
            }
        }
        TkrFmtBcd bcd{};
        // Decimal form is for more than 18 digits. 1234567890.123456789 has 10 + 9 = 19 and
        // becomes krtFmtBCD with precision 19 and scale 9; one digit fewer stays a double. If the
        // decimal conversion fails, the type also stays double.
        if (integral + fraction > 18 && krTryStrToFmtBcdDS(text, u'.', bcd)) {
            FType = krtFmtBCD;
            FBcdPrecision = integral + fraction;
            FBcdScale = fraction;
            // Keeps the raw bytes of the structure. GetValue casts them back to the same type, so
            // both places must agree on TkrFmtBcd.
            const auto* bytes = reinterpret_cast<const uint8_t*>(&bcd);
            FmtBcdValue.assign(bytes, bytes + sizeof(bcd));
        }
    }
    std::string ascii;
    for (char16_t c : text) {
        if (c > 0x7F) return;
        ascii += static_cast<char>(c);
    }
    const char* first = ascii.data();
    const char* last = first + ascii.size();
    // std::from_chars accepts a leading minus but not a plus, so the plus is stepped over. It also
    // expects "." whatever the locale.
    if (first != last && *first == '+') ++first;
    double value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || first == last) return;
    DoubleValue = value;
    Converted = true;
}

TkrFieldType TkrSqlFloatLiteral::GetType(TkrSqlContext*) {
    Convert();
    return FType;
}

int32_t TkrSqlFloatLiteral::GetSize(TkrSqlContext*) {
    Convert();
    // For a double, size and decimals are both the fixed value 4; the digits written matter for
    // krtFmtBCD alone.
    return FType == krtFmtBCD ? FBcdPrecision : 4;
}

int32_t TkrSqlFloatLiteral::GetDecimals(TkrSqlContext*) {
    Convert();
    return FType == krtFmtBCD ? FBcdScale : 4;
}

os::Variant TkrSqlFloatLiteral::GetValue(TkrSqlContext*) {
    Convert();
    // The cast is valid because Convert sets krtFmtBCD and fills the bytes in the same branch.
    if (FType == krtFmtBCD) return krFmtBcdToVariant(*reinterpret_cast<const TkrFmtBcd*>(FmtBcdValue.data()));
    return os::Variant(DoubleValue);
}

void TkrSqlFloatLiteral::MatchType(TkrSqlContext*, TkrFieldType aExpectedType) {
    // Unlike an integer literal, a float literal accepts neither text types nor Boolean, whatever
    // the session options say. The range test again depends on the order of TkrFieldType.
    if ((aExpectedType >= krtByte && aExpectedType <= krtCurrency) || aExpectedType == krtRecRev ||
        aExpectedType == krtBCD || aExpectedType == krtFmtBCD)
        return;
    RaiseTypeMismatch(u"");
}

void TkrSqlFloatLiteral::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlFloatLiteral>()) RaiseNotCompatible(aSource);
    // Copies the text and lets the copy convert it again, so no cached type or bytes need to be
    // carried over.
    SetValueStr(static_cast<const TkrSqlFloatLiteral&>(aSource).ValueStr());
}

bool TkrSqlFloatLiteral::Equals(const TkrSqlNode& aNode) const {
    // Compares the text as written, so 1.0 and 1.00 are different literals although their values
    // are equal.
    return aNode.Is<TkrSqlFloatLiteral>() &&
           krSameTextAscii(static_cast<const TkrSqlFloatLiteral&>(aNode).ValueStr(), ValueStr());
}

void TkrSqlFloatLiteral::LoadFromStream(TkrSqlPSMReader& aStream) { SetValueStr(aStream.ReadLString()); }
void TkrSqlFloatLiteral::SaveToStream(TkrSqlPSMWriter& aStream) const { aStream.WriteLString(ValueStr()); }

// --- String ---------------------------------------------------------------------------------------------

void TkrSQLStringLiteral::AddValue(const TTokenRecord* aToken) {
    // Stores the pointer, not the characters, so the token must stay alive as long as the literal
    // reads its segments.
    FSegments.push_back(aToken);
    FConverted = false;
}

std::u16string TkrSQLStringLiteral::ValueStr() const {
    // The flag is needed because an empty string is a valid text; testing FValueStr for emptiness
    // would fall back to the segments.
    if (FHasText) return FValueStr;
    std::u16string text;
    // Adjacent segments are joined without their quotes: 'ab' 'cd' gives abcd. Doubled quotes
    // inside a segment are left for ConvertSource.
    for (const TTokenRecord* segment : FSegments) text += TokenRecUnquoted(segment);
    return text;
}

void TkrSQLStringLiteral::SetValueStr(std::u16string_view aText) {
    // When the segments already spell this text they are kept, so LocationStr can still name the
    // source position.
    if (!FHasText && ValueStr() == aText) return;
    FSegments.clear();
    FValueStr = aText;
    FHasText = true;
    FConverted = false;
}

const std::u16string& TkrSQLStringLiteral::Converted() const {
    // Decodes once and keeps the result, even in a const method. Whatever changes the text, or the
    // escape character of the U& form, has to clear FConverted or the old value is returned.
    if (!FConverted) {
        FConvertedValue = ConvertSource(ValueStr());
        FConverted = true;
    }
    return FConvertedValue;
}

std::u16string TkrSQLStringLiteral::ConvertSource(std::u16string_view aSource) const {
    return CollapseDoubledQuotes(aSource);
}

// Counts UTF-16 units after decoding: it''s has size 4, not 5, and a character outside the basic
// plane counts as two.
int32_t TkrSQLStringLiteral::GetSize(TkrSqlContext*) { return static_cast<int32_t>(Converted().size()); }

os::Variant TkrSQLStringLiteral::GetValue(TkrSqlContext*) { return os::Variant(Converted()); }

void TkrSQLStringLiteral::GetValueInto(TkrSqlContext*, os::Variant& aValue) {
    // Assigns through the reference that ResetToText returns, instead of building a new Variant as
    // GetValue does.
    aValue.ResetToText(os::varUString) = Converted();
}

const TkrLocaleDescriptor* TkrSQLStringLiteral::GetLocaleDesc(TkrSqlContext* aContext) {
    return aContext != nullptr ? aContext->DefaultStringLiteralLocale() : nullptr;
}

void TkrSQLStringLiteral::MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    // The literal's own type passes at once; after that, character and BLOB types are the accepted
    // targets.
    if (aExpectedType == GetType(aContext)) return;
    switch (aExpectedType) {
        case krtChar:
        case krtWideChar:
        case krtBlob:
        case krtBlobMemo:
        case krtBlobGraphic:
        case krtShortString:
        case krtNullString:
        case krtWideString:
        case krtBlobWideMemo:
            // The value is always worked out from the source, so nothing is converted twice.
            return;
        default:
            RaiseTypeMismatch(LocationStr());
    }
}

std::u16string TkrSQLStringLiteral::LocationStr() const {
    // Points to the first segment when there are several, and is empty once the text was set as a
    // string.
    return FSegments.empty() ? std::u16string() : TokenRecLocation(FSegments.front());
}

void TkrSQLStringLiteral::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSQLStringLiteral>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSQLStringLiteral&>(aSource);
    // Takes the undecoded source. Passing Converted() would collapse quotes twice: four in a row
    // stand for two, but would end up as one.
    SetValueStr(source.ValueStr());
    FIsUnicode = source.FIsUnicode;
}

bool TkrSQLStringLiteral::Equals(const TkrSqlNode& aNode) const {
    // The class names must match before the cast, so a plain string never equals a literal of a
    // derived class. The decoded values are compared, not the spelling, and FIsUnicode plays no
    // part.
    return aNode.ClassType().Name() == ClassType().Name() &&
           static_cast<const TkrSQLStringLiteral&>(aNode).Converted() == Converted();
}

void TkrSQLStringLiteral::LoadFromStream(TkrSqlPSMReader& aStream) {
    SetValueStr(aStream.ReadWString());
    FIsUnicode = aStream.ReadBool();
}

void TkrSQLStringLiteral::SaveToStream(TkrSqlPSMWriter& aStream) const {
    // The undecoded text goes first and the flag second, the order in which LoadFromStream reads
    // them.
    aStream.WriteWString(ValueStr());
    aStream.WriteBool(FIsUnicode);
}

std::u16string TkrSQLStringLiteral::ToString() const { return QuoteWideText(Converted()); }

// --- U& -------------------------------------------------------------------------------------------------

std::u16string TkrSqlUnicodeLiteral::EscapeStr() const {
    // An escape set as a string comes first, then the one from the token, and the backslash is the
    // default.
    if (!FEscapeStr.empty()) return FEscapeStr;
    if (FEscape != nullptr) return std::u16string(TokenRecUnquoted(FEscape));
    return u"\\";
}

std::u16string TkrSqlUnicodeLiteral::ConvertSource(std::u16string_view aSource) const {
    const std::u16string escapeText = EscapeStr();
    // The size is in UTF-16 units, so a character that needs a surrogate pair is refused as well
    // as an empty or longer text.
    if (escapeText.size() != 1)
        throw EkrSqlException(u"A Unicode escape sequence must be a single character");
    const char16_t escape = escapeText[0];
    // Characters that would make the text ambiguous are refused: hex digits could belong to a
    // code, "+" marks the six-digit form, and quotes, blanks and control characters are excluded
    // too. Anything above 255 is accepted.
    if (escape <= 255 && (escape < 32 || escape == u' ' || escape == u'"' || escape == u'\'' ||
                          escape == u'+' || HexDigit(escape) >= 0))
        throw EkrSqlException(u"Invalid Unicode escape character specified");
    auto syntaxError = [] { return EkrSqlException(u"Syntax error in Unicode escape sequence"); };
    auto readHex = [&](size_t aFrom, size_t aCount) {
        // The length is checked before any digit is read, so a code cut off by the end of the text
        // is a syntax error. With at most six digits the value fits easily in 32 bits.
        if (aFrom + aCount > aSource.size()) throw syntaxError();
        uint32_t value = 0;
        for (size_t i = aFrom; i < aFrom + aCount; ++i) {
            const int digit = HexDigit(aSource[i]);
            if (digit < 0) throw syntaxError();
            value = value * 16 + static_cast<uint32_t>(digit);
        }
        return value;
    };
    std::u16string text;
    text.reserve(aSource.size());
    size_t i = 0;
    while (i < aSource.size()) {
        if (aSource[i] != escape) {
            text += aSource[i++];
            continue;
        }
        // An escape character as the last character has nothing to introduce.
        if (i + 1 >= aSource.size()) throw syntaxError();
        const char16_t next = aSource[i + 1];
        if (next == u'+') {
            const uint32_t code = readHex(i + 2, 6);
            // The six-digit form can express values beyond the last Unicode code point 10FFFF;
            // those and zero are refused.
            if (code == 0 || code > 0x10FFFF) throw syntaxError();
            if (code < 0x10000) {
                text += static_cast<char16_t>(code);
            } else {
                // Splits the code into a surrogate pair. For \+01F600 the offset is F600: its
                // upper bits give 3D and so D83D, its lower ten bits give 200 and so DE00.
                text += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
                text += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
            }
            // Steps over the escape, the plus and six digits.
            i += 8;
        } else if (next == escape) {
            // A doubled escape character stands for itself once.
            text += escape;
            i += 2;
        } else {
            // The four-digit form yields one UTF-16 unit: \0041 is A. The step of 5 covers the
            // escape and its digits.
            const uint32_t code = readHex(i + 1, 4);
            if (code == 0) throw syntaxError();
            text += static_cast<char16_t>(code);
            i += 5;
        }
    }
    return CollapseDoubledQuotes(text);
}

void TkrSqlUnicodeLiteral::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlUnicodeLiteral>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlUnicodeLiteral&>(aSource);
    SetValueStr(source.ValueStr());
    // The token has to go, and the escape is copied in resolved form, so the copy holds a
    // backslash explicitly even where the source relied on the default.
    FEscape = nullptr;
    FEscapeStr = source.EscapeStr();
    // Needed besides SetValueStr, which returns early when the text is unchanged: a different
    // escape alone can change the decoded value.
    FConverted = false;
}

bool TkrSqlUnicodeLiteral::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlUnicodeLiteral>()) return false;
    const auto& other = static_cast<const TkrSqlUnicodeLiteral&>(aNode);
    // Compares spelling and escape character, not the decoded text, so U&'\0041' does not equal
    // U&'A'.
    return krSameTextAscii(other.ValueStr(), ValueStr()) && krSameTextAscii(other.EscapeStr(), EscapeStr());
}

void TkrSqlUnicodeLiteral::LoadFromStream(TkrSqlPSMReader& aStream) {
    SetValueStr(aStream.ReadWString());
    FEscape = nullptr;
    FEscapeStr = aStream.ReadWString();
    FConverted = false;
}

void TkrSqlUnicodeLiteral::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteWString(ValueStr());
    // Writes the resolved escape, so the default travels as an explicit backslash. The base class
    // stores a Unicode flag in this place instead, so the two forms cannot be read by each other's
    // loader.
    aStream.WriteWString(EscapeStr());
}

// --- BLOB -----------------------------------------------------------------------------------------------

void TkrSqlBlobLiteral::AddValueNewFormat(const TTokenRecord* aToken) {
    ValueNewFormatList.push_back(aToken);
    Converted = false;
}

std::u16string TkrSqlBlobLiteral::ValueNewFormatStr() const {
    // A text set as a string takes precedence over the token segments.
    if (FHasNewFormatText || ValueNewFormatList.empty()) return FValueNewFormatStr;
    // The segments' digits joined inside one pair of quotes.
    std::u16string text = u"'";
    for (const TTokenRecord* segment : ValueNewFormatList) {
        std::u16string_view digits = TokenRecText(segment);
        // The X prefix is optional on each segment and must be removed before the quotes, which
        // otherwise would not be the outermost characters. X'0A' 'FF' becomes '0AFF'.
        if (!digits.empty() && (digits[0] == u'X' || digits[0] == u'x')) digits.remove_prefix(1);
        text += RemoveEnclosingQuotes(digits);
    }
    return text + u"'";
}

void TkrSqlBlobLiteral::SetValueNewFormatStr(std::u16string_view aText) {
    ValueNewFormatList.clear();
    FValueNewFormatStr = aText;
    FHasNewFormatText = true;
    Converted = false;
}

void TkrSqlBlobLiteral::Convert() const {
    if (Converted) return;
    // A text in the old form is decoded in preference to the new one. Both have one delimiter
    // character at each end, which the loop below skips.
    const std::u16string oldForm = ValueOldFormatStr();
    std::u16string text;
    if (!oldForm.empty()) {
        text = oldForm;
    } else {
        text = ValueNewFormatStr();
        // Two characters are just the pair of quotes, with no digits between them.
        if (text.size() <= 2) throw EkrInternalSQLException(u"BLOB literal can't be empty");
        // The two quotes do not change whether the length is even, so testing the whole text tests
        // the digits.
        if (text.size() % 2 != 0)
            throw EkrInternalSQLException(u"BLOB literal does not have an even number of characters");
    }
    // Short texts are handled first because size() is unsigned and subtracting 2 would wrap
    // around. '0AFF' has 6 characters and gives 2 bytes.
    const size_t count = text.size() < 2 ? 0 : (text.size() - 2) / 2;
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        // The offset of 1 passes the opening delimiter: byte 1 of '0AFF' comes from positions 3
        // and 4, F and F, which is 255.
        const char16_t high = text[1 + 2 * i], low = text[2 + 2 * i];
        for (char16_t c : {high, low})
            if (HexDigit(c) < 0)
                throw EkrInternalSQLException(u"Invalid character in BLOB literal: %s",
                                              {std::u16string(1, c)});
        bytes[i] = static_cast<uint8_t>(HexDigit(high) * 16 + HexDigit(low));
    }
    // Stored only after every digit has been accepted, so a failed conversion leaves the cache
    // untouched and the next call raises the error again.
    RawValue = std::move(bytes);
    Converted = true;
}

int32_t TkrSqlBlobLiteral::GetSize(TkrSqlContext*) {
    Convert();
    return static_cast<int32_t>(RawValue.size());
}

os::Variant TkrSqlBlobLiteral::GetValue(TkrSqlContext*) {
    Convert();
    return os::Variant(RawValue);
}

void TkrSqlBlobLiteral::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlBlobLiteral>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlBlobLiteral&>(aSource);
    // Both forms are copied, since Convert chooses between them by whether the old one is empty.
    SetValueNewFormatStr(source.ValueNewFormatStr());
    SetValueOldFormatStr(source.ValueOldFormatStr());
}

bool TkrSqlBlobLiteral::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlBlobLiteral>()) return false;
    const auto& other = static_cast<const TkrSqlBlobLiteral&>(aNode);
    // Compares the written digits of both forms, so it works without decoding and does not fail on
    // an invalid literal.
    return krSameTextAscii(other.ValueNewFormatStr(), ValueNewFormatStr()) &&
           krSameTextAscii(other.ValueOldFormatStr(), ValueOldFormatStr());
}

void TkrSqlBlobLiteral::LoadFromStream(TkrSqlPSMReader& aStream) {
    SetValueNewFormatStr(aStream.ReadLString());
    SetValueOldFormatStr(aStream.ReadLString());
}

void TkrSqlBlobLiteral::SaveToStream(TkrSqlPSMWriter& aStream) const {
    // The new form comes first and the old one second, as LoadFromStream expects; the one not in
    // use is written as well.
    aStream.WriteLString(ValueNewFormatStr());
    aStream.WriteLString(ValueOldFormatStr());
}

std::u16string TkrSqlBlobLiteral::ToString() const {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    try {
        Convert();
    } catch (const EkrInternalSQLException&) {
        // A text that does not decode shows as written.
        const std::u16string oldForm = ValueOldFormatStr();
        return oldForm.empty() ? u"X" + ValueNewFormatStr() : oldForm;
    }
    // A literal that decodes is shown as its bytes in brackets, X'0aff' as [0AFF], so this text is
    // not SQL that can be parsed again.
    std::u16string text = u"[";
    for (uint8_t b : RawValue) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text + u"]";
}

// --- Date, time, timestamp ------------------------------------------------------------------------------

void TkrSqlDateTimeLiteralBase::Convert() {
    if (Converted) return;
    // If Parse raises, the flag stays false and the next call reports the same error.
    FDateTimeValue = Parse(ValueStr());
    Converted = true;
}

os::Variant TkrSqlDateTimeLiteralBase::GetValue(TkrSqlContext*) {
    Convert();
    return os::Variant::FromDate(FDateTimeValue);
}

void TkrSqlDateTimeLiteralBase::MatchType(TkrSqlContext*, TkrFieldType aExpectedType) {
    // The type is checked first, so a mismatch is reported even when the text is invalid too.
    // Converting here brings syntax errors up at binding instead of at the first GetValue.
    if (!Accepts(aExpectedType)) RaiseTypeMismatch(u"");
    Convert();
}

void TkrSqlDateTimeLiteralBase::Assign(const TkrSqlNode& aSource) {
    // The three kinds share this method, so the class name has to match exactly: a DATE literal
    // cannot be assigned from a TIMESTAMP.
    if (aSource.ClassType().Name() != ClassType().Name()) RaiseNotCompatible(aSource);
    SetValueStr(static_cast<const TkrSqlDateTimeLiteralBase&>(aSource).ValueStr());
}

bool TkrSqlDateTimeLiteralBase::Equals(const TkrSqlNode& aNode) const {
    // The same moment written in two ways counts as two different literals, and neither text needs
    // to be valid.
    return aNode.ClassType().Name() == ClassType().Name() &&
           krSameTextAscii(static_cast<const TkrSqlDateTimeLiteralBase&>(aNode).ValueStr(), ValueStr());
}

void TkrSqlDateTimeLiteralBase::LoadFromStream(TkrSqlPSMReader& aStream) {
    SetValueStr(aStream.ReadLString());
}
void TkrSqlDateTimeLiteralBase::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteLString(ValueStr());
}

double TkrSqlDateLiteral::Parse(std::u16string_view aText) const {
    // The check comes first so that a bad text gives this error, with its position, and ParseDate
    // sees accepted texts only.
    if (!IsValidDate(aText)) RaiseStatementError(u"Syntax error in date literal" + LocationStr());
    return ParseDate(aText);
}

double TkrSqlTimeLiteral::Parse(std::u16string_view aText) const {
    if (!IsValidTime(aText)) RaiseStatementError(u"Syntax error in time literal");
    return ParseTime(aText);
}

double TkrSqlTimestampLiteral::Parse(std::u16string_view aText) const {
    if (!IsValidTimestamp(aText)) RaiseStatementError(u"Syntax error in time stamp literal");
    return ParseTimestamp(aText);
}

// --- GUID -----------------------------------------------------------------------------------------------

std::u16string TkrSqlGuidLiteral::ValueStr() const { return UpperAscii(RemoveEnclosingQuotes(FValue.Get())); }

void TkrSqlGuidLiteral::Convert() {
    if (Converted) return;
    const std::u16string text = ValueStr();
    // The length 38 is 32 hex digits, 4 hyphens and the 2 braces, so a GUID without braces is
    // refused.
    if (text.size() != 38 || text.front() != u'{' || text.back() != u'}')
        throw os::EConvertError(u"'" + text + u"' is not a valid GUID value");
    // The parsed result is dropped, because GetValue returns the upper-case text with its braces
    // and not a binary value.
    os::Guid::Parse(text);
    Converted = true;
}

os::Variant TkrSqlGuidLiteral::GetValue(TkrSqlContext*) {
    Convert();
    return os::Variant(ValueStr());
}

void TkrSqlGuidLiteral::MatchType(TkrSqlContext*, TkrFieldType aExpectedType) {
    if (aExpectedType != krtGuid) RaiseTypeMismatch(u"");
    Convert();
}

void TkrSqlGuidLiteral::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlGuidLiteral>()) RaiseNotCompatible(aSource);
    // ValueStr has already stripped the quotes, so the copy holds a bare text and relies on
    // RemoveEnclosingQuotes leaving that alone. Streaming stores the same bare form.
    SetValueStr(static_cast<const TkrSqlGuidLiteral&>(aSource).ValueStr());
}

bool TkrSqlGuidLiteral::Equals(const TkrSqlNode& aNode) const {
    return aNode.Is<TkrSqlGuidLiteral>() &&
           krSameTextAscii(static_cast<const TkrSqlGuidLiteral&>(aNode).ValueStr(), ValueStr());
}

void TkrSqlGuidLiteral::LoadFromStream(TkrSqlPSMReader& aStream) { SetValueStr(aStream.ReadLString()); }
void TkrSqlGuidLiteral::SaveToStream(TkrSqlPSMWriter& aStream) const { aStream.WriteLString(ValueStr()); }

}  // namespace kr
