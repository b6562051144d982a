#pragma once
// One physical folder of table files, shared by every database that any session opens on its path. The
// folder keeps the list of its open root tables, its transaction manager (the folder's "krTrans.cfg")
// and the list of databases open on it, and carries out the file-level table operations: exists, list,
// make a unique name, rename and delete. A table "Name" is the file "Name.<TableExtension>" plus one
// file per further file descriptor of its dictionary ("Name.<extension>"); names compare without regard
// to case. An empty path or one beginning with "#" (or the engine option seoInMemOnly) gives a folder
// that lives in memory only and touches no file.
//
// The folder joins the engine's folder list when created and its inactive list while nothing uses it
// (no database, no temporary table, every table inactive); the engine's cleanup frees it from there.
// Lock order: the engine's folder padlock, then the folder's database padlock, then the engine's
// inactive-folder padlock; the folder's table padlock (re-entrant) before a table's own padlocks.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/data_layer_types.h"
#include "engine/foundation/padlock.h"
#include "engine/server/engine_actions.h"
#include "engine/server/server_objects.h"
#include "platform/date_time.h"
#include "platform/string_list.h"

namespace kr {

// Candidate passwords of a table operation.
using TkrPasswordList = std::span<const std::u16string>;

class TkrServerEngine;
class TkrServerTransactionMgr;
class TkrServerRootTable;
class TkrDataDictionary;

class TkrServerFolder : public TkrLockedOptionsExtendableServerObject {
    KR_OS_CLASS(TkrServerFolder, TkrLockedOptionsExtendableServerObject)

  public:
    // Joins the engine's folder list under aPath (the caller holds the engine's folder padlock).
    TkrServerFolder(TkrServerEngine* aServerEngine, std::u16string_view aPath);
    void AfterConstruction() override;

    TkrServerEngine* ServerEngine() const noexcept { return sfServerEngine; }
    const std::u16string& Path() const noexcept { return sfPath; }
    bool InMemOnly() const noexcept { return sfInMemOnly; }
    bool ReadOnly() const noexcept { return sfReadOnly; }
    void SetReadOnly() noexcept { sfReadOnly = true; }
    int32_t StructureGeneration() const noexcept { return sfStructureGeneration.load(); }
    TkrServerTransactionMgr* TransManager() const noexcept { return stTransManager.get(); }
    TkrBaseServerEngine* asoGetServerEngine() override;
    // "Path", "InMemOnly", "ReadOnly", "OpenDatabases" (None, One, Multiple), then under the table
    // padlock "OpenTables"; verbose also the lists "Databases" and "Tables".
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

    void LockTables() { sfTablesPadlock.Lock(); }
    void UnlockTables() { sfTablesPadlock.Unlock(); }
    TkrPadlock& TablesPadlock() noexcept { return sfTablesPadlock; }
    TkrPadlock& DatabasesPadlock() noexcept { return sfDatabasesPadlock; }

    // The file of table aName with extension aExtension (the table extension when empty).
    std::filesystem::path sfTableFile(std::u16string_view aName, std::u16string_view aExtension = {}) const;
    // aName without a trailing "." + table extension (any case).
    std::u16string sfStripTableExtension(std::u16string_view aName) const;

    // Databases open on the folder (the database registers itself).
    // Registering the first database of a writable folder runs the configured journal class's recovery
    // check of the folder (once).
    void sfAddDatabase(TkrAbstractServerObject* aDatabase, std::u16string_view aAlias = {});
    void sfRemoveDatabase(TkrAbstractServerObject* aDatabase);
    int32_t sfDatabaseCount();
    // Calls aBody for each open database, first opened first (under the database padlock).
    template <class Body>
    void sfForEachDatabase(Body&& aBody) {
        std::lock_guard guard(sfDatabasesPadlock);
        for (TkrAbstractServerObject* database : sfDatabases) aBody(database);
    }

