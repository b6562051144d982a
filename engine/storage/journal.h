#pragma once
// The journal of fail-safe commits. Before a commit writes its blocks to the table files, the journal
// engine writes the images of every block the flush will write into a journal file, makes it durable
// and marks it complete; if the process stops while the table files are written, the recovery check
// finds the complete journal when the folder is opened next and brings every table file of the commit
// to one state: the state after the commit (a commit journal: after-images) or before it (a rollback
// journal: before-images).
//
// Journal file, little-endian: a 12-byte header ("KRJH", complete flag 0, 0xFFFFFFFF or 0xFFFFFFFE, journal
// kind 0 both images, 1 after-images only, 2 before-images only), then records: 268 bytes ("KRJR", block
// number, block size code, image kind 255 before / 0 after, two zero bytes, the table file's name as a
// length byte and up to 255 bytes in the ANSI code page), then the block image exactly as the table file
// stores it (enciphered for every block but block 0 when the file has an encryption engine). A journal with
// the flag 0xFFFFFFFE (the form written now) ends with a 268-byte trailer: "KRJT", the record count, the
// records' bytes (64 bits), a CRC-32C of them, zeros. The flag 0xFFFFFFFF marks the earlier form, whose
// records were durable before the flag: it has no trailer and still replays.
//
// A journal keeps only table files of its own folder, by base name; a name that does not fit a record
// is refused, never cut. Replay treats the journal as untrusted: it checks the whole journal before it
// writes anything, writes only into existing table files of the folder being checked (matched by base
// name, a table signature and the record's block size), never creates a file, flushes every file it
// wrote before the journal is deleted, and makes the deletion durable.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/foundation/objects.h"
#include "engine/foundation/platform_hooks.h"
#include "engine/storage/buffer_manager_file.h"
#include "engine/storage/storage_transaction.h"
#include "platform/stream.h"

