/*
 * Implements one session's view of a folder of tables, with results passed as codes where 0 means
 * success. The public table methods check the name, then enter sdFrame, which sets the thread's
 * deadline and runs the matching sd method under the database lock. Those methods ask the
 * extenders first, work on the mapper's private tables or on the folder, and notify the extenders
 * again once the work succeeded. A name is looked up in the mapper first, then among the folder's
 * open tables, and is opened from disk last. Where the folder's table padlock and the mapper's
 * padlock are both needed, the folder's is taken first.
 */
#include "engine/server/server_database.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/foundation/disconnect_hook.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/typed_values.h"
#include "engine/server/blob_link_handler.h"
#include "engine/server/database_cursor_source.h"
#include "engine/server/name_rules.h"
#include "engine/server/root_table.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_folder.h"
#include "engine/server/server_session.h"
#include "engine/server/server_statement.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/server_transaction.h"
#include "engine/storage/deadline.h"
#include "engine/storage/named_streams.h"
#include "engine/storage/storage_engine_registry.h"
#include "platform/file.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace kr {

namespace {

// The callers return this value as it is, so the answer of krSetMessage serves as the error code
// while the text names the table.
uint32_t RootNotFound(std::u16string_view aName) {
    return EkrBaseException::krSetMessage(
        DBIERR_NOSUCHTABLE,
        std::u16string(krcOrgMessageMarker()) + u" Root table \"" + std::u16string(aName) + u"\" not found");
}

// Tells sdCountStructureChange which names to pass over: " x" answers true, "x" and the empty name
// false. The empty test has to come first, because front() on an empty view is undefined.
bool LeadingBlank(std::u16string_view aName) { return !aName.empty() && aName.front() == u' '; }

// The name before the first ":" and the path after it.
std::pair<std::u16string, std::u16string> SplitTableName(std::u16string_view aName) {
    // Only the first colon splits: "orders:lines:notes" gives "orders" and "lines:notes", while
    // "orders" gives itself and an empty path.
    const size_t colon = aName.find(u':');
    if (colon == std::u16string_view::npos) return {std::u16string(aName), {}};
    return {std::u16string(aName.substr(0, colon)), std::u16string(aName.substr(colon + 1))};
}

}  // namespace

// --- table mapper ---

os::StringList& TkrTableMapper::Lock() {
    // Returns with the padlock held, so the list may be used until the caller unlocks the mapper
    // again.
    tmPadlock.Lock();
    return tmMappings;
}

// Takes the padlock itself, unlike Find and Remove, so it suits a caller that needs only a yes or
// no and does not hold the mapper.
bool TkrTableMapper::Contains(std::u16string_view aTableName) {
    std::lock_guard guard(tmPadlock);
    int index = 0;
    return tmMappings.Find(aTableName, index);
}

// Takes no lock: the caller holds the mapper's padlock and keeps it for as long as it uses the
// returned table, because another thread could free the table afterwards. Null means the name is
// not mapped.
TkrServerRootTable* TkrTableMapper::Find(std::u16string_view aTableName) {
    int index = 0;
    return tmMappings.Find(aTableName, index) ? tmMappings.ObjectAs<TkrServerRootTable>(index) : nullptr;
}

// Drops the list entry and leaves the table object alone. The callers depend on this: a rename
// adds the same object again under its new name, and a delete has already freed it. The caller
// holds the padlock; an unknown name is ignored.
void TkrTableMapper::Remove(std::u16string_view aTableName) {
    int index = 0;
    if (tmMappings.Find(aTableName, index)) tmMappings.Delete(index);
}

// The entry leaves the list before its table is freed, so the list never holds a pointer to a dead
// table. Exceptions are swallowed because one leaving a destructor would end the process, and the
// remaining tables still have to be freed.
TkrTableMapper::~TkrTableMapper() {
    std::lock_guard guard(tmPadlock);
    while (tmMappings.Count() > 0) {
        auto* table = tmMappings.ObjectAs<TkrServerRootTable>(tmMappings.Count() - 1);
        tmMappings.Delete(tmMappings.Count() - 1);
        try {
            table->Free();
        } catch (...) {
        }
    }
}

// --- database ---

TkrServerDatabase::TkrServerDatabase(TkrServerSession* aSession, TkrAbstractTransContext* aTransContext,
                                     std::u16string_view aAlias, TkrServerFolder* aFolder, uint32_t aTimeout,
                                     TkrOpenMode aOpenMode, TkrShareMode aShareMode,
                                     Ref<TkrTableMapper> aMapper)
    : TkrSqlAbstractDatabase(aSession, aTransContext, aTimeout),
      sdAlias(aAlias),
      sdFolder(aFolder),
      sdTables(aMapper ? std::move(aMapper) : krMakeRef<TkrTableMapper>()) {
    sdOpenMode = aOpenMode;
    sdShareMode = aShareMode;
    // The baseline for GetChangedTables: changes up to this LSN count as already known to the new
    // database.
    sdLastCheckLSN = aFolder->ServerEngine()->BufferManager()->CurrentLSN();
    // Starts level with the folder, so that structure changes made before this database existed
    // are not counted by StructureGeneration.
    sdFolderStructureGeneration.store(aFolder->StructureGeneration());
}

// sdRegistered is set last, so the destructor takes the database off the folder only when
// sfAddDatabase came back without an exception.
void TkrServerDatabase::AfterConstruction() {
    TkrSqlAbstractDatabase::AfterConstruction();
    sdBlobLinkHandler = krNewServerObject<TkrBlobLinkHandler>(this);
    sdFolder->sfAddDatabase(this, sdAlias);
    sdRegistered = true;
}

// One registered cursor source; the database lists it until Unregister (or the database goes first).
class TkrServerDatabaseCursorSourceContainer final : public TkrInterfacedObject,
                                                     public IkrDatabaseCursorSourceControl {
  public:
    // The database is held as a plain pointer and the source by a counted reference, so a
    // registration keeps its source alive but not its database.
    TkrServerDatabaseCursorSourceContainer(TkrServerDatabase* aDatabase, IkrDatabaseCursorSource* aSource)
        : cscDatabase(aDatabase), cscSource(aSource) {}

    // This and the two methods below forward to TkrInterfacedObject, so that both base classes
    // share one reference count and one interface lookup.
    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    void Unregister() override {
        // Declared outside the inner block so that the source's reference is dropped after the
        // padlock is released; the last release may run the source's own code.
        Ref<IkrDatabaseCursorSource> source;
        {
            TkrServerDatabase* database = cscDatabase.load();
            // A null pointer means the container is already unlinked, so a second call, such as
            // the one from the destructor, does nothing.
            if (database == nullptr) return;
            std::lock_guard guard(database->sdCursorSourcesPadlock);
            if (cscDatabase.load() == nullptr) return;  // the database went meanwhile
            Unlink(*database);
            source = std::move(cscSource);
        }
    }

    // The database holds its padlock.
    void Unlink(TkrServerDatabase& aDatabase) noexcept {
        (cscDatabasePrev != nullptr ? cscDatabasePrev->cscDatabaseNext : aDatabase.sdCursorSourceHead) =
            cscDatabaseNext;
        (cscDatabaseNext != nullptr ? cscDatabaseNext->cscDatabasePrev : aDatabase.sdCursorSourceTail) =
            cscDatabasePrev;
        // Where a neighbour is missing, the assignments above patch the list's head or tail
        // instead; unlinking the only entry leaves both null. The container's own links and
        // database pointer are cleared so that it no longer refers to the list it left.
        cscDatabasePrev = cscDatabaseNext = nullptr;
        cscDatabase.store(nullptr);
    }

    // Null once the container is unlinked. Atomic because Unregister reads it before it holds the
    // database's padlock.
    std::atomic<TkrServerDatabase*> cscDatabase;
    // The links are plain pointers guarded by the database's sdCursorSourcesPadlock; they keep no
    // container alive.
    TkrServerDatabaseCursorSourceContainer* cscDatabasePrev = nullptr;
    TkrServerDatabaseCursorSourceContainer* cscDatabaseNext = nullptr;
    // Moved out when the registration ends, so an unlinked container no longer holds its source.
    Ref<IkrDatabaseCursorSource> cscSource;

  protected:
    // Dropping the last reference to the control ends the registration too. Without this the
    // database's list would keep a pointer to freed memory.
    ~TkrServerDatabaseCursorSourceContainer() override { Unregister(); }
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override {
        if (aIID == IkrDatabaseCursorSourceControl::IID)
            return static_cast<IkrDatabaseCursorSourceControl*>(this);
        return TkrInterfacedObject::ioFindInterface(aIID);
    }
};

