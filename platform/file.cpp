#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace kr::os {

namespace fs = std::filesystem;

namespace {

// The two share-lock bytes, far beyond any real data.
constexpr off_t kShareWriteByte = std::numeric_limits<off_t>::max() - 2;
constexpr off_t kShareReadByte = std::numeric_limits<off_t>::max() - 1;

// Largest single transfer handed to the kernel (it moves at most about 2 GB per call anyway).
constexpr size_t kMaxTransfer = size_t{1} << 30;

std::u16string Quoted(const fs::path& path) { return u"\"" + PathToText(path) + u"\""; }

[[noreturn]] void RaiseFor(int error, const char16_t* operation, const fs::path& path) {
    RaiseOSError(error, operation + (u" " + Quoted(path)));
}

int OpenRetrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void CloseQuietly(int fd) noexcept {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

enum class LockOutcome { kTaken, kConflict, kUnsupported, kFailed };

LockOutcome TakeShareLock(int fd, off_t byte, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    int result;
    do {
        result = ::fcntl(fd, F_OFD_SETLK, &lock);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return LockOutcome::kTaken;
    if (errno == EAGAIN || errno == EACCES) return LockOutcome::kConflict;
    if (errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) return LockOutcome::kUnsupported;
    return LockOutcome::kFailed;  // errno tells why
}

// Takes the share locks of an open (see file.h). `can_lock_for_write`: the descriptor may hold write
// locks; without it (a read-only file that an exclusive or deny-read open could not open for writing)
// the locks are taken shared, which still keeps writers out.
void TakeShareLocks(int fd, const fs::path& path, FileAccess access, FileShare share,
                    bool can_lock_for_write) {
    const bool reads = access != faWrite;
    const bool writes = access != faRead;
    short write_byte = F_UNLCK;
    short read_byte = F_UNLCK;
    if (writes || share == fsExclusive) {
        write_byte = F_WRLCK;
    } else if (share == fsDenyWrite) {
        write_byte = F_RDLCK;
    }
    if (share == fsExclusive || share == fsDenyRead) {
        read_byte = F_WRLCK;
    } else if (reads) {
        read_byte = F_RDLCK;
    }
    if (!can_lock_for_write) {
        if (write_byte == F_WRLCK) write_byte = F_RDLCK;
        if (read_byte == F_WRLCK) read_byte = F_RDLCK;
    }
    for (const auto& [byte, type] :
         {std::pair{kShareWriteByte, write_byte}, std::pair{kShareReadByte, read_byte}}) {
        if (type == F_UNLCK) continue;
        switch (TakeShareLock(fd, byte, type)) {
            case LockOutcome::kTaken:
                break;
            case LockOutcome::kUnsupported:
                return;  // a file system without locks: opens cannot be kept apart there
            case LockOutcome::kConflict:
                throw ESharingViolation(kSharingViolation,
                                        u"Sharing violation: the file " + Quoted(path) +
                                            u" is open elsewhere in a mode that does not allow this open");
            case LockOutcome::kFailed:
                RaiseFor(errno, u"Locking", path);
        }
    }
}

bool IsFileSystemWithoutWriteRights(int error) { return error == EACCES || error == EROFS || error == EPERM; }

void Notify(const FileChangeEvent& event);
bool Observed() noexcept;
bool ExistsOrDangles(const fs::path& path) noexcept;

}  // namespace

fs::path PathFromText(std::u16string_view text) {
    std::string utf8 = Utf16ToUtf8(text);
    std::replace(utf8.begin(), utf8.end(), '\\', '/');
    return fs::path(std::move(utf8));
}

std::u16string PathToText(const fs::path& path) { return Utf8ToUtf16(path.native()); }

// ---- File ----------------------------------------------------------------------------------------

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      access_(other.access_),
      share_(other.share_),
      write_through_(other.write_through_) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        access_ = other.access_;
        share_ = other.share_;
        write_through_ = other.write_through_;
    }
    return *this;
}

File File::ReopenForReading() const noexcept {
    if (fd_ < 0) return File();
    // The descriptor's entry under /proc opens the file it names, not whatever has that name now.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    const int fd = OpenRetrying(self.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return File();
    try {
        return File(fd, path_, faRead, fsDenyNone, false);
    } catch (...) {
        CloseQuietly(fd);
        return File();
    }
}

