#pragma once
// The database of the local engine: one session's open alias on a shared server folder, with an open
// mode, a share mode and a transaction context. It carries out the table operations of the engine
// interface on the folder (build, delete, empty, rename, exists, dictionary, list, password change,
// auto-increment value), keeps its database-scoped temporary tables ("##name") in a table mapper that no
// other database of the folder sees, finds root tables for cursors (sdGetTable) and allocates statements
// through the engine's SQL engine ("An SQL Engine is required" without one).
//
// Every public operation checks its table name, sets the thread deadline from the database's timeout and
// runs under the session lock. Writing operations of a database opened read-only answer 10501.
// Lock order: the session lock, the folder's table padlock, the mapper's padlock, a table's padlocks.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/objects.h"
#include "engine/foundation/padlock.h"
#include "engine/server/option_cache.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/storage/block_cache.h"
#include "platform/string_list.h"

namespace kr {

class TkrServerFolder;
class TkrServerSession;
class TkrServerRootTable;
class TkrServerBaseTable;
class TkrBlobLinkHandler;
class TkrServerDatabaseCursorSourceContainer;

// The database-scoped temporary tables of a database (and of the private databases its tasks open):
// name -> root table, freed with the last holder.
class TkrTableMapper : public TkrInterfacedObject {
  public:
    TkrTableMapper() = default;
    // Takes the padlock and answers the list.
    os::StringList& Lock();
    void Unlock() noexcept { tmPadlock.Unlock(); }
    bool Contains(std::u16string_view aTableName);
    os::StringList& GetMappings() noexcept { return tmMappings; }
    // For std::lock_guard.
    void lock() { tmPadlock.Lock(); }
    void unlock() noexcept { tmPadlock.Unlock(); }
    // Removes the entry of that name (the caller holds the padlock).
    void Remove(std::u16string_view aTableName);
    // The table of that name, or nullptr (the caller holds the padlock).
    TkrServerRootTable* Find(std::u16string_view aTableName);

  protected:
    // Frees every table, the last first.
    ~TkrTableMapper() override;

  private:
    TkrPadlock tmPadlock{true};
    os::StringList tmMappings{true, os::dupError, false};
};

class TkrServerDatabase : public TkrSqlAbstractDatabase {
    KR_OS_CLASS(TkrServerDatabase, TkrSqlAbstractDatabase)

  public:
    // Without aMapper the database gets a table mapper of its own.
    TkrServerDatabase(TkrServerSession* aSession, TkrAbstractTransContext* aTransContext,
                      std::u16string_view aAlias, TkrServerFolder* aFolder, uint32_t aTimeout,
                      TkrOpenMode aOpenMode, TkrShareMode aShareMode, Ref<TkrTableMapper> aMapper = nullptr);
    // Registers with the folder (which runs the journal check of a writable folder once).
    void AfterConstruction() override;

    TkrServerFolder* Folder() const noexcept { return sdFolder; }
    TkrServerSession* ServerSession() const noexcept;
    const Ref<TkrTableMapper>& Tables() const noexcept { return sdTables; }
    std::u16string sadGetAlias() override { return sdAlias; }
    // Raised by every build, delete and rename of a table whose name does not begin with a blank, and
    // whenever the folder's generation moved.
    int32_t StructureGeneration();
    void sdStructureChanged(bool aFolderToo);
    // A request to reach the system tables ("$" names: an allow-system argument or the option
    // "ALLOWSYSTEMTABLEACCESS") counts only for internal callers (inside an ignore-security section) and
    // trusted sessions (an administrator's, or one of this host on an engine without a security monitor).
    bool sdAllowSystem(bool aAsked);