// Adds a source that is asked when a table cannot be opened here. The list holds only a plain
// pointer, so the registration lasts while the caller keeps aControl or until Unregister is
// called.
uint32_t TkrServerDatabase::RegisterCursorSource(IkrDatabaseCursorSource* aSource,
                                                 Ref<IInterface>& aControl) {
    aControl = nullptr;
    if (aSource == nullptr) return DBIERR_INVALIDPARAM;
    auto container = krMakeRef<TkrServerDatabaseCursorSourceContainer>(this, aSource);
    {
        std::lock_guard guard(sdCursorSourcesPadlock);
        // New containers go to the tail, so the sources are asked in the order of their
        // registration. For the first one the tail is null and the head is set instead.
        container->cscDatabasePrev = sdCursorSourceTail;
        (sdCursorSourceTail != nullptr ? sdCursorSourceTail->cscDatabaseNext : sdCursorSourceHead) =
            container.get();
        sdCursorSourceTail = container.get();
    }
    aControl = Ref<IInterface>(static_cast<IkrDatabaseCursorSourceControl*>(container.get()));
    return 0;
}

// The fallback after a failed table lookup, whose code comes in as aResult. The first source that
// answers 0 and delivers a cursor wins; the codes of the others are dropped. If the first of two
// sources fails and the second delivers, the answer is 0; if neither delivers, the caller gets
// aResult back.
uint32_t TkrServerDatabase::sdCursorFromSources(uint32_t aResult, TkrAbstractCursor*& aCursor,
                                                std::u16string_view aTableName, std::u16string_view aPassword,
                                                TkrOpenMode aOpenMode, TkrShareMode aShareMode,
                                                uint32_t aTimeout) {
    // The sources are called outside the padlock: one may unregister itself while it is asked.
    std::vector<Ref<IkrDatabaseCursorSource>> sources;
    {
        // The copied references keep each source alive through the loop below, even if its
        // registration ends meanwhile.
        std::lock_guard guard(sdCursorSourcesPadlock);
        for (auto* c = sdCursorSourceHead; c != nullptr; c = c->cscDatabaseNext)
            sources.push_back(c->cscSource);
    }
    for (const auto& source : sources) {
        // Clears what an earlier source may have left, so that the null test judges this source
        // alone.
        aCursor = nullptr;
        if (source->CursorOpen(this, aCursor, aTableName, aPassword, aOpenMode, aShareMode, aTimeout) == 0 &&
            aCursor != nullptr)
            return 0;
    }
    aCursor = nullptr;
    return aResult;
}

// The folder comes before the base class's parent. Only DBIERR_OBJNOTFOUND lets the search go on;
// success and any other error from the folder are final.
uint32_t TkrServerDatabase::esoOptionGetParent(std::u16string_view aName, std::u16string& aValue) {
    const uint32_t result = sdFolder->esoOptionGetEffective(aName, aValue);
    if (result != DBIERR_OBJNOTFOUND) return result;
    return TkrSqlAbstractDatabase::esoOptionGetParent(aName, aValue);
}

uint32_t TkrServerDatabase::esoOptionGetEffective(std::u16string_view aName, std::u16string& aValue) {
    // The full walk is handed over as a callback that fills aWalked, which leaves it to the memo
    // whether the walk has to run.
    return sdOptionMemo.Get(aName, aValue, [&](std::u16string& aWalked) {
        return TkrSqlAbstractDatabase::esoOptionGetEffective(aName, aWalked);
    });
}

uint32_t TkrServerDatabase::esoOptionListParent(os::StringList& aList) {
    uint32_t result = sdFolder->esoOptionList(aList);
    if (result != 0) return result;
    // The inherited options are gathered in a list of their own because the merge takes both sides
    // separately. An error on either side returns before the merge.
    os::StringList inherited;
    result = TkrSqlAbstractDatabase::esoOptionListParent(inherited);
    if (result != 0) return result;
    return esoOptionListMerge(aList, inherited);
}

// A name whose first part is "<Folder>", in any letter case, is meant for the folder, which
// receives only the rest of it. Every other name goes to the base class whole.
os::HRESULT TkrServerDatabase::CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID,
                                                 IInterface* aOuter, const os::Guid& aIID,
                                                 Ref<IInterface>& aInterface) {
    std::u16string_view head, rest;
    krSplitInstanceName(aName, head, rest);
    if (os::CaseFoldEquals(head, u"<Folder>")) {
        aInterface = nullptr;
        return sdFolder->CreateInstanceFor(rest, aClassID, aOuter, aIID, aInterface);
    }
    return TkrSqlAbstractDatabase::CreateInstanceFor(aName, aClassID, aOuter, aIID, aInterface);
}

os::HRESULT TkrServerDatabase::asoCreateInstance(const os::Guid& aClassID, IInterface* aOuter,
                                                 const os::Guid& aIID, Ref<IInterface>& aInterface) {
    // Asking for the database's own class gives this very object under the wanted interface, not a
    // new instance; aOuter plays no part in that case.
    if (aClassID != ClassID)
        return TkrSqlAbstractDatabase::asoCreateInstance(aClassID, aOuter, aIID, aInterface);
    aInterface = nullptr;
    IInterface* raw = nullptr;
    if (QueryInterface(aIID, &raw) != os::S_OK || raw == nullptr) return os::E_NOINTERFACE;
    // QueryInterface has already counted the reference it returned, so Adopt takes it over;
    // counting again would keep the database alive for good.
    aInterface = Ref<IInterface>::Adopt(raw);
    return os::S_OK;
}

void TkrServerDatabase::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrSqlAbstractDatabase::GetExceptionData(aContainer, aFlag);
    aContainer.AddValue(u"Alias", sdAlias);
    // The folder's own summary (its verbose form would list this database again).
    sdFolder->GetExceptionData(*aContainer.AddContainer(u"Folder"), false);
    aContainer.AddValue(u"OpenMode", std::u16string(krOpenModeName(sdOpenMode)));
    aContainer.AddValue(u"ShareMode", std::u16string(krShareModeName(sdShareMode)));
}

void TkrServerDatabase::BeforeDestruction() {
    // Outside holders learn of the end first; the answer only says whether anybody was told.
    (void)krDisconnectObject(static_cast<TkrPersistent*>(this));
    TkrSqlAbstractDatabase::BeforeDestruction();
}

TkrServerDatabase::~TkrServerDatabase() {
    {
        // Unlinking each container clears its database pointer. A control that outlives the
        // database then finds null, and its Unregister does nothing.
        std::lock_guard guard(sdCursorSourcesPadlock);
        while (sdCursorSourceHead != nullptr) {
            TkrServerDatabaseCursorSourceContainer* container = sdCursorSourceHead;
            Ref<IkrDatabaseCursorSource> source = std::move(container->cscSource);
            container->Unlink(*this);
        }
    }
    if (sdBlobLinkHandler != nullptr) sdBlobLinkHandler->Free();
    // Drops only this database's reference. The mapper frees its tables when the last reference
    // goes, so a mapper that was handed to the constructor and is still held elsewhere keeps them.
    sdTables = nullptr;
    if (sdRegistered) sdFolder->sfRemoveDatabase(this);
}

