/*
 * Keeps names for database folders and moves them between memory, the configuration text and the
 * settings stream. The base class does both conversions through the virtual Clear, Add and GetList
 * alone, so a derived handler supplies just the storage. Loading empties the handler and adds the
 * entries one by one; saving asks GetList for descriptors, which the receiver must free. The
 * simple handler stores raw item pointers beside the names in a sorted list, so the code that
 * removes an entry also frees its item.
 */
#include "engine/server/alias_handler.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "engine/foundation/errors.h"
#include "engine/foundation/identifiers.h"
#include "engine/foundation/lists.h"
#include "engine/foundation/settings.h"
#include "engine/foundation/typed_values.h"
#include "engine/server/engine_interface.h"
#include "platform/file.h"
#include "platform/text.h"

namespace kr {

// ---- helpers ----

bool krFolderIsWritable(const std::filesystem::path& aFolder) {
    const std::filesystem::path probe = aFolder / "chk.tmp";
    // Creating a file lets the system decide, so read-only mounts count as well as permission
    // bits. O_EXCL means that success always made a new file, and the unlink below therefore
    // removes no one else's.
    const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::unlink(probe.c_str());
    ::close(fd);
    return true;
}

// Asks for the effective user, the one file access is checked against. A user without an entry
// gives return code 0 and a null found, hence both tests. The name points into buffer, which must
// live until it has been converted.
std::u16string krProcessUserName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return {};
    std::u16string name = os::Utf8ToUtf16(found->pw_name);
    if (name.size() > 256) name.resize(256);
    return name;
}

// Turns an exception into false so that callers such as Add can answer an error code.
bool krForceFolder(std::u16string_view aPath) {
    try {
        os::ForceDirectories(os::PathFromText(aPath));
        return true;
    } catch (...) {
        return false;
    }
}

// ---- TkrBaseAliasHandler ----

bool TkrBaseAliasHandler::IsAlias(std::u16string_view aAlias) {
    std::u16string path;
    // The path is thrown away; a code other than 0 counts as "not an alias".
    return GetPath(aAlias, path) == 0;
}

void TkrBaseAliasHandler::GetConfigSettings(TkrBaseSettings& aSettings) {
    TkrComponent::GetConfigSettings(aSettings);
    aSettings.Add(u"Aliases", os::Variant(u""), krstAliases, u"Aliases");
}

// Aliases A for /a and B for /b give "A=/a;B=/b;".
std::u16string TkrBaseAliasHandler::AliasesText() {
    TkrList list;
    GetList(list);
    std::u16string text;
    for (int32_t i = 0; i < list.Count(); ++i) {
        // The list holds plain pointers, so each descriptor is taken over here and freed at the
        // end of its round.
        std::unique_ptr<TkrAliasDescriptor> item(static_cast<TkrAliasDescriptor*>(list.Items(i)));
        text += item->adAlias + u"=" + item->adPath + u";";
    }
    return text;
}

std::u16string TkrBaseAliasHandler::LoadAliasesText(std::u16string_view aText) {
    std::u16string text(aText);
    // With ";" turned into line breaks the string list can split the text: "A=/a;B=/b" becomes the
    // lines "A=/a" and "B=/b", each then read as name and value.
    for (char16_t& c : text) {
        if (c == u';') c = u'\n';
    }
    os::StringList lines;
    lines.SetText(text);
    Clear();
    std::u16string errors;
    for (int i = 0; i < lines.Count(); ++i) {
        const std::u16string& line = lines[i];
        // A line without "=" has an empty name (and so is reported as invalid).
        const std::u16string name(lines.Names(i));
        const std::u16string value(lines.ValueFromIndex(i));
        (void)line;
        if (krCheckValidIdent(name, DBIERR_INVALIDALIASNAME, false, false) != 0) {
            errors += u"ERROR: AliasName \"" + name +
                      u"\" is not valid. Alias has not been activated in the server engine.\r\n";
            continue;
        }
        // The folder checks only warn. The alias is added all the same, since its folder may turn
        // up later.
        if (!value.empty() && value.front() != u'#' && !os::DirectoryExists(os::PathFromText(value)))
            errors += u"WARNING: Database folder for \"" + name + u"\" does not exist: \"" + value + u"\r\n";
        if (!krFolderIsWritable(os::PathFromText(value)))
            errors += u"WARNING: Database folder " + value + u" is not writable by user: " +
                      krProcessUserName() + u"\r\n";
        // Loading passes false for aEnforce, so it creates no folders.
        Add(name, value, false);
    }
    return errors;
}

void TkrBaseAliasHandler::LoadConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrComponent::LoadConfig(aConfig);
    const std::u16string errors = LoadAliasesText(aConfig.GetString(u"Aliases", u""));
    // The lines are appended so that problems noted earlier stay in the text. Without a server
    // configuration there is nowhere to put them and they are dropped.
    if (!errors.empty() && aConfig.Config() != nullptr)
        aConfig.Config()->SetErrors(aConfig.Config()->Errors() + errors);
}

void TkrBaseAliasHandler::SaveConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrComponent::SaveConfig(aConfig);
    aConfig.SetValue(u"Aliases", os::Variant(AliasesText()));
}

