#pragma once
// Block files: the operating-system file behind a file of the buffer manager.
//
// TkrBasePosixFile reads and writes through a file position of its own as well as at given offsets;
// TkrPositionalPosixFile (the class of table files) supports only positional reads and writes, so that
// threads never share a position. Both keep the blocks a commit hands them in a write queue and write
// them in one pass when the commit flushes the file: blocks beyond the end of the file first, then the
// others in ascending order, blocks 1 and 2, and block 0 (the header) last. A commit whose journal log
// stands for its writes takes its blocks out of the queue as a batch of its own and writes them after the
// log is durable; one write pass of a file runs at a time, each writing the newest committed images.
//
// Share modes are kept between processes with open-file-description locks (platform/file.h), so two
// processes never open one table file for writing. A write or close failure marks the engine failed,
// so that no further commit runs against a damaged file.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/storage/buffer_manager_file.h"
#include "platform/file.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBasePosixFileException, EkrBaseFileException);
KR_DECLARE_EXCEPTION(EkrPositionalPosixFileException, EkrBasePosixFileException);

// Maximum file size on the file system that holds aFileName, in bytes; 0 when no limit is known.
int64_t CalcMaxFileSize(const std::filesystem::path& aFileName);
// The same for a file-system name ("vfat", "ext4" ...; "" for an unknown one).
int64_t krMaxFileSizeOfFileSystem(std::string_view aFileSystemName);

// The order in which a flush writes its queue: 0 beyond the end of the file (n >= current, n >= 3), 1
// an ordinary block inside the file, 2 blocks 1 and 2, 3 block 0.
int krFlushClassOf(TkrBlockNumber aBlockNum, uint32_t aCurrentBlocks) noexcept;
// The file size in blocks after a growth to hold block aNeeded (at most 2^32, the blocks a 32-bit block
// number can reach).
uint64_t krGrownBlockCount(uint32_t aNeeded, TkrGrowSize aInitialSize, TkrGrowSize aGrowSize) noexcept;
// Makes the names in aFolder durable (fsync of the folder): a file created or renamed there survives a
// power loss only then. Raises EkrBasePosixFileException (write error) on failure.
void krFlushFolder(const std::filesystem::path& aFolder);

class TkrBasePosixFile : public TkrBaseFile {
  public:
    TkrBasePosixFile();
    ~TkrBasePosixFile() override;
    static std::unique_ptr<TkrBaseFile> NewInstance();

    void CloseFile() override;
    bool FileIsOpen() override { return dfiOpen; }
    void PrepareFlushFile() override;
    void FlushFile(bool aFailSafe, TkrBaseReplicationLog* aReplicationLog) override;
    void FlushReleasedFile(bool aFailSafe, TkrBaseReplicationLog* aReplicationLog) override;
    void OpenFile(TkrOpenMode aOpenMode, TkrShareMode aShareMode, bool aWriteThru, bool aCreate) override;
    int64_t PositionFileEOF() override;
    int64_t FileSize() override;
    uint32_t ReadFile(uint32_t aCount, void* aBuffer) override;
    void ReadFileExact(uint32_t aCount, void* aBuffer) override;
    uint32_t ReadFileAt(int64_t aOffset, uint32_t aCount, void* aBuffer) override;
    uint32_t ReadFileAtV(int64_t aOffset, std::span<const os::IoBuffer> aBuffers) override;
    void ReadFileExactAt(int64_t aOffset, uint32_t aCount, void* aBuffer) override;
    void WriteFileExact(uint32_t aCount, const void* aBuffer) override;
    void WriteFileExactAt(int64_t aOffset, uint32_t aCount, const void* aBuffer) override;
    int64_t CalcMaxFileSize() override;
    void ReadDecryptFileExactAt(int64_t aOffset, uint32_t aCount, void* aBuffer,
                                std::vector<uint8_t>& aCookie) override;
    void WriteEncryptFileExactAt(int64_t aOffset, uint32_t aCount, void* aBuffer,
                                 std::vector<uint8_t>& aCookie) override;
    void ReadBlock(TkrReadOnlyBlock* aBlock) override;
    void WriteBlock(TkrReadOnlyBlock* aBlock) override;
    void RollbackUnwritten() override;
    bool NameIsDurable() const override { return dfiNameDurable; }
    TkrBaseTempStorage* InPlaceStore() noexcept override;
    void SyncFile() override;
    bool TakeWriteQueue(std::vector<TkrReadOnlyBlock*>& aBlocks) override;
    void FlushWriteQueue(std::vector<TkrReadOnlyBlock*>& aBlocks, bool aFailSafe,
                         TkrBaseReplicationLog* aReplicationLog) override;
    void EndWriteQueue() noexcept override;
    void WaitForWriteQueues() override;
    bool WriteQueuesPending() override;
    void WriteDeferredHeader() override;
    bool TryWriteDeferredHeader() override;
    bool TryHoldWritePass() override;
    void LetGoWritePass() noexcept override;
    bool WritePassWithoutLog() const noexcept override {
        return dfiPassWithoutLog.load(std::memory_order_acquire);
    }

