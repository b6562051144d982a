/*
 * Decides whether a CHECK condition fits a set of fields, and builds stand-alone dictionaries that
 * supply such fields before a table or column exists. The check first has the plugged-in statement
 * class resolve the condition's columns against the fields, then compiles the condition by itself
 * and walks its tree for foreign qualifiers. A failure in either step ends in the same exception.
 * The dictionary builders return an object the caller owns, and it must outlive the use of the
 * fields descriptor inside it.
 */
#include "engine/sql/ddl/ddl_checks.h"

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/validation_engines.h"
#include "engine/foundation/exceptions.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/proxy/sql_field_defs.h"
#include "engine/sql/query/sql_order_by.h"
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
            // The walk is not stopped by a match, so later nodes return here at once and cannot
            // reset the result.
            if (found || !aNode.Is<TkrSqlFieldRef>() || krInsideSubQuery(aNode)) return;
            const std::u16string qualifier = krTrimBlanks(static_cast<TkrSqlFieldRef&>(aNode).TableNameStr());
            // An unqualified column never counts as foreign. Quotes are removed and case is
            // ignored: for the table Orders, "orders".Total passes and Items.Total does not.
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
        factory(aFields, nullptr, nullptr, aCondition)->ResolveRecordColumns();
        // This exception is caught just below, so a foreign qualifier gives the caller the same
        // message as a condition that does not compile.
        if (QualifiesWithAnotherTable(TkrSqlCompiledCondition::Compile(aCondition)->Condition(), aTable))
            throw EkrInternalSQLException(u"another table");
    } catch (const os::Exception&) {
        throw EkrInternalSQLException(u"The check condition \"%s\" is invalid", {aCondition});
    }
}

namespace {

void AddFieldOfDef(TkrFieldsDescriptor& aFields, const TkrSqlFieldDefProxyRec& aDef) {
    aFields.AddField(aDef.fdName, u"", aDef.fdType, aDef.fdUnits, aDef.fdDecimals, aDef.fdRequired);
}

}  // namespace

std::unique_ptr<TkrDataDictionary> krDictionaryOfFields(const TkrSqlFieldDefList& aFields) {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    for (int32_t i = 0; i < aFields.Count(); ++i)
        AddFieldOfDef(dictionary->FieldsDescriptor(), aFields.GetField(i));
    return dictionary;
}

std::unique_ptr<TkrDataDictionary> krDictionaryOfFields(const TkrFieldsDescriptor& aFields,
                                                        const TkrSqlFieldDefProxyRec& aAdded) {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    TkrFieldsDescriptor& fields = dictionary->FieldsDescriptor();
    for (int32_t i = 0; i < aFields.FieldCount(); ++i) {
        const TkrFieldDescriptor& field = aFields.FieldDescriptor(i);
        fields.AddField(field.Name(), u"", field.Type(), field.Units(), field.DecPl(), field.Required());
    }
    // A negative index means that the table has no field of this name.
    if (fields.GetFieldFromName(aAdded.fdName) < 0) AddFieldOfDef(fields, aAdded);
    return dictionary;
}

}  // namespace kr
