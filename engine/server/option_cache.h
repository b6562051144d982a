#pragma once
// Option values remembered between reads. Every change of an option of any server object, and every
// change of a database's place in the option chain, moves one process-wide count on; a value read while
// the count stood still is still the object's effective value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kr {

class TkrExtendableServerObject;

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
    // The next Get reads the chain.
    void Forget() noexcept { coGeneration = 0; }

  private:
    std::u16string_view coName;
    TkrExtendableServerObject* coObject = nullptr;
    uint64_t coGeneration = 0;
    uint32_t coCode = 0;
    std::u16string coValue;
};

}  // namespace kr
