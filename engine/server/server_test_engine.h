/*
 * Gives tests a working chain of server objects with no storage behind it. TestEngine opens a
 * TestSession, the session creates a TestTransContext and a TestDatabase, and the database hands
 * out TestCountedCursor and TestStatement objects; each is made with krNewServerObject and
 * receives its creator as first argument. Destructors of sessions, statements and counted cursors
 * append to one shared list, so a test can compare the order of teardown with the order it
 * expects. Apart from opening objects, the calls with behaviour of their own are RecordInsert,
 * which runs the extender notifications, and the two session overrides that let a test interfere
 * with removal and failure.
 */
#pragma once
// A minimal engine for the tests of the engine interface: sessions, transaction contexts, databases,
// cursors and statements whose table operations are not reached by these tests (they answer 12289).
#include <gtest/gtest.h>

#include <functional>

#include "engine/foundation/errors.h"
#include "engine/server/base_server_engine.h"
#include "engine/server/engine_interface.h"

namespace kr::testing_engine {

// Expands to a complete override, so a call through it changes nothing and leaves its reference
// parameters as the caller set them. The signature is one macro argument: commas inside its
// parameter parentheses do not split it, but a comma outside them, as in a template return type,
// would.
#define KR_TEST_NS(sig) \
    sig override { return DBIERR_NOTSUPPORTED; }

// Records the order in which sessions, statements and cursors go.
inline std::vector<std::string>& FreedOrder() {
    // A local static of an inline function is a single object for the whole program, so all
    // sources that include this header share the list. Nothing here empties it: a test that
    // compares the full order has to clear it first, or it also sees entries left by earlier tests
    // in the same process.
    static std::vector<std::string> order;
    return order;
}

class TestEngine;

// Starting, committing and rolling back are all refused, so no transaction ever opens through this
// context; it exists so that a database can be given one.
class TestTransContext : public TkrAbstractTransContext {
  public:
    using TkrAbstractTransContext::TkrAbstractTransContext;
    KR_TEST_NS(uint32_t TransactionStart(bool, bool))
    KR_TEST_NS(uint32_t TransactionStartWith(bool, bool, std::span<TkrAbstractCursor* const>))
    KR_TEST_NS(uint32_t TransactionCommit())
    KR_TEST_NS(uint32_t TransactionRollback())
    KR_TEST_NS(uint32_t TransactionCorrupted())
    uint32_t TransactionGetLevel(int32_t& aLevel) override {
        // Succeeds, unlike the refused calls around it, and reports -1. The server's own context
        // differs: without an open transaction it sets the level to 0 and returns
        // DBIERR_NOACTIVETRAN.
        aLevel = -1;
        return 0;
    }
};

class TestDatabase;

// Opens databases and transaction contexts; alias, password and housekeeping calls are refused.
// The two public members, a hook and a flag, are set by a test to steer the base class's removal
// and failure paths.
class TestSession : public TkrAbstractSession {
  public:
    using TkrAbstractSession::TkrAbstractSession;
    ~TestSession() override {
        // The reference is good here because the base part, which supplies the name, is destroyed
        // only after this body has run.
        const std::u16string& name = UserName();
        // Each char16_t is narrowed to one char, so only ASCII user names come through unchanged.
        // A session opened for user "ann" leaves the entry "session ann".
        FreedOrder().push_back("session " + std::string(name.begin(), name.end()));
    }
    // Called (once) when the session leaves the engine's list, before it does; answering false means the
    // session was freed while the hook ran, and nothing of it may be touched any more.
    std::function<bool()> OnRemoveFromServerEngine;
    void asRemoveFromServerEngine() override {
        if (OnRemoveFromServerEngine) {
            // The hook may free the session, and that destroys the member too. Running it from a
            // local keeps the callable and what it captured alive until it returns.
            const std::function<bool()> hook = std::move(OnRemoveFromServerEngine);  // runs off the stack
            // A moved-from std::function has an unspecified state, so it is emptied explicitly. A
            // second removal, even one started from inside the hook, then skips the hook and goes
            // straight to the base class.
            OnRemoveFromServerEngine = nullptr;
            // On false the session no longer exists, so even the inherited removal must not run.
            if (!hook()) return;
        }
        TkrAbstractSession::asRemoveFromServerEngine();
    }
    // Stands in for the free's wait for the cleanup running out (after 60 s) while a thread is inside.
    bool GiveUpWaitingForCleanup = false;
    // Only the wait is altered, and aPermanent passes through. With the flag set, a call with
    // aWait true reaches the base class as false; with the flag clear, the caller's choice stands.
    void asFailed(bool aPermanent, bool aWait) override {
        TkrAbstractSession::asFailed(aPermanent, aWait && !GiveUpWaitingForCleanup);
    }
    KR_TEST_NS(uint32_t AliasAdd(std::u16string_view, std::u16string_view, bool))
    KR_TEST_NS(uint32_t AliasDelete(std::u16string_view))
    KR_TEST_NS(uint32_t AliasModify(std::u16string_view, std::u16string_view, std::u16string_view, bool))
    KR_TEST_NS(uint32_t AliasGetList(TkrList&))
    KR_TEST_NS(uint32_t AliasGetPath(std::u16string_view, std::u16string&))
    KR_TEST_NS(uint32_t PasswordAdd(std::u16string_view))
    KR_TEST_NS(uint32_t PasswordRemove(std::u16string_view))
    KR_TEST_NS(uint32_t PasswordRemoveAll())
    KR_TEST_NS(uint32_t CloseInactiveFolders())
    KR_TEST_NS(uint32_t CloseInactiveTables())
    KR_TEST_NS(uint32_t GetRegisteredClassList(TkrClassListType, os::StringList&))
    uint32_t DatabaseOpen(TkrAbstractDatabase*& aDatabase, std::u16string_view, std::u16string_view,
                          TkrAbstractTransContext* aTransContext, TkrOpenMode, TkrShareMode,
                          uint32_t aTimeout) override;
    // The new context belongs to this session and takes the caller's timeout.
    uint32_t TransContextCreate(TkrAbstractTransContext*& aTransContext, uint32_t aTimeout) override {
        aTransContext = krNewServerObject<TestTransContext>(this, aTimeout);
        return 0;
    }
};

// A cursor without a table: positioning, reading and locking are refused, and RecordInsert only
// counts.
class TestCursor : public TkrAbstractCursor {
  public:
    using TkrAbstractCursor::TkrAbstractCursor;
    // Neither a dictionary nor a table descriptor exists, so code under test that asks this cursor
    // for one has to cope with null.
    TkrDataDictionary* ac_GetDictionary() override { return nullptr; }
    TkrBaseTableDescriptor* acGetTableDescriptor() override { return nullptr; }
    // The same name for each cursor, whatever table name was passed to CursorOpen.
    std::u16string acGetFullName() override { return u"t"; }
    KR_TEST_NS(uint32_t SetToBegin())
    KR_TEST_NS(uint32_t SetToCursor(TkrAbstractCursor*))
    KR_TEST_NS(uint32_t SetToEnd())
    KR_TEST_NS(uint32_t SetToFilter(TkrBaseFilterDescriptor*, TkrBaseFilterDescriptor*, bool))
    KR_TEST_NS(uint32_t GetBookmark(PkrByteArray, uint32_t))
    KR_TEST_NS(uint32_t CompareBookmarks(PkrByteArray, PkrByteArray, uint32_t, TkrValueRelationship&))
    KR_TEST_NS(uint32_t SetToBookmark(PkrByteArray, uint32_t))
    KR_TEST_NS(uint32_t BookmarkAsVariant(PkrByteArray, uint32_t, os::Variant&))
    KR_TEST_NS(uint32_t RecNoSupported())
    KR_TEST_NS(uint32_t RecNoGet(uint32_t&, bool))
    KR_TEST_NS(uint32_t RecNoSet(uint32_t, bool))
    KR_TEST_NS(uint32_t RecordGet(TkrLockType, PkrByteArray))
    KR_TEST_NS(uint32_t RecordGetNext(TkrLockType, PkrByteArray))
    KR_TEST_NS(uint32_t RecordGetPrior(TkrLockType, PkrByteArray))
    // An insert as a table cursor announces it: before (a veto ends it), then after.
    uint32_t RecordInsert(TkrLockType aLockType, PkrByteArray aData) override {
        return atoLocked([&] {
            // Stands in for the record's reference number. The cursor never assigns it, but
            // extenders receive its address, so a value written during the before call is still
            // there in the after call.
            int64_t refNr = 0;
            // Both notifications share this array: the lock type as int32_t, then the record
            // buffer and the reference number as untyped pointers. An extender must read them back
            // in that order and as those types, and must not keep the last pointer, which refers
            // to a local of this call.
            const TkrNotifyArg args[] = {static_cast<int32_t>(aLockType), static_cast<void*>(aData),
                                         static_cast<void*>(&refNr)};
            // A non-zero answer becomes the result of the insert. Inserted stays as it was and the
            // after notification is not sent.
            if (uint32_t veto = NotifyExtenders(eaRecordInsert, true, args)) return veto;
            // Counted before the after notification, so an extender that looks at the count there
            // already finds this insert included: with two earlier inserts it reads 3.
            ++Inserted;
            // The answer is dropped because the insert has already taken place and can no longer
            // be vetoed.
            NotifyExtenders(eaRecordInsert, false, args);
            // The suffix matters: the lambda's return type is deduced, and a plain 0 would be int,
            // in conflict with the uint32_t returned for a veto.
            return 0u;
        });
    }
    KR_TEST_NS(uint32_t RecordModify(PkrByteArray, bool))
    KR_TEST_NS(uint32_t RecordDelete(PkrByteArray))
    KR_TEST_NS(uint32_t RecordIsLocked(TkrLockType, TkrLockPresent&))
    KR_TEST_NS(uint32_t RecordLockRelease(bool))
    KR_TEST_NS(uint32_t AutoIncGet(uint32_t&))
    KR_TEST_NS(uint32_t AutoIncSet(uint32_t))
    KR_TEST_NS(uint32_t FilterAddCustom(TkrBaseFilterDescriptor*, TkrFilterID&))
    KR_TEST_NS(uint32_t FilterSetTimeout(uint32_t))
    KR_TEST_NS(uint32_t FilterActivate(TkrFilterID))
    KR_TEST_NS(uint32_t FilterDeactivate(TkrFilterID))
    KR_TEST_NS(uint32_t FilterRemove(TkrFilterID))
    KR_TEST_NS(uint32_t SwitchToIndex(std::u16string_view, int32_t, bool))
    KR_TEST_NS(uint32_t GetIndexID(int32_t&))
    KR_TEST_NS(uint32_t SetToKey(TkrSearchKeyAction, int32_t, int32_t, bool, PkrByteArray))
    KR_TEST_NS(uint32_t RecordGetForKey(int32_t, int32_t, bool, PkrByteArray, PkrByteArray, bool, bool))
    KR_TEST_NS(uint32_t RangeReset())
    KR_TEST_NS(uint32_t RangeSet(int32_t, int32_t, bool, PkrByteArray, bool, int32_t, int32_t, bool,
                                 PkrByteArray, bool))
    KR_TEST_NS(uint32_t CompareKeys(int32_t, int32_t, bool, PkrByteArray, bool, PkrByteArray,
                                    TkrValueRelationship&))
    KR_TEST_NS(uint32_t KeyFilterAddCustom(TkrBaseFilterDescriptor*, TkrKeyFilterID&))
    KR_TEST_NS(uint32_t KeyFilterActivate(TkrKeyFilterID))
    KR_TEST_NS(uint32_t KeyFilterDeactivate(TkrKeyFilterID))
    KR_TEST_NS(uint32_t KeyFilterRemove(TkrKeyFilterID))
    KR_TEST_NS(uint32_t RecordGetBatch(int32_t, TkrRecordGetBatchExOptions, TkrMemoryStream&, int32_t, bool))
    KR_TEST_NS(uint32_t RecordInsertBatch(TkrCustomMemoryStream&))
    KR_TEST_NS(uint32_t CopyRecords(TkrAbstractCursor*, TkrBlobCopyMode, int32_t))
    KR_TEST_NS(uint32_t CopyRecordsEx(TkrAbstractCursor*, TkrBlobCopyMode, int32_t, bool))
    KR_TEST_NS(uint32_t DeleteRecords())
    KR_TEST_NS(uint32_t BlobCreate(int32_t, int64_t&))
    KR_TEST_NS(uint32_t BlobCreateFile(int32_t, std::u16string_view, int64_t&))
    KR_TEST_NS(uint32_t BlobDelete(int32_t, int64_t))
    KR_TEST_NS(uint32_t BlobFree(int32_t, int64_t))
    KR_TEST_NS(uint32_t BlobRead(int32_t, int64_t, uint32_t, uint32_t, os::Stream&, bool))
    KR_TEST_NS(uint32_t BlobWrite(int32_t, int64_t, uint32_t, uint32_t, const void*))
    KR_TEST_NS(uint32_t BlobTruncate(int32_t, int64_t, uint32_t))
    KR_TEST_NS(uint32_t BlobGetLength(int32_t, int64_t, uint32_t&, bool))
    KR_TEST_NS(uint32_t BlobModified(int32_t, int64_t, bool&))
    KR_TEST_NS(uint32_t TableStreamGetList(os::StringList&))
    KR_TEST_NS(uint32_t TableStreamWrite(std::u16string_view, os::Stream&))
    KR_TEST_NS(uint32_t TableStreamRead(std::u16string_view, os::Stream&))
    KR_TEST_NS(uint32_t TableStreamDelete(std::u16string_view))
    KR_TEST_NS(uint32_t TableIsLocked(TkrLockType, TkrLockPresent&))
    KR_TEST_NS(uint32_t TableLockAcquire(TkrLockType))
    KR_TEST_NS(uint32_t TableLockRelease(TkrLockType, bool))
    KR_TEST_NS(uint32_t Duplicate(TkrOpenMode, TkrAbstractCursor*&))
    KR_TEST_NS(uint32_t ChangePassword(std::u16string_view))
    KR_TEST_NS(uint32_t GetRecordCount(uint32_t&, bool))
    KR_TEST_NS(uint32_t GetRecordCountAsync(TkrAbstractTaskInfo*&))
    KR_TEST_NS(uint32_t GetRecordCountEx(TkrRecordCountOption, uint32_t&, bool))
    KR_TEST_NS(uint32_t GetRecordCountExAsync(TkrRecordCountOption, TkrAbstractTaskInfo*&))
    int Inserted = 0;
};

// Can be allocated and freed but not prepared or executed; its use is the entry its destructor
// leaves.
class TestStatement : public TkrAbstractStatement {
  public:
    using TkrAbstractStatement::TkrAbstractStatement;
    ~TestStatement() override { FreedOrder().push_back("statement"); }
    KR_TEST_NS(uint32_t Prepare(TkrStatementType, std::u16string_view, os::Stream*))
    KR_TEST_NS(uint32_t Exec(TkrAbstractCursor*&, TkrOpenMode, os::Stream*))
    KR_TEST_NS(uint32_t SetParams(const TkrSqlParamList&, os::Stream*))
    KR_TEST_NS(uint32_t GetParams(TkrSqlParamList&, os::Stream*))
};

// The cursor that CursorOpen hands out. A plain TestCursor goes without a trace, while this one
// leaves an entry; the entry carries no name, so two cursors freed in a row read "cursor",
// "cursor".
class TestCountedCursor : public TestCursor {
  public:
    using TestCursor::TestCursor;
    ~TestCountedCursor() override { FreedOrder().push_back("cursor"); }
};

// Only opening a cursor and allocating a statement succeed. Operations that would hand back a
// background task are refused and leave the caller's task pointer untouched.
class TestDatabase : public TkrAbstractDatabase {
  public:
    using TkrAbstractDatabase::TkrAbstractDatabase;
    KR_TEST_NS(uint32_t TableBuild(bool, std::u16string_view, std::u16string_view, TkrDataDictionary*,
                                   TkrTableScope, bool))
    KR_TEST_NS(uint32_t TablePack(std::u16string_view, std::u16string_view, TkrAbstractTaskInfo*&))
    KR_TEST_NS(uint32_t TableBackup(std::u16string_view, std::u16string_view, TkrAbstractDatabase*,
                                    TkrAbstractTaskInfo*&))
    KR_TEST_NS(uint32_t TableRebuildIndex(std::u16string_view, std::u16string_view, std::u16string_view,
                                          int32_t, TkrAbstractTaskInfo*&))
    KR_TEST_NS(uint32_t TableRestructure(std::u16string_view, std::u16string_view, TkrDataDictionary*,
                                         TkrBaseTableMapperDescriptor*, bool, TkrAbstractTaskInfo*&))
    KR_TEST_NS(uint32_t TableAddIndex(std::u16string_view, std::u16string_view, TkrIndexDescriptor*, bool))
    KR_TEST_NS(uint32_t TableDropIndex(std::u16string_view, std::u16string_view, std::u16string_view,
                                       int32_t))
    KR_TEST_NS(uint32_t TableRename(std::u16string_view, std::u16string_view, std::u16string_view))
    KR_TEST_NS(uint32_t TableRecover(std::u16string_view, std::u16string_view, TkrAbstractTaskInfo*&))
    KR_TEST_NS(uint32_t TableVerifyChecksum(std::u16string_view, std::u16string_view, bool, bool,
                                            TkrAbstractTaskInfo*&))
    KR_TEST_NS(uint32_t TableDelete(std::u16string_view, std::u16string_view))
    KR_TEST_NS(uint32_t TableEmpty(std::u16string_view, std::u16string_view))
    KR_TEST_NS(uint32_t TableChangePassword(std::u16string_view, std::u16string_view, std::u16string_view))
    KR_TEST_NS(uint32_t TableExists(std::u16string_view, std::u16string_view, bool&, bool))
    KR_TEST_NS(uint32_t TableGetDictionary(std::u16string_view, std::u16string_view, TkrDataDictionary*))
    KR_TEST_NS(uint32_t TableGetList(os::StringList&))
    KR_TEST_NS(uint32_t TableAutoIncGet(std::u16string_view, std::u16string_view, uint32_t&))
    KR_TEST_NS(uint32_t GetChangedTables(os::StringList&))
    uint32_t CursorOpen(TkrAbstractCursor*& aCursor, std::u16string_view, std::u16string_view, TkrOpenMode,
                        TkrShareMode, uint32_t aTimeout, bool) override {
        // Table name, password and modes are ignored, so opening succeeds for any name and each
        // call yields a separate cursor.
        aCursor = krNewServerObject<TestCountedCursor>(this, aTimeout);
        return 0;
    }
    uint32_t StatementAlloc(TkrAbstractStatement*& aStatement, uint32_t aTimeout) override {
        aStatement = krNewServerObject<TestStatement>(this, aTimeout);
        return 0;
    }
    KR_TEST_NS(uint32_t StatementExecDirect(uint32_t, TkrStatementType, std::u16string_view, os::Stream*,
                                            const TkrSqlParamList&, os::Stream*, TkrAbstractCursor*&,
                                            TkrOpenMode, os::Stream*, os::Stream*,
                                            TkrStatementExecDirectPhase&))
    KR_TEST_NS(uint32_t GetFreespace(int64_t&))
    KR_TEST_NS(uint32_t GetPath(std::u16string&))
};

// Defined outside its class because creating a TestDatabase needs the complete type, which comes
// after TestSession.
inline uint32_t TestSession::DatabaseOpen(TkrAbstractDatabase*& aDatabase, std::u16string_view,
                                          std::u16string_view, TkrAbstractTransContext* aTransContext,
                                          TkrOpenMode, TkrShareMode, uint32_t aTimeout) {
    // The caller's transaction context is passed on to the database; the path and the open and
    // share modes have no effect.
    aDatabase = krNewServerObject<TestDatabase>(this, aTransContext, aTimeout);
    return 0;
}

// The root of the chain: a test creates this engine, and the remaining objects follow from the
// sessions it opens.
class TestEngine : public TkrBaseServerEngine {
    KR_OS_CLASS(TestEngine, TkrBaseServerEngine)

  public:
    using TkrBaseServerEngine::TkrBaseServerEngine;
    const TkrComponentExceptionClass& bseGetExceptionClass() override { return StaticExceptionClass(); }
    os::Guid bseGetServerGuid() override { return os::Guid{}; }
    std::u16string bseGetServerName() override { return u"TestEngine"; }
    uint32_t SessionOpenEx(TkrAbstractSession*& aSession, std::u16string_view aUserName,
                           std::u16string_view aPassword, std::u16string_view aConnectedFrom,
                           uint32_t aTimeout, int32_t) override {
        try {
            // The password is handed over without a check here, so any user name is accepted. The
            // timeout comes before the names, in the order the session's constructor takes them.
            aSession = krNewServerObject<TestSession>(this, aTimeout, aUserName, aPassword, aConnectedFrom);
            return 0;
        } catch (...) {
            // After a failure the caller gets null and never a pointer left from before the call.
            aSession = nullptr;
            // Creation may throw, but the interface reports failures as codes, so the exception is
            // turned into one here.
            return bseConvertException(std::current_exception(), nullptr);
        }
    }
};

#undef KR_TEST_NS

}  // namespace kr::testing_engine
