#pragma once
// The data server's configuration store: every module's settings as rows of the system table
// "$SERVER$SYSTEMSETTINGS" (Component, Name, Value; one row per component and name, both compared
// without regard to case). A setting is read from the row "<name>_Value", else from "<name>_Default",
// else the caller's default; the stored text "$$ytre" counts as no value, and "TRUE"/"FALSE" in any case
// read as "1"/"0". Streams are stored as upper-case hexadecimal text.
//
// Every read and write runs under the store's padlock; each write is one transaction of its own. A write
// that fails leaves the row as it was and raises EkrBaseException with the reason (the caller reports it).
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/padlock.h"
#include "engine/foundation/settings.h"

namespace kr {

class TkrSystemDatabase;
class TkrsdCursorWrapper;

inline constexpr std::u16string_view krSystemSettingsTableName = u"$SERVER$SYSTEMSETTINGS";
// Stands for "no stored value" in the table.
inline constexpr std::u16string_view krDBNoValueMarker = u"$$ytre";

class TkrDBServerConfiguration : public TkrBaseServerConfiguration {
  public:
    // The file name is kept by the base and not used.
    explicit TkrDBServerConfiguration(std::u16string aFileName);
    ~TkrDBServerConfiguration() override;

    // On the first call creates the table when missing and opens it; true only when this call created it.
    bool EnsureStorage();
    // Does nothing: the table needs no descriptions.
    void EnsureComponentConfiguration(std::u16string_view aComponent, TkrBaseSettings& aSettings) override;
    std::unique_ptr<TkrBaseComponentConfiguration> GetComponentConfiguration(
        std::u16string_view aComponent) override;
    // Every write is committed at once.
    void Save() override {}
    void Flush() {}
    void Lock() { dbscPadlock.Lock(); }
    void Unlock() noexcept { dbscPadlock.Unlock(); }

    // The Value of the row, or aDefault when there is none (a NULL value reads as empty text).
    std::u16string ReadRow(std::u16string_view aComponent, std::u16string_view aName,
                           std::u16string_view aDefault);
    // Stores aValue in the row, created when missing, in a transaction of its own; a failure rolls back
    // and raises.
    void WriteRow(std::u16string_view aComponent, std::u16string_view aName, std::u16string_view aValue);

  private:
    TkrPadlock dbscPadlock;
    std::unique_ptr<TkrSystemDatabase> SystemDatabase;
    std::unique_ptr<TkrsdCursorWrapper> fTable;
};

class TkrDBComponentConfiguration : public TkrBaseComponentConfiguration {
  public:
    TkrDBComponentConfiguration(TkrDBServerConfiguration* aServerConfiguration, std::u16string aComponent);

    void SetValueStream(std::u16string_view aName, os::Stream& aStream) override;
    // A text that is not hexadecimal gives the bytes before the first pair that is not; an odd last
    // character is ignored.
    void GetValueStream(std::u16string_view aName, os::Stream& aStream) override;
    void SetValue(std::u16string_view aName, const os::Variant& aValue) override;
    os::Variant GetValue(std::u16string_view aName, const os::Variant& aDefault) override;

  private:
    TkrDBServerConfiguration* fServerConfiguration;
    std::u16string fComponent;
};

// The settings table's dictionary.
class TkrDataDictionary;
std::unique_ptr<TkrDataDictionary> krNewSystemSettingsDictionary();

}  // namespace kr
