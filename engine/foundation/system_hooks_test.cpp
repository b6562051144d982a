/*
 * Exercises the hooks, the UI-thread flag, the release functions and the system queries. The hooks
 * and the object registry are shared by the whole process, so each test undoes what it installs
 * there.
 */
#include "engine/foundation/system_hooks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include "engine/foundation/object_registry.h"
#include "engine/foundation/objects.h"

namespace kr {
namespace {

TEST(SystemHooks, HooksAnswerWhenSetAndDefaultWhenNot) {
    EXPECT_EQ(krDisconnectObject(nullptr), os::E_NOTIMPL);
    krSetDisconnectObjectHook([](TkrObject*) { return os::S_FALSE; });
    EXPECT_EQ(krDisconnectObject(nullptr), os::S_FALSE);
    // An empty routine removes the hook and brings back the E_NOTIMPL answer.
    krSetDisconnectObjectHook(nullptr);
    EXPECT_EQ(krDisconnectObject(nullptr), os::E_NOTIMPL);

    ServiceStillBusy();  // nothing installed: nothing happens
    int calls = 0;
    krSetServiceStillBusy([&] { ++calls; });
    ServiceStillBusy();
    // The routine refers to the local counter, so it must be removed before this test returns. The
    // call after it leaves the count at 1.
    krSetServiceStillBusy(nullptr);
    ServiceStillBusy();
    EXPECT_EQ(calls, 1);
}

TEST(SystemHooks, UIThreadFlagIsPerThread) {
    EXPECT_TRUE(krGetIsUIThread());  // the test runs on the program's main thread
    // Starts as true so that the check passes only if the new thread really stored false.
    bool other = true;
    std::thread([&] { other = krGetIsUIThread(); }).join();
    EXPECT_FALSE(other);
}

TEST(SystemHooks, HandlesAreReleasedOnce) {
    std::atomic<int> handle{::open("/dev/null", O_RDONLY)};
    ASSERT_GT(handle.load(), 0);
    // The number is kept separately because the release overwrites the variable, and fcntl needs
    // the old descriptor to show that it is closed.
    int fd = handle.load();
    krCloseHandleAndNull(handle);
    EXPECT_EQ(handle.load(), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
    krCloseHandleAndNull(handle);         // already empty: nothing to do

    std::atomic<int> invalid{-1};
    krCloseAndMarkInvalid(invalid);
    EXPECT_EQ(invalid.load(), -1);

    void* mapped = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::atomic<void*> view{mapped};
    krReleaseMappedView(view, 4096);
    EXPECT_EQ(view.load(), nullptr);
    // The variable is already null, so munmap is not called a second time.
    krReleaseMappedView(view, 4096);
}

TEST(SystemHooks, SystemQueries) {
    EXPECT_FALSE(krEnableTokenPrivilege(u"SeBackupPrivilege", true));
    os::MemoryStatus status;
    EXPECT_TRUE(EmulateGlobalMemoryStatusEx(status));
    EXPECT_GT(status.total_physical, 0u);

    std::u16string name;
    EXPECT_FALSE(krIsClassInstance(0xDEADBEEF, name));
    // Registered by address while it lives on the stack, so it has to be unregistered before the
    // test ends.
    TkrObject object;
    uint32_t id = TkrObjectRegistry::Instance().Register(&object);
    EXPECT_TRUE(krIsClassInstance(id, name));
    EXPECT_EQ(name, u"TkrObject");
    TkrObjectRegistry::Instance().Unregister(id);
    EXPECT_FALSE(krIsClassInstance(id, name));
}

}  // namespace
}  // namespace kr