TkrServerSession* TkrServerDatabase::ServerSession() const noexcept {
    // The plain cast holds because the constructor accepts nothing but a TkrServerSession.
    return static_cast<TkrServerSession*>(Session());
}

// Folds the folder's changes into the database's own counter. With the folder at 7, 7 remembered
// and the own counter at 3, the answer is 3; once the folder moves to 8 the answer becomes 4 and
// stays 4 until the next change. The exchange lets only one of several concurrent callers count
// the same step, and a jump of several steps counts once.
int32_t TkrServerDatabase::StructureGeneration() {
    const int32_t folder = sdFolder->StructureGeneration();
    if (sdFolderStructureGeneration.exchange(folder) != folder) sdStructureGeneration.fetch_add(1);
    return sdStructureGeneration.load();
}

void TkrServerDatabase::sdStructureChanged(bool aFolderToo) {
    sdStructureGeneration.fetch_add(1);
    if (aFolderToo) sdFolder->sfStructureChanged();
    // Remembered last, after the folder has been told, so that the next StructureGeneration does
    // not count the same change a second time.
    sdFolderStructureGeneration.store(sdFolder->StructureGeneration());
}

// One name with a leading blank is enough to leave the counter alone, which matters for a rename,
// where both names are passed. Otherwise the change counts once, and taking over the folder's
// generation keeps the folder's own step from counting again.
void TkrServerDatabase::sdCountStructureChange(std::u16string_view aName1, std::u16string_view aName2) {
    if (LeadingBlank(aName1) || LeadingBlank(aName2)) return;
    sdStructureGeneration.fetch_add(1);
    sdFolderStructureGeneration.store(sdFolder->StructureGeneration());
}

// The common entry of the public methods. The caller works out the name check beforehand, so a bad
// name returns without touching the deadline or the lock. Otherwise the thread gets the database's
// Timeout() as its deadline and aBody runs inside atoLocked, its code becoming the result.
template <class Body>
uint32_t TkrServerDatabase::sdFrame(uint32_t aNameCheck, Body&& aBody) {
    if (aNameCheck != 0) return aNameCheck;
    krSetThreadDeadline(Timeout());
    return atoLocked(std::forward<Body>(aBody));
}

std::vector<std::u16string> TkrServerDatabase::sdBuildPasswords(std::u16string_view aTableName,
                                                                std::u16string_view aPassword) {
    return ServerSession()->ssBuildPasswords(sdAlias, aTableName, aPassword);
}

// Frees a private table only when nobody uses it; on false nothing has changed and the callers
// answer DBIERR_TABLEOPEN. After true the mapping still points at the freed table, so the caller
// must remove it before it lets go of the mapper's padlock.
bool TkrServerDatabase::sdFreeMapperTable(TkrServerRootTable* aTable) {
    if (!aTable->srtIsUnused(true, true)) return false;
    aTable->Free();
    return true;
}

// --- tables ---

uint32_t TkrServerDatabase::sdGetTable(TkrServerBaseTable*& aTable, std::u16string_view aTableName,
                                       std::u16string_view aPassword, bool aForServer, bool& aIsReadOnly,
                                       bool aInternal) {
    // Both outputs are reset first, so a caller that gets an error sees no table and no leftover
    // read-only flag.
    aTable = nullptr;
    aIsReadOnly = false;
    const std::vector<std::u16string> passwords = sdBuildPasswords(aTableName, aPassword);
    const auto [rootName, childPath] = SplitTableName(aTableName);
    // sdTableExists and sdCursorOpen already hold this padlock when they call here, so it has to
    // allow the same thread in again.
    std::lock_guard tables(sdFolder->TablesPadlock());
    std::lock_guard mapper(*sdTables);
    // The mapper is asked first, so a private table hides a folder table of the same name for this
    // database.
    TkrServerRootTable* root = sdTables->Find(rootName);
    if (root == nullptr) root = sdFolder->sfFindTable(rootName);
    uint32_t result = 0;
    if (root != nullptr) {
        result = root->srtAuthenticatePasswords(passwords);
        // A password that allows only reading is no failure here: the code turns into the flag,
        // and callers that want to write test aIsReadOnly themselves.
        if (result == DBIERR_TABLEREADONLY) {
            result = 0;
            aIsReadOnly = true;
        }
    } else if (sdFolder->InMemOnly() || sdFolder->sfTableExists(rootName) != 0) {
        // An in-memory folder has no files to open, so a table that is not already known to the
        // mapper or the folder does not exist.
        return RootNotFound(rootName);
    } else {
        const bool folderReadOnly = sdFolder->ReadOnly();
        // The file is first opened for writing and exclusively, unless the folder itself is
        // read-only, in which case reading with shared access is all that is asked for.
        root = krNewServerObject<TkrServerRootTable>(
            sdFolder, sdFolder->sfStripTableExtension(rootName), folderReadOnly ? omReadOnly : omReadWrite,
            folderReadOnly ? smShareRead : smExclusive, tsPersistent);
        result = root->srtOpen(nullptr, passwords, aForServer, 0, aIsReadOnly);
        // The file was found just above, yet the writing open reports it missing. One more attempt
        // follows with a fresh object, read-only and shared, because the modes are fixed when the
        // object is made. In a read-only folder the first attempt already had those modes.
        if (result == DBIERR_NOSUCHTABLE && !folderReadOnly) {
            root->Free();
            root = krNewServerObject<TkrServerRootTable>(sdFolder, sdFolder->sfStripTableExtension(rootName),
                                                         omReadOnly, smShareRead, tsPersistent);
            result = root->srtOpen(nullptr, passwords, aForServer, 0, aIsReadOnly);
        }
        if (result == 0) result = root->srtAuthenticatePasswords(passwords);
        // With the engine option set, the name stored inside the table must match the file's name.
        // Internal callers skip this.
        if (result == 0 && !aInternal && sdFolder->ServerEngine()->HasOption(seoVerifyTableNames)) {
            os::BytesStream stream;
            // A table whose name stream cannot be read passes unchecked; only a stored name that
            // differs is an error.
            if (root->StreamEngine()->ReadNamedStream(nullptr, krTableNameStream, stream) == 0) {
                stream.SetPosition(0);
                TkrReader reader(stream);
                const std::u16string stored = reader.ReadString();
                // Letter case does not matter: a file "Orders" holding the name "orders" passes,
                // while one holding "Clients" is refused.
                if (os::CaseFoldCompare(stored, root->Name()) != 0) {
                    result = EkrBaseException::krSetMessage(
                        DBIERR_INVALIDTABLENAME,
                        u"Table file name (\"%s\") does not match actual table name (\"%s\")",
                        {std::u16string_view(rootName), std::u16string_view(stored)});
                }
            }
        }
        // The table was created in this branch, so it is freed here on any error. An
        // authentication error on a table that was already open takes the return further down and
        // leaves the table to its other users.
        if (result != 0) {
            root->Free();
            return result == DBIERR_NOSUCHTABLE ? RootNotFound(rootName) : result;
        }
    }
    if (result != 0) return result;
    // The part after the first colon is resolved by the root table; for a plain name it is empty.
    return root->GetChild(childPath, aTable);
}

