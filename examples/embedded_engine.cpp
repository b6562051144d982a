// An embedded engine in one program: opens the engine, a session and a database on a folder, builds a
// table with an index, inserts records, reads them back in index order and shows the text of an error
// the engine answers (a second record with a key the unique index already holds).
//
//   embedded_engine [folder]      (default: a folder "embedded_data" in the current folder)
//
// The same work through a running data server (qdata64), where a remote engine stands in the local one's
// place and every call travels over TCP:
//
//   embedded_engine --remote <server name>@<host> <port> <folder on the server> [user]
//
// Its query mode runs one SQL statement on that folder's database instead and prints what it gave: the
// result's column names and rows (tab-separated, NULL as "NULL"), or the rows it changed, or the error:
//
//   embedded_engine --remote <server name>@<host> <port> <folder on the server> [user] --sql "<statement>"
//
// The user defaults to "Administrator"; the password is asked on the terminal (not echoed), or read as
// the first line of the standard input when that is not a terminal. It is never taken from the command line.
//
// Every engine operation answers a code: 0 is success; any other value is an error whose message
// krGetErrorString gives (the thread also keeps the error's detail: EkrBaseException::
// GetLastConvertedException).
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/engine_interface.h"
#include "engine/server/server_engine.h"
#include "engine/server/sql_reply_stream.h"
#include "platform/text.h"
#include "platform/variant.h"
#ifdef KR_EXAMPLE_REMOTE
#include "engine/client/remote_server_engine.h"
#include "engine/transport/tcp_transport.h"
#endif

namespace {

std::string Utf8(std::u16string_view aText) { return kr::os::Utf16ToUtf8(aText); }

// A code with its message.
std::string ErrorText(uint32_t aCode) {
    return std::to_string(aCode) + " " + Utf8(kr::krGetErrorString(aCode));
}

// Stops the program at the first unexpected error, with the detail the engine left for it.
void Check(uint32_t aCode, const char* aStep) {
    if (aCode == 0) return;
    uint32_t lastCode = 0;
    std::u16string detail;
    kr::EkrBaseException::GetLastConvertedException(lastCode, detail);
    std::string text = std::string(aStep) + ": " + ErrorText(aCode);
    if (lastCode == aCode && !detail.empty()) text += "\n" + Utf8(detail);
    throw std::runtime_error(text);
}

// On a session's database in aFolder: builds "Parts" (anew when it exists): No Int32, Name ShortString(30),
// a unique index "ByNo" on No; inserts three records, prints them in index order and tries a duplicate.
// Answers the duplicate's code.
uint32_t Demonstrate(kr::TkrAbstractSession* aSession, const std::u16string& aFolder) {
    using namespace kr;
    TkrAbstractDatabase* database = nullptr;
    Check(aSession->DatabaseOpen(database, u"Path", aFolder, nullptr, omReadWrite, smShared, 5000),
          "open the database");

    TkrDataDictionary dictionary;
    TkrFieldsDescriptor& fields = dictionary.FieldsDescriptor();
    fields.AddField(u"No", u"", krtInt32, 0, 0, false);
    fields.AddField(u"Name", u"", krtShortString, 30, 0, false);
    TkrIndexDescriptor& index = dictionary.IndicesDescriptor()->AddIndex(u"ByNo", 0, idNone, u"");
    static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"No");
    Check(database->TableBuild(true, u"Parts", u"", &dictionary, tsPersistent, false), "build the table");

    TkrAbstractCursor* cursor = nullptr;
    Check(database->CursorOpen(cursor, u"Parts", u"", omReadWrite, smShared, 5000, false), "open a cursor");
    PkrByteArray record = cursor->RecordBufferAlloc();
    const struct {
        int32_t No;
        const char16_t* Name;
    } parts[] = {{30, u"washer"}, {10, u"bolt"}, {20, u"nut"}};
    for (const auto& part : parts) {
        cursor->RecordBufferClear(record);
        cursor->SetFieldAsVariantSelf(record, 0, os::Variant(part.No));
        cursor->SetFieldAsVariantSelf(record, 1, os::Variant(std::u16string(part.Name)));
        Check(cursor->RecordInsert(krltNoLock, record), "insert a record");
    }

