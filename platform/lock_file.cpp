/*
 * Owns the descriptor of a lock file: Acquire first drops any lock the object holds, then opens
 * and flocks the file, and closing the descriptor frees the lock.
 */
#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kr::os {

LockFile::~LockFile() { Release(); }

LockFile& LockFile::operator=(LockFile&& aOther) noexcept {
    if (this != &aOther) {
        Release();
        fFd = aOther.fFd;
        aOther.fFd = -1;
    }
    return *this;
}

void LockFile::Release() noexcept {
    if (fFd >= 0) {
        ::close(fFd);
        // Makes a repeated Release harmless: the number may by then belong to another open file.
        fFd = -1;
    }
}

LockFile::Result LockFile::Acquire(const std::filesystem::path& aFolder, const std::string& aName,
                                   int& aErrorCode) {
    Release();
    aErrorCode = 0;
    std::error_code error;
    if (!std::filesystem::is_directory(aFolder, error)) {
        std::filesystem::create_directories(aFolder, error);
        if (error) {
            aErrorCode = error.value();
            return Result::Failed;
        }
        ::chmod(aFolder.c_str(), 0700);
    }
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, and the lock with
    // it.
    const int fd = ::open((aFolder / aName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        aErrorCode = errno;
        return Result::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may change errno.
        aErrorCode = errno;
        ::close(fd);
        return aErrorCode == EWOULDBLOCK ? Result::Held : Result::Failed;
    }
    fFd = fd;
    return Result::Acquired;
}

}  // namespace kr::os
