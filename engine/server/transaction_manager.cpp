#include "engine/server/transaction_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/server/server_engine.h"
#include "engine/server/server_folder.h"
#include "engine/storage/block_cache.h"
#include "engine/storage/file_helpers.h"
#include "engine/storage/journal.h"
#include "platform/file.h"
#include "platform/string_list.h"
#include "platform/text.h"

namespace kr {

namespace {

uint64_t GetU64(const uint8_t* aBytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | aBytes[i];
    return value;
}

void PutU64(uint8_t* aBytes, uint64_t aValue) {
    for (int i = 0; i < 8; ++i) aBytes[i] = static_cast<uint8_t>(aValue >> (8 * i));
}

bool ReadExactly(int aFd, uint8_t* aBuffer, size_t aCount, off_t aOffset) {
    size_t done = 0;
    while (done < aCount) {
        const ssize_t n = ::pread(aFd, aBuffer + done, aCount - done, aOffset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// An exclusive lock of the whole file, shared with no other open of it (in this process or another).
bool LockExclusive(int aFd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(aFd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

// The hold of one folder by this process: the open, locked "krTrans.cfg" and the folder's journal file,
// shared by the engines of the process that open the folder (the engine serving the clients and the
// internal engine of the system tables may both open the system folder), so that they do not refuse each
// other as they refuse another process.
struct TkrFolderHold {
    dev_t fhDevice = 0;
    ino_t fhInode = 0;
    int fhFile = -1;
    int fhUsers = 0;
    std::mutex fhSaveLock;  // the read and write of the number
    std::shared_ptr<TkrJournalFileSlot> fhJournalSlot;
    std::shared_ptr<TkrJournalLog> fhJournalLog;
};

namespace {

std::mutex gFolderHoldsLock;
std::vector<TkrFolderHold*> gFolderHolds;

// The hold this process has of the folder whose "krTrans.cfg" aFd (just opened) is, with one more user;
// else a new one when aFd can be locked; else nullptr. aFd is kept by a new hold and closed otherwise.
TkrFolderHold* TakeFolderHold(int aFd, bool& aShared) {
    aShared = false;
    struct stat info {};
    if (::fstat(aFd, &info) != 0) {
        ::close(aFd);
        return nullptr;
    }
    std::lock_guard guard(gFolderHoldsLock);
    for (TkrFolderHold* hold : gFolderHolds)
        if (hold->fhDevice == info.st_dev && hold->fhInode == info.st_ino) {
            ::close(aFd);
            ++hold->fhUsers;
            aShared = true;
            return hold;
        }
    if (!LockExclusive(aFd)) {
        ::close(aFd);
        return nullptr;
    }
    auto hold = std::make_unique<TkrFolderHold>();
    hold->fhDevice = info.st_dev;
    hold->fhInode = info.st_ino;
    hold->fhFile = aFd;
    hold->fhUsers = 1;
    gFolderHolds.push_back(hold.get());
    return hold.release();
}

void GiveBackFolderHold(TkrFolderHold* aHold) {
    {
        std::lock_guard guard(gFolderHoldsLock);
        if (--aHold->fhUsers > 0) return;
        std::erase(gFolderHolds, aHold);
    }
    ::close(aHold->fhFile);
    delete aHold;
}

}  // namespace

TkrServerTransactionMgr::TkrServerTransactionMgr(TkrServerFolder* aFolder)
    : stmFolder(aFolder), stmBufferManager(aFolder->ServerEngine()->BufferManager()) {
    if (!stmFolder->InMemOnly())
        stmConfigPath = stmFolder->sfTableFile(u"krTrans", u"cfg").parent_path() / "krTrans.cfg";
    stmLoad();
}

TkrServerTransactionMgr::~TkrServerTransactionMgr() { stmSave(true); }

uint64_t TkrServerTransactionMgr::stmTableFileLSN(const std::filesystem::path& aFile) {
    const int fd = ::open(aFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint8_t bytes[8];
    const bool read = ReadExactly(fd, bytes, sizeof bytes, 8);
    ::close(fd);
    return read ? GetU64(bytes) : 0;
}

uint64_t TkrServerTransactionMgr::stmScanTableFiles() const {
    if (stmFolder->InMemOnly()) return 1;
    uint64_t highest = 0;
    const std::u16string ext = u"." + stmFolder->ServerEngine()->TableExtension();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(stmConfigPath.parent_path(), error)) {
        std::error_code typeError;
        if (!entry.is_regular_file(typeError)) continue;
        const std::u16string fileExt = os::Utf8ToUtf16(entry.path().extension().string());
        if (os::CaseFoldCompare(fileExt, ext) != 0) continue;
        highest = std::max(highest, stmTableFileLSN(entry.path()));
    }
    return highest + 1;
}

uint64_t TkrServerTransactionMgr::stmReadConfigFile() const {
    if (stmFolder->InMemOnly()) return 0;
    const int fd = stmHold != nullptr ? stmHold->fhFile : ::open(stmConfigPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat info {};
    uint8_t bytes[8];
    const bool valid =
        ::fstat(fd, &info) == 0 && info.st_size == 8 && ReadExactly(fd, bytes, sizeof bytes, 0);
    if (stmHold == nullptr) ::close(fd);
    return valid ? GetU64(bytes) : 0;
}

void TkrServerTransactionMgr::stmLoad() {
    if (stmFolder->InMemOnly()) {
        stmBufferManager->SetNextLSN(1);
        return;
    }
    if (!stmFolder->ReadOnly()) {
        const int fd = ::open(stmConfigPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_DSYNC, 0644);
        stmHold = fd >= 0 ? TakeFolderHold(fd, stmHoldShared) : nullptr;
        // Another process holds the folder, or it cannot be written: read-only.
        if (stmHold == nullptr) stmFolder->SetReadOnly();
    }
    // Never below what the file says nor below what any table file already carries.
    const uint64_t value = std::max(stmReadConfigFile(), stmScanTableFiles());
    stmBufferManager->SetNextLSN(static_cast<TkrLSN>(std::min<uint64_t>(value, INT64_MAX)));
    stmSave(false);
}

void TkrServerTransactionMgr::stmSave(bool aClose) {
    if (stmHold != nullptr && !stmFolder->ReadOnly()) {
        std::lock_guard guard(stmHold->fhSaveLock);
        try {
            // The number the next transaction would take; never below the file's own.
            const uint64_t next = std::max<uint64_t>(
                static_cast<uint64_t>(stmBufferManager->CurrentLSN()) + 1, stmReadConfigFile());
            uint8_t bytes[8];
            PutU64(bytes, next);
            if (::pwrite(stmHold->fhFile, bytes, sizeof bytes, 0) == 8) {
                if (::ftruncate(stmHold->fhFile, 8) != 0) {
                    // A longer file is invalid and is rescanned at the next open: nothing is lost.
                }
            }
        } catch (...) {
            // A failed write is ignored: the next open takes the larger of the file and the scan.
        }
    }
    if (aClose && stmHold != nullptr) GiveBackFolderHold(std::exchange(stmHold, nullptr));
}

std::unique_ptr<TkrBaseJournalEngine> TkrServerTransactionMgr::stmCreateJournalEngine(uint32_t aNumber) {
    if (stmFolder->InMemOnly() || stmFolder->ReadOnly()) return nullptr;
    krRegisterJournalClasses();
    const TkrJournalEngineClass* journalClass =
        krFindJournalClass(stmFolder->ServerEngine()->JournalEngineClass());
    if (journalClass == nullptr) return nullptr;
    // One journal file of the folder for all the engines of the process that hold it: a log of their
    // commits for journals with after-images, else a file lent to one commit at a time.
    if (stmHold != nullptr && journalClass->Kind != krJournalKindRollback) {
        if (!stmJournalLogKnown.load(std::memory_order_acquire)) {
            std::lock_guard guard(gFolderHoldsLock);
            // A class of another kind configured later uses the lent file: the log stays the held files'.
            if (!stmHold->fhJournalLog) {
                const std::filesystem::path folder = os::PathFromText(stmFolder->Path());
                stmHold->fhJournalLog = std::make_shared<TkrJournalLog>(
                    os::Utf8ToUtf16((folder / os::PathFromText(krFileNameWithExt(u"krJournalLog",
                                                                                 krDefaultJournalExtension)))
                                        .string()),
                    journalClass->Kind);
            }
            if (!stmJournalLogKnown.load(std::memory_order_relaxed)) {
                stmJournalLog = stmHold->fhJournalLog;
                stmJournalLogKnown.store(true, std::memory_order_release);
            }
        }
        std::unique_ptr<TkrBaseJournalEngine> journal = journalClass->Create(stmJournalLog->FileName());
        if (auto* ours = dynamic_cast<Tkr1xJournalEngine*>(journal.get());
            ours != nullptr && ours->UseLog(stmJournalLog))
            return journal;
    }
    const std::filesystem::path folder = os::PathFromText(stmFolder->Path());
    if (stmHold != nullptr) {
        if (!stmJournalSlotKnown.load(std::memory_order_acquire)) {
            std::lock_guard guard(gFolderHoldsLock);
            if (!stmHold->fhJournalSlot)
                stmHold->fhJournalSlot = std::make_shared<TkrJournalFileSlot>(os::Utf8ToUtf16(
                    (folder / os::PathFromText(krFileNameWithExt(u"krJournal", krDefaultJournalExtension)))
                        .string()));
            if (!stmJournalSlotKnown.load(std::memory_order_relaxed)) {
                stmJournalSlot = stmHold->fhJournalSlot;
                stmJournalSlotKnown.store(true, std::memory_order_release);
            }
        }
        std::unique_ptr<TkrBaseJournalEngine> journal = journalClass->Create(stmJournalSlot->FileName());
        if (auto* ours = dynamic_cast<Tkr1xJournalEngine*>(journal.get());
            ours != nullptr && ours->UseFileSlot(stmJournalSlot))
            return journal;
    }
    return journalClass->Create(os::Utf8ToUtf16(krJournalFileName(folder, aNumber).string()));
}

}  // namespace kr
