#pragma once
// Queues: a plain first-in first-out list of linked items (not thread-safe), and a producer/consumer
// queue that any number of threads write and read, whose readers wait for items and are all woken when
// the queue is ended. Writers append under a padlock; the entries readers take come from a lock-free
// list whose pops are serialised (pushes stay lock-free).
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/foundation/interlocked.h"
#include "engine/foundation/objects.h"
#include "engine/foundation/padlock.h"
#include "platform/sync.h"

namespace kr {

class TkrQueue;

// An item of a TkrQueue. Created with its queue it joins the queue's tail; destroyed it leaves the
// queue it is in. The queue owns the items it holds.
class TkrQueueItem : public TkrObject {
  public:
    explicit TkrQueueItem(TkrQueue* aQueue);
    ~TkrQueueItem() override;

    TkrQueue* Queue() const noexcept { return qiQueue; }

  private:
    friend class TkrQueue;

    TkrQueue* qiQueue = nullptr;
    TkrQueueItem* qiQueuePrev = nullptr;
    TkrQueueItem* qiQueueNext = nullptr;
};

class TkrQueue : public TkrObject {
  public:
    TkrQueue() = default;
    // Frees every item still queued.
    ~TkrQueue() override;

    // Creates an item of type T (its constructor takes the queue first) at the tail of this queue.
    template <class T, class... Args>
    T& Emplace(Args&&... aArgs) {
        return *new T(this, std::forward<Args>(aArgs)...);  // the queue holds it from its constructor on
    }
    // Unlinks and answers the head; nullptr when the queue is empty.
    std::unique_ptr<TkrQueueItem> Dequeue();
    bool IsEmpty() const noexcept { return tsqItemsHead == nullptr; }

  private:
    friend class TkrQueueItem;

    void Append(TkrQueueItem* aItem) noexcept;
    void Unlink(TkrQueueItem* aItem) noexcept;

    TkrQueueItem* tsqItemsHead = nullptr;
    TkrQueueItem* tsqItemsTail = nullptr;
};

// --- Thread-safe queue ------------------------------------------------------------------------------

class TkrThreadSafeQueueItem;

// The link of a queued item; the lock-free lists chain these.
struct TkrQueueEntry : TkrListEntry {
    TkrThreadSafeQueueItem* qeItem;
};

// Base of the objects a TkrThreadSafeQueue holds.
class TkrThreadSafeQueueItem : public TkrObject {
  public:
    TkrThreadSafeQueueItem() { tqiListEntry.qeItem = this; }

  private:
    friend class TkrQueueItemList;
    friend class TkrThreadSafeQueue;

    TkrQueueEntry tqiListEntry{};
};

// A chain of items that a producer builds without locking and hands to a queue in one step. Owns its
// items; not thread-safe.
class TkrQueueItemList : public TkrObject {
  public:
    TkrQueueItemList() = default;
    ~TkrQueueItemList() override;

    // Appends the item and takes ownership.
    void Add(std::unique_ptr<TkrThreadSafeQueueItem> aItem);
    // Appends the whole chain of aList and frees aList (also when it was empty).
    void Add(std::unique_ptr<TkrQueueItemList> aList);
    bool IsEmpty() const noexcept { return qilHead == nullptr; }

  private:
    friend class TkrThreadSafeQueue;

    // Raises the internal assertion of the queue unit when head and tail disagree.
    void CheckEnds(int aLineIfTailOnly, int aLineIfHeadOnly) const;
    void Append(TkrQueueEntry* aFirst, TkrQueueEntry* aLast);

    TkrQueueEntry* qilHead = nullptr;
    TkrQueueEntry* qilTail = nullptr;
};

class TkrThreadSafeQueue : public TkrObject {
  public:
    TkrThreadSafeQueue();
    // Terminates, waits until every reader has left Dequeue (each answers nullptr), then frees every
    // item still held.
    ~TkrThreadSafeQueue() override;

    // Append under the padlock; the queue owns the items. Items enqueued after Terminate are kept (and
    // freed with the queue) but never handed out.
    void Enqueue(std::unique_ptr<TkrThreadSafeQueueItem> aItem);
    void Enqueue(std::unique_ptr<TkrQueueItemList> aList);
    // The next item, waiting up to aTimeout ms for one (os::INFINITE: without limit, 0: not at all);
    // nullptr on time-out and once the queue is terminated.
    std::unique_ptr<TkrThreadSafeQueueItem> Dequeue(uint32_t aTimeout);
    // Ends the queue: every waiting reader and every later Dequeue answers nullptr.
    virtual void Terminate();
    bool Terminated() const noexcept { return tsqTerminated.load(std::memory_order_acquire); }
    // Threads inside Dequeue at this moment (diagnostics).
    int32_t ReaderCount() const noexcept { return tsqReaders.load(std::memory_order_acquire); }

  private:
    static std::unique_ptr<TkrThreadSafeQueueItem> ItemOf(TkrListEntry* aEntry) noexcept;
    // The core of a dequeue once the queue is known to be open: an entry from the ready list or the
    // writers' chain, or nullptr.
    TkrListEntry* TakeEntry();
    // Pops one entry of tsqHead. Readers pop one at a time: a reader that has popped an entry may free
    // its item at once, and a second reader popping at the same moment would read the freed entry's link.
    TkrListEntry* PopReady();

    std::atomic<bool> tsqTerminated{false};
    std::atomic<int32_t> tsqReaders{0};  // threads inside Dequeue
    TkrListHead tsqHead{};
    TkrPadlock tsqListPadlock{true};
    TkrPadlock tsqPopLock{true};
    TkrQueueItemList tsqList;
    os::Event tsqDieEvent{true, false};
    os::Event tsqItemsAvailableEvent{true, false};
};

}  // namespace kr
