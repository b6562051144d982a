#include "engine/storage/journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/threads.h"
#include "engine/storage/block_file.h"
#include "engine/storage/file_helpers.h"
#include "engine/storage/table_header.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/text.h"

namespace kr {

namespace {

constexpr char16_t kUnit[] = u"krsr1xJournal";
constexpr char kRecordSignature[4] = {'K', 'R', 'J', 'R'};
// Records are written in runs of about this size.
constexpr size_t kWriteRun = size_t{1} << 20;

constexpr char16_t kShortReadText[] =
    u"INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]";
constexpr char16_t kNotJournalText[] =
    u"\"%s\" is not a KorvidDB formatted file, or its file header is corrupt";
constexpr char16_t kDamagedRecordText[] = u"Journal \"%s\" has a damaged record at offset %d: %s";

std::u16string ExceptionText(const std::exception& aException) {
    if (const auto* e = dynamic_cast<const os::Exception*>(&aException)) return e->Message();
    return os::Utf8ToUtf16(aException.what());
}

[[noreturn]] void RaiseOS(uint32_t aCode, const os::EOSError& aError, std::u16string_view aContext) {
    errno = aError.ErrorCode() != 0 ? aError.ErrorCode() : EIO;
    throw krCreateOSError<Ekr1xJournalEngineException>(aCode, aContext);
}

[[noreturn]] void RaiseDamaged(const std::filesystem::path& aJournal, int64_t aOffset,
                               std::u16string_view aWhat) {
    throw Ekr1xJournalEngineException(
        DBIERR_FILECORRUPT, kDamagedRecordText,
        {os::PathToText(aJournal), static_cast<long long>(aOffset), std::u16string(aWhat)});
}

void PutU64(void* aAt, uint32_t aOffset, uint64_t aValue) noexcept {
    krPutU32(aAt, aOffset, static_cast<uint32_t>(aValue));
    krPutU32(aAt, aOffset + 4, static_cast<uint32_t>(aValue >> 32));
}

uint64_t GetU64(const void* aAt, uint32_t aOffset) noexcept {
    return krGetU32(aAt, aOffset) | uint64_t{krGetU32(aAt, aOffset + 4)} << 32;
}

// A log is checkpointed once it holds this much when its last commit in flight ends, and a commit waits
// for the checkpoint beyond four times as much.
std::atomic<int64_t> gLogCheckpointBytes{int64_t{32} << 20};
// A log's file is grown with zeros this much ahead of its commits (overwriting written bytes keeps the
// size, so that a flush of the log writes no file-system metadata), once less than a quarter is left.
constexpr int64_t kLogGrowBytes = int64_t{4} << 20;
// A checkpoint flushes the table files while commits go on until less than this share of the checkpoint
// size was appended since its last such flush; only then does it hold the log.
constexpr int64_t kPreFlushShare = 16;
// The longest a commit about to flush the log waits for a commit appending meanwhile to join the flush.
constexpr std::chrono::microseconds kJoinAppendWait{150};
// How long a grown log goes without commits before its file is cut back, and the most cut at a time: a
// cut frees the file's blocks beyond it, which takes as long as many flushes of the log and holds the
// file's writes meanwhile.
constexpr std::chrono::milliseconds kIdleBeforeCut{1000};
constexpr int64_t kCutPiece = int64_t{16} << 20;

std::u16string Quoted(const std::filesystem::path& aName) { return u"\"" + os::PathToText(aName) + u"\""; }

// Opens a journal for reading, alone.
os::File OpenJournalForReading(const std::filesystem::path& aJournal) {
    try {
        return os::File::Open(aJournal, os::faRead, os::fcOpenExisting, os::fsExclusive);
    } catch (const os::EOSError& e) {
        RaiseOS(DBIERR_FILENOACCESS, e, u"Open journal (" + Quoted(aJournal) + u")");
    }
}

size_t ReadJournal(os::File& aFile, const std::filesystem::path& aJournal, int64_t aOffset, void* aBuffer,
                   size_t aCount) {
    try {
        return aFile.ReadAt(aOffset, aBuffer, aCount);
    } catch (const os::EOSError& e) {
        RaiseOS(DBIERR_READERR, e, u"Read journal (" + Quoted(aJournal) + u")");
    }
}

uint32_t JournalCrcByTable(uint32_t aCrc, const uint8_t* aBytes, size_t aSize) noexcept {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0x82F63B78u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = ~aCrc;
    for (size_t i = 0; i < aSize; ++i) crc = table[(crc ^ aBytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

#if defined(__x86_64__)
// Long inputs are checksummed as three interleaved stripes of this size, so that the instruction's
// latency is hidden; the stripes' checksums are then combined into the one of the whole.
constexpr size_t kCrcStripe = 256;

// Moving a checksum register over aZeros zero bytes is linear in the register: four tables, one for each
// of its bytes, do it in four look-ups.
struct CrcShift {
    std::array<std::array<uint32_t, 256>, 4> Table;
    uint32_t operator()(uint64_t aCrc) const noexcept {
        return Table[0][aCrc & 0xFF] ^ Table[1][(aCrc >> 8) & 0xFF] ^ Table[2][(aCrc >> 16) & 0xFF] ^
               Table[3][(aCrc >> 24) & 0xFF];
    }
};

__attribute__((target("sse4.2"))) CrcShift MakeCrcShift(size_t aZeros) noexcept {
    CrcShift shift{};
    for (uint32_t k = 0; k < 4; ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            uint64_t crc = uint64_t{b} << (8 * k);
            for (size_t i = 0; i < aZeros; i += 8) crc = __builtin_ia32_crc32di(crc, 0);
            shift.Table[k][b] = static_cast<uint32_t>(crc);
        }
    }
    return shift;
}

// The same checksum by the processor's CRC-32C instruction, eight bytes a step.
__attribute__((target("sse4.2"))) uint32_t JournalCrcByInstruction(uint32_t aCrc, const uint8_t* aBytes,
                                                                   size_t aSize) noexcept {
    uint64_t crc = ~aCrc;
    if (aSize >= 3 * kCrcStripe) {
        static const CrcShift overOne = MakeCrcShift(kCrcStripe);
        static const CrcShift overTwo = MakeCrcShift(2 * kCrcStripe);
        for (; aSize >= 3 * kCrcStripe; aBytes += 3 * kCrcStripe, aSize -= 3 * kCrcStripe) {
            uint64_t second = 0;
            uint64_t third = 0;
            for (size_t i = 0; i < kCrcStripe; i += 8) {
                uint64_t words[3];
                std::memcpy(&words[0], aBytes + i, 8);
                std::memcpy(&words[1], aBytes + kCrcStripe + i, 8);
                std::memcpy(&words[2], aBytes + 2 * kCrcStripe + i, 8);
                crc = __builtin_ia32_crc32di(crc, words[0]);
                second = __builtin_ia32_crc32di(second, words[1]);
                third = __builtin_ia32_crc32di(third, words[2]);
            }
            crc = overTwo(crc) ^ overOne(second) ^ third;
        }
    }
    for (; aSize >= 8; aBytes += 8, aSize -= 8) {
        uint64_t word = 0;
        std::memcpy(&word, aBytes, 8);
        crc = __builtin_ia32_crc32di(crc, word);
    }
    auto rest = static_cast<uint32_t>(crc);
    for (; aSize > 0; ++aBytes, --aSize) rest = __builtin_ia32_crc32qi(rest, *aBytes);
    return ~rest;
}
#endif

// CRC-32C (Castagnoli, reflected) of aSize bytes, continuing from aCrc (0 to start): by the processor's
// instruction where it has one (the journal's records are checked at the speed they are written).
uint32_t JournalCrc(uint32_t aCrc, const uint8_t* aBytes, size_t aSize) noexcept {
#if defined(__x86_64__)
    static const bool instruction = __builtin_cpu_supports("sse4.2");
    if (instruction) return JournalCrcByInstruction(aCrc, aBytes, aSize);
#endif
    return JournalCrcByTable(aCrc, aBytes, aSize);
}

// What the first 12 bytes of a journal say.
struct JournalHeader {
    bool Complete = false;
    bool Checked = false;  // the records end with a trailer that must find them whole
    bool Log = false;      // a journal log: whole commits up to the first torn one
    int32_t Kind = 0;
};

// A complete flag whose bytes are each 0 or 255, some of either: the flag's write was cut short (a short
// write and then a failing device) while it went from 0 to complete or back. Either way no table file
// holds a write the journal could repair: while the flag is set, the table files are not touched before
// it is durable; while it is cleared, they were made durable before. Such a journal is incomplete and is
// deleted; read as no journal it would stay in the folder for good, beside the newer commits.
// The first byte of the checked flag is 0xFE, that of a log's 0xFD (0xFC); a short write of either counts the
// same way (a log's header is durable before its first commit).
bool IsFlagInTransition(uint32_t aFlag) {
    for (int i = 0; i < 4; ++i) {
        const uint32_t byte = (aFlag >> (8 * i)) & 0xFF;
        if (byte != 0 && byte != 0xFF && !(i == 0 && (byte == 0xFE || byte == 0xFD || byte == 0xFC)))
            return false;
    }
    return true;
}

// Reads and checks the header: a file too short for one (an empty file, or one that starts with zeros
// where the header belongs, is a journal whose header was never written: incomplete), a wrong signature or a
// complete flag that is neither 0, all bits set nor in transition raise 9992.
JournalHeader ReadJournalHeader(os::File& aFile, const std::filesystem::path& aJournal) {
    uint8_t bytes[krJournalHeaderSize];
    const size_t got = ReadJournal(aFile, aJournal, 0, bytes, sizeof bytes);
    JournalHeader header;
    // Zeros where the header belongs: the file's later bytes reached the disk, its header never did (a
    // power cut before the first flush). The flag was never set durably, so the journal is incomplete.
    if (std::all_of(bytes, bytes + got, [](uint8_t aByte) { return aByte == 0; })) return header;
    const uint32_t complete = got == sizeof bytes ? krGetU32(bytes, 4) : 1;
    if (got != sizeof bytes || std::memcmp(bytes, krJournalSignature, 4) != 0 ||
        (complete != 0 && complete != krJournalComplete && complete != krJournalCompleteChecked &&
         complete != krJournalCompleteLog && complete != krJournalCompleteLogChanges &&
         !IsFlagInTransition(complete)))
        throw Ekr1xJournalEngineException(DBIERR_UNKNOWNFILE, kNotJournalText, {os::PathToText(aJournal)});
    // A flag caught between its values counts as incomplete: see IsFlagInTransition.
    header.Complete = complete == krJournalComplete || complete == krJournalCompleteChecked;
    header.Checked = complete == krJournalCompleteChecked;
    header.Log = complete == krJournalCompleteLog || complete == krJournalCompleteLogChanges;
    if (header.Log) header.Complete = true;
    header.Kind = krGetI32(bytes, 8);
    return header;
}

// Whether a checked journal's records are whole: read up to the trailer, they are as many, as long and
// with the checksum it names. A record cut short or damaged, or no trailer, answers false.
bool TrailerFindsRecordsWhole(os::File& aFile, const std::filesystem::path& aJournal) {
    uint8_t record[krJournalRecordHeaderSize];
    std::vector<uint8_t> image;
    uint32_t crc = 0;
    uint32_t records = 0;
    for (int64_t at = krJournalHeaderSize;;) {
        if (ReadJournal(aFile, aJournal, at, record, sizeof record) != sizeof record) return false;
        if (std::memcmp(record, krJournalTrailerSignature, 4) == 0) {
            const uint64_t bytes = krGetU32(record, 8) | uint64_t{krGetU32(record, 12)} << 32;
            return krGetU32(record, 4) == records &&
                   bytes == static_cast<uint64_t>(at - krJournalHeaderSize) && krGetU32(record, 16) == crc;
        }
        if (std::memcmp(record, kRecordSignature, 4) != 0 || record[8] > krbs64k) return false;
        const uint32_t size = krBlockBytes(static_cast<TkrBlockSize>(record[8]));
        image.resize(size);
        if (ReadJournal(aFile, aJournal, at + static_cast<int64_t>(sizeof record), image.data(), size) !=
            size)
            return false;
        crc = JournalCrc(crc, record, sizeof record);
        crc = JournalCrc(crc, image.data(), size);
        ++records;
        at += static_cast<int64_t>(sizeof record) + size;
    }
}

// The base name a record names: the part after the last separator of either kind.
std::u16string RecordBaseName(std::u16string_view aName) {
    const size_t cut = aName.find_last_of(u"/\\");
    return std::u16string(cut == std::u16string_view::npos ? aName : aName.substr(cut + 1));
}

// A table file that a replay writes into.
struct ReplayTarget {
    std::filesystem::path Path;
    os::File File;
    TkrBlockSize SizeCode = krbs4k;
    uint64_t Blocks = 0;
};

// One image a replay writes.
struct ReplayWrite {
    size_t Target;
    TkrBlockNumber BlockNum;
    int64_t ImageOffset;
    // A change record's image, rebuilt in memory (an index into the replay's images); a later write of
    // the same block takes its place and this write is skipped.
    size_t Image = kNoImage;
    bool Skipped = false;
    static constexpr size_t kNoImage = ~size_t{0};
};

// The table files of a replay, found by the base names the records give; only existing table files of
// the folder, never a link, never a file created.
class ReplayTargets {
  public:
    ReplayTargets(const std::filesystem::path& aJournal, const std::filesystem::path& aFolder)
        : rtJournal(aJournal), rtFolder(aFolder) {}

    size_t Resolve(std::string_view aRecordName, int64_t aOffset) {
        if (auto known = rtByRecordName.find(aRecordName); known != rtByRecordName.end())
            return known->second;
        const std::u16string base = RecordBaseName(os::CodePageToUtf16(aRecordName, os::CP_ACP));
        if (base.empty() || base == u"." || base == u".." || base.find(u'\0') != std::u16string::npos)
            RaiseDamaged(rtJournal, aOffset, u"it names no table file");
        std::filesystem::path path = rtFolder / os::PathFromText(base);
        if (!os::FileExists(path)) {
            std::optional<std::filesystem::path> found = os::FindFileCaseInsensitive(path);
            if (!found || found->parent_path() != path.parent_path()) RaiseMissing(base);
            path = *found;
        }
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) RaiseMissing(base);
        const std::string key = path.string();
        if (auto known = rtByPath.find(key); known != rtByPath.end()) {
            rtByRecordName.emplace(aRecordName, known->second);
            return known->second;
        }
        rtTargets.push_back(Open(path));
        const size_t index = rtTargets.size() - 1;
        rtByPath.emplace(key, index);
        rtByRecordName.emplace(aRecordName, index);
        return index;
    }

    std::vector<ReplayTarget>& Targets() noexcept { return rtTargets; }

  private:
    [[noreturn]] void RaiseMissing(std::u16string_view aBase) const {
        throw Ekr1xJournalEngineException(
            DBIERR_NOSUCHTABLE,
            u"Journal \"%s\" names the table file \"%s\", which is not a file of the folder \"%s\"",
            {os::PathToText(rtJournal), std::u16string(aBase), os::PathToText(rtFolder)});
    }

    ReplayTarget Open(const std::filesystem::path& aPath) const {
        ReplayTarget target;
        target.Path = aPath;
        try {
            target.File = os::File::Open(aPath, os::faReadWrite, os::fcOpenExisting, os::fsExclusive);
        } catch (const os::EOSError& e) {
            RaiseOS(DBIERR_FILENOACCESS, e, u"Open table file for recovery (" + Quoted(aPath) + u")");
        }
        uint8_t header[krhdr::BlockSizeCode + 1] = {};
        size_t got = 0;
        int64_t size = 0;
        try {
            got = target.File.ReadAt(0, header, sizeof header);
            size = target.File.Size();
        } catch (const os::EOSError& e) {
            RaiseOS(DBIERR_READERR, e, u"Read table file for recovery (" + Quoted(aPath) + u")");
        }
        if (got != sizeof header ||
            !(krHasSignature(header, krSignatureKR2) || krHasSignature(header, krSignatureKR1)) ||
            header[krhdr::BlockSizeCode] > krbs64k)
            throw Ekr1xJournalEngineException(DBIERR_UNKNOWNFILE,
                                              u"Journal \"%s\" names \"%s\", which is not a table file",
                                              {os::PathToText(rtJournal), os::PathToText(aPath)});
        target.SizeCode = static_cast<TkrBlockSize>(header[krhdr::BlockSizeCode]);
        target.Blocks = static_cast<uint64_t>(size) / krBlockBytes(target.SizeCode);
        return target;
    }

    std::filesystem::path rtJournal;
    std::filesystem::path rtFolder;
    std::vector<ReplayTarget> rtTargets;
    std::map<std::string, size_t, std::less<>> rtByRecordName;
    std::map<std::string, size_t> rtByPath;
};

// Names of classes and extensions compare without regard to (ASCII) case.
bool SameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return true;
}

bool HasExtension(const std::filesystem::path& aFile, std::u16string_view aExtension) {
    const std::u16string name = os::PathToText(aFile.filename());
    if (name.size() <= aExtension.size() + 1) return false;
    const std::u16string_view tail = std::u16string_view(name).substr(name.size() - aExtension.size() - 1);
    return tail[0] == u'.' && SameName(tail.substr(1), aExtension);
}

// Deletes a journal file; with aMakeDurable its folder is flushed too. Failures suspend the engine when
// the journal was complete: left behind, or back after a power loss, it would undo later commits.
void DeleteJournal(const std::filesystem::path& aJournal, bool aMakeDurable) {
    try {
        krDeleteFileOrRaise(aJournal);
        if (aMakeDurable) krFlushFolder(aJournal.parent_path());
    } catch (...) {
        if (aMakeDurable) krFatalException.store(true);
        throw;
    }
}

// One whole commit of a log: where its block records and its releases are.
struct LogCommit {
    int64_t Start = 0;
    std::vector<int64_t> Records;
    std::vector<std::string> Released;
    std::vector<int64_t> Voided;
};

// The whole commits of a log of the generation its generation record names, in order, up to the first
// that is torn, cut short or of another generation (what a power cut or a checkpoint left behind it). A
// generation record that fails its check leaves no commit: it was torn while a checkpoint wrote it, after
// every table file had been flushed.
std::vector<LogCommit> ReadLogCommits(os::File& aFile, const std::filesystem::path& aJournal) {
    std::vector<LogCommit> commits;
    uint8_t record[krJournalRecordHeaderSize];
    if (ReadJournal(aFile, aJournal, krJournalHeaderSize, record, sizeof record) != sizeof record ||
        std::memcmp(record, krJournalGenerationSignature, 4) != 0 ||
        krGetU32(record, 12) != JournalCrc(0, record, 12))
        return commits;
    const uint64_t generation = GetU64(record, 4);
    std::vector<uint8_t> image;
    LogCommit commit;
    commit.Start = krJournalLogStart;
    uint32_t crc = 0;
    uint32_t count = 0;
    for (int64_t at = krJournalLogStart;;) {
        if (ReadJournal(aFile, aJournal, at, record, sizeof record) != sizeof record) return commits;
        int64_t length = static_cast<int64_t>(sizeof record);
        if (std::memcmp(record, krJournalGroupSignature, 4) == 0) {
            if (krGetU32(record, 4) != count ||
                GetU64(record, 8) != static_cast<uint64_t>(at - commit.Start) ||
                krGetU32(record, 16) != crc || GetU64(record, 20) != generation)
                return commits;
            at += length;
            commits.push_back(std::move(commit));
            commit = LogCommit{};
            commit.Start = at;
            crc = 0;
            count = 0;
            continue;
        }
        if (std::memcmp(record, kRecordSignature, 4) == 0) {
            if (record[8] > krbs64k ||
                (record[9] != krJournalBeforeImage && record[9] != krJournalAfterImage))
                return commits;
            const uint32_t size = krBlockBytes(static_cast<TkrBlockSize>(record[8]));
            image.resize(size);
            if (ReadJournal(aFile, aJournal, at + length, image.data(), size) != size) return commits;
            crc = JournalCrc(crc, record, sizeof record);
            crc = JournalCrc(crc, image.data(), size);
            commit.Records.push_back(at);
            length += size;
        } else if (std::memcmp(record, krJournalChangeSignature, 4) == 0) {
            // The runs are checked against the block when the replay applies them.
            if (record[8] > krbs64k || record[9] != krJournalAfterImage) return commits;
            uint8_t count[4];
            if (ReadJournal(aFile, aJournal, at + length, count, sizeof count) != sizeof count)
                return commits;
            const uint32_t size = krGetU32(count, 0);
            if (size > krBlockBytes(static_cast<TkrBlockSize>(record[8])) * 2) return commits;
            image.resize(size);
            if (ReadJournal(aFile, aJournal, at + length + 4, image.data(), size) != size) return commits;
            crc = JournalCrc(crc, record, sizeof record);
            crc = JournalCrc(crc, count, sizeof count);
            crc = JournalCrc(crc, image.data(), size);
            commit.Records.push_back(at);
            length += 4 + size;
        } else if (std::memcmp(record, krJournalReleaseSignature, 4) == 0) {
            crc = JournalCrc(crc, record, sizeof record);
            commit.Released.emplace_back(reinterpret_cast<const char*>(record + 13), record[12]);
        } else if (std::memcmp(record, krJournalVoidSignature, 4) == 0) {
            crc = JournalCrc(crc, record, sizeof record);
            commit.Voided.push_back(static_cast<int64_t>(GetU64(record, 4)));
        } else {
            return commits;
        }
        ++count;
        at += length;
    }
}

}  // namespace

// ---- writing ----

namespace {

// The folder of the journal file aFileName, absolute.
std::filesystem::path JournalFolder(std::u16string_view aFileName) {
    std::filesystem::path folder = os::PathFromText(aFileName).parent_path();
    return os::ExpandFileName(folder.empty() ? std::filesystem::path(".") : folder);
}

}  // namespace

Tkr1xJournalEngine::Tkr1xJournalEngine(std::u16string_view aFileName) : TkrBaseJournalEngine(aFileName) {}

const std::filesystem::path& Tkr1xJournalEngine::Folder() {
    // A journal that goes to a log takes the log's folder with its name: every commit through the log
    // would otherwise work out the same folder again.
    if (jeLog) return jeLog->Folder();
    if (jeFolder.empty()) jeFolder = JournalFolder(bjeFileName);
    return jeFolder;
}

Tkr1xJournalEngine::~Tkr1xJournalEngine() {
    if (jeLog) {
        if (jeEntered) jeLog->LeaveUnappended();
        if (bjeKeepForRecovery) {
            jeLog->Retire();
        } else if (jeAppending) {
            jeLog->AbandonAppend(jeBuffer);
        } else if (jeInFlight) {
            // Finished but never flushed (the flush's preparation failed): no table file was written.
            // Its records are written all the same (the log makes nothing behind them durable before).
            try {
                WriteFinished();
                jeLog->VoidCommit(jeStart);
            } catch (const std::exception&) {
                // The log is retired and the engine suspended.
            }
        }
        return;
    }
    if (bjeKeepForRecovery) {
        if (jeSlot) jeSlot->Retire();
        if (!jeJournalFile) return;
        try {
            jeJournalFile->CloseFile();
        } catch (const std::exception&) {
        }
        return;
    }
    try {
        if (jeSlot)
            ReturnToSlot();
        else if (jeJournalFile)
            DeleteJournalFile(jeFinalized);
    } catch (const std::exception&) {
        // A complete journal has suspended the engine; an incomplete one is dropped by the next check.
    }
}

bool Tkr1xJournalEngine::UseFileSlot(std::shared_ptr<TkrJournalFileSlot> aSlot) {
    if (jeJournalFile || jeSlot) krAssertionFailure(kUnit, __LINE__);
    if (!aSlot || !aSlot->Lend(jeSlotFile)) return false;
    Folder();  // of the name the journal was made with
    jeSlot = std::move(aSlot);
    bjeFileName = jeSlot->FileName();
    return true;
}

bool Tkr1xJournalEngine::UseLog(std::shared_ptr<TkrJournalLog> aLog) {
    if (jeJournalFile || jeSlot || jeLog) krAssertionFailure(kUnit, __LINE__);
    if (!aLog || JournalKind() == krJournalKindRollback || aLog->Kind() != JournalKind()) return false;
    jeLog = std::move(aLog);
    bjeFileName = jeLog->FileName();
    return true;
}

void Tkr1xJournalEngine::WaitForRoom() {
    if (!jeLog || jeEntered) return;
    jeLog->WaitForRoom();
    jeEntered = true;
}

void Tkr1xJournalEngine::LeaveRoom() noexcept {
    // A transaction whose commit failed may stay open for long: while it counts as entering, no
    // checkpoint begins, and once the log is very large every other commit would wait for it.
    if (jeLog && std::exchange(jeEntered, false)) jeLog->LeaveUnappended();
}

void Tkr1xJournalEngine::WriteFinished() {
    if (!jeWritePending) return;
    jeWritePending = false;
    // The records' checksum goes into the trailer, which the buffer ends with.
    const size_t trailerAt = jeBuffer.size() - krJournalRecordHeaderSize;
    krPutU32(jeBuffer.data() + trailerAt, 16, JournalCrc(jeCrc, jeBuffer.data(), trailerAt));
    try {
        jeTarget->WriteFileExactAt(jePendingAt, static_cast<uint32_t>(jeBuffer.size()), jeBuffer.data());
    } catch (...) {
        // Given back, the commit is no longer in flight: it fails with nothing of it in the log.
        if (jeLog->EndWrite(jePendingAt, jeWritten, jeBuffer, false)) jeInFlight = false;
        throw;
    }
    jeLog->EndWrite(jePendingAt, jeWritten, jeBuffer, true);
}

void Tkr1xJournalEngine::MakeDurable() {
    WriteFinished();
    if (jeLog && jeInFlight) jeLog->WaitDurable(jeWritten);
}

void Tkr1xJournalEngine::PrepareJournal() {
    if (jeJournalFile || jeAppending || jeInFlight) krAssertionFailure(kUnit, __LINE__);
    jeBuffer.clear();
    jeRecords = 0;
    jeCrc = 0;
    jeFinalized = false;
    if (jeLog) {
        const bool entered = std::exchange(jeEntered, false);
        jeTarget = jeLog->BeginAppend(jeWritten, jeGeneration, jeBuffer, entered);
        jeStart = jeWritten;
        jeAppending = true;
        return;
    }
    if (jeSlotFile) {
        // The slot's file holds an incomplete journal already: the header stays until the records are in.
        jeJournalFile = std::move(jeSlotFile);
    } else {
        auto file = std::make_unique<TkrBasePosixFile>();
        file->fiName = os::PathFromText(bjeFileName);
        file->fiPath = Folder() / "";
        file->OpenFile(omReadWrite, smExclusive, false, true);
        jeJournalFile = std::move(file);
        jeTarget = jeJournalFile.get();
        WriteJournalHeader(0);
    }
    jeTarget = jeJournalFile.get();
    jeWritten = krJournalHeaderSize;
    // Nothing is flushed here. The journal must be found after a crash only once table files are touched,
    // and no table file is written before FinalizeJournal returns: its first flush makes the name of a
    // created file durable together with the records.
}

void Tkr1xJournalEngine::WriteJournalHeader(uint32_t aComplete) {
    uint8_t header[krJournalHeaderSize];
    std::memcpy(header, krJournalSignature, 4);
    krPutU32(header, 4, aComplete);
    krPutI32(header, 8, JournalKind());
    jeJournalFile->WriteFileExactAt(0, sizeof header, header);
}

void Tkr1xJournalEngine::AddBlock(TkrBaseTransaction* aTransaction, TkrReadOnlyBlock* aBlock) {
    if (jeTarget == nullptr) krAssertionFailure(kUnit, __LINE__);
    const TkrModifiedBlock* copy = aBlock->robBlockListTail;
    // The flush writes nothing for a discarded copy: the file keeps its image.
    if (copy == nullptr || copy->mbDiscarded) return;
    const int32_t kind = JournalKind();
    const TkrBlockSize size = aBlock->robFile->fiBlockSize;
    if (kind != krJournalKindCommit && !aBlock->robNew) WriteJournalRecord(aBlock, aTransaction, size, true);
    if (kind != krJournalKindRollback) WriteJournalRecord(aBlock, aTransaction, size, false);
}

const std::string& Tkr1xJournalEngine::RecordNameOf(TkrBaseFile* aFile) {
    for (const auto& [file, name] : jeRecordNames)
        if (file == aFile) return name;
    // A file the log holds was checked by an earlier commit (the folder is not looked up again).
    if (std::string held; jeLog && jeLog->NameOf(aFile, held)) {
        jeRecordNames.emplace_back(aFile, std::move(held));
        return jeRecordNames.back().second;
    }
    std::error_code error;
    if (!std::filesystem::equivalent(aFile->fiPath, Folder(), error))
        throw Ekr1xJournalEngineException(DBIERR_NOTSUPPORTED,
                                          u"Table file \"%s\" is not in the folder of the journal \"%s\"",
                                          {aFile->FileName(), bjeFileName});
    const std::u16string name = os::PathToText(aFile->fiName.filename());
    bool replaced = false;
    std::string ansi = os::Utf16ToCodePage(name, os::CP_ACP, &replaced);
    if (replaced || ansi.empty() || ansi.size() > krJournalNameMax)
        throw Ekr1xJournalEngineException(
            DBIERR_INVALIDTABLENAME,
            u"The name of the table file \"%s\" does not fit a journal record (at most 255 characters of the "
            u"ANSI code page)",
            {aFile->FileName()});
    jeRecordNames.emplace_back(aFile, std::move(ansi));
    return jeRecordNames.back().second;
}

uint8_t* Tkr1xJournalEngine::GrowBuffer(size_t aBytes) {
    const size_t at = jeBuffer.size();
    jeBuffer.resize(at + aBytes);
    return jeBuffer.data() + at;
}

void Tkr1xJournalEngine::WriteJournalRecord(TkrReadOnlyBlock* aBlock, TkrBaseTransaction*, TkrBlockSize aSize,
                                            bool aBeforeImage) {
    TkrBaseFile* file = aBlock->robFile;
    const std::string& name = RecordNameOf(file);
    const uint32_t bytes = krBlockBytes(aSize);
    // Only the record's header is zeroed: every way below writes the whole image.
    uint8_t* record = GrowBuffer(krJournalRecordHeaderSize + bytes);
    std::memset(record, 0, krJournalRecordHeaderSize);
    std::memcpy(record, kRecordSignature, 4);
    krPutU32(record, 4, aBlock->robBlockNum);
    record[8] = static_cast<uint8_t>(aSize);
    record[9] = aBeforeImage ? krJournalBeforeImage : krJournalAfterImage;
    record[12] = static_cast<uint8_t>(name.size());
    std::memcpy(record + 13, name.data(), name.size());
    uint8_t* image = record + krJournalRecordHeaderSize;
    ++jeRecords;

    // The image as the table file stores it: the committed image (before) or the transaction's copy
    // (after), enciphered unless it is block 0, whose header checksum is brought up to date instead.
    TkrBlockObject* owner = aBeforeImage ? static_cast<TkrBlockObject*>(aBlock) : aBlock->robBlockListTail;
    if (owner->boCacheBlock == nullptr) {
        if (!aBeforeImage) krAssertionFailure(kUnit, __LINE__);
        // The committed image left the cache, so the file holds it (a queued block keeps its memory).
        file->ReadFileExactAt(file->BlockOffset(aBlock->robBlockNum), bytes, image);
    } else {
        // An image in the temporary storage is read from there, not brought back into memory: the journal
        // of a transaction larger than the cache is written within the cache's budget.
        // A copy is checked as the block's image: the commit relies on that for a copy in the temporary
        // storage, which it does not read itself (ChecksCopies).
        if (!file->fiEncryptionEngine) {
            const void* plain = owner->ImageForRead(image);
            if (!aBeforeImage) aBlock->ValidateImage(const_cast<void*>(plain));
            if (plain != image) std::memcpy(image, plain, bytes);
        } else {
            jeScratch.resize(bytes);
            const void* plain = owner->ImageForRead(jeScratch.data());
            if (!aBeforeImage) aBlock->ValidateImage(const_cast<void*>(plain));
            if (aBlock->robBlockNum != 0) {
                std::vector<uint8_t> cookie;
                std::vector<uint8_t> checksum;
                file->fiEncryptionEngine->CodeBlockEx(plain, image, bytes, aBlock->robBlockNum, cookie,
                                                      checksum);
            } else {
                std::memcpy(image, plain, bytes);
                if (file->fiCheckSumSize != 0) file->fiUpdateTableChecksum(image);
                file->fiEncryptionEngine->UpdateHeaderChecksum(image, bytes);
            }
        }
    }
    if (!aBeforeImage && jeLog && !file->fiEncryptionEngine)
        KeepOrChange(static_cast<size_t>(record - jeBuffer.data()), name, aBlock->robBlockNum, bytes);
    if (jeBuffer.size() >= kWriteRun) WriteBuffered();
}

namespace {

bool SameBytes32(const uint8_t* a, const uint8_t* b) noexcept {
    uint64_t x[4];
    uint64_t y[4];
    std::memcpy(x, a, sizeof x);
    std::memcpy(y, b, sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
}

}  // namespace

void Tkr1xJournalEngine::KeepOrChange(size_t aRecordAt, const std::string& aName, uint32_t aBlockNum,
                                      uint32_t aBytes) {
    // Block 0 of every file, and a few other blocks, are kept as bases: a block that commits write again
    // and again (block 0 each time) then costs the log only its changed bytes. Block 0 has room of its own
    // beyond the others', up to kMostBases in all, so that a folder of many tables holds a bounded number
    // of images between checkpoints.
    constexpr size_t kMaxBases = 64;
    constexpr size_t kMostBases = 1024;
    auto& bases = jeLog->AppendBases();
    uint8_t* record = jeBuffer.data() + aRecordAt;
    const uint8_t* image = record + krJournalRecordHeaderSize;
    auto key = std::make_pair(aName, aBlockNum);
    const auto base = bases.find(key);
    if (base == bases.end()) {
        if (bases.size() >= (aBlockNum == 0 ? kMostBases : kMaxBases)) return;
        record[10] = krJournalImageIsBase;
        bases.emplace(std::move(key), std::vector<uint8_t>(image, image + aBytes));
        return;
    }
    std::vector<uint8_t>& previous = base->second;
    if (previous.size() != aBytes) {
        bases.erase(base);
        return;
    }
    // Runs of changed bytes; a gap shorter than a run's own header joins its neighbours.
    constexpr uint32_t kRunHeader = 8;
    jeScratch.clear();
    const auto put32 = [this](uint32_t aValue) {
        const size_t at = jeScratch.size();
        jeScratch.resize(at + 4);
        krPutU32(jeScratch.data(), static_cast<uint32_t>(at), aValue);
    };
    const uint8_t* old = previous.data();
    for (uint32_t at = 0; at < aBytes;) {
        // Equal bytes are passed 1024, 256, then 32 at a time (block sizes are multiples of 1024).
        if ((at & 1023) == 0 && std::memcmp(image + at, old + at, 1024) == 0) {
            at += 1024;
            continue;
        }
        if ((at & 255) == 0 && std::memcmp(image + at, old + at, 256) == 0) {
            at += 256;
            continue;
        }
        if ((at & 31) == 0 && SameBytes32(image + at, old + at)) {
            at += 32;
            continue;
        }
        if (image[at] == old[at]) {
            ++at;
            continue;
        }
        uint32_t end = at + 1;
        for (uint32_t same = 0; end < aBytes && same < kRunHeader; ++end)
            same = image[end] == old[end] ? same + 1 : 0;
        while (image[end - 1] == old[end - 1]) --end;
        put32(at);
        put32(end - at);
        jeScratch.insert(jeScratch.end(), image + at, image + end);
        if (jeScratch.size() > aBytes / 4) break;
        at = end;
    }
    std::memcpy(previous.data(), image, aBytes);
    if (jeScratch.size() > aBytes / 4) {
        record[10] = krJournalImageIsBase;
        return;
    }
    std::memcpy(record, krJournalChangeSignature, 4);
    krPutU32(record, krJournalRecordHeaderSize, static_cast<uint32_t>(jeScratch.size()));
    std::memcpy(record + krJournalRecordHeaderSize + 4, jeScratch.data(), jeScratch.size());
    jeBuffer.resize(aRecordAt + krJournalRecordHeaderSize + 4 + jeScratch.size());
}

void Tkr1xJournalEngine::WriteBuffered() {
    if (jeBuffer.empty()) return;
    jeCrc = JournalCrc(jeCrc, jeBuffer.data(), jeBuffer.size());
    jeTarget->WriteFileExactAt(jeWritten, static_cast<uint32_t>(jeBuffer.size()), jeBuffer.data());
    jeWritten += static_cast<int64_t>(jeBuffer.size());
    jeBuffer.clear();
}

void Tkr1xJournalEngine::FinalizeJournal() {
    if (jeTarget == nullptr) krAssertionFailure(kUnit, __LINE__);
    if (jeLog) {
        // The commit's place in the log is taken here, under the buffer manager's lock; its records still
        // buffered and its trailer go out in one write once the lock is let go (WriteFinished), and nothing
        // is flushed here (MakeDurable). The log makes no commit behind them durable before they are written.
        const size_t at = jeBuffer.size();
        uint8_t* trailer = GrowBuffer(krJournalRecordHeaderSize);
        std::memset(trailer, 0, krJournalRecordHeaderSize);
        std::memcpy(trailer, krJournalGroupSignature, 4);
        krPutU32(trailer, 4, jeRecords);
        const auto recordBytes = static_cast<uint64_t>(jeWritten + static_cast<int64_t>(at) - jeStart);
        PutU64(trailer, 8, recordBytes);
        PutU64(trailer, 20, jeGeneration);
        jePendingAt = jeWritten;
        jeWritten += static_cast<int64_t>(jeBuffer.size());
        jeLog->EndAppend(jeWritten, jeRecordNames, jeBuffer, jePendingAt);
        jeAppending = false;
        jeWritePending = true;
        jeInFlight = true;
        jeFinalized = true;
        return;
    }
    WriteBuffered();
    TkrJournalBytes().swap(jeBuffer);
    // A reused file may hold records of an earlier commit beyond this journal's: they are cut off before
    // the flag is set, or the replay would write them too.
    // The trailer closes the records: their count, their bytes and their checksum, by which the check
    // tells whole records from a part of them.
    uint8_t trailer[krJournalRecordHeaderSize] = {};
    std::memcpy(trailer, krJournalTrailerSignature, 4);
    krPutU32(trailer, 4, jeRecords);
    const auto recordBytes = static_cast<uint64_t>(jeWritten - krJournalHeaderSize);
    krPutU32(trailer, 8, static_cast<uint32_t>(recordBytes));
    krPutU32(trailer, 12, static_cast<uint32_t>(recordBytes >> 32));
    krPutU32(trailer, 16, jeCrc);
    jeJournalFile->WriteFileExactAt(jeWritten, sizeof trailer, trailer);
    jeWritten += static_cast<int64_t>(sizeof trailer);
    if (jeSlot && jeJournalFile->FileSize() > jeWritten) jeJournalFile->SetFileSize(jeWritten);
    // Records, trailer, size and the flag are made durable by one flush: the check replays the records
    // only when the trailer finds them whole, and no table file is written before the flush returns. The
    // first durable flush of a created file makes its name durable as well, so the journal is found after
    // a crash before any table file is touched.
    jeFinalized = true;
    WriteJournalHeader(krJournalCompleteChecked);
    jeJournalFile->FlushFile(true, nullptr);
}

void Tkr1xJournalEngine::EndJournal() {
    if (jeLog) {
        if (jeInFlight && !bjeKeepForRecovery) {
            jeInFlight = false;
            jeLog->EndCommit();
        }
        return;
    }
    if (!jeJournalFile || bjeKeepForRecovery) return;
    if (jeSlot)
        ReturnToSlot();
    else
        DeleteJournalFile(jeFinalized);
}

void Tkr1xJournalEngine::ReturnToSlot() {
    if (jeFinalized && jeJournalFile) {
        // Every table file of the commit is durable. The complete flag goes back to 0 and that is made
        // durable before the file is lent again, so that the journal is never replayed over later writes:
        // left complete, it could undo a later commit after a crash (the same reason a deleted journal's
        // folder is flushed).
        try {
            // The trailer is taken off too. A later commit of the same length whose records a power cut
            // left out but whose flag arrived would otherwise find these records and this trailer whole
            // under its flag, and the check would write them over the tables (a rollback journal's
            // before-images would undo this commit).
            static constexpr uint8_t kNoTrailer[sizeof krJournalTrailerSignature] = {};
            jeJournalFile->WriteFileExactAt(jeWritten - krJournalRecordHeaderSize, sizeof kNoTrailer,
                                            kNoTrailer);
            WriteJournalHeader(0);
            jeJournalFile->FlushFile(true, nullptr);
        } catch (...) {
            krFatalException.store(true);
            bjeKeepForRecovery = true;
            jeSlot->Retire();
            jeSlot.reset();
            throw;
        }
        jeFinalized = false;
    }
    std::shared_ptr<TkrJournalFileSlot> slot = std::move(jeSlot);
    slot->Return(jeJournalFile ? std::move(jeJournalFile) : std::move(jeSlotFile));
}

// ---- TkrJournalFileSlot ----

TkrJournalFileSlot::TkrJournalFileSlot(std::u16string_view aFileName) : jfsFileName(aFileName) {}

TkrJournalFileSlot::~TkrJournalFileSlot() {
    if (!jfsFile) return;
    try {
        if (jfsFile->FileIsOpen()) jfsFile->CloseFile();
        DeleteJournal(os::PathFromText(jfsFileName), false);
    } catch (const std::exception&) {
        // An incomplete journal left behind is dropped by the next check.
    }
}

bool TkrJournalFileSlot::Lend(std::unique_ptr<TkrBasePosixFile>& aFile) {
    std::lock_guard guard(jfsLock);
    if (jfsLent || jfsRetired) return false;
    jfsLent = true;
    aFile = std::move(jfsFile);
    return true;
}

void TkrJournalFileSlot::Return(std::unique_ptr<TkrBasePosixFile> aFile) {
    std::lock_guard guard(jfsLock);
    jfsFile = std::move(aFile);
    jfsLent = false;
}

void TkrJournalFileSlot::Retire() {
    std::lock_guard guard(jfsLock);
    jfsRetired = true;
    jfsLent = false;
}

bool TkrJournalFileSlot::Retired() {
    std::lock_guard guard(jfsLock);
    return jfsRetired;
}

void Tkr1xJournalEngine::DeleteJournalFile(bool aMakeDurable) {
    std::unique_ptr<TkrBasePosixFile> file = std::move(jeJournalFile);
    try {
        if (file->FileIsOpen()) file->CloseFile();
    } catch (...) {
        if (aMakeDurable) krFatalException.store(true);
        throw;
    }
    DeleteJournal(os::PathFromText(bjeFileName), aMakeDurable);
}

// ---- TkrJournalLog ----

namespace {
// The releases under a cache's whole lock that the calling thread is in (see CheckpointLocked).
thread_local int tReleasesUnderCacheLock = 0;
}  // namespace

// The thread of a log that flushes its held table files for a checkpoint.
class TkrJournalLogFlusher final : public TkrThread {
  public:
    explicit TkrJournalLogFlusher(TkrJournalLog& aLog) : TkrThread(false), jlfLog(aLog) {
        krtName = u"krJournalLogFlusher";
    }

