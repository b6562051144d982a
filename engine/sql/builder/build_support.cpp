/*
 * Gives other builder rules typed results where the builder itself answers only a general node,
 * and throws the error for a construct that is refused. Both typed functions run one production
 * through a shared template that checks the node class.
 */
#include "engine/sql/builder/build_support.h"

#include "engine/foundation/assertions.h"

namespace kr {

void krRefuseConstruct(std::u16string_view aConstruct, PTokenRecord aAt) {
    throw EkrInternalSQLException(u"Construct not supported yet: " + std::u16string(aConstruct) +
                                  TkrSqlBuilder::Location(aAt));
}

namespace {

template <class Node>
std::unique_ptr<Node> BuildAs(TkrSqlBuilder& aBuilder, TkrSqlProduction aProduction, TkrSqlNode* aParent) {
    std::unique_ptr<TkrSqlNode> node = aBuilder.Build(aProduction, aParent);
    // Has to precede the cast, as static_cast verifies nothing; release then hands ownership to
    // the typed pointer without freeing the node.
    if (!node->Is<Node>()) krAssertionFailure(u"build_support", __LINE__);
    return std::unique_ptr<Node>(static_cast<Node*>(node.release()));
}

}  // namespace

std::unique_ptr<TkrSqlSimpleExpression> krBuildSimpleExpression(TkrSqlBuilder& aBuilder,
                                                                TkrSqlNode* aParent) {
    return BuildAs<TkrSqlSimpleExpression>(aBuilder, TkrSqlProduction::ValueExpression, aParent);
}

std::unique_ptr<TkrSqlCondExp> krBuildSearchCondition(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    return BuildAs<TkrSqlCondExp>(aBuilder, TkrSqlProduction::SearchCondition, aParent);
}

}  // namespace kr
