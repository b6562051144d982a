#pragma once
// Files: an RAII file handle with open, create and share modes, positional reads and writes, flush,
// size and end of file; and the free file-system helpers (exists, delete, rename without overwrite,
// temporary files, case-insensitive lookup, file-system name and limits, folders, full names).
//
// Share modes are kept between processes (and between opens in one process) with open-file-description
// locks on two bytes far beyond any data, so that they never touch the file's contents:
//   write byte: taken for writing by every open with write access and by exclusive opens, shared by
//               read-only opens that deny writing;
//   read byte:  taken for writing by opens that deny reading and by exclusive opens, shared by opens
//               with read access.
// Hence two opens with write access never coexist, an exclusive open excludes every other open, and a
// read-only open that denies nothing succeeds unless another open is exclusive or denies reading.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/exceptions.h"

namespace kr::os {

enum FileAccess : uint8_t { faRead, faWrite, faReadWrite };

enum FileCreation : uint8_t {
    fcCreateNew,         // create; fails (EEXIST) when the file exists
    fcCreateAlways,      // create, or empty an existing file
    fcOpenExisting,      // open; fails (ENOENT) when missing
    fcOpenAlways,        // open, creating the file when missing
    fcTruncateExisting,  // open an existing file and empty it
};

enum FileShare : uint8_t { fsExclusive, fsDenyWrite, fsDenyRead, fsDenyNone };

// Error code of a sharing violation: another open holds the file in a way this one may not join.
inline constexpr int kSharingViolation = EBUSY;

// Raised when a share mode refuses an open; ErrorCode() is kSharingViolation.
class ESharingViolation : public EOSError {
  public:
    using EOSError::EOSError;
    const char* ClassName() const noexcept override { return "ESharingViolation"; }
};

// Path to and from the engine's UTF-16 text. PathFromText reads "\" as a separator.
std::filesystem::path PathFromText(std::u16string_view text);
std::u16string PathToText(const std::filesystem::path& path);

// A piece of memory that a scattered read fills.
struct IoBuffer {
    void* data;
    size_t size;
};

// An open file. Move-only; the destructor closes it (releasing its share locks).
class File {
  public:
    File() noexcept = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens `path`. With write_through every write reaches the device before it returns (O_DSYNC).
    // Raises ESharingViolation when the share modes conflict, EOSError for every other failure. An
    // existing file is emptied only after the share check passed.
    static File Open(const std::filesystem::path& path, FileAccess access, FileCreation creation,
                     FileShare share, bool write_through = false);

    // A new file in `folder` (read-write) that has no name, or loses it at once, so that it is gone
    // when closed, also after a crash.
    friend File CreateTemporaryFile(const std::filesystem::path& folder);

    bool IsOpen() const noexcept { return fd_ >= 0; }
    int Handle() const noexcept { return fd_; }
    const std::filesystem::path& Path() const noexcept { return path_; }
    FileAccess Access() const noexcept { return access_; }
    FileShare Share() const noexcept { return share_; }
    bool WriteThrough() const noexcept { return write_through_; }

    // Closes; raises EOSError when the system reports a failure (the handle is gone either way).
    void Close();

    // Another open of this open's file (the same file also after a rename or a deletion) for reading
    // only, with an open-file description of its own and no share locks; closing it leaves this open's
    // locks alone. Threads that read through opens of their own do not share the reference each read
    // takes on its open. Answers a closed File when the system refuses (no descriptor to spare).
    File ReopenForReading() const noexcept;

    // Reads up to `count` bytes at `offset`, continuing after short transfers and interruptions;
    // answers the bytes read, fewer than `count` only at the end of the file (0 at or beyond it).
    size_t ReadAt(int64_t offset, void* buffer, size_t count);
    // Reads the bytes at `offset` into the buffers one after another, with as few system calls as the
    // system allows, in the same way; answers the bytes read.
    size_t ReadAtV(int64_t offset, std::span<const IoBuffer> buffers);
    // Writes all `count` bytes at `offset` (the file grows as needed) or raises EOSError.
    void WriteAt(int64_t offset, const void* buffer, size_t count);
    // Writes the buffers one after another at `offset`, all of them or raises EOSError, as one WriteAt of
    // their bytes joined would (with as few system calls as the system allows).
    void WriteAtV(int64_t offset, std::span<const IoBuffer> buffers);
    // Makes written data durable (fdatasync).
    void Flush();
    // Asks the system to start writing the range's changed pages to the device and returns without waiting
    // for them: a later Flush then finds less to write. Only a hint, so it never raises: where the system
    // cannot start the writes the pages stay to be written, and a write that fails on the device is
    // reported by the next Flush.
    void StartWriteBack(int64_t offset, int64_t length) noexcept;
    int64_t Size() const;
    // Cuts or extends the file to `size` bytes (extension reads as zeros).
    void SetEndOfFile(int64_t size);
    // Gives the disk space of the range back and makes it read as zeros, keeping the file size. Answers
    // false, changing nothing, when the file system cannot do that.
    bool PunchHole(int64_t offset, int64_t length);

