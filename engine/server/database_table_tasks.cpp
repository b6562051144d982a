// The database operations that work through table cursors: add and drop index at once, and those that run
// as background tasks: pack, backup, rebuild index, restructure, recover and verify checksum. Each prepares
// its task on the caller's thread under the session lock: a private database for the task (sharing this
// database's table mapper), the cursors the task works on, the work tables it needs, the checks that can be
// made up front and the extenders' say. The first step that fails ends the preparation with its code and
// undoes what the steps made, in reverse order (cursors freed, work tables deleted, private databases freed),
// so that a failed preparation returns no task and leaves no work table behind. The task object then owns the
// private databases and cursors; its thread is started after the session lock was released.
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/mapper_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/identifiers.h"
#include "engine/server/name_rules.h"
#include "engine/server/recover_task.h"
#include "engine/server/restructure_task.h"
#include "engine/server/root_table.h"
#include "engine/server/server_database.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_folder.h"
#include "engine/server/server_session.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/table_tasks.h"
#include "engine/storage/buffer_manager_file.h"
#include "engine/storage/deadline.h"
#include "engine/storage/named_streams.h"

namespace kr {

namespace {

// What a preparation made so far; undone in reverse order unless the task took it over.
class TkrTaskPreparation {
  public:
    TkrTaskPreparation() = default;
    TkrTaskPreparation(const TkrTaskPreparation&) = delete;
    TkrTaskPreparation& operator=(const TkrTaskPreparation&) = delete;
    ~TkrTaskPreparation() { Undo(); }

    TkrServerDatabase* AddDatabase(TkrServerDatabase* aDatabase) {
        tpDatabases.push_back(aDatabase);
        return aDatabase;
    }
    // A cursor on aTableName through aDatabase (the database's own cursor open).
    uint32_t OpenCursor(TkrServerDatabase* aDatabase, std::u16string_view aTableName,
                        std::u16string_view aPassword, TkrOpenMode aOpenMode, TkrShareMode aShareMode,
                        TkrServerTableCursor*& aCursor) {
        aCursor = nullptr;
        TkrAbstractCursor* cursor = nullptr;
        const uint32_t code = aDatabase->sdCursorOpen(cursor, aTableName, aPassword, false, aOpenMode,
                                                      aShareMode, false, aDatabase->Timeout(), true);
        if (code != 0) return code;
        aCursor = dynamic_cast<TkrServerTableCursor*>(cursor);
        if (aCursor == nullptr) {
            cursor->Free();
            return DBIERR_INVALIDHNDL;
        }
        tpCursors.push_back(aCursor);
        return 0;
    }
    // A work table built by the preparation, deleted again on failure.
    void AddWorkTable(TkrServerDatabase* aDatabase, std::u16string_view aName,
                      std::u16string_view aPassword) {
        tpWorkTables.push_back({aDatabase, std::u16string(aName), std::u16string(aPassword)});
    }
    // Builds a work table in aDatabase under the table padlock of aDatabase's folder, named aName or, with
    // aUnique, the first free name made from aName, and opens it read-write and exclusive.
    uint32_t BuildWorkTable(TkrServerDatabase* aDatabase, std::u16string& aName, bool aUnique,
                            std::u16string_view aPassword, TkrDataDictionary& aDictionary,
                            TkrTableScope aScope, TkrServerTableCursor*& aCursor) {
        {
            TkrServerFolder& folder = *aDatabase->Folder();
            std::lock_guard tables(folder.TablesPadlock());
            if (aUnique) {
                const std::u16string base = aName;
                if (const uint32_t code = folder.sfTableMakeUniqueName(base, aName)) return code;
                if (aName.size() > krMaxIdentLength)
                    return EkrBaseException::krSetMessage(DBIERR_INVALIDTABLENAME,
                                                          u"No free name for a work table of " + base);
            }
            aDictionary.CheckValid(true);
            if (const uint32_t code = aDatabase->sdTableBuild(false, aName, aPassword, aDictionary, aScope))
                return code;
            AddWorkTable(aDatabase, aName, aPassword);
        }
        return OpenCursor(aDatabase, aName, aPassword, omReadWrite, smExclusive, aCursor);
    }
    // The restructure task from aSource to aTarget, with the fields and nested tables mapped by name when
    // aMapper is nullptr. The task's container takes everything the preparation made: it frees the cursors
    // and databases, and deletes the work table when the task never runs.
    TkrAbstractTaskInfo* RestructureTask(TkrServerTableCursor* aSource, TkrServerTableCursor* aTarget,
                                         const TkrBaseTableMapperDescriptor* aMapper) {
        TkrTableMapperDescriptor byName;
        if (aMapper == nullptr) {
            byName.MapAllTablesAndFieldsByName(aSource->Root()->Dictionary(), aTarget->Root()->Dictionary(),
                                               dlaFail);
            aMapper = &byName;
        }
        auto container = std::make_unique<TkrServerRestructureContainer>(aSource, aTarget, *aMapper);
        Release();
        return krNewServerObject<TkrServerRestructureTaskInfo>(std::move(container));
    }
    // The cursors and databases now belong to a task; the work tables are the task's to remove.
    void Release() noexcept {
        tpCursors.clear();
        tpWorkTables.clear();
        tpDatabases.clear();
    }
    // The cursors were handed to a task container, which frees them (and the databases) itself.
    void ReleaseCursorsAndDatabases() noexcept {
        tpCursors.clear();
        tpDatabases.clear();
    }