File File::Open(const fs::path& path, FileAccess access, FileCreation creation, FileShare share,
                bool write_through) {
    const bool truncate = creation == fcCreateAlways || creation == fcTruncateExisting;
    int flags = O_CLOEXEC;
    if (creation == fcCreateNew) flags |= O_CREAT | O_EXCL;
    if (creation == fcCreateAlways || creation == fcOpenAlways) flags |= O_CREAT;
    if (write_through) flags |= O_DSYNC;
    // A read-only open needs a writable descriptor to empty the file or to take the write locks of an
    // exclusive or deny-read open; the File still refuses writes.
    const bool wants_write_descriptor = truncate || share == fsExclusive || share == fsDenyRead;
    int mode = access == faRead ? O_RDONLY : access == faWrite ? O_WRONLY : O_RDWR;
    if (access == faRead && wants_write_descriptor) mode = O_RDWR;

    // Whether this open creates the file, for the test observer only.
    const bool existed = (flags & O_CREAT) != 0 && Observed() && ExistsOrDangles(path);
    int fd = OpenRetrying(path.c_str(), flags | mode, 0666);
    bool can_lock_for_write = mode != O_RDONLY;
    if (fd < 0 && mode == O_RDWR && access == faRead && !truncate && IsFileSystemWithoutWriteRights(errno)) {
        fd = OpenRetrying(path.c_str(), flags | O_RDONLY, 0666);
        can_lock_for_write = false;
    }
    if (fd < 0) RaiseFor(errno, u"Opening", path);
    File file(fd, path, access, share, write_through);
    if ((flags & O_CREAT) != 0 && !existed && Observed()) Notify({FileChange::Create, path});

    struct stat info {};
    if (::fstat(fd, &info) != 0) RaiseFor(errno, u"Opening", path);
    if (S_ISDIR(info.st_mode)) RaiseFor(EISDIR, u"Opening", path);
    TakeShareLocks(fd, path, access, share, can_lock_for_write);
    // Only now, with the share check passed, may an existing file lose its contents.
    if (truncate && info.st_size != 0) file.SetEndOfFileUnchecked(0);
    return file;
}

File CreateTemporaryFile(const fs::path& folder) {
    int fd = OpenRetrying(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        fd = detail::CreateNamedThenUnlinked(folder);
    }
    if (fd < 0) RaiseFor(errno, u"Creating a temporary file in", folder);
    return File(fd, folder, faReadWrite, fsExclusive, false);
}

int detail::CreateNamedThenUnlinked(const fs::path& folder) {
    std::string name = (folder / "kr-tmp-XXXXXX").native();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0 && ::unlink(name.c_str()) != 0) {
        const int error = errno;
        CloseQuietly(fd);
        RaiseFor(error, u"Creating a temporary file in", folder);
    }
    return fd;
}

void File::Raise(int error, const char16_t* operation) const { RaiseFor(error, operation, path_); }

void File::CheckOpen(const char16_t* operation) const {
    if (fd_ < 0) Raise(EBADF, operation);
}

void File::CheckWritable(const char16_t* operation) const {
    CheckOpen(operation);
    if (access_ == faRead) Raise(EBADF, operation);
}

void File::Close() {
    if (fd_ < 0) return;
    const int fd = std::exchange(fd_, -1);
    // On Linux the descriptor is gone even when close reports EINTR; only real errors are raised.
    if (::close(fd) != 0 && errno != EINTR) Raise(errno, u"Closing");
}

