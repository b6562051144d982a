#pragma once
// The SQLite 3 back end: an in-memory database per script, driven through the C API.
#include <memory>

#include "tests/sqllogictest/backend.h"

namespace kr::slt {

std::unique_ptr<Backend> MakeSqliteBackend();

}  // namespace kr::slt
