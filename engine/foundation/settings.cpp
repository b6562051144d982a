/*
 * Converts setting values between integers and identifiers, keeps the list that describes a
 * component's settings, and gives typed access to stored values. The conversions share one
 * process-wide table of routine pairs indexed by setting type; the identifier accessors at the end
 * pass through it on the way to SetValue and from GetValue. The typed getters hand their default
 * to the virtual GetValue and convert whatever it answers, so applying the default is the store's
 * job.
 */
#include "engine/foundation/settings.h"

#include <array>
#include <atomic>

#include "engine/foundation/threads.h"
#include "platform/exceptions.h"
#include "platform/string_list.h"

namespace kr {

namespace {

// Each conversion loads just one of the two pointers, so they can be replaced separately while
// other threads convert.
struct TkrIntegerConsts {
    std::atomic<TkrIdentToInt> identToInt{nullptr};
    std::atomic<TkrIntToIdent> intToIdent{nullptr};
};

// One entry per setting type; the foundation's own routines are there from the start.
std::array<TkrIntegerConsts, krstHidden + 1>& IntegerConsts() {
    struct Table {
        std::array<TkrIntegerConsts, krstHidden + 1> entries;
        Table() {
            entries[krstThreadPriority].identToInt.store(IdentToThreadPriority);
            entries[krstThreadPriority].intToIdent.store(ThreadPriorityToIdent);
        }
    };
    // Built on the first call, so even a registration made during static initialisation finds the
    // thread priority routines in place and may replace them.
    static Table table;
    return table.entries;
}

TkrIntegerConsts* IntegerConstsOf(TkrSettingType aType) {
    // krstHidden must stay the highest type: it sizes the table (17 entries, 0 to 16), and a cast
    // value such as 17 gets nullptr here.
    if (aType > krstHidden) return nullptr;
    return &IntegerConsts()[aType];
}

}  // namespace

void krRegisterIntegerConsts(TkrSettingType aType, TkrIdentToInt aIdentToInt, TkrIntToIdent aIntToIdent) {
    TkrIntegerConsts* consts = IntegerConstsOf(aType);
    if (consts == nullptr) return;
    consts->identToInt.store(aIdentToInt);
    consts->intToIdent.store(aIntToIdent);
}

os::Variant krSettingValueToStored(TkrSettingType aType, const os::Variant& aValue) {
    TkrIntegerConsts* consts = IntegerConstsOf(aType);
    const TkrIntToIdent toIdent = consts != nullptr ? consts->intToIdent.load() : nullptr;
    if (toIdent == nullptr || !aValue.IsOrdinal()) return aValue;
    std::u16string ident;
    // A number without an identifier stays a number, so it is not lost and GetIdentInteger can
    // still read it.
    if (!toIdent(aValue.AsInt32(), ident)) return aValue;
    return os::Variant(ident);
}

os::Variant krSettingValueFromStored(TkrSettingType aType, const os::Variant& aValue) {
    TkrIntegerConsts* consts = IntegerConstsOf(aType);
    const TkrIdentToInt toInt = consts != nullptr ? consts->identToInt.load() : nullptr;
    if (toInt == nullptr || !aValue.IsString()) return aValue;
    int32_t value = 0;
    if (!toInt(os::VarToStr(aValue), value)) return aValue;
    return os::Variant(value);
}

std::u16string TkrBaseSetting::GetLabel() const {
    if (!fLabel.empty()) return fLabel;
    std::u16string label;
    label.reserve(fName.size() + fName.size() / 2);
    for (size_t i = 0; i < fName.size(); ++i) {
        // Each capital counts by itself, so "UseSSL" becomes "Use S S L".
        if (i > 0 && fName[i] >= u'A' && fName[i] <= u'Z') label += u' ';
        label += fName[i];
    }
    return label;
}

TkrSetting::TkrSetting(std::u16string aName, os::Variant aDefault, TkrSettingType aType,
                       std::u16string aPropertyName) {
    SetName(std::move(aName));
    SetDefaultValue(std::move(aDefault));
    SetSettingType(aType);
    SetPropertyName(std::move(aPropertyName));
}

void TkrSetting::Assign(const TkrBaseSetting& aSource) {
    SetEnforceValues(aSource.EnforceValues());
    SetDefaultValue(aSource.DefaultValue());
    SetValueList(aSource.ValueList());
    SetPropertyName(aSource.PropertyName());
    SetName(aSource.Name());
    SetHint(aSource.Hint());
    SetSettingType(aSource.SettingType());
    // From here on the copy has a label of its own: a later SetName no longer changes what its
    // GetLabel answers.
    SetLabel(aSource.GetLabel());
    SetHideFromGUI(aSource.HideFromGUI());
    SetNotQueryable(aSource.NotQueryable());
}

TkrSetting& TkrBaseSettings::Add(std::u16string aName, os::Variant aDefault, TkrSettingType aType,
                                 std::u16string aPropertyName) {
    return AddSetting(
        std::make_unique<TkrSetting>(std::move(aName), std::move(aDefault), aType, std::move(aPropertyName)));
}

size_t TkrSettings::CheckIndex(int32_t aIndex) const {
    // Negative values must be refused before the cast, which would turn -1 into a huge index. With
    // three settings, 0 to 2 pass; an empty list refuses everything.
    if (aIndex < 0 || aIndex >= GetCount()) throw os::EListError(os::detail::ListIndexMessage(aIndex));
    return static_cast<size_t>(aIndex);
}

TkrBaseSetting& TkrSettings::GetSetting(int32_t aIndex) { return *fList[CheckIndex(aIndex)]; }

void TkrSettings::SetSetting(int32_t aIndex, const TkrBaseSetting& aValue) {
    // The held object stays and only its fields change, so references to it remain valid, and its
    // Min and Max survive.
    fList[CheckIndex(aIndex)]->Assign(aValue);
}

TkrSetting& TkrSettings::AddSetting(std::unique_ptr<TkrSetting> aSetting) {
    // The list holds pointers, so references answered earlier survive when the vector grows.
    fList.push_back(std::move(aSetting));
    return *fList.back();
}

// Destroys the setting, which ends references to it, and moves later ones down one index; when
// removing several, go from the back.
void TkrSettings::RemoveSetting(int32_t aIndex) { fList.erase(fList.begin() + CheckIndex(aIndex)); }

std::u16string TkrBaseComponentConfiguration::GetString(std::u16string_view aName,
                                                        std::u16string_view aDefault) {
    return os::VarToStr(GetValue(aName, os::Variant(aDefault)));
}

int32_t TkrBaseComponentConfiguration::GetInteger(std::u16string_view aName, int32_t aDefault) {
    return GetValue(aName, os::Variant(aDefault)).AsInt32();
}

int64_t TkrBaseComponentConfiguration::GetInt64(std::u16string_view aName, int64_t aDefault) {
    return GetValue(aName, os::Variant::FromInt64(aDefault)).AsInt64();
}

bool TkrBaseComponentConfiguration::GetBoolean(std::u16string_view aName, bool aDefault) {
    return GetValue(aName, os::Variant(aDefault)).AsBoolean();
}

void TkrBaseComponentConfiguration::SetIdentInteger(std::u16string_view aName, TkrSettingType aType,
                                                    int32_t aValue) {
    SetValue(aName, krSettingValueToStored(aType, os::Variant(aValue)));
}

int32_t TkrBaseComponentConfiguration::GetIdentInteger(std::u16string_view aName, TkrSettingType aType,
                                                       int32_t aDefault) {
    // An integer default that GetValue hands back is not a string, so it passes the conversion
    // untouched.
    return krSettingValueFromStored(aType, GetValue(aName, os::Variant(aDefault))).AsInt32();
}

}  // namespace kr
