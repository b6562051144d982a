#pragma once
// The transaction manager of a folder. It keeps the engine-wide log sequence number of the buffer
// manager above every LSN already written into the folder's table files, through "krTrans.cfg" in the
// folder: exactly 8 bytes, the next LSN, unsigned 64-bit little endian. A table file's LSN is the 64-bit
// little-endian value at byte offset 8 of its main file.
//
// The number taken at open is always the larger of the file's number and 1 + the largest LSN of the
// folder's table files, so a file left behind by a crash (or a stale or damaged one) can never make the
// folder hand out an LSN it has used before. The file is rewritten at open (with the raised number) and
// at close. A folder whose file cannot be opened for writing becomes read-only; an in-memory folder has
// no file and raises the LSN to at least 1.
//
// The file is held open and locked for the folder's life, by the process: a second process on the folder
// finds it locked and gets the folder read-only, while further engines of the same process share the hold
// (the file, its lock and the folder's journal file) until the last of them lets it go.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace kr {

class TkrServerFolder;
class TkrBufferManager;
class TkrBaseJournalEngine;
class TkrJournalFileSlot;
class TkrJournalLog;
struct TkrFolderHold;

// The file's name.
inline constexpr std::u16string_view krTransConfigFileName = u"krTrans.cfg";

class TkrServerTransactionMgr {
  public:
    // Binds to the folder's engine's buffer manager and loads the LSN.
    explicit TkrServerTransactionMgr(TkrServerFolder* aFolder);
    // Writes the next LSN and closes the file.
    ~TkrServerTransactionMgr();
    TkrServerTransactionMgr(const TkrServerTransactionMgr&) = delete;
    TkrServerTransactionMgr& operator=(const TkrServerTransactionMgr&) = delete;

    // The LSN at offset 8 of one file (0 when it cannot be read).
    static uint64_t stmTableFileLSN(const std::filesystem::path& aFile);
    // 1 + the largest LSN of the folder's table files (1 without any).
    uint64_t stmScanTableFiles() const;
    // The number the file holds, or 0 when it is missing or not exactly 8 bytes.
    uint64_t stmReadConfigFile() const;
    // The journal of a fail-safe commit of the engine's journal class; none in an in-memory or read-only
    // folder or without a configured class. It writes into the folder's journal file
    // ("<folder>/krJournal.<journal extension>", kept open from one commit to the next) when no other
    // commit is using that, else into a file of its own named for aNumber ("<folder>/<number>.<journal
    // extension>").
    std::unique_ptr<TkrBaseJournalEngine> stmCreateJournalEngine(uint32_t aNumber);
    // True when another engine of this process held the folder already: this one shares its hold (the
    // file, its lock and the journal file), and the folder's journals were checked when it was taken.
    bool stmSharesHold() const noexcept { return stmHoldShared; }

  private:
    void stmLoad();
    void stmSave(bool aClose);

    TkrServerFolder* stmFolder;
    TkrBufferManager* stmBufferManager;
    std::filesystem::path stmConfigPath;
    // The process's hold of the folder (the file open read-write and locked) in a writable folder.
    TkrFolderHold* stmHold = nullptr;
    bool stmHoldShared = false;
    // The hold's journal log and journal file, known here once made: each is written once (under the
    // holds' lock) before its flag is set, so that a commit takes no process-wide lock to find them.
    std::shared_ptr<TkrJournalLog> stmJournalLog;
    std::shared_ptr<TkrJournalFileSlot> stmJournalSlot;
    std::atomic<bool> stmJournalLogKnown{false};
    std::atomic<bool> stmJournalSlotKnown{false};
};

}  // namespace kr