namespace kr {

KR_DECLARE_EXCEPTION(Ekr1xJournalEngineException, EkrBaseJournalEngineException);

// Journal kinds (header offset 8) and image kinds (record offset 9).
inline constexpr int32_t krJournalKindBoth = 0;
inline constexpr int32_t krJournalKindCommit = 1;
inline constexpr int32_t krJournalKindRollback = 2;
inline constexpr uint8_t krJournalBeforeImage = 255;
inline constexpr uint8_t krJournalAfterImage = 0;
inline constexpr char krJournalSignature[4] = {'K', 'R', 'J', 'H'};  // the first bytes of a journal file
inline constexpr uint32_t krJournalHeaderSize = 12;
inline constexpr uint32_t krJournalRecordHeaderSize = 268;
// The complete flag of a journal whose records were flushed before the flag was written (the form that
// every engine version writes before the checked form and replays).
inline constexpr uint32_t krJournalComplete = 0xFFFFFFFF;
// The complete flag of a checked journal: its records end with a trailer record that counts them and
// carries a CRC-32C of their bytes, and records, trailer and flag are made durable by one flush. A power
// cut may leave the flag without whole records: such a journal fails its trailer check and counts as
// incomplete (no table file is written before the flush returns). Engines that know only the form above
// refuse it (9992) and leave it for an engine that knows it.
inline constexpr uint32_t krJournalCompleteChecked = 0xFFFFFFFE;
inline constexpr char krJournalTrailerSignature[4] = {'K', 'R', 'J', 'T'};
// The complete flag of a journal log, which holds the commits of a folder one after another and is never
// marked incomplete again (see TkrJournalLog).
inline constexpr uint32_t krJournalCompleteLog = 0xFFFFFFFD;
// The complete flag of a journal log that may hold change records (below); engines that know only the
// flag above refuse it (9992) instead of reading a change record as the end of the log.
inline constexpr uint32_t krJournalCompleteLogChanges = 0xFFFFFFFC;
// A log's after-image of a block may be a change record: "KRJD" and the rest of a block record's header,
// then the payload's bytes (32 bits) and runs of (offset, length, bytes) (32 bits each): the block's
// image is the base image with the runs written over it. The base is the image of the latest earlier
// record of the same table file name and block in the log: a whole image whose header byte 10 is
// krJournalImageIsBase, or a change record. A whole image without the mark leaves no base.
inline constexpr char krJournalChangeSignature[4] = {'K', 'R', 'J', 'D'};
inline constexpr uint8_t krJournalImageIsBase = 1;
// The log's generation record at offset 12: "KRJG", the generation (64 bits), a CRC-32C of these 12 bytes.
inline constexpr char krJournalGenerationSignature[4] = {'K', 'R', 'J', 'G'};
// Records of a log: the trailer that closes one commit's records ("KRJC": their count, their bytes (64
// bits), a CRC-32C of them, the log's generation (64 bits)); the release of a table file ("KRJB", its
// name at 12 as in a block record): earlier records of the file are not replayed; the void of a commit
// whose flush failed before any table file was written ("KRJX", the offset of its first record, 64 bits).
inline constexpr char krJournalGroupSignature[4] = {'K', 'R', 'J', 'C'};
inline constexpr char krJournalReleaseSignature[4] = {'K', 'R', 'J', 'B'};
inline constexpr char krJournalVoidSignature[4] = {'K', 'R', 'J', 'X'};
// Where a log's first commit starts.
inline constexpr int64_t krJournalLogStart = krJournalHeaderSize + krJournalRecordHeaderSize;
inline constexpr size_t krJournalNameMax = 255;
// The extension of journal files when the server engine sets none.
inline constexpr std::u16string_view krDefaultJournalExtension = u"n$2";

class TkrBasePosixFile;
class TkrJournalLogFlusher;

// Bytes that grow without being zeroed first: the journal's records are written over in full (the
// images), so zeroing them on the way would only double the bytes a commit touches.
using TkrJournalBytes = os::ByteBuffer;

// One journal file that a folder keeps open for its fail-safe commits, one commit after another, so that
// a commit neither creates nor deletes a file, nor flushes the folder for either. Between two commits
// the file holds an incomplete journal (complete flag 0, durable), which the recovery check deletes like
// any other incomplete journal. Lent to one commit at a time; a journal kept for recovery retires it.
//
// A commit through the slot flushes three times, each write waiting for the flush before it:
//   1. the records with their trailer, over the previous ones, the file cut to their end, and the checked
//      complete flag: a crash before the flush returns finds an incomplete journal (no flag, or records
//      that fail the trailer's check) and untouched table files; after it the check replays the records,
//      so the table files may be written;
//   2. the table files;
//   3. the flag back to 0: before it is durable no later write may reach a table file, or a crash would
//      replay this commit over it; the next commit through the slot writes records only after it.
// A journal of a file of its own flushes at 1 (with its folder, the name being new), 2 and at the
// deletion (its folder).
class TkrJournalFileSlot {
  public:
    explicit TkrJournalFileSlot(std::u16string_view aFileName);
    // Closes and deletes the idle file (an incomplete journal: the deletion need not be durable).
    ~TkrJournalFileSlot();
    TkrJournalFileSlot(const TkrJournalFileSlot&) = delete;
    TkrJournalFileSlot& operator=(const TkrJournalFileSlot&) = delete;

    const std::u16string& FileName() const noexcept { return jfsFileName; }
    // Lends the slot: aFile receives the file kept open since an earlier commit (nullptr before the
    // first). False while another commit has the slot or after it was retired.
    bool Lend(std::unique_ptr<TkrBasePosixFile>& aFile);
    // Ends the loan; aFile (nullptr when none was opened) holds no complete journal.
    void Return(std::unique_ptr<TkrBasePosixFile> aFile);
    // Ends the loan for good: the file holds a complete journal that stays for the recovery check.
    void Retire();
    bool Retired();

