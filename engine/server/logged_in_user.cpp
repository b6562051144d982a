#include "engine/server/logged_in_user.h"

#include "engine/foundation/errors.h"
#include "engine/foundation/identifiers.h"
#include "engine/foundation/secure_wipe.h"
#include "platform/format.h"

namespace kr {

namespace {

using C = TkrSecurityConfigAccessContainer;

bool IsClientAuthentication(std::u16string_view aName) noexcept {
    return krSameUserName(aName, krClientAuthenticationUser);
}
bool IsClientReader(std::u16string_view aName) noexcept { return krSameUserName(aName, krClientReaderUser); }
bool IsAdministrator(std::u16string_view aName) noexcept {
    return krSameUserName(aName, krAdministratorUser);
}
// The built-in accounts an operation refuses.
enum : uint8_t { kAdministrator = 1, kClientAuthentication = 2, kClientReader = 4, kInternalClients = 6 };

uint8_t BuiltInAccount(std::u16string_view aName) noexcept {
    return krSameUserName(aName, krAdministratorUser)          ? kAdministrator
           : krSameUserName(aName, krClientAuthenticationUser) ? kClientAuthentication
           : krSameUserName(aName, krClientReaderUser)         ? kClientReader
                                                               : 0;
}

bool IsInternalClient(std::u16string_view aName) noexcept {
    return IsClientAuthentication(aName) || IsClientReader(aName);
}

[[noreturn]] void Refuse(const TkrComponent* aMonitor, uint32_t aCode, std::u16string_view aFormat,
                         std::u16string_view aName = {}) {
    throw EkrSecurityMonitorException(aMonitor, aCode, aFormat, {os::FormatArg(std::u16string(aName))});
}

// An alias or table name of a table password: the identifier check (9986), empty allowed, "$" refused.
void CheckName(const TkrComponent* aMonitor, std::u16string_view aName) {
    if (const uint32_t code = krCheckValidIdent(aName, DBIERR_INVALIDPARAM, true, false))
        throw EkrSecurityMonitorException(aMonitor, code);
}

// 10068 when aName is one of aAccounts; the message names "Administrator" as such and the others as given
// (aAdminFormat, when given, is the administrator's own wording).
void Protect(const TkrComponent* aMonitor, std::u16string_view aName, uint8_t aAccounts,
             std::u16string_view aFormat, std::u16string_view aAdminFormat = {}) {
    const uint8_t account = BuiltInAccount(aName);
    if ((account & aAccounts) == 0) return;
    if (account == kAdministrator)
        Refuse(aMonitor, DBIERR_INVALIDNAME, aAdminFormat.empty() ? aFormat : aAdminFormat,
               krAdministratorUser);
    Refuse(aMonitor, DBIERR_INVALIDNAME, aFormat, aName);
}

std::u16string StoredName(std::u16string_view aName) {
    return aName.empty() ? std::u16string(krAllNames) : std::u16string(aName);
}

void CheckPassword(const TkrComponent* aMonitor, std::u16string_view aPassword,
                   std::u16string_view aMessage) {
    if (aPassword.empty()) throw EkrSecurityMonitorException(aMonitor, DBIERR_INVALIDPARAM, aMessage);
}

std::u16string Text(std::u16string_view aValue) { return std::u16string(aValue); }

}  // namespace

TkrLoggedInUser::TkrLoggedInUser(TkrSecurityMonitor& aMonitor, std::u16string_view aUserName,
                                 std::u16string_view aPassword, const std::vector<uint8_t>& aAdminKey)
    : TkrInterfacedObject(false), liuMonitor(&aMonitor), liuUserName(aUserName), liuForAdminKey(aAdminKey) {
    liuConfigAccess = aMonitor.smAcquireConfigAccess(false);
    liuLogIn(aPassword);
}

TkrLoggedInUser::~TkrLoggedInUser() {
    krSecureWipe(liuUserKey);
    krSecureWipe(liuAdminKey);
    krSecureWipe(liuForAdminKey);
    if (liuMonitor != nullptr && liuConfigAccess)
        liuMonitor->smReleaseConfigAccess(std::move(liuConfigAccess));
    liuMonitor = nullptr;
}

IInterface* TkrLoggedInUser::ioFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrLoggedInUser31000::IID) return static_cast<IkrLoggedInUser31000*>(this);
    if (aIID == IkrLoggedInUserInternal::IID) return static_cast<IkrLoggedInUserInternal*>(this);
    if (aIID == IkrLoggedInAdministrator31000::IID)
        return GetIsAdmin() ? static_cast<IkrLoggedInAdministrator31000*>(this) : nullptr;
    if (aIID == IkrModifyUser31000::IID)
        return !liuForAdminKey.empty() ? static_cast<IkrModifyUser31000*>(this) : nullptr;
    if (aIID == IInterface::IID) return static_cast<IkrLoggedInUser31000*>(this);
    return TkrInterfacedObject::ioFindInterface(aIID);
}

