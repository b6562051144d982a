#include "engine/storage/buffer_manager_file.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <utility>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/heap.h"
#include "engine/storage/block_file.h"
#include "engine/storage/storage_transaction.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/text.h"

namespace kr {

namespace {

constexpr char16_t kUnit[] = u"krsrBufferManager";
// A large write's new blocks that reach the file in runs of 64 KB run the eviction pass before the first
// block of each run of 4 KB blocks (at most this many blocks' objects and memory past a pass).
constexpr TkrBlockNumber kInPlacePassBlocks = 16;

std::atomic<TkrBaseFile::FileClass> gDefaultFileInfoClass{nullptr};
std::atomic<TkrBaseFile::FileClass> gTableFileInfoClass{nullptr};

const TkrMemoryPool& ContainerPool() {
    // Room to place the container at the item's first line boundary (items are aligned as malloc aligns).
    static const TkrMemoryPool pool =
        krGetPool(sizeof(TkrBlockContainer) + alignof(TkrBlockContainer) - alignof(std::max_align_t));
    return pool;
}

void DisposeContainer(void* aContainer) {
    ContainerPool().DisposeDirect(static_cast<TkrBlockContainer*>(aContainer)->bcAllocation);
}

// A signature as a number that orders as its bytes do (unsigned, first byte first).
uint32_t SignatureKey(const TkrBlockSignature& aSignature) {
    uint32_t key = 0;
    for (const char c : aSignature.Chars) key = key << 8 | static_cast<uint8_t>(c);
    return key;
}

bool IsZeroSignature(const TkrBlockSignature& aSignature) {
    return std::all_of(std::begin(aSignature.Chars), std::end(aSignature.Chars),
                       [](char c) { return c == 0; });
}

// The registry of header formats: signatures in ascending order.
struct HeaderFormatRegistry {
    std::mutex Lock;
    std::vector<std::pair<uint32_t, const TkrFileHeaderAccessFactoryClass*>> Entries;

    static HeaderFormatRegistry& Instance() {
        static HeaderFormatRegistry registry;
        return registry;
    }

