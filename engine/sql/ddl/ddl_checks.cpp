#include "engine/sql/ddl/ddl_checks.h"

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/validation_engines.h"
#include "engine/foundation/exceptions.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/proxy/sql_field_defs.h"
#include "engine/sql/query/sql_order_by.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/stmt/sql_filter_check.h"
#include "engine/sql/tree/sql_field_ref.h"
#include "engine/sql/tree/sql_node.h"

namespace kr {

namespace {

// Whether a column outside the condition's sub-queries is qualified with another name than aTable.
bool QualifiesWithAnotherTable(TkrSqlCondExp& aCondition, std::u16string_view aTable) {
    bool found = false;
    aCondition.Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (found || !aNode.Is<TkrSqlFieldRef>()) return;
            for (TkrSqlNode* up = aNode.Parent(); up != nullptr; up = up->Parent())
                if (up->Is<TkrSqlSELECT>()) return;
            const std::u16string qualifier = krTrimBlanks(static_cast<TkrSqlFieldRef&>(aNode).TableNameStr());
            found = !qualifier.empty() && !SameTextAscii(RemoveEnclosingQuotes(qualifier), aTable);
        },
        nullptr, true);
    return found;
}

}  // namespace

void krCheckConditionIsValid(const TkrFieldsDescriptor& aFields, std::u16string_view aCondition,
                             std::u16string_view aTable) {
    const TkrSqlCheckStatementFactory factory = krSqlCheckStatementClass();
    if (factory == nullptr) return;
    try {
        factory(aFields, nullptr, nullptr, aCondition);
        if (QualifiesWithAnotherTable(TkrSqlCompiledCondition::Compile(aCondition)->Condition(), aTable))
            throw EkrInternalSQLException(u"another table");
    } catch (const os::Exception&) {
        throw EkrInternalSQLException(u"The check condition \"%s\" is invalid", {aCondition});
    }
}

std::unique_ptr<TkrDataDictionary> krDictionaryOfFields(const TkrSqlFieldDefList& aFields) {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    for (int32_t i = 0; i < aFields.Count(); ++i) {
        const TkrSqlFieldDefProxyRec& def = aFields.GetField(i);
        dictionary->FieldsDescriptor().AddField(def.fdName, u"", def.fdType, def.fdUnits, def.fdDecimals,
                                                def.fdRequired);
    }
    return dictionary;
}

}  // namespace kr
