#pragma once
// The tables of the local engine. One TkrServerRootTable stands for one table file set of a folder (the
// main file "Name.<TableExtension>" plus one file per further file descriptor of its dictionary) and is
// shared by every cursor of every session on that table. Every table of a dictionary's tree, the root
// included, is a TkrServerBaseTable: it owns its sub-engines (record, BLOB, auto-increment, indices, full
// text), its block-access objects, its lock container and the list of cursors open on it. The root also
// owns the files, the dictionary, the stream engine, the transaction-link queues, the commit padlock and
// the content portal.
//
// Contracts:
// - A root table is created listed in its folder (under the folder's table padlock), then opened
//   (srtOpen) or built (srtBuild). A failed open or build leaves it without files; the caller frees it.
//   A failed build of a persistent table deletes the files it created.
// - Building with a password and no encryption engine named in the dictionary picks the first of
//   "krsAesCcm256", "krsAesCcm128" and "kr1xDefault" registered for the side; such a table opens only
//   with its password.
// - sbtLockIsInactive counts the parties testing or closing the table: a caller raises it, asks
//   srtIsInactive with the expected count 1, lowers it and frees the table only when it is then 0.
// - Transaction links (shared or exclusive locks of transaction levels, server_transaction.h) queue on
//   the root under srtTransLinksPadlock: a FIFO of pending links, one pending upgrade, the granted and
//   the snapshot-granted links. A waiting link at the head of the FIFO keeps those behind it waiting,
//   and a new link waits while any link waits (a waiting upgrade is served before later readers).
// - Commit bracket of a table that an exclusive link commits: srtBeginCommit (commit padlock, content
//   portal for writing) before the buffer manager commits, srtEndCommit after it, srtCommitDone after
//   the flush. A commit whose table writes wait for its journal (write batches of its own) leaves the
//   padlock before its flush instead (srtFlushBegins) and ends the flush with srtFlushDone; the table
//   is not inactive while such a flush runs. Readers outside a transaction take the content portal for
//   reading. Isolation across that flush: the commit's changes are seen by the table's later
//   transactions and readers from srtEndCommit on, while its journal flush may still run. Every later
//   commit goes into the folder's journal log after it and is reported only once the log is durable up
//   to its own end, so no commit that saw the change is reported without it; a reader that only reads
//   may see it before the commit that made it returns, and loses it with that commit (a failed flush
//   suspends the engine, a power cut before the flush ends keeps neither).
// Lock order: the folder's table padlock, a table's cursor padlock, the engine's inactive-table padlock;
// srtTransLinksPadlock inside all of these.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/data_layer_types.h"
#include "engine/foundation/heap.h"
#include "engine/foundation/padlock.h"
#include "engine/foundation/portal.h"
#include "engine/server/engine_actions.h"
#include "engine/server/server_objects.h"
#include "engine/storage/block_encryption.h"
#include "engine/storage/buffer_manager_file.h"
#include "platform/date_time.h"
#include "platform/stream.h"
#include "platform/string_list.h"

namespace kr {

class TkrServerEngine;
class TkrServerFolder;
class TkrServerRootTable;
class TkrServerDataDict;
class TkrDataDictionary;
class TkrBaseTableDescriptor;
class TkrFieldsDescriptor;
class TkrBaseStreamEngine;
class TkrBaseAutoIncEngine;
class TkrBaseRecordEngine;
class TkrBaseBlobEngine;
class TkrBaseIndicesEngine;
class TkrBaseFulltextTableEngine;
class TkrTableLockContainer;
class TkrBaseTempStorage;
class TkrSqlAbstractCursor;
class TkrServerTransactionLevelTableLink;

// The encryption engines a table built with a password gets, in order of preference.
inline constexpr std::u16string_view krTableEncryptionPreference[] = {u"krsAesCcm256", u"krsAesCcm128",
                                                                      u"kr1xDefault"};
// The named stream that holds a table's own name.
inline constexpr std::u16string_view krTableNameStream = u"$TableName";
// The file-format version and the dictionary version of new table files.
inline constexpr int32_t krNewTableFileVersion = 30000;
inline constexpr int32_t krNewTableDictionaryVersion = 45015;

// State dumps: "None", "One" or "Multiple" for a count; "[i]" for entry i of a list.
std::u16string_view krDumpCountName(size_t aCount) noexcept;
std::u16string krDumpIndexName(size_t aIndex);
// Enumeration names of the modes and scopes, as state dumps show them ("" for a value out of range).
std::u16string_view krOpenModeName(TkrOpenMode aMode) noexcept;
std::u16string_view krShareModeName(TkrShareMode aMode) noexcept;
std::u16string_view krTableScopeName(TkrTableScope aScope) noexcept;

// The thread opens a damaged table for recovery: tables open without indices and full-text engines.
bool krThreadRecoveryOpen() noexcept;
void krSetThreadRecoveryOpen(bool aValue) noexcept;

struct TkrServerTableStats {
    uint32_t stsUsedBlocks = 0;
    uint32_t stsAvailableBlocks = 0;
    TkrBlockSignature stsHeaderSignature{};
    std::u16string stsMainFileName;
    int64_t stsMainFileSize = 0;
    int32_t stsFileVersion = 0;
    int32_t stsOpenCursors = 0;
    int32_t stsOpenByDatabases = 0;
    int32_t stsOpenBySessions = 0;
    int32_t stsNamedStreamCount = 0;
};

class TkrServerBaseTable : public TkrLockedOptionsExtendableServerObject {
    KR_OS_CLASS(TkrServerBaseTable, TkrLockedOptionsExtendableServerObject)

