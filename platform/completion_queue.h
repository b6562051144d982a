#pragma once
// The completion queue of the pooled transports: an unbounded first-in-first-out queue of completion
// packets (key, bytes, error) that any number of threads post to and wait on without a time limit, and a
// readiness reactor that watches sockets with epoll and posts one packet for every readiness of a
// watched descriptor (one-shot: the handler of the packet re-arms the descriptor when it wants more).
//
// The queue counts what was posted and what was taken, so that a waiter can learn when everything
// posted before a moment has been taken up (the transports' "breath") without needing a thread of the
// pool to take a marker packet.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/thread.h"

namespace kr::os {

struct Completion {
    uintptr_t Key = 0;
    uintptr_t Bytes = 0;
    uint32_t Error = 0;
};

class CompletionQueue {
  public:
    CompletionQueue() = default;
    CompletionQueue(const CompletionQueue&) = delete;
    CompletionQueue& operator=(const CompletionQueue&) = delete;

    void Post(uintptr_t aKey, uintptr_t aBytes, uint32_t aError);
    // The oldest packet; waits without limit for one.
    Completion Get();
    // The oldest packet, not yet counted as taken: the taker calls Taken() once it has done what a
    // waiter for the taken count must see done (waits without limit for a packet).
    Completion Take();
    void Taken();
    // Number of packets posted so far; a later TakenCount at least this large means all of them were taken.
    uint64_t PostedCount() const;
    uint64_t TakenCount() const;
    // Waits until aPosted packets were taken or aTimeoutMs passed; true when they were.
    bool WaitTaken(uint64_t aPosted, uint32_t aTimeoutMs) const;
    size_t Pending() const;
    // Drops every packet still queued.
    void Clear();

  private:
    mutable std::mutex fLock;
    mutable std::condition_variable fPosted;
    mutable std::condition_variable fTaken;
    std::deque<Completion> fItems;
    uint64_t fPostedCount = 0;
    uint64_t fTakenCount = 0;
};

class ReadinessReactor {
  public:
    // Starts the reactor thread; raises EOSError when epoll cannot be set up.
    explicit ReadinessReactor(CompletionQueue& aQueue);
    // Stops and joins the reactor thread.
    ~ReadinessReactor();
    ReadinessReactor(const ReadinessReactor&) = delete;
    ReadinessReactor& operator=(const ReadinessReactor&) = delete;

    // Watches aFd for input (or hang-up); its next readiness posts (aKey, 0, 0) once.
    void Watch(int aFd, uintptr_t aKey);
    // Watches again after a readiness was handled.
    void Rearm(int aFd, uintptr_t aKey);
    // Stops watching; a packet already posted stays in the queue.
    void Forget(int aFd) noexcept;

  private:
    void Run();

    CompletionQueue& fQueue;
    int fEpoll = -1;
    int fWake = -1;
    Thread fThread;
};

}  // namespace kr::os