TkrAbstractCursor* TkrLoggedInUser::Users() const { return liuConfigAccess->Users(); }
TkrAbstractCursor* TkrLoggedInUser::TablePasswords() const { return liuConfigAccess->TablePasswords(); }

uint32_t TkrLoggedInUser::liuFindUser(std::u16string_view aUserName, TkrRecordBuffer& aRecord,
                                      TkrLockType aLock) {
    // A name the table cannot hold names no user (it would be cut to the length of the field).
    if (aUserName.empty() || aUserName.size() > krMaxUserNameLength) return DBIERR_OBJNOTFOUND;
    TkrAbstractCursor* users = Users();
    if (const uint32_t result = users->RangeReset()) return result;
    TkrRecordBuffer key(users);
    key.Set(C::fUserName, os::Variant(Text(aUserName)));
    uint32_t result = users->RecordGetForKey(1, 0, false, key.Data(), aRecord.Data(), true, true);
    if (result == DBIERR_RECNOTFOUND || result == DBIERR_EOF || result == DBIERR_BOF)
        return DBIERR_OBJNOTFOUND;
    if (result == 0 && aLock != krltNoLock) result = users->RecordGet(aLock, aRecord.Data());
    if (result == 0 && !krSameUserName(aRecord.GetText(C::fUserName), aUserName))
        throw EkrSecurityMonitorException(liuMonitor,
                                          u"Internal error: the users index answered another user");
    return result;
}

void TkrLoggedInUser::liuLogIn(std::u16string_view aPassword) {
    krSecureWipe(liuUserKey);
    krSecureWipe(liuAdminKey);
    liuUserID.clear();
    liuHasReadAccess = liuHasWriteAccess = false;
    TkrRecordBuffer record(Users());
    const bool found = liuFindUser(liuUserName, record, krltNoLock) == 0;
    // A password login of an unknown or disabled user takes as long as a wrong password, so that the time
    // of a refusal does not tell which names exist.
    if (liuForAdminKey.empty() && (!found || record.GetBool(C::fDisabled))) {
        std::vector<uint8_t> nothing = krCipherOpenBytesByPassphrase(aPassword, liuMonitor->smDecoyKey());
        krSecureWipe(nothing);
        return;
    }
    if (!found) return;
    liuUserID = record.GetText(C::fUserID);
    std::vector<uint8_t> userKey;
    if (liuForAdminKey.empty()) {
        userKey = krCipherOpenBytesByPassphrase(aPassword, record.Get(C::fUserUserKey));
    } else {
        userKey = krCipherOpenBytes(liuForAdminKey, record.Get(C::fAdminUserKey));
    }
    if (userKey.empty()) return;
    liuUserKey = std::move(userKey);
    liuAdminKey = krCipherOpenBytes(liuUserKey, record.Get(C::fUserAdminKey));
    if (IsAdministrator(liuUserName) || IsClientAuthentication(liuUserName)) {
        liuHasReadAccess = liuHasWriteAccess = true;
    } else if (IsClientReader(liuUserName)) {
        liuHasReadAccess = true;
    } else {
        liuHasReadAccess = record.GetBool(C::fRead);
        liuHasWriteAccess = record.GetBool(C::fWrite);
    }
    // A password login of a user whose keys an older key wrap sealed brings them up to date.
    if (liuForAdminKey.empty() &&
        krCipherNeedsResealByPassphrase(liuMonitor->CipherClass(), aPassword, record.Get(C::fUserUserKey),
                                        liuMonitor->SealOptions())) {
        try {
            liuUpdateUser(liuUserName, [&](TkrRecordBuffer& aRecord) {
                liuSealIntoByPassphrase(aRecord, C::fUserUserKey, aPassword, liuUserKey);
                liuResealAdminFields(aRecord, liuUserKey);
            });
        } catch (const EkrBaseException&) {
            // The login stands; the record is brought up to date by its next write.
        }
    }
}

