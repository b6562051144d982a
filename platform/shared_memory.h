#pragma once
// Shared memory on one machine: what the shared-memory transport needs of named sections, events and
// mutexes. A section is a POSIX shared-memory object, created exclusively and owner-only (0600, or
// 0660 for a group) and mapped; the creator removes its name when it lets go. A control block inside a
// section holds a process-shared robust mutex (a holder that dies is reported to the next locker) and
// futex words used as auto-reset events. Waits run in slices so that a dead peer is noticed within one
// slice.
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kr::os {

// "Global" names are one per machine, "Local" ones one per user.
enum class SharedScope { Global, Local };
// The object name of aName in aScope: "/kr.g.<name>" or "/kr.l.<uid>.<name>"; raises EOSError (EINVAL)
// for a name with '/' or one too long for an object name.
std::string SharedObjectName(SharedScope aScope, std::string_view aName);
// 16 hexadecimal digits from the system's random source: the unguessable part of a channel name.
std::string RandomNamePart();
// True while a process of that id exists.
bool ProcessAlive(pid_t aProcess) noexcept;

class SharedSection {
  public:
    // Creates the object exclusively (EEXIST when the name is taken) with aSize bytes, zeroed.
    static std::unique_ptr<SharedSection> Create(const std::string& aObjectName, size_t aSize,
                                                 std::optional<gid_t> aGroup = std::nullopt);
    // Opens an existing object of at least aSize bytes (EINVAL when it is smaller).
    static std::unique_ptr<SharedSection> Open(const std::string& aObjectName, size_t aSize);
    ~SharedSection();
    SharedSection(const SharedSection&) = delete;
    SharedSection& operator=(const SharedSection&) = delete;

    void* Memory() const noexcept { return ssMemory; }
    size_t Size() const noexcept { return ssSize; }
    const std::string& ObjectName() const noexcept { return ssName; }
    // The owner and mode of the object (for checks and tests).
    void Status(uid_t& aOwner, mode_t& aMode) const;
    // The name outlives this creator (a section that several processes keep, such as a dictionary).
    void KeepName() noexcept { ssCreator = false; }

  private:
    SharedSection(std::string aName, int aFd, void* aMemory, size_t aSize, bool aCreator);
    std::string ssName;
    int ssFd;
    void* ssMemory;
    size_t ssSize;
    bool ssCreator;
};

// The control block at the start of a section.
struct SharedControl {
    uint32_t Magic;
    pid_t Creator;
    pthread_mutex_t Mutex;
    std::atomic<uint32_t> Events[4];
};
inline constexpr uint32_t kSharedControlMagic = 0x4B52534D;  // "KRSM"

// Removes the name of a section whose control block says its creator is gone: a section of this user,
// well formed, whose creating process no longer runs (one killed before it could remove the name). True
// when the name was removed; a section of another user, one not yet set up or one whose creator runs (a
// reused process number counts as running) is left alone. Only for sections that end with their creator.
// With aNamedCreator, the process that the section's name gives as its maker, a section not yet set up
// whose maker is gone is removed too (it was killed between making and setting it up).
bool RemoveSectionOfGoneCreator(const std::string& aObjectName, pid_t aNamedCreator = 0);
// RemoveSectionOfGoneCreator for every section of aScope whose name starts with aNamePrefix: the names
// left by killed processes that no peer will take over. With aNamesGiveMaker the names are
// "<aNamePrefix><process>_...", the process that made each. The count of names removed.
size_t RemoveSectionsOfGoneCreators(SharedScope aScope, std::string_view aNamePrefix, bool aNamesGiveMaker);

// Sets up a zeroed block: the mutex process-shared and robust, the events clear, the creator this
// process.
void InitSharedControl(SharedControl& aControl);
// Locks the mutex; true when its previous holder died holding it (the mutex is made consistent: the
// data it guards may be half-written).
bool LockShared(SharedControl& aControl);
void UnlockShared(SharedControl& aControl) noexcept;

// Sets an auto-reset event and wakes one waiter.
void SignalSharedEvent(std::atomic<uint32_t>& aEvent) noexcept;
enum class SharedWaitResult { Signalled, TimedOut, PeerGone };
// Waits until the event is set (and clears it), aTimeoutMs pass (0xFFFFFFFF: no limit) or aAlive
// answers false; aAlive is asked every aSliceMs.
SharedWaitResult WaitSharedEvent(std::atomic<uint32_t>& aEvent, uint32_t aTimeoutMs,
                                 const std::function<bool()>& aAlive, uint32_t aSliceMs = 100);

}  // namespace kr::os
