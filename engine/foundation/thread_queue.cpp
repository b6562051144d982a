#include "engine/foundation/thread_queue.h"

#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/foundation/exceptions.h"
#include "platform/thread.h"

namespace kr {

namespace {
constexpr std::u16string_view kQueueUnit = u"krllThreadSafeQueue";
}

// --- TkrQueue ---------------------------------------------------------------------------------------

TkrQueueItem::TkrQueueItem(TkrQueue* aQueue) {
    if (aQueue != nullptr) aQueue->Append(this);
}

TkrQueueItem::~TkrQueueItem() {
    if (qiQueue != nullptr) qiQueue->Unlink(this);
}

TkrQueue::~TkrQueue() {
    while (std::unique_ptr<TkrQueueItem> item = Dequeue()) {
    }
}

std::unique_ptr<TkrQueueItem> TkrQueue::Dequeue() {
    TkrQueueItem* head = tsqItemsHead;
    if (head == nullptr) return nullptr;
    Unlink(head);
    return std::unique_ptr<TkrQueueItem>(head);
}

void TkrQueue::Append(TkrQueueItem* aItem) noexcept {
    aItem->qiQueue = this;
    aItem->qiQueuePrev = tsqItemsTail;
    aItem->qiQueueNext = nullptr;
    if (tsqItemsTail != nullptr)
        tsqItemsTail->qiQueueNext = aItem;
    else
        tsqItemsHead = aItem;
    tsqItemsTail = aItem;
}

void TkrQueue::Unlink(TkrQueueItem* aItem) noexcept {
    if (aItem->qiQueueNext != nullptr)
        aItem->qiQueueNext->qiQueuePrev = aItem->qiQueuePrev;
    else
        tsqItemsTail = aItem->qiQueuePrev;
    if (aItem->qiQueuePrev != nullptr)
        aItem->qiQueuePrev->qiQueueNext = aItem->qiQueueNext;
    else
        tsqItemsHead = aItem->qiQueueNext;
    aItem->qiQueue = nullptr;
    aItem->qiQueuePrev = nullptr;
    aItem->qiQueueNext = nullptr;
}

// --- TkrQueueItemList -------------------------------------------------------------------------------

TkrQueueItemList::~TkrQueueItemList() {
    TkrListEntry* entry = qilHead;
    qilHead = qilTail = nullptr;
    while (entry != nullptr) {
        TkrListEntry* next = entry->leNext;
        delete static_cast<TkrQueueEntry*>(entry)->qeItem;
        entry = next;
    }
}

void TkrQueueItemList::CheckEnds(int aLineIfTailOnly, int aLineIfHeadOnly) const {
    if (qilHead == nullptr && qilTail != nullptr) krAssertionFailure(kQueueUnit, aLineIfTailOnly);
    if (qilHead != nullptr && qilTail == nullptr) krAssertionFailure(kQueueUnit, aLineIfHeadOnly);
}

void TkrQueueItemList::Append(TkrQueueEntry* aFirst, TkrQueueEntry* aLast) {
    aLast->leNext = nullptr;
    if (qilTail != nullptr)
        qilTail->leNext = aFirst;
    else
        qilHead = aFirst;
    qilTail = aLast;
}

void TkrQueueItemList::Add(std::unique_ptr<TkrThreadSafeQueueItem> aItem) {
    CheckEnds(115, 117);
    TkrQueueEntry* entry = &aItem.release()->tqiListEntry;
    Append(entry, entry);
}

void TkrQueueItemList::Add(std::unique_ptr<TkrQueueItemList> aList) {
    CheckEnds(128, 130);
    if (aList->qilHead != nullptr) {
        Append(aList->qilHead, aList->qilTail);
        aList->qilHead = aList->qilTail = nullptr;
    }
}

// --- TkrThreadSafeQueue -----------------------------------------------------------------------------

TkrThreadSafeQueue::TkrThreadSafeQueue() { InitSListHead(tsqHead); }

TkrThreadSafeQueue::~TkrThreadSafeQueue() {
    TkrThreadSafeQueue::Terminate();
    // Woken readers still touch the events and locks on their way out.
    while (tsqReaders.load() != 0) os::Yield();
    while (TkrListEntry* entry = LockedPopEntrySList(tsqHead)) ItemOf(entry);
    // tsqList frees the chain that writers left.
}

std::unique_ptr<TkrThreadSafeQueueItem> TkrThreadSafeQueue::ItemOf(TkrListEntry* aEntry) noexcept {
    if (aEntry == nullptr) return nullptr;
    return std::unique_ptr<TkrThreadSafeQueueItem>(static_cast<TkrQueueEntry*>(aEntry)->qeItem);
}

void TkrThreadSafeQueue::Enqueue(std::unique_ptr<TkrThreadSafeQueueItem> aItem) {
    std::lock_guard guard(tsqListPadlock);
    tsqList.Add(std::move(aItem));
    tsqItemsAvailableEvent.Set();
}

void TkrThreadSafeQueue::Enqueue(std::unique_ptr<TkrQueueItemList> aList) {
    std::lock_guard guard(tsqListPadlock);
    tsqList.Add(std::move(aList));
    if (!tsqList.IsEmpty()) tsqItemsAvailableEvent.Set();
}

TkrListEntry* TkrThreadSafeQueue::PopReady() {
    std::lock_guard guard(tsqPopLock);
    return LockedPopEntrySList(tsqHead);
}

TkrListEntry* TkrThreadSafeQueue::TakeEntry() {
    if (TkrListEntry* entry = PopReady()) return entry;
    std::lock_guard guard(tsqListPadlock);
    TkrListEntry* entry = tsqList.qilHead;
    if (entry != nullptr) {
        if (entry->leNext != nullptr) {
            // The rest of the chain becomes ready for the other readers in one step.
            LockedPushEntriesSList(tsqHead, entry->leNext, tsqList.qilTail);
            tsqItemsAvailableEvent.Set();
        } else if (entry != tsqList.qilTail) {
            krAssertionFailure(kQueueUnit, 198);
        }
        tsqList.qilHead = tsqList.qilTail = nullptr;
        entry->leNext = nullptr;
    } else {
        entry = PopReady();  // another reader may have moved entries there meanwhile
    }
    if (entry == nullptr) tsqItemsAvailableEvent.Reset();
    return entry;
}

std::unique_ptr<TkrThreadSafeQueueItem> TkrThreadSafeQueue::Dequeue(uint32_t aTimeout) {
    struct Inside {
        std::atomic<int32_t>& readers;
        explicit Inside(std::atomic<int32_t>& aReaders) : readers(aReaders) { readers.fetch_add(1); }
        ~Inside() { readers.fetch_sub(1, std::memory_order_release); }
    } inside(tsqReaders);
    for (;;) {
        if (Terminated()) return nullptr;
        if (TkrListEntry* entry = TakeEntry()) return ItemOf(entry);
        const int signalled = os::WaitForAny({&tsqDieEvent, &tsqItemsAvailableEvent}, aTimeout);
        if (signalled != 1) return nullptr;  // ended, or the time-out passed
    }
}

void TkrThreadSafeQueue::Terminate() {
    tsqTerminated.store(true, std::memory_order_release);
    tsqDieEvent.Set();
}

}  // namespace kr
