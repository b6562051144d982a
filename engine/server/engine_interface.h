#pragma once
// The engine interface: sessions, transaction contexts, databases, cursors, statements and background
// tasks. Every engine (the local engine over table storage, the client-side engine that sends each call
// over a transport) implements these operations, and the command handler calls them by the same names.
// Operations that answer uint32_t return the engine result code, 0 for success.
//
// Ownership (each list is doubly linked through the members, guarded by a padlock of the owner, new
// members at the tail): the engine owns its sessions; a session its databases, transaction contexts and
// tasks; a transaction context lists the databases using it; a database owns its cursors and statements.
// A session, its transaction contexts, databases, cursors and statements share the session lock; tasks
// carry no lock and no timeout.
//
// A database opened without a transaction context creates and owns one; freeing an external transaction
// context gives each database that used it a new one of its own. A session whose lock failed permanently
// is cleaned up (tasks, databases, transaction contexts freed) by the thread that leaves it last; a session
// is never freed while a thread is inside it: when its end cannot wait for that thread, the last thread
// out frees it.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/dictionary/data_layer_types.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/foundation/lists.h"
#include "engine/server/server_objects.h"
#include "platform/variant.h"

namespace kr {

class TkrBaseServerEngine;
class TkrAbstractTransContext;
class TkrAbstractDatabase;
class TkrAbstractCursor;
class TkrAbstractStatement;
class TkrAbstractTaskInfo;
class TkrDataDictionary;
class TkrBaseTableDescriptor;
class TkrIndexDescriptor;
class TkrBaseTableMapperDescriptor;
class TkrLocaleDescriptor;
class TkrCustomMemoryStream;
class TkrMemoryStream;
struct TkrExceptionHookInfo;
class TkrSessionNotifications;
class IkrSessionNotifications;
namespace os {
class Stream;
}

// One alias as AliasGetList lists it.
class TkrAliasDescriptor : public TkrObject {
  public:
    std::u16string adAlias;
    std::u16string adPath;
};

// One table file as lists describe it.
class TkrTableDescriptor : public TkrObject {
  public:
    std::u16string tdTableName;
    std::u16string tdExt;
    int64_t tdSize = 0;
    uint32_t tdTimeStamp = 0;
};

// --- Tasks ---

// A task carries no session lock (it is followed and cancelled while its session is busy): its options
// have a lock of their own.
class TkrAbstractTaskInfo : public TkrLockedOptionsExtendableServerObject {
    KR_OS_CLASS(TkrAbstractTaskInfo, TkrLockedOptionsExtendableServerObject)

  public:
    explicit TkrAbstractTaskInfo(TkrAbstractSession* aSession);

    virtual uint32_t GetStatus(bool& aCompleted, TkrTaskStatus& aStatus) = 0;
    virtual uint32_t Cancel() = 0;
    // True while the task's work still runs on a thread of its own.
    virtual bool atiRunning() { return false; }

    // Cancels, then the inherited step.
    void PrepareDestroy() override;
    // "<TaskInfo>" is this task.
    os::HRESULT CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID, IInterface* aOuter,
                                  const os::Guid& aIID, Ref<IInterface>& aInterface) override;
    // The inherited values, then "Session".
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

  protected:
    ~TkrAbstractTaskInfo() override;
    // The end of the task's work: clears aRunning (what atiRunning answers) under the session's task
    // padlock. When the session's cleanup stopped for running tasks and this was the last, the rest of
    // the cleanup falls to this thread (kept in its deferral scope, which the task thread runs once
    // Execute has returned). Once aRunning is clear, the task may be freed at any moment: the caller
    // touches nothing of it afterwards.
    void atiWorkEnded(std::atomic<bool>& aRunning) noexcept;
    // Leaves the session's list before the destruction begins: the session's cleanup, walking the list
    // on another thread, never meets a task whose derived parts are gone.
    void asoDestroyInstance() override;

  private:
    friend class TkrAbstractSession;
    // Takes the task out of its session's list (nothing for a task already out).
    void atiUnlink() noexcept;
    TkrAbstractTaskInfo* atiSessionPrev = nullptr;
    TkrAbstractTaskInfo* atiSessionNext = nullptr;
};

// --- Sessions ---

class TkrAbstractSession : public TkrAbstractTimeoutObject {
    KR_OS_CLASS(TkrAbstractSession, TkrAbstractTimeoutObject)

