/*
 * Maps named POSIX shared-memory objects and runs a lock and events inside the mapped memory, so
 * that separate processes can share data and wake one another. One process creates a section and
 * sets up the control block in it; others open the same name and then work on the same mutex and
 * event words. The block must be set up before anyone locks or waits on it. Names left behind by a
 * killed creator are found by asking whether its process still exists.
 */
#include "platform/shared_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/exceptions.h"

namespace kr::os {

namespace {

// Turns each byte into one UTF-16 unit without decoding UTF-8, which suits ASCII names. It is used
// for error texts.
std::u16string Wide(std::string_view aText) { return std::u16string(aText.begin(), aText.end()); }

// The word lies in memory shared by processes, so callers pass the plain futex operations, not the
// FUTEX_PRIVATE_FLAG forms, which match waiters within one process only. The kernel reads a bare
// 32-bit word, hence the size check.
long Futex(std::atomic<uint32_t>& aWord, int aOp, uint32_t aValue, const timespec* aTimeout) noexcept {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&aWord), aOp, aValue, aTimeout, nullptr, 0);
}

}  // namespace

std::string SharedObjectName(SharedScope aScope, std::string_view aName) {
    if (aName.empty() || aName.find('/') != std::string_view::npos ||
        aName.find('\0') != std::string_view::npos)
        throw EOSError(EINVAL, u"\"" + Wide(aName) + u"\" cannot name a shared-memory object");
    std::string name =
        aScope == SharedScope::Global ? "/kr.g." : "/kr.l." + std::to_string(::geteuid()) + ".";
    name += aName;
    // The limit covers the whole name with its prefix. For user 1000 the prefix "/kr.l.1000."
    // takes 11 characters, which leaves 239 for aName.
    if (name.size() > 250)
        throw EOSError(ENAMETOOLONG, u"The shared-memory name is too long (" + Wide(name) + u")");
    return name;
}

std::string RandomNamePart() {
    uint8_t bytes[8];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from where it stopped.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            RaiseLastOSError(u"getrandom");
        }
        got += static_cast<size_t>(n);
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    // High half first: the byte 0xA3 becomes "a3".
    for (uint8_t b : bytes) text += {kDigits[b >> 4], kDigits[b & 15]};
    return text;
}

// Signal 0 delivers nothing and only checks the target. EPERM means that the process exists but
// belongs to someone else. Ids of 0 and below are refused first because kill would take them as
// process groups. A process that has ended but was not yet waited for still counts as alive.
bool ProcessAlive(pid_t aProcess) noexcept {
    return aProcess > 0 && (::kill(aProcess, 0) == 0 || errno == EPERM);
}

// Takes over the descriptor and the mapping; the destructor releases both.
SharedSection::SharedSection(std::string aName, int aFd, void* aMemory, size_t aSize, bool aCreator)
    : ssName(std::move(aName)), ssFd(aFd), ssMemory(aMemory), ssSize(aSize), ssCreator(aCreator) {}

SharedSection::~SharedSection() {
    ::munmap(ssMemory, ssSize);
    ::close(ssFd);
    // Unlinking removes only the name. Processes that still have the object mapped keep their
    // memory until they unmap it.
    if (ssCreator) ::shm_unlink(ssName.c_str());
}

