/*
 * Tests TkrServerSettings in three ways: its link to the engine, its round trip through an INI
 * store, and its stream formats. The fixture gives each test a fresh engine and a settings
 * component that are not linked yet; a test that needs the link makes it itself. Loading is
 * checked on a second component or after the values were changed, so a result can't simply be left
 * over from the saving side.
 */
#include "server/app/server_settings.h"

#include <gtest/gtest.h>

#include "engine/foundation/ini_configuration.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/typed_values.h"
#include "engine/server/server_engine.h"
#include "server/app/app_test_support.h"

namespace kr {
namespace {

// Changes counts the calls of the OnChanged handler on Settings; a test that loads into another
// component needs a counter of its own.
class ServerSettingsTest : public test_app::SystemFolderTest {
  protected:
    ServerSettingsTest() {
        Engine = krNewComponent<TkrServerEngine>();
        Engine->SetName(u"ServerEngine");
        Settings = krNewComponent<TkrServerSettings>();
        Settings->SetOnChanged([this](TkrComponent&) { ++Changes; });
    }
    // Settings goes first, while the engine it may be linked to still exists, and both are gone
    // before the base class is torn down.
    ~ServerSettingsTest() override {
        Settings.reset();
        Engine.reset();
    }

    TkrComponentOwned<TkrServerEngine> Engine;
    TkrComponentOwned<TkrServerSettings> Settings;
    int Changes = 0;
};

TEST_F(ServerSettingsTest, TheEngineLinkNamesTheComponent) {
    EXPECT_EQ(Settings->krcGetDisplayName(), u"GUI Settings");
    EXPECT_TRUE(Settings->AutosaveConfig());
    // One call on the settings side must do both halves: name the component after the engine and
    // register it as the engine's dependent. Passing nullptr must undo both.
    Settings->SetServerEngine(Engine.get());
    EXPECT_EQ(Settings->Name(), u"ServerEngine_ServerSettings");
    EXPECT_TRUE(Engine->krcHasDependent(Settings.get()));
    Settings->SetServerEngine(nullptr);
    EXPECT_EQ(Settings->Name(), u"");
    EXPECT_FALSE(Engine->krcHasDependent(Settings.get()));
}

TEST_F(ServerSettingsTest, SettingsGoThroughAStoreAndAutoSaveTellsItsListener) {
    Settings->SetServerEngine(Engine.get());
    Settings->SetMinimizeOnStart(true);
    Settings->SetHiddenUIPages(u"Users, Aliases");
    const std::u16string file = os::PathToText(Home.Path() / "settings.ini");
    {
        // The inner scope ends the first store before the second one opens the same file, so the
        // values below come from disk.
        TkrINIServerConfiguration store(file);
        auto view = store.GetComponentConfiguration(Settings->Name());
        Settings->SaveConfig(*view);
        // Auto save is on by default, so a saved 1 would look the same as a value that was never
        // loaded. Overwriting it with 0 makes the load visible.
        view->SetValue(u"AutoSaveConfig", os::Variant(u"0"));
        store.Save();
    }
    auto loaded = krNewComponent<TkrServerSettings>();
    int changes = 0;
    loaded->SetOnChanged([&](TkrComponent&) { ++changes; });
    TkrINIServerConfiguration store(file);
    auto view = store.GetComponentConfiguration(u"ServerEngine_ServerSettings");
    // The section name is spelled out here because the new component has no engine and so doesn't
    // have the name itself.
    loaded->DoLoadConfig(*view);
    EXPECT_TRUE(loaded->MinimizeOnStart());
    EXPECT_EQ(loaded->HiddenUIPages(), u"Users, Aliases");
    EXPECT_FALSE(loaded->AutosaveConfig());
    // The whole load is expected to tell the listener exactly once, although several values are
    // read.
    EXPECT_EQ(changes, 1);
}

TEST_F(ServerSettingsTest, StreamsOfEveryVersionLoad) {
    Settings->SetName(u"S");
    // Version 1: three Booleans without a version number; the later values stay as they are.
    TkrMemoryStream v1;
    {
        TkrWriter writer(v1);
        // The integer and the name form the header before the values; the name matches the one set
        // on Settings above.
        writer.WriteInteger(int32_t{1});
        writer.WriteString(u"S");
        writer.WriteBoolean(true);
        writer.WriteBoolean(true);
        writer.WriteBoolean(true);
    }
    // A value that version 1 doesn't hold, set beforehand to show that the load leaves it alone.
    Settings->SetHiddenUIPages(u"kept");
    v1.SetPosition(0);
    {
        TkrReader reader(v1);
        Settings->LoadSettingsFromStream(reader);
    }
    EXPECT_TRUE(Settings->BringUpServerOnStart());
    EXPECT_TRUE(Settings->MinimizeOnStart());
    EXPECT_TRUE(Settings->ResetsStatsOnActivate());
    EXPECT_TRUE(Settings->AutosaveConfig());
    EXPECT_EQ(Settings->HiddenUIPages(), u"kept");
    // The old format has no auto save value, so the listener must stay silent.
    EXPECT_EQ(Changes, 0);

    // Version 3 as written, read back by another component.
    Settings->SetAutosaveConfig(false);
    Settings->SetCloseServerFromTrayOnly(true);
    Settings->SetHiddenUIPages(u"Users");
    TkrMemoryStream v3;
    {
        TkrWriter writer(v3);
        Settings->SaveSettingsToStream(writer);
    }
    auto other = krNewComponent<TkrServerSettings>();
    // The same name as the writer's, since the name travels in the stream header.
    other->SetName(u"S");
    v3.SetPosition(0);
    TkrReader reader(v3);
    other->LoadSettingsFromStream(reader);
    EXPECT_FALSE(other->AutosaveConfig());
    EXPECT_TRUE(other->CloseServerFromTrayOnly());
    EXPECT_EQ(other->HiddenUIPages(), u"Users");
}

}  // namespace
}  // namespace kr
