/*
 * Runs user security for the database server: accounts live in a users table of the system
 * database, and a login turns a name with a password or an admin key into a user object.
 * LoadConfig and the setters supply the settings, scStarting opens, builds or restructures the
 * table and makes Administrator if it is empty, and scStarted adds the client accounts and tests
 * for default passwords. Table access goes through containers that hold the database and two open
 * cursors, pooled while the monitor is started. The password settings and the set of checked
 * sessions each have their own lock.
 */
#include "engine/server/security_monitor.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/mapper_descriptors.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/secure_wipe.h"
#include "engine/foundation/settings.h"
#include "engine/foundation/typed_values.h"
#include "engine/server/base_server_engine.h"
#include "engine/server/logged_in_user.h"
#include "engine/server/security_extenders.h"
#include "engine/server/system_database.h"
#include "platform/format.h"

namespace kr {

namespace {

constexpr uint32_t kUsersTimeout = 10000;
constexpr std::u16string_view kDefaultInitialAdminPassword = u"Devuzuz";
constexpr std::u16string_view kDefaultClientAuthenticationPassword =
    u"{0C3B9F21-7A64-4E1F-B2D8-6F10A9C4E357}";
constexpr std::u16string_view kDefaultClientReaderPassword = u"{3D6A1F08-9B27-4C5E-A1D3-7E4B2F90C6A8}";
// Indexed by the token's numeric value, so the order must follow stAdmin to stWrite. The texts are
// part of the stored stream: a renamed token would no longer be recognised in entries written
// before.
constexpr std::u16string_view kTokenNames[] = {u"stAdmin", u"stRead", u"stWrite"};

// Pairs an account with the password it is given when no other has been configured.
struct TkrBuiltInAccount {
    std::u16string_view Name, DesignPassword;
};
// The order of the facts smCheckDefaultPasswords takes.
constexpr TkrBuiltInAccount kBuiltInAccounts[] = {
    {krAdministratorUser, kDefaultInitialAdminPassword},
    {krClientAuthenticationUser, kDefaultClientAuthenticationPassword},
    {krClientReaderUser, kDefaultClientReaderPassword}};
// The slots 0, 1 and 2 that scStarted fills, and the three-element arrays that carry them, stand
// for these rows. Adding a row means changing those too.
static_assert(std::size(kBuiltInAccounts) == 3);

// Folds a to z and nothing else, for example 'b' (98) to 'B' (66). An accented letter stays as it
// is, so the result does not depend on a locale.
char16_t UpperAscii(char16_t c) noexcept {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

// The class passed to Add is what makes the cast valid. Ignoring case lets a search for
// "administrator" find "Administrator".
void AddTextKey(TkrCompKeyDescriptor& aKey, std::u16string_view aField) {
    TkrKeyFieldDescriptor& field = aKey.Add(aField, &TkrTextKeyFieldDescriptor::ClassInfo);
    static_cast<TkrTextKeyFieldDescriptor&>(field).SetIgnoreCase(true);
}

void AddKey(TkrCompKeyDescriptor& aKey, std::u16string_view aField) { aKey.Add(aField); }

// The returned key has no fields yet: the caller adds them, and the order of adding is the order
// in which the index sorts.
TkrCompKeyDescriptor& AddIndex(TkrBaseTableDescriptor& aTable, std::u16string_view aName) {
    return static_cast<TkrCompKeyDescriptor&>(
        aTable.IndicesDescriptor()->AddIndex(aName, 0, idNone, u"").KeyDescriptor());
}

void HeapRecords(TkrBaseTableDescriptor& aTable) {
    auto& record = static_cast<TkrHeapRecordDescriptor&>(
        aTable.AddRecordDescriptor(&TkrHeapRecordDescriptor::ClassInfo));
    record.SetRecordEngine(u"Variable");
    record.AddRecordCompressionDescriptor();
}

// Describes the users table and, nested in it, the table passwords. The rest of the code addresses
// fields by number (fUserID, fUserName and so on), so a new or moved field must agree with those
// constants. A change here also makes existing tables differ from the dictionary, and the next
// start then restructures them.
std::unique_ptr<TkrDataDictionary> NewUsersDictionary() {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    HeapRecords(*dictionary);
    TkrFieldsDescriptor& fields = dictionary->FieldsDescriptor();
    fields.AddField(u"RecRev", u"", krtRecRev, 0, 0, false);
    TkrFieldDescriptor& id = fields.AddField(u"UserID", u"", krtGuid, 0, 0, true);
    id.AddDefaultValue(&TkrAutoGuidDefaultValueDescriptor::ClassInfo).SetApplyAt(krApplyAtBoth);
    fields.AddField(u"UserName", u"", krtWideString, 128, 0, true);
    // The three blobs form a chain. UserUserKey is the user key sealed under the password,
    // UserAdminKey is the admin key sealed under the user key, and AdminUserKey is the user key
    // sealed under the admin key. smEnsureAdministrator shows how they are made.
    fields.AddField(u"UserUserKey", u"", krtBlob, 0, 0, false);
    fields.AddField(u"AdminUserKey", u"", krtBlob, 0, 0, false);
    fields.AddField(u"UserAdminKey", u"", krtBlob, 0, 0, false);
    fields.AddField(u"Disabled", u"", krtBoolean, 0, 0, false);
    fields.AddField(u"ReadAccess", u"", krtBoolean, 0, 0, false);
    fields.AddField(u"WriteAccess", u"", krtBoolean, 0, 0, false);
    dictionary->AddIndicesDescriptor();
    AddKey(AddIndex(*dictionary, u"byUserID"), u"UserID");
    AddTextKey(AddIndex(*dictionary, u"byUserName"), u"UserName");
    dictionary->IndicesDescriptor()->SetDefaultIndex(dictionary->GetIndexFromName(u"byUserName"));
    dictionary->AddBlobDescriptor();

    TkrNestedTableDescriptor& passwords = dictionary->TablesDescriptor().AddTable(u"TablePasswords");
    HeapRecords(passwords);
    TkrFieldsDescriptor& pf = passwords.FieldsDescriptor();
    pf.AddField(u"RecRev", u"", krtRecRev, 0, 0, false);
    pf.AddField(u"UserID", u"", krtGuid, 0, 0, true);
    pf.AddField(u"AliasName", u"", krtWideString, 128, 0, false);
    pf.AddField(u"TableName", u"", krtWideString, 128, 0, false);
    pf.AddField(u"TablePassword", u"", krtBlob, 0, 0, true);
    passwords.AddIndicesDescriptor();
    // A composite index serves searches on its leading fields, so these orders cover lookups that
    // start from the user, the alias or the table. All passwords of one table, for instance, lie
    // together in byTableAliasUser.
    const std::pair<std::u16string_view, std::array<std::u16string_view, 3>> indexes[] = {
        {u"byUserAliasTable", {u"UserID", u"AliasName", u"TableName"}},
        {u"byUserTableAlias", {u"UserID", u"TableName", u"AliasName"}},
        {u"byAliasTableUser", {u"AliasName", u"TableName", u"UserID"}},
        {u"byTableAliasUser", {u"TableName", u"AliasName", u"UserID"}}};
    for (const auto& [name, keyFields] : indexes) {
        TkrCompKeyDescriptor& key = AddIndex(passwords, name);
        for (std::u16string_view field : keyFields) {
            // UserID is a GUID field and takes a plain key; the name fields take text keys that
            // ignore case.
            if (field == u"UserID")
                AddKey(key, field);
            else
                AddTextKey(key, field);
        }
    }
    passwords.IndicesDescriptor()->SetDefaultIndex(passwords.GetIndexFromName(u"byUserAliasTable"));
    passwords.AddBlobDescriptor();
    dictionary->CheckValid(true);
    return dictionary;
}

// A function-local static is constructed at its first use, so the lock is ready even if another
// static initialiser needs the dictionary early.
std::mutex& UsersDictionaryLock() {
    static std::mutex lock;
    return lock;
}
// Points to the dictionary that gUsersDictionaryOwner owns. It stays null until a build has
// succeeded, so a reader that finds it set can use the dictionary without the lock.
std::atomic<const TkrDataDictionary*> gUsersDictionary{nullptr};
std::unique_ptr<TkrDataDictionary> gUsersDictionaryOwner;

// The password settings as stream values, sealed so that the configuration never holds their text. The
// configuration has no secret of its own to seal them with: the sealing key is fixed, so this keeps the
// values out of plain sight (a search of the file, a glance at a backup) and no more; the file's own
// permissions protect it. A setting equal to its default is not stored at all.
constexpr std::string_view kSettingsSealKey = "KorvidDB security monitor settings";

TkrByteSpan SettingsKey() {
    return TkrByteSpan(reinterpret_cast<const uint8_t*>(kSettingsSealKey.data()), kSettingsSealKey.size());
}

// Stores one password setting; LoadPasswordSetting is its counterpart and must use the same key
// and the same default.
void SavePasswordSetting(TkrBaseComponentConfiguration& aConfig, std::u16string_view aName,
                         std::u16string_view aValue, std::u16string_view aDefault) {
    TkrMemoryStream stream;
    // For a value equal to the default the stream stays empty but is still written below, so it
    // replaces a value saved earlier. Skipping the write would let the old password come back at
    // the next load.
    if (aValue != aDefault) {
        std::vector<uint8_t> sealed = krCipherSealString(TkrBaseCipher::PreferredKeyWrapClass(),
                                                         SettingsKey(), aValue, TkrSealOptions{1});
        stream.WriteBuffer(sealed.data(), static_cast<int64_t>(sealed.size()));
    }
    aConfig.SetValueStream(aName, stream);
}

std::u16string LoadPasswordSetting(TkrBaseComponentConfiguration& aConfig, std::u16string_view aName,
                                   std::u16string_view aDefault) {
    TkrMemoryStream stream;
    aConfig.GetValueStream(aName, stream);
    const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
    const auto size = static_cast<size_t>(stream.Size());
    // An empty stream is how SavePasswordSetting records the default.
    if (size == 0) return std::u16string(aDefault);
    std::u16string value =
        krCipherOpenString(SettingsKey(), os::Variant::FromBytes(std::vector<uint8_t>(bytes, bytes + size)));
    // A value that opens to empty text also falls back to the default, so a loaded setting is not
    // left blank.
    return value.empty() ? std::u16string(aDefault) : value;
}

}  // namespace

// Compares names without regard to ASCII case: "Bob" and "BOB" match, "É" and "é" do not.
bool krSameUserName(std::u16string_view a, std::u16string_view b) noexcept {
    // The loop below reads b at the positions of a, so the lengths must agree first.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
    return true;
}

// True when the name and password belong to the same built-in account. The name may differ in
// ASCII case, the password must match exactly, and one account's default does not count for
// another.
bool krIsBuiltInDefaultPassword(std::u16string_view aUserName, std::u16string_view aPassword) noexcept {
    return std::any_of(std::begin(kBuiltInAccounts), std::end(kBuiltInAccounts), [&](const auto& aAccount) {
        return krSameUserName(aUserName, aAccount.Name) && aPassword == aAccount.DesignPassword;
    });
}

// Builds the dictionary at the first call and returns the same object afterwards. Callers that
// need one they can change, such as scacOpenTables, assign it to a local copy.
const TkrDataDictionary& krBuildUsersDictionary() {
    // The usual path takes no lock. The acquire pairs with the release store below, so a thread
    // that sees the pointer also sees the finished dictionary.
    if (const TkrDataDictionary* built = gUsersDictionary.load(std::memory_order_acquire)) return *built;
    std::lock_guard guard(UsersDictionaryLock());
    // Another thread may have finished the build while this one waited for the lock. Without the
    // second look its dictionary would be replaced, and freed, while references to it are in use.
    if (const TkrDataDictionary* built = gUsersDictionary.load(std::memory_order_acquire)) return *built;
    // A failure leaves nothing behind; the next start tries again.
    gUsersDictionaryOwner = NewUsersDictionary();
    gUsersDictionary.store(gUsersDictionaryOwner.get(), std::memory_order_release);
    return *gUsersDictionaryOwner;
}

// ---- TkrSecurityTokenContainer ----

TkrSecurityTokenContainer::TkrSecurityTokenContainer(std::u16string_view aUserName,
                                                     std::u16string_view aPassword, TkrSecurityTokens aTokens)
    : TkrInterfacedObject(true),
      stcSID(os::Guid::Create()),
      stcUserName(aUserName),
      stcPassword(aPassword),
      stcTokens(aTokens) {}

TkrSecurityTokenContainer::~TkrSecurityTokenContainer() { krSecureWipe(stcPassword); }

// Reads one stored user entry: the format number 1, the bytes of the SID, the name, the password
// and a list of token names. SaveToWriter writes the same order, so the two must change together.
Ref<TkrSecurityTokenContainer> TkrSecurityTokenContainer::CreateFromReader(TkrReader& aReader) {
    // Checked before anything is created, so a stream of another format is refused with nothing to
    // clean up.
    if (aReader.ReadInteger() != 1) throw EkrSecurityTokenContainerException(DBIERR_KR_INCOMPATSTREAM);
    Ref<TkrSecurityTokenContainer> entry =
        krMakeRef<TkrSecurityTokenContainer>(u"", u"", TkrSecurityTokens{0});
    try {
        uint8_t sid[os::Guid::kByteSize];
        aReader.Read(sid, sizeof sid);
        entry->stcSID = os::Guid::FromBytes(sid);
        entry->stcUserName = aReader.ReadString();
        entry->stcPassword = aReader.ReadString();
        aReader.ReadListBegin();
        while (!aReader.EndOfList()) {
            const std::u16string name = aReader.ReadString();
            // Each known name sets the bit of its token: "stAdmin" and "stWrite" set bits 0 and 2,
            // which gives 5. A name that is not in the table is passed over, and a repeated one
            // changes nothing.
            for (uint8_t token = stAdmin; token <= stWrite; ++token)
                if (name == kTokenNames[token])
                    entry->stcTokens |= static_cast<TkrSecurityTokens>(1u << token);
        }
        aReader.ReadListEnd();
    } catch (...) {
        entry->Free();  // kept alive until freed
        throw;
    }
    return entry;
}

// Mirrors CreateFromReader. Tokens are written by name rather than as a number, so the stored form
// does not depend on the bit positions.
void TkrSecurityTokenContainer::SaveToWriter(TkrWriter& aWriter) const {
    aWriter.WriteInteger(int32_t{1});
    uint8_t sid[os::Guid::kByteSize];
    stcSID.ToBytes(sid);
    aWriter.Write(sid, sizeof sid);
    aWriter.WriteWideString(stcUserName);
    aWriter.WriteWideString(stcPassword);
    aWriter.WriteListBegin();
    for (uint8_t token = stAdmin; token <= stWrite; ++token)
        if (stcTokens & (1u << token)) aWriter.WriteString(kTokenNames[token]);
    aWriter.WriteListEnd();
}

// An entry that has been freed may still be referenced; the KeptAlive test makes it refuse each
// password from then on. The comparison is exact, including case.
bool TkrSecurityTokenContainer::CheckPassword(std::u16string_view aPassword) {
    return KeptAlive() && aPassword == stcPassword;
}

bool TkrSecurityTokenContainer::HasToken(TkrSecurityToken aToken) {
    // The limit of 7 keeps the shift within the low eight bits, so an out-of-range token is
    // answered with no instead of an undefined shift.
    return KeptAlive() && aToken <= 7 && (stcTokens & (1u << aToken)) != 0;
}

IInterface* TkrSecurityTokenContainer::ioFindInterface(const os::Guid& aIID) noexcept {
    // The cast selects the part of the object that implements this interface; other identifiers
    // are left to the base class.
    if (aIID == IkrSecurityTokenContainer::IID) return static_cast<IkrSecurityTokenContainer*>(this);
    return TkrInterfacedObject::ioFindInterface(aIID);
}

// ---- Record helpers ----

std::u16string TkrRecordBuffer::GetText(int32_t aField) const {
    // Null and empty values both read as empty text, so a caller cannot tell an unset field from a
    // blank one.
    const os::Variant value = Get(aField);
    return value.IsNull() || value.IsEmpty() ? std::u16string() : value.AsString();
}

bool TkrRecordBuffer::GetBool(int32_t aField) const {
    // An unset flag counts as false: a record whose Disabled field was never written reads as not
    // disabled.
    const os::Variant value = Get(aField);
    return !value.IsNull() && !value.IsEmpty() && value.AsBoolean();
}

// Runs aBody in a transaction and turns failure into an exception. A body reports failure by
// returning a nonzero code or by throwing, and both undo its changes. A normal return therefore
// means the changes were committed.
void krSecurityTransaction(const TkrComponent* aMonitor, TkrAbstractCursor* aCursor,
                           const std::function<uint32_t()>& aBody) {
    TkrAbstractDatabase* database = aCursor->Database();
    // A transaction of the cursor's database (its own context), which covers the cursor's changes.
    uint32_t result = database->TransactionStart(false, false);
    // If the transaction could not start, aBody does not run and the start's own code is raised at
    // the end.
    if (result == 0) {
        try {
            result = aBody();
        } catch (...) {
            database->TransactionRollback();
            throw;
        }
        // The commit's result replaces the body's zero, so a failed commit is raised as well.
        // After a rollback the body's code is kept, since it names the original cause.
        if (result == 0)
            result = database->TransactionCommit();
        else
            database->TransactionRollback();
    }
    if (result != 0) throw EkrSecurityMonitorException(aMonitor, result);
}

// ---- TkrSecurityConfigAccessContainer ----

TkrSecurityConfigAccessContainer::TkrSecurityConfigAccessContainer(TkrSecurityMonitor& aMonitor, bool aFirst)
    : scacMonitor(aMonitor) {
    // Two cases end here: an opener that reports failure, and one that reports success but hands
    // over no database.
    if (!scacMonitor.smOpenSystemDatabase(scacSystemDatabase) || !scacSystemDatabase)
        throw EkrSecurityMonitorException(
            &scacMonitor,
            u"Could not open system database. Please make sure krSetSystemDatabaseFolder has been called");
    // The destructor does not run for an object whose constructor throws, so a failure cleans up
    // here. The users cursor may already be open when opening the second table fails.
    try {
        scacSystemDatabase->sdOpen();
        scacOpenTables(aFirst);
    } catch (...) {
        scacCloseTables();
        scacSystemDatabase.reset();
        throw;
    }
}

TkrSecurityConfigAccessContainer::~TkrSecurityConfigAccessContainer() {
    // The cursors belong to this database and must be freed before it goes.
    scacCloseTables();
    scacSystemDatabase.reset();
}

TkrAbstractDatabase* TkrSecurityConfigAccessContainer::Database() const noexcept {
    return scacSystemDatabase ? scacSystemDatabase->Database() : nullptr;
}

// Opens both tables. With aFirst the users table is also brought into shape: built if it is
// missing, restructured if its dictionary differs from krBuildUsersDictionary. Later accesses skip
// that comparison and rely on the first one having been made by scStarting.
void TkrSecurityConfigAccessContainer::scacOpenTables(bool aFirst) {
    TkrAbstractDatabase* database = Database();
    auto open = [&](std::u16string_view aName, TkrAbstractCursor*& aCursor) {
        return database->CursorOpen(aCursor, aName, {}, omReadWrite, smShared, kUsersTimeout, true);
    };
    uint32_t result = open(krUsersTableName, scacUsers);
    if (aFirst && result == 0) {
        const TkrDataDictionary& shared = krBuildUsersDictionary();
        TkrDataDictionary* current = scacUsers->ac_GetDictionary();
        if (current != nullptr && !current->IsEqual(shared)) {
            TkrDataDictionary old;
            // The dictionary was obtained from the cursor, which is freed next, so the old
            // structure is copied while the cursor still exists.
            old.Assign(*current);
            scacUsers->Free();
            // Cleared at once because the restructure can fail; scacCloseTables would otherwise
            // free the same cursor a second time.
            scacUsers = nullptr;
            result = scacRestructureUsers(old);
            if (result == 0) result = open(krUsersTableName, scacUsers);
        }
    } else if (aFirst && result == DBIERR_NOSUCHTABLE) {
        // No users table exists yet. It is built from a local copy because the shared dictionary
        // is constant and other threads may be reading it.
        TkrDataDictionary dictionary;
        dictionary.Assign(krBuildUsersDictionary());
        result = database->TableBuild(false, krUsersTableName, {}, &dictionary, tsPersistent, true);
        if (result == 0) result = open(krUsersTableName, scacUsers);
    }
    // Opened last, when the users table has its final structure; an error from an earlier step
    // skips this and is raised below.
    if (result == 0) result = open(krTablePasswordsTableName, scacTablePasswords);
    if (result != 0) throw EkrSecurityMonitorException(&scacMonitor, result);
}

// Converts the users table to the current dictionary and waits for the end, so the start does not
// go on with a half-converted table. Returns zero or an error code.
uint32_t TkrSecurityConfigAccessContainer::scacRestructureUsers(TkrDataDictionary& aCurrent) {
    TkrDataDictionary target;
    target.Assign(krBuildUsersDictionary());
    TkrTableMapperDescriptor mapper;
    // Fields are matched by name, so data follows a field that was moved; a renamed field would
    // not find its old data.
    mapper.MapAllTablesAndFieldsByName(aCurrent, target, dlaNull);
    TkrAbstractTaskInfo* task = nullptr;
    uint32_t result = Database()->TableRestructure(krUsersTableName, {}, &target, &mapper, true, task);
    // Without a task there is nothing to wait for, and the result of the call is the whole answer.
    if (result != 0 || task == nullptr) return result;
    TkrTaskStatus status;
    // Asks for progress every 100 milliseconds until the status call fails, the task reports its
    // end, or it reports an error.
    for (;;) {
        bool completed = false;
        result = task->GetStatus(completed, status);
        if (result != 0 || completed || status.tsFinished || status.tsErrorCode != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The status call can succeed while the task itself failed. The task's code and message then
    // become the result; a failure of the call itself is returned unchanged.
    if (result == 0 && status.tsErrorCode != 0)
        result = EkrBaseException::krSetMessage(status.tsErrorCode, status.tsErrorMessage);
    task->Free();
    return result;
}

// Takes each pointer out of its member before freeing it, so a second call finds null and does
// nothing. The tables are closed in the reverse of the order in which they were opened.
void TkrSecurityConfigAccessContainer::scacCloseTables() noexcept {
    if (scacTablePasswords != nullptr) std::exchange(scacTablePasswords, nullptr)->Free();
    if (scacUsers != nullptr) std::exchange(scacUsers, nullptr)->Free();
}

// ---- TkrSecurityMonitor ----

TkrSecurityMonitor::TkrSecurityMonitor(os::Component* aOwner)
    : TkrAbstractSecurityMonitor(aOwner),
      smInitialAdminPassword(kDefaultInitialAdminPassword),
      smClientAuthenticationPassword(kDefaultClientAuthenticationPassword),
      smClientReaderPassword(kDefaultClientReaderPassword) {}

TkrSecurityMonitor::~TkrSecurityMonitor() {
    smClearUserList();
    // Pooled containers refer back to this monitor, so they are deleted while it still exists.
    smFreePool();
    krSecureWipe(smInitialAdminPassword);
    krSecureWipe(smClientAuthenticationPassword);
    krSecureWipe(smClientReaderPassword);
}

void TkrSecurityMonitor::BeforeDestruction() {
    TkrAbstractSecurityMonitor::BeforeDestruction();
    smClearUserList();
}

// Returns a copy made under the lock, since a reference could be overwritten by another thread
// once the lock is released. A caller that keeps the copy in a variable should wipe it, as
// scStarted does with TkrWipeGuard.
std::u16string TkrSecurityMonitor::InitialAdminPassword() const {
    std::lock_guard guard(smPasswordsLock);
    return smInitialAdminPassword;
}
std::u16string TkrSecurityMonitor::ClientAuthenticationPassword() const {
    std::lock_guard guard(smPasswordsLock);
    return smClientAuthenticationPassword;
}
std::u16string TkrSecurityMonitor::ClientReaderPassword() const {
    std::lock_guard guard(smPasswordsLock);
    return smClientReaderPassword;
}

namespace {
// Wipes the old text first, because assigning may move the string to new memory and leave the old
// characters behind. aValue must therefore not be a view into aTarget.
void ReplaceSecret(std::u16string& aTarget, std::u16string_view aValue) {
    krSecureWipe(aTarget);
    aTarget.assign(aValue);
}
}  // namespace

// The value takes effect at the next start. On an empty users table it becomes Administrator's
// password; otherwise it is the password scStarted tries to log in with, and the stored one is not
// changed to match it.
void TkrSecurityMonitor::SetInitialAdminPassword(std::u16string_view aValue) {
    scCheckInactive();
    std::lock_guard guard(smPasswordsLock);
    ReplaceSecret(smInitialAdminPassword, aValue);
}
// The next start uses this value to create the account if it is missing, or to replace the design
// password if the account still has it. An account with some other password keeps that one. The
// client reader's setting works in the same way.
void TkrSecurityMonitor::SetClientAuthenticationPassword(std::u16string_view aValue) {
    scCheckInactive();
    std::lock_guard guard(smPasswordsLock);
    ReplaceSecret(smClientAuthenticationPassword, aValue);
}
void TkrSecurityMonitor::SetClientReaderPassword(std::u16string_view aValue) {
    scCheckInactive();
    std::lock_guard guard(smPasswordsLock);
    ReplaceSecret(smClientReaderPassword, aValue);
}

// An opener set here takes the place of krOpenSystemDatabase in smOpenSystemDatabase; an empty one
// brings that back.
void TkrSecurityMonitor::SetSystemDatabaseOpener(TkrSystemDatabaseOpener aOpener) {
    scCheckInactive();
    smOpener = std::move(aOpener);
}

void TkrSecurityMonitor::SetSealOptions(const TkrSealOptions& aOptions) {
    scCheckInactive();
    smSealOptions = aOptions;
}

bool TkrSecurityMonitor::smOpenSystemDatabase(std::unique_ptr<TkrDatabaseWrapper>& aDatabase) {
    if (smOpener) return smOpener(aDatabase);
    // The system function fills its own pointer type, so the database is received in a local and
    // then moved out. If it fails, aDatabase is left untouched.
    std::unique_ptr<TkrSystemDatabase> database;
    if (!krOpenSystemDatabase(database)) return false;
    aDatabase = std::move(database);
    return true;
}

bool TkrSecurityMonitor::IsUser(const std::u16string& aUserName, const std::u16string& aPassword) {
    return LogIn(aUserName, aPassword)->GetIsUser();
}

bool TkrSecurityMonitor::IsAdmin(const std::u16string& aUserName, const std::u16string& aPassword) {
    Ref<IkrLoggedInUser31000> user = LogIn(aUserName, aPassword);
    return user->GetIsUser() && user->GetIsAdmin();
}

// The returned object carries the outcome: callers such as IsUser ask it with GetIsUser, so
// receiving an object does not mean that the password was right.
Ref<IkrLoggedInUser31000> TkrSecurityMonitor::LogIn(const std::u16string& aUserName,
                                                    const std::u16string& aPassword) {
    scCheckStarted();
    Ref<TkrLoggedInUser> user =
        krMakeRef<TkrLoggedInUser>(*this, aUserName, aPassword, std::vector<uint8_t>());
    return Ref<IkrLoggedInUser31000>(static_cast<IkrLoggedInUser31000*>(user.get()));
}

// Logs in by admin key instead of by password: the password stays empty and the key fills the
// argument that LogIn leaves empty.
Ref<IkrLoggedInUser31000> TkrSecurityMonitor::smLogInForModify(std::u16string_view aUserName,
                                                               const std::vector<uint8_t>& aAdminKey) {
    Ref<TkrLoggedInUser> user =
        krMakeRef<TkrLoggedInUser>(*this, aUserName, std::u16string_view(), aAdminKey);
    return Ref<IkrLoggedInUser31000>(static_cast<IkrLoggedInUser31000*>(user.get()));
}

void TkrSecurityMonitor::ExtendableObjectCreated(TkrExtendableServerObject* aExtendableObject) {
    TkrAbstractSecurityMonitor::ExtendableObjectCreated(aExtendableObject);
    // Sessions are the one kind of object that gets an extender here; for others the cast gives
    // null and nothing is added.
    if (auto* session = dynamic_cast<TkrAbstractSession*>(aExtendableObject))
        new TkrSecurityExtenderSession(this, session);  // owned by the session and the monitor
}

// Seals a key under a random passphrase, with the same cipher class and options as the users' own
// keys, so that it belongs to no account. It is made at the first request and shared afterwards;
// call_once makes concurrent callers wait, and lets a later call try again if making it throws.
const os::Variant& TkrSecurityMonitor::smDecoyKey() {
    std::call_once(smDecoyOnce, [this] {
        std::vector<uint8_t> password(32);
        TkrBaseCipher::PreferredKeyWrapClass()->GenerateRandom(password.data(),
                                                               static_cast<uint32_t>(password.size()));
        // Each random byte becomes one character with a value from 0 to 255, giving a passphrase
        // of 32 characters.
        const std::u16string text(password.begin(), password.end());
        smDecoy = os::Variant::FromBytes(krCipherSealSaltedByPassphrase(
            TkrBaseCipher::PreferredKeyWrapClass(), text, krUserKeyLength, smSealOptions));
        krSecureWipe(password);
    });
    return smDecoy;
}

// Keeps the set of sessions this monitor has checked. scStarted ends the engine's sessions that
// are not in it, scStopping those that are. Adding a session twice or removing an absent one does
// nothing.
void TkrSecurityMonitor::smSessionChecked(TkrAbstractSession* aSession, bool aChecked) {
    std::lock_guard guard(smSessionsLock);
    if (aChecked)
        smSessions.insert(aSession);
    else
        smSessions.erase(aSession);
}

// Takes one place in the session count, or returns false when the limit is reached. A maximum of
// zero or less, including the default of -1, means no limit.
bool TkrSecurityMonitor::smReserveSessionPlace(bool aLimited) {
    const int32_t max = MaxSessionCount();
    if (!aLimited || max <= 0) {
        // Sessions outside the limit are counted too, so they use up places for limited ones: with
        // a maximum of 5, the count may reach 6 this way, and limited sessions are refused until
        // it drops below 5.
        smSessionPlaces.fetch_add(1);
        return true;
    }
    int32_t current = smSessionPlaces.load();
    // On failure the exchange reloads current, so the limit is tested again with the new count.
    // With 4 of 5 places taken and two threads asking, one moves the count to 5 and the other then
    // reads 5 and is refused. A separate test and add could let both in.
    do {
        if (current >= max) return false;
    } while (!smSessionPlaces.compare_exchange_weak(current, current + 1));
    return true;
}

// Hands out a pooled container if there is one, else opens a new one. The caller owns it and gives
// it back through smReleaseConfigAccess; one that is simply dropped closes its tables.
std::unique_ptr<TkrSecurityConfigAccessContainer> TkrSecurityMonitor::smAcquireConfigAccess(bool aFirst) {
    if (void* pooled = smConfigAccessContainers.Pop()) {
        // A pooled container has its tables open already and would skip the structure check that a
        // first access is for. It has left the pool by now, so it is deleted before the exception.
        if (aFirst) {
            delete static_cast<TkrSecurityConfigAccessContainer*>(pooled);
            throw EkrSecurityMonitorException(this,
                                              u"Internal error: a first access found a pooled container");
        }
        return std::unique_ptr<TkrSecurityConfigAccessContainer>(
            static_cast<TkrSecurityConfigAccessContainer*>(pooled));
    }
    return std::make_unique<TkrSecurityConfigAccessContainer>(*this, aFirst);
}

void TkrSecurityMonitor::smReleaseConfigAccess(std::unique_ptr<TkrSecurityConfigAccessContainer> aContainer) {
    if (!aContainer) return;
    // Outside the started state the container is not released to the pool, and the parameter
    // closes it on return. The one scStarting uses ends that way, because the state does not read
    // started yet.
    if (State() == krsStarted) smConfigAccessContainers.Push(aContainer.release());
}

void TkrSecurityMonitor::smFreePool() noexcept {
    while (void* pooled = smConfigAccessContainers.Pop())
        delete static_cast<TkrSecurityConfigAccessContainer*>(pooled);
}

// Entries keep themselves alive until freed, so clearing the list of references alone would not
// end them.
void TkrSecurityMonitor::smClearUserList() noexcept {
    for (Ref<TkrSecurityTokenContainer>& entry : smUserList)
        if (entry) entry->Free();
    smUserList.clear();
}

// --- Settings ---

void TkrSecurityMonitor::GetConfigSettings(TkrBaseSettings& aSettings) {
    TkrAbstractSecurityMonitor::GetConfigSettings(aSettings);
    // The default of -1 means no limit; smReserveSessionPlace treats 0 in the same way.
    TkrSetting& max =
        aSettings.Add(u"MaxSessionCount", os::Variant(int32_t{-1}), krstInteger, u"MaxSessionCount");
    max.SetMin(os::Variant(int32_t{-1}));
    max.SetMax(os::Variant(int32_t{2147483647}));
    aSettings.Add(u"AlwaysLoginAdmins", os::Variant(true), krstBoolean, u"AlwaysLoginAdmins");
    TkrSetting& users = aSettings.Add(u"Users", os::Variant(int32_t{0}), krstUsers, u"Users");
    users.SetMin(os::Variant(int32_t{0}));
    users.SetMax(os::Variant(int32_t{2147483647}));
    // The defaults of the password settings are never shown: they are what clients log in with.
    for (const char16_t* name :
         {u"InitialAdminPassword", u"ClientAuthenticationPassword", u"ClientReaderPassword"})
        aSettings.Add(name, os::Variant(u""), krstPasswordString, name);
}

void TkrSecurityMonitor::LoadConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrAbstractSecurityMonitor::LoadConfig(aConfig);
    {
        std::lock_guard guard(smPasswordsLock);
        // ReplaceSecret wipes the previous value before the loaded one, or its default, takes its
        // place.
        ReplaceSecret(smInitialAdminPassword,
                      LoadPasswordSetting(aConfig, u"InitialAdminPassword", kDefaultInitialAdminPassword));
        ReplaceSecret(smClientAuthenticationPassword,
                      LoadPasswordSetting(aConfig, u"ClientAuthenticationPassword",
                                          kDefaultClientAuthenticationPassword));
        ReplaceSecret(smClientReaderPassword,
                      LoadPasswordSetting(aConfig, u"ClientReaderPassword", kDefaultClientReaderPassword));
    }
    // Without this a second load would meet the entries of the first and report them as
    // duplicates.
    smClearUserList();
    const int32_t count = aConfig.GetInteger(u"User_Count", 0);
    // Remembers how many stored entries SaveConfig has to empty later; a negative count is taken
    // as none.
    smLegacyStored = std::max(count, 0);
    smLegacyHandled = false;
    for (int32_t n = 1; n <= count; ++n) {
        TkrMemoryStream stream;
        aConfig.GetValueStream(u"User_" + os::IntToStr(n), stream);
        // Reading must begin at the first byte, wherever filling the stream has left its position.
        stream.SetPosition(0);
        TkrReader reader(stream);
        Ref<TkrSecurityTokenContainer> entry = TkrSecurityTokenContainer::CreateFromReader(reader);
        // The buffer still holds the entry's password after it has been parsed.
        krSecureWipe(const_cast<void*>(stream.Memory()), static_cast<size_t>(stream.Size()));
        const std::u16string name = entry->GetUserName();
        // Keeps the list sorted by name without regard to case. With "anna" and "Carl" in it,
        // "Bob" is placed before "Carl".
        auto at = std::lower_bound(
            smUserList.begin(), smUserList.end(), name,
            [](const auto& e, const auto& n) { return os::CaseFoldCompare(e->GetUserName(), n) < 0; });
        // In a sorted list an equal name can stand only at the insertion point, so one comparison
        // finds a duplicate: "bob" after "Bob" ends the load. The new entry is not in the list yet
        // and has to be freed here.
        if (at != smUserList.end() && os::CaseFoldEquals((*at)->GetUserName(), name)) {
            entry->Free();
            throw EkrSecurityMonitorException(this, u"Duplicate user entry in the configuration");
        }
        smUserList.insert(at, std::move(entry));
    }
}

void TkrSecurityMonitor::SaveConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrAbstractSecurityMonitor::SaveConfig(aConfig);
    {
        std::lock_guard guard(smPasswordsLock);
        SavePasswordSetting(aConfig, u"InitialAdminPassword", smInitialAdminPassword,
                            kDefaultInitialAdminPassword);
        SavePasswordSetting(aConfig, u"ClientAuthenticationPassword", smClientAuthenticationPassword,
                            kDefaultClientAuthenticationPassword);
        SavePasswordSetting(aConfig, u"ClientReaderPassword", smClientReaderPassword,
                            kDefaultClientReaderPassword);
    }
    // Legacy entries hold passwords in the clear: once a start has dealt with them they go.
    if (smLegacyHandled && smLegacyStored > 0) {
        // Empties User_1 up to the number found at load, then sets the count to zero. Resetting
        // smLegacyStored makes later saves skip this. Before a start has handled the entries they
        // are left in place, since that start may still import them.
        TkrMemoryStream empty;
        for (int32_t n = 1; n <= smLegacyStored; ++n)
            aConfig.SetValueStream(u"User_" + os::IntToStr(n), empty);
        aConfig.SetValue(u"User_Count", os::Variant(int32_t{0}));
        smLegacyStored = 0;
    }
}

bool TkrSecurityMonitor::scShouldFollowTransition(TkrStateComponent* aSender, bool aBefore,
                                                  TkrStateTransition aTransition, TkrState aNewState) {
    // What the base class follows is followed in any case; the rest adds one more reason, the
    // engine's own start.
    if (TkrAbstractSecurityMonitor::scShouldFollowTransition(aSender, aBefore, aTransition, aNewState))
        return true;
    // The monitor moves before the engine does, so that it is up when the engine is. Notices sent
    // after a transition, and transitions other than initializing and starting, are of no interest
    // here.
    if (!aBefore || (aTransition != krstInitializing && aTransition != krstStarting)) return false;
    if (aSender == nullptr || aSender != static_cast<TkrStateComponent*>(ServerEngine())) return false;
    // Looks at the step this monitor would take next from its own state towards the new one. It
    // follows when that step leads upwards, so a monitor that is already up stays where it is.
    const TkrStateTransition own = krStateTransitionOf(State(), krNextStateStep(State(), aNewState));
    return own == krstInitializing || own == krstStarting;
}

// --- Start and stop ---

void TkrSecurityMonitor::scStarting() {
    smCipherClass = TkrBaseCipher::PreferredKeyWrapClass();
    smNewAdminCreated = false;
    // Built ahead of the first access, so a failure in the dictionary shows before a database is
    // opened. The result is cached and scacOpenTables picks it up from there.
    krBuildUsersDictionary();
    std::unique_ptr<TkrSecurityConfigAccessContainer> container = smAcquireConfigAccess(true);
    // Carries over to scStarted, which imports the legacy users only when this start created
    // Administrator.
    smNewAdminCreated = smEnsureAdministrator(*container);
    smReleaseConfigAccess(std::move(container));
    TkrAbstractSecurityMonitor::scStarting();
}

// Returns true if the table was empty and Administrator has been created, false if the account was
// already there. A table with users but without Administrator is an error and stops the start.
bool TkrSecurityMonitor::smEnsureAdministrator(TkrSecurityConfigAccessContainer& aContainer) {
    using C = TkrSecurityConfigAccessContainer;
    TkrAbstractCursor* users = aContainer.Users();
    TkrRecordBuffer record(users);
    // Lifts any range and goes to the beginning, so that end of file at the first read means the
    // table has no records at all.
    krCheck(users->RangeReset());
    krCheck(users->SetToBegin());
    const uint32_t read = users->RecordGetNext(krltNoLock, record.Data());
    if (read == DBIERR_EOF) {
        smCipherClass = TkrBaseCipher::PreferredKeyWrapClass();
        std::u16string password = InitialAdminPassword();
        TkrWipeGuard wipePassword(password);
        // The lambda returns the insert's code, so a failed insert is rolled back and raised, and
        // the return of true below is reached only after a commit.
        krSecurityTransaction(this, users, [&] {
            record.Clear();
            record.Set(C::fUserID, os::Variant(os::Guid::Create().ToString()));
            record.Set(C::fUserName, os::Variant(std::u16string(krAdministratorUser)));
            // The user key is made here and sealed under the password, not opened again from the sealed
            // value: each opening by passphrase is a deliberately slow derivation.
            std::vector<uint8_t> userKey(krUserKeyLength);
            TkrWipeGuard wipeUser(userKey);
            smCipherClass->GenerateRandom(userKey.data(), krUserKeyLength);
            record.Set(C::fUserUserKey, os::Variant::FromBytes(krCipherSealBytesByPassphrase(
                                            smCipherClass, password, userKey, smSealOptions)));
            // Makes the admin key and seals it under the user key in one step. The plain key is
            // not returned, which is why it is opened again just below.
            record.Set(C::fUserAdminKey, os::Variant::FromBytes(krCipherSealSalted(
                                             smCipherClass, userKey, krUserKeyLength, smSealOptions)));
            std::vector<uint8_t> adminKey = krCipherOpenBytes(userKey, record.Get(C::fUserAdminKey));
            TkrWipeGuard wipeAdmin(adminKey);
            if (adminKey.size() != krUserKeyLength)
                throw EkrSecurityMonitorException(this, u"Internal error: admin key");
            // Closes the circle: whoever holds the admin key can reach this user key without
            // knowing the password.
            record.Set(C::fAdminUserKey, os::Variant::FromBytes(krCipherSealBytes(smCipherClass, adminKey,
                                                                                  userKey, smSealOptions)));
            const uint32_t result = users->RecordInsert(krltNoLock, record.Data());
            // The record was not stored, so its sealed keys are removed from the buffer as well.
            if (result != 0) {
                record.Set(C::fUserUserKey, os::Variant::Null());
                record.Set(C::fUserAdminKey, os::Variant::Null());
                record.Set(C::fAdminUserKey, os::Variant::Null());
            }
            return result;
        });
        return true;
    }
    if (read != 0) throw EkrSecurityMonitorException(this, read);
    // The search needs just the name field filled in. The record buffer, which held the first row
    // of the table, receives Administrator's row.
    TkrRecordBuffer key(users);
    key.Set(C::fUserName, os::Variant(std::u16string(krAdministratorUser)));
    const uint32_t found = users->RecordGetForKey(1, 0, false, key.Data(), record.Data(), true, true);
    if (found == DBIERR_RECNOTFOUND || found == DBIERR_EOF)
        throw EkrSecurityMonitorException(this, DBIERR_OBJNOTFOUND,
                                          u"Users table is invalid. Could not find Administrator user.");
    if (found != 0) throw EkrSecurityMonitorException(this, found);
    // The key wrap of the table is the one that sealed Administrator's keys; new values of the table
    // are sealed with the preferred one all the same, and older ones resealed as they are written.
    const TkrSealedInfo info = krCipherSealedInfo(record.Get(C::fUserAdminKey));
    // The sealed value names a key wrap that is not available. Asking for it by name makes the
    // start stop here with that name, instead of at a later login that cannot open the keys.
    if (info.Class == nullptr && !info.Name.empty()) TkrBaseCipher::MustFindKeyWrapClass(info.Name);
    smCipherClass = TkrBaseCipher::PreferredKeyWrapClass();
    return false;
}

// Completes the start in a fixed order: log in as Administrator, create accounts, test for default
// passwords, let the base class finish, then end sessions without security. What the account steps
// learn is passed on to smCheckDefaultPasswords to save it logins.
void TkrSecurityMonitor::scStarted() {
    // What this start learns of the built-in accounts' passwords, in the order of kBuiltInAccounts.
    std::array<std::optional<bool>, 3> onDesign;
    {  // the administrator's login and the passwords end with this block
        std::u16string password = InitialAdminPassword();
        TkrWipeGuard wipePassword(password);
        // Start completion runs before the state reads Started: the login is made directly.
        Ref<TkrLoggedInUser> admin =
            krMakeRef<TkrLoggedInUser>(*this, krAdministratorUser, password, std::vector<uint8_t>());
        // A password that opened the administrator's user key is its password: the design one or not.
        if (admin->GetIsUser()) onDesign[0] = krIsBuiltInDefaultPassword(krAdministratorUser, password);
        // Stays null when the configured password does not open the account, for instance because
        // it was changed after the first start. No accounts are imported or created then.
        auto* administrator =
            admin->GetIsAdmin() ? static_cast<IkrLoggedInAdministrator31000*>(admin.get()) : nullptr;
        std::u16string clientAuth = ClientAuthenticationPassword(), clientReader = ClientReaderPassword();
        TkrWipeGuard wipeAuth(clientAuth), wipeReader(clientReader);
        if (smNewAdminCreated && administrator != nullptr) {
            for (Ref<TkrSecurityTokenContainer>& entry : smUserList) {
                const std::u16string name = entry->GetUserName();
                // Administrator exists already, so a legacy entry of that name can only supply a
                // password; an empty one leaves the initial password in force.
                if (krSameUserName(name, krAdministratorUser)) {
                    if (!entry->Password().empty()) administrator->SetUserPassword(name, entry->Password());
                } else {
                    administrator->AddUser(name, entry->Password(), entry->HasToken(stAdmin),
                                           entry->HasToken(stRead), entry->HasToken(stWrite));
                }
            }
            // The flags are admin, read and write, in that order: the authentication account gets
            // all three, the reader account read alone.
            administrator->AddUser(std::u16string(krClientAuthenticationUser), clientAuth, true, true, true);
            onDesign[1] = krIsBuiltInDefaultPassword(krClientAuthenticationUser, clientAuth);
            administrator->AddUser(std::u16string(krClientReaderUser), clientReader, false, true, false);
            onDesign[2] = krIsBuiltInDefaultPassword(krClientReaderUser, clientReader);
        } else if (administrator != nullptr) {
            // The table existed before this start, so only missing accounts are added. The
            // passwords of those present are left to smCheckDefaultPasswords.
            if (!administrator->UserExists(std::u16string(krClientAuthenticationUser))) {
                administrator->AddUser(std::u16string(krClientAuthenticationUser), clientAuth, true, true,
                                       true);
                onDesign[1] = krIsBuiltInDefaultPassword(krClientAuthenticationUser, clientAuth);
            }
            if (!administrator->UserExists(std::u16string(krClientReaderUser))) {
                administrator->AddUser(std::u16string(krClientReaderUser), clientReader, false, true, false);
                onDesign[2] = krIsBuiltInDefaultPassword(krClientReaderUser, clientReader);
            }
        }
        admin = nullptr;
        // From now on SaveConfig may empty the stored entries. They count as handled even when the
        // table already had users and nothing was imported.
        smLegacyHandled = true;
        smClearUserList();
    }
    smCheckDefaultPasswords(onDesign);
    TkrAbstractSecurityMonitor::scStarted();
    smNewAdminCreated = false;
    // Sessions the engine opened before this monitor was attached carry no security: they end.
    if (TkrBaseServerEngine* engine = ServerEngine()) {
        // The lock is taken for one lookup at a time and released before the answer is returned,
        // so ending a session can itself call smSessionChecked, which takes the same lock.
        engine->bseFreeSessionsWhere([this](TkrAbstractSession* aSession) {
            std::lock_guard guard(smSessionsLock);
            return smSessions.count(aSession) == 0;
        });
    }
}

// Each slot of aOnDesign is true if the account is known to have its design password, false if it
// is known not to, and empty if nothing is known. The first loop applies configured passwords to
// the two client accounts, the second fills the gaps and logs a warning for each slot that is
// true.
void TkrSecurityMonitor::smCheckDefaultPasswords(std::array<std::optional<bool>, 3> aOnDesign) {
    // Logs in directly because LogIn insists on the started state, which is not reached yet.
    auto logIn = [this](std::u16string_view aName, std::u16string_view aPassword) {
        return krMakeRef<TkrLoggedInUser>(*this, aName, aPassword, std::vector<uint8_t>());
    };
    std::u16string clientAuth = ClientAuthenticationPassword(), clientReader = ClientReaderPassword();
    TkrWipeGuard wipeAuth(clientAuth), wipeReader(clientReader);
    for (const auto& [index, setting] :
         {std::pair<size_t, std::u16string_view>(1, clientAuth), {2, clientReader}}) {
        const TkrBuiltInAccount& account = kBuiltInAccounts[index];
        // An empty optional does not compare equal to false, so an unknown account goes on to the
        // test. Skipped are accounts known to have another password and settings that are the
        // default themselves, where there is nothing to change.
        if (krIsBuiltInDefaultPassword(account.Name, setting) || aOnDesign[index] == false) continue;
        Ref<TkrLoggedInUser> user = logIn(account.Name, account.DesignPassword);
        aOnDesign[index] = user->GetIsUser();
        // Example: the setting is "abc" and the account still has its design password. The login
        // succeeds, the password becomes "abc", and the slot turns false, so no warning follows.
        if (user->GetIsUser()) {
            user->liuSetOwnPassword(setting);
            aOnDesign[index] = false;
        }
    }
    for (size_t index = 0; index < std::size(kBuiltInAccounts); ++index) {
        const TkrBuiltInAccount& account = kBuiltInAccounts[index];
        // A login by password includes a slow key derivation, so it is made just for accounts
        // about which nothing is known yet.
        if (!aOnDesign[index].has_value())
            aOnDesign[index] = logIn(account.Name, account.DesignPassword)->GetIsUser();
        if (!*aOnDesign[index]) continue;
        // A default password does not stop the start; it is reported and the loop goes on to the
        // next account.
        lcLog(u"User \"" + std::u16string(account.Name) +
                  u"\" still has its default password: it logs in only from this computer until a password "
                  u"is set",
              0, lpWarn);
    }
}

void TkrSecurityMonitor::scStopping() {
    smNewAdminCreated = false;
    // The sessions this monitor checked lose their checks with their extenders: they end first.
    if (TkrBaseServerEngine* engine = ServerEngine()) {
        // The opposite choice to the one in scStarted: sessions in the set are ended, others are
        // left alone.
        engine->bseFreeSessionsWhere([this](TkrAbstractSession* aSession) {
            std::lock_guard guard(smSessionsLock);
            return smSessions.count(aSession) != 0;
        });
    }
    TkrAbstractSecurityMonitor::scStopping();
    // Closes the tables kept open for reuse. The pool must be empty before the next start, whose
    // first access treats a pooled container as an internal error.
    smFreePool();
}

namespace {

// A static object whose constructor registers the monitor class while the program loads and whose
// destructor removes it at exit, so no other code has to call either.
struct SecurityMonitorRegistration {
    SecurityMonitorRegistration() { TkrRegisterableComponent::rcRegister<TkrSecurityMonitor>(); }
    ~SecurityMonitorRegistration() {
        TkrRegisterableComponent::rcUnregister(TkrSecurityMonitor::StaticClass());
    }
} gSecurityMonitorRegistration;

}  // namespace

}  // namespace kr