// The reads mirror SaveSettingsToStream: inherited settings, version, then name and path pairs up
// to the end of the list. A change to one side needs the same change to the other.
void TkrBaseAliasHandler::LoadSettingsFromStream(TkrReader& aReader) {
    TkrComponent::LoadSettingsFromStream(aReader);
    Clear();
    if (aReader.ReadInteger() != 1) krcError(DBIERR_KR_INCOMPATSTREAM);
    aReader.ReadListBegin();
    while (!aReader.EndOfList()) {
        const std::u16string name = aReader.ReadString();
        const std::u16string path = aReader.ReadString();
        Add(name, path, false);
    }
    aReader.ReadListEnd();
}

void TkrBaseAliasHandler::SaveSettingsToStream(TkrWriter& aWriter) {
    TkrComponent::SaveSettingsToStream(aWriter);
    aWriter.WriteInteger(int32_t{1});
    TkrList list;
    GetList(list);
    // Takes over all descriptors before the first of them is written, so they are freed even if
    // the writer throws midway.
    std::vector<std::unique_ptr<TkrAliasDescriptor>> items;
    for (int32_t i = 0; i < list.Count(); ++i)
        items.emplace_back(static_cast<TkrAliasDescriptor*>(list.Items(i)));
    aWriter.WriteListBegin();
    // The pairs go out from last to first. A handler that sorts on Add, like the simple one, ends
    // up with the same list after loading.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        aWriter.WriteString((*it)->adAlias);
        aWriter.WriteString((*it)->adPath);
    }
    aWriter.WriteListEnd();
}

// ---- TkrSimpleAliasHandler ----

TkrSimpleAliasHandler::TkrSimpleAliasHandler(os::Component* aOwner) : TkrBaseAliasHandler(aOwner) {}

TkrSimpleAliasHandler::~TkrSimpleAliasHandler() { Clear(); }

void TkrSimpleAliasHandler::Clear() {
    // Runs from the end, so that a deletion does not shift the entries still to be visited.
    for (int i = sahList.Count() - 1; i >= 0; --i) {
        std::unique_ptr<TkrAliasItem> item(Item(i));
        sahList.Delete(i);
    }
}

uint32_t TkrSimpleAliasHandler::Add(std::u16string_view aAlias, std::u16string_view aPath, bool aEnforce) {
    std::lock_guard guard(sahPadlock);
    int index = 0;
    // The name is checked before the folder is made, so a refused duplicate leaves no new folder
    // behind.
    if (sahList.Find(aAlias, index)) return DBIERR_NAMENOTUNIQUE;
    if (aEnforce && !krForceFolder(aPath)) return DBIERR_DIRNOACCESS;
    auto item = std::make_unique<TkrAliasItem>(TkrAliasItem{std::u16string(aPath)});
    // The item stays owned by the local pointer until the list has accepted it; if AddObject
    // throws, it is freed.
    sahList.AddObject(std::u16string(aAlias), item.get());
    item.release();
    return 0;
}

uint32_t TkrSimpleAliasHandler::Delete(std::u16string_view aAlias) {
    std::lock_guard guard(sahPadlock);
    int index = 0;
    if (!sahList.Find(aAlias, index)) return DBIERR_UNKNOWNDB;
    // The item must be fetched before the entry goes, as the index means another alias or none
    // afterwards.
    std::unique_ptr<TkrAliasItem> item(Item(index));
    sahList.Delete(index);
    return 0;
}

uint32_t TkrSimpleAliasHandler::GetPath(std::u16string_view aAlias, std::u16string& aPath) {
    std::lock_guard guard(sahPadlock);
    int index = 0;
    if (!sahList.Find(aAlias, index)) return DBIERR_UNKNOWNDB;
    aPath = Item(index)->aiPath;
    return 0;
}

// Names and paths are copied under the lock, so the descriptors stay usable when an alias is
// changed or deleted later.
uint32_t TkrSimpleAliasHandler::GetList(TkrList& aList) {
    std::lock_guard guard(sahPadlock);
    for (int i = 0; i < sahList.Count(); ++i) {
        auto descriptor = std::make_unique<TkrAliasDescriptor>();
        descriptor->adAlias = sahList[i];
        descriptor->adPath = Item(i)->aiPath;
        aList.Add(descriptor.get());
        descriptor.release();
    }
    return 0;
}

// A rename is a deletion followed by an addition, because the list is sorted by name. Modify("A",
// "B", "", false) with A at /a first fetches /a, finds B free, deletes A and adds B with /a.
uint32_t TkrSimpleAliasHandler::Modify(std::u16string_view aAlias, std::u16string_view aNewName,
                                       std::u16string_view aNewPath, bool aEnforce) {
    std::lock_guard guard(sahPadlock);
    std::u16string path(aNewPath);
    if (path.empty()) {
        if (const uint32_t result = GetPath(aAlias, path)) return result;
    }
    int index = 0;
    if (!aNewName.empty() && aNewName != aAlias) {
        // Tested before the deletion, so a name already taken leaves the old alias in place.
        if (sahList.Find(aNewName, index)) return DBIERR_NAMENOTUNIQUE;
        const uint32_t result = Delete(aAlias);
        if (result != 0) return result;
        return Add(aNewName, path, aEnforce);
    }
    if (!sahList.Find(aAlias, index)) return DBIERR_UNKNOWNDB;
    if (aEnforce && !krForceFolder(path)) return DBIERR_DIRNOACCESS;
    // With the name unchanged the sort position stays valid, and the path can be replaced in
    // place.
    Item(index)->aiPath = path;
    return 0;
}

}  // namespace kr
