#include "tests/sqllogictest/korvid_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "engine/client/remote_server_engine.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/engine_interface.h"
#include "engine/server/server_engine.h"
#include "engine/server/sql_reply_stream.h"
#include "engine/sql/stmt/sql_engine.h"
#include "engine/storage/table_header.h"
#include "engine/transport/tcp_transport.h"
#include "platform/sockets.h"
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

std::string LastErrorText() {
    uint32_t code = 0;
    std::u16string text;
    EkrBaseException::GetLastConvertedException(code, text);
    return os::Utf16ToUtf8(text);
}

// A back end over a session of some server engine: a database on a fresh temporary folder of this machine
// for each script, statements allocated, prepared and executed on it, rows read from the result cursor.
class SessionBackend : public Backend {
  public:
    ~SessionBackend() override { CloseDatabase(); }

    std::string_view Name() const override { return "korvid"; }

    void OpenFresh() override {
        CloseDatabase();
        std::string pattern = (DatabaseParent() / "kr-slt-XXXXXX").string();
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

  protected:
    // The folder below which each script's database is made.
    virtual std::filesystem::path DatabaseParent() const { return std::filesystem::temp_directory_path(); }

    void CloseDatabase() {
        if (fStatement != nullptr) fStatement->Free();
        fStatement = nullptr;
        if (fDatabase != nullptr) fDatabase->Free();
        fDatabase = nullptr;
        if (!fFolder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(fFolder, ignored);
            fFolder.clear();
        }
    }

    TkrAbstractSession* fSession = nullptr;

  private:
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
        if (text.empty()) return Outcome::Failure(static_cast<int>(aCode), LastErrorText());
        // The details a failure carries for programs (exception data, lock details) are not its text.
        std::u16string message = os::Utf8ToUtf16(text);
        TkrCustomInfos details;
        EkrBaseException::ExtractCustomInfos(message, details);
        return Outcome::Failure(static_cast<int>(aCode), os::Utf16ToUtf8(message));
    }

    // A script's records run on one statement object, prepared anew for each, as a client runs its
    // statements on one handle: an explicit transaction (START TRANSACTION ... COMMIT) is the handle's.
    Outcome Run(const std::string& aSql, Clock::time_point aDeadline, bool aKeepRows) {
        if (fDatabase == nullptr) throw BackendError("no korvid database is open");
        if (fStatement == nullptr) {
            if (const uint32_t code = fDatabase->StatementAlloc(fStatement, MillisecondsLeft(aDeadline));
                code != 0) {
                fStatement = nullptr;
                TkrMemoryStream none;
                return Failure(code, none);
            }
        } else {
            fStatement->atoSetTimeout(MillisecondsLeft(aDeadline));
        }
        TkrAbstractStatement* statement = fStatement;
        Outcome outcome;
        TkrAbstractCursor* cursor = nullptr;
        try {
            uint32_t code = statement->Prepare(stQuery, StatementText(aSql), &EmptyReply());
            if (code != 0) {
                outcome = Failure(code, fReply);
            } else {
                code = statement->Exec(cursor, aKeepRows ? omReadOnly : omReadWrite, &EmptyReply());
                if (code != 0)
                    outcome = Failure(code, fReply);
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
        return outcome;
    }

    // The stream the engine writes its next reply into: one for all records, emptied for each (a stream
    // of its own each time would map and unmap its memory every call).
    TkrMemoryStream& EmptyReply() {
        if (fReply.Capacity() > kKeptReplyBytes) fReply.Clear();
        fReply.SetSize(0);
        fReply.SetPosition(0);
        return fReply;
    }

    static Outcome ReadRows(TkrAbstractCursor& aCursor, Clock::time_point aDeadline, bool aKeepRows) {
        Outcome outcome;
        // The fields a client sees: a result's hidden fields (the columns an ORDER BY sorts by without
        // selecting them) are the engine's own.
        TkrFieldsDescriptor& descriptor = aCursor.acGetTableDescriptor()->FieldsDescriptor();
        std::vector<int32_t> shown;
        for (int32_t i = 0; i < descriptor.FieldCount(); ++i)
            if (!descriptor.FieldDescriptor(i).NoClientAccess()) shown.push_back(i);
        outcome.ColumnCount = shown.size();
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
            row.reserve(shown.size());
            for (int32_t i : shown) row.push_back(ToValue(aCursor.GetFieldAsVariantSelf(record, i)));
            outcome.Rows.push_back(std::move(row));
        }
        aCursor.RecordBufferFree(record);
        if (code != DBIERR_EOF) {
            TkrMemoryStream none;
            return Failure(code, none);
        }
        return outcome;
    }

    // A reply stream that grew beyond this gives its memory back before it is used again.
    static constexpr int32_t kKeptReplyBytes = 1 << 20;

    TkrAbstractDatabase* fDatabase = nullptr;
    TkrAbstractStatement* fStatement = nullptr;
    TkrMemoryStream fReply;
    std::filesystem::path fFolder;
};

// The engine embedded in the runner, with the SQL engine attached before it starts.
class KorvidBackend final : public SessionBackend {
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