  private:
    struct WorkTable {
        TkrServerDatabase* Database;
        std::u16string Name;
        std::u16string Password;
    };
    void Undo() noexcept {
        for (auto it = tpCursors.rbegin(); it != tpCursors.rend(); ++it) Quietly([&] { (*it)->Free(); });
        for (auto it = tpWorkTables.rbegin(); it != tpWorkTables.rend(); ++it)
            Quietly([&] { it->Database->sdTableDelete(it->Name, it->Password); });
        for (auto it = tpDatabases.rbegin(); it != tpDatabases.rend(); ++it) Quietly([&] { (*it)->Free(); });
        Release();
    }
    template <class F>
    static void Quietly(F&& aStep) noexcept {
        try {
            aStep();
        } catch (...) {
        }
    }

    std::vector<TkrServerTableCursor*> tpCursors;
    std::vector<WorkTable> tpWorkTables;
    std::vector<TkrServerDatabase*> tpDatabases;
};

bool HasChildPath(std::u16string_view aName) { return aName.find(u':') != std::u16string_view::npos; }

// "<name><suffix>", the name cut so that the whole and a number of up to three digits (that a unique
// name may add) stay within the length of a table name.
std::u16string RecoverTableBaseName(std::u16string_view aTableName, std::u16string_view aSuffix) {
    const size_t room = krMaxIdentLength - aSuffix.size() - 3;
    return std::u16string(aTableName.substr(0, room)) + std::u16string(aSuffix);
}

// The folder's extenders first, then the database's.
uint32_t NotifyFolderAndDatabase(TkrServerFolder* aFolder, TkrServerDatabase* aDatabase,
                                 TkrEngineAction aAction, TkrNotifyArgs aArgs) {
    if (const uint32_t veto = aFolder->NotifyExtenders(aAction, true, aArgs)) return veto;
    return aDatabase->NotifyExtenders(aAction, true, aArgs);
}

// After a successful operation: the database's extenders first, then the folder's.
void NotifyDatabaseAndFolder(TkrServerDatabase* aDatabase, TkrServerFolder* aFolder, TkrEngineAction aAction,
                             TkrNotifyArgs aArgs) {
    aDatabase->NotifyExtenders(aAction, false, aArgs);
    aFolder->NotifyExtenders(aAction, false, aArgs);
}

}  // namespace

template <class Prepare>
uint32_t TkrServerDatabase::sdTaskFrame(uint32_t aNameCheck, TkrAbstractTaskInfo*& aTaskInfo,
                                        Prepare&& aPrepare) {
    aTaskInfo = nullptr;
    if (aNameCheck != 0) return aNameCheck;
    krSetThreadDeadline(Timeout());
    TkrAbstractTaskInfo* task = nullptr;
    uint32_t result = atoLocked([&] { return aPrepare(task); });
    if (task == nullptr) return result != 0 ? result : DBIERR_INVALIDHNDL;
    try {
        auto* serverTask = result == 0 ? dynamic_cast<TkrServerTaskInfo*>(task) : nullptr;
        if (serverTask == nullptr) {
            task->Free();
            return result != 0 ? result : DBIERR_INVALIDHNDL;
        }
        serverTask->StartThread();
    } catch (...) {
        result = asoConvertException(std::current_exception());
        try {
            task->Free();  // waits for a thread that did start
        } catch (...) {
        }
        return result;
    }
    aTaskInfo = task;
    return 0;
}

TkrServerDatabase* TkrServerDatabase::sdOpenTaskDatabase() {
    std::lock_guard guard(sdFolder->DatabasesPadlock());
    return krNewServerObject<TkrServerDatabase>(ServerSession(), nullptr, sdAlias, sdFolder, Timeout(),
                                                sdOpenMode, sdShareMode, sdTables);
}

// --- public operations ------------------------------------------------------------------------------------

uint32_t TkrServerDatabase::TablePack(std::u16string_view aTableName, std::u16string_view aPassword,
                                      TkrAbstractTaskInfo*& aTaskInfo) {
    return sdTaskFrame(
        krCheckValidRootTableName(aTableName, true, false), aTaskInfo,
        [&](TkrAbstractTaskInfo*& aTask) { return sdTablePack(aTableName, aPassword, aTask); });
}

uint32_t TkrServerDatabase::TableBackup(std::u16string_view aTableName, std::u16string_view aPassword,
                                        TkrAbstractDatabase* aTargetDatabase,
                                        TkrAbstractTaskInfo*& aTaskInfo) {
    return sdTaskFrame(krCheckValidRootTableName(aTableName, true, false), aTaskInfo,
                       [&](TkrAbstractTaskInfo*& aTask) {
                           return sdTableBackup(aTableName, aPassword, aTargetDatabase, aTask);
                       });
}

uint32_t TkrServerDatabase::TableRebuildIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                              std::u16string_view aIndexName, int32_t aIndexID,
                                              TkrAbstractTaskInfo*& aTaskInfo) {
    uint32_t check = krCheckValidTableName(aTableName, true, false);
    if (check == 0 && !aIndexName.empty())
        check = krCheckValidIdent(aIndexName, DBIERR_INVALIDINDEXNAME, false, true);
    return sdTaskFrame(check, aTaskInfo, [&](TkrAbstractTaskInfo*& aTask) {
        return sdTableRebuildIndex(aTableName, aPassword, aIndexName, aIndexID, aTask);
    });
}

