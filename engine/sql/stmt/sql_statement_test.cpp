/*
 * Exercises the SQL statement end to end: texts are prepared, executed and freed on a fixture
 * engine, and the tests look at the answer code, the raw reply bytes, the proxy's transaction
 * marks and the table contents. Most tests prepare through Prepared, run through Execute and
 * decode a failure with FailureText, so those three helpers set the conventions for ownership and
 * streams. A second fixture adds an event log and the statement log, to check what a failed or
 * password-carrying text leaves there. Two tests need no engine and work on the transaction nodes
 * directly: their text form, streaming, copying and compilation.
 */
#include "engine/sql/stmt/sql_statement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/foundation/exception_data.h"
#include "engine/foundation/loggable_component.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/typed_values.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/system_database.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/sql_test_support.h"
#include "engine/sql/stmt/sql_transaction_statements.h"
#include "engine/sql/tree/psm_stream.h"

namespace kr {
namespace {

using namespace kr::test_sql;

// Four zero values of four bytes each. Replies are compared with the whole constant, so a single
// log line or a nonzero count is enough to make the comparison fail.
const Bytes kEmptyNoCursorReply(16, 0);  // cursor id, rows affected, records read, log line count
// Searched for as part of the failure text, not compared with all of it, because the text can
// carry more around the message.
constexpr char16_t kNested[] =
    u"Explicit transaction already in progress - nested transactions are not supported";
constexpr char16_t kNoTransaction[] = u"No explicit transaction is currently in progress";

// Keeps the event-log entries written to it.
class RecordingLog : public TkrBaseLog {
    KR_OS_CLASS(RecordingLog, TkrBaseLog)

  public:
    using TkrBaseLog::TkrBaseLog;
    struct Entry {
        std::u16string Text;
        uint32_t Number;
        TkrLogPriority Priority;
    };
    // Hands out a copy made under the lock, so a test can index the result while further entries
    // are being written.
    std::vector<Entry> Entries() {
        std::lock_guard guard(fLock);
        return fEntries;
    }
    // The one overload that records. The text arrives as a view and is copied, since it need not
    // outlive the call.
    void WriteString(std::u16string_view aMsg, uint32_t aNumber, TkrLogPriority aPriority,
                     std::u16string_view, os::DateTime, int32_t) override {
        std::lock_guard guard(fLock);
        fEntries.push_back({std::u16string(aMsg), aNumber, aPriority});
    }
    // This overload and the ones below drop what they get, so the number of entries counts
    // plain-text writes alone.
    void WriteString(std::u16string_view, FormatArgs, uint32_t, TkrLogPriority, std::u16string_view,
                     os::DateTime, int32_t) override {}
    void WriteBlock(std::u16string_view, const void*, int32_t, uint32_t, TkrLogPriority, std::u16string_view,
                    os::DateTime, int32_t) override {}
    void WriteStrings(const os::StringList&, uint32_t, TkrLogPriority, std::u16string_view, os::DateTime,
                      int32_t) override {}
    void WriteLogData(const Ref<IkrLogData>&) override {}

  private:
    std::mutex fLock;
    std::vector<Entry> fEntries;
};

// Helpers on top of the engine fixture. Statements and cursors they return belong to the test,
// which ends them with Free.
class SqlStatementTest : public SqlEngineFixture {
  protected:
    struct Outcome {
        uint32_t Code = 0;
        Bytes Reply;
    };

