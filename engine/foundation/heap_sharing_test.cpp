#include "engine/foundation/heap_sharing.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/sanitizer_build.h"

namespace kr {
namespace {

namespace fs = std::filesystem;

// A folder of this test's own, writable by its owner only (the rule for heap libraries).
struct PrivateFolder {
    explicit PrivateFolder(const char* aName)
        : Path(fs::temp_directory_path() / (std::string(aName) + "_" + std::to_string(getpid()))) {
        fs::remove_all(Path);
        fs::create_directories(Path);
        chmod(Path.c_str(), 0755);
    }
    ~PrivateFolder() { fs::remove_all(Path); }
    fs::path Copy(const char* aFrom, const std::string& aName) const {
        const fs::path to = Path / aName;
        fs::copy_file(aFrom, to, fs::copy_options::overwrite_existing);
        chmod(to.c_str(), 0755);
        return to;
    }
    fs::path Path;
};

TEST(SharedHeapRecord, TheFirstModulePublishesItsTableAndTheOthersTakeIt) {
    alignas(8) uint8_t record[krSharedHeapRecordSize] = {};
    TkrMemoryManagerTable first{}, second{};
    EXPECT_EQ(krJoinSharedHeapRecord(record, &first), &first);
    // Ready flag 1 at 0, the table's address (unaligned) at 4, nothing else but the claim.
    uint32_t ready = 0;
    std::memcpy(&ready, record, 4);
    EXPECT_EQ(ready, 1u);
    uintptr_t address = 0;
    std::memcpy(&address, record + 4, 8);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(&first));
    for (size_t i = 16; i < krSharedHeapRecordSize; ++i) ASSERT_EQ(record[i], 0) << i;
    EXPECT_EQ(krJoinSharedHeapRecord(record, &second), &first);
}

TEST(SharedHeapRecord, ModulesStartingTogetherAgreeOnOneTable) {
    alignas(8) uint8_t record[krSharedHeapRecordSize] = {};
    constexpr int kModules = 8;
    TkrMemoryManagerTable tables[kModules]{};
    std::vector<const TkrMemoryManagerTable*> chosen(kModules);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kModules; ++i)
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kModules) std::this_thread::yield();
            chosen[i] = krJoinSharedHeapRecord(record, &tables[i]);
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(std::set<const TkrMemoryManagerTable*>(chosen.begin(), chosen.end()).size(), 1u);
}

TEST(SharedHeapRecord, TheRecordLibraryIsLoadedOncePerProcessUnderTheExtensionRules) {
    PrivateFolder folder("krheaprecord");
    EXPECT_EQ(krFindSharedHeapRecord(folder.Path), nullptr);  // not there
    folder.Copy(KR_HEAP_RECORD_LIBRARY, krSharedHeapRecordLibrary);
    uint8_t* record = krFindSharedHeapRecord(folder.Path);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(krFindSharedHeapRecord(folder.Path), record);  // every module sees the same
    // A folder others may write is refused.
    PrivateFolder open("krheaprecord_open");
    open.Copy(KR_HEAP_RECORD_LIBRARY, krSharedHeapRecordLibrary);
    chmod(open.Path.c_str(), 0777);
    EXPECT_EQ(krFindSharedHeapRecord(open.Path), nullptr);
}

#if !KR_UNDER_SANITIZER
// This program's heap came up with the record library beside it: its table is the process's, where any
// module loaded later finds it.
TEST(SharedHeapRecord, TheProgramsHeapIsPublishedInTheRecordBesideIt) {
    const TkrMemoryManagerTable& table = krHeapTable();
    uint8_t* record = krFindSharedHeapRecord();
    ASSERT_NE(record, nullptr) << "the build puts " << krSharedHeapRecordLibrary << " beside the tests";
    uint32_t ready = 0;
    std::memcpy(&ready, record, 4);
    EXPECT_EQ(ready, 1u);
    TkrMemoryManagerTable another{};
    EXPECT_EQ(krJoinSharedHeapRecord(record, &another), &table);
}
#endif

// The counters of the test hook library, in the order of TkrHeapHooks.
int* HookCalls(void* aLibrary) { return static_cast<int*>(dlsym(aLibrary, "HookCalls")); }

// A plain heap that notes what reached it.
struct PlainHeap {
    static inline size_t LastSize = 0;
    static inline void* LastFreed = nullptr;
    alignas(16) static inline uint8_t Block[64];
    static void* GetMem(size_t aSize) {
        LastSize = aSize;
        return Block;
    }
    static int FreeMem(void* aBlock) {
        LastFreed = aBlock;
        return 0;
    }
    static size_t GetAllocSize(void*) { return 64; }
    static int PoolDispose(uintptr_t, void* aBlock) {
        LastFreed = aBlock;
        return 0;
    }
};

