#pragma once
// A ternary search tree of keys with a value each: the keyword table of the SQL scanner. A key is stored
// as its characters followed by a node whose split character is 0; that node holds the key's value. A
// value of 0 means that no key ends there. Built once, then only read (by any number of threads).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

namespace kr {

struct TTernaryNode {
    TTernaryNode* LoKid = nullptr;
    TTernaryNode* EqKid = nullptr;
    TTernaryNode* HiKid = nullptr;
    int32_t Val = 0;
    char16_t SplitChar = 0;
};
using PTernaryNode = TTernaryNode*;

class TTernaryTree {
  public:
    // Inserts aKey (no 0 characters) exactly as given; an existing key gets the new value.
    void InsertStr(std::u16string_view aKey, int32_t aVal);
    // The value of the key that equals aKey with 'a'..'z' folded to capitals (no other folding); 0 when
    // there is none. Reads exactly aKey.size() characters and writes nothing.
    int32_t SearchUC(const char16_t* aKey, std::size_t aLength) const;
    int32_t SearchUC(std::u16string_view aKey) const { return SearchUC(aKey.data(), aKey.size()); }

  private:
    TTernaryNode* NewNode(char16_t aSplit);

    TTernaryNode* fRoot = nullptr;
    std::deque<TTernaryNode> fNodes;  // owns the nodes; addresses stay put
};

}  // namespace kr
