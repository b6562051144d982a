#pragma once
// The settings of the server program itself (not of the engine): minimise at start, clear statistics on
// "activate all", save module settings automatically, close only from the tray, hidden settings pages.
// Linked to the server engine, so the server manager loads and saves it with the other modules, under
// the name "<engine name>_ServerSettings".
#include <string>

#include "engine/foundation/component.h"

namespace kr {

class TkrBaseServerEngine;

class TkrServerSettings : public TkrComponent {
    KR_OS_CLASS(TkrServerSettings, TkrComponent)

  public:
    explicit TkrServerSettings(os::Component* aOwner);

    bool BringUpServerOnStart() const noexcept { return fBringUpServerOnStart; }
    void SetBringUpServerOnStart(bool aValue) noexcept { fBringUpServerOnStart = aValue; }
    bool ResetsStatsOnActivate() const noexcept { return fResetsStatsOnActivate; }
    void SetResetsStatsOnActivate(bool aValue) noexcept { fResetsStatsOnActivate = aValue; }
    bool MinimizeOnStart() const noexcept { return fMinimizeOnStart; }
    void SetMinimizeOnStart(bool aValue) noexcept { fMinimizeOnStart = aValue; }
    bool AutosaveConfig() const noexcept { return fAutoSaveConfig; }
    // Stores the value, then calls OnChanged.
    void SetAutosaveConfig(bool aValue);
    bool CloseServerFromTrayOnly() const noexcept { return fCloseServerFromTrayOnly; }
    void SetCloseServerFromTrayOnly(bool aValue) noexcept { fCloseServerFromTrayOnly = aValue; }
    const std::u16string& HiddenUIPages() const noexcept { return fHiddenUIPages; }
    void SetHiddenUIPages(std::u16string aValue) { fHiddenUIPages = std::move(aValue); }
    void SetOnChanged(TkrNotifyEvent aHandler) { fOnChanged = std::move(aHandler); }
    TkrBaseServerEngine* ServerEngine() const noexcept { return fServerEngine; }
    // Links the engine both ways and renames the component "<engine name>_ServerSettings" (empty
    // without an engine).
    void SetServerEngine(TkrBaseServerEngine* aEngine);

    void LoadConfig(TkrBaseComponentConfiguration& aConfig) override;
    void GetConfigSettings(TkrBaseSettings& aSettings) override;
    void SaveConfig(TkrBaseComponentConfiguration& aConfig) override;
    // After the header: version 3 and the values; versions 1 (no version number) and 2 are read too.
    void LoadSettingsFromStream(TkrReader& aReader) override;
    void SaveSettingsToStream(TkrWriter& aWriter) override;
    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override;

  private:
    bool fBringUpServerOnStart = false;
    bool fResetsStatsOnActivate = false;
    bool fMinimizeOnStart = false;
    TkrBaseServerEngine* fServerEngine = nullptr;
    bool fAutoSaveConfig = true;
    TkrNotifyEvent fOnChanged;
    bool fCloseServerFromTrayOnly = false;
    std::u16string fHiddenUIPages;
};

}  // namespace kr
