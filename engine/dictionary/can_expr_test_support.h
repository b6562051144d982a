/*
 * Assembles a filter expression as raw bytes in two growing buffers, one for nodes and one for
 * literals, which are joined behind a 10-byte header at the end. Writers return the offset of
 * their node, and later nodes store such offsets as operands. Each offset counts from the start of
 * its own area, so both areas can keep growing without any stored offset becoming stale.
 */
#pragma once
// Builds expressions of the simple-expression filter for tests: nodes are reserved first (the first
// reserved node is the root, at offset 0) and filled in afterwards, literals appended as given. Only the
// tests include it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/dictionary/simple_expression_filter.h"

namespace kr::testing {

// Offsets and the total size are stored in 16 bits, so header, nodes and literals together must
// stay below 65536 bytes.
class CanBuilder {
  public:
    // New bytes are zero until a writer fills them. Callers keep offsets, not pointers, because
    // growing the vector can move its storage.
    uint16_t Reserve(uint32_t aSize) {
        const auto offset = static_cast<uint16_t>(fNodes.size());
        fNodes.resize(fNodes.size() + aSize);
        return offset;
    }
    uint16_t Literal(const void* aBytes, size_t aSize) {
        const auto offset = static_cast<uint16_t>(fLiterals.size());
        fLiterals.insert(fLiterals.end(), static_cast<const uint8_t*>(aBytes),
                         static_cast<const uint8_t*>(aBytes) + aSize);
        return offset;
    }
    // Node writers; each answers the node's offset.
    uint16_t Field(uint16_t aNumber, const char* aName = "") {
        // 8 bytes of class and operator, then the field number at 8 and the offset of the name at
        // 10.
        const uint16_t node = Reserve(12);
        Header(node, nodeFIELD, canFIELD2);
        Word(node + 8, aNumber);
        Word(node + 10, Literal(aName, std::strlen(aName) + 1));
        return node;
    }
    uint16_t Const(uint16_t aType, const void* aValue, uint16_t aSize) {
        const uint16_t node = Reserve(14);
        Header(node, nodeCONST, canCONST2);
        Word(node + 8, aType);
        Word(node + 10, aSize);
        Word(node + 12, Literal(aValue, aSize));
        return node;
    }
    uint16_t Text(const char* aText) {
        // The size counts the terminating zero, so "ab" is stored with size 3.
        return Const(1, aText, static_cast<uint16_t>(std::strlen(aText) + 1));
    }
    uint16_t Continue(uint16_t aOperand) {
        const uint16_t node = Reserve(10);
        Header(node, nodeCONTINUE, canCONTINUE2);
        Word(node + 8, aOperand);
        return node;
    }
    uint16_t Int32(int32_t aValue) { return Const(6, &aValue, 4); }
    uint16_t Double(double aValue) { return Const(7, &aValue, 8); }
    // Fills a reserved node.
    void Compare(uint16_t aNode, uint32_t aOperator, uint16_t a, uint16_t b, bool aCaseInsensitive = false,
                 uint16_t aPartialLen = 0) {
        // The reserved node needs 16 bytes here, 12 for Binary and 10 for Unary; the writers do
        // not grow the buffer themselves.
        Header(aNode, nodeCOMPARE, aOperator);
        Word(aNode + 8, aCaseInsensitive ? 1 : 0);
        Word(aNode + 10, aPartialLen);
        Word(aNode + 12, a);
        Word(aNode + 14, b);
    }
    void Binary(uint16_t aNode, uint32_t aOperator, uint16_t a, uint16_t b) {
        Header(aNode, nodeBINARY, aOperator);
        Word(aNode + 8, a);
        Word(aNode + 10, b);
    }
    void Unary(uint16_t aNode, uint32_t aOperator, uint16_t a) {
        Header(aNode, nodeUNARY, aOperator);
        Word(aNode + 8, a);
    }
    // A Compare root (16), a field named "A" (12) and an Int32 constant (14) make 42 node bytes
    // and 2 + 4 literal bytes: the total is 58 and the literals start at 52. The builder is left
    // unchanged.
    TkrCANExpr Build() const {
        TkrCANExpr e(10);
        const size_t total = 10 + fNodes.size() + fLiterals.size();
        Put(e, 2, static_cast<uint16_t>(total));
        Put(e, 4, 1);
        Put(e, 6, 10);
        Put(e, 8, static_cast<uint16_t>(10 + fNodes.size()));
        e.insert(e.end(), fNodes.begin(), fNodes.end());
        e.insert(e.end(), fLiterals.begin(), fLiterals.end());
        return e;
    }
    static void Put(TkrCANExpr& e, size_t aAt, uint16_t aValue) { std::memcpy(&e[aAt], &aValue, 2); }

  private:
    void Header(uint16_t aNode, uint32_t aClass, uint32_t aOperator) {
        std::memcpy(&fNodes[aNode], &aClass, 4);
        std::memcpy(&fNodes[aNode + 4], &aOperator, 4);
    }
    // Copying bytes works at any offset, whatever the alignment of the value.
    void Word(size_t aAt, uint16_t aValue) { std::memcpy(&fNodes[aAt], &aValue, 2); }

    std::vector<uint8_t> fNodes, fLiterals;
};

}  // namespace kr::testing
