#include "engine/server/security_monitor.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>

#include "engine/foundation/memory_stream.h"
#include "engine/foundation/typed_values.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/server/logged_in_user.h"
#include "engine/server/security_test_support.h"

// Every PBKDF2 derivation of this test program passes here on its way to OpenSSL, so that a test can count
// the derivations by passphrase (those whose password is not a 64-byte user or administrator key): they
// are the slow ones, most of a monitor's start.
namespace {
std::atomic<int> gPassphraseDerivations{0};
}  // namespace

extern "C" int PKCS5_PBKDF2_HMAC(const char* aPass, int aPassLen, const unsigned char* aSalt, int aSaltLen,
                                 int aIterations, const EVP_MD* aDigest, int aKeyLen, unsigned char* aOut) {
    using Derive =
        int (*)(const char*, int, const unsigned char*, int, int, const EVP_MD*, int, unsigned char*);
    static const auto real = reinterpret_cast<Derive>(::dlsym(RTLD_NEXT, "PKCS5_PBKDF2_HMAC"));
    if (aPassLen != static_cast<int>(kr::krUserKeyLength)) gPassphraseDerivations.fetch_add(1);
    return real(aPass, aPassLen, aSalt, aSaltLen, aIterations, aDigest, aKeyLen, aOut);
}

