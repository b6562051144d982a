/*
 * Checks, stores and evaluates filter expressions kept as one block of bytes: a header, a tree of
 * nodes and an area of literals, linked by 16-bit offsets. A descriptor takes the block from
 * memory or a stream, and the engine copies it after krValidateCANExpr has accepted it.
 * MatchesBuffer then walks the tree from node 0 for a record. The walk reads nodes and literals
 * without bounds checks, so it depends on what Checker established; a node layout changed in one
 * has to change in the other. Operands become TkrNodeValue entries that point into the record or
 * the literals, and sfCompareValue converts and compares them.
 */
#include "engine/dictionary/simple_expression_filter.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/dictionary/bcd.h"
#include "engine/dictionary/code_page_text.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/field_types.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_data.h"
#include "engine/foundation/extended_float.h"
#include "platform/codepage.h"
#include "platform/collation.h"
#include "platform/guid.h"
#include "platform/locale_id.h"
#include "platform/stream.h"
#include "platform/unicode.h"

namespace kr {

namespace {

// The header ends after the 16-bit words at 2 (total size), 6 (start of the nodes) and 8 (start of
// the literals). A node begins with two 32-bit words, its class and its operator.
constexpr uint32_t kHeaderSize = 10;
constexpr uint32_t kNodeHeader = 8;
// BDE logical types of constants.
constexpr uint16_t kConstString = 1, kConstDate = 2, kConstBool = 4, kConstInt16 = 5, kConstInt32 = 6,
                   kConstFloat = 7, kConstBcd = 8, kConstTime = 10, kConstTimestamp = 11, kConstUInt16 = 12,
                   kConstUInt32 = 13, kConstFloat2 = 14, kConstInt64 = 18, kConstSingle = 27,
                   kConstWideString = 0x1007;
// Milliseconds up to the day that a bare time is placed on: 693594 days of 86400000 ms each.
constexpr double kMSecsOf1899_12_30 = 59926521600000.0;

[[noreturn]] void Refuse() { throw EkrSimpleExpressionFilterDescriptorException(DBIERR_KR_INCOMPATSTREAM); }

uint16_t U16(const uint8_t* p) noexcept { return krLoadLE<uint16_t>(p); }
uint32_t U32(const uint8_t* p) noexcept { return krLoadLE<uint32_t>(p); }

// The bytes a node must have before its operands may be read. nodeCOMPARE has four 16-bit words
// behind the header, at 8, 10, 12 and 14, hence 16 bytes. Classes that are evaluated without
// operands need the header alone.
uint32_t NodeSize(uint32_t aClass) noexcept {
    switch (aClass) {
        case nodeUNARY:
            return kNodeHeader + 2;
        case nodeBINARY:
            return kNodeHeader + 4;
        case nodeCOMPARE:
            return kNodeHeader + 8;
        case nodeFIELD:
            return kNodeHeader + 4;
        case nodeCONST:
            return kNodeHeader + 6;
        case nodeCONTINUE:
            return kNodeHeader + 2;
        default:
            return kNodeHeader;
    }
}

// Bytes a constant of a fixed-width type needs (0: any size).
uint32_t ConstWidth(uint16_t aType) noexcept {
    switch (aType) {
        case kConstBool:
        case kConstInt16:
        case kConstUInt16:
            return 2;
        case kConstDate:
        case kConstInt32:
        case kConstUInt32:
        case kConstTime:
        case kConstSingle:
            return 4;
        case kConstTimestamp:
        case kConstFloat:
        case kConstFloat2:
        case kConstInt64:
            return 8;
        case kConstBcd:
            return sizeof(TkrFmtBcd);
        case kConstWideString:
            // Only the length word in front of the text; Checker compares the text itself with the
            // size.
            return 2;
        default:
            return 0;
    }
}

// The areas of a checked expression.
struct Areas {
    uint32_t Total, NodeStart, LiteralStart;
};

// The size test comes first, as the words up to offset 9 are read next. The node area must hold at
// least one byte, while the literals may start right at the end, which means there are none. Bytes
// behind Total are allowed and ignored.
Areas HeaderAreas(const TkrCANExpr& e) {
    if (e.size() < kHeaderSize) Refuse();
    const Areas a{U16(&e[2]), U16(&e[6]), U16(&e[8])};
    if (a.Total < kHeaderSize || a.Total > e.size() || a.NodeStart < kHeaderSize || a.NodeStart >= a.Total ||
        a.LiteralStart < kHeaderSize || a.LiteralStart > a.Total)
        Refuse();
    return a;
}

// Walks the whole tree once, including branches that evaluation may skip, and throws at the first
// violation. One instance serves one walk, because fSeen is never reset.
class Checker {
  public:
    Checker(const TkrCANExpr& aExpression) : e(aExpression), a(HeaderAreas(aExpression)) {}

