/*
 * Passes frames between two processes through one mapped section that a writer and a reader use in
 * turns, and keeps a table of the servers listening on a port. krWriteSharedMemoryFrame cuts a
 * frame into parts for WritePart; krReadSharedMemoryFrame collects them with ReadPart and gives
 * the section back with Unlock after each. Two shared events carry the turns, and a lost peer ends
 * in smcBreak, which throws. The dictionary is a separate object with its own lock. It judges a
 * server by opening that server's listen channel, so the channel has to exist before Add is
 * called.
 */
#include "engine/transport/shared_memory_channel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/transport/stream_connections.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace kr {

namespace {

// Indexes into Control.Events. WritePart waits for kReaderReady and signals kWriterReady; ReadPart
// waits for kWriterReady and Unlock signals kReaderReady. Swapping them at one place would leave
// both ends waiting.
constexpr int kWriterReady = 0;
constexpr int kReaderReady = 1;

[[noreturn]] void Lost(const char16_t* aWhat) { throw EkrBaseException(DBIERR_SERVERCOMMLOST, aWhat); }

}  // namespace

// Both processes map this struct, and Create and Open both pass its size, so the two ends must
// agree on field order and sizes. PartLength needs no atomic: it is written before the
// writer-ready signal and read after it.
struct TkrSharedMemoryChannel::Layout {
    os::SharedControl Control;
    std::atomic<uint32_t> Disconnected;
    std::atomic<int32_t> Writer;  // the process of the writing end, 0 before one opened the channel
    uint32_t PartLength;
    alignas(64) uint8_t Section[krSharedMemoryPartSize];
};

TkrSharedMemoryChannel::TkrSharedMemoryChannel(std::unique_ptr<os::SharedSection> aSection, std::string aName,
                                               bool aReader, bool aShared)
    : smcSection(std::move(aSection)), smcName(std::move(aName)), smcReader(aReader), smcShared(aShared) {}

TkrSharedMemoryChannel::Layout& TkrSharedMemoryChannel::smcLayout() const noexcept {
    return *static_cast<Layout*>(smcSection->Memory());
}

std::unique_ptr<TkrSharedMemoryChannel> TkrSharedMemoryChannel::Create(os::SharedScope aScope,
                                                                       const std::string& aName, bool aShared,
                                                                       std::optional<gid_t> aGroup) {
    const std::string objectName = os::SharedObjectName(aScope, aName);
    std::unique_ptr<os::SharedSection> section;
    try {
        section = os::SharedSection::Create(objectName, sizeof(Layout), aGroup);
    } catch (const os::EOSError& e) {
        // A channel left by a process that was killed keeps its name: it is taken over once its creator is
        // known to be gone, so that a server can start again after a crash.
        if (e.ErrorCode() != EEXIST || !os::RemoveSectionOfGoneCreator(objectName)) throw;
        // This second try is not guarded: when another process takes the freed name first, its
        // EEXIST goes to the caller.
        section = os::SharedSection::Create(objectName, sizeof(Layout), aGroup);
    }
    Layout& layout = *static_cast<Layout*>(section->Memory());
    os::InitSharedControl(layout.Control);
    // The section starts out free for the writer.
    layout.Control.Events[kReaderReady].store(1);
    return std::unique_ptr<TkrSharedMemoryChannel>(
        new TkrSharedMemoryChannel(std::move(section), aName, true, aShared));
}

std::unique_ptr<TkrSharedMemoryChannel> TkrSharedMemoryChannel::Open(os::SharedScope aScope,
                                                                     const std::string& aName, bool aShared) {
    auto section = os::SharedSection::Open(os::SharedObjectName(aScope, aName), sizeof(Layout));
    Layout& layout = *static_cast<Layout*>(section->Memory());
    // The magic number shows that the creator has set up the control block. A writer that comes
    // earlier is refused at once; there is no waiting here as there is in the dictionary's
    // constructor.
    if (layout.Control.Magic != os::kSharedControlMagic)
        throw os::EOSError(EINVAL, u"The shared-memory channel is not well formed");
    std::unique_ptr<TkrSharedMemoryChannel> channel(
        new TkrSharedMemoryChannel(std::move(section), aName, false, aShared));
    // A listen channel has many writers in turn, so no single process is recorded for it and
    // Writer stays 0.
    if (!aShared) layout.Writer.store(static_cast<int32_t>(::getpid()));
    return channel;
}