std::unique_ptr<SharedSection> SharedSection::Create(const std::string& aObjectName, size_t aSize,
                                                     std::optional<gid_t> aGroup) {
    const mode_t mode = aGroup ? 0660 : 0600;
    // The umask can only make the mode stricter; fchmod below sets it exactly.
    const int fd = ::shm_open(aObjectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) RaiseLastOSError(u"shm_open " + Wide(aObjectName));
    // Saves errno first, since close and shm_unlink may overwrite it. Unlinking is right here
    // because O_EXCL proved that this call made the object; when shm_open itself fails, the name
    // may belong to another process and is left alone.
    auto fail = [&](const char16_t* aWhat) {
        const int error = errno;
        ::close(fd);
        ::shm_unlink(aObjectName.c_str());
        errno = error;
        RaiseLastOSError(std::u16string(aWhat) + u" " + Wide(aObjectName));
    };
    // A user id of -1 leaves the owner as it is and changes the group only.
    if (aGroup && ::fchown(fd, static_cast<uid_t>(-1), *aGroup) != 0) fail(u"fchown");
    if (::fchmod(fd, mode) != 0) fail(u"fchmod");
    // A new object has size 0. Growing it fills it with zeros, the state InitSharedControl
    // expects.
    if (::ftruncate(fd, static_cast<off_t>(aSize)) != 0) fail(u"ftruncate");
    void* memory = ::mmap(nullptr, aSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) fail(u"mmap");
    return std::unique_ptr<SharedSection>(new SharedSection(aObjectName, fd, memory, aSize, true));
}

std::unique_ptr<SharedSection> SharedSection::Open(const std::string& aObjectName, size_t aSize) {
    const int fd = ::shm_open(aObjectName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) RaiseLastOSError(u"shm_open " + Wide(aObjectName));
    struct stat info {};
    // Touching mapped pages beyond the end of the object would raise SIGBUS, so the size is
    // checked before mapping.
    if (::fstat(fd, &info) != 0 || static_cast<size_t>(info.st_size) < aSize) {
        ::close(fd);
        throw EOSError(EINVAL,
                       u"The shared-memory object " + Wide(aObjectName) + u" is smaller than expected");
    }
    void* memory = ::mmap(nullptr, aSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        const int error = errno;
        ::close(fd);
        errno = error;
        RaiseLastOSError(u"mmap " + Wide(aObjectName));
    }
    return std::unique_ptr<SharedSection>(new SharedSection(aObjectName, fd, memory, aSize, false));
}

void SharedSection::Status(uid_t& aOwner, mode_t& aMode) const {
    struct stat info {};
    if (::fstat(ssFd, &info) != 0) RaiseLastOSError(u"fstat " + Wide(ssName));
    aOwner = info.st_uid;
    // Drops the file-type bits and keeps the permissions: 0100600 becomes 0600.
    aMode = info.st_mode & 07777;
}

void InitSharedControl(SharedControl& aControl) {
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    // The pthread functions return their error instead of setting errno, so it is copied there
    // before raising.
    const int error = ::pthread_mutex_init(&aControl.Mutex, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        RaiseLastOSError(u"pthread_mutex_init");
    }
    for (auto& event : aControl.Events) event.store(0);
    aControl.Creator = ::getpid();
    // Set after everything else: if the mutex cannot be initialised, the function raises before
    // this and the block does not get its magic number.
    aControl.Magic = kSharedControlMagic;
}

// A block with the magic number must have a dead Creator, and if a maker was named, that one must
// be dead too. Without the magic number only the named maker decides, so with aNamedCreator 0 such
// a section stays. The object is opened and mapped read-only, so the check changes nothing in it.
bool RemoveSectionOfGoneCreator(const std::string& aObjectName, pid_t aNamedCreator) {
    const int fd = ::shm_open(aObjectName.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    bool gone = false;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid()) {
        // A section that its creator named as its own is gone with that creator even before it was set up.
        gone = aNamedCreator > 0 && !ProcessAlive(aNamedCreator);
        if (static_cast<size_t>(info.st_size) >= sizeof(SharedControl)) {
            void* memory = ::mmap(nullptr, sizeof(SharedControl), PROT_READ, MAP_SHARED, fd, 0);
            if (memory != MAP_FAILED) {
                const auto& control = *static_cast<const SharedControl*>(memory);
                if (control.Magic == kSharedControlMagic)
                    gone = !ProcessAlive(control.Creator) && (aNamedCreator <= 0 || gone);
                ::munmap(memory, sizeof(SharedControl));
            } else {
                // The block could not be read, so its creator may still be running; keep the
                // section even if the named maker is dead.
                gone = false;
            }
        }
    }
    ::close(fd);
    return gone && ::shm_unlink(aObjectName.c_str()) == 0;
}