  public:
    // Creates the session lock (with this session's cleanup and, when the engine keeps them, a statistics
    // record) and joins the engine's session list.
    TkrAbstractSession(TkrBaseServerEngine* aServerEngine, uint32_t aTimeout, std::u16string_view aUserName,
                       std::u16string_view aPassword, std::u16string_view aConnectedFrom);

    // Creation notifications, then the engine's session count.
    void AfterConstruction() override;

    TkrBaseServerEngine* ServerEngine() const noexcept { return asServerEngine; }
    int32_t ClientVersion() { return asGetClientVersion(); }
    int32_t ServerVersion() { return asGetServerVersion(); }
    TkrLocaleDescriptor* ClientDefaultLocale() { return asGetClientDefaultLocale(); }
    const std::u16string& UserName() const noexcept { return asUserName; }
    const std::u16string& Password() const noexcept { return asPassword; }
    // Overwrites the password the session was opened with, once its login is done.
    void asWipePassword() noexcept;
    const std::u16string& ConnectedFrom() const noexcept { return asConnectedFrom; }
    bool Authenticated() const noexcept { return asAuthenticated.load(); }
    void SetAuthenticated(bool aValue) noexcept { asAuthenticated.store(aValue); }
    bool CleanedUp() const noexcept { return asCleanedUp.load(); }
    os::DateTime ConnectedSince() const noexcept { return asConnectedSince; }
    TkrSimpleLock* SimpleLock() const noexcept { return asLock; }
    // The listeners for this session's end, made on first use; the session's destruction tells them that
    // the session is disconnected.
    IkrSessionNotifications* SessionNotifications();

    // Sessions are looked up with session id 0.
    static uint32_t LookupByID(TkrSessionID aSessionID, TkrAbstractSession*& aSession) {
        return TkrAbstractServerObject::LookupByID<TkrAbstractSession>(0, aSessionID, aSession);
    }
    // As LookupByID, holding the session for the caller's call (a Free meanwhile leaves it to the hold).
    static uint32_t AcquireByID(TkrSessionID aSessionID, TkrServerObjectHold<TkrAbstractSession>& aSession) {
        return TkrAbstractServerObject::AcquireByID<TkrAbstractSession>(0, aSessionID, aSession);
    }

    virtual int32_t asGetClientVersion() { return krEngineVersionNumber; }
    virtual int32_t asGetServerVersion() { return krEngineVersionNumber; }
    virtual TkrLocaleDescriptor* asGetClientDefaultLocale() { return nullptr; }
    // Unlinks from the engine; when its list became empty the engine is told (bseInactive).
    virtual void asRemoveFromServerEngine();
    virtual void asFailed(bool aPermanent, bool aWait);
    // Releases everything the session owns (run once by the session lock).
    virtual void asCleanup(TkrSimpleLock* aSender);
    virtual TkrSessionStats* asDoCreateStats();

    virtual uint32_t AliasAdd(std::u16string_view aAlias, std::u16string_view aPath, bool aEnforce) = 0;
    virtual uint32_t AliasDelete(std::u16string_view aAlias) = 0;
    virtual uint32_t AliasModify(std::u16string_view aAlias, std::u16string_view aNewName,
                                 std::u16string_view aNewPath, bool aEnforce) = 0;
    // Fills aList with owned TkrAliasDescriptor objects.
    virtual uint32_t AliasGetList(TkrList& aList) = 0;
    virtual uint32_t AliasGetPath(std::u16string_view aAlias, std::u16string& aPath) = 0;
    virtual uint32_t PasswordAdd(std::u16string_view aPassword) = 0;
    virtual uint32_t PasswordRemove(std::u16string_view aPassword) = 0;
    virtual uint32_t PasswordRemoveAll() = 0;
    virtual uint32_t CloseInactiveFolders() = 0;
    virtual uint32_t CloseInactiveTables() = 0;
    virtual uint32_t DatabaseOpen(TkrAbstractDatabase*& aDatabase, std::u16string_view aAliasType,
                                  std::u16string_view aAlias, TkrAbstractTransContext* aTransContext,
                                  TkrOpenMode aOpenMode, TkrShareMode aShareMode, uint32_t aTimeout) = 0;
    virtual uint32_t TransContextCreate(TkrAbstractTransContext*& aTransContext, uint32_t aTimeout) = 0;
    virtual uint32_t GetRegisteredClassList(TkrClassListType aClassListType, os::StringList& aList) = 0;
    // "Connected since", user name and origin lines, each with its custom-information items.
    virtual void GetUserInfo(os::StringList& aStrings);
    // The same for a message that aAsking's client reads (a lock conflict): where a security monitor is in
    // force, only an administrator (or the session itself) learns who another session is; anyone else
    // reads "another session".
    void GetUserInfoFor(os::StringList& aStrings, TkrAbstractSession* aAsking);
    // An authenticated session whose logged-in user holds the administrator key.
    bool IsAdministrator();

