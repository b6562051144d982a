/*
 * Client requests for aliases, table passwords, databases and class lists are served here under
 * the session lock. Alias calls share the frame ssAliasOperation, which lets extenders veto, calls
 * the engine's alias handler and broadcasts changes. A database open goes through ssOpenFolder,
 * which turns an alias or path into the engine's shared folder, then ssDatabaseOpen, which applies
 * the share rules and creates the database. Calls that hand out a new object pass through
 * ssLockedCreate, which withdraws it if the session has died. The session keeps passwords and the
 * cached locale; the engine supplies folders and alias handler.
 */
#include "engine/server/server_session.h"

#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/dictionary/validation_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/identifiers.h"
#include "engine/foundation/lists.h"
#include "engine/server/alias_handler.h"
#include "engine/server/name_rules.h"
#include "engine/server/server_database.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_folder.h"
#include "engine/server/server_transaction.h"
#include "engine/server/session_origin.h"
#include "engine/storage/block_encryption.h"
#include "engine/storage/deadline.h"
#include "engine/storage/record_engine.h"
#include "engine/storage/storage_engine_registry.h"
#include "platform/format.h"
#include "platform/string_list.h"

namespace kr {

namespace {

// The sub-engines are registered before the names are read; a null registry adds no names and is
// not an error.
void AddSubEngineNames(const TkrSubEngineRegistry* aRegistry, os::StringList& aList) {
    krRegisterStorageSubEngines();
    if (aRegistry == nullptr) return;
    for (const std::u16string& name : aRegistry->Names()) aList.Add(name);
}

void AddDescriptorNames(const TkrDescriptorClass& aFamily, os::StringList& aList) {
    for (const auto& entry : aFamily.GetList().GetRegistered(true)) aList.Add(entry.first);
}

// Sets the message, for example "AliasAdd requires an AliasHandler", and returns the code, so that
// a caller can return the call directly.
uint32_t NeedsAliasHandler(std::u16string_view aWhat) {
    return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED,
                                          std::u16string(aWhat) + u" requires an AliasHandler");
}

}  // namespace

TkrServerSession::TkrServerSession(TkrServerEngine* aServerEngine, uint32_t aTimeout,
                                   std::u16string_view aUserName, std::u16string_view aPassword,
                                   std::u16string_view aConnectedFrom, int32_t aClientVersion)
    : TkrAbstractSession(aServerEngine, aTimeout, aUserName, aPassword, aConnectedFrom),
      ssClientVersion(aClientVersion) {
    // The engine gets ssCounts itself to sum over its sessions, so the destructor must unlink it
    // before the member goes away.
    if (aServerEngine != nullptr) aServerEngine->seLinkStatementCounts(ssCounts);
}

TkrServerSession::~TkrServerSession() {
    // Runs in the destructor body, while ssCounts still exists; members are destroyed only after
    // it.
    if (TkrServerEngine* engine = Engine()) engine->seUnlinkStatementCounts(ssCounts);
}

TkrServerEngine* TkrServerSession::Engine() const noexcept {
    return static_cast<TkrServerEngine*>(ServerEngine());
}

bool TkrServerSession::ssIsAdministrator() { return IsAdministrator(); }

// There are two ways to be trusted: a session of this host on an engine without a security
// monitor, or an administrator. Without a monitor a remote session still falls through to the
// administrator check. The value of started is deliberately not looked at.
bool TkrServerSession::ssIsTrusted() {
    bool started = false;
    // A monitor that is attached but stopped still counts: its sessions are not left unchecked.
    if (Engine()->bseSecurityMonitor(started) == nullptr && krIsLocalSession(this)) return true;
    return ssIsAdministrator();
}