namespace kr {
namespace {

using namespace kr::security_test;
using C = TkrSecurityConfigAccessContainer;

constexpr std::u16string_view kInitial = u"Devuzuz";

Ref<IkrLoggedInAdministrator31000> AsAdmin(const Ref<IkrLoggedInUser31000>& aUser) {
    return QueryAs<IkrLoggedInAdministrator31000>(aUser.get());
}

std::vector<std::u16string> Lines(const os::StringList& aList) {
    std::vector<std::u16string> lines;
    for (int32_t i = 0; i < aList.Count(); ++i) lines.push_back(aList[i]);
    return lines;
}

using test_local::StreamConfig;

class SecurityMonitorTest : public SecurityFixture {
  protected:
    Ref<IkrLoggedInUser31000> LogIn(std::u16string_view aName, std::u16string_view aPassword) {
        return Monitor->LogIn(std::u16string(aName), std::u16string(aPassword));
    }
    Ref<IkrLoggedInAdministrator31000> Admin() {
        Ref<IkrLoggedInAdministrator31000> admin = AsAdmin(LogIn(u"Administrator", kInitial));
        EXPECT_TRUE(admin);
        return admin;
    }
    TkrSecurityMonitor* Monitor = nullptr;
};

TEST_F(SecurityMonitorTest, FirstStartBuildsTheUsersTableWithItsThreeUsers) {
    Monitor = StartedMonitor();
    EXPECT_TRUE(std::filesystem::exists(System.Path() / "$SERVER$Users.kr1"));
    ASSERT_EQ(Rows(krUsersTableName), 3);
    os::StringList users, admins;
    Admin()->UserList(users);
    Admin()->AdminList(admins);
    EXPECT_EQ(Lines(users),
              (std::vector<std::u16string>{u"Administrator", u"Client_Authentication", u"Client_Reader"}));
    EXPECT_EQ(Lines(admins), (std::vector<std::u16string>{u"Administrator", u"Client_Authentication"}));
    // Nothing of the table holds a password, and every value is sealed the new way.
    const std::u16string auth = Monitor->ClientAuthenticationPassword(),
                         reader = Monitor->ClientReaderPassword();
    Monitor->SetState(krsInactive);
    const Bytes stored = SystemBytes();
    EXPECT_FALSE(Contains(stored, kInitial));
    EXPECT_FALSE(Contains(stored, auth));
    EXPECT_FALSE(Contains(stored, reader));
    EXPECT_TRUE(Contains(stored, u"AES256GCM"));
    EXPECT_FALSE(Contains(stored, u"BlowfishRC4"));
}

TEST_F(SecurityMonitorTest, LoginsByNameInAnyCaseAndPassword) {
    Monitor = StartedMonitor();
    struct Case {
        std::u16string_view Name, Password;
        bool User, Admin, Read, Write;
    };
    const std::u16string auth = Monitor->ClientAuthenticationPassword(),
                         reader = Monitor->ClientReaderPassword();
    // Longer than a name can be, and the same as "Administrator" in its first 128 characters.
    const std::u16string longName = u"Administrator" + std::u16string(115, u' ') + u"x";
    const Case cases[] = {
        {u"Administrator", kInitial, true, true, true, true},
        {u"ADMINISTRATOR", kInitial, true, true, true, true},
        {u"administrator", kInitial, true, true, true, true},
        {u"Administrator", u"devuzuz", false, false, false, false},
        {u"Administrator", u"", false, false, false, false},
        {u"Nobody", kInitial, false, false, false, false},
        {u"Client_Authentication", auth, true, true, true, true},
        {u"client_reader", reader, true, false, true, false},
        {u"Client_Reader", auth, false, false, false, false},
        {longName, kInitial, false, false, false, false},
        {u"", u"", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Name) + " / " + os::Utf16ToUtf8(c.Password));
        Ref<IkrLoggedInUser31000> user = LogIn(c.Name, c.Password);
        ASSERT_TRUE(user);
        EXPECT_EQ(user->GetIsUser(), c.User);
        EXPECT_EQ(user->GetIsAdmin(), c.Admin);
        EXPECT_EQ(user->GetHasReadAccess(), c.Read);
        EXPECT_EQ(user->GetHasWriteAccess(), c.Write);
        EXPECT_EQ(static_cast<bool>(AsAdmin(user)), c.Admin);
        EXPECT_EQ(Monitor->IsUser(std::u16string(c.Name), std::u16string(c.Password)), c.User);
    }
}

TEST_F(SecurityMonitorTest, LaterStartsAddOnlyMissingInternalUsersWhileTheInitialPasswordHolds) {
    Monitor = StartedMonitor();
    Monitor->SetState(krsInactive);
    // "Client_Reader" removed from the file by other means comes back.
    DeleteUserRecord(u"Client_Reader");
    ASSERT_EQ(Rows(krUsersTableName), 2);
    Monitor->SetActive(true);
    Monitor->SetState(krsStarted);
    EXPECT_EQ(Rows(krUsersTableName), 3);
    EXPECT_TRUE(LogIn(u"Client_Reader", Monitor->ClientReaderPassword())->GetIsUser());
    // With the administrator's password changed nothing is added.
    LogIn(u"Administrator", kInitial)->ChangePassword(u"n3w-secret");
    Monitor->SetState(krsInactive);
    DeleteUserRecord(u"Client_Reader");
    Monitor->SetActive(true);
    Monitor->SetState(krsStarted);
    EXPECT_EQ(Rows(krUsersTableName), 2);
}

TEST_F(SecurityMonitorTest, AStartOpensEachBuiltInUsersKeyByPassphraseOnce) {
    gPassphraseDerivations = 0;
    Monitor = StartedMonitor();
    // The first start: the administrator's key sealed, its login; each client's key sealed and opened
    // once (the check that a new user's sealed key opens). The accounts made with known passwords need no
    // login to tell whether they are on their design passwords.
    EXPECT_EQ(gPassphraseDerivations.load(), 6);
    EXPECT_TRUE(LogIn(u"Client_Reader", Monitor->ClientReaderPassword())->GetIsUser());
    // A later start: the administrator's login, then the check of each built-in account for its design
    // password, the administrator's answered by that login.
    for (const std::u16string_view adminPassword : {kInitial, std::u16string_view(u"n3w-secret")}) {
        Monitor->SetState(krsInactive);
        Monitor->SetInitialAdminPassword(adminPassword);
        gPassphraseDerivations = 0;
        Monitor->SetActive(true);
        Monitor->SetState(krsStarted);
        EXPECT_EQ(gPassphraseDerivations.load(), 3);
        // What the check found holds: the design password logs in while it is the password.
        EXPECT_EQ(LogIn(u"Administrator", kInitial)->GetIsUser(), adminPassword == kInitial);
        if (adminPassword == kInitial) LogIn(u"Administrator", kInitial)->ChangePassword(u"n3w-secret");
    }
    // A setting that no longer opens the administrator's key: the design password is tried as well.
    Monitor->SetState(krsInactive);
    Monitor->SetInitialAdminPassword(u"stale");
    gPassphraseDerivations = 0;
    Monitor->SetActive(true);
    Monitor->SetState(krsStarted);
    EXPECT_EQ(gPassphraseDerivations.load(), 4);
}

TEST_F(SecurityMonitorTest, ANonEmptyTableWithoutAdministratorIsInvalid) {
    Monitor = StartedMonitor();
    Monitor->SetState(krsInactive);
    DeleteUserRecord(u"Administrator");
    std::u16string message;
    EXPECT_EQ(CodeOf([&] { Monitor->SetActive(true); }, &message), DBIERR_OBJNOTFOUND);
    EXPECT_NE(message.find(u"Could not find Administrator user."), std::u16string::npos);
    EXPECT_NE(Monitor->State(), krsStarted);
}

TEST_F(SecurityMonitorTest, UsersGetTheRightsTheyWereGiven) {
    Monitor = StartedMonitor();
    Ref<IkrLoggedInAdministrator31000> admin = Admin();
    admin->AddUser(u"Reader", u"r-pass", false, true, false);
    admin->AddUser(u"Writer", u"w-pass", false, false, true);
    admin->AddUser(u"Boss", u"b-pass", true, true, true);
    struct Case {
        std::u16string_view Name, Password;
        bool Admin, Read, Write;
    } const cases[] = {{u"Reader", u"r-pass", false, true, false},
                       {u"Writer", u"w-pass", false, false, true},
                       {u"Boss", u"b-pass", true, true, true}};
    for (const Case& c : cases) {
        Ref<IkrLoggedInUser31000> user = LogIn(c.Name, c.Password);
        ASSERT_TRUE(user->GetIsUser());
        EXPECT_EQ(user->GetIsAdmin(), c.Admin);
        EXPECT_EQ(user->GetHasReadAccess(), c.Read);
        EXPECT_EQ(user->GetHasWriteAccess(), c.Write);
    }
    EXPECT_EQ(CodeOf([&] { admin->AddUser(std::u16string(129, u'n'), u"p", false, true, true); }),
              DBIERR_INVALIDPARAM);
    EXPECT_EQ(CodeOf([&] { admin->AddUser(u"", u"p", false, true, true); }), DBIERR_INVALIDPARAM);
    // A second user of the same name changes nothing.
    const int before = Rows(krUsersTableName);
    EXPECT_EQ(CodeOf([&] { admin->AddUser(u"reader", u"x", false, true, true); }), DBIERR_NAMENOTUNIQUE);
    EXPECT_EQ(Rows(krUsersTableName), before);
    EXPECT_TRUE(LogIn(u"Reader", u"r-pass")->GetIsUser());
    admin->AddUser(u"Next", u"n", false, true, true);  // the failed one left no transaction behind
    EXPECT_EQ(Rows(krUsersTableName), before + 1);
    // Only administrators administer.
    EXPECT_FALSE(AsAdmin(LogIn(u"Reader", u"r-pass")));
    EXPECT_TRUE(LogIn(u"Reader", u"r-pass")->GetIsUser());
}

TEST_F(SecurityMonitorTest, BuiltInAccountsAreProtected) {
    Monitor = StartedMonitor();
    Ref<IkrLoggedInAdministrator31000> admin = Admin();
    const std::u16string auth = Monitor->ClientAuthenticationPassword();
    Ref<IkrModifyUser31000> authUser = admin->ModifyUser(u"Client_Authentication");
    Ref<IkrModifyUser31000> readerUser = admin->ModifyUser(u"Client_Reader");
    Ref<IkrModifyUser31000> adminUser = admin->ModifyUser(u"Administrator");
    struct Case {
        const char* What;
        std::function<void()> Body;
        std::u16string_view Message;
    } const cases[] = {
        {"add Administrator", [&] { admin->AddUser(u"administrator", u"x", true, true, true); },
         u"User \"Administrator\" can not be added"},
        {"add Client_Authentication",
         [&] { admin->AddUser(u"Client_Authentication", u"guess", true, true, true); },
         u"User \"Client_Authentication\" can not be added"},
        {"remove Administrator", [&] { admin->RemoveUser(u"Administrator"); },
         u"User \"Administrator\" can not be removed"},
        {"remove Client_Reader", [&] { admin->RemoveUser(u"Client_Reader"); },
         u"User \"Client_Reader\" can not be removed"},
        {"disable Client_Authentication", [&] { admin->SetUserDisabled(u"Client_Authentication", true); },
         u"User \"Client_Authentication\" can not be disabled"},
        {"revoke Administrator", [&] { admin->RevokeAdminKey(u"Administrator"); },
         u"AdminKey can not be revoked from User \"Administrator\""},
        {"password of Client_Reader", [&] { admin->SetUserPassword(u"Client_Reader", u"x"); },
         u"User \"Client_Reader\" password can not be changed"},
        {"own password of Client_Authentication",
         [&] { LogIn(u"Client_Authentication", auth)->ChangePassword(u"x"); },
         u"User \"Client_Authentication\" password can not be changed"},
        {"write of Client_Authentication", [&] { authUser->SetHasWriteAccess(false); },
         u"Write access can not be removed from User \"Client_Authentication\""},
        {"read of Client_Reader", [&] { readerUser->SetHasReadAccess(false); },
         u"Read access can not be removed from User \"Client_Reader\" "},
        {"read of Administrator", [&] { adminUser->SetHasReadAccess(false); },
         u"Read access can not be removed from User \"Administrator\""},
    };
    const int rows = Rows(krUsersTableName);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        std::u16string message;
        EXPECT_EQ(CodeOf(c.Body, &message), DBIERR_INVALIDNAME);
        EXPECT_NE(message.find(c.Message), std::u16string::npos) << os::Utf16ToUtf8(message);
    }
    EXPECT_EQ(Rows(krUsersTableName), rows);
    // Granting the built-in accounts anything does nothing, without an error.
    admin->GrantAdminKey(u"Client_Reader");
    EXPECT_FALSE(LogIn(u"Client_Reader", Monitor->ClientReaderPassword())->GetIsAdmin());
    // Stored write access does not make the reader write.
    readerUser->SetHasWriteAccess(true);
    EXPECT_FALSE(LogIn(u"Client_Reader", Monitor->ClientReaderPassword())->GetHasWriteAccess());
}