    // Cancels the session's current operation (permanently: the session is dead).
    void Failed(bool aPermanent);
    // Raises 9990 once the session is permanently failed: its cleanup has run or is running and would
    // never free an object it gained now. Checked under the list padlock before a member is linked.
    void asCheckNotDead();

    int32_t asoGetMinVersion() override;
    TkrBaseServerEngine* asoGetServerEngine() override { return asServerEngine; }
    // Marks the lock permanently failed and waits (up to 60 s) for the cleanup; then the inherited step.
    void PrepareDestroy() override;
    // Also hands the client's description ("_CurrentClientInfo") to the exception hook information.
    uint32_t OptionSet(std::u16string_view aName, std::u16string_view aValue) override;
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

    // Iteration over the owned lists (each under its padlock).
    template <class Body>
    void ForEachDatabase(Body&& aBody);
    int32_t DatabaseCount();
    int32_t TransContextCount();
    int32_t TaskInfoCount();

  protected:
    ~TkrAbstractSession() override;
    void BeforeDestruction() override;
    // Frees the session, or, when a thread is still inside it, leaves that to the last thread out.
    void asoDestroyInstance() override;
    TkrSessionStats* asCreateStats();

  private:
    friend class TkrBaseServerEngine;
    friend class TkrAbstractTransContext;
    friend class TkrAbstractDatabase;
    friend class TkrAbstractTaskInfo;

    // States of the session's end: running; its end waits for the last thread out; cleaned up.
    enum : int32_t { kFreeRunning = 0, kFreeOrphaned = 1, kFreeCleanedUp = 2 };

    TkrSimpleLock* asLock = nullptr;                                        // the same object as atoLock
    std::atomic<TkrSessionNotifications*> asSessionNotifications{nullptr};  // held by its inner reference
    std::unique_ptr<TkrExceptionHookInfo> asHookInfo;
    std::atomic<bool> asCleanedUp{false};
    std::atomic<int32_t> asFreeState{kFreeRunning};
    TkrBaseServerEngine* asServerEngine;
    TkrAbstractSession* asServerEnginePrev = nullptr;
    TkrAbstractSession* asServerEngineNext = nullptr;
    std::atomic<bool> asLinkedToEngine{false};
    TkrPadlock asDatabasesPadlock;
    TkrAbstractDatabase* asDatabasesHead = nullptr;
    TkrAbstractDatabase* asDatabasesTail = nullptr;
    TkrPadlock asTransContextsPadlock;
    TkrAbstractTransContext* asTransContextsHead = nullptr;
    TkrAbstractTransContext* asTransContextsTail = nullptr;
    TkrPadlock asTaskInfosPadlock;
    TkrAbstractTaskInfo* asTaskInfosHead = nullptr;
    TkrAbstractTaskInfo* asTaskInfosTail = nullptr;
    // Under asTaskInfosPadlock: the cleanup stopped for tasks still running; the last of them to end
    // runs the rest on its own thread.
    bool asCleanupWaitsForTasks = false;
    os::DateTime asConnectedSince;
    bool asLockedIncDone = false;
    std::u16string asUserName;
    std::u16string asPassword;
    std::atomic<bool> asAuthenticated{false};
    std::u16string asConnectedFrom;
};

// --- Transaction contexts ---

class TkrBaseTransContext : public TkrAbstractTimeoutObject {
    KR_OS_CLASS(TkrBaseTransContext, TkrAbstractTimeoutObject)

  public:
    using TkrAbstractTimeoutObject::TkrAbstractTimeoutObject;

    virtual uint32_t TransactionStart(bool aFailSafe, bool aSnapShot) = 0;
    virtual uint32_t TransactionStartWith(bool aFailSafe, bool aSnapShot,
                                          std::span<TkrAbstractCursor* const> aCursors) = 0;
    virtual uint32_t TransactionCommit() = 0;
    virtual uint32_t TransactionRollback() = 0;
    virtual uint32_t TransactionCorrupted() = 0;
    virtual uint32_t TransactionGetLevel(int32_t& aTransLevel) = 0;

  protected:
    ~TkrBaseTransContext() override = default;
};

class TkrAbstractTransContext : public TkrBaseTransContext {
    KR_OS_CLASS(TkrAbstractTransContext, TkrBaseTransContext)

