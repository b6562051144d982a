// The remote engine against PostgreSQL 15, both servers on this machine and started here: ours is the data
// server program qdata64 in a temporary home folder (engine, security monitor, command handler, TCP on a
// free port of 127.0.0.1; the time from its start to listening is printed), PostgreSQL from `pg_config
// --bindir` (initdb and pg_ctl, run as the postgres account when we are root) in a temporary folder, on
// 127.0.0.1 and a free port, its socket folder inside the temporary one. Both are stopped and their folders
// removed on every exit.
//
// The same table on both: K Int32 (primary key), Name ShortString(40) (secondary index), Value Float64;
// 1,000,000 rows. Timed: 100,000 point reads by key one at a time (ours: RecordGetForKey; PostgreSQL: a
// prepared statement with binary results); a range of 100,000 rows by the secondary index (ours:
// RecordGetBatch at its default cut-off of 131072 bytes; PostgreSQL: one prepared query, binary results);
// the point reads from 16 clients at once (a session or connection each). Prints times, rates and ratios.
//
// Then the same point reads and range read on this machine without TCP: ours over the pipe stand-in and
// over shared memory (the server's pipe run folder inside the temporary one), PostgreSQL over its Unix-
// domain socket (libpq with host= the socket folder).
#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/client/remote_server_engine.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/server_engine.h"
#include "engine/transport/named_pipe_transport.h"
#include "engine/transport/shared_memory_transport.h"
#include "engine/transport/tcp_transport.h"
#include "platform/sockets.h"
#include "platform/text.h"