TEST_F(SecurityMonitorTest, PasswordsChangeWithoutTouchingTheUserKey) {
    Monitor = StartedMonitor();
    Ref<IkrLoggedInAdministrator31000> admin = Admin();
    admin->AddUser(u"Bob", u"old", false, true, true);
    Ref<IkrLoggedInUser31000> session = LogIn(u"Bob", u"old");
    QueryAs<IkrModifyUser31000>(admin->ModifyUser(u"Bob").get())
        ->AddTablePassword(u"", u"Orders", u"tbl-secret");
    session->ChangePassword(u"new");
    EXPECT_FALSE(LogIn(u"Bob", u"old")->GetIsUser());
    EXPECT_TRUE(LogIn(u"Bob", u"new")->GetIsUser());
    EXPECT_TRUE(session->GetIsUser());
    EXPECT_EQ(CodeOf([&] { session->ChangePassword(u""); }), DBIERR_INVALIDPARAM);
    // An administrator sets it without the old one; the table password stays readable.
    admin->SetUserPassword(u"Bob", u"reset");
    Ref<IkrLoggedInUser31000> bob = LogIn(u"bob", u"reset");
    ASSERT_TRUE(bob->GetIsUser());
    std::vector<std::u16string> passwords;
    EXPECT_EQ(QueryAs<IkrLoggedInUserInternal>(bob.get())->GetTablePasswords(u"Sales", u"Orders", passwords),
              0u);
    EXPECT_EQ(passwords, std::vector<std::u16string>{u"tbl-secret"});
    // A failed login cannot change anything.
    EXPECT_EQ(CodeOf([&] { LogIn(u"Bob", u"wrong")->ChangePassword(u"x"); }), DBIERR_INVALIDUSRPASS);
    EXPECT_EQ(CodeOf([&] { admin->SetUserPassword(u"Nobody", u"x"); }), DBIERR_OBJNOTFOUND);
}

