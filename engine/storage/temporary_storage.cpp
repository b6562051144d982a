#include "engine/storage/temporary_storage.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/heap.h"
#include "platform/text.h"

namespace kr {

namespace {

constexpr int64_t kChunkBytes = 4194304;
constexpr int64_t kPageBytes = 4096;
constexpr int kPagesPerChunk = 1024;
// A chunk index must leave room for its pages in a 32-bit block number.
constexpr TkrChunkIndex kMaxChunks = static_cast<TkrChunkIndex>(0x100000000LL / kPagesPerChunk);
constexpr char16_t kContext[] = u"Temporary Storage Manager";

// Pages (4 KB units) per block of each size code; a chunk holds 1024 / stride blocks.
constexpr uint16_t kPageStride[6] = {1, 2, 4, 8, 16, 1024};

uint32_t BlockBytes(TkrBlockSizeAll aBlockSize) {
    return kPageStride[aBlockSize] * static_cast<uint32_t>(kPageBytes);
}
int BlocksPerChunk(TkrBlockSizeAll aBlockSize) { return kPagesPerChunk / kPageStride[aBlockSize]; }

std::u16string KByte(int64_t aBytes) { return os::AsciiToUtf16(std::to_string(aBytes / 1024)) + u" kbyte"; }

// Runs a file operation; an operating-system failure is raised again as the storage's own error.
template <class TOperation>
auto FileOperation(TOperation&& aOperation) {
    try {
        return aOperation();
    } catch (const os::EOSError& e) {
        errno = e.ErrorCode();
        throw krCreateOSError<EkrChunkedTempStorageException>(0, kContext);
    }
}

[[noreturn]] void RaiseNotSupported(std::u16string_view aOperation) {
    throw EkrBaseTempStorageException(
        DBIERR_NOTSUPPORTED, std::u16string(aOperation) + u" is not supported by TkrNullTempStorage");
}

// The class reference of a storage class T: its constructor and its class-level statistics.
template <class T>
TkrBaseTempStorageClass ClassOf(std::u16string_view aName) {
    static const TkrTempStorageClass cls{
        aName,
        [](const std::filesystem::path& aDir) -> std::unique_ptr<TkrBaseTempStorage> {
            return std::make_unique<T>(aDir);
        },
        &T::GetStatsCaptions, &T::GetStatsValuesStatic};
    return &cls;
}

std::atomic<TkrBaseTempStorageClass> gDefaultClass{nullptr};

std::atomic<uint32_t> gFileNumber{0};

}  // namespace

// ---- TkrBaseTempStorage ----

void TkrBaseTempStorage::GetStatsCaptions(std::vector<std::u16string>& aList) {
    aList.emplace_back(u"Temporary Storage Total Size");
    aList.emplace_back(u"Temporary Storage Used Size");
}

void TkrBaseTempStorage::GetStatsValues(std::vector<std::u16string>& aList) const {
    aList.push_back(KByte(Size()));
    aList.push_back(KByte(InUse()));
}

void TkrBaseTempStorage::GetStatsValuesStatic(std::vector<std::u16string>& aList) {
    aList.emplace_back(u"0 kbyte");
    aList.emplace_back(u"0 kbyte");
}

// ---- TkrNullTempStorage ----

TkrNullTempStorage::TkrNullTempStorage(const std::filesystem::path&) {}

TkrBaseTempStorageClass TkrNullTempStorage::ClassRef() {
    return ClassOf<TkrNullTempStorage>(u"TkrNullTempStorage");
}

void TkrNullTempStorage::ReadBlock(TkrBlockTmpNum, TkrBlockSizeAll, void*) {
    RaiseNotSupported(u"ReadBlock");
}
void TkrNullTempStorage::PeekBlock(TkrBlockTmpNum, TkrBlockSizeAll, void*) {
    RaiseNotSupported(u"PeekBlock");
}
void TkrNullTempStorage::ReleaseBlock(TkrBlockTmpNum, TkrBlockSizeAll) { RaiseNotSupported(u"ReleaseBlock"); }
TkrBlockTmpNum TkrNullTempStorage::WriteBlock(const void*, TkrBlockSizeAll) {
    RaiseNotSupported(u"WriteBlock");
}

// ---- TkrChunkedTempStorage ----

namespace {

constexpr std::string_view kFilePrefix = "KorvidDB_TemporaryStorage_";

// True when the file name's process id names a process that is still running. A live process may be
// between creating its file and taking the lock on it, so its files are never swept.
bool OwnerIsAlive(std::string_view aName) {
    std::string_view rest = aName.substr(kFilePrefix.size());
    const size_t end = rest.find('_');
    if (end == 0 || end == std::string_view::npos) return false;
    long pid = 0;
    for (char c : rest.substr(0, end)) {
        if (c < '0' || c > '9' || pid > 0x3FFFFFFF) return false;
        pid = pid * 10 + (c - '0');
    }
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Deletes the temporary storage files that no process holds any more (left behind by a process that
// ended without closing them): every live storage holds its file exclusively.
void SweepStaleFiles(const std::filesystem::path& aDir) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(aDir, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kFilePrefix) || !name.ends_with(".tmp")) continue;
        if (OwnerIsAlive(name)) continue;
        try {
            os::File stale =
                os::File::Open(entry.path(), os::faReadWrite, os::fcOpenExisting, os::fsExclusive);
            std::filesystem::remove(entry.path(), error);
        } catch (const os::EOSError&) {
            // in use by a live storage, or not ours to touch
        }
    }
}

}  // namespace

