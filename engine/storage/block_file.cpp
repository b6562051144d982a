#include "engine/storage/block_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/heap.h"
#include "engine/storage/session_counters.h"
#include "engine/storage/storage_transaction.h"
#include "platform/format.h"
#include "platform/text.h"

namespace kr {

namespace {

constexpr char16_t kUnit[] = u"krsrFileImplPosix";
constexpr char16_t kOpenText[] = u"INTERNAL: File could not be opened [%s, error %d, %s]";
constexpr char16_t kCloseText[] = u"INTERNAL: File could not be closed [%s, error %d, %s]";
constexpr char16_t kReadText[] = u"INTERNAL: Error when reading from file [%s, error %d, %s]";
constexpr char16_t kWriteText[] = u"INTERNAL: Error when writing to file [%s, error %d, %s]";
constexpr char16_t kEndOfFileText[] = u"INTERNAL: Error when setting end-of-file [%s, error %d, %s]";
constexpr char16_t kFlushText[] = u"INTERNAL: Error when flushing file [%s, error %d, %s]";
constexpr char16_t kSizeText[] = u"INTERNAL: Error when getting size of file [%s, error %d, %s]";

// By TkrOpenMode (omReadOnly, omWriteOnly, omReadWrite, omNone) and TkrShareMode (smExclusive, smShared,
// smShareRead).
constexpr os::FileAccess kAccessOf[] = {os::faRead, os::faWrite, os::faReadWrite, os::faReadWrite};
constexpr os::FileShare kShareOf[] = {os::fsExclusive, os::fsDenyNone, os::fsDenyWrite};

// A buffer of the block pools, returned when the scope ends.
class CryptBuffer {
  public:
    explicit CryptBuffer(TkrBlockSizeAll aSize) : cbSize(aSize), cbData(BlockPools[aSize].Alloc()) {}
    ~CryptBuffer() { BlockPools[cbSize].Dispose(cbData); }
    CryptBuffer(const CryptBuffer&) = delete;
    CryptBuffer& operator=(const CryptBuffer&) = delete;
    uint8_t* Data() const { return static_cast<uint8_t*>(cbData); }

  private:
    TkrBlockSizeAll cbSize;
    void* cbData;
};

const TkrTempStorageClass kInPlaceStoreClass{
    u"TkrInPlaceStore",
    [](const std::filesystem::path&) -> std::unique_ptr<TkrBaseTempStorage> { return {}; },
    &TkrBaseTempStorage::GetStatsCaptions, &TkrBaseTempStorage::GetStatsValuesStatic};

// Keeps a block's image at the block's own place in its file: the number it answers is the block number
// (from the image's header, which the cache checks against the block before it stores the image here).
// Blocks that follow each other (an eviction pass takes a large write's new blocks in their order) are
// gathered in a write run of 64 KB and reach the file in one write; a block in the run is read from it, and
// one that leaves the store leaves the run, so that nothing of it is written later. A run that cannot be
// written stays, so its blocks are never lost: the failure is raised for the block that needed the room.
// WriteOut writes the run before a commit's flush takes a block there as written. Once the runs written one
// after another cover a stretch of a megabyte, the system is told to start writing that stretch to the
// device: the commit's flush then waits for the last stretch of a large write, not for all of it. The bytes
// the store holds count with the buffer manager's stored bytes, as a temporary storage's do.
class TkrInPlaceStore final : public TkrBaseTempStorage {
  public:
    explicit TkrInPlaceStore(TkrBasePosixFile& aFile) : ipFile(aFile) {}
    ~TkrInPlaceStore() override { Count(-ipInUse.load(std::memory_order_relaxed)); }

    int64_t Size() const override { return InUse(); }
    int64_t InUse() const override { return ipInUse.load(std::memory_order_relaxed); }
    bool HasSpaceFor(TkrBlockSizeAll) override { return true; }
    void ReadBlock(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize, void* aBlock) override {
        Take(aBlockNum, aBlockSize, aBlock, true);
        Count(-static_cast<int64_t>(Bytes(aBlockSize)));
    }
    void PeekBlock(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize, void* aBlock) override {
        Take(aBlockNum, aBlockSize, aBlock, false);
    }
    void ReleaseBlock(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize) override {
        {
            std::lock_guard guard(ipLock);
            if (const int slot = Slot(aBlockNum); slot >= 0) ipPresent &= ~(uint64_t{1} << slot);
        }
        Count(-static_cast<int64_t>(Bytes(aBlockSize)));
    }
    TkrBlockTmpNum WriteBlock(const void* aBlock, TkrBlockSizeAll aBlockSize) override {
        const uint32_t bytes = Bytes(aBlockSize);
        const TkrBlockNumber number = krBlockNumberOf(aBlock);
        Build(number, [&](uint8_t* aSlot) { std::memcpy(aSlot, aBlock, bytes); });
        Count(bytes);
        return number;
    }
    // Block aBlockNum made by aBuild in the run (or, where a run holds one block alone, written at once);
    // the store does not count it: it holds no cache object's memory.
    template <class BuildBlock>
    void Build(TkrBlockNumber aBlockNum, BuildBlock&& aBuild) {
        const uint32_t bytes = ipFile.BlockBytes();
        const uint32_t runMax = std::min<uint32_t>(kRunBytes / bytes, 64);
        std::lock_guard guard(ipLock);
        if (runMax <= 1) {
            const auto block = std::make_unique_for_overwrite<uint8_t[]>(bytes);
            aBuild(block.get());
            ipFile.WriteFileExactAt(ipFile.BlockOffset(aBlockNum), bytes, block.get());
            Written(ipFile.BlockOffset(aBlockNum), bytes);
            return;
        }
        if (!ipRun) ipRun = std::make_unique_for_overwrite<uint8_t[]>(kRunBytes);
        int slot = Slot(aBlockNum);
        // A run ends where a stretch of runMax blocks of the file does: the runs of a large write then lie
        // on 64 KB boundaries, and the system's file cache keeps each in one piece of memory, which a later
        // read copies out for much less than sixteen pages of their own.
        if (slot < 0 && !(ipCount > 0 && aBlockNum == ipStart + ipCount && aBlockNum % runMax != 0)) {
            WriteRun();
            ipStart = aBlockNum;
        }
        if (slot < 0) slot = static_cast<int>(ipCount++);
        aBuild(ipRun.get() + size_t{static_cast<uint32_t>(slot)} * bytes);
        ipPresent |= uint64_t{1} << slot;
    }
    // Changes block aBlockNum with aChange where the run holds it: false, with nothing done, when it does
    // not (it was written, or never built here).
    template <class ChangeBlock>
    bool Change(TkrBlockNumber aBlockNum, ChangeBlock&& aChange) {
        std::lock_guard guard(ipLock);
        const int slot = Slot(aBlockNum);
        if (slot < 0) return false;
        aChange(ipRun.get() + size_t{static_cast<uint32_t>(slot)} * ipFile.BlockBytes());
        return true;
    }
    // Copies block aBlockNum out of the run or reads it from the file.
    void Reclaim(TkrBlockNumber aBlockNum, void* aBlock) {
        Take(aBlockNum, ipFile.fiBlockSize, aBlock, false);
    }
    // Forgets the run's blocks aFirst .. aFirst + aCount - 1: nothing of them is written.
    void Forget(TkrBlockNumber aFirst, uint32_t aCount) noexcept {
        std::lock_guard guard(ipLock);
        for (uint32_t i = 0; i < ipCount; ++i)
            if (ipStart + i >= aFirst && ipStart + i - aFirst < aCount) ipPresent &= ~(uint64_t{1} << i);
    }
    // Writes the run.
    void WriteAll() {
        std::lock_guard guard(ipLock);
        WriteRun();
    }
    TkrBaseTempStorageClass ClassType() const override { return &kInPlaceStoreClass; }
    TkrBaseTempStorage* SpillStore() noexcept override {
        return ipFile.fiTempStore != nullptr ? ipFile.fiTempStore : ipFile.fiBufMgr->bmTempStore;
    }
    // Writes the run when it holds block aBlockNum: the file holds the block's image after.
    void WriteOut(TkrBlockNumber aBlockNum) {
        std::lock_guard guard(ipLock);
        if (Slot(aBlockNum) >= 0) WriteRun();
    }