// Frame of the alias operations. The name is checked before the lock is taken; then, inside it,
// come the handler check, the notification that may veto, aBody, and the notification of success.
// A non-zero code from any step skips the later ones, except the broadcast, which follows as soon
// as a handler exists.
template <class Body>
uint32_t TkrServerSession::ssAliasOperation(std::u16string_view aOperation, std::u16string_view aAlias,
                                            bool aForAdd, TkrEngineAction aAction, TkrNotifyArgs aArgs,
                                            Body&& aBody) {
    // Listing has no alias to check, so its empty name must not reach the name rules.
    if (aOperation != u"AliasGetList") {
        if (const uint32_t code = krCheckValidAliasName(aAlias, !aForAdd)) return code;
    }
    return atoLocked([&]() -> uint32_t {
        krSetThreadDeadline(Timeout());
        TkrBaseAliasHandler* handler = Engine()->AliasHandler();
        if (handler == nullptr) return NeedsAliasHandler(aOperation);
        uint32_t result = 0;
        try {
            // A non-zero answer from an extender is a veto and becomes the result of the whole
            // operation. The second notification, after success, can no longer change the result.
            result = NotifyExtenders(aAction, true, aArgs);
            if (result == 0) result = aBody(*handler);
            if (result == 0) NotifyExtenders(aAction, false, aArgs);
        } catch (...) {
            // The broadcast must also go out when aBody or an extender throws, because the handler
            // may already have changed its list by then.
            ssAliasesChanged(aAction, *handler);
            throw;
        }
        ssAliasesChanged(aAction, *handler);
        return result;
    });
}

void TkrServerSession::ssAliasesChanged(TkrEngineAction aAction, TkrBaseAliasHandler& aHandler) {
    // Only these three actions can change where an alias leads; reading the list or a path
    // broadcasts nothing.
    if (aAction != eaAliasAdd && aAction != eaAliasDelete && aAction != eaAliasModify) return;
    // Whatever the outcome: the components that hold alias paths look again. Sessions, databases and
    // cursors are neither told nor followed.
    static constexpr std::u16string_view kIgnored[] = {u"TkrSession", u"TkrDatabase", u"TkrCursor"};
    aHandler.krcNotifyBroadcast(krn_AliasesChanged, nullptr, kIgnored);
}

TkrLocaleDescriptor* TkrServerSession::asGetClientDefaultLocale() {
    // Read once: every statement execution asks, without the lock once the answer stands.
    if (ssClientDefaultLocaleChecked.load(std::memory_order_acquire)) return ssClientDefaultLocale.get();
    std::lock_guard guard(ssClientDefaultLocalePadlock);
    // Second look under the padlock: of two threads that both missed the first test, the later one
    // finds the answer here and does not replace a descriptor already handed out. Relaxed is
    // enough, since the padlock orders the accesses.
    if (ssClientDefaultLocaleChecked.load(std::memory_order_relaxed)) return ssClientDefaultLocale.get();
    std::u16string value;
    int64_t number = 0;
    // The option is text and must be a whole number from 1 to UINT32_MAX. "1031" gives a
    // descriptor with locale 1031; "0", "-5", "4294967296" or "abc" leave the pointer null.
    if (OptionGetEffective(u"SQL_DEFAULT_LOCALE", value) == 0 && os::TryStrToInt64(value, number) &&
        number > 0 && number <= UINT32_MAX) {
        auto locale = std::make_unique<TkrLocaleDescriptor>(nullptr);
        locale->SetIsDefaultStringLiteralLocale(true);
        locale->SetLocale(static_cast<uint32_t>(number));
        ssClientDefaultLocale = std::move(locale);
    }
    // Set last, and also when no locale was found, so that an unset option is not looked up again.
    // A later change of the option has no effect on this session.
    ssClientDefaultLocaleChecked.store(true, std::memory_order_release);
    return ssClientDefaultLocale.get();
}

// Only the code matters here; the resolved path is thrown away. An empty path passes unchecked and
// is left to the alias handler.
uint32_t TkrServerSession::ssCheckAliasFolder(std::u16string_view aPath) {
    // The alias is opened later wherever it points: its folder is checked now, created or not.
    if (aPath.empty()) return 0;
    const bool trusted = ssIsTrusted();
    std::u16string resolved;
    return Engine()->seResolveFolderPath(aPath, trusted, trusted, false, resolved);
}