  private:
    std::mutex jfsLock;
    const std::u16string jfsFileName;
    std::unique_ptr<TkrBasePosixFile> jfsFile;
    bool jfsLent = false;
    bool jfsRetired = false;
};

// The journal log of a folder: the commits of every session of the folder's engines, appended one
// after another, each closed by a trailer with its checksum and the log's generation. A commit is durable
// after one flush of the log, shared by every commit that finished its records meanwhile (group commit);
// its table files are written then (all but block 0, which every commit changes: its newest image waits
// in the cache, see TkrBaseFile::WriteDeferredHeader) but flushed only at a checkpoint, which writes those
// headers, flushes every table file the log holds commits of and starts a new generation over the old
// records (a trailer of another generation ends the log). After a crash the recovery check replays the
// after-images of every whole commit in order, up to the first that a power cut left torn; a torn commit was
// never acknowledged and wrote no table file. A table file written by anything else, or closed, is first
// flushed and released: the log records that its earlier records are not to be replayed. Journals of both
// images and commit journals use a log; rollback journals keep their journal form (only before-images cannot
// replay a commit). The checkpoint's long part, the flush of the held table files, runs on a thread of the
// log's own, so that no commit waits for it, not even the next one of the session whose commit made it due;
// so does cutting a file that a large commit grew back to its usual size, once the log is idle.
class TkrJournalLog final : public TkrFileJournalLog, public std::enable_shared_from_this<TkrJournalLog> {
  public:
    TkrJournalLog(std::u16string_view aFileName, int32_t aKind);
    // Flushes and releases nothing: the files keep the log alive until they are released. Deletes the
    // file when it holds no commit that a replay would write.
    ~TkrJournalLog();
    TkrJournalLog(const TkrJournalLog&) = delete;
    TkrJournalLog& operator=(const TkrJournalLog&) = delete;

    const std::u16string& FileName() const noexcept { return jlFileName; }
    // The folder of the log's file, absolute.
    const std::filesystem::path& Folder() const noexcept { return jlFolder; }
    int32_t Kind() const noexcept { return jlKind; }

    // One commit appends at a time: BeginAppend waits for the log, creates its file at the first use and
    // answers it with the offset of the commit's first record; EndAppend (the records and trailer written
    // up to aEnd) makes the commit one in flight and the log hold the files aFiles (with their record
    // names); AbandonAppend gives the log back without a commit. The appending commit builds its records
    // in the log's buffer (aBuffer, empty, swapped in by BeginAppend), which EndAppend and AbandonAppend
    // take back for the next commit, so that a commit allocates none of its own.
    // aEntered: the commit passed WaitForRoom, and stops counting as entering once it holds the log.
    TkrBasePosixFile* BeginAppend(int64_t& aOffset, uint64_t& aGeneration, TkrJournalBytes& aBuffer,
                                  bool aEntered = false);
    // A commit that writes its last records (from aUnwrittenFrom to aEnd) after EndAppend, outside the
    // buffer manager's lock, passes aUnwrittenFrom and keeps its buffer until EndWrite: no flush makes
    // anything from there on durable before EndWrite. After a failed write (aWritten false) the log gives
    // the commit's place back when nothing was appended behind it (answers true: the commit is no longer
    // in flight), else it retires.
    void EndAppend(int64_t aEnd, const std::vector<std::pair<TkrBaseFile*, std::string>>& aFiles,
                   TkrJournalBytes& aBuffer, int64_t aUnwrittenFrom = -1);
    bool EndWrite(int64_t aFrom, int64_t aEnd, TkrJournalBytes& aBuffer, bool aWritten) noexcept;
    void AbandonAppend(TkrJournalBytes& aBuffer) noexcept;
    // Returns once the log is durable up to aEnd: a flush covers what was written before it began. With
    // no flush under way the caller flushes; else it waits for that flush, and when that one does not cover
    // aEnd the first such waiter runs the next as soon as it ends. A commit returns when the flush that
    // covers it ends, never flushing again for the commits behind it. A flush covers nothing from the first
    // commit whose last records are still being written (EndWrite): the commits behind it wait for that
    // write, so that a power cut never keeps a reported commit behind a hole, where the replay ends.
    void WaitDurable(int64_t aEnd);
    // The commit in flight wrote its table files (or failed for good). Once the log is large, the log's
    // thread flushes the held table files while commits go on, again until little was appended since; the
    // checkpoint proper then runs when no commit is in flight.
    void EndCommit() noexcept;
    // Returns once the log's thread neither flushes the held table files nor is about to (for a caller
    // that then looks at the files or lets go of what a flush may reach).
    void WaitForTableFlushes();
    // A commit in flight whose table files were never written: a void record makes sure the replay skips
    // it (durably).
    void VoidCommit(int64_t aOffset);
    // Waits before a commit (outside the buffer manager's lock) while a checkpoint holds the log, and
    // while the log is very large, until a checkpoint has emptied it. The commit then counts as entering:
    // no checkpoint begins until it begins to append (BeginAppend with aEntered), or LeaveUnappended when
    // it never does.
    void WaitForRoom();
    void LeaveUnappended() noexcept;
    // A failure left the log's state unknown: nothing more is appended and the file stays for recovery.
    void Retire() noexcept;
    // Flushes every held table file and starts a new generation; waits for the commits in flight.
    void Checkpoint();

