#pragma once
// The security monitor: users, their passwords and rights, for the local server engine.
//
// Users live in the system table "$SERVER$Users" of the system database (with the nested table
// "TablePasswords" of per-user table passwords). No password or key is stored in the clear: each user has
// a 64-byte random user key, sealed with the user's password ("UserUserKey") and with the administrator
// key ("AdminUserKey"); administrators hold the administrator key sealed with their user key
// ("UserAdminKey"). New values are sealed with the preferred key wrap (AES-256-GCM with PBKDF2); values of
// an older key wrap still open and are sealed anew whenever their record is written.
//
// For every new session the monitor attaches a session security extender, which logs the session in and
// checks its rights on every engine action (security_extenders.h). While a security monitor is attached to
// an engine but not started, the engine refuses new sessions (10036); stopping the monitor ends the
// sessions it checked.
//
// The three built-in accounts "Administrator", "Client_Authentication" and "Client_Reader" always exist.
// Their passwords are the settings InitialAdminPassword, ClientAuthenticationPassword and
// ClientReaderPassword; the values are never logged, shown in statistics or put in exception texts.
// While such an account still has the password the design gives it (the settings' defaults), a session
// logs in as it only from a local origin (a loopback address or a transport of this host); each start
// names those accounts in the log. Setting a password lifts the limit: the administrator's through the
// users' operations, the clients' through their settings, which a start gives to an account that still
// has the design's password.
//
// Users that old configurations kept in the component's settings ("User_Count", "User_<n>") are imported
// into the users table at the first start and then removed from the configuration at its next save.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/foundation/cipher_helpers.h"
#include "engine/foundation/thread_safe_stack.h"
#include "engine/server/engine_extenders.h"
#include "engine/server/engine_interface.h"
#include "platform/guid.h"
#include "platform/variant.h"

namespace kr {

class TkrDataDictionary;
class TkrDatabaseWrapper;
class TkrSecurityMonitor;
class TkrReader;
class TkrWriter;

KR_DECLARE_EXCEPTION(EkrSecurityMonitorException, EkrAbstractSecurityMonitorException);
KR_DECLARE_EXCEPTION(EkrSecurityException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrSecurityTokenContainerException, EkrSecurityException);

inline constexpr std::u16string_view krUsersTableName = u"$SERVER$Users";
inline constexpr std::u16string_view krTablePasswordsTableName = u"$SERVER$Users:TablePasswords";
inline constexpr std::u16string_view krAdministratorUser = u"Administrator";
inline constexpr std::u16string_view krClientAuthenticationUser = u"Client_Authentication";
inline constexpr std::u16string_view krClientReaderUser = u"Client_Reader";
// Stands for every alias or every table in "TablePasswords".
inline constexpr std::u16string_view krAllNames = u"$ALL$";
// Characters of a user name ("UserName" holds no more).
inline constexpr size_t krMaxUserNameLength = 128;
// Bytes of a user key and of the administrator key.
inline constexpr uint32_t krUserKeyLength = 64;

// User names compare without regard to case for the letters A to Z.
bool krSameUserName(std::u16string_view a, std::u16string_view b) noexcept;
// Whether aPassword is the design's password of the built-in account aUserName.
bool krIsBuiltInDefaultPassword(std::u16string_view aUserName, std::u16string_view aPassword) noexcept;

// The shared dictionary of "$SERVER$Users" (built once per process, read-only afterwards).
const TkrDataDictionary& krBuildUsersDictionary();

// --- Legacy user entries ---

enum TkrSecurityToken : uint8_t { stAdmin, stRead, stWrite };
using TkrSecurityTokens = uint8_t;  // bit n = token n

class IkrSecurityTokenContainer : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{9B0D58C2-3E71-4A6F-8C25-47F1D0E6A913}");
    virtual bool CheckPassword(std::u16string_view aPassword) = 0;
    virtual bool HasToken(TkrSecurityToken aToken) = 0;
    virtual os::Guid GetSID() = 0;
    virtual std::u16string GetUserName() = 0;

  protected:
    ~IkrSecurityTokenContainer() = default;
};

// One user entry of an old configuration. The password is wiped when the entry goes.
class TkrSecurityTokenContainer : public TkrInterfacedObject, public IkrSecurityTokenContainer {
  public:
    // Kept alive (Free ends it); a new SID.
    TkrSecurityTokenContainer(std::u16string_view aUserName, std::u16string_view aPassword,
                              TkrSecurityTokens aTokens);
    // Reads the stream form: integer 1, 16 raw bytes SID, user name, password, list of token names (unknown
    // names skipped). Another version raises EkrSecurityTokenContainerException 15498.
    static Ref<TkrSecurityTokenContainer> CreateFromReader(TkrReader& aReader);
    void SaveToWriter(TkrWriter& aWriter) const;

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    bool CheckPassword(std::u16string_view aPassword) override;
    bool HasToken(TkrSecurityToken aToken) override;
    os::Guid GetSID() override { return stcSID; }
    std::u16string GetUserName() override { return stcUserName; }
    const std::u16string& Password() const noexcept { return stcPassword; }
    TkrSecurityTokens Tokens() const noexcept { return stcTokens; }

