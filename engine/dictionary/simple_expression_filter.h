#pragma once
// The simple-expression filter: a condition that a client compiled into a tree of nodes in the canned
// filter expression form (CANExpr) and sends with its text. The engine tests every record buffer (or
// key) against the tree.
//
// Expression layout, little-endian: a 10-byte header (format version, total size, node count, offset of
// the node area, offset of the literal area; all unsigned 16-bit), then the nodes, each starting with
// its 32-bit class and 32-bit operator, then the literals. Node references are byte offsets into the
// node area (the root is at 0), literal offsets count from the literal area's start.
//
// An expression comes from outside: it is checked once, when a descriptor is read or an engine is made,
// and refused with 15498 "Incompatible stream" unless its size is within the bytes given, every node and
// literal lies inside its area, every evaluated node has a known class and operator, the tree has no
// cycle or shared node and is at most 256 levels deep. Evaluation then reads nothing outside the bytes.
//
// Comparisons: nulls equal each other and sort below every value; values compare by the kind of the
// left one (text, date-time, Boolean, integer, float, raw bytes); a right value of a kind the left one
// cannot compare with makes the comparison false (not equal: true). An operand that gives no value (a
// condition, a continue node) makes every comparison false. canLIKE is a plain substring test,
// not the SQL pattern: an empty text on either side never matches.
//
// Descriptor stream body (after the class-name frame): version byte (1 to 4), 16-bit expression length
// and the expression; version 2 adds the text as 16-bit length and 8-bit characters, versions 3 and 4
// as 16-bit length and UTF-16 units; version 4 adds the 32-bit code page of the 8-bit constants.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/filter_descriptors.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseSimpleExpressionFilterDescriptorException, EkrBaseFilterDescriptorException);
KR_DECLARE_EXCEPTION(EkrSimpleExpressionFilterDescriptorException,
                     EkrBaseSimpleExpressionFilterDescriptorException);

using TkrCANExpr = std::vector<uint8_t>;

// Node classes and operators of the expression form.
enum TkrCANNodeClass : uint32_t {
    nodeNULL,
    nodeUNARY,
    nodeBINARY,
    nodeCOMPARE,
    nodeFIELD,
    nodeCONST,
    nodeTUPLE,
    nodeCONTINUE,
    nodeUDF,
    nodeLIST,
    nodeFUNC,
    nodeLISTELEM
};
enum TkrCANOp : uint32_t {
    canNOTDEFINED,
    canISBLANK,
    canNOTBLANK,
    canEQ,
    canNE,
    canGT,
    canLT,
    canGE,
    canLE,
    canNOT,
    canAND,
    canOR,
    canTUPLE2,
    canFIELD2,
    canCONST2,
    canMINUS,
    canADD,
    canSUB,
    canMUL,
    canDIV,
    canMOD,
    canREM,
    canSUM,
    canCOUNT,
    canMIN,
    canMAX,
    canAVG,
    canCONT,
    canUDF2,
    canCONTINUE2,
    canLIKE,
    canIN,
    canLIST2,
    canUPPER,
    canLOWER,
    canFUNC2,
    canLISTELEM2,
    canASSIGN
};
inline constexpr uint32_t krCANMaxDepth = 256;

// Checks an expression as described above; raises EkrSimpleExpressionFilterDescriptorException 15498.
// An empty expression passes (it lets every buffer through).
void krValidateCANExpr(const TkrCANExpr& aExpression);

class TkrBaseSimpleExpressionFilterDescriptor : public TkrBaseFilterDescriptor {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    // aCodePage: the code page of the 8-bit constants; negative for none.
    TkrBaseSimpleExpressionFilterDescriptor(TkrCANExpr aExpression, std::u16string aFilterText,
                                            int32_t aCodePage);
    // From a pointer to an expression: as many bytes as its total size (second header word) says, of
    // the aAvailable bytes given (a larger total size raises 15498); nothing for no pointer or size 0.
    TkrBaseSimpleExpressionFilterDescriptor(const uint8_t* aExpression, size_t aAvailable,
                                            std::u16string aFilterText, int32_t aCodePage);

    const TkrCANExpr& Expression() const noexcept { return bsfdExpression; }
    int32_t CodePage() const noexcept { return bsfdCodePage; }
    const std::u16string& FilterText() const noexcept { return bsfdFilterText; }

    void GetExceptionData(IkrExceptionDataContainer& aContainer) const override;

  protected:
    TkrBaseSimpleExpressionFilterDescriptor() = default;

    TkrCANExpr bsfdExpression;
    int32_t bsfdCodePage = -1;
    std::u16string bsfdFilterText;
};

class TkrSimpleExpressionFilterDescriptor : public TkrBaseSimpleExpressionFilterDescriptor {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    using TkrBaseSimpleExpressionFilterDescriptor::TkrBaseSimpleExpressionFilterDescriptor;
    // Reads the body; a bad version, a cut stream or an expression that fails the check raise 15498.
    explicit TkrSimpleExpressionFilterDescriptor(os::Stream& aStream);

    uint32_t WriteToStream(os::Stream& aStream, int32_t aVersion) const override;
};

class TkrSimpleExpressionFilterEngine : public TkrBaseFilterEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    // aDescriptor must be a simple-expression filter descriptor; its expression is checked (15498).
    TkrSimpleExpressionFilterEngine(const TkrBaseFilterDescriptor* aDescriptor,
                                    IkrFieldsSource* aFieldsSource);

    std::unique_ptr<TkrBaseFilterDescriptor> CreateDescriptor() const override;
    // True when inactive or the expression is empty; else the root node's answer.
    bool MatchesBuffer(const uint8_t* aBuffer) override;
    void GetExceptionData(IkrExceptionDataContainer& aContainer) const override;

    // The value of a field or constant node.
    struct TkrNodeValue {
        uint16_t Type = 0;  // BDE logical type of a constant, field type of a field
        int32_t Size = 0;
        const uint8_t* Value = nullptr;
        uint16_t CodePage = 0;
        bool IsNull = false;
        bool IsConstant = false;
        bool HasValue = false;  // only field and constant nodes give a value
    };

  private:
    bool sfEvaluateNode(uint32_t aNode, TkrNodeValue* aValue, const uint8_t* aBuffer);
    bool sfEvaluateBinaryNode(uint32_t aOperator, uint32_t aLeft, uint32_t aRight, bool aCaseInsensitive,
                              int32_t aPartialLen, const uint8_t* aBuffer);
    const uint8_t* sfGetNodePtr(uint32_t aOffset) const noexcept;
    const uint8_t* sfGetLiteralPtr(uint32_t aOffset) const noexcept;

    TkrCANExpr sfeExpression;
    std::u16string sfeFilterText;
    bool sfeHasCodePage = false;
    uint16_t sfeCodePage = 0;
};

}  // namespace kr
