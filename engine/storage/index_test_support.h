#pragma once
// Test support for the index engines: a real "KR!2" table file with a data dictionary whose records hold
// one 8-byte integer (optionally nullable) and whose indices are the RefNr index ("Sequential Access
// Index", number 0) and an index on that integer (number 1) with the chosen duplicates; the indices engine
// made over it, records and keys built from values, and a reopen of the table.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/storage/bstar_tree.h"
#include "engine/storage/deadline.h"
#include "engine/storage/indices_engine.h"
#include "engine/storage/storage_engine_registry.h"
#include "engine/storage/table_file_test_support.h"

namespace kr::test {

class IndexFixture : public TableFileFixture {
  protected:
    IndexFixture() {
        krRegisterStorageSubEngines();
        krSetThreadDeadline(0, true);
    }
    // The header formats are registered for the process; the next table fixture registers them again,
    // and tests of the format registry see it as they expect.
    ~IndexFixture() override {
        Indices.reset();
        krUnregisterTableHeaderFormats();
    }

    // The table with the integer index of aDups; aBlockSize of the file. aPadding widens the key by fields
    // "P0", "P1"... of those types after K (records leave them null).
    void Build(TkrIndexDups aDups = idNone, TkrBlockSize aBlockSize = krbs4k,
               std::initializer_list<TkrFieldType> aPadding = {}) {
        auto dictionary = std::make_unique<TkrDataDictionary>();
        dictionary->FieldsDescriptor().AddField(u"K", u"", krtInt64, 0, 0, false);
        std::vector<std::u16string> padding;
        for (TkrFieldType type : aPadding) {
            padding.push_back(u"P" + std::u16string(1, static_cast<char16_t>(u'0' + padding.size())));
            dictionary->FieldsDescriptor().AddField(padding.back(), u"", type, 0, 0, false);
        }
        TkrIndexDescriptor& index = dictionary->IndicesDescriptor()->AddIndex(u"ByK", 0, aDups, u"");
        static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"K");
        for (const std::u16string& name : padding)
            static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(name);
        BuildFrom(std::move(dictionary), aBlockSize);
    }

    // The table of a dictionary made by the test.
    void BuildFrom(std::unique_ptr<TkrDataDictionary> aDictionary, TkrBlockSize aBlockSize = krbs4k) {
        Dictionary = std::move(aDictionary);
        File = CreateTable("index.kr1", aBlockSize);
        Access = std::make_unique<TkrBlockAccess>(File, nullptr, u"test", 0);
        FileList = {Access.get()};
        Committed([&](TkrBaseTransaction* t) {
            Indices = TkrBaseIndicesEngine::CreateEngine(*Dictionary, FileList, nullptr, t, false);
        });
    }

    // Closes and reopens the table and opens the indices engine without a transaction.
    void Reopen() {
        Indices.reset();
        Access.reset();
        File = TableFileFixture::Reopen(File, "index.kr1");
        Access = std::make_unique<TkrBlockAccess>(File, nullptr, u"test", 0);
        FileList = {Access.get()};
        Indices = TkrBaseIndicesEngine::CreateEngine(*Dictionary, FileList, nullptr, nullptr, false);
    }

    TkrStaticKeyBstarTreeIndexEngine& Tree(int32_t aIndex = 1) {
        return static_cast<TkrStaticKeyBstarTreeIndexEngine&>(Indices->Indices(aIndex));
    }

    // A record whose integer is aValue (null when aNull).
    std::vector<uint8_t> Record(int64_t aValue, bool aNull = false) {
        TkrFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
        std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()));
        fields.InitRecord(record.data());
        if (!aNull) fields.SetFieldByIndexAsVariant(record.data(), 0, os::Variant(aValue));
        return record;
    }

    std::vector<uint8_t> Key(int64_t aValue, bool aNull = false) {
        const TkrBaseKeyEngine& keys = Tree().KeyEngine();
        std::vector<uint8_t> key(keys.KeyLength());
        const std::vector<uint8_t> record = Record(aValue, aNull);
        EXPECT_EQ(0u, keys.BuildKey(record.data(), key.data(), 0, true));
        return key;
    }

    int64_t ValueOf(const uint8_t* aKey) { return Tree().KeyEngine().KeyAsVariant(aKey, 0).AsInt64(); }

    std::unique_ptr<TkrDataDictionary> Dictionary;
    TkrBaseFile* File = nullptr;
    std::unique_ptr<TkrBlockAccess> Access;
    std::vector<TkrBlockAccess*> FileList;
    std::unique_ptr<TkrBaseIndicesEngine> Indices;
};

}  // namespace kr::test