    void Node(uint32_t aOffset, uint32_t aDepth) {
        // Limits the recursion here and, since the engine follows the same tree, in
        // sfEvaluateNode. The check for visited nodes would not do that: a chain of ten-byte unary
        // nodes can nest thousands deep within 64 KB without a cycle.
        if (aDepth > krCANMaxDepth) Refuse();
        // Outside the node area, or reached a second time (a cycle or a shared node).
        if (aOffset >= a.Total - a.NodeStart || fSeen[aOffset]) Refuse();
        fSeen[aOffset] = true;
        // Two steps: the class has to be read from the common header before the node's full size
        // is known.
        const uint8_t* p = NodeBytes(aOffset, kNodeHeader);
        const uint32_t nodeClass = U32(p), op = U32(p + 4);
        if (nodeClass > nodeLISTELEM || op > canASSIGN) Refuse();
        p = NodeBytes(aOffset, NodeSize(nodeClass));
        switch (nodeClass) {
            case nodeUNARY:
                Node(U16(p + 8), aDepth + 1);
                break;
            case nodeBINARY:
                Node(U16(p + 8), aDepth + 1);
                Node(U16(p + 10), aDepth + 1);
                break;
            case nodeCOMPARE:
                Node(U16(p + 12), aDepth + 1);
                Node(U16(p + 14), aDepth + 1);
                break;
            case nodeFIELD:
                // The evaluator reads the field name up to its zero byte, so one must exist before
                // the literal area ends.
                Terminated(U16(p + 10), a.Total - a.LiteralStart);
                break;
            case nodeCONST: {
                const uint16_t type = U16(p + 8), size = U16(p + 10), offset = U16(p + 12);
                // The literal must lie inside the area and be wide enough for its type. In an area
                // of 20 bytes at offset 16, a 32-bit integer of size 4 just fits; a 64-bit one of
                // size 8 would end at 24 and is refused.
                if (uint32_t{offset} + size > a.Total - a.LiteralStart || size < ConstWidth(type)) Refuse();
                const uint8_t* literal = &e[a.LiteralStart + offset];
                if (type == kConstString && std::memchr(literal, 0, size) == nullptr) Refuse();
                // The length word counts bytes and not itself: two UTF-16 units make a length of 4
                // and need a size of at least 6.
                if (type == kConstWideString && uint32_t{U16(literal)} + 2 > size) Refuse();
                break;
            }
            default:
                break;  // evaluated without looking further
        }
    }

  private:
    const uint8_t* NodeBytes(uint32_t aOffset, uint32_t aSize) const {
        // Added in 64 bits, so the sum cannot wrap around and pass as a small number.
        if (uint64_t{a.NodeStart} + aOffset + aSize > a.Total) Refuse();
        return &e[a.NodeStart + aOffset];
    }
    void Terminated(uint32_t aOffset, uint32_t aAreaSize) const {
        if (aOffset >= aAreaSize) Refuse();
        if (std::memchr(&e[a.LiteralStart + aOffset], 0, aAreaSize - aOffset) == nullptr) Refuse();
    }

