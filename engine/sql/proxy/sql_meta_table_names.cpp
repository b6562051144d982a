/*
 * Names that fail the '#' rule are turned away before any upper-casing; the rest are compared with
 * the register from position 0.
 */
#include "engine/sql/proxy/sql_meta_table_names.h"

#include <string>

#include "engine/server/name_rules.h"
#include "platform/unicode.h"

namespace kr {

int MetaTableIndex(std::u16string_view aName) {
    if (!krTableNameIsTempStatement(aName)) return -1;
    const std::u16string upper = os::ToUpper(aName);
    for (size_t i = 0; i < krMetaTableNames.size(); ++i)
        if (upper == krMetaTableNames[i]) return static_cast<int>(i);
    return -1;
}

}  // namespace kr
