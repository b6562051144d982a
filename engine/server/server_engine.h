#pragma once
// The local, in-process engine: the concrete server engine that transports, plug-ins and embedded
// programs talk to inside the server process. It owns the block cache (created when the engine leaves
// the inactive state, freed when it returns there), the folders open on it (one per folder path, found
// again by every session that opens that path), the lists of inactive folders and root tables (oldest
// first), and the alias handler; it links an optional SQL engine component. It creates the sessions
// and runs a cleanup timer (every 1000 ms) that closes folders inactive for more than 16 hours (or the
// oldest while more than 16 are inactive) and tables inactive for more than 20 hours (or the oldest while
// more than 256 are). The tick never waits for a lock a request thread may hold: when the folder list or
// a folder's table list is busy it ends and tries again at the next tick.
//
// Data roots: a folder that a client names, by path or through an alias it adds, must lie inside a data
// root after canonical resolution (symbolic links followed). The roots are the folders of the setting
// "DataRoots" (separated by ";"), or, without it, the data folder of the program that hosts the engine
// (DataFolder); with neither there is none. The system folder (of the system database) is refused
// whatever the roots. Trusted sessions are exempt from both rules: an administrator's, and, on an engine
// without a security monitor (a program that embeds the engine), every session of this host. Aliases of
// the server's configuration, and those a trusted session added, are opened wherever they point (the
// system folder still only by trusted sessions).
//
// Settings are changed only while the engine is inactive. Configuration keys: "ServerName", "MaxRAM",
// "TempStorePath", "TempStoreSize", "JournalEngineClass", "DataRoots", the options as "Options" (bit
// mask) with "NewOptionsLogic" = 1, and, for older readers, "OptionsCount" with "Options1".."OptionsN"
// (the enumeration names of the set options).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/padlock.h"
#include "engine/foundation/threads.h"
#include "engine/server/base_server_engine.h"
#include "platform/date_time.h"
#include "platform/string_list.h"

namespace kr {

class TkrBufferManager;
class TkrBaseAliasHandler;
class TkrBaseSqlEngine;
class TkrServerFolder;
class TkrServerRootTable;
class TkrServerSession;

KR_DECLARE_EXCEPTION(EkrServerEngineException, EkrBaseServerEngineException);

enum TkrServerEngineOption : uint8_t {
    seoReadOnly,
    seoForceFailSafe,
    seoCloseInactiveFolders,
    seoCloseInactiveTables,
    seoInMemOnly,
    seoIsSecure,
    seoVerifyTableNames,
    seoCloseAllWhenInactive,
    seoKeepSessionStats,
};
inline constexpr int kServerEngineOptionCount = 9;
using TkrServerEngineOptions = uint16_t;  // bit n = option n
// "seoReadOnly" ... "seoKeepSessionStats".
std::u16string_view krServerEngineOptionName(TkrServerEngineOption aOption);

// Cache size in megabytes for aMaxRAM (used as it is when at least 1) on a machine with aTotalMB of
// physical memory: reserve = max(total * 2 / 10, 2048), size = max(total - reserve, total / 2).
int32_t krServerEngineCacheSize(int32_t aMaxRAM, int64_t aTotalMB);
// Temporary storage size in megabytes: aTempStoreSize when 0 or more; else min(max file size / 3 MB,
// min(cache * 10, free / 3 MB)), 0 when the free space is unknown (negative).
int32_t krServerEngineTempStoreSize(int32_t aTempStoreSize, int32_t aCacheMB, int64_t aFreeBytes,
                                    int64_t aMaxFileSize);

// The class-factory registry's instance creation, installed by the remoting layer when it starts and
// removed (nullptr) when it ends; the engine answers "<Registry>" instance requests through it, and with
// E_NOTIMPL while none is installed.
using TkrClassFactoryRegistryHook = os::HRESULT (*)(const os::Guid& aClassID, IInterface* aOuter,
                                                    const os::Guid& aIID, Ref<IInterface>& aInterface);
void krSetClassFactoryRegistryHook(TkrClassFactoryRegistryHook aHook) noexcept;
TkrClassFactoryRegistryHook krGetClassFactoryRegistryHook() noexcept;

// The statement counts of one session: executing (low half) and executed (high half) in one word that
// only the thread inside the session writes, with a load and a store (no locked instruction), so that the
// end of an execution moves both in one step and a reader on another thread sees both of one moment.
class TkrStatementCounts {
  public:
    void Started() noexcept { scAdd(1); }
    void Abandoned() noexcept { scAdd(~uint64_t{0}); }
    // One fewer executing (never below the one that ends) and one more executed.
    void Ended() noexcept { scAdd((uint64_t{1} << 32) - 1); }
    uint64_t Word() const noexcept { return scWord.load(std::memory_order_relaxed); }