    // False while a database is open; else whether every open table is inactive.
    bool sfIsInactive(bool aIgnoreKeepInMemory, bool aRequestClose);
    // Joins or leaves the engine's inactive list as the folder's use says.
    void sfCheckInactive();
    // 10241 when the table padlock is busy.
    uint32_t sfCloseInactiveTables();
    // 0 when the table exists, else 8712.
    uint32_t sfTableExists(std::u16string_view aTableName);
    // aBaseName, else aBaseName followed by 1, 2, 3 ...: the first name no table has.
    uint32_t sfTableMakeUniqueName(std::u16string_view aBaseName, std::u16string& aTableName);
    // The open tables and the table files of the folder, sorted, without database-scoped temporary tables.
    uint32_t sfTableGetList(os::StringList& aList);
    // Deletes the files of a table: the main file and one per further extension, in order (15393 for a
    // file that cannot be deleted; those deleted before stay deleted).
    uint32_t sfDeleteTableFiles(std::u16string_view aTableName,
                                const std::vector<std::u16string>& aExtensions);
    // Renames the files of a table (the main file first, then each further extension); when one rename
    // fails (15394) every file renamed before is renamed back, last first.
    uint32_t sfRenameTableFiles(std::u16string_view aOldName, std::u16string_view aNewName,
                                const std::vector<std::u16string>& aExtensions);
    // Creates and builds one root table (10501 in a read-only folder for a persistent or global
    // temporary table, 12289 for a persistent table of an in-memory folder); the build's transaction is
    // committed, or rolled back and the table freed.
    uint32_t sfCreateTable(std::u16string_view aName, std::u16string_view aPassword, bool aForServer,
                           TkrDataDictionary& aDictionary, TkrTableScope aTableScope,
                           TkrServerRootTable*& aTable);
    // The same, with the new table's own dictionary described in place by aDescribe (see srtBuild); it
    // starts without any index unless aSequentialIndex.
    uint32_t sfCreateTable(std::u16string_view aName, std::u16string_view aPassword, bool aForServer,
                           const std::function<void(TkrDataDictionary&)>& aDescribe,
                           TkrTableScope aTableScope, TkrServerRootTable*& aTable,
                           bool aSequentialIndex = true);
    // 10031 for a table in use, 13060 for an existing table without aOverWrite, 10763 when the table to
    // overwrite cannot be deleted, 10039 for an invalid name.
    uint32_t sfTableBuild(bool aOverWrite, std::u16string_view aTableName, std::u16string_view aPassword,
                          bool aForServer, TkrDataDictionary& aDictionary, TkrTableScope aTableScope);
    // The dictionary of an open table or of the table's files (10024 missing, 10039 invalid name; a
    // wrong password gives the encryption's code).
    uint32_t sfTableGetDictionary(std::u16string_view aTableName, TkrPasswordList aPasswords, bool aForServer,
                                  TkrDataDictionary& aDict, bool* aFileIsLink = nullptr,
                                  std::u16string* aPassword = nullptr);
    // Deletes a table and all its files. A table whose dictionary cannot be read is deleted without its
    // password only when its files are damaged (never for a wrong password).
    uint32_t sfTableDelete(std::u16string_view aTableName, TkrPasswordList aPasswords, bool aForServer);
    // Builds the table anew from its own dictionary and password.
    uint32_t sfTableEmpty(std::u16string_view aTableName, TkrPasswordList aPasswords, bool aForServer);
    // Renames every file of the table (a failure renames the files back); a temporary table is renamed
    // in memory.
    uint32_t sfTableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                           TkrPasswordList aPasswords, bool aForServer);
    // The open root table of that name (not a database's own temporary table), or nullptr.
    TkrServerRootTable* sfFindTable(std::u16string_view aTableName);
    // Frees aTable when, with the caller's use, it is inactive (aIgnoreKeepInMemory, aRequestClose):
    // true when freed.
    bool sfFreeIfInactive(TkrServerRootTable* aTable, bool aIgnoreKeepInMemory, bool aRequestClose);

    // Raised after every build, delete and rename of table files.
    void sfStructureChanged() noexcept { sfStructureGeneration.fetch_add(1); }

    // Open root tables (name -> table); the table padlock guards it.
    os::StringList sfTables{true, os::dupError, false};
    std::atomic<int32_t> sfInMemoryCount{0};

    // Links of the engine's inactive-folder list (under the engine's inactive-folder padlock).
    os::DateTime sfInactiveSince = 0;
    bool sfInServerEngineInactiveFolders = false;
    TkrServerFolder* sfServerEngineInactiveFoldersPrev = nullptr;
    TkrServerFolder* sfServerEngineInactiveFoldersNext = nullptr;

    // Leaves the engine's inactive list (nothing when not listed).
    void sfRemoveFromInactiveList();

  protected:
    ~TkrServerFolder() override;
    void BeforeDestruction() override;

  private:
    void sfAddToInactiveList();

    TkrServerEngine* sfServerEngine;
    std::u16string sfPath;
    // sfPath as a file-system path, converted once: every new table file is named inside it.
    std::filesystem::path sfFilePath;
    bool sfInMemOnly = false;
    bool sfReadOnly = false;
    bool sfLockedIncDone = false;
    std::unique_ptr<TkrServerTransactionMgr> stTransManager;
    TkrPadlock sfDatabasesPadlock;
    std::vector<TkrAbstractServerObject*> sfDatabases;
    TkrPadlock sfTablesPadlock;
    std::atomic<int32_t> sfStructureGeneration{0};
    bool sfJournalChecked = false;
};

}  // namespace kr
