#pragma once
// Record and field mapper engines: the per-record work of a restructure (or a copy between layouts).
// Built from a record mapper descriptor for a source cursor (old table) and a target cursor (new table),
// the record mapper engine owns one field mapper engine per target field that receives something: the
// mapped fields in target-name order, then the unmapped fields that have a default (when
// ApplyDefaultForUnmapped) or a special engine, in name order.
//
// What the restructure calls (the caller owns the transaction):
//   engine = TkrBaseRecordMapperEngine::CreateFor(descriptor, source cursor, target cursor)
//   engine->BeforeFirstRecord()
//   per source record: target = a fresh record of the new layout; code = engine->MapRecord(source,
//     target); code != 0 ends the restructure (the decorated message is the thread's last converted
//     exception); else validate and write target
//   engine->BeforeCommit(), then commit
// Construction errors raise: 15503 for an unknown engine class, 10038 for a field name missing from a
// layout, 10002 "No valid Field Mapper available." for a pair without conversion.
//
// Auto-increment targets get a special engine: copied values are kept, nulls (when ApplyDefault) are
// numbered after the highest value seen, and the new table's counter ends at the larger of the old
// table's counter and the highest value copied.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/dictionary/dictionary_item.h"
#include "engine/dictionary/field_mappers.h"
#include "engine/foundation/exceptions.h"

namespace kr {

class TkrFieldDescriptor;
class TkrFieldsDescriptor;
class TkrFieldMapperDescriptor;
class TkrBaseRecordMapperDescriptor;
class TkrRecordMapperDescriptor;
class TkrBaseDefaultValueEngine;
class IkrEngineCursor;
class TkrBaseFieldMapperEngine;

KR_DECLARE_EXCEPTION(EkrBaseRecordMapperEngineException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrBaseFieldMapperEngineException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrFieldMapperEngineException, EkrBaseFieldMapperEngineException);

class TkrBaseFieldMapperEngine : public TkrObject {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseFieldMapperEngine, const TkrFieldMapperDescriptor&,
                                       IkrEngineCursor&, IkrEngineCursor&>;
    static const Class ClassInfo;
    virtual const Class& ClassType() const noexcept { return ClassInfo; }
    static TkrDescriptorRegistry& GetList();

    // 15503 "Unknown FieldMapper engine" for a class nobody registered.
    static std::unique_ptr<TkrBaseFieldMapperEngine> CreateFor(const TkrFieldMapperDescriptor& aDescriptor,
                                                               IkrEngineCursor& aSourceCursor,
                                                               IkrEngineCursor& aTargetCursor);
    static bool HasSpecialMapper(TkrFieldType aFieldType) noexcept;

    virtual void BeforeFirstRecord() {}
    virtual void BeforeCommit() {}
    // Both buffers are whole records; answers 0 or an error code.
    virtual uint32_t MapField(const uint8_t* aSource, uint8_t* aTarget) = 0;
};

// The special engine of a field type (one class a type); a second class raises.
void krRegisterSpecialFieldMapperEngine(const TkrBaseFieldMapperEngine::Class& aClass,
                                        TkrFieldType aFieldType);
void krUnregisterSpecialFieldMapperEngine(const TkrBaseFieldMapperEngine::Class& aClass,
                                          TkrFieldType aFieldType);

class TkrFieldMapperEngine : public TkrBaseFieldMapperEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    TkrFieldMapperEngine(const TkrFieldMapperDescriptor& aDescriptor, IkrEngineCursor& aSourceCursor,
                         IkrEngineCursor& aTargetCursor);
    ~TkrFieldMapperEngine() override;

    void BeforeFirstRecord() override;
    void BeforeCommit() override;
    uint32_t MapField(const uint8_t* aSource, uint8_t* aTarget) override;
    // For 10002: the last converted message plus the source field, target field and source value lines.
    uint32_t DecorateError(uint32_t aErrorCode, const uint8_t* aSource) const;

  private:
    const TkrFieldsDescriptor* fmeSourceFieldsDescriptor;
    const TkrFieldDescriptor* fmeSourceFieldDesc = nullptr;
    const TkrFieldsDescriptor* fmeTargetFieldsDescriptor;
    const TkrFieldDescriptor* fmeTargetFieldDesc;
    uint8_t fmeDataLossAction;
    TkrMappingMethod fmeFieldMapperMethod;
    std::unique_ptr<TkrBaseFieldMapper> fmeFieldMapper;
    std::unique_ptr<TkrBaseDefaultValueEngine> fmeDefaultValueEngine;
    std::unique_ptr<TkrBaseFieldMapperEngine> fmeSpecialMapperEngine;
};

class TkrFieldMapperEngineAutoInc : public TkrBaseFieldMapperEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    TkrFieldMapperEngineAutoInc(const TkrFieldMapperDescriptor& aDescriptor, IkrEngineCursor& aSourceCursor,
                                IkrEngineCursor& aTargetCursor);
    void BeforeFirstRecord() override;
    void BeforeCommit() override;
    uint32_t MapField(const uint8_t* aSource, uint8_t* aTarget) override;

  private:
    IkrEngineCursor* fmeaSourceCursor = nullptr;
    IkrEngineCursor* fmeaTargetCursor;
    const TkrFieldsDescriptor* fmeaTargetFieldsDescriptor;
    int32_t fmeaTargetFieldNumber;
    bool fmeaApplyToNull;
    uint32_t fmeaHighAutoInc = 0;
};

class TkrBaseRecordMapperEngine : public TkrObject {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseRecordMapperEngine, const TkrBaseRecordMapperDescriptor&,
                                       IkrEngineCursor&, IkrEngineCursor&>;
    static const Class ClassInfo;
    virtual const Class& ClassType() const noexcept { return ClassInfo; }
    static TkrDescriptorRegistry& GetList();

    static std::unique_ptr<TkrBaseRecordMapperEngine> CreateFor(
        const TkrBaseRecordMapperDescriptor& aDescriptor, IkrEngineCursor& aSourceCursor,
        IkrEngineCursor& aTargetCursor);

    virtual void BeforeFirstRecord() = 0;
    virtual void BeforeCommit() = 0;
    virtual uint32_t MapRecord(const uint8_t* aSource, uint8_t* aTarget) = 0;
};

class TkrRecordMapperEngine : public TkrBaseRecordMapperEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    TkrRecordMapperEngine(const TkrBaseRecordMapperDescriptor& aDescriptor, IkrEngineCursor& aSourceCursor,
                          IkrEngineCursor& aTargetCursor);
    ~TkrRecordMapperEngine() override;

    void BeforeFirstRecord() override;
    void BeforeCommit() override;
    // Stops at the first field that fails; its code comes back decorated with the source table and the
    // key of the record.
    uint32_t MapRecord(const uint8_t* aSource, uint8_t* aTarget) override;
    uint32_t DecorateError(uint32_t aErrorCode, const uint8_t* aSource) const;

  private:
    IkrEngineCursor* rmeSourceCursor;
    std::vector<std::unique_ptr<TkrFieldMapperDescriptor>> rmeFieldMapperDescriptors;
    std::vector<std::unique_ptr<TkrBaseFieldMapperEngine>> rmeFieldMapper;
};

}  // namespace kr