namespace kr {
namespace {

// The table's rows; `--rows=N` takes fewer for profiling runs.
int32_t kRows = 1000000;
constexpr int kPointReads = 100000;
constexpr int kRangeRows = 100000;
constexpr int kClients = 16;
constexpr int32_t kBatchCutoff = 131072;

[[noreturn]] void Fail(const std::string& aWhat) {
    std::fprintf(stderr, "remote_bench: %s\n", aWhat.c_str());
    std::exit(1);
}

std::string NameOf(int32_t aK) {
    char text[48];
    // Names sort in another order than the keys: the secondary index walks other pages.
    std::snprintf(text, sizeof text, "name%07d", static_cast<int>((static_cast<int64_t>(aK) * 7919) % kRows));
    return text;
}

// ---- Cleanup on every exit ----

struct Servers {
    pid_t Ours = 0;
    std::string PgCtl, PgData, Folder;
    bool PgStarted = false;
    bool AsPostgres = false;
};
Servers gServers;

// Runs a command line through the shell (as the postgres account when that is set): its exit status.
int RunCommand(const std::string& aCommand) {
    std::string line = aCommand;
    if (gServers.AsPostgres) line = "runuser -u postgres -- " + aCommand;
    return std::system((line + " >/dev/null 2>&1").c_str());
}

void StopServers() {
    if (gServers.PgStarted) {
        RunCommand(gServers.PgCtl + " -D '" + gServers.PgData + "' -m immediate -w stop");
        gServers.PgStarted = false;
    }
    if (gServers.Ours > 0) {
        // SIGTERM lets it save its settings and deactivate; one that does not end within 30 s is killed.
        ::kill(gServers.Ours, SIGTERM);
        int waited = 0;
        while (::waitpid(gServers.Ours, nullptr, WNOHANG) == 0 && waited < 3000) {
            ::usleep(10000);
            ++waited;
        }
        if (waited == 3000) {
            ::kill(gServers.Ours, SIGKILL);
            ::waitpid(gServers.Ours, nullptr, 0);
        }
        gServers.Ours = 0;
    }
    if (!gServers.Folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(gServers.Folder, ignored);
        gServers.Folder.clear();
    }
}

void OnSignal(int aSignal) {
    StopServers();
    ::signal(aSignal, SIG_DFL);
    ::raise(aSignal);
}

// ---- Our server ----

// The run folder of our server's pipes.
std::string PipeRunFolder() { return gServers.Folder + "/run"; }

// qdata64 in the foreground with its home folder aHome (its first settings in the INI the first run
// imports: the engine with a 1 GB cache, the command handler, the security monitor, TCP on 127.0.0.1:aPort,
// the pipe stand-in and shared memory on port aPort), its output in a file of the home folder. Answers the
// seconds from the start of the process to the line that says it listens.
double StartOurs(uint16_t aPort, const std::string& aHome) {
    std::filesystem::create_directories(aHome + "/data");
    std::filesystem::create_directories(PipeRunFolder());
    std::filesystem::permissions(PipeRunFolder(), std::filesystem::perms::owner_all);
    {
        FILE* ini = std::fopen((aHome + "/qdata64.krdbworksettings").c_str(), "w");
        if (ini == nullptr) Fail("settings file");
        std::fprintf(
            ini,
            "[ServerEngine]\r\nActive_Value=1\r\nMaxRAM_Value=1024\r\n"
            "[ServerCommandHandler]\r\nActive_Value=1\r\n"
            "[TCPIPv4Transport]\r\nActive_Value=1\r\nPort_Value=%u\r\nListenAddresses_Value=127.0.0.1\r\n"
            "MaxServerThreads_Value=32\r\nMaxMessageSize_Value=%u\r\n"
            "[NamedPipeTransport]\r\nActive_Value=1\r\nPort_Value=%u\r\nRunFolder_Value=%s\r\n"
            "MaxServerThreads_Value=32\r\nMaxMessageSize_Value=%u\r\n"
            // Each shared-memory connection holds a server thread while it lives.
            "[SharedMemoryTransport]\r\nActive_Value=1\r\nPort_Value=%u\r\n"
            "MaxServerThreads_Value=32\r\nMaxMessageSize_Value=%u\r\n"
            "[SecurityMonitor]\r\nActive_Value=1\r\n",
            static_cast<unsigned>(aPort), 16u << 20, static_cast<unsigned>(aPort), PipeRunFolder().c_str(),
            16u << 20, static_cast<unsigned>(aPort), 16u << 20);
        std::fclose(ini);
    }
    const std::string log = aHome + "/qdata64.out";
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) ::_exit(127);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const std::string config = "/CONFIG:" + aHome;
        ::execl(KR_QDATA64, "qdata64", "/INTERACTIVE", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (child < 0) Fail("fork");
    gServers.Ours = child;
    // The server says where it listens, then how to stop it; an early end or two minutes is a failure.
    const std::string listening = "listening on 127.0.0.1:" + std::to_string(aPort);
    std::string output;
    double seconds = -1;
    while (seconds < 0) {
        std::ifstream in(log, std::ios::binary);
        output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (output.find(listening) != std::string::npos &&
            output.find("Stop with Ctrl+C") != std::string::npos)
            seconds = elapsed;
        else if (::waitpid(child, nullptr, WNOHANG) == child) {
            gServers.Ours = 0;
            Fail("qdata64 ended at its start:\n" + output);
        } else if (elapsed > 120)
            Fail("qdata64 did not listen within 120 s:\n" + output);
        else
            ::usleep(2000);
    }
    return seconds;
}

// The transport a remote engine goes over.
enum class Over { Tcp, Pipe, SharedMemory };

TkrComponentOwned<TkrBasePooledTransport> NewTransport(Over aOver) {
    if (aOver == Over::Pipe) {
        auto pipe = krNewComponent<TkrNamedPipeTransport>();
        pipe->SetRunFolder(os::Utf8ToUtf16(PipeRunFolder()));
        pipe->SetServerName(u"KorvidDB");
        return pipe;
    }
    if (aOver == Over::SharedMemory) {
        auto shm = krNewComponent<TkrSharedMemoryTransport>();
        shm->SetServerName(u"KorvidDB");
        return shm;
    }
    auto tcp = krNewComponent<TkrIPv4Transport>();
    tcp->SetServerName(u"KorvidDB@127.0.0.1");
    return tcp;
}

// A remote engine over a transport of its own.
struct Remote {
    explicit Remote(uint16_t aPort, Over aOver = Over::Tcp) : Transport(NewTransport(aOver)) {
        Transport->SetPort(aPort);
        Transport->SetTimeout(60000);
        Transport->SetMaxMessageSize(16u << 20);
        Engine->SetTransport(Transport.get());
        Transport->SetActive(true);
        Engine->SetActive(true);
        // The built-in administrator with the security monitor's initial password.
        if (Engine->SessionOpen(Session, u"Administrator", u"Devuzuz", u"", 60000) != 0) Fail("session");
        if (Session->DatabaseOpen(Db, u"Path", Folder(), nullptr, omReadWrite, smShared, 60000) != 0)
            Fail("database");
    }
    ~Remote() {
        Session->Free();
        Engine.reset();
        Transport.reset();
    }
    // The database: a folder below the server's home folder, its one data root.
    static std::u16string Folder() { return os::Utf8ToUtf16(gServers.Folder + "/ours/data"); }
    TkrAbstractCursor* Open(std::u16string_view aIndex) {
        TkrAbstractCursor* cursor = nullptr;
        if (Db->CursorOpen(cursor, u"A", u"", omReadWrite, smShared, 60000, false) != 0) Fail("cursor");
        if (cursor->SwitchToIndex(aIndex, -1, false) != 0) Fail("index");
        return cursor;
    }
    TkrComponentOwned<TkrBasePooledTransport> Transport;
    TkrComponentOwned<TkrRemoteServerEngine> Engine = krNewComponent<TkrRemoteServerEngine>();
    TkrAbstractSession* Session = nullptr;
    TkrAbstractDatabase* Db = nullptr;
};

void LoadOurs(uint16_t aPort) {
    Remote remote(aPort);
    auto dictionary = std::make_unique<TkrDataDictionary>();
    dictionary->FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, true);
    dictionary->FieldsDescriptor().AddField(u"Name", u"", krtShortString, 40, 0, false);
    dictionary->FieldsDescriptor().AddField(u"Value", u"", krtDouble, 0, 0, false);
    TkrIndexDescriptor& byK = dictionary->EnsureIndicesDescriptor().AddIndex(u"ByK", 0, idNone, u"");
    static_cast<TkrCompKeyDescriptor&>(byK.KeyDescriptor()).Add(u"K");
    TkrIndexDescriptor& byName = dictionary->IndicesDescriptor()->AddIndex(u"ByName", 0, idAll, u"");
    static_cast<TkrCompKeyDescriptor&>(byName.KeyDescriptor()).Add(u"Name");
    if (remote.Db->TableBuild(false, u"A", u"", dictionary.get(), tsPersistent, false) != 0) Fail("build");
    TkrAbstractCursor* cursor = remote.Open(u"ByK");
    const auto length =
        static_cast<uint32_t>(cursor->acGetTableDescriptor()->FieldsDescriptor().RecordLength());
    PkrByteArray buffer = cursor->RecordBufferAlloc();
    constexpr int32_t kPerBatch = 2000;
    for (int32_t first = 0; first < kRows; first += kPerBatch) {
        TkrMemoryStream batch;
        const uint32_t head[2] = {0, static_cast<uint32_t>(std::min(kPerBatch, kRows - first))};
        batch.WriteBuffer(head, 8);
        for (int32_t k = first; k < first + static_cast<int32_t>(head[1]); ++k) {
            cursor->RecordBufferClear(buffer);
            cursor->SetFieldAsVariantSelf(buffer, 0, os::Variant(k));
            cursor->SetFieldAsVariantSelf(buffer, 1, os::Variant(os::Utf8ToUtf16(NameOf(k))));
            cursor->SetFieldAsVariantSelf(buffer, 2, os::Variant(k * 0.25));
            batch.WriteBuffer(&length, 4);
            batch.WriteBuffer(buffer, length);
        }
        if (remote.Db->TransactionStart(false, false) != 0) Fail("transaction");
        if (const uint32_t code = cursor->RecordInsertBatch(batch))
            Fail("insert batch " + std::to_string(code));
        if (remote.Db->TransactionCommit() != 0) Fail("commit");
    }
    cursor->RecordBufferFree(buffer);
    uint32_t count = 0;
    cursor->GetRecordCount(count, false);
    if (count != static_cast<uint32_t>(kRows)) Fail("loaded " + std::to_string(count) + " rows");
    cursor->Free();
}

// ---- PostgreSQL ----

// Over TCP to 127.0.0.1, or with aSocket over the Unix-domain socket in its socket folder.
std::string SocketFolder() { return gServers.Folder + "/pg/socket"; }

PGconn* Connect(uint16_t aPort, bool aSocket = false) {
    const std::string info = "host=" + (aSocket ? SocketFolder() : std::string("127.0.0.1")) +
                             " port=" + std::to_string(aPort) + " user=postgres dbname=postgres";
    PGconn* connection = PQconnectdb(info.c_str());
    if (PQstatus(connection) != CONNECTION_OK) Fail(std::string("postgres: ") + PQerrorMessage(connection));
    return connection;
}

void Exec(PGconn* aConnection, const char* aSql) {
    PGresult* result = PQexec(aConnection, aSql);
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        Fail(std::string("postgres: ") + aSql + ": " + PQerrorMessage(aConnection));
    PQclear(result);
}

void StartPostgres(uint16_t aPort) {
    FILE* config = ::popen("pg_config --bindir", "r");
    char bindir[512] = {};
    if (config == nullptr || std::fgets(bindir, sizeof bindir, config) == nullptr) Fail("pg_config --bindir");
    ::pclose(config);
    bindir[std::strcspn(bindir, "\n")] = 0;
    const std::string pg = gServers.Folder + "/pg";
    gServers.PgData = pg + "/data";
    gServers.PgCtl = std::string(bindir) + "/pg_ctl";
    std::filesystem::create_directories(pg + "/socket");
    // initdb refuses root: as root the cluster belongs to the postgres account.
    if (::geteuid() == 0) {
        passwd* account = ::getpwnam("postgres");
        if (account == nullptr) Fail("no postgres account");
        gServers.AsPostgres = true;
        ::chmod(gServers.Folder.c_str(), 0755);
        for (const auto& path : {pg, pg + "/socket"})
            if (::chown(path.c_str(), account->pw_uid, account->pw_gid) != 0) Fail("chown " + path);
    }
    if (RunCommand(std::string(bindir) + "/initdb -D '" + gServers.PgData +
                   "' -U postgres --auth=trust -E UTF8") != 0)
        Fail("initdb");
    const std::string options = "-p " + std::to_string(aPort) + " -k " + pg +
                                "/socket -c listen_addresses=127.0.0.1 -c shared_buffers=512MB";
    if (RunCommand(gServers.PgCtl + " -D '" + gServers.PgData + "' -o '" + options + "' -w start") != 0)
        Fail("pg_ctl start");
    gServers.PgStarted = true;
}

void LoadPostgres(uint16_t aPort) {
    PGconn* connection = Connect(aPort);
    Exec(connection, "CREATE TABLE a (k int4 PRIMARY KEY, name varchar(40), value float8)");
    PGresult* copy = PQexec(connection, "COPY a (k, name, value) FROM STDIN");
    if (PQresultStatus(copy) != PGRES_COPY_IN) Fail(std::string("copy: ") + PQerrorMessage(connection));
    PQclear(copy);
    std::string chunk;
    for (int32_t k = 0; k < kRows; ++k) {
        char value[32];
        std::snprintf(value, sizeof value, "%.17g", k * 0.25);
        chunk += std::to_string(k) + "\t" + NameOf(k) + "\t" + value + "\n";
        if (chunk.size() > (1 << 20) || k == kRows - 1) {
            if (PQputCopyData(connection, chunk.data(), static_cast<int>(chunk.size())) != 1) Fail("copy");
            chunk.clear();
        }
    }
    if (PQputCopyEnd(connection, nullptr) != 1) Fail("copy end");
    PGresult* result = PQgetResult(connection);
    if (PQresultStatus(result) != PGRES_COMMAND_OK) Fail(std::string("copy: ") + PQerrorMessage(connection));
    PQclear(result);
    while ((result = PQgetResult(connection)) != nullptr) PQclear(result);
    Exec(connection, "CREATE INDEX a_name ON a (name)");
    Exec(connection, "VACUUM ANALYZE a");
    PQfinish(connection);
}

// A connection with the two prepared statements.
PGconn* PreparedConnection(uint16_t aPort, bool aSocket = false) {
    PGconn* connection = Connect(aPort, aSocket);
    PGresult* result =
        PQprepare(connection, "point", "SELECT k, name, value FROM a WHERE k = $1", 1, nullptr);
    if (PQresultStatus(result) != PGRES_COMMAND_OK) Fail("prepare point");
    PQclear(result);
    result = PQprepare(connection, "range", "SELECT k, name, value FROM a WHERE name >= $1 AND name <= $2", 2,
                       nullptr);
    if (PQresultStatus(result) != PGRES_COMMAND_OK) Fail("prepare range");
    PQclear(result);
    return connection;
}

// ---- The measured work ----

std::vector<int32_t> Keys(uint32_t aSeed, int aCount) {
    std::mt19937 random(aSeed);
    std::vector<int32_t> keys(static_cast<size_t>(aCount));
    for (int32_t& k : keys) k = static_cast<int32_t>(random() % kRows);
    return keys;
}

// Point reads through our cursor; answers the sum of the values read (checked by the caller).
double OurPointReads(TkrAbstractCursor* aCursor, const std::vector<int32_t>& aKeys) {
    PkrByteArray key = aCursor->RecordBufferAlloc();
    PkrByteArray buffer = aCursor->RecordBufferAlloc();
    double sum = 0;
    for (int32_t k : aKeys) {
        aCursor->SetFieldAsVariantSelf(key, 0, os::Variant(k));
        if (aCursor->RecordGetForKey(1, 0, false, key, buffer, true, true) != 0) Fail("point read");
        sum += aCursor->GetFieldAsVariantSelf(buffer, 2).AsDouble();
    }
    aCursor->RecordBufferFree(key);
    aCursor->RecordBufferFree(buffer);
    return sum;
}

double PgPointReads(PGconn* aConnection, const std::vector<int32_t>& aKeys) {
    double sum = 0;
    for (int32_t k : aKeys) {
        const uint32_t network = htonl(static_cast<uint32_t>(k));
        const char* values[] = {reinterpret_cast<const char*>(&network)};
        const int lengths[] = {4};
        const int formats[] = {1};
        PGresult* result = PQexecPrepared(aConnection, "point", 1, values, lengths, formats, 1);
        if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1) Fail("pg point read");
        uint64_t bits = 0;
        std::memcpy(&bits, PQgetvalue(result, 0, 2), 8);
        bits = be64toh(bits);
        double value = 0;
        std::memcpy(&value, &bits, 8);
        sum += value;
        PQclear(result);
    }
    return sum;
}

