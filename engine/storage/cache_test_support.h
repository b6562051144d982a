#pragma once
// Test support for the buffer manager's tests: a transaction that follows the owner's calling order, a
// temporary folder, and a fixture with helpers that build table files in the test header format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/block_file.h"
#include "engine/storage/buffer_manager_file.h"
#include "engine/storage/cache_test_format.h"
#include "engine/storage/storage_transaction.h"

namespace kr::test {

// Runs aCall and checks that it raises E with aCode and, unless aText is empty, the raiser's text aText.
template <class E = EkrBaseException, class F>
void ExpectRaises(uint32_t aCode, std::u16string_view aText, F&& aCall) {
    try {
        aCall();
        ADD_FAILURE() << "no exception";
    } catch (const E& e) {
        EXPECT_EQ(aCode, e.GetErrorCode());
        if (!aText.empty()) {
            EXPECT_EQ(aText, e.GetErrorString());
        }
    }
}

// A folder of its own, removed at the end.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kr_cache_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        fPath = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::permissions(fPath, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(fPath, ec);
    }
    const std::filesystem::path& Path() const { return fPath; }
    std::filesystem::path operator/(const char* aName) const { return fPath / aName; }

  private:
    std::filesystem::path fPath;
};

// Pointer and release of a block handed out by the cache, released at the end of the scope.
struct Held {
    void* Block = nullptr;
    TkrReleaseMethod Release;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { Reset(); }
    void Reset() {
        if (Block != nullptr) Release(Block);
    }
    uint8_t* Bytes() const { return static_cast<uint8_t*>(Block); }
};

// The buffer manager, its folder and the helpers that create and open table files.
class CacheFixture : public ::testing::Test {
  protected:
    CacheFixture() {
        RegisterTestFormat();
        krFatalException.store(false);
        Bm = std::make_unique<TkrBufferManager>(Folder.Path());
    }
    ~CacheFixture() override {
        for (auto& file : Files) {
            Bm->RemoveFile(file.get());
            if (file->FileIsOpen()) file->CloseFile();
        }
        Files.clear();
        Bm.reset();
        krFatalException.store(false);
    }

    // A new table file with block 0 written; the file stays open and in the cache.
    TkrBaseFile* CreateTable(const char* aName, TkrBlockSize aSize = krbs4k, std::u16string_view aEngine = {},
                             std::u16string_view aPassword = {}) {
        auto file = TkrBaseFile::Alloc(true, Folder / aName, Bm.get());
        file->fiBlockSize = aSize;
        file->fiKorvidVersion = 30000;
        file->fiEncryptionEngineName = aEngine;
        file->OpenFile(omReadWrite, smExclusive, false, true);
        TestTransaction t(Bm.get());
        std::vector<std::u16string> passwords;
        if (!aPassword.empty()) passwords.emplace_back(aPassword);
        EXPECT_EQ(0u, file->AddHeader(&t, passwords, kTestSignature));
        t.Commit();
        Files.push_back(std::move(file));
        return Files.back().get();
    }

    // Opens an existing table file and brings it into the cache; the result of AddFile.
    uint32_t OpenTable(const char* aName, TkrBaseFile*& aFile, TkrOpenMode aMode = omReadWrite,
                       std::u16string_view aPassword = {}) {
        auto file = TkrBaseFile::Alloc(true, Folder / aName, Bm.get());
        file->OpenFile(aMode, smShared, false, false);
        Held header;
        bool readOnly = false;
        std::vector<std::u16string> passwords;
        if (!aPassword.empty()) passwords.emplace_back(aPassword);
        const uint32_t result =
            Bm->AddFile(file.get(), nullptr, passwords, false, header.Release, header.Block, readOnly);
        aFile = file.get();
        Files.push_back(std::move(file));
        return result;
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

    // Appends aCount blocks with the pattern of aSeed in one committed transaction; answers the numbers.
    std::vector<TkrBlockNumber> AppendBlocks(TkrBaseFile* aFile, uint32_t aCount, uint32_t aSeed) {
        TestTransaction t(Bm.get());
        TkrBlockAccess access(aFile, nullptr, u"", 0);
        std::vector<TkrBlockNumber> numbers;
        {
            auto header = access.HeaderAccess(&t, true);
            for (uint32_t i = 0; i < aCount; ++i) {
                Held block;
                block.Block = header->GetNewBlock(&t, 1, block.Release);
                const TkrBlockNumber number = krBlockNumberOf(block.Block);
                FormatBlock(block.Block, number, aFile->fiBlockSizeBytes, aSeed);
                numbers.push_back(number);
            }
        }
        t.Commit();
        return numbers;
    }

    // Reads block aNumber outside any transaction and checks its pattern.
    bool BlockHasPattern(TkrBaseFile* aFile, TkrBlockNumber aNumber, uint32_t aSeed,
                         TkrBaseTransaction* aTrans = nullptr) {
        Held block;
        block.Block = Bm->GetBlock(aFile, aTrans, aNumber, false, block.Release);
        return HasPattern(block.Block, aNumber, aFile->fiBlockSizeBytes, aSeed);
    }

    TempFolder Folder;
    std::unique_ptr<TkrBufferManager> Bm;
    std::vector<std::unique_ptr<TkrBaseFile>> Files;
};

// Memory status with 8 GB of physical and 128 TB of virtual memory, for deterministic budgets.
inline bool EightGigabytes(TkrCacheMemoryStatus& aStatus) {
    aStatus.TotalPhysical = 8ull << 30;
    aStatus.AvailablePhysical = 6ull << 30;
    aStatus.TotalVirtual = 128ull << 40;
    aStatus.AvailableVirtual = 127ull << 40;
    return true;
}

}  // namespace kr::test