void TkrLoggedInUser::liuCheckAdmin() const {
    if (liuAdminKey.empty()) throw EkrSecurityMonitorException(liuMonitor, u"AdminKey required");
}

void TkrLoggedInUser::liuSealInto(TkrRecordBuffer& aRecord, int32_t aField, TkrByteSpan aKey,
                                  TkrByteSpan aData) {
    aRecord.Set(aField, os::Variant::FromBytes(krCipherSealBytes(liuMonitor->CipherClass(), aKey, aData,
                                                                 liuMonitor->SealOptions())));
    std::vector<uint8_t> check = krCipherOpenBytes(aKey, aRecord.Get(aField));
    TkrWipeGuard wipe(check);
    if (!std::equal(check.begin(), check.end(), aData.begin(), aData.end()))
        throw EkrSecurityMonitorException(liuMonitor,
                                          u"Internal error: a sealed value does not open to what was sealed");
}

void TkrLoggedInUser::liuSealIntoByPassphrase(TkrRecordBuffer& aRecord, int32_t aField,
                                              std::u16string_view aPassphrase, TkrByteSpan aData) {
    aRecord.Set(aField, os::Variant::FromBytes(krCipherSealBytesByPassphrase(
                            liuMonitor->CipherClass(), aPassphrase, aData, liuMonitor->SealOptions())));
    std::vector<uint8_t> check = krCipherOpenBytesByPassphrase(aPassphrase, aRecord.Get(aField));
    TkrWipeGuard wipe(check);
    if (!std::equal(check.begin(), check.end(), aData.begin(), aData.end()))
        throw EkrSecurityMonitorException(liuMonitor,
                                          u"Internal error: a sealed value does not open to what was sealed");
}

void TkrLoggedInUser::liuResealAdminFields(TkrRecordBuffer& aRecord, TkrByteSpan aUserKey) {
    // "UserAdminKey" (the administrator key under the user key) and "AdminUserKey" (the user key under the
    // administrator key), whichever this object can open.
    std::vector<uint8_t> resealed;
    if (krCipherReseal(liuMonitor->CipherClass(), aUserKey, aRecord.Get(C::fUserAdminKey), resealed,
                       liuMonitor->SealOptions()))
        aRecord.Set(C::fUserAdminKey, os::Variant::FromBytes(std::move(resealed)));
    if (!liuAdminKey.empty() &&
        krCipherReseal(liuMonitor->CipherClass(), liuAdminKey, aRecord.Get(C::fAdminUserKey), resealed,
                       liuMonitor->SealOptions()))
        aRecord.Set(C::fAdminUserKey, os::Variant::FromBytes(std::move(resealed)));
}

std::vector<uint8_t> TkrLoggedInUser::liuUserKeyOf(const TkrRecordBuffer& aRecord) {
    std::vector<uint8_t> key = krCipherOpenBytes(liuAdminKey, aRecord.Get(C::fAdminUserKey));
    if (key.empty())
        throw EkrSecurityMonitorException(
            liuMonitor, u"Internal error: the administrator key does not open the user key");
    return key;
}