double Expected(const std::vector<int32_t>& aKeys) {
    double sum = 0;
    for (int32_t k : aKeys) sum += k * 0.25;
    return sum;
}

template <class F>
double Seconds(F&& aWork) {
    const auto start = std::chrono::steady_clock::now();
    aWork();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The point reads of kClients clients at once; aMake(i) makes client i's read-all function.
template <class Make>
double Parallel(Make&& aMake) {
    std::vector<std::function<void()>> work;
    for (int i = 0; i < kClients; ++i) work.push_back(aMake(i));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto& w : work)
        threads.emplace_back([&, w] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            w();
        });
    while (ready.load() < kClients) std::this_thread::yield();
    const double seconds = Seconds([&] {
        go.store(true);
        for (auto& t : threads) t.join();
    });
    return seconds;
}

void Row(const char* aName, double aOurs, double aPg, int aOperations) {
    std::printf("%-34s %10.3f s %10.3f s %12.0f/s %12.0f/s   ours/pg time %.2f\n", aName, aOurs, aPg,
                aOperations / aOurs, aOperations / aPg, aOurs / aPg);
}

// Point reads, one at a time, each after a warm-up pass: the time of the timed pass.
double OurPointTime(uint16_t aPort, Over aOver, const std::vector<int32_t>& aKeys) {
    Remote remote(aPort, aOver);
    TkrAbstractCursor* cursor = remote.Open(u"ByK");
    OurPointReads(cursor, Keys(2, 20000));
    double sum = 0;
    const double seconds = Seconds([&] { sum = OurPointReads(cursor, aKeys); });
    if (sum != Expected(aKeys)) Fail("our point reads read other values");
    cursor->Free();
    return seconds;
}

