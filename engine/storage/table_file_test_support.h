#pragma once
// Test support for the tests of the buffer manager and of table files: a buffer manager over a folder of
// its own, and helpers that create, open and close table files in the table header layout ("KR!2" unless
// a test asks for another), fill data blocks with a pattern and run committed transactions on them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/block_file.h"
#include "engine/storage/cache_test_support.h"
#include "engine/storage/table_header.h"
#include "engine/storage/test_transaction.h"

namespace kr::test {

class TableFileFixture : public ::testing::Test {
  protected:
    // Every block of aFile that aAccess shows aTrans, as aTrans sees it.
    std::vector<std::vector<uint8_t>> VisibleBlockBytes(TkrBaseFile* aFile, TkrBlockAccess* aAccess,
                                                        TkrBaseTransaction* aTrans) {
        std::vector<std::vector<uint8_t>> all;
        const uint32_t count = aAccess->VisibleBlocks(aTrans);
        for (TkrBlockNumber n = 0; n < count; ++n) {
            TkrHeldBlock b;
            b.PointerSlot() = Bm->GetBlock(aFile, aTrans, n, false, b.ReleaseSlot());
            all.emplace_back(b.Bytes(), b.Bytes() + aFile->fiBlockSizeBytes);
        }
        return all;
    }

    TableFileFixture() {
        krRegisterTableHeaderFormats();
        krFatalException.store(false);
        Bm = std::make_unique<TkrBufferManager>(Folder.Path());
    }
    ~TableFileFixture() override {
        for (auto& file : Files) {
            Bm->RemoveFile(file.get());
            if (file->FileIsOpen()) file->CloseFile();
        }
        Files.clear();
        Bm.reset();
        krFatalException.store(false);
    }

    // A new table file with block 0 committed; it stays open and in the cache.
    TkrBaseFile* CreateTable(const char* aName, TkrBlockSize aSize = krbs4k, std::u16string_view aEngine = {},
                             std::u16string_view aPassword = {},
                             const TkrBlockSignature& aSignature = krSignatureKR2) {
        auto file = TkrBaseFile::Alloc(true, Folder / aName, Bm.get());
        file->fiBlockSize = aSize;
        file->fiKorvidVersion = krTableFormatVersion;
        file->fiEncryptionEngineName = aEngine;
        file->fiStreamEngineName = u"kr1xDefault";
        file->OpenFile(omReadWrite, smExclusive, false, true);
        TestTransaction t(Bm.get());
        std::vector<std::u16string> passwords;
        if (!aPassword.empty()) passwords.emplace_back(aPassword);
        EXPECT_EQ(0u, file->AddHeader(&t, passwords, aSignature));
        t.Commit();
        Files.push_back(std::move(file));
        return Files.back().get();
    }

    // Opens an existing table file into the cache; the result of AddFile.
    uint32_t OpenTable(const char* aName, TkrBaseFile*& aFile, TkrOpenMode aMode = omReadWrite,
                       std::u16string_view aPassword = {}, TkrShareMode aShare = smExclusive) {
        auto file = TkrBaseFile::Alloc(true, Folder / aName, Bm.get());
        file->OpenFile(aMode, aShare, false, false);
        TkrHeldBlock header;
        bool readOnly = false;
        std::vector<std::u16string> passwords;
        if (!aPassword.empty()) passwords.emplace_back(aPassword);
        const uint32_t result = Bm->AddFile(file.get(), nullptr, passwords, false, header.ReleaseSlot(),
                                            header.PointerSlot(), readOnly);
        aFile = file.get();
        Files.push_back(std::move(file));
        return result;
    }

    TkrBaseFile* Reopen(TkrBaseFile* aFile, const char* aName) {
        CloseTable(aFile);
        TkrBaseFile* file = nullptr;
        EXPECT_EQ(0u, OpenTable(aName, file));
        return file;
    }

    // Removes a file from the cache, closes and forgets it.
    void CloseTable(TkrBaseFile* aFile) {
        for (auto it = Files.begin(); it != Files.end(); ++it) {
            if (it->get() != aFile) continue;
            Bm->RemoveFile(aFile);
            aFile->CloseFile();
            Files.erase(it);
            return;
        }
    }

    // Runs aWork in a transaction and commits it.
    void Committed(const std::function<void(TkrBaseTransaction*)>& aWork) {
        TestTransaction t(Bm.get());
        aWork(&t);
        t.Commit();
    }

    // The committed image of block aNumber, copied.
    std::vector<uint8_t> BlockBytes(TkrBaseFile* aFile, TkrBlockNumber aNumber) {
        TkrHeldBlock block;
        block.PointerSlot() = Bm->GetBlock(aFile, nullptr, aNumber, false, block.ReleaseSlot());
        return std::vector<uint8_t>(block.Bytes(), block.Bytes() + aFile->BlockBytes());
    }

    // Allocates aCount data blocks with the pattern of aSeed in one committed transaction; answers their
    // numbers.
    std::vector<TkrBlockNumber> AppendBlocks(TkrBaseFile* aFile, uint32_t aCount, uint32_t aSeed) {
        TestTransaction t(Bm.get());
        TkrBlockAccess access(aFile, nullptr, u"", 0);
        std::vector<TkrBlockNumber> numbers;
        {
            auto header = access.HeaderAccess(&t, true);
            for (uint32_t i = 0; i < aCount; ++i) {
                TkrHeldBlock block;
                block.PointerSlot() = header->GetNewBlock(&t, kDataOwner, block.ReleaseSlot());
                const TkrBlockNumber number = krBlockNumberOf(block.Get());
                FormatBlock(block.Get(), number, aFile->fiBlockSizeBytes, aSeed);
                numbers.push_back(number);
            }
        }
        t.Commit();
        return numbers;
    }

    // Reads block aNumber (outside any transaction unless aTrans is given) and checks its pattern.
    bool BlockHasPattern(TkrBaseFile* aFile, TkrBlockNumber aNumber, uint32_t aSeed,
                         TkrBaseTransaction* aTrans = nullptr) {
        TkrHeldBlock block;
        block.PointerSlot() = Bm->GetBlock(aFile, aTrans, aNumber, false, block.ReleaseSlot());
        return HasPattern(block.Get(), aNumber, aFile->fiBlockSizeBytes, aSeed);
    }

    TempFolder Folder;
    std::unique_ptr<TkrBufferManager> Bm;
    std::vector<std::unique_ptr<TkrBaseFile>> Files;
};

}  // namespace kr::test
