#include "tests/sqllogictest/backend.h"

#include "tests/sqllogictest/sqlite_backend.h"

namespace kr::slt {

std::unique_ptr<Backend> MakeBackend(std::string_view engine) {
    if (engine == "sqlite") return MakeSqliteBackend();
    if (engine == "korvid")
        throw BackendError("the korvid back end is not available yet: it comes with the engine's SQL layer "
                           "(SELECT, data changes and table definitions); use --engine sqlite");
    throw BackendError("unknown engine \"" + std::string(engine) + "\"; the engines are sqlite and korvid");
}

}  // namespace kr::slt