    // Makes the file durable with every commit the log holds of it (their batches waited for, block 0's
    // deferred write done) and then appends the record that ends their replay. A commit of the file that
    // another session appended meanwhile makes the release begin again (new commits wait meanwhile); one
    // appended after the record keeps the file held, since the replay writes it after the record.
    void ReleaseFile(TkrBaseFile* aFile) override;
    void ForgetFile(TkrBaseFile* aFile) noexcept override;

    // The size of records after which a log is checkpointed (32 MB; tests make it small); a commit waits
    // for a checkpoint beyond four times as much.
    static void SetCheckpointBytes(int64_t aBytes) noexcept;
    // The record name of a file the log holds; false for another file.
    bool NameOf(TkrBaseFile* aFile, std::string& aName);
    // For tests: the end of the last whole commit, and the files held.
    int64_t End();
    size_t FilesHeld();
    // The images that the appending commit may write change records against, by record name and block
    // number: the log's latest record of each, as the replay rebuilds it. Only the appending commit uses
    // them; whatever ends a commit's records other than a whole commit forgets them all.
    std::map<std::pair<std::string, uint32_t>, std::vector<uint8_t>>& AppendBases() noexcept {
        return jlBases;
    }

  private:
    void CreateFile();
    // Sets aBusy and runs aSync without the lock; a failure retires the log and is passed on.
    template <class Sync>
    void SyncUnlocked(std::unique_lock<std::mutex>& aLock, bool& aBusy, Sync&& aSync);
    // Makes the log durable up to the end of its written commits (lets go of the lock meanwhile); a
    // failure retires the log.
    void FlushLocked(std::unique_lock<std::mutex>& aLock);
    // Where the first commit appended but not yet written starts, else the end (under the lock).
    int64_t WrittenEnd() const noexcept;
    // Flushes the held table files while commits go on (the checkpoint's first part).
    void PreFlushLocked(std::unique_lock<std::mutex>& aLock);
    // Whether the log is large enough for a checkpoint, and whether its held table files were flushed
    // lately enough for the checkpoint proper (under the lock).
    bool CheckpointDue() const noexcept;
    bool FlushedLately() const noexcept;
    // The log's thread: flushes the held table files whenever a checkpoint wants it, until it is stopped.
    // It holds no reference to the log: the files it flushes keep the log (none leaves during the flush).
    friend class TkrJournalLogFlusher;
    void RunFlusher();
    void StopFlusher() noexcept;
    // The log's thread cuts a grown file back to jlCutTo once the log has gone without commits for a second,
    // a piece at a time; a commit that comes meanwhile waits for one piece at most.
    void CutWhenIdleLocked(std::unique_lock<std::mutex>& aLock);
    // Flushes the held table files and starts a new generation, with no commit in flight or appending;
    // false (nothing done) when a commit is entering, or when commits went on while it took the whole lock
    // of the files' caches, under which it writes their deferred headers before it lets go of them, or when
    // a write pass of a file that is not the log's held the file there (it gives way to that pass, which may
    // want a shard of those caches; the caller tries again).
    bool CheckpointLocked(std::unique_lock<std::mutex>& aLock);
    void WriteGeneration(uint64_t aGeneration);
    // Appends one small commit of a single record; answers its end. With aDue, which is asked under the
    // lock once the record holds the log for its append, the record goes only where aDue answers true;
    // else nothing is appended and -1 is answered.
    int64_t AppendSingle(const uint8_t* aRecord, const std::function<bool()>& aDue = nullptr);
    // Sets jlRoomEnd from the state (under the lock): jlEnd, or the largest value while a checkpoint holds
    // the log or a release holds new commits back (see ReleaseFile).
    void PublishRoomEnd() noexcept;
    // The caches of the held files, each once, in the order their whole locks are taken (under the lock).
    std::vector<TkrBufferManager*> CachesOfFiles() const;
    // Takes the appending commit's buffer back (under the lock); a large one is let go.
    void KeepBuffer(TkrJournalBytes& aBuffer) noexcept;
    void ThrowRetired() const;
    // A failure left the log's state unknown (under the lock): retired, the engine suspended.
    void FailLocked() noexcept;
    // Wakes the commits that wait for a flush's end without the lock.
    void WakeFlushWaiters() noexcept;