// A writing end sets no flag here. While its process runs on, the reader of a private channel
// learns of the end through an explicit Disconnect, not through this destructor.
TkrSharedMemoryChannel::~TkrSharedMemoryChannel() {
    // The listen channel is opened by many writers in turn: only its reader ends it.
    if (smcReader) {
        Disconnect();
    } else if (!smcShared && !os::ProcessAlive(smcLayout().Control.Creator)) {
        // The creator of a connection's channel was killed before it could remove the name: its one peer
        // does, so that a crashed process's channels do not stay behind in the machine's memory.
        os::RemoveSectionOfGoneCreator(smcSection->ObjectName());
    }
}

// The flag decides first, then the process of the other end. A reader counts a writer of 0 as
// alive, so that it can wait on a channel nobody has opened yet. The reader of a shared channel
// has no single peer to lose, so just the flag can end it.
bool TkrSharedMemoryChannel::smcPeerAlive() const noexcept {
    const Layout& layout = smcLayout();
    if (layout.Disconnected.load() != 0) return false;
    if (smcReader) {
        if (smcShared) return true;
        const pid_t writer = layout.Writer.load();
        return writer == 0 || os::ProcessAlive(writer);
    }
    return os::ProcessAlive(layout.Control.Creator);
}

bool TkrSharedMemoryChannel::Disconnected() const noexcept { return !smcPeerAlive(); }

void TkrSharedMemoryChannel::Disconnect() noexcept {
    Layout& layout = smcLayout();
    // The flag goes up before the signals: a waiter woken by them must find it set, or it would
    // take the wake-up for its turn at the section.
    layout.Disconnected.store(1);
    // Wake whoever waits on either side.
    os::SignalSharedEvent(layout.Control.Events[kWriterReady]);
    os::SignalSharedEvent(layout.Control.Events[kReaderReady]);
}

// The length is checked before anything is waited for or written, so a refused part leaves the
// channel usable.
void TkrSharedMemoryChannel::WritePart(const void* aData, uint32_t aLength, uint32_t aTimeoutMs) {
    if (aLength > krSharedMemoryPartSize) throw EkrBaseException(DBIERR_INVALIDPARAM);
    Layout& layout = smcLayout();
    const auto result = os::WaitSharedEvent(layout.Control.Events[kReaderReady], aTimeoutMs,
                                            [this] { return smcPeerAlive(); });
    // Disconnect signals this event too, so a signalled wait alone does not prove that the section
    // is free; the peer is asked again.
    if (result != os::SharedWaitResult::Signalled || !smcPeerAlive()) smcBreak();
    std::memcpy(layout.Section, aData, aLength);
    // Length and bytes must both be in place before the signal, because the reader may look at
    // them as soon as it is given.
    layout.PartLength = aLength;
    os::SignalSharedEvent(layout.Control.Events[kWriterReady]);
}

const uint8_t* TkrSharedMemoryChannel::ReadPart(uint32_t& aLength, uint32_t aTimeoutMs) {
    Layout& layout = smcLayout();
    const auto result = os::WaitSharedEvent(layout.Control.Events[kWriterReady], aTimeoutMs,
                                            [this] { return smcPeerAlive(); });
    // A quiet listen channel is normal, so its reader gets nullptr and aLength stays untouched. On
    // a private channel the same timeout breaks the channel.
    if (result == os::SharedWaitResult::TimedOut && smcShared && layout.Disconnected.load() == 0)
        return nullptr;
    // Asks the flag alone, not the writer's process: a part that was signalled is still delivered
    // when its writer has exited since.
    if (result != os::SharedWaitResult::Signalled || layout.Disconnected.load() != 0) smcBreak();
    // The length lies in memory the peer can write, so it is capped at the section size before a
    // caller uses it as a bound.
    aLength = std::min(layout.PartLength, krSharedMemoryPartSize);
    return layout.Section;
}

// Does not return: WritePart and ReadPart rely on the throw to keep them from going on to the
// section.
void TkrSharedMemoryChannel::smcBreak() {
    // A writer of a shared channel gives up alone; the channel stays for the others.
    if (smcReader || !smcShared) Disconnect();
    Lost(u"SharedMemory has been disconnected");
}

