#include "engine/client/remote_server_engine.h"

#include <gtest/gtest.h>

#include "engine/client/client_test_support.h"
#include "engine/client/remote_cursor.h"
#include "engine/client/remote_database.h"

namespace kr {
namespace {

using test_client::RemoteFixture;

TEST_F(RemoteFixture, SessionLogsInSetsClientInfoAndEndsTheServerSession) {
    TkrAbstractSession* session = OpenSession();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(TakeSent(), (std::vector<TkrMsgID>{0x1F4}));
    // The server session holds the program's description.
    TkrAbstractSession* server = nullptr;
    ASSERT_EQ(TkrAbstractSession::LookupByID(session->RemoteID(), server), 0u);
    std::u16string info;
    EXPECT_EQ(server->OptionGet(u"_CurrentClientInfo", info), 0u);
    EXPECT_NE(info.find(u";Size:"), std::u16string::npos);
    EXPECT_NE(info.find(u";Date:"), std::u16string::npos);
    EXPECT_EQ(info, krRemoteClientInfo());
    std::u16string value;
    EXPECT_EQ(session->OptionGet(u"_CurrentClientInfo", value), 0u);
    EXPECT_EQ(value, info);
    const TkrSessionID id = session->RemoteID();
    session->Free();
    EXPECT_EQ(Client->Terminated, (std::vector<TkrSessionID>{id}));
    EXPECT_NE(TkrAbstractSession::LookupByID(id, server), 0u);
}

TEST_F(RemoteFixture, DatabaseOpenGivesTheDatabaseItsServerContext) {
    TkrAbstractSession* session = OpenSession();
    TkrAbstractDatabase* database = OpenDatabase(session);
    ASSERT_NE(database, nullptr);
    ASSERT_NE(database->TransContext(), nullptr);
    EXPECT_NE(database->TransContext()->RemoteID(), 0u);
    int32_t level = 0;
    EXPECT_EQ(database->TransactionGetLevel(level), DBIERR_NOACTIVETRAN);
    EXPECT_EQ(database->TransactionStart(false, false), 0u);
    EXPECT_EQ(database->TransactionGetLevel(level), 0u);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(database->TransactionRollback(), 0u);
    std::u16string path;
    EXPECT_EQ(database->GetPath(path), 0u);
    EXPECT_FALSE(path.empty());
    session->Free();
}

}  // namespace
}  // namespace kr
