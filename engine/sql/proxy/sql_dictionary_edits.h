#pragma once
// Edits of a data dictionary that table creation and the ALTER helpers share: column defaults, the AutoInc
// settings, and the two references of a foreign key.
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/sql/proxy/sql_field_defs.h"
#include "engine/sql/proxy/sql_foreign_key.h"
#include "platform/variant.h"

namespace kr {

class TkrBaseTableDescriptor;
class TkrFieldDescriptor;
class TkrReferenceDescriptor;

// Replaces the field's default by one of aType (dtNull and an empty or NULL literal add none).
void krSqlAddDefault(TkrFieldDescriptor& aField, TkrSqlDefaultType aType, const os::Variant& aValue);
// The table's AutoInc descriptor with that start and step (nothing for 1 and 1); 0 raises the AutoInc
// messages.
void krSqlAddAutoInc(TkrBaseTableDescriptor& aTable, int32_t aStart, int32_t aStep);
// One name is "parent:child" and its parent is the other name (without regard to case).
bool krSqlIsNestedPair(std::u16string_view aName1, std::u16string_view aName2);
// A reference of aTable (named aOwnName) to aTargetName's index aTargetIndex over the fields given: the
// table itself, a nested relative or another table; every source skips NULL keys.
TkrReferenceDescriptor& krSqlAddReference(TkrBaseTableDescriptor& aTable, std::u16string_view aOwnName,
                                          std::u16string_view aTargetName, std::u16string_view aTargetIndex,
                                          const std::vector<int32_t>& aFields);
// The master-side actions of a foreign key, skipping NULL keys.
void krSqlAddMasterActions(TkrReferenceDescriptor& aReference, TkrSqlReferenceAction aUpdateAction,
                           TkrSqlReferenceAction aDeleteAction);
// The detail side's action: the master row must exist.
void krSqlAddTargetRequired(TkrReferenceDescriptor& aReference);

}  // namespace kr
