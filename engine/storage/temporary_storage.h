#pragma once
// Temporary storage: spill space for block images that must leave memory for a while. Every block
// written gets a number, by which it is read back; reading a block normally releases it.
//
// TkrChunkedTempStorage keeps the blocks in one temporary file of 4 MB chunks, each chunk serving one
// block size. A block number is (chunk index × 1024) + page, where the page is the block's offset in its
// chunk in 4096-byte units; the block's byte offset in the file is block number × 4096. The file is named
// "KorvidDB_TemporaryStorage_<process id>_<n>.tmp" in the folder given, held exclusively and deleted when
// the storage is freed; files that no process holds any more (left by a process that died) are deleted
// when the next storage is made in the folder. A storage object has no lock of its own: its owner
// serialises the calls.
//
// Small blocks (16 KB at most) written to consecutive pages of one chunk are gathered in a 64 KB write
// run and reach the file in one write: a spill of many small blocks costs one system call per run, not
// per block. A block in the run is read from it; a run that cannot be written stays, so its blocks are
// never lost: the failure is raised for the block whose write needed the room. Small blocks read one
// after another in page order (a few pages may be skipped) are read a run ahead (64 KB, up to the chunk's
// end) into a read run, which goes with the next write to the file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/data_layer_types.h"
#include "engine/foundation/objects.h"
#include "engine/storage/storage_errors.h"
#include "platform/file.h"

namespace kr {

using TkrBlockTmpNum = uint32_t;
using TkrChunkIndex = int32_t;

KR_DECLARE_EXCEPTION(EkrBaseTempStorageException, EkrServerException);
KR_DECLARE_EXCEPTION(EkrChunkedTempStorageException, EkrBaseTempStorageException);

class TkrBaseTempStorage;

// The class of a temporary storage: construction and the class-level statistics.
struct TkrTempStorageClass {
    std::u16string_view ClassName;
    std::unique_ptr<TkrBaseTempStorage> (*Create)(const std::filesystem::path& aDir);
    // Appends the statistics captions, and the values shown while no storage exists.
    void (*GetStatsCaptions)(std::vector<std::u16string>& aList);
    void (*GetStatsValuesStatic)(std::vector<std::u16string>& aList);
};
using TkrBaseTempStorageClass = const TkrTempStorageClass*;

class TkrBaseTempStorage : public TkrObject {
  public:
    // Bytes of the storage and bytes in blocks currently held.
    virtual int64_t Size() const = 0;
    virtual int64_t InUse() const = 0;
    virtual bool HasSpaceFor(TkrBlockSizeAll aBlockSize) = 0;
    // Copies the block back and releases it.
    virtual void ReadBlock(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize, void* aBlock) = 0;
    // Copies the block back and keeps it.
    virtual void PeekBlock(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize, void* aBlock) = 0;
    // Drops the block without reading it.
    virtual void ReleaseBlock(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize) = 0;
    // Stores a copy of the block and answers its number.
    virtual TkrBlockTmpNum WriteBlock(const void* aBlock, TkrBlockSizeAll aBlockSize) = 0;
    virtual TkrBaseTempStorageClass ClassType() const = 0;
    // The storage a block read back from this one goes to when it leaves memory again (itself; a file's
    // in-place store names the temporary storage, which takes whatever does not stay in place).
    virtual TkrBaseTempStorage* SpillStore() noexcept { return this; }

    // "Temporary Storage Total Size" and "Temporary Storage Used Size".
    static void GetStatsCaptions(std::vector<std::u16string>& aList);
    // Size and InUse in kbyte ("<n> kbyte").
    virtual void GetStatsValues(std::vector<std::u16string>& aList) const;
    // "0 kbyte" for each caption.
    static void GetStatsValuesStatic(std::vector<std::u16string>& aList);
};

// Holds nothing; every block operation fails with 12289.
class TkrNullTempStorage : public TkrBaseTempStorage {
  public:
    TkrNullTempStorage() = default;
    explicit TkrNullTempStorage(const std::filesystem::path& aDir);
    static TkrBaseTempStorageClass ClassRef();