    // Checks with EXPECT, so the statement comes back even when the preparation failed and the
    // caller can still free it. The message after the check is evaluated on failure alone, which
    // is why the failure reply is decoded there; an empty reply is not decoded.
    TkrSqlStatement* Prepared(std::u16string_view aText) {
        auto* statement = static_cast<TkrSqlStatement*>(NewStatement());
        TkrMemoryStream reply;
        const uint32_t code = statement->Prepare(stQuery, aText, &reply);
        EXPECT_EQ(code, 0u) << os::Utf16ToUtf8(aText) << ": "
                            << (reply.Size() > 0 ? os::Utf16ToUtf8(krReadSqlFailureReply(reply)) : "");
        return statement;
    }
    // Runs the statement once with a reply stream of its own, so the bytes returned come from this
    // execution alone. It expects a null cursor afterwards, which makes it unfit for a text that
    // yields a result cursor, such as a SELECT.
    static Outcome Execute(TkrAbstractStatement* aStatement) {
        Outcome outcome;
        TkrMemoryStream reply;
        // A stale value, never read: every execution, even one with nothing prepared, answers null.
        int stale = 0;
        auto* cursor = reinterpret_cast<TkrAbstractCursor*>(&stale);
        outcome.Code = aStatement->Exec(cursor, omReadOnly, &reply);
        outcome.Reply = StreamBytes(reply);
        EXPECT_EQ(cursor, nullptr);
        return outcome;
    }
    // Puts the bytes back into a stream, because the decoder reads from one. Empty replies skip
    // the write, as the data pointer of an empty vector may be null.
    static std::u16string FailureText(const Bytes& aReply) {
        TkrMemoryStream stream;
        if (!aReply.empty()) stream.WriteBuffer(aReply.data(), static_cast<int64_t>(aReply.size()));
        return krReadSqlFailureReply(stream);
    }
    // A table T with one integer field and a cursor on it (in the fixture's database).
    TkrAbstractCursor* TableT() {
        TkrDataDictionary dictionary;
        dictionary.FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, false);
        // The table is built without an index, so the tests see it through record counts and not
        // through key lookups.
        dictionary.RemoveIndicesDescriptor();
        EXPECT_EQ(Db->TableBuild(false, u"T", u"", &dictionary, tsPersistent, false), 0u);
        TkrAbstractCursor* cursor = nullptr;
        EXPECT_EQ(Db->CursorOpen(cursor, u"T", u"", omReadWrite, smShared, 0, false), 0u);
        return cursor;
    }
    // Starts from 0, so a failed call reports an error and yields 0 unless the call wrote
    // something else.
    static uint32_t RecordCount(TkrAbstractCursor* aCursor) {
        uint32_t n = 0;
        EXPECT_EQ(aCursor->GetRecordCountEx(rcoTotalRecordCount, n, false), 0u);
        return n;
    }
    // Inserts one cleared record through the cursor and not through SQL, so that tests can tell
    // whether such work takes part in a statement's transaction. A failed assertion leaves this
    // helper but does not stop the test that called it.
    static void InsertRecord(TkrAbstractCursor* aCursor) {
        std::vector<uint8_t> record(
            static_cast<size_t>(aCursor->acGetTableDescriptor()->FieldsDescriptor().RecordLength()) + 8, 0);
        aCursor->RecordBufferClear(record.data());
        ASSERT_EQ(aCursor->RecordInsert(krltNoLock, record.data()), 0u);
    }
};

TEST_F(SqlStatementTest, StartTransactionRepliesZerosAndRefusesASecondOne) {
    TkrSqlStatement* statement = Prepared(u"START TRANSACTION");
    Outcome first = Execute(statement);
    EXPECT_EQ(first.Code, 0u);
    EXPECT_EQ(first.Reply, kEmptyNoCursorReply);
    EXPECT_TRUE(statement->DatabaseProxy()->ExplicitTransInProgress());
    EXPECT_TRUE(statement->DatabaseProxy()->InTransaction());

    // The same prepared text runs again. The proxy's mark outlives the first execution, so this
    // one meets an open transaction and is refused.
    Outcome second = Execute(statement);
    EXPECT_NE(second.Code, 0u);
    ASSERT_GE(second.Reply.size(), 4u);
    const std::u16string text = FailureText(second.Reply);
    EXPECT_NE(text.find(kNested), std::u16string::npos) << os::Utf16ToUtf8(text);
    // The failure form: the byte length, then the ANSI text.
    int32_t length = 0;
    // Copied out with memcpy because the reply is a plain byte buffer with no int32_t object in
    // it.
    std::memcpy(&length, second.Reply.data(), 4);
    // Nothing may follow the text: a text of 90 bytes has to make a reply of exactly 94.
    EXPECT_EQ(static_cast<size_t>(length) + 4, second.Reply.size());
    // A failing text rolls back the explicit transaction it ran in.
    EXPECT_FALSE(statement->DatabaseProxy()->ExplicitTransInProgress());
    EXPECT_FALSE(statement->DatabaseProxy()->InTransaction());
    statement->Free();
}

TEST_F(SqlStatementTest, LogLinesGoWithTheReplyAndWithAFailure) {
    // The #L+ at the head of the text is what makes the execution report log lines; the same kind
    // of text without it replies with a log line count of zero.
    TkrSqlStatement* statement = Prepared(u"#L+ START TRANSACTION; ROLLBACK");
    TkrMemoryStream reply;
    TkrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(statement->Exec(cursor, omReadOnly, &reply), 0u);
    TkrDataDictionary unused;
    const TkrSqlExecuteReply read = krReadSqlExecuteReply(reply, unused, u"", krEngineVersionNumber);
    EXPECT_EQ(read.CursorID, 0);
    ASSERT_FALSE(read.LogLines.empty());
    bool mentionsBegin = false;
    // The match is accumulated over the lines, so the position of the BEGIN line among them does
    // not matter.
    for (const std::u16string& line : read.LogLines)
        mentionsBegin = mentionsBegin || line.find(u"Executing  BEGIN TRANSACTION;") != std::u16string::npos;
    EXPECT_TRUE(mentionsBegin);
    // The lines went out: the next execution reports its own lines only.
    TkrMemoryStream again;
    ASSERT_EQ(statement->Exec(cursor, omReadOnly, &again), 0u);
    const size_t next = krReadSqlExecuteReply(again, unused, u"", krEngineVersionNumber).LogLines.size();
    EXPECT_GT(next, 0u);
    // Lines kept over from the first run would add to the new ones: with 5 lines per run the
    // second reply would hold 10, which breaks this bound.
    EXPECT_LE(next, read.LogLines.size());
    statement->Free();

    statement = Prepared(u"#L+ START TRANSACTION; START TRANSACTION");
    const Outcome failed = Execute(statement);
    EXPECT_NE(failed.Code, 0u);
    const std::u16string text = FailureText(failed.Reply);
    // A failing execution has no normal reply to carry the lines, so they have to be found inside
    // the failure text itself, after the error.
    EXPECT_NE(text.find(u"SqlLog"), std::u16string::npos) << os::Utf16ToUtf8(text);
    EXPECT_NE(text.find(u"Executing  BEGIN TRANSACTION;"), std::u16string::npos);
    statement->Free();
}

// The crash information shows a statement's text without a copy of it: it is empty between operations, and
// a statement freed while its text is shown takes the text out first.
TEST_F(SqlStatementTest, TheCrashInformationNeverShowsAFreedText) {
    // The flag is global to the process. Its former value is kept and put back at the end, so that
    // other tests find it unchanged.
    const bool hadHook = krHasExceptionHook.exchange(true);
    TkrExceptionHookInfo info;
    krSetExceptionHookInfo(&info);
    TkrSqlStatement* statement = Prepared(u"START TRANSACTION; ROLLBACK");
    EXPECT_TRUE(info.ehiQuery.empty());
    EXPECT_EQ(Execute(statement).Code, 0u);
    EXPECT_TRUE(info.ehiQuery.empty());
    // As during a failing operation of the statement: its compiled text is shown when it goes.
    info.ehiQuery = statement->Source();
    ASSERT_FALSE(info.ehiQuery.empty());
    krSetExceptionHookInfo(&info);  // the session's frame of the execution put its own back
    statement->Free();
    EXPECT_TRUE(info.ehiQuery.empty());
    // The info is a local of this test and must not stay registered after the test returns.
    krSetExceptionHookInfo(nullptr);
    krHasExceptionHook = hadHook;
}

TEST_F(SqlStatementTest, CommitAndRollbackNeedAnExplicitTransaction) {
    // The first two texts fail at their only statement. The third fails at its last one: the first
    // COMMIT has already ended the transaction, so COMMIT WORK finds none. In all three cases no
    // transaction may be left behind.
    for (const char16_t* text : {u"COMMIT", u"ROLLBACK WORK", u"START TRANSACTION; COMMIT; COMMIT WORK"}) {
        SCOPED_TRACE(os::Utf16ToUtf8(text));
        TkrSqlStatement* statement = Prepared(text);
        Outcome outcome = Execute(statement);
        EXPECT_NE(outcome.Code, 0u);
        EXPECT_NE(FailureText(outcome.Reply).find(kNoTransaction), std::u16string::npos);
        EXPECT_FALSE(statement->DatabaseProxy()->InTransaction());
        statement->Free();
    }
    // A whole transaction in one text, twice: each ends what it began.
    TkrSqlStatement* statement =
        Prepared(u"START TRANSACTION SNAPSHOT; ROLLBACK; START TRANSACTION; COMMIT WORK");
    // The second round is the real check: had the first left the explicit mark set, START
    // TRANSACTION would now be refused as nested.
    for (int i = 0; i < 2; ++i) {
        Outcome outcome = Execute(statement);
        EXPECT_EQ(outcome.Code, 0u) << os::Utf16ToUtf8(FailureText(outcome.Reply));
        EXPECT_EQ(outcome.Reply, kEmptyNoCursorReply);
        EXPECT_FALSE(statement->DatabaseProxy()->ExplicitTransInProgress());
        EXPECT_FALSE(statement->DatabaseProxy()->InTransaction());
    }
    statement->Free();
}

// Runs two transactions through one statement, prepared anew for each step. It has to be one
// statement, because the mark that says a transaction is open lives in its proxy.
TEST_F(SqlStatementTest, RollbackUndoesTheWorkInsideAndCommitKeepsIt) {
    TkrAbstractCursor* cursor = TableT();
    TkrSqlStatement* begin = Prepared(u"START TRANSACTION");
    ASSERT_EQ(Execute(begin).Code, 0u);
    InsertRecord(cursor);  // on the same database, so inside the transaction
    TkrSqlDatabaseProxy* proxy = begin->DatabaseProxy();
    // The proxy's mark is what ROLLBACK looks at: a second text on the same statement ends it.
    TkrMemoryStream reply;
    ASSERT_EQ(begin->Prepare(stQuery, u"ROLLBACK", &reply), 0u);
    EXPECT_EQ(begin->DatabaseProxy(), proxy) << "the proxy stays for the statement's life";
    EXPECT_EQ(Execute(begin).Code, 0u);
    // The record was inserted through a cursor opened outside SQL, yet the ROLLBACK removes it, so
    // the transaction covers the database and not just the work of the statement.
    EXPECT_EQ(RecordCount(cursor), 0u);

    ASSERT_EQ(begin->Prepare(stQuery, u"START TRANSACTION", &reply), 0u);
    ASSERT_EQ(Execute(begin).Code, 0u);
    InsertRecord(cursor);
    ASSERT_EQ(begin->Prepare(stQuery, u"COMMIT", &reply), 0u);
    EXPECT_EQ(Execute(begin).Code, 0u);
    EXPECT_FALSE(proxy->InTransaction());
    // The count is 1 and not 2: the record of the first transaction went with its rollback, and
    // the one inserted before COMMIT stays.
    EXPECT_EQ(RecordCount(cursor), 1u);
    begin->Free();
    cursor->Free();
}

TEST_F(SqlStatementTest, AStatementFreedInsideStartTransactionLeavesTheDatabaseUnchanged) {
    TkrAbstractCursor* cursor = TableT();
    TkrSqlStatement* statement = Prepared(u"START TRANSACTION");
    ASSERT_EQ(Execute(statement).Code, 0u);
    InsertRecord(cursor);
    // The uncommitted record is visible here, which proves that the zero after Free comes from the
    // rollback and not from a failed insert.
    EXPECT_EQ(RecordCount(cursor), 1u);
    statement->Free();
    EXPECT_EQ(RecordCount(cursor), 0u);
    cursor->Free();
}

// Every execution starts from a state of its own, also after one that failed: the locals take their
// defaults again, and a failure inside a loop leaves nothing of its scopes for the next execution.
TEST_F(SqlStatementTest, EachExecutionStartsAfresh) {
    TkrAbstractCursor* cursor = TableT();
    TkrSqlStatement* statement = Prepared(
        u"DECLARE n INTEGER DEFAULT 1; SET n = n + 1; IF n = 2 THEN INSERT INTO T (K) VALUES (n); END IF");
    // With n starting at 1, SET makes it 2 and the INSERT runs, once per execution. If n kept its
    // value, the second run would reach 3 and skip the INSERT, leaving 1 record in place of 3.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Execute(statement).Code, 0u);
    EXPECT_EQ(RecordCount(cursor), 3u);
    // The loop inserts 10 / 2 and 10 / 1, then divides by zero when i reaches 3. It therefore
    // fails inside the WHILE body after two inserts.
    TkrSqlStatement* looping = Prepared(
        u"DECLARE i INTEGER DEFAULT 0; WHILE i < 3 DO SET i = i + 1; INSERT INTO T (K) VALUES (10 / (3 - "
        u"i)); "
        u"END WHILE");
    // Run twice, so that the second execution starts right after one that was cut off in the
    // middle of a loop.
    for (int i = 0; i < 2; ++i) {
        const Outcome outcome = Execute(looping);
        EXPECT_NE(outcome.Code, 0u);
        EXPECT_FALSE(FailureText(outcome.Reply).empty());
    }
    EXPECT_EQ(Execute(statement).Code, 0u);
    // The total is 3 from the first text, 2 for each of the two failed loops and 1 from the last
    // run, which makes 8. The inserts made before a failure stay, because no explicit transaction
    // was open to be rolled back.
    EXPECT_EQ(RecordCount(cursor), 8u);
    looping->Free();
    statement->Free();
    cursor->Free();
}

// The options an execution reads are remembered between executions: a change anywhere in the chain
// (session, database, the statement itself) counts from the next execution on.
TEST_F(SqlStatementTest, AnOptionChangedBetweenExecutionsCountsAtTheNext) {
    TkrAbstractCursor* cursor = TableT();
    TkrSqlStatement* statement = Prepared(u"DELETE FROM T");
    // Tells whether the execution was refused, and checks on the way that the refusal is the one
    // caused by the option, so an unrelated failure does not pass for it.
    const auto refused = [&] {
        const Outcome outcome = Execute(statement);
        if (outcome.Code == 0) return false;
        const std::u16string text = FailureText(outcome.Reply);
        EXPECT_NE(text.find(u"DELETE FROM not supported in no processing mode"), std::u16string::npos)
            << os::Utf16ToUtf8(text);
        return true;
    };
    // Executes once before any option is set, so that a remembered "not set" exists for the first
    // change to overrule.
    EXPECT_FALSE(refused());
    TkrExtendableServerObject* const chain[] = {Session, Db, statement};
    for (TkrExtendableServerObject* holder : chain) {
        ASSERT_EQ(holder->OptionSet(u"NO_PROCESSING", u"1"), 0u);
        // The first call checks that the change is noticed, the second that the remembered value
        // still holds when nothing has changed.
        EXPECT_TRUE(refused());
        EXPECT_TRUE(refused());
        // Each holder is cleared before the next is tried. Otherwise the option left on the
        // session would refuse the text and hide a database or statement setting that has no
        // effect.
        ASSERT_EQ(holder->OptionClear(u"NO_PROCESSING"), 0u);
        EXPECT_FALSE(refused());
    }
    statement->Free();
    cursor->Free();
}

TEST_F(SqlStatementTest, SyntaxErrorsReportTheirPlaceAndLeaveNothingPrepared) {
    auto* statement = static_cast<TkrSqlStatement*>(NewStatement());
    TkrMemoryStream reply;
    reply.WriteBuffer("ab", 2);  // the failure text goes at the stream's position
    EXPECT_NE(statement->Prepare(stQuery, u"SELEC 1", &reply), 0u);
    Bytes bytes = StreamBytes(reply);
    // Two bytes written beforehand and four bytes of length make 6, so more than 6 means that
    // there is some text.
    ASSERT_GT(bytes.size(), 6u);
    EXPECT_EQ(bytes[0], 'a');
    const std::u16string text = FailureText(Bytes(bytes.begin() + 2, bytes.end()));
    // rfind with start 0 can match at the very beginning alone, so this is a test for the prefix.
    EXPECT_EQ(text.rfind(u"Syntax error at line 1 pos ", 0), 0u) << os::Utf16ToUtf8(text);
    EXPECT_NE(statement->DatabaseProxy(), nullptr) << "the proxy is acquired before compiling";

    // A good text, then a bad one: nothing stays prepared.
    ASSERT_EQ(statement->Prepare(stQuery, u"START TRANSACTION", nullptr), 0u);
    EXPECT_EQ(statement->Source(), u"START TRANSACTION");
    // The misspelt word stands on the second line, after a complete statement: even a text whose
    // beginning is valid leaves nothing prepared.
    EXPECT_NE(statement->Prepare(stQuery, u"START TRANSACTION;\nCOMIT", nullptr), 0u);
    EXPECT_EQ(statement->Source(), u"");
    Outcome outcome = Execute(statement);
    // The code and the empty reply go together: this answer is not an exception, so no failure
    // form is written.
    EXPECT_EQ(outcome.Code, 10756u);
    EXPECT_TRUE(outcome.Reply.empty());
    // Stored procedures do not exist yet.
    TkrMemoryStream procedure;
    EXPECT_NE(statement->Prepare(stStoredProcedure, u"p1", &procedure), 0u);
    procedure.SetPosition(0);
    EXPECT_NE(krReadSqlFailureReply(procedure).find(u"A stored procedure with the name p1 does not exist"),
              std::u16string::npos);
    statement->Free();
}

TEST_F(SqlStatementTest, DirectExecutionRunsAndReportsThePhaseOfAFailure) {
    TkrMemoryStream prepare, exec;
    TkrAbstractCursor* cursor = nullptr;
    TkrStatementExecDirectPhase phase{};
    EXPECT_NE(Db->StatementExecDirect(0, stQuery, u"SELEC 1", &prepare, {}, nullptr, cursor, omReadOnly,
                                      &exec, nullptr, phase),
              0u);
    // The phase tells the caller which of the two streams holds the failure text; here it is the
    // preparation's.
    EXPECT_EQ(phase, sedPrepare);
    prepare.SetPosition(0);
    EXPECT_EQ(krReadSqlFailureReply(prepare).rfind(u"Syntax error at line 1 pos ", 0), 0u);

    // New streams keep the failure text of the first call out of the bytes compared below.
    TkrMemoryStream prepare2, exec2;
    EXPECT_EQ(Db->StatementExecDirect(0, stQuery, u"START TRANSACTION; ROLLBACK", &prepare2, {}, nullptr,
                                      cursor, omReadOnly, &exec2, nullptr, phase),
              0u);
    EXPECT_EQ(StreamBytes(exec2), kEmptyNoCursorReply);
    // Checked after both calls, so it covers the statement whose preparation failed as well as the
    // one that ran.
    EXPECT_EQ(Sql->StatementCount(), 0) << "the direct statement is freed";
}

// Parameter names and the values a failure report carries: the statement names unnamed entries by
// position in its own copy (the caller's list stays as it was) and reports values only when asked to.
TEST_F(SqlStatementTest, UnnamedParametersAreNumberedAndTheirValuesStayOutOfErrorReports) {
    // Closes the cursor; the table stays in the database, and the SELECT below needs it.
    TableT()->Free();
    auto* statement = Prepared(u"SELECT K FROM T WHERE K = ? OR K = ?");
    const auto input = [](std::u16string_view aName, uint8_t aValue) {
        TkrSqlParamDesc param;
        param.piParamName = std::u16string(aName);
        param.piParamType = krptInput;
        param.piDataType = krtInt32;
        // The bytes of a 32-bit integer, lowest first, so 41 is passed as 41, 0, 0, 0.
        param.piData = {aValue, 0, 0, 0};
        return param;
    };
    // The second case mixes both kinds: the unnamed first entry becomes ":1" while the given name
    // "second" is kept.
    const struct {
        std::vector<std::u16string> Given, Named;
    } cases[] = {{{u"", u""}, {u":1", u":2"}}, {{u"", u"second"}, {u":1", u"second"}}};
    for (const auto& c : cases) {
        const TkrSqlParamList params = {input(c.Given[0], 41), input(c.Given[1], 42)};
        ASSERT_EQ(statement->SetParams(params, nullptr), 0u);
        ASSERT_EQ(statement->Params().size(), 2u);
        EXPECT_EQ(statement->Params()[0].piParamName, c.Named[0]);
        EXPECT_EQ(statement->Params()[1].piParamName, c.Named[1]);
        EXPECT_EQ(params[0].piParamName, c.Given[0]) << "the caller's list is not written";
    }
    const auto report = [&] {
        Ref<IkrExceptionDataContainer> container =
            krCreateExceptionDataContainer(u"Statement", statement, {});
        statement->GetExceptionData(*container, false);
        return os::Utf16ToUtf8(container->ToString());
    };
    const std::string hidden = report();
    EXPECT_NE(hidden.find("SELECT K FROM T"), std::string::npos) << hidden;
    EXPECT_EQ(hidden.find("Param["), std::string::npos) << hidden;
    // The setting is looked at when the report is made, so the same statement shows its values
    // without another SetParams or execution. It is switched off again as soon as the report is
    // taken.
    Sql->SetParamValuesInErrors(true);
    const std::string shown = report();
    Sql->SetParamValuesInErrors(false);
    EXPECT_NE(shown.find("Param[0]"), std::string::npos) << shown;
    // 42 is the second value of the list last given, and it does not occur in the query text, so
    // finding it shows that the value was reported.
    EXPECT_NE(shown.find("42"), std::string::npos) << shown;
    statement->Free();
}

TEST_F(SqlStatementTest, ParametersNeedMarkersAndAPreparedText) {
    auto* statement = static_cast<TkrSqlStatement*>(NewStatement());
    TkrSqlParamList params(1);
    params[0].piParamType = krptInput;
    params[0].piDataType = krtInt32;
    params[0].piData = {1, 0, 0, 0};
    EXPECT_EQ(statement->SetParams(params, nullptr), 10756u) << "nothing prepared";
    // An empty list is accepted even with nothing prepared; it takes at least one value to get the
    // 10756 above.
    EXPECT_EQ(statement->SetParams({}, nullptr), 0u);
    ASSERT_EQ(statement->Prepare(stQuery, u"START TRANSACTION; ROLLBACK", nullptr), 0u);
    EXPECT_NE(statement->SetParams(params, nullptr), 0u) << "a text without parameter markers";
    // Nothing to hand back: the reply lists the entries with no data.
    TkrSqlParamList none(1);
    none[0].piParamType = krptInput;
    TkrMemoryStream reply;
    EXPECT_EQ(statement->GetParams(none, &reply), 0u);
    reply.SetPosition(0);
    TkrReader reader(reply);
    // The integers are read in the order written: the count, the entry's type, then a zero. The
    // test set no data type on the entry, and it is listed as krtBoolean.
    EXPECT_EQ(reader.ReadInteger(), 1);
    EXPECT_EQ(reader.ReadInteger(), static_cast<int32_t>(krtBoolean));
    EXPECT_EQ(reader.ReadInteger(), 0);
    statement->Free();
}

TEST(SqlTransactionStatements, TextsStreamsAndCopies) {
    krRegisterTransactionStatements();
    krRegisterTransactionStatements();  // a second call does nothing
    TkrSqlBeginTransaction begin(nullptr);
    begin.fSnapshot = true;
    TkrSqlCommitTransaction commit(nullptr);
    TkrSqlRollbackTransaction rollback(nullptr);
    // The snapshot flag is set on this node but does not appear in its text, so two nodes with
    // different flags can print alike.
    EXPECT_EQ(begin.ToString(), u" BEGIN TRANSACTION");
    EXPECT_EQ(commit.ToString(), u" COMMIT WORK");
    EXPECT_EQ(rollback.ToString(), u" ROLLBACK WORK");
    EXPECT_EQ(begin.GetVersion(), 2);
    EXPECT_EQ(commit.GetVersion(), 1);
    EXPECT_TRUE(commit.Equals(TkrSqlCommitTransaction(nullptr)));
    EXPECT_FALSE(commit.Equals(rollback));
    // Assign refuses a node of another class with an exception, where Equals just answers false.
    EXPECT_THROW(begin.Assign(commit), EkrBaseException);

    auto clone = begin.Clone(nullptr);
    EXPECT_TRUE(static_cast<TkrSqlBeginTransaction&>(*clone).fSnapshot);

    // Version 2 carries the flag; a version-1 stream has none and reads as a plain transaction.
    for (int32_t version : {2, 1}) {
        SCOPED_TRACE(version);
        TkrMemoryStream stream;
        TkrSqlPSMWriter writer(stream);
        if (version == 2) {
            writer.WriteNode(begin);
        } else {
            writer.WritePString(u"TkrSqlBeginTransaction");  // the older frame: no marker, no version
        }
        stream.SetPosition(0);
        TkrSqlPSMReader reader(stream);
        auto read = reader.ReadNodeAs<TkrSqlBeginTransaction>(nullptr);
        ASSERT_NE(read, nullptr);
        // The flag was set on the node written, so version 2 must bring back true and the older
        // frame false.
        EXPECT_EQ(read->fSnapshot, version == 2);
    }
}

TEST(SqlTransactionStatements, CompiledWithTheirOptions) {
    auto compiled =
        krCompileSql(u"START TRANSACTION SNAPSHOT; START TRANSACTION SERIALIZABLE; COMMIT WORK; ROLLBACK");
    TkrSqlBlock& block = compiled->Block();
    // Asserted before the statements are taken by index below.
    ASSERT_EQ(block.StatementCount(), 4);
    auto* snapshot = dynamic_cast<TkrSqlBeginTransaction*>(block.Statement(0));
    // SERIALIZABLE gives the same node class as SNAPSHOT and differs in the flag alone. The
    // dynamic_cast yields null for any other class, hence the checks before the flags are read.
    auto* serializable = dynamic_cast<TkrSqlBeginTransaction*>(block.Statement(1));
    ASSERT_NE(snapshot, nullptr);
    ASSERT_NE(serializable, nullptr);
    EXPECT_TRUE(snapshot->fSnapshot);
    EXPECT_FALSE(serializable->fSnapshot);
    EXPECT_NE(dynamic_cast<TkrSqlCommitTransaction*>(block.Statement(2)), nullptr);
    EXPECT_NE(dynamic_cast<TkrSqlRollbackTransaction*>(block.Statement(3)), nullptr);
}

class SqlStatementLoggingTest : public SqlStatementTest {
  protected:
    SqlStatementLoggingTest() {
        Log = krNewComponent<RecordingLog>();
        Sql->SetEventLog(Log.get());
        Sql->SetEventLogEnabled(true);
        Sql->SetStmtLogging(true);
        Sql->SetStmtLogPathName(Text(Dir.Path()));
    }
    // The engine holds a plain pointer to the log. The Log member is destroyed after this body but
    // before the base fixture with its engine, so the pointer has to be withdrawn here.
    ~SqlStatementLoggingTest() override { Sql->SetEventLog(nullptr); }
    TkrComponentOwned<RecordingLog> Log;
};

TEST_F(SqlStatementLoggingTest, ALoggedSetPasswordsShowsOnlyMaskedPasswords) {
    // The doubled quote in 'it''s' belongs to the literal. Masking that stopped at the first quote
    // after the opening one would leave the rest of the password readable.
    TkrSqlStatement* statement =
        Prepared(u"SET PASSWORDS ADD 'secret', 'it''s'; START TRANSACTION; ROLLBACK");
    // Applied to the session while the text was prepared.
    const std::vector<std::u16string> passwords =
        static_cast<TkrServerSession*>(Session)->ssBuildPasswords(u"", u"", u"");
    EXPECT_NE(std::find(passwords.begin(), passwords.end(), u"secret"), passwords.end());
    ASSERT_EQ(Execute(statement).Code, 0u);
    TkrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(Db->CursorOpen(cursor, u"QueryLog", u"", omReadOnly, smShared, 0, true), 0u);
    TkrsdCursorWrapper table(cursor, u"QueryLog", true);
    ASSERT_FALSE(table.Eof());
    // Each password becomes the same three stars, so the row shows how many there were but not how
    // long they are.
    EXPECT_EQ(table.GetFieldByName(u"Query").AsString(),
              u"SET PASSWORDS ADD '***', '***'; START TRANSACTION; ROLLBACK");
    EXPECT_EQ(table.GetFieldByName(u"ErrorCode").AsInt64(), 0);
    statement->Free();
}

TEST_F(SqlStatementLoggingTest, AFailedStatementIsLoggedWithItsCodeTextAndMaskedQuery) {
    // The comment stands in for a password-carrying statement: passwords are masked wherever they are.
    TkrSqlStatement* statement =
        Prepared(u"START TRANSACTION /* SET PASSWORDS 'secret' */; START TRANSACTION");
    const Outcome outcome = Execute(statement);
    ASSERT_NE(outcome.Code, 0u);

    const auto entries = Log->Entries();
    // The text fails once and must leave a single entry; its first statement, which succeeded,
    // adds none.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Text,
              u"Query that failed:\r\nSTART TRANSACTION /* SET PASSWORDS '***' */; START TRANSACTION");
    // The event log, the reply and the statement-log row below must agree on one code, so that an
    // entry can be matched to what the client saw.
    EXPECT_EQ(entries[0].Number, outcome.Code);
    EXPECT_EQ(entries[0].Priority, lpError);

    TkrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(Db->CursorOpen(cursor, u"QueryLog", u"", omReadOnly, smShared, 0, true), 0u);
    TkrsdCursorWrapper table(cursor, u"QueryLog", true);
    ASSERT_FALSE(table.Eof());
    // A reply stream was given, so the failure became an answer and the row was completed with its
    // code and text.
    EXPECT_TRUE(table.GetFieldByName(u"Finished").AsBoolean());
    EXPECT_EQ(table.GetFieldByName(u"ErrorCode").AsInt64(), static_cast<int64_t>(outcome.Code));
    EXPECT_NE(table.GetFieldByName(u"ErrorString").AsString().find(kNested), std::u16string::npos);
    EXPECT_EQ(table.GetFieldByName(u"Query").AsString(),
              u"START TRANSACTION /* SET PASSWORDS '***' */; START TRANSACTION");
    statement->Free();
}

}  // namespace
}  // namespace kr
