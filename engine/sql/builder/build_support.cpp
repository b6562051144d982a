#include "engine/sql/builder/build_support.h"

#include "engine/foundation/assertions.h"

namespace kr {

void krRefuseConstruct(std::u16string_view aConstruct, PTokenRecord aAt) {
    throw EkrInternalSQLException(u"Construct not supported yet: " + std::u16string(aConstruct) +
                                  TkrSqlBuilder::Location(aAt));
}

std::unique_ptr<TkrSqlSimpleExpression> krBuildSimpleExpression(TkrSqlBuilder& aBuilder,
                                                                TkrSqlNode* aParent) {
    std::unique_ptr<TkrSqlNode> node = aBuilder.Build(TkrSqlProduction::ValueExpression, aParent);
    if (!node->Is<TkrSqlSimpleExpression>()) krAssertionFailure(u"build_support", __LINE__);
    return std::unique_ptr<TkrSqlSimpleExpression>(static_cast<TkrSqlSimpleExpression*>(node.release()));
}

}  // namespace kr
