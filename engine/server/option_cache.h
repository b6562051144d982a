#pragma once
// Option values remembered between reads. Every change of an option of any server object, and every
// change of a database's place in the option chain, moves one process-wide count on; a value read while
// the count stood still is still the object's effective value.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kr {

class TkrExtendableServerObject;

// Option names compared exactly, by their bytes (a name in other letter cases is another key of a cache).
inline bool krSameOptionName(std::u16string_view aKept, std::u16string_view aName) noexcept {
    return aKept.size() == aName.size() &&
           std::memcmp(aKept.data(), aName.data(), aName.size() * sizeof(char16_t)) == 0;
}

// The count (never 0).
uint64_t krOptionsGeneration() noexcept;
// Moves the count on; called after an option or an option chain changed.
void krOptionsChanged() noexcept;

// The effective value of one option name on one object, read through the object's chain again only after
// an option changed somewhere or another object is asked. For one thread at a time (a statement's
// execution holds its session).
class TkrCachedOption {
  public:
    // aName must outlive the cache (a literal).
    explicit TkrCachedOption(std::u16string_view aName) noexcept : coName(aName) {}
    // A literal's length is known without counting its characters (caches are made with every statement).
    template <std::size_t N>
    explicit TkrCachedOption(const char16_t (&aName)[N]) noexcept : coName(aName, N - 1) {}

    // esoOptionGetEffective of the name on aObject: its answer, with aValue the value it gave.
    uint32_t Get(TkrExtendableServerObject& aObject, std::u16string_view& aValue);
    // The same for an object whose effective value is its own option, else its options parent's
    // effective value (a statement): while aObject holds no options, the value is the parent's as the
    // thread last read it there while the count stood still, so that the statements made one after the
    // other on one database read the chain once.
    uint32_t GetInherited(TkrExtendableServerObject& aObject, std::u16string_view& aValue);
    // The next Get reads the chain.
    void Forget() noexcept { coGeneration = 0; }

  private:
    std::u16string_view coName;
    TkrExtendableServerObject* coObject = nullptr;
    uint64_t coGeneration = 0;
    uint32_t coCode = 0;
    std::u16string coValue;
};

// The effective values of the last few option names read on one object (a database, which every new
// statement of it asks), each kept while the count stands still. Safe for any number of threads: one
// reader at a time uses the memo, a reader that finds it in use walks the chain itself.
class TkrOptionMemo {
  public:
    // aWalk(aValue) reads the chain and answers like esoOptionGetEffective; its answer is remembered.
    template <class Walk>
    uint32_t Get(std::u16string_view aName, std::u16string& aValue, Walk&& aWalk) {
        if (omBusy.test_and_set(std::memory_order_acquire)) return aWalk(aValue);
        const Release release{omBusy};
        // The count is read before the chain: a change during the walk leaves a count that differs next time.
        const uint64_t generation = krOptionsGeneration();
        for (const Entry& entry : omEntries)
            if (entry.eGeneration == generation && krSameOptionName(entry.eName, aName)) {
                aValue = entry.eValue;
                return entry.eCode;
            }
        const uint32_t code = aWalk(aValue);
        Remember(generation, aName, code, aValue);
        return code;
    }

  private:
    struct Entry {
        uint64_t eGeneration = 0;  // 0: empty
        uint32_t eCode = 0;
        std::u16string eName;
        std::u16string eValue;
    };
    struct Release {
        std::atomic_flag& rFlag;
        ~Release() { rFlag.clear(std::memory_order_release); }
    };
    void Remember(uint64_t aGeneration, std::u16string_view aName, uint32_t aCode,
                  std::u16string_view aValue);

    std::atomic_flag omBusy;  // clear from the start (C++20)
    std::array<Entry, 8> omEntries;
    std::size_t omNext = 0;  // the entry the next new name replaces
};

}  // namespace kr