void TkrLoggedInUser::liuUpdateUser(std::u16string_view aUserName, const RecordChange& aChange) {
    TkrAbstractCursor* users = Users();
    krCheck(users->RangeReset());
    krSecurityTransaction(liuMonitor, users, [&]() -> uint32_t {
        TkrRecordBuffer record(users);
        if (const uint32_t result = liuFindUser(aUserName, record, krltWriteLock)) return result;
        try {
            aChange(record);
        } catch (...) {
            users->RecordLockRelease(false);
            throw;
        }
        return users->RecordModify(record.Data(), true);
    });
}

// --- IkrLoggedInUser31000 ---

void TkrLoggedInUser::ChangePassword(const std::u16string& aPassword) {
    if (!GetIsUser())
        throw EkrSecurityMonitorException(liuMonitor, DBIERR_INVALIDUSRPASS,
                                          u"Must be logged in to change password");
    CheckPassword(liuMonitor, aPassword, u"New password can not be empty");
    Protect(liuMonitor, liuUserName, kInternalClients, u"User \"%s\" password can not be changed");
    liuSetOwnPassword(aPassword);
}

void TkrLoggedInUser::liuSetOwnPassword(std::u16string_view aPassword) {
    if (!GetIsUser()) throw EkrSecurityMonitorException(liuMonitor, DBIERR_INVALIDUSRPASS);
    // The user key held is what the old password opened: it is sealed under the new one.
    liuUpdateUser(liuUserName, [&](TkrRecordBuffer& aRecord) {
        liuSealIntoByPassphrase(aRecord, C::fUserUserKey, aPassword, liuUserKey);
        liuResealAdminFields(aRecord, liuUserKey);
    });
}

// --- IkrModifyUser31000 ---

void TkrLoggedInUser::AddTablePassword(const std::u16string& aAlias, const std::u16string& aTable,
                                       const std::u16string& aPassword) {
    CheckPassword(liuMonitor, aPassword, u"Password can not be empty");
    CheckName(liuMonitor, aAlias);
    CheckName(liuMonitor, aTable);
    if (!GetIsUser()) throw EkrSecurityMonitorException(liuMonitor, DBIERR_INVALIDUSRPASS);
    TkrAbstractCursor* passwords = TablePasswords();
    krCheck(passwords->RangeReset());
    krSecurityTransaction(liuMonitor, passwords, [&]() -> uint32_t {
        TkrRecordBuffer record(passwords);
        record.Set(C::fTpUserID, os::Variant(liuUserID));
        record.Set(C::fTpAlias, os::Variant(StoredName(aAlias)));
        record.Set(C::fTpTable, os::Variant(StoredName(aTable)));
        record.Set(C::fTpPassword,
                   os::Variant::FromBytes(krCipherSealString(liuMonitor->CipherClass(), liuUserKey, aPassword,
                                                             liuMonitor->SealOptions())));
        uint32_t result = passwords->RecordInsert(krltNoLock, record.Data());
        if (result == DBIERR_KEYVIOL) result = DBIERR_NAMENOTUNIQUE;
        if (result != 0) record.Set(C::fTpPassword, os::Variant::Null());
        return result;
    });
}

uint32_t TkrLoggedInUser::liuSetPasswordRange(std::u16string_view aAlias, std::u16string_view aTable) {
    TkrAbstractCursor* passwords = TablePasswords();
    if (const uint32_t result = passwords->SwitchToIndex(u"byUserAliasTable", 0, false)) return result;
    TkrRecordBuffer key(passwords);
    key.Set(C::fTpUserID, os::Variant(liuUserID));
    key.Set(C::fTpAlias, os::Variant(std::u16string(aAlias)));
    key.Set(C::fTpTable, os::Variant(std::u16string(aTable)));
    if (const uint32_t result =
            passwords->RangeSet(3, 0, false, key.Data(), true, 3, 0, false, key.Data(), true))
        return result;
    return passwords->SetToBegin();
}