  protected:
    ~TkrSecurityTokenContainer() override;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;

  private:
    os::Guid stcSID{};
    std::u16string stcUserName;
    std::u16string stcPassword;
    TkrSecurityTokens stcTokens = 0;
};

// --- The users tables of one system database ---

// One open system database with cursors on the users table and on its table passwords. One owner at a
// time (a logged-in user, or the start code). Besides the cursors it offers the record steps every user
// operation is made of.
class TkrSecurityConfigAccessContainer : public TkrObject {
  public:
    // Opens the system database through aMonitor's opener and both cursors. With aFirst, a users table
    // of an older dictionary is restructured and a missing one is built.
    TkrSecurityConfigAccessContainer(TkrSecurityMonitor& aMonitor, bool aFirst);
    ~TkrSecurityConfigAccessContainer() override;

    TkrAbstractCursor* Users() const noexcept { return scacUsers; }
    TkrAbstractCursor* TablePasswords() const noexcept { return scacTablePasswords; }
    TkrAbstractDatabase* Database() const noexcept;

    // Field numbers of the users table ("RecRev" .. "WriteAccess") and of "TablePasswords".
    enum : int32_t {
        fUserID = 1,
        fUserName,
        fUserUserKey,
        fAdminUserKey,
        fUserAdminKey,
        fDisabled,
        fRead,
        fWrite
    };
    enum : int32_t { fTpUserID = 1, fTpAlias, fTpTable, fTpPassword };

  private:
    void scacOpenTables(bool aFirst);
    void scacCloseTables() noexcept;
    uint32_t scacRestructureUsers(TkrDataDictionary& aCurrent);

    TkrSecurityMonitor& scacMonitor;
    std::unique_ptr<TkrDatabaseWrapper> scacSystemDatabase;
    TkrAbstractCursor* scacUsers = nullptr;
    TkrAbstractCursor* scacTablePasswords = nullptr;
};

// A record buffer of a cursor, freed with its scope.
class TkrRecordBuffer {
  public:
    explicit TkrRecordBuffer(TkrAbstractCursor* aCursor)
        : fCursor(aCursor), fData(aCursor->RecordBufferAlloc()) {}
    ~TkrRecordBuffer() { fCursor->RecordBufferFree(fData); }
    TkrRecordBuffer(const TkrRecordBuffer&) = delete;
    TkrRecordBuffer& operator=(const TkrRecordBuffer&) = delete;

    PkrByteArray Data() const noexcept { return fData; }
    void Clear() { fCursor->RecordBufferClear(fData); }
    os::Variant Get(int32_t aField) const { return fCursor->GetFieldAsVariantSelf(fData, aField); }
    void Set(int32_t aField, const os::Variant& aValue) {
        fCursor->SetFieldAsVariantSelf(fData, aField, aValue);
    }
    std::u16string GetText(int32_t aField) const;
    // Null counts as false.
    bool GetBool(int32_t aField) const;

  private:
    TkrAbstractCursor* fCursor;
    PkrByteArray fData;
};

// Runs aBody in a transaction of aCursor's database (not fail-safe, no snapshot); commits when it answers
// 0, rolls back otherwise and when it raises (the exception passes on). A non-zero answer raises
// EkrSecurityMonitorException with that code.
void krSecurityTransaction(const TkrComponent* aMonitor, TkrAbstractCursor* aCursor,
                           const std::function<uint32_t()>& aBody);

// --- The monitor ---

class TkrSecurityMonitor : public TkrAbstractSecurityMonitor {
    KR_OS_CLASS(TkrSecurityMonitor, TkrAbstractSecurityMonitor)

  public:
    // Opens the system database that holds the users tables; false when none can be opened.
    using TkrSystemDatabaseOpener = std::function<bool(std::unique_ptr<TkrDatabaseWrapper>&)>;

    explicit TkrSecurityMonitor(os::Component* aOwner);
    ~TkrSecurityMonitor() override;
    void BeforeDestruction() override;

    const TkrComponentExceptionClass& krcExceptionClass() const override {
        return krComponentExceptionClassOf<EkrSecurityMonitorException>();
    }

    // -1 or 0: no limit.
    int32_t MaxSessionCount() const noexcept { return smMaxSessionCount.load(); }
    void SetMaxSessionCount(int32_t aValue) noexcept { smMaxSessionCount.store(aValue); }
    bool AlwaysLoginAdmins() const noexcept { return smAlwaysLoginAdmins; }
    void SetAlwaysLoginAdmins(bool aValue) noexcept { smAlwaysLoginAdmins = aValue; }

    // The password settings (changed only while the monitor is inactive). Callers wipe what they read.
    std::u16string InitialAdminPassword() const;
    std::u16string ClientAuthenticationPassword() const;
    std::u16string ClientReaderPassword() const;
    void SetInitialAdminPassword(std::u16string_view aValue);
    void SetClientAuthenticationPassword(std::u16string_view aValue);
    void SetClientReaderPassword(std::u16string_view aValue);

