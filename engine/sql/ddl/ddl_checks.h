#pragma once
// The validity test of a CHECK condition before it joins a table: the condition must compile against the
// fields it will check. The compiling is the CHECK statement class that the SQL engine plugs into the
// dictionary (krSqlCheckStatementClass): a condition whose statement cannot be made, or that names a
// column the record lacks outside its sub-queries, is refused with "The check condition "%s" is invalid"
// (the condition's text). Without a class plugged in there is
// nothing to compile with and the condition passes here (the dictionary then fails every check with
// 12289 when it runs). A column of the record qualified with another name than aTable's is refused the
// same way (a column read inside a sub-query is judged when the check first runs).
#include <memory>
#include <string_view>

namespace kr {

class TkrDataDictionary;
class TkrFieldsDescriptor;
class TkrSqlFieldDefList;
struct TkrSqlFieldDefProxyRec;

void krCheckConditionIsValid(const TkrFieldsDescriptor& aFields, std::u16string_view aCondition,
                             std::u16string_view aTable);
// A dictionary holding the fields of a column-definition list (names, types, sizes, required flags), for
// the test of a table that does not exist yet.
std::unique_ptr<TkrDataDictionary> krDictionaryOfFields(const TkrSqlFieldDefList& aFields);
// A dictionary holding a table's fields and a column to be added after them (left out when the table has
// one of its name: adding it fails on its own), for the test of the column's CHECK before it is added.
std::unique_ptr<TkrDataDictionary> krDictionaryOfFields(const TkrFieldsDescriptor& aFields,
                                                        const TkrSqlFieldDefProxyRec& aAdded);

}  // namespace kr
