#pragma once
// For the storage tests and benchmarks (no test framework needed): a transaction class that commits and
// rolls back in the owner's calling order, and a pattern with which data blocks of a table file are filled
// and checked.
#include <cstdint>

#include "engine/foundation/errors.h"
#include "engine/storage/storage_transaction.h"
#include "engine/storage/table_header.h"

namespace kr::test {

// A transaction whose Commit and Rollback follow the owner's calling order.
class TestTransaction : public TkrBaseTransaction {
  public:
    explicit TestTransaction(TkrBufferManager* aBufferManager, bool aSnapshot = false)
        : TkrBaseTransaction(aBufferManager, nullptr, aSnapshot, false) {}
    // Refused (15443 or 10255) when the transaction is failed, corrupted or deadlocked.
    void Commit() override {
        krCheck(CheckState());
        Finished = CommitInnermost();
    }
    void Rollback() override { Finished = RollbackInnermost(); }
    bool Finished = false;
};

// Signature and owner ID of the data blocks the tests write.
inline constexpr TkrBlockSignature kDataSignature{{'T', 'S', 'T', 'D'}};
inline constexpr int32_t kDataOwner = 1;

// The byte at aOffset of the pattern of aSeed in block aNumber.
inline uint8_t PatternByte(TkrBlockNumber aNumber, uint32_t aOffset, uint32_t aSeed) {
    return static_cast<uint8_t>((aSeed * 131 + aOffset * 7 + aNumber) & 0xFF);
}

// Writes the signature and number of block aNumber and fills the owner's part after the common header (up
// to the usable size aUsable, before the owner ID) with the pattern of aSeed.
inline void FormatBlock(void* aBlock, TkrBlockNumber aNumber, uint32_t aUsable, uint32_t aSeed) {
    auto* p = static_cast<uint8_t*>(aBlock);
    krPutSignature(p, kDataSignature);
    krPutU32(p, krBlockHeaderNumberOffset, aNumber);
    for (uint32_t i = 16; i < aUsable; ++i) p[i] = PatternByte(aNumber, i, aSeed);
}

inline bool HasPattern(const void* aBlock, TkrBlockNumber aNumber, uint32_t aUsable, uint32_t aSeed) {
    const auto* p = static_cast<const uint8_t*>(aBlock);
    if (krGetU32(p, krBlockHeaderNumberOffset) != aNumber) return false;
    for (uint32_t i = 16; i < aUsable; ++i)
        if (p[i] != PatternByte(aNumber, i, aSeed)) return false;
    return true;
}

}  // namespace kr::test