    // The one open of the operating-system file.
    virtual os::File OpenFilePrim(const std::filesystem::path& aName, TkrOpenMode aOpenMode,
                                  TkrShareMode aShareMode, bool aWriteThru, bool aCreate);
    // Checks that the file is still usable after a growth or a durable flush (the descriptor and its
    // share locks stay: closing and opening again would give another process a window to take the file).
    void ReopenFile();

    // Cuts the file (or extends it with zeros) to aSize bytes.
    void SetFileSize(int64_t aSize);

    // Makes the file's name durable; the first durable flush after the file was created calls it.
    virtual void FlushFolder();
    // Starts the system writing the range's changed pages to the device (os::File::StartWriteBack): a hint
    // of writers of large stretches, so that a later flush waits for less.
    void StartWriteBack(int64_t aOffset, int64_t aLength) noexcept;

    // Queued blocks (tests and diagnostics).
    const std::vector<TkrReadOnlyBlock*>& WriteQueue() const noexcept { return dfiWriteRequest; }
    int dfiOpenError = 0;

  protected:
    void CheckOpen() const;
    void CheckClosed() const;
    [[noreturn]] void RaiseOSError(uint32_t aCode, std::u16string_view aFormat, int aError,
                                   int64_t aOffset = -1) const;
    // Throws the file error of this class.
    [[noreturn]] void ThrowFileError(uint32_t aCode, const std::u16string& aText, int aError) const;
    [[noreturn]] void RaiseShort(uint32_t aCode, bool aRead, uint32_t aCount) const;
    [[noreturn]] void RaiseNotSupported(uint32_t aCode, std::u16string_view aFormat) const;
    // Writes one block of the queue (queued aWrites times) at its offset (aScratch: a block for an image
    // read from the temporary storage); false when no image was left to write.
    bool WriteQueuedBlock(TkrReadOnlyBlock* aBlock, uint16_t aWrites, int64_t aOffset, uint8_t* aCryptBuffer,
                          uint8_t* aScratch, TkrBaseReplicationLog* aLog);
    // Writes the queue (sorted) with one write per run of blocks whose numbers follow each other; for
    // files that neither encrypt nor log their blocks. aBeforeRun gets the first block of each run
    // before it is written, aAfterRun is called after.
    void WriteQueuedRuns(const std::vector<TkrReadOnlyBlock*>& aQueue,
                         const std::function<void(TkrBlockNumber)>& aBeforeRun,
                         const std::function<void()>& aAfterRun);
    // True for a write-through file whose descriptor is not (one made by this open): this object flushes
    // its writes itself.
    bool FlushesEachWrite() const noexcept;
    // Makes the written data durable; a failure raises the write error.
    void FlushWritten();
    // Writes a queue and empties it (under dfiWriteLock), then makes the file durable when aFailSafe (and
    // its name, once). A file that flushes each write itself flushes the blocks of its first pass together
    // before the header.
    void WriteBlocks(std::vector<TkrReadOnlyBlock*>& aQueue, bool aFailSafe,
                     TkrBaseReplicationLog* aReplicationLog);
    // WriteBlocks for a caller that holds dfiWriteLock.
    void WriteBlocksLocked(std::vector<TkrReadOnlyBlock*>& aQueue, bool aFailSafe,
                           TkrBaseReplicationLog* aReplicationLog);
    // Takes the file's queue into aQueue for a write pass (the caller holds the pass), under the cache's
    // lock. With aWithoutLog (the pass of a commit that no journal log stands for): false, nothing taken,
    // when a journal holds the file; else the pass counts as one without the log (WritePassWithoutLog)
    // until the caller clears dfiPassWithoutLog.
    bool TakeQueueForPass(std::vector<TkrReadOnlyBlock*>& aQueue, bool aWithoutLog);
    // WriteDeferredHeader; with aGiveWay, false (nothing done) when another write pass holds the file.
    bool WriteDeferredHeaderPass(bool aGiveWay);
    // Takes block 0 out of a batch whose commit the journal log made durable and leaves its write to
    // WriteDeferredHeader (see TkrBaseFile).
    void DeferHeaderWrite(std::vector<TkrReadOnlyBlock*>& aBatch);

