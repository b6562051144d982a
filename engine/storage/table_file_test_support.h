#pragma once
// Test support for the tests of table files in the real header layout: a buffer manager over a folder of
// its own, and helpers that create, open and close table files and run committed transactions on them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/cache_test_support.h"
#include "engine/storage/table_header.h"

namespace kr::test {

class TableFileFixture : public ::testing::Test {
  protected:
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
                             const TkrBlockSignature& aSignature = krSignatureKR2) {
        auto file = TkrBaseFile::Alloc(true, Folder / aName, Bm.get());
        file->fiBlockSize = aSize;
        file->fiKorvidVersion = krTableFormatVersion;
        file->fiEncryptionEngineName = aEngine;
        file->fiStreamEngineName = u"kr1xDefault";
        file->OpenFile(omReadWrite, smExclusive, false, true);
        TestTransaction t(Bm.get());
        const uint32_t result = file->AddHeader(&t, {}, aSignature);
        EXPECT_EQ(0u, result);
        t.Commit();
        Files.push_back(std::move(file));
        return Files.back().get();
    }

    // Opens an existing table file into the cache; the result of AddFile.
    uint32_t OpenTable(const char* aName, TkrBaseFile*& aFile, TkrOpenMode aMode = omReadWrite) {
        auto file = TkrBaseFile::Alloc(true, Folder / aName, Bm.get());
        file->OpenFile(aMode, smExclusive, false, false);
        Held header;
        bool readOnly = false;
        const uint32_t result = Bm->AddFile(file.get(), nullptr, {}, false, header.Release, header.Block, readOnly);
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
        Held block;
        block.Block = Bm->GetBlock(aFile, nullptr, aNumber, false, block.Release);
        return std::vector<uint8_t>(block.Bytes(), block.Bytes() + aFile->BlockBytes());
    }

    TempFolder Folder;
    std::unique_ptr<TkrBufferManager> Bm;
    std::vector<std::unique_ptr<TkrBaseFile>> Files;
};

}  // namespace kr::test
