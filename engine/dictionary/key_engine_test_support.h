#pragma once
// Test fixture of the key engine tests: a data dictionary whose fields and one composite index the test
// defines, record buffers filled from variants, and the engine and keys built from them. Only the
// tests include it.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/key_engines.h"
#include "platform/variant.h"

namespace kr::testing {

using Buffer = std::vector<uint8_t>;

class KeyFixture {
  public:
    TkrDataDictionary Dictionary;

    TkrFieldsDescriptor& Fields() { return Dictionary.FieldsDescriptor(); }
    TkrFieldDescriptor& AddField(std::u16string_view aName, TkrFieldType aType, int32_t aUnits = 0,
                                 bool aRequired = false) {
        return Fields().AddField(aName, u"", aType, aUnits, 0, aRequired);
    }

    // A new composite index (of aKeyClass) on no fields yet.
    TkrCompKeyDescriptor& AddCompKey(const TkrBaseKeyDescriptor::Class* aKeyClass = nullptr) {
        TkrIndexDescriptor& index = Dictionary.IndicesDescriptor()->AddIndex(
            u"Index" + std::u16string(1, static_cast<char16_t>(u'A' + fIndexCount++)), 0, idNone, u"",
            aKeyClass);
        return static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor());
    }
    TkrKeyFieldDescriptor& AddKeyField(TkrCompKeyDescriptor& aKey, std::u16string_view aField,
                                       bool aAscend = true, TkrNullBehaviour aNulls = nbTop,
                                       std::u16string_view aEngine = u"") {
        TkrKeyFieldDescriptor& field = aKey.Add(aField, &TkrTextKeyFieldDescriptor::ClassInfo);
        field.SetAscend(aAscend);
        field.SetNullBehaviour(aNulls);
        field.SetKeyFieldEngine(aEngine);
        return field;
    }

    // A record with the values (Null: a null field).
    Buffer Record(std::initializer_list<os::Variant> aValues) {
        Buffer record(static_cast<size_t>(Fields().RecordLength()));
        Fields().InitRecord(record.data());
        int32_t i = 0;
        for (const os::Variant& value : aValues) Fields().SetFieldByIndexAsVariant(record.data(), i++, value);
        return record;
    }

    static Buffer Key(const TkrBaseKeyEngine& aEngine, const Buffer& aRecord, bool aIgnoreFilter = true) {
        Buffer key(aEngine.KeyLength());
        const uint32_t code = aEngine.BuildKey(aRecord.data(), key.data(), 0, aIgnoreFilter);
        if (code != 0) key.clear();
        return key;
    }

  private:
    int fIndexCount = 0;
};

}  // namespace kr::testing
