#include "platform/completion_queue.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace kr::os {

void CompletionQueue::Post(uintptr_t aKey, uintptr_t aBytes, uint32_t aError) {
    {
        std::lock_guard guard(fLock);
        fItems.push_back({aKey, aBytes, aError});
        ++fPostedCount;
    }
    fPosted.notify_one();
}

Completion CompletionQueue::Get() {
    const Completion item = Take();
    Taken();
    return item;
}

Completion CompletionQueue::Take() {
    std::unique_lock guard(fLock);
    fPosted.wait(guard, [this] { return !fItems.empty(); });
    const Completion item = fItems.front();
    fItems.pop_front();
    return item;
}

void CompletionQueue::Taken() {
    {
        std::lock_guard guard(fLock);
        ++fTakenCount;
    }
    fTaken.notify_all();
}

uint64_t CompletionQueue::PostedCount() const {
    std::lock_guard guard(fLock);
    return fPostedCount;
}

uint64_t CompletionQueue::TakenCount() const {
    std::lock_guard guard(fLock);
    return fTakenCount;
}

bool CompletionQueue::WaitTaken(uint64_t aPosted, uint32_t aTimeoutMs) const {
    std::unique_lock guard(fLock);
    return fTaken.wait_for(guard, std::chrono::milliseconds(aTimeoutMs),
                           [&] { return fTakenCount >= aPosted; });
}

size_t CompletionQueue::Pending() const {
    std::lock_guard guard(fLock);
    return fItems.size();
}

void CompletionQueue::Clear() {
    std::lock_guard guard(fLock);
    fTakenCount += fItems.size();
    fItems.clear();
    fTaken.notify_all();
}

namespace {
[[noreturn]] void RaiseErrno(const char* aWhat) {
    const int error = errno;
    throw EOSError(error, AsciiToUtf16(std::string(aWhat) + ": " + std::strerror(error)));
}
}  // namespace

ReadinessReactor::ReadinessReactor(CompletionQueue& aQueue) : fQueue(aQueue) {
    fEpoll = epoll_create1(EPOLL_CLOEXEC);
    if (fEpoll < 0) RaiseErrno("epoll_create1");
    fWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fWake < 0) {
        ::close(fEpoll);
        RaiseErrno("eventfd");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;  // the wake descriptor
    epoll_ctl(fEpoll, EPOLL_CTL_ADD, fWake, &event);
    fThread.Start([this] { Run(); }, u"ReadinessReactor");
}

ReadinessReactor::~ReadinessReactor() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fWake, &one, sizeof one);
    fThread.Join();
    ::close(fWake);
    ::close(fEpoll);
}

void ReadinessReactor::Watch(int aFd, uintptr_t aKey) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = static_cast<uint64_t>(aKey);
    if (epoll_ctl(fEpoll, EPOLL_CTL_ADD, aFd, &event) != 0) RaiseErrno("epoll_ctl(ADD)");
}

void ReadinessReactor::Rearm(int aFd, uintptr_t aKey) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = static_cast<uint64_t>(aKey);
    if (epoll_ctl(fEpoll, EPOLL_CTL_MOD, aFd, &event) != 0) RaiseErrno("epoll_ctl(MOD)");
}

void ReadinessReactor::Forget(int aFd) noexcept { epoll_ctl(fEpoll, EPOLL_CTL_DEL, aFd, nullptr); }

void ReadinessReactor::Run() {
    epoll_event events[64];
    for (;;) {
        const int n = epoll_wait(fEpoll, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0) return;  // woken to stop
            fQueue.Post(static_cast<uintptr_t>(events[i].data.u64), 0, 0);
        }
    }
}

}  // namespace kr::os
