#pragma once
// Settings of components: the description of one setting (name, default, editor hints), a list of them
// that a component fills in GetConfigSettings, and the two abstract classes of a configuration store
// and of one component's view of it, through which components load and save their values.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/variant.h"

namespace kr::os {
class Stream;
}

namespace kr {

// Which editor the settings page shows and how the value text is read.
enum TkrSettingType : uint8_t {
    krstString = 0,
    krstInteger = 1,
    krstBoolean = 2,
    krstStream = 3,
    krstList = 4,
    krstThreadPriority = 5,
    krstSingleOption = 6,
    krstMultiOption = 7,
    krstAliases = 8,
    krstUsers = 9,
    krstExtended = 10,
    krstPasswordString = 11,
    krstCaption = 12,
    krstMemo = 13,
    krstPasswordMemo = 14,
    krstLogMemo = 15,
    krstHidden = 16,
};

// Identifier routines of an integer setting type: a value of a type with routines is stored by its
// identifier where one names it, and read back from an identifier (ignoring case) or from a number.
// Thread priorities (krstThreadPriority: "IDLE", "LOWEST", ... "TIME_CRITICAL") are registered when the
// foundation starts.
using TkrIntToIdent = bool (*)(int32_t aValue, std::u16string& aIdent);
using TkrIdentToInt = bool (*)(std::u16string_view aIdent, int32_t& aValue);
// Registers (or replaces) the routines of aType.
void krRegisterIntegerConsts(TkrSettingType aType, TkrIdentToInt aIdentToInt, TkrIntToIdent aIntToIdent);
// aValue as settings of aType store it: the identifier when aType has routines that name the value,
// else aValue unchanged.
os::Variant krSettingValueToStored(TkrSettingType aType, const os::Variant& aValue);
// A stored text of aType read back: an identifier of the type becomes its integer; anything else is
// answered unchanged (for the caller's conversion).
os::Variant krSettingValueFromStored(TkrSettingType aType, const os::Variant& aValue);

class TkrBaseSetting {
  public:
    TkrBaseSetting() = default;
    TkrBaseSetting(const TkrBaseSetting&) = default;
    TkrBaseSetting& operator=(const TkrBaseSetting&) = default;
    virtual ~TkrBaseSetting() = default;

    bool EnforceValues() const noexcept { return fEnforceValues; }
    void SetEnforceValues(bool aValue) noexcept { fEnforceValues = aValue; }
    const os::Variant& DefaultValue() const noexcept { return fDefaultValue; }
    void SetDefaultValue(os::Variant aValue) { fDefaultValue = std::move(aValue); }
    const os::Variant& Min() const noexcept { return fMin; }
    void SetMin(os::Variant aValue) { fMin = std::move(aValue); }
    const os::Variant& Max() const noexcept { return fMax; }
    void SetMax(os::Variant aValue) { fMax = std::move(aValue); }
    const std::u16string& ValueList() const noexcept { return fValueList; }
    void SetValueList(std::u16string aValue) { fValueList = std::move(aValue); }
    const std::u16string& PropertyName() const noexcept { return fPropertyName; }
    void SetPropertyName(std::u16string aValue) { fPropertyName = std::move(aValue); }
    const std::u16string& Name() const noexcept { return fName; }
    void SetName(std::u16string aValue) { fName = std::move(aValue); }
    const std::u16string& Hint() const noexcept { return fHint; }
    void SetHint(std::u16string aValue) { fHint = std::move(aValue); }
    TkrSettingType SettingType() const noexcept { return fSettingType; }
    void SetSettingType(TkrSettingType aValue) noexcept { fSettingType = aValue; }
    // The label as set (empty: derived from the name, see GetLabel).
    const std::u16string& Label() const noexcept { return fLabel; }
    void SetLabel(std::u16string aValue) { fLabel = std::move(aValue); }
    bool HideFromGUI() const noexcept { return fHideFromGUI; }
    void SetHideFromGUI(bool aValue) noexcept { fHideFromGUI = aValue; }
    bool NotQueryable() const noexcept { return fNotQueryable; }
    void SetNotQueryable(bool aValue) noexcept { fNotQueryable = aValue; }

    // The label, or the name with a blank before every upper-case letter A to Z after the first
    // character ("EventLogEnabled" -> "Event Log Enabled").
    std::u16string GetLabel() const;

  private:
    bool fEnforceValues = false;
    os::Variant fDefaultValue;
    os::Variant fMin;
    os::Variant fMax;
    std::u16string fValueList;
    std::u16string fPropertyName;
    std::u16string fName;
    std::u16string fHint;
    TkrSettingType fSettingType = krstString;
    std::u16string fLabel;
    bool fHideFromGUI = false;
    bool fNotQueryable = false;
};

class TkrSetting : public TkrBaseSetting {
  public:
    TkrSetting() = default;
    // A setting with its name, default, type and property name (value list empty, not enforced).
    TkrSetting(std::u16string aName, os::Variant aDefault, TkrSettingType aType,
               std::u16string aPropertyName);

