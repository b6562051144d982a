// Crash safety of the storage engines and of the engine above them.
//
// Two workloads run through one harness: the storage engines driven directly (crash_store.h) and the
// engine's public operations - session, database, cursors, fail-safe transactions - with journals
// (crash_engine.h). The same seeded transactions run in both, so the parent knows what a child committed.
//
// Kills: a child process runs a workload and reports each transaction to the parent through a pipe after
// its commit returned; the parent kills it (SIGKILL) at a random moment, at a random I/O call, or in the
// middle of a block write (the first 2 KB of a 4 KB block reach the file), then recovers the folder (the
// journal check, or the new engine's folder open), reads the whole store back and requires the state
// after the reported transactions, or after one more (the one in flight, when it got through), and checks
// that new work commits. KR_CRASH_ITERATIONS sets the number of kills (30 by default), KR_CRASH_SEED the
// workload.
//
// Failing I/O: a workload in this process with one I/O call failing (EIO, a full device, a short write),
// for every I/O call the workload makes (every third one under the engine in the quick run; every kind of
// fault at every call when KR_CRASH_ITERATIONS asks for more or KR_CRASH_FAULTS=all): a failure of the
// folder's files surfaces as an error, a failed commit flush suspends the engine, and after a restart the
// committed state is there and nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/storage/cache_test_support.h"
#include "engine/storage/journal.h"
#include "platform/file.h"
#include "platform/power_loss.h"
#include "platform/text.h"
#include "tests/crash/crash_engine.h"
#include "tests/crash/crash_store.h"

