#pragma once
// Test support for the record engines and heaps: real "KR!2" table files in a temporary folder, a data
// dictionary whose records have a chosen length, a filter, and the block access a table's engines use.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/storage/deadline.h"
#include "engine/storage/storage_engine_registry.h"
#include "engine/storage/table_file_test_support.h"

namespace kr::test {

// A dictionary with one byte-array field of aDataBytes bytes: records are aDataBytes rounded up to 4 plus
// the 4-byte null bitmap long.
inline std::unique_ptr<TkrDataDictionary> DictionaryWithRecordBytes(int32_t aDataBytes) {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    dictionary->FieldsDescriptor().AddField(u"Data", u"", krtByteArray, aDataBytes, 0, false);
    return dictionary;
}

// Accepts the records whose first byte is at least the threshold (while active).
class FirstByteFilter : public TkrBaseFilterEngine {
  public:
    explicit FirstByteFilter(uint8_t aThreshold)
        : TkrBaseFilterEngine(nullptr, nullptr), fThreshold(aThreshold) {
        SetActive(true);
    }
    std::unique_ptr<TkrBaseFilterDescriptor> CreateDescriptor() const override { return nullptr; }
    bool MatchesBuffer(const uint8_t* aBuffer) override { return aBuffer[0] >= fThreshold; }

  private:
    uint8_t fThreshold;
};

class RecordFileFixture : public TableFileFixture {
  protected:
    RecordFileFixture() {
        krRegisterStorageSubEngines();
        krSetThreadDeadline(0, true);
    }

    // The block access of a table file for its engines (the main access: header block 0).
    TkrBlockAccess* Access(TkrBaseFile* aFile) {
        Accesses.push_back(std::make_unique<TkrBlockAccess>(aFile, nullptr, u"test", 0));
        return Accesses.back().get();
    }

    std::vector<std::unique_ptr<TkrBlockAccess>> Accesses;
};

}  // namespace kr::test