TkrChunkedTempStorage::TkrChunkedTempStorage(const std::filesystem::path& aDir) {
    SweepStaleFiles(aDir);
    tsFileName = aDir / (std::string(kFilePrefix) + std::to_string(getpid()) + "_" +
                         std::to_string(gFileNumber.fetch_add(1) + 1) + ".tmp");
    tsFile = FileOperation(
        [&] { return os::File::Open(tsFileName, os::faReadWrite, os::fcCreateAlways, os::fsExclusive); });
    // Linux files are sparse by nature; whether emptied chunks can give their space back is learnt at
    // the first attempt.
    tsSparse = true;
}

TkrChunkedTempStorage::~TkrChunkedTempStorage() {
    for (TkrChunkInfoBlock*& block : tsChunkBlocks) BlockPools[4].Dispose(reinterpret_cast<void*&>(block));
    if (tsFile.IsOpen()) {
        std::error_code ignored;
        std::filesystem::remove(tsFileName, ignored);
        try {
            tsFile.Close();
        } catch (const os::EOSError&) {
            // The file is gone already; a failing close changes nothing for anyone.
        }
    }
}

TkrBaseTempStorageClass TkrChunkedTempStorage::ClassRef() {
    return ClassOf<TkrChunkedTempStorage>(u"TkrChunkedTempStorage");
}

TkrChunkIndex TkrChunkedTempStorage::ChunkCount() const {
    if (tsChunkBlocks.empty()) return 0;
    return krChunkInfosPerBlock * static_cast<TkrChunkIndex>(tsChunkBlocks.size() - 1) +
           tsChunkBlocks.back()->UsedCount;
}

int64_t TkrChunkedTempStorage::Size() const { return ChunkCount() * kChunkBytes; }

TkrChunkInfo& TkrChunkedTempStorage::Info(TkrChunkIndex aChunk) const {
    return tsChunkBlocks[static_cast<size_t>(aChunk / krChunkInfosPerBlock)]
        ->Infos[aChunk % krChunkInfosPerBlock];
}

void TkrChunkedTempStorage::PushFront(int aList, TkrChunkIndex aChunk) {
    TkrChunkInfo& info = Info(aChunk);
    TkrChunkIndex& head = Head(aList);
    info.List = static_cast<int8_t>(aList);
    info.Prev = -1;
    info.Next = head;
    if (head >= 0) Info(head).Prev = aChunk;
    head = aChunk;
}

void TkrChunkedTempStorage::Unlink(TkrChunkIndex aChunk) {
    TkrChunkInfo& info = Info(aChunk);
    if (info.List < 0) return;
    if (info.Prev >= 0)
        Info(info.Prev).Next = info.Next;
    else
        Head(info.List) = info.Next;
    if (info.Next >= 0) Info(info.Next).Prev = info.Prev;
    info.List = -1;
    info.Prev = info.Next = -1;
}

