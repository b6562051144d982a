#include "engine/sql/ddl/ddl_catalog.h"

#include <algorithm>
#include <cstring>
#include <shared_mutex>
#include <unordered_set>

#include "engine/foundation/cipher.h"
#include "engine/foundation/cipher_helpers.h"
#include "engine/foundation/secure_wipe.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_field_defs.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_creation.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/routines/function_resolvers.h"
#include "engine/sql/routines/stored_routine_resolver.h"
#include "engine/sql/tree/psm_stream.h"
#include "platform/system_info.h"

namespace kr {

namespace {

// --- The password setting -------------------------------------------------------------------------

// Sealed values live under a key of this process only, so that no plain copy of a password stays in
// memory between uses.
struct TkrSealedPasswords {
    std::mutex Lock;
    uint8_t Key[32];
    std::vector<uint8_t> Current;               // empty: the default
    std::vector<std::vector<uint8_t>> Earlier;  // newest first
    // Counts the changes of Current and Earlier: a catalog found openable under one count may not be
    // under the next.
    uint64_t Generation = 1;

    TkrSealedPasswords() { os::RandomBytes(Key, sizeof Key); }
    std::vector<uint8_t> Seal(std::u16string_view aText) {
        return krCipherSealString(TkrBaseCipher::PreferredKeyWrapClass(), TkrByteSpan(Key, sizeof Key),
                                  aText);
    }
    std::u16string Open(const std::vector<uint8_t>& aSealed) {
        return krCipherOpenString(TkrByteSpan(Key, sizeof Key), os::Variant::FromBytes(aSealed));
    }
};

TkrSealedPasswords& Passwords() {
    static TkrSealedPasswords passwords;
    return passwords;
}

// A plain password that is wiped when it goes.
struct TkrPlainPassword {
    std::u16string Text;
    explicit TkrPlainPassword(std::u16string aText) : Text(std::move(aText)) {}
    ~TkrPlainPassword() { krSecureWipe(Text.data(), Text.size() * sizeof(char16_t)); }
    TkrPlainPassword(const TkrPlainPassword&) = delete;
    TkrPlainPassword& operator=(const TkrPlainPassword&) = delete;
};

// --- The four tables -------------------------------------------------------------------------------

struct TkrCatalogKindInfo {
    const char16_t* TableName;
    const char16_t* TableDescription;
    const char16_t* NameDescription;
    const char16_t* SourceDescription;
    const char16_t* Kind;       // in "<Kind> name cannot be blank", "Error in <Kind>AddBegin: ..."
    const char16_t* LowerKind;  // in "Error loading <kind> %s"
    const char16_t* NoTable;    // the kind's table is missing
    const char16_t* NotFound;   // drop of a name not in the catalog
};

const TkrCatalogKindInfo kKinds[4] = {
    {u"$SQL$PROCEDURES", u"Stored procedures", u"The name of the stored procedure",
     u"The SQL source block the procedure was defined with", u"Procedure", u"procedure",
     u"No stored procedure table exists for this database", u"Procedure %s was not found"},
    {u"$SQL$FUNCTIONS", u"Functions", u"The name of the function",
     u"The SQL source block the function was defined with", u"Function", u"function",
     u"No function table exists for this database", u"Procedure %s was not found"},
    {u"$SQL$TRIGGERS", u"Triggers", u"The name of the trigger",
     u"The SQL source block the trigger was defined with", u"Trigger", u"trigger",
     u"No trigger table is available for this database", u"Trigger %s was not found"},
    {u"$SQL$VIEWS", u"Stored procedures", u"The name of the view",
     u"The SQL source block the view was defined with", u"View", u"view",
     u"No view table is available for this database", u"View %s was not found"},
};

constexpr char16_t kNameIndex[] = u"ixName";
constexpr char16_t kTargetIndex[] = u"ixTarget";

void AddCatalogField(TkrSqlFieldDefList& aFields, std::u16string_view aName, TkrFieldType aType,
                     int32_t aUnit, bool aRequired, std::u16string_view aDescription,
                     int32_t aIncrement = 1) {
    TkrSqlFieldDefArgs args;
    args.aName = aName;
    args.aDescription = aDescription;
    args.aType = aType;
    args.aUnit = aUnit;
    args.aRequired = aRequired;
    args.aIncStart = aIncrement;
    args.aIncStep = aIncrement;
    aFields.AddField(args);
}

void CatalogFields(TkrSqlCatalogKind aKind, TkrSqlFieldDefList& aFields) {
    const TkrCatalogKindInfo& info = kKinds[aKind];
    AddCatalogField(aFields, u"Name", krtNullString, 128, true, info.NameDescription);
    if (aKind == ckTrigger)
        AddCatalogField(aFields, u"Target", krtNullString, 128, true,
                        u"The name of the target table for the trigger");
    AddCatalogField(aFields, u"Description", krtWideString, 128, false, u"A descriptive explanation");
    AddCatalogField(aFields, u"Code", krtBlob, 0, false, u"The actual code");
    AddCatalogField(aFields, u"Source", krtBlobWideMemo, 0, false, info.SourceDescription);
    if (aKind == ckTrigger) {
        AddCatalogField(aFields, u"Order", krtWord32, 4, false,
                        u"Firing order. Zero is first. Placeholder - not currently utilized.");
        AddCatalogField(
            aFields, u"Disabled", krtBoolean, 1, false,
            u"When true, prevents the trigger from firing. Placeholder - not currently utilized.");
    }
    AddCatalogField(aFields, u"Filler", krtByteArray, 16, false, u"Empty spaced for future enhancements", 0);
}

TkrSqlFieldProxy& CatalogField(TkrSqlTableProxy& aTable, std::u16string_view aName) {
    TkrSqlFieldProxy* field = aTable.FieldByName(aName);
    if (field == nullptr)
        throw EkrInternalSQLException(u"Internal error. System table field not found:%s", {aName});
    return *field;
}

std::u16string StringOf(const os::Variant& aValue) {
    return aValue.IsEmptyOrNull() ? std::u16string() : aValue.AsString();
}

void EnsureCatalogIndex(TkrSqlTableProxy& aTable, std::u16string_view aIndexName,
                        std::u16string_view aFieldName, TkrIndexDups aDups) {
    if (!aTable.IndexExists(aIndexName))
        aTable.AddIndex(aIndexName, {std::u16string(aFieldName)}, aDups, true, true);
    aTable.SetIndex(aIndexName);
}

}  // namespace

std::u16string krDefaultCatalogPassword() { return u"{7E2A9F41-B3C8-4D6E-A51F-9C0B8E2D7F36}"; }

namespace {

// The setting as the catalog keeps it: its sealed bytes (empty for the default), no cipher work; and
// the count of changes it is part of.
std::vector<uint8_t> SealedCatalogPassword(uint64_t& aGeneration) {
    TkrSealedPasswords& passwords = Passwords();
    std::lock_guard<std::mutex> guard(passwords.Lock);
    aGeneration = passwords.Generation;
    return passwords.Current;
}

uint64_t CatalogPasswordGeneration() {
    TkrSealedPasswords& passwords = Passwords();
    std::lock_guard<std::mutex> guard(passwords.Lock);
    return passwords.Generation;
}

// What a server database remembers of a catalog opened on it: the mode and the password setting.
uint64_t OpenedStamp(uint64_t aGeneration, TkrSqlPSMDictionaryMode aMode) {
    return aGeneration * 4 + static_cast<uint64_t>(aMode);
}

std::u16string OpenCatalogPassword(const std::vector<uint8_t>& aSealed) {
    return aSealed.empty() ? krDefaultCatalogPassword() : Passwords().Open(aSealed);
}

// --- The names stored functions may have ----------------------------------------------------------

// Every name a function row of any catalog of this process was listed with or stored under, so that a
// name outside it (a column name, mostly) is known to be no stored function without a catalog read.
// Names only join: a dropped function, a store rolled back or another database's function leaves its
// name in, which costs that name a catalog read and nothing else. Each server database lists its
// function rows once, when a catalog first opens its tables on it; every later row comes through
// AddEnd, committed or not.
class TkrFunctionNameSet {
  public:
    void Add(std::u16string_view aName) {
        std::string key;
        if (!KeyOf(aName, key)) {
            // Its equals may be plain names too: every name is asked from now on.
            FUnkeyed.store(true, std::memory_order_release);
            return;
        }
        std::unique_lock guard(FLock);
        FKeys.insert(std::move(key));
        FAny.store(true, std::memory_order_release);
    }
    bool MayHold(std::u16string_view aName) const {
        std::string key;
        if (!KeyOf(aName, key) || FUnkeyed.load(std::memory_order_acquire)) return true;
        if (!FAny.load(std::memory_order_acquire)) return false;
        std::shared_lock guard(FLock);
        return FKeys.count(key) != 0;
    }

