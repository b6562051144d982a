#pragma once
// The read/write portal: the engine's reader/writer lock for structures that many threads read and few
// change. Any number of readers hold it together; a writer holds it alone. It is re-entrant per thread
// for reading and for writing, a writer may also read, and a reader may upgrade to writer: BeginWrite
// answers whether another writer got in between, so that an upgrading reader knows whether what it
// read is still valid. The counting is lock-free; waiting uses two events.
//
// Sections nest properly: a read section begun inside a write section ends before that write section,
// and a write section begun inside a read section ends before that read section.
//
// A thread keeps its per-thread records of the last few portals it used claimed between its sections, so
// that a section begun again finds its record without a claim; it gives them back when it moves on to
// other portals and when it ends. A portal destroyed while threads keep its records leaves each of them to
// its thread to free.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/foundation/objects.h"
#include "platform/sync.h"

namespace kr {

struct TkrPortalThreadRecords;

class TkrInternalReadWritePortal : public TkrObject {
  public:
    // Value of the portal counter when nobody holds the portal.
    static constexpr int32_t krPortalFree = 65535;

    TkrInternalReadWritePortal();
    // Waits until every reader and writer has left (also the last steps of an EndRead or EndWrite that
    // already freed the counter), then frees the thread states.
    ~TkrInternalReadWritePortal() override;

    void BeginRead();
    void EndRead();
    // EndRead for a caller that keeps the portal's owner alive until after the call (a cursor registered
    // with the table the portal guards): no thread can be waiting to free the portal behind this read, so
    // the call skips marking itself as leaving around its last signal.
    void EndReadKeptAlive();
    // True when no other thread acquired the write lock between this call's start and its acquisition
    // (and for a nested call by the writing thread); false when another writer came between.
    bool BeginWrite();
    // An assertion failure (krllSyncPortal, line 325) when the calling thread is not the writer.
    void EndWrite();

    // For portals created on first use: creates the portal when aPortal is nullptr and stores it by
    // compare-and-swap (a thread that lost the race frees its own); returns holding a read (write)
    // section of the portal in aPortal, and answers that portal (while other threads may still be
    // creating, the variable is only touched atomically: end the section through the answer).
    static TkrInternalReadWritePortal& CreateAndRead(TkrInternalReadWritePortal*& aPortal);
    static TkrInternalReadWritePortal& CreateAndWrite(TkrInternalReadWritePortal*& aPortal);

    // Diagnostics: the counter (krPortalFree when free), the writing thread (0 when none), the number
    // of outermost write acquisitions so far.
    int32_t Counter() const { return rwpPortal.load(std::memory_order_acquire); }
    uint32_t WriterID() const { return rwpWriterID.load(std::memory_order_acquire); }
    uint32_t Generation() const { return rwpGeneration.load(std::memory_order_acquire); }
    // False while a writer wants or holds the portal (new outermost readers wait).
    bool ReadersMayEnter() const { return rwpReadEvent.IsSet(); }
    // Diagnostics: the per-thread records of the portal, and those of them claimed by a thread.
    size_t ThreadStateCount() const { return rwpThreadStates.Count(false); }
    size_t ClaimedThreadStateCount() const { return rwpThreadStates.Count(true); }
    // How many portals' records a thread keeps claimed between its sections.
    static constexpr size_t krKeptThreadStates = 8;

  private:
    friend struct TkrPortalThreadRecords;

    // One thread's read nesting, taken from a pool of 24-byte records and reused by later threads.
    struct TkrThreadState {
        std::atomic<TkrThreadState*> tsNext;
        std::atomic<int32_t> tsInUse;  // -1 while claimed, 0 when free, 1 when left to its thread to free
        int32_t tsCount;               // read nesting of the owning thread
        std::atomic<uint32_t> tsID;    // owning thread, 0 when free
    };
    static_assert(sizeof(TkrThreadState) == 24);

    // 16 chains of records; a thread's chain is the exclusive-or of its identifier's four bytes.
    class TkrThreadStates {
      public:
        TkrThreadStates() = default;
        ~TkrThreadStates();
        TkrThreadState& Acquire(uint32_t aThreadID);
        // For a record that no other thread can free meanwhile (its portal is held or known alive).
        static void Release(TkrThreadState& aState);
        // For a record that its thread kept claimed: its portal may be gone (or going) meanwhile, and the
        // record is then the thread's to free. Touches nothing of the portal.
        static void ReleaseKept(TkrThreadState& aState) noexcept;
        size_t Count(bool aClaimedOnly) const;

      private:
        static unsigned Bucket(uint32_t aThreadID) {
            return (aThreadID ^ (aThreadID >> 8) ^ (aThreadID >> 16) ^ (aThreadID >> 24)) & 15;
        }
        static TkrThreadState* NextOf(TkrThreadState* aState);

        std::atomic<TkrThreadState*> tlcHashTable[16] = {};
    };

    static TkrInternalReadWritePortal& CreateAndEnter(TkrInternalReadWritePortal*& aPortal, bool aWrite);
    template <bool aMayBeFreed>
    void EndReadOf();
    // The calling thread's record in this portal: the one the thread keeps for the portal it used last
    // (no call), else through OwnStateSlow.
    inline TkrThreadState& OwnState();
    // A record the thread keeps for this portal among its others, else one found or claimed through
    // rwpThreadStates; kept from now on (unless the thread is ending).
    TkrThreadState& OwnStateSlow();
    // Whether the thread keeps aState (just answered by OwnState) claimed between its sections.
    bool IsKept(const TkrThreadState& aState) const;
    // Whether the calling thread holds the write lock.
    bool CallerWrites() const;

    // Marks a thread that gives the portal back and still signals its events afterwards; the
    // destructor, once it holds the portal, waits until no such thread is left.
    class Leaving;

    std::atomic<int32_t> rwpPortal{krPortalFree};
    std::atomic<int32_t> rwpLeaving{0};        // threads between giving the portal back and their last signal
    std::atomic<int32_t> rwpWritersTrying{0};  // writers between their first attempt and their success
    TkrThreadStates rwpThreadStates;
    os::Event rwpReadEvent{true, true};     // manual reset; reset while a writer wants or holds the portal
    std::atomic<bool> rwpReadOpen{true};    // mirrors rwpReadEvent for the readers' fast path
    os::Event rwpWriteEvent{false, false};  // auto reset; set when the portal may have become free
    std::atomic<uint32_t> rwpWriterID{0};
    int32_t rwpWriterCount = 0;  // changed by the writing thread only
    std::atomic<uint32_t> rwpGeneration{0};
    // Never reused within the process: a thread's memory of its last record names the portal by it.
    const uint64_t rwpInstance;
};

}  // namespace kr
