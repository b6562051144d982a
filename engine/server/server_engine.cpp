/*
 * Runs the life cycle of a database server engine: it holds the configuration, opens sessions,
 * resolves folder paths and closes folders and tables that have fallen idle. Initializing sizes
 * and creates the buffer manager, starting launches a one-second cleanup timer, and stopping ends
 * that timer and frees the folders. Most settings may change only while the engine is inactive,
 * and they are persisted both to a configuration store and to a stream. The folder list and the
 * two inactive lists have separate padlocks, and the cleanup tick and the session and folder calls
 * meet on these.
 */
#include "engine/server/server_engine.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/identifiers.h"
#include "engine/foundation/settings.h"
#include "engine/foundation/typed_values.h"
#include "engine/server/alias_handler.h"
#include "engine/server/root_table.h"
#include "engine/server/server_folder.h"
#include "engine/server/server_session.h"
#include "engine/server/system_database.h"
#include "engine/storage/blob_engine.h"
#include "engine/storage/block_cache.h"
#include "engine/storage/deadline.h"
#include "engine/storage/intrusive_links.h"
#include "engine/storage/storage_engine_registry.h"
#include "engine/storage/storage_transaction.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace kr {

namespace {

// Indexed by option number, so the order must match the enum. The same strings are written to the
// configuration and the stream, so changing one makes previously stored settings lose that option
// on load.
constexpr std::u16string_view kOptionNames[kServerEngineOptionCount] = {
    u"seoReadOnly",        u"seoForceFailSafe", u"seoCloseInactiveFolders", u"seoCloseInactiveTables",
    u"seoInMemOnly",       u"seoIsSecure",      u"seoVerifyTableNames",     u"seoCloseAllWhenInactive",
    u"seoKeepSessionStats"};
constexpr std::u16string_view kJournalClasses[] = {u"Tkr1xRollbackJournalEngine", u"Tkr1xJournalEngine",
                                                   u"Tkr1xCommitJournalEngine"};
constexpr int kMaxInactiveFolders = 16;
constexpr int kMaxInactiveTables = 256;
// Expressed in days because the cleanup tick compares it with the difference of two DateTime
// values; 2/3 of a day times 24 gives the 16 hours.
constexpr double kFolderIdleDays = 2.0 / 3.0;  // 16 hours
constexpr double kTableIdleDays = 5.0 / 6.0;   // 20 hours

// Each fact has its own fallback, so a failed query never stops the engine from initializing. The
// fallbacks feed the two size functions below.
void RealMachineFacts(int64_t& aTotalMemoryMB, int64_t& aFreeBytes, int64_t& aMaxFileSize,
                      const std::filesystem::path& aTempFolder) {
    try {
        aTotalMemoryMB = static_cast<int64_t>(os::GetMemoryStatus().total_physical / 1048576);
    } catch (...) {
        // With 4096 MB the default cache works out at 2048 MB: the reserve is 2048, and both the
        // remainder and half of the total are 2048.
        aTotalMemoryMB = 4096;
    }
    struct statvfs info {};
    // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize. The -1 on
    // failure means "unknown" and makes the automatic temp store size 0.
    aFreeBytes = ::statvfs(aTempFolder.c_str(), &info) == 0
                     ? static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize)
                     : -1;
    try {
        aMaxFileSize = os::MaxFileSize(os::FileSystemName(aTempFolder));
    } catch (...) {
        aMaxFileSize = INT64_MAX;
    }
}

// Replaceable through SetMachineFacts. It is atomic because scInitializing may read it on another
// thread than the one that sets it.
std::atomic<TkrServerEngine::TkrMachineFacts> gMachineFacts{&RealMachineFacts};

// Strips every character up to and including the space, so tabs and line breaks go too, but a
// no-break space stays. Text made only of such characters gives an empty string.
std::u16string Trim(std::u16string_view aText) {
    size_t begin = 0, end = aText.size();
    while (begin < end && aText[begin] <= u' ') ++begin;
    while (end > begin && aText[end - 1] <= u' ') --end;
    return std::u16string(aText.substr(begin, end - begin));
}

// An empty path also counts as in-memory, so callers trim first: a path of blanks then lands here
// as well.
bool IsInMemoryPath(std::u16string_view aPath) { return aPath.empty() || aPath.front() == u'#'; }