  public:
    // A nested table of aParent (a base table) or, for the root, a table of the folder aParent.
    TkrServerBaseTable(TkrExtendableServerObject* aParent, std::u16string_view aName,
                       TkrBaseTableDescriptor* aDescriptor);
    void AfterConstruction() override;

    TkrServerRootTable* Root() const noexcept { return sbtRoot; }
    TkrServerBaseTable* Parent() const noexcept { return sbtParent; }
    const std::u16string& NameInScope() const noexcept { return sbtNameInScope; }
    TkrBaseTableDescriptor* TableDescriptor() const noexcept { return sbtTableDescriptor; }
    TkrFieldsDescriptor* FieldsDescriptor() const noexcept { return sbtFieldsDescriptor; }
    // Record buffers of this table: record length + 8 bytes each (set with the table's descriptor).
    const TkrMemoryPool& RecordAllocator() const noexcept { return sbtRecordAllocator; }
    TkrBaseAutoIncEngine* AutoIncEngine() const noexcept { return sbtAutoIncEngine.get(); }
    TkrBaseRecordEngine* RecordEngine() const noexcept { return sbtRecordEngine.get(); }
    TkrBaseBlobEngine* BlobEngine() const noexcept { return sbtBlobEngine.get(); }
    TkrBaseIndicesEngine* IndicesEngine() const noexcept { return sbtIndicesEngine.get(); }
    TkrBaseFulltextTableEngine* FulltextEngine() const noexcept { return sbtFulltextEngine.get(); }
    TkrTableLockContainer& Locks() const noexcept { return *sbtLocks; }
    const std::vector<TkrServerBaseTable*>& Childs() const noexcept { return sbtChilds; }
    bool HasBlobFields() const noexcept { return !sbtBlobFields.empty(); }
    const std::vector<int32_t>& BlobFields() const noexcept { return sbtBlobFields; }
    int32_t AutoIncField() const noexcept { return sbtAutoIncField; }
    int32_t RecRevField() const noexcept { return sbtRecRevField; }
    const std::vector<std::unique_ptr<TkrBlockAccess>>& BlockAccess() const noexcept {
        return sbtBlockAccess;
    }

    TkrBaseServerEngine* asoGetServerEngine() override;
    // "<Table>" routes the rest to this table, "<Root>" to the root of its tree; anything else as for
    // every server object.
    os::HRESULT CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID, IInterface* aOuter,
                                  const os::Guid& aIID, Ref<IInterface>& aInterface) override;
    // "FullName", "Root", "OpenCursors" (None, One, Multiple), "Locks"; verbose also "Cursors" and
    // "Children".
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;
    // The parent's full name, ":" and the own name; the root's is its name.
    virtual std::u16string FullName();

    // The table at aPath below this one ("" itself, "." this, ".." the parent, names separated by ":");
    // 10024 with a message for a missing parent or child.
    uint32_t GetChild(std::u16string_view aPath, TkrServerBaseTable*& aTable);
    // The LSN of the main file as aTransaction sees it, read under the root's content portal.
    TkrLSN sbtCurrentLSN(TkrBaseTransaction* aTransaction);
    TkrServerTableStats sbtGetStats(TkrBaseTransaction* aTransaction);
    // The BLOB engine's, then the record engine's rollback for aTransaction, then every nested table's.
    void sbtRollback(TkrBaseTransaction* aTransaction);
    // Ends aTransaction in the lock containers of this table and every nested table.
    void sbtEndTransaction(TkrBaseTransaction* aTransaction);
    // For adding the first index and dropping the last: creates the indices engine of the table's
    // indices descriptor over its files and record engine inside aTransaction, or frees it.
    void sbtCreateIndicesEngine(TkrBaseTransaction* aTransaction);
    void sbtFreeIndicesEngine() noexcept;
    // A null record-revision field becomes 0.
    void sbtInitRecRev(uint8_t* aRecord);
    // 10259 when the record revisions of the stored and the new record differ; else the new record gets
    // the stored revision + 1.
    uint32_t sbtCheckRecRev(const uint8_t* aStored, uint8_t* aNew);

