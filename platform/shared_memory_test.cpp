/*
 * Checks names, section lifetime, the shared lock and events against the real system, using forked
 * children where a second process or a dying peer is needed. Random names keep parallel or
 * repeated runs from meeting each other's objects.
 */
#include "platform/shared_memory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/exceptions.h"

namespace kr::os {
namespace {

std::string TestName() { return SharedObjectName(SharedScope::Local, "test." + RandomNamePart()); }

TEST(SharedMemory, NamesCarryScopeAndUserAndRefuseSlashes) {
    EXPECT_EQ(SharedObjectName(SharedScope::Global, "x"), "/kr.g.x");
    EXPECT_EQ(SharedObjectName(SharedScope::Local, "x"), "/kr.l." + std::to_string(::geteuid()) + ".x");
    EXPECT_THROW(SharedObjectName(SharedScope::Local, "a/b"), EOSError);
    EXPECT_THROW(SharedObjectName(SharedScope::Local, ""), EOSError);
    // 300 characters exceed the limit of 250 even before the prefix is added.
    EXPECT_THROW(SharedObjectName(SharedScope::Local, std::string(300, 'n')), EOSError);
    const std::string a = RandomNamePart(), b = RandomNamePart();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
}

TEST(SharedMemory, SectionsAreMadeExclusivelyOwnerOnlyAndGoWithTheirCreator) {
    const std::string name = TestName();
    {
        // The inner block sets the lifetime: at its end the opened section goes first, then the
        // creator's, which removes the name.
        auto section = SharedSection::Create(name, 65536);
        uid_t owner = 0;
        mode_t mode = 0;
        section->Status(owner, mode);
        EXPECT_EQ(owner, ::geteuid());
        EXPECT_EQ(mode, 0600u);
        try {
            SharedSection::Create(name, 65536);
            ADD_FAILURE() << "a second creator";
        } catch (const EOSError& e) {
            EXPECT_EQ(e.ErrorCode(), EEXIST);
        }
        static_cast<char*>(section->Memory())[100] = 'k';
        auto opened = SharedSection::Open(name, 65536);
        EXPECT_EQ(static_cast<char*>(opened->Memory())[100], 'k');
        EXPECT_THROW(SharedSection::Open(name, 65537), EOSError) << "smaller than expected";
    }
    // Asks for a single byte, so that a size mismatch cannot be the reason for the failure.
    EXPECT_THROW(SharedSection::Open(name, 1), EOSError) << "the name went with its creator";
}

TEST(SharedMemory, EventsWakeAcrossProcessesAndADeadHolderIsReported) {
    auto section = SharedSection::Create(TestName(), 4096);
    auto& control = *static_cast<SharedControl*>(section->Memory());
    InitSharedControl(control);
    // Nothing has set the event yet, and a null aAlive skips the peer check, so only the time-out
    // can end this wait.
    EXPECT_EQ(WaitSharedEvent(control.Events[0], 50, nullptr), SharedWaitResult::TimedOut);

    // The fork comes after mapping and set-up, so parent and child share one control block through
    // the MAP_SHARED mapping.
    const pid_t child = ::fork();
    if (child == 0) {
        // Takes the mutex, answers the event and dies holding the mutex.
        LockShared(control);
        // The child leaves through _exit, which runs no destructors; its copy of the section would
        // otherwise remove the name as creator. Exit code 1 tells the parent that the event did
        // not arrive.
        if (WaitSharedEvent(control.Events[0], 5000, nullptr) != SharedWaitResult::Signalled) ::_exit(1);
        SignalSharedEvent(control.Events[1]);
        ::_exit(0);
    }
    SignalSharedEvent(control.Events[0]);
    // The child locks before it answers, so once this signal arrives the mutex has certainly been
    // taken.
    EXPECT_EQ(WaitSharedEvent(control.Events[1], 5000, nullptr), SharedWaitResult::Signalled);
    EXPECT_EQ(control.Events[1].load(), 0u) << "auto-reset";
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(LockShared(control)) << "the holder died";
    UnlockShared(control);
    // The first lock repaired the mutex, so the second is an ordinary one.
    EXPECT_FALSE(LockShared(control)) << "consistent again";
    UnlockShared(control);
}

TEST(SharedMemory, AWaitEndsWithinASliceWhenThePeerDies) {
    const pid_t child = ::fork();
    if (child == 0) {
        for (;;) ::pause();
    }
    // An ordinary local word that nobody signals, so the wait can end only through the peer check
    // or the time-out.
    std::atomic<uint32_t> event{0};
    ::kill(child, SIGKILL);
    const auto started = std::chrono::steady_clock::now();
    bool reaped = false;
    const SharedWaitResult result = WaitSharedEvent(
        event, 10000,
        [&] {
            // A killed child still exists for kill until it is waited for, so the check collects
            // it itself. The flag remembers that, as a second waitpid would no longer return the
            // child.
            if (!reaped) reaped = ::waitpid(child, nullptr, WNOHANG) == child;
            return !reaped && ProcessAlive(child);
        },
        20);
    EXPECT_EQ(result, SharedWaitResult::PeerGone);
    // Far below the 10 s time-out, yet generous next to the 20 ms slice.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_FALSE(ProcessAlive(child));
}

}  // namespace
}  // namespace kr::os