double PgPointTime(uint16_t aPort, bool aSocket, const std::vector<int32_t>& aKeys) {
    PGconn* connection = PreparedConnection(aPort, aSocket);
    PgPointReads(connection, Keys(2, 20000));
    double sum = 0;
    const double seconds = Seconds([&] { sum = PgPointReads(connection, aKeys); });
    if (sum != Expected(aKeys)) Fail("PostgreSQL's point reads read other values");
    PQfinish(connection);
    return seconds;
}

// The names that bound the range of kRangeRows rows: from the name of 30% of the rows on (the names
// run from 0 to kRows - 1, so also with fewer rows).
std::string RangeName(int aLast) {
    char name[48];
    std::snprintf(name, sizeof name, "name%07d", static_cast<int>(kRows / 10 * 3) + aLast * (kRangeRows - 1));
    return name;
}

// The range by the secondary index, after a warm-up pass: the time of the timed pass.
double OurRangeTime(uint16_t aPort, Over aOver) {
    Remote remote(aPort, aOver);
    TkrAbstractCursor* cursor = remote.Open(u"ByName");
    PkrByteArray low = cursor->RecordBufferAlloc(), high = cursor->RecordBufferAlloc();
    cursor->SetFieldAsVariantSelf(low, 1, os::Variant(os::Utf8ToUtf16(RangeName(0))));
    cursor->SetFieldAsVariantSelf(high, 1, os::Variant(os::Utf8ToUtf16(RangeName(1))));
    TkrMemoryStream batch;
    int64_t rows = 0;
    auto range = [&] {
        rows = 0;
        if (cursor->RangeSet(1, 0, false, low, true, 1, 0, false, high, true) != 0) Fail("range");
        for (;;) {
            const uint32_t result = cursor->RecordGetBatch(kBatchCutoff, 0, batch, 0, true);
            if (result != 0 || batch.Size() < 8) Fail("batch " + std::to_string(result));
            uint32_t code = 0, count = 0;
            std::memcpy(&code, batch.Memory(), 4);
            std::memcpy(&count, static_cast<const uint8_t*>(batch.Memory()) + 4, 4);
            rows += count;
            if (code != 0) break;
        }
    };
    range();
    const double seconds = Seconds(range);
    if (rows != kRangeRows) Fail("our range read " + std::to_string(rows) + " rows");
    cursor->RecordBufferFree(low);
    cursor->RecordBufferFree(high);
    cursor->Free();
    return seconds;
}

