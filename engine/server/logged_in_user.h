#pragma once
// The result of one login against the users tables of the security monitor (security_monitor.h).
//
// A password login opens the user's key with the password; a modify object (made by an administrator's
// ModifyUser) opens it with the administrator key instead. The object keeps the user key, and the
// administrator key when the user holds it, for its whole life, and wipes them when it goes; the password
// is not kept: it is wiped as soon as the login is done (ChangePassword seals the user key held).
//
// The object answers whether the login succeeded and which rights the user has, and carries out every
// change to users, passwords, rights and table passwords, each in a transaction of its own. A value sealed
// by an older key wrap is sealed anew with the preferred one whenever its record is written.
//
// Interfaces: IkrLoggedInUser31000 always; IkrLoggedInAdministrator31000 only while the user is an
// administrator; IkrModifyUser31000 only for a modify object; IkrLoggedInUserInternal (table passwords for
// the engine) always.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/server/security_monitor.h"

namespace kr {

class IkrLoggedInUserInternal : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{5C914078-DEBE-4773-88C4-E24B736CA5F4}");
    // Appends the user's stored passwords for the table (exact alias and table, then "$ALL$" forms);
    // answers the last result, 0 on success; raises nothing.
    virtual uint32_t GetTablePasswords(std::u16string_view aAlias, std::u16string_view aTable,
                                       std::vector<std::u16string>& aPasswords) = 0;

  protected:
    ~IkrLoggedInUserInternal() = default;
};

class TkrLoggedInUser : public TkrInterfacedObject,
                        public IkrLoggedInUserInternal,
                        public IkrModifyUser31000,
                        public IkrLoggedInAdministrator31000,
                        public IkrLoggedInUser31000 {
  public:
    // Takes a container from the monitor's pool and logs in: with aPassword, or, for a modify object (a
    // non-empty aAdminKey), with the administrator key.
    TkrLoggedInUser(TkrSecurityMonitor& aMonitor, std::u16string_view aUserName,
                    std::u16string_view aPassword, const std::vector<uint8_t>& aAdminKey);

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    // IkrLoggedInUser31000
    std::u16string GetUserName() override { return liuUserName; }
    bool GetIsUser() override { return !liuUserKey.empty(); }
    bool GetIsAdmin() override { return !liuAdminKey.empty(); }
    bool GetHasReadAccess() override { return liuHasReadAccess; }
    bool GetHasWriteAccess() override { return liuHasWriteAccess; }
    void ChangePassword(const std::u16string& aPassword) override;

    // IkrModifyUser31000
    void AddTablePassword(const std::u16string& aAlias, const std::u16string& aTable,
                          const std::u16string& aPassword) override;
    void RemoveTablePassword(const std::u16string& aAlias, const std::u16string& aTable,
                             const std::u16string& aPassword) override;
    void RemoveAllTablePasswords() override;
    void SetHasReadAccess(bool aValue) override;
    void SetHasWriteAccess(bool aValue) override;

    // IkrLoggedInAdministrator31000
    void UserList(os::StringList& aList) override;
    void AdminList(os::StringList& aList) override;
    bool UserExists(const std::u16string& aUserName) override;
    void AddUser(const std::u16string& aUserName, const std::u16string& aPassword, bool aAsAdmin,
                 bool aReadAccess, bool aWriteAccess) override;
    void RemoveUser(const std::u16string& aUserName) override;
    Ref<IkrModifyUser31000> ModifyUser(const std::u16string& aUserName) override;
    void GrantAdminKey(const std::u16string& aUserName) override;
    void RevokeAdminKey(const std::u16string& aUserName) override;
    void SetUserDisabled(const std::u16string& aUserName, bool aDisabled) override;
    void SetUserPassword(const std::u16string& aUserName, const std::u16string& aPassword) override;

    // IkrLoggedInUserInternal
    uint32_t GetTablePasswords(std::u16string_view aAlias, std::u16string_view aTable,
                               std::vector<std::u16string>& aPasswords) override;

    const std::u16string& UserID() const noexcept { return liuUserID; }
    // Seals the user key held under aPassword, for every user alike: the monitor gives the built-in
    // clients the passwords of its settings this way (ChangePassword refuses them).
    void liuSetOwnPassword(std::u16string_view aPassword);

  protected:
    ~TkrLoggedInUser() override;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;

  private:
    using RecordChange = std::function<void(TkrRecordBuffer& aRecord)>;

    void liuLogIn(std::u16string_view aPassword);
    // The container's cursors (raises when the container could not be had).
    TkrAbstractCursor* Users() const;
    TkrAbstractCursor* TablePasswords() const;
    // Positions the users cursor on aUserName and reads the record (with aLock) into aRecord; 8712 when
    // there is no such user.
    uint32_t liuFindUser(std::u16string_view aUserName, TkrRecordBuffer& aRecord, TkrLockType aLock);
    // Reads aUserName's record with a write lock, applies aChange and writes it back, in a transaction.
    void liuUpdateUser(std::u16string_view aUserName, const RecordChange& aChange);
    // Seals aData (under a key or a passphrase) into aField of aRecord and checks the record gives it back.
    void liuSealInto(TkrRecordBuffer& aRecord, int32_t aField, TkrByteSpan aKey, TkrByteSpan aData);
    void liuSealIntoByPassphrase(TkrRecordBuffer& aRecord, int32_t aField, std::u16string_view aPassphrase,
                                 TkrByteSpan aData);
    // Brings the record's sealed administrator fields up to the preferred key wrap before it is written.
    void liuResealAdminFields(TkrRecordBuffer& aRecord, TkrByteSpan aUserKey);
    // The user key of aRecord opened with this object's administrator key (wiped by the caller).
    std::vector<uint8_t> liuUserKeyOf(const TkrRecordBuffer& aRecord);
    void liuCheckAdmin() const;
    // Range of "TablePasswords" on (user, alias, table) through "byUserAliasTable".
    uint32_t liuSetPasswordRange(std::u16string_view aAlias, std::u16string_view aTable);

    TkrSecurityMonitor* liuMonitor;
    std::unique_ptr<TkrSecurityConfigAccessContainer> liuConfigAccess;
    std::u16string liuUserName;
    std::vector<uint8_t> liuForAdminKey;
    std::u16string liuUserID;
    std::vector<uint8_t> liuUserKey;
    std::vector<uint8_t> liuAdminKey;
    bool liuHasReadAccess = false;
    bool liuHasWriteAccess = false;
};

}  // namespace kr