// Neither WritePart nor krWriteSharedMemoryFrame takes this lock. On a shared channel the caller
// holds it for the whole frame, or parts of two writers' frames would mix.
void TkrSharedMemoryChannel::LockWriters() {
    // A writer that died holding it left nothing half done: the section is handed over whole.
    os::LockShared(smcLayout().Control);
}

void TkrSharedMemoryChannel::UnlockWriters() noexcept { os::UnlockShared(smcLayout().Control); }

// Ends the use of the pointer ReadPart gave out: the writer may overwrite those bytes from here
// on.
void TkrSharedMemoryChannel::Unlock() noexcept {
    os::SignalSharedEvent(smcLayout().Control.Events[kReaderReady]);
}

void krWriteSharedMemoryFrame(TkrSharedMemoryChannel& aChannel, TkrBaseHeader aHeader, const void* aErrorText,
                              uint32_t aErrorTextSize, const void* aPayload, uint32_t aPayloadSize) {
    // Summed in 64 bits so that large sizes cannot wrap before the check. The header and the error
    // text must fit the first part together, since the later parts are cut from the payload alone.
    const uint64_t length = uint64_t{krHeaderSize} + aErrorTextSize + aPayloadSize;
    if (length > 0xFFFFFFFFu || krHeaderSize + uint64_t{aErrorTextSize} > krSharedMemoryPartSize)
        throw EkrBaseException(DBIERR_INVALIDPARAM);
    aHeader.bhLength = static_cast<uint32_t>(length);
    // Rounds up: 65536 bytes give 1 part, and 65537 give (65537 + 65535) / 65536 = 2.
    aHeader.bhParts = static_cast<uint32_t>((length + krSharedMemoryPartSize - 1) / krSharedMemoryPartSize);
    std::vector<uint8_t> part(static_cast<size_t>(std::min<uint64_t>(length, krSharedMemoryPartSize)));
    krEncodeHeader(aHeader, part.data());
    if (aErrorTextSize > 0) std::memcpy(part.data() + krHeaderSize, aErrorText, aErrorTextSize);
    const auto* payload = static_cast<const uint8_t*>(aPayload);
    // The payload bytes that still fit the first part. This cannot go below zero, as the check
    // above keeps header and error text within the part. With no payload it is 0, and a null
    // aPayload is never copied from.
    uint32_t first = static_cast<uint32_t>(part.size()) - krHeaderSize - aErrorTextSize;
    if (first > 0) std::memcpy(part.data() + krHeaderSize + aErrorTextSize, payload, first);
    aChannel.WritePart(part.data(), static_cast<uint32_t>(part.size()));
    // The rest goes out straight from the caller's buffer, which must stay unchanged until the
    // function returns.
    for (uint32_t at = first; at < aPayloadSize;) {
        const uint32_t n = std::min(aPayloadSize - at, krSharedMemoryPartSize);
        aChannel.WritePart(payload + at, n);
        at += n;
    }
}

// The caller's time limit covers the wait for the first part. Once a frame has begun, the writer
// has krSharedMemoryWriteTimeout for each further part.
void krReadSharedMemoryFrame(TkrSharedMemoryChannel& aChannel, uint64_t aMaxPayload, TkrBaseHeader& aHeader,
                             std::vector<uint8_t>& aPayload, uint32_t aTimeoutMs) {
    aPayload.clear();
    TkrFramePartChecker checker(krSharedMemoryPartSize);
    bool first = true;
    try {
        do {
            uint32_t length = 0;
            const uint8_t* part = aChannel.ReadPart(length, first ? aTimeoutMs : krSharedMemoryWriteTimeout);
            // The peer can still write the section: the header is read from it once, into a copy that both
            // the part check and the length bound use.
            uint8_t head[krHeaderSize];
            // A first part too short for a header leaves head unfilled, so the part itself goes to
            // the checker. The code below relies on Check to throw for it.
            const bool copied = first && length >= krHeaderSize;
            if (copied) std::memcpy(head, part, krHeaderSize);
            checker.Check(copied ? head : part, length);
            if (first) {
                aHeader = krDecodeHeader(head);
                // Tested before any byte is stored, so an announced length cannot make aPayload
                // grow past the limit. The bound counts the error-text block as well, because that
                // block is delivered in aPayload.
                if (aHeader.bhLength - uint64_t{krHeaderSize} > aMaxPayload)
                    Lost(u"Frame length out of bounds");
                part += krHeaderSize;
                length -= krHeaderSize;
                first = false;
            }
            aPayload.insert(aPayload.end(), part, part + length);
            aChannel.Unlock();
        } while (checker.InFrame());
    } catch (...) {
        // Any failure, a failed allocation included, leaves the frame half read. Without the
        // disconnection the next read would start in the middle of it.
        aChannel.Disconnect();
        throw;
    }
}