void TkrLoggedInUser::RemoveTablePassword(const std::u16string& aAlias, const std::u16string& aTable,
                                          const std::u16string& aPassword) {
    if (liuUserID.empty()) return;
    CheckName(liuMonitor, aAlias);
    CheckName(liuMonitor, aTable);
    TkrAbstractCursor* passwords = TablePasswords();
    krSecurityTransaction(liuMonitor, passwords, [&]() -> uint32_t {
        uint32_t result = liuSetPasswordRange(StoredName(aAlias), StoredName(aTable));
        TkrRecordBuffer record(passwords);
        while (result == 0 && (result = passwords->RecordGetNext(krltNoLock, record.Data())) == 0) {
            bool remove = aPassword.empty();
            if (!remove) {
                std::u16string stored = krCipherOpenString(liuUserKey, record.Get(C::fTpPassword));
                remove = stored == aPassword;
                krSecureWipe(stored);
            }
            if (remove) result = passwords->RecordDelete(record.Data());
        }
        passwords->RangeReset();
        return result == DBIERR_EOF ? 0 : result;
    });
}

void TkrLoggedInUser::RemoveAllTablePasswords() {
    if (liuUserID.empty()) return;
    TkrAbstractCursor* passwords = TablePasswords();
    uint32_t result = passwords->SwitchToIndex(u"byUserAliasTable", 0, false);
    if (result == 0) {
        TkrRecordBuffer key(passwords);
        key.Set(C::fTpUserID, os::Variant(liuUserID));
        if (passwords->RangeSet(1, 0, false, key.Data(), true, 1, 0, false, key.Data(), true) != 0)
            result = DBIERR_OBJNOTFOUND;
        else
            result = passwords->SetToBegin();
    }
    // A user has a handful of rows: each is deleted in turn.
    TkrRecordBuffer record(passwords);
    while (result == 0 && (result = passwords->RecordGetNext(krltNoLock, record.Data())) == 0)
        result = passwords->RecordDelete(record.Data());
    if (result == DBIERR_EOF) result = 0;
    passwords->RangeReset();
    if (result != 0) throw EkrSecurityMonitorException(liuMonitor, result);
}

void TkrLoggedInUser::SetHasReadAccess(bool aValue) {
    if (!aValue)
        Protect(liuMonitor, liuUserName, kAdministrator | kInternalClients,
                u"Read access can not be removed from User \"%s\" ",
                u"Read access can not be removed from User \"%s\"");
    liuUpdateUser(liuUserName, [&](TkrRecordBuffer& aRecord) { aRecord.Set(C::fRead, os::Variant(aValue)); });
    liuHasReadAccess = aValue;
}

void TkrLoggedInUser::SetHasWriteAccess(bool aValue) {
    if (!aValue)
        Protect(liuMonitor, liuUserName, kAdministrator | kClientAuthentication,
                u"Write access can not be removed from User \"%s\"");
    liuUpdateUser(liuUserName,
                  [&](TkrRecordBuffer& aRecord) { aRecord.Set(C::fWrite, os::Variant(aValue)); });
    // The reader account never writes, whatever is stored.
    liuHasWriteAccess = aValue && !IsClientReader(liuUserName);
}

// --- IkrLoggedInAdministrator31000 ---

void TkrLoggedInUser::UserList(os::StringList& aList) {
    liuCheckAdmin();
    TkrAbstractCursor* users = Users();
    if (users->RangeReset() != 0 || users->SetToBegin() != 0) return;
    TkrRecordBuffer record(users);
    while (users->RecordGetNext(krltNoLock, record.Data()) == 0) aList.Add(record.GetText(C::fUserName));
}

void TkrLoggedInUser::AdminList(os::StringList& aList) {
    liuCheckAdmin();
    TkrAbstractCursor* users = Users();
    if (users->RangeReset() != 0 || users->SetToBegin() != 0) return;
    TkrRecordBuffer record(users);
    while (users->RecordGetNext(krltNoLock, record.Data()) == 0) {
        std::vector<uint8_t> userKey = krCipherOpenBytes(liuAdminKey, record.Get(C::fAdminUserKey));
        TkrWipeGuard wipeUser(userKey);
        if (userKey.empty()) continue;
        std::vector<uint8_t> adminKey = krCipherOpenBytes(userKey, record.Get(C::fUserAdminKey));
        TkrWipeGuard wipeAdmin(adminKey);
        if (adminKey == liuAdminKey) aList.Add(record.GetText(C::fUserName));
    }
}

