#include "tests/sqllogictest/korvid_backend.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/engine_interface.h"
#include "engine/server/server_engine.h"
#include "engine/server/sql_reply_stream.h"
#include "engine/sql/stmt/sql_engine.h"
#include "engine/storage/table_header.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace kr::slt {
namespace {

// The engine's code for a request that ran past its deadline or was cancelled.
constexpr uint32_t kProcessingCancelled = 15461;

// The scanner ends a "--" or "//" comment at a carriage return; records join their lines with line feeds.
std::u16string StatementText(const std::string& aSql) {
    std::string text;
    text.reserve(aSql.size() + aSql.size() / 16);
    for (char c : aSql) {
        if (c == '\n') text += '\r';
        text += c;
    }
    return os::Utf8ToUtf16(text);
}

// Milliseconds left until aDeadline, at least 1 (a zero timeout means "no limit" to the engine).
uint32_t MillisecondsLeft(Clock::time_point aDeadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - Clock::now()).count();
    return static_cast<uint32_t>(std::clamp<int64_t>(left, 1, 0x7FFFFFFF));
}

Value ToValue(const os::Variant& aValue) {
    if (aValue.IsEmptyOrNull()) return Value::Null();
    if (aValue.Type() == os::varBoolean) return Value::Bool(aValue.AsBoolean());
    if (aValue.IsOrdinal()) return Value::Int(aValue.AsInt64());
    if (aValue.IsNumeric()) return Value::Float(aValue.AsDouble());  // floats, currency, decimals
    if (aValue.IsByteArray()) {
        const std::vector<uint8_t> bytes = aValue.AsBytes();
        return Value::Str(std::string(bytes.begin(), bytes.end()));
    }
    return Value::Str(os::Utf16ToUtf8(aValue.AsString()));
}

class KorvidBackend final : public Backend {
  public:
    KorvidBackend() {
        krRegisterTableHeaderFormats();
        fSql = krNewComponent<TkrSqlEngine>();
        fEngine = krNewComponent<TkrServerEngine>();
        fEngine->SetMaxRAM(256);
        fEngine->SetSqlEngine(fSql.get());
        fEngine->SetActive(true);
        if (fEngine->SessionOpen(fSession, u"slt", u"", u"", 10000) != 0 || fSession == nullptr)
            throw BackendError("cannot open a session on the korvid engine: " + LastErrorText());
    }
    ~KorvidBackend() override {
        CloseDatabase();
        fSession->Free();
        fEngine->SetActive(false);
        fEngine->SetSqlEngine(nullptr);
        fEngine.reset();
        fSql.reset();
    }

    std::string_view Name() const override { return "korvid"; }

    void OpenFresh() override {
        CloseDatabase();
        std::string pattern = (std::filesystem::temp_directory_path() / "kr-slt-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw BackendError("cannot make a temporary folder for a database");
        fFolder = pattern;
        TkrAbstractDatabase* database = nullptr;
        if (fSession->DatabaseOpen(database, u"Path", os::Utf8ToUtf16(fFolder.string()), nullptr, omReadWrite,
                                   smShared, 10000) != 0 ||
            database == nullptr)
            throw BackendError("cannot open a korvid database on " + fFolder.string() + ": " +
                               LastErrorText());
        fDatabase = database;
    }

    Outcome Execute(const std::string& sql, Clock::time_point deadline) override {
        return Run(sql, deadline, false);
    }
    Outcome Query(const std::string& sql, Clock::time_point deadline) override {
        return Run(sql, deadline, true);
    }

  private:
    static std::string LastErrorText() {
        uint32_t code = 0;
        std::u16string text;
        EkrBaseException::GetLastConvertedException(code, text);
        return os::Utf16ToUtf8(text);
    }

    void CloseDatabase() {
        if (fDatabase != nullptr) fDatabase->Free();
        fDatabase = nullptr;
        if (!fFolder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(fFolder, ignored);
            fFolder.clear();
        }
    }

    // The error of a failed call: the reply's failure text when the stream holds one, else the thread's.
    static Outcome Failure(uint32_t aCode, TkrMemoryStream& aReply) {
        if (aCode == kProcessingCancelled) return Outcome::Failure(kTimeoutCode, "time-out");
        std::string text;
        if (aReply.Size() > 0) {
            try {
                text = os::Utf16ToUtf8(krReadSqlFailureReply(aReply));
            } catch (const std::exception&) {
                text.clear();
            }
        }
        if (text.empty()) text = LastErrorText();
        return Outcome::Failure(static_cast<int>(aCode), text);
    }

    Outcome Run(const std::string& aSql, Clock::time_point aDeadline, bool aKeepRows) {
        if (fDatabase == nullptr) throw BackendError("no korvid database is open");
        TkrAbstractStatement* statement = nullptr;
        if (const uint32_t code = fDatabase->StatementAlloc(statement, MillisecondsLeft(aDeadline));
            code != 0) {
            TkrMemoryStream none;
            return Failure(code, none);
        }
        Outcome outcome;
        TkrAbstractCursor* cursor = nullptr;
        try {
            TkrMemoryStream prepared;
            uint32_t code = statement->Prepare(stQuery, StatementText(aSql), &prepared);
            if (code != 0) {
                outcome = Failure(code, prepared);
            } else {
                TkrMemoryStream reply;
                code = statement->Exec(cursor, aKeepRows ? omReadOnly : omReadWrite, &reply);
                if (code != 0)
                    outcome = Failure(code, reply);
                else if (cursor != nullptr)
                    outcome = ReadRows(*cursor, aDeadline, aKeepRows);
                else if (aKeepRows)
                    outcome = Outcome::Failure(0, "the statement gave no result rows");
            }
        } catch (const EkrBaseException& e) {
            outcome = Outcome::Failure(static_cast<int>(e.GetErrorCode()),
                                       os::Utf16ToUtf8(e.GetProcessedErrorString()));
        }
        if (cursor != nullptr) cursor->Free();
        statement->Free();
        return outcome;
    }

    static Outcome ReadRows(TkrAbstractCursor& aCursor, Clock::time_point aDeadline, bool aKeepRows) {
        Outcome outcome;
        const int32_t fields = aCursor.acGetTableDescriptor()->FieldsDescriptor().FieldCount();
        outcome.ColumnCount = static_cast<size_t>(fields);
        PkrByteArray record = aCursor.RecordBufferAlloc();
        uint32_t code = aCursor.SetToBegin();
        while (code == 0) {
            code = aCursor.RecordGetNext(krltNoLock, record);
            if (code != 0) break;
            if (Clock::now() >= aDeadline) {
                aCursor.RecordBufferFree(record);
                return Outcome::Failure(kTimeoutCode, "time-out");
            }
            if (!aKeepRows) continue;
            Row row;
            row.reserve(static_cast<size_t>(fields));
            for (int32_t i = 0; i < fields; ++i)
                row.push_back(ToValue(aCursor.GetFieldAsVariantSelf(record, i)));
            outcome.Rows.push_back(std::move(row));
        }
        aCursor.RecordBufferFree(record);
        if (code != DBIERR_EOF) {
            TkrMemoryStream none;
            return Failure(code, none);
        }
        return outcome;
    }

    TkrComponentOwned<TkrSqlEngine> fSql;
    TkrComponentOwned<TkrServerEngine> fEngine;
    TkrAbstractSession* fSession = nullptr;
    TkrAbstractDatabase* fDatabase = nullptr;
    std::filesystem::path fFolder;
};

}  // namespace

std::unique_ptr<Backend> MakeKorvidBackend() { return std::make_unique<KorvidBackend>(); }

}  // namespace kr::slt
