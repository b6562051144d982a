#pragma once
// Test fixture of the descriptor tests: a minimal dictionary root that owns a files and a fields
// descriptor, counts IDs, can be made read-only, keeps constraint names and records the storage
// descriptors its fields ask for; and the stream and error helpers every descriptor test uses
// (dictionary_stream_test_support.h adds those of whole dictionary streams). Only the tests include it.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/dictionary_item.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/file_descriptor.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/foundation/typed_values.h"
#include "platform/stream.h"

namespace kr::testing {

class TestDictionary : public TkrLocalizedDictionaryItem, public IkrDictionaryRoot {
  public:
    explicit TestDictionary(int32_t aVersion = 4) : TkrLocalizedDictionaryItem(nullptr), fVersion(aVersion) {
        Files = std::make_unique<TkrFilesDescriptor>(this);
        Fields = std::make_unique<TkrFieldsDescriptor>(this);
    }
    ~TestDictionary() override {
        Fields.reset();
        Files.reset();
    }

    IkrDictionaryRoot* AsDictionaryRoot() noexcept override { return this; }
    int32_t ddNextID() override { return ++IdCounter; }
    bool ddIsReadOnly() const override { return ReadOnly; }
    int32_t ddVersion() const override { return fVersion; }
    int32_t ddUsableBlockSize(int32_t aBlockSizeBytes) const override { return aBlockSizeBytes - 64; }

    bool FindRelatedDescriptorOfType(const TkrDescriptorClass& aClass, TkrDictionaryItem*& aDescriptor,
                                     TkrDictionaryItem* aFrom = nullptr) override {
        return krFindRelatedSlot(aClass,
                                 {{&TkrFieldsDescriptor::ClassInfo, Fields.get()},
                                  {&TkrFilesDescriptor::ClassInfo, Files.get()}},
                                 aDescriptor) ||
               TkrLocalizedDictionaryItem::FindRelatedDescriptorOfType(aClass, aDescriptor, aFrom);
    }

    void diRequireStorageFor(TkrFieldType aType) override { StorageRequests.push_back(aType); }
    void diAddConstraint(TkrDictionaryItem*, std::u16string_view aName) override {
        if (!Constraints.insert(std::u16string(aName)).second) krRaiseDictionary(DBIERR_NAMENOTUNIQUE);
    }
    void diRemoveConstraint(TkrDictionaryItem*, std::u16string_view aName) override {
        Constraints.erase(std::u16string(aName));
    }

    void MakeReadOnly() {
        ReadOnly = true;
        diActivateCaching();
    }
    void MakeWritable() {
        diDeactivateCaching();
        ReadOnly = false;
    }

    int32_t IdCounter = 0;
    bool ReadOnly = false;
    std::unique_ptr<TkrFilesDescriptor> Files;
    std::unique_ptr<TkrFieldsDescriptor> Fields;
    std::vector<TkrFieldType> StorageRequests;
    std::set<std::u16string> Constraints;

  private:
    int32_t fVersion;
};

using Bytes = std::vector<uint8_t>;

// The bytes aWrite writes with a typed-value writer.
template <class F>
Bytes WrittenBytes(F&& aWrite) {
    os::BytesStream stream;
    {
        TkrWriter writer(stream);
        aWrite(writer);
        writer.FlushBuffer();
    }
    return stream.TakeBytes();
}

// Writes an item for a client version and answers the bytes.
inline Bytes SaveItem(const TkrDictionaryItem& aItem, int32_t aClientVersion = krEngineVersion) {
    return WrittenBytes([&](TkrWriter& aWriter) { aItem.SaveToWriter(aWriter, aClientVersion); });
}

// Reads bytes into an item.
inline void LoadItem(TkrDictionaryItem& aItem, const Bytes& aBytes) {
    os::BytesStream stream(aBytes);
    TkrReader reader(stream);
    aItem.LoadFromReader(reader);
}

inline bool Contains(const std::u16string& aText, std::u16string_view aPart) {
    return aText.find(aPart) != std::u16string::npos;
}

// The error code of the engine exception aAction raises (0 when it raises none or another kind).
template <class F>
uint32_t ErrorCodeOf(F&& aAction) {
    try {
        aAction();
    } catch (const EkrBaseException& e) {
        return e.GetErrorCode();
    }
    return 0;
}

// The message of the platform exception aAction raises (empty when none).
template <class F>
std::u16string MessageOf(F&& aAction) {
    try {
        aAction();
    } catch (const os::Exception& e) {
        return e.Message();
    }
    return {};
}

}  // namespace kr::testing