    // --- engine interface ---
    uint32_t TableBuild(bool aOverWrite, std::u16string_view aTableName, std::u16string_view aPassword,
                        TkrDataDictionary* aDictionary, TkrTableScope aTableScope,
                        bool aAllowSystem) override;
    uint32_t TablePack(std::u16string_view aTableName, std::u16string_view aPassword,
                       TkrAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableBackup(std::u16string_view aTableName, std::u16string_view aPassword,
                         TkrAbstractDatabase* aTargetDatabase, TkrAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableRebuildIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                               std::u16string_view aIndexName, int32_t aIndexID,
                               TkrAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableRestructure(std::u16string_view aTableName, std::u16string_view aPassword,
                              TkrDataDictionary* aDictionary, TkrBaseTableMapperDescriptor* aMapperDesc,
                              bool aAllowSystem, TkrAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableAddIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                           TkrIndexDescriptor* aIndexDesc, bool aNewDefault) override;
    uint32_t TableDropIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                            std::u16string_view aIndexName, int32_t aIndexID) override;
    uint32_t TableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                         std::u16string_view aPassword) override;
    uint32_t TableRecover(std::u16string_view aTableName, std::u16string_view aPassword,
                          TkrAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableVerifyChecksum(std::u16string_view aTableName, std::u16string_view aPassword, bool aRaw,
                                 bool aForceRecheck, TkrAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableDelete(std::u16string_view aTableName, std::u16string_view aPassword) override;
    uint32_t TableEmpty(std::u16string_view aTableName, std::u16string_view aPassword) override;
    uint32_t TableChangePassword(std::u16string_view aTableName, std::u16string_view aOldPassword,
                                 std::u16string_view aNewPassword) override;
    uint32_t TableExists(std::u16string_view aTableName, std::u16string_view aPassword, bool& aExists,
                         bool aAllowSystem) override;
    uint32_t TableGetDictionary(std::u16string_view aTableName, std::u16string_view aPassword,
                                TkrDataDictionary* aDictionary) override;
    uint32_t TableGetList(os::StringList& aList) override;
    uint32_t TableAutoIncGet(std::u16string_view aTableName, std::u16string_view aPassword,
                             uint32_t& aValue) override;
    uint32_t GetChangedTables(os::StringList& aTables) override;
    uint32_t CursorOpen(TkrAbstractCursor*& aCursor, std::u16string_view aTableName,
                        std::u16string_view aPassword, TkrOpenMode aOpenMode, TkrShareMode aShareMode,
                        uint32_t aTimeout, bool aAllowSystem) override;
    uint32_t StatementAlloc(TkrAbstractStatement*& aStatement, uint32_t aTimeout) override;
    uint32_t StatementExecDirect(uint32_t aTimeout, TkrStatementType aStatementType,
                                 std::u16string_view aQueryText, os::Stream* aPrepareStream,
                                 const TkrSqlParamList& aParams, os::Stream* aSetParamsStream,
                                 TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode, os::Stream* aExecStream,
                                 os::Stream* aGetParamsStream, TkrStatementExecDirectPhase& aPhase) override;
    uint32_t GetFreespace(int64_t& aFreeSpace) override;
    uint32_t GetPath(std::u16string& aPath) override;

    // --- SQL layer ---
    uint32_t sdTableRebuildIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                 std::u16string_view aIndexName, int32_t aIndexID,
                                 TkrAbstractTaskInfo*& aTaskInfo) override;
    uint32_t sdTableRestructure(std::u16string_view aTableName, std::u16string_view aPassword,
                                TkrDataDictionary* aDictionary, TkrBaseTableMapperDescriptor* aMapperDesc,
                                TkrAbstractTaskInfo*& aTaskInfo) override;
    TkrSqlAbstractCursor* sadCreateResultSet(TkrDataDictionary* aDictionary, uint32_t aTimeout) override;
    TkrSqlAbstractCursor* sadCreateResultSet(const std::function<void(TkrDataDictionary&)>& aDescribe,
                                             uint32_t aTimeout, bool aSequentialIndex) override;
    TkrIteratorResult sdIterateDictionaries(TkrDictionaryIterator aIterator, bool aAllowSystem,
                                            bool aIgnoreError, void* aCookie) override;
    void sadLockTables() override;
    void sadUnlockTables() override;
    // The base names of the tables whose dictionaries want a pack.
    uint32_t GetTablesNeedingPack(os::StringList& aTables);

    // --- inner operations (they assume the frame) ---
    // The preparations of the task operations (database_table_tasks.cpp): a task not yet started, or
    // nil with the failing step's code; sdTableRebuildIndex and sdTableRestructure above are the same.
    uint32_t sdTablePack(std::u16string_view aTableName, std::u16string_view aPassword,
                         TkrAbstractTaskInfo*& aTaskInfo);
    uint32_t sdTableBackup(std::u16string_view aTableName, std::u16string_view aPassword,
                           TkrAbstractDatabase* aTargetDatabase, TkrAbstractTaskInfo*& aTaskInfo);
    uint32_t sdTableRecover(std::u16string_view aTableName, std::u16string_view aPassword,
                            TkrAbstractTaskInfo*& aTaskInfo);
    uint32_t sdTableVerifyChecksum(std::u16string_view aTableName, std::u16string_view aPassword, bool aRaw,
                                   bool aForceRecheck, TkrAbstractTaskInfo*& aTaskInfo);
    // Add and drop index through a cursor of this database that holds the table exclusively, so that no
    // other cursor stands on the table while its indexes change (database_table_tasks.cpp).
    uint32_t sdTableAddIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                             TkrIndexDescriptor* aIndexDesc, bool aNewDefault);
    uint32_t sdTableDropIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                              std::u16string_view aIndexName, int32_t aIndexID);
    std::vector<std::u16string> sdBuildPasswords(std::u16string_view aTableName,
                                                 std::u16string_view aPassword);
    // The table of aTableName ("root:child:..."): a mapper table, an open root table, or the files opened
    // (read-write exclusive, else read-only shared). aIsReadOnly: only reading is possible. 10024 with a
    // message for a missing table; 10039 when "$TableName" names another table (seoVerifyTableNames).
    uint32_t sdGetTable(TkrServerBaseTable*& aTable, std::u16string_view aTableName,
                        std::u16string_view aPassword, bool aForServer, bool& aIsReadOnly, bool aInternal);
    uint32_t sdTableBuild(bool aOverWrite, std::u16string_view aTableName, std::u16string_view aPassword,
                          TkrDataDictionary& aDictionary, TkrTableScope aTableScope);
    uint32_t sdTableDelete(std::u16string_view aTableName, std::u16string_view aPassword);
    uint32_t sdTableEmpty(std::u16string_view aTableName, std::u16string_view aPassword);
    // Without aWriteName the table's files only move: its stored name ("$TableName") is left as it is.
    uint32_t sdTableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                           std::u16string_view aPassword, bool aWriteName = true);
    uint32_t sdTableExists(std::u16string_view aTableName, std::u16string_view aPassword, bool aForServer);
    uint32_t sdTableGetDictionary(std::u16string_view aTableName, std::u16string_view aPassword,
                                  TkrDataDictionary& aDictionary);
    uint32_t sdTableGetList(os::StringList& aList, bool aAllowSystem);
    uint32_t sdStatementAlloc(TkrAbstractStatement*& aStatement, uint32_t aTimeout);
    // A cursor on the table (omWriteOnly counts as omReadWrite; 10501 for a writing cursor of a read-only
    // database; 10763 for a writing cursor of a table that opened read-only).
    uint32_t sdCursorOpen(TkrAbstractCursor*& aCursor, std::u16string_view aTableName,
                          std::u16string_view aPassword, bool aForServer, TkrOpenMode aOpenMode,
                          TkrShareMode aShareMode, bool aIgnoreExcl, uint32_t aTimeout, bool aInternal);
    TkrBlobLinkHandler* BlobLinkHandler() const noexcept { return sdBlobLinkHandler; }

    // A source asked for cursors of tables the folder cannot open; aControl takes it off again.
    uint32_t RegisterCursorSource(IkrDatabaseCursorSource* aSource, Ref<IInterface>& aControl) override;
    // Asks the registered sources in order; aResult (the folder's answer) stays when none has a cursor.
    uint32_t sdCursorFromSources(uint32_t aResult, TkrAbstractCursor*& aCursor,
                                 std::u16string_view aTableName, std::u16string_view aPassword,
                                 TkrOpenMode aOpenMode, TkrShareMode aShareMode, uint32_t aTimeout);

    // --- object operations ---
    // Options come from the folder first, then from the inherited chain.
    uint32_t esoOptionGetParent(std::u16string_view aName, std::u16string& aValue) override;
    // Remembers the last names read until an option changes anywhere: each new statement reads the same
    // few names through the database, and the whole chain stands behind it.
    uint32_t esoOptionGetEffective(std::u16string_view aName, std::u16string& aValue) override;
    uint32_t esoOptionListParent(os::StringList& aList) override;
    // "<Folder>" goes on to the folder; the database's class id answers the database itself.
    os::HRESULT CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID, IInterface* aOuter,
                                  const os::Guid& aIID, Ref<IInterface>& aInterface) override;
    os::HRESULT asoCreateInstance(const os::Guid& aClassID, IInterface* aOuter, const os::Guid& aIID,
                                  Ref<IInterface>& aInterface) override;
    // Adds "Alias", "Folder", "OpenMode" and "ShareMode".
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

    static constexpr os::Guid ClassID = os::GuidLiteral("{5C00AAC9-F6CE-4ECB-BE82-FBED01C2CCE6}");

  protected:
    ~TkrServerDatabase() override;
    // Hands the database to the disconnect hook for outside holders of its interfaces.
    void BeforeDestruction() override;

  private:
    // Name check, deadline and session lock around aBody.
    template <class Body>
    uint32_t sdFrame(uint32_t aNameCheck, Body&& aBody);
    // The frame of an operation that runs as a task (database_table_tasks.cpp): name check, deadline and
    // session lock around aPrepare, which answers the task (nil unless the result is 0); then the task's
    // thread is started and its start awaited (up to 2000 ms).
    template <class Prepare>
    uint32_t sdTaskFrame(uint32_t aNameCheck, TkrAbstractTaskInfo*& aTaskInfo, Prepare&& aPrepare);
    // A database of this one's folder, alias and modes for a task, with a transaction context of its own,
    // sharing this one's table mapper.
    TkrServerDatabase* sdOpenTaskDatabase();
    // Frees a mapper table when it is inactive; false when it is in use.
    bool sdFreeMapperTable(TkrServerRootTable* aTable);
    // Raised by successful structure changes of tables not named with a leading blank.
    void sdCountStructureChange(std::u16string_view aName1, std::u16string_view aName2 = {});
    uint32_t sdWriteTableName(std::u16string_view aTableName, std::u16string_view aPassword);

    std::u16string sdAlias;
    TkrServerFolder* sdFolder;
    TkrOptionMemo sdOptionMemo;
    Ref<TkrTableMapper> sdTables;
    TkrLSN sdLastCheckLSN = 0;
    std::atomic<int32_t> sdStructureGeneration{0};
    std::atomic<int32_t> sdFolderStructureGeneration{0};
    bool sdRegistered = false;
    TkrBlobLinkHandler* sdBlobLinkHandler = nullptr;
    friend class TkrServerDatabaseCursorSourceContainer;
    TkrPadlock sdCursorSourcesPadlock{true};
    TkrServerDatabaseCursorSourceContainer* sdCursorSourceHead = nullptr;
    TkrServerDatabaseCursorSourceContainer* sdCursorSourceTail = nullptr;
};

}  // namespace kr