    // The class for a signature; raises 15414 when nothing is registered, else answers nullptr when the
    // signature is unknown.
    const TkrFileHeaderAccessFactoryClass* Find(const TkrBlockSignature& aSignature) {
        std::lock_guard guard(Lock);
        if (Entries.empty()) throw EkrFileHeaderAccessException(DBIERR_KR_REGISTERFHAF);
        const uint32_t key = SignatureKey(aSignature);
        const auto it =
            std::lower_bound(Entries.begin(), Entries.end(), key,
                             [](const auto& aEntry, uint32_t aKey) { return aEntry.first < aKey; });
        return it != Entries.end() && it->first == key ? it->second : nullptr;
    }
};

// A buffer of the block pools, returned when the scope ends.
struct PoolBuffer {
    explicit PoolBuffer(TkrBlockSizeAll aSize)
        : Size(aSize), Data(static_cast<uint8_t*>(BlockPools[aSize].Alloc())) {}
    ~PoolBuffer() {
        void* p = Data;
        BlockPools[Size].Dispose(p);
    }
    PoolBuffer(const PoolBuffer&) = delete;
    PoolBuffer& operator=(const PoolBuffer&) = delete;
    TkrBlockSizeAll Size;
    uint8_t* Data;
};

}  // namespace

// ---- TkrBaseFile: classes and life ----

TkrBaseFile::TkrBaseFile() = default;

std::mutex& krFileJournalLogLock() noexcept {
    static std::mutex lock;
    return lock;
}

void TkrBaseFile::ReleaseJournalLog() {
    std::shared_ptr<TkrFileJournalLog> log;
    {
        std::lock_guard guard(krFileJournalLogLock());
        log = fiJournalLog;
    }
    // A batch of a commit still to be written would reach the file after the release: the replay would
    // then skip the commit's records although the file lacks its images. The journal waits for the
    // batches (and writes block 0) within the release, where no other commit of the file slips in between.
    if (log)
        log->ReleaseFile(this);
    else
        WriteOutstanding();
}

TkrBaseFile::~TkrBaseFile() {
    // A file class that released no journal on closing: the journal forgets the file without making it
    // durable (and keeps its records from then on).
    std::shared_ptr<TkrFileJournalLog> log;
    {
        std::lock_guard guard(krFileJournalLogLock());
        log = fiJournalLog;
        SetJournalLog(nullptr);
    }
    if (log) log->ForgetFile(this);
    if (TkrBufferManager* cache = fiInCacheOf.load(std::memory_order_acquire)) cache->DetachFile(this);
    if (fiBufMgr != nullptr && fiSnapShotLinkHead != nullptr) {
        TkrBufferManagerLock guard(*fiBufMgr);
        while (fiSnapShotLinkHead != nullptr) delete fiSnapShotLinkHead;
    }
    fiEncryptionEngine.reset();
    fiHeaderAccessFactory.reset();
}

TkrBaseFile::FileClass TkrBaseFile::DefaultFileInfoClass() {
    krRegisterBlockFileClasses();
    return gDefaultFileInfoClass.load();
}

TkrBaseFile::FileClass TkrBaseFile::TableFileInfoClass() {
    krRegisterBlockFileClasses();
    return gTableFileInfoClass.load();
}

namespace {
void SetClass(std::atomic<TkrBaseFile::FileClass>& aSlot, TkrBaseFile::FileClass aClass, bool aOnlyIfUnset) {
    if (!aOnlyIfUnset) {
        aSlot.store(aClass);
        return;
    }
    TkrBaseFile::FileClass expected = nullptr;
    aSlot.compare_exchange_strong(expected, aClass);
}
}  // namespace

void TkrBaseFile::SetDefaultFileInfoClass(FileClass aClass, bool aOnlyIfUnset) {
    SetClass(gDefaultFileInfoClass, aClass, aOnlyIfUnset);
}

void TkrBaseFile::SetTableFileInfoClass(FileClass aClass, bool aOnlyIfUnset) {
    SetClass(gTableFileInfoClass, aClass, aOnlyIfUnset);
}

namespace {

// Whether a name is already in the form the expansion of its folder gives: no backslash, no empty, "."
// or ".." part, and no trailing separator.
bool IsPlainName(const std::string& aName) noexcept {
    if (aName.empty() || aName.back() == '/') return false;
    size_t start = aName.front() == '/' ? 1 : 0;
    while (start <= aName.size()) {
        size_t end = aName.find('/', start);
        if (end == std::string::npos) end = aName.size();
        const std::string_view part(aName.data() + start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos)
            return false;
        start = end + 1;
    }
    return true;
}

// The expanded folder of a file name, with a trailing separator.
std::filesystem::path FolderOf(const std::filesystem::path& aName) {
    const std::string& name = aName.native();
    if (IsPlainName(name)) {
        // The folder part as it stands, under the current folder when it is relative.
        std::string folder;
        if (name.front() != '/') {
            folder = std::filesystem::current_path().native();
            if (folder.empty() || folder.back() != '/') folder += '/';
        }
        folder.append(name, 0, name.rfind('/') + 1);
        return std::filesystem::path(std::move(folder));
    }
    std::filesystem::path folder = aName.parent_path();
    if (folder.empty()) folder = ".";
    return os::ExpandFileName(folder) / "";
}

}  // namespace

std::unique_ptr<TkrBaseFile> TkrBaseFile::Alloc(bool aForTable, std::filesystem::path aName,
                                                TkrBufferManager* aBufMgr) {
    FileClass cls = aForTable ? TableFileInfoClass() : nullptr;
    if (cls == nullptr) cls = DefaultFileInfoClass();
    if (cls == nullptr) krAssertionFailure(kUnit, __LINE__);  // DefaultFileInfoClass not defined
    std::unique_ptr<TkrBaseFile> file = cls();
    file->fiPath = FolderOf(aName);
    file->fiName = std::move(aName);
    file->fiBufMgr = aBufMgr;
    return file;
}

std::filesystem::path TkrBaseFile::ExpandRelativeFileName(const std::filesystem::path& aName) {
    std::u16string text = os::PathToText(aName);
    const auto first = text.find_first_not_of(u" \t");
    const auto last = text.find_last_not_of(u" \t");
    text = first == std::u16string::npos ? std::u16string() : text.substr(first, last - first + 1);
    std::filesystem::path name = os::PathFromText(text);
    if (name.is_absolute()) return name;
    fiPath = FolderOf(fiName);
    return fiPath / name;
}

std::u16string TkrBaseFile::FileName() const {
    if (HasAttribute(krfaTemporary)) return u"(memory)";
    return os::PathToText(fiPath / fiName.filename());
}

uint32_t TkrBaseFile::ReadFileAtV(int64_t aOffset, std::span<const os::IoBuffer> aBuffers) {
    uint32_t done = 0;
    for (const os::IoBuffer& buffer : aBuffers) {
        const auto size = static_cast<uint32_t>(buffer.size);
        const uint32_t read = ReadFileAt(aOffset + done, size, buffer.data);
        done += read;
        if (read < size) break;
    }
    return done;
}

uint32_t TkrBaseFile::PhysicalBlockCount() { return static_cast<uint32_t>(FileSize() / BlockBytes()); }

// ---- header block ----

uint32_t TkrBaseFile::AddHeader(TkrBaseTransaction* aTransaction, TkrPasswords aPasswords,
                                const TkrBlockSignature& aSignature) {
    // A block new to the cache comes zero-filled from its first change, which the layout relies on; one
    // the file held already is cleared here.
    const bool fresh = fiBlockZero.load(std::memory_order_acquire) == nullptr;
    TkrHeldBlock header;
    header.PointerSlot() = fiBufMgr->AddBlock(this, aTransaction, 0, header.ReleaseSlot());
    if (!fresh) std::memset(header.Get(), 0, BlockBytes());
    fiHeaderAccessFactory.reset();
    fiHeaderSignature = aSignature;
    fiHeaderAccessFactory = TkrBaseFileHeaderAccessFactory::CreateFactory(aSignature, header.Get(), this);
    fiEncryptionEngine.reset();
    uint32_t result = 0;
    if (!fiEncryptionEngineName.empty()) {
        result = TkrBaseEncryptionEngine::CreateEngine(
            fiEncryptionEngineName, aPasswords,
            fiHeaderAccessFactory->GetEncryptionEngineHeader(header.Get()), true, fiForServer,
            fiEncryptionEngine);
        if (result == 0 && fiEncryptionEngine) fiHeaderAccessFactory->EncryptionReady(header.Get(), true);
    }
    return result;
}

uint32_t TkrBaseFile::ReadHeader(TkrPasswords aPasswords, bool& aReadOnly) {
    aReadOnly = false;
    fiHeaderAccessFactory.reset();
    PoolBuffer buffer(krbs64k);
    ReadFileExactAt(0, 4096, buffer.Data);
    std::memcpy(fiHeaderSignature.Chars, buffer.Data, sizeof(fiHeaderSignature.Chars));
    try {
        fiHeaderAccessFactory =
            TkrBaseFileHeaderAccessFactory::CreateFactory(TkrBlockSignature{}, buffer.Data, this);
        // The format took the block size from the header: a code beyond the table sizes is damage, and
        // the header must not be read into the buffer at that size.
        if (fiBlockSize >= krBlockSizeCount) {
            fiBlockSize = krbs4k;
            throw EkrFileHeaderAccessException(
                DBIERR_HEADERCORRUPT, u"The header of \"%s\" names no valid block size", {FileName()});
        }
        if (fiBlockSize != krbs4k) ReadFileExactAt(0, BlockBytes(), buffer.Data);
        uint32_t result = 0;
        if (fiKorvidVersion > krEngineFileVersion) {
            result = EkrBaseException::krSetMessage(
                DBIERR_KR_TABLEVERSION,
                u"Table \"%s\" was created with version %5.4f of KorvidDB, which is newer than this server's "
                u"version (%5.4f).",
                {FileName(), fiKorvidVersion / 10000.0, krEngineFileVersion / 10000.0});
        } else {
            const int64_t maxBlocks = CalcMaxFileSize() / BlockBytes();
            fiMaxBlocks = static_cast<uint32_t>(std::min<int64_t>(maxBlocks, 0xFFFFFFFFLL));
            fiEncryptionEngine.reset();
            if (!fiEncryptionEngineName.empty()) {
                result = TkrBaseEncryptionEngine::CreateEngine(
                    fiEncryptionEngineName, aPasswords,
                    fiHeaderAccessFactory->GetEncryptionEngineHeader(buffer.Data), false, fiForServer,
                    fiEncryptionEngine);
                if (result == DBIERR_TABLEREADONLY) {
                    aReadOnly = true;
                    result = 0;
                }
                if (result == 0 && fiEncryptionEngine) {
                    fiHeaderAccessFactory->EncryptionReady(buffer.Data, false);
                    fiEncryptionEngine->VerifyHeaderChecksum(buffer.Data, BlockBytes());
                }
            }
        }
        if (result != 0) fiHeaderAccessFactory.reset();
        return result;
    } catch (...) {
        fiHeaderAccessFactory.reset();
        throw;
    }
}

void TkrBaseFile::fiUpdateTableChecksum(void* aHeader) {
    if (!fiEncryptionEngine || fiEncryptionEngine->ClassType()->beeChecksumSize() != fiChecksum.size())
        krAssertionFailure(kUnit, __LINE__);
    uint8_t* target = fiHeaderAccessFactory->GetTableChecksum(aHeader);
    if (target == nullptr) krAssertionFailure(kUnit, __LINE__);
    std::memcpy(target, fiChecksum.data(), std::min<size_t>(fiCheckSumSize, fiChecksum.size()));
}

// ---- iterating the file past the cache ----

TkrBlockIteratorResult TkrBaseFile::Iterate(void* aCookie, bool aDecrypt, TkrBlockIterator aIterator,
                                            TkrBlockCookieIterator aCookieIterator) {
    TkrBlockIteratorResult answer = birContinue;
    const uint32_t count = PhysicalBlockCount();
    if (count == 0) return answer;
    PoolBuffer buffer(fiBlockSize);
    std::vector<uint8_t> cookie;
    for (uint32_t number = 0; number < count; ++number) {
        const void* block = buffer.Data;
        try {
            if (aDecrypt)
                ReadDecryptFileExactAt(BlockOffset(number), BlockBytes(), buffer.Data, cookie);
            else
                ReadFileExactAt(BlockOffset(number), BlockBytes(), buffer.Data);
        } catch (const std::exception&) {
            block = nullptr;
        }
        answer = aCookieIterator != nullptr ? aCookieIterator(aCookie, number, block, cookie)
                                            : aIterator(aCookie, number, block);
        if (answer == birStop) break;
    }
    return answer;
}

TkrBlockIteratorResult TkrBaseFile::IterateBlocks(void* aCookie, TkrBlockIterator aIterator) {
    return Iterate(aCookie, true, aIterator, nullptr);
}

TkrBlockIteratorResult TkrBaseFile::IterateBlocksRaw(void* aCookie, TkrBlockIterator aIterator) {
    return Iterate(aCookie, false, aIterator, nullptr);
}

TkrBlockIteratorResult TkrBaseFile::IterateBlockCookies(void* aCookie, TkrBlockCookieIterator aIterator) {
    return Iterate(aCookie, true, nullptr, aIterator);
}

// ---- block table ----

TkrReadOnlyBlock* TkrBaseFile::LookupBlock(TkrBlockNumber aBlockNum) const noexcept {
    if (aBlockNum == 0) return fiBlockZero.load(std::memory_order_acquire);
    // The upper containers are shared with the other shards of the file's blocks, which may retire them
    // meanwhile: even a walk under a shard lock is a lock-free reader of them.
    TkrEpochReader reader;
    return LookupBlockInBracket(aBlockNum);
}

TkrBlockContainer* TkrBaseFile::NewContainer(bool aHoldsBlocks, TkrBlockNumber aFirstBlock) {
    void* allocation = ContainerPool().Alloc();
    if (allocation == nullptr) detail::RaiseOutOfMemory();
    constexpr uintptr_t kLine = alignof(TkrBlockContainer);
    auto* container = reinterpret_cast<TkrBlockContainer*>(
        (reinterpret_cast<uintptr_t>(allocation) + kLine - 1) & ~(kLine - 1));
    std::memset(static_cast<void*>(container), 0, sizeof(TkrBlockContainer));
    container->bcAllocation = allocation;
    container->bcHoldsBlocks = aHoldsBlocks;
    container->bcFirstBlock = aFirstBlock;
    container->bcNext = fiBlockContainerList;
    if (fiBlockContainerList != nullptr) fiBlockContainerList->bcPrev = container;
    fiBlockContainerList = container;
    return container;
}

void TkrBaseFile::RetireContainer(TkrBlockContainer* aContainer, TkrRetireList& aRetired) {
    if (aContainer->bcPrev != nullptr)
        aContainer->bcPrev->bcNext = aContainer->bcNext;
    else
        fiBlockContainerList = aContainer->bcNext;
    if (aContainer->bcNext != nullptr) aContainer->bcNext->bcPrev = aContainer->bcPrev;
    aRetired.Retire(aContainer, &DisposeContainer);
}

namespace {

// Whether the run of aNumber's entry in its third-level container has entries (the entry itself is empty
// when asked); the caller holds the run's shard, under which alone they change.
bool RunHasEntries(const TkrBlockContainer& aContainer, TkrBlockNumber aNumber) noexcept {
    const uint32_t first = aNumber & 255 & ~(krCacheShardRunBlocks - 1);
    uintptr_t any = 0;
    for (uint32_t i = first; i < first + krCacheShardRunBlocks; ++i)
        any |= reinterpret_cast<uintptr_t>(aContainer.bcBlocks[i].load(std::memory_order_relaxed));
    return any != 0;
}

}  // namespace

void TkrBaseFile::EnterBlock(TkrReadOnlyBlock* aBlock) {
    const TkrBlockNumber number = aBlock->robBlockNum;
    if (number != 0) {
        // The usual case, a block next to others that are cached: its third-level container is there, and
        // taking a place in it needs no lock, as long as it is not empty (an empty one may be on its way
        // out). The slot is the block's own, guarded by its shard; a run with other entries keeps the
        // container in the table (their shard is the caller's) and is counted already.
        TkrEpochReader reader;
        TkrBlockContainer* third = ContainersOf(number).Third;
        if (third != nullptr) {
            std::atomic<void*>& slot = third->bcBlocks[number & 255];
            if (slot.load(std::memory_order_relaxed) != nullptr) krAssertionFailure(kUnit, __LINE__);
            int32_t count = 1;
            if (!RunHasEntries(*third, number)) {
                count = third->bcCount.load(std::memory_order_relaxed);
                while (count > 0 &&
                       !third->bcCount.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                                             std::memory_order_relaxed)) {
                }
            }
            if (count > 0) {
                slot.store(aBlock, std::memory_order_release);
                return;
            }
        }
    }
    EnterBlockLocked(aBlock);
}