  private:
    friend class TkrServerEngine;
    void scAdd(uint64_t aDelta) noexcept {
        scWord.store(scWord.load(std::memory_order_relaxed) + aDelta, std::memory_order_relaxed);
    }
    std::atomic<uint64_t> scWord{0};
    TkrStatementCounts* scPrev = nullptr;
    TkrStatementCounts* scNext = nullptr;
};

class TkrServerEngine : public TkrBaseServerEngine {
    KR_OS_CLASS(TkrServerEngine, TkrBaseServerEngine)

  public:
    explicit TkrServerEngine(os::Component* aOwner);
    ~TkrServerEngine() override;
    void BeforeDestruction() override;

    const TkrComponentExceptionClass& krcExceptionClass() const override {
        return krComponentExceptionClassOf<EkrServerEngineException>();
    }
    const TkrComponentExceptionClass& bseGetExceptionClass() override {
        return krComponentExceptionClassOf<EkrServerEngineException>();
    }

    // --- Properties (writes require the engine to be inactive) ---
    int32_t MaxRAM() const noexcept { return seMaxRAM; }
    void SetMaxRAM(int32_t aValue);
    const std::u16string& TempStorePath() const noexcept { return seTempStorePath; }
    void SetTempStorePath(std::u16string_view aValue);
    int32_t TempStoreSize() const noexcept { return seTempStoreSize; }
    void SetTempStoreSize(int32_t aValue);
    const std::u16string& TableExtension() const noexcept { return seTableExtension; }
    // Checked as an identifier (10042).
    void SetTableExtension(std::u16string_view aValue);
    const std::u16string& ServerNameSetting() const noexcept { return seServerName; }
    void SetServerName(std::u16string_view aValue);
    TkrServerEngineOptions Options() const noexcept { return seOptions; }
    void SetOptions(TkrServerEngineOptions aValue);
    bool HasOption(TkrServerEngineOption aOption) const noexcept { return (seOptions >> aOption) & 1; }
    // The journal class fail-safe commits write and folders are checked with: the setting, or the journal
    // of both images when the setting is empty (a fail-safe commit without a journal could be left half
    // written by a crash).
    std::u16string_view JournalEngineClass() const noexcept {
        return seJournalEngineClass.empty() ? std::u16string_view(u"Tkr1xJournalEngine")
                                            : std::u16string_view(seJournalEngineClass);
    }
    const std::u16string& JournalEngineClassSetting() const noexcept { return seJournalEngineClass; }
    // Only the journal classes of the value list are accepted (15503 for another name).
    void SetJournalEngineClass(std::u16string_view aValue);
    // Folders separated by ";".
    const std::u16string& DataRoots() const noexcept { return seDataRoots; }
    void SetDataRoots(std::u16string_view aValue);
    // The folder of the hosting data server's own databases (not a setting): the one data root while
    // "DataRoots" is empty.
    const std::u16string& DataFolder() const noexcept { return seDataFolder; }
    void SetDataFolder(std::u16string_view aValue);
    // Whether sessions from other hosts may create file BLOBs (setting "AllowRemoteFileBlobs", off by
    // default).
    bool AllowRemoteFileBlobs() const noexcept { return seAllowRemoteFileBlobs; }
    void SetAllowRemoteFileBlobs(bool aValue) noexcept { seAllowRemoteFileBlobs = aValue; }
    TkrBaseAliasHandler* AliasHandler() const noexcept { return seAliasHandler; }
    // Links another handler (not owned) or, with nullptr, none; the engine's own handler stays owned.
    void SetAliasHandler(TkrBaseAliasHandler* aValue);
    TkrComponent* SqlEngine() const noexcept { return seSqlEngine; }
    // The linked SQL engine as the statements' factory: nullptr when none is linked or the component
    // linked is not one. Worked out once, when the engine is linked.
    TkrBaseSqlEngine* StatementFactory() const noexcept { return seStatementFactory; }
    void SetSqlEngine(TkrComponent* aValue);
    void SetName(std::u16string aName) override;