    // The system database to use (default: krOpenSystemDatabase); changed only while inactive.
    void SetSystemDatabaseOpener(TkrSystemDatabaseOpener aOpener);
    // How new values are sealed; a lower key-derivation cost serves tests only.
    const TkrSealOptions& SealOptions() const noexcept { return smSealOptions; }
    void SetSealOptions(const TkrSealOptions& aOptions);
    // The key wrap that seals new values of the users tables.
    TkrBaseCipherClass CipherClass() const noexcept { return smCipherClass; }

    // --- Security monitor ---
    bool IsAdmin(const std::u16string& aUserName, const std::u16string& aPassword) override;
    bool IsUser(const std::u16string& aUserName, const std::u16string& aPassword) override;
    bool HasUsers() override { return true; }
    bool HasAdmins() override { return true; }
    // Requires the monitor to be started; always answers an object (GetIsUser false for a failed login).
    Ref<IkrLoggedInUser31000> LogIn(const std::u16string& aUserName,
                                    const std::u16string& aPassword) override;
    // A login of aUserName through the administrator key (for ModifyUser).
    Ref<IkrLoggedInUser31000> smLogInForModify(std::u16string_view aUserName,
                                               const std::vector<uint8_t>& aAdminKey);
    void ExtendableObjectCreated(TkrExtendableServerObject* aExtendableObject) override;

    // The pool of config-access containers.
    std::unique_ptr<TkrSecurityConfigAccessContainer> smAcquireConfigAccess(bool aFirst);
    void smReleaseConfigAccess(std::unique_ptr<TkrSecurityConfigAccessContainer> aContainer);
    bool smOpenSystemDatabase(std::unique_ptr<TkrDatabaseWrapper>& aDatabase);

    // The session limit: a session's place is reserved atomically when it is created (aLimited: the limit
    // applies to it) and given back when it goes, so that two sessions racing for the last place never
    // both get it. False when the limit is reached.
    bool smReserveSessionPlace(bool aLimited);
    void smReleaseSessionPlace() noexcept { smSessionPlaces.fetch_sub(1); }
    int32_t SessionPlaces() const noexcept { return smSessionPlaces.load(); }

    // A user key sealed as a user's is, under a password nobody knows: refused logins open it in vain.
    const os::Variant& smDecoyKey();

    // The sessions whose security this monitor checks (their session extenders report in and out).
    void smSessionChecked(TkrAbstractSession* aSession, bool aChecked);

    // Legacy entries read by LoadConfig and not yet imported.
    int32_t LegacyUserCount() const noexcept { return static_cast<int32_t>(smUserList.size()); }

    // --- Component ---
    void GetConfigSettings(TkrBaseSettings& aSettings) override;
    void LoadConfig(TkrBaseComponentConfiguration& aConfig) override;
    void SaveConfig(TkrBaseComponentConfiguration& aConfig) override;
    bool scShouldFollowTransition(TkrStateComponent* aSender, bool aBefore, TkrStateTransition aTransition,
                                  TkrState aNewState) override;

  protected:
    void scStarting() override;
    // Imports legacy users and adds missing internal users; then ends the engine's sessions that carry no
    // security of this monitor (opened before it was attached).
    void scStarted() override;
    // Ends the sessions whose security this monitor checked, then the inherited stop.
    void scStopping() override;

  private:
    bool smEnsureAdministrator(TkrSecurityConfigAccessContainer& aContainer);
    void smImportUsers();
    void smEnsureInternalUsers();
    // Gives the client accounts still on their design passwords the settings' ones, and logs a warning
    // for each built-in account still on its design password. aOnDesign holds, for "Administrator",
    // "Client_Authentication" and "Client_Reader" in that order, what this start already knows (from a
    // login it made or an account it created with a known password), empty where only a login with the
    // design password can tell: the slow derivation of a passphrase login is most of a start, so no stored
    // secret is opened twice with one passphrase.
    void smCheckDefaultPasswords(std::array<std::optional<bool>, 3> aOnDesign);
    void smClearUserList() noexcept;
    void smFreePool() noexcept;

    TkrThreadSafeStack smConfigAccessContainers;
    TkrBaseCipherClass smCipherClass = nullptr;
    // Legacy entries, sorted by name (case ignored), no duplicates.
    std::vector<Ref<TkrSecurityTokenContainer>> smUserList;
    // Legacy entries seen in the configuration: removed from it at the next save once handled.
    int32_t smLegacyStored = 0;
    bool smLegacyHandled = false;
    bool smNewAdminCreated = false;
    std::atomic<int32_t> smMaxSessionCount{-1};
    std::atomic<int32_t> smSessionPlaces{0};
    std::mutex smSessionsLock;
    std::unordered_set<TkrAbstractSession*> smSessions;
    bool smAlwaysLoginAdmins = false;
    TkrSealOptions smSealOptions;
    TkrSystemDatabaseOpener smOpener;
    std::once_flag smDecoyOnce;
    os::Variant smDecoy;
    mutable std::mutex smPasswordsLock;
    std::u16string smInitialAdminPassword;
    std::u16string smClientAuthenticationPassword;
    std::u16string smClientReaderPassword;
};

}  // namespace kr
