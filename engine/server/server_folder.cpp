/*
 * Manages one folder of a server engine: the databases opened on it, the root tables held open in
 * it, and the building, deleting, emptying and renaming of tables. Table operations share the
 * sfTables list under sfTablesPadlock and call each other while holding it, so that padlock must
 * be recursive; sfDatabasesPadlock is re-entered as well. An operation on a table first looks for
 * it among the open ones and has to free it before its files are touched. Emptying goes through
 * building, which deletes the old table and then creates the new one. Results are codes with 0 for
 * success, and extenders can veto an operation before it starts. A folder without databases and
 * with only inactive tables waits on the engine's inactive list.
 */
#include "engine/server/server_folder.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/file_descriptor.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/home_folder.h"
#include "engine/server/name_rules.h"
#include "engine/server/root_table.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_transaction.h"
#include "engine/server/transaction_manager.h"
#include "engine/storage/journal.h"
#include "engine/storage/named_streams.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/text.h"

namespace kr {

// The folder enters the engine's list as the last step, when its flags and transaction manager are
// set, because other threads can find it there as soon as the padlock is released.
TkrServerFolder::TkrServerFolder(TkrServerEngine* aServerEngine, std::u16string_view aPath)
    : TkrLockedOptionsExtendableServerObject(nullptr, nullptr),
      sfServerEngine(aServerEngine),
      sfPath(aPath),
      sfFilePath(os::PathFromText(sfPath)) {
    // An empty path or one that starts with '#' means memory only, whatever the engine's options
    // say. For "#work" with seoReadOnly set, sfInMemOnly becomes true and sfReadOnly false, since
    // read-only applies just to folders on disk.
    sfInMemOnly = aServerEngine->HasOption(seoInMemOnly) || sfPath.empty() || sfPath.front() == u'#';
    sfReadOnly = !sfInMemOnly && aServerEngine->HasOption(seoReadOnly);
    stTransManager = std::make_unique<TkrServerTransactionMgr>(this);
    // The engine of this process that took the folder first has checked its journals; another engine
    // must not take the journals of that one's running commits for left-overs.
    if (stTransManager->stmSharesHold()) sfJournalChecked = true;
    std::lock_guard guard(sfServerEngine->seFoldersPadlock);
    sfServerEngine->seFolders.AddObject(sfPath, this);
}

void TkrServerFolder::AfterConstruction() {
    TkrLockedOptionsExtendableServerObject::AfterConstruction();
    sfServerEngine->seFolderCount.fetch_add(1);
    // Records that the engine's count includes this folder, so that BeforeDestruction takes back
    // the increment once, and not at all if this method was never reached.
    sfLockedIncDone = true;
    // A new folder has no database yet, so it can go on the inactive list at once; sfAddDatabase
    // takes it off again.
    sfCheckInactive();
}

void TkrServerFolder::BeforeDestruction() {
    if (sfLockedIncDone) {
        sfServerEngine->seFolderCount.fetch_sub(1);
        sfLockedIncDone = false;
    }
    TkrLockedOptionsExtendableServerObject::BeforeDestruction();
}

// The order matters. The folder first leaves the two engine lists, so that it can't be found there
// any more, then frees its tables, and gives up the transaction manager last, after the tables
// that belong to it are gone.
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
    {
        std::lock_guard guard(sfTablesPadlock);
        // Runs from the end and reads the count afresh in each round, because freeing a table can
        // shorten the list. An exception from one table is converted and dropped so that the
        // others are still freed.
        while (sfTables.Count() > 0) {
            auto* table = sfTables.ObjectAs<TkrServerRootTable>(sfTables.Count() - 1);
            try {
                table->Free();
            } catch (...) {
                asoConvertException(std::current_exception());
            }
            // A table that could not leave the list would make this loop for ever.
            const int index = sfTables.IndexOfObject(table);
            // After Free the pointer serves only as a value to search for; the table behind it
            // must not be used.
            if (index >= 0) sfTables.Delete(index);
        }
    }
    // Writes back the next LSN and releases "krTrans.cfg".
    stTransManager.reset();
}

TkrBaseServerEngine* TkrServerFolder::asoGetServerEngine() { return sfServerEngine; }