size_t RemoveSectionsOfGoneCreators(SharedScope aScope, std::string_view aNamePrefix, bool aNamesGiveMaker) {
    // The objects' names are the entries of the shared-memory file system, without the leading '/'.
    const std::string prefix = SharedObjectName(aScope, aNamePrefix).substr(1);
    size_t removed = 0;
    DIR* folder = ::opendir("/dev/shm");
    if (folder == nullptr) return 0;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name(entry->d_name);
        if (!name.starts_with(prefix)) continue;
        // "<prefix><creator>_...": the process that made the name.
        pid_t creator = 0;
        size_t at = prefix.size();
        // Stopping once the number reaches 100000000 keeps it at 999999999 or less, which fits a
        // 32-bit pid_t.
        while (aNamesGiveMaker && at < name.size() && name[at] >= '0' && name[at] <= '9' &&
               creator < 100000000)
            creator = creator * 10 + (name[at++] - '0');
        // With the prefix removed, "123_x" gives 123, while "_x", "123" and "12ab" give 0, which
        // means no known maker. Without aNamesGiveMaker no digit is read, so the result is 0 as
        // well.
        if (at == prefix.size() || at == name.size() || name[at] != '_') creator = 0;
        if (RemoveSectionOfGoneCreator("/" + std::string(name), creator)) ++removed;
    }
    ::closedir(folder);
    return removed;
}

// The caller holds the mutex after either return value and must call UnlockShared.
bool LockShared(SharedControl& aControl) {
    const int error = ::pthread_mutex_lock(&aControl.Mutex);
    if (error == 0) return false;
    // The lock was obtained although its holder died. Unlocking without marking the mutex
    // consistent would make it unusable for everyone from then on.
    if (error == EOWNERDEAD) {
        ::pthread_mutex_consistent(&aControl.Mutex);
        return true;
    }
    errno = error;
    RaiseLastOSError(u"pthread_mutex_lock");
}

void UnlockShared(SharedControl& aControl) noexcept { ::pthread_mutex_unlock(&aControl.Mutex); }

void SignalSharedEvent(std::atomic<uint32_t>& aEvent) noexcept {
    // The word is set before the wake-up, so a waiter just about to sleep finds it no longer 0 and
    // FUTEX_WAIT returns at once. Signals do not add up: two before a wait release one waiter.
    aEvent.store(1, std::memory_order_release);
    Futex(aEvent, FUTEX_WAKE, 1, nullptr);
}

// The event is tested first, then the peer, then the time. A set event is therefore reported even
// with a time-out of 0 or a dead peer.
SharedWaitResult WaitSharedEvent(std::atomic<uint32_t>& aEvent, uint32_t aTimeoutMs,
                                 const std::function<bool()>& aAlive, uint32_t aSliceMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(aTimeoutMs);
    for (;;) {
        uint32_t expected = 1;
        // Exchanging 1 for 0 in one atomic step lets just one of several waiters take the signal.
        if (aEvent.compare_exchange_strong(expected, 0, std::memory_order_acq_rel))
            return SharedWaitResult::Signalled;
        if (aAlive && !aAlive()) return SharedWaitResult::PeerGone;
        auto slice = std::chrono::milliseconds(aSliceMs);
        if (aTimeoutMs != 0xFFFFFFFF) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return SharedWaitResult::TimedOut;
            // With a time-out of 250 ms and slices of 100 ms the waits are about 100, 100 and 50
            // ms.
            slice = std::min(slice, left);
        }
        // Splits milliseconds into seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
        const timespec wait{static_cast<time_t>(slice.count() / 1000),
                            static_cast<long>(slice.count() % 1000) * 1000000};
        // The result is not needed: after a wake-up, a time-out, a signal or a changed word, the
        // loop tests everything again.
        Futex(aEvent, FUTEX_WAIT, 0, &wait);
    }
}

}  // namespace kr::os