  public:
    TkrAbstractTransContext(TkrAbstractSession* aSession, uint32_t aTimeout);
    void AfterConstruction() override;

    virtual void atcForceRollback() {}
    // Marks the context failed and forces a rollback, on the calling thread. Only a thread that may touch
    // the context's transactions calls it: the thread inside the session (freeing the context), or the
    // session's cleanup, which runs once nobody is inside. Another thread never rolls a context back: it
    // fails the session (IkrSimpleLock::Failed), which the thread inside meets at its next check, and its
    // leaving runs the cleanup; a dead session's objects are not freed by a thread outside it (Close).
    virtual void Failed();
    bool IsFailed() const noexcept { return atcFailed.load(); }

    // The inherited step, then Failed.
    void PrepareDestroy() override;
    os::HRESULT CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID, IInterface* aOuter,
                                  const os::Guid& aIID, Ref<IInterface>& aInterface) override;
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;
    int32_t AttachedDatabaseCount();
    // Iteration over the databases that use this context (under its padlock).
    template <class Body>
    void ForEachDatabase(Body&& aBody);

  protected:
    ~TkrAbstractTransContext() override;
    void BeforeDestruction() override;

  private:
    friend class TkrAbstractSession;
    friend class TkrAbstractDatabase;

    std::atomic<bool> atcFailed{false};
    bool atcLockedIncDone = false;
    TkrAbstractTransContext* atcSessionPrev = nullptr;
    TkrAbstractTransContext* atcSessionNext = nullptr;
    TkrPadlock atcDatabasesPadlock;
    TkrAbstractDatabase* atcDatabasesHead = nullptr;
    TkrAbstractDatabase* atcDatabasesTail = nullptr;
};

// --- Databases ---

class IkrDatabaseCursorSource;
class IkrDatabaseCursorSourceControl;

class TkrAbstractDatabase : public TkrBaseTransContext {
    KR_OS_CLASS(TkrAbstractDatabase, TkrBaseTransContext)

  public:
    // Without aTransContext the database creates and owns one (the session's TransContextCreate).
    TkrAbstractDatabase(TkrAbstractSession* aSession, TkrAbstractTransContext* aTransContext,
                        uint32_t aTimeout);
    void AfterConstruction() override;

    TkrAbstractTransContext* TransContext() const noexcept { return adTransContext; }
    TkrAbstractTransContext* OwnedTransContext() const noexcept { return adOwnedTransContext; }
    bool CursorAutoFree() const noexcept { return adCursorAutoFree.load(); }
    void SetCursorAutoFree(bool aValue) noexcept { adCursorAutoFree.store(aValue); }

    // The transaction operations go to the transaction context in use.
    uint32_t TransactionStart(bool aFailSafe, bool aSnapShot) override;
    uint32_t TransactionStartWith(bool aFailSafe, bool aSnapShot,
                                  std::span<TkrAbstractCursor* const> aCursors) override;
    uint32_t TransactionCommit() override;
    uint32_t TransactionRollback() override;
    uint32_t TransactionCorrupted() override;
    uint32_t TransactionGetLevel(int32_t& aTransLevel) override;

