/*
 * Writes, verifies, compares and exports bookmarks, flat byte records made of a fixed header and,
 * when the handler has a key engine, the key behind it. A hash in the first four bytes covers
 * everything after it, so whatever changes a bookmark must store the hash last, as MakeBookmark
 * and Restamp do. CompareBookmarks and BookmarkAsVariant start with CheckBookmark and pass its
 * error code on before they interpret a field. Without a key engine the key length is 0 and a
 * record is identified by its reference number alone.
 */
#include "engine/dictionary/bookmark_handler.h"

#include <cstring>

#include "engine/dictionary/key_engine_base.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/utils.h"
#include "platform/variant.h"

namespace kr {

namespace {

// Layout: hash at 0..3, index ID at 4..7, position at 8, the two flags at 9 and 10, reference
// number at 12..19, key length at 20..23. Byte 11 is unused and stays zero.
constexpr int kIndexAt = 4;
constexpr int kPositionAt = 8;
constexpr int kKeyValidAt = 9;
constexpr int kDeletedAt = 10;
constexpr int kRefNrAt = 12;
constexpr int kKeyLengthAt = 20;

// The hash over the header after it and the key.
uint32_t BookmarkHash(const uint8_t* aBookmark, int32_t aKeyLength) noexcept {
    // Starting at offset 4 keeps the hash out of its own input; the length is the rest of the
    // header plus the key.
    return krCalcELFHash(aBookmark + kIndexAt, krBookmarkHeaderSize - kIndexAt + aKeyLength);
}

TkrIndexPathPosition PositionOf(const uint8_t* aBookmark) noexcept {
    return static_cast<TkrIndexPathPosition>(aBookmark[kPositionAt]);
}

// Subtracting the values could overflow, for instance with INT64_MIN and 1; the two comparisons
// give -1, 0 or 1 for any pair.
int CompareInt64(int64_t a, int64_t b) noexcept { return (b < a) - (a < b); }

}  // namespace

// Only the pointer is kept, so the key engine must outlive the handler.
TkrBookmarkHandler::TkrBookmarkHandler(int32_t aIndexID, const TkrBaseKeyEngine* aKeyEngine) noexcept
    : bmhIndexID(aIndexID), bmhKeyEngine(aKeyEngine) {}

int32_t TkrBookmarkHandler::BookmarkSize() const noexcept {
    return krBookmarkHeaderSize + (bmhKeyEngine != nullptr ? bmhKeyEngine->KeyLength() : 0);
}

void TkrBookmarkHandler::MakeBookmark(uint8_t* aBookmark, TkrIndexPathPosition aPosition, bool aKeyValid,
                                      bool aDeleted, int64_t aRefNr, const uint8_t* aKey) const {
    const int32_t keyLength = bmhKeyEngine != nullptr ? bmhKeyEngine->KeyLength() : 0;
    // Bytes that no field covers are hashed too; left over from earlier use, they would give equal
    // positions different hashes.
    std::memset(aBookmark, 0, static_cast<size_t>(krBookmarkHeaderSize));
    krStoreLE<int32_t>(aBookmark + kIndexAt, bmhIndexID);
    aBookmark[kPositionAt] = static_cast<uint8_t>(aPosition);
    // The flag is set only when there really is a key to copy, whatever the caller claims.
    aBookmark[kKeyValidAt] = aKeyValid && aKey != nullptr ? 1 : 0;
    aBookmark[kDeletedAt] = aDeleted ? 1 : 0;
    krStoreLE<int64_t>(aBookmark + kRefNrAt, aRefNr);
    krStoreLE<int32_t>(aBookmark + kKeyLengthAt, keyLength);
    if (bmhKeyEngine != nullptr) {
        if (aBookmark[kKeyValidAt] != 0)
            bmhKeyEngine->CopyKey(aKey, aBookmark + krBookmarkHeaderSize);
        else
            bmhKeyEngine->ClearKey(aBookmark + krBookmarkHeaderSize);
    }
    krStoreLE<uint32_t>(aBookmark, BookmarkHash(aBookmark, keyLength));
}

// Moves a bookmark to another index ID. The key length comes from this handler's engine, so the
// bookmark must have been made with the same one; afterwards CheckBookmark accepts it only in a
// handler with the new ID.
void TkrBookmarkHandler::Restamp(uint8_t* aBookmark, int32_t aIndexID) const noexcept {
    krStoreLE<int32_t>(aBookmark + kIndexAt, aIndexID);
    krStoreLE<uint32_t>(aBookmark,
                        BookmarkHash(aBookmark, bmhKeyEngine != nullptr ? bmhKeyEngine->KeyLength() : 0));
}

uint32_t TkrBookmarkHandler::CheckBookmark(const uint8_t* aBookmark, int32_t aSize) const {
    // The size test comes first, since all later reads, the hash over the key included, rely on
    // that many bytes. A larger buffer is accepted.
    if (aBookmark == nullptr || aSize < BookmarkSize()) return DBIERR_INVALIDBOOKMARK;
    const int32_t keyLength = bmhKeyEngine != nullptr ? bmhKeyEngine->KeyLength() : 0;
    if (krLoadLE<int32_t>(aBookmark + kIndexAt) != bmhIndexID) return DBIERR_INVALIDBOOKMARK;
    if (krLoadLE<int32_t>(aBookmark + kKeyLengthAt) != keyLength) return DBIERR_INVALIDBOOKMARK;
    if (krLoadLE<uint32_t>(aBookmark) != BookmarkHash(aBookmark, keyLength)) return DBIERR_INVALIDBOOKMARK;
    return 0;
}

uint32_t TkrBookmarkHandler::CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2,
                                              int32_t aSize, int& aResult) const {
    if (const uint32_t code = CheckBookmark(aBookmark1, aSize)) return code;
    if (const uint32_t code = CheckBookmark(aBookmark2, aSize)) return code;
    const TkrIndexPathPosition p1 = PositionOf(aBookmark1), p2 = PositionOf(aBookmark2);
    // A failing comparison leaves aResult unchanged. An unknown position is refused at once for
    // the first bookmark, but for the second only further down: against a first bookmark at either
    // end, the result does not depend on it.
    if (p1 == ippUnknown || p1 > ippEof || p2 > ippEof) return DBIERR_INVALIDBOOKMARK;
    if (p1 == ippBof) {
        aResult = p2 == ippBof ? 0 : -1;
        return 0;
    }
    if (p1 == ippEof) {
        aResult = p2 == ippEof ? 0 : 1;
        return 0;
    }
    if (p2 == ippUnknown) return DBIERR_INVALIDBOOKMARK;
    if (p2 == ippBof) {
        aResult = 1;
        return 0;
    }
    if (p2 == ippEof) {
        aResult = -1;
        return 0;
    }
    int result = 0;
    if (bmhKeyEngine != nullptr) {
        // The ends were settled above without looking at keys; from here on both keys are needed.
        if (aBookmark1[kKeyValidAt] == 0 || aBookmark2[kKeyValidAt] == 0) return DBIERR_INVALIDBOOKMARK;
        result = bmhKeyEngine->CompareKey(aBookmark1 + krBookmarkHeaderSize,
                                          aBookmark2 + krBookmarkHeaderSize, 0, 0);
    }
    // Equal keys are told apart by reference number, which is also the whole order when there is
    // no key engine.
    if (result == 0)
        result =
            CompareInt64(krLoadLE<int64_t>(aBookmark1 + kRefNrAt), krLoadLE<int64_t>(aBookmark2 + kRefNrAt));
    // Same key and same record: the crack before it sorts below the key itself, and the crack
    // after it above. On the key against the crack before gives 1.
    if (result == 0) {
        switch (p1) {
            case ippOnCrackBefore:
                result = p2 == ippOnCrackBefore ? 0 : -1;
                break;
            case ippOnCrackAfter:
                result = p2 == ippOnCrackAfter ? 0 : 1;
                break;
            case ippOnKey:
                result = p2 == ippOnCrackBefore ? 1 : (p2 == ippOnCrackAfter ? -1 : 0);
                break;
            default:
                break;
        }
    }
    aResult = result;
    return 0;
}

