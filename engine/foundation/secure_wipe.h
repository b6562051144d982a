#pragma once
// Wiping secrets. Passwords, passphrases, keys and plaintexts taken out of sealed values are overwritten
// with zeros as soon as they are no longer needed, so that they do not linger in freed memory, in a
// reused buffer or in a core file. The writes go through explicit_bzero, which the compiler may not
// drop as dead stores.
//
// The container overloads wipe every byte the container owns (its whole capacity, not only its size)
// and leave it empty; the capacity is kept, so the same buffer can be reused for the next secret.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace kr {

// Overwrites aLen bytes at aData with zeros.
void krSecureWipe(void* aData, size_t aLen) noexcept;

template <class TChar>
void krSecureWipe(std::basic_string<TChar>& aText) noexcept {
    aText.resize(aText.capacity());  // within the capacity: no reallocation, nothing thrown
    krSecureWipe(aText.data(), aText.size() * sizeof(TChar));
    aText.clear();
}

template <class T>
void krSecureWipe(std::vector<T>& aItems) noexcept {
    static_assert(std::is_trivially_copyable_v<T>, "only plain data can be wiped");
    aItems.resize(aItems.capacity());
    krSecureWipe(aItems.data(), aItems.size() * sizeof(T));
    aItems.clear();
}

template <class T, size_t N>
void krSecureWipe(std::array<T, N>& aItems) noexcept {
    static_assert(std::is_trivially_copyable_v<T>, "only plain data can be wiped");
    krSecureWipe(aItems.data(), sizeof(T) * N);
}

// Wipes the string, byte array or other wipeable object it guards when the scope ends, whichever way
// it is left.
template <class T>
class TkrWipeGuard {
  public:
    explicit TkrWipeGuard(T& aSecret) noexcept : fSecret(aSecret) {}
    ~TkrWipeGuard() { krSecureWipe(fSecret); }
    TkrWipeGuard(const TkrWipeGuard&) = delete;
    TkrWipeGuard& operator=(const TkrWipeGuard&) = delete;

  private:
    T& fSecret;
};

}  // namespace kr
