#include "engine/foundation/ini_configuration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine/foundation/state_component.h"
#include "platform/file.h"
#include "platform/os_test_support.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace kr {
namespace {

using os::test_support::TempFolder;

std::string FileBytes(const std::filesystem::path& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Settings, LabelsAndCopies) {
    const struct {
        std::u16string_view name, label;
    } labels[] = {{u"EventLogEnabled", u"Event Log Enabled"},
                  {u"MaxSize", u"Max Size"},
                  {u"DBName", u"D B Name"},
                  {u"port2", u"port2"},
                  {u"", u""},
                  {u"Ä1bC", u"Ä1b C"}};
    for (const auto& entry : labels) {
        TkrSetting setting(std::u16string(entry.name), os::Variant(), krstString, u"");
        EXPECT_EQ(setting.GetLabel(), entry.label);
    }

    TkrSetting source(u"DBName", os::Variant(u"x"), krstList, u"Database");
    source.SetMin(os::Variant(1));
    source.SetValueList(u"a,b");
    source.SetEnforceValues(true);
    source.SetHideFromGUI(true);
    TkrSettings settings;
    settings.Add(u"Other", os::Variant(), krstString, u"");
    settings.SetSetting(0, source);
    const TkrBaseSetting& copy = settings.Setting(0);
    EXPECT_EQ(copy.Name(), u"DBName");
    EXPECT_EQ(copy.Label(), u"D B Name");  // copied resolved
    EXPECT_EQ(copy.SettingType(), krstList);
    EXPECT_EQ(copy.ValueList(), u"a,b");
    EXPECT_TRUE(copy.EnforceValues());
    EXPECT_TRUE(copy.HideFromGUI());
    EXPECT_TRUE(copy.Min().IsEmpty());  // not copied
    EXPECT_THROW(settings.Setting(1), os::EListError);
    settings.RemoveSetting(0);
    EXPECT_EQ(settings.Count(), 0);
}

TEST(IniConfiguration, SectionLayoutAndValues) {
    TempFolder folder;
    const std::u16string fileName = os::PathToText(folder / "server.ini");
    {
        TkrINIServerConfiguration config(fileName);
        TkrSettings settings;
        settings.Add(u"Active", os::Variant(u"false"), krstBoolean, u"Active");
        TkrSetting& port = settings.Add(u"Port", os::Variant(16000), krstInteger, u"Port");
        port.SetHint(u"TCP port");
        port.SetValueList(u"16000,17000");
        port.SetEnforceValues(true);
        config.EnsureComponentConfiguration(u"Transport", settings);
        auto view = config.GetComponentConfiguration(u"Transport");
        view->SetValue(u"Active", os::Variant(true));
        view->SetValue(u"Port", os::Variant(17000));
        config.Save();
    }
    const std::string expected =
        "[Transport]\r\n"
        "Settings=2\r\n"
        "Setting0=Active\r\n"
        "Active_Default=false\r\n"
        "Active_ValueList=\r\n"
        "Active_PropertyName=Active\r\n"
        "Active_Hint=\r\n"
        "Active_Label=Active\r\n"
        "Active_SettingType=2\r\n"
        "Active_EnforceValues=0\r\n"
        "Setting1=Port\r\n"
        "Port_Default=16000\r\n"
        "Port_ValueList=16000,17000\r\n"
        "Port_PropertyName=Port\r\n"
        "Port_Hint=TCP port\r\n"
        "Port_Label=Port\r\n"
        "Port_SettingType=1\r\n"
        "Port_EnforceValues=1\r\n"
        "Active_Value=True\r\n"
        "Port_Value=17000\r\n";
    EXPECT_EQ(FileBytes(folder / "server.ini"), expected);

    TkrINIServerConfiguration reopened(fileName);
    auto view = reopened.GetComponentConfiguration(u"TRANSPORT");
    EXPECT_EQ(view->GetValue(u"active", os::Variant(u"?")).AsString(), u"1");  // "True" reads as "1"
    EXPECT_TRUE(view->GetBoolean(u"Active", false));
    EXPECT_EQ(view->GetInteger(u"Port", 0), 17000);
}

TEST(IniConfiguration, MissingValuesDefaultsAndTheMarker) {
    TempFolder folder;
    {
        std::ofstream out(folder / "c.ini", std::ios::binary);
        out << "; comment "
               "kept\r\n[Comp]\r\nA_Default=fallback\r\nB_Value=$$oxgr\r\nC_Value=FaLsE\r\nD_Value=\r\n";
    }
    TkrINIServerConfiguration config(os::PathToText(folder / "c.ini"));
    auto view = config.GetComponentConfiguration(u"Comp");
    EXPECT_EQ(view->GetValue(u"A", os::Variant(u"mine")).AsString(), u"fallback");
    EXPECT_EQ(view->GetValue(u"B", os::Variant(u"mine")).AsString(), u"mine");
    EXPECT_EQ(view->GetValue(u"C", os::Variant(u"mine")).AsString(), u"0");
    EXPECT_EQ(view->GetValue(u"D", os::Variant(u"mine")).AsString(), u"");
    EXPECT_EQ(view->GetValue(u"E", os::Variant(7)).AsInt32(), 7);
    auto unnamed = config.GetComponentConfiguration(u"");
    EXPECT_EQ(unnamed->GetValue(u"A", os::Variant(3)).AsInt32(), 3);
    // A stored text that is no number fails in the component's conversion.
    view->SetValue(u"N", os::Variant(u"twelve"));
    EXPECT_ANY_THROW(view->GetInteger(u"N", 0));
    config.Save();
    EXPECT_TRUE(FileBytes(folder / "c.ini").starts_with("; comment kept\r\n\r\n[Comp]\r\n"));
}

TEST(IniConfiguration, ShrinkingAndEmptyingTheSettingsList) {
    TempFolder folder;
    TkrINIServerConfiguration config(os::PathToText(folder / "s.ini"));
    TkrSettings three;
    three.Add(u"A", os::Variant(1), krstInteger, u"A");
    three.Add(u"B", os::Variant(2), krstInteger, u"B");
    three.Add(u"C", os::Variant(3), krstInteger, u"C");
    config.EnsureComponentConfiguration(u"Comp", three);
    config.GetComponentConfiguration(u"Comp")->SetValue(u"C", os::Variant(30));

    TkrSettings one;
    one.Add(u"A", os::Variant(1), krstInteger, u"A");
    config.EnsureComponentConfiguration(u"Comp", one);
    TkrIniFile& ini = config.IniFile();
    EXPECT_EQ(ini.ReadString(u"Comp", u"Settings", u""), u"1");
    EXPECT_EQ(ini.ReadString(u"Comp", u"Setting2", u""), u"C");  // beyond the count, left in the file
    EXPECT_EQ(ini.ReadString(u"Comp", u"C_Value", u""), u"30");

    TkrSettings none;
    config.EnsureComponentConfiguration(u"Comp", none);
    EXPECT_FALSE(ini.SectionExists(u"Comp"));
}

TEST(IniConfiguration, ThreadPrioritiesAreStoredByTheirIdentifiers) {
    TempFolder folder;
    TkrINIServerConfiguration config(os::PathToText(folder / "s.ini"));
    TkrSettings settings;
    settings.Add(u"TimerPriority", os::Variant(2), krstThreadPriority, u"TimerPriority");
    settings.Add(u"Odd", os::Variant(7), krstThreadPriority, u"Odd");
    settings.Add(u"Count", os::Variant(2), krstInteger, u"Count");
    config.EnsureComponentConfiguration(u"Comp", settings);
    TkrIniFile& ini = config.IniFile();
    EXPECT_EQ(ini.ReadString(u"Comp", u"TimerPriority_Default", u""), u"HIGHEST");
    EXPECT_EQ(ini.ReadString(u"Comp", u"Odd_Default", u""), u"7");    // no identifier names 7
    EXPECT_EQ(ini.ReadString(u"Comp", u"Count_Default", u""), u"2");  // other types keep numbers

    auto view = config.GetComponentConfiguration(u"Comp");
    EXPECT_EQ(view->GetIdentInteger(u"TimerPriority", krstThreadPriority, 0), 2);  // from the default
    view->SetIdentInteger(u"TimerPriority", krstThreadPriority, 15);
    EXPECT_EQ(ini.ReadString(u"Comp", u"TimerPriority_Value", u""), u"TIME_CRITICAL");
    EXPECT_EQ(view->GetIdentInteger(u"TimerPriority", krstThreadPriority, 0), 15);
    const struct {
        std::u16string_view stored;
        int32_t value;
    } cases[] = {{u"lowest", -2}, {u"Idle", -15}, {u"-1", -1}, {u"7", 7}};
    for (const auto& c : cases) {
        ini.WriteString(u"Comp", u"TimerPriority_Value", c.stored);
        EXPECT_EQ(view->GetIdentInteger(u"TimerPriority", krstThreadPriority, 0), c.value)
            << std::string(c.stored.begin(), c.stored.end());
    }
    ini.WriteString(u"Comp", u"TimerPriority_Value", u"FASTEST");
    EXPECT_ANY_THROW(view->GetIdentInteger(u"TimerPriority", krstThreadPriority, 0));
    view->SetIdentInteger(u"Odd", krstThreadPriority, 7);
    EXPECT_EQ(ini.ReadString(u"Comp", u"Odd_Value", u""), u"7");
}

TEST(IniConfiguration, StreamsAsHexadecimalText) {
    TempFolder folder;
    TkrINIServerConfiguration config(os::PathToText(folder / "h.ini"));
    auto view = config.GetComponentConfiguration(u"Comp");
    const uint8_t bytes[] = {1, 171, 255};
    os::BytesStream in(bytes, 3);
    in.SetPosition(2);  // the whole stream is stored whatever its position
    view->SetValueStream(u"Blob", in);
    EXPECT_EQ(config.IniFile().ReadString(u"Comp", u"Blob_Value", u""), u"01ABFF");
    os::BytesStream out(std::vector<uint8_t>{9, 9, 9, 9, 9});
    view->GetValueStream(u"Blob", out);
    EXPECT_EQ(out.Bytes(), (std::vector<uint8_t>{1, 171, 255}));

    os::BytesStream empty;
    view->SetValueStream(u"Empty", empty);
    EXPECT_TRUE(config.IniFile().ValueExists(u"Comp", u"Empty_Value"));
    view->GetValueStream(u"Empty", out);
    EXPECT_EQ(out.Size(), 0);
    view->GetValueStream(u"Absent", out);
    EXPECT_EQ(out.Size(), 0);

    for (std::u16string_view bad : {u"0", u"0G", u"ABC"}) {
        view->SetValue(u"Bad", os::Variant(bad));
        EXPECT_THROW(view->GetValueStream(u"Bad", out), os::EConvertError) << os::Utf16ToUtf8(bad);
        EXPECT_EQ(out.Size(), 0);
    }
}

TEST(IniConfiguration, EncodingIsKept) {
    TempFolder folder;
    const std::filesystem::path path = folder / "u16.ini";
    {
        std::ofstream out(path, std::ios::binary);
        const char text[] = "\xFF\xFE[\0S\0]\0\r\0\n\0K\0=\0\xE9\0";
        out.write(text, sizeof(text) - 1);
    }
    TkrIniFile ini(path);
    EXPECT_EQ(ini.ReadString(u"s", u"k", u""), u"\u00E9");
    ini.WriteString(u"S", u"K2", u"x");
    ini.UpdateFile();
    const std::string bytes = FileBytes(path);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    TkrIniFile again(path);
    EXPECT_EQ(again.ReadString(u"S", u"K", u""), u"\u00E9");
    EXPECT_EQ(again.ReadString(u"S", u"K2", u""), u"x");
}

// A state component saved to an INI store and loaded back, as the server manager does it.
class Module : public TkrStateComponent {
    KR_OS_CLASS(Module, TkrStateComponent)