    // 12289 "<class> does not support RegisterCursorSource".
    virtual uint32_t RegisterCursorSource(IkrDatabaseCursorSource* aSource, Ref<IInterface>& aControl);
    virtual uint32_t TableBuild(bool aOverWrite, std::u16string_view aTableName,
                                std::u16string_view aPassword, TkrDataDictionary* aDictionary,
                                TkrTableScope aTableScope, bool aAllowSystem) = 0;
    virtual uint32_t TablePack(std::u16string_view aTableName, std::u16string_view aPassword,
                               TkrAbstractTaskInfo*& aTaskInfo) = 0;
    virtual uint32_t TableBackup(std::u16string_view aTableName, std::u16string_view aPassword,
                                 TkrAbstractDatabase* aTargetDatabase, TkrAbstractTaskInfo*& aTaskInfo) = 0;
    virtual uint32_t TableRebuildIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                       std::u16string_view aIndexName, int32_t aIndexID,
                                       TkrAbstractTaskInfo*& aTaskInfo) = 0;
    virtual uint32_t TableRestructure(std::u16string_view aTableName, std::u16string_view aPassword,
                                      TkrDataDictionary* aDictionary,
                                      TkrBaseTableMapperDescriptor* aMapperDesc, bool aAllowSystem,
                                      TkrAbstractTaskInfo*& aTaskInfo) = 0;
    virtual uint32_t TableAddIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                   TkrIndexDescriptor* aIndexDesc, bool aNewDefault) = 0;
    virtual uint32_t TableDropIndex(std::u16string_view aTableName, std::u16string_view aPassword,
                                    std::u16string_view aIndexName, int32_t aIndexID) = 0;
    virtual uint32_t TableRename(std::u16string_view aOldName, std::u16string_view aNewName,
                                 std::u16string_view aPassword) = 0;
    virtual uint32_t TableRecover(std::u16string_view aTableName, std::u16string_view aPassword,
                                  TkrAbstractTaskInfo*& aTaskInfo) = 0;
    virtual uint32_t TableVerifyChecksum(std::u16string_view aTableName, std::u16string_view aPassword,
                                         bool aRaw, bool aForceRecheck, TkrAbstractTaskInfo*& aTaskInfo) = 0;
    virtual uint32_t TableDelete(std::u16string_view aTableName, std::u16string_view aPassword) = 0;
    virtual uint32_t TableEmpty(std::u16string_view aTableName, std::u16string_view aPassword) = 0;
    virtual uint32_t TableChangePassword(std::u16string_view aTableName, std::u16string_view aOldPassword,
                                         std::u16string_view aNewPassword) = 0;
    virtual uint32_t TableExists(std::u16string_view aTableName, std::u16string_view aPassword, bool& aExists,
                                 bool aAllowSystem) = 0;
    virtual uint32_t TableGetDictionary(std::u16string_view aTableName, std::u16string_view aPassword,
                                        TkrDataDictionary* aDictionary) = 0;
    virtual uint32_t TableGetList(os::StringList& aList) = 0;
    virtual uint32_t TableAutoIncGet(std::u16string_view aTableName, std::u16string_view aPassword,
                                     uint32_t& aValue) = 0;
    virtual uint32_t GetChangedTables(os::StringList& aTables) = 0;
    virtual uint32_t CursorOpen(TkrAbstractCursor*& aCursor, std::u16string_view aTableName,
                                std::u16string_view aPassword, TkrOpenMode aOpenMode, TkrShareMode aShareMode,
                                uint32_t aTimeout, bool aAllowSystem) = 0;
    virtual uint32_t StatementAlloc(TkrAbstractStatement*& aStatement, uint32_t aTimeout) = 0;
    virtual uint32_t StatementExecDirect(uint32_t aTimeout, TkrStatementType aStatementType,
                                         std::u16string_view aQueryText, os::Stream* aPrepareStream,
                                         const TkrSqlParamList& aParams, os::Stream* aSetParamsStream,
                                         TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode,
                                         os::Stream* aExecStream, os::Stream* aGetParamsStream,
                                         TkrStatementExecDirectPhase& aPhase) = 0;
    virtual uint32_t GetFreespace(int64_t& aFreeSpace) = 0;
    virtual uint32_t GetPath(std::u16string& aPath) = 0;

    // Also sets the owned transaction context's timeout.
    void atoSetTimeout(uint32_t aValue) override;
    TkrExtendableServerObject* esoGetOptionsParent() override;
    // The inherited step, then the owned transaction context's, every cursor's and every statement's.
    void PrepareDestroy() override;
    os::HRESULT CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID, IInterface* aOuter,
                                  const os::Guid& aIID, Ref<IInterface>& aInterface) override;
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;
    // True exactly when the database's own option "ALLOWSYSTEMTABLEACCESS" is "1".
    bool adGetExplicitAllowSystem();

    int32_t CursorCount();
    // Iteration over the database's cursors (under its padlock).
    template <class Body>
    void ForEachCursor(Body&& aBody);
    int32_t StatementCount();

  protected:
    ~TkrAbstractDatabase() override;
    void BeforeDestruction() override;

  private:
    friend class TkrAbstractSession;
    friend class TkrAbstractTransContext;
    friend class TkrAbstractCursor;
    friend class TkrAbstractStatement;

    // Links to / unlinks from a transaction context's list.
    void LinkToTransContext(TkrAbstractTransContext* aTransContext);
    void UnlinkFromTransContext();

    TkrAbstractDatabase* adSessionPrev = nullptr;
    TkrAbstractDatabase* adSessionNext = nullptr;
    TkrAbstractTransContext* adTransContext = nullptr;
    TkrAbstractTransContext* adOwnedTransContext = nullptr;
    TkrAbstractDatabase* adTransContextPrev = nullptr;
    TkrAbstractDatabase* adTransContextNext = nullptr;
    TkrPadlock adCursorsPadlock;
    TkrAbstractCursor* adCursorsHead = nullptr;
    TkrAbstractCursor* adCursorsTail = nullptr;
    TkrPadlock adStatementsPadlock;
    TkrAbstractStatement* adStatementsHead = nullptr;
    TkrAbstractStatement* adStatementsTail = nullptr;
    std::atomic<bool> adCursorAutoFree{false};
    bool adLockedIncDone = false;
};