uint32_t TkrServerSession::AliasAdd(std::u16string_view aAlias, std::u16string_view aPath, bool aEnforce) {
    const TkrNotifyArg args[] = {aAlias, aPath, aEnforce};
    const uint32_t result =
        ssAliasOperation(u"AliasAdd", aAlias, true, eaAliasAdd, args, [&](TkrBaseAliasHandler& h) {
            // Runs within the frame, so an extender's veto comes before the folder check, and the
            // handler is not called for a refused folder.
            if (const uint32_t code = ssCheckAliasFolder(aPath)) return code;
            return h.Add(aAlias, aPath, aEnforce);
        });
    return result;
}

uint32_t TkrServerSession::AliasDelete(std::u16string_view aAlias) {
    const TkrNotifyArg args[] = {aAlias};
    return ssAliasOperation(u"AliasDelete", aAlias, false, eaAliasDelete, args,
                            [&](TkrBaseAliasHandler& h) { return h.Delete(aAlias); });
}

uint32_t TkrServerSession::AliasModify(std::u16string_view aAlias, std::u16string_view aNewName,
                                       std::u16string_view aNewPath, bool aEnforce) {
    const TkrNotifyArg args[] = {aAlias, aNewName, aNewPath, aEnforce};
    return ssAliasOperation(u"AliasModify", aAlias, false, eaAliasModify, args, [&](TkrBaseAliasHandler& h) {
        // Same check as for AliasAdd: moving an alias must not lead to a folder that adding it
        // would have refused.
        if (const uint32_t code = ssCheckAliasFolder(aNewPath)) return code;
        return h.Modify(aAlias, aNewName, aNewPath, aEnforce);
    });
}

uint32_t TkrServerSession::AliasGetList(TkrList& aList) {
    const TkrNotifyArg args[] = {static_cast<void*>(&aList)};
    return ssAliasOperation(u"AliasGetList", {}, false, eaAliasGetList, args, [&](TkrBaseAliasHandler& h) {
        const uint32_t result = h.GetList(aList);
        // Entries whose alias is not a valid identifier are dropped from the answer. The loop runs
        // from the end because Delete shifts the later entries down: after entry 3 of 5 is
        // deleted, the old entry 4 sits at 3 and has already been checked.
        for (int32_t i = aList.Count() - 1; i >= 0; --i) {
            auto* item = static_cast<TkrAliasDescriptor*>(aList.Items(i));
            if (krCheckValidIdent(item->adAlias, DBIERR_INVALIDALIASNAME, false, false) == 0) continue;
            // Takes the descriptor over before its slot is removed; it is freed at the end of this
            // pass, when the list no longer refers to it.
            std::unique_ptr<TkrAliasDescriptor> owned(item);
            aList.Delete(i);
        }
        return result;
    });
}

uint32_t TkrServerSession::AliasGetPath(std::u16string_view aAlias, std::u16string& aPath) {
    // Cleared before anything can fail, so a bad name, a missing handler or a veto does not leave
    // the caller with an old path.
    aPath.clear();
    // Extenders receive the address of aPath, so the notification after success sees the path that
    // the handler found.
    const TkrNotifyArg args[] = {aAlias, static_cast<void*>(&aPath)};
    return ssAliasOperation(u"AliasGetPath", aAlias, false, eaAliasGetPath, args,
                            [&](TkrBaseAliasHandler& h) { return h.GetPath(aAlias, aPath); });
}

// --- passwords ---

uint32_t TkrServerSession::ssPasswordAdd(std::u16string_view aPassword) {
    if (aPassword.empty()) return DBIERR_INVALIDPARAM;
    // The comparison is exact, so "Key" and "key" are two passwords, while a second "Key" is
    // refused. Keeping duplicates out lets ssPasswordRemove stop at its first match.
    for (const auto& password : ssPasswords) {
        if (password == aPassword) return DBIERR_NAMENOTUNIQUE;
    }
    ssPasswords.emplace_back(aPassword);
    return 0;
}