    const TkrCANExpr& e;
    Areas a;
    // One flag for each value a 16-bit node offset can have.
    std::vector<bool> fSeen = std::vector<bool>(65536);
};

// --- Value kinds and conversions ---

enum class Kind { Text, DateTime, Boolean, Integer, Float, Bytes };

using TkrNodeValue = TkrSimpleExpressionFilterEngine::TkrNodeValue;

// Type numbers of constants and of fields come from different lists, so IsConstant decides which
// list applies before the number means anything. GUID fields count as text because they are
// compared in their written form.
Kind KindOf(const TkrNodeValue& v) noexcept {
    if (v.IsConstant) {
        switch (v.Type) {
            case kConstString:
            case kConstWideString:
                return Kind::Text;
            case kConstDate:
            case kConstTime:
            case kConstTimestamp:
                return Kind::DateTime;
            case kConstBool:
                return Kind::Boolean;
            case kConstInt16:
            case kConstInt32:
            case kConstUInt16:
            case kConstUInt32:
            case kConstInt64:
                return Kind::Integer;
            case kConstFloat:
            case kConstFloat2:
                return Kind::Float;
            default:
                return Kind::Bytes;
        }
    }
    switch (v.Type) {
        case krtChar:
        case krtWideChar:
        case krtShortString:
        case krtNullString:
        case krtWideString:
        case krtGuid:
            return Kind::Text;
        case krtDate:
        case krtTime:
        case krtDateTime:
        case krtInterval:
            return Kind::DateTime;
        case krtBoolean:
            return Kind::Boolean;
        case krtByte:
        case krtWord16:
        case krtWord32:
        case krtInt8:
        case krtInt16:
        case krtInt32:
        case krtInt64:
        case krtAutoInc:
        case krtRecRev:
            return Kind::Integer;
        case krtSingle:
        case krtDouble:
        case krtExtended:
        case krtCurrency:
        case krtBCD:
        case krtFmtBCD:
            return Kind::Float;
        default:
            return Kind::Bytes;
    }
}

// Widening to 64 bits lets signed and unsigned types meet by value: a 32-bit unsigned field with
// all bits set is 4294967295 and does not equal an Int32 constant of -1.
std::optional<int64_t> ConvertIntValue(const TkrNodeValue& v) {
    const uint8_t* p = v.Value;
    if (v.IsConstant) {
        switch (v.Type) {
            case kConstInt16:
                return krLoadLE<int16_t>(p);
            case kConstInt32:
                return krLoadLE<int32_t>(p);
            case kConstUInt16:
                return krLoadLE<uint16_t>(p);
            case kConstUInt32:
                return krLoadLE<uint32_t>(p);
            case kConstInt64:
                return krLoadLE<int64_t>(p);
            default:
                return std::nullopt;
        }
    }
    switch (v.Type) {
        case krtByte:
            return p[0];
        case krtWord16:
            return krLoadLE<uint16_t>(p);
        case krtWord32:
        case krtAutoInc:
        case krtRecRev:
            return krLoadLE<uint32_t>(p);
        case krtInt8:
            return static_cast<int8_t>(p[0]);
        case krtInt16:
            return krLoadLE<int16_t>(p);
        case krtInt32:
            return krLoadLE<int32_t>(p);
        case krtInt64:
            return krLoadLE<int64_t>(p);
        default:
            return std::nullopt;
    }
}

// Brings the three forms onto one axis of milliseconds, so a date can be compared with a
// timestamp. A date counts days and is multiplied; a time counts milliseconds and is placed on the
// base day. Date 693594 therefore equals time 0, and time 1000 lies one second behind it.
std::optional<double> ConvertDateTimeValue(const TkrNodeValue& v) {
    const bool c = v.IsConstant;
    if ((c && v.Type == kConstDate) || (!c && v.Type == krtDate))
        return krLoadLE<int32_t>(v.Value) * 86400000.0;
    if ((c && v.Type == kConstTime) || (!c && v.Type == krtTime))
        return krLoadLE<int32_t>(v.Value) + kMSecsOf1899_12_30;
    if ((c && v.Type == kConstTimestamp) || (!c && (v.Type == krtDateTime || v.Type == krtInterval)))
        return krLoadLE<double>(v.Value);
    return std::nullopt;
}

std::optional<double> ConvertFloatValue(const TkrNodeValue& v) {
    const uint8_t* p = v.Value;
    TkrFmtBcd bcd{};
    if (v.IsConstant) {
        switch (v.Type) {
            case kConstFloat:
            case kConstFloat2:
                return krLoadLE<double>(p);
            case kConstSingle:
                return krLoadLE<float>(p);
            case kConstBcd:
                std::memcpy(&bcd, p, sizeof bcd);
                return krFmtBcdToDouble(bcd);
            default:
                return std::nullopt;
        }
    }
    switch (v.Type) {
        case krtSingle:
            return krLoadLE<float>(p);
        case krtDouble:
            return krLoadLE<double>(p);
        case krtExtended:
            return krExtendedToDouble(p);
        case krtCurrency:
        case krtBCD:
            // These fields hold an integer scaled by 10000: 12345 stands for 1.2345.
            return static_cast<double>(krLoadLE<int64_t>(p)) / 10000.0;
        case krtFmtBCD:
            // The field is shorter than the full structure: 10 digits take 10 / 2 + 2 = 7 bytes.
            // Copying sizeof bcd would read beyond the field; the remaining bytes stay zero from
            // the initialization.
            std::memcpy(&bcd, p,
                        static_cast<size_t>(std::min<int32_t>(std::max(v.Size, 0) / 2 + 2, sizeof bcd)));
            // The precision comes from the field's size, not from the byte in the record.
            bcd.Precision = static_cast<uint8_t>(std::min<int32_t>(v.Size, krFmtBcdMaxDigits));
            return krFmtBcdToDouble(bcd);
        default:
            return std::nullopt;
    }
}

// Constants hold a 16-bit word and fields a single byte; any value other than zero is true, so 1
// and 255 compare as equal.
std::optional<bool> ConvertBooleanValue(const TkrNodeValue& v) {
    if (v.IsConstant && v.Type == kConstBool) return U16(v.Value) != 0;
    if (!v.IsConstant && v.Type == krtBoolean) return v.Value[0] != 0;
    return std::nullopt;
}

std::u16string Decode(const uint8_t* aBytes, size_t aCount, uint16_t aCodePage) {
    return krCodePageToWide(std::string_view(reinterpret_cast<const char*>(aBytes), aCount),
                            aCodePage == 0 ? os::CP_ACP : aCodePage, u"ConvertStringValue");
}

// The text of a value; a whole-text length for wide-string fields (they are used whole by canLIKE).
struct TextValue {
    std::u16string Text;
    bool WholeWide = false;
};

// Gives both sides as UTF-16, each decoded with its own code page, so a field and a constant with
// different code pages can be compared. For text fields Size counts characters or units; an empty
// result means the value has no text form.
std::optional<TextValue> ConvertStringValue(const TkrNodeValue& v) {
    const uint8_t* p = v.Value;
    const size_t size = static_cast<size_t>(std::max(v.Size, 0));
    if (v.IsConstant) {
        // The text ends at the zero byte that Checker has found inside the literal; what follows
        // it up to Size does not count.
        if (v.Type == kConstString)
            return TextValue{Decode(p, std::strlen(reinterpret_cast<const char*>(p)), v.CodePage)};
        if (v.Type == kConstWideString) {
            // The length word is in bytes: 6 gives three units. The text is copied bytewise
            // because a literal need not be aligned for char16_t.
            std::u16string text(U16(p) / 2, u'\0');
            std::memcpy(text.data(), p + 2, text.size() * 2);
            return TextValue{std::move(text)};
        }
        return std::nullopt;
    }
    switch (v.Type) {
        case krtNullString: {
            // Never beyond the field: units characters and the terminator.
            const void* zero = std::memchr(p, 0, size + 1);
            const size_t n =
                zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) : size;
            return TextValue{Decode(p, n, v.CodePage)};
        }
        case krtChar:
            return TextValue{Decode(p, 1, v.CodePage)};
        case krtShortString:
            return TextValue{Decode(p, size, v.CodePage)};
        case krtWideChar:
            return TextValue{std::u16string(1, static_cast<char16_t>(U16(p)))};
        case krtWideString: {
            std::u16string text;
            // Ends at a zero unit or at the field's size, whichever comes first, so a completely
            // filled field needs no terminator.
            for (size_t i = 0; i < size; ++i) {
                const char16_t unit = U16(p + 2 * i);
                if (unit == 0) break;
                text.push_back(unit);
            }
            return TextValue{std::move(text), true};
        }
        case krtGuid:
            return TextValue{os::Guid::FromBytes(p).ToString()};
        default:
            return std::nullopt;
    }
}

int Sign(int c) noexcept { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

std::optional<int> CompareText(const TkrNodeValue& a, const TkrNodeValue& b, bool aCaseInsensitive,
                               int32_t aPartialLen, uint32_t aOperator) {
    std::optional<TextValue> ta = ConvertStringValue(a), tb = ConvertStringValue(b);
    if (!ta || !tb) return std::nullopt;
    std::u16string_view sa = ta->Text, sb = tb->Text;
    // The partial length counts UTF-16 units after decoding and cuts both sides: with 3, "Berlin"
    // and "Bern" both become "Ber" and are equal. 0 compares the whole texts.
    if (aPartialLen > 0) {
        sa = sa.substr(0, static_cast<size_t>(aPartialLen));
        sb = sb.substr(0, static_cast<size_t>(aPartialLen));
    }
    if (aOperator == canLIKE) {
        // A wide-string field takes part whole, whatever the partial length.
        std::u16string la(ta->WholeWide ? std::u16string_view(ta->Text) : sa),
            lb(tb->WholeWide ? std::u16string_view(tb->Text) : sb);
        if (aCaseInsensitive) {
            os::ToLowerSimple(la.data(), la.size());
            os::ToLowerSimple(lb.data(), lb.size());
        }
        // An empty text matches nothing. Without this test find would report an empty right side
        // in any left side.
        if (la.empty() || lb.empty()) return -1;
        // canLIKE asks whether the left text contains the right one; there are no wildcards.
        // "Hamburg" against "burg" gives 0, a match. The -1 says only that there is none, not
        // which text is smaller.
        return la.find(lb) != std::u16string::npos ? 0 : -1;
    }
    if (aCaseInsensitive)
        return Sign(os::CompareString(os::LOCALE_SYSTEM_DEFAULT, os::NORM_IGNORECASE, sa, sb));
    // Equality that respects case is exact, unit by unit, whereas the order below follows the
    // system locale. Two texts the locale ranks as equal can thus satisfy canGE and canLE and
    // still fail canEQ. The sign of memcmp does not matter here, since only zero or not is used.
    if (aOperator == canEQ || aOperator == canNE) {
        if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
        return Sign(std::memcmp(sa.data(), sb.data(), sa.size() * 2));
    }
    return Sign(os::CompareString(os::LOCALE_SYSTEM_DEFAULT, 0, sa, sb));
}

// A side without a converted value makes the pair not comparable, which the caller must tell apart
// from "equal".
template <class T>
std::optional<int> CompareOrdered(const std::optional<T>& a, const std::optional<T>& b) {
    if (!a || !b) return std::nullopt;
    return *a < *b ? -1 : (*b < *a ? 1 : 0);
}

// -1, 0, 1, or nothing when B is of a kind A cannot compare with.
std::optional<int> sfCompareValue(const TkrNodeValue& a, const TkrNodeValue& b, bool aCaseInsensitive,
                                  int32_t aPartialLen, uint32_t aOperator) {
    // The left value chooses the conversion for both. A float field against an Int32 constant
    // gives nothing, because ConvertFloatValue has no integer case; sfEvaluateBinaryNode then
    // answers true for canNE only.
    switch (KindOf(a)) {
        case Kind::Text:
            return CompareText(a, b, aCaseInsensitive, aPartialLen, aOperator);
        case Kind::DateTime:
            return CompareOrdered(ConvertDateTimeValue(a), ConvertDateTimeValue(b));
        case Kind::Boolean:
            return CompareOrdered(ConvertBooleanValue(a), ConvertBooleanValue(b));
        case Kind::Integer:
            return CompareOrdered(ConvertIntValue(a), ConvertIntValue(b));
        case Kind::Float: {
            const std::optional<double> x = ConvertFloatValue(a), y = ConvertFloatValue(b);
            if (!x || !y) return std::nullopt;
            // The tolerance grows with the smaller magnitude and does not fall below 1e-12. Around
            // 1000000 it is 1e-6, so a difference of 5e-7 counts as equal, and canGT and canLT are
            // both false for such a pair.
            const double tolerance = std::max(std::min(std::fabs(*x), std::fabs(*y)) * 1e-12, 1e-12);
            if (std::fabs(*x - *y) <= tolerance) return 0;
            return *x < *y ? -1 : 1;
        }
        case Kind::Bytes: {
            const size_t n = static_cast<size_t>(std::max(std::min(a.Size, b.Size), 0));
            return Sign(std::memcmp(a.Value, b.Value, n));
        }
    }
    return std::nullopt;
}

}  // namespace

void krValidateCANExpr(const TkrCANExpr& aExpression) {
    // An empty expression is valid and means no condition; MatchesBuffer lets each record pass
    // then.
    if (aExpression.empty()) return;
    Checker(aExpression).Node(0, 1);
}

// --- Descriptors ----------------------------------------------------------------------------------------

const TkrBaseFilterDescriptor::Class TkrBaseSimpleExpressionFilterDescriptor::ClassInfo{
    {u"TkrBaseSimpleExpressionFilterDescriptor", &TkrBaseFilterDescriptor::ClassInfo,
     TkrBaseFilterDescriptor::ClassInfo.GetList},
    nullptr};
// The function at the end builds the descriptor from a stream; the base class above has nullptr
// there and cannot be created that way.
const TkrBaseFilterDescriptor::Class TkrSimpleExpressionFilterDescriptor::ClassInfo{
    {u"TkrSimpleExpressionFilterDescriptor", &TkrBaseSimpleExpressionFilterDescriptor::ClassInfo,
     TkrBaseFilterDescriptor::ClassInfo.GetList},
    [](os::Stream& aStream) -> std::unique_ptr<TkrBaseFilterDescriptor> {
        return std::make_unique<TkrSimpleExpressionFilterDescriptor>(aStream);
    }};

// Takes the bytes unchecked; the engine's constructor validates them before use.
TkrBaseSimpleExpressionFilterDescriptor::TkrBaseSimpleExpressionFilterDescriptor(TkrCANExpr aExpression,
                                                                                 std::u16string aFilterText,
                                                                                 int32_t aCodePage)
    : bsfdExpression(std::move(aExpression)),
      bsfdCodePage(aCodePage),
      bsfdFilterText(std::move(aFilterText)) {}

// For a caller who knows how many bytes are available but not how long the expression is: the word
// at 2 tells. Of 100 available bytes with a total of 40, the first 40 are copied. A null pointer
// or fewer than four bytes leave the expression empty. Only the length is checked here, not the
// nodes.
TkrBaseSimpleExpressionFilterDescriptor::TkrBaseSimpleExpressionFilterDescriptor(const uint8_t* aExpression,
                                                                                 size_t aAvailable,
                                                                                 std::u16string aFilterText,
                                                                                 int32_t aCodePage)
    : bsfdCodePage(aCodePage), bsfdFilterText(std::move(aFilterText)) {
    if (aExpression == nullptr || aAvailable < 4) return;
    const uint16_t total = U16(aExpression + 2);
    if (total > aAvailable) Refuse();
    bsfdExpression.assign(aExpression, aExpression + total);
}

void TkrBaseSimpleExpressionFilterDescriptor::GetExceptionData(IkrExceptionDataContainer& aContainer) const {
    if (!bsfdFilterText.empty()) aContainer.AddValue(u"FilterText", bsfdFilterText);
}

namespace {

// A stream that ends early is refused with the same error as a malformed expression, so a
// descriptor is never built from part of its data.
void ReadExactly(os::Stream& aStream, void* aBuffer, size_t aCount) {
    if (aCount > 0 && aStream.Read(aBuffer, static_cast<int64_t>(aCount)) != static_cast<int64_t>(aCount))
        Refuse();
}
uint16_t ReadU16(os::Stream& aStream) {
    uint8_t bytes[2];
    ReadExactly(aStream, bytes, 2);
    return U16(bytes);
}

}  // namespace

// The version byte tells which parts follow the expression. Version 1 has none, 2 adds the filter
// text in ANSI with its length in bytes, 3 adds it in UTF-16 with its length in units, and 4 adds
// a code page behind that. The parts carry no marks of their own, so they must be read in just
// this order.
TkrSimpleExpressionFilterDescriptor::TkrSimpleExpressionFilterDescriptor(os::Stream& aStream) {
    uint8_t version = 0;
    ReadExactly(aStream, &version, 1);
    if (version < 1 || version > 4) Refuse();
    bsfdExpression.resize(ReadU16(aStream));
    ReadExactly(aStream, bsfdExpression.data(), bsfdExpression.size());
    if (version == 2) {
        std::string text(ReadU16(aStream), '\0');
        ReadExactly(aStream, text.data(), text.size());
        bsfdFilterText = os::CodePageToUtf16(text, os::CP_ACP);
    } else if (version >= 3) {
        bsfdFilterText.resize(ReadU16(aStream));
        ReadExactly(aStream, bsfdFilterText.data(), bsfdFilterText.size() * 2);
    }
    if (version == 4) {
        uint8_t bytes[4];
        ReadExactly(aStream, bytes, 4);
        bsfdCodePage = krLoadLE<int32_t>(bytes);
    }
    // Checked on loading, so a damaged expression already fails here and not when an engine is
    // created from it.
    krValidateCANExpr(bsfdExpression);
}

uint32_t TkrSimpleExpressionFilterDescriptor::WriteToStream(os::Stream& aStream, int32_t aVersion) const {
    // Both lengths are stored in 16 bits. The test stands before the first write, so a refused
    // descriptor leaves the stream untouched.
    if (bsfdExpression.size() > 0xFFFF || bsfdFilterText.size() > 0xFFFF)
        return EkrBaseException::krSetMessage(DBIERR_INVALIDPARAM, u"The filter expression is too long");
    WriteClassNameFrame(aStream);
    // Takes the lowest version that holds the data. With aVersion 30001 and code page 1252 but no
    // text it writes version 1, and the code page is lost; from 30002 on it writes version 4, with
    // a text length of 0. Version 2 is read but not written.
    const bool withCodePage = aVersion > 30001 && bsfdCodePage >= 0;
    const uint8_t version = withCodePage ? 4 : (bsfdFilterText.empty() ? 1 : 3);
    aStream.WriteBuffer(&version, 1);
    uint8_t word[4];
    krStoreLE<uint16_t>(word, static_cast<uint16_t>(bsfdExpression.size()));
    aStream.WriteBuffer(word, 2);
    aStream.WriteBuffer(bsfdExpression.data(), static_cast<int64_t>(bsfdExpression.size()));
    if (version >= 3) {
        krStoreLE<uint16_t>(word, static_cast<uint16_t>(bsfdFilterText.size()));
        aStream.WriteBuffer(word, 2);
        aStream.WriteBuffer(bsfdFilterText.data(), static_cast<int64_t>(bsfdFilterText.size() * 2));
    }
    if (version == 4) {
        krStoreLE<int32_t>(word, bsfdCodePage);
        aStream.WriteBuffer(word, 4);
    }
    return 0;
}

// --- Engine ---------------------------------------------------------------------------------------------

const TkrBaseFilterEngine::Class TkrSimpleExpressionFilterEngine::ClassInfo{
    {u"TkrSimpleExpressionFilterEngine", &TkrBaseFilterEngine::ClassInfo,
     TkrBaseFilterEngine::ClassInfo.GetList},
    [](const TkrBaseFilterDescriptor* aDescriptor,
       IkrFieldsSource* aFieldsSource) -> std::unique_ptr<TkrBaseFilterEngine> {
        return std::make_unique<TkrSimpleExpressionFilterEngine>(aDescriptor, aFieldsSource);
    }};

TkrSimpleExpressionFilterEngine::TkrSimpleExpressionFilterEngine(const TkrBaseFilterDescriptor* aDescriptor,
                                                                 IkrFieldsSource* aFieldsSource)
    : TkrBaseFilterEngine(aDescriptor, aFieldsSource) {
    // A null descriptor and one of another class both end in the exception below.
    const auto* descriptor = dynamic_cast<const TkrSimpleExpressionFilterDescriptor*>(aDescriptor);
    if (descriptor == nullptr) throw os::EConvertError(u"Invalid class typecast");
    // Needed even for descriptors that were checked on loading, since those built from memory were
    // not. The engine then keeps its own copy and does not depend on the descriptor's expression
    // any longer.
    krValidateCANExpr(descriptor->Expression());
    sfeExpression = descriptor->Expression();
    sfeFilterText = descriptor->FilterText();
    // A negative code page means none was given. Constants are then decoded with the thread's code
    // page, and the flag remembers this, so that CreateDescriptor gives back -1 and not the
    // substitute.
    sfeHasCodePage = descriptor->CodePage() >= 0;
    sfeCodePage =
        sfeHasCodePage ? static_cast<uint16_t>(descriptor->CodePage()) : uint16_t{os::CP_THREAD_ACP};
}

std::unique_ptr<TkrBaseFilterDescriptor> TkrSimpleExpressionFilterEngine::CreateDescriptor() const {
    return std::make_unique<TkrSimpleExpressionFilterDescriptor>(sfeExpression, sfeFilterText,
                                                                 sfeHasCodePage ? int32_t{sfeCodePage} : -1);
}

void TkrSimpleExpressionFilterEngine::GetExceptionData(IkrExceptionDataContainer& aContainer) const {
    TkrBaseFilterEngine::GetExceptionData(aContainer);
    if (!sfeFilterText.empty()) aContainer.AddValue(u"FilterText", sfeFilterText);
    if (sfeHasCodePage) aContainer.AddValue(u"CodePage", int32_t{sfeCodePage});
}

// Offsets count from the start of the node area, which the header gives. The expression must not
// be empty; MatchesBuffer makes sure of that.
const uint8_t* TkrSimpleExpressionFilterEngine::sfGetNodePtr(uint32_t aOffset) const noexcept {
    return sfeExpression.data() + U16(&sfeExpression[6]) + aOffset;
}
const uint8_t* TkrSimpleExpressionFilterEngine::sfGetLiteralPtr(uint32_t aOffset) const noexcept {
    return sfeExpression.data() + U16(&sfeExpression[8]) + aOffset;
}

// The root is evaluated without a place for a value, that is, as a condition. An inactive engine
// lets each record pass.
bool TkrSimpleExpressionFilterEngine::MatchesBuffer(const uint8_t* aBuffer) {
    if (!Active() || sfeExpression.empty()) return true;
    return sfEvaluateNode(0, nullptr, aBuffer);
}

// Works in two roles. Without aValue the result is the truth of a condition. With aValue the node
// is an operand: fields and constants fill the value, and the result says whether it could be
// obtained. The value only points into the record or the expression and is good while both remain
// unchanged.
bool TkrSimpleExpressionFilterEngine::sfEvaluateNode(uint32_t aNode, TkrNodeValue* aValue,
                                                     const uint8_t* aBuffer) {
    const uint8_t* p = sfGetNodePtr(aNode);
    const uint32_t op = U32(p + 4);
    // Reset first, so that a condition used as an operand leaves HasValue false and the caller can
    // tell.
    if (aValue != nullptr) *aValue = TkrNodeValue{};
    switch (U32(p)) {
        case nodeUNARY: {
            TkrNodeValue value;
            // A false operand makes canNOT true and the blank tests false. For NOT (A = 5) with A
            // holding 7 the comparison is false, so the answer is true. If the operand is true,
            // canNOT falls through to false.
            if (!sfEvaluateNode(U16(p + 8), &value, aBuffer)) return op == canNOT;
            if (op == canISBLANK) return value.IsNull;
            if (op == canNOTBLANK) return !value.IsNull;
            return false;
        }
        case nodeBINARY:
            if (op == canAND)
                return sfEvaluateNode(U16(p + 8), nullptr, aBuffer) &&
                       sfEvaluateNode(U16(p + 10), nullptr, aBuffer);
            if (op == canOR)
                return sfEvaluateNode(U16(p + 8), nullptr, aBuffer) ||
                       sfEvaluateNode(U16(p + 10), nullptr, aBuffer);
            // A comparison in a plain binary node has no flags, so it respects case and uses the
            // whole text.
            return sfEvaluateBinaryNode(op, U16(p + 8), U16(p + 10), false, 0, aBuffer);
        case nodeCOMPARE:
            return sfEvaluateBinaryNode(op, U16(p + 12), U16(p + 14), U16(p + 8) != 0, U16(p + 10), aBuffer);
        case nodeFIELD: {
            const uint16_t number = U16(p + 8);
            IkrFieldsSource* source = FieldsSource();
            // A field standing alone as a condition is true if the source has a field of that
            // number; its content plays no part.
            if (aValue == nullptr)
                return number >= 1 && source != nullptr && source->GetFieldCount() >= number;
            if (source == nullptr || number < 1) return false;
            const char* name = reinterpret_cast<const char*>(sfGetLiteralPtr(U16(p + 10)));
            const std::u16string fieldName = os::CodePageToUtf16(name, os::CP_ACP);
            TkrFieldType type = krtBoolean;
            int32_t size = 0;
            // Field numbers start at 1 in the expression and at 0 in the source. The name from the
            // literals goes along with the number.
            const bool known = source->GetFieldForFilter(number - 1, fieldName, aBuffer, type, size,
                                                         aValue->IsNull, aValue->Value, aValue->CodePage);
            aValue->Type = type;
            aValue->Size = size;
            aValue->HasValue = true;
            // A source that gives no pointer is taken as null, so the comparison decides by IsNull
            // and does not read through the pointer.
            if (aValue->Value == nullptr) aValue->IsNull = true;
            return known;
        }
        case nodeCONST:
            if (aValue != nullptr) {
                aValue->Type = U16(p + 8);
                aValue->Size = U16(p + 10);
                aValue->Value = sfGetLiteralPtr(U16(p + 12));
                // Fields get their code page from the source, constants the one chosen in the
                // constructor.
                aValue->CodePage = sfeCodePage;
                aValue->IsConstant = true;
                aValue->HasValue = true;
            }
            return true;
        case nodeCONTINUE:
            return U16(p + 8) != 0;
        // Further node classes pass the check but are not evaluated: as a condition they match no
        // record, as an operand they make the comparison false.
        default:
            return false;
    }
}

bool TkrSimpleExpressionFilterEngine::sfEvaluateBinaryNode(uint32_t aOperator, uint32_t aLeft,
                                                           uint32_t aRight, bool aCaseInsensitive,
                                                           int32_t aPartialLen, const uint8_t* aBuffer) {
    TkrNodeValue a, b;
    // An operand that cannot be obtained, such as a field the source does not know, makes each
    // comparison false, canNE included.
    if (!sfEvaluateNode(aLeft, &a, aBuffer) || !sfEvaluateNode(aRight, &b, aBuffer)) return false;
    // A condition as an operand answers true but points at nothing: there is nothing to compare.
    if (!a.HasValue || !b.HasValue) return false;
    std::optional<int> c;
    // Null equals null and ranks below any value. A null field therefore satisfies "less than 5"
    // and "not equal to 5", and two null fields satisfy canEQ. This is settled before
    // sfCompareValue, which reads through the value pointers.
    if (a.IsNull || b.IsNull)
        c = a.IsNull && b.IsNull ? 0 : (a.IsNull ? -1 : 1);
    else
        c = sfCompareValue(a, b, aCaseInsensitive, aPartialLen, aOperator);
    if (!c) return aOperator == canNE;  // values that cannot be compared are not equal, nothing else
    switch (aOperator) {
        case canEQ:
        case canLIKE:
            return *c == 0;
        case canNE:
            return *c != 0;
        case canGT:
            return *c > 0;
        case canLT:
            return *c < 0;
        case canGE:
            return *c >= 0;
        case canLE:
            return *c <= 0;
        // Operators that are not comparisons pass the check of the expression but match nothing
        // here.
        default:
            return false;
    }
}

}  // namespace kr
