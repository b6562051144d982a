#pragma once
// What the database proxy's CreateTable takes beside the columns: the table's storage settings and the
// CHECK constraints. A CHECK travels as its name and its condition, as the dictionary keeps it, so that a
// name holding any character (an '@' included) stays whole; an empty name gets "$SQL$DEFAULTCHECK<n>".
//
// The index list of CreateTable holds, per index: the kind (0 unique, 1 duplicates allowed, 2 unique
// except for NULL keys), the primary flag, the position of its constraint name in the constraint-name
// list, then (field position, descending flag) pairs, then -1.
#include <cstdint>
#include <string>

#include "engine/server/engine_actions.h"

namespace kr {

struct TkrSqlCheckConstraintDef {
    std::u16string Name;
    std::u16string Condition;
};

struct TkrSqlTableCreateOptions {
    int32_t aBlockSize = 4096;
    int32_t aInitialSize = 4;
    int32_t aGrowSize = 1;
    std::u16string aDescription;
    std::u16string aStorageEngine;
    std::u16string aEncryptionEngine;
    std::u16string aTableKey;
    uint32_t aDefaultLocale = 0;
    uint16_t aDefaultCodepage = 0;
    TkrTableScope aTableScope = tsPersistent;
    bool AIgnoreSymbols = false;
    bool AIgnoreNonSpace = false;
    bool AIgnoreWidth = false;
    bool aIgnoreKanaType = false;
    bool AUseStringSort = false;
};

}  // namespace kr
