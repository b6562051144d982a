#pragma once
// Bookmarks: the positions that cursors hand to clients and take back. A bookmark is a fixed 24-byte
// header followed by one key of the index it belongs to (little-endian):
//   0   4  ELF hash over bytes 4 .. 23 and the key bytes
//   4   4  index number (signed; -1 for a path without an index engine)
//   8   1  position (TkrIndexPathPosition: unknown, BOF, crack before, crack after, on key, EOF)
//   9   1  1 when the key part holds the current key
//   10  1  1 when the record at the position has been deleted
//   11  1  0
//   12  8  record reference number (signed)
//   20  4  key length (signed; 0 without a key engine)
//   24  -  the key (a cleared key when it is not valid)
//
// The hash only detects damage: it is not a secret and anyone can compute it. A bookmark that passes
// CheckBookmark is well formed, not trustworthy: the reference number it carries must be checked
// against the table (a live record of this table) before a cursor positions on it, and the cursor must
// apply its range and filters again afterwards.
//
// Every inconsistency answers 10021 "Bookmarks do not match table."; nothing raises. A handler holds no
// state besides its index number and key engine and may be used by many threads at once.
#include <cstdint>

#include "engine/dictionary/data_layer_types.h"
#include "engine/foundation/objects.h"

namespace kr::os {
class Variant;
}

namespace kr {

class TkrBaseKeyEngine;

inline constexpr int32_t krBookmarkHeaderSize = 24;

class TkrBookmarkHandler : public TkrObject {
  public:
    // aKeyEngine may be nullptr (a path without an index engine); it must outlive the handler.
    TkrBookmarkHandler(int32_t aIndexID, const TkrBaseKeyEngine* aKeyEngine) noexcept;

    int32_t IndexID() const noexcept { return bmhIndexID; }
    const TkrBaseKeyEngine* KeyEngine() const noexcept { return bmhKeyEngine; }
    // 24 plus the key length.
    int32_t BookmarkSize() const noexcept;

    // Writes a bookmark of BookmarkSize bytes (the hash included); without a valid key the key part is a
    // cleared key. The storage layer's index paths use it.
    void MakeBookmark(uint8_t* aBookmark, TkrIndexPathPosition aPosition, bool aKeyValid, bool aDeleted,
                      int64_t aRefNr, const uint8_t* aKey) const;

    // 0 when the bookmark is whole and belongs to this index (size, index number, key length, hash).
    uint32_t CheckBookmark(const uint8_t* aBookmark, int32_t aSize) const;
    // aResult -1, 0 or +1: BOF before everything, EOF after; then by key, reference number and position.
    uint32_t CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2, int32_t aSize,
                              int& aResult) const;
    // Null at BOF or EOF; the reference number without a key engine; the key's values with one.
    uint32_t BookmarkAsVariant(const uint8_t* aBookmark, int32_t aSize, os::Variant& aValue) const;
    // Writes index number aIndexID into a bookmark of this handler's size, with the hash that goes with it
    // (a cursor that shows an index under another number hands out its bookmarks so).
    void Restamp(uint8_t* aBookmark, int32_t aIndexID) const noexcept;

  private:
    int32_t bmhIndexID;
    const TkrBaseKeyEngine* bmhKeyEngine;
};

// The handler of paths without an index (index number -1, no key engine).
const TkrBookmarkHandler& krNullBookmarkHandler() noexcept;

}  // namespace kr
