#pragma once
// Doubly linked lists threaded through their items: the list is a head and a tail pointer, each item
// carries its next and previous links as members named at the call.
namespace kr {

template <class T, class TNext, class TPrev>
void krLinkAppend(T*& aHead, T*& aTail, T* aItem, TNext aNext, TPrev aPrev) {
    aItem->*aPrev = aTail;
    aItem->*aNext = nullptr;
    if (aTail != nullptr)
        aTail->*aNext = aItem;
    else
        aHead = aItem;
    aTail = aItem;
}

// Takes an item out (the list's ends follow) and clears its links.
template <class T, class TNext, class TPrev>
void krLinkRemove(T*& aHead, T*& aTail, T* aItem, TNext aNext, TPrev aPrev) {
    if (aItem->*aPrev != nullptr)
        (aItem->*aPrev)->*aNext = aItem->*aNext;
    else if (aHead == aItem)
        aHead = aItem->*aNext;
    if (aItem->*aNext != nullptr)
        (aItem->*aNext)->*aPrev = aItem->*aPrev;
    else if (aTail == aItem)
        aTail = aItem->*aPrev;
    aItem->*aPrev = nullptr;
    aItem->*aNext = nullptr;
}

}  // namespace kr