  private:
    File(int fd, std::filesystem::path path, FileAccess access, FileShare share, bool write_through) noexcept
        : fd_(fd), path_(std::move(path)), access_(access), share_(share), write_through_(write_through) {}

    void SetEndOfFileUnchecked(int64_t size);
    void CheckOpen(const char16_t* operation) const;
    void CheckWritable(const char16_t* operation) const;
    [[noreturn]] void Raise(int error, const char16_t* operation) const;

    int fd_ = -1;
    std::filesystem::path path_;
    FileAccess access_ = faRead;
    FileShare share_ = fsDenyNone;
    bool write_through_ = false;
};

File CreateTemporaryFile(const std::filesystem::path& folder);

// Fault injection for tests: a hook that every transfer of a File sees before it reaches the system (each
// read or write call of at most `count` bytes at `offset`, each flush, each change of the end of file with
// count 0). Answering a non-zero `error` fails that call with it; a `limit` below the count moves only that
// many bytes (a short transfer, which the caller continues or, at 0, takes as a full device). No hook is
// installed outside tests; the hook must not use File itself.
enum class FileOperation : uint8_t { Read, Write, Flush, Resize };
struct FileFault {
    int error = 0;
    size_t limit = SIZE_MAX;
};
using FileFaultHook = FileFault (*)(FileOperation operation, const std::filesystem::path& path,
                                    int64_t offset, size_t count);
// Installs the hook (nullptr removes it); answers the one installed before.
FileFaultHook SetFileFaultHook(FileFaultHook hook) noexcept;

// Power-loss simulation for tests (platform/power_loss.h): an observer that sees every change of the file
// system that a File or the free functions below made, after it succeeded: a write with its bytes (`durable`
// for a write-through file), a new end of file, a flush, a file created by an open, a rename, a deletion and
// a folder flush. It may be called from several threads at once; it must not use File itself.
enum class FileChange : uint8_t { Write, Resize, Flush, Create, Rename, Delete, FlushFolder };
struct FileChangeEvent {
    FileChange change;
    const std::filesystem::path& path;                // the file, or the folder of a folder flush
    const std::filesystem::path* new_path = nullptr;  // of a rename
    int64_t offset = 0;                               // of a write; the new size of a resize
    const void* data = nullptr;                       // of a write
    size_t count = 0;                                 // of a write
    bool durable = false;                             // a write of a write-through file
};
using FileChangeObserver = void (*)(const FileChangeEvent& event);
// Installs the observer (nullptr removes it); answers the one installed before.
FileChangeObserver SetFileChangeObserver(FileChangeObserver observer) noexcept;

// Makes the names in `folder` durable (fsync of the folder); raises EOSError on failure.
void FlushFolder(const std::filesystem::path& folder);

// True when `path` names an existing regular file (links followed).
bool FileExists(const std::filesystem::path& path) noexcept;
// True when `path` names an existing folder (links followed).
bool DirectoryExists(const std::filesystem::path& path) noexcept;
// Deletes a file; raises EOSError on failure (ENOENT when it does not exist).
void DeleteFile(const std::filesystem::path& path);
// Renames a file; never replaces an existing target (raises EOSError with EEXIST instead).
void RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates the folder and every missing parent; raises EOSError on failure. Existing folders are fine.
void ForceDirectories(const std::filesystem::path& folder);
// The absolute, normalised form of a name ("." and ".." resolved lexically, no trailing separator,
// links not followed), relative names taken from the current folder; "\" counts as a separator. Engine
// text goes in through PathFromText.
std::filesystem::path ExpandFileName(const std::filesystem::path& name);

// `path` when it exists; otherwise the existing path whose components match it ignoring case (simple
// case folding), component by component from the first one that is missing. When several entries of a
// folder match, the first in byte order is taken. Empty when nothing matches.
std::optional<std::filesystem::path> FindFileCaseInsensitive(const std::filesystem::path& path);

// Name of the file system that holds `path` ("ext4", "xfs", "btrfs", "tmpfs", "vfat", "ntfs", "nfs",
// "overlay" ...), looked up at the nearest existing folder; "" for a file system this table does not
// know. Raises EOSError when the file system cannot be queried.
std::string FileSystemName(const std::filesystem::path& path);
// The same for the file system that holds an open file.
std::string FileSystemName(const File& file);
// Largest file size in bytes a file system of that name allows (4294967294 for FAT, the largest
// file offset otherwise).
int64_t MaxFileSize(std::string_view file_system_name) noexcept;

namespace detail {
// The fallbacks of RenameFile and CreateTemporaryFile for file systems without renameat2 flags or
// unnamed files; exposed so that tests can run them anywhere.
void RenameByLink(const std::filesystem::path& from, const std::filesystem::path& to);
int CreateNamedThenUnlinked(const std::filesystem::path& folder);
}  // namespace detail

}  // namespace kr::os
