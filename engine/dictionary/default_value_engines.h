#pragma once
// Default-value engines: each field's default-value descriptor becomes an engine that writes the default
// into the field's bytes of a record buffer, and the handler applies all defaults of one side (server or
// client) to whole records or to one field. Per record, every "only when null" default is applied before
// any "always" default; a field counts as missing only when its null bit is set.
//
// Engine classes are found by the descriptor's class name with "Descriptor" replaced by "Engine"; the
// class found is kept on the descriptor (an atomic slot, so cursors sharing a read-only dictionary may
// look it up at once).
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/dictionary_item.h"
#include "engine/foundation/exceptions.h"
#include "platform/date_time.h"

namespace kr {

class TkrFieldDescriptor;
class TkrFieldsDescriptor;
class IkrEngineCursor;
class TkrBaseDefaultValueEngine;

KR_DECLARE_EXCEPTION(EkrBaseDefaultValueEngineException, EkrBaseException);

// The clock of the current date-time defaults (local time); tests set a fixed one, nullptr restores the
// real clock.
using TkrDefaultValueClock = os::DateTime (*)();
void krSetDefaultValueClock(TkrDefaultValueClock aClock) noexcept;

class TkrBaseDefaultValueEngine : public TkrObject {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseDefaultValueEngine, const TkrBaseDefaultValueDescriptor&,
                                       IkrEngineCursor*>;
    static const Class ClassInfo;
    virtual const Class& ClassType() const noexcept { return ClassInfo; }

    // The engine of the descriptor's class; 15503 "Unknown DefaultValue engine" when none is registered.
    static std::unique_ptr<TkrBaseDefaultValueEngine> CreateFor(
        const TkrBaseDefaultValueDescriptor& aDescriptor, IkrEngineCursor* aCursor);
    static TkrDescriptorRegistry& GetList();

    const TkrBaseDefaultValueDescriptor& Descriptor() const noexcept { return *bdceDescriptor; }
    const TkrFieldDescriptor& FieldDescriptor() const noexcept { return *bdceFieldDescriptor; }

    // Writes the default at aFieldValue (the field's bytes in a record): true when the field now holds a
    // value, false when it is to be null.
    virtual bool SetDefaultValue(uint8_t* aFieldValue) = 0;

    TkrBaseDefaultValueEngine(const TkrBaseDefaultValueDescriptor& aDescriptor, IkrEngineCursor* aCursor);

  private:
    const TkrBaseDefaultValueDescriptor* bdceDescriptor;
    const TkrFieldDescriptor* bdceFieldDescriptor;
};

class TkrConstDefaultValueEngine : public TkrBaseDefaultValueEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }
    TkrConstDefaultValueEngine(const TkrBaseDefaultValueDescriptor& aDescriptor, IkrEngineCursor* aCursor);
    bool SetDefaultValue(uint8_t* aFieldValue) override;

  private:
    std::vector<uint8_t> cdveValue;  // the constant in the field's current layout
};

class TkrCurrentDateTimeDefaultValueEngine : public TkrBaseDefaultValueEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }
    using TkrBaseDefaultValueEngine::TkrBaseDefaultValueEngine;
    // Date: today's day number; Time: milliseconds since midnight; DateTime: day x 86400000 + ms.
    bool SetDefaultValue(uint8_t* aFieldValue) override;
};

class TkrCurrentUserDefaultValueEngine : public TkrBaseDefaultValueEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }
    // The session's user name in the field's own form, computed once (a name too long for the field
    // raises here).
    TkrCurrentUserDefaultValueEngine(const TkrBaseDefaultValueDescriptor& aDescriptor,
                                     IkrEngineCursor* aCursor);
    bool SetDefaultValue(uint8_t* aFieldValue) override;

  private:
    std::vector<uint8_t> cudveUserName;
};

class TkrAutoGuidDefaultValueEngine : public TkrBaseDefaultValueEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }
    using TkrBaseDefaultValueEngine::TkrBaseDefaultValueEngine;
    // False (the field stays null) when no GUID could be had.
    bool SetDefaultValue(uint8_t* aFieldValue) override;
};

class TkrEmptyDefaultValueEngine : public TkrBaseDefaultValueEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }
    using TkrBaseDefaultValueEngine::TkrBaseDefaultValueEngine;
    bool SetDefaultValue(uint8_t* aFieldValue) override;
};

class TkrDefaultValueHandler : public TkrObject {
  public:
    // The handler of the fields' defaults whose ApplyAt holds aApplyAt, or nullptr when there is none.
    static std::unique_ptr<TkrDefaultValueHandler> CreateFor(const TkrFieldsDescriptor& aFieldsDescriptor,
                                                             TkrApplyAt aApplyAt, IkrEngineCursor* aCursor);

    // The insert (modify) defaults applied to a record buffer of the fields' layout.
    void SetDefaultValuesInsert(uint8_t* aRecord) const;
    void SetDefaultValuesModify(uint8_t* aRecord) const;
    // The default of one field, whatever its flags and whether the field is null; false when the field
    // has no engine (nothing changes).
    bool SetDefaultValue(uint8_t* aRecord, int32_t aField) const;
    // The field's engine, or nullptr.
    TkrBaseDefaultValueEngine* EngineOf(int32_t aField) const;

  private:
    explicit TkrDefaultValueHandler(const TkrFieldsDescriptor& aFieldsDescriptor);
    void Apply(const std::array<std::vector<TkrBaseDefaultValueEngine*>, 2>& aLists, uint8_t* aRecord) const;
    bool ApplyOne(TkrBaseDefaultValueEngine& aEngine, uint8_t* aRecord) const;

    const TkrFieldsDescriptor* dvhFieldsDescriptor;
    std::vector<std::unique_ptr<TkrBaseDefaultValueEngine>> dvhEngines;
    // Indexed by OverwriteNonNull (false, true).
    std::array<std::vector<TkrBaseDefaultValueEngine*>, 2> dvhEnginesInsert;
    std::array<std::vector<TkrBaseDefaultValueEngine*>, 2> dvhEnginesModify;
    std::vector<TkrBaseDefaultValueEngine*> dvhEnginesByIndex;
};

}  // namespace kr