void TkrBaseFile::EnterBlockLocked(TkrReadOnlyBlock* aBlock) {
    // The upper containers are shared by the shards of the file's blocks.
    std::lock_guard guard(fiBlockTableLock);
    // The first entry puts the file on the cache's list of files.
    if (fiInCacheOf.load(std::memory_order_relaxed) == nullptr) aBlock->BufferManager()->AttachFile(this);
    const TkrBlockNumber number = aBlock->robBlockNum;
    if (number == 0) {
        if (fiBlockZero.load(std::memory_order_relaxed) != nullptr) krAssertionFailure(kUnit, __LINE__);
        fiBlockZero.store(aBlock, std::memory_order_release);
    } else {
        std::atomic<TkrBlockContainer*>& root = fiBlocks[number >> 24];
        TkrBlockContainer* first = root.load(std::memory_order_relaxed);
        if (first == nullptr) {
            first = NewContainer();
            root.store(first, std::memory_order_release);
        }
        // Under the lock no container in the table is leaving (leaving and unlinking happen under it).
        auto descend = [this, number](TkrBlockContainer* aParent, unsigned aIndex, bool aHoldsBlocks) {
            auto* child =
                static_cast<TkrBlockContainer*>(aParent->bcBlocks[aIndex].load(std::memory_order_relaxed));
            if (child == nullptr) {
                child = NewContainer(aHoldsBlocks, number & ~TkrBlockNumber{255});
                aParent->bcBlocks[aIndex].store(child, std::memory_order_release);
                aParent->bcCount.fetch_add(1, std::memory_order_relaxed);
            }
            return child;
        };
        TkrBlockContainer* second = descend(first, (number >> 16) & 255, false);
        TkrBlockContainer* third = descend(second, (number >> 8) & 255, true);
        std::atomic<void*>& slot = third->bcBlocks[number & 255];
        if (slot.load(std::memory_order_relaxed) != nullptr) krAssertionFailure(kUnit, __LINE__);
        if (!RunHasEntries(*third, number)) third->bcCount.fetch_add(1, std::memory_order_acquire);
        slot.store(aBlock, std::memory_order_release);
    }
}

void TkrBaseFile::PrefetchHintedBytes(TkrBlockNumber aBlockNum, uint32_t aOffset,
                                      uint32_t aLength) const noexcept {
    if (aBlockNum == 0) return;
    // Containers are freed through the epoch.
    TkrEpochReader reader;
    const TkrBlockContainer* third = ContainersOf(aBlockNum).Third;
    if (third == nullptr) return;
    const auto* memory =
        static_cast<const uint8_t*>(third->bcHints[aBlockNum & 255].Memory.load(std::memory_order_relaxed));
    if (memory == nullptr) return;
    const uint32_t end = std::min(aOffset + aLength, BlockBytes());
    for (uint32_t at = aOffset & ~63u; at < end; at += 64) __builtin_prefetch(memory + at);
}

void TkrBaseFile::NoteImageHint(const TkrReadOnlyBlock& aBlock, const TkrCacheBlock* aImage) noexcept {
    const TkrBlockNumber number = aBlock.robBlockNum;
    if (number == 0) return;
    // The holder of the block's shard is inside an epoch bracket, and the block's entry keeps its
    // containers in the table.
    TkrBlockContainer* third = ContainersOf(number).Third;
    if (third == nullptr || third->bcBlocks[number & 255].load(std::memory_order_relaxed) != &aBlock) return;
    // The same image published again (every hand-out under the lock publishes) leaves the line alone, which
    // the hits of the run's other blocks read.
    TkrBlockContainer::ImageHint& hint = third->bcHints[number & 255];
    if (hint.Image.load(std::memory_order_relaxed) == aImage &&
        hint.Memory.load(std::memory_order_relaxed) == aImage->cbBlock)
        return;
    hint.Image.store(aImage, std::memory_order_relaxed);
    hint.Memory.store(aImage->cbBlock, std::memory_order_relaxed);
}

