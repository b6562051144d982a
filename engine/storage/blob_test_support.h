#pragma once
// Test support for the BLOB engines: a table file in a temporary folder with a BLOB engine over it, and
// helpers that read a whole BLOB and make reproducible byte patterns.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/blob_engine.h"
#include "engine/storage/record_test_support.h"
#include "platform/stream.h"

namespace kr::test {

// Bytes i * aSeed + (i >> 8) for i from aFrom: every position of a large value differs from its neighbours.
inline std::vector<uint8_t> BlobPattern(uint32_t aSize, uint32_t aSeed = 7, uint64_t aFrom = 0) {
    std::vector<uint8_t> bytes(aSize);
    for (uint32_t i = 0; i < aSize; ++i) {
        const uint64_t at = aFrom + i;
        bytes[i] = static_cast<uint8_t>(at * aSeed + (at >> 8));
    }
    return bytes;
}

class BlobFileFixture : public RecordFileFixture {
  protected:
    // A new table file with the BLOB engine aEngine ("kr1xDefault", "kr1xSimple").
    void Open(std::u16string_view aEngine = u"kr1xDefault", TkrBlockSize aSize = krbs4k) {
        Dictionary = std::make_unique<TkrDataDictionary>();
        auto& blob = static_cast<TkrHeapBlobDescriptor&>(Dictionary->AddBlobDescriptor());
        blob.SetBlobEngine(aEngine);
        blob.AddHeapDescriptor().AddBlockHeapDescriptor();
        File = CreateTable("b.kr1", aSize);
        Construct(true);
    }
    void Construct(bool aNew) {
        FileList = {Access(File)};
        TestTransaction t(Bm.get());
        Engine = TkrBaseBlobEngine::CreateEngine(Dictionary->BlobDescriptor(), FileList, aNew ? &t : nullptr);
        t.Commit();
    }
    void ReopenTable() {
        Engine.reset();
        File = Reopen(File, "b.kr1");
        Construct(false);
    }
    std::vector<uint8_t> ReadAll(TkrBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset = 0,
                                 uint32_t aLen = UINT32_MAX) {
        os::BytesStream stream;
        EXPECT_EQ(0u, Engine->Read(aTrans, aBlobNr, aOffset, aLen, {}, stream));
        return stream.TakeBytes();
    }
    uint32_t Length(TkrBaseTransaction* aTrans, int64_t aBlobNr) {
        uint32_t length = 0;
        EXPECT_EQ(0u, Engine->GetBlobLength(aTrans, aBlobNr, {}, length));
        return length;
    }
    void Write(TkrBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset,
               const std::vector<uint8_t>& aBytes) {
        Engine->Write(aTrans, aBlobNr, aOffset, static_cast<uint32_t>(aBytes.size()), aBytes.data());
    }

    std::unique_ptr<TkrDataDictionary> Dictionary;
    TkrBaseFile* File = nullptr;
    std::vector<TkrBlockAccess*> FileList;
    std::unique_ptr<TkrBaseBlobEngine> Engine;
};

}  // namespace kr::test