bool TkrLoggedInUser::UserExists(const std::u16string& aUserName) {
    TkrRecordBuffer record(Users());
    return liuFindUser(aUserName, record, krltNoLock) == 0;
}

void TkrLoggedInUser::AddUser(const std::u16string& aUserName, const std::u16string& aPassword, bool aAsAdmin,
                              bool aReadAccess, bool aWriteAccess) {
    liuCheckAdmin();
    Protect(liuMonitor, aUserName, kAdministrator, u"User \"%s\" can not be added");
    // The internal clients may be added only with their own passwords (case ignored).
    const uint8_t account = BuiltInAccount(aUserName);
    if ((account == kClientAuthentication &&
         !os::CaseFoldEquals(aPassword, liuMonitor->ClientAuthenticationPassword())) ||
        (account == kClientReader && !os::CaseFoldEquals(aPassword, liuMonitor->ClientReaderPassword())))
        Protect(liuMonitor, aUserName, kInternalClients, u"User \"%s\" can not be added");
    CheckPassword(liuMonitor, aPassword, u"Password can not be empty");
    if (aUserName.empty() || aUserName.size() > krMaxUserNameLength)
        throw EkrSecurityMonitorException(liuMonitor, DBIERR_INVALIDPARAM, u"Invalid user name");
    TkrAbstractCursor* users = Users();
    krCheck(users->RangeReset());
    krSecurityTransaction(liuMonitor, users, [&]() -> uint32_t {
        TkrRecordBuffer record(users);
        uint32_t result = 0;
        try {
            record.Set(C::fUserID, os::Variant(os::Guid::Create().ToString()));
            record.Set(C::fUserName, os::Variant(aUserName));
            record.Set(C::fUserUserKey, os::Variant::FromBytes(krCipherSealSaltedByPassphrase(
                                            liuMonitor->CipherClass(), aPassword, krUserKeyLength,
                                            liuMonitor->SealOptions())));
            std::vector<uint8_t> userKey =
                krCipherOpenBytesByPassphrase(aPassword, record.Get(C::fUserUserKey));
            TkrWipeGuard wipe(userKey);
            if (userKey.size() != krUserKeyLength)
                throw EkrSecurityMonitorException(liuMonitor, u"Internal error: user key");
            if (!IsClientReader(aUserName) && (IsClientAuthentication(aUserName) || aAsAdmin))
                liuSealInto(record, C::fUserAdminKey, userKey, liuAdminKey);
            record.Set(C::fRead, os::Variant(IsInternalClient(aUserName) ? true : aReadAccess));
            record.Set(C::fWrite, os::Variant(IsClientReader(aUserName)           ? false
                                              : IsClientAuthentication(aUserName) ? true
                                                                                  : aWriteAccess));
            liuSealInto(record, C::fAdminUserKey, liuAdminKey, userKey);
            result = users->RecordInsert(krltNoLock, record.Data());
            if (result == DBIERR_KEYVIOL) result = DBIERR_NAMENOTUNIQUE;
        } catch (...) {
            for (int32_t field : {C::fUserUserKey, C::fUserAdminKey, C::fAdminUserKey})
                record.Set(field, os::Variant::Null());
            throw;
        }
        if (result != 0)
            for (int32_t field : {C::fUserUserKey, C::fUserAdminKey, C::fAdminUserKey})
                record.Set(field, os::Variant::Null());
        return result;
    });
}

void TkrLoggedInUser::RemoveUser(const std::u16string& aUserName) {
    liuCheckAdmin();
    Protect(liuMonitor, aUserName, kAdministrator | kInternalClients, u"User \"%s\" can not be removed");
    TkrRecordBuffer record(Users());
    uint32_t result = liuFindUser(aUserName, record, krltNoLock);
    if (result == 0) result = Users()->RecordDelete(record.Data());
    if (result != 0) throw EkrSecurityMonitorException(liuMonitor, result);
}

