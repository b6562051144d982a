#include "engine/server/server_folder.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/server/name_rules.h"
#include "engine/server/server_engine.h"
#include "engine/server/transaction_manager.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/text.h"

namespace kr {

TkrServerFolder::TkrServerFolder(TkrServerEngine* aServerEngine, std::u16string_view aPath)
    : TkrLockedOptionsExtendableServerObject(nullptr, nullptr), sfServerEngine(aServerEngine), sfPath(aPath) {
    sfInMemOnly = aServerEngine->HasOption(seoInMemOnly) || sfPath.empty() || sfPath.front() == u'#';
    sfReadOnly = !sfInMemOnly && aServerEngine->HasOption(seoReadOnly);
    stTransManager = std::make_unique<TkrServerTransactionMgr>(this);
    std::lock_guard guard(sfServerEngine->seFoldersPadlock);
    sfServerEngine->seFolders.AddObject(sfPath, this);
}

void TkrServerFolder::AfterConstruction() {
    TkrLockedOptionsExtendableServerObject::AfterConstruction();
    sfServerEngine->seFolderCount.fetch_add(1);
    sfLockedIncDone = true;
    sfCheckInactive();
}

void TkrServerFolder::BeforeDestruction() {
    if (sfLockedIncDone) {
        sfServerEngine->seFolderCount.fetch_sub(1);
        sfLockedIncDone = false;
    }
    TkrLockedOptionsExtendableServerObject::BeforeDestruction();
}

TkrServerFolder::~TkrServerFolder() {
    {
        std::lock_guard guard(sfDatabasesPadlock);
        sfRemoveFromInactiveList();
    }
    {
        std::lock_guard guard(sfServerEngine->seFoldersPadlock);
        const int index = sfServerEngine->seFolders.IndexOfObject(this);
        if (index >= 0) sfServerEngine->seFolders.Delete(index);
    }
    // Writes back the next LSN and releases "krTrans.cfg".
    stTransManager.reset();
}

TkrBaseServerEngine* TkrServerFolder::asoGetServerEngine() { return sfServerEngine; }

std::filesystem::path TkrServerFolder::sfTableFile(std::u16string_view aName, std::u16string_view aExtension) const {
    const std::u16string ext = aExtension.empty() ? sfServerEngine->TableExtension() : std::u16string(aExtension);
    return os::PathFromText(sfPath) / os::PathFromText(std::u16string(aName) + u"." + ext);
}

std::u16string TkrServerFolder::sfStripTableExtension(std::u16string_view aName) const {
    const std::u16string ext = u"." + sfServerEngine->TableExtension();
    if (aName.size() > ext.size() && os::CaseFoldCompare(aName.substr(aName.size() - ext.size()), ext) == 0)
        return std::u16string(aName.substr(0, aName.size() - ext.size()));
    return std::u16string(aName);
}

// --- databases and inactivity ---

void TkrServerFolder::sfAddDatabase(TkrAbstractServerObject* aDatabase) {
    std::lock_guard guard(sfDatabasesPadlock);
    sfDatabases.push_back(aDatabase);
    sfCheckInactive();
}

void TkrServerFolder::sfRemoveDatabase(TkrAbstractServerObject* aDatabase) {
    std::lock_guard guard(sfDatabasesPadlock);
    std::erase(sfDatabases, aDatabase);
    sfCheckInactive();
}

int32_t TkrServerFolder::sfDatabaseCount() {
    std::lock_guard guard(sfDatabasesPadlock);
    return static_cast<int32_t>(sfDatabases.size());
}

bool TkrServerFolder::sfIsInactive(bool, bool) {
    {
        std::lock_guard guard(sfDatabasesPadlock);
        if (!sfDatabases.empty()) return false;
    }
    std::lock_guard guard(sfTablesPadlock);
    return sfTables.Count() == 0;
}

void TkrServerFolder::sfCheckInactive() {
    std::lock_guard guard(sfDatabasesPadlock);
    if (sfDatabases.empty() && sfInMemoryCount.load() == 0 && sfIsInactive(false, false))
        sfAddToInactiveList();
    else
        sfRemoveFromInactiveList();
}

void TkrServerFolder::sfAddToInactiveList() {
    std::lock_guard guard(sfServerEngine->seInactiveFoldersPadlock);
    if (Destroying() || sfInServerEngineInactiveFolders) return;
    sfInactiveSince = os::Now();
    sfServerEngineInactiveFoldersPrev = sfServerEngine->seInactiveFoldersTail;
    sfServerEngineInactiveFoldersNext = nullptr;
    if (sfServerEngine->seInactiveFoldersTail != nullptr)
        sfServerEngine->seInactiveFoldersTail->sfServerEngineInactiveFoldersNext = this;
    else
        sfServerEngine->seInactiveFoldersHead = this;
    sfServerEngine->seInactiveFoldersTail = this;
    ++sfServerEngine->seInactiveFoldersCount;
    sfInServerEngineInactiveFolders = true;
}

void TkrServerFolder::sfRemoveFromInactiveList() {
    std::lock_guard guard(sfServerEngine->seInactiveFoldersPadlock);
    if (!sfInServerEngineInactiveFolders) return;
    if (sfServerEngineInactiveFoldersPrev != nullptr)
        sfServerEngineInactiveFoldersPrev->sfServerEngineInactiveFoldersNext = sfServerEngineInactiveFoldersNext;
    else
        sfServerEngine->seInactiveFoldersHead = sfServerEngineInactiveFoldersNext;
    if (sfServerEngineInactiveFoldersNext != nullptr)
        sfServerEngineInactiveFoldersNext->sfServerEngineInactiveFoldersPrev = sfServerEngineInactiveFoldersPrev;
    else
        sfServerEngine->seInactiveFoldersTail = sfServerEngineInactiveFoldersPrev;
    sfServerEngineInactiveFoldersPrev = sfServerEngineInactiveFoldersNext = nullptr;
    --sfServerEngine->seInactiveFoldersCount;
    sfInServerEngineInactiveFolders = false;
}

uint32_t TkrServerFolder::sfCloseInactiveTables() {
    if (!sfTablesPadlock.TryLock()) return DBIERR_LOCKED;
    std::lock_guard guard(sfTablesPadlock, std::adopt_lock);
    if (const uint32_t veto = NotifyExtenders(eaCloseInactiveTables, true)) return veto;
    // Root tables close themselves when their last user goes; nothing is held open here.
    return NotifyExtenders(eaCloseInactiveTables, false);
}

// --- table files ---

uint32_t TkrServerFolder::sfTableExists(std::u16string_view aTableName) {
    const std::u16string name = sfStripTableExtension(aTableName);
    {
        std::lock_guard guard(sfTablesPadlock);
        int index = 0;
        if (sfTables.Find(name, index)) return 0;
    }
    if (sfInMemOnly || name.empty() || krTableNameIsTempGlobal(name) || krTableNameIsTempDatabase(name))
        return DBIERR_OBJNOTFOUND;
    // Table names compare without regard to case, also on a file system that does not.
    return os::FindFileCaseInsensitive(sfTableFile(name)) ? 0 : DBIERR_OBJNOTFOUND;
}

uint32_t TkrServerFolder::sfTableMakeUniqueName(std::u16string_view aBaseName, std::u16string& aTableName) {
    std::lock_guard guard(sfTablesPadlock);
    aTableName = aBaseName;
    for (int32_t n = 1; sfTableExists(aTableName) == 0; ++n) aTableName = std::u16string(aBaseName) + os::IntToStr(n);
    return 0;
}

uint32_t TkrServerFolder::sfTableGetList(os::StringList& aList) {
    os::StringList::UpdateScope update(aList);
    aList.Clear();
    os::StringList names(true, os::dupIgnore, false);
    {
        std::lock_guard guard(sfTablesPadlock);
        for (int i = 0; i < sfTables.Count(); ++i) names.AddObject(sfTables[i], sfTables.Objects(i));
        if (!sfInMemOnly) {
            const std::u16string ext = u"." + sfServerEngine->TableExtension();
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(os::PathFromText(sfPath), error)) {
                std::error_code typeError;
                if (!entry.is_regular_file(typeError)) continue;
                const std::u16string file = os::Utf8ToUtf16(entry.path().filename().string());
                if (file.size() <= ext.size() ||
                    os::CaseFoldCompare(std::u16string_view(file).substr(file.size() - ext.size()), ext) != 0)
                    continue;
                names.Add(file.substr(0, file.size() - ext.size()));
            }
        }
    }
    for (int i = 0; i < names.Count(); ++i) {
        // Database-scoped temporary tables belong to their database's list only.
        if (krTableNameIsTempDatabase(names[i])) continue;
        aList.AddObject(names[i], names.Objects(i));
    }
    return 0;
}