// Builds the path of one table file; an empty extension stands for the engine's table extension.
// With folder "/data", name "sub\orders" and extension "abc" the result is "/data/sub/orders.abc",
// while the name "/tmp/orders" gives "/tmp/orders.abc" and leaves the folder out.
std::filesystem::path TkrServerFolder::sfTableFile(std::u16string_view aName,
                                                   std::u16string_view aExtension) const {
    const std::u16string_view ext =
        aExtension.empty() ? std::u16string_view(sfServerEngine->TableExtension()) : aExtension;
    // A rooted name stands for itself; any other joins the folder, with one separator between. The name
    // and extension are converted onto the end of one buffer, a backslash taken for a separator.
    const bool rooted = !aName.empty() && (aName.front() == u'/' || aName.front() == u'\\');
    const std::string& folder = sfFilePath.native();
    std::string path;
    // One UTF-16 unit takes at most three bytes in UTF-8, so this is an upper bound and the
    // appends need no second allocation. A name of 6 units with an extension of 3 reserves 3 * (6
    // + 1 + 3) = 30 bytes besides the folder.
    path.reserve((rooted ? 0 : folder.size() + 1) + 3 * (aName.size() + 1 + ext.size()));
    if (!rooted) {
        path = folder;
        if (!path.empty() && path.back() != '/') path += '/';
    }
    // Marks where the table's own part begins, so that the replacement below leaves a backslash in
    // the folder's path alone.
    const size_t start = path.size();
    path += os::Utf16ToUtf8(aName);
    path += '.';
    path += os::Utf16ToUtf8(ext);
    std::replace(path.begin() + static_cast<std::ptrdiff_t>(start), path.end(), '\\', '/');
    return std::filesystem::path(std::move(path));
}

// Lets callers pass a name with or without the table extension, in any case of letters. If the
// extension is "abc", both "orders" and "orders.ABC" give "orders". A name that is nothing but
// ".abc" stays whole, because the size must be greater than that of the extension and the result
// is never emptied.
std::u16string TkrServerFolder::sfStripTableExtension(std::u16string_view aName) const {
    const std::u16string ext = u"." + sfServerEngine->TableExtension();
    if (aName.size() > ext.size() && os::CaseFoldCompare(aName.substr(aName.size() - ext.size()), ext) == 0)
        return std::u16string(aName.substr(0, aName.size() - ext.size()));
    return std::u16string(aName);
}

// --- databases and inactivity ---

void TkrServerFolder::sfAddDatabase(TkrAbstractServerObject* aDatabase, std::u16string_view aAlias) {
    std::lock_guard guard(sfDatabasesPadlock);
    // The database is entered before the journal check and taken out again if the check throws, so
    // a failed open leaves no pointer behind. The padlock stays held throughout, which makes a
    // second database wait until the check is done.
    sfDatabases.push_back(aDatabase);
    if (!sfJournalChecked && !sfInMemOnly && !sfReadOnly) {
        krRegisterJournalClasses();
        if (const TkrJournalEngineClass* journal = krFindJournalClass(sfServerEngine->JournalEngineClass())) {
            try {
                journal->Check(aAlias, os::PathFromText(sfPath));
            } catch (...) {
                std::erase(sfDatabases, aDatabase);
                throw;
            }
        }
        // Set only after the check has returned, so that after an exception the next database
        // tries again. In-memory and read-only folders never get here.
        sfJournalChecked = true;
    }
    sfCheckInactive();
}

void TkrServerFolder::sfRemoveDatabase(TkrAbstractServerObject* aDatabase) {
    std::lock_guard guard(sfDatabasesPadlock);
    std::erase(sfDatabases, aDatabase);
    // The last database to leave may make the folder inactive.
    sfCheckInactive();
}

// Adds the folder's state to an exception report. Without aFlag only the counts are written, with
// it the single databases and tables too. The two padlocks are taken one after the other and not
// nested.
void TkrServerFolder::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrLockedOptionsExtendableServerObject::GetExceptionData(aContainer, aFlag);
    aContainer.AddValue(u"Path", sfPath);
    aContainer.AddValue(u"InMemOnly", sfInMemOnly);
    aContainer.AddValue(u"ReadOnly", sfReadOnly);
    {
        std::lock_guard guard(sfDatabasesPadlock);
        aContainer.AddValue(u"OpenDatabases", krDumpCountName(sfDatabases.size()));
        if (aFlag) {
            // Names only: a database's own dump describes this folder again (under its table padlock).
            Ref<IkrExceptionDataContainer> databases = aContainer.AddContainer(u"Databases");
            for (size_t i = 0; i < sfDatabases.size(); ++i)
                databases->AddValue(krDumpIndexName(i), std::u16string(sfDatabases[i]->ClassName()));
        }
    }
    std::lock_guard guard(sfTablesPadlock);
    aContainer.AddValue(u"OpenTables", sfTables.Count());
    if (!aFlag) return;
    Ref<IkrExceptionDataContainer> tables = aContainer.AddContainer(u"Tables");
    for (int i = 0; i < sfTables.Count(); ++i)
        tables->AddValue(krDumpIndexName(static_cast<size_t>(i)), sfTables[i]);
}

int32_t TkrServerFolder::sfDatabaseCount() {
    std::lock_guard guard(sfDatabasesPadlock);
    return static_cast<int32_t>(sfDatabases.size());
}

