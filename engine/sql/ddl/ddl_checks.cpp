#include "engine/sql/ddl/ddl_checks.h"

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/validation_engines.h"
#include "engine/foundation/exceptions.h"
#include "engine/sql/proxy/sql_field_defs.h"
#include "engine/sql/tree/sql_node.h"

namespace kr {

void krCheckConditionIsValid(const TkrFieldsDescriptor& aFields, std::u16string_view aCondition) {
    const TkrSqlCheckStatementFactory factory = krSqlCheckStatementClass();
    if (factory == nullptr) return;
    try {
        factory(aFields, nullptr, nullptr, aCondition);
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
