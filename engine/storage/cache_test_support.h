#pragma once
// Test support shared by the storage tests: an exception check, a temporary folder and a fixed memory
// status for deterministic cache budgets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/storage/block_cache.h"
#include "platform/text.h"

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

// Memory status with 8 GB of physical and 128 TB of virtual memory, for deterministic budgets.
inline bool EightGigabytes(TkrCacheMemoryStatus& aStatus) {
    aStatus.TotalPhysical = 8ull << 30;
    aStatus.AvailablePhysical = 6ull << 30;
    aStatus.TotalVirtual = 128ull << 40;
    aStatus.AvailableVirtual = 127ull << 40;
    return true;
}

// The kilobytes aBm's temporary storage has read so far (its statistics row).
inline long long TempStoreReadKB(TkrBufferManager& aBm) {
    std::vector<std::u16string> captions, values;
    TkrBufferManager::GetStatsCaptions(captions);
    aBm.GetStatsValues(values);
    for (size_t i = 0; i < captions.size() && i < values.size(); ++i)
        if (captions[i] == u"Temporary Storage Total Read")
            return std::atoll(os::Utf16ToUtf8(values[i]).c_str());
    return -1LL;
}

}  // namespace kr::test