    std::mutex jlLock;
    std::condition_variable jlChanged;
    // Only a flush's end (or the log's retirement) wakes the commit waiting to start the next flush
    // (jlNextFlusher); the other commits waiting to be durable wait for jlFlushEnds to change.
    std::condition_variable jlDurableChanged;
    std::atomic<uint32_t> jlFlushEnds{0};                   // counts the ends of flushes and the retirement
    std::atomic<int64_t> jlDurableSeen{krJournalLogStart};  // jlDurable, for a waiter without the lock
    bool jlNextFlusher = false;
    int64_t jlFlushTarget = krJournalLogStart;  // what the flush under way (or the last) makes durable
    const std::u16string jlFileName;
    const std::filesystem::path jlFolder;
    const int32_t jlKind;
    std::unique_ptr<TkrBasePosixFile> jlFile;
    uint64_t jlGeneration = 0;
    int64_t jlEnd = krJournalLogStart;      // end of the last whole commit
    int64_t jlDurable = krJournalLogStart;  // durable up to here
    int64_t jlAllocated = 0;                // the file's size
    int64_t jlCutTo = 0;                    // the size a checkpoint left for the log's thread to cut to
    uint64_t jlAppends = 0;                 // counts the requests to append (BeginAppend)
    std::vector<int64_t> jlUnwritten;       // where the appended commits still being written start
    // jlEnd, or the largest value while a checkpoint holds the log: read without the lock by WaitForRoom.
    std::atomic<int64_t> jlRoomEnd{krJournalLogStart};
    int32_t jlInFlight = 0;
    std::atomic<int32_t> jlEntering{0};  // commits past WaitForRoom that have not begun to append
    bool jlAppending = false;
    bool jlFlushing = false;
    int64_t jlPreFlushedAt = krJournalLogStart;  // jlEnd when the last flush of the held files began
    bool jlCheckpointing = false;
    bool jlPreFlushing = false;  // the held files are being flushed; none of them may leave meanwhile
    bool jlRetired = false;
    bool jlForgotFile = false;  // a file went unflushed: no checkpoint may drop its records
    bool jlStopFlusher = false;
    // Releases that found a commit of their file appended while they made it durable: until they have
    // appended their record, new commits wait in WaitForRoom, so that a busy file is let go of at last.
    int32_t jlReleasesWaiting = 0;
    // A held file: its record name and the commits appended for it (a release lets go of the file only when
    // none came in while it made the file durable, see ReleaseFile).
    struct HeldFile {
        std::string Name;
        uint64_t Commits = 0;
    };
    std::map<TkrBaseFile*, HeldFile> jlFiles;
    TkrJournalBytes jlBuffer;  // lent to the appending commit
    // See AppendBases.
    std::map<std::pair<std::string, uint32_t>, std::vector<uint8_t>> jlBases;
    // Wakes the log's thread: the held files want a flush, or the thread is to end.
    std::condition_variable jlFlusherWake;
    TkrOwned<TkrJournalLogFlusher> jlFlusher;  // made when a checkpoint first wants the files flushed
};

class Tkr1xJournalEngine : public TkrBaseJournalEngine {
  public:
    explicit Tkr1xJournalEngine(std::u16string_view aFileName);
    // Closes the journal file and deletes it unless it is kept for recovery; the deletion of a complete
    // journal is made durable (a failure suspends the engine).
    ~Tkr1xJournalEngine() override;

