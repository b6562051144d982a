/*
 * Keeps keys in a tree where each node compares one character: a smaller or greater one moves
 * sideways at the same key position, an equal one moves on to the next. Insertion and lookup both
 * end a key with character 0.
 */
#include "engine/sql/parser/ternary_tree.h"

namespace kr {

TTernaryNode* TTernaryTree::NewNode(char16_t aSplit) {
    TTernaryNode& node = fNodes.emplace_back();
    node.SplitChar = aSplit;
    return &node;
}

void TTernaryTree::InsertStr(std::u16string_view aKey, int32_t aVal) {
    // Points at the link itself, so a new node is hooked in the same way at the root and below.
    TTernaryNode** link = &fRoot;
    std::size_t i = 0;
    for (;;) {
        const char16_t c = i < aKey.size() ? aKey[i] : u'\0';
        if (*link == nullptr) *link = NewNode(c);
        TTernaryNode* node = *link;
        if (c < node->SplitChar) {
            // With SELECT stored, SEL ends at the second E: 0 is less, so its end node goes here.
            link = &node->LoKid;
        } else if (c > node->SplitChar) {
            link = &node->HiKid;
        } else if (c == 0) {
            node->Val = aVal;
            return;
        } else {
            ++i;
            link = &node->EqKid;
        }
    }
}

int32_t TTernaryTree::SearchUC(const char16_t* aKey, std::size_t aLength) const {
    const TTernaryNode* node = fRoot;
    std::size_t i = 0;
    char16_t c = 0;
    if (aLength > 0) {
        c = aKey[0];
        if (c == 0) return 0;  // no key holds a 0 character
        // Only the searched text is folded, so a key inserted with 'a'..'z' is never found.
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    }
    while (node != nullptr) {
        if (c < node->SplitChar) {
            node = node->LoKid;
        } else if (c > node->SplitChar) {
            node = node->HiKid;
        } else {
            if (c == 0) return node->Val;
            ++i;
            c = 0;
            if (i < aLength) {
                c = aKey[i];
                // Otherwise a 0 inside the text would pass for its end and match a shorter key.
                if (c == 0) return 0;
                if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
            }
            node = node->EqKid;
        }
    }
    return 0;
}

}  // namespace kr