namespace {

// Moves up to `count` bytes in pieces through transfer(done, piece) (one pread or pwrite), going on
// after short transfers and interruptions and stopping early only when a piece moves nothing. Answers
// the bytes moved, or -1 with errno set.
std::atomic<FileFaultHook> g_fault_hook{nullptr};

std::atomic<FileChangeObserver> g_change_observer{nullptr};

// Tells the test observer about a change that succeeded (nothing without an observer).
inline void Notify(const FileChangeEvent& event) {
    const FileChangeObserver observer = g_change_observer.load(std::memory_order_acquire);
    if (observer != nullptr) observer(event);
}

inline bool Observed() noexcept { return g_change_observer.load(std::memory_order_acquire) != nullptr; }

// The fault the test hook asks for (none without a hook).
inline FileFault FaultFor(FileOperation operation, const fs::path& path, int64_t offset, size_t count) {
    const FileFaultHook hook = g_fault_hook.load(std::memory_order_acquire);
    return hook == nullptr ? FileFault{} : hook(operation, path, offset, count);
}

template <class Transfer>
ssize_t TransferAll(size_t count, Transfer transfer) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = transfer(done, std::min(count - done, kMaxTransfer));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// The same over the bytes of the buffers one after another: aTransfer(pieces, count, done) moves what it can
// of the pieces (at most IOV_MAX of them) at `done` bytes from the start (preadv, pwritev).
template <class Transfer>
ssize_t TransferAllV(std::span<const IoBuffer> buffers, Transfer transfer) {
    size_t done = 0;
    size_t first = 0;   // the buffer of the next byte
    size_t within = 0;  // bytes of it moved already
    // The pieces of one call: on the stack for the common counts, on the heap only beyond.
    constexpr size_t kStackPieces = 64;
    const size_t most = std::min(buffers.size(), static_cast<size_t>(IOV_MAX));
    iovec stackPieces[kStackPieces];
    std::vector<iovec> heapPieces;
    iovec* pieces = stackPieces;
    if (most > kStackPieces) {
        heapPieces.resize(most);
        pieces = heapPieces.data();
    }
    while (first < buffers.size()) {
        size_t count = 0;
        for (size_t i = first; i < buffers.size() && count < most; ++i) {
            const size_t skip = i == first ? within : 0;
            if (buffers[i].size > skip)
                pieces[count++] = {static_cast<unsigned char*>(buffers[i].data) + skip,
                                   buffers[i].size - skip};
        }
        if (count == 0) break;
        const ssize_t n = transfer(pieces, static_cast<int>(count), done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
        // Move past what was moved.
        size_t left = static_cast<size_t>(n);
        while (first < buffers.size() && left >= buffers[first].size - within) {
            left -= buffers[first].size - within;
            within = 0;
            ++first;
        }
        within += left;
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

size_t File::ReadAt(int64_t offset, void* buffer, size_t count) {
    CheckOpen(u"Reading");
    if (offset < 0) Raise(EINVAL, u"Reading");
    auto* target = static_cast<unsigned char*>(buffer);
    const ssize_t done = TransferAll(count, [&](size_t at, size_t piece) {
        const int64_t where = offset + static_cast<int64_t>(at);
        const FileFault fault = FaultFor(FileOperation::Read, path_, where, piece);
        if (fault.error != 0) {
            errno = fault.error;
            return ssize_t{-1};
        }
        return ::pread(fd_, target + at, std::min(piece, fault.limit), static_cast<off_t>(where));
    });
    if (done < 0) Raise(errno, u"Reading");
    return static_cast<size_t>(done);  // short only at the end of the file
}

size_t File::ReadAtV(int64_t offset, std::span<const IoBuffer> buffers) {
    CheckOpen(u"Reading");
    if (offset < 0) Raise(EINVAL, u"Reading");
    const ssize_t done = TransferAllV(buffers, [&](const iovec* aPieces, int aCount, size_t aDone) {
        const int64_t where = offset + static_cast<int64_t>(aDone);
        if (g_fault_hook.load(std::memory_order_acquire) == nullptr)
            return ::preadv(fd_, aPieces, aCount, static_cast<off_t>(where));
        // Under test, the hook sees this call as one read of all its pieces' bytes, as it sees a pread.
        size_t bytes = 0;
        for (int i = 0; i < aCount; ++i) bytes += aPieces[i].iov_len;
        const FileFault fault = FaultFor(FileOperation::Read, path_, where, bytes);
        if (fault.error != 0) {
            errno = fault.error;
            return ssize_t{-1};
        }
        if (fault.limit >= bytes) return ::preadv(fd_, aPieces, aCount, static_cast<off_t>(where));
        // A short transfer: the pieces up to the limit.
        std::vector<iovec> shortened(aPieces, aPieces + aCount);
        size_t left = fault.limit;
        size_t count = 0;
        for (; count < shortened.size() && left > 0; ++count) {
            shortened[count].iov_len = std::min(shortened[count].iov_len, left);
            left -= shortened[count].iov_len;
        }
        if (count == 0) return ssize_t{0};
        return ::preadv(fd_, shortened.data(), static_cast<int>(count), static_cast<off_t>(where));
    });
    if (done < 0) Raise(errno, u"Reading");
    return static_cast<size_t>(done);  // short only at the end of the file
}

void File::WriteAt(int64_t offset, const void* buffer, size_t count) {
    CheckWritable(u"Writing");
    if (offset < 0) Raise(EINVAL, u"Writing");
    const auto* source = static_cast<const unsigned char*>(buffer);
    const ssize_t done = TransferAll(count, [&](size_t at, size_t piece) {
        const int64_t where = offset + static_cast<int64_t>(at);
        const FileFault fault = FaultFor(FileOperation::Write, path_, where, piece);
        if (fault.error != 0) {
            errno = fault.error;
            return ssize_t{-1};
        }
        const size_t allowed = std::min(piece, fault.limit);
        return allowed == 0 ? ssize_t{0} : ::pwrite(fd_, source + at, allowed, static_cast<off_t>(where));
    });
    if (done > 0 && Observed())
        Notify(
            {FileChange::Write, path_, nullptr, offset, buffer, static_cast<size_t>(done), write_through_});
    if (done < 0) Raise(errno, u"Writing");
    if (static_cast<size_t>(done) < count)
        Raise(ENOSPC, u"Writing");  // no progress: the device takes no more
}

void File::WriteAtV(int64_t offset, std::span<const IoBuffer> buffers) {
    CheckWritable(u"Writing");
    if (offset < 0) Raise(EINVAL, u"Writing");
    size_t total = 0;
    for (const IoBuffer& b : buffers) total += b.size;
    if (total == 0) return;
    // Tests that watch or break writes see the one write the joined bytes make.
    if (Observed() || g_fault_hook.load(std::memory_order_acquire) != nullptr || buffers.size() == 1) {
        if (buffers.size() == 1) return WriteAt(offset, buffers[0].data, buffers[0].size);
        std::vector<unsigned char> joined(total);
        size_t at = 0;
        for (const IoBuffer& b : buffers) {
            if (b.size != 0) std::memcpy(joined.data() + at, b.data, b.size);
            at += b.size;
        }
        return WriteAt(offset, joined.data(), total);
    }
    const ssize_t done = TransferAllV(buffers, [&](const iovec* aPieces, int aCount, size_t aDone) {
        return ::pwritev(fd_, aPieces, aCount, static_cast<off_t>(offset + static_cast<int64_t>(aDone)));
    });
    if (done < 0) Raise(errno, u"Writing");
    if (static_cast<size_t>(done) < total)
        Raise(ENOSPC, u"Writing");  // no progress: the device takes no more
}

void File::Flush() {
    CheckOpen(u"Flushing");
    if (const FileFault fault = FaultFor(FileOperation::Flush, path_, 0, 0); fault.error != 0)
        Raise(fault.error, u"Flushing");
    int result;
    do {
        result = ::fdatasync(fd_);
    } while (result != 0 && errno == EINTR);
    if (result != 0) Raise(errno, u"Flushing");
    Notify({FileChange::Flush, path_});
}

void File::StartWriteBack(int64_t offset, int64_t length) noexcept {
    if (fd_ < 0 || offset < 0 || length <= 0) return;
    // The answer is left alone on purpose: a refusal leaves the pages dirty for the Flush to write, and a
    // device error of these writes is kept for the Flush to report.
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
}

int64_t File::Size() const {
    CheckOpen(u"Getting the size of");
    struct stat info {};
    if (::fstat(fd_, &info) != 0) Raise(errno, u"Getting the size of");
    return info.st_size;
}

void File::SetEndOfFile(int64_t size) {
    CheckWritable(u"Setting the end of");
    if (size < 0) Raise(EINVAL, u"Setting the end of");
    SetEndOfFileUnchecked(size);
}

void File::SetEndOfFileUnchecked(int64_t size) {
    if (const FileFault fault = FaultFor(FileOperation::Resize, path_, size, 0); fault.error != 0)
        Raise(fault.error, u"Setting the end of");
    int result;
    do {
        result = ::ftruncate(fd_, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result != 0) Raise(errno, u"Setting the end of");
    Notify({FileChange::Resize, path_, nullptr, size});
}

bool File::PunchHole(int64_t offset, int64_t length) {
    CheckWritable(u"Freeing space in");
    if (offset < 0 || length < 0) Raise(EINVAL, u"Freeing space in");
    if (length == 0) return true;
    int result;
    do {
        result = ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                             static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    if (result == 0) return true;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return false;
    Raise(errno, u"Freeing space in");
}

FileFaultHook SetFileFaultHook(FileFaultHook hook) noexcept {
    return g_fault_hook.exchange(hook, std::memory_order_acq_rel);
}

FileChangeObserver SetFileChangeObserver(FileChangeObserver observer) noexcept {
    return g_change_observer.exchange(observer, std::memory_order_acq_rel);
}

void FlushFolder(const fs::path& folder) {
    const fs::path name = folder.empty() ? fs::path(".") : folder;
    const int fd = OpenRetrying(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) RaiseFor(errno, u"Flushing folder", name);
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    if (result != 0) RaiseFor(error, u"Flushing folder", name);
    Notify({FileChange::FlushFolder, name});
}

// ---- Free functions -------------------------------------------------------------------------------

namespace {

bool StatIs(const fs::path& path, mode_t kind) noexcept {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == kind;
}

bool ExistsOrDangles(const fs::path& path) noexcept {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Two names equal under simple case folding; ill-formed UTF-8 must match byte for byte.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
    const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
    const int32_t na = static_cast<int32_t>(a.size());
    const int32_t nb = static_cast<int32_t>(b.size());
    int32_t i = 0, j = 0;
    while (i < na && j < nb) {
        const int32_t start_a = i, start_b = j;
        UChar32 ca, cb;
        U8_NEXT(pa, i, na, ca);
        U8_NEXT(pb, j, nb, cb);
        if (ca < 0 || cb < 0) {
            if (a.substr(start_a, i - start_a) != b.substr(start_b, j - start_b)) return false;
        } else if (ca != cb && u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) {
            return false;
        }
    }
    return i == na && j == nb;
}

// The entry of `folder` that matches `name` ignoring case (first in byte order; "" for none); nullopt when
// the folder cannot be listed.
std::optional<std::string> FindInFolder(const fs::path& folder, const std::string& name) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return std::nullopt;
    std::string best;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view candidate(entry->d_name);
        if (candidate == "." || candidate == "..") continue;
        if (SameNameIgnoringCase(candidate, name) && (best.empty() || candidate < best)) best = candidate;
    }
    ::closedir(dir);
    return best;
}

struct FileSystemMagic {
    unsigned long magic;
    const char* name;
};

// statfs f_type values and the names the rest of the system knows them by.
constexpr FileSystemMagic kFileSystems[] = {
    {EXT4_SUPER_MAGIC, "ext4"},
    {XFS_SUPER_MAGIC, "xfs"},
    {BTRFS_SUPER_MAGIC, "btrfs"},
    {TMPFS_MAGIC, "tmpfs"},
    {MSDOS_SUPER_MAGIC, "vfat"},
    {0x5346544E, "ntfs"},
    {0x7366746E, "ntfs"},
    {NFS_SUPER_MAGIC, "nfs"},
    {OVERLAYFS_SUPER_MAGIC, "overlay"},
    {0x2011BAB0, "exfat"},
    {0x2FC12FC1, "zfs"},
    {F2FS_SUPER_MAGIC, "f2fs"},
    {0xFF534D42, "cifs"},
    {0xFE534D42, "smb2"},
    {0x65735546, "fuse"},
    {RAMFS_MAGIC, "ramfs"},
    {SQUASHFS_MAGIC, "squashfs"},
    {ISOFS_SUPER_MAGIC, "iso9660"},
    {REISERFS_SUPER_MAGIC, "reiserfs"},
    {0x3153464A, "jfs"},
    {0x01161970, "gfs2"},
};

}  // namespace

bool FileExists(const fs::path& path) noexcept { return StatIs(path, S_IFREG); }

bool DirectoryExists(const fs::path& path) noexcept { return StatIs(path, S_IFDIR); }

void DeleteFile(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) RaiseFor(errno, u"Deleting", path);
    Notify({FileChange::Delete, path});
}

namespace {

[[noreturn]] void RaiseRename(int error, const fs::path& from, const fs::path& to) {
    RaiseOSError(error, u"Renaming " + Quoted(from) + u" to " + Quoted(to));
}

}  // namespace

void RenameFile(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) RaiseRename(errno, from, to);
        detail::RenameByLink(from, to);
    }
    Notify({FileChange::Rename, from, &to});
}

void detail::RenameByLink(const fs::path& from, const fs::path& to) {
    // A hard link fails on an existing target, so nothing is ever replaced.
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) != 0) {
            const int error = errno;
            ::unlink(to.c_str());
            RaiseRename(error, from, to);
        }
        return;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) RaiseRename(errno, from, to);
    // No hard links either (FAT and the like): check, then rename. A target created in between by
    // another process would be replaced; such file systems offer nothing better.
    if (ExistsOrDangles(to)) RaiseRename(EEXIST, from, to);
    if (::rename(from.c_str(), to.c_str()) != 0) RaiseRename(errno, from, to);
}