void TkrBaseFile::RemoveBlockEntry(TkrReadOnlyBlock* aBlock) {
    TkrRetireList& retired = aBlock->boShard->csRetired;
    const TkrBlockNumber number = aBlock->robBlockNum;
    TkrCacheShard& shard = *aBlock->boShard;
    if (number == 0) {
        std::lock_guard guard(fiBlockTableLock);
        if (fiBlockZero.load(std::memory_order_relaxed) == aBlock)
            shard.ChangeImages([&] { fiBlockZero.store(nullptr, std::memory_order_release); });
        return;
    }
    // The block's entry keeps its containers in the table until it is gone; after that, another shard
    // may take the emptied container out at any time, so the rest is a lock-free reader's walk.
    TkrEpochReader reader;
    const ContainerPath path = ContainersOf(number);
    TkrBlockContainer* first = path.First;
    TkrBlockContainer* second = path.Second;
    TkrBlockContainer* third = path.Third;
    if (third == nullptr || third->bcBlocks[number & 255].load(std::memory_order_relaxed) != aBlock) return;
    shard.ChangeImages([&] { third->bcBlocks[number & 255].store(nullptr, std::memory_order_release); });
    third->bcHints[number & 255].Memory.store(nullptr, std::memory_order_relaxed);
    if (RunHasEntries(*third, number)) return;
    if (third->bcCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Emptied: it goes, unless an entry came meanwhile (under the lock) or another shard took it out.
    std::lock_guard guard(fiBlockTableLock);
    int32_t empty = 0;
    if (!third->bcCount.compare_exchange_strong(empty, TkrBlockContainer::kLeaving,
                                                std::memory_order_acq_rel))
        return;
    second->bcBlocks[(number >> 8) & 255].store(nullptr, std::memory_order_release);
    RetireContainer(third, retired);
    if (second->bcCount.fetch_sub(1, std::memory_order_relaxed) != 1) return;
    first->bcBlocks[(number >> 16) & 255].store(nullptr, std::memory_order_release);
    RetireContainer(second, retired);
    if (first->bcCount.fetch_sub(1, std::memory_order_relaxed) != 1) return;
    fiBlocks[number >> 24].store(nullptr, std::memory_order_release);
    RetireContainer(first, retired);
}

template <class F>
void TkrBaseFile::ForEachThirdContainer(F&& aVisit) const {
    for (const std::atomic<TkrBlockContainer*>& root : fiBlocks) {
        const TkrBlockContainer* first = root.load(std::memory_order_acquire);
        if (first == nullptr) continue;
        for (const std::atomic<void*>& second : first->bcBlocks) {
            const auto* container =
                static_cast<const TkrBlockContainer*>(second.load(std::memory_order_acquire));
            if (container == nullptr) continue;
            for (const std::atomic<void*>& third : container->bcBlocks)
                if (const auto* blocks =
                        static_cast<const TkrBlockContainer*>(third.load(std::memory_order_acquire)))
                    aVisit(*blocks);
        }
    }
}

std::vector<TkrReadOnlyBlock*> TkrBaseFile::CachedBlocks() const {
    std::vector<TkrReadOnlyBlock*> blocks;
    TkrEpochReader reader;
    // The list of containers changes under the block-table lock inside a shard, and the entries of a
    // third-level container under their blocks' shards: the caller's whole lock keeps both still. (The
    // block-table lock is not taken here: callers visit files under the list of files' lock, which an
    // entry takes inside the block-table lock.)
    if (TkrReadOnlyBlock* zero = fiBlockZero.load(std::memory_order_acquire)) blocks.push_back(zero);
    std::vector<const TkrBlockContainer*> holders;
    for (const TkrBlockContainer* c = fiBlockContainerList; c != nullptr; c = c->bcNext)
        if (c->bcHoldsBlocks) holders.push_back(c);
    std::sort(holders.begin(), holders.end(),
              [](const TkrBlockContainer* aLeft, const TkrBlockContainer* aRight) {
                  return aLeft->bcFirstBlock < aRight->bcFirstBlock;
              });
    for (const TkrBlockContainer* container : holders) {
        // The count is never below the runs there are entries to see in: the scan stops once it found as
        // many.
        int32_t left = container->bcCount.load(std::memory_order_acquire);
        for (uint32_t first = 0; first < 256 && left > 0; first += krCacheShardRunBlocks) {
            bool found = false;
            for (uint32_t i = first; i < first + krCacheShardRunBlocks; ++i)
                if (void* block = container->bcBlocks[i].load(std::memory_order_acquire)) {
                    blocks.push_back(static_cast<TkrReadOnlyBlock*>(block));
                    found = true;
                }
            left -= found ? 1 : 0;
        }
    }
    return blocks;
}

int32_t TkrBaseFile::CachedBlockCount() const noexcept {
    TkrEpochReader reader;
    int32_t count = fiBlockZero.load(std::memory_order_acquire) != nullptr ? 1 : 0;
    // A container on its way out counts as empty.
    ForEachThirdContainer([&count](const TkrBlockContainer& aContainer) {
        if (aContainer.bcCount.load(std::memory_order_relaxed) <= 0) return;
        for (const std::atomic<void*>& slot : aContainer.bcBlocks)
            count += slot.load(std::memory_order_relaxed) != nullptr ? 1 : 0;
    });
    return count;
}

void TkrBaseFile::ClearBlockTable() {
    std::lock_guard guard(fiBlockTableLock);
    for (auto& root : fiBlocks) root.store(nullptr, std::memory_order_release);
    fiBlockZero.store(nullptr, std::memory_order_release);
    // Under the whole lock: any shard's list will do.
    while (fiBlockContainerList != nullptr)
        RetireContainer(fiBlockContainerList, fiBufMgr->Shard(0).csRetired);
}

// ---- TkrBufferManager: files and blocks ----

void TkrBufferManager::AttachFile(TkrBaseFile* aFile) {
    std::lock_guard guard(bmFilesLock);
    if (aFile->fiInCacheOf.load(std::memory_order_relaxed) != nullptr) return;
    bmFiles.push_back(aFile);
    aFile->fiInCacheOf.store(this, std::memory_order_release);
}

void TkrBufferManager::DetachFile(TkrBaseFile* aFile) noexcept {
    std::lock_guard guard(bmFilesLock);
    if (aFile->fiInCacheOf.load(std::memory_order_relaxed) != this) return;
    std::erase(bmFiles, aFile);
    aFile->fiInCacheOf.store(nullptr, std::memory_order_release);
}

TkrReadOnlyBlock* TkrBufferManager::FindBlock(TkrBaseFile* aFile, TkrBlockNumber aBlockNum) {
    for (;;) {
        TkrReadOnlyBlock* block = aFile->LookupBlock(aBlockNum);
        if (block == nullptr || !block->Loading()) return block;
        WaitForLoad(block);
    }
}

TkrReadOnlyBlock* TkrBufferManager::FindOrCreateBlock(TkrBaseFile* aFile, TkrBlockNumber aBlockNum, bool aNew,
                                                      bool aPassFirst) {
    if (TkrReadOnlyBlock* block = FindBlock(aFile, aBlockNum)) return block;
    if (aPassFirst) {
        RemoveExcessBlocksAsNeededFor(ShardFor(aFile, aBlockNum));
        // Eviction may let go of the lock: look again.
        if (TkrReadOnlyBlock* block = FindBlock(aFile, aBlockNum)) return block;
    }
    // A bulk load fills blocks of several shards: only under the whole lock.
    if (!aNew && HoldsAll()) {
        if (TkrReadOnlyBlock* block = TryBulkLoad(aFile, aBlockNum)) return block;
        if (TkrReadOnlyBlock* block = FindBlock(aFile, aBlockNum)) return block;
    }
    auto* block = new TkrReadOnlyBlock(this, aFile, aBlockNum, aNew);
    if (!aNew && aBlockNum >= aFile->fiUsedBlocks.load(std::memory_order_relaxed))
        bmObjectsPastEnd.fetch_add(1);
    try {
        aFile->EnterBlock(block);
    } catch (...) {
        delete block;
        throw;
    }
    return block;
}

// Inlined into its two callers: the hit of a plain read goes through no call of its own.
[[gnu::always_inline]] inline void* TkrBufferManager::TryFastBlock(TkrBaseFile* aFile,
                                                                   TkrBaseTransaction* aTransaction,
                                                                   TkrBlockNumber aBlockNum,
                                                                   TkrReleaseMethod& aRelease) {
    if (aTransaction != nullptr && aTransaction->IsSnapshot()) return nullptr;
    TkrEpochReader reader;
    TkrReadOnlyBlock* block = aFile->LookupBlockPrefetching(aBlockNum);
    if (block == nullptr) return nullptr;
    TkrCacheBlock* image = block->boFastImage.load(std::memory_order_acquire);
    if (image == nullptr) return nullptr;
    // Only the transaction's own thread makes it the block's modifier, so this test cannot miss it.
    if (aTransaction != nullptr && block->Trans() == aTransaction) return nullptr;
    image->cbRefCount.fetch_add(1, std::memory_order_seq_cst);
    if (block->boFastImage.load(std::memory_order_seq_cst) != image) {
        image->cbRefCount.fetch_sub(1, std::memory_order_release);
        return nullptr;
    }
    // Published memory stays mapped where it is while a reference is counted on it.
    void* memory = image->cbBlock;
    block->boFastHits.fetch_add(1, std::memory_order_relaxed);
    aRelease = TkrReleaseMethod(block, image);
    return memory;
}

inline void* TkrBufferManager::TryOwnBlock(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction,
                                           TkrBlockNumber aBlockNum, bool aMarkDirty,
                                           TkrReleaseMethod& aRelease) {
    // The map, the block's copies and their levels change only on this thread.
    TkrReadOnlyBlock* own = aTransaction->btBlockMap.FindAndPrefetch(aFile, aBlockNum);
    if (own == nullptr) return nullptr;
    TkrModifiedBlock* copy = own->robBlockListTail;
    if (copy == nullptr || copy->mbDiscarded) return nullptr;
    // A change at a deeper level than the copy's needs the level's image of the copy first (or a copy of
    // its own, made under the lock when the images' memory is spent).
    const bool imageDue = aMarkDirty &&
                          copy->mbTransLevel->Level() < aTransaction->btTransLevelsTail->Level() &&
                          !aTransaction->LevelImageCovers(copy);
    TkrCacheBlock* image = copy->boFastImage.load(std::memory_order_acquire);
    if (image == nullptr) return nullptr;
    image->cbRefCount.fetch_add(1, std::memory_order_seq_cst);
    bool handOut = copy->boFastImage.load(std::memory_order_seq_cst) == image;
    if (handOut && imageDue) {
        try {
            handOut = aTransaction->KeepLevelImage(copy, image->cbBlock);
        } catch (...) {
            image->cbRefCount.fetch_sub(1, std::memory_order_release);
            throw;
        }
    }
    if (!handOut) {
        image->cbRefCount.fetch_sub(1, std::memory_order_release);
        return nullptr;
    }
    copy->boFastHits.fetch_add(1, std::memory_order_relaxed);
    aRelease = TkrReleaseMethod(own, image);
    // The next FindAndPrefetch of the block starts loading what this hand-out went through.
    aTransaction->btBlockMap.SetHints(own, copy, image);
    return image->cbBlock;
}

uint32_t TkrBufferManager::AddFile(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction,
                                   TkrPasswords aPasswords, bool aMarkHeaderDirty, TkrReleaseMethod& aRelease,
                                   void*& aHeaderBlock, bool& aReadOnly) {
    TkrBufferManagerLock guard(*this);
    aRelease.Clear();
    aHeaderBlock = nullptr;
    aReadOnly = false;
    if (aFile->fiTempStore == nullptr) aFile->fiTempStore = bmTempStore;
    uint32_t result = 0;
    TkrReadOnlyBlock* zero = FindBlock(aFile, 0);
    if (zero != nullptr) {
        if (aFile->fiEncryptionEngine) {
            result = aFile->fiEncryptionEngine->AuthenticatePassword(aPasswords);
            if (result == DBIERR_TABLEREADONLY) {
                aReadOnly = true;
                result = 0;
            }
        }
    } else if (aFile->HasAttribute(krfaTemporary)) {
        zero = FindOrCreateBlock(aFile, 0, true);
    } else {
        result = aFile->ReadHeader(aPasswords, aReadOnly);
        if (result == 0) {
            zero = FindOrCreateBlock(aFile, 0, false);
            zero->CacheBlockNeeded();
        }
    }
    if (result != 0) return result;
    if (aMarkHeaderDirty) zero->MakeDirty(aTransaction);
    aHeaderBlock = zero->Block(aTransaction, aMarkHeaderDirty, aRelease);
    const TkrLSN lsn = krBlockLSN(aHeaderBlock);
    RaiseLSN(lsn);
    return 0;
}

void TkrBufferManager::RemoveFile(TkrBaseFile* aFile) {
    // Block 0 goes with the file's other blocks below: its write that a journal log deferred comes first.
    aFile->WriteOutstanding();
    TkrBufferManagerLock guard(*this);
    aFile->RollbackUnwritten();
    // Dropping one block's copies and images may take others out of the cache with them: each is looked up
    // again before it goes, and the table again until it is empty.
    for (std::vector<TkrReadOnlyBlock*> blocks = aFile->CachedBlocks(); !blocks.empty();
         blocks = aFile->CachedBlocks()) {
        for (TkrReadOnlyBlock* block : blocks) {
            if (aFile->LookupBlock(block->robBlockNum) != block) continue;
            while (block->robBlockListTail != nullptr) delete block->robBlockListTail;
            while (block->SnapShotLinkHead() != nullptr) delete block->SnapShotLinkHead();
            while (block->SnapShotBlockHead() != nullptr) delete block->SnapShotBlockHead();
            block->robUnwritten = 0;
            block->LeaveCache();
        }
    }
    ChangeEveryImage([aFile] { aFile->ClearBlockTable(); });
    DetachFile(aFile);
    if (aFile->fiTrans != nullptr) {
        aFile->fiTrans->ForgetInPlaceBlocksOf(aFile);
        aFile->fiTrans->LeaveFile(aFile);
    }
    for (TkrCacheShard& shard : bmShards)
        if (shard.csRetired.Count() != 0) shard.csRetired.Collect();
}

namespace {

// Pages of a shard's blocks at the mapped level.
int32_t MappedPages(const TkrCacheShard& aShard) noexcept {
    return aShard.csLists[cbsMapped].Count[0][1] + aShard.csLists[cbsMapped].Count[1][1];
}

// Runs the eviction pass that follows a hand-out; when it raises, the image goes back first.
template <class TPass>
void* PassAfterHandOut(void* aImage, TkrReleaseMethod& aRelease, TPass&& aPass) {
    try {
        aPass();
    } catch (...) {
        aRelease(aImage);
        aRelease.Clear();
        throw;
    }
    return aImage;
}

}  // namespace

void* TkrBufferManager::HandOutWithPass(TkrReadOnlyBlock* aBlock, TkrBaseTransaction* aTransaction,
                                        bool aMarkDirty, TkrReleaseMethod& aRelease, TkrCacheShard& aShard,
                                        bool aAlways) {
    const int32_t before = MappedPages(aShard);
    void* image = aBlock->Block(aTransaction, aMarkDirty, aRelease);
    // A use of memory that was mapped already adds nothing to evict; a pass runs only when the cache is
    // over its budget anyway (as after a lock-free hit).
    if (!aAlways && MappedPages(aShard) <= before) {
        const int32_t resident = ResidentPagesSeenBy(aShard, cbsMapped);
        if (!MappedMayBeOverBudget(resident) || resident <= BudgetPages(cbsMapped)) return image;
    }
    return PassAfterHandOut(image, aRelease, [&] { RemoveExcessBlocksAsNeededFor(aShard); });
}

void* TkrBufferManager::GetBlockInShard(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction,
                                        TkrBlockNumber aBlockNum, bool aMarkDirty, TkrReleaseMethod& aRelease,
                                        TkrCacheShard& aShard, bool aMayOwn, bool aOwnCopyOnly) {
    const bool temporary = aFile->HasAttribute(krfaTemporary);
    if (aMayOwn) {
        {
            TkrCacheShardLock guard(*this, aShard);
            // A block the transaction changed already: its copy, found without the block table.
            if (TkrReadOnlyBlock* own = aTransaction->btBlockMap.FindAndPrefetch(aFile, aBlockNum)) {
                if (aOwnCopyOnly) {
                    const TkrModifiedBlock* copy = own->robBlockListTail;
                    if (copy == nullptr || copy->mbDiscarded ||
                        copy->mbTransLevel != aTransaction->btTransLevelsTail ||
                        copy->boFastImage.load(std::memory_order_acquire) == nullptr)
                        return nullptr;
                }
                const int32_t before = MappedPages(aShard);
                if (aMarkDirty) own->MakeDirty(aTransaction);
                void* image = HandOutWithPass(own, aTransaction, aMarkDirty, aRelease, aShard,
                                              MappedPages(aShard) > before);
                if (TkrModifiedBlock* copy = own->robBlockListTail;
                    copy != nullptr && own->Trans() == aTransaction)
                    aTransaction->btBlockMap.SetHints(own, copy, copy->boCacheBlock);
                return image;
            }
            if (aMarkDirty) {
                // The file joined the transaction (only the whole lock joins or leaves one): the block is
                // changed under its shard alone.
                if (aOwnCopyOnly || aFile->fiTrans != aTransaction) return nullptr;
                TkrReadOnlyBlock* block = FindOrCreateBlock(aFile, aBlockNum, temporary, false);
                block->MakeDirty(aTransaction);
                return HandOutWithPass(block, aTransaction, true, aRelease, aShard, true);
            }
        }
        // A block the transaction has not changed is read as by anyone else.
        if (void* image = TryFastBlock(aFile, aTransaction, aBlockNum, aRelease)) {
            RemoveExcessBlocksIfOverBudget(aShard);
            return image;
        }
    } else if (aMarkDirty) {
        // Changing a block of a file the transaction has not joined yet needs the whole lock.
        return nullptr;
    }
    TkrCacheShardLock guard(*this, aShard);
    // One pass per miss, once the new block is filed (it is loading, so the pass leaves it alone) and
    // before the read.
    TkrReadOnlyBlock* block = FindOrCreateBlock(aFile, aBlockNum, temporary, false);
    // A miss that hands out the committed image, under the one hold of the shard (not nested): the hold
    // before the read is the miss's only one.
    if (block->boCacheBlock == nullptr && !block->robNew && aShard.csDepth == 1 &&
        (aTransaction == nullptr || block->Trans() != aTransaction)) {
        guard.Dismiss();
        return block->LoadAndHandOut(aShard, aRelease);
    }
    // Else the hand-out after the read passes again only when the cache is still over budget.
    block->Load(&aShard);
    return HandOutWithPass(block, aTransaction, false, aRelease, aShard, false);
}

void* TkrBufferManager::GetBlock(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction,
                                 TkrBlockNumber aBlockNum, bool aMarkDirty, TkrReleaseMethod& aRelease) {
    if (aTransaction != nullptr && !aTransaction->btInPlaceBlocks.empty()) [[unlikely]]
        ReclaimInPlaceBlock(aFile, aTransaction, aBlockNum);
    const bool snapshot = aTransaction != nullptr && aTransaction->IsSnapshot();
    // A lock-free hit looks for the block's shard only when the published counts say the cache may be
    // over its budget (the pass checks them again).
    const auto afterHit = [&] {
        if (MappedMayBeOverBudget(ResidentPages(cbsMapped)))
            RemoveExcessBlocksIfOverBudget(ShardFor(aFile, aBlockNum));
    };
    // Inside a transaction that changes the file, the block is likely its own: its copy is taken without
    // a lock when it is mapped, else looked up under the shard.
    const bool mayOwn = aTransaction != nullptr && !snapshot && aTransaction->ModifiesFile(aFile);
    if (mayOwn && aTransaction->btWriteThroughFiles == 0) {
        if (void* image = TryOwnBlock(aFile, aTransaction, aBlockNum, aMarkDirty, aRelease)) {
            afterHit();
            return image;
        }
    }
    if (!aMarkDirty && !mayOwn) {
        if (void* image = TryFastBlock(aFile, aTransaction, aBlockNum, aRelease)) {
            afterHit();
            return image;
        }
    }
    TkrCacheShard& shard = ShardFor(aFile, aBlockNum);
    // A plain read, and a change by a transaction to a file it has joined, need the block's shard alone. A
    // snapshot transaction's read may link the file to the transaction, a cold cache with physical memory
    // may load a run of blocks, and changes to a file whose transactions commit when their blocks would
    // spill are evicted under the whole lock: those take it.
    const bool mayBulkLoad = krPhysicalMemoryPossible() && bmCacheIsCold.load(std::memory_order_relaxed);
    // A change to a write-through file goes under the shard alone only into a copy that needs no memory.
    const bool writeThroughChange = aMarkDirty && aFile->HasAttribute(krfaTransWriteThrough);
    if (!snapshot && !mayBulkLoad && (!writeThroughChange || mayOwn)) {
        if (void* image = GetBlockInShard(aFile, aTransaction, aBlockNum, aMarkDirty, aRelease, shard, mayOwn,
                                          writeThroughChange))
            return image;
    }
    TkrBufferManagerLock guard(*this);
    // A pass over every shard when one is due (it may commit write-through transactions); within budget
    // such a pass only frees what waits to be freed, and of that only the block's shard is freed here: the
    // other shards' own misses, commits and passes free theirs.
    const auto pass = [this, &shard] {
        if (PassNeeded(bmShards[0], krRunPhysicalReserveHook()))
            RemoveExcessBlocksAsNeeded();
        else
            ReleaseWaiting(shard);
    };
    if (aMarkDirty) pass();
    TkrReadOnlyBlock* block = FindOrCreateBlock(aFile, aBlockNum, aFile->HasAttribute(krfaTemporary));
    if (aMarkDirty) block->MakeDirty(aTransaction);
    void* image = block->Block(aTransaction, aMarkDirty, aRelease);
    return PassAfterHandOut(image, aRelease, pass);
}

void* TkrBufferManager::AddBlock(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction,
                                 TkrBlockNumber aBlockNum, TkrReleaseMethod& aRelease) {
    if (aTransaction != nullptr && !aTransaction->IsSnapshot() && aTransaction->ModifiesFile(aFile) &&
        !aFile->HasAttribute(krfaTransWriteThrough)) {
        // A block allocated in a file the transaction has joined: under the block's shard.
        TkrCacheShard& shard = ShardFor(aFile, aBlockNum);
        TkrCacheShardLock guard(*this, shard);
        if (aFile->fiTrans == aTransaction && aFile->fiTempStore != nullptr) {
            if (AnyEmergency()) RemoveExcessBlocksAsNeededFor(shard);
            // The new blocks of a large write leave memory as they are filled, a run of them at a time
            // (WriteBehindNewBlock): the budget is checked once a run rather than for each.
            const bool passFirst = !aTransaction->btNewBlocksInPlace || aBlockNum % kInPlacePassBlocks == 0 ||
                                   aFile->InPlaceStore() == nullptr;
            TkrReadOnlyBlock* block = FindOrCreateBlock(aFile, aBlockNum, true, passFirst);
            block->MakeDirty(aTransaction);
            return block->Block(aTransaction, true, aRelease);
        }
    }
    TkrBufferManagerLock guard(*this);
    if (AnyEmergency()) RemoveExcessBlocksAsNeeded();
    TkrReadOnlyBlock* block = FindOrCreateBlock(aFile, aBlockNum, true);
    if (aTransaction != nullptr) {
        if (aFile->fiTempStore == nullptr) aFile->fiTempStore = bmTempStore;
        block->MakeDirty(aTransaction);
    }
    return block->Block(aTransaction, true, aRelease);
}

TkrBaseTempStorage* TkrBufferManager::InPlaceBlocksFor(TkrBaseFile* aFile,
                                                       TkrBaseTransaction* aTransaction) noexcept {
    // As AddBlock's path under the shard: a file the transaction has joined, whose copies may stay at
    // their own places in the file.
    if (aTransaction == nullptr || aTransaction->IsSnapshot() || !aTransaction->ModifiesFile(aFile) ||
        aFile->fiTrans != aTransaction || aFile->fiTempStore == nullptr ||
        aFile->HasAttribute(krfaTransWriteThrough))
        return nullptr;
    return aFile->InPlaceStore();
}

bool TkrBufferManager::BuildInPlaceBlock(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction,
                                         TkrBlockNumber aBlockNum,
                                         void (*aBuild)(void* aContext, uint8_t* aBlock), void* aContext) {
    TkrBaseTempStorage* store = InPlaceBlocksFor(aFile, aTransaction);
    if (store == nullptr || aBlockNum == 0 || aBlockNum < aFile->fiUsedBlocks.load(std::memory_order_relaxed))
        krAssertionFailure(kUnit, __LINE__);
    // An object made for the number after the look below moves the count on (under the same shard).
    if (aTransaction->btInPlaceBlocks.empty()) aTransaction->btObjectsPastEndSeen = bmObjectsPastEnd.load();
    {
        // Nothing committed names the number, but the cache may still hold an object for it: a reader that
        // followed a bad reference past the used blocks, or a new block whose level rolled back while
        // something still needed the object. Only a number the cache has no object for is listed (the
        // transaction alone may make one, and its fetches take the block out of the list first).
        TkrCacheShardLock lock(*this, ShardFor(aFile, aBlockNum));
        if (aFile->LookupBlock(aBlockNum) != nullptr) return false;
    }
    aTransaction->ReserveInPlaceRanges(1);
    krBuildInPlaceBlock(store, aBlockNum, aBuild, aContext);
    aTransaction->AddInPlaceBlock(aFile, aBlockNum);
    return true;
}

bool TkrBufferManager::ChangeInPlaceBlock(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction,
                                          TkrBlockNumber aBlockNum,
                                          void (*aChange)(void* aContext, uint8_t* aBlock), void* aContext) {
    TkrBaseTempStorage* store = InPlaceBlocksFor(aFile, aTransaction);
    if (store == nullptr || !aTransaction->InnermostMadeInPlaceBlock(aFile, aBlockNum)) return false;
    return krChangeInPlaceBlock(store, aBlockNum, aChange, aContext);
}

void TkrBufferManager::ReclaimInPlaceBlock(TkrBaseFile* aFile, TkrBaseTransaction* aTransaction,
                                           TkrBlockNumber aBlockNum) {
    if (!aTransaction->HoldsInPlaceBlock(aFile, aBlockNum)) return;
    // Read first, and room made for the list to take the block back: a failure leaves it listed.
    TkrBaseTempStorage* store = aFile->InPlaceStore();
    const auto bytes = std::make_unique_for_overwrite<uint8_t[]>(aFile->BlockBytes());
    krReclaimInPlaceBlock(store, aBlockNum, bytes.get());
    // (A block taken from the middle of a range splits it, one put back may stand alone.)
    aTransaction->ReserveInPlaceRanges(2);
    TkrBaseTransactionLevel* level = aTransaction->TakeInPlaceBlock(aFile, aBlockNum);
    try {
        TkrBufferManagerLock guard(*this);
        TkrReadOnlyBlock* block = FindOrCreateBlock(aFile, aBlockNum, true);
        // A listed block has no copy (its fetches come here first).
        if (block->robBlockListTail != nullptr) krAssertionFailure(kUnit, __LINE__);
        try {
            block->MakeDirty(aTransaction, level);
            TkrModifiedBlock* copy = block->robBlockListTail;
            std::memcpy(copy->mbGetBlock(true), bytes.get(), aFile->BlockBytes());
            // Out of memory again, it may go back to its place in the file.
            copy->mbInPlace = true;
        } catch (...) {
            // Nothing made here stays: a copy without the bytes, or the object, would stand for the block
            // while the list holds it.
            if (TkrModifiedBlock* copy = block->robBlockListTail)
                block->RollbackTransLevel(copy->mbTransLevel);
            else
                block->LeaveCacheIfIdle();
            throw;
        }
    } catch (...) {
        aTransaction->AddInPlaceBlock(aFile, aBlockNum, level);
        throw;
    }
    // The copy holds the block now: the run writes nothing of it.
    krForgetInPlaceBlocks(store, aBlockNum, 1);
}

void TkrBufferManager::DirtyBlock(TkrBaseFile* aFile, TkrBlockNumber aBlockNum,
                                  TkrBaseTransaction* aTransaction, void*& aModifiable) {
    TkrBufferManagerLock guard(*this);
    TkrReadOnlyBlock* block = FindBlock(aFile, aBlockNum);
    if (block == nullptr) return;
    block->MakeDirty(aTransaction);
    TkrReleaseMethod release;
    aModifiable = block->Block(aTransaction, true, release);
    // The caller holds the copy through its earlier pointer; this one is not counted.
    void* counted = aModifiable;
    release(counted);
}

void TkrBufferManager::DiscardBlock(TkrBaseFile* aFile, TkrBlockNumber aBlockNum,
                                    TkrBaseTransaction* aTransaction) {
    TkrBufferManagerLock guard(*this);
    TkrReadOnlyBlock* block = FindBlock(aFile, aBlockNum);
    if (block == nullptr) return;
    block->MakeDirty(aTransaction);
    block->robBlockListTail->Discard();
}

// ---- TkrReadOnlyBlock: the image a caller sees ----

void* TkrReadOnlyBlock::Block(TkrBaseTransaction* aTransaction, bool aMarkDirty, TkrReleaseMethod& aRelease) {
    void* image = nullptr;
    TkrCacheBlock* counted = nullptr;  // the image the reference is counted on (none for the empty block)
    TkrBufferManager* bm = BufferManager();
    if (aTransaction != nullptr && Trans() == aTransaction) {
        if (robBlockListTail == nullptr) krAssertionFailure(kUnit, __LINE__);
        image = robBlockListTail->mbGetBlock(aMarkDirty);
        counted = robBlockListTail->mbDiscarded ? nullptr : robBlockListTail->boCacheBlock;
    } else {
        TkrBlockSnapShotLink* link = nullptr;
        if (aTransaction != nullptr && aTransaction->IsSnapshot()) {
            link = SnapShotLink(aTransaction->btSnapshotID);
            if (link == nullptr && !krSnapShotBit(robFile->fiSnapShotFlags, aTransaction->btSnapshotID))
                new TkrFileSnapShotLink(robFile, aTransaction);
        }
        if (link != nullptr) {
            TkrBlockSnapShot* snapshot = link->bsslBlockSnapShot;
            image = snapshot->boCacheBlock->Block();
            counted = snapshot->boCacheBlock;
            snapshot->UpdateBlockList(true);
        } else {
            for (;;) {
                if (Loading()) {
                    bm->WaitForLoad(this);
                    continue;
                }
                if (boCacheBlock != nullptr) {
                    image = boCacheBlock->Block();
                    counted = boCacheBlock;
                    UpdateBlockList(true);
                    PublishCommittedImage();
                    break;
                }
                if (robNew) {
                    image = const_cast<void*>(EmptyBlock());
                    break;
                }
                CacheBlockNeeded();
            }
        }
    }
    if (counted != nullptr) counted->cbRefCount.fetch_add(1, std::memory_order_seq_cst);
    aRelease = TkrReleaseMethod(this, counted);
    return image;
}

// ---- TkrBlockAccess ----

TkrBlockAccess::TkrBlockAccess(TkrBaseFile* aFile, TkrBlockAccess* aMain, std::u16string_view aBaseName,
                               int32_t aID)
    : baFile(aFile), baID(aID), baMain(aMain), baBaseName(aBaseName) {}

std::unique_ptr<TkrBaseFileHeaderAccess> TkrBlockAccess::HeaderAccess(TkrBaseTransaction* aTransaction,
                                                                      bool aMarkDirty) {
    return baFile->fiHeaderAccessFactory->CreateFileHeaderAccess(aTransaction, aMarkDirty, this);
}

TkrBaseFileHeaderAccess* TkrBlockAccess::PlaceHeaderAccess(void* aRoom, size_t aSize,
                                                           TkrBaseTransaction* aTransaction,
                                                           bool aMarkDirty) {
    const TkrFileHeaderAccessClass* cls = baFile->fiHeaderAccessFactory->HeaderAccessClass();
    if (cls->Place == nullptr) return nullptr;
    TkrBaseFileHeaderAccess* access = cls->Place(aRoom, aSize, aTransaction, this, aMarkDirty);
    if (access == nullptr) return nullptr;
    try {
        access->Initialize(aTransaction, cls);
    } catch (...) {
        access->~TkrBaseFileHeaderAccess();
        throw;
    }
    return access;
}

TkrFileHeaderScope::TkrFileHeaderScope(TkrBlockAccess& aBlockAccess, TkrBaseTransaction* aTransaction,
                                       bool aMarkDirty, const TkrBlockChangeRanges* aDeclared) {
    static const TkrBlockChangeRanges kNone{};
    const TkrDeclaredBlockChange declared(aDeclared != nullptr && aMarkDirty ? aTransaction : nullptr,
                                          aDeclared != nullptr ? *aDeclared : kNone);
    fAccess = aBlockAccess.PlaceHeaderAccess(fRoom, sizeof fRoom, aTransaction, aMarkDirty);
    if (fAccess != nullptr) return;
    fOnHeap = aBlockAccess.HeaderAccess(aTransaction, aMarkDirty);
    fAccess = fOnHeap.get();
}

TkrFileHeaderScope::~TkrFileHeaderScope() {
    if (!fOnHeap && fAccess != nullptr) fAccess->~TkrBaseFileHeaderAccess();
}

void* TkrBlockAccess::GetBlock(TkrBaseTransaction* aTransaction, TkrBlockNumber aBlockNum, int32_t aID,
                               bool aMarkDirty, TkrReleaseMethod& aRelease) {
    void* block = baFile->fiBufMgr->GetBlock(baFile, aTransaction, aBlockNum, aMarkDirty, aRelease);
    if (!baFile->fiHeaderAccessFactory) return block;  // a file without a header format checks nothing
    try {
        baFile->fiHeaderAccessFactory->VerifyID(block, aBlockNum, aID);
    } catch (...) {
        aRelease(block);
        aRelease.Clear();
        throw;
    }
    return block;
}

void TkrBlockAccess::DirtyBlock(TkrBlockNumber aBlockNum, TkrBaseTransaction* aTransaction,
                                void*& aModifiable) {
    baFile->fiBufMgr->DirtyBlock(baFile, aBlockNum, aTransaction, aModifiable);
}

int32_t TkrBlockAccess::OwnerOf(const void* aBlock) const {
    return baFile->fiHeaderAccessFactory ? baFile->fiHeaderAccessFactory->GetID(aBlock) : 0;
}

void TkrBlockAccess::SetOwnerOf(void* aBlock, int32_t aID) const {
    if (baFile->fiHeaderAccessFactory) baFile->fiHeaderAccessFactory->SetID(aBlock, aID);
}

uint32_t TkrBlockAccess::VisibleBlocks(TkrBaseTransaction* aTransaction) {
    if (aTransaction != nullptr && aTransaction->ModifiesFile(baFile)) return baFile->fiTransUsedBlocks;
    if (aTransaction != nullptr && aTransaction->IsSnapshot()) {
        TkrBufferManagerLock guard(*baFile->fiBufMgr);
        const auto id = static_cast<size_t>(aTransaction->btSnapshotID);
        const TkrFileSnapShotLink* link =
            id < baFile->fiSnapShotLinks.size() ? baFile->fiSnapShotLinks[id] : nullptr;
        return link != nullptr ? link->fsslUsedBlocks : baFile->fiUsedBlocks.load();
    }
    return baFile->fiUsedBlocks;
}

bool TkrBlockAccess::ValidBlock(TkrBlockNumber aBlockNum, TkrBaseFileHeaderAccess* aHeaderAccess) {
    if (aBlockNum == 0) return false;
    return aBlockNum < (aHeaderAccess != nullptr ? aHeaderAccess->UsedBlocks() : baFile->fiUsedBlocks.load());
}

void TkrBlockAccess::ChangePassword(TkrBaseTransaction* aTransaction, std::u16string_view aNewPassword) {
    if (baID != 0)
        throw EkrFileHeaderAccessException(DBIERR_NOTSUPPORTED,
                                           u"ChangePassword is only allowed for the root table");
    if (!baFile->fiEncryptionEngine)
        throw EkrFileHeaderAccessException(
            DBIERR_NOTSUPPORTED, u"ChangePassword is only supported for tables with an encryption engine");
    HeaderAccess(aTransaction, true)->ChangePassword(aNewPassword);
}

TkrLSN TkrBlockAccess::baGetCurrentLSN(TkrBaseTransaction* aTransaction) {
    return HeaderAccess(aTransaction, false)->CurrentLSN();
}

// ---- header access ----

std::unique_ptr<TkrBaseFileHeaderAccess> TkrFileHeaderAccessClass::Create(TkrBaseTransaction* aTransaction,
                                                                          TkrBlockAccess* aBlockAccess,
                                                                          bool aMarkDirty) const {
    std::unique_ptr<TkrBaseFileHeaderAccess> access = Construct(aTransaction, aBlockAccess, aMarkDirty);
    access->Initialize(aTransaction, this);
    return access;
}

TkrBaseFileHeaderAccess::TkrBaseFileHeaderAccess(TkrBaseTransaction*, TkrBlockAccess* aBlockAccess,
                                                 bool aMarkDirty)
    : bfhaHeaderFile(aBlockAccess->_File()), bfhaIsDirty(aMarkDirty), bfhaBlockAccess(aBlockAccess) {}

TkrBaseFileHeaderAccess::~TkrBaseFileHeaderAccess() {
    if (Header != nullptr && bfhaRelease) bfhaRelease(Header);
}

void TkrBaseFileHeaderAccess::Initialize(TkrBaseTransaction* aTransaction,
                                         const TkrFileHeaderAccessClass* aClass) {
    bfhaTransaction = aTransaction;
    bfhaClass = aClass;
    FetchHeader(aTransaction);
}

TkrBaseFileHeaderAccess* TkrBaseFileHeaderAccess::MainHeader() {
    if (!bfhaMainHeader) {
        TkrBlockAccess* main = bfhaBlockAccess->Main();
        if (main == nullptr) return nullptr;
        bfhaMainHeader = bfhaClass->Create(bfhaTransaction, main, bfhaIsDirty);
    }
    return bfhaMainHeader.get();
}

void TkrBaseFileHeaderAccess::FetchHeader(TkrBaseTransaction* aTransaction) {
    Header = bfhaBlockAccess->GetBlock(aTransaction, bfhaBlockAccess->HeaderBlock(), bfhaBlockAccess->ID(),
                                       bfhaIsDirty, bfhaRelease);
}

std::optional<uint16_t> TkrBaseFileHeaderAccess::FindHeaderSection(std::string_view aName, uint8_t aSize) {
    try {
        return RegisterHeaderSection(aName, aSize, false, false);
    } catch (const EkrBaseException& e) {
        if (e.GetErrorCode() != DBIERR_OBJNOTFOUND && e.GetErrorCode() != DBIERR_NOTSUPPORTED) throw;
        return std::nullopt;
    }
}

void TkrBaseFileHeaderAccess::ChangePassword(std::u16string_view) {
    throw EkrFileHeaderAccessException(DBIERR_NOTSUPPORTED, u"%s not supported by %s",
                                       {u"ChangePassword", ClassName()});
}

void TkrBaseFileHeaderAccess::MarkDirty(TkrBaseTransaction* aTransaction) {
    if (bfhaIsDirty) return;
    if (Header != nullptr) bfhaRelease(Header);
    bfhaRelease.Clear();
    bfhaIsDirty = true;
    FetchHeader(aTransaction);
}

// ---- header formats ----

void TkrFileHeaderAccessFactoryClass::CheckDictionary(TkrDataDictionary*, bool) const {}

int32_t TkrFileHeaderAccessFactoryClass::GetAdditionalReservedSpace() const { return 0; }

TkrBaseFileHeaderAccessFactory::TkrBaseFileHeaderAccessFactory(const TkrBlockSignature&, void*,
                                                               TkrBaseFile* aFile)
    : bfhafFile(aFile) {}

void TkrBaseFileHeaderAccessFactory::EncryptionReady(void*, bool) {}

std::unique_ptr<TkrBaseFileHeaderAccess> TkrBaseFileHeaderAccessFactory::CreateFileHeaderAccess(
    TkrBaseTransaction* aTransaction, bool aMarkDirty, TkrBlockAccess* aBlockAccess) {
    if (aBlockAccess->_File() != bfhafFile) krAssertionFailure(kUnit, __LINE__);
    return HeaderAccessClass()->Create(aTransaction, aBlockAccess, aMarkDirty);
}

void TkrBaseFileHeaderAccessFactory::RaiseWrongBlock(TkrBlockNumber aAsked, TkrBlockNumber aFound) const {
    throw EkrFileHeaderAccessException(
        DBIERR_FILECORRUPT, u"Block %d is identified as block %d in the block header in file \"%s\"",
        {aAsked, aFound, bfhafFile->FileName()});
}

void TkrBaseFileHeaderAccessFactory::VerifyID(const void* aBlock, TkrBlockNumber aBlockNum, int32_t aID) {
    CheckBlockNumber(aBlock, aBlockNum, aID);
}

void TkrBaseFileHeaderAccessFactory::ValidateBlock(const void* aBlock, TkrBlockNumber aBlockNum) {
    const TkrBlockNumber found = krBlockNumberOf(aBlock);
    if (found != aBlockNum) RaiseWrongBlock(aBlockNum, found);
}

int32_t TkrBaseFileHeaderAccessFactory::GetID(const void*) { return 0; }

void TkrBaseFileHeaderAccessFactory::SetID(void*, int32_t) {}

TkrEncryptionHeader TkrBaseFileHeaderAccessFactory::GetEncryptionEngineHeader(void*) { return {}; }

uint8_t* TkrBaseFileHeaderAccessFactory::GetTableChecksum(void*) { return nullptr; }

void TkrBaseFileHeaderAccessFactory::Register(const TkrBlockSignature& aSignature,
                                              const TkrFileHeaderAccessFactoryClass* aClass) {
    HeaderFormatRegistry& registry = HeaderFormatRegistry::Instance();
    std::lock_guard guard(registry.Lock);
    const uint32_t key = SignatureKey(aSignature);
    auto& entries = registry.Entries;
    const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                     [](const auto& aEntry, uint32_t aKey) { return aEntry.first < aKey; });
    if (it != entries.end() && it->first == key)
        throw os::EStringListError(u"String list does not allow duplicates");
    entries.insert(it, {key, aClass});
}