void TkrChunkedTempStorage::SetFileChunks(TkrChunkIndex aCount) {
    FileOperation([&] { tsFile.SetEndOfFile(aCount * kChunkBytes); });
}

TkrChunkIndex TkrChunkedTempStorage::AddChunk() {
    const TkrChunkIndex chunk = ChunkCount();
    if (chunk >= kMaxChunks) throw EkrChunkedTempStorageException(DBIERR_KR_TS_FULL);
    const bool newBlock = tsChunkBlocks.empty() || tsChunkBlocks.back()->UsedCount == krChunkInfosPerBlock;
    if (newBlock) {
        void* block = BlockPools[4].Alloc();
        std::memset(block, 0, 65536);
        tsChunkBlocks.push_back(static_cast<TkrChunkInfoBlock*>(block));
    }
    ++tsChunkBlocks.back()->UsedCount;
    try {
        SetFileChunks(chunk + 1);
    } catch (...) {
        // Take the chunk back, with its information block when that became unused.
        if (--tsChunkBlocks.back()->UsedCount == 0) {
            BlockPools[4].Dispose(reinterpret_cast<void*&>(tsChunkBlocks.back()));
            tsChunkBlocks.pop_back();
        }
        throw;
    }
    TkrChunkInfo& info = Info(chunk);
    info.List = -1;
    info.Prev = info.Next = -1;
    return chunk;
}

TkrChunkIndex TkrChunkedTempStorage::ChooseChunk(TkrBlockSizeAll aBlockSize) {
    TkrChunkIndex chunk = tsPartialChunkHeads[aBlockSize];
    if (chunk >= 0) return chunk;
    chunk = tsEmptyChunkHead;
    if (chunk >= 0)
        Unlink(chunk);
    else
        chunk = AddChunk();
    // Initialise it for this size: pages 0, stride, 2 × stride, ... in that order.
    TkrChunkInfo& info = Info(chunk);
    info.BlockSize = aBlockSize;
    info.UsedCount = 0;
    const uint16_t stride = kPageStride[aBlockSize];
    for (int i = 0, n = BlocksPerChunk(aBlockSize); i < n; ++i)
        info.FreeStack[i] = static_cast<uint16_t>(i * stride);
    std::memset(info.InUse, 0, sizeof(info.InUse));
    PushFront(aBlockSize, chunk);
    return chunk;
}

TkrBlockTmpNum TkrChunkedTempStorage::WriteBlock(const void* aBlock, TkrBlockSizeAll aBlockSize) {
    if (aBlockSize > krbs4M) krAssertionFailure(u"krsrTempStorage", __LINE__);
    const TkrChunkIndex chunk = ChooseChunk(aBlockSize);
    TkrChunkInfo& info = Info(chunk);
    const uint16_t page = info.FreeStack[info.UsedCount];
    uint64_t& word = info.InUse[page / 64];
    const uint64_t bit = uint64_t{1} << (page % 64);
    if ((word & bit) != 0) krAssertionFailure(u"krsrTempStorage", __LINE__);
    const TkrBlockTmpNum number = static_cast<TkrBlockTmpNum>(chunk) * kPagesPerChunk + page;
    const uint32_t bytes = BlockBytes(aBlockSize);
    if (!AddToRun(number, aBlockSize, aBlock)) WriteFile(number, aBlock, bytes);
    word |= bit;
    if (++info.UsedCount == BlocksPerChunk(aBlockSize)) Unlink(chunk);
    tsInUse += bytes;
    tsTotalWrite += bytes;
    return number;
}

TkrChunkInfo& TkrChunkedTempStorage::Validate(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize) const {
    const auto chunk = static_cast<int64_t>(aBlockNum / kPagesPerChunk);
    const uint32_t page = aBlockNum % kPagesPerChunk;
    if (chunk < ChunkCount()) {
        TkrChunkInfo& info = Info(static_cast<TkrChunkIndex>(chunk));
        if (info.BlockSize == aBlockSize && (info.InUse[page / 64] >> (page % 64) & 1) != 0) return info;
    }
    throw EkrChunkedTempStorageException(DBIERR_KR_TS_INVALIDBLOCK);
}

