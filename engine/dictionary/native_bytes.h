#pragma once
// Values in record, key and bookmark buffers sit at any byte offset and are little-endian: they are read
// and written through these copies, never through casts of the buffer.
#include <bit>
#include <cstring>

namespace kr {

static_assert(std::endian::native == std::endian::little, "stored values are little-endian");

template <class T>
T krLoadLE(const void* aData) noexcept {
    T value;
    std::memcpy(&value, aData, sizeof value);
    return value;
}

template <class T>
void krStoreLE(void* aData, T aValue) noexcept {
    std::memcpy(aData, &aValue, sizeof aValue);
}

}  // namespace kr