// Tells whether nothing uses the folder: no database is open and each table reports itself
// inactive. Both parameters are handed on to the tables, so with aRequestClose set this is more
// than a plain query.
bool TkrServerFolder::sfIsInactive(bool aIgnoreKeepInMemory, bool aRequestClose) {
    {
        std::lock_guard guard(sfDatabasesPadlock);
        if (!sfDatabases.empty()) return false;
    }
    std::lock_guard guard(sfTablesPadlock);
    // The call on a table can shorten the list, so the next index is clamped to the new end. If 5
    // tables shrink to 2 while i is 4, the next index is min(3, 1) = 1 and not 3, which would be
    // out of range.
    for (int i = sfTables.Count() - 1; i >= 0; i = std::min(i - 1, sfTables.Count() - 1)) {
        if (!sfTables.ObjectAs<TkrServerRootTable>(i)->srtIsInactive(aIgnoreKeepInMemory, aRequestClose, 0))
            return false;
    }
    return true;
}

// Puts the folder on the inactive list or takes it off, as its present state demands; it can be
// called at any time, since both list methods do nothing when there is nothing to change. Holding
// the padlock over test and change keeps a database from being added in between. The tables
// padlock is taken while the databases padlock is held, so that order has to be kept.
void TkrServerFolder::sfCheckInactive() {
    std::lock_guard guard(sfDatabasesPadlock);
    if (sfDatabases.empty() && sfInMemoryCount.load() == 0 && sfIsInactive(false, false))
        sfAddToInactiveList();
    else
        sfRemoveFromInactiveList();
}

// Appends at the tail, so the head is the folder that has been inactive longest. A folder already
// on the list keeps its place and its sfInactiveSince, and one being destroyed is refused, as the
// list would be left with a dangling pointer.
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

// Unlinks the folder from the doubly linked list. A missing neighbour means that the folder is the
// head or the tail, and then the engine's pointer is moved instead; for a single entry both become
// null.
void TkrServerFolder::sfRemoveFromInactiveList() {
    std::lock_guard guard(sfServerEngine->seInactiveFoldersPadlock);
    if (!sfInServerEngineInactiveFolders) return;
    if (sfServerEngineInactiveFoldersPrev != nullptr)
        sfServerEngineInactiveFoldersPrev->sfServerEngineInactiveFoldersNext =
            sfServerEngineInactiveFoldersNext;
    else
        sfServerEngine->seInactiveFoldersHead = sfServerEngineInactiveFoldersNext;
    if (sfServerEngineInactiveFoldersNext != nullptr)
        sfServerEngineInactiveFoldersNext->sfServerEngineInactiveFoldersPrev =
            sfServerEngineInactiveFoldersPrev;
    else
        sfServerEngine->seInactiveFoldersTail = sfServerEngineInactiveFoldersPrev;
    // Clears the links so that none points to a folder that may be freed later.
    sfServerEngineInactiveFoldersPrev = sfServerEngineInactiveFoldersNext = nullptr;
    --sfServerEngine->seInactiveFoldersCount;
    sfInServerEngineInactiveFolders = false;
}

uint32_t TkrServerFolder::sfCloseInactiveTables() {
    // Gives up at once if another thread holds the tables, so the caller is not blocked behind a
    // long table operation.
    if (!sfTablesPadlock.TryLock()) return DBIERR_LOCKED;
    // The padlock is already held from TryLock; adopt_lock only makes sure that it is released on
    // each way out.
    std::lock_guard guard(sfTablesPadlock, std::adopt_lock);
    if (const uint32_t veto = NotifyExtenders(eaCloseInactiveTables, true)) return veto;
    // Goes through the list until a whole pass frees nothing, since the freeing of one table may
    // leave another unused that was passed over before. The index is clamped for the same reason
    // as in sfIsInactive.
    for (bool freed = true; freed;) {
        freed = false;
        for (int i = sfTables.Count() - 1; i >= 0; i = std::min(i - 1, sfTables.Count() - 1)) {
            if (sfFreeIfInactive(sfTables.ObjectAs<TkrServerRootTable>(i), false, true)) freed = true;
        }
    }
    return NotifyExtenders(eaCloseInactiveTables, false);
}

// --- table files ---

uint32_t TkrServerFolder::sfTableExists(std::u16string_view aTableName) {
    // The result is a code and not a flag: 0 means that the table exists, DBIERR_OBJNOTFOUND that
    // it does not. Callers therefore compare with 0.
    const std::u16string name = sfStripTableExtension(aTableName);
    {
        std::lock_guard guard(sfTablesPadlock);
        int index = 0;
        if (sfTables.Find(name, index)) {
            // An open table decides the answer without a look at the disk. Database-scoped and
            // unnamed temporary tables count as not found, because they are not tables of the
            // folder as a whole.
            const TkrTableScope scope = sfTables.ObjectAs<TkrServerRootTable>(index)->TableScope();
            return scope == tsTempDatabase || scope == tsTempUnnamed ? DBIERR_OBJNOTFOUND : 0;
        }
    }
    // These names can have no file here, so an open table would have been their only trace.
    if (sfInMemOnly || name.empty() || krTableNameIsTempGlobal(name) || krTableNameIsTempDatabase(name))
        return DBIERR_OBJNOTFOUND;
    // Table names compare without regard to case, also on a file system that does not.
    return os::FindFileCaseInsensitive(sfTableFile(name)) ? 0 : DBIERR_OBJNOTFOUND;
}