uint32_t TkrServerDatabase::TableRestructure(std::u16string_view aTableName, std::u16string_view aPassword,
                                             TkrDataDictionary* aDictionary,
                                             TkrBaseTableMapperDescriptor* aMapperDesc, bool aAllowSystem,
                                             TkrAbstractTaskInfo*& aTaskInfo) {
    return sdTaskFrame(krCheckValidRootTableName(aTableName, true, sdAllowSystem(aAllowSystem)), aTaskInfo,
                       [&](TkrAbstractTaskInfo*& aTask) {
                           return sdTableRestructure(aTableName, aPassword, aDictionary, aMapperDesc, aTask);
                       });
}

uint32_t TkrServerDatabase::TableRecover(std::u16string_view aTableName, std::u16string_view aPassword,
                                         TkrAbstractTaskInfo*& aTaskInfo) {
    return sdTaskFrame(
        krCheckValidRootTableName(aTableName, true, false), aTaskInfo,
        [&](TkrAbstractTaskInfo*& aTask) { return sdTableRecover(aTableName, aPassword, aTask); });
}

uint32_t TkrServerDatabase::TableVerifyChecksum(std::u16string_view aTableName, std::u16string_view aPassword,
                                                bool aRaw, bool aForceRecheck,
                                                TkrAbstractTaskInfo*& aTaskInfo) {
    return sdTaskFrame(krCheckValidRootTableName(aTableName, true, false), aTaskInfo,
                       [&](TkrAbstractTaskInfo*& aTask) {
                           return sdTableVerifyChecksum(aTableName, aPassword, aRaw, aForceRecheck, aTask);
                       });
}

// --- preparations -----------------------------------------------------------------------------------------

uint32_t TkrServerDatabase::sdTablePack(std::u16string_view aTableName, std::u16string_view aPassword,
                                        TkrAbstractTaskInfo*& aTaskInfo) {
    aTaskInfo = nullptr;
    if (sdOpenMode == omReadOnly) return DBIERR_READONLYDB;
    TkrTaskPreparation prep;
    TkrServerDatabase* database = prep.AddDatabase(sdOpenTaskDatabase());
    TkrServerTableCursor* source = nullptr;
    uint32_t code = prep.OpenCursor(database, aTableName, aPassword, omReadOnly, smExclusive, source);
    if (code != 0) return code;
    TkrServerRootTable& root = *source->Root();
    TkrTableScope scope = root.TableScope();
    const TkrNotifyArg args[] = {aTableName, static_cast<void*>(&scope)};
    if ((code = NotifyFolderAndDatabase(sdFolder, this, eaTablePack, args)) != 0) return code;
    const std::u16string password = root.ExtractPassword();
    if (root.FileIsLink()) return DBIERR_TABLEREADONLY;

    std::u16string workName = u"_PACK";
    TkrDataDictionary dictionary;
    dictionary.Assign(root.Dictionary());
    TkrServerTableCursor* target = nullptr;
    if ((code = prep.BuildWorkTable(database, workName, true, password, dictionary, root.TableScope(),
                                    target)) != 0)
        return code;
    aTaskInfo = prep.RestructureTask(source, target, nullptr);
    return 0;
}