uint32_t TkrBookmarkHandler::BookmarkAsVariant(const uint8_t* aBookmark, int32_t aSize,
                                               os::Variant& aValue) const {
    // Reset first, so the caller gets Empty on any error, as distinct from Null for the two ends.
    aValue = os::Variant();
    if (const uint32_t code = CheckBookmark(aBookmark, aSize)) return code;
    switch (PositionOf(aBookmark)) {
        case ippBof:
        case ippEof:
            aValue = os::Variant::Null();
            return 0;
        case ippOnCrackBefore:
        case ippOnCrackAfter:
        case ippOnKey:
            break;
        default:
            return DBIERR_INVALIDBOOKMARK;
    }
    if (bmhKeyEngine == nullptr) {
        aValue = os::Variant::FromInt64(krLoadLE<int64_t>(aBookmark + kRefNrAt));
        return 0;
    }
    // A position on or beside a key without a valid key has no value to export.
    if (aBookmark[kKeyValidAt] == 0) return DBIERR_INVALIDBOOKMARK;
    aValue = bmhKeyEngine->KeyAsVariant(aBookmark + krBookmarkHeaderSize, -1);
    return 0;
}

const TkrBookmarkHandler& krNullBookmarkHandler() noexcept {
    // Built on the first call and shared from then on. It accepts only bookmarks with index ID -1
    // and key length 0.
    static const TkrBookmarkHandler handler(-1, nullptr);
    return handler;
}

}  // namespace kr