uint32_t TkrServerDatabase::sdTableBuild(bool aOverWrite, std::u16string_view aTableName,
                                         std::u16string_view aPassword, TkrDataDictionary& aDictionary,
                                         TkrTableScope aTableScope) {
    // Tested before the extenders are asked, so a read-only database neither notifies them nor
    // takes a padlock.
    if (sdOpenMode == omReadOnly) return DBIERR_READONLYDB;
    // Unnamed tables are the engine's own work tables (result sets): no build asks for one.
    if (aTableScope != tsPersistent && aTableScope != tsTempGlobal && aTableScope != tsTempDatabase)
        return EkrBaseException::krSetMessage(DBIERR_INVALIDPARAM, u"Invalid table scope");
    // A persistent request may still end up temporary: in an in-memory folder it becomes
    // tsTempGlobal whatever the name, elsewhere the form of the name decides. A temporary scope
    // that was asked for explicitly stays as it is.
    TkrTableScope scope = aTableScope;
    if (scope == tsPersistent) {
        if (sdFolder->InMemOnly() || krTableNameIsTempGlobal(aTableName))
            scope = tsTempGlobal;
        else if (krTableNameIsTempDatabase(aTableName))
            scope = tsTempDatabase;
    }
    // The scope goes in by address, so the extenders see the scope worked out above rather than
    // the one asked for, and what they write there is what the steps below use.
    const TkrNotifyArg args[] = {aOverWrite, aTableName, static_cast<TkrObject*>(&aDictionary),
                                 static_cast<void*>(&scope)};
    if (const uint32_t veto = NotifyExtenders(eaTableBuild, true, args)) return veto;
    const TkrNotifyArg deleteArgs[] = {aTableName};
    bool replaced = false;
    uint32_t result = 0;
    {
        std::lock_guard tables(sdFolder->TablesPadlock());
        std::lock_guard mapper(*sdTables);
        TkrServerRootTable* mapped = sdTables->Find(aTableName);
        // An existing private table blocks a build of any scope unless overwriting was asked for.
        if (mapped != nullptr && !aOverWrite) return DBIERR_TABLEEXISTS;
        // A persistent build without overwrite leaves the existence check to the folder's build, which
        // makes it under the same table padlock: one look at the folder, not two.
        const bool temporary = scope == tsTempGlobal || scope == tsTempDatabase;
        // sfTableExists answers 0 when the table is there. For a persistent build without
        // overwrite the left side is false and the folder is not asked.
        const bool inFolder = (temporary || aOverWrite) && sdFolder->sfTableExists(aTableName) == 0;
        if (temporary && !aOverWrite && inFolder) return DBIERR_TABLEEXISTS;
        // What the overwrite removes is deleted with the rights its own scope asks for: a database
        // temporary table replaces only this database's table of that name, any other build the folder's.
        if (aOverWrite) {
            std::optional<TkrTableScope> existing;
            // Finds the scope of the table that is about to go. Overwriting "Orders" with a
            // database temporary table while only the folder has an "Orders" leaves this empty:
            // the folder's table survives, so no delete is announced.
            if (scope != tsTempDatabase && inFolder) {
                const TkrServerRootTable* open =
                    sdFolder->sfFindTable(sdFolder->sfStripTableExtension(aTableName));
                // A table that is not open exists only as a file, which makes it persistent.
                existing = open != nullptr ? open->TableScope() : tsPersistent;
            } else if (mapped != nullptr) {
                existing = mapped->TableScope();
            }
            if (existing) {
                TkrTableScope existingScope = *existing;
                const TkrNotifyArg before[] = {aTableName, static_cast<void*>(&existingScope)};
                if ((result = NotifyExtenders(eaTableDelete, true, before)) != 0) return result;
                // Remembered so that the closing delete notice is sent only after the whole build
                // has succeeded.
                replaced = true;
            }
        }
        if (scope == tsTempDatabase) {
            TkrServerRootTable* table = nullptr;
            // The replacement is created before the old table is touched, so a failed creation
            // leaves the private table in place. It is created without a name and gets it right
            // below.
            if ((result = sdFolder->sfCreateTable({}, aPassword, false, aDictionary, scope, table)) != 0)
                return result;
            table->srtSetName(aTableName, false);
            if (mapped != nullptr) {
                if (!sdFreeMapperTable(mapped)) {
                    // The old table is still in use: the new one is discarded and the old mapping
                    // stays valid.
                    table->Free();
                    return DBIERR_TABLEOPEN;
                }
                sdTables->Remove(aTableName);
            }
            sdTables->GetMappings().AddObject(std::u16string(aTableName), table);
        } else {
            // A private table of this name goes as well, since it would otherwise keep hiding the
            // new table from sdGetTable.
            if (mapped != nullptr) {
                if (!sdFreeMapperTable(mapped)) return DBIERR_TABLEOPEN;
                sdTables->Remove(aTableName);
            }
            if ((result = sdFolder->sfTableBuild(aOverWrite, aTableName, aPassword, false, aDictionary,
                                                 scope)) != 0)
                return result;
        }
    }
    // Sent after both padlocks are released, and in the order of events: the old table's delete
    // first, then the build.
    if (replaced) NotifyExtenders(eaTableDelete, false, deleteArgs);
    sdCountStructureChange(aTableName);
    NotifyExtenders(eaTableBuild, false, args);
    return 0;
}

uint32_t TkrServerDatabase::sdTableDelete(std::u16string_view aTableName, std::u16string_view aPassword) {
    if (sdOpenMode == omReadOnly) return DBIERR_READONLYDB;
    const std::vector<std::u16string> passwords = sdBuildPasswords(aTableName, aPassword);
    const TkrNotifyArg args[] = {aTableName};
    uint32_t result = 0;
    {
        std::lock_guard tables(sdFolder->TablesPadlock());
        std::lock_guard mapper(*sdTables);
        // A private table is deleted in place of a folder table with the same name, which stays
        // and becomes visible again. The extenders get the scope only for a private table; for the
        // folder's they get the name alone.
        if (TkrServerRootTable* mapped = sdTables->Find(aTableName)) {
            TkrTableScope scope = mapped->TableScope();
            const TkrNotifyArg before[] = {aTableName, static_cast<void*>(&scope)};
            if ((result = NotifyExtenders(eaTableDelete, true, before)) != 0) return result;
            if ((result = mapped->srtAuthenticatePasswords(passwords)) != 0) return result;
            // Veto and password come before this step, so a refused delete leaves the table and
            // its mapping untouched.
            if (!sdFreeMapperTable(mapped)) return DBIERR_TABLEOPEN;
            sdTables->Remove(aTableName);
        } else {
            if ((result = NotifyExtenders(eaTableDelete, true, args)) != 0) return result;
            if ((result = sdFolder->sfTableDelete(aTableName, passwords, false)) != 0) return result;
        }
    }
    NotifyExtenders(eaTableDelete, false, args);
    sdCountStructureChange(aTableName);
    return 0;
}

uint32_t TkrServerDatabase::sdTableEmpty(std::u16string_view aTableName, std::u16string_view aPassword) {
    const std::vector<std::u16string> passwords = sdBuildPasswords(aTableName, aPassword);
    if (sdOpenMode == omReadOnly) return DBIERR_READONLYDB;
    const TkrNotifyArg args[] = {aTableName};
    uint32_t result = 0;
    {
        std::lock_guard tables(sdFolder->TablesPadlock());
        std::lock_guard mapper(*sdTables);
        // A private table is emptied by putting a new table with the same dictionary, password and
        // name in its place. Its structure stays the same, so no structure change is counted.
        if (TkrServerRootTable* mapped = sdTables->Find(aTableName)) {
            TkrTableScope scope = mapped->TableScope();
            const TkrNotifyArg before[] = {aTableName, static_cast<void*>(&scope)};
            if ((result = NotifyExtenders(eaTableEmpty, true, before)) != 0) return result;
            if (mapped->FileIsLink()) return DBIERR_TABLEREADONLY;
            if ((result = mapped->srtAuthenticatePasswords(passwords)) != 0) return result;
            // Only tested here, not freed yet: the dictionary and password are still read from the
            // old table to build the new one.
            if (!mapped->srtIsUnused(true, true)) return DBIERR_TABLEOPEN;
            TkrServerRootTable* table = nullptr;
            if ((result = sdFolder->sfCreateTable({}, mapped->ExtractPassword(), mapped->ForServer(),
                                                  mapped->Dictionary(), scope, table)) != 0)
                return result;
            // Copied before the old table is freed, because the name is needed twice afterwards.
            const std::u16string name = mapped->Name();
            mapped->Free();
            table->srtSetName(name, false);
            sdTables->Remove(aTableName);
            sdTables->GetMappings().AddObject(name, table);
        } else {
            if ((result = NotifyExtenders(eaTableEmpty, true, args)) != 0) return result;
            if ((result = sdFolder->sfTableEmpty(aTableName, passwords, false)) != 0) return result;
        }
    }
    NotifyExtenders(eaTableEmpty, false, args);
    return 0;
}