void TkrBaseFileHeaderAccessFactory::UnRegister(const TkrFileHeaderAccessFactoryClass* aClass) {
    HeaderFormatRegistry& registry = HeaderFormatRegistry::Instance();
    std::lock_guard guard(registry.Lock);
    std::erase_if(registry.Entries, [aClass](const auto& aEntry) { return aEntry.second == aClass; });
}

std::unique_ptr<TkrBaseFileHeaderAccessFactory> TkrBaseFileHeaderAccessFactory::CreateFactory(
    const TkrBlockSignature& aSignature, void* aHeaderBlock, TkrBaseFile* aFile) {
    TkrBlockSignature signature = aSignature;
    if (IsZeroSignature(signature)) std::memcpy(signature.Chars, aHeaderBlock, sizeof(signature.Chars));
    const TkrFileHeaderAccessFactoryClass* cls = HeaderFormatRegistry::Instance().Find(signature);
    if (cls == nullptr)
        throw EkrFileHeaderAccessException(
            DBIERR_UNKNOWNFILE, u"\"%s\" is not a KorvidDB formatted file, or its file header is corrupt",
            {aFile->FileName()});
    // The format's constructor sees the caller's signature: zero when an existing header is read.
    return cls->Create(aSignature, aHeaderBlock, aFile);
}

void TkrBaseFileHeaderAccessFactory::CheckValid(const TkrBlockSignature& aSignature,
                                                TkrDataDictionary* aDictionary, bool aForBuild) {
    const TkrFileHeaderAccessFactoryClass* cls = HeaderFormatRegistry::Instance().Find(aSignature);
    if (cls == nullptr) throw EkrFileHeaderAccessException(DBIERR_KR_UNSUPHEADER);
    cls->CheckDictionary(aDictionary, aForBuild);
}

int32_t TkrBaseFileHeaderAccessFactory::GetAdditionalReservedSpace(const TkrBlockSignature& aSignature) {
    const TkrFileHeaderAccessFactoryClass* cls = HeaderFormatRegistry::Instance().Find(aSignature);
    if (cls == nullptr) throw EkrFileHeaderAccessException(DBIERR_KR_UNSUPHEADER);
    return cls->GetAdditionalReservedSpace();
}

}  // namespace kr
