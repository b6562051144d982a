#pragma once
// Helpers shared by the tests of the operating-system facilities; included by *_test.cpp files only.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/exceptions.h"

namespace kr::os::test_support {

// A folder of the test's own under the test temporary folder, removed with all it holds at the end.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (std::filesystem::path(::testing::TempDir()) / "kr-os-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category());
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Expects `call` to raise EOSError with `code`.
template <class Call>
void ExpectOSError(int code, Call call) {
    try {
        call();
        ADD_FAILURE() << "no EOSError raised, expected code " << code;
    } catch (const EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), code) << e.what();
    }
}

// Forks a child that runs aBody and then waits to be killed; answers the child once aBody has run (-1
// when it failed).
template <class Body>
pid_t StartForkedChild(Body&& aBody) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        try {
            aBody();
        } catch (...) {
            ::_exit(1);
        }
        const char one = 1;
        if (::write(ready[1], &one, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char one = 0;
    const bool started = ::read(ready[0], &one, 1) == 1;
    ::close(ready[0]);
    if (started) return child;
    ::waitpid(child, nullptr, 0);
    return -1;
}

}  // namespace kr::os::test_support
