#pragma once
// A vector whose first N elements live inside it: the lists of a compiled text (its statements, the
// statements registered with a statement) mostly hold one to four entries, and a text is compiled and
// freed by the thousand, so they take no heap block until they outgrow the room inside. Elements must
// move without throwing; iterators are pointers, and any insertion or erasure invalidates them.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace kr {

template <class T, std::size_t N>
class TkrInlineVector {
    static_assert(N > 0);
    static_assert(std::is_nothrow_move_constructible_v<T>);

  public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    TkrInlineVector() noexcept = default;
    TkrInlineVector(const TkrInlineVector&) = delete;
    TkrInlineVector& operator=(const TkrInlineVector&) = delete;
    ~TkrInlineVector() {
        clear();
        if (fData != Inline()) ::operator delete(fData);
    }

    std::size_t size() const noexcept { return fSize; }
    bool empty() const noexcept { return fSize == 0; }
    std::size_t capacity() const noexcept { return fCapacity; }
    void reserve(std::size_t aCapacity) {
        if (aCapacity > fCapacity) Grow(aCapacity);
    }

    T* begin() noexcept { return fData; }
    T* end() noexcept { return fData + fSize; }
    const T* begin() const noexcept { return fData; }
    const T* end() const noexcept { return fData + fSize; }
    T& operator[](std::size_t aIndex) noexcept { return fData[aIndex]; }
    const T& operator[](std::size_t aIndex) const noexcept { return fData[aIndex]; }
    T& at(std::size_t aIndex) {
        if (aIndex >= fSize) throw std::out_of_range("TkrInlineVector::at");
        return fData[aIndex];
    }
    const T& at(std::size_t aIndex) const { return const_cast<TkrInlineVector&>(*this).at(aIndex); }
    T& front() noexcept { return fData[0]; }
    const T& front() const noexcept { return fData[0]; }
    T& back() noexcept { return fData[fSize - 1]; }
    const T& back() const noexcept { return fData[fSize - 1]; }

    template <class... Args>
    T& emplace_back(Args&&... aArgs) {
        if (fSize == fCapacity) {
            // Made first: an argument may refer to an element that the growth moves.
            T value(std::forward<Args>(aArgs)...);
            Grow(2 * fCapacity);
            return *::new (static_cast<void*>(fData + fSize++)) T(std::move(value));
        }
        return *::new (static_cast<void*>(fData + fSize++)) T(std::forward<Args>(aArgs)...);
    }
    void push_back(T&& aValue) { emplace_back(std::move(aValue)); }
    void push_back(const T& aValue) { emplace_back(aValue); }
    void pop_back() noexcept { fData[--fSize].~T(); }
    // Removes [aFirst, aLast), moving the elements after it down; answers the position after the last
    // element removed.
    T* erase(T* aFirst, T* aLast) noexcept {
        T* out = std::move(aLast, end(), aFirst);
        while (end() != out) pop_back();
        return aFirst;
    }
    void clear() noexcept {
        while (fSize > 0) pop_back();
    }

  private:
    T* Inline() noexcept { return std::launder(reinterpret_cast<T*>(fInline)); }
    void Grow(std::size_t aCapacity) {
        T* data = static_cast<T*>(::operator new(aCapacity * sizeof(T)));
        for (std::size_t i = 0; i < fSize; ++i) {
            ::new (static_cast<void*>(data + i)) T(std::move(fData[i]));
            fData[i].~T();
        }
        if (fData != Inline()) ::operator delete(fData);
        fData = data;
        fCapacity = aCapacity;
    }

    alignas(T) unsigned char fInline[N * sizeof(T)];
    T* fData = Inline();
    std::size_t fSize = 0;
    std::size_t fCapacity = N;
};

}  // namespace kr
