#include "server/app/data_module.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "engine/foundation/command_line.h"
#include "engine/server/server_engine.h"
#include "engine/sql/routines/trigger_firing.h"
#include "engine/sql/stmt/sql_engine.h"
#include "engine/transport/blowfish_secured_transport.h"
#include "engine/transport/named_pipe_transport.h"
#include "engine/transport/secured_transport.h"
#include "engine/transport/shared_memory_transport.h"
#include "engine/transport/tcp_transport.h"
#include "platform/shared_memory.h"
#include "platform/sockets.h"
#include "platform/string_list.h"
#include "platform/text.h"
#include "server/app/app_test_support.h"
#include "server/app/server_manager.h"

namespace kr {
namespace {

class DataModuleTest : public test_app::SystemFolderTest {
  protected:
    DataModuleTest() {
        krSetCommandLineParams({u"/CONFIG:" + os::PathToText(Home.Path())});
        Module = std::make_unique<TdmServer>(Home.Path() / "data");
        Module->Server().SetOnError([this](TkrComponent* aModule, const std::u16string& aMessage) {
            Errors.push_back(
                os::Utf16ToUtf8((aModule != nullptr ? aModule->Name() : u"?") + u": " + aMessage));
        });
        Module->TCPIPv4Transport().SetPort(os::FreeLoopbackPort());
    }
    ~DataModuleTest() override {
        if (Module) Module->Server().DeActivateAll();
        Module.reset();
        // The dictionary of the test's own port outlives its servers.
        ::shm_unlink(os::SharedObjectName(os::SharedScope::Global, "TkrSharedMemoryDictionary_" +
                                                                       std::to_string(Port) + "_SharedMemory")
                         .c_str());
        krSetCommandLineParams({});
    }
    std::vector<std::u16string> ModuleNames() {
        std::vector<std::u16string> names;
        auto list = Module->Server().Modules();
        for (int32_t i = 0; i < list->Count(); ++i) names.push_back(list->Component(i)->Name());
        return names;
    }

    std::unique_ptr<TdmServer> Module;
    std::vector<std::string> Errors;
    // A port of its own for the shared-memory transport (its names are one per port and server name).
    const uint16_t Port = os::FreeLoopbackPort();
};

TEST_F(DataModuleTest, AFirstRunListensOnTcpOnlyAndTheOtherTransportsAreModules) {
    const std::vector<std::u16string> names = ModuleNames();
    for (const char16_t* name :
         {u"SqlEngine", u"TCPIPv4Transport", u"NamedPipeTransport", u"krWinsockTransport1",
          u"krNamedPipeTransport1", u"krSecuredCommandHandler1", u"krBlowfishRC4SecuredTransport1",
          u"SharedMemoryTransport"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << os::Utf16ToUtf8(name);
    EXPECT_EQ(Module->SecuredTCPTransport().Port(), 17000);
    EXPECT_EQ(Module->SecuredPipeTransport().Port(), 17000);
    EXPECT_FALSE(Module->SecuredTransport().Enabled());

    Module->ActivateFirstRun();
    EXPECT_TRUE(Errors.empty()) << Errors.front();
    EXPECT_TRUE(Module->TCPIPv4Transport().Active());
    // Statements reach the SQL engine through the server engine.
    EXPECT_TRUE(Module->SqlEngine().Active());
    EXPECT_EQ(Module->ServerEngine().SqlEngine(), &Module->SqlEngine());
    EXPECT_EQ(Module->SqlEngine().StmtLogTableName(), u"QueryLog");
    EXPECT_FALSE(Module->NamedPipeTransport().Active());
    EXPECT_FALSE(Module->SecuredTCPTransport().Active());
    EXPECT_FALSE(Module->SecuredPipeTransport().Active());
    EXPECT_FALSE(Module->SecuredCommandHandler().Active());
    EXPECT_FALSE(Module->SharedMemoryTransport().Active());
    // Switched off only for the first activation.
    EXPECT_TRUE(Module->NamedPipeTransport().Enabled());
    EXPECT_TRUE(Module->SecuredTCPTransport().Enabled());
}

TEST_F(DataModuleTest, TriggersFireUnlessTheProgramWasStartedWithNoTriggers) {
    Module->ActivateFirstRun();
    EXPECT_TRUE(Module->TriggerMonitor().Active());
    EXPECT_EQ(Module->TriggerMonitor().SqlEngine(), &Module->SqlEngine());
    Module->Server().DeActivateAll();
    Module.reset();
    krSetCommandLineParams({u"/CONFIG:" + os::PathToText(Home.Path()), u"/NOTRIGGERS"});
    Module = std::make_unique<TdmServer>(Home.Path() / "data");
    Module->TCPIPv4Transport().SetPort(os::FreeLoopbackPort());
    Module->ActivateFirstRun();
    EXPECT_TRUE(Module->ServerEngine().Active());
    EXPECT_FALSE(Module->TriggerMonitor().Active());
}

TEST_F(DataModuleTest, SettingsSwitchThePipeAndSharedMemoryTransportsOn) {
    const std::filesystem::path run = Home.Path() / "run";
    std::filesystem::create_directories(run);
    {
        std::ofstream ini(os::PathFromText(Module->Server().SettingsFileName()));
        ini << "[TCPIPv4Transport]\r\nActive_Value=1\r\nPort_Value=" << Module->TCPIPv4Transport().Port()
            << "\r\n[NamedPipeTransport]\r\nActive_Value=1\r\nRunFolder_Value=" << run.string()
            << "\r\n[SharedMemoryTransport]\r\nActive_Value=1\r\nPort_Value=" << Port << "\r\n";
    }
    Module->Server().LoadSettings(Module->Server().SettingsFileName(), nullptr);
    EXPECT_TRUE(Errors.empty()) << Errors.front();
    ASSERT_TRUE(Module->NamedPipeTransport().Active());
    EXPECT_FALSE(Module->SecuredPipeTransport().Active());
    // The pipe takes the engine's server name.
    const std::filesystem::path pipe = Module->NamedPipeTransport().PipePath();
    EXPECT_NE(pipe.string().find("KorvidDB"), std::string::npos);
    struct stat status {};
    ASSERT_EQ(::lstat(pipe.c_str(), &status), 0) << pipe;
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0077, 0u);
    // The shared-memory transport listens on its port and is listed there.
    ASSERT_TRUE(Module->SharedMemoryTransport().Active());
    EXPECT_EQ(Module->SharedMemoryTransport().Port(), Port);
    auto client = krNewComponent<TkrSharedMemoryTransport>();
    client->SetPort(Port);
    os::StringList names;
    client->GetServerNames(names, 0);
    EXPECT_GE(names.IndexOf(Module->SharedMemoryTransport().ServerName()), 0);
}

TEST_F(DataModuleTest, TheSecuredPathRefusesToStartWithoutTunnelCredentials) {
    // Enabled by the settings but without credentials and key: the start fails with a message and
    // leaves the module inactive.
    Module->SecuredTransport().SetEnabled(true);
    Module->SecuredTCPTransport().SetPort(os::FreeLoopbackPort());
    EXPECT_THROW(Module->SecuredTCPTransport().SetActive(true), std::exception);
    EXPECT_FALSE(Module->SecuredTCPTransport().Active());
    EXPECT_FALSE(Module->SecuredTransport().Active());
}

}  // namespace
}  // namespace kr