    TkrBufferManager* BufferManager() const noexcept { return seBufferManager.get(); }
    int32_t FolderCount() const noexcept { return seFolderCount.load(); }
    int32_t TableCount() const noexcept { return seTableCount.load(); }
    int32_t InactiveFolderCount() const noexcept { return seInactiveFoldersCount; }
    int32_t InactiveTableCount() const noexcept { return seInactiveTablesCount; }

    // The machine facts the initializing step uses (memory in MB, free bytes of the temporary folder's
    // volume); tests replace them.
    using TkrMachineFacts = void (*)(int64_t& aTotalMemoryMB, int64_t& aFreeBytes, int64_t& aMaxFileSize,
                                     const std::filesystem::path& aTempFolder);
    static void SetMachineFacts(TkrMachineFacts aFacts);

    // --- Engine interface ---
    os::Guid bseGetServerGuid() override { return seServerGuid; }
    std::u16string bseGetServerName() override { return seServerName; }
    os::HRESULT bseCreateInstanceFor(TkrAbstractSession* aSession, std::u16string_view aName,
                                     const os::Guid& aClassID, IInterface* aOuter, const os::Guid& aIID,
                                     Ref<IInterface>& aInterface) override;
    void bseInactive() override;
    bool bseGetKeepSessionStats() override { return HasOption(seoKeepSessionStats); }
    bool IsSecureServer() override { return HasOption(seoIsSecure); }
    // The engine must be started (its check raises otherwise); 10036 for an unauthenticated session of a
    // secure engine; 15443 while the server is suspended.
    uint32_t SessionOpenEx(TkrAbstractSession*& aSession, std::u16string_view aUserName,
                           std::u16string_view aPassword, std::u16string_view aConnectedFrom,
                           uint32_t aTimeout, int32_t aClientVersion) override;

    virtual TkrComponentOwned<TkrBaseAliasHandler> seCreateAliasHandler();
    virtual uint32_t seCreateSession(TkrAbstractSession*& aSession, std::u16string_view aUserName,
                                     std::u16string_view aPassword, std::u16string_view aConnectedFrom,
                                     uint32_t aTimeout, int32_t aClientVersion);

    uint32_t seCloseInactiveFolders();
    // 10241 (the folder list stayed busy for about a second) is answered as busy, never as success.
    uint32_t seCloseInactiveTables();
    // One pass of the cleanup timer at the local time aNow (a day-based date-time).
    void seCleanupTick(os::DateTime aNow);

    // Resolves a folder path for a session: absolute, lexically normalised, with symbolic links of its
    // existing part followed. 10498 when the folder lies outside the data roots and aAnyFolder is false,
    // or is (or lies inside) the system folder and aSystemFolder is false (see the class comment); 10018
    // when aMustExist and the folder does not exist. Empty and "#" paths are in-memory and answered
    // unchanged.
    uint32_t seResolveFolderPath(std::u16string_view aPath, bool aAnyFolder, bool aSystemFolder,
                                 bool aMustExist, std::u16string& aResolved);

    // The folder open on aPath (exact match after resolution) or nullptr; callers hold seFoldersPadlock.
    TkrServerFolder* seFindFolder(std::u16string_view aPath);

