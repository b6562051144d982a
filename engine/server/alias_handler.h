#pragma once
// Alias handlers: names for database folders. The local engine owns one handler; sessions reach it to
// maintain aliases and to resolve the alias of a database open. TkrBaseAliasHandler defines the
// operations and keeps the aliases in the component configuration ("Aliases": "name=path;" per alias,
// in list order, so the text ends with ";"; when reading, ";" and line breaks both separate entries) and
// in the settings stream (version 1, then the name/path pairs as a list). TkrSimpleAliasHandler keeps
// them in memory, sorted by name without regard to case, duplicates refused.
//
// Codes: 10009 a name already present (any case), 10014 an unknown alias, 9219 a folder that was to be
// created (aEnforce) and could not be. Every operation of the simple handler excludes every other; the
// lock is re-entrant, which Modify relies on.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/component.h"
#include "engine/foundation/padlock.h"
#include "platform/string_list.h"

namespace kr {

class TkrList;

// The operation the alias handler broadcasts after an alias was added, deleted or modified.
constexpr TkrNotifyOp krn_AliasesChanged = static_cast<TkrNotifyOp>(8);

class TkrBaseAliasHandler : public TkrComponent {
    KR_OS_CLASS(TkrBaseAliasHandler, TkrComponent)

  public:
    using TkrComponent::TkrComponent;

    virtual void Clear() = 0;
    // aEnforce: the folder (with its missing parents) is created when it does not exist.
    virtual uint32_t Add(std::u16string_view aAlias, std::u16string_view aPath, bool aEnforce) = 0;
    virtual uint32_t Delete(std::u16string_view aAlias) = 0;
    // An empty new name or new path keeps the old value.
    virtual uint32_t Modify(std::u16string_view aAlias, std::u16string_view aNewName,
                            std::u16string_view aNewPath, bool aEnforce) = 0;
    // Appends one new TkrAliasDescriptor per alias (owned by the list's owner).
    virtual uint32_t GetList(TkrList& aList) = 0;
    virtual uint32_t GetPath(std::u16string_view aAlias, std::u16string& aPath) = 0;
    bool IsAlias(std::u16string_view aAlias);

    // The setting "Aliases" (setting type aliases).
    void GetConfigSettings(TkrBaseSettings& aSettings) override;
    // Replaces the aliases by the configuration text; invalid names, missing and unwritable folders are
    // reported as lines of the server configuration's error text (invalid names are dropped).
    void LoadConfig(TkrBaseComponentConfiguration& aConfig) override;
    void SaveConfig(TkrBaseComponentConfiguration& aConfig) override;
    void LoadSettingsFromStream(TkrReader& aReader) override;
    void SaveSettingsToStream(TkrWriter& aWriter) override;

    // The configuration text of the aliases ("name=path;" each).
    std::u16string AliasesText();
    // Loads a configuration text; answers the problem lines (each ending with CR LF).
    std::u16string LoadAliasesText(std::u16string_view aText);
};

class TkrSimpleAliasHandler : public TkrBaseAliasHandler {
    KR_OS_CLASS(TkrSimpleAliasHandler, TkrBaseAliasHandler)

  public:
    explicit TkrSimpleAliasHandler(os::Component* aOwner);
    ~TkrSimpleAliasHandler() override;

    void Clear() override;
    uint32_t Add(std::u16string_view aAlias, std::u16string_view aPath, bool aEnforce) override;
    uint32_t Delete(std::u16string_view aAlias) override;
    uint32_t Modify(std::u16string_view aAlias, std::u16string_view aNewName, std::u16string_view aNewPath,
                    bool aEnforce) override;
    uint32_t GetList(TkrList& aList) override;
    uint32_t GetPath(std::u16string_view aAlias, std::u16string& aPath) override;

  private:
    struct TkrAliasItem {
        std::u16string aiPath;
    };
    TkrAliasItem* Item(int aIndex) const { return sahList.ObjectAs<TkrAliasItem>(aIndex); }

    TkrPadlock sahPadlock;
    os::StringList sahList{true, os::dupError, false};
};

// Whether a new file can be made in the folder: creates "chk.tmp" exclusively there and removes it (a
// folder that already holds such a file counts as not writable).
bool krFolderIsWritable(const std::filesystem::path& aFolder);
// The user name of the process (empty when it cannot be read).
std::u16string krProcessUserName();
// Creates the folder with its missing parents; false when that fails.
bool krForceFolder(std::u16string_view aPath);

}  // namespace kr