TEST_F(SecurityMonitorTest, DisabledUsersAndAdministratorKeys) {
    Monitor = StartedMonitor();
    Ref<IkrLoggedInAdministrator31000> admin = Admin();
    admin->AddUser(u"Carol", u"c", false, true, false);
    admin->SetUserDisabled(u"Carol", true);
    EXPECT_FALSE(LogIn(u"Carol", u"c")->GetIsUser());
    // An administrator still reaches the user through the administrator key.
    Ref<IkrModifyUser31000> carol = admin->ModifyUser(u"Carol");
    ASSERT_TRUE(carol);
    EXPECT_EQ(CodeOf([&] { admin->ModifyUser(u"Nobody"); }), DBIERR_INVALIDUSRPASS);
    admin->SetUserDisabled(u"Carol", false);
    admin->GrantAdminKey(u"Carol");
    EXPECT_TRUE(LogIn(u"Carol", u"c")->GetIsAdmin());
    os::StringList admins;
    admin->AdminList(admins);
    EXPECT_EQ(Lines(admins),
              (std::vector<std::u16string>{u"Administrator", u"Carol", u"Client_Authentication"}));
    admin->RevokeAdminKey(u"Carol");
    EXPECT_FALSE(LogIn(u"Carol", u"c")->GetIsAdmin());
    admin->RemoveUser(u"Carol");
    EXPECT_FALSE(admin->UserExists(u"Carol"));
    EXPECT_EQ(CodeOf([&] { admin->RemoveUser(u"Carol"); }), DBIERR_OBJNOTFOUND);
}