    int64_t Size() const override { return 0; }
    int64_t InUse() const override { return 0; }
    bool HasSpaceFor(TkrBlockSizeAll) override { return false; }
    void ReadBlock(TkrBlockTmpNum, TkrBlockSizeAll, void*) override;
    void PeekBlock(TkrBlockTmpNum, TkrBlockSizeAll, void*) override;
    void ReleaseBlock(TkrBlockTmpNum, TkrBlockSizeAll) override;
    TkrBlockTmpNum WriteBlock(const void*, TkrBlockSizeAll) override;
    TkrBaseTempStorageClass ClassType() const override { return ClassRef(); }
};

// Chunk information of the chunked storage (in memory only).
struct TkrChunkInfo {
    uint8_t BlockSize;         // TkrBlockSizeAll code of the chunk
    int8_t List;               // list the chunk is on: 0..5 partial of that size, 6 empty, -1 none
    uint16_t UsedCount;        // blocks held
    uint16_t FreeStack[1024];  // entries from UsedCount on are the free pages, the next one first
    uint64_t InUse[16];        // one bit per page that starts a block held
    TkrChunkIndex Prev;        // neighbours on the chunk's list, -1 for none
    TkrChunkIndex Next;
};

inline constexpr int krChunkInfosPerBlock = 29;

// 29 chunk informations in one 64 KB block of the engine heap.
struct TkrChunkInfoBlock {
    int32_t UsedCount;
    TkrChunkInfo Infos[krChunkInfosPerBlock];
};
static_assert(sizeof(TkrChunkInfoBlock) <= 65536);

class TkrChunkedTempStorage : public TkrBaseTempStorage {
  public:
    // Creates the file in `aDir`; failure raises the operating-system error with the context
    // "Temporary Storage Manager".
    explicit TkrChunkedTempStorage(const std::filesystem::path& aDir);
    // Closes and deletes the file.
    ~TkrChunkedTempStorage() override;
    static TkrBaseTempStorageClass ClassRef();

    int64_t Size() const override;
    int64_t InUse() const override { return tsInUse; }
    bool HasSpaceFor(TkrBlockSizeAll) override { return true; }
    void ReadBlock(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize, void* aBlock) override;
    void PeekBlock(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize, void* aBlock) override;
    void ReleaseBlock(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize) override;
    TkrBlockTmpNum WriteBlock(const void* aBlock, TkrBlockSizeAll aBlockSize) override;
    TkrBaseTempStorageClass ClassType() const override { return ClassRef(); }

    // Adds "Temporary Storage Total Written" and "Temporary Storage Total Read".
    static void GetStatsCaptions(std::vector<std::u16string>& aList);
    void GetStatsValues(std::vector<std::u16string>& aList) const override;
    static void GetStatsValuesStatic(std::vector<std::u16string>& aList);

    const std::filesystem::path& FileName() const { return tsFileName; }
    bool Sparse() const { return tsSparse; }
    int64_t TotalWrite() const { return tsTotalWrite; }
    int64_t TotalRead() const { return tsTotalRead; }
    TkrChunkIndex ChunkCount() const;

  private:
    TkrChunkInfo& Info(TkrChunkIndex aChunk) const;
    TkrChunkIndex& Head(int aList) {
        return aList == kEmptyList ? tsEmptyChunkHead : tsPartialChunkHeads[aList];
    }
    void PushFront(int aList, TkrChunkIndex aChunk);
    void Unlink(TkrChunkIndex aChunk);
    TkrChunkIndex ChooseChunk(TkrBlockSizeAll aBlockSize);
    TkrChunkIndex AddChunk();
    void DropTrailingEmptyChunks();
    void SetFileChunks(TkrChunkIndex aCount);
    TkrChunkInfo& Validate(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize) const;
    void ReadAt(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize, void* aBlock);
    void Release(TkrChunkInfo& aInfo, TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize);
    // Where a block of the write run lies in it, or nullptr when it is not in the run.
    uint8_t* InRun(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize) const noexcept;
    // Takes the block into the write run when it fits there (in the run or right after it); false
    // when it does not. Raises when the run must be written first and that fails (the run stays).
    bool AddToRun(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize, const void* aBlock);
    void WriteRun();
    // The file write of aBytes at block number aBlockNum; the read run goes with it.
    void WriteFile(TkrBlockTmpNum aBlockNum, const void* aBytes, uint32_t aSize);

    static constexpr int kEmptyList = 6;
    static constexpr uint32_t kRunPages = 16;     // 64 KB
    static constexpr uint16_t kRunMaxStride = 4;  // blocks up to 16 KB are gathered

    os::File tsFile;
    std::filesystem::path tsFileName;
    bool tsSparse = false;
    int64_t tsInUse = 0;
    int64_t tsTotalWrite = 0;
    int64_t tsTotalRead = 0;
    std::vector<TkrChunkInfoBlock*> tsChunkBlocks;
    TkrChunkIndex tsEmptyChunkHead = -1;
    TkrChunkIndex tsPartialChunkHeads[6] = {-1, -1, -1, -1, -1, -1};
    // The write run: kRunPages pages from block number tsRunStart, tsRunPages of them filled, all in one
    // chunk; its bytes are not in the file yet.
    std::unique_ptr<uint8_t[]> tsRun;
    TkrBlockTmpNum tsRunStart = 0;
    uint32_t tsRunPages = 0;
    // The read run: file bytes of tsReadPages pages from tsReadStart (none of the write run's pages
    // is read from it), and the page after the block read last.
    std::unique_ptr<uint8_t[]> tsRead;
    TkrBlockTmpNum tsReadStart = 0;
    uint32_t tsReadPages = 0;
    TkrBlockTmpNum tsNextRead = 0;
};

// The class made for spill storage: the chunked class unless another one was set.
TkrBaseTempStorageClass krDefaultTempStorageClass();
// Sets the default class (none restores the chunked class).
void krSetDefaultTempStorageClass(TkrBaseTempStorageClass aClass);

}  // namespace kr
