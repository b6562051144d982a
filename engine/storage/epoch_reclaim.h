#pragma once
// Deferred freeing for structures that readers walk without a lock (epoch-based reclamation).
//
// A reader brackets its lock-free walk with a TkrEpochReader; a writer that has unlinked an object
// (under its own lock) hands it to a TkrRetireList instead of freeing it. The list frees an object only
// once every reader that could still have seen it has left its bracket. Readers cost one store and one
// fence; brackets nest.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kr {

// Opens and closes a bracket on the calling thread without a scope, for a lock whose every hold is one
// bracket (the brackets of the walks inside it then nest at no cost). Calls pair on one thread.
void krEpochEnter() noexcept;
void krEpochLeave() noexcept;

// Brackets a lock-free walk on the calling thread.
class TkrEpochReader {
  public:
    TkrEpochReader() noexcept;
    ~TkrEpochReader();
    TkrEpochReader(const TkrEpochReader&) = delete;
    TkrEpochReader& operator=(const TkrEpochReader&) = delete;

  private:
    struct Slot* erSlot;
};

// Objects that a retire list found unreachable, handed to its writer to free later, after it let go of its
// lock (none of them is reachable, so their freeing needs no lock).
class TkrFreeList {
  public:
    using Deleter = void (*)(void* aObject);

    TkrFreeList() = default;
    ~TkrFreeList() { Free(); }
    TkrFreeList(const TkrFreeList&) = delete;
    TkrFreeList& operator=(const TkrFreeList&) = delete;

    bool Empty() const noexcept { return flItems.empty(); }
    // Frees every object and empties the list (keeping its room).
    void Free() noexcept;

  private:
    friend class TkrRetireList;
    struct Item {
        void* Object;
        Deleter Delete;
    };
    std::vector<Item> flItems;
};

// Objects unlinked by a writer, waiting until no reader can reach them. Not thread-safe: the writer's
// lock guards it. Objects are stamped with the epoch in batches, when the list is collected: a stamp taken
// after the unlink is as good as one taken at it, and one shared counter step per batch keeps writers of
// different lists from meeting on the counter.
class TkrRetireList {
  public:
    using Deleter = void (*)(void* aObject);

    TkrRetireList() = default;
    // Frees everything still held; no reader may be inside a bracket that could reach them.
    ~TkrRetireList();
    TkrRetireList(const TkrRetireList&) = delete;
    TkrRetireList& operator=(const TkrRetireList&) = delete;

    // Takes an unlinked object; frees what has become unreachable once enough has gathered.
    void Retire(void* aObject, Deleter aDeleter);
    // Frees every object that no reader can reach any more (objects retired since the last collection go
    // at the next one unless no reader is inside a bracket).
    void Collect();
    // The same, but the unreachable objects go to aFreed, for the writer to free once it let go of its lock.
    void Collect(TkrFreeList& aFreed);
    // Collects once a batch has been retired since the last collection (the objects a collection inside a
    // bracket stamps wait for the next: counting them in would collect again at every retirement).
    void CollectIfDue() {
        if (rlUnstamped >= kBatch) Collect();
    }
    void CollectIfDue(TkrFreeList& aFreed) {
        if (rlUnstamped >= kBatch) Collect(aFreed);
    }
    // Objects held.
    std::size_t Count() const noexcept { return rlItems.size(); }

  private:
    struct Item {
        void* Object;
        Deleter Delete;
        uint64_t Stamp;
    };
    // Takes the unreachable objects out and hands each to aTake.
    template <class F>
    void TakeUnreachable(F&& aTake);
    static constexpr std::size_t kBatch = 32;
    static constexpr uint64_t kUnstamped = 0;
    std::vector<Item> rlItems;
    std::size_t rlUnstamped = 0;  // the newest items, retired since the last collection
    std::size_t rlNextCollect = 64;
};

}  // namespace kr
