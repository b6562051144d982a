#pragma once
// TkrOwnedChildren<T>: the owned children of an expression node, in order. Most nodes have a single child
// (a term of one factor, an expression of one term), so the first child is kept inside the list itself
// and only a second one moves the children to the heap. Iterators are pointers to the std::unique_ptr
// slots and, as with std::vector, any insertion or erasure invalidates them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace kr {

template <class T>
class TkrOwnedChildren {
  public:
    using value_type = std::unique_ptr<T>;
    using iterator = value_type*;
    using const_iterator = const value_type*;

    TkrOwnedChildren() noexcept : FData(InlineSlot()) {}
    TkrOwnedChildren(const TkrOwnedChildren&) = delete;
    TkrOwnedChildren& operator=(const TkrOwnedChildren&) = delete;
    ~TkrOwnedChildren() {
        clear();
        if (!IsInline()) ::operator delete(FData);
    }

    size_t size() const noexcept { return FSize; }
    bool empty() const noexcept { return FSize == 0; }
    iterator begin() noexcept { return FData; }
    iterator end() noexcept { return FData + FSize; }
    const_iterator begin() const noexcept { return FData; }
    const_iterator end() const noexcept { return FData + FSize; }
    value_type& operator[](size_t aIndex) noexcept { return FData[aIndex]; }
    const value_type& operator[](size_t aIndex) const noexcept { return FData[aIndex]; }
    const value_type& at(size_t aIndex) const {
        if (aIndex >= FSize) throw std::out_of_range("TkrOwnedChildren::at");
        return FData[aIndex];
    }
    value_type& front() noexcept { return FData[0]; }
    const value_type& front() const noexcept { return FData[0]; }
    value_type& back() noexcept { return FData[FSize - 1]; }
    const value_type& back() const noexcept { return FData[FSize - 1]; }

    void push_back(value_type&& aChild) {
        if (FSize == FCapacity) Grow();
        ::new (static_cast<void*>(FData + FSize)) value_type(std::move(aChild));
        ++FSize;
    }
    // Inserts before aAt and answers the inserted slot.
    iterator insert(const_iterator aAt, value_type&& aChild) {
        const size_t index = static_cast<size_t>(aAt - FData);
        push_back(std::move(aChild));
        for (size_t i = FSize - 1; i > index; --i) std::swap(FData[i], FData[i - 1]);
        return FData + index;
    }
    // Destroys the children in [aFirst, aLast) and answers the slot that follows them.
    iterator erase(const_iterator aFirst, const_iterator aLast) {
        iterator first = FData + (aFirst - FData);
        iterator last = FData + (aLast - FData);
        if (first == last) return first;
        iterator to = first;
        for (iterator from = last; from != end(); ++from, ++to) *to = std::move(*from);
        DestroyFrom(static_cast<size_t>(to - FData));
        return first;
    }
    iterator erase(const_iterator aAt) { return erase(aAt, aAt + 1); }
    // Shrinks to aSize children (growing is not needed by any node).
    void resize(size_t aSize) noexcept {
        if (aSize < FSize) DestroyFrom(aSize);
    }
    void clear() noexcept { DestroyFrom(0); }

  private:
    bool IsInline() const noexcept { return FData == InlineSlot(); }
    value_type* InlineSlot() noexcept { return std::launder(reinterpret_cast<value_type*>(FInline)); }
    const value_type* InlineSlot() const noexcept {
        return std::launder(reinterpret_cast<const value_type*>(FInline));
    }
    // Destroys the children from aSize on, first to last.
    void DestroyFrom(size_t aSize) noexcept {
        for (size_t i = aSize; i < FSize; ++i) FData[i].~value_type();
        FSize = static_cast<uint32_t>(aSize < FSize ? aSize : FSize);
    }
    void Grow() {
        const size_t capacity = FCapacity < 4 ? 4 : FCapacity * 2;
        auto* data = static_cast<value_type*>(::operator new(capacity * sizeof(value_type)));
        for (size_t i = 0; i < FSize; ++i) {
            ::new (static_cast<void*>(data + i)) value_type(std::move(FData[i]));
            FData[i].~value_type();
        }
        if (!IsInline()) ::operator delete(FData);
        FData = data;
        FCapacity = static_cast<uint32_t>(capacity);
    }

    value_type* FData;
    uint32_t FSize = 0;
    uint32_t FCapacity = 1;
    alignas(value_type) unsigned char FInline[sizeof(value_type)];
};

}  // namespace kr