    // Cursors open on this table (the table cursors keep the list under sbtCursorsPadlock).
    void sbtAddCursor(TkrSqlAbstractCursor* aCursor);
    void sbtRemoveCursor(TkrSqlAbstractCursor* aCursor);
    const std::vector<TkrSqlAbstractCursor*>& Cursors() const noexcept { return sbtCursors; }
    int32_t CursorCountOfTable() const noexcept { return static_cast<int32_t>(sbtCursors.size()); }
    // Asks the cursors (with aRequestClose) to close, then those of the nested tables; false as soon as
    // a cursor stays.
    bool sbtRequestCloseCursors(bool aIgnoreKeepInMemory, bool aRequestClose, int32_t aExpected);

    TkrPadlock sbtCursorsPadlock{true};
    std::atomic<int32_t> sbtLockIsInactive{0};

  protected:
    ~TkrServerBaseTable() override;
    void BeforeDestruction() override;

    void sbtSetTableDescriptor(TkrBaseTableDescriptor* aDescriptor);
    void sbtCreateBlockAccess();
    void sbtCreateSubEngines(TkrBaseTransaction* aTransaction);
    void sbtCreateChildTables(TkrBaseTransaction* aTransaction);
    // Nested tables, engines and block access, in that order.
    void sbtFreeEngines();

    TkrServerRootTable* sbtRoot = nullptr;
    TkrServerBaseTable* sbtParent = nullptr;
    std::vector<TkrServerBaseTable*> sbtChilds;
    os::StringList sbtChildNames{true, os::dupError, false};
    std::u16string sbtNameInScope;
    std::vector<TkrSqlAbstractCursor*> sbtCursors;
    std::unique_ptr<TkrTableLockContainer> sbtLocks;
    TkrBaseTableDescriptor* sbtTableDescriptor = nullptr;
    TkrFieldsDescriptor* sbtFieldsDescriptor = nullptr;
    TkrMemoryPool sbtRecordAllocator;
    std::vector<int32_t> sbtBlobFields;
    int32_t sbtAutoIncField = -1;
    int32_t sbtRecRevField = -1;
    std::vector<std::unique_ptr<TkrBlockAccess>> sbtBlockAccess;
    std::unique_ptr<TkrBaseAutoIncEngine> sbtAutoIncEngine;
    std::unique_ptr<TkrBaseRecordEngine> sbtRecordEngine;
    std::unique_ptr<TkrBaseBlobEngine> sbtBlobEngine;
    std::unique_ptr<TkrBaseIndicesEngine> sbtIndicesEngine;
    std::unique_ptr<TkrBaseFulltextTableEngine> sbtFulltextEngine;
    bool sbtLockedIncDone = false;

  private:
    std::vector<TkrBlockAccess*> BlockAccessList() const;
};

class TkrServerRootTable : public TkrServerBaseTable {
    KR_OS_CLASS(TkrServerRootTable, TkrServerBaseTable)

  public:
    // Listed in aFolder at once (an empty name becomes " UnnamedTable_<address>_<counter>"). Its dictionary
    // starts without any index unless aSequentialIndex.
    TkrServerRootTable(TkrServerFolder* aFolder, std::u16string_view aName, TkrOpenMode aOpenMode,
                       TkrShareMode aShareMode, TkrTableScope aTableScope, bool aSequentialIndex = true);