namespace kr::crash {
namespace {

namespace fs = std::filesystem;

int EnvInt(const char* aName, int aDefault) {
    const char* value = std::getenv(aName);
    return value != nullptr && *value != '\0' ? std::atoi(value) : aDefault;
}

// KR_CRASH_FAULTS=all: the failing-I/O tests fail every I/O call with every kind of fault (CI's form).
bool FaultsEverywhere() {
    const char* value = std::getenv("KR_CRASH_FAULTS");
    return value != nullptr && std::string_view(value) == "all";
}

uint64_t WorkloadSeed() {
    if (const char* value = std::getenv("KR_CRASH_SEED"); value != nullptr && *value != '\0')
        return std::strtoull(value, nullptr, 10);
    return std::random_device{}();
}

size_t JournalCount(const fs::path& aFolder) {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(aFolder))
        if (entry.path().extension() == ".n$2") ++count;
    return count;
}

// The files of a table: "name.kr" and, for the engine's tables, "name.kr1" and so on.
bool IsTableFile(const fs::path& aPath) { return aPath.extension().string().starts_with(".kr"); }

// ---- I/O hooks of the child and of the fault runs (one process each, so plain globals) ------------------

enum KillMode : int { kmTimer, kmAtIo, kmTornWrite, kmModeCount, kmPowerCut = kmModeCount };

// Reports of the child: transaction numbers, and a torn block as its number with this bit.
constexpr uint32_t kTornReport = 0x80000000u;
// ... and a power cut built aside (ChildHook::CutImage).
constexpr uint32_t kCutReport = 0xFFFFFFFFu;

struct ChildHook {
    static inline std::atomic<uint64_t> Calls{0};  // sessions on several threads count too
    static inline uint64_t KillAt = 0;
    static inline KillMode Mode = kmTimer;
    static inline bool TornPending = false;
    static inline std::string TornFile;  // when set, only block writes (not block 0) of that file count
    static inline int Report = -1;
    // A power cut (kmPowerCut): the simulator of the child's folder, the cut's seed, and the table file
    // whose first flush the simulator leaves out (then the cut comes KillAt calls after that flush).
    static inline os::PowerLossSimulator* Simulator = nullptr;
    static inline uint64_t CutSeed = 0;
    static inline std::string LeaveOutFlushOf;
    static inline uint64_t LeaveOutNth = 1;  // which flush of that file is left out
    static inline bool FlushLeftOut = true;  // false: the cut comes as placed, the flush kept (a control)
    static inline std::atomic<uint64_t> FlushLeftOutAt{0};
    static inline std::mutex ReportLock;  // a cut and the reports exclude each other
    static inline bool CutDone = false;
    // When set, the cut is built in this folder (and kCutReport reported) while the child's other
    // threads may still change the names of the watched one; the parent moves the image in place.
    static inline std::filesystem::path CutImage;
    static os::FileFault On(os::FileOperation aOperation, const fs::path& aPath, int64_t aOffset,
                            size_t aCount) {
        if (Mode == kmPowerCut) {
            const uint64_t call = ++Calls;
            const uint64_t leftOut = FlushLeftOutAt.load();
            if (LeaveOutFlushOf.empty() ? call < KillAt : (leftOut == 0 || call < leftOut + KillAt))
                return {};
            std::lock_guard guard(ReportLock);
            CutDone = true;
            if (CutImage.empty()) {
                Simulator->Cut(CutSeed);
            } else {
                Simulator->CutInto(CutSeed, CutImage);
                if (::write(Report, &kCutReport, sizeof kCutReport) !=
                    static_cast<ssize_t>(sizeof kCutReport))
                    ::_exit(4);
            }
            ::raise(SIGKILL);
        }
        if (TornPending) ::raise(SIGKILL);  // the rest of the torn block never arrives
        const bool blockWrite =
            aOperation == os::FileOperation::Write && aCount >= 4096 && IsTableFile(aPath);
        if (!TornFile.empty() && !(blockWrite && aPath.filename() == TornFile && aOffset > 0)) return {};
        if (++Calls < KillAt) return {};
        if (Mode == kmAtIo) ::raise(SIGKILL);
        // A torn write: half of a block of a table file reaches the file, then the process dies.
        if (blockWrite) {
            TornPending = true;
            const uint32_t torn = kTornReport | static_cast<uint32_t>(aOffset / 4096);
            if (::write(Report, &torn, sizeof torn) != static_cast<ssize_t>(sizeof torn)) ::_exit(4);
            return {0, aCount / 2};
        }
        return {};
    }
};

// In the child: opens the store and commits transaction after transaction, reporting each.
template <class S>
[[noreturn]] void ChildMain(const fs::path& aFolder, Model aModel, uint64_t aSeed, int aReport,
                            KillMode aMode, uint64_t aKillAt) {
    ChildHook::Mode = aMode;
    ChildHook::KillAt = aKillAt;
    ChildHook::Report = aReport;
    if (aMode != kmTimer) os::SetFileFaultHook(&ChildHook::On);
    std::optional<os::PowerLossSimulator> simulator;
    if (aMode == kmPowerCut) {
        simulator.emplace(aFolder);
        ChildHook::Simulator = &*simulator;
        if (!ChildHook::LeaveOutFlushOf.empty())
            simulator->IgnoreFlushes([](const std::string& aName, uint64_t aNth) {
                if (aName != ChildHook::LeaveOutFlushOf || aNth != ChildHook::LeaveOutNth) return false;
                ChildHook::FlushLeftOutAt.store(ChildHook::Calls.load());
                return ChildHook::FlushLeftOut;
            });
    }
    try {
        S store(aFolder);
        store.Open();
        for (;;) {
            const std::vector<Change> changes = NextTransaction(aModel, aSeed);
            store.Apply(changes, aModel.Transactions);
            const uint32_t number = aModel.Transactions;
            std::lock_guard guard(ChildHook::ReportLock);
            if (ChildHook::CutDone) break;
            if (::write(aReport, &number, sizeof number) != static_cast<ssize_t>(sizeof number)) ::_exit(4);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "crash child: %s\n", e.what());
    }
    ::_exit(2);
}

struct KillOutcome {
    uint32_t LastReported = 0;
    int Status = 0;
    int64_t TornBlock = -1;  // the block the child tore (4 KB blocks)
};

// Runs one child from aModel and kills it as aMode says; answers the last transaction it reported.
template <class S>
KillOutcome KillChild(const fs::path& aFolder, const Model& aModel, uint64_t aSeed, KillMode aMode,
                      uint64_t aKillAt, std::chrono::microseconds aDelay) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::close(pipeFds[0]);
        ChildMain<S>(aFolder, aModel, aSeed, pipeFds[1], aMode, aKillAt);
    }
    ::close(pipeFds[1]);
    KillOutcome outcome{aModel.Transactions, 0};
    auto drain = [&](int aTimeout) {
        pollfd p{pipeFds[0], POLLIN, 0};
        while (::poll(&p, 1, aTimeout) > 0) {
            uint32_t number = 0;
            const ssize_t n = ::read(pipeFds[0], &number, sizeof number);
            if (n != static_cast<ssize_t>(sizeof number)) return;
            if ((number & kTornReport) != 0) {
                outcome.TornBlock = number & ~kTornReport;
                continue;
            }
            EXPECT_EQ(outcome.LastReported + 1, number);
            outcome.LastReported = number;
        }
    };
    if (aMode == kmTimer) {
        std::this_thread::sleep_for(aDelay);
        ::kill(child, SIGKILL);
    } else {
        // The child dies at its own I/O call; bounded in case it never gets there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::waitpid(child, &outcome.Status, WNOHANG) == 0) {
            drain(5);
            if (std::chrono::steady_clock::now() > deadline) ::kill(child, SIGKILL);
        }
        drain(0);
        ::close(pipeFds[0]);
        return outcome;
    }
    ::waitpid(child, &outcome.Status, 0);
    drain(0);
    ::close(pipeFds[0]);
    return outcome;
}

// After a crash: recovers the folder, reads the store back and matches it with the model after the
// reported transactions or after one more; answers the store's model. New work commits.
// (aSet: the set of tables of an engine store that shares its folder with others.)
template <class S>
Model VerifyStages(const fs::path& aFolder, const Model& aModel, uint64_t aSeed, uint32_t aReported,
                   bool& aInFlightKept, int aSet, const char*& aStage) {
    S::Recover(aFolder);
    auto made = [&] {
        if constexpr (std::is_same_v<S, EngineStore>)
            return std::make_unique<S>(aFolder, aSet);
        else
            return std::make_unique<S>(aFolder);
    };
    const std::unique_ptr<S> owned = made();
    S& store = *owned;
    aStage = "opening";
    store.Open();
    EXPECT_EQ(0u, JournalCount(aFolder));
    aStage = "reading";
    const StoreRows state = store.ReadAll();
    Model reported = aModel;
    AdvanceTo(reported, aSeed, aReported);
    Model inFlight = reported;
    NextTransaction(inFlight, aSeed);
    Model result = reported;
    aInFlightKept = false;
    if (state == inFlight.Tables && state != reported.Tables) {
        result = inFlight;
        aInFlightKept = true;
    } else if (state != reported.Tables) {
        ADD_FAILURE() << "after transaction " << aReported << ": " << Difference(reported.Tables, state)
                      << "; against the one in flight: " << Difference(inFlight.Tables, state);
        throw std::runtime_error("the store lost or half kept a transaction");
    }
    // New work is accepted and reads back.
    aStage = "writing anew";
    const std::vector<Change> changes = NextTransaction(result, aSeed);
    store.Apply(changes, result.Transactions);
    const StoreRows after = store.ReadAll();
    EXPECT_EQ("", Difference(result.Tables, after));
    store.Close();
    return result;
}