    // The kind of journal this class writes (both images here).
    virtual int32_t JournalKind() const { return krJournalKindBoth; }

    // Writes this commit's journal into the slot's file instead of a file of its own (the journal takes
    // the slot's file name); false when the slot is not free, and the journal keeps its own file.
    bool UseFileSlot(std::shared_ptr<TkrJournalFileSlot> aSlot);
    // Appends this commit to the folder's log instead (the journal takes the log's file name); false for
    // a kind without after-images.
    bool UseLog(std::shared_ptr<TkrJournalLog> aLog);
    bool DefersTableFlush() const noexcept override { return jeLog != nullptr; }
    // Writes the records that FinalizeJournal left for after the buffer manager's lock (a log's commit).
    void WriteFinished() override;
    // Every kind with after-images reads and checks the copies.
    bool ChecksCopies() const noexcept override { return JournalKind() != krJournalKindRollback; }
    // Every kind with after-images replays a finished commit.
    bool ReplaysCommit() const noexcept override { return JournalKind() != krJournalKindRollback; }
    void MakeDurable() override;
    void WaitForRoom() override;
    void LeaveRoom() noexcept override;

    // Creates the file anew (read-write, exclusive), or takes the slot's file, and writes the header with
    // the complete flag 0. Nothing is flushed yet: no table file is touched before FinalizeJournal has
    // made the records, the flag and the file's name durable.
    void PrepareJournal() override;
    // Appends the records of one block the commit will write: its before-image unless the kind keeps
    // only after-images or the block is new, its after-image unless the kind keeps only before-images.
    // A block whose copy was discarded is not written by the flush and gets no record. Refused: a table
    // file outside the journal's folder, a name that does not fit a record.
    void AddBlock(TkrBaseTransaction* aTransaction, TkrReadOnlyBlock* aBlock) override;
    // Appends the trailer, sets the checked complete flag and makes records, trailer and flag durable with
    // one flush (with the file's name when the file was created). A reused file is first cut to this
    // journal's records and trailer.
    void FinalizeJournal() override;
    // Deletes the journal after every file was flushed and makes the deletion durable; a slot's file is
    // instead marked incomplete, durably, and goes back to the slot.
    void EndJournal() override;

    // Recovers every journal file (aPath/*.<aExtension>) of the folder aPath, as a journal class of kind
    // aClassKind would: incomplete journals are deleted, complete ones replayed and deleted, files that
    // are no journal are left in place. The platform's journal callback, when installed, is told about
    // each journal; without one nothing is asked. A missing folder raises 10018; a failed replay is
    // passed on (after the callback was told, jsTrash).
    static void Check(std::u16string_view aAlias, const std::filesystem::path& aPath,
                      int32_t aClassKind = krJournalKindBoth,
                      std::u16string_view aExtension = krDefaultJournalExtension);
    // Replays one journal file of the folder aFolder: after-images when aApply, else before-images.
    // The journal is read whole and checked before any table file is written.
    static void ReplayJournal(const std::filesystem::path& aJournalName, const std::filesystem::path& aFolder,
                              bool aApply);

  protected:
    // Writes the header with the given complete flag at the start of the file.
    void WriteJournalHeader(uint32_t aComplete);
    // Appends one record (buffered): the before-image or the after-image of aBlock.
    void WriteJournalRecord(TkrReadOnlyBlock* aBlock, TkrBaseTransaction* aTransaction, TkrBlockSize aSize,
                            bool aBeforeImage);

    std::unique_ptr<TkrBasePosixFile> jeJournalFile;

  private:
    // The record name of a table file (checked once per file).
    const std::string& RecordNameOf(TkrBaseFile* aFile);
    // The journal's folder, absolute: the log's when it goes to one, else worked out on first use.
    const std::filesystem::path& Folder();
    void WriteBuffered();
    void DeleteJournalFile(bool aMakeDurable);
    // Gives the file back to the slot, after marking a complete journal incomplete (durably).
    void ReturnToSlot();

