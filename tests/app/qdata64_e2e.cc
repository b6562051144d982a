// The data server program end to end: qdata64 started as a child on a free port of 127.0.0.1 with a
// home folder of its own (its first settings in an INI "qdata64.krdbworksettings" there, which the first
// run imports), reached by TCP clients. Every wait is bounded; every child is ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/typed_values.h"
#include "engine/server/engine_interface.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/server/server_engine.h"
#include "engine/transport/pooled_test_support.h"
#include "engine/transport/tcp_transport.h"
#include "platform/file.h"
#include "platform/os_test_support.h"
#include "platform/text.h"

namespace kr {
namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The server's start may build its users table (a deliberately slow key derivation) on a busy machine.
constexpr int kStartMs = 120000;

// The text is read in binary, so the "\r\n" line ends stay as written. A file that cannot be
// opened gives "", which makes a later search fail instead of throwing.
std::string FileText(const fs::path& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// qdata64 with the arguments, its stdout and stderr read through one pipe.
class Server {
  public:
    // aEnvironment: "NAME=value" entries added to the child's environment; aInput, when there is one, is
    // the child's whole standard input.
    explicit Server(std::vector<std::string> aArguments, const fs::path& aProgram = KR_QDATA64,
                    std::vector<std::string> aEnvironment = {}, const std::string* aInput = nullptr) {
        // O_CLOEXEC keeps the original pipe ends out of the program that execv starts, while the
        // copies dup2 makes carry no such flag. Without it a child started later would hold the
        // write end of an earlier pipe and delay its end of file.
        int out[2];
        int in[2] = {-1, -1};
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        if (aInput != nullptr) {
            EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        }
        // When execv fails, the child leaves through _exit with 127, so the test program's own
        // exit handlers do not run a second time, and Wait answers 127.
        fPid = ::fork();
        if (fPid == 0) {
            // With no input given, in[0] is still -1 and the child shares the standard input of
            // the test program.
            if (in[0] >= 0) ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            // putenv keeps the pointer and not a copy, so the entries have to live until execv.
            // They do: aEnvironment is the constructor's parameter, and after the fork the change
            // touches just the child.
            for (std::string& entry : aEnvironment) ::putenv(entry.data());
            // argv points into program and aArguments, which therefore must not change or go away
            // before execv. The null pointer marks the end of the list.
            std::vector<char*> argv;
            std::string program = aProgram.string();
            argv.push_back(program.data());
            for (std::string& argument : aArguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has given up its own write end by now. If it kept it, read would never report
        // end of file after the child has ended.
        fOut = out[0];
        if (aInput != nullptr) {
            ::close(in[0]);
            // The whole input goes into the pipe in one write, before the test reads any output.
            // It is meant for short inputs that the pipe holds at once; the close that follows
            // gives the child its end of input.
            EXPECT_EQ(::write(in[1], aInput->data(), aInput->size()), static_cast<ssize_t>(aInput->size()));
            ::close(in[1]);
        }
    }
    ~Server() {
        // Wait sets fPid to 0 once it has collected the child. The test for a positive value
        // matters because kill with 0 would signal the whole process group, and with -1 every
        // process it may reach.
        if (fPid > 0) {
            ::kill(fPid, SIGKILL);
            ::waitpid(fPid, nullptr, 0);
        }
        ::close(fOut);
    }
    // Reads until aText has been written (true) or the child ends or aMs pass (false).
    bool WaitFor(const std::string& aText, int aMs = kStartMs) {
        // The deadline is fixed once, so a child that keeps writing other text does not extend the
        // wait.
        const auto deadline = Clock::now() + std::chrono::milliseconds(aMs);
        // The search covers everything read since the start. Text that came earlier is found at
        // once without touching the pipe, and text split between two reads is still found.
        while (fOutput.find(aText) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fOut, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the remaining time
            // decides whether to go on.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[512];
            const ssize_t n = ::read(fOut, chunk, sizeof chunk);
            // End of file or a read error: nothing more will come, so the answer rests on what has
            // been collected.
            if (n <= 0) return fOutput.find(aText) != std::string::npos;
            fOutput.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }
    // Signals the child and waits for its end (at most aMs); the exit code, or -1.
    int Stop(int aSignal = SIGTERM, int aMs = 60000) {
        ::kill(fPid, aSignal);
        return Wait(aMs);
    }
    // Asks for the child's end every 10 ms without blocking. -1 means that it still runs after
    // about aMs; fPid is then kept, so a later Wait or the destructor can still deal with it.
    int Wait(int aMs = 60000) {
        for (int waited = 0; waited < aMs; waited += 10) {
            int status = 0;
            if (::waitpid(fPid, &status, WNOHANG) == fPid) {
                // The process is collected and its number may be reused, so the destructor must
                // not signal it.
                fPid = 0;
                // Searching for a byte the program is not expected to print makes WaitFor read on
                // to the end of the pipe. The second's limit covers a pipe that some other process
                // still holds open.
                WaitFor("\x01", 1000);  // the rest of its output
                // An end by signal is told apart from an exit code as a shell does it: SIGKILL,
                // number 9, gives 128 + 9 = 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(10000);
        }
        return -1;
    }
    // Holds what WaitFor and Wait have read so far, not necessarily everything the child has
    // written.
    const std::string& Output() const { return fOutput; }

  private:
    pid_t fPid = -1;
    int fOut = -1;
    std::string fOutput;
};

// A short string of the wire: the length byte and the text, 256 bytes.
std::string ShortString(const std::string& aText) {
    // "Shop" becomes the byte 4, the four letters and 251 zero bytes. The text may have at most
    // 255 bytes, which is what the length byte and the buffer can take.
    std::string bytes(256, '\0');
    bytes[0] = static_cast<char>(aText.size());
    std::memcpy(bytes.data() + 1, aText.data(), aText.size());
    return bytes;
}

class Qdata64Test : public ::testing::Test {
  protected:
    // Members are initialised in the order of their declaration, so Folder has to stay declared
    // before Home, whose path is built from it.
    Qdata64Test() : Home(Folder.Path() / "home"), Port(FreePort()) {
        fs::create_directories(Home);
        WriteSettings(Home / "qdata64.krdbworksettings", Port, true);
    }
    // An INI of the modules' settings: the transport on 127.0.0.1:aPort and active as aTransportActive
    // says, the engine, the command handler and the security monitor active.
    static void WriteSettings(const fs::path& aFile, uint16_t aPort, bool aTransportActive) {
        std::ofstream ini(aFile, std::ios::trunc);
        ini << "[ServerEngine]\r\nActive_Value=1\r\n"
            << "[ServerCommandHandler]\r\nActive_Value=1\r\n"
            << "[TCPIPv4Transport]\r\nActive_Value=" << (aTransportActive ? 1 : 0)
            << "\r\nPort_Value=" << aPort << "\r\nListenAddresses_Value=127.0.0.1\r\n"
            << "[SecurityMonitor]\r\nActive_Value=1\r\n";
    }
    std::vector<std::string> Args(std::vector<std::string> aMore = {}) {
        std::vector<std::string> args{"/INTERACTIVE", "/CONFIG:" + Home.string()};
        args.insert(args.end(), aMore.begin(), aMore.end());
        return args;
    }
    // Returns after the server has printed its last start-up line, so a client can connect right
    // away. A failed start is recorded but does not end the test; the server object is returned
    // all the same.
    std::unique_ptr<Server> Start(std::vector<std::string> aMore = {}) {
        auto server = std::make_unique<Server>(Args(std::move(aMore)));
        EXPECT_TRUE(server->WaitFor("Stop with Ctrl+C or SIGTERM.")) << server->Output();
        return server;
    }
    // A session of the built-in administrator (its initial password is the monitor's default).
    TkrComponentOwned<TkrIPv4Transport> Client(TkrSessionID& aSession) {
        auto client = krNewComponent<TkrIPv4Transport>();
        client->SetServerName(u"KorvidDB@127.0.0.1");
        client->SetPort(Port);
        client->SetTimeout(10000);
        client->SetState(krsStarted);
        int32_t version = 0;
        EXPECT_EQ(
            client->EstablishConnection(0, u"Administrator", u"Devuzuz", 10000, 45015, version, aSession),
            0u);
        EXPECT_NE(aSession, 0u);
        return client;
    }
    // The reply is collected into a local object and read straight after Request, so the callback
    // must have run exactly once by then; the count checks that. The error code is returned and
    // not checked, because some tests expect a refusal.
    static uint32_t Call(TkrIPv4Transport& aClient, TkrSessionID aSession, TkrMsgID aMsg,
                         const std::string& aBody, std::string* aReply = nullptr) {
        Reply reply;
        aClient.Request(0, aSession, 0, aMsg, 10000, aBody.data(), static_cast<uint32_t>(aBody.size()),
                        Collect, &reply);
        EXPECT_EQ(reply.Calls.load(), 1);
        if (aReply != nullptr) *aReply = reply.Data;
        return reply.Error;
    }
    // The alias's path as the server answers it ("" when it has none).
    std::string AliasPath(const std::string& aAlias) {
        // Opens a session of its own, so it can be used while the calling test has another client
        // connected.
        TkrSessionID session = 0;
        auto client = Client(session);
        std::string reply;
        if (Call(*client, session, 0x105, ShortString(aAlias), &reply) != 0 || reply.empty()) return "";
        // The reply starts with its length byte. The cast to unsigned keeps a length above 127
        // from turning into a negative number and then a huge count.
        return reply.substr(1, static_cast<unsigned char>(reply[0]));
    }
    // The settings the server exports with /WRITECONFIG (it stops at once).
    std::string Export() {
        // This starts a full server on the same home folder, so the test must have stopped its own
        // first; otherwise the instance lock refuses this one. That start is also why the wait is
        // kStartMs long.
        const fs::path file = Folder.Path() / "export.ini";
        Server server(Args({"/WRITECONFIG:\"" + file.string() + "\"", "/STOP"}));
        EXPECT_EQ(server.Wait(kStartMs), 0) << server.Output();
        return FileText(file);
    }

    os::test_support::TempFolder Folder;
    fs::path Home;
    uint16_t Port;
};

TEST_F(Qdata64Test, ServesASessionAndKeepsWhatItWasToldAcrossARestart) {
    {
        auto server = Start();
        EXPECT_NE(server->Output().find("listening on 127.0.0.1:" + std::to_string(Port)), std::string::npos)
            << server->Output();
        EXPECT_NE(server->Output().find("[KorvidDB / Active]"), std::string::npos);
        TkrSessionID session = 0;
        auto client = Client(session);
        const std::string shop = (Folder.Path() / "shop").string();
        fs::create_directories(shop);
        // The body is two short strings, the alias and its path, 512 bytes together.
        EXPECT_EQ(Call(*client, session, 0x101, ShortString("Shop") + ShortString(shop)), 0u);
        EXPECT_EQ(AliasPath("Shop"), shop);
        client.reset();
        // 0 shows that the server handled the signal and left in order. Had SIGTERM simply ended
        // it, Stop would answer 128 + 15 = 143.
        EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Output();
        EXPECT_NE(server->Output().find("Stopped."), std::string::npos);
    }
    // The second run reads the settings table, not the first file.
    std::filesystem::remove(Home / "qdata64.krdbworksettings");
    auto server = Start();
    // With the INI removed, the port the client connects to must also have come from what the
    // first run stored, so this checks more than the alias.
    EXPECT_EQ(AliasPath("Shop"), (Folder.Path() / "shop").string());
    EXPECT_EQ(server->Stop(SIGINT), 0);
}

TEST_F(Qdata64Test, ASecondServerOfTheFolderIsRefusedAndTheFirstServesOn) {
    auto first = Start();
    // Made directly and not through Start, which would expect the line of a successful start.
    Server second(Args());
    EXPECT_NE(second.Wait(30000), 0);
    EXPECT_NE(second.Output().find("Another instance of KorvidDB Server is already running"),
              std::string::npos)
        << second.Output();
    TkrSessionID session = 0;
    auto client = Client(session);
    // An alias it does not know is answered (with an error code), so the session is served.
    EXPECT_NE(Call(*client, session, 0x105, ShortString("Nothing")), 0u);
    client.reset();
    EXPECT_EQ(first->Stop(), 0);
    // Another folder is another instance.
    Home = Folder.Path() / "other";
    fs::create_directories(Home);
    // Start and Client read Home and Port at the time of the call, so changing the members is
    // enough to move the following calls to the new instance.
    Port = FreePort();
    WriteSettings(Home / "qdata64.krdbworksettings", Port, true);
    auto other = Start();
    EXPECT_EQ(other->Stop(), 0);
}

TEST_F(Qdata64Test, AModuleSavedInactiveStaysInactiveAndTheExportSaysSo) {
    WriteSettings(Home / "qdata64.krdbworksettings", Port, false);
    {
        auto server = Start();
        // Start has succeeded here: a server without an active transport still runs and can be
        // stopped by a signal.
        EXPECT_NE(server->Output().find("No transport is active"), std::string::npos) << server->Output();
        EXPECT_EQ(server->Stop(), 0) << server->Output();
    }
    // The file now says otherwise; the table is what counts from the second run on.
    WriteSettings(Home / "qdata64.krdbworksettings", Port, true);
    const std::string exported = Export();
    // Despite its name, this is the position of the transport's section. The section is cut out
    // because Active_Value occurs under other modules too, and a search of the whole export could
    // hit theirs.
    const size_t monitor = exported.find("[TCPIPv4Transport]");
    ASSERT_NE(monitor, std::string::npos) << exported;
    // If no section follows, next is npos and the count passed to substr is far too large, which
    // substr cuts to the end of the text.
    const size_t next = exported.find("\n[", monitor);
    const std::string section = exported.substr(monitor, next - monitor);
    EXPECT_NE(section.find("Active_Value=False"), std::string::npos) << section;
    EXPECT_NE(section.find("Port_Value=" + std::to_string(Port)), std::string::npos);
    EXPECT_NE(exported.find("Setting0="), std::string::npos);  // the settings' descriptions too
}

TEST_F(Qdata64Test, ResetTakesTheInitFileBesideTheProgram) {
    // A copy of the program in a folder of its own, with its ".init" file.
    const fs::path bin = Folder.Path() / "bin";
    fs::create_directories(bin);
    // The program looks for the ".init" file beside itself, so a copy lets the test place one
    // without writing into the build folder.
    fs::copy_file(KR_QDATA64, bin / "qdata64");
    {
        // A first ordinary run stores settings with Port, which gives the reset something to
        // replace.
        auto server = Start();
        EXPECT_EQ(server->Stop(), 0);
    }
    const uint16_t initPort = FreePort();
    WriteSettings(bin / "qdata64.init", initPort, true);
    {
        std::vector<std::string> args = Args({"/RESET", "/STOP"});
        Server reset(args, bin / "qdata64");
        EXPECT_EQ(reset.Wait(kStartMs), 0) << reset.Output();
    }
    // Export runs the original program, which has no part in the copy's folder. The new port can
    // therefore reach the export just through the settings kept in the shared home folder.
    EXPECT_NE(Export().find("Port_Value=" + std::to_string(initPort)), std::string::npos);
}

TEST_F(Qdata64Test, SwitchesWithoutAServerEndAtOnce) {
    Server help({"/HELP"});
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_NE(help.Output().find("/WRITECONFIG:pathandfilename"), std::string::npos);
    EXPECT_NE(help.Output().find("/NOICON"), std::string::npos);
    Server account({"/ADDUSER", "/USERNAME:someone"});
    EXPECT_EQ(account.Wait(), 1);
    EXPECT_NE(account.Output().find("not supported on this platform"), std::string::npos);
    // A configuration folder alone, with neither /INTERACTIVE nor a service switch, is no request
    // to run: the program answers 2 and leaves the home folder without a system folder.
    Server plain({"/CONFIG:" + Home.string()});
    EXPECT_EQ(plain.Wait(), 2);
    EXPECT_FALSE(fs::exists(Home / "$SYSTEM"));  // no server was started
}

TEST_F(Qdata64Test, TheExampleProgramLogsInBuildsATableAndReadsItBack) {
    const fs::path data = Home / "example";
    fs::create_directories(data);
    auto server = Start();
    const std::vector<std::string> args{"--remote", "KorvidDB@127.0.0.1", std::to_string(Port),
                                        data.string()};
    // The password comes on the standard input, never on the command line.
    const struct {
        std::string Input;
        int Exit;
        std::string Output;
    } cases[] = {
        {"Devuzuz\n", 0, "10 bolt\n20 nut\n30 washer\ninsert of a duplicate: 9729 Key violation"},
        {"wrong\n", 1, "embedded_engine: log in: 10036 "},
        {"", 1, "embedded_engine: no password given"},
    };
    // Each case is a process with a login of its own. The first one builds the table; the other
    // two must fail before they reach any data.
    for (const auto& c : cases) {
        Server example(args, KR_EMBEDDED_ENGINE, {}, &c.Input);
        EXPECT_EQ(example.Wait(60000), c.Exit) << c.Input << example.Output();
        EXPECT_NE(example.Output().find(c.Output), std::string::npos) << c.Input << example.Output();
        // Neither a success nor an error message may echo the password that was sent.
        EXPECT_EQ(example.Output().find("Devuzuz"), std::string::npos);
    }
    // The table is the server's, in the folder it was told.
    EXPECT_EQ(server->Stop(), 0) << server->Output();
    bool table = false;
    // The stem is compared, so the test does not depend on the extension of the table's file.
    for (const auto& entry : fs::directory_iterator(data)) table = table || entry.path().stem() == "Parts";
    EXPECT_TRUE(table);
}

TEST_F(Qdata64Test, TheExampleProgramRunsSqlStatementsOnTheServer) {
    const fs::path data = Home / "data" / "sql";
    fs::create_directories(data);
    auto server = Start();
    const std::string password = "Devuzuz\n";
    const struct {
        std::string Sql;
        int Exit;
        std::string Output;
    } cases[] = {
        {"CREATE TABLE parts (num INTEGER, name VARCHAR(20))", 0, "0 rows affected\n"},
        {"SELECT num, name FROM parts WHERE num > 1", 0, "num\tname\n(0 rows)\n"},
        {"SELECT x FROM nowhere", 1, "embedded_engine: prepare: 15520 "},
        {"SELEC 1", 1, "Syntax error at line 1 pos "},
    };
    // The order of the cases matters: the second selects from the table that the first creates,
    // and expects it to be empty.
    for (const auto& c : cases) {
        Server example({"--remote", "KorvidDB@127.0.0.1", std::to_string(Port), data.string(), "--sql", c.Sql},
                       KR_EMBEDDED_ENGINE, {}, &password);
        EXPECT_EQ(example.Wait(60000), c.Exit) << c.Sql << "\n" << example.Output();
        EXPECT_NE(example.Output().find(c.Output), std::string::npos) << c.Sql << "\n" << example.Output();
    }
    EXPECT_EQ(server->Stop(), 0) << server->Output();
}

// The service manager's side: a datagram socket that collects the notifications.
class NotifySocket {
  public:
    explicit NotifySocket(const fs::path& aPath) : fPath(aPath) {
        // A datagram socket keeps message borders, so one recv gives one whole notification even
        // if several are waiting.
        fFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts out zeroed and the last byte is left alone, so the path stays
        // terminated. A path longer than that would be cut.
        std::strncpy(address.sun_path, aPath.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(fFd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ~NotifySocket() { ::close(fFd); }
    // The next notification, or "" after aMs.
    std::string Next(int aMs) {
        pollfd p{fFd, POLLIN, 0};
        if (::poll(&p, 1, aMs) <= 0) return {};
        char buffer[512];
        const ssize_t n = ::recv(fFd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    // Notifications until one equals aState (true) or none comes for aMs.
    bool WaitFor(const std::string& aState, int aMs) {
        // aMs applies to each notification and not to the whole wait. Notifications that do not
        // match are dropped, so states have to be awaited in the order in which they are sent.
        for (std::string state = Next(aMs); !state.empty(); state = Next(aMs))
            if (state == aState) return true;
        return false;
    }

  private:
    fs::path fPath;
    int fFd = -1;
};

TEST_F(Qdata64Test, AsTheServiceItReportsReadyWhenItListensAndStopsOnSigterm) {
    const fs::path socketPath = Folder.Path() / "notify";
    // The socket is bound before the service starts, since a notification sent to a path nobody
    // has bound would be lost.
    NotifySocket notify(socketPath);
    Server service({"/ServiceName:Quorrel_Data_service", "/CONFIG:" + Home.string()}, KR_QDATA64,
                   {"INVOCATION_ID=0123456789abcdef", "NOTIFY_SOCKET=" + socketPath.string()});
    ASSERT_TRUE(notify.WaitFor("READY=1", kStartMs)) << service.Output();
    // Ready means served.
    EXPECT_TRUE(service.WaitFor("listening on 127.0.0.1:" + std::to_string(Port), 1000)) << service.Output();
    TkrSessionID session = 0;
    auto client = Client(session);
    client.reset();
    // A second server of the folder, interactive this time, is refused.
    Server second(Args());
    EXPECT_NE(second.Wait(30000), 0);
    EXPECT_NE(second.Output().find("Another instance of KorvidDB Server is already running"),
              std::string::npos);
    EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Output();
    // The process has already ended, but its datagrams stay queued in the socket, so a short wait
    // is enough.
    EXPECT_TRUE(notify.WaitFor("STOPPING=1", 1000));
}

TEST_F(Qdata64Test, AMalformedSettingEndsTheStartWithTheModulesName) {
    {
        std::ofstream ini(Home / "qdata64.krdbworksettings", std::ios::trunc);
        // The first section is valid and the second holds a value that is no boolean, so the
        // message has to name the second module.
        ini << "[ServerEngine]\r\nActive_Value=1\r\n[ServerCommandHandler]\r\nActive_Value=yes please\r\n";
    }
    Server server(Args());
    EXPECT_EQ(server.Wait(kStartMs), 1);
    EXPECT_NE(
        server.Output().find("Error loading Command Handler settings. Please delete the settings file and "
                             "restart the server"),
        std::string::npos)
        << server.Output();
}

// --- Commits and a killed server ---

constexpr char16_t kItems[] = u"Items";

// ASSERT_EQ returns from the function it stands in and needs a void one, which a constructor or
// Build is not. A failure therefore ends just this function; the caller goes on.
void Check(uint32_t aCode, const char* aStep) { ASSERT_EQ(aCode, 0u) << aStep; }

// A local engine on a folder, for building the table before the server runs and reading it after.
class LocalFolder {
  public:
    explicit LocalFolder(const fs::path& aFolder) {
        TkrServerEngine::SetMachineFacts(&test_local::SmallMachine);
        Engine = krNewComponent<TkrServerEngine>();
        Engine->SetActive(true);
        Check(Engine->SessionOpen(Session, u"test", u"", u"", 5000), "session");
        Check(Session->DatabaseOpen(Database, u"Path", os::PathToText(aFolder), nullptr, omReadWrite,
                                    smShared, 5000),
              "database");
    }
    // Closes in the reverse order of opening. The machine facts are taken back last, when no
    // engine is left that could use them.
    ~LocalFolder() {
        Database->Close();
        Session->Close();
        Engine->SetActive(false);
        Engine.reset();
        TkrServerEngine::SetMachineFacts(nullptr);
    }
    // Builds "Items": No Int32 with a unique index; answers the bytes of a record for each of aKeys.
    std::vector<std::string> Build(int32_t aKeys) {
        TkrDataDictionary dictionary;
        dictionary.FieldsDescriptor().AddField(u"No", u"", krtInt32, 0, 0, true);
        TkrIndexDescriptor& index = dictionary.IndicesDescriptor()->AddIndex(u"ByNo", 0, idNone, u"");
        static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"No");
        Check(Database->TableBuild(true, kItems, u"", &dictionary, tsPersistent, false), "build");
        TkrAbstractCursor* cursor = nullptr;
        Check(Database->CursorOpen(cursor, kItems, u"", omReadWrite, smShared, 5000, false), "cursor");
        const auto size =
            static_cast<size_t>(cursor->acGetTableDescriptor()->FieldsDescriptor().RecordLength());
        std::vector<std::string> records;
        PkrByteArray buffer = cursor->RecordBufferAlloc();
        for (int32_t k = 0; k < aKeys; ++k) {
            // Clearing first keeps bytes of the previous record out of the image that is copied
            // next.
            cursor->RecordBufferClear(buffer);
            cursor->SetFieldAsVariantSelf(buffer, 0, os::Variant(k));
            // Only the image of the record is kept and nothing is inserted, so the table stays
            // empty. records[k] is the record with the key k.
            records.emplace_back(reinterpret_cast<const char*>(buffer), size);
        }
        cursor->RecordBufferFree(buffer);
        cursor->Close();
        return records;
    }
    std::set<int32_t> Keys() {
        std::set<int32_t> keys;
        TkrAbstractCursor* cursor = nullptr;
        EXPECT_EQ(Database->CursorOpen(cursor, kItems, u"", omReadOnly, smShared, 5000, false), 0u);
        // Without a cursor there is nothing to read; the failure is already recorded and the empty
        // set is returned.
        if (cursor == nullptr) return keys;
        PkrByteArray buffer = cursor->RecordBufferAlloc();
        cursor->SetToBegin();
        // Any code other than 0 ends the loop, the end of the table as well as an error.
        while (cursor->RecordGetNext(krltNoLock, buffer) == 0)
            keys.insert(cursor->GetFieldAsVariantSelf(buffer, 0).AsInt32());
        cursor->RecordBufferFree(buffer);
        cursor->Close();
        return keys;
    }

    TkrComponentOwned<TkrServerEngine> Engine;
    TkrAbstractSession* Session = nullptr;
    TkrAbstractDatabase* Database = nullptr;
};

// Lowest byte first: 5000 is 0x1388 and gives the bytes 88 13 00 00.
std::string Le32(uint32_t aValue) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(aValue >> (8 * i));
    return bytes;
}

template <class Write>
std::string Tagged(Write&& aWrite) {
    // The writer's scope closes before the stream is read, so whatever its destructor still writes
    // out is included. The result is a copy and outlives the stream.
    TkrMemoryStream stream;
    {
        TkrWriter writer(stream);
        aWrite(writer);
    }
    return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

TEST_F(Qdata64Test, AKilledServerKeepsEveryAcknowledgedCommitAndNothingElse) {
    const fs::path data = Home / "data";
    fs::create_directories(data);
    constexpr int kClients = 3;
    constexpr int32_t kPerClient = 100000;
    std::vector<std::string> records;
    {
        // The block closes the local engine before the server starts, so the two do not have the
        // folder open at the same time.
        LocalFolder local(data);
        records = local.Build(kClients * kPerClient);
    }
    auto server = Start();
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    // Each thread writes just its own slot in these vectors, which are sized beforehand, so no
    // lock is needed; the main thread reads them after the joins. -1 stands for a client that
    // attempted nothing.
    std::vector<std::vector<int32_t>> acknowledged(kClients);
    std::vector<int32_t> attempted(kClients, -1);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // c is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        clients.emplace_back([&, c] {
            TkrSessionID session = 0;
            auto client = Client(session);
            std::string reply;
            if (Call(*client, session, 0x121,
                     ShortString("Path") + ShortString(data.string()) + std::string(1, char(omReadWrite)) +
                         std::string(1, char(smShared)) + Le32(5000),
                     &reply) != 0 ||
                reply.size() != 4) {
                ADD_FAILURE() << "database open";
                return;
            }
            // The bytes are made unsigned first so that values from 0x80 do not spread their sign,
            // and the top byte is widened before the shift so that it cannot run into the sign bit
            // of an int.
            const uint32_t db = static_cast<uint8_t>(reply[0]) | static_cast<uint8_t>(reply[1]) << 8 |
                                static_cast<uint8_t>(reply[2]) << 16 |
                                static_cast<uint32_t>(static_cast<uint8_t>(reply[3])) << 24;
            std::string name = os::Utf16ToUtf8(kItems);
            if (Call(*client, session, 0x231,
                     Le32(db) + ShortString(name) + std::string(1, char(omReadWrite)) +
                         std::string(1, char(smShared)) + Le32(5000),
                     &reply) != 0) {
                ADD_FAILURE() << "cursor open";
                return;
            }
            // Unlike the database's four plain bytes, the cursor's number comes as a tagged value
            // and has to be read through a TkrReader.
            TkrMemoryStream stream;
            stream.WriteBuffer(reply.data(), static_cast<int64_t>(reply.size()));
            stream.SetPosition(0);
            TkrReader reader(stream);
            const auto cursor = static_cast<uint32_t>(reader.ReadInteger());
            // Counted after both opens, so the main thread knows that this client is about to
            // write.
            started.fetch_add(1);
            for (int32_t i = 0; i < kPerClient && !stop.load(); ++i) {
                // Each client has its own range of keys: client 1 at i = 5 writes 100005, and
                // 100005 / 100000 leads back to client 1 in the final check.
                const int32_t key = c * kPerClient + i;
                // Noted before the first call, so that a commit which took effect but whose answer
                // was lost still counts as attempted.
                attempted[static_cast<size_t>(c)] = key;
                // The length 2 is given explicitly because the literal contains a zero byte, at
                // which the string would otherwise end.
                if (Call(*client, session, 0x201, Le32(db) + std::string("\x01\x00", 2)) != 0) break;
                const std::string& record = records[static_cast<size_t>(key)];
                const std::string insert = Tagged([&](TkrWriter& w) {
                    w.WriteInteger(static_cast<int32_t>(cursor));
                    w.WriteInteger(int32_t{krltNoLock});
                    w.WriteInteger(static_cast<int32_t>(record.size()));
                    w.WriteListBegin();
                    w.Write(record.data(), static_cast<int32_t>(record.size()));
                    w.WriteListEnd();
                    w.WriteInteger(int32_t{0});
                });
                if (Call(*client, session, 0x331, insert) != 0) break;
                if (Call(*client, session, 0x203, Le32(db)) != 0) break;
                // Reached after all three calls have answered 0, so a key in this list is one the
                // server has confirmed.
                acknowledged[static_cast<size_t>(c)].push_back(key);
            }
        });
    }
    // Commits run for a while, then the server is killed in the middle of them.
    for (int i = 0; i < 1000 && started.load() < kClients; ++i) ::usleep(10000);
    ::usleep(1500000);
    EXPECT_EQ(server->Stop(SIGKILL), 128 + SIGKILL);
    // Set after the kill, so the clients are still committing when the server dies. They then
    // leave at the flag or at their first failed call.
    stop = true;
    for (std::thread& t : clients) t.join();
    server.reset();

    // It comes back (its lock went with the process), and so do the commits.
    auto again = Start();
    EXPECT_NE(again->Output().find("[KorvidDB / Active]"), std::string::npos) << again->Output();
    // The restarted server must be gone before the local engine opens the same folder.
    EXPECT_EQ(again->Stop(), 0);
    size_t total = 0;
    for (const auto& keys : acknowledged) total += keys.size();
    // Without a single confirmed commit the checks below would pass without testing anything.
    EXPECT_GT(total, 0u) << "no commit was acknowledged before the kill";
    std::printf("%zu commits acknowledged before the kill\n", total);
    LocalFolder local(data);
    const std::set<int32_t> found = local.Keys();
    for (int c = 0; c < kClients; ++c) {
        for (int32_t key : acknowledged[static_cast<size_t>(c)])
            EXPECT_TRUE(found.count(key)) << "lost " << key;
    }
    for (int32_t key : found) {
        const int c = key / kPerClient;
        // The last attempted key may be present although it was not confirmed, since the server
        // can die between the commit and its answer. If client 1 last attempted 100007, finding
        // 100007 is allowed, but 100008 is an error.
        EXPECT_LE(key, attempted[static_cast<size_t>(c)]) << "a record nobody committed: " << key;
    }
}

}  // namespace
}  // namespace kr
