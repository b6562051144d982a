#include "server/app/server_settings.h"

#include "engine/foundation/settings.h"
#include "engine/foundation/typed_values.h"
#include "engine/server/base_server_engine.h"

namespace kr {

TkrServerSettings::TkrServerSettings(os::Component* aOwner) : TkrComponent(aOwner) {
    krcSetDisplayName(u"GUI Settings");
}

void TkrServerSettings::SetAutosaveConfig(bool aValue) {
    fAutoSaveConfig = aValue;
    if (fOnChanged) fOnChanged(*this);
}

void TkrServerSettings::SetServerEngine(TkrBaseServerEngine* aEngine) {
    if (fServerEngine != nullptr) krcRemoveDependingOn(fServerEngine);
    fServerEngine = aEngine;
    if (aEngine != nullptr) krcAddDependingOn(aEngine);
    SetName(aEngine != nullptr ? aEngine->Name() + u"_ServerSettings" : std::u16string());
}

void TkrServerSettings::krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) {
    if (aOp == krn_Destroy && aSender == fServerEngine) fServerEngine = nullptr;
    TkrComponent::krcNotification(aSender, aOp, aParam);
}

void TkrServerSettings::GetConfigSettings(TkrBaseSettings& aSettings) {
    TkrComponent::GetConfigSettings(aSettings);
    aSettings.Add(u"BringUpServerOnStart", os::Variant(true), krstBoolean, u"BringUpServerOnStart");
    // The window's placement; the window reads and writes these under "ServerSettings".
    for (const char16_t* name :
         {u"ServerWin.Top", u"ServerWin.Left", u"ServerWin.Width", u"ServerWin.Height"})
        aSettings.Add(name, os::Variant(true), krstInteger, u"");
    aSettings.Add(u"MinimizeOnStart", os::Variant(false), krstBoolean, u"MinimizeOnStart");
    aSettings.Add(u"ResetsStatsOnActivate", os::Variant(false), krstBoolean, u"ResetsStatsOnActivate");
    aSettings.Add(u"AutoSaveConfig", os::Variant(true), krstBoolean, u"AutoSaveConfig");
    aSettings.Add(u"CloseServerFromTrayOnly", os::Variant(false), krstBoolean, u"CloseServerFromTrayOnly");
    aSettings.Add(u"HiddenUIPages", os::Variant(u""), krstString, u"HiddenUIPages");
}

void TkrServerSettings::LoadConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrComponent::LoadConfig(aConfig);
    fBringUpServerOnStart = aConfig.GetBoolean(u"BringUpServerOnStart", fBringUpServerOnStart);
    fMinimizeOnStart = aConfig.GetBoolean(u"MinimizeOnStart", fMinimizeOnStart);
    fResetsStatsOnActivate = aConfig.GetBoolean(u"ResetsStatsOnActivate", fResetsStatsOnActivate);
    SetAutosaveConfig(aConfig.GetBoolean(u"AutoSaveConfig", fAutoSaveConfig));
    fCloseServerFromTrayOnly = aConfig.GetBoolean(u"CloseServerFromTrayOnly", fCloseServerFromTrayOnly);
    fHiddenUIPages = aConfig.GetString(u"HiddenUIPages", fHiddenUIPages);
}

void TkrServerSettings::SaveConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrComponent::SaveConfig(aConfig);
    aConfig.SetValue(u"BringUpServerOnStart", os::Variant(fBringUpServerOnStart));
    aConfig.SetValue(u"MinimizeOnStart", os::Variant(fMinimizeOnStart));
    aConfig.SetValue(u"ResetsStatsOnActivate", os::Variant(fResetsStatsOnActivate));
    aConfig.SetValue(u"AutoSaveConfig", os::Variant(fAutoSaveConfig));
    aConfig.SetValue(u"CloseServerFromTrayOnly", os::Variant(fCloseServerFromTrayOnly));
    aConfig.SetValue(u"HiddenUIPages", os::Variant(fHiddenUIPages));
}

void TkrServerSettings::LoadSettingsFromStream(TkrReader& aReader) {
    TkrComponent::LoadSettingsFromStream(aReader);
    try {
        int32_t version = 1;
        if (aReader.NextValue() == vaInt8) version = aReader.ReadInteger();
        fBringUpServerOnStart = aReader.ReadBoolean();
        fMinimizeOnStart = aReader.ReadBoolean();
        fResetsStatsOnActivate = aReader.ReadBoolean();
        if (version >= 2) {
            SetAutosaveConfig(aReader.ReadBoolean());
            fCloseServerFromTrayOnly = aReader.ReadBoolean();
        }
        if (version >= 3) fHiddenUIPages = aReader.ReadString();
    } catch (...) {
        // A short or damaged tail keeps the values read so far.
    }
}

void TkrServerSettings::SaveSettingsToStream(TkrWriter& aWriter) {
    TkrComponent::SaveSettingsToStream(aWriter);
    aWriter.WriteInteger(int32_t{3});
    aWriter.WriteBoolean(fBringUpServerOnStart);
    aWriter.WriteBoolean(fMinimizeOnStart);
    aWriter.WriteBoolean(fResetsStatsOnActivate);
    aWriter.WriteBoolean(fAutoSaveConfig);
    aWriter.WriteBoolean(fCloseServerFromTrayOnly);
    aWriter.WriteString(fHiddenUIPages);
}

}  // namespace kr