TEST_F(SecurityMonitorTest, TablePasswordsForEveryAliasAndTable) {
    Monitor = StartedMonitor();
    Ref<IkrLoggedInAdministrator31000> admin = Admin();
    admin->AddUser(u"Dan", u"d", false, true, true);
    Ref<IkrModifyUser31000> dan = admin->ModifyUser(u"Dan");
    dan->AddTablePassword(u"", u"Orders", u"p-orders");
    dan->AddTablePassword(u"Sales", u"Orders", u"p-sales");
    dan->AddTablePassword(u"", u"", u"p-all");
    EXPECT_EQ(CodeOf([&] { dan->AddTablePassword(u"", u"orders", u"other"); }), DBIERR_NAMENOTUNIQUE);
    EXPECT_EQ(CodeOf([&] { dan->AddTablePassword(u"", u"Orders", u""); }), DBIERR_INVALIDPARAM);
    EXPECT_EQ(CodeOf([&] { dan->AddTablePassword(u"$x", u"Orders", u"p"); }), DBIERR_INVALIDPARAM);
    ASSERT_EQ(Rows(krTablePasswordsTableName), 3);
    int everyAlias = 0;
    WithTable(krTablePasswordsTableName, [&](TkrAbstractCursor* aCursor) {
        TkrRecordBuffer record(aCursor);
        ASSERT_EQ(aCursor->SetToBegin(), 0u);
        while (aCursor->RecordGetNext(krltNoLock, record.Data()) == 0)
            everyAlias += record.GetText(TkrSecurityConfigAccessContainer::fTpAlias) == u"$ALL$";
    });
    EXPECT_EQ(everyAlias, 2);

    auto passwordsFor = [&](std::u16string_view aAlias, std::u16string_view aTable) {
        std::vector<std::u16string> list{u"kept"};
        EXPECT_EQ(QueryAs<IkrLoggedInUserInternal>(LogIn(u"Dan", u"d").get())
                      ->GetTablePasswords(aAlias, aTable, list),
                  0u);
        return list;
    };
    EXPECT_EQ(passwordsFor(u"Sales", u"Orders"),
              (std::vector<std::u16string>{u"kept", u"p-sales", u"p-orders", u"p-all"}));
    EXPECT_EQ(passwordsFor(u"Other", u"Lines"), (std::vector<std::u16string>{u"kept", u"p-all"}));
    // Another password deletes nothing; the stored one, or none, deletes the row.
    dan->RemoveTablePassword(u"", u"Orders", u"wrong");
    EXPECT_EQ(Rows(krTablePasswordsTableName), 3);
    dan->RemoveTablePassword(u"", u"Orders", u"p-orders");
    EXPECT_EQ(Rows(krTablePasswordsTableName), 2);
    dan->RemoveTablePassword(u"Sales", u"Orders", u"");
    EXPECT_EQ(passwordsFor(u"Sales", u"Orders"), (std::vector<std::u16string>{u"kept", u"p-all"}));
    dan->RemoveAllTablePasswords();
    EXPECT_EQ(Rows(krTablePasswordsTableName), 0);
    dan = nullptr;
    admin = nullptr;
    Monitor->SetState(krsInactive);
    EXPECT_FALSE(Contains(SystemBytes(), u"p-orders"));
}

