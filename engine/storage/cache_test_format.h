#pragma once
// A minimal header format ("TST!") and a transaction class for the buffer manager's tests and benchmarks.
//
// Block 0 holds the common block header, the block size code at 16, the used-block count at 20, the
// format version at 24, the encryption engine's name at 32 (length byte and up to 31 ASCII characters)
// and a 48-byte encryption area at 64; other blocks carry the common header with signature "TSTD". Blocks
// have no owner ids.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "engine/foundation/errors.h"
#include "engine/storage/buffer_manager_file.h"
#include "engine/storage/storage_transaction.h"

namespace kr::test {

inline constexpr TkrBlockSignature kTestSignature{{'T', 'S', 'T', '!'}};
inline constexpr uint32_t kUsedOffset = 20;
inline constexpr uint32_t kVersionOffset = 24;
inline constexpr uint32_t kEngineNameOffset = 32;  // length byte and up to 31 ASCII characters
inline constexpr uint32_t kCryptOffset = 64;

inline uint32_t GetU32(const void* aBlock, uint32_t aOffset) {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(aBlock) + aOffset, 4);
    return v;
}
inline void PutU32(void* aBlock, uint32_t aOffset, uint32_t aValue) {
    std::memcpy(static_cast<uint8_t*>(aBlock) + aOffset, &aValue, 4);
}

// The byte at aOffset of the pattern of aSeed in block aNumber.
inline uint8_t PatternByte(TkrBlockNumber aNumber, uint32_t aOffset, uint32_t aSeed) {
    return static_cast<uint8_t>((aSeed * 131 + aOffset * 7 + aNumber) & 0xFF);
}

// Writes the common header of block aNumber and fills the rest (up to the usable size) with a pattern
// derived from aSeed.
inline void FormatBlock(void* aBlock, TkrBlockNumber aNumber, uint32_t aUsable, uint32_t aSeed) {
    auto* p = static_cast<uint8_t*>(aBlock);
    std::memcpy(p, "TSTD", 4);
    PutU32(p, 4, aNumber);
    for (uint32_t i = 16; i < aUsable; ++i)
        p[i] = PatternByte(aNumber, i, aSeed);
}

inline bool HasPattern(const void* aBlock, TkrBlockNumber aNumber, uint32_t aUsable, uint32_t aSeed) {
    const auto* p = static_cast<const uint8_t*>(aBlock);
    if (GetU32(p, 4) != aNumber) return false;
    for (uint32_t i = 16; i < aUsable; ++i)
        if (p[i] != PatternByte(aNumber, i, aSeed)) return false;
    return true;
}

class TestHeaderAccess : public TkrBaseFileHeaderAccess {
  public:
    using TkrBaseFileHeaderAccess::TkrBaseFileHeaderAccess;
    uint32_t UsedBlocks() override { return GetU32(Header, kUsedOffset); }
    uint32_t AvailableBlocks() override { return 0; }
    void* GetNewBlock(TkrBaseTransaction* aTransaction, int32_t, TkrReleaseMethod& aRelease) override {
        MarkDirty(aTransaction);
        const uint32_t number = GetU32(Header, kUsedOffset);
        PutU32(Header, kUsedOffset, number + 1);
        bfhaHeaderFile->fiTransUsedBlocks = number + 1;
        void* block = bfhaHeaderFile->fiBufMgr->AddBlock(bfhaHeaderFile, aTransaction, number, aRelease);
        FormatBlock(block, number, bfhaHeaderFile->fiBlockSizeBytes, 0);
        return block;
    }
    void DeleteBlock(TkrBaseTransaction*, void*) override {}
    uint16_t RegisterHeaderSection(std::string_view, uint8_t, bool, bool) override { return 0; }
};

class TestHeaderFactory : public TkrBaseFileHeaderAccessFactory {
  public:
    TestHeaderFactory(const TkrBlockSignature& aSignature, void* aHeader, TkrBaseFile* aFile)
        : TkrBaseFileHeaderAccessFactory(aSignature, aHeader, aFile) {
        auto* p = static_cast<uint8_t*>(aHeader);
        if (GetU32(p, 0) == 0) {  // a new file: format
            std::memcpy(p, kTestSignature.Chars, 4);
            PutU32(p, 4, 0);
            p[16] = aFile->fiBlockSize;
            PutU32(p, kUsedOffset, 1);
            PutU32(p, kVersionOffset,
                   static_cast<uint32_t>(aFile->fiKorvidVersion != 0 ? aFile->fiKorvidVersion : 30000));
            const std::u16string& name = aFile->fiEncryptionEngineName;
            p[kEngineNameOffset] = static_cast<uint8_t>(name.size());
            for (size_t i = 0; i < name.size() && i < 31; ++i)
                p[kEngineNameOffset + 1 + i] = static_cast<uint8_t>(name[i]);
        } else {
            if (p[16] >= krBlockSizeCount) throw EkrFileHeaderAccessException(DBIERR_HEADERCORRUPT);
            aFile->fiBlockSize = static_cast<TkrBlockSize>(p[16]);
            aFile->fiEncryptionEngineName.assign(p + kEngineNameOffset + 1,
                                                 p + kEngineNameOffset + 1 + p[kEngineNameOffset]);
        }
        aFile->fiKorvidVersion = static_cast<int32_t>(GetU32(p, kVersionOffset));
        aFile->fiUsedBlocks = aFile->fiTransUsedBlocks = GetU32(p, kUsedOffset);
        const uint32_t reserve =
            aFile->fiEncryptionEngineName.empty()
                ? 0
                : TkrBaseEncryptionEngine::ReservedSpacePerBlock(aFile->fiEncryptionEngineName,
                                                                 aFile->fiForServer, aFile->BlockBytes());
        aFile->fiBlockSizeBytes = aFile->BlockBytes() - reserve;
    }
    const TkrFileHeaderAccessClass* HeaderAccessClass() const override {
        return krHeaderAccessClassOf<TestHeaderAccess>(u"TestHeaderAccess");
    }
    uint32_t GetUsedBlocks(const void* aHeader) override { return GetU32(aHeader, kUsedOffset); }
    TkrEncryptionHeader GetEncryptionEngineHeader(void* aHeader) override {
        return TkrEncryptionHeader(static_cast<uint8_t*>(aHeader) + kCryptOffset, 48);
    }
};

class TestHeaderFactoryClass : public TkrFileHeaderAccessFactoryClass {
  public:
    std::u16string_view ClassName() const override { return u"TestHeaderFactory"; }
    std::unique_ptr<TkrBaseFileHeaderAccessFactory> Create(const TkrBlockSignature& aSignature, void* aHeader,
                                                           TkrBaseFile* aFile) const override {
        return std::make_unique<TestHeaderFactory>(aSignature, aHeader, aFile);
    }
};

inline const TestHeaderFactoryClass& TestFormat() {
    static const TestHeaderFactoryClass cls;
    return cls;
}

// Registers the test format once per process.
inline void RegisterTestFormat() {
    static const bool registered = [] {
        TkrBaseFileHeaderAccessFactory::Register(kTestSignature, &TestFormat());
        return true;
    }();
    (void)registered;
}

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

}  // namespace kr::test