Ref<IkrModifyUser31000> TkrLoggedInUser::ModifyUser(const std::u16string& aUserName) {
    liuCheckAdmin();
    Ref<IkrLoggedInUser31000> user = liuMonitor->smLogInForModify(aUserName, liuAdminKey);
    if (!user->GetIsUser())
        throw EkrSecurityMonitorException(liuMonitor, DBIERR_INVALIDUSRPASS, u"Invalid username");
    return Ref<IkrModifyUser31000>(
        static_cast<IkrModifyUser31000*>(static_cast<TkrLoggedInUser*>(user.get())));
}

void TkrLoggedInUser::GrantAdminKey(const std::u16string& aUserName) {
    liuCheckAdmin();
    if (IsAdministrator(aUserName) || IsInternalClient(aUserName)) return;
    liuUpdateUser(aUserName, [&](TkrRecordBuffer& aRecord) {
        std::vector<uint8_t> userKey = liuUserKeyOf(aRecord);
        TkrWipeGuard wipe(userKey);
        liuSealInto(aRecord, C::fUserAdminKey, userKey, liuAdminKey);
        liuResealAdminFields(aRecord, userKey);
    });
}

void TkrLoggedInUser::RevokeAdminKey(const std::u16string& aUserName) {
    liuCheckAdmin();
    Protect(liuMonitor, aUserName, kAdministrator | kClientAuthentication,
            u"AdminKey can not be revoked from User \"%s\"");
    liuUpdateUser(aUserName,
                  [&](TkrRecordBuffer& aRecord) { aRecord.Set(C::fUserAdminKey, os::Variant::Null()); });
}

void TkrLoggedInUser::SetUserDisabled(const std::u16string& aUserName, bool aDisabled) {
    liuCheckAdmin();
    Protect(liuMonitor, aUserName, kAdministrator | kInternalClients, u"User \"%s\" can not be disabled");
    liuUpdateUser(aUserName,
                  [&](TkrRecordBuffer& aRecord) { aRecord.Set(C::fDisabled, os::Variant(aDisabled)); });
}

void TkrLoggedInUser::SetUserPassword(const std::u16string& aUserName, const std::u16string& aPassword) {
    liuCheckAdmin();
    CheckPassword(liuMonitor, aPassword, u"Password can not be empty");
    Protect(liuMonitor, aUserName, kInternalClients, u"User \"%s\" password can not be changed");
    liuUpdateUser(aUserName, [&](TkrRecordBuffer& aRecord) {
        std::vector<uint8_t> userKey = liuUserKeyOf(aRecord);
        TkrWipeGuard wipe(userKey);
        liuSealIntoByPassphrase(aRecord, C::fUserUserKey, aPassword, userKey);
        liuResealAdminFields(aRecord, userKey);
    });
}

// --- IkrLoggedInUserInternal ---

uint32_t TkrLoggedInUser::GetTablePasswords(std::u16string_view aAlias, std::u16string_view aTable,
                                            std::vector<std::u16string>& aPasswords) {
    try {
        CheckName(liuMonitor, aAlias);
        CheckName(liuMonitor, aTable);
        if (liuUserID.empty() || liuUserKey.empty()) return 0;
        TkrAbstractCursor* passwords = TablePasswords();
        const std::pair<std::u16string_view, std::u16string_view> ranges[] = {
            {aAlias, aTable}, {aAlias, krAllNames}, {krAllNames, aTable}, {krAllNames, krAllNames}};
        uint32_t result = 0;
        TkrRecordBuffer record(passwords);
        for (const auto& [alias, table] : ranges) {
            if (liuSetPasswordRange(alias, table) != 0) continue;
            while ((result = passwords->RecordGetNext(krltNoLock, record.Data())) == 0) {
                std::u16string password = krCipherOpenString(liuUserKey, record.Get(C::fTpPassword));
                if (!password.empty()) aPasswords.push_back(password);
                krSecureWipe(password);
            }
            if (result == DBIERR_EOF) result = 0;
        }
        passwords->RangeReset();
        return result;
    } catch (const EkrBaseException& e) {
        return e.GetErrorCode();
    }
}

}  // namespace kr