namespace {

// Runs aBody (answering a code) in aTransaction: commits on 0, rolls back otherwise; an exception rolls
// every level back and passes on.
template <class Body>
uint32_t RunInTransaction(TkrServerTransaction& aTransaction, Body&& aBody) {
    try {
        const uint32_t result = aBody();
        if (result == 0) {
            // Stands inside the try block, so a commit that throws is followed by the rollback
            // loop as well.
            aTransaction.Commit();
            return 0;
        }
        while (!aTransaction.Finished()) aTransaction.Rollback();
        return result;
    } catch (...) {
        while (!aTransaction.Finished()) aTransaction.Rollback();
        throw;
    }
}

}  // namespace

uint32_t TkrServerDatabase::sdWriteTableName(std::u16string_view aTableName, std::u16string_view aPassword) {
    TkrServerBaseTable* table = nullptr;
    bool readOnly = false;
    // Asks as an internal caller, which skips the check of the stored name. Right after a rename
    // the table still holds its old name, and with that check on it could not be opened to receive
    // the new one.
    uint32_t result = sdGetTable(table, aTableName, aPassword, false, readOnly, true);
    if (result != 0) return result;
    if (readOnly) return DBIERR_TABLEREADONLY;
    TkrServerRootTable* root = table->Root();
    TkrServerTransaction transaction(sdFolder->ServerEngine()->BufferManager(), Session(), false, false,
                                     false);
    return RunInTransaction(transaction, [&]() -> uint32_t {
        // The lock comes before the write; a non-zero answer becomes the body's result and makes
        // RunInTransaction roll back.
        if (const uint32_t locked = transaction.LockTable(root, true)) return locked;
        os::BytesStream stream;
        {
            // The writer buffers, so it is flushed and gone before the stream is rewound and
            // handed on for reading.
            TkrWriter writer(stream);
            writer.WriteString(root->Name());
            writer.FlushBuffer();
        }
        stream.SetPosition(0);
        return root->StreamEngine()->WriteNamedStream(&transaction, krTableNameStream, stream);
    });
}

uint32_t TkrServerDatabase::sdTableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                                          std::u16string_view aPassword, bool aWriteName) {
    if (sdOpenMode == omReadOnly) return DBIERR_READONLYDB;
    const std::vector<std::u16string> passwords = sdBuildPasswords(aOldName, aPassword);
    const TkrNotifyArg args[] = {aOldName, aNewName};
    uint32_t result = 0;
    // Recorded for the step after the padlocks are released: a private table has no name stream
    // rewritten.
    bool mappedTable = false;
    {
        std::lock_guard tables(sdFolder->TablesPadlock());
        std::lock_guard mapper(*sdTables);
        if (TkrServerRootTable* mapped = sdTables->Find(aOldName)) {
            mappedTable = true;
            TkrTableScope scope = mapped->TableScope();
            const TkrNotifyArg before[] = {aOldName, aNewName, static_cast<void*>(&scope)};
            if ((result = NotifyExtenders(eaTableRename, true, before)) != 0) return result;
            // The new name must be free in both places: a private table under the name of a folder
            // table would hide it.
            if (sdTables->Find(aNewName) != nullptr || sdFolder->sfTableExists(aNewName) == 0)
                return DBIERR_TABLEEXISTS;
            if ((result = mapped->srtAuthenticatePasswords(passwords)) != 0) return result;
            // The list is searched by name, so the entry is taken out and added again under the
            // new name rather than changed in place. The same table object carries on.
            sdTables->Remove(aOldName);
            mapped->srtSetName(aNewName, false);
            sdTables->GetMappings().AddObject(std::u16string(aNewName), mapped);
        } else {
            if ((result = NotifyExtenders(eaTableRename, true, args)) != 0) return result;
            if ((result = sdFolder->sfTableRename(aOldName, aNewName, passwords, false)) != 0) return result;
        }
    }
    NotifyExtenders(eaTableRename, false, args);
    // The table's own name travels with it.
    if (!mappedTable && aWriteName)
        result = sdWriteTableName(sdFolder->sfStripTableExtension(aNewName), aPassword);
    // Counted even when writing the stored name failed, because the table already has its new name
    // by then; the failure is still returned.
    sdCountStructureChange(aOldName, aNewName);
    return result;
}

// Answers 0 for an existing table and DBIERR_OBJNOTFOUND for a missing one. The table padlock is
// held across both steps, so that the root found first is still there when its child is looked up.
uint32_t TkrServerDatabase::sdTableExists(std::u16string_view aTableName, std::u16string_view aPassword,
                                          bool aForServer) {
    std::lock_guard tables(sdFolder->TablesPadlock());
    const auto [rootName, childPath] = SplitTableName(aTableName);
    uint32_t result = sdTables->Contains(rootName) ? 0 : sdFolder->sfTableExists(rootName);
    // A plain name is settled by the lookup above without opening anything. For "orders:lines" the
    // root has to be opened to find the child, which is why the password matters only here.
    if (result == 0 && !childPath.empty()) {
        TkrServerBaseTable* table = nullptr;
        bool readOnly = false;
        result = sdGetTable(table, aTableName, aPassword, aForServer, readOnly, false);
        // Gives a missing child the same code as a missing root. Other errors, such as a refused
        // password, pass through instead of looking like absence.
        if (result == DBIERR_NOSUCHTABLE) result = DBIERR_OBJNOTFOUND;
    }
    return result;
}

uint32_t TkrServerDatabase::sdTableGetDictionary(std::u16string_view aTableName,
                                                 std::u16string_view aPassword,
                                                 TkrDataDictionary& aDictionary) {
    const TkrNotifyArg args[] = {aTableName, static_cast<TkrObject*>(&aDictionary)};
    uint32_t result = NotifyExtenders(eaTableGetDictionary, true, args);
    if (result != 0) return result;
    const std::vector<std::u16string> passwords = sdBuildPasswords(aTableName, aPassword);
    // Kept apart from the result, because a private table that refuses the password must not lead
    // on to a folder table with the same name.
    bool mapped = false;
    {
        std::lock_guard mapper(*sdTables);
        if (TkrServerRootTable* table = sdTables->Find(aTableName)) {
            mapped = true;
            // Copied while the mapper's padlock is held, so the table cannot be removed in the
            // middle of Assign.
            if ((result = table->srtAuthenticatePasswords(passwords)) == 0)
                aDictionary.Assign(table->Dictionary());
        }
    }
    if (!mapped) result = sdFolder->sfTableGetDictionary(aTableName, passwords, false, aDictionary);
    if (result == 0) NotifyExtenders(eaTableGetDictionary, false, args);
    return result;
}

uint32_t TkrServerDatabase::sdTableGetList(os::StringList& aList, bool aAllowSystem) {
    os::StringList::UpdateScope update(aList);
    aList.Clear();
    const TkrNotifyArg args[] = {static_cast<os::Persistent*>(&aList)};
    uint32_t result = NotifyExtenders(eaTableGetList, true, args);
    if (result != 0) return result;
    // Duplicates are ignored, so a name that is both in the folder and in the mapper is listed
    // once.
    os::StringList names(true, os::dupIgnore, false);
    if ((result = sdFolder->sfTableGetList(names)) != 0) return result;
    {
        std::lock_guard mapper(*sdTables);
        os::StringList& mappings = sdTables->GetMappings();
        // The table object goes along with the name; sdIterateDictionaries uses it to reach an
        // open table's dictionary directly.
        for (int i = 0; i < mappings.Count(); ++i) names.AddObject(mappings[i], mappings.Objects(i));
    }
    for (int i = 0; i < names.Count(); ++i) {
        // The filter covers folder and private tables alike. Names that fail the check, among them
        // system names when aAllowSystem is false, are left out without an error.
        if (krCheckValidRootTableName(names[i], false, aAllowSystem) == 0)
            aList.AddObject(names[i], names.Objects(i));
    }
    NotifyExtenders(eaTableGetList, false, args);
    return 0;
}