    std::filesystem::path jeFolder;  // see Folder()
    // Room for aBytes more at the end of the buffer (not zeroed); answers where it starts.
    uint8_t* GrowBuffer(size_t aBytes);

    // Marks the after-image at aRecordAt in the buffer as a base, or writes it as a change record against
    // the log's base of the block.
    void KeepOrChange(size_t aRecordAt, const std::string& aName, uint32_t aBlockNum, uint32_t aBytes);

    TkrJournalBytes jeBuffer;        // records not yet written
    std::vector<uint8_t> jeScratch;  // a plain image on its way to be enciphered; a change record's runs
    int64_t jeWritten = 0;           // bytes of the file written
    uint32_t jeRecords = 0;          // records written, for the trailer
    uint32_t jeCrc = 0;              // CRC-32C of the records written so far
    bool jeFinalized = false;
    std::vector<std::pair<TkrBaseFile*, std::string>> jeRecordNames;  // checked names by file
    std::shared_ptr<TkrJournalFileSlot> jeSlot;    // while the slot is lent to this journal
    std::unique_ptr<TkrBasePosixFile> jeSlotFile;  // the slot's file until PrepareJournal
    std::shared_ptr<TkrJournalLog> jeLog;          // the log this commit goes to
    TkrBasePosixFile* jeTarget = nullptr;          // the file the records go to
    int64_t jeStart = 0;                           // offset of the first record
    uint64_t jeGeneration = 0;                     // of the log
    bool jeAppending = false;                      // the log is held for appending
    bool jeEntered = false;                        // counted as entering the log (WaitForRoom)
    bool jeInFlight = false;                       // appended to the log, table files not yet written
    bool jeWritePending = false;                   // appended to the log, its last records not yet written
    int64_t jePendingAt = 0;                       // where those records go
};

// After-images only: replay rolls the commit forward.
class Tkr1xCommitJournalEngine : public Tkr1xJournalEngine {
  public:
    using Tkr1xJournalEngine::Tkr1xJournalEngine;
    int32_t JournalKind() const override { return krJournalKindCommit; }
};

// Before-images only: replay rolls the commit back.
class Tkr1xRollbackJournalEngine : public Tkr1xJournalEngine {
  public:
    using Tkr1xJournalEngine::Tkr1xJournalEngine;
    int32_t JournalKind() const override { return krJournalKindRollback; }
};

// A journal class: its name, its kind, how to make a journal of it and its recovery check.
struct TkrJournalEngineClass {
    std::u16string_view ClassName;
    int32_t Kind;
    std::unique_ptr<TkrBaseJournalEngine> (*Create)(std::u16string_view aFileName);
    void Check(std::u16string_view aAlias, const std::filesystem::path& aPath,
               std::u16string_view aExtension = krDefaultJournalExtension) const {
        Tkr1xJournalEngine::Check(aAlias, aPath, Kind, aExtension);
    }
};

// Registers the three journal classes by name and, when no class is configured yet, configures the
// rollback journal.
void krRegisterJournalClasses();
// The registered class of that name (case-insensitive), or nullptr.
const TkrJournalEngineClass* krFindJournalClass(std::u16string_view aName);
// The class the server engine creates journals of; nullptr when none.
const TkrJournalEngineClass* krConfiguredJournalClass() noexcept;
void krSetConfiguredJournalClass(const TkrJournalEngineClass* aClass) noexcept;
// Clears the configured class when it is one of the three (at shutdown).
void krUnregisterJournalClasses() noexcept;

// CRC-32C (Castagnoli) of aSize bytes, continuing from aCrc (0 to start): the checksum of journal records.
uint32_t krJournalCrc(uint32_t aCrc, const uint8_t* aBytes, size_t aSize) noexcept;
// The same without the processor's CRC instruction.
uint32_t krJournalCrcByTable(uint32_t aCrc, const uint8_t* aBytes, size_t aSize) noexcept;

// The journal file of commit aNumber in aFolder: "<folder>/<number>.<extension>".
std::filesystem::path krJournalFileName(const std::filesystem::path& aFolder, uint32_t aNumber,
                                        std::u16string_view aExtension = krDefaultJournalExtension);

}  // namespace kr