uint8_t* TkrChunkedTempStorage::InRun(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize) const noexcept {
    // A block of the run's chunk starts on a multiple of its stride, as the run does: it lies in the run
    // whole or not at all.
    if (tsRunPages == 0 || aBlockNum < tsRunStart || aBlockNum - tsRunStart >= tsRunPages) return nullptr;
    if (aBlockNum - tsRunStart + kPageStride[aBlockSize] > tsRunPages)
        krAssertionFailure(u"krsrTempStorage", __LINE__);
    return tsRun.get() + size_t{aBlockNum - tsRunStart} * kPageBytes;
}

bool TkrChunkedTempStorage::AddToRun(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize,
                                     const void* aBlock) {
    const uint16_t stride = kPageStride[aBlockSize];
    if (stride > kRunMaxStride) return false;
    const uint32_t bytes = BlockBytes(aBlockSize);
    // A page of the run that was released and is taken again.
    if (uint8_t* at = InRun(aBlockNum, aBlockSize)) {
        std::memcpy(at, aBlock, bytes);
        return true;
    }
    const bool follows = tsRunPages != 0 && aBlockNum == tsRunStart + tsRunPages &&
                         tsRunPages + stride <= kRunPages &&
                         aBlockNum / kPagesPerChunk == tsRunStart / kPagesPerChunk;
    if (!follows) {
        // The run written first: when that fails the block is not taken and the run stays as it was.
        WriteRun();
        if (!tsRun) tsRun = std::make_unique<uint8_t[]>(kRunPages * kPageBytes);
        tsRunStart = aBlockNum;
    }
    std::memcpy(tsRun.get() + size_t{tsRunPages} * kPageBytes, aBlock, bytes);
    tsRunPages += stride;
    return true;
}

void TkrChunkedTempStorage::WriteRun() {
    if (tsRunPages == 0) return;
    WriteFile(tsRunStart, tsRun.get(), tsRunPages * static_cast<uint32_t>(kPageBytes));
    tsRunPages = 0;
}

void TkrChunkedTempStorage::WriteFile(TkrBlockTmpNum aBlockNum, const void* aBytes, uint32_t aSize) {
    // Dropped first: a write that fails half way may have changed pages of the read run too.
    tsReadPages = 0;
    FileOperation([&] { tsFile.WriteAt(int64_t{aBlockNum} * kPageBytes, aBytes, aSize); });
}

void TkrChunkedTempStorage::ReadAt(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize, void* aBlock) {
    const uint32_t bytes = BlockBytes(aBlockSize);
    const uint16_t stride = kPageStride[aBlockSize];
    const TkrBlockTmpNum next = tsNextRead;
    tsNextRead = aBlockNum + stride;
    const uint8_t* from = InRun(aBlockNum, aBlockSize);
    if (from == nullptr && tsReadPages != 0 && aBlockNum >= tsReadStart &&
        aBlockNum + stride <= tsReadStart + tsReadPages)
        from = tsRead.get() + size_t{aBlockNum - tsReadStart} * kPageBytes;
    if (from != nullptr) {
        std::memcpy(aBlock, from, bytes);
        tsTotalRead += bytes;
        return;
    }
    // The file never ends inside a chunk that holds blocks; a short read means it was cut under us.
    const auto readFile = [&](void* aTo, uint32_t aSize) {
        const size_t got =
            FileOperation([&] { return tsFile.ReadAt(int64_t{aBlockNum} * kPageBytes, aTo, aSize); });
        if (got != aSize) {
            errno = EIO;
            throw krCreateOSError<EkrChunkedTempStorageException>(0, kContext);
        }
        tsTotalRead += bytes;
    };
    if (stride > kRunMaxStride || aBlockNum < next || aBlockNum - next >= kRunPages) {
        readFile(aBlock, bytes);
        return;
    }
    // A stream of reads (in page order, skipping a few pages at most): the pages up to the run's size or
    // the chunk's end come in one read.
    const uint32_t pages = std::min<uint32_t>(kRunPages, kPagesPerChunk - aBlockNum % kPagesPerChunk);
    if (!tsRead) tsRead = std::make_unique<uint8_t[]>(kRunPages * kPageBytes);
    tsReadPages = 0;
    readFile(tsRead.get(), pages * static_cast<uint32_t>(kPageBytes));
    tsReadStart = aBlockNum;
    tsReadPages = pages;
    std::memcpy(aBlock, tsRead.get(), bytes);
}

