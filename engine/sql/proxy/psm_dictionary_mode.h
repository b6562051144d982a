#pragma once
// Where the catalog of stored objects of a database keeps them: the mode's position maps one to one onto
// the table scopes persistent, temporary global and temporary database. Disabled creates and opens
// nothing: no object is stored or loaded, every test answers false and every list is empty.
#include <cstdint>

namespace kr {

enum TkrSqlPSMDictionaryMode : int32_t {
    dmPersistant = 0,
    dmTemporaryGlobal = 1,
    dmTemporaryDatabase = 2,
    dmDisabled = 3,
};

}  // namespace kr
