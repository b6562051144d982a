#include "server/app/server_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "engine/foundation/command_line.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/settings.h"
#include "engine/foundation/state_component.h"
#include "engine/foundation/typed_values.h"
#include "engine/server/security_monitor.h"
#include "engine/server/server_engine.h"
#include "server/app/app_test_support.h"
#include "server/app/configuration_store.h"

namespace kr {
namespace {

// A module whose start or save can be made to fail.
class Probe : public TkrStateComponent {
    KR_OS_CLASS(Probe, TkrStateComponent)
  public:
    explicit Probe(os::Component* aOwner) : TkrStateComponent(aOwner) {}
    void SaveConfig(TkrBaseComponentConfiguration& aConfig) override {
        if (FailSave) throw EkrBaseException(u"the disk is full");
        TkrStateComponent::SaveConfig(aConfig);
    }
    bool FailStart = false;
    bool FailSave = false;
    std::vector<std::u16string>* Deactivations = nullptr;

  protected:
    void scDeactivating() override {
        if (Deactivations != nullptr) Deactivations->push_back(Name());
    }
    void scStarting() override {
        if (FailStart) throw EkrBaseException(u"cannot start " + Name());
    }
};

std::string FileText(const std::filesystem::path& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ServerManagerTest : public test_app::SystemFolderTest {
  protected:
    ServerManagerTest() {
        krSetCommandLineParams({u"/CONFIG:" + os::PathToText(Home.Path())});
        Engine = krNewComponent<TkrServerEngine>();
        Engine->SetName(u"ServerEngine");
        Engine->krcSetDisplayName(u"Server Engine");
        Manager = krNewComponent<TkrServerManager>();
        Manager->SetServerEngine(Engine.get());
        Manager->SetOnError([this](TkrComponent* aModule, const std::u16string& aMessage) {
            Errors.push_back(aModule->Name() + u": " + aMessage);
        });
    }
    ~ServerManagerTest() override {
        Modules.clear();
        Manager.reset();
        Engine.reset();
        krSetCommandLineParams({});
    }
    Probe* Add(std::u16string aName, std::u16string aDisplayName = {}) {
        Modules.push_back(krNewComponent<Probe>());
        Probe* probe = Modules.back().get();
        probe->SetName(aName);
        probe->krcSetDisplayName(aDisplayName.empty() ? aName : aDisplayName);
        probe->krcAddDependingOn(Engine.get());
        return probe;
    }
    // A setting as the configuration store answers it.
    std::u16string Stored(std::u16string_view aComponent, std::u16string_view aName) {
        auto view = Manager->ServerConfiguration().GetComponentConfiguration(aComponent);
        return view->GetString(aName, u"<none>");
    }
    std::vector<std::u16string> ListedNames() {
        std::vector<std::u16string> names;
        auto list = Manager->Modules();
        for (int32_t i = 0; i < list->Count(); ++i) names.push_back(list->Component(i)->Name());
        return names;
    }

    TkrComponentOwned<TkrServerEngine> Engine;
    TkrComponentOwned<TkrServerManager> Manager;
    std::vector<TkrComponentOwned<Probe>> Modules;
    std::vector<std::u16string> Errors;
};

TEST_F(ServerManagerTest, ModulesWithOneDisplayNameAreAllKept) {
    Probe* first = Add(u"TwinA", u"Twin");
    Probe* second = Add(u"TwinB", u"twin");
    Add(u"Alpha");
    const auto names = ListedNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), u"TwinA"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), u"TwinB"), 1);
    Manager->ActivateAll();
    EXPECT_EQ(first->State(), krsStarted);
    EXPECT_EQ(second->State(), krsStarted);
    Manager->SaveSettings(Manager->SettingsFileName(), nullptr);
    EXPECT_EQ(Stored(u"TwinA", u"Active"), u"1");
    EXPECT_EQ(Stored(u"TwinB", u"Active"), u"1");
}

TEST_F(ServerManagerTest, OnlyTheFirstFailureOfAWalkIsReportedAndTheWalkGoesOn) {
    for (const char16_t* name : {u"C", u"A", u"B"}) Add(name)->FailStart = true;
    Probe* good = Add(u"D");
    Probe* disabled = Add(u"E");
    disabled->SetEnabled(false);
    Manager->ActivateAll();
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_EQ(Errors[0].substr(0, 2), u"A:");  // the first in list order
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Modules[i]->State(), krsInactive);
    EXPECT_EQ(good->State(), krsStarted);
    EXPECT_EQ(disabled->State(), krsInactive);  // disabled modules are left alone
    EXPECT_EQ(Engine->State(), krsStarted);
}

