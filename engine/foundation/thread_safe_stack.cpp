/*
 * Keeps pushed pointers in pooled nodes that move between two interlocked lists, one of free nodes
 * and one of stacked items. Push takes a free node, fills it and puts it on the stack list; Pop
 * does the reverse. A third list links the pages, so that the destructor can return them.
 */
#include "engine/foundation/thread_safe_stack.h"

#include "engine/foundation/heap.h"

namespace kr {

// One slot for the page link plus 255 nodes: 16 * 256 = 4,096 bytes, exactly one block.
static_assert(krBlockPoolSizes[0] == 16 * (TkrThreadSafeStack::krNodesPerPage + 1));

TkrThreadSafeStack::TkrThreadSafeStack() {
    InitSListHead(tssPagesHead);
    InitSListHead(tssFreeHead);
    InitSListHead(tssStackHead);
    AddPage();
}

TkrThreadSafeStack::~TkrThreadSafeStack() {
    LockedFlushSList(tssStackHead);
    LockedFlushSList(tssFreeHead);
    for (TkrListEntry* page = LockedFlushSList(tssPagesHead); page != nullptr;) {
        void* block = page;
        // The link lies inside the block, so it is read before the block is disposed of.
        page = page->leNext;
        BlockPools[0].Dispose(block);
    }
}

// The page's first 16 bytes link it into the page list; the other 4,080 bytes are 255 nodes, which
// go onto the free list as one chain.
void TkrThreadSafeStack::AddPage() {
    auto* nodes = static_cast<Node*>(BlockPools[0].Alloc());
    // Links nodes[1] to nodes[2] and so on up to nodes[254] to nodes[255]; slot 0 is left out
    // because it holds the page link.
    for (int32_t i = 1; i < krNodesPerPage; ++i) nodes[i].entry.leNext = &nodes[i + 1].entry;
    LockedPushEntriesSList(tssFreeHead, &nodes[1].entry, &nodes[krNodesPerPage].entry);
    LockedPushEntrySList(tssPagesHead, &nodes[0].entry);
}

void TkrThreadSafeStack::Push(void* aItem) {
    TkrListEntry* entry;
    while ((entry = LockedPopEntrySList(tssFreeHead)) == nullptr) AddPage();
    auto* node = reinterpret_cast<Node*>(entry);
    node->item = aItem;
    LockedPushEntrySList(tssStackHead, entry);
    tssCount.fetch_add(1, std::memory_order_acq_rel);
}

void* TkrThreadSafeStack::Pop() {
    TkrListEntry* entry = LockedPopEntrySList(tssStackHead);
    if (entry == nullptr) return nullptr;
    void* item = reinterpret_cast<Node*>(entry)->item;
    // The item has been read by now; once the node is free, another thread's Push may overwrite
    // it.
    LockedPushEntrySList(tssFreeHead, entry);
    tssCount.fetch_sub(1, std::memory_order_acq_rel);
    return item;
}

int32_t TkrThreadSafeStack::PageCount() const {
    int32_t pages = 0;
    for (const TkrListEntry* page = tssPagesHead.lhFirst; page != nullptr; page = page->leNext) ++pages;
    return pages;
}

}  // namespace kr