    // Copies everything but Min and Max; the label is copied resolved (GetLabel).
    virtual void Assign(const TkrBaseSetting& aSource);
};

// An ordered list of settings.
class TkrBaseSettings {
  public:
    virtual ~TkrBaseSettings() = default;

    virtual TkrBaseSetting& GetSetting(int32_t aIndex) = 0;
    virtual void SetSetting(int32_t aIndex, const TkrBaseSetting& aValue) = 0;
    virtual int32_t GetCount() const = 0;
    // Appends the setting, takes it over and answers it.
    virtual TkrSetting& AddSetting(std::unique_ptr<TkrSetting> aSetting) = 0;
    virtual void RemoveSetting(int32_t aIndex) = 0;

    TkrBaseSetting& Setting(int32_t aIndex) { return GetSetting(aIndex); }
    int32_t Count() const { return GetCount(); }
    // Appends a new setting (see TkrSetting's constructor).
    TkrSetting& Add(std::u16string aName, os::Variant aDefault, TkrSettingType aType,
                    std::u16string aPropertyName);
};

class TkrSettings : public TkrBaseSettings {
  public:
    TkrBaseSetting& GetSetting(int32_t aIndex) override;
    // Copies aValue into the setting held at aIndex.
    void SetSetting(int32_t aIndex, const TkrBaseSetting& aValue) override;
    int32_t GetCount() const override { return static_cast<int32_t>(fList.size()); }
    TkrSetting& AddSetting(std::unique_ptr<TkrSetting> aSetting) override;
    void RemoveSetting(int32_t aIndex) override;

  private:
    size_t CheckIndex(int32_t aIndex) const;

    std::vector<std::unique_ptr<TkrSetting>> fList;
};

class TkrBaseComponentConfiguration;

// A configuration store: one section of values per component.
class TkrBaseServerConfiguration {
  public:
    explicit TkrBaseServerConfiguration(std::u16string aFileName) : fFileName(std::move(aFileName)) {}
    virtual ~TkrBaseServerConfiguration() = default;
    TkrBaseServerConfiguration(const TkrBaseServerConfiguration&) = delete;
    TkrBaseServerConfiguration& operator=(const TkrBaseServerConfiguration&) = delete;

    const std::u16string& FileName() const noexcept { return fFileName; }
    bool ReportErrors() const noexcept { return fReportErrors; }
    void SetReportErrors(bool aValue) noexcept { fReportErrors = aValue; }
    // Lines of configuration problems that components report while they load ("ERROR: ...").
    const std::u16string& Errors() const noexcept { return fConfigErrors; }
    void SetErrors(std::u16string aValue) { fConfigErrors = std::move(aValue); }

    // Writes the descriptions of the component's settings (an empty list erases the component).
    virtual void EnsureComponentConfiguration(std::u16string_view aComponent, TkrBaseSettings& aSettings) = 0;
    // A new view of one component's values; the caller owns it.
    virtual std::unique_ptr<TkrBaseComponentConfiguration> GetComponentConfiguration(
        std::u16string_view aComponent) = 0;
    virtual void Save() = 0;

  private:
    bool fReportErrors = false;
    std::u16string fFileName;
    std::u16string fConfigErrors;
};

// One component's view of a store. The base stores nothing: setters do nothing, GetValueStream leaves
// the stream alone and GetValue answers an empty value.
class TkrBaseComponentConfiguration {
  public:
    explicit TkrBaseComponentConfiguration(TkrBaseServerConfiguration* aConfig) : fConfig(aConfig) {}
    virtual ~TkrBaseComponentConfiguration() = default;
    TkrBaseComponentConfiguration(const TkrBaseComponentConfiguration&) = delete;
    TkrBaseComponentConfiguration& operator=(const TkrBaseComponentConfiguration&) = delete;

    TkrBaseServerConfiguration* Config() const noexcept { return fConfig; }

    virtual void SetValueStream(std::u16string_view aName, os::Stream& aStream) {
        (void)aName;
        (void)aStream;
    }
    virtual void GetValueStream(std::u16string_view aName, os::Stream& aStream) {
        (void)aName;
        (void)aStream;
    }
    virtual void SetValue(std::u16string_view aName, const os::Variant& aValue) {
        (void)aName;
        (void)aValue;
    }
    virtual os::Variant GetValue(std::u16string_view aName, const os::Variant& aDefault) {
        (void)aName;
        (void)aDefault;
        return os::Variant();
    }

    // The value converted for the component (a value that does not convert raises the variant's error).
    std::u16string GetString(std::u16string_view aName, std::u16string_view aDefault);
    int32_t GetInteger(std::u16string_view aName, int32_t aDefault);
    int64_t GetInt64(std::u16string_view aName, int64_t aDefault);
    bool GetBoolean(std::u16string_view aName, bool aDefault);
    // An integer setting of a type with identifier routines (thread priorities): stored by identifier,
    // read from an identifier or a number (anything else raises the variant's conversion error).
    void SetIdentInteger(std::u16string_view aName, TkrSettingType aType, int32_t aValue);
    int32_t GetIdentInteger(std::u16string_view aName, TkrSettingType aType, int32_t aDefault);

  private:
    TkrBaseServerConfiguration* fConfig;
};

}  // namespace kr