template <class S>
Model Verify(const fs::path& aFolder, const Model& aModel, uint64_t aSeed, uint32_t aReported,
             bool& aInFlightKept, int aSet = 0) {
    // An exception of the recovery or of the reads fails the test with the traces of the seed and cut.
    const char* stage = "recovering";
    try {
        return VerifyStages<S>(aFolder, aModel, aSeed, aReported, aInFlightKept, aSet, stage);
    } catch (const std::exception& e) {
        ADD_FAILURE() << stage << " after transaction " << aReported << ": " << e.what();
        throw;
    }
}

// A new store of S (its tables created) in aFolder, closed.
template <class S>
void CreateStore(const fs::path& aFolder) {
    S store(aFolder);
    store.Create();
    store.Close();
}

// The empty setting is the engine's default (it journals both images).
constexpr const char16_t* kEngineJournalClasses[] = {
    u"", u"Tkr1xJournalEngine", u"Tkr1xRollbackJournalEngine", u"Tkr1xCommitJournalEngine"};

// Kills a child running the workload of S aIterations times (in turn at a random moment up to
// aMaxDelay, at a random I/O call, tearing a block) and verifies the folder after each kill.
template <class S>
void KillAndVerify(const char* aWhat, int aIterations, std::chrono::microseconds aMaxDelay) {
    const uint64_t seed = WorkloadSeed();
    SCOPED_TRACE("KR_CRASH_SEED=" + std::to_string(seed));
    krFatalException.store(false);
    test::TempFolder folder;
    CreateStore<S>(folder.Path());
    Model model;
    std::mt19937_64 moments(seed ^ 0x5DEECE66Dull);
    int journalsFound = 0, inFlightKept = 0, byMode[kmModeCount] = {};
    for (int i = 0; i < aIterations; ++i) {
        const auto mode = static_cast<KillMode>(i % kmModeCount);
        const uint64_t killAt = 1 + moments() % 1500;
        const auto delay = std::chrono::microseconds(2000 + moments() % aMaxDelay.count());
        SCOPED_TRACE("kill " + std::to_string(i) + " mode " + std::to_string(mode));
        // The engine's journal classes take turns (the child and the restart use the same).
        if constexpr (std::is_same_v<S, EngineStore>)
            EngineStore::JournalClass =
                kEngineJournalClasses[(i / kmModeCount) % std::size(kEngineJournalClasses)];
        const KillOutcome outcome = KillChild<S>(folder.Path(), model, seed, mode, killAt, delay);
        ASSERT_TRUE(WIFSIGNALED(outcome.Status) && WTERMSIG(outcome.Status) == SIGKILL) << outcome.Status;
        journalsFound += JournalCount(folder.Path()) > 0 ? 1 : 0;
        ++byMode[mode];
        bool kept = false;
        model = Verify<S>(folder.Path(), model, seed, outcome.LastReported, kept);
        inFlightKept += kept ? 1 : 0;
    }
    std::printf(
        "crash (%s): %d kills (%d at a random moment, %d at an I/O call, %d tearing a block), %u "
        "transactions, "
        "%d journals recovered, %d transactions in flight kept\n",
        aWhat, aIterations, byMode[kmTimer], byMode[kmAtIo], byMode[kmTornWrite], model.Transactions,
        journalsFound, inFlightKept);
}

TEST(CrashTest, KilledAtAnyMomentKeepsEveryReportedTransactionWhole) {
    KillAndVerify<Store>("storage engines", EnvInt("KR_CRASH_ITERATIONS", 30),
                         std::chrono::microseconds(60000));
}

// The same through the engine: sessions, databases, cursors and fail-safe transactions; the new engine's
// folder open recovers, and the checks read every index through a cursor and run the checksum and
// record-count tasks.
TEST(CrashTest, EngineKilledAtAnyMomentKeepsEveryReportedTransactionWhole) {
    KillAndVerify<EngineStore>("engine", EnvInt("KR_CRASH_ITERATIONS", 30),
                               std::chrono::microseconds(150000));
}

