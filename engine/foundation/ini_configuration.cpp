#include "engine/foundation/ini_configuration.h"

#include <vector>

#include "platform/exceptions.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/guid.h"
#include "platform/stream.h"
#include "platform/string_list.h"

namespace kr {

namespace {

std::u16string Key(std::u16string_view aName, std::u16string_view aSuffix) {
    std::u16string key(aName);
    key += aSuffix;
    return key;
}

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

}  // namespace

TkrINIServerConfiguration::TkrINIServerConfiguration(std::u16string aFileName)
    : TkrBaseServerConfiguration(aFileName), fInifile(os::PathFromText(aFileName)) {}

void TkrINIServerConfiguration::EnsureComponentConfiguration(std::u16string_view aComponent,
                                                             TkrBaseSettings& aSettings) {
    if (aSettings.Count() == 0) {
        fInifile.EraseSection(aComponent);
        return;
    }
    fInifile.WriteString(aComponent, u"Settings", os::IntToStr(aSettings.Count()));
    for (int32_t i = 0; i < aSettings.Count(); ++i) {
        const TkrBaseSetting& setting = aSettings.Setting(i);
        const std::u16string& name = setting.Name();
        fInifile.WriteString(aComponent, u"Setting" + os::IntToStr(i), name);
        fInifile.WriteString(
            aComponent, Key(name, u"_Default"),
            os::VarToStr(krSettingValueToStored(setting.SettingType(), setting.DefaultValue())));
        fInifile.WriteString(aComponent, Key(name, u"_ValueList"), setting.ValueList());
        fInifile.WriteString(aComponent, Key(name, u"_PropertyName"), setting.PropertyName());
        fInifile.WriteString(aComponent, Key(name, u"_Hint"), setting.Hint());
        fInifile.WriteString(aComponent, Key(name, u"_Label"), setting.GetLabel());
        fInifile.WriteString(aComponent, Key(name, u"_SettingType"), os::IntToStr(setting.SettingType()));
        fInifile.WriteString(aComponent, Key(name, u"_EnforceValues"), setting.EnforceValues() ? u"1" : u"0");
    }
}

std::unique_ptr<TkrBaseComponentConfiguration> TkrINIServerConfiguration::GetComponentConfiguration(
    std::u16string_view aComponent) {
    return std::make_unique<TkrINIComponentConfiguration>(this, std::u16string(aComponent));
}

TkrINIComponentConfiguration::TkrINIComponentConfiguration(TkrINIServerConfiguration* aServerConfiguration,
                                                           std::u16string aComponent)
    : TkrBaseComponentConfiguration(aServerConfiguration),
      fServerConfiguration(aServerConfiguration),
      fComponent(std::move(aComponent)) {}

void TkrINIComponentConfiguration::SetValue(std::u16string_view aName, const os::Variant& aValue) {
    fServerConfiguration->IniFile().WriteString(fComponent, Key(aName, u"_Value"), os::VarToStr(aValue));
}

os::Variant TkrINIComponentConfiguration::GetValue(std::u16string_view aName, const os::Variant& aDefault) {
    if (fComponent.empty()) return aDefault;
    const TkrIniFile& ini = fServerConfiguration->IniFile();
    const std::u16string fallback = ini.ReadString(fComponent, Key(aName, u"_Default"), krNoValueMarker);
    std::u16string value = ini.ReadString(fComponent, Key(aName, u"_Value"), fallback);
    if (os::CaseFoldEquals(value, u"FALSE"))
        value = u"0";
    else if (os::CaseFoldEquals(value, u"TRUE"))
        value = u"1";
    if (value == krNoValueMarker) return aDefault;
    return os::Variant(std::move(value));
}

void TkrINIComponentConfiguration::SetValueStream(std::u16string_view aName, os::Stream& aStream) {
    const int64_t size = aStream.Size();
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    aStream.SetPosition(0);
    aStream.ReadBuffer(bytes.data(), size);
    std::u16string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 0x0F];
    }
    SetValue(aName, os::Variant(std::move(text)));
}

void TkrINIComponentConfiguration::GetValueStream(std::u16string_view aName, os::Stream& aStream) {
    aStream.SetSize(0);
    aStream.SetPosition(0);
    const std::u16string text = os::VarToStr(GetValue(aName, os::Variant(std::u16string())));
    if (text.empty()) return;
    std::vector<uint8_t> bytes(text.size() / 2);
    bool valid = text.size() % 2 == 0;
    for (size_t i = 0; valid && i < bytes.size(); ++i) {
        const int high = os::detail::HexDigitValue(text[2 * i]);
        const int low = os::detail::HexDigitValue(text[2 * i + 1]);
        valid = high >= 0 && low >= 0;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    if (!valid) throw os::EConvertError(os::Format(u"'%s' is not a valid hexadecimal stream value", {text}));
    aStream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

}  // namespace kr