uint32_t TkrServerSession::ssPasswordRemove(std::u16string_view aPassword) {
    if (aPassword.empty()) return DBIERR_INVALIDPARAM;
    for (auto it = ssPasswords.begin(); it != ssPasswords.end(); ++it) {
        if (*it == aPassword) {
            // erase invalidates the iterator, so the method must return at once. The remaining
            // passwords keep their order.
            ssPasswords.erase(it);
            return 0;
        }
    }
    return DBIERR_OBJNOTFOUND;
}

uint32_t TkrServerSession::PasswordAdd(std::u16string_view aPassword) {
    krSetThreadDeadline(Timeout());
    // The lock is taken here and not in ssPasswordAdd, which therefore relies on its caller to be
    // inside the session.
    return atoLocked([&] { return ssPasswordAdd(aPassword); });
}

uint32_t TkrServerSession::PasswordRemove(std::u16string_view aPassword) {
    krSetThreadDeadline(Timeout());
    return atoLocked([&] { return ssPasswordRemove(aPassword); });
}

uint32_t TkrServerSession::PasswordRemoveAll() {
    krSetThreadDeadline(Timeout());
    return atoLocked([&] {
        ssPasswords.clear();
        // The suffix gives the lambda an unsigned result like that of the other operations.
        return 0u;
    });
}

std::vector<std::u16string> TkrServerSession::ssBuildPasswords(std::u16string_view aAlias,
                                                               std::u16string_view aTableName,
                                                               std::u16string_view aPassword) {
    // Works on a copy, so what extenders add or remove lasts for this one call and leaves the
    // session's own list alone. With "a" and "b" stored and "c" passed, the list starts as a, b,
    // c; passing "a" gives a, b, a. ssPasswords is read without locking here, so the caller must
    // already be inside the session.
    std::vector<std::u16string> passwords = ssPasswords;
    if (!aPassword.empty()) passwords.emplace_back(aPassword);
    const TkrNotifyArg args[] = {aAlias, aTableName, static_cast<void*>(&passwords)};
    NotifyExtenders(eaBuildPasswords, false, args);
    return passwords;
}

// --- folders and databases ---

namespace {

// Announces the action, runs the engine's closing step and announces its success.
template <class Step>
uint32_t CloseInactive(TkrServerSession& aSession, TkrEngineAction aAction, Step&& aStep) {
    return aSession.atoLocked([&]() -> uint32_t {
        krSetThreadDeadline(aSession.Timeout());
        // A veto ends the call before anything is closed. The second notification is sent only if
        // the step returned 0.
        if (const uint32_t veto = aSession.NotifyExtenders(aAction, true)) return veto;
        const uint32_t result = aStep();
        if (result == 0) aSession.NotifyExtenders(aAction, false);
        return result;
    });
}

}  // namespace

uint32_t TkrServerSession::CloseInactiveFolders() {
    return CloseInactive(*this, eaCloseInactiveFolders,
                         [this] { return Engine()->seCloseInactiveFolders(); });
}

uint32_t TkrServerSession::CloseInactiveTables() {
    return CloseInactive(*this, eaCloseInactiveTables, [this] { return Engine()->seCloseInactiveTables(); });
}