    TkrServerFolder* Folder() const noexcept { return srtFolder; }
    TkrServerEngine* Engine() const noexcept;
    const std::u16string& Name() const noexcept { return srtName; }
    TkrTableScope TableScope() const noexcept { return srtTableScope; }
    TkrOpenMode OpenMode() const noexcept { return srtOpenMode; }
    TkrShareMode ShareMode() const noexcept { return srtShareMode; }
    bool ForServer() const noexcept { return srtForServer; }
    bool FileIsLink() const noexcept { return srtFileIsLink; }
    TkrServerDataDict& Dictionary() const noexcept { return *srtDictionary; }
    TkrBaseStreamEngine* StreamEngine() const noexcept { return srtStreamEngine.get(); }
    // A result table keeps its dictionary in memory until something first reads or changes the file's
    // named streams: srtStoreDictionary writes it then, in aTransaction (or, with none, in a transaction
    // of its own, as the build did). A rollback of the level that wrote it leaves it unstored again, so
    // that the file always answers as if the build had written it.
    void srtStoreDictionary(TkrBaseTransaction* aTransaction);
    bool DictionaryUnstored() const noexcept { return srtDictionaryUnstored; }
    // The bytes of a result table's unstored dictionary are made when they are first needed; a change
    // of the dictionary in memory (a rename, a structure change) calls this first, so that the file
    // answers with the dictionary as the build made it.
    void srtDictionaryChanging();
    // aTransaction's level aLevel ended (committed or rolled back).
    void srtLevelEnded(const TkrBaseTransaction* aTransaction, int32_t aLevel, bool aCommitted) noexcept;
    int32_t CursorCount() const noexcept { return srtCursorCount; }
    const std::vector<std::unique_ptr<TkrBaseFile>>& Files() const noexcept { return srtFiles; }
    TkrBaseFile* MainFile() const noexcept { return srtFiles.empty() ? nullptr : srtFiles.front().get(); }
    // The password the main file was opened or built with; empty when it is not encrypted.
    std::u16string ExtractPassword();