double PgRangeTime(uint16_t aPort, bool aSocket) {
    PGconn* connection = PreparedConnection(aPort, aSocket);
    const std::string lowName = RangeName(0), highName = RangeName(1);
    int64_t rows = 0;
    auto range = [&] {
        const char* values[] = {lowName.c_str(), highName.c_str()};
        PGresult* result = PQexecPrepared(connection, "range", 2, values, nullptr, nullptr, 1);
        if (PQresultStatus(result) != PGRES_TUPLES_OK) Fail("pg range");
        rows = PQntuples(result);
        PQclear(result);
    };
    range();
    const double seconds = Seconds(range);
    if (rows != kRangeRows) Fail("PostgreSQL's range read " + std::to_string(rows) + " rows");
    PQfinish(connection);
    return seconds;
}

int Run() {
    char pattern[] = "/tmp/remote_bench_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) Fail("mkdtemp");
    gServers.Folder = pattern;
    std::atexit(StopServers);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGSEGV}) ::signal(s, OnSignal);
    const uint16_t ourPort = os::FreeLoopbackPort();
    const double ourStart = StartOurs(ourPort, gServers.Folder + "/ours");
    std::printf("qdata64: from start to listening %.2f s\n", ourStart);
    const uint16_t pgPort = os::FreeLoopbackPort();
    StartPostgres(pgPort);
    std::printf("loading %d rows into each...\n", static_cast<int>(kRows));
    std::fflush(stdout);
    const double ourLoad = Seconds([&] { LoadOurs(ourPort); });
    const double pgLoad = Seconds([&] { LoadPostgres(pgPort); });
    std::printf("load (not compared: batches against COPY): ours %.1f s, PostgreSQL %.1f s\n\n", ourLoad,
                pgLoad);

    const std::vector<int32_t> keys = Keys(1, kPointReads);
    std::printf("%-34s %12s %12s %14s %14s\n", "", "ours", "PostgreSQL", "ours rate", "pg rate");

    // Point reads, one at a time; a range of 100,000 rows by the secondary index.
    double ours = OurPointTime(ourPort, Over::Tcp, keys);
    double pg = PgPointTime(pgPort, false, keys);
    Row("100,000 point reads by key", ours, pg, kPointReads);
    const double pointRatio = ours / pg;
    ours = OurRangeTime(ourPort, Over::Tcp);
    pg = PgRangeTime(pgPort, false);
    Row("range of 100,000 rows (2nd index)", ours, pg, kRangeRows);
    const double rangeRatio = ours / pg;

    // The point reads from 16 clients at once.
    {
        std::vector<std::unique_ptr<Remote>> remotes;
        std::vector<TkrAbstractCursor*> cursors;
        for (int i = 0; i < kClients; ++i) {
            remotes.push_back(std::make_unique<Remote>(ourPort));
            cursors.push_back(remotes.back()->Open(u"ByK"));
        }
        std::atomic<bool> wrong{false};
        ours = Parallel([&](int aClient) {
            return [&, aClient] {
                const std::vector<int32_t> mine = Keys(100 + aClient, kPointReads / kClients);
                if (OurPointReads(cursors[static_cast<size_t>(aClient)], mine) != Expected(mine))
                    wrong.store(true);
            };
        });
        for (TkrAbstractCursor* cursor : cursors) cursor->Free();
        remotes.clear();
        std::vector<PGconn*> connections;
        for (int i = 0; i < kClients; ++i) connections.push_back(PreparedConnection(pgPort));
        pg = Parallel([&](int aClient) {
            return [&, aClient] {
                const std::vector<int32_t> mine = Keys(100 + aClient, kPointReads / kClients);
                if (PgPointReads(connections[static_cast<size_t>(aClient)], mine) != Expected(mine))
                    wrong.store(true);
            };
        });
        for (PGconn* connection : connections) PQfinish(connection);
        if (wrong.load()) Fail("a client read other values");
    }
    Row("100,000 point reads, 16 clients", ours, pg, kPointReads);
    const double parallelRatio = ours / pg;

    // On this machine without TCP: ours over the pipe stand-in and shared memory, PostgreSQL over its
    // Unix-domain socket (measured once, the same figure in both rows).
    std::printf(
        "\non this machine: ours over the pipe stand-in and shared memory, PostgreSQL over its socket\n");
    const double pgLocalPoint = PgPointTime(pgPort, true, keys);
    const double pgLocalRange = PgRangeTime(pgPort, true);
    const double pipePoint = OurPointTime(ourPort, Over::Pipe, keys);
    const double shmPoint = OurPointTime(ourPort, Over::SharedMemory, keys);
    Row("100,000 point reads, pipe", pipePoint, pgLocalPoint, kPointReads);
    Row("100,000 point reads, shared memory", shmPoint, pgLocalPoint, kPointReads);
    const double pipeRange = OurRangeTime(ourPort, Over::Pipe);
    const double shmRange = OurRangeTime(ourPort, Over::SharedMemory);
    Row("range of 100,000 rows, pipe", pipeRange, pgLocalRange, kRangeRows);
    Row("range of 100,000 rows, shared memory", shmRange, pgLocalRange, kRangeRows);

    std::printf(
        "\naims: point read time <= 0.8 x PostgreSQL's: %s (%.2f); range rate >= PostgreSQL's: %s; "
        "16 clients' rate >= PostgreSQL's: %s\n",
        pointRatio <= 0.8 ? "met" : "missed", pointRatio, rangeRatio <= 1.0 ? "met" : "missed",
        parallelRatio <= 1.0 ? "met" : "missed");
    std::printf(
        "aims on this machine: point read time <= 0.8 x PostgreSQL's over its socket: pipe %s (%.2f), shared "
        "memory %s (%.2f); shared memory no slower than the pipe: point reads %s (%.2f), range %s (%.2f)\n",
        pipePoint / pgLocalPoint <= 0.8 ? "met" : "missed", pipePoint / pgLocalPoint,
        shmPoint / pgLocalPoint <= 0.8 ? "met" : "missed", shmPoint / pgLocalPoint,
        shmPoint <= pipePoint ? "met" : "missed", shmPoint / pipePoint,
        shmRange <= pipeRange ? "met" : "missed", shmRange / pipeRange);
    StopServers();
    return 0;
}

}  // namespace
}  // namespace kr

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::strncmp(argv[1], "--rows=", 7) == 0)
        kr::kRows = std::max(200000, std::atoi(argv[1] + 7));
    return kr::Run();
}
