#pragma once
// A lock-free stack of pointers. Its nodes (16 bytes: a list entry and the item) live in 4 KB pages
// from BlockPools[0], 255 to a page; pages are given back only when the stack is destroyed, so a node
// stays valid for the lock-free lists as long as the stack lives.
#include <atomic>
#include <cstdint>

#include "engine/foundation/interlocked.h"
#include "engine/foundation/objects.h"

namespace kr {

class TkrThreadSafeStack : public TkrObject {
  public:
    static constexpr int32_t krNodesPerPage = 255;

    // Empty, with one page of free nodes.
    TkrThreadSafeStack();
    // Gives every page back; items still on the stack are not touched.
    ~TkrThreadSafeStack() override;

    void Push(void* aItem);
    // The last item pushed, or nullptr when the stack is empty.
    void* Pop();

    int32_t Count() const { return tssCount.load(std::memory_order_acquire); }
    // Pages held (a momentary value when other threads push).
    int32_t PageCount() const;

  private:
    struct Node {
        TkrListEntry entry;
        void* item;
    };
    static_assert(sizeof(Node) == 16);

    void AddPage();

    std::atomic<int32_t> tssCount{0};
    TkrListHead tssPagesHead{};
    TkrListHead tssFreeHead{};
    TkrListHead tssStackHead{};
};

}  // namespace kr