  protected:
    void DoExecute() override { jlfLog.RunFlusher(); }

  private:
    TkrJournalLog& jlfLog;
};

TkrJournalLog::TkrJournalLog(std::u16string_view aFileName, int32_t aKind)
    : jlFileName(aFileName), jlFolder(JournalFolder(aFileName)), jlKind(aKind) {}

TkrJournalLog::~TkrJournalLog() {
    StopFlusher();
    if (!jlFile) return;
    try {
        if (jlFile->FileIsOpen()) jlFile->CloseFile();
        // Every file was released (each holds the log until then): a replay would write nothing.
        if (!jlRetired && !jlForgotFile) DeleteJournal(os::PathFromText(jlFileName), false);
    } catch (const std::exception&) {
        // Left behind, the log replays nothing of its released files at the next check.
    }
}

void TkrJournalLog::FailLocked() noexcept {
    jlRetired = true;
    krFatalException.store(true);
    jlChanged.notify_all();
    jlDurableChanged.notify_all();
    WakeFlushWaiters();
}

void TkrJournalLog::WakeFlushWaiters() noexcept {
    jlFlushEnds.fetch_add(1, std::memory_order_release);
    jlFlushEnds.notify_all();
}

void TkrJournalLog::ThrowRetired() const {
    throw EkrServerException(DBIERR_KR_CORRUPTTRANS, krFatalErrorSuspendedText);
}

void TkrJournalLog::WriteGeneration(uint64_t aGeneration) {
    uint8_t record[krJournalRecordHeaderSize] = {};
    std::memcpy(record, krJournalGenerationSignature, 4);
    PutU64(record, 4, aGeneration);
    krPutU32(record, 12, JournalCrc(0, record, 12));
    jlFile->WriteFileExactAt(krJournalHeaderSize, sizeof record, record);
}

void TkrJournalLog::CreateFile() {
    const std::filesystem::path name = os::PathFromText(jlFileName);
    auto file = std::make_unique<TkrBasePosixFile>();
    file->fiName = name.filename();
    file->fiPath =
        os::ExpandFileName(name.parent_path().empty() ? std::filesystem::path(".") : name.parent_path()) / "";
    file->OpenFile(omReadWrite, smExclusive, false, true);
    jlFile = std::move(file);
    // A generation no earlier file of this name had: records a power cut kept of one never count.
    jlGeneration = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) | 1;
    uint8_t header[krJournalHeaderSize];
    std::memcpy(header, krJournalSignature, 4);
    krPutU32(header, 4, krJournalCompleteLogChanges);
    krPutI32(header, 8, jlKind);
    jlBases.clear();
    jlFile->WriteFileExactAt(0, sizeof header, header);
    WriteGeneration(jlGeneration);
    jlFile->SetFileSize(krJournalLogStart);
    jlAllocated = krJournalLogStart;
    // Header, generation and name are durable before any commit relies on them.
    jlFile->FlushFile(true, nullptr);
}

TkrBasePosixFile* TkrJournalLog::BeginAppend(int64_t& aOffset, uint64_t& aGeneration,
                                             TkrJournalBytes& aBuffer, bool aEntered) {
    std::unique_lock lock(jlLock);
    ++jlAppends;  // a cut of the file under way gives way to the commit after its piece
    jlChanged.wait(lock, [&] { return jlRetired || (!jlAppending && !jlCheckpointing); });
    // From here on the commit holds the log (or fails): no checkpoint starts before it ends its append.
    if (aEntered) jlEntering.fetch_sub(1, std::memory_order_seq_cst);
    if (jlRetired) ThrowRetired();
    jlAppending = true;
    aBuffer.clear();
    jlBuffer.clear();
    aBuffer.swap(jlBuffer);
    if (!jlFile) {
        try {
            CreateFile();
        } catch (...) {
            // No commit relies on the file yet: it goes (a failing device may keep it; the check then
            // finds its header incomplete).
            const bool created = jlFile != nullptr;
            jlFile.reset();
            if (created) {
                try {
                    DeleteJournal(os::PathFromText(jlFileName), false);
                } catch (const std::exception&) {
                }
            }
            KeepBuffer(aBuffer);
            jlAppending = false;
            jlChanged.notify_all();
            throw;
        }
    }
    if (jlAllocated - jlEnd < kLogGrowBytes / 4) {
        // Zeros end the log where they are read; a failure here leaves the log as it was.
        try {
            const std::vector<uint8_t> zeros(size_t{1} << 20, 0);
            const int64_t target = jlEnd + kLogGrowBytes;
            for (int64_t at = jlAllocated; at < target; at += static_cast<int64_t>(zeros.size()))
                jlFile->WriteFileExactAt(at, static_cast<uint32_t>(zeros.size()), zeros.data());
            jlAllocated = target;
        } catch (...) {
            KeepBuffer(aBuffer);
            jlAppending = false;
            jlChanged.notify_all();
            throw;
        }
    }
    aOffset = jlEnd;
    aGeneration = jlGeneration;
    return jlFile.get();
}

void TkrJournalLog::KeepBuffer(TkrJournalBytes& aBuffer) noexcept {
    // A large commit's buffer goes; a usual one's stays for the next commit.
    constexpr size_t kKeptBufferBytes = size_t{256} << 10;
    aBuffer.clear();
    if (aBuffer.capacity() > kKeptBufferBytes) {
        TkrJournalBytes().swap(aBuffer);
        return;
    }
    if (aBuffer.capacity() > jlBuffer.capacity()) jlBuffer.swap(aBuffer);
}

void TkrJournalLog::EndAppend(int64_t aEnd, const std::vector<std::pair<TkrBaseFile*, std::string>>& aFiles,
                              TkrJournalBytes& aBuffer, int64_t aUnwrittenFrom) {
    std::lock_guard guard(jlLock);
    if (aUnwrittenFrom < 0)
        KeepBuffer(aBuffer);
    else
        jlUnwritten.push_back(aUnwrittenFrom);
    jlEnd = aEnd;
    PublishRoomEnd();
    jlAllocated = std::max(jlAllocated, aEnd);
    jlAppending = false;
    ++jlInFlight;
    for (const auto& [file, name] : aFiles) {
        const auto [held, added] = jlFiles.try_emplace(file, HeldFile{name});
        ++held->second.Commits;
        if (!added) continue;
        std::lock_guard fileGuard(krFileJournalLogLock());
        file->SetJournalLog(shared_from_this());
    }
    jlChanged.notify_all();
}

bool TkrJournalLog::EndWrite(int64_t aFrom, int64_t aEnd, TkrJournalBytes& aBuffer, bool aWritten) noexcept {
    std::lock_guard guard(jlLock);
    // Commits append one after another, so the unwritten ones stand in the order of their places.
    const auto unwritten = std::find(jlUnwritten.begin(), jlUnwritten.end(), aFrom);
    if (unwritten != jlUnwritten.end()) jlUnwritten.erase(unwritten);
    KeepBuffer(aBuffer);
    jlChanged.notify_all();
    if (aWritten) return false;
    if (!jlRetired && !jlAppending && jlEnd == aEnd) {
        // Nothing was appended behind the commit: its place goes back, and the next commit's records are
        // written over what the failed write may have left (no base may come from it).
        jlEnd = aFrom;
        PublishRoomEnd();
        jlBases.clear();
        --jlInFlight;
        return true;
    }
    // A hole in the log would end every replay before the commits behind it.
    FailLocked();
    return false;
}

int64_t TkrJournalLog::WrittenEnd() const noexcept {
    return jlUnwritten.empty() ? jlEnd : jlUnwritten.front();
}

void TkrJournalLog::PublishRoomEnd() noexcept {
    // The mark that holds commits back pairs with their count of entering (see CheckpointLocked).
    if (jlCheckpointing || jlReleasesWaiting != 0)
        jlRoomEnd.store(std::numeric_limits<int64_t>::max(), std::memory_order_seq_cst);
    else
        jlRoomEnd.store(jlEnd, std::memory_order_relaxed);
}

std::vector<TkrBufferManager*> TkrJournalLog::CachesOfFiles() const {
    std::vector<TkrBufferManager*> caches;
    for (const auto& entry : jlFiles)
        if (TkrBufferManager* cache = entry.first->fiInCacheOf.load(std::memory_order_acquire))
            caches.push_back(cache);
    std::sort(caches.begin(), caches.end(), std::less<>());
    caches.erase(std::unique(caches.begin(), caches.end()), caches.end());
    return caches;
}

void TkrJournalLog::AbandonAppend(TkrJournalBytes& aBuffer) noexcept {
    std::lock_guard guard(jlLock);
    KeepBuffer(aBuffer);
    // Its records are written over by the next commit's: no base may come from them.
    jlBases.clear();
    jlAppending = false;
    jlChanged.notify_all();
}

template <class Sync>
void TkrJournalLog::SyncUnlocked(std::unique_lock<std::mutex>& aLock, bool& aBusy, Sync&& aSync) {
    aBusy = true;
    aLock.unlock();
    try {
        aSync();
    } catch (...) {
        aLock.lock();
        aBusy = false;
        FailLocked();
        throw;
    }
    aLock.lock();
    aBusy = false;
}

void TkrJournalLog::FlushLocked(std::unique_lock<std::mutex>& aLock) {
    const int64_t target = WrittenEnd();
    jlFlushTarget = target;
    SyncUnlocked(aLock, jlFlushing, [&] { jlFile->SyncFile(); });
    jlDurable = std::max(jlDurable, target);
    jlDurableSeen.store(jlDurable, std::memory_order_release);
    jlDurableChanged.notify_all();
    WakeFlushWaiters();
}

void TkrJournalLog::WaitDurable(int64_t aEnd) {
    std::unique_lock lock(jlLock);
    bool waitedForAppend = false;
    while (jlDurable < aEnd) {
        if (jlRetired) ThrowRetired();
        if (jlFlushing) {
            // A flush covers what was written before it began. The first commit that the running flush
            // does not cover waits to start the next one as soon as it ends; the commit whose flush ends
            // returns at once (flushing again for the commits behind it would keep it a whole flush more
            // from its session's next commit, and so shrink the next group).
            if (!jlNextFlusher && jlFlushTarget < aEnd) {
                jlNextFlusher = true;
                jlDurableChanged.wait(lock, [&] { return !jlFlushing || jlRetired; });
                jlNextFlusher = false;
                continue;
            }
            // Every other commit waits for the end of a flush without the log's lock: those it covers
            // return without taking the lock, so that the next flush starts without queueing behind them.
            const uint32_t ends = jlFlushEnds.load(std::memory_order_acquire);
            lock.unlock();
            jlFlushEnds.wait(ends, std::memory_order_acquire);
            if (jlDurableSeen.load(std::memory_order_acquire) >= aEnd) return;
            lock.lock();
            continue;
        }
        if (jlAppending && !waitedForAppend) {
            // A commit appending its records right now joins this flush rather than wait a whole flush
            // for the next: its append takes a small part of a flush's time (the wait is bounded all the
            // same, and nothing is made durable any later than its own flush would).
            waitedForAppend = true;
            jlChanged.wait_for(lock, kJoinAppendWait,
                               [&] { return !jlAppending || jlRetired || jlFlushing; });
            continue;
        }
        if (WrittenEnd() < aEnd) {
            // An earlier commit is writing its records (outside every lock, a write's time): a flush now
            // would not cover this one.
            jlChanged.wait(lock, [&] { return jlRetired || jlFlushing || WrittenEnd() >= aEnd; });
            continue;
        }
        // This commit flushes for every commit that finished its records meanwhile.
        FlushLocked(lock);
    }
}

void TkrJournalLog::PreFlushLocked(std::unique_lock<std::mutex>& aLock) {
    const int64_t end = jlEnd;
    std::vector<TkrBaseFile*> files;
    for (const auto& entry : jlFiles) files.push_back(entry.first);
    // Commits go on meanwhile. A flush of a table file only makes durable earlier what the system could
    // have written back on its own at any time: the log still holds every commit of the generation, so a
    // crash now recovers as before.
    SyncUnlocked(aLock, jlPreFlushing, [&] {
        for (TkrBaseFile* file : files) file->SyncFile();
    });
    jlPreFlushedAt = end;
    jlChanged.notify_all();
}

bool TkrJournalLog::CheckpointLocked(std::unique_lock<std::mutex>& aLock) {
    // The deferred headers take block 0's shard of their files. They are written under the whole lock of
    // each cache that holds a file of the log, taken before the checkpoint holds the log (in the order of
    // every lock of a cache, then the log's): a release under such a lock (a write-through commit lets go
    // of its files) that finds the checkpoint under way thus waits only for its flushes, which take no
    // lock of a cache, never for a header write that waits for the release's lock.
    // Entered under the whole lock of one cache (a release under it), the checkpoint would take the others
    // out of their order: it takes them only when they are free at once, and gives way otherwise.
    std::vector<TkrBufferManager*> caches;
    std::vector<std::unique_ptr<TkrBufferManagerLock>> cacheLocks;
    for (std::vector<TkrBufferManager*> wanted = CachesOfFiles(); wanted != caches;
         wanted = CachesOfFiles()) {
        const bool underCacheLock = tReleasesUnderCacheLock != 0 ||
                                    std::any_of(wanted.begin(), wanted.end(),
                                                [](TkrBufferManager* aCache) { return aCache->HoldsAll(); });
        aLock.unlock();
        cacheLocks.clear();
        caches = std::move(wanted);
        for (TkrBufferManager* cache : caches) {
            cacheLocks.push_back(underCacheLock
                                     ? std::make_unique<TkrBufferManagerLock>(*cache, std::try_to_lock)
                                     : std::make_unique<TkrBufferManagerLock>(*cache));
            if (cacheLocks.back()->Held()) continue;
            cacheLocks.clear();
            aLock.lock();
            return false;
        }
        aLock.lock();
        // Commits went on meanwhile: whatever holds the log now wakes the caller's wait when it is done.
        if (jlCheckpointing || jlRetired || jlInFlight != 0 || jlAppending || jlPreFlushing) return false;
    }
    jlCheckpointing = true;
    PublishRoomEnd();
    const bool threadCuts = jlFlusher && !jlStopFlusher;
    // Under the log's lock: the checkpoint's mark taken back and the waiters woken.
    const auto standDown = [&] {
        jlCheckpointing = false;
        PublishRoomEnd();
        jlChanged.notify_all();
    };
    // A commit that passed WaitForRoom may wait for the buffer manager's lock by now, or hold it, and would
    // wait there for the checkpoint: the checkpoint gives way. A commit that enters after the mark above
    // finds it and waits for the checkpoint in WaitForRoom.
    if (jlEntering.load(std::memory_order_seq_cst) != 0) {
        standDown();
        return false;
    }
    std::vector<TkrBaseFile*> files;
    for (const auto& entry : jlFiles) files.push_back(entry.first);
    aLock.unlock();
    const auto fail = [&] {
        cacheLocks.clear();
        aLock.lock();
        standDown();
        FailLocked();
    };
    bool gaveWay = false;
    try {
        // No commit is in flight: the deferred headers' newest images are those of durable commits. A write
        // pass of a file that is not the log's (one that a commit began after it let go of the file, which a
        // later commit then held again) may wait for a shard under the cache's lock: the checkpoint gives
        // way to it, and the caller tries again.
        for (TkrBaseFile* file : files) {
            if (file->TryWriteDeferredHeader()) continue;
            gaveWay = true;
            break;
        }
        cacheLocks.clear();
    } catch (...) {
        fail();
        throw;
    }
    if (gaveWay) {
        aLock.lock();
        standDown();
        // Nothing of the log wakes the caller when that pass ends: it comes back after a short while.
        jlChanged.wait_for(aLock, std::chrono::milliseconds(1));
        return false;
    }
    try {
        for (TkrBaseFile* file : files) {
            // A header write that another caller began (the cache's removal of the file) counts as a batch
            // of the file: the flush covers it.
            file->WaitForWriteQueues();
            file->SyncFile();
        }
        // The new generation ends the log at its first commit: the old records are never replayed.
        jlBases.clear();
        WriteGeneration(jlGeneration + 1);
        jlFile->SyncFile();
    } catch (...) {
        fail();
        throw;
    }
    // A log that a large commit grew goes back to its usual size, what the commits of one generation fill
    // (whatever the disk keeps beyond is of the old generation): the next generation's commits then grow it
    // with no zeros of their own. The log's thread cuts it once the log is idle (no commit waits for the
    // cut, which takes as long as many flushes); without the thread the checkpoint cuts it here.
    const int64_t usual = krJournalLogStart + gLogCheckpointBytes.load() + kLogGrowBytes;
    const bool grown = jlAllocated > krJournalLogStart + 4 * gLogCheckpointBytes.load() + kLogGrowBytes;
    if (grown && !threadCuts) {
        try {
            jlFile->SetFileSize(usual);
            jlAllocated = usual;
        } catch (const std::exception&) {
        }
    }
    aLock.lock();
    if (grown && threadCuts) {
        jlCutTo = usual;
        jlFlusherWake.notify_all();
    }
    ++jlGeneration;
    jlEnd = jlDurable = jlPreFlushedAt = krJournalLogStart;
    jlDurableSeen.store(jlDurable, std::memory_order_release);
    {
        std::lock_guard fileGuard(krFileJournalLogLock());
        for (TkrBaseFile* file : files) file->SetJournalLog(nullptr);
    }
    jlFiles.clear();
    jlCheckpointing = false;
    PublishRoomEnd();
    jlChanged.notify_all();
    return true;
}

bool TkrJournalLog::CheckpointDue() const noexcept {
    return !jlPreFlushing && !jlCheckpointing && !jlRetired && !jlForgotFile &&
           jlEnd - krJournalLogStart > gLogCheckpointBytes.load();
}

bool TkrJournalLog::FlushedLately() const noexcept {
    return jlEnd - jlPreFlushedAt <= gLogCheckpointBytes.load() / kPreFlushShare;
}

void TkrJournalLog::EndCommit() noexcept {
    std::unique_lock lock(jlLock);
    --jlInFlight;
    try {
        // The log's thread flushes the table files while commits go on, until little was written since
        // the last such flush; then, once no commit is in flight, the checkpoint proper holds the log only
        // for that little and the new generation. No commit waits for the long flushes, not even the next
        // one of a session that commits alone; without the thread a commit flushes once itself.
        if (CheckpointDue() && !FlushedLately()) {
            if (!jlFlusher && !jlStopFlusher) {
                try {
                    jlFlusher = krNewThread<TkrJournalLogFlusher>(*this);
                } catch (const std::exception&) {
                }
            }
            if (jlFlusher)
                jlFlusherWake.notify_one();
            else
                PreFlushLocked(lock);
        }
        if (CheckpointDue() && FlushedLately() && jlInFlight == 0 && !jlAppending &&
            jlEntering.load(std::memory_order_seq_cst) == 0)
            CheckpointLocked(lock);
    } catch (const std::exception&) {
        // The log is retired and the engine suspended; the commit stands.
    }
    jlChanged.notify_all();
}

void TkrJournalLog::WaitForTableFlushes() {
    std::unique_lock lock(jlLock);
    // The thread's flush notifies at its end; a flush that fails retires the log, which wants none.
    while (jlPreFlushing || (jlFlusher && !jlStopFlusher && CheckpointDue() && !FlushedLately()))
        jlChanged.wait_for(lock, std::chrono::milliseconds(10));
}

void TkrJournalLog::RunFlusher() {
    std::unique_lock lock(jlLock);
    for (;;) {
        jlFlusherWake.wait(
            lock, [&] { return jlStopFlusher || jlCutTo != 0 || (CheckpointDue() && !FlushedLately()); });
        if (jlStopFlusher) return;
        if (!CheckpointDue() || FlushedLately()) {
            CutWhenIdleLocked(lock);
            continue;
        }
        try {
            PreFlushLocked(lock);
        } catch (const std::exception&) {
            // The log is retired and the engine suspended: no checkpoint is due any more.
        }
    }
}

void TkrJournalLog::CutWhenIdleLocked(std::unique_lock<std::mutex>& aLock) {
    const auto wanted = [&] {
        return jlStopFlusher || jlCutTo == 0 || (CheckpointDue() && !FlushedLately());
    };
    // Idle: no commit asked to append since aAppends, none is on its way to the log or in flight (one whose
    // flush is slow is not idle), and no checkpoint is under way.
    const auto idle = [&](uint64_t aAppends) {
        return jlAppends == aAppends && jlEntering.load(std::memory_order_seq_cst) == 0 && !jlAppending &&
               !jlCheckpointing && !jlPreFlushing && jlInFlight == 0;
    };
    for (;;) {
        uint64_t appends = jlAppends;
        if (jlFlusherWake.wait_for(aLock, kIdleBeforeCut, wanted)) return;
        while (idle(appends)) {
            if (wanted()) return;
            // The commits of the generation lie below the cut (a log filled up to it is left for the
            // checkpoint that comes next), and a failed log keeps its file as it is.
            if (jlRetired || jlEnd >= jlCutTo || jlAllocated <= jlCutTo) {
                jlCutTo = 0;
                return;
            }
            // A piece at a time, holding the log as an append does (no commit appends, no checkpoint
            // begins): a commit that comes meanwhile waits for this piece only.
            const int64_t size = std::max(jlCutTo, jlAllocated - kCutPiece);
            appends = jlAppends;
            jlAppending = true;
            aLock.unlock();
            bool cut = false;
            try {
                jlFile->SetFileSize(size);
                cut = true;
            } catch (const std::exception&) {
                // The file keeps its size: its bytes beyond the log's end are of old generations.
            }
            aLock.lock();
            jlAppending = false;
            jlChanged.notify_all();
            if (!cut) {
                jlCutTo = 0;
                return;
            }
            jlAllocated = size;
        }
    }
}

void TkrJournalLog::StopFlusher() noexcept {
    {
        std::lock_guard guard(jlLock);
        jlStopFlusher = true;
    }
    jlFlusherWake.notify_all();
    // Waits for a flush under way: the files it flushes are still held.
    jlFlusher.reset();
}

void TkrJournalLog::WaitForRoom() {
    // Most commits find the log neither held by a checkpoint nor very large, and go on without the log's
    // lock, which the commits waiting for a flush take again and again (the wait comes while the commit
    // holds its tables). The commit counts as entering until it begins to append (under the buffer
    // manager's lock, where it must not wait for a checkpoint): a checkpoint that begins meanwhile gives
    // way (see CheckpointLocked), and one begun before is found here and waited for.
    jlEntering.fetch_add(1, std::memory_order_seq_cst);
    if (jlRoomEnd.load(std::memory_order_seq_cst) - krJournalLogStart < 4 * gLogCheckpointBytes.load())
        return;
    std::unique_lock lock(jlLock);
    jlEntering.fetch_sub(1, std::memory_order_seq_cst);
    jlChanged.notify_all();
    for (;;) {
        if (jlRetired) break;
        if (jlCheckpointing || jlReleasesWaiting != 0) {
            jlChanged.wait(lock);
            continue;
        }
        if (jlForgotFile || jlEnd - krJournalLogStart < 4 * gLogCheckpointBytes.load()) break;
        if (jlInFlight == 0 && !jlAppending && !jlPreFlushing && jlEntering.load() == 0 &&
            CheckpointLocked(lock))
            continue;
        // Timed: a checkpoint that gave way to a write pass of a file is tried again with nothing to wake it.
        jlChanged.wait_for(lock, std::chrono::milliseconds(10));
    }
    // Under the lock, with no checkpoint under way: none begins before this commit appends.
    jlEntering.fetch_add(1, std::memory_order_seq_cst);
}

void TkrJournalLog::LeaveUnappended() noexcept {
    std::lock_guard guard(jlLock);
    jlEntering.fetch_sub(1, std::memory_order_seq_cst);
    jlChanged.notify_all();
}

void TkrJournalLog::Checkpoint() {
    std::unique_lock lock(jlLock);
    for (;;) {
        jlChanged.wait(lock, [&] {
            return jlRetired || (jlInFlight == 0 && !jlAppending && !jlCheckpointing && !jlPreFlushing &&
                                 jlEntering.load() == 0);
        });
        if (jlRetired) ThrowRetired();
        if (!jlFile || jlForgotFile || CheckpointLocked(lock)) return;
    }
}

void TkrJournalLog::Retire() noexcept {
    std::lock_guard guard(jlLock);
    jlRetired = true;
    jlChanged.notify_all();
    jlDurableChanged.notify_all();
    WakeFlushWaiters();
}

int64_t TkrJournalLog::AppendSingle(const uint8_t* aRecord, const std::function<bool()>& aDue) {
    int64_t at = 0;
    uint64_t generation = 0;
    TkrJournalBytes buffer;
    TkrBasePosixFile* file = BeginAppend(at, generation, buffer);
    if (aDue) {
        bool due = false;
        {
            std::lock_guard guard(jlLock);
            due = aDue();
        }
        if (!due) {
            AbandonAppend(buffer);
            return -1;
        }
    }
    // A release or a void: the next image of every block is written whole again.
    jlBases.clear();
    uint8_t bytes[2 * krJournalRecordHeaderSize] = {};
    std::memcpy(bytes, aRecord, krJournalRecordHeaderSize);
    uint8_t* trailer = bytes + krJournalRecordHeaderSize;
    std::memcpy(trailer, krJournalGroupSignature, 4);
    krPutU32(trailer, 4, 1);
    PutU64(trailer, 8, krJournalRecordHeaderSize);
    krPutU32(trailer, 16, JournalCrc(0, aRecord, krJournalRecordHeaderSize));
    PutU64(trailer, 20, generation);
    try {
        file->WriteFileExactAt(at, sizeof bytes, bytes);
    } catch (...) {
        AbandonAppend(buffer);
        throw;
    }
    const int64_t end = at + static_cast<int64_t>(sizeof bytes);
    EndAppend(end, {}, buffer);
    return end;
}

void TkrJournalLog::VoidCommit(int64_t aOffset) {
    uint8_t record[krJournalRecordHeaderSize] = {};
    std::memcpy(record, krJournalVoidSignature, 4);
    PutU64(record, 4, static_cast<uint64_t>(aOffset));
    try {
        WaitDurable(AppendSingle(record));
    } catch (...) {
        Retire();
        krFatalException.store(true);
        EndCommit();
        throw;
    }
    EndCommit();  // the void's
    EndCommit();  // the commit's
}

void TkrJournalLog::ReleaseFile(TkrBaseFile* aFile) {
    std::unique_lock lock(jlLock);
    jlChanged.wait(lock, [&] { return !jlCheckpointing; });
    const auto held = jlFiles.find(aFile);
    if (held == jlFiles.end()) {
        {
            std::lock_guard fileGuard(krFileJournalLogLock());
            if (aFile->fiJournalLog.get() == this) aFile->SetJournalLog(nullptr);
        }
        lock.unlock();
        aFile->WriteOutstanding();
        return;
    }
    const std::string name = held->second.Name;
    uint64_t commits = held->second.Commits;
    ++jlInFlight;  // no checkpoint meanwhile
    lock.unlock();
    // A checkpoint that the release ends in takes the other caches' locks only by try (see CheckpointLocked).
    TkrBufferManager* const fileCache = aFile->fiInCacheOf.load(std::memory_order_acquire);
    const bool underCacheLock = fileCache != nullptr && fileCache->HoldsAll();
    if (underCacheLock) ++tReleasesUnderCacheLock;
    const struct LeftCacheLock {
        bool Under;
        ~LeftCacheLock() {
            if (Under) --tReleasesUnderCacheLock;
        }
    } leftCacheLock{underCacheLock};
    bool holdingBack = false;
    const auto stopHoldingBack = [&] {
        if (!holdingBack) return;
        std::lock_guard guard(jlLock);
        holdingBack = false;
        --jlReleasesWaiting;
        PublishRoomEnd();
        jlChanged.notify_all();
    };
    try {
        uint8_t record[krJournalRecordHeaderSize] = {};
        std::memcpy(record, krJournalReleaseSignature, 4);
        record[12] = static_cast<uint8_t>(name.size());
        std::memcpy(record + 13, name.data(), name.size());
        int64_t end = -1;
        while (end < 0) {
            // The file is durable with every commit the log counts of it before the log stops replaying
            // into it. Such a commit takes its batch under the cache's lock in which it appended (a file out
            // of the cache has none): once the lock was free its batch is taken, and the batches (each
            // writing the commit's blocks and leaving block 0 deferred) and a header write under way are
            // waited for; the deferred write follows.
            if (TkrBufferManager* cache = aFile->fiInCacheOf.load(std::memory_order_acquire)) {
                const TkrBufferManagerLock taken(*cache);  // the commits under the lock have taken theirs
            }
            aFile->WriteOutstanding();
            aFile->SyncFile();
            // A commit of the file appended meanwhile would stand before the record, its blocks perhaps not
            // durable: the file is made durable again, with new commits held back from now on.
            end = AppendSingle(record, [&] {
                const auto now = jlFiles.find(aFile);
                if (now == jlFiles.end() || now->second.Commits == commits) return true;
                commits = now->second.Commits;
                if (!holdingBack) {
                    holdingBack = true;
                    ++jlReleasesWaiting;
                    PublishRoomEnd();
                }
                return false;
            });
        }
        stopHoldingBack();
        EndCommit();  // the release's own
        WaitDurable(end);
    } catch (...) {
        stopHoldingBack();
        Retire();
        krFatalException.store(true);
        EndCommit();
        throw;
    }
    lock.lock();
    // A flush of the held files under way keeps each of them open until it is done.
    jlChanged.wait(lock, [&] { return !jlPreFlushing; });
    // A commit appended after the record is replayed after it: the log keeps the file for that one.
    const auto now = jlFiles.find(aFile);
    if (now != jlFiles.end() && now->second.Commits == commits) {
        jlFiles.erase(now);
        std::lock_guard fileGuard(krFileJournalLogLock());
        if (aFile->fiJournalLog.get() == this) aFile->SetJournalLog(nullptr);
    }
    lock.unlock();
    EndCommit();
}

void TkrJournalLog::ForgetFile(TkrBaseFile* aFile) noexcept {
    std::unique_lock lock(jlLock);
    jlChanged.wait(lock, [&] { return !jlPreFlushing; });
    if (jlFiles.erase(aFile) != 0) jlForgotFile = true;
}

void TkrJournalLog::SetCheckpointBytes(int64_t aBytes) noexcept { gLogCheckpointBytes.store(aBytes); }

bool TkrJournalLog::NameOf(TkrBaseFile* aFile, std::string& aName) {
    std::lock_guard guard(jlLock);
    const auto held = jlFiles.find(aFile);
    if (held == jlFiles.end()) return false;
    aName = held->second.Name;
    return true;
}

int64_t TkrJournalLog::End() {
    std::lock_guard guard(jlLock);
    return jlEnd;
}

size_t TkrJournalLog::FilesHeld() {
    std::lock_guard guard(jlLock);
    return jlFiles.size();
}

// ---- recovery ----

void Tkr1xJournalEngine::ReplayJournal(const std::filesystem::path& aJournalName,
                                       const std::filesystem::path& aFolder, bool aApply) {
    os::File journal = OpenJournalForReading(aJournalName);
    const std::u16string journalText = os::PathToText(aJournalName);
    {
        uint8_t header[krJournalHeaderSize];
        if (ReadJournal(journal, aJournalName, 0, header, sizeof header) != sizeof header ||
            std::memcmp(header, krJournalSignature, 4) != 0)
            throw Ekr1xJournalEngineException(DBIERR_UNKNOWNFILE, kNotJournalText, {journalText});
    }
    int64_t size = 0;
    try {
        size = journal.Size();
    } catch (const os::EOSError& e) {
        RaiseOS(DBIERR_READERR, e, u"Read journal (" + Quoted(aJournalName) + u")");
    }

    // The whole journal is read and checked first: a damaged one changes no table file.
    ReplayTargets targets(aJournalName, aFolder);
    std::vector<ReplayWrite> writes;
    std::vector<std::vector<uint8_t>> images;  // see ReplayWrite::Image
    uint64_t records = 0;
    const uint8_t wanted = aApply ? krJournalAfterImage : krJournalBeforeImage;
    uint8_t record[krJournalRecordHeaderSize];
    // A record wanted by the replay: its target, checked.
    auto addWrite = [&](int64_t aAt) {
        const auto sizeCode = static_cast<TkrBlockSize>(record[8]);
        const uint8_t nameLength = record[12];
        if (nameLength == 0) RaiseDamaged(aJournalName, aAt, u"no table file name");
        const size_t target =
            targets.Resolve(std::string_view(reinterpret_cast<const char*>(record + 13), nameLength), aAt);
        if (targets.Targets()[target].SizeCode != sizeCode)
            RaiseDamaged(aJournalName, aAt, u"a block size other than its table file's");
        writes.push_back({target, krGetU32(record, 4), aAt + krJournalRecordHeaderSize});
    };
    bool isLog = false;
    {
        uint8_t header[krJournalHeaderSize];
        ReadJournal(journal, aJournalName, 0, header, sizeof header);
        isLog =
            krGetU32(header, 4) == krJournalCompleteLog || krGetU32(header, 4) == krJournalCompleteLogChanges;
    }
    if (isLog) {
        // Whole commits in order (rolled back: in reverse), without voided ones, and for each table file
        // only the commits after its last release.
        const std::vector<LogCommit> commits = ReadLogCommits(journal, aJournalName);
        std::set<int64_t> voided;
        std::map<std::string, size_t> releasedAt;
        for (size_t i = 0; i < commits.size(); ++i) {
            voided.insert(commits[i].Voided.begin(), commits[i].Voided.end());
            for (const std::string& name : commits[i].Released) releasedAt[name] = i + 1;
        }
        // The bases of change records, rebuilt in the log's order over every whole commit (voided and
        // released ones too: the commits after them were written against their images).
        std::map<std::pair<std::string, uint32_t>, std::vector<uint8_t>> bases;
        std::map<std::pair<size_t, TkrBlockNumber>, size_t> changedWrites;  // the write of a rebuilt image
        std::vector<uint8_t> runs;
        for (size_t n = 0; n < commits.size(); ++n) {
            const size_t i = aApply ? n : commits.size() - 1 - n;
            const bool isVoided = voided.count(commits[i].Start) != 0;
            for (const int64_t at : commits[i].Records) {
                ReadJournal(journal, aJournalName, at, record, sizeof record);
                const std::string name(reinterpret_cast<const char*>(record + 13), record[12]);
                const bool isChange = std::memcmp(record, krJournalChangeSignature, 4) == 0;
                std::vector<uint8_t>* rebuilt = nullptr;
                if (aApply && record[9] == krJournalAfterImage) {
                    const uint32_t bytes = krBlockBytes(static_cast<TkrBlockSize>(record[8]));
                    auto key = std::make_pair(name, krGetU32(record, 4));
                    if (isChange) {
                        const auto base = bases.find(key);
                        if (base == bases.end() || base->second.size() != bytes)
                            RaiseDamaged(aJournalName, at, u"a change record without the image it changes");
                        uint8_t count[4];
                        ReadJournal(journal, aJournalName, at + krJournalRecordHeaderSize, count, 4);
                        runs.resize(krGetU32(count, 0));
                        ReadJournal(journal, aJournalName, at + krJournalRecordHeaderSize + 4, runs.data(),
                                    runs.size());
                        for (size_t r = 0; r < runs.size();) {
                            if (runs.size() - r < 8) RaiseDamaged(aJournalName, at, u"a run cut short");
                            const uint32_t offset = krGetU32(runs.data(), static_cast<uint32_t>(r));
                            const uint32_t length = krGetU32(runs.data(), static_cast<uint32_t>(r + 4));
                            r += 8;
                            if (offset > bytes || length > bytes - offset || length > runs.size() - r)
                                RaiseDamaged(aJournalName, at, u"a run beyond its block");
                            std::memcpy(base->second.data() + offset, runs.data() + r, length);
                            r += length;
                        }
                        rebuilt = &base->second;
                    } else if (record[10] == krJournalImageIsBase) {
                        std::vector<uint8_t>& image = bases[std::move(key)];
                        image.resize(bytes);
                        if (ReadJournal(journal, aJournalName, at + krJournalRecordHeaderSize, image.data(),
                                        bytes) != bytes)
                            throw Ekr1xJournalEngineException(DBIERR_READERR, kShortReadText,
                                                              {journalText, static_cast<int32_t>(bytes)});
                    } else {
                        bases.erase(key);
                    }
                }
                if (isVoided) continue;
                if (auto released = releasedAt.find(name);
                    released != releasedAt.end() && released->second > i)
                    continue;
                ++records;
                if (record[9] != wanted) continue;
                addWrite(at);
                if (rebuilt == nullptr) continue;
                // Only the block's last write counts: an earlier rebuilt image of it is not kept.
                ReplayWrite& write = writes.back();
                const auto [slot, isNew] = changedWrites.try_emplace(
                    std::make_pair(write.Target, write.BlockNum), writes.size() - 1);
                if (isNew) {
                    write.Image = images.size();
                    images.push_back(*rebuilt);
                } else {
                    ReplayWrite& earlier = writes[slot->second];
                    earlier.Skipped = true;
                    write.Image = earlier.Image;
                    images[write.Image] = *rebuilt;
                    slot->second = writes.size() - 1;
                }
            }
        }
    }
    for (int64_t at = krJournalHeaderSize; !isLog;) {
        const size_t got = ReadJournal(journal, aJournalName, at, record, sizeof record);
        if (got == 0) break;
        if (got != sizeof record)
            throw Ekr1xJournalEngineException(DBIERR_READERR, kShortReadText,
                                              {journalText, static_cast<int32_t>(krJournalRecordHeaderSize)});
        // The trailer of a checked journal ends the records (the check found them whole).
        if (std::memcmp(record, krJournalTrailerSignature, 4) == 0) break;
        if (std::memcmp(record, kRecordSignature, 4) != 0)
            RaiseDamaged(aJournalName, at, u"no record signature");
        if (record[8] > krbs64k) RaiseDamaged(aJournalName, at, u"an unknown block size");
        if (record[9] != krJournalBeforeImage && record[9] != krJournalAfterImage)
            RaiseDamaged(aJournalName, at, u"an unknown image kind");
        const auto sizeCode = static_cast<TkrBlockSize>(record[8]);
        const uint32_t bytes = krBlockBytes(sizeCode);
        if (size - at - static_cast<int64_t>(krJournalRecordHeaderSize) < static_cast<int64_t>(bytes))
            throw Ekr1xJournalEngineException(DBIERR_READERR, kShortReadText,
                                              {journalText, static_cast<int32_t>(bytes)});
        ++records;
        if (record[9] == wanted) addWrite(at);
        at += krJournalRecordHeaderSize + bytes;
    }
    // A commit appends at most one block per record: a block further out is no block of the commit. A
    // commit of the log is whole by its check (count, bytes, CRC-32C) and the files grow ahead of their
    // commits' blocks without a flush of their own before the log's, so a power cut may leave a table file
    // shorter than blocks the log holds durably: they go back to their places (the blocks between stay
    // zero, as the growth made them); only a block number no file can hold is damage.
    for (const ReplayWrite& w : writes) {
        if (isLog ? w.BlockNum == krNoBlockNumber
                  : w.BlockNum >= targets.Targets()[w.Target].Blocks + records)
            RaiseDamaged(aJournalName, w.ImageOffset - krJournalRecordHeaderSize,
                         u"a block beyond the end of its table file");
    }

    std::vector<uint8_t> image;
    std::vector<bool> written(targets.Targets().size(), false);
    for (const ReplayWrite& w : writes) {
        if (w.Skipped) continue;
        ReplayTarget& target = targets.Targets()[w.Target];
        const uint32_t bytes = krBlockBytes(target.SizeCode);
        const uint8_t* from = nullptr;
        if (w.Image != ReplayWrite::kNoImage) {
            from = images[w.Image].data();
        } else {
            image.resize(bytes);
            if (ReadJournal(journal, aJournalName, w.ImageOffset, image.data(), bytes) != bytes)
                throw Ekr1xJournalEngineException(DBIERR_READERR, kShortReadText,
                                                  {journalText, static_cast<int32_t>(bytes)});
            from = image.data();
        }
        try {
            target.File.WriteAt(static_cast<int64_t>(w.BlockNum) * bytes, from, bytes);
        } catch (const os::EOSError& e) {
            RaiseOS(DBIERR_WRITEERR, e, u"Recover table file (" + Quoted(target.Path) + u")");
        }
        written[w.Target] = true;
    }
    // Every file is durable before the journal may go.
    for (size_t i = 0; i < written.size(); ++i) {
        if (!written[i]) continue;
        try {
            targets.Targets()[i].File.Flush();
        } catch (const os::EOSError& e) {
            RaiseOS(DBIERR_WRITEERR, e, u"Recover table file (" + Quoted(targets.Targets()[i].Path) + u")");
        }
    }
}

void Tkr1xJournalEngine::Check(std::u16string_view aAlias, const std::filesystem::path& aPath,
                               int32_t aClassKind, std::u16string_view aExtension) {
    if (!os::DirectoryExists(aPath)) throw Ekr1xJournalEngineException(DBIERR_INVALIDDIR);
    std::vector<std::filesystem::path> journals;
    std::error_code error;
    for (std::filesystem::directory_iterator it(aPath, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code kindError;
        if (it->is_directory(kindError)) continue;
        if (HasExtension(it->path(), aExtension)) journals.push_back(it->path());
    }
    if (error) {
        errno = error.value();
        throw krCreateOSError<Ekr1xJournalEngineException>(DBIERR_DIRNOACCESS,
                                                           u"List journals (" + Quoted(aPath) + u")");
    }
    std::sort(journals.begin(), journals.end());

    const TkrJournalDialogHook callback = krPlatformHooks().JournalDialog.load();
    const std::u16string pathText = os::PathToText(aPath);
    auto tell = [&](TkrJournalState aState, const std::filesystem::path& aJournal,
                    std::u16string_view aText) {
        return callback != nullptr && callback(aState, aAlias, pathText, os::PathToText(aJournal), aText);
    };
    for (const std::filesystem::path& journalName : journals) {
        bool complete = false;
        bool apply = true;
        try {
            os::File journal = OpenJournalForReading(journalName);
            const JournalHeader header = ReadJournalHeader(journal, journalName);
            // A checked journal whose records a power cut left in part was never complete: its flush did
            // not return, so no table file was touched.
            complete = header.Complete && (!header.Checked || TrailerFindsRecordsWhole(journal, journalName));
            if (!complete) {
                // The table files were not touched yet.
                tell(jsIncomplete, journalName, u"");
            } else if (header.Kind == krJournalKindRollback) {
                apply = false;
            } else if (header.Kind == krJournalKindBoth) {
                if (aClassKind == krJournalKindCommit)
                    apply = true;
                else if (aClassKind == krJournalKindRollback)
                    apply = false;
                else
                    apply = callback == nullptr || tell(jsComplete, journalName, u"");
            }
        } catch (const os::EAbort&) {
            throw;
        } catch (const std::exception& e) {
            tell(jsSkipping, journalName, ExceptionText(e));
            continue;
        }
        if (complete) {
            try {
                ReplayJournal(journalName, aPath, apply);
            } catch (const os::EAbort&) {
                throw;
            } catch (const std::exception& e) {
                tell(jsTrash, journalName, ExceptionText(e));
                throw;
            }
            // Left behind, a replayed journal would undo later commits at the next check: its removal
            // must succeed and be durable before the folder is used.
            DeleteJournal(journalName, true);
        } else {
            try {
                DeleteJournal(journalName, false);
            } catch (const os::EAbort&) {
                throw;
            } catch (const std::exception& e) {
                tell(jsSkipping, journalName, ExceptionText(e));
            }
        }
    }
}

// ---- classes ----

namespace {

template <class T>
std::unique_ptr<TkrBaseJournalEngine> NewJournal(std::u16string_view aFileName) {
    return std::make_unique<T>(aFileName);
}

const TkrJournalEngineClass kJournalClasses[] = {
    {u"Tkr1xJournalEngine", krJournalKindBoth, &NewJournal<Tkr1xJournalEngine>},
    {u"Tkr1xCommitJournalEngine", krJournalKindCommit, &NewJournal<Tkr1xCommitJournalEngine>},
    {u"Tkr1xRollbackJournalEngine", krJournalKindRollback, &NewJournal<Tkr1xRollbackJournalEngine>},
};

std::atomic<bool> gJournalClassesRegistered{false};
std::atomic<const TkrJournalEngineClass*> gConfiguredJournalClass{nullptr};

}  // namespace

void krRegisterJournalClasses() {
    // Every fail-safe commit asks: once registered and configured, nothing is written again.
    if (gJournalClassesRegistered.load(std::memory_order_acquire) &&
        gConfiguredJournalClass.load(std::memory_order_acquire) != nullptr)
        return;
    gJournalClassesRegistered.store(true);
    const TkrJournalEngineClass* none = nullptr;
    gConfiguredJournalClass.compare_exchange_strong(none, &kJournalClasses[2]);
}

const TkrJournalEngineClass* krFindJournalClass(std::u16string_view aName) {
    if (!gJournalClassesRegistered.load()) return nullptr;
    for (const TkrJournalEngineClass& cls : kJournalClasses)
        if (SameName(cls.ClassName, aName)) return &cls;
    return nullptr;
}

const TkrJournalEngineClass* krConfiguredJournalClass() noexcept { return gConfiguredJournalClass.load(); }

void krSetConfiguredJournalClass(const TkrJournalEngineClass* aClass) noexcept {
    gConfiguredJournalClass.store(aClass);
}

void krUnregisterJournalClasses() noexcept {
    const TkrJournalEngineClass* current = gConfiguredJournalClass.load();
    for (const TkrJournalEngineClass& cls : kJournalClasses)
        if (current == &cls) gConfiguredJournalClass.compare_exchange_strong(current, nullptr);
    gJournalClassesRegistered.store(false);
}

uint32_t krJournalCrc(uint32_t aCrc, const uint8_t* aBytes, size_t aSize) noexcept {
    return JournalCrc(aCrc, aBytes, aSize);
}

uint32_t krJournalCrcByTable(uint32_t aCrc, const uint8_t* aBytes, size_t aSize) noexcept {
    return JournalCrcByTable(aCrc, aBytes, aSize);
}

std::filesystem::path krJournalFileName(const std::filesystem::path& aFolder, uint32_t aNumber,
                                        std::u16string_view aExtension) {
    return aFolder /
           os::PathFromText(krFileNameWithExt(os::IntToStr(static_cast<int64_t>(aNumber)), aExtension));
}

}  // namespace kr
