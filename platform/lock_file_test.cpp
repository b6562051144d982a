/*
 * Checks that a lock name has one holder at a time, between processes and within one, and that a
 * failed attempt reports an error code.
 */
#include "platform/lock_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/os_test_support.h"

namespace kr::os {
namespace {

TEST(LockFile, OneHolderPerNameUntilItLetsGo) {
    test_support::TempFolder folder;
    const std::filesystem::path home = folder.Path() / "home" / "deeper";
    // Starts at -1 so that the later check for 0 proves Acquire sets it.
    int error = -1;
    LockFile first;
    ASSERT_EQ(first.Acquire(home, "Server__x.lock", error), LockFile::Result::Acquired);
    EXPECT_EQ(error, 0);
    struct stat info {};
    ASSERT_EQ(::stat(home.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((home / "Server__x.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Another process is refused while the first holds it.
    const pid_t child = ::fork();
    // The child leaves through _exit, so it does not run the destructor of its copy of the
    // TempFolder, which would delete the folder the parent still uses.
    if (child == 0) {
        LockFile second;
        int code = 0;
        ::_exit(second.Acquire(home, "Server__x.lock", code) == LockFile::Result::Held ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Another name is free; the released name is free again.
    LockFile other;
    EXPECT_EQ(other.Acquire(home, "Tray__x.lock", error), LockFile::Result::Acquired);
    LockFile again;
    // Refused within the same process too, because flock ties the lock to each separate open of
    // the file.
    EXPECT_EQ(again.Acquire(home, "Server__x.lock", error), LockFile::Result::Held);
    first.Release();
    EXPECT_EQ(again.Acquire(home, "Server__x.lock", error), LockFile::Result::Acquired);
}

TEST(LockFile, AFolderThatCannotBeMadeFails) {
    test_support::TempFolder folder;
    // A regular file used as a parent folder makes create_directories fail.
    const std::filesystem::path file = folder.Path() / "plain";
    { std::ofstream(file) << "x"; }
    int error = 0;
    LockFile lock;
    EXPECT_EQ(lock.Acquire(file / "sub", "a.lock", error), LockFile::Result::Failed);
    EXPECT_NE(error, 0);
    EXPECT_FALSE(lock.Locked());
}

}  // namespace
}  // namespace kr::os