// Produces the shared folder object for an alias or a path. aAliasName is filled only for "Name"
// and stays empty for "Path". Each refusal returns with aFolder still null.
uint32_t TkrServerSession::ssOpenFolder(std::u16string_view aAliasType, std::u16string_view aAlias,
                                        TkrServerFolder*& aFolder, std::u16string& aAliasName) {
    aFolder = nullptr;
    aAliasName.clear();
    std::u16string path;
    bool byPath = false;
    // The type is compared without regard to case, so "name" and "NAME" work too.
    if (os::CaseFoldCompare(aAliasType, u"Name") == 0) {
        if (const uint32_t code = krCheckValidAliasName(aAlias, true)) return code;
        TkrBaseAliasHandler* handler = Engine()->AliasHandler();
        if (handler == nullptr) return NeedsAliasHandler(u"AliasType = 'Name'");
        if (const uint32_t code = handler->GetPath(aAlias, path)) return code;
        aAliasName = aAlias;
    } else if (os::CaseFoldCompare(aAliasType, u"Path") == 0) {
        path = aAlias;
        byPath = true;
    } else {
        return EkrBaseException::krSetMessage(
            DBIERR_NOTSUPPORTED, u"AliasType '" + std::u16string(aAliasType) + u"' not supported");
    }
    // An alias comes from the configuration or was checked when it was added; a path is the client's
    // own and must stay inside the roots. The system folder is the trusted sessions' only.
    const bool trusted = ssIsTrusted();
    std::u16string resolved;
    if (const uint32_t code =
            Engine()->seResolveFolderPath(path, !byPath || trusted, trusted, true, resolved))
        return code;
    // Finding and creating form one step under this padlock; otherwise two sessions could each
    // create a folder object for the same path, and the share rules would not see each other's
    // databases. DatabaseOpen arrives with the padlock already held, so it must let its owner lock
    // it again.
    std::lock_guard guard(Engine()->seFoldersPadlock);
    aFolder = Engine()->seFindFolder(resolved);
    if (aFolder == nullptr) aFolder = krNewServerObject<TkrServerFolder>(Engine(), resolved);
    return 0;
}

template <class T, class Body>
uint32_t TkrServerSession::ssLockedCreate(T*& aObject, Body&& aBody) {
    // The frame touches nothing of the session after the body: the last thread out may have freed it.
    Ref<IkrSimpleLock> lock = atoLock;
    uint32_t result = atoLocked(aBody);
    // aBody may have set aObject before it failed; the caller must never see an object together
    // with an error code.
    if (result != 0) aObject = nullptr;
    // Asks the lock and not the session, because the local reference keeps the lock alive even if
    // the session is gone.
    if (result == 0 && lock && lock->IsFailedPermanent()) {
        // The session died during the call: its cleanup frees (or has freed) what the body made.
        aObject = nullptr;
        result = EkrBaseException::krSetMessage(DBIERR_INVALIDHNDL,
                                                u"This session has been marked as permanently failed");
    }
    return result;
}

uint32_t TkrServerSession::DatabaseOpen(TkrAbstractDatabase*& aDatabase, std::u16string_view aAliasType,
                                        std::u16string_view aAlias, TkrAbstractTransContext* aTransContext,
                                        TkrOpenMode aOpenMode, TkrShareMode aShareMode, uint32_t aTimeout) {
    aDatabase = nullptr;
    // Locks are taken in the order session lock, folders padlock, databases padlock of the folder.
    // Code that needs several of them must keep this order to avoid a deadlock.
    return ssLockedCreate(aDatabase, [&]() -> uint32_t {
        krSetThreadDeadline(Timeout());
        // The folder stays in the list (the cleanup cannot take it) until the database is registered.
        std::lock_guard guard(Engine()->seFoldersPadlock);
        TkrServerFolder* folder = nullptr;
        std::u16string aliasName;
        if (const uint32_t code = ssOpenFolder(aAliasType, aAlias, folder, aliasName)) return code;
        TkrServerDatabase* database = nullptr;
        const uint32_t result = ssDatabaseOpen(database, aliasName, aTransContext, folder, aOpenMode,
                                               aShareMode, false, aTimeout);
        aDatabase = database;
        return result;
    });
}

