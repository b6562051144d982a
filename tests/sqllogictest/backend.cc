/*
 * Maps an engine name to a back end that the caller owns, by exact, case-sensitive comparison.
 */
#include "tests/sqllogictest/backend.h"

#include "tests/sqllogictest/korvid_backend.h"
#include "tests/sqllogictest/sqlite_backend.h"

namespace kr::slt {

std::unique_ptr<Backend> MakeBackend(std::string_view engine) {
    if (engine == "sqlite") return MakeSqliteBackend();
    if (engine == "korvid") return MakeKorvidBackend();
    if (engine == "korvid-remote") return MakeRemoteKorvidBackend();
    // An empty name or another casing, such as "SQLite", also ends here, so an unknown name raises
    // instead of giving a null pointer.
    throw BackendError("unknown engine \"" + std::string(engine) + "\"; the engines are sqlite, korvid and korvid-remote");
}

}  // namespace kr::slt