// A block of the enciphered table torn by the kill: the journal check repairs it; without the journal
// the block is refused when read (as damaged, or as beyond the blocks the header counts), never taken as
// good data.
TEST(CrashTest, TornBlockIsRepairedFromTheJournalOrReportedAsDamage) {
    const uint64_t seed = WorkloadSeed();
    SCOPED_TRACE("KR_CRASH_SEED=" + std::to_string(seed));
    krFatalException.store(false);
    test::TempFolder folder;
    const fs::path db = folder.Path() / "db";
    const fs::path damaged = folder.Path() / "damaged";
    fs::create_directory(db);
    Model model;
    {
        Store store(db);
        store.Create();
        for (int i = 0; i < 4; ++i) {
            const std::vector<Change> changes = NextTransaction(model, seed);
            store.Apply(changes, model.Transactions);
        }
        store.Close();
    }
    const char* kVault = Store::TableName(2);
    int refused = 0;
    for (uint64_t k = 1; k <= 8; ++k) {
        SCOPED_TRACE("torn block write " + std::to_string(k));
        ChildHook::TornFile = kVault;
        const KillOutcome outcome = KillChild<Store>(db, model, seed, kmTornWrite, k, {});
        ChildHook::TornFile.clear();
        ASSERT_TRUE(WIFSIGNALED(outcome.Status) && WTERMSIG(outcome.Status) == SIGKILL) << outcome.Status;
        ASSERT_GT(outcome.TornBlock, 0);
        ASSERT_EQ(1u, JournalCount(db)) << "a block was torn without a journal to repair it";
        fs::remove_all(damaged);
        fs::copy(db, damaged);
        for (const auto& entry : fs::directory_iterator(damaged))
            if (entry.path().extension() == ".n$2") fs::remove(entry.path());
        try {
            Store store(damaged);
            store.Open();  // may meet the torn block already
            TkrHeldBlock block;
            block.PointerSlot() = store.Cache().GetBlock(store.FileOf(2), nullptr,
                                                         static_cast<TkrBlockNumber>(outcome.TornBlock),
                                                         false, block.ReleaseSlot());
            ADD_FAILURE() << "torn block " << outcome.TornBlock << " read as good data";
        } catch (const EkrBaseException& e) {
            // Damage, or a block the file's header does not count yet (one the torn commit added).
            EXPECT_TRUE(e.GetErrorCode() == DBIERR_FILECORRUPT || e.GetErrorCode() == DBIERR_KR_BADBLOCKNR)
                << e.GetErrorCode() << " " << os::Utf16ToUtf8(e.GetErrorString());
            ++refused;
        }
        bool kept = false;
        model = Verify<Store>(db, model, seed, outcome.LastReported, kept);
    }
    EXPECT_EQ(8, refused);
}

// ---- power cuts ------------------------------------------------------------------------------------------

// The journal log's checkpoint size for a scope: the engine's default, or small enough that a workload's
// commits meet several checkpoints.
constexpr int64_t kDefaultCheckpoint = int64_t{32} << 20;
constexpr int64_t kSmallCheckpoint = int64_t{128} << 10;
struct CheckpointBytes {
    explicit CheckpointBytes(int64_t aBytes) { TkrJournalLog::SetCheckpointBytes(aBytes); }
    ~CheckpointBytes() { TkrJournalLog::SetCheckpointBytes(kDefaultCheckpoint); }
};

// The engine's cache budget for a scope: the usual one, or one so small that transactions and commits meet
// eviction of their files' blocks between a commit and the log's checkpoint.
constexpr int32_t kUsualCacheMB = 64;
constexpr int32_t kSmallCacheMB = 2;
struct EngineCacheMB {
    explicit EngineCacheMB(int32_t aMegabytes) { EngineStore::MaxRAM = aMegabytes; }
    ~EngineCacheMB() { EngineStore::MaxRAM = kUsualCacheMB; }
};
// Round aRound's cache: two rounds of each in turn, so that both checkpoint sizes meet both.
int32_t CacheMBOfRound(int aRound) { return (aRound / 2) % 2 == 1 ? kSmallCacheMB : kUsualCacheMB; }

// The next cut: its seed (ChildHook::CutSeed) and the I/O call it comes at, up to aLatest.
uint64_t NextCut(std::mt19937_64& aMoments, uint64_t aLatest) {
    ChildHook::CutSeed = aMoments();
    return 1 + aMoments() % aLatest;
}

std::string CutTrace(int aCut, uint64_t aCutAt) {
    return "cut " + std::to_string(aCut) + " at I/O call " + std::to_string(aCutAt) + ", cut seed " +
           std::to_string(ChildHook::CutSeed);
}

// Runs the workload of S in a child whose folder a power-loss simulator watches, cuts the power at a seeded
// I/O call (the folder rebuilt as the disk could have left it: unflushed writes kept, dropped or torn,
// unflushed names lost), and verifies the folder as after a kill: every reported transaction whole, the one
// in flight whole or absent, the indexes and counts right. KR_POWERCUT_ITERATIONS sets the number of cuts.
template <class S>
void PowerCutAndVerify(const char* aWhat, int aIterations) {
    const uint64_t seed = WorkloadSeed();
    SCOPED_TRACE("KR_CRASH_SEED=" + std::to_string(seed));
    krFatalException.store(false);
    test::TempFolder folder;
    CreateStore<S>(folder.Path());
    Model model;
    std::mt19937_64 moments(seed ^ 0x9E3779B97F4A7C15ull);
    int journalsFound = 0, inFlightKept = 0;
    for (int i = 0; i < aIterations; ++i) {
        const uint64_t cutAt = NextCut(moments, 1500);
        SCOPED_TRACE(CutTrace(i, cutAt));
        // Every journal setting takes its turn (the child and the restart use the same); the storage
        // workload's transactions alternate commit and rollback journals themselves.
        if constexpr (std::is_same_v<S, EngineStore>)
            EngineStore::JournalClass = kEngineJournalClasses[i % std::size(kEngineJournalClasses)];
        // Every other round the journal log is checkpointed every few commits, so that cuts meet its
        // checkpoints too.
        const CheckpointBytes checkpoints(i % 2 == 1 ? kSmallCheckpoint : kDefaultCheckpoint);
        const EngineCacheMB cache(CacheMBOfRound(i));
        const KillOutcome outcome = KillChild<S>(folder.Path(), model, seed, kmPowerCut, cutAt, {});
        ASSERT_TRUE(WIFSIGNALED(outcome.Status) && WTERMSIG(outcome.Status) == SIGKILL) << outcome.Status;
        journalsFound += JournalCount(folder.Path()) > 0 ? 1 : 0;
        bool kept = false;
        model = Verify<S>(folder.Path(), model, seed, outcome.LastReported, kept);
        inFlightKept += kept ? 1 : 0;
    }
    std::printf(
        "power cuts (%s): %d cuts, %u transactions, %d journals recovered, %d transactions in flight kept\n",
        aWhat, aIterations, model.Transactions, journalsFound, inFlightKept);
}

