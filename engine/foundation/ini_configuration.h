#pragma once
// The configuration store that keeps every component's settings in an INI file. One section per
// component holds the descriptions of its settings and their values:
//
//   Settings=<count>
//   Setting<i>=<name>                      for i = 0 .. count - 1, each followed by
//   <name>_Default, <name>_ValueList, <name>_PropertyName, <name>_Hint, <name>_Label,
//   <name>_SettingType (ordinal), <name>_EnforceValues ("1"/"0")
//   <name>_Value=<value>                   written by the component's SaveConfig
//
// Values are the variants' text ("True"/"False" for Booleans); streams are two upper-case hexadecimal
// digits per byte. The whole file stays in memory until Save (or Flush) writes it.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/ini_file.h"
#include "engine/foundation/settings.h"

namespace kr {

// Stands for "no value" in a store.
inline constexpr std::u16string_view krNoValueMarker = u"$$oxgr";

class TkrINIServerConfiguration : public TkrBaseServerConfiguration {
  public:
    // Opens the INI file of that name (a missing file is an empty store).
    explicit TkrINIServerConfiguration(std::u16string aFileName);

    // An empty list erases the section with its values; otherwise writes Settings, and for each setting
    // Setting<i> and its seven description keys. Stored values are left alone.
    void EnsureComponentConfiguration(std::u16string_view aComponent, TkrBaseSettings& aSettings) override;
    std::unique_ptr<TkrBaseComponentConfiguration> GetComponentConfiguration(
        std::u16string_view aComponent) override;
    void Save() override { Flush(); }
    void Flush() { fInifile.UpdateFile(); }

    TkrIniFile& IniFile() noexcept { return fInifile; }

  private:
    TkrIniFile fInifile;
};

class TkrINIComponentConfiguration : public TkrBaseComponentConfiguration {
  public:
    TkrINIComponentConfiguration(TkrINIServerConfiguration* aServerConfiguration, std::u16string aComponent);

    // Writes <name>_Value.
    void SetValue(std::u16string_view aName, const os::Variant& aValue) override;
    // <name>_Value, else <name>_Default, else aDefault ("$$oxgr" counts as missing); "TRUE" and "FALSE"
    // in any case read as "1" and "0". A found value is answered as a string.
    os::Variant GetValue(std::u16string_view aName, const os::Variant& aDefault) override;
    // The stream's bytes (all of them, from position 0) as hexadecimal text.
    void SetValueStream(std::u16string_view aName, os::Stream& aStream) override;
    // Empties the stream and writes the decoded bytes from position 0. Text that is not hexadecimal
    // (an odd length or another character) raises EConvertError and leaves the stream empty.
    void GetValueStream(std::u16string_view aName, os::Stream& aStream) override;

  private:
    TkrINIServerConfiguration* fServerConfiguration;
    std::u16string fComponent;
};

}  // namespace kr
