/*
 * Runs statements on an in-memory SQLite database through the one connection held in fDb.
 * OpenFresh replaces that connection and must come before Execute or Query, which both go through
 * Run and differ in whether rows are kept. Run stores the deadline in fDeadline, where the
 * progress handler reads it while SQLite works. SQL errors come back as failed Outcomes, while a
 * database that is missing or cannot be set up is thrown as BackendError.
 */
#include "tests/sqllogictest/sqlite_backend.h"

#include <sqlite3.h>

#include <cctype>

namespace kr::slt {
namespace {

class SqliteBackend final : public Backend {
public:
    ~SqliteBackend() override { Close(); }

    std::string_view Name() const override { return "sqlite"; }

    void OpenFresh() override {
        // An in-memory database ends with its connection, so closing first removes the tables of
        // the script before.
        Close();
        if (sqlite3_open(":memory:", &fDb) != SQLITE_OK) {
            // The message belongs to the handle, so it is copied before Close. The handle is null
            // when SQLite could not allocate it.
            std::string text = fDb ? sqlite3_errmsg(fDb) : "out of memory";
            Close();
            throw BackendError("cannot open an SQLite database: " + text);
        }
        // Foreign keys are checked, as the korvid engine checks them; SQLite leaves them unchecked unless asked.
        if (sqlite3_exec(fDb, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::string text = sqlite3_errmsg(fDb);
            Close();
            throw BackendError("cannot turn on the foreign key checks of SQLite: " + text);
        }
        sqlite3_progress_handler(fDb, 1000, &SqliteBackend::Progress, this);
    }

    Outcome Execute(const std::string& sql, Clock::time_point deadline) override {
        return Run(sql, deadline, false);
    }

    Outcome Query(const std::string& sql, Clock::time_point deadline) override {
        return Run(sql, deadline, true);
    }

private:
    // A nonzero answer makes the running statement stop with SQLITE_INTERRUPT, which Error turns
    // into the time-out outcome.
    static int Progress(void* self) {
        return Clock::now() >= static_cast<SqliteBackend*>(self)->fDeadline ? 1 : 0;
    }

    void Close() {
        if (fDb) sqlite3_close_v2(fDb);
        fDb = nullptr;
    }

    Outcome Error(int rc) const {
        if (rc == SQLITE_INTERRUPT) return Outcome::Failure(kTimeoutCode, "time-out");
        return Outcome::Failure(sqlite3_extended_errcode(fDb), sqlite3_errmsg(fDb));
    }

    Outcome Run(const std::string& sql, Clock::time_point deadline, bool keepRows) {
        if (!fDb) throw BackendError("no SQLite database is open");
        fDeadline = deadline;
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(fDb, sql.c_str(), static_cast<int>(sql.size() + 1), &stmt, &tail);
        if (rc != SQLITE_OK) return Error(rc);
        // Empty or comment-only text prepares without an error but gives no statement.
        if (!stmt) return Outcome::Failure(SQLITE_MISUSE, "the record holds no statement");
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
        // Checked before the first step, so of two statements neither runs. White space and
        // semicolons may follow the statement; anything else, a comment included, is refused.
        for (const char* p = tail; p && *p; ++p) {
            if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';')
                return Outcome::Failure(SQLITE_MISUSE, "a record holds one statement only");
        }
        Outcome out;
        out.ColumnCount = static_cast<size_t>(sqlite3_column_count(stmt));
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            // Execute drops the rows but still steps to the end, so that an error in a late row is
            // found.
            if (!keepRows) continue;
            Row row;
            row.reserve(out.ColumnCount);
            for (int i = 0; i < static_cast<int>(out.ColumnCount); ++i) row.push_back(Column(stmt, i));
            out.Rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) return Error(rc);
        return out;
    }

    static Value Column(sqlite3_stmt* stmt, int i) {
        switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_NULL: return Value::Null();
        case SQLITE_INTEGER: return Value::Int(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT: return Value::Float(sqlite3_column_double(stmt, i));
        default: {
            // Text and blobs both come here. The length comes from SQLite, so a zero byte inside
            // is kept; a null pointer, as for an empty blob, becomes the empty string.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_blob(stmt, i));
            return Value::Str(std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
        }
        }
    }

    sqlite3* fDb = nullptr;
    Clock::time_point fDeadline;
};

}  // namespace

std::unique_ptr<Backend> MakeSqliteBackend() { return std::make_unique<SqliteBackend>(); }

}  // namespace kr::slt