    // Read back in the order of the index.
    Check(cursor->SwitchToIndex(u"ByNo", 0, false), "switch to the index");
    Check(cursor->SetToBegin(), "go to the beginning");
    while (cursor->RecordGetNext(krltNoLock, record) == 0) {
        const os::Variant no = cursor->GetFieldAsVariantSelf(record, 0);
        const os::Variant name = cursor->GetFieldAsVariantSelf(record, 1);
        std::printf("%d %s\n", no.AsInt32(), Utf8(name.AsString()).c_str());
    }

    // A second record with No 10: the unique index refuses it, and the table stays as it was.
    cursor->RecordBufferClear(record);
    cursor->SetFieldAsVariantSelf(record, 0, os::Variant(int32_t{10}));
    cursor->SetFieldAsVariantSelf(record, 1, os::Variant(std::u16string(u"screw")));
    const uint32_t refused = cursor->RecordInsert(krltNoLock, record);
    std::printf("insert of a duplicate: %s\n", ErrorText(refused).c_str());

    cursor->RecordBufferFree(record);
    Check(cursor->Close(), "close the cursor");
    Check(database->Close(), "close the database");
    return refused;
}

// A statement's failure: its code and the text of the reply the engine wrote, or the thread's detail.
std::string StatementError(uint32_t aCode, kr::TkrMemoryStream& aReply) {
    std::string text;
    if (aReply.Size() > 0) {
        try {
            text = Utf8(kr::krReadSqlFailureReply(aReply));
        } catch (const std::exception&) {
        }
    }
    if (text.empty()) {
        uint32_t lastCode = 0;
        std::u16string detail;
        kr::EkrBaseException::GetLastConvertedException(lastCode, detail);
        text = Utf8(detail);
    }
    return text.empty() ? ErrorText(aCode) : std::to_string(aCode) + " " + text;
}

// Runs aSql on the database of aFolder and prints its result; answers the program's exit code.
int Query(kr::TkrAbstractSession* aSession, const std::u16string& aFolder, const std::string& aSql) {
    using namespace kr;
    TkrAbstractDatabase* database = nullptr;
    Check(aSession->DatabaseOpen(database, u"Path", aFolder, nullptr, omReadWrite, smShared, 5000),
          "open the database");
    TkrAbstractStatement* statement = nullptr;
    Check(database->StatementAlloc(statement, 60000), "allocate a statement");
    TkrMemoryStream prepared;
    uint32_t code = statement->Prepare(stQuery, os::Utf8ToUtf16(aSql), &prepared);
    if (code != 0) {
        std::fprintf(stderr, "embedded_engine: prepare: %s\n", StatementError(code, prepared).c_str());
        statement->Free();
        database->Close();
        return 1;
    }
    TkrMemoryStream reply;
    TkrAbstractCursor* cursor = nullptr;
    code = statement->Exec(cursor, omReadOnly, &reply);
    if (code != 0) {
        std::fprintf(stderr, "embedded_engine: execute: %s\n", StatementError(code, reply).c_str());
        statement->Free();
        database->Close();
        return 1;
    }
    if (cursor == nullptr) {
        TkrDataDictionary unused;
        const TkrSqlExecuteReply answer = krReadSqlExecuteReply(reply, unused, u"", krEngineVersionNumber);
        std::printf("%d rows affected\n", answer.RowsAffected);
    } else {
        // A result's hidden fields (what an ORDER BY sorts by without selecting it) are not shown.
        TkrFieldsDescriptor& fields = cursor->acGetTableDescriptor()->FieldsDescriptor();
        std::vector<int32_t> shown;
        for (int32_t i = 0; i < fields.FieldCount(); ++i)
            if (!fields.FieldDescriptor(i).NoClientAccess()) shown.push_back(i);
        for (size_t i = 0; i < shown.size(); ++i)
            std::printf("%s%s", i > 0 ? "\t" : "", Utf8(fields.FieldDescriptor(shown[i]).Name()).c_str());
        std::printf("\n");
        PkrByteArray record = cursor->RecordBufferAlloc();
        int rows = 0;
        Check(cursor->SetToBegin(), "go to the beginning");
        while (cursor->RecordGetNext(krltNoLock, record) == 0) {
            for (size_t i = 0; i < shown.size(); ++i) {
                const os::Variant value = cursor->GetFieldAsVariantSelf(record, shown[i]);
                std::printf("%s%s", i > 0 ? "\t" : "",
                            value.IsEmptyOrNull() ? "NULL" : Utf8(value.AsString()).c_str());
            }
            std::printf("\n");
            ++rows;
        }
        std::printf("(%d rows)\n", rows);
        cursor->RecordBufferFree(record);
        cursor->Free();
    }
    statement->Free();
    Check(database->Close(), "close the database");
    return 0;
}

