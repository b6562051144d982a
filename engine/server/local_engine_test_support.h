#pragma once
// Test support for the local engine: a started engine on a small machine, folders opened on temporary
// paths, a configuration held in a map (with or without stream values), and table files written by hand.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/settings.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_folder.h"
#include "engine/storage/block_cache.h"
#include "platform/os_test_support.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace kr::test_local {

using os::test_support::TempFolder;

// A configuration held in a map (values as strings, like the INI store).
class MapConfiguration : public TkrBaseComponentConfiguration {
  public:
    MapConfiguration() : TkrBaseComponentConfiguration(nullptr) {}
    void SetValue(std::u16string_view aName, const os::Variant& aValue) override {
        // Booleans are kept as "1" and "0", as the INI store reads them.
        std::u16string text = aValue.AsString();
        if (text == u"True" || text == u"TRUE") text = u"1";
        if (text == u"False" || text == u"FALSE") text = u"0";
        Values[std::u16string(aName)] = text;
    }
    os::Variant GetValue(std::u16string_view aName, const os::Variant& aDefault) override {
        auto it = Values.find(std::u16string(aName));
        return it == Values.end() ? aDefault : os::Variant(it->second);
    }
    std::map<std::u16string, std::u16string> Values;
};

// A map configuration that keeps stream values as bytes.
struct StreamConfig : MapConfiguration {
    void SetValueStream(std::u16string_view aName, os::Stream& aStream) override {
        std::vector<uint8_t> bytes(static_cast<size_t>(aStream.Size()));
        aStream.SetPosition(0);
        if (!bytes.empty()) aStream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        Streams[std::u16string(aName)] = bytes;
    }
    void GetValueStream(std::u16string_view aName, os::Stream& aStream) override {
        aStream.SetSize(0);
        auto it = Streams.find(std::u16string(aName));
        if (it != Streams.end() && !it->second.empty())
            aStream.WriteBuffer(it->second.data(), static_cast<int64_t>(it->second.size()));
    }
    std::map<std::u16string, std::vector<uint8_t>> Streams;
};

inline void SmallMachine(int64_t& aTotalMB, int64_t& aFree, int64_t& aMaxFile, const std::filesystem::path&) {
    aTotalMB = 4096;
    aFree = int64_t{30} * 1048576 * 3;
    aMaxFile = INT64_MAX;
}

inline std::u16string Text(const std::filesystem::path& aPath) { return os::Utf8ToUtf16(aPath.string()); }

// The text the thread holds for its last error code (the detail an engine call left behind).
inline std::u16string ThreadErrorText() {
    uint32_t code = 0;
    std::u16string text;
    EkrBaseException::GetLastConvertedException(code, text);
    return text;
}

inline void WriteTableFile(const std::filesystem::path& aPath, uint64_t aLSN, size_t aSize = 64) {
    std::vector<uint8_t> bytes(aSize, 0);
    for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<uint8_t>(aLSN >> (8 * i));
    std::ofstream(aPath, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline uint64_t ReadCfg(const std::filesystem::path& aFolder, uintmax_t& aSize) {
    const auto path = aFolder / "krTrans.cfg";
    aSize = std::filesystem::file_size(path);
    std::ifstream in(path, std::ios::binary);
    uint8_t b[8] = {};
    in.read(reinterpret_cast<char*>(b), 8);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
    return v;
}

class EngineFixture : public ::testing::Test {
  protected:
    EngineFixture() {
        TkrServerEngine::SetMachineFacts(&SmallMachine);
        krFatalException.store(false);
        Engine = krNewComponent<TkrServerEngine>();
        Engine->SetMaxRAM(64);
    }
    ~EngineFixture() override {
        Engine.reset();
        TkrServerEngine::SetMachineFacts(nullptr);
    }
    void Start() { Engine->SetActive(true); }
    TkrServerFolder* OpenFolder(const std::filesystem::path& aPath) {
        return OpenFolderAt(Text(aPath) + u"/");
    }
    TkrServerFolder* OpenFolderAt(std::u16string_view aPath) {
        std::lock_guard guard(Engine->seFoldersPadlock);
        return krNewServerObject<TkrServerFolder>(Engine.get(), aPath);
    }

    TempFolder Dir;
    TkrComponentOwned<TkrServerEngine> Engine;
};

}  // namespace kr::test_local