  private:
    // The name as the Name index may equate it with others: ASCII upper case, cut at a NUL, at the
    // field's width and before trailing blanks. False for a name holding any other character: such a
    // name's equals depend on the index's collation and it is always asked of the catalog.
    static bool KeyOf(std::u16string_view aName, std::string& aKey) {
        constexpr size_t kKeyWidth = 100;  // below the Name field's 128 characters
        aName = aName.substr(0, std::min({aName.find(u'\0'), aName.size(), kKeyWidth}));
        while (!aName.empty() && aName.back() == u' ') aName.remove_suffix(1);
        aKey.resize(aName.size());
        for (size_t i = 0; i < aName.size(); ++i) {
            const char16_t c = aName[i];
            if (c < 0x20 || c > 0x7E) return false;
            aKey[i] = static_cast<char>(c >= u'a' && c <= u'z' ? c - (u'a' - u'A') : c);
        }
        return true;
    }

    mutable std::shared_mutex FLock;
    std::unordered_set<std::string> FKeys;
    std::atomic<bool> FAny{false};
    std::atomic<bool> FUnkeyed{false};  // a name without a key was added
};

TkrFunctionNameSet& FunctionNames() {
    static TkrFunctionNameSet names;
    return names;
}

}  // namespace

std::u16string krCatalogPassword() {
    TkrSealedPasswords& passwords = Passwords();
    std::lock_guard<std::mutex> guard(passwords.Lock);
    return passwords.Current.empty() ? krDefaultCatalogPassword() : passwords.Open(passwords.Current);
}

namespace {

// The earlier values in plain text, newest first (wiped by the caller).
std::vector<std::u16string> OpenEarlier(TkrSealedPasswords& aPasswords) {
    std::vector<std::u16string> earlier;
    for (const auto& sealed : aPasswords.Earlier) earlier.push_back(aPasswords.Open(sealed));
    return earlier;
}

void Wipe(std::vector<std::u16string>& aTexts) {
    for (std::u16string& text : aTexts) krSecureWipe(text.data(), text.size() * sizeof(char16_t));
}

// Makes aPassword the setting; the value it replaces goes first among the earlier ones.
void SetLocked(TkrSealedPasswords& aPasswords, std::u16string_view aPassword) {
    TkrPlainPassword current(aPasswords.Current.empty() ? krDefaultCatalogPassword()
                                                        : aPasswords.Open(aPasswords.Current));
    if (current.Text == aPassword) return;
    std::vector<std::u16string> earlier = OpenEarlier(aPasswords);
    std::vector<std::vector<uint8_t>> kept{aPasswords.Seal(current.Text)};
    for (const std::u16string& text : earlier)
        if (text != aPassword && text != current.Text) kept.push_back(aPasswords.Seal(text));
    Wipe(earlier);
    ++aPasswords.Generation;
    aPasswords.Earlier = std::move(kept);
    aPasswords.Current =
        aPassword == krDefaultCatalogPassword() ? std::vector<uint8_t>() : aPasswords.Seal(aPassword);
}

void CheckNoNul(std::u16string_view aPassword) {
    if (aPassword.find(u'\0') != std::u16string_view::npos)
        throw EkrInternalSQLException(u"The catalog password cannot hold a NUL character");
}

}  // namespace

namespace {

// Makes aPassword one of the earlier values (unless it is the setting or one already), so that a table
// left on it opens and is re-keyed.
void RememberCatalogPassword(std::u16string_view aPassword) {
    TkrSealedPasswords& passwords = Passwords();
    std::lock_guard<std::mutex> guard(passwords.Lock);
    TkrPlainPassword current(passwords.Current.empty() ? krDefaultCatalogPassword()
                                                       : passwords.Open(passwords.Current));
    if (current.Text == aPassword) return;
    std::vector<std::u16string> earlier = OpenEarlier(passwords);
    const bool known = std::find(earlier.begin(), earlier.end(), aPassword) != earlier.end();
    Wipe(earlier);
    if (known) return;
    passwords.Earlier.insert(passwords.Earlier.begin(), passwords.Seal(aPassword));
    ++passwords.Generation;
}

}  // namespace

void krSetCatalogPassword(std::u16string_view aPassword) {
    CheckNoNul(aPassword);
    TkrSealedPasswords& passwords = Passwords();
    std::lock_guard<std::mutex> guard(passwords.Lock);
    SetLocked(passwords, aPassword);
}

std::vector<std::u16string> krEarlierCatalogPasswords() {
    std::vector<std::u16string> earlier;
    {
        TkrSealedPasswords& passwords = Passwords();
        std::lock_guard<std::mutex> guard(passwords.Lock);
        earlier = OpenEarlier(passwords);
    }
    if (std::find(earlier.begin(), earlier.end(), krDefaultCatalogPassword()) == earlier.end())
        earlier.push_back(krDefaultCatalogPassword());
    return earlier;
}

std::u16string krCatalogPasswordRecord() {
    TkrSealedPasswords& passwords = Passwords();
    std::lock_guard<std::mutex> guard(passwords.Lock);
    if (passwords.Current.empty() && passwords.Earlier.empty()) return {};
    std::u16string record =
        passwords.Current.empty() ? krDefaultCatalogPassword() : passwords.Open(passwords.Current);
    std::vector<std::u16string> earlier = OpenEarlier(passwords);
    for (const std::u16string& text : earlier) record += u'\0' + text;
    Wipe(earlier);
    return record;
}

void krLoadCatalogPasswordRecord(std::u16string_view aRecord) {
    std::vector<std::u16string> values;
    for (size_t at = 0; at <= aRecord.size();) {
        const size_t end = std::min(aRecord.find(u'\0', at), aRecord.size());
        values.emplace_back(aRecord.substr(at, end - at));
        at = end + 1;
    }
    if (values.empty() || values.front().empty()) return;
    TkrSealedPasswords& passwords = Passwords();
    std::lock_guard<std::mutex> guard(passwords.Lock);
    SetLocked(passwords, values.front());
    std::vector<std::u16string> known = OpenEarlier(passwords);
    for (size_t i = 1; i < values.size(); ++i)
        if (!values[i].empty() && values[i] != values.front() &&
            std::find(known.begin(), known.end(), values[i]) == known.end()) {
            passwords.Earlier.push_back(passwords.Seal(values[i]));
            ++passwords.Generation;
            known.push_back(values[i]);
        }
    Wipe(known);
    Wipe(values);
}

void krForgetEarlierCatalogPasswords() {
    TkrSealedPasswords& passwords = Passwords();
    std::lock_guard<std::mutex> guard(passwords.Lock);
    passwords.Earlier.clear();
    ++passwords.Generation;
}

// --- The catalog -----------------------------------------------------------------------------------

TkrSqlPSMDictionary::TkrSqlPSMDictionary(TkrSqlDatabaseProxy* aDatabase, TkrSqlPSMDictionaryMode aMode)
    : FDatabase(aDatabase), fMode(aMode) {
    if (!OpensLate(*aDatabase, aMode)) OpenTables();
}

bool TkrSqlPSMDictionary::OpensLate(const TkrSqlDatabaseProxy& aDatabase, TkrSqlPSMDictionaryMode aMode) {
    if (aMode == dmDisabled) return true;
    // The tables were found whole on this database under this setting: they open when first needed.
    return aDatabase.ServerDatabase()->CatalogOpenedStamp() ==
           OpenedStamp(CatalogPasswordGeneration(), aMode);
}

TkrSqlPSMDictionary::~TkrSqlPSMDictionary() = default;

TkrDatabaseResolverHub& TkrSqlPSMDictionary::FunctionResolver() {
    std::call_once(fFunctionResolverMade,
                   [this] { fFunctionResolverHub = std::make_unique<TkrDatabaseResolverHub>(FDatabase); });
    return *fFunctionResolverHub;
}

TkrStoredProcsResolver& TkrSqlPSMDictionary::StoredProcsResolver() {
    return FunctionResolver().StoredProcs();
}

TkrTriggerResolver& TkrSqlPSMDictionary::TriggerResolver() {
    std::call_once(fTriggerResolverMade,
                   [this] { fTriggerResolver = std::make_unique<TkrTriggerResolver>(FDatabase); });
    return *fTriggerResolver;
}

void TkrSqlPSMDictionary::EnsureOpen() {
    if (fMode == dmDisabled || FOpened.load(std::memory_order_acquire)) return;
    // The lock is re-entrant: a use while this thread opens the tables finds them not yet there.
    std::lock_guard<std::recursive_mutex> guard(FLock);
    if (FOpened.load(std::memory_order_relaxed) || FOpening) return;
    OpenTables();
}

TkrSqlTableProxy* TkrSqlPSMDictionary::OpenedTable(TkrSqlCatalogKind aKind) {
    EnsureOpen();
    return FTables[aKind].get();
}

TkrSqlTableProxy* TkrSqlPSMDictionary::Table(TkrSqlCatalogKind aKind) { return OpenedTable(aKind); }

void TkrSqlPSMDictionary::OpenTables() {
    TkrSqlAbstractDatabase& server = *FDatabase->ServerDatabase();
    const bool writable = server.OpenMode() != omReadOnly;
    // A snapshot transaction cannot make tables (a catalog made inside one is disabled; one opened later
    // inside one only opens).
    const bool mayCreate = writable && !FDatabase->InSnapshotTransaction();
    uint64_t generation = 0;
    FPassword = SealedCatalogPassword(generation);
    const TkrPlainPassword password(OpenCatalogPassword(FPassword));
    server.sadLockTables();
    // Making and opening the catalog is the engine's work, not the user's: no rights are checked. The
    // session is exempt too, for the index builds run on databases of its own.
    TkrExtendableServerObject* session = server.Session();
    server.BeginIgnoreSecurity();
    if (session != nullptr) session->BeginIgnoreSecurity();
    struct Unlock {
        TkrSqlAbstractDatabase& Server;
        TkrExtendableServerObject* Session;
        bool& Opening;
        ~Unlock() {
            Opening = false;
            if (Session != nullptr) Session->EndIgnoreSecurity();
            Server.EndIgnoreSecurity();
            Server.sadUnlockTables();
        }
    } unlock{server, session, FOpening};
    FOpening = true;
    for (TkrSqlCatalogKind kind : {ckProcedure, ckView, ckFunction, ckTrigger})
        OpenTable(kind, writable, mayCreate, password.Text);
    for (const auto& table : FTables)
        if (table == nullptr) {
            for (auto& opened : FTables) opened.reset();
            throw EkrSqlPSMException(
                10503,
                u"One or more system tables can not be opened. Encrypted but no or wrong "
                u"password, or check that file access is not read only?");
        }
    // Before the tables count as open and before the stamp: a catalog that finds either finds the
    // names known.
    for (const std::u16string& function : List(ckFunction)) FunctionNames().Add(function);
    FOpened.store(true, std::memory_order_release);
    server.SetCatalogOpenedStamp(OpenedStamp(generation, fMode));
}

void TkrSqlPSMDictionary::OpenTable(TkrSqlCatalogKind aKind, bool aWritable, bool aMayCreate,
                                    std::u16string_view aPassword) {
    const std::u16string name = kKinds[aKind].TableName;
    TkrSqlDatabaseProxy& database = *FDatabase;
    const TkrSqlOpenmode openMode = aWritable ? somWriteShared : somReadOnly;
    // The catalog's cursors work for the engine for their whole life.
    auto open = [&](std::u16string_view aKey) {
        std::unique_ptr<TkrSqlTableProxy> table =
            database.TableByName(nullptr, u"", name, u"", openMode, false, aKey);
        if (table != nullptr) table->Cursor()->BeginIgnoreSecurity();
        return table;
    };
    // The common case first: the table is there and carries the current password.
    FTables[aKind] = open(aPassword);
    const bool exists = FTables[aKind] != nullptr || database.TableExists(name, aPassword);
    if (FTables[aKind] == nullptr && exists) {
        // Written with an earlier password: opened with that one and re-keyed (writable databases only).
        for (const std::u16string& earlier : krEarlierCatalogPasswords()) {
            TkrPlainPassword old(earlier);
            FTables[aKind] = open(old.Text);
            if (FTables[aKind] == nullptr) continue;
            if (aMayCreate && FTables[aKind]->Cursor()->sbcChangePassword(aPassword) == 0) {
                FTables[aKind].reset();
                FTables[aKind] = open(aPassword);
            }
            break;
        }
    } else if (!exists && aMayCreate) {
        TkrSqlFieldDefList fields;
        CatalogFields(aKind, fields);
        TkrSqlTableCreateOptions options;
        options.aDescription = kKinds[aKind].TableDescription;
        options.aEncryptionEngine = u"kr1xdefault";
        options.aTableKey = std::u16string(aPassword);
        options.aTableScope = fMode == dmTemporaryGlobal     ? tsTempGlobal
                              : fMode == dmTemporaryDatabase ? tsTempDatabase
                                                             : tsPersistent;
        database.CreateTable(nullptr, name, fields, {}, options, {}, {}, {});
        FTables[aKind] = open(aPassword);
    }
    if (TkrSqlTableProxy* table = FTables[aKind].get()) {
        if (aKind == ckTrigger) EnsureCatalogIndex(*table, kTargetIndex, u"Target", idAll);
        EnsureCatalogIndex(*table, kNameIndex, u"Name", idNone);
    }
}

void TkrSqlPSMDictionary::Lock() {
    FLock.lock();
    ++FLocked;
}

void TkrSqlPSMDictionary::Unlock() {
    --FLocked;
    FLock.unlock();
}

void TkrSqlPSMDictionary::CheckEnabled() const {
    if (fMode == dmDisabled)
        throw EkrSqlPSMException(12289, u"PSM Dictionary mode has been set to dmDisabled");
}

TkrSqlTableProxy& TkrSqlPSMDictionary::RequireTable(TkrSqlCatalogKind aKind) {
    TkrSqlTableProxy* table = OpenedTable(aKind);
    if (table == nullptr) throw EkrInternalSQLException(kKinds[aKind].NoTable);
    return *table;
}

bool TkrSqlPSMDictionary::Locate(TkrSqlCatalogKind aKind, std::u16string_view aName) {
    TkrSqlTableProxy& table = *FTables[aKind];
    table.SetRange1(os::Variant(std::u16string(aName)));
    return table.First();
}

std::unique_ptr<TkrMemoryStream> TkrSqlPSMDictionary::AddBegin(TkrSqlCatalogKind aKind,
                                                               std::u16string_view aName,
                                                               bool aCanOverwrite) {
    CheckEnabled();
    const TkrCatalogKindInfo& info = kKinds[aKind];
    if (aName.empty()) throw EkrInternalSQLException(std::u16string(info.Kind) + u" name cannot be blank");
    if ((!aCanOverwrite || aKind == ckView) && Exists(aKind, aName))
        throw EkrInternalSQLException(
            u"Error in " + std::u16string(info.Kind) + u"AddBegin: " + info.Kind + u" already exists: %s",
            {aName});
    return std::make_unique<TkrMemoryStream>();
}

void TkrSqlPSMDictionary::AddEnd(TkrSqlCatalogKind aKind, std::u16string_view aName,
                                 std::u16string_view aTarget, std::u16string_view aDescription,
                                 std::u16string_view aSource, std::unique_ptr<TkrMemoryStream> aStream,
                                 bool aCanOverwrite) {
    CheckEnabled();
    TkrSqlTableProxy& table = RequireTable(aKind);
    const bool found = aCanOverwrite && aKind != ckView && Locate(aKind, aName);
    if (found && aKind == ckTrigger) {
        const std::u16string stored = StringOf(CatalogField(table, u"Target").GetValue());
        if (!os::CaseFoldEquals(stored, aTarget))
            throw EkrInternalSQLException(u"Can't change target table of existing trigger %s from %s to %s",
                                          {aName, stored, aTarget});
    }
    if (aKind == ckFunction) FunctionNames().Add(aName);
    if (!found) table.Insert();
    CatalogField(table, u"Name").SetValue(os::Variant(std::u16string(aName)));
    if (aKind == ckTrigger) CatalogField(table, u"Target").SetValue(os::Variant(std::u16string(aTarget)));
    CatalogField(table, u"Description").SetValue(os::Variant(std::u16string(aDescription)));
    CatalogField(table, u"Source").SetValue(os::Variant(std::u16string(aSource)));
    std::vector<uint8_t> code(static_cast<size_t>(aStream->Size()));
    if (!code.empty()) std::memcpy(code.data(), aStream->Memory(), code.size());
    CatalogField(table, u"Code").SetValue(os::Variant::FromBytes(std::move(code)));
    if (found) {
        const uint32_t result = table.Update();
        if (result != 0) throw EkrSqlDatabaseProxyException(result);
    } else {
        table.Post(false);
    }
}

bool TkrSqlPSMDictionary::MayHoldFunction(std::u16string_view aName) const {
    return fMode != dmDisabled && FunctionNames().MayHold(aName);
}

bool TkrSqlPSMDictionary::Exists(TkrSqlCatalogKind aKind, std::u16string_view aName) {
    return fMode != dmDisabled && OpenedTable(aKind) != nullptr && Locate(aKind, aName);
}

std::unique_ptr<TkrMemoryStream> TkrSqlPSMDictionary::LoadBegin(TkrSqlCatalogKind aKind,
                                                                std::u16string_view aName) {
    CheckEnabled();
    TkrSqlTableProxy& table = RequireTable(aKind);
    if (!Locate(aKind, aName))
        throw EkrInternalSQLException(u"Error loading " + std::u16string(kKinds[aKind].LowerKind) + u" %s",
                                      {aName});
    const os::Variant code = CatalogField(table, u"Code").GetValue();
    auto stream = std::make_unique<TkrMemoryStream>();
    if (!code.IsEmptyOrNull()) {
        const std::vector<uint8_t> bytes = code.AsBytes();
        stream->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
    stream->Seek(0, os::SeekOrigin::Beginning);
    return stream;
}

void TkrSqlPSMDictionary::LoadEnd(std::unique_ptr<TkrMemoryStream> aStream) {
    CheckEnabled();
    aStream.reset();
}

bool TkrSqlPSMDictionary::QueryInfo(TkrSqlCatalogKind aKind, std::u16string_view aName,
                                    std::u16string& aTarget, std::u16string& aDescription,
                                    std::u16string& aSource) {
    if (!Exists(aKind, aName)) return false;
    TkrSqlTableProxy& table = *FTables[aKind];
    aDescription = StringOf(CatalogField(table, u"Description").GetValue());
    aSource = StringOf(CatalogField(table, u"Source").GetValue());
    if (aKind == ckTrigger) aTarget = StringOf(CatalogField(table, u"Target").GetValue());
    return true;
}

void TkrSqlPSMDictionary::Drop(TkrSqlCatalogKind aKind, std::u16string_view aName) {
    CheckEnabled();
    TkrSqlTableProxy& table = RequireTable(aKind);
    if (!Locate(aKind, aName)) throw EkrInternalSQLException(kKinds[aKind].NotFound, {aName});
    const uint32_t result = table.Delete();
    if (result != 0) throw EkrSqlDatabaseProxyException(result);
}

std::vector<std::u16string> TkrSqlPSMDictionary::ColumnValues(TkrSqlCatalogKind aKind,
                                                              std::u16string_view aColumn) {
    std::vector<std::u16string> values;
    if (fMode == dmDisabled || OpenedTable(aKind) == nullptr) return values;
    TkrSqlTableProxy& table = *FTables[aKind];
    table.ClearRange();
    TkrSqlFieldProxy& field = CatalogField(table, aColumn);
    for (bool more = table.First(); more; more = table.Next()) values.push_back(StringOf(field.GetValue()));
    return values;
}

std::vector<std::u16string> TkrSqlPSMDictionary::TriggerListByTarget(std::u16string_view aTargetTableName) {
    std::vector<std::u16string> names;
    if (fMode == dmDisabled || OpenedTable(ckTrigger) == nullptr) return names;
    TkrSqlTableProxy& table = *FTables[ckTrigger];
    struct NameIndexAgain {
        TkrSqlTableProxy& Table;
        ~NameIndexAgain() {
            try {
                Table.SetIndex(kNameIndex);
            } catch (...) {
                // The next lookup sets its range on whatever index is current and fails visibly.
            }
        }
    } nameIndexAgain{table};
    table.SetIndex(kTargetIndex);
    table.SetRange1(os::Variant(std::u16string(aTargetTableName)));
    TkrSqlFieldProxy& name = CatalogField(table, u"Name");
    for (bool more = table.First(); more; more = table.Next()) names.push_back(StringOf(name.GetValue()));
    return names;
}

bool TkrSqlPSMDictionary::AnyRefersTo(TkrSqlStoredObjectKind aKind, std::u16string_view aTable,
                                      std::u16string_view aColumn, std::u16string& aName) {
    if (aKind != TkrSqlStoredObjectKind::Trigger) return false;
    (void)TkrSqlBuilderRules::Get();  // every node class a stored tree may hold
    for (const std::u16string& name : List(ckTrigger)) {
        std::unique_ptr<TkrMemoryStream> stream = LoadBegin(ckTrigger, name);
        TkrSqlPSMReader reader(*stream);
        std::unique_ptr<TkrSqlRootNode> trigger = reader.ReadNodeAs<TkrSqlRootNode>(nullptr);
        LoadEnd(std::move(stream));
        if (aColumn.empty() ? trigger->RefersTo(aTable) : trigger->RefersTo2(aTable, aColumn)) {
            aName = name;
            return true;
        }
    }
    return false;
}

uint32_t TkrSqlPSMDictionary::ChangeSystemPassword(std::u16string_view, std::u16string_view aPass) {
    CheckEnabled();
    if (aPass.empty()) throw EkrInternalSQLException(u"The catalog password cannot be empty");
    CheckNoNul(aPass);
    EnsureOpen();
    TkrPlainPassword old(OpenCatalogPassword(FPassword));
    // Known before any table carries it: a table left on it when the re-keying and its undoing both
    // fail (an engine suspended by a failed write) still opens later, and is re-keyed then.
    RememberCatalogPassword(aPass);
    std::vector<TkrSqlCatalogKind> done;
    auto rekey = [](TkrSqlTableProxy& aTable, std::u16string_view aKey) -> uint32_t {
        try {
            return aTable.Cursor()->sbcChangePassword(aKey);
        } catch (const EkrBaseException& e) {
            return e.GetErrorCode() != 0 ? e.GetErrorCode() : DBIERR_WRITEERR;
        }
    };
    for (TkrSqlCatalogKind kind : {ckProcedure, ckFunction, ckTrigger, ckView}) {
        const uint32_t code = rekey(RequireTable(kind), aPass);
        if (code != 0) {
            for (TkrSqlCatalogKind back : done) rekey(*FTables[back], old.Text);
            return code;
        }
        done.push_back(kind);
    }
    FPassword = aPass == krDefaultCatalogPassword() ? std::vector<uint8_t>() : Passwords().Seal(aPass);
    // The setting follows, so that the catalogs still on the earlier password are re-keyed when opened.
    krSetCatalogPassword(aPass);
    return 0;
}

}  // namespace kr