    os::File dfiFile;
    bool dfiOpen = false;
    bool dfiPositional = false;  // errors are raised as EkrPositionalPosixFileException
    int64_t dfiPosition = 0;
    bool dfiNameDurable = true;  // false from creating the file until its folder was flushed
    std::vector<TkrReadOnlyBlock*> dfiWriteRequest;
    std::mutex dfiWriteLock;  // one write pass of the file at a time
    // The thread that holds dfiWriteLock through TryHoldWritePass (only that thread finds itself here).
    std::atomic<std::thread::id> dfiPassHolder{};
    bool HoldsWritePass() const noexcept {
        return dfiPassHolder.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    // The file's write pass: taken, or (owning nothing) already the caller's through TryHoldWritePass.
    std::unique_lock<std::mutex> TakeWritePass() {
        std::unique_lock writing(dfiWriteLock, std::defer_lock);
        if (!HoldsWritePass()) writing.lock();
        return writing;
    }
    // A write pass of a commit without the journal log is under way (set under the cache's lock).
    std::atomic<bool> dfiPassWithoutLog{false};
    std::mutex dfiBatchLock;  // guards dfiBatches
    std::condition_variable dfiBatchEnded;
    int32_t dfiBatches = 0;  // write batches taken and not yet ended
    // The size last read from the system or set by this object (-1: unknown). A commit's flush takes the
    // file's size from here: asking the system for it would make the next write of the file stamp a
    // fine-grained modification time, and each such stamp costs the journal's flush one more write.
    std::atomic<int64_t> dfiKnownSize{-1};
    // The store InPlaceStore answers (made with the file).
    std::unique_ptr<TkrBaseTempStorage> dfiInPlaceStore;

  private:
    // Reads of several threads through one descriptor all take and drop a reference on its one open of
    // the file, a line that every read then moves between processors. Threads are spread over the
    // file's own open and a few more opens for reading only (os::File::ReopenForReading: no share locks,
    // so closing them leaves the file's locks alone), each made at the first read of a thread that reads
    // through it and closed with the file. An open the system refuses, or one beyond the descriptors the
    // process spares for such opens, leaves its threads on the file's own open.
    static constexpr int kReadOpens = 4;
    struct ReadOpen {
        std::atomic<uint8_t> State{0};  // 0 not tried, 1 open, 2 refused
        os::File File;
    };
    // The open the calling thread reads through.
    os::File& ReadingOpen() noexcept;
    void CloseReadOpens() noexcept;
    ReadOpen dfiReadOpens[kReadOpens];
    std::mutex dfiReadOpenLock;  // making a read open
};

class TkrPositionalPosixFile : public TkrBasePosixFile {
  public:
    TkrPositionalPosixFile() { dfiPositional = true; }
    static std::unique_ptr<TkrBaseFile> NewInstance();

    // Reading, writing and positioning at the file position are not supported (OS error ENOTSUP).
    int64_t PositionFileEOF() override;
    uint32_t ReadFile(uint32_t aCount, void* aBuffer) override;
    void ReadFileExact(uint32_t aCount, void* aBuffer) override;
    void WriteFileExact(uint32_t aCount, const void* aBuffer) override;
};

// Fills the file classes of TkrBaseFile::Alloc that nobody set: plain files TkrBasePosixFile, table
// files TkrPositionalPosixFile.
void krRegisterBlockFileClasses();

}  // namespace kr