uint32_t TkrServerFolder::sfDeleteTableFiles(std::u16string_view aTableName,
                                             const std::vector<std::u16string>& aExtensions) {
    if (sfReadOnly) return DBIERR_READONLYDB;
    const std::u16string name = sfStripTableExtension(aTableName);
    std::vector<std::u16string> extensions{sfServerEngine->TableExtension()};
    extensions.insert(extensions.end(), aExtensions.begin(), aExtensions.end());
    for (const std::u16string& ext : extensions) {
        const auto actual = os::FindFileCaseInsensitive(sfTableFile(name, ext));
        if (!actual) continue;
        if (::unlink(actual->c_str()) != 0) {
            return EkrBaseException::krSetMessage(
                DBIERR_KR_DELETEFILE, u"DeleteFile (\"" + os::Utf8ToUtf16(actual->string()) + u"\")");
        }
    }
    sfStructureChanged();
    return 0;
}

uint32_t TkrServerFolder::sfRenameTableFiles(std::u16string_view aOldName, std::u16string_view aNewName,
                                             const std::vector<std::u16string>& aExtensions) {
    if (sfReadOnly) return DBIERR_READONLYDB;
    const std::u16string oldName = sfStripTableExtension(aOldName);
    const std::u16string newName = sfStripTableExtension(aNewName);
    if (krCheckValidRootTableName(newName, false, false) != 0) return DBIERR_INVALIDTABLENAME;
    if (sfTableExists(newName) == 0) return DBIERR_TABLEEXISTS;
    std::vector<std::u16string> extensions{sfServerEngine->TableExtension()};
    extensions.insert(extensions.end(), aExtensions.begin(), aExtensions.end());
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> done;
    for (const std::u16string& ext : extensions) {
        const auto from = os::FindFileCaseInsensitive(sfTableFile(oldName, ext));
        const std::filesystem::path to = sfTableFile(newName, ext);
        try {
            if (!from) throw os::EOSError(ENOENT, u"No such file");
            os::RenameFile(*from, to);
            done.emplace_back(*from, to);
        } catch (...) {
            for (auto it = done.rbegin(); it != done.rend(); ++it) {
                std::error_code ignored;
                std::filesystem::rename(it->second, it->first, ignored);
            }
            const std::u16string fromText = os::Utf8ToUtf16(sfTableFile(oldName, ext).string());
            return EkrBaseException::krSetMessage(
                DBIERR_KR_RENAMEFILE,
                u"RenameFile (from \"" + fromText + u"\" to \"" + os::Utf8ToUtf16(to.string()) + u"\")");
        }
    }
    sfStructureChanged();
    return 0;
}

}  // namespace kr
