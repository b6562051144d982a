// Builder rule of name references in expressions: Name [. Name [. Name] | . *] [( arguments )].
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/tree/sql_field_ref.h"

namespace kr {

namespace {

std::unique_ptr<TkrSqlNode> BuildNameReference(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto reference = std::make_unique<TkrSqlFieldRef>(aParent);
    const PTokenRecord first = aBuilder.Name();
    reference->SetFieldName(first);
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // "."
        if (aBuilder.Alt() == 0) {
            const PTokenRecord second = aBuilder.Name();
            if (aBuilder.Opt()) {
                aBuilder.Skip();  // "."
                reference->SetDatabaseName(first);
                reference->SetTableName(second);
                reference->SetFieldName(aBuilder.Name());
            } else {
                reference->SetTableName(first);
                reference->SetFieldName(second);
            }
        } else {
            aBuilder.Skip();  // "*"
            reference->SetTableName(first);
            reference->SetFieldName(nullptr);
            reference->WasWildcard = true;
            aBuilder.CountWildcard();
        }
    }
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // "("
        aBuilder.OptList(
            [&] { reference->AddArg(aBuilder.Build(TkrSqlProduction::ValueExpression, reference.get())); });
        aBuilder.Skip();  // ")"
    }
    return reference;
}

}  // namespace

void krRegisterNamesRules(TkrSqlBuilderRules& aRules) {
    aRules.SetProductionRule(TkrSqlProduction::NameReference, &BuildNameReference);
}

}  // namespace kr