TEST(CrashTest, PowerCutKeepsEveryReportedTransactionWhole) {
    PowerCutAndVerify<Store>("storage engines", EnvInt("KR_POWERCUT_ITERATIONS", 30));
}

TEST(CrashTest, EnginePowerCutKeepsEveryReportedTransactionWhole) {
    PowerCutAndVerify<EngineStore>("engine", EnvInt("KR_POWERCUT_ITERATIONS", 30));
}

// ---- power cuts with sessions committing at once ----------------------------------------------------------

// Sessions of one engine, each on a set of tables of its own in one folder, commit fail-safe transactions
// at once on threads of their own; reports carry the session in the bits above kSessionShift.
constexpr int kCutSessions = 4;
constexpr uint32_t kSessionShift = 24;

uint64_t SessionSeed(uint64_t aSeed, int aSession) { return aSeed + 7919u * static_cast<uint64_t>(aSession); }

// The stores of the sessions: the first owns the engine, the others open sessions on it.
std::vector<std::unique_ptr<EngineStore>> SessionStores(const fs::path& aFolder) {
    std::vector<std::unique_ptr<EngineStore>> stores;
    for (int s = 0; s < kCutSessions; ++s)
        stores.push_back(std::make_unique<EngineStore>(aFolder, s, s == 0 ? nullptr : stores.front().get()));
    return stores;
}

// Closes the stores that share the first one's engine before that one.
void CloseSessionStores(std::vector<std::unique_ptr<EngineStore>>& aStores) {
    for (size_t s = aStores.size(); s-- > 0;) aStores[s]->Close();
}

[[noreturn]] void ConcurrentChildMain(const fs::path& aFolder, const fs::path& aImage,
                                      std::vector<Model> aModels, uint64_t aSeed, int aReport,
                                      uint64_t aCutAt) {
    ChildHook::Mode = kmPowerCut;
    // Other sessions' threads run on while the cutting one rebuilds the folder, and their deletions and
    // renames would reach a folder rebuilt in place: the cut is built aside.
    ChildHook::CutImage = aImage;
    ChildHook::KillAt = aCutAt;
    ChildHook::Report = aReport;
    os::SetFileFaultHook(&ChildHook::On);
    os::PowerLossSimulator simulator(aFolder);
    ChildHook::Simulator = &simulator;
    try {
        auto stores = SessionStores(aFolder);
        for (auto& store : stores) store->Open();
        std::vector<std::thread> sessions;
        for (int s = 0; s < kCutSessions; ++s)
            sessions.emplace_back([&, s] {
                EngineStore& store = *stores[static_cast<size_t>(s)];
                Model& model = aModels[static_cast<size_t>(s)];
                try {
                    for (;;) {
                        const std::vector<Change> changes = NextTransaction(model, SessionSeed(aSeed, s));
                        store.Apply(changes, model.Transactions);
                        const uint32_t report =
                            (static_cast<uint32_t>(s) << kSessionShift) | model.Transactions;
                        std::lock_guard guard(ChildHook::ReportLock);
                        if (ChildHook::CutDone) return;
                        if (::write(aReport, &report, sizeof report) != static_cast<ssize_t>(sizeof report))
                            ::_exit(4);
                    }
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "crash child, session %d: %s\n", s, e.what());
                    ::_exit(3);
                }
            });
        for (auto& session : sessions) session.join();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "crash child: %s\n", e.what());
    }
    ::_exit(2);
}

