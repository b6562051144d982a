#include "engine/client/remote_cursor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/client/client_test_support.h"
#include "engine/client/cursor_operations_test_support.h"

namespace kr {
namespace {

using test_client::RemoteFixture;

// The table of cursor operations gives on the remote engine what it gives on the local one.
TEST_F(RemoteFixture, EveryCursorOperationMatchesTheLocalEngine) {
    // Statements need an SQL engine, which the server engine takes only while it is inactive.
    auto sql = krNewComponent<test_client::CursorStatementEngine>();
    Engine->SetActive(false);
    Engine->SetSqlEngine(sql.get());
    Engine->SetActive(true);
    std::filesystem::create_directories(Dir.Path() / "local");
    std::filesystem::create_directories(Dir.Path() / "remote");
    TkrAbstractSession* local = nullptr;
    ASSERT_EQ(Engine->SessionOpen(local, u"user", u"", u"", 10000), 0u);
    const std::vector<std::string> expected =
        test_client::RunCursorOperations(local, test_local::Text(Dir.Path() / "local"));
    local->Free();
    TkrAbstractSession* remote = OpenSession();
    ASSERT_NE(remote, nullptr);
    const std::vector<std::string> seen =
        test_client::RunCursorOperations(remote, test_local::Text(Dir.Path() / "remote"));
    remote->Free();
    Engine->SetActive(false);
    Engine->SetSqlEngine(nullptr);
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], expected[i]);
}

}  // namespace
}  // namespace kr