  private:
    TkrComponentOwned<TkrSqlEngine> fSql;
    TkrComponentOwned<TkrServerEngine> fEngine;
};

// The data server as a child process on a free port of 127.0.0.1, with a home folder of its own (its first
// settings in the INI that the first run imports), and a remote engine that logs in as the administrator
// over TCP. The databases are folders below the server's data root.
class RemoteKorvidBackend final : public SessionBackend {
  public:
    RemoteKorvidBackend(const std::string& aProgram, const std::string& aPassword) {
        std::string home = (std::filesystem::temp_directory_path() / "kr-slt-server-XXXXXX").string();
        if (mkdtemp(home.data()) == nullptr)
            throw BackendError("cannot make a home folder for the data server");
        fHome = home;
        std::filesystem::create_directories(fHome / "data");
        const uint16_t port = os::FreeLoopbackPort();
        {
            std::ofstream ini(fHome / "qdata64.krdbworksettings", std::ios::binary);
            ini << "[ServerEngine]\r\nActive_Value=1\r\n[SqlEngine]\r\nActive_Value=1\r\n"
                << "[ServerCommandHandler]\r\nActive_Value=1\r\n"
                << "[TCPIPv4Transport]\r\nActive_Value=1\r\nPort_Value=" << port
                << "\r\nListenAddresses_Value=127.0.0.1\r\n[SecurityMonitor]\r\nActive_Value=1\r\n";
        }
        StartServer(aProgram);
        fTransport = krNewComponent<TkrIPv4Transport>();
        fTransport->SetServerName(u"KorvidDB@127.0.0.1");
        fTransport->SetPort(port);
        fTransport->SetTimeout(60000);
        fTransport->SetMaxMessageSize(16u << 20);
        fEngine = krNewComponent<TkrRemoteServerEngine>();
        fEngine->SetTransport(fTransport.get());
        fTransport->SetActive(true);
        fEngine->SetActive(true);
        std::u16string password = os::Utf8ToUtf16(aPassword);
        const uint32_t login = fEngine->SessionOpen(fSession, u"Administrator", password, u"", 60000);
        password.assign(password.size(), u'\0');
        if (login != 0 || fSession == nullptr) {
            const std::string text = LastErrorText();
            StopServer();
            throw BackendError("cannot log in to the data server: " + std::to_string(login) + " " + text);
        }
    }
    ~RemoteKorvidBackend() override {
        CloseDatabase();
        if (fSession != nullptr) fSession->Free();
        fEngine.reset();
        fTransport.reset();
        StopServer();
    }

  private:
    std::filesystem::path DatabaseParent() const override { return fHome / "data"; }

    // Starts the server and waits until it says it serves; an early end or a minute is a failure.
    void StartServer(const std::string& aProgram) {
        const std::string log = (fHome / "qdata64.out").string();
        fChild = ::fork();
        if (fChild == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out < 0) ::_exit(127);
            ::dup2(out, 1);
            ::dup2(out, 2);
            const std::string config = "/CONFIG:" + fHome.string();
            ::execl(aProgram.c_str(), "qdata64", "/INTERACTIVE", config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (fChild < 0) throw BackendError("cannot start the data server");
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        for (;;) {
            std::ifstream in(log, std::ios::binary);
            const std::string output{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            if (output.find("Stop with Ctrl+C") != std::string::npos) return;
            const bool ended = ::waitpid(fChild, nullptr, WNOHANG) == fChild;
            if (ended || Clock::now() > deadline) {
                if (ended) fChild = -1;  // reaped: its pid may belong to another process now
                StopServer();
                throw BackendError("the data server " + aProgram + " did not start:\n" + output);
            }
            ::usleep(5000);
        }
    }
    // Asks the server to stop, kills it after 30 s, and reaps it once.
    void StopServer() {
        if (fChild > 0) {
            ::kill(fChild, SIGTERM);
            bool reaped = false;
            for (int i = 0; i < 3000 && !reaped; ++i) {
                reaped = ::waitpid(fChild, nullptr, WNOHANG) == fChild;
                if (!reaped) ::usleep(10000);
            }
            if (!reaped) {
                ::kill(fChild, SIGKILL);
                ::waitpid(fChild, nullptr, 0);
            }
            fChild = -1;
        }
        std::error_code ignored;
        if (!fHome.empty()) std::filesystem::remove_all(fHome, ignored);
    }

    std::filesystem::path fHome;
    pid_t fChild = -1;
    TkrComponentOwned<TkrIPv4Transport> fTransport;
    TkrComponentOwned<TkrRemoteServerEngine> fEngine;
};

}  // namespace

std::unique_ptr<Backend> MakeKorvidBackend() { return std::make_unique<KorvidBackend>(); }

std::unique_ptr<Backend> MakeRemoteKorvidBackend() {
    const char* program = getenv("KR_SLT_QDATA64");
#ifdef KR_SLT_QDATA64
    if (program == nullptr) program = KR_SLT_QDATA64;
#endif
    if (program == nullptr)
        throw BackendError("no data server program: set KR_SLT_QDATA64 to qdata64's path");
    // The administrator's password: the security monitor's initial one unless KR_SLT_PASSWORD names another.
    const char* password = getenv("KR_SLT_PASSWORD");
    return std::make_unique<RemoteKorvidBackend>(program, password != nullptr ? password : "Devuzuz");
}

}  // namespace kr::slt