uint32_t TkrServerDatabase::sdTableBackup(std::u16string_view aTableName, std::u16string_view aPassword,
                                          TkrAbstractDatabase* aTargetDatabase,
                                          TkrAbstractTaskInfo*& aTaskInfo) {
    aTaskInfo = nullptr;
    auto* targetDb = dynamic_cast<TkrServerDatabase*>(aTargetDatabase);
    if (targetDb == nullptr) return DBIERR_INVALIDPARAM;
    if (targetDb->Session() != Session()) return DBIERR_NOTSAMESESSION;
    if (targetDb->Folder() == sdFolder) return DBIERR_KR_SAMETABLE;
    if (targetDb->OpenMode() == omReadOnly) return DBIERR_READONLYDB;
    const TkrNotifyArg args[] = {aTableName, static_cast<void*>(aTargetDatabase)};
    uint32_t code = NotifyExtenders(eaTableBackup, true, args);
    if (code != 0) return code;

    TkrTaskPreparation prep;
    // The task reads on a thread of its own: it gets a transaction context of its own, too.
    TkrServerDatabase* database = prep.AddDatabase(sdOpenTaskDatabase());
    TkrServerTableCursor* source = nullptr;
    if ((code = prep.OpenCursor(database, aTableName, aPassword, omReadOnly, smShared, source)) != 0)
        return code;
    TkrServerRootTable& root = *source->Root();
    const std::u16string password = root.ExtractPassword();
    TkrServerDatabase* target = prep.AddDatabase(targetDb->sdOpenTaskDatabase());
    std::u16string targetName = source->sbcGetRootName();
    TkrDataDictionary dictionary;
    dictionary.AssignOnlyFields(root.Dictionary());
    TkrServerTableCursor* targetCursor = nullptr;
    if ((code = prep.BuildWorkTable(target, targetName, false, password, dictionary, root.TableScope(),
                                    targetCursor)) != 0)
        return code;
    aTaskInfo = prep.RestructureTask(source, targetCursor, nullptr);
    return 0;
}

uint32_t TkrServerDatabase::sdTableRebuildIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                                std::u16string_view aIndexName, int32_t aIndexID,
                                                TkrAbstractTaskInfo*& aTaskInfo) {
    aTaskInfo = nullptr;
    if (sdOpenMode == omReadOnly) return DBIERR_READONLYDB;
    TkrTaskPreparation prep;
    TkrServerDatabase* database = prep.AddDatabase(sdOpenTaskDatabase());
    TkrServerTableCursor* cursor = nullptr;
    uint32_t code = prep.OpenCursor(database, aTableName, aPassword, omReadWrite, smExclusive, cursor);
    if (code != 0) return code;
    TkrBaseTableDescriptor& table = *cursor->Table()->TableDescriptor();
    int32_t indexID = aIndexID;
    if (!aIndexName.empty()) indexID = table.GetIndexFromName(aIndexName);
    TkrBaseIndicesEngine* indices = cursor->Table()->IndicesEngine();
    if (table.IndicesDescriptor() == nullptr || indices == nullptr || indexID < 0 ||
        indexID >= indices->IndexCount())
        return DBIERR_NOSUCHINDEX;
    TkrTableScope scope = cursor->Root()->TableScope();
    const TkrNotifyArg args[] = {aTableName, indexID, static_cast<void*>(&scope)};
    if ((code = NotifyFolderAndDatabase(sdFolder, this, eaTableRebuildIndex, args)) != 0) return code;
    aTaskInfo = krNewServerObject<TkrServerRebuildIndexTaskInfo>(cursor, indexID);
    prep.Release();
    return 0;
}

// --- add and drop index
// -------------------------------------------------------------------------------------

