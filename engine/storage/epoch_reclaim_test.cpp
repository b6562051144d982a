#include "engine/storage/epoch_reclaim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kr {
namespace {

std::atomic<int> gFreed{0};
void CountFree(void*) { gFreed.fetch_add(1); }

// A reader on another thread, inside the bracket its case opens until the test lets it go.
class Reader {
  public:
    enum Kind { kScoped, kUnscoped, kUnscopedWithScopedInside };
    explicit Reader(Kind aKind) : rThread([this, aKind] { Run(aKind); }) {
        std::unique_lock lock(rMutex);
        rChanged.wait(lock, [this] { return rInside; });
    }
    void Leave() {
        {
            std::lock_guard lock(rMutex);
            rLeave = true;
        }
        rChanged.notify_all();
        rThread.join();
    }

  private:
    void Run(Kind aKind) {
        if (aKind == kScoped) {
            TkrEpochReader reader;
            Wait();
            return;
        }
        krEpochEnter();
        if (aKind == kUnscopedWithScopedInside) {
            // A walk inside the open bracket nests: its end does not end the bracket.
            TkrEpochReader inner;
        }
        Wait();
        krEpochLeave();
    }
    void Wait() {
        std::unique_lock lock(rMutex);
        rInside = true;
        rChanged.notify_all();
        rChanged.wait(lock, [this] { return rLeave; });
    }
    std::mutex rMutex;
    std::condition_variable rChanged;
    bool rInside = false;
    bool rLeave = false;
    std::thread rThread;
};

// An object retired while a reader is inside a bracket, scoped or opened without a scope, stays until that
// reader leaves, and goes at the first collection after.
TEST(EpochReclaimTest, RetiredObjectsWaitForTheReadersInsideABracket) {
    for (Reader::Kind kind : {Reader::kScoped, Reader::kUnscoped, Reader::kUnscopedWithScopedInside}) {
        SCOPED_TRACE(kind);
        gFreed = 0;
        TkrRetireList list;
        Reader reader(kind);
        int object = 0;
        list.Retire(&object, &CountFree);
        list.Collect();
        list.Collect();
        EXPECT_EQ(0, gFreed.load());
        EXPECT_EQ(1u, list.Count());
        reader.Leave();
        list.Collect();
        EXPECT_EQ(1, gFreed.load());
        EXPECT_EQ(0u, list.Count());
    }
}

}  // namespace
}  // namespace kr