// --- Cursors ---

class TkrAbstractCursor : public TkrAbstractTimeoutObject {
    KR_OS_CLASS(TkrAbstractCursor, TkrAbstractTimeoutObject)

  public:
    TkrAbstractCursor(TkrAbstractDatabase* aDatabase, uint32_t aTimeout);
    void AfterConstruction() override;

    TkrAbstractDatabase* Database() const noexcept { return acDatabase; }

    virtual TkrDataDictionary* ac_GetDictionary() = 0;
    virtual TkrBaseTableDescriptor* acGetTableDescriptor() = 0;
    virtual std::u16string acGetFullName() = 0;
    // A field of a record buffer as a variant; BLOB fields are read through the cursor (an empty BLOB
    // is Null). A failing step raises its code.
    virtual os::Variant GetFieldAsVariantSelf(const uint8_t* aData, int32_t aField);
    // Writes a field; BLOB fields are created, written and truncated, or deleted for an empty value.
    virtual void SetFieldAsVariantSelf(uint8_t* aData, int32_t aField, const os::Variant& aValue);
    // Raises 12289 "RequestNestedTransactions is not supported by <class>".
    virtual void RequestNestedTransactions();
    // Record length + 8 bytes, initialised as a fresh record.
    virtual PkrByteArray RecordBufferAlloc();
    virtual void RecordBufferFree(PkrByteArray aBuffer);
    virtual void RecordBufferClear(PkrByteArray aBuffer);
    virtual uint32_t SetToBegin() = 0;
    virtual uint32_t SetToCursor(TkrAbstractCursor* aCursor) = 0;
    virtual uint32_t SetToEnd() = 0;
    virtual uint32_t SetToFilter(TkrBaseFilterDescriptor* aFilter, TkrBaseFilterDescriptor* aKeyFilter,
                                 bool aForward) = 0;
    virtual uint32_t GetBookmark(PkrByteArray aBookmark, uint32_t aSize) = 0;
    virtual uint32_t CompareBookmarks(PkrByteArray aBookmark1, PkrByteArray aBookmark2, uint32_t aSize,
                                      TkrValueRelationship& aCompResult) = 0;
    virtual uint32_t SetToBookmark(PkrByteArray aBookmark, uint32_t aSize) = 0;
    virtual uint32_t BookmarkAsVariant(PkrByteArray aBookmark, uint32_t aSize, os::Variant& aVariant) = 0;
    virtual uint32_t RecNoSupported() = 0;
    virtual uint32_t RecNoGet(uint32_t& aRecNo, bool aFlipOrder) = 0;
    virtual uint32_t RecNoSet(uint32_t aRecNo, bool aFlipOrder) = 0;
    virtual uint32_t RecordGet(TkrLockType aLockType, PkrByteArray aData) = 0;
    virtual uint32_t RecordGetNext(TkrLockType aLockType, PkrByteArray aData) = 0;
    virtual uint32_t RecordGetPrior(TkrLockType aLockType, PkrByteArray aData) = 0;
    virtual uint32_t RecordInsert(TkrLockType aLockType, PkrByteArray aData) = 0;
    virtual uint32_t RecordModify(PkrByteArray aData, bool aReleaseLock) = 0;
    virtual uint32_t RecordDelete(PkrByteArray aData) = 0;
    virtual uint32_t RecordIsLocked(TkrLockType aLockType, TkrLockPresent& aLockPresent) = 0;
    virtual uint32_t RecordLockRelease(bool aAllLocks) = 0;
    virtual uint32_t AutoIncGet(uint32_t& aValue) = 0;
    virtual uint32_t AutoIncSet(uint32_t aValue) = 0;
    // Wraps the expression (a filter expression whose header carries its total size) in a simple-expression
    // filter descriptor with the thread's code page and adds it with FilterAddCustom; a malformed expression
    // answers 15498 and adds nothing.
    virtual uint32_t FilterAddExpression(const uint8_t* aExpression, TkrFilterID& aFilterID);
    // Wraps the callback in a callback filter descriptor and adds it with FilterAddCustom.
    virtual uint32_t FilterAddCallback(void* aCookie, TkrFilterCallback aCallback, TkrFilterID& aFilterID);
    virtual uint32_t FilterAddCustom(TkrBaseFilterDescriptor* aFilter, TkrFilterID& aFilterID) = 0;
    virtual uint32_t FilterSetTimeout(uint32_t aTimeout) = 0;
    virtual uint32_t FilterActivate(TkrFilterID aFilterID) = 0;
    virtual uint32_t FilterDeactivate(TkrFilterID aFilterID) = 0;
    virtual uint32_t FilterRemove(TkrFilterID aFilterID) = 0;
    virtual uint32_t SwitchToIndex(std::u16string_view aIndexName, int32_t aIndexID, bool aPosnOnRec) = 0;
    virtual uint32_t GetIndexID(int32_t& aIndexID) = 0;
    virtual uint32_t SetToKey(TkrSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen,
                              bool aDirectKey, PkrByteArray aKeyData) = 0;
    virtual uint32_t RecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                     PkrByteArray aKeyData, PkrByteArray aData, bool aMatchFirst,
                                     bool aFirstCall) = 0;
    virtual uint32_t RangeReset() = 0;
    virtual uint32_t RangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                              PkrByteArray aKeyData1, bool aKeyIncl1, int32_t aFieldCount2,
                              int32_t aPartialLen2, bool aDirectKey2, PkrByteArray aKeyData2,
                              bool aKeyIncl2) = 0;
    virtual uint32_t CompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                                 PkrByteArray aKeyData1, bool aDirectKey2, PkrByteArray aKeyData2,
                                 TkrValueRelationship& aResult) = 0;
    virtual uint32_t KeyFilterAddExpression(const uint8_t* aExpression, TkrKeyFilterID& aKeyFilterID);
    virtual uint32_t KeyFilterAddCallback(void* aCookie, TkrFilterCallback aCallback,
                                          TkrKeyFilterID& aKeyFilterID);
    virtual uint32_t KeyFilterAddCustom(TkrBaseFilterDescriptor* aKeyFilter,
                                        TkrKeyFilterID& aKeyFilterID) = 0;
    virtual uint32_t KeyFilterActivate(TkrKeyFilterID aKeyFilterID) = 0;
    virtual uint32_t KeyFilterDeactivate(TkrKeyFilterID aKeyFilterID) = 0;
    virtual uint32_t KeyFilterRemove(TkrKeyFilterID aKeyFilterID) = 0;
    virtual uint32_t RecordGetBatch(int32_t aCutoffSize, TkrRecordGetBatchExOptions aOptions,
                                    TkrMemoryStream& aStream, int32_t aMaxRecords, bool aForward) = 0;
    virtual uint32_t RecordInsertBatch(TkrCustomMemoryStream& aStream) = 0;
    virtual uint32_t CopyRecords(TkrAbstractCursor* aDestCursor, TkrBlobCopyMode aBlobCopyMode,
                                 int32_t aMaxTransSize) = 0;
    virtual uint32_t CopyRecordsEx(TkrAbstractCursor* aDestCursor, TkrBlobCopyMode aBlobCopyMode,
                                   int32_t aMaxTransSize, bool aCheckValFields) = 0;
    virtual uint32_t DeleteRecords() = 0;
    virtual uint32_t BlobCreate(int32_t aFieldNo, int64_t& aBlobNr) = 0;
    // A new BLOB holding the aLen bytes at aBlob: BlobCreate and a BlobWrite at offset 0 in one call (by
    // default the two calls; a cursor may take it as one step).
    virtual uint32_t BlobCreateWithData(int32_t aFieldNo, uint32_t aLen, const void* aBlob, int64_t& aBlobNr);
    virtual uint32_t BlobCreateFile(int32_t aFieldNo, std::u16string_view aFileName, int64_t& aBlobNr) = 0;
    virtual uint32_t BlobDelete(int32_t aFieldNo, int64_t aBlobNr) = 0;
    virtual uint32_t BlobFree(int32_t aFieldNo, int64_t aBlobNr) = 0;
    virtual uint32_t BlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                              os::Stream& aStream, bool aReadOrg) = 0;
    virtual uint32_t BlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                               const void* aBlob) = 0;
    virtual uint32_t BlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aBlobLength) = 0;
    virtual uint32_t BlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength, bool aReadOrg) = 0;
    virtual uint32_t BlobModified(int32_t aFieldNo, int64_t aBlobNr, bool& aModified) = 0;
    virtual uint32_t TableStreamGetList(os::StringList& aStreams) = 0;
    virtual uint32_t TableStreamWrite(std::u16string_view aName, os::Stream& aStream) = 0;
    virtual uint32_t TableStreamRead(std::u16string_view aName, os::Stream& aStream) = 0;
    virtual uint32_t TableStreamDelete(std::u16string_view aName) = 0;
    virtual uint32_t TableIsLocked(TkrLockType aLockType, TkrLockPresent& aLockPresent) = 0;
    virtual uint32_t TableLockAcquire(TkrLockType aLockType) = 0;
    virtual uint32_t TableLockRelease(TkrLockType aLockType, bool aAllLocks) = 0;
    virtual uint32_t Duplicate(TkrOpenMode aOpenMode, TkrAbstractCursor*& aNewCursor) = 0;
    virtual uint32_t ChangePassword(std::u16string_view aNewPassword) = 0;
    virtual uint32_t GetRecordCount(uint32_t& aRecCount, bool aEstimate) = 0;
    virtual uint32_t GetRecordCountAsync(TkrAbstractTaskInfo*& aTaskInfo) = 0;
    virtual uint32_t GetRecordCountEx(TkrRecordCountOption aOption, uint32_t& aRecCount, bool aEstimate) = 0;
    virtual uint32_t GetRecordCountExAsync(TkrRecordCountOption aOption, TkrAbstractTaskInfo*& aTaskInfo) = 0;

    os::HRESULT CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID, IInterface* aOuter,
                                  const os::Guid& aIID, Ref<IInterface>& aInterface) override;
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

  protected:
    ~TkrAbstractCursor() override;
    void BeforeDestruction() override;
    // Unlinks; frees the database afterwards when it was its last cursor and it frees itself with them.
    void asoDestroyInstance() override;

  private:
    friend class TkrAbstractDatabase;

    TkrAbstractDatabase* acDatabase;
    TkrAbstractCursor* acDatabasePrev = nullptr;
    TkrAbstractCursor* acDatabaseNext = nullptr;
    bool acLockedIncDone = false;
};