  private:
    static constexpr uint32_t kRunBytes = 65536;
    // The stretch of written runs whose writing to the device starts at once.
    static constexpr int64_t kWriteBackBytes = 1 << 20;
    uint32_t Bytes(TkrBlockSizeAll aBlockSize) const {
        if (krBlockBytes(aBlockSize) != ipFile.BlockBytes()) krAssertionFailure(kUnit, __LINE__);
        return krBlockBytes(aBlockSize);
    }
    // The slot of a block the run holds, or -1 (under ipLock).
    int Slot(TkrBlockNumber aBlockNum) const noexcept {
        if (aBlockNum < ipStart || aBlockNum - ipStart >= ipCount) return -1;
        const auto slot = static_cast<int>(aBlockNum - ipStart);
        return (ipPresent >> slot & 1) != 0 ? slot : -1;
    }
    // Copies a block out of the run (taking it out when aLeaves) or reads it from the file.
    void Take(TkrBlockTmpNum aBlockNum, TkrBlockSizeAll aBlockSize, void* aBlock, bool aLeaves) {
        const uint32_t bytes = Bytes(aBlockSize);
        {
            std::lock_guard guard(ipLock);
            if (const int slot = Slot(aBlockNum); slot >= 0) {
                std::memcpy(aBlock, ipRun.get() + size_t{static_cast<uint32_t>(slot)} * bytes, bytes);
                if (aLeaves) ipPresent &= ~(uint64_t{1} << slot);
                return;
            }
        }
        ipFile.ReadFileExactAt(ipFile.BlockOffset(aBlockNum), bytes, aBlock);
    }
    // Writes the run's blocks, each stretch of them in one write, and empties it; raises with the run kept.
    void WriteRun() {
        const uint32_t bytes = ipFile.BlockBytes();
        for (uint32_t i = 0; i < ipCount;) {
            if ((ipPresent >> i & 1) == 0) {
                ++i;
                continue;
            }
            uint32_t end = i + 1;
            while (end < ipCount && (ipPresent >> end & 1) != 0) ++end;
            ipFile.WriteFileExactAt(ipFile.BlockOffset(ipStart + i), (end - i) * bytes,
                                    ipRun.get() + size_t{i} * bytes);
            Written(ipFile.BlockOffset(ipStart + i), int64_t{end - i} * bytes);
            // Written: a failure of a later stretch keeps only what is still to write.
            for (uint32_t j = i; j < end; ++j) ipPresent &= ~(uint64_t{1} << j);
            i = end;
        }
        ipCount = 0;
        ipPresent = 0;
    }
    // Notes aBytes written at aOffset (under ipLock). A write that follows the stretch, or leaves a gap of
    // less than a run before it (blocks of other objects that the cache writes later), extends it; any
    // other starts a new one.
    void Written(int64_t aOffset, int64_t aBytes) noexcept {
        if (aOffset < ipWrittenEnd || aOffset - ipWrittenEnd > kRunBytes) ipWrittenStart = aOffset;
        ipWrittenEnd = aOffset + aBytes;
        if (ipWrittenEnd - ipWrittenStart < kWriteBackBytes) return;
        ipFile.StartWriteBack(ipWrittenStart, ipWrittenEnd - ipWrittenStart);
        ipWrittenStart = ipWrittenEnd;
    }
    void Count(int64_t aBytes) noexcept {
        if (aBytes == 0) return;
        ipInUse.fetch_add(aBytes, std::memory_order_relaxed);
        if (TkrBufferManager* bm = ipFile.fiBufMgr) {
            bm->bmStoredBytes.fetch_add(aBytes, std::memory_order_relaxed);
            bm->RefreshMappedBudget();
        }
    }
    TkrBasePosixFile& ipFile;
    std::atomic<int64_t> ipInUse{0};
    std::mutex ipLock;  // a leaf lock: the run
    std::unique_ptr<uint8_t[]> ipRun;
    TkrBlockNumber ipStart = 0;
    uint32_t ipCount = 0;    // slots of the run in use (from ipStart on)
    uint64_t ipPresent = 0;  // the slots whose blocks are in the store and not yet written
    // The written stretch (file offsets) whose writing to the device has not been started yet.
    int64_t ipWrittenStart = 0;
    int64_t ipWrittenEnd = 0;
};

// Keeps a reference on an image while its memory is written.
struct ImageReference {
    ~ImageReference() { Release(); }
    void Release() noexcept {
        if (Image != nullptr) Image->cbRefCount.fetch_sub(1, std::memory_order_release);
        Image = nullptr;
    }
    void Take(TkrCacheBlock* aImage) {
        Image = aImage;
        aImage->cbRefCount.fetch_add(1, std::memory_order_seq_cst);
    }
    TkrCacheBlock* Image = nullptr;
};

// The memory of a queued block's image, mapped and referenced; nullptr when a later commit dropped the
// block's contents (nothing is left to write, and the file keeps the image it has). An image that a large
// transaction committed from the temporary storage is read into aScratch (a block) and stays stored. With
// aSkipInPlace, an image that lies at the block's own place in the file already (a new block its
// transaction kept there, TkrBaseFile::InPlaceStore) is not written again: the block gives its memory up,
// as a block the file holds, and nullptr is answered.
void* TakeQueuedImage(TkrBufferManager& aBufferManager, TkrReadOnlyBlock* aBlock, uint16_t aWrites,
                      ImageReference& aReference, void* aScratch, bool aSkipInPlace = false) {
    // The block's own shard is enough: the flush runs while other threads read.
    TkrCacheShardLock guard(aBufferManager, *aBlock->boShard);
    TkrCacheBlock* cache = aBlock->boCacheBlock;
    if (cache == nullptr) {
        if (!aBlock->robNew) krAssertionFailure(kUnit, __LINE__);
        aBlock->Written(aWrites);
        return nullptr;
    }
    if (cache->cbState == cbsStored && aBlock->robBlockNum != 0 && krIsInPlaceStore(cache->cbTempStore)) {
        if (aSkipInPlace && cache->cbTempNum == aBlock->robBlockNum) {
            static_cast<TkrInPlaceStore*>(cache->cbTempStore)->WriteOut(aBlock->robBlockNum);
            aBlock->FreeCacheBlock(false);
            aBlock->Written(aWrites);
            return nullptr;
        }
        // Written as any other image: from memory, so that nothing of the block stays in place.
        aBlock->MemoryChanging();
        cache->SetState(cbsMapped);
        aBlock->UpdateBlockList(false);
    }
    if (cache->cbState == cbsStored && aBlock->robBlockNum != 0) {
        aBlock->ImageForRead(aScratch);
        return aScratch;
    }
    if (cache->cbState != cbsMapped) {
        aBlock->MemoryChanging();
        cache->SetState(cbsMapped);
        aBlock->UpdateBlockList(false);
    }
    aReference.Take(cache);
    return cache->cbBlock;
}

// Bytes written at once by a flush that joins blocks whose numbers follow each other.
constexpr uint32_t kWriteRunBytes = 262144;

// A queue (sorted) as its blocks and the writes queued of each: a block queued twice stands twice in a
// row (one object per block number while it is queued); once written it may have left the cache, so a
// repeat is known by its address alone, and one write serves for both.
std::vector<std::pair<TkrReadOnlyBlock*, uint16_t>> DistinctBlocks(
    const std::vector<TkrReadOnlyBlock*>& aQueue) {
    std::vector<std::pair<TkrReadOnlyBlock*, uint16_t>> blocks;
    blocks.reserve(aQueue.size());
    for (TkrReadOnlyBlock* block : aQueue) {
        if (!blocks.empty() && blocks.back().first == block)
            ++blocks.back().second;
        else
            blocks.emplace_back(block, 1);
    }
    return blocks;
}

}  // namespace

// ---- file-system limits and the write order ----

int64_t krMaxFileSizeOfFileSystem(std::string_view aFileSystemName) {
    return aFileSystemName.empty() ? 0 : os::MaxFileSize(aFileSystemName);
}

int64_t CalcMaxFileSize(const std::filesystem::path& aFileName) {
    try {
        return krMaxFileSizeOfFileSystem(os::FileSystemName(aFileName));
    } catch (const std::exception&) {
        return 0;
    }
}

int krFlushClassOf(TkrBlockNumber aBlockNum, uint32_t aCurrentBlocks) noexcept {
    if (aBlockNum == 0) return 3;
    if (aBlockNum < 3) return 2;
    return aBlockNum >= aCurrentBlocks ? 0 : 1;
}

uint64_t krGrownBlockCount(uint32_t aNeeded, TkrGrowSize aInitialSize, TkrGrowSize aGrowSize) noexcept {
    constexpr uint64_t kMaxBlocks = uint64_t{1} << 32;
    const uint64_t step = std::max<uint64_t>(static_cast<uint32_t>(aGrowSize), aNeeded / 10);
    if (step <= 1 || aNeeded <= static_cast<uint32_t>(aInitialSize)) return uint64_t{aNeeded} + 1;
    return std::min((aNeeded / step + 1) * step, kMaxBlocks);
}

void krFlushFolder(const std::filesystem::path& aFolder) {
    const std::filesystem::path folder = aFolder.empty() ? std::filesystem::path(".") : aFolder;
    try {
        os::FlushFolder(folder);
    } catch (const os::EOSError& e) {
        const int error = e.ErrorCode();
        EkrBasePosixFileException exception(
            DBIERR_WRITEERR, u"INTERNAL: Error when flushing folder [%s, error %d, %s]",
            {os::PathToText(folder), error, os::Utf8ToUtf16(std::strerror(error))});
        exception.SetOSErrorInfo(static_cast<uint32_t>(error), os::PathToText(folder));
        throw exception;
    }
}

// ---- the in-place store ----

bool krIsInPlaceStore(const TkrBaseTempStorage* aStore) noexcept {
    return aStore != nullptr && aStore->ClassType() == &kInPlaceStoreClass;
}

namespace {

TkrInPlaceStore& InPlaceStoreOf(TkrBaseTempStorage* aStore) {
    if (!krIsInPlaceStore(aStore)) krAssertionFailure(kUnit, __LINE__);
    return *static_cast<TkrInPlaceStore*>(aStore);
}

}  // namespace

void krBuildInPlaceBlock(TkrBaseTempStorage* aStore, TkrBlockNumber aBlockNum,
                         void (*aBuild)(void* aContext, uint8_t* aBlock), void* aContext) {
    InPlaceStoreOf(aStore).Build(aBlockNum, [&](uint8_t* aBlock) { aBuild(aContext, aBlock); });
}

bool krChangeInPlaceBlock(TkrBaseTempStorage* aStore, TkrBlockNumber aBlockNum,
                          void (*aChange)(void* aContext, uint8_t* aBlock), void* aContext) {
    return InPlaceStoreOf(aStore).Change(aBlockNum, [&](uint8_t* aBlock) { aChange(aContext, aBlock); });
}

void krReclaimInPlaceBlock(TkrBaseTempStorage* aStore, TkrBlockNumber aBlockNum, void* aBlock) {
    InPlaceStoreOf(aStore).Reclaim(aBlockNum, aBlock);
}

void krForgetInPlaceBlocks(TkrBaseTempStorage* aStore, TkrBlockNumber aFirst, uint32_t aCount) noexcept {
    if (krIsInPlaceStore(aStore)) static_cast<TkrInPlaceStore*>(aStore)->Forget(aFirst, aCount);
}

void krWriteInPlaceRun(TkrBaseTempStorage* aStore) { InPlaceStoreOf(aStore).WriteAll(); }

// ---- TkrBasePosixFile ----

TkrBasePosixFile::TkrBasePosixFile() : dfiInPlaceStore(std::make_unique<TkrInPlaceStore>(*this)) {}

TkrBaseTempStorage* TkrBasePosixFile::InPlaceStore() noexcept {
    // The cache writes the image as it is: a file whose blocks are encrypted on the way, whose writes a
    // replication log receives, or that is temporary keeps its copies in the temporary storage.
    if (!dfiOpen || fiEncryptionEngine || HasAttribute(krfaTemporary) || HasAttribute(krfaMemTable) ||
        HasAttribute(krfaReplicationLog) || fiCheckSumSize != 0)
        return nullptr;
    return dfiInPlaceStore.get();
}

TkrBasePosixFile::~TkrBasePosixFile() {
    if (dfiOpen) {
        try {
            ReleaseJournalLog();
        } catch (const std::exception&) {
            // The journal has suspended the engine and stays for the recovery check.
        }
    }
    CloseReadOpens();
}

std::unique_ptr<TkrBaseFile> TkrBasePosixFile::NewInstance() { return std::make_unique<TkrBasePosixFile>(); }

void TkrBasePosixFile::RaiseOSError(uint32_t aCode, std::u16string_view aFormat, int aError,
                                    int64_t aOffset) const {
    // A failed write or close may have damaged the file: no further commit may run against it.
    if ((aCode == DBIERR_WRITEERR || aCode == DBIERR_KR_CLOSEFAILED) && !HasAttribute(krfaWorkFile))
        krFatalException.store(true);
    const std::u16string text = os::Utf8ToUtf16(std::strerror(aError));
    const std::u16string name = FileName();
    ThrowFileError(aCode,
                   aOffset >= 0 ? krFormatText(aFormat, {name, static_cast<long long>(aOffset), aError, text})
                                : krFormatText(aFormat, {name, aError, text}),
                   aError);
}

void TkrBasePosixFile::ThrowFileError(uint32_t aCode, const std::u16string& aText, int aError) const {
    if (dfiPositional) {
        EkrPositionalPosixFileException exception(aCode, aText);
        exception.SetOSErrorInfo(static_cast<uint32_t>(aError), FileName());
        throw exception;
    }
    EkrBasePosixFileException exception(aCode, aText);
    exception.SetOSErrorInfo(static_cast<uint32_t>(aError), FileName());
    throw exception;
}

void TkrBasePosixFile::RaiseShort(uint32_t aCode, bool aRead, uint32_t aCount) const {
    if (!aRead && !HasAttribute(krfaWorkFile)) krFatalException.store(true);
    throw EkrBasePosixFileException(
        aCode,
        aRead ? u"INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]"
              : u"INTERNAL: Could not write exact number of bytes to file [%s, %d bytes]",
        {FileName(), aCount});
}

void TkrBasePosixFile::RaiseNotSupported(uint32_t aCode, std::u16string_view aFormat) const {
    const int error = ENOTSUP;
    ThrowFileError(aCode, krFormatText(aFormat, {FileName(), error, os::Utf8ToUtf16(std::strerror(error))}),
                   error);
}

void TkrBasePosixFile::CheckOpen() const {
    if (!fiName.empty() && dfiOpen) return;
    if (dfiOpenError == 0) throw EkrBasePosixFileException(DBIERR_KR_BADSTRUCT);
    RaiseOSError(DBIERR_FILENOACCESS, kOpenText, dfiOpenError);
}

void TkrBasePosixFile::CheckClosed() const {
    if (fiName.empty() || dfiOpen) throw EkrBasePosixFileException(DBIERR_KR_BADSTRUCT);
}

os::File TkrBasePosixFile::OpenFilePrim(const std::filesystem::path& aName, TkrOpenMode aOpenMode,
                                        TkrShareMode aShareMode, bool aWriteThru, bool aCreate) {
    const os::FileAccess access = kAccessOf[aOpenMode];
    try {
        return os::File::Open(aName, access, aCreate ? os::fcCreateAlways : os::fcOpenExisting,
                              kShareOf[aShareMode], aWriteThru && access != os::faRead);
    } catch (const os::EOSError& e) {
        dfiOpenError = e.ErrorCode() != 0 ? e.ErrorCode() : EIO;
        RaiseOSError(DBIERR_FILENOACCESS, kOpenText, dfiOpenError);
    }
}

void TkrBasePosixFile::OpenFile(TkrOpenMode aOpenMode, TkrShareMode aShareMode, bool aWriteThru,
                                bool aCreate) {
    CheckClosed();
    dfiOpenError = 0;
    fiIsLink = false;
    TkrOpenMode mode = aOpenMode;
    if (!HasAttribute(krfaTemporary)) {
        std::filesystem::path name = fiPath / fiName.filename();
        if (!aCreate) {
            // Table names are found whatever their case on disk. One lstat serves an exact name that
            // is no link; a link's rights are those of its target.
            struct stat info {};
            bool known = ::lstat(name.c_str(), &info) == 0;
            if (!known) {
                if (std::optional<std::filesystem::path> found = os::FindFileCaseInsensitive(name)) {
                    name = *found;
                    fiName = name;
                    fiPath = name.parent_path() / "";
                    known = ::lstat(name.c_str(), &info) == 0;
                }
            }
            if (known && S_ISLNK(info.st_mode)) {
                fiIsLink = true;
                known = ::stat(name.c_str(), &info) == 0;
            }
            if (known && (info.st_mode & 0222) == 0) mode = omReadOnly;
        }
        // A file made by this open is written through by this object instead of by the system: its first
        // flush writes every block, makes them durable and only then writes and flushes the header, two
        // flushes where a write-through descriptor would make one per block (see WriteBlocks).
        dfiFile = OpenFilePrim(name, mode, aShareMode, aWriteThru && !aCreate, aCreate);
    }
    dfiNameDurable = !aCreate || HasAttribute(krfaTemporary);
    dfiKnownSize.store(-1, std::memory_order_relaxed);
    dfiOpen = true;
    dfiPosition = 0;
    fiOpenMode = mode;
    fiShareMode = aShareMode;
    fiWriteThru = aWriteThru;
}

void TkrBasePosixFile::CloseFile() {
    if (dfiOpenError != 0) {
        dfiOpenError = 0;
        return;
    }
    CheckOpen();
    if (!dfiWriteRequest.empty()) krAssertionFailure(kUnit, __LINE__);
    // A journal that would replay into the file after a crash lets go of it only once it is durable.
    ReleaseJournalLog();
    dfiOpen = false;
    dfiKnownSize.store(-1, std::memory_order_relaxed);
    if (!HasAttribute(krfaTemporary)) {
        CloseReadOpens();
        try {
            dfiFile.Close();
        } catch (const os::EOSError& e) {
            RaiseOSError(DBIERR_KR_CLOSEFAILED, kCloseText, e.ErrorCode());
        }
    }
}

void TkrBasePosixFile::ReopenFile() {
    if (dfiOpenError != 0) RaiseOSError(DBIERR_FILENOACCESS, kOpenText, dfiOpenError);
    CheckOpen();
}

int64_t TkrBasePosixFile::FileSize() {
    CheckOpen();
    if (HasAttribute(krfaTemporary)) {
        const int32_t blocks =
            CachedBlockCount() - (fiBlockZero.load(std::memory_order_relaxed) != nullptr ? 1 : 0);
        return static_cast<int64_t>(blocks) * fiBlockSizeBytes;
    }
    try {
        const int64_t size = dfiFile.Size();
        dfiKnownSize.store(size, std::memory_order_relaxed);
        return size;
    } catch (const os::EOSError& e) {
        RaiseOSError(DBIERR_READERR, kSizeText, e.ErrorCode());
    }
}

int64_t TkrBasePosixFile::PositionFileEOF() {
    dfiPosition = FileSize();
    return dfiPosition;
}

namespace {

// Descriptors the process spares for the read opens of its files: a sixteenth of its limit, at most 256.
std::atomic<int32_t>& ReadOpensLeft() noexcept {
    static std::atomic<int32_t> left = [] {
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return int32_t{0};
        return static_cast<int32_t>(std::min<rlim_t>(limit.rlim_cur / 16, 256));
    }();
    return left;
}

// The calling thread's place among the opens of a file: 0 the file's own, n read open n - 1.
int ThreadReadSlot(int aSlots) noexcept {
    static std::atomic<uint32_t> next{0};
    thread_local const uint32_t index = next.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(index % static_cast<uint32_t>(aSlots));
}

}  // namespace

os::File& TkrBasePosixFile::ReadingOpen() noexcept {
    const int slot = ThreadReadSlot(kReadOpens + 1);
    if (slot == 0) return dfiFile;
    ReadOpen& open = dfiReadOpens[slot - 1];
    uint8_t state = open.State.load(std::memory_order_acquire);
    if (state == 0) {
        std::lock_guard guard(dfiReadOpenLock);
        state = open.State.load(std::memory_order_relaxed);
        if (state == 0) {
            state = 2;
            if (ReadOpensLeft().fetch_sub(1, std::memory_order_relaxed) > 0) {
                open.File = dfiFile.ReopenForReading();
                if (open.File.IsOpen()) state = 1;
            }
            if (state != 1) ReadOpensLeft().fetch_add(1, std::memory_order_relaxed);
            open.State.store(state, std::memory_order_release);
        }
    }
    return state == 1 ? open.File : dfiFile;
}

void TkrBasePosixFile::CloseReadOpens() noexcept {
    for (ReadOpen& open : dfiReadOpens) {
        if (open.State.exchange(0, std::memory_order_relaxed) != 1) continue;
        // Nothing was written through it: a close that reports a failure loses nothing.
        try {
            open.File.Close();
        } catch (const os::EOSError&) {
        }
        ReadOpensLeft().fetch_add(1, std::memory_order_relaxed);
    }
}

uint32_t TkrBasePosixFile::ReadFileAt(int64_t aOffset, uint32_t aCount, void* aBuffer) {
    CheckOpen();
    try {
        return static_cast<uint32_t>(ReadingOpen().ReadAt(aOffset, aBuffer, aCount));
    } catch (const os::EOSError& e) {
        RaiseOSError(DBIERR_READERR, kReadText, e.ErrorCode());
    }
}

uint32_t TkrBasePosixFile::ReadFileAtV(int64_t aOffset, std::span<const os::IoBuffer> aBuffers) {
    CheckOpen();
    try {
        return static_cast<uint32_t>(ReadingOpen().ReadAtV(aOffset, aBuffers));
    } catch (const os::EOSError& e) {
        RaiseOSError(DBIERR_READERR, kReadText, e.ErrorCode());
    }
}

// The file position belongs to the sequential operations alone: positional reads and writes may run on
// several threads at once and leave it alone.
uint32_t TkrBasePosixFile::ReadFile(uint32_t aCount, void* aBuffer) {
    const uint32_t read = ReadFileAt(dfiPosition, aCount, aBuffer);
    dfiPosition += read;
    return read;
}

void TkrBasePosixFile::ReadFileExactAt(int64_t aOffset, uint32_t aCount, void* aBuffer) {
    if (ReadFileAt(aOffset, aCount, aBuffer) != aCount) RaiseShort(DBIERR_READERR, true, aCount);
}

void TkrBasePosixFile::ReadFileExact(uint32_t aCount, void* aBuffer) {
    ReadFileExactAt(dfiPosition, aCount, aBuffer);
    dfiPosition += aCount;
}

void TkrBasePosixFile::WriteFileExactAt(int64_t aOffset, uint32_t aCount, const void* aBuffer) {
    CheckOpen();
    try {
        dfiFile.WriteAt(aOffset, aBuffer, aCount);
    } catch (const os::EOSError& e) {
        RaiseOSError(DBIERR_WRITEERR, kWriteText, e.ErrorCode());
    }
    if (FlushesEachWrite()) FlushWritten();
}

void TkrBasePosixFile::StartWriteBack(int64_t aOffset, int64_t aLength) noexcept {
    // A temporary file is never flushed, and one that flushes each write has nothing left to start.
    if (dfiOpen && !HasAttribute(krfaTemporary) && !FlushesEachWrite())
        dfiFile.StartWriteBack(aOffset, aLength);
}

bool TkrBasePosixFile::FlushesEachWrite() const noexcept {
    return fiWriteThru && !dfiFile.WriteThrough() && !HasAttribute(krfaTemporary);
}

void TkrBasePosixFile::FlushWritten() {
    try {
        dfiFile.Flush();
    } catch (const os::EOSError& e) {
        RaiseOSError(DBIERR_WRITEERR, kFlushText, e.ErrorCode());
    }
}

void TkrBasePosixFile::WriteFileExact(uint32_t aCount, const void* aBuffer) {
    WriteFileExactAt(dfiPosition, aCount, aBuffer);
    dfiPosition += aCount;
}

int64_t TkrBasePosixFile::CalcMaxFileSize() {
    // An open file asks its own descriptor, not its name again.
    if (!dfiOpen || HasAttribute(krfaTemporary) || dfiFile.Handle() < 0)
        return kr::CalcMaxFileSize(fiPath / fiName.filename());
    try {
        return krMaxFileSizeOfFileSystem(os::FileSystemName(dfiFile));
    } catch (const std::exception&) {
        return 0;
    }
}

void TkrBasePosixFile::ReadDecryptFileExactAt(int64_t aOffset, uint32_t aCount, void* aBuffer,
                                              std::vector<uint8_t>& aCookie) {
    aCookie.clear();
    ReadFileExactAt(aOffset, aCount, aBuffer);
    if (!fiEncryptionEngine) return;
    if (aOffset != 0)
        fiEncryptionEngine->DecodeBlockEx(aBuffer, aCount, static_cast<uint32_t>(aOffset / aCount), aCookie);
    else
        fiEncryptionEngine->VerifyHeaderChecksum(aBuffer, aCount);
}

void TkrBasePosixFile::WriteEncryptFileExactAt(int64_t aOffset, uint32_t aCount, void* aBuffer,
                                               std::vector<uint8_t>& aCookie) {
    CheckOpen();
    if (!fiEncryptionEngine) {
        WriteFileExactAt(aOffset, aCount, aBuffer);
    } else if (aOffset != 0) {
        CryptBuffer buffer(fiBlockSize);
        fiEncryptionEngine->CodeBlockEx(aBuffer, buffer.Data(), aCount,
                                        static_cast<uint32_t>(aOffset / aCount), aCookie, fiChecksum);
        WriteFileExactAt(aOffset, aCount, buffer.Data());
    } else {
        if (fiCheckSumSize != 0) fiUpdateTableChecksum(aBuffer);
        fiEncryptionEngine->UpdateHeaderChecksum(aBuffer, aCount);
        WriteFileExactAt(aOffset, aCount, aBuffer);
    }
}

void TkrBasePosixFile::ReadBlock(TkrReadOnlyBlock* aBlock) {
    TkrCacheBlock* memory = aBlock->boCacheBlock;
    if (memory == nullptr || memory->cbState != cbsMapped) krAssertionFailure(kUnit, __LINE__);
    if (!fiEncryptionEngine) {
        // Nothing to keep for a block of a file without encryption.
        aBlock->robEncryptionCookie.reset();
        ReadFileExactAt(BlockOffset(aBlock->robBlockNum), BlockBytes(), memory->cbBlock);
        return;
    }
    ReadDecryptFileExactAt(BlockOffset(aBlock->robBlockNum), BlockBytes(), memory->cbBlock,
                           aBlock->EncryptionCookie());
}

void TkrBasePosixFile::WriteBlock(TkrReadOnlyBlock* aBlock) {
    if (aBlock->robUnwritten == UINT16_MAX) krAssertionFailure(kUnit, __LINE__);
    dfiWriteRequest.push_back(aBlock);
    ++aBlock->robUnwritten;
}

void TkrBasePosixFile::RollbackUnwritten() {
    std::vector<TkrReadOnlyBlock*> queue;
    queue.swap(dfiWriteRequest);
    for (TkrReadOnlyBlock* block : queue)
        if (block->robUnwritten) block->RollbackUnwritten();
}

namespace {
// Sorts keyed blocks by key; false when they were in order already. A large commit's queue comes in a few
// ascending runs (its new blocks beyond the end, then the blocks it changed within the file, block 0):
// those are merged, in a pass each, instead of sorted whole.
bool SortMostlyInOrder(std::vector<std::pair<uint64_t, TkrReadOnlyBlock*>>& aKeyed) {
    constexpr size_t kMergedRuns = 8;
    const auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
    size_t runStarts[kMergedRuns + 1];
    size_t runs = 1;
    runStarts[0] = 0;
    for (size_t i = 1; i < aKeyed.size(); ++i) {
        if (aKeyed[i].first >= aKeyed[i - 1].first) continue;
        if (runs == kMergedRuns) {
            std::sort(aKeyed.begin(), aKeyed.end(), byKey);
            return true;
        }
        runStarts[runs++] = i;
    }
    for (size_t r = 1; r < runs; ++r) {
        const auto end =
            r + 1 < runs ? aKeyed.begin() + static_cast<std::ptrdiff_t>(runStarts[r + 1]) : aKeyed.end();
        std::inplace_merge(aKeyed.begin(), aKeyed.begin() + static_cast<std::ptrdiff_t>(runStarts[r]), end,
                           byKey);
    }
    return runs > 1;
}
}  // namespace

void TkrBasePosixFile::PrepareFlushFile() {
    CheckOpen();
    if (HasAttribute(krfaTemporary) || dfiWriteRequest.empty()) return;
    const uint32_t blockBytes = BlockBytes();
    // The size this object knows is the file's own (no other process writes a held folder); a queue that
    // reaches beyond it asks the system, so that a growth never starts from a stale size.
    const int64_t known = dfiKnownSize.load(std::memory_order_relaxed);
    auto current = static_cast<uint32_t>((known >= 0 ? known : FileSize()) / blockBytes);
    auto neededFor = [&](uint32_t aCurrent) {
        uint32_t needed = std::max<uint32_t>(static_cast<uint32_t>(fiInitialSize), 3);
        for (const TkrReadOnlyBlock* block : dfiWriteRequest)
            if (krFlushClassOf(block->robBlockNum, aCurrent) == 0)
                needed = std::max(needed, block->robBlockNum);
        return needed;
    };
    uint32_t needed = neededFor(current);
    if (needed >= current && known >= 0) {
        current = static_cast<uint32_t>(FileSize() / blockBytes);
        needed = neededFor(current);
    }
    // By flush class, then block number: sorted as keys beside their blocks, so that the comparisons read
    // no block object (a large commit queues many thousands, mostly in order already).
    std::vector<std::pair<uint64_t, TkrReadOnlyBlock*>> keyed(dfiWriteRequest.size());
    for (size_t i = 0; i < keyed.size(); ++i) {
        TkrReadOnlyBlock* block = dfiWriteRequest[i];
        keyed[i] = {uint64_t{static_cast<uint32_t>(krFlushClassOf(block->robBlockNum, current))} << 32 |
                        block->robBlockNum,
                    block};
    }
    if (SortMostlyInOrder(keyed))
        for (size_t i = 0; i < keyed.size(); ++i) dfiWriteRequest[i] = keyed[i].second;
    if (needed >= current) {
        const uint64_t blocks = krGrownBlockCount(needed, fiInitialSize, fiGrowSize);
        dfiKnownSize.store(-1, std::memory_order_relaxed);
        try {
            dfiFile.SetEndOfFile(static_cast<int64_t>(blocks) * blockBytes);
        } catch (const os::EOSError& e) {
            RaiseOSError(DBIERR_WRITEERR, kEndOfFileText, e.ErrorCode());
        }
        dfiKnownSize.store(static_cast<int64_t>(blocks) * blockBytes, std::memory_order_relaxed);
        ReopenFile();
    }
}

bool TkrBasePosixFile::WriteQueuedBlock(TkrReadOnlyBlock* aBlock, uint16_t aWrites, int64_t aOffset,
                                        uint8_t* aCryptBuffer, uint8_t* aScratch,
                                        TkrBaseReplicationLog* aLog) {
    ImageReference reference;
    void* memory = TakeQueuedImage(*fiBufMgr, aBlock, aWrites, reference, aScratch);
    if (memory == nullptr) return false;
    if (fiHeaderAccessFactory) fiHeaderAccessFactory->ValidateBlock(memory, aBlock->robBlockNum);
    const uint32_t blockBytes = BlockBytes();
    const void* data = memory;
    if (fiEncryptionEngine) {
        if (aOffset != 0) {
            fiEncryptionEngine->CodeBlockEx(memory, aCryptBuffer, blockBytes, aBlock->robBlockNum,
                                            aBlock->EncryptionCookie(), fiChecksum);
            data = aCryptBuffer;
        } else {
            // The image taken, not the block's current one: a later commit may have replaced it since.
            TkrCacheBlock* cache = reference.Image;
            const bool wasProtected = cache->cbWriteProtected;
            cache->cbWriteProtected = false;
            if (fiCheckSumSize != 0) fiUpdateTableChecksum(memory);
            fiEncryptionEngine->UpdateHeaderChecksum(memory, blockBytes);
            cache->cbWriteProtected = wasProtected;
        }
    }
    if (aLog != nullptr) aLog->WriteBlock(aBlock->robBlockNum, aBlock->robLastLSN, data);
    try {
        dfiFile.WriteAt(aOffset, data, blockBytes);
    } catch (const os::EOSError& e) {
        RaiseOSError(DBIERR_WRITEERR, kWriteText, e.ErrorCode());
    }
    // Counted once the bytes are in the file, as a run is: a reader past the cache that took the count
    // before its read sees it move for a write that overlapped the read (StillPastCache).
    fiBufMgr->bmBlocksWritten.fetch_add(1, std::memory_order_relaxed);
    krCountSessionStat(sscBlocksWritten, 1);
    TkrCacheShardLock guard(*fiBufMgr, *aBlock->boShard);
    aBlock->Written(aWrites);
    return true;
}

void TkrBasePosixFile::WriteQueuedRuns(const std::vector<TkrReadOnlyBlock*>& aQueue,
                                       const std::function<void(TkrBlockNumber)>& aBeforeRun,
                                       const std::function<void()>& aAfterRun) {
    const uint32_t blockBytes = BlockBytes();
    const std::vector<std::pair<TkrReadOnlyBlock*, uint16_t>> blocks = DistinctBlocks(aQueue);
    // A run is written straight from its images, which keep a reference until it is written; an image
    // that is not mapped (one a large transaction committed from the temporary storage) is read into the
    // run's scratch slot of its block. The scratch is touched only for those.
    const size_t runMax = std::min(std::max<size_t>(kWriteRunBytes / blockBytes, 1), blocks.size());
    const auto scratch = std::make_unique_for_overwrite<uint8_t[]>(runMax * blockBytes);
    std::vector<std::pair<TkrReadOnlyBlock*, uint16_t>> run;
    std::vector<ImageReference> references(runMax);
    std::vector<os::IoBuffer> pieces;
    run.reserve(runMax);
    pieces.reserve(runMax);
    auto writeRun = [&] {
        if (run.empty()) return;
        aBeforeRun(run.front().first->robBlockNum);
        try {
            dfiFile.WriteAtV(BlockOffset(run.front().first->robBlockNum), pieces);
        } catch (const os::EOSError& e) {
            RaiseOSError(DBIERR_WRITEERR, kWriteText, e.ErrorCode());
        }
        for (size_t i = 0; i < run.size(); ++i) references[i].Release();
        fiBufMgr->bmBlocksWritten.fetch_add(static_cast<int64_t>(run.size()), std::memory_order_relaxed);
        krCountSessionStat(sscBlocksWritten, static_cast<int64_t>(run.size()));
        for (const auto& [block, writes] : run) {
            TkrCacheShardLock guard(*fiBufMgr, *block->boShard);
            block->Written(writes);
        }
        run.clear();
        pieces.clear();
        aAfterRun();
    };
    for (const auto& [block, writes] : blocks) {
        const TkrBlockNumber number = block->robBlockNum;
        if (!run.empty() && (number != run.back().first->robBlockNum + 1 || run.size() == runMax)) writeRun();
        uint8_t* slot = scratch.get() + run.size() * blockBytes;
        void* memory = TakeQueuedImage(*fiBufMgr, block, writes, references[run.size()], slot, true);
        if (memory == nullptr) continue;
        if (fiHeaderAccessFactory) fiHeaderAccessFactory->ValidateBlock(memory, number);
        run.emplace_back(block, writes);
        pieces.push_back({memory, blockBytes});
    }
    writeRun();
}

void TkrBasePosixFile::WriteBlocks(std::vector<TkrReadOnlyBlock*>& aQueue, bool aFailSafe,
                                   TkrBaseReplicationLog* aReplicationLog) {
    const std::unique_lock writing = TakeWritePass();
    WriteBlocksLocked(aQueue, aFailSafe, aReplicationLog);
}

void TkrBasePosixFile::WriteBlocksLocked(std::vector<TkrReadOnlyBlock*>& aQueue, bool aFailSafe,
                                         TkrBaseReplicationLog* aReplicationLog) {
    // A file this object writes through (one made by this open) flushes after each write as a
    // write-through descriptor would, with one exception: until its name is durable no header of it was
    // ever durable, so nothing on disk refers to any of its blocks yet and their order does not matter;
    // the blocks before the header are flushed together, then the header is written and flushed.
    const bool flushEach = FlushesEachWrite();
    const bool fresh = flushEach && !dfiNameDurable;
    bool unflushed = false;
    const auto beforeWrite = [&](TkrBlockNumber aBlock) {
        if (fresh && aBlock == 0 && unflushed) {
            FlushWritten();
            unflushed = false;
        }
    };
    const auto afterWrite = [&] {
        unflushed = flushEach;
        if (flushEach && !fresh) {
            FlushWritten();
            unflushed = false;
        }
    };
    if (!aQueue.empty()) {
        std::optional<CryptBuffer> crypt;
        if (fiEncryptionEngine) crypt.emplace(fiBlockSize);
        std::optional<CryptBuffer> scratch;
        TkrBaseReplicationLog* log = HasAttribute(krfaReplicationLog) ? aReplicationLog : nullptr;
        if (log != nullptr) log->BeginFile(fiLogAlias, fiLogTable, fiLogFile, fiBlockSize);
        if (crypt || log != nullptr) {
            scratch.emplace(fiBlockSize);
            for (const auto& [block, writes] : DistinctBlocks(aQueue)) {
                beforeWrite(block->robBlockNum);
                if (WriteQueuedBlock(block, writes, BlockOffset(block->robBlockNum),
                                     crypt ? crypt->Data() : nullptr, scratch->Data(), log))
                    afterWrite();
            }
        } else {
            WriteQueuedRuns(aQueue, beforeWrite, afterWrite);
        }
        if (log != nullptr) log->EndFile();
        aQueue.clear();
    }
    if (aFailSafe || fiWriteThru) {
        if (aFailSafe || unflushed) FlushWritten();
        // The blocks are durable, but a new file is found after a power loss only once its folder is.
        if (!dfiNameDurable) {
            try {
                FlushFolder();
            } catch (...) {
                if (!HasAttribute(krfaWorkFile)) krFatalException.store(true);
                throw;
            }
            dfiNameDurable = true;
        }
        if (aFailSafe) ReopenFile();
    }
}

bool TkrBasePosixFile::TakeQueueForPass(std::vector<TkrReadOnlyBlock*>& aQueue, bool aWithoutLog) {
    // Commits queue their blocks, and a commit through a journal log takes its batch out of the queue and
    // holds the file, under the cache's lock: taken there, the pass writes the blocks queued before it
    // began, and those queued after it stay for the pass of their own commit. A file outside a cache has
    // nobody else who queues.
    std::optional<TkrBufferManagerLock> guard;
    if (fiBufMgr != nullptr) guard.emplace(*fiBufMgr);
    if (aWithoutLog) {
        if (HeldByJournalLog()) return false;
        dfiPassWithoutLog.store(true, std::memory_order_relaxed);
    }
    aQueue.swap(dfiWriteRequest);
    return true;
}

void TkrBasePosixFile::FlushFile(bool aFailSafe, TkrBaseReplicationLog* aReplicationLog) {
    CheckOpen();
    if (HasAttribute(krfaTemporary)) return;
    const std::unique_lock writing = TakeWritePass();
    std::vector<TkrReadOnlyBlock*> queue;
    TakeQueueForPass(queue, false);
    WriteBlocksLocked(queue, aFailSafe, aReplicationLog);
}

void TkrBasePosixFile::FlushReleasedFile(bool aFailSafe, TkrBaseReplicationLog* aReplicationLog) {
    CheckOpen();
    if (HasAttribute(krfaTemporary)) return;
    for (;;) {
        std::unique_lock writing = TakeWritePass();
        std::vector<TkrReadOnlyBlock*> queue;
        if (TakeQueueForPass(queue, true)) {
            const struct EndPass {
                std::atomic<bool>& Flag;
                ~EndPass() { Flag.store(false, std::memory_order_release); }
            } endPass{dfiPassWithoutLog};
            WriteBlocksLocked(queue, aFailSafe, aReplicationLog);
            return;
        }
        // The release waits for the journal's batches, which take the pass.
        if (writing.owns_lock()) writing.unlock();
        ReleaseJournalLog();
    }
}

bool TkrBasePosixFile::TakeWriteQueue(std::vector<TkrReadOnlyBlock*>& aBlocks) {
    aBlocks.clear();
    if (HasAttribute(krfaTemporary) || dfiWriteRequest.empty()) return true;
    {
        std::lock_guard guard(dfiBatchLock);
        ++dfiBatches;
    }
    aBlocks.swap(dfiWriteRequest);
    return true;
}

void TkrBasePosixFile::FlushWriteQueue(std::vector<TkrReadOnlyBlock*>& aBlocks, bool aFailSafe,
                                       TkrBaseReplicationLog* aReplicationLog) {
    struct End {
        TkrBasePosixFile* File;
        bool Taken;
        ~End() {
            if (Taken) File->EndWriteQueue();
        }
    } end{this, !aBlocks.empty()};
    CheckOpen();
    if (HasAttribute(krfaTemporary)) return;
    // A file whose name is not durable yet makes its header durable with the batch, and one written
    // through writes its header after the blocks it names.
    if (!aFailSafe && aReplicationLog == nullptr && !fiWriteThru && !FlushesEachWrite())
        DeferHeaderWrite(aBlocks);
    WriteBlocks(aBlocks, aFailSafe, aReplicationLog);
}

void TkrBasePosixFile::DeferHeaderWrite(std::vector<TkrReadOnlyBlock*>& aBatch) {
    TkrReadOnlyBlock* zero = nullptr;
    uint16_t writes = 0;
    for (TkrReadOnlyBlock* block : aBatch) {
        if (block->robBlockNum != 0) continue;
        zero = block;
        ++writes;
    }
    if (zero == nullptr) return;
    std::erase_if(aBatch, [](const TkrReadOnlyBlock* aBlock) { return aBlock->robBlockNum == 0; });
    TkrCacheShardLock guard(*fiBufMgr, *zero->boShard);
    if (!fiHeaderWriteDeferred.load(std::memory_order_relaxed)) {
        // The write to come keeps the block in the cache: the file holds an older image until then.
        if (zero->robUnwritten == UINT16_MAX) krAssertionFailure(kUnit, __LINE__);
        ++zero->robUnwritten;
        fiHeaderWriteDeferred.store(true, std::memory_order_release);
    }
    // The commit is durable: a later commit that fails goes back to this image, not to the file's.
    zero->Written(writes);
}

void TkrBasePosixFile::WriteDeferredHeader() { WriteDeferredHeaderPass(false); }

bool TkrBasePosixFile::TryWriteDeferredHeader() { return WriteDeferredHeaderPass(true); }

bool TkrBasePosixFile::WriteDeferredHeaderPass(bool aGiveWay) {
    if (!fiHeaderWriteDeferred.load(std::memory_order_acquire)) return true;
    TkrReadOnlyBlock* const zero = fiBlockZero.load(std::memory_order_acquire);
    if (zero == nullptr) krAssertionFailure(kUnit, __LINE__);
    // The write pass first, then block 0's shard, as every pass takes them: a pass under way may want a
    // shard of the caller's cache (see TryWriteDeferredHeader).
    std::unique_lock writing(dfiWriteLock, std::defer_lock);
    // A caller that holds the pass (TryHoldWritePass) writes in it.
    if (!HoldsWritePass()) {
        if (!aGiveWay)
            writing.lock();
        else if (!writing.try_lock())
            return false;
    }
    // Counted as a batch while it is written: a commit of block 0 meanwhile counts as overlapping, since this
    // write may take its image.
    {
        std::lock_guard guard(dfiBatchLock);
        ++dfiBatches;
    }
    struct End {
        TkrBasePosixFile* File;
        ~End() { File->EndWriteQueue(); }
    } end{this};
    {
        TkrCacheShardLock guard(*fiBufMgr, *zero->boShard);
        if (!fiHeaderWriteDeferred.load(std::memory_order_relaxed)) return true;
        // Cleared before the image is taken: a commit that defers block 0 after this takes its own write.
        fiHeaderWriteDeferred.store(false, std::memory_order_relaxed);
    }
    std::vector<TkrReadOnlyBlock*> queue{zero};
    try {
        CheckOpen();
        WriteBlocksLocked(queue, false, nullptr);
    } catch (...) {
        // The write stays counted and due: nothing may let the file go without it.
        krFatalException.store(true);
        TkrCacheShardLock guard(*fiBufMgr, *zero->boShard);
        fiHeaderWriteDeferred.store(true, std::memory_order_relaxed);
        throw;
    }
    return true;
}

bool TkrBasePosixFile::TryHoldWritePass() {
    if (!dfiWriteLock.try_lock()) return false;
    // No batch is taken while the caller holds the cache's whole lock, and no header write begins while it
    // holds the pass: none that the caller would wait for comes after this.
    if (WriteQueuesPending()) {
        dfiWriteLock.unlock();
        return false;
    }
    dfiPassHolder.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void TkrBasePosixFile::LetGoWritePass() noexcept {
    dfiPassHolder.store(std::thread::id(), std::memory_order_relaxed);
    dfiWriteLock.unlock();
}

void TkrBasePosixFile::EndWriteQueue() noexcept {
    std::lock_guard guard(dfiBatchLock);
    --dfiBatches;
    dfiBatchEnded.notify_all();
}

bool TkrBasePosixFile::WriteQueuesPending() {
    std::lock_guard guard(dfiBatchLock);
    return dfiBatches != 0;
}

void TkrBasePosixFile::WaitForWriteQueues() {
    std::unique_lock guard(dfiBatchLock);
    dfiBatchEnded.wait(guard, [&] { return dfiBatches == 0; });
}

void TkrBasePosixFile::SyncFile() {
    CheckOpen();
    if (HasAttribute(krfaTemporary)) return;
    FlushWritten();
}

void TkrBasePosixFile::FlushFolder() { krFlushFolder(fiPath); }

void TkrBasePosixFile::SetFileSize(int64_t aSize) {
    CheckOpen();
    dfiKnownSize.store(-1, std::memory_order_relaxed);
    try {
        dfiFile.SetEndOfFile(aSize);
    } catch (const os::EOSError& e) {
        RaiseOSError(DBIERR_WRITEERR, kEndOfFileText, e.ErrorCode());
    }
    dfiKnownSize.store(aSize, std::memory_order_relaxed);
}

// ---- TkrPositionalPosixFile ----

std::unique_ptr<TkrBaseFile> TkrPositionalPosixFile::NewInstance() {
    return std::make_unique<TkrPositionalPosixFile>();
}

int64_t TkrPositionalPosixFile::PositionFileEOF() { RaiseNotSupported(DBIERR_WRITEERR, kEndOfFileText); }

uint32_t TkrPositionalPosixFile::ReadFile(uint32_t, void*) { RaiseNotSupported(DBIERR_READERR, kReadText); }

void TkrPositionalPosixFile::ReadFileExact(uint32_t, void*) { RaiseNotSupported(DBIERR_READERR, kReadText); }

void TkrPositionalPosixFile::WriteFileExact(uint32_t, const void*) {
    RaiseNotSupported(DBIERR_WRITEERR, kWriteText);
}

// ---- registration ----

void krRegisterBlockFileClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        TkrBaseFile::SetDefaultFileInfoClass(&TkrBasePosixFile::NewInstance, true);
        TkrBaseFile::SetTableFileInfoClass(&TkrPositionalPosixFile::NewInstance, true);
    });
}

}  // namespace kr