// Cuts the power under kCutSessions sessions committing at once aIterations times, at a seeded I/O call,
// and verifies every session's tables: each transaction a session reported is whole, its one in flight whole
// or absent, the indexes and counts right. Every journal setting takes its turn.
void ConcurrentPowerCutAndVerify(int aIterations) {
    const uint64_t seed = WorkloadSeed();
    SCOPED_TRACE("KR_CRASH_SEED=" + std::to_string(seed));
    krFatalException.store(false);
    test::TempFolder folder, image;
    {
        auto stores = SessionStores(folder.Path());
        for (auto& store : stores) store->Create();
        CloseSessionStores(stores);
    }
    std::vector<Model> models(kCutSessions);
    std::mt19937_64 moments(seed ^ 0xC2B2AE3D27D4EB4Full);
    int journalsFound = 0, inFlightKept = 0;
    for (int i = 0; i < aIterations; ++i) {
        const uint64_t cutAt = NextCut(moments, 3000);
        SCOPED_TRACE(CutTrace(i, cutAt));
        EngineStore::JournalClass = kEngineJournalClasses[i % std::size(kEngineJournalClasses)];
        const CheckpointBytes checkpoints(i % 2 == 1 ? kSmallCheckpoint : kDefaultCheckpoint);
        const EngineCacheMB cache(CacheMBOfRound(i));
        int pipeFds[2];
        ASSERT_EQ(0, ::pipe2(pipeFds, O_CLOEXEC));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            ConcurrentChildMain(folder.Path(), image.Path(), models, seed, pipeFds[1], cutAt);
        }
        ::close(pipeFds[1]);
        std::vector<uint32_t> reported(kCutSessions);
        for (int s = 0; s < kCutSessions; ++s)
            reported[static_cast<size_t>(s)] = models[static_cast<size_t>(s)].Transactions;
        bool cut = false;
        auto drain = [&](int aTimeout) {
            pollfd p{pipeFds[0], POLLIN, 0};
            while (::poll(&p, 1, aTimeout) > 0) {
                uint32_t report = 0;
                if (::read(pipeFds[0], &report, sizeof report) != static_cast<ssize_t>(sizeof report)) return;
                if (report == kCutReport) {
                    cut = true;
                    continue;
                }
                const uint32_t s = report >> kSessionShift;
                ASSERT_LT(s, static_cast<uint32_t>(kCutSessions));
                const uint32_t number = report & ((1u << kSessionShift) - 1);
                EXPECT_EQ(reported[s] + 1, number) << "session " << s;
                reported[s] = number;
            }
        };
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::waitpid(child, &status, WNOHANG) == 0) {
            drain(5);
            if (std::chrono::steady_clock::now() > deadline) ::kill(child, SIGKILL);
        }
        drain(0);
        ::close(pipeFds[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // The folder as the cut left it (without a cut, the deadline's kill left it as it is).
        if (cut) {
            for (const auto& entry : fs::directory_iterator(folder.Path()))
                if (entry.is_regular_file()) fs::remove(entry.path());
            for (const auto& entry : fs::directory_iterator(image.Path()))
                fs::rename(entry.path(), folder.Path() / entry.path().filename());
        }
        journalsFound += JournalCount(folder.Path()) > 0 ? 1 : 0;
        for (int s = 0; s < kCutSessions; ++s) {
            SCOPED_TRACE("session " + std::to_string(s));
            bool kept = false;
            Model& model = models[static_cast<size_t>(s)];
            model = Verify<EngineStore>(folder.Path(), model, SessionSeed(seed, s),
                                        reported[static_cast<size_t>(s)], kept, s);
            inFlightKept += kept ? 1 : 0;
        }
    }
    uint32_t transactions = 0;
    for (const Model& model : models) transactions += model.Transactions;
    std::printf(
        "power cuts (%d sessions committing at once): %d cuts, %u transactions, %d journals recovered, "
        "%d transactions in flight kept\n",
        kCutSessions, aIterations, transactions, journalsFound, inFlightKept);
}

TEST(CrashTest, PowerCutUnderSessionsCommittingAtOnceKeepsEveryReportedTransactionWhole) {
    ConcurrentPowerCutAndVerify(EnvInt("KR_POWERCUT_ITERATIONS", 30));
}

// The left-out flush is one of the first commit's, so the cuts can only see its loss when that transaction
// changes the store: a seed whose first transaction changes nothing in table 0 (an insert and a delete of
// the same record, or no change of that table) gives way to the next seed that does. So does one whose
// first transaction writes a large BLOB, whose commit makes more I/O calls than the cuts try.
uint64_t SeedWithFirstTransactionChangingTable0(uint64_t aSeed) {
    for (;; ++aSeed) {
        Model first;
        NextTransaction(first, aSeed);
        bool large = false;
        for (const TableRows& table : first.Tables)
            for (const auto& [id, row] : table) large = large || row.Blob.size() >= 65536;
        if (!first.Tables[0].empty() && !large) return aSeed;
    }
}

// The simulator can see a missing flush: with the first flush of a table file's commit left out (a hook of
// the test build, as if the commit had not called it), a cut soon after it finds a reported transaction
// lost or torn in one of a few tries; the same cuts with the flush kept find nothing.
template <class S>
void FindFlushLeftOut(const char* aWhat, const std::string& aFile, uint64_t aNth) {
    const uint64_t given = WorkloadSeed();
    SCOPED_TRACE("KR_CRASH_SEED=" + std::to_string(given));
    const uint64_t seed = SeedWithFirstTransactionChangingTable0(given);
    SCOPED_TRACE("workload seed " + std::to_string(seed));
    krFatalException.store(false);
    test::TempFolder folder;
    const fs::path pristine = folder.Path() / "pristine";
    const fs::path work = folder.Path() / "work";
    fs::create_directory(pristine);
    CreateStore<S>(pristine);
    const Model model;
    ChildHook::LeaveOutFlushOf = aFile;
    ChildHook::LeaveOutNth = aNth;
    // Cuts from 1 to aLast calls after the flush (up to the first that finds damage); answers how many
    // found damage and sets aLast to the last cut made. The loss of a reported commit shows only in a
    // window of a few calls (from the commit's report to the next commit's flush of the same file, which
    // makes the lost bytes durable after all), and a cut keeps each write not flushed at random: a cut in
    // that window is tried with several seeds, since one seed may keep just the writes the flush left.
    auto cuts = [&](uint64_t& aLast) -> int {
        constexpr uint64_t kSeedsAfterReport = 8;
        int found = 0;
        uint64_t after = 1;
        for (; after <= aLast && found == 0; ++after) {
            for (uint64_t k = 0; k < kSeedsAfterReport && found == 0; ++k) {
                fs::remove_all(work);
                fs::copy(pristine, work);
                ChildHook::CutSeed = after + k * 0x9E3779B97F4A7C15ull;
                const KillOutcome outcome = KillChild<S>(work, model, seed, kmPowerCut, after, {});
                EXPECT_TRUE(WIFSIGNALED(outcome.Status) && WTERMSIG(outcome.Status) == SIGKILL)
                    << outcome.Status;
                try {
                    S::Recover(work);
                    S store(work);
                    store.Open();
                    const StoreRows state = store.ReadAll();
                    Model reported = model;
                    AdvanceTo(reported, seed, outcome.LastReported);
                    Model inFlight = reported;
                    NextTransaction(inFlight, seed);
                    if (state != reported.Tables && state != inFlight.Tables) ++found;
                } catch (const std::exception&) {
                    ++found;  // damage seen by the checks
                }
                if (outcome.LastReported == 0) break;  // before the report: one seed, as the cut came
            }
        }
        aLast = after - 1;
        return found;
    };
    uint64_t tries = 100;  // the cuts of a seed find the loss within 60 (a commit makes few I/O calls)
    ChildHook::FlushLeftOut = true;
    EXPECT_GT(cuts(tries), 0) << "no cut of " << tries << " found the data the left-out flush lost";
    ChildHook::FlushLeftOut = false;
    uint64_t control = tries;
    EXPECT_EQ(0, cuts(control)) << "the same cuts found damage with the flush kept";
    ChildHook::FlushLeftOut = true;
    ChildHook::LeaveOutFlushOf.clear();
    ChildHook::LeaveOutNth = 1;
    std::printf("power cuts with a commit flush left out (%s): lost data found after %d cuts\n", aWhat,
                static_cast<int>(tries));
}

