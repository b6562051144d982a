#pragma once
// Named single-instance locks: the stand-in for named mutexes. A lock is an exclusive flock(2) on a file
// of that name in a folder the caller names (the server's home folder, created 0700 when missing); it is
// held while the LockFile lives, and the system drops it when the process ends, however it ends.
#include <filesystem>
#include <string>

namespace kr::os {

class LockFile {
  public:
    LockFile() = default;
    ~LockFile();
    LockFile(LockFile&& aOther) noexcept : fFd(aOther.fFd) { aOther.fFd = -1; }
    LockFile& operator=(LockFile&& aOther) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    enum class Result { Acquired, Held, Failed };
    // Opens (creating, mode 0600) aFolder/aName and takes the lock without waiting. Held: another
    // process (or another LockFile of this one) has it. Failed: the folder or file cannot be had;
    // aErrorCode is the system's error number.
    Result Acquire(const std::filesystem::path& aFolder, const std::string& aName, int& aErrorCode);
    bool Locked() const noexcept { return fFd >= 0; }
    void Release() noexcept;

  private:
    int fFd = -1;
};

}  // namespace kr::os