TEST_F(ServerManagerTest, ModulesAreDeactivatedInTheOrderOfTheirDisplayNames) {
    std::vector<std::u16string> order;
    for (const char16_t* name : {u"Mike", u"alpha", u"Zulu", u"Bravo"}) Add(name)->Deactivations = &order;
    Manager->ActivateAll();
    Manager->DeActivateAll();
    EXPECT_EQ(order, (std::vector<std::u16string>{u"alpha", u"Bravo", u"Mike", u"Zulu"}));
    EXPECT_EQ(Engine->State(), krsInactive);
}

TEST_F(ServerManagerTest, StopAndStartBringBackExactlyTheActiveModules) {
    Probe* started = Add(u"Started");
    Probe* stopped = Add(u"Stopped");
    Probe* inactive = Add(u"Inactive");
    started->SetState(krsStarted);
    stopped->SetState(krsStopped);
    Manager->StopStartedModules();
    for (Probe* p : {started, stopped, inactive}) EXPECT_EQ(p->State(), krsInactive);
    Manager->StartStoppedModules();
    EXPECT_EQ(started->State(), krsStarted);
    EXPECT_EQ(stopped->State(), krsStarted);
    EXPECT_EQ(inactive->State(), krsInactive);
}

TEST_F(ServerManagerTest, SavedStatesComeBackAndADeactivatedModuleStaysInactive) {
    Probe* kept = Add(u"Kept");
    Probe* off = Add(u"Off");
    Manager->ActivateAll();
    off->SetActive(false);
    Manager->SaveSettings(Manager->SettingsFileName(), nullptr);
    Manager->DeActivateAll();
    EXPECT_FALSE(Manager->IsServerActive());
    Manager->LoadSettings(Manager->SettingsFileName(), nullptr);
    EXPECT_EQ(kept->State(), krsStarted);
    EXPECT_EQ(off->State(), krsInactive);
    EXPECT_TRUE(Manager->HasSettings(u""));
}

TEST_F(ServerManagerTest, AFirstRunTakesTheSettingsFileOfTheDefaultName) {
    Probe* module = Add(u"Imported");
    {
        std::ofstream ini(os::PathFromText(Manager->SettingsFileName()));
        ini << "[Imported]\r\nActive_Value=1\r\n";
    }
    EXPECT_FALSE(Manager->HasSettings(u""));
    Manager->LoadSettings(Manager->SettingsFileName(), nullptr);
    EXPECT_EQ(module->State(), krsStarted);
    // The next save puts them into the table.
    Manager->SaveSettings(Manager->SettingsFileName(), nullptr);
    EXPECT_EQ(Stored(u"Imported", u"Active"), u"1");
}

TEST_F(ServerManagerTest, AnExportIsAnIniFileWrittenAnew) {
    Add(u"Exported")->SetState(krsStarted);
    const std::filesystem::path file = Home.Path() / "out" / "export.ini";
    std::filesystem::create_directories(file.parent_path());
    {
        std::ofstream old(file);
        old << "[Stale]\nLeft_Value=1\n";
    }
    Manager->SaveSettings(os::PathToText(file), nullptr);
    const std::string text = FileText(file);
    EXPECT_EQ(text.find("Stale"), std::string::npos);
    EXPECT_NE(text.find("[Exported]"), std::string::npos);
    EXPECT_NE(text.find("Active_Value=True"), std::string::npos) << text;
    EXPECT_NE(text.find("[ServerEngine]"), std::string::npos);
    // One component with an export name is refused.
    EXPECT_THROW(Manager->SaveSettings(os::PathToText(file), Modules[0].get()), std::exception);
}

TEST_F(ServerManagerTest, AFailedSaveIsReportedAndTheOthersAreStillSaved) {
    Add(u"Broken")->FailSave = true;
    Add(u"Fine")->SetState(krsStarted);
    try {
        Manager->SaveSettings(Manager->SettingsFileName(), nullptr);
        FAIL() << "the failure was not reported";
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorString(), u"Error saving Broken settings: the disk is full");
    }
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_EQ(Stored(u"Fine", u"Active"), u"1");
}

