#pragma once
// A process-wide slot for a class that the SQL engine plugs into the dictionary (its constructor
// function), so that the dictionary does not depend on the SQL engine: set only while empty, cleared only
// by the class it holds.
#include <atomic>

namespace kr {

template <class Factory>
class TkrPluggedClass {
  public:
    // Takes aFactory when the slot is empty; answers whether it did.
    bool Set(Factory aFactory) noexcept {
        Factory expected = nullptr;
        return fFactory.compare_exchange_strong(expected, aFactory);
    }
    // Empties the slot when it holds aFactory.
    void Clear(Factory aFactory) noexcept {
        Factory expected = aFactory;
        fFactory.compare_exchange_strong(expected, nullptr);
    }
    Factory Get() const noexcept { return fFactory.load(); }

  private:
    std::atomic<Factory> fFactory{nullptr};
};

}  // namespace kr