TEST(CrashTest, PowerCutFindsACommitFlushLeftOut) {
    FindFlushLeftOut<Store>("storage engines", Store::TableName(0), 1);
}

// The engine's commits are durable by the flush of the folder's journal log alone: with the flush of the
// first commit left out (the log's second, after the one of its creation), a cut finds the commit lost.
TEST(CrashTest, EnginePowerCutFindsACommitFlushLeftOut) {
    EngineStore::JournalClass = u"";
    FindFlushLeftOut<EngineStore>("engine", "krJournalLog.n$2", 2);
}

// ---- failing I/O ----------------------------------------------------------------------------------------

enum FaultKind : int { fkError, fkDiskFull, fkShortThenFull, fkShortOnly };

struct FaultHook {
    static inline uint64_t Calls = 0;
    static inline uint64_t FailAt = UINT64_MAX;  // the call that fails (from 1)
    static inline FaultKind Kind = fkError;
    static inline bool Fired = false;
    static inline bool FiredClosing = false;  // the failing call came while the store closed
    static inline bool Closing = false;
    static inline bool FollowUp = false;  // the call after a short write fails too
    static inline os::FileOperation FiredOperation{};
    static inline fs::path FiredPath;
    static inline std::vector<os::FileOperation> Seen;  // counting runs
    static void Arm(uint64_t aFailAt, FaultKind aKind) {
        Calls = 0;
        FailAt = aFailAt;
        Kind = aKind;
        Fired = FiredClosing = Closing = FollowUp = false;
        Seen.clear();
    }
    static os::FileFault On(os::FileOperation aOperation, const fs::path& aPath, int64_t, size_t aCount) {
        Seen.push_back(aOperation);
        if (FollowUp) {
            FollowUp = false;
            return {ENOSPC, SIZE_MAX};
        }
        if (++Calls != FailAt) return {};
        Fired = true;
        FiredClosing = Closing;
        FiredOperation = aOperation;
        FiredPath = aPath;
        switch (Kind) {
            case fkError:
                return {EIO, SIZE_MAX};
            case fkDiskFull:
                return {ENOSPC, SIZE_MAX};
            case fkShortThenFull:
                FollowUp = true;
                return {0, aCount / 2};
            default:
                return {0, aCount / 2};
        }
    }
};

struct HookInstalled {
    HookInstalled() { os::SetFileFaultHook(&FaultHook::On); }
    ~HookInstalled() { os::SetFileFaultHook(nullptr); }
};

constexpr uint32_t kBaseTransactions = 3;
constexpr uint32_t kFaultTransactions = 3;

// The workload of the fault runs: opens the store and commits three transactions.
template <class S>
void FaultWorkload(const fs::path& aFolder, Model& aModel, uint64_t aSeed, bool& aInCommit) {
    S store(aFolder);
    store.Open();
    for (uint32_t i = 0; i < kFaultTransactions; ++i) {
        Model next = aModel;
        const std::vector<Change> changes = NextTransaction(next, aSeed);
        try {
            store.Apply(changes, next.Transactions);
        } catch (...) {
            aInCommit = store.InCommit;
            throw;
        }
        aModel = next;
    }
    // Closing makes the tables durable that the journal log holds: no caller is left to tell of a
    // failure then, which suspends the engine instead.
    FaultHook::Closing = true;
    store.Close();
    FaultHook::Closing = false;
}

// A folder of its own in memory when the system has one: the fault runs inject their failures above the
// device, and durable flushes to a disk would make up most of their time.
class MemoryFolder {
  public:
    MemoryFolder() {
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "kr_crash_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        fPath = pattern;
    }
    ~MemoryFolder() {
        std::error_code ec;
        fs::remove_all(fPath, ec);
    }
    const fs::path& Path() const { return fPath; }

  private:
    fs::path fPath;
};