// Built from port and server name alone, so a client can work out the name without asking: port
// 5000 and Alpha give krSharedMemoryTransport_5000_Alpha_SharedMemory.
std::string krSharedMemoryListenName(uint16_t aPort, std::u16string_view aServerName) {
    return "krSharedMemoryTransport_" + std::to_string(aPort) + "_" + os::Utf16ToUtf8(aServerName) +
           "_SharedMemory";
}

std::string krSharedMemoryGeneratedName() {
    return "TkrSharedMemoryServer_" + std::to_string(::getpid()) + "_" + os::RandomNamePart();
}

// ---- Dictionary ----

namespace {

constexpr size_t kDictionaryHeader = 256;  // the control block, padded
static_assert(sizeof(os::SharedControl) <= kDictionaryHeader);
// 256 + 256 * 280 = 71936 bytes.
constexpr size_t kDictionarySize =
    kDictionaryHeader + TkrSharedMemoryDictionary::kEntries * TkrSharedMemoryDictionary::kEntrySize;

// The name of a used entry, or false when it is malformed (empty, control characters, '/', not UTF-8).
bool EntryName(const uint8_t* aEntry, std::u16string& aName) {
    const uint8_t length = aEntry[4];
    if (length == 0) return false;
    const std::string_view bytes(reinterpret_cast<const char*>(aEntry + 5), length);
    for (const unsigned char c : bytes)
        if (c < 0x20 || c == '/' || c == 0x7F) return false;
    try {
        aName = os::Utf8ToUtf16(bytes);
    } catch (...) {
        return false;
    }
    // Converting back must give the same bytes, which refuses input that the conversion accepts
    // but would spell differently.
    return os::Utf16ToUtf8(aName) == bytes;
}

}  // namespace

// smdVerify and smdRemove do not lock for themselves: Add, Remove and Servers hold one Lock around
// the calls.
class TkrSharedMemoryDictionary::Lock {
  public:
    explicit Lock(TkrSharedMemoryDictionary& aOwner)
        : fControl(*static_cast<os::SharedControl*>(aOwner.smdSection->Memory())) {
        // A holder that died may have left a half-written entry: the verify step of every use drops it.
        os::LockShared(fControl);
    }
    ~Lock() { os::UnlockShared(fControl); }

  private:
    os::SharedControl& fControl;
};

TkrSharedMemoryDictionary::TkrSharedMemoryDictionary(os::SharedScope aScope, uint16_t aPort,
                                                     std::optional<gid_t> aGroup)
    : smdScope(aScope), smdPort(aPort) {
    const std::string name =
        os::SharedObjectName(aScope, "TkrSharedMemoryDictionary_" + std::to_string(aPort) + "_SharedMemory");
    // At most two rounds. The first may find an object that never got its control block, wait up
    // to 100 * 10 ms for it and unlink it; the second creates it anew, or gives up if it meets
    // another such object.
    for (int attempt = 0; !smdSection; ++attempt) {
        try {
            smdSection = os::SharedSection::Create(name, kDictionarySize, aGroup);
            os::InitSharedControl(*static_cast<os::SharedControl*>(smdSection->Memory()));
            // The table must outlive the process that happened to create it, since other servers
            // have their entries there.
            smdSection->KeepName();
        } catch (const os::EOSError& e) {
            if (e.ErrorCode() != EEXIST) throw;
            smdSection = os::SharedSection::Open(name, kDictionarySize);
            // The creator sets the control block up right after creating the object.
            const auto& control = *static_cast<const os::SharedControl*>(smdSection->Memory());
            for (int wait = 0; control.Magic != os::kSharedControlMagic && wait < 100; ++wait) os::Sleep(10);
            if (control.Magic != os::kSharedControlMagic) {
                if (attempt > 0)
                    throw os::EOSError(EINVAL, u"The shared-memory dictionary is not well formed");
                // Left by a creator that died before setting it up: made anew.
                smdSection.reset();
                ::shm_unlink(name.c_str());
            }
        }
    }
}

