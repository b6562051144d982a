#pragma once
// Table, alias and stored-procedure name rules. A table name may address a nested table: the root
// table's name, then child names each introduced by ':'. Temporary scopes: "#x" is temporary for one
// statement, "##x" for the database, "###x" or "<name>" (more than two characters) global; "#", "##",
// "###" and names with four leading '#' are none. The checks answer a code and leave the reason as the
// thread's message (the code's own message followed by the detail); they never raise.
#include <cstdint>
#include <string_view>

namespace kr {

bool krTableNameIsTempGlobal(std::u16string_view aTableName) noexcept;
bool krTableNameIsTempDatabase(std::u16string_view aTableName) noexcept;
bool krTableNameIsTempStatement(std::u16string_view aTableName) noexcept;

// No child separator (10039 " Child name separators ":" are not allowed."); a name in angle brackets is
// checked between them; with aExistingTable an empty name answers 10024.
uint32_t krCheckValidRootTableName(std::u16string_view aName, bool aExistingTable, bool aAllowReserved);
// Each part "." or ".." or a valid identifier (10039).
uint32_t krCheckValidRelativeTableName(std::u16string_view aName);
// A root name, then a relative rest; with aExistingTable an empty name answers 10024.
uint32_t krCheckValidTableName(std::u16string_view aName, bool aExistingTable, bool aAllowReserved);
// 10067; with aExisting an empty name answers 10014.
uint32_t krCheckValidAliasName(std::u16string_view aName, bool aExisting);
// 10068; with aExisting an empty name answers 8712.
uint32_t krCheckValidStoredProcName(std::u16string_view aName, bool aExisting);

}  // namespace kr