uint32_t TkrServerDatabase::sdTableAddIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                            TkrIndexDescriptor* aIndexDesc, bool aNewDefault) {
    if (sdOpenMode == omReadOnly) return DBIERR_READONLYDB;
    if (aIndexDesc == nullptr) return DBIERR_INVALIDPARAM;
    TkrTaskPreparation prep;  // frees the cursor however the operation ends
    TkrServerTableCursor* cursor = nullptr;
    uint32_t code = prep.OpenCursor(this, aTableName, aPassword, omReadWrite, smExclusive, cursor);
    if (code != 0) return code;
    TkrTableScope scope = cursor->Root()->TableScope();
    const TkrNotifyArg before[] = {aTableName, static_cast<TkrObject*>(aIndexDesc), aNewDefault,
                                   static_cast<void*>(&scope)};
    if ((code = NotifyFolderAndDatabase(sdFolder, this, eaTableAddIndex, before)) != 0) return code;
    if ((code = cursor->stcAddIndex(*aIndexDesc, aNewDefault)) != 0) return code;
    const TkrNotifyArg after[] = {aTableName, static_cast<TkrObject*>(aIndexDesc), aNewDefault};
    NotifyDatabaseAndFolder(this, sdFolder, eaTableAddIndex, after);
    return 0;
}

uint32_t TkrServerDatabase::sdTableDropIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                             std::u16string_view aIndexName, int32_t aIndexID) {
    if (sdOpenMode == omReadOnly) return DBIERR_READONLYDB;
    TkrTaskPreparation prep;
    TkrServerTableCursor* cursor = nullptr;
    uint32_t code = prep.OpenCursor(this, aTableName, aPassword, omReadWrite, smExclusive, cursor);
    if (code != 0) return code;
    TkrTableScope scope = cursor->Root()->TableScope();
    const TkrNotifyArg before[] = {aTableName, aIndexName, aIndexID, static_cast<void*>(&scope)};
    if ((code = NotifyFolderAndDatabase(sdFolder, this, eaTableDropIndex, before)) != 0) return code;
    if ((code = cursor->stcDropIndex(aIndexName, aIndexID)) != 0) return code;
    const TkrNotifyArg after[] = {aTableName, aIndexName, aIndexID};
    NotifyDatabaseAndFolder(this, sdFolder, eaTableDropIndex, after);
    return 0;
}

uint32_t TkrServerDatabase::sdTableRestructure(std::u16string_view aTableName, std::u16string_view aPassword,
                                               TkrDataDictionary* aDictionary,
                                               TkrBaseTableMapperDescriptor* aMapperDesc,
                                               TkrAbstractTaskInfo*& aTaskInfo) {
    aTaskInfo = nullptr;
    if (HasChildPath(aTableName)) return DBIERR_INVALIDPARAM;
    if (sdOpenMode == omReadOnly) return DBIERR_READONLYDB;
    if (aDictionary == nullptr) return DBIERR_INVALIDPARAM;
    TkrTaskPreparation prep;
    TkrServerDatabase* database = prep.AddDatabase(sdOpenTaskDatabase());
    if (sdAllowSystem(adGetExplicitAllowSystem())) database->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1");
    TkrServerTableCursor* source = nullptr;
    uint32_t code = prep.OpenCursor(database, aTableName, aPassword, omReadOnly, smExclusive, source);
    if (code != 0) return code;
    TkrServerRootTable& root = *source->Root();
    TkrTableScope scope = root.TableScope();
    const TkrNotifyArg args[] = {aTableName, static_cast<TkrObject*>(aDictionary),
                                 static_cast<TkrObject*>(aMapperDesc), static_cast<void*>(&scope)};
    if ((code = NotifyFolderAndDatabase(sdFolder, this, eaTableRestructure, args)) != 0) return code;
    const std::u16string password =
        aDictionary->EncryptionEngine().empty() ? std::u16string() : root.ExtractPassword();
    if (root.srtSnapshotBlockCount > 0) return DBIERR_TABLEOPEN;
    if (root.FileIsLink()) return DBIERR_TABLEREADONLY;

    std::u16string workName = u"_REST";
    TkrServerTableCursor* target = nullptr;
    if ((code = prep.BuildWorkTable(database, workName, true, password, *aDictionary, root.TableScope(),
                                    target)) != 0)
        return code;
    aTaskInfo = prep.RestructureTask(source, target, aMapperDesc);
    return 0;
}

