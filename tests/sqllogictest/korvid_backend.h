#pragma once
// The korvid back end: an embedded server engine with the SQL engine attached, one session, and a database
// on a fresh temporary folder for each script. Statements go through the engine interface as any client's
// do (allocate, prepare, execute, the execute reply, rows read from the result cursor).
#include <memory>

#include "tests/sqllogictest/backend.h"

namespace kr::slt {

std::unique_ptr<Backend> MakeKorvidBackend();

// The same through a remote engine: qdata64 (KR_SLT_QDATA64, or the one of this build) started as a child
// process on a free port, the statements prepared and executed over TCP, the execute reply and the result
// cursors read remotely. The administrator logs in with KR_SLT_PASSWORD, or the server's initial password.
std::unique_ptr<Backend> MakeRemoteKorvidBackend();

}  // namespace kr::slt