TEST_F(SecurityMonitorTest, ValuesOfTheOlderKeyWrapOpenAndAreResealedAtLogin) {
    Monitor = StartedMonitor();
    Admin()->AddUser(u"Old", u"o-pass", false, true, true);
    TkrBaseCipherClass blowfish = TkrBaseCipher::FindKeyWrapClass("BlowfishRC4");
    ASSERT_NE(blowfish, nullptr);
    // Seal Old's user key the old way, as a table from before the AES key wrap holds it.
    {
        std::unique_ptr<C> access = Monitor->smAcquireConfigAccess(false);
        TkrAbstractCursor* users = access->Users();
        TkrRecordBuffer key(users), record(users);
        key.Set(C::fUserName, os::Variant(u"Old"));
        ASSERT_EQ(users->RecordGetForKey(1, 0, false, key.Data(), record.Data(), true, true), 0u);
        std::vector<uint8_t> userKey = krCipherOpenBytesByPassphrase(u"o-pass", record.Get(C::fUserUserKey));
        ASSERT_EQ(userKey.size(), krUserKeyLength);
        record.Set(C::fUserUserKey,
                   os::Variant::FromBytes(krCipherSealBytesByPassphrase(blowfish, u"o-pass", userKey)));
        ASSERT_EQ(users->RecordModify(record.Data(), true), 0u);
        EXPECT_EQ(krCipherSealedInfo(record.Get(C::fUserUserKey)).Name, "BlowfishRC4");
        Monitor->smReleaseConfigAccess(std::move(access));
    }
    EXPECT_TRUE(LogIn(u"Old", u"o-pass")->GetIsUser());
    EXPECT_TRUE(LogIn(u"Old", u"o-pass")->GetHasWriteAccess());
    WithTable(krUsersTableName, [&](TkrAbstractCursor* aCursor) {
        TkrRecordBuffer key(aCursor), record(aCursor);
        key.Set(C::fUserName, os::Variant(u"Old"));
        ASSERT_EQ(aCursor->RecordGetForKey(1, 0, false, key.Data(), record.Data(), true, true), 0u);
        EXPECT_EQ(krCipherSealedInfo(record.Get(C::fUserUserKey)).Name, "AES256GCM");
    });
}

TEST_F(SecurityMonitorTest, LegacyUsersAreImportedOnceAndLeaveTheConfiguration) {
    auto entry = [](std::u16string_view aName, std::u16string_view aPassword, TkrSecurityTokens aTokens) {
        Ref<TkrSecurityTokenContainer> token =
            krMakeRef<TkrSecurityTokenContainer>(aName, aPassword, aTokens);
        TkrMemoryStream stream;
        {
            TkrWriter writer(stream);
            token->SaveToWriter(writer);
        }
        token->Free();
        return std::vector<uint8_t>(static_cast<const uint8_t*>(stream.Memory()),
                                    static_cast<const uint8_t*>(stream.Memory()) + stream.Size());
    };
    StreamConfig config;
    config.SetValue(u"User_Count", os::Variant(int32_t{2}));
    config.Streams[u"User_1"] = entry(u"Bob", u"bob-legacy", 1u << stRead);
    config.Streams[u"User_2"] = entry(u"Administrator", u"admin-legacy", 1u << stAdmin);
    // The same name twice (case ignored) is refused, as is an entry of another format.
    StreamConfig twice;
    twice.SetValue(u"User_Count", os::Variant(int32_t{2}));
    twice.Streams[u"User_1"] = entry(u"Bob", u"one", 0);
    twice.Streams[u"User_2"] = entry(u"BOB", u"two", 0);
    EXPECT_THROW(NewMonitor()->LoadConfig(twice), EkrBaseException);
    twice.Streams[u"User_2"][1] = 2;  // the format version
    EXPECT_EQ(CodeOf([&] { NewMonitor()->LoadConfig(twice); }), DBIERR_KR_INCOMPATSTREAM);

    Monitor = NewMonitor();
    Monitor->LoadConfig(config);
    EXPECT_EQ(Monitor->LegacyUserCount(), 2);
    Monitor->SetActive(true);
    Monitor->SetState(krsStarted);
    EXPECT_EQ(Monitor->LegacyUserCount(), 0);
    Ref<IkrLoggedInUser31000> bob = LogIn(u"Bob", u"bob-legacy");
    ASSERT_TRUE(bob->GetIsUser());
    EXPECT_TRUE(bob->GetHasReadAccess());
    EXPECT_FALSE(bob->GetHasWriteAccess());
    EXPECT_FALSE(bob->GetIsAdmin());
    EXPECT_TRUE(LogIn(u"Administrator", u"admin-legacy")->GetIsAdmin());
    EXPECT_FALSE(LogIn(u"Administrator", kInitial)->GetIsUser());
    // Saved: the clear-text entries are gone, and no password of any kind is in the configuration.
    Monitor->SaveConfig(config);
    EXPECT_EQ(config.GetInteger(u"User_Count", -1), 0);
    Bytes everything;
    for (const auto& [name, bytes] : config.Streams)
        everything.insert(everything.end(), bytes.begin(), bytes.end());
    for (const auto& [name, value] : config.Values)
        everything.insert(everything.end(), reinterpret_cast<const uint8_t*>(value.data()),
                          reinterpret_cast<const uint8_t*>(value.data() + value.size()));
    for (std::u16string_view secret :
         {std::u16string_view(u"bob-legacy"), std::u16string_view(u"admin-legacy"), kInitial})
        EXPECT_FALSE(Contains(everything, secret)) << os::Utf16ToUtf8(secret);
}

