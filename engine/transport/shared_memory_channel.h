#pragma once
// Channels of the shared-memory transport and its server dictionary.
//
// A channel is one shared-memory object: a control block and a 65,536-byte section that one writer and
// one reader hand back and forth. The reader creates it (exclusively, owner-only) and the writer opens
// it; the writer-ready event tells the reader that a part is in the section, the reader-ready event
// tells the writer that it may write again. Either end disconnects the channel by a flag in the control
// block; a peer whose process is gone (the creator, or the writer that opened the channel) counts as
// disconnected, checked in every wait slice. A broken channel raises 11276.
//
// A frame of bhLength bytes travels as bhParts = bhLength / 65536 (rounded up) parts; only the first
// carries the header. The reader checks every part against the header; a frame whose part count or
// part lengths do not fit, or whose payload exceeds the reader's limit, breaks the channel.
//
// The dictionary lists the listening servers of one port on this machine: 256 entries of 280 bytes
// (used flag, name as one length byte and up to 255 bytes, server GUID, engine version) under a robust
// mutex. An entry whose name is malformed or whose server's listen channel is gone is freed whenever the
// dictionary is read.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/transport/message_frame.h"
#include "platform/guid.h"
#include "platform/shared_memory.h"

namespace kr {

inline constexpr uint32_t krSharedMemoryPartSize = 65536;
inline constexpr uint32_t krSharedMemoryWriteTimeout = 5000;

class TkrSharedMemoryChannel {
  public:
    // The reading end: creates the channel aName (object name in aScope) exclusively; EEXIST when the
    // name is taken.
    // A shared channel (a listen channel, written by many clients in turn) is not broken by a writer
    // that goes or times out, and its reads answer nullptr at their time limit.
    // With aGroup the channel is open to that group as well (0660).
    static std::unique_ptr<TkrSharedMemoryChannel> Create(os::SharedScope aScope, const std::string& aName,
                                                          bool aShared = false,
                                                          std::optional<gid_t> aGroup = std::nullopt);
    // The writing end of an existing channel; raises when there is none or it is not well formed.
    static std::unique_ptr<TkrSharedMemoryChannel> Open(os::SharedScope aScope, const std::string& aName,
                                                        bool aShared = false);
    // Disconnects the channel.
    ~TkrSharedMemoryChannel();
    TkrSharedMemoryChannel(const TkrSharedMemoryChannel&) = delete;
    TkrSharedMemoryChannel& operator=(const TkrSharedMemoryChannel&) = delete;

    const std::string& Name() const noexcept { return smcName; }
    // True when either end disconnected or the peer's process is gone.
    bool Disconnected() const noexcept;
    void Disconnect() noexcept;

    // Writer: puts one part of aLength bytes (at most 65536) into the section once the reader has handed
    // it back (at most aTimeoutMs).
    void WritePart(const void* aData, uint32_t aLength, uint32_t aTimeoutMs = krSharedMemoryWriteTimeout);
    // Reader: waits for a part (at most aTimeoutMs, 0xFFFFFFFF: no limit) and answers its bytes; they
    // stay valid until Unlock.
    const uint8_t* ReadPart(uint32_t& aLength, uint32_t aTimeoutMs = 0xFFFFFFFF);
    // Reader: hands the section back to the writer.
    void Unlock() noexcept;
    // Writers of a shared channel take turns under its robust mutex.
    void LockWriters();
    void UnlockWriters() noexcept;

  private:
    struct Layout;
    TkrSharedMemoryChannel(std::unique_ptr<os::SharedSection> aSection, std::string aName, bool aReader,
                           bool aShared);
    void smcBreak();
    bool smcPeerAlive() const noexcept;
    Layout& smcLayout() const noexcept;

    std::unique_ptr<os::SharedSection> smcSection;
    std::string smcName;
    bool smcReader;
    bool smcShared;
};

// Writes one frame into aChannel as parts of 65536 bytes (the header, the error-text block and the
// payload; bhParts set).
void krWriteSharedMemoryFrame(TkrSharedMemoryChannel& aChannel, TkrBaseHeader aHeader, const void* aErrorText,
                              uint32_t aErrorTextSize, const void* aPayload, uint32_t aPayloadSize);
// Reads one frame whole from aChannel: the header, and the rest (at most aMaxPayload bytes) into
// aPayload. A broken frame disconnects the channel and raises 11276.
void krReadSharedMemoryFrame(TkrSharedMemoryChannel& aChannel, uint64_t aMaxPayload, TkrBaseHeader& aHeader,
                             std::vector<uint8_t>& aPayload, uint32_t aTimeoutMs = 0xFFFFFFFF);

// The channel names of the transport: the listen channel of a port and server name, and a generated
// one (process id and a random part).
std::string krSharedMemoryListenName(uint16_t aPort, std::u16string_view aServerName);
std::string krSharedMemoryGeneratedName();

struct TkrSharedMemoryServerEntry {
    std::u16string Name;
    os::Guid ID;
    int32_t Version = 0;
};

class TkrSharedMemoryDictionary {
  public:
    static constexpr int kEntries = 256;
    static constexpr size_t kEntrySize = 280;
    // Creates or opens the dictionary of aPort (one this call creates is open to aGroup as well).
    TkrSharedMemoryDictionary(os::SharedScope aScope, uint16_t aPort,
                              std::optional<gid_t> aGroup = std::nullopt);
    ~TkrSharedMemoryDictionary();
    TkrSharedMemoryDictionary(const TkrSharedMemoryDictionary&) = delete;
    TkrSharedMemoryDictionary& operator=(const TkrSharedMemoryDictionary&) = delete;

    // Removes aName/aID, drops stale entries and fills the first free entry; "SharedMemoryDictionary
    // is full" when there is none.
    void Add(std::u16string_view aName, const os::Guid& aID, int32_t aVersion);
    void Remove(std::u16string_view aName, const os::Guid& aID);
    // The live servers, in entry order.
    std::vector<TkrSharedMemoryServerEntry> Servers();
    // The raw entry i (for checks and tests).
    uint8_t* Entry(int aIndex) const noexcept;

  private:
    class Lock;
    void smdVerify();
    void smdRemove(std::u16string_view aName, const os::Guid& aID);
    os::SharedScope smdScope;
    uint16_t smdPort;
    std::unique_ptr<os::SharedSection> smdSection;
};

}  // namespace kr