int RunEmbedded(const std::filesystem::path& aFolder) {
    using namespace kr;
    std::filesystem::create_directories(aFolder);

    // The engine: a component that serves sessions once active.
    TkrComponentOwned<TkrServerEngine> engine = krNewComponent<TkrServerEngine>();
    engine->SetActive(true);

    // A session of this process names no origin: without a security monitor it may open any folder.
    TkrAbstractSession* session = nullptr;
    Check(engine->SessionOpen(session, u"example", u"", u"", 5000), "open the session");
    const uint32_t refused = Demonstrate(session, os::Utf8ToUtf16(aFolder.string()));
    Check(session->Close(), "close the session");
    engine->SetActive(false);
    return refused == DBIERR_KEYVIOL ? 0 : 1;
}

#ifdef KR_EXAMPLE_REMOTE
// The password: from the terminal with its echo off, or the first line of a standard input that is not a
// terminal. The line's end is not part of it.
std::string AskPassword(const std::string& aUser) {
    std::fprintf(stderr, "Password for %s: ", aUser.c_str());
    std::fflush(stderr);
    termios saved{};
    const bool terminal = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(0, TCSAFLUSH, &quiet);
    }
    std::string password;
    const bool read = static_cast<bool>(std::getline(std::cin, password));
    if (terminal) ::tcsetattr(0, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
    if (!read) throw std::runtime_error("no password given");
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

int RunRemote(const std::string& aServer, const std::string& aPort, const std::string& aFolder,
              const std::string& aUser, const std::string* aSql) {
    using namespace kr;
    char* end = nullptr;
    const unsigned long port = std::strtoul(aPort.c_str(), &end, 10);
    if (aPort.empty() || *end != 0 || port == 0 || port > 65535)
        throw std::runtime_error("not a port: " + aPort);
    std::u16string password = os::Utf8ToUtf16(AskPassword(aUser));

    // The transport carries the remote engine's requests to the server named "name@host" on the port.
    TkrComponentOwned<TkrIPv4Transport> transport = krNewComponent<TkrIPv4Transport>();
    transport->SetServerName(os::Utf8ToUtf16(aServer));
    transport->SetPort(static_cast<uint16_t>(port));
    transport->SetTimeout(10000);
    TkrComponentOwned<TkrRemoteServerEngine> engine = krNewComponent<TkrRemoteServerEngine>();
    engine->SetTransport(transport.get());
    transport->SetActive(true);
    engine->SetActive(true);

    // The login: the server's security monitor checks the user and the password.
    TkrAbstractSession* session = nullptr;
    const uint32_t login = engine->SessionOpen(session, os::Utf8ToUtf16(aUser), password, u"", 10000);
    password.assign(password.size(), u'\0');
    Check(login, "log in");
    int exitCode = 0;
    if (aSql != nullptr)
        exitCode = Query(session, os::Utf8ToUtf16(aFolder), *aSql);
    else
        exitCode = Demonstrate(session, os::Utf8ToUtf16(aFolder)) == DBIERR_KEYVIOL ? 0 : 1;
    Check(session->Close(), "close the session");
    engine->SetActive(false);
    return exitCode;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string first = argc > 1 ? argv[1] : "";
        if (first == "--remote") {
#ifdef KR_EXAMPLE_REMOTE
            // The query mode's "--sql <statement>" comes last.
            std::string sql;
            const bool query = argc >= 7 && std::string(argv[argc - 2]) == "--sql";
            if (query) sql = argv[argc - 1];
            const int positional = query ? argc - 2 : argc;
            if (positional < 5 || positional > 6) {
                std::fprintf(stderr,
                             "usage: embedded_engine --remote <server name>@<host> <port> <folder on the "
                             "server> [user] [--sql \"<statement>\"]\n");
                return 2;
            }
            return RunRemote(argv[2], argv[3], argv[4], positional > 5 ? argv[5] : "Administrator",
                             query ? &sql : nullptr);
#else
            std::fprintf(stderr, "embedded_engine: this build has no remote engine\n");
            return 2;
#endif
        }
        return RunEmbedded(argc > 1 ? argv[1] : "embedded_data");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "embedded_engine: %s\n", e.what());
        return 1;
    }
}