// Tries the base name itself, then appends 1, 2 and so on: if "Copy" and "Copy1" exist, the result
// is "Copy2". The name is found free but not reserved, so it is sure to stay free only while the
// caller holds sfTablesPadlock too.
uint32_t TkrServerFolder::sfTableMakeUniqueName(std::u16string_view aBaseName, std::u16string& aTableName) {
    std::lock_guard guard(sfTablesPadlock);
    aTableName = aBaseName;
    for (int32_t n = 1; sfTableExists(aTableName) == 0; ++n)
        aTableName = std::u16string(aBaseName) + os::IntToStr(n);
    return 0;
}

uint32_t TkrServerFolder::sfTableGetList(os::StringList& aList) {
    os::StringList::UpdateScope update(aList);
    aList.Clear();
    os::StringList names(true, os::dupIgnore, false);
    {
        std::lock_guard guard(sfTablesPadlock);
        // Open tables go in first, together with their objects. The file of an open table then
        // meets an existing entry and is ignored as a duplicate, so the entry with the object
        // remains.
        for (int i = 0; i < sfTables.Count(); ++i) names.AddObject(sfTables[i], sfTables.Objects(i));
        if (!sfInMemOnly) {
            const std::u16string ext = u"." + sfServerEngine->TableExtension();
            std::error_code error;
            // With the error code given, a folder that cannot be opened yields no entries instead
            // of an exception, and the list then holds just the open tables.
            for (const auto& entry : std::filesystem::directory_iterator(os::PathFromText(sfPath), error)) {
                std::error_code typeError;
                if (!entry.is_regular_file(typeError)) continue;
                const std::u16string file = os::Utf8ToUtf16(entry.path().filename().string());
                // The size test comes first, so that substr gets a valid start and a file named
                // only ".abc" gives no empty table name. With that extension "orders.ABC" passes
                // and is listed as "orders".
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

// Deletes the main file and then those with the given extensions, which must not include the main
// one. It takes no padlock and does not look for an open table; sfTableDelete sees to both before
// it calls.
uint32_t TkrServerFolder::sfDeleteTableFiles(std::u16string_view aTableName,
                                             const std::vector<std::u16string>& aExtensions) {
    if (sfReadOnly) return DBIERR_READONLYDB;
    const std::u16string name = sfStripTableExtension(aTableName);
    std::vector<std::u16string> extensions{sfServerEngine->TableExtension()};
    extensions.insert(extensions.end(), aExtensions.begin(), aExtensions.end());
    for (const std::u16string& ext : extensions) {
        const auto actual = os::FindFileCaseInsensitive(sfTableFile(name, ext));
        // A missing file is no error, so a table of which only some files are left can still be
        // deleted.
        if (!actual) continue;
        if (::unlink(actual->c_str()) != 0) {
            return EkrBaseException::krSetMessage(
                DBIERR_KR_DELETEFILE, u"DeleteFile (\"" + os::Utf8ToUtf16(actual->string()) + u"\")");
        }
    }
    sfStructureChanged();
    return 0;
}

// Renames the files of a table as a unit: either all of them get the new name or those already
// renamed are moved back. As in sfDeleteTableFiles, the caller holds the padlock and has freed the
// open table.
uint32_t TkrServerFolder::sfRenameTableFiles(std::u16string_view aOldName, std::u16string_view aNewName,
                                             const std::vector<std::u16string>& aExtensions) {
    if (sfReadOnly) return DBIERR_READONLYDB;
    const std::u16string oldName = sfStripTableExtension(aOldName);
    const std::u16string newName = sfStripTableExtension(aNewName);
    if (krCheckValidRootTableName(newName, false, false) != 0) return DBIERR_INVALIDTABLENAME;
    if (sfTableExists(newName) == 0) return DBIERR_TABLEEXISTS;
    std::vector<std::u16string> extensions{sfServerEngine->TableExtension()};
    extensions.insert(extensions.end(), aExtensions.begin(), aExtensions.end());
    // The renames that have succeeded, kept in order for the way back.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> done;
    for (const std::u16string& ext : extensions) {
        const auto from = os::FindFileCaseInsensitive(sfTableFile(oldName, ext));
        const std::filesystem::path to = sfTableFile(newName, ext);
        try {
            // Other than in deletion, a missing file counts as a failure here. Throwing leads it
            // into the same handler as a failed rename, so the files already moved are restored.
            if (!from) throw os::EOSError(ENOENT, u"No such file");
            os::RenameFile(*from, to);
            done.emplace_back(*from, to);
        } catch (...) {
            // Undone in reverse order. Errors are ignored at this point, because the caller is to
            // get the code of the rename that failed first.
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

// --- table operations ---

namespace {

uint32_t RootTableNotFound(std::u16string_view aName) {
    return EkrBaseException::krSetMessage(
        DBIERR_NOSUCHTABLE,
        std::u16string(krcOrgMessageMarker()) + u" Root table \"" + std::u16string(aName) + u"\" not found");
}

// The codes that say a table's files are damaged (as opposed to missing, misnamed or locked by a password).
bool IsDamage(uint32_t aCode) {
    switch (aCode) {
        case DBIERR_FILECORRUPT:
        case DBIERR_UNKNOWNFILE:
        case DBIERR_KR_UNSUPSUBENGINE:
            return true;
        default:
            // The upper end is excluded: 15439 counts as damage, 15440 does not.
            return aCode >= 15400 && aCode < 15440;
    }
}

// The extensions of the files after the main file.
std::vector<std::u16string> FurtherExtensions(const TkrDataDictionary& aDictionary) {
    // Starts at index 1 because sfDeleteTableFiles and sfRenameTableFiles put the main extension
    // in front themselves. A dictionary with three files gives two extensions.
    std::vector<std::u16string> extensions;
    for (int32_t i = 1; i < aDictionary.FilesDescriptor().FileCount(); ++i)
        extensions.push_back(aDictionary.FilesDescriptor().FileDescriptor(i).Extension());
    return extensions;
}

}  // namespace

// Returns null if the table is not open. The padlock is released on return, so callers hold it
// themselves for as long as they use the pointer; otherwise another thread could free the table
// meanwhile.
TkrServerRootTable* TkrServerFolder::sfFindTable(std::u16string_view aTableName) {
    std::lock_guard guard(sfTablesPadlock);
    int index = 0;
    if (!sfTables.Find(sfStripTableExtension(aTableName), index)) return nullptr;
    auto* table = sfTables.ObjectAs<TkrServerRootTable>(index);
    // A database's own temporary tables are found through that database only.
    return table->TableScope() == tsTempDatabase ? nullptr : table;
}

// Frees the table if nothing uses it. After true the pointer is dead, even when Free threw, since
// that exception is converted and dropped; after false the table is still open. Test and freeing
// share one hold of the padlock, so nobody can begin to use the table in between.
bool TkrServerFolder::sfFreeIfInactive(TkrServerRootTable* aTable, bool aIgnoreKeepInMemory,
                                       bool aRequestClose) {
    std::lock_guard guard(sfTablesPadlock);
    if (!aTable->srtIsUnused(aIgnoreKeepInMemory, aRequestClose)) return false;
    try {
        aTable->Free();
    } catch (...) {
        asoConvertException(std::current_exception());
    }
    return true;
}

uint32_t TkrServerFolder::sfCreateTable(std::u16string_view aName, std::u16string_view aPassword,
                                        bool aForServer, TkrDataDictionary& aDictionary,
                                        TkrTableScope aTableScope, TkrServerRootTable*& aTable) {
    // Wraps the dictionary in a callback that copies it into the table's own one, so both
    // overloads share a single build path and the caller's dictionary is not kept.
    return sfCreateTable(
        aName, aPassword, aForServer, [&](TkrDataDictionary& aOwn) { aOwn.Assign(aDictionary); }, aTableScope,
        aTable);
}

uint32_t TkrServerFolder::sfCreateTable(std::u16string_view aName, std::u16string_view aPassword,
                                        bool aForServer,
                                        const std::function<void(TkrDataDictionary&)>& aDescribe,
                                        TkrTableScope aTableScope, TkrServerRootTable*& aTable,
                                        bool aSequentialIndex) {
    // Set first, so that the caller sees null after each failure and a table only together with
    // the result 0.
    aTable = nullptr;
    // Database-scoped and unnamed temporary tables remain possible in a read-only folder, as they
    // are not covered by this test.
    if (sfReadOnly && (aTableScope == tsPersistent || aTableScope == tsTempGlobal)) return DBIERR_READONLYDB;
    if (sfInMemOnly && aTableScope == tsPersistent)
        return EkrBaseException::krSetMessage(
            DBIERR_NOTSUPPORTED, u"TableScope tsPersistent is not supported for in-memory database");
    std::lock_guard guard(sfTablesPadlock);
    auto* table = krNewServerObject<TkrServerRootTable>(this, aName, omReadWrite, smExclusive, aTableScope,
                                                        aSequentialIndex);
    uint32_t result = 0;
    try {
        TkrServerTransaction transaction(sfServerEngine->BufferManager(), nullptr, false, false,
                                         aTableScope != tsPersistent);
        // Until the build commits, the new files are work files: a failed write fails the build, which
        // deletes them.
        TkrFileAttributes attributes = krFileAttr(krfaWorkFile);
        if (aTableScope != tsPersistent) attributes |= krFileAttr(krfaTemporary);
        if (aTableScope == tsTempGlobal || aTableScope == tsTempDatabase)
            attributes |= krFileAttr(krfaMemTable);
        const std::u16string passwords[] = {std::u16string(aPassword)};
        result = table->srtBuild(&transaction, passwords, aForServer, aDescribe, attributes, nullptr, aName);
        if (result == 0) {
            try {
                // A commit that throws is turned into a result, so that it takes the same cleanup
                // path below as a build that failed.
                transaction.Commit();
            } catch (...) {
                result = asoConvertException(std::current_exception());
            }
        }
        // The build is committed, so from here on the files are ordinary ones and lose the work
        // file mark. Entries of the file list can be empty.
        if (result == 0)
            for (const auto& file : table->Files())
                if (file) file->fiAttributes &= static_cast<TkrFileAttributes>(~krFileAttr(krfaWorkFile));
        // The order is needed: the transaction is rolled back until it reports that it is
        // finished, then the files are closed, and only then can they be deleted. Deletion applies
        // to persistent tables alone.
        if (result != 0) {
            while (!transaction.Finished()) transaction.Rollback();
            table->srtCloseFiles();
            if (aTableScope == tsPersistent) table->srtDeleteFiles();
        }
    } catch (...) {
        result = asoConvertException(std::current_exception());
    }
    if (result != 0) {
        // The table was not handed to the caller, so it must be freed here; this also covers the
        // case where an exception cut the build short.
        table->Free();
        return result;
    }
    aTable = table;
    return 0;
}

// Creates a table and, if aOverWrite is set, replaces an existing one of that name. The old table
// is deleted before the new one is created, so if the creation fails neither is left.
uint32_t TkrServerFolder::sfTableBuild(bool aOverWrite, std::u16string_view aTableName,
                                       std::u16string_view aPassword, bool aForServer,
                                       TkrDataDictionary& aDictionary, TkrTableScope aTableScope) {
    // Extenders get the address of this copy and may change the scope. The code after the
    // notification therefore reads scope and no longer aTableScope.
    TkrTableScope scope = aTableScope;
    const TkrNotifyArg args[] = {aOverWrite, aTableName, static_cast<TkrObject*>(&aDictionary),
                                 static_cast<void*>(&scope)};
    try {
        if (const uint32_t veto = NotifyExtenders(eaTableBuild, true, args)) return veto;
        if (sfReadOnly) return DBIERR_READONLYDB;
        std::lock_guard guard(sfTablesPadlock);
        if (TkrServerRootTable* open = sfFindTable(aTableName)) {
            // An open table that is in use can't be replaced, not even with aOverWrite. Being kept
            // in memory does not protect it, as the first true ignores that.
            if (!sfFreeIfInactive(open, true, true)) return DBIERR_TABLEOPEN;
        }
        if (aTableName.empty() || (scope == tsPersistent && !krIsValidFileName(aTableName)))
            return DBIERR_INVALIDTABLENAME;
        if (sfTableExists(aTableName) == 0) {
            if (!aOverWrite) return DBIERR_TABLEEXISTS;
            const std::u16string passwords[] = {std::u16string(aPassword)};
            // Whatever stopped the deletion, the caller gets DBIERR_TABLEREADONLY.
            if (sfTableDelete(aTableName, passwords, aForServer) != 0) return DBIERR_TABLEREADONLY;
        }
        TkrServerRootTable* table = nullptr;
        if (const uint32_t code = sfCreateTable(sfStripTableExtension(aTableName), aPassword, aForServer,
                                                aDictionary, scope, table))
            return code;
        // sfCreateTable leaves the table open. It is closed here unless something uses it or it is
        // to stay in memory, in which case it remains in sfTables for the next opening.
        if (table->srtIsUnused(false, false)) table->Free();
        sfStructureChanged();
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
    // Reached only after success, and with the tables padlock already released, so extenders do
    // not run under it here.
    NotifyExtenders(eaTableBuild, false, args);
    return 0;
}

// Copies the dictionary from the open table if there is one, and otherwise opens the files for a
// moment. Passwords are checked in both cases before anything is copied. The optional outputs are
// reset first, so after an early failure they read false and empty.
uint32_t TkrServerFolder::sfTableGetDictionary(std::u16string_view aTableName, TkrPasswordList aPasswords,
                                               bool aForServer, TkrDataDictionary& aDict, bool* aFileIsLink,
                                               std::u16string* aPassword) {
    if (aFileIsLink != nullptr) *aFileIsLink = false;
    if (aPassword != nullptr) aPassword->clear();
    uint32_t result = 0;
    try {
        std::lock_guard guard(sfTablesPadlock);
        const std::u16string name = sfStripTableExtension(aTableName);
        auto fill = [&](TkrServerRootTable& aTable) {
            aDict.Assign(aTable.Dictionary());
            if (aPassword != nullptr) *aPassword = aTable.ExtractPassword();
            if (aFileIsLink != nullptr) *aFileIsLink = aTable.FileIsLink();
        };
        if (TkrServerRootTable* open = sfFindTable(name)) {
            result = open->srtAuthenticatePasswords(aPasswords);
            if (result == 0) fill(*open);
        } else if (sfInMemOnly) {
            result = RootTableNotFound(name);
        } else if (!krIsValidFileName(name)) {
            result = DBIERR_INVALIDTABLENAME;
        } else if (!os::FindFileCaseInsensitive(sfTableFile(name))) {
            result = RootTableNotFound(name);
        } else {
            // Opened read-only with shared reading, since only the dictionary is wanted, and freed
            // again before the method returns.
            auto* table =
                krNewServerObject<TkrServerRootTable>(this, name, omReadOnly, smShareRead, tsPersistent);
            bool readOnly = false;
            result = table->srtOpen(nullptr, aPasswords, aForServer, 0, readOnly);
            if (result == 0) result = table->srtAuthenticatePasswords(aPasswords);
            if (result == 0) {
                try {
                    fill(*table);
                } catch (...) {
                    // The table is local to this branch, so it is freed before the exception goes
                    // on to the outer handler, which turns it into a code.
                    table->Free();
                    throw;
                }
            }
            table->Free();
        }
    } catch (...) {
        result = asoConvertException(std::current_exception());
    }
    if (result != 0) {
        try {
            // After a failure the caller gets an empty dictionary and not a half-filled one. If
            // even that throws, the first error stays the result.
            aDict.Assign(TkrDataDictionary());
        } catch (...) {
        }
    }
    return result;
}

// Deletes a table whether it is open or not. The dictionary is needed to know which files besides
// the main one belong to the table, so it is read before anything is removed.
uint32_t TkrServerFolder::sfTableDelete(std::u16string_view aTableName, TkrPasswordList aPasswords,
                                        bool aForServer) {
    const TkrNotifyArg args[] = {aTableName};
    uint32_t result = 0;
    try {
        if ((result = NotifyExtenders(eaTableDelete, true, args)) != 0) return result;
        if (sfReadOnly) return DBIERR_READONLYDB;
        if (aTableName.empty()) return DBIERR_INVALIDTABLENAME;
        std::lock_guard guard(sfTablesPadlock);
        const std::u16string name = sfStripTableExtension(aTableName);
        TkrServerDataDict dictionary;
        bool isLink = false;
        bool haveDictionary = false;
        if (TkrServerRootTable* open = sfFindTable(name)) {
            isLink = open->FileIsLink();
            if ((result = open->srtAuthenticatePasswords(aPasswords)) != 0) return result;
            // A table that is not persistent lives only as an open object, so freeing it is the
            // whole deletion.
            if (open->TableScope() != tsPersistent) {
                if (!sfFreeIfInactive(open, true, true)) return DBIERR_TABLEOPEN;
                return 0;
            }
            // Copied, because the table and its own dictionary are gone after the next step.
            dictionary.Assign(open->Dictionary());
            haveDictionary = true;
            if (!sfFreeIfInactive(open, true, true)) return DBIERR_TABLEOPEN;
        } else {
            result = sfTableGetDictionary(name, aPasswords, aForServer, dictionary, &isLink);
            // A failure does not end the method yet, since the code may say that the files are
            // damaged, and such a table can still be deleted below. Other codes, such as a missing
            // table, are returned unchanged.
            haveDictionary = result == 0;
        }
        if (isLink) return DBIERR_TABLEREADONLY;
        if (haveDictionary) {
            result = sfDeleteTableFiles(name, FurtherExtensions(dictionary));
        } else if (IsDamage(result)) {
            // Damaged files (never a wrong password): the table goes with every file of its name.
            std::vector<std::u16string> extensions;
            std::error_code error;
            const std::u16string journalExt = u"." + std::u16string(krDefaultJournalExtension);
            for (const auto& entry : std::filesystem::directory_iterator(os::PathFromText(sfPath), error)) {
                std::error_code typeError;
                if (!entry.is_regular_file(typeError)) continue;
                const std::u16string file = os::Utf8ToUtf16(entry.path().filename().string());
                // For the table "orders" this accepts "Orders.xyz" but not "orders2.xyz", whose
                // character at index 6 is no dot. The size is tested first, so the index is within
                // the name, and "orders." without an extension is left out.
                if (file.size() <= name.size() + 1 || file[name.size()] != u'.' ||
                    os::CaseFoldCompare(std::u16string_view(file).substr(0, name.size()), name) != 0)
                    continue;
                const std::u16string ext = file.substr(name.size() + 1);
                // A second dot means a different table: "orders.old.abc" belongs to "orders.old".
                // The main extension is skipped because sfDeleteTableFiles adds it, and journal
                // files are not deleted with the table.
                if (ext.find(u'.') != std::u16string::npos ||
                    os::CaseFoldCompare(ext, sfServerEngine->TableExtension()) == 0 ||
                    os::CaseFoldCompare(u"." + ext, journalExt) == 0)
                    continue;
                extensions.push_back(ext);
            }
            result = sfDeleteTableFiles(name, extensions);
        }
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
    if (result == 0) NotifyExtenders(eaTableDelete, false, args);
    return result;
}

// Empties a table by building it anew with its own dictionary, password and scope instead of
// deleting records. sfTableBuild sends its own notifications on the way, and so does the deletion
// inside it.
uint32_t TkrServerFolder::sfTableEmpty(std::u16string_view aTableName, TkrPasswordList aPasswords,
                                       bool aForServer) {
    const TkrNotifyArg args[] = {aTableName};
    uint32_t result = 0;
    try {
        if (sfReadOnly) return DBIERR_READONLYDB;
        if (aTableName.empty()) return DBIERR_INVALIDTABLENAME;
        std::lock_guard guard(sfTablesPadlock);
        const std::u16string name = sfStripTableExtension(aTableName);
        TkrServerDataDict dictionary;
        // A table that is not open can only come from files, so persistent is the right scope
        // unless an open table says otherwise. Extenders receive its address, and the build below
        // uses what they leave there.
        TkrTableScope scope = tsPersistent;
        std::u16string password;
        bool isLink = false;
        if (TkrServerRootTable* open = sfFindTable(name)) {
            scope = open->TableScope();
            const TkrNotifyArg before[] = {aTableName, static_cast<void*>(&scope)};
            if ((result = NotifyExtenders(eaTableEmpty, true, before)) != 0) return result;
            if ((result = open->srtAuthenticatePasswords(aPasswords)) != 0) return result;
            dictionary.Assign(open->Dictionary());
            // Fetched before the table is freed, so that the rebuilt table is protected by the
            // same password as before.
            password = open->ExtractPassword();
            isLink = open->FileIsLink();
            if (!sfFreeIfInactive(open, true, true)) return DBIERR_TABLEOPEN;
        } else {
            const TkrNotifyArg before[] = {aTableName, static_cast<void*>(&scope)};
            if ((result = NotifyExtenders(eaTableEmpty, true, before)) != 0) return result;
            if ((result =
                     sfTableGetDictionary(name, aPasswords, aForServer, dictionary, &isLink, &password)) != 0)
                return result;
        }
        if (isLink) return DBIERR_TABLEREADONLY;
        // The padlock is still held, so no other thread can open or create a table of this name
        // between the freeing and the rebuild.
        if ((result = sfTableBuild(true, name, password, aForServer, dictionary, scope)) != 0) return result;
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
    NotifyExtenders(eaTableEmpty, false, args);
    return 0;
}

// Renames an open temporary table in memory and a persistent one through its files. The new name
// has to be free in both places, among the open tables and on disk.
uint32_t TkrServerFolder::sfTableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                                        TkrPasswordList aPasswords, bool aForServer) {
    const TkrNotifyArg args[] = {aOldName, aNewName};
    uint32_t result = 0;
    try {
        if (sfReadOnly) return DBIERR_READONLYDB;
        std::lock_guard guard(sfTablesPadlock);
        const std::u16string oldName = sfStripTableExtension(aOldName);
        const std::u16string newName = sfStripTableExtension(aNewName);
        if (TkrServerRootTable* busy = sfFindTable(newName)) {
            // An idle table under the new name is closed, but here one that is to stay in memory
            // is not given up. If the closed table has files, the next test still finds it and
            // refuses the rename.
            if (!sfFreeIfInactive(busy, false, true)) return DBIERR_TABLEEXISTS;
        }
        if (sfTableExists(newName) == 0) return DBIERR_TABLEEXISTS;
        TkrServerDataDict dictionary;
        bool isLink = false;
        if (TkrServerRootTable* open = sfFindTable(oldName)) {
            TkrTableScope scope = open->TableScope();
            const TkrNotifyArg before[] = {aOldName, aNewName, static_cast<void*>(&scope)};
            if ((result = NotifyExtenders(eaTableRename, true, before)) != 0) return result;
            if ((result = open->srtAuthenticatePasswords(aPasswords)) != 0) return result;
            if (open->TableScope() != tsPersistent) {
                // Such a table has no files to rename under this scheme, so changing the name of
                // the open object is enough.
                open->srtSetName(newName);
                return 0;
            }
            isLink = open->FileIsLink();
            dictionary.Assign(open->Dictionary());
            // The files must be closed before they are moved, and the dictionary copy above
            // supplies their extensions once the table is gone.
            if (!sfFreeIfInactive(open, false, true)) return DBIERR_TABLEOPEN;
        } else {
            if ((result = NotifyExtenders(eaTableRename, true, args)) != 0) return result;
            if ((result = sfTableGetDictionary(oldName, aPasswords, aForServer, dictionary, &isLink)) != 0)
                return result;
        }
        if (isLink) return DBIERR_TABLEREADONLY;
        // Tested only here because the name becomes a file name just for persistent tables; an
        // open temporary table has already returned.
        if (!krIsValidFileName(newName)) return DBIERR_INVALIDTABLENAME;
        if ((result = sfRenameTableFiles(oldName, newName, FurtherExtensions(dictionary))) != 0)
            return result;
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
    NotifyExtenders(eaTableRename, false, args);
    return 0;
}

}  // namespace kr