// Runs the fault workload of S with each of its I/O calls failing in turn (every aStride-th call in a
// quick run) and checks the error, the engine's state and the folder after a restart. aWriteThrough: the
// workload commits its blocks through to the files.
template <class S>
void FailEveryIoCall(const char* aWhat, uint64_t aStride, bool aWriteThrough) {
    const uint64_t seed = 7;
    const bool thorough = EnvInt("KR_CRASH_ITERATIONS", 30) > 30 || FaultsEverywhere();
    MemoryFolder folder;
    const fs::path pristine = folder.Path() / "pristine";
    const fs::path work = folder.Path() / "work";
    fs::create_directory(pristine);
    krFatalException.store(false);
    Model base;
    {
        S store(pristine);
        store.Create();
        for (uint32_t i = 0; i < kBaseTransactions; ++i) {
            const std::vector<Change> changes = NextTransaction(base, seed);
            store.Apply(changes, base.Transactions);
        }
        store.Close();
    }
    auto fresh = [&] {
        fs::remove_all(work);
        fs::copy(pristine, work);
    };
    // The I/O calls of a clean run.
    std::vector<os::FileOperation> calls;
    {
        fresh();
        Model model = base;
        bool inCommit = false;
        FaultHook::Arm(UINT64_MAX, fkError);
        HookInstalled hook;
        FaultWorkload<S>(work, model, seed, inCommit);
        calls = FaultHook::Seen;
    }
    ASSERT_GT(calls.size(), 20u);
    int runs = 0, failedFlushes = 0;
    const uint64_t stride = thorough ? 1 : aStride;
    for (uint64_t at = 1; at <= calls.size(); at += stride) {
        const os::FileOperation operation = calls[at - 1];
        // Every call fails once with an I/O error; a write call also fills the device, or transfers short
        // (then fills it, or goes on) - in a quick run one of these three per write call, in turn.
        std::vector<FaultKind> kinds{fkError};
        if (operation == os::FileOperation::Write) {
            if (thorough)
                kinds.insert(kinds.end(), {fkDiskFull, fkShortThenFull, fkShortOnly});
            else
                kinds.push_back(static_cast<FaultKind>(fkDiskFull + at % 3));
        }
        if (operation == os::FileOperation::Resize) kinds = {fkDiskFull};
        for (const FaultKind kind : kinds) {
            SCOPED_TRACE("I/O call " + std::to_string(at) + " of " + std::to_string(calls.size()) +
                         ", operation " + std::to_string(static_cast<int>(operation)) + ", fault " +
                         std::to_string(kind));
            fresh();
            krFatalException.store(false);
            Model model = base;
            bool inCommit = false;
            bool failed = false;
            uint32_t code = 0;
            {
                FaultHook::Arm(at, kind);
                HookInstalled hook;
                try {
                    FaultWorkload<S>(work, model, seed, inCommit);
                } catch (const EkrBaseException& e) {
                    failed = true;
                    code = e.GetErrorCode();
                } catch (const os::Exception&) {
                    failed = true;
                }
            }
            ++runs;
            if (kind == fkShortOnly) {
                // A short transfer that the next call completes is no failure.
                EXPECT_FALSE(failed) << code;
                EXPECT_EQ(base.Transactions + kFaultTransactions, model.Transactions);
            } else if (FaultHook::Fired && FaultHook::FiredClosing) {
                EXPECT_TRUE(failed || krFatalException.load()) << "a failure while closing went unnoticed";
            } else if (FaultHook::Fired && FaultHook::FiredPath.parent_path() == work) {
                // A failure of the folder's files is reported; the temporary storage elsewhere only holds
                // copies of cache blocks, and the cache may keep a block in memory when it cannot be stored.
                EXPECT_TRUE(failed) << "the failing call was not reported: " << FaultHook::FiredPath;
            }
            // A table file or the journal that failed while the commit wrote it suspends the engine.
            const bool flushFailed = failed && inCommit && FaultHook::Fired &&
                                     FaultHook::FiredOperation != os::FileOperation::Read &&
                                     IsTableFile(FaultHook::FiredPath);
            if (flushFailed) {
                ++failedFlushes;
                EXPECT_TRUE(krFatalException.load());
                // The engine's commit writes its blocks through: a failure after the first block is
                // committed answers that the engine is suspended.
                EXPECT_TRUE(code == DBIERR_WRITEERR || (aWriteThrough && code == DBIERR_KR_CORRUPTTRANS))
                    << code;
            }
            krFatalException.store(false);
            // The restart.
            bool kept = false;
            try {
                Verify<S>(work, model, seed, model.Transactions, kept);
            } catch (const std::exception& e) {
                FAIL() << "after the restart: " << e.what() << " (the failing call "
                       << (failed ? "was reported" : "was not reported") << ", code " << code
                       << ", in commit " << inCommit << ", file " << FaultHook::FiredPath << ")";
            }
            if (kept) {
                EXPECT_TRUE(inCommit) << "a transaction that did not reach its commit became visible";
            }
        }
    }
    std::printf("faults (%s): %zu I/O calls, %d failing runs, %d failed commit flushes\n", aWhat,
                calls.size(), runs, failedFlushes);
}

TEST(CrashTest, FailedIoLosesNothingCommittedAndShowsNothingElse) {
    FailEveryIoCall<Store>("storage engines", 1, false);
}

TEST(CrashTest, EngineFailedIoLosesNothingCommittedAndShowsNothingElse) {
    FailEveryIoCall<EngineStore>("engine", 3, true);
}

}  // namespace
}  // namespace kr::crash
