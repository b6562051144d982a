#pragma once
// The korvid back end: an embedded server engine with the SQL engine attached, one session, and a database
// on a fresh temporary folder for each script. Statements go through the engine interface as any client's
// do (allocate, prepare, execute, the execute reply, rows read from the result cursor).
#include <memory>

#include "tests/sqllogictest/backend.h"

namespace kr::slt {

std::unique_ptr<Backend> MakeKorvidBackend();

}  // namespace kr::slt