uint32_t TkrServerDatabase::sdTableRecover(std::u16string_view aTableName, std::u16string_view aPassword,
                                           TkrAbstractTaskInfo*& aTaskInfo) {
    aTaskInfo = nullptr;
    if (HasChildPath(aTableName)) return DBIERR_INVALIDPARAM;
    if (sdOpenMode == omReadOnly) return DBIERR_READONLYDB;
    const TkrNotifyArg args[] = {aTableName};
    uint32_t code = NotifyExtenders(eaTableRecover, true, args);
    if (code != 0) return code;
    // A failed preparation closes the damaged table again after its cursor (declared first, so it runs
    // after the preparation's undo): it was opened without its indices.
    struct TkrCloseAfterUndo {
        TkrServerFolder* Folder;
        std::u16string Name;
        bool Armed = true;
        ~TkrCloseAfterUndo() {
            if (Armed) krCloseRecoveryTable(*Folder, Name);
        }
    } closeAfterUndo{sdFolder, std::u16string(aTableName)};
    TkrTaskPreparation prep;
    TkrServerDatabase* database = prep.AddDatabase(sdOpenTaskDatabase());
    TkrServerTableCursor* source = nullptr;
    krSetThreadRecoveryOpen(true);
    try {
        code = prep.OpenCursor(database, aTableName, aPassword, omReadOnly, smExclusive, source);
    } catch (...) {
        krSetThreadRecoveryOpen(false);
        throw;
    }
    krSetThreadRecoveryOpen(false);
    if (code != 0) return code;
    TkrServerRootTable& root = *source->Root();
    const std::u16string password = root.ExtractPassword();
    if (root.srtSnapshotBlockCount > 0) return DBIERR_TABLEOPEN;

    // The salvage goes into new tables: the first free names made from "<name>_Recovered" and
    // "<name>_Failed", never over a table of those names.
    std::u16string recoveredName = RecoverTableBaseName(aTableName, u"_Recovered");
    std::u16string failedName = RecoverTableBaseName(aTableName, u"_Failed");
    TkrServerTableCursor* recovered = nullptr;
    TkrServerTableCursor* failed = nullptr;
    TkrDataDictionary dictionary;
    dictionary.Assign(root.Dictionary());
    if ((code = prep.BuildWorkTable(database, recoveredName, true, password, dictionary, root.TableScope(),
                                    recovered)) != 0)
        return code;
    TkrDataDictionary fieldsOnly;
    fieldsOnly.AssignOnlyFields(root.Dictionary());
    if ((code = prep.BuildWorkTable(database, failedName, true, password, fieldsOnly, root.TableScope(),
                                    failed)) != 0)
        return code;
    auto container = std::make_unique<TkrServerRecoverContainer>(source, recovered, failed);
    prep.Release();
    closeAfterUndo.Armed = false;  // the container closes it
    aTaskInfo = krNewServerObject<TkrServerRecoverTaskInfo>(std::move(container));
    return 0;
}

uint32_t TkrServerDatabase::sdTableVerifyChecksum(std::u16string_view aTableName,
                                                  std::u16string_view aPassword, bool aRaw,
                                                  bool aForceRecheck, TkrAbstractTaskInfo*& aTaskInfo) {
    aTaskInfo = nullptr;
    if (HasChildPath(aTableName)) return DBIERR_INVALIDPARAM;
    const TkrNotifyArg args[] = {aTableName, static_cast<void*>(&aRaw), static_cast<void*>(&aForceRecheck)};
    uint32_t code = NotifyExtenders(eaTableVerifyChecksum, true, args);
    if (code != 0) return code;
    TkrTaskPreparation prep;
    TkrServerDatabase* database = prep.AddDatabase(sdOpenTaskDatabase());
    TkrServerTableCursor* cursor = nullptr;
    if ((code = prep.OpenCursor(database, aTableName, aPassword, omReadOnly, smExclusive, cursor)) != 0)
        return code;
    TkrBaseFile* main = cursor->Root()->MainFile();
    if (main == nullptr || main->fiEncryptionEngine == nullptr || main->fiCheckSumSize == 0)
        return EkrBaseException::krSetMessage(
            DBIERR_NOTSUPPORTED, u"Table " + std::u16string(aTableName) +
                                     u" is not using an encryption engine that supports file checksums.");
    aTaskInfo = krNewServerObject<TkrServerVerifyChecksumTaskInfo>(cursor, aRaw, aForceRecheck, true);
    prep.Release();
    return 0;
}

}  // namespace kr