TEST(HeapHooks, AFullHookLibraryWrapsTheEntriesAndAPartialOneIsIgnored) {
    void* partial = dlopen(KR_HEAP_HOOKS_INCOMPLETE_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(partial, nullptr);
    TkrHeapHooks hooks{};
    EXPECT_FALSE(krFindHeapHooks(partial, hooks));
    EXPECT_EQ(hooks.BeforeGetMem, nullptr);
    dlclose(partial);

    void* library = dlopen(KR_HEAP_HOOKS_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(krFindHeapHooks(library, hooks));
    int* calls = HookCalls(library);
    ASSERT_NE(calls, nullptr);

    TkrMemoryManagerTable plain{};
    plain.GetMem = PlainHeap::GetMem;
    plain.FreeMem = PlainHeap::FreeMem;
    plain.GetAllocSize = PlainHeap::GetAllocSize;
    plain.PoolDispose = PlainHeap::PoolDispose;
    int32_t secureFree = 0;
    plain.SecureFree = &secureFree;
    const TkrMemoryManagerTable& hooked = krHookedHeapTable(plain, hooks);
    EXPECT_EQ(hooked.SecureFree, nullptr);

    EXPECT_EQ(hooked.GetMem(100), PlainHeap::Block);
    EXPECT_EQ(PlainHeap::LastSize, 116u);                   // BeforeGetMem asked for 16 more
    EXPECT_EQ(calls[0], 1);                                 // BeforeGetMem
    EXPECT_EQ(calls[1], 1);                                 // AfterGetMem
    EXPECT_EQ(hooked.GetAllocSize(PlainHeap::Block), 63u);  // AfterGetAllocSize took one off
    EXPECT_EQ(calls[7], 1);
    EXPECT_EQ(calls[8], 1);
    EXPECT_EQ(hooked.FreeMem(PlainHeap::Block), 0);
    EXPECT_EQ(PlainHeap::LastFreed, PlainHeap::Block);
    EXPECT_EQ(calls[4], 1);  // BeforeFreeMem
    // A nil block goes back at once, past the hook and the plain routine.
    PlainHeap::LastFreed = nullptr;
    EXPECT_EQ(hooked.PoolDispose(1, nullptr), 0);
    EXPECT_EQ(calls[17], 0);
    EXPECT_EQ(hooked.PoolDispose(1, PlainHeap::Block), 0);
    EXPECT_EQ(calls[17], 1);
    EXPECT_EQ(PlainHeap::LastFreed, PlainHeap::Block);
    dlclose(library);
}

TEST(HeapHooks, TheHookLibraryIsFoundBesideTheProgramFile) {
    PrivateFolder folder("krheaphooks");
    const fs::path program = folder.Path / "qdata64";
    TkrHeapHooks hooks{};
    EXPECT_FALSE(krLoadHeapHooks(hooks, program));  // nothing there
    const fs::path partial =
        folder.Copy(KR_HEAP_HOOKS_INCOMPLETE_TEST_LIBRARY, "qdata64_KorvidMM5Hook_64.so");
    EXPECT_FALSE(krLoadHeapHooks(hooks, program));  // one routine short: ignored
    EXPECT_EQ(hooks.BeforeGetMem, nullptr);
    fs::remove(partial);
    folder.Copy(KR_HEAP_HOOKS_TEST_LIBRARY, "qdata64_KorvidMM5Hook.so");
    EXPECT_TRUE(krLoadHeapHooks(hooks, program));  // the second name
    EXPECT_NE(hooks.BeforeGetMem, nullptr);
    // A file others may write is refused.
    PrivateFolder open("krheaphooks_open");
    const fs::path writable = open.Copy(KR_HEAP_HOOKS_TEST_LIBRARY, "qdata64_KorvidMM5Hook_64.so");
    chmod(writable.c_str(), 0666);
    TkrHeapHooks refused{};
    EXPECT_FALSE(krLoadHeapHooks(refused, open.Path / "qdata64"));
    // The extension is cut off a program file that has one.
    PrivateFolder other("krheaphooks_ext");
    other.Copy(KR_HEAP_HOOKS_TEST_LIBRARY, "tool_KorvidMM5Hook_64.so");
    TkrHeapHooks found{};
    EXPECT_TRUE(krLoadHeapHooks(found, other.Path / "tool.bin"));
}

}  // namespace
}  // namespace kr
