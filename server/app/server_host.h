#pragma once
// The server's main window without a window: creating it starts the server (the system database in the
// home folder's "$SYSTEM", the data module with all modules, their settings loaded - or, on a first run,
// taken from "<program>.init" beside the program or every module activated - and saved); destroying it
// saves the settings when they are saved automatically and deactivates every module in list order.
// Module errors go to stderr and the system log.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kr {

class TdmServer;

class TkruiServerForm {
  public:
    // FormCreate. aServiceMode: the process runs as the service (no questions, no placement).
    explicit TkruiServerForm(bool aServiceMode);
    // FormDestroy.
    ~TkruiServerForm();
    TkruiServerForm(const TkruiServerForm&) = delete;
    TkruiServerForm& operator=(const TkruiServerForm&) = delete;

    TdmServer& DataModule() const noexcept { return *fDataModule; }
    const std::u16string& ConfigFileName() const noexcept { return fConfigFileName; }
    // "KorvidDB Database Server <version> [<server name> / Active]" (or "/ Stopped").
    std::u16string Caption() const;
    // One line per active transport: where it listens and how a client reaches it.
    std::vector<std::string> ListenLines() const;
    // The "Load Settings" step (also run by the constructor).
    void LoadSettingsStep();
    // False when saving the settings at the end failed (it was reported).
    bool SavedCleanly() const noexcept { return fSavedCleanly; }

  private:
    void ReportError(const std::u16string& aSource, const std::u16string& aMessage) const;

    bool fServiceMode;
    bool fSavedCleanly = true;
    std::u16string fConfigFileName;
    std::unique_ptr<TdmServer> fDataModule;
};

}  // namespace kr