    // --- Component ---
    void GetConfigSettings(TkrBaseSettings& aSettings) override;
    void LoadConfig(TkrBaseComponentConfiguration& aConfig) override;
    void SaveConfig(TkrBaseComponentConfiguration& aConfig) override;
    void LoadSettingsFromStream(TkrReader& aReader) override;
    void SaveSettingsToStream(TkrWriter& aWriter) override;
    std::u16string GetDisplayOnlyValue(std::u16string_view aValueName) override;
    void GetStatsCaptions(os::StringList& aList) override;
    void GetStatsValues(os::StringList& aList) override;
    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override;
    bool scIsStateParent(TkrComponent* aComponent) override;

    // Counters kept by folders, tables and statements.
    std::atomic<int32_t> seFolderCount{0};
    std::atomic<int32_t> seTableCount{0};
    // Statements executing now and executed: the sum of the counts of the engine's sessions (each
    // session's registered for its whole life) and of the sessions gone; a reset of the executed count
    // keeps the sum it starts again from.
    int32_t ExecutingStatements() const;
    int32_t ExecutedStatements() const;
    void ResetExecutedStatements();
    // A session's counts count from here until the session goes, when they are added to the gone ones
    // (no statement of a session runs any more when the session is destroyed).
    void seLinkStatementCounts(TkrStatementCounts& aCounts);
    void seUnlinkStatementCounts(TkrStatementCounts& aCounts);

    // The folder list (path -> folder) and the inactive lists; folders and root tables maintain them.
    TkrPadlock seFoldersPadlock;
    os::StringList seFolders{true, os::dupError, true};
    TkrPadlock seInactiveFoldersPadlock;
    TkrServerFolder* seInactiveFoldersHead = nullptr;
    TkrServerFolder* seInactiveFoldersTail = nullptr;
    int32_t seInactiveFoldersCount = 0;
    TkrPadlock seInactiveTablesPadlock;
    TkrServerRootTable* seInactiveTablesHead = nullptr;
    TkrServerRootTable* seInactiveTablesTail = nullptr;
    int32_t seInactiveTablesCount = 0;

  protected:
    void scInitializing() override;
    void scDeactivating() override;
    void scStarting() override;
    void scStopping() override;

  private:
    void LoadOptionsFromConfig(TkrBaseComponentConfiguration& aConfig);
    void SaveOptionsToConfig(TkrBaseComponentConfiguration& aConfig);
    std::vector<std::filesystem::path> ResolvedDataRoots() const;
    void FreeFolder(TkrServerFolder* aFolder);

    std::unique_ptr<TkrBufferManager> seBufferManager;
    TkrOwned<TkrSimpleTimerThread> seCleanupThread;
    os::Guid seServerGuid{};
    int32_t seMaxRAM = -1;
    std::u16string seTempStorePath;
    int32_t seTempStoreSize = -1;
    std::u16string seTableExtension = u"kr1";
    std::u16string seServerName = u"KorvidDB";
    std::u16string seJournalEngineClass;
    std::u16string seDataRoots;
    std::u16string seDataFolder;
    TkrServerEngineOptions seOptions = 0;
    bool seAllowRemoteFileBlobs = false;
    TkrComponentOwned<TkrBaseAliasHandler> seOwnedAliasHandler;
    TkrBaseAliasHandler* seAliasHandler = nullptr;
    TkrComponent* seSqlEngine = nullptr;
    TkrBaseSqlEngine* seStatementFactory = nullptr;  // seSqlEngine as a TkrBaseSqlEngine, or nullptr
    // The sessions' statement counts, the counts of the sessions gone (both halves as in
    // TkrStatementCounts) and the executed count the last reset left, all under the padlock.
    mutable TkrPadlock seStatementCountsPadlock;
    TkrStatementCounts* seStatementCountsHead = nullptr;
    TkrStatementCounts* seStatementCountsTail = nullptr;
    uint64_t seGoneExecuting = 0;
    uint64_t seGoneExecuted = 0;
    uint64_t seExecutedAtReset = 0;
    // Both sums over the sessions and the gone ones (under the padlock).
    void seSumStatementCounts(uint64_t& aExecuting, uint64_t& aExecuted) const;
};

}  // namespace kr
