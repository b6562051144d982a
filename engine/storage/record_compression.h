#pragma once
// Record compression for the variable record engine. CompressRecord writes the compressed form of one
// record buffer (at most L + 8 bytes) and answers its length, 0 meaning "store the record uncompressed";
// DecompressRecord rebuilds a whole record buffer from a compressed form of aSize bytes.
//
// "Null" never compresses. "Smart" stores the first (n + 7) / 8 bytes of the record's null bitmap, then,
// in field order, each non-null field: a short string as its length byte and that many characters, a
// null-terminated string up to and including its zero byte, a wide string up to and including its zero
// character, every other type as all of its bytes. A string without a terminator inside its field is
// stored whole (and read back the same way), so no value ever reaches past its field. Decompression never
// reads past aSize bytes or writes past the record: a compressed form that does not fit its record raises
// 8962.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/storage_engine_registry.h"

namespace kr {

class TkrBaseRecordCompressionDescriptor;
class TkrFieldsDescriptor;

KR_DECLARE_EXCEPTION(EkrBaseRecordCompressionEngineException, EkrBaseSubEngineException);
KR_DECLARE_EXCEPTION(EkrNullRecordCompressionEngineException, EkrBaseRecordCompressionEngineException);

class TkrBaseRecordCompressionEngine : public TkrBaseSubEngine {
  public:
    using Class = TkrSubEngineClassOf<TkrBaseRecordCompressionEngine,
                                      const TkrBaseRecordCompressionDescriptor*, int32_t>;
    static const Class ClassInfo;
    static TkrSubEngineRegistry* GetList();
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }

    // A "Null" engine without descriptor for none; else the engine registered under the descriptor's
    // RecordCompressionEngine name (15503 "Unknown RecordCompression engine" when there is none).
    static std::unique_ptr<TkrBaseRecordCompressionEngine> CreateEngine(
        const TkrBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion);
    // Nothing without descriptor; 15503 for an unknown name.
    static void CheckValidBaseFromDescriptor(const TkrBaseRecordCompressionDescriptor* aDescriptor);

    TkrBaseRecordCompressionEngine(const TkrBaseRecordCompressionDescriptor* aDescriptor,
                                   int32_t aTableVersion);

    // The compressed length written to aTarget (room for L + 8 bytes), 0: store uncompressed.
    virtual uint16_t CompressRecord(const uint8_t* aSource, uint8_t* aTarget) = 0;
    // Rebuilds the whole record in aTarget from aSize bytes at aSource.
    virtual void DecompressRecord(const uint8_t* aSource, uint16_t aSize, uint8_t* aTarget) = 0;

    const TkrBaseRecordCompressionDescriptor* Descriptor() const noexcept { return brceDescriptor; }

  protected:
    const TkrBaseRecordCompressionDescriptor* brceDescriptor;
};

class TkrNullRecordCompressionEngine : public TkrBaseRecordCompressionEngine {
  public:
    static const Class ClassInfo;
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }
    using TkrBaseRecordCompressionEngine::TkrBaseRecordCompressionEngine;
    uint16_t CompressRecord(const uint8_t*, uint8_t*) override { return 0; }
    // Raises 12289: nothing this engine stores is compressed.
    void DecompressRecord(const uint8_t* aSource, uint16_t aSize, uint8_t* aTarget) override;
};

class TkrSmartRecordCompressionEngine : public TkrBaseRecordCompressionEngine {
  public:
    static const Class ClassInfo;
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }

    // The fields are those of the table the descriptor belongs to (10004 when it belongs to none).
    TkrSmartRecordCompressionEngine(const TkrBaseRecordCompressionDescriptor* aDescriptor,
                                    int32_t aTableVersion);
    // Over a fields descriptor directly.
    TkrSmartRecordCompressionEngine(const TkrFieldsDescriptor& aFields, int32_t aTableVersion);

    uint16_t CompressRecord(const uint8_t* aSource, uint8_t* aTarget) override;
    void DecompressRecord(const uint8_t* aSource, uint16_t aSize, uint8_t* aTarget) override;

  private:
    enum class Kind : uint8_t { Fixed, ShortString, NullString, WideString };
    struct Field {
        uint32_t Offset;
        uint32_t Length;
        Kind StoredAs;
    };
    void Prepare(const TkrFieldsDescriptor& aFields);

    const TkrFieldsDescriptor* srceFieldsDescriptor = nullptr;
    std::vector<Field> srceFields;
    uint32_t srceBitmapOffset = 0;  // the record's null bitmap
    uint32_t srceBitmapBytes = 0;   // (n + 7) / 8
    uint32_t srceRecordLength = 0;
};

}  // namespace kr