// Whether aPath equals aRoot or lies below it (both canonical).
bool IsInside(const std::filesystem::path& aPath, const std::filesystem::path& aRoot) {
    auto p = aPath.begin();
    for (auto r = aRoot.begin(); r != aRoot.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        // Compares whole path components instead of text. With the root /data/db, the path
        // /data/db/x is inside, while /data/dbx is not, although its text starts with the same
        // characters.
        if (p == aPath.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

// There is no range check: aOption must be below kServerEngineOptionCount.
std::u16string_view krServerEngineOptionName(TkrServerEngineOption aOption) { return kOptionNames[aOption]; }

// Gives the cache size in MB. A setting of 1 or more is taken as it is; 0 or a negative value asks
// for an automatic size based on the physical memory.
int32_t krServerEngineCacheSize(int32_t aMaxRAM, int64_t aTotalMB) {
    if (aMaxRAM >= 1) return aMaxRAM;
    // Keeps back a fifth of the memory, but at least 2048 MB. For 16000 MB the reserve is 3200 and
    // the cache 12800.
    const int64_t reserve = std::max<int64_t>(aTotalMB * 2 / 10, 2048);
    // Half of the total is the lower bound for small machines: with 3000 MB the reserve of 2048
    // would leave 952, so the cache gets 1500 instead.
    const int64_t size = std::max<int64_t>(aTotalMB - reserve, aTotalMB / 2);
    // A total of 0 ends up as 1, so the result is never zero or negative.
    return static_cast<int32_t>(std::clamp<int64_t>(size, 1, INT32_MAX));
}

// Gives the temp store size in MB. Here 0 is a valid explicit setting and is returned unchanged;
// only a negative value asks for an automatic size.
int32_t krServerEngineTempStoreSize(int32_t aTempStoreSize, int32_t aCacheMB, int64_t aFreeBytes,
                                    int64_t aMaxFileSize) {
    if (aTempStoreSize >= 0) return aTempStoreSize;
    if (aFreeBytes < 0) return 0;
    constexpr int64_t kThreeMB = 3145728;
    // Dividing bytes by 3 MB gives a third of the amount, in MB. A cache of 12800 MB allows
    // 128000, but 307200 MB of free space allows only 102400, so 102400 wins unless the file size
    // limit is lower still.
    const int64_t size = std::min<int64_t>(aMaxFileSize / kThreeMB,
                                           std::min<int64_t>(int64_t{aCacheMB} * 10, aFreeBytes / kThreeMB));
    return static_cast<int32_t>(std::clamp<int64_t>(size, 0, INT32_MAX));
}

void TkrServerEngine::SetMachineFacts(TkrMachineFacts aFacts) {
    // Null puts the real query back. The new function takes effect at the next scInitializing; a
    // running engine keeps the sizes it computed.
    gMachineFacts.store(aFacts != nullptr ? aFacts : &RealMachineFacts);
}

TkrServerEngine::TkrServerEngine(os::Component* aOwner) : TkrBaseServerEngine(aOwner) {
    // If no GUID can be created, the engine goes on with a default-constructed one instead of
    // failing construction.
    if (!os::Guid::TryCreate(seServerGuid)) seServerGuid = os::Guid{};
    seOwnedAliasHandler = seCreateAliasHandler();
    // seAliasHandler is a plain link, whereas seOwnedAliasHandler holds the ownership. Setting
    // another handler later therefore leaves the built-in one alive, just unlinked.
    SetAliasHandler(seOwnedAliasHandler.get());
}

TkrServerEngine::~TkrServerEngine() = default;

void TkrServerEngine::seLinkStatementCounts(TkrStatementCounts& aCounts) {
    std::lock_guard guard(seStatementCountsPadlock);
    krLinkAppend(seStatementCountsHead, seStatementCountsTail, &aCounts, &TkrStatementCounts::scNext,
                 &TkrStatementCounts::scPrev);
}

// Moves the counts into the "gone" totals and unlinks the entry under one lock, so a concurrent
// sum finds them either in the list or in the totals, never in both and never in neither.
void TkrServerEngine::seUnlinkStatementCounts(TkrStatementCounts& aCounts) {
    std::lock_guard guard(seStatementCountsPadlock);
    // Read once, so that both halves belong to the same moment: the low 32 bits are the executing
    // statements, the high 32 bits the executed ones.
    const uint64_t word = aCounts.Word();
    seGoneExecuting += static_cast<uint32_t>(word);
    seGoneExecuted += word >> 32;
    krLinkRemove(seStatementCountsHead, seStatementCountsTail, &aCounts, &TkrStatementCounts::scNext,
                 &TkrStatementCounts::scPrev);
}

// The caller must hold seStatementCountsPadlock, since the list is walked without locking here.
void TkrServerEngine::seSumStatementCounts(uint64_t& aExecuting, uint64_t& aExecuted) const {
    aExecuting = seGoneExecuting;
    aExecuted = seGoneExecuted;
    for (const TkrStatementCounts* counts = seStatementCountsHead; counts != nullptr;
         counts = counts->scNext) {
        const uint64_t word = counts->Word();
        aExecuting += static_cast<uint32_t>(word);
        aExecuted += word >> 32;
    }
}

int32_t TkrServerEngine::ExecutingStatements() const {
    std::lock_guard guard(seStatementCountsPadlock);
    uint64_t executing = 0, executed = 0;
    seSumStatementCounts(executing, executed);
    // Narrowing to 32 bits discards carries out of the low halves: 0xFFFFFFFF in one entry plus 1
    // in another adds up to 0 executing statements.
    return static_cast<int32_t>(executing);
}

int32_t TkrServerEngine::ExecutedStatements() const {
    std::lock_guard guard(seStatementCountsPadlock);
    uint64_t executing = 0, executed = 0;
    seSumStatementCounts(executing, executed);
    // The counters themselves are never set back. A reset only remembers the total at that time,
    // so with 120 executed now and 100 at the reset the result is 20.
    return static_cast<int32_t>(executed - seExecutedAtReset);
}

void TkrServerEngine::ResetExecutedStatements() {
    std::lock_guard guard(seStatementCountsPadlock);
    uint64_t executing = 0;
    // The sum is written straight into seExecutedAtReset as the new baseline; the executing count
    // is computed too but not needed.
    seSumStatementCounts(executing, seExecutedAtReset);
}

void TkrServerEngine::BeforeDestruction() {
    // Stops the engine and frees the sessions (and, in the stopping step, the folders).
    TkrBaseServerEngine::BeforeDestruction();
    // Comes after the base call, which has already stopped the engine. Passing null skips the
    // inactivity check in both setters, so unlinking cannot fail on that account.
    SetAliasHandler(nullptr);
    SetSqlEngine(nullptr);
}

TkrComponentOwned<TkrBaseAliasHandler> TkrServerEngine::seCreateAliasHandler() {
    return krNewComponent<TkrSimpleAliasHandler>();
}

// --- properties ---

void TkrServerEngine::SetMaxRAM(int32_t aValue) {
    // Assigning the current value returns before the state check, so it is allowed even on an
    // active engine. The temp store and table extension setters work the same way; the setters
    // below them check the state first.
    if (aValue == seMaxRAM) return;
    scCheckInactive();
    seMaxRAM = aValue;
}

void TkrServerEngine::SetTempStorePath(std::u16string_view aValue) {
    if (aValue == seTempStorePath) return;
    scCheckInactive();
    seTempStorePath = aValue;
}

void TkrServerEngine::SetTempStoreSize(int32_t aValue) {
    if (aValue == seTempStoreSize) return;
    scCheckInactive();
    seTempStoreSize = aValue;
}

void TkrServerEngine::SetTableExtension(std::u16string_view aValue) {
    if (aValue == seTableExtension) return;
    scCheckInactive();
    // The old extension stays in place when the new one is refused, because the assignment comes
    // after the check.
    if (const uint32_t code = krCheckValidIdent(aValue, DBIERR_INVALIDFILEEXTN, false, false)) krcError(code);
    seTableExtension = aValue;
}

void TkrServerEngine::SetServerName(std::u16string_view aValue) {
    scCheckInactive();
    seServerName = aValue;
}

void TkrServerEngine::SetOptions(TkrServerEngineOptions aValue) {
    scCheckInactive();
    // Bits beyond the known options are dropped, so a stored value never carries a flag without a
    // name.
    seOptions = static_cast<TkrServerEngineOptions>(aValue & ((1u << kServerEngineOptionCount) - 1));
}

void TkrServerEngine::SetJournalEngineClass(std::u16string_view aValue) {
    scCheckInactive();
    // An empty name is accepted. Other names must match one of the known classes, ignoring case,
    // and are stored in the caller's spelling.
    if (!aValue.empty() &&
        std::none_of(std::begin(kJournalClasses), std::end(kJournalClasses),
                     [&](std::u16string_view c) { return os::CaseFoldCompare(c, aValue) == 0; }))
        krcError(DBIERR_KR_UNSUPSUBENGINE,
                 u"Unknown journal engine class: \"" + std::u16string(aValue) + u"\"");
    seJournalEngineClass = aValue;
}

void TkrServerEngine::SetDataRoots(std::u16string_view aValue) {
    scCheckInactive();
    seDataRoots = aValue;
}

void TkrServerEngine::SetDataFolder(std::u16string_view aValue) {
    scCheckInactive();
    seDataFolder = aValue;
}

void TkrServerEngine::SetAliasHandler(TkrBaseAliasHandler* aValue) {
    if (aValue == seAliasHandler) return;
    // Only linking a new handler needs an inactive engine; clearing the link is allowed in any
    // state, which the teardown in BeforeDestruction relies on.
    if (aValue != nullptr) scCheckInactive();
    // The dependency on the old handler must be dropped before the pointer is replaced, or its
    // later destruction would still notify this engine.
    if (seAliasHandler != nullptr) krcRemoveDependingOn(seAliasHandler);
    seAliasHandler = aValue;
    if (seAliasHandler != nullptr) {
        krcAddDependingOn(seAliasHandler);
        seAliasHandler->krcSetDisplayName(u"Aliases");
        seAliasHandler->SetName(Name().empty() ? std::u16string() : Name() + u"_AliasHandler");
    }
}

void TkrServerEngine::SetSqlEngine(TkrComponent* aValue) {
    if (aValue == seSqlEngine) return;
    if (aValue != nullptr) scCheckInactive();
    if (seSqlEngine != nullptr) krcRemoveDependingOn(seSqlEngine);
    seSqlEngine = aValue;
    // Null when the component is not a TkrBaseSqlEngine. The component is then still linked, but
    // there is no statement factory.
    seStatementFactory = dynamic_cast<TkrBaseSqlEngine*>(aValue);
    if (seSqlEngine != nullptr) krcAddDependingOn(seSqlEngine);
}

void TkrServerEngine::SetName(std::u16string aName) {
    TkrBaseServerEngine::SetName(aName);
    if (seAliasHandler != nullptr)
        seAliasHandler->SetName(aName.empty() ? std::u16string() : aName + u"_AliasHandler");
}

void TkrServerEngine::krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) {
    TkrBaseServerEngine::krcNotification(aSender, aOp, aParam);
    if (aOp != krn_Destroy || aSender == nullptr) return;
    if (aSender == seAliasHandler || aSender == seSqlEngine) {
        // The engine is deactivated while the link is still set, so that shutting down can still
        // use the component. The links are then cleared directly, without the setters.
        try {
            SetActive(false);
        } catch (...) {
            // Going away regardless: the link is cleared below.
        }
        if (aSender == seAliasHandler) seAliasHandler = nullptr;
        if (aSender == seSqlEngine) {
            seSqlEngine = nullptr;
            seStatementFactory = nullptr;
        }
    }
}

bool TkrServerEngine::scIsStateParent(TkrComponent* aComponent) {
    return (aComponent != nullptr && aComponent == seSqlEngine) ||
           TkrBaseServerEngine::scIsStateParent(aComponent);
}

os::HRESULT TkrServerEngine::bseCreateInstanceFor(TkrAbstractSession* aSession, std::u16string_view aName,
                                                  const os::Guid& aClassID, IInterface* aOuter,
                                                  const os::Guid& aIID, Ref<IInterface>& aInterface) {
    // The two names in angle brackets are special targets, matched without regard to case: the
    // alias handler, and the process-wide class factory hook. Other names go on to the base class.
    if (os::CaseFoldCompare(aName, u"<AliasHandler>") == 0) {
        if (seAliasHandler == nullptr) return os::E_NOINTERFACE;
        return seAliasHandler->krcCreateInstance(nullptr, aClassID, aOuter, aIID, aInterface);
    }
    if (os::CaseFoldCompare(aName, u"<Registry>") == 0) {
        const TkrClassFactoryRegistryHook registry = krGetClassFactoryRegistryHook();
        if (registry == nullptr) return os::E_NOTIMPL;
        return registry(aClassID, aOuter, aIID, aInterface);
    }
    return TkrBaseServerEngine::bseCreateInstanceFor(aSession, aName, aClassID, aOuter, aIID, aInterface);
}

// --- configuration ---

void TkrServerEngine::GetConfigSettings(TkrBaseSettings& aSettings) {
    TkrBaseServerEngine::GetConfigSettings(aSettings);
    aSettings.Add(u"ServerName", os::Variant(u"KorvidDB"), krstString, u"ServerName");
    TkrSetting& maxRam = aSettings.Add(u"MaxRam", os::Variant(int32_t{-1}), krstInteger, u"MaxRam");
    maxRam.SetMin(os::Variant(int32_t{-1}));
    maxRam.SetMax(os::Variant(int32_t{131072}));
    aSettings.Add(u"TempStoreSize", os::Variant(int32_t{-1}), krstInteger, u"TempStoreSize")
        .SetMin(os::Variant(int32_t{-1}));
    aSettings.Add(u"TempStorePath", os::Variant(u""), krstString, u"TempStorePath");
    TkrSetting& journal =
        aSettings.Add(u"JournalEngineClass", os::Variant(u""), krstString, u"JournalEngineClass");
    journal.SetEnforceValues(true);
    journal.SetValueList(u"Tkr1xRollbackJournalEngine,Tkr1xJournalEngine,Tkr1xCommitJournalEngine");
    // The value list has the same order as kOptionNames, without the "seo" prefix; keep the two in
    // step when an option is added.
    aSettings.Add(u"Options", os::Variant(u""), krstMultiOption, u"Options")
        .SetValueList(
            u"ReadOnly,ForceFailSafe,CloseInactiveFolders,CloseInactiveTables,InMemOnly,IsSecure,"
            u"VerifyTableNames,CloseAllWhenInactive,KeepSessionStats");
    aSettings.Add(u"DataRoots", os::Variant(u""), krstString, u"DataRoots");
    aSettings.Add(std::u16string(krAllowRemoteFileBlobsSetting), os::Variant(false), krstBoolean,
                  std::u16string(krAllowRemoteFileBlobsSetting));
    aSettings.Add(u"ActiveOptions", os::Variant(u""), krstCaption, u"ActiveOptions")
        .SetLabel(u"Active Options");
    aSettings.Add(u"ServerEngine Version", os::Variant(krcGetVersion()), krstCaption,
                  u"ServerEngine Version");
}

void TkrServerEngine::LoadOptionsFromConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrServerEngineOptions options = 0;
    const int32_t count = aConfig.GetInteger(u"OptionsCount", 0);
    // Two storage forms are understood. With NewOptionsLogic at 1 the options are one bit mask,
    // where 33 = 1 + 32 means options 0 and 5. Otherwise they are names under Options1 to
    // OptionsCount, and unknown names are skipped.
    if (aConfig.GetInteger(u"NewOptionsLogic", 0) == 1) {
        options = static_cast<TkrServerEngineOptions>(aConfig.GetInteger(u"Options", 0) &
                                                      ((1 << kServerEngineOptionCount) - 1));
    } else {
        for (int32_t n = 1; n <= count; ++n) {
            const std::u16string name = aConfig.GetString(u"Options" + os::IntToStr(n), u"");
            for (int i = 0; i < kServerEngineOptionCount; ++i) {
                if (name == kOptionNames[i]) options |= static_cast<TkrServerEngineOptions>(1u << i);
            }
        }
    }
    seOptions = options;
}

void TkrServerEngine::SaveOptionsToConfig(TkrBaseComponentConfiguration& aConfig) {
    const int32_t oldCount = aConfig.GetInteger(u"OptionsCount", 0);
    // Blanks the previously numbered entries first. If three names were stored and one is now set,
    // Options2 and Options3 would otherwise keep outdated names.
    for (int32_t n = 1; n <= oldCount; ++n) aConfig.SetValue(u"Options" + os::IntToStr(n), os::Variant(u""));
    int32_t j = 0;
    for (int i = 0; i < kServerEngineOptionCount; ++i) {
        if (HasOption(static_cast<TkrServerEngineOption>(i)))
            aConfig.SetValue(u"Options" + os::IntToStr(++j), os::Variant(std::u16string(kOptionNames[i])));
    }
    aConfig.SetValue(u"OptionsCount", os::Variant(j));
    // Both forms are written. With seoReadOnly and seoIsSecure set, Options1 and Options2 hold the
    // names, OptionsCount is 2 and Options is 33; loading then prefers the mask.
    aConfig.SetValue(u"Options", os::Variant(int32_t{seOptions}));
    aConfig.SetValue(u"NewOptionsLogic", os::Variant(int32_t{1}));
}

void TkrServerEngine::LoadConfig(TkrBaseComponentConfiguration& aConfig) {
    // Each value read here falls back to the current one, so an absent entry changes nothing. The
    // options are different: without any stored entry they load as none set.
    TkrBaseServerEngine::LoadConfig(aConfig);
    SetServerName(aConfig.GetString(u"ServerName", seServerName));
    SetMaxRAM(aConfig.GetInteger(u"MaxRAM", seMaxRAM));
    SetTempStorePath(aConfig.GetString(u"TempStorePath", seTempStorePath));
    SetTempStoreSize(aConfig.GetInteger(u"TempStoreSize", seTempStoreSize));
    const std::u16string journal = aConfig.GetString(u"JournalEngineClass", seJournalEngineClass);
    try {
        SetJournalEngineClass(journal);
    } catch (const EkrBaseException&) {
        // Any other name is ignored.
    }
    SetDataRoots(aConfig.GetString(u"DataRoots", seDataRoots));
    seAllowRemoteFileBlobs = aConfig.GetBoolean(krAllowRemoteFileBlobsSetting, seAllowRemoteFileBlobs);
    // LoadOptionsFromConfig writes seOptions directly, without SetOptions, so the state is checked
    // here.
    scCheckInactive();
    LoadOptionsFromConfig(aConfig);
}

void TkrServerEngine::SaveConfig(TkrBaseComponentConfiguration& aConfig) {
    TkrBaseServerEngine::SaveConfig(aConfig);
    aConfig.SetValue(u"ServerName", os::Variant(seServerName));
    aConfig.SetValue(u"MaxRAM", os::Variant(seMaxRAM));
    aConfig.SetValue(u"TempStorePath", os::Variant(seTempStorePath));
    aConfig.SetValue(u"TempStoreSize", os::Variant(seTempStoreSize));
    aConfig.SetValue(u"JournalEngineClass", os::Variant(seJournalEngineClass));
    aConfig.SetValue(u"DataRoots", os::Variant(seDataRoots));
    aConfig.SetValue(krAllowRemoteFileBlobsSetting, os::Variant(seAllowRemoteFileBlobs));
    SaveOptionsToConfig(aConfig);
    aConfig.SetValue(u"ServerEngine Version", os::Variant(krcGetVersion()));
}

void TkrServerEngine::LoadSettingsFromStream(TkrReader& aReader) {
    TkrBaseServerEngine::LoadSettingsFromStream(aReader);
    // The leading 1 is the format number written by SaveSettingsToStream. The reads below must
    // keep exactly the order of the writes there, because the values carry no names.
    if (aReader.ReadInteger() != 1) krcError(DBIERR_KR_INCOMPATSTREAM);
    SetServerName(aReader.ReadString());
    SetMaxRAM(aReader.ReadInteger());
    SetTempStoreSize(aReader.ReadInteger());
    SetTempStorePath(aReader.ReadString());
    // In contrast to LoadConfig, an unknown journal class is not swallowed here: the error ends
    // the load, with the values read before it already applied.
    SetJournalEngineClass(aReader.ReadString());
    TkrServerEngineOptions options = 0;
    aReader.ReadListBegin();
    while (!aReader.EndOfList()) {
        const std::u16string name = aReader.ReadString();
        for (int i = 0; i < kServerEngineOptionCount; ++i) {
            // Options travel as names, so the stream does not depend on their bit numbers. Names
            // that are not known are ignored.
            if (name == kOptionNames[i]) options |= static_cast<TkrServerEngineOptions>(1u << i);
        }
    }
    aReader.ReadListEnd();
    SetOptions(options);
}

void TkrServerEngine::SaveSettingsToStream(TkrWriter& aWriter) {
    TkrBaseServerEngine::SaveSettingsToStream(aWriter);
    aWriter.WriteInteger(int32_t{1});
    aWriter.WriteString(seServerName);
    aWriter.WriteInteger(seMaxRAM);
    aWriter.WriteInteger(seTempStoreSize);
    aWriter.WriteString(seTempStorePath);
    aWriter.WriteString(seJournalEngineClass);
    aWriter.WriteListBegin();
    for (int i = 0; i < kServerEngineOptionCount; ++i) {
        if (HasOption(static_cast<TkrServerEngineOption>(i))) aWriter.WriteString(kOptionNames[i]);
    }
    aWriter.WriteListEnd();
}

std::u16string TkrServerEngine::GetDisplayOnlyValue(std::u16string_view aValueName) {
    if (os::CaseFoldCompare(aValueName, u"ActiveOptions") == 0) {
        // The real security state: "SecureServer" whenever sessions must log in (a secure engine, or
        // one with a security monitor attached).
        bool monitorStarted = false;
        std::u16string text;
        if (HasOption(seoIsSecure) || bseSecurityMonitor(monitorStarted) != nullptr)
            text += u", SecureServer";
        text += u", KR_PROTECT_SERVER_ON_CRITICAL_ERROR";
        // Each part starts with a comma and a blank, and this cuts off the first pair. The text is
        // never shorter than that, as the last part is added unconditionally.
        return text.substr(2);
    }
    if (os::CaseFoldCompare(aValueName, u"ServerEngine Version") == 0) return krcGetVersion();
    return TkrBaseServerEngine::GetDisplayOnlyValue(aValueName);
}

void TkrServerEngine::GetStatsCaptions(os::StringList& aList) {
    TkrBaseServerEngine::GetStatsCaptions(aList);
    // GetStatsValues must deliver its numbers in this same order, because captions and values are
    // matched by position only.
    for (std::u16string_view caption : {u"Executing Statements", u"Executed Statements", u"Active Folders",
                                        u"Inactive Folders", u"Active Tables", u"Inactive Tables"})
        aList.Add(std::u16string(caption));
    std::vector<std::u16string> captions;
    TkrBufferManager::GetStatsCaptions(captions);
    for (auto& caption : captions) aList.Add(std::move(caption));
}

void TkrServerEngine::GetStatsValues(os::StringList& aList) {
    TkrBaseServerEngine::GetStatsValues(aList);
    const int32_t folders = seFolderCount.load(), tables = seTableCount.load();
    int32_t inactiveFolders, inactiveTables;
    {
        std::lock_guard guard(seInactiveFoldersPadlock);
        inactiveFolders = seInactiveFoldersCount;
    }
    {
        std::lock_guard guard(seInactiveTablesPadlock);
        inactiveTables = seInactiveTablesCount;
    }
    for (int32_t value : {ExecutingStatements(), ExecutedStatements(), folders - inactiveFolders,
                          inactiveFolders, tables - inactiveTables, inactiveTables})
        aList.Add(os::IntToStr(value));
    std::vector<std::u16string> values;
    // Without a buffer manager, as on an inactive engine, the static variant supplies the values,
    // so the list still lines up with the captions.
    if (seBufferManager)
        seBufferManager->GetStatsValues(values);
    else
        TkrBufferManager::GetStatsValuesStatic(values);
    for (auto& value : values) aList.Add(std::move(value));
}

// --- states ---

void TkrServerEngine::scInitializing() {
    std::u16string tempPath = Trim(seTempStorePath);
    std::filesystem::path tempFolder =
        tempPath.empty() ? std::filesystem::temp_directory_path() : os::PathFromText(tempPath);
    int64_t totalMB = 0, freeBytes = -1, maxFileSize = INT64_MAX;
    gMachineFacts.load()(totalMB, freeBytes, maxFileSize, tempFolder);
    const int32_t cacheMB = krServerEngineCacheSize(seMaxRAM, totalMB);
    // Built and sized in a local first: if anything up to here throws, seBufferManager is left
    // untouched. It has to be in place before the base class goes on initializing.
    auto bufferManager = std::make_unique<TkrBufferManager>(tempFolder);
    bufferManager->SetMaxRAM(cacheMB);
    bufferManager->SetTempStoreSize(
        krServerEngineTempStoreSize(seTempStoreSize, cacheMB, freeBytes, maxFileSize));
    seBufferManager = std::move(bufferManager);
    TkrBaseServerEngine::scInitializing();
}

void TkrServerEngine::scDeactivating() {
    TkrBaseServerEngine::scDeactivating();
    // Released only after the base class has deactivated, the mirror image of scInitializing.
    seBufferManager.reset();
    ResetExecutedStatements();
}

void TkrServerEngine::scStarting() {
    TkrBaseServerEngine::scStarting();
    // Started last, once the base class is up, since the tick works on the folder and table lists.
    // It runs every 1000 ms.
    seCleanupThread = krNewThread<TkrSimpleTimerThread>(
        1000u, os::kThreadPriorityHighest, [this](TkrSimpleTimerThread&) { seCleanupTick(os::Now()); });
}

void TkrServerEngine::scStopping() {
    // The timer goes first, ahead of the sessions and folders, so that the cleanup does not
    // compete with the teardown for the same objects.
    seCleanupThread.reset();
    TkrBaseServerEngine::scStopping();
    {
        std::lock_guard guard(seFoldersPadlock);
        while (seFolders.Count() > 0) FreeFolder(seFolders.ObjectAs<TkrServerFolder>(seFolders.Count() - 1));
    }
    ResetExecutedStatements();
}

// The caller must hold seFoldersPadlock; the index and count used here are valid only under it.
void TkrServerEngine::FreeFolder(TkrServerFolder* aFolder) {
    const int before = seFolders.Count();
    aFolder->Free();
    // A folder that could not leave the list would make the callers loop for ever.
    const int index = seFolders.IndexOfObject(aFolder);
    if (seFolders.Count() == before && index >= 0) seFolders.Delete(index);
}

// --- sessions ---

uint32_t TkrServerEngine::SessionOpenEx(TkrAbstractSession*& aSession, std::u16string_view aUserName,
                                        std::u16string_view aPassword, std::u16string_view aConnectedFrom,
                                        uint32_t aTimeout, int32_t aClientVersion) {
    aSession = nullptr;
    // Stands outside the try block, so calling this on an engine that is not started throws
    // instead of returning an error code.
    scCheckStarted();
    try {
        // Set before the session exists, so that the client's timeout also covers the login work.
        krSetThreadDeadline(aTimeout);
        // With a security monitor attached, a session must log in: while the monitor is not started no
        // session can, and a failed login is refused whether the engine is secure or not.
        bool monitorStarted = false;
        const bool monitored = bseSecurityMonitor(monitorStarted) != nullptr;
        if (monitored && !monitorStarted) return DBIERR_INVALIDUSRPASS;
        uint32_t result =
            seCreateSession(aSession, aUserName, aPassword, aConnectedFrom, aTimeout, aClientVersion);
        // An engine that is neither secure nor monitored keeps the session even if it is not
        // authenticated. In the other cases the session is freed and the caller gets a null
        // pointer along with the error.
        if (result == 0 && (HasOption(seoIsSecure) || monitored) && !aSession->Authenticated()) {
            aSession->Free();
            aSession = nullptr;
            result = DBIERR_INVALIDUSRPASS;
        }
        return result;
    } catch (...) {
        aSession = nullptr;
        return bseConvertException(std::current_exception(), nullptr);
    }
}

uint32_t TkrServerEngine::seCreateSession(TkrAbstractSession*& aSession, std::u16string_view aUserName,
                                          std::u16string_view aPassword, std::u16string_view aConnectedFrom,
                                          uint32_t aTimeout, int32_t aClientVersion) {
    aSession = nullptr;
    // After a fatal exception anywhere in the process, no new session is opened.
    if (krFatalException.load())
        return EkrBaseException::krSetMessage(DBIERR_KR_CORRUPTTRANS,
                                              std::u16string(krFatalErrorSuspendedText));
    aSession = krNewServerObject<TkrServerSession>(this, aTimeout, aUserName, aPassword, aConnectedFrom,
                                                   aClientVersion);
    return 0;
}

void TkrServerEngine::bseInactive() {
    TkrBaseServerEngine::bseInactive();
    // The result codes of both calls are ignored, so a table or folder that cannot be closed now
    // does not disturb the state change.
    if (HasOption(seoCloseAllWhenInactive)) {
        seCloseInactiveTables();
        seCloseInactiveFolders();
    }
}

// --- folders ---

TkrServerFolder* TkrServerEngine::seFindFolder(std::u16string_view aPath) {
    int index = 0;
    return seFolders.Find(aPath, index) ? seFolders.ObjectAs<TkrServerFolder>(index) : nullptr;
}

std::vector<std::filesystem::path> TkrServerEngine::ResolvedDataRoots() const {
    std::vector<std::filesystem::path> roots;
    // The data folder is only the fallback for a blank root list; it is not added to a list that
    // has entries.
    const std::u16string_view list = Trim(seDataRoots).empty() ? seDataFolder : seDataRoots;
    size_t start = 0;
    // The bound includes the size itself, so an empty list makes one harmless pass. For "a;b" the
    // passes start at 0 and 2, and the next start of 4 ends the loop.
    while (start <= list.size()) {
        size_t end = list.find(u';', start);
        if (end == std::u16string::npos) end = list.size();
        const std::u16string root = Trim(list.substr(start, end - start));
        if (!root.empty()) {
            std::error_code error;
            const auto canonical =
                std::filesystem::weakly_canonical(os::ExpandFileName(os::PathFromText(root)), error);
            // Roots that cannot be resolved are left out. If none remains, seResolveFolderPath
            // refuses every folder on disk unless aAnyFolder is set.
            if (!error) roots.push_back(canonical);
        }
        start = end + 1;
    }
    return roots;
}

namespace {

uint32_t OutOfReach(std::u16string_view aPath, std::u16string_view aWhy) {
    return EkrBaseException::krSetMessage(
        DBIERR_NOTSUFFTABLERIGHTS, u"The folder \"" + std::u16string(aPath) + u"\" " + std::u16string(aWhy));
}

}  // namespace

// Turns a client's path into the canonical form used for comparison, and applies the access rules
// to that form. aResolved is written only on success.
uint32_t TkrServerEngine::seResolveFolderPath(std::u16string_view aPath, bool aAnyFolder, bool aSystemFolder,
                                              bool aMustExist, std::u16string& aResolved) {
    const std::u16string path = Trim(aPath);
    // In-memory paths have no place on disk, so none of the checks below apply to them.
    if (IsInMemoryPath(path)) {
        aResolved = path;
        return 0;
    }
    std::error_code error;
    // Links and ".." are resolved before the comparison. With the root /data, the text
    // /data/../etc becomes /etc and is refused. The path need not exist yet.
    const std::filesystem::path canonical =
        std::filesystem::weakly_canonical(os::ExpandFileName(os::PathFromText(path)), error);
    if (error) return DBIERR_INVALIDDIR;
    if (!aAnyFolder) {
        const auto roots = ResolvedDataRoots();
        if (std::none_of(roots.begin(), roots.end(),
                         [&](const auto& root) { return IsInside(canonical, root); }))
            return OutOfReach(path, u"lies outside the data folders of the server");
    }
    if (!aSystemFolder) {
        const std::u16string system = krSystemDatabaseFolder();
        if (!system.empty()) {
            const auto systemFolder = std::filesystem::weakly_canonical(os::PathFromText(system), error);
            // If the system folder cannot be resolved, the path is refused as well, because it
            // could not be compared.
            if (error || IsInside(canonical, systemFolder))
                return OutOfReach(path, u"is the system folder of the server");
        }
    }
    // Checked last, so a folder outside the roots gets the same rights error whether it exists or
    // not.
    if (aMustExist && !os::DirectoryExists(canonical)) return DBIERR_INVALIDDIR;
    aResolved = os::Utf8ToUtf16(canonical.string());
    // Adds the trailing slash, making /data/db into /data/db/, while the root "/" stays as it is.
    if (aResolved.size() > 1 && aResolved.back() != u'/') aResolved += u'/';
    return 0;
}

uint32_t TkrServerEngine::seCloseInactiveFolders() {
    uint32_t result = 0;
    try {
        std::lock_guard guard(seFoldersPadlock);
        bool freed = true;
        // Freeing one folder may make another one free to go, so the list is scanned again until a
        // pass frees nothing.
        while (freed) {
            freed = false;
            // Freeing a folder can shrink the list by more than one entry, so the index is
            // clamped. If i is 4 and only two folders are left, the next index is 1 and not 3.
            for (int i = seFolders.Count() - 1; i >= 0; i = std::min(i - 1, seFolders.Count() - 1)) {
                auto* folder = seFolders.ObjectAs<TkrServerFolder>(i);
                if (!folder->sfIsInactive(false, true)) continue;
                try {
                    FreeFolder(folder);
                    freed = true;
                } catch (...) {
                    // A failure does not stop the scan. The last error is kept and returned, even
                    // if later folders are closed without trouble.
                    result = bseConvertException(std::current_exception(), nullptr);
                }
            }
        }
    } catch (...) {
        result = bseConvertException(std::current_exception(), nullptr);
    }
    return result;
}

uint32_t TkrServerEngine::seCloseInactiveTables() {
    try {
        uint32_t result = DBIERR_LOCKED;
        // 21 tries with a pause of 50 ms after each come to a little over a second before the
        // caller hears that the tables are locked.
        for (int attempt = 0; attempt < 21; ++attempt) {
            if (seFoldersPadlock.TryLock()) {
                std::lock_guard guard(seFoldersPadlock, std::adopt_lock);
                result = 0;
                // The first folder that reports an error ends the walk. DBIERR_LOCKED leads to
                // another try from the end of the list; any other code is returned at once.
                for (int i = seFolders.Count() - 1; i >= 0 && result == 0; --i)
                    result = seFolders.ObjectAs<TkrServerFolder>(i)->sfCloseInactiveTables();
                if (result != DBIERR_LOCKED) return result;
            }
            // By now the folder padlock has been released, so other threads can finish their work
            // during the pause.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Still busy: the caller is told so (it must not take the tables for closed).
        return result;
    } catch (...) {
        return bseConvertException(std::current_exception(), nullptr);
    }
}

void TkrServerEngine::seCleanupTick(os::DateTime aNow) {
    // Folders: the oldest inactive ones while more than 16 are inactive or the oldest is idle too long.
    auto headIsDue = [&] {
        return seInactiveFoldersHead != nullptr &&
               aNow - seInactiveFoldersHead->sfInactiveSince > kFolderIdleDays;
    };
    bool due;
    {
        std::lock_guard guard(seInactiveFoldersPadlock);
        due = headIsDue();
    }
    while (true) {
        std::unique_lock inactive(seInactiveFoldersPadlock);
        if (!(seInactiveFoldersCount > kMaxInactiveFolders || due)) break;
        // Only tried, not waited for: elsewhere the folder padlock is held first and the inactive
        // list's afterwards, so waiting here in the opposite order could deadlock. The next tick,
        // a second later, tries again.
        if (!seFoldersPadlock.TryLock()) return;
        std::lock_guard folders(seFoldersPadlock, std::adopt_lock);
        TkrServerFolder* head = seInactiveFoldersHead;
        if (head == nullptr) break;
        // Holding the folder padlock keeps the head from being freed by the other closing paths
        // after this unlock.
        inactive.unlock();
        // The folder takes the inactive-list padlock itself when it leaves the list.
        if (head->sfIsInactive(false, false)) {
            FreeFolder(head);
        } else {
            // In use again: it only leaves the list.
            head->sfRemoveFromInactiveList();
        }
        std::lock_guard relock(seInactiveFoldersPadlock);
        // Recomputed for the new head. With 18 inactive folders and none overdue, two are freed
        // and the loop stops at 16.
        due = headIsDue();
    }
    // Tables: the oldest inactive ones while more than 256 are inactive or the oldest is idle too long.
    auto tableIsDue = [&] {
        return seInactiveTablesHead != nullptr &&
               aNow - seInactiveTablesHead->srtInactiveSince > kTableIdleDays;
    };
    {
        std::lock_guard guard(seInactiveTablesPadlock);
        due = tableIsDue();
    }
    while (true) {
        std::lock_guard inactive(seInactiveTablesPadlock);
        if (!(seInactiveTablesCount > kMaxInactiveTables || due)) break;
        if (!seFoldersPadlock.TryLock()) return;
        std::lock_guard folders(seFoldersPadlock, std::adopt_lock);
        TkrServerRootTable* head = seInactiveTablesHead;
        if (head == nullptr) break;
        TkrPadlock& tables = head->Folder()->TablesPadlock();
        // Three padlocks are needed for a table: the inactive list, the folder list and the tables
        // of its folder. If one of the last two is busy, the whole tick ends and the rest waits
        // for the next one.
        if (!tables.TryLock()) return;
        {
            std::lock_guard folderTables(tables, std::adopt_lock);
            // The table may have been taken up again since it was listed, so this is checked once
            // more under the locks.
            if (head->srtIsUnused(false, false)) {
                try {
                    head->Free();
                } catch (...) {
                    head->asoConvertException(std::current_exception());
                }
            } else {
                // In use again: it only leaves the list.
                head->srtRemoveFromInactiveList();
            }
        }
        due = tableIsDue();
    }
}

namespace {

std::atomic<TkrClassFactoryRegistryHook> gClassFactoryRegistryHook{nullptr};

// Registers the engine class during static initialization and takes it out again at process exit,
// so the class can be created through the component registry without an explicit call.
struct ServerEngineRegistration {
    ServerEngineRegistration() { TkrRegisterableComponent::rcRegister<TkrServerEngine>(); }
    ~ServerEngineRegistration() { TkrRegisterableComponent::rcUnregister(TkrServerEngine::StaticClass()); }
} gServerEngineRegistration;

}  // namespace

void krSetClassFactoryRegistryHook(TkrClassFactoryRegistryHook aHook) noexcept {
    // The release store pairs with the acquire load in the getter: a thread that sees the hook
    // also sees whatever was set up before it was installed. Null removes the hook, and
    // "<Registry>" requests then return E_NOTIMPL.
    gClassFactoryRegistryHook.store(aHook, std::memory_order_release);
}

TkrClassFactoryRegistryHook krGetClassFactoryRegistryHook() noexcept {
    return gClassFactoryRegistryHook.load(std::memory_order_acquire);
}

}  // namespace kr