uint32_t TkrServerDatabase::sdStatementAlloc(TkrAbstractStatement*& aStatement, uint32_t aTimeout) {
    aStatement = nullptr;
    TkrBaseSqlEngine* sql = sdFolder->ServerEngine()->StatementFactory();
    if (sql == nullptr)
        return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED, u"An SQL Engine is required");
    const uint32_t result = sql->StatementAlloc(this, aStatement, aTimeout);
    // Ensures that the caller never receives an error together with a statement it would have to
    // free.
    if (result != 0 && aStatement != nullptr) {
        aStatement->Free();
        aStatement = nullptr;
    }
    return result;
}

// --- engine interface ---

uint32_t TkrServerDatabase::TableBuild(bool aOverWrite, std::u16string_view aTableName,
                                       std::u16string_view aPassword, TkrDataDictionary* aDictionary,
                                       TkrTableScope aTableScope, bool aAllowSystem) {
    return sdFrame(krCheckValidRootTableName(aTableName, false, sdAllowSystem(aAllowSystem)),
                   [&]() -> uint32_t {
                       // Tested inside the frame, so a bad name is reported before a missing
                       // dictionary.
                       if (aDictionary == nullptr) return DBIERR_INVALIDPARAM;
                       // The checks name the table in their messages.
                       if (aDictionary->BaseName().empty()) aDictionary->SetBaseName(aTableName);
                       aDictionary->CheckValid(true);
                       return sdTableBuild(aOverWrite, aTableName, aPassword, *aDictionary, aTableScope);
                   });
}

uint32_t TkrServerDatabase::TableDelete(std::u16string_view aTableName, std::u16string_view aPassword) {
    return sdFrame(krCheckValidRootTableName(aTableName, true, false),
                   [&] { return sdTableDelete(aTableName, aPassword); });
}

uint32_t TkrServerDatabase::TableEmpty(std::u16string_view aTableName, std::u16string_view aPassword) {
    return sdFrame(krCheckValidRootTableName(aTableName, true, false),
                   [&] { return sdTableEmpty(aTableName, aPassword); });
}

uint32_t TkrServerDatabase::TableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                                        std::u16string_view aPassword) {
    uint32_t check = krCheckValidRootTableName(aOldName, true, false);
    // The first failing check decides the code, so a bad old name is reported even if the new one
    // is bad too.
    if (check == 0) check = krCheckValidRootTableName(aNewName, false, false);
    return sdFrame(check, [&] { return sdTableRename(aOldName, aNewName, aPassword); });
}

uint32_t TkrServerDatabase::TableChangePassword(std::u16string_view aTableName,
                                                std::u16string_view aOldPassword,
                                                std::u16string_view aNewPassword) {
    return sdFrame(krCheckValidRootTableName(aTableName, true, false), [&]() -> uint32_t {
        if (sdOpenMode == omReadOnly) return DBIERR_READONLYDB;
        TkrServerBaseTable* table = nullptr;
        bool readOnly = false;
        // The lookup authenticates with the old password, and the test below turns away a password
        // that allows only reading.
        uint32_t result = sdGetTable(table, aTableName, aOldPassword, false, readOnly, false);
        if (result != 0) return result;
        if (readOnly) return DBIERR_TABLEREADONLY;
        TkrServerRootTable* root = table->Root();
        // Re-keying locks out everyone who knows only the old password: the extenders hear it as a
        // structural change of the table (its own dictionary, no field map), and may veto it as one.
        TkrTableScope scope = root->TableScope();
        const TkrNotifyArg args[] = {aTableName, static_cast<TkrObject*>(&root->Dictionary()),
                                     static_cast<TkrObject*>(nullptr), static_cast<void*>(&scope)};
        if ((result = NotifyExtenders(eaTableRestructure, true, args)) != 0) return result;
        TkrServerTransaction transaction(sdFolder->ServerEngine()->BufferManager(), Session(), false, false,
                                         false);
        result = RunInTransaction(transaction, [&]() -> uint32_t {
            if (const uint32_t locked = transaction.LockTable(root, true)) return locked;
            return root->srtChangePassword(&transaction, aNewPassword);
        });
        // Sent only after the commit, so the extenders do not hear of a change that was rolled
        // back.
        if (result == 0) NotifyExtenders(eaTableRestructure, false, args);
        return result;
    });
}

uint32_t TkrServerDatabase::TableExists(std::u16string_view aTableName, std::u16string_view aPassword,
                                        bool& aExists, bool aAllowSystem) {
    aExists = false;
    // An empty name is simply a table that does not exist: no error, and the extenders are not
    // asked.
    if (aTableName.empty()) return 0;
    return sdFrame(krCheckValidTableName(aTableName, true, sdAllowSystem(aAllowSystem)), [&]() -> uint32_t {
        // The extenders get the address of the answer as well as the name.
        const TkrNotifyArg args[] = {aTableName, static_cast<void*>(&aExists)};
        uint32_t result = NotifyExtenders(eaTableExists, true, args);
        if (result != 0) return result;
        result = sdTableExists(aTableName, aPassword, false);
        // Absence is a valid answer here: the call succeeds and aExists stays false.
        if (result == DBIERR_OBJNOTFOUND) return 0;
        if (result != 0) return result;
        aExists = true;
        NotifyExtenders(eaTableExists, false, args);
        return 0;
    });
}

uint32_t TkrServerDatabase::TableGetDictionary(std::u16string_view aTableName, std::u16string_view aPassword,
                                               TkrDataDictionary* aDictionary) {
    return sdFrame(krCheckValidRootTableName(aTableName, true, false), [&]() -> uint32_t {
        if (aDictionary == nullptr) return DBIERR_INVALIDPARAM;
        return sdTableGetDictionary(aTableName, aPassword, *aDictionary);
    });
}

uint32_t TkrServerDatabase::TableGetList(os::StringList& aList) {
    return sdFrame(0, [&] { return sdTableGetList(aList, sdAllowSystem(adGetExplicitAllowSystem())); });
}

uint32_t TkrServerDatabase::TableAutoIncGet(std::u16string_view aTableName, std::u16string_view aPassword,
                                            uint32_t& aValue) {
    aValue = 0;
    return sdFrame(krCheckValidTableName(aTableName, true, false), [&]() -> uint32_t {
        TkrServerBaseTable* table = nullptr;
        bool readOnly = false;
        if (const uint32_t result = sdGetTable(table, aTableName, aPassword, false, readOnly, false))
            return result;
        // A table without an auto-increment engine is no error; the value stays 0.
        if (TkrBaseAutoIncEngine* autoInc = table->AutoIncEngine()) {
            // Every BeginRead needs its EndRead, so the exception path below ends the read too;
            // otherwise the portal would count a reader that is gone.
            table->Root()->srtContentPortal.BeginRead();
            try {
                aValue = autoInc->ReadAutoIncValue(nullptr);
            } catch (...) {
                table->Root()->srtContentPortal.EndRead();
                throw;
            }
            table->Root()->srtContentPortal.EndRead();
        }
        return 0;
    });
}