TEST_F(ServerManagerTest, AMalformedSettingNamesTheModuleAndLoadsNothingFurther) {
    Add(u"A");
    Probe* later = Add(u"B");
    const std::filesystem::path file = Home.Path() / "bad.ini";
    {
        std::ofstream ini(file);
        ini << "[A]\nActive_Value=not a number\n[B]\nActive_Value=1\n";
    }
    try {
        Manager->LoadSettings(os::PathToText(file), nullptr);
        FAIL() << "the bad row was taken";
    } catch (const EkrBaseException& e) {
        const std::u16string text = e.GetErrorString();
        EXPECT_EQ(
            text.rfind(
                u"Error loading A settings. Please delete the settings file and restart the server\r\r", 0),
            0u)
            << os::Utf16ToUtf8(text);
    }
    EXPECT_FALSE(Manager->Loading());
    EXPECT_EQ(later->State(), krsInactive);
}

// Binary settings files of the earlier versions: 1 (a name list, then each module's stream in that
// order) and 2 (a list of name, size and stream).
TEST_F(ServerManagerTest, BinarySettingsFilesOfVersionsOneAndTwoLoad) {
    Probe* one = Add(u"One");
    Probe* two = Add(u"Two");
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        one->SetState(krsStarted);
        two->SetState(krsInactive);
        TkrMemoryStream stream;
        {
            TkrWriter writer(stream);
            if (version == 2) {
                auto list = Manager->Modules();
                list->SaveSettingsToStream(writer);
            } else {
                writer.WriteInteger(int32_t{1});
                writer.WriteString(u"One\r\nTwo\r\n");
                one->SaveSettingsToStream(writer);
                two->SaveSettingsToStream(writer);
            }
        }
        const std::filesystem::path file = Home.Path() / "old.krdbworksettings";
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(static_cast<const char*>(stream.Memory()), stream.Size());
        }
        ASSERT_LT(static_cast<unsigned char>(FileText(file)[0]), 10);
        one->SetState(krsInactive);
        Manager->LoadSettings(os::PathToText(file), nullptr);
        EXPECT_EQ(one->State(), krsStarted);
        EXPECT_EQ(two->State(), krsInactive);
    }
}

// Every byte of the files below aFolder.
std::string FolderBytes(const std::filesystem::path& aFolder) {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(aFolder))
        if (entry.is_regular_file()) all += FileText(entry.path());
    return all;
}

TEST_F(ServerManagerTest, PasswordSettingsAreNeitherInTheTableNorInAnExport) {
    auto monitor = krNewComponent<TkrSecurityMonitor>();
    monitor->SetName(u"SecurityMonitor");
    monitor->SetSealOptions(TkrSealOptions{1000});
    monitor->SetServerEngine(Engine.get());
    const std::u16string secret = u"Sekr1t-Passw0rd";
    monitor->SetInitialAdminPassword(secret);
    monitor->SetClientAuthenticationPassword(secret);
    Manager->SaveSettings(Manager->SettingsFileName(), nullptr);
    const std::filesystem::path exported = Home.Path() / "export.ini";
    Manager->SaveSettings(os::PathToText(exported), nullptr);
    Manager->ServerConfiguration().EnsureStorage();
    if (TkrServerEngine* system = krSystemEngine()) system->seCloseInactiveTables();

    const std::string utf8 = os::Utf16ToUtf8(secret);
    const std::string utf16(reinterpret_cast<const char*>(secret.data()), secret.size() * 2);
    std::string hex;
    for (unsigned char c : utf8) {
        static const char digits[] = "0123456789ABCDEF";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    for (const std::string& bytes : {FolderBytes(Home.Path() / "$SYSTEM"), FileText(exported)}) {
        EXPECT_EQ(bytes.find(utf8), std::string::npos);
        EXPECT_EQ(bytes.find(utf16), std::string::npos);
        EXPECT_EQ(bytes.find(hex), std::string::npos);
    }
    EXPECT_NE(FileText(exported).find("[SecurityMonitor]"), std::string::npos);
    // The sealed value reads back.
    auto again = krNewComponent<TkrSecurityMonitor>();
    auto view = Manager->ServerConfiguration().GetComponentConfiguration(u"SecurityMonitor");
    again->DoLoadConfig(*view);
    EXPECT_EQ(again->InitialAdminPassword(), secret);
}

TEST_F(ServerManagerTest, WithoutASecureServerTheLoginAnswersFromTheSessionCount) {
    Manager->SetMaxUserCount(0);
    EXPECT_TRUE(Manager->CheckLogin(false));  // no sessions
    Manager->SetMaxUserCount(-1);
    EXPECT_TRUE(Manager->Authenticate(3, false));
    EXPECT_FALSE(Manager->SecureServer());
}

}  // namespace
}  // namespace kr