    TkrBaseServerEngine* asoGetServerEngine() override;
    std::u16string FullName() override { return srtName; }
    // Also "<Folder>" to the folder.
    os::HRESULT CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID, IInterface* aOuter,
                                  const os::Guid& aIID, Ref<IInterface>& aInterface) override;
    // Adds "Folder", "ForServer", "TableScope", "OpenMode" and "ShareMode".
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

    // Opens the existing files (aIsReadOnly: a file came up read-only). 10024 with a message for files
    // that do not open.
    uint32_t srtOpen(TkrBaseTransaction* aTransaction, TkrPasswords aPasswords, bool aForServer,
                     TkrFileAttributes aAttributes, bool& aIsReadOnly);
    // Creates the files inside aTransaction (the caller commits or rolls back) from the table's own
    // dictionary as aDescribe makes it: aDescribe copies a description into it (Assign) or describes the
    // table in place, which copies nothing. On a table never opened or built the dictionary aDescribe
    // gets is fresh, as a new TkrDataDictionary is, so that it numbers its descriptors as a dictionary
    // described on its own would. A failure of aDescribe fails the build as any other.
    uint32_t srtBuild(TkrBaseTransaction* aTransaction, TkrPasswords aPasswords, bool aForServer,
                      const std::function<void(TkrDataDictionary&)>& aDescribe, TkrFileAttributes aAttributes,
                      TkrBaseTempStorage* aTempStore, std::u16string_view aTableName);
    uint32_t srtCloseFiles();
    // Deletes every file of the table (failures are not reported).
    void srtDeleteFiles();
    // 0 when the main file is not encrypted or the passwords admit the caller.
    uint32_t srtAuthenticatePasswords(TkrPasswords aPasswords);
    // Through every block access in order; the first failure ends the change with its code.
    uint32_t srtChangePassword(TkrBaseTransaction* aTransaction, std::u16string_view aNewPassword);
    // Every file's highest identifier becomes the dictionary's current identifier.
    void srtSyncMaxID();
    // Renames the table in memory (name in scope, dictionary base name and, with aInFolder, the folder
    // list; a database's own temporary tables keep their unique entry there).
    void srtSetName(std::u16string_view aName, bool aInFolder = true);

    bool srtIsInactive(bool aIgnoreKeepInMemory, bool aRequestClose, int32_t aExpected);
    // The caller's test before it frees the table: raises the use count, asks srtIsInactive with 1 and
    // lowers it; true when the table was inactive and nobody else was testing it.
    bool srtIsUnused(bool aIgnoreKeepInMemory, bool aRequestClose);
    void srtCursorOpened();
    void srtCursorClosed();
    void srtAddToFolder();
    void srtRemoveFromFolder();

    // Commit bracket.
    void srtBeginCommit();
    void srtEndCommit(TkrBaseTransaction* aTransaction);
    void srtCommitDone();
    void srtFlushBegins();
    void srtFlushDone() noexcept;
    // 0 grant, 1 wait, 2 fail (the link's reason filled).
    int32_t srtCheckLinkConflict(TkrServerTransactionLevelTableLink* aLink);
    // The same for a link that is not waiting yet: it also waits while other links wait (a waiting
    // upgrade or the FIFO), so that a waiting writer is served before readers that came after it.
    int32_t srtCheckNewLinkConflict(TkrServerTransactionLevelTableLink* aLink);
    // Grants or fails aLink when it can be decided: true when processed.
    bool srtTryLink(TkrServerTransactionLevelTableLink* aLink);
    void srtGrantLink(TkrServerTransactionLevelTableLink* aLink);
    void srtFailLink(TkrServerTransactionLevelTableLink* aLink);
    void srtQueueSignal(TkrServerTransactionLevelTableLink* aLink) noexcept;
    // With srtTransLinksPadlock held. The links it grants or fails are told so by srtSignalDecided, which
    // the caller runs once it has let go of the padlock.
    void srtProcessPendingLinks();
    // Wakes the owners of the links decided since (without the padlock: a woken owner then finds it free).
    void srtSignalDecided() noexcept;
    // Takes aLink's signal back while it is still queued (under the padlock): false once it is on its way.
    bool srtWithdrawSignal(TkrServerTransactionLevelTableLink* aLink) noexcept;
    bool srtHasLinks() const noexcept;

    // Links of the engine's inactive-table list (under the engine's inactive-table padlock).
    os::DateTime srtInactiveSince = 0;
    bool srtInServerEngineInactiveTables = false;
    TkrServerRootTable* srtServerEngineInactiveTablesPrev = nullptr;
    TkrServerRootTable* srtServerEngineInactiveTablesNext = nullptr;
    void srtRemoveFromInactiveList();

    TkrPadlock srtCommitPadlock{false};
    std::atomic<int32_t> srtFlushes{0};  // flushes of commits that left the padlock (srtFlushBegins)
    TkrInternalReadWritePortal srtContentPortal;
    TkrPadlock srtTransLinksPadlock{true};
    TkrServerTransactionLevelTableLink* srtTransLinksPendingUpgrade = nullptr;
    // Links decided whose owners are still to be woken (under the padlock), and whether there are any (read
    // without it by the thread that queued them).
    TkrServerTransactionLevelTableLink* srtSignalsOwed = nullptr;
    std::atomic<bool> srtAnySignalOwed{false};
    TkrServerTransactionLevelTableLink* srtTransLinksPendingHead = nullptr;
    TkrServerTransactionLevelTableLink* srtTransLinksPendingTail = nullptr;
    TkrServerTransactionLevelTableLink* srtTransLinksGrantedHead = nullptr;
    TkrServerTransactionLevelTableLink* srtTransLinksGrantedTail = nullptr;
    TkrServerTransactionLevelTableLink* srtTransLinksSnapshotGrantedHead = nullptr;
    TkrServerTransactionLevelTableLink* srtTransLinksSnapshotGrantedTail = nullptr;
    int32_t srtSnapshotBlockCount = 0;

  protected:
    ~TkrServerRootTable() override;
    void BeforeDestruction() override;

  private:
    friend class TkrServerBaseTable;
    std::unique_ptr<TkrBaseFile> srtAllocFile(std::u16string_view aExtension, TkrFileAttributes aAttributes,
                                              std::u16string_view aLogFile);
    void srtOpenFile(TkrBaseFile& aFile, TkrPasswords aPasswords, bool& aReadOnly);
    void srtBuildFile(int32_t aIndex, TkrBaseTransaction* aTransaction, TkrPasswords aPasswords,
                      TkrFileAttributes aAttributes, TkrBaseTempStorage* aTempStore);
    void srtAddToInactiveList();
    void srtUnlinkFile(TkrBaseFile* aFile) noexcept;

    TkrServerFolder* srtFolder;
    bool srtForServer = false;
    TkrTableScope srtTableScope;
    std::u16string srtName;
    TkrOpenMode srtOpenMode;
    TkrShareMode srtShareMode;
    int32_t srtCursorCount = 0;
    std::vector<std::unique_ptr<TkrBaseFile>> srtFiles;
    bool srtFileIsLink = false;
    std::unique_ptr<TkrServerDataDict> srtDictionary;
    std::unique_ptr<TkrBaseStreamEngine> srtStreamEngine;
    // The dictionary as the build described it, while the file does not hold it; its bytes are made on
    // first need (srtUnstoredDictionaryMade).
    os::BytesStream srtUnstoredDictionary;
    bool srtDictionaryUnstored = false;
    bool srtUnstoredDictionaryMade = false;
    // Where the dictionary was stored while that level has not ended into the outermost commit.
    const TkrBaseTransaction* srtDictionaryStoredIn = nullptr;
    int32_t srtDictionaryStoredLevel = 0;
};

}  // namespace kr