uint32_t TkrServerSession::ssDatabaseOpen(TkrServerDatabase*& aDatabase, std::u16string_view aAlias,
                                          TkrAbstractTransContext* aTransContext, TkrServerFolder* aFolder,
                                          TkrOpenMode aOpenMode, TkrShareMode aShareMode, bool aIgnoreShare,
                                          uint32_t aTimeout) {
    aDatabase = nullptr;
    // A read-only folder overrides the wish of the caller: omReadWrite becomes omReadOnly there.
    // Elsewhere omWriteOnly is widened to omReadWrite. The share rules below use this effective
    // mode and not aOpenMode.
    const TkrOpenMode openMode = aFolder->ReadOnly()        ? omReadOnly
                                 : aOpenMode == omWriteOnly ? omReadWrite
                                                            : aOpenMode;
    // Held from the share check until the new database exists, so two opens cannot both find the
    // folder free and then both get in.
    std::lock_guard guard(aFolder->DatabasesPadlock());
    if (!aIgnoreShare) {
        bool conflict = false;
        bool first = true;
        aFolder->sfForEachDatabase([&](TkrAbstractServerObject* aOther) {
            auto* other = static_cast<TkrServerDatabase*>(aOther);
            // Only the first database visited is tested, since an exclusive open passes these
            // rules only in a folder without databases.
            if (first && other->ShareMode() == smExclusive) conflict = true;
            first = false;
            // An exclusive request fails on any database found, including one that this same
            // session opened.
            if (aShareMode == smExclusive) conflict = true;
            // A database opened for shared reading admits no other writer, and a writer in the folder
            // admits no shared reader that writes.
            if (other->ShareMode() == smShareRead && openMode != omReadOnly) conflict = true;
            // Looks only at the requested share mode: smShareRead is refused beside an omReadWrite
            // database even if the new one would be omReadOnly.
            if (aShareMode == smShareRead && other->OpenMode() != omReadOnly) conflict = true;
        });
        if (conflict) {
            aFolder->sfCheckInactive();
            return DBIERR_NEEDEXCLACCESS;
        }
    }
    // The cast gives null for a null context and also for one of another class; the database is
    // then created with a null context.
    auto* context = dynamic_cast<TkrServerTransContext*>(aTransContext);
    aDatabase =
        krNewServerObject<TkrServerDatabase>(this, context, aAlias, aFolder, aTimeout, openMode, aShareMode);
    return 0;
}

uint32_t TkrServerSession::TransContextCreate(TkrAbstractTransContext*& aTransContext, uint32_t aTimeout) {
    aTransContext = nullptr;
    return ssLockedCreate(aTransContext, [&]() -> uint32_t {
        aTransContext = krNewServerObject<TkrServerTransContext>(this, aTimeout);
        return 0;
    });
}

uint32_t TkrServerSession::GetRegisteredClassList(TkrClassListType aClassListType, os::StringList& aList) {
    return atoLocked([&]() -> uint32_t {
        os::StringList::UpdateScope update(aList);
        // Cleared before the extenders are asked, so a veto or an unsupported list type leaves an
        // empty list and not the caller's old entries.
        aList.Clear();
        const TkrNotifyArg args[] = {int32_t{aClassListType}, static_cast<os::Persistent*>(&aList)};
        if (const uint32_t veto = NotifyExtenders(eaGetRegisteredClassList, true, args)) return veto;
        switch (aClassListType) {
            case setEncryptionEngines:
                for (const auto& name : TkrBaseEncryptionEngine::GetRegisteredEngines(false)) {
                    if (!name.empty()) aList.Add(name);
                }
                break;
            case setAutoIncEngines:
                AddSubEngineNames(TkrBaseAutoIncEngine::GetList(), aList);
                break;
            case setRecordDescriptors:
                AddSubEngineNames(TkrBaseRecordEngine::GetList(), aList);
                break;
            case setBlobEngines:
                AddDescriptorNames(TkrBaseBlobDescriptor::ClassInfo, aList);
                break;
            case setDefaultDescriptors:
                AddDescriptorNames(TkrBaseDefaultValueDescriptor::ClassInfo, aList);
                break;
            case setValidationDescriptors:
                AddDescriptorNames(TkrBaseFieldValidationDescriptor::ClassInfo, aList);
                break;
            default:
                // Index engines and referential-integrity actions are not listed.
                return DBIERR_OBJNOTFOUND;
        }
        NotifyExtenders(eaGetRegisteredClassList, false, args);
        return 0;
    });
}

}  // namespace kr