TkrSharedMemoryDictionary::~TkrSharedMemoryDictionary() = default;

// The index is not checked; callers keep it within 0 to kEntries - 1.
uint8_t* TkrSharedMemoryDictionary::Entry(int aIndex) const noexcept {
    return static_cast<uint8_t*>(smdSection->Memory()) + kDictionaryHeader +
           kEntrySize * static_cast<size_t>(aIndex);
}

void TkrSharedMemoryDictionary::smdVerify() {
    for (int i = 0; i < kEntries; ++i) {
        uint8_t* entry = Entry(i);
        uint32_t used;
        std::memcpy(&used, entry, 4);
        if (used == 0) continue;
        std::u16string name;
        bool live = EntryName(entry, name);
        if (live) {
            try {
                // Opened as shared, so the probe neither records itself as the writer nor removes
                // the name or disconnects the channel when it goes.
                auto probe =
                    TkrSharedMemoryChannel::Open(smdScope, krSharedMemoryListenName(smdPort, name), true);
                live = !probe->Disconnected();
            } catch (...) {
                live = false;
            }
        }
        if (!live) std::memset(entry, 0, kEntrySize);
    }
}

// The server's listen channel has to exist already: the next smdVerify, in whatever process, frees
// an entry whose channel cannot be opened.
void TkrSharedMemoryDictionary::Add(std::u16string_view aName, const os::Guid& aID, int32_t aVersion) {
    std::string bytes = os::Utf16ToUtf8(aName);
    if (bytes.size() > 255) bytes.resize(255);
    Lock lock(*this);
    // Removing the old entry first lets a server register again without using a second slot, even
    // in a full table.
    smdRemove(aName, aID);
    smdVerify();
    for (int i = 0; i < kEntries; ++i) {
        uint8_t* entry = Entry(i);
        uint32_t used;
        std::memcpy(&used, entry, 4);
        if (used != 0) continue;
        std::memset(entry, 0, kEntrySize);
        entry[4] = static_cast<uint8_t>(bytes.size());
        std::memcpy(entry + 5, bytes.data(), bytes.size());
        aID.ToBytes(entry + 260);
        std::memcpy(entry + 276, &aVersion, 4);
        // The used flag is written last. If the process dies before this, the entry still reads as
        // free and the next Add clears it.
        used = 0xFFFFFFFF;
        std::memcpy(entry, &used, 4);
        return;
    }
    throw EkrBaseException(u"SharedMemoryDictionary is full");
}

void TkrSharedMemoryDictionary::Remove(std::u16string_view aName, const os::Guid& aID) {
    Lock lock(*this);
    smdRemove(aName, aID);
}

// Needs the lock held. Both name and GUID must match, so a server cannot drop the entry of a
// namesake, and the search ends at the first match.
void TkrSharedMemoryDictionary::smdRemove(std::u16string_view aName, const os::Guid& aID) {
    for (int i = 0; i < kEntries; ++i) {
        uint8_t* entry = Entry(i);
        uint32_t used;
        std::memcpy(&used, entry, 4);
        std::u16string name;
        if (used == 0 || !EntryName(entry, name)) continue;
        if (os::SameTextIgnoringAsciiCase(name, aName) && os::Guid::FromBytes(entry + 260) == aID) {
            std::memset(entry, 0, kEntrySize);
            return;
        }
    }
}

std::vector<TkrSharedMemoryServerEntry> TkrSharedMemoryDictionary::Servers() {
    Lock lock(*this);
    smdVerify();
    std::vector<TkrSharedMemoryServerEntry> servers;
    for (int i = 0; i < kEntries; ++i) {
        const uint8_t* entry = Entry(i);
        uint32_t used;
        std::memcpy(&used, entry, 4);
        TkrSharedMemoryServerEntry server;
        if (used == 0 || !EntryName(entry, server.Name)) continue;
        server.ID = os::Guid::FromBytes(entry + 260);
        std::memcpy(&server.Version, entry + 276, 4);
        servers.push_back(std::move(server));
    }
    return servers;
}

}  // namespace kr
