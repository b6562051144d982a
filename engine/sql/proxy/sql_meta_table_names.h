#pragma once
// The names of the read-only '#' meta tables, in the order of their register. A name is a meta-table name
// when it is at least two characters long, begins with one '#' (not "##"), and its upper-case form equals
// one of these names exactly: "#tables", "#Tables" and "#TABLES" are one table.
#include <array>
#include <string_view>

namespace kr {

inline constexpr std::array<std::u16string_view, 27> krMetaTableNames = {
    u"#META",
    u"#TABLES",
    u"#FIELDS",
    u"#INDICES",
    u"#INDEXES",
    u"#INDEXFIELDS",
    u"#FILES",
    u"#DUMMY",
    u"#FUNCTIONS",
    u"#PROCEDURES",
    u"#PROCEDURE_ARGUMENTS",
    u"#TRIGGERS",
    u"#VIEWS",
    u"#COLLATIONS",
    u"#CODEPAGES",
    u"#CHECK_CONSTRAINTS",
    u"#REFERENCES",
    u"#FUNCTION_ARGUMENTS",
    u"#SCHEMAS",
    u"#FOREIGNKEY_CONSTRAINTS",
    u"#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS",
    u"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS",
    u"#ASSEMBLIES",
    u"#ASSEMBLYFUNCTIONS",
    u"#SERVER_SETTINGS",
    u"#SESSIONS_STATS",
    u"#CURRENT_SESSION_STATS",
};

// The register position of a meta-table name, -1 for any other name.
int MetaTableIndex(std::u16string_view aName);
inline bool IsReservedMetaTableName(std::u16string_view aName) { return MetaTableIndex(aName) >= 0; }

}  // namespace kr