uint32_t TkrServerDatabase::GetChangedTables(os::StringList& aTables) {
    return sdFrame(0, [&]() -> uint32_t {
        const TkrNotifyArg args[] = {static_cast<os::Persistent*>(&aTables)};
        if (const uint32_t veto = NotifyExtenders(eaGetChangedTables, true, args)) return veto;
        // Becomes the next baseline. It is read before the cursors are asked, so a change made
        // during the scan is reported by the next call instead of being lost.
        TkrLSN limit = sdFolder->ServerEngine()->BufferManager()->CurrentLSN();
        TkrServerTransaction* transaction = nullptr;
        if (auto* context = dynamic_cast<TkrServerTransContext*>(TransContext())) {
            transaction = context->Transaction();
            // Inside a transaction the baseline stays just below its own LSN. With LSN 120 the
            // limit is 119, so changes marked 120 are still above it at the next call.
            if (transaction != nullptr) limit = transaction->LSN() - 1;
        }
        // Changes are seen through the database's table cursors; each table is asked once.
        std::vector<std::u16string> seen;
        ForEachCursor([&](TkrAbstractCursor* aCursor) {
            auto* cursor = dynamic_cast<TkrServerTableCursor*>(aCursor);
            // Cursors that are not table cursors are passed over, so a table with no table cursor
            // open in this database is not reported.
            if (cursor == nullptr || cursor->Table() == nullptr) return;
            TkrServerBaseTable* table = cursor->Table();
            std::u16string name = table->FullName();
            if (std::find(seen.begin(), seen.end(), name) != seen.end()) return;
            seen.push_back(name);
            // With a baseline of 100, a table at 105 is listed and one still at 100 is not.
            if (table->sbtCurrentLSN(transaction) > sdLastCheckLSN) aTables.Add(std::move(name));
        });
        NotifyExtenders(eaGetChangedTables, false, args);
        // Moved only at the end, so a call the extenders refused leaves the old baseline and the
        // next one reports the same changes.
        sdLastCheckLSN = limit;
        return 0;
    });
}

namespace {

// Write-only counts as writing too, which matters for the modes of cursors already open.
bool WritingMode(TkrOpenMode aMode) { return aMode != omReadOnly; }

// The share rule of a new cursor against the cursors open on the table (the caller holds the table's
// cursor padlock): 0 or 10253.
uint32_t CheckCursorShare(TkrServerBaseTable* aTable, TkrOpenMode aOpenMode, TkrShareMode aShareMode) {
    const std::vector<TkrSqlAbstractCursor*>& cursors = aTable->Cursors();
    if (cursors.empty()) return 0;
    // A cursor of another class has no share mode to ask for and counts as shared.
    auto shareOf = [](TkrSqlAbstractCursor* aCursor) {
        auto* cursor = dynamic_cast<TkrServerTableCursor*>(aCursor);
        return cursor != nullptr ? cursor->ShareMode() : smShared;
    };
    // This rule admits an exclusive cursor only to a table without cursors and admits nothing
    // beside it, so looking at the first cursor is enough.
    if (shareOf(cursors.front()) == smExclusive || aShareMode == smExclusive) return DBIERR_NEEDEXCLACCESS;
    if (aShareMode == smShared) {
        if (!WritingMode(aOpenMode)) return 0;
        for (TkrSqlAbstractCursor* cursor : cursors) {
            // A shared cursor that writes could not have been admitted next to a share-read one,
            // so meeting it first settles the question and ends the scan.
            if (shareOf(cursor) == smShared && WritingMode(cursor->sacGetOpenMode())) return 0;
            if (shareOf(cursor) == smShareRead) return DBIERR_NEEDEXCLACCESS;
        }
        return 0;
    }
    // The remaining case, neither shared nor exclusive, tolerates other readers but no writers.
    // Beside an open read-only shared cursor a read-only share-read one is admitted; if the open
    // cursor writes, the answer is DBIERR_NEEDEXCLACCESS. A new cursor that writes itself is also
    // refused beside a share-read one.
    for (TkrSqlAbstractCursor* cursor : cursors) {
        if ((WritingMode(aOpenMode) && shareOf(cursor) == smShareRead) ||
            WritingMode(cursor->sacGetOpenMode()))
            return DBIERR_NEEDEXCLACCESS;
    }
    return 0;
}

}  // namespace

uint32_t TkrServerDatabase::sdCursorOpen(TkrAbstractCursor*& aCursor, std::u16string_view aTableName,
                                         std::u16string_view aPassword, bool aForServer,
                                         TkrOpenMode aOpenMode, TkrShareMode aShareMode, bool aIgnoreExcl,
                                         uint32_t aTimeout, bool aInternal) {
    aCursor = nullptr;
    // Write-only is widened to read-write first, so the checks below and the cursor itself see
    // only the widened mode.
    TkrOpenMode openMode = aOpenMode == omWriteOnly ? omReadWrite : aOpenMode;
    if (sdOpenMode == omReadOnly && openMode != omReadOnly) return DBIERR_READONLYDB;
    TkrServerBaseTable* table = nullptr;
    bool readOnly = false;
    {
        std::lock_guard tables(sdFolder->TablesPadlock());
        // Any failure of the lookup leads to the registered sources, not just a missing table; its
        // code comes back if none of them delivers a cursor. They are asked while this block's
        // table padlock is held.
        if (const uint32_t result = sdGetTable(table, aTableName, aPassword, aForServer, readOnly, aInternal))
            return sdCursorFromSources(result, aCursor, aTableName, aPassword, openMode, aShareMode,
                                       aTimeout);
        // Held until the cursor holds the table, so that no cleanup closes a table that was just opened.
        table->Root()->sbtLockIsInactive.fetch_add(1);
    }
    // Lowers the count on every way out, including the early returns below and an exception while
    // the cursor is made. A count left raised would mark the table as in use for good.
    struct Hold {
        TkrServerRootTable* Root;
        ~Hold() { Root->sbtLockIsInactive.fetch_sub(1); }
    } hold{table->Root()};
    if (!aIgnoreExcl) {
        // The padlock is taken only for the check, so it is free again before idle cursors are
        // asked to close.
        uint32_t result = 0;
        {
            std::lock_guard guard(table->sbtCursorsPadlock);
            result = CheckCursorShare(table, openMode, aShareMode);
        }
        if (result != 0) {
            // Once: idle cursors are asked to close (the hold above is the one expected user), then the rule
            // is checked again.
            table->Root()->srtIsInactive(true, true, 1);
            std::lock_guard guard(table->sbtCursorsPadlock);
            result = CheckCursorShare(table, openMode, aShareMode);
        }
        if (result != 0) return result;
    }
    // Applies to a table that could only be had for reading; a read-only cursor on it is still
    // granted.
    if (readOnly && openMode != omReadOnly) return DBIERR_TABLEREADONLY;
    const bool blobCache = ServerSession()->ClientVersion() >= 20000;
    aCursor = krNewServerObject<TkrServerTableCursor>(this, table, aTimeout, openMode, aShareMode, blobCache);
    return 0;
}

uint32_t TkrServerDatabase::CursorOpen(TkrAbstractCursor*& aCursor, std::u16string_view aTableName,
                                       std::u16string_view aPassword, TkrOpenMode aOpenMode,
                                       TkrShareMode aShareMode, uint32_t aTimeout, bool aAllowSystem) {
    aCursor = nullptr;
    return sdFrame(krCheckValidTableName(aTableName, true, sdAllowSystem(aAllowSystem)), [&] {
        return sdCursorOpen(aCursor, aTableName, aPassword, false, aOpenMode, aShareMode, false, aTimeout,
                            false);
    });
}

uint32_t TkrServerDatabase::StatementAlloc(TkrAbstractStatement*& aStatement, uint32_t aTimeout) {
    aStatement = nullptr;
    return sdFrame(0, [&] { return sdStatementAlloc(aStatement, aTimeout); });
}