TEST_F(SecurityMonitorTest, PasswordSettingsSurviveASaveSealed) {
    StreamConfig config;
    Monitor = NewMonitor();
    Monitor->SetInitialAdminPassword(u"first-admin-secret");
    Monitor->SaveConfig(config);
    EXPECT_TRUE(config.Streams[u"ClientReaderPassword"].empty());  // the default is not stored
    EXPECT_FALSE(Contains(config.Streams[u"InitialAdminPassword"], u"first-admin-secret"));
    TkrSecurityMonitor* other = NewMonitor();
    other->LoadConfig(config);
    EXPECT_EQ(other->InitialAdminPassword(), u"first-admin-secret");
    EXPECT_EQ(other->ClientReaderPassword(), Monitor->ClientReaderPassword());
    // A start with it makes Administrator with that password.
    other->SetActive(true);
    other->SetState(krsStarted);
    EXPECT_TRUE(other->IsAdmin(u"Administrator", u"first-admin-secret"));
    EXPECT_FALSE(other->IsUser(u"Administrator", std::u16string(kInitial)));
}

TEST_F(SecurityMonitorTest, NoPasswordInExceptionTexts) {
    Monitor = StartedMonitor();
    Ref<IkrLoggedInAdministrator31000> admin = Admin();
    admin->AddUser(u"Eve", u"eve-secret", false, true, true);
    const std::function<void()> failures[] = {
        [&] { admin->AddUser(u"Eve", u"eve-secret", false, true, true); },
        [&] { admin->AddUser(u"Client_Reader", u"eve-secret", false, true, true); },
        [&] { LogIn(u"Eve", u"eve-secret")->ChangePassword(u""); },
        [&] { LogIn(u"Eve", u"wrong-eve-secret")->ChangePassword(u"eve-secret"); },
        [&] { admin->ModifyUser(u"Eve")->AddTablePassword(u"", u"T", u""); },
    };
    for (const auto& failure : failures) {
        std::u16string message;
        EXPECT_NE(CodeOf(failure, &message), 0u);
        EXPECT_EQ(message.find(u"eve-secret"), std::u16string::npos) << os::Utf16ToUtf8(message);
        EXPECT_EQ(message.find(Monitor->ClientReaderPassword()), std::u16string::npos);
    }
}

TEST_F(SecurityMonitorTest, LogInNeedsAStartedMonitorAndNoSystemDatabaseIsReported) {
    Monitor = NewMonitor();
    EXPECT_THROW(Monitor->LogIn(u"Administrator", std::u16string(kInitial)), EkrBaseException);
    krFinalizeSystemStorage();  // no system folder
    std::u16string message;
    CodeOf([&] { Monitor->SetActive(true); }, &message);
    EXPECT_NE(Monitor->State(), krsStarted);
    EXPECT_NE(message.find(u"Please make sure krSetSystemDatabaseFolder has been called"),
              std::u16string::npos);
}

}  // namespace
}  // namespace kr