// --- Statements ---

class TkrAbstractStatement : public TkrAbstractTimeoutObject {
    KR_OS_CLASS(TkrAbstractStatement, TkrAbstractTimeoutObject)

  public:
    TkrAbstractStatement(TkrAbstractDatabase* aDatabase, uint32_t aTimeout);
    void AfterConstruction() override;

    TkrAbstractDatabase* Database() const noexcept { return asDatabase; }
    bool ExecDirect() const noexcept { return asExecDirect; }
    void SetExecDirect(bool aValue) noexcept { asExecDirect = aValue; }

    virtual uint32_t Prepare(TkrStatementType aStatementType, std::u16string_view aQueryText,
                             os::Stream* aStream) = 0;
    virtual uint32_t Exec(TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode, os::Stream* aStream) = 0;
    virtual uint32_t SetParams(const TkrSqlParamList& aParams, os::Stream* aStream) = 0;
    virtual uint32_t GetParams(TkrSqlParamList& aParams, os::Stream* aStream) = 0;

    os::HRESULT CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID, IInterface* aOuter,
                                  const os::Guid& aIID, Ref<IInterface>& aInterface) override;
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

  protected:
    ~TkrAbstractStatement() override;
    void BeforeDestruction() override;

  private:
    friend class TkrAbstractDatabase;

    TkrAbstractDatabase* asDatabase;
    TkrAbstractStatement* asDatabasePrev = nullptr;
    TkrAbstractStatement* asDatabaseNext = nullptr;
    bool asLockedIncDone = false;
    bool asExecDirect = false;
};

template <class Body>
void TkrAbstractSession::ForEachDatabase(Body&& aBody) {
    std::lock_guard guard(asDatabasesPadlock);
    for (TkrAbstractDatabase* db = asDatabasesHead; db != nullptr; db = db->adSessionNext) aBody(db);
}

template <class Body>
void TkrAbstractTransContext::ForEachDatabase(Body&& aBody) {
    std::lock_guard guard(atcDatabasesPadlock);
    for (TkrAbstractDatabase* db = atcDatabasesHead; db != nullptr; db = db->adTransContextNext) aBody(db);
}

template <class Body>
void TkrAbstractDatabase::ForEachCursor(Body&& aBody) {
    std::lock_guard guard(adCursorsPadlock);
    for (TkrAbstractCursor* cursor = adCursorsHead; cursor != nullptr; cursor = cursor->acDatabaseNext)
        aBody(cursor);
}

}  // namespace kr