// Runs a statement's whole life in one call. aPhase is set before each step, so after an error it
// names the step that failed: a refused parameter leaves sedSetParams. sedFree means that all
// steps succeeded.
uint32_t TkrServerDatabase::StatementExecDirect(uint32_t aTimeout, TkrStatementType aStatementType,
                                                std::u16string_view aQueryText, os::Stream* aPrepareStream,
                                                const TkrSqlParamList& aParams, os::Stream* aSetParamsStream,
                                                TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode,
                                                os::Stream* aExecStream, os::Stream* aGetParamsStream,
                                                TkrStatementExecDirectPhase& aPhase) {
    aCursor = nullptr;
    aPhase = sedAlloc;
    // The deadline comes from aTimeout, not from the database's own Timeout() as in sdFrame.
    krSetThreadDeadline(aTimeout);
    // Declared outside the lambda so that the cleanup below can free the statement wherever the
    // run stopped.
    TkrAbstractStatement* statement = nullptr;
    auto run = [&]() -> uint32_t {
        uint32_t result = sdStatementAlloc(statement, aTimeout);
        if (result != 0) return result;
        auto* server = dynamic_cast<TkrServerStatement*>(statement);
        if (server == nullptr)
            return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED, u"An SQL Engine is required");
        server->SetExecDirect(true);
        aPhase = sedPrepare;
        if ((result = server->ssPrepare(aStatementType, aQueryText, aPrepareStream)) != 0) return result;
        aPhase = sedSetParams;
        if ((result = server->ssSetParams(aParams, aSetParamsStream)) != 0) return result;
        aPhase = sedExec;
        if ((result = server->ssCountedExec(aCursor, aOpenMode, aExecStream)) != 0) return result;
        aPhase = sedGetParams;
        if (aGetParamsStream != nullptr) {
            // aParams is const, so the values are read back into a copy; what the caller gets is
            // written to aGetParamsStream.
            TkrSqlParamList params = aParams;
            if ((result = server->ssGetParams(params, aGetParamsStream)) != 0) return result;
        }
        aPhase = sedFree;
        return 0;
    };
    uint32_t result = 0;
    try {
        result = run();
    } catch (...) {
        if (statement != nullptr) statement->Free();
        if (aCursor != nullptr) {
            aCursor->Free();
            aCursor = nullptr;
        }
        // Without an execution stream the exception passes on to the caller; with one it is turned
        // into a result code. Statement and cursor are freed either way.
        if (aExecStream == nullptr) throw;
        return asoConvertException(std::current_exception());
    }
    // The statement is freed after success too. The cursor is the caller's from then on, and is
    // freed here only if a step after its creation failed.
    if (statement != nullptr) statement->Free();
    if (result != 0 && aCursor != nullptr) {
        aCursor->Free();
        aCursor = nullptr;
    }
    return result;
}

uint32_t TkrServerDatabase::GetFreespace(int64_t& aFreeSpace) {
    aFreeSpace = 0;
    return sdFrame(0, [&]() -> uint32_t {
        struct statvfs info {};
        // An in-memory folder has no directory to measure, so the file system of the current
        // directory stands in.
        const std::string path =
            sdFolder->InMemOnly() ? std::string(".") : os::PathFromText(sdFolder->Path()).string();
        if (::statvfs(path.c_str(), &info) != 0) return DBIERR_OSUNKNOWN;
        // The answer is in units of 1024 bytes: 500000 available blocks of 4096 bytes give
        // 2000000. Both factors are widened to 64 bits before they are multiplied, so the product
        // does not overflow a 32-bit field type.
        aFreeSpace = static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize) / 1024;
        return 0;
    });
}

uint32_t TkrServerDatabase::GetPath(std::u16string& aPath) {
    aPath = sdFolder->Path();
    return 0;
}

// --- operations that run through an exclusive table cursor (database_table_tasks.cpp) ---

uint32_t TkrServerDatabase::TableAddIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                          TkrIndexDescriptor* aIndexDesc, bool aNewDefault) {
    return sdFrame(krCheckValidTableName(aTableName, true, false),
                   [&] { return sdTableAddIndex(aTableName, aPassword, aIndexDesc, aNewDefault); });
}

uint32_t TkrServerDatabase::TableDropIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                           std::u16string_view aIndexName, int32_t aIndexID) {
    uint32_t check = krCheckValidTableName(aTableName, true, false);
    // An empty index name is let through unchecked; the index ID is passed along with it.
    if (check == 0 && !aIndexName.empty())
        check = krCheckValidIdent(aIndexName, DBIERR_INVALIDINDEXNAME, false, true);
    return sdFrame(check, [&] { return sdTableDropIndex(aTableName, aPassword, aIndexName, aIndexID); });
}

TkrSqlAbstractCursor* TkrServerDatabase::sadCreateResultSet(TkrDataDictionary* aDictionary,
                                                            uint32_t aTimeout) {
    // The method returns a pointer and has no result code, so a missing dictionary is raised as an
    // exception.
    if (aDictionary == nullptr) krRaiseError(DBIERR_INVALIDPARAM);
    return TkrServerTableCursor::CreateResultSet(this, aDictionary, aTimeout);
}

TkrSqlAbstractCursor* TkrServerDatabase::sadCreateResultSet(
    const std::function<void(TkrDataDictionary&)>& aDescribe, uint32_t aTimeout, bool aSequentialIndex) {
    if (!aDescribe) krRaiseError(DBIERR_INVALIDPARAM);
    return TkrServerTableCursor::CreateResultSet(this, aDescribe, aTimeout, aSequentialIndex);
}

TkrIteratorResult TkrServerDatabase::sdIterateDictionaries(TkrDictionaryIterator aIterator, bool aAllowSystem,
                                                           bool aIgnoreError, void* aCookie) {
    // Held for the whole walk. The list carries plain pointers to open tables, and the builds and
    // deletes above take this padlock before they free one.
    std::lock_guard tables(sdFolder->TablesPadlock());
    os::StringList list;
    if (const uint32_t code = sdTableGetList(list, aAllowSystem)) krRaiseError(code);
    TkrIteratorResult answer = irContinue;
    for (int i = 0; i < list.Count(); ++i) {
        // An open table lends its own dictionary; for the others one is loaded that lives only
        // until the end of this pass, so the iterator must not keep the pointer.
        if (auto* open = static_cast<TkrServerRootTable*>(list.Objects(i))) {
            answer = aIterator(aCookie, list[i], &open->Dictionary(), 0);
        } else {
            TkrServerDataDict dictionary;
            // The dictionary is asked for with an empty password. If that fails, aIgnoreError
            // decides between skipping the table and raising the code.
            const uint32_t code = sdTableGetDictionary(list[i], {}, dictionary);
            if (code != 0) {
                if (!aIgnoreError) krRaiseError(code);
                answer = irContinue;
                continue;
            }
            answer = aIterator(aCookie, list[i], &dictionary, 0);
        }
        if (answer == irStop) break;
    }
    // irStop means that the iterator ended the walk early; an empty list answers irContinue.
    return answer;
}

uint32_t TkrServerDatabase::GetTablesNeedingPack(os::StringList& aTables) {
    aTables.Clear();
    return sdFrame(0, [&]() -> uint32_t {
        sdIterateDictionaries(
            [](void* aCookie, std::u16string_view, TkrDataDictionary* aDictionary, uint32_t) {
                // The list travels through aCookie because the lambda captures nothing. Errors are
                // ignored in this walk, so a table whose dictionary cannot be read is left out of
                // the answer.
                if (aDictionary->RequiresPack())
                    static_cast<os::StringList*>(aCookie)->Add(aDictionary->BaseName());
                return irContinue;
            },
            sdAllowSystem(adGetExplicitAllowSystem()), true, &aTables);
        return 0;
    });
}

// Asking alone does not open the system tables: the database must ignore security or the session
// must pass ssIsTrusted. Otherwise the request quietly becomes false, and a system name then meets
// the ordinary name check.
bool TkrServerDatabase::sdAllowSystem(bool aAsked) {
    return aAsked && (IgnoreSecurity() || ServerSession()->ssIsTrusted());
}

// Passed straight to the folder, so the lock reaches beyond this database. Nothing is recorded
// here: the caller has to match each call with sadUnlockTables.
void TkrServerDatabase::sadLockTables() { sdFolder->LockTables(); }

void TkrServerDatabase::sadUnlockTables() { sdFolder->UnlockTables(); }

}  // namespace kr