  public:
    explicit Module(os::Component* aOwner) : TkrStateComponent(aOwner) { SetName(u"Module"); }
};

TEST(IniConfiguration, ComponentsSaveAndLoadTheirSettings) {
    TempFolder folder;
    const std::u16string fileName = os::PathToText(folder / "modules.ini");
    {
        auto module = krNewComponent<Module>();
        module->SetEventLogEnabled(true);
        module->Open();
        TkrINIServerConfiguration config(fileName);
        auto view = config.GetComponentConfiguration(module->Name());
        TkrSettings settings;
        module->GetConfigSettings(settings);
        config.EnsureComponentConfiguration(module->Name(), settings);
        module->SaveConfig(*view);
        config.Save();
    }
    auto module = krNewComponent<Module>();
    int loaded = 0;
    module->SetOnSettingsLoaded([&](TkrComponent&) { ++loaded; });
    TkrINIServerConfiguration config(fileName);
    auto view = config.GetComponentConfiguration(u"Module");
    module->DoLoadConfig(*view);
    EXPECT_EQ(loaded, 1);
    EXPECT_TRUE(module->EventLogEnabled());
    EXPECT_EQ(module->SavedActive(), 1);
    EXPECT_EQ(module->State(), krsInactive);  // loading does not change the state
    module->SwitchToSavedActive();
    EXPECT_EQ(module->State(), krsStarted);
    EXPECT_EQ(module->SavedActive(), 0);
    module->Close();
    module->SwitchToSavedActive();
    EXPECT_EQ(module->State(), krsInactive);
}

}  // namespace
}  // namespace kr