void ForceDirectories(const fs::path& folder) {
    if (folder.empty()) RaiseOSError(EINVAL, u"Creating folder \"\"");
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) RaiseFor(error.value(), u"Creating folder", folder);
    if (!DirectoryExists(folder)) RaiseFor(ENOTDIR, u"Creating folder", folder);
}

fs::path ExpandFileName(const fs::path& name) {
    if (name.empty()) return {};
    fs::path path = name;
    if (path.native().find('\\') != std::string::npos) {
        std::string text = path.native();
        std::replace(text.begin(), text.end(), '\\', '/');
        path = std::move(text);
    }
    if (path.is_relative()) path = fs::current_path() / path;
    path = path.lexically_normal();
    if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
    return path;
}

std::optional<fs::path> FindFileCaseInsensitive(const fs::path& path) {
    if (path.empty()) return std::nullopt;
    if (ExistsOrDangles(path)) return path;
    // Most names missed differ in their last part only (or do not exist): when the folder lists as
    // named, its listing alone decides, without a walk over every folder above it.
    const fs::path last = path.filename();
    if (path.has_parent_path() && !last.empty() && last != "." && last != "..") {
        const fs::path parent = path.parent_path();
        if (std::optional<std::string> match = FindInFolder(parent, last.native())) {
            if (match->empty()) return std::nullopt;
            return parent / *match;
        }
    }
    fs::path found = path.root_path();
    for (const fs::path& part : path.relative_path()) {
        const std::string& name = part.native();
        if (name.empty()) continue;  // trailing separator
        fs::path exact = found / part;
        if (name == "." || name == ".." || ExistsOrDangles(exact)) {
            found = std::move(exact);
            continue;
        }
        std::optional<std::string> match = FindInFolder(found, name);
        if (!match || match->empty()) return std::nullopt;
        found /= *match;
    }
    return found;
}

namespace {

std::string KnownFileSystemName(const struct statfs& info) {
    const auto type = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFul;
    for (const FileSystemMagic& known : kFileSystems) {
        if (known.magic == type) return known.name;
    }
    return {};
}

}  // namespace

std::string FileSystemName(const fs::path& path) {
    fs::path probe = ExpandFileName(path);
    while (!ExistsOrDangles(probe) && probe.has_relative_path()) probe = probe.parent_path();
    struct statfs info {};
    if (::statfs(probe.c_str(), &info) != 0) RaiseFor(errno, u"Querying the file system of", path);
    return KnownFileSystemName(info);
}

std::string FileSystemName(const File& file) {
    struct statfs info {};
    if (::fstatfs(file.Handle(), &info) != 0) RaiseFor(errno, u"Querying the file system of", file.Path());
    return KnownFileSystemName(info);
}

int64_t MaxFileSize(std::string_view file_system_name) noexcept {
    if (file_system_name == "vfat" || file_system_name == "msdos" || file_system_name == "fat") {
        return 4294967294;
    }
    return std::numeric_limits<off_t>::max();
}

}  // namespace kr::os