void TkrChunkedTempStorage::PeekBlock(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize, void* aBlock) {
    Validate(aBlockNum, aBlockSize);
    ReadAt(aBlockNum, aBlockSize, aBlock);
}

void TkrChunkedTempStorage::ReadBlock(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize, void* aBlock) {
    TkrChunkInfo& info = Validate(aBlockNum, aBlockSize);
    ReadAt(aBlockNum, aBlockSize, aBlock);
    Release(info, aBlockNum, aBlockSize);
}

void TkrChunkedTempStorage::ReleaseBlock(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize) {
    Release(Validate(aBlockNum, aBlockSize), aBlockNum, aBlockSize);
}

void TkrChunkedTempStorage::Release(TkrChunkInfo& aInfo, TkrBlockTmpNum aBlockNum,
                                    TkrBlockSizeAll aBlockSize) {
    const auto chunk = static_cast<TkrChunkIndex>(aBlockNum / kPagesPerChunk);
    const auto page = static_cast<uint16_t>(aBlockNum % kPagesPerChunk);
    tsInUse -= BlockBytes(aBlockSize);
    aInfo.InUse[page / 64] &= ~(uint64_t{1} << (page % 64));
    const bool wasFull = aInfo.UsedCount == BlocksPerChunk(aBlockSize);
    aInfo.FreeStack[--aInfo.UsedCount] = page;
    if (aInfo.UsedCount > 0) {
        if (wasFull) PushFront(aBlockSize, chunk);
        return;
    }
    Unlink(chunk);
    PushFront(kEmptyList, chunk);
    // A run in the emptied chunk holds no block any more: it is never written (the chunk may be cut
    // away or serve another block size).
    if (tsRunPages != 0 && tsRunStart / kPagesPerChunk == static_cast<TkrBlockTmpNum>(chunk)) tsRunPages = 0;
    const TkrChunkIndex before = ChunkCount();
    DropTrailingEmptyChunks();
    const TkrChunkIndex after = ChunkCount();
    if (after < before) SetFileChunks(after);
    // An emptied chunk inside the file gives its disk space back at once.
    if (tsSparse && chunk < after) {
        tsSparse = FileOperation([&] { return tsFile.PunchHole(chunk * kChunkBytes, kChunkBytes); });
    }
}

void TkrChunkedTempStorage::DropTrailingEmptyChunks() {
    for (TkrChunkIndex last = ChunkCount() - 1; last >= 0; --last) {
        TkrChunkInfo& info = Info(last);
        if (info.List != kEmptyList) break;
        Unlink(last);
        if (last % krChunkInfosPerBlock == 0) {
            BlockPools[4].Dispose(reinterpret_cast<void*&>(tsChunkBlocks.back()));
            tsChunkBlocks.pop_back();
        } else {
            std::memset(&info, 0, sizeof(info));
            --tsChunkBlocks.back()->UsedCount;
        }
    }
}

void TkrChunkedTempStorage::GetStatsCaptions(std::vector<std::u16string>& aList) {
    TkrBaseTempStorage::GetStatsCaptions(aList);
    aList.emplace_back(u"Temporary Storage Total Written");
    aList.emplace_back(u"Temporary Storage Total Read");
}

void TkrChunkedTempStorage::GetStatsValues(std::vector<std::u16string>& aList) const {
    TkrBaseTempStorage::GetStatsValues(aList);
    aList.push_back(KByte(tsTotalWrite));
    aList.push_back(KByte(tsTotalRead));
}

void TkrChunkedTempStorage::GetStatsValuesStatic(std::vector<std::u16string>& aList) {
    TkrBaseTempStorage::GetStatsValuesStatic(aList);
    aList.emplace_back(u"0 kbyte");
    aList.emplace_back(u"0 kbyte");
}

// ---- default class ----

TkrBaseTempStorageClass krDefaultTempStorageClass() {
    const TkrBaseTempStorageClass cls = gDefaultClass.load(std::memory_order_acquire);
    return cls != nullptr ? cls : TkrChunkedTempStorage::ClassRef();
}

void krSetDefaultTempStorageClass(TkrBaseTempStorageClass aClass) {
    gDefaultClass.store(aClass, std::memory_order_release);
}

}  // namespace kr
