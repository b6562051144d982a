#pragma once
// Copying, comparing and reading the optional owned child nodes of SQL nodes.
#include <memory>

#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_node.h"

namespace kr {

// A clone of aSource under aParent; nullptr for none.
template <class T>
std::unique_ptr<T> krSqlCopyOf(const std::unique_ptr<T>& aSource, TkrSqlNode* aParent) {
    if (!aSource) return nullptr;
    std::unique_ptr<TkrSqlNode> copy = aSource->Clone(aParent);
    return std::unique_ptr<T>(static_cast<T*>(copy.release()));
}

template <class T>
bool krSqlSameNode(const std::unique_ptr<T>& aA, const std::unique_ptr<T>& aB) {
    return TkrSqlNode::NodesIdentical(aA.get(), aB.get());
}

// An optional node of class T; another class raises "Invalid class typecast".
template <class T>
std::unique_ptr<T> krSqlReadOpt(TkrSqlPSMReader& aStream, TkrSqlNode* aOwner) {
    std::unique_ptr<TkrSqlNode> node = aStream.ReadNodeOpt(aOwner);
    if (node && !node->Is<T>()) throw EInvalidCast(u"Invalid class typecast");
    return std::unique_ptr<T>(static_cast<T*>(node.release()));
}

}  // namespace kr
