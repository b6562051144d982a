#pragma once
// Test support of the SQL folders: a local server engine with the SQL engine attached before it starts,
// one session and a "Path" database on the fixture's folder, statements allocated on it, and helpers that
// give a statement's reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/server/server_database.h"
#include "engine/server/server_session.h"
#include "engine/server/sql_reply_stream.h"
#include "engine/sql/stmt/sql_engine.h"
#include "engine/storage/table_header.h"

namespace kr::test_sql {

using namespace kr::test_local;
using Bytes = std::vector<uint8_t>;

class SqlEngineFixture : public EngineFixture {
  protected:
    SqlEngineFixture() {
        // Fixtures of the storage tests take the header formats away when they end.
        krRegisterTableHeaderFormats();
        Sql = krNewComponent<TkrSqlEngine>();
        Engine->SetSqlEngine(Sql.get());
        Start();
        EXPECT_EQ(Engine->SessionOpen(Session, u"u", u"", u"", 5000), 0u);
        TkrAbstractDatabase* database = nullptr;
        EXPECT_EQ(
            Session->DatabaseOpen(database, u"Path", Text(Dir.Path()), nullptr, omReadWrite, smShared, 5000),
            0u);
        Db = static_cast<TkrServerDatabase*>(database);
    }
    ~SqlEngineFixture() override {
        if (Session != nullptr) Session->Free();
        Engine->SetActive(false);
        Engine->SetSqlEngine(nullptr);
        Sql.reset();
    }

    // Stops the server engine (which frees every session, and with them the fixture's).
    void Stop() {
        Engine->SetActive(false);
        Session = nullptr;
        Db = nullptr;
    }

    // A new statement on the fixture's database (untimed).
    TkrAbstractStatement* NewStatement() {
        TkrAbstractStatement* statement = nullptr;
        EXPECT_EQ(Db->StatementAlloc(statement, 0), 0u);
        return statement;
    }

    struct DirectOutcome {
        uint32_t Code = 0;
        std::u16string Text;
    };
    // Prepares and runs aText directly, as a client's request does: the code and, for a failure, its
    // text: the failure reply of its phase, else the thread's text of that code (a failure answered as a
    // code leaves it there, and the transport sends it with the code).
    DirectOutcome ExecDirect(std::u16string_view aText) {
        TkrMemoryStream prepare, exec;
        TkrAbstractCursor* cursor = nullptr;
        TkrStatementExecDirectPhase phase{};
        DirectOutcome outcome;
        outcome.Code = Db->StatementExecDirect(0, stQuery, aText, &prepare, {}, nullptr, cursor, omReadOnly,
                                               &exec, nullptr, phase);
        EXPECT_EQ(cursor, nullptr);
        if (cursor != nullptr) cursor->Free();
        if (outcome.Code == 0) return outcome;
        os::Stream& reply = phase == sedPrepare ? static_cast<os::Stream&>(prepare) : exec;
        reply.SetPosition(0);
        if (reply.Size() > 0) outcome.Text = krReadSqlFailureReply(reply);
        uint32_t lastCode = 0;
        std::u16string lastText;
        EkrBaseException::GetLastConvertedException(lastCode, lastText);
        if (outcome.Text.empty() && lastCode == outcome.Code) outcome.Text = lastText;
        return outcome;
    }

    // The bytes of a memory stream.
    static Bytes StreamBytes(TkrMemoryStream& aStream) {
        Bytes bytes(static_cast<size_t>(aStream.Size()));
        aStream.SetPosition(0);
        if (!bytes.empty()) aStream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        return bytes;
    }

    TkrComponentOwned<TkrSqlEngine> Sql;
    TkrAbstractSession* Session = nullptr;
    TkrServerDatabase* Db = nullptr;
};

}  // namespace kr::test_sql
