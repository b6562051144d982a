#pragma once
// The session of the local engine: the concrete session a client's login produces. It turns an alias or
// a path into the shared folder object of the engine, forwards alias maintenance to the engine's alias
// handler, keeps the table passwords the client supplied (in the order added, no duplicates, compared
// case-sensitively) and answers the lists of registered engine classes.
//
// A folder the client names by path ("Path"), or through an alias it adds or moves, must lie inside the
// engine's data roots, and none but a trusted session reaches the system folder (see TkrServerEngine).
//
// Every public operation runs under the session lock, so that a Close or Free on another thread never
// pulls the session from under it (the end waits for the thread inside, or Close answers 8455); an
// operation that made a database or transaction context while the session died answers 9990 and hands
// out nothing, since the session's cleanup frees it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/locale_descriptor.h"
#include "engine/server/engine_interface.h"
#include "engine/server/server_engine.h"
#include "engine/storage/table_lock_container.h"

namespace kr {

class TkrBaseAliasHandler;

class TkrServerEngine;
class TkrServerFolder;
class TkrServerDatabase;

// The session is what the tables' lock containers compare to tell conflicts within one session.
class TkrServerSession : public TkrAbstractSession, public TkrLockingSession {
    KR_OS_CLASS(TkrServerSession, TkrAbstractSession)

  public:
    TkrServerSession(TkrServerEngine* aServerEngine, uint32_t aTimeout, std::u16string_view aUserName,
                     std::u16string_view aPassword, std::u16string_view aConnectedFrom,
                     int32_t aClientVersion);

    TkrServerEngine* Engine() const noexcept;
    int32_t asGetClientVersion() override { return ssClientVersion; }
    // The locale for string literals from the effective option "SQL_DEFAULT_LOCALE" (a positive locale
    // number), looked up once; nullptr when the option is unset or not positive.
    TkrLocaleDescriptor* asGetClientDefaultLocale() override;
    // True for an authenticated "Administrator" (the security monitor authenticates sessions).
    virtual bool ssIsAdministrator();
    // A session whose folders and system tables are not confined: an administrator's, or, on an engine
    // without a security monitor (a program embedding the engine), one of this host.
    bool ssIsTrusted();

    uint32_t AliasAdd(std::u16string_view aAlias, std::u16string_view aPath, bool aEnforce) override;
    uint32_t AliasDelete(std::u16string_view aAlias) override;
    uint32_t AliasModify(std::u16string_view aAlias, std::u16string_view aNewName,
                         std::u16string_view aNewPath, bool aEnforce) override;
    uint32_t AliasGetList(TkrList& aList) override;
    uint32_t AliasGetPath(std::u16string_view aAlias, std::u16string& aPath) override;
    uint32_t PasswordAdd(std::u16string_view aPassword) override;
    uint32_t PasswordRemove(std::u16string_view aPassword) override;
    uint32_t PasswordRemoveAll() override;
    uint32_t CloseInactiveFolders() override;
    uint32_t CloseInactiveTables() override;
    // Resolves the folder ("Name": through the alias handler; "Path": the text itself, inside the data
    // roots), finds or creates the engine's folder for it and checks the share rules (10253).
    uint32_t DatabaseOpen(TkrAbstractDatabase*& aDatabase, std::u16string_view aAliasType,
                          std::u16string_view aAlias, TkrAbstractTransContext* aTransContext,
                          TkrOpenMode aOpenMode, TkrShareMode aShareMode, uint32_t aTimeout) override;
    uint32_t TransContextCreate(TkrAbstractTransContext*& aTransContext, uint32_t aTimeout) override;
    uint32_t GetRegisteredClassList(TkrClassListType aClassListType, os::StringList& aList) override;
    void GetUserInfo(os::StringList& aStrings) override { TkrAbstractSession::GetUserInfo(aStrings); }
    // Who this session is, only for an administrator where a security monitor is in force.
    void GetUserInfoAskedBy(os::StringList& aStrings, TkrLockingSession* aAsking) override {
        GetUserInfoFor(aStrings, dynamic_cast<TkrAbstractSession*>(aAsking));
    }

    // The folder a database open would use (found or created under the engine's folder padlock).
    uint32_t ssOpenFolder(std::u16string_view aAliasType, std::u16string_view aAlias,
                          TkrServerFolder*& aFolder, std::u16string& aAliasName);
    // A database on a known folder: the share rules (10253, unless aIgnoreShare), then the database.
    uint32_t ssDatabaseOpen(TkrServerDatabase*& aDatabase, std::u16string_view aAlias,
                            TkrAbstractTransContext* aTransContext, TkrServerFolder* aFolder,
                            TkrOpenMode aOpenMode, TkrShareMode aShareMode, bool aIgnoreShare,
                            uint32_t aTimeout);
    // The session's passwords, then aPassword; extenders may add more (eaBuildPasswords).
    std::vector<std::u16string> ssBuildPasswords(std::u16string_view aAlias, std::u16string_view aTableName,
                                                 std::u16string_view aPassword);
    // Marks the session failed for good.
    void Kick() { Failed(true); }
    // The counts of the session's statements, which the engine sums (only the thread inside the session
    // moves them).
    TkrStatementCounts& ssStatementCounts() noexcept { return ssCounts; }

  protected:
    ~TkrServerSession() override;

  private:
    // The frame of the operations that hand the caller a new object of the session: aBody runs under the
    // session lock, and when the session has died meanwhile (its cleanup frees what aBody made) the
    // answer is 9990 and aObject nullptr.
    template <class T, class Body>
    uint32_t ssLockedCreate(T*& aObject, Body&& aBody);
    uint32_t ssPasswordAdd(std::u16string_view aPassword);
    uint32_t ssPasswordRemove(std::u16string_view aPassword);
    // The frame of the alias operations (name check, deadline, handler, notifications).
    template <class Body>
    uint32_t ssAliasOperation(std::u16string_view aOperation, std::u16string_view aAlias, bool aForAdd,
                              TkrEngineAction aAction, TkrNotifyArgs aArgs, Body&& aBody);
    uint32_t ssCheckAliasFolder(std::u16string_view aPath);
    // After an alias is added, deleted or modified: the alias handler's broadcast.
    void ssAliasesChanged(TkrEngineAction aAction, TkrBaseAliasHandler& aHandler);

    int32_t ssClientVersion;
    TkrStatementCounts ssCounts;
    std::vector<std::u16string> ssPasswords;
    TkrPadlock ssClientDefaultLocalePadlock;
    std::unique_ptr<TkrLocaleDescriptor> ssClientDefaultLocale;
    // Set (release) once ssClientDefaultLocale holds the answer, which never changes afterwards.
    std::atomic<bool> ssClientDefaultLocaleChecked{false};
};

}  // namespace kr
